// Full-text indexing on real folders and sessions: a table "Docs" (ID, Title WideString(80), Body memo) built with a
// "Fulltext" descriptor holding a main-index token index (with a locale, case ignored) and a bit-array token index
// (no locale, per field and per location, with its reverse index and the segment directory). Records are changed
// through table cursors of two sessions; after every commit both token indices must hold exactly what a model
// computes from the stored records, also after a cold reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "zvllBlowFishRC4.h"
#include "zvllCipherUtils.h"
#include "zvllStreams.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdFieldMapperBase.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFilterEngineExpression.h"
#include "zvsdFulltextDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsdSimpleMonitor.h"
#include "zvsdTableDescriptor.h"
#include "zvsdTokenKeyDescriptor.h"
#include "zvsdTokenKeyEngine.h"
#include "zvseAllEngines.h"
#include "zvseFulltextTableEngine.h"
#include "zvsrTestFilters.h"
#include "zvsrBlobEngine.h"
#include "zvsrIndexEngine.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerLayer.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTransContext.h"
#include "zvsrSessionFixture.h"
#include "zvsrTestDoubles.h"

namespace {

using namespace zvsrtest;

constexpr uint32_t cFtTimeout = 5000;
// These numbers follow the order of the AddField calls in DocsDict. They are the table's field
// numbers; the bit-array keys count the extracted fields instead, so Title is 1 here but 0 in
// those keys.
enum : int32_t { kFtrID, kFtrTitle, kFtrBody };
// Position of "Tokens" in the table's index list: 0 is the sequential access index, 1 is ByID.
// DocsDict checks this number, because the full-text descriptor refers to the index by position
// and not by name.
constexpr int32_t kFtrTokensIndex = 2;
// Longest token kept, in characters. The models cut words to this length, so
// "averyveryverylongwordbeyondtwenty" is expected as "averyveryverylongwor". It also fixes where
// the field number sits in a bit-array key, see StoredBits.
constexpr int32_t kFtrMaxToken = 20;

// The text of one record as the models see it. An empty Body stands for a NULL BLOB field:
// SetBodyBlob stores it that way and StoredModel reads it back that way.
struct TFtrDoc {
  std::string Title, Body;
};
using TFtrModel = std::map<uint32_t, TFtrDoc>;

// Splits at blanks, as the "Blank" token filter of the dictionary is expected to. Two blanks in a
// row give no empty word, so "a  b" yields "a" and "b".
std::vector<std::string> FtrWords(const std::string& aText) {
  std::vector<std::string> words;
  std::string word;
  // The added blank ends the last word, which would otherwise never be pushed.
  for (char ch : aText + " ") {
    if (ch == ' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.push_back(ch);
    }
  }
  return words;
}

// Lowers byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values other than EOF.
std::string FtrLower(std::string aText) {
  for (char& c : aText)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return aText;
}

// Takes over one byte per UTF-16 unit with no UTF-8 encoding, so it is exact just for units up to
// 0xFF. U+00F6 becomes the single byte 0xF6.
std::string FtrNarrow(const std::u16string& aText) { return std::string(aText.begin(), aText.end()); }

// Fixture that changes the table through cursors and then compares two views of it. The Model
// functions compute the expected index entries from a TFtrModel; the Stored functions walk the
// index engines below the cursors and decode the raw keys and arrays. ExpectIndicesMatch puts both
// side by side, and StoredModel reads the records themselves so that the model can be checked too.
// Cursors opened here are owned by the Cursors list, and pointers to them are dead after CloseAll
// or ColdReopen.
class FulltextRoad : public TSessionFixture {
protected:
  // The registrations are global, so they are made once for the whole suite. The server layer
  // starts after them and is stopped before they are undone, in reverse order.
  static void SetUpTestSuite() {
    zvsdRegisterDictionaryClasses();
    zvseRegisterAllEngines();
    zvsdRegisterFieldMappers();
    zvllRegisterBlowFishRC4();
    zvsrServerLayerStart();
  }
  static void TearDownTestSuite() {
    zvsrServerLayerStop();
    zvllUnregisterBlowFishRC4();
    zvsdUnregisterFieldMappers();
    zvseUnregisterAllEngines();
    zvsdUnregisterDictionaryClasses();
  }
  void SetUp() override {
    TSessionFixture::SetUp();
    zvSetSettingsKeyFile(Str(std::filesystem::path(Temp.Path()) / "settings.key"));
    // Memory and temporary storage are configured while the engine has not yet been started; the
    // sessions follow once it runs.
    Engine->SetMaxRAM(64);
    Engine->SetTempStoreSize(0);
    Engine->SetTempStorePath(Temp.PathString());
    Engine->ChangeState(TzvState::zvsStarted);
    OpenSessions();
  }
  void TearDown() override {
    // Cursors and sessions are released while the engine is still started, and the base fixture is
    // taken down after the engine has stopped.
    CloseAll();
    Engine->ChangeState(TzvState::zvsInactive);
    TSessionFixture::TearDown();
    zvSetSettingsKeyFile(TzvString());
  }
  // One client of the database. The pointers do not own anything: CloseAll frees the sessions
  // through the Sessions list and then resets both sides to null.
  struct TSide {
    TzvServerSession* Session = nullptr;
    TzvServerTransContext* Context = nullptr;
    TzvServerDatabase* Db = nullptr;
  };
  void OpenSessions() {
    for (auto* s : {&A, &B}) {
      s->Session = NewSession();
      TzvAbstractTransContext* context = nullptr;
      ASSERT_EQ(s->Session->TransContextCreate(context, cFtTimeout), 0);
      s->Context = static_cast<TzvServerTransContext*>(context);
      TzvAbstractDatabase* d = nullptr;
      // Both sides open the same folder in shared mode, so a table built or changed through A can
      // be opened and read through B.
      ASSERT_EQ(s->Session->DatabaseOpen(d, u"Path", Under("db"), s->Context, TzvOpenMode::omReadWrite,
                                         TzvShareMode::smShared, cFtTimeout),
                0)
          << zvStringToUtf8(LastMessage());
      s->Db = static_cast<TzvServerDatabase*>(d);
    }
  }
  // Frees cursors before the sessions they were opened in. The lists are cleared, so a second
  // call, as in TearDown after a test has closed everything itself, frees nothing twice.
  void CloseAll() {
    for (TzvAbstractCursor* c : Cursors) c->Free();
    Cursors.clear();
    for (TzvServerSession* s : Sessions) s->Free();
    Sessions.clear();
    A = B = TSide{};
  }
  // Takes the engine down and up again between closing and opening, so that tables are opened anew
  // from the folder. Cursors obtained earlier are freed by this; a caller has to Open its cursors
  // again.
  void ColdReopen() {
    CloseAll();
    Engine->ChangeState(TzvState::zvsInactive);
    Engine->ChangeState(TzvState::zvsStarted);
    OpenSessions();
  }

  // Docs: ID (location, unique index ByID), Title, Body; index Tokens of main-index token keys.
  // With aLocale the table's locale (1033) is what the token indices use (their own locale is not part of the
  // dictionary stream); without, they compare bytes.
  static std::unique_ptr<TzvServerDataDict> DocsDict(bool aLocale, bool aNotes = false) {
    auto dict = std::make_unique<TzvServerDataDict>();
    if (aLocale) dict->AddLocaleDescriptor()->SetLocale(1033);
    TzvFieldsDescriptor* f = dict->FieldsDescriptor();
    f->AddField(u"ID", u"", TzvFieldType::zvtWord32, 0, 0, false);
    f->AddField(u"Title", u"", TzvFieldType::zvtWideString, 80, 0, false);
    f->AddField(u"Body", u"", TzvFieldType::zvtBlobMemo, 0, 0, false);
    if (aNotes) f->AddField(u"Notes", u"", TzvFieldType::zvtBlobWideMemo, 0, 0, false);
    // The insert LSN completes the record identity BLOB reads are checked against.
    static_cast<TzvNextLSNDefaultValueDescriptor*>(
        f->AddField(u"InsLSN", u"", TzvFieldType::zvtInt64, 0, 0, false)
            ->AddDefaultValue(zvNextLSNDefaultValueDescriptorClass))
        ->SetApplyOnModify(false);
    dict->RecordDescriptor()->SetRecordEngine(u"Static");
    auto* blobs = static_cast<TzvHeapBlobDescriptor*>(dict->AddBlobDescriptor());
    blobs->SetBlobEngine(u"sw5zCbqklxo");
    blobs->AddHeapDescriptor()->AddBlockHeapDescriptor();
    // ByID is the second index and is added before "Tokens"; exchanging the two would shift
    // kFtrTokensIndex.
    static_cast<TzvCompKeyDescriptor*>(dict->IndicesDescriptor()->AddIndex(u"ByID", 0, false)->KeyDescriptor())
        ->Add(u"ID");
    // Duplicates are allowed because the same word can occur in many records, each giving a key of
    // its own. The index has a token key descriptor, so no key fields are added to it.
    dict->IndicesDescriptor()->AddIndex(u"Tokens", 0, TzvIndexDups::idAll, TzvString(),
                                        &TzvMainIndexTokenKeyDescriptor::zvClassInfo);
    // Index 0 is the table's sequential access index.
    EXPECT_EQ(dict->IndicesDescriptor()->IndexDescriptor(kFtrTokensIndex)->Name(), u"Tokens");
    auto* fulltext = static_cast<TzvFulltextDescriptor*>(
        dict->CustomDescsDescriptor()->AddCustom(u"Fulltext", &TzvFulltextDescriptor::zvClassInfo));
    TzvFulltextIndexDescriptor* words = fulltext->AddFulltextIndex(u"Words", nullptr, 1);
    // The order of the extractors gives the field numbers in the bit-array keys: Title 0, Body 1
    // and, if present, Notes 2. ModelBits counts its fields in the same order, so both must change
    // together.
    words->AddFieldTokenExtractor(kFtrTitle);
    words->AddFieldTokenExtractor(kFtrBody);
    if (aNotes) words->AddFieldTokenExtractor(f->GetFieldFromName(u"Notes"));
    words->AddTokenFilter(u"Blank");
    auto* main = static_cast<TzvMainIndexTokenIndexDescriptor*>(
        words->AddTokenIndex(u"Main", &TzvMainIndexTokenIndexDescriptor::zvClassInfo));
    // Ties the token index to the ordinary table index "Tokens". Its keys therefore live among the
    // table's own indices, while the bit arrays below have indices and BLOBs in the full-text
    // engine.
    main->SetMainIndexNumber(kFtrTokensIndex);
    main->SetIgnoreCase(true);
    auto* bits = static_cast<TzvBitArrayTokenIndexDescriptor*>(
        words->AddTokenIndex(u"Bits", &TzvBitArrayTokenIndexDescriptor::zvClassInfo));
    // Each of the three settings shows up in what StoredBits decodes: the field number in the key,
    // the bit numbers as locations, and the additional directory arrays under segment 0xFFFF.
    bits->SetPerFieldIndex(true);
    bits->SetPerLocationIndex(true);
    bits->SetSegmentIndex(true);
    // The forward index is added first and the reverse index second, which is why StoredBits finds
    // them as numbers 0 and 1 of the full-text engine's indices.
    bits->AddIndex(0);
    bits->AddReverseIndex(0);
    return dict;
  }
  void BuildDocs(bool aLocale, bool aNotes = false) {
    // ModelMain and StoredMain fold case by this flag, so it has to agree with the dictionary. A
    // test that builds its table without BuildDocs must set it itself.
    fLocale = aLocale;
    auto dict = DocsDict(aLocale, aNotes);
    ASSERT_EQ(A.Db->TableBuild(false, u"Docs", u"", dict.get(), TzvTableScope::tsPersistent, false), 0)
        << zvStringToUtf8(LastMessage());
  }
  // Opens "Docs" for reading and writing and hands the cursor to the Cursors list, which frees it
  // later; callers must not free it. The default index delivers records by ID, and "Tokens"
  // delivers them by word. After a failed open the result can be null, so tests check it where
  // they go on to use it.
  TzvServerTableCursor* Open(TzvServerDatabase* aDb, const TzvString& aIndex = u"ByID") {
    TzvAbstractCursor* c = nullptr;
    const TzvResult r = aDb->CursorOpen(c, u"Docs", u"", TzvOpenMode::omReadWrite, TzvShareMode::smShared, cFtTimeout,
                                        aIndex, -1, false, {}, 500, nullptr);
    EXPECT_EQ(r, 0) << zvStringToUtf8(LastMessage());
    if (c != nullptr) Cursors.push_back(c);
    return static_cast<TzvServerTableCursor*>(c);
  }

  // ---- record changes ----
  static std::vector<uint8_t> NewRecord(TzvServerTableCursor* aCursor) {
    TzvFieldsDescriptor* f = aCursor->Table()->FieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 8);
    // Fields that are not set afterwards stay NULL. The wide memo test relies on this for a record
    // without an ID.
    f->InitRecord(r.data());
    return r;
  }
  static void SetTitle(TzvServerTableCursor* aCursor, std::vector<uint8_t>& aRecord, const std::string& aTitle) {
    TzvFieldsDescriptor* f = aCursor->Table()->FieldsDescriptor();
    // Length() counts bytes, hence the division by two. The units start as zero and the loop
    // leaves the last one alone, so a title that is too long is cut and StoredModel can rely on a
    // terminator.
    std::vector<char16_t> units(static_cast<size_t>(f->FieldDescriptor(kFtrTitle)->Length()) / 2, 0);
    for (size_t i = 0; i < aTitle.size() && i + 1 < units.size(); ++i)
      units[i] = static_cast<char16_t>(aTitle[i]);
    f->SetRecordField(kFtrTitle, aRecord.data(), units.data());
  }
  static void SetBodyBlob(TzvServerTableCursor* aCursor, std::vector<uint8_t>& aRecord, const std::string& aBody,
                          const TzvRecID& aRecID) {
    TzvFieldsDescriptor* f = aCursor->Table()->FieldsDescriptor();
    // An empty body gets no BLOB at all. In a modify the old BLOB has been deleted before this
    // point, so the NULL also removes the stale number from the record.
    if (aBody.empty()) {
      f->SetRecordFieldNull(kFtrBody, aRecord.data(), true);
      return;
    }
    // The record buffer holds just the BLOB number; the text goes through the cursor. aRecID is
    // zvInsertRecID while the record does not exist yet, and the identity from Find when an
    // existing record is changed.
    TzvBlobNr nr = 0;
    ASSERT_EQ(aCursor->BlobCreate(aRecID, kFtrBody, nr), 0) << zvStringToUtf8(LastMessage());
    ASSERT_EQ(aCursor->BlobWrite(aRecID, kFtrBody, nr, 0, uint32_t(aBody.size()), aBody.data()), 0);
    f->SetRecordField(kFtrBody, aRecord.data(), &nr);
  }
  // The BLOB is created and written before the record is inserted, because the record carries its
  // number and the full-text engine needs the body to find the words. The result is passed on so
  // that tests can also expect a failure.
  static TzvResult Insert(TzvServerTableCursor* aCursor, uint32_t aId, const TFtrDoc& aDoc) {
    std::vector<uint8_t> r = NewRecord(aCursor);
    aCursor->Table()->FieldsDescriptor()->SetRecordField(kFtrID, r.data(), &aId);
    SetTitle(aCursor, r, aDoc.Title);
    SetBodyBlob(aCursor, r, aDoc.Body, zvInsertRecID);
    return aCursor->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr);
  }
  // Positions on record aId and reads it, with its identity.
  static bool Find(TzvServerTableCursor* aCursor, uint32_t aId, std::vector<uint8_t>& aRecord, TzvRecID& aRecID) {
    aRecord = NewRecord(aCursor);
    TzvFieldsDescriptor* f = aCursor->Table()->FieldsDescriptor();
    // A range left on the cursor could hide the record, so it is dropped before the scan from the
    // beginning.
    EXPECT_EQ(aCursor->RangeReset(), 0);
    EXPECT_EQ(aCursor->SetToBegin(), 0);
    while (aCursor->RecordGetNext(TzvLockType::zvltNoLock, aRecord.data()) == 0) {
      uint32_t id = 0;
      // Copied with memcpy because the field's offset in the buffer need not be aligned for a
      // 32-bit read.
      std::memcpy(&id, aRecord.data() + f->FieldDescriptor(kFtrID)->Offset(), 4);
      if (id != aId) continue;
      // The scan stops with the cursor standing on the record. Modify and Delete depend on this
      // position, since they change the cursor's current record and pass no ID.
      aRecID.ridRefNr = aCursor->sacGetRefNr();
      bool isNull = false;
      // A negative number means that the table has no insert LSN field; the identity then keeps
      // the LSN 0.
      const int32_t insLSN = aCursor->Table()->SFI()->sfiFields[size_t(TzvSpecialFieldType::sftInsertLSN)];
      aRecID.ridInsertLSN = 0;
      if (insLSN >= 0) f->GetRecordField(insLSN, aRecord.data(), isNull, &aRecID.ridInsertLSN);
      return true;
    }
    return false;
  }
  // With aInPlace a body that has a BLOB is rewritten in that BLOB (the old side is then read as it was).
  static TzvResult Modify(TzvServerTableCursor* aCursor, uint32_t aId, const TFtrDoc& aDoc, bool aTitle, bool aBody,
                          bool aInPlace = false) {
    std::vector<uint8_t> r;
    TzvRecID id;
    // -1 tells a record that was not found from 0 and from the engine's own error codes.
    if (!Find(aCursor, aId, r, id)) return -1;
    if (aTitle) SetTitle(aCursor, r, aDoc.Title);
    TzvFieldsDescriptor* fields = aCursor->Table()->FieldsDescriptor();
    // Rewriting in place needs an existing BLOB and a text that is not empty. Otherwise the change
    // falls through to the branch below, which deletes, creates or sets NULL as required.
    if (aBody && aInPlace && !aDoc.Body.empty() && !fields->IsRecordFieldNull(kFtrBody, r.data())) {
      TzvBlobNr nr = 0;
      std::memcpy(&nr, r.data() + fields->FieldDescriptor(kFtrBody)->Offset(), sizeof nr);
      // Without the truncation a shorter text would keep the tail of the old one: "zeta" written
      // over "alpha beta" would read "zetaa beta".
      TzvResult done = aCursor->BlobTruncate(id, kFtrBody, nr, 0);
      if (done == 0) done = aCursor->BlobWrite(id, kFtrBody, nr, 0, uint32_t(aDoc.Body.size()), aDoc.Body.data());
      if (done != 0) return done;
      // The BLOB number in the record is still right, so the replacement below is skipped.
      // RecordModify is still called, as it is the record change that makes the token indices
      // follow the new text.
      aBody = false;
    }
    if (aBody) {
      // A replaced BLOB is deleted first.
      TzvFieldsDescriptor* f = aCursor->Table()->FieldsDescriptor();
      if (!f->IsRecordFieldNull(kFtrBody, r.data())) {
        TzvBlobNr old = 0;
        std::memcpy(&old, r.data() + f->FieldDescriptor(kFtrBody)->Offset(), sizeof old);
        const TzvResult deleted = aCursor->BlobDelete(id, kFtrBody, old);
        if (deleted != 0) return deleted;
      }
      SetBodyBlob(aCursor, r, aDoc.Body, id);
    }
    // Writes the whole buffer, as read by Find and changed above, to the record on which Find left
    // the cursor.
    return aCursor->RecordModify(r.data(), true, nullptr);
  }
  // Find is called for the position it leaves the cursor on; the record and identity it returns
  // are not needed here.
  static TzvResult Delete(TzvServerTableCursor* aCursor, uint32_t aId) {
    std::vector<uint8_t> r;
    TzvRecID id;
    if (!Find(aCursor, aId, r, id)) return -1;
    return aCursor->RecordDelete(nullptr, 0);
  }

  // ---- what the indices hold ----
  using TMainEntry = std::pair<std::string, uint32_t>;              // lower-case token, ID
  using TBitEntry = std::tuple<std::string, int32_t, uint32_t>;    // token, field, location
  using TDirEntry = std::tuple<std::string, int32_t, uint32_t>;    // token, field, segment

  // The main index ignores case only with a locale (without one its tokens are compared as bytes).
  std::multiset<TMainEntry> ModelMain(const TFtrModel& aModel) const {
    // Cuts first and then folds case. With a locale "Alpha" and "ALPHA" become one entry, without
    // one they stay two.
    auto norm = [&](const std::string& aWord) {
      const std::string cut = aWord.substr(0, kFtrMaxToken);
      return fLocale ? FtrLower(cut) : cut;
    };
    // A multiset on both sides, so that a key stored twice by mistake shows up as a difference and
    // is not swallowed.
    std::multiset<TMainEntry> r;
    for (const auto& [id, doc] : aModel) {
      // A record has one main-index key per distinct word, however often and in whichever field
      // the word occurs. Title "alpha beta" with body "gamma alpha" gives three keys: alpha, beta
      // and gamma.
      std::set<std::string> words;
      for (const std::string& w : FtrWords(doc.Title)) words.insert(norm(w));
      for (const std::string& w : FtrWords(doc.Body)) words.insert(norm(w));
      for (const std::string& w : words) r.insert({w, id});
    }
    return r;
  }
  // Expected bits of the bit-array index: one entry per distinct word and field, plus one under
  // field -1 for the record as a whole. Title "alpha beta" with body "gamma alpha" gives seven
  // entries: alpha in 0, 1 and -1, beta in 0 and -1, gamma in 1 and -1. Case is kept, with or
  // without a table locale, since this index has none. Title and Body are covered, Notes is not.
  static std::multiset<TBitEntry> ModelBits(const TFtrModel& aModel, std::set<TDirEntry>* aDirectory) {
    std::multiset<TBitEntry> r;
    for (const auto& [id, doc] : aModel) {
      std::set<std::string> all;
      int32_t field = 0;
      for (const std::string* text : {&doc.Title, &doc.Body}) {
        std::set<std::string> words;
        for (const std::string& w : FtrWords(*text)) words.insert(w.substr(0, kFtrMaxToken));
        for (const std::string& w : words) {
          r.insert({w, field, id});
          all.insert(w);
        }
        ++field;
      }
      for (const std::string& w : all) r.insert({w, -1, id});
    }
    // A segment spans 2^19 = 524288 locations, so location 524287 lies in segment 0 and 600000 in
    // segment 1. The directory is a set because many locations of a segment share one directory
    // bit.
    if (aDirectory != nullptr)
      for (const auto& [token, field, location] : r) aDirectory->insert({token, field, location >> 19});
    return r;
  }

  // Reads the index engine directly and not through a cursor on "Tokens", so stray or doubled keys
  // are seen as they are stored. The private transaction changes nothing and is rolled back.
  std::multiset<TMainEntry> StoredMain(TzvServerTableCursor* aCursor) {
    std::multiset<TMainEntry> r;
    TzvTestTransaction trans(Engine->BufferManager());
    TzvServerBaseTable* table = aCursor->Table();
    TzvBaseIndexEngine* index = table->IndicesEngine()->biseGetIndex(kFtrTokensIndex);
    TzvBaseIndexPath* path = index->CreateIndexPath();
    // The path starts in front of the first key, so the first NextKey delivers that key.
    path->SetToBof();
    std::vector<uint8_t> record = NewRecord(aCursor);
    while (index->NextKey(&trans, path, nullptr)) {
      const uint8_t* key = path->Key;
      // A key begins with the token's length in units, low byte first, followed by the UTF-16
      // units, also low byte first. "red" is 03 00 72 00 65 00 64 00.
      const size_t length = size_t(key[0] | key[1] << 8);
      std::u16string token;
      for (size_t i = 0; i < length; ++i)
        token.push_back(static_cast<char16_t>(key[2 + 2 * i] | key[3 + 2 * i] << 8));
      // The index knows records by reference number. Reading the record turns that into the ID by
      // which the model is keyed.
      table->RecordEngine()->ReadRecord(&trans, path->RefNr, record.data());
      uint32_t id = 0;
      std::memcpy(&id, record.data() + table->FieldsDescriptor()->FieldDescriptor(kFtrID)->Offset(), 4);
      // With a locale the key may hold any one of the spellings that count as equal, so the stored
      // token is folded like the model's before they are compared.
      r.insert({fLocale ? FtrLower(FtrNarrow(token)) : FtrNarrow(token), id});
    }
    path->Free();
    trans.Rollback();
    return r;
  }

  // The bit-array entries, each array checked against its count; aDirectory gets the directory entries and
  // aReverseArrays the array numbers of the reverse index.
  std::multiset<TBitEntry> StoredBits(TzvServerTableCursor* aCursor, std::set<TDirEntry>& aDirectory,
                                      std::multiset<TzvBlobNr>& aForwardArrays,
                                      std::multiset<TzvBlobNr>& aReverseArrays) {
    std::multiset<TBitEntry> r;
    TzvTestTransaction trans(Engine->BufferManager());
    // The bit arrays have an index engine and a BLOB engine of their own inside the full-text
    // engine, separate from those of the table.
    auto* fulltext = static_cast<TzvFulltextTableEngine*>(aCursor->Table()->FulltextEngine());
    TzvBaseIndexEngine* forward = fulltext->IndicesEngine()->biseGetIndex(0);
    TzvBaseIndexEngine* reverse = fulltext->IndicesEngine()->biseGetIndex(1);
    TzvBaseIndexPath* path = forward->CreateIndexPath();
    path->SetToBof();
    while (forward->NextKey(&trans, path, nullptr)) {
      const uint8_t* key = path->Key;
      // Layout of a key: segment in bytes 0 and 1, token length in 2 and 3, the units from byte 4,
      // and the field number behind the room for 20 units, at byte 44. All numbers have the low
      // byte first.
      const auto segment = static_cast<uint16_t>(key[0] | key[1] << 8);
      const size_t length = size_t(key[2] | key[3] << 8);
      std::string token;
      for (size_t i = 0; i < length; ++i)
        token.push_back(static_cast<char>(key[4 + 2 * i] | key[5 + 2 * i] << 8));
      // The field number stands at a fixed offset whatever the token's length. It is signed: the
      // bytes FF FF are -1, the combined entry over the fields.
      const auto field = static_cast<int16_t>(key[4 + 2 * kFtrMaxToken] | key[5 + 2 * kFtrMaxToken] << 8);
      // In these indices the reference number of a key is the number of the BLOB with the bit
      // array, not of a record.
      aForwardArrays.insert(path->RefNr);
      TzvMemoryStream stream;
      EXPECT_EQ(fulltext->BlobEngine()->Read(&trans, path->RefNr, 0, 0xFFFFFFFFu, nullptr, &stream), 0);
      const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
      const auto size = static_cast<size_t>(stream.Size());
      // Four bytes of count and at least one byte of bits. An array without any set bit should
      // have been removed together with its key, so a shorter one is reported and then skipped, as
      // its count could not be read.
      EXPECT_GE(size, 5u);
      if (size < 5) continue;
      const uint32_t count = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                             uint32_t(bytes[3]) << 24;
      uint32_t set = 0;
      for (size_t b = 4; b < size; ++b)
        for (int bit = 0; bit < 8; ++bit)
          if ((bytes[b] >> bit) & 1) {
            ++set;
            // The bits begin behind the count, lowest bit first: bit 7 of byte 4 is number 7, and
            // bit 0 of byte 5 is number 8.
            const auto number = static_cast<uint32_t>((b - 4) * 8 + size_t(bit));
            // Segment 0xFFFF marks a directory array, whose bits are segment numbers. In other
            // arrays the bit is the low part of the location: segment 1 with number 7 is location
            // 524295.
            if (segment == 0xFFFF)
              aDirectory.insert({token, field, number});
            else
              r.insert({token, field, uint32_t(segment) << 19 | number});
          }
      // The stored count must agree with the bits that are really set. This is checked for
      // directory arrays too.
      EXPECT_EQ(count, set) << token;
    }
    path->Free();
    // The reverse index is read just for its array numbers. Compared as multisets with those of
    // the forward index, they show a missing, surplus or doubled reverse key.
    TzvBaseIndexPath* back = reverse->CreateIndexPath();
    back->SetToBof();
    while (reverse->NextKey(&trans, back, nullptr)) aReverseArrays.insert(back->RefNr);
    back->Free();
    trans.Rollback();
    return r;
  }

  void ExpectIndicesMatch(TzvServerTableCursor* aCursor, const TFtrModel& aModel, const std::string& aWhen) {
    const std::multiset<TMainEntry> stored = StoredMain(aCursor), expected = ModelMain(aModel);
    EXPECT_EQ(stored, expected) << aWhen;
    if (stored != expected) {
      std::vector<TMainEntry> extra, missing;
      // set_difference needs sorted input, which multisets provide, and it respects multiplicity:
      // an entry stored twice but expected once is reported once as extra.
      std::set_difference(stored.begin(), stored.end(), expected.begin(), expected.end(), std::back_inserter(extra));
      std::set_difference(expected.begin(), expected.end(), stored.begin(), stored.end(), std::back_inserter(missing));
      for (const auto& [w, id] : extra) ADD_FAILURE() << "extra " << w << " " << id;
      for (const auto& [w, id] : missing) ADD_FAILURE() << "missing " << w << " " << id;
    }
    std::set<TDirEntry> directory, modelDirectory;
    std::multiset<TzvBlobNr> forwardArrays, reverseArrays;
    // ModelBits fills modelDirectory and StoredBits the other containers during this comparison,
    // so the two checks below have to come after it.
    EXPECT_EQ(StoredBits(aCursor, directory, forwardArrays, reverseArrays), ModelBits(aModel, &modelDirectory))
        << aWhen;
    EXPECT_EQ(directory, modelDirectory) << aWhen;
    EXPECT_EQ(forwardArrays, reverseArrays) << aWhen;
  }

  TFtrModel StoredModel(TzvServerTableCursor* aCursor) {
    // Not from the indices: the records themselves, through the cursor.
    TFtrModel model;
    TzvFieldsDescriptor* f = aCursor->Table()->FieldsDescriptor();
    std::vector<uint8_t> r = NewRecord(aCursor);
    EXPECT_EQ(aCursor->SetToBegin(), 0);
    while (aCursor->RecordGetNext(TzvLockType::zvltNoLock, r.data()) == 0) {
      uint32_t id = 0;
      std::memcpy(&id, r.data() + f->FieldDescriptor(kFtrID)->Offset(), 4);
      TFtrDoc doc;
      const auto* units = reinterpret_cast<const char16_t*>(r.data() + f->FieldDescriptor(kFtrTitle)->Offset());
      // Reads up to the zero unit that SetTitle guarantees. Narrowing to char is enough for the
      // plain ASCII titles used with this function.
      for (size_t i = 0; units[i] != 0; ++i) doc.Title.push_back(static_cast<char>(units[i]));
      if (!f->IsRecordFieldNull(kFtrBody, r.data())) {
        TzvBlobNr nr = 0;
        std::memcpy(&nr, r.data() + f->FieldDescriptor(kFtrBody)->Offset(), sizeof nr);
        TzvMemoryStream s;
        // The cursor supplies the identity from the record buffer; the reference number is then
        // taken from the cursor's current position. BlobRead gets this identity along with the
        // BLOB number.
        TzvRecID recID = aCursor->acGetRecID(r.data());
        recID.ridRefNr = aCursor->sacGetRefNr();
        // The limit of 1 MiB is far above the bodies the tests write, so one read returns the full
        // text.
        EXPECT_EQ(aCursor->BlobRead(recID, kFtrBody, nr, 0, 1 << 20, &s, false, nullptr), 0);
        doc.Body.assign(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
      }
      model[id] = doc;
    }
    return model;
  }

  void RunModel(bool aLocale, unsigned aSeed);

  TSide A, B;
  // Cursors owned by the fixture. Code that frees one itself must also take it out of this list,
  // or CloseAll would free it again.
  std::vector<TzvAbstractCursor*> Cursors;
  bool fLocale = false;
};

// A random text of words from a small vocabulary with case variants, sometimes with two blanks.
std::string FtrText(std::mt19937& aRng) {
  static const char* const kWords[] = {"alpha", "Alpha", "ALPHA", "beta", "gamma", "Gamma", "delta", "omega",
                                       "kappa", "Kappa", "sigma", "zeta", "averyveryverylongwordbeyondtwenty"};
  // Zero to six words. An empty text is a wanted case: as a title it has no words, as a body it
  // becomes a NULL BLOB field.
  const int count = static_cast<int>(aRng() % 7);
  std::string text;
  for (int i = 0; i < count; ++i) {
    // About one gap in five has two blanks, which must not produce an empty token. The first word
    // gets no blank in front.
    if (!text.empty()) text += aRng() % 5 == 0 ? "  " : " ";
    text += kWords[aRng() % std::size(kWords)];
  }
  return text;
}

// Applies 160 random changes through cursors of two sessions and keeps a model of the committed
// state beside them. The indices are compared every 20 steps, at the end, and again after a cold
// reopen, where the records are also checked against the model field by field.
void FulltextRoad::RunModel(bool aLocale, unsigned aSeed) {
  BuildDocs(aLocale);
  TzvServerTableCursor* a = Open(A.Db);
  TzvServerTableCursor* b = Open(B.Db);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(a->Table()->FulltextEngine(), nullptr);

  // The generator's sequence is fixed by the C++ standard, so a seed repeats the same run. Adding
  // or removing a call of rng shifts everything that follows.
  std::mt19937 rng(aSeed);
  TFtrModel model;
  uint32_t nextId = 1;
  for (int step = 0; step < 160; ++step) {
    const bool useA = rng() % 2 == 0;
    TzvServerTableCursor* c = useA ? a : b;
    TSide& side = useA ? A : B;
    const bool rollback = rng() % 6 == 0;
    // A rollback needs an explicit transaction. Of the remaining steps about a quarter also get
    // one, and the others run as single changes without it.
    const bool inTransaction = rollback || rng() % 4 == 0;
    if (inTransaction) {
      ASSERT_EQ(side.Context->TransactionStart(false, false), 0);
    }
    // The change is made to a copy, and the model takes it over just when the step is committed.
    // After a rollback the copy is dropped and the indices must still match the old model.
    TFtrModel next = model;
    // With fewer than five records a step always inserts, so modify and delete find something to
    // work on. Otherwise half of the steps insert, a quarter modify and a quarter delete, and the
    // table tends to grow.
    const unsigned kind = model.size() < 5 ? 0 : rng() % 4;
    if (kind == 0 || kind == 3) {
      // Titles longer than the field are cut by it.
      const TFtrDoc doc{FtrText(rng).substr(0, 80), FtrText(rng)};
      // Locations now and then beyond the first segment.
      const uint32_t id = rng() % 10 == 0 ? 524288u + nextId++ : nextId++;
      ASSERT_EQ(Insert(c, id, doc), 0) << zvStringToUtf8(LastMessage());
      next[id] = doc;
    } else if (kind == 1) {
      // The map is ordered by ID, so the same random number picks the same record in each run.
      auto it = std::next(next.begin(), static_cast<long>(rng() % next.size()));
      const bool title = rng() % 2 == 0;
      TFtrDoc doc = it->second;
      (title ? doc.Title : doc.Body) = FtrText(rng).substr(0, title ? 80 : std::string::npos);
      // Either the title or the body is changed. The last argument chooses between rewriting the
      // old BLOB and replacing it, and has no effect when the title is the one that changes.
      ASSERT_EQ(Modify(c, it->first, doc, title, !title, rng() % 2 == 0), 0) << zvStringToUtf8(LastMessage());
      it->second = doc;
    } else {
      auto it = std::next(next.begin(), static_cast<long>(rng() % next.size()));
      ASSERT_EQ(Delete(c, it->first), 0) << zvStringToUtf8(LastMessage());
      next.erase(it);
    }
    if (inTransaction) {
      if (rollback) {
        ASSERT_EQ(side.Context->TransactionRollback(), 0);
      } else {
        ASSERT_EQ(side.Context->TransactionCommit(), 0);
        model = next;
      }
    } else {
      model = next;
    }
    if (step % 20 == 19) {
      ExpectIndicesMatch(a, model, "step " + std::to_string(step));
      // Counted through the other session's cursor, so the committed changes of both sessions must
      // be visible there as well.
      ASSERT_EQ(StoredModel(b).size(), model.size());
    }
    // An ASSERT inside a helper leaves just that helper. Stopping here keeps the first failing
    // step from being buried under failures that follow from it.
    if (HasFailure()) return;
  }
  ExpectIndicesMatch(a, model, "at the end");
  EXPECT_EQ(StoredModel(a).size(), model.size());

  ColdReopen();
  // The old a and b were freed by the reopen. One new cursor is enough from here on.
  a = Open(A.Db);
  ExpectIndicesMatch(a, model, "after a cold reopen");
  // The stored records are what the model says (so the indices were compared with the truth).
  const TFtrModel stored = StoredModel(a);
  ASSERT_EQ(stored.size(), model.size());
  for (const auto& [id, doc] : model) {
    ASSERT_EQ(stored.count(id), 1u) << id;
    EXPECT_EQ(stored.at(id).Title, doc.Title) << id;
    EXPECT_EQ(stored.at(id).Body, doc.Body) << id;
  }
}

// Without a locale "alpha", "Alpha" and "ALPHA" are three different main-index tokens, so the
// vocabulary's case variants must stay apart.
TEST_F(FulltextRoad, BothTokenIndicesFollowTheRecordsComparingBytes) {
  RunModel(false, 4711);
}

// Under the locale the case variants share one main-index token per record, while the bit-array
// index beside it still keeps them apart. A change from "Alpha" to "ALPHA" therefore concerns one
// index and not the other.
TEST_F(FulltextRoad, BothTokenIndicesFollowTheRecordsUnderALocaleIgnoringCase) {
  RunModel(true, 815);
}

TEST_F(FulltextRoad, AWordIsFoundThroughAnOrdinaryCursorOnTheTokenIndex) {
  BuildDocs(true);
  TzvServerTableCursor* a = Open(A.Db);
  ASSERT_EQ(Insert(a, 1, {"Red apple", "a green leaf"}), 0) << zvStringToUtf8(LastMessage());
  ASSERT_EQ(Insert(a, 2, {"blue sky", "APPLE pie and apple juice"}), 0);
  ASSERT_EQ(Insert(a, 3, {"red", "nothing else"}), 0);
  TzvServerTableCursor* byWord = Open(B.Db, u"Tokens");
  ASSERT_NE(byWord, nullptr);
  // Search keys must be built by the key engine of the cursor's own index. The dynamic_cast also
  // proves that the index really came back with token keys.
  auto* keys = dynamic_cast<TzvMainIndexTokenKeyEngine*>(
      byWord->Table()->IndicesEngine()->biseGetIndex(kFtrTokensIndex)->KeyEngine());
  ASSERT_NE(keys, nullptr);
  auto idsOf = [&](const std::u16string& aWord) {
    PzvKeyBuffer key = keys->AllocKey();
    keys->InternalBuildKey(aWord, 0, key);
    std::set<uint32_t> ids;
    // The same key is lower and upper bound, both inclusive, so the range holds exactly the
    // entries of this word.
    EXPECT_EQ(byWord->RangeSet(1, 0, true, key, true, 1, 0, true, key, true), 0);
    EXPECT_EQ(byWord->SetToBegin(), 0);
    std::vector<uint8_t> r = NewRecord(byWord);
    while (byWord->RecordGetNext(TzvLockType::zvltNoLock, r.data()) == 0) {
      uint32_t id = 0;
      std::memcpy(&id, r.data() + byWord->Table()->FieldsDescriptor()->FieldDescriptor(kFtrID)->Offset(), 4);
      ids.insert(id);
    }
    // Drops the range before its key is freed, and so that the next search starts from an
    // unrestricted cursor.
    EXPECT_EQ(byWord->RangeReset(), 0);
    keys->FreeKey(key);
    return ids;
  };
  // Record 1 has the word in its title and record 2 has it twice in its body, in different case.
  // The searches for "RED" and "apple" show that neither the spelling nor the field matters.
  EXPECT_EQ(idsOf(u"apple"), (std::set<uint32_t>{1, 2}));
  EXPECT_EQ(idsOf(u"RED"), (std::set<uint32_t>{1, 3}));
  EXPECT_EQ(idsOf(u"pear"), (std::set<uint32_t>{}));
  // The change is made in session A and searched in session B: the old words of the body must be
  // gone and the new one present for the cursor that is already open.
  ASSERT_EQ(Modify(a, 2, {"blue sky", "pear"}, false, true), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(idsOf(u"apple"), (std::set<uint32_t>{1}));
  EXPECT_EQ(idsOf(u"pear"), (std::set<uint32_t>{2}));
  ASSERT_EQ(Delete(a, 1), 0);
  EXPECT_EQ(idsOf(u"apple"), (std::set<uint32_t>{}));
}

// A copy of a cursor (as the client gets of a result) keeps the table's full-text index and BLOB field in step: its
// inserts, changes and deletes move the words, and its BLOB requests reach the stored bodies.
TEST_F(FulltextRoad, ADuplicatedCursorKeepsTheTokenIndicesAndTheBlobs) {
  BuildDocs(false);
  TzvServerTableCursor* a = Open(A.Db);
  ASSERT_EQ(Insert(a, 1, {"first", "apple"}), 0) << zvStringToUtf8(LastMessage());
  TzvAbstractCursor* copy = nullptr;
  ASSERT_EQ(a->Duplicate(TzvOpenMode::omReadWrite, copy), 0) << zvStringToUtf8(LastMessage());
  // The copy is not made by Open, so it is entered by hand to be freed with the others.
  Cursors.push_back(copy);
  auto* dup = dynamic_cast<TzvServerTableCursor*>(copy);
  ASSERT_NE(dup, nullptr);
  ASSERT_EQ(Insert(dup, 2, {"second", "pear and apple"}), 0) << zvStringToUtf8(LastMessage());
  ASSERT_EQ(Insert(dup, 3, {"third", "plum"}), 0) << zvStringToUtf8(LastMessage());
  TzvServerTableCursor* byWord = Open(B.Db, u"Tokens");
  ASSERT_NE(byWord, nullptr);
  auto* keys = dynamic_cast<TzvMainIndexTokenKeyEngine*>(
      byWord->Table()->IndicesEngine()->biseGetIndex(kFtrTokensIndex)->KeyEngine());
  ASSERT_NE(keys, nullptr);
  TzvFieldsDescriptor* fields = byWord->Table()->FieldsDescriptor();
  auto idsOf = [&](const std::u16string& aWord) {
    PzvKeyBuffer key = keys->AllocKey();
    keys->InternalBuildKey(aWord, 0, key);
    std::set<uint32_t> ids;
    EXPECT_EQ(byWord->RangeSet(1, 0, true, key, true, 1, 0, true, key, true), 0);
    EXPECT_EQ(byWord->SetToBegin(), 0);
    std::vector<uint8_t> r = NewRecord(byWord);
    while (byWord->RecordGetNext(TzvLockType::zvltNoLock, r.data()) == 0) {
      uint32_t id = 0;
      std::memcpy(&id, r.data() + fields->FieldDescriptor(kFtrID)->Offset(), 4);
      ids.insert(id);
    }
    EXPECT_EQ(byWord->RangeReset(), 0);
    keys->FreeKey(key);
    return ids;
  };
  EXPECT_EQ(idsOf(u"apple"), (std::set<uint32_t>{1, 2}));
  EXPECT_EQ(idsOf(u"plum"), (std::set<uint32_t>{3}));
  // Record 2 loses "apple" through a modify and record 1 through a delete, both by way of the
  // copy. Afterwards no record has the word.
  ASSERT_EQ(Modify(dup, 2, {"second", "plum"}, false, true), 0) << zvStringToUtf8(LastMessage());
  ASSERT_EQ(Delete(dup, 1), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(idsOf(u"apple"), (std::set<uint32_t>{}));
  EXPECT_EQ(idsOf(u"plum"), (std::set<uint32_t>{2, 3}));

  // The copy reads the bodies through its own BLOB handler.
  std::map<uint32_t, std::string> bodies;
  for (uint32_t id : {2u, 3u}) {
    std::vector<uint8_t> r;
    TzvRecID recID;
    ASSERT_TRUE(Find(dup, id, r, recID));
    TzvBlobNr nr = 0;
    bool isNull = false;
    fields->GetRecordField(kFtrBody, r.data(), isNull, &nr);
    ASSERT_FALSE(isNull);
    // The length is asked first and then used as the size of the read, which exercises both BLOB
    // requests of the copy.
    uint32_t length = 0;
    ASSERT_EQ(dup->BlobGetLength(recID, kFtrBody, nr, length, false, nullptr), 0) << zvStringToUtf8(LastMessage());
    TzvMemoryStream body;
    ASSERT_EQ(dup->BlobRead(recID, kFtrBody, nr, 0, length, &body, false, nullptr), 0)
        << zvStringToUtf8(LastMessage());
    bodies[id] = std::string(static_cast<const char*>(body.Memory()), static_cast<size_t>(body.Size()));
  }
  EXPECT_EQ(bodies, (std::map<uint32_t, std::string>{{2, "plum"}, {3, "plum"}}));
}

TEST_F(FulltextRoad, TheFirstRecordOfASegmentMakesItsArrayAndDirectoryBitAndTheLastRemovesThem) {
  BuildDocs(false);
  TzvServerTableCursor* a = Open(A.Db);
  // The body is empty, so "solo" has entries for field 0 and for the combined field -1 and none
  // for field 1.
  TFtrModel model{{7, {"solo", ""}}};
  ASSERT_EQ(Insert(a, 7, model[7]), 0) << zvStringToUtf8(LastMessage());
  std::set<TDirEntry> directory;
  std::multiset<TzvBlobNr> forward, reverse;
  StoredBits(a, directory, forward, reverse);
  EXPECT_EQ(directory, (std::set<TDirEntry>{{"solo", -1, 0}, {"solo", 0, 0}}));
  // Four at this point: two arrays for segment 0 and two directory arrays, for field 0 and the
  // combined field. Later counts are compared with this one.
  const size_t arrays = forward.size();

  // 524288 is 2^19, the first location of segment 1, so the same word now needs arrays in a second
  // segment.
  model[524288] = {"solo", ""};
  ASSERT_EQ(Insert(a, 524288, model[524288]), 0);
  // StoredBits adds to the containers it is given, so they are emptied before each further call.
  directory.clear();
  forward.clear();
  reverse.clear();
  EXPECT_EQ(StoredBits(a, directory, forward, reverse), ModelBits(model, nullptr));
  EXPECT_EQ(directory, (std::set<TDirEntry>{{"solo", -1, 0}, {"solo", -1, 1}, {"solo", 0, 0}, {"solo", 0, 1}}));
  // Two new arrays of segment 1 (combined and per field); the directory arrays only gained a bit.
  EXPECT_EQ(forward.size(), arrays + 2);

  ASSERT_EQ(Delete(a, 524288), 0);
  model.erase(524288);
  directory.clear();
  forward.clear();
  reverse.clear();
  EXPECT_EQ(StoredBits(a, directory, forward, reverse), ModelBits(model, nullptr));
  EXPECT_EQ(directory, (std::set<TDirEntry>{{"solo", -1, 0}, {"solo", 0, 0}}));
  // With the last record of segment 1 its two arrays disappear, and the directory arrays lose a
  // bit but stay because segment 0 is still in use.
  EXPECT_EQ(forward.size(), arrays);
  // Now the last bit of the directory arrays goes too, so nothing may be left for the word, not
  // even a reverse key.
  ASSERT_EQ(Delete(a, 7), 0);
  directory.clear();
  forward.clear();
  reverse.clear();
  EXPECT_TRUE(StoredBits(a, directory, forward, reverse).empty());
  EXPECT_TRUE(directory.empty());
  EXPECT_TRUE(reverse.empty());
}

} // namespace

namespace {

TEST_F(FulltextRoad, ASubscribedExtenderHearsEveryMainIndexTokenInOrder) {
  BuildDocs(true);
  // One notification as the monitor delivered it, kept so that number, order and content can be
  // checked after the change.
  struct TCall {
    bool Before;
    int32_t MainIndex;
    std::string Token;
    TzvRefNr RefNr;
    uint32_t Location;
    bool Added;
  };
  std::vector<TCall> calls;
  auto* monitor = new TzvSimpleMonitor();
  monitor->SetServerEngine(Engine.get());
  monitor->SetAttachTo({TzvAttachTo::natCursor});
  // The lambda refers to the local vector, so the monitor has to be stopped before this test
  // returns.
  monitor->SetOnRecordFulltextUpdate([&](TzvSimpleMonitorExtender*, bool aBefore, int32_t aMainIndex,
                                         const TzvString& aToken, TzvRefNr aRefNr, uint32_t aLocation, bool aAdded) {
    calls.push_back({aBefore, aMainIndex, FtrNarrow(aToken), aRefNr, aLocation, aAdded});
  });
  // A cursor made before the monitor runs has no subscriber: nothing is called for it.
  TzvServerTableCursor* quiet = Open(A.Db);
  ASSERT_EQ(Insert(quiet, 1, {"quiet words", ""}), 0) << zvStringToUtf8(LastMessage());
  monitor->SetActive(true);
  TzvServerTableCursor* a = Open(A.Db);
  ASSERT_EQ(Insert(a, 2, {"Red red apple", ""}), 0) << zvStringToUtf8(LastMessage());
  ASSERT_EQ(calls.size(), 2u); // "Red" and "red" are one token under the index's locale
  std::vector<uint8_t> r;
  TzvRecID id;
  ASSERT_TRUE(Find(a, 2, r, id));
  for (const TCall& c : calls) {
    EXPECT_TRUE(c.Before);
    EXPECT_EQ(c.MainIndex, kFtrTokensIndex);
    EXPECT_EQ(c.RefNr, id.ridRefNr);
    // For a main-index token the location is reported as 0 and not as the record's ID, which is 2.
    EXPECT_EQ(c.Location, 0u);
    EXPECT_TRUE(c.Added);
  }
  // Tokens are reported in sorted order, not in the order of the text "Red red apple". The token
  // is folded first, because either spelling of "red" may stand for both.
  EXPECT_EQ(FtrLower(calls[0].Token), "apple");
  EXPECT_EQ(FtrLower(calls[1].Token), "red");
  // Replacing one word touches exactly its two entries.
  calls.clear();
  ASSERT_EQ(Modify(a, 2, {"Red red pear", ""}, true, false), 0) << zvStringToUtf8(LastMessage());
  // "red" is in the old and the new title, so it is not reported. "apple" is removed and "pear"
  // added.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Token, "apple");
  EXPECT_FALSE(calls[0].Added);
  EXPECT_EQ(calls[1].Token, "pear");
  EXPECT_TRUE(calls[1].Added);
  calls.clear();
  ASSERT_EQ(Delete(a, 2), 0);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].Added);
  EXPECT_FALSE(calls[1].Added);
  calls.clear();
  // The subscription is made when a cursor is opened. This one was opened before the monitor
  // became active and stays silent even now.
  ASSERT_EQ(Insert(quiet, 3, {"still quiet", ""}), 0);
  EXPECT_TRUE(calls.empty());
  // The cursors that carry the monitor's extenders are freed before the monitor itself. Afterwards
  // the sessions are opened again, so A and B are valid once more.
  CloseAll();
  monitor->SetActive(false);
  monitor->Free();
  OpenSessions();
}

TEST_F(FulltextRoad, AKeyViolationOfATokenIndexFailsTheRecordChangeAndUndoesIt) {
  BuildDocs(false);
  TzvServerTableCursor* a = Open(A.Db);
  TFtrModel model{{1, {"one two", "three"}}, {2, {"two", "four"}}};
  for (const auto& [id, doc] : model) ASSERT_EQ(Insert(a, id, doc), 0) << zvStringToUtf8(LastMessage());
  ExpectIndicesMatch(a, model, "filled");
  // The key of "two" for record 1 goes behind the engine's back.
  {
    std::vector<uint8_t> r;
    TzvRecID id;
    ASSERT_TRUE(Find(a, 1, r, id));
    TzvTestTransaction trans(Engine->BufferManager());
    TzvBaseIndexEngine* index = a->Table()->IndicesEngine()->biseGetIndex(kFtrTokensIndex);
    auto* keys = static_cast<TzvMainIndexTokenKeyEngine*>(index->KeyEngine());
    PzvKeyBuffer key = keys->AllocKey();
    keys->InternalBuildKey(u"two", 0, key);
    TzvBaseIndexPath* path = index->CreateIndexPath();
    // Record 2 has a key "two" as well. The reference number selects the entry of record 1.
    EXPECT_TRUE(index->DeleteKey(&trans, key, id.ridRefNr, 0, path));
    path->Free();
    keys->FreeKey(key);
    // The removal is committed, so the record changes below meet an index that really lacks the
    // key.
    trans.Commit();
  }
  // Removing "two" from record 1 now fails with 9729; the record and both indices stay as they were.
  const std::multiset<TMainEntry> before = StoredMain(a);
  // The modify has to remove the key of "two", which is no longer there. The main index is
  // compared with its state just before the call and not with the model, which still contains the
  // removed entry.
  EXPECT_EQ(Modify(a, 1, {"one", "three"}, true, false), zvrcKeyViolation);
  std::set<TDirEntry> directory, modelDirectory;
  std::multiset<TzvBlobNr> forward, reverse;
  // The bit arrays were not tampered with, so they must match the unchanged model: a change
  // stopped by one token index must not leave traces in the other.
  EXPECT_EQ(StoredBits(a, directory, forward, reverse), ModelBits(model, &modelDirectory));
  EXPECT_EQ(StoredMain(a), before);
  const TFtrModel stored = StoredModel(a);
  EXPECT_EQ(stored.at(1).Title, "one two");
  // A delete of that record fails the same way; the other record changes as before.
  EXPECT_EQ(Delete(a, 1), zvrcKeyViolation);
  EXPECT_EQ(StoredModel(a).size(), 2u);
  // Touches the other record's words, among them its own intact "two", to show that the failures
  // did not block the table.
  ASSERT_EQ(Modify(a, 2, {"two five", "four"}, true, false), 0) << zvStringToUtf8(LastMessage());
}

} // namespace

namespace {

TEST_F(FulltextRoad, AWideMemoGivesItsUnitsAndARecordWithoutLocationOnlyMainIndexKeys) {
  BuildDocs(false, true);
  TzvServerTableCursor* a = Open(A.Db);
  TzvFieldsDescriptor* f = a->Table()->FieldsDescriptor();
  // The table's field number, which is 3. In the bit-array keys the same field is 2, its position
  // among the extractors.
  const int32_t notes = f->GetFieldFromName(u"Notes");
  // Record 1: a wide memo "wide w\u00f6rds" (its bytes as UTF-16 units) and nothing else.
  std::vector<uint8_t> r = NewRecord(a);
  const uint32_t one = 1;
  f->SetRecordField(kFtrID, r.data(), &one);
  const std::u16string text = u"wide w\u00F6rds";
  TzvBlobNr nr = 0;
  ASSERT_EQ(a->BlobCreate(zvInsertRecID, notes, nr), 0);
  // The length is in bytes: ten UTF-16 units make 20 bytes.
  ASSERT_EQ(a->BlobWrite(zvInsertRecID, notes, nr, 0, uint32_t(text.size() * 2), text.data()), 0);
  f->SetRecordField(notes, r.data(), &nr);
  ASSERT_EQ(a->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr), 0) << zvStringToUtf8(LastMessage());
  // Record 2: no location (ID NULL): its words reach the main index only.
  std::vector<uint8_t> r2 = NewRecord(a);
  SetTitle(a, r2, "nowhere");
  ASSERT_EQ(a->RecordInsert(TzvLockType::zvltNoLock, r2.data(), nullptr), 0) << zvStringToUtf8(LastMessage());

  std::multiset<TMainEntry> main = StoredMain(a);
  // Three keys: two words of the memo and one from the title of the record without a location.
  EXPECT_EQ(main.size(), 3u);
  EXPECT_EQ(main.count({"wide", 1}), 1u);
  EXPECT_EQ(main.count({"nowhere", 0}), 1u); // record 2's ID reads as 0
  std::set<TDirEntry> directory;
  std::multiset<TzvBlobNr> forward, reverse;
  const std::multiset<TBitEntry> bits = StoredBits(a, directory, forward, reverse);
  EXPECT_EQ(bits.size(), 4u); // "wide" and "w\u00f6rds", per field 2 and combined, at location 1
  EXPECT_EQ(bits.count({"wide", 2, 1u}), 1u);
  EXPECT_EQ(bits.count({"wide", -1, 1u}), 1u);
  for (const auto& [token, field, location] : bits) EXPECT_EQ(location, 1u) << token;
}

TEST_F(FulltextRoad, AMissingReverseKeyIsAKeyViolation) {
  BuildDocs(false);
  TzvServerTableCursor* a = Open(A.Db);
  ASSERT_EQ(Insert(a, 5, {"lonely", ""}), 0) << zvStringToUtf8(LastMessage());
  {
    TzvTestTransaction trans(Engine->BufferManager());
    auto* fulltext = static_cast<TzvFulltextTableEngine*>(a->Table()->FulltextEngine());
    TzvBaseIndexEngine* reverse = fulltext->IndicesEngine()->biseGetIndex(1);
    auto* keys = static_cast<TzvBitArrayTokenKeyEngine*>(reverse->KeyEngine());
    PzvKeyBuffer key = keys->AllocKey();
    TzvBaseIndexPath* path = reverse->CreateIndexPath();
    // The title word has two arrays in segment 0, the combined one and that of field 0. The
    // reverse keys of both are taken away.
    for (int16_t field : {int16_t(-1), int16_t(0)}) {
      keys->InternalBuildKey(0, u"lonely", field, key);
      // The search is there for the array number it leaves in the path, which DeleteKey needs to
      // name the exact entry.
      ASSERT_TRUE(reverse->FindKey(&trans, key, 0, 0, 0, path, TzvSearchKeyAction::skaEqualFirst, nullptr));
      ASSERT_TRUE(reverse->DeleteKey(&trans, key, path->RefNr, 0, path));
    }
    path->Free();
    keys->FreeKey(key);
    trans.Commit();
  }
  // The last bit of the forward arrays goes with the record: their reverse keys are missing.
  EXPECT_EQ(Delete(a, 5), zvrcKeyViolation);
  // The failed delete must leave the record in the table.
  EXPECT_EQ(StoredModel(a).size(), 1u);
}

} // namespace

namespace {

TEST_F(FulltextRoad, ANewLocationMovesEveryTokenOfTheRecord) {
  BuildDocs(false);
  TzvServerTableCursor* a = Open(A.Db);
  TFtrModel model{{7, {"alpha beta", "gamma alpha"}}, {8, {"beta", ""}}};
  for (const auto& [id, doc] : model) ASSERT_EQ(Insert(a, id, doc), 0) << zvStringToUtf8(LastMessage());
  std::vector<uint8_t> r;
  TzvRecID id;
  ASSERT_TRUE(Find(a, 7, r, id));
  const uint32_t moved = 600000; // another segment as well
  // No text is changed. Yet the location is part of each bit entry, so all bits move from number 7
  // in segment 0 to number 75712 (600000 - 524288) in segment 1, and the directory follows.
  a->Table()->FieldsDescriptor()->SetRecordField(kFtrID, r.data(), &moved);
  ASSERT_EQ(a->RecordModify(r.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
  model[moved] = model[7];
  model.erase(7);
  ExpectIndicesMatch(a, model, "after the move");
}

// A main index whose key carries a filter keeps the filter through the table's stored dictionary: after a cold
// reopen only records inside it have keys, a modify that leaves it removes all of the record's keys and one that
// enters it adds them; the bit-array index (no filter) keeps every record.
TEST_F(FulltextRoad, AFilteredMainIndexHoldsOnlyTheRecordsInsideItsFilterAfterAReopen) {
  // This test builds its table without BuildDocs, because the filter must be put into the
  // dictionary first. So it sets the flag itself.
  fLocale = false;
  auto dict = DocsDict(false);
  dict->IndicesDescriptor()->IndexDescriptor(kFtrTokensIndex)->KeyDescriptor()->SetFilter(
      new TzvSimpleExpressionFilterDescriptor(zvTestIdBelow(kFtrID, 100), u"ID < 100", -1));
  ASSERT_EQ(A.Db->TableBuild(false, u"Docs", u"", dict.get(), TzvTableScope::tsPersistent, false), 0)
      << zvStringToUtf8(LastMessage());
  ColdReopen();
  TzvServerTableCursor* a = Open(A.Db);
  ASSERT_NE(a, nullptr);
  // After the reopen the descriptor object above is no longer involved; a filter found here was
  // read from the stored table.
  ASSERT_NE(a->Table()->IndicesEngine()->biseGetIndex(kFtrTokensIndex)->KeyEngine()->Filter(), nullptr);
  TFtrModel model{{7, {"alpha beta", "gamma alpha"}}, {8, {"beta", "delta"}}, {200, {"omega", "alpha zeta"}}};
  for (const auto& [id, doc] : model) ASSERT_EQ(Insert(a, id, doc), 0) << zvStringToUtf8(LastMessage());
  auto inside = [](const TFtrModel& aModel) {
    TFtrModel r;
    for (const auto& [id, doc] : aModel)
      if (id < 100) r[id] = doc;
    return r;
  };
  auto expectBoth = [&](const std::string& aWhen) {
    // The main index is measured against the records with an ID below 100 and the bit arrays
    // against all of them, which shows that the filter affects its own index alone.
    EXPECT_EQ(StoredMain(a), ModelMain(inside(model))) << aWhen;
    std::set<TDirEntry> directory;
    std::multiset<TzvBlobNr> forwardArrays, reverseArrays;
    EXPECT_EQ(StoredBits(a, directory, forwardArrays, reverseArrays), ModelBits(model, nullptr)) << aWhen;
  };
  expectBoth("after the inserts");
  // Guards against a filter that lets nothing through.
  EXPECT_FALSE(StoredMain(a).empty());

  struct TStep {
    uint32_t From, To;
    const char* What;
  };
  // The steps build on each other in the model, which ends with the IDs 9, 50 and 300. They cover
  // leaving the filter, entering it and changing the ID within it.
  for (const TStep& step : std::vector<TStep>{{7, 300, "7 leaves the filter"},
                                              {200, 50, "200 enters the filter"},
                                              {8, 9, "8 moves inside the filter"}}) {
    std::vector<uint8_t> r;
    TzvRecID id;
    ASSERT_TRUE(Find(a, step.From, r, id)) << step.What;
    a->Table()->FieldsDescriptor()->SetRecordField(kFtrID, r.data(), &step.To);
    ASSERT_EQ(a->RecordModify(r.data(), true, nullptr), 0) << step.What << ": " << zvStringToUtf8(LastMessage());
    model[step.To] = model[step.From];
    model.erase(step.From);
    expectBoth(step.What);
  }
  // Deleting a record outside the filter touches no key of the main index.
  ASSERT_EQ(Delete(a, 300), 0) << zvStringToUtf8(LastMessage());
  model.erase(300);
  expectBoth("after deleting 300");
}

} // namespace

namespace {

TEST_F(FulltextRoad, ADamagedBitArrayFailsTheInsertThatNeedsIt) {
  BuildDocs(false);
  TzvServerTableCursor* a = Open(A.Db);
  ASSERT_EQ(Insert(a, 1, {"alpha", ""}), 0) << zvStringToUtf8(LastMessage());
  {
    // The combined array of "alpha" loses its count.
    TzvTestTransaction trans(Engine->BufferManager());
    auto* fulltext = static_cast<TzvFulltextTableEngine*>(a->Table()->FulltextEngine());
    TzvBaseIndexEngine* forward = fulltext->IndicesEngine()->biseGetIndex(0);
    auto* keys = static_cast<TzvBitArrayTokenKeyEngine*>(forward->KeyEngine());
    PzvKeyBuffer key = keys->AllocKey();
    // Segment 0, the word, and field -1 for the combined array.
    keys->InternalBuildKey(0, u"alpha", -1, key);
    TzvBaseIndexPath* path = forward->CreateIndexPath();
    ASSERT_TRUE(forward->FindKey(&trans, key, 0, 0, 0, path, TzvSearchKeyAction::skaEqualFirst, nullptr));
    const uint8_t zero[4] = {0, 0, 0, 0};
    // Overwrites just the four count bytes and leaves the bits, so the array now claims 0 entries
    // while one bit is set.
    fulltext->BlobEngine()->Write(&trans, path->RefNr, 0, 4, zero);
    path->Free();
    keys->FreeKey(key);
    trans.Commit();
  }
  // The insert has to set a bit in the damaged array of "alpha". "beta" alone would not have met
  // it.
  EXPECT_EQ(Insert(a, 2, {"alpha beta", ""}), zvrcKeyViolation);
  // The insert left nothing behind: no record, no key of "beta".
  EXPECT_EQ(StoredModel(a).size(), 1u);
  EXPECT_EQ(StoredMain(a).count({"beta", 2}), 0u);
  // A word with arrays of its own does not touch the damaged one, so the table still accepts
  // records.
  ASSERT_EQ(Insert(a, 3, {"gamma", ""}), 0) << zvStringToUtf8(LastMessage());
}

} // namespace

// A pack copies the records below the cursor, and the main-index token keys are built from no record: the copy
// refills both token indices through the full-text engine, so after the pack they hold exactly the surviving
// records' words and a word is found through an ordinary cursor on the token index.
TEST_F(FulltextRoad, APackedTableKeepsBothTokenIndicesComplete) {
  BuildDocs(true);
  TzvServerTableCursor* a = Open(A.Db);
  std::mt19937 rng(2718);
  TFtrModel model;
  for (uint32_t id = 1; id <= 40; ++id) {
    const TFtrDoc doc{FtrText(rng).substr(0, 80), FtrText(rng)};
    ASSERT_EQ(Insert(a, id, doc), 0) << zvStringToUtf8(LastMessage());
    model[id] = doc;
  }
  // "apple" is not in the vocabulary of FtrText, so this record alone can answer the word search
  // at the end.
  ASSERT_EQ(Insert(a, 41, {"Orchard", "one apple"}), 0);
  model[41] = {"Orchard", "one apple"};
  // Holes for the pack to close.
  for (uint32_t id = 3; id <= 40; id += 3) {
    ASSERT_EQ(Delete(a, id), 0) << zvStringToUtf8(LastMessage());
    model.erase(id);
  }
  // No cursor may hold the table open during the pack. The list is cleared as well, or CloseAll
  // would free the same cursors again.
  for (TzvAbstractCursor* c : Cursors) c->Free();
  Cursors.clear();
  // A recording extender on every cursor: the pack's copies pass below the cursor operations, so it hears no insert.
  int inserts = 0;
  auto* monitor = new TzvSimpleMonitor();
  monitor->SetServerEngine(Engine.get());
  monitor->SetAttachTo({TzvAttachTo::natCursor});
  monitor->SetOnRecordInsert([&](TzvSimpleMonitorExtender*, bool aBefore, TzvLockType, PzvRecordBuffer) {
    // The handler is told of the phase before the insert and the one after it. Counting one of
    // them gives one per insert.
    if (aBefore) ++inserts;
  });
  monitor->SetActive(true);
  // Stops and frees the monitor on every way out, including an ASSERT that returns early.
  struct TStop {
    TzvSimpleMonitor* Monitor;
    ~TStop() {
      Monitor->SetActive(false);
      Monitor->Free();
    }
  } stop{monitor};
  TzvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(A.Db->TablePack(u"Docs", u"", task), 0) << zvStringToUtf8(LastMessage());
  ASSERT_NE(task, nullptr);
  // TablePack hands back a task that is polled until it is done. The limit of 60 seconds turns a
  // hanging pack into a failure instead of an endless test; the steady clock is immune to changes
  // of the system time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool done = false;
  TzvTaskStatus status{};
  while (!done && std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(task->GetStatus(done, status), 0);
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Freed before the checks, so that a timeout does not leave it behind. The status was copied out
  // and can still be read.
  task->Free();
  ASSERT_TRUE(done);
  ASSERT_EQ(status.tsErrorCode, 0u) << zvStringToUtf8(status.tsErrorMessage);

  // The former cursor was freed before the pack, so the packed table is opened anew.
  a = Open(A.Db);
  ASSERT_NE(a->Table()->FulltextEngine(), nullptr);
  EXPECT_EQ(StoredModel(a).size(), model.size());
  ExpectIndicesMatch(a, model, "after the pack");

  TzvServerTableCursor* byWord = Open(B.Db, u"Tokens");
  ASSERT_NE(byWord, nullptr);
  auto* keys = dynamic_cast<TzvMainIndexTokenKeyEngine*>(
      byWord->Table()->IndicesEngine()->biseGetIndex(kFtrTokensIndex)->KeyEngine());
  ASSERT_NE(keys, nullptr);
  PzvKeyBuffer key = keys->AllocKey();
  // Written in capitals although the record has "apple": the copy must still compare under the
  // locale.
  keys->InternalBuildKey(u"APPLE", 0, key);
  ASSERT_EQ(byWord->RangeSet(1, 0, true, key, true, 1, 0, true, key, true), 0);
  ASSERT_EQ(byWord->SetToBegin(), 0);
  std::vector<uint8_t> r = NewRecord(byWord);
  std::set<uint32_t> ids;
  while (byWord->RecordGetNext(TzvLockType::zvltNoLock, r.data()) == 0) {
    uint32_t id = 0;
    std::memcpy(&id, r.data() + byWord->Table()->FieldsDescriptor()->FieldDescriptor(kFtrID)->Offset(), 4);
    ids.insert(id);
  }
  keys->FreeKey(key);
  EXPECT_EQ(ids, (std::set<uint32_t>{41}));
  EXPECT_EQ(inserts, 0);
  // The extender does hear an insert through a cursor.
  ASSERT_EQ(Insert(Open(A.Db), 42, {"late", ""}), 0) << zvStringToUtf8(LastMessage());
  // Shows that the zero above was not caused by a monitor that hears nothing at all.
  EXPECT_EQ(inserts, 1);
  // The cursors go before the monitor does.
  CloseAll();
}

// The mapping cursor over real table cursors of two sessions: the table "Items" (ID Int32 with the unique index ByID,
// Name WideString(20) with the index ByName, Secret Int32, Note BLOB) shown through a hand-written handler as
// (Name, ID, Note): Secret is hidden and the fields are reordered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllStreams.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdValidationDescriptor.h"
#include "zvsdFieldMapperBase.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdKeyEngine.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsdTableDescriptor.h"
#include "zvseAllEngines.h"
#include "zvsrServerCursorMapping.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerLayer.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTransContext.h"
#include "zvsrSessionFixture.h"
#include "zvsrTestMappingHandler.h"

namespace {

using namespace zvsrtest;

// Wait limit in milliseconds, used when creating a transaction context, opening a database and
// opening a table cursor. A cursor that meets another session's lock waits this long unless its
// timeout is changed.
constexpr uint32_t cMapTimeout = 5000;
// Source fields and the mapped layout (Name, ID, Note).
constexpr int32_t cSrcId = 0, cSrcName = 1, cSrcSecret = 2, cSrcNote = 3;
// These numbers must agree with the list given to the handler in OpenMapped, where the position is
// the mapped field and the value the source field: {1, 0, 3} makes mapped field 1 the source's
// field 0 (ID). Source field 2 is absent and therefore hidden.
constexpr int32_t cOutName = 0, cOutId = 1, cOutNote = 2;

// One session with its own transaction context and database. The pointers are borrowed: the
// session is freed by TearDown through Sessions, so a side must not be used after that.
struct TzvMapSide {
  TzvServerSession* Session = nullptr;
  TzvServerTransContext* Context = nullptr;
  TzvServerDatabase* Db = nullptr;
};

// The cookie has to be the mapped layout's fields descriptor, because cOutId is looked up in it;
// in the source layout field 1 is Name. A null ID never passes. Of the five fixture rows, 3, 4 and
// 5 pass.
bool MapTestIdAboveTwo(void* aCookie, const void* aBuffer) {
  auto* fields = static_cast<TzvFieldsDescriptor*>(aCookie);
  bool isNull = false;
  int32_t v = 0;
  fields->GetRecordField(cOutId, aBuffer, isNull, &v);
  return !isNull && v > 2;
}

// Takes the mapped descriptor as cookie too, and refuses a null ID. IDs here are positive, so
// remainder 1 marks the odd ones: 1, 3 and 5 of the fixture rows.
bool MapTestIdOdd(void* aCookie, const void* aBuffer) {
  auto* fields = static_cast<TzvFieldsDescriptor*>(aCookie);
  bool isNull = false;
  int32_t v = 0;
  fields->GetRecordField(cOutId, aBuffer, isNull, &v);
  return !isNull && v % 2 == 1;
}

// Each test gets a fresh table of five rows. Side A carries the mapping cursors, while side B
// fills the table and reads it back directly, so a check through B shows what really arrived in
// the source and not merely what the mapping cursor reports.
class MappingCursorTest : public TSessionFixture {
protected:
  // Runs once for the whole suite, since the registrations are process-wide and not tied to one
  // test's engine. The server layer is started last, after the dictionary classes, engines and
  // field mappers are registered.
  static void SetUpTestSuite() {
    zvsdRegisterDictionaryClasses();
    zvseRegisterAllEngines();
    zvsdRegisterFieldMappers();
    zvsrServerLayerStart();
  }
  // Undoes SetUpTestSuite in exactly the reverse order, so the server layer stops while the
  // classes registered before it are still there.
  static void TearDownTestSuite() {
    zvsrServerLayerStop();
    zvsdUnregisterFieldMappers();
    zvseUnregisterAllEngines();
    zvsdUnregisterDictionaryClasses();
  }
  // The order matters: the engine is configured and started before sessions are opened, both sides
  // open the same path, and side A must have built the table before side B can open a cursor on
  // it.
  void SetUp() override {
    TSessionFixture::SetUp();
    Engine->SetMaxRAM(64);
    Engine->SetTempStoreSize(0);
    Engine->SetTempStorePath(Temp.PathString());
    Engine->ChangeState(TzvState::zvsStarted);
    A = OpenSide(u"ann");
    B = OpenSide(u"bert");
    Build();
    TzvServerTableCursor* fill = Open(B);
    // Row n holds ID n, Name "n" plus the digit, and Secret 11 * n, so row 3 is (3, "n3", 33).
    // Tests rely on these values, for example to see that a hidden Secret survives a modify. Note
    // is left unset.
    for (int32_t id = 1; id <= 5; ++id) ASSERT_EQ(InsertSource(fill, id, u"n" + Digits(id), id * 11), 0);
  }
  // Frees from the inside out: cursors, then the sessions they work in, then the engine's started
  // state, then the base fixture. A test that frees a cursor itself must first take it out of
  // Cursors, or it would be freed a second time here.
  void TearDown() override {
    for (TzvAbstractCursor* c : Cursors) c->Free();
    Cursors.clear();
    for (TzvServerSession* s : Sessions) s->Free();
    Sessions.clear();
    Engine->ChangeState(TzvState::zvsInactive);
    TSessionFixture::TearDown();
  }
  static std::u16string Digits(int32_t aValue) {
    const std::string s = std::to_string(aValue);
    // Widening character by character is enough because std::to_string yields only ASCII digits
    // and possibly a minus sign.
    return std::u16string(s.begin(), s.end());
  }
  // Returns a value, so it can only use EXPECT checks: the ASSERT macros return from the function
  // and need it to be void. The session is added to Sessions at once, so TearDown frees it even
  // when a later step fails.
  TzvMapSide OpenSide(const TzvString& aUser) {
    TzvMapSide s;
    s.Session = zvCreateServerObject<TzvServerSession>(Engine.get(), 10000u, aUser, TzvString(), TzvString(u"here"),
                                                       47500);
    Sessions.push_back(s.Session);
    TzvAbstractTransContext* context = nullptr;
    EXPECT_EQ(s.Session->TransContextCreate(context, cMapTimeout), 0);
    s.Context = static_cast<TzvServerTransContext*>(context);
    TzvAbstractDatabase* d = nullptr;
    EXPECT_EQ(s.Session->DatabaseOpen(d, u"Path", Under("db"), s.Context, TzvOpenMode::omReadWrite,
                                      TzvShareMode::smShared, cMapTimeout),
              0)
        << zvStringToUtf8(LastMessage());
    s.Db = static_cast<TzvServerDatabase*>(d);
    return s;
  }
  // Field numbers follow the order of the AddField calls, so this order must match the cSrc
  // constants. Of the two indexes, ByID is keyed on a field the mapping shows and BySecret on one
  // it hides; the index test needs one of each.
  void Build() {
    auto dict = std::make_unique<TzvServerDataDict>();
    TzvFieldsDescriptor* f = dict->FieldsDescriptor();
    f->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, false);
    f->AddField(u"Name", u"", TzvFieldType::zvtWideString, 20, 0, false);
    f->AddField(u"Secret", u"", TzvFieldType::zvtInt32, 0, 0, false);
    f->AddField(u"Note", u"", TzvFieldType::zvtBlob, 0, 0, false);
    static_cast<TzvCompKeyDescriptor*>(dict->IndicesDescriptor()->AddIndex(u"ByID", 0, false)->KeyDescriptor())
        ->Add(u"ID");
    static_cast<TzvCompKeyDescriptor*>(dict->IndicesDescriptor()->AddIndex(u"BySecret", 0, true)->KeyDescriptor())
        ->Add(u"Secret");
    dict->AddBlobDescriptor();
    // TableBuild gets a plain pointer and the dictionary stays owned by this function, which
    // destroys it on return.
    ASSERT_EQ(A.Db->TableBuild(false, u"Items", TzvString(), dict.get(), TzvTableScope::tsPersistent, false), 0)
        << zvStringToUtf8(LastMessage());
  }
  // With aKeep the cursor is put at the end of Cursors and freed by TearDown. Pass false only when
  // another object takes the cursor over. Returns null, after a recorded test failure, when the
  // open gives no cursor.
  TzvServerTableCursor* Open(const TzvMapSide& aSide, bool aKeep = true) {
    TzvAbstractCursor* c = nullptr;
    EXPECT_EQ(aSide.Db->CursorOpen(c, u"Items", TzvString(), TzvOpenMode::omReadWrite, TzvShareMode::smShared,
                                   cMapTimeout, u"", -1, false, {}, 500, nullptr),
              0)
        << zvStringToUtf8(LastMessage());
    if (c != nullptr && aKeep) Cursors.push_back(c);
    return static_cast<TzvServerTableCursor*>(c);
  }
  // A mapping cursor of side A over a new source cursor on aIndex ("" and -1: none).
  TzvServerMappingCursor* OpenMapped(const TzvString& aIndex = u"", int32_t aIndexID = -1,
                                     TzvTestMappingHandler** aHandler = nullptr,
                                     const std::function<void(TzvTestMappingHandler*)>& aPrepare = {}) {
    // Not kept in Cursors, because the mapping cursor frees its source along with itself; listing
    // both would free the source twice.
    TzvServerTableCursor* source = Open(A, false);
    // The index has to be chosen on the source before it is wrapped, since the mapping cursor
    // refuses a later switch to a named index.
    EXPECT_EQ(source->SwitchToIndex(aIndex, aIndexID, TzvPosnOnRec::porFalse), 0);
    auto* handler = new TzvTestMappingHandler(source->FieldsDescriptor(), {cSrcName, cSrcId, cSrcNote});
    if (aHandler != nullptr) *aHandler = handler;
    // Runs before the mapping cursor exists, so defaults and validations added to the handler's
    // dictionary are already part of the layout when the cursor is built over it.
    if (aPrepare) aPrepare(handler);
    // From here on the mapping cursor owns both the source and the handler. A handler pointer
    // returned through aHandler is valid only until the cursor is freed.
    auto* m = zvCreateServerObject<TzvServerMappingCursor>(source, handler);
    Cursors.push_back(m);
    return m;
  }
  // Works with the source's field numbers, so it must be given a cursor on the table itself and
  // not a mapping cursor. It returns the result code instead of checking it, because one test
  // expects the insert to be refused.
  static TzvResult InsertSource(TzvAbstractCursor* aCursor, int32_t aId, const std::u16string& aName, int32_t aSecret) {
    TzvFieldsDescriptor* f = aCursor->FieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 8);
    aCursor->RecordBufferClear(r.data());
    f->SetRecordField(cSrcId, r.data(), &aId);
    aCursor->SetFieldAsVariant(r.data(), cSrcName, TzvVariant(TzvString(aName)));
    f->SetRecordField(cSrcSecret, r.data(), &aSecret);
    return aCursor->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr);
  }
  static std::vector<uint8_t> Buffer(TzvAbstractCursor* aCursor) {
    std::vector<uint8_t> r(static_cast<size_t>(aCursor->FieldsDescriptor()->RecordLength()) + 8);
    aCursor->RecordBufferClear(r.data());
    return r;
  }
  // Null comes back as -1, which no ID or Secret in these tests uses. A test that expects -1
  // therefore expects the field to be null.
  static int32_t IntOf(TzvAbstractCursor* aCursor, const std::vector<uint8_t>& aRecord, int32_t aField) {
    bool isNull = false;
    int32_t v = -1;
    aCursor->FieldsDescriptor()->GetRecordField(aField, aRecord.data(), isNull, &v);
    return isNull ? -1 : v;
  }
  static std::string TextOf(TzvAbstractCursor* aCursor, const std::vector<uint8_t>& aRecord, int32_t aField) {
    return zvStringToUtf8(aCursor->GetFieldAsVariant(aRecord.data(), aField).ToString());
  }
  // The IDs the cursor reads from the beginning, forward.
  static std::vector<int32_t> Ids(TzvAbstractCursor* aCursor, int32_t aIdField) {
    // Any nonzero result ends the loop, not just the end of the table, so a failing read shows up
    // as a list shorter than the expected one.
    std::vector<int32_t> ids;
    std::vector<uint8_t> r = Buffer(aCursor);
    EXPECT_EQ(aCursor->SetToBegin(), 0);
    while (aCursor->RecordGetNext(TzvLockType::zvltNoLock, r.data()) == 0) ids.push_back(IntOf(aCursor, r, aIdField));
    return ids;
  }
  // The source record with aId as side B reads it; false when there is none.
  bool FindSource(int32_t aId, std::vector<uint8_t>& aRecord) {
    // Opens a new cursor on every call and leaves it last in Cursors. Callers use Cursors.back()
    // straight afterwards to decode aRecord, which holds only until another cursor is opened. On a
    // hit the cursor stays on the record found.
    TzvServerTableCursor* c = Open(B);
    aRecord = Buffer(c);
    EXPECT_EQ(c->SetToBegin(), 0);
    while (c->RecordGetNext(TzvLockType::zvltNoLock, aRecord.data()) == 0)
      if (IntOf(c, aRecord, cSrcId) == aId) return true;
    return false;
  }
  // Puts the mapping cursor on the record with aId; false when there is none.
  static bool Seek(TzvAbstractCursor* aCursor, int32_t aId, std::vector<uint8_t>& aRecord) {
    // Reads forward until the ID matches and stops there. That position is the real result: the
    // callers' following modify, delete or bookmark call acts on the current record. It compares
    // cOutId, so it suits mapping cursors only.
    aRecord = Buffer(aCursor);
    EXPECT_EQ(aCursor->SetToBegin(), 0);
    while (aCursor->RecordGetNext(TzvLockType::zvltNoLock, aRecord.data()) == 0)
      if (IntOf(aCursor, aRecord, cOutId) == aId) return true;
    return false;
  }

  // A does the work under test; B is the independent observer in a second session.
  TzvMapSide A, B;
  // Cursors to free in TearDown. Sources of mapping cursors are deliberately absent, as their
  // mapping cursors free them.
  std::vector<TzvAbstractCursor*> Cursors;
};

// ---- index choice and bookmarks ---------------------------------------------------------------------------------

TEST_F(MappingCursorTest, ASourceWithoutIndexIsPutOnTheReferenceIndexAndBookmarksNameIndexZero) {
  TzvServerMappingCursor* m = OpenMapped();
  // Starts at -2, which is neither an index number nor the -1 that means none, so a call that
  // reports success without setting its output is caught.
  int32_t inner = -2;
  ASSERT_EQ(m->SourceCursor()->GetIndexID(inner), 0);
  EXPECT_EQ(inner, 0) << "the sequential access index";
  int32_t outer = -2;
  ASSERT_EQ(m->GetIndexID(outer), 0);
  EXPECT_EQ(outer, 0);
  ASSERT_NE(m->BookmarkHandler(), nullptr);

  std::vector<uint8_t> r;
  ASSERT_TRUE(Seek(m, 3, r));
  uint32_t size = 0;
  ASSERT_EQ(m->sbcGetBookmarkSize(size), 0);
  std::vector<uint8_t> bookmark(size);
  ASSERT_EQ(m->GetBookmark(reinterpret_cast<PzvBookmarkBuffer>(bookmark.data()), size), 0);
  int32_t index = -2;
  std::memcpy(&index, bookmark.data() + 4, 4);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(m->BookmarkHandler()->CheckBookmark(bookmark.data(), size), 0) << "hash recomputed";
  // Moves away from record 3 first; otherwise the read below would find ID 3 even if SetToBookmark
  // did nothing.
  ASSERT_EQ(m->SetToEnd(), 0);
  ASSERT_EQ(m->SetToBookmark(reinterpret_cast<PzvBookmarkBuffer>(bookmark.data()), size), 0);
  std::vector<uint8_t> back = Buffer(m);
  ASSERT_EQ(m->RecordGet(TzvLockType::zvltNoLock, back.data()), 0);
  EXPECT_EQ(IntOf(m, back, cOutId), 3);

  // A bookmark the own handler refuses goes to the source unchanged, and fails there.
  std::vector<uint8_t> broken = bookmark;
  // XOR with a nonzero mask changes the byte whatever its value, so the copy is sure to differ
  // from the valid bookmark.
  broken[size - 1] ^= 0x5A;
  EXPECT_EQ(m->SetToBookmark(reinterpret_cast<PzvBookmarkBuffer>(broken.data()), size), zvrcBookmarksMismatch);
  // Preset to something other than the expected 0, so the equality has to come from the call.
  TzvValueRelationship c = 9;
  EXPECT_EQ(m->CompareBookmarks(reinterpret_cast<PzvBookmarkBuffer>(bookmark.data()),
                                reinterpret_cast<PzvBookmarkBuffer>(bookmark.data()), size, c),
            0);
  EXPECT_EQ(c, 0);
}

// ByID can be expressed in the mapped layout, where it gets number 0 and the cursor builds its own
// bookmarks. BySecret cannot, as its key field is hidden: the cursor then reports index -1, has no
// bookmark handler and hands out the source's bookmarks. Both kinds must lead back to the same
// record.
TEST_F(MappingCursorTest, AShownIndexIsRenumberedAndAHiddenOneLeavesTheSourcesBookmarks) {
  struct TCase {
    const char16_t* Index;
    int32_t Outer;
  };
  for (const TCase& k : {TCase{u"ByID", 0}, TCase{u"BySecret", -1}}) {
    SCOPED_TRACE(zvStringToUtf8(k.Index));
    TzvServerMappingCursor* m = OpenMapped(k.Index);
    int32_t inner = -2, outer = -2;
    ASSERT_EQ(m->SourceCursor()->GetIndexID(inner), 0);
    ASSERT_EQ(m->GetIndexID(outer), 0);
    EXPECT_EQ(outer, k.Outer);
    std::vector<uint8_t> r;
    ASSERT_TRUE(Seek(m, 4, r));
    uint32_t size = 0;
    ASSERT_EQ(m->sbcGetBookmarkSize(size), 0);
    std::vector<uint8_t> bookmark(size);
    ASSERT_EQ(m->GetBookmark(reinterpret_cast<PzvBookmarkBuffer>(bookmark.data()), size), 0);
    int32_t index = -2;
    std::memcpy(&index, bookmark.data() + 4, 4);
    // An own bookmark names the mapped index, 0. A bookmark taken over from the source still
    // carries the source's number for BySecret.
    EXPECT_EQ(index, k.Outer == 0 ? 0 : inner);
    if (k.Outer == 0) {
      ASSERT_NE(m->BookmarkHandler(), nullptr);
      // The key of the mapped index: ID is the mapped field 1 now, with the key length of the source's.
      EXPECT_EQ(m->BookmarkHandler()->KeyEngine()->KeyLength(), size - zvcBookmarkHeaderSize);
    } else {
      EXPECT_EQ(m->BookmarkHandler(), nullptr);
    }
    ASSERT_EQ(m->SetToBegin(), 0);
    ASSERT_EQ(m->SetToBookmark(reinterpret_cast<PzvBookmarkBuffer>(bookmark.data()), size), 0);
    std::vector<uint8_t> back = Buffer(m);
    ASSERT_EQ(m->RecordGet(TzvLockType::zvltNoLock, back.data()), 0);
    EXPECT_EQ(IntOf(m, back, cOutId), 4);
  }
}

// ---- reads and writes -------------------------------------------------------------------------------------------

TEST_F(MappingCursorTest, ReadsAreMappedAndAReadWithoutBufferMapsNothing) {
  TzvTestMappingHandler* h = nullptr;
  TzvServerMappingCursor* m = OpenMapped(u"", -1, &h);
  EXPECT_EQ(Ids(m, cOutId), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  std::vector<uint8_t> r;
  ASSERT_TRUE(Seek(m, 2, r));
  EXPECT_EQ(TextOf(m, r, cOutName), "n2");
  EXPECT_EQ(m->FieldsDescriptor()->FieldCount(), 3);
  const int32_t calls = h->MapOutCalls;
  // A null buffer only asks whether the current record can be read. There is nowhere to put a
  // mapped record, so the handler's call count must not move.
  EXPECT_EQ(m->RecordGet(TzvLockType::zvltNoLock, nullptr), 0);
  EXPECT_EQ(h->MapOutCalls, calls);
  std::vector<uint8_t> prior = Buffer(m);
  ASSERT_EQ(m->RecordGetPrior(TzvLockType::zvltNoLock, prior.data()), 0);
  EXPECT_EQ(IntOf(m, prior, cOutId), 1);
  std::vector<uint8_t> byId = Buffer(m);
  // RecordGetPrior has just moved from record 2 to record 1, so the current reference number is
  // that of record 1, and reading by it must give ID 1 again.
  ASSERT_EQ(m->sacGetRecordByID(m->sacGetRefNr(), byId.data()), 0);
  EXPECT_EQ(IntOf(m, byId, cOutId), 1);

  // A failing handler is the operation's result.
  h->RaiseCode = zvrcInvalidParameter;
  std::vector<uint8_t> x = Buffer(m);
  // The handler's failure arrives as a result code, not as an exception that escapes the cursor.
  EXPECT_EQ(m->RecordGet(TzvLockType::zvltNoLock, x.data()), zvrcInvalidParameter);
  h->RaiseCode = 0;
}

// Every write goes through side A's mapping cursor and is then looked up by side B in the source
// table. The order of the steps matters, since they share the buffers and the handler's failure
// settings.
TEST_F(MappingCursorTest, InsertModifyAndDeleteReachTheSourceThatAnotherSessionReads) {
  TzvTestMappingHandler* h = nullptr;
  TzvServerMappingCursor* m = OpenMapped(u"", -1, &h);
  std::vector<uint8_t> r = Buffer(m);
  int32_t id = 9;
  m->FieldsDescriptor()->SetRecordField(cOutId, r.data(), &id);
  m->SetFieldAsVariant(r.data(), cOutName, TzvVariant(TzvString(u"nine")));
  ASSERT_EQ(m->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr), 0) << zvStringToUtf8(LastMessage());
  std::vector<uint8_t> s;
  ASSERT_TRUE(FindSource(9, s));
  EXPECT_EQ(TextOf(Cursors.back(), s, cSrcName), "nine");
  EXPECT_EQ(IntOf(Cursors.back(), s, cSrcSecret), -1) << "a hidden field starts empty";

  // A mapping that refuses inserts nothing.
  h->FailField = cOutId;
  // Together with the neighbouring settings this makes the handler refuse a record whose mapped ID
  // is 10, the one value the next insert uses.
  h->FailValue = 10;
  h->FailCode = zvrcInvalidParameter;
  id = 10;
  m->FieldsDescriptor()->SetRecordField(cOutId, r.data(), &id);
  EXPECT_EQ(m->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr), zvrcInvalidParameter);
  EXPECT_FALSE(FindSource(10, s));
  // No field has the number -1, so the refusal cannot touch the modify and delete that follow.
  h->FailField = -1;

  // A modify keeps what the mapping hides; a record difference is refused.
  std::vector<uint8_t> cur;
  ASSERT_TRUE(Seek(m, 3, cur));
  m->SetFieldAsVariant(cur.data(), cOutName, TzvVariant(TzvString(u"three")));
  TzvRecordDiff diff{};
  // The refused call must leave the cursor on record 3, because the next line repeats the modify
  // from the same position and buffer, only without the difference.
  EXPECT_EQ(m->RecordModify(cur.data(), true, &diff), zvrcInvalidParameter);
  ASSERT_EQ(m->RecordModify(cur.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
  ASSERT_TRUE(FindSource(3, s));
  EXPECT_EQ(TextOf(Cursors.back(), s, cSrcName), "three");
  // 33 is 3 * 11 from the fixture. The mapped record has no Secret to offer, so the value can only
  // have survived from the source's existing record.
  EXPECT_EQ(IntOf(Cursors.back(), s, cSrcSecret), 33);

  // Delete fills the caller's buffer with the deleted record, mapped.
  ASSERT_TRUE(Seek(m, 4, cur));
  // A separate cleared buffer, so that ID 4 can come only from the delete and not from the earlier
  // Seek.
  std::vector<uint8_t> deleted = Buffer(m);
  ASSERT_EQ(m->RecordDelete(deleted.data(), 0), 0);
  EXPECT_EQ(IntOf(m, deleted, cOutId), 4);
  EXPECT_FALSE(FindSource(4, s));
}

TEST_F(MappingCursorTest, IterateHandsMappedRecordsToTheCallersIterator) {
  TzvServerMappingCursor* m = OpenMapped();
  TzvFieldsDescriptor* mapped = m->FieldsDescriptor();
  for (bool backward : {false, true}) {
    SCOPED_TRACE(backward ? "backward" : "forward");
    std::vector<int32_t> ids;
    std::vector<std::string> names;
    // The iterator receives records in the mapped layout and must decode them with the mapped
    // descriptor. It captures the lists by reference, which is fine because the iteration ends
    // before they go out of scope.
    const TzvRecordIterator visit = [&](void*, TzvRefNr, PzvRecordBuffer aRecord) {
      bool isNull = false;
      int32_t id = 0;
      mapped->GetRecordField(cOutId, aRecord, isNull, &id);
      ids.push_back(id);
      names.push_back(zvStringToUtf8(m->GetFieldAsVariant(aRecord, cOutName).ToString()));
      return TzvRecordIteratorResult::rirContinue;
    };
    // Both directions start from here, and the backward pass is still expected to deliver all five
    // records, 5 down to 1.
    ASSERT_EQ(m->SetToBegin(), 0);
    // No buffer of the caller's: the cursor's own outer buffer carries the mapped records.
    ASSERT_EQ(m->sbcIterate(nullptr, {}, visit, backward, nullptr, false), 0);
    std::vector<int32_t> expected{1, 2, 3, 4, 5};
    if (backward) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
    ASSERT_EQ(names.size(), 5u);
    // "n1" belongs to ID 1, which comes first going forward and fifth, at position 4, going
    // backward.
    EXPECT_EQ(names[backward ? 4 : 0], "n1");
  }
}

TEST_F(MappingCursorTest, SetToFilterAndThePassedOnOperationsReachTheSource) {
  TzvServerMappingCursor* m = OpenMapped();
  TzvCallbackFilterEngine filter(nullptr, m);
  filter.cbfeCallback = &MapTestIdAboveTwo;
  // The callback reads field 1 as the ID, which is true only of mapped records, so the cookie is
  // the mapping cursor's descriptor and not the source's.
  filter.cbfeCookie = m->FieldsDescriptor();
  filter.SetActive(true);
  ASSERT_EQ(m->SetToBegin(), 0);
  ASSERT_EQ(m->sbcSetToFilter(&filter, nullptr, true), 0) << zvStringToUtf8(LastMessage());
  std::vector<uint8_t> r = Buffer(m);
  // RecordGet reads without moving. From the beginning, the first ID above 2 is 3, so that is
  // where SetToFilter must have stopped.
  ASSERT_EQ(m->RecordGet(TzvLockType::zvltNoLock, r.data()), 0);
  EXPECT_EQ(IntOf(m, r, cOutId), 3);

  uint32_t mappedCount = 0, sourceCount = 0;
  ASSERT_EQ(m->GetRecordCount(mappedCount, false), 0);
  ASSERT_EQ(m->SourceCursor()->GetRecordCount(sourceCount, false), 0);
  // The filter was only handed to the one positioning call and not added to the cursor, so the
  // count still covers all five records.
  EXPECT_EQ(mappedCount, 5u);
  EXPECT_EQ(mappedCount, sourceCount);
  ASSERT_EQ(m->TableLockAcquire(TzvLockType::zvltWriteLock), 0) << zvStringToUtf8(LastMessage());
  TzvLockPresent present = TzvLockPresent::lpNotAtAll;
  ASSERT_EQ(m->SourceCursor()->TableIsLocked(TzvLockType::zvltWriteLock, present), 0);
  EXPECT_NE(present, TzvLockPresent::lpNotAtAll) << "the lock is the source's";
  // Another session meets it. Its insert waits for the lock until the cursor's time-out: a quarter of a second gives
  // the same refusal as the fixture's five seconds.
  TzvServerTableCursor* other = Open(B);
  other->SetTimeout(250);
  EXPECT_NE(InsertSource(other, 77, u"x", 1), 0);
  ASSERT_EQ(m->TableLockRelease(TzvLockType::zvltWriteLock, true), 0);
  // Uses a new cursor with the usual timeout. ID 77 can be inserted now both because the lock is
  // gone and because the refused attempt left nothing behind.
  EXPECT_EQ(InsertSource(Open(B), 77, u"x", 1), 0);
  EXPECT_EQ(m->sacGetRefNr(), m->SourceCursor()->sacGetRefNr());
}

// The default is added to the handler's dictionary before the cursor is created. Source field Name
// has no default of its own, so "dflt" in the table proves that the mapped layout supplied it.
TEST_F(MappingCursorTest, AnInsertTakesTheMappedLayoutsDefaultsAndVariantsAndAutoIncrementFollowTheirOwners) {
  TzvServerMappingCursor* m = OpenMapped(u"", -1, nullptr, [](TzvTestMappingHandler* aHandler) {
    TzvFieldDescriptor* name = aHandler->bmhDictionary->FieldsDescriptor()->FieldDescriptor(cOutName);
    static_cast<TzvConstDefaultValueDescriptor*>(name->AddDefaultValue())->SetAsVariant(TzvVariant(TzvString(u"dflt")));
  });
  std::vector<uint8_t> r(static_cast<size_t>(m->FieldsDescriptor()->RecordLength()) + 8);
  // InitRecord fills in the layout's defaults. The Buffer helper would not do here, since it
  // clears the record and Name would be stored without "dflt".
  m->FieldsDescriptor()->InitRecord(r.data());
  int32_t id = 30;
  m->FieldsDescriptor()->SetRecordField(cOutId, r.data(), &id);
  ASSERT_EQ(m->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr), 0) << zvStringToUtf8(LastMessage());
  std::vector<uint8_t> s;
  ASSERT_TRUE(FindSource(30, s));
  EXPECT_EQ(TextOf(Cursors.back(), s, cSrcName), "dflt") << "the mapped layout's default, mapped in";

  // The bookmark's value through the own handler (the reference key: the record's reference number).
  std::vector<uint8_t> cur;
  ASSERT_TRUE(Seek(m, 2, cur));
  uint32_t size = 0;
  ASSERT_EQ(m->sbcGetBookmarkSize(size), 0);
  std::vector<uint8_t> bookmark(size);
  ASSERT_EQ(m->GetBookmark(reinterpret_cast<PzvBookmarkBuffer>(bookmark.data()), size), 0);
  TzvVariant value;
  ASSERT_EQ(m->BookmarkAsVariant(reinterpret_cast<PzvBookmarkBuffer>(bookmark.data()), size, value), 0);
  EXPECT_FALSE(zvVarIsEmpty(value));
  // The two start values differ, so the comparison fails if neither call writes its output.
  uint32_t mappedAutoInc = 1, sourceAutoInc = 2;
  ASSERT_EQ(m->AutoIncGet(mappedAutoInc, false), 0);
  ASSERT_EQ(m->SourceCursor()->AutoIncGet(sourceAutoInc, false), 0);
  EXPECT_EQ(mappedAutoInc, sourceAutoInc);
}

// The two validations on ID are told apart by the values used: 500 breaks the maximum of 100 on
// insert, while changing 2 to 20 stays below it and can be refused only by the no-change rule,
// which needs the old record.
TEST_F(MappingCursorTest, TheMappedLayoutsValidationsCheckInsertsAndOldAgainstNewOnModify) {
  TzvServerMappingCursor* m = OpenMapped(u"", -1, nullptr, [](TzvTestMappingHandler* aHandler) {
    TzvFieldDescriptor* id = aHandler->bmhDictionary->FieldsDescriptor()->FieldDescriptor(cOutId);
    auto* list = static_cast<TzvFieldValidationsDescriptor*>(id->EnsureValidations());
    list->AddValidation(u"Frozen", &TzvNoChangeValidationDescriptor::zvClassInfo);
    static_cast<TzvMinMaxValidationDescriptor*>(list->AddValidation(u"Small", &TzvMinMaxValidationDescriptor::zvClassInfo))
        ->SetMaxAsVariant(TzvVariant(100));
  });
  std::vector<uint8_t> r = Buffer(m);
  int32_t id = 500;
  m->FieldsDescriptor()->SetRecordField(cOutId, r.data(), &id);
  EXPECT_EQ(m->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr), zvrcMaxValidity);
  std::vector<uint8_t> s;
  EXPECT_FALSE(FindSource(500, s));

  std::vector<uint8_t> cur;
  ASSERT_TRUE(Seek(m, 2, cur));
  // Only Name changes and ID stays 2, so both validations must let this modify through.
  m->SetFieldAsVariant(cur.data(), cOutName, TzvVariant(TzvString(u"two")));
  ASSERT_EQ(m->RecordModify(cur.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
  ASSERT_TRUE(Seek(m, 2, cur));
  id = 20;
  m->FieldsDescriptor()->SetRecordField(cOutId, cur.data(), &id);
  EXPECT_EQ(m->RecordModify(cur.data(), true, nullptr), zvrcFieldReadOnly) << "the old record was read and compared";
  EXPECT_TRUE(FindSource(2, s));
  EXPECT_EQ(TextOf(Cursors.back(), s, cSrcName), "two");
}

// ---- refusals ---------------------------------------------------------------------------------------------------

TEST_F(MappingCursorTest, KeysRangesAndCopiesAreRefusedNamingTheOperation) {
  // One table drives all refused operations. Every call must return the same code and leave a
  // message naming both the class and the operation. The key buffer merely fills the parameters,
  // as no call gets as far as using a key.
  TzvServerMappingCursor* m = OpenMapped();
  std::vector<uint8_t> key = Buffer(m);
  TzvValueRelationship rel = 0;
  TzvAbstractCursor* dup = nullptr;
  TzvAbstractTaskInfo* task = nullptr;
  struct TCase {
    const char* Name;
    std::function<TzvResult()> Call;
  };
  // The text is the name expected in the message, which can differ from the method called:
  // CompareKeys, for instance, is reported as sbcCompareKeys.
  const TCase cases[] = {
      {"sbcCompareKeys", [&] { return m->CompareKeys(1, 0, false, key.data(), false, key.data(), rel); }},
      {"sbcSetToKey", [&] { return m->SetToKey(TzvSearchKeyAction::skaEqualFirst, 1, 0, false, key.data()); }},
      {"sbcRangeSet",
       [&] { return m->RangeSet(1, 0, false, key.data(), true, 1, 0, false, key.data(), true); }},
      {"sbcRecordGetForKey", [&] { return m->RecordGetForKey(1, 0, false, key.data(), key.data(), true, true); }},
      {"sbcSwitchToIndex", [&] { return m->SwitchToIndex(u"ByID", -1, TzvPosnOnRec::porFalse); }},
      {"sbcDuplicate", [&] { return m->sbcDuplicate(TzvOpenMode::omReadOnly, dup, false); }},
      {"sbcCopyRecords", [&] { return m->sbcCopyRecords(m, TzvBlobCopyMode::zvbcmCopyFull, 0, true); }},
      {"sbcRecordInsertBatch", [&] { return m->sbcRecordInsertBatch(nullptr); }},
      {"GetRecordCountExAsync",
       [&] { return m->GetRecordCountExAsync(TzvRecordCountOption::rcoTotalRecordCount, task); }},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    EXPECT_EQ(k.Call(), zvrcCapabilityNotSupported);
    const std::string message = zvStringToUtf8(LastMessage());
    EXPECT_NE(message.find(k.Name), std::string::npos) << message;
    EXPECT_NE(message.find("TzvServerMappingCursor"), std::string::npos) << message;
  }
  // An empty name with -1 asks for no particular index, so it is accepted, unlike the same call
  // with ByID in the table above.
  EXPECT_EQ(m->SwitchToIndex(u"", -1, TzvPosnOnRec::porFalse), 0);
  TzvVariant v;
  EXPECT_FALSE(m->sacHasKey(0, v));
  // Setting a range is refused, yet resetting one succeeds, so callers may reset without first
  // asking whether ranges are supported.
  EXPECT_EQ(m->RangeReset(), 0);
}

// ---- BLOBs, filters, layout, life ---------------------------------------------------------------------------------

TEST_F(MappingCursorTest, ABlobWrittenThroughTheMappingReadsBackThroughTheSourcesField) {
  TzvServerMappingCursor* m = OpenMapped();
  TzvBlobNr nr = 0;
  // The record does not exist yet, so the BLOB is created under zvInsertRecID and its number is
  // put into the record before the insert. The field number is the mapped one, 2, although the
  // data belongs to source field 3.
  ASSERT_EQ(m->BlobCreate(zvInsertRecID, cOutNote, nr), 0) << zvStringToUtf8(LastMessage());
  ASSERT_EQ(m->BlobWrite(zvInsertRecID, cOutNote, nr, 0, 3, "abc"), 0);
  std::vector<uint8_t> r = Buffer(m);
  int32_t id = 20;
  m->FieldsDescriptor()->SetRecordField(cOutId, r.data(), &id);
  m->FieldsDescriptor()->SetRecordField(cOutNote, r.data(), &nr);
  ASSERT_EQ(m->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr), 0) << zvStringToUtf8(LastMessage());

  std::vector<uint8_t> s;
  ASSERT_TRUE(FindSource(20, s));
  TzvServerTableCursor* b = static_cast<TzvServerTableCursor*>(Cursors.back());
  TzvBlobNr stored = 0;
  bool isNull = true;
  b->FieldsDescriptor()->GetRecordField(cSrcNote, s.data(), isNull, &stored);
  ASSERT_FALSE(isNull);
  TzvRecID recID;
  // FindSource left this cursor on record 20, so its current reference number identifies the
  // record that holds the BLOB.
  recID.ridRefNr = b->sacGetRefNr();
  TzvBytesStream text;
  // Asks for up to 100 bytes although 3 were written; the stream must end up with exactly those 3.
  ASSERT_EQ(b->BlobRead(recID, cSrcNote, stored, 0, 100, &text, false, nullptr), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(text.Size(), 3);

  TzvBlobNr same = 0;
  // Copying from the cursor's own source must hand back the existing BLOB number. A real copy
  // would have a number of its own.
  EXPECT_EQ(m->sbcBlobCopyPrim(m->SourceCursor(), cSrcNote, stored, cOutNote, same, UINT32_MAX), 0);
  EXPECT_EQ(same, stored) << "the own source's BLOB is not copied";
}

TEST_F(MappingCursorTest, AFilterOnTheMappingCursorFiltersTheSourcesReadsAndFollowsItsReplacement) {
  TzvServerMappingCursor* m = OpenMapped();
  TzvFieldsDescriptor* mapped = m->FieldsDescriptor();
  TzvFilterID first = 0;
  // The callback is given mapped records even though the source does the reading, which is why it
  // can use the mapped descriptor as cookie.
  ASSERT_EQ(m->FilterAddCallback(mapped, &MapTestIdAboveTwo, first, true), 0);
  EXPECT_EQ(Ids(m, cOutId), (std::vector<int32_t>{3, 4, 5}));
  // The first filter is removed before the second is added, and the full list in between shows
  // that nothing of it remains. If both were active, the last list would be 3 and 5 instead of 1,
  // 3 and 5.
  ASSERT_EQ(m->FilterRemove(first), 0);
  EXPECT_EQ(Ids(m, cOutId), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  TzvFilterID second = 0;
  ASSERT_EQ(m->FilterAddCallback(mapped, &MapTestIdOdd, second, true), 0);
  EXPECT_EQ(Ids(m, cOutId), (std::vector<int32_t>{1, 3, 5}));

  TzvMappingFilterEngine engine(m, m->FilterPlace());
  // The two unsupported operations refuse differently: Duplicate returns null, while
  // CreateDescriptor raises an exception carrying the error code.
  EXPECT_EQ(engine.Duplicate(nullptr), nullptr);
  try {
    engine.CreateDescriptor();
    ADD_FAILURE() << "CreateDescriptor raised nothing";
  } catch (const EzvMappingFilterEngine& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcCapabilityNotSupported);
  }
}

TEST_F(MappingCursorTest, RenamingAMappedFieldAndFreeingTheCursorWithItsSourceAndHandler) {
  bool freed = false;
  TzvTestMappingHandler* h = nullptr;
  TzvServerMappingCursor* m = OpenMapped(u"", -1, &h);
  // Points the handler at a local flag, which must outlive it. That holds because the cursor, and
  // the handler with it, is freed inside this test.
  h->Freed = &freed;
  EXPECT_EQ(m->sbcRenameField(3, u"X"), zvrcInvalidDescriptorNumber);
  // Field 0 is Name, and "ID" is already taken by mapped field 1. Number 3 fails earlier because
  // the mapped layout ends at field 2.
  EXPECT_EQ(m->sbcRenameField(0, u"ID"), zvrcNameNotUnique);
  EXPECT_EQ(m->sbcRenameField(0, u"Title"), 0);
  EXPECT_EQ(m->FieldsDescriptor()->FieldDescriptor(0)->Name(), u"Title");
  // The cursor exposes the handler's own dictionary object and not a copy, so a rename through the
  // cursor is seen by the handler as well.
  EXPECT_EQ(m->acGet_Dictionary(), h->bmhDictionary);
  const int32_t cursors = Engine->CursorCount();
  // Taken out of the list before Free, so TearDown does not free it again. After Free, h is
  // invalid too, and only the local flag may be checked.
  std::erase(Cursors, static_cast<TzvAbstractCursor*>(m));
  m->Free();
  EXPECT_TRUE(freed);
  EXPECT_EQ(Engine->CursorCount(), cursors - 2) << "the mapping cursor and its source";
}

} // namespace

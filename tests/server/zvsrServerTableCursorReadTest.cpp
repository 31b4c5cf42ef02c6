// Reading records and counting through the table cursor, on tables filled through the engines.
#include "zvsrServerTableCursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zvTestFreeGuard.h"
#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllException.h"
#include "zvsdBatchStream.h"
#include "zvsdDataSetKeyBuffer.h"
#include "zvsdFakeSession.h"
#include "zvsdFilterEngine.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdKeyEngine.h"
#include "zvsdKeyEngineComposite.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdServerEngine.h"
#include "zvsrIndexEngine.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerCursorTestDouble.h"
#include "zvsrServerTableHarness.h"
#include "zvsrServerTaskInfo.h"
#include "zvsrTableCursorFixture.h"
#include "zvsrTableLockContainer.h"

namespace {

using A = TzvSearchKeyAction;
using P = TzvIndexPathPosition;
using L = TzvLockType;
using C = TzvRecordCountOption;
using O = TzvRecordGetBatchExOption;

// Counts the content locks a cursor takes; fails them with FailWith; grants them at once inside a transaction of the
// context double (the transaction-level links are not part of these tests).
class TzvCountingTableCursor : public TzvServerTableCursor {
public:
  using TzvServerTableCursor::TzvServerTableCursor;
  TzvResult sbcBeginContentLock(bool aExclusive, bool aConditional, bool aInternal) override {
    ++Begins;
    if (FailWith != 0) return FailWith;
    if (ActiveTrans() != nullptr) return 0;
    return TzvServerTableCursor::sbcBeginContentLock(aExclusive, aConditional, aInternal);
  }
  void sbcEndContentLock() override {
    ++Ends;
    TzvServerTableCursor::sbcEndContentLock();
  }
  int32_t TimeoutLocks() const noexcept { return sbcFilterTimeoutLock; }
  int32_t Begins = 0;
  int32_t Ends = 0;
  TzvResult FailWith = 0;
};

// Passes the records (or keys, with a key filter) whose ID is not in Rejected; every call may move a fake clock.
struct TIdFilter {
  TzvServerTableCursor* Cursor = nullptr;
  std::vector<int32_t> Rejected;
  bool OnKeys = false;
  TzvFakeTickCount* Tick = nullptr;
  int32_t Calls = 0;
  static bool Matches(void* aCookie, const void* aBuffer) {
    auto* self = static_cast<TIdFilter*>(aCookie);
    ++self->Calls;
    if (self->Tick != nullptr) self->Tick->Advance(1000);
    int32_t id = 0;
    if (self->OnKeys)
      id = (int32_t)self->Cursor->KeyEngine()->KeyAsVariant(aBuffer, 0).at(0).AsInt64();
    else
      std::memcpy(&id, self->Cursor->Table()->FieldsDescriptor()->GetRecordFieldForFilter(0, aBuffer), 4);
    return std::find(self->Rejected.begin(), self->Rejected.end(), id) == self->Rejected.end();
  }
};

// Journals every read notification: lock type, whether a buffer came with it, and the record's ID.
class TReadExtender : public TzvBaseEngineExtender {
public:
  TReadExtender(TzvExtendableServerObject* aObject, std::vector<std::string>* aJournal)
      : TzvBaseEngineExtender(nullptr, aObject, TzvEngineActions{TzvEngineAction::eaRecordGet}), fJournal(aJournal) {}
  TzvResult Notify(TzvEngineAction, bool aBefore, TzvEngineArgs aArgs) override {
    std::vector<TzvEngineArg> args(aArgs);
    std::string entry = aBefore ? "before" : "after";
    entry += ":" + std::to_string(std::get<int64_t>(args.at(0)));
    int32_t id = 0;
    std::memcpy(&id, std::get<void*>(args.at(1)), 4);
    entry += ":" + std::to_string(id) + ":" + (std::get<int64_t>(args.at(2)) != 0 ? "ref" : "noref");
    fJournal->push_back(entry);
    return zvrcCapabilityNotSupported; // ignored by reads
  }

private:
  std::vector<std::string>* fJournal;
};

class ServerTableCursorReadTest : public TzvTableCursorFixture {
protected:
  void SetUp() override {
    TzvTableCursorFixture::SetUp();
    zvRequestDeadline().Deadline = zvcNoDeadline;
  }
  void TearDown() override {
    zvRequestDeadline().Deadline = 0;
    TzvTableCursorFixture::TearDown();
  }

  // Adds aFilter to the cursor's key filter (aOnKeys) or record filter, active.
  static bool Activate(TzvServerTableCursor* aCursor, TzvCallbackFilterDescriptor& aFilter, bool aOnKeys) {
    if (aOnKeys) {
      TzvKeyFilterID id = 0;
      return aCursor->KeyFilterAddCustom(&aFilter, id) == 0 && aCursor->KeyFilterActivate(id) == 0;
    }
    TzvFilterID id = 0;
    return aCursor->FilterAddCustom(&aFilter, id, true) == 0;
  }
  // A cursor in physical record order.
  TzvServerTableCursor* OpenNoIndex(TzvServerBaseTable* aTable = nullptr) {
    TzvServerTableCursor* c = Open(aTable);
    EXPECT_EQ(c->SwitchToIndex(u"", -1, TzvPosnOnRec::porFalse), 0);
    return c;
  }
  std::vector<uint8_t> Buffer(TzvServerBaseTable* aTable = nullptr) {
    TzvServerBaseTable* t = aTable != nullptr ? aTable : table;
    return std::vector<uint8_t>(static_cast<size_t>(t->FieldsDescriptor()->RecordLength()) + 4);
  }
  static int32_t IdOf(const uint8_t* aRecord) {
    int32_t id = 0;
    std::memcpy(&id, aRecord, 4); // ID is the first field
    return id;
  }
  // Reads with next (or prior) until a failure; the IDs read, and the failure in aEnd.
  std::vector<int32_t> ReadAll(TzvServerTableCursor* aCursor, bool aForward, TzvResult* aEnd = nullptr) {
    std::vector<int32_t> ids;
    std::vector<uint8_t> buffer = Buffer(aCursor->Table());
    for (;;) {
      const TzvResult r = aForward ? aCursor->RecordGetNext(L::zvltNoLock, buffer.data())
                                   : aCursor->RecordGetPrior(L::zvltNoLock, buffer.data());
      if (r != 0) {
        if (aEnd != nullptr) *aEnd = r;
        return ids;
      }
      ids.push_back(IdOf(buffer.data()));
    }
  }
  // The entries of a batch: IDs of the records, or -code for an error entry.
  static std::vector<int32_t> Entries(TzvBatchStreamAccess* aAccess) {
    std::vector<int32_t> ids;
    TzvBatchStreamEntry e;
    aAccess->Reset();
    while (aAccess->Next(e)) ids.push_back(e.bseResult != 0 ? -static_cast<int32_t>(e.bseResult) : IdOf(e.bseRecord));
    return ids;
  }

};

// ---- common rules --------------------------------------------------------------------------------------------------

TEST_F(ServerTableCursorReadTest, WriteOnlyCursorsReadNothing) {
  struct Case {
    const char* Name;
    std::function<TzvResult(TzvServerTableCursor*)> Call;
    TzvResult Missing; // without a write-only result
  };
  std::vector<uint8_t> buffer = Buffer(), key = Record(table, 30);
  TzvDataSetKeyBuffer keyEntry{0, 0, false, key.data(), static_cast<uint32_t>(key.size())};
  const Case cases[] = {
      {"current", [&](auto* c) { return c->sbcRecordGet(L::zvltNoLock, buffer.data()); }, zvrcNoCurrentRecord},
      {"next", [&](auto* c) { return c->sbcRecordGetNext(L::zvltNoLock, buffer.data()); }, zvrcEndOfTable},
      {"prior", [&](auto* c) { return c->sbcRecordGetPrior(L::zvltNoLock, buffer.data()); }, zvrcBeginningOfTable},
      {"for key",
       [&](auto* c) { return c->sbcRecordGetForKey(0, 0, false, key.data(), buffer.data(), true, true); },
       zvrcRecordNotFound},
      {"key batch",
       [&](auto* c) {
         TzvBatchStreamAccess* access = nullptr;
         const TzvResult r = c->sbcRecordGetForKeyBatch(INT32_MAX, {}, access, {&keyEntry}, true, true);
         EXPECT_EQ(access, nullptr);
         return r;
       },
       zvrcRecordNotFound},
      {"deleted records",
       [&](auto* c) {
         TzvRecordCacheInfos infos;
         TzvLSN current = 0;
         return c->stcGetDeletedRecords(0, infos, 10, current);
       },
       zvrcInsufficientTableRights},
      {"LSN check",
       [&](auto* c) {
         TzvLSN lsn = 5;
         TzvRefNr ref = 0;
         return c->stcContainsLSNRefNr(lsn, ref);
       },
       zvrcInsufficientTableRights},
  };
  for (TzvResult writeOnly : {TzvResult(0), zvrcInsufficientTableRights}) {
    TzvServerTableCursor* c = Open();
    c->SetWriteOnly(writeOnly, u"");
    ASSERT_EQ(c->sbcSetToKey(A::skaEqualFirst, 0, 0, false, key.data()), 0);
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.Name) + (writeOnly != 0 ? " with a write-only result" : ""));
      EXPECT_EQ(k.Call(c), writeOnly != 0 ? writeOnly : k.Missing);
    }
    uint32_t count = 7;
    EXPECT_EQ(c->sbcGetRecordCount(C::rcoTotalRecordCount, count, false), writeOnly);
    EXPECT_EQ(count, 0u);
    int32_t visited = 0;
    EXPECT_EQ(c->sbcIterate(nullptr, TzvKeyIterator(),
                            [&](void*, TzvRefNr, PzvRecordBuffer) {
                              ++visited;
                              return TzvRecordIteratorResult::rirContinue;
                            },
                            false, nullptr, false),
              0);
    EXPECT_EQ(visited, 0);
  }
}

TEST_F(ServerTableCursorReadTest, ARefusedContentLockEndsEveryRead) {
  auto* c = Open<TzvCountingTableCursor>();
  std::vector<uint8_t> buffer = Buffer(), key = Record(table, 30);
  TzvDataSetKeyBuffer keyEntry{0, 0, false, key.data(), static_cast<uint32_t>(key.size())};
  ASSERT_EQ(c->SetToKey(A::skaEqualFirst, 0, 0, false, key.data()), 0);
  ASSERT_EQ(c->RecordGetNext(L::zvltNoLock, buffer.data()), 0);
  c->FailWith = zvrcLockTimeout;
  c->Begins = c->Ends = 0;
  struct Case {
    const char* Name;
    std::function<TzvResult()> Call;
  };
  const Case cases[] = {
      {"current, locking", [&] { return c->sbcRecordGet(L::zvltWriteLock, buffer.data()); }},
      {"next", [&] { return c->sbcRecordGetNext(L::zvltNoLock, buffer.data()); }},
      {"prior", [&] { return c->sbcRecordGetPrior(L::zvltNoLock, buffer.data()); }},
      {"for key", [&] { return c->sbcRecordGetForKey(0, 0, false, key.data(), buffer.data(), true, true); }},
      {"key batch",
       [&] {
         TzvBatchStreamAccess* access = nullptr;
         const TzvResult r = c->sbcRecordGetForKeyBatch(INT32_MAX, {}, access, {&keyEntry}, true, true);
         EXPECT_EQ(access, nullptr);
         return r;
       }},
      {"count",
       [&] {
         uint32_t count = 0;
         return c->sbcGetRecordCount(TzvRecordCountOption::rcoRangedKeyCount, count, false);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    EXPECT_EQ(k.Call(), zvrcLockTimeout);
  }
  EXPECT_EQ(c->Begins, int32_t(std::size(cases)));
  EXPECT_EQ(c->Ends, 0);
  // The record lock the current-record read took before the content lock was given back.
  EXPECT_EQ(table->Locks().IsRecordLocked(c, refNrs[table][30]), TzvLockPresent::lpNotAtAll);
  EXPECT_EQ(IdAt(c), 30);
}

TEST_F(ServerTableCursorReadTest, AtTheEndsNothingIsLockedOrRead) {
  auto* c = Open<TzvCountingTableCursor>();
  std::vector<uint8_t> buffer = Buffer();
  c->SetToEnd();
  EXPECT_EQ(c->RecordGetNext(L::zvltWriteLock, buffer.data()), zvrcEndOfTable);
  EXPECT_EQ(c->RecordGetNext(L::zvltWriteLock, buffer.data()), zvrcEndOfTable);
  c->SetToBegin();
  EXPECT_EQ(c->RecordGetPrior(L::zvltNoLock, buffer.data()), zvrcBeginningOfTable);
  EXPECT_EQ(c->Begins, 0);
  EXPECT_EQ(table->Locks().IsRecordLocked(c, refNrs[table][50]), TzvLockPresent::lpNotAtAll);
}

TEST_F(ServerTableCursorReadTest, CurrentRecordWithoutABufferOnlyChecksThePosition) {
  auto* c = Open<TzvCountingTableCursor>();
  std::vector<uint8_t> key = Record(table, 30), buffer = Buffer();
  EXPECT_NE(c->RecordGet(L::zvltNoLock, nullptr), 0); // at the beginning
  ASSERT_EQ(c->SetToKey(A::skaEqualFirst, 0, 0, false, key.data()), 0);
  ASSERT_EQ(c->RecordGetNext(L::zvltNoLock, buffer.data()), 0);
  c->Begins = c->Ends = 0;
  EXPECT_EQ(c->RecordGet(L::zvltNoLock, nullptr), 0);
  EXPECT_EQ(c->Begins, 1);
  EXPECT_EQ(c->Ends, 1);
  // With an active filter the cursor's own buffer is read, so the filter decides.
  TIdFilter filter{c, {30}};
  TzvCallbackFilterDescriptor d(&filter, &TIdFilter::Matches);
  TzvFilterID id = 0;
  ASSERT_EQ(c->FilterAddCustom(&d, id, true), 0);
  EXPECT_EQ(c->RecordGet(L::zvltNoLock, nullptr), zvrcNoCurrentRecord);
  EXPECT_EQ(filter.Calls, 1);
  EXPECT_EQ(c->Begins, c->Ends);
}

// ---- next and prior ------------------------------------------------------------------------------------------------

TEST_F(ServerTableCursorReadTest, RangesStopAtTheirBounds) {
  struct Case {
    const char* Name;
    int32_t Start; // 0: open
    bool StartIncl;
    int32_t End; // 0: open
    bool EndIncl;
    std::vector<int32_t> Forward;
  };
  const Case cases[] = {
      {"no range", 0, true, 0, true, {10, 20, 30, 40, 50}},
      {"inclusive end", 0, true, 30, true, {10, 20, 30}},
      {"exclusive end", 0, true, 30, false, {10, 20}},
      {"inclusive start", 20, true, 0, true, {20, 30, 40, 50}},
      {"exclusive start", 20, false, 0, true, {30, 40, 50}},
      {"both exclusive", 20, false, 40, false, {30}},
      {"bounds between keys", 15, true, 45, false, {20, 30, 40}},
      {"empty", 30, false, 30, true, {}},
  };
  TzvServerTableCursor* c = Open();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    std::vector<uint8_t> from = Record(table, k.Start), to = Record(table, k.End);
    ASSERT_EQ(c->RangeSet(0, 0, false, k.Start != 0 ? from.data() : nullptr, k.StartIncl, 0, 0, false,
                          k.End != 0 ? to.data() : nullptr, k.EndIncl),
              0);
    TzvResult end = 0;
    EXPECT_EQ(ReadAll(c, true, &end), k.Forward);
    EXPECT_EQ(end, zvrcEndOfTable);
    EXPECT_EQ(c->sbcGetPosition(), P::ippEof);
    // Prior mirrors next, from the end.
    std::vector<int32_t> backward(k.Forward.rbegin(), k.Forward.rend());
    EXPECT_EQ(ReadAll(c, false, &end), backward);
    EXPECT_EQ(end, zvrcBeginningOfTable);
    EXPECT_EQ(c->sbcGetPosition(), P::ippBof);
  }
}

// Both ends from one buffer (a range of one value, as the SQL layer sets it from a row's columns): the end takes the
// start's key, each end keeps its own inclusion, and the range is the cursor's own copy, so the caller may reuse the
// buffer (the SQL layer reads the walk's rows into it) without moving the range.
TEST_F(ServerTableCursorReadTest, ARangeFromOneBufferKeepsItsOwnCopyOfTheKey) {
  struct Case {
    const char* Name;
    int32_t Value;
    bool StartIncl;
    bool EndIncl;
    std::vector<int32_t> Forward;
  };
  const Case cases[] = {
      {"one value", 30, true, true, {30}},
      {"a value between keys", 35, true, true, {}},
      {"start exclusive", 30, false, true, {}},
      {"end exclusive", 30, true, false, {}},
      {"below every key", 5, true, true, {}},
      {"the last key", 50, true, true, {50}},
  };
  TzvServerTableCursor* c = Open();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    std::vector<uint8_t> buffer = Record(table, k.Value);
    ASSERT_EQ(c->RangeSet(0, 0, false, buffer.data(), k.StartIncl, 0, 0, false, buffer.data(), k.EndIncl), 0);
    // The buffer now names another key inside the table: the range stays where it was set.
    buffer = Record(table, 20);
    TzvResult end = 0;
    EXPECT_EQ(ReadAll(c, true, &end), k.Forward);
    EXPECT_EQ(end, zvrcEndOfTable);
    std::vector<int32_t> backward(k.Forward.rbegin(), k.Forward.rend());
    EXPECT_EQ(ReadAll(c, false, &end), backward);
    EXPECT_EQ(end, zvrcBeginningOfTable);
  }
  // A second range from other buffers replaces both ends of the first.
  std::vector<uint8_t> from = Record(table, 20), to = Record(table, 40);
  ASSERT_EQ(c->RangeSet(0, 0, false, from.data(), true, 0, 0, false, to.data(), true), 0);
  EXPECT_EQ(ReadAll(c, true), (std::vector<int32_t>{20, 30, 40}));
  // An open end after a range of one value: the start's bound alone.
  ASSERT_EQ(c->RangeSet(0, 0, false, from.data(), false, 0, 0, false, nullptr, true), 0);
  EXPECT_EQ(ReadAll(c, true), (std::vector<int32_t>{30, 40, 50}));
}

// A range over the first characters of a text field (a partial length) on a case-blind index: next and prior read
// every record a full scan finds with the same prefix test, and no other. Under a locale that ignores case, an
// accent still counts (secondary strength), so keys of one prefix need not lie together: 'ábc' sorts between 'abc'
// and 'abd' while its prefix 'áb' compares above 'ab'. Enough records for several leaves; byte order (case folded)
// as the plain case.
TEST_F(ServerTableCursorReadTest, TextPrefixRangeOnCaseBlindIndexReadsEveryMatch) {
  struct Case {
    const char* Name;
    bool Locale;
  };
  const Case cases[] = {{"byte order, case folded", false}, {"locale, ignoring case", true}};
  // Names in the table's code page: "\xE1" is a small a with acute, "\xC1" the capital one.
  const std::string aAcute = "\xE1", capitalAAcute = "\xC1";
  std::vector<std::string> names = {"abc", "Abd", "abz", "ABA", "ac", "Ab", "a", aAcute + "bc", capitalAAcute + "b",
                                    "aB", "ab", "b", "a-b", "AAz"};
  const std::string stems[] = {"ab", "Ab", "aB", aAcute + "b", capitalAAcute + "B", "aa", "ac", "a", "b"};
  for (int i = 0; i < 90; ++i)
    for (const std::string& stem : stems)
      names.push_back(stem + std::to_string(1000 + (i * 37) % 90));
  std::vector<int32_t> ids;
  for (size_t i = 0; i < names.size(); ++i)
    ids.push_back(static_cast<int32_t>(100 + i));
  int32_t blind = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    TzvServerRootTable* t =
        MakeTable(k.Locale ? u"BlindLocale" : u"BlindBytes", {}, TzvTableScope::tsPersistent, cById,
                  [&](TzvServerDataDict* aDict) {
                    if (k.Locale) aDict->AddLocaleDescriptor()->SetLocale(1033);
                    TzvIndexDescriptor* index = aDict->IndicesDescriptor()->AddIndex(u"ByBlindName", 0, false);
                    auto* key = static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
                    auto* name = dynamic_cast<TzvTextKeyFieldDescriptor*>(key->Add(u"Name", &TzvTextKeyFieldDescriptor::zvClassInfo));
                    ASSERT_NE(name, nullptr);
                    name->SetIgnoreCase(true);
                    key->Add(u"ID");
                    blind = aDict->IndicesDescriptor()->IndexCount() - 1;
                  });
    ASSERT_NE(t, nullptr);
    Fill(t, ids, names);

    // The full scan: every record whose name begins with "ab" under the index's own compare of two characters.
    TzvBaseKeyEngine* keys = t->IndicesEngine()->biseGetIndex(blind)->KeyEngine();
    const std::vector<uint8_t> prefix = Record(t, 0, "ab");
    PzvKeyBuffer bound = keys->AllocKey();
    ASSERT_EQ(keys->BuildKey(prefix.data(), bound, 0, true), 0);
    std::vector<int32_t> expected;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::vector<uint8_t> record = Record(t, ids[i], names[i]);
      if (keys->CompareKeyToRecord(bound, record.data(), 0, 0, 2) == 0) expected.push_back(ids[i]);
    }
    keys->FreeKey(bound);
    ASSERT_GT(expected.size(), 250u);

    TzvServerTableCursor* c = Open(t, u"ByBlindName");
    std::vector<uint8_t> from = prefix, to = prefix;
    ASSERT_EQ(c->RangeSet(0, 2, false, from.data(), true, 0, 2, false, to.data(), true), 0);
    TzvResult end = 0;
    std::vector<int32_t> forward = ReadAll(c, true, &end);
    EXPECT_EQ(end, zvrcEndOfTable);
    std::vector<int32_t> backward = ReadAll(c, false, &end);
    EXPECT_EQ(end, zvrcBeginningOfTable);
    EXPECT_EQ(backward, std::vector<int32_t>(forward.rbegin(), forward.rend()));
    // The cursor's walk (the road of the SQL reads) visits the same records in the same order, both ways.
    for (const bool back : {false, true}) {
      SCOPED_TRACE(back ? "walk backward" : "walk forward");
      std::vector<int32_t> seen;
      std::vector<uint8_t> target = Buffer(t);
      PzvRecordBuffer data = target.data();
      ASSERT_EQ(c->sbcIterate(&data, TzvKeyIterator(),
                              [&](void*, TzvRefNr, PzvRecordBuffer) {
                                seen.push_back(IdOf(target.data()));
                                return TzvRecordIteratorResult::rirContinue;
                              },
                              back, nullptr, false),
                0);
      EXPECT_EQ(seen, back ? backward : forward);
    }
    // A search for a filter's first record in the range reaches the one the walk meets last, both ways.
    for (const bool back : {false, true}) {
      SCOPED_TRACE(back ? "set to filter backward" : "set to filter forward");
      const int32_t target = back ? forward.front() : forward.back();
      TIdFilter only{c, {}, false};
      for (int32_t id : ids)
        if (id != target) only.Rejected.push_back(id);
      TzvCallbackFilterDescriptor d(&only, &TIdFilter::Matches);
      ASSERT_EQ(c->SetToFilter(&d, nullptr, !back), 0);
      std::vector<uint8_t> found = Buffer(t);
      ASSERT_EQ(c->RecordGet(L::zvltNoLock, found.data()), 0);
      EXPECT_EQ(IdOf(found.data()), target);
    }
    // A search for the prefix finds its first and its last record.
    std::vector<uint8_t> searched = prefix;
    ASSERT_EQ(c->SetToKey(A::skaEqualFirst, 0, 2, false, searched.data()), 0);
    std::vector<uint8_t> first = Buffer(t);
    ASSERT_EQ(c->RecordGetNext(L::zvltNoLock, first.data()), 0);
    EXPECT_EQ(IdOf(first.data()), forward.front());
    ASSERT_EQ(c->SetToKey(A::skaEqualLast, 0, 2, false, searched.data()), 0);
    std::vector<uint8_t> last = Buffer(t);
    ASSERT_EQ(c->RecordGetPrior(L::zvltNoLock, last.data()), 0);
    EXPECT_EQ(IdOf(last.data()), forward.back());
    // The range's count and the record numbers of its records, both ways.
    uint32_t count = 0;
    EXPECT_EQ(c->GetRecordCountEx(TzvRecordCountOption::rcoRangedKeyCount, count, false), 0);
    EXPECT_EQ(count, forward.size());
    for (const bool flip : {false, true}) {
      SCOPED_TRACE(flip ? "record numbers from the end" : "record numbers");
      for (const uint32_t n : {1u, 40u, static_cast<uint32_t>(forward.size())}) {
        ASSERT_EQ(c->RecNoSet(n, flip), 0);
        std::vector<uint8_t> found = Buffer(t);
        ASSERT_EQ(c->RecordGet(L::zvltNoLock, found.data()), 0);
        EXPECT_EQ(IdOf(found.data()), flip ? forward[forward.size() - n] : forward[n - 1]);
        uint32_t recNo = 0;
        EXPECT_EQ(c->RecNoGet(recNo, flip), 0);
        EXPECT_EQ(recNo, n);
      }
    }
    std::sort(forward.begin(), forward.end());
    EXPECT_EQ(forward, expected);
  }
}

// A range on a two-field index (ID, Name ignoring case) whose bounds cut the name to its first characters: under a
// locale those keys lie scattered, yet the whole ID before the cut orders every key of the range. Steps both ways and
// the cursor's walk both ways read exactly the keys inside the range (every record tested by the index's own range
// compare), and the walk keeps to the bounds' IDs: a key filter is asked about the keys of those IDs only.
TEST_F(ServerTableCursorReadTest, ScatteredPrefixBoundsBehindWholeFieldsKeepToThoseFields) {
  const std::string aAcute = "\xE1", capitalAAcute = "\xC1";
  const std::string stems[] = {"ab", "Ab", aAcute + "b", capitalAAcute + "B", "aa", "ac", "b", "a"};
  std::vector<int32_t> ids;
  std::vector<std::string> names;
  for (int32_t i = 0; i < 480; ++i) {
    ids.push_back(100 + i);
    names.push_back(stems[(i * 5) % 8] + std::to_string(100 + (i * 7) % 13));
  }
  struct Range {
    int32_t From, To;
    std::string Prefix;
    bool FromIncl, ToIncl;
  };
  const Range ranges[] = {{105, 105, "ab", true, true},      {105, 111, "ab", true, true},
                          {120, 180, aAcute + "b", true, true}, {200, 251, "ac", false, true},
                          {200, 251, "Ab", true, false},     {700, 800, "ab", true, true},
                          {100, 579, "b", true, true},       {300, 300, "aa", true, true}};
  for (const bool locale : {false, true}) {
    SCOPED_TRACE(locale ? "locale" : "byte order");
    int32_t byIdName = 0;
    TzvServerRootTable* t = MakeTable(locale ? u"IdNameLocale" : u"IdNameBytes", {}, TzvTableScope::tsPersistent,
                                      cById, [&](TzvServerDataDict* aDict) {
                                        if (locale) aDict->AddLocaleDescriptor()->SetLocale(1033);
                                        TzvIndexDescriptor* index =
                                            aDict->IndicesDescriptor()->AddIndex(u"ByIdName", 0, false);
                                        auto* key = static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
                                        key->Add(u"ID");
                                        auto* name = dynamic_cast<TzvTextKeyFieldDescriptor*>(
                                            key->Add(u"Name", &TzvTextKeyFieldDescriptor::zvClassInfo));
                                        ASSERT_NE(name, nullptr);
                                        name->SetIgnoreCase(true);
                                        byIdName = aDict->IndicesDescriptor()->IndexCount() - 1;
                                      });
    ASSERT_NE(t, nullptr);
    Fill(t, ids, names);
    TzvBaseKeyEngine* keys = t->IndicesEngine()->biseGetIndex(byIdName)->KeyEngine();
    TzvServerTableCursor* c = Open(t, u"ByIdName");
    for (const Range& r : ranges) {
      SCOPED_TRACE(std::to_string(r.From) + ".." + std::to_string(r.To) + " " + r.Prefix);
      std::vector<uint8_t> from = Record(t, r.From, r.Prefix), to = Record(t, r.To, r.Prefix);
      const auto partial = static_cast<int32_t>(r.Prefix.size());
      ASSERT_EQ(c->RangeSet(2, partial, false, from.data(), r.FromIncl, 2, partial, false, to.data(), r.ToIncl), 0);
      // The oracle: every record whose key the range compare takes in.
      PzvKeyBuffer startKey = keys->AllocKey(), endKey = keys->AllocKey(), probe = keys->AllocKey();
      ASSERT_EQ(keys->BuildKey(from.data(), startKey, 0, true), 0);
      ASSERT_EQ(keys->BuildKey(to.data(), endKey, 0, true), 0);
      const TzvRangeInfo start{startKey, 2, partial, !r.FromIncl, true}, end{endKey, 2, partial, !r.ToIncl, true};
      std::vector<int32_t> expected;
      for (size_t i = 0; i < names.size(); ++i) {
        const std::vector<uint8_t> record = Record(t, ids[i], names[i]);
        ASSERT_EQ(keys->BuildKey(record.data(), probe, 0, true), 0);
        if (zvCompareKeyToRange(keys, start, end, probe) == 0) expected.push_back(ids[i]);
      }
      keys->FreeKey(probe);
      keys->FreeKey(startKey);
      keys->FreeKey(endKey);
      // Steps forward from the range's start, then back from its end (the ID comes first: the order is the IDs').
      EXPECT_EQ(ReadAll(c, true), expected);
      EXPECT_EQ(ReadAll(c, false), std::vector<int32_t>(expected.rbegin(), expected.rend()));
      // The walk both ways, under a key filter counting the keys it is asked about.
      for (const bool back : {false, true}) {
        SCOPED_TRACE(back ? "walk backward" : "walk forward");
        TIdFilter counter{c, {}, true};
        TzvCallbackFilterDescriptor d(&counter, &TIdFilter::Matches);
        TzvKeyFilterID filterId = 0;
        ASSERT_EQ(c->KeyFilterAddCustom(&d, filterId), 0);
        ASSERT_EQ(c->KeyFilterActivate(filterId), 0);
        std::vector<int32_t> seen;
        std::vector<uint8_t> target = Buffer(t);
        PzvRecordBuffer data = target.data();
        ASSERT_EQ(c->sbcIterate(&data, TzvKeyIterator(),
                                [&](void*, TzvRefNr, PzvRecordBuffer) {
                                  seen.push_back(IdOf(target.data()));
                                  return TzvRecordIteratorResult::rirContinue;
                                },
                                back, nullptr, false),
                  0);
        EXPECT_EQ(seen, back ? std::vector<int32_t>(expected.rbegin(), expected.rend()) : expected);
        // The keys of the bounds' IDs, and the few the searches for the two bounds test (the whole index holds 480).
        const int32_t inIds = std::max(0, std::min(r.To, 579) - std::max(r.From, 100) + 1);
        EXPECT_LE(counter.Calls, inIds + 4);
        ASSERT_EQ(c->KeyFilterRemove(filterId), 0);
      }
    }
  }
}

// A lookup of one key value for entries only through a plain function (sacVisitKeyEntry, and sacVisitKeyFields with
// the key built from the first key field's bytes) sees what the same lookup through the key iterator (sacIterateKey)
// sees: a present key's entry once, with its record's identity and the path on it during the visit; nothing for an
// absent key. The path stays on the entry when the visit stops there and is at the end otherwise, wherever it stood
// before. A key that may name several entries (the first field of a two-field index) and a record filter answer
// zvrcNoAssociatedIndex with nothing visited and the path at the beginning; the cursor has no range after any. Bytes
// the key engine does not take as that field (another type or length) answer zvrcInvalidParameter the same way.
TEST_F(ServerTableCursorReadTest, OneKeyEntryVisitsSeeWhatTheKeyIteratorSees) {
  struct Case {
    const char* Name;
    int32_t Index;
    int32_t Id;
    bool Stop;
    bool Filter;
    TzvResult Result;
    std::vector<int32_t> Seen;
    P After;
  };
  const Case cases[] = {
      {"present, going on", cById, 30, false, false, 0, {30}, P::ippEof},
      {"present, stopping", cById, 30, true, false, 0, {30}, P::ippOnKey},
      {"first key, stopping", cById, 10, true, false, 0, {10}, P::ippOnKey},
      {"absent between keys", cById, 35, false, false, 0, {}, P::ippEof},
      {"absent beyond the last key", cById, 60, true, false, 0, {}, P::ippEof},
      {"several entries possible", cByNameId, 30, false, false, zvrcNoAssociatedIndex, {}, P::ippBof},
      {"record filter", cById, 30, false, true, zvrcNoAssociatedIndex, {}, P::ippBof},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    TzvServerTableCursor* c = Open(table, u"", k.Index);
    TIdFilter filter{c, {20}};
    TzvCallbackFilterDescriptor d(&filter, &TIdFilter::Matches);
    if (k.Filter) {
      ASSERT_TRUE(Activate(c, d, false));
    }
    std::vector<uint8_t> key = RecordKey(k.Id);
    // The first key field's bytes: the ID, or the name ("n<id>" as a short string) of the two-field index.
    TzvFieldsDescriptor* fields = table->FieldsDescriptor();
    const int32_t first = k.Index == cById ? 0 : 1;
    std::vector<uint8_t> bytes(static_cast<size_t>(fields->FieldDescriptor(first)->Length()));
    std::memcpy(bytes.data(), key.data() + fields->FieldDescriptor(first)->Offset(), bytes.size());
    const TzvKeyFieldImage image{first, fields->FieldDescriptor(first)->FieldType(),
                                 static_cast<int32_t>(bytes.size()), bytes.data()};
    // Every way, each from a range set before, which none leaves behind; the field images also with the path on
    // another entry before (the lookup places it wherever it stood).
    for (const int way : {0, 1, 2, 3}) {
      const bool plain = way == 0;
      SCOPED_TRACE(way == 0 ? "plain function" : way == 1 ? "key iterator" : "field images");
      std::vector<uint8_t> other = RecordKey(40);
      ASSERT_EQ(c->RangeSet(0, 0, false, other.data(), true, 0, 0, false, other.data(), true), 0);
      if (way == 3 && !k.Filter) {
        std::vector<uint8_t> row = RecordKey(0);
        ASSERT_EQ(c->SetToBegin(), 0);
        ASSERT_EQ(c->RecordGetNext(L::zvltNoLock, row.data()), 0);
        ASSERT_EQ(c->sbcGetPosition(), P::ippOnKey);
      }
      struct TSeen {
        TzvServerTableCursor* Cursor;
        bool Stop;
        std::vector<TzvRefNr> RefNrs;
        bool OnEntry = true;
      } seen{c, k.Stop, {}};
      const auto visit = [](void* aTarget, TzvRefNr aRefNr) {
        auto* s = static_cast<TSeen*>(aTarget);
        s->OnEntry = s->OnEntry && s->Cursor->sbcGetPosition() == P::ippOnKey && s->Cursor->IndexPath()->RefNr == aRefNr;
        s->RefNrs.push_back(aRefNr);
        return !s->Stop;
      };
      const TzvResult r =
          way >= 2 ? c->sacVisitKeyFields(&image, 1, visit, &seen)
          : plain  ? c->sacVisitKeyEntry(key.data(), 1, visit, &seen)
                   : c->sacIterateKey(key.data(), 1, nullptr,
                                   [&](void* aCookie, TzvRefNr aRefNr, PzvKeyBuffer) {
                                     return visit(aCookie, aRefNr) ? TzvKeyIteratorResult::kirContinue
                                                                   : TzvKeyIteratorResult::kirStop;
                                   },
                                   TzvRecordIterator(), &seen);
      EXPECT_EQ(r, k.Result);
      std::vector<TzvRefNr> expected;
      for (const int32_t id : k.Seen) expected.push_back(refNrs[table][id]);
      EXPECT_EQ(seen.RefNrs, expected);
      EXPECT_TRUE(seen.OnEntry);
      EXPECT_EQ(c->sbcGetPosition(), k.After);
      if (k.After == P::ippOnKey) {
        EXPECT_EQ(IdAt(c), k.Id);
      }
      // No range left: the whole index reads from the beginning.
      ASSERT_EQ(c->SetToBegin(), 0);
      EXPECT_EQ(ReadAll(c, true), k.Filter ? (std::vector<int32_t>{10, 30, 40, 50})
                                           : (std::vector<int32_t>{10, 20, 30, 40, 50}));
    }
  }
  // Bytes the index's key engine does not take as its first field: refused before the lookup, from a path on an entry.
  TzvServerTableCursor* c = Open(table, u"", cById);
  const int64_t wide = 30;
  const int32_t narrow = 30;
  const struct {
    const char* Name;
    TzvKeyFieldImage Image;
  } refused[] = {
      {"another type", {0, TzvFieldType::zvtInt64, 8, reinterpret_cast<const uint8_t*>(&wide)}},
      {"another length", {0, table->FieldsDescriptor()->FieldDescriptor(0)->FieldType(), 8,
                          reinterpret_cast<const uint8_t*>(&wide)}},
      {"another field", {1, table->FieldsDescriptor()->FieldDescriptor(0)->FieldType(), 4,
                         reinterpret_cast<const uint8_t*>(&narrow)}},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.Name);
    std::vector<uint8_t> row = RecordKey(0);
    ASSERT_EQ(c->SetToBegin(), 0);
    ASSERT_EQ(c->RecordGetNext(L::zvltNoLock, row.data()), 0);
    int32_t visits = 0;
    EXPECT_EQ(c->sacVisitKeyFields(
                  &r.Image, 1,
                  [](void* aVisits, TzvRefNr) {
                    ++*static_cast<int32_t*>(aVisits);
                    return true;
                  },
                  &visits),
              zvrcInvalidParameter);
    EXPECT_EQ(visits, 0);
    EXPECT_EQ(c->sbcGetPosition(), P::ippBof);
  }
}

// A lookup of one key value for records through a plain function (sacVisitKeyRecord) sees what the same lookup
// through the record iterator (sacIterateKey) sees: a present key's record once (lent, or read into the caller's
// buffer), with its identity, the record filter applied and the path on the entry during the visit; nothing for an
// absent or filtered key. The path stays on the entry when the visit stops there and is at the end otherwise. A key
// that may name several entries answers zvrcNoAssociatedIndex with nothing visited and the path at the beginning; the
// cursor has no range after any.
TEST_F(ServerTableCursorReadTest, OneKeyRecordVisitsSeeWhatTheRecordIteratorSees) {
  using RR = TzvRecordIteratorResult;
  struct Case {
    const char* Name;
    int32_t Index;
    int32_t Id;
    bool Stop;
    bool IntoBuffer;
    std::vector<int32_t> Rejected; // by a record filter
    TzvResult Result;
    std::vector<int32_t> Seen;
    P After;
  };
  const Case cases[] = {
      {"present, lent, going on", cById, 30, false, false, {}, 0, {30}, P::ippEof},
      {"present, lent, stopping", cById, 30, true, false, {}, 0, {30}, P::ippOnKey},
      {"present, into a buffer, stopping", cById, 50, true, true, {}, 0, {50}, P::ippOnKey},
      {"present, into a buffer, going on", cById, 10, false, true, {}, 0, {10}, P::ippEof},
      {"absent between keys", cById, 35, true, false, {}, 0, {}, P::ippEof},
      {"absent beyond the last key", cById, 60, true, true, {}, 0, {}, P::ippEof},
      {"a record filter passing it", cById, 30, true, false, {20}, 0, {30}, P::ippOnKey},
      {"a record filter rejecting it, lent", cById, 20, true, false, {20}, 0, {}, P::ippEof},
      {"a record filter rejecting it, into a buffer", cById, 20, true, true, {20}, 0, {}, P::ippEof},
      {"several entries possible", cByNameId, 30, false, false, {}, zvrcNoAssociatedIndex, {}, P::ippBof},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    TzvServerTableCursor* c = Open(table, u"", k.Index);
    TIdFilter filter{c, k.Rejected};
    TzvCallbackFilterDescriptor d(&filter, &TIdFilter::Matches);
    if (!k.Rejected.empty()) {
      ASSERT_TRUE(Activate(c, d, false));
    }
    std::vector<uint8_t> key = RecordKey(k.Id);
    // Both ways, each from a range set before, which neither leaves behind.
    for (const bool plain : {true, false}) {
      SCOPED_TRACE(plain ? "plain function" : "record iterator");
      std::vector<uint8_t> other = RecordKey(40);
      ASSERT_EQ(c->RangeSet(0, 0, false, other.data(), true, 0, 0, false, other.data(), true), 0);
      std::vector<uint8_t> target = Buffer();
      PzvRecordBuffer data = k.IntoBuffer ? target.data() : nullptr;
      struct TSeen {
        TzvServerTableCursor* Cursor;
        bool Stop;
        const uint8_t* Buffer;
        std::vector<std::pair<TzvRefNr, int32_t>> Records;
        bool OnEntry = true;
        bool InBuffer = true;
      } seen{c, k.Stop, data, {}};
      const TzvRecordVisit visit = [](void* aTarget, TzvRefNr aRefNr, PzvRecordBuffer aRecord) {
        auto* s = static_cast<TSeen*>(aTarget);
        s->OnEntry =
            s->OnEntry && s->Cursor->sbcGetPosition() == P::ippOnKey && s->Cursor->IndexPath()->RefNr == aRefNr;
        s->InBuffer = s->InBuffer && (s->Buffer == nullptr || aRecord == s->Buffer);
        s->Records.emplace_back(aRefNr, IdOf(aRecord));
        return s->Stop ? RR::rirStop : RR::rirContinue;
      };
      const TzvResult r = plain ? c->sacVisitKeyRecord(key.data(), 1, &data, visit, &seen)
                                : c->sacIterateKey(
                                      key.data(), 1, &data, TzvKeyIterator(),
                                      [&](void* aCookie, TzvRefNr aRefNr, PzvRecordBuffer aRecord) {
                                        return visit(aCookie, aRefNr, aRecord);
                                      },
                                      &seen);
      EXPECT_EQ(r, k.Result);
      std::vector<std::pair<TzvRefNr, int32_t>> expected;
      for (const int32_t id : k.Seen)
        expected.emplace_back(refNrs[table][id], id);
      EXPECT_EQ(seen.Records, expected);
      EXPECT_TRUE(seen.OnEntry);
      EXPECT_TRUE(seen.InBuffer);
      // A lent record is the caller's only during the visit: its buffer pointer is as it was.
      EXPECT_EQ(data, k.IntoBuffer ? target.data() : nullptr);
      EXPECT_EQ(c->sbcGetPosition(), k.After);
      if (k.After == P::ippOnKey) {
        EXPECT_EQ(IdAt(c), k.Id);
      }
      // No range left: the whole index reads from the beginning.
      ASSERT_EQ(c->SetToBegin(), 0);
      std::vector<int32_t> all;
      for (const int32_t id : {10, 20, 30, 40, 50})
        if (std::find(k.Rejected.begin(), k.Rejected.end(), id) == k.Rejected.end()) all.push_back(id);
      EXPECT_EQ(ReadAll(c, true), all);
    }
  }
}

TEST_F(ServerTableCursorReadTest, RejectedRecordsAndKeysAreSkipped) {
  struct Case {
    const char* Name;
    bool Index;
    bool OnKeys;
  };
  const Case cases[] = {{"record filter, index", true, false},
                        {"record filter, record order", false, false},
                        {"key filter", true, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    TzvServerTableCursor* c = k.Index ? Open() : OpenNoIndex();
    TIdFilter filter{c, {20, 40}, k.OnKeys};
    TzvCallbackFilterDescriptor d(&filter, &TIdFilter::Matches);
    ASSERT_TRUE(Activate(c, d, k.OnKeys));
    std::vector<int32_t> forward = ReadAll(c, true);
    std::sort(forward.begin(), forward.end()); // record order is the engine's
    EXPECT_EQ(forward, (std::vector<int32_t>{10, 30, 50}));
    std::vector<int32_t> backward = ReadAll(c, false);
    std::sort(backward.begin(), backward.end());
    EXPECT_EQ(backward, (std::vector<int32_t>{10, 30, 50}));
  }
}

TEST_F(ServerTableCursorReadTest, FilterTimeOutEndsTheRead) {
  TzvFakeTickCount tick(100000);
  for (bool onKeys : {false, true}) {
    SCOPED_TRACE(onKeys ? "key filter" : "record filter");
    TzvServerTableCursor* c = Open();
    TIdFilter filter{c, {10, 20, 30, 40, 50}, onKeys, &tick};
    TzvCallbackFilterDescriptor d(&filter, &TIdFilter::Matches);
    ASSERT_TRUE(Activate(c, d, onKeys));
    std::vector<uint8_t> buffer = Buffer();
    EXPECT_EQ(c->RecordGetNext(L::zvltNoLock, buffer.data()), zvrcFilterTimeout);
    EXPECT_LT(filter.Calls, 5); // stopped before the end
    EXPECT_NE(c->sbcGetPosition(), P::ippEof);
  }
}

TEST_F(ServerTableCursorReadTest, LockConflictLeavesThePathOnTheCrackForARetry) {
  std::vector<uint8_t> buffer = Buffer(), key = Record(table, 20);
  TzvServerTableCursor* holder = Open(nullptr, u"", -1, TzvShareMode::smShared, TzvOpenMode::omReadWrite, OtherDatabase());
  ASSERT_EQ(holder->SetToKey(A::skaEqualFirst, 0, 0, false, key.data()), 0);
  ASSERT_EQ(holder->RecordGetNext(L::zvltWriteLock, buffer.data()), 0);
  ASSERT_EQ(IdOf(buffer.data()), 20);

  TzvServerTableCursor* reader = Open(nullptr, u"", -1, TzvShareMode::smShared, TzvOpenMode::omReadWrite, nullptr, 50u);
  ASSERT_EQ(reader->RecordGetNext(L::zvltWriteLock, buffer.data()), 0);
  EXPECT_EQ(IdOf(buffer.data()), 10);
  EXPECT_EQ(reader->RecordGetNext(L::zvltWriteLock, buffer.data()), zvrcRecordLocked);
  EXPECT_NE(LastMessage().find(u"TableName: Orders"), TzvString::npos) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(reader->sbcGetPosition(), P::ippOnCrackBefore);
  EXPECT_EQ(reader->RecordGetNext(L::zvltWriteLock, buffer.data()), zvrcRecordLocked); // still there

  table->Locks().ClearRecordLocks(holder);
  ASSERT_EQ(reader->RecordGetNext(L::zvltWriteLock, buffer.data()), 0);
  EXPECT_EQ(IdOf(buffer.data()), 20);
  EXPECT_EQ(table->Locks().IsRecordLocked(reader, refNrs[table][20]), TzvLockPresent::lpYesByUs);

  // Backward the path goes to the crack after the locked record.
  table->Locks().ClearRecordLocks(reader);
  ASSERT_EQ(holder->RecordGet(L::zvltWriteLock, nullptr), 0);
  std::vector<uint8_t> thirty = Record(table, 30);
  ASSERT_EQ(reader->SetToKey(A::skaEqualFirst, 0, 0, false, thirty.data()), 0);
  EXPECT_EQ(reader->RecordGetPrior(L::zvltWriteLock, buffer.data()), zvrcRecordLocked);
  EXPECT_EQ(reader->sbcGetPosition(), P::ippOnCrackAfter);
  table->Locks().ClearRecordLocks(holder);
  ASSERT_EQ(reader->RecordGetPrior(L::zvltWriteLock, buffer.data()), 0);
  EXPECT_EQ(IdOf(buffer.data()), 20);
}

TEST_F(ServerTableCursorReadTest, ReadsSeeTheRecordsAsTheirTransactionDoes) {
  auto* inside = Open<TzvCountingTableCursor>();
  TzvServerTableCursor* outside = Open(nullptr, u"", -1, TzvShareMode::smShared, TzvOpenMode::omReadWrite,
                                       OtherDatabase());
  ASSERT_EQ(context->sctTransactionStart(false, false), 0);
  std::vector<uint8_t> record = Record(table, 60);
  TzvRefNr refNr = 0;
  table->RecordEngine()->AddRecord(context->Current, refNr, record.data());
  ASSERT_EQ(table->IndicesEngine()->InsertKeys(context->Current, refNr, record.data(), nullptr), 0);

  EXPECT_EQ(ReadAll(inside, true), (std::vector<int32_t>{10, 20, 30, 40, 50, 60}));
  EXPECT_EQ(ReadAll(inside, false), (std::vector<int32_t>{60, 50, 40, 30, 20, 10}));
  uint32_t count = 0;
  EXPECT_EQ(inside->GetRecordCountEx(TzvRecordCountOption::rcoTotalRecordCount, count, false), 0);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(ReadAll(outside, true), (std::vector<int32_t>{10, 20, 30, 40, 50}));

  ASSERT_EQ(context->sctTransactionRollback(), 0);
  inside->SetToBegin();
  EXPECT_EQ(ReadAll(inside, true), (std::vector<int32_t>{10, 20, 30, 40, 50}));
}

TEST_F(ServerTableCursorReadTest, CurrentRecordGivesBackALockItTookWhenTheReadFails) {
  std::vector<uint8_t> buffer = Buffer(), key = Record(table, 30);
  TzvServerTableCursor* c = Open();
  ASSERT_EQ(c->SetToKey(A::skaEqualFirst, 0, 0, false, key.data()), 0);
  ASSERT_EQ(c->RecordGetNext(L::zvltNoLock, buffer.data()), 0);
  TIdFilter filter{c, {30}};
  TzvCallbackFilterDescriptor d(&filter, &TIdFilter::Matches);
  TzvFilterID id = 0;
  ASSERT_EQ(c->FilterAddCustom(&d, id, true), 0);
  EXPECT_EQ(c->RecordGet(L::zvltWriteLock, buffer.data()), zvrcNoCurrentRecord);
  EXPECT_EQ(table->Locks().IsRecordLocked(c, refNrs[table][30]), TzvLockPresent::lpNotAtAll);
  // A lock the cursor held before the call stays.
  ASSERT_EQ(c->FilterRemove(0), 0);
  ASSERT_EQ(c->RecordGet(L::zvltWriteLock, buffer.data()), 0);
  ASSERT_EQ(c->FilterAddCustom(&d, id, true), 0);
  EXPECT_EQ(c->RecordGet(L::zvltWriteLock, buffer.data()), zvrcNoCurrentRecord);
  EXPECT_EQ(table->Locks().IsRecordLocked(c, refNrs[table][30]), TzvLockPresent::lpYesByUs);
}

TEST_F(ServerTableCursorReadTest, ReadsNotifyTheExtendersAndIgnoreTheirAnswer) {
  TzvServerTableCursor* c = Open();
  std::vector<std::string> journal;
  new TReadExtender(c, &journal); // owned by the cursor
  std::vector<uint8_t> buffer = Buffer(), key = Record(table, 40);
  ASSERT_EQ(c->RecordGetNext(L::zvltWriteLock, buffer.data()), 0);
  ASSERT_EQ(c->RecordGet(L::zvltNoLock, buffer.data()), 0);
  ASSERT_EQ(c->RecordGetForKey(0, 0, false, key.data(), buffer.data(), true, true), 0);
  ASSERT_EQ(c->RecordGetPrior(L::zvltNoLock, buffer.data()), 0);
  EXPECT_EQ(journal, (std::vector<std::string>{"after:2:10:ref", "after:0:10:ref", "after:0:40:ref",
                                               "after:0:30:ref"}));
}

// ---- index switch and other cursors, which read the current record -------------------------------------------------

TEST_F(ServerTableCursorReadTest, SwitchingAndSettingToCursorsKeepTheRecord) {
  std::vector<uint8_t> buffer = Buffer(), key = Record(table, 30);
  TzvServerTableCursor* c = Open();
  ASSERT_EQ(c->SetToKey(A::skaEqualFirst, 0, 0, false, key.data()), 0);
  ASSERT_EQ(c->RecordGetNext(L::zvltNoLock, buffer.data()), 0);
  ASSERT_EQ(c->SwitchToIndex(u"ByNameId", -1, TzvPosnOnRec::porTrue), 0);
  ASSERT_EQ(c->RecordGet(L::zvltNoLock, buffer.data()), 0);
  EXPECT_EQ(IdOf(buffer.data()), 30);
  ASSERT_EQ(c->RecordGetNext(L::zvltNoLock, buffer.data()), 0);
  EXPECT_EQ(IdOf(buffer.data()), 40);

  // Another cursor on another index lands on the same record.
  TzvServerTableCursor* other = Open();
  ASSERT_EQ(other->SetToCursor(c), 0);
  ASSERT_EQ(other->RecordGet(L::zvltNoLock, buffer.data()), 0);
  EXPECT_EQ(IdOf(buffer.data()), 40);

  // porTry forgives a cursor off any record; porTrue does not.
  for (bool atEnd : {false, true}) {
    SCOPED_TRACE(atEnd ? "at the end" : "at the beginning");
    atEnd ? c->SetToEnd() : c->SetToBegin();
    EXPECT_EQ(c->SwitchToIndex(u"ById", -1, TzvPosnOnRec::porTry), 0);
    EXPECT_EQ(c->sbcGetPosition(), P::ippBof);
    atEnd ? c->SetToEnd() : c->SetToBegin();
    EXPECT_EQ(c->SwitchToIndex(u"ByNameId", -1, TzvPosnOnRec::porTrue), zvrcNoCurrentRecord);
  }
}

// A client's record reference (sacSetRefNr, sacGetRecordByID) puts an indexed cursor on that record in its index:
// the current record is it and next and prior go on in index order. ByNameId orders the names against the IDs here.
TEST_F(ServerTableCursorReadTest, ARecordReferencePutsAnIndexedCursorOnItsRecord) {
  TzvServerRootTable* t = MakeTable(u"Named", {});
  Fill(t, {10, 20, 30, 40, 50}, {"e", "d", "c", "b", "a"});
  struct Case {
    int32_t Index;
    int32_t Next, Prior; // the neighbours of 30
  };
  for (const Case& k : {Case{cById, 40, 20}, Case{cByNameId, 20, 40}}) {
    SCOPED_TRACE(k.Index);
    std::vector<uint8_t> buffer = Buffer(t);
    TzvServerTableCursor* c = Open(t, u"", k.Index);
    ASSERT_EQ(c->sacSetRefNr(refNrs[t][30]), 0);
    ASSERT_EQ(c->RecordGet(L::zvltNoLock, buffer.data()), 0) << zvStringToUtf8(LastMessage());
    EXPECT_EQ(IdOf(buffer.data()), 30);
    ASSERT_EQ(c->RecordGetNext(L::zvltNoLock, buffer.data()), 0);
    EXPECT_EQ(IdOf(buffer.data()), k.Next);

    ASSERT_EQ(c->sacGetRecordByID(refNrs[t][30], buffer.data()), 0);
    EXPECT_EQ(IdOf(buffer.data()), 30);
    ASSERT_EQ(c->RecordGetPrior(L::zvltNoLock, buffer.data()), 0);
    EXPECT_EQ(IdOf(buffer.data()), k.Prior);
    // The reference of a record, with a lock: the record locked is that one.
    ASSERT_EQ(c->sacSetRefNr(refNrs[t][50]), 0);
    ASSERT_EQ(c->RecordGet(L::zvltWriteLock, buffer.data()), 0) << zvStringToUtf8(LastMessage());
    EXPECT_EQ(IdOf(buffer.data()), 50);
    EXPECT_EQ(c->RecordLockRelease(true, false), 0);
  }
}

// ---- records for keys ----------------------------------------------------------------------------------------------

TEST_F(ServerTableCursorReadTest, RecordForKeyStepsOverEqualKeysAndKeepsToTheRange) {
  TzvServerRootTable* t = MakeTable(u"Dups", {});
  Fill(t, {10, 20, 30, 40, 50}, {"a", "b", "b", "b", "c"});
  TzvServerTableCursor* c = Open(t, u"", cByNameId);
  std::vector<uint8_t> buffer = Buffer(t), b = Record(t, 0, "b");
  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "first" : "last");
    std::vector<int32_t> ids;
    for (bool call = true;; call = false) {
      const TzvResult r = c->RecordGetForKey(1, 0, false, b.data(), buffer.data(), first, call);
      if (r != 0) {
        EXPECT_EQ(r, zvrcRecordNotFound);
        break;
      }
      ids.push_back(IdOf(buffer.data()));
    }
    EXPECT_EQ(ids, first ? (std::vector<int32_t>{20, 30, 40}) : (std::vector<int32_t>{40, 30, 20}));
    EXPECT_EQ(c->sbcGetPosition(), first ? P::ippEof : P::ippBof);
  }
  // A key found outside the range counts as missing.
  std::vector<uint8_t> from = Record(t, 25, "b");
  ASSERT_EQ(c->RangeSet(0, 0, false, from.data(), true, 0, 0, false, nullptr, true), 0);
  EXPECT_EQ(c->RecordGetForKey(1, 0, false, b.data(), buffer.data(), true, true), zvrcRecordNotFound);
  EXPECT_EQ(c->RecordGetForKey(1, 0, false, b.data(), buffer.data(), false, true), 0);
  EXPECT_EQ(IdOf(buffer.data()), 40);
  // A direct key; no index.
  PzvKeyBuffer key = c->KeyEngine()->AllocKey();
  std::vector<uint8_t> fifty = Record(t, 50, "c");
  ASSERT_EQ(c->BuildKey(fifty.data(), key, true), 0);
  EXPECT_EQ(c->RecordGetForKey(0, 0, true, key, buffer.data(), true, true), 0);
  EXPECT_EQ(IdOf(buffer.data()), 50);
  c->KeyEngine()->FreeKey(key);
  ASSERT_EQ(c->SwitchToIndex(u"", -1, TzvPosnOnRec::porFalse), 0);
  EXPECT_EQ(c->RecordGetForKey(0, 0, false, b.data(), buffer.data(), true, true), zvrcNoAssociatedIndex);
}

TEST_F(ServerTableCursorReadTest, KeyBatchWritesOneEntryPerKey) {
  TzvServerTableCursor* c = Open();
  std::vector<uint8_t> k10 = Record(table, 10), k15 = Record(table, 15), k30 = Record(table, 30);
  auto entry = [](std::vector<uint8_t>& aData) {
    return TzvDataSetKeyBuffer{0, 0, false, aData.data(), static_cast<uint32_t>(aData.size())};
  };
  TzvDataSetKeyBuffer e10 = entry(k10), e15 = entry(k15), e30 = entry(k30);
  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "forward" : "backward");
    TzvBatchStreamAccess* access = nullptr;
    ASSERT_EQ(c->RecordGetForKeyBatch(INT32_MAX, {}, access, {&e10, &e15, &e30}, first, true), 0);
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(Entries(access), (std::vector<int32_t>{10, -zvrcRecordNotFound, 30}));
    EXPECT_EQ(access->Count(), 3);
    EXPECT_EQ(access->InnerError(), first ? uint32_t(zvrcEndOfTable) : uint32_t(zvrcBeginningOfTable));
    access->Free();
  }
  // Bookmarks follow the records and lead back to them.
  TzvBatchStreamAccess* access = nullptr;
  ASSERT_EQ(c->RecordGetForKeyBatch(INT32_MAX, {O::gboBookmarks}, access, {&e30}, true, true), 0);
  TzvBatchStreamEntry e;
  access->Reset();
  ASSERT_TRUE(access->Next(e));
  ASSERT_NE(e.bseBookmark, nullptr);
  c->SetToBegin();
  ASSERT_EQ(c->SetToBookmark(e.bseBookmark, access->BookmarkSize()), 0);
  std::vector<uint8_t> buffer = Buffer();
  ASSERT_EQ(c->RecordGet(L::zvltNoLock, buffer.data()), 0);
  EXPECT_EQ(IdOf(buffer.data()), 30);
  access->Free();
}

TEST_F(ServerTableCursorReadTest, KeyBatchChecksEveryKeyBeforeTheFirstSearch) {
  TzvServerTableCursor* c = Open();
  std::vector<uint8_t> good = Record(table, 10);
  PzvKeyBuffer direct = c->KeyEngine()->AllocKey();
  ASSERT_EQ(c->BuildKey(good.data(), direct, true), 0);
  const uint32_t keyLength = c->KeyEngine()->KeyLength();
  const uint32_t recordLength = table->FieldsDescriptor()->RecordLength();
  struct Case {
    const char* Name;
    TzvDataSetKeyBuffer Bad;
  };
  const Case cases[] = {
      {"no data", {0, 0, false, nullptr, recordLength}},
      {"record too short", {0, 0, false, good.data(), recordLength - 1}},
      {"key too short", {0, 0, true, direct, keyLength - 1}},
      {"too many fields", {2, 0, false, good.data(), recordLength}},
      {"negative field count", {-1, 0, false, good.data(), recordLength}},
      {"negative partial length", {1, -3, false, good.data(), recordLength}},
  };
  TzvDataSetKeyBuffer fine{0, 0, true, direct, keyLength};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    TzvBatchStreamAccess* access = nullptr;
    EXPECT_EQ(c->RecordGetForKeyBatch(INT32_MAX, {}, access, {&fine, &k.Bad}, true, true), zvrcInvalidParameter);
    EXPECT_EQ(access, nullptr);
    EXPECT_EQ(c->sbcGetPosition(), P::ippBof); // nothing was searched
  }
  TzvBatchStreamAccess* access = nullptr;
  EXPECT_EQ(c->RecordGetForKeyBatch(INT32_MAX, {}, access, {&fine}, true, true), 0);
  EXPECT_EQ(Entries(access), std::vector<int32_t>{10});
  access->Free();
  c->KeyEngine()->FreeKey(direct);
}

TEST_F(ServerTableCursorReadTest, KeyBatchEndsAtAFilterTimeOutWithoutItsEntry) {
  TzvFakeTickCount tick(100000);
  TzvServerTableCursor* c = Open();
  TIdFilter filter{c, {30}, false, nullptr};
  TzvCallbackFilterDescriptor d(&filter, &TIdFilter::Matches);
  TzvFilterID id = 0;
  ASSERT_EQ(c->FilterAddCustom(&d, id, true), 0);
  std::vector<uint8_t> k10 = Record(table, 10), k30 = Record(table, 30), k50 = Record(table, 50);
  TzvDataSetKeyBuffer e10{0, 0, false, k10.data(), uint32_t(k10.size())},
      e30{0, 0, false, k30.data(), uint32_t(k30.size())}, e50{0, 0, false, k50.data(), uint32_t(k50.size())};
  filter.Tick = &tick; // every filter call takes a second from here on
  TzvBatchStreamAccess* access = nullptr;
  ASSERT_EQ(c->RecordGetForKeyBatch(INT32_MAX, {}, access, {&e10, &e30, &e50}, true, true), 0);
  EXPECT_EQ(Entries(access), std::vector<int32_t>{10});
  EXPECT_EQ(access->InnerError(), uint32_t(zvrcFilterTimeout));
  access->Free();
}

// ---- record batches ------------------------------------------------------------------------------------------------

TEST_F(ServerTableCursorReadTest, RecordBatchesFillTheStreamInCursorOrder) {
  TzvServerRootTable* empty = MakeTable(u"Empty", {});
  struct Case {
    const char* Name;
    bool Index;
    bool Empty;
    int32_t MaxRecords;
    bool Forward;
    std::vector<int32_t> Ids; // sorted when the cursor has no index
    TzvResult Inner;
  };
  const Case cases[] = {
      {"one", true, false, 1, true, {10}, 0},
      {"all forward", true, false, 0, true, {10, 20, 30, 40, 50}, zvrcEndOfTable},
      {"all backward", true, false, -1, false, {50, 40, 30, 20, 10}, zvrcBeginningOfTable},
      {"exactly all", true, false, 5, true, {10, 20, 30, 40, 50}, 0},
      {"empty forward", true, true, 0, true, {}, zvrcEndOfTable},
      {"empty backward", true, true, 0, false, {}, zvrcBeginningOfTable},
      {"record order", false, false, 0, true, {10, 20, 30, 40, 50}, zvrcEndOfTable},
      {"record order backward", false, false, 0, false, {10, 20, 30, 40, 50}, zvrcBeginningOfTable},
      {"record order, two", false, false, 2, true, {}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    TzvServerBaseTable* t = k.Empty ? empty : table;
    TzvServerTableCursor* c = k.Index ? Open(t) : OpenNoIndex(t);
    TzvBatchStreamAccess* access = nullptr;
    ASSERT_EQ(c->RecordGetBatch(INT32_MAX, {O::gboSetToBeginOrEnd}, access, k.MaxRecords, k.Forward), 0);
    std::vector<int32_t> ids = Entries(access);
    if (!k.Index) std::sort(ids.begin(), ids.end());
    if (k.MaxRecords == 2)
      EXPECT_EQ(ids.size(), 2u);
    else
      EXPECT_EQ(ids, k.Ids);
    EXPECT_EQ(access->InnerError(), uint32_t(k.Inner));
    access->Free();
  }
}

TEST_F(ServerTableCursorReadTest, RecordBatchesContinueFromThePositionAndCarryBookmarks) {
  for (bool index : {true, false}) {
    SCOPED_TRACE(index ? "index" : "record order");
    TzvServerTableCursor* c = index ? Open() : OpenNoIndex();
    std::vector<int32_t> all;
    TzvBatchStreamAccess* access = nullptr;
    for (int round = 0; round < 3; ++round) {
      ASSERT_EQ(c->RecordGetBatch(INT32_MAX, {O::gboBookmarks}, access, 2, true), 0);
      TzvBatchStreamEntry e;
      access->Reset();
      TzvServerTableCursor* other = Open(nullptr, u"", index ? cById : -1);
      if (!index) {
        ASSERT_EQ(other->SwitchToIndex(u"", -1, TzvPosnOnRec::porFalse), 0);
      }
      std::vector<uint8_t> buffer = Buffer();
      while (access->Next(e)) {
        all.push_back(IdOf(e.bseRecord));
        ASSERT_EQ(other->SetToBookmark(e.bseBookmark, access->BookmarkSize()), 0);
        ASSERT_EQ(other->RecordGet(L::zvltNoLock, buffer.data()), 0);
        EXPECT_EQ(IdOf(buffer.data()), IdOf(e.bseRecord));
      }
      EXPECT_EQ(access->InnerError(), round < 2 ? 0u : uint32_t(zvrcEndOfTable));
    }
    access->Free();
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<int32_t>{10, 20, 30, 40, 50}));
  }
}

TEST_F(ServerTableCursorReadTest, RecordBatchStopsAtTheCutOff) {
  TzvServerTableCursor* c = Open();
  const uint32_t entry = 4 + table->FieldsDescriptor()->RecordLength();
  TzvBatchStreamAccess* access = nullptr;
  // The batch stops once the stream reaches the cut-off: here after the second entry.
  ASSERT_EQ(c->RecordGetBatch(int32_t(8 + entry + 1), {}, access, 0, true), 0);
  EXPECT_EQ(Entries(access), (std::vector<int32_t>{10, 20}));
  EXPECT_EQ(access->InnerError(), 0u);
  access->Free();
}

// ---- iteration -----------------------------------------------------------------------------------------------------

TEST_F(ServerTableCursorReadTest, IterationInRecordOrderStartsFromThePosition) {
  // Record order of the engine: the IDs as stored.
  TzvServerTableCursor* c = OpenNoIndex();
  std::vector<int32_t> order = ReadAll(c, true);
  ASSERT_EQ(order.size(), 5u);
  const int32_t third = order[2];
  struct Case {
    const char* Name;
    std::function<void()> Position;
    bool Backward;
    std::vector<int32_t> Expected; // indexes into the record order
    P After;
  };
  std::vector<uint8_t> buffer = Buffer();
  auto onThird = [&] {
    c->SetToBegin();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(c->RecordGetNext(L::zvltNoLock, buffer.data()), 0);
  };
  const Case cases[] = {
      {"begin forward", [&] { c->SetToBegin(); }, false, {0, 1, 2, 3, 4}, P::ippEof},
      {"begin backward", [&] { c->SetToBegin(); }, true, {}, P::ippBof},
      {"end forward", [&] { c->SetToEnd(); }, false, {}, P::ippEof},
      {"end backward", [&] { c->SetToEnd(); }, true, {4, 3, 2, 1, 0}, P::ippBof},
      {"on key forward", onThird, false, {3, 4}, P::ippEof},
      {"on key backward", onThird, true, {1, 0}, P::ippBof},
      {"crack before forward", [&] { onThird(); c->IndexPath()->SetToCrackBefore(); }, false, {2, 3, 4}, P::ippEof},
      {"crack before backward", [&] { onThird(); c->IndexPath()->SetToCrackBefore(); }, true, {1, 0}, P::ippBof},
      {"crack after forward", [&] { onThird(); c->IndexPath()->SetToCrackAfter(); }, false, {3, 4}, P::ippEof},
      {"crack after backward", [&] { onThird(); c->IndexPath()->SetToCrackAfter(); }, true, {2, 1, 0}, P::ippBof},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    k.Position();
    std::vector<int32_t> seen;
    std::vector<uint8_t> target = Buffer();
    PzvRecordBuffer data = target.data();
    ASSERT_EQ(c->sbcIterate(&data, TzvKeyIterator(),
                            [&](void*, TzvRefNr, PzvRecordBuffer) {
                              seen.push_back(IdOf(target.data()));
                              return TzvRecordIteratorResult::rirContinue;
                            },
                            k.Backward, nullptr, true),
              0);
    std::vector<int32_t> expected;
    for (int32_t i : k.Expected) expected.push_back(order[size_t(i)]);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(c->sbcGetPosition(), k.After);
  }
  // Stopping on a record leaves the path on it; without keeping the position the walk starts at the end.
  c->SetToEnd();
  std::vector<uint8_t> target = Buffer();
  PzvRecordBuffer data = target.data();
  ASSERT_EQ(c->sbcIterate(&data, TzvKeyIterator(),
                          [&](void*, TzvRefNr, PzvRecordBuffer) {
                            return IdOf(target.data()) == third ? TzvRecordIteratorResult::rirStop
                                                                : TzvRecordIteratorResult::rirContinue;
                          },
                          false, nullptr, false),
            0);
  EXPECT_EQ(c->sbcGetPosition(), P::ippOnKey);
  EXPECT_EQ(IdAt(c), third);
}

TEST_F(ServerTableCursorReadTest, IterationRaisesWhenTheContentLockFails) {
  auto* c = Open<TzvCountingTableCursor>();
  c->FailWith = zvrcLockTimeout;
  int32_t visited = 0;
  try {
    c->sbcIterate(nullptr, TzvKeyIterator(),
                  [&](void*, TzvRefNr, PzvRecordBuffer) {
                    ++visited;
                    return TzvRecordIteratorResult::rirContinue;
                  },
                  false, nullptr, false);
    ADD_FAILURE() << "no exception";
  } catch (const EzvServerEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcLockTimeout);
  }
  EXPECT_EQ(visited, 0);
  EXPECT_EQ(c->Ends, 0);
}

// ---- counts --------------------------------------------------------------------------------------------------------

TEST_F(ServerTableCursorReadTest, CountsAsATable) {
  struct Case {
    const char* Name;
    bool Index;
    C Option;
    bool Range;  // [20, 40]
    bool Filter; // rejects 20
    uint32_t Expected;
  };
  const Case cases[] = {
      {"total records", true, C::rcoTotalRecordCount, true, true, 5},
      {"total keys", true, C::rcoTotalKeyCount, true, true, 5},
      {"ranged keys", true, C::rcoRangedKeyCount, true, false, 3},
      {"ranged keys ignore the filter", true, C::rcoRangedKeyCount, false, true, 5},
      {"ranged keys with both", true, C::rcoRangedKeyCount, true, true, 3},
      {"server filtered", true, C::rcoServerFilteredKeyCount, false, true, 4},
      {"server filtered in the range", true, C::rcoServerFilteredKeyCount, true, true, 2},
      {"client filtered", true, C::rcoClientFilteredKeyCount, true, true, 2},
      {"record order, total", false, C::rcoTotalRecordCount, false, true, 5},
      {"record order, server filtered", false, C::rcoServerFilteredKeyCount, false, true, 4},
      {"record order, ranged", false, C::rcoRangedKeyCount, false, true, 5},
  };
  std::vector<uint8_t> from = Record(table, 20), to = Record(table, 40), key = Record(table, 30), buffer = Buffer();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    auto* c = Open<TzvCountingTableCursor>();
    if (!k.Index) {
      ASSERT_EQ(c->SwitchToIndex(u"", -1, TzvPosnOnRec::porFalse), 0);
    }
    if (k.Range) {
      ASSERT_EQ(c->RangeSet(0, 0, false, from.data(), true, 0, 0, false, to.data(), true), 0);
    }
    TIdFilter filter{c, {20}};
    TzvCallbackFilterDescriptor d(&filter, &TIdFilter::Matches);
    TzvFilterID id = 0;
    if (k.Filter) {
      ASSERT_EQ(c->FilterAddCustom(&d, id, true), 0);
    }
    if (k.Index) {
      ASSERT_EQ(c->SetToKey(A::skaEqualFirst, 0, 0, false, key.data()), 0);
      ASSERT_EQ(c->RecordGetNext(L::zvltNoLock, buffer.data()), 0);
    }
    uint32_t count = 0;
    EXPECT_EQ(c->GetRecordCountEx(k.Option, count, false), 0);
    EXPECT_EQ(count, k.Expected);
    // Position and filters are back as they were.
    if (k.Index) {
      ASSERT_EQ(c->RecordGet(L::zvltNoLock, buffer.data()), 0);
      EXPECT_EQ(IdOf(buffer.data()), 30);
    }
    if (k.Filter) {
      EXPECT_NE(c->Filter(), nullptr);
      EXPECT_TRUE(c->Filter()->Active());
    }
    EXPECT_EQ(c->TimeoutLocks(), 0);
  }
}

TEST_F(ServerTableCursorReadTest, EstimatedCountsAskTheIndex) {
  TzvServerTableCursor* c = Open();
  std::vector<uint8_t> from = Record(table, 20), to = Record(table, 40);
  ASSERT_EQ(c->RangeSet(0, 0, false, from.data(), true, 0, 0, false, to.data(), true), 0);
  uint32_t count = 0;
  EXPECT_EQ(c->GetRecordCountEx(C::rcoRangedKeyCount, count, true), 0);
  EXPECT_GE(count, 1u);
  EXPECT_LE(count, 5u);
  // Without a task starter (the server layer's start registers one; another test of this program may have run it)
  // a count that needs a walk cannot run in the background.
  const TzvServerTaskStarter previous = zvSetServerTaskStarter(nullptr);
  TzvAbstractTaskInfo* task = reinterpret_cast<TzvAbstractTaskInfo*>(1);
  EXPECT_EQ(c->GetRecordCountExAsync(C::rcoRangedKeyCount, task), zvrcCapabilityNotSupported);
  EXPECT_EQ(task, nullptr);
  zvSetServerTaskStarter(previous);
}

// ---- graveyard and LSN check ---------------------------------------------------------------------------------------

class ServerTableCursorCacheInfoTest : public ServerTableCursorReadTest {
protected:
  void SetUp() override {
    ServerTableCursorReadTest::SetUp();
    cacheable = MakeTable(u"Cached", {}, TzvTableScope::tsPersistent, cById,
                          [](TzvServerDataDict* aDict) { aDict->MakeCacheable(true); });
    ASSERT_NE(cacheable, nullptr);
    TzvFieldsDescriptor* f = cacheable->FieldsDescriptor();
    ASSERT_TRUE(f->HasModifyLSNField(modifyLSNField));
    Fill(cacheable, {10, 20, 30, 40, 50}, {}, [&](std::vector<uint8_t>& aRecord, int32_t aId) {
      const int64_t lsn = 1000 + aId;
      f->SetRecordField(modifyLSNField, aRecord.data(), &lsn);
    });
  }
  // Deletions (LSN, reference) entered straight into the graveyard's LSN index.
  void Bury(const std::vector<std::pair<TzvLSN, TzvRefNr>>& aDeaths) {
    PzvCacheableInfo info = nullptr;
    ASSERT_TRUE(cacheable->TableDescriptor()->IsCacheable(info, TzvTableCachingState::tcsCacheable, false));
    TzvBaseIndexEngine* graveyard = cacheable->InternalIndicesEngine()->biseGetIndex(info->ciGraveyardLSNIndex);
    ciFree(info);
    TzvTestTransaction trans(H.Engine->BufferManager());
    for (const auto& [lsn, ref] : aDeaths) {
      uint8_t key[8];
      zvWriteUInt64LE(key, uint64_t(lsn));
      ASSERT_TRUE(graveyard->InsertKey(&trans, key, ref, 0, nullptr));
    }
    trans.Commit();
  }

  TzvServerRootTable* cacheable = nullptr;
  int32_t modifyLSNField = -1;
};

TEST_F(ServerTableCursorCacheInfoTest, DeletedRecordsComeInPortionsFromAnLSN) {
  Bury({{500, 5}, {100, 1}, {300, 3}, {200, 2}, {400, 4}});
  TzvServerTableCursor* c = Open(cacheable);
  struct Step {
    TzvLSN From;
    int32_t Max;
    TzvResult Result;
    std::vector<TzvRefNr> Refs;
    TzvLSN Current; // -1: the table's current LSN
  };
  const Step steps[] = {
      {0, 2, 0, {1, 2}, 200},
      {200, 2, 0, {3, 4}, 400},
      {400, 2, 0, {5}, -1},
      {500, 2, zvrcEndOfTable, {}, 0},
      {0, 100, 0, {1, 2, 3, 4, 5}, -1},
      {250, 1, 0, {3}, 300},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.From) + "/" + std::to_string(s.Max));
    TzvRecordCacheInfos infos;
    TzvLSN current = 77;
    EXPECT_EQ(c->GetDeletedRecords(s.From, infos, s.Max, &current), s.Result);
    std::vector<TzvRefNr> refs;
    for (const TzvRecordCacheInfo& i : infos) {
      refs.push_back(i.rciRefNr);
      EXPECT_EQ(i.rciModifyLSN, i.rciRefNr * 100);
    }
    EXPECT_EQ(refs, s.Refs);
    EXPECT_EQ(current, s.Current >= 0 ? s.Current : c->stcGetCurrentLSN());
  }
  TzvRecordCacheInfos infos;
  TzvLSN current = 0;
  EXPECT_EQ(c->GetDeletedRecords(0, infos, 0, &current), zvrcInvalidParameter);
  // A table without a graveyard.
  EXPECT_EQ(Open()->GetDeletedRecords(0, infos, 5, &current), zvrcNoAssociatedIndex);
}

TEST_F(ServerTableCursorCacheInfoTest, DeletionsThroughACursorAreListedInTheirOrder) {
  auto* writer = Open<TzvGrantingTableCursor>(cacheable);
  std::vector<uint8_t> buffer = Buffer(cacheable);
  for (int32_t id : {40, 20}) {
    SCOPED_TRACE(id);
    std::vector<uint8_t> key = Record(cacheable, id);
    ASSERT_EQ(writer->SetToKey(A::skaEqualFirst, 0, 0, false, key.data()), 0);
    ASSERT_EQ(writer->RecordGetNext(L::zvltNoLock, buffer.data()), 0);
    ASSERT_EQ(writer->RecordDelete(buffer.data(), 0), 0) << zvStringToUtf8(LastMessage());
  }
  TzvServerTableCursor* reader = Open(cacheable);
  TzvRecordCacheInfos infos;
  TzvLSN current = 0;
  ASSERT_EQ(reader->GetDeletedRecords(0, infos, 10, &current), 0);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].rciRefNr, refNrs[cacheable][40]);
  EXPECT_EQ(infos[1].rciRefNr, refNrs[cacheable][20]);
  EXPECT_LT(infos[0].rciModifyLSN, infos[1].rciModifyLSN);
  ASSERT_EQ(reader->GetDeletedRecords(infos[0].rciModifyLSN, infos, 10, &current), 0);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].rciRefNr, refNrs[cacheable][20]);
  // A deleted record's LSN is no longer found.
  TzvLSN lsn = 1020;
  TzvRefNr ref = 0;
  EXPECT_EQ(reader->ContainsLSNRefNr(lsn, ref), zvrcRecordNotFound);
}

TEST_F(ServerTableCursorCacheInfoTest, ContainsLSNRefNrMatchesBothWays) {
  TzvServerTableCursor* c = Open(cacheable);
  const TzvRefNr r30 = refNrs[cacheable][30];
  struct Case {
    const char* Name;
    TzvLSN LSN;
    TzvRefNr Ref;
    TzvResult Result;
    TzvLSN OutLSN;
    TzvRefNr OutRef;
  };
  const Case cases[] = {
      {"nothing asked", 0, 0, zvrcNoCurrentRecord, 0, 0},
      {"LSN gives the reference", 1030, 0, 0, 1030, r30},
      {"LSN and its reference", 1030, r30, 0, 1030, r30},
      {"LSN of another record", 1040, r30, zvrcRecordDeleted, 1040, r30},
      {"unknown LSN", 999, 0, zvrcRecordNotFound, 999, 0},
      {"reference gives the LSN", 0, r30, 0, 1030, r30},
      {"unknown reference", 0, r30 + 1000000, zvrcRecordNotFound, 0, r30 + 1000000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    TzvLSN lsn = k.LSN;
    TzvRefNr ref = k.Ref;
    EXPECT_EQ(c->ContainsLSNRefNr(lsn, ref), k.Result);
    EXPECT_EQ(lsn, k.OutLSN);
    EXPECT_EQ(ref, k.OutRef);
  }
  // A table without those indices.
  TzvLSN lsn = 5;
  TzvRefNr ref = 0;
  EXPECT_EQ(Open()->ContainsLSNRefNr(lsn, ref), zvrcNoAssociatedIndex);
}

} // namespace

#include "zvsrServerTableCursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "zvTestFreeGuard.h"
#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdFakeSession.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdTestRoot.h"
#include "zvsrBlobHandlerBase.h"
#include "zvsrIndexEngine.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerCursorTestDouble.h"
#include "zvsrServerTableHarness.h"
#include "zvsrTableCursorFixture.h"

namespace {

using A = TzvSearchKeyAction;
using P = TzvIndexPathPosition;

class ServerTableCursorTest : public TzvTableCursorFixture {
protected:
  // A table with the two fields and no indices at all.
  TzvServerRootTable* PlainTable(const TzvString& aName) {
    auto dict = TzvServerTableHarness::NewDictionary();
    dict->RemoveIndicesDescriptor();
    TzvResult r = -1;
    TzvServerRootTable* t = H.CreateTable(aName, dict.get(), {}, TzvTableScope::tsPersistent, &r);
    EXPECT_EQ(r, 0) << zvStringToUtf8(LastMessage());
    return t;
  }
  // Changes the stored dictionary of table aName through aChange, then closes and opens the table again, so that
  // the table is built from what its files now say.
  template <class F> TzvServerRootTable* Rewritten(TzvServerRootTable* aTable, const TzvString& aName, F&& aChange) {
    TzvServerDataDict* dict = aTable->Dictionary();
    dict->ForceOffReadOnly();
    aChange(dict);
    dict->ForceOnReadOnly();
    {
      TzvTestTransaction trans(H.Engine->BufferManager());
      dict->WriteToFile(aTable->StreamEngine(), &trans, 47500);
      trans.Commit();
    }
    aTable->Free();
    TzvResult r = -1;
    TzvServerRootTable* t = H.OpenTable(aName, &r);
    EXPECT_EQ(r, 0) << zvStringToUtf8(LastMessage());
    return t;
  }
};

// ---- creation ------------------------------------------------------------------------------------------------------

TEST_F(ServerTableCursorTest, CreationJoinsTheTableWithAUniquePseudoReference) {
  const int32_t before = table->CursorCount();
  TzvServerTableCursor* a = Open();
  TzvServerTableCursor* b = Open();
  EXPECT_EQ(table->CursorCount(), before + 2);
  for (TzvServerTableCursor* c : {a, b}) {
    EXPECT_EQ(static_cast<uint64_t>(c->SelfRefNr()) >> 32, 0x7FFFFFFFu);
    EXPECT_EQ(static_cast<uint32_t>(c->SelfRefNr()), c->PersistentHandle());
  }
  EXPECT_NE(a->SelfRefNr(), b->SelfRefNr());
  // The default index, at the beginning; its ID; the names of the table.
  int32_t index = -2;
  EXPECT_EQ(a->GetIndexID(index), 0);
  EXPECT_EQ(index, cById);
  EXPECT_EQ(a->sbcGetPosition(), P::ippBof);
  EXPECT_EQ(a->FullName(), u"Orders");
  EXPECT_EQ(a->RootName(), u"Orders");
  EXPECT_EQ(a->TableDescriptor(), table->TableDescriptor());
  // A table without BLOB fields gets the null BLOB handler.
  EXPECT_NE(dynamic_cast<TzvNullBlobHandler*>(a->BlobHandler()), nullptr);

  // Destruction releases the cursor's record locks and leaves the table's list.
  const TzvRefNr record = refNrs[table][20];
  ASSERT_EQ(table->Locks().GetRecordLock(nullptr, a, record, true, nullptr), TzvLockResult::lrGrantedNew);
  EXPECT_NE(table->Locks().GetRecordLock(nullptr, b, record, true, nullptr), TzvLockResult::lrGrantedNew);
  a->Free();
  cursors[0] = nullptr;
  EXPECT_EQ(table->CursorCount(), before + 1);
  EXPECT_EQ(table->Locks().GetRecordLock(nullptr, b, record, true, nullptr), TzvLockResult::lrGrantedNew);
  table->Locks().ReleaseRecordLock(b, record, nullptr);
}

TEST_F(ServerTableCursorTest, AskedIndexMustExistOnlyTheDefaultFallsBack) {
  struct Case {
    const char* Name;
    const char16_t* IndexName;
    int32_t IndexID;
    TzvResult Expected; // 0: opens
    int32_t Index;
  };
  const Case cases[] = {
      {"default", u"", -1, 0, cById},
      {"by number", u"", cByNameId, 0, cByNameId},
      {"by name", u"ByNameId", -1, 0, cByNameId},
      {"unknown name", u"NoSuchIndex", -1, zvrcIndexNotFound, 0},
      {"number too large", u"", 7, zvrcIndexNotFound, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const int32_t before = table->CursorCount();
    try {
      TzvServerTableCursor* cursor = Open(nullptr, c.IndexName, c.IndexID);
      EXPECT_EQ(c.Expected, 0);
      int32_t index = -2;
      cursor->GetIndexID(index);
      EXPECT_EQ(index, c.Index);
    } catch (const EzvBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), c.Expected);
      EXPECT_EQ(table->CursorCount(), before); // the failed cursor was freed and left the table
    }
  }
}

TEST_F(ServerTableCursorTest, WithoutAnIndicesEngineOnlyNoIndexExists) {
  TzvServerRootTable* plain = PlainTable(u"Plain");
  ASSERT_NE(plain, nullptr);
  ASSERT_EQ(plain->IndicesEngine(), nullptr);
  TzvServerTableCursor* c = Open(plain);
  int32_t index = -2;
  c->GetIndexID(index);
  EXPECT_EQ(index, -1);
  struct Case {
    const char16_t* Name;
    int32_t Id;
    TzvResult Expected;
  };
  for (const Case& k : {Case{u"", -1, 0}, Case{u"", 0, 0}, Case{u"", 1, zvrcIndexNotFound},
                        Case{u"", -2, zvrcIndexNotFound}, Case{u"ById", -1, zvrcIndexNotFound}}) {
    SCOPED_TRACE(k.Id);
    EXPECT_EQ(c->SwitchToIndex(k.Name, k.Id, TzvPosnOnRec::porFalse), k.Expected);
  }
  EXPECT_THROW(Open(plain, u"", 1), EzvBaseException);
}

// Files whose text keys were sorted under other collation tables than this system's: the table is stored with a
// locale whose recorded sort version this system does not have.
TEST_F(ServerTableCursorTest, IndicesSortedUnderAnotherSortVersion) {
  TzvServerRootTable* foreign = MakeTable(u"Foreign", {1, 2, 3});
  ASSERT_NE(foreign, nullptr);
  // A locale descriptor as read from such files: English (US) with a sort version no system has.
  const TzvBytes stored = zvTestWrite([](TzvWriter& w) {
    w.WriteInteger(3);
    w.WriteListBegin();
    w.WriteListEnd();
    w.WriteInteger(0);
    w.WriteString(u"");
    w.WriteInteger(2);    // version
    w.WriteInteger(1033); // locale
    for (int i = 0; i < 5; ++i) w.WriteBoolean(false);
    w.WriteInteger(0); // storage code page
    w.WriteBoolean(true);
    w.WriteInteger(static_cast<int32_t>(0xDEAD0000u));
    w.WriteInteger(0);
    w.WriteInteger(1033);
    w.WriteGuid(TzvGuid{});
  });
  foreign = Rewritten(foreign, u"Foreign", [&](TzvServerDataDict* aDict) {
    TzvLocaleDescriptor* locale = aDict->AddLocaleDescriptor();
    zvTestRead(stored, [&](TzvReader& r) { locale->LoadFromReader(r); });
  });
  ASSERT_NE(foreign, nullptr);
  ASSERT_TRUE(foreign->IndicesEngine()->NLSVersionChanged());

  // The default index (numbers only) still serves reads; every write asks for the table to be packed.
  TzvServerTableCursor* c = Open(foreign);
  EXPECT_TRUE(c->IsReadOnly());
  EXPECT_EQ(c->AutoIncSet(9), zvrcHigherTableLevel);
  EXPECT_EQ(LastMessage(), u"Table contains one or more indices where NLS version of stored keys differs from "
                           u"current NLS version. Table must be packed to enable write access");
  int32_t index = -2;
  c->GetIndexID(index);
  EXPECT_EQ(index, cById);

  // The index over the text field cannot be used: neither switched to nor asked for at the open.
  const TzvString unusable = u"Current NLS version differs from NLS version of stored keys. Table must be packed "
                             u"before index can be used";
  EXPECT_EQ(c->SwitchToIndex(u"ByNameId", -1, TzvPosnOnRec::porFalse), zvrcHigherTableLevel);
  EXPECT_EQ(LastMessage(), unusable);
  c->GetIndexID(index);
  EXPECT_EQ(index, cById);
  const int32_t before = foreign->CursorCount();
  try {
    Open(foreign, u"ByNameId");
    ADD_FAILURE() << "opened on an index sorted under another version";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcHigherTableLevel);
    EXPECT_NE(e.Message().find(unusable), TzvString::npos) << zvStringToUtf8(e.Message());
  }
  EXPECT_EQ(foreign->CursorCount(), before);
}

// Marks a table descriptor as a cache table whatever its fields, as a damaged or hand-made dictionary may say.
struct TzvCachingStateForcer : TzvBaseTableDescriptor {
  static void MarkIsCache(TzvBaseTableDescriptor* aDescriptor) {
    (aDescriptor->*(&TzvCachingStateForcer::SetCachingState))(TzvTableCachingState::tcsIsCache);
  }
};

// A table stored as a cache table whose fields and indices do not make one (no modification LSN field, no index
// over it): no cursor opens on it, and the refused cursor leaves nothing behind in the table.
TEST_F(ServerTableCursorTest, CacheTableThatCannotBeCachedOpensNoCursor) {
  TzvServerRootTable* cache = PlainTable(u"Cache");
  ASSERT_NE(cache, nullptr);
  cache = Rewritten(cache, u"Cache", [](TzvServerDataDict* aDict) { TzvCachingStateForcer::MarkIsCache(aDict); });
  ASSERT_NE(cache, nullptr);
  ASSERT_EQ(cache->TableDescriptor()->CachingState(), TzvTableCachingState::tcsIsCache);
  try {
    Open(cache);
    ADD_FAILURE() << "a cursor opened on a cache table that cannot be cached";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), 10756);
    EXPECT_NE(e.Message().find(u"Cache Table is not Cacheable"), TzvString::npos) << zvStringToUtf8(e.Message());
  }
  EXPECT_EQ(cache->CursorCount(), 0);
}

TEST_F(ServerTableCursorTest, IndexSwitchKeepsEverythingOnFailure) {
  TzvServerTableCursor* c = Open();
  std::vector<uint8_t> from = RecordKey(20), to = RecordKey(40);
  ASSERT_EQ(c->RangeSet(0, 0, false, from.data(), true, 0, 0, false, to.data(), true), 0);
  ASSERT_EQ(c->SetToKey(A::skaGreaterEqual, 0, 0, false, from.data()), 0);
  TzvBaseIndexPath* path = c->IndexPath();
  const P position = path->Position;

  EXPECT_EQ(c->SwitchToIndex(u"NoSuchIndex", -1, TzvPosnOnRec::porFalse), zvrcIndexNotFound);
  EXPECT_EQ(c->SwitchToIndex(u"", 99, TzvPosnOnRec::porFalse), zvrcIndexNotFound);
  // Positioning on the current record needs the record read, which a cursor that reads nothing cannot do.
  EXPECT_EQ(c->SwitchToIndex(u"", cByNameId, TzvPosnOnRec::porTrue), zvrcNoCurrentRecord);
  int32_t index = -2;
  c->GetIndexID(index);
  EXPECT_EQ(index, cById);
  EXPECT_EQ(c->IndexPath(), path);
  EXPECT_EQ(path->Position, position);
  EXPECT_TRUE(c->RangeStart().riValid);
  EXPECT_TRUE(c->RangeEnd().riValid);

  // porTry gives positioning up; a successful switch clears the range and starts at the beginning.
  EXPECT_EQ(c->SwitchToIndex(u"", cByNameId, TzvPosnOnRec::porTry), 0);
  c->GetIndexID(index);
  EXPECT_EQ(index, cByNameId);
  EXPECT_FALSE(c->RangeStart().riValid);
  EXPECT_FALSE(c->RangeEnd().riValid);
  EXPECT_EQ(c->sbcGetPosition(), P::ippBof);
  EXPECT_EQ(c->SwitchToIndex(u"", -1, TzvPosnOnRec::porFalse), 0);
  c->GetIndexID(index);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(c->KeyEngine(), nullptr);
}

TEST_F(ServerTableCursorTest, KeyFilterIsDeactivatedAndFollowsTheIndex) {
  TzvServerTableCursor* c = Open();
  bool pass = true;
  TzvCallbackFilterDescriptor d(&pass, [](void* aCookie, const void*) { return *static_cast<bool*>(aCookie); });
  TzvKeyFilterID id = 0;
  ASSERT_EQ(c->KeyFilterAddCustom(&d, id), 0);
  ASSERT_EQ(c->KeyFilterActivate(id), 0);
  IzvFieldsSource* keyFields = c->sbcGetKeyFieldsSource();
  EXPECT_EQ(keyFields->GetFieldCount(), 1);
  EXPECT_EQ(keyFields->GetCursor(), c);
  EXPECT_EQ(c->SwitchToIndex(u"ByNameId", -1, TzvPosnOnRec::porFalse), 0);
  EXPECT_FALSE(c->KeyFilter()->Active());
  EXPECT_EQ(keyFields->GetFieldCount(), 2);
  ASSERT_EQ(c->KeyFilterActivate(id), 0);
  // Also a failing switch deactivates it.
  EXPECT_EQ(c->SwitchToIndex(u"", cById, TzvPosnOnRec::porTrue), zvrcNoCurrentRecord);
  EXPECT_FALSE(c->KeyFilter()->Active());
  EXPECT_EQ(c->SwitchToIndex(u"", -1, TzvPosnOnRec::porFalse), 0);
  EXPECT_EQ(keyFields->GetFieldCount(), 0);
}

TEST_F(ServerTableCursorTest, LastCursorOfAnUnnamedTemporaryTableFreesIt) {
  TzvServerRootTable* temp = MakeTable(u"", {1, 2}, TzvTableScope::tsTempUnnamed);
  ASSERT_NE(temp, nullptr);
  // Unnamed tables are listed apart from the named ones.
  const int32_t tables = H.Folder->UnnamedCount();
  TzvServerTableCursor* first = Open(temp);
  TzvServerTableCursor* second = Open(temp);
  cursors.pop_back();
  cursors.pop_back();
  first->Free();
  EXPECT_EQ(H.Folder->UnnamedCount(), tables);
  second->Free();
  EXPECT_EQ(H.Folder->UnnamedCount(), tables - 1);
}

// ---- positioning by key --------------------------------------------------------------------------------------------

TEST_F(ServerTableCursorTest, PositioningByKey) {
  struct Case {
    const char* Name;
    A Action;
    int32_t Key;
    TzvResult Result;
    P Position;
    int32_t Id; // the record the path refers to (-1: none)
  };
  const Case cases[] = {
      {"equal first, found", A::skaEqualFirst, 30, 0, P::ippOnCrackBefore, 30},
      {"equal last, found", A::skaEqualLast, 30, 0, P::ippOnCrackAfter, 30},
      {"greater or equal, between", A::skaGreaterEqual, 25, 0, P::ippOnCrackBefore, 30},
      {"greater", A::skaGreater, 30, 0, P::ippOnCrackBefore, 40},
      {"smaller or equal, between", A::skaSmallerEqual, 25, 0, P::ippOnCrackAfter, 20},
      {"smaller", A::skaSmaller, 30, 0, P::ippOnCrackAfter, 20},
      {"equal first, missing", A::skaEqualFirst, 25, zvrcRecordNotFound, P::ippEof, -1},
      {"equal last, missing", A::skaEqualLast, 25, zvrcRecordNotFound, P::ippBof, -1},
      {"greater, none", A::skaGreater, 50, 0, P::ippEof, -1},
      {"smaller, none", A::skaSmaller, 10, 0, P::ippBof, -1},
  };
  TzvServerTableCursor* c = Open();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    std::vector<uint8_t> key = RecordKey(k.Key);
    EXPECT_EQ(c->SetToKey(k.Action, 0, 0, false, key.data()), k.Result);
    EXPECT_EQ(c->sbcGetPosition(), k.Position);
    if (k.Id >= 0) {
      EXPECT_EQ(IdAt(c), k.Id);
    }
  }
  // Without an index: 10764.
  ASSERT_EQ(c->SwitchToIndex(u"", -1, TzvPosnOnRec::porFalse), 0);
  std::vector<uint8_t> key = RecordKey(30);
  EXPECT_EQ(c->SetToKey(A::skaEqualFirst, 0, 0, false, key.data()), zvrcNoAssociatedIndex);
}

TEST_F(ServerTableCursorTest, PositioningByKeyRespectsTheRange) {
  TzvServerTableCursor* c = Open();
  std::vector<uint8_t> from = RecordKey(20), to = RecordKey(40), below = RecordKey(10), above = RecordKey(50),
                       inside = RecordKey(30);
  ASSERT_EQ(c->RangeSet(0, 0, false, from.data(), true, 0, 0, false, to.data(), false), 0);
  EXPECT_EQ(c->sbcGetPosition(), P::ippBof);
  EXPECT_EQ(c->SetToKey(A::skaEqualFirst, 0, 0, false, below.data()), zvrcRecordNotFound);
  EXPECT_EQ(c->sbcGetPosition(), P::ippBof);
  EXPECT_EQ(c->SetToKey(A::skaEqualLast, 0, 0, false, above.data()), zvrcRecordNotFound);
  EXPECT_EQ(c->sbcGetPosition(), P::ippEof);
  EXPECT_EQ(c->SetToKey(A::skaEqualFirst, 0, 0, false, to.data()), zvrcRecordNotFound); // exclusive end
  EXPECT_EQ(c->SetToKey(A::skaGreaterEqual, 0, 0, false, above.data()), 0);
  EXPECT_EQ(c->sbcGetPosition(), P::ippEof);
  EXPECT_EQ(c->SetToKey(A::skaEqualFirst, 0, 0, false, inside.data()), 0);
  EXPECT_EQ(IdAt(c), 30);

  // Both keys nil: no range, at the beginning.
  EXPECT_EQ(c->RangeSet(0, 0, false, nullptr, true, 0, 0, false, nullptr, true), 0);
  EXPECT_FALSE(c->RangeStart().riValid);
  EXPECT_FALSE(c->RangeEnd().riValid);
  EXPECT_EQ(c->sbcGetPosition(), P::ippBof);
  // Without an index a range fails and leaves none.
  ASSERT_EQ(c->SwitchToIndex(u"", -1, TzvPosnOnRec::porFalse), 0);
  EXPECT_EQ(c->RangeSet(0, 0, false, from.data(), true, 0, 0, false, to.data(), true), zvrcNoAssociatedIndex);
  EXPECT_FALSE(c->RangeStart().riValid);
}

// ---- bookmarks, saved paths and other cursors ----------------------------------------------------------------------

TEST_F(ServerTableCursorTest, BookmarksReturnAndForgedOnesStayInTheRange) {
  TzvServerTableCursor* c = Open();
  uint32_t size = 0;
  ASSERT_EQ(c->sbcGetBookmarkSize(size), 0);
  ASSERT_GT(size, 0u);
  std::vector<uint8_t> record = Record(table, 40);
  ASSERT_EQ(c->IndexPath()->SetToRecord(record.data(), refNrs[table][40]), 0);
  std::vector<uint8_t> bookmark(size);
  ASSERT_EQ(c->GetBookmark(bookmark.data(), size), 0);
  c->SetToBegin();
  ASSERT_EQ(c->SetToBookmark(bookmark.data(), size), 0);
  EXPECT_EQ(c->sbcGetPosition(), P::ippOnKey);
  EXPECT_EQ(IdAt(c), 40);

  // A bookmark of another index (or table layout) does not match.
  TzvServerTableCursor* other = Open(nullptr, u"ByNameId");
  uint32_t otherSize = 0;
  other->sbcGetBookmarkSize(otherSize);
  std::vector<uint8_t> big(std::max(size, otherSize));
  std::memcpy(big.data(), bookmark.data(), size);
  EXPECT_EQ(other->SetToBookmark(big.data(), otherSize), zvrcBookmarksMismatch);

  // A well-formed bookmark of a record outside the range lands at the range's end, never on the record.
  std::vector<uint8_t> from = RecordKey(10), to = RecordKey(30);
  ASSERT_EQ(c->RangeSet(0, 0, false, from.data(), true, 0, 0, false, to.data(), true), 0);
  ASSERT_EQ(c->SetToBookmark(bookmark.data(), size), 0);
  EXPECT_EQ(c->sbcGetPosition(), P::ippEof);
  // A damaged one is refused.
  bookmark[size - 1] ^= 0xFF;
  EXPECT_EQ(c->SetToBookmark(bookmark.data(), size), zvrcBookmarksMismatch);
}

// A cursor whose index path is gone, as after a failed switch to no index.
class TzvPathlessTableCursor : public TzvServerTableCursor {
public:
  using TzvServerTableCursor::TzvServerTableCursor;
  void DropPath() { zvFreeAndNil(stcIndexPath); }
};

TEST_F(ServerTableCursorTest, BookmarksWithoutAPath) {
  auto* c = Open<TzvPathlessTableCursor>();
  uint32_t size = 0;
  ASSERT_EQ(c->sbcGetBookmarkSize(size), 0);
  ASSERT_GT(size, 24u);
  std::vector<uint8_t> bookmark(size);
  ASSERT_EQ(c->GetBookmark(bookmark.data(), size), 0);
  c->DropPath();
  EXPECT_EQ(c->sbcGetBookmarkSize(size), 0);
  EXPECT_EQ(size, 24u);
  EXPECT_EQ(c->GetBookmark(bookmark.data(), size), zvrcNoCurrentRecord);
  EXPECT_EQ(c->SetToBookmark(bookmark.data(), size), zvrcNoCurrentRecord);
}

// Bookmarks are client input: one with a correct checksum but made up fields must never put the cursor on a record
// outside its index or range.
TEST_F(ServerTableCursorTest, ForgedBookmarksNeverLandOutsideTheRange) {
  // Header layout of a bookmark: hash, index ID, position, key valid, deleted, reference number, key length, key.
  constexpr size_t cPosition = 8, cKeyValid = 9, cRefNr = 12, cKey = 24;
  TzvServerTableCursor* c = Open();
  uint32_t size = 0;
  ASSERT_EQ(c->sbcGetBookmarkSize(size), 0);
  auto bookmarkOf = [&](int32_t aId) {
    std::vector<uint8_t> record = Record(table, aId);
    EXPECT_EQ(c->IndexPath()->SetToRecord(record.data(), refNrs[table][aId]), 0);
    std::vector<uint8_t> b(size);
    EXPECT_EQ(c->GetBookmark(b.data(), size), 0);
    return b;
  };
  const std::vector<uint8_t> inside = bookmarkOf(20), outside = bookmarkOf(40);
  std::vector<uint8_t> from = RecordKey(10), to = RecordKey(30);
  ASSERT_EQ(c->RangeSet(0, 0, false, from.data(), true, 0, 0, false, to.data(), true), 0);

  struct Case {
    const char* Name;
    std::vector<uint8_t> Base;
    int Position;      // -1 keeps the position
    int KeyValid;      // -1 keeps the flag
    int32_t RefNrOfId; // 0 keeps the reference number
    TzvResult Expected;
  };
  const int onKey = static_cast<int>(P::ippOnKey), crackAfter = static_cast<int>(P::ippOnCrackAfter);
  const std::vector<Case> cases = {
      {"genuine, inside", inside, -1, -1, 0, 0},
      {"genuine, outside", outside, -1, -1, 0, 0},
      {"outside record without a key", outside, onKey, 0, 0, 0},
      {"crack beside an outside record without a key", outside, crackAfter, 0, 0, 0},
      {"inside key without a key flag, outside reference", inside, onKey, 0, 40, 0},
      {"outside key, inside reference", outside, -1, -1, 20, 0},
      {"inside key, outside reference", inside, -1, -1, 40, 0},
      {"unknown position", inside, 0, -1, 0, zvrcBookmarksMismatch},
      {"position beyond the last", inside, 9, -1, 0, zvrcBookmarksMismatch},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    std::vector<uint8_t> b = k.Base;
    if (k.Position >= 0) b[cPosition] = static_cast<uint8_t>(k.Position);
    if (k.KeyValid >= 0) b[cKeyValid] = static_cast<uint8_t>(k.KeyValid);
    if (k.RefNrOfId != 0) std::memcpy(b.data() + cRefNr, &refNrs[table][k.RefNrOfId], sizeof(TzvRefNr));
    TzvBookmarkHandler::UpdateHash(b.data());
    c->SetToBegin();
    EXPECT_EQ(c->SetToBookmark(b.data(), size), k.Expected);
    // Where the bookmark left the cursor, and where the index puts it on the next revalidation, is never a record
    // outside the range, nor one whose key the bookmark misnamed.
    for (int step = 0; step < 2; ++step) {
      SCOPED_TRACE(step == 0 ? "after the bookmark" : "revalidated");
      if (step == 1) c->stcValidatePosition();
      const P at = c->sbcGetPosition();
      EXPECT_NE(at, P::ippUnknown);
      if (at == P::ippOnKey || at == P::ippOnCrackBefore || at == P::ippOnCrackAfter) {
        ASSERT_TRUE(c->IndexPath()->KeyValid);
        if (at == P::ippOnKey && step == 1) {
          const int32_t id = IdAt(c);
          EXPECT_TRUE(id >= 10 && id <= 30) << id;
          std::vector<uint8_t> key(static_cast<size_t>(size) - cKey);
          std::vector<uint8_t> record = Record(table, id);
          ASSERT_EQ(c->BuildKey(record.data(), key.data(), true), 0);
          EXPECT_EQ(std::memcmp(key.data(), c->IndexPath()->Key, key.size()), 0);
        }
      }
    }
  }
}

TEST_F(ServerTableCursorTest, SavedPathsAndOtherCursors) {
  TzvServerTableCursor* c = Open();
  EXPECT_EQ(c->RestorePath(), zvrcNoCurrentRecord);
  std::vector<uint8_t> key = RecordKey(30);
  ASSERT_EQ(c->SetToKey(A::skaEqualFirst, 0, 0, false, key.data()), 0);
  EXPECT_EQ(c->SavePath(), 0);
  c->SetToEnd();
  EXPECT_EQ(c->RestorePath(), 0);
  EXPECT_EQ(IdAt(c), 30);
  EXPECT_EQ(c->RestorePath(), zvrcNoCurrentRecord);

  // Another cursor of the same table and index takes the position; other tables, sessions and kinds are refused.
  TzvServerTableCursor* same = Open();
  EXPECT_EQ(same->SetToCursor(c), 0);
  EXPECT_EQ(IdAt(same), 30);
  TzvServerRootTable* items = MakeTable(u"Items", {1});
  EXPECT_EQ(same->SetToCursor(Open(items)), zvrcDifferentTableCursor);
  TzvFakeSession* otherSession = zvOpenFakeSession(*fake);
  auto* otherContext = zvCreateServerObject<TzvCursorTestTransContext>(otherSession, 5000u, H.Engine->BufferManager());
  TzvFakeDatabase* otherDatabase = otherSession->OpenFakeDatabase(u"Other", otherContext);
  TzvServerTableCursor* foreign =
      Open(nullptr, u"", -1, TzvShareMode::smShared, TzvOpenMode::omReadWrite, otherDatabase);
  EXPECT_EQ(same->SetToCursor(foreign), zvrcDifferentSessions);
  TzvDataDictionary plain;
  zvBuildFakeCursorTable(plain);
  TzvScriptedServerCursor* notATableCursor =
      zvCreateServerObject<TzvScriptedServerCursor>(database, &plain, TzvOpenMode::omReadWrite);
  EXPECT_EQ(same->SetToCursor(notATableCursor), zvrcInvalidHandle);
  notATableCursor->Free();
  foreign->Free();
  cursors.pop_back();
  otherSession->Close();
  EXPECT_EQ(IdAt(same), 30);
}

TEST_F(ServerTableCursorTest, DuplicateKeepsPositionRangeAndFilter) {
  TzvServerTableCursor* c = Open(nullptr, u"ByNameId");
  std::vector<uint8_t> from = RecordKey(20), to = RecordKey(40), key = RecordKey(30);
  ASSERT_EQ(c->RangeSet(0, 0, false, from.data(), true, 0, 0, false, to.data(), false), 0);
  ASSERT_EQ(c->SetToKey(A::skaEqualFirst, 0, 0, false, key.data()), 0);
  bool pass = false;
  TzvCallbackFilterDescriptor d(&pass, [](void* aCookie, const void*) { return *static_cast<bool*>(aCookie); });
  TzvFilterID id = 0;
  ASSERT_EQ(c->FilterAddCustom(&d, id, true), 0);

  TzvAbstractCursor* copy = nullptr;
  ASSERT_EQ(c->Duplicate(TzvOpenMode::omReadWrite, copy), 0);
  auto* dup = dynamic_cast<TzvServerTableCursor*>(copy);
  ASSERT_NE(dup, nullptr);
  cursors.push_back(dup);
  int32_t index = -2;
  dup->GetIndexID(index);
  EXPECT_EQ(index, cByNameId);
  EXPECT_EQ(dup->sbcGetPosition(), c->sbcGetPosition());
  EXPECT_EQ(dup->IndexPath()->RefNr, c->IndexPath()->RefNr);
  EXPECT_TRUE(dup->RangeStart().riValid);
  EXPECT_TRUE(dup->RangeEnd().riExclusive);
  EXPECT_EQ(dup->KeyEngine()->CompareKey(dup->RangeEnd().riKey, c->RangeEnd().riKey), 0);
  ASSERT_NE(dup->Filter(), nullptr);
  EXPECT_NE(dup->Filter(), c->Filter());
  EXPECT_FALSE(dup->Filter()->MatchesBuffer(key.data()));
  // A read-only cursor duplicates read-only.
  TzvServerTableCursor* readOnly = Open(nullptr, u"", -1, TzvShareMode::smShared, TzvOpenMode::omReadOnly);
  ASSERT_EQ(readOnly->Duplicate(TzvOpenMode::omReadWrite, copy), 0);
  cursors.push_back(static_cast<TzvServerTableCursor*>(copy));
  EXPECT_EQ(static_cast<TzvServerTableCursor*>(copy)->OpenMode(), TzvOpenMode::omReadOnly);
}

// ---- record order without an index ---------------------------------------------------------------------------------

// The filter of the test below: records whose ID equals the cookie's.
struct TCursorIdFilter {
  TzvFieldsDescriptor* Fields;
  int32_t Id;
  static bool Matches(void* aCookie, const void* aRecord) {
    auto* self = static_cast<TCursorIdFilter*>(aCookie);
    int32_t id = 0;
    std::memcpy(&id, self->Fields->GetRecordFieldForFilter(0, aRecord), 4);
    return id == self->Id;
  }
};

TEST_F(ServerTableCursorTest, RecordNumbersAndFiltersWithAndWithoutAnIndex) {
  zvRequestDeadline().Deadline = zvcNoDeadline;
  for (int32_t index : {-1, cById}) {
    SCOPED_TRACE(index);
    TzvServerTableCursor* c = Open();
    ASSERT_EQ(c->SwitchToIndex(u"", index, TzvPosnOnRec::porFalse), 0);
    for (bool flip : {false, true}) {
      for (uint32_t p = 1; p <= 5; ++p) {
        SCOPED_TRACE(std::to_string(p) + (flip ? " flipped" : ""));
        ASSERT_EQ(c->RecNoSet(p, flip), 0);
        EXPECT_EQ(c->sbcGetPosition(), P::ippOnKey);
        if (index >= 0) {
          EXPECT_EQ(IdAt(c), static_cast<int32_t>(flip ? 60 - 10 * p : 10 * p));
        }
        uint32_t got = 0;
        EXPECT_EQ(c->RecNoGet(got, flip), 0);
        EXPECT_EQ(got, p);
      }
    }
    EXPECT_EQ(c->RecNoSet(6, false), zvrcEndOfTable);
    EXPECT_EQ(c->sbcGetPosition(), P::ippEof);

    // The first record passing the filter, in both directions; none: 8709.
    TCursorIdFilter filter{table->FieldsDescriptor(), 30};
    TzvCallbackFilterDescriptor d(&filter, &TCursorIdFilter::Matches);
    for (bool forward : {true, false}) {
      SCOPED_TRACE(forward);
      EXPECT_EQ(c->SetToFilter(&d, nullptr, forward), 0);
      EXPECT_EQ(IdAt(c), 30);
    }
    filter.Id = 35;
    EXPECT_EQ(c->SetToFilter(&d, nullptr, true), zvrcNoCurrentRecord);
    if (index >= 0) {
      // With an index the search stays inside the range.
      std::vector<uint8_t> from = RecordKey(40), to = RecordKey(50);
      ASSERT_EQ(c->RangeSet(0, 0, false, from.data(), true, 0, 0, false, to.data(), true), 0);
      filter.Id = 30;
      EXPECT_EQ(c->SetToFilter(&d, nullptr, true), zvrcNoCurrentRecord);
      filter.Id = 50;
      EXPECT_EQ(c->SetToFilter(&d, nullptr, false), 0);
      EXPECT_EQ(IdAt(c), 50);
    }
  }
  zvRequestDeadline().Deadline = 0;
}

// ---- keys ----------------------------------------------------------------------------------------------------------

TEST_F(ServerTableCursorTest, CompareKeysAndHasKey) {
  TzvServerTableCursor* c = Open(nullptr, u"ByNameId");
  std::vector<uint8_t> a = RecordKey(30, "m"), b = RecordKey(20, "m"), z = RecordKey(1, "z");
  struct Case {
    const char* Name;
    std::vector<uint8_t>* Left;
    std::vector<uint8_t>* Right;
    int32_t FieldCount;
    TzvValueRelationship Expected;
  };
  const Case cases[] = {
      {"whole keys", &a, &b, 0, 1},
      {"first field only", &a, &b, 1, 0},
      {"other first field", &a, &z, 1, -1},
      {"same", &a, &a, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    TzvValueRelationship result = 9;
    EXPECT_EQ(c->CompareKeys(k.FieldCount, 0, false, k.Left->data(), false, k.Right->data(), result), 0);
    EXPECT_EQ(result, k.Expected);
  }
  // A direct key against a record.
  PzvKeyBuffer key = c->KeyEngine()->AllocKey();
  ASSERT_EQ(c->BuildKey(a.data(), key, true), 0);
  TzvValueRelationship result = 9;
  EXPECT_EQ(c->CompareKeys(0, 0, true, key, false, a.data(), result), 0);
  EXPECT_EQ(result, 0);
  c->KeyEngine()->FreeKey(key);

  // sacHasKey compares the first key field only and moves to the key found.
  TzvVariant name(TzvString(u"n40"));
  EXPECT_TRUE(c->sacHasKey(1, name));
  EXPECT_EQ(IdAt(c), 40);
  TzvVariant missing(TzvString(u"q"));
  EXPECT_FALSE(c->sacHasKey(1, missing));

  ASSERT_EQ(c->SwitchToIndex(u"", -1, TzvPosnOnRec::porFalse), 0);
  EXPECT_EQ(c->CompareKeys(0, 0, false, a.data(), false, b.data(), result), zvrcNoAssociatedIndex);
  EXPECT_EQ(result, 0);
}

// ---- content lock, transaction state and write frame ---------------------------------------------------------------

TEST_F(ServerTableCursorTest, ContentLockOutsideTransactions) {
  TzvServerTableCursor* shared = Open();
  EXPECT_EQ(shared->sbcBeginContentLock(true, false, false), zvrcNoTransactionInProgress);
  ASSERT_EQ(shared->sbcBeginContentLock(false, false, false), 0);
  // A reader holds the portal: a writer of another thread cannot enter until it ends.
  std::atomic<bool> entered{false};
  std::thread writer([&] {
    table->srtContentPortal.BeginWrite();
    entered = true;
    table->srtContentPortal.EndWrite();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered.load());
  shared->sbcEndContentLock();
  writer.join();
  EXPECT_TRUE(entered.load());
  // A cursor opened exclusively takes nothing outside transactions: a writer enters meanwhile.
  TzvServerTableCursor* exclusive = Open(nullptr, u"", -1, TzvShareMode::smExclusive);
  ASSERT_EQ(exclusive->sbcBeginContentLock(false, false, false), 0);
  std::thread other([&] {
    table->srtContentPortal.BeginWrite();
    table->srtContentPortal.EndWrite();
  });
  other.join();
  exclusive->sbcEndContentLock();
  // A read-only cursor refuses an exclusive lock with its read-only result unless internal.
  TzvServerTableCursor* readOnly = Open(nullptr, u"", -1, TzvShareMode::smShared, TzvOpenMode::omReadOnly);
  EXPECT_EQ(readOnly->sbcBeginContentLock(true, false, false), zvrcTableReadOnly);
  EXPECT_EQ(readOnly->sbcBeginContentLock(true, false, true), zvrcNoTransactionInProgress);
}

TEST_F(ServerTableCursorTest, SnapshotTransactionsRefuseWritesOnOrdinaryTables) {
  TzvServerTableCursor* c = Open();
  EXPECT_EQ(c->sbcCheckTransactionState(), 0);
  ASSERT_EQ(context->sctTransactionStart(false, true), 0);
  EXPECT_EQ(c->sbcCheckTransactionState(), zvrcTableReadOnly);
  context->DropAll();
  ASSERT_EQ(context->sctTransactionStart(false, false), 0);
  EXPECT_EQ(c->sbcCheckTransactionState(), 0);
  context->DropAll();
  // A temporary table on disk may be written in a snapshot.
  TzvServerRootTable* temp = MakeTable(u"", {1}, TzvTableScope::tsTempUnnamed);
  TzvServerTableCursor* t = Open(temp);
  ASSERT_EQ(context->sctTransactionStart(false, true), 0);
  EXPECT_EQ(t->sbcCheckTransactionState(), 0);
  context->DropAll();
}

TEST_F(ServerTableCursorTest, WriteFrame) {
  auto* c = Open<TzvGrantingTableCursor>();
  // Without a transaction one is made for the work and committed.
  int32_t works = 0;
  EXPECT_EQ(c->stcWriteFrame([&] {
    ++works;
    EXPECT_NE(c->ActiveTrans(), nullptr);
    return 0;
  }),
            0);
  EXPECT_EQ(works, 1);
  EXPECT_EQ(context->Journal, (std::vector<std::string>{"start", "commit"}));
  EXPECT_EQ(c->Locks, (std::vector<std::string>{"exclusive", "end"}));
  EXPECT_EQ(context->Current, nullptr);
  EXPECT_EQ(table->Locks().IsRecordLocked(c, c->SelfRefNr()), TzvLockPresent::lpNotAtAll);

  // A failing work (result or exception) rolls the level back.
  context->Journal.clear();
  EXPECT_EQ(c->stcWriteFrame([] { return zvrcReadFailure; }), zvrcReadFailure);
  EXPECT_EQ(c->stcWriteFrame([]() -> TzvResult { throw EzvServerException(zvrcLockTimeout); }), zvrcLockTimeout);
  EXPECT_EQ(context->Journal, (std::vector<std::string>{"start", "rollback", "start", "rollback"}));
  EXPECT_EQ(context->Current, nullptr);

  // Inside a transaction the frame nests a level and leaves the transaction open.
  ASSERT_EQ(context->sctTransactionStart(false, false), 0);
  context->Journal.clear();
  EXPECT_EQ(c->stcWriteFrame([] { return 0; }), 0);
  EXPECT_EQ(context->Journal, (std::vector<std::string>{"start", "commit"}));
  EXPECT_NE(context->Current, nullptr);
  context->DropAll();

  // Another session's table lock: 10245 with the reason and the table name; the work never runs. A table lock of
  // the same session gives 10254.
  TzvFakeSession* otherSession = zvOpenFakeSession(*fake);
  auto* otherContext = zvCreateServerObject<TzvCursorTestTransContext>(otherSession, 5000u, H.Engine->BufferManager());
  TzvFakeDatabase* otherDatabase = otherSession->OpenFakeDatabase(u"Other", otherContext);
  TzvServerTableCursor* holder = Open(nullptr, u"", -1, TzvShareMode::smShared, TzvOpenMode::omReadWrite, otherDatabase);
  ASSERT_EQ(table->Locks().GetWriteLock(nullptr, holder, true, nullptr), TzvLockResult::lrGrantedNew);
  works = 0;
  auto countWork = [&] {
    ++works;
    return 0;
  };
  EXPECT_EQ(c->stcWriteFrame(countWork), zvrcFileLocked);
  EXPECT_EQ(works, 0);
  EXPECT_NE(LastMessage().find(u"TableName: Orders"), TzvString::npos);
  table->Locks().ReleaseWriteLock(holder);
  TzvServerTableCursor* sameSession = Open();
  ASSERT_EQ(table->Locks().GetWriteLock(nullptr, sameSession, true, nullptr), TzvLockResult::lrGrantedNew);
  EXPECT_EQ(c->stcWriteFrame(countWork), zvrcConflictingLock);
  EXPECT_EQ(works, 0);
  // A cursor opened exclusively skips the probe.
  auto* exclusive = Open<TzvGrantingTableCursor>(nullptr, u"", -1, TzvShareMode::smExclusive);
  EXPECT_EQ(exclusive->stcWriteFrame(countWork), 0);
  EXPECT_EQ(works, 1);
  table->Locks().ReleaseWriteLock(sameSession);
  holder->Free();
  cursors.erase(std::find(cursors.begin(), cursors.end(), holder));
  otherSession->Close();
}

} // namespace

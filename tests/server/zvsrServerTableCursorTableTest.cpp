// The whole-table workers of the table cursor on the fixture's "Orders" (ID, Name; ById, ByNameId; records 10 to
// 50): named streams, table locks of two sessions, field rename, delete all within a range, structure changes and
// their rollback after a failing dictionary write, the physical sort and copying into another table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "zvllConst.h"
#include "zvllStreams.h"
#include "zvllStringList.h"
#include "zvsrBlobEngine.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvseAutoIncEngineSimple.h"
#include "zvsrRequestDeadline.h"
#include "zvseSortEngineMerge.h"
#include "zvsrTableCursorFixture.h"

namespace {

class TableCursorTable : public TzvTableCursorFixture {
protected:
  void SetUp() override {
    TzvTableCursorFixture::SetUp();
    zvSetTimeout(0, true);
    if (DefaultSortEngineClass == nullptr) zvInstallMergeSortEngine();
  }
  void TearDown() override {
    gzvTableStructureWriteFault = nullptr;
    TzvTableCursorFixture::TearDown();
  }
  TzvGrantingTableCursor* Cur(TzvServerBaseTable* aTable = nullptr, TzvAbstractDatabase* aDb = nullptr,
                              TzvOpenMode aMode = TzvOpenMode::omReadWrite) {
    return Open<TzvGrantingTableCursor>(aTable, u"", -1, TzvShareMode::smShared, aMode, aDb);
  }
  // The ids of aTable in record order (through no index), read by the engines.
  std::vector<int32_t> IdsInRecordOrder(TzvServerBaseTable* aTable) {
    std::vector<int32_t> ids;
    TzvTestTransaction trans(H.Engine->BufferManager());
    std::vector<uint8_t> r(static_cast<size_t>(aTable->FieldsDescriptor()->RecordLength()) + 4);
    TzvRefNr ref = 0;
    for (;;) {
      TzvRefNr next = 0;
      try {
        aTable->RecordEngine()->ReadNextRecord(&trans, ref, next, r.data());
      } catch (...) {
        break;
      }
      if (next == 0) break;
      int32_t id = 0;
      std::memcpy(&id, r.data(), 4);
      ids.push_back(id);
      ref = next;
    }
    trans.Rollback();
    return ids;
  }
  // Key counts of every index of aTable's indices engine.
  std::vector<uint32_t> KeyCounts(TzvServerBaseTable* aTable) {
    std::vector<uint32_t> out;
    TzvTestTransaction trans(H.Engine->BufferManager());
    if (TzvBaseIndicesEngine* e = aTable->IndicesEngine())
      for (int32_t i = 0; i < e->IndexCount(); ++i) {
        uint32_t n = 0;
        e->biseGetIndex(i)->GetKeyCount(&trans, n);
        out.push_back(n);
      }
    trans.Rollback();
    return out;
  }
  uint32_t RecordCount(TzvServerBaseTable* aTable) {
    TzvTestTransaction trans(H.Engine->BufferManager());
    uint32_t n = 0;
    aTable->RecordEngine()->GetRecordCount(&trans, n);
    trans.Rollback();
    return n;
  }
};

TzvString TableCursorStreamText(TzvStream& aStream) {
  auto& m = static_cast<TzvMemoryStream&>(aStream);
  return TzvString(reinterpret_cast<const char16_t*>(m.ByteArray()), size_t(m.GetSize()) / 2);
}

} // namespace

TEST_F(TableCursorTable, NamedStreamsAreCheckedWrittenReadListedAndDeleted) {
  auto* c = Cur();
  TzvMemoryStream data;
  const TzvString text = u"hello streams";
  data.Write(text.data(), int32_t(text.size() * 2));
  // Names: no identifier, reserved for internal callers, and the dictionary in any case.
  for (const TzvString& bad : {TzvString(u"a*b"), TzvString(u"$Sys"), TzvString(u"DICT"), TzvString(u"dict")}) {
    EXPECT_EQ(c->sbcTableStreamWrite(bad, &data, false), zvrcInvalidName) << zvStringToUtf8(bad);
    TzvMemoryStream out;
    EXPECT_EQ(c->sbcTableStreamRead(bad, &out, false), zvrcInvalidName) << zvStringToUtf8(bad);
    EXPECT_EQ(c->sbcTableStreamDelete(bad, false), zvrcInvalidName) << zvStringToUtf8(bad);
  }
  ASSERT_EQ(c->sbcTableStreamWrite(u"Notes", &data, false), 0) << zvStringToUtf8(LastMessage());
  TzvMemoryStream back;
  ASSERT_EQ(c->sbcTableStreamRead(u"Notes", &back, false), 0);
  EXPECT_EQ(TableCursorStreamText(back), text);
  TzvStringList list(false);
  ASSERT_EQ(c->sbcTableStreamGetList(list, false), 0);
  EXPECT_GE(list.IndexOf(u"Notes"), 0);
  EXPECT_LT(list.IndexOf(u"DICT"), 0) << "the dictionary stream is not listed to clients";
  TzvStringList internal(false);
  ASSERT_EQ(c->sbcTableStreamGetList(internal, true), 0);
  EXPECT_GE(internal.IndexOf(u"DICT"), 0);
  ASSERT_EQ(c->sbcTableStreamDelete(u"Notes", false), 0);
  ASSERT_EQ(c->sbcTableStreamGetList(list, false), 0);
  EXPECT_LT(list.IndexOf(u"Notes"), 0);

  // An internal write passes a read-only cursor; a client write does not.
  auto* ro = Cur(nullptr, nullptr, TzvOpenMode::omReadOnly);
  EXPECT_NE(ro->sbcTableStreamWrite(u"Mine", &data, false), 0);
  EXPECT_EQ(ro->sbcTableStreamWrite(u"Mine", &data, true), 0) << zvStringToUtf8(LastMessage());
}

TEST_F(TableCursorTable, TableLocksOfTwoSessions) {
  auto* mine = Cur();
  auto* theirs = Cur(nullptr, OtherDatabase());
  EXPECT_EQ(mine->sbcTableLockAcquire(TzvLockType::zvltNoLock), zvrcFileLocked);
  EXPECT_EQ(mine->sbcTableIsLocked(TzvLockType::zvltNoLock), TzvLockPresent::lpNotAtAll);
  ASSERT_EQ(mine->sbcTableLockAcquire(TzvLockType::zvltWriteLock), 0);
  EXPECT_EQ(mine->sbcTableIsLocked(TzvLockType::zvltWriteLock), TzvLockPresent::lpYesByUs);
  EXPECT_EQ(theirs->sbcTableIsLocked(TzvLockType::zvltWriteLock), TzvLockPresent::lpYesByAnother);
  zvSetTimeout(100, true); // the other session's wait ends at its deadline
  EXPECT_EQ(theirs->sbcTableLockAcquire(TzvLockType::zvltReadLock), zvrcFileLocked);
  zvSetTimeout(0, true);
  EXPECT_EQ(mine->sbcTableLockRelease(TzvLockType::zvltReadLock, true), 0);
  EXPECT_EQ(mine->sbcTableIsLocked(TzvLockType::zvltWriteLock), TzvLockPresent::lpNotAtAll);
  EXPECT_EQ(theirs->sbcTableLockAcquire(TzvLockType::zvltReadLock), 0);
  EXPECT_EQ(mine->sbcTableLockAcquire(TzvLockType::zvltReadLock), 0) << "two readers share the table";
  EXPECT_EQ(theirs->sbcTableLockRelease(TzvLockType::zvltReadLock, false), 0);
  EXPECT_EQ(theirs->sbcTableIsLocked(TzvLockType::zvltReadLock), TzvLockPresent::lpYesByAnother);
  EXPECT_EQ(mine->sbcTableIsLocked(TzvLockType::zvltReadLock), TzvLockPresent::lpYesByUs);
}

// An insert's table-lock probe: another session's table lock refuses it (10245 once the wait ends), the inserting
// cursor's own write lock lets it through, its own read lock refuses it at once. After every insert, refused and
// failed ones included, nothing of the probe is left: another session's write lock is granted at once.
TEST_F(TableCursorTable, InsertsMeetTableLocksOfTwoSessionsAndLeaveNoProbeBehind) {
  auto* mine = Cur();
  auto* theirs = Cur(nullptr, OtherDatabase());
  const uint32_t before = RecordCount(table);
  auto insert = [&](TzvGrantingTableCursor* aCursor, int32_t aId) {
    auto r = Record(table, aId);
    return aCursor->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr);
  };
  auto noProbeLeft = [&] {
    const TzvLockResult r = table->Locks().GetWriteLock(nullptr, theirs, true, nullptr);
    if (r == TzvLockResult::lrGrantedNew) table->Locks().ReleaseWriteLock(theirs);
    return r == TzvLockResult::lrGrantedNew;
  };

  ASSERT_EQ(theirs->sbcTableLockAcquire(TzvLockType::zvltWriteLock), 0);
  zvSetTimeout(100, true); // the wait for the other session's lock ends at this deadline
  EXPECT_EQ(insert(mine, 61), zvrcFileLocked);
  zvSetTimeout(0, true);
  EXPECT_EQ(insert(theirs, 62), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(theirs->sbcTableIsLocked(TzvLockType::zvltWriteLock), TzvLockPresent::lpYesByUs);
  ASSERT_EQ(theirs->sbcTableLockRelease(TzvLockType::zvltWriteLock, false), 0);
  EXPECT_TRUE(noProbeLeft());

  ASSERT_EQ(theirs->sbcTableLockAcquire(TzvLockType::zvltReadLock), 0);
  zvSetTimeout(100, true);
  EXPECT_EQ(insert(mine, 63), zvrcFileLocked);
  zvSetTimeout(0, true);
  ASSERT_EQ(theirs->sbcTableLockRelease(TzvLockType::zvltReadLock, false), 0);
  ASSERT_EQ(mine->sbcTableLockAcquire(TzvLockType::zvltReadLock), 0);
  EXPECT_EQ(insert(mine, 64), zvrcConflictingLock) << "a read lock and the probe exclude each other in one cursor";
  ASSERT_EQ(mine->sbcTableLockRelease(TzvLockType::zvltReadLock, false), 0);
  EXPECT_TRUE(noProbeLeft());

  for (auto* cursor : {mine, theirs}) {
    EXPECT_EQ(insert(cursor, cursor == mine ? 65 : 66), 0) << zvStringToUtf8(LastMessage());
    EXPECT_TRUE(noProbeLeft());
    EXPECT_NE(insert(cursor, 10), 0) << "a duplicate key";
    EXPECT_TRUE(noProbeLeft());
  }
  EXPECT_EQ(RecordCount(table), before + 3);
  EXPECT_EQ(KeyCounts(table)[size_t(cById)], before + 3);
}

TEST_F(TableCursorTable, RenameFieldOnlyInAPrivateResultTable) {
  auto* c = Cur();
  EXPECT_EQ(c->sbcRenameField(1, u"Title"), zvrcCapabilityNotSupported);
  TzvServerRootTable* priv = MakeTable(u"", {1, 2}, TzvTableScope::tsTempUnnamed);
  ASSERT_NE(priv, nullptr);
  auto* p = Cur(priv);
  EXPECT_EQ(p->sbcRenameField(5, u"Title"), zvrcInvalidDescriptorNumber);
  EXPECT_EQ(p->sbcRenameField(1, u"ID"), zvrcNameNotUnique);
  ASSERT_EQ(p->sbcRenameField(1, u"Title"), 0);
  EXPECT_EQ(priv->Dictionary()->FieldsDescriptor()->GetFieldFromName(u"Title"), 1);
  // A second cursor makes the table shared: the inherited answer again.
  Cur(priv);
  EXPECT_EQ(p->sbcRenameField(1, u"Other"), zvrcCapabilityNotSupported);
}

TEST_F(TableCursorTable, DeleteAllRemovesOnlyTheRangeInAnOwnLevel) {
  auto* c = Cur();
  const auto from = Record(table, 20), to = Record(table, 40);
  ASSERT_EQ(c->RangeSet(1, 0, false, const_cast<uint8_t*>(from.data()), true, 1, 0, false,
                        const_cast<uint8_t*>(to.data()), true),
            0);
  ASSERT_EQ(c->sbcDeleteRecords(), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(RecordCount(table), 2u);
  EXPECT_EQ(KeyCounts(table), (std::vector<uint32_t>{2, 2, 2}));
  EXPECT_EQ(context->Current, nullptr) << "the own level was committed and ended";
  auto* ro = Cur(nullptr, nullptr, TzvOpenMode::omReadOnly);
  EXPECT_NE(ro->sbcDeleteRecords(), 0);
  EXPECT_EQ(RecordCount(table), 2u);
}

TEST_F(TableCursorTable, AddIndexAndDropIndexKeepMemoryAfterAFailingWrite) {
  auto* c = Cur();
  TzvServerDataDict* dict = table->Dictionary();
  const int32_t indexCount = dict->IndicesDescriptor()->IndexCount();
  const int32_t engineCount = table->IndicesEngine()->IndexCount();
  const int32_t id = dict->CurrentID();
  // A new index on Name, filled from the table's records when it is added.
  TzvServerDataDict scratch;
  scratch.Assign(dict);
  scratch.ForceOffReadOnly();
  TzvIndexDescriptor* names = scratch.IndicesDescriptor()->AddIndex(u"Names", 0, TzvIndexDups::idAll);
  static_cast<TzvCompKeyDescriptor*>(names->KeyDescriptor())->Add(u"Name");

  // The dictionary write fails: memory and engine stay as they were.
  gzvTableStructureWriteFault = [] { throw EzvServerException(zvrcWriteFailure); };
  EXPECT_NE(c->stcAddIndex(names, false), 0);
  EXPECT_EQ(dict->IndicesDescriptor()->IndexCount(), indexCount);
  EXPECT_EQ(table->IndicesEngine()->IndexCount(), engineCount);
  EXPECT_EQ(dict->CurrentID(), id);
  EXPECT_EQ(c->stcDropIndex(u"ByNameId", -1), zvrcWriteFailure);
  EXPECT_EQ(dict->IndicesDescriptor()->IndexCount(), indexCount);
  EXPECT_EQ(table->IndicesEngine()->IndexCount(), engineCount);
  gzvTableStructureWriteFault = nullptr;

  // Names and limits.
  EXPECT_EQ(c->stcAddIndex(dict->IndicesDescriptor()->IndexDescriptor(cById), false), zvrcIndexExists);
  EXPECT_EQ(c->stcDropIndex(u"Missing", -1), zvrcIndexNotFound);
  EXPECT_EQ(c->stcDropIndex(u"", 99), zvrcIndexNotFound);

  ASSERT_EQ(c->stcAddIndex(names, false), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(dict->IndicesDescriptor()->IndexCount(), indexCount + 1);
  EXPECT_EQ(table->IndicesEngine()->IndexCount(), engineCount + 1);
  EXPECT_GT(dict->CurrentID(), id);
  EXPECT_EQ(KeyCounts(table).back(), 5u) << "a new index holds every record's key";

  // Inserts keep every index in step.
  auto r = Record(table, 60);
  ASSERT_EQ(c->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr), 0) << zvStringToUtf8(LastMessage());
  auto counts = KeyCounts(table);
  EXPECT_EQ(counts[size_t(cById)], 6u);
  EXPECT_EQ(counts.back(), 6u);

  ASSERT_EQ(c->stcDropIndex(u"ByNameId", -1), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(dict->IndicesDescriptor()->IndexCount(), indexCount);
  EXPECT_LT(dict->IndicesDescriptor()->GetIndexFromName(u"ByNameId"), 0);
  EXPECT_EQ(table->IndicesEngine()->IndexCount(), engineCount);
  r = Record(table, 70);
  ASSERT_EQ(c->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr), 0) << zvStringToUtf8(LastMessage());
  counts = KeyCounts(table);
  EXPECT_EQ(counts[size_t(cById)], 7u);
  EXPECT_EQ(counts.back(), 7u);
}

// A cursor keeps what it had on the index it switched away from; dropping that index must take it along (under the
// sanitizers a path or key left on the dropped engine is a use after free).
TEST_F(TableCursorTable, AnIndexTheCursorSwitchedAwayFromCanBeDroppedAndAdded) {
  auto* c = Cur();
  const uint32_t rows = RecordCount(table);
  auto readAll = [&](int32_t aIndex) {
    EXPECT_EQ(c->SwitchToIndex(u"", aIndex, TzvPosnOnRec::porFalse), 0) << zvStringToUtf8(LastMessage());
    std::vector<uint8_t> b(static_cast<size_t>(table->FieldsDescriptor()->RecordLength()) + 4);
    uint32_t read = 0;
    c->SetToBegin();
    while (c->RecordGetNext(TzvLockType::zvltNoLock, b.data()) == 0) ++read;
    return read;
  };
  TzvServerDataDict scratch;
  scratch.Assign(table->Dictionary());
  ASSERT_EQ(c->SwitchToIndex(u"ByNameId", -1, TzvPosnOnRec::porFalse), 0);
  EXPECT_EQ(readAll(cById), rows);
  ASSERT_EQ(c->stcDropIndex(u"ByNameId", -1), 0) << zvStringToUtf8(LastMessage());
  for (int32_t index : {-1, cById, -1, cById}) EXPECT_EQ(readAll(index), rows);
  // Added again and left again while the cursor goes between the indices.
  TzvIndexDescriptor* again = scratch.IndicesDescriptor()->IndexDescriptor(
      scratch.IndicesDescriptor()->GetIndexFromName(u"ByNameId"));
  ASSERT_EQ(c->stcAddIndex(again, false), 0) << zvStringToUtf8(LastMessage());
  const int32_t added = table->Dictionary()->IndicesDescriptor()->GetIndexFromName(u"ByNameId");
  ASSERT_GE(added, 0);
  for (int32_t index : {added, cById, added, -1}) EXPECT_EQ(readAll(index), rows);
  ASSERT_EQ(c->stcDropIndex(u"ByNameId", -1), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(readAll(cById), rows);
}

TEST_F(TableCursorTable, AddFieldChecks) {
  auto* c = Cur();
  TzvServerDataDict* dict = table->Dictionary();
  const int32_t fieldCount = dict->FieldsDescriptor()->FieldCount();
  TzvServerDataDict scratch;
  scratch.FieldsDescriptor()->AddField(u"Name", u"", TzvFieldType::zvtInt32, 0, 0, false);
  scratch.FieldsDescriptor()->AddField(u"Extra", u"", TzvFieldType::zvtInt32, 0, 0, false);
  // A static-record table cannot take a field.
  EXPECT_EQ(c->stcAddField(scratch.FieldsDescriptor()->FieldDescriptor(1)), zvrcCapabilityNotSupported);
  EXPECT_EQ(dict->FieldsDescriptor()->FieldCount(), fieldCount);
}

TEST_F(TableCursorTable, PhysicalSortPutsRecordsInIndexOrder) {
  TzvServerRootTable* t = MakeTable(u"Shuffled", {50, 10, 40, 20, 30, 70, 60});
  ASSERT_EQ(IdsInRecordOrder(t), (std::vector<int32_t>{50, 10, 40, 20, 30, 70, 60}));
  const auto keysBefore = KeyCounts(t);
  auto* c = Cur(t);
  ASSERT_EQ(c->sbcSwitchToIndex(u"", -1, TzvPosnOnRec::porFalse), 0);
  ASSERT_EQ(c->stcSortRecords(t->Dictionary()->IndicesDescriptor()->IndexDescriptor(cById)), 0)
      << zvStringToUtf8(LastMessage());
  EXPECT_EQ(IdsInRecordOrder(t), (std::vector<int32_t>{10, 20, 30, 40, 50, 60, 70}));
  EXPECT_EQ(KeyCounts(t), keysBefore);
  // The keys follow the records: ById hands out every record, its own, in order.
  auto* byId = Cur(t);
  std::vector<int32_t> seen;
  std::vector<uint8_t> got(size_t(t->FieldsDescriptor()->RecordLength()) + 4);
  byId->sbcSetToBegin();
  while (byId->sbcRecordGetNext(TzvLockType::zvltNoLock, got.data()) == 0) {
    int32_t read = 0;
    std::memcpy(&read, got.data(), 4);
    seen.push_back(read);
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{10, 20, 30, 40, 50, 60, 70}));
}

TEST_F(TableCursorTable, CopyChecksTheDestinationAndCopiesEveryRecord) {
  auto* src = Cur();
  auto* same = Cur();
  EXPECT_EQ(src->sbcCopyRecords(same, TzvBlobCopyMode::zvbcmNoCopy, 0, false), zvrcSameTable);
  TzvServerRootTable* other = MakeTable(u"Elsewhere", {});
  EXPECT_EQ(src->sbcCopyRecords(Cur(other, OtherDatabase()), TzvBlobCopyMode::zvbcmNoCopy, 0, false),
            zvrcDifferentSessions);
  TzvServerRootTable* wide = MakeTable(u"Wide", {}, TzvTableScope::tsPersistent, cById, [](TzvServerDataDict* d) {
    d->FieldsDescriptor()->AddField(u"More", u"", TzvFieldType::zvtInt32, 0, 0, false);
  });
  const TzvResult incompatible = src->sbcCopyRecords(Cur(wide), TzvBlobCopyMode::zvbcmNoCopy, 0, false);
  EXPECT_EQ(incompatible, zvrcIncompatibleCursorDictionaries);
  EXPECT_EQ(LastMessage(), zvGetErrorString(zvrcIncompatibleCursorDictionaries));

  TzvServerRootTable* dest = MakeTable(u"Copy", {});
  auto* d = Cur(dest);
  std::vector<uint8_t> got(size_t(table->FieldsDescriptor()->RecordLength()) + 4);
  src->sbcSetToBegin();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(src->sbcRecordGetNext(TzvLockType::zvltNoLock, got.data()), 0);
  ASSERT_EQ(IdAt(src), 30);
  ASSERT_EQ(src->sbcCopyRecords(d, TzvBlobCopyMode::zvbcmNoCopy, 0, false), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(RecordCount(dest), 5u);
  EXPECT_EQ(KeyCounts(dest), KeyCounts(table));
  EXPECT_EQ(IdAt(src), 30) << "the source's position is back";
  ASSERT_EQ(src->sbcRecordGetNext(TzvLockType::zvltNoLock, got.data()), 0);
  EXPECT_EQ(IdAt(src), 40);
}

TEST_F(TableCursorTable, StatsAndPasswordGuards) {
  auto* c = Cur();
  TzvServerTableStats stats;
  ASSERT_EQ(c->sbcGetStats(stats), 0);
  EXPECT_FALSE(stats.stsMainFileName.empty());
  EXPECT_GT(stats.stsUsedBlocks, 0u);
  EXPECT_GE(stats.stsOpenCursors, 1);
  EXPECT_GT(stats.stsMainFileSize, 0);
  auto* ro = Cur(nullptr, nullptr, TzvOpenMode::omReadOnly);
  EXPECT_EQ(ro->sbcChangePassword(u"new"), zvrcTableReadOnly);
  EXPECT_TRUE(c->sbcExtractPassword().empty());
}

// Recovery's record callback: records go into the target each in a level of its own; one the target refuses (its ID
// is taken there) lands in the failed-records table instead, and the walk goes on.
TEST_F(TableCursorTable, RecoveredRecordsGoToTheTargetOrTheFailedTable) {
  TzvServerRootTable* target = MakeTable(u"Target", {30});
  TzvServerRootTable* failed = MakeTable(u"Failed", {});
  auto* source = Cur();
  TzvServerTableCursor::TzvRecoverCookie cookie;
  cookie.Target = Cur(target);
  cookie.Failed = Cur(failed);
  for (int32_t id : {10, 20, 30, 40}) {
    auto r = Record(table, id);
    EXPECT_EQ(source->stcRecoverRecord(&cookie, 0, r.data()), TzvRecordIteratorResult::rirContinue) << id;
    EXPECT_EQ(cookie.Result, 0) << zvStringToUtf8(LastMessage());
    EXPECT_EQ(cookie.Nesting, 1);
  }
  EXPECT_EQ(IdsInRecordOrder(target), (std::vector<int32_t>{30, 10, 20, 40}));
  EXPECT_EQ(IdsInRecordOrder(failed), (std::vector<int32_t>{30}));
  EXPECT_EQ(context->Current, nullptr) << "every record's level ended";
}

// A versioned-record table takes a field (appended, the files first); a taken name and a failing dictionary write
// change nothing.
TEST_F(TableCursorTable, AVersionedTableTakesAFieldAndRefusesATakenName) {
  TzvServerRootTable* t =
      MakeTable(u"Versioned", {10, 20}, TzvTableScope::tsPersistent, cById, [](TzvServerDataDict* d) {
        d->RemoveRecordDescriptor();
        auto* record =
            static_cast<TzvHeapRecordDescriptor*>(d->AddRecordDescriptor(&TzvHeapRecordDescriptor::zvClassInfo));
        record->SetRecordEngine(u"VariableVersioned");
        TzvBaseHeapDescriptor* heap = record->AddHeapDescriptor();
        heap->SetHeapEngine(TzvString(zvcSimpleEngineName));
        heap->AddBlockHeapDescriptor()->SetBlockHeapEngine(TzvString(zvcSimpleEngineName));
        TzvBaseRecordCompressionDescriptor* compression = record->AddRecordCompressionDescriptor();
        compression->SetRecordCompressionEngine(u"Compressor");
        compression->SetCompressType(6);
      });
  ASSERT_NE(t, nullptr);
  auto* c = Cur(t);
  TzvServerDataDict* dict = t->Dictionary();
  const int32_t fields = dict->FieldsDescriptor()->FieldCount();
  const int32_t id = dict->CurrentID();
  TzvServerDataDict scratch;
  scratch.FieldsDescriptor()->AddField(u"Name", u"", TzvFieldType::zvtInt32, 0, 0, false);
  scratch.FieldsDescriptor()->AddField(u"Extra", u"", TzvFieldType::zvtInt32, 0, 0, false);
  EXPECT_EQ(c->stcAddField(scratch.FieldsDescriptor()->FieldDescriptor(0)), zvrcNameNotUnique);
  gzvTableStructureWriteFault = [] { throw EzvServerException(zvrcWriteFailure); };
  EXPECT_EQ(c->stcAddField(scratch.FieldsDescriptor()->FieldDescriptor(1)), zvrcWriteFailure);
  gzvTableStructureWriteFault = nullptr;
  EXPECT_EQ(dict->FieldsDescriptor()->FieldCount(), fields);
  EXPECT_EQ(dict->CurrentID(), id);
  ASSERT_EQ(c->stcAddField(scratch.FieldsDescriptor()->FieldDescriptor(1)), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(dict->FieldsDescriptor()->FieldCount(), fields + 1);
  EXPECT_EQ(dict->FieldsDescriptor()->GetFieldFromName(u"Extra"), fields);
  EXPECT_EQ(RecordCount(t), 2u);
}

namespace {

// Makes aDict's records versioned (variable records through the versioned engine), which can take new fields.
void TableCursorTableMakeVersioned(TzvServerDataDict* aDict) {
  aDict->RemoveRecordDescriptor();
  auto* record =
      static_cast<TzvHeapRecordDescriptor*>(aDict->AddRecordDescriptor(&TzvHeapRecordDescriptor::zvClassInfo));
  record->SetRecordEngine(u"VariableVersioned");
  TzvBaseHeapDescriptor* heap = record->AddHeapDescriptor();
  heap->SetHeapEngine(TzvString(zvcSimpleEngineName));
  heap->AddBlockHeapDescriptor()->SetBlockHeapEngine(TzvString(zvcSimpleEngineName));
  TzvBaseRecordCompressionDescriptor* compression = record->AddRecordCompressionDescriptor();
  compression->SetRecordCompressionEngine(u"Compressor");
  compression->SetCompressType(6);
}

// One structure change the cursor refuses, with the code and text it answers.
struct TableCursorTableRefusal {
  const char* What;
  std::function<void(TzvServerDataDict*)> Prepare; // shapes the table's dictionary before it is created
  std::function<TzvResult(TzvServerTableCursor*, TzvServerDataDict* aScratch)> Change;
  TzvResult Code;
  const char16_t* Text;
  // Changes that succeed before the refused one (reaching a limit); answers 0 when all did.
  std::function<TzvResult(TzvServerTableCursor*, TzvServerDataDict* aScratch)> Before = {};
};

} // namespace

// Structure changes the cursor refuses answer their code and text and leave dictionary and engines as they were;
// the limits (255 added fields, 256 indices) are reached through the cursor itself.
TEST_F(TableCursorTable, StructureChangesRefusedWithTheirCodes) {
  // Fields and indices to add, taken from a scratch dictionary.
  TzvServerDataDict scratch;
  scratch.Assign(table->Dictionary());
  scratch.ForceOffReadOnly();
  scratch.FieldsDescriptor()->AddField(u"Extra", u"", TzvFieldType::zvtInt32, 0, 0, false);
  TzvIndexDescriptor* names = scratch.IndicesDescriptor()->AddIndex(u"Names", 0, TzvIndexDups::idAll);
  static_cast<TzvCompKeyDescriptor*>(names->KeyDescriptor())->Add(u"Name");
  TzvIndexDescriptor* last = scratch.IndicesDescriptor()->AddIndex(u"Last", 0, TzvIndexDups::idAll);
  static_cast<TzvCompKeyDescriptor*>(last->KeyDescriptor())->Add(u"ID");
  auto addExtra = [](TzvServerTableCursor* c, TzvServerDataDict* s) {
    return c->stcAddField(s->FieldsDescriptor()->FieldDescriptor(s->FieldsDescriptor()->GetFieldFromName(u"Extra")));
  };
  auto addNames = [](TzvServerTableCursor* c, TzvServerDataDict* s) {
    return c->stcAddIndex(s->IndicesDescriptor()->IndexDescriptor(s->IndicesDescriptor()->GetIndexFromName(u"Names")),
                          false);
  };
  // Building raises a dictionary to the current level; the version-2 tables are tagged by name and aged after.
  auto version2 = TableCursorTableMakeVersioned;
  const std::vector<TableCursorTableRefusal> cases = {
      {"version 2: add field", version2, addExtra, zvrcHigherTableLevel, u"Higher table level required"},
      {"version 2: add index", version2, addNames, zvrcHigherTableLevel, u"Higher table level required"},
      {"version 2: drop index", version2,
       [](TzvServerTableCursor* c, TzvServerDataDict*) { return c->stcDropIndex(u"ByNameId", -1); },
       zvrcHigherTableLevel, u"Higher table level required"},
      {"static records: add field", {}, addExtra, zvrcCapabilityNotSupported, u"Capability not supported."},
      {"the 256th added field", TableCursorTableMakeVersioned,
       addExtra, zvrcTooManyFields, u"Too many fields.",
       [](TzvServerTableCursor* c, TzvServerDataDict*) {
         TzvServerDataDict more;
         for (int i = 0; i < 255; ++i)
           more.FieldsDescriptor()->AddField(u"F" + zvUtf8ToString(std::to_string(i)), u"", TzvFieldType::zvtInt32, 0,
                                             0, false);
         for (int i = 0; i < 255; ++i)
           if (const TzvResult r = c->stcAddField(more.FieldsDescriptor()->FieldDescriptor(i)); r != 0) return r;
         return TzvResult(0);
       }},
      {"the 257th index",
       [](TzvServerDataDict* d) {
         // 255 indices in the files; the cursor adds the 256th and refuses the 257th.
         for (int32_t i = d->IndicesDescriptor()->IndexCount(); i < zvcMaxIndexCount - 1; ++i) {
           TzvIndexDescriptor* x = d->IndicesDescriptor()->AddIndex(u"X" + zvUtf8ToString(std::to_string(i)), 0,
                                                                    TzvIndexDups::idAll);
           static_cast<TzvCompKeyDescriptor*>(x->KeyDescriptor())->Add(u"Name");
         }
       },
       [](TzvServerTableCursor* c, TzvServerDataDict* s) {
         return c->stcAddIndex(s->IndicesDescriptor()->IndexDescriptor(s->IndicesDescriptor()->GetIndexFromName(u"Last")),
                               false);
       },
       zvrcTooManyIndexes, u"Too many indexes on table.", addNames},
  };
  int n = 0;
  for (const TableCursorTableRefusal& k : cases) {
    SCOPED_TRACE(k.What);
    TzvServerRootTable* t = MakeTable(u"Refusing" + zvUtf8ToString(std::to_string(n++)), {10, 20},
                                      TzvTableScope::tsPersistent, cById, k.Prepare);
    ASSERT_NE(t, nullptr);
    if (std::string(k.What).rfind("version 2", 0) == 0) {
      // A table written at level 2 (before fields and indices could be changed in place).
      t->Dictionary()->ForceOffReadOnly();
      t->Dictionary()->SetVersion(2);
      t->Dictionary()->ForceOnReadOnly();
    }
    auto* c = Cur(t);
    if (k.Before) {
      ASSERT_EQ(k.Before(c, &scratch), 0) << zvStringToUtf8(LastMessage());
    }
    EXPECT_EQ(k.Change(c, &scratch), k.Code);
    EXPECT_EQ(LastMessage(), TzvString(k.Text));
    // The refused change left memory and engines alone.
    TzvServerDataDict* dict = t->Dictionary();
    const int32_t fields = dict->FieldsDescriptor()->FieldCount();
    const int32_t indices = dict->IndicesDescriptor()->IndexCount();
    const int32_t id = dict->CurrentID();
    EXPECT_EQ(k.Change(c, &scratch), k.Code) << "asked again";
    EXPECT_EQ(dict->FieldsDescriptor()->FieldCount(), fields);
    EXPECT_EQ(dict->IndicesDescriptor()->IndexCount(), indices);
    EXPECT_EQ(t->IndicesEngine()->IndexCount(), indices);
    EXPECT_EQ(dict->CurrentID(), id);
    EXPECT_EQ(RecordCount(t), 2u);
  }
}

// Dropping a table's only index takes the indices engine and the descriptor away; the cursor is left on no index
// and reads every record in record order.
TEST_F(TableCursorTable, DroppingTheOnlyIndexLeavesNoIndex) {
  TzvServerRootTable* t = MakeTable(u"OneIndex", {30, 10, 20}, TzvTableScope::tsPersistent, 0, [](TzvServerDataDict* d) {
    d->IndicesDescriptor()->RemoveIndex(u"ByNameId");
    d->IndicesDescriptor()->RemoveIndex(u"ById");
  });
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->Dictionary()->IndicesDescriptor()->IndexCount(), 1);
  auto* c = Cur(t);
  ASSERT_NE(c->IndexEngine(), nullptr);
  ASSERT_EQ(c->stcDropIndex(u"", 0), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(t->IndicesEngine(), nullptr);
  EXPECT_EQ(t->Dictionary()->IndicesDescriptor(), nullptr);
  EXPECT_EQ(c->IndexEngine(), nullptr);
  EXPECT_EQ(c->stcDropIndex(u"", 0), zvrcTableNotIndexed);
  std::vector<int32_t> seen;
  std::vector<uint8_t> got(size_t(t->FieldsDescriptor()->RecordLength()) + 4);
  c->sbcSetToBegin();
  while (c->sbcRecordGetNext(TzvLockType::zvltNoLock, got.data()) == 0) {
    int32_t read = 0;
    std::memcpy(&read, got.data(), 4);
    seen.push_back(read);
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{30, 10, 20}));
  EXPECT_EQ(RecordCount(t), 3u);

  // A first index again: the engine that left gave its header block back, so the new one makes its own.
  TzvServerDataDict scratch;
  scratch.Assign(t->Dictionary());
  scratch.ForceOffReadOnly();
  TzvMainIndicesDescriptor* scratchIndices =
      scratch.IndicesDescriptor() != nullptr ? scratch.IndicesDescriptor() : scratch.AddIndicesDescriptor();
  TzvIndexDescriptor* again = scratchIndices->AddIndex(u"Again", 0, TzvIndexDups::idAll);
  static_cast<TzvCompKeyDescriptor*>(again->KeyDescriptor())->Add(u"ID");
  ASSERT_EQ(c->stcAddIndex(again, true), 0) << zvStringToUtf8(LastMessage());
  ASSERT_NE(t->IndicesEngine(), nullptr);
  EXPECT_EQ(t->IndicesEngine()->IndexCount(), 1);
  EXPECT_EQ(RecordCount(t), 3u);
}

// A copy limited to a transaction size commits in several levels; the destination's auto-increment counter ends at
// the largest value copied, also when that value came in an earlier level than the last one and was not the last
// record's, and never falls below what the destination had.
TEST_F(TableCursorTable, CopyInSeveralLevelsKeepsTheAutoIncrementMaximum) {
  auto withCounter = [](TzvServerDataDict* d) {
    d->FieldsDescriptor()->AddField(u"Counter", u"", TzvFieldType::zvtAutoInc, 0, 0, false);
  };
  struct Case {
    const char* What;
    std::vector<uint32_t> Counters; // of the source records 10, 20, ...
    uint32_t Before;                // the destination's counter before the copy
    uint32_t After;
  };
  for (const Case& k : {Case{"maximum in an early level", {7, 300, 42, 299, 5, 11}, 0, 300},
                        Case{"maximum last", {1, 2, 3, 4, 5, 600}, 50, 600},
                        Case{"destination already higher", {7, 30, 4}, 1000, 1000}}) {
    SCOPED_TRACE(k.What);
    static int round = 0;
    const TzvString suffix = zvUtf8ToString(std::to_string(round++));
    std::vector<int32_t> ids;
    for (size_t i = 0; i < k.Counters.size(); ++i) ids.push_back(int32_t(10 * (i + 1)));
    TzvServerRootTable* source = MakeTable(u"CountedSource" + suffix, {}, TzvTableScope::tsPersistent, cById, withCounter);
    TzvServerRootTable* dest = MakeTable(u"CountedCopy" + suffix, {}, TzvTableScope::tsPersistent, cById, withCounter);
    ASSERT_NE(source, nullptr);
    ASSERT_NE(dest, nullptr);
    const int32_t counterField = source->FieldsDescriptor()->GetFieldFromName(u"Counter");
    Fill(source, ids, {}, [&](std::vector<uint8_t>& r, int32_t id) {
      const uint32_t value = k.Counters[size_t(id / 10 - 1)];
      source->FieldsDescriptor()->SetRecordField(counterField, r.data(), &value);
    });
    auto* src = Cur(source);
    auto* d = Cur(dest);
    ASSERT_NE(dest->AutoIncEngine(), nullptr);
    ASSERT_EQ(d->AutoIncSet(k.Before), 0) << zvStringToUtf8(LastMessage());
    context->Journal.clear();
    ASSERT_EQ(src->sbcCopyRecords(d, TzvBlobCopyMode::zvbcmNoCopy, 1, false), 0) << zvStringToUtf8(LastMessage());
    EXPECT_GE(std::count(context->Journal.begin(), context->Journal.end(), "commit"), 2) << "several levels";
    EXPECT_EQ(context->Current, nullptr);
    EXPECT_EQ(RecordCount(dest), k.Counters.size());
    uint32_t value = 0;
    ASSERT_EQ(d->AutoIncGet(value, false), 0);
    EXPECT_EQ(value, k.After);
  }
}

// Recovery with BLOBs: a record whose BLOB cannot be read (its BLOB was freed behind the engine's back) lands in the
// failed-records table with that field NULL; the records around it, with a readable BLOB or none, go to the target
// with their BLOBs copied.
TEST_F(TableCursorTable, RecoveredRecordWithAnUnreadableBlobGoesToTheFailedTable) {
  auto withBody = [](TzvServerDataDict* d) {
    d->FieldsDescriptor()->AddField(u"Body", u"", TzvFieldType::zvtBlob, 0, 0, false);
    static_cast<TzvHeapBlobDescriptor*>(d->AddBlobDescriptor())->SetBlobEngine(u"zv1xSimple");
  };
  TzvServerRootTable* damaged = MakeTable(u"Damaged", {}, TzvTableScope::tsPersistent, cById, withBody);
  TzvServerRootTable* target = MakeTable(u"Recovered", {}, TzvTableScope::tsPersistent, cById, withBody);
  TzvServerRootTable* failed = MakeTable(u"FailedRecords", {}, TzvTableScope::tsPersistent, cById, withBody);
  ASSERT_NE(damaged, nullptr);
  ASSERT_NE(target, nullptr);
  ASSERT_NE(failed, nullptr);
  ASSERT_NE(damaged->BlobEngine(), nullptr);
  TzvFieldsDescriptor* f = damaged->FieldsDescriptor();
  const int32_t body = f->GetFieldFromName(u"Body");
  const std::string bytes = "recovered bytes";
  TzvBlobNr good = 0, lost = 0;
  {
    TzvTestTransaction trans(H.Engine->BufferManager());
    damaged->BlobEngine()->AddBlob(&trans, good);
    damaged->BlobEngine()->Write(&trans, good, 0, uint32_t(bytes.size()), bytes.data());
    damaged->BlobEngine()->AddBlob(&trans, lost);
    damaged->BlobEngine()->Write(&trans, lost, 0, uint32_t(bytes.size()), bytes.data());
    trans.Commit();
  }
  {
    TzvTestTransaction trans(H.Engine->BufferManager());
    damaged->BlobEngine()->DeleteBlob(&trans, lost);
    trans.Commit();
  }
  auto record = [&](int32_t aId, const TzvBlobNr* aBlob) {
    auto r = Record(damaged, aId);
    if (aBlob != nullptr) f->SetRecordField(body, r.data(), aBlob);
    else f->SetRecordFieldNull(body, r.data(), true);
    return r;
  };
  auto* source = Cur(damaged);
  TzvServerTableCursor::TzvRecoverCookie cookie;
  cookie.Target = Cur(target);
  cookie.Failed = Cur(failed);
  cookie.BlobFields = {body};
  for (auto [id, blob] : {std::pair{10, &good}, std::pair{20, &lost}, std::pair{30, static_cast<TzvBlobNr*>(nullptr)}}) {
    auto r = record(id, blob);
    EXPECT_EQ(source->stcRecoverRecord(&cookie, 0, r.data()), TzvRecordIteratorResult::rirContinue) << id;
    EXPECT_EQ(cookie.Result, 0) << id << " " << zvStringToUtf8(LastMessage());
  }
  EXPECT_EQ(IdsInRecordOrder(target), (std::vector<int32_t>{10, 30}));
  EXPECT_EQ(IdsInRecordOrder(failed), (std::vector<int32_t>{20}));
  EXPECT_EQ(context->Current, nullptr) << "every record's level ended";

  // The stored records: the target's first one has its own copy of the bytes, the failed one a NULL BLOB.
  auto stored = [&](TzvServerRootTable* aTable) {
    std::vector<std::vector<uint8_t>> out;
    TzvTestTransaction trans(H.Engine->BufferManager());
    std::vector<uint8_t> r(size_t(aTable->FieldsDescriptor()->RecordLength()) + 4);
    TzvRefNr ref = 0, next = 0;
    for (;;) {
      try {
        aTable->RecordEngine()->ReadNextRecord(&trans, ref, next, r.data());
      } catch (...) {
        break;
      }
      if (next == 0) break;
      out.push_back(r);
      ref = next;
    }
    trans.Rollback();
    return out;
  };
  const auto inFailed = stored(failed);
  ASSERT_EQ(inFailed.size(), 1u);
  EXPECT_TRUE(failed->FieldsDescriptor()->IsRecordFieldNull(body, inFailed[0].data()));
  const auto inTarget = stored(target);
  ASSERT_EQ(inTarget.size(), 2u);
  ASSERT_FALSE(target->FieldsDescriptor()->IsRecordFieldNull(body, inTarget[0].data()));
  EXPECT_TRUE(target->FieldsDescriptor()->IsRecordFieldNull(body, inTarget[1].data()));
  TzvBlobNr copy = 0;
  bool isNull = false;
  target->FieldsDescriptor()->GetRecordField(body, inTarget[0].data(), isNull, &copy);
  TzvTestTransaction trans(H.Engine->BufferManager());
  uint32_t length = 0;
  EXPECT_EQ(target->BlobEngine()->GetBlobLength(&trans, copy, {}, length), 0);
  EXPECT_EQ(length, bytes.size());
  trans.Rollback();
}

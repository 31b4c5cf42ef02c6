// Mapped live results: what a client reads and writes through the mapping cursor of a live SELECT (calculated
// columns, renamed columns, hidden key columns, BLOB numbers), the handler's buffers after a failing record, the
// mapping cursor freed once with its base cursor, live rows equal to materialised rows, two sessions at once and a
// refused filter, and a filtered scan that ends at a cancel or the deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zvsqlEngineFixture.h"
#include "zvllConst.h"
#include "zvsdCursor.h"
#include "zvsdStatement.h"
#include "zvsqlClientRun.h"
#include "zvsqlContext.h"
#include "zvsqlEngine.h"
#include "zvsqlLiveMapping.h"
#include "zvsqlLogicEmbedded.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlTableProxy.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerCursorMapping.h"

namespace {

using Strings = std::vector<std::string>;

class SqlLiveMappingTest : public SqlEngineFixture {
public:
  void Sql_(const TzvString& aSql) {
    const TzvSqlLogicOutcome outcome = zvRunAsClient(Db, aSql);
    ASSERT_EQ(outcome.Code, 0) << zvStringToUtf8(aSql) << ": " << outcome.Error;
  }

  // A statement run as a client runs it: the cursor of its result and the reply's live flag.
  struct TClientResult {
    TzvAbstractStatement* Statement = nullptr;
    TzvAbstractCursor* Cursor = nullptr;
    bool Live = false;
    TzvResult Code = 0;
    ~TClientResult() {
      if (Cursor != nullptr) Cursor->Close();
      if (Statement != nullptr) Statement->Close();
    }
    TzvServerMappingCursor* Mapping() const { return dynamic_cast<TzvServerMappingCursor*>(Cursor); }
    TzvSqlLiveCursorMappingHandler* Handler() const {
      return Mapping() != nullptr ? dynamic_cast<TzvSqlLiveCursorMappingHandler*>(Mapping()->MappingHandler())
                                  : nullptr;
    }
  };
  std::unique_ptr<TClientResult> Open(const TzvString& aSql, bool aLive = true, TzvServerDatabase* aDatabase = nullptr) {
    auto result = std::make_unique<TClientResult>();
    EXPECT_EQ((aDatabase != nullptr ? aDatabase : Db)->StatementAlloc(result->Statement, 10000), 0);
    TzvMemoryStream stream;
    result->Code = result->Statement->Prepare(TzvStatementType::stQuery, aSql, &stream);
    if (result->Code != 0) return result;
    stream.SetSize(0);
    result->Code =
        result->Statement->Exec(result->Cursor, aLive ? TzvOpenMode::omReadWrite : TzvOpenMode::omReadOnly, &stream);
    if (result->Code == 0 && result->Cursor != nullptr) {
      stream.SetPosition(4);
      TzvDataDictionary dictionary;
      dictionary.ReadFromStream(stream, TzvString());
      uint8_t live = 0;
      stream.ReadBuffer(&live, 1);
      result->Live = live != 0;
    }
    return result;
  }
  static std::string Text(const TzvVariant& aValue) {
    return aValue.IsNull() || aValue.IsEmpty() ? std::string("NULL") : zvStringToUtf8(aValue.ToString());
  }
  // The client's rows, one text per row ("|" between the visible columns), in the cursor's order.
  static Strings Rows(TzvAbstractCursor* aCursor) {
    Strings rows;
    for (const auto& row : zvSqlCursorRows(aCursor)) {
      std::string text;
      for (size_t i = 0; i < row.size(); ++i) text += (i == 0 ? "" : "|") + Text(row[i]);
      rows.push_back(text);
    }
    return rows;
  }
  Strings Materialised(const TzvString& aSql) {
    const auto copy = Open(aSql, false);
    EXPECT_EQ(copy->Code, 0);
    EXPECT_FALSE(copy->Live);
    return Rows(copy->Cursor);
  }
  // Reads the first record of the cursor whose field aKey is aKeyValue, sets aField to aValue and writes it back.
  static TzvResult Modify(TzvAbstractCursor* aCursor, const char16_t* aKeyField, int64_t aKeyValue,
                          const char16_t* aField, const TzvVariant& aValue) {
    TzvFieldsDescriptor* fields = aCursor->FieldsDescriptor();
    std::vector<uint8_t> record(aCursor->RecordLength() + 16);
    const int32_t key = fields->GetFieldFromName(aKeyField);
    const int32_t field = fields->GetFieldFromName(aField);
    if (key < 0 || field < 0) return zvrcInvalidParameter;
    if (const TzvResult begun = aCursor->SetToBegin(); begun != 0) return begun;
    while (aCursor->RecordGetNext(TzvLockType::zvltNoLock, record.data()) == 0) {
      if (aCursor->GetFieldAsVariant(record.data(), key).AsInt64() != aKeyValue) continue;
      fields->fsdSetFieldByIndexAsVariant(record.data(), field, aValue);
      return aCursor->RecordModify(record.data(), true, nullptr);
    }
    return zvrcInvalidParameter;
  }
  Strings TableRows(const TzvString& aSql) {
    const TzvSqlLogicOutcome outcome = zvRunAsClient(Db, aSql);
    EXPECT_EQ(outcome.Code, 0) << outcome.Error;
    Strings rows;
    for (const auto& row : outcome.Rows) {
      std::string text;
      for (size_t i = 0; i < row.size(); ++i) text += (i == 0 ? "" : "|") + Text(row[i]);
      rows.push_back(text);
    }
    return rows;
  }

};

} // namespace

// Base columns read and write through; a calculated column is read but never written back, also when it is named like
// a base column, which then stays out of the mapped layout.
TEST_F(SqlLiveMappingTest, CalculatedColumnsAreReadButNeverWrittenBack) {
  Sql_(u"CREATE TABLE t (k INTEGER, a INTEGER, s VARCHAR(10))");
  Sql_(u"CREATE INDEX ik ON t (k)");
  Sql_(u"INSERT INTO t VALUES (1, 10, 'one'), (2, 20, 'two')");

  const auto live = Open(u"SELECT k, a, a + 1 AS b, s FROM t ORDER BY k");
  ASSERT_EQ(live->Code, 0);
  ASSERT_TRUE(live->Live);
  ASSERT_NE(live->Handler(), nullptr);
  EXPECT_EQ(Rows(live->Cursor), (Strings{"1|10|11|one", "2|20|21|two"}));
  EXPECT_EQ(live->Handler()->ExternalToInternalMap, (std::vector<int32_t>{0, 1, -1, 2}));
  EXPECT_EQ(live->Handler()->InternalToExternalMap, (std::vector<int32_t>{0, 1, 3}));
  // Writing a base column reaches the table; what the client wrote into the calculated column does not.
  ASSERT_EQ(Modify(live->Cursor, u"k", 1, u"a", TzvVariant(int32_t(15))), 0);
  ASSERT_EQ(Modify(live->Cursor, u"k", 2, u"b", TzvVariant(int32_t(999))), 0);
  EXPECT_EQ(Rows(live->Cursor), (Strings{"1|15|16|one", "2|20|21|two"}));
  EXPECT_EQ(TableRows(u"SELECT k, a, s FROM t ORDER BY k"), (Strings{"1|15|one", "2|20|two"}));

  // A calculated column named like a base column: the base s is not shown and never written.
  const auto named = Open(u"SELECT k, a, s || '!' AS s FROM t ORDER BY k");
  ASSERT_TRUE(named->Live);
  ASSERT_NE(named->Handler(), nullptr);
  EXPECT_EQ(Rows(named->Cursor), (Strings{"1|15|one!", "2|20|two!"}));
  EXPECT_EQ(named->Handler()->ExternalToInternalMap, (std::vector<int32_t>{0, 1, -1}));
  EXPECT_EQ(named->Handler()->InternalToExternalMap, (std::vector<int32_t>{0, 1, -1}));
  ASSERT_EQ(Modify(named->Cursor, u"k", 1, u"s", TzvVariant(TzvString(u"lost"))), 0);
  ASSERT_EQ(Modify(named->Cursor, u"k", 2, u"a", TzvVariant(int32_t(25))), 0);
  EXPECT_EQ(TableRows(u"SELECT k, a, s FROM t ORDER BY k"), (Strings{"1|15|one", "2|25|two"}));
}

// A key column of the active index that the select list leaves out is a hidden field: the client does not see it, the
// mapping cursor shows the index and positions by its bookmarks. A calculated column that takes a key column's name
// leaves the mapping cursor without an index.
TEST_F(SqlLiveMappingTest, HiddenKeyColumnsKeepTheIndexAndACalculatedKeyNameDropsIt) {
  Sql_(u"CREATE TABLE t (a INTEGER, x INTEGER)");
  Sql_(u"CREATE INDEX ix ON t (x)");
  Sql_(u"INSERT INTO t VALUES (1, 30), (2, 10), (3, 20)");

  const auto hidden = Open(u"SELECT a FROM t ORDER BY x");
  ASSERT_TRUE(hidden->Live);
  ASSERT_NE(hidden->Mapping(), nullptr);
  TzvFieldsDescriptor* fields = hidden->Cursor->FieldsDescriptor();
  ASSERT_EQ(fields->FieldCount(), 2);
  EXPECT_TRUE(fields->FieldDescriptor(1)->NoClientAccess());
  EXPECT_EQ(Rows(hidden->Cursor), (Strings{"2", "3", "1"}));
  EXPECT_EQ(hidden->Mapping()->OuterIndexID(), 0);
  // A bookmark of the second row brings the cursor back to it.
  std::vector<uint8_t> record(hidden->Cursor->RecordLength() + 16);
  uint32_t size = 0;
  ASSERT_EQ(hidden->Cursor->sbcGetBookmarkSize(size), 0);
  std::vector<uint8_t> bookmark(size);
  ASSERT_EQ(hidden->Cursor->SetToBegin(), 0);
  ASSERT_EQ(hidden->Cursor->RecordGetNext(TzvLockType::zvltNoLock, record.data()), 0);
  ASSERT_EQ(hidden->Cursor->RecordGetNext(TzvLockType::zvltNoLock, record.data()), 0);
  ASSERT_EQ(hidden->Cursor->GetBookmark(bookmark.data(), size), 0);
  ASSERT_EQ(hidden->Cursor->SetToEnd(), 0);
  ASSERT_EQ(hidden->Cursor->SetToBookmark(bookmark.data(), size), 0);
  ASSERT_EQ(hidden->Cursor->RecordGet(TzvLockType::zvltNoLock, record.data()), 0);
  EXPECT_EQ(hidden->Cursor->GetFieldAsVariant(record.data(), 0).AsInt64(), 3);

  const auto calculated = Open(u"SELECT a, x * 2 AS x FROM t ORDER BY x");
  ASSERT_TRUE(calculated->Live);
  ASSERT_NE(calculated->Mapping(), nullptr);
  EXPECT_EQ(calculated->Cursor->FieldsDescriptor()->FieldCount(), 2);
  EXPECT_EQ(calculated->Mapping()->OuterIndexID(), -1);
  EXPECT_EQ(Rows(calculated->Cursor), (Strings{"2|20", "3|40", "1|60"}));
  ASSERT_EQ(Modify(calculated->Cursor, u"a", 2, u"x", TzvVariant(int32_t(0))), 0);
  EXPECT_EQ(TableRows(u"SELECT a, x FROM t ORDER BY a"), (Strings{"1|30", "2|10", "3|20"}));
}

// BLOB columns carry the base record's BLOB number: the text reads through the live cursor with the record it stands
// on, and survives a write of another column.
TEST_F(SqlLiveMappingTest, BlobNumbersPassUntouched) {
  Sql_(u"CREATE TABLE t (k INTEGER, m CLOB, a INTEGER)");
  Sql_(u"INSERT INTO t VALUES (1, 'memo text', 5), (2, NULL, 6)");
  const auto live = Open(u"SELECT k, m, a + 0 AS b FROM t");
  ASSERT_TRUE(live->Live);
  ASSERT_NE(live->Handler(), nullptr);
  auto* cursor = dynamic_cast<TzvSqlAbstractCursor*>(live->Cursor);
  TzvFieldsDescriptor* fields = cursor->FieldsDescriptor();
  // The text of the memo of the record the cursor stands on, read through the cursor.
  auto memo = [&](const std::vector<uint8_t>& aRecord) -> std::string {
    if (fields->IsRecordFieldNull(1, aRecord.data())) return "NULL";
    TzvBlobNr number = 0;
    std::memcpy(&number, aRecord.data() + fields->FieldDescriptor(1)->Offset(), sizeof number);
    const TzvRecID id{cursor->sacGetRefNr(), 0};
    uint32_t length = 0;
    TzvBytesStream stream;
    if (cursor->BlobGetLength(id, 1, number, length, false, nullptr) != 0 ||
        cursor->BlobRead(id, 1, number, 0, length, &stream, false, nullptr) != 0)
      return "unreadable";
    const TzvBytes& bytes = stream.Bytes();
    return std::string(bytes.begin(), bytes.end());
  };
  std::vector<uint8_t> record(cursor->RecordLength() + 16);
  Strings rows;
  ASSERT_EQ(cursor->SetToBegin(), 0);
  while (cursor->RecordGetNext(TzvLockType::zvltNoLock, record.data()) == 0)
    rows.push_back(Text(cursor->GetFieldAsVariant(record.data(), 0)) + "|" + memo(record) + "|" +
                   Text(cursor->GetFieldAsVariant(record.data(), 2)));
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (Strings{"1|memo text|5", "2|NULL|6"}));
  ASSERT_EQ(Modify(live->Cursor, u"k", 1, u"k", TzvVariant(int32_t(7))), 0);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  std::string moved;
  while (cursor->RecordGetNext(TzvLockType::zvltNoLock, record.data()) == 0)
    if (cursor->GetFieldAsVariant(record.data(), 0).AsInt64() == 7) moved = memo(record);
  EXPECT_EQ(moved, "memo text");
}

// A calculated column that fails on one record fails that read with the evaluation's code; the handler's proxies are
// back on their own buffers, and the other records read on.
TEST_F(SqlLiveMappingTest, AFailingRecordLeavesTheProxiesOnTheirOwnBuffers) {
  Sql_(u"CREATE TABLE t (k INTEGER, a INTEGER)");
  Sql_(u"INSERT INTO t VALUES (1, 5), (2, 0), (3, 4)");
  const auto live = Open(u"SELECT k, 20 / a AS q FROM t");
  ASSERT_TRUE(live->Live);
  TzvSqlLiveCursorMappingHandler* handler = live->Handler();
  ASSERT_NE(handler, nullptr);
  std::vector<uint8_t> record(live->Cursor->RecordLength() + 16);
  ASSERT_EQ(live->Cursor->SetToBegin(), 0);
  std::vector<TzvResult> codes;
  for (int i = 0; i < 3; ++i) codes.push_back(live->Cursor->RecordGetNext(TzvLockType::zvltNoLock, record.data()));
  EXPECT_EQ(codes[0], 0);
  EXPECT_NE(codes[1], 0);
  for (TzvSqlTableProxy* proxy : {handler->InternalCursorProxy, handler->ExternalCursorProxy})
    EXPECT_EQ(proxy->RecordBuffer(), proxy->RecordBufferOrg());
  // Mapping a record in leaves them there too.
  std::vector<uint8_t> base(handler->InternalFieldsDescriptor->RecordLength() + 16);
  TzvFieldsDescriptor* mapped = live->Cursor->FieldsDescriptor();
  mapped->InitRecord(record.data());
  mapped->SetRecordFieldNull(0, record.data(), false);
  EXPECT_EQ(handler->MapRecordIn(record.data(), base.data()), 0);
  for (TzvSqlTableProxy* proxy : {handler->InternalCursorProxy, handler->ExternalCursorProxy})
    EXPECT_EQ(proxy->RecordBuffer(), proxy->RecordBufferOrg());
}

// A proxy that got a mapping cursor and is freed without handing it on frees the mapping cursor, its base cursor and
// the handler once (the sanitizer build checks); the statement's own result goes the same way after a failed reply.
TEST_F(SqlLiveMappingTest, TheMappingCursorIsFreedOnceWithItsBaseCursor) {
  Sql_(u"CREATE TABLE t (k INTEGER, a INTEGER)");
  Sql_(u"INSERT INTO t VALUES (1, 5)");
  TzvSqlDatabaseProxy* proxy = NewProxy();
  for (bool close : {true, false}) {
    SqlTableRef table(proxy->TableByName(nullptr, TzvString(), u"t", TzvString(), TzvSqlOpenmode::somWriteShared,
                                         true, TzvString()));
    TzvStringList columns(false);
    columns.SetCaseSensitive(false);
    columns.Add(u"a");
    TzvSqlContext context(proxy, 0, nullptr);
    table->SetMappingCursor(&context, TzvString(), columns);
    ASSERT_NE(table->FMappingCursor, nullptr);
    EXPECT_EQ(table->ResultCursor(), static_cast<TzvSqlAbstractCursor*>(table->FMappingCursor));
    EXPECT_EQ(table->FMappingCursor->SourceCursor(), table->Cursor());
    if (close) {
      table->Close();
      EXPECT_EQ(table->FMappingCursor, nullptr);
      EXPECT_EQ(table->Cursor(), nullptr);
    }
  }
}

// Live rows equal the materialised rows of the same query, for select lists of base, renamed and calculated columns
// with and without an index order.
TEST_F(SqlLiveMappingTest, LiveRowsEqualMaterialisedRows) {
  Sql_(u"CREATE TABLE t (k INTEGER, a INTEGER, s VARCHAR(12), c CHAR(6), d DOUBLE PRECISION, dt DATE)");
  Sql_(u"CREATE INDEX ik ON t (k)");
  Sql_(u"INSERT INTO t VALUES (1, 10, 'ab  ', 'xy', 1.5, DATE '2024-02-29'), (2, NULL, NULL, NULL, NULL, NULL), "
       u"(3, -4, 'Zed', 'abcdef', -0.25, DATE '1999-12-31'), (4, 7, '', 'q ', 1e10, DATE '2000-01-01')");
  for (const char16_t* sql : {u"SELECT k, a, s, c, d, dt FROM t ORDER BY k", u"SELECT a AS z, s AS y FROM t",
                              u"SELECT k, a * 2 + 1, d / 2 AS half, s || c AS sc FROM t ORDER BY k",
                              u"SELECT dt, k, -a AS n FROM t ORDER BY k", u"SELECT c, k FROM t"}) {
    SCOPED_TRACE(zvStringToUtf8(sql));
    const auto live = Open(sql);
    ASSERT_EQ(live->Code, 0);
    ASSERT_TRUE(live->Live);
    ASSERT_NE(live->Mapping(), nullptr);
    Strings rows = Rows(live->Cursor);
    Strings expected = Materialised(sql);
    if (std::u16string_view(sql).find(u"ORDER BY") == std::u16string_view::npos) {
      std::sort(rows.begin(), rows.end());
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(rows, expected);
  }
}

// Two sessions hold mapped live cursors over one table at once: each has its own handler and calculators, and a row
// one session writes through its cursor is what the other reads through its own, calculated column included.
TEST_F(SqlLiveMappingTest, TwoSessionsMapTheSameTableEachWithItsOwnHandler) {
  Sql_(u"CREATE TABLE t (k INTEGER, a INTEGER)");
  Sql_(u"INSERT INTO t VALUES (1, 10), (2, 20)");
  TzvServerDatabase* other = OpenDb(NewSession());
  const auto first = Open(u"SELECT k, a, a * 3 AS b FROM t");
  const auto second = Open(u"SELECT k, a * 3 AS b FROM t", true, other);
  ASSERT_TRUE(first->Live);
  ASSERT_TRUE(second->Live);
  ASSERT_NE(first->Handler(), nullptr);
  ASSERT_NE(second->Handler(), nullptr);
  EXPECT_NE(first->Handler(), second->Handler());
  EXPECT_NE(first->Handler()->fExprEvaluator[2], second->Handler()->fExprEvaluator[1]);
  std::thread reader([&] { EXPECT_EQ(Rows(second->Cursor), (Strings{"1|30", "2|60"})); });
  EXPECT_EQ(Rows(first->Cursor), (Strings{"1|10|30", "2|20|60"}));
  reader.join();
  ASSERT_EQ(Modify(first->Cursor, u"k", 2, u"a", TzvVariant(int32_t(7))), 0);
  EXPECT_EQ(Rows(second->Cursor), (Strings{"1|30", "2|21"}));
}

// A filter text the SQL filter refuses raises EzvSqlDatabaseProxyException with the cursor's code; the proxy keeps
// its own cursor without a mapping.
TEST_F(SqlLiveMappingTest, ARefusedFilterRaisesWithTheCursorsCode) {
  Sql_(u"CREATE TABLE t (k INTEGER, a INTEGER)");
  Sql_(u"INSERT INTO t VALUES (1, 5)");
  TzvSqlDatabaseProxy* proxy = NewProxy();
  SqlTableRef table(proxy->TableByName(nullptr, TzvString(), u"t", TzvString(), TzvSqlOpenmode::somWriteShared, true,
                                       TzvString()));
  TzvStringList columns(false);
  columns.SetCaseSensitive(false);
  columns.Add(u"a");
  TzvSqlContext context(proxy, 0, nullptr);
  TzvResult code = 0;
  try {
    table->SetMappingCursor(&context, u"a >", columns);
  } catch (const EzvSqlDatabaseProxyException& e) {
    code = e.ErrorCode();
  }
  EXPECT_NE(code, 0);
  EXPECT_EQ(table->FMappingCursor, nullptr);
  ASSERT_NE(table->Cursor(), nullptr);
  EXPECT_TRUE(table->First());
}

// A live scan whose WHERE rejects thousands of rows before the one it lets through ends at a cancel and at the
// request deadline with 15461, in table order and in index order, instead of reading on to the end of the table.
TEST_F(SqlLiveMappingTest, AFilteredScanEndsAtACancelAndAtTheDeadline) {
  Sql_(u"CREATE TABLE dg (d INTEGER)");
  Sql_(u"INSERT INTO dg VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)");
  Sql_(u"CREATE TABLE big (id INTEGER, v INTEGER)");
  Sql_(u"CREATE INDEX byid ON big (id)");
  Sql_(u"INSERT INTO big SELECT a.d * 1000 + b.d * 100 + c.d * 10 + e.d, 0 FROM dg a, dg b, dg c, dg e WHERE a.d < 6");
  Sql_(u"INSERT INTO big VALUES (6000, 1)");
  for (const char16_t* sql : {u"SELECT id FROM big WHERE v = 1", u"SELECT id, v + 1 AS w FROM big WHERE v = 1 ORDER BY id"}) {
    SCOPED_TRACE(zvStringToUtf8(sql));
    const auto live = Open(sql);
    ASSERT_EQ(live->Code, 0);
    ASSERT_TRUE(live->Live);
    TzvAbstractCursor* cursor = live->Cursor;
    std::vector<uint8_t> record(cursor->RecordLength() + 16);
    // Unhindered, the scan passes over 6,000 rows to the one row WHERE lets through.
    EXPECT_EQ(Rows(cursor).size(), 1u);

    // A cancel arrives from another thread while the read runs, as the session lock's Failed writes it: through the
    // reading thread's cancel byte (each request starts with it cleared, so it is written until the read returns).
    // On a loaded machine the canceller may not run before the scan is over: such a read finds its row, and the
    // cancel is tried again (a few attempts at most).
    bool* failed = zvGetFailedFlag();
    bool cancelled = false;
    for (int attempt = 0; attempt < 20 && !cancelled; ++attempt) {
      ASSERT_EQ(cursor->SetToBegin(), 0);
      std::atomic<bool> done{false};
      std::thread canceller([&] {
        while (!done.load()) {
          std::atomic_ref<bool>(*failed).store(true);
          std::this_thread::yield();
        }
      });
      const TzvResult read = cursor->RecordGetNext(TzvLockType::zvltNoLock, record.data());
      done = true;
      canceller.join();
      *failed = false;
      if (read == zvrcTimeout) cancelled = true;
      else EXPECT_EQ(read, 0);
    }
    EXPECT_TRUE(cancelled) << "no cancel ended the scan in 20 attempts";

    ASSERT_EQ(cursor->SetToBegin(), 0);
    cursor->SetTimeout(1);
    EXPECT_EQ(cursor->RecordGetNext(TzvLockType::zvltNoLock, record.data()), zvrcTimeout);
    cursor->SetTimeout(10000);
    EXPECT_EQ(Rows(cursor).size(), 1u);
  }
}

// A calculated column whose text cannot be converted to a number fails that record's read with the code the same
// conversion gives a materialised query; the records around it read on.
TEST_F(SqlLiveMappingTest, AConversionErrorOfACalculatedColumnIsTheReadsCode) {
  Sql_(u"CREATE TABLE t (k INTEGER, s VARCHAR(10))");
  Sql_(u"INSERT INTO t VALUES (1, '4'), (2, 'x9'), (3, '7')");
  const auto live = Open(u"SELECT k, s + 1 AS n FROM t");
  ASSERT_EQ(live->Code, 0);
  ASSERT_TRUE(live->Live);
  const TzvSqlLogicOutcome copy = zvRunAsClient(Db, u"SELECT k, s + 1 AS n FROM t WHERE k = 2");
  ASSERT_NE(copy.Code, 0);
  std::vector<uint8_t> record(live->Cursor->RecordLength() + 16);
  ASSERT_EQ(live->Cursor->SetToBegin(), 0);
  std::vector<TzvResult> codes;
  for (int i = 0; i < 4; ++i) codes.push_back(live->Cursor->RecordGetNext(TzvLockType::zvltNoLock, record.data()));
  EXPECT_EQ(codes, (std::vector<TzvResult>{0, copy.Code, 0, zvrcEndOfTable})) << copy.Error;
}

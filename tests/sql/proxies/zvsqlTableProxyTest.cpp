// The table proxy on the real engine: fields, navigation and NoRecord, direct and batch posting with the
// auto-increment value, the active index, destroy handlers, a cursor the engine frees, and two sessions writing.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "zvsdCursor.h"
#include "zvsqlExceptions.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlProxyFixture.h"
#include "zvsqlTestNodes.h"

namespace {

using TableProxyTest = SqlProxyFixture;

SqlTableRef TableProxyOpen(TzvSqlDatabaseProxy* aDb, const TzvString& aName,
                           TzvSqlOpenmode aMode = TzvSqlOpenmode::somWriteShared) {
  return SqlTableRef(aDb->TableByName(nullptr, u"", aName, u"", aMode, true, u""));
}

// Posts a row of each id.
void TableProxyPost(TzvSqlTableProxy* aTable, std::initializer_list<int32_t> aIds) {
  // Rows go in list order; the tests that walk without an index expect them back in that order.
  for (int32_t id : aIds) {
    SqlProxyFixture::SetRow(aTable, id);
    EXPECT_EQ(aTable->Post(false), 0);
  }
}

TEST_F(TableProxyTest, FieldsAndNavigation) {
  ASSERT_EQ(Build(u"T"), 0);
  TzvSqlDatabaseProxy* p = NewProxy();
  // Built as "T" and opened as "t": table names are matched without regard to case.
  SqlTableRef t = TableProxyOpen(p, u"t");
  EXPECT_EQ(t->IndexName(), zvSqlUnknownIndexName);
  EXPECT_EQ(t->CheckFieldIndex(1), 1);
  EXPECT_EQ(zvSqlRaised([&] { t->CheckFieldIndex(-1); }), u"ERangeError: Field Index out of range (-1)");
  EXPECT_EQ(zvSqlRaised([&] { t->CheckFieldIndex(2); }), u"ERangeError: Field Index out of range (2)");

  EXPECT_FALSE(t->First());
  EXPECT_TRUE(t->NoRecord);
  EXPECT_TRUE(t->RangeIsEmpty());
  for (int32_t id : {3, 1, 2}) {
    SetRow(t.get(), id);
    EXPECT_EQ(t->Post(false), 0);
    EXPECT_FALSE(t->NoRecord);
  }
  t->SetIndex(u"ByID");
  EXPECT_EQ(Ids(t.get()), (std::vector<int32_t>{1, 2, 3}));
  // Ids() has walked past the last row, so the failed move leaves NoRecord set and no current
  // record ID.
  EXPECT_TRUE(t->NoRecord) << "a failed move";
  EXPECT_EQ(t->GetCurrentRecordID(), 0);
  EXPECT_TRUE(t->Last());
  EXPECT_EQ(RowId(t.get()), 3);
  const TzvRefNr id3 = t->GetCurrentRecordID();
  EXPECT_NE(id3, 0);
  EXPECT_TRUE(t->Prior());
  EXPECT_EQ(RowId(t.get()), 2);
  // Reading by record ID also moves the cursor: it goes from 2 to 3, the last row, which is why
  // RangeIsEmpty(), looking ahead from the position, finds nothing.
  EXPECT_EQ(t->GetRecordByIDDirect(id3), 0);
  EXPECT_EQ(RowId(t.get()), 3);
  EXPECT_TRUE(t->RangeIsEmpty()) << "nothing after the last record";
  t->Cursor()->sbcSetToBegin();
  EXPECT_FALSE(t->RangeIsEmpty());
  EXPECT_TRUE(t->NoRecord);
  EXPECT_EQ(t->GetRecordCount(), 3u);

  // Update and delete the current record.
  ASSERT_TRUE(t->First());
  // The new ID goes into the record buffer, which Update() then stores over the current row. Key 1
  // becomes 10, so the row moves from the front of ByID to its end.
  int32_t ten = 10;
  t->FieldsDescriptor()->SetRecordField(0, t->RecordBuffer(), &ten);
  EXPECT_EQ(t->Update(), 0);
  EXPECT_EQ(Ids(t.get()), (std::vector<int32_t>{2, 3, 10}));
  ASSERT_TRUE(t->First());
  EXPECT_EQ(t->Delete(), 0);
  EXPECT_EQ(Ids(t.get()), (std::vector<int32_t>{3, 10}));

  // A swapped buffer receives the reads; the own buffer comes back.
  std::vector<uint8_t> other(static_cast<size_t>(t->RecordLen()) + 4);
  // Swapping returns the buffer used until then. The caller has to keep it and put it back, as
  // done below, before the vector is destroyed.
  PzvRecordBuffer own = t->SwapRecordBuffer(other.data());
  ASSERT_TRUE(t->First());
  EXPECT_EQ(t->SwapRecordBuffer(own), other.data());
  int32_t first = 0;
  bool isNull = true;
  t->FieldsDescriptor()->GetRecordField(0, other.data(), isNull, &first);
  EXPECT_EQ(first, 3);
}

TEST_F(TableProxyTest, NullRecordAndNonStrictAssignment) {
  ASSERT_EQ(Build(u"T"), 0);
  TzvSqlDatabaseProxy* p = NewProxy();
  SqlTableRef t = TableProxyOpen(p, u"T");
  SetRow(t.get(), 4);
  ASSERT_EQ(t->Post(false), 0);
  ASSERT_TRUE(t->First());
  t->NullRecord();
  EXPECT_TRUE(t->NoRecord);
  EXPECT_EQ(RowId(t.get()), -1) << "every field NULL";

  // The option is not set yet, and this empty answer is not kept, so t can still pick up the "1"
  // set further down.
  EXPECT_FALSE(t->UseNonStrictAssignment()) << "no option";
  struct Case {
    const char16_t* Value;
    bool Want;
  };
  // Each value needs a fresh proxy, because one that has read a value keeps it. The value "1"
  // switches the option on; "2" and a "1" with a leading space do not.
  for (const Case& c : {Case{u"yes", false}, Case{u"2", false}, Case{u" 1", false}}) {
    SqlTableRef fresh = TableProxyOpen(p, u"T");
    ASSERT_EQ(Session->esoOptionSet(u"NONSTRICTASSIGNMENT", c.Value), 0);
    EXPECT_EQ(fresh->UseNonStrictAssignment(), c.Want) << zvStringToUtf8(c.Value);
  }
  ASSERT_EQ(Session->esoOptionSet(u"NONSTRICTASSIGNMENT", u"1"), 0);
  EXPECT_TRUE(t->UseNonStrictAssignment()) << "an empty value was read again";
  ASSERT_EQ(Session->esoOptionSet(u"NONSTRICTASSIGNMENT", u"0"), 0);
  EXPECT_TRUE(t->UseNonStrictAssignment()) << "a read value is kept";
}

TEST_F(TableProxyTest, SetIndex) {
  ASSERT_EQ(Build(u"T"), 0);
  TzvSqlDatabaseProxy* p = NewProxy();
  SqlTableRef t = TableProxyOpen(p, u"T");
  TableProxyPost(t.get(), {2, 1});
  t->SetIndex(u"");
  EXPECT_EQ(Ids(t.get()), (std::vector<int32_t>{2, 1})) << "an empty name: record order";
  t->SetIndex(u"ByID");
  EXPECT_EQ(t->IndexName(), u"ByID");
  EXPECT_EQ(Ids(t.get()), (std::vector<int32_t>{1, 2}));
  const int32_t byId = t->GetCurrentIndexIndex();
  t->SetIndex(u"ByID"); // the active name: no switch
  EXPECT_EQ(t->GetCurrentIndexIndex(), byId);
  TzvString message;
  try {
    t->SetIndex(u"Nope");
    ADD_FAILURE() << "no such index";
  } catch (const EzvSqlDatabaseProxyException& e) {
    message = e.Message();
    EXPECT_NE(e.ErrorCode(), 0);
  }
  EXPECT_NE(message.find(u"Unable to set active index to \"Nope\" on table \"T\". Reason: "), TzvString::npos)
      << zvStringToUtf8(message);
  EXPECT_EQ(t->IndexName(), u"ByID") << "a failed switch keeps the active name";
}

TEST_F(TableProxyTest, PostRecordsTheAutoIncrementValue) {
  ASSERT_EQ(Build(u"A", true), 0);
  TzvSqlDatabaseProxy* p = NewProxy();
  EXPECT_TRUE(p->LastAutoincValue().IsNull()) << "Null before any insert";
  SqlTableRef t = TableProxyOpen(p, u"A");
  SetRow(t.get(), 1);
  ASSERT_EQ(t->Post(false), 0);
  EXPECT_EQ(p->LastAutoincValue(), TzvVariant(uint32_t(1)));
  SetRow(t.get(), 2);
  ASSERT_EQ(t->Post(false), 0);
  EXPECT_EQ(p->LastAutoincValue(), TzvVariant(uint32_t(2)));
  EXPECT_EQ(Db->LastAutoInc(), 2u);

  // The batch path records the value after each send.
  t->BeginBatchPostMode();
  // Rows 3 to 5 wait in the batch, so the recorded value stays at 2 until EndBatchPostMode(false)
  // sends them, and then jumps to 5, the last one sent.
  for (int32_t id = 3; id <= 5; ++id) {
    SetRow(t.get(), id);
    EXPECT_EQ(t->Post(false), 0);
  }
  EXPECT_EQ(p->LastAutoincValue(), TzvVariant(uint32_t(2))) << "nothing sent yet";
  t->EndBatchPostMode(false);
  EXPECT_EQ(p->LastAutoincValue(), TzvVariant(uint32_t(5)));
  EXPECT_EQ(Ids(t.get()).size(), 5u);
}

TEST_F(TableProxyTest, BatchPosting) {
  ASSERT_EQ(Build(u"U", false, true, nullptr, true), 0);
  TzvSqlDatabaseProxy* p = NewProxy();
  SqlTableRef t = TableProxyOpen(p, u"U");
  t->SetIndex(u"ByID");

  // 512 records stay in the batch; the 513th post sends them.
  t->BeginBatchPostMode();
  // Batches do not nest: a second begin raises, and so does an end without a begin further down.
  EXPECT_THROW(t->BeginBatchPostMode(), EzvInternalSQLException);
  for (int32_t id = 1; id <= 512; ++id) {
    SetRow(t.get(), id);
    ASSERT_EQ(t->Post(false), 0);
  }
  EXPECT_EQ(t->GetRecordCount(), 0u);
  SetRow(t.get(), 513);
  // The full batch is sent first and the new record then starts the next one. Hence the count is
  // 512, not 513, until the end of the batch sends the last record.
  ASSERT_EQ(t->Post(false), 0);
  EXPECT_EQ(t->GetRecordCount(), 512u);
  t->EndBatchPostMode(false);
  EXPECT_EQ(t->GetRecordCount(), 513u);
  EXPECT_THROW(t->EndBatchPostMode(false), EzvInternalSQLException);

  // Cancel drops the buffered records; an empty batch is sent without harm.
  t->BeginBatchPostMode();
  SetRow(t.get(), 1000);
  t->Post(false);
  t->EndBatchPostMode(true);
  EXPECT_EQ(t->GetRecordCount(), 513u);
  t->BeginBatchPostMode();
  t->EndBatchPostMode(false);
  EXPECT_FALSE(t->InBatchPostMode());

  // A rejection surfaces at the end of the batch, not at the post.
  t->BeginBatchPostMode();
  SetRow(t.get(), 5); // a duplicate key
  // Post returns 0 since it merely buffers the row; the duplicate is found when the batch is sent.
  // EndBatchPostMode then raises, and must leave batch mode all the same.
  EXPECT_EQ(t->Post(false), 0);
  EXPECT_THROW(t->EndBatchPostMode(false), EzvSqlDatabaseProxyException);
  EXPECT_FALSE(t->InBatchPostMode());

  // A direct post raises unless the result is checked.
  SetRow(t.get(), 5);
  // The same row is tried three times: Post(false) raises on the duplicate, while Post(true) and
  // PostNoDefaults() hand back the error code and leave the check to the caller.
  EXPECT_THROW(t->Post(false), EzvSqlDatabaseProxyException);
  EXPECT_NE(t->Post(true), 0);
  EXPECT_NE(t->PostNoDefaults(), 0);
}

void TableProxyCountDestroy(void* aData, TzvSqlTableProxy*) {
  ++*static_cast<int*>(aData);
}
void TableProxyOtherDestroy(void* aData, TzvSqlTableProxy*) {
  *static_cast<int*>(aData) += 100;
}

TEST_F(TableProxyTest, DestroyHandlersAndACursorTheEngineFrees) {
  ASSERT_EQ(Build(u"T"), 0);
  TzvSqlDatabaseProxy* p = NewProxy();
  int a = 0, b = 0, c = 0;
  SqlTableRef t = TableProxyOpen(p, u"T");
  t->AddDestroyNotifification({&TableProxyCountDestroy, &a});
  t->AddDestroyNotifification({&TableProxyCountDestroy, &b});
  t->AddDestroyNotifification({&TableProxyOtherDestroy, &c});
  // The entry is matched by function alone. The nullptr data equals neither &a nor &b, yet both
  // entries go, and the one for c stays.
  t->RemoveDestroyNotifification({&TableProxyCountDestroy, nullptr});
  t.reset();
  EXPECT_EQ(a + b, 0) << "every entry of that code went, whatever its data";
  EXPECT_EQ(c, 100);

  // Closing the database frees its cursors: the proxies forget them instead of touching them.
  TzvServerDatabase* own = OpenDb(Session);
  TzvSqlDatabaseProxy* q = DatabaseProxyFromDatabase(own, 1033, TzvSqlPSMDictionaryMode::dmDisabled);
  SqlTableRef u = TableProxyOpen(q, u"T");
  // The monitor reference is taken while the cursor still exists, because u->Cursor() cannot be
  // asked after Free(). It outlives the cursor and can then answer IsAlive().
  TzvRef<IzvLifetimeMonitorRef> cursorAlive = u->Cursor()->GetLifetimeMonitor();
  own->Free();
  EXPECT_FALSE(cursorAlive->IsAlive());
  EXPECT_EQ(q->ServerDatabase(), nullptr);
  u.reset(); // must not touch the freed cursor (the sanitizer would report it)
  // q was made directly and not by NewProxy(), so the test clears it itself.
  ClearProxy(q);
}

// A carrier passes result cursors on, one execution after another: each Carry starts it as a new proxy over the
// cursor, whatever the last one read into its record buffer.
TEST_F(TableProxyTest, ACarrierStartsEachCarryWithTheRecordOfANewProxy) {
  ASSERT_EQ(Build(u"T"), 0);
  TzvSqlDatabaseProxy* p = NewProxy();
  SqlTableRef t = TableProxyOpen(p, u"T");
  TableProxyPost(t.get(), {7, 8});
  TzvSqlTableProxy* carrier = TzvSqlTableProxy::NewCarrier(p, t->Cursor(), TzvSqlOpenmode::somWriteShared);
  // The record and the bytes behind it as a new proxy has them.
  const size_t bytes = static_cast<size_t>(carrier->RecordLen()) + 4;
  // Copied before the first read, so it shows the untouched state that each later Carry has to
  // restore.
  const std::vector<uint8_t> fresh(carrier->RecordBuffer(), carrier->RecordBuffer() + bytes);
  for (int32_t run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(carrier->First());
    EXPECT_EQ(RowId(carrier), 7);
    // Spoils the four bytes behind the record too, so equality with the fresh copy cannot come
    // from bytes that reading row 7 happened to leave alone.
    std::fill(carrier->RecordBuffer() + carrier->RecordLen(), carrier->RecordBuffer() + bytes, uint8_t{0xA5});
    // The carried cursor is released before the next Carry, and again before Free() at the end,
    // since it belongs to t.
    ASSERT_TRUE(carrier->ReleaseCarried());
    carrier->Carry(p, t->Cursor(), TzvSqlOpenmode::somWriteShared);
    ASSERT_EQ(carrier->Cursor(), t->Cursor());
    EXPECT_EQ(std::vector<uint8_t>(carrier->RecordBuffer(), carrier->RecordBuffer() + bytes), fresh);
    for (int32_t f = 0; f < carrier->FieldCount(); ++f)
      EXPECT_TRUE(carrier->FieldsDescriptor()->IsRecordFieldNull(f, carrier->RecordBuffer())) << f;
  }
  ASSERT_TRUE(carrier->ReleaseCarried());
  carrier->Free();
  EXPECT_EQ(Ids(t.get()), (std::vector<int32_t>{7, 8})) << "the cursor stays open for its owner";
}

TEST_F(TableProxyTest, TwoSessionsInsertInTheirOwnTransactions) {
  ASSERT_EQ(Build(u"Shared"), 0);
  TzvServerSession* second = NewSession();
  TzvServerDatabase* db2 = OpenDb(second);
  TzvSqlDatabaseProxy* p1 = NewProxy(Db);
  TzvSqlDatabaseProxy* p2 = NewProxy(db2);
  SqlTableRef t1 = TableProxyOpen(p1, u"Shared");
  SqlTableRef t2 = TableProxyOpen(p2, u"Shared");
  // The two transactions run one after the other, the first committed before the second starts, so
  // neither insert has to wait for the other session's transaction.
  ASSERT_EQ(p1->StartTransaction({t1.get()}, false, false, false, true, false), 0);
  SetRow(t1.get(), 1);
  ASSERT_EQ(t1->Post(false), 0);
  p1->Commit();
  ASSERT_EQ(p2->StartTransaction({t2.get()}, false, false, false, true, false), 0);
  SetRow(t2.get(), 2);
  ASSERT_EQ(t2->Post(false), 0);
  p2->Commit();
  t1->SetIndex(u"ByID");
  t2->SetIndex(u"ByID");
  EXPECT_EQ(Ids(t1.get()), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(Ids(t2.get()), (std::vector<int32_t>{1, 2}));
}

} // namespace

namespace {

TEST_F(TableProxyTest, IndexCatalogue) {
  // "Keyed": ID, Name, Code with a unique "PK" on (ID, Code) as default index and "ByName" allowing duplicates.
  TzvServerDataDict dict;
  AddColumns(dict, {{u"ID", TzvFieldType::zvtInt32, 0},
                    {u"Name", TzvFieldType::zvtShortString, 20},
                    {u"Code", TzvFieldType::zvtInt32, 0}});
  TzvMainIndicesDescriptor* indices = dict.EnsureIndicesDescriptor();
  // PK covers fields 0 and 2, skipping Name; the false forbids duplicate keys, in contrast to the
  // true given for ByName.
  auto* pk = static_cast<TzvCompKeyDescriptor*>(indices->AddIndex(u"PK", 0, false)->KeyDescriptor());
  pk->Add(0);
  pk->Add(2);
  // Has to be taken before ByName is added, since it counts on PK being the last index.
  const int32_t pkNumber = indices->IndexCount() - 1; // after the dictionary's "Sequential Access Index"
  static_cast<TzvCompKeyDescriptor*>(indices->AddIndex(u"ByName", 0, true)->KeyDescriptor())->Add(1);
  indices->SetDefaultIndex(pkNumber);
  ASSERT_EQ(Db->TableBuild(false, u"Keyed", u"", &dict, TzvTableScope::tsPersistent, false), 0);
  ASSERT_EQ(Build(u"Plain", false, false), 0);
  TzvSqlDatabaseProxy* p = NewProxy();
  SqlTableRef keyed = TableProxyOpen(p, u"Keyed");
  SqlTableRef plain = TableProxyOpen(p, u"Plain");

  const int32_t count = keyed->IndexCount();
  ASSERT_GE(count, 2);
  EXPECT_EQ(keyed->IndexName(keyed->GetIndexIndex(u"pk")), u"PK");
  // Valid numbers run from 0 to count - 1; just outside them the placeholder name comes back
  // instead of an exception.
  EXPECT_EQ(keyed->IndexName(count), zvSqlUnknownIndexName);
  EXPECT_EQ(keyed->IndexName(-1), zvSqlUnknownIndexName);
  EXPECT_EQ(keyed->GetIndexIndex(u"nosuch"), -1);
  EXPECT_TRUE(keyed->IndexExists(u"BYNAME"));
  EXPECT_EQ(keyed->UniqueKeyName(u"PK"), u"PK0");
  EXPECT_FALSE(keyed->IsSqlKey(pkNumber));
  EXPECT_EQ(keyed->IndexName(pkNumber), u"PK");
  EXPECT_EQ(keyed->DefaultIndex(), u"PK");
  EXPECT_TRUE(keyed->HasDefaultIndex());
  // A table without an index of its own still names the sequential one as its default, but
  // HasDefaultIndex() does not count that.
  EXPECT_EQ(plain->DefaultIndex(), u"Sequential Access Index");
  EXPECT_FALSE(plain->HasDefaultIndex());

  struct KeyCase {
    std::vector<TzvString> Fields;
    int32_t StopAt;
    bool HasKey;
  };
  // Field order matters here: the fields must match the leading segments of one index. {ID} is the
  // start of PK (ID, Code), {Code} is not, and {ID, Code, Name} is longer than the key. A StopAt
  // of 1 compares the first field alone, so {ID, Name} then passes.
  for (const KeyCase& c : {KeyCase{{u"id"}, 9, true}, KeyCase{{u"ID", u"code"}, 9, true},
                           KeyCase{{u"ID", u"Name"}, 9, false}, KeyCase{{u"ID", u"Name"}, 1, true},
                           KeyCase{{u"Code"}, 9, false}, KeyCase{{u"ID", u"Code", u"Name"}, 9, false},
                           KeyCase{{u"name"}, 9, true}}) {
    SCOPED_TRACE(zvStringToUtf8(c.Fields[0]) + " " + std::to_string(c.Fields.size()) + " " + std::to_string(c.StopAt));
    EXPECT_EQ(keyed->HasKeyOn(c.Fields, c.StopAt), c.HasKey);
  }
  struct UniqueCase {
    std::vector<TzvString> Fields;
    bool Unique;
  };
  // Order does not matter here, and extra fields do no harm: the list has to contain the whole of
  // a unique key. {ID} lacks Code, and ByName allows duplicates, so both fail.
  for (const UniqueCase& c : {UniqueCase{{u"code", u"Id"}, true}, UniqueCase{{u"Name", u"ID", u"Code"}, true},
                              UniqueCase{{u"ID"}, false}, UniqueCase{{u"Name"}, false}}) {
    SCOPED_TRACE(c.Fields.size());
    EXPECT_EQ(keyed->HasUniqueKeyOn(c.Fields, false), c.Unique);
  }
}

} // namespace

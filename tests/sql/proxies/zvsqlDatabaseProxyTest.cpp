// The database proxy on the real engine: formats, tables by name, statement temporary and result tables,
// transactions, other databases, the last auto-increment value, the dictionary cache and hostile names.
#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

#include "zvllLocale.h"
#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlProxyFixture.h"
#include "zvsqlSystemTables.h"
#include "zvsqlTestNodes.h"
#include "zvsrServerTransContext.h"
#include "zvsrServerTransaction.h"

namespace {

using DbProxyTest = SqlProxyFixture;

// A result-set cursor of the database with one Int32 column "V".
TzvSqlAbstractCursor* DbProxyResultCursor(TzvServerDatabase* aDb) {
  // The set gets a single column that is not required, and the indices descriptor is taken out, so
  // the dictionary describes nothing but the field.
  TzvDataDictionary dict;
  dict.FieldsDescriptor()->AddField(u"V", u"", TzvFieldType::zvtInt32, 0, 0, false);
  dict.RemoveIndicesDescriptor();
  return aDb->sadCreateResultSet(&dict, 1000);
}

// Runs the call and turns a proxy exception into its error code; a normal return gives 0. Other
// exception types pass through and fail the test. aMessage is written only when a proxy exception
// arrives, so after a call that succeeds it still holds the text of an earlier one.
TzvResult DbProxyCode(const std::function<void()>& aCall, TzvString* aMessage = nullptr) {
  try {
    aCall();
  } catch (const EzvSqlDatabaseProxyException& e) {
    if (aMessage != nullptr) *aMessage = e.Message();
    return e.ErrorCode();
  }
  return 0;
}

TEST_F(DbProxyTest, FormatsAreIsoWhateverTheLocale) {
  // German (1031) writes dates with dots and decimals with a comma, US English (1033) does
  // neither, so equal results for both show that the locale's own formats are overridden.
  for (int32_t lcid : {1031, 1033}) {
    SCOPED_TRACE(lcid);
    TzvSqlDatabaseProxy* p = NewProxy(Db, lcid);
    EXPECT_EQ(p->FormatSettings().ShortDateFormat, u"yyyy-mm-dd");
    EXPECT_EQ(p->FormatSettings().DateSeparator, u'-');
    EXPECT_EQ(p->FormatSettings().DecimalSeparator, u'.');
    EXPECT_EQ(p->FormatSettings().ThousandSeparator, u',');
    EXPECT_EQ(p->LCID(), lcid);
  }
  // A negative locale id is refused while the proxy is being made, with the internal error class
  // and not the proxy exception that DbProxyCode catches.
  EXPECT_THROW(NewProxy(Db, -1), EzvInternalSQLException);
}

// A table that cannot be opened: the error names the table and gives the engine's reason, the code's own text in the
// marker's place followed by what the open itself said. A table another session holds exclusively is refused with its
// code until that session lets it go.
TEST_F(DbProxyTest, AFailedOpenKeepsTheReasonTheEngineGave) {
  ASSERT_EQ(Build(u"Orders"), 0);
  TzvSqlDatabaseProxy* own = NewProxy();
  TzvString message;
  EXPECT_EQ(
      DbProxyCode([&] { own->TableByName(nullptr, u"", u"Missing", u"", TzvSqlOpenmode::somReadOnly, true, u""); },
                  &message),
      zvrcTableNotFound);
  EXPECT_NE(message.find(u"Unable to open cursor on table \"Missing\". Reason: Table does not exist. Root table "
                         u"\"Missing\" not found"),
            TzvString::npos)
      << zvStringToUtf8(message);

  // This cursor is opened on the database itself, past the proxy, because the test needs the
  // exclusive share mode and has to choose the moment of release.
  TzvAbstractCursor* held = nullptr;
  ASSERT_EQ(Db->CursorOpen(held, u"Orders", u"", TzvOpenMode::omReadWrite, TzvShareMode::smExclusive, 0, u"", -1, false,
                           {}, 500, nullptr),
            0);
  // The second proxy gets a session of its own, since the refusal is about a table that another
  // session holds.
  TzvSqlDatabaseProxy* other = NewProxy(OpenDb(NewSession()));
  zvSetTimeout(0, true);
  EXPECT_EQ(
      DbProxyCode([&] { other->TableByName(nullptr, u"", u"Orders", u"", TzvSqlOpenmode::somReadOnly, true, u""); },
                  &message),
      zvrcNoExclusiveAccess);
  // The expected reason is built from the engine's own text for the code, so the check follows
  // that text if its wording changes.
  EXPECT_NE(
      message.find(u"Unable to open cursor on table \"Orders\". Reason: " + zvGetErrorString(zvrcNoExclusiveAccess)),
      TzvString::npos)
      << zvStringToUtf8(message);
  // The exclusive cursor has to be closed before the next open. The same proxy is used again,
  // which also shows that a failed open leaves it usable.
  ASSERT_EQ(held->Close(), 0);
  SqlTableRef opened(other->TableByName(nullptr, u"", u"Orders", u"", TzvSqlOpenmode::somReadOnly, true, u""));
  EXPECT_NE(opened, nullptr);
}

// The settings are made once per locale and shared: proxies of one locale, on any thread, read the same record;
// locales asked in turn on one thread each get their own (the locale's names, ISO dates and separators).
TEST_F(DbProxyTest, FormatSettingsAreSharedPerLocaleAcrossProxiesAndThreads) {
  // The order asks 1031 again both directly (third and fourth) and after other locales (first and
  // third, fourth and eighth). A cache that remembered only the last locale would pass the first
  // kind and could fail the second.
  const int32_t order[] = {1031, 1033, 1031, 1031, 0, 1033, 0, 1031};
  std::vector<const TzvFormatSettings*> seen;
  for (int32_t lcid : order) {
    SCOPED_TRACE(lcid);
    TzvSqlDatabaseProxy* p = NewProxy(Db, lcid);
    const TzvFormatSettings& fs = p->FormatSettings();
    // The addresses are compared, not the contents: an equal copy held by the proxy would fail
    // here.
    EXPECT_EQ(&fs, &zvSqlFormatSettings(static_cast<uint32_t>(lcid)));
    // Names and currency must still come from the locale; the ISO date and the separators are laid
    // over them.
    const TzvFormatSettings& locale = zvFormatSettingFromLocaleID(static_cast<uint32_t>(lcid));
    EXPECT_EQ(fs.LongMonthNames[0], locale.LongMonthNames[0]);
    EXPECT_EQ(fs.LongDayNames[1], locale.LongDayNames[1]);
    EXPECT_EQ(fs.CurrencyString, locale.CurrencyString);
    EXPECT_EQ(fs.ShortDateFormat, u"yyyy-mm-dd");
    EXPECT_EQ(fs.DecimalSeparator, u'.');
    seen.push_back(&fs);
  }
  // 1031 and 1033 are different records (the first and second ask), the same each time after.
  EXPECT_NE(seen[0], seen[1]);
  // Equal locales must give equal addresses: 1031 at 0 and 2, 1033 at 1 and 5, locale 0 at 4 and
  // 6. Locale 0 is compared only with itself, not with the other two records.
  EXPECT_EQ(seen[0], seen[2]);
  EXPECT_EQ(seen[1], seen[5]);
  EXPECT_EQ(seen[4], seen[6]);

  // Each thread writes only its own slot and the slots are read after the joins, so the array
  // needs no lock.
  const TzvFormatSettings* fromThreads[4] = {};
  std::vector<std::thread> threads;
  // Threads 0 and 2 ask for 1031, threads 1 and 3 for 1033. Both records were already asked for on
  // the main thread, so the threads must find those and not make their own.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&fromThreads, t] { fromThreads[t] = &zvSqlFormatSettings(t % 2 == 0 ? 1031u : 1033u); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(fromThreads[0], seen[0]);
  EXPECT_EQ(fromThreads[2], seen[0]);
  EXPECT_EQ(fromThreads[1], seen[1]);
  EXPECT_EQ(fromThreads[3], seen[1]);
}

TEST_F(DbProxyTest, TableByNameOpensThroughTheEngine) {
  ASSERT_EQ(Build(u"Orders"), 0);
  TzvSqlDatabaseProxy* p = NewProxy();
  // The name is asked in upper case although the table was built as "Orders": the lookup ignores
  // case, and the proxy then reports the stored spelling.
  SqlTableRef t(p->TableByName(nullptr, u"", u"ORDERS", u"o", TzvSqlOpenmode::somWriteShared,
                                                     true, u""));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Name(), u"Orders") << "the root name's case";
  EXPECT_EQ(t->Alias(), u"o");
  EXPECT_FALSE(t->IsTemp());
  EXPECT_EQ(t->FieldCount(), 2);

  // With the Fail argument false a missing table is answered with nil; with true, as in the next
  // call, the same name raises.
  EXPECT_EQ(p->TableByName(nullptr, u"", u"Missing", u"", TzvSqlOpenmode::somReadOnly, false, u""), nullptr);
  TzvString message;
  const TzvResult code = DbProxyCode(
      [&] { p->TableByName(nullptr, u"", u"Missing", u"", TzvSqlOpenmode::somReadOnly, true, u""); }, &message);
  EXPECT_NE(code, 0);
  EXPECT_NE(message.find(u"Unable to open cursor on table \"Missing\". Reason: Table does not exist."),
            TzvString::npos)
      << zvStringToUtf8(message) << ": the code's own text takes the marker's place";

  EXPECT_EQ(p->TableByName(nullptr, u"", u"#nosuch", u"", TzvSqlOpenmode::somReadOnly, true, u""), nullptr)
      << "an unknown statement temporary name is nil even with Fail";

  // "#tables" reaches the system-table registry (upper-cased) and is marked a metadata table.
  int made = 0;
  // The factory holds a reference to the local counter, so it must not stay registered after this
  // test has returned.
  zvSqlRegisterSystemTable(u"#TABLES", [&](TzvObject*, TzvSqlDatabaseProxy* aDb) -> TzvSqlTableProxy* {
    ++made;
    return new TzvSqlTableProxy(nullptr, aDb, DbProxyResultCursor(Db), u"#TABLES", u"", TzvSqlOpenmode::somReadOnly,
                                false);
  });
  // One leading "#" can name a system table, in any case; a name with two is not reserved.
  EXPECT_TRUE(IsReservedTableName(u"#tables"));
  EXPECT_FALSE(IsReservedTableName(u"##tables"));
  SqlTableRef sys(
      p->TableByName(nullptr, u"", u"#tables", u"", TzvSqlOpenmode::somReadOnly, true, u""));
  // Registered again before the assertion below, because a failing ASSERT leaves the test at once
  // and the registry would keep a factory that refers to a dead local.
  zvsqlRegisterSystemTables(); // the real "#TABLES" again
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(sys->IsMetaTable());
}

// A cursor on a new named table of the database (an unnamed result set cannot be opened a second time by name).
TzvSqlAbstractCursor* DbProxyNamedCursor(SqlProxyFixture& aFixture, TzvServerDatabase* aDb, const TzvString& aName) {
  // EXPECT is used and not ASSERT, since the fatal form returns without a value and cannot stand
  // in a function that returns one.
  EXPECT_EQ(aFixture.Build(aName, false, false, aDb), 0);
  TzvAbstractCursor* c = nullptr;
  EXPECT_EQ(aDb->CursorOpen(c, aName, u"", TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000, u"", -1, false, {},
                            500, nullptr),
            0);
  // The result is nil when the open failed or when the cursor is not of the SQL kind, so a caller
  // gets no wrongly typed pointer.
  return dynamic_cast<TzvSqlAbstractCursor*>(c);
}

TEST_F(DbProxyTest, StatementTemporaryTablesAreDuplicated) {
  TzvSqlDatabaseProxy* p = NewProxy();
  TzvSqlAbstractCursor* stored = DbProxyNamedCursor(*this, Db, u"Stash1");
  // The cursor goes to the proxy under this name and the test does not free it afterwards. Later
  // opens match the name without regard to case: it is stored as "#T" and asked for as "#t".
  p->MakeTempFromCursor(u"#T", stored);
  SqlTableRef a(p->TableByName(nullptr, u"", u"#t", u"x", TzvSqlOpenmode::somReadOnly, true, u""));
  SqlTableRef b(p->TableByName(nullptr, u"", u"#T", u"", TzvSqlOpenmode::somReadOnly, true, u""));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Each open has a cursor of its own, and neither is the stored one, so position and record
  // buffer are not shared between two uses in one statement.
  EXPECT_NE(a->Cursor(), b->Cursor());
  EXPECT_NE(a->Cursor(), stored);
  EXPECT_TRUE(a->IsTemp());
  EXPECT_EQ(a->Alias(), u"x");
  int32_t v = 7;
  // The order matters: Insert begins the new record, the field is then written to the record
  // buffer, and Post stores it.
  a->Insert();
  a->FieldsDescriptor()->SetRecordField(0, a->RecordBuffer(), &v);
  EXPECT_EQ(a->Post(false), 0);
  a.reset();
  b.reset();
  EXPECT_TRUE(p->TableExists(u"#t", u"")) << "freeing the duplicates leaves the stored table";
  // The row was posted through the first duplicate, which is gone by now. Reading 7 through a new
  // one proves that the duplicates share the stored table's data.
  SqlTableRef c(p->TableByName(nullptr, u"", u"#T", u"", TzvSqlOpenmode::somReadOnly, true, u""));
  EXPECT_EQ(Ids(c.get()), (std::vector<int32_t>{7})) << "the rows are the stored table's";
  EXPECT_EQ(c->Name(), u"#T") << "a temporary table keeps the name it was opened by";
  c.reset();

  // The Ex form returns the code and the plain form raises an exception with the same code.
  EXPECT_EQ(p->DeleteTableEx(u"#other"), zvSqlRcTableDoesNotExist);
  EXPECT_EQ(DbProxyCode([&] { p->DeleteTable(u"#other"); }), zvSqlRcTableDoesNotExist);
  // A same-named entry is replaced.
  p->MakeTempFromCursor(u"#t", DbProxyNamedCursor(*this, Db, u"Stash2"));
  SqlTableRef d(p->TableByName(nullptr, u"", u"#T", u"", TzvSqlOpenmode::somReadOnly, true, u""));
  // The first table held the row 7, so an empty result shows that the new cursor took its place
  // even though the name was given in other case.
  EXPECT_TRUE(Ids(d.get()).empty());
  d.reset();
  EXPECT_EQ(p->DeleteTableEx(u"#T"), 0);
  EXPECT_FALSE(p->TableExists(u"#T", u""));
  p->MakeTempFromCursor(u"#Gone", DbProxyResultCursor(Db));
  // CleanUp drops the entries that the statement left behind; there was no DeleteTable for this
  // one.
  p->CleanUp();
  EXPECT_FALSE(p->TableExists(u"#Gone", u""));
}

TEST_F(DbProxyTest, ResultTables) {
  TzvSqlDatabaseProxy* p = NewProxy();
  TzvSqlFieldDefList defs;
  // All three columns are defined as required, and only "C" is marked internal. The checks below
  // follow both marks into the dictionaries.
  for (const char16_t* name : {u"A", u"B", u"C"})
    defs.AddField(name, u"", TzvFieldType::zvtInt32, 0, 0, 0, 0, true, TzvSqlDefaultType::dtNull, TzvVariant::Null(),
                  name[0] == u'C', nullptr, nullptr, nullptr);
  SqlTableRef plain(p->CreateTemporaryTableWithoutIndex(nullptr, defs));
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(plain->IsTemp());
  TzvDataDictionary* d = plain->Cursor()->Dictionary();
  // Either form of "no index" is accepted: no descriptor at all or one with a count of zero.
  EXPECT_TRUE(d->IndicesDescriptor() == nullptr || d->IndicesDescriptor()->IndexCount() == 0);
  // Without an index the required mark is dropped, although every definition carries it; the keyed
  // table below keeps it.
  for (int32_t i = 0; i < 3; ++i) EXPECT_FALSE(d->FieldsDescriptor()->FieldDescriptor(i)->Required());
  EXPECT_TRUE(d->FieldsDescriptor()->FieldDescriptor(2)->NoClientAccess());

  // The key has two segments, column 2 (C) first and then column 0 (A).
  SqlTableRef keyed(
      p->CreateTemporaryTableWithIndex(nullptr, defs, 2, {2, 0}, u"Sort"));
  d = keyed->Cursor()->Dictionary();
  ASSERT_NE(d->IndicesDescriptor(), nullptr);
  TzvIndexDescriptor* sort = nullptr;
  // The index is looked up by name because its position in the descriptor is not something the
  // test relies on.
  for (int32_t i = 0; i < d->IndicesDescriptor()->IndexCount(); ++i)
    if (d->IndicesDescriptor()->IndexDescriptor(i)->Name() == u"Sort") sort = d->IndicesDescriptor()->IndexDescriptor(i);
  ASSERT_NE(sort, nullptr);
  auto* key = static_cast<TzvCompKeyDescriptor*>(sort->KeyDescriptor());
  ASSERT_EQ(key->KeyFieldCount(), 2);
  // The segments must keep the order of the array {2, 0}; sorted by column number they would read
  // 0, 2 and give another sort order.
  EXPECT_EQ(key->ckdGetKeyField(0)->FieldNumber(), 2);
  EXPECT_EQ(key->ckdGetKeyField(1)->FieldNumber(), 0);
  EXPECT_TRUE(d->FieldsDescriptor()->FieldDescriptor(0)->Required());

  // 65 key segments are refused by an exception. The entries are all column 0, which exists, so no
  // column number is out of range.
  std::vector<int32_t> many(65, 0);
  EXPECT_THROW(p->CreateTemporaryTableWithIndex(nullptr, defs, 65, many, u"Big"), EzvInternalSQLException);
}

TEST_F(DbProxyTest, Transactions) {
  ASSERT_EQ(Build(u"Base"), 0);
  TzvSqlDatabaseProxy* p = NewProxy();
  // The cast gives access to stcTransaction, which the test reads to see whether a transaction is
  // open (not nil) and of which kind.
  auto* context = dynamic_cast<TzvServerTransContext*>(Db->TransContext());
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(DbProxyCode([&] { p->Commit(); }) != 0, true) << "a commit without a transaction raises";
  p->AbortTransaction(); // nothing open: nothing happens

  ASSERT_EQ(p->StartTransaction(false, false, false, false), 0);
  ASSERT_NE(context->stcTransaction, nullptr);
  EXPECT_FALSE(context->stcTransaction->IsSnapshot());
  p->AbortTransaction();
  EXPECT_EQ(context->stcTransaction, nullptr);

  // Table-less with tables array: aForceWrite false gives a snapshot, true a normal transaction.
  ASSERT_EQ(p->StartTransaction({}, false, false, false, false, false), 0);
  ASSERT_NE(context->stcTransaction, nullptr);
  EXPECT_TRUE(context->stcTransaction->IsSnapshot());
  {
    // The inner scope frees both table proxies before the snapshot around them is committed.
    SqlTableRef base(
        p->TableByName(nullptr, u"", u"Base", u"", TzvSqlOpenmode::somWriteShared, true, u""));
    TzvSqlFieldDefList defs;
    defs.AddField(u"V", u"", TzvFieldType::zvtInt32, 0, 0, 0, 0, false, TzvSqlDefaultType::dtNull, TzvVariant::Null(),
                  false, nullptr, nullptr, nullptr);
    SqlTableRef temp(p->CreateTemporaryTableWithoutIndex(nullptr, defs));
    // A start that forces writing is refused for a stored table while the snapshot is open. The
    // first flag selects how: true returns the code, false, as in the next call, raises it.
    EXPECT_EQ(p->StartTransaction({base.get()}, true, false, false, true, false), zvSqlRcTableReadOnly);
    // The temporary table stands first in the array, so this also shows that the tables after it
    // are looked at.
    EXPECT_EQ(DbProxyCode([&] { p->StartTransaction({temp.get(), base.get()}, false, false, false, true, false); }),
              zvSqlRcTableReadOnly);
    EXPECT_EQ(p->StartTransaction({temp.get()}, false, false, false, true, false), 0) << "temporary tables only";
    // This commit ends only the nested start. The snapshot is still open, or the commit after the
    // block would raise as the one at the top of the test did.
    p->Commit();
  }
  p->Commit();
  EXPECT_EQ(context->stcTransaction, nullptr);
  ASSERT_EQ(p->StartTransaction({}, false, false, false, true, false), 0);
  EXPECT_FALSE(context->stcTransaction->IsSnapshot());
  p->Commit();
}

// Whether a transaction is open, as a statement's run asks it: each proxy answers what its own database's public
// level says, through nested levels, commits and rollbacks, while another database of the same session and a
// database of another session start and end transactions of their own.
TEST_F(DbProxyTest, TransactionOpenAnswersAsItsDatabasesLevel) {
  TzvServerDatabase* sameSession = OpenDb(Session);
  TzvServerDatabase* other = OpenDb(NewSession());
  const std::vector<std::pair<TzvServerDatabase*, TzvSqlDatabaseProxy*>> all{
      {Db, NewProxy(Db)}, {sameSession, NewProxy(sameSession)}, {other, NewProxy(other)}};
  int32_t checks = 0;
  // The expected answer is asked from each database at each step and not written down here. Any
  // code other than zvrcNoTransactionInProgress counts as open; the level itself is not used.
  const auto check = [&](const char* aStep) {
    for (const auto& [db, proxy] : all) {
      int32_t level = 0;
      const bool open = db->TransactionGetLevel(level) != zvrcNoTransactionInProgress;
      EXPECT_EQ(proxy->TransactionOpen(), open) << aStep;
      checks += open ? 1 : 0;
    }
  };
  check("none open");
  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  check("first level");
  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  check("nested level");
  ASSERT_EQ(other->TransactionStart(false, false), 0);
  check("another session's level");
  ASSERT_EQ(Db->TransactionCommit(), 0);
  check("nested level committed");
  // Db has no transaction left after this, but the other session's is still open, so the proxies
  // must give different answers in the same check.
  ASSERT_EQ(Db->TransactionRollback(), 0);
  check("first level rolled back");
  ASSERT_EQ(sameSession->TransactionStart(false, true), 0);
  check("snapshot of the session's other database");
  ASSERT_EQ(sameSession->TransactionCommit(), 0);
  ASSERT_EQ(other->TransactionCommit(), 0);
  check("all ended");
  // Six of the eight checks run while at least one transaction is open, hence the 6. Without this
  // floor the test would also pass if every database and proxy answered "none" throughout.
  EXPECT_GE(checks, 6) << "the steps above open transactions that the databases report";
}

TEST_F(DbProxyTest, OtherDatabases) {
  TzvSqlDatabaseProxy* p = NewProxy();
  TzvString own = Db->sadGetAlias();
  // Upper-cases the ASCII letters only, for example 'a' (97) to 'A' (65), to show that the alias
  // is matched without regard to case.
  for (char16_t& c : own)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  EXPECT_EQ(p->GetDatabase(own), p);
  EXPECT_EQ(p->GetDatabase(u""), p);
  // The count of the session's open databases is the measure for everything below: it must return
  // to this value once the secondary is gone.
  const int32_t before = Session->DatabaseCount();
  EXPECT_TRUE(p->IsDatabaseName(Under("db2")));
  EXPECT_EQ(Session->DatabaseCount(), before) << "IsDatabaseName closes what it opened";
  TzvSqlDatabaseProxy* second = p->GetDatabase(Under("db2"));
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, p);
  EXPECT_TRUE(second->IsSecondary());
  EXPECT_EQ(p->GetDatabase(Under("db2")), second) << "asked twice, one secondary proxy";
  EXPECT_EQ(second->GetDatabase(Under("db2")), second) << "a secondary asks its primary";
  EXPECT_EQ(second->ServerDatabase()->TransContext(), Db->TransContext()) << "one transaction context";
  ASSERT_EQ(Build(u"Far", false, true, static_cast<TzvServerDatabase*>(second->ServerDatabase())), 0);
  SqlTableRef far(
      p->TableByName(nullptr, Under("db2"), u"Far", u"", TzvSqlOpenmode::somReadOnly, true, u""));
  ASSERT_NE(far, nullptr);
  // The table belongs to the secondary proxy, although it was asked for through the primary one.
  EXPECT_EQ(far->Database(), second);
  // Freed before CleanUp, which closes the database the table lives in.
  far.reset();

  const TzvString outside = Str(std::filesystem::path(Temp.Path()) / "outside");
  EXPECT_FALSE(p->IsDatabaseName(outside));
  EXPECT_NE(DbProxyCode([&] { p->GetDatabase(outside); }), 0) << "outside the data folders";
  // Only "db2" may have been added; neither of the two refused asks for the outside path leaves a
  // database open.
  EXPECT_EQ(Session->DatabaseCount(), before + 1);
  p->CleanUp();
  EXPECT_EQ(Session->DatabaseCount(), before) << "the secondary database closes with its proxy";
}

TEST_F(DbProxyTest, SecondaryDatabaseWithAResultSetOutlivesItsProxy) {
  TzvSqlDatabaseProxy* p = NewProxy();
  TzvSqlDatabaseProxy* second = p->GetDatabase(Under("db2"));
  auto* db2 = static_cast<TzvServerDatabase*>(second->ServerDatabase());
  TzvSqlAbstractCursor* result = DbProxyResultCursor(db2);
  // This mark makes the cursor count as the client's result set, which is what the database has to
  // outlive its proxy for.
  result->IsResultSet = true;
  // The monitor is taken while the database exists. Afterwards the test asks the monitor and does
  // not touch db2, which may be freed by then.
  TzvRef<IzvLifetimeMonitorRef> alive = db2->GetLifetimeMonitor();
  p->CleanUp();
  EXPECT_TRUE(alive->IsAlive()) << "the client's result set keeps the database";
  result->Free();
  EXPECT_FALSE(alive->IsAlive()) << "freed with its last cursor";
}

TEST_F(DbProxyTest, LifetimeAndDictionaryCache) {
  TzvSqlDatabaseProxy* a = DatabaseProxyFromDatabase(Db, 1033, TzvSqlPSMDictionaryMode::dmDisabled);
  TzvSqlDatabaseProxy* b = DatabaseProxyFromDatabase(Db, 1033, TzvSqlPSMDictionaryMode::dmDisabled);
  // The guard holds references to the two pointers, so it sees when they have been cleared below.
  // If the test is left early it frees what remains; otherwise its calls find nil and do nothing.
  struct FreeBoth {
    TzvSqlDatabaseProxy*& A;
    TzvSqlDatabaseProxy*& B;
    ~FreeBoth() {
      ClearProxy(A);
      ClearProxy(B);
    }
  } freeBoth{a, b};
  EXPECT_NE(a, b);
  a->MakeTempFromCursor(u"#Mine", DbProxyResultCursor(Db));
  EXPECT_FALSE(b->TableExists(u"#Mine", u"")) << "temporary tables are per proxy";
  ClearProxy(a);
  EXPECT_EQ(a, nullptr);
  // A second call on the cleared pointer must be harmless; the guard above depends on that too.
  ClearProxy(a);
  ClearProxy(b);

  TzvSqlDatabaseProxy* p = NewProxy();
  // The dictionary cache exists only between the first AddRefDictCache and the matching last
  // release; outside that span both calls raise.
  EXPECT_THROW(p->GetDictionary(u"T"), EzvInternalSQLException);
  EXPECT_THROW(p->ReleaseDictCache(), EzvInternalSQLException);
  // Two references are taken so that the first release can be seen to keep the cache and the
  // second to end it.
  p->AddRefDictCache();
  p->AddRefDictCache();
  EXPECT_EQ(p->GetDictionary(u"Later"), nullptr);
  EXPECT_EQ(p->GetDictionary(u"Later"), nullptr);
  ASSERT_EQ(Build(u"Later"), 0);
  TzvDataDictionary* d = p->GetDictionary(u"later");
  ASSERT_NE(d, nullptr) << "not cached while missing";
  EXPECT_EQ(d->FieldsDescriptor()->FieldCount(), 2);
  // The same pointer comes back for another spelling: the cache returns its entry and does not
  // read the dictionary again.
  EXPECT_EQ(p->GetDictionary(u"LATER"), d);
  p->ReleaseDictCache();
  EXPECT_EQ(p->GetDictionary(u"Later"), d);
  p->ReleaseDictCache();
  EXPECT_THROW(p->GetDictionary(u"Later"), EzvInternalSQLException);

  // A proxy from a cursor serves the cursor's database.
  TzvSqlAbstractCursor* c = DbProxyResultCursor(Db);
  TzvSqlDatabaseProxy* fromCursor = DatabaseProxyFromCursor(c, 1033, TzvSqlPSMDictionaryMode::dmDisabled);
  EXPECT_EQ(fromCursor->ServerDatabase(), Db);
  // The proxy is cleared first and the cursor freed by the test, because a proxy made from a
  // cursor does not take that cursor over.
  ClearProxy(fromCursor);
  c->Free();
}

TEST_F(DbProxyTest, HostileNamesAnswerClearly) {
  ASSERT_EQ(Build(u"Real"), 0);
  TzvSqlDatabaseProxy* p = NewProxy();
  // The string with the zero character is built with an explicit length of 5; without it the text
  // would end after "Re" and test an ordinary name.
  const std::vector<TzvString> names = {u"", u"#", u"##x", u"a/b", u"../Real", u"..", TzvString(10000, u'x'),
                                        TzvString(u"Re\0al", 5), u"/etc/passwd"};
  const int32_t databases = Session->DatabaseCount();
  for (const TzvString& name : names) {
    // Cut to 20 characters so that the name of 10000 does not flood the trace.
    SCOPED_TRACE(zvStringToUtf8(name.substr(0, 20)));
    TzvSqlTableProxy* t = nullptr;
    // With Fail set, either outcome is accepted, a proxy exception or nil, since unknown "#" names
    // give nil. Any other exception type fails the test.
    try {
      t = p->TableByName(nullptr, u"", name, u"", TzvSqlOpenmode::somReadOnly, true, u"");
    } catch (const EzvSqlDatabaseProxyException&) {
    }
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(p->TableByName(nullptr, u"", name, u"", TzvSqlOpenmode::somReadOnly, false, u""), nullptr);
    EXPECT_FALSE(p->TableExists(name, u""));
    EXPECT_NE(p->DeleteTableEx(name), 0);
    if (!name.empty() && name[0] != u'#') { // "#..." paths name in-memory databases
      EXPECT_FALSE(p->IsDatabaseName(name));
      EXPECT_NE(DbProxyCode([&] { p->GetDatabase(name); }), 0);
    }
  }
  EXPECT_EQ(Session->DatabaseCount(), databases);
  EXPECT_TRUE(p->TableExists(u"Real", u"")) << "nothing was deleted";
  // Looks for a table file directly in the temporary root, where a name with a path in it might
  // have led.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(Temp.Path()) / "Real.zvd"));
}

} // namespace

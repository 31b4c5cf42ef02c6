// Triggers as nodes and as the engine fires them. The nodes: the stored form written and read back field by field,
// damaged streams, the printed form, the refusal to copy, the pseudo-table prefixes outside a firing and the tables
// a trigger refers to. The firing, on a secure server with the trigger monitor: who may define triggers, that a
// body runs with the rights of the session whose row change fired it, navigational inserts and record batches firing
// the same trigger as SQL, two sessions writing through one trigger at once, a table another session holds open,
// a view read inside a trigger while other sessions write, the system-table bypass, and firing from the stored tree
// without parsing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "../exec/zvsqlPreparedRows.h"
#include "../parser/zvsqlDefinitionGrammarSupport.h"
#include "zvSqlTriggerExtender.h"
#include "zvllStreams.h"
#include "zvsdCursor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdStatement.h"
#include "zvsqlClientRun.h"
#include "zvsqlCreateRoutines.h"
#include "zvsqlExceptions.h"
#include "zvsqlSQLParser.h"
#include "zvsqlSecureServerFixture.h"
#include "zvsqlStartup.h"
#include "zvsqlStream.h"
#include "zvsrSecurityMonitorUser.h"

namespace {

// ---- nodes ----

class SqlTriggerNodes : public SqlDefinitionGrammarBase {
protected:
  static void SetUpTestSuite() { zvsqlInitialize(); }

  static std::string Raised(const std::function<void()>& aAction) { return zvsqlRaised(aAction); }
};

const char16_t* const cTrigger =
    u"CREATE TRIGGER d.tr BEFORE UPDATE OF b, c, DELETE ON t REFERENCING OLD ROW AS o NEW AS n DESCRIPTION 'about tr' "
    u"FOR EACH ROW WHEN (n.b > 1) BEGIN INSERT INTO audit SELECT a FROM other WHERE a = o.b; END";

} // namespace

TEST_F(SqlTriggerNodes, ATriggerStreamReadsBackFieldByField) {
  TzvSqlCREATETRIGGER* t = Only<TzvSqlCREATETRIGGER>(cTrigger);
  ASSERT_NE(t, nullptr);
  t->SetDefaultStringLocaleId(1031);
  std::unique_ptr<TzvMemoryStream> stream = Written(*t);
  TzvSqlPSMReader head(*stream);
  EXPECT_EQ(head.ReadByte(), 0xFF);
  EXPECT_EQ(head.ReadInt(), 2); // node version
  EXPECT_EQ(head.ReadPString(), u"TzvSqlCREATETRIGGER");
  EXPECT_EQ(head.ReadInt(), 47500);
  EXPECT_EQ(head.ReadInt(), 1031);
  EXPECT_EQ(head.ReadLString(), u"tr");
  EXPECT_EQ(head.ReadLString(), u"d");
  EXPECT_EQ(head.ReadLString(), u"t");
  EXPECT_EQ(head.ReadWString(), u"about tr");
  EXPECT_EQ(head.ReadInt(), 6); // update and delete
  EXPECT_EQ(head.ReadInt(), 0); // before

  auto back = ReadBack<TzvSqlCREATETRIGGER>(*stream);
  EXPECT_EQ(back->StreamVersion, 47500);
  EXPECT_EQ(back->TriggerNameStr(), u"tr");
  EXPECT_EQ(back->DatabaseNameStr(), u"d");
  EXPECT_EQ(back->TargetTableStr(), u"t");
  EXPECT_EQ(back->DescriptionStr(), u"about tr");
  EXPECT_EQ(back->FTriggerType, TzvSqlTriggerType::ttBefore);
  EXPECT_FALSE(back->FTriggerIntercept.Contains(TzvSqlTriggerIntercept::tiInsert));
  EXPECT_TRUE(back->FTriggerIntercept.Contains(TzvSqlTriggerIntercept::tiUpdate));
  EXPECT_TRUE(back->FTriggerIntercept.Contains(TzvSqlTriggerIntercept::tiDelete));
  EXPECT_EQ(back->OldAliasStr(), u"o");
  EXPECT_EQ(back->NewAliasStr(), u"n");
  ASSERT_NE(back->FUpdateColumnList, nullptr);
  EXPECT_EQ(back->FUpdateColumnList->Count(), 2);
  ASSERT_NE(back->DefaultStringLocale(), nullptr);
  EXPECT_EQ(back->DefaultStringLocale()->Locale(), 1031u);
  EXPECT_EQ(back->FSource, t->FSource);
  EXPECT_EQ(zvStringToUtf8(back->FSource).rfind("CREATE TRIGGER d.tr BEFORE", 0), 0u);
  // The tree prints the same after the round trip, condition and body included.
  EXPECT_EQ(back->ToString(), t->ToString());
  // The tables of the body count, the target does not; the UPDATE OF columns count for the target only.
  EXPECT_TRUE(back->RefersTo(u"OTHER"));
  EXPECT_TRUE(back->RefersTo(u"audit"));
  EXPECT_FALSE(back->RefersTo(u"t"));
  EXPECT_TRUE(back->RefersTo2(u"T", u"C"));
  EXPECT_FALSE(back->RefersTo2(u"t", u"a"));
  EXPECT_FALSE(back->RefersTo2(u"other", u"c"));
}

TEST_F(SqlTriggerNodes, DamagedTriggerStreamsFailCleanly) {
  TzvSqlCREATETRIGGER* t = Only<TzvSqlCREATETRIGGER>(cTrigger);
  ASSERT_NE(t, nullptr);
  std::unique_ptr<TzvMemoryStream> whole = Written(*t);
  for (int64_t size = 0; size < whole->Size(); ++size) {
    TzvMemoryStream part;
    part.WriteBuffer(whole->Memory(), size);
    part.SetPosition(0);
    TzvSqlPSMReader reader(part);
    EXPECT_THROW(reader.ReadNode(nullptr)->Free(), std::exception) << size;
  }
  // Event set and timing out of range. Envelope 1 + 4 + 1 + 19, mark, locale, "tr", "d", "t", description.
  const int64_t eventsAt = 25 + 4 + 4 + 6 + 5 + 5 + 4 + 2 * 8;
  auto* bytes = static_cast<uint8_t*>(whole->Memory());
  ASSERT_EQ(bytes[eventsAt], 6);
  bytes[eventsAt] = 9;
  EXPECT_NE(Raised([&] { ReadBack<TzvSqlCREATETRIGGER>(*whole); }).find("trigger events 9 out of range"), std::string::npos);
  bytes[eventsAt] = 6;
  bytes[eventsAt + 4] = 2;
  EXPECT_NE(Raised([&] { ReadBack<TzvSqlCREATETRIGGER>(*whole); }).find("trigger timing 2 out of range"), std::string::npos);
}

TEST_F(SqlTriggerNodes, TriggersPrintButAreNeverCopied) {
  TzvSqlCREATETRIGGER* t = Only<TzvSqlCREATETRIGGER>(u"CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM u; END");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(zvStringToUtf8(t->ToString()).rfind("CREATE TRIGGER tr AFTER INSERT  ON t ", 0), 0u)
      << zvStringToUtf8(t->ToString());
  TzvSqlCREATETRIGGER* w = Only<TzvSqlCREATETRIGGER>(
      u"CREATE TRIGGER tw BEFORE INSERT, DELETE ON t WHEN (NEW.a = 1) BEGIN DELETE FROM u; END");
  EXPECT_EQ(zvStringToUtf8(w->ToString()).rfind("CREATE TRIGGER tw BEFORE INSERT  DELETE  ON t  WHEN (", 0), 0u)
      << zvStringToUtf8(w->ToString());
  const std::string refused = "EzvBaseException: Error in statement: Method not implemented:";
  EXPECT_EQ(Raised([&] { t->Clone(nullptr); }), refused);
  EXPECT_EQ(Raised([&] { t->Equals(t); }), refused);
  EXPECT_EQ(Raised([&] { t->Assign(*t); }), refused);
}

TEST_F(SqlTriggerNodes, PseudoTablePrefixesOutsideAFiring) {
  TzvSqlCREATETRIGGER* t = Only<TzvSqlCREATETRIGGER>(
      u"CREATE TRIGGER tr AFTER INSERT ON t REFERENCING OLD AS o NEW AS n BEGIN DELETE FROM u; END");
  ASSERT_NE(t, nullptr);
  const auto bind = [t](const char16_t* aTable, bool aMustSucceed) {
    TzvSqlNode* binding = nullptr;
    TzvSqlBindingStyle style = TzvSqlBindingStyle::bsNormal;
    bool outer = false;
    return t->BindColumn(nullptr, false, TzvString(), aTable, u"a", u" at line 1, pos 9", binding, style, outer,
                         aMustSucceed);
  };
  struct TCase {
    const char16_t* Table;
    bool MustSucceed;
    const char* Message; // "(none)": no field and no error
  };
  const TCase cases[] = {
      {u"OLD", false, "Invalid use of OLD. pseudo-table prefix."},
      {u"o", false, "Invalid use of OLD. pseudo-table prefix."},
      {u"new", false, "Invalid use of trigger pseudo-table prefix."},
      {u"N", true, "Invalid use of trigger pseudo-table prefix."},
      {u"other", false, "(none)"},
      {u"", false, "(none)"},
      {u"", true, "Unknown column a at line 1, pos 9"},
      {u"other", true, "No node could resolve the column name other.a  at line 1, pos 9"},
  };
  for (const TCase& c : cases) {
    const std::string raised = Raised([&] { EXPECT_EQ(bind(c.Table, c.MustSucceed), nullptr); });
    EXPECT_NE(raised.find(c.Message), std::string::npos) << zvStringToUtf8(c.Table) << ": " << raised;
  }
}

// ---- firing on a secure server ----

namespace {

class SqlTriggersRun : public TzvSqlSecureSalesFixture {
protected:
  void BeforeStart() override {
    TzvSqlSecureSalesFixture::BeforeStart();
    Triggers = new TzvSqlTriggerMonitor(nullptr);
    Triggers->SetSqlEngine(Sql);
    Triggers->SetServerEngine(Engine);
  }
  void SetUp() override {
    TzvSqlSecureSalesFixture::SetUp();
    if (HasFatalFailure()) return;
    Triggers->SetActive(true);
    BuildIdTables({u"T", u"AUDIT"});
  }
  void TearDown() override {
    for (TzvAbstractCursor* c : Cursors) c->Free();
    Cursors.clear();
    Triggers->ChangeState(TzvState::zvsInactive);
    Triggers->SetServerEngine(nullptr);
    TzvSqlSecureSalesFixture::TearDown();
    Triggers->Free();
  }
  static TzvSqlLogicOutcome Run(TzvAbstractDatabase* aDatabase, const std::string& aSql) {
    return zvRunAsClient(aDatabase, zvUtf8ToString(aSql));
  }
  static void Ok(TzvAbstractDatabase* aDatabase, const std::string& aSql) {
    const TzvSqlLogicOutcome outcome = Run(aDatabase, aSql);
    EXPECT_EQ(outcome.Code, 0) << aSql << ": " << outcome.Error;
  }
  // Runs a DDL statement until the table is free for it (another session's statements hold it now and then), at
  // most until aDeadline; a failure for another reason, or the deadline, fails the test.
  static bool UntilDone(TzvAbstractDatabase* aDatabase, const std::string& aSql,
                        std::chrono::steady_clock::time_point aDeadline) {
    std::string last;
    while (std::chrono::steady_clock::now() < aDeadline) {
      const TzvSqlLogicOutcome outcome = Run(aDatabase, aSql);
      if (outcome.Code == 0) return true;
      last = outcome.Error;
      if (last.find("exclusive access") == std::string::npos &&
          last.find("Unable to open table") == std::string::npos && last.find("Lock time out") == std::string::npos)
        break;
      std::this_thread::yield();
    }
    ADD_FAILURE() << aSql << ": " << last;
    return false;
  }
  static int64_t Count(TzvAbstractDatabase* aDatabase, const std::string& aTable) {
    const TzvSqlLogicOutcome outcome = Run(aDatabase, "SELECT COUNT(*) FROM " + aTable);
    EXPECT_EQ(outcome.Code, 0) << outcome.Error;
    return outcome.Rows.empty() ? -1 : outcome.Rows[0].at(0).AsInt64();
  }
  TzvAbstractCursor* Open(TzvAbstractDatabase* aDatabase, const TzvString& aTable, TzvResult* aResult = nullptr) {
    TzvAbstractCursor* c = nullptr;
    const TzvResult r = aDatabase->CursorOpen(c, aTable, TzvString(), TzvOpenMode::omReadWrite, TzvShareMode::smShared,
                                              2000, u"", -1, false, {}, 500, nullptr);
    if (aResult != nullptr)
      *aResult = r;
    else
      EXPECT_EQ(r, 0);
    if (c != nullptr) Cursors.push_back(c);
    return c;
  }
  static std::vector<uint8_t> IdRecord(TzvAbstractCursor* aCursor, int32_t aId) {
    TzvFieldsDescriptor* f = aCursor->FieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 8);
    aCursor->RecordBufferClear(r.data());
    f->SetRecordField(0, r.data(), &aId);
    return r;
  }

  TzvSqlTriggerMonitor* Triggers = nullptr;
  std::vector<TzvAbstractCursor*> Cursors;
};

} // namespace

TEST_F(SqlTriggersRun, DefiningTriggersNeedsAdministration) {
  TzvAbstractDatabase* writer = Sales(Login(u"Writer", u"w-pass"));
  EXPECT_EQ(Run(writer, "CREATE TRIGGER tr AFTER INSERT ON T BEGIN INSERT INTO AUDIT VALUES (NEW.ID); END").Code,
            zvrcInsufficientTableRights);
  Ok(writer, "INSERT INTO T VALUES (1)");
  EXPECT_EQ(Count(writer, "AUDIT"), 0);
}

TEST_F(SqlTriggersRun, ABodyRunsWithTheRightsOfTheChangingSession) {
  Ok(Sales(Admin()), "CREATE TRIGGER tr AFTER INSERT ON T BEGIN INSERT INTO AUDIT VALUES (NEW.ID); END");
  TzvRef<IzvLoggedInAdministrator31000> admin = zvQueryInterface<IzvLoggedInAdministrator31000>(
      Monitor->LogIn(u"Administrator", zvUtf8ToString(AdminPassword)));
  TzvRef<IzvModifyUser46000> writer = zvQueryInterface<IzvModifyUser46000>(admin->ModifyUser(u"Writer"));
  ASSERT_TRUE(writer);
  writer->SetTableAccess(u"Sales", u"AUDIT", false, false, false);
  TzvAbstractDatabase* db = Sales(Login(u"Writer", u"w-pass"));
  // The row change is refused as the body's write is on its own, and T stays unchanged.
  const TzvSqlLogicOutcome direct = Run(db, "INSERT INTO AUDIT VALUES (7)");
  const TzvSqlLogicOutcome refused = Run(db, "INSERT INTO T VALUES (7)");
  EXPECT_NE(direct.Code, 0);
  EXPECT_EQ(refused.Code, direct.Code) << refused.Error;
  EXPECT_NE(refused.Error.find("Unable to open table: \"AUDIT\""), std::string::npos) << refused.Error;
  EXPECT_NE(direct.Error.find("Unable to open table: \"AUDIT\""), std::string::npos) << direct.Error;
  TzvAbstractDatabase* adminDb = Sales(Admin());
  EXPECT_EQ(Count(adminDb, "T"), 0);
  EXPECT_EQ(Count(adminDb, "AUDIT"), 0);
  // The administrator's insert fires the same trigger and passes.
  Ok(adminDb, "INSERT INTO T VALUES (8)");
  EXPECT_EQ(Count(adminDb, "AUDIT"), 1);
}

TEST_F(SqlTriggersRun, NavigationalInsertsAndBatchesFireTheTrigger) {
  TzvAbstractDatabase* db = Sales(Admin());
  Ok(db, "CREATE TRIGGER tr BEFORE INSERT ON T BEGIN INSERT INTO AUDIT VALUES (NEW.ID); SET NEW.ID = NEW.ID * 10; "
         "IF NEW.ID = 990 THEN INSERT INTO NOSUCH VALUES (1); END IF; END");
  TzvAbstractCursor* cursor = Open(db, u"T");
  ASSERT_NE(cursor, nullptr);
  std::vector<uint8_t> record = IdRecord(cursor, 3);
  EXPECT_EQ(cursor->RecordInsert(TzvLockType::zvltNoLock, record.data(), nullptr), 0);
  // A batch of two records.
  TzvMemoryStream batch;
  const int32_t head[2] = {0, 2};
  batch.WriteBuffer(head, 8);
  for (int32_t id : {4, 5}) {
    std::vector<uint8_t> r = IdRecord(cursor, id);
    const int32_t length = cursor->FieldsDescriptor()->RecordLength();
    batch.WriteBuffer(&length, 4);
    batch.WriteBuffer(r.data(), length);
  }
  EXPECT_EQ(cursor->RecordInsertBatch(&batch), 0);
  // A trigger that fails leaves no row, and the engine's record buffer as the caller gave it.
  std::vector<uint8_t> failing = IdRecord(cursor, 99);
  const std::vector<uint8_t> copy = failing;
  EXPECT_NE(cursor->RecordInsert(TzvLockType::zvltNoLock, failing.data(), nullptr), 0);
  EXPECT_EQ(zvSqlRoutineNestingDepth(), 0);
  const TzvSqlLogicOutcome ids = Run(db, "SELECT ID FROM T ORDER BY ID");
  ASSERT_EQ(ids.Rows.size(), 3u) << ids.Error;
  EXPECT_EQ(ids.Rows[0][0].AsInt64(), 30);
  EXPECT_EQ(ids.Rows[2][0].AsInt64(), 50);
  EXPECT_EQ(Count(db, "AUDIT"), 3);
  // The BEFORE trigger wrote into the buffer it was given (990), nothing else changed there.
  bool isNull = false;
  int32_t id = 0;
  cursor->FieldsDescriptor()->GetRecordField(0, failing.data(), isNull, &id);
  EXPECT_EQ(id, 990);
  int32_t ten = 990;
  cursor->FieldsDescriptor()->SetRecordField(0, failing.data(), &ten);
  std::vector<uint8_t> expected = copy;
  cursor->FieldsDescriptor()->SetRecordField(0, expected.data(), &ten);
  EXPECT_EQ(failing, expected);
}

TEST_F(SqlTriggersRun, TwoSessionsWriteThroughOneTriggerAtOnce) {
  Ok(Sales(Admin()), "CREATE TRIGGER tr AFTER INSERT ON T BEGIN INSERT INTO AUDIT VALUES (NEW.ID); END");
  constexpr int cRows = 1000;
  std::atomic<int> failures{0};
  const auto writer = [&](TzvAbstractDatabase* aDatabase, int aBase) {
    for (int i = 0; i < cRows; ++i) {
      const TzvSqlLogicOutcome outcome = Run(aDatabase, "INSERT INTO T VALUES (" + std::to_string(aBase + i) + ")");
      if (outcome.Code != 0 && failures.fetch_add(1) < 3) ADD_FAILURE() << outcome.Code << " " << outcome.Error;
    }
  };
  TzvAbstractDatabase* first = Sales(Admin());
  TzvAbstractDatabase* second = Sales(Admin());
  std::thread a(writer, first, 0);
  std::thread b(writer, second, 100000);
  a.join();
  b.join();
  TzvAbstractDatabase* db = Sales(Admin());
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count(db, "T"), 2 * cRows);
  EXPECT_EQ(Count(db, "AUDIT"), 2 * cRows);
}

// One session inserts over and over into a table and a third lists the triggers in "#TRIGGERS" while another drops
// and makes the trigger again: every insert succeeds, each with the trigger's row or (dropped) without it, or finds
// the table held alone by the other session's DROP or CREATE TRIGGER; every listing shows the trigger whole or not
// at all (or waited past its time for the other session); all sessions end cleanly. DROP and CREATE TRIGGER need
// the table alone, so they are tried again while the inserting session holds it.
TEST_F(SqlTriggersRun, WritingWhileAnotherSessionReplacesTheTrigger) {
  const std::string create = "CREATE TRIGGER tr AFTER INSERT ON T BEGIN INSERT INTO AUDIT VALUES (NEW.ID); END";
  TzvAbstractDatabase* db = Sales(Admin());
  Ok(db, create);
  TzvAbstractDatabase* writer = Sales(Admin());
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> written{0};
  std::thread writing([&] {
    for (int i = 1; !done.load(); ++i) {
      const TzvSqlLogicOutcome outcome = Run(writer, "INSERT INTO T VALUES (" + std::to_string(i) + ")");
      if (outcome.Code == 0)
        ++written;
      else if (outcome.Error.find("Unable to open table: \"T\"") == std::string::npos && failures.fetch_add(1) < 3)
        ADD_FAILURE() << outcome.Code << " " << outcome.Error;
    }
  });
  TzvAbstractDatabase* lister = Sales(Admin());
  std::thread listing([&] {
    while (!done.load()) {
      const TzvSqlLogicOutcome outcome = Run(lister, "SELECT TRIGGER_NAME, TRIGGER_EVENTS FROM \"#TRIGGERS\"");
      const bool whole =
          outcome.Rows.empty() || (outcome.Rows.size() == 1 && outcome.Rows[0].at(0).ToString() == u"tr" &&
                                   outcome.Rows[0].at(1).ToString().starts_with(u"INSERT"));
      // The listing may wait past its time for the other session's DROP or CREATE: asked again, never wrong.
      const bool waited = outcome.Error.find("could not be completed in the allotted time") != std::string::npos;
      if ((outcome.Code != 0 ? !waited : !whole) && failures.fetch_add(1) < 3)
        ADD_FAILURE() << outcome.Code << " " << outcome.Error << " rows " << outcome.Rows.size();
    }
  });
  // Each DROP or CREATE is tried until the table is free for it; a deadline bounds the whole run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const auto untilDone = [&](const std::string& aSql) { return UntilDone(db, aSql, deadline); };
  for (int i = 0; i < 40; ++i)
    if (!untilDone("DROP TRIGGER tr") || !untilDone(create)) break;
  done = true;
  writing.join();
  listing.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(written.load(), 0);
  // Every trigger row belongs to an inserted row; the trigger made last still fires.
  EXPECT_EQ(Count(db, "T"), written.load());
  EXPECT_EQ(Count(db, "AUDIT WHERE ID NOT IN (SELECT ID FROM T)"), 0);
  const int64_t fired = Count(db, "AUDIT");
  Ok(writer, "INSERT INTO T VALUES (-1)");
  EXPECT_EQ(Count(db, "AUDIT"), fired + 1);
}

// The close requests of the DDL reach statements whose nested parts watch the table themselves: a subquery and a
// join over T share their statement's lock container, and each answers the request on the DDL's thread while the
// reading session frees its statement.
TEST_F(SqlTriggersRun, ReadingThroughASubqueryAndAJoinWhileAnotherSessionReplacesTheTrigger) {
  const std::string create = "CREATE TRIGGER tr AFTER INSERT ON T BEGIN INSERT INTO AUDIT VALUES (NEW.ID); END";
  TzvAbstractDatabase* db = Sales(Admin());
  Ok(db, create);
  for (int i = 1; i <= 5; ++i) Ok(db, "INSERT INTO T VALUES (" + std::to_string(i) + ")");
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> read{0};
  const auto reading = [&](TzvAbstractDatabase* aReader, const std::string& aSql) {
    return std::thread([&, aReader, aSql] {
      while (!done.load()) {
        const TzvSqlLogicOutcome outcome = Run(aReader, aSql);
        // The DDL holding T alone refuses the reading for the moment; asked again, never wrong.
        const bool refused = outcome.Error.find("Unable to open table") != std::string::npos ||
                             outcome.Error.find("Unable to open cursor on table \"T\"") != std::string::npos ||
                             outcome.Error.find("could not be completed in the allotted time") != std::string::npos;
        if (outcome.Code == 0 && outcome.Rows.size() == 1 && outcome.Rows[0].at(0).AsInt64() == 5)
          ++read;
        else if (!refused && failures.fetch_add(1) < 3)
          ADD_FAILURE() << aSql << ": " << outcome.Code << " " << outcome.Error << " rows " << outcome.Rows.size();
      }
    });
  };
  std::thread subquery = reading(Sales(Admin()), "SELECT COUNT(*) FROM AUDIT WHERE ID IN (SELECT ID FROM T)");
  std::thread join = reading(Sales(Admin()), "SELECT COUNT(*) FROM AUDIT A JOIN T ON T.ID = A.ID");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const auto untilDone = [&](const std::string& aSql) { return UntilDone(db, aSql, deadline); };
  for (int i = 0; i < 40; ++i)
    if (!untilDone("DROP TRIGGER tr") || !untilDone(create)) break;
  done = true;
  subquery.join();
  join.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(read.load(), 0);
}

TEST_F(SqlTriggersRun, ATableAnotherSessionHoldsOpenTakesNoTrigger) {
  TzvAbstractDatabase* other = Sales(Admin());
  TzvAbstractCursor* held = Open(other, u"T");
  ASSERT_NE(held, nullptr);
  TzvAbstractDatabase* db = Sales(Admin());
  const TzvSqlLogicOutcome refused =
      Run(db, "CREATE TRIGGER tr AFTER INSERT ON T BEGIN INSERT INTO AUDIT VALUES (NEW.ID); END");
  EXPECT_NE(refused.Error.find("Error in statement: Unable to obtain exclusive access to table: \"T\" at line 1, pos"),
            std::string::npos)
      << refused.Error;
  std::erase(Cursors, held);
  held->Free();
  Ok(db, "INSERT INTO T VALUES (1)");
  EXPECT_EQ(Count(db, "AUDIT"), 0);
  Ok(db, "CREATE TRIGGER tr AFTER INSERT ON T BEGIN INSERT INTO AUDIT VALUES (NEW.ID); END");
  Ok(db, "INSERT INTO T VALUES (2)");
  EXPECT_EQ(Count(db, "AUDIT"), 1);
}

TEST_F(SqlTriggersRun, AViewReadInsideATriggerWhileOthersWriteAndRead) {
  TzvAbstractDatabase* db = Sales(Admin());
  Ok(db, "CREATE VIEW big AS SELECT ID FROM AUDIT WHERE ID >= 0");
  Ok(db, "CREATE TRIGGER tr AFTER INSERT ON T BEGIN INSERT INTO AUDIT SELECT COUNT(*) FROM big; END");
  constexpr int cRows = 200;
  std::atomic<int> failures{0};
  const auto run = [&](TzvAbstractDatabase* aDatabase, bool aWrite) {
    for (int i = 0; i < cRows; ++i) {
      const TzvSqlLogicOutcome outcome = Run(aDatabase, aWrite ? "INSERT INTO T VALUES (1)" : "SELECT * FROM big");
      if (outcome.Code != 0 && failures.fetch_add(1) < 3) ADD_FAILURE() << outcome.Code << " " << outcome.Error;
    }
  };
  std::thread a(run, Sales(Admin()), true);
  std::thread b(run, Sales(Admin()), true);
  std::thread c(run, Sales(Admin()), false);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count(db, "AUDIT"), 2 * cRows);
  // Each firing counted the rows the view showed it: never more than were written before its own.
  const TzvSqlLogicOutcome counts = Run(db, "SELECT MIN(ID), MAX(ID) FROM AUDIT");
  ASSERT_EQ(counts.Rows.size(), 1u) << counts.Error;
  EXPECT_EQ(counts.Rows[0][0].AsInt64(), 0);
  EXPECT_LT(counts.Rows[0][1].AsInt64(), 2 * cRows);
}

TEST_F(SqlTriggersRun, TheSystemTableOptionBypassesTriggersForAdministratorsOnly) {
  Ok(Sales(Admin()), "CREATE TRIGGER tr AFTER INSERT ON T BEGIN INSERT INTO AUDIT VALUES (NEW.ID); END");
  struct TCase {
    bool Admin;
    int64_t AuditRows; // after one insert
  };
  int64_t expected = 0;
  for (const TCase c : {TCase{true, 0}, TCase{false, 1}}) {
    TzvAbstractDatabase* db = c.Admin ? Sales(Admin()) : Sales(Login(u"Writer", u"w-pass"));
    ASSERT_EQ(db->OptionSet(u"ALLOWSYSTEMTABLEACCESS", u"1"), 0);
    TzvAbstractCursor* cursor = Open(db, u"T");
    ASSERT_NE(cursor, nullptr);
    std::vector<uint8_t> record = IdRecord(cursor, 5);
    EXPECT_EQ(cursor->RecordInsert(TzvLockType::zvltNoLock, record.data(), nullptr), 0);
    expected += c.AuditRows;
    EXPECT_EQ(Count(Sales(Admin()), "AUDIT"), expected) << c.Admin;
  }
}

TEST_F(SqlTriggersRun, TriggersFireFromTheStoredTreeWithoutParsing) {
  TzvAbstractDatabase* db = Sales(Admin());
  Ok(db, "CREATE TRIGGER tr AFTER INSERT ON T BEGIN INSERT INTO AUDIT VALUES (NEW.ID + 1); END");
  // A new session reads the trigger from its stored stream.
  TzvAbstractDatabase* fresh = Sales(Admin());
  TzvAbstractCursor* cursor = Open(fresh, u"T");
  ASSERT_NE(cursor, nullptr);
  std::vector<uint8_t> record = IdRecord(cursor, 41);
  const int64_t before = zvSqlScriptParseCount();
  EXPECT_EQ(cursor->RecordInsert(TzvLockType::zvltNoLock, record.data(), nullptr), 0);
  EXPECT_EQ(zvSqlScriptParseCount(), before);
  const TzvSqlLogicOutcome audit = Run(fresh, "SELECT ID FROM AUDIT");
  ASSERT_EQ(audit.Rows.size(), 1u) << audit.Error;
  EXPECT_EQ(audit.Rows[0][0].AsInt64(), 42);
}

namespace {
// A prepared statement run with Int32 parameters: the code and the rows affected.
std::pair<TzvResult, int32_t> zvTriggerRunPrepared(TzvAbstractStatement* aStatement,
                                                   std::initializer_list<int32_t> aValues) {
  EXPECT_EQ(aStatement->SetParams(zvSqlInt32Params(aValues), nullptr), 0);
  TzvMemoryStream stream;
  TzvAbstractCursor* cursor = nullptr;
  const TzvResult code = aStatement->Exec(cursor, TzvOpenMode::omReadOnly, &stream);
  if (cursor != nullptr) cursor->Close();
  int32_t affected = -1;
  if (code == 0 && stream.Size() >= 12) std::memcpy(&affected, static_cast<const uint8_t*>(stream.Memory()) + 8, 4);
  return {code, affected};
}
} // namespace

// A prepared keyed UPDATE of a table with update triggers, run again and again: a BEFORE trigger that moves the
// row's key once its value passes 100 (the key changes without the SET list naming it) and an AFTER trigger that
// writes every change to another table. Every execution changes the row its key names now, the moved rows are found
// by their new keys and by a scan, and a nested level rolled back takes its changes and their audit rows back while
// a second session's snapshot reads only what was committed.
TEST_F(SqlTriggersRun, PreparedKeyedUpdatesOfATableWithUpdateTriggers) {
  TzvAbstractDatabase* db = Sales(Admin());
  for (const char* sql : {"CREATE TABLE tr (id INTEGER PRIMARY KEY, v INTEGER)",
                          "CREATE TABLE tr_audit (old_id INTEGER, new_id INTEGER, new_v INTEGER)",
                          "CREATE TRIGGER tr_move BEFORE UPDATE ON tr BEGIN IF NEW.v >= 100 THEN "
                          "SET NEW.id = OLD.id + 1000; END IF; END",
                          "CREATE TRIGGER tr_log AFTER UPDATE ON tr BEGIN INSERT INTO tr_audit VALUES "
                          "(OLD.id, NEW.id, NEW.v); END",
                          "INSERT INTO tr VALUES (1, 0), (2, 0), (3, 0), (4, 0), (5, 0), (6, 0)"})
    Ok(db, sql);
  TzvAbstractDatabase* second = Sales(Admin());
  TzvAbstractStatement* bump = nullptr;
  ASSERT_EQ(db->StatementAlloc(bump, 10000), 0);
  TzvMemoryStream prepared;
  ASSERT_EQ(bump->Prepare(TzvStatementType::stQuery, u"UPDATE tr SET v = v + ? WHERE id = ?", &prepared), 0);
  std::map<int32_t, int32_t> model{{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}};
  int64_t audited = 0;
  // Runs the update for (by, id) and follows it in the model: the row its key names now, moved by the trigger.
  const auto run = [&](int32_t aBy, int32_t aId) {
    SCOPED_TRACE(std::to_string(aBy) + " at " + std::to_string(aId));
    const auto [code, affected] = zvTriggerRunPrepared(bump, {aBy, aId});
    ASSERT_EQ(code, 0);
    const auto it = model.find(aId);
    EXPECT_EQ(affected, it != model.end() ? 1 : 0);
    if (it == model.end()) return;
    const int32_t v = it->second + aBy;
    model.erase(it);
    model[v >= 100 ? aId + 1000 : aId] = v;
    ++audited;
  };
  const auto rowsOf = [](TzvAbstractDatabase* aDatabase) {
    const TzvSqlLogicOutcome outcome = Run(aDatabase, "SELECT id, v FROM tr ORDER BY id");
    EXPECT_EQ(outcome.Code, 0) << outcome.Error;
    std::map<int32_t, int32_t> rows;
    for (const auto& row : outcome.Rows)
      rows[static_cast<int32_t>(row.at(0).AsInt64())] = static_cast<int32_t>(row.at(1).AsInt64());
    return rows;
  };
  const auto check = [&](const char* aWhen) {
    SCOPED_TRACE(aWhen);
    EXPECT_EQ(rowsOf(db), model);
    for (const auto& [id, v] : model) {
      const TzvSqlLogicOutcome outcome = Run(db, "SELECT v FROM tr WHERE id = " + std::to_string(id));
      ASSERT_EQ(outcome.Rows.size(), 1u) << id;
      EXPECT_EQ(outcome.Rows[0].at(0).AsInt64(), v) << id;
    }
    EXPECT_EQ(Count(db, "tr_audit"), audited);
  };
  for (int32_t id = 1; id <= 6; ++id)
    run(10 * id, id);
  run(95, 3);   // 125: the row moves to 1003
  run(1, 3);    // gone from 3
  run(1, 1003); // moves on to 2003
  run(5, 7);    // no such row
  check("after the first round");
  const std::map<int32_t, int32_t> committed = model;

  ASSERT_EQ(db->TransactionStart(false, false), 0);
  run(1, 1);
  ASSERT_EQ(db->TransactionStart(false, false), 0) << "a nested level";
  const auto beforeNested = model;
  const int64_t auditedBefore = audited;
  run(60, 6);   // 120: moves to 1006
  run(1, 1006); // moves on to 2006
  run(1, 2);
  check("inside the nested level");
  ASSERT_EQ(db->TransactionRollback(), 0);
  model = beforeNested;
  audited = auditedBefore;
  check("after the nested level's rollback");
  ASSERT_EQ(second->TransactionStart(false, true), 0) << "the other session's snapshot";
  EXPECT_EQ(rowsOf(second), committed) << "another session reads the last commit";
  ASSERT_EQ(second->TransactionCommit(), 0);
  run(2, 6);
  ASSERT_EQ(db->TransactionCommit(), 0);
  check("after the commit");
  EXPECT_EQ(rowsOf(second), model) << "another session after the commit";
  bump->Close();
}

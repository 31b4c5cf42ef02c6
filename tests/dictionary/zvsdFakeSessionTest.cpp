/*
 * Checks that the fake engine, sessions, databases and transaction contexts work together like a
 * running server. Each test starts with a new engine and one session opened through it, and
 * reaches databases and child objects from that session. Calls report by result code, 0 for
 * success, and hand values back through reference arguments. The session has to be closed before
 * the engine is freed.
 */
#include "zvsdFakeSession.h"

#include <gtest/gtest.h>

#include "zvllConst.h"

namespace {

// The doubles of the concrete engine objects work together: sessions through the engine, databases with their own
// or a shared context, and the option chain of the real classes.
class ServerEngineDoubles : public ::testing::Test {
protected:
  void SetUp() override {
    engine.Reset(new TzvFakeServerEngine());
    session = zvOpenFakeSession(*engine);
  }
  void TearDown() override {
    // A test that has already lost its session sets the pointer to null, so that Close is not
    // called on a freed object.
    if (session != nullptr) session->Close();
    engine.Free();
  }
  TzvFreeGuard<TzvFakeServerEngine> engine;
  TzvFakeSession* session = nullptr;
};

TEST_F(ServerEngineDoubles, SessionsAreOpenedThroughTheEngineAndFoundByHandle) {
  ASSERT_NE(nullptr, session);
  EXPECT_EQ(47500, engine->LastOpen.ClientVersion);
  EXPECT_EQ(1, engine->SessionCount());
  TzvAbstractSession* found = nullptr;
  // The lookup is static and takes only the ID; it must return the very object the engine opened.
  EXPECT_EQ(0, TzvAbstractSession::LookupByID(session->RemoteID(), found));
  EXPECT_EQ(session, found);
  EXPECT_EQ(engine.Get(), session->asoGetServerEngine());
}

TEST_F(ServerEngineDoubles, OptionOnTheSessionIsEffectiveOnADatabasesChild) {
  TzvFakeDatabase* db = session->OpenFakeDatabase();
  ASSERT_NE(nullptr, db->TransContext());
  TzvFakeChildObject* child = zvCreateServerObject<TzvFakeChildObject>(db);
  ASSERT_EQ(0, session->OptionSet(u"OnlyOnSession", u"yes"));
  ASSERT_EQ(0, db->TransContext()->OptionSet(u"OnContext", u"c"));
  TzvString v;
  // A single option is searched upwards from the child through the database to the session.
  EXPECT_EQ(0, child->OptionGetEffective(u"OnlyOnSession", v));
  EXPECT_EQ(u"yes", v);
  TzvStringList list;
  // The list does not climb that far: the session's option, just found by name, is missing from
  // it.
  EXPECT_EQ(0, child->OptionListEffective(list));
  EXPECT_EQ(0, list.Count()); // the child and the database have no options of their own
  // For the database the list includes the options of its transaction context, but again not those
  // of the session.
  EXPECT_EQ(0, db->OptionListEffective(list));
  ASSERT_EQ(1, list.Count());
  EXPECT_EQ(u"OnContext=c", list.Strings(0));
  child->Free();
  EXPECT_EQ(0, db->Close());
}

TEST_F(ServerEngineDoubles, TablesAliasesAndTransactions) {
  ASSERT_EQ(0, session->AliasAdd(u"Main", u"/data/main", false));
  TzvString path;
  // Alias names are found ignoring case: added as Main, asked for as main.
  EXPECT_EQ(0, session->AliasGetPath(u"main", path));
  EXPECT_EQ(u"/data/main", path);
  EXPECT_EQ(zvrcUnknownDatabase, session->AliasGetPath(u"Other", path));
  TzvFakeDatabase* db = session->OpenFakeDatabase(u"Main");
  EXPECT_EQ(0, db->TableBuild(false, u"Customers", u"", nullptr, TzvTableScope::tsPersistent, false));
  EXPECT_EQ(zvrcTableExists, db->TableBuild(false, u"Customers", u"", nullptr, TzvTableScope::tsPersistent, false));
  bool exists = false;
  EXPECT_EQ(0, db->TableExists(u"Customers", u"", exists, false));
  EXPECT_TRUE(exists);
  TzvAbstractCursor* cursor = nullptr;
  EXPECT_EQ(zvrcTableNotFound, db->CursorOpen(cursor, u"Missing", u"", TzvOpenMode::omReadOnly, TzvShareMode::smShared,
                                              0, u"", 0, false, {}, 0, nullptr));
  EXPECT_EQ(0, db->TransactionStart(false, false));
  int32_t level = 0;
  EXPECT_EQ(0, db->TransactionGetLevel(level));
  EXPECT_EQ(1, level);
  EXPECT_EQ(0, db->TransactionCommit());
  // The commit counter exists only on the fake context, hence the cast. One start raised the level
  // to 1, so one commit reaches the context.
  EXPECT_EQ(1, static_cast<TzvFakeTransContext*>(db->TransContext())->Commits);
  EXPECT_EQ(0, db->Close());
}

TEST_F(ServerEngineDoubles, StoppingTheEngineFreesSessionsWithTheirChildren) {
  engine->SetActive(true);
  TzvFakeDatabase* db = session->OpenFakeDatabase();
  // The IDs are copied now because both objects are gone once the engine stops.
  const TzvBaseID sessionID = session->RemoteID(), dbID = db->RemoteID();
  engine->SetActive(false);
  // Stopping the engine has freed the session; null keeps TearDown from closing it again.
  session = nullptr;
  EXPECT_EQ(0, engine->SessionCount());
  TzvAbstractSession* s = nullptr;
  EXPECT_EQ(zvrcInvalidHandle, TzvAbstractSession::LookupByID(sessionID, s));
  TzvAbstractDatabase* d = nullptr;
  // A child object is looked up by its session's ID together with its own, and neither may still
  // be known.
  EXPECT_EQ(zvrcInvalidHandle, TzvAbstractServerObject::LookupByID(sessionID, dbID, d));
}

} // namespace

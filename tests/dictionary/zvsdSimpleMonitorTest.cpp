/*
 * These tests attach a simple monitor to a fake engine and fire engine actions at its session,
 * database, transaction context and cursor. Creating an object while the monitor is active may
 * give it an extender, and NotifyExtenders on that object then turns the loosely typed arguments
 * into a typed event call and returns a result code. What an extender subscribes to is settled
 * when its object is created, so tests assign events before OpenObjects, or create a fresh object
 * after changing them. Handlers write text into the shared calls list, which the tests compare in
 * order.
 */
#include "zvsdSimpleMonitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zvllException.h"
#include "zvllStringList.h"
#include "zvsdDataDictionary.h"
#include "zvsdFakeCursor.h"
#include "zvsdFakeSession.h"

namespace {

using EA = TzvEngineAction;

// The expected subscription when OnAction is assigned or no event is. The full-text update is left
// out because it must be requested through its own event.
TzvEngineActions DefaultActions() {
  TzvEngineActions r = TzvEngineActions::All();
  r.Exclude(EA::eaRecordFulltextUpdate);
  return r;
}

// A started simple monitor on a fake engine; OpenObjects creates a session, a database on it, a transaction context
// and a cursor, after the test has set the monitor up.
class SimpleMonitorTest : public ::testing::Test {
protected:
  void SetUp() override {
    engine.Reset(new TzvFakeServerEngine());
    monitor.Reset(new TzvSimpleMonitor());
    // The monitor is configured but left inactive here, so that a test can still assign events or
    // narrow the attach set before OpenObjects activates it.
    monitor->SetServerEngine(engine.Get());
    monitor->SetAttachTo({TzvAttachTo::natSession, TzvAttachTo::natDatabase, TzvAttachTo::natCursor,
                          TzvAttachTo::natTransContext});
    zvBuildFakeCursorTable(table);
  }
  void TearDown() override {
    // The session is closed while the monitor and the engine still exist, since its objects may
    // carry extenders of the one and belong to the other. A test that closes the session itself
    // must set the pointer to null, or it would be closed twice.
    if (session != nullptr) session->Close();
    monitor.Free();
    engine.Free();
  }
  void OpenObjects() {
    // Activation comes before the first object is made; the session itself must already find an
    // active monitor to receive an extender.
    monitor->SetActive(true);
    session = zvOpenFakeSession(*engine);
    // A failed assertion here leaves this helper but not the calling test, and the pointers below
    // it then stay null.
    ASSERT_NE(nullptr, session);
    database = session->OpenFakeDatabase();
    transContext = session->CreateFakeTransContext();
    // The cursor hangs on the database and points at the fixture's table, so the table has to
    // outlive it; TearDown closes the session before the fixture's members are destroyed.
    cursor = zvCreateServerObject<TzvFakeCursor>(database, &table, 0);
  }
  // Returns null when the monitor did not attach to the object, which is how the tests tell
  // attached objects from unattached ones.
  static TzvSimpleMonitorExtender* ExtenderOf(TzvExtendableServerObject* aObject) {
    return aObject->GetExtenderOfType<TzvSimpleMonitorExtender>();
  }

  // The guards own the engine and the monitor. The raw pointers further down own nothing: closing
  // the session ends the objects below it.
  TzvFreeGuard<TzvFakeServerEngine> engine;
  TzvFreeGuard<TzvSimpleMonitor> monitor;
  TzvDataDictionary table;
  TzvFakeSession* session = nullptr;
  TzvFakeDatabase* database = nullptr;
  TzvFakeTransContext* transContext = nullptr;
  TzvFakeCursor* cursor = nullptr;
  // What the handlers recorded, in call order. Tests that assign OnAction clear it after creating
  // objects, because the creations are reported as actions too.
  std::vector<std::string> calls;
};

// Runs the same object creation under four attach sets and checks for each object whether an
// extender was made, for example database and cursor but neither session nor transaction context
// in the third case.
TEST_F(SimpleMonitorTest, AttachesToTheChosenKindsOfObjectOnly) {
  struct Case {
    TzvAttachToSet attach;
    bool session, database, transContext, cursor;
  } cases[] = {
      {{}, false, false, false, false},
      {{TzvAttachTo::natSession}, true, false, false, false},
      {{TzvAttachTo::natDatabase, TzvAttachTo::natCursor}, false, true, false, true},
      {{TzvAttachTo::natTransContext}, false, false, true, false},
  };
  for (const Case& c : cases) {
    // OpenObjects activated the monitor in the previous round, so it is switched off before its
    // attach set changes and on again by the next OpenObjects.
    monitor->SetActive(false);
    monitor->SetAttachTo(c.attach);
    monitor->SetOnAction([this](TzvSimpleMonitorExtender*, EA aAction, bool, TzvEngineArgs) {
      calls.push_back(std::to_string(static_cast<int>(aAction)));
    });
    OpenObjects();
    // The set's bits are printed on failure to show which case broke, as the expectations share
    // their text between rounds.
    EXPECT_EQ(c.session, ExtenderOf(session) != nullptr) << int(c.attach.GetBits());
    EXPECT_EQ(c.database, ExtenderOf(database) != nullptr) << int(c.attach.GetBits());
    EXPECT_EQ(c.transContext, ExtenderOf(transContext) != nullptr) << int(c.attach.GetBits());
    EXPECT_EQ(c.cursor, ExtenderOf(cursor) != nullptr) << int(c.attach.GetBits());
    // With nothing attached, even the creation of the objects must go unreported. The other cases
    // may record creations, so their calls are not compared.
    if (c.attach.Empty()) {
      EXPECT_TRUE(calls.empty());
    }
    // Each round starts from a new session. The null pointer keeps TearDown from closing the last
    // one again, and clearing the calls keeps one case's creations out of the next.
    session->Close();
    session = nullptr;
    calls.clear();
  }
}

// Shows that an extender keeps the events it was created with: the first cursor knows just
// OnRecordGet, while a second cursor, created after OnAction was assigned, takes the default
// actions.
TEST_F(SimpleMonitorTest, SubscribesToTheAssignedEventsAsTheyWereAtCreation) {
  monitor->SetOnRecordGet([this](TzvSimpleMonitorExtender*, bool, TzvLockType, PzvRecordBuffer) {
    calls.push_back("RecordGet");
  });
  OpenObjects();
  ASSERT_NE(nullptr, ExtenderOf(cursor));
  EXPECT_EQ(TzvEngineActions({EA::eaRecordGet}), ExtenderOf(cursor)->Actions());

  // OnAction assigned later changes no extender that exists; new ones take every action but the full-text update.
  monitor->SetOnAction([this](TzvSimpleMonitorExtender*, EA, bool, TzvEngineArgs) { calls.push_back("Action"); });
  EXPECT_EQ(TzvEngineActions({EA::eaRecordGet}), ExtenderOf(cursor)->Actions());
  uint8_t record[4] = {};
  // The lock type travels as a 64-bit integer and the record buffer as an untyped pointer; the
  // extender converts both before it calls the event.
  EXPECT_EQ(0, cursor->NotifyExtenders(EA::eaRecordGet, true, {int64_t(1), static_cast<void*>(record)}));
  // The old extender is not subscribed to this action, so the notification answers 0 and records
  // nothing. The single entry below also proves that the later OnAction was not called for the
  // record read.
  EXPECT_EQ(0, cursor->NotifyExtenders(EA::eaTableDelete, true, {TzvString(u"T")}));
  EXPECT_EQ((std::vector<std::string>{"RecordGet"}), calls);

  // The guard frees this cursor at the end of the test body, before TearDown closes the session it
  // belongs to.
  TzvFreeGuard<TzvFakeCursor> second(zvCreateServerObject<TzvFakeCursor>(database, &table, 0));
  ASSERT_NE(nullptr, ExtenderOf(second.Get()));
  EXPECT_EQ(DefaultActions(), ExtenderOf(second.Get())->Actions());
}

// Pins the rule that derives the subscription. Specific events select their own actions; OnAction,
// or no specific event, selects the default set; an assigned full-text event adds its action to
// the result. Alone, that event therefore gives the default set plus itself, which is every
// action, whereas together with OnTableDelete it gives exactly two.
TEST_F(SimpleMonitorTest, SubscriptionFollowsWhichEventsAreAssigned) {
  // The handlers are empty because this test fires no actions; it matters only whether an event is
  // assigned.
  const auto fulltext = [](TzvSimpleMonitorExtender*, bool, int32_t, const TzvString&, TzvRefNr, uint32_t, bool) {};
  const auto action = [](TzvSimpleMonitorExtender*, EA, bool, TzvEngineArgs) {};
  const auto name = [](TzvSimpleMonitorExtender*, bool, const TzvString&) {};
  struct Case {
    // The label printed when a case fails.
    const char* what;
    std::function<void(TzvSimpleMonitor&)> setUp;
    TzvEngineActions expected;
  } cases[] = {
      {"nothing assigned", [](TzvSimpleMonitor&) {}, DefaultActions()},
      {"OnAction", [&](TzvSimpleMonitor& m) { m.SetOnAction(action); }, DefaultActions()},
      {"OnAction and OnTableDelete", [&](TzvSimpleMonitor& m) {
         m.SetOnAction(action);
         m.SetOnTableDelete(name);
       },
       DefaultActions()},
      {"OnTableDelete and OnAliasAdd", [&](TzvSimpleMonitor& m) {
         m.SetOnTableDelete(name);
         m.SetOnAliasAdd(name);
       },
       TzvEngineActions({EA::eaTableDelete, EA::eaAliasAdd})},
      {"OnTableDelete and the full-text update", [&](TzvSimpleMonitor& m) {
         m.SetOnTableDelete(name);
         m.SetOnRecordFulltextUpdate(fulltext);
       },
       TzvEngineActions({EA::eaTableDelete, EA::eaRecordFulltextUpdate})},
      {"the full-text update alone", [&](TzvSimpleMonitor& m) { m.SetOnRecordFulltextUpdate(fulltext); },
       TzvEngineActions::All()},
  };
  // One session serves all cases, because each case looks at the extender of a database opened
  // after its events were set.
  monitor->SetActive(true);
  session = zvOpenFakeSession(*engine);
  for (const Case& c : cases) {
    // Replacing the whole event record removes what the previous case assigned, which the case's
    // own setters would otherwise add to.
    monitor->ChangeEvents([](TzvSimpleMonitorEvents& e) { e = TzvSimpleMonitorEvents(); });
    c.setUp(*monitor);
    // Opened after setUp, so that its extender sees this case's events, and freed by the guard at
    // the end of the round.
    TzvFreeGuard<TzvFakeDatabase> db(session->OpenFakeDatabase());
    ASSERT_NE(nullptr, ExtenderOf(db.Get())) << c.what;
    EXPECT_EQ(c.expected, ExtenderOf(db.Get())->Actions()) << c.what;
  }
}

// An exception thrown by a handler must not escape NotifyExtenders; its code becomes the result.
// Here 8708 goes in with the exception and comes back from the notification.
TEST_F(SimpleMonitorTest, RaisingHandlerVetoesTheActionWithItsCode) {
  TzvString seen;
  // The handler captures by reference and reads database only when it runs, so it can be assigned
  // before OpenObjects has filled that pointer.
  monitor->SetOnTableDelete([&](TzvSimpleMonitorExtender* aExtender, bool aBefore, const TzvString& aTable) {
    seen = aTable;
    EXPECT_TRUE(aBefore);
    EXPECT_EQ(database, aExtender->ExtendableObject());
    throw EzvBaseException(8708);
  });
  OpenObjects();
  EXPECT_EQ(8708, database->NotifyExtenders(EA::eaTableDelete, true, {TzvString(u"Orders")}));
  EXPECT_EQ(u"Orders", seen);
  // Other actions and other handlers' silence answer 0.
  EXPECT_EQ(0, database->NotifyExtenders(EA::eaTableEmpty, true, {TzvString(u"Orders")}));
}

// Fires the same full-text update at two cursors. The first was created with OnAction alone and
// stays silent; the second was created after the specific event was assigned and reports to both
// handlers.
TEST_F(SimpleMonitorTest, FulltextUpdateReachesOnActionOnlyWithItsOwnEvent) {
  monitor->SetOnAction([this](TzvSimpleMonitorExtender*, EA aAction, bool aBefore, TzvEngineArgs aArgs) {
    calls.push_back("Action " + std::to_string(static_cast<int>(aAction)) + (aBefore ? " B " : " A ") +
                    std::to_string(aArgs.size()));
  });
  OpenObjects();
  calls.clear(); // the creations
  // The lambda reads the cursor member at each call, so after the cursor is replaced it notifies
  // the new one.
  const auto update = [this] {
    return cursor->NotifyExtenders(EA::eaRecordFulltextUpdate, false,
                                   {int64_t(2), TzvString(u"word"), int64_t(77), int64_t(0xFFFFFFFF), true});
  };
  EXPECT_EQ(0, update());
  EXPECT_TRUE(calls.empty());
  // The existing extender would keep its old subscription, so the cursor is freed and created
  // again once the full-text event is assigned.
  cursor->Free();

  monitor->SetOnRecordFulltextUpdate([this](TzvSimpleMonitorExtender*, bool aBefore, int32_t aMainIndex,
                                            const TzvString& aToken, TzvRefNr aRefNr, uint32_t aLocation,
                                            bool aAdded) {
    calls.push_back("Fulltext " + std::to_string(aBefore) + " " + std::to_string(aMainIndex) + " " +
                    zvStringToUtf8(aToken) + " " + std::to_string(aRefNr) + " " + std::to_string(aLocation) + " " +
                    std::to_string(aAdded));
  });
  cursor = zvCreateServerObject<TzvFakeCursor>(database, &table, 0);
  calls.clear();
  EXPECT_EQ(0, update());
  // OnAction runs before the specific event. It sees action 39, after the fact, with five raw
  // arguments. The specific event gets them typed: the location 0xFFFFFFFF arrives as 4294967295,
  // so the upper half of the unsigned range survives the passage through a 64-bit integer.
  EXPECT_EQ((std::vector<std::string>{"Action 39 A 5", "Fulltext 0 2 word 77 4294967295 1"}), calls);
}

// Sends one action for each of eight events and checks that texts, numbers, flags, enumerations,
// buffers and objects arrive in their declared types and order. The results of a handler go back
// through pointers supplied by the caller.
TEST_F(SimpleMonitorTest, ArgumentsReachTheEventsInTheirTypes) {
  TzvStringList list;
  bool exists = false;
  TzvString path;
  uint8_t newData[2] = {}, oldData[2] = {};
  monitor->SetOnAliasModify([this](TzvSimpleMonitorExtender*, bool, const TzvString& a, const TzvString& n,
                                   const TzvString& p) {
    calls.push_back("AliasModify " + zvStringToUtf8(a + u"," + n + u"," + p));
  });
  monitor->SetOnAliasGetPath([this](TzvSimpleMonitorExtender*, bool, const TzvString& a, TzvString* aPath) {
    *aPath = u"/data/" + a;
    calls.push_back("AliasGetPath");
  });
  monitor->SetOnTableExists([this](TzvSimpleMonitorExtender*, bool, const TzvString&, bool* aExists) {
    *aExists = true;
    calls.push_back("TableExists");
  });
  monitor->SetOnTableDropIndex([this](TzvSimpleMonitorExtender*, bool, const TzvString& t, const TzvString& i,
                                      int32_t id) {
    calls.push_back("TableDropIndex " + zvStringToUtf8(t + u"," + i) + "," + std::to_string(id));
  });
  monitor->SetOnTableGetDictionary([this](TzvSimpleMonitorExtender*, bool, const TzvString&, TzvDataDictionary* d) {
    // Comparing addresses proves that the handler gets the caller's own dictionary and not a copy.
    calls.push_back(std::string("TableGetDictionary ") + (d == &table ? "table" : "other"));
  });
  monitor->SetOnTransactionStart([this](TzvSimpleMonitorExtender*, bool, bool f, bool s) {
    calls.push_back("TransactionStart " + std::to_string(f) + std::to_string(s));
  });
  monitor->SetOnRecordModify([&](TzvSimpleMonitorExtender*, bool, PzvRecordBuffer n, PzvRecordBuffer o, bool r) {
    // The new buffer must come first and the old one second; swapped pointers would give "wrong"
    // in the record.
    calls.push_back(std::string("RecordModify ") + (n == newData && o == oldData ? "buffers " : "wrong ") +
                    std::to_string(r));
  });
  monitor->SetOnGetRegisteredClassList([&](TzvSimpleMonitorExtender*, bool, TzvClassListType t, TzvStringList* l) {
    calls.push_back("GetRegisteredClassList " + std::to_string(static_cast<int>(t)) + (l == &list ? " list" : ""));
  });
  // OnAction is not assigned and none of the events above concerns creation, so the list is still
  // empty after this and needs no clearing.
  OpenObjects();
  EXPECT_EQ(0, session->NotifyExtenders(EA::eaAliasModify, true,
                                        {TzvString(u"A"), TzvString(u"B"), TzvString(u"/p")}));
  // The path is an output: the handler stores "/data/A" through the untyped pointer, and the test
  // reads it after the call.
  EXPECT_EQ(0, session->NotifyExtenders(EA::eaAliasGetPath, false, {TzvString(u"A"), static_cast<void*>(&path)}));
  EXPECT_EQ(0, database->NotifyExtenders(EA::eaTableExists, false, {TzvString(u"T"), static_cast<void*>(&exists)}));
  EXPECT_EQ(0, database->NotifyExtenders(EA::eaTableDropIndex, true,
                                         {TzvString(u"T"), TzvString(u"ByName"), int64_t(3)}));
  // Objects are passed as TzvObject pointers, not untyped ones, which lets the receiving side
  // check their class.
  EXPECT_EQ(0, database->NotifyExtenders(EA::eaTableGetDictionary, false,
                                         {TzvString(u"T"), static_cast<TzvObject*>(&table)}));
  // The flags differ on purpose, so that "10" in the record shows they were not exchanged.
  EXPECT_EQ(0, transContext->NotifyExtenders(EA::eaTransactionStart, true, {true, false}));
  EXPECT_EQ(0, cursor->NotifyExtenders(EA::eaRecordModify, true, {static_cast<void*>(newData),
                                                                   static_cast<void*>(oldData), true}));
  EXPECT_EQ(0, session->NotifyExtenders(EA::eaGetRegisteredClassList, true,
                                        {int64_t(2), static_cast<TzvObject*>(&list)}));
  EXPECT_EQ((std::vector<std::string>{"AliasModify A,B,/p", "AliasGetPath", "TableExists", "TableDropIndex T,ByName,3",
                                      "TableGetDictionary table", "TransactionStart 10", "RecordModify buffers 1",
                                      "GetRegisteredClassList 2 list"}),
            calls);
  EXPECT_EQ(u"/data/A", path);
  EXPECT_TRUE(exists);
}

// Arguments that cannot be converted must give a nonzero result before the handler is entered. The
// five cases cover a wrong class, a missing argument, a wrong kind, a number out of range and an
// unknown enumeration value.
TEST_F(SimpleMonitorTest, MalformedArgumentsFailTheActionWithoutCallingTheEvent) {
  TzvStringList notADictionary;
  monitor->SetOnTableGetDictionary([this](TzvSimpleMonitorExtender*, bool, const TzvString&, TzvDataDictionary*) {
    calls.push_back("TableGetDictionary");
  });
  monitor->SetOnTableRebuildIndex([this](TzvSimpleMonitorExtender*, bool, const TzvString&, int32_t) {
    calls.push_back("TableRebuildIndex");
  });
  monitor->SetOnRecordGet([this](TzvSimpleMonitorExtender*, bool, TzvLockType, PzvRecordBuffer) {
    calls.push_back("RecordGet");
  });
  // The cases below copy the database and cursor pointers, so the objects have to exist before the
  // table is built.
  OpenObjects();
  struct Case {
    const char* what;
    TzvExtendableServerObject* object;
    EA action;
    std::vector<TzvEngineArg> args;
  } cases[] = {
      {"object of another class", database, EA::eaTableGetDictionary,
       {TzvString(u"T"), static_cast<TzvObject*>(&notADictionary)}},
      {"missing argument", database, EA::eaTableGetDictionary, {TzvString(u"T")}},
      {"integer where a text belongs", database, EA::eaTableRebuildIndex, {int64_t(1), int64_t(1)}},
      {"index beyond 32 bits", database, EA::eaTableRebuildIndex, {TzvString(u"T"), int64_t(1) << 40}},
      {"unknown lock type", cursor, EA::eaRecordGet, {int64_t(7), static_cast<void*>(nullptr)}},
  };
  for (const Case& c : cases) {
    TzvResult r = 0;
    // The arguments are passed as a braced list whose length is fixed in the source, hence one
    // branch for each count. The default branch reads two elements: a case with none would read
    // past the end, and one with three would lose the last.
    switch (c.args.size()) {
    case 1: r = c.object->NotifyExtenders(c.action, true, {c.args[0]}); break;
    default: r = c.object->NotifyExtenders(c.action, true, {c.args[0], c.args[1]}); break;
    }
    EXPECT_NE(0, r) << c.what;
  }
  // None of the failed conversions reached a handler, so the one entry expected further down can
  // only come from the call with the null object.
  EXPECT_TRUE(calls.empty());
  // A nil object is a valid argument.
  EXPECT_EQ(0, database->NotifyExtenders(EA::eaTableGetDictionary, true,
                                         {TzvString(u"T"), static_cast<TzvObject*>(nullptr)}));
  EXPECT_EQ((std::vector<std::string>{"TableGetDictionary"}), calls);
}

// Table backup and statement execution have to arrive through OnAction with their own action
// numbers, 18 and 41. The second is sent without arguments, which is valid for OnAction since it
// takes the list as it is.
TEST_F(SimpleMonitorTest, ActionsWithoutAnEventReachOnlyOnAction) {
  monitor->SetOnAction([this](TzvSimpleMonitorExtender*, EA aAction, bool, TzvEngineArgs) {
    calls.push_back("Action " + std::to_string(static_cast<int>(aAction)));
  });
  OpenObjects();
  calls.clear(); // the creations
  EXPECT_EQ(0, database->NotifyExtenders(EA::eaTableBackup, true, {TzvString(u"T")}));
  EXPECT_EQ(0, database->NotifyExtenders(EA::eaStatementExec, true, {}));
  EXPECT_EQ((std::vector<std::string>{"Action 18", "Action 41"}), calls);
}

// Creates the monitor through the class registry, by name, and sets a property by name as well. No
// engine is needed because the monitor is never activated.
TEST(SimpleMonitorRegistration, PublishedClassIsRegisteredAndCreatable) {
  TzvClassRef cls = TzvRegisterableComponent::FindRegisteredClass(u"TzvSimpleMonitor");
  ASSERT_NE(nullptr, cls);
  // The cast gives null if the registered class is not a simple monitor, which the next assertion
  // reports before the object is used.
  TzvFreeGuard<TzvSimpleMonitor> m(dynamic_cast<TzvSimpleMonitor*>(cls->CreateInstance()));
  ASSERT_NE(nullptr, m.Get());
  // The set is given as its bits: 5 is 4 + 1, the cursor and the session. The value 16 has a bit
  // outside the accepted kinds and must raise instead of being cut down.
  m->SetPropertyValue(u"AttachTo", TzvVariant(int32_t(5)));
  EXPECT_EQ(TzvAttachToSet({TzvAttachTo::natSession, TzvAttachTo::natCursor}), m->AttachTo());
  EXPECT_ANY_THROW(m->SetPropertyValue(u"AttachTo", TzvVariant(int32_t(16))));
}

} // namespace

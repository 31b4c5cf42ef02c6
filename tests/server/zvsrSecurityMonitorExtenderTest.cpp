// The security monitor's extenders on the real engine: log-in, the session limit, cursor rights, table
// administration, alias changes, system tables, the lock-owner disclosure and the extender's interface. The users
// here come from a monitor whose users live in memory (TSecMemoryMonitor), so that every decision is shown apart
// from how users are stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "zvTestTempFolder.h"
#include "zvllConst.h"
#include "zvllException.h"
#include "zvllExceptionLog.h"
#include "zvllSettings.h"
#include "zvsdCursor.h"
#include "zvsdDictionaryRegistration.h"
#include "zvseAllEngines.h"
#include "zvsrBlobHandlerBase.h"
#include "zvsrSecurityMonitorLogIn.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerEngine.h"
#include "zvsrServerSession.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTableHarness.h"
#include "zvsrServerTestUtils.h"
#include "zvsrTableLockContainer.h"

namespace {

// ---- users in memory -------------------------------------------------------------------------------------------------

struct TSecUserRecord {
  TzvString Password;
  bool Admin = false;
  bool Read = false;
  bool Write = false;
  // Looked at only when logging in. Setting it later does not touch a user object already handed
  // out, since that object keeps answering from its record.
  bool Disabled = false;
  // Rights records by "alias|table" ("" for all tables of the alias).
  std::map<TzvString, TzvSecurityTokens> Rights;
  // Handed to the session whenever it builds its list of table passwords, in this order.
  std::vector<TzvString> TablePasswords;
  // The answer of BuildPasswords. A test sets it to an error code to see how the session and a
  // table open pass a failure on; the passwords above are appended even then.
  TzvResult PasswordsResult = 0;
};

// One logged-in user, or the result of a failed log-in when the record is null: each question
// about rights then answers false or nothing. The record is not copied. The pointer leads into the
// monitor's Users map, so a test that edits the map changes the rights of sessions already logged
// in. Adding users keeps such pointers valid, as std::map does not move its elements; removing the
// user or freeing the monitor while the object is still asked would leave the pointer dangling.
class TSecMemoryUser : public TzvInterfacedObject, public IzvLoggedInUserInternal {
public:
  TSecMemoryUser(const TzvString& aName, const TSecUserRecord* aRecord) : fName(aName), fRecord(aRecord) {}
  TzvString GetUserName() override { return fName; }
  bool GetIsUser() override { return fRecord != nullptr; }
  bool GetIsAdmin() override { return fRecord != nullptr && fRecord->Admin; }
  bool GetHasReadAccess() override { return fRecord != nullptr && fRecord->Read; }
  bool GetHasWriteAccess() override { return fRecord != nullptr && fRecord->Write; }
  void ChangePassword(const TzvString&) override {}
  TzvUnicodeStrings AliasesWithAccessRights() override { return {}; }
  TzvUnicodeStrings AliasesWithTableAccessRights() override { return {}; }
  TzvUnicodeStrings TablesWithAccessRights(const TzvString&) override { return {}; }
  bool GetHasReadAccess2(const TzvString&, const TzvString&) override { return false; }
  bool GetHasWriteAccess2(const TzvString&, const TzvString&) override { return false; }
  bool GetHasAdminAccess2(const TzvString&, const TzvString&) override { return false; }
  // Appends to the caller's list without clearing it, so passwords that are already there keep
  // their place in front.
  TzvResult BuildPasswords(const TzvString&, const TzvString&, TzvUnicodeStrings& aPasswords) override {
    if (fRecord == nullptr) return 0;
    for (const TzvString& p : fRecord->TablePasswords) aPasswords.push_back(p);
    return fRecord->PasswordsResult;
  }
  // Finds the rights from the most special record to the most general: first the table's own, then
  // the alias-wide one, then the user's global flags. The first hit wins outright and nothing is
  // merged. With global read and write and a record "A|T" holding stRead, table T of alias A gives
  // stRead alone, while table U of the same alias gives read and write. A record with no tokens is
  // a hit too and so takes away all rights, even from an administrator.
  TzvSecurityTokens GetEffectiveAccessTokens(const TzvString& aAlias, const TzvString& aTable) override {
    if (fRecord == nullptr) return {};
    ++Questions;
    // The order of the two keys is what lets a table's record override the alias-wide one.
    for (const TzvString& key : {aAlias + u"|" + aTable, aAlias + u"|"})
      if (auto it = fRecord->Rights.find(key); it != fRecord->Rights.end()) return it->second;
    if (fRecord->Admin) return {TzvSecurityToken::stAdmin, TzvSecurityToken::stRead, TzvSecurityToken::stWrite};
    TzvSecurityTokens t;
    if (fRecord->Read) t.Include(TzvSecurityToken::stRead);
    if (fRecord->Write) t.Include(TzvSecurityToken::stWrite);
    return t;
  }
  TzvAbstractCursor* GetCursorForEnumerator(const TzvString&) override { return nullptr; }
  TzvString GetUserID() override { return fName; }

  std::atomic<int32_t> Questions{0};

private:
  TzvString fName;
  const TSecUserRecord* fRecord;
};

// A security monitor whose users are a plain map that the tests fill and change directly. It
// supplies just the steps that depend on user storage; limits, extenders and settings come from
// the base class, which is what the tests examine.
class TSecMemoryMonitor : public TzvSecurityMonitor {
public:
  using TzvSecurityMonitor::TzvSecurityMonitor;
  std::map<TzvString, TSecUserRecord> Users;
  // Atomic because RacingLogInsNeverPassTheLimit logs in from eight threads at once.
  std::atomic<int32_t> LogIns{0};

protected:
  // Nothing to load or release: the map is filled before the start and lives as long as the
  // monitor.
  void smStartUsers() override {}
  void smStopUsers() override {}
  // Gives back an object in each case, never a null reference. An unknown name, a disabled user
  // and a wrong password lead to the same answer, a user without a record, so callers must ask
  // GetIsUser to learn whether the log-in succeeded.
  TzvRef<IzvLoggedInUser31000> smCreateLoggedInUser(const TzvString& aUserName, const TzvString& aPassword,
                                                    const TzvSecurityKey&) override {
    // Counted before the decision, so that failed attempts count as well.
    // TheMonitorsLogInAllowsThreeFailuresPerSession relies on this to prove that a blocked log-in
    // does not even reach this method.
    ++LogIns;
    auto it = Users.find(aUserName);
    const bool ok = it != Users.end() && !it->second.Disabled && it->second.Password == aPassword;
    return TzvRef<IzvLoggedInUser31000>(zvNew<TSecMemoryUser>(aUserName, ok ? &it->second : nullptr));
  }
};

// Builds an enabled record with global flags and no rights records or table passwords; tests add
// those afterwards through Monitor->Users.
TSecUserRecord SecUser(const char16_t* aPassword, bool aAdmin, bool aRead, bool aWrite) {
  TSecUserRecord r;
  r.Password = aPassword;
  r.Admin = aAdmin;
  r.Read = aRead;
  r.Write = aWrite;
  return r;
}

constexpr TzvSecurityTokens cSecAll{TzvSecurityToken::stAdmin, TzvSecurityToken::stRead, TzvSecurityToken::stWrite};
constexpr TzvSecurityTokens cSecReadWrite{TzvSecurityToken::stRead, TzvSecurityToken::stWrite};

// ---- the fixture --------------------------------------------------------------------------------------------------

class SecurityExtenders : public ::testing::Test {
protected:
  // The dictionary classes and storage engines are registered once for the whole suite, before the
  // first engine is made, and taken off in the reverse order after the last test.
  static void SetUpTestSuite() {
    zvsdRegisterDictionaryClasses();
    zvseRegisterAllEngines();
  }
  static void TearDownTestSuite() {
    zvseUnregisterAllEngines();
    zvsdUnregisterDictionaryClasses();
  }

  // Makes a stopped engine with an attached monitor. Starting is left to Start, so that a test can
  // look at the state before it or choose whether the engine is secure.
  void SetUp() override {
    // The tables get a folder of their own below the temporary folder, apart from the temporary
    // store, whose path is the folder itself.
    Root = std::filesystem::path(Temp.Path()) / "data";
    std::filesystem::create_directories(Root);
    Engine = new TzvServerEngine(nullptr);
    Engine->SetDataFolders(zvUtf8ToString(Root.string()));
    Engine->SetMaxRAM(32);
    Engine->SetTempStoreSize(0);
    Engine->SetTempStorePath(Temp.PathString());
    Monitor = new TSecMemoryMonitor(nullptr);
    Monitor->Users[u"admin"] = SecUser(u"a-pass", true, true, true);
    // A second administrator with the same password, for tests in which "admin" already holds a
    // session of its own.
    Monitor->Users[u"admin2"] = SecUser(u"a-pass", true, true, true);
    Monitor->Users[u"ann"] = SecUser(u"ann-pass", false, true, true);
    Monitor->Users[u"bob"] = SecUser(u"bob-pass", false, true, true);
    Monitor->Users[u"reader"] = SecUser(u"r-pass", false, true, false);
    Monitor->Users[u"writer"] = SecUser(u"w-pass", false, false, true);
    Monitor->Users[u"dis"] = SecUser(u"d-pass", false, true, true);
    // The password stays correct, so a refusal of this user can come only from the Disabled flag.
    Monitor->Users[u"dis"].Disabled = true;
    Monitor->SetServerEngine(Engine);
  }

  // Sets or clears the secure option, leaving the other options as they are, and then starts the
  // engine. The option is settled before the state changes, so the engine starts with it. The
  // attached monitor is started along with the engine; no test starts it by hand.
  void Start(bool aSecure = true) {
    TzvServerEngineOptions options = Engine->Options();
    if (aSecure)
      options.Include(TzvServerEngineOption::seoIsSecure);
    else
      options.Exclude(TzvServerEngineOption::seoIsSecure);
    Engine->SetOptions(options);
    Engine->ChangeState(TzvState::zvsStarted);
  }

  // Takes things down from the inside out: cursors before the sessions they belong to, sessions
  // before the engine stops, and the monitor is stopped and detached before it is freed, so that
  // the engine never holds a pointer to a freed monitor. Whatever a test closes itself must have
  // left the two lists first, or it would be freed twice here.
  void TearDown() override {
    for (TzvAbstractCursor* c : Cursors) c->Free();
    for (TzvAbstractSession* s : Sessions) s->Free();
    Engine->ChangeState(TzvState::zvsInactive);
    Monitor->ChangeState(TzvState::zvsInactive);
    Monitor->SetServerEngine(nullptr);
    Monitor->Free();
    Engine->Free();
  }

  // Returns the engine's code instead of checking it, so that refusals can be tested. A session
  // that was made is put on the list for TearDown; after a refusal aSession is expected to be null
  // and nothing is listed.
  TzvResult Open(const TzvString& aUser, const TzvString& aPassword, TzvServerSession*& aSession) {
    TzvAbstractSession* s = nullptr;
    const TzvResult r = Engine->SessionOpenEx(s, aUser, aPassword, u"here", 10000, 47500);
    aSession = static_cast<TzvServerSession*>(s);
    if (s != nullptr) Sessions.push_back(s);
    return r;
  }
  // For log-ins that must succeed. A failure is reported but does not end the test, and the null
  // session is handed on, so a caller that wants to stop there has to assert on the result.
  TzvServerSession* Login(const TzvString& aUser, const TzvString& aPassword) {
    TzvServerSession* s = nullptr;
    EXPECT_EQ(Open(aUser, aPassword, s), 0) << zvStringToUtf8(aUser);
    return s;
  }
  // Takes the session off the list before freeing it, which keeps TearDown from freeing it again.
  // The session must be on the list: erasing the end iterator is undefined behaviour.
  void Close(TzvAbstractSession* aSession) {
    Sessions.erase(std::find(Sessions.begin(), Sessions.end(), aSession));
    aSession->Free();
  }
  // Opens the same folder for each session, so that a table built by the administrator is the very
  // table other users then open. The share mode is shared for the same reason.
  TzvServerDatabase* OpenDb(TzvServerSession* aSession) {
    TzvAbstractDatabase* d = nullptr;
    EXPECT_EQ(aSession->DatabaseOpen(d, u"Path", zvUtf8ToString(Root.string()), nullptr, TzvOpenMode::omReadWrite,
                                     TzvShareMode::smShared, 10000),
              0);
    return static_cast<TzvServerDatabase*>(d);
  }
  // Builds a table from the harness's dictionary. The dictionary belongs to this call and is gone
  // when it returns. System tables such as "$SYS" are built with aAllowSystem set.
  TzvResult Build(TzvServerDatabase* aDb, const TzvString& aName,
                  TzvTableScope aScope = TzvTableScope::tsPersistent, bool aAllowSystem = false) {
    auto dict = TzvServerTableHarness::NewDictionary();
    return aDb->TableBuild(false, aName, u"", dict.get(), aScope, aAllowSystem);
  }
  // Gives back the code and, on success, the cursor as a server table cursor. The list keeps the
  // pointer the engine returned and not the cast one, so the cursor is freed in TearDown even if
  // the cast gave null.
  TzvResult CursorOpen(TzvServerDatabase* aDb, const TzvString& aName, TzvServerTableCursor*& aCursor,
                       bool aAllowSystem = false) {
    TzvAbstractCursor* c = nullptr;
    const TzvResult r = aDb->CursorOpen(c, aName, u"", TzvOpenMode::omReadWrite, TzvShareMode::smShared, 10000, u"",
                                        -1, aAllowSystem, {}, 500, nullptr);
    aCursor = dynamic_cast<TzvServerTableCursor*>(c);
    if (c != nullptr) Cursors.push_back(c);
    return r;
  }
  // The same rule as for Close: off the list first, and only for a cursor that CursorOpen put
  // there.
  void CloseCursor(TzvAbstractCursor* aCursor) {
    Cursors.erase(std::find(Cursors.begin(), Cursors.end(), aCursor));
    aCursor->Free();
  }
  // The number of sessions on the engine's list.
  int32_t ListedSessions() {
    int32_t n = 0;
    Engine->bseForEachSession([&](TzvAbstractServerObject*) { ++n; });
    return n;
  }

  TzvTestTempFolder Temp;
  std::filesystem::path Root;
  TzvServerEngine* Engine = nullptr;
  TSecMemoryMonitor* Monitor = nullptr;
  std::vector<TzvAbstractSession*> Sessions;
  std::vector<TzvAbstractCursor*> Cursors;
};

// ---- log-in -----------------------------------------------------------------------------------------------------

TEST_F(SecurityExtenders, StartingTheEngineStartsTheMonitorWithItsDefaults) {
  // Asked before Start, so these are the values of a monitor that has neither loaded settings nor
  // run.
  EXPECT_EQ(Monitor->MaxSessionCount(), 1024);
  EXPECT_TRUE(Monitor->AlwaysLoginAdmins());
  EXPECT_FALSE(Monitor->DiscloseLockOwners());
  EXPECT_TRUE(Monitor->HasUsers());
  EXPECT_TRUE(Monitor->HasAdmins());
  // Logging in needs a started monitor. The failure line is reached only if LogIn does not throw,
  // and the exception is recognised by its English text, so rewording that message breaks this
  // test.
  try {
    Monitor->LogIn(u"admin", u"a-pass");
    ADD_FAILURE() << "a monitor that is not started logs nobody in";
  } catch (const Exception& e) {
    EXPECT_NE(TzvString(e.Message()).find(u"This component must be started when performing this operation."),
              TzvString::npos);
  }
  Start();
  EXPECT_EQ(Monitor->State(), TzvState::zvsStarted);
  // The right password alone is not enough for IsAdmin: ann is a valid user below and still no
  // administrator.
  EXPECT_TRUE(Monitor->IsAdmin(u"admin", u"a-pass"));
  EXPECT_FALSE(Monitor->IsAdmin(u"ann", u"ann-pass"));
  EXPECT_TRUE(Monitor->IsUser(u"ann", u"ann-pass"));
  EXPECT_FALSE(Monitor->IsUser(u"ann", u"wrong"));
}

TEST_F(SecurityExtenders, SecureEngineRefusesWhoIsNoUserAndLeavesNoSession) {
  Start(true);
  struct TCase {
    const char16_t* User;
    const char16_t* Password;
    TzvResult Expected;
  };
  // The valid user comes first to show that the engine lets someone in. The refusals share one
  // code, so a client cannot tell a wrong password from a disabled or unknown user. Each accepted
  // session is closed in its own round, which is why a refused round must find zero sessions on
  // the engine's list.
  for (const TCase& c : {TCase{u"ann", u"ann-pass", 0}, TCase{u"ann", u"wrong", zvrcUnknownUserOrPassword},
                         TCase{u"dis", u"d-pass", zvrcUnknownUserOrPassword},
                         TCase{u"nobody", u"x", zvrcUnknownUserOrPassword},
                         TCase{u"ann", u"", zvrcUnknownUserOrPassword}}) {
    SCOPED_TRACE(zvStringToUtf8(TzvString(c.User) + u"/" + c.Password));
    TzvServerSession* s = nullptr;
    EXPECT_EQ(Open(c.User, c.Password, s), c.Expected);
    if (c.Expected != 0) {
      EXPECT_EQ(s, nullptr);
      EXPECT_EQ(ListedSessions(), 0) << "a refused session is gone";
    } else {
      ASSERT_NE(s, nullptr);
      EXPECT_TRUE(s->Authenticated());
      Close(s);
    }
  }
}

TEST_F(SecurityExtenders, WithoutTheSecureOptionASessionOpensUnauthenticatedAndUnexamined) {
  Start(false);
  // The password is wrong on purpose. Login expects code 0, so the call itself shows that nobody
  // checks it when the engine is not secure.
  TzvServerSession* s = Login(u"ann", u"wrong");
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->Authenticated());
  EXPECT_NE(s->GetExtenderOfType<TzvSecurityExtenderSession>(), nullptr) << "it still gets its extender";
  EXPECT_FALSE(zvSecuritySessionIsAdministrator(s));
  TzvServerDatabase* db = OpenDb(s);
  ASSERT_EQ(Build(db, u"T"), 0) << "administration passes unexamined";
  // The same user would get an unrestricted cursor on a secure engine too, but there only with the
  // right password.
  TzvServerTableCursor* c = nullptr;
  ASSERT_EQ(CursorOpen(db, u"T", c), 0);
  EXPECT_FALSE(c->IsReadOnly());
  EXPECT_FALSE(c->IsWriteOnly());
  std::filesystem::create_directories(Root / "sub");
  EXPECT_EQ(s->AliasAdd(u"Mine", zvUtf8ToString((Root / "sub").string()), false), 0) << "alias changes unexamined";
  CloseCursor(c);
  EXPECT_EQ(db->TableRename(u"T", u"T2", u""), 0);
}

TEST_F(SecurityExtenders, SettingsFollowTheStateComponentsAndKeepTheirValues) {
  TzvSettings settings;
  Monitor->GetConfigSettings(settings);
  TzvSettings inherited;
  // The qualified name calls the base class's version directly, past the virtual dispatch. Its
  // count tells where the monitor's own settings begin, so the test goes on working when the base
  // class gains a setting.
  Monitor->TzvAbstractSecurityMonitor::GetConfigSettings(inherited);
  ASSERT_EQ(settings.Count(), inherited.Count() + 5);
  struct TCase {
    const char16_t* Name;
    TzvSettingType Type;
    TzvVariant Default, Min, Max;
  };
  // The order is part of what is checked: entry i must be the setting at the inherited count plus
  // i. The booleans have no range, which shows as empty variants for minimum and maximum.
  const TCase expected[] = {
      {u"MaxSessionCount", TzvSettingType::zvstInteger, TzvVariant(int32_t(1024)), TzvVariant(int32_t(-1)),
       TzvVariant(int32_t(2147483647))},
      {u"AlwaysLoginAdmins", TzvSettingType::zvstBoolean, TzvVariant(true), TzvVariant(), TzvVariant()},
      {u"Users", TzvSettingType::zvstUsers, TzvVariant(int32_t(0)), TzvVariant(int32_t(0)),
       TzvVariant(int32_t(2147483647))},
      {u"DiscloseLockOwners", TzvSettingType::zvstBoolean, TzvVariant(false), TzvVariant(), TzvVariant()},
      {u"PasswordWrapIterations", TzvSettingType::zvstInteger, TzvVariant(int32_t(600000)), TzvVariant(int32_t(1)),
       TzvVariant(int32_t(10000000))},
  };
  for (int i = 0; i < 5; ++i) {
    const TzvBaseSetting* s = settings.Setting(inherited.Count() + i);
    SCOPED_TRACE(zvStringToUtf8(expected[i].Name));
    EXPECT_EQ(s->Name(), expected[i].Name);
    EXPECT_EQ(s->SettingType(), expected[i].Type);
    // Values are compared as text, because the variants may be empty or hold a boolean or an
    // integer.
    EXPECT_EQ(s->DefaultValue().ToString(), expected[i].Default.ToString());
    EXPECT_EQ(s->Min().ToString(), expected[i].Min.ToString());
    EXPECT_EQ(s->Max().ToString(), expected[i].Max.ToString());
  }
  TMapConfig config;
  config.Values[u"MaxSessionCount"] = TzvVariant(int32_t(5));
  config.Values[u"AlwaysLoginAdmins"] = TzvVariant(false);
  config.Values[u"DiscloseLockOwners"] = TzvVariant(true);
  Monitor->LoadConfig(config);
  EXPECT_EQ(Monitor->MaxSessionCount(), 5);
  EXPECT_FALSE(Monitor->AlwaysLoginAdmins());
  EXPECT_TRUE(Monitor->DiscloseLockOwners());
  // The range starts at -1, so -7 lies just outside what may be set. The earlier value 5 must
  // survive, and not be replaced by the default 1024 or by the nearest limit.
  config.Values[u"MaxSessionCount"] = TzvVariant(int32_t(-7));
  Monitor->LoadConfig(config);
  EXPECT_EQ(Monitor->MaxSessionCount(), 5) << "a value out of range is not taken";
  // Saving into a fresh config shows what the monitor writes by itself, without the values put
  // into the first one.
  TMapConfig saved;
  Monitor->SaveConfig(saved);
  EXPECT_EQ(saved.Values[u"MaxSessionCount"].AsInt64(), 5);
  EXPECT_FALSE(saved.Values[u"AlwaysLoginAdmins"].AsBoolean());
  EXPECT_TRUE(saved.Values[u"DiscloseLockOwners"].AsBoolean());
  // Looked up with count, because operator[] would create the entry it asks about.
  EXPECT_EQ(saved.Values.count(u"Users"), 0u) << "the monitor reads and writes no value under Users";
}

// The settings file keeps every value as text: a restart reads the saved settings back as they were, with no exception
// on the way (the exception hook, active here, would log even one that is caught).
TEST_F(SecurityExtenders, SettingsSavedToTheFileReadBackAfterARestartWithoutAnException) {
  const TzvString file = zvUtf8ToString(Temp.File("settings.ini"));
  // Wraps the component's configuration so that it is released through Free and not through
  // delete. In the calls below the wrapper is a temporary, so the configuration is gone at the end
  // of that statement, before the store is saved or destroyed.
  const auto component = [](TzvINIServerConfiguration& aStore) {
    return std::unique_ptr<TzvBaseComponentConfiguration, void (*)(TzvBaseComponentConfiguration*)>(
        aStore.GetComponentConfiguration(u"SecurityMonitor"), [](TzvBaseComponentConfiguration* c) { c->Free(); });
  };
  // The four cases take the limits of the range, -1 and 2147483647, as well as 0 and an ordinary
  // 7, and run through the four combinations of the two flags. At least one value in each case
  // differs from the defaults.
  struct TCase {
    int32_t Max;
    bool AlwaysAdmins, Disclose;
  } const cases[] = {{7, false, true}, {-1, true, false}, {0, true, true}, {2147483647, false, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Max);
    Monitor->SetMaxSessionCount(c.Max);
    Monitor->SetAlwaysLoginAdmins(c.AlwaysAdmins);
    Monitor->SetDiscloseLockOwners(c.Disclose);
    {
      // The store lives in a block of its own, so it is closed before the file is opened again for
      // reading.
      TzvINIServerConfiguration store(file);
      Monitor->SaveConfig(*component(store));
      store.Save();
    }
    TzvExceptionHookOptions options;
    options.InstallFaultHandlers = false;
    options.UseSystemNames = false;
    options.Names = {Temp.PathString(), u"zvServer", u"", u""};
    // Remembers whether a hook was already running, because only a hook started here may be
    // stopped below.
    const bool hookWasActive = zvExceptionHook() != nullptr;
    // Started after the save and before the load, so that the reading is what it watches.
    TzvExceptionHook* hook = zvStartExceptionHook(options);
    // A new monitor stands for the restarted server. It begins with the defaults, so values equal
    // to the saved ones can only have come from the file. It has no engine and is never started;
    // loading settings needs neither.
    auto* restarted = new TSecMemoryMonitor(nullptr);
    {
      TzvINIServerConfiguration store(file);
      restarted->LoadConfig(*component(store));
    }
    // Asked while the hook is still there; once it is stopped, the pointer must no longer be used.
    EXPECT_FALSE(hook->ExceptionLogged()) << "the restart raised on the way";
    if (!hookWasActive) zvStopExceptionHook();
    EXPECT_EQ(restarted->MaxSessionCount(), c.Max);
    EXPECT_EQ(restarted->AlwaysLoginAdmins(), c.AlwaysAdmins);
    EXPECT_EQ(restarted->DiscloseLockOwners(), c.Disclose);
    restarted->Free();
  }
}

// ---- the session limit ----------------------------------------------------------------------------------------------

TEST_F(SecurityExtenders, SessionLimitCountsOtherSessionsAndLetsAdministratorsPass) {
  Start(true);
  struct TCase {
    int32_t Max;
    bool AlwaysAdmins;
    const char16_t* Third;
    TzvResult Expected;
  };
  // Two sessions are open when the third asks. With a limit of 2 the places are taken, so bob is
  // refused; admin passes while AlwaysLoginAdmins is on and is refused like anyone else when it is
  // off. With a limit of 3 the third session sees two others and still fits. The limits 0 and -1
  // both mean that there is none.
  for (const TCase& c : {TCase{2, true, u"bob", zvrcTooManyClients}, TCase{2, true, u"admin", 0},
                         TCase{2, false, u"admin", zvrcTooManyClients}, TCase{0, true, u"bob", 0},
                         TCase{-1, false, u"bob", 0}, TCase{3, false, u"bob", 0}}) {
    SCOPED_TRACE(testing::Message() << c.Max << " " << c.AlwaysAdmins << " " << zvStringToUtf8(c.Third));
    Monitor->SetMaxSessionCount(c.Max);
    Monitor->SetAlwaysLoginAdmins(c.AlwaysAdmins);
    TzvServerSession* a = Login(u"ann", u"ann-pass");
    TzvServerSession* b = Login(u"reader", u"r-pass");
    TzvServerSession* third = nullptr;
    // Compared as a string, since comparing the two char16_t pointers would compare addresses and
    // not names.
    const char16_t* password = TzvString(c.Third) == u"admin" ? u"a-pass" : u"bob-pass";
    EXPECT_EQ(Open(c.Third, password, third), c.Expected);
    EXPECT_EQ(third == nullptr, c.Expected != 0);
    // The refused session must not stay on the engine's list, where it would take a place for
    // good: 2 remain after a refusal, 3 are there after a success.
    EXPECT_EQ(ListedSessions(), c.Expected != 0 ? 2 : 3);
    if (third != nullptr) Close(third);
    Close(a);
    Close(b);
  }
  // A session that is closed frees its place.
  Monitor->SetMaxSessionCount(1);
  // The loop closed its sessions, so ann takes the only place. Bob is refused while she holds it
  // and gets in once she is gone.
  TzvServerSession* a = Login(u"ann", u"ann-pass");
  TzvServerSession* refused = nullptr;
  EXPECT_EQ(Open(u"bob", u"bob-pass", refused), zvrcTooManyClients);
  Close(a);
  EXPECT_NE(Login(u"bob", u"bob-pass"), nullptr);
}

// Eight threads open and close sessions against a limit of two. If checking the limit and taking
// the place were not one step, two threads could both see one other session and both get in,
// making three.
TEST_F(SecurityExtenders, RacingLogInsNeverPassTheLimit) {
  Start(true);
  Monitor->SetMaxSessionCount(2);
  Monitor->SetAlwaysLoginAdmins(false);
  // "held" is the number of sessions the threads hold at the moment and "most" the highest number
  // seen. Both are kept by the test itself, so the limit is judged independently of the engine's
  // own count.
  std::atomic<int32_t> held{0}, most{0}, opened{0}, refused{0};
  std::atomic<bool> failed{false};
  // Bounds the run on a slow machine: at most 8 times 40, or 320 attempts, and no new one after a
  // minute.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40 && std::chrono::steady_clock::now() < deadline; ++i) {
        TzvAbstractSession* s = nullptr;
        // Goes to the engine directly and not through Open, because Open appends to the Sessions
        // vector, which has no lock.
        const TzvResult r = Engine->SessionOpenEx(s, u"ann", u"ann-pass", u"here", 10000, 47500);
        if (r == zvrcTooManyClients) {
          ++refused;
          continue;
        }
        // A refusal for lack of room is expected here; another code, or success without a session,
        // is not. The threads only set a flag and leave the verdict to the main thread.
        if (r != 0 || s == nullptr) {
          failed = true;
          return;
        }
        ++opened;
        // Raised after the session was opened and lowered again before it is freed, so "held" is
        // never above the true number of open sessions. Lowering it after Free would report false
        // overruns, since another thread could get the freed place in between.
        const int32_t now = ++held;
        int32_t seen = most.load();
        // Raises the maximum without a lock. When another thread was faster, the failed exchange
        // loads its value into "seen" and the loop looks again: with now = 2 and seen = 1, a
        // thread that has meanwhile stored 2 ends the loop, as 2 is no longer greater.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Gives the other threads a chance to run while this session is still open, so that
        // log-ins really overlap.
        std::this_thread::yield();
        --held;
        s->Free();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  EXPECT_LE(most.load(), 2);
  // Without this the test would also pass if each log-in were refused.
  EXPECT_GT(opened.load(), 0);
  EXPECT_EQ(ListedSessions(), 0);
}

// ---- cursor rights ----------------------------------------------------------------------------------------------

TEST_F(SecurityExtenders, CursorRightsMarkReadOnlyAndWriteOnlyCursors) {
  Start(true);
  TzvServerSession* admin = Login(u"admin", u"a-pass");
  // The administrator builds the table, since the global read and write flags of the other users
  // do not allow building a persistent one.
  ASSERT_EQ(Build(OpenDb(admin), u"T"), 0);
  struct TCase {
    const char16_t* User;
    const char16_t* Password;
    bool ReadOnly, WriteOnly;
  };
  // Reader and writer lack one right each and get a restricted cursor, but the open itself
  // succeeds. Ann has both rights and admin2 is an administrator, so their cursors are free of
  // restrictions.
  for (const TCase& c : {TCase{u"reader", u"r-pass", true, false}, TCase{u"writer", u"w-pass", false, true},
                         TCase{u"ann", u"ann-pass", false, false}, TCase{u"admin2", u"a-pass", false, false}}) {
    SCOPED_TRACE(zvStringToUtf8(c.User));
    TzvServerSession* s = Login(c.User, c.Password);
    TzvServerDatabase* db = OpenDb(s);
    TzvServerTableCursor* cursor = nullptr;
    ASSERT_EQ(CursorOpen(db, u"T", cursor), 0);
    EXPECT_EQ(cursor->IsReadOnly(), c.ReadOnly);
    EXPECT_EQ(cursor->IsWriteOnly(), c.WriteOnly);
    PzvRecordBuffer buffer = cursor->RecordBufferAlloc();
    cursor->SetFieldAsVariant(buffer, 0, TzvVariant(int32_t(7)));
    const TzvResult inserted = cursor->RecordInsert(TzvLockType::zvltNoLock, buffer, nullptr);
    // The mark on the cursor must also have an effect: the read-only one refuses the insert, while
    // the write-only one takes it.
    EXPECT_EQ(inserted, c.ReadOnly ? zvrcInsufficientTableRights : 0);
    cursor->SetToBegin();
    // The reader's result is left unchecked, because nothing has been inserted in the first round
    // and there is no record to find. For the two unrestricted users the record just inserted
    // guarantees one.
    const TzvResult read = cursor->RecordGetNext(TzvLockType::zvltNoLock, buffer);
    if (c.WriteOnly) {
      EXPECT_NE(read, 0) << "a write-only cursor reads nothing";
    }
    if (!c.WriteOnly && !c.ReadOnly) {
      EXPECT_EQ(read, 0);
    }
    // Clears the table for the next round where the user has the rights for it. The writer cannot
    // do so here, so ann's round starts with the writer's record still in the table.
    if (inserted == 0 && !c.WriteOnly) {
      EXPECT_EQ(cursor->DeleteRecords(), 0);
    }
    // The buffer came from this cursor and therefore goes back to it before the cursor is closed.
    cursor->RecordBufferFree(buffer);
    CloseCursor(cursor);
    Close(s);
  }
}

TEST_F(SecurityExtenders, RightsAreAskedAnewForEveryCursor) {
  Start(true);
  TzvServerSession* admin = Login(u"admin", u"a-pass");
  ASSERT_EQ(Build(OpenDb(admin), u"T"), 0);
  TzvServerSession* s = Login(u"ann", u"ann-pass");
  TzvServerDatabase* db = OpenDb(s);
  TzvServerTableCursor* c = nullptr;
  ASSERT_EQ(CursorOpen(db, u"T", c), 0);
  EXPECT_FALSE(c->IsReadOnly());
  // The rights change on the monitor while ann stays logged in. Her global read and write flags
  // remain, but the table's own record is found first and leaves her reading only.
  Monitor->Users[u"ann"].Rights[db->Alias() + u"|T"] = {TzvSecurityToken::stRead};
  // The first cursor stays open and on the list; "c" now points to the second. TearDown frees
  // both.
  ASSERT_EQ(CursorOpen(db, u"T", c), 0);
  EXPECT_TRUE(c->IsReadOnly()) << "a right taken away counts for the next cursor of a session logged in before";
}

TEST_F(SecurityExtenders, SystemResultSetAndUnnamedCursorsGetNoExtender) {
  Start(true);
  TzvServerSession* admin = Login(u"admin", u"a-pass");
  TzvServerDatabase* adminDb = OpenDb(admin);
  ASSERT_EQ(Build(adminDb, u"$SYS", TzvTableScope::tsPersistent, true), 0);
  ASSERT_EQ(Build(adminDb, u"T"), 0);
  TzvServerTableCursor* sys = nullptr;
  ASSERT_EQ(CursorOpen(adminDb, u"$SYS", sys, true), 0);
  // A system table is settled when it is opened, so even the administrator's cursor carries no
  // extender.
  EXPECT_EQ(sys->ExtenderCount(), 0);
  TzvServerTableCursor* plain = nullptr;
  ASSERT_EQ(CursorOpen(adminDb, u"T", plain), 0);
  // The counterpart: an ordinary table's cursor does have one, so its absence on the others is a
  // decision and not a general lack.
  EXPECT_EQ(plain->GetExtenderOfType<TzvSecurityExtenderBase>() != nullptr, true);
  auto dict = TzvServerTableHarness::NewDictionary();
  // Made directly and not through CursorOpen, so it is on no list and has to be freed here.
  TzvServerTableCursor* resultSet = TzvServerTableCursor::CreateResultSet(adminDb, dict.get(), 10000);
  ASSERT_NE(resultSet, nullptr);
  EXPECT_EQ(resultSet->GetExtenderOfType<TzvSecurityExtenderBase>(), nullptr);
  resultSet->Free();
}

// The extenders are told of every object made and keep their casts' answers per class (zvKeptCast): objects of mixed
// classes made in turns (databases, cursors on a plain and on a system table, result sets, the cursors' BLOB
// handlers), more classes than the answers kept, each get their own decision in every round.
TEST_F(SecurityExtenders, ObjectsOfMixedClassesMadeInTurnsEachGetTheirOwnDecision) {
  Start(true);
  TzvServerSession* admin = Login(u"admin", u"a-pass");
  TzvServerDatabase* adminDb = OpenDb(admin);
  ASSERT_EQ(Build(adminDb, u"$SYS", TzvTableScope::tsPersistent, true), 0);
  ASSERT_EQ(Build(adminDb, u"T"), 0);
  TzvServerSession* s = Login(u"ann", u"ann-pass");
  auto dict = TzvServerTableHarness::NewDictionary();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    TzvServerDatabase* db = OpenDb(s);
    ASSERT_NE(db, nullptr);
    EXPECT_NE(db->GetExtenderOfType<TzvSecurityExtenderBase>(), nullptr) << "a database gets the session's extender";
    // With this option the database itself lets system tables through, so the refusal that follows
    // comes from security.
    ASSERT_EQ(db->OptionSet(u"ALLOWSYSTEMTABLEACCESS", u"1"), 0);
    TzvServerTableCursor* sys = nullptr;
    EXPECT_EQ(CursorOpen(db, u"$SYS", sys, true), zvrcInsufficientTableRights);
    TzvServerTableCursor* plain = nullptr;
    ASSERT_EQ(CursorOpen(db, u"T", plain), 0);
    EXPECT_NE(plain->GetExtenderOfType<TzvSecurityExtenderBase>(), nullptr);
    // A cursor may have no BLOB handler; the check is made where there is one.
    if (TzvBaseBlobHandler* blobs = plain->BlobHandler()) {
      EXPECT_NE(blobs->GetExtenderOfType<TzvSecurityExtenderBase>(), nullptr) << "the cursor's child gets one too";
    }
    TzvServerTableCursor* resultSet = TzvServerTableCursor::CreateResultSet(db, dict.get(), 10000);
    ASSERT_NE(resultSet, nullptr);
    EXPECT_EQ(resultSet->GetExtenderOfType<TzvSecurityExtenderBase>(), nullptr);
    resultSet->Free();
    // The same question as above, now that a result set's cursor has been seen in between. That
    // cursor was let through without an extender, and its answer must not be reused for the system
    // table.
    EXPECT_EQ(CursorOpen(db, u"$SYS", sys, true), zvrcInsufficientTableRights) << "after a result set";
    CloseCursor(plain);
  }
}

TEST_F(SecurityExtenders, SystemTablesAreRefusedToNonAdministratorsEvenWhenTheDatabaseAllowsThem) {
  Start(true);
  TzvServerSession* admin = Login(u"admin", u"a-pass");
  TzvServerDatabase* adminDb = OpenDb(admin);
  ASSERT_EQ(Build(adminDb, u"$SYS", TzvTableScope::tsPersistent, true), 0);
  TzvServerSession* s = Login(u"ann", u"ann-pass");
  TzvServerDatabase* db = OpenDb(s);
  // The client switches on system table access for its own database. ExplicitAllowSystem hands
  // that choice on to the cursor open, which must refuse all the same.
  ASSERT_EQ(db->OptionSet(u"ALLOWSYSTEMTABLEACCESS", u"1"), 0);
  TzvServerTableCursor* c = nullptr;
  EXPECT_EQ(CursorOpen(db, u"$SYS", c, db->ExplicitAllowSystem()), zvrcInsufficientTableRights);
  EXPECT_EQ(c, nullptr);
  // The server's own callers ignore security.
  db->BeginIgnoreSecurity();
  // The same user, table and database as in the refusal above; the only difference is that
  // security is ignored between Begin and End. The two calls belong in pairs, or later checks on
  // this database would be skipped as well.
  EXPECT_EQ(CursorOpen(db, u"$SYS", c, true), 0);
  db->EndIgnoreSecurity();
  ASSERT_EQ(adminDb->OptionSet(u"ALLOWSYSTEMTABLEACCESS", u"1"), 0);
  EXPECT_EQ(CursorOpen(adminDb, u"$SYS", c, adminDb->ExplicitAllowSystem()), 0) << "an administrator may";
}

// ---- table administration -------------------------------------------------------------------------------------

// The decisions on one table over the eleven actions, through the database extender's own notification with the
// arguments at the positions the engine reports them.
TEST_F(SecurityExtenders, TableAdministrationDecisionsOverTheElevenActions) {
  Start(true);
  using EA = TzvEngineAction;
  TzvServerSession* s = Login(u"ann", u"ann-pass");
  TzvServerDatabase* db = OpenDb(s);
  auto* ext = db->GetExtenderOfType<TzvSecurityExtenderBase>();
  ASSERT_NE(ext, nullptr);
  const TzvString alias = db->Alias();
  // A reference into the monitor's map, and so the very record that the logged-in user reads.
  // Changing it between notifications takes effect without a new log-in.
  TSecUserRecord& ann = Monitor->Users[u"ann"];
  // Builds the argument list for each action and sends it as a notification before the action. The
  // table's name is the first argument except for a build, where a flag precedes it. The scope
  // travels as a pointer to the caller's variable, which must live until Notify returns. A null
  // aScope leaves the argument out of the list, except for a build, where the place stays and
  // holds null.
  auto notify = [&](EA aAction, const TzvString& aName, TzvTableScope* aScope, const TzvString& aNewName) {
    void* scope = aScope;
    switch (aAction) {
    case EA::eaTableBuild:
      // The scope is the fourth argument here, as it is for restructuring and for adding or
      // dropping an index.
      return ext->Notify(aAction, true, {false, aName, static_cast<TzvObject*>(nullptr), scope});
    case EA::eaTableRestructure:
    case EA::eaTableAddIndex:
    case EA::eaTableDropIndex:
      return aScope != nullptr ? ext->Notify(aAction, true, {aName, static_cast<void*>(nullptr), int64_t(0), scope})
                               : ext->Notify(aAction, true, {aName});
    case EA::eaTableRebuildIndex:
    case EA::eaTableAddField:
      // Only one argument stands between name and scope, so the scope is the third. For a rename
      // it is the third too, after the new name; for pack, delete and empty it is the second.
      return aScope != nullptr ? ext->Notify(aAction, true, {aName, int64_t(0), scope})
                               : ext->Notify(aAction, true, {aName});
    case EA::eaTableRename:
      return aScope != nullptr ? ext->Notify(aAction, true, {aName, aNewName, scope})
                               : ext->Notify(aAction, true, {aName, aNewName});
    case EA::eaTablePack:
    case EA::eaTableDelete:
    case EA::eaTableEmpty:
      return aScope != nullptr ? ext->Notify(aAction, true, {aName, scope}) : ext->Notify(aAction, true, {aName});
    default:
      // Recover is sent with its name alone, so a temporary scope can never excuse it.
      return ext->Notify(aAction, true, {aName});
    }
  };
  const EA actions[] = {EA::eaTableBuild,    EA::eaTablePack,      EA::eaTableRebuildIndex, EA::eaTableRestructure,
                        EA::eaTableAddField, EA::eaTableAddIndex,  EA::eaTableDropIndex,    EA::eaTableRename,
                        EA::eaTableRecover,  EA::eaTableDelete,    EA::eaTableEmpty};
  // The rights on the old name, on the new name and on the whole alias are set apart from each
  // other, so that each answer shows which of them was asked.
  struct TCase {
    const char* Name;
    TzvSecurityTokens OnTable, OnNewName, OnAlias;
    bool HasScope;
    TzvTableScope Scope;
    bool Allowed;    // for every action but rename and recover
    bool Rename;     // rename's answer
    bool Recover;    // recover's answer
  };
  const TzvSecurityTokens none{};
  // Administration is needed for persistent tables; for temporary ones of the database and unnamed
  // ones, read and write together are enough, but read alone is not. A global temporary table gets
  // no such exception. Rename needs the right on both names, so administration of "Orders" alone
  // gives false. Recover is judged by the alias-wide record: rights on both names do not help it,
  // as the last two cases show.
  const TCase cases[] = {
      {"read and write, persistent", cSecReadWrite, cSecReadWrite, cSecReadWrite, true, TzvTableScope::tsPersistent,
       false, false, false},
      {"read and write, no scope argument", cSecReadWrite, cSecReadWrite, cSecReadWrite, false,
       TzvTableScope::tsTempDatabase, false, false, false},
      {"read and write, database temporary", cSecReadWrite, cSecReadWrite, cSecReadWrite, true,
       TzvTableScope::tsTempDatabase, true, true, false},
      {"read and write, unnamed temporary", cSecReadWrite, cSecReadWrite, cSecReadWrite, true,
       TzvTableScope::tsTempUnnamed, true, true, false},
      {"read only, database temporary", {TzvSecurityToken::stRead}, none, none, true, TzvTableScope::tsTempDatabase,
       false, false, false},
      {"global temporary is no exception", cSecReadWrite, cSecReadWrite, cSecReadWrite, true,
       TzvTableScope::tsTempGlobal, false, false, false},
      {"administration on the table only", cSecAll, none, none, true, TzvTableScope::tsPersistent, true, false, false},
      {"administration on both names", cSecAll, cSecAll, none, true, TzvTableScope::tsPersistent, true, true, false},
      {"administration everywhere", cSecAll, cSecAll, cSecAll, true, TzvTableScope::tsPersistent, true, true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ann.Rights.clear();
    ann.Rights[alias + u"|Orders"] = c.OnTable;
    ann.Rights[alias + u"|NewOrders"] = c.OnNewName;
    // Written even when it is empty. An existing record without tokens stops the search, whereas a
    // missing one would let ann's global read and write flags answer instead.
    ann.Rights[alias + u"|"] = c.OnAlias;
    for (EA a : actions) {
      SCOPED_TRACE(static_cast<int>(a));
      // A copy, because the notification takes a pointer to a variable that is not const, and the
      // cases are.
      TzvTableScope scope = c.Scope;
      const bool expected = a == EA::eaTableRename ? c.Rename : a == EA::eaTableRecover ? c.Recover : c.Allowed;
      EXPECT_EQ(notify(a, u"Orders", c.HasScope ? &scope : nullptr, u"NewOrders"),
                expected ? 0 : zvrcInsufficientTableRights);
    }
  }
  // Record operations never reach the extenders.
  EXPECT_FALSE(ext->Actions().Contains(EA::eaRecordGet));
  EXPECT_FALSE(ext->Actions().Contains(EA::eaRecordInsert));
  EXPECT_TRUE(ext->Actions().Contains(EA::eaTableRecover));
  // After the action, and for an action that is no administration, nothing is checked.
  ann.Rights.clear();
  // Takes away all of ann's rights, so an answer of 0 below cannot come from a right she has. A
  // delete reported before the action would be refused in this state.
  ann.Rights[alias + u"|"] = none;
  EXPECT_EQ(ext->Notify(EA::eaTableDelete, false, {TzvString(u"Orders")}), 0);
  EXPECT_EQ(ext->Notify(EA::eaTableExists, true, {TzvString(u"Orders")}), 0);
  EXPECT_EQ(ext->Notify(EA::eaTableBackup, true, {TzvString(u"Orders")}), 0);
}

TEST_F(SecurityExtenders, TableAdministrationOnTheRealDatabase) {
  Start(true);
  TzvServerSession* s = Login(u"ann", u"ann-pass");
  TzvServerDatabase* db = OpenDb(s);
  TSecUserRecord& ann = Monitor->Users[u"ann"];
  // Global read and write: no administration of persistent tables.
  EXPECT_EQ(Build(db, u"T"), zvrcInsufficientTableRights);
  // The scope passed in is persistent; it is the name that makes this a temporary table of the
  // database. Read and write are then enough to build it.
  EXPECT_EQ(Build(db, u"##Work", TzvTableScope::tsPersistent), 0) << "a temporary table of the database is the user's";
  // Administration is given for the one name T, which covers building and emptying it but not a
  // new name for it.
  ann.Rights[db->Alias() + u"|T"] = cSecAll;
  ASSERT_EQ(Build(db, u"T"), 0);
  EXPECT_EQ(db->TableEmpty(u"T", u""), 0);
  EXPECT_EQ(db->TableRename(u"T", u"Elsewhere", u""), zvrcInsufficientTableRights) << "no administration of the new name";
  // With rights on both names the same rename goes through, which also shows that the refused
  // attempt left T where it was.
  ann.Rights[db->Alias() + u"|Elsewhere"] = cSecAll;
  EXPECT_EQ(db->TableRename(u"T", u"Elsewhere", u""), 0);
  EXPECT_EQ(db->TableDelete(u"Elsewhere", u""), 0);
  // Without her records ann is back to global read and write, under which the persistent table
  // "Kept" is out of her reach for administration.
  ann.Rights.clear();
  TzvServerSession* admin = Login(u"admin", u"a-pass");
  ASSERT_EQ(Build(OpenDb(admin), u"Kept"), 0);
  EXPECT_EQ(db->TableDelete(u"Kept", u""), zvrcInsufficientTableRights);
  EXPECT_EQ(db->TableEmpty(u"Kept", u""), zvrcInsufficientTableRights);
  // Asking whether a table exists is no administration, so ann may do it. The answer shows that
  // the refused delete did not remove the table.
  bool exists = false;
  EXPECT_EQ(db->TableExists(u"Kept", u"", exists, false), 0);
  EXPECT_TRUE(exists);
}

// ---- aliases ----------------------------------------------------------------------------------------------------

TEST_F(SecurityExtenders, AliasChangesAreForAdministratorsOnly) {
  Start(true);
  std::filesystem::create_directories(Root / "sub");
  const TzvString path = zvUtf8ToString((Root / "sub").string());
  TzvServerSession* ann = Login(u"ann", u"ann-pass");
  // The refusal must leave nothing behind: the administrator adds the same name next, and that has
  // to succeed.
  EXPECT_EQ(ann->AliasAdd(u"Sales", path, false), zvrcInsufficientTableRights);
  TzvServerSession* admin = Login(u"admin", u"a-pass");
  ASSERT_EQ(admin->AliasAdd(u"Sales", path, false), 0);
  EXPECT_EQ(ann->AliasModify(u"Sales", u"Sales2", path, false), zvrcInsufficientTableRights);
  EXPECT_EQ(ann->AliasDelete(u"Sales"), zvrcInsufficientTableRights);
  TzvString kept;
  // Reading an alias's path is open to ann. That it still answers under the old name proves that
  // neither the modify nor the delete was carried out.
  EXPECT_EQ(ann->AliasGetPath(u"Sales", kept), 0) << "the refusal came before the handler";
  EXPECT_EQ(admin->AliasDelete(u"Sales"), 0);
}

// ---- the extender's interface ----------------------------------------------------------------------------------

TEST_F(SecurityExtenders, TheSessionAnswersItsExtenderAndTheUserOutlivesIt) {
  Start(true);
  TzvServerSession* s = Login(u"ann", u"ann-pass");
  TzvRef<IzvInterface> found;
  // Asks the session for an object of its extender's class, the way a client gets at the security
  // interface. The result is a counted reference and not a pointer owned by the session.
  EXPECT_EQ(s->CreateInstanceFor(u"<Extenders>", zvSecurityExtenderClassID, nullptr,
                                 &zvIID<IzvSecurityExtender31000>, found),
            0);
  ASSERT_TRUE(found);
  TzvRef<IzvSecurityExtender31000> ext = zvQueryInterface<IzvSecurityExtender31000>(found);
  ASSERT_TRUE(ext);
  TzvRef<IzvInterface> other;
  const TzvGuid otherID = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
  // An unknown class must fail and leave the reference empty, so a caller cannot take the extender
  // for something else.
  EXPECT_NE(s->CreateInstanceFor(u"<Extenders>", otherID, nullptr, &zvIID<IzvSecurityExtender31000>, other), 0);
  EXPECT_FALSE(other);
  // A second question answers the same object.
  TzvRef<IzvInterface> again;
  s->CreateInstanceFor(u"<Extenders>", zvSecurityExtenderClassID, nullptr, &zvIID<IzvSecurityExtender31000>, again);
  EXPECT_EQ(zvQueryInterface<IzvSecurityExtender31000>(again).Get(), ext.Get());
  // The session goes while "ext" still holds its reference. The extender and the logged-in user
  // must stay usable until the last reference is dropped, which happens at the end of the test
  // body, before TearDown frees the monitor whose record the user points to.
  Close(s);
  TzvRef<IzvLoggedInUser46000> user = ext->GetLoggedInUser();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->GetUserName(), u"ann");
  EXPECT_TRUE(user->GetIsUser());
}

TEST_F(SecurityExtenders, TheMonitorsLogInAllowsThreeFailuresPerSession) {
  Start(true);
  TzvServerSession* s = Login(u"ann", u"ann-pass");
  TzvRef<IzvInterface> found;
  ASSERT_EQ(s->CreateInstanceFor(u"<Extenders>", zvSecurityExtenderClassID, nullptr,
                                 &zvIID<IzvSecurityExtender31000>, found),
            0);
  // The monitor as the session's extender hands it out. Log-ins through this interface are counted
  // per session, unlike direct calls of the monitor's own LogIn.
  TzvRef<IzvAbstractSecurityMonitorComponentInfo31000> gate =
      zvQueryInterface<IzvSecurityExtender31000>(found)->GetSecurityMonitor();
  ASSERT_TRUE(gate);
  // A success first, to show that the gate does work and that a good log-in does not use up a try.
  EXPECT_TRUE(gate->LogIn(u"bob", u"bob-pass")->GetIsUser());
  for (int i = 0; i < zvcSecurityLogInTries; ++i) EXPECT_FALSE(gate->LogIn(u"bob", u"guess")->GetIsUser());
  // The counter is read after the failures. If it is still the same after the next attempt, that
  // attempt was turned away without asking the monitor for a user, although the password was right
  // this time.
  const int32_t asked = Monitor->LogIns.load();
  EXPECT_FALSE(gate->LogIn(u"bob", u"bob-pass")->GetIsUser()) << "after three failures nothing is checked";
  EXPECT_EQ(Monitor->LogIns.load(), asked);
  // Another session has its own budget.
  TzvServerSession* other = Login(u"bob", u"bob-pass");
  TzvRef<IzvInterface> found2;
  other->CreateInstanceFor(u"<Extenders>", zvSecurityExtenderClassID, nullptr, &zvIID<IzvSecurityExtender31000>,
                           found2);
  EXPECT_TRUE(zvQueryInterface<IzvSecurityExtender31000>(found2)->GetSecurityMonitor()->LogIn(u"ann", u"ann-pass")
                  ->GetIsUser());
}

TEST_F(SecurityExtenders, StoppedMonitorTakesItsExtenderClassOffTheCreatableList) {
  // The list of creatable classes is shared by the process. This holds only if the tests before it
  // stopped their monitors, as TearDown does.
  EXPECT_FALSE(zvIsCreatableClass(zvSecurityExtenderClassID));
  Start(true);
  EXPECT_TRUE(zvIsCreatableClass(zvSecurityExtenderClassID));
  Engine->ChangeState(TzvState::zvsInactive);
  // Stopped by a call of its own after the engine; it is the monitor's stop that takes the class
  // off. TearDown makes the same two calls again.
  Monitor->ChangeState(TzvState::zvsInactive);
  EXPECT_FALSE(zvIsCreatableClass(zvSecurityExtenderClassID));
}

// ---- table passwords ------------------------------------------------------------------------------------------------

TEST_F(SecurityExtenders, StoredTablePasswordsJoinTheSessionsListEvenWhenSecurityIsIgnored) {
  Start(true);
  Monitor->Users[u"ann"].TablePasswords = {u"stored-1", u"stored-2"};
  TzvServerSession* s = Login(u"ann", u"ann-pass");
  ASSERT_EQ(s->PasswordAdd(u"own"), 0);
  TzvUnicodeStrings list;
  TzvResult r = s->ssBuildPasswords(u"Sales", u"T", u"given", &list);
  EXPECT_EQ(r, 0);
  // The order is fixed: the session's own passwords, then the one given with the call, then those
  // stored for the user.
  EXPECT_EQ(list, (TzvUnicodeStrings{u"own", u"given", u"stored-1", u"stored-2"}));
  s->BeginIgnoreSecurity();
  list.clear();
  // Ignoring security lifts the checks on rights but must not drop the stored passwords, or the
  // server's own work could not open the user's encrypted tables.
  EXPECT_EQ(s->ssBuildPasswords(u"Sales", u"T", u"", &list), 0);
  s->EndIgnoreSecurity();
  EXPECT_EQ(list, (TzvUnicodeStrings{u"own", u"stored-1", u"stored-2"}));
  // The user object now reports an error, and the session has to pass that code on instead of
  // answering with a list.
  Monitor->Users[u"ann"].PasswordsResult = zvrcInvalidParameter;
  list.clear();
  EXPECT_EQ(s->ssBuildPasswords(u"bad alias", u"T", u"", &list), zvrcInvalidParameter);
}

TEST_F(SecurityExtenders, AStoredTablePasswordOpensAnEncryptedTableWithoutTheClientsPassword) {
  Start(true);
  TzvServerSession* admin = Login(u"admin", u"a-pass");
  auto dict = TzvServerTableHarness::NewDictionary();
  ASSERT_EQ(OpenDb(admin)->TableBuild(false, u"Secret", u"table-pass", dict.get(), TzvTableScope::tsPersistent, false),
            0);
  // The fitting password is the second one, so trying just the first entry of the list would not
  // open the table.
  Monitor->Users[u"ann"].TablePasswords = {u"other", u"table-pass"};
  struct TCase {
    const char16_t* User;
    const char16_t* Password;
    bool Opens;
  };
  // Bob has the same global rights as ann but no stored password. His failure shows that the table
  // really is encrypted and that ann's stored password is what opens it.
  for (const TCase& c : {TCase{u"bob", u"bob-pass", false}, TCase{u"ann", u"ann-pass", true}}) {
    SCOPED_TRACE(zvStringToUtf8(c.User));
    TzvServerSession* s = Login(c.User, c.Password);
    TzvServerTableCursor* cursor = nullptr;
    const TzvResult r = CursorOpen(OpenDb(s), u"Secret", cursor);
    EXPECT_EQ(r == 0, c.Opens) << r;
    if (cursor != nullptr) CloseCursor(cursor);
    Close(s);
  }
}

TEST_F(SecurityExtenders, AnInvalidAliasStopsTheTableOpen) {
  Start(true);
  TzvServerSession* admin = Login(u"admin", u"a-pass");
  ASSERT_EQ(Build(OpenDb(admin), u"T"), 0);
  // The alias itself is fine; the record makes the user object answer as it would for an invalid
  // one. Opening the database still works, and the error appears when a table is opened and its
  // passwords are gathered.
  Monitor->Users[u"ann"].PasswordsResult = zvrcInvalidParameter;
  TzvServerSession* s = Login(u"ann", u"ann-pass");
  TzvServerDatabase* db = OpenDb(s);
  TzvServerTableCursor* c = nullptr;
  EXPECT_EQ(CursorOpen(db, u"T", c), zvrcInvalidParameter);
  EXPECT_EQ(c, nullptr);
}

// ---- lock owners ------------------------------------------------------------------------------------------------

TEST_F(SecurityExtenders, LockOwnersAreShownToAdministratorsOrToAllWhenTheMonitorSaysSo) {
  Start(true);
  TzvServerSession* admin = Login(u"admin", u"a-pass");
  ASSERT_EQ(Build(OpenDb(admin), u"T"), 0);
  TzvServerSession* holder = Login(u"bob", u"bob-pass");
  TzvServerTableCursor* held = nullptr;
  ASSERT_EQ(CursorOpen(OpenDb(holder), u"T", held), 0);
  // Held through the whole loop, so that each user in turn runs into bob's lock.
  ASSERT_EQ(held->TableLockAcquire(TzvLockType::zvltWriteLock), 0);
  struct TCase {
    const char16_t* User;
    const char16_t* Password;
    bool Disclose;
    bool Shown;
  };
  // Ann sees the owner only when the monitor discloses it to everybody; the administrator sees it
  // even with the setting off.
  for (const TCase& c : {TCase{u"ann", u"ann-pass", false, false}, TCase{u"admin2", u"a-pass", false, true},
                         TCase{u"ann", u"ann-pass", true, true}}) {
    SCOPED_TRACE(testing::Message() << zvStringToUtf8(c.User) << " " << c.Disclose);
    Monitor->SetDiscloseLockOwners(c.Disclose);
    TzvServerSession* s = Login(c.User, c.Password);
    TzvServerTableCursor* cursor = nullptr;
    ASSERT_EQ(CursorOpen(OpenDb(s), u"T", cursor), 0);
    // The wait for the holder's lock ends by the cursor's time-out (0, none, left it to the database's ten seconds);
    // a quarter of a second gives the same refusal (the three cases waited 30 s under the sanitizers).
    cursor->SetTimeout(250);
    EXPECT_NE(cursor->TableLockAcquire(TzvLockType::zvltWriteLock), 0);
    // Fetched straight after the refusal, before another operation can leave a message of its own.
    const TzvString reason = zvTestLastMessage();
    EXPECT_NE(reason.find(u"The conflict occurred with the following session:"), TzvString::npos)
        << zvStringToUtf8(reason);
    // The sentence about the conflict is there in each case; what depends on the rights is whether
    // bob's name follows it.
    EXPECT_EQ(reason.find(u"bob") != TzvString::npos, c.Shown) << zvStringToUtf8(reason);
    CloseCursor(cursor);
    Close(s);
  }
  Monitor->SetDiscloseLockOwners(false);
}

TEST_F(SecurityExtenders, TheMonitorRestoresThePreviousDisclosureWhenItStops) {
  // Setting a disclosure returns the one in force before, so putting null in and the result
  // straight back is a way to read it. The same pair of calls is used twice more below.
  auto* const before = zvSetLockDisclosure(nullptr);
  zvSetLockDisclosure(before);
  Start(true);
  auto* const installed = zvSetLockDisclosure(nullptr);
  zvSetLockDisclosure(installed);
  // Guards the last check: if the start had installed nothing, finding the old value after the
  // stop would prove nothing.
  EXPECT_NE(installed, before);
  Engine->ChangeState(TzvState::zvsInactive);
  Monitor->ChangeState(TzvState::zvsInactive);
  auto* const after = zvSetLockDisclosure(nullptr);
  zvSetLockDisclosure(after);
  EXPECT_EQ(after, before);
}

} // namespace

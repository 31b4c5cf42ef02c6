// The security monitor on a real system database: the first start and its administrator, later starts, legacy
// users, the logged-in user's interfaces and changes, the lists and enumerators, and log-in on the real engine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "zvTestTempFolder.h"
#include "zvllBlowFishRC4.h"
#include "zvllConst.h"
#include "zvllException.h"
#include "zvllStreams.h"
#include "zvsdCursor.h"
#include "zvsdDatabase.h"
#include "zvsdAuditDescriptor.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdTableDescriptor.h"
#include "zvseAllEngines.h"
#include "zvsrPasswordKeyWrap.h"
#include "zvsrSecurityMonitorUser.h"
#include "zvsrServerDataDict.h"
#include "zvsrSecurityTestUsers.h"
#include "zvsrServerEngine.h"
#include "zvsrServerSession.h"
#include "zvsrServerTestUtils.h"
#include "zvsrSystemStorage.h"

namespace {

// A configuration section with stream values, for the legacy users.
class TSecUsersConfig : public TzvBaseComponentConfiguration {
public:
  TSecUsersConfig() : TzvBaseComponentConfiguration(nullptr) {}
  void SetValue(const TzvString& aName, const TzvVariant& aValue) override { Values[aName] = aValue; }
  // An unknown name yields the caller's default, so a test sets just the values its case needs.
  TzvVariant GetValue(const TzvString& aName, const TzvVariant& aDefault) override {
    auto it = Values.find(aName);
    return it == Values.end() ? aDefault : it->second;
  }
  // The stream is rewound first because a caller that has just written it leaves the position at
  // the end. The bytes are copied into the map, so the stream may be destroyed afterwards. An
  // empty stream is stored as an empty entry without a read.
  void SetValueStream(const TzvString& aName, TzvStream& aStream) override {
    aStream.SetPosition(0);
    TzvBytes bytes(static_cast<size_t>(aStream.Size()));
    if (!bytes.empty()) aStream.ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    Streams[aName] = bytes;
  }
  // An unknown name and an empty entry both leave the target stream untouched. The lookup uses
  // find, so asking for a missing name adds no entry to Streams.
  void GetValueStream(const TzvString& aName, TzvStream& aStream) override {
    auto it = Streams.find(aName);
    if (it != Streams.end() && !it->second.empty())
      aStream.WriteBuffer(it->second.data(), static_cast<int32_t>(it->second.size()));
  }
  // Stores one legacy user the way the monitor reads it: a token container written to a stream
  // under "User_" and the index, so index 2 becomes "User_2". User_Count is not touched here; each
  // test sets it to match the streams it adds.
  void AddLegacy(int aIndex, const TzvString& aName, const TzvString& aPassword, TzvSecurityTokens aTokens) {
    TzvRef<TzvSecurityTokenContainer> c = zvNew<TzvSecurityTokenContainer>(aName, aPassword, aTokens);
    TzvMemoryStream stream;
    {
      // The writer lives in its own block so that it is finished with the stream before
      // SetValueStream measures and reads it.
      TzvWriter writer(stream);
      c->SaveToWriter(writer);
    }
    SetValueStream(u"User_" + zvIntToDecStr(aIndex), stream);
  }
  // Plain values and streams are kept in separate maps. Tests fill Values directly and look into
  // both maps after a save.
  std::map<TzvString, TzvVariant> Values;
  std::map<TzvString, TzvBytes> Streams;
};

// Holds one monitor over a system storage scope of its own. The monitor is made but not started,
// and the tests call Start and Stop themselves, because many cases depend on what is in the
// storage or the configuration before the first start.
class SecurityMonitorUsers : public ::testing::Test {
protected:
  // The callback captures the fixture, which is fine as long as the monitor dies first; TearDown
  // frees it while the fixture still exists. Starting is left to the test so that it can prepare
  // records, files or legacy users.
  void SetUp() override {
    Monitor = new TzvSecurityMonitor(nullptr);
    Monitor->OnFirstAdministrator = [this](TzvSecurityMonitor*, const TzvString& aPassword) {
      Announced.push_back(aPassword);
    };
  }
  // The monitor is stopped before it is freed. This also runs after tests that stopped it
  // themselves or whose start failed, so the change to inactive has to be acceptable from those
  // states too.
  void TearDown() override {
    Monitor->ChangeState(TzvState::zvsInactive);
    Monitor->Free();
  }
  void Start() { Monitor->ChangeState(TzvState::zvsStarted); }
  void Stop() { Monitor->ChangeState(TzvState::zvsInactive); }
  // Builds the path from the resolved system database folder without checking that anything exists
  // there, so it can be used before the first start as well.
  std::string PasswordFile() const {
    return zvStringToUtf8(zvResolveSystemDatabasePath(Scope.Folder())) + "/initial-admin-password";
  }
  // Returns the first line without its line break. If the file is missing the result is an empty
  // string, not an error, so call it after the first start and before the password is changed,
  // since that change removes the file.
  TzvString FirstPassword() {
    std::ifstream in(PasswordFile());
    std::string line;
    std::getline(in, line);
    return zvUtf8ToString(line);
  }
  // Makes a new log-in on each call and asks it for the administrator interface. The result is
  // null when the log-in did not unlock that interface, so callers that use it at once must pass
  // the current password.
  TzvRef<IzvLoggedInAdministrator31000> Admin(const TzvString& aPassword) {
    TzvRef<IzvLoggedInUser31000> user = Monitor->LogIn(u"Administrator", aPassword);
    return zvQueryInterface<IzvLoggedInAdministrator31000>(user);
  }

  // As a member, the scope is destroyed after TearDown has freed the monitor, so the storage
  // outlasts its user.
  TzvSystemStorageTestScope Scope;
  TzvSecurityMonitor* Monitor = nullptr;
  // Collects each password handed to OnFirstAdministrator. Its size counts the announcements over
  // all starts within one test, because nothing clears it.
  std::vector<TzvString> Announced;
};

// ---- the first start ------------------------------------------------------------------------------------------------

TEST_F(SecurityMonitorUsers, FirstStartMakesOneAdministratorWithARandomPasswordShownOnce) {
  // Both questions are answered with true before the start, when the administrator has not been
  // made yet.
  EXPECT_TRUE(Monitor->HasUsers());
  EXPECT_TRUE(Monitor->HasAdmins());
  Start();
  ASSERT_TRUE(std::filesystem::exists(PasswordFile()));
  struct stat st {};
  ASSERT_EQ(::stat(PasswordFile().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: 0600 lets the owner read and
  // write and gives group and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const TzvString password = FirstPassword();
  ASSERT_EQ(password.size(), 24u);
  for (char16_t ch : password) EXPECT_TRUE(std::isalnum(static_cast<int>(ch))) << zvStringToUtf8(password);
  ASSERT_EQ(Announced.size(), 1u);
  EXPECT_EQ(Announced[0], password);
  EXPECT_TRUE(Monitor->IsAdmin(u"Administrator", password));
  EXPECT_TRUE(Monitor->IsAdmin(u"administrator", password)) << "names ignore case";
  EXPECT_FALSE(Monitor->IsAdmin(u"Administrator", u"Tamblix")) << "no built-in password";
  EXPECT_FALSE(Monitor->IsUser(u"Administrator", password + u"x"));
  EXPECT_EQ(Admin(password)->UserList(), (TzvUnicodeStrings{u"Administrator"}));

  // A second start makes no user and no file; a changed password stays.
  Stop();
  // The file is deleted by hand so that its absence after the next start proves that this start
  // wrote none. Without the deletion the file of the first start would still be there.
  std::filesystem::remove(PasswordFile());
  Start();
  EXPECT_FALSE(std::filesystem::exists(PasswordFile()));
  EXPECT_EQ(Announced.size(), 1u);
  EXPECT_EQ(Admin(password)->UserList(), (TzvUnicodeStrings{u"Administrator"}));
  // The log-in is a temporary and is released at the end of this statement, before the monitor is
  // stopped. The restart that follows shows that the new password was stored and not just held in
  // memory.
  Monitor->LogIn(u"Administrator", password)->ChangePassword(u"changed");
  Stop();
  Start();
  EXPECT_TRUE(Monitor->IsAdmin(u"Administrator", u"changed"));
  EXPECT_FALSE(Monitor->IsAdmin(u"Administrator", password));
}

// The file of the first password goes when that password is changed, by the administrator or for it; another
// user's change leaves it.
TEST_F(SecurityMonitorUsers, TheFirstPasswordFileGoesWhenThePasswordChanges) {
  Start();
  const TzvString password = FirstPassword();
  ASSERT_TRUE(std::filesystem::exists(PasswordFile()));
  Admin(password)->AddUser(u"Ann", u"ann-pass", false, true, true);
  // Ann changes her own password while the administrator's first one is still valid, so the file
  // must survive this call.
  Monitor->LogIn(u"Ann", u"ann-pass")->ChangePassword(u"ann-new");
  EXPECT_TRUE(std::filesystem::exists(PasswordFile()));
  // The name is given in lower case on purpose: recognising the administrator for the removal of
  // the file must ignore case, as log-in does.
  Admin(password)->SetUserPassword(u"administrator", u"second");
  EXPECT_FALSE(std::filesystem::exists(PasswordFile()));
  // Written again by hand (a restore): the user's own change removes it too.
  { std::ofstream(PasswordFile()) << "stale\n"; }
  Monitor->LogIn(u"Administrator", u"second")->ChangePassword(u"third");
  EXPECT_FALSE(std::filesystem::exists(PasswordFile()));
}

TEST_F(SecurityMonitorUsers, AFirstPasswordThatCannotBeWrittenFailsTheStartAndLeavesNoAdministrator) {
  // The folder is made by hand because the obstacle, a file already in the place of the password
  // file, has to exist before the first start.
  std::filesystem::create_directories(zvStringToUtf8(zvResolveSystemDatabasePath(Scope.Folder())));
  { std::ofstream(PasswordFile()) << "left over\n"; }
  // An existing file makes the start fail instead of being overwritten. The callback is not
  // reached either, so no password is announced that belongs to no stored user.
  EXPECT_ANY_THROW(Start());
  EXPECT_NE(Monitor->State(), TzvState::zvsStarted);
  EXPECT_TRUE(Announced.empty());
  std::filesystem::remove(PasswordFile());
  Start();
  // A password can be read here only if the second start made the administrator itself. Had the
  // failed start left a record, this start would have found a user and written no file, and
  // FirstPassword would return an empty string.
  const TzvString password = FirstPassword();
  EXPECT_EQ(Admin(password)->UserList(), (TzvUnicodeStrings{u"Administrator"})) << "the failed start left nothing";
}

TEST_F(SecurityMonitorUsers, RecordsWithoutAdministratorFailTheStart) {
  {
    // True is passed where a test makes the tables before any start, false where it reads tables
    // that already exist. The block ends the container before Start, so the monitor does not meet
    // tables that the test still holds open.
    TzvSecurityConfigAccessContainer container(true);
    TzvSecurityTestUsers users(container);
    users.AddUser(u"Ann", u"secret");
  }
  try {
    Start();
    ADD_FAILURE() << "the start went through";
  } catch (const Exception& e) {
    // The text is searched for as a part of the message, so anything the exception puts around it
    // does not matter.
    EXPECT_NE(TzvString(e.Message()).find(u"Users table is invalid. Could not find Administrator user."),
              TzvString::npos);
  }
  EXPECT_NE(Monitor->State(), TzvState::zvsStarted);
}

// A key-wrap class preferred over the one the users table was made with.
class TSecTwinCipherClass : public TzvBlowFishRC4ClassInfo {
public:
  using TzvBlowFishRC4ClassInfo::TzvBlowFishRC4ClassInfo;
  // The name differs from that of the base class, so a wrapped key shows which of the two classes
  // made it.
  TzvAnsiString KeyWrapName() const override { return "BlowfishRC4Twin"; }
  // High enough to be preferred over the registered classes; the test asserts this before it
  // relies on it.
  uint32_t KeyWrapPriority() const override { return 9; }
};
// Registration takes the address of this object, so it has static lifetime and stays valid until
// it is unregistered.
const TSecTwinCipherClass cSecTwinCipher(u"TSecTwinCipher", &TzvBlowFishRC4::zvClassInfo);

TEST_F(SecurityMonitorUsers, NewKeysUseTheClassOfTheStoredAdministratorKey) {
  Start();
  EXPECT_EQ(Monitor->smCipher(), &TzvBlowFishRC4::zvClassInfo);
  const TzvString password = FirstPassword();
  Stop();
  // The twin is registered between the two starts. The first start therefore makes the
  // administrator key with the ordinary class, and the second has to choose while a preferred
  // class is available.
  TzvBaseCipher::RegisterKeyWrapClass(&cSecTwinCipher);
  // The registry is shared by the whole process. The guard's destructor removes the twin on every
  // way out, including the early return of a failed ASSERT, so later tests do not see it.
  struct TUnregister {
    ~TUnregister() { TzvBaseCipher::UnregisterKeyWrapClass(&cSecTwinCipher); }
  } unregister;
  ASSERT_EQ(TzvBaseCipher::PreferredKeyWrapClass(), &cSecTwinCipher);
  Start();
  EXPECT_EQ(Monitor->smCipher(), &TzvBlowFishRC4::zvClassInfo) << "the class named in UserAdminKey, not the preferred";
  Admin(password)->AddUser(u"Carl", u"carl-pass", false, true, false);
  {
    TzvSecurityConfigAccessContainer container(false);
    TzvAbstractCursor* users = container.scacUsers;
    PzvRecordBuffer buffer = users->RecordBufferAlloc();
    bool found = false;
    users->SetToBegin();
    // A result of 0 means a record was read into the buffer; any other value ends the loop.
    // SetToBegin comes first so that the scan covers the whole table.
    while (users->RecordGetNext(TzvLockType::zvltNoLock, buffer) == 0) {
      if (users->FieldsDescriptor()->fsdGetFieldByIndexAsVariant(buffer, zvufUserName).ToString() != u"Carl") continue;
      found = true;
      // Carl's record holds two wrapped keys with independent choices of class. The one opened by
      // the password follows the class for the configured iterations, while the other follows the
      // monitor's cipher and so names "BlowfishRC4", not "BlowfishRC4Twin", although the twin was
      // preferred when Carl was added.
      EXPECT_EQ(zvWrappedAlgorithmName(users->GetFieldAsVariant(buffer, zvufUserUserKey).AsBytes()),
                zvPasswordWrapClass(zvPasswordWrapIterations())->KeyWrapName())
          << "the password wrap has a class of its own";
      EXPECT_EQ(zvWrappedAlgorithmName(users->GetFieldAsVariant(buffer, zvufAdminUserKey).AsBytes()), "BlowfishRC4");
    }
    users->RecordBufferFree(buffer);
    // Without this check the test would pass when the scan never met Carl, because the comparisons
    // sit inside the loop.
    EXPECT_TRUE(found);
  }
  // Stopped here and not left to TearDown, because the guard unregisters the twin when the body
  // ends and the monitor should be inactive by then.
  Stop();
}

TEST_F(SecurityMonitorUsers, LogInBeforeTheStartIsRefused) {
  try {
    // Before the start the call raises. After the start a wrong password raises nothing and
    // returns a log-in object without rights instead.
    Monitor->LogIn(u"Administrator", u"x");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_NE(TzvString(e.Message()).find(u"This component must be started when performing this operation."),
              TzvString::npos);
  }
}

TEST_F(SecurityMonitorUsers, ContainersArePooledWhileStartedAndFreedAfterTheStop) {
  Start();
  EXPECT_EQ(Monitor->PooledContainerCount(), 0) << "the first container of the start is never pooled";
  const TzvString password = FirstPassword();
  {
    TzvRef<IzvLoggedInUser31000> a = Monitor->LogIn(u"Administrator", password);
    // A refused log-in still returns an object, and that object holds a container just like a
    // successful one. Both go back when the block ends, which gives the count of 2 below.
    TzvRef<IzvLoggedInUser31000> b = Monitor->LogIn(u"Administrator", u"wrong");
    EXPECT_EQ(Monitor->PooledContainerCount(), 0);
  }
  EXPECT_EQ(Monitor->PooledContainerCount(), 2) << "each log-in held its own container";
  { TzvRef<IzvLoggedInUser31000> c = Monitor->LogIn(u"Administrator", password); }
  EXPECT_EQ(Monitor->PooledContainerCount(), 2) << "a pooled container was taken again";
  // This takes one of the two pooled containers, leaving one pooled and one in use. The stop
  // clears the pool to 0, and the container still in use is dealt with when held is released.
  TzvRef<IzvLoggedInUser31000> held = Monitor->LogIn(u"Administrator", password);
  Stop();
  EXPECT_EQ(Monitor->PooledContainerCount(), 0);
  held = nullptr;
  EXPECT_EQ(Monitor->PooledContainerCount(), 0) << "returned after the stop, it is freed";
  Start(); // the aFirst container of this start finds no user table lock left by the freed ones
  EXPECT_EQ(Monitor->PooledContainerCount(), 0);
}

// ---- legacy users -------------------------------------------------------------------------------------------------

TEST_F(SecurityMonitorUsers, LegacyUsersAreImportedIntoAnEmptyTableAndTheirValuesEmptiedAfterwards) {
  TSecUsersConfig config;
  config.Values[u"User_Count"] = TzvVariant(int32_t(3));
  config.AddLegacy(1, u"Ann", u"ann-pass", {TzvSecurityToken::stRead});
  config.AddLegacy(2, u"Administrator", u"legacy-admin", {TzvSecurityToken::stAdmin});
  config.AddLegacy(3, u"Bob", u"bob-pass", {TzvSecurityToken::stAdmin, TzvSecurityToken::stWrite});
  // Loading just reads the legacy users; they enter the table during the start. That is why the
  // configuration has to be loaded first.
  Monitor->LoadConfig(config);
  Start();
  EXPECT_FALSE(std::filesystem::exists(PasswordFile())) << "the legacy administrator password replaced the first one";
  EXPECT_TRUE(Announced.empty());
  EXPECT_TRUE(Monitor->IsAdmin(u"Administrator", u"legacy-admin"));
  EXPECT_TRUE(Monitor->IsUser(u"Ann", u"ann-pass"));
  EXPECT_FALSE(Monitor->IsAdmin(u"Ann", u"ann-pass"));
  // Bob's tokens include stAdmin, which makes him an administrator. Ann has only stRead, so she is
  // a user with read access and nothing more.
  EXPECT_TRUE(Monitor->IsAdmin(u"Bob", u"bob-pass"));
  TzvRef<IzvLoggedInUser31000> ann = Monitor->LogIn(u"Ann", u"ann-pass");
  EXPECT_TRUE(ann->GetHasReadAccess());
  EXPECT_FALSE(ann->GetHasWriteAccess());
  TSecUsersConfig saved;
  Monitor->SaveConfig(saved);
  EXPECT_EQ(saved.Values[u"User_Count"].AsInt64(), 0);
  // Indexing the map yields an empty entry for a missing key, so a stream that was not saved and
  // one saved empty both count as emptied.
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(saved.Streams[u"User_" + zvIntToDecStr(n)].empty());

  // A table that has users takes no legacy users.
  Stop();
  TSecUsersConfig later;
  later.Values[u"User_Count"] = TzvVariant(int32_t(1));
  later.AddLegacy(1, u"Carl", u"carl-pass", {});
  Monitor->LoadConfig(later);
  Start();
  // The administrator still logs in with the password from the first import, which shows that the
  // second configuration changed neither the records nor that password.
  EXPECT_FALSE(Admin(u"legacy-admin")->UserExists(u"Carl"));
}

TEST_F(SecurityMonitorUsers, LegacyNamesEqualIgnoringCaseFailTheLoad) {
  TSecUsersConfig config;
  config.Values[u"User_Count"] = TzvVariant(int32_t(2));
  config.AddLegacy(1, u"Ann", u"a", {});
  config.AddLegacy(2, u"ANN", u"b", {});
  // The clash is found while loading, before any start, so no table is involved.
  EXPECT_ANY_THROW(Monitor->LoadConfig(config));
}

TEST_F(SecurityMonitorUsers, ALegacyImportErrorFailsTheStartAndKeepsTheUsersBeforeIt) {
  TSecUsersConfig config;
  config.Values[u"User_Count"] = TzvVariant(int32_t(2));
  config.AddLegacy(1, u"Ann", u"ann-pass", {});
  // Bob comes second on purpose: Ann, at index 1, is already in the table when his import fails.
  config.AddLegacy(2, u"Bob", u"", {}); // an empty password cannot be added
  Monitor->LoadConfig(config);
  EXPECT_ANY_THROW(Start());
  EXPECT_NE(Monitor->State(), TzvState::zvsStarted);
  // Although the start failed, the administrator had been made and the password file written by
  // then, so the password can be read now. The next start finds users in the table, takes no
  // legacy users and does not try Bob again.
  const TzvString password = FirstPassword();
  Start();
  TzvRef<IzvLoggedInAdministrator31000> admin = Admin(password);
  ASSERT_TRUE(admin);
  EXPECT_TRUE(admin->UserExists(u"Ann"));
  EXPECT_FALSE(admin->UserExists(u"Bob"));
}

// A user whose key was wrapped under the password the old way logs in as before, and that log-in wraps it again with
// the work factor: the same key opens under the same password, the old wrap is gone.
TEST_F(SecurityMonitorUsers, AnOldPasswordWrapIsRenewedAtTheNextLogIn) {
  {
    TzvSecurityConfigAccessContainer container(true);
    TzvSecurityTestUsers users(container, &TzvBlowFishRC4::zvClassInfo);
    // The administrator is needed because a users table without one fails the start.
    users.AddUser(u"Administrator", u"admin-pass", true, TzvVariant(true), TzvVariant(true));
    // Set after the administrator was added, so only the record of Old gets the old form of wrap.
    users.OldPasswordWrap = true;
    users.AddUser(u"Old", u"old-pass", false, TzvVariant(true), TzvVariant(false));
  }
  Start();
  // Opens a container of its own on each call and scans the table, so it returns what is stored at
  // that moment and not a cached copy. The result stays empty if there is no record named Old.
  auto stored = [&] {
    TzvSecurityConfigAccessContainer container(false);
    TzvAbstractCursor* users = container.scacUsers;
    PzvRecordBuffer buffer = users->RecordBufferAlloc();
    TzvBytes wrapped;
    users->SetToBegin();
    while (users->RecordGetNext(TzvLockType::zvltNoLock, buffer) == 0)
      if (users->FieldsDescriptor()->fsdGetFieldByIndexAsVariant(buffer, zvufUserName).ToString() == u"Old")
        wrapped = users->GetFieldAsVariant(buffer, zvufUserUserKey).AsBytes();
    users->RecordBufferFree(buffer);
    return wrapped;
  };
  const TzvBytes before = stored();
  ASSERT_TRUE(zvPasswordWrapIsOld(before));
  EXPECT_FALSE(Monitor->IsUser(u"Old", u"wrong")) << "a refused log-in changes nothing";
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(Monitor->IsUser(u"Old", u"old-pass"));
  const TzvBytes after = stored();
  EXPECT_FALSE(zvPasswordWrapIsOld(after));
  EXPECT_EQ(zvWrappedAlgorithmName(after), zvPasswordWrapClass(zvPasswordWrapIterations())->KeyWrapName());
  // The wraps differ, yet both must give the same key bytes. A new key would no longer open what
  // was protected with the old one.
  EXPECT_EQ(zvUnwrapKeyWithPassword(u"old-pass", after).Bytes(), zvUnwrapKeyWithPassword(u"old-pass", before).Bytes());
  EXPECT_TRUE(Monitor->IsUser(u"Old", u"old-pass")) << "and again";
  EXPECT_FALSE(Monitor->IsUser(u"Old", u"wrong"));
}

// ---- the logged-in user --------------------------------------------------------------------------------------------

class SecurityLoggedInUsers : public SecurityMonitorUsers {
protected:
  // The order matters: the password file exists only after the start, and the log-in needs both
  // the password and a started monitor. Ann and Bob are then added through the administrator
  // interface. If the assertion fails, the test body is not run.
  void SetUp() override {
    SecurityMonitorUsers::SetUp();
    Start();
    AdminPassword = FirstPassword();
    AdminUser = Monitor->LogIn(u"Administrator", AdminPassword);
    Administrator = zvQueryInterface<IzvLoggedInAdministrator31000>(AdminUser);
    ASSERT_TRUE(Administrator);
    // The first flag decides administrator standing: Ann gets false and is an ordinary user, Bob
    // gets true and appears in AdminList.
    Administrator->AddUser(u"Ann", u"ann-pass", false, true, false);
    Administrator->AddUser(u"Bob", u"bob-pass", true, true, true);
  }
  // The log-ins hold containers that go back to the monitor when released, so both references are
  // dropped before the base class stops and frees it.
  void TearDown() override {
    Administrator = nullptr;
    AdminUser = nullptr;
    SecurityMonitorUsers::TearDown();
  }
  // Opens another user's record through the administrator, without that user's password. An
  // unknown name raises; null means that the opened object lacks the interface.
  TzvRef<IzvModifyUser46000> Modify(const TzvString& aName) {
    return zvQueryInterface<IzvModifyUser46000>(Administrator->ModifyUser(aName));
  }

  TzvString AdminPassword;
  // Refers to the same log-in as Administrator below, so both references must be cleared before
  // that log-in is released.
  TzvRef<IzvLoggedInUser31000> AdminUser;
  TzvRef<IzvLoggedInAdministrator31000> Administrator;
};

TEST_F(SecurityLoggedInUsers, InterfacesFollowWhatTheLogInUnlocked) {
  TzvRef<IzvLoggedInUser31000> ann = Monitor->LogIn(u"Ann", u"ann-pass");
  EXPECT_TRUE(ann->GetIsUser());
  EXPECT_FALSE(zvQueryInterface<IzvLoggedInAdministrator31000>(ann)) << "no administrator key";
  EXPECT_FALSE(zvQueryInterface<IzvModifyUser31000>(ann)) << "not opened by ModifyUser";
  EXPECT_FALSE(zvQueryInterface<IzvModifyUser31000>(AdminUser));
  EXPECT_TRUE(zvQueryInterface<IzvLoggedInAdministrator31000>(Monitor->LogIn(u"Bob", u"bob-pass")));
  // A wrong password keeps the user id; a disabled user is no user, yet ModifyUser opens it.
  TzvRef<IzvLoggedInUser31000> wrong = Monitor->LogIn(u"Ann", u"wrong");
  EXPECT_FALSE(wrong->GetIsUser());
  // The id is found by name alone, so it is the same for the failed and the successful log-in.
  // GetIsUser, not the presence of an id, tells whether the password was right.
  EXPECT_EQ(zvQueryInterface<IzvLoggedInUserInternal>(wrong)->GetUserID(),
            zvQueryInterface<IzvLoggedInUserInternal>(ann)->GetUserID());
  EXPECT_FALSE(zvQueryInterface<IzvLoggedInUserInternal>(ann)->GetUserID().empty());
  Administrator->SetUserDisabled(u"Ann", true);
  EXPECT_FALSE(Monitor->IsUser(u"Ann", u"ann-pass"));
  TzvRef<IzvModifyUser46000> modify = Modify(u"Ann");
  ASSERT_TRUE(modify);
  modify->SetTableAccess(u"Sales", u"Orders", true, false, false);
  EXPECT_TRUE(ann->GetIsUser()) << "a log-in made before stays";
  // A name longer than the field finds no user.
  EXPECT_FALSE(Monitor->IsUser(TzvString(200, u'A'), u"x"));
}

TEST_F(SecurityLoggedInUsers, RefusalsCarryTheirMessagesAndCodes) {
  TzvRef<IzvLoggedInUser31000> ann = Monitor->LogIn(u"Ann", u"ann-pass");
  TzvRef<IzvLoggedInUser31000> nobody = Monitor->LogIn(u"Ann", u"wrong");
  TzvRef<IzvModifyUser46000> admin = Modify(u"Administrator");
  ASSERT_TRUE(admin);
  struct TCase {
    const char16_t* Message;
    TzvResult Code;
    std::function<void()> Call;
  };
  // The cases run one after another on the same users and rely on each refusal changing nothing.
  // The last one reaches UserList through the implementing class, because the object is held by
  // its modify interface; its exception carries code 0.
  const TCase cases[] = {
      {u"Must be logged in to change password", zvrcUnknownUserOrPassword, [&] { nobody->ChangePassword(u"x"); }},
      {u"New password can not be empty", zvrcInvalidParameter, [&] { ann->ChangePassword(u""); }},
      {u"Password can not be empty", zvrcInvalidParameter, [&] { Administrator->AddUser(u"Carl", u"", 0, 0, 0); }},
      {u"User \"Administrator\" can not be added", zvrcInvalidName,
       [&] { Administrator->AddUser(u"administrator", u"x", 0, 0, 0); }},
      {u"User \"Administrator\" can not be removed", zvrcInvalidName,
       [&] { Administrator->RemoveUser(u"Administrator"); }},
      {u"User \"Administrator\" can not be disabled", zvrcInvalidName,
       [&] { Administrator->SetUserDisabled(u"Administrator", true); }},
      {u"AdminKey can not be revoked from User \"Administrator\"", zvrcInvalidName,
       [&] { Administrator->RevokeAdminKey(u"Administrator"); }},
      {u"Read access can not be removed from User \"Administrator\"", zvrcInvalidName,
       [&] { admin->SetHasReadAccess(false); }},
      {u"Write access can not be removed from User \"Administrator\"", zvrcInvalidName,
       [&] { admin->SetHasWriteAccess(false); }},
      {u"Invalid username", zvrcUnknownUserOrPassword, [&] { Administrator->ModifyUser(u"Nobody"); }},
      {u"AdminKey required", 0, [&] { dynamic_cast<TzvLoggedInUser&>(*Modify(u"Ann")).UserList(); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Message));
    // Only the monitor's own exception type is caught. An exception of another type leaves the
    // loop and fails the test, so the type is checked along with message and code.
    try {
      c.Call();
      ADD_FAILURE() << "no refusal";
    } catch (const EzvSecurityMonitorException& e) {
      EXPECT_NE(TzvString(e.Message()).find(c.Message), TzvString::npos) << zvStringToUtf8(e.Message());
      EXPECT_EQ(e.ErrorCode(), c.Code);
    }
  }
}

TEST_F(SecurityLoggedInUsers, AdministratorStandingFollowsGrantAndRevoke) {
  EXPECT_EQ(Administrator->AdminList(), (TzvUnicodeStrings{u"Administrator", u"Bob"}));
  Administrator->GrantAdminKey(u"Ann");
  // Ann stands between the other two although her key was granted last, so the list does not
  // follow the order of the grants.
  EXPECT_EQ(Administrator->AdminList(), (TzvUnicodeStrings{u"Administrator", u"Ann", u"Bob"}));
  EXPECT_TRUE(Monitor->IsAdmin(u"Ann", u"ann-pass"));
  Administrator->RevokeAdminKey(u"Ann");
  EXPECT_EQ(Administrator->AdminList(), (TzvUnicodeStrings{u"Administrator", u"Bob"}));
  EXPECT_FALSE(Monitor->IsAdmin(u"Ann", u"ann-pass"));
  // Losing the administrator key does not remove the user; Ann is still listed.
  EXPECT_EQ(Administrator->UserList(), (TzvUnicodeStrings{u"Administrator", u"Ann", u"Bob"}));
}

TEST_F(SecurityLoggedInUsers, ChangedPasswordsOpenTheSameKeyAndTablePasswordsStay) {
  Modify(u"Ann")->AddTablePassword(u"Sales", u"Orders", u"table-secret");
  TzvRef<IzvLoggedInUser31000> ann = Monitor->LogIn(u"Ann", u"ann-pass");
  ann->ChangePassword(u"new-pass");
  EXPECT_FALSE(Monitor->IsUser(u"Ann", u"ann-pass"));
  TzvRef<IzvLoggedInUser31000> again = Monitor->LogIn(u"Ann", u"new-pass");
  ASSERT_TRUE(again->GetIsUser());
  TzvUnicodeStrings passwords;
  // The table password was stored before Ann changed hers. It can still be read because the change
  // wraps the same key again under the new password and does not make a new key.
  EXPECT_EQ(zvQueryInterface<IzvLoggedInUserInternal>(again)->BuildPasswords(u"Sales", u"Orders", passwords), 0);
  EXPECT_EQ(passwords, (TzvUnicodeStrings{u"table-secret"}));
  // An administrator's new password: the old log-in can no longer change it; nothing changes.
  Administrator->SetUserPassword(u"Ann", u"by-admin");
  try {
    again->ChangePassword(u"mine");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_NE(TzvString(e.Message()).find(u"The password was changed since this log-in"), TzvString::npos);
  }
  EXPECT_TRUE(Monitor->IsUser(u"Ann", u"by-admin"));
  EXPECT_FALSE(Monitor->IsUser(u"Ann", u"mine"));
}

TEST_F(SecurityLoggedInUsers, RightsAndTablePasswordsOfAUserOpenedForChange) {
  TzvRef<IzvModifyUser46000> ann = Modify(u"Ann");
  ann->SetTableAccess(u"Sales", u"Orders", true, false, false);
  ann->SetTableAccess(u"Sales", u"Orders", false, true, true);
  TzvRef<IzvLoggedInUser46000> user = zvQueryInterface<IzvLoggedInUser46000>(Monitor->LogIn(u"Ann", u"ann-pass"));
  EXPECT_FALSE(user->GetHasReadAccess2(u"Sales", u"Orders")) << "one record with the second flags";
  EXPECT_TRUE(user->GetHasAdminAccess2(u"Sales", u"Orders"));
  int rows = 0;
  TzvRef<IzvUserAccessEnumerator> access = zvQueryInterface<IzvLoggedInUserInProcessOnly>(user)->GetUserAccessEnumerator();
  while (access->MoveNext()) ++rows;
  // One row shows that the second SetTableAccess replaced the flags of the record for Sales and
  // Orders and did not add another.
  EXPECT_EQ(rows, 1);

  ann->AddTablePassword(u"Sales", u"Orders", u"one");
  ann->AddTablePassword(u"Sales", u"Orders", u"two");
  ann->RemoveTablePassword(u"Sales", u"Orders", u"one");
  TzvUnicodeStrings passwords;
  // This log-in was made before the table passwords were added, yet it returns "two". The stored
  // records are read at the time of the call, not at log-in.
  zvQueryInterface<IzvLoggedInUserInternal>(user)->BuildPasswords(u"Sales", u"Orders", passwords);
  EXPECT_EQ(passwords, (TzvUnicodeStrings{u"two"}));

  // A failed change leaves the tables as they were; a duplicate name is 10009.
  try {
    // The name differs from Ann only in case, which is enough to count as a duplicate.
    Administrator->AddUser(u"ann", u"x", false, false, false);
    ADD_FAILURE();
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcNameNotUnique);
  }
  try {
    // An unknown name gives zvrcObjectNotFound here, whereas ModifyUser reports an unknown name as
    // zvrcUnknownUserOrPassword.
    Administrator->SetUserPassword(u"Nobody", u"x");
    ADD_FAILURE();
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcObjectNotFound);
  }
  EXPECT_EQ(Administrator->UserList(), (TzvUnicodeStrings{u"Administrator", u"Ann", u"Bob"}));
  EXPECT_TRUE(Monitor->IsUser(u"Ann", u"ann-pass"));

  // RemoveUser runs without a transaction of its own and raises as the monitor's exception.
  Administrator->RemoveUser(u"Bob");
  EXPECT_FALSE(Administrator->UserExists(u"Bob"));
  try {
    Administrator->RemoveUser(u"Bob");
    ADD_FAILURE();
  } catch (const EzvSecurityMonitorException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcObjectNotFound);
  }
}

TEST_F(SecurityLoggedInUsers, ListsAndEnumeratorsShowWhatTheCallerMaySee) {
  TzvRef<IzvModifyUser46000> ann = Modify(u"Ann");
  // An empty alias or table name stands for all of them. The three records are thus Orders under
  // any alias, the whole of Sales, and Lines in Sales, and each list below picks out a different
  // part of them.
  ann->SetTableAccess(u"", u"Orders", true, false, false);
  ann->SetTableAccess(u"Sales", u"", true, true, false);
  ann->SetTableAccess(u"Sales", u"Lines", true, true, false);
  ann->AddTablePassword(u"", u"", u"everywhere");
  TzvRef<IzvLoggedInUser46000> user = zvQueryInterface<IzvLoggedInUser46000>(Monitor->LogIn(u"Ann", u"ann-pass"));
  EXPECT_EQ(user->TablesWithAccessRights(u""), (TzvUnicodeStrings{u"Orders"}));
  EXPECT_EQ(user->AliasesWithAccessRights(), (TzvUnicodeStrings{u"Sales"}));
  // Rights records of single tables: ("$ALL$", Orders) and (Sales, Lines); the stored alias names as they are.
  EXPECT_EQ(user->AliasesWithTableAccessRights(), (TzvUnicodeStrings{u"$ALL$", u"Sales"}));

  // Takes the log-in by value, so even a temporary one stays alive while its enumerator runs. The
  // names are collected only if a vector is passed.
  auto countUsers = [](TzvRef<IzvLoggedInUser31000> aUser, std::vector<TzvString>* aNames = nullptr) {
    TzvRef<IzvUserEnumerator> e = zvQueryInterface<IzvLoggedInUserInProcessOnly>(aUser)->GetUserEnumerator();
    int n = 0;
    while (e->MoveNext()) {
      ++n;
      if (aNames != nullptr) aNames->push_back(e->UserName().ToString());
    }
    return n;
  };
  EXPECT_EQ(countUsers(AdminUser), 3) << "an administrator sees every user";
  std::vector<TzvString> own;
  EXPECT_EQ(countUsers(TzvRef<IzvLoggedInUser31000>(user.Get()), &own), 1);
  EXPECT_EQ(own, (std::vector<TzvString>{u"Ann"})) << "a user sees its own record";
  EXPECT_EQ(countUsers(Monitor->LogIn(u"Ann", u"wrong")), 0) << "a caller not logged in sees nothing";

  TzvRef<IzvUserTablePasswordsEnumerator> tp =
      zvQueryInterface<IzvLoggedInUserInProcessOnly>(user)->GetUserTablePasswordsEnumerator();
  // The enumerator starts before its first record, so MoveNext must succeed before the names may
  // be read.
  ASSERT_TRUE(tp->MoveNext());
  // The enumerators show an empty name as "*", whereas AliasesWithTableAccessRights above returns
  // the stored form "$ALL$".
  EXPECT_EQ(tp->AliasName().ToString(), u"*");
  EXPECT_EQ(tp->TableName().ToString(), u"*");
  EXPECT_FALSE(tp->MoveNext());
  TzvRef<IzvUserAccessEnumerator> access =
      zvQueryInterface<IzvLoggedInUserInProcessOnly>(user)->GetUserAccessEnumerator();
  int rows = 0;
  bool sawStar = false;
  while (access->MoveNext()) {
    ++rows;
    sawStar = sawStar || access->AliasName().ToString() == u"*" || access->TableName().ToString() == u"*";
  }
  EXPECT_EQ(rows, 3);
  EXPECT_TRUE(sawStar);
}

// ---- on the real engine ----------------------------------------------------------------------------------------

TEST_F(SecurityLoggedInUsers, TheEngineRefusesWrongPasswordsAndDisabledUsers) {
  auto* engine = new TzvServerEngine(nullptr);
  engine->SetMaxRAM(16);
  engine->SetTempStoreSize(0);
  TzvServerEngineOptions options = engine->Options();
  options.Include(TzvServerEngineOption::seoIsSecure);
  engine->SetOptions(options);
  // The monitor is stopped before the engine is attached, so it is the engine's start that brings
  // it back to started, as checked below.
  Monitor->ChangeState(TzvState::zvsInactive);
  Monitor->SetServerEngine(engine);
  engine->ChangeState(TzvState::zvsStarted);
  EXPECT_EQ(Monitor->State(), TzvState::zvsStarted) << "starting the engine starts its monitor";
  // These log-ins date from before the stop. They are dropped and a new one is made with the same
  // password, which still works because the users are stored in the system database.
  Administrator = nullptr;
  AdminUser = nullptr;
  Administrator = Admin(AdminPassword);
  Administrator->SetUserDisabled(u"Bob", true);
  struct TCase {
    const char16_t* User;
    const char16_t* Password;
    TzvResult Expected;
  };
  // A wrong password and a disabled user with the right password give the same code, so the caller
  // cannot tell the two apart.
  for (const TCase& c : {TCase{u"Ann", u"ann-pass", 0}, TCase{u"Ann", u"nope", zvrcUnknownUserOrPassword},
                         TCase{u"Bob", u"bob-pass", zvrcUnknownUserOrPassword}}) {
    TzvAbstractSession* s = nullptr;
    EXPECT_EQ(engine->SessionOpenEx(s, c.User, c.Password, u"here", 10000, 47500), c.Expected);
    // The session pointer is set exactly when the call succeeds. For Ann with "ann-pass" the code
    // is 0 and a session exists; in the other two cases it stays null.
    EXPECT_EQ(s == nullptr, c.Expected != 0);
    if (s != nullptr) s->Free();
  }
  // The log-in is released first, then the engine and the monitor are stopped. The monitor must
  // forget the engine before the engine is freed, because the monitor belongs to the fixture and
  // lives on until TearDown.
  Administrator = nullptr;
  engine->ChangeState(TzvState::zvsInactive);
  Monitor->ChangeState(TzvState::zvsInactive);
  Monitor->SetServerEngine(nullptr);
  engine->Free();
}

// A nested table lives in its root's files: a logged-in user's stored passwords are looked up for the root, so the
// user opens "Orders:Audit Log" like "Orders" (the full path is no name to keep passwords under).
TEST_F(SecurityLoggedInUsers, ALoggedInUserOpensANestedTable) {
  // The dictionary classes and table engines are registered for the whole process, so the end of
  // the test unregisters them in reverse order, after the engine is gone.
  zvsdRegisterDictionaryClasses();
  zvseRegisterAllEngines();
  TzvTestTempFolder data("zvSecNested");
  auto* engine = new TzvServerEngine(nullptr);
  engine->SetMaxRAM(16);
  engine->SetTempStoreSize(0);
  engine->SetTempStorePath(zvUtf8ToString(data.Path()));
  engine->SetDataFolders(zvUtf8ToString(data.Path()));
  TzvServerEngineOptions options = engine->Options();
  options.Include(TzvServerEngineOption::seoIsSecure);
  engine->SetOptions(options);
  Monitor->ChangeState(TzvState::zvsInactive);
  Monitor->SetServerEngine(engine);
  engine->ChangeState(TzvState::zvsStarted);
  TzvAbstractSession* s = nullptr;
  // Bob was added with every flag set, so he may both build the table and open it.
  ASSERT_EQ(engine->SessionOpenEx(s, u"Bob", u"bob-pass", u"here", 10000, 47500), 0);
  TzvAbstractDatabase* db = nullptr;
  ASSERT_EQ(s->DatabaseOpen(db, u"Path", zvUtf8ToString(data.Path()), nullptr, TzvOpenMode::omReadWrite,
                            TzvShareMode::smShared, 10000),
            0);
  TzvServerDataDict dict;
  dict.FieldsDescriptor()->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, false);
  // AddCustom makes the descriptor from the class information given, so the cast to that class is
  // valid. Switching auditing on gives Orders the nested table that is opened below.
  static_cast<TzvAuditDescriptor*>(dict.CustomDescsDescriptor()->AddCustom(u"Auditing", &TzvAuditDescriptor::zvClassInfo))
      ->SetUseAudit(true);
  ASSERT_EQ(db->TableBuild(false, u"Orders", TzvString(), &dict, TzvTableScope::tsPersistent, false), 0)
      << zvStringToUtf8(LastMessage());
  // The root is opened first, then the nested table by root name, colon and own name. A failure on
  // one name does not stop the loop, so both results are reported, and each cursor is freed before
  // the next is opened.
  for (const char16_t* name : {u"Orders", u"Orders:Audit Log"}) {
    TzvAbstractCursor* c = nullptr;
    EXPECT_EQ(db->CursorOpen(c, name, TzvString(), TzvOpenMode::omReadWrite, TzvShareMode::smShared, 10000, u"", -1,
                             false, {}, 500, nullptr),
              0)
        << zvStringToUtf8(name) << ": " << zvStringToUtf8(LastMessage());
    if (c != nullptr) c->Free();
  }
  // The session goes before the engine is stopped; after that the order of release is the same as
  // in the test above.
  s->Free();
  Administrator = nullptr;
  engine->ChangeState(TzvState::zvsInactive);
  Monitor->ChangeState(TzvState::zvsInactive);
  Monitor->SetServerEngine(nullptr);
  engine->Free();
  zvseUnregisterAllEngines();
  zvsdUnregisterDictionaryClasses();
}

} // namespace

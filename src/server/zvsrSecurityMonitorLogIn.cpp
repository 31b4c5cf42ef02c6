/*
 * Hooks access checks into the engine through extenders. A new session gets an extender that logs
 * its name and password in at the monitor and keeps the resulting user. Children made below the
 * session get extenders of their own that share this user and one counter of failed log-ins. The
 * engine reports actions to Notify, which answers 0 for no objection or an error code, judged by
 * the user's effective rights. Beside this, process-wide state under its own locks holds the
 * sessions of administrators and the predicate for disclosing lock owners, which starting and
 * stopping the monitor install and take back.
 */
#include "zvsrSecurityMonitorLogIn.h"

#include <unordered_set>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllKeptCast.h"
#include "zvllSysUtils.h"
#include "zvsdDatabase.h"
#include "zvsdSession.h"
#include "zvsrPasswordKeyWrap.h"
#include "zvsrServerBaseCursor.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableCursor.h"
#include "zvsrTableLockContainer.h"

namespace {

// An owner that is nil or no TzvComponent gives a monitor with a nil owner, as the cast answers
// nil in both cases.
TzvObject* CreateSecurityMonitorComponent(TzvObject* aOwner) {
  return new TzvSecurityMonitor(dynamic_cast<TzvComponent*>(aOwner));
}

// ---- sessions of administrators, for the lock-owner disclosure ----------------------------------------------------

// A leaf lock: nothing is called while it is held.
std::mutex gSecAdminSessionsLock;
// Take gSecAdminSessionsLock before calling this and keep it while using the reference. The set is
// allocated once and not freed, so it is still there for a session that goes late in the shutdown
// of the process.
std::unordered_set<const TzvAbstractSession*>& SecAdminSessions() {
  static auto* sessions = new std::unordered_set<const TzvAbstractSession*>();
  return *sessions;
}

// The set holds bare addresses and owns nothing. An entry must be erased when its session goes: a
// later session at the same address would otherwise pass for an administrator's. Erasing an
// address that is not in the set does nothing.
void SecSetAdminSession(const TzvAbstractSession* aSession, bool aAdmin) {
  std::lock_guard<std::mutex> guard(gSecAdminSessionsLock);
  if (aAdmin)
    SecAdminSessions().insert(aSession);
  else
    SecAdminSessions().erase(aSession);
}

// The "DiscloseLockOwners" flag of the monitor that installed the predicate (nil: none installed).
std::atomic<const std::atomic<bool>*> gSecDiscloseAll{nullptr};
std::mutex gSecDisclosureInstallLock;
// The predicate found at the first install, put back when the count of installs returns to 0.
// Guarded, like the count, by gSecDisclosureInstallLock.
TzvLockDisclosureProc gSecPreviousDisclosure = nullptr;
// Raised by scStarting and lowered by scStopping. With two started monitors it goes 1, 2, and only
// the step from 0 to 1 saves the previous predicate; saving again at 2 would record
// SecDiscloseLockOwners as its own predecessor.
int32_t gSecDisclosureInstalls = 0;

// Two ways to a yes: the flag of the monitor last started is on, whoever asks, or the asking
// session belongs to an administrator. The second session plays no part, and a nil asking session
// depends on the flag alone.
bool SecDiscloseLockOwners(TzvAbstractSession* aAsking, TzvAbstractSession*) {
  const std::atomic<bool>* all = gSecDiscloseAll.load();
  if (all != nullptr && all->load()) return true;
  return aAsking != nullptr && zvSecuritySessionIsAdministrator(aAsking);
}

// ---- the user that is nobody --------------------------------------------------------------------------------------

class TzvSecNobody : public TzvInterfacedObject, public IzvLoggedInUserInternal {
public:
  explicit TzvSecNobody(const TzvString& aUserName) : snUserName(aUserName) {}
  TzvString GetUserName() override { return snUserName; }
  // The callers' test for a failed log-in: a refused user comes back as this object, with no
  // rights to anything, and not as nil.
  bool GetIsUser() override { return false; }
  bool GetIsAdmin() override { return false; }
  bool GetHasReadAccess() override { return false; }
  bool GetHasWriteAccess() override { return false; }
  // The one member that raises; the others answer with false, nothing or 0.
  void ChangePassword(const TzvString&) override {
    throw EzvSecurityMonitorException(zvrcUnknownUserOrPassword, TzvString(u"Must be logged in to change password"));
  }
  TzvUnicodeStrings AliasesWithAccessRights() override { return {}; }
  TzvUnicodeStrings AliasesWithTableAccessRights() override { return {}; }
  TzvUnicodeStrings TablesWithAccessRights(const TzvString&) override { return {}; }
  bool GetHasReadAccess2(const TzvString&, const TzvString&) override { return false; }
  bool GetHasWriteAccess2(const TzvString&, const TzvString&) override { return false; }
  bool GetHasAdminAccess2(const TzvString&, const TzvString&) override { return false; }
  // Answers 0 and leaves the list as it is, so that a build of passwords for nobody adds none and
  // is not reported as an error.
  TzvResult BuildPasswords(const TzvString&, const TzvString&, TzvUnicodeStrings&) override { return 0; }
  TzvSecurityTokens GetEffectiveAccessTokens(const TzvString&, const TzvString&) override { return {}; }
  // Nil, as there is nothing to enumerate; the caller has to check for it.
  TzvAbstractCursor* GetCursorForEnumerator(const TzvString&) override { return nullptr; }
  TzvString GetUserID() override { return {}; }

private:
  TzvString snUserName;
};

// ---- the log-in check a session's callers reach ---------------------------------------------------------------------

// LogIn of the monitor, while it lives, with the session's budget of failures: once it is spent every try answers
// "not logged in" without a look at the users.
class TzvSecLogInGate : public TzvInterfacedObject, public IzvAbstractSecurityMonitorComponentInfo31000 {
public:
  // The gate can be held longer than the monitor lives, so it keeps a plain pointer together with
  // the lifetime reference that tells whether the pointer may still be used. The counter is shared
  // with the session's extenders and not copied.
  TzvSecLogInGate(TzvSecurityMonitor* aMonitor, std::shared_ptr<std::atomic<int32_t>> aFailures)
      : slgMonitor(aMonitor), slgAlive(aMonitor->GetLifetimeMonitor()), slgFailures(std::move(aFailures)) {}

  TzvRef<IzvLoggedInUser31000> LogIn(const TzvString& aUserName, const TzvString& aPassword) override {
    // The budget and the monitor's life are tested before slgMonitor is touched. A gate without a
    // counter or a lifetime reference refuses as well. Once the counter has reached
    // zvcSecurityLogInTries, even the right password is answered with nobody.
    if (!slgFailures || slgFailures->load() >= zvcSecurityLogInTries || !slgAlive || !slgAlive->IsAlive())
      return TzvRef<IzvLoggedInUser31000>(zvNotLoggedInUser(aUserName));
    TzvRef<IzvLoggedInUser31000> user = slgMonitor->LogIn(aUserName, aPassword);
    if (!user || !user->GetIsUser()) {
      // Only failures count, and a good log-in does not set the counter back. The monitor's own
      // answer is dropped for a fresh nobody, so a wrong password and a spent budget give the
      // caller the same kind of object.
      slgFailures->fetch_add(1);
      return TzvRef<IzvLoggedInUser31000>(zvNotLoggedInUser(aUserName));
    }
    return user;
  }

private:
  TzvSecurityMonitor* slgMonitor;
  TzvRef<IzvLifetimeMonitorRef> slgAlive;
  std::shared_ptr<std::atomic<int32_t>> slgFailures;
};

// The actions the extenders decide on; every other action would answer 0, so the extenders do not subscribe to them
// and record operations never reach them.
TzvEngineActions SecCheckedActions() {
  using EA = TzvEngineAction;
  // Keep this in step with the cases of both Notify methods: an action handled there but absent
  // here is not subscribed to, and its check would never run. eaBuildPasswords is answered by the
  // session's extender; the base one gives 0 for it.
  return TzvEngineActions{EA::eaCreate,           EA::eaChildCreate,      EA::eaAliasAdd,         EA::eaAliasDelete,
                          EA::eaAliasModify,      EA::eaBuildPasswords,   EA::eaTableBuild,       EA::eaTablePack,
                          EA::eaTableRebuildIndex, EA::eaTableRestructure, EA::eaTableAddField,    EA::eaTableAddIndex,
                          EA::eaTableDropIndex,   EA::eaTableRename,      EA::eaTableRecover,     EA::eaTableDelete,
                          EA::eaTableEmpty};
}

// Nil for an index past the end, so a short argument list reads as a missing argument and not as
// memory behind the list.
const TzvEngineArg* SecArg(TzvEngineArgs aArgs, size_t aIndex) {
  return aIndex < aArgs.size() ? aArgs.begin() + aIndex : nullptr;
}

// A missing argument and one that holds no text both read as the empty name.
TzvString SecTextArg(TzvEngineArgs aArgs, size_t aIndex) {
  const TzvEngineArg* a = SecArg(aArgs, aIndex);
  if (a == nullptr) return {};
  if (const auto* s = std::get_if<TzvString>(a)) return *s;
  return {};
}

// The table scope an action reports at aIndex; a missing one counts as persistent.
TzvTableScope SecScopeArg(TzvEngineArgs aArgs, int aIndex) {
  if (aIndex < 0) return TzvTableScope::tsPersistent;
  const TzvEngineArg* a = SecArg(aArgs, static_cast<size_t>(aIndex));
  if (a == nullptr) return TzvTableScope::tsPersistent;
  // The argument is an untyped pointer to the scope, so the cast is right only if aIndex is the
  // place where this action passes it. Persistent, the answer in all other cases, is the strict
  // one: it gives no exception for temporary tables.
  if (const auto* p = std::get_if<void*>(a); p != nullptr && *p != nullptr) return *static_cast<TzvTableScope*>(*p);
  return TzvTableScope::tsPersistent;
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvSecurityMonitor, TzvComponentClassInfo,
                    (u"TzvSecurityMonitor", &TzvAbstractSecurityMonitor::zvClassInfo, &CreateSecurityMonitorComponent,
                     nullptr));
ZV_DEFINE_CLASSINFO(TzvSecurityExtenderBase, TzvClassInfo,
                    (u"TzvSecurityExtenderBase", &TzvBaseEngineExtender::zvClassInfo, nullptr));
ZV_DEFINE_CLASSINFO(TzvSecurityExtenderSession, TzvClassInfo,
                    (u"TzvSecurityExtenderSession", &TzvSecurityExtenderBase::zvClassInfo, nullptr));

// Never nil, so callers can ask the result about rights without a check of their own.
TzvRef<IzvLoggedInUserInternal> zvNotLoggedInUser(const TzvString& aUserName) {
  return TzvRef<IzvLoggedInUserInternal>(zvNew<TzvSecNobody>(aUserName));
}

// Compares the address only and does not look into the session. Nil gives false, as it is never
// inserted.
bool zvSecuritySessionIsAdministrator(const TzvAbstractSession* aSession) noexcept {
  std::lock_guard<std::mutex> guard(gSecAdminSessionsLock);
  return SecAdminSessions().count(aSession) != 0;
}

// ---- TzvSecurityMonitor ---------------------------------------------------------------------------------------------

TzvSecurityMonitor::TzvSecurityMonitor(TzvComponent* aOwner) : TzvAbstractSecurityMonitor(aOwner) {
  // Finite by default, so that replayed or scripted log-ins cannot open sessions without end; -1 lifts the cap.
  SetMaxSessionCount(zvDefaultMaxSessionCount);
  // With this on, smCheckSessionLimit lets an administrator in before it counts anything, so a
  // full server can still be administered.
  SetAlwaysLoginAdmins(true);
}

TzvSecurityMonitor::~TzvSecurityMonitor() {
  // A monitor freed while started must not leave its predicate behind.
  if (smDisclosureInstalled) {
    // gSecDiscloseAll points at a member of this object and would dangle once it is gone. It is
    // cleared only while it still points here, as a monitor started later may have stored its own
    // flag.
    std::lock_guard<std::mutex> guard(gSecDisclosureInstallLock);
    if (gSecDiscloseAll.load() == &smDiscloseLockOwners) gSecDiscloseAll.store(nullptr);
  }
}

// The users are opened by scStarting, so the monitor has to be started before any name can be
// looked up. The callers in this unit treat nil and a user whose GetIsUser is false alike, as a
// refusal.
TzvRef<IzvLoggedInUser31000> TzvSecurityMonitor::LogIn(const TzvString& aUserName, const TzvString& aPassword) {
  EnsureStarted();
  return smCreateLoggedInUser(aUserName, aPassword, {});
}

// Runs a complete log-in and drops the user again, so it costs as much as one; ask once and keep
// the answer where it is needed repeatedly.
bool TzvSecurityMonitor::IsUser(const TzvString& aUserName, const TzvString& aPassword) {
  TzvRef<IzvLoggedInUser31000> user = LogIn(aUserName, aPassword);
  return user && user->GetIsUser();
}

bool TzvSecurityMonitor::IsAdmin(const TzvString& aUserName, const TzvString& aPassword) {
  TzvRef<IzvLoggedInUser31000> user = LogIn(aUserName, aPassword);
  return user && user->GetIsUser() && user->GetIsAdmin();
}

void TzvSecurityMonitor::ExtendableObjectCreated(TzvExtendableServerObject* aExtendableObject) {
  // Told of every object made (two cursors per SELECT): the virtual question first, as a failed cast walks the whole
  // class graph.
  if (!aExtendableObject->asoIsSession()) return;
  auto* session = dynamic_cast<TzvAbstractSession*>(aExtendableObject);
  if (session == nullptr) return;
  // The extender's constructor does the log-in, so the session is marked authenticated or not when
  // this returns. The pointer is not kept here, since the base constructor is given the object to
  // extend. Cursors and databases are passed over above because sebChildCreate gives them
  // extenders with the session's user.
  new TzvSecurityExtenderSession(this, session);
}

TzvResult TzvSecurityMonitor::smCheckSessionLimit(TzvAbstractSession* aSession, bool aIsAdmin) {
  if (aIsAdmin && AlwaysLoginAdmins()) return 0;
  const int32_t limit = MaxSessionCount();
  // Both 0 and -1 mean no cap.
  if (limit <= 0) return 0;
  TzvBaseServerEngine* engine = aSession->ServerEngine();
  if (engine == nullptr) return 0;
  // The new session is on the engine's list already; so may be others still deciding. Every other live session
  // counts, and the decisions run one at a time, so the limit holds even for log-ins that race.
  std::lock_guard<std::mutex> guard(smSessionLimitLock);
  int32_t others = 0;
  engine->bseForEachSession([&](TzvAbstractServerObject* aOther) {
    // The asking session is left out because it is already on the list, and sessions on their way
    // out no longer take up a place.
    if (aOther != aSession && !aOther->Destroying()) ++others;
  });
  // With a limit of 10, nine others let this session in as the tenth; ten others refuse it.
  if (others >= limit) {
    // The extender's constructor has already marked the session authenticated if its log-in
    // succeeded; a refused session must not keep that mark.
    aSession->SetAuthenticated(false);
    return zvrcTooManyClients;
  }
  return 0;
}

// Gives clients a way to check a log-in without the monitor itself. A new gate made with the same
// counter starts from the failures already counted, so asking for another one does not renew the
// budget.
TzvRef<IzvAbstractSecurityMonitorComponentInfo31000>
TzvSecurityMonitor::smLogInGate(std::shared_ptr<std::atomic<int32_t>> aFailures) {
  return TzvRef<IzvAbstractSecurityMonitorComponentInfo31000>(zvNew<TzvSecLogInGate>(this, std::move(aFailures)));
}

void TzvSecurityMonitor::GetConfigSettings(TzvBaseSettings& aSettings) {
  TzvAbstractSecurityMonitor::GetConfigSettings(aSettings);
  // The setting names are the keys that LoadConfig reads and SaveConfig writes; rename them in all
  // three places together. The bounds set here are tested again in LoadConfig, since a stored
  // value need not respect them.
  auto* max = aSettings.AddSetting(
      new TzvBaseSetting(u"MaxSessionCount", TzvVariant(zvDefaultMaxSessionCount), TzvSettingType::zvstInteger, u"MaxSessionCount"));
  max->SetMin(TzvVariant(int32_t(-1)));
  max->SetMax(TzvVariant(int32_t(2147483647)));
  aSettings.AddSetting(new TzvBaseSetting(u"AlwaysLoginAdmins", TzvVariant(true), TzvSettingType::zvstBoolean,
                                          u"AlwaysLoginAdmins"));
  auto* users =
      aSettings.AddSetting(new TzvBaseSetting(u"Users", TzvVariant(int32_t(0)), TzvSettingType::zvstUsers, u"Users"));
  users->SetMin(TzvVariant(int32_t(0)));
  users->SetMax(TzvVariant(int32_t(2147483647)));
  aSettings.AddSetting(new TzvBaseSetting(u"DiscloseLockOwners", TzvVariant(false), TzvSettingType::zvstBoolean,
                                          u"DiscloseLockOwners"));
  auto* iterations = aSettings.AddSetting(new TzvBaseSetting(u"PasswordWrapIterations",
                                                             TzvVariant(int32_t(zvcPasswordWrapIterations)),
                                                             TzvSettingType::zvstInteger, u"PasswordWrapIterations"));
  iterations->SetMin(TzvVariant(int32_t(1)));
  iterations->SetMax(TzvVariant(int32_t(zvcPasswordWrapMaxIterations)));
}

void TzvSecurityMonitor::LoadConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvAbstractSecurityMonitor::LoadConfig(aConfig);
  // The settings store keeps values as text: the count comes back as a string.
  const int64_t max = zvVariantToInt64Def(aConfig.GetValue(u"MaxSessionCount", TzvVariant()), MaxSessionCount());
  // A value out of range is ignored and the present limit stays. Reading in 64 bits matters:
  // 3000000000 is seen as too large here, where a 32-bit read could have turned it into a negative
  // number and so into no cap.
  if (max >= -1 && max <= 2147483647) SetMaxSessionCount(static_cast<int32_t>(max));
  SetAlwaysLoginAdmins(
      zvVariantToBoolDef(aConfig.GetValue(u"AlwaysLoginAdmins", TzvVariant(AlwaysLoginAdmins())), AlwaysLoginAdmins()));
  SetDiscloseLockOwners(zvVariantToBoolDef(aConfig.GetValue(u"DiscloseLockOwners", TzvVariant(DiscloseLockOwners())),
                                           DiscloseLockOwners()));
  // The work factor of password wraps made from now on (a process has one monitor); stored values keep theirs.
  const int64_t iterations =
      zvVariantToInt64Def(aConfig.GetValue(u"PasswordWrapIterations", TzvVariant()), zvPasswordWrapIterations());
  // A stored 0 or a value above the maximum leaves the present work factor in force.
  if (iterations >= 1 && iterations <= zvcPasswordWrapMaxIterations)
    zvSetPasswordWrapIterations(static_cast<uint32_t>(iterations));
  smLoadLegacyUsers(aConfig);
}

void TzvSecurityMonitor::SaveConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvAbstractSecurityMonitor::SaveConfig(aConfig);
  aConfig.SetValue(u"MaxSessionCount", TzvVariant(int32_t(MaxSessionCount())));
  aConfig.SetValue(u"AlwaysLoginAdmins", TzvVariant(AlwaysLoginAdmins()));
  aConfig.SetValue(u"DiscloseLockOwners", TzvVariant(DiscloseLockOwners()));
  // The work factor is read from the process-wide setting, as the monitor has no copy of its own;
  // what is saved is the value in force.
  aConfig.SetValue(u"PasswordWrapIterations", TzvVariant(int64_t(zvPasswordWrapIterations())));
  smSaveLegacyUsers(aConfig);
}

void TzvSecurityMonitor::GetPublishedProperties(TzvPropertyTable& aTable) const {
  TzvAbstractSecurityMonitor::GetPublishedProperties(aTable);
  // Both functions cast without a check, so this entry may only be applied to a component that is
  // a TzvSecurityMonitor.
  aTable.push_back({u"DiscloseLockOwners", TzvPropertyType::ptBoolean,
                    [](const TzvComponent& c) -> TzvVariant {
                      return TzvVariant(static_cast<const TzvSecurityMonitor&>(c).DiscloseLockOwners());
                    },
                    [](TzvComponent& c, const TzvVariant& v) {
                      static_cast<TzvSecurityMonitor&>(c).SetDiscloseLockOwners(v.AsBoolean());
                    }});
}

// Keeps every yes of the base class and adds one case: asked about a component it depends on that
// is moving up, the monitor agrees to follow if its own next step towards aTarget also goes up.
bool TzvSecurityMonitor::ShouldFollow(TzvComponent* aOther, bool aIsQuery, TzvStateTransition aOtherTransition,
                                      TzvState aTarget) {
  if (TzvAbstractSecurityMonitor::ShouldFollow(aOther, aIsQuery, aOtherTransition, aTarget)) return true;
  if (!aIsQuery || !zvTransitionIsUp(aOtherTransition) || !IsDependentOn(aOther)) return false;
  return zvTransitionIsUp(zvStateTransition(State(), zvNextState(State(), aTarget)));
}

void TzvSecurityMonitor::scStarting() {
  // First, because log-ins need the users. If it raises, neither the class ID nor the predicate
  // has been registered, and the flags below still say so.
  smStartUsers();
  TzvAbstractSecurityMonitor::scStarting();
  zvRegisterCreatableClass(zvSecurityExtenderClassID);
  smCreatableRegistered = true;
  std::lock_guard<std::mutex> guard(gSecDisclosureInstallLock);
  // Counted and installed under one lock, so that two starting monitors cannot both take
  // themselves for the first.
  if (gSecDisclosureInstalls++ == 0) gSecPreviousDisclosure = zvSetLockDisclosure(&SecDiscloseLockOwners);
  // The monitor started last decides: its flag replaces that of an earlier one.
  gSecDiscloseAll.store(&smDiscloseLockOwners);
  smDisclosureInstalled = true;
}

// Takes back what scStarting set up. The predicate and the class ID each have a flag, so a start
// that broke off halfway or a second stop does not undo something that was never done. The users
// are closed last, after the base class has stopped.
void TzvSecurityMonitor::scStopping() {
  {
    std::lock_guard<std::mutex> guard(gSecDisclosureInstallLock);
    if (smDisclosureInstalled) {
      smDisclosureInstalled = false;
      if (gSecDiscloseAll.load() == &smDiscloseLockOwners) gSecDiscloseAll.store(nullptr);
      // With two monitors started, the first to stop lowers the count to 1 and leaves the
      // predicate in place; the second brings it to 0 and restores the previous one.
      if (--gSecDisclosureInstalls == 0) zvSetLockDisclosure(gSecPreviousDisclosure);
    }
  }
  TzvAbstractSecurityMonitor::scStopping();
  if (smCreatableRegistered) {
    smCreatableRegistered = false;
    zvUnregisterCreatableClass(zvSecurityExtenderClassID);
  }
  smStopUsers();
}

// ---- TzvSecurityExtenderInterface -----------------------------------------------------------------------------------

TzvSecurityExtenderInterface::TzvSecurityExtenderInterface(
    TzvSecurityExtenderBase* aExtender, TzvRef<IzvLoggedInUser46000> aLoggedInUser,
    TzvRef<IzvAbstractSecurityMonitorComponentInfo31000> aMonitor)
    : TzvAggregatableObject(nullptr), seiExtender(aExtender), seiLoggedInUser(std::move(aLoggedInUser)),
      seiMonitor(std::move(aMonitor)) {}

TzvRef<IzvAbstractSecurityMonitorComponentInfo31000> TzvSecurityExtenderInterface::GetSecurityMonitor() {
  return seiMonitor;
}

TzvRef<IzvLoggedInUser46000> TzvSecurityExtenderInterface::GetLoggedInUser() { return seiLoggedInUser; }

// A client may hold this interface longer than the extender lives. Only the pointer back is
// cleared; the user and the log-in gate are held by reference and go on answering.
void TzvSecurityExtenderInterface::ExtenderDestroyed() { seiExtender.store(nullptr); }

// ---- TzvSecurityExtenderBase ----------------------------------------------------------------------------------------

TzvSecurityExtenderBase::TzvSecurityExtenderBase(TzvSecurityMonitor* aSecurityMonitor,
                                                 TzvRef<IzvLoggedInUser46000> aLoggedInUser,
                                                 TzvExtendableServerObject* aExtendableObject,
                                                 std::shared_ptr<std::atomic<int32_t>> aLogInFailures)
    : TzvBaseEngineExtender(aSecurityMonitor, aExtendableObject, SecCheckedActions()),
      sebLoggedInUser(std::move(aLoggedInUser)), sebLogInFailures(std::move(aLogInFailures)) {}

// The reference is moved out under the lock, but the call and the release happen outside it, so no
// foreign code runs while sebInterfaceLock is held.
TzvSecurityExtenderBase::~TzvSecurityExtenderBase() {
  TzvRef<IzvSecurityExtenderInternal> intf;
  {
    std::lock_guard<std::mutex> guard(sebInterfaceLock);
    intf = std::move(sebInterface);
  }
  if (intf) intf->ExtenderDestroyed();
}

// The cast holds because the constructor accepts no other kind of monitor. The result can be nil,
// and callers test it.
TzvSecurityMonitor* TzvSecurityExtenderBase::SecurityMonitor() const noexcept {
  return static_cast<TzvSecurityMonitor*>(Monitor());
}

// Answers for zvSecurityExtenderClassID alone. The result is cleared first, so each way out with
// zvE_NOINTERFACE leaves it nil.
int32_t TzvSecurityExtenderBase::beeQueryInterface(const TzvGuid& aClassID, IzvInterface*, TzvInterfaceID aInterfaceID,
                                                   TzvRef<IzvInterface>& aInterface) {
  aInterface = nullptr;
  if (aClassID != zvSecurityExtenderClassID) return zvE_NOINTERFACE;
  TzvRef<IzvSecurityExtenderInternal> intf;
  {
    std::lock_guard<std::mutex> guard(sebInterfaceLock);
    // Made at the first question and kept, so all who ask this extender share one interface.
    // Creation stays under the lock, or two threads asking at once could each make one, and only
    // the one kept would hear of the extender's end.
    if (!sebInterface) {
      TzvSecurityMonitor* monitor = SecurityMonitor();
      TzvRef<IzvAbstractSecurityMonitorComponentInfo31000> gate;
      if (monitor != nullptr) gate = monitor->smLogInGate(sebLogInFailures);
      auto created = zvNew<TzvSecurityExtenderInterface>(this, sebLoggedInUser, gate);
      sebInterface = TzvRef<IzvSecurityExtenderInternal>(created);
    }
    intf = sebInterface;
  }
  // The local reference keeps the object alive for this conversion, which runs after the lock is
  // released.
  IzvInterface* answer = aInterfaceID != nullptr ? aInterfaceID(intf.Get()) : nullptr;
  if (answer == nullptr) return zvE_NOINTERFACE;
  aInterface = TzvRef<IzvInterface>(answer);
  return zvS_OK;
}

bool TzvSecurityExtenderBase::sebIsUser() { return sebLoggedInUser && sebLoggedInUser->GetIsUser(); }

// No user, or one that does not offer the internal interface, counts as having no rights at all.
TzvSecurityTokens TzvSecurityExtenderBase::sebTokens(const TzvString& aAlias, const TzvString& aTable) {
  auto* internal = dynamic_cast<IzvLoggedInUserInternal*>(sebLoggedInUser.Get());
  if (internal == nullptr) return {};
  return internal->GetEffectiveAccessTokens(aAlias, aTable);
}

TzvResult TzvSecurityExtenderBase::Notify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) {
  using EA = TzvEngineAction;
  TzvExtendableServerObject* object = ExtendableObject();
  // Objects that ignore security pass every check below. The session's passwords do not depend on
  // this, as the override answers them before coming here.
  if (object == nullptr || object->IgnoreSecurity()) return 0;
  switch (aAction) {
  case EA::eaCreate:
    if (auto* session = dynamic_cast<TzvAbstractSession*>(object)) {
      TzvSecurityMonitor* monitor = SecurityMonitor();
      if (monitor == nullptr) return 0;
      // GetIsUser is asked first, which also covers a missing user. A session that is not logged
      // in counts against the limit like any other.
      return monitor->smCheckSessionLimit(session, sebIsUser() && sebLoggedInUser->GetIsAdmin());
    }
    // Rights are weighed for logged-in users only. For the rest the answer is 0 here, and their
    // session was marked as not authenticated when its extender was made.
    if (dynamic_cast<TzvServerBaseCursor*>(object) != nullptr && sebIsUser()) return sebCursorCreate();
    return 0;
  case EA::eaChildCreate: {
    const TzvEngineArg* a = SecArg(aArgs, 0);
    const auto* child = a != nullptr ? std::get_if<TzvObject*>(a) : nullptr;
    return child != nullptr && *child != nullptr ? sebChildCreate(*child) : 0;
  }
  case EA::eaAliasAdd:
  case EA::eaAliasDelete:
  case EA::eaAliasModify:
    // Changing aliases takes the global administrator flag; administration of a single table is
    // not enough. The check runs only before the action, while it can still be refused.
    if (aBefore && sebIsUser() && !sebLoggedInUser->GetIsAdmin()) return zvrcInsufficientTableRights;
    return 0;
  case EA::eaTableBuild:
  case EA::eaTablePack:
  case EA::eaTableRebuildIndex:
  case EA::eaTableRestructure:
  case EA::eaTableAddField:
  case EA::eaTableAddIndex:
  case EA::eaTableDropIndex:
  case EA::eaTableRename:
  case EA::eaTableRecover:
  case EA::eaTableDelete:
  case EA::eaTableEmpty:
    if (aBefore && sebIsUser()) return sebTableAdministration(aAction, aArgs);
    return 0;
  default:
    return 0;
  }
}

TzvResult TzvSecurityExtenderBase::sebChildCreate(TzvObject* aChild) {
  // Asked for every child made (a statement's result cursor and its BLOB handler on every execution): the casts keep
  // their answers per dynamic type (zvKeptCast), as most of them fail after a walk of the whole class graph. A table
  // cursor of its exact class (the common child) is told apart by its type alone.
  TzvServerTableCursor* exact = zvExactCast<TzvServerTableCursor>(aChild);
  TzvExtendableServerObject* child = exact;
  if (child == nullptr) child = zvKeptCast<TzvExtendableServerObject>(aChild);
  // Something that cannot carry an extender is let through without one.
  if (child == nullptr) return 0;
  if (TzvServerBaseCursor* cursor = exact != nullptr ? exact : zvKeptCast<TzvServerBaseCursor>(child)) {
    if (cursor->IsSystemTable()) {
      // Any client may ask its database to allow system tables; a logged-in user who is no administrator still
      // gets no cursor on them. The server's own cursors (the engine's internal ones, the SQL layer's tables) ignore
      // security, on the cursor itself or on a parent, and pass.
      if (sebIsUser() && !sebLoggedInUser->GetIsAdmin() && !child->IgnoreSecurity())
        return zvrcInsufficientTableRights;
      return 0;
    }
    // Result sets and unnamed cursors get no extender, so sebCursorCreate does not narrow them.
    if (cursor->IsResultSet || cursor->IsUnnamed) return 0;
    if (auto* tableCursor = exact != nullptr ? exact : zvKeptCast<TzvServerTableCursor>(cursor)) {
      // The scope is known only through the table's root. If the table or its root is nil, the
      // cursor is treated as an ordinary one and gets an extender.
      TzvServerBaseTable* table = tableCursor->Table();
      if (table != nullptr && table->Root() != nullptr &&
          table->Root()->TableScope() == TzvTableScope::tsTempUnnamed)
        return 0;
    }
  }
  // The child takes over the user and the failure counter, so everything below a session works on
  // one log-in. Its own children come through this method again.
  new TzvSecurityExtenderBase(SecurityMonitor(), sebLoggedInUser, child, sebLogInFailures);
  return 0;
}

// Notify has already tested that the object is such a cursor, so the cast cannot give nil. Missing
// rights narrow the cursor and do not refuse it: a user with only stRead gets it read-only, and
// one with neither right gets both restrictions.
TzvResult TzvSecurityExtenderBase::sebCursorCreate() {
  auto* cursor = static_cast<TzvServerBaseCursor*>(dynamic_cast<TzvServerBaseCursor*>(ExtendableObject()));
  const TzvSecurityTokens tokens = sebTokens(cursor->AliasName(), cursor->FullName());
  if (!tokens.Contains(TzvSecurityToken::stWrite)) cursor->SetReadOnly(zvrcInsufficientTableRights, TzvString());
  if (!tokens.Contains(TzvSecurityToken::stRead)) cursor->SetWriteOnly(0, TzvString());
  return 0;
}

TzvResult TzvSecurityExtenderBase::sebTableAdministration(TzvEngineAction aAction, TzvEngineArgs aArgs) {
  using EA = TzvEngineAction;
  TzvString alias;
  if (auto* database = dynamic_cast<TzvSqlAbstractDatabase*>(ExtendableObject())) alias = database->Alias();
  // Building a table passes its name as the second argument, the other actions as the first.
  const TzvString table = SecTextArg(aArgs, aAction == EA::eaTableBuild ? 1 : 0);
  TzvSecurityTokens tokens = sebTokens(alias, table);
  // A rename needs stAdmin on both names. Renaming A to B with administration of A alone, the
  // tokens become those of B, and the exception for temporary tables below is then judged by B;
  // without administration of A they stay those of A.
  if (aAction == EA::eaTableRename && tokens.Contains(TzvSecurityToken::stAdmin))
    tokens = sebTokens(alias, SecTextArg(aArgs, 1));
  if (!tokens.Contains(TzvSecurityToken::stAdmin)) {
    // The place of the scope in the argument list differs by action. An index that does not match
    // what the engine passes would make a temporary table count as persistent, or read another
    // pointer as a scope.
    int scopeAt = -1;
    switch (aAction) {
    case EA::eaTableBuild:
    case EA::eaTableRestructure:
    case EA::eaTableAddIndex:
    case EA::eaTableDropIndex:
      scopeAt = 3;
      break;
    case EA::eaTableRebuildIndex:
    case EA::eaTableAddField:
    case EA::eaTableRename:
      scopeAt = 2;
      break;
    case EA::eaTablePack:
    case EA::eaTableDelete:
    case EA::eaTableEmpty:
      scopeAt = 1;
      break;
    default: // eaTableRecover: no exception for temporary tables
      return zvrcInsufficientTableRights;
    }
    const TzvTableScope scope = SecScopeArg(aArgs, scopeAt);
    // Temporary tables need no administration: stRead and stWrite together are enough to
    // restructure, empty or delete one.
    if ((scope == TzvTableScope::tsTempDatabase || scope == TzvTableScope::tsTempUnnamed) &&
        tokens.Contains(TzvSecurityToken::stRead) && tokens.Contains(TzvSecurityToken::stWrite))
      return 0;
    return zvrcInsufficientTableRights;
  }
  // Recovering writes beside the table: it needs administration of the whole alias.
  if (aAction == EA::eaTableRecover && !sebTokens(alias, TzvString()).Contains(TzvSecurityToken::stAdmin))
    return zvrcInsufficientTableRights;
  return 0;
}

// ---- TzvSecurityExtenderSession -------------------------------------------------------------------------------------

namespace {
// A free function, because its result is needed as an argument of the base constructor. It never
// gives nil: a user without the newer interface is replaced by nobody, which lets the constructor
// use the answer unchecked.
TzvRef<IzvLoggedInUser46000> SecLogInSession(TzvSecurityMonitor* aMonitor, TzvAbstractSession* aSession) {
  TzvRef<IzvLoggedInUser31000> user = aMonitor->LogIn(aSession->UserName(), aSession->Password());
  TzvRef<IzvLoggedInUser46000> answer = zvQueryInterface<IzvLoggedInUser46000>(user);
  if (!answer) answer = TzvRef<IzvLoggedInUser46000>(zvNotLoggedInUser(aSession->UserName()));
  return answer;
}
} // namespace

// The log-in runs while the base class is being initialised, so the body can already read
// sebLoggedInUser. The counter made here starts at 0 and is the one that all extenders and gates
// of this session share.
TzvSecurityExtenderSession::TzvSecurityExtenderSession(TzvSecurityMonitor* aSecurityMonitor,
                                                       TzvAbstractSession* aSession)
    : TzvSecurityExtenderBase(aSecurityMonitor, SecLogInSession(aSecurityMonitor, aSession), aSession,
                              std::make_shared<std::atomic<int32_t>>(0)),
      sesSession(aSession) {
  const bool isUser = sebLoggedInUser->GetIsUser();
  sesIsAdmin = isUser && sebLoggedInUser->GetIsAdmin();
  aSession->SetAuthenticated(isUser);
  if (sesIsAdmin) SecSetAdminSession(aSession, true);
}

// Goes by the answer remembered at log-in, so that an entry once made is also removed. The session
// serves only as an address here and is not called.
TzvSecurityExtenderSession::~TzvSecurityExtenderSession() {
  if (sesIsAdmin) SecSetAdminSession(sesSession, false);
}

TzvResult TzvSecurityExtenderSession::Notify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) {
  if (aAction == TzvEngineAction::eaBuildPasswords) {
    // Answered even while security is ignored: the stored passwords are the user's own.
    auto* internal = dynamic_cast<IzvLoggedInUserInternal*>(sebLoggedInUser.Get());
    if (internal == nullptr) return 0;
    // The arguments are alias, table and an untyped pointer to the list that takes the passwords.
    // Without a list there is nothing to fill, and the answer is 0.
    const TzvEngineArg* a = SecArg(aArgs, 2);
    const auto* list = a != nullptr ? std::get_if<void*>(a) : nullptr;
    if (list == nullptr || *list == nullptr) return 0;
    return internal->BuildPasswords(SecTextArg(aArgs, 0), SecTextArg(aArgs, 1),
                                    *static_cast<TzvUnicodeStrings*>(*list));
  }
  return TzvSecurityExtenderBase::Notify(aAction, aBefore, aArgs);
}

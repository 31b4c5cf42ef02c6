/*
 * Runs the database server engine through its life: it sizes the block cache and temporary store,
 * opens sessions, keeps a registry of open folders, and moves its settings to and from a
 * configuration or a stream. scInitialize builds the buffer manager and scStarting launches a
 * timer thread; stopping ends that thread before folders are freed, and folders go before the
 * buffer manager because open tables keep files in its cache. Unused folders and tables wait on
 * two linked lists, oldest first, which the timer's tick shortens by age and by number. The
 * registry and both lists have padlocks of their own. Alias handlers map database names to folder
 * paths and belong to the engine that holds them.
 */
#include "zvsrServerEngine.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>

#include "zvllClassInfo.h"
#include "zvllConst.h"
#include "zvllException.h"
#include "zvllExceptionLog.h"
#include "zvllNames.h"
#include "zvllOSError.h"
#include "zvllSettings.h"
#include "zvllStreams.h"
#include "zvllStringList.h"
#include "zvllSysUtils.h"
#include "zvsdDataDictionary.h"
#include "zvsdSession.h"
#include "zvseEncryptionEngineBlowfishRC4.h"
#include "zvseSortEngineMerge.h"
#include "zvsrBlobEngine.h"
#include "zvsrBufferManager.h"
#include "zvsrEngineInterfaces.h"
#include "zvsrFileImplWin32.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerFolder.h"
#include "zvsrServerSession.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableContentLock.h"

namespace {

constexpr TzvComponentExceptionClass zvServerEngineExceptionClass{
    u"EzvServerEngineException", &zvRaiseComponentExceptionAs<EzvServerEngineException>};
constexpr TzvComponentExceptionClass zvAliasHandlerExceptionClass{
    u"EzvAliasHandlerException", &zvRaiseComponentExceptionAs<EzvAliasHandlerException>};

// The cast yields null when the owner is null or is not a component, and the engine is then
// created without an owner.
TzvObject* CreateServerEngine(TzvObject* aOwner) { return new TzvServerEngine(dynamic_cast<TzvComponent*>(aOwner)); }
TzvObject* CreateSimpleAliasHandler(TzvObject* aOwner) {
  return new TzvSimpleAliasHandler(dynamic_cast<TzvComponent*>(aOwner));
}

} // namespace

// The null in third place means that the base handler has no creation function, so it cannot be
// made from its class info; the simple handler supplies one.
ZV_DEFINE_CLASSINFO(TzvBaseAliasHandler, TzvComponentClassInfo,
                    (u"TzvBaseAliasHandler", &TzvComponent::zvClassInfo, nullptr, &zvAliasHandlerExceptionClass));
ZV_DEFINE_CLASSINFO(TzvSimpleAliasHandler, TzvComponentClassInfo,
                    (u"TzvSimpleAliasHandler", &TzvBaseAliasHandler::zvClassInfo, &CreateSimpleAliasHandler,
                     nullptr));
ZV_DEFINE_CLASSINFO(TzvServerEngine, TzvComponentClassInfo,
                    (u"TzvServerEngine", &TzvBaseServerEngine::zvClassInfo, &CreateServerEngine,
                     &zvServerEngineExceptionClass));

namespace {

// Indexed by the numeric value of TzvServerEngineOption, so the order must match the enum. The
// texts are also what configurations and streams store: renaming one makes the loader skip that
// option in data saved earlier.
constexpr const char16_t* kOptionNames[zvServerEngineOptionCount] = {
    u"seoReadOnly",    u"seoForceFailSafe",    u"seoCloseInactiveFolders", u"seoCloseInactiveTables",
    u"seoInMemOnly",   u"seoIsSecure",         u"seoVerifyTableNames",     u"seoCloseAllWhenInactive",
    u"seoKeepSessionStats"};

// Above these counts the cleanup tick takes the oldest entries off the list whatever their age; up
// to them, entries go by age alone.
constexpr int32_t kMaxInactiveFolders = 16;
constexpr int32_t kMaxInactiveTables = 256;
// A TDateTime difference counts in days, so two thirds of a day is 0.6667 * 24 = 16 hours.
constexpr TDateTime kFolderExpiry = 2.0 / 3.0; // 16 hours
constexpr TDateTime kTableExpiry = 5.0 / 6.0;  // 20 hours
// The first attempt has no wait before it, so 21 attempts contain 20 pauses of 50 ms: about one
// second of waiting at most before the call gives up.
constexpr int kCloseTablesAttempts = 21;
constexpr uint32_t kCloseTablesPauseMs = 50;
constexpr uint32_t kCleanupIntervalMs = 1000;
// Dividing a byte count by three megabytes gives a third of it, expressed in MB, in one step.
constexpr uint64_t kTempStoreUnit = 3145728; // 3 MB

// Folds A to Z and leaves other characters alone, so the result does not depend on a locale and
// the alias order stays the same on every machine.
char16_t AsciiLower(char16_t c) noexcept { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }

// Strips control characters as well as spaces, since everything up to U+0020 counts as blank. A
// text made of blanks comes back empty, which scInitialize takes as "no temporary folder set".
TzvString TrimBlanks(const TzvString& s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return s.substr(b, e - b);
}

// A Boolean setting: a Boolean, a number (non-zero is True) or the texts "True" / "False"; aDefault otherwise.
bool VariantFlag(const TzvVariant& v, bool aDefault) {
  if (v.VarType() == zvVarBoolean) return v.AsBoolean();
  if (v.IsInteger()) return v.AsInt64() != 0;
  const TzvString text = zvSettingValueText(v);
  if (zvSameTextAscii(text, u"True")) return true;
  if (zvSameTextAscii(text, u"False")) return false;
  int32_t r = 0;
  // A numeric text such as "2" counts as True and "0" as False; a text that is neither a number
  // nor a truth word gives the default.
  return zvTryStrToInt(text, r) ? r != 0 : aDefault;
}

// A 64-bit value outside the 32-bit range gives the default instead of being cut: 4294967297 would
// otherwise turn into 1. Texts are parsed, and one that does not parse gives the default too.
int32_t VariantInt(const TzvVariant& v, int32_t aDefault) {
  if (v.IsInteger()) {
    const int64_t x = v.AsInt64();
    return (x < INT32_MIN || x > INT32_MAX) ? aDefault : static_cast<int32_t>(x);
  }
  int32_t r = aDefault;
  return zvTryStrToInt(zvSettingValueText(v), r) ? r : aDefault;
}

TzvString VariantText(const TzvVariant& v) { return zvSettingValueText(v); }

} // namespace

// ---- options ---------------------------------------------------------------------------------------------------------

TzvString zvServerEngineOptionName(TzvServerEngineOption aOption) {
  // The range test covers values cast from stored numbers; anything outside the table gives an
  // empty text.
  const int k = static_cast<int>(aOption);
  return (k >= 0 && k < zvServerEngineOptionCount) ? TzvString(kOptionNames[k]) : TzvString();
}

// Compares without regard to case and leaves aOption untouched when the name is unknown, so
// callers must test the result before using it.
bool zvServerEngineOptionByName(const TzvString& aName, TzvServerEngineOption& aOption) {
  for (int k = 0; k < zvServerEngineOptionCount; ++k)
    if (TzvComponent::SameTextIC(aName, kOptionNames[k])) {
      aOption = static_cast<TzvServerEngineOption>(k);
      return true;
    }
  return false;
}

// ---- journal engine class ----------------------------------------------------------------------------------------

namespace {

// The registered class of that name when it is a journal engine class. aFound tells whether the name is registered.
TzvClassRef JournalClassByName(const TzvString& aName, bool& aFound) {
  // aFound set together with a null result means that the name is registered but is no journal
  // engine. The stream loader needs that difference: it fails on an unknown name and passes over a
  // class of the wrong kind.
  const TzvClassRef c = aName.empty() ? nullptr : zvFindClassInfo(aName);
  aFound = c != nullptr;
  return (c != nullptr && c->InheritsFrom(&TzvBaseJournalEngine::zvClassInfo)) ? c : nullptr;
}
} // namespace

// The class is held once for the process, not per engine: loading the settings of one engine
// changes it for the others as well.
TzvClassRef zvJournalEngineClass() noexcept { return zvDefaultJournalEngineClass().load(); }
void zvSetJournalEngineClass(TzvClassRef aClass) noexcept { zvDefaultJournalEngineClass().store(aClass); }
TzvString zvJournalEngineClassName() {
  const TzvClassRef c = zvDefaultJournalEngineClass().load();
  return c == nullptr ? TzvString() : c->ClassName();
}

// ---- sizing ----------------------------------------------------------------------------------------------------------

int64_t zvComputeCacheLimitMB(uint64_t aTotalPhysBytes) noexcept {
  const int64_t total = static_cast<int64_t>(aTotalPhysBytes / 1048576);
  const int64_t half = total / 2;
  const int64_t reserve = std::max<int64_t>(2048, total * 2 / 10);
  return std::max(half, total - reserve);
}

int64_t zvComputeTempStoreSizeMB(int64_t aLimitMB, uint64_t aAvailableBytes, int64_t aLargestFileBytes) noexcept {
  // Takes the smallest of ten times the cache limit, a third of the free space and a third of the
  // largest possible file, in MB. A limit of 1000 with 30 GiB free gives min(10000, 10240) =
  // 10000; a largest file of 4 GiB lowers that to 1365.
  int64_t size = std::min<int64_t>(aLimitMB * 10, static_cast<int64_t>(aAvailableBytes / kTempStoreUnit));
  // Zero or a negative value means that no file size limit is known, and then this bound is left
  // out.
  if (aLargestFileBytes > 0) size = std::min<int64_t>(size, aLargestFileBytes / static_cast<int64_t>(kTempStoreUnit));
  return size;
}

TzvString zvSystemTempFolder() {
  // A relative TMPDIR is ignored, because its meaning would change with the working directory. A
  // path longer than 260 bytes also falls back to /tmp.
  const char* env = std::getenv("TMPDIR");
  std::string dir = (env != nullptr && env[0] == '/') ? std::string(env) : std::string("/tmp");
  if (dir.size() > 260) dir = "/tmp";
  return zvUtf8ToString(dir);
}

// ---- alias handlers --------------------------------------------------------------------------------------------------

TzvResult zvEnforceAliasFolder(const TzvString& aPath) {
  if (aPath.empty()) return zvrcCannotAccessDirectory;
  std::error_code ec;
  const std::filesystem::path p(zvStringToUtf8(aPath));
  std::filesystem::create_directories(p, ec);
  if (ec || !std::filesystem::is_directory(p, ec)) return zvrcCannotAccessDirectory;
  return 0;
}

// Relies on GetPath returning 0 for a known alias, so a handler that overrides GetPath need not
// write a second lookup.
bool TzvBaseAliasHandler::IsAlias(const TzvString& aAlias) {
  TzvString path;
  return GetPath(aAlias, path) == 0;
}

void TzvBaseAliasHandler::GetConfigSettings(TzvBaseSettings& aSettings) {
  TzvComponent::GetConfigSettings(aSettings);
  aSettings.AddSetting(new TzvSetting(u"Aliases", TzvVariant(TzvString()), TzvSettingType::zvstAliases, u"Aliases"));
}

// Joins the aliases into one text of "name=path;" entries, such as
// "Main=/data/main;Test=/data/test;". LoadConfig splits it at the same two characters, so both
// must change together.
void TzvBaseAliasHandler::SaveConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvComponent::SaveConfig(aConfig);
  std::vector<std::unique_ptr<TzvAliasDescriptor>> list;
  GetList(list);
  TzvString text;
  for (const auto& d : list)
    text += d->adAlias + u"=" + d->adPath + u";";
  aConfig.SetValue(u"Aliases", TzvVariant(text));
}

void TzvBaseAliasHandler::LoadConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvComponent::LoadConfig(aConfig);
  const TzvString text = VariantText(aConfig.GetValue(u"Aliases", TzvVariant(TzvString())));
  // The text was read before the list is emptied. From here on the configuration replaces the
  // aliases instead of adding to them, and problems are collected in ahConfigErrors without ending
  // the load.
  Clear();
  ahConfigErrors.clear();
  size_t start = 0;
  // For "A=/x;B=/y" (9 characters) the first pass takes 0 to 4 and moves start to 5; the second
  // finds no further separator, takes the rest and sets start to 10, which ends the loop. An empty
  // text makes one pass, whose empty entry is skipped.
  while (start <= text.size()) {
    size_t end = text.find(u';', start);
    if (end == TzvString::npos) end = text.size();
    const TzvString line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    // Splits at the first equals sign, so a path may contain others. An entry without one is a
    // name with an empty path and is still added.
    const size_t eq = line.find(u'=');
    const TzvString name = eq == TzvString::npos ? line : line.substr(0, eq);
    const TzvString path = eq == TzvString::npos ? TzvString() : line.substr(eq + 1);
    if (zvCheckValidIdent(name, zvrcInvalidAliasName, false, false) != 0) {
      ahConfigErrors += u"ERROR: AliasName \"" + name +
                        u"\" is not valid. Alias has not been activated in the server engine.\r\n";
      continue;
    }
    // Empty paths and those starting with '#' are not looked up on disk. A missing folder gives a
    // warning, and the alias is added all the same.
    if (!path.empty() && path[0] != u'#') {
      std::error_code ec;
      if (!std::filesystem::is_directory(std::filesystem::path(zvStringToUtf8(path)), ec))
        ahConfigErrors += u"WARNING: Database folder for \"" + name + u"\" does not exist: \"" + path + u"\"\r\n";
    }
    // The result is not used: with the simple handler, a name that occurs twice keeps its first
    // path. Passing false means that loading creates no folders.
    Add(name, path, false);
  }
}

void TzvBaseAliasHandler::SaveSettingsToStream(TzvWriter& aWriter) {
  TzvComponent::SaveSettingsToStream(aWriter);
  // Format number, checked first by LoadSettingsFromStream. It must change whenever the layout of
  // the list below changes.
  aWriter.WriteInteger(int32_t(1));
  std::vector<std::unique_ptr<TzvAliasDescriptor>> list;
  GetList(list);
  aWriter.WriteListBegin();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    aWriter.WriteString((*it)->adAlias);
    aWriter.WriteString((*it)->adPath);
  }
  aWriter.WriteListEnd();
}

void TzvBaseAliasHandler::LoadSettingsFromStream(TzvReader& aReader) {
  TzvComponent::LoadSettingsFromStream(aReader);
  // Checked before Clear, so a stream of another format leaves the present aliases in place.
  if (aReader.ReadInteger() != 1) zvcRaise(zvrcIncompatibleStream);
  Clear();
  aReader.ReadListBegin();
  while (!aReader.EndOfList()) {
    const TzvString name = aReader.ReadString();
    const TzvString path = aReader.ReadString();
    Add(name, path, false);
  }
  aReader.ReadListEnd();
}

// Orders aliases without regard to ASCII case, which makes every lookup in the map ignore case:
// "Main" and "MAIN" are one key. When one name is the beginning of the other, the shorter comes
// first. It must remain a strict ordering, since the map takes two keys as equal when neither is
// less.
bool TzvSimpleAliasHandler::TzvAliasLess::operator()(const TzvString& a, const TzvString& b) const noexcept {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = AsciiLower(a[i]), y = AsciiLower(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

TzvSimpleAliasHandler::~TzvSimpleAliasHandler() { Clear(); }

void TzvSimpleAliasHandler::Clear() { sahList.clear(); }

TzvResult TzvSimpleAliasHandler::Add(const TzvString& aAlias, const TzvString& aPath, bool aEnforce) {
  TzvListWriteLock lock(*zvcDependentListLock());
  if (sahList.count(aAlias) != 0) return zvrcNameNotUnique;
  // The folder is created before the entry, so a failure here leaves the list as it was. The write
  // lock is held during this disk access.
  if (aEnforce) {
    const TzvResult r = zvEnforceAliasFolder(aPath);
    if (r != 0) return r;
  }
  auto item = std::make_unique<TzvAliasItem>();
  item->Path = aPath;
  sahList.emplace(aAlias, std::move(item));
  return 0;
}

TzvResult TzvSimpleAliasHandler::Delete(const TzvString& aAlias) {
  TzvListWriteLock lock(*zvcDependentListLock());
  auto it = sahList.find(aAlias);
  if (it == sahList.end()) return zvrcUnknownDatabase;
  sahList.erase(it);
  return 0;
}

// An empty new path keeps the present one, and an empty or identical new name keeps the alias and
// changes its path in place. A real rename is a Delete followed by an Add under the lock taken
// here, so that lock must let its own thread enter again.
TzvResult TzvSimpleAliasHandler::Modify(const TzvString& aAlias, const TzvString& aNewName, const TzvString& aNewPath,
                                        bool aEnforce) {
  TzvListWriteLock lock(*zvcDependentListLock());
  auto it = sahList.find(aAlias);
  TzvString path = aNewPath;
  if (path.empty()) {
    if (it == sahList.end()) return zvrcUnknownDatabase;
    // Copied out now, because Delete destroys the item that holds the path before Add needs it.
    path = it->second->Path;
  }
  if (!aNewName.empty() && aNewName != aAlias) {
    if (sahList.count(aNewName) != 0) return zvrcNameNotUnique;
    TzvResult r = Delete(aAlias);
    if (r == 0) r = Add(aNewName, path, aEnforce);
    return r;
  }
  if (it == sahList.end()) return zvrcUnknownDatabase;
  if (aEnforce) {
    const TzvResult r = zvEnforceAliasFolder(path);
    if (r != 0) return r;
  }
  it->second->Path = path;
  return 0;
}

// Appends to aList without emptying it first. The descriptors are copies owned by the caller, so
// they stay valid after the lock is released and the aliases change.
TzvResult TzvSimpleAliasHandler::GetList(std::vector<std::unique_ptr<TzvAliasDescriptor>>& aList) {
  TzvListWriteLock lock(*zvcDependentListLock());
  for (const auto& [name, item] : sahList) {
    auto d = std::make_unique<TzvAliasDescriptor>();
    d->adAlias = name;
    d->adPath = item->Path;
    aList.push_back(std::move(d));
  }
  return 0;
}

// aPath is left untouched when the alias is unknown.
TzvResult TzvSimpleAliasHandler::GetPath(const TzvString& aAlias, TzvString& aPath) {
  TzvListWriteLock lock(*zvcDependentListLock());
  auto it = sahList.find(aAlias);
  if (it == sahList.end()) return zvrcUnknownDatabase;
  aPath = it->second->Path;
  return 0;
}

// ---- the engine: construction and properties -------------------------------------------------------------------------

TzvServerEngine::TzvServerEngine(TzvComponent* aOwner) : TzvBaseServerEngine(aOwner) {
  seServerGuid = zvCreateGuid();
  SetAliasHandler(seCreateAliasHandler());
  // An engine used without its start call (embedded drivers, tools) sorts with the merge sort as well.
  if (DefaultSortEngineClass == nullptr) zvInstallMergeSortEngine();
}

TzvServerEngine::~TzvServerEngine() {
  // The timer thread goes first, because its tick works on the folders, the inactive lists and the
  // buffer manager that are taken down next.
  if (seCleanupThread != nullptr) {
    seCleanupThread->Free();
    seCleanupThread = nullptr;
  }
  // Folders still open (an engine that was never stopped) go with the engine.
  seFreeAllFolders();
  seFreeBufferManager();
  // The SQL engine is unlinked but not freed: the engine just refers to it, while the alias
  // handler below is owned and freed. Both fields are cleared before the unlinking, so an unlink
  // notice arriving during it no longer matches them in HandleNotification.
  if (seSqlEngine != nullptr) {
    TzvComponent* sql = seSqlEngine;
    seSqlEngine = nullptr;
    UnlinkComponent(sql);
  }
  if (seAliasHandler != nullptr) {
    TzvBaseAliasHandler* handler = seAliasHandler;
    seAliasHandler = nullptr;
    UnlinkComponent(handler);
    handler->Free();
  }
}

void TzvServerEngine::RegisterClasses() {
  TzvRegisterableComponent::RegisterClass<TzvServerEngine>();
}

void TzvServerEngine::UnregisterClasses() {
  TzvRegisterableComponent::UnregisterClass<TzvServerEngine>();
}

TzvBaseAliasHandler* TzvServerEngine::seCreateAliasHandler() { return new TzvSimpleAliasHandler(nullptr); }

const TzvComponentExceptionClass* TzvServerEngine::bseGetExceptionClass() { return &zvServerEngineExceptionClass; }

// Takes ownership of aValue in every case. If the state check throws, the new handler is freed
// before the exception goes on, so the caller must not use or free it afterwards. The old handler
// is freed once it is replaced.
void TzvServerEngine::SetAliasHandler(TzvBaseAliasHandler* aValue) {
  if (aValue == seAliasHandler) return;
  try {
    EnsureInactive();
  } catch (...) {
    if (aValue != nullptr) aValue->Free();
    throw;
  }
  if (seAliasHandler != nullptr) {
    TzvBaseAliasHandler* old = seAliasHandler;
    seAliasHandler = nullptr;
    UnlinkComponent(old);
    old->Free();
  }
  seAliasHandler = aValue;
  if (aValue != nullptr) {
    aValue->SetDisplayName(u"Aliases");
    aValue->SetName(Name().empty() ? TzvString() : Name() + u"_AliasHandler");
    LinkComponent(aValue);
  }
}

void TzvServerEngine::SetName(const TzvString& aName) {
  TzvComponent::SetName(aName);
  // The handler's name follows the engine's: "Srv" gives "Srv_AliasHandler", and an empty name
  // clears it.
  if (seAliasHandler != nullptr) seAliasHandler->SetName(aName.empty() ? TzvString() : aName + u"_AliasHandler");
}

void TzvServerEngine::SetServerName(const TzvString& aValue) {
  EnsureInactive();
  seServerName = aValue;
}

void TzvServerEngine::SetMaxRAM(int32_t aValue) {
  // An unchanged value returns before the state check, so setting the current value again works in
  // any state. Values below 1 let scInitialize work out the limit from the physical memory.
  if (aValue == seMaxRAM) return;
  EnsureInactive();
  seMaxRAM = aValue;
}

void TzvServerEngine::SetTempStorePath(const TzvString& aValue) {
  if (aValue == seTempStorePath) return;
  EnsureInactive();
  seTempStorePath = aValue;
}

// A negative size is worked out in scInitialize from the free space; 0 is taken as given.
void TzvServerEngine::SetTempStoreSize(int32_t aValue) {
  if (aValue == seTempStoreSize) return;
  EnsureInactive();
  seTempStoreSize = aValue;
}

void TzvServerEngine::SetOptions(TzvServerEngineOptions aValue) {
  EnsureInactive();
  seOptions = aValue;
}

void TzvServerEngine::SetSqlEngine(TzvBaseSqlEngine* aValue) {
  if (aValue == seSqlEngine) return;
  EnsureInactive();
  // The previous SQL engine is unlinked and stays alive, since its owner is elsewhere.
  if (seSqlEngine != nullptr) {
    TzvComponent* old = seSqlEngine;
    seSqlEngine = nullptr;
    UnlinkComponent(old);
  }
  seSqlEngine = aValue;
  if (aValue != nullptr) LinkComponent(aValue);
}

void TzvServerEngine::SetTableExtension(const TzvString& aValue) {
  if (aValue == seTableExtension) return;
  EnsureInactive();
  if (zvCheckValidIdent(aValue, zvrcInvalidFileExtension, false, false) != 0) zvcRaise(zvrcInvalidFileExtension);
  seTableExtension = aValue;
}

// ---- simple answers --------------------------------------------------------------------------------------------------

bool TzvServerEngine::IsDependentOn(TzvComponent* aOther) {
  if (aOther != nullptr && aOther == seSqlEngine) return true;
  return TzvBaseServerEngine::IsDependentOn(aOther);
}

void TzvServerEngine::HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) {
  if (aNotifyOp == zvnoUnlink && aSender != nullptr &&
      (aSender == seAliasHandler || aSender == static_cast<TzvComponent*>(seSqlEngine))) {
    // The engine is made inactive while both fields are still set, because scStopping calls
    // PrepareShutdown through seSqlEngine. Clearing the field first would skip that call.
    if (State() != TzvState::zvsInactive) ChangeState(TzvState::zvsInactive);
    if (aSender == seAliasHandler) seAliasHandler = nullptr;
    if (aSender == static_cast<TzvComponent*>(seSqlEngine)) seSqlEngine = nullptr;
  }
  TzvBaseServerEngine::HandleNotification(aSender, aNotifyOp, aData);
}

void TzvServerEngine::LastSessionClosed() {
  TzvBaseServerEngine::LastSessionClosed();
  // The results of both calls are dropped: what cannot be closed now stays open and is left to the
  // timer's cleanup.
  if (seOptions.Has(TzvServerEngineOption::seoCloseAllWhenInactive)) {
    seCloseInactiveTables();
    seCloseInactiveFolders();
  }
}

int32_t TzvServerEngine::CreateInstanceByName(TzvAbstractServerObject* aSession, const TzvString& aName,
                                              const TzvGuid& aClassID, IzvInterface* aOuter,
                                              TzvInterfaceID aInterfaceID, TzvRef<IzvInterface>& aInterface) {
  if (SameTextIC(aName, u"<AliasHandler>")) {
    // Cleared before the handler is tested, so the caller does not keep an old interface when the
    // answer is an error.
    aInterface = nullptr;
    if (seAliasHandler == nullptr) return zvE_NOINTERFACE;
    return seAliasHandler->zvcCreateInstance(aSession, aClassID, aOuter, aInterfaceID, aInterface);
  }
  if (SameTextIC(aName, u"<Registry>")) {
    // No factory registry of the remote-invocation framework is installed in this process.
    aInterface = nullptr;
    return zvE_NOTIMPL;
  }
  return TzvBaseServerEngine::CreateInstanceByName(aSession, aName, aClassID, aOuter, aInterfaceID, aInterface);
}

TzvString TzvServerEngine::GetDisplayOnlyValue(const TzvString& aValueName) {
  if (SameTextIC(aValueName, u"ServerEngine Version")) return Version();
  if (SameTextIC(aValueName, u"ActiveOptions")) {
    TzvString text = u", SecureServer, ZV_PROTECT_SERVER_ON_CRITICAL_ERROR";
    if (zvDisable30900LocaleFixes) text += u", Disable30900LocaleFixes";
    // Each entry is written with a leading comma and blank; dropping the first two characters
    // removes the separator in front of the first entry.
    return text.substr(2);
  }
  return TzvBaseServerEngine::GetDisplayOnlyValue(aValueName);
}

// ---- sessions --------------------------------------------------------------------------------------------------------

TzvAbstractSession* TzvServerEngine::seCreateSession(const TzvString& aUserName, const TzvString& aPassword,
                                                     const TzvString& aConnectedFrom, uint32_t aTimeout,
                                                     int32_t aClientVersion) {
  return zvCreateServerObject<TzvServerSession>(this, aTimeout, aUserName, aPassword, aConnectedFrom, aClientVersion);
}

TzvResult TzvServerEngine::seSessionOpenPrim(TzvAbstractSession*& aSession, const TzvString& aUserName,
                                             const TzvString& aPassword, const TzvString& aConnectedFrom,
                                             uint32_t aTimeout, int32_t aClientVersion) {
  aSession = nullptr;
  // After a fatal exception no further session is created. SessionOpenEx recognises this code
  // together with the flag and puts the stored error message in its place.
  if (zvFatalExceptionFlag.load()) return zvrcTransactionCorrupt;
  aSession = seCreateSession(aUserName, aPassword, aConnectedFrom, aTimeout, aClientVersion);
  if (aSession == nullptr) return zvrcCapabilityNotSupported;
  return 0;
}

TzvResult TzvServerEngine::SessionOpenEx(TzvAbstractSession*& aSession, const TzvString& aUserName,
                                         const TzvString& aPassword, const TzvString& aConnectedFrom,
                                         uint32_t aTimeout, int32_t aClientVersion) {
  aSession = nullptr;
  // Stands outside the try block, so an exception from here reaches the caller as such, while
  // failures further down come back as result codes.
  EnsureStarted();
  TzvAbstractSession* session = nullptr;
  try {
    zvSetTimeout(aTimeout, false);
    TzvResult r = seSessionOpenPrim(session, aUserName, aPassword, aConnectedFrom, aTimeout, aClientVersion);
    // The missing session and the flag are tested along with the code, so the same code from
    // another cause is returned as it is. The exception raised here is caught below and turned
    // into a result.
    if (r == zvrcTransactionCorrupt && session == nullptr && zvFatalExceptionFlag.load())
      zvcRaise(zvrcTransactionCorrupt, TzvString(zvFatalErrorMessage));
    // Authentication is needed when either the engine option or the session itself asks for it. A
    // session that has not passed is freed, and the caller gets one code for a wrong user and a
    // wrong password alike.
    if (r == 0 && session != nullptr &&
        (seOptions.Has(TzvServerEngineOption::seoIsSecure) || session->MustBeAuthenticated()) &&
        !session->Authenticated()) {
      TzvAbstractSession* s = session;
      // Cleared before Free, so that the catch block does not free the session a second time if
      // Free throws.
      session = nullptr;
      s->Free();
      return zvrcUnknownUserOrPassword;
    }
    if (r != 0 && session != nullptr) {
      session->Free();
      session = nullptr;
    }
    // The caller's variable is set at the very end; on the rejected and failed paths it stays null
    // and does not point to a freed session.
    aSession = session;
    return r;
  } catch (...) {
    if (session != nullptr) session->Free();
    return bseConvertException(std::current_exception(), nullptr);
  }
}

// ---- settings --------------------------------------------------------------------------------------------------------

void TzvServerEngine::GetConfigSettings(TzvBaseSettings& aSettings) {
  TzvBaseServerEngine::GetConfigSettings(aSettings);
  aSettings.AddSetting(
      new TzvSetting(u"ServerName", TzvVariant(TzvString(u"Zorvane")), TzvSettingType::zvstString, u"ServerName"));
  TzvBaseSetting* maxRam =
      aSettings.AddSetting(new TzvSetting(u"MaxRam", TzvVariant(int32_t(-1)), TzvSettingType::zvstInteger, u"MaxRam"));
  // -1 stands for a limit worked out at start; the upper bound is 131072 MB, which is 128 GB.
  maxRam->SetMin(TzvVariant(int32_t(-1)));
  maxRam->SetMax(TzvVariant(int32_t(131072)));
  TzvBaseSetting* tss = aSettings.AddSetting(
      new TzvSetting(u"TempStoreSize", TzvVariant(int32_t(-1)), TzvSettingType::zvstInteger, u"TempStoreSize"));
  tss->SetMin(TzvVariant(int32_t(-1)));
  aSettings.AddSetting(
      new TzvSetting(u"TempStorePath", TzvVariant(TzvString()), TzvSettingType::zvstString, u"TempStorePath"));
  TzvBaseSetting* journal = aSettings.AddSetting(new TzvSetting(
      u"JournalEngineClass", TzvVariant(TzvString()), TzvSettingType::zvstString, u"JournalEngineClass"));
  journal->SetValueList(u"Tzv1xRollbackJournalEngine,Tzv1xJournalEngine,Tzv1xCommitJournalEngine");
  journal->SetEnforceValues(true);
  TzvBaseSetting* options = aSettings.AddSetting(
      new TzvSetting(u"Options", TzvVariant(TzvString()), TzvSettingType::zvstMultiOption, u"Options"));
  // The same options in the same order as kOptionNames, without the "seo" prefix. A new option
  // must be added to both.
  options->SetValueList(u"ReadOnly,ForceFailSafe,CloseInactiveFolders,CloseInactiveTables,InMemOnly,IsSecure,"
                        u"VerifyTableNames,CloseAllWhenInactive,KeepSessionStats");
  TzvBaseSetting* active = aSettings.AddSetting(
      new TzvSetting(u"ActiveOptions", TzvVariant(TzvString()), TzvSettingType::zvstCaption, u"ActiveOptions"));
  active->SetLabel(u"Active Options");
  aSettings.AddSetting(new TzvSetting(u"ServerEngine Version", TzvVariant(Version()), TzvSettingType::zvstCaption,
                                      u"ServerEngine Version"));
  // On by default: new shared content requests queue behind a pending writer (off: they pass it).
  aSettings.AddSetting(new TzvSetting(u"ContentLockWriterPriority", TzvVariant(true), TzvSettingType::zvstBoolean,
                                      u"ContentLockWriterPriority"));
  aSettings.AddSetting(
      new TzvSetting(u"DataFolders", TzvVariant(TzvString()), TzvSettingType::zvstString, u"DataFolders"));
  aSettings.AddSetting(
      new TzvSetting(u"BlobFileFolder", TzvVariant(TzvString()), TzvSettingType::zvstString, u"BlobFileFolder"));
  // The default keys of password-less encrypted tables: secrets, stored wrapped, read only from the configuration.
  for (const char16_t* key : {u"DefaultTableKey", u"DefaultServerTableKey"})
    aSettings.AddSetting(new TzvSetting(key, TzvVariant(TzvString()), TzvSettingType::zvstPasswordString, key));
}

void TzvServerEngine::SaveConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvBaseServerEngine::SaveConfig(aConfig);
  aConfig.SetValue(u"ServerName", TzvVariant(seServerName));
  aConfig.SetValue(u"MaxRAM", TzvVariant(seMaxRAM));
  aConfig.SetValue(u"TempStorePath", TzvVariant(seTempStorePath));
  aConfig.SetValue(u"DataFolders", TzvVariant(seDataFolders));
  aConfig.SetValue(u"BlobFileFolder", TzvVariant(seBlobFileFolder));
  aConfig.SetValue(u"TempStoreSize", TzvVariant(seTempStoreSize));
  aConfig.SetValue(u"JournalEngineClass", TzvVariant(zvJournalEngineClassName()));
  aConfig.SetValue(u"ContentLockWriterPriority", TzvVariant(zvContentLockWriterPriority()));
  // Read before OptionsCount is overwritten below, because it tells how many numbered entries an
  // earlier save left behind. With 4 old entries and 2 options now set, Options1 and Options2 are
  // written and Options3 and Options4 emptied.
  const int32_t oldCount = std::max(0, VariantInt(aConfig.GetValue(u"OptionsCount", TzvVariant(int32_t(0))), 0));
  int32_t count = 0;
  for (int k = 0; k < zvServerEngineOptionCount; ++k)
    if (seOptions.Has(static_cast<TzvServerEngineOption>(k))) {
      ++count;
      aConfig.SetValue(u"Options" + zvIntToDecStr(count), TzvVariant(TzvString(kOptionNames[k])));
    }
  // Only the entries beyond the new count are cleared: the others were just written (clearing them first made two
  // writes of every entry, each a commit of its own in the settings table).
  for (int32_t k = count + 1; k <= oldCount; ++k)
    aConfig.SetValue(u"Options" + zvIntToDecStr(k), TzvVariant(TzvString()));
  aConfig.SetValue(u"OptionsCount", TzvVariant(count));
  // The options are stored a second time as a bit mask. NewOptionsLogic = 1 tells LoadConfig to
  // read this mask and not the numbered names.
  aConfig.SetValue(u"Options", TzvVariant(int32_t(seOptions.Mask())));
  aConfig.SetValue(u"NewOptionsLogic", TzvVariant(int32_t(1)));
  aConfig.SetValue(u"ServerEngine Version", TzvVariant(Version()));
}

namespace {

void LoadDefaultTableKeys(TzvBaseComponentConfiguration& aConfig) {
  // False stands for the default key of ordinary tables and true for that of server tables, both
  // in the name read and in the call below.
  for (const bool server : {false, true}) {
    TzvString key = VariantText(aConfig.GetValue(server ? u"DefaultServerTableKey" : u"DefaultTableKey",
                                                 TzvVariant(TzvString())));
    // Overwrites this local copy of the key when the pass ends, also when setting the key throws.
    // It is declared after the key and so destroyed before it, while the text still exists.
    struct TWipe {
      TzvString& Text;
      ~TWipe() { std::fill(Text.begin(), Text.end(), u'\0'); }
    } wipe{key};
    zvseSetDefaultTableKey(server, key);
  }
}

} // namespace

void TzvServerEngine::LoadConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvBaseServerEngine::LoadConfig(aConfig);
  // The current value is handed in as the default, so a missing entry changes nothing; the
  // settings below work the same way. SetServerName checks the state without comparing values, so
  // the engine must be inactive for a load.
  SetServerName(VariantText(aConfig.GetValue(u"ServerName", TzvVariant(seServerName))));
  SetMaxRAM(VariantInt(aConfig.GetValue(u"MaxRAM", TzvVariant(seMaxRAM)), seMaxRAM));
  SetTempStorePath(VariantText(aConfig.GetValue(u"TempStorePath", TzvVariant(seTempStorePath))));
  SetDataFolders(VariantText(aConfig.GetValue(u"DataFolders", TzvVariant(seDataFolders))));
  SetBlobFileFolder(VariantText(aConfig.GetValue(u"BlobFileFolder", TzvVariant(seBlobFileFolder))));
  SetTempStoreSize(VariantInt(aConfig.GetValue(u"TempStoreSize", TzvVariant(seTempStoreSize)), seTempStoreSize));
  // A registered journal engine class becomes the process-wide one; any other name is ignored.
  bool found = false;
  if (TzvClassRef journal = JournalClassByName(
          VariantText(aConfig.GetValue(u"JournalEngineClass", TzvVariant(zvJournalEngineClassName()))), found))
    zvSetJournalEngineClass(journal);
  zvSetContentLockWriterPriority(
      VariantFlag(aConfig.GetValue(u"ContentLockWriterPriority", TzvVariant(true)), true));
  // Config-only: never saved, streamed or shown; a missing key restores the built-in one.
  LoadDefaultTableKeys(aConfig);
  // A store that holds no options at all (a settings file written by hand with other sections only) leaves the
  // engine's options as they are: it must not turn the secure and fail-safe defaults off by saying nothing.
  if (aConfig.GetValue(u"NewOptionsLogic", TzvVariant()).IsEmpty() &&
      aConfig.GetValue(u"OptionsCount", TzvVariant()).IsEmpty())
    return;
  TzvServerEngineOptions options;
  if (VariantInt(aConfig.GetValue(u"NewOptionsLogic", TzvVariant(int32_t(0))), 0) == 1) {
    const int32_t mask = VariantInt(aConfig.GetValue(u"Options", TzvVariant(int32_t(0))), 0);
    // Keeps the nine bits that belong to known options and drops others a stored number may carry.
    options = TzvServerEngineOptions::FromMask(static_cast<uint16_t>(mask & 0x1FF));
  } else {
    const int32_t count = VariantInt(aConfig.GetValue(u"OptionsCount", TzvVariant(int32_t(0))), 0);
    // Entries are numbered from 1. The bound of 1024 keeps a huge stored count from causing a huge
    // number of lookups, and names that are not known are passed over.
    for (int32_t k = 1; k <= count && k <= 1024; ++k) {
      TzvServerEngineOption o;
      if (zvServerEngineOptionByName(VariantText(aConfig.GetValue(u"Options" + zvIntToDecStr(k), TzvVariant())), o))
        options.Include(o);
    }
  }
  // Set directly, because SetServerName above has already made sure that the engine is inactive.
  seOptions = options;
}

void TzvServerEngine::SaveSettingsToStream(TzvWriter& aWriter) {
  TzvBaseServerEngine::SaveSettingsToStream(aWriter);
  // Format number, followed by fields whose order LoadSettingsFromStream repeats exactly. The data
  // folders, the BLOB file folder and the writer priority are not written here; SaveConfig covers
  // them.
  aWriter.WriteInteger(int32_t(1));
  aWriter.WriteString(seServerName);
  aWriter.WriteInteger(seMaxRAM);
  aWriter.WriteInteger(seTempStoreSize);
  aWriter.WriteString(seTempStorePath);
  aWriter.WriteString(zvJournalEngineClassName());
  aWriter.WriteListBegin();
  for (int k = 0; k < zvServerEngineOptionCount; ++k)
    if (seOptions.Has(static_cast<TzvServerEngineOption>(k))) aWriter.WriteString(kOptionNames[k]);
  aWriter.WriteListEnd();
}

void TzvServerEngine::LoadSettingsFromStream(TzvReader& aReader) {
  TzvBaseServerEngine::LoadSettingsFromStream(aReader);
  if (aReader.ReadInteger() != 1) zvcRaise(zvrcIncompatibleStream);
  SetServerName(aReader.ReadString());
  SetMaxRAM(aReader.ReadInteger());
  SetTempStoreSize(aReader.ReadInteger());
  SetTempStorePath(aReader.ReadString());
  const TzvString journalName = aReader.ReadString();
  // An empty name (what a process without a journal class writes) leaves the class unchanged; a name that is not
  // registered fails the load; a registered class that is no journal engine is ignored.
  if (!journalName.empty()) {
    bool found = false;
    const TzvClassRef journal = JournalClassByName(journalName, found);
    if (!found) zvcRaise(u"Class \"%s\" not found", {journalName});
    if (journal != nullptr) zvSetJournalEngineClass(journal);
  }
  // Starts empty, so the stream decides all options: an empty list turns every one off, unlike a
  // configuration without option entries, which leaves them alone. Unknown names are read and
  // skipped.
  TzvServerEngineOptions options;
  aReader.ReadListBegin();
  while (!aReader.EndOfList()) {
    TzvServerEngineOption o;
    if (zvServerEngineOptionByName(aReader.ReadString(), o)) options.Include(o);
  }
  aReader.ReadListEnd();
  SetOptions(options);
}

// ---- statistics ------------------------------------------------------------------------------------------------------

void TzvServerEngine::GetStatsCaptions(TzvStringList& aList) {
  // Captions and values are matched by position. This order (six engine entries, the buffer
  // manager's, ten for the thread pool, the base class's) must stay the same in GetStatsValues.
  for (const char16_t* c : {u"Executing Statements", u"Executed Statements", u"Active Folders", u"Inactive Folders",
                            u"Active Tables", u"Inactive Tables"})
    aList.Add(c);
  TzvBufferManager::GetStatsCaptions(aList);
  for (const char16_t* c :
       {u"ThreadPool.WorkerThreadCount", u"ThreadPool.IdleWorkerThreadCount", u"ThreadPool.QueuedRequestCount",
        u"ThreadPool.RetiredWorkerThreadCount", u"ThreadPool.AverageCPUUsage", u"ThreadPool.CurrentCPUUsage",
        u"ThreadPool.ThreadSuspended", u"ThreadPool.LastSuspendTick", u"ThreadPool.LastThreadCreationTick",
        u"ThreadPool.LastQueuedRequestCount"})
    aList.Add(c);
  TzvBaseServerEngine::GetStatsCaptions(aList);
}

void TzvServerEngine::GetStatsValues(TzvStringList& aList) {
  const int64_t folders = seFolderCount.load(), inactiveFolders = seInactiveFoldersCount.load();
  const int64_t tables = seTableCount.load(), inactiveTables = seInactiveTablesCount.load();
  // Active counts are the total less the inactive ones: 5 open folders with 2 on the inactive list
  // are shown as 3 active and 2 inactive.
  for (int64_t v : {seExecutingStatements.Sum(), seExecutedStatements.Sum(),
                    folders - inactiveFolders, inactiveFolders, tables - inactiveTables, inactiveTables})
    aList.Add(zvIntToStr(v));
  if (seBufferManager != nullptr)
    seBufferManager->GetStatsValues(aList);
  else
    TzvBufferManager::GetStatsValuesStatic(aList);
  // No general worker thread pool exists in this process: its ten values read 0.
  for (int i = 0; i < 10; ++i)
    aList.Add(zvIntToStr(int64_t(0)));
  TzvBaseServerEngine::GetStatsValues(aList);
}

// ---- life cycle ------------------------------------------------------------------------------------------------------

void TzvServerEngine::seFreeBufferManager() noexcept {
  TzvBufferManager* bm = seBufferManager;
  // The field is cleared before the object is freed, so calling this again does nothing. Both
  // scDeactivate and the destructor call it.
  seBufferManager = nullptr;
  if (bm != nullptr) bm->Free();
}

// Turns the settings into effective values and builds the buffer manager from them. On a machine
// with 16384 MB, automatic sizing gives a cache limit of 13108 MB; with 300 GiB free, the
// temporary store gets min(131080, 102400) = 102400 MB unless the largest file size lowers it.
void TzvServerEngine::scInitialize() {
  TzvString tempFolder = TrimBlanks(seTempStorePath);
  if (tempFolder.empty()) tempFolder = zvSystemTempFolder();

  int64_t limit = seMaxRAM;
  if (limit < 1) {
    TzvMemoryStatusEx status;
    if (!zvGlobalMemoryStatusEx(status) || status.ullTotalPhys == 0)
      zvcRaise(u"The physical memory size cannot be read");
    limit = zvComputeCacheLimitMB(status.ullTotalPhys);
  }
  int64_t size = seTempStoreSize;
  if (size < 0) {
    // Stays 0 if the free space cannot be read, so that failure does not keep the engine from
    // starting.
    size = 0;
    uint64_t available = 0;
    bool haveFree;
    // A source set from outside replaces the question to the file system, which allows sizing with
    // given figures; MaxFileSizeSource does the same for the largest file.
    if (FreeSpaceSource) {
      haveFree = FreeSpaceSource(tempFolder, available);
    } else {
      struct statvfs st {};
      haveFree = statvfs(zvStringToUtf8(tempFolder).c_str(), &st) == 0;
      // f_bavail counts the blocks open to ordinary users, without those reserved for root. It is
      // widened before the multiplication, as 2000000 blocks of 4096 bytes already exceed 32 bits.
      if (haveFree) available = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    }
    if (haveFree) {
      const int64_t largest = MaxFileSizeSource ? MaxFileSizeSource(tempFolder) : zvCalcMaxFileSize(tempFolder);
      size = zvComputeTempStoreSizeMB(limit, available, largest);
    }
  }
  // Must come before the casts to 32 bits below. The effective fields are not touched when it
  // raises.
  if (limit > INT32_MAX || size > INT32_MAX) zvcRaise(u"The block cache or temporary store size is out of range");

  seEffectiveTempFolder = tempFolder;
  seEffectiveCacheLimit = static_cast<int32_t>(limit);
  seEffectiveTempStoreSize = static_cast<int32_t>(size);
  seBufferManager = new TzvBufferManager(tempFolder);
  try {
    seBufferManager->SetMaxRAM(static_cast<int32_t>(limit));
    seBufferManager->SetTempStoreSize(static_cast<int32_t>(size));
    TzvBaseServerEngine::scInitialize();
  } catch (...) {
    // If the sizes are refused or the base class fails, the new buffer manager is taken down
    // again, so a later start does not find one left over.
    seFreeBufferManager();
    throw;
  }
}

void TzvServerEngine::scDeactivate() {
  TzvBaseServerEngine::scDeactivate();
  // Open tables keep their files in the block cache: their folders go before it.
  seFreeAllFolders();
  seFreeBufferManager();
  seExecutedStatements.Store(0);
}

void TzvServerEngine::scStarting() {
  TzvBaseServerEngine::scStarting();
  // Sorts (physical table sorts, the SQL layer's ORDER BY) use the merge sort unless a class was installed before.
  if (DefaultSortEngineClass == nullptr) zvInstallMergeSortEngine();
  // Started after the base class has done its part. The callback holds a plain pointer to the
  // engine, so the thread has to be gone before the engine is; scStopping and the destructor both
  // free it.
  seCleanupThread = zvCreateThread<TzvSimpleTimerThread>(
      kCleanupIntervalMs,
      [this](TzvThread*) {
        try {
          seCleanupTick();
        } catch (...) {
          // A failed free ends this tick only; the next tick tries again.
        }
      },
      zvtpHighest);
}

void TzvServerEngine::scStopping() {
  // Comes first so that no tick frees folders or tables while the shutdown below does the same.
  // The field is cleared before Free, so the destructor does not free the thread again.
  if (seCleanupThread != nullptr) {
    TzvSimpleTimerThread* t = seCleanupThread;
    seCleanupThread = nullptr;
    t->Free();
  }
  if (seSqlEngine != nullptr) seSqlEngine->PrepareShutdown();
  TzvBaseServerEngine::scStopping();
  seFreeAllFolders();
  seExecutedStatements.Store(0);
}

// ---- folder registry and inactive lists ------------------------------------------------------------------------------

bool TzvServerEngine::seFolderAdd(const TzvString& aPath, TzvServerFolder* aFolder) {
  bool added = false;
  {
    TzvPadlockGuard guard(seFoldersPadlock);
    added = seFolders.emplace(aPath, aFolder).second;
  }
  // A folder opened inside (or around) the folder of file BLOBs turns file BLOBs off.
  if (added && !zvFileBlobFolder.empty()) seApplyBlobFileFolder();
  return added;
}

namespace {

// The absolute, normalised form of a folder (symbolic links resolved as far as the folder exists).
std::string zvBlobFolderCanonical(const TzvString& aFolder) {
  std::error_code error;
  std::filesystem::path path = std::filesystem::weakly_canonical(std::filesystem::absolute(
                                                                     zvStringToUtf8(aFolder), error), error);
  if (error) return std::string();
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// True when one folder is the other or lies in it.
bool zvBlobFoldersOverlap(const std::string& aOne, const std::string& aOther) {
  if (aOne.empty() || aOther.empty()) return true;
  // The character after the common beginning must be a slash: "/data/db/x" lies in "/data/db", but
  // "/data/db2" does not. The root needs a case of its own, because in "/data" the character after
  // "/" is a 'd'.
  auto inside = [](const std::string& aInner, const std::string& aOuter) {
    return aInner == aOuter || aOuter == "/" ||
           (aInner.size() > aOuter.size() && aInner.compare(0, aOuter.size(), aOuter) == 0 &&
            aInner[aOuter.size()] == '/');
  };
  return inside(aOne, aOther) || inside(aOther, aOne);
}

} // namespace

// Works out the folder for file BLOBs; an empty result turns them off. The configured folder is
// used when it can be resolved and overlaps neither a configured data folder nor an opened one.
void TzvServerEngine::seApplyBlobFileFolder() {
  TzvString applied;
  if (!seBlobFileFolder.empty()) {
    const std::string folder = zvBlobFolderCanonical(seBlobFileFolder);
    bool overlaps = folder.empty();
    std::vector<TzvString> dataFolders;
    for (const TzvString& d : zvDataFolderList(seDataFolders)) dataFolders.push_back(d);
    {
      // The opened paths are copied under the padlock and compared after it is released, so
      // resolving them on disk does not hold up other threads. Paths starting with '#' are left
      // out of the comparison.
      TzvPadlockGuard guard(seFoldersPadlock);
      for (const auto& [path, opened] : seFolders)
        if (!path.empty() && path[0] != u'#') dataFolders.push_back(path);
    }
    for (const TzvString& d : dataFolders)
      if (!overlaps && zvBlobFoldersOverlap(folder, zvBlobFolderCanonical(d))) overlaps = true;
    if (!overlaps) applied = zvUtf8ToString(folder);
  }
  // Written only when it changes: engines read it without a lock.
  if (zvFileBlobFolder != applied) zvFileBlobFolder = applied;
}

void TzvServerEngine::seFolderRemove(TzvServerFolder* aFolder) {
  TzvPadlockGuard guard(seFoldersPadlock);
  auto it = seFolders.find(aFolder->Path());
  // Erases the entry if it holds this very object. A folder whose seFolderAdd was refused thus
  // cannot remove the one registered under the same path.
  if (it != seFolders.end() && it->second == aFolder) seFolders.erase(it);
}

TzvServerFolder* TzvServerEngine::seFolderFind(const TzvString& aPath) {
  TzvPadlockGuard guard(seFoldersPadlock);
  auto it = seFolders.find(aPath);
  return it == seFolders.end() ? nullptr : it->second;
}

int32_t TzvServerEngine::seFoldersListCount() {
  TzvPadlockGuard guard(seFoldersPadlock);
  return static_cast<int32_t>(seFolders.size());
}

void TzvServerEngine::seFreeFolder(TzvServerFolder* aFolder) { aFolder->Free(); }

void TzvServerEngine::seFreeAllFolders() {
  // Held over the whole loop, while the failure path calls seFolderRemove, which enters it again:
  // the padlock must allow this to the thread that owns it.
  TzvPadlockGuard guard(seFoldersPadlock);
  while (!seFolders.empty()) {
    // Looked up afresh on each pass, because a freed folder leaves the map and an iterator kept
    // from before would be invalid. The loop ends only because every folder drops out of the
    // registry, by its destruction or by the catch block.
    TzvServerFolder* folder = seFolders.rbegin()->second;
    try {
      seFreeFolder(folder);
    } catch (...) {
      // The folder stays alive but leaves the registry so that the loop ends; the failure is logged.
      seFolderRemove(folder);
      bseConvertException(std::current_exception(), nullptr);
    }
  }
}

namespace {

// The members through which a folder or a root table sits on its inactive list.
template <class T> struct TzvInactiveLinks {
  TDateTime T::*Since;
  T* T::*Prev;
  T* T::*Next;
  bool T::*InList;
};

constexpr TzvInactiveLinks<TzvServerFolder> kFolderLinks{
    &TzvServerFolder::sfInactiveSince, &TzvServerFolder::sfInactivePrev, &TzvServerFolder::sfInactiveNext,
    &TzvServerFolder::sfInInactiveList};
constexpr TzvInactiveLinks<TzvServerRootTable> kTableLinks{
    &TzvServerRootTable::srtInactiveSince, &TzvServerRootTable::srtInactivePrev, &TzvServerRootTable::srtInactiveNext,
    &TzvServerRootTable::srtInInactiveList};

// Appends at the tail stamped aNow; an item already on the list stays where it is.
template <class T>
void InactiveAppend(const TzvInactiveLinks<T>& L, T*& aHead, T*& aTail, std::atomic<int32_t>& aCount, T* aItem,
                    TDateTime aNow) noexcept {
  if (aItem->*L.InList) return;
  aItem->*L.Since = aNow;
  // New items go to the tail, which keeps the longest-waiting one at the head; the cleanup
  // therefore needs to look at the head alone to see whether something has expired.
  aItem->*L.Prev = aTail;
  aItem->*L.Next = nullptr;
  if (aTail != nullptr)
    aTail->*L.Next = aItem;
  else
    aHead = aItem;
  aTail = aItem;
  aItem->*L.InList = true;
  aCount.fetch_add(1);
}

template <class T>
void InactiveUnlink(const TzvInactiveLinks<T>& L, T*& aHead, T*& aTail, std::atomic<int32_t>& aCount,
                    T* aItem) noexcept {
  // An item that is not on the list is left alone, so removing twice does no harm. Taking B out of
  // A, B, C links A to C; taking out A makes B the head. The caller must hold the padlock of the
  // list.
  if (!(aItem->*L.InList)) return;
  if (aItem->*L.Prev != nullptr)
    (aItem->*L.Prev)->*L.Next = aItem->*L.Next;
  else
    aHead = aItem->*L.Next;
  if (aItem->*L.Next != nullptr)
    (aItem->*L.Next)->*L.Prev = aItem->*L.Prev;
  else
    aTail = aItem->*L.Prev;
  aItem->*L.Prev = aItem->*L.Next = nullptr;
  aItem->*L.InList = false;
  aCount.fetch_sub(1);
}

} // namespace

void TzvServerEngine::seInactiveFolderAppend(TzvServerFolder* aFolder) {
  const TDateTime now = seNow();
  TzvPadlockGuard guard(seInactiveFoldersPadlock);
  InactiveAppend(kFolderLinks, seInactiveFoldersHead, seInactiveFoldersTail, seInactiveFoldersCount, aFolder, now);
}

// For callers that already hold seInactiveFoldersPadlock, such as the cleanup tick; others use
// seInactiveFolderRemove, which enters it first.
void TzvServerEngine::seUnlinkInactiveFolder(TzvServerFolder* aFolder) noexcept {
  InactiveUnlink(kFolderLinks, seInactiveFoldersHead, seInactiveFoldersTail, seInactiveFoldersCount, aFolder);
}

void TzvServerEngine::seInactiveFolderRemove(TzvServerFolder* aFolder) {
  TzvPadlockGuard guard(seInactiveFoldersPadlock);
  seUnlinkInactiveFolder(aFolder);
}

void TzvServerEngine::seInactiveTableAppend(TzvServerRootTable* aTable) {
  const TDateTime now = seNow();
  TzvPadlockGuard guard(seInactiveTablesPadlock);
  InactiveAppend(kTableLinks, seInactiveTablesHead, seInactiveTablesTail, seInactiveTablesCount, aTable, now);
}

void TzvServerEngine::seUnlinkInactiveTable(TzvServerRootTable* aTable) noexcept {
  InactiveUnlink(kTableLinks, seInactiveTablesHead, seInactiveTablesTail, seInactiveTablesCount, aTable);
}

void TzvServerEngine::seInactiveTableRemove(TzvServerRootTable* aTable) {
  TzvPadlockGuard guard(seInactiveTablesPadlock);
  seUnlinkInactiveTable(aTable);
}

// ---- cleanup ---------------------------------------------------------------------------------------------------------

namespace {

// Holds a padlock entered with TryLock until the end of the scope.
class TzvHeldPadlock {
public:
  // Does not wait: the caller must ask Held() before it touches what the padlock protects. The
  // destructor unlocks only if the attempt succeeded.
  explicit TzvHeldPadlock(TzvPadlock& aPadlock) noexcept : fPadlock(aPadlock), fHeld(aPadlock.TryLock()) {}
  ~TzvHeldPadlock() {
    if (fHeld) fPadlock.Unlock();
  }
  // A copy would unlock the same padlock a second time.
  TzvHeldPadlock(const TzvHeldPadlock&) = delete;
  TzvHeldPadlock& operator=(const TzvHeldPadlock&) = delete;
  bool Held() const noexcept { return fHeld; }

private:
  TzvPadlock& fPadlock;
  bool fHeld;
};

} // namespace

// Frees folders from the head of the list while there are more than 16 or the oldest has waited
// over 16 hours. With 18 fresh ones, two passes bring the list to 16 and it stops. aEnded tells
// the tick to leave out the tables.
void TzvServerEngine::seTickFolders(bool& aEnded) {
  aEnded = false;
  const TDateTime now = seNow();
  // Just a reason to enter the loop: whether something really has expired is decided inside, under
  // the padlock.
  bool expired = seInactiveFoldersCount.load() > 0;
  while (seInactiveFoldersCount.load() > kMaxInactiveFolders || expired) {
    // Both padlocks are taken anew for each pass, so other threads get a turn between two folders.
    TzvPadlockGuard inactiveGuard(seInactiveFoldersPadlock);
    // Tried, not waited for. Elsewhere a folder is freed with the folders padlock held and leaves
    // this list as it goes, which takes the two padlocks in the opposite order; waiting here could
    // block both threads for good.
    TzvHeldPadlock folders(seFoldersPadlock);
    if (!folders.Held()) {
      aEnded = true;
      return;
    }
    // Counted again under the padlock, as the list may have changed since the loop condition was
    // read. A count above zero also guarantees that the head below is not null.
    const int32_t before = seInactiveFoldersCount.load();
    if (expired) expired = before > 0;
    if (before > kMaxInactiveFolders || expired) {
      TzvServerFolder* head = seInactiveFoldersHead;
      expired = now - head->sfInactiveSince > kFolderExpiry;
      if (before > kMaxInactiveFolders || expired) {
        // A folder that is in use again is not freed; it merely leaves the list.
        if (head->sfIsInactive(false)) {
          try {
            seFreeFolder(head);
          } catch (...) {
            aEnded = true;
            // Taken off the list so that the next tick does not meet the same folder at the head
            // and fail again before reaching the others. The exception ends the tick in the timer
            // callback.
            seUnlinkInactiveFolder(head);
            throw;
          }
          // A folder leaves the list as it is destroyed; make sure of it so that the pass shortens the list.
        } else {
          seUnlinkInactiveFolder(head);
        }
      }
      // Asks the new head, not the old one, which may be destroyed by now.
      expired = seInactiveFoldersHead != nullptr && now - seInactiveFoldersHead->sfInactiveSince > kFolderExpiry;
    }
    // Every pass must shorten the list; one that did not would spin under both padlocks.
    if (seInactiveFoldersCount.load() >= before) break;
  }
}

// Does for root tables what seTickFolders does for folders, with limits of 256 tables and 20
// hours. It needs the padlock of the table's folder as well, and gives up until the next tick if
// that or the folders padlock is busy.
void TzvServerEngine::seTickTables() {
  const TDateTime now = seNow();
  bool expired = seInactiveTablesCount.load() > 0;
  while (seInactiveTablesCount.load() > kMaxInactiveTables || expired) {
    TzvPadlockGuard inactiveGuard(seInactiveTablesPadlock);
    TzvHeldPadlock folders(seFoldersPadlock);
    if (!folders.Held()) return;
    const int32_t before = seInactiveTablesCount.load();
    if (expired) expired = before > 0;
    if (before > kMaxInactiveTables || expired) {
      TzvServerRootTable* head = seInactiveTablesHead;
      // Read before the table is freed, because its padlock must be released after the table is
      // gone. A table may have no folder, and then there is nothing to lock.
      TzvServerFolder* folder = head->srtFolder();
      if (folder != nullptr && !folder->sfTablesPadlock.TryLock()) return;
      expired = now - head->srtInactiveSince > kTableExpiry;
      bool freed = false;
      if (before > kMaxInactiveTables || expired) {
        // Marks the table as being examined. After the test the counter shows whether another
        // thread has raised it too.
        head->sbtLockIsInactive.fetch_add(1);
        bool inactive = false;
        try {
          inactive = head->srtIsInactive(false, false, 1);
        } catch (...) {
          // A table whose state cannot be determined counts as in use and is not freed.
          inactive = false;
        }
        if (inactive) {
          // fetch_sub returns the old value: 1 means that this thread was the last holder and may
          // free the table, while 2 means that another still holds it, so the table just leaves
          // the list.
          if (head->sbtLockIsInactive.fetch_sub(1) - 1 == 0) {
            freed = true;
            try {
              head->Free();
            } catch (...) {
              // The failure is converted here and not passed on: the folder's padlock has no guard
              // object, so an exception leaving this block would skip the Unlock below.
              bseConvertException(std::current_exception(), nullptr);
            }
          }
        } else {
          head->sbtLockIsInactive.fetch_sub(1);
        }
        // After a free only the address in head is compared, since the table itself may no longer
        // exist.
        if (!freed)
          seUnlinkInactiveTable(head);
        else if (seInactiveTablesHead == head)
          seUnlinkInactiveTable(head); // a failed destruction may have left it on the list
      }
      if (folder != nullptr) folder->sfTablesPadlock.Unlock();
      expired = seInactiveTablesHead != nullptr && now - seInactiveTablesHead->srtInactiveSince > kTableExpiry;
    }
    if (seInactiveTablesCount.load() >= before) break;
  }
}

void TzvServerEngine::seCleanupTick() {
  // Commits whose write-back failed: their files are written again and their journals retired once that works.
  if (seBufferManager != nullptr) seBufferManager->bmRetryKeptJournals();
  bool ended = false;
  seTickFolders(ended);
  // Without the folders padlock the table pass could not do anything either, as it needs the same
  // one.
  if (ended) return;
  seTickTables();
}

// Frees inactive folders at once, whatever their age or number. One that fails does not stop the
// others; the last error is returned.
TzvResult TzvServerEngine::seCloseInactiveFolders() {
  try {
    TzvResult result = 0;
    TzvPadlockGuard guard(seFoldersPadlock);
    // Passes repeat until one frees nothing, which also catches a folder that became inactive
    // through an earlier free. Failures do not set the flag, so a folder that keeps failing cannot
    // keep the loop going.
    bool freedAny = true;
    while (freedAny) {
      freedAny = false;
      int64_t i = static_cast<int64_t>(seFolders.size()) - 1;
      while (i >= 0) {
        auto it = std::next(seFolders.begin(), static_cast<std::ptrdiff_t>(i));
        TzvServerFolder* folder = it->second;
        if (folder->sfIsInactive(true)) {
          try {
            seFreeFolder(folder);
            freedAny = true;
          } catch (...) {
            result = bseConvertException(std::current_exception(), nullptr);
          }
        }
        // Walks by position, since freeing may remove more than the current entry. With 5 folders
        // and i = 4, a free that takes two away leaves 3, and the next position is min(3, 2) = 2,
        // still inside the map.
        i = std::min<int64_t>(i - 1, static_cast<int64_t>(seFolders.size()) - 1);
      }
    }
    return result;
  } catch (...) {
    return bseConvertException(std::current_exception(), nullptr);
  }
}

// Tries again while the folders padlock is busy or a folder reports a locked record; other errors
// end it at once. The padlock is left before each pause, so its holder can finish.
TzvResult TzvServerEngine::seCloseInactiveTables() {
  try {
    TzvResult result = 0;
    int failed = 0;
    while (failed < kCloseTablesAttempts) {
      bool attemptFailed = false;
      {
        TzvHeldPadlock folders(seFoldersPadlock);
        if (!folders.Held()) {
          attemptFailed = true;
        } else {
          for (auto it = seFolders.rbegin(); it != seFolders.rend(); ++it) {
            result = it->second->sfCloseInactiveTables();
            // Folders after the failing one are not visited in this attempt; a retry starts again
            // from the last folder in the registry.
            if (result != 0) break;
          }
          if (result == zvrcRecordLocked) attemptFailed = true;
        }
      }
      if (!attemptFailed) break;
      ++failed;
      if (failed < kCloseTablesAttempts) {
        // A pause function set from outside is used if there is one, otherwise the standard thread
        // sleep.
        if (Sleep)
          Sleep(kCloseTablesPauseMs);
        else
          std::this_thread::sleep_for(std::chrono::milliseconds(kCloseTablesPauseMs));
      }
    }
    // Tables still locked after the last attempt are not an error for the caller: they stay open
    // and can be closed later.
    return result == zvrcRecordLocked ? 0 : result;
  } catch (...) {
    return bseConvertException(std::current_exception(), nullptr);
  }
}

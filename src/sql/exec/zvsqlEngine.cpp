#include "zvsqlEngine.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>

#include "zvllMemoryManager.h"
#include "zvllSettings.h"
#include "zvllTickCount.h"
#include "zvllStreams.h"
#include "zvllSync.h"
#include "zvsdCursor.h"
#include "zvsdDatabase.h"
#include "zvsdSession.h"
#include "zvsdSimpleLock.h"
#include "zvsqlStatement.h"

namespace {

TzvObject* CreateSqlEngine(TzvObject* aOwner) { return new TzvSqlEngine(dynamic_cast<TzvComponent*>(aOwner)); }

constexpr const char16_t* cSqlScriptFolderDefault = u"SQLScripts";
// How long the stop waits for another session's running statement before it leaves that statement to its database.
constexpr uint64_t cSqlStopWaitMs = 60000;

std::atomic<int32_t> gSqlEngineUnitStarts{0};

} // namespace

ZV_DEFINE_CLASSINFO(TzvSqlEngine, TzvComponentClassInfo,
                    (u"TzvSqlEngine", &TzvBaseSqlEngine::zvClassInfo, &CreateSqlEngine, nullptr));

TzvSqlEngine::TzvSqlEngine(TzvComponent* aOwner) : TzvBaseSqlEngine(aOwner) {
  sqeStatementsPadlock = new TzvPadlock();
  SetDisplayCategory(u"SQL Engine");
}

TzvSqlEngine::~TzvSqlEngine() {
  // Statements still linked belong to their databases; they only lose the road back to this engine.
  {
    TzvPadlockGuard guard(*sqeStatementsPadlock);
    for (TzvSqlStatement* s = sqeStatementsHead; s != nullptr;) {
      TzvSqlStatement* next = s->sqsSqlEngineNext;
      s->sqsSqlEngine = nullptr;
      s->sqsSqlEnginePrev = s->sqsSqlEngineNext = nullptr;
      s = next;
    }
    sqeStatementsHead = sqeStatementsTail = nullptr;
  }
  StmtLogClose();
  zvFreeAndNil(sqeStatementsPadlock);
}

// ---- statements -----------------------------------------------------------------------------------------------

TzvResult TzvSqlEngine::StatementAlloc(TzvAbstractDatabase* aDatabase, TzvAbstractStatement*& aStatement,
                                       uint32_t aTimeout) {
  auto* database = dynamic_cast<TzvSqlAbstractDatabase*>(aDatabase);
  if (database == nullptr) throw EAssertionFailed(u"The statement's database cannot run SQL");
  aStatement = zvCreateServerObject<TzvSqlStatement>(this, database, aTimeout);
  return 0;
}

void TzvSqlEngine::LinkStatement(TzvSqlStatement* aStatement) {
  TzvPadlockGuard guard(*sqeStatementsPadlock);
  aStatement->sqsSqlEnginePrev = sqeStatementsTail;
  aStatement->sqsSqlEngineNext = nullptr;
  if (sqeStatementsTail != nullptr)
    sqeStatementsTail->sqsSqlEngineNext = aStatement;
  else
    sqeStatementsHead = aStatement;
  sqeStatementsTail = aStatement;
}

void TzvSqlEngine::UnlinkStatement(TzvSqlStatement* aStatement) {
  TzvPadlockGuard guard(*sqeStatementsPadlock);
  if (aStatement->sqsSqlEnginePrev != nullptr)
    aStatement->sqsSqlEnginePrev->sqsSqlEngineNext = aStatement->sqsSqlEngineNext;
  else if (sqeStatementsHead == aStatement)
    sqeStatementsHead = aStatement->sqsSqlEngineNext;
  if (aStatement->sqsSqlEngineNext != nullptr)
    aStatement->sqsSqlEngineNext->sqsSqlEnginePrev = aStatement->sqsSqlEnginePrev;
  else if (sqeStatementsTail == aStatement)
    sqeStatementsTail = aStatement->sqsSqlEnginePrev;
  aStatement->sqsSqlEnginePrev = aStatement->sqsSqlEngineNext = nullptr;
}

int32_t TzvSqlEngine::StatementCount() {
  TzvPadlockGuard guard(*sqeStatementsPadlock);
  int32_t n = 0;
  for (TzvSqlStatement* s = sqeStatementsHead; s != nullptr; s = s->sqsSqlEngineNext)
    ++n;
  return n;
}

void TzvSqlEngine::scStopping() {
  StmtLogClose();
  TzvBaseSqlEngine::scStopping();
  // Each statement leaves the list under the padlock; it is freed outside it, under its session's lock, so that a
  // statement another session is running finishes first and a running statement's log writes cannot deadlock.
  for (;;) {
    TzvSqlStatement* statement = nullptr;
    {
      TzvPadlockGuard guard(*sqeStatementsPadlock);
      statement = sqeStatementsHead;
      if (statement == nullptr) break;
    }
    UnlinkStatement(statement);
    statement->sqsSqlEngine = nullptr;
    FreeStatementLocked(statement);
  }
}

void TzvSqlEngine::FreeStatementLocked(TzvSqlStatement* aStatement) {
  TzvRef<IzvSimpleLock> lock = aStatement->atoLockRef();
  if (!lock) {
    aStatement->Close();
    return;
  }
  // The session lock refuses other threads at once: wait until the session's running request has left it. A
  // session that failed for good, or one busy past the deadline, keeps the statement; it goes with its database.
  const uint64_t deadline = zvGetTickCount64() + cSqlStopWaitMs;
  for (;;) {
    try {
      lock->Lock();
      break;
    } catch (const Exception&) {
      if (lock->IsFailedPermanent() || zvGetTickCount64() > deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  TzvResult result = aStatement->Close();
  lock->Unlock(result);
}

void TzvSqlEngine::PrepareShutdown() {
  StmtLogClose();
}

// ---- settings -------------------------------------------------------------------------------------------------

void TzvSqlEngine::SetDictionaryMode(TzvSqlPSMDictionaryMode aValue) {
  EnsureInactive();
  sqeDictionaryMode = aValue;
}

void TzvSqlEngine::GetConfigSettings(TzvBaseSettings& aSettings) {
  TzvBaseSqlEngine::GetConfigSettings(aSettings);
  const auto add = [&](const char16_t* aName, const char16_t* aCaption, const TzvVariant& aDefault,
                       TzvSettingType aType) {
    auto* setting = new TzvSetting(aName, aDefault, aType, aName);
    if (aCaption != nullptr) setting->SetLabel(aCaption);
    aSettings.AddSetting(setting);
  };
  add(u"StmtLogTableName", u"Statement Log Table Name", TzvVariant(TzvString(u"QueryLog")),
      TzvSettingType::zvstString);
  add(u"StmtLogPathName", u"Statement Log Path Name", TzvVariant(TzvString()), TzvSettingType::zvstString);
  add(u"StmtLogging", u"Statement Logging", TzvVariant(false), TzvSettingType::zvstBoolean);
  add(u"UseFieldCache", nullptr, TzvVariant(false), TzvSettingType::zvstBoolean);
  add(u"SQLScriptFolder", u"SQL Script Folder", TzvVariant(TzvString(cSqlScriptFolderDefault)),
      TzvSettingType::zvstString);
}

void TzvSqlEngine::LoadConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvBaseSqlEngine::LoadConfig(aConfig);
  sqeStmtLogTableName = zvSettingValueText(aConfig.GetValue(u"StmtLogTableName", TzvVariant(sqeStmtLogTableName)));
  sqeStmtLogPathName = zvSettingValueText(aConfig.GetValue(u"StmtLogPathName", TzvVariant(sqeStmtLogPathName)));
  sqeStmtLogging = zvVariantToBoolDef(aConfig.GetValue(u"StmtLogging", TzvVariant(sqeStmtLogging)), sqeStmtLogging);
  (void)aConfig.GetValue(u"UseFieldCache", TzvVariant(false));
  sqeSQLScriptFolder =
      zvSettingValueText(aConfig.GetValue(u"SQLScriptFolder", TzvVariant(TzvString(cSqlScriptFolderDefault))));
  if (!sqeStmtLogPathName.empty()) {
    // An administrator's setting; a folder that cannot be made only means no statement log later.
    std::error_code ignored;
    std::filesystem::create_directories(zvStringToUtf8(sqeStmtLogPathName), ignored);
  }
}

void TzvSqlEngine::SaveConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvBaseSqlEngine::SaveConfig(aConfig);
  aConfig.SetValue(u"StmtLogTableName", TzvVariant(sqeStmtLogTableName));
  aConfig.SetValue(u"StmtLogPathName", TzvVariant(sqeStmtLogPathName));
  aConfig.SetValue(u"StmtLogging", TzvVariant(sqeStmtLogging));
  aConfig.SetValue(u"UseFieldCache", TzvVariant(false));
  aConfig.SetValue(u"SQLScriptFolder", TzvVariant(sqeSQLScriptFolder));
}

void TzvSqlEngine::SaveSettingsToStream(TzvWriter& aWriter) {
  TzvBaseSqlEngine::SaveSettingsToStream(aWriter);
  aWriter.WriteInteger(int32_t(1));
  aWriter.WriteWideString(sqeStmtLogTableName);
  aWriter.WriteWideString(sqeStmtLogPathName);
  aWriter.WriteBoolean(sqeStmtLogging);
  aWriter.WriteBoolean(false);
  aWriter.WriteWideString(sqeSQLScriptFolder);
}

void TzvSqlEngine::LoadSettingsFromStream(TzvReader& aReader) {
  TzvBaseSqlEngine::LoadSettingsFromStream(aReader);
  if (aReader.ReadInteger() != 1) throw EzvComponentException(this, zvrcIncompatibleStream);
  TzvString tableName = aReader.ReadString();
  TzvString pathName = aReader.ReadString();
  const bool logging = aReader.ReadBoolean();
  (void)aReader.ReadBoolean();
  TzvString scriptFolder = aReader.ReadString();
  sqeStmtLogTableName = std::move(tableName);
  sqeStmtLogPathName = std::move(pathName);
  sqeStmtLogging = logging;
  sqeSQLScriptFolder = std::move(scriptFolder);
}

void TzvSqlEngine::GetPublishedProperties(TzvPropertyTable& aTable) const {
  TzvBaseSqlEngine::GetPublishedProperties(aTable);
  const auto text = [&](const char16_t* aName, const TzvString& (TzvSqlEngine::*aGet)() const noexcept,
                        void (TzvSqlEngine::*aSet)(const TzvString&)) {
    aTable.push_back({aName, TzvPropertyType::ptString,
                      [aGet](const TzvComponent& c) { return TzvVariant((static_cast<const TzvSqlEngine&>(c).*aGet)()); },
                      [aSet](TzvComponent& c, const TzvVariant& v) {
                        (static_cast<TzvSqlEngine&>(c).*aSet)(zvSettingValueText(v));
                      }});
  };
  const auto flag = [&](const char16_t* aName, bool (TzvSqlEngine::*aGet)() const noexcept,
                        void (TzvSqlEngine::*aSet)(bool) noexcept) {
    aTable.push_back({aName, TzvPropertyType::ptBoolean,
                      [aGet](const TzvComponent& c) { return TzvVariant((static_cast<const TzvSqlEngine&>(c).*aGet)()); },
                      [aSet](TzvComponent& c, const TzvVariant& v) {
                        (static_cast<TzvSqlEngine&>(c).*aSet)(zvVariantToBoolDef(v, false));
                      }});
  };
  text(u"StmtLogTableName", &TzvSqlEngine::StmtLogTableName, &TzvSqlEngine::SetStmtLogTableName);
  text(u"StmtLogPathName", &TzvSqlEngine::StmtLogPathName, &TzvSqlEngine::SetStmtLogPathName);
  flag(u"StmtLogging", &TzvSqlEngine::StmtLogging, &TzvSqlEngine::SetStmtLogging);
  flag(u"UseFieldCache", &TzvSqlEngine::UseFieldCache, &TzvSqlEngine::SetUseFieldCache);
  text(u"SQLScriptFolder", &TzvSqlEngine::SQLScriptFolder, &TzvSqlEngine::SetSQLScriptFolder);
}

// ---- triggers -------------------------------------------------------------------------------------------------

bool TzvSqlEngine::LoadTriggersForTable(TzvSqlDatabaseProxy*, const TzvString& aTableName,
                                        std::vector<TzvSqlNode*>*& aTriggerList) {
  size_t first = 0;
  while (first < aTableName.size() && aTableName[first] <= u' ')
    ++first;
  if (aTableName.compare(first, 12, u"UnnamedTable") == 0) return false;
  // Stored triggers need the stored-module dictionary, which is not built yet: no table has any.
  aTriggerList = nullptr;
  return false;
}

// ---- unit start ---------------------------------------------------------------------------------------------------

void zvSqlEngineUnitStart() {
  if (gSqlEngineUnitStarts.fetch_add(1) != 0) return;
  TzvRegisterableComponent::RegisterClass<TzvSqlEngine>();
}

void zvSqlEngineUnitStop() {
  if (gSqlEngineUnitStarts.fetch_sub(1) != 1) return;
  TzvRegisterableComponent::UnregisterClass(&TzvSqlEngine::zvClassInfo);
}

// ---- statement log ------------------------------------------------------------------------------------------------

void TzvSqlEngine::StmtLogClose() {
  TzvPadlockGuard guard(*sqeStatementsPadlock);
  if (sqeStmtLogTable != nullptr) sqeStmtLogTable->Close();
  sqeStmtLogTable = nullptr;
  if (sqeStmtLogDatabase != nullptr) sqeStmtLogDatabase->Close();
  sqeStmtLogDatabase = nullptr;
  if (sqeStmtLogSession != nullptr) sqeStmtLogSession->Close();
  sqeStmtLogSession = nullptr;
}

void* TzvSqlEngine::StmtLogStart(TzvSqlStatement*) {
  return nullptr;
}

void TzvSqlEngine::StmtLogEnd(void* aHandle, TzvSqlStatement*, const TzvString&, TzvResult) {
  zvFreeMem(aHandle);
}

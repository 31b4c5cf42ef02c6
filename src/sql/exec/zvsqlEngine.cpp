/*
 * Creates SQL statements for the server, keeps the linked ones in a doubly linked list, carries
 * the SQL layer's settings, loads stored triggers and logs executions to a table. One padlock,
 * sqeStatementsPadlock, guards both the list and the log's session, database, cursor and bookmark
 * size. StmtLogStart opens the log on first use, posts a record and returns its bookmark;
 * StmtLogEnd uses that bookmark to find the record again and complete it. Stopping closes the log
 * first, then takes statements off the list one by one and closes them under their session's lock.
 * Configuration, settings stream and published properties each carry a different set of settings.
 */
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
#include "zvllSysUtils.h"
#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdDatabase.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdSession.h"
#include "zvsdSimpleLock.h"
#include "zvsqlCreateRoutines.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlStatement.h"
#include "zvsqlStream.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerEngine.h"

namespace {

// An owner that is not a TzvComponent turns into a null owner here, because dynamic_cast on a
// pointer yields null instead of throwing.
TzvObject* CreateSqlEngine(TzvObject* aOwner) { return new TzvSqlEngine(dynamic_cast<TzvComponent*>(aOwner)); }

constexpr const char16_t* cSqlScriptFolderDefault = u"SQLScripts";
// How long the stop waits for another session's running statement before it leaves that statement to its database.
constexpr uint64_t cSqlStopWaitMs = 60000;

// Number of zvSqlEngineUnitStart calls not yet matched by a stop; the class stays registered while
// it is above zero.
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
    // The guard lives in its own block because StmtLogClose takes the same padlock below, and the
    // padlock itself is deleted last.
    TzvPadlockGuard guard(*sqeStatementsPadlock);
    for (TzvSqlStatement* s = sqeStatementsHead; s != nullptr;) {
      // Read the successor before the links are cleared, or the walk would end after the first
      // statement.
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
  // The caller passes the general database type; only a TzvSqlAbstractDatabase can carry a
  // statement, and any other one, null included, raises before aStatement is assigned.
  auto* database = dynamic_cast<TzvSqlAbstractDatabase*>(aDatabase);
  if (database == nullptr) throw EAssertionFailed(u"The statement's database cannot run SQL");
  aStatement = zvCreateServerObject<TzvSqlStatement>(this, database, aTimeout);
  return 0;
}

// Appends at the tail, so the list keeps the order of linking. With A and B linked, adding C sets
// C's previous to B, B's next to C and the tail to C; on an empty list head and tail both become
// the new statement.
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

// Removes a statement from any position. With A, B, C linked, removing B joins A to C and leaves
// head and tail alone; removing A moves the head to B. A statement with no links that is neither
// head nor tail changes nothing, so a second call does no harm.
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
  // Cleared links are what lets a repeated unlink recognise a statement that is already off the
  // list.
  aStatement->sqsSqlEnginePrev = aStatement->sqsSqlEngineNext = nullptr;
}

// Walks the whole list under the padlock, so the cost grows with the number of statements and the
// result may be out of date once the padlock is released.
int32_t TzvSqlEngine::StatementCount() {
  TzvPadlockGuard guard(*sqeStatementsPadlock);
  int32_t n = 0;
  for (TzvSqlStatement* s = sqeStatementsHead; s != nullptr; s = s->sqsSqlEngineNext)
    ++n;
  return n;
}

// Closes the log, lets the base class stop, then empties the list from the head until none is
// left. Each round reads the head afresh instead of following next pointers, since the list may
// change while the padlock is free.
void TzvSqlEngine::scStopping() {
  StmtLogClose();
  TzvBaseSqlEngine::scStopping();
  // Each statement leaves the list under the padlock; it is freed outside it, under its session's lock, so that a
  // statement another session is running finishes first and a running statement's log writes cannot deadlock.
  for (;;) {
    TzvSqlStatement* statement = nullptr;
    {
      // Held only while the head is read: UnlinkStatement takes the padlock itself, and the wait
      // in FreeStatementLocked may last up to cSqlStopWaitMs.
      TzvPadlockGuard guard(*sqeStatementsPadlock);
      statement = sqeStatementsHead;
      if (statement == nullptr) break;
    }
    UnlinkStatement(statement);
    // From here the statement has no way back to this engine, which matters when
    // FreeStatementLocked gives up and the statement outlives the stop.
    statement->sqsSqlEngine = nullptr;
    FreeStatementLocked(statement);
  }
}

// Closes the statement between Lock and Unlock of the lock it shares with its session. Without
// such a lock there is nobody to wait for and it is closed directly. When the wait fails the
// statement is left unclosed, though already off the engine's list.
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
      // A refusal arrives as an exception, so leaving the loop by break means the lock is held.
      lock->Lock();
      break;
    } catch (const Exception&) {
      // The deadline is checked only after a refused attempt, so at least one attempt is made even
      // if time is short. Begun at tick 5000, the deadline is 65000: a refusal at 65000 still
      // sleeps and retries, one at 65001 gives up.
      if (lock->IsFailedPermanent() || zvGetTickCount64() > deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  TzvResult result = aStatement->Close();
  // The result of Close is handed to Unlock, so the lock learns how the work done under it ended.
  lock->Unlock(result);
}

// Closes the log only; the statements stay linked until scStopping deals with them.
void TzvSqlEngine::PrepareShutdown() {
  StmtLogClose();
}

// ---- settings -------------------------------------------------------------------------------------------------

void TzvSqlEngine::SetDictionaryMode(TzvSqlPSMDictionaryMode aValue) {
  EnsureInactive();
  sqeDictionaryMode = aValue;
}

void TzvSqlEngine::SetStatementMemoryLimit(int32_t aMegabytes) {
  if (aMegabytes < 0) throw ERangeError(u"Range check error");
  // Relaxed order is enough: the limit is a single number and no other data is published through
  // it.
  sqeStatementMemoryLimit.store(aMegabytes, std::memory_order_relaxed);
}

void TzvSqlEngine::GetConfigSettings(TzvBaseSettings& aSettings) {
  TzvBaseSqlEngine::GetConfigSettings(aSettings);
  // Adds one setting with its name, default and type; a null caption leaves the setting without a
  // label, as for UseFieldCache.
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
  auto* memoryLimit = new TzvSetting(u"StatementMemoryLimit", TzvVariant(cSqlStatementMemoryLimitDefault),
                                     TzvSettingType::zvstInteger, u"StatementMemoryLimit");
  memoryLimit->SetLabel(u"Statement Memory Limit (MB, 0 = no limit)");
  // The same lower bounds, 0 here and 1 for the nesting limit below, are checked again in
  // LoadConfig, so change them in both places.
  memoryLimit->SetMin(TzvVariant(int32_t(0)));
  aSettings.AddSetting(memoryLimit);
  auto* nesting = new TzvSetting(u"RoutineNestingLimit", TzvVariant(zvSqlDefaultRoutineNestingLimit),
                                 TzvSettingType::zvstInteger, u"RoutineNestingLimit");
  nesting->SetLabel(u"Routine Nesting Limit (levels)");
  nesting->SetMin(TzvVariant(int32_t(1)));
  aSettings.AddSetting(nesting);
  // The key of every database's stored-module tables: a configuration value only, never published or shown.
  auto* password = new TzvSetting(u"ModuleTablePassword", TzvVariant(TzvString(zvSqlDefaultModuleTablePassword)),
                                  TzvSettingType::zvstPasswordString, u"ModuleTablePassword");
  password->SetNotQueryable(true);
  aSettings.AddSetting(password);
}

// Most entries pass the present value as the default, so a missing key leaves that setting as it
// is. The script folder and the module table password pass their fixed defaults instead.
void TzvSqlEngine::LoadConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvBaseSqlEngine::LoadConfig(aConfig);
  sqeStmtLogTableName = zvSettingValueText(aConfig.GetValue(u"StmtLogTableName", TzvVariant(sqeStmtLogTableName)));
  sqeStmtLogPathName = zvSettingValueText(aConfig.GetValue(u"StmtLogPathName", TzvVariant(sqeStmtLogPathName)));
  sqeStmtLogging = zvVariantToBoolDef(aConfig.GetValue(u"StmtLogging", TzvVariant(sqeStmtLogging)), sqeStmtLogging);
  (void)aConfig.GetValue(u"UseFieldCache", TzvVariant(false));
  // The member starts out empty, so the default has to come from the constant and not from the
  // member.
  sqeSQLScriptFolder =
      zvSettingValueText(aConfig.GetValue(u"SQLScriptFolder", TzvVariant(TzvString(cSqlScriptFolderDefault))));
  // A value that is no count of megabytes keeps the limit there is; a cap is never lifted by a bad entry.
  const int64_t limit =
      zvVariantToInt64Def(aConfig.GetValue(u"StatementMemoryLimit", TzvVariant(StatementMemoryLimit())), -1);
  // The fallback of -1 fails the first test, so an unreadable entry is ignored. The upper test
  // must come before the cast: 4294967297 would otherwise narrow to 1 MB. Unlike
  // SetStatementMemoryLimit, a bad value raises no error here.
  if (limit >= 0 && limit <= INT32_MAX) sqeStatementMemoryLimit.store(static_cast<int32_t>(limit));
  const int64_t nesting =
      zvVariantToInt64Def(aConfig.GetValue(u"RoutineNestingLimit", TzvVariant(zvSqlRoutineNestingLimit())), -1);
  // The nesting limit is kept outside this object, behind free functions, and SaveConfig reads it
  // back from there. Zero is refused, as at least one level is needed.
  if (nesting >= 1 && nesting <= INT32_MAX) zvSqlSetRoutineNestingLimit(static_cast<int32_t>(nesting));
  TzvString modulePassword = zvSettingValueText(
      aConfig.GetValue(u"ModuleTablePassword", TzvVariant(TzvString(zvSqlDefaultModuleTablePassword))));
  // An empty entry is replaced by the default, so the key is not set to an empty text from here.
  zvSqlSetModuleTablePassword(modulePassword.empty() ? TzvString(zvSqlDefaultModuleTablePassword) : modulePassword);
  std::fill(modulePassword.begin(), modulePassword.end(), u'\0');
  if (!sqeStmtLogPathName.empty()) {
    // An administrator's setting; a folder that cannot be made only means no statement log later.
    std::error_code ignored;
    std::filesystem::create_directories(zvStringToUtf8(sqeStmtLogPathName), ignored);
  }
}

// Writes the same keys that LoadConfig reads; a key renamed in one of them must be renamed in the
// other.
void TzvSqlEngine::SaveConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvBaseSqlEngine::SaveConfig(aConfig);
  aConfig.SetValue(u"StmtLogTableName", TzvVariant(sqeStmtLogTableName));
  aConfig.SetValue(u"StmtLogPathName", TzvVariant(sqeStmtLogPathName));
  aConfig.SetValue(u"StmtLogging", TzvVariant(sqeStmtLogging));
  // UseFieldCache has no stored state, so the key is written with the constant value its getter
  // returns.
  aConfig.SetValue(u"UseFieldCache", TzvVariant(false));
  aConfig.SetValue(u"SQLScriptFolder", TzvVariant(sqeSQLScriptFolder));
  aConfig.SetValue(u"StatementMemoryLimit", TzvVariant(StatementMemoryLimit()));
  aConfig.SetValue(u"RoutineNestingLimit", TzvVariant(zvSqlRoutineNestingLimit()));
  TzvString modulePassword = zvSqlModuleTablePassword();
  aConfig.SetValue(u"ModuleTablePassword", TzvVariant(modulePassword));
  std::fill(modulePassword.begin(), modulePassword.end(), u'\0');
}

// The stream has no field names, so the order is the format: the number 1, table name, path,
// logging flag, a placeholder flag and the script folder. LoadSettingsFromStream must read exactly
// this order. The memory limit, nesting limit and module password are not part of it.
void TzvSqlEngine::SaveSettingsToStream(TzvWriter& aWriter) {
  TzvBaseSqlEngine::SaveSettingsToStream(aWriter);
  aWriter.WriteInteger(int32_t(1));
  aWriter.WriteWideString(sqeStmtLogTableName);
  aWriter.WriteWideString(sqeStmtLogPathName);
  aWriter.WriteBoolean(sqeStmtLogging);
  // Holds the place of UseFieldCache; dropping it would shift the script folder, which is read
  // after it.
  aWriter.WriteBoolean(false);
  aWriter.WriteWideString(sqeSQLScriptFolder);
}

void TzvSqlEngine::LoadSettingsFromStream(TzvReader& aReader) {
  TzvBaseSqlEngine::LoadSettingsFromStream(aReader);
  // Any other number means a different layout, which is refused before one of the fields below is
  // read.
  if (aReader.ReadInteger() != 1) throw EzvComponentException(this, zvrcIncompatibleStream);
  TzvString tableName = aReader.ReadString();
  TzvString pathName = aReader.ReadString();
  const bool logging = aReader.ReadBoolean();
  (void)aReader.ReadBoolean();
  TzvString scriptFolder = aReader.ReadString();
  // Members are assigned only after every read has succeeded, so a stream that breaks off midway
  // leaves these four settings as they were.
  sqeStmtLogTableName = std::move(tableName);
  sqeStmtLogPathName = std::move(pathName);
  sqeStmtLogging = logging;
  sqeSQLScriptFolder = std::move(scriptFolder);
}

void TzvSqlEngine::GetPublishedProperties(TzvPropertyTable& aTable) const {
  TzvBaseSqlEngine::GetPublishedProperties(aTable);
  // Builds the table entry for a text property from a getter and a setter. The stored accessors
  // capture the member pointers by value because they outlive this call; their static_cast relies
  // on being handed a TzvSqlEngine.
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
  aTable.push_back({u"StatementMemoryLimit", TzvPropertyType::ptInteger,
                    [](const TzvComponent& c) {
                      return TzvVariant(static_cast<const TzvSqlEngine&>(c).StatementMemoryLimit());
                    },
                    [](TzvComponent& c, const TzvVariant& v) {
                      // A value that cannot be converted becomes -1, which SetStatementMemoryLimit
                      // refuses with a range error. Values above INT32_MAX are refused here,
                      // before the cast could cut them down.
                      const int64_t value = zvVariantToInt64Def(v, -1);
                      if (value > INT32_MAX) throw ERangeError(u"Range check error");
                      static_cast<TzvSqlEngine&>(c).SetStatementMemoryLimit(static_cast<int32_t>(value));
                    }});
}

// ---- triggers -------------------------------------------------------------------------------------------------

bool TzvSqlEngine::LoadTriggersForTable(TzvSqlDatabaseProxy* aDatabase, const TzvString& aTableName,
                                        std::vector<TzvSqlNode*>*& aTriggerList) {
  // Skips leading blanks and control characters for the name test only; the dictionary is asked
  // with the name as given. For two spaces followed by "UnnamedTable7", first is 2 and the 12
  // characters from there match, so the call returns false. A name of blanks alone does not match
  // and goes on.
  size_t first = 0;
  while (first < aTableName.size() && aTableName[first] <= u' ')
    ++first;
  if (aTableName.compare(first, 12, u"UnnamedTable") == 0) return false;
  aTriggerList = nullptr;
  TzvSqlPSMDictionary* dictionary = aDatabase != nullptr ? aDatabase->PsmDictionary() : nullptr;
  if (dictionary == nullptr) return false;
  struct TLock {
    TzvSqlPSMDictionary* Dictionary;
    ~TLock() { Dictionary->Unlock(); }
  };
  dictionary->Lock();
  // Built after Lock has returned, so Unlock runs on every later exit, exceptions included, but
  // not when Lock itself throws.
  TLock lock{dictionary};
  const auto names = dictionary->TriggerListByTarget(aTableName);
  if (names == nullptr || names->Count() == 0) return false;
  auto list = std::make_unique<std::vector<TzvSqlNode*>>();
  try {
    for (int32_t i = 0; i < names->Count(); ++i) {
      // A trigger another session dropped since the list was read is skipped: the statement runs as if it had been
      // dropped before it started.
      TzvMemoryStream* stream = dictionary->TriggerTryLoadBegin(names->Strings(i));
      if (stream == nullptr) continue;
      try {
        TzvSqlPSMReader reader(*stream);
        list->push_back(reader.ReadNodeAs<TzvSqlCREATETRIGGER>(nullptr));
      } catch (...) {
        dictionary->TriggerLoadEnd(stream);
        throw;
      }
      dictionary->TriggerLoadEnd(stream);
    }
  } catch (...) {
    // The unique_ptr would delete only the vector; the nodes are plain pointers and must be freed
    // one by one.
    for (TzvSqlNode* node : *list)
      node->Free();
    throw;
  }
  // Reached when every listed trigger was skipped: aTriggerList is still null, so the caller sees
  // the same answer as for a table without triggers.
  if (list->empty()) return false;
  aTriggerList = list.release();
  return true;
}

// ---- unit start ---------------------------------------------------------------------------------------------------

void zvSqlEngineUnitStart() {
  // fetch_add returns the count before the call, so only the start that moves it from 0 to 1
  // registers the class.
  if (gSqlEngineUnitStarts.fetch_add(1) != 0) return;
  TzvRegisterableComponent::RegisterClass<TzvSqlEngine>();
}

void zvSqlEngineUnitStop() {
  // fetch_sub also returns the old count: after two starts the first stop sees 2 and does nothing,
  // the second sees 1 and unregisters.
  if (gSqlEngineUnitStarts.fetch_sub(1) != 1) return;
  TzvRegisterableComponent::UnregisterClass(&TzvSqlEngine::zvClassInfo);
}

// ---- statement log ------------------------------------------------------------------------------------------------

namespace {

constexpr uint32_t cStmtLogTimeout = 10000;
constexpr int32_t cStmtLogClientVersion = 47500;

// The layout of the statement log table; records are found again by bookmark, so it needs no index of its own.
TzvDataDictionary* CreateStmtLogDictionary() {
  auto* dict = new TzvDataDictionary;
  try {
    TzvFieldsDescriptor* fields = dict->FieldsDescriptor();
    fields->AddField(u"LogID", TzvString(), TzvFieldType::zvtAutoInc, 10, 0, true);
    fields->AddField(u"Finished", TzvString(), TzvFieldType::zvtBoolean, 0, 0, true);
    fields->AddField(u"StartTime", TzvString(), TzvFieldType::zvtDateTime, 0, 0, true);
    // EndTime, ErrorCode and ErrorString are not yet set when StmtLogStart posts the record, so
    // they pass false as the last argument, unlike StartTime and Finished.
    fields->AddField(u"EndTime", TzvString(), TzvFieldType::zvtDateTime, 0, 0, false);
    fields->AddField(u"AliasName", TzvString(), TzvFieldType::zvtWideString, 100, 0, true);
    fields->AddField(u"UserName", TzvString(), TzvFieldType::zvtWideString, 100, 0, false);
    fields->AddField(u"Timeout", TzvString(), TzvFieldType::zvtWord32, 10, 0, false);
    fields->AddField(u"ErrorCode", TzvString(), TzvFieldType::zvtInt32, 0, 0, false);
    // The memos keep their text in UTF-8, so any statement text and message is stored unchanged.
    fields->AddField(u"ErrorString", TzvString(), TzvFieldType::zvtBlobMemo, 0, 0, false)
        ->AddLocaleDescriptor()
        ->SetOverrideStorageCodepage(65001);
    fields->AddField(u"Query", TzvString(), TzvFieldType::zvtBlobMemo, 0, 0, false)
        ->AddLocaleDescriptor()
        ->SetOverrideStorageCodepage(65001);
  } catch (...) {
    // The caller has no pointer yet when a field fails to be added, so the half-built dictionary
    // is freed here; on success the caller must free it.
    dict->Free();
    throw;
  }
  return dict;
}

// Opening and writing the log goes through the engine's own calls, which set the thread's request deadline; the
// statement's deadline is put back afterwards.
class TzvStmtLogDeadlineKeeper {
public:
  TzvStmtLogDeadlineKeeper() : fDeadline(zvRequestDeadline().Deadline) {}
  // Runs on every way out of the scope, so early returns and exceptions in the log code restore
  // the deadline too.
  ~TzvStmtLogDeadlineKeeper() { zvRequestDeadline().Deadline = fDeadline; }
  TzvStmtLogDeadlineKeeper(const TzvStmtLogDeadlineKeeper&) = delete;
  TzvStmtLogDeadlineKeeper& operator=(const TzvStmtLogDeadlineKeeper&) = delete;

private:
  int64_t fDeadline;
};

} // namespace

// Releases in the reverse order of opening: cursor, database, session. Each pointer is cleared, so
// repeated calls are harmless and StmtLogOpen can tell what has to be opened again. Handles
// already given out stay allocated until StmtLogEnd frees them.
void TzvSqlEngine::StmtLogClose() {
  TzvPadlockGuard guard(*sqeStatementsPadlock);
  TzvStmtLogDeadlineKeeper deadline;
  sqeStmtLogTable = nullptr;
  sqeStmtBookmarkSize = 0;
  if (sqeStmtLogDatabase != nullptr) sqeStmtLogDatabase->Free();
  sqeStmtLogDatabase = nullptr;
  if (sqeStmtLogSession != nullptr) sqeStmtLogSession->Free();
  sqeStmtLogSession = nullptr;
}

// Works in three stages, session, database and cursor, and skips those already open. What a failed
// call has stored is kept, so the next statement resumes at the missing stage. Failures come back
// as false or as an exception, which StmtLogStart swallows.
bool TzvSqlEngine::StmtLogOpen(TzvSqlStatement* aStatement) {
  if (sqeStmtLogSession == nullptr) {
    // A session of the server's own: sessions keep no passwords, and the log is written whoever runs the statement.
    // It is opened without the log-in check and ignores security; the statement's user goes into UserName.
    TzvAbstractSession* statementSession = aStatement->Database() != nullptr ? aStatement->Database()->Session() : nullptr;
    auto* serverEngine =
        dynamic_cast<TzvServerEngine*>(statementSession != nullptr ? statementSession->ServerEngine() : nullptr);
    if (serverEngine == nullptr) return false;
    TzvAbstractSession* session = nullptr;
    if (serverEngine->seSessionOpenPrim(session, TzvString(), TzvString(), TzvString(), cStmtLogTimeout,
                                        cStmtLogClientVersion) != 0 ||
        session == nullptr) {
      if (session != nullptr) session->Free();
      return false;
    }
    session->BeginIgnoreSecurity();
    // A cursor or database left from an earlier session must not be used with the new one, so both
    // are dropped before it is stored.
    sqeStmtLogTable = nullptr;
    if (sqeStmtLogDatabase != nullptr) sqeStmtLogDatabase->Free();
    sqeStmtLogDatabase = nullptr;
    sqeStmtLogSession = session;
  }
  if (sqeStmtLogDatabase == nullptr) {
    TzvAbstractDatabase* db = nullptr;
    if (sqeStmtLogSession->DatabaseOpen(db, u"Path", sqeStmtLogPathName, nullptr, TzvOpenMode::omReadWrite,
                                        TzvShareMode::smShared, cStmtLogTimeout) != 0 ||
        db == nullptr)
      return false;
    TzvDataDictionary* dict = nullptr;
    try {
      dict = CreateStmtLogDictionary();
      TzvDatabaseWrapper(db).EnsureTable(sqeStmtLogTableName, dict);
    } catch (...) {
      if (dict != nullptr) dict->Free();
      db->Free();
      throw;
    }
    dict->Free();
    // Stored only after EnsureTable has succeeded, so a non-null sqeStmtLogDatabase means the log
    // table was ensured; before that, a failure frees db here.
    sqeStmtLogDatabase = db;
  }
  if (!sqeStmtLogTable) {
    // The server's own cursor: it writes the memos of a record before the record exists, and ignores security.
    TzvRef<TzvsdCursorWrapper> table = TzvDatabaseWrapper(sqeStmtLogDatabase).GetTable(sqeStmtLogTableName);
    uint32_t size = 0;
    // Without a bookmark size StmtLogEnd could not find a record again, so such a cursor is not
    // kept.
    if (table->Cursor()->sbcGetBookmarkSize(size) != 0 || size == 0) return false;
    sqeStmtLogTable = table;
    sqeStmtBookmarkSize = size;
  }
  return true;
}

// Posts a record with Finished set to false and returns a buffer holding its bookmark, which the
// caller must pass to StmtLogEnd once to have it freed. StmtLogging is not tested here, so the
// choice to log is the caller's.
void* TzvSqlEngine::StmtLogStart(TzvSqlStatement* aStatement) {
  TzvPadlockGuard guard(*sqeStatementsPadlock);
  // A statement still running while the component stops writes no record: the log stays closed once stopped.
  if (State() != TzvState::zvsStarted) return nullptr;
  // Taken before any log call can change the thread's deadline, so the Timeout field shows the
  // time the statement itself had left.
  const int32_t remaining = zvGetRemainingTime();
  TzvStmtLogDeadlineKeeper deadline;
  void* handle = nullptr;
  try {
    if (!StmtLogOpen(aStatement)) return nullptr;
    TzvAbstractDatabase* database = aStatement->Database();
    TzvString alias;
    // A database without an alias is recorded by its path in the same field.
    if (database->GetAlias(alias) != 0 || alias.empty()) (void)database->GetPath(alias);
    TzvAbstractSession* session = database->Session();
    TzvsdCursorWrapper& table = *sqeStmtLogTable;
    table.cwInsert();
    try {
      table.cwSetFieldByName(u"AliasName", TzvVariant(alias));
      table.cwSetFieldByName(u"UserName", TzvVariant(session != nullptr ? session->UserName() : TzvString()));
      table.cwSetFieldByName(u"Finished", TzvVariant(false));
      table.cwSetFieldByName(u"StartTime", TzvVariant::Date(zvNow()));
      table.cwSetFieldByName(u"Timeout", TzvVariant(static_cast<int64_t>(remaining)));
      table.SetBlobValue(u"Query", aStatement->MaskedSource());
      table.cwPost();
      // The bookmark is read after the post, when the cursor stands on the stored record; the
      // buffer has the size StmtLogOpen got from this cursor.
      handle = zvGetMem(sqeStmtBookmarkSize);
      TzvsdCursorWrapper::cwCheck(table.Cursor()->GetBookmark(static_cast<PzvBookmarkBuffer>(handle),
                                                              sqeStmtBookmarkSize));
    } catch (...) {
      // All logged statements share this cursor, so an unfinished insert is cancelled before the
      // next one uses it. In the browse state nothing is pending and there is nothing to cancel.
      if (table.State() != TzvsdCursorWrapperState::zvdsBrowse) table.cwCancel();
      throw;
    }
  } catch (...) {
    // The log never fails the statement: no record, no handle.
    zvFreeMem(handle);
    // The buffer has just been released, so the caller must get null instead of the old address.
    handle = nullptr;
  }
  return handle;
}

// Completes the record that StmtLogStart posted. A null handle means no record was written and
// ends the call at once; the statement argument is not used.
void TzvSqlEngine::StmtLogEnd(void* aHandle, TzvSqlStatement*, const TzvString& aErrorText, TzvResult aResult) {
  if (aHandle == nullptr) return;
  TzvPadlockGuard guard(*sqeStatementsPadlock);
  TzvStmtLogDeadlineKeeper deadline;
  try {
    // Other statements may have moved the shared cursor since the start, so the record is looked
    // up by bookmark. If the log has been closed meanwhile or the lookup fails, the record keeps
    // Finished as false.
    if (sqeStmtLogTable &&
        sqeStmtLogTable->Cursor()->SetToBookmark(static_cast<PzvBookmarkBuffer>(aHandle), sqeStmtBookmarkSize) == 0) {
      TzvsdCursorWrapper& table = *sqeStmtLogTable;
      table.cwEdit();
      try {
        table.cwSetFieldByName(u"Finished", TzvVariant(true));
        table.cwSetFieldByName(u"EndTime", TzvVariant::Date(zvNow()));
        table.cwSetFieldByName(u"ErrorCode", TzvVariant(static_cast<int32_t>(aResult)));
        table.SetBlobValue(u"ErrorString", aErrorText);
        table.cwPost();
      } catch (...) {
        if (table.State() != TzvsdCursorWrapperState::zvdsBrowse) table.cwCancel();
        throw;
      }
    }
  } catch (...) {
    // Swallowed: the statement's own result stands.
  }
  // Reached whether or not the record was updated, since the handler above lets no exception
  // through; the handle is invalid afterwards.
  zvFreeMem(aHandle);
}

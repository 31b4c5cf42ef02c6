// The trigger monitor and the trigger extender (see the header for the design).
#include "zvSqlTriggerExtender.h"

#include <memory>

#include "zvllKeptCast.h"
#include "zvsdDatabase.h"
#include "zvsqlCreateRoutines.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlEngine.h"
#include "zvsqlSystemTables.h"
#include "zvsrSecurityMonitorLogIn.h"
#include "zvsrServerBaseCursor.h"
#include "zvsrServerEngine.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTransaction.h"

namespace {

TzvObject* CreateSqlTriggerMonitorComponent(TzvObject* aOwner) {
  return new TzvSqlTriggerMonitor(dynamic_cast<TzvComponent*>(aOwner));
}

// The record buffer passed as argument aIndex of a notification; nil when there is none.
PzvRecordBuffer TrgArgRecord(TzvEngineArgs aArgs, size_t aIndex) {
  if (aIndex >= aArgs.size()) return nullptr;
  const TzvEngineArg& arg = *(aArgs.begin() + aIndex);
  const auto* pointer = std::get_if<void*>(&arg);
  return pointer != nullptr ? static_cast<PzvRecordBuffer>(*pointer) : nullptr;
}

// Whether the session of aDatabase may switch triggers off with ExplicitAllowSystem: only without a security
// monitor or as an administrator.
bool TrgMayBypass(TzvSqlDatabaseProxy* aDatabase) {
  if (!zvSqlSessionHasSecurity(aDatabase)) return true;
  try {
    TzvRef<IzvLoggedInUser46000> user = zvSqlSessionUser(aDatabase);
    return user && user->GetIsAdmin();
  } catch (const EzvBaseException&) {
    return false;
  }
}

// Raises the force-nested count of a transaction for one firing loop and lowers it again on every way out.
class TzvTrgForceNested {
public:
  explicit TzvTrgForceNested(TzvServerTransaction* aTransaction) noexcept : fTransaction(aTransaction) {
    if (fTransaction != nullptr) ++fTransaction->stForceNested;
  }
  ~TzvTrgForceNested() {
    if (fTransaction != nullptr) --fTransaction->stForceNested;
  }
  TzvTrgForceNested(const TzvTrgForceNested&) = delete;
  TzvTrgForceNested& operator=(const TzvTrgForceNested&) = delete;

private:
  TzvServerTransaction* fTransaction;
};

} // namespace

ZV_DEFINE_CLASSINFO(TzvSqlTriggerMonitor, TzvComponentClassInfo,
                    (u"TzvSqlTriggerMonitor", &TzvBaseEngineMonitor::zvClassInfo, &CreateSqlTriggerMonitorComponent,
                     nullptr));
ZV_DEFINE_CLASSINFO(TzvSqlTriggerExtender, TzvClassInfo,
                    (u"TzvSqlTriggerExtender", &TzvBaseEngineExtender::zvClassInfo, nullptr));

// ---- TzvSqlTriggerMonitor ---------------------------------------------------------------------------------------

TzvSqlTriggerMonitor::TzvSqlTriggerMonitor(TzvComponent* aOwner) : TzvBaseEngineMonitor(aOwner) {
  SetDisplayName(u"SQL Triggers");
  SetDisplayCategory(u"SQL Engine");
}

void TzvSqlTriggerMonitor::GetPublishedProperties(TzvPropertyTable& aTable) const {
  TzvBaseEngineMonitor::GetPublishedProperties(aTable);
  // The SQL engine is published by its name.
  aTable.push_back({u"SqlEngine",
                    TzvPropertyType::ptString,
                    [](const TzvComponent& c) -> TzvVariant {
                      auto* e = static_cast<const TzvSqlTriggerMonitor&>(c).SqlEngine();
                      return TzvVariant(e != nullptr ? e->Name() : TzvString());
                    },
                    {}});
}

void TzvSqlTriggerMonitor::ExtendableObjectCreated(TzvExtendableServerObject* aExtendableObject) {
  TzvBaseEngineMonitor::ExtendableObjectCreated(aExtendableObject);
  // Told of every object made (a cursor and its BLOB handler per execution of a statement): the casts keep their
  // answers per dynamic type (zvKeptCast); a table cursor of its exact class is told apart by its type alone.
  TzvServerTableCursor* exact = zvExactCast<TzvServerTableCursor>(aExtendableObject);
  TzvServerBaseCursor* cursor = exact;
  if (cursor == nullptr) cursor = zvKeptCast<TzvServerBaseCursor>(aExtendableObject);
  if (cursor == nullptr) return;
  // An unnamed table (a statement's result, a sort's or join's work table) has no name a trigger could target. Its
  // cursors are made on every execution of a statement (the client's copy of a kept result), so they are let go
  // before the name is built and a database proxy made to look the name up.
  if (auto* tableCursor = exact != nullptr ? exact : zvKeptCast<TzvServerTableCursor>(cursor))
    if (TzvServerBaseTable* table = tableCursor->Table(); table != nullptr && table->Root() != nullptr &&
                                                          table->Root()->TableScope() == TzvTableScope::tsTempUnnamed)
      return;
  // The stored-module tables never load triggers, nor do the server's own "$" tables (the users tables of the system
  // database): asking would build a stored-module dictionary in the system database.
  const TzvString table = cursor->FullName();
  if (table.empty() || table.front() == u'$' || table.find(u"$SQL$") != TzvString::npos) return;
  TzvAbstractDatabase* database = cursor->Database();
  if (dynamic_cast<TzvSqlAbstractDatabase*>(database) == nullptr) return;
  TzvSqlEngine* owner = nullptr;
  if (auto* engine = dynamic_cast<TzvServerEngine*>(cursor->asoGetServerEngine()))
    owner = dynamic_cast<TzvSqlEngine*>(engine->SqlEngine());
  TzvSqlEngine* loader = stmSqlEngine != nullptr ? stmSqlEngine : owner;
  if (loader == nullptr) return;
  TzvSqlDatabaseProxy* proxy =
      DatabaseProxyFromCursor(cursor, owner != nullptr ? owner->LCID() : 0,
                              owner != nullptr ? owner->DictionaryMode() : TzvSqlPSMDictionaryMode::dmPersistant);
  std::vector<TzvSqlNode*>* triggers = nullptr;
  try {
    if (database->ExplicitAllowSystem() && TrgMayBypass(proxy)) {
      ClearProxy(proxy);
      return;
    }
    loader->LoadTriggersForTable(proxy, table, triggers);
  } catch (...) {
    ClearProxy(proxy);
    throw;
  }
  std::unique_ptr<std::vector<TzvSqlNode*>> list(triggers);
  if (list == nullptr || list->empty()) {
    ClearProxy(proxy);
    return;
  }
  try {
    // The extender joins the cursor's and the monitor's lists and takes the nodes and the proxy over.
    new TzvSqlTriggerExtender(this, cursor, *list, proxy);
  } catch (...) {
    for (TzvSqlNode* node : *list)
      node->Free();
    ClearProxy(proxy);
    throw;
  }
}

// ---- TzvSqlTriggerExtender --------------------------------------------------------------------------------------

TzvSqlTriggerExtender::TzvSqlTriggerExtender(TzvSqlTriggerMonitor* aMonitor,
                                             TzvExtendableServerObject* aExtendableObject,
                                             const std::vector<TzvSqlNode*>& aTriggers,
                                             TzvSqlDatabaseProxy* aDatabaseProxy)
    : TzvBaseEngineExtender(aMonitor, aExtendableObject,
                            {TzvEngineAction::eaRecordInsert, TzvEngineAction::eaRecordModify,
                             TzvEngineAction::eaRecordDelete}),
      steDatabase(aDatabaseProxy) {
  steTriggers.reserve(aTriggers.size());
  for (TzvSqlNode* node : aTriggers)
    steTriggers.push_back(static_cast<TzvSqlCREATETRIGGER*>(node));
  if (!steTriggers.empty())
    if (auto* cursor = dynamic_cast<TzvAbstractCursor*>(aExtendableObject)) cursor->RequestNestedTransactions();
  static constexpr TzvSqlTriggerIntercept cEvents[] = {TzvSqlTriggerIntercept::tiInsert,
                                                       TzvSqlTriggerIntercept::tiUpdate,
                                                       TzvSqlTriggerIntercept::tiDelete};
  for (TzvSqlCREATETRIGGER* trigger : steTriggers) {
    trigger->SetDatabase(steDatabase);
    const size_t timing = trigger->FTriggerType == TzvSqlTriggerType::ttBefore ? 1 : 0;
    for (size_t event = 0; event < 3; ++event)
      if (trigger->FTriggerIntercept.Contains(cEvents[event])) steTriggerMap[2 * event + timing].push_back(trigger);
  }
}

TzvSqlTriggerExtender::~TzvSqlTriggerExtender() { ReleaseTriggers(); }

void TzvSqlTriggerExtender::PrepareDestroy() { ReleaseTriggers(); }

void TzvSqlTriggerExtender::ReleaseTriggers() noexcept {
  for (auto& list : steTriggerMap)
    list.clear();
  for (TzvSqlCREATETRIGGER* trigger : steTriggers)
    trigger->Free();
  steTriggers.clear();
  ClearProxy(steDatabase);
}

TzvResult TzvSqlTriggerExtender::Notify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) {
  size_t event = 0;
  PzvRecordBuffer newRecord = nullptr;
  PzvRecordBuffer oldRecord = nullptr;
  switch (aAction) {
  case TzvEngineAction::eaRecordInsert:
    event = 0;
    newRecord = TrgArgRecord(aArgs, 1); // the first argument is the lock type
    break;
  case TzvEngineAction::eaRecordModify:
    event = 1;
    newRecord = TrgArgRecord(aArgs, 0);
    oldRecord = TrgArgRecord(aArgs, 1);
    break;
  case TzvEngineAction::eaRecordDelete:
    event = 2;
    oldRecord = TrgArgRecord(aArgs, 0);
    break;
  default:
    return 0;
  }
  const std::vector<TzvSqlCREATETRIGGER*>& list = steTriggerMap[2 * event + (aBefore ? 1 : 0)];
  if (list.empty()) return 0;
  auto* cursor = dynamic_cast<TzvServerBaseCursor*>(ExtendableObject());
  if (cursor == nullptr) return 0;
  try {
    TzvTrgForceNested nested(cursor->TransContextLink() != nullptr
                                 ? cursor->TransContextLink()->sctCurrentServerTransaction()
                                 : nullptr);
    for (TzvSqlCREATETRIGGER* trigger : list) {
      const int32_t result = trigger->ExecuteBody(cursor, newRecord, oldRecord, aAction);
      if (result != 0) return result;
    }
    return 0;
  } catch (...) {
    return cursor->asoConvertException(std::current_exception());
  }
}

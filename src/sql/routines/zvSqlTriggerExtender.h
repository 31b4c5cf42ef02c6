// Firing stored triggers inside the engine, whoever changes a table: SQL statements, navigational clients, record
// batches and scripts alike.
//
// The trigger monitor is an engine monitor. For each new table cursor whose table has stored triggers it reads
// those triggers (once per cursor, in the order of the dictionary's target index) and attaches a trigger extender.
// The extender asks its cursor for nested transactions, so the cursor runs each record insert, modify and delete in
// a nested transaction of its own, committed when the operation and its AFTER notification succeed and rolled back
// otherwise. The engine notifies the extender before and after each of those operations; the extender fires the
// matching triggers row by row, and a non-zero result or an exception of a trigger (converted for the cursor's
// client) becomes the result of the operation, which thereby fails and undoes the row with the triggers' writes.
//
// Bypass: a database opened with ExplicitAllowSystem fires no triggers, but only for a session without a security
// monitor or whose user is an administrator; any other session fires them whatever option it set.
#pragma once

#include <array>
#include <vector>

#include "zvsdServerEngine.h"

class TzvSqlCREATETRIGGER;
class TzvSqlDatabaseProxy;
class TzvSqlEngine;
class TzvSqlNode;

class TzvSqlTriggerMonitor : public TzvBaseEngineMonitor {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvSqlTriggerMonitor(TzvComponent* aOwner = nullptr);

  // Attaches an extender to a new server table cursor whose table has triggers. Errors while loading the triggers
  // reach the engine (the cursor is not made).
  void ExtendableObjectCreated(TzvExtendableServerObject* aExtendableObject) override;
  bool UISettingsVisible() override { return false; }
  void GetPublishedProperties(TzvPropertyTable& aTable) const override;

  // The SQL engine that loads triggers; without one the cursor's server engine's SQL engine is asked.
  TzvSqlEngine* SqlEngine() const noexcept { return stmSqlEngine; }
  void SetSqlEngine(TzvSqlEngine* aValue) noexcept { stmSqlEngine = aValue; }

private:
  TzvSqlEngine* stmSqlEngine = nullptr;
};

class TzvSqlTriggerExtender : public TzvBaseEngineExtender {
public:
  ZV_CLASSINFO(TzvClassInfo)
  // Takes the trigger nodes and the database proxy over; asks the cursor for nested transactions when there is a
  // trigger.
  TzvSqlTriggerExtender(TzvSqlTriggerMonitor* aMonitor, TzvExtendableServerObject* aExtendableObject,
                        const std::vector<TzvSqlNode*>& aTriggers, TzvSqlDatabaseProxy* aDatabaseProxy);
  ~TzvSqlTriggerExtender() override;

  // Fires the triggers of the action and timing in order; 0 lets the operation proceed.
  TzvResult Notify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) override;
  void PrepareDestroy() override;

  int32_t TriggerCount() const noexcept { return static_cast<int32_t>(steTriggers.size()); }

private:
  void ReleaseTriggers() noexcept;

  TzvSqlDatabaseProxy* steDatabase;
  std::vector<TzvSqlCREATETRIGGER*> steTriggers;
  // Per event (insert 0, update 1, delete 2) and timing: index 2 * event + 1 for BEFORE, 2 * event for AFTER.
  std::array<std::vector<TzvSqlCREATETRIGGER*>, 6> steTriggerMap;
};

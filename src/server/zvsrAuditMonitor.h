// The audit monitor: every insert, modification and deletion through a cursor on an audited table writes one row into
// the table's nested "Audit Log", in the same transaction.
//
// A table is audited when its dictionary carries the custom descriptor "Auditing" (TzvAuditDescriptor) with UseAudit
// set; that descriptor also builds the "Audit Log" table: a copy of every audited field, then "Audit Changed At",
// "Audit User ID", "Audit Custom Data" and "Audit Update Type". A started TzvAuditMonitor attaches a TzvAuditExtender
// to every table cursor of such a table (not to cursors of nested tables: the log itself and child tables are never
// audited). After each record change the extender writes the row through a TzvAuditCursorEngine, which holds a
// cursor on the log table opened through the audited cursor's database: the row shares the change's transaction, its
// session lock and its user's rights. A failure to open the log or to insert the row is the change's result.
//
// Release. The engine may ask the log cursor's holder to close it (a restructure, an exclusive open) from another
// thread. The cursor engine counts its uses under its padlock; a close request while a row is being written does
// nothing, otherwise the log cursor is freed and the next row opens it again. The request-close handler reaches the
// engine through a gate that the engine's destruction closes first, so a request that races with the audited
// cursor's destruction never touches a freed engine, and destruction takes one use for good so that a late request
// does nothing. The log cursor is always freed outside the padlock: the request comes with the log table's
// cursor-list lock held, which freeing the cursor takes again.
//
// The unit's start call registers TzvAuditMonitor in the component class registry (counted).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "zvsdServerEngine.h"
#include "zvsdTypes.h"

class TzvServerTableCursor;
class TzvAuditExtender;
class TzvAuditDescriptor;

// The name of the custom descriptor that switches auditing on.
inline constexpr char16_t zvcAuditDescriptorName[] = u"Auditing";
// The session (or database, or cursor) options the log reads through the cursor's parents.
inline constexpr char16_t zvcAuditUserIDOption[] = u"AuditUserID";
inline constexpr char16_t zvcAuditCustomDataOption[] = u"AuditCustomData";
// The longest user and custom text a log row keeps (longer texts are cut).
inline constexpr size_t zvcAuditTextLength = 100;
// How the log cursor is opened.
inline constexpr uint32_t zvcAuditLogOpenTimeout = 10000;
inline constexpr uint32_t zvcAuditLogFilterTimeout = 500;

// The audited table's "Auditing" descriptor when auditing is on for it, else nil.
TzvAuditDescriptor* zvAuditDescriptorOf(TzvServerTableCursor* aCursor);

// ---- TzvAuditMonitor ------------------------------------------------------------------------------------------------

class TzvAuditMonitor : public TzvBaseEngineMonitor {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvAuditMonitor(TzvComponent* aOwner = nullptr);

  // Attaches an extender to each new table cursor of an audited root table while the monitor is started.
  void ExtendableObjectCreated(TzvExtendableServerObject* aExtendableObject) override;
  bool UISettingsVisible() override { return false; }

  static void RegisterClasses();
  static void UnregisterClasses();
};

// ---- TzvAuditCursorEngine -------------------------------------------------------------------------------------------

// Shared between the cursor engine and its request-close handler: the handler acts only while Engine is set.
struct TzvAuditReleaseGate {
  std::mutex Lock;
  class TzvAuditCursorEngine* Engine = nullptr;
};

class TzvAuditCursorEngine : public TzvObject {
public:
  explicit TzvAuditCursorEngine(TzvAuditExtender* aParent);
  // Closes the gate, takes one use for good, tells the extender and frees the log cursor.
  ~TzvAuditCursorEngine() override;

  // The release the request-close handler calls: nothing while a use is in progress; otherwise the extender is told,
  // the log record and the log cursor go. The next row opens the cursor again.
  virtual void aceRelease();

  void BeginUse();
  void EndUse();
  // The log record := the log table's empty record.
  void ClearBuffer();
  // The log cursor, opened when none is open (within a use); a failure to open raises EzvBaseException with its
  // code.
  TzvServerTableCursor* Cursor();
  // The open log cursor or nil, without opening one (tests and diagnostics).
  TzvServerTableCursor* OpenCursor() const noexcept { return aceCursor.load(std::memory_order_acquire); }
  PzvRecordBuffer RecordBuffer() const noexcept { return aceRecordBuffer; }
  int32_t UserIDFieldIndex() const noexcept { return aceUserIDFieldIndex; }
  int32_t UserDataFieldIndex() const noexcept { return aceUserDataFieldIndex; }
  int32_t UpdateTypeFieldIndex() const noexcept { return aceUpdateType; }
  int32_t InUse();

private:
  // Takes the log cursor and its record out (under the padlock); the caller frees them outside it.
  void aceTakeCursor(TzvServerTableCursor*& aCursor, PzvRecordBuffer& aRecord) noexcept;
  static void aceFree(TzvServerTableCursor* aCursor, PzvRecordBuffer aRecord) noexcept;

  TzvAuditExtender* aceParent;
  TzvPadlock acePadlock;
  int32_t aceInUse = 0;
  std::shared_ptr<TzvAuditReleaseGate> aceGate;
  TzvRef<IzvRequestCloseHandler> aceRequestCloseHandler;
  std::atomic<TzvServerTableCursor*> aceCursor{nullptr};
  PzvRecordBuffer aceRecordBuffer = nullptr;
  int32_t aceUserIDFieldIndex = -1;
  int32_t aceUserDataFieldIndex = -1;
  int32_t aceUpdateType = -1;
};

// ---- TzvAuditExtender -----------------------------------------------------------------------------------------------

class TzvAuditExtender : public TzvBaseEngineExtender {
public:
  ZV_CLASSINFO(TzvClassInfo)
  TzvAuditExtender(TzvAuditMonitor* aMonitor, TzvServerTableCursor* aCursor);
  ~TzvAuditExtender() override;

  // After an insert, modification or deletion: one log row (see the head of the unit). The result of writing, or of
  // an exception converted for the cursor's client, is the record operation's result.
  TzvResult Notify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) override;
  // Opens the log cursor (within one use) unless it is open for this extender.
  virtual void aePrepareCursor();
  // The log cursor went away.
  virtual void aeCursorReleased();

  TzvServerTableCursor* AuditedCursor() const noexcept { return aeCursor; }
  TzvAuditCursorEngine* CursorEngine() const noexcept { return aeAuditCursorEngine; }
  bool IncludeBlobFields() const noexcept { return aeIncludeBlobFields; }
  void SetIncludeBlobFields(bool aValue) noexcept { aeIncludeBlobFields = aValue; }
  bool CursorPrepared() const noexcept { return aeCursorPrepared.load(); }

private:
  // Writes one row for the changed record; its insert's result.
  TzvResult WriteFieldsToLog(TzvEngineAction aAction, const void* aRecord);
  // The log lacks fields: one error entry in the monitor's event log (once per extender).
  void aeReportIncompleteLog();

  TzvAuditCursorEngine* aeAuditCursorEngine = nullptr;
  std::atomic<bool> aeCursorPrepared{false};
  TzvServerTableCursor* aeCursor;
  bool aeIncludeBlobFields = false;
  bool aeIncompleteReported = false;
};

// The unit's start and stop calls (counted): TzvAuditMonitor in the component class registry.
void zvsrAuditMonitorStart();
void zvsrAuditMonitorStop();

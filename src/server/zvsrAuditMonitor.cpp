/*
 * Writes a row to a table's audit log after each insert, modify or delete on an audited table
 * cursor. The monitor hears of new server objects and attaches an extender to a cursor whose table
 * has an audit descriptor in use. The extender is notified of the cursor's record actions and
 * copies the record, with action letter, user and custom data, into the log. Its cursor engine
 * opens the log at the first audited change, keeps it open and gives it up on a close request,
 * unless a use is counted. Code that touches the log cursor must hold such a use throughout.
 */
#include "zvsrAuditMonitor.h"

#include <cstring>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllKeptCast.h"
#include "zvsdAuditDescriptor.h"
#include "zvsdDatabase.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdSession.h"
#include "zvsdTableDescriptor.h"
#include "zvsrServerEngine.h"
#include "zvsrServerTableCursor.h"

namespace {

TzvObject* CreateAuditMonitorComponent(TzvObject* aOwner) {
  return new TzvAuditMonitor(dynamic_cast<TzvComponent*>(aOwner));
}

// Starts not yet matched by a stop: the class is registered while this is above 0.
std::atomic<int32_t> gAuditMonitorStarts{0};

bool AuditIsBlobField(TzvFieldType aType) noexcept {
  return aType == TzvFieldType::zvtBlob || aType == TzvFieldType::zvtBlobMemo ||
         aType == TzvFieldType::zvtBlobGraphic || aType == TzvFieldType::zvtBlobWideMemo;
}

// The record pointer an action passes at aIndex, or nil.
const void* AuditArgPointer(TzvEngineArgs aArgs, size_t aIndex) noexcept {
  // An insert passes its record at index 1, so an argument list of one entry ends here with nil,
  // and Notify then logs nothing.
  if (aIndex >= aArgs.size()) return nullptr;
  const TzvEngineArg& a = *(aArgs.begin() + aIndex);
  // Matches an argument held as a plain void*; one held as another type gives nil too.
  if (const auto* p = std::get_if<void*>(&a)) return *p;
  return nullptr;
}

// An option of the cursor as read through its parents; unset counts as empty, any other failure raises.
TzvString AuditOption(TzvServerTableCursor* aCursor, const TzvString& aName) {
  TzvString value;
  const TzvResult r = aCursor->OptionGetEffective(aName, value);
  if (r == zvrcObjectNotFound) return {};
  if (r != 0) throw EzvBaseException(r);
  return value;
}

TzvString AuditCut(const TzvString& aText) {
  return aText.size() > zvcAuditTextLength ? aText.substr(0, zvcAuditTextLength) : aText;
}

// Releases one use of the cursor engine when it goes out of scope.
class TzvAuditUse {
public:
  // Uses are counted, so they nest: Notify holds one while Cursor takes a second, and the log
  // stays open until the count is back at 0.
  explicit TzvAuditUse(TzvAuditCursorEngine* aEngine) : fEngine(aEngine) { fEngine->BeginUse(); }
  ~TzvAuditUse() { fEngine->EndUse(); }
  TzvAuditUse(const TzvAuditUse&) = delete;
  TzvAuditUse& operator=(const TzvAuditUse&) = delete;

private:
  TzvAuditCursorEngine* fEngine;
};

} // namespace

ZV_DEFINE_CLASSINFO(TzvAuditMonitor, TzvComponentClassInfo,
                    (u"TzvAuditMonitor", &TzvBaseEngineMonitor::zvClassInfo, &CreateAuditMonitorComponent, nullptr));
ZV_DEFINE_CLASSINFO(TzvAuditExtender, TzvClassInfo, (u"TzvAuditExtender", &TzvBaseEngineExtender::zvClassInfo, nullptr));

// The audit descriptor that applies to the cursor's table, or nil: for a nil cursor, a nested
// table, a table without the descriptor, or one whose descriptor has auditing switched off.
TzvAuditDescriptor* zvAuditDescriptorOf(TzvServerTableCursor* aCursor) {
  TzvBaseTableDescriptor* table = aCursor != nullptr ? aCursor->acGetTableDescriptor() : nullptr;
  if (table == nullptr) return nullptr;
  // Asked for every table cursor made, and most tables audit nothing: the name is looked up first, and the failing
  // cast of a table that is not nested (a walk of the whole class graph) only for a table that has the descriptor.
  TzvCustomDescsDescriptor* customs = table->CustomDescsDescriptor();
  if (customs == nullptr) return nullptr;
  static const TzvString name(zvcAuditDescriptorName);
  const int32_t index = customs->GetCustomDescriptorFromName(name);
  if (index < 0 || zvKeptCast<TzvNestedTableDescriptor>(table) != nullptr) return nullptr;
  auto* audit = dynamic_cast<TzvAuditDescriptor*>(customs->CustomDescriptor(index));
  return audit != nullptr && audit->UseAudit() ? audit : nullptr;
}

// ---- TzvAuditMonitor ------------------------------------------------------------------------------------------------

TzvAuditMonitor::TzvAuditMonitor(TzvComponent* aOwner) : TzvBaseEngineMonitor(aOwner) {
  SetDisplayName(u"Audit Monitor");
  SetDisplayCategory(u"Server Engine");
}

void TzvAuditMonitor::ExtendableObjectCreated(TzvExtendableServerObject* aExtendableObject) {
  // A cursor made while the monitor is not started gets no extender here, and a later start does
  // not come back to it.
  if (State() != TzvState::zvsStarted) return;
  // Told of every object made (a cursor and its BLOB handler per execution of a statement): the casts keep their
  // answers per dynamic type (zvKeptCast).
  auto* cursor = zvKeptCast<TzvServerTableCursor>(aExtendableObject);
  if (cursor == nullptr || zvKeptCast<TzvServerEngine>(ServerEngine()) == nullptr) return;
  TzvAuditDescriptor* audit = zvAuditDescriptorOf(cursor);
  if (audit == nullptr) return;
  // The extender joins the cursor's and the monitor's lists; the cursor frees it.
  auto* extender = new TzvAuditExtender(this, cursor);
  // Read once per cursor: a later change of the descriptor does not reach an extender already
  // made.
  extender->SetIncludeBlobFields(audit->IncludeBlobFields());
}

void TzvAuditMonitor::RegisterClasses() { TzvRegisterableComponent::RegisterClass<TzvAuditMonitor>(); }
void TzvAuditMonitor::UnregisterClasses() { TzvRegisterableComponent::UnregisterClass<TzvAuditMonitor>(); }

void zvsrAuditMonitorStart() {
  // fetch_add answers the count before the call, so of three starts the one that sees 0 registers
  // the class.
  if (gAuditMonitorStarts.fetch_add(1) == 0) TzvAuditMonitor::RegisterClasses();
}

void zvsrAuditMonitorStop() {
  // A stop without a start leaves the count alone. With two starts, the first stop sees 2 and
  // returns; the second sees 1 and unregisters.
  if (gAuditMonitorStarts.load() <= 0 || gAuditMonitorStarts.fetch_sub(1) != 1) return;
  TzvAuditMonitor::UnregisterClasses();
}

// ---- TzvAuditCursorEngine -------------------------------------------------------------------------------------------

TzvAuditCursorEngine::TzvAuditCursorEngine(TzvAuditExtender* aParent)
    : aceParent(aParent), aceGate(std::make_shared<TzvAuditReleaseGate>()) {
  // The close handler shares the gate and not the engine, so a handler that outlives the engine
  // finds a nil pointer here instead of a freed object.
  aceGate->Engine = this;
}

TzvAuditCursorEngine::~TzvAuditCursorEngine() {
  // A close request already inside the handler ends before the gate closes; later ones find it closed.
  {
    std::lock_guard<std::mutex> gate(aceGate->Lock);
    aceGate->Engine = nullptr;
  }
  if (auto* event = dynamic_cast<IzvRequestCloseHandlerEvent*>(aceRequestCloseHandler.Get()); event != nullptr)
    event->Disconnect();
  TzvServerTableCursor* cursor = nullptr;
  PzvRecordBuffer record = nullptr;
  {
    TzvPadlockGuard guard(acePadlock);
    // One use for good: no release acts from here on.
    ++aceInUse;
    aceTakeCursor(cursor, record);
  }
  // Calls back into the extender, which is still in its destructor's body at this point, so its
  // members are alive.
  aceParent->aeCursorReleased();
  aceFree(cursor, record);
}

// Moves the cursor and its record buffer out of the engine, leaving nil in both. The caller holds
// acePadlock, since the buffer pointer is a plain field; whoever gets a cursor here must free it.
void TzvAuditCursorEngine::aceTakeCursor(TzvServerTableCursor*& aCursor, PzvRecordBuffer& aRecord) noexcept {
  aCursor = aceCursor.exchange(nullptr, std::memory_order_acq_rel);
  aRecord = aceRecordBuffer;
  aceRecordBuffer = nullptr;
}

// The buffer goes first because the cursor that allocated it has to free it. Exceptions end here:
// the destructor calls this, and one leaving a noexcept function would end the process.
void TzvAuditCursorEngine::aceFree(TzvServerTableCursor* aCursor, PzvRecordBuffer aRecord) noexcept {
  if (aCursor == nullptr) return;
  try {
    if (aRecord != nullptr) aCursor->RecordBufferFree(aRecord);
    aCursor->Free();
  } catch (...) {
  }
}

void TzvAuditCursorEngine::aceRelease() {
  TzvServerTableCursor* cursor = nullptr;
  PzvRecordBuffer record = nullptr;
  {
    TzvPadlockGuard guard(acePadlock);
    // A request that arrives during a use is dropped, not queued: the log stays open until a later
    // request finds the count at 0.
    if (aceInUse > 0 || aceCursor.load(std::memory_order_acquire) == nullptr) return;
    // Cleared under the padlock together with the cursor, so the next Notify prepares the log
    // again.
    aceParent->aeCursorReleased();
    aceTakeCursor(cursor, record);
  }
  // Outside the padlock: the request comes with the log table's cursor-list lock held, which the free takes again.
  aceFree(cursor, record);
}

void TzvAuditCursorEngine::BeginUse() {
  // Shares the padlock with aceRelease: a release either finished before this use, and Cursor then
  // sees nil and reopens, or sees the raised count and leaves.
  TzvPadlockGuard guard(acePadlock);
  ++aceInUse;
}

void TzvAuditCursorEngine::EndUse() {
  TzvPadlockGuard guard(acePadlock);
  --aceInUse;
}

int32_t TzvAuditCursorEngine::InUse() {
  TzvPadlockGuard guard(acePadlock);
  return aceInUse;
}

void TzvAuditCursorEngine::ClearBuffer() {
  TzvServerTableCursor* cursor = aceCursor.load(std::memory_order_acquire);
  if (cursor != nullptr && aceRecordBuffer != nullptr) cursor->RecordBufferClear(aceRecordBuffer);
}

// The open log cursor, opened on demand; a failure to open raises. The use taken here ends on
// return, so a caller that goes on working with the pointer must hold a use of its own.
TzvServerTableCursor* TzvAuditCursorEngine::Cursor() {
  TzvAuditUse use(this);
  if (TzvServerTableCursor* open = aceCursor.load(std::memory_order_acquire)) return open;
  TzvServerTableCursor* audited = aceParent->AuditedCursor();
  // The log is opened with the password of the audited table's cursor, under that table's full
  // name, a colon and the log table's name.
  const TzvString password = audited->sbcExtractPassword();
  const TzvString name = audited->FullName() + u":" + TzvString(zvcAuditTableName);
  TzvAbstractDatabase* database = audited->Database();
  if (database == nullptr) throw EzvBaseException(zvrcTableNotFound);
  TzvAbstractCursor* opened = nullptr;
  const TzvResult r =
      database->CursorOpen(opened, name, password, TzvOpenMode::omReadWrite, TzvShareMode::smShared,
                           zvcAuditLogOpenTimeout, TzvString(), -1, false, {}, zvcAuditLogFilterTimeout, nullptr);
  if (r != 0) {
    // A failed open may still have handed out a cursor, which has to be freed before raising.
    if (opened != nullptr) opened->Free();
    throw EzvBaseException(r);
  }
  auto* log = dynamic_cast<TzvServerTableCursor*>(opened);
  if (log == nullptr) {
    opened->Free();
    throw EzvBaseException(zvrcTableNotFound);
  }
  PzvRecordBuffer record = log->RecordBufferAlloc();
  TzvFieldsDescriptor* fields = log->FieldsDescriptor();
  // Looked up once per opened log and kept with the cursor, so writing a row needs no search by
  // name.
  const int32_t userID = fields->GetFieldFromName(TzvString(zvcAuditUserID));
  const int32_t userData = fields->GetFieldFromName(TzvString(zvcAuditCustomData));
  const int32_t updateType = fields->GetFieldFromName(TzvString(zvcAuditUpdateType));
  // Made at the first open and used again when the log is reopened after a release.
  if (!aceRequestCloseHandler) {
    std::shared_ptr<TzvAuditReleaseGate> gate = aceGate;
    aceRequestCloseHandler = zvRequestCloseHandlerEvent([gate](TzvObject*) {
      // Held for the whole release, so the engine's destructor waits at the gate until the release
      // is done.
      std::lock_guard<std::mutex> guard(gate->Lock);
      if (gate->Engine != nullptr) gate->Engine->aceRelease();
    });
  }
  log->sbcSetOnRequestClose(aceRequestCloseHandler.Get());
  {
    TzvPadlockGuard guard(acePadlock);
    aceRecordBuffer = record;
    aceUserIDFieldIndex = userID;
    aceUserDataFieldIndex = userData;
    aceUpdateType = updateType;
    // Stored last: a thread that sees the pointer through an acquire load also sees the buffer and
    // the field indexes set above.
    aceCursor.store(log, std::memory_order_release);
  }
  return log;
}

// ---- TzvAuditExtender -----------------------------------------------------------------------------------------------

TzvAuditExtender::TzvAuditExtender(TzvAuditMonitor* aMonitor, TzvServerTableCursor* aCursor)
    : TzvBaseEngineExtender(aMonitor, aCursor,
                            {TzvEngineAction::eaRecordInsert, TzvEngineAction::eaRecordModify,
                             TzvEngineAction::eaRecordDelete}),
      aeCursor(aCursor) {
  // The log is not opened yet; a cursor that never changes a record never opens it.
  aeAuditCursorEngine = new TzvAuditCursorEngine(this);
}

// Freed in the body because the engine's destructor calls aeCursorReleased, which needs this
// object's members.
TzvAuditExtender::~TzvAuditExtender() { zvFreeAndNil(aeAuditCursorEngine); }

void TzvAuditExtender::aePrepareCursor() {
  // Held past the store below. Without it a release could clear the flag between the opening and
  // the store, and the flag would then claim a log that is closed.
  TzvAuditUse use(aeAuditCursorEngine);
  if (!aeCursorPrepared.load()) (void)aeAuditCursorEngine->Cursor();
  aeCursorPrepared.store(true);
}

void TzvAuditExtender::aeCursorReleased() { aeCursorPrepared.store(false); }

void TzvAuditExtender::aeReportIncompleteLog() {
  // One message per extender: the check fails again at every change, which would otherwise flood
  // the log.
  if (aeIncompleteReported) return;
  aeIncompleteReported = true;
  if (auto* monitor = dynamic_cast<TzvAuditMonitor*>(Monitor()))
    monitor->lcLog(u"Auditing of table %s stopped: its \"Audit Log\" lacks fields of the table or of the audit",
                   {aeCursor->FullName()}, 0, TzvLogPriority::lpError);
}

// Acts after the action, not before it. The answer 0 means written or nothing to audit; any other
// code is the failure of the log's opening or writing, with exceptions converted to a code through
// the audited cursor.
TzvResult TzvAuditExtender::Notify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) {
  auto* monitor = dynamic_cast<TzvAuditMonitor*>(Monitor());
  if (monitor == nullptr || monitor->State() != TzvState::zvsStarted || aBefore) return 0;
  size_t recordArg = 0;
  switch (aAction) {
  case TzvEngineAction::eaRecordInsert:
    recordArg = 1;
    break;
  case TzvEngineAction::eaRecordModify:
  case TzvEngineAction::eaRecordDelete:
    recordArg = 0;
    break;
  default:
    return 0;
  }
  const void* record = AuditArgPointer(aArgs, recordArg);
  if (record == nullptr) return 0;
  try {
    if (!aeCursorPrepared.load()) aePrepareCursor();
    TzvAuditUse use(aeAuditCursorEngine);
    // A release between the preparation and this use is answered by opening the log again.
    TzvServerTableCursor* log = aeAuditCursorEngine->Cursor();
    if (!TzvAuditDescriptor::FieldsDescriptorContainsAllFields(log->FieldsDescriptor(), aeCursor->FieldsDescriptor())) {
      aeReportIncompleteLog();
      // The change itself goes through without an audit row.
      return 0;
    }
    return WriteFieldsToLog(aAction, record);
  } catch (...) {
    return aeCursor->asoConvertException(std::current_exception());
  }
}

// Builds one log row in the engine's shared record buffer and inserts it. The caller holds a use
// and has checked the log's fields: the loop takes field i of the table and field i of the log as
// the same field.
TzvResult TzvAuditExtender::WriteFieldsToLog(TzvEngineAction aAction, const void* aRecord) {
  TzvServerTableCursor* log = aeAuditCursorEngine->Cursor();
  // The buffer is reused from row to row, so the previous row's values are cleared first.
  aeAuditCursorEngine->ClearBuffer();
  PzvRecordBuffer out = aeAuditCursorEngine->RecordBuffer();
  TzvFieldsDescriptor* source = aeCursor->FieldsDescriptor();
  TzvFieldsDescriptor* target = log->FieldsDescriptor();
  for (int32_t i = 0; i < source->FieldCount(); ++i) {
    if (!AuditIsBlobField(target->FieldDescriptor(i)->FieldType())) {
      log->SetFieldAsVariant(out, i, aeCursor->GetFieldAsVariant(aRecord, i));
      continue;
    }
    bool isNull = true;
    TzvBlobNr blobNr = 0;
    // With BLOBs left out isNull keeps its initial true, so the log gets a null whether or not the
    // record has a BLOB.
    if (aeIncludeBlobFields) source->GetRecordField(i, aRecord, isNull, &blobNr);
    if (isNull) {
      target->SetRecordFieldNull(i, out, true);
      continue;
    }
    // The row keeps a copy of its own: the audited record's BLOB may change or go later. A failing copy fails the
    // change: a row without the BLOB would report an incomplete change as logged.
    TzvBlobNr copy = 0;
    const TzvResult copied = log->sbcBlobCopyPrim(aeCursor, i, blobNr, i, copy, UINT32_MAX);
    if (copied != 0) return copied;
    // The row stores the number of the new BLOB, not that of the audited record.
    target->SetRecordField(i, out, &copy);
  }
  TzvString user;
  if (auto* session = aeCursor->Session<TzvAbstractSession>(); session != nullptr) user = session->UserName();
  // The session's user name comes first; the option stands in when there is no session or its name
  // is empty.
  if (user.empty()) user = AuditOption(aeCursor, zvcAuditUserIDOption);
  const TzvString customData = AuditOption(aeCursor, zvcAuditCustomDataOption);
  // Insert gives I, modify U and anything else D; Notify lets no action but delete reach the last
  // case.
  const char16_t* type = aAction == TzvEngineAction::eaRecordInsert   ? u"I"
                         : aAction == TzvEngineAction::eaRecordModify ? u"U"
                                                                      : u"D";
  log->SetFieldAsVariant(out, aeAuditCursorEngine->UpdateTypeFieldIndex(), TzvVariant(TzvString(type)));
  log->SetFieldAsVariant(out, aeAuditCursorEngine->UserIDFieldIndex(), TzvVariant(AuditCut(user)));
  log->SetFieldAsVariant(out, aeAuditCursorEngine->UserDataFieldIndex(), TzvVariant(AuditCut(customData)));
  return log->RecordInsert(TzvLockType::zvltNoLock, out, nullptr);
}

#include "zvsqlStatement.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "zvchCommandHandler.h"
#include "zvllEndian.h"
#include "zvllException.h"
#include "zvllExceptionData.h"
#include "zvllExceptionLog.h"
#include "zvllStreams.h"
#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdNativeVariantConverter.h"
#include "zvsdSession.h"
#include "zvsdVariantCoercion.h"
#include "zvsqlBlock.h"
#include "zvsqlContext.h"
#include "zvsqlCreateRoutines.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlEngine.h"
#include "zvsqlLogList.h"
#include "zvsqlProcStatements.h"
#include "zvsqlSetPasswords.h"
#include "zvsqlTableProxy.h"
#include "zvsrRequestDeadline.h"

ZV_DEFINE_CLASSINFO(TzvSqlStatement, TzvClassInfo, (u"TzvSqlStatement", &TzvServerStatement::zvClassInfo));

namespace {

std::atomic<TzvSqlScriptCompiler> gSqlScriptCompiler{nullptr};

constexpr uint32_t cSqlParamCodePage = 65001;

// The query text in the thread's exception-hook record while a call runs (literals masked).
class TzvSqlHookQuery {
public:
  explicit TzvSqlHookQuery(const TzvString& aText) : fInfo(zvGetExceptionHookInfo()) {
    if (fInfo == nullptr) return;
    fSaved = std::move(fInfo->ehiQuery);
    fInfo->ehiQuery = zvchMaskSqlLiterals(aText);
  }
  // The text already masked, asked of aMasked only when a record is there to take it.
  template <class F> TzvSqlHookQuery(std::in_place_t, F&& aMasked) : fInfo(zvGetExceptionHookInfo()) {
    if (fInfo == nullptr) return;
    fSaved = std::move(fInfo->ehiQuery);
    fInfo->ehiQuery = aMasked();
  }
  // The text the record holds for this call; nil without a record.
  const TzvString* Masked() const noexcept { return fInfo != nullptr ? &fInfo->ehiQuery : nullptr; }
  ~TzvSqlHookQuery() {
    if (fInfo != nullptr) fInfo->ehiQuery = std::move(fSaved);
  }
  TzvSqlHookQuery(const TzvSqlHookQuery&) = delete;
  TzvSqlHookQuery& operator=(const TzvSqlHookQuery&) = delete;

private:
  TzvExceptionHookInfo* fInfo;
  TzvString fSaved;
};

// Freezes the request deadline for the rest of a call; only a forced set (#T) passes.
class TzvSqlDeadlineLock {
public:
  TzvSqlDeadlineLock() noexcept { zvLockTimeout(); }
  ~TzvSqlDeadlineLock() { zvUnlockTimeout(); }
  TzvSqlDeadlineLock(const TzvSqlDeadlineLock&) = delete;
  TzvSqlDeadlineLock& operator=(const TzvSqlDeadlineLock&) = delete;
};

// Lowers the thread's priority after aDelay ms of the call. No delay (0) schedules nothing: a begin and end of none
// would leave the thread's record as they found it (an outer call's reduction runs on; at rest nothing is pending),
// so the pair is not made.
class TzvSqlPriorityReduction {
public:
  explicit TzvSqlPriorityReduction(uint32_t aDelay) : fScheduled(aDelay != 0) {
    if (fScheduled) zvBeginPriorityReduction(aDelay, -2);
  }
  ~TzvSqlPriorityReduction() {
    if (fScheduled) zvEndPriorityReduction();
  }
  TzvSqlPriorityReduction(const TzvSqlPriorityReduction&) = delete;
  TzvSqlPriorityReduction& operator=(const TzvSqlPriorityReduction&) = delete;

private:
  bool fScheduled;
};

void zvSqlWriteInt32(TzvStream& aStream, int32_t aValue) {
  uint8_t b[4];
  zvWriteInt32LE(b, aValue);
  aStream.WriteBuffer(b, 4);
}

// The text recorded with the converted code, else the exception's own message.
TzvString zvSqlConvertedText(TzvResult aResult, const std::exception_ptr& aException) {
  TzvResult code = 0;
  TzvString text;
  GetLastConvertedException(code, text);
  if (code == aResult && !text.empty()) return text;
  try {
    std::rethrow_exception(aException);
  } catch (const EzvBaseException& e) {
    return e.ErrorString().empty() ? e.Message() : e.ErrorString();
  } catch (const Exception& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return zvUtf8ToString(e.what());
  } catch (...) {
  }
  return {};
}

void zvSqlFreeTableProxy(TzvSqlTableProxy*& aProxy) {
  if (aProxy == nullptr) return;
  TzvSqlTableProxy* p = aProxy;
  aProxy = nullptr;
  p->Free();
}

// Tells aStatement and every statement it owns, at any depth, that the script's parameters have new values. The
// statements a node tree holds are registered with their owner statement when they are made and stay with it (a node
// never moves under another statement), so the registry reaches every statement of the tree, including those a
// binding made, without a walk over all the tree's nodes.
// With aRebind the statements that take parameters are also unbound, so that the next execution binds them again
// with the parameters' new types (expressions, comparisons and the result's columns alike).
void zvSqlNotifyParametersChanged(TzvSqlRootNode* aStatement, bool aRebind) {
  if (aStatement->Parameters() > 0) {
    aStatement->ParametersChanged();
    if (aRebind) aStatement->Unbind();
  }
  const std::vector<TzvSqlRootNode*>& owned = aStatement->Roots();
  for (size_t i = 0; i < owned.size(); ++i) zvSqlNotifyParametersChanged(owned[i], aRebind);
}

// The width a binding takes from a parameter's value: the characters of a text, the bytes of a binary value, else 0.
int32_t zvSqlParamWidth(TzvFieldType aType, const TzvVariant& aValue) {
  if (aValue.IsNull() || aValue.IsEmpty()) return 0;
  switch (aType) {
  case TzvFieldType::zvtBlob:
    return zvVarIsByteArrayKind(aValue.VarType()) ? static_cast<int32_t>(aValue.AsBytes().size()) : 0;
  case TzvFieldType::zvtNullString:
  case TzvFieldType::zvtWideString:
    return static_cast<int32_t>(zvVarToOleStr(aValue).size());
  default:
    return 0;
  }
}

// True when a new value of parameter aIndex cannot reuse what the statement was bound with: another declared type,
// or a text or binary value wider than the one before (a binding sizes the columns it makes from the value it saw,
// and every value since without a new binding was no wider than that one). A first value needs no new binding.
bool zvSqlParamNeedsRebind(TzvSqlBlock* aRoot, int32_t aIndex, TzvFieldType aType, const TzvVariant& aValue) {
  IzvTypedVariantList* list = aRoot->ParmList();
  TVariantListEntry* before = list != nullptr ? list->GetValuePtr(aIndex) : nullptr;
  if (before == nullptr) return false;
  if (before->ValueType != aType) return true;
  return zvSqlParamWidth(aType, aValue) > zvSqlParamWidth(aType, before->V);
}

// Sets an input parameter that is a number of the declared type its slot already holds (Int32, Int64 or Double) in
// place: the value VariantFromNative reads from the same bytes, written over the slot's value, with the type, locale
// and size as SetParameter leaves them. Such a value never needs a new binding (only another type or a wider text or
// binary value does), so the general way would come to the same slot. False for anything else (another type, a
// first value (no entry), a short buffer, an output parameter): the general way then converts, checks and sets it.
bool zvSqlSetNumberInPlace(TVariantListEntry* aEntry, const TzvSqlParamDesc& aParam) {
  if (aParam.piParamType != TzvParamType::zvptUnknown && aParam.piParamType != TzvParamType::zvptInput &&
      aParam.piParamType != TzvParamType::zvptInputOutput)
    return false;
  const TzvFieldType type = aParam.piDataType;
  if (aEntry == nullptr || aEntry->ValueType != type || aEntry->LocaleDesc != nullptr || aEntry->ValueSize != 0)
    return false;
  const size_t size = aParam.piData.size();
  const uint8_t* data = aParam.piData.data();
  switch (type) {
  case TzvFieldType::zvtInt32:
    if (size < 4) return false;
    aEntry->V.SetInteger(zvReadInt32LE(data));
    return true;
  case TzvFieldType::zvtInt64:
    if (size < 8) return false;
    aEntry->V.SetInt64(zvReadInt64LE(data));
    return true;
  case TzvFieldType::zvtDouble:
    if (size < 8) return false;
    aEntry->V.SetDouble(zvReadDoubleLE(data));
    return true;
  default:
    return false;
  }
}

bool zvSqlIsOutput(TzvParamType aType) noexcept {
  return aType == TzvParamType::zvptOutput || aType == TzvParamType::zvptInputOutput ||
         aType == TzvParamType::zvptResult;
}

} // namespace

TzvSqlScriptCompiler zvSetSqlScriptCompiler(TzvSqlScriptCompiler aCompiler) noexcept {
  return gSqlScriptCompiler.exchange(aCompiler);
}

TzvSqlCompiledScript zvSqlCompileStatementText(const TzvString& aText) {
  return zvSqlCompileStatementTextWith<TzvSQLParser>(aText);
}

void zvSqlWriteReplyText(TzvStream& aStream, const TzvString& aText) {
  const TzvAnsiString bytes = zvStringToWin1252(aText);
  zvSqlWriteInt32(aStream, static_cast<int32_t>(bytes.size()));
  if (!bytes.empty()) aStream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// ---------------------------------------------------------------------------------------------------------------

TzvSqlStatement::TzvSqlStatement(TzvSqlEngine* aEngine, TzvSqlAbstractDatabase* aDatabase, uint32_t aTimeout)
    : TzvServerStatement(aDatabase, aTimeout), sqsSqlEngine(aEngine) {
  if (sqsSqlEngine != nullptr) sqsSqlEngine->LinkStatement(this);
}

TzvSqlStatement::~TzvSqlStatement() {
  if (sqsSqlEngine != nullptr) sqsSqlEngine->UnlinkStatement(this);
  FreeScript();
  FreeStoredProc();
  ClearProxy(sqsDatabaseProxy);
}

void TzvSqlStatement::PrepareDestroy() {
  TzvServerStatement::PrepareDestroy();
  if (TzvSqlBlock* root = RootNode()) root->PrepareDestroy();
  if (sqsStoredProc != nullptr) sqsStoredProc->PrepareDestroy();
}

TzvSqlAbstractDatabase* TzvSqlStatement::SqlDatabase() const noexcept {
  return static_cast<TzvSqlAbstractDatabase*>(asDatabase);
}

TzvString TzvSqlStatement::MaskedSource() const {
  return zvchMaskSqlLiterals(sqsSource);
}

const TzvString& TzvSqlStatement::HookText() {
  if (!sqsHookTextValid) {
    sqsHookText = zvchMaskSqlLiterals(sqsStoredProc != nullptr ? sqsStoredProcName : sqsSource);
    sqsHookTextValid = true;
  }
  return sqsHookText;
}

void TzvSqlStatement::EnsureDatabaseProxy() {
  if (sqsDatabaseProxy != nullptr) return;
  const int32_t lcid = sqsSqlEngine != nullptr ? sqsSqlEngine->LCID() : 0;
  const TzvSqlPSMDictionaryMode mode =
      sqsSqlEngine != nullptr ? sqsSqlEngine->DictionaryMode() : TzvSqlPSMDictionaryMode::dmPersistant;
  sqsDatabaseProxy = DatabaseProxyFromDatabase(SqlDatabase(), lcid, mode);
}

void TzvSqlStatement::FreeScript() {
  sqsCompiled.Root.reset();
  sqsCompiled.Tokens.reset();
  sqsCompiled.Text.reset();
  sqsCompiled.Source.clear();
  sqsHookTextValid = false;
  FLocals.reset();
  FLocalsSpare.Reset();
  zvSqlFreeTableProxy(FSpareCarrier);
}

void TzvSqlStatement::FreeStoredProc() noexcept {
  TzvSqlCREATEPROC* proc = sqsStoredProc;
  sqsStoredProc = nullptr;
  sqsStoredProcName.clear();
  sqsHookTextValid = false;
  sqsStoredProcParms = nullptr;
  if (proc != nullptr) proc->Free();
}

void TzvSqlStatement::PrepareStoredProc(const TzvString& aName) {
  EnsureDatabaseProxy();
  FreeScript();
  FreeStoredProc();
  sqsSource.clear();
  TzvSqlCREATEPROC* proc = zvSqlLoadStoredProcedure(sqsDatabaseProxy, aName, nullptr);
  // A function of that name: only procedures are prepared by name.
  if (proc == nullptr) throw EInvalidCast(u"Invalid class typecast");
  sqsStoredProc = proc;
  sqsStoredProcName = aName;
  sqsHookTextValid = false;
  sqsStoredProcParms = CreateTypedVariantList(proc->ParmCount());
  for (int32_t i = 0; i < proc->ParmCount(); ++i)
    sqsStoredProcParms->SetValue(i, TzvVariant::Null(), nullptr, proc->GetParm(i)->FieldType, proc->GetParm(i)->Size);
}

void TzvSqlStatement::PrepareSql(const TzvString& aText) {
  sqsWideQuery = aText;
  FreeScript();
  FreeStoredProc();
  sqsSource.clear();
  TzvSqlScriptCompiler compiler = gSqlScriptCompiler.load();
  sqsCompiled = compiler != nullptr ? compiler(aText) : zvSqlCompileStatementText(aText);
  if (!sqsCompiled.Root) throw EAssertionFailed(u"The parser built no script");
  sqsSource = sqsCompiled.Source;
  sqsHookTextValid = false;
  sqsCompiled.Root->FOwnerStatement = this;
}

int32_t TzvSqlStatement::StatementMemoryLimitMB() const noexcept {
  return sqsSqlEngine != nullptr ? sqsSqlEngine->StatementMemoryLimit() : cSqlStatementMemoryLimitDefault;
}

// ---- prepare ------------------------------------------------------------------------------------------------------

TzvResult TzvSqlStatement::ssPrepare(TzvStatementType aStatementType, const TzvString& aQueryText,
                                     TzvStream* aStream) {
  TzvSqlHookQuery hook(aQueryText);
  if (const TzvResult veto = NotifyExtenders(TzvEngineAction::eaStatementPrepare, true,
                                             {int64_t(aStatementType), aQueryText, static_cast<void*>(aStream)});
      veto != 0)
    return veto;
  try {
    TzvSqlDeadlineLock deadline;
    // The parse and the binding hold memory under the same cap as an execution.
    TzvSqlMemoryBudget budget;
    budget.SetLimitMB(StatementMemoryLimitMB());
    TzvSqlMemoryBudgetScope memory(budget);
    EnsureDatabaseProxy();
    TzvAbstractSession* session = asDatabase->Session();
    TzvLocaleDescriptor* locale = session != nullptr ? session->ClientDefaultLocale() : nullptr;
    if (aStatementType == TzvStatementType::stQuery) {
      TzvSqlContext context(sqsDatabaseProxy, zvNow(), locale);
      PrepareSql(aQueryText);
      while (sqsCompiled.Root->Simplify(&context)) {
      }
    } else if (aStatementType == TzvStatementType::stStoredProcedure) {
      PrepareStoredProc(aQueryText);
      sqsStoredProc->SetDatabase(sqsDatabaseProxy);
    }
    if (TzvSqlBlock* root = RootNode()) {
      // Leading SET PASSWORDS statements run now, so that their passwords open the tables the binding reaches.
      for (TzvSqlRootNode* statement : root->StatementList()) {
        auto* passwords = dynamic_cast<TzvSqlSetPasswords*>(statement);
        if (passwords == nullptr) break;
        passwords->ExecuteDirect(asDatabase);
      }
      root->BindDatabase(sqsDatabaseProxy, locale);
    }
  } catch (const Exception&) {
    const std::exception_ptr error = std::current_exception();
    const TzvResult result = asoConvertException(error);
    FreeScript();
    FreeStoredProc();
    if (aStream != nullptr) zvSqlWriteReplyText(*aStream, zvSqlConvertedText(result, error));
    return result;
  }
  // The prepare's record already holds the text masked: when the executions name the same text (a statement made
  // and executed in one request), they take it from here.
  if (const TzvString* masked = hook.Masked();
      masked != nullptr && (sqsStoredProc != nullptr ? sqsStoredProcName : sqsSource) == aQueryText) {
    sqsHookText = *masked;
    sqsHookTextValid = true;
  }
  NotifyExtenders(TzvEngineAction::eaStatementPrepare, false,
                  {int64_t(aStatementType), aQueryText, static_cast<void*>(aStream)});
  return 0;
}

// ---- execute ------------------------------------------------------------------------------------------------------

void TzvSqlStatement::CollectLocals() {
  if (!FLocals) FLocals = std::make_shared<const TzvSqlLocalDefs>(zvSqlCollectLocals(RootNode()));
}

void TzvSqlStatement::WriteLogLines(TzvStream& aStream) {
  TzvSqlLogList* log = RootNode() != nullptr ? RootNode()->LogList() : nullptr;
  const int32_t count = log != nullptr ? log->Count() : 0;
  zvSqlWriteInt32(aStream, count);
  for (int32_t i = 0; i < count; ++i)
    zvSqlWriteReplyText(aStream, log->Get(i));
  if (log != nullptr) log->Clear();
}

void TzvSqlStatement::WriteExecReply(TzvStream& aStream, TzvSqlTableProxy*& aResult, bool aLiveResult,
                                     int32_t aRecordsRead, int32_t aRowsAffected, TzvAbstractCursor*& aCursor) {
  if (aResult == nullptr || aResult->ResultCursor() == nullptr) {
    zvSqlFreeTableProxy(aResult);
    const int64_t behind = aStream.Position() + 4;
    TzvSqlLogList* log = RootNode() != nullptr ? RootNode()->LogList() : nullptr;
    if (log == nullptr || log->Count() == 0) {
      // No cursor, the counts and no log lines (every data change without logging): one write of the same bytes.
      uint8_t reply[16];
      zvWriteInt32LE(reply, 0);
      zvWriteInt32LE(reply + 4, aRecordsRead);
      zvWriteInt32LE(reply + 8, aRowsAffected);
      zvWriteInt32LE(reply + 12, 0);
      aStream.WriteBuffer(reply, 16);
    } else {
      zvSqlWriteInt32(aStream, 0);
      zvSqlWriteInt32(aStream, aRecordsRead);
      zvSqlWriteInt32(aStream, aRowsAffected);
      WriteLogLines(aStream);
    }
    aStream.SetPosition(behind);
    return;
  }
  // The cursor goes to the client; the proxy that carried it is freed without it, or kept for the next execution
  // when it is a carrier that nothing else changed.
  TzvSqlAbstractCursor* cursor = aResult->ResultCursor();
  // Only an unnamed result table's dictionary never changes while its GUID stays (a stored table's may).
  const bool cacheable = aResult->IsTemp() && !aLiveResult && cursor == aResult->Cursor();
  if (aResult->IsCarrier() && cursor == aResult->Cursor()) {
    TzvSqlTableProxy* carrier = aResult;
    aResult = nullptr;
    if (carrier->ReleaseCarried() && FSpareCarrier == nullptr) FSpareCarrier = carrier;
    else carrier->Free();
  } else {
    aResult->SetLeaveCursorOpen(true);
    zvSqlFreeTableProxy(aResult);
  }
  aCursor = cursor;
  cursor->IsResultSet = true;
  // The rows are this execution's (a cursor kept from an earlier one may carry the mark of a rollback).
  cursor->ResultRolledBack.store(false, std::memory_order_relaxed);
  cursor->sbcSetToBegin();
  if (!aLiveResult) cursor->sbcMarkReadonly();
  TzvAbstractSession* session = asDatabase->Session();
  const int32_t clientVersion = session != nullptr ? session->ClientVersion() : zvcSessionDefaultVersion;
  const int32_t handle = static_cast<int32_t>(cursor->RemoteID());
  TzvDataDictionary* dictionary = cursor->Dictionary();
  // The live flag, the index (newer clients), the rows affected and, without log lines, their zero count go out in
  // one write.
  uint8_t tail[cReplyTailMax];
  size_t used = 0;
  tail[used++] = aLiveResult ? 1 : 0;
  if (clientVersion >= 20000) {
    int32_t indexID = -1;
    if (cursor->sbcGetIndexID(indexID) != 0) indexID = -1;
    zvWriteInt32LE(tail + used, indexID);
    used += 4;
  }
  zvWriteInt32LE(tail + used, aRowsAffected);
  used += 4;
  TzvSqlLogList* log = RootNode() != nullptr ? RootNode()->LogList() : nullptr;
  const bool noLines = log == nullptr || log->Count() == 0;
  if (noLines) {
    zvWriteInt32LE(tail + used, 0);
    used += 4;
  }
  if (noLines && ReplyDictionaryKept(dictionary, cacheable, clientVersion)) {
    // The handle, the kept dictionary bytes and the tail in one write, put together in the buffer that keeps the
    // bytes with room on either side: the same bytes as the three writes below.
    const size_t kept = sqsReplyFrame.size() - cReplyHead - cReplyTailMax;
    uint8_t* frame = sqsReplyFrame.data();
    zvWriteInt32LE(frame, handle);
    std::memcpy(frame + cReplyHead + kept, tail, used);
    const int64_t behind = aStream.Position() + static_cast<int64_t>(cReplyHead + kept);
    aStream.WriteBuffer(frame, static_cast<int32_t>(cReplyHead + kept + used));
    aStream.SetPosition(behind);
    return;
  }
  zvSqlWriteInt32(aStream, handle);
  WriteResultDictionary(aStream, dictionary, cacheable, clientVersion);
  const int64_t behind = aStream.Position();
  aStream.WriteBuffer(tail, static_cast<int32_t>(used));
  if (!noLines) WriteLogLines(aStream);
  aStream.SetPosition(behind);
}

bool TzvSqlStatement::ReplyDictionaryKept(TzvDataDictionary* aDictionary, bool aCacheable,
                                          int32_t aClientVersion) const {
  return aCacheable && aDictionary == sqsReplyDictionary && aClientVersion == sqsReplyClientVersion &&
         !aDictionary->Guid().IsEmpty() && aDictionary->Guid() == sqsReplyDictionaryGuid;
}

void TzvSqlStatement::WriteResultDictionary(TzvStream& aStream, TzvDataDictionary* aDictionary, bool aCacheable,
                                            int32_t aClientVersion) {
  if (ReplyDictionaryKept(aDictionary, aCacheable, aClientVersion)) {
    aStream.WriteBuffer(sqsReplyFrame.data() + cReplyHead,
                        static_cast<int32_t>(sqsReplyFrame.size() - cReplyHead - cReplyTailMax));
    return;
  }
  aCacheable = aCacheable && !aDictionary->Guid().IsEmpty();
  sqsReplyDictionary = nullptr;
  const int64_t start = aStream.Position();
  aDictionary->WriteToStream(aStream, aClientVersion);
  if (!aCacheable) return;
  const int64_t end = aStream.Position();
  sqsReplyFrame.resize(cReplyHead + static_cast<size_t>(end - start) + cReplyTailMax);
  aStream.SetPosition(start);
  aStream.ReadBuffer(sqsReplyFrame.data() + cReplyHead, static_cast<int32_t>(end - start));
  aStream.SetPosition(end);
  sqsReplyDictionary = aDictionary;
  sqsReplyDictionaryGuid = aDictionary->Guid();
  sqsReplyClientVersion = aClientVersion;
}

TzvResult TzvSqlStatement::ssExec(TzvAbstractCursor*& aCursor, TzvOpenMode aOpenMode, TzvStream* aStream) {
  zvSqlNoProcessingCounter() = 0;
  // Masked once per prepare: the text does not change between executions.
  TzvSqlHookQuery hook(std::in_place, [this]() -> const TzvString& { return HookText(); });
  TzvSqlEngine* engine = sqsSqlEngine;
  const bool logging = engine != nullptr && engine->StmtLogging();
  void* logHandle = logging ? engine->StmtLogStart(this) : nullptr;
  if (const TzvResult veto =
          !Heard(TzvEngineAction::eaStatementExec)
              ? 0
              : NotifyExtenders(TzvEngineAction::eaStatementExec, true,
                                {static_cast<void*>(&aCursor), int64_t(aOpenMode), static_cast<void*>(aStream)});
      veto != 0) {
    if (logging) engine->StmtLogEnd(logHandle, this, TzvString(), veto);
    return veto;
  }

  TzvResult result = 0;
  TzvString errorText;
  try {
    TzvSqlDeadlineLock deadline;
    const TzvString* reduction = sqsPriorityReduction.Get(this);
    int64_t delay = 0;
    if (reduction != nullptr && !reduction->empty() && !zvTryStrToInt64(*reduction, delay)) delay = 0;
    if (delay < 0) throw ERangeError(u"Range check error");
    TzvSqlPriorityReduction priority(static_cast<uint32_t>(std::min<int64_t>(delay, 0xFFFFFFFELL)));
    TzvSqlBlock* root = RootNode();
    if (root == nullptr && sqsStoredProc == nullptr) {
      result = zvrcNotApplicable;
    } else {
      aCursor = nullptr;
      TzvAbstractSession* session = asDatabase->Session();
      if (sqsDatabaseProxy == nullptr || sqsDatabaseProxy->ServerDatabase() == nullptr || session == nullptr)
        throw EAssertionFailed(u"Statement executed without database or session");
      const TzvDateTime now = zvNow();
      TzvSqlContext context(sqsDatabaseProxy, now, session->ClientDefaultLocale());
      context.MemoryBudget().SetLimitMB(StatementMemoryLimitMB());
      TzvSqlMemoryBudgetScope memory(context.MemoryBudget());
      context.ExecDirect = asExecDirect;
      if (root != nullptr) {
        CollectLocals();
        context.UseLocals(FLocals, std::move(FLocalsSpare));
      }
      context.LendCarrier(std::exchange(FSpareCarrier, nullptr));
      bool live = aOpenMode == TzvOpenMode::omReadWrite;
      TzvSqlTableProxy* resultSet = nullptr;
      int32_t recordsRead = 0;
      int32_t rowsAffected = 0;
      ClearLastConvertedException();
      try {
        if (root != nullptr) {
          // The statement's clock reading is the block's start: no second reading a moment later.
          context.OfferStartReading(now);
          result = root->Execute(&context, live, resultSet, recordsRead, rowsAffected);
        } else {
          // A procedure prepared by name: its tree binds afresh to this run's context.
          sqsStoredProc->Unbind();
          result = sqsStoredProc->ExecuteBody(&context, sqsStoredProcParms.Get(), live, resultSet, recordsRead,
                                              rowsAffected);
        }
      } catch (...) {
        zvSqlFreeTableProxy(resultSet);
        if (engine != nullptr) {
          const TzvResult code = asoConvertException(std::current_exception());
          engine->lcLog(root != nullptr ? u"Query that failed:\n" + MaskedSource()
                                        : u"Store procedure that failed:\n" + sqsStoredProcName,
                        code, TzvLogPriority::lpError, u"default");
        }
        throw;
      }
      if (aOpenMode == TzvOpenMode::omNone) zvSqlFreeTableProxy(resultSet);
      // A failure answered as a code (a record operation that a trigger or a failed validation refused) keeps the
      // text converted with it.
      if (result != 0 && aStream != nullptr) {
        TzvResult code = 0;
        GetLastConvertedException(code, errorText);
        if (code != result) errorText.clear();
        if (!errorText.empty()) {
          aStream->SetPosition(0);
          aStream->SetSize(0);
          zvSqlWriteReplyText(*aStream, errorText);
        }
      }
      if (result == 0 && aStream != nullptr)
        WriteExecReply(*aStream, resultSet, live, recordsRead, rowsAffected, aCursor);
      zvSqlFreeTableProxy(resultSet);
      if (root != nullptr) FLocalsSpare = context.TakeLocalsForReuse();
      if (FSpareCarrier == nullptr) FSpareCarrier = context.TakeSpareCarrier();
    }
  } catch (const Exception&) {
    const std::exception_ptr error = std::current_exception();
    result = asoConvertException(error);
    errorText = zvSqlConvertedText(result, error);
    if (TzvSqlLogList* log = RootNode() != nullptr ? RootNode()->LogList() : nullptr) {
      errorText += zveCustomInfo(u"SqlLog", log->CommaText());
      log->Clear();
    }
    if (aStream == nullptr) {
      if (logging) engine->StmtLogEnd(logHandle, this, errorText, result);
      throw;
    }
    aStream->SetPosition(0);
    aStream->SetSize(0);
    zvSqlWriteReplyText(*aStream, errorText);
  }
  if (result == 0 && Heard(TzvEngineAction::eaStatementExec))
    NotifyExtenders(TzvEngineAction::eaStatementExec, false,
                    {static_cast<void*>(&aCursor), int64_t(aOpenMode), static_cast<void*>(aStream)});
  if (logging) engine->StmtLogEnd(logHandle, this, errorText, result);
  return result;
}

// ---- parameters ---------------------------------------------------------------------------------------------------

template <class F>
TzvResult TzvSqlStatement::ParamsCall(TzvEngineAction aAction, const TzvSqlParamList& aParams, TzvStream* aStream,
                                      F&& aBody) {
  // The caller's list is written: generated names and output values go back through it.
  auto& params = const_cast<TzvSqlParamList&>(aParams);
  if (const TzvResult veto =
          !Heard(aAction) ? 0 : NotifyExtenders(aAction, true, {static_cast<void*>(&params), static_cast<void*>(aStream)});
      veto != 0)
    return veto;
  try {
    aBody(params, RootNode());
  } catch (const Exception&) {
    return asoConvertException(std::current_exception());
  }
  if (Heard(aAction)) NotifyExtenders(aAction, false, {static_cast<void*>(&params), static_cast<void*>(aStream)});
  return 0;
}

TzvResult TzvSqlStatement::ssSetParams(const TzvSqlParamList& aParams, TzvStream* aStream) {
  return ParamsCall(TzvEngineAction::eaStatementSetParams, aParams, aStream,
                    [this](TzvSqlParamList& aList, TzvSqlBlock* aRoot) {
    bool rebind = false;
    // The script's value slots as they stand before this call (none yet before its first values): a slot the
    // general way below makes is used from the next call on.
    int32_t slotCount = 0;
    TVariantListEntry* const* slots = nullptr;
    if (sqsStoredProc == nullptr && aRoot != nullptr)
      if (IzvTypedVariantList* values = aRoot->ParmList()) slots = values->Entries(slotCount);
    for (size_t i = 0; i < aList.size(); ++i) {
      TzvSqlParamDesc& p = aList[i];
      if (i < static_cast<size_t>(slotCount) && !p.piParamName.empty() && zvSqlSetNumberInPlace(slots[i], p)) continue;
      TzvVariant value = TzvVariant::Null();
      if ((p.piParamType == TzvParamType::zvptUnknown || p.piParamType == TzvParamType::zvptInput ||
           p.piParamType == TzvParamType::zvptInputOutput) &&
          !p.piData.empty())
        VariantFromNative(p.piDataType, cSqlParamCodePage, 0, 0, p.piData.data(), static_cast<int32_t>(p.piData.size()),
                          value);
      if (sqsStoredProc != nullptr) {
        // A procedure's argument by position; values beyond its parameters are refused.
        if (static_cast<int32_t>(i) >= sqsStoredProc->ParmCount()) throw ERangeError(u"Range check error");
        sqsStoredProcParms->SetValue(static_cast<int32_t>(i), value, nullptr, p.piDataType, 0);
        continue;
      }
      if (p.piParamName.empty()) p.piParamName = u":" + zvUtf8ToString(std::to_string(i + 1));
      if (aRoot == nullptr)
        throw EzvInternalSQLException(TzvString(u"Error: Attempt to set parameter on non-parameterized query"));
      rebind = rebind || zvSqlParamNeedsRebind(aRoot, static_cast<int32_t>(i), p.piDataType, value);
      aRoot->SetParameter(static_cast<int32_t>(i), value, nullptr, p.piDataType);
    }
    if (aRoot != nullptr) zvSqlNotifyParametersChanged(aRoot, rebind);
  });
}

TzvResult TzvSqlStatement::ssGetParams(const TzvSqlParamList& aParams, TzvStream* aStream) {
  return ParamsCall(TzvEngineAction::eaStatementGetParams, aParams, aStream,
                    [this, aStream](TzvSqlParamList& aList, TzvSqlBlock* aRoot) {
    for (size_t i = 0; i < aList.size(); ++i) {
      TzvSqlParamDesc& p = aList[i];
      if (!zvSqlIsOutput(p.piParamType)) continue;
      TzvVariant value = TzvVariant::Null();
      if (sqsStoredProc != nullptr) {
        if (static_cast<int32_t>(i) >= sqsStoredProc->ParmCount()) throw ERangeError(u"Range check error");
        sqsStoredProcParms->GetValue(static_cast<int32_t>(i), value);
      } else if (aRoot == nullptr) {
        throw EzvInternalSQLException(TzvString(u"Error: Attempt to get parameter on non-parameterized query"));
      } else {
        value = aRoot->GetParameter(static_cast<int32_t>(i));
      }
      p.piData.clear();
      if (sqsDatabaseProxy != nullptr)
        VariantToNative(sqsDatabaseProxy->FormatSettings(), p.piDataType, cSqlParamCodePage, 0, 0, value, p.piData);
      else
        VariantToNative(p.piDataType, cSqlParamCodePage, 0, 0, value, p.piData);
    }
    if (aStream == nullptr) return;
    TzvWriter writer(*aStream);
    writer.WriteInteger(static_cast<int32_t>(aList.size()));
    for (const TzvSqlParamDesc& p : aList) {
      writer.WriteInteger(static_cast<int32_t>(p.piDataType));
      if (!zvSqlIsOutput(p.piParamType)) {
        writer.WriteInteger(int32_t(0));
        continue;
      }
      writer.WriteInteger(static_cast<int32_t>(p.piData.size()));
      if (p.piData.empty()) continue;
      const uint8_t open = 1;
      const uint8_t close = 0;
      writer.Write(&open, 1);
      writer.Write(p.piData.data(), static_cast<int32_t>(p.piData.size()));
      writer.Write(&close, 1);
    }
    writer.FlushBuffer();
  });
}

// ---- monitoring ---------------------------------------------------------------------------------------------------

// A value as the monitoring lists show it: texts and arrays masked.
static TzvVariant zvSqlMaskedParamValue(TzvVariant aValue) {
  const TzvVarType kind = aValue.VarType();
  if (kind == zvVarString || kind == zvVarOleStr || (kind & zvVarArray) != 0) return TzvVariant(TzvString(u"'***'"));
  return aValue;
}

void TzvSqlStatement::WriteInfo(IzvExceptionDataContainer* aContainer) {
  TzvServerStatement::WriteInfo(aContainer);
  if (aContainer != nullptr && sqsStoredProc != nullptr) {
    aContainer->AddStringValue(u"StoredProc", sqsStoredProcName);
    const int32_t count = std::min(sqsStoredProc->ParmCount(), sqsStoredProcParms->GetCount());
    if (count == 0) return;
    TzvRef<IzvExceptionDataContainer> list = aContainer->AddContainer(u"Params");
    for (int32_t i = 0; list && i < count; ++i) {
      TzvVariant value = TzvVariant::Null();
      sqsStoredProcParms->GetValue(i, value);
      list->AddVariantValue(sqsStoredProc->GetParm(i)->Name, zvSqlMaskedParamValue(value));
    }
    return;
  }
  if (aContainer == nullptr || sqsSource.empty()) return;
  aContainer->AddStringValue(u"Source", MaskedSource());
  TzvSqlBlock* root = RootNode();
  if (root == nullptr || root->ParmCount() == 0) return;
  // This runs while an error is converted for the client: it must not raise. The values are the list's, which holds
  // one entry per parameter the text names; the block's count may be larger (a copy of a parameter made while
  // binding counts as one more), so the list's own count bounds the loop.
  IzvTypedVariantList* values = root->ParmList();
  const int32_t count = values != nullptr ? std::min(root->ParmCount(), values->GetCount()) : root->ParmCount();
  TzvRef<IzvExceptionDataContainer> list = aContainer->AddContainer(u"Params");
  if (!list) return;
  for (int32_t i = 0; i < count; ++i) {
    TzvVariant value = TzvVariant::Null();
    if (values != nullptr) {
      const TVariantListEntry* entry = values->GetValuePtr(i);
      value = entry != nullptr ? entry->V : TzvVariant();
    }
    list->AddVariantValue(u"Param[" + zvUtf8ToString(std::to_string(i)) + u"]", zvSqlMaskedParamValue(value));
  }
}

// The run-time half of statement blocks and scripts: executing a BEGIN ... END block (scopes, ATOMIC), executing a
// script (prologue options, #T, the data-definition rule, logging, no-processing), binding, simplifying, logging
// and parameters of the script root.
#include <algorithm>
#include <cmath>
#include <typeinfo>

#include "zvllComponent.h"
#include "zvllException.h"
#include "zvllTickCount.h"
#include "zvsdDatabase.h"
#include "zvsdServerObjects.h"
#include "zvsdSession.h"
#include "zvsdStatement.h"
#include "zvsqlBlock.h"
#include "zvsqlBlockExec.h"
#include "zvsqlContext.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlLogList.h"
#include "zvsqlParserBase.h"
#include "zvsqlProcStatements.h"
#include "zvsrRequestDeadline.h"

namespace {

// Rolls back the explicit transaction of the proxy without letting a failure of the rollback replace the error
// that is on its way out.
void zvSqlAbortExplicit(TzvSqlDatabaseProxy* aProxy) noexcept {
  // Does nothing without a proxy or an explicit transaction, so error paths can call it without
  // testing first.
  if (aProxy == nullptr || !aProxy->ExplicitTransInProgress()) return;
  try {
    aProxy->AbortTransaction();
  } catch (const std::exception&) {
  }
  // The flag is cleared even when the rollback failed; otherwise a later ATOMIC block on this
  // proxy would be refused because of a transaction that has been given up.
  aProxy->SetExplicitTransInProgress(false);
}

constexpr const char16_t* cSqlSeparatorLine = u"==============================================================";

} // namespace

// Above zero while a script on this thread runs in no-processing mode. It is a count and not a
// flag, so that an inner script that ends does not switch the mode off for the outer one.
int32_t& zvSqlNoProcessingCounter() noexcept {
  thread_local int32_t counter = 0;
  return counter;
}

void zvSqlApplyScriptTimeout(int64_t aMilliseconds) {
  // 0 and -1 leave the deadline as it is; other negative values are a range error.
  if (aMilliseconds == 0 || aMilliseconds == -1) return;
  if (aMilliseconds < 0) throw ERangeError(u"Range check error");
  // $FFFFFFFF would mean "no limit"; a longer wish is the longest limit.
  const int64_t ms = std::min<int64_t>(aMilliseconds, 0xFFFFFFFELL);
  // The wish is turned into a point on the tick clock to compare it with the current deadline. At
  // tick 1000, a timeout of 500 gives 1500: a deadline of 9000 is shortened to it, one of 1200
  // stays.
  const int64_t wanted = static_cast<int64_t>(zvGetTickCount64()) + ms;
  // Only ever shortens: a script cannot outlive the deadline its caller set.
  if (zvGetTimeout() > wanted) zvSetTimeout(static_cast<uint32_t>(ms), true);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlStatementBlock

int32_t TzvSqlStatementBlock::Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor,
                                      int32_t& aRecordsRead, int32_t& aRowsAffected) {
  TzvSqlLockUse use(*this);
  if (aContext == nullptr) throw EAssertionFailed(u"Statement block executed without a context");
  // The block's own database wins; the context's proxy is the fallback and may itself be null,
  // which matters only for the transaction steps.
  TzvSqlDatabaseProxy* proxy = Database() != nullptr ? Database() : aContext->DatabaseProxy();
  int32_t result = 0;
  // A context without any scope means that no block is running yet, so this one opens the main
  // scope and the others nest in it.
  const bool outermost = aContext->ExecScopesTail() == nullptr;
  TzvSqlExecScope scope(outermost ? TzvSqlExecScopeType::estMainBlock : TzvSqlExecScopeType::estBlock);
  TzvSqlExecScopeGuard guard(aContext);
  bool startedHere = false;
  bool explicitBefore = false;

  auto atomicStart = [&] {
    // A block that is not ATOMIC passes through without touching the transaction.
    if (!FAtomic) return;
    if (proxy == nullptr) throw EAssertionFailed(u"ATOMIC block without a database");
    // The proxy holds one explicit transaction at a time, so an ATOMIC block inside another one,
    // or after BEGIN TRANSACTION, is refused before it starts anything.
    if (proxy->ExplicitTransInProgress())
      throw EzvInternalSQLException(TzvString(u"Error on ATOMIC request. Explicit transaction already in progress - "
                                              u"nested transactions are not supported"));
    const TzvResult r = proxy->StartTransaction(false, true, false, false);
    if (r == 0) {
      proxy->SetExplicitTransInProgress(true);
      // Remembers that the transaction belongs to this block; only then does the block commit it
      // or roll it back.
      startedHere = true;
    } else {
      result = r;
    }
  };

  try {
    if (outermost) {
      guard.Push(scope);
      atomicStart();
    } else {
      // Read before the block can start a transaction of its own, so that the test at the end can
      // tell a transaction the caller already had from one opened in here.
      explicitBefore = proxy != nullptr && proxy->ExplicitTransInProgress();
      atomicStart();
      guard.Push(scope);
    }
    // The loop is driven by the context's program counter, which runs up to this end, and not by a
    // local index.
    aContext->SetEndPC(Count());
    aContext->FRowsAffected = 0;
    aContext->FRowsRead = 0;
    while (aContext->Next()) {
      // The deadline is tested before each statement, so a long-running loop of statements still
      // ends when the time is up.
      zvCheckRemainingTime();
      aRecordsRead = 0;
      aRowsAffected = 0;
      // An inner block renews the statement time for each statement; the outermost one keeps the
      // time its caller set.
      if (!outermost) aContext->UpdateTime();
      result = FStatementList[static_cast<size_t>(aContext->PC())]->Execute(aContext, aLiveResult, aCursor,
                                                                           aRecordsRead, aRowsAffected);
      if (result != 0) break;
      // The counts of the last successful statement are kept in the context for the statements
      // after it.
      aContext->FRowsAffected = aRowsAffected;
      aContext->FRowsRead = aRecordsRead;
    }
    guard.Pop();
  } catch (...) {
    // The scope goes before the rollback, so the context is back at the caller's scope when the
    // error leaves.
    guard.Pop();
    if (startedHere) zvSqlAbortExplicit(proxy);
    throw;
  }
  if (FAtomic && proxy != nullptr) {
    if (startedHere) {
      try {
        proxy->Commit();
      } catch (...) {
        // After a failed commit the flag must not stay set, or the proxy would refuse the next
        // ATOMIC block; the error itself goes on to the caller.
        proxy->SetExplicitTransInProgress(false);
        throw;
      }
    }
    proxy->SetExplicitTransInProgress(false);
  }
  // An inner block may not leave a transaction open that it opened. With none before and BEGIN
  // TRANSACTION without COMMIT inside, the flag went from false to true and the block fails; a
  // transaction the caller already had may stay open.
  if (!outermost && proxy != nullptr && proxy->ExplicitTransInProgress() && !explicitBefore)
    throw EzvInternalSQLException(
        TzvString(u"A transaction started with BEGIN TRANSACTION must be explicitly committed or rolled back"));
  return result;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlBlock: logging

void TzvSqlBlock::SetLogging(bool aValue) {
  // Returns early only when flag and list agree, so a raised flag without a list still gets its
  // list below.
  if (aValue == FLogging && aValue == (FLogList != nullptr)) return;
  FLogging = aValue;
  if (aValue) {
    if (FLogList == nullptr) {
      FLogList = new TzvSqlLogList();
      FLogList->Add(TzvString(u"Engine version: ") + zvProjectVersionString + u" " + zvBuildDescription);
    }
  } else {
    // Verbose text goes into the same list, so switching logging off ends verbose logging too.
    FVerboseLogging = false;
    zvFreeAndNil(FLogList);
  }
}

void TzvSqlBlock::SetVerboseLogging(bool aValue) {
  if (aValue == FVerboseLogging) return;
  FVerboseLogging = aValue;
  if (aValue) {
    // Verbose logging needs a list, so it turns normal logging on; turning verbose off leaves the
    // normal log running.
    SetLogging(true);
    LogNormal(u"Verbose=ON");
  }
}

void TzvSqlBlock::LogNormal(const TzvString& aText) {
  if (!FLogging || FLogList == nullptr) return;
  // An empty text becomes a line with one space, which separates entries; other lines are indented
  // by two spaces a level, so level 3 gives six.
  if (aText.empty()) {
    FLogList->Add(u" ");
    return;
  }
  TzvString line(static_cast<size_t>(FIndentation) * 2, u' ');
  line += aText;
  FLogList->Add(line);
}

void TzvSqlBlock::LogVerbose(const TzvString& aText) {
  if (FVerboseLogging) LogNormal(aText);
}

bool TzvSqlBlock::FeatureEnabled(const TzvString& aFeatureName, bool aDefault) {
  // The first switch of that name decides, whatever follows it. The log notes it only when it
  // differs from the default.
  for (const TzvFeatureSwitch& s : FFeatureSwitches) {
    if (!TzvComponent::SameTextIC(s.Name, aFeatureName)) continue;
    if (s.On != aDefault)
      LogVerbose(u"Optional setting \"" + aFeatureName + u"\" explicitly changed to " + (s.On ? u"True" : u"False"));
    return s.On;
  }
  return aDefault;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlBlock: parameters, binding, stand-alone conditions, simplification

void TzvSqlBlock::SetParameter(int32_t aIndex, const TzvVariant& aValue, TzvLocaleDescriptor* aLocale,
                               TzvFieldType aFieldType) {
  if (FParmCount == 0)
    throw EzvInternalSQLException(TzvString(u"Error: Attempt to set parameter on non-parameterized query"));
  // The list is made at the first value, with room for all the parameters the script has.
  if (!FParmList) FParmList = CreateTypedVariantList(FParmCount);
  FParmList->SetValue(aIndex, aValue, aLocale, aFieldType, 0);
}

TzvVariant TzvSqlBlock::GetParameter(int32_t aIndex) {
  // A parameterised script also ends here as long as no value has been set, because the list does
  // not exist yet.
  if (FParmCount == 0 || !FParmList)
    throw EzvInternalSQLException(TzvString(u"Error: Attempt to get parameter on non-parameterized query"));
  return FParmList->GetValueFast(aIndex);
}

void TzvSqlBlock::BindDatabase(TzvSqlDatabaseProxy* aDatabase, TzvLocaleDescriptor* aLocale) {
  TzvSqlContext context(aDatabase, zvNow(), aLocale);
  // The script's locals, so that statements naming them bind.
  context.DefineLocals(zvSqlCollectLocals(this));
  // Lowered before the statements are bound, so that afterwards it tells about this binding and
  // not an earlier one.
  AnyViewsBound = false;
  SetDatabase(aDatabase);
  for (TzvSqlRootNode* statement : FStatementList)
    statement->Bind(true, &context);
  // Simplification at binding time is done only when a view was bound. Simplify returns true while
  // it changes something, so the loop ends after a pass over all statements without a change.
  if (AnyViewsBound)
    while (Simplify(&context)) {
    }
}

bool TzvSqlBlock::WhereIsValidFilterStatement() {
  // A filter is a single condition, so a script of two statements or none never qualifies.
  return Count() == 1 && FStatementList[0]->WhereIsValidFilterStatement();
}

void TzvSqlBlock::BindWhere(TzvSqlContext* aContext) {
  // Binds the first statement only and does nothing for an empty script; the evaluating methods
  // below insist on exactly one statement.
  if (Count() > 0) FStatementList[0]->BindWhere(aContext);
}

namespace {
TzvSqlRootNode* zvSqlOnlyStatement(const std::vector<TzvSqlRootNode*>& aList) {
  if (aList.size() != 1) throw EzvInternalSQLException(TzvString(u"Stand-alone SQL statement expected"));
  return aList[0];
}
} // namespace

TzvSqlTriStateBool TzvSqlBlock::EvaluateWhere(TzvSqlContext* aContext) {
  return zvSqlOnlyStatement(FStatementList)->EvaluateWhere(aContext);
}

TzvVariant TzvSqlBlock::EvaluateFirst(TzvSqlContext* aContext) {
  return zvSqlOnlyStatement(FStatementList)->EvaluateFirst(aContext);
}

bool TzvSqlBlock::Simplify(TzvSqlContext* aContext) {
  bool any = false;
  for (TzvSqlRootNode* statement : FStatementList) {
    // A statement that does not allow simplification is left as it is and adds nothing to the log.
    if (!statement->AllowSimplification()) continue;
    // The statement's text is made only for a verbose log: a long VALUES list would otherwise be written out here.
    const bool verbose = FVerboseLogging && FLogging && FLogList != nullptr;
    if (verbose) LogVerbose(u"Simplifying: " + statement->ToString() + u";");
    bool changed = false;
    while (statement->Simplify(aContext)) {
      changed = true;
      any = true;
      // Counts on across statements and calls, so the numbers in the log do not start again at 1
      // for each statement.
      ++FSimplifyLoop;
      if (verbose) {
        LogVerbose(u"Simplification Loop " + zvUtf8ToString(std::to_string(FSimplifyLoop)));
        LogVerbose(u"New form:" + statement->ToString() + u";");
      }
    }
    if (!changed) LogVerbose(u"  no change");
    LogVerbose(u"");
  }
  // True when at least one statement changed, even if the others did not.
  return any;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlBlock: executing a script

TzvExtendableServerObject* TzvSqlBlock::OwnerServerObject() const noexcept {
  // Must come before typeid, which throws for a null pointer, and this method is noexcept.
  if (FOwnerStatement == nullptr) return nullptr;
  // The same object of the same class casts to the same place.
  const std::type_info* type = &typeid(*FOwnerStatement);
  // The cast is kept with both the address and the class it was made for: a new owner of another
  // class can lie at the address of a freed one, and the address alone would then return a stale
  // cast.
  if (FOwnerStatement != fOwnerCastOf || type != fOwnerCastType) {
    fOwnerCast = dynamic_cast<TzvExtendableServerObject*>(FOwnerStatement);
    fOwnerCastOf = FOwnerStatement;
    fOwnerCastType = type;
  }
  return fOwnerCast;
}

namespace {

TzvAbstractDatabase* zvSqlScriptDatabase(TzvSqlBlock& aBlock, TzvSqlDatabaseProxy* aProxy) {
  // The database of the owning statement comes first; the proxy's engine database is used only
  // when the owner is no such statement.
  if (auto* statement = dynamic_cast<TzvAbstractStatement*>(aBlock.FOwnerStatement)) return statement->Database();
  return aProxy != nullptr ? aProxy->ServerDatabase() : nullptr;
}

} // namespace

const TzvString* TzvSqlOptionAnswer::Get(TzvExtendableServerObject* aOwner) {
  if (aOwner == nullptr) return nullptr;
  // The count is read before the chain: a change made during the walk makes the next read walk again.
  const uint64_t generation = zvOptionsGeneration();
  // The option is read again when the owner or the options generation has changed. A missing
  // option is remembered as well, so a script without it does not walk the chain at each run.
  if (!FRead || FOwner != aOwner || FGeneration != generation) {
    FValue.clear();
    FFound = aOwner->esoOptionGetEffective(FName, FValue) == 0;
    FOwner = aOwner;
    FGeneration = generation;
    FRead = true;
  }
  // The pointer leads into this object and its text changes at the next fresh read, so callers use
  // it at once and do not keep it.
  return FFound ? &FValue : nullptr;
}

void TzvSqlBlock::ApplySwitches(TzvSqlDatabaseProxy* aProxy) {
  // Switches take effect in script order. A group that is not known raises an error, and the
  // switches before it have been applied by then.
  for (const TzvSqlCustomSwitch* s : FSwitches) {
    const TzvString group = TokenToStrStripQ(static_cast<PTokenRecord>(s->SwitchGroup()));
    const TzvString item = TokenToStrStripQ(static_cast<PTokenRecord>(s->SwitchName()));
    TzvAbstractDatabase* database = zvSqlScriptDatabase(*this, aProxy);
    TzvExtendableServerObject* target = nullptr;
    if (TzvComponent::SameTextIC(group, u"statement")) {
      target = OwnerServerObject();
    } else if (TzvComponent::SameTextIC(group, u"database")) {
      target = database;
    } else if (TzvComponent::SameTextIC(group, u"transcontext")) {
      target = database != nullptr ? database->TransContext() : nullptr;
    } else if (TzvComponent::SameTextIC(group, u"session")) {
      target = database != nullptr ? database->Session() : nullptr;
    } else {
      throw EzvSqlException(8712, u"\"%s\" is not a valid option owner", {group});
    }
    // A group that is valid but has no object here, such as a session when there is no database,
    // is passed over without an error.
    if (target == nullptr) continue;
    // A switch with a value sets the option and reports a refusal; one without a value clears it.
    if (s->SwitchValue() != nullptr)
      zvCheck(target->esoOptionSet(item, TokenToStrStripQ(static_cast<PTokenRecord>(s->SwitchValue()))));
    else
      target->esoOptionClear(item);
  }
}

int32_t TzvSqlBlock::Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor,
                             int32_t& aRecordsRead, int32_t& aRowsAffected) {
  TzvSqlLockUse use(*this);
  if (aContext == nullptr) throw EAssertionFailed(u"Script executed without a context");
  TzvSqlDatabaseProxy* proxy = Database() != nullptr ? Database() : aContext->DatabaseProxy();
  int32_t result = 0;
  aRecordsRead = 0;

  // Must run before the options are read below, so that a script can set its own DDL and
  // no-processing options in its prologue.
  ApplySwitches(proxy);
  if (FTimeoutStr != nullptr) zvSqlApplyScriptTimeout(TokenToInt64(static_cast<PTokenRecord>(FTimeoutStr)));

  // The reading its caller took as the run started where it offers one (once), else the clock's.
  const TzvDateTime offered = aContext->TakeStartReading();
  // Zero means that the caller offered no reading.
  FStartDateTime = offered != 0 ? offered : zvNow();
  aContext->FRowsAffected = 0;
  aContext->FRowsRead = 0;

  TzvExtendableServerObject* owner = OwnerServerObject();
  // The transaction level and the DDL option matter only to a script that holds DDL.
  const bool hasDDL = std::any_of(FStatementList.begin(), FStatementList.end(),
                                  [](TzvSqlRootNode* aStatement) { return aStatement->IsDDLStatement(); });
  const TzvString* autoCommitValue = hasDDL ? FAutoCommitOnDDL.Get(owner) : nullptr;
  // Decided by the first character: empty or starting with 0 is off, anything else is on. The
  // no-processing option is stricter and accepts exactly "1".
  const bool autoCommit = autoCommitValue != nullptr && !autoCommitValue->empty() && (*autoCommitValue)[0] != u'0';
  const TzvString* noProcessingValue = FNoProcessing.Get(owner);
  const bool noProcessing = noProcessingValue != nullptr && *noProcessingValue == u"1";

  // The no-processing counter and the unbinding after it, on every way out.
  struct TNoProcessing {
    TzvSqlBlock& Block;
    bool On;
    ~TNoProcessing() {
      if (!On) return;
      --zvSqlNoProcessingCounter();
      Block.Unbind();
    }
  } noProcessingGuard{*this, noProcessing};
  // Raised right after the guard is built, so the guard's decrement always has its increment.
  if (noProcessing) ++zvSqlNoProcessingCounter();

  int32_t level = 0;
  TzvSqlAbstractDatabase* levelDatabase = hasDDL && proxy != nullptr ? proxy->ServerDatabase() : nullptr;
  if (levelDatabase != nullptr) {
    int32_t serverLevel = 0;
    // Only whether a transaction is open counts here, so the level starts at 0 or 1 whatever depth
    // the server reports.
    level = levelDatabase->TransactionGetLevel(serverLevel) == zvrcNoTransactionInProgress ? 0 : 1;
  }
  // Without the option the whole script is checked before its first statement runs, so a refused
  // script has changed nothing. From level 0, a statement that adds 1 followed by DDL gives a sum
  // of 1, and the script is refused.
  if (hasDDL && !autoCommit) {
    int32_t scan = level;
    for (TzvSqlRootNode* statement : FStatementList) {
      scan += statement->TransactionLevelChange();
      if (statement->IsDDLStatement() && scan > 0)
        throw EzvInternalSQLException(TzvString(u"DDL statements cannot execute while a transaction is active"));
    }
  }

  try {
    for (size_t i = 0; i < FStatementList.size(); ++i) {
      TzvSqlRootNode* statement = FStatementList[i];
      zvCheckRemainingTime();
      bool restartTransaction = false;
      if (autoCommit) {
        // With the option on, the level is followed statement by statement. DDL at level 1 commits
        // first, runs outside the transaction and has a new one started after it, so the level
        // stays 1 for the rest.
        level += statement->TransactionLevelChange();
        if (statement->IsDDLStatement() && level > 0) {
          if (proxy == nullptr) throw EAssertionFailed(u"Script without a database");
          proxy->Commit();
          restartTransaction = true;
        }
      }
      // Statements that have already run let go of what they are bound to before this one
      // executes, the latest first.
      if (statement->NeedsUnbinding())
        for (size_t j = i; j-- > 0;)
          FStatementList[j]->Unbind();
      aRecordsRead = 0;
      aRowsAffected = 0;
      uint64_t started = 0;
      if (FLogging) {
        LogNormal(cSqlSeparatorLine);
        LogNormal(u"Executing " + statement->ToString() + u";");
        started = zvGetTickCount64();
      }
      // Each statement's time is read as it starts; the first one's is the script's start, read just before (one
      // clock read less per execution), unless a commit ran in between.
      if (i == 0 && !restartTransaction)
        aContext->SetStartDateTime(std::round(FStartDateTime * 86400000.0) / 86400000.0);
      else
        aContext->UpdateTime();
      // The statement's own transaction (the first a run of it starts) dates from the statement's start.
      aContext->OfferRunStart(aContext->StartDateTime());
      result = statement->Execute(aContext, aLiveResult, aCursor, aRecordsRead, aRowsAffected);
      // Withdraws the offer if the statement started no transaction, so that a later one does not
      // get an outdated start time.
      aContext->OfferRunStart(0);
      aContext->FRowsAffected = aRowsAffected;
      aContext->FRowsRead = aRecordsRead;
      if (FLogging) {
        LogNormal(zvFormat(u"Rows read:%d Affected:%d", {aRecordsRead, aRowsAffected}));
        LogNormal(zvFormat(u"Elapsed time (ms):%d", {static_cast<int32_t>(zvGetTickCount64() - started)}));
      }
      // A result other than 0 ends the script and is returned as it is; errors that are thrown
      // take the path below.
      if (result != 0) break;
      if (restartTransaction) zvCheck(proxy->StartTransaction(false, false, false, false));
    }
  } catch (...) {
    // Unlike a statement block, the script rolls back whatever explicit transaction the proxy
    // holds, not just one it started itself.
    zvSqlAbortExplicit(proxy);
    throw;
  }
  return result;
}

// Structure changes through a table proxy: ALTER TABLE's column, CHECK and default-index operations and the
// dependency test of DROP statements. Every change edits a copy of the table's dictionary, closes the proxy and
// restructures the table through the server database (so that its rights and extenders decide), mapping old fields
// to new ones by name; the restructure task runs on the engine's task thread while this thread waits for it.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <thread>

#include "zvsdDataDictionary.h"
#include "zvsdDatabase.h"
#include "zvsdCursor.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFileDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdRefIntegrityDescriptor.h"
#include "zvsdRestructureDescriptors.h"
#include "zvsdStatement.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsdValidationDescriptor.h"
#include "zvsdServerObjects.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlTableProxy.h"
#include "zvsrRecordMapperEngine.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerBaseCursor.h"
#include "zvsrServerDataDict.h"

namespace {

// How long a restructure may run when the request has no deadline of its own.
constexpr int32_t cAlterTaskWaitMs = 5 * 60 * 1000;

// Lock guards Function: a caller on one thread may replace it while RefersTo reads it on another,
// so both go through this mutex.
struct TzvAlterConditionHook {
  std::mutex Lock;
  TzvSqlConditionRefersTo Function;
};

TzvAlterConditionHook& ConditionHook() {
  // The local static is built on the first call, so the hook can already be set while other units
  // are still initialising their globals, whatever order they run in.
  static TzvAlterConditionHook hook;
  return hook;
}

// The first field of aFields named aName (ignoring case), or raises the column-not-found error.
int32_t AlterFieldIndex(TzvFieldsDescriptor* aFields, const TzvString& aName) {
  for (int32_t i = 0; i < aFields->FieldCount(); ++i)
    if (zvCompareTextOrdinal(aFields->FieldDescriptor(i)->Name(), aName) == 0) return i;
  throw EzvInternalSQLException(zvFormat(u"Column %s not found in table", {aName}));
}

// Waits for a started task; its result code, or its status's error code.
TzvResult AlterWaitForTask(TzvAbstractTaskInfo* aTask) {
  // A request deadline wins over the constant: 2000 ms left gives the task two seconds, while 0 or
  // a negative value falls back to cAlterTaskWaitMs, which is 300000 ms or five minutes. The end
  // is fixed once on the steady clock, so clock changes do not stretch the wait.
  const int32_t remaining = zvGetRemainingTime();
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(remaining > 0 ? remaining : cAlterTaskWaitMs);
  for (;;) {
    bool completed = false;
    TzvTaskStatus status;
    // The status is read before the time is compared, so a task that ends just as the time runs
    // out still answers its own code. A status call that fails ends the wait with that call's
    // code, and the task is not cancelled then.
    if (const TzvResult r = aTask->GetStatus(completed, status); r != 0) return r;
    if (completed || status.tsFinished) return static_cast<TzvResult>(status.tsErrorCode);
    if (std::chrono::steady_clock::now() >= until) {
      // The cancel is not waited for: the caller gets zvrcUpdateAborted at once and then frees the
      // task information.
      aTask->Cancel();
      return zvrcUpdateAborted;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

} // namespace

// Installs the function that decides whether a CHECK expression mentions a table or column. As
// long as none is set, or an empty one is passed, RefersTo answers false for every CHECK
// constraint.
void zvSqlSetConditionRefersTo(TzvSqlConditionRefersTo aFunction) {
  std::lock_guard<std::mutex> guard(ConditionHook().Lock);
  ConditionHook().Function = std::move(aFunction);
}

// The restructure protocol: a copy of the dictionary, the mapping (before or after the edit), the edit, the proxy
// closed, the restructure run to its end. The edit answers false when there is nothing to change: then the proxy
// stays open and the answer is 0.
namespace {

struct TzvAlterRun {
  // What happens to a value that does not fit its new field. Failing is the default; CastField
  // alone chooses best fit, and only when it is told to ignore losses.
  TzvDataLossAction DataLoss = TzvDataLossAction::dlaFail;
  // True pairs the fields while the copy still equals the table, which suits edits that keep every
  // old field. False pairs them after the edit, as DeleteField and RenameField need, because an
  // old name that is gone from the copy must not be given a target there.
  bool MapBeforeEdit = false;
  // Extra mappings after the by-name ones (source, target).
  std::vector<std::pair<TzvString, TzvString>> Renames;
};

} // namespace

// A statement temporary table lives in the session, not in the database, so no restructure task can reach it: its
// rows are mapped into a new result set of the edited structure (aTarget), which then takes the table's place. A
// structure the engine refuses and a row that fails to map answer their code, and nothing changes.
static TzvResult zvSqlAlterCopyTemporary(TzvSqlDatabaseProxy* aDatabase, TzvSqlAbstractCursor* aSource,
                                         TzvDataDictionary* aDictionary, TzvTableMapperDescriptor& aMapping,
                                         TzvSqlAbstractCursor*& aTarget) {
  // Stays null unless the whole copy succeeds, so the caller can take over the target on 0 and has
  // nothing to free on any other code.
  aTarget = nullptr;
  if (aDatabase->ServerDatabase() == nullptr) return zvrcInvalidParameter;
  TzvSqlAbstractCursor* target = nullptr;
  try {
    // A remaining time below zero is raised to 0 before the cast, since as an unsigned number it
    // would turn into a huge timeout. An engine exception here becomes a plain result code, unlike
    // exceptions from the mapping below, which are passed on.
    target = aDatabase->ServerDatabase()->sadCreateResultSet(
        aDictionary, static_cast<uint32_t>(std::max(zvGetRemainingTime(), 0)));
  } catch (const EzvBaseException& e) {
    return e.ErrorCode();
  }
  if (target == nullptr) return zvrcInvalidParameter;
  TzvBaseRecordMapperEngine* engine = nullptr;
  // All inserts run in one transaction on the proxy database. From here on each way out must
  // either commit or abort it, and must free the target unless it is handed over.
  TzvResult result = aDatabase->StartTransaction(false, false, false, false);
  if (result != 0) {
    target->Free();
    return result;
  }
  try {
    engine = TzvBaseRecordMapperEngine::CreateFor(aMapping.RecordMapper(), aSource, target);
    std::optional<TzvServerBaseCursor::TzvOwnRecordBlobReadsScope> ownBlobs;
    // The scope applies only when the source is a server cursor. It is declared inside the try
    // block so that it covers the whole read loop and ends before the engine is freed, on the
    // normal way as well as on an exception.
    if (auto* server = dynamic_cast<TzvServerBaseCursor*>(aSource)) ownBlobs.emplace(server);
    engine->BeforeFirstRecord();
    TzvFieldsDescriptor* targetFields = target->Dictionary()->FieldsDescriptor();
    std::vector<uint8_t> source(size_t(aSource->Dictionary()->FieldsDescriptor()->RecordLength()) + 16);
    std::vector<uint8_t> record(size_t(targetFields->RecordLength()) + 16);
    result = aSource->SetToBegin();
    while (result == 0) {
      result = aSource->RecordGetNext(TzvLockType::zvltNoLock, source.data());
      if (result != 0) break;
      // The same buffer serves all rows. Without a fresh start for each one, a target field with
      // no source, such as a newly added column, would keep whatever the previous row left there.
      targetFields->InitRecord(record.data());
      result = engine->MapRecord(source.data(), record.data());
      if (result == 0) result = target->RecordInsert(TzvLockType::zvltNoLock, record.data(), nullptr);
    }
    // Reaching the end of the table is how a full copy ends, so that code becomes 0. Any other
    // code from reading, mapping or inserting is kept and leads to the abort below. An empty table
    // takes this way too and gives an empty target.
    if (result == zvrcEndOfTable) {
      result = 0;
      engine->BeforeCommit();
    }
  } catch (...) {
    // The engine may still be null if its creation was what failed, hence the test. The target is
    // freed here because aTarget has not been set yet, so nobody else knows of it.
    aDatabase->AbortTransaction();
    if (engine != nullptr) engine->Free();
    target->Free();
    throw;
  }
  engine->Free();
  if (result != 0) {
    aDatabase->AbortTransaction();
    target->Free();
    return result;
  }
  aDatabase->Commit();
  aTarget = target;
  return 0;
}

// Runs one structure change for the methods below. An exception from aEdit leaves before aClose is
// called, so a wrong column name or an invalid value leaves the table open and unchanged. A result
// other than 0 from the server database or the task arrives after the proxy was closed.
static TzvResult zvSqlAlterRestructure(TzvSqlTableProxy* aTable, TzvSqlAbstractCursor*& aCursor,
                                       const TzvAlterRun& aRun, const std::function<bool(TzvServerDataDict&)>& aEdit,
                                       const std::function<void()>& aClose) {
  if (aCursor == nullptr || aCursor->Dictionary() == nullptr) throw EzvSqlTableProxyException(zvrcInvalidParameter);
  TzvDataDictionary* current = aCursor->Dictionary();
  TzvServerDataDict copy;
  copy.Assign(current);
  // The edit has to be able to write to the copy, whatever state it took over from the table's own
  // dictionary.
  copy.ForceOffReadOnly();
  TzvTableMapperDescriptor mapping;
  if (aRun.MapBeforeEdit) mapping.MapAllTablesAndFieldsByName(current, &copy, aRun.DataLoss);
  // Leaving here also skips the close, so a caller whose edit found nothing to do can go on using
  // its open cursor.
  if (!aEdit(copy)) return 0;
  if (!aRun.MapBeforeEdit) mapping.MapAllTablesAndFieldsByName(current, &copy, aRun.DataLoss);
  // By-name mapping cannot join an old column to its new name, so these pairs are added by hand.
  // With a rename of A to B, the mapping made after the edit finds no A in the copy, and without
  // the pair A to B the column's values would not be carried over.
  for (const auto& [source, target] : aRun.Renames)
    if (auto* records = dynamic_cast<TzvRecordMapperDescriptor*>(mapping.RecordMapper()); records != nullptr)
      records->AddMapping(source, target, aRun.DataLoss);
  // Taken as a copy before the close because both ways below still need it afterwards.
  const TzvString name = aTable->Name();
  // The name pattern alone is not enough: the table must also be registered among the database's
  // temporary tables. Otherwise the normal restructure is used.
  if (int32_t index = -1; zvTableNameIsTempStatement(name) && aTable->Database()->TempTables()->Find(name, index)) {
    TzvSqlAbstractCursor* replacement = nullptr;
    if (const TzvResult result = zvSqlAlterCopyTemporary(aTable->Database(), aCursor, &copy, mapping, replacement);
        result != 0)
      return result;
    // The close comes after the copy, which reads its rows through this very cursor, and before
    // the new result set is registered under the same name. If the copy fails, the old table has
    // not been touched.
    aClose();
    aTable->Database()->MakeTempFromCursor(name, replacement);
    return 0;
  }
  // Fetched before aClose, because aCursor refers to the proxy's own cursor pointer and cannot be
  // relied on once the proxy is closed.
  auto* db = dynamic_cast<TzvSqlAbstractDatabase*>(aCursor->Database());
  if (db == nullptr) throw EzvSqlTableProxyException(zvrcInvalidParameter);
  aClose();
  TzvAbstractTaskInfo* task = nullptr;
  TzvResult result = db->sdTableRestructure(name, TzvString(), &copy, &mapping, task);
  // Success without a task means there is nothing to wait for and 0 stands. The task information
  // belongs to this function and is freed whatever the outcome.
  if (result == 0 && task != nullptr) result = AlterWaitForTask(task);
  if (task != nullptr) task->Free();
  return result;
}

TzvResult TzvSqlTableProxy::AddField(const TzvString& aName, TzvFieldType aType, int32_t aUnit, int32_t aDec,
                                     int32_t aIncStart, int32_t aIncStep, const TzvString& aDesc, uint32_t aLocale,
                                     uint32_t aCodepage, TzvSqlDefaultType aDefaultType,
                                     const TzvVariant& aDefaultValue, bool aRequired, bool aIgnoreSymbols,
                                     bool aIgnoreNonSpace, bool aIgnoreWidth, bool aIgnoreKanaType,
                                     bool aUseStringSort) {
  TzvAlterRun run;
  // The mapping is made while the copy lacks the new field, so existing rows have no source value
  // for it.
  run.MapBeforeEdit = true;
  return zvSqlAlterRestructure(this, stpCursor, run, [&](TzvServerDataDict& aCopy) {
    TzvFieldDescriptor* field = aCopy.FieldsDescriptor()->AddField(aName, aDesc, aType, aUnit, aDec, aRequired);
    // A locale descriptor is made only if at least one setting differs from zero or false;
    // otherwise the field gets none of its own.
    if (aLocale != 0 || aCodepage != 0 || aIgnoreSymbols || aIgnoreNonSpace || aIgnoreWidth || aIgnoreKanaType ||
        aUseStringSort) {
      zvSqlSetLocale(field->AddLocaleDescriptor(), aLocale, aCodepage, aIgnoreSymbols, aIgnoreNonSpace, aIgnoreWidth,
                     aIgnoreKanaType, aUseStringSort);
    }
    zvSqlAddFieldDefault(field, aDefaultType, aDefaultValue);
    // Start 1 and step 1 need no descriptor. Start 100 with step 5 adds one holding these two
    // numbers, while start 0 with step 1 comes in here and is refused. For other field types both
    // numbers are ignored.
    if (aType == TzvFieldType::zvtAutoInc && (aIncStart != 1 || aIncStep != 1)) {
      if (aIncStart <= 0) throw EzvInternalSQLException(u"AutoInc start needs to be larger than 0");
      if (aIncStep <= 0) throw EzvInternalSQLException(u"AutoInc step needs to be larger than 0");
      auto* autoInc =
          static_cast<TzvAdvAutoIncDescriptor*>(aCopy.AddAutoIncDescriptor(&TzvAdvAutoIncDescriptor::zvClassInfo));
      autoInc->SetInitialValue(static_cast<TzvAutoIncStepRange>(aIncStart));
      autoInc->SetStep(static_cast<TzvAutoIncStepRange>(aIncStep));
    }
    return true;
  }, [this] { Close(); });
}

TzvResult TzvSqlTableProxy::DeleteField(const TzvString& aName) {
  return zvSqlAlterRestructure(this, stpCursor, {}, [&](TzvServerDataDict& aCopy) {
    // The name is looked up in the copy, because the number is used on the copy's field list.
    // Removing the field before the mapping is made keeps it out of the pairs.
    aCopy.FieldsDescriptor()->RemoveField(AlterFieldIndex(aCopy.FieldsDescriptor(), aName));
    return true;
  }, [this] { Close(); });
}

TzvResult TzvSqlTableProxy::RenameField(const TzvString& aOldName, const TzvString& aNewName) {
  TzvAlterRun run;
  // The by-name mapping follows the edit and covers the other fields; this pair covers the renamed
  // one.
  run.Renames.emplace_back(aOldName, aNewName);
  return zvSqlAlterRestructure(this, stpCursor, run, [&](TzvServerDataDict& aCopy) {
    TzvFieldsDescriptor* fields = aCopy.FieldsDescriptor();
    fields->FieldDescriptor(AlterFieldIndex(fields, aOldName))->ChangeName(aNewName);
    return true;
  }, [this] { Close(); });
}

TzvResult TzvSqlTableProxy::CastField(const TzvString& aColumnName, TzvFieldType aNewType, int32_t aNewDecimalPlaces,
                                      int32_t aNewSize, const TzvLocaleDescriptor* aNewLocaleDesc, bool aIgnore) {
  TzvAlterRun run;
  run.MapBeforeEdit = true;
  // With aIgnore a value that does not fit is converted as well as possible; without it the
  // restructure fails on such a value.
  run.DataLoss = aIgnore ? TzvDataLossAction::dlaBestFit : TzvDataLossAction::dlaFail;
  return zvSqlAlterRestructure(this, stpCursor, run, [&](TzvServerDataDict& aCopy) {
    TzvFieldsDescriptor* fields = aCopy.FieldsDescriptor();
    TzvFieldDescriptor* field = fields->FieldDescriptor(AlterFieldIndex(fields, aColumnName));
    // These are working variables: SetupField can adjust them to the new type and supplies the
    // length, and the field then gets what it leaves in them, not the raw parameters. The required
    // flag starts from the field's present one, so a cast does not drop it by itself.
    int32_t units = aNewSize;
    int32_t decimals = aNewDecimalPlaces;
    bool required = field->Required();
    int32_t length = 0;
    TzvFieldDescriptor::SetupField(aNewType, units, decimals, required, length);
    field->SetFieldType(aNewType);
    field->SetUnits(units);
    field->SetDecPl(decimals);
    field->SetLength(length);
    field->SetRequired(required);
    // The old locale goes in any case, so a cast without a new descriptor leaves the column with
    // no locale of its own.
    field->RemoveLocaleDescriptor();
    if (aNewLocaleDesc != nullptr) field->AddLocaleDescriptor()->Assign(const_cast<TzvLocaleDescriptor*>(aNewLocaleDesc));
    // A different length shifts the fields that follow, so the record layout has to be worked out
    // again before the copy is used for the restructure.
    fields->UpdateSetupAndOffsets();
    return true;
  }, [this] { Close(); });
}

TzvResult TzvSqlTableProxy::ClearDefaultValue(const TzvString& aFieldName) {
  return zvSqlAlterRestructure(this, stpCursor, {}, [&](TzvServerDataDict& aCopy) {
    TzvFieldsDescriptor* fields = aCopy.FieldsDescriptor();
    TzvFieldDescriptor* field = fields->FieldDescriptor(AlterFieldIndex(fields, aFieldName));
    // A column without a default spares the table a restructure: the answer is 0 and the proxy
    // stays open. An unknown column has already raised its error by then.
    if (field->DefaultValue() == nullptr) return false;
    field->RemoveDefaultValue();
    return true;
  }, [this] { Close(); });
}

TzvResult TzvSqlTableProxy::SetDefaultValue(const TzvString& aFieldName, const TzvVariant& aValue) {
  return zvSqlAlterRestructure(this, stpCursor, {}, [&](TzvServerDataDict& aCopy) {
    TzvFieldsDescriptor* fields = aCopy.FieldsDescriptor();
    auto* constant = static_cast<TzvConstDefaultValueDescriptor*>(
        fields->FieldDescriptor(AlterFieldIndex(fields, aFieldName))
            ->AddDefaultValue(&TzvConstDefaultValueDescriptor::zvClassInfo));
    constant->SetAsVariant(aValue);
    return true;
  }, [this] { Close(); });
}

TzvResult TzvSqlTableProxy::SetDefaultSpecial(const TzvString& aFieldName, bool aEmpty, bool aDate, bool aTime,
                                              bool aDatetime, bool aNewGuid, bool aCurrentUser, bool aNextLSN) {
  // The flags are tested in a fixed order and the first one set wins: with aEmpty and aDate both
  // true the default is dtEmpty. Date, time and datetime share one kind, and no flag at all means
  // dtNull.
  TzvSqlDefaultType kind = TzvSqlDefaultType::dtNull;
  if (aEmpty)
    kind = TzvSqlDefaultType::dtEmpty;
  else if (aNextLSN)
    kind = TzvSqlDefaultType::dtNextLSN;
  else if (aNewGuid)
    kind = TzvSqlDefaultType::dtNewGuid;
  else if (aCurrentUser)
    kind = TzvSqlDefaultType::dtCurrentUser;
  else if (aDate || aTime || aDatetime)
    kind = TzvSqlDefaultType::dtDateTime;
  return zvSqlAlterRestructure(this, stpCursor, {}, [&](TzvServerDataDict& aCopy) {
    TzvFieldsDescriptor* fields = aCopy.FieldsDescriptor();
    zvSqlAddFieldDefault(fields->FieldDescriptor(AlterFieldIndex(fields, aFieldName)), kind, TzvVariant());
    return true;
  }, [this] { Close(); });
}

TzvResult TzvSqlTableProxy::AlterRequiredConstraint(const TzvString& aFieldName, bool aNewRequired) {
  return zvSqlAlterRestructure(this, stpCursor, {}, [&](TzvServerDataDict& aCopy) {
    TzvFieldsDescriptor* fields = aCopy.FieldsDescriptor();
    TzvFieldDescriptor* field = fields->FieldDescriptor(AlterFieldIndex(fields, aFieldName));
    // Skips the restructure when the column already has the wanted setting.
    if (field->Required() == aNewRequired) return false;
    field->SetRequired(aNewRequired);
    return true;
  }, [this] { Close(); });
}

TzvResult TzvSqlTableProxy::SetColumnDescription(const TzvString& aFieldName, const TzvString& aNewDescription) {
  return zvSqlAlterRestructure(this, stpCursor, {}, [&](TzvServerDataDict& aCopy) {
    TzvFieldsDescriptor* fields = aCopy.FieldsDescriptor();
    fields->FieldDescriptor(AlterFieldIndex(fields, aFieldName))->SetDesc(aNewDescription);
    return true;
  }, [this] { Close(); });
}

TzvResult TzvSqlTableProxy::SetDescription(const TzvString& aNewDescription) {
  return zvSqlAlterRestructure(this, stpCursor, {}, [&](TzvServerDataDict& aCopy) {
    aCopy.FilesDescriptor()->FileDescriptor(0)->SetDesc(aNewDescription);
    return true;
  }, [this] { Close(); });
}

TzvResult TzvSqlTableProxy::SetCurrentAutoInc(int64_t aCurrentAutoInc) {
  // The counter is unsigned with 32 bits, so the range is tested on the 64-bit parameter before
  // the cast can cut it off. This setting goes straight to the cursor: no restructure takes place
  // and the proxy stays open.
  if (aCurrentAutoInc < 0 || aCurrentAutoInc > 4294967295LL)
    throw EzvSqlDatabaseProxyException(9985, TzvString(u"CURRENT AUTOINC value out of valid range"));
  if (stpCursor == nullptr) throw EzvSqlTableProxyException(zvrcInvalidParameter);
  return stpCursor->AutoIncSet(static_cast<uint32_t>(aCurrentAutoInc));
}

TzvResult TzvSqlTableProxy::SetNextAutoInc(int64_t aNextAutoInc) {
  // The cursor stores the current value, which is one less than the next. A next value of 1 stores
  // 0 and 4294967296 stores 4294967295, while 0 would need -1 and is refused.
  if (aNextAutoInc - 1 < 0 || aNextAutoInc - 1 > 4294967295LL)
    throw EzvSqlDatabaseProxyException(9985, TzvString(u"Next AutoInc value out of valid range"));
  if (stpCursor == nullptr) throw EzvSqlTableProxyException(zvrcInvalidParameter);
  return stpCursor->AutoIncSet(static_cast<uint32_t>(aNextAutoInc - 1));
}

// ---- CHECK constraints ----

void TzvSqlTableProxy::AddCheckConstraint(const TzvString& aName, const TzvString& aExpression) {
  TzvAlterRun run;
  run.MapBeforeEdit = true;
  // The name serves both as validation name and as constraint name, and DropCheckConstraintByName
  // searches for the former. An unnamed constraint can therefore be dropped under this default
  // name.
  const TzvString name = aName.empty() ? TzvString(u"$SQL$DEFAULTCHECK") : aName;
  const TzvResult result = zvSqlAlterRestructure(this, stpCursor, run, [&](TzvServerDataDict& aCopy) {
    auto* validations =
        static_cast<TzvFieldValidationsDescriptor*>(aCopy.FieldsDescriptor()->EnsureValidations());
    auto* check = static_cast<TzvSqlCheckValidationDescriptor*>(
        validations->AddValidation(name, &TzvSqlCheckValidationDescriptor::zvClassInfo));
    check->SetConstraintName(name);
    check->SetConstraint(aExpression);
    // The message quotes the expression as it was given: for Amount > 0 it reads CHECK CONSTRAINT
    // "Amount > 0" failed.
    check->SetErrorMessage(u"CHECK CONSTRAINT \"" + aExpression + u"\" failed");
    return true;
  }, [this] { Close(); });
  if (result != 0) throw EzvSqlTableProxyException(result);
}

// True means a validation with this name was found and the restructure went through. If there is
// none, the edit reports no change, so the answer is false with the table still open. A failed
// restructure raises an exception, so false is not used for errors.
bool TzvSqlTableProxy::DropCheckConstraintByName(const TzvString& aName) {
  TzvAlterRun run;
  run.MapBeforeEdit = true;
  bool found = false;
  const TzvResult result = zvSqlAlterRestructure(this, stpCursor, run, [&](TzvServerDataDict& aCopy) {
    auto* validations = dynamic_cast<TzvFieldValidationsDescriptor*>(aCopy.FieldsDescriptor()->Validations());
    if (validations == nullptr) return false;
    // At most one validation is removed, the last one that has the name.
    for (int32_t i = validations->ValidationCount() - 1; i >= 0; --i)
      if (zvCompareTextOrdinal(validations->ValidationDescriptor(i)->Name(), aName) == 0) {
        validations->RemoveValidation(i);
        found = true;
        return true;
      }
    return false;
  }, [this] { Close(); });
  if (result != 0) throw EzvSqlTableProxyException(result);
  return found;
}

// ---- default index and required fields ----

void TzvSqlTableProxy::SetDefaultIndex(const TzvString& aIndexName) {
  TzvAlterRun run;
  run.MapBeforeEdit = true;
  const TzvResult result = zvSqlAlterRestructure(this, stpCursor, run, [&](TzvServerDataDict& aCopy) {
    TzvMainIndicesDescriptor* indices = aCopy.EnsureIndicesDescriptor();
    // The default index is set by number, so the name is resolved against the same copy that
    // receives it.
    indices->SetDefaultIndex(indices->GetIndexFromName(aIndexName));
    return true;
  }, [this] { Close(); });
  if (result != 0) throw EzvSqlDatabaseProxyException(result);
}

// Makes the listed columns required in a single restructure, however many of them change. Names
// that match no field are passed over without an error, and if all the columns found are required
// already, nothing is restructured and the proxy stays open.
void TzvSqlTableProxy::EnsureRequired(const std::vector<TzvString>& aFieldList) {
  TzvAlterRun run;
  run.MapBeforeEdit = true;
  const TzvResult result = zvSqlAlterRestructure(this, stpCursor, run, [&](TzvServerDataDict& aCopy) {
    TzvFieldsDescriptor* fields = aCopy.FieldsDescriptor();
    bool changed = false;
    for (const TzvString& name : aFieldList)
      for (int32_t i = 0; i < fields->FieldCount(); ++i) {
        TzvFieldDescriptor* field = fields->FieldDescriptor(i);
        if (zvCompareTextOrdinal(field->Name(), name) != 0) continue;
        if (!field->Required()) {
          field->SetRequired(true);
          changed = true;
        }
        break;
      }
    return changed;
  }, [this] { Close(); });
  if (result != 0) throw EzvSqlDatabaseProxyException(result);
}

// ---- dependency tests ----

bool TzvSqlTableProxy::RefersTo(const TzvString& aTableName) {
  CheckCursorAlive();
  TzvSqlAbstractDatabase* database = FDataBase != nullptr ? FDataBase->ServerDatabase() : nullptr;
  if (stpCursor != nullptr && stpCursor->Dictionary() != nullptr && database != nullptr) {
    // A foreign key of this table to aTableName: an item of the own dictionary referring to the other table's
    // dictionary (its table or one of its indices) under a reference that requires the target.
    std::unique_ptr<TzvDataDictionary, void (*)(TzvDataDictionary*)> target(
        new TzvDataDictionary(), [](TzvDataDictionary* d) { d->Free(); });
    // If the other table's dictionary cannot be read, the foreign key test is skipped and the
    // CHECK test alone decides.
    if (database->TableGetDictionary(aTableName, TzvString(), target.get()) == 0) {
      bool found = false;
      stpCursor->Dictionary()->IterateReferencing(
          [&](TzvDictionaryItem* aItem, void*) {
            TzvDictionaryItem* item = nullptr;
            // An item that does not lie under a reference descriptor is no foreign key, so the
            // search goes on with the next one.
            if (!aItem->FindRelatedDescriptorOfType(&TzvReferenceDescriptor::zvClassInfo, item))
              return TzvIteratorResult::irContinue;
            auto* reference = static_cast<TzvReferenceDescriptor*>(item);
            for (int32_t i = 0; i < reference->ActionCount(); ++i)
              if (dynamic_cast<TzvTargetRequiredActionDescriptor*>(reference->Action(i)) != nullptr) {
                found = true;
                return TzvIteratorResult::irStop;
              }
            return TzvIteratorResult::irContinue;
          },
          nullptr, target.get(), true);
      if (found) return true;
    }
  }
  return RefersTo(aTableName, nullptr);
}

// Tests the CHECK constraints only. A null aColumnName is passed on as it is and asks about the
// table as a whole, as the other overload does. Without an open cursor, validations or an
// installed function the answer is false.
bool TzvSqlTableProxy::RefersTo(const TzvString& aTableName, const TzvString* aColumnName) {
  if (stpCursor == nullptr || stpCursor->Dictionary() == nullptr) return false;
  auto* validations = dynamic_cast<TzvFieldValidationsDescriptor*>(stpCursor->Dictionary()->FieldsDescriptor()->Validations());
  if (validations == nullptr) return false;
  TzvSqlConditionRefersTo refersTo;
  {
    // The function is copied under the lock and called after it is released. A slow test thus does
    // not hold up other threads, and a function that itself sets the hook does not block on the
    // mutex.
    std::lock_guard<std::mutex> guard(ConditionHook().Lock);
    refersTo = ConditionHook().Function;
  }
  if (!refersTo) return false;
  for (int32_t i = 0; i < validations->ValidationCount(); ++i)
    if (auto* check = dynamic_cast<TzvSqlCheckValidationDescriptor*>(validations->ValidationDescriptor(i));
        check != nullptr && refersTo(check->Constraint(), aTableName, aColumnName))
      return true;
  return false;
}

// ---- foreign keys ----

namespace {

// A reference of aDict (of table aOwnName) to aTarget through its index aTargetIndex: a clone of the own cursor for
// the table itself, a relative cursor between a parent and its child table, else a table cursor.
TzvReferenceDescriptor* AlterAddReference(TzvDataDictionary* aDict, const TzvString& aOwnName, const TzvString& aTarget,
                                          const TzvString& aTargetIndex) {
  TzvRefIntegrityDescriptor* ri = EnsureRefIntegrityDescriptor(aDict);
  TzvReferenceDescriptor* reference;
  if (zvCompareTextOrdinal(aTarget, aOwnName) == 0) {
    reference = ri->AddReference(nullptr, &TzvCloneTargetCursorDescriptor::zvClassInfo);
  } else if (ChildAndParent(aTarget, aOwnName)) {
    reference = ri->AddReference(nullptr, &TzvRelativeTargetCursorDescriptor::zvClassInfo);
    // The cast relies on AddReference making a target cursor of the class it was just given, so
    // class and cast must be changed together. The clone above needs no table name, since it stays
    // on the own table.
    static_cast<TzvRelativeTargetCursorDescriptor*>(reference->TargetCursor())->SetTableName(aTarget);
  } else {
    reference = ri->AddReference(nullptr, &TzvTableTargetCursorDescriptor::zvClassInfo);
    static_cast<TzvTableTargetCursorDescriptor*>(reference->TargetCursor())->SetTableName(aTarget);
  }
  reference->SetTargetIndex(aTargetIndex);
  return reference;
}

void AlterAddFieldSource(TzvReferenceDescriptor* aReference, int32_t aFieldNumber) {
  auto* source = static_cast<TzvFieldSourceDescriptor*>(aReference->AddSource(&TzvFieldSourceDescriptor::zvClassInfo));
  source->SetFieldNumber(aFieldNumber);
  // SQL does not check a foreign key with a NULL in it. The sources are marked for that here, and
  // the actions of both sides are marked the same way where they are added.
  source->SetSkipOnNull(true);
}

// Picks the action that a master table applies to its detail rows, in the variant for an update or
// a delete of the master row.
TzvClassRef AlterActionClass(TzvSqlReferenceAction aAction, bool aOnUpdate) {
  switch (aAction) {
    case TzvSqlReferenceAction::raCascade:
      return aOnUpdate ? &TzvCascadeModifyActionDescriptor::zvClassInfo : &TzvCascadeDeleteActionDescriptor::zvClassInfo;
    case TzvSqlReferenceAction::raSetNull:
      return aOnUpdate ? &TzvClearModifyActionDescriptor::zvClassInfo : &TzvClearDeleteActionDescriptor::zvClassInfo;
    case TzvSqlReferenceAction::raSetDefault:
      return aOnUpdate ? &TzvSetDefaultModifyActionDescriptor::zvClassInfo
                       : &TzvSetDefaultDeleteActionDescriptor::zvClassInfo;
    case TzvSqlReferenceAction::raRestrict:
    // Values not listed above block the change too, which is the strictest choice.
    default:
      return aOnUpdate ? &TzvBlockModifyActionDescriptor::zvClassInfo : &TzvBlockDeleteActionDescriptor::zvClassInfo;
  }
}

// The master columns of a foreign key as field numbers of aFields.
std::vector<int32_t> AlterMasterColumns(TzvDataDictionary* aDict, const TzvStringList& aFieldList,
                                        bool aListHasMasterFields) {
  TzvFieldsDescriptor* fields = aDict->FieldsDescriptor();
  const auto fieldNumber = [&](const TzvString& aName) {
    for (int32_t i = 0; i < fields->FieldCount(); ++i)
      if (zvCompareTextOrdinal(fields->FieldDescriptor(i)->Name(), aName) == 0) return i;
    return -1;
  };
  std::vector<int32_t> columns;
  // Tells whether the names can be used as they stand. Without a column list in REFERENCES they
  // are the detail's own column names, and the master may or may not have the same ones.
  bool allThere = true;
  for (int32_t i = 0; i < aFieldList.Count(); ++i) {
    columns.push_back(fieldNumber(aFieldList.Get(i)));
    if (columns.back() < 0) allThere = false;
  }
  // An explicit list must match completely, so a missing name raises the error; without a list
  // this branch is entered only if no name is missing. For detail columns CustId and Region, a
  // master with both fields uses these two, while one without Region falls through to the search
  // for a two-field key.
  if (aListHasMasterFields || allThere) {
    for (size_t i = 0; i < columns.size(); ++i)
      if (columns[i] < 0)
        throw EzvInternalSQLException(zvFormat(u"Invalid master column (%s) in REFERENCES clause",
                                               {aFieldList.Get(static_cast<int32_t>(i))}));
    return columns;
  }
  // The fields of the first unique key (NULLs may repeat) with as many segments.
  if (TzvMainIndicesDescriptor* indices = aDict->IndicesDescriptor(); indices != nullptr)
    for (int32_t i = 0; i < indices->IndexCount(); ++i) {
      TzvIndexDescriptor* index = indices->IndexDescriptor(i);
      auto* key = dynamic_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
      // Passes over keys with another duplicate rule, another number of fields or a filter, as a
      // filtered index need not hold every master row.
      if (index->Dups() != TzvIndexDups::idNull || key == nullptr || key->KeyFieldCount() != aFieldList.Count() ||
          key->Filter() != nullptr)
        continue;
      columns.clear();
      // The order of the segments matters: the first key field is paired with the first detail
      // column, the second with the second, and so on.
      for (int32_t k = 0; k < key->KeyFieldCount(); ++k) columns.push_back(key->KeyFields(k)->FieldNumber());
      return columns;
    }
  throw EzvInternalSQLException(
      u"The master table in a references clause must have a unique or primary key that matches the referenced columns");
}

// Takes the master side of a foreign key of aDetailTable off aMasterTable again.
void SqlTableDropMasterSide(TzvSqlDatabaseProxy* aDatabase, const TzvString& aMasterTable,
                            const TzvString& aDetailTable, const TzvString& aDetailIndex) {
  TzvSqlTableProxy* master = aDatabase->TableByName(nullptr, TzvString(), aMasterTable, TzvString(),
                                                    TzvSqlOpenmode::somWriteExclusive, false, TzvString());
  if (master == nullptr) return;
  // Frees the master's proxy also when RemoveConstraint raises an exception.
  struct TFree {
    TzvSqlTableProxy* Table;
    ~TFree() { Table->Free(); }
  } free{master};
  // The detail index name singles out the reference, so other foreign keys from the same detail
  // table stay. The empty last argument leaves out the comparison with a local key.
  master->RemoveConstraint(aDetailTable, aDetailIndex, TzvString());
}

} // namespace

// Adds the reference to the master and the index on the detail columns, and returns that index's
// name, which the master side needs as its target. Some checks run after aDict has been changed,
// so after an exception the dictionary is half edited and must be thrown away, as happens with the
// copy in AddForeignKeyConstraint.
TzvString zvSqlAddForeignKeyDetail(TzvDataDictionary* aDict, const TzvString& aTableName,
                                   const TzvSqlForeignKeyConstraint& aConstraint, int32_t aNumber) {
  TzvReferenceDescriptor* reference =
      AlterAddReference(aDict, aTableName, aConstraint.FTableName, aConstraint.FIndexName);
  for (int32_t column : aConstraint.FColumns) AlterAddFieldSource(reference, column);
  reference->AddAction(&TzvTargetRequiredActionDescriptor::zvClassInfo)->SetSkipOnNull(true);
  TzvMainIndicesDescriptor* indices = aDict->EnsureIndicesDescriptor();
  const auto nameOf = [&](int32_t n) {
    return zvFormat(u"$SQL$FOREIGNKEY$DETAIL$INDEX#%d$%s", {n, aConstraint.FTableName});
  };
  int32_t number = aNumber;
  // A negative aNumber asks for the first free one: for a master named Orders it tries
  // $SQL$FOREIGNKEY$DETAIL$INDEX#0$Orders, then #1, until no index has the name. A number from the
  // caller is used without this search.
  if (number < 0)
    for (number = 0; indices->GetIndexFromName(nameOf(number)) >= 0;) ++number;
  const TzvString name = nameOf(number);
  // Duplicates are allowed because many detail rows may refer to the same master row.
  TzvIndexDescriptor* index = indices->AddIndex(name, 0, TzvIndexDups::idAll, u"SQL generated key");
  auto* key = static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
  TzvFieldsDescriptor* fields = aDict->FieldsDescriptor();
  for (int32_t column : aConstraint.FColumns) {
    if (column < 0 || column >= fields->FieldCount())
      throw EzvInternalSQLException(zvFormat(u"Invalid column number in key definition: %d", {column}));
    const TzvFieldType type = fields->FieldDescriptor(column)->FieldType();
    if (type == TzvFieldType::zvtBlob || type == TzvFieldType::zvtBlobMemo || type == TzvFieldType::zvtBlobGraphic ||
        type == TzvFieldType::zvtByteArray || type == TzvFieldType::zvtBlobWideMemo)
      throw EzvSqlTableProxyException(
          zvFormat(u"Columns of large object type are not allowed in contexts where ordering is required: %s.",
                   {fields->FieldDescriptor(column)->Name()}));
    key->Add(column)->SetNullBehaviour(TzvNullBehaviour::nbTop);
  }
  const TzvString constraint = aConstraint.FName.empty() ? name : aConstraint.FName;
  // Tested before the new index receives the name, so that the index cannot be taken for its own
  // duplicate. Without a name in the constraint, the generated index name is used and tested as
  // well.
  if (aDict->GetConstraintByName(constraint) != nullptr)
    throw EzvInternalSQLException(zvFormat(u"Duplicate constraint name:%s", {constraint}));
  index->SetConstraintName(constraint);
  return name;
}

void zvSqlAddForeignKeyMaster(TzvDataDictionary* aDict, const TzvString& aMasterName,
                              const TzvString& aDetailTableName, const TzvString& aDetailIndexName,
                              const TzvStringList& aFieldList, bool aListHasMasterFields,
                              TzvSqlReferenceAction aUpdateAction, TzvSqlReferenceAction aDeleteAction) {
  // Resolved first, so that a column or key that does not fit raises its error before the
  // dictionary is changed.
  const std::vector<int32_t> columns = AlterMasterColumns(aDict, aFieldList, aListHasMasterFields);
  TzvReferenceDescriptor* reference = AlterAddReference(aDict, aMasterName, aDetailTableName, aDetailIndexName);
  for (int32_t column : columns) AlterAddFieldSource(reference, column);
  reference->AddAction(AlterActionClass(aUpdateAction, true))->SetSkipOnNull(true);
  reference->AddAction(AlterActionClass(aDeleteAction, false))->SetSkipOnNull(true);
}

void TzvSqlTableProxy::AddMasterConstraint2(const TzvString& aDetailTableName, const TzvString& aDetailIndexName,
                                            const TzvStringList& aFieldList, bool aListHasMasterFields,
                                            TzvSqlReferenceAction aUpdateAction, TzvSqlReferenceAction aDeleteAction,
                                            TzvDataDictionary* aDictionary) {
  // Edits the given dictionary only and starts no restructure. A table that refers to itself can
  // thus put both sides into one copy, while AddMasterConstraint wraps this call in a restructure
  // of its own.
  zvSqlAddForeignKeyMaster(aDictionary, FName, aDetailTableName, aDetailIndexName, aFieldList, aListHasMasterFields,
                           aUpdateAction, aDeleteAction);
}

void TzvSqlTableProxy::AddMasterConstraint(const TzvString& aDetailTableName, const TzvString& aDetailIndexName,
                                           const TzvStringList& aFieldList, bool aListHasMasterFields,
                                           TzvSqlReferenceAction aUpdateAction, TzvSqlReferenceAction aDeleteAction) {
  TzvAlterRun run;
  run.MapBeforeEdit = true;
  const TzvResult result = zvSqlAlterRestructure(this, stpCursor, run, [&](TzvServerDataDict& aCopy) {
    AddMasterConstraint2(aDetailTableName, aDetailIndexName, aFieldList, aListHasMasterFields, aUpdateAction,
                         aDeleteAction, &aCopy);
    return true;
  }, [this] { Close(); });
  if (result != 0) throw EzvSqlTableProxyException(result);
}

// Builds a foreign key in two tables: the detail side in this table's copy, the master side in the
// other table, which is altered from within the edit. No transaction spans both, so a later
// failure has to take the master side off again. A temporary table may refer only to itself.
void TzvSqlTableProxy::AddForeignKeyConstraint(TzvSqlForeignKeyConstraint* aConstraint,
                                               TzvSqlTableProxy* aMasterTable) {
  const bool self = zvCompareTextOrdinal(aConstraint->FTableName, FName) == 0;
  if (!self && FIsTemp)
    throw EzvInternalSQLException(
        zvFormat(u"A temporary table cannot have a foreign key to table %s", {aConstraint->FTableName}));
  TzvStringList masterFields;
  bool listHasMasterFields = aConstraint->FForeignColumns.Count() > 0;
  TzvString detailIndex;
  bool masterDone = false;
  TzvAlterRun run;
  run.MapBeforeEdit = true;
  TzvResult result = 0;
  try {
    result = zvSqlAlterRestructure(this, stpCursor, run, [&](TzvServerDataDict& aCopy) {
      detailIndex = zvSqlAddForeignKeyDetail(&aCopy, FName, *aConstraint, -1);
      // Without columns in REFERENCES the detail's own names are handed over together with a false
      // flag, which lets AlterMasterColumns fall back to a matching unique key of the master.
      if (listHasMasterFields)
        masterFields.AddStrings(aConstraint->FForeignColumns);
      else
        for (int32_t column : aConstraint->FColumns)
          masterFields.Add(aCopy.FieldsDescriptor()->FieldDescriptor(column)->Name());
      // Both sides go into the same copy and thus into one restructure, so nothing outside this
      // table needs undoing if it fails.
      if (self) {
        AddMasterConstraint2(FName, detailIndex, masterFields, listHasMasterFields, aConstraint->FUpdateAction,
                             aConstraint->FDeleteAction, &aCopy);
      } else {
        // Runs after the detail side because it needs the generated index name, and before this
        // table is restructured.
        FDataBase->AttachMasterConstraint(aConstraint->FTableName, FName, detailIndex, masterFields,
                                          listHasMasterFields, aConstraint->FUpdateAction,
                                          aConstraint->FDeleteAction, aMasterTable);
        // Set only after the call has returned, so a failed attach is not followed by an attempt
        // to remove what it did not finish.
        masterDone = true;
      }
      return true;
    }, [this] { Close(); });
  } catch (...) {
    result = -1;
    if (!masterDone) throw;
    // The master keeps no reference to a detail index that was never made.
    std::exception_ptr failure = std::current_exception();
    try {
      SqlTableDropMasterSide(FDataBase, aConstraint->FTableName, FName, detailIndex);
    } catch (...) {
      // The first failure is the one to report.
    }
    std::rethrow_exception(failure);
  }
  if (result != 0) {
    if (masterDone) {
      try {
        SqlTableDropMasterSide(FDataBase, aConstraint->FTableName, FName, detailIndex);
      } catch (...) {
        // The restructure's code is the one to report.
      }
    }
    throw EzvSqlTableProxyException(result);
  }
}

// Removes the first reference to aRefTableName that passes the given filters. An empty aRefIndex
// accepts any target index, and an empty aLocalIndex skips the key test. For a table that refers
// to itself these two matter, since both sides of the key then name the same table. An index made
// for the foreign key is not removed here.
void TzvSqlTableProxy::RemoveConstraint(const TzvString& aRefTableName, const TzvString& aRefIndex,
                                        const TzvString& aLocalIndex) {
  TzvAlterRun run;
  run.MapBeforeEdit = true;
  const TzvResult result = zvSqlAlterRestructure(this, stpCursor, run, [&](TzvServerDataDict& aCopy) {
    TzvRefIntegrityDescriptor* ri = GetRefIntegrityDescriptor(&aCopy);
    if (ri == nullptr) throw EzvInternalSQLException(u"No RI descriptor found");
    TzvCompKeyDescriptor* localKey = nullptr;
    if (!aLocalIndex.empty())
      if (TzvMainIndicesDescriptor* indices = aCopy.IndicesDescriptor(); indices != nullptr)
        if (const int32_t i = indices->GetIndexFromName(aLocalIndex); i >= 0)
          localKey = dynamic_cast<TzvCompKeyDescriptor*>(indices->IndexDescriptor(i)->KeyDescriptor());
    for (int32_t r = 0; r < ri->ReferenceCount(); ++r) {
      TzvReferenceDescriptor* reference = ri->Reference(r);
      if (zvCompareTextOrdinal(reference->TargetCursor()->ReferencedTableName(), aRefTableName) != 0) continue;
      if (!aRefIndex.empty() && zvCompareTextOrdinal(reference->TargetIndex(), aRefIndex) != 0) continue;
      if (localKey != nullptr) {
        // The reference's sources must equal the leading fields of the local key, in order. With a
        // key on fields 2 and 5, a reference with sources 2 and 5 or just 2 matches, while one
        // with source 5 alone does not, and neither does one with three sources. A source that is
        // not a field never matches.
        bool onKey = localKey->KeyFieldCount() >= reference->SourceCount();
        for (int32_t k = 0; onKey && k < reference->SourceCount(); ++k) {
          auto* source = dynamic_cast<TzvFieldSourceDescriptor*>(reference->Source(k));
          onKey = source != nullptr && source->FieldNumber() == localKey->KeyFields(k)->FieldNumber();
        }
        if (!onKey) continue;
      }
      // The loop ends after this removal, so the numbers of the remaining references, which may
      // have shifted, are not used any more.
      ri->RemoveReference(r);
      break;
    }
    return true;
  }, [this] { Close(); });
  if (result != 0) throw EzvSqlTableProxyException(result);
}

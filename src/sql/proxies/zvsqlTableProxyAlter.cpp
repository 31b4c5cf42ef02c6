// Structure changes through a table proxy: ALTER TABLE's column, CHECK and default-index operations and the
// dependency test of DROP statements. Every change edits a copy of the table's dictionary, closes the proxy and
// restructures the table through the server database (so that its rights and extenders decide), mapping old fields
// to new ones by name; the restructure task runs on the engine's task thread while this thread waits for it.
#include <chrono>
#include <mutex>
#include <thread>

#include "zvsdDataDictionary.h"
#include "zvsdDatabase.h"
#include "zvsdCursor.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFileDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdRestructureDescriptors.h"
#include "zvsdStatement.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsdValidationDescriptor.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlTableProxy.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerDataDict.h"

namespace {

// How long a restructure may run when the request has no deadline of its own.
constexpr int32_t cAlterTaskWaitMs = 5 * 60 * 1000;

struct TzvAlterConditionHook {
  std::mutex Lock;
  TzvSqlConditionRefersTo Function;
};

TzvAlterConditionHook& ConditionHook() {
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
  const int32_t remaining = zvGetRemainingTime();
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(remaining > 0 ? remaining : cAlterTaskWaitMs);
  for (;;) {
    bool completed = false;
    TzvTaskStatus status;
    if (const TzvResult r = aTask->GetStatus(completed, status); r != 0) return r;
    if (completed || status.tsFinished) return static_cast<TzvResult>(status.tsErrorCode);
    if (std::chrono::steady_clock::now() >= until) {
      aTask->Cancel();
      return zvrcUpdateAborted;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

} // namespace

void zvSqlSetConditionRefersTo(TzvSqlConditionRefersTo aFunction) {
  std::lock_guard<std::mutex> guard(ConditionHook().Lock);
  ConditionHook().Function = std::move(aFunction);
}

// The restructure protocol: a copy of the dictionary, the mapping (before or after the edit), the edit, the proxy
// closed, the restructure run to its end. The edit answers false when there is nothing to change: then the proxy
// stays open and the answer is 0.
namespace {

struct TzvAlterRun {
  TzvDataLossAction DataLoss = TzvDataLossAction::dlaFail;
  bool MapBeforeEdit = false;
  // Extra mappings after the by-name ones (source, target).
  std::vector<std::pair<TzvString, TzvString>> Renames;
};

} // namespace

static TzvResult zvSqlAlterRestructure(TzvSqlTableProxy* aTable, TzvSqlAbstractCursor*& aCursor,
                                       const TzvAlterRun& aRun, const std::function<bool(TzvServerDataDict&)>& aEdit,
                                       const std::function<void()>& aClose) {
  if (aCursor == nullptr || aCursor->Dictionary() == nullptr) throw EzvSqlTableProxyException(zvrcInvalidParameter);
  TzvDataDictionary* current = aCursor->Dictionary();
  TzvServerDataDict copy;
  copy.Assign(current);
  copy.ForceOffReadOnly();
  TzvTableMapperDescriptor mapping;
  if (aRun.MapBeforeEdit) mapping.MapAllTablesAndFieldsByName(current, &copy, aRun.DataLoss);
  if (!aEdit(copy)) return 0;
  if (!aRun.MapBeforeEdit) mapping.MapAllTablesAndFieldsByName(current, &copy, aRun.DataLoss);
  for (const auto& [source, target] : aRun.Renames)
    if (auto* records = dynamic_cast<TzvRecordMapperDescriptor*>(mapping.RecordMapper()); records != nullptr)
      records->AddMapping(source, target, aRun.DataLoss);
  auto* db = dynamic_cast<TzvSqlAbstractDatabase*>(aCursor->Database());
  if (db == nullptr) throw EzvSqlTableProxyException(zvrcInvalidParameter);
  const TzvString name = aTable->Name();
  aClose();
  TzvAbstractTaskInfo* task = nullptr;
  TzvResult result = db->sdTableRestructure(name, TzvString(), &copy, &mapping, task);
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
  run.MapBeforeEdit = true;
  return zvSqlAlterRestructure(this, stpCursor, run, [&](TzvServerDataDict& aCopy) {
    TzvFieldDescriptor* field = aCopy.FieldsDescriptor()->AddField(aName, aDesc, aType, aUnit, aDec, aRequired);
    if (aLocale != 0 || aCodepage != 0 || aIgnoreSymbols || aIgnoreNonSpace || aIgnoreWidth || aIgnoreKanaType ||
        aUseStringSort) {
      zvSqlSetLocale(field->AddLocaleDescriptor(), aLocale, aCodepage, aIgnoreSymbols, aIgnoreNonSpace, aIgnoreWidth,
                     aIgnoreKanaType, aUseStringSort);
    }
    zvSqlAddFieldDefault(field, aDefaultType, aDefaultValue);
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
    aCopy.FieldsDescriptor()->RemoveField(AlterFieldIndex(aCopy.FieldsDescriptor(), aName));
    return true;
  }, [this] { Close(); });
}

TzvResult TzvSqlTableProxy::RenameField(const TzvString& aOldName, const TzvString& aNewName) {
  TzvAlterRun run;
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
  run.DataLoss = aIgnore ? TzvDataLossAction::dlaBestFit : TzvDataLossAction::dlaFail;
  return zvSqlAlterRestructure(this, stpCursor, run, [&](TzvServerDataDict& aCopy) {
    TzvFieldsDescriptor* fields = aCopy.FieldsDescriptor();
    TzvFieldDescriptor* field = fields->FieldDescriptor(AlterFieldIndex(fields, aColumnName));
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
    field->RemoveLocaleDescriptor();
    if (aNewLocaleDesc != nullptr) field->AddLocaleDescriptor()->Assign(const_cast<TzvLocaleDescriptor*>(aNewLocaleDesc));
    fields->UpdateSetupAndOffsets();
    return true;
  }, [this] { Close(); });
}

TzvResult TzvSqlTableProxy::ClearDefaultValue(const TzvString& aFieldName) {
  return zvSqlAlterRestructure(this, stpCursor, {}, [&](TzvServerDataDict& aCopy) {
    TzvFieldsDescriptor* fields = aCopy.FieldsDescriptor();
    TzvFieldDescriptor* field = fields->FieldDescriptor(AlterFieldIndex(fields, aFieldName));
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
  if (aCurrentAutoInc < 0 || aCurrentAutoInc > 4294967295LL)
    throw EzvSqlDatabaseProxyException(9985, TzvString(u"CURRENT AUTOINC value out of valid range"));
  if (stpCursor == nullptr) throw EzvSqlTableProxyException(zvrcInvalidParameter);
  return stpCursor->AutoIncSet(static_cast<uint32_t>(aCurrentAutoInc));
}

TzvResult TzvSqlTableProxy::SetNextAutoInc(int64_t aNextAutoInc) {
  if (aNextAutoInc - 1 < 0 || aNextAutoInc - 1 > 4294967295LL)
    throw EzvSqlDatabaseProxyException(9985, TzvString(u"Next AutoInc value out of valid range"));
  if (stpCursor == nullptr) throw EzvSqlTableProxyException(zvrcInvalidParameter);
  return stpCursor->AutoIncSet(static_cast<uint32_t>(aNextAutoInc - 1));
}

// ---- CHECK constraints ----

void TzvSqlTableProxy::AddCheckConstraint(const TzvString& aName, const TzvString& aExpression) {
  TzvAlterRun run;
  run.MapBeforeEdit = true;
  const TzvString name = aName.empty() ? TzvString(u"$SQL$DEFAULTCHECK") : aName;
  const TzvResult result = zvSqlAlterRestructure(this, stpCursor, run, [&](TzvServerDataDict& aCopy) {
    auto* validations =
        static_cast<TzvFieldValidationsDescriptor*>(aCopy.FieldsDescriptor()->EnsureValidations());
    auto* check = static_cast<TzvSqlCheckValidationDescriptor*>(
        validations->AddValidation(name, &TzvSqlCheckValidationDescriptor::zvClassInfo));
    check->SetConstraintName(name);
    check->SetConstraint(aExpression);
    check->SetErrorMessage(u"CHECK CONSTRAINT \"" + aExpression + u"\" failed");
    return true;
  }, [this] { Close(); });
  if (result != 0) throw EzvSqlTableProxyException(result);
}

bool TzvSqlTableProxy::DropCheckConstraintByName(const TzvString& aName) {
  TzvAlterRun run;
  run.MapBeforeEdit = true;
  bool found = false;
  const TzvResult result = zvSqlAlterRestructure(this, stpCursor, run, [&](TzvServerDataDict& aCopy) {
    auto* validations = dynamic_cast<TzvFieldValidationsDescriptor*>(aCopy.FieldsDescriptor()->Validations());
    if (validations == nullptr) return false;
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
    indices->SetDefaultIndex(indices->GetIndexFromName(aIndexName));
    return true;
  }, [this] { Close(); });
  if (result != 0) throw EzvSqlDatabaseProxyException(result);
}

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

bool TzvSqlTableProxy::RefersTo(const TzvString& aTableName) { return RefersTo(aTableName, nullptr); }

bool TzvSqlTableProxy::RefersTo(const TzvString& aTableName, const TzvString* aColumnName) {
  if (stpCursor == nullptr || stpCursor->Dictionary() == nullptr) return false;
  auto* validations = dynamic_cast<TzvFieldValidationsDescriptor*>(stpCursor->Dictionary()->FieldsDescriptor()->Validations());
  if (validations == nullptr) return false;
  TzvSqlConditionRefersTo refersTo;
  {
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

// The system tables read from stored routine trees: #PROCEDURE_ARGUMENTS and #FUNCTION_ARGUMENTS.
//
// A walk takes a fresh name list from the stored-module dictionary and loads one routine tree at a time through the
// dictionary's stored-routine resolver, kept until the walk moves on; no lock is held between rows.
#include <memory>
#include <vector>

#include "zvsqlCreateRoutines.h"
#include "zvsqlExceptions.h"
#include "zvsqlFunctionRegistry.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlParmDef.h"
#include "zvsqlSystemTablesImpl.h"

namespace {

using TRoutineArgsType = TzvFieldType;

// Holds a dictionary's lock for one scope.
class TzvSqlDicRoutineLock {
public:
  explicit TzvSqlDicRoutineLock(TzvSqlPSMDictionary* aDictionary) : fDictionary(aDictionary) { fDictionary->Lock(); }
  TzvSqlDicRoutineLock(const TzvSqlDicRoutineLock&) = delete;
  TzvSqlDicRoutineLock& operator=(const TzvSqlDicRoutineLock&) = delete;
  ~TzvSqlDicRoutineLock() { fDictionary->Unlock(); }

private:
  TzvSqlPSMDictionary* fDictionary;
};

// Frees a node tree.
struct TzvSqlDicNodeFree {
  void operator()(TzvSqlNode* aNode) const noexcept {
    if (aNode != nullptr) aNode->Free();
  }
};

// One row per parameter of each stored procedure, or per function a result row (position Null) followed by one row
// per parameter.
class TzvSqlDicTableRoutineArgs : public TzvSqlDicTable {
public:
  TzvSqlDicTableRoutineArgs(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase, const TzvString& aName,
                            bool aFunctions)
      : TzvSqlDicTable(aOwner, aDataBase, aName), fFunctions(aFunctions) {
    const TzvString prefix = aFunctions ? u"FUNCTION" : u"PROCEDURE";
    const std::vector<TzvString> names = {prefix + u"_INDEX",          prefix + u"_NAME",
                                          prefix + u"_ARGUMENT_INDEX", prefix + u"_ARGUMENT_NAME",
                                          prefix + u"_ARGUMENT_TYPE",  prefix + u"_ARGUMENT_KIND",
                                          prefix + u"_ARGUMENT_UNITS", prefix + u"_ARGUMENT_DECIMALS"};
    static constexpr std::pair<TRoutineArgsType, int32_t> cShapes[] = {
        {TRoutineArgsType::zvtWord32, 4},      {TRoutineArgsType::zvtWideString, 128},
        {TRoutineArgsType::zvtWord32, 4},      {TRoutineArgsType::zvtWideString, 128},
        {TRoutineArgsType::zvtWideString, 128}, {TRoutineArgsType::zvtWideString, 128},
        {TRoutineArgsType::zvtWord32, 4},      {TRoutineArgsType::zvtWord32, 4}};
    std::vector<TzvSqlDicColumn> columns;
    for (size_t i = 0; i < names.size(); ++i)
      columns.push_back({names[i].c_str(), cShapes[i].first, cShapes[i].second});
    DefineColumns(columns);
  }

  TzvVariant ColumnValue(int32_t aColumn) override {
    if (!fRoutine || fRoutineIX < 0 || fRoutineIX >= static_cast<int32_t>(fNames.size())) return TzvVariant::Null();
    if (aColumn == 0) return TzvVariant(static_cast<uint32_t>(fRoutineIX));
    if (aColumn == 1) return zvSqlDicTruncate(fNames[static_cast<size_t>(fRoutineIX)]);
    // A function's first row is its result.
    const bool result = fFunctions && fArgIX == 0;
    if (result) return ResultValue(aColumn);
    const int32_t position = fFunctions ? fArgIX - 1 : fArgIX;
    const TzvSqlParmDef* parm = fRoutine->GetParm(position);
    switch (aColumn) {
    case 2:
      return TzvVariant(static_cast<uint32_t>(position));
    case 3:
      return parm->Name;
    case 4:
      return zvSqlDicTypeName(parm->FieldType, parm->Decimals);
    case 5:
      return TzvString(parm->Mode == TzvSqlParmMode::pmOut     ? u"OUT"
                       : parm->Mode == TzvSqlParmMode::pmInOut ? u"INOUT"
                                                               : u"IN");
    case 6:
      return TzvVariant(static_cast<uint32_t>(parm->Size));
    case 7:
      return TzvVariant(static_cast<uint32_t>(parm->Decimals));
    default:
      return TzvVariant::Null();
    }
  }

protected:
  void LoadTableList() override {}

  bool DoFirst() override {
    fRoutine.reset();
    fNames.clear();
    if (TzvSqlPSMDictionary* psm = ModuleDictionary()) {
      TzvSqlDicRoutineLock lock(psm);
      std::unique_ptr<TzvFastStringListIC> list = fFunctions ? psm->FunctionList() : psm->ProcedureList();
      for (int32_t i = 0; list && i < list->Count(); ++i)
        fNames.push_back(list->Get(i));
    }
    fRoutineIX = -1;
    return NextRoutine();
  }

  bool DoNext() override {
    if (fRoutine && fArgIX + 1 < RowCount()) {
      ++fArgIX;
      return true;
    }
    return NextRoutine();
  }

private:
  TzvSqlPSMDictionary* ModuleDictionary() const { return FDataBase != nullptr ? FDataBase->PsmDictionary() : nullptr; }

  int32_t RowCount() const { return fRoutine->ParmCount() + (fFunctions ? 1 : 0); }

  // Loads the next routine that gives rows; false past the last.
  bool NextRoutine() {
    fRoutine.reset();
    fArgIX = 0;
    TzvSqlPSMDictionary* psm = ModuleDictionary();
    while (psm != nullptr && ++fRoutineIX < static_cast<int32_t>(fNames.size())) {
      std::unique_ptr<TzvSqlNode, TzvSqlDicNodeFree> node(psm->StoredProcsResolver()->LoadProcedure(
          FDataBase, fNames[static_cast<size_t>(fRoutineIX)], false, nullptr));
      auto* routine = dynamic_cast<TzvSqlCreateRoutine*>(node.get());
      if (routine == nullptr) continue;
      node.release();
      fRoutine.reset(routine);
      if (RowCount() > 0) return true;
      fRoutine.reset();
    }
    return false;
  }

  TzvVariant ResultValue(int32_t aColumn) {
    auto* function = dynamic_cast<TzvSqlCREATEFUNC*>(fRoutine.get());
    switch (aColumn) {
    case 4:
      return ResultTypeName(function);
    case 5:
      return TzvString(u"RESULT");
    case 6:
      return TzvVariant(static_cast<uint32_t>(fRoutine->GetReturnSize()));
    case 7:
      return TzvVariant(static_cast<uint32_t>(fRoutine->ReturnDecimals()));
    default:
      return TzvVariant::Null();
    }
  }

  TzvString ResultTypeName(TzvSqlCREATEFUNC* aFunction) {
    // A stored tree answers from its body: CREATE made the declared kind and the body agree.
    if (aFunction != nullptr && aFunction->ReturnsTable()) return u"<TABLE>";
    switch (fRoutine->ReturnTypeType()) {
    case TzvSqlReturnTypeType::rttExplicit:
      return zvSqlDicTypeName(fRoutine->ReturnType2(), fRoutine->ReturnDecimals());
    case TzvSqlReturnTypeType::rttAsArg1x:
      return u"<as first argument>";
    case TzvSqlReturnTypeType::rttAsArg2x:
      return u"<as second argument>";
    case TzvSqlReturnTypeType::rttCursor:
      return u"<TABLE>";
    default:
      return u"<Unknown>";
    }
  }

  bool fFunctions;
  std::vector<TzvString> fNames;
  int32_t fRoutineIX = -1;
  int32_t fArgIX = 0;
  std::unique_ptr<TzvSqlCreateRoutine, TzvSqlDicNodeFree> fRoutine;
};

} // namespace

TzvSqlTableProxy* zvSqlDicMakeProcedureArgs(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase) {
  return new TzvSqlDicTableRoutineArgs(aOwner, aDataBase, TzvString(u"#PROCEDURE_ARGUMENTS"), false);
}

TzvSqlTableProxy* zvSqlDicMakeFunctionArgs(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase) {
  return new TzvSqlDicTableRoutineArgs(aOwner, aDataBase, TzvString(u"#FUNCTION_ARGUMENTS"), true);
}

// The system tables read from stored routine and trigger trees: #PROCEDURE_ARGUMENTS, #FUNCTION_ARGUMENTS and
// #TRIGGERS.
//
// A walk takes a fresh name list from the stored-module dictionary and loads one tree at a time (routines through the
// dictionary's stored-routine resolver, triggers from their stored stream), kept until the walk moves on; no lock is
// held between rows.
#include <memory>
#include <vector>

#include "zvllSysUtils.h"
#include "zvsqlCondTree.h"
#include "zvsqlCreateRoutines.h"
#include "zvsqlExceptions.h"
#include "zvsqlFunctionRegistry.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlStream.h"
#include "zvsqlParmDef.h"
#include "zvsqlSystemTablesImpl.h"

namespace {

using TRoutineArgsType = TzvFieldType;

// Holds a dictionary's lock for one scope.
class TzvSqlDicRoutineLock {
public:
  // The dictionary must not be null and must outlive this object; callers test the pointer before
  // they make one.
  explicit TzvSqlDicRoutineLock(TzvSqlPSMDictionary* aDictionary) : fDictionary(aDictionary) { fDictionary->Lock(); }
  // A copy would unlock the same dictionary a second time.
  TzvSqlDicRoutineLock(const TzvSqlDicRoutineLock&) = delete;
  TzvSqlDicRoutineLock& operator=(const TzvSqlDicRoutineLock&) = delete;
  // Runs on early returns and exceptions too, which the callers rely on.
  ~TzvSqlDicRoutineLock() { fDictionary->Unlock(); }

private:
  TzvSqlPSMDictionary* fDictionary;
};

// Frees a node tree.
struct TzvSqlDicNodeFree {
  // Trees are released with Free, so each smart pointer to one must carry this deleter in place of
  // the default delete.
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
    // Holds the texts that the column list points into through c_str, so it must live until
    // DefineColumns has been called.
    const std::vector<TzvString> names = {prefix + u"_INDEX",          prefix + u"_NAME",
                                          prefix + u"_ARGUMENT_INDEX", prefix + u"_ARGUMENT_NAME",
                                          prefix + u"_ARGUMENT_TYPE",  prefix + u"_ARGUMENT_KIND",
                                          prefix + u"_ARGUMENT_UNITS", prefix + u"_ARGUMENT_DECIMALS"};
    // Runs parallel to names: entry i gives type and size of column i, so both lists must keep the
    // same length and order.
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
    // True before the first row and after the last, when no tree is loaded.
    if (!fRoutine || fRoutineIX < 0 || fRoutineIX >= static_cast<int32_t>(fNames.size())) return TzvVariant::Null();
    // This is the place in the name list, not a count of rows. If the first procedure has no
    // parameters and the second has two, the rows of the second both show 1 and no row shows 0.
    if (aColumn == 0) return TzvVariant(static_cast<uint32_t>(fRoutineIX));
    if (aColumn == 1) return zvSqlDicTruncate(fNames[static_cast<size_t>(fRoutineIX)]);
    // A function's first row is its result.
    const bool result = fFunctions && fArgIX == 0;
    if (result) return ResultValue(aColumn);
    // The result row takes fArgIX 0 of a function, so its parameters sit one higher: with two
    // parameters, fArgIX 1 and 2 become positions 0 and 1. A procedure has no such row and uses
    // fArgIX as it is.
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
      // Modes other than pmOut and pmInOut are shown as IN.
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
      // Covers only the copying of the names; it is released before NextRoutine loads the first
      // tree.
      TzvSqlDicRoutineLock lock(psm);
      std::unique_ptr<TzvFastStringListIC> list = fFunctions ? psm->FunctionList() : psm->ProcedureList();
      for (int32_t i = 0; list && i < list->Count(); ++i)
        fNames.push_back(list->Get(i));
    }
    // One before the start, because NextRoutine advances before it reads.
    fRoutineIX = -1;
    return NextRoutine();
  }

  bool DoNext() override {
    // Stays within the loaded routine while it has rows left; otherwise the next routine takes
    // over.
    if (fRoutine && fArgIX + 1 < RowCount()) {
      ++fArgIX;
      return true;
    }
    return NextRoutine();
  }

private:
  TzvSqlPSMDictionary* ModuleDictionary() const { return FDataBase != nullptr ? FDataBase->PsmDictionary() : nullptr; }

  // Needs a loaded routine. A function gives at least 1, its result row, while a procedure without
  // parameters gives 0 and is skipped by NextRoutine.
  int32_t RowCount() const { return fRoutine->ParmCount() + (fFunctions ? 1 : 0); }

  // Loads the next routine that gives rows; false past the last.
  bool NextRoutine() {
    // Frees the previous tree before the next is loaded, so at most one is kept and a finished
    // walk holds none.
    fRoutine.reset();
    fArgIX = 0;
    TzvSqlPSMDictionary* psm = ModuleDictionary();
    while (psm != nullptr && ++fRoutineIX < static_cast<int32_t>(fNames.size())) {
      // Owned as a plain node until its type is known, so the tree is freed even when the cast
      // below fails and throws.
      std::unique_ptr<TzvSqlNode, TzvSqlDicNodeFree> node(psm->StoredProcsResolver()->LoadProcedure(
          FDataBase, fNames[static_cast<size_t>(fRoutineIX)], false, nullptr));
      // No tree for this name, as when the routine was dropped after the names were taken; the
      // walk goes on with the next one.
      if (!node) continue;
      // A record holding another statement's tree is damaged: the statement fails as a call of the routine would.
      auto* routine = dynamic_cast<TzvSqlCreateRoutine*>(node.get());
      if (routine == nullptr) throw EInvalidCast(u"Invalid class typecast");
      // Given up only after the cast has succeeded, right before fRoutine takes over; if both
      // owned the tree it would be freed twice.
      node.release();
      fRoutine.reset(routine);
      if (RowCount() > 0) return true;
      fRoutine.reset();
    }
    return false;
  }

  // Position and name, columns 2 and 3, fall to the default and are Null, as a result has neither.
  TzvVariant ResultValue(int32_t aColumn) {
    // May be null; the uses below check for it and then answer from the general routine fields.
    auto* function = dynamic_cast<TzvSqlCREATEFUNC*>(fRoutine.get());
    switch (aColumn) {
    case 4:
      return ResultTypeName(function);
    case 5:
      return TzvString(u"RESULT");
    case 6:
      // A table function's declared size is that of its handle text when used as a value, not of a result.
      if (function != nullptr && function->ReturnsTable()) return TzvVariant(static_cast<uint32_t>(0));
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
    // Only an explicit return type has a type name of its own. The others are shown as fixed texts
    // in angle brackets, so they cannot be taken for a type.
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
  // Index into fNames of the loaded routine; -1 before the first.
  int32_t fRoutineIX = -1;
  // Row within the current routine, where 0 is the result for a function and the first parameter
  // for a procedure.
  int32_t fArgIX = 0;
  std::unique_ptr<TzvSqlCreateRoutine, TzvSqlDicNodeFree> fRoutine;
};

// One row per stored trigger, its stored tree loaded for the row.
class TzvSqlDicTableTriggers : public TzvSqlDicTable {
public:
  TzvSqlDicTableTriggers(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase)
      : TzvSqlDicTable(aOwner, aDataBase, u"#TRIGGERS") {
    DefineColumns({{u"TRIGGER_INDEX", TRoutineArgsType::zvtWord32, 4},
                   {u"TRIGGER_NAME", TRoutineArgsType::zvtWideString, 128},
                   {u"TRIGGER_TARGET", TRoutineArgsType::zvtWideString, 128},
                   {u"TRIGGER_DESCRIPTION", TRoutineArgsType::zvtWideString, 128},
                   {u"TRIGGER_DATABASEALIAS", TRoutineArgsType::zvtWideString, 128},
                   {u"TRIGGER_SOURCE", TRoutineArgsType::zvtBlobWideMemo, 0},
                   {u"TRIGGER_CONDITION", TRoutineArgsType::zvtWideString, 0},
                   {u"TRIGGER_FOR_UPDATE_OF_COLUMN_LIST", TRoutineArgsType::zvtWideString, 0},
                   {u"TRIGGER_TIMING", TRoutineArgsType::zvtWideString, 128},
                   {u"TRIGGER_EVENTS", TRoutineArgsType::zvtWideString, 128},
                   {u"TRIGGER_NEW_REF", TRoutineArgsType::zvtWideString, 128},
                   {u"TRIGGER_OLD_REF", TRoutineArgsType::zvtWideString, 128},
                   {u"TRIGGER_FOR_EACH", TRoutineArgsType::zvtWideString, 128}});
  }

  TzvVariant ColumnValue(int32_t aColumn) override {
    if (!fTrigger || fTriggerIX < 0 || fTriggerIX >= static_cast<int32_t>(fNames.size())) return TzvVariant::Null();
    const TzvString& name = fNames[static_cast<size_t>(fTriggerIX)];
    TzvSqlCREATETRIGGER& trigger = *fTrigger;
    switch (aColumn) {
    case 0:
      return TzvVariant(static_cast<uint32_t>(fTriggerIX));
    case 1:
      return zvSqlDicTruncate(name);
    case 2:
    case 3:
    case 5:
      // These three are asked from the dictionary anew for each value, while the other columns
      // come from the loaded tree or the name list. After a drop in mid-row they can turn empty
      // while the rest still answers.
      return InfoValue(name, aColumn);
    case 4:
      return DatabaseAlias();
    case 6:
      // The text is written out from the condition's tree, so its spacing may differ from what was
      // typed in CREATE; no condition gives Null.
      return trigger.FTriggerCond != nullptr ? TzvVariant(zvSqlDicTrimmed(trigger.FTriggerCond->ToString()))
                                             : TzvVariant::Null();
    case 7:
      return UpdateColumns(trigger);
    case 8:
      return TzvString(trigger.FTriggerType == TzvSqlTriggerType::ttBefore ? u"BEFORE" : u"AFTER");
    case 9: {
      TzvString events;
      // The order is fixed and each word brings its own trailing space: a trigger on insert and
      // delete gives "INSERT DELETE " with a space at the end, which an exact comparison must
      // allow for.
      if (trigger.FTriggerIntercept.Contains(TzvSqlTriggerIntercept::tiInsert)) events += u"INSERT ";
      if (trigger.FTriggerIntercept.Contains(TzvSqlTriggerIntercept::tiUpdate)) events += u"UPDATE ";
      if (trigger.FTriggerIntercept.Contains(TzvSqlTriggerIntercept::tiDelete)) events += u"DELETE ";
      return events;
    }
    case 10:
      return trigger.NewAliasStr();
    case 11:
      return trigger.OldAliasStr();
    case 12:
      return TzvString(u"ROW");
    default:
      return TzvVariant::Null();
    }
  }

protected:
  void LoadTableList() override {}

  bool DoFirst() override {
    fTrigger.reset();
    fNames.clear();
    if (TzvSqlPSMDictionary* psm = ModuleDictionary()) {
      TzvSqlDicRoutineLock lock(psm);
      std::unique_ptr<TzvFastStringListIC> list = psm->GetTriggerList();
      for (int32_t i = 0; list && i < list->Count(); ++i)
        fNames.push_back(list->Get(i));
    }
    // DoNext advances before it reads, so this makes it start with entry 0.
    fTriggerIX = -1;
    return DoNext();
  }

  // Loads the next trigger's tree; a damaged tree fails the statement with the stream's error.
  bool DoNext() override {
    fTrigger.reset();
    TzvSqlPSMDictionary* psm = ModuleDictionary();
    if (psm == nullptr) return false;
    // Held until the method returns. Being declared before the stream and its guard, it is
    // destroyed after them, so the stream is also handed back under the lock.
    TzvSqlDicRoutineLock lock(psm);
    // A trigger dropped since the list was taken is passed over (learnt from the read itself).
    std::unique_ptr<TzvMemoryStream> stream;
    do {
      // With the tree already freed, leaving here makes each column Null once the walk is over.
      if (++fTriggerIX >= static_cast<int32_t>(fNames.size())) return false;
      stream.reset(psm->TriggerTryLoadBegin(fNames[static_cast<size_t>(fTriggerIX)]));
    } while (stream == nullptr);
    // Hands the stream back through TriggerLoadEnd, also when reading the tree throws. release is
    // needed because the dictionary takes the stream over; otherwise the smart pointer would
    // delete it as well.
    struct TEnd {
      TzvSqlPSMDictionary* D;
      std::unique_ptr<TzvMemoryStream>& S;
      ~TEnd() { D->TriggerLoadEnd(S.release()); }
    } end{psm, stream};
    // Declared after the guard, so the reader is gone before the stream it reads from is handed
    // back.
    TzvSqlPSMReader reader(*stream);
    fTrigger.reset(reader.ReadNodeAs<TzvSqlCREATETRIGGER>(nullptr));
    return true;
  }

private:
  TzvSqlPSMDictionary* ModuleDictionary() const { return FDataBase != nullptr ? FDataBase->PsmDictionary() : nullptr; }

  // Target, description and source from the dictionary (sources only for administrators: they can hold table
  // passwords); empty texts and a Null source when the trigger is gone.
  TzvVariant InfoValue(const TzvString& aName, int32_t aColumn) {
    TzvString target, description, source;
    bool found = false;
    if (TzvSqlPSMDictionary* psm = ModuleDictionary()) {
      TzvSqlDicRoutineLock lock(psm);
      // False when the trigger no longer exists; the three texts are not used in that case.
      found = psm->TriggerQueryInfo(aName, target, description, source);
    }
    if (aColumn == 2) return found ? zvSqlDicTruncate(target) : TzvString();
    if (aColumn == 3) return found ? zvSqlDicTruncate(description) : TzvString();
    return found && UserIsAdmin() ? TzvVariant(source) : TzvVariant::Null();
  }

  static TzvVariant UpdateColumns(TzvSqlCREATETRIGGER& aTrigger) {
    // Null stands for a trigger with no column list, which keeps it apart from one that names
    // columns.
    if (aTrigger.FUpdateColumnList == nullptr || aTrigger.FUpdateColumnList->Count() == 0) return TzvVariant::Null();
    TzvString text;
    // The separator goes before each item but the first, so two columns A and B give "A, B" with
    // nothing to cut off at the end.
    for (int32_t i = 0; i < aTrigger.FUpdateColumnList->Count(); ++i)
      text += (i > 0 ? u", " : u"") + aTrigger.FUpdateColumnList->GetItem(i)->ToString();
    return zvSqlDicTrimmed(text);
  }

  std::vector<TzvString> fNames;
  // Index into fNames; it also counts the names passed over, so TRIGGER_INDEX can have gaps.
  int32_t fTriggerIX = -1;
  std::unique_ptr<TzvSqlCREATETRIGGER, TzvSqlDicNodeFree> fTrigger;
};

} // namespace

// false gives the PROCEDURE_ column names and leaves out the result row.
TzvSqlTableProxy* zvSqlDicMakeProcedureArgs(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase) {
  return new TzvSqlDicTableRoutineArgs(aOwner, aDataBase, TzvString(u"#PROCEDURE_ARGUMENTS"), false);
}

// true adds the result row, so even a function without parameters appears in the table.
TzvSqlTableProxy* zvSqlDicMakeFunctionArgs(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase) {
  return new TzvSqlDicTableRoutineArgs(aOwner, aDataBase, TzvString(u"#FUNCTION_ARGUMENTS"), true);
}

TzvSqlTableProxy* zvSqlDicMakeTriggers(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase) {
  return new TzvSqlDicTableTriggers(aOwner, aDataBase);
}

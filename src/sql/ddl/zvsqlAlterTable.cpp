// Running ALTER TABLE: the table opened (shared for the two auto-increment settings, exclusively for every other
// alteration), the dispatch to the operation, the descriptions and the auto-increment values, and the questions the
// column and table operations ask before anything changes.
#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdRefIntegrityDescriptor.h"
#include "zvsdVariantCoercion.h"
#include "zvsqlAlterTableSupport.h"
#include "zvsqlBlock.h"
#include "zvsqlContext.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldRef.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTableDefinition.h"

// Accepts nil, so it may be called repeatedly on the same variable. The caller's pointer is
// cleared before the proxy is detached from its owner and freed, so no dangling pointer is left
// behind.
void zvsqlAlterReleaseTable(TzvSqlTableProxy*& aTable) noexcept {
  if (aTable == nullptr) return;
  TzvSqlTableProxy* table = aTable;
  aTable = nullptr;
  table->SetOwner(nullptr);
  table->Free();
}

// aTable goes in and out: a proxy it still holds is released before the new open, so reopening
// through the same variable neither leaks the old proxy nor keeps it open beside the new one. On
// return aTable is set; a failed open raises.
void zvsqlAlterOpenExclusive(TzvSqlDatabaseProxy* aDatabase, const TzvString& aName, const TzvString& aLocation,
                             TzvSqlTableProxy*& aTable) {
  zvsqlAlterReleaseTable(aTable);
  aTable = aDatabase->TableByName(nullptr, TzvString(), aName, TzvString(), TzvSqlOpenmode::somWriteExclusive, false,
                                  TzvString());
  // One leading blank is cut from the location text for the message; a text without it passes
  // unchanged. The empty test guards front().
  if (aTable == nullptr)
    TzvSqlNode::RaiseTableNotOpenedAt(aName, aLocation.empty() || aLocation.front() != u' ' ? aLocation
                                                                                             : aLocation.substr(1));
}

// Looks for a foreign key from another table to this one by walking this table's own dictionary. A
// nil aColumn asks about the whole table, otherwise only references that use the column count.
// aDetail is set only when the answer is true, to the first table found.
bool zvsqlAlterAnyTableRefersTo(TzvSqlTableProxy* aTable, const TzvString* aColumn, TzvString& aDetail) {
  TzvSqlAbstractCursor* cursor = aTable->Cursor();
  if (cursor == nullptr || cursor->Dictionary() == nullptr) return false;
  TzvRefIntegrityDescriptor* ri = GetRefIntegrityDescriptor(cursor->Dictionary());
  if (ri == nullptr) return false;
  // A negative field number means "any column"; a column the table does not have is answered with
  // false below.
  int32_t field = -1;
  if (aColumn != nullptr) {
    const TzvSqlFieldProxy* proxy = aTable->FieldByName(*aColumn);
    if (proxy == nullptr) return false;
    field = proxy->Index();
  }
  for (int32_t r = 0; r < ri->ReferenceCount(); ++r) {
    TzvReferenceDescriptor* reference = ri->Reference(r);
    const TzvString target = reference->TargetCursor()->ReferencedTableName();
    // A table's reference to itself is no obstacle from another table, so it never counts here.
    if (zvCompareTextOrdinal(target, aTable->Name()) == 0) continue;
    // The detail side of this table's own foreign key requires its target; the master side acts on its details.
    bool detailSide = false;
    for (int32_t a = 0; a < reference->ActionCount() && !detailSide; ++a)
      detailSide = dynamic_cast<TzvTargetRequiredActionDescriptor*>(reference->Action(a)) != nullptr;
    if (detailSide) continue;
    // True at once for the whole-table question, which skips the source loop. For column 2 and a
    // reference over fields 0 and 2, the second source turns it true.
    bool uses = field < 0;
    for (int32_t s = 0; s < reference->SourceCount() && !uses; ++s)
      if (const auto* source = dynamic_cast<TzvFieldSourceDescriptor*>(reference->Source(s)))
        uses = source->FieldNumber() == field;
    if (!uses) continue;
    aDetail = target;
    return true;
  }
  return false;
}

// Broader than zvsqlAlterAnyTableRefersTo: a reference counts on either side, self-references
// included. Only the first one is named, and aOther stays untouched when the answer is false.
bool zvsqlAlterAnyForeignKeyTie(TzvSqlTableProxy* aTable, TzvString& aOther) {
  TzvSqlAbstractCursor* cursor = aTable->Cursor();
  if (cursor == nullptr || cursor->Dictionary() == nullptr) return false;
  TzvRefIntegrityDescriptor* ri = GetRefIntegrityDescriptor(cursor->Dictionary());
  if (ri == nullptr || ri->ReferenceCount() == 0) return false;
  aOther = ri->Reference(0)->TargetCursor()->ReferencedTableName();
  return true;
}

// Rebuilds the master's side of one foreign key from the master's dictionary: its columns and its
// update and delete actions. When no reference matches it answers false and leaves aReference as
// it was.
bool zvsqlMasterReferenceOf(TzvSqlTableProxy* aMaster, const TzvString& aDetail, const TzvString& aDetailIndex,
                            TzvSqlMasterReference& aReference) {
  TzvSqlAbstractCursor* cursor = aMaster->Cursor();
  if (cursor == nullptr || cursor->Dictionary() == nullptr) return false;
  TzvRefIntegrityDescriptor* ri = GetRefIntegrityDescriptor(cursor->Dictionary());
  TzvFieldsDescriptor* fields = cursor->Dictionary()->FieldsDescriptor();
  for (int32_t r = 0; ri != nullptr && r < ri->ReferenceCount(); ++r) {
    TzvReferenceDescriptor* reference = ri->Reference(r);
    // The table name alone is not enough, since one detail table can have several foreign keys to
    // the same master; the detail index tells them apart.
    if (zvCompareTextOrdinal(reference->TargetCursor()->ReferencedTableName(), aDetail) != 0 ||
        zvCompareTextOrdinal(reference->TargetIndex(), aDetailIndex) != 0)
      continue;
    aReference.Master = aMaster->Name();
    aReference.DetailIndex = aDetailIndex;
    // The caller's structure may hold columns from an earlier call, and the loop below only
    // appends.
    aReference.MasterFields.clear();
    // Sources that are not fields, or whose number lies outside the dictionary, are passed over,
    // so the list can be shorter than SourceCount. The order of the sources is kept.
    for (int32_t s = 0; s < reference->SourceCount(); ++s)
      if (const auto* source = dynamic_cast<TzvFieldSourceDescriptor*>(reference->Source(s));
          source != nullptr && source->FieldNumber() >= 0 && source->FieldNumber() < fields->FieldCount())
        aReference.MasterFields.push_back(fields->FieldDescriptor(source->FieldNumber())->Name());
    // Each action sets either the update or the delete rule. If two set the same rule the later
    // one wins, and a rule no action sets keeps the value the caller put there.
    for (int32_t a = 0; a < reference->ActionCount(); ++a) {
      TzvBaseActionDescriptor* action = reference->Action(a);
      // The parameters serve only for their types: callers pass null pointers, decltype turns them
      // into the cast targets, and none is dereferenced. An action of none of the three types
      // reads as restrict.
      const auto kind = [action](auto* aCascade, auto* aClear, auto* aDefault) {
        if (dynamic_cast<decltype(aCascade)>(action) != nullptr) return TzvSqlReferenceAction::raCascade;
        if (dynamic_cast<decltype(aClear)>(action) != nullptr) return TzvSqlReferenceAction::raSetNull;
        if (dynamic_cast<decltype(aDefault)>(action) != nullptr) return TzvSqlReferenceAction::raSetDefault;
        return TzvSqlReferenceAction::raRestrict;
      };
      // The block action is tested here although kind does not know it: it has to land on the
      // update side, where kind answers raRestrict. Whatever is not one of these four modify
      // actions goes to the delete side. A clear-modify action, for example, sets UpdateAction to
      // raSetNull.
      if (dynamic_cast<TzvCascadeModifyActionDescriptor*>(action) != nullptr ||
          dynamic_cast<TzvClearModifyActionDescriptor*>(action) != nullptr ||
          dynamic_cast<TzvSetDefaultModifyActionDescriptor*>(action) != nullptr ||
          dynamic_cast<TzvBlockModifyActionDescriptor*>(action) != nullptr)
        aReference.UpdateAction =
            kind(static_cast<TzvCascadeModifyActionDescriptor*>(nullptr), static_cast<TzvClearModifyActionDescriptor*>(nullptr),
                 static_cast<TzvSetDefaultModifyActionDescriptor*>(nullptr));
      else
        aReference.DeleteAction =
            kind(static_cast<TzvCascadeDeleteActionDescriptor*>(nullptr), static_cast<TzvClearDeleteActionDescriptor*>(nullptr),
                 static_cast<TzvSetDefaultDeleteActionDescriptor*>(nullptr));
    }
    return true;
  }
  return false;
}

// Raises at the first use found and returns silently when there is none; it changes nothing, so it
// has to run before the alteration starts. The order is stored modules, the table's own indexes,
// then other tables. aVerb is put into the message as it stands, so it must fit after "cannot be".
void zvsqlAlterCheckColumnUse(TzvSqlDatabaseProxy* aDatabase, TzvSqlTableProxy* aTable, const TzvString& aTableName,
                              const TzvString& aColumn, const char16_t* aVerb) {
  const TzvString verb(aVerb);
  // A database without a module dictionary skips these questions and goes straight to the indexes.
  if (TzvSqlPSMDictionary* dictionary = aDatabase->PsmDictionary()) {
    using TQuestion = bool (TzvSqlPSMDictionary::*)(const TzvString&, const TzvString&, TzvString&);
    // Pairs each question with the word for its message. The order decides which module is named
    // when several use the column: a trigger comes before a view.
    static constexpr std::pair<TQuestion, const char16_t*> cQuestions[] = {
        {&TzvSqlPSMDictionary::AnyTriggerRefersTo, u"trigger"},
        {&TzvSqlPSMDictionary::AnyFunctionRefersTo, u"user-defined function"},
        {&TzvSqlPSMDictionary::AnyProcedureRefersTo, u"stored procedure"},
        {&TzvSqlPSMDictionary::AnyViewRefersTo, u"view"}};
    // Lives to the end of this block, so all four questions are asked under one lock; it is gone
    // before the index and table checks.
    TzvSqlAlterDictionaryLock lock(dictionary);
    for (const auto& [question, kind] : cQuestions) {
      TzvString module;
      if ((dictionary->*question)(aTableName, aColumn, module))
        throw EzvInternalSQLException(zvFormat(u"The column \"%s.%s\" cannot be %s. It is referred to from the %s \"%s\"",
                                               {aTableName, aColumn, verb, TzvString(kind), module}));
    }
  }
  TzvString key;
  if (aTable->AnyKeyRefersTo(aColumn, key))
    throw EzvInternalSQLException(
        zvFormat(u"The column \"%s\" cannot be %s. It is referred to from the index \"%s\"", {aColumn, verb, key}));
  TzvString detail;
  // Passing the column's address narrows the question to references that use this column; nil
  // would ask about the whole table.
  if (zvsqlAlterAnyTableRefersTo(aTable, &aColumn, detail))
    throw EzvInternalSQLException(
        zvFormat(u"The column \"%s.%s\" cannot be %s. It is referred to from the table \"%s\"",
                 {aTableName, aColumn, verb, detail}));
}

namespace {

// The proxy the statement holds at its end, whichever operation left it open.
struct TzvAlterHeldTable {
  TzvSqlTableProxy* Table = nullptr;
  TzvAlterHeldTable() = default;
  // Copying is forbidden because two holders would release the same proxy twice.
  TzvAlterHeldTable(const TzvAlterHeldTable&) = delete;
  TzvAlterHeldTable& operator=(const TzvAlterHeldTable&) = delete;
  // Also runs when an operation raises; a nil table is fine because the release ignores it.
  ~TzvAlterHeldTable() { zvsqlAlterReleaseTable(Table); }
};

} // namespace

// Refuses, resolves the database, opens the table, then dispatches on the alteration. Most
// operations report failure by raising, and the table is released on every way out.
int32_t TzvSqlALTERTABLE::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  if (zvSqlNoProcessingCounter() > 0)
    throw EzvInternalSQLException(TzvString(u"ALTER TABLE not supported in no processing mode"));
  CheckNotInAtomicBlock();
  TzvSqlDatabaseProxy* own = Database() != nullptr ? Database() : aContext->DatabaseProxy();
  if (own == nullptr) throw EAssertionFailed(u"ALTER TABLE without a database");
  const TzvString databaseName = DatabaseNameStr();
  // An unqualified table name is looked up in the current default database, the one USE sets.
  TzvSqlDatabaseProxy* database = own->GetDatabase(databaseName.empty() ? own->DefaultDatabaseStr() : databaseName);
  if (database == nullptr) throw EAssertionFailed(u"ALTER TABLE without a target database");

  const bool autoInc =
      FAlteration == TzvSqlAlteration::saSetNextAutoInc || FAlteration == TzvSqlAlteration::saSetCurrentAutoInc;
  const TzvString tableName = TableNameStr();
  // Declared before the open, so that any later exception still releases the table.
  TzvAlterHeldTable held;
  if (autoInc) {
    held.Table = database->TableByName(nullptr, TzvString(), tableName, TzvString(), TzvSqlOpenmode::somWriteShared,
                                       false, TzvString());
    if (held.Table == nullptr) {
      const TzvString location = TableNameLocation();
      RaiseTableNotOpenedAt(tableName, location.empty() ? location : location.substr(1));
    }
  } else {
    zvsqlAlterOpenExclusive(database, tableName, TableNameLocation(), held.Table);
  }

  // Stays 0 except for a rename, whose code becomes the statement's result.
  int32_t result = 0;
  switch (FAlteration) {
  case TzvSqlAlteration::saAdd:
    AddColumn(aContext, database, held.Table);
    break;
  case TzvSqlAlteration::saAlter:
    AlterColumn(aContext, database, held.Table);
    break;
  case TzvSqlAlteration::saDrop:
    DropColumn(aContext, database, held.Table);
    break;
  case TzvSqlAlteration::saAddConstraint:
    AddConstraint(aContext, database, held.Table);
    break;
  case TzvSqlAlteration::saDropConstraint:
    DropConstraint(aContext, database, held.Table);
    break;
  case TzvSqlAlteration::saSetColumnDescription:
    if (FCol == nullptr) throw EAssertionFailed(u"ALTER TABLE SET DESCRIPTION without a column");
    // The proxy reports by code; any code other than 0 is turned into an exception so that it
    // cannot be lost.
    if (const TzvResult code = held.Table->SetColumnDescription(FCol->ColumnNameStr(), ColumnDescriptionStr()))
      throw EzvSqlException(code);
    break;
  case TzvSqlAlteration::saSetTableDescription:
    if (const TzvResult code = held.Table->SetDescription(TableDescriptionStr())) throw EzvSqlException(code);
    break;
  case TzvSqlAlteration::saRenameTable:
    result = RenameTable(aContext, database, held.Table);
    break;
  case TzvSqlAlteration::saSetNextAutoInc:
  case TzvSqlAlteration::saSetCurrentAutoInc: {
    if (FAutoIncValue == nullptr) throw EAssertionFailed(u"ALTER TABLE SET AUTOINC without a value");
    // The expression is given its target type before it is evaluated; GetValue has to come after
    // this.
    FAutoIncValue->MatchType(aContext, TzvFieldType::zvtWord32);
    TzvVariant value;
    FAutoIncValue->GetValue(aContext, value);
    // An empty value leaves the counter as it is, and the statement still answers 0.
    if (zvVarIsEmpty(value)) break;
    // 64 bits hold the whole unsigned 32-bit range, so 4294967295 does not turn negative on its
    // way to the table.
    const int64_t number = zvVarToInt64(value);
    const TzvResult code = FAlteration == TzvSqlAlteration::saSetNextAutoInc ? held.Table->SetNextAutoInc(number)
                                                                              : held.Table->SetCurrentAutoInc(number);
    if (code != 0) throw EzvSqlException(code);
    break;
  }
  }
  return result;
}

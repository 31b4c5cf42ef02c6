// ALTER TABLE's column operations: ADD (with the keys, the foreign key and the CHECK its definition carries), ALTER
// (new name, new type, NOT NULL on or off, default dropped or set) and DROP. Each restructures the table through its
// proxy. A column goes, and with RESTRICT gets a new name or type, only when nothing else uses it.
#include "zvsdLocaleDescriptor.h"
#include "zvsqlAlterTableSupport.h"
#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldRef.h"
#include "zvsqlLiteral.h"
#include "zvsqlNativeComparer.h"
#include "zvsqlTableDefinition.h"

namespace {

// The table would have no column left.
inline constexpr TzvResult cAlterInvalidRecordStructure = 10003;

// The proxy's calls report failure by a result code, with 0 for success. Raising here ends the
// operation before any later step runs.
void AlterRaiseOnCode(TzvResult aCode) {
  if (aCode != 0) throw EzvSqlException(aCode);
}

} // namespace

// The column goes in first, because its keys and CHECK need an existing field to refer to. Each
// later step opens the table exclusively again instead of relying on aTable, since
// zvsqlAlterAddKey leaves it nil after a unique key. A caller must therefore expect aTable to be
// replaced or nil on return.
void TzvSqlALTERTABLE::AddColumn(TzvSqlContext* aContext, TzvSqlDatabaseProxy* aDatabase, TzvSqlTableProxy*& aTable) {
  TzvSqlTableElement* element = FElementToAdd;
  if (element == nullptr) throw EAssertionFailed(u"ALTER TABLE ADD without a column definition");
  const TzvString tableName = TableNameStr();
  const TzvString column = element->ColumnName();
  // Without compare flags all five comparison options go to AddField as false.
  const TzvSqlCompareFlags* flags = element->FCompareFlags;
  AlterRaiseOnCode(aTable->AddField(
      column, element->FDataType, element->Units(), element->FDecimalPlaces, element->FIncStart, element->FIncStep,
      element->DescriptionStr(), static_cast<uint32_t>(element->Locale()), static_cast<uint32_t>(element->Codepage()),
      element->FDefaultType, element->GetActualDefaultValue(aContext), element->FRequired,
      flags != nullptr && flags->FIgnoreSymbols, flags != nullptr && flags->FIgnoreNonSpace,
      flags != nullptr && flags->FIgnoreWidth, flags != nullptr && flags->FIgnoreKanaType,
      flags != nullptr && flags->FUseStringSort));

  // One key is made at most: a definition with both flags set gets the primary key and its
  // constraint name, and no separate unique key.
  if (element->FPrimaryKey || element->FUniqueKey) {
    zvsqlAlterOpenExclusive(aDatabase, tableName, TableNameLocation(), aTable);
    zvsqlAlterAddKey(aDatabase, aTable, tableName, TableNameLocation(), {column}, element->FPrimaryKey,
                     element->FPrimaryKey ? element->ConstraintNamePrimaryStr() : element->ConstraintNameUniqueStr());
  }
  if (element->FForeignKey) {
    zvsqlAlterOpenExclusive(aDatabase, tableName, TableNameLocation(), aTable);
    // Left empty when the definition names no master column; zvsqlAlterAddForeignKey then works
    // from the number of local columns, here 1.
    std::vector<TzvString> referenced;
    if (element->FForeignKeyColumn != nullptr) referenced.push_back(element->FForeignKeyColumn->ColumnNameStr());
    zvsqlAlterAddForeignKey(aDatabase, aTable, tableName, TableNameLocation(), element->ForeignConstraintNameStr(),
                            element->ForeignKeyTableStr(), {column}, referenced, element->FUpdateAction,
                            element->FDeleteAction);
  }
  // The CHECK of the definition is enforced as CREATE TABLE enforces it, under its CONSTRAINT name.
  if (element->FCheck != nullptr) {
    if (!element->FCheck->IsValidFilterStatement())
      throw EzvInternalSQLException(
          zvFormat(u"The check condition \"%s\" is invalid", {element->FCheck->ToString()}));
    zvsqlAlterOpenExclusive(aDatabase, tableName, TableNameLocation(), aTable);
    aTable->AddCheckConstraint(element->ConstraintNameCheckStr(), element->FCheck->ToString());
  }
}

// Makes one change per call: the first matching branch wins, in the order name, type, NOT NULL on,
// NOT NULL off, default. The use check guards a new name or type under RESTRICT; the NOT NULL and
// default branches go ahead without it.
void TzvSqlALTERTABLE::AlterColumn(TzvSqlContext* aContext, TzvSqlDatabaseProxy* aDatabase,
                                   TzvSqlTableProxy*& aTable) {
  if (FCol == nullptr) throw EAssertionFailed(u"ALTER TABLE ALTER without a column");
  const TzvString column = FCol->ColumnNameStr();
  const bool restrict = AccessQualifier == TzvSqlAccessQualifier::aqRestrict;
  if (FChangeName) {
    if (restrict) zvsqlAlterCheckColumnUse(aDatabase, aTable, TableNameStr(), column, u"renamed");
    AlterRaiseOnCode(aTable->RenameField(column, NewNameStr()));
    return;
  }
  if (FChangeType) {
    if (restrict) zvsqlAlterCheckColumnUse(aDatabase, aTable, TableNameStr(), column, u"recast");
    // Released through Free() on every way out, a failing cast included. It stays null when the
    // statement gives no locale, code page or compare flags, and CastField then receives a null
    // descriptor.
    std::unique_ptr<TzvLocaleDescriptor, void (*)(TzvLocaleDescriptor*)> locale(nullptr,
                                                                               [](TzvLocaleDescriptor* aLocale) {
                                                                                 if (aLocale != nullptr)
                                                                                   aLocale->Free();
                                                                               });
    if (NewLocale() != 0 || NewCodePage() != 0 || FCompareFlags != nullptr) {
      // The code page has to fit 16 bits: 65535 passes, 65536 raises before a descriptor is made.
      if (NewCodePage() > 65535) throw ERangeError(u"Range check error");
      locale.reset(new TzvLocaleDescriptor(nullptr));
      const TzvSqlCompareFlags* flags = FCompareFlags;
      zvSqlSetLocale(locale.get(), static_cast<uint32_t>(NewLocale()), static_cast<uint32_t>(NewCodePage()),
                     flags != nullptr && flags->FIgnoreSymbols, flags != nullptr && flags->FIgnoreNonSpace,
                     flags != nullptr && flags->FIgnoreWidth, flags != nullptr && flags->FIgnoreKanaType,
                     flags != nullptr && flags->FUseStringSort);
    }
    // CastField takes the decimal places ahead of the size, the reverse of AddField's order.
    AlterRaiseOnCode(aTable->CastField(column, FDataType, FDecimalPlaces, FSize, locale.get(), BestFit));
    return;
  }
  if (FAddRequired) {
    AlterRaiseOnCode(aTable->AlterRequiredConstraint(column, true));
    return;
  }
  if (FDropRequired) {
    AlterRaiseOnCode(aTable->AlterRequiredConstraint(column, false));
    return;
  }
  // DEFAULT NULL and dropping the default end in the same call, so this test must stay ahead of
  // the special defaults below.
  if (FDropDefault || FDefaultType == TzvSqlDefaultType::dtNull) {
    AlterRaiseOnCode(aTable->ClearDefaultValue(column));
    return;
  }
  if (FDefaultType == TzvSqlDefaultType::dtLiteral) {
    // Stays Null when there is no literal node, and that Null is what gets set.
    TzvVariant value = TzvVariant::Null();
    if (FDefaultValue != nullptr) FDefaultValue->GetValue(aContext, value);
    AlterRaiseOnCode(aTable->SetDefaultValue(column, value));
    return;
  }
  // At most one of the seven flags is true: dtDate, for example, gives false, true and then five
  // times false.
  const auto is = [this](TzvSqlDefaultType aType) { return FDefaultType == aType; };
  AlterRaiseOnCode(aTable->SetDefaultSpecial(
      column, is(TzvSqlDefaultType::dtEmpty), is(TzvSqlDefaultType::dtDate), is(TzvSqlDefaultType::dtTime),
      is(TzvSqlDefaultType::dtDateTime), is(TzvSqlDefaultType::dtNewGuid), is(TzvSqlDefaultType::dtCurrentUser),
      is(TzvSqlDefaultType::dtNextLSN)));
}

void TzvSqlALTERTABLE::DropColumn(TzvSqlContext*, TzvSqlDatabaseProxy* aDatabase, TzvSqlTableProxy*& aTable) {
  if (FCol == nullptr) throw EAssertionFailed(u"ALTER TABLE DROP without a column");
  const TzvString column = FCol->ColumnNameStr();
  // Looked up before the use check, so that IF EXISTS can leave quietly for a missing column.
  if (aTable->FieldByName(column) == nullptr) {
    if (FCheckExists) return;
    throw EzvInternalSQLException(zvFormat(u"Column \"%s\".\"%s\" not found", {aTable->Name(), column}));
  }
  // Runs whatever the qualifier, unlike in AlterColumn: a column in use is not dropped under
  // CASCADE either.
  zvsqlAlterCheckColumnUse(aDatabase, aTable, TableNameStr(), column, u"dropped");
  const TzvResult code = aTable->DeleteField(column);
  // This code gets its own text; other non-zero codes are raised by number below.
  if (code == cAlterInvalidRecordStructure)
    throw EzvSqlException(code, TzvString(u"The table descriptor requires a minimum of one column definition"));
  AlterRaiseOnCode(code);
}

/*
 * Lets column references bind to and read in-memory fields with no table layer beneath them.
 * Binding hands out the address of a test field under the type of a field proxy, and the access
 * functions installed by the scope object cast that address back to reach the type, size, value
 * and owner. A scope must therefore be alive whenever a reference reads a field bound here, and
 * the table must outlive the pointers taken from it.
 */
#include "zvsqlTestFields.h"

#include "zvsqlCPComp.h"
#include "zvsqlSimpleExpr.h"

namespace {

TzvSqlTestField* zvTestFieldOf(TzvSqlFieldProxy* aField) {
  return reinterpret_cast<TzvSqlTestField*>(aField);
}

} // namespace

TzvSqlTestField& TzvSqlTestTable::AddField(const TzvString& aName, TzvFieldType aType, const TzvVariant& aValue) {
  // Each field is its own heap object, so the reference returned stays valid when a later AddField
  // makes the vector grow.
  auto field = std::make_unique<TzvSqlTestField>();
  field->Owner = this;
  field->Name = aName;
  field->Type = aType;
  field->Value = aValue;
  Fields.push_back(std::move(field));
  return *Fields.back();
}

TzvSqlTestField* TzvSqlTestTable::Find(const TzvString& aName) {
  for (auto& field : Fields)
    if (zvSameTextAscii(field->Name, aName)) return field.get();
  return nullptr;
}

TzvSqlFieldProxy* zvTestFieldProxy(TzvSqlTestField* aField) {
  return reinterpret_cast<TzvSqlFieldProxy*>(aField);
}

TzvSqlTableProxy* zvTestTableProxy(TzvSqlTestTable* aTable) {
  return reinterpret_cast<TzvSqlTableProxy*>(aTable);
}

TzvSqlFieldProxy* TzvSqlTestBindingStatement::BindColumn(TzvSqlContext*, bool, const TzvString&,
                                                         const TzvString& aTableName, const TzvString& aColumnName,
                                                         const TzvString&, TzvSqlNode*&, TzvSqlBindingStyle&,
                                                         bool& aIsOuterReference, bool) {
  aIsOuterReference = false;
  for (TzvSqlTestTable* table : Tables) {
    // An empty qualifier matches each table, so list order decides: if A and B both hold "id", an
    // unqualified id binds to A's field and b.id to B's.
    if (!aTableName.empty() && !zvSameTextAscii(aTableName, table->Name)) continue;
    if (TzvSqlTestField* field = table->Find(aColumnName)) {
      ++Binds;
      return zvTestFieldProxy(field);
    }
  }
  return nullptr;
}

TzvSqlTestFieldAccessScope::TzvSqlTestFieldAccessScope() : fSaved(zvSqlFieldAccess()) {
  TzvSqlFieldAccess access;
  access.FieldType = [](TzvSqlFieldProxy* f) { return zvTestFieldOf(f)->Type; };
  access.Size = [](TzvSqlFieldProxy* f) { return zvTestFieldOf(f)->Size; };
  access.Decimals = [](TzvSqlFieldProxy* f) { return zvTestFieldOf(f)->Decimals; };
  access.Value = [](TzvSqlFieldProxy* f, TzvSqlContext*, TzvVariant& aValue) { aValue = zvTestFieldOf(f)->Value; };
  access.IsNull = [](TzvSqlFieldProxy* f) { return zvTestFieldOf(f)->Value.IsNull(); };
  access.Locale = [](TzvSqlFieldProxy* f) { return zvTestFieldOf(f)->Locale; };
  access.Owner = [](TzvSqlFieldProxy* f) { return zvTestTableProxy(zvTestFieldOf(f)->Owner); };
  // This follows Owner without a check, so the field must have been made by AddField, which sets
  // it.
  access.OwnerMonitor = [](TzvSqlFieldProxy* f) { return zvTestFieldOf(f)->Owner->GetLifetimeMonitor(); };
  zvSqlSetFieldAccess(access);
}

TzvSqlTestFieldAccessScope::~TzvSqlTestFieldAccessScope() {
  zvSqlSetFieldAccess(fSaved);
}

TzvSqlFacColumn* zvTestColumnExpr(TzvSqlNode* aParent, const TzvString& aName, const TzvString& aTable) {
  // The cast is unchecked and relies on the builder giving an expression whose single factor is a
  // column.
  return static_cast<TzvSqlFacColumn*>(zvSqlBuildSimpleFieldExpr(aParent, aTable, aName)->SingleFactor());
}

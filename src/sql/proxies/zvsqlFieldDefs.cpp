/*
 * Collects column definitions in memory, in column order, and makes them findable by name. A
 * vector holds the order and a name list points at the same records, so both have to gain an entry
 * together: the add paths fill a record, register its name and then hand it to the vector. For set
 * operations the left list is rewritten position by position against the right one. Index segments
 * are described separately, and their options decide the kind of key descriptor.
 */
#include "zvsqlFieldDefs.h"

#include <algorithm>

#include "zvsdLocaleDescriptor.h"
#include "zvsqlCondExp.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldTypeMaps.h"

TzvSqlFieldDefProxyRec::~TzvSqlFieldDefProxyRec() {
  if (fdLocaleDesc != nullptr) fdLocaleDesc->Free();
}

TzvLocaleDescriptor* zvSqlCopyLocaleDesc(const TzvLocaleDescriptor* aSource) {
  if (aSource == nullptr) return nullptr;
  auto* copy = new TzvLocaleDescriptor(nullptr);
  try {
    copy->Assign(const_cast<TzvLocaleDescriptor*>(aSource));
  } catch (...) {
    // A copy that Assign could not finish is freed here, so the caller gets a complete copy or the
    // exception.
    copy->Free();
    throw;
  }
  return copy;
}

// ---- TzvSqlFieldDefList ----

TzvSqlFieldDefList::TzvSqlFieldDefList() : FieldNames(TzvDuplicates::dupError) {}

TzvSqlFieldDefList::~TzvSqlFieldDefList() {
  for (TzvSqlFieldDefProxyRec* def : FieldList) def->Free();
}

void TzvSqlFieldDefList::InsertField(int32_t aIndex, const TzvString& aName, const TzvString& aDescription,
                                     TzvFieldType aType, int32_t aUnit, int32_t aDec, int32_t aIncStart,
                                     int32_t aIncStep, bool aRequired, TzvSqlDefaultType aDefaultType,
                                     const TzvVariant& aDefaultValue, bool aHidden,
                                     const TzvLocaleDescriptor* aLocaleDesc, TzvObject* aAggregate,
                                     TzvObject* aExpression) {
  // Start 0 with step 5 raises the start error, start 5 with step 0 the step error. For other
  // field types both numbers are stored unchecked.
  if (aType == TzvFieldType::zvtAutoInc && !(aIncStart == 1 && aIncStep == 1)) {
    if (aIncStart < 1) throw Exception(u"AutoInc start needs to be larger than 0");
    if (aIncStep < 1) throw Exception(u"AutoInc step needs to be larger than 0");
  }
  // Records are ended by Free, so the pointer carries its own deleter. An exception before
  // release(), such as a bad index or a duplicate name, frees the record together with its locale
  // copy.
  std::unique_ptr<TzvSqlFieldDefProxyRec, void (*)(TzvSqlFieldDefProxyRec*)> def(
      new TzvSqlFieldDefProxyRec(), [](TzvSqlFieldDefProxyRec* p) { p->Free(); });
  def->fdName = aName;
  def->fdDescription = aDescription;
  def->fdType = aType;
  // A string column given with 0 units gets 255, one given with 30 keeps 30, and an integer column
  // with 0 keeps 0.
  def->fdUnits = (aUnit == 0 && zvStringFieldTypes.Contains(aType)) ? 255 : aUnit;
  def->fdDecimals = aDec;
  def->fdIncStart = aIncStart;
  def->fdIncStep = aIncStep;
  def->fdRequired = aRequired;
  def->fdDefaultType = aDefaultType;
  def->fdDefaultValue = aDefaultValue;
  def->fdInternalField = aHidden;
  def->fdLocaleDesc = zvSqlCopyLocaleDesc(aLocaleDesc);
  def->fdAggregate = aAggregate;
  def->fdExpression = aExpression;
  // An index equal to Count() is allowed and appends. The test has to precede the registration of
  // the name, or FieldNames would keep a pointer to a record that the deleter frees.
  if (aIndex < 0 || aIndex > Count()) throw EzvInternalSQLException(u"Field index out of range");
  FieldNames.AddObject(aName, def.get()); // raises on a duplicate before anything is inserted
  FieldList.insert(FieldList.begin() + aIndex, def.release());
}

void TzvSqlFieldDefList::AddField(const TzvString& aName, const TzvString& aDescription, TzvFieldType aType,
                                  int32_t aUnit, int32_t aDec, int32_t aIncStart, int32_t aIncStep, bool aRequired,
                                  TzvSqlDefaultType aDefaultType, const TzvVariant& aDefaultValue, bool aHidden,
                                  const TzvLocaleDescriptor* aLocaleDesc, TzvObject* aAggregate,
                                  TzvObject* aExpression) {
  TzvVariant value = aDefaultValue;
  if (value.VarType() == zvVarString) value = TzvVariant(value.ToString());
  InsertField(Count(), aName, aDescription, aType, aUnit, aDec, aIncStart, aIncStep, aRequired, aDefaultType, value,
              aHidden, aLocaleDesc, aAggregate, aExpression);
}

void TzvSqlFieldDefList::AddField(const TzvSqlFieldDefProxyRec& aFieldDef) {
  // The values are taken as they stand, without InsertField's AutoInc checks and its default of
  // 255 units. The aggregate and expression pointers are shared with the source record.
  std::unique_ptr<TzvSqlFieldDefProxyRec, void (*)(TzvSqlFieldDefProxyRec*)> def(
      new TzvSqlFieldDefProxyRec(), [](TzvSqlFieldDefProxyRec* p) { p->Free(); });
  def->fdName = aFieldDef.fdName;
  def->fdDescription = aFieldDef.fdDescription;
  def->fdType = aFieldDef.fdType;
  def->fdUnits = aFieldDef.fdUnits;
  def->fdDecimals = aFieldDef.fdDecimals;
  def->fdIncStart = aFieldDef.fdIncStart;
  def->fdIncStep = aFieldDef.fdIncStep;
  def->fdRequired = aFieldDef.fdRequired;
  def->fdDefaultType = aFieldDef.fdDefaultType;
  def->fdDefaultValue = aFieldDef.fdDefaultValue;
  def->fdInternalField = aFieldDef.fdInternalField;
  def->fdLocaleDesc = zvSqlCopyLocaleDesc(aFieldDef.fdLocaleDesc);
  def->fdAggregate = aFieldDef.fdAggregate;
  def->fdExpression = aFieldDef.fdExpression;
  FieldNames.AddObject(def->fdName, def.get());
  FieldList.push_back(def.release());
}

void TzvSqlFieldDefList::SetRequired(const TzvString& aFieldName) {
  int32_t index = -1;
  if (!FieldNames.Find(aFieldName, index))
    throw EzvInternalSQLException(u"Column not found:\"" + aFieldName + u"\"");
  // Find returns a position among the sorted names, not a column position, so the record is
  // reached through the name's object. With columns "b", "a" the name "a" is found at 0, while
  // FieldList[0] is "b".
  static_cast<TzvSqlFieldDefProxyRec*>(FieldNames.Objects(index))->fdRequired = true;
}

bool TzvSqlFieldDefList::FieldExists(const TzvString& aFieldName) const {
  int32_t index = -1;
  return FieldNames.Find(aFieldName, index);
}

TzvSqlFieldDefProxyRec* TzvSqlFieldDefList::GetField(int32_t aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) throw EzvInternalSQLException(u"Field index out of range");
  return FieldList[static_cast<size_t>(aIndex)];
}

void TzvSqlFieldDefList::CoerceTypes(const TzvSqlFieldDefList& aOther) {
  // Columns beyond the shorter list stay as they are; differing counts raise nothing here.
  const int32_t n = std::min(Count(), aOther.Count());
  for (int32_t i = 0; i < n; ++i) {
    TzvSqlFieldDefProxyRec& a = *FieldList[static_cast<size_t>(i)];
    const TzvSqlFieldDefProxyRec& b = *aOther.FieldList[static_cast<size_t>(i)];
    if (!zvSqlFieldTypesCompatible(a.fdType, b.fdType))
      throw EzvInternalSQLException(zvFormat(
          u"Union/except/intersect error: Types %s and %s are not compatible. Fields %s / %s",
          {GetFieldTypeName(a.fdType), GetFieldTypeName(b.fdType), a.fdName, b.fdName}));
    a.fdType = zvSqlFieldTypesCommonType(a.fdType, b.fdType);
    // The switch tests the common type just assigned, not the former one. Units of 20 and 50 give
    // 50 for these types; for others this list keeps its own units.
    switch (a.fdType) {
      case TzvFieldType::zvtByteArray:
      case TzvFieldType::zvtShortString:
      case TzvFieldType::zvtNullString:
      case TzvFieldType::zvtWideString:
      case TzvFieldType::zvtBCD:
      case TzvFieldType::zvtFmtBCD:
        a.fdUnits = std::max(a.fdUnits, b.fdUnits);
        break;
      default:
        break;
    }
    // For character types a 0 on either side wins, so 0 and 10 give 0. Otherwise the larger count
    // wins, so 2 and 4 decimals give 4.
    if (IsCharType(a.fdType) && (a.fdDecimals == 0 || b.fdDecimals == 0))
      a.fdDecimals = 0;
    else
      a.fdDecimals = std::max(a.fdDecimals, b.fdDecimals);
  }
}

// ---- TzvIndexFieldDef ----

TzvIndexFieldDef::TzvIndexFieldDef(int32_t aFieldIndex, bool aDescending, bool aIgnoreCase, bool aIgnoreKanaType,
                                   bool aIgnoreNonSpace, bool aIgnoreSymbols, bool aIgnoreWidth, uint32_t aLocale,
                                   bool aUseStringSort, TzvNullBehaviour aNullBehaviour)
    : ifdFieldIndex(aFieldIndex), ifdDescending(aDescending), ifdIgnoreCase(aIgnoreCase),
      ifdIgnoreKanaType(aIgnoreKanaType), ifdIgnoreNonSpace(aIgnoreNonSpace), ifdIgnoreSymbols(aIgnoreSymbols),
      ifdIgnoreWidth(aIgnoreWidth), ifdLocale(aLocale), ifdUseStringSort(aUseStringSort),
      ifdNullBehaviour(aNullBehaviour) {}

TzvIndexFieldDef::TzvIndexFieldDef(int32_t aFieldIndex, bool aDescending, bool aIgnoreCase, uint32_t aFlags,
                                   uint32_t aLocale, TzvNullBehaviour aNullBehaviour)
    : TzvIndexFieldDef(aFieldIndex, aDescending, aIgnoreCase, (aFlags & zvNORM_IGNOREKANATYPE) != 0,
                       (aFlags & zvNORM_IGNORENONSPACE) != 0, (aFlags & zvNORM_IGNORESYMBOLS) != 0,
                       (aFlags & zvNORM_IGNOREWIDTH) != 0, aLocale, (aFlags & zvSORT_STRINGSORT) != 0,
                       aNullBehaviour) {}

TzvSqlKeyFieldDescriptorType TzvIndexFieldDef::DescriptorTypeNeeded() const noexcept {
  // The extended test comes first because it outranks ignore case: ignore case with locale 0 gives
  // simple text, but ignore case together with ignore width gives extended text. Sort direction
  // and null behaviour play no part.
  if ((ifdLocale != 0 && ifdLocale != zvLOCALE_SYSTEM_DEFAULT) || ifdIgnoreKanaType || ifdIgnoreNonSpace ||
      ifdIgnoreSymbols || ifdIgnoreWidth || ifdUseStringSort)
    return TzvSqlKeyFieldDescriptorType::kfdtExtendedText;
  if (ifdIgnoreCase) return TzvSqlKeyFieldDescriptorType::kfdtSimpleText;
  return TzvSqlKeyFieldDescriptorType::kfdtPlain;
}

/*
 * Checks the old and new buffers of a record against the rules its table's dictionary holds, and
 * raises an exception at the first rule that fails. The handler is built once for a table and a
 * side: descriptors are turned into single engines through creation functions kept in class
 * records, and list engines own those single engines. A check then runs from the handler through
 * the list engines, which hand on record and field pointers, to the single engines. CHECK
 * conditions go to statement objects made by a class installed in a global slot, which is read
 * while the engines are built.
 */
#include "zvsdValidationEngine.h"

#include <cstring>
#include <typeinfo>

#include "zvllConst.h"
#include "zvsdKeyEngineComposite.h"
#include "zvsdNativeVariantConverter.h"

// The class records further down take the addresses of these three pointers, not their values, so
// the pointers may still be nil when the records are set up.
TzvClassRegistry* gFieldsValidationsEngineRegistry = nullptr;
TzvClassRegistry* gFieldValidationsEngineRegistry = nullptr;
TzvClassRegistry* gValidationEngineRegistry = nullptr;
const TzvSqlCheckStatementClass* zvSqlCheckStatementClass = nullptr;

namespace {

// A not-null rule takes its name from here and not from a descriptor, so a failure reads: Field
// validation "$required" for field "f" failed.
constexpr std::u16string_view cRequiredName = u"$required";
constexpr std::u16string_view cNoSqlEngine = u"Evaluation of CHECK constraint requires an SQL engine";

// C++ gives no pointer to a constructor, so each concrete engine gets one instance of this
// function, whose address its class record can hold. The caller owns the result.
template <class E>
TzvBaseValidationEngine* CreateSingle(TzvBaseValidationsEngine* aParent, TzvAbstractCursor* aCursor,
                                      TzvBaseFieldValidationDescriptor* aDescriptor) {
  return new E(aParent, aCursor, aDescriptor);
}

// The field index is part of the shared signature of the list creators but has no meaning for
// record-level rules. TzvFieldsValidationsEngine::CreateFor passes -1 for it.
TzvBaseValidationsEngine* CreateFieldsList(TzvFieldsDescriptor* aFields, TzvAbstractCursor* aCursor,
                                           TzvApplyAt aApplyAt, TzvFieldValidationsDescriptor* aList, int32_t) {
  return new TzvFieldsValidationsEngine(aFields, aCursor, aApplyAt, aList);
}

TzvBaseValidationsEngine* CreateFieldList(TzvFieldsDescriptor* aFields, TzvAbstractCursor* aCursor,
                                          TzvApplyAt aApplyAt, TzvFieldValidationsDescriptor* aList,
                                          int32_t aFieldIndex) {
  return new TzvFieldValidationsEngine(aFields, aCursor, aApplyAt, aList, aFieldIndex);
}

// The list engine class for aList, kept in aCache after the first lookup; 15503 "Unknown Validations engine".
const TzvValidationsEngineClassInfo* ListEngineClass(TzvClassRef aFamily, TzvFieldValidationsDescriptor* aList,
                                                     TzvClassRef& aCache) {
  // A class already in the cache is returned without further tests, so nothing may be stored there
  // that has not passed the checks below. A failed lookup throws before the store and leaves the
  // cache nil, so the next call searches again.
  if (aCache == nullptr) {
    TzvClassRef cls = TzvBaseRegisterableEngine::FindEngineClassForDescriptor<EzvBaseValidationsEngineException>(
        aFamily, aList->ClassName(), u"Validations");
    // The order of the two tests matters: veciCreate exists only in the family's own class record
    // type, so it may be read only once the descent is proven. A nil creator marks an abstract
    // class, which is refused like an unknown one.
    if (!cls->InheritsFrom(aFamily) || static_cast<const TzvValidationsEngineClassInfo*>(cls)->veciCreate == nullptr)
      throw EzvBaseValidationsEngineException(zvrcSubEngineNotSupported, u"Unknown %s engine: \"%s\"",
                                              {std::u16string_view(u"Validations"), cls->ClassName()});
    aCache = cls;
  }
  return static_cast<const TzvValidationsEngineClassInfo*>(aCache);
}

// The special names are ASCII; field names are looked up without regard to case by the fields descriptor.
TzvString AsciiUpper(const TzvString& aText) {
  // Works on a copy and keeps the length, so a position found in the result is also valid in the
  // original text. For example 'a' (97) becomes 'A' (65), while letters outside a to z stay as
  // they are.
  TzvString result = aText;
  for (char16_t& c : result)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return result;
}

bool ValidationIsBlobType(TzvFieldType aType) noexcept {
  return zvBlobFieldTypes.Contains(aType);
}

// The composite key field engine that orders the values of a min-max or no-change validation; the key field
// descriptor is added with the default class when the dictionary has none yet.
template <class D> TzvCompositeKeyFieldEngine* KeyFieldEngineOf(D* aDescriptor) {
  // Building an engine can therefore change the dictionary's descriptor. The engine returned
  // belongs to the caller; the min-max and no-change engines delete theirs in their destructors.
  TzvKeyFieldDescriptor* keyField = aDescriptor->KeyField();
  if (keyField == nullptr) keyField = aDescriptor->AddKeyField();
  return TzvCompositeKeyFieldEngine::CreateEngine(keyField);
}

} // namespace

// ---- SQL check statement -------------------------------------------------------------------------------------------

TzvBaseSqlCheckStatement::TzvBaseSqlCheckStatement(TzvFieldsDescriptor* aFieldsDescriptor, const TzvString& aSqlText,
                                                   TzvAbstractCursor* aCursor, TzvFieldDescriptor* aFieldDescriptor)
    : bscsFieldsDescriptor(aFieldsDescriptor), bscsFieldDescriptor(aFieldDescriptor), bscsSqlText(aSqlText),
      bscsCursor(aCursor) {
  // A record-level check has no field: the index then stays -1 and the other field members keep
  // the defaults of their declarations.
  if (aFieldDescriptor != nullptr) {
    bscsFieldIndex = aFieldDescriptor->Number();
    bscsFieldType = aFieldDescriptor->FieldType();
    bscsFieldSize = aFieldDescriptor->Length();
    bscsFieldUnits = aFieldDescriptor->Units();
    bscsFieldDecPl = aFieldDescriptor->DecPl();
    if (aFieldDescriptor->UsedLocaleDescriptor() != nullptr) bscsFieldCodepage = aFieldDescriptor->UsedStorageCodePage();
  }
}

// A statement class that answers True from bscsBlobsSupported must override this as well, or each
// BLOB its conditions name reads as Null.
TzvVariant TzvBaseSqlCheckStatement::bscsGetBlobValue(TzvFieldDescriptor*, bool, int64_t) {
  return TzvVariant::Null();
}

bool TzvBaseSqlCheckStatement::ValidateField(const void* aOldField, const void* aOldRecord, const void* aNewRecord,
                                             const void* aNewField) {
  // bscsEvaluate takes no arguments, so the buffers reach bscsGetValue through these members. One
  // statement object can thus serve only one evaluation at a time: a nested call would replace the
  // outer call's pointers and then clear them.
  bscsOldField = aOldField;
  bscsOldRecord = aOldRecord;
  bscsNewRecord = aNewRecord;
  bscsNewField = aNewField;
  bool result = false;
  try {
    result = bscsEvaluate();
  } catch (...) {
    // A condition that cannot be evaluated (a division by zero, a bad conversion) counts as failed.
    result = false;
  }
  // Placed after the handler so that it runs on success and on failure alike. The buffers belong
  // to the caller, and a pointer kept here could outlive them.
  bscsOldField = bscsOldRecord = bscsNewRecord = bscsNewField = nullptr;
  return result;
}

int32_t TzvBaseSqlCheckStatement::bscsResolveName(const TzvString& aName, TzvSqlCheckNameInfo& aInfo) {
  // Ids for a field numbered 3 called Price: "Price" gives 3 and "OLD$Price" gives 3 + 65536 =
  // 65539. In a field-level check "NEW" gives 65535 and "OLD" gives 131071. On a negative answer
  // aInfo is left untouched.
  const TzvString upper = AsciiUpper(aName);
  TzvFieldDescriptor* field = nullptr;
  int32_t id;
  // The two words are special only in a field-level check, where they hide table fields of the
  // same name. In a record-level check they are looked up like other field names.
  if (bscsFieldDescriptor != nullptr && (upper == u"NEW" || upper == u"OLD")) {
    field = bscsFieldDescriptor;
    id = upper == u"NEW" ? zvcSqlCheckNewValueId : zvcSqlCheckOldValueId;
  } else {
    // The prefix is tested on the upper-case copy but cut from the name as written, which works
    // because both have the same length: "Old$Price" is looked up as "Price".
    const bool old = upper.size() >= 4 && upper.compare(0, 4, u"OLD$") == 0;
    const int32_t number = bscsFieldsDescriptor->GetFieldFromName(old ? aName.substr(4) : aName);
    // The lookup's own negative code is passed on, and it must not reach FieldDescriptor as an
    // index.
    if (number < 0) return number;
    field = bscsFieldsDescriptor->FieldDescriptor(number);
    id = old ? number + zvcSqlCheckOldOffset : number;
  }
  // Refusing the name here keeps BLOB fields out of conditions whose statement class cannot read
  // them, before any value is asked for.
  if (ValidationIsBlobType(field->FieldType()) && !bscsBlobsSupported()) return -1;
  aInfo.FieldType = field->FieldType();
  aInfo.Size = field->Length();
  aInfo.DecPl = field->DecPl();
  aInfo.Units = field->Units();
  aInfo.Locale = field->UsedLocaleDescriptor();
  aInfo.CodePage = aInfo.Locale != nullptr ? field->UsedStorageCodePage() : 0;
  return id;
}

TzvVariant TzvBaseSqlCheckStatement::bscsGetValue(int32_t aId) {
  // Undoes the numbering of bscsResolveName: 65539 is above 65535, so it means the old record and
  // field 3; 131071 becomes the old side of id 65535, the validated field itself. This split needs
  // field numbers below 65535.
  const bool old = aId > zvcSqlCheckNewValueId;
  const int32_t id = old ? aId - zvcSqlCheckOldOffset : aId;
  TzvFieldDescriptor* field;
  const void* value;
  // The validated field's values come straight from the pointers given to ValidateField; other
  // fields are located in the record buffers by number.
  if (id == zvcSqlCheckNewValueId) {
    if (bscsFieldDescriptor == nullptr) return TzvVariant::Null();
    field = bscsFieldDescriptor;
    value = old ? bscsOldField : bscsNewField;
  } else {
    // Raised during an evaluation, this error reaches the catch in ValidateField unless the
    // statement class handles it first, and the condition then counts as failed.
    if (id < 0 || id >= bscsFieldsDescriptor->FieldCount()) throw ERangeError(u"Range check error");
    field = bscsFieldsDescriptor->FieldDescriptor(id);
    value = bscsFieldsDescriptor->GetRecordFieldForFilter(id, old ? bscsOldRecord : bscsNewRecord);
  }
  if (value == nullptr) return TzvVariant::Null();
  if (ValidationIsBlobType(field->FieldType())) {
    int64_t blobNr = 0;
    // The record holds a 64-bit BLOB number, not the content. It is copied bytewise because a
    // field inside a record buffer need not be aligned for an int64_t.
    std::memcpy(&blobNr, value, sizeof blobNr);
    return bscsGetBlobValue(field, old, blobNr);
  }
  const uint16_t codePage = field->UsedLocaleDescriptor() != nullptr ? field->UsedStorageCodePage() : 0;
  TzvVariant result;
  VariantFromNative(field->FieldType(), codePage, field->Units(), field->DecPl(), value, field->Length(), result);
  return result;
}

bool zvInstallSqlCheckStatementClass(const TzvSqlCheckStatementClass* aClass) {
  // The first class wins. With A installed, installing B leaves A in place and answers False,
  // while installing A again answers True.
  if (zvSqlCheckStatementClass == nullptr) zvSqlCheckStatementClass = aClass;
  return zvSqlCheckStatementClass == aClass;
}

void zvUninstallSqlCheckStatementClass(const TzvSqlCheckStatementClass* aClass) {
  // A class whose installation was refused can call this without removing the one in use. Engines
  // already built keep the statements they have, since the slot is read only in their constructor.
  if (zvSqlCheckStatementClass == aClass) zvSqlCheckStatementClass = nullptr;
}

// ---- class records -------------------------------------------------------------------------------------------------

ZV_DEFINE_CLASSINFO(TzvBaseValidationsEngine, TzvValidationsEngineClassInfo,
                    (u"TzvBaseValidationsEngine", &TzvBaseRegisterableEngine::zvClassInfo, nullptr));
// The record-level and field-level list engines name separate registries, and ListEngineClass
// receives the family to search, so a class of one family is rejected when it is asked for in the
// other.
ZV_DEFINE_CLASSINFO(TzvFieldsValidationsEngine, TzvValidationsEngineClassInfo,
                    (u"TzvFieldsValidationsEngine", &TzvBaseValidationsEngine::zvClassInfo, &CreateFieldsList,
                     &gFieldsValidationsEngineRegistry));
ZV_DEFINE_CLASSINFO(TzvFieldValidationsEngine, TzvValidationsEngineClassInfo,
                    (u"TzvFieldValidationsEngine", &TzvBaseValidationsEngine::zvClassInfo, &CreateFieldList,
                     &gFieldValidationsEngineRegistry));
// The nil creator of this class and of the two bases after it keeps them from being built:
// CreateFor raises when a descriptor leads to one of them.
ZV_DEFINE_CLASSINFO(TzvBaseValidationEngine, TzvValidationEngineClassInfo,
                    (u"TzvBaseValidationEngine", &TzvBaseRegisterableEngine::zvClassInfo, nullptr,
                     &gValidationEngineRegistry));
ZV_DEFINE_CLASSINFO(TzvBaseFieldValidationEngine, TzvValidationEngineClassInfo,
                    (u"TzvBaseFieldValidationEngine", &TzvBaseValidationEngine::zvClassInfo, nullptr));
ZV_DEFINE_CLASSINFO(TzvBaseFieldsValidationEngine, TzvValidationEngineClassInfo,
                    (u"TzvBaseFieldsValidationEngine", &TzvBaseFieldValidationEngine::zvClassInfo, nullptr));
ZV_DEFINE_CLASSINFO(TzvMinMaxValidationEngine, TzvValidationEngineClassInfo,
                    (u"TzvMinMaxValidationEngine", &TzvBaseFieldValidationEngine::zvClassInfo,
                     &CreateSingle<TzvMinMaxValidationEngine>));
ZV_DEFINE_CLASSINFO(TzvNoChangeValidationEngine, TzvValidationEngineClassInfo,
                    (u"TzvNoChangeValidationEngine", &TzvBaseFieldValidationEngine::zvClassInfo,
                     &CreateSingle<TzvNoChangeValidationEngine>));
ZV_DEFINE_CLASSINFO(TzvNotNullValidationEngine, TzvValidationEngineClassInfo,
                    (u"TzvNotNullValidationEngine", &TzvBaseFieldValidationEngine::zvClassInfo,
                     &CreateSingle<TzvNotNullValidationEngine>));
ZV_DEFINE_CLASSINFO(TzvSqlCheckValidationEngine, TzvValidationEngineClassInfo,
                    (u"TzvSqlCheckValidationEngine", &TzvBaseFieldsValidationEngine::zvClassInfo,
                     &CreateSingle<TzvSqlCheckValidationEngine>));

// Holds the classes that have a creation function; the abstract bases are left out. The size is
// repeated in the header's declaration, so a new engine class changes both.
const TzvClassRef zvValidationEngineClasses[6] = {
    &TzvFieldsValidationsEngine::zvClassInfo, &TzvFieldValidationsEngine::zvClassInfo,
    &TzvMinMaxValidationEngine::zvClassInfo,  &TzvNoChangeValidationEngine::zvClassInfo,
    &TzvNotNullValidationEngine::zvClassInfo, &TzvSqlCheckValidationEngine::zvClassInfo,
};

// ---- list engines --------------------------------------------------------------------------------------------------

TzvBaseValidationsEngine::~TzvBaseValidationsEngine() {
  // The list owns its engines. This also covers a derived constructor that throws halfway through
  // AddEngines: the base part is complete by then, so its destructor runs and frees the engines
  // added so far.
  for (TzvBaseValidationEngine* engine : veEngines)
    delete engine;
}

void TzvBaseValidationsEngine::AddEngine(TzvBaseValidationEngine* aEngine) {
  // Ownership passes to the list at the call, even if it fails: when push_back cannot get memory,
  // the guard deletes the engine. It is released only once the vector holds the pointer.
  std::unique_ptr<TzvBaseValidationEngine> guard(aEngine);
  veEngines.push_back(aEngine);
  guard.release();
}

void TzvBaseValidationsEngine::AddEngines(TzvFieldValidationsDescriptor* aList, TzvAbstractCursor* aCursor,
                                          TzvApplyAt aApplyAt) {
  // A required field without validations has no list at all, and its engine still comes through
  // here.
  if (aList == nullptr) return;
  for (int32_t i = 0; i < aList->ValidationCount(); ++i) {
    TzvBaseValidationEngine* engine =
        TzvBaseValidationEngine::CreateFor(this, aList->ValidationDescriptor(i), aCursor, aApplyAt);
    // Descriptors that do not apply on this side give nil and are skipped, so EngineCount counts
    // only the rules that will run, in the order of the descriptor list.
    if (engine != nullptr) AddEngine(engine);
  }
}

TzvFieldsValidationsEngine::TzvFieldsValidationsEngine(TzvFieldsDescriptor* aFieldsDescriptor,
                                                       TzvAbstractCursor* aCursor, TzvApplyAt aApplyAt,
                                                       TzvFieldValidationsDescriptor* aList)
    : TzvBaseValidationsEngine(aFieldsDescriptor), veFieldsValidationsDescriptor(aList) {
  AddEngines(aList, aCursor, aApplyAt);
}

TzvBaseValidationsEngine* TzvFieldsValidationsEngine::CreateFor(TzvFieldsDescriptor* aFieldsDescriptor,
                                                                TzvApplyAt aApplyAt, TzvAbstractCursor* aCursor) {
  auto* list = static_cast<TzvFieldValidationsDescriptor*>(aFieldsDescriptor->Validations());
  if (list == nullptr) return nullptr;
  // The class found is kept in the fields descriptor, so later handlers for the same table skip
  // the registry search.
  TzvClassRef cache = aFieldsDescriptor->CachedEngineClass();
  const TzvValidationsEngineClassInfo* cls =
      ListEngineClass(&TzvFieldsValidationsEngine::zvClassInfo, list, cache);
  aFieldsDescriptor->SetCachedEngineClass(cache);
  std::unique_ptr<TzvBaseValidationsEngine> engine(cls->veciCreate(aFieldsDescriptor, aCursor, aApplyAt, list, -1));
  // A list whose rules all belong to the other side comes out empty. It is deleted here, and nil
  // tells the handler that there is nothing to run.
  if (engine == nullptr || engine->EngineCount() == 0) return nullptr;
  return engine.release();
}

void TzvFieldsValidationsEngine::ValidateRecord(const void* aOldRecord, const void* aNewRecord) {
  // The cast relies on this list holding only engines derived from TzvBaseFieldsValidationEngine;
  // among the concrete classes here that is the SQL CHECK engine.
  for (TzvBaseValidationEngine* engine : veEngines)
    static_cast<TzvBaseFieldsValidationEngine*>(engine)->ValidateRecord(aOldRecord, aNewRecord);
}

TzvFieldValidationsEngine::TzvFieldValidationsEngine(TzvFieldsDescriptor* aFieldsDescriptor,
                                                     TzvAbstractCursor* aCursor, TzvApplyAt aApplyAt,
                                                     TzvFieldValidationsDescriptor* aList, int32_t aFieldIndex)
    : TzvBaseValidationsEngine(aFieldsDescriptor), veFieldDescriptor(aFieldsDescriptor->FieldDescriptor(aFieldIndex)),
      veFieldIndex(aFieldIndex), veFieldValidationsDescriptor(aList) {
  // The required flag is the server's business: the client side gets the rule from the server's answer.
  if (veFieldDescriptor->Required() && aApplyAt == TzvApplyAt::aaServer)
    AddEngine(new TzvNotNullValidationEngine(this, aCursor, nullptr));
  // Added after the not-null rule, so a NULL in a required field is reported as missing before
  // another rule sees it. The call belongs in this constructor body: single engines find their
  // field by a dynamic_cast of the parent, which would give nil while the base class is still
  // being constructed.
  AddEngines(aList, aCursor, aApplyAt);
}

TzvBaseValidationsEngine* TzvFieldValidationsEngine::CreateFor(TzvFieldsDescriptor* aFieldsDescriptor,
                                                               int32_t aFieldIndex, TzvAbstractCursor* aCursor,
                                                               TzvApplyAt aApplyAt) {
  TzvFieldDescriptor* field = aFieldsDescriptor->FieldDescriptor(aFieldIndex);
  auto* list = static_cast<TzvFieldValidationsDescriptor*>(field->Validations());
  std::unique_ptr<TzvBaseValidationsEngine> engine;
  if (list != nullptr) {
    // Unlike the record-level case, the cache lives only for this call, so the class is searched
    // for once per field with validations.
    TzvClassRef cache = nullptr;
    const TzvValidationsEngineClassInfo* cls = ListEngineClass(&TzvFieldValidationsEngine::zvClassInfo, list, cache);
    engine.reset(cls->veciCreate(aFieldsDescriptor, aCursor, aApplyAt, list, aFieldIndex));
  } else if (field->Required()) {
    // No descriptor list means no class name to search for, so the standard class is built
    // directly. On the client side its constructor adds no rule, and the empty engine is dropped
    // below.
    engine.reset(new TzvFieldValidationsEngine(aFieldsDescriptor, aCursor, aApplyAt, nullptr, aFieldIndex));
  }
  if (engine == nullptr || engine->EngineCount() == 0) return nullptr;
  return engine.release();
}

void TzvFieldValidationsEngine::ValidateRecord(const void* aOldRecord, const void* aNewRecord) {
  // Both field pointers are fetched once and shared by all rules of the field. The whole records
  // go along too, because a CHECK condition may name other fields.
  const void* oldField = FieldsDescriptor()->GetRecordFieldForFilter(veFieldIndex, aOldRecord);
  const void* newField = FieldsDescriptor()->GetRecordFieldForFilter(veFieldIndex, aNewRecord);
  for (TzvBaseValidationEngine* engine : veEngines)
    engine->ValidateField(oldField, aOldRecord, aNewRecord, newField);
}

// ---- single engines ------------------------------------------------------------------------------------------------

TzvBaseValidationEngine::TzvBaseValidationEngine(TzvBaseValidationsEngine* aParent, TzvAbstractCursor* aCursor,
                                                 TzvBaseFieldValidationDescriptor* aDescriptor, const TzvString& aName)
    : bveParent(aParent), bveDescriptor(aDescriptor), bveName(aName), bveCursor(aCursor) {}

TzvBaseValidationEngine* TzvBaseValidationEngine::CreateFor(TzvBaseValidationsEngine* aParent,
                                                            TzvBaseFieldValidationDescriptor* aDescriptor,
                                                            TzvAbstractCursor* aCursor, TzvApplyAt aApplyAt) {
  // Nil here is not an error: AddEngines takes it as a rule to leave out.
  if (aDescriptor == nullptr || !aDescriptor->ApplyAt().Contains(aApplyAt)) return nullptr;
  TzvClassRef cls = FindEngineClassForDescriptor<EzvBaseValidationEngineException>(
      &TzvBaseValidationEngine::zvClassInfo, aDescriptor->ClassName(), u"Validation");
  const auto* info = static_cast<const TzvValidationEngineClassInfo*>(cls);
  // The descent is tested before vciCreate is read, because the cast above is valid only for
  // classes of this family.
  if (!cls->InheritsFrom(&TzvBaseValidationEngine::zvClassInfo) || info->vciCreate == nullptr)
    throw EzvBaseValidationEngineException(zvrcSubEngineNotSupported, u"Unknown %s engine: \"%s\"",
                                           {std::u16string_view(u"Validation"), cls->ClassName()});
  return info->vciCreate(aParent, aCursor, aDescriptor);
}

TzvString TzvBaseValidationEngine::bfvFailureText() {
  // The error code is not known here, so a marker takes the place of the code's own text in the
  // message.
  return zvcOrgMessageMarker();
}

TzvString TzvBaseValidationEngine::FailureMessage() {
  // An empty field name selects the record-level wording. The same CHECK class can therefore
  // produce both forms, depending on the kind of list that holds it.
  const TzvString field = FieldName();
  if (!field.empty())
    return u"Field validation \"" + bveName + u"\" for field \"" + field + u"\" failed: " + bfvFailureText();
  return u"Fields validation \"" + bveName + u"\" failed: " + bfvFailureText();
}

// Overridden in the engine classes so that each throws its own exception type; callers can then
// catch one kind of rule or the common base. Validation code relies on this call not returning.
void TzvBaseValidationEngine::bfvRaiseFailure(TzvResult aErrorCode) {
  Raise<EzvBaseValidationEngineException>(aErrorCode);
}

TzvBaseFieldValidationEngine::TzvBaseFieldValidationEngine(TzvBaseValidationsEngine* aParent,
                                                           TzvAbstractCursor* aCursor,
                                                           TzvBaseFieldValidationDescriptor* aDescriptor,
                                                           const TzvString& aName)
    : TzvBaseValidationEngine(aParent, aCursor, aDescriptor, aName) {
  // Any other parent leaves the name empty, which FailureMessage reads as a record-level rule.
  if (auto* list = dynamic_cast<TzvFieldValidationsEngine*>(aParent)) bfvFieldName = list->FieldDescriptor()->Name();
}

void TzvBaseFieldValidationEngine::bfvRaiseFailure(TzvResult aErrorCode) {
  Raise<EzvBaseFieldValidationEngineException>(aErrorCode);
}

void TzvBaseFieldsValidationEngine::ValidateRecord(const void* aOldRecord, const void* aNewRecord) {
  // There is no single field to point at, so both field values are nil. The statement was built
  // without a field too, and its condition reaches values by field name through the records.
  ValidateField(nullptr, aOldRecord, aNewRecord, nullptr);
}

TzvMinMaxValidationEngine::TzvMinMaxValidationEngine(TzvBaseValidationsEngine* aParent, TzvAbstractCursor* aCursor,
                                                     TzvBaseFieldValidationDescriptor* aDescriptor)
    : TzvBaseFieldValidationEngine(aParent, aCursor, aDescriptor, aDescriptor->Name()),
      mmveMinMaxDescriptor(static_cast<TzvMinMaxValidationDescriptor*>(aDescriptor)) {
  mmveKeyFieldEngine = KeyFieldEngineOf(mmveMinMaxDescriptor);
}

TzvMinMaxValidationEngine::~TzvMinMaxValidationEngine() {
  delete mmveKeyFieldEngine;
}

void TzvMinMaxValidationEngine::bfvRaiseFailure(TzvResult aErrorCode) {
  Raise<EzvMinMaxValidationEngineException>(aErrorCode);
}

void TzvMinMaxValidationEngine::ValidateField(const void*, const void*, const void*, const void* aNewField) {
  // NULL lies within every range; refusing it is the task of the not-null rule.
  if (aNewField == nullptr) return;
  const auto* value = static_cast<const uint8_t*>(aNewField);
  const TzvBytes& min = mmveMinMaxDescriptor->Min();
  // An empty bound means no limit on that side, and the bounds themselves are allowed. With 10 and
  // 20, the values 10 and 20 pass, 9 raises zvrcMinValidity and 21 raises zvrcMaxValidity. The
  // bounds are compared directly with the bytes in the record, so they must be stored in the
  // field's record format.
  if (!min.empty() && mmveKeyFieldEngine->CompareFieldDirect(value, min.data()) < 0)
    bfvRaiseFailure(zvrcMinValidity);
  const TzvBytes& max = mmveMinMaxDescriptor->Max();
  if (!max.empty() && mmveKeyFieldEngine->CompareFieldDirect(value, max.data()) > 0)
    bfvRaiseFailure(zvrcMaxValidity);
}

TzvNoChangeValidationEngine::TzvNoChangeValidationEngine(TzvBaseValidationsEngine* aParent,
                                                         TzvAbstractCursor* aCursor,
                                                         TzvBaseFieldValidationDescriptor* aDescriptor)
    : TzvBaseFieldValidationEngine(aParent, aCursor, aDescriptor, aDescriptor->Name()),
      ncveNoChangeDescriptor(static_cast<TzvNoChangeValidationDescriptor*>(aDescriptor)) {
  ncveKeyFieldEngine = KeyFieldEngineOf(ncveNoChangeDescriptor);
}

TzvNoChangeValidationEngine::~TzvNoChangeValidationEngine() {
  delete ncveKeyFieldEngine;
}

void TzvNoChangeValidationEngine::bfvRaiseFailure(TzvResult aErrorCode) {
  Raise<EzvNoChangeValidationEngineException>(aErrorCode);
}

void TzvNoChangeValidationEngine::ValidateField(const void* aOldField, const void* aOldRecord, const void* aNewRecord,
                                                const void* aNewField) {
  // Inserts pass, and so does a first value in a NULL field.
  if (aOldRecord == nullptr || aNewRecord == nullptr || aOldField == nullptr) return;
  // Equality is decided by the key field engine. A change from 5 to 5 passes, while 5 to 6 and 5
  // to NULL both fall through to the failure.
  if (aNewField != nullptr && ncveKeyFieldEngine->CompareFieldDirect(static_cast<const uint8_t*>(aOldField),
                                                                     static_cast<const uint8_t*>(aNewField)) == 0)
    return;
  bfvRaiseFailure(zvrcFieldReadOnly);
}

// The descriptor is nil when the rule comes from a field's required flag, so it must not be read
// here; the other engines take their name from theirs.
TzvNotNullValidationEngine::TzvNotNullValidationEngine(TzvBaseValidationsEngine* aParent, TzvAbstractCursor* aCursor,
                                                       TzvBaseFieldValidationDescriptor* aDescriptor)
    : TzvBaseFieldValidationEngine(aParent, aCursor, aDescriptor, TzvString(cRequiredName)) {}

void TzvNotNullValidationEngine::bfvRaiseFailure(TzvResult aErrorCode) {
  Raise<EzvNotNullValidationEngineException>(aErrorCode);
}

void TzvNotNullValidationEngine::ValidateField(const void*, const void*, const void*, const void* aNewField) {
  if (aNewField == nullptr) bfvRaiseFailure(zvrcFieldRequired);
}

TzvSqlCheckValidationEngine::TzvSqlCheckValidationEngine(TzvBaseValidationsEngine* aParent, TzvAbstractCursor* aCursor,
                                                         TzvBaseFieldValidationDescriptor* aDescriptor)
    : TzvBaseFieldsValidationEngine(aParent, aCursor, aDescriptor, aDescriptor->Name()),
      scveSqlCheckDescriptor(static_cast<TzvSqlCheckValidationDescriptor*>(aDescriptor)) {
  // The slot is read once, now. A class installed later does not reach this engine, whose
  // statement stays nil and whose ValidateField keeps raising.
  const TzvSqlCheckStatementClass* cls = zvSqlCheckStatementClass;
  if (cls != nullptr && cls->Create != nullptr) {
    // In a record-level list the cast gives nil, so the statement gets no field and NEW and OLD
    // lose their special meaning.
    auto* list = dynamic_cast<TzvFieldValidationsEngine*>(aParent);
    scveSqlCheckStatement = cls->Create(aParent->FieldsDescriptor(), scveSqlCheckDescriptor->Constraint(), aCursor,
                                        list != nullptr ? list->FieldDescriptor() : nullptr);
  }
}

TzvSqlCheckValidationEngine::~TzvSqlCheckValidationEngine() {
  delete scveSqlCheckStatement;
}

TzvString TzvSqlCheckValidationEngine::bfvFailureText() {
  // A message stored with the constraint replaces only the detail at the end; the rule and field
  // names still come before it.
  const TzvString& message = scveSqlCheckDescriptor->ErrorMessage();
  return message.empty() ? TzvBaseFieldsValidationEngine::bfvFailureText() : message;
}

void TzvSqlCheckValidationEngine::bfvRaiseFailure(TzvResult aErrorCode) {
  Raise<EzvSqlCheckValidationEngineException>(aErrorCode);
}

void TzvSqlCheckValidationEngine::ValidateField(const void* aOldField, const void* aOldRecord, const void* aNewRecord,
                                                const void* aNewField) {
  // A missing SQL engine is reported as such, not as a failed condition.
  if (scveSqlCheckStatement == nullptr)
    throw EzvSqlCheckValidationEngineException(zvrcCapabilityNotSupported, TzvString(cNoSqlEngine));
  // False covers both a condition that does not hold and one whose evaluation threw, so both raise
  // the same code.
  if (!scveSqlCheckStatement->ValidateField(aOldField, aOldRecord, aNewRecord, aNewField))
    bfvRaiseFailure(zvrcExpressionValidity);
}

// ---- handler -------------------------------------------------------------------------------------------------------

TzvValidationsHandler::TzvValidationsHandler(TzvFieldsDescriptor* aFieldsDescriptor)
    : vhFieldsDescriptor(aFieldsDescriptor),
      vhEnginesByIndex(static_cast<size_t>(aFieldsDescriptor->FieldCount()), nullptr) {}

TzvValidationsHandler::~TzvValidationsHandler() {
  // vhEngines is the one owning list and holds each engine once. vhFieldsEngine, vhEnginesByIndex
  // and vhRequired point to the same objects and must not delete them.
  for (TzvBaseValidationsEngine* engine : vhEngines)
    delete engine;
}

TzvValidationsHandler* TzvValidationsHandler::CreateFor(TzvFieldsDescriptor* aFieldsDescriptor, TzvApplyAt aApplyAt,
                                                        TzvAbstractCursor* aCursor) {
  if (aFieldsDescriptor == nullptr) return nullptr;
  // Made with the first engine: most tables (every result table) have none, and their cursors need no handler.
  std::unique_ptr<TzvValidationsHandler> handler;
  if (std::unique_ptr<TzvBaseValidationsEngine> records{
          TzvFieldsValidationsEngine::CreateFor(aFieldsDescriptor, aApplyAt, aCursor)}) {
    handler.reset(new TzvValidationsHandler(aFieldsDescriptor));
    // The plain pointer is taken before release empties the unique_ptr. Going in first puts the
    // record-level engine ahead of the field engines in ValidateRecord.
    handler->vhFieldsEngine = records.get();
    handler->vhEngines.push_back(records.release());
  }
  for (int32_t i = 0; i < aFieldsDescriptor->FieldCount(); ++i) {
    std::unique_ptr<TzvBaseValidationsEngine> engine(
        TzvFieldValidationsEngine::CreateFor(aFieldsDescriptor, i, aCursor, aApplyAt));
    if (engine == nullptr) continue;
    if (handler == nullptr) handler.reset(new TzvValidationsHandler(aFieldsDescriptor));
    // Fields without rules keep the nil set by the constructor, which ValidateField treats as
    // nothing to check.
    handler->vhEnginesByIndex[static_cast<size_t>(i)] = engine.get();
    handler->vhEngines.push_back(engine.release());
  }
  // Must come after the loop, since it judges the complete set of engines.
  if (handler != nullptr) handler->NoteOnlyRequired();
  return handler.release();
}

// The engines are fixed once the handler is made: whether all of them are required fields' not-null rules (of exactly
// these classes, whose answer depends on the new record's NULL bit alone) is settled here once.
void TzvValidationsHandler::NoteOnlyRequired() {
  // Cleared first, so that each early return below leaves the handler on the general path through
  // vhEngines.
  vhOnlyRequired = false;
  vhRequired.clear();
  if (vhFieldsEngine != nullptr) return;
  std::vector<std::pair<int32_t, TzvBaseValidationsEngine*>> required;
  for (TzvBaseValidationsEngine* engine : vhEngines) {
    // An exact type match is needed: a derived list or rule could override its check and look at
    // more than the NULL bit, and the short path would then skip it wrongly.
    if (engine == nullptr || typeid(*engine) != typeid(TzvFieldValidationsEngine) || engine->EngineCount() == 0)
      return;
    for (int32_t i = 0; i < engine->EngineCount(); ++i) {
      const TzvBaseValidationEngine* rule = engine->Engine(i);
      if (rule == nullptr || typeid(*rule) != typeid(TzvNotNullValidationEngine)) return;
    }
    const int32_t field = static_cast<TzvFieldValidationsEngine*>(engine)->FieldIndex();
    // ValidateRecord later passes this number to IsRecordFieldNullFast, so it is proven to lie
    // inside the table here.
    if (field < 0 || field >= vhFieldsDescriptor->FieldCount()) return;
    required.emplace_back(field, engine);
  }
  // Stored only when the whole set has qualified, so the list and the flag agree.
  vhRequired = std::move(required);
  vhOnlyRequired = true;
}

void TzvValidationsHandler::ValidateRecord(const void* aOldRecord, const void* aNewRecord) {
  // With fields 2 and 5 required and only 5 NULL, field 2 costs one bit test and the engine of
  // field 5 is called and raises.
  if (vhOnlyRequired) {
    // A rule that fails (a NULL, or no record) is asked through its engine, which raises as ever; the others pass.
    for (const auto& [field, engine] : vhRequired)
      if (aNewRecord == nullptr || vhFieldsDescriptor->IsRecordFieldNullFast(field, aNewRecord))
        engine->ValidateRecord(aOldRecord, aNewRecord);
    return;
  }
  for (TzvBaseValidationsEngine* engine : vhEngines)
    engine->ValidateRecord(aOldRecord, aNewRecord);
}

void TzvValidationsHandler::ValidateField(const void* aOldRecord, const void* aNewRecord, int32_t aField) {
  TzvBaseValidationsEngine* engine;
  if (aField == -1) {
    engine = vhFieldsEngine;
  } else {
    // The sign is tested before the cast, since a negative number would turn into a huge size_t.
    // The vector got one slot per field when the handler was made.
    if (aField < 0 || static_cast<size_t>(aField) >= vhEnginesByIndex.size())
      throw ERangeError(u"Range check error");
    engine = vhEnginesByIndex[static_cast<size_t>(aField)];
  }
  if (engine != nullptr) engine->ValidateRecord(aOldRecord, aNewRecord);
}

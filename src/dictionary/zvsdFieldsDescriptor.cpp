/*
 * Keeps the ordered fields of a record layout and reads and writes record buffers by it. A buffer
 * holds the field bytes back to back, then a NULL bitmap that starts at fsdLogRecLenAlign, so a
 * list operation that shifts fields must recompute offsets, numbers and totals before a buffer is
 * touched. Names are found through a hash built by ActivateCache, or by a scan while no cache
 * exists. The same cache holds the record length, the buffer pool and the shared,
 * reference-counted special-field and diff-compressor infos until DeactivateCache drops them.
 * Saving and loading use one fixed stream order, and loading refuses a layout whose offsets do not
 * add up.
 */
#include "zvsdFieldsDescriptor.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_set>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllNames.h"
#include "zvllStringList.h"
#include "zvllUtils.h"
#include "zvsdConst.h"

namespace {

// Factory handed to the class info below. An owner that is not a TzvPersistent becomes a nullptr
// parent through the dynamic_cast.
TzvObject* CreateFieldsDescriptor(TzvObject* aOwner) {
  return new TzvFieldsDescriptor(dynamic_cast<TzvPersistent*>(aOwner));
}

// Client version from which the fields descriptor can be written at all.
constexpr int32_t cFieldsMinClientVersion = 20000;

const TzvString cOriginalFieldCount = u"OriginalFieldCount";

// Lengths are at most zvMaxBufferSize and counts are bounded by it, so the 64-bit forms never overflow.
constexpr int32_t RoundUp4(int32_t aValue) noexcept {
  // Adding 3 and clearing the two low bits gives the next multiple of 4: 13 becomes 16, 16 stays
  // 16.
  return (aValue + 3) & ~3;
}
constexpr int64_t RoundUp4(int64_t aValue) noexcept {
  return (aValue + 3) & ~int64_t{3};
}

// The bitmap grows in whole 32-bit words: 0 fields take 0 bytes, 1 to 32 take 4, and 33 take 8.
constexpr int64_t BitmapBytes(int64_t aFieldCount) noexcept {
  return 4 * ((aFieldCount + 31) / 32);
}

// The NULL bitmap of a record buffer is addressed byte-wise: bit i is bit (i mod 8) of byte (i div 8), the same bits
// as the little-endian words, without alignment needs (a version-1 bitmap starts at any offset).
inline void SetNullBit(uint8_t* aBitmap, int32_t aField) noexcept {
  // Field 10 is byte 1, bit 2: 10 >> 3 is 1, 10 & 7 is 2, so the mask is 4. A set bit means NULL.
  aBitmap[aField >> 3] = static_cast<uint8_t>(aBitmap[aField >> 3] | (1u << (aField & 7)));
}
inline void ClearNullBit(uint8_t* aBitmap, int32_t aField) noexcept {
  aBitmap[aField >> 3] = static_cast<uint8_t>(aBitmap[aField >> 3] & ~(1u << (aField & 7)));
}

bool FieldsIsBlobType(TzvFieldType aType) noexcept {
  return zvBlobFieldTypes.Contains(aType);
}

// The apply flags of a field's default value when it is of aClass (or derived), else false.
const IzvDefaultValueApplyInfo* DefaultOfClass(const TzvFieldDescriptor* aField, TzvClassRef aClass) {
  TzvDictionaryItem* dv = aField->DefaultValue();
  if (dv == nullptr || aClass == nullptr || !dv->InheritsFrom(aClass)) return nullptr;
  return dynamic_cast<const IzvDefaultValueApplyInfo*>(dv);
}

// The default has to apply on insert only and leave values that are already there alone. A Guid
// field whose default also applies on modify or overwrites non-NULL values does not count as
// auto-GUID.
bool IsAutoGuidField(const TzvFieldDescriptor* aField) {
  if (aField->FieldType() != TzvFieldType::zvtGuid) return false;
  const IzvDefaultValueApplyInfo* dv = DefaultOfClass(aField, zvAutoGuidDefaultValueDescriptorClass);
  return dv != nullptr && dv->dvApplyOnInsert() && !dv->dvApplyOnModify() && !dv->dvOverwriteNonNull();
}

// 1: modify-LSN field, 2: insert-LSN field, 0: neither.
int LSNFieldKind(const TzvFieldDescriptor* aField) {
  if (aField->FieldType() != TzvFieldType::zvtInt64) return 0;
  const IzvDefaultValueApplyInfo* dv = DefaultOfClass(aField, zvNextLSNDefaultValueDescriptorClass);
  if (dv == nullptr) return 0;
  // Applying on modify decides first, so a field whose default applies on both insert and modify
  // is a modify-LSN field.
  return dv->dvApplyOnModify() ? 1 : 2;
}

[[noreturn]] void IndexOutOfBounds(int32_t aIndex) {
  throw EzvFieldsDescriptorException(zvrcInvalidDescriptorNumber, u"Index out of bounds: %d", {aIndex});
}

[[noreturn]] void BadStream() {
  throw EzvFieldsDescriptorException(zvrcIncompatibleStream);
}

} // namespace

// The class info takes the address of this pointer, not its value, so the registry may be assigned
// after the class info is set up.
TzvClassRegistry* gFieldsDescriptorRegistry = nullptr;

ZV_DEFINE_CLASSINFO(TzvFieldsDescriptor, TzvRegisterableClassInfo,
                    (u"TzvFieldsDescriptor", &TzvDictionaryItem::zvClassInfo, &CreateFieldsDescriptor,
                     &gFieldsDescriptorRegistry));

// ---- construction --------------------------------------------------------------------------------------------------

TzvFieldsDescriptor::TzvFieldsDescriptor(TzvPersistent* aParent) : TzvDictionaryItem(aParent) {}

TzvFieldsDescriptor::~TzvFieldsDescriptor() {
  // The hash chains point into the fields, so they go before the fields are freed.
  fsdFieldHashList.clear();
  FreeFields();
  zvFreeAndNil(fsdValidations);
  sfiFree(fsdCachedSpecialFieldsInfo);
  dciFree(fsdCachedDiffCompressorInfo);
}

// Frees the fields but leaves fsdLogRecLen and fsdLogRecLenAlign as they are. A caller that goes
// on using the descriptor has to set them again, as Clear and LoadFromReader do.
void TzvFieldsDescriptor::FreeFields() noexcept {
  // The name index holds field pointers and must be empty before those fields are gone.
  NamesChanged();
  std::vector<TzvFieldDescriptor*> fields;
  // After the swap fsdFields is already empty, so code that runs while a field is being freed
  // never meets a half-freed list.
  fields.swap(fsdFields);
  for (TzvFieldDescriptor* f : fields)
    f->Free();
}

// Walks up the owner chain, starting with this object itself, to the first one that implements
// IzvDictionaryVersionSource. It throws when the chain ends first, so methods that depend on the
// version call it before they change anything.
int32_t TzvFieldsDescriptor::DictionaryVersion() const {
  for (const TzvPersistent* p = this; p != nullptr;) {
    if (const auto* source = dynamic_cast<const IzvDictionaryVersionSource*>(p)) return source->ddGetVersion();
    const auto* item = dynamic_cast<const TzvDictionaryItem*>(p);
    if (item == nullptr) break;
    p = item->GetOwner();
  }
  throw EzvFieldsDescriptorException(zvrcObjectNotFound, u"No Parent of type %s could be found",
                                     {std::u16string_view(u"TzvDataDictionary")});
}

// Sets where the NULL bitmap starts. In version 1 it follows the data directly, so 13 data bytes
// put it at 13; in other versions it starts at the next multiple of 4, here 16.
void TzvFieldsDescriptor::FollowLogRecLen(int32_t aVersion) noexcept {
  fsdLogRecLenAlign = aVersion == 1 ? fsdLogRecLen : RoundUp4(fsdLogRecLen);
}

// Rounds without asking for the dictionary version, so unlike FollowLogRecLen it works without a
// version source among the owners.
void TzvFieldsDescriptor::UpdateLogRecLenAlign() noexcept {
  fsdLogRecLenAlign = RoundUp4(fsdLogRecLen);
}

// Renumbers and repositions the fields from aFrom on and sets the new data length. The fields
// before aFrom must already be right, because the start offset comes from the last of them: with
// lengths 4, 8, 2 and aFrom 1, the offsets become 4 and 12 and the total 14. With aFrom equal to
// the field count the loop is skipped and only the total is set.
void TzvFieldsDescriptor::Relayout(int32_t aFrom) noexcept {
  int32_t offset = 0;
  if (aFrom > 0) offset = fsdFields[aFrom - 1]->fdOffset + fsdFields[aFrom - 1]->fdLength;
  for (int32_t i = aFrom; i < FieldCount(); ++i) {
    TzvFieldDescriptor* f = fsdFields[i];
    f->fdNumber = i;
    f->fdOffset = offset;
    offset += f->fdLength;
  }
  fsdLogRecLen = offset;
}

void TzvFieldsDescriptor::UpdateSetupAndOffsets() {
  for (TzvFieldDescriptor* f : fsdFields)
    f->UpdateSetup();
  // The offsets are summed after every field has run UpdateSetup, so that they are built from the
  // final lengths.
  Relayout(0);
  UpdateLogRecLenAlign();
}

// Checks that one more field of aLength bytes still fits, counting the bitmap as it will be with
// that field. With 10 data bytes, 32 fields and aLength 3 the data rounds up to 16 and 33 bits
// need 8 bytes, so 24 is compared with the limit.
void TzvFieldsDescriptor::CheckRecordRoom(int64_t aLength) const {
  // The sum is widened to 64 bits first, so a very large length cannot wrap around and pass the
  // test below.
  const int64_t data = RoundUp4(static_cast<int64_t>(fsdLogRecLen) + aLength);
  if (aLength < 0 || data + BitmapBytes(FieldCount() + 1) > zvMaxBufferSize)
    throw EzvFieldsDescriptorException(zvrcMaxRecordSizeExceeded);
}

// Looks the name up in the cache's hash when there is one, else in an index built on first use.
// Adding many fields in a row therefore does not scan the whole list for each name. The argument
// must already be lower case.
bool TzvFieldsDescriptor::NameTaken(const TzvString& aLowerCaseName) {
  if (!fsdFieldHashList.empty()) return GetFieldFromNameFast(aLowerCaseName) >= 0;
  if (!fsdNameIndexValid) {
    fsdNameIndex.clear();
    fsdNameIndex.reserve(fsdFields.size());
    for (TzvFieldDescriptor* f : fsdFields)
      fsdNameIndex.emplace(f->fdNameLowerCase, f);
    fsdNameIndexValid = true;
  }
  return fsdNameIndex.count(aLowerCaseName) != 0;
}

void TzvFieldsDescriptor::NameIndexAdd(TzvFieldDescriptor* aField) {
  // An invalid index needs no entry here, because NameTaken rebuilds it from fsdFields, which then
  // includes this field.
  if (fsdNameIndexValid) fsdNameIndex.emplace(aField->fdNameLowerCase, aField);
}

// Has to run whenever a field leaves the list. The index is keyed by name and points to the
// fields, so an old entry would report a free name as taken.
void TzvFieldsDescriptor::NamesChanged() noexcept {
  fsdNameIndex.clear();
  fsdNameIndexValid = false;
}

void TzvFieldsDescriptor::CheckFieldIndex(int32_t aField) const {
  if (aField < 0 || aField >= FieldCount()) IndexOutOfBounds(aField);
}

// ---- notifications -------------------------------------------------------------------------------------------------

void TzvFieldsDescriptor::AddChangeNotify(TzvDictionaryItem* aItem) {
  // The list exists only while somebody is registered, so a null pointer means there is nobody to
  // tell.
  if (fsdFieldChangeNotifies == nullptr) fsdFieldChangeNotifies = std::make_unique<TzvSortedList>();
  fsdFieldChangeNotifies->Add(aItem);
}

void TzvFieldsDescriptor::RemoveChangeNotify(TzvDictionaryItem* aItem) {
  if (fsdFieldChangeNotifies == nullptr) return;
  fsdFieldChangeNotifies->Remove(aItem);
  // Dropping the empty list keeps the early return in fsdFieldChangeNotification working for
  // descriptors without subscribers.
  if (fsdFieldChangeNotifies->Count() == 0) fsdFieldChangeNotifies.reset();
}

// Tells the registered items about a shift of field numbers, once before and once after the
// change. An old number of -1 stands for an insertion and a new number of -1 for a removal; with
// both set, a field moves.
void TzvFieldsDescriptor::fsdFieldChangeNotification(bool aBefore, int32_t aOldField, int32_t aNewField) {
  if (fsdFieldChangeNotifies == nullptr) return;
  // A snapshot: an item may unregister while it is being told.
  std::vector<TzvDictionaryItem*> items;
  items.reserve(static_cast<size_t>(fsdFieldChangeNotifies->Count()));
  for (int32_t i = 0; i < fsdFieldChangeNotifies->Count(); ++i)
    items.push_back(static_cast<TzvDictionaryItem*>(fsdFieldChangeNotifies->Items(i)));
  for (TzvDictionaryItem* item : items)
    item->FieldChangeNotification(aBefore, aOldField, aNewField);
}

// ---- list operations -----------------------------------------------------------------------------------------------

TzvFieldDescriptor* TzvFieldsDescriptor::NewField(const TzvString& aName, const TzvString& aDesc, TzvFieldType aType,
                                                  int32_t aUnits, int32_t aDecPl, bool aRequired, TzvClassRef aClass) {
  // Validates the name, its uniqueness and the room in the record, then creates the field without
  // putting it into the list. Number, offset and list position are the caller's work.
  if (zvCheckValidIdent(aName, zvrcInvalidFieldName, false, true) != 0)
    throw EzvFieldsDescriptorException(zvrcInvalidFieldName);
  if (NameTaken(zvFieldNameLowerCase(aName)))
    throw EzvFieldsDescriptorException(zvrcNameNotUnique, u"Duplicated field name: %s", {aName});
  // The record must have room for the field before it exists.
  int32_t units = aUnits, decPl = aDecPl, length = 0;
  bool required = aRequired;
  // SetupField takes its arguments by reference, so it works on copies, and CreateField below
  // still gets the values the caller passed.
  TzvFieldDescriptor::SetupField(aType, units, decPl, required, length);
  CheckRecordRoom(length);
  return TzvFieldDescriptor::CreateField(aClass, this, aName, aDesc, aType, aUnits, aDecPl, aRequired);
}

TzvFieldDescriptor* TzvFieldsDescriptor::AddField(const TzvString& aName, const TzvString& aDesc, TzvFieldType aType,
                                                  int32_t aUnits, int32_t aDecPl, bool aRequired, TzvClassRef aClass) {
  CheckReadOnly();
  // Asked for before the field exists: when no owner supplies a version, the exception leaves
  // nothing to undo.
  const int32_t version = DictionaryVersion();
  TzvFieldDescriptor* field = NewField(aName, aDesc, aType, aUnits, aDecPl, aRequired, aClass);
  field->fdNumber = FieldCount();
  // A new last field starts where the data has ended so far, so no other field moves, no Relayout
  // is needed and no subscriber is told.
  field->fdOffset = fsdLogRecLen;
  fsdFields.push_back(field);
  NameIndexAdd(field);
  fsdLogRecLen += field->fdLength;
  FollowLogRecLen(version);
  return field;
}

// Copies a field of this or another descriptor in two steps. The plain AddField creates it from
// its basic properties, with all name and size checks, and then the source's saved stream is
// loaded over it to bring the rest across.
TzvFieldDescriptor* TzvFieldsDescriptor::AddField(TzvFieldDescriptor* aFieldDescriptor) {
  TzvFieldDescriptor* field = AddField(
      aFieldDescriptor->Name(), aFieldDescriptor->Desc(), aFieldDescriptor->FieldType(), aFieldDescriptor->Units(),
      aFieldDescriptor->DecPl(), aFieldDescriptor->Required(), &aFieldDescriptor->ClassType());
  const int32_t version = DictionaryVersion();
  try {
    TzvMemoryStream stream;
    {
      TzvWriter writer(stream);
      aFieldDescriptor->SaveToWriter(writer, zvcZorvaneVersion);
      writer.FlushBuffer();
    }
    stream.SetPosition(0);
    // The stream carries the source's own identity and position. The values given to the copy are
    // kept here and put back after the load, or the copy would claim an offset that belongs to the
    // other layout.
    const int32_t id = field->ID(), offset = field->fdOffset, length = field->fdLength;
    {
      TzvDictAssignDepthGuard depth;
      TzvReader reader(stream);
      field->LoadFromReader(reader);
    }
    field->SetID(id);
    field->fdOffset = offset;
    field->fdLength = length;
  } catch (...) {
    // The list goes back to what it was: no notification was sent for the new field.
    fsdFields.pop_back();
    // The index may hold the pointer of the field that is freed below.
    NamesChanged();
    fsdLogRecLen -= field->fdLength;
    FollowLogRecLen(version);
    field->Free();
    throw;
  }
  return field;
}

// Puts a field in front of position aInx; aInx equal to the field count appends. Later fields get
// new numbers and offsets, so buffers filled under the old layout no longer match.
TzvFieldDescriptor* TzvFieldsDescriptor::InsertFieldAt(int32_t aInx, const TzvString& aName, const TzvString& aDesc,
                                                       TzvFieldType aType, int32_t aUnits, int32_t aDecPl,
                                                       bool aRequired, TzvClassRef aClass) {
  CheckReadOnly();
  const int32_t version = DictionaryVersion();
  if (aInx < 0 || aInx > FieldCount()) IndexOutOfBounds(aInx);
  // Name checks first, so that subscribers are not told of an insertion that cannot happen.
  if (zvCheckValidIdent(aName, zvrcInvalidFieldName, false, true) != 0)
    throw EzvFieldsDescriptorException(zvrcInvalidFieldName);
  if (NameTaken(zvFieldNameLowerCase(aName)))
    throw EzvFieldsDescriptorException(zvrcNameNotUnique, u"Duplicated field name: %s", {aName});
  {
    // Scratch copies again: SetupField is run here for the length alone.
    int32_t units = aUnits, decPl = aDecPl, length = 0;
    bool required = aRequired;
    TzvFieldDescriptor::SetupField(aType, units, decPl, required, length);
    CheckRecordRoom(length);
  }
  // Sent while the list still has its old numbers, so a subscriber can resolve the fields it
  // refers to before they shift.
  fsdFieldChangeNotification(true, -1, aInx);
  TzvFieldDescriptor* field = NewField(aName, aDesc, aType, aUnits, aDecPl, aRequired, aClass);
  const int32_t last = FieldCount();
  fsdFields.push_back(field);
  NameIndexAdd(field);
  field->fdNumber = last;
  field->fdOffset = fsdLogRecLen;
  // The field was appended first and is now taken from the end to its real place. An append skips
  // this.
  if (aInx < last) {
    fsdFields.pop_back();
    fsdFields.insert(fsdFields.begin() + aInx, field);
  }
  // Also corrects the number and offset set above for the last position. Inserting at 1 into three
  // fields turns the old numbers 1 and 2 into 2 and 3.
  Relayout(aInx);
  FollowLogRecLen(version);
  // An append changes the number of no existing field, so there is no shift to report afterwards.
  if (aInx < last) fsdFieldChangeNotification(false, -1, aInx);
  return field;
}

// aTo is the position the field has after the move. With A, B, C, D, moving 0 to 2 first leaves B,
// C, D and then gives B, C, A, D.
void TzvFieldsDescriptor::MoveField(int32_t aFrom, int32_t aTo) {
  CheckReadOnly();
  const int32_t version = DictionaryVersion();
  // Both positions are checked before subscribers hear of the move. Unlike InsertFieldAt, the
  // field count itself is not a valid target.
  CheckFieldIndex(aFrom);
  CheckFieldIndex(aTo);
  if (aFrom == aTo) return;
  fsdFieldChangeNotification(true, aFrom, aTo);
  TzvFieldDescriptor* field = fsdFields[aFrom];
  fsdFields.erase(fsdFields.begin() + aFrom);
  fsdFields.insert(fsdFields.begin() + aTo, field);
  // Fields outside the range between the two positions keep their place, so recomputing from the
  // lower one is enough.
  Relayout(std::min(aFrom, aTo));
  FollowLogRecLen(version);
  fsdFieldChangeNotification(false, aFrom, aTo);
}

// An index out of range is ignored here, whereas MoveField and InsertFieldAt throw.
void TzvFieldsDescriptor::RemoveField(int32_t aInx) {
  CheckReadOnly();
  if (aInx < 0 || aInx >= FieldCount()) return;
  const int32_t version = DictionaryVersion();
  fsdFieldChangeNotification(true, aInx, -1);
  TzvFieldDescriptor* field = fsdFields[aInx];
  fsdFields.erase(fsdFields.begin() + aInx);
  NamesChanged();
  // The later fields move down into the removed field's place.
  Relayout(aInx);
  FollowLogRecLen(version);
  // Removing the last field shifts nothing, so the second notification is left out.
  if (aInx < FieldCount()) fsdFieldChangeNotification(false, aInx, -1);
  // Freed last, so the object still exists while subscribers handle the notification above.
  field->Free();
}

// Empties the descriptor. With aNotify each field is announced as removed, from the last to the
// first, so that every number told is still valid when the earlier ones have not yet been
// announced.
void TzvFieldsDescriptor::Clear(bool aNotify) {
  TzvDictionaryItem::Clear(aNotify);
  zvFreeAndNil(fsdValidations);
  if (aNotify)
    for (int32_t i = FieldCount() - 1; i >= 0; --i)
      fsdFieldChangeNotification(true, i, -1);
  // The count is kept because the second round of notifications runs when the list is already
  // empty.
  const int32_t count = FieldCount();
  FreeFields();
  fsdFieldHashList.clear();
  fsdLogRecLen = 0;
  fsdLogRecLenAlign = 0;
  if (aNotify)
    for (int32_t i = count - 1; i >= 0; --i)
      fsdFieldChangeNotification(false, i, -1);
}

// Creates a validations item and puts it in place of the current one. Without a class the
// registered default is used; a class that does not derive from that default is refused.
TzvDictionaryItem* TzvFieldsDescriptor::AddValidations(TzvClassRef aClass) {
  CheckReadOnly();
  if (aClass == nullptr) aClass = zvFieldsValidationsDescriptorClass;
  TzvDictionaryItem* item = nullptr;
  if (aClass != nullptr && zvFieldsValidationsDescriptorClass != nullptr &&
      aClass->InheritsFrom(zvFieldsValidationsDescriptorClass)) {
    TzvObject* created = aClass->CreateInstance(this);
    item = dynamic_cast<TzvDictionaryItem*>(created);
    // An instance that is not a dictionary item cannot be kept, so it is destroyed here before the
    // exception below.
    if (item == nullptr && created != nullptr) created->Destroy();
  }
  if (item == nullptr)
    throw EzvFieldsDescriptorException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                       {std::u16string_view(u"ValidationsDescriptor"),
                                        aClass != nullptr ? aClass->Name() : std::u16string_view(u"nil")});
  // The old item goes only after the new one exists, so a refused class leaves the current
  // validations in place.
  zvFreeAndNil(fsdValidations);
  fsdValidations = item;
  return item;
}

TzvDictionaryItem* TzvFieldsDescriptor::EnsureValidations() {
  return fsdValidations != nullptr ? fsdValidations : AddValidations();
}

void TzvFieldsDescriptor::RemoveValidations() {
  CheckReadOnly();
  zvFreeAndNil(fsdValidations);
}

bool TzvFieldsDescriptor::FindRelatedDescriptorOfType(TzvClassRef aType, TzvDictionaryItem*& aDescriptor,
                                                      TzvDictionaryItem* aFrom) {
  if (aType != nullptr && zvFieldsValidationsDescriptorClass != nullptr &&
      aType->InheritsFrom(zvFieldsValidationsDescriptorClass)) {
    // The type is answered here even when there are no validations: the result is true and
    // aDescriptor is nil, so callers have to look at both.
    aDescriptor = fsdValidations;
    return true;
  }
  return TzvDictionaryItem::FindRelatedDescriptorOfType(aType, aDescriptor, aFrom);
}

// ---- lookup --------------------------------------------------------------------------------------------------------

int32_t TzvFieldsDescriptor::GetFieldFromName(const TzvString& aFieldName) {
  // Returns the field number or -1. The stored names are compared in lower case, hence the
  // conversion before the lookup.
  return GetFieldFromNameFast(zvFieldNameLowerCase(aFieldName));
}

// Expects a name that is already lower case; a mixed-case one finds nothing. The result is the
// stored fdNumber, which is why every change of the list has to renumber.
int32_t TzvFieldsDescriptor::GetFieldFromNameFast(const TzvString& aLowerCaseName) const {
  if (!fsdFieldHashList.empty()) {
    // The divisor must be the same as when the chains were built, which is the field count at that
    // time. A hash of 17 with 5 fields leads to chain 2.
    const uint32_t chain = zvCalcStrELFHash(aLowerCaseName) % static_cast<uint32_t>(fsdFieldHashList.size());
    for (const TzvFieldDescriptor* f = fsdFieldHashList[chain]; f != nullptr; f = f->fdSameHashNext)
      if (f->fdNameLowerCase == aLowerCaseName) return f->fdNumber;
    return -1;
  }
  for (const TzvFieldDescriptor* f : fsdFields)
    if (f->fdNameLowerCase == aLowerCaseName) return f->fdNumber;
  return -1;
}

void TzvFieldsDescriptor::GetFields(TzvStringList& aStrings) const {
  aStrings.BeginUpdate();
  try {
    aStrings.Clear();
    // The strings carry the descriptor's own field pointers, which become stale once the fields
    // are removed or freed.
    for (TzvFieldDescriptor* f : fsdFields)
      aStrings.AddObject(f->fdName, f);
  } catch (...) {
    aStrings.EndUpdate();
    throw;
  }
  aStrings.EndUpdate();
}

IzvFieldDescriptor* TzvFieldsDescriptor::GetFieldDescriptor(int32_t aIndex) {
  // Out of range gives nullptr instead of an exception, so this can be used to probe for a field.
  if (aIndex < 0 || aIndex >= FieldCount()) return nullptr;
  return fsdFields[aIndex];
}

// ---- special fields ------------------------------------------------------------------------------------------------

void TzvFieldsDescriptor::ComputeSpecialFieldsInfo(TzvSpecialFieldsInfo& aInfo, bool aBuildHash) {
  // Collects in one pass the special fields, the blob fields and, with aBuildHash, the name hash.
  // It also writes fdBlobIndex into each field, so even a call without the hash modifies the
  // fields.
  sfiClear(&aInfo);
  const int32_t count = FieldCount();
  // There is one chain for each field. With no fields the list is empty and the loop does not run,
  // so the remainder by count is never taken with zero.
  if (aBuildHash) fsdFieldHashList.assign(static_cast<size_t>(count), nullptr);
  auto take = [&](TzvSpecialFieldType aType, const TzvFieldDescriptor* aField) {
    const auto k = static_cast<size_t>(aType);
    // The first field of a kind wins and later ones are passed over. CheckValid is where most such
    // duplicates are refused.
    if (aInfo.sfiFields[k] >= 0) return;
    aInfo.sfiFields[k] = aField->fdNumber;
    aInfo.sfiOffsets[k] = aField->fdOffset;
  };
  for (int32_t i = 0; i < count; ++i) {
    TzvFieldDescriptor* f = fsdFields[i];
    switch (f->fdType) {
    case TzvFieldType::zvtAutoInc:
      take(TzvSpecialFieldType::sftAutoInc, f);
      break;
    case TzvFieldType::zvtGuid:
      if (IsAutoGuidField(f)) take(TzvSpecialFieldType::sftAutoGuid, f);
      break;
    case TzvFieldType::zvtRecRev:
      take(TzvSpecialFieldType::sftRecRev, f);
      break;
    case TzvFieldType::zvtRefNr:
      take(TzvSpecialFieldType::sftRefNr, f);
      break;
    case TzvFieldType::zvtInt64:
      switch (LSNFieldKind(f)) {
      case 1:
        take(TzvSpecialFieldType::sftModifyLSN, f);
        break;
      case 2:
        take(TzvSpecialFieldType::sftInsertLSN, f);
        break;
      default:
        break;
      }
      break;
    default:
      break;
    }
    // Reset for every field first, since the type may have changed since the last pass.
    f->fdBlobIndex = -1;
    if (FieldsIsBlobType(f->fdType)) {
      f->fdBlobIndex = static_cast<int32_t>(aInfo.sfiBlobFields.size());
      aInfo.sfiBlobFields.push_back(i);
    }
    if (aBuildHash) {
      const uint32_t chain = zvCalcStrELFHash(f->fdNameLowerCase) % static_cast<uint32_t>(count);
      // New entries go to the head of their chain, so no walk to its end is needed.
      f->fdSameHashNext = fsdFieldHashList[chain];
      fsdFieldHashList[chain] = f;
    }
  }
  if (!aInfo.sfiBlobFields.empty()) {
    // The reverse map from field number to blob position. Blob fields 2 and 5 out of six give -1,
    // -1, 0, -1, -1, 1. It is filled only when there is at least one blob field.
    aInfo.sfiFieldsToBlobFields.assign(static_cast<size_t>(count), -1);
    for (size_t j = 0; j < aInfo.sfiBlobFields.size(); ++j)
      aInfo.sfiFieldsToBlobFields[static_cast<size_t>(aInfo.sfiBlobFields[j])] = static_cast<int32_t>(j);
  }
}

// Common part of the Has...Field methods. aField receives the field number, or a negative value
// together with a false result. Without an active cache each call goes through all fields again.
bool TzvFieldsDescriptor::SpecialField(TzvSpecialFieldType aType, int32_t& aField) {
  const auto k = static_cast<size_t>(aType);
  if (CacheActive() && fsdCachedSpecialFieldsInfo != nullptr) {
    aField = fsdCachedSpecialFieldsInfo->sfiFields[k];
  } else {
    TzvSpecialFieldsInfo info;
    ComputeSpecialFieldsInfo(info, false);
    aField = info.sfiFields[k];
  }
  return aField >= 0;
}

bool TzvFieldsDescriptor::HasAutoIncField(int32_t& aField) {
  return SpecialField(TzvSpecialFieldType::sftAutoInc, aField);
}
bool TzvFieldsDescriptor::HasAutoGuidField(int32_t& aField) {
  return SpecialField(TzvSpecialFieldType::sftAutoGuid, aField);
}
bool TzvFieldsDescriptor::HasRecRevField(int32_t& aField) {
  return SpecialField(TzvSpecialFieldType::sftRecRev, aField);
}
bool TzvFieldsDescriptor::HasRefNrField(int32_t& aField) {
  return SpecialField(TzvSpecialFieldType::sftRefNr, aField);
}
bool TzvFieldsDescriptor::HasModifyLSNField(int32_t& aField) {
  return SpecialField(TzvSpecialFieldType::sftModifyLSN, aField);
}
bool TzvFieldsDescriptor::HasInsertLSNField(int32_t& aField) {
  return SpecialField(TzvSpecialFieldType::sftInsertLSN, aField);
}

// The vector is replaced, not added to, and holds the blob field numbers in ascending order.
bool TzvFieldsDescriptor::HasBlobFields(std::vector<int32_t>& aBlobFields) {
  if (CacheActive() && fsdCachedSpecialFieldsInfo != nullptr) {
    aBlobFields = fsdCachedSpecialFieldsInfo->sfiBlobFields;
  } else {
    aBlobFields.clear();
    for (const TzvFieldDescriptor* f : fsdFields)
      if (FieldsIsBlobType(f->fdType)) aBlobFields.push_back(f->fdNumber);
  }
  return !aBlobFields.empty();
}

// With nullptr for the list this is a plain yes or no question.
bool TzvFieldsDescriptor::HasBlobFields(std::vector<int32_t>* aList) {
  if (fsdCachedSpecialFieldsInfo != nullptr) {
    if (aList != nullptr) *aList = fsdCachedSpecialFieldsInfo->sfiBlobFields;
    return !fsdCachedSpecialFieldsInfo->sfiBlobFields.empty();
  }
  std::vector<int32_t> fields;
  for (const TzvFieldDescriptor* f : fsdFields)
    if (FieldsIsBlobType(f->fdType)) fields.push_back(f->fdNumber);
  const bool any = !fields.empty();
  if (aList != nullptr) *aList = std::move(fields);
  return any;
}

// Tells whether records of both descriptors have the same layout: equal field count and, pair by
// pair, equal length and equivalent type. Equal lengths also give equal offsets. Names are not
// compared.
bool TzvFieldsDescriptor::HasSameFields(TzvFieldsDescriptor* aSource, std::vector<int32_t>* aBlobFields) {
  // Filled from this descriptor before any comparison, so the caller has the blob fields even when
  // the result is false.
  if (aBlobFields != nullptr) HasBlobFields(*aBlobFields);
  if (aSource == nullptr || aSource->FieldCount() != FieldCount()) return false;
  for (int32_t i = 0; i < FieldCount(); ++i) {
    const TzvFieldDescriptor* mine = fsdFields[i];
    const TzvFieldDescriptor* theirs = aSource->fsdFields[i];
    if (mine->fdLength != theirs->fdLength || !zvFieldTypeEquivalent(mine->fdType, theirs->fdType)) return false;
  }
  return true;
}

// Reads the number kept in the custom strings and falls back to the current field count when there
// is none or it is not purely decimal, such as 12a.
int32_t TzvFieldsDescriptor::OriginalFieldCount() {
  if (HasCustomStrings()) {
    const TzvString value = CustomStrings().Values(cOriginalFieldCount);
    if (!value.empty()) {
      int32_t result = 0;
      bool any = false;
      for (char16_t c : value) {
        // The limit is tested before another digit is added, so the largest value that can arise
        // is 100000000 * 10 + 9, which still fits into 32 bits.
        if (c < u'0' || c > u'9' || result > 100000000) return FieldCount();
        result = result * 10 + (c - u'0');
        any = true;
      }
      if (any) return result;
    }
  }
  return FieldCount();
}

void TzvFieldsDescriptor::SetOriginalFieldCount(int32_t aValue) {
  // Zero is not stored as a number. The HasCustomStrings test keeps this path from touching
  // CustomStrings when there are none.
  if (aValue == 0) {
    if (HasCustomStrings()) CustomStrings().SetValues(cOriginalFieldCount, TzvString());
    return;
  }
  CustomStrings().SetValues(cOriginalFieldCount, zvIntToDecStr(aValue));
}

void TzvFieldsDescriptor::GetSpecialFieldsInfo(PzvSpecialFieldsInfo& aInfo) {
  // aInfo must be nullptr or hold a valid reference on entry, because it is released before it is
  // replaced.
  sfiFree(aInfo);
  if (fsdCachedSpecialFieldsInfo != nullptr) {
    // The caller gets a reference to the shared info, so it stays usable after DeactivateCache has
    // let go of its own.
    aInfo = sfiAssign(fsdCachedSpecialFieldsInfo);
    return;
  }
  // Without a cached info the caller becomes the only holder of a fresh one, and nothing is kept
  // here.
  PzvSpecialFieldsInfo info = sfiNew();
  try {
    ComputeSpecialFieldsInfo(*info, false);
  } catch (...) {
    sfiFree(info);
    throw;
  }
  aInfo = info;
}

// Hands out the diff compressor info of this layout, taking it from the cache or building it.
// Several threads may do this at once without a lock, which is why the cached pointer is read and
// written atomically. aDCI must be nullptr or a valid reference on entry.
void TzvFieldsDescriptor::GetDiffCompressionInfo(PzvDiffCompressorInfo& aDCI) {
  PzvDiffCompressorInfo cached = std::atomic_ref<PzvDiffCompressorInfo>(fsdCachedDiffCompressorInfo).load();
  // The caller already holds the current info, so no reference has to change.
  if (aDCI != nullptr && aDCI == cached) return;
  dciFree(aDCI);
  if (cached != nullptr) {
    aDCI = dciAssign(cached);
    return;
  }
  const int32_t length = RecordLength();
  // Record lengths up to 65535 are accepted; a longer record throws before anything is allocated.
  if (length > 0xFFFF)
    throw EzvFieldsDescriptorException(zvrcInvalidRecordStructure,
                                       u"Record length %d is too large for the diff compressor", {length});
  PzvDiffCompressorInfo info = dciNew(length);
  {
    const TzvMemoryPool pool = RecordAllocator();
    // Returns both buffers to the pool on every way out of the block. It refers to pool, which is
    // declared before it and so outlives it.
    struct TBuffers {
      const TzvMemoryPool& Pool;
      void* A = nullptr;
      void* B = nullptr;
      ~TBuffers() {
        Pool.Dispose(A);
        Pool.Dispose(B);
      }
    } buffers{pool};
    try {
      buffers.A = pool.Alloc();
      buffers.B = pool.Alloc();
      // Both buffers start out equal: data bytes zero and every field NULL.
      InitRecord(buffers.A);
      InitRecord(buffers.B);
      // The fields the engine sets on every write go into every diff, with the bitmap words of their NULL bits.
      auto* b = static_cast<uint8_t*>(buffers.B);
      for (TzvSpecialFieldType t : {TzvSpecialFieldType::sftRecRev, TzvSpecialFieldType::sftRefNr,
                                    TzvSpecialFieldType::sftModifyLSN, TzvSpecialFieldType::sftInsertLSN}) {
        int32_t field;
        if (!SpecialField(t, field)) continue;
        const TzvFieldDescriptor* f = fsdFields[field];
        // From here on B differs from A only in the bytes of these fields and in their NULL bits,
        // which are 1 in A and 0 in B. That difference is what dciSetRequiredBits is given.
        std::memset(b + f->fdOffset, 0xFF, static_cast<size_t>(f->fdLength));
        ClearNullBit(b + fsdLogRecLenAlign, field);
      }
      dciSetRequiredBits(info, buffers.A, buffers.B);
    } catch (...) {
      dciFree(info);
      throw;
    }
  }
  if (CacheActive()) {
    PzvDiffCompressorInfo expected = nullptr;
    // Stores the info only if the cache is still empty. On success the first reference belongs to
    // the cache and the caller gets one of its own; on failure expected holds the pointer that was
    // there first.
    if (std::atomic_ref<PzvDiffCompressorInfo>(fsdCachedDiffCompressorInfo).compare_exchange_strong(expected, info)) {
      aDCI = dciAssign(info);
    } else {
      // Another thread published first: its info is the one everybody shares.
      dciFree(info);
      aDCI = dciAssign(expected);
    }
    return;
  }
  // Without an active cache nothing is stored, because the fields may still change and the info
  // would then describe an old layout. The caller holds the only reference.
  aDCI = info;
}

// ---- layout --------------------------------------------------------------------------------------------------------

int32_t TzvFieldsDescriptor::RecordLength() const {
  // Data and bitmap together. In version 1 the bitmap begins right after the data, yet the length
  // is still taken from the rounded data: 13 data bytes and 10 fields give 16 + 4 = 20, the same
  // as in other versions, where only the bitmap's start differs.
  if (CacheActive()) return fsdCachedGetRecordLength;
  const int32_t bitmap = BitmapBytes(FieldCount());
  if (DictionaryVersion() == 1) return RoundUp4(fsdLogRecLen) + bitmap;
  return fsdLogRecLenAlign + bitmap;
}

TzvMemoryPool TzvFieldsDescriptor::RecordAllocator() const {
  if (CacheActive() && fsdRecordAllocator.Handle() != 0) return fsdRecordAllocator;
  // The same size that ActivateCache asks for, so buffers fit whether or not the cache is active.
  return zvGetPool(static_cast<size_t>(RecordLength()) + 4);
}

// ---- record access -------------------------------------------------------------------------------------------------

void TzvFieldsDescriptor::InitRecord(void* aData) const {
  if (aData == nullptr || fsdFields.empty()) return;
  // Clears data, padding and the whole bitmap before the NULL bits are set. With 10 fields the
  // next step fills 2 bitmap bytes, so bits 10 to 15, which belong to no field, are set too, while
  // the last 2 bytes stay zero.
  std::memset(aData, 0, static_cast<size_t>(RecordLength()));
  // Every field NULL: all bits of the first (FieldCount + 7) div 8 bitmap bytes.
  std::memset(static_cast<uint8_t*>(aData) + fsdLogRecLenAlign, 0xFF, static_cast<size_t>((FieldCount() + 7) / 8));
}

bool TzvFieldsDescriptor::IsRecordFieldNull(int32_t aField, const void* aData) const {
  CheckFieldIndex(aField);
  // A missing buffer counts as a record in which everything is NULL.
  return aData == nullptr || IsRecordFieldNullFast(aField, aData);
}

// aValue needs room for the field's fdLength bytes. It is left untouched when the field is NULL,
// and it may be nullptr when only aIsNull is wanted.
void TzvFieldsDescriptor::GetRecordField(int32_t aField, const void* aData, bool& aIsNull, void* aValue) const {
  CheckFieldIndex(aField);
  aIsNull = aData == nullptr || IsRecordFieldNullFast(aField, aData);
  if (!aIsNull && aValue != nullptr) {
    const TzvFieldDescriptor* f = fsdFields[aField];
    std::memcpy(aValue, static_cast<const uint8_t*>(aData) + f->fdOffset, static_cast<size_t>(f->fdLength));
  }
}

// Copies exactly fdLength bytes from aValue; a nullptr stores NULL instead. aData is not tested
// and must be a full record buffer.
void TzvFieldsDescriptor::SetRecordField(int32_t aField, void* aData, const void* aValue) const {
  CheckFieldIndex(aField);
  const TzvFieldDescriptor* f = fsdFields[aField];
  auto* data = static_cast<uint8_t*>(aData);
  if (aValue != nullptr) {
    ClearNullBit(data + fsdLogRecLenAlign, aField);
    std::memcpy(data + f->fdOffset, aValue, static_cast<size_t>(f->fdLength));
  } else {
    SetNullBit(data + fsdLogRecLenAlign, aField);
    // A NULL field keeps zero bytes, the state InitRecord gives it, so no old value remains in the
    // buffer.
    std::memset(data + f->fdOffset, 0, static_cast<size_t>(f->fdLength));
  }
}

void TzvFieldsDescriptor::SetRecordFieldNull(int32_t aField, void* aData, bool aIsNull) const {
  CheckFieldIndex(aField);
  auto* data = static_cast<uint8_t*>(aData);
  if (aIsNull) {
    const TzvFieldDescriptor* f = fsdFields[aField];
    SetNullBit(data + fsdLogRecLenAlign, aField);
    std::memset(data + f->fdOffset, 0, static_cast<size_t>(f->fdLength));
  } else {
    // Only the bit changes. A field that was NULL until now reads as its zero bytes until a value
    // is written.
    ClearNullBit(data + fsdLogRecLenAlign, aField);
  }
}

// False can mean two things: for an index out of range no output is set, while for a NULL field
// type and size are set and aValue is nullptr. A value that is returned points into the record and
// lives only as long as the buffer.
bool TzvFieldsDescriptor::GetRecordFieldForFilter(int32_t aField, const void* aData, const void*& aValue,
                                                  int32_t& aSize, TzvFieldType& aType) const {
  if (aField < 0 || aField >= FieldCount()) return false;
  const TzvFieldDescriptor* f = fsdFields[aField];
  aType = f->fdType;
  aSize = f->fdLength;
  const bool notNull = aData != nullptr && !IsRecordFieldNullFast(aField, aData);
  aValue = notNull ? static_cast<const uint8_t*>(aData) + f->fdOffset : nullptr;
  return notNull;
}

// Does not check the index, so the caller must have done it, as fsdGetFieldByIndexAsVariant does.
// nullptr means NULL.
const void* TzvFieldsDescriptor::GetRecordFieldForFilter(int32_t aField, const void* aData) const noexcept {
  if (aData == nullptr || IsRecordFieldNullFast(aField, aData)) return nullptr;
  return static_cast<const uint8_t*>(aData) + fsdFields[aField]->fdOffset;
}

TzvVariant TzvFieldsDescriptor::fsdGetFieldByIndexAsVariant(const void* aRecordBuffer, int32_t aIndex) {
  CheckFieldIndex(aIndex);
  return fsdFields[aIndex]->fdGetBufferAsVariant(GetRecordFieldForFilter(aIndex, aRecordBuffer));
}

TzvVariant TzvFieldsDescriptor::fsdGetFieldByNameAsVariant(const void* aRecordBuffer, const TzvString& aName) {
  // An unknown name gives -1, which the index check turns into an out-of-bounds exception.
  return fsdGetFieldByIndexAsVariant(aRecordBuffer, GetFieldFromName(aName));
}

void TzvFieldsDescriptor::fsdSetFieldByIndexAsVariant(void* aData, int32_t aField, const TzvVariant& aValue) {
  CheckFieldIndex(aField);
  // An empty variant stores NULL and skips the conversion.
  if (zvVarIsEmpty(aValue)) {
    SetRecordFieldNull(aField, aData, true);
    return;
  }
  auto* data = static_cast<uint8_t*>(aData);
  try {
    fsdFields[aField]->fdSetBufferAsVariant(data + fsdFields[aField]->fdOffset, aValue);
  } catch (...) {
    // The conversion zero-filled the bytes: the field is NULL rather than a zero nobody wrote.
    SetNullBit(data + fsdLogRecLenAlign, aField);
    throw;
  }
  // The bit is cleared only after the conversion has succeeded, so a field never counts as filled
  // while its bytes are incomplete.
  ClearNullBit(data + fsdLogRecLenAlign, aField);
}

void TzvFieldsDescriptor::fsdSetFieldByNameAsVariant(void* aData, const TzvString& aName, const TzvVariant& aValue) {
  fsdSetFieldByIndexAsVariant(aData, GetFieldFromName(aName), aValue);
}

// Gives one line per field in the form name: value. A value that cannot be converted shows as <?>,
// so one bad field does not hide the others.
TzvString TzvFieldsDescriptor::RecordBufferToString(const void* aRecordBuffer) {
  TzvString result;
  for (int32_t i = 0; i < FieldCount(); ++i) {
    TzvString text;
    try {
      text = fsdGetFieldByIndexAsVariant(aRecordBuffer, i).ToString();
    } catch (const Exception&) {
      text = u"<?>";
    }
    result += fsdFields[i]->fdName + u": " + text + u"\n";
  }
  return result;
}

// Unlike GetRecordFieldForFilter, a NULL field still returns true and is reported through aIsNull,
// with aValue pointing at its bytes. The size is given in the field's units, not in bytes of
// storage. The name argument is ignored.
bool TzvFieldsDescriptor::GetFieldForFilter(int32_t aField, const TzvString&, const void* aData, TzvFieldType& aType,
                                            int32_t& aSize, bool& aIsNull, const void*& aValue, uint16_t& aCodePage) {
  if (aField < 0 || aField >= FieldCount()) return false;
  TzvFieldDescriptor* f = fsdFields[aField];
  aIsNull = aData == nullptr || IsRecordFieldNullFast(aField, aData);
  aType = f->fdType;
  aSize = f->fdUnits;
  aValue = aData != nullptr ? static_cast<const uint8_t*>(aData) + f->fdOffset : nullptr;
  aCodePage = f->UsedStorageCodePage();
  // A short string begins with its length byte, so the bytes 3, a, b, c give size 3 and a pointer
  // to a. Without a buffer the size stays at fdUnits.
  if (aType == TzvFieldType::zvtShortString && aValue != nullptr) {
    const auto* p = static_cast<const uint8_t*>(aValue);
    aSize = p[0];
    aValue = p + 1;
  }
  return true;
}

// ---- cache ---------------------------------------------------------------------------------------------------------

void TzvFieldsDescriptor::ActivateCache() {
  if (CacheActive()) return;
  // Computed before the base class activates the cache, because an active cache makes RecordLength
  // return this very member.
  fsdCachedGetRecordLength = RecordLength();
  fsdRecordAllocator = zvGetPool(static_cast<size_t>(fsdCachedGetRecordLength) + 4);
  TzvDictionaryItem::ActivateCache();
  // An info that others still hold is not rewritten under them: this descriptor drops its
  // reference and fills a new one.
  if (fsdCachedSpecialFieldsInfo != nullptr && fsdCachedSpecialFieldsInfo->sfiRefCount > 1)
    sfiFree(fsdCachedSpecialFieldsInfo);
  if (fsdCachedSpecialFieldsInfo == nullptr) fsdCachedSpecialFieldsInfo = sfiNew();
  ComputeSpecialFieldsInfo(*fsdCachedSpecialFieldsInfo, true);
}

void TzvFieldsDescriptor::DeactivateCache() {
  if (!CacheActive()) return;
  // With the hash gone, name lookups go back to scanning the fields. The chain links are reset as
  // well, so none is left pointing to a field that may be freed later.
  fsdFieldHashList.clear();
  for (TzvFieldDescriptor* f : fsdFields)
    f->fdSameHashNext = nullptr;
  fsdRecordAllocator = TzvMemoryPool();
  // Gives up only this descriptor's reference; holders who got the info earlier keep theirs.
  sfiFree(fsdCachedSpecialFieldsInfo);
  dciFree(fsdCachedDiffCompressorInfo);
  TzvDictionaryItem::DeactivateCache();
}

// ---- check, comparison ---------------------------------------------------------------------------------------------

void TzvFieldsDescriptor::CheckValid(bool aForBuild) {
  // Verifies the rules that record access relies on and throws at the first violation. It also
  // writes each field's position into fdNumber on the way.
  TzvDictionaryItem::CheckValid(aForBuild);
  if (fsdFields.empty())
    throw EzvFieldsDescriptorException(zvrcInvalidRecordStructure,
                                       TzvString(u"FieldsDescriptor requires a minimum of one field"));
  int32_t offset = 0;
  int autoIncs = 0, recRevs = 0, refNrs = 0, insertLSNs = 0, modifyLSNs = 0;
  std::unordered_set<TzvString> names;
  names.reserve(fsdFields.size());
  for (int32_t i = 0; i < FieldCount(); ++i) {
    TzvFieldDescriptor* f = fsdFields[i];
    // Each offset must be the sum of all lengths before it. After lengths 4 and 8 the third field
    // has to start at 12.
    if (f->fdOffset != offset)
      throw EzvFieldsDescriptorException(zvrcInvalidRecordStructure,
                                         u"fdOffset is wrong for field %d (%s). Expected %d found %d.",
                                         {i, f->fdName, offset, f->fdOffset});
    // A fresh set is used here, so the result does not depend on the cache hash or the name index.
    if (!names.insert(f->fdNameLowerCase).second)
      throw EzvFieldsDescriptorException(zvrcNameNotUnique, u"Duplicated field name: %s", {f->fdName});
    f->fdNumber = i;
    f->CheckValid(aForBuild);
    switch (f->fdType) {
    case TzvFieldType::zvtAutoInc:
      if (++autoIncs > 1)
        throw EzvFieldsDescriptorException(zvrcDuplicateAutoIncField, TzvString(u"Duplicated autoinc field"));
      break;
    case TzvFieldType::zvtRecRev:
      if (++recRevs > 1)
        throw EzvFieldsDescriptorException(zvrcDuplicateRecRevField, TzvString(u"Duplicated RecRev field"));
      break;
    case TzvFieldType::zvtRefNr:
      if (++refNrs > 1)
        throw EzvFieldsDescriptorException(zvrcDuplicateRefNrField, TzvString(u"Duplicated RefNr field"));
      break;
    case TzvFieldType::zvtInt64: {
      const int kind = LSNFieldKind(f);
      // Only the counter of the matching kind goes up, so one insert-LSN and one modify-LSN field
      // may stand side by side.
      if ((kind == 1 && ++modifyLSNs > 1) || (kind == 2 && ++insertLSNs > 1))
        throw EzvFieldsDescriptorException(zvrcDuplicateLSNField, TzvString(u"Duplicated LSN field"));
      break;
    }
    default:
      break;
    }
    offset += f->fdLength;
  }
}

bool TzvFieldsDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = dynamic_cast<const TzvFieldsDescriptor*>(aItem);
  // The cheap totals and the validations are compared before the fields are gone through one by
  // one.
  if (other == nullptr || other->FieldCount() != FieldCount() || other->fsdLogRecLen != fsdLogRecLen ||
      other->fsdLogRecLenAlign != fsdLogRecLenAlign || !CheckEqual(fsdValidations, other->fsdValidations))
    return false;
  for (int32_t i = 0; i < FieldCount(); ++i)
    if (!fsdFields[i]->IsEqual(other->fsdFields[i])) return false;
  return true;
}

// ---- stream --------------------------------------------------------------------------------------------------------

void TzvFieldsDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  // Writes the header, the fields, the two lengths and the optional validations. LoadFromReader
  // reads them in this same order, so the two methods have to change together.
  if (aClientVersion < cFieldsMinClientVersion) throw EzvFieldsDescriptorException(zvrcIncompatibleServerVersion);
  TzvDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(zvcFieldsDescriptorStreamVersion);
  aWriter.WriteInteger(FieldCount());
  for (TzvFieldDescriptor* f : fsdFields) {
    // Class name and basic properties come before the field's own data, because the reader needs
    // them to create the object that then loads the rest.
    aWriter.WriteString(f->ClassName());
    aWriter.WriteString(f->fdName);
    aWriter.WriteString(f->fdDesc);
    if (f->fdType == TzvFieldType::zvtRefNr && aClientVersion < zvcRefNrFieldClientVersion) {
      // Older readers know reference numbers only as 64-bit integers.
      aWriter.WriteString(zvFieldTypeName(TzvFieldType::zvtInt64));
      zvDictInfoStripped = true;
    } else {
      aWriter.WriteString(zvFieldTypeName(f->fdType));
    }
    aWriter.WriteInteger(f->fdUnits);
    aWriter.WriteInteger(f->fdDecPl);
    aWriter.WriteBoolean(f->fdRequired);
    f->SaveToWriter(aWriter, aClientVersion);
  }
  aWriter.WriteInteger(fsdLogRecLen);
  aWriter.WriteInteger(fsdLogRecLenAlign);
  // The flag tells the reader whether a class name and an item follow.
  aWriter.WriteBoolean(fsdValidations != nullptr);
  if (fsdValidations != nullptr) {
    aWriter.WriteString(fsdValidations->ClassName());
    fsdValidations->SaveToWriter(aWriter, aClientVersion);
  }
}

// Replaces the content with what the stream holds. After a failure in the middle the descriptor
// may be left with only part of the fields.
void TzvFieldsDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvDictionaryItem::LoadFromReader(aReader);
  const int32_t version = aReader.ReadInteger();
  if (version < 1 || version > zvcFieldsDescriptorStreamVersion) BadStream();
  const int32_t count = aReader.ReadInteger();
  if (count < 0) BadStream();
  // The old fields are given up only once the version and the count have been accepted.
  fsdFieldHashList.clear();
  FreeFields();
  zvFreeAndNil(fsdValidations);
  // Fields are created one by one as they are read, so a count larger than the stream costs nothing up front.
  int64_t offset = 0;
  for (int32_t i = 0; i < count; ++i) {
    const TzvString className = aReader.ReadString();
    TzvClassRef cls = FindDescriptorClass(&TzvFieldDescriptor::zvClassInfo, className);
    if (cls == nullptr)
      throw EzvFieldsDescriptorException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                         {std::u16string_view(u"FieldDescriptor"), className});
    const TzvString name = aReader.ReadString();
    const TzvString desc = aReader.ReadString();
    TzvFieldType type;
    if (!zvFieldTypeFromName(aReader.ReadString(), type)) BadStream();
    const int32_t units = aReader.ReadInteger();
    const int32_t decPl = aReader.ReadInteger();
    const bool required = aReader.ReadBoolean();
    TzvFieldDescriptor* f = TzvFieldDescriptor::CreateField(cls, this, name, desc, type, units, decPl, required);
    // The field enters the list before its own data is read, so if that throws, FreeFields still
    // finds and frees it.
    fsdFields.push_back(f);
    f->fdNumber = i;
    f->LoadFromReader(aReader);
    // Record offsets are used without checks later: a stream whose fields do not lie back to back is refused.
    if (f->fdLength < 0 || f->fdOffset != offset) BadStream();
    offset += f->fdLength;
    // Tested after every field, so an oversized layout stops the loop early and the running offset
    // stays small.
    if (RoundUp4(offset) + BitmapBytes(int64_t{i} + 1) > zvMaxBufferSize) BadStream();
  }
  fsdLogRecLen = aReader.ReadInteger();
  fsdLogRecLenAlign = aReader.ReadInteger();
  // The bitmap may start anywhere from the end of the data to the next multiple of 4. For 13 data
  // bytes, 13 to 16 are accepted, which covers both the version 1 layout and the aligned one.
  if (fsdLogRecLen != offset || fsdLogRecLenAlign < fsdLogRecLen || fsdLogRecLenAlign > RoundUp4(fsdLogRecLen) ||
      RoundUp4(fsdLogRecLenAlign) + BitmapBytes(count) > zvMaxBufferSize)
    BadStream();
  // Streams of version 1 end before the validations flag, so it must not be read from them.
  if (version > 1 && aReader.ReadBoolean()) {
    const TzvString className = aReader.ReadString();
    TzvClassRef cls = zvFieldsValidationsDescriptorClass != nullptr
                          ? FindDescriptorClass(zvFieldsValidationsDescriptorClass, className)
                          : nullptr;
    TzvDictionaryItem* item = nullptr;
    if (cls != nullptr && cls->InheritsFrom(zvFieldsValidationsDescriptorClass)) {
      TzvObject* created = cls->CreateInstance(this);
      item = dynamic_cast<TzvDictionaryItem*>(created);
      if (item == nullptr && created != nullptr) created->Destroy();
    }
    if (item == nullptr)
      throw EzvFieldsDescriptorException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                         {std::u16string_view(u"ValidationsDescriptor"), className});
    // Stored before it is loaded, so the descriptor already owns the item if the load throws.
    fsdValidations = item;
    item->LoadFromReader(aReader);
  }
}

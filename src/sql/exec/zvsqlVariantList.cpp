/*
 * Keeps a fixed number of slots, each a pointer to an entry that is allocated on its first write
 * and freed with the list. Most setters reach their slot through SetEntry, which creates what is
 * missing; SetValueOnly, GetLocale and GetType go through Ensure and need a slot that was written
 * before. The plain readers differ in how they answer an unset slot: an error result, Null, an
 * empty variant or nil.
 */
#include "zvsqlVariantList.h"

namespace {

[[noreturn]] void zvSqlListRangeError() {
  throw ERangeError(u"Range check error");
}

} // namespace

TzvVariantList::TzvVariantList(int32_t aCapacity) {
  // Tested before the cast, which would turn a negative capacity into a huge unsigned size.
  if (aCapacity < 0) zvSqlListRangeError();
  List.assign(static_cast<size_t>(aCapacity), nullptr);
}

TzvVariantList::~TzvVariantList() {
  for (TVariantListEntry*& entry : List) {
    delete entry;
    entry = nullptr;
  }
}

TVariantListEntry& TzvVariantList::Ensure(int32_t aIndex) {
  if (aIndex < 0 || aIndex >= GetCount()) zvSqlListRangeError();
  TVariantListEntry* entry = List[static_cast<size_t>(aIndex)];
  // An unset slot inside the range is a different error from a bad index: it means the caller read
  // before writing.
  if (entry == nullptr) throw EAssertionFailed(u"Value list entry read before it was set");
  return *entry;
}

TVariantListEntry& TzvVariantList::SetEntry(int32_t aIndex) {
  if (aIndex < 0 || aIndex >= GetCount()) zvSqlListRangeError();
  // A reference to the slot itself, so that the new entry is stored in the list and not in a local
  // copy.
  TVariantListEntry*& entry = List[static_cast<size_t>(aIndex)];
  if (entry == nullptr) entry = new TVariantListEntry();
  return *entry;
}

TzvSqlListResult TzvVariantList::GetValue(int32_t aIndex, TzvVariant& aValue) {
  // Cleared before the checks, so that a failed read never leaves the caller's earlier value in
  // place.
  aValue.Clear();
  if (aIndex < 0 || aIndex >= GetCount()) return zvSqlListError;
  const TVariantListEntry* entry = List[static_cast<size_t>(aIndex)];
  if (entry == nullptr) return zvSqlListError;
  aValue = entry->V;
  return zvSqlListOk;
}

TzvVariant TzvVariantList::GetValueFast(int32_t aIndex) {
  if (aIndex < 0 || aIndex >= GetCount()) zvSqlListRangeError();
  const TVariantListEntry* entry = List[static_cast<size_t>(aIndex)];
  // An unset slot gives a default-constructed variant here, while the form with a locale gives an
  // explicit Null.
  return entry != nullptr ? entry->V : TzvVariant();
}

TzvSqlListResult TzvVariantList::GetValue(int32_t aIndex, TzvLocaleDescriptor*& aLocaleDesc, TzvVariant& aValue) {
  aValue.Clear();
  aLocaleDesc = nullptr;
  if (aIndex < 0 || aIndex >= GetCount()) return zvSqlListError;
  const TVariantListEntry* entry = List[static_cast<size_t>(aIndex)];
  if (entry == nullptr) {
    aValue = TzvVariant::Null();
    return zvSqlListOk;
  }
  aValue = entry->V;
  aLocaleDesc = entry->LocaleDesc;
  return zvSqlListOk;
}

TVariantListEntry* TzvVariantList::GetValuePtr(int32_t aIndex) {
  // The list's own count, without the interface's dispatch (no class below overrides GetCount).
  if (aIndex < 0 || static_cast<size_t>(aIndex) >= List.size()) return nullptr;
  return List[static_cast<size_t>(aIndex)];
}

TzvLocaleDescriptor* TzvVariantList::GetLocale(int32_t aIndex) {
  return Ensure(aIndex).LocaleDesc;
}

void TzvVariantList::SetValue(int32_t aIndex, const TzvVariant& aValue, TzvLocaleDescriptor* aLocaleDesc) {
  TVariantListEntry& entry = SetEntry(aIndex);
  // Type and size are left alone: on a new entry they are zvtBoolean and 0, on an old one whatever
  // was set last.
  entry.V = aValue;
  entry.LocaleDesc = aLocaleDesc;
}

void TzvVariantList::SetValue(int32_t aIndex, const TzvVariant& aValue) {
  SetEntry(aIndex).V = aValue;
}

void TzvVariantList::SetValue(int32_t aIndex, const TzvVariant& aValue, TzvLocaleDescriptor* aLocaleDesc,
                              TzvFieldType aFieldType, int32_t aSize) {
  TVariantListEntry& entry = SetEntry(aIndex);
  entry.V = aValue;
  entry.LocaleDesc = aLocaleDesc;
  entry.ValueType = aFieldType;
  entry.ValueSize = aSize;
}

TzvFieldType TzvVariantList::GetType(int32_t aIndex) {
  return Ensure(aIndex).ValueType;
}

void TzvVariantList::SetValueOnly(int32_t aIndex, const TzvVariant& aValue) {
  Ensure(aIndex).V = aValue;
}

TzvRef<IzvVariantList> CreateVariantList(int32_t aCapacity) {
  return TzvRef<IzvVariantList>(zvNew<TzvVariantList>(aCapacity).Get());
}

TzvRef<IzvTypedVariantList> CreateTypedVariantList(int32_t aCapacity) {
  return TzvRef<IzvTypedVariantList>(zvNew<TzvTypedVariantList>(aCapacity).Get());
}

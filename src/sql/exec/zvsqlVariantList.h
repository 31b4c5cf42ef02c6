// Parameter value lists: fixed-length, reference-counted lists of values. Each entry holds a variant and the locale
// descriptor that governs its comparisons; the typed form adds the field type and size of each entry. Statement
// parameters and the arguments and results of stored procedures travel in them.
//
// Index arguments count from 0. An index outside 0 .. count - 1 raises ERangeError, except in GetValuePtr (nil) and
// the two GetValue forms, which answer it as their error result. A list belongs to one statement at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "dictionary/zvsdTypes.h"
#include "zvllTypes.h"
#include "zvllVariant.h"

class TzvLocaleDescriptor;

// The error result of the two GetValue forms (0 is success).
using TzvSqlListResult = int32_t;
inline constexpr TzvSqlListResult zvSqlListOk = 0;
// An index out of range or an unset entry.
inline constexpr TzvSqlListResult zvSqlListError = -1;

// One entry, created zero-filled on its first write.
struct TVariantListEntry {
  TzvVariant V;
  TzvLocaleDescriptor* LocaleDesc = nullptr; // not owned
  TzvFieldType ValueType = TzvFieldType::zvtBoolean;
  int32_t ValueSize = 0;
};

class IzvVariantListSimple : public virtual IzvInterface {
public:
  virtual TzvSqlListResult GetValue(int32_t aIndex, TzvVariant& aValue) = 0;
};

class IzvVariantList : public IzvVariantListSimple {
public:
  using IzvVariantListSimple::GetValue;
  virtual int32_t GetCount() = 0;
  // Without the set check: only for entries the caller has set.
  virtual TzvVariant GetValueFast(int32_t aIndex) = 0;
  // A set entry's value and locale; an unset entry inside the range gives Null and nil without error.
  virtual TzvSqlListResult GetValue(int32_t aIndex, TzvLocaleDescriptor*& aLocaleDesc, TzvVariant& aValue) = 0;
  // nil out of range or unset; else the entry (its value first), valid until the list is freed.
  virtual TVariantListEntry* GetValuePtr(int32_t aIndex) = 0;
  // Every entry by index (nil where unset) and their count in aCount: what GetValuePtr gives for each index, in one
  // call. The count never changes; the array is valid until the list is freed.
  virtual TVariantListEntry* const* Entries(int32_t& aCount) = 0;
  virtual TzvLocaleDescriptor* GetLocale(int32_t aIndex) = 0;
  virtual void SetValue(int32_t aIndex, const TzvVariant& aValue, TzvLocaleDescriptor* aLocaleDesc) = 0;
  // Locale, type and size stay as they were.
  virtual void SetValue(int32_t aIndex, const TzvVariant& aValue) = 0;
};

class IzvTypedVariantList : public IzvVariantList {
public:
  using IzvVariantList::SetValue;
  virtual void SetValue(int32_t aIndex, const TzvVariant& aValue, TzvLocaleDescriptor* aLocaleDesc,
                        TzvFieldType aFieldType, int32_t aSize) = 0;
  virtual TzvFieldType GetType(int32_t aIndex) = 0;
  // Replaces only the value of a set entry.
  virtual void SetValueOnly(int32_t aIndex, const TzvVariant& aValue) = 0;
};

class TzvVariantList : public TzvInterfacedObject, public virtual IzvTypedVariantList {
public:
  explicit TzvVariantList(int32_t aCapacity);
  ~TzvVariantList() override;

  TzvSqlListResult GetValue(int32_t aIndex, TzvVariant& aValue) override;
  int32_t GetCount() override { return static_cast<int32_t>(List.size()); }
  TzvVariant GetValueFast(int32_t aIndex) override;
  TzvSqlListResult GetValue(int32_t aIndex, TzvLocaleDescriptor*& aLocaleDesc, TzvVariant& aValue) override;
  TVariantListEntry* GetValuePtr(int32_t aIndex) override;
  TVariantListEntry* const* Entries(int32_t& aCount) override {
    aCount = static_cast<int32_t>(List.size());
    return List.data();
  }
  TzvLocaleDescriptor* GetLocale(int32_t aIndex) override;
  void SetValue(int32_t aIndex, const TzvVariant& aValue, TzvLocaleDescriptor* aLocaleDesc) override;
  void SetValue(int32_t aIndex, const TzvVariant& aValue) override;
  void SetValue(int32_t aIndex, const TzvVariant& aValue, TzvLocaleDescriptor* aLocaleDesc, TzvFieldType aFieldType,
                int32_t aSize) override;
  TzvFieldType GetType(int32_t aIndex) override;
  void SetValueOnly(int32_t aIndex, const TzvVariant& aValue) override;

protected:
  TVariantListEntry& Ensure(int32_t aIndex);
  TVariantListEntry& SetEntry(int32_t aIndex);

  std::vector<TVariantListEntry*> List;
};

// The typed list: the same object; its typed operations are the ones the interface adds.
class TzvTypedVariantList : public TzvVariantList {
public:
  using TzvVariantList::TzvVariantList;
};

TzvRef<IzvVariantList> CreateVariantList(int32_t aCapacity);
TzvRef<IzvTypedVariantList> CreateTypedVariantList(int32_t aCapacity);

// Column lists of temporary and result tables before they are created (TzvSqlFieldDefList), their widening for set
// operations, and the description of one segment of an index to be made (TzvIndexFieldDef).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dictionary/zvsdKeyDescriptor.h"
#include "dictionary/zvsdTypes.h"
#include "zvllStringList.h"
#include "zvllVariant.h"
#include "zvsqlParmDef.h"

class TzvLocaleDescriptor;

// One column definition; the list owns it, with its private locale descriptor.
struct TzvSqlFieldDefProxyRec : public TzvObject {
  TzvSqlFieldDefProxyRec() = default;
  ~TzvSqlFieldDefProxyRec() override;

  TzvString fdName;
  TzvString fdDescription;
  TzvFieldType fdType = TzvFieldType::zvtBoolean;
  int32_t fdUnits = 0;
  int32_t fdDecimals = 0;
  int32_t fdIncStart = 0;
  int32_t fdIncStep = 0;
  bool fdRequired = false;
  TzvSqlDefaultType fdDefaultType = TzvSqlDefaultType::dtNull;
  TzvVariant fdDefaultValue;
  bool fdInternalField = false;
  TzvLocaleDescriptor* fdLocaleDesc = nullptr; // owned
  TzvObject* fdAggregate = nullptr;            // not owned
  TzvObject* fdExpression = nullptr;           // not owned
};

// A private copy of a locale descriptor (nil for nil).
TzvLocaleDescriptor* zvSqlCopyLocaleDesc(const TzvLocaleDescriptor* aSource);

class TzvSqlFieldDefList : public TzvObject {
public:
  TzvSqlFieldDefList();
  ~TzvSqlFieldDefList() override;

  // AutoInc start and step must be above 0 unless both are 1; string types with 0 units get 255; a name already in
  // the list raises the string list's duplicate error and leaves the list unchanged.
  void InsertField(int32_t aIndex, const TzvString& aName, const TzvString& aDescription, TzvFieldType aType,
                   int32_t aUnit, int32_t aDec, int32_t aIncStart, int32_t aIncStep, bool aRequired,
                   TzvSqlDefaultType aDefaultType, const TzvVariant& aDefaultValue, bool aHidden,
                   const TzvLocaleDescriptor* aLocaleDesc, TzvObject* aAggregate, TzvObject* aExpression);
  // The default value in its automation form (8-bit text as wide text), then InsertField at the end.
  void AddField(const TzvString& aName, const TzvString& aDescription, TzvFieldType aType, int32_t aUnit,
                int32_t aDec, int32_t aIncStart, int32_t aIncStep, bool aRequired, TzvSqlDefaultType aDefaultType,
                const TzvVariant& aDefaultValue, bool aHidden, const TzvLocaleDescriptor* aLocaleDesc,
                TzvObject* aAggregate, TzvObject* aExpression);
  // A copy of the record, with its own locale descriptor.
  void AddField(const TzvSqlFieldDefProxyRec& aFieldDef);
  // Raises EzvInternalSQLException "Column not found:"name"" for an unknown name.
  void SetRequired(const TzvString& aFieldName);
  bool FieldExists(const TzvString& aFieldName) const;
  // Widens each definition against the other list's at the same position (UNION, EXCEPT, INTERSECT); the other
  // list is not changed.
  void CoerceTypes(const TzvSqlFieldDefList& aOther);

  int32_t Count() const noexcept { return static_cast<int32_t>(FieldList.size()); }
  TzvSqlFieldDefProxyRec* GetField(int32_t aIndex) const;
  TzvSqlFieldDefProxyRec* Field(int32_t aIndex) const { return GetField(aIndex); }

private:
  std::vector<TzvSqlFieldDefProxyRec*> FieldList; // owned
  TzvFastStringListIC FieldNames;                 // sorted, duplicates refused; objects are the definitions
};

enum class TzvSqlKeyFieldDescriptorType : uint8_t { kfdtPlain, kfdtSimpleText, kfdtExtendedText };

// One segment of an index to be created.
class TzvIndexFieldDef : public TzvObject {
public:
  TzvIndexFieldDef(int32_t aFieldIndex, bool aDescending, bool aIgnoreCase, bool aIgnoreKanaType,
                   bool aIgnoreNonSpace, bool aIgnoreSymbols, bool aIgnoreWidth, uint32_t aLocale,
                   bool aUseStringSort, TzvNullBehaviour aNullBehaviour);
  // The four ignore flags and string sort from the comparison-flag bits of aFlags.
  TzvIndexFieldDef(int32_t aFieldIndex, bool aDescending, bool aIgnoreCase, uint32_t aFlags, uint32_t aLocale,
                   TzvNullBehaviour aNullBehaviour);

  // Extended text for a locale other than none and the system default or any flag; simple text for ignore case
  // alone; else plain.
  TzvSqlKeyFieldDescriptorType DescriptorTypeNeeded() const noexcept;

  int32_t ifdFieldIndex;
  bool ifdDescending;
  bool ifdIgnoreCase;
  bool ifdIgnoreKanaType;
  bool ifdIgnoreNonSpace;
  bool ifdIgnoreSymbols;
  bool ifdIgnoreWidth;
  uint32_t ifdLocale;
  bool ifdUseStringSort;
  TzvNullBehaviour ifdNullBehaviour;
};

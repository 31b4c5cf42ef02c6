// Column-to-column equality straight on the record buffers, without building values, for comparison predicates that
// join two plain columns of one type (= and <>). Also TzvSqlCompareFlags, the node that carries the collation
// options of a CAST or a column definition.
#pragma once

#include <cstdint>

#include "zvsqlBase.h"

// What a native comparer reads of a field in the current record: its type, its buffer, its Null flag and its
// locale. The field proxy of the data-access layer answers it.
class IzvSqlNativeField {
public:
  virtual ~IzvSqlNativeField() = default;
  virtual TzvFieldType NativeFieldType() const = 0;
  virtual const uint8_t* NativeBuffer() const = 0;
  virtual bool NativeIsNull() const = 0;
  virtual const TzvLocaleDescriptor* NativeLocale() const = 0;
};

class TzvSqlNativeComparer : public TzvObject {
public:
  TzvSqlNativeComparer(const IzvSqlNativeField* aF1, const IzvSqlNativeField* aF2) noexcept : F1(aF1), F2(aF2) {}
  // tsbUnknown when either field is Null, tsbTrue when the buffers hold equal values, else tsbFalse.
  TzvSqlTriStateBool Compare() const {
    if (F1->NativeIsNull() || F2->NativeIsNull()) return TzvSqlTriStateBool::tsbUnknown;
    return BuffersEqual(F1->NativeBuffer(), F2->NativeBuffer()) ? TzvSqlTriStateBool::tsbTrue
                                                                : TzvSqlTriStateBool::tsbFalse;
  }

protected:
  virtual bool BuffersEqual(const uint8_t* aB1, const uint8_t* aB2) const = 0;
  const IzvSqlNativeField* F1;
  const IzvSqlNativeField* F2;
};

#define ZV_SQL_NATIVE_COMPARER(Name)                                                                                   \
  class Name : public TzvSqlNativeComparer {                                                                           \
  public:                                                                                                              \
    using TzvSqlNativeComparer::TzvSqlNativeComparer;                                                                  \
                                                                                                                       \
  protected:                                                                                                           \
    bool BuffersEqual(const uint8_t* aB1, const uint8_t* aB2) const override;                                         \
  };

ZV_SQL_NATIVE_COMPARER(TzvSqlBooleanComparer)
ZV_SQL_NATIVE_COMPARER(TzvSqlCharComparer)
ZV_SQL_NATIVE_COMPARER(TzvSqlWideCharComparer)
ZV_SQL_NATIVE_COMPARER(TzvSqlByteComparer)
ZV_SQL_NATIVE_COMPARER(TzvSqlWord16Comparer)
ZV_SQL_NATIVE_COMPARER(TzvSqlWord32Comparer)
ZV_SQL_NATIVE_COMPARER(TzvSqlInt8Comparer)
ZV_SQL_NATIVE_COMPARER(TzvSqlInt16Comparer)
ZV_SQL_NATIVE_COMPARER(TzvSqlInt32Comparer)
ZV_SQL_NATIVE_COMPARER(TzvSqlInt64Comparer)
ZV_SQL_NATIVE_COMPARER(TzvSqlShortStringComparer)
ZV_SQL_NATIVE_COMPARER(TzvSqlNullStringComparer)
ZV_SQL_NATIVE_COMPARER(TzvSqlWideStringComparer)
#undef ZV_SQL_NATIVE_COMPARER

// A new comparer for the two fields by F1's type; nil when the type has none, or for text fields (ShortString,
// NullString, WideString) unless neither has a locale: under a collation, texts with different units can be equal.
// The caller owns it (Free).
TzvSqlNativeComparer* GetNativeComparer(const IzvSqlNativeField* aF1, const IzvSqlNativeField* aF2);

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCompareFlags

class TzvSqlCompareFlags : public TzvSqlNode {
public:
  ZV_SQL_NODE(TzvSqlCompareFlags)
  explicit TzvSqlCompareFlags(TzvSqlNode* aParent) : TzvSqlNode(aParent) {}

  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  // " IGNORE KANA TYPE", " IGNORE NON-SPACE", " IGNORE SYMBOLS", " IGNORE WIDTH", " USE STRING SORT" as set.
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback&, void*, bool) override {}
  // Five Booleans: IgnoreKanaType, IgnoreNonSpace, IgnoreSymbols, IgnoreWidth, UseStringSort.
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  bool FIgnoreSymbols = false;
  bool FIgnoreNonSpace = false;
  bool FIgnoreWidth = false;
  bool FIgnoreKanaType = false;
  bool FUseStringSort = false;
};

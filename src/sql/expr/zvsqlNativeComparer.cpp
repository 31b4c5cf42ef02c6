/*
 * Tests two columns for equal values on their raw record bytes, and implements the node that
 * carries the collation options. GetNativeComparer picks a comparer class from the first field's
 * type; Compare settles Null and then hands both field buffers to the BuffersEqual bodies here.
 * These therefore see no Null field, and they rely on both buffers having the layout of that one
 * type. The compare flags share no state with the comparers.
 */
#include "zvsqlNativeComparer.h"

#include <cstring>

#include "zvsdLocaleDescriptor.h"
#include "zvsqlStream.h"

namespace {

// Serves integers and character units, where equal values have equal bytes, so T supplies just the
// width and its sign plays no part. memcmp also accepts buffers that are not aligned for T.
template <class T> bool zvNativeEqual(const uint8_t* aB1, const uint8_t* aB2) noexcept {
  return std::memcmp(aB1, aB2, sizeof(T)) == 0;
}

// Texts are equal byte for byte exactly when they compare equal only without a collation: a collator calls texts
// equal that differ in their units (ignorable characters, canonical equivalents, and the ignore flags), so fields
// with a locale get no native comparer.
bool zvBinaryTextFields(const TzvLocaleDescriptor* aA, const TzvLocaleDescriptor* aB) {
  return (aA == nullptr || aA->Locale() == 0) && (aB == nullptr || aB->Locale() == 0);
}

} // namespace

// Two bytes match when they are the same or share a set bit, so different ways of storing true can
// match: 0x01 and 0xFF share bit 0. A zero byte shares no bit with anything and matches just
// another zero.
bool TzvSqlBooleanComparer::BuffersEqual(const uint8_t* aB1, const uint8_t* aB2) const {
  return *aB1 == *aB2 || (*aB1 & *aB2) != 0;
}
bool TzvSqlCharComparer::BuffersEqual(const uint8_t* aB1, const uint8_t* aB2) const {
  return zvNativeEqual<uint8_t>(aB1, aB2);
}
bool TzvSqlWideCharComparer::BuffersEqual(const uint8_t* aB1, const uint8_t* aB2) const {
  return zvNativeEqual<uint16_t>(aB1, aB2);
}
bool TzvSqlByteComparer::BuffersEqual(const uint8_t* aB1, const uint8_t* aB2) const {
  return zvNativeEqual<uint8_t>(aB1, aB2);
}
bool TzvSqlWord16Comparer::BuffersEqual(const uint8_t* aB1, const uint8_t* aB2) const {
  return zvNativeEqual<uint16_t>(aB1, aB2);
}
bool TzvSqlWord32Comparer::BuffersEqual(const uint8_t* aB1, const uint8_t* aB2) const {
  return zvNativeEqual<uint32_t>(aB1, aB2);
}
bool TzvSqlInt8Comparer::BuffersEqual(const uint8_t* aB1, const uint8_t* aB2) const {
  return zvNativeEqual<int8_t>(aB1, aB2);
}
bool TzvSqlInt16Comparer::BuffersEqual(const uint8_t* aB1, const uint8_t* aB2) const {
  return zvNativeEqual<int16_t>(aB1, aB2);
}
bool TzvSqlInt32Comparer::BuffersEqual(const uint8_t* aB1, const uint8_t* aB2) const {
  return zvNativeEqual<int32_t>(aB1, aB2);
}
bool TzvSqlInt64Comparer::BuffersEqual(const uint8_t* aB1, const uint8_t* aB2) const {
  return zvNativeEqual<int64_t>(aB1, aB2);
}
// The length is taken from the first buffer alone, yet unequal lengths are caught because the
// length byte is compared too: 2,'A','B' against 3,'A','B','C' differs at once. Bytes behind the
// text are ignored.
bool TzvSqlShortStringComparer::BuffersEqual(const uint8_t* aB1, const uint8_t* aB2) const {
  // The length byte, then as many bytes as it says.
  return std::memcmp(aB1, aB2, size_t(*aB1) + 1) == 0;
}
// Testing one buffer for the terminator is enough, since both bytes are known to be equal by then.
// Leftovers behind the terminator do not count, as they would in a memcmp over the whole field.
bool TzvSqlNullStringComparer::BuffersEqual(const uint8_t* aB1, const uint8_t* aB2) const {
  for (;; ++aB1, ++aB2) {
    if (*aB1 != *aB2) return false;
    if (*aB1 == 0) return true;
  }
}
// The units are copied out with memcpy because a field may start at an odd address in the record.
bool TzvSqlWideStringComparer::BuffersEqual(const uint8_t* aB1, const uint8_t* aB2) const {
  for (;; aB1 += 2, aB2 += 2) {
    uint16_t u1, u2;
    std::memcpy(&u1, aB1, 2);
    std::memcpy(&u2, aB2, 2);
    if (u1 != u2) return false;
    if (u1 == 0) return true;
  }
}

// The type of aF2 is not looked at, so the caller must pass two fields of the same type.
TzvSqlNativeComparer* GetNativeComparer(const IzvSqlNativeField* aF1, const IzvSqlNativeField* aF2) {
  switch (aF1->NativeFieldType()) {
  case TzvFieldType::zvtBoolean:
    return new TzvSqlBooleanComparer(aF1, aF2);
  case TzvFieldType::zvtChar:
    return new TzvSqlCharComparer(aF1, aF2);
  case TzvFieldType::zvtWideChar:
    return new TzvSqlWideCharComparer(aF1, aF2);
  case TzvFieldType::zvtByte:
    return new TzvSqlByteComparer(aF1, aF2);
  case TzvFieldType::zvtWord16:
    return new TzvSqlWord16Comparer(aF1, aF2);
  case TzvFieldType::zvtWord32:
  case TzvFieldType::zvtAutoInc:
  case TzvFieldType::zvtRecRev:
    return new TzvSqlWord32Comparer(aF1, aF2);
  case TzvFieldType::zvtInt8:
    return new TzvSqlInt8Comparer(aF1, aF2);
  case TzvFieldType::zvtInt16:
    return new TzvSqlInt16Comparer(aF1, aF2);
  case TzvFieldType::zvtInt32:
    return new TzvSqlInt32Comparer(aF1, aF2);
  case TzvFieldType::zvtInt64:
  case TzvFieldType::zvtRefNr:
    return new TzvSqlInt64Comparer(aF1, aF2);
  case TzvFieldType::zvtShortString:
    if (!zvBinaryTextFields(aF1->NativeLocale(), aF2->NativeLocale())) return nullptr;
    return new TzvSqlShortStringComparer(aF1, aF2);
  case TzvFieldType::zvtNullString:
    if (!zvBinaryTextFields(aF1->NativeLocale(), aF2->NativeLocale())) return nullptr;
    return new TzvSqlNullStringComparer(aF1, aF2);
  case TzvFieldType::zvtWideString:
    if (!zvBinaryTextFields(aF1->NativeLocale(), aF2->NativeLocale())) return nullptr;
    return new TzvSqlWideStringComparer(aF1, aF2);
  // Double ends here, among others: 0.0 and -0.0 are equal but differ in their bytes.
  default:
    return nullptr;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCompareFlags

void TzvSqlCompareFlags::Assign(const TzvSqlNode& aSource) {
  const auto* s = dynamic_cast<const TzvSqlCompareFlags*>(&aSource);
  if (s == nullptr) RaiseNotCompatible(aSource);
  FIgnoreSymbols = s->FIgnoreSymbols;
  FIgnoreNonSpace = s->FIgnoreNonSpace;
  FIgnoreWidth = s->FIgnoreWidth;
  FIgnoreKanaType = s->FIgnoreKanaType;
  FUseStringSort = s->FUseStringSort;
}

bool TzvSqlCompareFlags::Equals(const TzvSqlNode* aNode) const {
  const auto* s = dynamic_cast<const TzvSqlCompareFlags*>(aNode);
  return s != nullptr && s->FIgnoreSymbols == FIgnoreSymbols && s->FIgnoreNonSpace == FIgnoreNonSpace &&
         s->FIgnoreWidth == FIgnoreWidth && s->FIgnoreKanaType == FIgnoreKanaType && s->FUseStringSort == FUseStringSort;
}

// Each piece brings its own leading blank, so the result can be appended to other text as it is;
// with no flag set it is empty.
TzvString TzvSqlCompareFlags::ToString() const {
  TzvString text;
  if (FIgnoreKanaType) text += u" IGNORE KANA TYPE";
  if (FIgnoreNonSpace) text += u" IGNORE NON-SPACE";
  if (FIgnoreSymbols) text += u" IGNORE SYMBOLS";
  if (FIgnoreWidth) text += u" IGNORE WIDTH";
  if (FUseStringSort) text += u" USE STRING SORT";
  return text;
}

void TzvSqlCompareFlags::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteBool(FIgnoreKanaType);
  aStream.WriteBool(FIgnoreNonSpace);
  aStream.WriteBool(FIgnoreSymbols);
  aStream.WriteBool(FIgnoreWidth);
  aStream.WriteBool(FUseStringSort);
}

// The stream holds no names for the flags. The order must match SaveToStream, or a value would
// land in the wrong flag without an error.
void TzvSqlCompareFlags::LoadFromStream(TzvSqlPSMReader& aStream) {
  FIgnoreKanaType = aStream.ReadBool();
  FIgnoreNonSpace = aStream.ReadBool();
  FIgnoreSymbols = aStream.ReadBool();
  FIgnoreWidth = aStream.ReadBool();
  FUseStringSort = aStream.ReadBool();
}

/*
 * Evaluates filter conditions held as a compact binary block: a header, a tree of nodes linked by
 * 16-bit offsets, and an area of literals. A descriptor checks the block when it takes it, trims
 * it to its stated size, and can be written to and rebuilt from a stream. An engine made from a
 * descriptor collects the field names once, then walks the tree for each buffer given to
 * MatchesBuffer and fetches field values from the fields source. The walk itself does no bounds
 * tests, so zvCheckCANExpr must have accepted the block first. Operands travel as TzvOperand views
 * that point into the block or at field data.
 */
#include "zvsdFilterEngineExpression.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "zvllConst.h"
#include "zvllExceptionData.h"
#include "zvllLocale.h"
#include "zvllOSError.h"
#include "zvllUtils.h"
#include "zvsdFmtBcd.h"

namespace {

TzvBaseFilterEngine* CreateExpressionEngine(TzvBaseFilterDescriptor* aDescriptor, IzvFieldsSource* aFieldsSource) {
  return new TzvSimpleExpressionFilterEngine(aDescriptor, aFieldsSource);
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvBaseSimpleExpressionFilterDescriptor, TzvFilterDescriptorClassInfo,
                    (u"TzvBaseSimpleExpressionFilterDescriptor", &TzvBaseFilterDescriptor::zvClassInfo, nullptr));
// The base class above registers no stream factory; this class hands over CreateFromStreamData,
// which expects the stream to stand at the version byte.
ZV_DEFINE_CLASSINFO(TzvSimpleExpressionFilterDescriptor, TzvFilterDescriptorClassInfo,
                    (u"TzvSimpleExpressionFilterDescriptor", &TzvBaseSimpleExpressionFilterDescriptor::zvClassInfo,
                     &TzvSimpleExpressionFilterDescriptor::CreateFromStreamData));
ZV_DEFINE_CLASSINFO(TzvSimpleExpressionFilterEngine, TzvFilterEngineClassInfo,
                    (u"TzvSimpleExpressionFilterEngine", &TzvBaseFilterEngine::zvClassInfo, &CreateExpressionEngine));

namespace {

using T = TzvFieldType;

// Builds the value byte by byte, so the block is read as little-endian on any host and the pointer
// needs no alignment: bytes 0x2C, 0x01 give 300.
inline uint16_t ExprRd16(const uint8_t* p) noexcept {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t ExprRd32(const uint8_t* p) noexcept {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
// Copies instead of casting the pointer, because literals and field data may sit at unaligned
// addresses. Unlike the ExprRd helpers it reads in the host's byte order.
template <class V> inline V RdAs(const void* p) noexcept {
  V v;
  std::memcpy(&v, p, sizeof(V));
  return v;
}

[[noreturn]] void RaiseInvalidFilter() {
  throw EzvSimpleExpressionFilterDescriptorException(zvrcInvalidFilter);
}

// Bytes of 16-bit fields after a node's 8-byte head.
size_t NodeFieldBytes(uint32_t aClass) noexcept {
  // These sizes must agree with the reads in CheckNode, CollectFieldNames and Eval. A binary node
  // holds two child offsets (4 bytes); a compare node holds a case flag, a partial length and two
  // child offsets (8 bytes).
  switch (aClass) {
  case zvnodeUnary:
    return 2;
  case zvnodeBinary:
    return 4;
  case zvnodeCompare:
    return 8;
  case zvnodeField:
    return 4;
  case zvnodeConst:
    return 6;
  case zvnodeContinue:
    return 2;
  default:
    return 0;
  }
}

// The bytes a constant of a fixed-size literal type needs (0: no fixed need).
size_t LiteralMinSize(uint16_t aType) noexcept {
  switch (aType) {
  case zvfldDate:
  case zvfldInt32:
  case zvfldTime:
  case zvfldUInt32:
  case zvfldSingle:
    return 4;
  case zvfldBool:
  case zvfldInt16:
  case zvfldUInt16:
  // For Unicode and BCD literals 2 bytes just cover the leading length information; CheckNode then
  // tests the full need from the data itself.
  case zvfldUnicode:
  case zvfldBCD:
    return 2;
  case zvfldFloat:
  case zvfldTimeStamp:
  case zvfldInt64:
    return 8;
  case zvfldFloatIEEE:
    return 10;
  default:
    return 0;
  }
}

// A checked view of an expression block.
struct TzvExprBlock {
  const uint8_t* base = nullptr;
  size_t size = 0;
  // Both starts count from base, while offsets stored in nodes count from one of these starts.
  // With nodeStart 10, a child offset of 12 means byte 22 of the block.
  size_t nodeStart = 0;
  size_t literalStart = 0;

  // Neither accessor tests its range, so the offset must come from a node that CheckNode has
  // accepted.
  const uint8_t* Node(uint32_t aOffset) const noexcept { return base + nodeStart + aOffset; }
  const uint8_t* Literal(uint32_t aOffset) const noexcept { return base + literalStart + aOffset; }
};

// Reads the total size at byte 2, the node start at byte 6 and the literal start at byte 8. A
// buffer longer than the total is accepted, and the view is limited to the total.
TzvExprBlock ParseHeader(const uint8_t* aBlock, size_t aSize) {
  TzvExprBlock b;
  if (aSize < 10) RaiseInvalidFilter();
  const size_t total = ExprRd16(aBlock + 2);
  if (total < 10 || total > aSize) RaiseInvalidFilter();
  b.base = aBlock;
  b.size = total;
  b.nodeStart = ExprRd16(aBlock + 6);
  b.literalStart = ExprRd16(aBlock + 8);
  // The node area must begin after the 10 header bytes and hold at least one byte, whereas the
  // literal area may be empty and start exactly at the end.
  if (b.nodeStart < 10 || b.nodeStart >= total || b.literalStart > total) RaiseInvalidFilter();
  return b;
}

// Walks the tree as the evaluator would and raises on the first node or literal that does not fit.
// The visit counter is shared by the whole walk, the depth belongs to one path.
void CheckNode(const TzvExprBlock& b, uint32_t aOffset, int32_t aDepth, int32_t& aVisits) {
  // Offsets may point back to an earlier node, so the depth limit is what ends a cycle. The visit
  // limit covers shared children: a chain of binary nodes whose two offsets name the same child
  // doubles the visits at each level.
  if (aDepth > zvcMaxFilterDepth || ++aVisits > zvcMaxFilterNodeVisits) RaiseInvalidFilter();
  const size_t pos = b.nodeStart + aOffset;
  // The class and operator, 8 bytes, must fit before the class can be read; only then is the size
  // of the remaining fields known. The sums are made of 16-bit parts in size_t and cannot wrap.
  if (pos + 8 > b.size) RaiseInvalidFilter();
  const uint8_t* node = b.base + pos;
  const uint32_t cls = ExprRd32(node);
  if (pos + 8 + NodeFieldBytes(cls) > b.size) RaiseInvalidFilter();
  const uint8_t* f = node + 8;
  switch (cls) {
  case zvnodeUnary:
    CheckNode(b, ExprRd16(f), aDepth + 1, aVisits);
    break;
  case zvnodeBinary:
    CheckNode(b, ExprRd16(f), aDepth + 1, aVisits);
    CheckNode(b, ExprRd16(f + 2), aDepth + 1, aVisits);
    break;
  case zvnodeCompare:
    CheckNode(b, ExprRd16(f + 4), aDepth + 1, aVisits);
    CheckNode(b, ExprRd16(f + 6), aDepth + 1, aVisits);
    break;
  case zvnodeField: {
    // The name: zero-terminated inside the block.
    const size_t name = b.literalStart + ExprRd16(f + 2);
    // The zero must lie inside the block because CollectFieldNames later takes the length with
    // strlen.
    if (name >= b.size || std::memchr(b.base + name, 0, b.size - name) == nullptr) RaiseInvalidFilter();
    break;
  }
  case zvnodeConst: {
    const uint16_t type = ExprRd16(f);
    const size_t size = ExprRd16(f + 2);
    const size_t at = b.literalStart + ExprRd16(f + 4);
    // Two separate conditions: the literal must end inside the block, and its stated size must be
    // enough for the fixed-width read that its type causes during evaluation.
    if (at + size > b.size || size < LiteralMinSize(type)) RaiseInvalidFilter();
    const uint8_t* data = b.base + at;
    // The first two bytes give the text length in bytes, which must fit behind them. TextValue
    // relies on this and does not look at the literal's size again.
    if (type == zvfldUnicode && size_t(2) + ExprRd16(data) > size) RaiseInvalidFilter();
    // The first byte is the digit count; digits take half a byte each after a 2-byte head. Five
    // digits need (5 + 1) / 2 + 2 = 5 bytes.
    if (type == zvfldBCD && (data[0] > 64 || size_t((data[0] + 1) / 2 + 2) > size)) RaiseInvalidFilter();
    break;
  }
  // A continue node has no child or literal to follow, and its own 2 bytes were covered above.
  // Unknown classes pass the check as well and evaluate to false.
  default:
    break;
  }
}

// ---- evaluation ----------------------------------------------------------------------------------------------------

enum class TzvFamily : uint8_t { String, Int, Float, Date, Bool, Bytes };

// An evaluated operand: a literal type of the block (constants, comparison results) or a field type.
struct TzvOperand {
  // Decides how type is read: true means a zvfld literal code, false a TzvFieldType. The two
  // numberings must not be mixed, so test this before using type.
  bool logical = true;
  uint16_t type = 0;
  int32_t size = 0;
  const uint8_t* data = nullptr;
  uint16_t codePage = 0;
  // Conversions dereference data without a test, so they may be called only when this is false.
  bool isNull = true;
  // Backing store for SetBool, which makes data point into this same object. Copying such an
  // operand would leave the copy pointing at the original, so operands are passed by reference.
  uint16_t boolStore = 0;

  void SetBool(bool aValue) noexcept {
    logical = true;
    type = zvfldBool;
    size = 2;
    boolStore = aValue ? 1 : 0;
    data = reinterpret_cast<const uint8_t*>(&boolStore);
    isNull = false;
  }
  TzvFieldType FieldType() const noexcept { return static_cast<TzvFieldType>(type); }
};

// The family of the left operand chooses the comparison in CompareValues, and the family of the
// right one decides whether it can take part.
TzvFamily FamilyOf(const TzvOperand& v) noexcept {
  if (v.logical) {
    switch (v.type) {
    case zvfldZString:
    case zvfldUnicode:
      return TzvFamily::String;
    case zvfldInt16:
    case zvfldInt32:
    case zvfldUInt16:
    case zvfldUInt32:
    case zvfldInt64:
      return TzvFamily::Int;
    case zvfldFloat:
    case zvfldFloatIEEE:
    case zvfldBCD:
    case zvfldSingle:
      return TzvFamily::Float;
    case zvfldDate:
    case zvfldTime:
    case zvfldTimeStamp:
      return TzvFamily::Date;
    case zvfldBool:
      return TzvFamily::Bool;
    default:
      return TzvFamily::Bytes;
    }
  }
  switch (v.FieldType()) {
  case T::zvtChar:
  case T::zvtWideChar:
  case T::zvtShortString:
  case T::zvtNullString:
  case T::zvtWideString:
  // GUID fields count as text because TextValue turns them into their string form, so they can be
  // compared with a string constant.
  case T::zvtGuid:
    return TzvFamily::String;
  case T::zvtByte:
  case T::zvtWord16:
  case T::zvtWord32:
  case T::zvtInt8:
  case T::zvtInt16:
  case T::zvtInt32:
  case T::zvtInt64:
  case T::zvtAutoInc:
  case T::zvtRecRev:
  case T::zvtRefNr:
    return TzvFamily::Int;
  case T::zvtSingle:
  case T::zvtDouble:
  case T::zvtExtended:
  case T::zvtCurrency:
  case T::zvtBCD:
  case T::zvtFmtBCD:
    return TzvFamily::Float;
  case T::zvtDate:
  case T::zvtTime:
  case T::zvtDateTime:
  case T::zvtInterval:
    return TzvFamily::Date;
  case T::zvtBoolean:
    return TzvFamily::Bool;
  default:
    return TzvFamily::Bytes;
  }
}

// The byte size of an operand's data for the byte comparison.
size_t ByteSize(const TzvOperand& v) noexcept {
  // A field without data counts as zero bytes, which keeps the byte comparison from touching a
  // null pointer.
  if (v.data == nullptr) return 0;
  if (v.logical) return static_cast<size_t>(v.size);
  switch (v.FieldType()) {
  case T::zvtBoolean:
  case T::zvtChar:
  case T::zvtByte:
  case T::zvtInt8:
    return 1;
  case T::zvtWideChar:
  case T::zvtWord16:
  case T::zvtInt16:
    return 2;
  case T::zvtWord32:
  case T::zvtInt32:
  case T::zvtAutoInc:
  case T::zvtRecRev:
  case T::zvtSingle:
  case T::zvtDate:
  case T::zvtTime:
    return 4;
  case T::zvtInt64:
  case T::zvtRefNr:
  case T::zvtDouble:
  case T::zvtCurrency:
  case T::zvtBCD:
  case T::zvtDateTime:
  case T::zvtInterval:
  case T::zvtBlob:
  case T::zvtBlobMemo:
  case T::zvtBlobGraphic:
  case T::zvtBlobWideMemo:
    return 8;
  case T::zvtExtended:
    return 10;
  case T::zvtGuid:
    return 16;
  case T::zvtWideString:
    // The size of a wide string field counts 16-bit units, hence the doubling: 20 units are 40
    // bytes.
    return static_cast<size_t>(v.size) * 2;
  default:
    return v.size > 0 ? static_cast<size_t>(v.size) : 0;
  }
}

long double BcdValue(const uint8_t* aData) {
  // BCD conversion is supplied through a hook. Without one, a filter that needs a BCD value raises
  // instead of quietly not matching.
  if (BcdToExtendedHook == nullptr) throw EzvSimpleExpressionFilterEngineException(zvrcCapabilityNotSupported);
  return BcdToExtendedHook(aData);
}

// The value as a signed 64-bit integer (Int family, exact) or an extended float (the other numeric families).
bool IntValue(const TzvOperand& v, int64_t& aValue) noexcept {
  // The operand must not be null. On false aValue is left unchanged, so callers can go on to try
  // another conversion.
  const uint8_t* d = v.data;
  if (v.logical) {
    switch (v.type) {
    case zvfldInt16:
      aValue = RdAs<int16_t>(d);
      return true;
    case zvfldInt32:
      aValue = RdAs<int32_t>(d);
      return true;
    case zvfldUInt16:
      aValue = RdAs<uint16_t>(d);
      return true;
    // Unsigned values are widened without a sign: 0xFFFFFFFF becomes 4,294,967,295 and not -1, so
    // it still compares as greater than any positive 32-bit value below it.
    case zvfldUInt32:
      aValue = RdAs<uint32_t>(d);
      return true;
    case zvfldInt64:
      aValue = RdAs<int64_t>(d);
      return true;
    default:
      return false;
    }
  }
  switch (v.FieldType()) {
  case T::zvtByte:
    aValue = d[0];
    return true;
  case T::zvtInt8:
    aValue = static_cast<int8_t>(d[0]);
    return true;
  case T::zvtWord16:
    aValue = RdAs<uint16_t>(d);
    return true;
  case T::zvtInt16:
    aValue = RdAs<int16_t>(d);
    return true;
  case T::zvtWord32:
  case T::zvtAutoInc:
  case T::zvtRecRev:
    aValue = RdAs<uint32_t>(d);
    return true;
  case T::zvtInt32:
    aValue = RdAs<int32_t>(d);
    return true;
  case T::zvtInt64:
  case T::zvtRefNr:
    aValue = RdAs<int64_t>(d);
    return true;
  default:
    return false;
  }
}

// Milliseconds of a Date-family value: days x 86,400,000, times + 693,594 days, the rest as stored.
bool DateValue(const TzvOperand& v, double& aValue) noexcept {
  constexpr double cMsPerDay = 86400000.0;
  // This is 693,594 x 86,400,000. It puts a bare time on a fixed day so that it shares one scale
  // with dates and time stamps: one hour, 3,600,000 ms, becomes 59,926,525,200,000.
  constexpr double cTimeBase = 59926521600000.0;
  const uint8_t* d = v.data;
  if (v.logical) {
    switch (v.type) {
    case zvfldDate:
      aValue = RdAs<int32_t>(d) * cMsPerDay;
      return true;
    case zvfldTime:
      aValue = RdAs<int32_t>(d) + cTimeBase;
      return true;
    case zvfldTimeStamp:
      aValue = RdAs<double>(d);
      return true;
    default:
      return false;
    }
  }
  switch (v.FieldType()) {
  case T::zvtDate:
    aValue = RdAs<int32_t>(d) * cMsPerDay;
    return true;
  case T::zvtTime:
    aValue = RdAs<int32_t>(d) + cTimeBase;
    return true;
  case T::zvtDateTime:
  case T::zvtInterval:
    aValue = RdAs<double>(d);
    return true;
  default:
    return false;
  }
}

// A Boolean literal is two bytes wide, a Boolean field one byte; any nonzero content counts as
// true. Other types return false and leave aValue alone.
bool BoolValue(const TzvOperand& v, bool& aValue) noexcept {
  if (v.logical && v.type == zvfldBool) {
    aValue = RdAs<uint16_t>(v.data) != 0;
    return true;
  }
  if (!v.logical && v.FieldType() == T::zvtBoolean) {
    aValue = v.data[0] != 0;
    return true;
  }
  return false;
}

bool FloatValue(const TzvOperand& v, long double& aValue) {
  const uint8_t* d = v.data;
  int64_t i = 0;
  double ms = 0;
  bool b = false;
  // The narrower conversions are tried first, so integers, dates (as milliseconds) and Booleans
  // (as 0 or 1) also become floats. Only the true floating and BCD types are left for the switches
  // below.
  if (IntValue(v, i)) {
    aValue = static_cast<long double>(i);
    return true;
  }
  if (DateValue(v, ms)) {
    aValue = ms;
    return true;
  }
  if (BoolValue(v, b)) {
    aValue = b ? 1 : 0;
    return true;
  }
  if (v.logical) {
    switch (v.type) {
    case zvfldFloat:
      aValue = RdAs<double>(d);
      return true;
    case zvfldFloatIEEE: {
      // The stored value has 10 bytes, while a long double usually occupies more. It is cleared
      // first so that the bytes not copied are defined; the first ten are expected to be in the
      // x87 extended layout.
      long double x = 0;
      std::memcpy(&x, d, 10);
      aValue = x;
      return true;
    }
    case zvfldSingle:
      aValue = RdAs<float>(d);
      return true;
    case zvfldBCD:
      aValue = BcdValue(d);
      return true;
    default:
      return false;
    }
  }
  switch (v.FieldType()) {
  case T::zvtSingle:
    aValue = RdAs<float>(d);
    return true;
  case T::zvtDouble:
    aValue = RdAs<double>(d);
    return true;
  case T::zvtExtended: {
    long double x = 0;
    std::memcpy(&x, d, 10);
    aValue = x;
    return true;
  }
  // Both types are stored as a 64-bit integer scaled by 10,000: 12,345 stands for 1.2345.
  case T::zvtCurrency:
  case T::zvtBCD:
    aValue = static_cast<long double>(RdAs<int64_t>(d)) / 10000.0L;
    return true;
  case T::zvtFmtBCD:
    aValue = BcdValue(d);
    return true;
  default:
    return false;
  }
}

// Any numeric operand as a 64-bit integer (a float truncated; NaN or out of range cannot convert).
bool AsInt64(const TzvOperand& v, int64_t& aValue) {
  if (IntValue(v, aValue)) return true;
  long double x = 0;
  // The cast below is undefined for values outside the int64 range. The upper limit is 2^63 itself
  // and is excluded, being one more than the largest int64; the lower limit -2^63 is representable
  // and allowed.
  if (!FloatValue(v, x) || !std::isfinite(x) || x >= 9223372036854775808.0L || x < -9223372036854775808.0L)
    return false;
  aValue = static_cast<int64_t>(x);
  return true;
}

// A number that is not a date is taken directly as milliseconds, so it meets the left side on the
// scale of DateValue.
bool AsMs(const TzvOperand& v, double& aValue) {
  if (DateValue(v, aValue)) return true;
  long double x = 0;
  if (!FloatValue(v, x)) return false;
  aValue = static_cast<double>(x);
  return true;
}

template <class V> int ExprSign(V a, V b) noexcept {
  return a < b ? -1 : (b < a ? 1 : 0);
}

TzvString Text8(const uint8_t* aData, size_t aLen, uint16_t aCodePage) {
  TzvString out;
  // An empty text needs no conversion, so it cannot end in the error raised below.
  if (aLen == 0) return out;
  if (!zvCodePageToString(std::string_view(reinterpret_cast<const char*>(aData), aLen), aCodePage, out))
    zvRaiseLastOSError(u"ConvertStringValue", zvrcOSError);
  return out;
}

TzvString Text16(const uint8_t* aData, size_t aUnits) {
  TzvString out(aUnits, u'\0');
  if (aUnits > 0) std::memcpy(out.data(), aData, aUnits * 2);
  return out;
}

// Counts units up to the first zero unit, but at most aMax, so a text that fills its field without
// a terminator is still read within bounds.
size_t ExprWideLen(const uint8_t* aData, size_t aMax) noexcept {
  size_t n = 0;
  while (n < aMax && (aData[n * 2] | aData[n * 2 + 1]) != 0)
    ++n;
  return n;
}

// The operand as UTF-16 text; False for a type that is not text.
bool TextValue(const TzvOperand& v, int32_t aFieldUnits, TzvString& aText) {
  const uint8_t* d = v.data;
  // A negative size is treated as zero before it becomes unsigned; otherwise it would turn into a
  // huge length.
  const size_t size = v.size > 0 ? static_cast<size_t>(v.size) : 0;
  if (v.logical) {
    if (v.type == zvfldZString) {
      // The text ends at the first zero byte or, if there is none, at the size, so no terminator
      // is required.
      const void* z = std::memchr(d, 0, size);
      aText = Text8(d, z != nullptr ? static_cast<const uint8_t*>(z) - d : size, v.codePage);
      return true;
    }
    if (v.type == zvfldUnicode) {
      // The prefix counts bytes and Text16 wants units: a prefix of 10 gives 5 characters,
      // starting after the 2 prefix bytes.
      aText = Text16(d + 2, ExprRd16(d) / 2);
      return true;
    }
    return false;
  }
  switch (v.FieldType()) {
  case T::zvtChar:
    aText = Text8(d, size, v.codePage);
    return true;
  case T::zvtShortString:
    // A damaged length byte never reaches past the field.
    aText = Text8(d, aFieldUnits >= 0 && size > static_cast<size_t>(aFieldUnits) ? aFieldUnits : size, v.codePage);
    return true;
  case T::zvtNullString: {
    const void* z = std::memchr(d, 0, size);
    aText = Text8(d, z != nullptr ? static_cast<const uint8_t*>(z) - d : size, v.codePage);
    return true;
  }
  case T::zvtWideChar:
    aText = Text16(d, 1);
    return true;
  case T::zvtWideString:
    aText = Text16(d, ExprWideLen(d, size));
    return true;
  case T::zvtGuid: {
    TzvGuid g;
    std::memcpy(&g, d, sizeof(g));
    aText = zvGuidToString(g);
    return true;
  }
  default:
    return false;
  }
}

// The name of the field whose name literal is at aOffset (collected when the engine was made).
const TzvString& zvFieldNameAt(const TzvFieldNames& aNames, uint16_t aOffset) {
  // The search needs aNames sorted by offset, which the engine's constructor ensures. An offset
  // that was not collected yields a shared empty string, so the returned reference is valid in
  // both cases.
  static const TzvString cNone;
  auto it = std::lower_bound(aNames.begin(), aNames.end(), aOffset,
                             [](const auto& a, uint16_t o) { return a.first < o; });
  return it != aNames.end() && it->first == aOffset ? it->second : cNone;
}

// Collects the names of every field node reachable from the root (the block is checked).
void CollectFieldNames(const TzvExprBlock& b, uint32_t aOffset, int32_t aDepth, TzvFieldNames& aNames) {
  if (aDepth > zvcMaxFilterDepth) return;
  const uint8_t* node = b.Node(aOffset);
  const uint8_t* f = node + 8;
  switch (ExprRd32(node)) {
  case zvnodeUnary:
    CollectFieldNames(b, ExprRd16(f), aDepth + 1, aNames);
    break;
  case zvnodeBinary:
    CollectFieldNames(b, ExprRd16(f), aDepth + 1, aNames);
    CollectFieldNames(b, ExprRd16(f + 2), aDepth + 1, aNames);
    break;
  case zvnodeCompare:
    CollectFieldNames(b, ExprRd16(f + 4), aDepth + 1, aNames);
    CollectFieldNames(b, ExprRd16(f + 6), aDepth + 1, aNames);
    break;
  case zvnodeField: {
    const uint16_t at = ExprRd16(f + 2);
    // Several nodes may refer to the same name literal; one entry per offset is enough and keeps
    // the later lookup unambiguous.
    for (const auto& n : aNames)
      if (n.first == at) return;
    const auto* name8 = reinterpret_cast<const char*>(b.Literal(at));
    const size_t length = std::strlen(name8); // terminated inside the block (checked)
    TzvString name(length, u'\0');
    // Each byte is widened to one UTF-16 unit without a code page. The cast to uint8_t matters:
    // with a signed char, 0xE4 would otherwise become 0xFFE4 instead of 0x00E4.
    for (size_t i = 0; i < length; ++i)
      name[i] = static_cast<char16_t>(static_cast<uint8_t>(name8[i]));
    aNames.emplace_back(at, std::move(name));
    break;
  }
  default:
    break;
  }
}

// Evaluates one block against one buffer. It keeps references to the names and raw pointers to the
// source and buffer, so all of them must outlive it; MatchesBuffer creates a new one on the stack
// for each call.
class TzvExprEvaluator {
public:
  TzvExprEvaluator(TzvExprBlock aBlock, IzvFieldsSource* aSource, const void* aBuffer, uint16_t aCodePage,
                   const TzvFieldNames& aNames)
      : b(aBlock), src(aSource), buffer(aBuffer), codePage(aCodePage), names(aNames) {}

  // The truth of the node at aOffset; with aValue its value too.
  bool Eval(uint32_t aOffset, TzvOperand* aValue) {
    // Resetting the output here means that a path which sets no value leaves it null, and that
    // units from an earlier field cannot be applied to this operand.
    if (aValue != nullptr) {
      *aValue = TzvOperand{};
      fieldUnits = -1;
    }
    const uint8_t* node = b.Node(aOffset);
    const uint32_t cls = ExprRd32(node);
    const uint32_t op = ExprRd32(node + 4);
    const uint8_t* f = node + 8;
    bool truth = false;
    switch (cls) {
    case zvnodeUnary:
      truth = EvalUnary(op, ExprRd16(f));
      break;
    // AND and OR stop as soon as the left side decides, so the right side's fields may not be
    // fetched at all. Any other operator in a binary node is a comparison that respects case and
    // uses full length.
    case zvnodeBinary:
      if (op == zvcanAnd)
        truth = Eval(ExprRd16(f), nullptr) && Eval(ExprRd16(f + 2), nullptr);
      else if (op == zvcanOr)
        truth = Eval(ExprRd16(f), nullptr) || Eval(ExprRd16(f + 2), nullptr);
      else
        truth = EvalCompare(op, false, 0, ExprRd16(f), ExprRd16(f + 2));
      break;
    case zvnodeCompare:
      truth = EvalCompare(op, ExprRd16(f) != 0, ExprRd16(f + 2), ExprRd16(f + 4), ExprRd16(f + 6));
      break;
    // For fields and constants with aValue given, the result tells whether a value was obtained,
    // not whether that value is true. A false Boolean field therefore returns true here, and the
    // caller must look at the value.
    case zvnodeField:
      return FieldValue(ExprRd16(f), ExprRd16(f + 2), aValue);
    case zvnodeConst:
      if (aValue != nullptr) {
        aValue->logical = true;
        aValue->type = ExprRd16(f);
        aValue->size = ExprRd16(f + 2);
        aValue->data = b.Literal(ExprRd16(f + 4));
        aValue->codePage = codePage;
        aValue->isNull = false;
      }
      return true;
    // Returns the stored flag and leaves aValue null. As the root, a nonzero flag lets the buffer
    // pass, because MatchesBuffer accepts a null value.
    case zvnodeContinue:
      return ExprRd16(f) != 0;
    default:
      return false;
    }
    // Operators deliver their truth as a Boolean operand too, so a comparison can itself be an
    // operand of another node.
    if (aValue != nullptr) aValue->SetBool(truth);
    return truth;
  }

private:
  bool EvalUnary(uint32_t aOp, uint32_t aOperand) {
    TzvOperand v;
    // A false comparison or an unreadable field ends here: NOT turns it into true, while both
    // blank tests are false.
    if (!Eval(aOperand, &v)) return aOp == zvcanNot;
    switch (aOp) {
    case zvcanIsBlank:
      return v.isNull;
    case zvcanNotBlank:
      return !v.isNull;
    // Reached when the operand produced a value or was true. Only a value that is present, Boolean
    // and true makes NOT false; a null field or a field of another type gives true.
    case zvcanNot: {
      bool value = false;
      return !(!v.isNull && BoolValue(v, value) && value);
    }
    default:
      return false;
    }
  }

  bool FieldValue(uint16_t aFieldNo, uint16_t aNameOffset, TzvOperand* aValue) {
    if (src == nullptr) return false;
    // Used as a bare condition, as under AND or OR, a field is not read: the node is true when its
    // number is within 1 to the field count.
    if (aValue == nullptr) return aFieldNo >= 1 && aFieldNo <= src->GetFieldCount();
    // Field numbers in the block start at 1 and the source counts from 0, so 0 must be refused
    // before the subtraction below.
    if (aFieldNo < 1) return false;
    const TzvString& name = zvFieldNameAt(names, aNameOffset);
    TzvFieldType type = T::zvtBoolean;
    int32_t size = 0;
    bool isNull = true;
    const void* data = nullptr;
    uint16_t cp = 0;
    if (!src->GetFieldForFilter(aFieldNo - 1, name, buffer, type, size, isNull, data, cp)) return false;
    aValue->logical = false;
    aValue->type = static_cast<uint16_t>(type);
    aValue->size = size;
    aValue->data = static_cast<const uint8_t*>(data);
    aValue->codePage = cp;
    // Missing data is treated as null even if the source did not say so. Later conversions depend
    // on this, since they read data whenever isNull is false.
    aValue->isNull = isNull || data == nullptr;
    fieldUnits = -1;
    // Short strings alone need the declared units, as a limit for the length in TextValue. Without
    // a field descriptor the limit is 0 and the text comes out empty.
    if (type == T::zvtShortString) {
      IzvFieldDescriptor* fd = src->GetFieldDescriptor(aFieldNo - 1);
      fieldUnits = fd != nullptr ? fd->GetFieldUnits() : 0;
    }
    return true;
  }

  bool EvalCompare(uint32_t aOp, bool aCaseInsensitive, uint16_t aPartial, uint32_t aLeft, uint32_t aRight) {
    TzvOperand l, r;
    if (!Eval(aLeft, &l)) return false;
    // Evaluating the right side overwrites fieldUnits, so the left side's value has to be saved
    // first.
    const int32_t leftUnits = fieldUnits;
    if (!Eval(aRight, &r)) return false;
    const int32_t rightUnits = fieldUnits;
    int c = 0;
    // Null sorts below every value and equals another null. A null field compared with 5 gives -1,
    // so less-than and not-equal hold while equal does not.
    if (l.isNull || r.isNull)
      c = l.isNull && r.isNull ? 0 : (l.isNull ? -1 : 1);
    else if (!CompareValues(l, leftUnits, r, rightUnits, aOp, aCaseInsensitive, aPartial, c))
      return false;
    switch (aOp) {
    case zvcanEQ:
    case zvcanLike:
      return c == 0;
    case zvcanNE:
      return c != 0;
    case zvcanGT:
      return c > 0;
    case zvcanLT:
      return c < 0;
    case zvcanGE:
      return c >= 0;
    case zvcanLE:
      return c <= 0;
    default:
      return false;
    }
  }

  // False when the right value cannot be taken in the left value's family.
  bool CompareValues(const TzvOperand& l, int32_t aLeftUnits, const TzvOperand& r, int32_t aRightUnits, uint32_t aOp,
                     bool aCaseInsensitive, uint16_t aPartial, int& aResult) {
    // The left operand sets the family and the right one is converted to it. If that fails,
    // EvalCompare returns false before looking at the operator, so even not-equal does not match.
    switch (FamilyOf(l)) {
    case TzvFamily::String: {
      TzvString a, z;
      if (!TextValue(l, aLeftUnits, a) || !TextValue(r, aRightUnits, z)) return false;
      aResult = CompareStrings(l, a, r, z, aOp, aCaseInsensitive, aPartial);
      return true;
    }
    case TzvFamily::Int: {
      int64_t a = 0, z = 0;
      // Text is not parsed as a number: an integer field against the string constant '5' matches
      // under no operator.
      if (FamilyOf(r) == TzvFamily::String || FamilyOf(r) == TzvFamily::Bytes) return false;
      if (!IntValue(l, a) || !AsInt64(r, z)) return false;
      aResult = ExprSign(a, z);
      return true;
    }
    case TzvFamily::Float: {
      long double a = 0, z = 0;
      if (FamilyOf(r) == TzvFamily::String || FamilyOf(r) == TzvFamily::Bytes) return false;
      if (!FloatValue(l, a) || !FloatValue(r, z)) return false;
      aResult = ExprSign(a, z);
      return true;
    }
    case TzvFamily::Date: {
      double a = 0, z = 0;
      if (FamilyOf(r) == TzvFamily::String || FamilyOf(r) == TzvFamily::Bytes) return false;
      if (!DateValue(l, a) || !AsMs(r, z)) return false;
      aResult = ExprSign(a, z);
      return true;
    }
    case TzvFamily::Bool: {
      bool a = false;
      long double z = 0;
      if (FamilyOf(r) == TzvFamily::String || FamilyOf(r) == TzvFamily::Bytes) return false;
      if (!BoolValue(l, a) || !FloatValue(r, z)) return false;
      // The right side is reduced to zero or nonzero, so a true field equals 5 just as it equals
      // 1.
      aResult = ExprSign(a ? 1 : 0, z != 0 ? 1 : 0);
      return true;
    }
    case TzvFamily::Bytes: {
      // Only the length common to both is compared, which keeps memcmp inside both values; content
      // after it has no influence.
      const size_t n = std::min(ByteSize(l), ByteSize(r));
      const int m = n > 0 ? std::memcmp(l.data, r.data, n) : 0;
      aResult = m < 0 ? -1 : (m > 0 ? 1 : 0);
      return true;
    }
    }
    return false;
  }

  // Returns 0 for a match or equality. Apart from the ordering operators and the case-insensitive
  // comparison, a nonzero result means just "different" and carries no order. Both texts may be
  // altered, so the caller passes its own working copies.
  static int CompareStrings(const TzvOperand& l, TzvString& a, const TzvOperand& r, TzvString& z, uint32_t aOp,
                            bool aCaseInsensitive, uint16_t aPartial) {
    if (aOp == zvcanLike) {
      // A wide string field is taken whole, every other text with the partial length applied.
      auto cut = [aPartial](const TzvOperand& v, TzvString& s) {
        if (aPartial > 0 && !(!v.logical && v.FieldType() == T::zvtWideString) && s.size() > aPartial)
          s.resize(aPartial);
        // An empty text becomes one blank, so an empty pattern is found only in a text that
        // contains a blank and does not match everything.
        if (s.empty()) s.assign(1, u' ');
      };
      cut(l, a);
      cut(r, z);
      if (aCaseInsensitive) {
        zvWideStrLower(a.data());
        zvWideStrLower(z.data());
      }
      // LIKE is a plain substring search without wildcards. With partial length 3 the pattern
      // "burg" shrinks to "bur"; it is found in a wide string field "Hamburg", while another text
      // type is first cut to "Ham" and gives -1.
      return a.find(z) != TzvString::npos ? 0 : -1;
    }
    // Cutting both sides turns the comparison into a prefix test: with length 3, "Hamburg" equals
    // "Hammer".
    if (aPartial > 0) {
      if (a.size() > aPartial) a.resize(aPartial);
      if (z.size() > aPartial) z.resize(aPartial);
    }
    if (aCaseInsensitive) return ExprSign(zvCmpStrUC(a, z), 0);
    // Only the ordering operators need the text order from zvCmpStr. Equality goes on to the exact
    // comparison of lengths and units below.
    if (aOp == zvcanGT || aOp == zvcanLT || aOp == zvcanGE || aOp == zvcanLE) return ExprSign(zvCmpStr(a, z), 0);
    if (a.size() != z.size()) return 1;
    return std::memcmp(a.data(), z.data(), a.size() * 2) == 0 ? 0 : 1;
  }

  const TzvExprBlock b;
  IzvFieldsSource* src;
  const void* buffer;
  uint16_t codePage;
  const TzvFieldNames& names;
  // The units of the last short-string field read (its length byte is checked against them), else -1.
  int32_t fieldUnits = -1;
};

} // namespace

namespace {

// The view of a block that was checked when its descriptor was made.
TzvExprBlock CheckedBlock(const TzvCANExpr& aExpression) noexcept {
  // Reads the header without any test, so the expression must be non-empty and already checked;
  // both callers look for an empty one first. SetExpression has trimmed the bytes, so size() is
  // the block's total.
  TzvExprBlock b;
  b.base = aExpression.data();
  b.size = aExpression.size();
  b.nodeStart = ExprRd16(b.base + 6);
  b.literalStart = ExprRd16(b.base + 8);
  return b;
}

} // namespace

void zvCheckCANExpr(const uint8_t* aBlock, size_t aSize) {
  // An empty expression is valid and means no condition; MatchesBuffer then accepts every buffer.
  if (aSize == 0) return;
  const TzvExprBlock b = ParseHeader(aBlock, aSize);
  int32_t visits = 0;
  CheckNode(b, 0, 0, visits);
}

// ---- descriptors ---------------------------------------------------------------------------------------------------

TzvBaseSimpleExpressionFilterDescriptor::TzvBaseSimpleExpressionFilterDescriptor(const TzvCANExpr& aExpression,
                                                                                 int32_t aCodePage)
    : bsfdCodePage(aCodePage) {
  SetExpression(aExpression);
}

TzvBaseSimpleExpressionFilterDescriptor::TzvBaseSimpleExpressionFilterDescriptor(const TzvCANExpr& aExpression,
                                                                                 const TzvString& aFilterText,
                                                                                 int32_t aCodePage)
    : bsfdCodePage(aCodePage), bsfdFilterText(aFilterText) {
  SetExpression(aExpression);
}

TzvBaseSimpleExpressionFilterDescriptor::TzvBaseSimpleExpressionFilterDescriptor(const void* aExpression,
                                                                                 uint32_t aAvailable,
                                                                                 int32_t aCodePage)
    : TzvBaseSimpleExpressionFilterDescriptor(aExpression, aAvailable, TzvString(), aCodePage) {}

TzvBaseSimpleExpressionFilterDescriptor::TzvBaseSimpleExpressionFilterDescriptor(const void* aExpression,
                                                                                 uint32_t aAvailable,
                                                                                 const TzvString& aFilterText,
                                                                                 int32_t aCodePage)
    : bsfdCodePage(aCodePage), bsfdFilterText(aFilterText) {
  // A null pointer or a stated total of 0 leaves the expression empty, with text and code page
  // kept. At least 4 bytes must be available, because the total is read from bytes 2 and 3.
  if (aExpression == nullptr) return;
  const auto* p = static_cast<const uint8_t*>(aExpression);
  if (aAvailable < 4) RaiseInvalidFilter();
  const uint16_t total = ExprRd16(p + 2);
  if (total == 0) return;
  // Tested before the copy, since the vector constructor reads all bytes up to the stated total.
  if (total > aAvailable) RaiseInvalidFilter();
  SetExpression(TzvCANExpr(p, p + total));
}

void TzvBaseSimpleExpressionFilterDescriptor::SetExpression(const TzvCANExpr& aExpression) {
  // The check comes before the assignment, so a malformed block raises and leaves the former
  // expression in place.
  zvCheckCANExpr(aExpression.data(), aExpression.size());
  bsfdExpression = aExpression;
  // Only the block itself is kept (bytes after its total size are not part of it).
  if (!bsfdExpression.empty()) bsfdExpression.resize(ExprRd16(bsfdExpression.data() + 2));
}

// Layout by version: 1 holds the expression alone, 2 adds the filter text as 8-bit characters, 3
// has the text as UTF-16 units, and 4 adds a 4-byte code page. The lengths are 16-bit
// little-endian values.
TzvBaseFilterDescriptor* TzvSimpleExpressionFilterDescriptor::CreateFromStreamData(TzvStream& aStream) {
  auto incompatible = [] { throw EzvSimpleExpressionFilterDescriptorException(zvrcIncompatibleStream); };
  uint8_t version = 0;
  aStream.ReadBuffer(&version, 1);
  if (version < 1 || version > zvcSimpleExpressionStreamVersion) incompatible();
  uint8_t w[4];
  aStream.ReadBuffer(w, 2);
  TzvCANExpr expr(ExprRd16(w));
  if (!expr.empty()) aStream.ReadBuffer(expr.data(), static_cast<int32_t>(expr.size()));
  TzvString text;
  // A negative value means that no code page was given, which is the case for versions 1 to 3.
  int32_t codePage = -1;
  if (version >= 2) {
    if (aStream.Read(w, 2) != 2) incompatible();
    const uint16_t len = ExprRd16(w);
    // The length counts bytes in this version, and the default user code page is used to convert
    // them. From version 3 on it counts UTF-16 units, so twice as many bytes follow.
    if (version == 2) {
      std::string bytes(len, '\0');
      if (len > 0 && aStream.Read(bytes.data(), len) != len) incompatible();
      if (!zvCodePageToString(bytes, zvDefaultUserCodePage, text)) zvRaiseLastOSError(u"ConvertStringValue", zvrcOSError);
    } else {
      text.resize(len);
      TzvBytes raw(static_cast<size_t>(len) * 2);
      if (len > 0 && aStream.Read(raw.data(), len * 2) != len * 2) incompatible();
      for (size_t i = 0; i < len; ++i)
        text[i] = static_cast<char16_t>(raw[i * 2] | (raw[i * 2 + 1] << 8));
    }
  }
  if (version == 4) {
    aStream.ReadBuffer(w, 4);
    codePage = static_cast<int32_t>(ExprRd32(w));
  }
  auto* d = new TzvSimpleExpressionFilterDescriptor();
  try {
    d->bsfdCodePage = codePage;
    d->bsfdFilterText = std::move(text);
    // Runs the full block check on the streamed bytes and may raise; the new descriptor is then
    // freed before the exception goes on.
    d->SetExpression(expr);
  } catch (...) {
    TzvBaseFilterDescriptor* f = d;
    zvFreeAndNil(f);
    throw;
  }
  return d;
}

TzvResult TzvSimpleExpressionFilterDescriptor::WriteToStream(TzvStream& aStream, int32_t aVersion) {
  WriteEnvelope(aStream);
  // The code page is written only for a target version above 30001; for earlier ones it is left
  // out and the data falls back to version 1 or 3.
  const bool withCodePage = aVersion > 30001 && bsfdCodePage >= 0;
  // Picks the smallest layout that holds the data; version 2 is read but not written. A 40-byte
  // block with a 5-character text and no code page takes version 3 and 1 + 2 + 40 + 2 + 10 = 55
  // bytes after the envelope.
  const uint8_t version = withCodePage ? 4 : (bsfdFilterText.empty() ? 1 : 3);
  TzvBytes out;
  out.reserve(7 + bsfdExpression.size() + bsfdFilterText.size() * 2);
  out.push_back(version);
  auto put16 = [&out](size_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  put16(bsfdExpression.size());
  out.insert(out.end(), bsfdExpression.begin(), bsfdExpression.end());
  if (version >= 3) {
    // The length field has 16 bits, so a longer text is cut at 65,535 units to keep length and
    // content in step.
    const size_t len = std::min<size_t>(bsfdFilterText.size(), 0xFFFF);
    put16(len);
    for (size_t i = 0; i < len; ++i)
      put16(bsfdFilterText[i]);
  }
  if (version == 4)
    for (int i = 0; i < 4; ++i)
      out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(bsfdCodePage) >> (8 * i)));
  aStream.WriteBuffer(out.data(), static_cast<int32_t>(out.size()));
  return 0;
}

// ---- engine --------------------------------------------------------------------------------------------------------

TzvSimpleExpressionFilterEngine::TzvSimpleExpressionFilterEngine(TzvBaseFilterDescriptor* aDescriptor,
                                                                 IzvFieldsSource* aFieldsSource)
    : TzvBaseFilterEngine(aDescriptor, aFieldsSource) {
  auto* d = dynamic_cast<TzvBaseSimpleExpressionFilterDescriptor*>(aDescriptor);
  if (d == nullptr) throw EzvSimpleExpressionFilterEngineException(zvrcInvalidParameter);
  sfeExpression = d->Expression();
  sfeFilterText = d->FilterText();
  // Remembers whether the code page was given, because the default put in its place below could
  // not be told apart later. This code page applies to string constants; fields bring their own.
  sfeHasCodePage = d->CodePage() >= 0;
  sfeCodePage = static_cast<uint16_t>(sfeHasCodePage ? d->CodePage() : static_cast<int32_t>(zvDefaultUserCodePage));
  if (!sfeExpression.empty()) {
    CollectFieldNames(CheckedBlock(sfeExpression), 0, 0, sfeFieldNames);
    // Collection follows the tree, not the offsets, so the list has to be sorted here for the
    // binary search in zvFieldNameAt.
    std::sort(sfeFieldNames.begin(), sfeFieldNames.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
}

void TzvSimpleExpressionFilterEngine::WriteInfo(IzvExceptionDataContainer* aContainer) {
  TzvBaseFilterEngine::WriteInfo(aContainer);
  if (aContainer == nullptr) return;
  if (!sfeFilterText.empty()) aContainer->AddStringValue(u"FilterText", sfeFilterText);
  if (sfeHasCodePage) aContainer->AddIntegerValue(u"CodePage", sfeCodePage);
}

TzvBaseFilterDescriptor* TzvSimpleExpressionFilterEngine::CreateDescriptor() {
  // Passes -1 when the code page was only the default, so the new descriptor does not record it as
  // an explicit choice.
  return new TzvSimpleExpressionFilterDescriptor(sfeExpression, sfeFilterText, sfeHasCodePage ? sfeCodePage : -1);
}

bool TzvSimpleExpressionFilterEngine::MatchesBuffer(const void* aBuffer) {
  // An inactive engine or an empty expression filters nothing out. The test also protects
  // CheckedBlock, which reads header bytes.
  if (!bfActive || sfeExpression.empty()) return true;
  // The block was checked when the descriptor was built.
  TzvExprEvaluator evaluator(CheckedBlock(sfeExpression), bfFieldsSource, aBuffer, sfeCodePage, sfeFieldNames);
  TzvOperand value;
  // False means that the root condition failed or its field could not be read; in both cases the
  // buffer is rejected.
  if (!evaluator.Eval(0, &value)) return false;
  // Matters when the root is a lone field, constant or continue node: a null value accepts the
  // buffer, a Boolean decides by its content, and any other type accepts.
  if (value.isNull) return true;
  bool flag = false;
  if (BoolValue(value, flag)) return flag;
  return true;
}

/*
 * Gives expression tests small literal, column and parenthesised factors whose answers come from
 * plain fields the test sets. Type and static checks copy or derive from those fields, and
 * GetValue hands out a value, negated when the factor has a unary minus. Assign, Equals, ToString
 * and the stream methods carry a factor through cloning, comparison, printing and saving, each
 * starting from or combining with the state of the TzvSqlFac base. Save and load must keep the
 * same field order, as must the two value helpers they use for literals. The parenthesis owns its
 * inner expressions and frees them itself.
 */
#include "zvsqlTestFactors.h"

#include <cstring>
#include <mutex>

#include "zvsqlStream.h"
#include "zvsqlValueArith.h"

void zvsqlRegisterTestFactors() {
  static std::once_flag once;
  // call_once makes repeated calls harmless, so every test can call this without knowing whether
  // another already did.
  std::call_once(once, [] {
    RegisterNodeType<TzvSqlTestFacLit>();
    RegisterNodeType<TzvSqlTestFacColumn>();
    RegisterNodeType<TzvSqlTestFacParen>();
  });
}

namespace {

// Writes the variant's type tag, then a payload chosen by it. Empty and Null are the tag alone,
// which is why zvTestReadValue reads nothing more for them.
void zvTestWriteValue(TzvSqlPSMWriter& aStream, const TzvVariant& aValue) {
  aStream.WriteInt(aValue.VarType());
  // Currency goes out as its raw integer, so no rounding occurs; a Boolean becomes 0 or 1.
  if (aValue.IsInteger() || aValue.VarType() == zvVarCurrency || aValue.VarType() == zvVarBoolean)
    aStream.WriteInt64(aValue.VarType() == zvVarCurrency ? aValue.AsCurrencyRaw()
                                                         : (aValue.VarType() == zvVarBoolean ? aValue.AsBoolean()
                                                                                              : aValue.AsInt64()));
  else if (aValue.VarType() == zvVarSingle || aValue.VarType() == zvVarDouble || aValue.VarType() == zvVarDate) {
    // The three floating kinds share one 64-bit payload. memcpy keeps the exact bit pattern, where
    // a cast to int64_t would turn 1.5 into 1.
    const double d = aValue.AsDouble();
    int64_t bits;
    std::memcpy(&bits, &d, 8);
    aStream.WriteInt64(bits);
  } else if (aValue.VarType() == zvVarOleStr)
    aStream.WriteWString(aValue.AsOleStr());
}

// Each case must consume exactly what zvTestWriteValue wrote for that tag, or every later read
// from the stream is shifted.
TzvVariant zvTestReadValue(TzvSqlPSMReader& aStream) {
  const int32_t kind = aStream.ReadInt();
  switch (kind) {
  case zvVarEmpty:
    return TzvVariant();
  case zvVarNull:
    return TzvVariant::Null();
  case zvVarInteger:
    return TzvVariant(int32_t(aStream.ReadInt64()));
  case zvVarInt64:
    return TzvVariant(aStream.ReadInt64());
  case zvVarSmallint:
    return TzvVariant(int16_t(aStream.ReadInt64()));
  case zvVarCurrency:
    return TzvVariant::Currency(aStream.ReadInt64());
  case zvVarBoolean:
    return TzvVariant(aStream.ReadInt64() != 0);
  case zvVarDouble:
  case zvVarSingle:
  case zvVarDate: {
    const int64_t bits = aStream.ReadInt64();
    double d;
    std::memcpy(&d, &bits, 8);
    // The tag restores the original kind; a Single was widened to double on writing, so narrowing
    // it returns the same float.
    return kind == zvVarDouble ? TzvVariant(d) : (kind == zvVarDate ? TzvVariant::Date(d) : TzvVariant(float(d)));
  }
  case zvVarOleStr:
    return TzvVariant(aStream.ReadWString());
  default:
    // An unknown tag gives no payload length, so the value cannot be skipped and reading stops
    // here.
    throw EzvInternalSQLException(u"Invalid node stream: test value");
  }
}

} // namespace

// The factor base's sign (" - ") followed by the kind's own text, whose leading blank the sign already ends with.
TzvString zvTestFactorText(const TzvSqlFac& aFactor, const TzvString& aOwnText) {
  if (!aFactor.FUnaryMinus) return aOwnText;
  // The qualified call bypasses virtual dispatch: the factors' own ToString calls this helper, so
  // a virtual call would recurse without end. With own text " 5" the result is " - 5".
  return aFactor.TzvSqlFac::ToString() + (aOwnText.empty() || aOwnText[0] != u' ' ? aOwnText : aOwnText.substr(1));
}

// ---- literal ----

void TzvSqlTestFacLit::CheckType(TzvSqlContext*) {
  FType = LitType;
  TypeKnown = true;
}

void TzvSqlTestFacLit::CheckIfStatic(TzvSqlContext*) {
  // An interval's days are in IntervalDays, which GetValue does not read, so it reports no static
  // value.
  senHasStaticValue = LitType == TzvFieldType::zvtInterval ? TzvSqlHasStaticValue::hsvNo : TzvSqlHasStaticValue::hsvYes;
}

void TzvSqlTestFacLit::GetValue(TzvSqlContext*, TzvVariant& aValue) {
  ++Evaluations;
  aValue = Value;
  // Negates the caller's copy, never Value itself, so a literal 5 with a minus yields -5 on each
  // evaluation.
  if (FUnaryMinus) zvSqlNegate(aValue);
}

double TzvSqlTestFacLit::AddIntervalTo(TzvSqlContext* aContext, double aDateTime) {
  if (LitType != TzvFieldType::zvtInterval) return TzvSqlFac::AddIntervalTo(aContext, aDateTime);
  // With IntervalDays 2, a date-time of 100.5 becomes 102.5; other literal types leave the answer
  // to the base.
  return aDateTime + IntervalDays;
}

double TzvSqlTestFacLit::SubtractIntervalFrom(TzvSqlContext* aContext, double aDateTime) {
  if (LitType != TzvFieldType::zvtInterval) return TzvSqlFac::SubtractIntervalFrom(aContext, aDateTime);
  return aDateTime - IntervalDays;
}

void TzvSqlTestFacLit::Assign(const TzvSqlNode& aSource) {
  TzvSqlFac::Assign(aSource);
  // The reference cast throws std::bad_cast for a source of another kind. Evaluations is not
  // copied, so a copy keeps its own count.
  const auto& s = dynamic_cast<const TzvSqlTestFacLit&>(aSource);
  Value = s.Value;
  LitType = s.LitType;
  Size = s.Size;
  Decimals = s.Decimals;
  IntervalDays = s.IntervalDays;
  Locale = s.Locale;
}

bool TzvSqlTestFacLit::Equals(const TzvSqlNode* aNode) const {
  const auto* s = dynamic_cast<const TzvSqlTestFacLit*>(aNode);
  // The pointer cast yields null for a null node or another kind, which then compares unequal.
  // Size, Decimals and Locale play no part.
  return s != nullptr && s->FMulOp == FMulOp && s->FUnaryMinus == FUnaryMinus && s->Value == Value &&
         s->LitType == LitType;
}

TzvString TzvSqlTestFacLit::ToString() const {
  TzvString text;
  // Tested first, so a NULL of any type, interval included, prints as NULL.
  if (Value.IsNull())
    text = u" NULL";
  else if (LitType == TzvFieldType::zvtInterval)
    text = u" INTERVAL";
  else if (Value.VarType() == zvVarOleStr)
    text = u" '" + Value.AsOleStr() + u"'";
  else
    text = u" " + Value.ToString();
  return zvTestFactorText(*this, text);
}

void TzvSqlTestFacLit::SaveToStream(TzvSqlPSMWriter& aStream) const {
  TzvSqlFac::SaveToStream(aStream);
  aStream.WriteInt(static_cast<int32_t>(LitType));
  zvTestWriteValue(aStream, Value);
}

void TzvSqlTestFacLit::LoadFromStream(TzvSqlPSMReader& aStream) {
  TzvSqlFac::LoadFromStream(aStream);
  LitType = static_cast<TzvFieldType>(aStream.ReadInt());
  Value = zvTestReadValue(aStream);
}

// ---- column ----

void TzvSqlTestFacColumn::CheckType(TzvSqlContext*) {
  FType = ColType;
  TypeKnown = true;
}

void TzvSqlTestFacColumn::GetValue(TzvSqlContext*, TzvVariant& aValue) {
  ++Evaluations;
  aValue = Value;
  if (FUnaryMinus) zvSqlNegate(aValue);
}

void TzvSqlTestFacColumn::Assign(const TzvSqlNode& aSource) {
  TzvSqlFac::Assign(aSource);
  const auto& s = dynamic_cast<const TzvSqlTestFacColumn&>(aSource);
  Name = s.Name;
  ColType = s.ColType;
  Level = s.Level;
  Aggregate = s.Aggregate;
  Size = s.Size;
  Decimals = s.Decimals;
  Locale = s.Locale;
  Value = s.Value;
}

bool TzvSqlTestFacColumn::Equals(const TzvSqlNode* aNode) const {
  const auto* s = dynamic_cast<const TzvSqlTestFacColumn*>(aNode);
  // Columns are matched by name, operator and sign; the current value and type do not matter.
  return s != nullptr && s->FMulOp == FMulOp && s->FUnaryMinus == FUnaryMinus && s->Name == Name;
}

void TzvSqlTestFacColumn::SaveToStream(TzvSqlPSMWriter& aStream) const {
  TzvSqlFac::SaveToStream(aStream);
  // Value is not streamed, so a loaded column needs its value set before evaluation means
  // anything.
  aStream.WriteWString(Name);
  aStream.WriteInt(static_cast<int32_t>(ColType));
}

void TzvSqlTestFacColumn::LoadFromStream(TzvSqlPSMReader& aStream) {
  TzvSqlFac::LoadFromStream(aStream);
  Name = aStream.ReadWString();
  ColType = static_cast<TzvFieldType>(aStream.ReadInt());
}

// ---- parenthesised value ----

void TzvSqlTestFacParen::Clear() {
  if (Inner != nullptr) Inner->Free();
  if (Right != nullptr) Right->Free();
  // Resetting the pointers lets Assign, LoadFromStream and the destructor call Clear again without
  // a double free.
  Inner = Right = nullptr;
}

void TzvSqlTestFacParen::CheckType(TzvSqlContext* aContext) {
  FType = Comparison ? TzvFieldType::zvtBoolean : Inner->GetType(aContext);
  TypeKnown = true;
}

void TzvSqlTestFacParen::CheckIfStatic(TzvSqlContext* aContext) {
  senHasStaticValue = TzvSqlHasStaticValue::hsvNo;
  senHasStaticValue = Inner->HasStaticValue(aContext);
}

void TzvSqlTestFacParen::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  Inner->GetValue(aContext, aValue);
  // This sign applies on top of any inside: an inner -3 under a minus gives 3.
  if (FUnaryMinus) zvSqlNegate(aValue);
}

TzvSqlFac* TzvSqlTestFacParen::FlattenTarget() const {
  // A comparison has two operands, which a single factor could not replace.
  return Comparison ? nullptr : Inner->SingleFactor();
}

void TzvSqlTestFacParen::Assign(const TzvSqlNode& aSource) {
  TzvSqlFac::Assign(aSource);
  const auto& s = dynamic_cast<const TzvSqlTestFacParen&>(aSource);
  Clear();
  Comparison = s.Comparison;
  // Clones are parented here, so each copy owns its operands and Clear leaves the source's
  // untouched.
  if (s.Inner != nullptr) Inner = static_cast<TzvSqlSimpleExpression*>(s.Inner->Clone(this));
  if (s.Right != nullptr) Right = static_cast<TzvSqlSimpleExpression*>(s.Right->Clone(this));
}

bool TzvSqlTestFacParen::Equals(const TzvSqlNode* aNode) const {
  const auto* s = dynamic_cast<const TzvSqlTestFacParen*>(aNode);
  return s != nullptr && s->FMulOp == FMulOp && s->FUnaryMinus == FUnaryMinus && s->Comparison == Comparison &&
         NodesIdentical(Inner, s->Inner) && NodesIdentical(Right, s->Right);
}

TzvString TzvSqlTestFacParen::ToString() const {
  // If Inner prints " 1" and Right " 2", a comparison gives " ( 1 = 2)", or " - ( 1 = 2)" with a
  // minus.
  TzvString text = u" (" + Inner->ToString();
  if (Comparison) text += u" =" + Right->ToString();
  return zvTestFactorText(*this, text + u")");
}

void TzvSqlTestFacParen::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  // Visits the parenthesis before its operands, left to right.
  aCallback(this, aUserData);
  Inner->Traverse(aCallback, aUserData, aIncludeNested);
  if (Right != nullptr) Right->Traverse(aCallback, aUserData, aIncludeNested);
}

void TzvSqlTestFacParen::SaveToStream(TzvSqlPSMWriter& aStream) const {
  TzvSqlFac::SaveToStream(aStream);
  aStream.WriteNode(*Inner);
  // Right may be null, and its presence is the only record of Comparison in the stream.
  aStream.WriteNodeOpt(Right);
}

void TzvSqlTestFacParen::LoadFromStream(TzvSqlPSMReader& aStream) {
  TzvSqlFac::LoadFromStream(aStream);
  // Frees operands from an earlier use before the pointers are overwritten.
  Clear();
  Inner = aStream.ReadNodeAs<TzvSqlSimpleExpression>(this);
  Right = aStream.ReadNodeOptAs<TzvSqlSimpleExpression>(this);
  Comparison = Right != nullptr;
}

// Fields not passed in keep their defaults; the returned pointer lets the test set them, such as
// IntervalDays.
TzvSqlTestFacLit* zvTestLit(TzvSqlNode* aParent, const TzvVariant& aValue, TzvFieldType aType) {
  auto* f = new TzvSqlTestFacLit(aParent);
  f->Value = aValue;
  f->LitType = aType;
  return f;
}

TzvSqlTestFacColumn* zvTestCol(TzvSqlNode* aParent, const TzvString& aName, TzvFieldType aType,
                                const TzvVariant& aValue) {
  auto* f = new TzvSqlTestFacColumn(aParent);
  f->Name = aName;
  f->ColType = aType;
  f->Value = aValue;
  return f;
}

// SUBSTRING, OVERLAY and TRIM. See the header.
#include "zvsqlSubString.h"

#include <cmath>

#include "zvsdVariantCoercion.h"
#include "zvsqlDateFunc.h"
#include "zvsqlStream.h"

namespace {

using I = TzvSqlIntervalDef;
using i128 = __int128;

// Length used for a SUBSTRING without FOR or TO. The end it gives lies past the text and is
// clamped: start 3 gives end 2147483649 before clamping.
constexpr int64_t kNoLength = 2147483647;
// ToString indexes this by the numeric value of FDateTimeComponent, so the order must follow
// TzvSqlIntervalDef.
constexpr const char16_t* kComponentNames[] = {u"", u"YEAR", u"MONTH", u"DAY", u"HOUR", u"MINUTE", u"SECOND"};
// Indexed by the numeric value of TzvSqlLTB: both, leading, trailing.
constexpr const char16_t* kTrimSides[] = {u"BOTH", u"LEADING", u"TRAILING"};

bool zvIsWideType(TzvFieldType aType) noexcept {
  return aType == TzvFieldType::zvtWideChar || aType == TzvFieldType::zvtWideString ||
         aType == TzvFieldType::zvtBlobWideMemo;
}

// The value's text without a copy when it already is UTF-16 text.
std::u16string_view zvTextOf(const TzvVariant& aValue, TzvString& aBuffer) {
  // The view returned points into aValue or into aBuffer, so both must outlive it and stay
  // unchanged while it is in use.
  if (aValue.VarType() == zvVarOleStr) return aValue.AsOleStr();
  aBuffer = zvSqlStringValueText(aValue);
  return aBuffer;
}

// Characters aFrom .. aTo (1-based, inclusive) of a text of length aLength, clamped to it.
std::u16string_view zvSlice(std::u16string_view aText, i128 aFrom, i128 aTo) {
  const i128 length = static_cast<i128>(aText.size());
  if (aFrom < 1) aFrom = 1;
  if (aTo > length) aTo = length;
  // This test must come before the casts below, since a negative length would turn into a huge
  // size_t. For "abcdef", 5 .. 9 is clamped to 5 .. 6 and gives "ef".
  if (aTo < aFrom) return {};
  return aText.substr(static_cast<size_t>(aFrom - 1), static_cast<size_t>(aTo - aFrom + 1));
}

} // namespace

TzvString zvSqlStringValueText(const TzvVariant& aValue) {
  if (zvVarIsByteArrayKind(aValue.VarType())) {
    const TzvBytes& bytes = aValue.AsBytes();
    return zvVarToOleStr(TzvVariant::AnsiString(TzvAnsiString(bytes.begin(), bytes.end())));
  }
  return zvVarToOleStr(aValue);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlsfSubString

bool TzvSqlsfSubString::IsOverlay() const noexcept {
  // SUBSTRING and OVERLAY share the methods of this class, which branch on this test. Inside this
  // class's own constructor or destructor it would give false, because the object is not an
  // overlay at that point.
  return dynamic_cast<const TzvSqlsfOverlay*>(this) != nullptr;
}

// Runs from the destructor and at the start of Assign and LoadFromStream, which rely on it for the
// default of each flag they do not set. FType keeps its old value, but with TypeKnown false
// GetType works it out again before returning it.
void TzvSqlsfSubString::Clear() {
  RegEx.reset();
  FRegExText.clear();
  CachedGroup = TzvVariant();
  FreeChild(FArg1);
  FreeChild(FArg2);
  FreeChild(FArg3);
  FreeChild(FArgPlacing);
  FPositionUnits = TzvSqlCharLenResultUnit::clruCharCount;
  FFromDirection = TzvSqlDirection::dirLeft;
  FArg2IsSimilar = false;
  FArg3IsTo = false;
  FArg3Direction = TzvSqlDirection::dirLeft;
  FSimilarIgnoreCase = false;
  FDateTimeComponent = I::iUnspec;
  TypeKnown = false;
}

void TzvSqlsfSubString::CheckIfStatic(TzvSqlContext* aContext) {
  TzvSqlSimpleFunc::CheckIfStatic(aContext);
  if (senHasStaticValue >= TzvSqlHasStaticValue::hsvRow) {
    // With RegEx null, the next SimilarRange evaluates the pattern again and compiles it, static
    // or not.
    RegEx.reset();
    FRegExText.clear();
    CachedGroup = TzvVariant();
  }
}

void TzvSqlsfSubString::CheckType(TzvSqlContext* aContext) {
  TzvSqlExprDepthGuard depth;
  using FT = TzvFieldType;
  if (FDateTimeComponent != I::iUnspec) {
    // Relies on the enum order: YEAR, MONTH and DAY come before HOUR, MINUTE and SECOND. Seconds
    // are matched as a double because ReplaceComponent turns their fraction into milliseconds.
    const bool dateComponent = FDateTimeComponent <= I::iDay;
    FArg1->MatchType(aContext, dateComponent ? FT::zvtDate : FT::zvtTime);
    if (FArgPlacing != nullptr)
      FArgPlacing->MatchType(aContext, FDateTimeComponent == I::iSecond ? FT::zvtDouble : FT::zvtInt32);
  } else {
    FArg1->MatchType(aContext, FT::zvtShortString);
    if (FArg2 != nullptr) FArg2->MatchType(aContext, FArg2IsSimilar ? FT::zvtShortString : FT::zvtInt32);
    if (FArg3 != nullptr) {
      // A GROUP selector of a character type is a group name, any other is a group number. Outside
      // the SIMILAR form the third argument is a position or a length, hence an integer.
      const bool groupName = FArg2IsSimilar && zvSqlIsCharOrBlobTarget(FArg3->GetType(aContext));
      FArg3->MatchType(aContext, groupName ? FT::zvtShortString : FT::zvtInt32);
    }
    if (IsOverlay() && FArgPlacing != nullptr) FArgPlacing->MatchType(aContext, FT::zvtShortString);
  }
  FType = FArg1->GetType(aContext);
  TypeKnown = true;
}

TzvFieldType TzvSqlsfSubString::GetType(TzvSqlContext* aContext) {
  if (!TypeKnown) CheckType(aContext);
  return FType;
}

// The result can serve as text, except for the IN form, which yields a date for YEAR to DAY and a
// time for HOUR to SECOND. A date-time is accepted for either of these.
void TzvSqlsfSubString::MatchType(TzvSqlContext*, TzvFieldType aExpectedType) {
  using FT = TzvFieldType;
  bool accepted;
  if (FDateTimeComponent == I::iUnspec)
    accepted = zvSqlIsCharOrBlobTarget(aExpectedType);
  else if (FDateTimeComponent <= I::iDay)
    accepted = aExpectedType == FT::zvtDate || aExpectedType == FT::zvtDateTime;
  else
    accepted = aExpectedType == FT::zvtTime || aExpectedType == FT::zvtDateTime;
  if (!accepted) RaiseTypeMismatch(u"");
}

// Splits the value into its parts, overwrites the one named by FDateTimeComponent and encodes all
// of them again, so the other parts survive except where the day has to be lowered to fit the
// month.
TzvVariant TzvSqlsfSubString::ReplaceComponent(const TzvVariant& aValue, const TzvVariant& aReplacement) const {
  int y, mo, d, h, mi, s, ms;
  const TDateTime source = zvSqlValueAsDateTime(aValue);
  zvDecodeDateTime(source, y, mo, d, h, mi, s, ms);
  // Values past the int range can only fail the encoding; keep them failing.
  const auto asInt = [&] {
    const int64_t v = zvVarToInt64(aReplacement);
    return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
  };
  switch (FDateTimeComponent) {
  case I::iYear:
    y = asInt();
    // 29 February moved to a year that is not a leap year becomes 28 February instead of failing
    // to encode.
    if (mo == 2 && d == 29 && !zvIsLeapYear(y)) d = 28;
    break;
  case I::iMonth:
    mo = asInt();
    if (mo >= 1 && mo <= 12) {
      TDateTime probe;
      // Lowers the day until the new month has it: 31 January with month 4 tries 31, then stops at
      // 30. The bound of 28 ends the loop even when the year itself cannot be encoded.
      while (d > 28 && !zvTryEncodeDate(y, mo, d, probe))
        --d;
    }
    break;
  case I::iDay:
    // Unlike a new year or month, a new day is not adjusted to the month but goes to the encoding
    // as given.
    d = asInt();
    break;
  case I::iHour:
    h = asInt();
    break;
  case I::iMinute:
    mi = asInt();
    break;
  default: {
    const long double r = zvVarToExtended(aReplacement);
    const long double whole = std::trunc(r);
    s = static_cast<int>(std::clamp<long double>(whole, INT32_MIN, INT32_MAX));
    // The small addend makes up for binary fractions just under the intended value: 12.345 may
    // leave 344.9999... here, which would otherwise be cut to 344 instead of 345.
    ms = static_cast<int>(std::trunc((r - whole) * 1000 + 1e-9L));
    break;
  }
  }
  const TDateTime date = zvEncodeDate(y, mo, d);
  const TDateTime time = zvEncodeTime(h, mi, s, ms);
  // In a TDateTime before day 0 the time of day counts away from zero, so it is subtracted. Day -1
  // at 06:00 is -1.25, where adding would give -0.75, a moment on day 0.
  return TzvVariant::Date(date >= 0 ? date + time : date - time);
}

bool TzvSqlsfSubString::SimilarRange(TzvSqlContext* aContext, std::u16string_view aText, int64_t& aStart,
                                     int64_t& aEnd, bool& aNull) {
  aNull = false;
  // A static pattern is compiled once (ahead, for many rows); any other again only when its text changes.
  const bool staticPattern = FArg2->HasStaticValue(aContext) == TzvSqlHasStaticValue::hsvYes;
  // A static pattern that is already compiled is not even evaluated again. Any other pattern is
  // evaluated on each call, to see whether it is Null or its text has changed.
  if (RegEx == nullptr || !staticPattern) {
    TzvVariant pattern;
    FArg2->GetValue(aContext, pattern);
    if (zvVarIsEmpty(pattern)) {
      aNull = true;
      return false;
    }
    TzvString text = zvSqlStringValueText(pattern);
    // The null test is needed besides the comparison: an empty pattern equals the cleared
    // FRegExText although nothing has been compiled yet.
    if (RegEx == nullptr || text != FRegExText) {
      // If the compilation throws, RegEx stays null and FRegExText empty, so the next call tries
      // again instead of using the previous pattern.
      RegEx.reset();
      FRegExText.clear();
      RegEx = std::make_unique<TzvSqlRegEx>(text, FSimilarIgnoreCase, staticPattern);
      FRegExText = std::move(text);
    }
  }
  // Without a GROUP argument, group 0 asks Find for the whole match.
  uint32_t group = 0;
  if (FArg3 != nullptr) {
    // An empty CachedGroup means that nothing is kept yet. A Null selector returns before it can
    // be stored, so it is evaluated again on the next call.
    TzvVariant selector = CachedGroup;
    if (selector.IsEmpty()) {
      FArg3->GetValue(aContext, selector);
      if (zvVarIsEmpty(selector)) {
        aNull = true;
        return false;
      }
      if (FArg3->HasStaticValue(aContext) == TzvSqlHasStaticValue::hsvYes) CachedGroup = selector;
    }
    // A text selector is looked up as a name even when it consists of digits; only other types are
    // taken as a number.
    if (selector.IsText()) {
      const TzvString name = zvVarToOleStr(selector);
      const int32_t n = RegEx->GroupNumber(name);
      if (n < 0) TzvSqlRegEx::RaiseNoGroup(name);
      group = static_cast<uint32_t>(n);
    } else {
      const int64_t n = zvVarToInt64(selector);
      // The range is checked on the 64-bit value, before the cast to uint32_t could wrap it into a
      // valid group number.
      if (n < 0 || n > static_cast<int64_t>(RegEx->GroupCount())) TzvSqlRegEx::RaiseNoGroup(zvIntToDecStr(static_cast<long long>(n)));
      group = static_cast<uint32_t>(n);
    }
  }
  size_t start = 0, length = 0;
  // The caller then returns the text unchanged. A start of npos counts as no match even when Find
  // reports success.
  if (!RegEx->Find(aText, group, start, length) || start == TzvString::npos) return false;
  aStart = static_cast<int64_t>(start) + 1;
  // Turns a 0-based offset and a length into 1-based inclusive bounds: offset 2, length 3 becomes
  // 3 .. 5. An empty match at offset 2 becomes 3 .. 2, which the caller sees as a count of 0.
  aEnd = aStart + static_cast<int64_t>(length) - 1;
  return true;
}

// Evaluates the source first, then finds the range start .. end by pattern or by positions, clamps
// it and either cuts it out or replaces it. Each way out stores its result with SetCachedValue,
// which a new early return must do too.
void TzvSqlsfSubString::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  if (IsValueCached(aContext, aValue)) return;
  // Called for its side effect: on first use CheckType matches the argument types before any
  // argument is evaluated.
  GetType(aContext);
  const bool overlay = IsOverlay();
  TzvVariant source, placing;
  FArg1->GetValue(aContext, source);
  // The replacement is evaluated only for a source that is not Null. A Null in either makes the
  // result Null, in the IN form as well.
  if (!zvVarIsEmpty(source) && overlay && FArgPlacing != nullptr) FArgPlacing->GetValue(aContext, placing);
  if (zvVarIsEmpty(source) || (overlay && zvVarIsEmpty(placing))) {
    aValue = TzvVariant::Null();
    SetCachedValue(aContext, aValue);
    return;
  }
  if (FDateTimeComponent != I::iUnspec) {
    aValue = ReplaceComponent(source, placing);
    SetCachedValue(aContext, aValue);
    return;
  }
  TzvString sourceBuffer, placingBuffer;
  const std::u16string_view text = zvTextOf(source, sourceBuffer);
  const std::u16string_view p = overlay ? zvTextOf(placing, placingBuffer) : std::u16string_view();
  const i128 length = static_cast<i128>(text.size());
  i128 start, end;
  if (FArg2IsSimilar) {
    int64_t s = 0, e = 0;
    bool isNull = false;
    if (!SimilarRange(aContext, text, s, e, isNull)) {
      // Without a match SUBSTRING gives the whole text, not an empty one, and OVERLAY leaves the
      // text as it was.
      aValue = isNull ? TzvVariant::Null() : TzvVariant(TzvString(text));
      SetCachedValue(aContext, aValue);
      return;
    }
    start = s;
    end = e;
  } else {
    TzvVariant v;
    FArg2->GetValue(aContext, v);
    if (zvVarIsEmpty(v)) {
      aValue = TzvVariant::Null();
      SetCachedValue(aContext, aValue);
      return;
    }
    start = zvVarToInt64(v);
    // Without a length OVERLAY replaces as many characters as the new text has, while SUBSTRING
    // takes the rest. The 128-bit type keeps sums such as start + l - 1 from overflowing when both
    // are near the 64-bit limit.
    i128 l = overlay ? static_cast<i128>(p.size()) : kNoLength;
    if (FArg3 != nullptr) {
      FArg3->GetValue(aContext, v);
      if (zvVarIsEmpty(v)) {
        aValue = TzvVariant::Null();
        SetCachedValue(aContext, aValue);
        return;
      }
      l = zvVarToInt64(v);
    }
    // Has to happen before the directions are applied, because length counts UTF-16 units. The
    // division drops the remainder, so 5 octets become 2 units.
    if (FPositionUnits == TzvSqlCharLenResultUnit::clruBytes && zvIsWideType(FArg1->GetType(aContext))) {
      start /= 2;
      l /= 2;
    }
    // Position 1 from the right is the last character: in a text of 6, RIGHT 2 becomes 5.
    if (FFromDirection == TzvSqlDirection::dirRight) start = length - start + 1;
    // Without a third argument the direction of FROM also decides which way the piece extends.
    // FROM RIGHT 2 on "abcdef" starts at 5 and runs to the left, giving "abcde".
    const bool right = FArg3 != nullptr ? FArg3Direction == TzvSqlDirection::dirRight
                                        : FFromDirection == TzvSqlDirection::dirRight;
    if (FArg3 != nullptr && FArg3IsTo) {
      // TO names an end position, not a length. In a text of 6, TO RIGHT 2 ends at 5.
      end = right ? length - l + 1 : l;
    } else if (right) {
      // The piece ends at the start position and reaches back l characters: start 5 with length 3
      // gives 3 .. 5. The end has to be taken before start is overwritten.
      end = start;
      start = start - l + 1;
    } else {
      end = start + l - 1;
    }
  }
  // Clamping must wait until the end is known. FROM 0 FOR 3 gives 0 .. 2 and then 1 .. 2, so two
  // characters; clamping the start earlier would give three.
  if (start < 1) start = 1;
  if (end > length) end = length;
  const i128 count = end - start + 1;
  if (!overlay) {
    aValue = TzvVariant(TzvString(count > 0 ? zvSlice(text, start, end) : std::u16string_view()));
  } else {
    TzvString result(zvSlice(text, 1, start - 1));
    result += p;
    // start + count is end + 1, the first character after the replaced piece. "abcdef" PLACING
    // "XY" FROM 3 replaces 3 .. 4 and gives "abXYef"; FROM 9 has end 6, so the tail is empty and
    // "XY" is appended.
    result += zvSlice(text, start + count, length);
    aValue = TzvVariant(std::move(result));
  }
  SetCachedValue(aContext, aValue);
}

// Visits the node itself before its arguments, and these in the order in which ToString writes
// them. That differs from the numbering of Part, where FArgPlacing comes last.
void TzvSqlsfSubString::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  for (TzvSqlSimpleExpression* p : {FArg1, FArgPlacing, FArg2, FArg3})
    if (p != nullptr) p->Traverse(aCallback, aUserData, aIncludeNested);
}

bool TzvSqlsfSubString::Equals(const TzvSqlNode* aNode) const {
  // Comparing class names keeps SUBSTRING and OVERLAY apart and makes the cast below valid. The
  // compiled pattern, the kept group and the type are derived state and play no part.
  if (aNode == nullptr || std::u16string_view(aNode->ClassName()) != ClassName()) return false;
  const auto& o = static_cast<const TzvSqlsfSubString&>(*aNode);
  return NodesIdentical(FArg1, o.FArg1) && NodesIdentical(FArg2, o.FArg2) && NodesIdentical(FArg3, o.FArg3) &&
         NodesIdentical(FArgPlacing, o.FArgPlacing) && FPositionUnits == o.FPositionUnits &&
         FFromDirection == o.FFromDirection && FArg2IsSimilar == o.FArg2IsSimilar && FArg3IsTo == o.FArg3IsTo &&
         FArg3Direction == o.FArg3Direction && FSimilarIgnoreCase == o.FSimilarIgnoreCase &&
         FDateTimeComponent == o.FDateTimeComponent;
}

// Copies the arguments and flags only. After Clear the compiled pattern, the kept group and the
// type are unset, and this node builds its own on first use.
void TzvSqlsfSubString::Assign(const TzvSqlNode& aSource) {
  CheckAssignSource(aSource);
  const auto& source = static_cast<const TzvSqlsfSubString&>(aSource);
  Clear();
  FArg1 = CloneExpr(source.FArg1);
  FArg2 = CloneExpr(source.FArg2);
  FArg3 = CloneExpr(source.FArg3);
  FArgPlacing = CloneExpr(source.FArgPlacing);
  FPositionUnits = source.FPositionUnits;
  FFromDirection = source.FFromDirection;
  FArg2IsSimilar = source.FArg2IsSimilar;
  FArg3IsTo = source.FArg3IsTo;
  FArg3Direction = source.FArg3Direction;
  FSimilarIgnoreCase = source.FSimilarIgnoreCase;
  FDateTimeComponent = source.FDateTimeComponent;
}

TzvString TzvSqlsfSubString::ToString() const {
  TzvString text = IsOverlay() ? u" OVERLAY(" + PartText(FArg1) + u" PLACING " + PartText(FArgPlacing)
                               : u" SUBSTRING(" + PartText(FArg1);
  if (FDateTimeComponent != I::iUnspec) {
    text += u" IN ";
    text += kComponentNames[static_cast<size_t>(FDateTimeComponent)];
  } else if (FArg2IsSimilar) {
    text += u" SIMILAR TO " + PartText(FArg2);
    if (FSimilarIgnoreCase) text += u" IGNORE CASE ";
    if (FArg3 != nullptr) text += u" GROUP " + PartText(FArg3);
  } else {
    text += u" FROM ";
    if (FFromDirection == TzvSqlDirection::dirRight) text += u"RIGHT ";
    text += PartText(FArg2);
    if (FArg3 != nullptr) {
      text += FArg3IsTo ? u" TO " : u" FOR ";
      // The direction of the third argument is written only when it differs from that of FROM, as
      // in FROM RIGHT 2 FOR LEFT 3.
      if (FArg3Direction != FFromDirection) text += FArg3Direction == TzvSqlDirection::dirRight ? u"RIGHT " : u"LEFT ";
      text += PartText(FArg3);
    }
    if (FPositionUnits == TzvSqlCharLenResultUnit::clruBytes) text += u" USING OCTETS ";
  }
  return text + u")";
}

int32_t TzvSqlsfSubString::GetVersion() const {
  // Tested first because each version contains the fields of the lower ones: a version 3 stream
  // carries the directions as well.
  if (FArg2IsSimilar) return 3;
  if (FFromDirection == TzvSqlDirection::dirRight || FArg3IsTo || FArg3Direction == TzvSqlDirection::dirRight)
    return 2;
  return 1;
}

namespace {

TzvSqlDirection zvReadDirection(TzvSqlPSMReader& aStream) {
  const int32_t v = aStream.ReadInt();
  // Rejects other numbers before the cast, so no direction outside the enum gets into the node.
  if (v != 0 && v != 1) TzvSqlPSMReader::RaiseInvalid(u"direction");
  return static_cast<TzvSqlDirection>(v);
}

} // namespace

// The order of writing must mirror LoadFromStream exactly. Fields that a lower version leaves out
// are those still at the default that Clear gives them on loading.
void TzvSqlsfSubString::SaveToStream(TzvSqlPSMWriter& aStream) const {
  const int32_t version = GetVersion();
  aStream.WriteNode(*FArg1);
  if (IsOverlay()) {
    aStream.WriteNode(*FArgPlacing);
    aStream.WriteInt(static_cast<int32_t>(FDateTimeComponent));
    // The IN form has no positions, so its record ends here; the reader returns at the same point.
    if (FDateTimeComponent != I::iUnspec) return;
  }
  aStream.WriteNode(*FArg2);
  aStream.WriteNodeOpt(FArg3);
  aStream.WriteInt(static_cast<int32_t>(FPositionUnits));
  if (version >= 2) {
    aStream.WriteInt(static_cast<int32_t>(FFromDirection));
    aStream.WriteBool(FArg3IsTo);
    aStream.WriteInt(static_cast<int32_t>(FArg3Direction));
  }
  if (version >= 3) {
    aStream.WriteBool(FArg2IsSimilar);
    aStream.WriteBool(FSimilarIgnoreCase);
  }
}

void TzvSqlsfSubString::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  const int32_t version = aStream.Version();
  FArg1 = aStream.ReadNodeAs<TzvSqlSimpleExpression>(this);
  if (IsOverlay()) {
    FArgPlacing = aStream.ReadNodeAs<TzvSqlSimpleExpression>(this);
    const int32_t component = aStream.ReadInt();
    // The bound also protects ToString, which uses the component as an index into kComponentNames.
    if (component < 0 || component > static_cast<int32_t>(I::iSecond)) TzvSqlPSMReader::RaiseInvalid(u"OVERLAY");
    FDateTimeComponent = static_cast<I>(component);
    if (FDateTimeComponent != I::iUnspec) return;
  }
  FArg2 = aStream.ReadNodeAs<TzvSqlSimpleExpression>(this);
  FArg3 = aStream.ReadNodeOptAs<TzvSqlSimpleExpression>(this);
  FPositionUnits = zvSqlReadLengthUnit(aStream);
  if (version >= 2) {
    FFromDirection = zvReadDirection(aStream);
    FArg3IsTo = aStream.ReadBool();
    FArg3Direction = zvReadDirection(aStream);
  }
  if (version >= 3) {
    FArg2IsSimilar = aStream.ReadBool();
    FSimilarIgnoreCase = aStream.ReadBool();
  }
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlsfTrim

namespace {

constexpr const char16_t* kTrimCharText = u" in Trim. First parameter character must be of type CHAR or a string of length 1!";

} // namespace

// Needs at least one argument, as do the other methods that go through Subject.
bool TzvSqlsfTrim::IsAggregate(bool aStrict) {
  if (FArg1 != nullptr && FArg2 != nullptr) return FArg1->IsAggregate(aStrict) || FArg2->IsAggregate(aStrict);
  return Subject()->IsAggregate(aStrict);
}

TzvFieldType TzvSqlsfTrim::GetType(TzvSqlContext* aContext) {
  if (!TypeKnown) {
    TzvSqlExprDepthGuard depth;
    using FT = TzvFieldType;
    if (FArg1 != nullptr) FArg1->MatchType(aContext, FT::zvtShortString);
    if (FArg2 != nullptr) FArg2->MatchType(aContext, FT::zvtShortString);
    if (FArg1 != nullptr && FArg2 != nullptr) {
      const FT t = FArg1->GetType(aContext);
      bool ok = t == FT::zvtChar || t == FT::zvtWideChar;
      // Other strings pass only if their value is one UTF-16 unit long, so the trim character may
      // be evaluated while the type is being determined. 'ab' and Null are both refused here.
      if (!ok && (t == FT::zvtNullString || t == FT::zvtWideString)) {
        TzvVariant v;
        FArg1->GetValue(aContext, v);
        ok = !zvVarIsEmpty(v) && zvSqlStringValueText(v).size() == 1;
      }
      if (!ok) RaiseTypeMismatch(kTrimCharText);
    }
    FType = Subject()->GetType(aContext);
    TypeKnown = true;
  }
  return FType;
}

void TzvSqlsfTrim::MatchType(TzvSqlContext*, TzvFieldType aExpectedType) {
  if (!zvSqlIsCharOrBlobTarget(aExpectedType)) RaiseTypeMismatch(u"");
}

void TzvSqlsfTrim::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  if (IsValueCached(aContext, aValue)) return;
  GetType(aContext);
  TzvVariant v;
  char16_t trim = u' ';
  // text may point into v or buffer, so both are declared outside the branches and live until the
  // result is built.
  TzvString buffer;
  std::u16string_view text;
  if (FArg1 != nullptr && FArg2 != nullptr) {
    FArg1->GetValue(aContext, v);
    if (zvVarIsEmpty(v)) {
      aValue = TzvVariant::Null();
      SetCachedValue(aContext, aValue);
      return;
    }
    // A copy of its own, because v is reused for the string argument below.
    const TzvString c = zvSqlStringValueText(v);
    if (c.empty()) RaiseTypeMismatch(kTrimCharText);
    // Only the first UTF-16 unit of the trim value is used.
    trim = c[0];
    FArg2->GetValue(aContext, v);
    if (!zvVarIsEmpty(v)) text = zvTextOf(v, buffer);
  } else {
    Subject()->GetValue(aContext, v);
    if (zvVarIsEmpty(v)) {
      aValue = TzvVariant::Null();
      SetCachedValue(aContext, aValue);
      return;
    }
    text = zvTextOf(v, buffer);
  }
  // first .. last is a half-open range that shrinks from the permitted sides. " ab " ends at 1 and
  // 3 and gives "ab"; a text of trim characters alone meets in the middle and gives an empty
  // string.
  size_t first = 0, last = text.size();
  if (FLTB != TzvSqlLTB::ltbTrailing)
    while (first < last && text[first] == trim)
      ++first;
  if (FLTB != TzvSqlLTB::ltbLeading)
    while (last > first && text[last - 1] == trim)
      --last;
  aValue = TzvVariant(TzvString(text.substr(first, last - first)));
  SetCachedValue(aContext, aValue);
}

bool TzvSqlsfTrim::Equals(const TzvSqlNode* aNode) const {
  if (aNode == nullptr || std::u16string_view(aNode->ClassName()) != ClassName()) return false;
  const auto& o = static_cast<const TzvSqlsfTrim&>(*aNode);
  return FLTB == o.FLTB && NodesIdentical(FArg1, o.FArg1) && NodesIdentical(FArg2, o.FArg2);
}

void TzvSqlsfTrim::Assign(const TzvSqlNode& aSource) {
  CheckAssignSource(aSource);
  const auto& source = static_cast<const TzvSqlsfTrim&>(aSource);
  Clear();
  FArg1 = CloneExpr(source.FArg1);
  FArg2 = CloneExpr(source.FArg2);
  // Clear does not reset FLTB, so it has to be set here, as LoadFromStream does.
  FLTB = source.FLTB;
}

TzvString TzvSqlsfTrim::ToString() const {
  TzvString text = TzvString(u" TRIM(") + kTrimSides[static_cast<size_t>(FLTB)] + u" ";
  if (FArg1 != nullptr) text += PartText(FArg1);
  if (FArg2 != nullptr) text += u" FROM " + PartText(FArg2);
  return text + u")";
}

void TzvSqlsfTrim::SaveToStream(TzvSqlPSMWriter& aStream) const {
  // GetVersion gives 2 exactly when FArg1 is null, and the reader picks the matching form by that
  // version.
  if (FArg1 != nullptr)
    aStream.WriteNode(*FArg1);
  else
    aStream.WriteNodeOpt(nullptr); // version 2
  aStream.WriteNodeOpt(FArg2);
  aStream.WriteInt(static_cast<int32_t>(FLTB));
}

void TzvSqlsfTrim::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  if (aStream.Version() >= 2)
    FArg1 = aStream.ReadNodeOptAs<TzvSqlSimpleExpression>(this);
  else
    FArg1 = aStream.ReadNodeAs<TzvSqlSimpleExpression>(this);
  FArg2 = aStream.ReadNodeOptAs<TzvSqlSimpleExpression>(this);
  const int32_t side = aStream.ReadInt();
  if (side < 0 || side > static_cast<int32_t>(TzvSqlLTB::ltbTrailing)) TzvSqlPSMReader::RaiseInvalid(u"TRIM");
  FLTB = static_cast<TzvSqlLTB>(side);
  // One argument must be present, or Subject would return null and the methods that use it would
  // dereference that.
  if (FArg1 == nullptr && FArg2 == nullptr) TzvSqlPSMReader::RaiseInvalid(u"TRIM");
}

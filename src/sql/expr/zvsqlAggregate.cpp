/*
 * Computes the SQL aggregate functions, one value at a time. TzvSqlAggregate picks an accumulator
 * by function and source type, Update feeds it row by row after dropping Nulls and DISTINCT
 * repeats, and GetAggregateValue reads the result. COUNT, MIN, MAX, SUM and AVG keep only a
 * running state; the median, deviation, winsorized and list accumulators keep their values and
 * charge them to a memory account. A counter must be created or restarted before Update has an
 * effect, and is emptied between groups so that its memory can be used again.
 */
#include "zvsqlAggregate.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>

#include "zvsdFmtBcd.h"
#include "zvsdVariantCoercion.h"
#include "zvsqlContext.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlFieldTypeMaps.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"
#include "zvsqlValueArith.h"
#include "zvsqlVarCmp.h"

const char16_t* zvSqlAggFunctionName(TzvSQLAggFunction aFunction) noexcept {
  // Indexed by the enum's ordinal, so the order here must follow TzvSQLAggFunction, and a new
  // function needs both an entry here and a higher bound below.
  static const char16_t* const names[] = {u"COUNT",
                                          u"MIN",
                                          u"MAX",
                                          u"SUM",
                                          u"AVG",
                                          u"MED",
                                          u"STD",
                                          u"LIST",
                                          u"WINSORIZED_MEAN",
                                          u"WINSORIZED_MEAN_TOP",
                                          u"WINSORIZED_MEAN_BOTTOM"};
  const auto i = static_cast<size_t>(aFunction);
  return i < 11 ? names[i] : u"";
}

namespace {

// The plain numeric kinds: 16-, 32-bit, Single, Double, Currency and the 8- to 64-bit integers.
bool zvAggIsPlainNumber(TzvVarType aKind) noexcept {
  // Two range tests on the kind's ordinal; they hold only while the numeric kinds stay next to
  // each other in TzvVarType.
  return (aKind >= zvVarSmallint && aKind <= zvVarCurrency) || (aKind >= zvVarShortInt && aKind <= zvVarInt64);
}

double zvAggPlainToDouble(const TzvVariant& aValue) {
  switch (aValue.VarType()) {
  case zvVarSingle:
  case zvVarDouble:
    return aValue.AsDouble();
  case zvVarCurrency:
    // Currency is an integer scaled by 10000: a raw 12345 becomes 1.2345.
    return static_cast<double>(aValue.AsCurrencyRaw()) / 10000.0;
  default:
    // A Double holds whole numbers exactly only up to 2^53; larger 64-bit values are rounded here.
    return static_cast<double>(aValue.AsInt64());
  }
}

// Every numeric value as a Double (plain numbers and packed decimals); false for anything else.
bool zvAggNumberToDouble(const TzvVariant& aValue, double& aResult) {
  if (zvAggIsPlainNumber(aValue.VarType())) {
    aResult = zvAggPlainToDouble(aValue);
    return true;
  }
  if (aValue.VarType() == zvVarFmtBcd) {
    aResult = _BcdToDouble(zvVariantFmtBcdRecord(aValue));
    return true;
  }
  return false;
}

// The result replaces aValue, the left operand, so callers that still need the operand copy it
// first. Any status but asOk is raised as an overflow, whatever its cause.
void zvAggCheckedArith(TzvSqlArithOp aOp, TzvVariant& aValue, const TzvVariant& aRight) {
  if (zvSqlArith(aOp, aValue, aRight) != TzvSqlArithStatus::asOk) throw EIntOverflow(u"Integer overflow");
}

void zvAggCount(int64_t& aCount) {
  // Tested before the increment, because overflowing a signed integer is undefined behaviour.
  if (aCount == INT64_MAX) throw EIntOverflow(u"Integer overflow");
  ++aCount;
}

bool zvAggIntegerType(TzvFieldType aType) noexcept {
  return aType >= TzvFieldType::zvtByte && aType <= TzvFieldType::zvtAutoInc;
}

bool zvAggNumericType(TzvFieldType aType) noexcept {
  return (aType >= TzvFieldType::zvtByte && aType <= TzvFieldType::zvtCurrency) || aType == TzvFieldType::zvtBCD ||
         aType == TzvFieldType::zvtFmtBCD;
}

// Removes characters up to 32 from both ends, stopping at a carriage return or a line feed.
TzvString zvAggLBTrim(const TzvString& aText) {
  const auto trimmable = [](char16_t c) { return c <= 32 && c != u'\r' && c != u'\n'; };
  size_t first = 0, last = aText.size();
  while (first < last && trimmable(aText[first]))
    ++first;
  while (last > first && trimmable(aText[last - 1]))
    --last;
  // For a space, "a", a space, CR, LF and a space, the outer spaces go but the scan stops at the
  // LF, leaving "a", the inner space and the line break.
  return aText.substr(first, last - first);
}

// What one stored value holds: the slot and its text or byte payload.
uint64_t zvAggStoredSize(const TzvVariant& aValue) noexcept {
  return sizeof(TzvVariant) + zvSqlVariantPayloadSize(aValue);
}

// Empties a value array for the next group. A large array gives its memory back (its charge is released); a small
// one keeps its room, so that many small groups do not allocate again each time.
template <class A> void zvAggFreeValues(A& aValues) noexcept {
  // The test uses the reserved room and not the number of values. Swapping with an empty temporary
  // frees the buffer, which clear() would keep.
  if (aValues.capacity() * sizeof(typename A::value_type) > TzvSqlMemoryAccount::cChunk)
    A().swap(aValues);
  else
    aValues.clear();
}

// The array must not be empty, since the sum is divided by its size; callers answer the empty case
// first.
double zvAggMean(const TzvDynDoubleArray& aValues) {
  double sum = 0;
  for (double v : aValues)
    sum += v;
  return sum / static_cast<double>(aValues.size());
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Accumulators

void TAggCounterCount::Increment() {
  zvAggCount(FCount);
}

void TAggCounterCount::IncrementBy(int64_t aRows) {
  if (aRows <= 0) return;
  // Written as a subtraction so that the test itself cannot overflow: FCount + aRows could pass
  // INT64_MAX before it was compared.
  if (aRows > INT64_MAX - FCount) throw EIntOverflow(u"Integer overflow");
  FCount += aRows;
}

// Compares under the counter's locale. Any outcome other than strictly less or strictly greater
// keeps the held value, so of several equal values the first one stays.
bool TAggCounterMin::Replaces(const TzvVariant& aValue, const TzvVariant& aHeld, bool aLess) const {
  uint32_t lcid = 0, flags = 0;
  GetLocaleAndFlags(FLocale, nullptr, lcid, flags);
  const int32_t order = zvVarCmp(aValue, aHeld, lcid, flags);
  return aLess ? order == zvVarCmpLess : order == zvVarCmpGreater;
}

void TAggCounterMin::Add(const TzvVariant& aValue) {
  zvAggCount(FCount);
  // The first value is taken without a comparison, because the held variant is still empty then.
  if (FCount == 1 || Replaces(aValue, FMin, true)) FMin = aValue;
}

void TAggCounterMin::Reset() {
  FCount = 0;
  FMin = TzvVariant();
}

// The largest value is kept in FMin too; only the direction passed to Replaces differs from the
// minimum.
void TAggCounterMax::Add(const TzvVariant& aValue) {
  zvAggCount(FCount);
  if (FCount == 1 || Replaces(aValue, FMin, false)) FMin = aValue;
}

void TAggCounterSum::Add(const TzvVariant& aValue) {
  zvAggCount(FCount);
  if (zvAggIsPlainNumber(aValue.VarType())) {
    if (FSumAsVariant)
      zvAggCheckedArith(TzvSqlArithOp::aoAdd, FSumVariant, aValue);
    else if (FCount == 1)
      FSum = zvAggPlainToDouble(aValue);
    else
      FSum += zvAggPlainToDouble(aValue);
  } else if (aValue.VarType() == zvVarFmtBcd) {
    if (FSumAsVariant)
      zvAggCheckedArith(TzvSqlArithOp::aoAdd, FSumVariant, aValue);
    else {
      FSumVariant = aValue;
      // Moves the Double total gathered so far into the variant; a total of 0 has nothing to carry
      // over.
      if (FCount > 1 && FSum != 0) zvAggCheckedArith(TzvSqlArithOp::aoAdd, FSumVariant, TzvVariant(FSum));
      FSum = 0;
      FSumAsVariant = true;
    }
  }
}

// The shortcut for callers that already hold a Double. Once the sum is a variant it refuses before
// counting, so the caller can pass the same value to Add without its being counted twice.
bool TAggCounterSum::AddDouble(double aValue) {
  if (FSumAsVariant) return false;
  zvAggCount(FCount);
  FSum = FCount == 1 ? aValue : FSum + aValue;
  return true;
}

void TAggCounterSum::Reset() {
  FCount = 0;
  FSum = 0;
  FSumAsVariant = false;
  // Emptied only when it holds something: this runs once per group and once per subquery run.
  if (!FSumVariant.IsEmpty()) FSumVariant = TzvVariant();
}

TzvVariant TAggCounterSum::GetSum() {
  // Without any counted value the sum is Null and not 0.
  if (FCount == 0) return TzvVariant::Null();
  return FSumAsVariant ? FSumVariant : TzvVariant(FSum);
}

TzvVariant TAggCounterAvg::GetAvg() {
  if (FCount == 0) return TzvVariant::Null();
  if (FSumAsVariant) {
    // Divides a copy, so that the running sum survives and more values can still be added after a
    // read.
    TzvVariant result = FSumVariant;
    zvAggCheckedArith(TzvSqlArithOp::aoDiv, result, TzvVariant(FCount));
    return result;
  }
  return TzvVariant(FSum / static_cast<double>(FCount));
}

void TAggCounterMed::Add(const TzvVariant& aValue) {
  double d;
  const bool stored = zvAggNumberToDouble(aValue, d);
  // Charged before the value is stored: if the charge raises, neither the count nor the array has
  // changed.
  if (stored) fMemory.Charge(sizeof(double));
  zvAggCount(FCount);
  if (stored) Values.push_back(d);
}

void TAggCounterMed::Reset() {
  FCount = 0;
  zvAggFreeValues(Values);
  // The account is released in full even when the array keeps its small buffer; the next group
  // charges its values anew.
  fMemory.ReleaseAll();
}

TzvVariant TAggCounterMed::GetMed() {
  const size_t n = Values.size();
  if (n == 0) return TzvVariant::Null();
  if (n == 1) return TzvVariant(Values[0]);
  // Sorts the stored array in place. The order of arrival is lost, but the values stay, so the
  // median can be read again or more values added.
  QuickSortDouble(Values, 0, static_cast<int32_t>(n) - 1);
  if (n % 2 == 1) return TzvVariant(Values[n / 2]);
  // The mean of the two middle values: for 1, 2, 4, 10 these are indexes 1 and 2, giving (2 + 4) /
  // 2 = 3.
  return TzvVariant((Values[n / 2 - 1] + Values[n / 2]) / 2);
}

// Keeps whole variants instead of Doubles, so that packed decimals reach the median without a
// conversion. Each is charged for its slot and its payload.
void TAggCounterMedVar::Add(const TzvVariant& aValue) {
  fMemory.Charge(zvAggStoredSize(aValue));
  zvAggCount(FCount);
  Values.push_back(aValue);
}

void TAggCounterMedVar::Reset() {
  FCount = 0;
  zvAggFreeValues(Values);
  fMemory.ReleaseAll();
}

TzvVariant TAggCounterMedVar::GetMed() {
  const size_t n = Values.size();
  if (n == 0) return TzvVariant::Null();
  if (n == 1) return Values[0];
  QuickSortVariant(Values, 0, static_cast<int32_t>(n) - 1);
  if (n % 2 == 1) return Values[n / 2];
  // A copy, because the arithmetic writes into its left operand and would otherwise change the
  // stored middle value.
  TzvVariant result = Values[n / 2 - 1];
  zvAggCheckedArith(TzvSqlArithOp::aoAdd, result, Values[n / 2]);
  zvAggCheckedArith(TzvSqlArithOp::aoDiv, result, TzvVariant(int32_t(2)));
  return result;
}

// Replaces the outermost values by their nearest kept neighbour and averages all of them; with
// fewer than 20 values it is the plain mean.
TzvVariant TAggCounterWinsorizedMean::GetWinsorizedMean() {
  const size_t n = Values.size();
  if (n == 0) return TzvVariant::Null();
  if (n >= 20) {
    QuickSortDouble(Values, 0, static_cast<int32_t>(n) - 1);
    // One twentieth at each end, rounded down. With 40 values k is 2: indexes 0 and 1 take the
    // value of index 2, and indexes 39 and 38 that of index 37. The source elements are never
    // overwritten, so a second read gives the same mean.
    const size_t k = n / 20;
    for (size_t i = 0; i < k; ++i) {
      if (!NotBottom) Values[i] = Values[k];
      if (!NotTop) Values[n - 1 - i] = Values[n - 1 - k];
    }
  }
  return TzvVariant(zvAggMean(Values));
}

void TAggCounterStd::Add(const TzvVariant& aValue) {
  double d;
  const bool stored = zvAggNumberToDouble(aValue, d);
  if (stored) fMemory.Charge(sizeof(double));
  zvAggCount(FCount);
  if (stored) {
    // The running sum spares GetSTD a separate pass for the mean; it must cover exactly the values
    // in the array.
    FSum += d;
    Values.push_back(d);
  }
}

void TAggCounterStd::Reset() {
  FCount = 0;
  FSum = 0;
  zvAggFreeValues(Values);
  fMemory.ReleaseAll();
}

TzvVariant TAggCounterStd::GetSTD() {
  const size_t n = Values.size();
  if (n == 0) return TzvVariant::Null();
  // One value has no spread, and the division by n - 1 below would be a division by 0.
  if (n == 1) return TzvVariant(int32_t(0));
  // The mean of the stored values: a value counted but not stored must not pull it towards 0.
  const double mean = FSum / static_cast<double>(n);
  double s = 0;
  for (double v : Values)
    s += (v - mean) * (v - mean);
  // The sample deviation, which divides by n - 1. For 2, 4, 6 the mean is 4, the squares add up to
  // 8, and the root of 8 / 2 is 2.
  return TzvVariant(std::sqrt(s / static_cast<double>(n - 1)));
}

void TAggCounterStdVar::Add(const TzvVariant& aValue) {
  fMemory.Charge(zvAggStoredSize(aValue));
  zvAggCount(FCount);
  // The first value is assigned, so that the sum starts with that value's own type and not as the
  // integer 0 left by Reset.
  if (FCount == 1)
    FSum = aValue;
  else
    zvAggCheckedArith(TzvSqlArithOp::aoAdd, FSum, aValue);
  Values.push_back(aValue);
}

void TAggCounterStdVar::Reset() {
  FCount = 0;
  FSum = TzvVariant(int32_t(0));
  zvAggFreeValues(Values);
  fMemory.ReleaseAll();
}

TzvVariant TAggCounterStdVar::GetSTD() {
  const size_t n = Values.size();
  if (n == 0) return TzvVariant::Null();
  if (n == 1) return TzvVariant(int32_t(0));
  // Copied because the division overwrites its left operand; FSum must stay the sum for later
  // values and reads.
  TzvVariant mean = FSum;
  zvAggCheckedArith(TzvSqlArithOp::aoDiv, mean, TzvVariant(static_cast<int64_t>(n)));
  TzvVariant s = TzvVariant(int32_t(0));
  for (const TzvVariant& v : Values) {
    TzvVariant d = v;
    zvAggCheckedArith(TzvSqlArithOp::aoSub, d, mean);
    // The difference is needed as both factors, and the product replaces the left one, so the
    // square is built in a copy.
    TzvVariant square = d;
    zvAggCheckedArith(TzvSqlArithOp::aoMul, square, d);
    zvAggCheckedArith(TzvSqlArithOp::aoAdd, s, square);
  }
  // Differences and squares are computed in variants; only the last division and the root are done
  // in Double.
  return TzvVariant(std::sqrt(static_cast<double>(zvVarToExtended(s)) / static_cast<double>(n - 1)));
}

void TAggCounterList::Add(const TzvVariant& aValue) {
  zvAggCount(FCount);
  // A value that is not text is counted but takes no part in the list.
  if (aValue.VarType() != zvVarOleStr && aValue.VarType() != zvVarString) return;
  // Made on the first text value, so a group without text allocates nothing; GetList accepts the
  // missing array.
  if (!StringValues) StringValues = std::make_unique<std::vector<TzvString>>();
  TzvString text = zvAggLBTrim(zvVarToOleStr(aValue));
  // A CR LF pair inside an entry survives the joining as character 14.
  for (size_t at = text.find(u"\r\n"); at != TzvString::npos; at = text.find(u"\r\n", at + 1))
    text.replace(at, 2, 1, char16_t(14));
  // Measured before the text is moved into the array, because the moved-from string no longer
  // tells its size.
  const uint64_t size = sizeof(TzvString) + zvSqlTextPayloadSize(text);
  // Without DISTINCT the entries stay in their order of arrival.
  if (!fDistinct) {
    fMemory.Charge(size);
    StringValues->push_back(std::move(text));
    return;
  }
  const auto less = [](const TzvString& a, const TzvString& b) { return zvCompareTextAscii(a, b) < 0; };
  // DISTINCT keeps the array sorted, which lets the binary search find a duplicate or the
  // insertion place. The result is therefore listed in sorted order, and insertion and search must
  // use the same comparison.
  const auto at = std::lower_bound(StringValues->begin(), StringValues->end(), text, less);
  // Of texts that compare equal the first one stays; the later one is dropped before it is
  // charged.
  if (at != StringValues->end() && zvCompareTextAscii(*at, text) == 0) return;
  fMemory.Charge(size);
  StringValues->insert(at, std::move(text));
}

void TAggCounterList::Reset() {
  FCount = 0;
  StringValues.reset();
  fMemory.ReleaseAll();
}

// Joins the entries with a comma and a space. A single LF becomes a space and a single CR a comma,
// while character 14 turns back into CR LF at the end. The entries "a", CR, LF, "b" and "c" give
// "a", CR, LF, "b, c". No entries give an empty string.
TzvString TAggCounterList::GetList() {
  if (!StringValues || StringValues->empty()) return TzvString();
  TzvString text;
  for (const TzvString& entry : *StringValues) {
    for (char16_t c : entry)
      text += c == u'\n' ? u' ' : (c == u'\r' ? u',' : c);
    text += u", ";
  }
  // Takes off the separator behind the last entry, together with any spaces or commas that entry
  // itself ended in.
  while (!text.empty() && (text.back() == u' ' || text.back() == u','))
    text.pop_back();
  TzvString result;
  result.reserve(text.size());
  // A second pass, because restoring the line breaks earlier would expose them to the replacement
  // of CR and LF above.
  for (char16_t c : text) {
    if (c == 14)
      result += u"\r\n";
    else
      result += c;
  }
  return result;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlAggregate

TzvSqlAggregate::~TzvSqlAggregate() {
  // The counter goes first, while the expression it may refer to still exists.
  DeleteCounter();
  SetArgument(nullptr);
}

// Takes ownership of aArgument and frees the argument held until now; nil just removes it. It must
// not be given the argument already held, which would be freed and then kept.
void TzvSqlAggregate::SetArgument(TzvSqlSimpleExpression* aArgument) {
  // A counter made over the argument goes with it: its source and its number column refer into the expression, and
  // a later argument at the same address must not pass for the same source in RestartCounter.
  if (FSimpleExpression != nullptr && FSourceExpression == FSimpleExpression) DeleteCounter();
  if (FSimpleExpression != nullptr) FSimpleExpression->Free();
  FSimpleExpression = aArgument;
}

void TzvSqlAggregate::AddAggregate(TzvSqlNodeList* aTarget) {
  aTarget->Add(this);
}

// COUNT, MIN, MAX and LIST pass with every type here; that LIST needs characters is enforced in
// GetType. The other functions compute and need a numeric type.
bool TzvSqlAggregate::ValidType(TzvFieldType aType) const {
  switch (FAgFunction) {
  case TzvSQLAggFunction::agCount:
  case TzvSQLAggFunction::agMin:
  case TzvSQLAggFunction::agMax:
  case TzvSQLAggFunction::agList:
    return true;
  default:
    return zvAggNumericType(aType);
  }
}

// Builds a new counter over an expression, which must outlive it. A nil source stands for counting
// whole rows: it has the type Int64, no locale and no distinct-value set.
void TzvSqlAggregate::CreateCounter(TzvSqlSimpleExpression* aSourceExpression, TzvSqlContext* aContext) {
  DeleteCounter();
  const TzvFieldType sourceType =
      aSourceExpression != nullptr ? aSourceExpression->GetType(aContext) : TzvFieldType::zvtInt64;
  TzvLocaleDescriptor* locale = aSourceExpression != nullptr ? aSourceExpression->GetLocaleDesc(aContext) : nullptr;
  StartCounter(sourceType, locale, aSourceExpression != nullptr,
               [&] { return u"The expression \"" + zvSqlTrimmedText(aSourceExpression->ToString()) + u"\""; });
  // Set only after StartCounter has succeeded, so a refused type leaves no source behind.
  FSourceExpression = aSourceExpression;
  // Prepares the direct column read that Update uses for plain sums and averages. DISTINCT is left
  // out because that shortcut returns before the distinct-value set is asked.
  if (aSourceExpression != nullptr && !FDistinct &&
      (FAgFunction == TzvSQLAggFunction::agSum || FAgFunction == TzvSQLAggFunction::agAvg))
    fNumberSource.Choose(dynamic_cast<TzvSqlFacColumn*>(aSourceExpression->SingleFactor()), aContext);
}

// Builds a counter that reads a field instead of an expression. RestartCounter does not reuse such
// a counter, since it requires FSourceField to be nil.
void TzvSqlAggregate::CreateCounter(TzvSqlFieldProxy* aSourceField) {
  DeleteCounter();
  StartCounter(aSourceField->GetType(), aSourceField->GetLocaleDesc(), true,
               [&] { return u"The column " + aSourceField->Name(); });
  FSourceField = aSourceField;
}

namespace {
// Constructs in the caller's memory when a place is given, else on the heap. A placed counter must
// be ended by its destructor alone, because its memory was not allocated here.
template <class T, class... A> TAggCounter* zvAggNewCounter(void* aPlace, A... aArgs) {
  return aPlace != nullptr ? ::new (aPlace) T(aArgs...) : new T(aArgs...);
}
} // namespace

// aExact matters only for MED and STD, which then keep variants. SUM and AVG need no second class,
// as they switch by themselves when a packed decimal arrives.
TAggCounter* TzvSqlAggregate::MakeCounter(bool aExact, const TzvLocaleDescriptor* aLocale, void* aPlace) const {
  switch (FAgFunction) {
  case TzvSQLAggFunction::agCount:
    return zvAggNewCounter<TAggCounterCount>(aPlace);
  case TzvSQLAggFunction::agMin:
    return zvAggNewCounter<TAggCounterMin>(aPlace, aLocale);
  case TzvSQLAggFunction::agMax:
    return zvAggNewCounter<TAggCounterMax>(aPlace, aLocale);
  case TzvSQLAggFunction::agSum:
    return zvAggNewCounter<TAggCounterSum>(aPlace);
  case TzvSQLAggFunction::agAvg:
    return zvAggNewCounter<TAggCounterAvg>(aPlace);
  case TzvSQLAggFunction::agMed:
    return aExact ? zvAggNewCounter<TAggCounterMedVar>(aPlace) : zvAggNewCounter<TAggCounterMed>(aPlace);
  case TzvSQLAggFunction::agSTD:
    return aExact ? zvAggNewCounter<TAggCounterStdVar>(aPlace) : zvAggNewCounter<TAggCounterStd>(aPlace);
  case TzvSQLAggFunction::agList:
    return zvAggNewCounter<TAggCounterList>(aPlace);
  case TzvSQLAggFunction::agWinsorizedMean:
    return zvAggNewCounter<TAggCounterWinsorizedMean>(aPlace, false, false);
  case TzvSQLAggFunction::agWinsorizedMeanTop:
    return zvAggNewCounter<TAggCounterWinsorizedMean>(aPlace, false, true);
  case TzvSQLAggFunction::agWinsorizedMeanBottom:
    return zvAggNewCounter<TAggCounterWinsorizedMean>(aPlace, true, false);
  }
  return nullptr;
}

// The room NewCounterAt needs. The choices must mirror MakeCounter case by case, or a counter
// would be constructed in too little memory. MED and STD depend on fCounterExact, so StartCounter
// must have run first.
size_t TzvSqlAggregate::CounterSize() const noexcept {
  switch (FAgFunction) {
  case TzvSQLAggFunction::agCount:
    return sizeof(TAggCounterCount);
  case TzvSQLAggFunction::agMin:
    return sizeof(TAggCounterMin);
  case TzvSQLAggFunction::agMax:
    return sizeof(TAggCounterMax);
  case TzvSQLAggFunction::agSum:
    return sizeof(TAggCounterSum);
  case TzvSQLAggFunction::agAvg:
    return sizeof(TAggCounterAvg);
  case TzvSQLAggFunction::agMed:
    return fCounterExact ? sizeof(TAggCounterMedVar) : sizeof(TAggCounterMed);
  case TzvSQLAggFunction::agSTD:
    return fCounterExact ? sizeof(TAggCounterStdVar) : sizeof(TAggCounterStd);
  case TzvSQLAggFunction::agList:
    return sizeof(TAggCounterList);
  case TzvSQLAggFunction::agWinsorizedMean:
  case TzvSQLAggFunction::agWinsorizedMeanTop:
  case TzvSQLAggFunction::agWinsorizedMeanBottom:
    return sizeof(TAggCounterWinsorizedMean);
  }
  return 0;
}

// Makes another counter like the one last started, in memory of at least CounterSize bytes that
// the caller supplies. FCounter is not touched.
TAggCounter* TzvSqlAggregate::NewCounterAt(void* aPlace) const {
  TAggCounter* counter = MakeCounter(fCounterExact, fCounterLocale, aPlace);
  counter->SetDistinct(FDistinct);
  return counter;
}

// The same on the heap; the counter belongs to the caller.
TAggCounter* TzvSqlAggregate::NewCounter() const {
  TAggCounter* counter = MakeCounter(fCounterExact, fCounterLocale);
  counter->SetDistinct(FDistinct);
  return counter;
}

// Remembers type, locale and exactness, which RestartCounter compares and NewCounter builds from.
// aSourceText is a function so that the text is put together only when the type is refused.
void TzvSqlAggregate::StartCounter(TzvFieldType aSourceType, TzvLocaleDescriptor* aLocale, bool aHasSource,
                                   const std::function<TzvString()>& aSourceText) {
  const bool exact = aSourceType == TzvFieldType::zvtFmtBCD;
  TzvLocaleDescriptor* locale = aLocale;
  fCounterExact = exact;
  fCounterLocale = locale;
  fCounterSourceType = aSourceType;
  FCounter = MakeCounter(exact, locale);
  FCounter->SetDistinct(FDistinct);
  if (!FDistinct || !aHasSource) return;
  // Tested before MIN and MAX are exempted from the set, so DISTINCT over these types is refused
  // for them as well.
  switch (aSourceType) {
  case TzvFieldType::zvtInterval:
  case TzvFieldType::zvtBlob:
  case TzvFieldType::zvtBlobMemo:
  case TzvFieldType::zvtBlobGraphic:
  case TzvFieldType::zvtByteArray:
  case TzvFieldType::zvtRecRev:
  case TzvFieldType::zvtBlobWideMemo:
  case TzvFieldType::zvtRefNr: {
    const TzvString text = aSourceText() + u" has a data type (" + GetFieldTypeName(aSourceType) +
                           u"), which is not supported in DISTINCT operations";
    // Removed before raising, so that no counter without its distinct-value set stays behind for
    // Update.
    DeleteCounter();
    RaiseStatementError(text);
  }
  default:
    break;
  }
  // MIN and MAX never consult the distinct-value set.
  if (FAgFunction != TzvSQLAggFunction::agMin && FAgFunction != TzvSQLAggFunction::agMax)
    ValueList = new TzvSqlUniqueVariantList(locale);
}

// Frees the counter and the distinct-value set and forgets both sources; calling it again does
// nothing more. The remembered type, locale and exactness stay, so NewCounter still works
// afterwards.
void TzvSqlAggregate::DeleteCounter() {
  if (FCounter != nullptr) FCounter->Free();
  FCounter = nullptr;
  if (ValueList != nullptr) ValueList->Free();
  ValueList = nullptr;
  FSourceExpression = nullptr;
  FSourceField = nullptr;
  fNumberSource.Clear();
}

// Both must be emptied together: values left in the set would be taken for duplicates in the next
// group.
void TzvSqlAggregate::ResetCounters() {
  if (FCounter != nullptr) FCounter->Reset();
  if (ValueList != nullptr) ValueList->Clear();
}

// Prepares for another run and keeps the allocated counter where it still fits: same source
// expression, same DISTINCT setting, same type and, where it matters, same locale. Otherwise it
// builds a new one.
void TzvSqlAggregate::RestartCounter(TzvSqlSimpleExpression* aSourceExpression, TzvSqlContext* aContext) {
  if (FCounter != nullptr && FSourceField == nullptr && FSourceExpression == aSourceExpression &&
      FCounter->Distinct() == FDistinct) {
    // Asked again on each restart, because the type decides between the exact and the Double
    // counters and a kept counter must match it.
    const TzvFieldType sourceType =
        aSourceExpression != nullptr ? aSourceExpression->GetType(aContext) : TzvFieldType::zvtInt64;
    // The locale counts for MIN and MAX (their comparison) and for the distinct-value set.
    const bool localeCounts =
        FAgFunction == TzvSQLAggFunction::agMin || FAgFunction == TzvSQLAggFunction::agMax || ValueList != nullptr;
    if (sourceType == fCounterSourceType &&
        (!localeCounts ||
         (aSourceExpression != nullptr ? aSourceExpression->GetLocaleDesc(aContext) : nullptr) == fCounterLocale)) {
      ResetCounters();
      return;
    }
  }
  CreateCounter(aSourceExpression, aContext);
}

// With a distinct-value set everything is freed; without one the emptied counter stays for
// RestartCounter to pick up.
void TzvSqlAggregate::EndPass() noexcept {
  if (ValueList != nullptr)
    DeleteCounter();
  else if (FCounter != nullptr)
    FCounter->Reset();
}

void TzvSqlAggregate::Update(TzvSqlContext* aContext) {
  if (FCounter == nullptr) return;
  // COUNT(*) counts the row without making a value (this runs once per row).
  if (FSourceField == nullptr && FSourceExpression == nullptr) {
    // Only COUNT has a meaning without a source; the other functions ignore the row.
    if (FAgFunction == TzvSQLAggFunction::agCount) FCounter->Increment();
    return;
  }
  // Grouped keys are read from the key: the general way.
  if (fNumberSource.IsSet() && aContext != nullptr && aContext->fIteratorData == nullptr) {
    // Without a field the general way below takes over.
    if (TzvSqlFieldProxy* field = fNumberSource.Field(aContext)) {
      if (field->IsNull()) return;
      const TzvSqlPlainNumber number = TzvSqlNumberColumn::Read(field);
      // A refusal means that the sum has become a variant. Nothing was counted, so the row goes on
      // to the general way and is added there once.
      if (FCounter->AddDouble(number.IsInt ? static_cast<double>(number.Int) : number.Real)) return;
    }
  }
  TzvVariant value;
  if (FSourceField != nullptr)
    value = FSourceField->GetValue(aContext);
  else
    FSourceExpression->GetValue(aContext, value);
  // Nulls take no part in any aggregate over a source, so COUNT over an expression counts only the
  // rows where it has a value.
  if (value.IsNull()) return;
  const bool minMax = FAgFunction == TzvSQLAggFunction::agMin || FAgFunction == TzvSQLAggFunction::agMax;
  // AddValue answers false for a value seen before in this group. MIN and MAX skip the set, since
  // repeats cannot change their result.
  if (FDistinct && !minMax && ValueList != nullptr && !ValueList->AddValue(value)) return;
  if (FAgFunction == TzvSQLAggFunction::agCount)
    FCounter->Increment();
  else
    FCounter->Add(value);
}

// Counts the current row aRows times. COUNT(*) does it in one addition; the other functions repeat
// Update, as a sum or a median needs the value once per row.
void TzvSqlAggregate::UpdateRows(TzvSqlContext* aContext, int64_t aRows) {
  if (FCounter == nullptr || aRows <= 0) return;
  // The exact class is tested because the cast below is unchecked, and a class derived from the
  // counter could count in its own way.
  if (FSourceField == nullptr && FSourceExpression == nullptr && FAgFunction == TzvSQLAggFunction::agCount &&
      typeid(*FCounter) == typeid(TAggCounterCount)) {
    static_cast<TAggCounterCount*>(FCounter)->IncrementBy(aRows);
    return;
  }
  for (int64_t i = 0; i < aRows; ++i)
    Update(aContext);
}

void TzvSqlAggregate::GetAggregateValue(TzvVariant& aValue) {
  // Without a counter every function answers the integer 0, which differs from the Null that most
  // give over an empty group.
  if (FCounter == nullptr) {
    aValue = TzvVariant(int32_t(0));
    return;
  }
  switch (FAgFunction) {
  case TzvSQLAggFunction::agCount:
    aValue = TzvVariant(FCounter->Count());
    break;
  case TzvSQLAggFunction::agMin:
    aValue = FCounter->GetMin();
    break;
  case TzvSQLAggFunction::agMax:
    aValue = FCounter->GetMax();
    break;
  case TzvSQLAggFunction::agSum:
    aValue = FCounter->GetSum();
    break;
  case TzvSQLAggFunction::agMed:
    aValue = FCounter->GetMed();
    break;
  case TzvSQLAggFunction::agSTD:
    aValue = FCounter->GetSTD();
    break;
  case TzvSQLAggFunction::agList:
    aValue = TzvVariant(FCounter->GetList());
    break;
  case TzvSQLAggFunction::agAvg: {
    // A counter made over the argument itself knows its type (RestartCounter keeps it current): asked once per group
    // and once per correlated run.
    const bool integer =
        FSimpleExpression != nullptr &&
        zvAggIntegerType(FSourceExpression == FSimpleExpression ? fCounterSourceType : GetType(nullptr));
    if (integer) {
      const TzvVariant avg = FCounter->GetAvg();
      // An average over an integer type is cut to a whole number: 1 and 2 average 1.5 and give 1.
      // With no value counted it is 0 and not Null.
      aValue = TzvVariant(avg.IsNull() ? int64_t(0) : zvTruncToInt64(zvVarToExtended(avg)));
    } else if (FCounter->Count() == 0) {
      // No value counted: NULL (GetAvg's answer), written only over another value (most correlated runs of an
      // AVG subquery find no row, and their value starts as NULL).
      if (!aValue.IsNull()) aValue = TzvVariant::Null();
    } else {
      aValue = FCounter->GetAvg();
    }
    break;
  }
  // The three winsorized functions share one accumulator class, whose flags already tell them
  // apart.
  default:
    aValue = FCounter->GetWinsorizedMean();
    break;
  }
}

// SUM widens integers to Int64 and Single to Double, to leave room for the total. AVG keeps an
// integer type, which is why GetAggregateValue truncates it.
TzvFieldType TzvSqlAggregate::GetType(TzvSqlContext* aContext) {
  using FT = TzvFieldType;
  if (FAgFunction == TzvSQLAggFunction::agCount) return FT::zvtInt64;
  if (FSimpleExpression == nullptr) return FT::zvtDouble;
  const FT t = FSimpleExpression->GetType(aContext);
  if (FAgFunction == TzvSQLAggFunction::agList) {
    // The place where LIST rejects a wrong argument, so asking for the type can raise.
    if (!IsCharType(t)) throw EzvSqlException(u"The LIST aggregate function expects an argument of character type");
    return FT::zvtNullString;
  }
  const bool sum = FAgFunction == TzvSQLAggFunction::agSum;
  if (zvAggIntegerType(t)) return sum ? FT::zvtInt64 : t;
  if (t == FT::zvtSingle || t == FT::zvtDouble) return sum ? FT::zvtDouble : t;
  if (t == FT::zvtExtended || t == FT::zvtCurrency || t == FT::zvtBCD || t == FT::zvtFmtBCD) return t;
  if (sum || FAgFunction == TzvSQLAggFunction::agMin || FAgFunction == TzvSQLAggFunction::agMax) return t;
  // Reached by AVG, MED, STD and the winsorized means over a type that is not numeric; MIN, MAX
  // and SUM have returned the argument's type above.
  return FT::zvtDouble;
}

int32_t TzvSqlAggregate::GetSize(TzvSqlContext* aContext) {
  if (FAgFunction == TzvSQLAggFunction::agList) return 4096;
  if (FSimpleExpression == nullptr) return 0;
  // A BCD sum gets all the digits that its decimals leave of 20: with 4 decimals the size is 16,
  // whatever the argument's own size.
  if (FAgFunction == TzvSQLAggFunction::agSum && GetType(aContext) == TzvFieldType::zvtBCD)
    return 20 - GetDecimals(aContext);
  return FSimpleExpression->GetSize(aContext);
}

int32_t TzvSqlAggregate::GetDecimals(TzvSqlContext* aContext) {
  if (FAgFunction == TzvSQLAggFunction::agCount) return 0;
  return FSimpleExpression != nullptr ? FSimpleExpression->GetDecimals(aContext) : 2;
}

TzvLocaleDescriptor* TzvSqlAggregate::GetLocaleDesc(TzvSqlContext* aContext) {
  return FSimpleExpression != nullptr ? FSimpleExpression->GetLocaleDesc(aContext) : nullptr;
}

// The title shows no star for a missing argument, so COUNT(*) is titled COUNT(), unlike in
// ToString.
TzvString TzvSqlAggregate::GetTitle(bool aQualified) {
  TzvString title = TzvString(zvSqlAggFunctionName(FAgFunction)) + u"(";
  if (FDistinct) title += u"DISTINCT ";
  if (FSimpleExpression != nullptr) title += FSimpleExpression->GetTitle(aQualified);
  return title + u")";
}

// Types are compared by ordinal, so reordering TzvFieldType changes what passes. An expected type
// of 3 to 14, 28 or 30 is accepted without asking for the aggregate's own type. Otherwise both
// must be equal or both lie in 15 to 17: own 15 with expected 17 passes, own 15 with expected 18
// raises.
void TzvSqlAggregate::MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) {
  const auto e = static_cast<int32_t>(aExpectedType);
  if ((e >= 3 && e <= 14) || e == 28 || e == 30) return;
  const TzvFieldType own = GetType(aContext);
  const auto o = static_cast<int32_t>(own);
  if (own == aExpectedType || (o >= 15 && o <= 17 && e >= 15 && e <= 17)) return;
  RaiseTypeMismatch(u"");
}

// Like the queries that follow, it passes the question to the argument; an aggregate without one
// refers to nothing.
bool TzvSqlAggregate::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  return FSimpleExpression != nullptr && FSimpleExpression->DependsOn(aContext, aTable);
}

bool TzvSqlAggregate::RefersTo(const TzvString& aTableName) {
  return FSimpleExpression != nullptr && FSimpleExpression->RefersTo(aTableName);
}

bool TzvSqlAggregate::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  return FSimpleExpression != nullptr && FSimpleExpression->RefersTo2(aTableName, aColumnName);
}

bool TzvSqlAggregate::RefersToContextVars(TzvSqlContext* aContext) {
  return FSimpleExpression != nullptr && FSimpleExpression->RefersToContextVars(aContext);
}

bool TzvSqlAggregate::IsColumnRefExpr() {
  return FSimpleExpression != nullptr && FSimpleExpression->IsColumnRefExpr();
}

bool TzvSqlAggregate::Simplify(TzvSqlContext* aContext) {
  return FSimpleExpression != nullptr && FSimpleExpression->Simplify(aContext);
}

void TzvSqlAggregate::Unbind() {
  if (FSimpleExpression != nullptr) FSimpleExpression->Unbind();
}

bool TzvSqlAggregate::IsOuterAggregate(TzvSqlContext* aContext) {
  return FSimpleExpression != nullptr && FSimpleExpression->ContainsOuterReference(aContext);
}

// True without an argument, as there is no reference that could lack its qualifier.
bool TzvSqlAggregate::AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) {
  return FSimpleExpression == nullptr || FSimpleExpression->AllColumnReferencesQualified(aAliasName, aQualRefList);
}

// Copies what defines the aggregate and none of the accumulated state.
void TzvSqlAggregate::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlAggregate*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  FAgFunction = source->FAgFunction;
  // The clone gives each aggregate an argument of its own to free. It is made before SetArgument
  // frees the old one, so assigning an aggregate to itself works.
  SetArgument(source->FSimpleExpression != nullptr
                  ? static_cast<TzvSqlSimpleExpression*>(source->FSimpleExpression->Clone(this))
                  : nullptr);
  FDistinct = source->FDistinct;
}

// Compares function, DISTINCT and argument only; counters and their values play no part.
bool TzvSqlAggregate::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlAggregate*>(aNode);
  return other != nullptr && other->FAgFunction == FAgFunction && other->FDistinct == FDistinct &&
         NodesIdentical(FSimpleExpression, other->FSimpleExpression);
}

TzvString TzvSqlAggregate::ToString() const {
  TzvString text = TzvString(u" ") + zvSqlAggFunctionName(FAgFunction) + u"(";
  if (FSimpleExpression != nullptr)
    text += (FDistinct ? u" DISTINCT" : u" ALL") + FSimpleExpression->ToString();
  else
    text += u"*";
  return text + u")";
}

// Visits this node before its argument.
void TzvSqlAggregate::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FSimpleExpression != nullptr) FSimpleExpression->Traverse(aCallback, aUserData, aIncludeNested);
}

// LoadFromStream reads the same items in the same order: function, DISTINCT, a flag for the
// argument, then the argument. The function is stored as its ordinal, so reordering the enum would
// change the meaning of saved statements.
void TzvSqlAggregate::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteInt(static_cast<int32_t>(FAgFunction));
  aStream.WriteBool(FDistinct);
  aStream.WriteBool(FSimpleExpression != nullptr);
  if (FSimpleExpression != nullptr) aStream.WriteNode(*FSimpleExpression);
}

void TzvSqlAggregate::LoadFromStream(TzvSqlPSMReader& aStream) {
  const int32_t function = aStream.ReadInt();
  // Checked before the cast, so that no number outside the enum reaches the switches. The upper
  // bound is the last function and must move when one is added behind it.
  if (function < 0 || function > static_cast<int32_t>(TzvSQLAggFunction::agWinsorizedMeanBottom))
    TzvSqlPSMReader::RaiseInvalid(u"aggregate function");
  FAgFunction = static_cast<TzvSQLAggFunction>(function);
  FDistinct = aStream.ReadBool();
  // Frees the old argument, and a counter made over it, because the next line assigns the field
  // directly.
  SetArgument(nullptr);
  if (aStream.ReadBool()) FSimpleExpression = aStream.ReadNodeAs<TzvSqlSimpleExpression>(this);
}

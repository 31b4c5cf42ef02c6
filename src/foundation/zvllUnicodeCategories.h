// Unicode character categories: general categories, bidirectional classes and a few properties per UTF-16 code
// unit. The answers come from a table generated at build time (zvllUnicodeCategoriesGen) and embedded in the
// program; it is parsed once, lazily, by the first lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

// The order is the stored order: the table records carry these ordinals.
enum class TzvCharacterCategory : uint8_t {
  ccLetterUppercase = 0,
  ccLetterLowercase,
  ccLetterTitlecase,
  ccMarkNonSpacing,
  ccMarkSpacingCombining,
  ccMarkEnclosing,
  ccNumberDecimalDigit,
  ccNumberLetter,
  ccNumberOther,
  ccSeparatorSpace,
  ccSeparatorLine,
  ccSeparatorParagraph,
  ccOtherControl,
  ccOtherFormat,
  ccOtherSurrogate,
  ccOtherPrivate,
  ccOtherUnassigned,
  ccLetterModifier,
  ccLetterOther,
  ccPunctuationConnector,
  ccPunctuationDash,
  ccPunctuationOpen,
  ccPunctuationClose,
  ccPunctuationInitialQuote,
  ccPunctuationFinalQuote,
  ccPunctuationOther,
  ccSymbolMath,
  ccSymbolCurrency,
  ccSymbolModifier,
  ccSymbolOther,
  ccLeftToRight, // 30: first bidirectional class
  ccLeftToRightEmbedding,
  ccLeftToRightOverride,
  ccRightToLeft,
  ccRightToLeftArabic,
  ccRightToLeftEmbedding,
  ccRightToLeftoverride,
  ccPopDirectionalFormat,
  ccEuropeanNumber,
  ccEuropeanNumberSeparator,
  ccEuropeanNumberTerminator,
  ccArabicNumber,
  ccCommonNumberSeparator,
  ccBoundaryNeutral,
  ccSegmentSeparator,
  ccWhiteSpace,
  ccOtherNeutrals,
  ccComposed, // 47: first property
  ccNonBreaking,
  ccSymmetric,
  ccHexDigit,
  ccQuotationMark,
  ccMirroring,
  ccSpaceOther,
  ccAssigned // 54
};

constexpr int zvCharacterCategoryCount = 55;

// A set of categories; bit n stands for ordinal n (7 bytes are enough, a 64-bit word is used in memory).
class TzvCharacterCategories {
public:
  constexpr TzvCharacterCategories() noexcept = default;
  constexpr TzvCharacterCategories(std::initializer_list<TzvCharacterCategory> aCategories) noexcept {
    for (TzvCharacterCategory c : aCategories)
      ccBits |= Bit(c);
  }
  static constexpr TzvCharacterCategories FromBits(uint64_t aBits) noexcept {
    TzvCharacterCategories r;
    r.ccBits = aBits & ((uint64_t(1) << zvCharacterCategoryCount) - 1);
    return r;
  }

  constexpr bool Contains(TzvCharacterCategory aCategory) const noexcept { return (ccBits & Bit(aCategory)) != 0; }
  constexpr void Include(TzvCharacterCategory aCategory) noexcept { ccBits |= Bit(aCategory); }
  constexpr void Exclude(TzvCharacterCategory aCategory) noexcept { ccBits &= ~Bit(aCategory); }
  constexpr bool Empty() const noexcept { return ccBits == 0; }
  constexpr uint64_t Bits() const noexcept { return ccBits; }
  constexpr bool Intersects(TzvCharacterCategories aOther) const noexcept { return (ccBits & aOther.ccBits) != 0; }
  constexpr TzvCharacterCategories operator+(TzvCharacterCategories aOther) const noexcept {
    return FromBits(ccBits | aOther.ccBits);
  }
  constexpr bool operator==(const TzvCharacterCategories&) const noexcept = default;

private:
  static constexpr uint64_t Bit(TzvCharacterCategory aCategory) noexcept {
    return uint64_t(1) << static_cast<unsigned>(aCategory);
  }
  uint64_t ccBits = 0;
};

// One inclusive range of code points.
struct TzvCharacterRange {
  uint32_t First;
  uint32_t Last;
  bool operator==(const TzvCharacterRange&) const = default;
};
using TzvRangeArray = std::vector<TzvCharacterRange>;

// One page of the lookup table: the categories of the 256 code units sharing a high byte.
using TzvCategoriesArray = TzvCharacterCategories[256];

// A parsed category table. The format is a sequence of records up to the end of the data: category (1 byte),
// count (4 bytes LE), then count ranges of two 32-bit LE code points (first, last, inclusive). Malformed data
// (a record cut short, a count running past the end, an unknown category, a reversed range or a code point above
// U+10FFFF) raises EzvBaseException 15498 and leaves nothing half built.
class TzvCharacterCategoryTable {
public:
  TzvCharacterCategoryTable() noexcept;
  ~TzvCharacterCategoryTable();
  TzvCharacterCategoryTable(const TzvCharacterCategoryTable&) = delete;
  TzvCharacterCategoryTable& operator=(const TzvCharacterCategoryTable&) = delete;

  void Load(const uint8_t* aData, size_t aSize);

  // True when the categories of aChar and aCategories have one in common.
  bool Lookup(char16_t aChar, TzvCharacterCategories aCategories) const noexcept {
    const TzvCharacterCategories* page = cctPages[aChar >> 8];
    return page != nullptr && page[aChar & 0xFF].Intersects(aCategories);
  }
  // The categories of one code unit (empty when its page does not exist).
  TzvCharacterCategories Categories(char16_t aChar) const noexcept {
    const TzvCharacterCategories* page = cctPages[aChar >> 8];
    return page != nullptr ? page[aChar & 0xFF] : TzvCharacterCategories();
  }
  // The ranges of a category as read, code points above U+FFFF included.
  const TzvRangeArray& Ranges(TzvCharacterCategory aCategory) const noexcept {
    return cctRanges[static_cast<unsigned>(aCategory)];
  }
  bool PageExists(uint8_t aHighByte) const noexcept { return cctPages[aHighByte] != nullptr; }

private:
  void Clear() noexcept;
  TzvRangeArray cctRanges[zvCharacterCategoryCount];
  TzvCharacterCategories* cctPages[256];
};

// The embedded table generated at build time (in the generated source).
extern const uint8_t zvUnicodeCategoriesData[];
extern const size_t zvUnicodeCategoriesDataSize;

// Loads the embedded table once (the first caller of any thread loads it under the unit's padlock).
void _LoadCharacterCategories();

// Whether aChar belongs to one of aCategories; the table is loaded by the first call.
bool zvCategoryLookup(char16_t aChar, TzvCharacterCategories aCategories);

// The process-wide table (loaded on first use).
const TzvCharacterCategoryTable& zvCharacterCategoryTable();

// How many times the embedded table has been parsed in this process (0 before the first lookup, then 1).
int zvCharacterCategoriesLoadCount() noexcept;

// Build-time generator of the Unicode category table. Linked with ICU, it walks the code space U+0000..U+10FFFD
// and writes a C++ source holding the table as bytes:
//   record := category (1 byte) | count (uint32 LE) | count * (first, last: uint32 LE, inclusive)
// Records: the general categories 0..29 (without ccOtherUnassigned), the bidirectional classes 30..46,
// ccComposed (47) and ccAssigned (54).
//
// Usage: zvllUnicodeCategoriesGen <output.cpp>
#include <unicode/uchar.h>
#include <unicode/uclean.h>
#include <unicode/uversion.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "zvllUnicodeCategories.h"

namespace {

constexpr UChar32 cLastCodePoint = 0x10FFFD;

// The stored ordinals are the server's own enumeration, so the table and its reader cannot drift apart.
using enum TzvCharacterCategory;
using TCat = TzvCharacterCategory;

TCat GeneralCategory(UChar32 c) {
  switch (static_cast<UCharCategory>(u_charType(c))) {
  case U_UPPERCASE_LETTER:
    return ccLetterUppercase;
  case U_LOWERCASE_LETTER:
    return ccLetterLowercase;
  case U_TITLECASE_LETTER:
    return ccLetterTitlecase;
  case U_NON_SPACING_MARK:
    return ccMarkNonSpacing;
  case U_COMBINING_SPACING_MARK:
    return ccMarkSpacingCombining;
  case U_ENCLOSING_MARK:
    return ccMarkEnclosing;
  case U_DECIMAL_DIGIT_NUMBER:
    return ccNumberDecimalDigit;
  case U_LETTER_NUMBER:
    return ccNumberLetter;
  case U_OTHER_NUMBER:
    return ccNumberOther;
  case U_SPACE_SEPARATOR:
    return ccSeparatorSpace;
  case U_LINE_SEPARATOR:
    return ccSeparatorLine;
  case U_PARAGRAPH_SEPARATOR:
    return ccSeparatorParagraph;
  case U_CONTROL_CHAR:
    return ccOtherControl;
  case U_FORMAT_CHAR:
    return ccOtherFormat;
  case U_SURROGATE:
    return ccOtherSurrogate;
  case U_PRIVATE_USE_CHAR:
    return ccOtherPrivate;
  case U_MODIFIER_LETTER:
    return ccLetterModifier;
  case U_OTHER_LETTER:
    return ccLetterOther;
  case U_CONNECTOR_PUNCTUATION:
    return ccPunctuationConnector;
  case U_DASH_PUNCTUATION:
    return ccPunctuationDash;
  case U_START_PUNCTUATION:
    return ccPunctuationOpen;
  case U_END_PUNCTUATION:
    return ccPunctuationClose;
  case U_INITIAL_PUNCTUATION:
    return ccPunctuationInitialQuote;
  case U_FINAL_PUNCTUATION:
    return ccPunctuationFinalQuote;
  case U_OTHER_PUNCTUATION:
    return ccPunctuationOther;
  case U_MATH_SYMBOL:
    return ccSymbolMath;
  case U_CURRENCY_SYMBOL:
    return ccSymbolCurrency;
  case U_MODIFIER_SYMBOL:
    return ccSymbolModifier;
  case U_OTHER_SYMBOL:
    return ccSymbolOther;
  default:
    return ccOtherUnassigned; // not stored
  }
}

// Bidirectional classes without a category of their own (NSM, B and the isolate controls) are not stored.
TCat BidiClass(UChar32 c) {
  switch (u_charDirection(c)) {
  case U_LEFT_TO_RIGHT:
    return ccLeftToRight;
  case U_LEFT_TO_RIGHT_EMBEDDING:
    return ccLeftToRightEmbedding;
  case U_LEFT_TO_RIGHT_OVERRIDE:
    return ccLeftToRightOverride;
  case U_RIGHT_TO_LEFT:
    return ccRightToLeft;
  case U_RIGHT_TO_LEFT_ARABIC:
    return ccRightToLeftArabic;
  case U_RIGHT_TO_LEFT_EMBEDDING:
    return ccRightToLeftEmbedding;
  case U_RIGHT_TO_LEFT_OVERRIDE:
    return ccRightToLeftoverride;
  case U_POP_DIRECTIONAL_FORMAT:
    return ccPopDirectionalFormat;
  case U_EUROPEAN_NUMBER:
    return ccEuropeanNumber;
  case U_EUROPEAN_NUMBER_SEPARATOR:
    return ccEuropeanNumberSeparator;
  case U_EUROPEAN_NUMBER_TERMINATOR:
    return ccEuropeanNumberTerminator;
  case U_ARABIC_NUMBER:
    return ccArabicNumber;
  case U_COMMON_NUMBER_SEPARATOR:
    return ccCommonNumberSeparator;
  case U_BOUNDARY_NEUTRAL:
    return ccBoundaryNeutral;
  case U_SEGMENT_SEPARATOR:
    return ccSegmentSeparator;
  case U_WHITE_SPACE_NEUTRAL:
    return ccWhiteSpace;
  case U_OTHER_NEUTRAL:
    return ccOtherNeutrals;
  default:
    return ccOtherUnassigned; // no bidirectional record: outside the range the bidi loop stores
  }
}

struct TRange {
  uint32_t first, last;
};

// The ranges of all code points for which aMember holds.
std::vector<TRange> Collect(const std::function<bool(UChar32)>& aMember) {
  std::vector<TRange> ranges;
  for (UChar32 c = 0; c <= cLastCodePoint; ++c) {
    if (!aMember(c)) continue;
    if (!ranges.empty() && ranges.back().last + 1 == static_cast<uint32_t>(c))
      ranges.back().last = static_cast<uint32_t>(c);
    else
      ranges.push_back({static_cast<uint32_t>(c), static_cast<uint32_t>(c)});
  }
  return ranges;
}

void Put32(std::vector<uint8_t>& aOut, uint32_t aValue) {
  for (int i = 0; i < 4; ++i)
    aOut.push_back(static_cast<uint8_t>(aValue >> (8 * i)));
}

void AddRecord(std::vector<uint8_t>& aOut, TCat aCategory, const std::vector<TRange>& aRanges) {
  aOut.push_back(static_cast<uint8_t>(aCategory));
  Put32(aOut, static_cast<uint32_t>(aRanges.size()));
  for (const TRange& r : aRanges) {
    Put32(aOut, r.first);
    Put32(aOut, r.last);
  }
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.cpp>\n", argv[0]);
    return 2;
  }
  std::vector<uint8_t> data;
  for (int i = static_cast<int>(ccLetterUppercase); i <= static_cast<int>(ccSymbolOther); ++i) {
    const TCat cat = static_cast<TCat>(i);
    if (cat == ccOtherUnassigned) continue;
    AddRecord(data, cat, Collect([cat](UChar32 c) { return GeneralCategory(c) == cat; }));
  }
  for (int i = static_cast<int>(ccLeftToRight); i <= static_cast<int>(ccOtherNeutrals); ++i) {
    const TCat cat = static_cast<TCat>(i);
    AddRecord(data, cat, Collect([cat](UChar32 c) { return BidiClass(c) == cat; }));
  }
  // Composed: characters with a canonical decomposition (precomposed forms).
  AddRecord(data, ccComposed,
            Collect([](UChar32 c) { return u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE) == U_DT_CANONICAL; }));
  // Assigned: every code point whose general category is not Cn.
  AddRecord(data, ccAssigned, Collect([](UChar32 c) { return u_charType(c) != U_UNASSIGNED; }));

  char version[U_MAX_VERSION_STRING_LENGTH];
  UVersionInfo uv;
  u_getUnicodeVersion(uv);
  u_versionToString(uv, version);

  std::string text;
  text += "// Generated by zvllUnicodeCategoriesGen from the Unicode ";
  text += version;
  text += " character database. Do not edit.\n";
  text += "#include \"zvllUnicodeCategories.h\"\n\nconst uint8_t zvUnicodeCategoriesData[] = {\n";
  char buf[8];
  for (size_t i = 0; i < data.size(); ++i) {
    std::snprintf(buf, sizeof(buf), "%u,", data[i]);
    text += buf;
    if (i % 24 == 23) text += '\n';
  }
  text += "};\nconst size_t zvUnicodeCategoriesDataSize = sizeof(zvUnicodeCategoriesData);\n";

  FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) {
    std::perror(argv[1]);
    return 1;
  }
  u_cleanup();
  return 0;
}

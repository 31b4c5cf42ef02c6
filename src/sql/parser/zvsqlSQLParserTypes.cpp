// Data types, the literals of column defaults and collations in the grammar of TzvSQLParser. data_type fills a data
// type descriptor (TzvSqlDataTypeDesc) that column definitions, CAST, DECLARE and routine parameters copy;
// default_literal is the literal dispatcher of column defaults, with its own order and signed numbers.
#include <limits>

#include "zvsqlLiteral.h"
#include "zvsqlSQLParser.h"
#include "zvsqlTextLiterals.h"

namespace zvsqlTypeGrammar {

// What follows the words of a data type form.
enum class TzvSqlTypeTail : uint8_t {
  None,
  PrecisionScale, // [ "(" p [ "," s ] ")" ]
  OptionalLength, // [ "(" n ")" ]
  IgnoredLength,  // [ "(" n ")" ], discarded
  LengthSpec,     // "(" n ")"
  Varying,        // [ "VARYING" ] [ "(" n ")" ]
};

// How the field type is chosen.
enum class TzvSqlTypeRule : uint8_t { Fixed, AutoInc, Float, Numeric };

// One row describes one spelling of a type for both passes: DataTypeForm matches it and
// BuildDataType fills the descriptor from it. A spelling must stand before any shorter one that
// begins with the same words: were CHAR tried before CHAR LARGE OBJECT, it would match and leave
// LARGE unread.
struct TzvSqlTypeForm {
  int32_t Words[4];
  // Must equal the number of words given, as pass 1 matches and pass 2 skips exactly this many.
  int32_t WordCount;
  TzvSqlTypeTail Tail;
  TzvFieldType Type;
  int32_t Size;     // the default size (replaced by a written length)
  int32_t Decimals; // the default decimals (the fixed-length mark of the character types)
  bool CharacterSet; // takes [ character_set_clause ]
  bool Collation;    // takes collation_clause
  TzvSqlTypeRule Rule;
};

using T = TzvFieldType;
using L = TzvSqlTypeTail;
using R = TzvSqlTypeRule;

// The forms of data_type in the order they are tried (numeric, character, national character, date-time, Boolean,
// BLOB and special types).
constexpr TzvSqlTypeForm zvcTypeForms[] = {
    {{zvtk_TINYINT}, 1, L::None, T::zvtByte, 0, 0, false, false, R::Fixed},
    {{zvtk_BYTE}, 1, L::None, T::zvtByte, 0, 0, false, false, R::Fixed},
    {{zvtk_WORD}, 1, L::None, T::zvtWord16, 0, 0, false, false, R::Fixed},
    {{zvtk_DWORD}, 1, L::None, T::zvtWord32, 0, 0, false, false, R::Fixed},
    {{zvtk_INT}, 1, L::None, T::zvtInt32, 0, 0, false, false, R::Fixed},
    {{zvtk_INTEGER}, 1, L::None, T::zvtInt32, 0, 0, false, false, R::Fixed},
    {{zvtk_SMALLINT}, 1, L::None, T::zvtInt16, 0, 0, false, false, R::Fixed},
    {{zvtk_SHORTINT}, 1, L::None, T::zvtInt8, 0, 0, false, false, R::Fixed},
    {{zvtk_LARGEINT}, 1, L::None, T::zvtInt64, 0, 0, false, false, R::Fixed},
    {{zvtk_BIGINT}, 1, L::None, T::zvtInt64, 0, 0, false, false, R::Fixed},
    {{zvtk_AUTOINC}, 1, L::PrecisionScale, T::zvtAutoInc, 0, 0, false, false, R::AutoInc},
    {{zvtk_FLOAT}, 1, L::OptionalLength, T::zvtSingle, 0, 0, false, false, R::Float},
    {{zvtk_REAL}, 1, L::None, T::zvtDouble, 0, 0, false, false, R::Fixed},
    {{zvtk_DOUBLE, zvtk_PRECISION}, 2, L::None, T::zvtDouble, 0, 0, false, false, R::Fixed},
    {{zvtk_EXTENDED}, 1, L::None, T::zvtExtended, 0, 0, false, false, R::Fixed},
    {{zvtk_MONEY}, 1, L::None, T::zvtCurrency, 16, 4, false, false, R::Fixed},
    {{zvtk_NUMERIC}, 1, L::PrecisionScale, T::zvtBCD, 16, 0, false, false, R::Numeric},
    {{zvtk_DECIMAL}, 1, L::PrecisionScale, T::zvtBCD, 16, 0, false, false, R::Numeric},
    {{zvtk_DEC}, 1, L::PrecisionScale, T::zvtBCD, 16, 0, false, false, R::Numeric},
    {{zvtk_BCD}, 1, L::PrecisionScale, T::zvtBCD, 16, 0, false, false, R::Fixed},
    {{zvtk_FMTBCD}, 1, L::PrecisionScale, T::zvtFmtBCD, 16, 0, false, false, R::Fixed},
    // character_type, then its [ character_set_clause ], then collation_clause
    {{zvtk_TEXT}, 1, L::IgnoredLength, T::zvtBlobMemo, 0, 0, true, true, R::Fixed},
    {{zvtk_CHARACTER, zvtk_LARGE, zvtk_OBJECT}, 3, L::IgnoredLength, T::zvtBlobMemo, 0, 0, true, true, R::Fixed},
    {{zvtk_CHAR, zvtk_LARGE, zvtk_OBJECT}, 3, L::IgnoredLength, T::zvtBlobMemo, 0, 0, true, true, R::Fixed},
    {{zvtk_CLOB}, 1, L::IgnoredLength, T::zvtBlobMemo, 0, 0, true, true, R::Fixed},
    {{zvtk_SHORTSTRING}, 1, L::OptionalLength, T::zvtShortString, 1, 0, true, true, R::Fixed},
    {{zvtk_CHAR}, 1, L::Varying, T::zvtNullString, 1, 1, true, true, R::Fixed},
    {{zvtk_CHARACTER}, 1, L::Varying, T::zvtNullString, 1, 1, true, true, R::Fixed},
    {{zvtk_VARCHAR}, 1, L::OptionalLength, T::zvtNullString, 1, 0, true, true, R::Fixed},
    {{zvtk_SINGLECHAR}, 1, L::None, T::zvtChar, 1, 1, true, true, R::Fixed},
    {{zvtk_NULLSTRING}, 1, L::OptionalLength, T::zvtNullString, 1, 0, true, true, R::Fixed},
    // national_character_type, then collation_clause
    {{zvtk_NTEXT}, 1, L::IgnoredLength, T::zvtBlobWideMemo, 0, 0, false, true, R::Fixed},
    {{zvtk_NATIONAL, zvtk_CHARACTER, zvtk_LARGE, zvtk_OBJECT}, 4, L::IgnoredLength, T::zvtBlobWideMemo, 0, 0, false,
     true, R::Fixed},
    {{zvtk_NCHAR, zvtk_LARGE, zvtk_OBJECT}, 3, L::IgnoredLength, T::zvtBlobWideMemo, 0, 0, false, true, R::Fixed},
    {{zvtk_NCLOB}, 1, L::IgnoredLength, T::zvtBlobWideMemo, 0, 0, false, true, R::Fixed},
    {{zvtk_NCHAR}, 1, L::Varying, T::zvtWideString, 1, 1, false, true, R::Fixed},
    {{zvtk_NVARCHAR}, 1, L::OptionalLength, T::zvtWideString, 1, 0, false, true, R::Fixed},
    {{zvtk_NATIONAL, zvtk_CHARACTER}, 2, L::Varying, T::zvtWideString, 1, 1, false, true, R::Fixed},
    {{zvtk_NATIONAL, zvtk_CHAR}, 2, L::Varying, T::zvtWideString, 1, 1, false, true, R::Fixed},
    {{zvtk_NSINGLECHAR}, 1, L::None, T::zvtWideChar, 1, 1, false, true, R::Fixed},
    // datetime_type, boolean_type, blob_type, special_type
    {{zvtk_DATE}, 1, L::None, T::zvtDate, 0, 0, false, false, R::Fixed},
    {{zvtk_TIME}, 1, L::None, T::zvtTime, 0, 0, false, false, R::Fixed},
    {{zvtk_DATETIME}, 1, L::None, T::zvtDateTime, 0, 0, false, false, R::Fixed},
    {{zvtk_TIMESTAMP}, 1, L::None, T::zvtDateTime, 0, 0, false, false, R::Fixed},
    {{zvtk_BOOL}, 1, L::None, T::zvtBoolean, 0, 0, false, false, R::Fixed},
    {{zvtk_BOOLEAN}, 1, L::None, T::zvtBoolean, 0, 0, false, false, R::Fixed},
    {{zvtk_BLOB}, 1, L::IgnoredLength, T::zvtBlob, 0, 0, false, false, R::Fixed},
    {{zvtk_BINARY, zvtk_LARGE, zvtk_OBJECT}, 3, L::IgnoredLength, T::zvtBlob, 0, 0, false, false, R::Fixed},
    {{zvtk_IMAGE}, 1, L::IgnoredLength, T::zvtBlobGraphic, 0, 0, false, false, R::Fixed},
    {{zvtk_BYTEARRAY}, 1, L::LengthSpec, T::zvtByteArray, 0, 0, false, false, R::Fixed},
    {{zvtk_RECREV}, 1, L::None, T::zvtRecRev, 0, 0, false, false, R::Fixed},
    {{zvtk_GUID}, 1, L::None, T::zvtGuid, 0, 0, false, false, R::Fixed},
};
// The index of a row is also the number of the alternative that pass 1 chooses and pass 2 reads
// back, so rows can be added or moved without changing either method, as long as the order rule
// above holds.
constexpr int32_t zvcTypeFormCount = static_cast<int32_t>(std::size(zvcTypeForms));

// NUMERIC, DECIMAL and DEC: packed decimal; FmtBCD beyond 15 digits or 4 decimals; without decimals an integer type
// by precision, up to 18 digits.
TzvFieldType zvSqlNumericType(int32_t aPrecision, int32_t aScale) {
  TzvFieldType type = TzvFieldType::zvtBCD;
  // This first choice lasts just for a scale other than 0: (10, 2) stays packed decimal, while
  // (16, 2) and (10, 6) become FmtBCD.
  if (aPrecision > 15 || aScale > 4) type = TzvFieldType::zvtFmtBCD;
  if (aScale == 0) {
    // The limits are the digit counts that surely fit: 99 in 8 bits, 9999 in 16 and 999999999 in
    // 32. So (5, 0) gives a 32-bit integer, (10, 0) a 64-bit one, and (19, 0) goes back to FmtBCD.
    if (aPrecision <= 2)
      type = TzvFieldType::zvtInt8;
    else if (aPrecision <= 4)
      type = TzvFieldType::zvtInt16;
    else if (aPrecision <= 9)
      type = TzvFieldType::zvtInt32;
    else if (aPrecision <= 18)
      type = TzvFieldType::zvtInt64;
    else
      type = TzvFieldType::zvtFmtBCD;
  }
  return type;
}

// default_literal's order: signed float, signed integer, then these literal forms.
constexpr int32_t zvcDefaultLiteralForms = 12;

} // namespace zvsqlTypeGrammar

// ---- Pass 1 -------------------------------------------------------------------------------------------------------

// data_type: numeric_type | string_type | datetime_type | boolean_type | blob_type | special_type, with every form
// of the type table above tried in its order.
bool TzvSQLParser::DataType() {
  using namespace zvsqlTypeGrammar;
  TRuleScope scope(*this, zvrDataType);
  return AltIndexed(zvcTypeFormCount, [this](int32_t k) { return DataTypeForm(k); });
}

bool TzvSQLParser::DataTypeForm(int32_t aForm) {
  using namespace zvsqlTypeGrammar;
  // The row drives the whole match: its words, then the tail, then the character set and collation
  // clauses if the row allows them. BuildDataType reads the same parts in the same order.
  const TzvSqlTypeForm& form = zvcTypeForms[aForm];
  const auto lengthSpec = [this] {
    return Seq(Tok(zvtkLParen), Tok(zvtkUnsignedIntegerLiteral), Tok(zvtkRParen));
  };
  return SeqIn(
      [&] {
        // All words must match in sequence; a partial match such as DOUBLE without PRECISION
        // rejects the form.
        for (int32_t i = 0; i < form.WordCount; ++i)
          if (!Expect(form.Words[i])) return false;
        return true;
      },
      [&] {
        switch (form.Tail) {
        case TzvSqlTypeTail::None:
          return true;
        case TzvSqlTypeTail::PrecisionScale:
          return Opt([this] {
            return Seq(Tok(zvtkLParen), Tok(zvtkUnsignedIntegerLiteral),
                       [this] {
                         return Opt([this] { return Seq(Tok(zvtkComma), Tok(zvtkUnsignedIntegerLiteral)); });
                       },
                       Tok(zvtkRParen));
          });
        case TzvSqlTypeTail::OptionalLength:
        case TzvSqlTypeTail::IgnoredLength:
          return Opt(lengthSpec);
        case TzvSqlTypeTail::LengthSpec:
          return lengthSpec();
        case TzvSqlTypeTail::Varying:
          // VARYING and the length are two separate decisions, so CHAR, CHAR(20), CHAR VARYING and
          // CHAR VARYING(20) are all accepted, and pass 2 calls ReadOpt twice.
          return Opt(Tok(zvtk_VARYING)) && Opt(lengthSpec);
        }
        // Not reached for the tails above, since each of them returns in the switch; a new tail
        // without a case would make its forms fail to match.
        return false;
      },
      [&] { return !form.CharacterSet || Opt(Rule(&TzvSQLParser::CharacterSetClause)); },
      [&] { return !form.Collation || CollationClause(); });
}

// character_set_clause: "CHARACTER" "SET" string | "CODEPAGE" unsigned integer
bool TzvSQLParser::CharacterSetClause() {
  TRuleScope scope(*this, zvrCharacterSetClause);
  return Alt([this] { return Seq(Tok(zvtk_CHARACTER), Tok(zvtk_SET), Tok(zvtkStringLiteral)); },
             [this] { return Seq(Tok(zvtk_CODEPAGE), Tok(zvtkUnsignedIntegerLiteral)); });
}

// collation_clause: [ ( "COLLATE" string | locale_clause ) compare_options ]
bool TzvSQLParser::CollationClause() {
  TRuleScope scope(*this, zvrCollationClause);
  return Opt([this] {
    // Compare options can be written just after a collation or a locale, because they belong to
    // the same optional group.
    return Seq(
        [this] {
          return Alt([this] { return Seq(Tok(zvtk_COLLATE), Tok(zvtkStringLiteral)); },
                     Rule(&TzvSQLParser::LocaleClause));
        },
        Rule(&TzvSQLParser::CompareOptions));
  });
}

// locale_clause: "LOCALE" unsigned integer
bool TzvSQLParser::LocaleClause() {
  TRuleScope scope(*this, zvrLocaleClause);
  return Seq(Tok(zvtk_LOCALE), Tok(zvtkUnsignedIntegerLiteral));
}

// compare_options: { "IGNORE" ( "KANA" "TYPE" | "NONSPACE" | "SYMBOLS" | "WIDTH" ) } [ "USE" "STRING" "SORT" ]
bool TzvSQLParser::CompareOptions() {
  TRuleScope scope(*this, zvrCompareOptions);
  // The options may come in any order and may be repeated, but USE STRING SORT has to follow them.
  // With neither part written the rule still matches, so callers use it without an Opt.
  Rep([this] {
    return Seq(Tok(zvtk_IGNORE), [this] {
      return Alt([this] { return Seq(Tok(zvtk_KANA), Tok(zvtk_TYPE)); }, Tok(zvtk_NONSPACE), Tok(zvtk_SYMBOLS),
                 Tok(zvtk_WIDTH));
    });
  });
  return Opt([this] { return Seq(Tok(zvtk_USE), Tok(zvtk_STRING), Tok(zvtk_SORT)); });
}

// default_literal: signed_float_literal | signed_integer_literal | character_literal | date_literal
//   | isodate_literal | time_literal | timestamp_literal | interval_literal | boolean_literal
//   | binary_string_literal | guid_literal | "NULL"
// signed_float_literal: [ "-" ] float literal;  signed_integer_literal: [ "-" ] unsigned integer literal
bool TzvSQLParser::DefaultLiteral() {
  using namespace zvsqlTypeGrammar;
  TRuleScope scope(*this, zvrDefaultLiteral);
  static constexpr TLiteralForm forms[] = {TLiteralForm::Float,   TLiteralForm::Integer,  TLiteralForm::Character,
                                           TLiteralForm::Date,    TLiteralForm::IsoDate,  TLiteralForm::Time,
                                           TLiteralForm::Timestamp, TLiteralForm::Interval, TLiteralForm::Boolean,
                                           TLiteralForm::Binary,  TLiteralForm::Guid,     TLiteralForm::Null};
  static_assert(std::size(forms) == zvcDefaultLiteralForms);
  // Float is tried before integer, both with an optional minus. For -5 the first form takes the
  // minus, finds no float and fails; the second then starts again at the minus. The remaining
  // forms take no sign.
  return AltIndexed(zvcDefaultLiteralForms, [this](int32_t k) {
    if (k < 2) return SeqIn([this] { return Opt(Tok(zvtkMinus)); }, [this, k] { return LiteralForm(forms[k]); });
    return LiteralForm(forms[k]);
  });
}

// ---- Pass 2 -------------------------------------------------------------------------------------------------------

void TzvSQLParser::BuildDataType(TzvSqlNode* aParent, TzvSqlDataTypeDesc& aDesc) {
  using namespace zvsqlTypeGrammar;
  // Fills the descriptor from the table row chosen in pass 1. Field type, size and decimals are
  // set for all types; the other members are written just where the text or the row calls for them
  // and otherwise keep the caller's initial values.
  TRuleScope scope(*this, zvrDataType);
  const TzvSqlTypeForm& form = zvcTypeForms[ReadAlt()];
  Skip(form.WordCount);
  aDesc.FieldType = form.Type;
  aDesc.Size = form.Size;
  aDesc.Decimals = form.Decimals;
  // Skips "(" and the number together and then reads the number as the previous token. The closing
  // parenthesis may be skipped only after that, or it would be the previous token itself.
  const auto readLength = [this] {
    Skip(2); // "(" n
    const int32_t n = PrevTokenAsInt();
    Skip(1); // ")"
    return n;
  };
  switch (form.Tail) {
  case TzvSqlTypeTail::None:
    break;
  case TzvSqlTypeTail::PrecisionScale: {
    // AUTOINC uses the same tail for start and step, both 1 if not written. AUTOINC(10, 5) gives
    // start 10 and step 5, AUTOINC(100) gives start 100 and step 1, and its size and decimals stay
    // as the row has them.
    int32_t first = form.Rule == TzvSqlTypeRule::AutoInc ? 1 : form.Size;
    int32_t second = form.Rule == TzvSqlTypeRule::AutoInc ? 1 : form.Decimals;
    if (ReadOpt()) {
      Skip(2);
      first = PrevTokenAsInt();
      if (ReadOpt()) {
        Skip(2);
        second = PrevTokenAsInt();
      }
      Skip(1);
    }
    if (form.Rule == TzvSqlTypeRule::AutoInc) {
      aDesc.AutoIncStart = first;
      aDesc.AutoIncStep = second;
    } else {
      aDesc.Size = first;
      aDesc.Decimals = second;
      // This runs on the defaults as well: plain DECIMAL has 16 digits and no decimals and so
      // becomes a 64-bit integer. BCD and FMTBCD have the rule Fixed and keep the type of their
      // row whatever the numbers are.
      if (form.Rule == TzvSqlTypeRule::Numeric) aDesc.FieldType = zvSqlNumericType(first, second);
    }
    break;
  }
  case TzvSqlTypeTail::OptionalLength:
    if (ReadOpt()) {
      const int32_t n = readLength();
      if (form.Rule == TzvSqlTypeRule::Float)
        aDesc.Decimals = n; // FLOAT(n) keeps n as its decimals
      else
        aDesc.Size = n;
    }
    break;
  case TzvSqlTypeTail::IgnoredLength:
    // The value is dropped, but its tokens still have to be passed over, or the next part would
    // start at the parenthesis.
    if (ReadOpt()) readLength();
    break;
  case TzvSqlTypeTail::LengthSpec:
    aDesc.Size = readLength();
    break;
  case TzvSqlTypeTail::Varying:
    if (ReadOpt()) {
      Skip(1); // "VARYING"
      // CHAR starts with the fixed-length mark 1, and VARYING takes it away. CHAR VARYING(20) so
      // ends with size 20 and mark 0, the same as VARCHAR(20), while CHAR(20) keeps mark 1.
      aDesc.Decimals = 0;
    }
    if (ReadOpt()) aDesc.Size = readLength();
    break;
  }
  // The test of the row must come before ReadOpt: for a type without a character set pass 1 made
  // no such decision, and reading one would take that of a later part.
  if (form.CharacterSet && ReadOpt()) {
    TRuleScope clause(*this, zvrCharacterSetClause);
    if (ReadAlt() == 0) {
      Skip(2);
      aDesc.CharacterSet = Take();
    } else {
      Skip(2);
      aDesc.Codepage = PrevTokenAsInt();
    }
  }
  if (form.Collation) BuildCollationClause(aParent, aDesc);
}

// Without a clause it returns early and leaves collation name, locale and compare flags untouched.
// With one, it sets either the name or the locale and then always a flags node, even if no option
// was written.
void TzvSQLParser::BuildCollationClause(TzvSqlNode* aParent, TzvSqlDataTypeDesc& aDesc) {
  TRuleScope scope(*this, zvrCollationClause);
  if (!ReadOpt()) return;
  if (ReadAlt() == 0) {
    Skip(1); // "COLLATE"
    aDesc.CollationName = Take();
  } else {
    aDesc.Locale = BuildLocaleClause();
  }
  aDesc.CompareFlags = BuildCompareOptions(aParent);
}

// Skips "LOCALE" and its number and returns that number. It serves both column collations and the
// default locale of a table.
int32_t TzvSQLParser::BuildLocaleClause() {
  TRuleScope scope(*this, zvrLocaleClause);
  Skip(2);
  return PrevTokenAsInt();
}

// Returns a new flags node with aParent as its parent, never null. The case numbers follow the
// alternatives in CompareOptions, and a repeated option just sets its flag again.
TzvSqlCompareFlags* TzvSQLParser::BuildCompareOptions(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrCompareOptions);
  auto* flags = new TzvSqlCompareFlags(aParent);
  while (ReadMore()) {
    Skip(1); // "IGNORE"
    switch (ReadAlt()) {
    case 0:
      // KANA TYPE is two words, the other three options are one each, so the skip counts differ.
      Skip(2);
      flags->FIgnoreKanaType = true;
      break;
    case 1:
      Skip(1);
      flags->FIgnoreNonSpace = true;
      break;
    case 2:
      Skip(1);
      flags->FIgnoreSymbols = true;
      break;
    default:
      Skip(1);
      flags->FIgnoreWidth = true;
      break;
    }
  }
  if (ReadOpt()) {
    Skip(3);
    flags->FUseStringSort = true;
  }
  return flags;
}

// Builds the literal that DefaultLiteral matched. The two numeric forms are handled here because
// of their sign; the others go to the general literal builder.
TzvSqlLiteral* TzvSQLParser::BuildDefaultLiteral(TzvSqlNode* aParent) {
  TRuleScope scope(*this, zvrDefaultLiteral);
  const int32_t which = ReadAlt();
  if (which == 0) { // [ "-" ] float: the sign goes before the token text wherever the value text is used
    const bool negated = ReadOpt();
    if (negated) Skip(1);
    TzvSqlNodeHolder<TzvSqlFloatLiteral> lit(new TzvSqlFloatLiteral(aParent));
    // The token keeps the unsigned text, so -1.5 is stored as the text 1.5 with Negated set. Code
    // that uses the text alone would lose the sign.
    lit->SetToken(Take());
    lit->Negated = negated;
    return lit.release();
  }
  if (which == 1) { // [ "-" ] integer, negated with an overflow check
    const bool negated = ReadOpt();
    if (negated) Skip(1);
    TzvSqlNodeHolder<TzvSqlIntegerLiteral> lit(new TzvSqlIntegerLiteral(aParent));
    Skip(1);
    int64_t value = PrevTokenAsInt64();
    // The sign goes into the value itself, so -5 is stored as 0 - 5. The subtraction overflows for
    // the lowest int64_t alone, and then the exception is thrown and the holder still owns the
    // node.
    if (negated && __builtin_sub_overflow(int64_t{0}, value, &value)) throw EIntOverflow(u"Integer overflow");
    lit->FValue = value;
    return lit.release();
  }
  // The same order as in DefaultLiteral without its two numeric forms, hence the index which - 2:
  // a Boolean literal is alternative 8 there and entry 6 here. A change to one list must be made
  // in the other.
  static constexpr TLiteralForm forms[] = {TLiteralForm::Character, TLiteralForm::Date,     TLiteralForm::IsoDate,
                                           TLiteralForm::Time,      TLiteralForm::Timestamp, TLiteralForm::Interval,
                                           TLiteralForm::Boolean,   TLiteralForm::Binary,   TLiteralForm::Guid,
                                           TLiteralForm::Null};
  return BuildLiteralForm(forms[which - 2], aParent);
}

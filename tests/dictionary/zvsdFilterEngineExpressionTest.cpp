/*
 * Assembles binary filter expressions, evaluates them against fields held in memory, and checks
 * which blocks and stream bodies are accepted. A TzvExpr is a function that appends its node and
 * operands to a shared TzvExprWriter; Build runs the root and puts a 10-byte header in front.
 * Matches passes the block to a descriptor and an engine, which fetches field values from
 * TzvTestFieldsSource. Nodes refer to each other by 16-bit offsets and the root has to be at
 * offset 0, so a parent reserves its node before its operands are written. Expressions number
 * fields from 1, the source from 0.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdFilterEngineExpression.h"
#include "zvsdFmtBcd.h"
#include "zvsdTestRoot.h"

namespace {

using T = TzvFieldType;

// ---- building expression blocks ------------------------------------------------------------------------------------

class TzvExprWriter {
public:
  // Reserves a node with aFields 16-bit fields; answers its offset in the node area.
  uint16_t Head(uint32_t aClass, uint32_t aOp, int aFields) {
    // The offset is taken before the node is appended. A node takes 8 bytes for class and operator
    // plus 2 for each field, so a field node with two fields is 12 bytes long. Offsets are 16 bits
    // wide, which limits the node area to 64 KB.
    const auto at = static_cast<uint16_t>(nodes.size());
    Put32(nodes, aClass);
    Put32(nodes, aOp);
    nodes.resize(nodes.size() + 2 * aFields);
    ++count;
    return at;
  }
  // Stores the value low byte first. For the node at 12, field 1 lands in bytes 12 + 8 + 2 = 22
  // and 23. Nodes are addressed by offset because appending operands can reallocate the vector and
  // would invalidate a pointer.
  void Set(uint16_t aNode, int aField, uint16_t aValue) {
    nodes[aNode + 8 + 2 * aField] = static_cast<uint8_t>(aValue);
    nodes[aNode + 9 + 2 * aField] = static_cast<uint8_t>(aValue >> 8);
  }
  // Answers an offset counted from the start of the literal pool, not of the block. Equal literals
  // are stored again each time.
  uint16_t Literal(const TzvBytes& aBytes) {
    const auto at = static_cast<uint16_t>(literals.size());
    literals.insert(literals.end(), aBytes.begin(), aBytes.end());
    return at;
  }
  // Writes the lowest byte first, in the same byte order as Set.
  static void Put32(TzvBytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
      b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }

  TzvBytes nodes, literals;
  uint16_t count = 0;
};

using TzvExpr = std::function<uint16_t(TzvExprWriter&)>;

// The block of a tree, root first (offset 0).
TzvCANExpr Build(const TzvExpr& aRoot) {
  // The offset answered by the root is ignored, so the root's node has to be the first one
  // written.
  TzvExprWriter w;
  aRoot(w);
  // Worked example for a comparison of Field(1) with Int32(7): nodes take 16 + 12 + 14 = 42 bytes,
  // literals 3 + 4 = 7, so the total is 10 + 42 + 7 = 59.
  const size_t total = 10 + w.nodes.size() + w.literals.size();
  TzvCANExpr e;
  // The header is five 16-bit words: 1, total size, node count, start of the node area and start
  // of the literal pool. In the example above they are 1, 59, 3, 10 and 52.
  for (size_t v : {size_t(1), total, size_t(w.count), size_t(10), 10 + w.nodes.size()}) {
    e.push_back(static_cast<uint8_t>(v));
    e.push_back(static_cast<uint8_t>(v >> 8));
  }
  e.insert(e.end(), w.nodes.begin(), w.nodes.end());
  e.insert(e.end(), w.literals.begin(), w.literals.end());
  return e;
}

// aNumber counts from 1, so Field(1) reads the first field of the source. The name literal is "F"
// and the last digit of the number. The source's name lookup answers -1 for any name, so fields
// are found by number.
TzvExpr Field(uint16_t aNumber) {
  return [=](TzvExprWriter& w) {
    const uint16_t at = w.Head(zvnodeField, 0, 2);
    w.Set(at, 0, aNumber);
    w.Set(at, 1, w.Literal({'F', static_cast<uint8_t>('0' + aNumber % 10), 0}));
    return at;
  };
}
// Stores type, byte count and pool offset without checking that they fit together, which lets the
// tests for malformed blocks declare a 64-bit constant with four bytes.
TzvExpr Const(uint16_t aType, const TzvBytes& aData) {
  return [=](TzvExprWriter& w) {
    const uint16_t at = w.Head(zvnodeConst, 0, 3);
    w.Set(at, 0, aType);
    w.Set(at, 1, static_cast<uint16_t>(aData.size()));
    w.Set(at, 2, w.Literal(aData));
    return at;
  };
}
// Copies the value's bytes as they are in memory. aSize may cut the value short, as with the 10
// bytes taken from a long double, but must not exceed sizeof(V), or the copy would read past
// aValue.
template <class V> TzvBytes Raw(V aValue, size_t aSize = sizeof(V)) {
  TzvBytes b(aSize);
  std::memcpy(b.data(), &aValue, aSize);
  return b;
}
TzvExpr StrLiteral(const std::string& aText) {
  TzvBytes b(aText.begin(), aText.end());
  // The terminator counts towards the constant's size: "abc" is stored as 4 bytes.
  b.push_back(0);
  return Const(zvfldZString, b);
}
TzvExpr Int32(int32_t aValue) {
  return Const(zvfldInt32, Raw(aValue));
}
TzvExpr Dbl(double aValue) {
  return Const(zvfldFloat, Raw(aValue));
}
TzvExpr Unary(uint32_t aOp, TzvExpr a) {
  return [=](TzvExprWriter& w) {
    const uint16_t at = w.Head(zvnodeUnary, aOp, 1);
    // The operand is written while the arguments are evaluated, before Set runs. The parent's node
    // was reserved earlier and keeps its offset however much is appended behind it.
    w.Set(at, 0, a(w));
    return at;
  };
}
TzvExpr Binary(uint32_t aOp, TzvExpr a, TzvExpr b) {
  return [=](TzvExprWriter& w) {
    const uint16_t at = w.Head(zvnodeBinary, aOp, 2);
    // Separate statements fix the order, with the first operand's nodes and literals ahead of the
    // second's.
    w.Set(at, 0, a(w));
    w.Set(at, 1, b(w));
    return at;
  };
}
// The operands sit in fields 2 and 3, behind the case flag and the partial length. A partial
// length of 0 compares the whole strings; 2 makes "abX" equal to "abY".
TzvExpr Cmp(uint32_t aOp, TzvExpr a, TzvExpr b, bool aCaseInsensitive = false, uint16_t aPartial = 0) {
  return [=](TzvExprWriter& w) {
    const uint16_t at = w.Head(zvnodeCompare, aOp, 4);
    w.Set(at, 0, aCaseInsensitive ? 1 : 0);
    w.Set(at, 1, aPartial);
    w.Set(at, 2, a(w));
    w.Set(at, 3, b(w));
    return at;
  };
}
// A node that refers to the node at aTarget (for malformed blocks).
TzvExpr RefTo(uint32_t aOp, uint16_t aTarget) {
  // Appends no operand. The target is taken as it is, so it can be the node itself.
  return [=](TzvExprWriter& w) {
    const uint16_t at = w.Head(zvnodeBinary, aOp, 2);
    w.Set(at, 0, aTarget);
    w.Set(at, 1, aTarget);
    return at;
  };
}

// ---- a fields source over values held by the test ------------------------------------------------------------------

struct TzvTestField {
  TzvFieldType type = T::zvtInt32;
  TzvBytes data; // the stored bytes (a short string with its length byte)
  bool isNull = false;
  // The declared size of the field, which for strings can differ from the length of the value
  // held.
  int32_t units = 0;
  uint16_t codePage = 1252;
};

class TzvTestFieldsSource : public IzvFieldsSource {
public:
  class TzvField final : public IzvFieldDescriptor {
  public:
    explicit TzvField(const TzvTestField& aField) : f(aField) {}
    TzvString GetFieldName() override { return u"F"; }
    TzvFieldType GetFieldType() override { return f.type; }
    int32_t GetFieldUnits() override { return f.units; }
    int32_t GetFieldDecPl() override { return 0; }
    TzvLocaleDescriptor* ldiOuterGetUsedLocaleDescriptor() override { return nullptr; }
    uint16_t GetFieldCodePage() override { return f.codePage; }
    // Refers to an element of the source's Fields, so that vector must not grow or be replaced
    // once the descriptors exist.
    const TzvTestField& f;
  };

  // Fields is filled before the first descriptor is made, so the references the descriptors take
  // stay valid for the life of the source.
  explicit TzvTestFieldsSource(std::vector<TzvTestField> aFields) : Fields(std::move(aFields)) {
    for (const auto& f : Fields)
      Descriptors.push_back(std::make_unique<TzvField>(f));
  }

  // Answers false for an index outside the list and then leaves the output parameters untouched.
  // The record buffer is ignored because the values live in Fields.
  bool GetFieldForFilter(int32_t aField, const TzvString&, const void*, TzvFieldType& aType, int32_t& aSize,
                         bool& aIsNull, const void*& aValue, uint16_t& aCodePage) override {
    if (aField < 0 || aField >= static_cast<int32_t>(Fields.size())) return false;
    const TzvTestField& f = Fields[aField];
    aType = f.type;
    aIsNull = f.isNull;
    aValue = f.data.data();
    aSize = f.units;
    aCodePage = f.codePage;
    if (f.type == T::zvtShortString) {
      // The length byte is passed on as stored, even if it exceeds the field's units. Limiting it
      // is left to the caller, which the test with the damaged length byte depends on.
      aSize = f.data[0];
      aValue = f.data.data() + 1;
    }
    return true;
  }
  TzvVariant GetFieldAsVariant(const void*, int32_t) override { return {}; }
  bool BlobsSupported() override { return false; }
  int32_t GetFieldFromName(const TzvString&) override { return -1; }
  int32_t GetFieldCount() override { return static_cast<int32_t>(Fields.size()); }
  IzvFieldDescriptor* GetFieldDescriptor(int32_t aIndex) override { return Descriptors[aIndex].get(); }
  TzvObject* GetCursor() override { return nullptr; }
  int32_t GetFieldsOffset() override { return 0; }

  std::vector<TzvTestField> Fields;
  std::vector<std::unique_ptr<TzvField>> Descriptors;
};

// Lays the text out as a length byte followed by aUnits bytes padded with zeros: "abcd" with 20
// units gives 21 bytes, the first being 4. The text must not be longer than aUnits, or the copy
// would run past the buffer.
TzvTestField Short(const std::string& aText, int32_t aUnits = 20) {
  TzvTestField f;
  f.type = T::zvtShortString;
  f.units = aUnits;
  f.data.assign(aUnits + 1, 0);
  f.data[0] = static_cast<uint8_t>(aText.size());
  std::memcpy(f.data.data() + 1, aText.data(), aText.size());
  return f;
}
TzvTestField Typed(TzvFieldType aType, const TzvBytes& aData, int32_t aUnits = 0) {
  TzvTestField f;
  f.type = aType;
  f.data = aData;
  f.units = aUnits;
  return f;
}
// A NULL field still has 16 zero bytes behind it, so the value pointer the source hands out is
// valid even if it is read.
TzvTestField Null(TzvFieldType aType) {
  TzvTestField f = Typed(aType, TzvBytes(16, 0));
  f.isNull = true;
  return f;
}

// Evaluates one expression against one record. The source and the descriptor are declared before
// the engine and so outlive it. No record buffer is needed, since the source doesn't look at one.
bool Matches(const TzvCANExpr& aExpr, const std::vector<TzvTestField>& aFields, bool aActive = true) {
  TzvTestFieldsSource source(aFields);
  TzvSimpleExpressionFilterDescriptor d(aExpr, 1252);
  TzvSimpleExpressionFilterEngine e(&d, &source);
  e.SetActive(aActive);
  return e.MatchesBuffer(nullptr);
}

// ---- evaluation ----------------------------------------------------------------------------------------------------

TEST(ExpressionFilter, EvaluationRules) {
  // NULL sorts below every value and equals another NULL: NULL < -5 holds and NULL > -5 doesn't. A
  // NULL Boolean as root lets the record pass, while a root field that doesn't exist rejects it.
  const TzvTestField abcd = Short("abcd"), abd = Short("abd");
  struct Case {
    const char* name;
    TzvCANExpr expr;
    std::vector<TzvTestField> fields;
    bool expected;
  };
  // Under "and" and "or", a plain field or constant counts as true whatever its value: a false
  // Boolean field and 2 > 1 give true, and so do the constants 0 and "x". A field that doesn't
  // exist counts as false, so Field(9) or 2 > 5 is false. Comparing a string with a number is
  // false for equal and for not equal alike. An unknown node is false, so "not" turns it into
  // true.
  const std::vector<Case> cases = {
      {"empty expression", {}, {}, true},
      {"Boolean root true", Build(Field(1)), {Typed(T::zvtBoolean, {1})}, true},
      {"Boolean root NULL", Build(Field(1)), {Null(T::zvtBoolean)}, true},
      {"Boolean root false", Build(Field(1)), {Typed(T::zvtBoolean, {0})}, false},
      {"root field out of range", Build(Field(2)), {Typed(T::zvtBoolean, {1})}, false},
      {"two NULLs are equal", Build(Cmp(zvcanEQ, Field(1), Field(2))), {Null(T::zvtInt32), Null(T::zvtInt32)}, true},
      {"NULL never greater", Build(Cmp(zvcanGT, Field(1), Int32(-5))), {Null(T::zvtInt32)}, false},
      {"NULL below every value", Build(Cmp(zvcanLT, Field(1), Int32(-5))), {Null(T::zvtInt32)}, true},
      {"is null", Build(Unary(zvcanIsBlank, Field(1))), {Null(T::zvtInt32)}, true},
      {"is not null", Build(Unary(zvcanNotBlank, Field(1))), {Null(T::zvtInt32)}, false},
      {"not of a false comparison", Build(Unary(zvcanNot, Cmp(zvcanEQ, Field(1), Int32(2)))),
       {Typed(T::zvtInt32, Raw<int32_t>(3))}, true},
      {"like inside", Build(Cmp(zvcanLike, Field(1), StrLiteral("bc"))), {abcd}, true},
      {"like missing", Build(Cmp(zvcanLike, Field(1), StrLiteral("bc"))), {abd}, false},
      {"like percent is ordinary", Build(Cmp(zvcanLike, Field(1), StrLiteral("b%"))), {abcd}, false},
      {"like percent found", Build(Cmp(zvcanLike, Field(1), StrLiteral("%"))), {Short("a%c")}, true},
      {"like ignoring case", Build(Cmp(zvcanLike, Field(1), StrLiteral("BC"), true)), {abcd}, true},
      {"equal ignoring case", Build(Cmp(zvcanEQ, Field(1), StrLiteral("abc"), true)), {Short("ABC")}, true},
      {"equal with case", Build(Cmp(zvcanEQ, Field(1), StrLiteral("abc"))), {Short("ABC")}, false},
      {"two-operand node compares with case", Build(Binary(zvcanEQ, Field(1), StrLiteral("abc"))), {Short("ABC")}, false},
      // Byte order would put "B" (0x42) before "a" (0x61); the collation does not.
      {"less by collation", Build(Cmp(zvcanLT, Field(1), StrLiteral("B"))), {Short("a")}, true},
      {"partial length", Build(Cmp(zvcanEQ, Field(1), StrLiteral("abY"), false, 2)), {Short("abX")}, true},
      {"no partial length", Build(Cmp(zvcanEQ, Field(1), StrLiteral("abY"))), {Short("abX")}, false},
      {"and", Build(Binary(zvcanAnd, Field(1), Cmp(zvcanGT, Field(2), Int32(1)))),
       {Typed(T::zvtBoolean, {0}), Typed(T::zvtInt32, Raw<int32_t>(2))}, true},
      {"and with a false comparison", Build(Binary(zvcanAnd, Field(1), Cmp(zvcanGT, Field(2), Int32(5)))),
       {Typed(T::zvtBoolean, {0}), Typed(T::zvtInt32, Raw<int32_t>(2))}, false},
      {"or of an unknown field", Build(Binary(zvcanOr, Field(9), Cmp(zvcanGT, Field(1), Int32(5)))),
       {Typed(T::zvtInt32, Raw<int32_t>(2))}, false},
      {"constants under and", Build(Binary(zvcanAnd, Int32(0), StrLiteral("x"))), {}, true},
      {"string against a number", Build(Cmp(zvcanEQ, Field(1), Int32(3))), {Short("3")}, false},
      {"number against a string", Build(Cmp(zvcanNE, Field(1), StrLiteral("3"))), {Typed(T::zvtInt32, Raw<int32_t>(3))},
       false},
      {"unknown operator", Build(Cmp(99, Field(1), Int32(3))), {Typed(T::zvtInt32, Raw<int32_t>(3))}, false},
      {"function node is false", Build([](TzvExprWriter& w) { return w.Head(6, 0, 2); }), {}, false},
      {"not of a function node", Build(Unary(zvcanNot, [](TzvExprWriter& w) { return w.Head(6, 0, 2); })), {}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Matches(c.expr, c.fields), c.expected) << c.name;
}

TEST(ExpressionFilter, InactiveEnginePassesEverything) {
  // 1 = 2 fails for any record and needs no field, so only the inactive state can explain the pass
  // below.
  const TzvCANExpr never = Build(Cmp(zvcanEQ, Int32(1), Int32(2)));
  EXPECT_FALSE(Matches(never, {}));
  EXPECT_TRUE(Matches(never, {}, false));
}

TEST(ExpressionFilter, ValueFamilies) {
  // Called before anything is evaluated, because two cases below expect BCD values to be converted
  // through a hook.
  zvsdFmtBcdInitialize();
  TBcd bcd;
  _StrToBcd2("12.5", '.', bcd);
  // The structure is copied whole, so the field and the constant both hold its in-memory layout.
  TzvBytes bcdBytes(reinterpret_cast<uint8_t*>(&bcd), reinterpret_cast<uint8_t*>(&bcd) + sizeof(bcd));
  // Just the first and the last part are set, which shows where they end up in the text: D1 as the
  // first group, D4[7] as the last two digits.
  TzvGuid guid;
  guid.D1 = 0x01020304;
  guid.D4[7] = 0xAB;
  struct Case {
    const char* name;
    // Kept unbuilt so that the table stays short; the loop builds each block. Every case is
    // written to come out true.
    TzvExpr expr;
    // The byte 200 reads as 200 in a Byte field but as 200 - 256 = -56 in an Int8 field. AutoInc
    // 0x80000000 is 2147483648, not a negative number.
    TzvTestField field;
  };
  // Dates and times are compared as milliseconds. Day 2 becomes 2 x 86,400,000 = 172,800,000, and
  // a time of 1000 becomes 693,594 x 86,400,000 + 1000 = 59,926,521,601,000. A stored Currency or
  // BCD of 15000 stands for 1.5. A wide constant starts with its length in bytes, so 4 means the
  // two characters "hi", and the wide field ends at its terminator before the "x". Byte arrays are
  // compared over the shorter length, so {1, 2} equals {1, 2, 3}.
  const std::vector<Case> cases = {
      // Unsigned values are zero-extended: as a signed 32-bit value this would be -1.
      {"Word32 zero-extended", Cmp(zvcanGT, Field(1), Int32(0)), Typed(T::zvtWord32, Raw<uint32_t>(0xFFFFFFFF))},
      {"AutoInc zero-extended", Cmp(zvcanGT, Field(1), Int32(0)), Typed(T::zvtAutoInc, Raw<uint32_t>(0x80000000))},
      {"Byte", Cmp(zvcanEQ, Field(1), Int32(200)), Typed(T::zvtByte, {200})},
      {"Int8 signed", Cmp(zvcanEQ, Field(1), Int32(-56)), Typed(T::zvtInt8, {200})},
      {"unsigned 32-bit constant", Cmp(zvcanEQ, Field(1), Const(zvfldUInt32, Raw<uint32_t>(0xFFFFFFFF))),
       Typed(T::zvtInt64, Raw<int64_t>(0xFFFFFFFF))},
      {"Int64 against a double", Cmp(zvcanEQ, Field(1), Dbl(7.0)), Typed(T::zvtInt64, Raw<int64_t>(7))},
      {"Currency divided by 10,000", Cmp(zvcanEQ, Field(1), Dbl(1.5)), Typed(T::zvtCurrency, Raw<int64_t>(15000))},
      {"BCD divided by 10,000", Cmp(zvcanLT, Field(1), Dbl(1.5001)), Typed(T::zvtBCD, Raw<int64_t>(15000))},
      {"Single", Cmp(zvcanEQ, Field(1), Dbl(0.5)), Typed(T::zvtSingle, Raw<float>(0.5f))},
      {"Extended", Cmp(zvcanEQ, Field(1), Const(zvfldFloatIEEE, Raw<long double>(2.25L, 10))),
       Typed(T::zvtExtended, Raw<long double>(2.25L, 10))},
      {"FmtBCD through the hook", Cmp(zvcanEQ, Field(1), Dbl(12.5)), Typed(T::zvtFmtBCD, bcdBytes)},
      {"BCD constant through the hook", Cmp(zvcanEQ, Field(1), Const(zvfldBCD, bcdBytes)),
       Typed(T::zvtDouble, Raw<double>(12.5))},
      {"date as days x 86,400,000", Cmp(zvcanEQ, Field(1), Const(zvfldTimeStamp, Raw<double>(2 * 86400000.0))),
       Typed(T::zvtDate, Raw<int32_t>(2))},
      {"time plus 693,594 days", Cmp(zvcanEQ, Field(1), Const(zvfldTimeStamp, Raw<double>(59926521601000.0))),
       Typed(T::zvtTime, Raw<int32_t>(1000))},
      {"date constant", Cmp(zvcanGT, Field(1), Const(zvfldDate, Raw<int32_t>(1))),
       Typed(T::zvtDateTime, Raw<double>(86400001.0))},
      {"Boolean false below true", Cmp(zvcanLT, Field(1), Const(zvfldBool, Raw<uint16_t>(1))),
       Typed(T::zvtBoolean, {0})},
      {"GUID as its text", Cmp(zvcanEQ, Field(1), StrLiteral("{01020304-0000-0000-0000-0000000000AB}")),
       Typed(T::zvtGuid, Raw(guid))},
      {"wide string", Cmp(zvcanEQ, Field(1), Const(zvfldUnicode, {4, 0, 'h', 0, 'i', 0})),
       Typed(T::zvtWideString, {'h', 0, 'i', 0, 0, 0, 'x', 0}, 3)},
      {"null string stops at its terminator", Cmp(zvcanEQ, Field(1), StrLiteral("ab")),
       Typed(T::zvtNullString, {'a', 'b', 0, 'c', 0}, 4)},
      {"bytes by their common prefix", Cmp(zvcanEQ, Field(1), Const(99, {1, 2})),
       Typed(T::zvtByteArray, {1, 2, 3}, 3)},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(Matches(Build(c.expr), {c.field})) << c.name;
}

TEST(ExpressionFilter, ShortStringLengthByteNeverReachesPastTheField) {
  TzvTestField damaged = Short("abc", 3);
  // The field has 3 units and 4 stored bytes, yet claims 250 characters. It equals "abc" only if
  // the length is cut to the 3 units.
  damaged.data[0] = 250;
  EXPECT_TRUE(Matches(Build(Cmp(zvcanEQ, Field(1), StrLiteral("abc"))), {damaged}));
}

// ---- malformed blocks ----------------------------------------------------------------------------------------------

TEST(ExpressionFilter, MalformedBlocksAreRefused) {
  const TzvCANExpr good = Build(Cmp(zvcanEQ, Field(1), StrLiteral("abc")));
  // Validation happens in the descriptor's constructor, so no engine is needed. A code of 0 means
  // that nothing was raised.
  auto refusedCode = [](const TzvCANExpr& aExpr) {
    return zvRaisedBy([&] { TzvSimpleExpressionFilterDescriptor d(aExpr, -1); }).Code;
  };
  // The unpatched block has to pass, so that the refusals below can be put down to the one change
  // each case makes.
  EXPECT_EQ(refusedCode(good), 0);
  // Overwrites one 16-bit word of a copy, low byte first, and leaves the good block as it was.
  auto patched = [&](size_t aAt, uint16_t aValue) {
    TzvCANExpr e = good;
    e[aAt] = static_cast<uint8_t>(aValue);
    e[aAt + 1] = static_cast<uint8_t>(aValue >> 8);
    return e;
  };
  TzvCANExpr shortBlock = good;
  // The header still states 59 bytes, but only 58 are left.
  shortBlock.resize(shortBlock.size() - 1);
  struct Case {
    const char* name;
    TzvCANExpr expr;
  };
  // Offset 22 is the 10-byte header, 8 bytes of class and operator, and 4 bytes of case flag and
  // partial length. A constant with no data leaves the pool empty, so its offset is the very end
  // of the block. The unicode constant claims 8 bytes of text but has 2 after its count. Following
  // a node that refers to itself would never end.
  const std::vector<Case> cases = {
      {"shorter than its header", {1, 0, 5, 0, 0}},
      {"total size above the bytes received", shortBlock},
      {"total size below the header", patched(2, 4)},
      {"node area outside", patched(6, 0x7000)},
      {"literal pool outside", patched(8, 0x7000)},
      // The comparison's first operand points past the block.
      {"operand outside", patched(10 + 8 + 4, 0x6000)},
      {"literal offset outside", Build(Const(zvfldInt32, {}))},
      {"constant shorter than its type", Build(Cmp(zvcanEQ, Int32(1), Const(zvfldInt64, {1, 2, 3, 4})))},
      {"unicode count beyond the constant", Build(Const(zvfldUnicode, {8, 0, 'a', 0}))},
      {"a node that refers to itself", Build(RefTo(zvcanAnd, 0))},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusedCode(c.expr), zvrcInvalidFilter) << c.name;

  // Shared operands that would make an evaluation visit an exponential number of nodes: 40 and-nodes, each with
  // both operands on the next one.
  const TzvCANExpr wide = Build([](TzvExprWriter& w) {
    // A node with two operands is 12 bytes, so at + 12 is the next one, and the last of the 40
    // points to the constant at offset 480. A full evaluation would reach that constant 2^40
    // times, about 1.1 trillion. No node leads back to itself, so a check for cycles alone would
    // not refuse this block.
    for (int i = 0; i < 40; ++i) {
      const uint16_t at = w.Head(zvnodeBinary, zvcanAnd, 2);
      w.Set(at, 0, static_cast<uint16_t>(at + 12));
      w.Set(at, 1, static_cast<uint16_t>(at + 12));
    }
    // Int32(1) only makes the function; calling it with w appends the node that the fortieth
    // and-node refers to.
    Int32(1)(w);
    return uint16_t(0);
  });
  EXPECT_EQ(refusedCode(wide), zvrcInvalidFilter);
}

TEST(ExpressionFilter, PointerConstructorChecksTheBytesReceived) {
  const TzvCANExpr good = Build(Cmp(zvcanEQ, Field(1), StrLiteral("abc")));
  // The byte count may exceed the block: with 64 bytes announced, the header's total of 59 decides
  // how much is kept. One byte too few is refused.
  TzvSimpleExpressionFilterDescriptor whole(good.data(), static_cast<uint32_t>(good.size() + 5), -1);
  EXPECT_EQ(whole.Expression(), good);
  EXPECT_EQ(zvRaisedBy([&] {
              TzvSimpleExpressionFilterDescriptor d(good.data(), static_cast<uint32_t>(good.size() - 1), -1);
            }).Code,
            zvrcInvalidFilter);
  // A null pointer with size 0 gives an empty expression, which lets every record pass.
  TzvSimpleExpressionFilterDescriptor none(nullptr, 0, -1);
  EXPECT_TRUE(none.Expression().empty());
}

// ---- stream body ---------------------------------------------------------------------------------------------------

TzvBytes Written(const TzvSimpleExpressionFilterDescriptor& aDescriptor, int32_t aVersion) {
  TzvBytesStream out;
  // WriteToStream isn't a const method, so the const has to be cast away for the call.
  EXPECT_EQ(const_cast<TzvSimpleExpressionFilterDescriptor&>(aDescriptor).WriteToStream(out, aVersion), 0);
  TzvBytes b = out.Bytes();
  const std::string name = "TzvSimpleExpressionFilterDescriptor";
  // The stream starts with the length of the class name in one byte, 35, followed by the name.
  // These 36 bytes are checked here and cut off, so that the expected values below hold just the
  // body.
  EXPECT_EQ(b.at(0), name.size());
  EXPECT_EQ(std::string(b.begin() + 1, b.begin() + 1 + name.size()), name);
  return TzvBytes(b.begin() + 1 + name.size(), b.end());
}

TEST(ExpressionFilterStream, GoldenBodies) {
  const TzvCANExpr e = Build(Cmp(zvcanEQ, Field(1), Int32(7)));
  // The block is 59 bytes long. Its length is written as two bytes with the high one fixed at 0,
  // so the expression has to stay below 256 bytes.
  const uint8_t n = static_cast<uint8_t>(e.size());
  // A body is the version, the block's length, the block itself and then a tail that depends on
  // the version.
  auto body = [&](std::initializer_list<uint8_t> aHead, std::initializer_list<uint8_t> aTail) {
    TzvBytes b(aHead);
    b.insert(b.end(), e.begin(), e.end());
    b.insert(b.end(), aTail);
    return b;
  };
  struct Case {
    const char* name;
    TzvString text;
    int32_t codePage;
    int32_t peer;
    TzvBytes expected;
  };
  // The content and the peer's version choose the format: 1 without text, 3 with text, 4 with a
  // code page, which needs a peer of at least 30002. Code page 1252 is 0x04E4, stored as E4 04 00
  // 00. Code page 0 is a real value, unlike -1, so it forces version 4 even when the text is
  // empty. The text length counts characters, each of 2 bytes.
  const std::vector<Case> cases = {
      {"no text", u"", -1, 47500, body({1, n, 0}, {})},
      {"text", u"A=7", -1, 47500, body({3, n, 0}, {3, 0, 'A', 0, '=', 0, '7', 0})},
      {"old peer drops the code page", u"A=7", 1252, 30001, body({3, n, 0}, {3, 0, 'A', 0, '=', 0, '7', 0})},
      {"old peer without text", u"", 1252, 30001, body({1, n, 0}, {})},
      {"code page", u"A=7", 1252, 30002, body({4, n, 0}, {3, 0, 'A', 0, '=', 0, '7', 0, 0xE4, 0x04, 0, 0})},
      {"code page 0 with empty text", u"", 0, 30002, body({4, n, 0}, {0, 0, 0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    TzvSimpleExpressionFilterDescriptor d(e, c.text, c.codePage);
    EXPECT_EQ(Written(d, c.peer), c.expected) << c.name;
    // Each body reads back.
    TzvBytes whole = {static_cast<uint8_t>(35)};
    // CreateFromStream picks the class by this name, so the name and its length byte have to be
    // put back in front of the body.
    const std::string name = "TzvSimpleExpressionFilterDescriptor";
    whole.insert(whole.end(), name.begin(), name.end());
    whole.insert(whole.end(), c.expected.begin(), c.expected.end());
    TzvBytesStream in(whole.data(), static_cast<int32_t>(whole.size()));
    TzvBaseFilterDescriptor* f = nullptr;
    ASSERT_EQ(TzvBaseFilterDescriptor::CreateFromStream(in, f), 0) << c.name;
    auto* read = static_cast<TzvSimpleExpressionFilterDescriptor*>(f);
    EXPECT_EQ(read->Expression(), e);
    EXPECT_EQ(read->FilterText(), c.text);
    // Just version 4 carries a code page. The descriptor written with 1252 for peer 30001
    // therefore reads back with -1.
    EXPECT_EQ(read->CodePage(), c.expected[0] == 4 ? c.codePage : -1) << c.name;
    // The caller owns the filter it gets, so each round frees its own.
    zvFreeAndNil(f);
  }
}

TEST(ExpressionFilterStream, ReadingVersionsAndRefusals) {
  const TzvCANExpr e = Build(Unary(zvcanIsBlank, Field(1)));
  // Feeds the body straight to CreateFromStreamData, without the class name. aFilter is assigned
  // only if the call returns, so after a refusal it keeps its previous value.
  auto read = [&](std::initializer_list<uint8_t> aHead, const TzvBytes& aTail, TzvBaseFilterDescriptor*& aFilter) {
    TzvBytes b(aHead);
    b.push_back(static_cast<uint8_t>(e.size()));
    b.push_back(0);
    b.insert(b.end(), e.begin(), e.end());
    b.insert(b.end(), aTail.begin(), aTail.end());
    TzvBytesStream in(b.data(), static_cast<int32_t>(b.size()));
    return zvRaisedBy([&] { aFilter = TzvSimpleExpressionFilterDescriptor::CreateFromStreamData(in); }).Code;
  };
  TzvBaseFilterDescriptor* f = nullptr;
  // Version 2: 8-bit text in the process default code page.
  ASSERT_EQ(read({2}, {2, 0, 'o', 'k'}, f), 0);
  // The two length bytes give 2 characters, which take one byte each in this version. No code page
  // is stored, so it reads as -1.
  EXPECT_EQ(static_cast<TzvSimpleExpressionFilterDescriptor*>(f)->FilterText(), u"ok");
  EXPECT_EQ(static_cast<TzvSimpleExpressionFilterDescriptor*>(f)->CodePage(), -1);
  zvFreeAndNil(f);
  struct Case {
    const char* name;
    uint8_t version;
    TzvBytes tail;
  };
  // Each shortened tail ends inside a different part: 1 of 3 text bytes, 3 of the 4 bytes of two
  // wide characters, and 1 of the 2 length bytes.
  for (const Case& c : {Case{"version 0", 0, {}}, Case{"version 5", 5, {}},
                        Case{"8-bit text cut short", 2, {3, 0, 'a'}},
                        Case{"wide text cut short", 3, {2, 0, 'a', 0, 'b'}},
                        Case{"text length cut short", 3, {2}}}) {
    // Reset in each round, so that a null pointer afterwards means that this very read produced no
    // filter.
    f = nullptr;
    EXPECT_EQ(read({c.version}, c.tail, f), zvrcIncompatibleStream) << c.name;
    EXPECT_EQ(f, nullptr);
  }
}

TEST(ExpressionFilterEngine, CopiesItsDescriptor) {
  const TzvCANExpr e = Build(Field(1));
  // Declared ahead of both engines, which hold a pointer to it, so that it is destroyed after
  // them.
  TzvTestFieldsSource source({Typed(T::zvtBoolean, {1})});
  TzvSimpleExpressionFilterDescriptor given(e, u"F1", -1);
  TzvSimpleExpressionFilterEngine engine(&given, &source);
  // A code page of -1 counts as none, whereas 850 in the second engine is reported and passed on.
  EXPECT_FALSE(engine.HasCodePage());
  TzvSimpleExpressionFilterDescriptor withCodePage(e, u"F1", 850);
  TzvSimpleExpressionFilterEngine other(&withCodePage, &source);
  EXPECT_TRUE(other.HasCodePage());
  EXPECT_EQ(other.CodePage(), 850);
  // The caller owns the created descriptor. The custom deleter frees it with zvFreeAndNil in place
  // of delete, even if an expectation in between fails.
  std::unique_ptr<TzvBaseFilterDescriptor, void (*)(TzvBaseFilterDescriptor*)> made(
      other.CreateDescriptor(), [](TzvBaseFilterDescriptor* p) { zvFreeAndNil(p); });
  auto* d = static_cast<TzvSimpleExpressionFilterDescriptor*>(made.get());
  EXPECT_EQ(d->Expression(), e);
  EXPECT_EQ(d->FilterText(), u"F1");
  EXPECT_EQ(d->CodePage(), 850);
  // A filter descriptor of another class gets through the compiler, so the engine has to check the
  // actual type at run time and refuse it.
  TzvCallbackFilterDescriptor wrong(nullptr, nullptr);
  EXPECT_EQ(zvRaisedBy([&] { TzvSimpleExpressionFilterEngine x(&wrong, &source); }).Code, zvrcInvalidParameter);
}

} // namespace

// SUBSTRING, OVERLAY and TRIM parsed from SQL text and evaluated: positions from either side, octets of wide values,
// the SIMILAR form with its kept pattern and group, the date-component OVERLAY, TRIM's sides, type checks, printing
// and node streams, and hostile arguments.
#include "zvsqlSpecialFuncFixture.h"
#include "zvsqlSubString.h"

namespace {

// Each test turns SQL text into a function node or straight into a value, and compares the outcome
// with a literal expectation. Where SQL literals cannot express the wanted type or a value that
// changes between rows, an argument is swapped for a test column, whose value and static level the
// test can alter later. A node goes through GetType before GetValue, and the same node may then be
// evaluated repeatedly, which is how kept state and recovery after an error are observed. Error
// checks compare raised text, with "(none)" standing for no error.
class SqlSubString : public SqlSpecialFuncFixture {
protected:
  // The function of aText with its first argument replaced by a test column of that type and value.
  template <class T> T* OnColumn(const TzvString& aText, TzvFieldType aType, const TzvVariant& aValue,
                                 TzvSqlTestFacColumn** aColumn = nullptr) {
    T* f = Function<T>(aText);
    // The parsed placeholder is only there to make the text parse; the column takes its place
    // before any type check. A null node from a failed parse is passed on to the caller instead of
    // being dereferenced here. A test that wants to change the row later passes aColumn and keeps
    // the pointer.
    if (f != nullptr) Replace(f->FArg1, Column(f, aType, aValue, aColumn));
    return f;
  }
  TzvVariant Value(TzvSqlSimpleFunc* aFunction) {
    // The type pass must precede evaluation. Tests that need an error from GetValue alone do not
    // use this helper; they call GetType first and wrap only GetValue.
    aFunction->GetType(&Context);
    TzvVariant v;
    aFunction->GetValue(&Context, v);
    return v;
  }
};

} // namespace

// Positions are one-based and may lie outside the text; the range is worked out first and clipped
// afterwards. FROM 0 FOR 3 covers 0, 1 and 2, so only "ab" remains, and FROM -1 FOR 3 covers -1, 0
// and 1, leaving "a". Clipping the start to 1 before applying the length would wrongly give "abc"
// in both cases.
TEST_F(SqlSubString, PositionsFromEitherSide) {
  // RIGHT counts positions from the end, and a length then runs towards the start: RIGHT 3 is "d",
  // so FOR 2 gives "cd", and no length gives "abcd". A direction on FOR overrides this: FOR LEFT 2
  // from the same "d" gives "de". A TO position without a side takes the side of FROM, so RIGHT 3
  // TO 1 ends at the last character and gives "def".
  const struct {
    const char16_t* Text;
    // For OVERLAY this is the whole text after replacement. Without FOR, as many characters are
    // replaced as the new text has, so 'XY' at 3 removes "cd"; FOR 0 inserts without removing. A
    // range wholly past the end appends, and one wholly before the start prepends.
    const char16_t* Result;
  } rows[] = {
      {u"SUBSTRING('abcdef' FROM 2 FOR 3)", u"bcd"},     {u"SUBSTRING('abcdef' FROM 0 FOR 3)", u"ab"},
      {u"SUBSTRING('abcdef' FROM -1 FOR 3)", u"a"},      {u"SUBSTRING('abcdef' FROM 5 FOR 10)", u"ef"},
      {u"SUBSTRING('abcdef' FROM 7)", u""},              {u"SUBSTRING('abcdef' FROM 2 FOR -1)", u""},
      {u"SUBSTRING('abcdef' FROM 2 TO 4)", u"bcd"},      {u"SUBSTRING('abcdef' FROM RIGHT 1)", u"abcdef"},
      {u"SUBSTRING('abcdef' FROM RIGHT 3)", u"abcd"},    {u"SUBSTRING('abcdef' FROM RIGHT 3 FOR 2)", u"cd"},
      {u"SUBSTRING('abcdef' FROM RIGHT 3 FOR LEFT 2)", u"de"}, {u"SUBSTRING('abcdef' FROM 4 FOR RIGHT 2)", u"cd"},
      {u"SUBSTRING('abcdef' FROM RIGHT 3 TO 1)", u"def"}, {u"SUBSTRING('abcdef' FROM 2 TO RIGHT 2)", u"bcde"},
      {u"SUBSTRING('abcdef' FROM 3)", u"cdef"},          {u"SUBSTRING('' FROM 1)", u""},
      // 64-bit extremes: exact arithmetic, then clamped to the string.
      {u"SUBSTRING('abcdef' FROM 9223372036854775807 FOR 9223372036854775807)", u""},
      {u"SUBSTRING('abcdef' FROM -9223372036854775807 FOR 9223372036854775807)", u""},
      {u"SUBSTRING('abcdef' FROM -9223372036854775807 TO 9223372036854775807)", u"abcdef"},
      {u"SUBSTRING('abcdef' FROM RIGHT -9223372036854775807 FOR RIGHT 9223372036854775807)", u""},
      {u"SUBSTRING('abcdef' FROM RIGHT 9223372036854775807 FOR LEFT 9223372036854775807)", u"abcdef"},
      {u"SUBSTRING('abcdef' FROM RIGHT 9223372036854775807 TO RIGHT -9223372036854775807)", u"abcdef"},
      {u"OVERLAY('abcdef' PLACING 'XY' FROM 3)", u"abXYef"},
      {u"OVERLAY('abcdef' PLACING 'XY' FROM 3 FOR 0)", u"abXYcdef"},
      {u"OVERLAY('abcdef' PLACING 'X' FROM 10)", u"abcdefX"},
      {u"OVERLAY('abcdef' PLACING 'X' FROM RIGHT 1)", u"abcdeX"},
      {u"OVERLAY('abcdef' PLACING 'X' FROM -9223372036854775807 FOR 9223372036854775807)", u"Xabcdef"},
      {u"OVERLAY('abc123def' PLACING '#' SIMILAR TO '[0-9]+')", u"abc#def"},
  };
  // The extreme rows depend on sums that must not wrap. RIGHT 9223372036854775807 in six
  // characters is position 7 - 9223372036854775807; a length of 9223372036854775807 going right
  // from there ends exactly at 6, hence the full text. From -9223372036854775807 the same length
  // ends at -1, hence nothing.
  for (const auto& row : rows) {
    SCOPED_TRACE(zvStringToUtf8(row.Text));
    EXPECT_EQ(Eval(row.Text), TzvVariant(TzvString(row.Result)));
  }
  // NULL in the text, the start, the length or the replacement makes the whole result NULL, not an
  // empty string and not an omitted clause.
  EXPECT_TRUE(Eval(u"SUBSTRING(CAST(NULL AS VARCHAR(3)) FROM 1)").IsNull());
  EXPECT_TRUE(Eval(u"SUBSTRING('abc' FROM CAST(NULL AS INT))").IsNull());
  EXPECT_TRUE(Eval(u"SUBSTRING('abc' FROM 1 FOR CAST(NULL AS INT))").IsNull());
  EXPECT_TRUE(Eval(u"OVERLAY('abc' PLACING CAST(NULL AS VARCHAR(3)) FROM 1)").IsNull());
}

TEST_F(SqlSubString, OctetsOfWideValuesAndUtf16Units) {
  auto* wide = OnColumn<TzvSqlsfSubString>(u"SUBSTRING(x FROM 3 FOR 4 USING OCTETS)", TzvFieldType::zvtWideString,
                                          TzvVariant(TzvString(u"abcdef")));
  // The expected text fits octet arguments halved by integer division for a wide type: 3 becomes
  // position 1 and 4 becomes length 2, giving "ab".
  EXPECT_EQ(Value(wide), TzvVariant(TzvString(u"ab")));
  auto* narrow = OnColumn<TzvSqlsfSubString>(u"SUBSTRING(x FROM 3 FOR 4 USING OCTETS)", TzvFieldType::zvtNullString,
                                            TzvVariant(TzvString(u"abcdef")));
  // The same clause on a narrow type leaves the numbers as they are, so positions 3 to 6 are
  // taken. The column's declared type decides this, since both columns hold the same string.
  EXPECT_EQ(Value(narrow), TzvVariant(TzvString(u"cdef")));
  // A surrogate pair counts two positions.
  const TzvString pair = u"a\U0001F600b";
  auto* units = OnColumn<TzvSqlsfSubString>(u"SUBSTRING(x FROM 2 FOR 2)", TzvFieldType::zvtWideString, TzvVariant(pair));
  // The text is four units: "a", the high half, the low half and "b". Positions 2 and 3 are
  // therefore the complete pair.
  EXPECT_EQ(Value(units), TzvVariant(pair.substr(1, 2)));
  auto* half = OnColumn<TzvSqlsfSubString>(u"SUBSTRING(x FROM 3)", TzvFieldType::zvtWideString, TzvVariant(pair));
  // Starting at 3 cuts the pair, and the result begins with a lone low surrogate. Positions are
  // not moved to a character boundary.
  EXPECT_EQ(Value(half), TzvVariant(pair.substr(2)));
  // A byte array reads as 1252 text.
  auto* blob = OnColumn<TzvSqlsfSubString>(u"SUBSTRING(x FROM 2 FOR 2)", TzvFieldType::zvtBlob,
                                          TzvVariant(TzvBytes{'a', 'b', 'c', 0xE9}));
  EXPECT_EQ(Value(blob), TzvVariant(TzvString(u"bc")));
}

TEST_F(SqlSubString, SimilarForm) {
  EXPECT_EQ(Eval(u"SUBSTRING('abc123def' SIMILAR TO '[0-9]+')"), TzvVariant(TzvString(u"123")));
  // A pattern that matches nowhere returns the input unchanged, neither empty nor NULL. Callers
  // cannot tell this from a match of the whole text.
  EXPECT_EQ(Eval(u"SUBSTRING('abc123def' SIMILAR TO 'x+')"), TzvVariant(TzvString(u"abc123def")));
  EXPECT_EQ(Eval(u"SUBSTRING('abc123def' SIMILAR TO '([a-z]+)([0-9]+)' GROUP 2)"), TzvVariant(TzvString(u"123")));
  EXPECT_EQ(Eval(u"SUBSTRING('abc123def' SIMILAR TO '(?<num>[0-9]+)' GROUP 'num')"), TzvVariant(TzvString(u"123")));
  // Group 1 exists but takes no part in the match, which is not an error, unlike an unknown group
  // number. Input and whole match are the same text here, so this row does not tell which of them
  // is returned.
  EXPECT_EQ(Eval(u"SUBSTRING('abc' SIMILAR TO '(x)?abc' GROUP 1)"), TzvVariant(TzvString(u"abc")));
  EXPECT_EQ(Eval(u"SUBSTRING('xABCx' SIMILAR TO 'abc' IGNORE CASE)"), TzvVariant(TzvString(u"ABC")));
  EXPECT_EQ(Eval(u"SUBSTRING('xABCx' SIMILAR TO 'abc')"), TzvVariant(TzvString(u"xABCx")));
  EXPECT_TRUE(Eval(u"SUBSTRING('abc' SIMILAR TO CAST(NULL AS VARCHAR(2)))").IsNull());
  EXPECT_TRUE(Eval(u"SUBSTRING('abc' SIMILAR TO 'b' GROUP CAST(NULL AS INT))").IsNull());
  EXPECT_NE(Raised(u"SUBSTRING('abc' SIMILAR TO '(')").find("Invalid regular expression: missing closing parenthesis"),
            std::string::npos);
  EXPECT_EQ(Raised(u"SUBSTRING('abc' SIMILAR TO '(b)' GROUP 2)"),
            Stmt("Invalid regular expression group 2: unknown substring"));
  EXPECT_EQ(Raised(u"SUBSTRING('abc' SIMILAR TO '(b)' GROUP 'nope')"),
            Stmt("Invalid regular expression group nope: unknown substring"));
  // Unpaired surrogates in the data neither fail nor crash.
  auto* broken = OnColumn<TzvSqlsfSubString>(u"SUBSTRING(x SIMILAR TO 'b+')", TzvFieldType::zvtWideString,
                                            TzvVariant(TzvString(u"a\xD800" u"bb\xDC00")));
  // The column's literal is written in two pieces because a hex escape takes every hex digit that
  // follows, and "b" is one; joined, the escape would swallow "bb".
  EXPECT_EQ(Value(broken), TzvVariant(TzvString(u"bb")));
}

TEST_F(SqlSubString, PatternsCompileOncePerTextAndStaticGroupsAreKept) {
  // A static pattern: compiled once for every row.
  TzvSqlTestFacColumn* column = nullptr;
  auto* fixed = OnColumn<TzvSqlsfSubString>(u"SUBSTRING(x SIMILAR TO '([a-z]+)([0-9]+)' GROUP 2)",
                                           TzvFieldType::zvtWideString, TzvVariant(TzvString(u"ab12")), &column);
  // Marking the column as not static forces its text to be read for each row, while the literal
  // pattern and group remain static and may be kept.
  column->Level = TzvSqlHasStaticValue::hsvNo;
  // The counter is shared by all patterns and keeps growing, so only the difference from this
  // point is meaningful.
  uint64_t before = TzvSqlRegEx::CompileCount();
  for (int i = 0; i < 5; ++i) {
    // With i = 3 the text is "ab3x": group 1 takes "ab" and group 2 takes "3". The changing result
    // proves that only the compiled pattern is kept, not the match.
    column->Value = TzvVariant(TzvString(u"ab") + zvIntToDecStr(i) + u"x");
    EXPECT_EQ(Value(fixed), TzvVariant(zvIntToDecStr(i)));
  }
  EXPECT_EQ(TzvSqlRegEx::CompileCount() - before, 1u);
  EXPECT_TRUE(fixed->HasKeptRegEx());
  EXPECT_TRUE(fixed->HasCachedGroup());

  // A row-dependent pattern: compiled again only when its text changes.
  auto* rowPattern = Function<TzvSqlsfSubString>(u"SUBSTRING('abc123' SIMILAR TO p)");
  TzvSqlTestFacColumn* pattern = nullptr;
  Replace(rowPattern->FArg2, Column(rowPattern, TzvFieldType::zvtWideString, TzvVariant(TzvString(u"[0-9]")), &pattern));
  pattern->Level = TzvSqlHasStaticValue::hsvNo;
  before = TzvSqlRegEx::CompileCount();
  EXPECT_EQ(Value(rowPattern), TzvVariant(TzvString(u"1")));
  EXPECT_EQ(Value(rowPattern), TzvVariant(TzvString(u"1")));
  pattern->Value = TzvVariant(TzvString(u"[a-z]+"));
  EXPECT_EQ(Value(rowPattern), TzvVariant(TzvString(u"abc")));
  // Three evaluations give two compilations: one for "[0-9]", none for its repetition, and one for
  // "[a-z]+".
  EXPECT_EQ(TzvSqlRegEx::CompileCount() - before, 2u);

  // A copy starts without a kept pattern or group.
  auto* copy = static_cast<TzvSqlsfSubString*>(fixed->Clone(Owner.Statement));
  // The source node holds both a pattern and a group by now, so these checks would fail if Clone
  // carried them over. Equality must ignore that kept state, as the comparison below requires.
  EXPECT_FALSE(copy->HasKeptRegEx());
  EXPECT_FALSE(copy->HasCachedGroup());
  EXPECT_TRUE(copy->Equals(fixed));
  copy->Free();
}

TEST_F(SqlSubString, HostilePatternsFromAColumnHitTheLimit) {
  auto* f = Function<TzvSqlsfSubString>(u"SUBSTRING(x SIMILAR TO p)");
  TzvSqlTestFacColumn* pattern = nullptr;
  // Thirty "a" can be split among the repetitions of (a+)+ in 2^29 ways, and the "b" makes the end
  // anchor fail after each one. A backtracking matcher would try them all without a limit.
  Replace(f->FArg1, Column(f, TzvFieldType::zvtWideString, TzvVariant(TzvString(30, u'a') + u"b")));
  Replace(f->FArg2, Column(f, TzvFieldType::zvtWideString, TzvVariant(TzvString(u"(a+)+$")), &pattern));
  pattern->Level = TzvSqlHasStaticValue::hsvNo;
  // Done outside the lambda so that the expected error can come only from evaluation.
  f->GetType(&Context);
  TzvVariant v;
  EXPECT_EQ(zvsqlRaised([&] { f->GetValue(&Context, v); }), std::string("EzvBaseException: Regular expression limit exceeded"));
  // The node stays usable.
  pattern->Value = TzvVariant(TzvString(u"b"));
  // The failed pattern must not stay behind as kept state: a new text has to compile and match on
  // the same node, without another type pass.
  f->GetValue(&Context, v);
  EXPECT_EQ(v, TzvVariant(TzvString(u"b")));
}

TEST_F(SqlSubString, OverlayOfDateComponents) {
  // Changing the year or month shortens the day to the length of the new month: 29 February
  // becomes the 28th in 2023, and 31 January becomes 29 February in 2024 or 30 April.
  EXPECT_EQ(Eval(u"OVERLAY(DATE '2024-02-29' PLACING 2023 IN YEAR)"), Day(2023, 2, 28));
  EXPECT_EQ(Eval(u"OVERLAY(DATE '2024-01-31' PLACING 2 IN MONTH)"), Day(2024, 2, 29));
  EXPECT_EQ(Eval(u"OVERLAY(DATE '2024-01-31' PLACING 4 IN MONTH)"), Day(2024, 4, 30));
  EXPECT_EQ(Eval(u"OVERLAY(DATE '2024-01-31' PLACING 15 IN DAY)"), Day(2024, 1, 15));
  // Seconds accept a fraction: 12.5 replaces both seconds and milliseconds, giving 12 and 500.
  // Hour and minute keep their values.
  EXPECT_EQ(Eval(u"OVERLAY(TIMESTAMP '2024-01-01 10:20:30' PLACING 12.5 IN SECOND)"),
            TzvVariant::Date(zvEncodeDate(2024, 1, 1) + zvEncodeTime(10, 20, 12, 500)));
  EXPECT_EQ(Eval(u"OVERLAY(TIMESTAMP '2024-01-01 10:20:30' PLACING 7 IN HOUR)"),
            TzvVariant::Date(zvEncodeDate(2024, 1, 1) + zvEncodeTime(7, 20, 30, 0)));
  EXPECT_EQ(Eval(u"OVERLAY(TIME '10:20:30' PLACING 5 IN MINUTE)"), TzvVariant::Date(zvEncodeTime(10, 5, 30, 0)));
  EXPECT_EQ(Raised(u"OVERLAY(DATE '2024-01-31' PLACING 13 IN MONTH)"), "Invalid argument to date encode");
  // A day that is set directly is not shortened. April has 30 days, so 31 raises an error, in
  // contrast to the month rows above.
  EXPECT_EQ(Raised(u"OVERLAY(DATE '2024-04-01' PLACING 31 IN DAY)"), "Invalid argument to date encode");
  EXPECT_EQ(Raised(u"OVERLAY(TIME '10:20:30' PLACING 24 IN HOUR)"), "Invalid argument to time encode");
  // The oversized year must reach the range check intact; narrowing it first could turn it into a
  // valid year.
  EXPECT_EQ(Raised(u"OVERLAY(DATE '2024-01-31' PLACING 9223372036854775807 IN YEAR)"),
            "Invalid argument to date encode");
  EXPECT_TRUE(Eval(u"OVERLAY(DATE '2024-01-31' PLACING CAST(NULL AS INT) IN YEAR)").IsNull());
}

// NULL text gives NULL when no trim character is written, even with a bare FROM, but an empty
// string when one is given. Matching is case-sensitive, so 'a' leaves the leading "A" of 'Aba'.
TEST_F(SqlSubString, Trim) {
  const struct {
    const char16_t* Text;
    TzvVariant Result;
  } rows[] = {
      {u"TRIM('  ab  ')", TzvVariant(TzvString(u"ab"))},
      {u"TRIM(LEADING 'x' FROM 'xxaxx')", TzvVariant(TzvString(u"axx"))},
      {u"TRIM(TRAILING 'x' FROM 'xxaxx')", TzvVariant(TzvString(u"xxa"))},
      {u"TRIM(TRAILING FROM ' a ')", TzvVariant(TzvString(u" a"))},
      {u"TRIM(LEADING FROM ' a ')", TzvVariant(TzvString(u"a "))},
      {u"TRIM('x' FROM 'xxxx')", TzvVariant(TzvString(u""))},
      {u"TRIM('x' FROM CAST(NULL AS VARCHAR(3)))", TzvVariant(TzvString(u""))},
      {u"TRIM(CAST(NULL AS VARCHAR(3)))", TzvVariant::Null()},
      {u"TRIM(FROM CAST(NULL AS VARCHAR(3)))", TzvVariant::Null()},
      {u"TRIM('a' FROM 'Aba')", TzvVariant(TzvString(u"Ab"))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(zvStringToUtf8(row.Text));
    EXPECT_EQ(Eval(row.Text), row.Result);
  }
  // The message prints the node, not the source text, so the default side appears as BOTH although
  // the SQL left it out.
  EXPECT_EQ(Raised(u"TRIM('xy' FROM 'xxa')"),
            Stmt("Type mismatch in Trim. First parameter character must be of type CHAR or a string of length 1! "
                 "[ TRIM(BOTH 'xy' FROM 'xxa')]"));
  // An empty trim character from a column at evaluation: the same mismatch.
  auto* trim = Function<TzvSqlsfTrim>(u"TRIM(c FROM 'xxa')");
  TzvSqlTestFacColumn* c = nullptr;
  Replace(trim->FArg1, Column(trim, TzvFieldType::zvtChar, TzvVariant(TzvString(u"x")), &c));
  TzvVariant v;
  trim->GetType(&Context);
  trim->GetValue(&Context, v);
  EXPECT_EQ(v, TzvVariant(TzvString(u"a")));
  // The type pass has already succeeded with "x", so the length of the trim character has to be
  // checked again for each value.
  c->Value = TzvVariant(TzvString());
  EXPECT_NE(zvsqlRaised([&] { trim->GetValue(&Context, v); }).find("Type mismatch in Trim."), std::string::npos);
  // Sides make nodes differ.
  EXPECT_FALSE(Function<TzvSqlsfTrim>(u"TRIM(LEADING FROM 'a')")->Equals(Function<TzvSqlsfTrim>(u"TRIM(TRAILING FROM 'a')")));
  EXPECT_TRUE(Function<TzvSqlsfTrim>(u"TRIM(LEADING FROM 'a')")->Equals(Function<TzvSqlsfTrim>(u"TRIM(LEADING FROM 'a')")));
  // A million characters trim in one pass.
  auto* big = Function<TzvSqlsfTrim>(u"TRIM(x)");
  Replace(big->FArg1, Column(big, TzvFieldType::zvtWideString, TzvVariant(TzvString(1000000, u' ') + u"z" + TzvString(1000000, u' '))));
  big->GetType(&Context);
  big->GetValue(&Context, v);
  EXPECT_EQ(v, TzvVariant(TzvString(u"z")));
}

TEST_F(SqlSubString, TypesPrintingAndStreams) {
  using FT = TzvFieldType;
  auto* s = OnColumn<TzvSqlsfSubString>(u"SUBSTRING(x FROM 2)", FT::zvtWideString, TzvVariant(TzvString(u"ab")));
  EXPECT_EQ(s->GetType(&Context), FT::zvtWideString);
  // The column holds two characters at this point, so 10 is a declared size and does not follow
  // the current value.
  EXPECT_EQ(s->GetSize(&Context), 10);
  EXPECT_EQ(zvsqlRaised([&] { s->MatchType(&Context, FT::zvtNullString); }), "(none)");
  EXPECT_NE(zvsqlRaised([&] { s->MatchType(&Context, FT::zvtInt32); }), "(none)");
  auto* d = Function<TzvSqlsfSubString>(u"OVERLAY(DATE '2024-01-01' PLACING 1 IN DAY)");
  // A date OVERLAY can be matched to a date with time but not to a time alone.
  EXPECT_EQ(zvsqlRaised([&] { d->MatchType(&Context, FT::zvtDateTime); }), "(none)");
  EXPECT_NE(zvsqlRaised([&] { d->MatchType(&Context, FT::zvtTime); }), "(none)");
  EXPECT_NE(Raised(u"SUBSTRING('abc' FROM 'x')"), "(none)");
  EXPECT_NE(Raised(u"OVERLAY('abc' PLACING 1 IN DAY)"), "(none)");
  EXPECT_NE(zvsqlRaised([&] { Function<TzvSqlsfTrim>(u"TRIM('a')")->MatchType(&Context, FT::zvtInt32); }), "(none)");

  // Printed texts parse back equal; streams read back byte-exact with the version each form needs.
  const struct {
    const char16_t* Text;
    int32_t Version;
  } rows[] = {
      {u"SUBSTRING('abcdef' FROM 2 FOR 3)", 1},
      {u"SUBSTRING('abcdef' FROM 3 FOR RIGHT 2)", 2},
      {u"SUBSTRING('abcdef' FROM RIGHT 3 TO LEFT 1 USING OCTETS)", 2},
      {u"SUBSTRING('abcdef' FROM 2 TO 4)", 2},
      {u"SUBSTRING('a1' SIMILAR TO '(?<n>[0-9])' IGNORE CASE GROUP 'n')", 3},
      {u"OVERLAY('abcdef' PLACING 'XY' FROM 3 FOR 0)", 1},
      {u"OVERLAY(DATE '2024-01-31' PLACING 2 IN MONTH)", 1},
      {u"OVERLAY('abc' PLACING 'x' SIMILAR TO 'b')", 3},
      {u"TRIM(LEADING FROM ' a ')", 2},
      {u"TRIM(TRAILING 'x' FROM 'axx')", 1},
      {u"TRIM(' a ')", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(zvStringToUtf8(row.Text));
    auto* f = Function<TzvSqlSimpleFunc>(row.Text);
    ASSERT_NE(f, nullptr);
    // The version follows from the clauses used. Plain positions need 1, while TO or a RIGHT
    // direction needs 2 and SIMILAR needs 3. TRIM needs 2 when a side is given without a
    // character, yet only 1 for a side with a character.
    EXPECT_EQ(f->GetVersion(), row.Version);
    auto* reparsed = Function<TzvSqlSimpleFunc>(zvSqlTrimmedText(f->ToString()));
    ASSERT_NE(reparsed, nullptr) << zvStringToUtf8(f->ToString());
    EXPECT_TRUE(reparsed->Equals(f)) << zvStringToUtf8(f->ToString());
    TzvBytes bytes;
    TzvSqlNode* copy = RoundTrip(*f, &bytes);
    EXPECT_TRUE(copy->Equals(f));
    // Writing the copy again catches a field that was lost in reading but that Equals does not
    // compare.
    EXPECT_EQ(Bytes(*copy), bytes);
    // Value runs the type pass on the copy itself, which shows that a node read from a stream can
    // be resolved and evaluated on its own.
    EXPECT_EQ(Value(static_cast<TzvSqlSimpleFunc*>(copy)), Value(f));
    copy->Free();
  }
  auto* right = Function<TzvSqlsfSubString>(u"SUBSTRING('abcdef' FROM 3 FOR RIGHT 2)");
  TzvSqlNode* copy = RoundTrip(*right);
  // Reads the field directly, so the direction is verified independently of Equals.
  EXPECT_EQ(static_cast<TzvSqlsfSubString*>(copy)->FArg3Direction, TzvSqlDirection::dirRight);
  copy->Free();
  // Both functions are the same node class, so Equals has to compare which of the two a node
  // stands for.
  EXPECT_FALSE(Function<TzvSqlsfSubString>(u"SUBSTRING('a' FROM 1)")->Equals(Function<TzvSqlsfSubString>(u"OVERLAY('a' PLACING 'b' FROM 1)")));
}

// The special-syntax functions over the columns of a real table, parsed from SQL text and bound through the field
// proxies: the column types decide USING OCTETS and the lengths, Null columns take COALESCE's later arguments, and
// CASE compares a column exactly.
#include <gtest/gtest.h>

#include "../proxies/zvsqlProxyFixture.h"
#include "zvsqlCPComp.h"
#include "zvsqlCoalesce.h"
#include "zvsqlContext.h"
#include "zvsqlSQLParser.h"

namespace {

using FT = TzvFieldType;

// A statement that binds column names to the fields of its table.
class TzvSpecialProxyStatement : public TzvSqlRootNode {
public:
  // The table is kept as a raw pointer and not freed here, so it must outlive the statement. The
  // test hands in t.get() while t holds the table to the end of the test body.
  explicit TzvSpecialProxyStatement(TzvSqlTableProxy* aTable) : TzvSqlRootNode(nullptr), fTable(aTable) {}
  TzvSqlFieldProxy* BindColumn(TzvSqlContext*, bool, const TzvString&, const TzvString&, const TzvString& aColumnName,
                               const TzvString&, TzvSqlNode*&, TzvSqlBindingStyle&, bool& aIsOuterReference,
                               bool) override {
    // Qualifiers are ignored and the column name alone picks the field, which suffices while a
    // text names columns of this one table. No column counts as an outer reference.
    aIsOuterReference = false;
    return fTable->FieldByName(aColumnName);
  }

private:
  TzvSqlTableProxy* fTable;
};

class SpecialFuncProxyTest : public SqlProxyFixture {};

} // namespace

TEST_F(SpecialFuncProxyTest, ColumnTypesLengthsAndNulls) {
  TzvServerDataDict dict;
  AddColumns(dict, {{u"ID", FT::zvtInt32, 0}, {u"W", FT::zvtWideString, 10}, {u"S", FT::zvtShortString, 10},
                    {u"B", FT::zvtInt32, 0}});
  dict.RecordDescriptor()->SetRecordEngine(u"Static");
  ASSERT_EQ(Db->TableBuild(false, u"P", u"", &dict, TzvTableScope::tsPersistent, false), 0);
  TzvSqlDatabaseProxy* p = NewProxy();
  SqlTableRef t(p->TableByName(nullptr, u"", u"P", u"", TzvSqlOpenmode::somWriteShared, true, u""));
  ASSERT_NE(t, nullptr);
  // Row 1: W 'abc', S 'abc', B Null; row 2: W 'xyc', S 'ABC', B 7.
  for (int32_t id : {1, 2}) {
    t->Insert();
    t->FieldByName(u"ID")->SetValue(TzvVariant(id));
    t->FieldByName(u"W")->SetValue(TzvVariant(id == 1 ? u"abc" : u"xyc"));
    t->FieldByName(u"S")->SetValue(TzvVariant(id == 1 ? u"abc" : u"ABC"));
    // The Null in row 1 drives two of the cases: COALESCE(B, ID) falls through to ID and gives 1,
    // then gives B's 7 in row 2, and CASE WHEN B IS NULL takes W first and S second.
    if (id == 1)
      t->FieldByName(u"B")->SetFieldToNull();
    else
      t->FieldByName(u"B")->SetValue(TzvVariant(int32_t(7)));
    ASSERT_EQ(t->Post(false), 0);
  }
  // 'c' is the third character of 'abc' and of 'xyc', so POSITION gives 3. In octets the wide
  // column W doubles that to 6, while S stays at 3. S in row 2 is 'ABC', where the exact search
  // for 'c' finds nothing and gives 0.
  const struct {
    const char16_t* Text;
    FT Type;
    TzvVariant Row1, Row2;
  } rows[] = {
      {u"POSITION('c' IN W USING OCTETS)", FT::zvtInt32, TzvVariant(int32_t(6)), TzvVariant(int32_t(6))},
      {u"POSITION('c' IN S USING OCTETS)", FT::zvtInt32, TzvVariant(int32_t(3)), TzvVariant(int32_t(0))},
      {u"POSITION('c' IN W)", FT::zvtInt32, TzvVariant(int32_t(3)), TzvVariant(int32_t(3))},
      {u"CHAR_LENGTH(W USING OCTETS)", FT::zvtInt32, TzvVariant(int32_t(6)), TzvVariant(int32_t(6))},
      {u"OCTET_LENGTH(S)", FT::zvtInt32, TzvVariant(int32_t(3)), TzvVariant(int32_t(3))},
      {u"COALESCE(B, ID)", FT::zvtInt32, TzvVariant(int32_t(1)), TzvVariant(int32_t(7))},
      {u"NULLIF(S, 'abc')", FT::zvtShortString, TzvVariant::Null(), TzvVariant(u"ABC")},
      {u"CASE S WHEN 'abc' THEN 1 ELSE 2 END", FT::zvtInt32, TzvVariant(int64_t(1)), TzvVariant(int64_t(2))},
      {u"CASE WHEN B IS NULL THEN W ELSE S END", FT::zvtWideString, TzvVariant(u"abc"), TzvVariant(u"ABC")},
      {u"CAST(ID AS VARCHAR(3)) || W", FT::zvtWideString, TzvVariant(u"1abc"), TzvVariant(u"2xyc")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(zvStringToUtf8(row.Text));
    TzvSpecialProxyStatement root(t.get());
    TzvSqlCompiledCondition compiled = zvSqlCompileCondition<TzvSQLParser>(row.Text, &root);
    auto* condition = static_cast<TzvSqlCondExp*>(compiled.Condition.get());
    // The casts are unchecked. They hold because each text is a lone value, which the parser wraps
    // as the left side of the first factor of the first term.
    TzvSqlSimpleExpression* e =
        static_cast<TzvSqlCPSimple*>(condition->CondTerm(0)->CondFactor(0)->FCondPrimary)->FSimpleExp1;
    TzvSqlContext context(p, 0, nullptr);
    EXPECT_EQ(e->GetType(&context), row.Type);
    std::vector<TzvVariant> values;
    // The expression is bound to the field proxies of t, so moving the cursor is enough to change
    // its value: one compiled tree yields both rows' results without a new compile.
    for (bool ok = t->First(); ok; ok = t->Next()) {
      TzvVariant v;
      e->GetValue(&context, v);
      values.push_back(v);
    }
    // Stops the test before values[0] and values[1] are read if the walk did not give exactly two
    // rows.
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], row.Row1);
    EXPECT_EQ(values[1], row.Row2);
  }
}

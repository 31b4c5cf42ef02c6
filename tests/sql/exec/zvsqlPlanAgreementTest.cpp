// One prepared statement gives the same answer whichever way its table is read: without an index (every row
// compared), through a primary key, through a non-unique index, and as the inner table of a join. Parameters whose
// kind differs from the column's (a text for an INTEGER column, zero and negative zero ordered against a DOUBLE
// PRECISION column) are where the key's value way and the row-by-row comparison could part. (Equality of two reals has
// the predicate's tolerance, which key ranges do not follow: not compared here.)
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zvsqlEngineFixture.h"
#include "zvsdCursor.h"
#include "zvsqlPreparedRows.h"
#include "zvsrRequestDeadline.h"

namespace {

TzvSqlParamDesc zvAgreeParam(TzvFieldType aType, const void* aData, size_t aSize) {
  TzvSqlParamDesc p;
  p.piParamType = TzvParamType::zvptInput;
  p.piDataType = aType;
  const auto* bytes = static_cast<const uint8_t*>(aData);
  if (aData != nullptr) p.piData.assign(bytes, bytes + aSize);
  return p;
}
TzvSqlParamDesc zvAgreeInt(int32_t aValue) {
  return zvAgreeParam(TzvFieldType::zvtInt32, &aValue, 4);
}
TzvSqlParamDesc zvAgreeReal(double aValue) {
  return zvAgreeParam(TzvFieldType::zvtDouble, &aValue, 8);
}
// A text as a client sends it: 8-bit, zero-terminated.
TzvSqlParamDesc zvAgreeText(const char* aText) {
  TzvSqlParamDesc p = zvAgreeParam(TzvFieldType::zvtNullString, aText, std::strlen(aText));
  p.piData.push_back(0);
  return p;
}


class SqlPlanAgreementTest : public SqlEngineFixture {
public:
  void SetUp() override {
    SqlEngineFixture::SetUp();
    zvSetTimeout(0, true);
  }
};

} // namespace

// The same rows three ways (no index, a primary key on id, non-unique indices on id and d), and a join whose inner
// table is reached by its key. Each statement is prepared once per table and run with its steps' parameters in
// order, the kind changing from step to step (a text after an INTEGER binds the statement again): every table
// answers each step alike.
TEST_F(SqlPlanAgreementTest, ParametersAgainstColumnsOfAnotherKindAnswerAlikeEveryWay) {
  for (const char16_t* table : {u"tn", u"tp", u"tx"}) {
    const TzvString name(table);
    Exec(Db, u"CREATE TABLE " + name + u" (id INTEGER NOT NULL, d DOUBLE PRECISION, v VARCHAR(10)" +
                 (name == u"tp" ? u", PRIMARY KEY (id))" : u")"));
    Exec(Db, u"INSERT INTO " + name +
                 u" VALUES (1, 0.0, 'a'), (2, CAST(-0.0 AS DOUBLE PRECISION), 'b'), (3, -1e-300, 'c'), (4, 1e-11, 'd'),"
                 u" (5, 1.0, 'e'), (6, 1.00000000001, 'f')");
  }
  Exec(Db, u"CREATE INDEX tx_id ON tx (id)");
  Exec(Db, u"CREATE INDEX tx_d ON tx (d)");
  const std::string refused = "error: Type mismatch";
  struct TStep {
    TzvSqlParamDesc Param;
    std::string Answer; // the rows, or the start of the error
  };
  const struct {
    const char16_t* Sql; // %T: the table
    std::vector<TStep> Steps;
  } cases[] = {
      {u"SELECT v FROM %T WHERE id = ?",
       {{zvAgreeText("4"), refused}, {zvAgreeInt(4), "rows: d"}, {zvAgreeText("4"), refused},
        {zvAgreeText("x"), refused}}},
      {u"SELECT v FROM %T WHERE id >= ? ORDER BY v", {{zvAgreeText("5"), refused}, {zvAgreeInt(5), "rows: e f"}}},
      {u"SELECT v FROM %T WHERE id IN (?, 6) ORDER BY v", {{zvAgreeText("4"), refused}, {zvAgreeInt(4), "rows: d f"}}},
      {u"SELECT b.v FROM tn a JOIN %T b ON b.id = a.id WHERE b.id = ?",
       {{zvAgreeText("4"), refused}, {zvAgreeInt(4), "rows: d"}}},
      {u"UPDATE %T SET v = v WHERE id = ?", {{zvAgreeText("4"), refused}, {zvAgreeInt(4), "rows:"}}},
      {u"DELETE FROM %T WHERE id = ?", {{zvAgreeText("9"), refused}, {zvAgreeInt(9), "rows:"}}},
      {u"SELECT id FROM %T WHERE d <= ? ORDER BY id", {{zvAgreeReal(0.0), "rows: 1 2 3"}}},
      {u"SELECT id FROM %T WHERE d > ? ORDER BY id", {{zvAgreeReal(-0.0), "rows: 4 5 6"}}},
      {u"SELECT id FROM %T WHERE d BETWEEN ? AND 0.0 ORDER BY id", {{zvAgreeReal(-0.0), "rows: 1 2"}}},
  };
  for (const auto& c : cases) {
    for (const char* table : {"tn", "tp", "tx"}) {
      TzvString sql(c.Sql);
      sql.replace(sql.find(u"%T"), 2, zvUtf8ToString(table));
      SCOPED_TRACE(zvStringToUtf8(sql));
      TzvSqlPreparedClient client(Db, sql);
      for (const TStep& step : c.Steps) {
        std::string answer = client.Exec({step.Param});
        if (answer.rfind("code 0:", 0) == 0)
          answer = "rows:" + answer.substr(7);
        else
          answer = "error: " + client.Error();
        if (step.Answer == refused)
          EXPECT_TRUE(answer.rfind("error:", 0) == 0 && answer.find("Type mismatch") != std::string::npos) << answer;
        else
          EXPECT_EQ(answer, step.Answer);
      }
    }
  }
}

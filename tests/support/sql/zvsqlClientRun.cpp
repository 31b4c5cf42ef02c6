#include "zvsqlClientRun.h"

#include <gtest/gtest.h>

#include <cstring>

#include "zvllConvertException.h"
#include "zvsdCursor.h"
#include "zvsdDatabase.h"
#include "zvsdStatement.h"
#include "zvsqlLogicEmbedded.h"

// The error text of a reply stream as a client reads it.
std::string zvReplyErrorText(TzvResult aCode, TzvMemoryStream& aStream) {
  if (aStream.Size() < 4) return {};
  int32_t n = 0;
  std::memcpy(&n, aStream.Memory(), 4);
  const auto* text = static_cast<const char*>(aStream.Memory()) + 4;
  return zvStringToUtf8(EzvBaseException(aCode, zvWin1252ToString(std::string(text, text + n))).Message());
}

// Runs aSql on aDatabase as a client does; the rows of its cursor, or the error text as the client reads it.
TzvSqlLogicOutcome zvRunAsClient(TzvAbstractDatabase* aDatabase, const TzvString& aSql) {
  TzvSqlLogicOutcome outcome;
  TzvAbstractStatement* statement = nullptr;
  EXPECT_EQ(aDatabase->StatementAlloc(statement, 10000), 0);
  TzvMemoryStream stream;
  outcome.Code = statement->Prepare(TzvStatementType::stQuery, aSql, &stream);
  if (outcome.Code == 0) {
    stream.SetSize(0);
    TzvAbstractCursor* cursor = nullptr;
    outcome.Code = statement->Exec(cursor, TzvOpenMode::omReadOnly, &stream);
    if (cursor != nullptr) {
      outcome.Rows = zvSqlCursorRows(cursor);
      cursor->Close();
    }
  }
  if (outcome.Code != 0) outcome.Error = zvReplyErrorText(outcome.Code, stream);
  statement->Close();
  return outcome;
}

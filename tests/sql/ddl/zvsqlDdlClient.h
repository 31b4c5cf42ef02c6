// Statements run through a database the way a client runs them, and what the tests of data definition read back:
// the result code and error text, whether a table or an index exists.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zvllStreams.h"
#include "zvsdCursor.h"
#include "zvsdDatabase.h"
#include "zvsdStatement.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsrServerDataDict.h"

struct TzvSqlDdlClient {
  // The result code of aSql run on aDatabase the way a client runs it; aMessage gets the error text.
  static TzvResult Code(TzvAbstractDatabase* aDatabase, const TzvString& aSql, std::string* aMessage = nullptr) {
    TzvAbstractStatement* statement = nullptr;
    EXPECT_EQ(aDatabase->StatementAlloc(statement, 10000), 0);
    TzvMemoryStream prepared;
    TzvMemoryStream executed;
    TzvMemoryStream* reply = &prepared;
    TzvResult code = statement->Prepare(TzvStatementType::stQuery, aSql, &prepared);
    TzvAbstractCursor* cursor = nullptr;
    if (code == 0) {
      reply = &executed;
      code = statement->Exec(cursor, TzvOpenMode::omReadOnly, &executed);
    }
    if (cursor != nullptr) cursor->Close();
    if (aMessage != nullptr) *aMessage = ErrorText(*reply);
    statement->Close();
    return code;
  }
  // The error text of a reply stream: a 32-bit length and the text.
  static std::string ErrorText(TzvMemoryStream& aStream) {
    if (aStream.Size() < 4) return std::string();
    const auto* data = static_cast<const char*>(aStream.Memory());
    int32_t n = 0;
    std::memcpy(&n, data, 4);
    if (n < 0 || n + 4 > aStream.Size()) return std::string();
    return zvStringToUtf8(zvWin1252ToString(TzvAnsiString(data + 4, data + 4 + n)));
  }
  static bool Exists(TzvAbstractDatabase* aDatabase, const TzvString& aTable) {
    TzvServerDataDict dict;
    return aDatabase->TableGetDictionary(aTable, u"", &dict) == 0;
  }
  static bool HasIndex(TzvAbstractDatabase* aDatabase, const TzvString& aTable, const TzvString& aIndex) {
    TzvServerDataDict dict;
    if (aDatabase->TableGetDictionary(aTable, u"", &dict) != 0) return false;
    TzvMainIndicesDescriptor* indices = dict.IndicesDescriptor();
    return indices != nullptr && indices->GetIndexFromName(aIndex) >= 0;
  }
};

// Parameters and rows of prepared statements as the execution tests drive them through the statement interface.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "zvllEndian.h"
#include "zvllStreams.h"
#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdStatement.h"
#include "zvsdTypes.h"
#include "zvsqlLogicEmbedded.h"

// 32-bit integer input parameters, in order.
inline TzvSqlParamList zvSqlInt32Params(std::initializer_list<int32_t> aValues) {
  TzvSqlParamList list;
  for (int32_t v : aValues) {
    TzvSqlParamDesc p;
    p.piParamType = TzvParamType::zvptInput;
    p.piDataType = TzvFieldType::zvtInt32;
    p.piData.assign(4, 0);
    std::memcpy(p.piData.data(), &v, 4);
    list.push_back(p);
  }
  return list;
}

// aValue appended to aBytes as a little-endian 32-bit integer.
inline void zvSqlAppendInt32(TzvBytes& aBytes, int32_t aValue) {
  uint8_t b[4];
  zvWriteInt32LE(b, aValue);
  aBytes.insert(aBytes.end(), b, b + 4);
}

// The cursor reply up to the rows affected as an execution answers aResult to a client of aVersion: the handle, the
// result's dictionary as that client reads it, the live byte and, for clients from version 20000, the index id.
inline TzvBytes zvSqlCursorReplyHead(TzvSqlAbstractCursor* aResult, int32_t aVersion, bool aLive) {
  TzvBytes bytes;
  zvSqlAppendInt32(bytes, static_cast<int32_t>(aResult->RemoteID()));
  TzvMemoryStream dictionary;
  aResult->Dictionary()->WriteToStream(dictionary, aVersion);
  const auto* written = static_cast<const uint8_t*>(dictionary.Memory());
  bytes.insert(bytes.end(), written, written + dictionary.Size());
  bytes.push_back(aLive ? 1 : 0);
  if (aVersion >= 20000) {
    int32_t indexID = -1;
    if (aResult->sbcGetIndexID(indexID) != 0) indexID = -1;
    zvSqlAppendInt32(bytes, indexID);
  }
  return bytes;
}

// A cursor's rows in its order, each as its values joined by "|" (NULL for a null); none for a nil cursor.
inline std::vector<std::string> zvSqlRowTexts(TzvAbstractCursor* aCursor) {
  std::vector<std::string> rows;
  if (aCursor == nullptr) return rows;
  for (const std::vector<TzvVariant>& row : zvSqlCursorRows(aCursor)) {
    std::string text;
    for (const TzvVariant& v : row)
      text += (text.empty() ? "" : "|") + (v.IsNull() ? std::string("NULL") : zvStringToUtf8(v.ToString()));
    rows.push_back(text);
  }
  return rows;
}

// One prepared statement run again and again: each execution answers "code <result>:" and its rows in read order
// (each as zvSqlRowTexts gives it); Error() holds the message of the last execution when it failed.
class TzvSqlPreparedClient {
public:
  TzvSqlPreparedClient(TzvAbstractDatabase* aDatabase, const TzvString& aSql) : fSql(zvStringToUtf8(aSql)) {
    EXPECT_EQ(aDatabase->StatementAlloc(fStatement, 10000), 0);
    TzvMemoryStream stream;
    EXPECT_EQ(fStatement->Prepare(TzvStatementType::stQuery, aSql, &stream), 0) << fSql;
  }
  ~TzvSqlPreparedClient() { fStatement->Close(); }
  TzvSqlPreparedClient(const TzvSqlPreparedClient&) = delete;
  TzvSqlPreparedClient& operator=(const TzvSqlPreparedClient&) = delete;

  std::string Exec(const TzvSqlParamList& aParams) {
    EXPECT_EQ(fStatement->SetParams(aParams, nullptr), 0) << fSql;
    TzvMemoryStream stream;
    TzvAbstractCursor* cursor = nullptr;
    const TzvResult code = fStatement->Exec(cursor, TzvOpenMode::omReadOnly, &stream);
    std::string result = "code " + std::to_string(code) + ":";
    for (const std::string& row : zvSqlRowTexts(cursor)) result += " " + row;
    if (cursor != nullptr) cursor->Close();
    fError.clear();
    if (code != 0 && stream.Size() >= 4) {
      int32_t n = 0;
      std::memcpy(&n, stream.Memory(), 4);
      const auto* text = static_cast<const char*>(stream.Memory()) + 4;
      if (n > 0 && static_cast<int64_t>(n) <= stream.Size() - 4)
        fError = zvStringToUtf8(zvWin1252ToString(std::string(text, text + n)));
    }
    return result;
  }
  const std::string& Error() const noexcept { return fError; }

private:
  std::string fSql;
  std::string fError;
  TzvAbstractStatement* fStatement = nullptr;
};

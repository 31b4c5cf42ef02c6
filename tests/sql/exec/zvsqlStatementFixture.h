// The proxy fixture with an SQL engine on the server engine and the stand-in statement compiler: statements are
// allocated on the fixture's database and driven through their public operations.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "../proxies/zvsqlProxyFixture.h"
#include "zvllStreams.h"
#include "zvsdCursor.h"
#include "zvsqlEngine.h"
#include "zvsqlStatement.h"
#include "zvsqlTestScript.h"
#include "zvsrRequestDeadline.h"

class SqlStatementFixture : public SqlProxyFixture {
public:
  void BeforeEngineStart() override {
    Sql = new TzvSqlEngine(nullptr);
    Engine->SetSqlEngine(Sql);
  }
  void SetUp() override {
    SqlProxyFixture::SetUp();
    zvsqlRegisterTestScript();
    fPrevious = zvSetSqlScriptCompiler(&zvSqlCompileTestScript);
    zvSqlTestJournal().clear();
  }
  void TearDown() override {
    SqlProxyFixture::TearDown();
    zvSetSqlScriptCompiler(fPrevious);
    Sql->Free();
  }

  TzvSqlStatement* Alloc(TzvServerDatabase* aDb = nullptr, uint32_t aTimeout = 10000) {
    TzvAbstractStatement* statement = nullptr;
    EXPECT_EQ((aDb != nullptr ? aDb : Db)->StatementAlloc(statement, aTimeout), 0);
    return dynamic_cast<TzvSqlStatement*>(statement);
  }

  static TzvBytes Bytes(TzvMemoryStream& aStream) {
    const auto* data = static_cast<const uint8_t*>(aStream.Memory());
    return TzvBytes(data, data + aStream.Size());
  }
  // The text of an error stream (int32 n + n bytes), empty for an empty stream.
  static std::string ErrorText(TzvMemoryStream& aStream) {
    const TzvBytes b = Bytes(aStream);
    if (b.size() < 4) return {};
    int32_t n = 0;
    std::memcpy(&n, b.data(), 4);
    EXPECT_EQ(static_cast<size_t>(n) + 4, b.size());
    return std::string(b.begin() + 4, b.end());
  }
  // An error text as a client shows it: the code's own text in place of its marker, custom-info blocks left out.
  static std::string Readable(TzvResult aCode, const std::string& aText) {
    return zvStringToUtf8(EzvBaseException(aCode, zvWin1252ToString(aText)).Message());
  }
  // Prepares aText; the readable error text when the prepare fails.
  std::string Prepare(TzvSqlStatement* aStatement, const TzvString& aText, TzvResult* aResult = nullptr) {
    TzvMemoryStream stream;
    const TzvResult r = aStatement->Prepare(TzvStatementType::stQuery, aText, &stream);
    if (aResult != nullptr) *aResult = r;
    if (r == 0) {
      EXPECT_EQ(stream.Size(), 0);
      return {};
    }
    return Readable(r, ErrorText(stream));
  }
  TzvResult Exec(TzvSqlStatement* aStatement, TzvMemoryStream& aStream,
                 TzvOpenMode aMode = TzvOpenMode::omReadOnly, TzvAbstractCursor** aCursor = nullptr) {
    TzvAbstractCursor* cursor = nullptr;
    const TzvResult r = aStatement->Exec(cursor, aMode, &aStream);
    if (aCursor != nullptr)
      *aCursor = cursor;
    else if (cursor != nullptr)
      cursor->Close();
    return r;
  }
  // Prepares and executes; the error text of whichever failed ("" on success).
  std::string Run(TzvSqlStatement* aStatement, const TzvString& aText, TzvResult* aResult = nullptr) {
    TzvResult r = 0;
    std::string error = Prepare(aStatement, aText, &r);
    if (r == 0) {
      TzvMemoryStream stream;
      r = Exec(aStatement, stream);
      if (r != 0) error = Readable(r, ErrorText(stream));
    }
    if (aResult != nullptr) *aResult = r;
    return error;
  }

  // The log lines of a no-cursor reply.
  static std::vector<std::string> ReplyLogLines(TzvMemoryStream& aStream) {
    const TzvBytes b = Bytes(aStream);
    std::vector<std::string> lines;
    size_t at = 12;
    int32_t count = 0;
    std::memcpy(&count, b.data() + at, 4);
    at += 4;
    for (int32_t i = 0; i < count; ++i) {
      int32_t n = 0;
      std::memcpy(&n, b.data() + at, 4);
      at += 4;
      lines.emplace_back(b.begin() + at, b.begin() + at + n);
      at += n;
    }
    EXPECT_EQ(at, b.size());
    return lines;
  }

  TzvSqlEngine* Sql = nullptr;

private:
  TzvSqlScriptCompiler fPrevious = nullptr;
};

// The SQL cursor filter: the descriptor's stream (both text formats, hostile counts and truncations), the engine
// made from it (no statement class, inactive, nil buffer, evaluation errors, a cancel), column resolution over
// sources with and without BLOB support, and the registration under the descriptor's class name.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "zvllStreams.h"
#include "zvsqlFilter.h"
#include "zvsrServerDataDict.h"

namespace {

// A fields source over a dictionary's fields that says whether it supports BLOBs.
class TzvFilterTestSource : public IzvFieldsSource {
public:
  TzvFilterTestSource(TzvFieldsDescriptor* aFields, bool aBlobs) : fFields(aFields), fBlobs(aBlobs) {}
  virtual ~TzvFilterTestSource() = default;
  bool GetFieldForFilter(int32_t aField, const TzvString& aName, const void* aData, TzvFieldType& aType,
                         int32_t& aSize, bool& aIsNull, const void*& aValue, uint16_t& aCodePage) override {
    return fFields->GetFieldForFilter(aField, aName, aData, aType, aSize, aIsNull, aValue, aCodePage);
  }
  TzvVariant GetFieldAsVariant(const void* aBuffer, int32_t aField) override {
    return fFields->GetFieldAsVariant(aBuffer, aField);
  }
  bool BlobsSupported() override { return fBlobs; }
  int32_t GetFieldFromName(const TzvString& aFieldName) override { return fFields->GetFieldFromName(aFieldName); }
  int32_t GetFieldCount() override { return fFields->GetFieldCount(); }
  IzvFieldDescriptor* GetFieldDescriptor(int32_t aIndex) override { return fFields->GetFieldDescriptor(aIndex); }
  TzvObject* GetCursor() override { return nullptr; }
  int32_t GetFieldsOffset() override { return 0; }

private:
  TzvFieldsDescriptor* fFields;
  bool fBlobs;
};

// A statement that passes records whose field "a" is above 1; a = 13 raises a conversion error, a = 99 the cancel.
class TzvFilterTestStatement : public TzvBaseSqlFilterStatement {
public:
  using TzvBaseSqlFilterStatement::TzvBaseSqlFilterStatement;
  static inline int32_t Evaluations = 0;

protected:
  bool DoMatchesBuffer() override {
    ++Evaluations;
    TzvFieldType type;
    int32_t size = 0, decimals = 0;
    TzvLocaleDescriptor* locale = nullptr;
    const TzvVariant a = GetColumnValue(ResolveColumn(u"A", type, size, decimals, locale));
    if (a.AsInt64() == 13) throw EConvertError(u"'x' is not a valid integer value");
    if (a.AsInt64() == 99) throw EzvBaseException(zvrcTimeout, TzvString(u"Processing cancelled"));
    return a.AsInt64() > 1;
  }
};

TzvBaseSqlFilterStatement* zvFilterTestStatementFactory(IzvFieldsSource* aSource, const TzvString& aText) {
  return new TzvFilterTestStatement(aSource, aText);
}

TzvBytes zvFilterBytes(TzvMemoryStream& aStream) {
  const auto* data = static_cast<const uint8_t*>(aStream.Memory());
  return TzvBytes(data, data + aStream.Size());
}

// The envelope of the SQL descriptor followed by aBody.
TzvBytes zvFilterStream(std::initializer_list<uint8_t> aBody) {
  const std::string name = "TzvSqlFilterDescriptor";
  TzvBytes bytes{static_cast<uint8_t>(name.size())};
  bytes.insert(bytes.end(), name.begin(), name.end());
  bytes.insert(bytes.end(), aBody);
  return bytes;
}

// Reads aBytes as a descriptor stream: the result code and the text read (when it is an SQL descriptor).
TzvResult zvFilterRead(TzvBytes aBytes, TzvString* aText = nullptr) {
  TzvStaticMemoryStream stream(aBytes.data(), static_cast<int32_t>(aBytes.size()));
  TzvBaseFilterDescriptor* filter = nullptr;
  const TzvResult code = TzvBaseFilterDescriptor::CreateFromStream(stream, filter);
  TzvOwnedFilterDescriptor owner(filter);
  if (code == 0 && aText != nullptr) {
    auto* sql = dynamic_cast<TzvSqlFilterDescriptor*>(filter);
    EXPECT_NE(sql, nullptr);
    if (sql != nullptr) *aText = sql->bsfdExpression;
  }
  return code;
}

class SqlFilterTest : public ::testing::Test {
public:
  void SetUp() override {
    zvsqlRegisterFilters();
    fSaved = SqlFilterStatementClass();
    Dict.FieldsDescriptor()->AddField(u"a", u"", TzvFieldType::zvtInt32, 0, 0, false);
    Dict.FieldsDescriptor()->AddField(u"memo", u"", TzvFieldType::zvtBlobMemo, 0, 0, false);
    TzvFilterTestStatement::Evaluations = 0;
  }
  void TearDown() override { SqlFilterStatementClass() = fSaved; }

  // A record buffer with a = aValue.
  std::vector<uint8_t> Record(int32_t aValue) {
    TzvFieldsDescriptor* fields = Dict.FieldsDescriptor();
    std::vector<uint8_t> buffer(static_cast<size_t>(fields->RecordLength()));
    fields->InitRecord(buffer.data());
    fields->SetRecordField(0, buffer.data(), &aValue);
    return buffer;
  }

  TzvServerDataDict Dict;

private:
  TzvSqlFilterStatementFactory fSaved = nullptr;
};

} // namespace

TEST_F(SqlFilterTest, DescriptorStreamRoundTrips) {
  for (const TzvString& text : {TzvString(), TzvString(u"a > 1"), TzvString(u"name = 'Zo\u00EB \u65E5\u672C'")}) {
    SCOPED_TRACE(zvStringToUtf8(text));
    TzvSqlFilterDescriptor descriptor(text);
    TzvMemoryStream stream;
    ASSERT_EQ(descriptor.WriteToStream(stream, 0), 0);
    const TzvBytes bytes = zvFilterBytes(stream);
    // The writer always uses UTF-16; the version changes nothing.
    TzvMemoryStream other;
    descriptor.WriteToStream(other, 47500);
    EXPECT_EQ(zvFilterBytes(other), bytes);
    EXPECT_EQ(bytes[23], 2);
    TzvString read;
    ASSERT_EQ(zvFilterRead(bytes, &read), 0);
    EXPECT_EQ(read, text);
  }
  // Format 1: 8-bit text in the system code page.
  TzvString read;
  ASSERT_EQ(zvFilterRead(zvFilterStream({1, 5, 0, 0, 0, 'a', ' ', '>', ' ', '1'}), &read), 0);
  EXPECT_EQ(read, u"a > 1");
  // A count of 0 or below with nothing after it is an empty condition.
  ASSERT_EQ(zvFilterRead(zvFilterStream({2, 0xFF, 0xFF, 0xFF, 0xFF}), &read), 0);
  EXPECT_EQ(read, u"");
}

TEST_F(SqlFilterTest, MalformedStreamsAreRefused) {
  const struct {
    const char* Title;
    TzvBytes Bytes;
  } cases[] = {
      {"format 3", zvFilterStream({3, 1, 0, 0, 0, 'a'})},
      {"no format", zvFilterStream({})},
      {"ends in the count", zvFilterStream({2, 1, 0})},
      {"ends in the text", zvFilterStream({2, 3, 0, 0, 0, 'a', 0, 'b'})},
      {"8-bit text cut short", zvFilterStream({1, 4, 0, 0, 0, 'a'})},
      {"count beyond the bytes", zvFilterStream({2, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 0})},
      {"negative count with text", zvFilterStream({2, 0xFE, 0xFF, 0xFF, 0xFF, 'a', 0, 'b', 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Title);
    EXPECT_EQ(zvFilterRead(c.Bytes), zvrcIncompatibleStream);
  }
}

TEST_F(SqlFilterTest, EngineNeedsTheStatementClass) {
  SqlFilterStatementClass() = nullptr;
  TzvSqlFilterDescriptor descriptor(u"a > 1");
  try {
    delete TzvBaseFilterEngine::CreateFor(&descriptor, Dict.FieldsDescriptor());
    FAIL() << "an engine without a statement class";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), 12289);
    EXPECT_NE(zvStringToUtf8(e.Message()).find("SQL Filters require SqlFilterStatementClass to be assigned"),
              std::string::npos);
  }
}

TEST_F(SqlFilterTest, EngineTestsRecordsThroughItsStatement) {
  SqlFilterStatementClass() = &zvFilterTestStatementFactory;
  TzvFilterTestSource source(Dict.FieldsDescriptor(), true);
  TzvSqlFilterDescriptor descriptor(u"a > 1");
  std::unique_ptr<TzvBaseFilterEngine> engine(TzvBaseFilterEngine::CreateFor(&descriptor, &source));
  ASSERT_NE(dynamic_cast<TzvSqlFilterEngine*>(engine.get()), nullptr);
  EXPECT_EQ(static_cast<TzvSqlFilterEngine*>(engine.get())->sfeExpression, u"a > 1");
  // Inactive, or without a buffer: everything passes unevaluated.
  engine->SetActive(false);
  EXPECT_TRUE(engine->MatchesBuffer(Record(0).data()));
  engine->SetActive(true);
  EXPECT_TRUE(engine->MatchesBuffer(nullptr));
  EXPECT_EQ(TzvFilterTestStatement::Evaluations, 0);
  // An evaluation error rejects that record only; a cancel ends the scan.
  const struct {
    int32_t A;
    bool Passes;
  } rows[] = {{0, false}, {2, true}, {13, false}, {5, true}};
  for (const auto& r : rows) EXPECT_EQ(engine->MatchesBuffer(Record(r.A).data()), r.Passes) << r.A;
  EXPECT_THROW(engine->MatchesBuffer(Record(99).data()), EzvBaseException);
  // A copy over another source filters alike.
  std::unique_ptr<TzvBaseFilterEngine> copy(engine->Duplicate(&source));
  EXPECT_TRUE(copy->Active());
  EXPECT_TRUE(copy->MatchesBuffer(Record(3).data()));
  EXPECT_FALSE(copy->MatchesBuffer(Record(1).data()));
}

TEST_F(SqlFilterTest, BlobColumnsResolveOnlyWhereBlobsAreSupported) {
  for (const bool blobs : {true, false}) {
    SCOPED_TRACE(blobs);
    TzvFilterTestSource source(Dict.FieldsDescriptor(), blobs);
    TzvFilterTestStatement statement(&source, u"");
    TzvFieldType type = TzvFieldType::zvtBoolean;
    int32_t size = -1, decimals = -1;
    TzvLocaleDescriptor* locale = nullptr;
    EXPECT_EQ(statement.ResolveColumn(u"MEMO", type, size, decimals, locale), blobs ? 1 : -1);
    EXPECT_EQ(statement.ResolveColumn(u"a", type, size, decimals, locale), 0);
    EXPECT_EQ(type, TzvFieldType::zvtInt32);
    EXPECT_LT(statement.ResolveColumn(u"nosuch", type, size, decimals, locale), 0);
    // Outside a test there is no record to read.
    EXPECT_TRUE(statement.GetColumnValue(0).IsNull());
  }
}

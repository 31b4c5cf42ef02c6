// Field proxies on the real engine: SQL types and sizes, lookups by name, value conversion with its messages, the
// read-only rule, BLOB columns (create, truncate, extend, delete, code pages, refused creation) and values read from
// a grouped key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "zvllConvertException.h"
#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdKeyEngine.h"
#include "zvsdNativeVariantConverter.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsqlContext.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlProxyFixture.h"
#include "zvsqlTestNodes.h"

namespace {

using T = TzvFieldType;

// Fetches the text of the last converted exception and drops its code. The tests stream it after
// an assertion, and gtest evaluates the streamed part only when the assertion fails, so the text
// is read straight after the call that failed.
TzvString zvTestLastMessage() {
  TzvResult code = 0;
  TzvString message;
  GetLastConvertedException(code, message);
  return message;
}

// Builds and opens the tables the field tests share. Each test creates its table under a name of
// its choice and then opens it one or more times, in different modes where a test needs them.
class FieldProxyTest : public SqlProxyFixture {
public:
  // "ID" Int32 (index "ByID"), "Name" ShortString 20, "Seq" AutoInc, "G" Guid, "Memo" BlobMemo in code page 1251,
  // "Wide" BlobWideMemo, "Bin" Blob, "Rev" RecRev, "Ref" RefNr.
  void BuildTypes(const TzvString& aName, bool aAllHidden = false) {
    TzvServerDataDict dict;
    TzvFieldsDescriptor* f = dict.FieldsDescriptor();
    // The order of these calls fixes the field numbers, which the tests use directly: FieldC(0) is
    // ID, FieldC(1) is Name and FieldC(4) is Memo. The index below also names its field by number,
    // so a new column belongs at the end.
    f->AddField(u"ID", u"the key", T::zvtInt32, 0, 0, false);
    f->AddField(u"Name", u"", T::zvtShortString, 20, 0, false);
    f->AddField(u"Seq", u"", T::zvtAutoInc, 0, 0, false);
    f->AddField(u"G", u"", T::zvtGuid, 0, 0, false);
    // Locale 1049 is Russian, and the column takes its code page 1251 from it. That is what lets
    // BlobColumns expect one stored byte for each Cyrillic letter.
    f->AddField(u"Memo", u"", T::zvtBlobMemo, 0, 0, false)->AddLocaleDescriptor()->SetLocale(1049);
    f->AddField(u"Wide", u"", T::zvtBlobWideMemo, 0, 0, false);
    f->AddField(u"Bin", u"", T::zvtBlob, 0, 0, false);
    f->AddField(u"Rev", u"", T::zvtRecRev, 0, 0, false);
    f->AddField(u"Ref", u"", T::zvtRefNr, 0, 0, false);
    // With every field closed to clients the table still has all its fields, but none counts as
    // visible. TypesSizesAndNames uses this for the error of FirstVisibleField.
    if (aAllHidden)
      for (int32_t i = 0; i < f->FieldCount(); ++i) f->FieldDescriptor(i)->SetNoClientAccess(true);
    static_cast<TzvCompKeyDescriptor*>(dict.EnsureIndicesDescriptor()->AddIndex(u"ByID", 0, false)->KeyDescriptor())
        ->Add(0);
    dict.AddBlobDescriptor();
    // A fatal gtest assertion returns without a value, so this helper has to be void. On failure
    // it leaves only the helper, not the test that called it.
    ASSERT_EQ(Db->TableBuild(false, aName, u"", &dict, TzvTableScope::tsPersistent, false), 0)
        << zvStringToUtf8(zvTestLastMessage());
  }
  // Every call asks a new proxy for the table, so one test can hold the same table twice, for
  // example once for writing and once read-only.
  SqlTableRef Open(const TzvString& aName, TzvSqlOpenmode aMode = TzvSqlOpenmode::somWriteShared) {
    return SqlTableRef(NewProxy()->TableByName(nullptr, u"", aName, u"", aMode, true, u""));
  }
  // Asks the engine for the stored length in bytes instead of measuring the converted value, so it
  // shows the effect of code pages and truncation. The record ID is taken from the record buffer,
  // so the table must stand on a stored record. EXPECT_EQ is used because a function with a result
  // cannot hold a fatal assertion.
  static uint32_t BlobLength(TzvSqlFieldProxy* aField) {
    uint32_t length = 0;
    TzvSqlTableProxy* t = aField->OwnerTable();
    const TzvRecID id = t->Cursor()->acGetRecID(t->RecordBuffer());
    EXPECT_EQ(t->Cursor()->sbcBlobGetLength(id, aField->Index(), aField->GetBLOBNo(), length, false, nullptr), 0);
    return length;
  }
  // Reads the table's only record again.
  static void Reread(TzvSqlTableProxy* aTable) { ASSERT_TRUE(aTable->First()); }
};

TEST_F(FieldProxyTest, TypesSizesAndNames) {
  BuildTypes(u"Types");
  // The table was built as "Types" and is opened as "TYPES": table names ignore case, while
  // QualName below still answers with the spelling it was built with.
  SqlTableRef t = Open(u"TYPES");
  struct Case {
    const char16_t* Name;
    T Type;
    T RealType;
    bool Blob;
  };
  // GetType is the type that SQL works with, GetRealType the stored one. They differ for the types
  // the engine manages: AutoInc and RecRev appear as Word32 and RefNr as Int64. The other types
  // here answer the same to both.
  const Case cases[] = {
      {u"ID", T::zvtInt32, T::zvtInt32, false},        {u"Seq", T::zvtWord32, T::zvtAutoInc, false},
      {u"Rev", T::zvtWord32, T::zvtRecRev, false},     {u"Ref", T::zvtInt64, T::zvtRefNr, false},
      {u"Memo", T::zvtBlobMemo, T::zvtBlobMemo, true}, {u"Bin", T::zvtBlob, T::zvtBlob, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Name));
    TzvSqlFieldProxy* f = t->FieldByName(c.Name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->GetType(), c.Type);
    EXPECT_EQ(f->GetRealType(), c.RealType);
    EXPECT_EQ(f->IsBlob(), c.Blob);
  }
  EXPECT_EQ(t->FieldByName(u"g")->GetHashBufferSize(), 320);
  EXPECT_EQ(t->FieldByName(u"name")->GetHashBufferSize(), 8 * t->FieldByName(u"Name")->GetPhysicalSize());
  EXPECT_EQ(t->FieldByName(u"ID")->GetHashBufferSize(), 16);
  // This compares pointers: a lookup by name, in any case, gives the very proxy that the table
  // holds at that position, not a second one.
  EXPECT_EQ(t->FieldByName(u"NAME"), t->FieldC(1));
  // An unknown name answers with null, whereas a field number out of range raises, as the loop
  // below checks.
  EXPECT_EQ(t->FieldByName(u"nosuch"), nullptr);
  EXPECT_EQ(t->FieldC(1)->GetSize(), 20);
  EXPECT_EQ(t->FieldC(0)->Description(), u"the key");
  EXPECT_EQ(t->FieldC(1)->QualName(), u"Types.Name");
  EXPECT_EQ(t->FieldC(4)->GetLocale(), 1049u);
  EXPECT_EQ(t->FieldC(4)->GetCodepage(), 1251);
  EXPECT_EQ(t->FieldC(0)->GetCodepage(), 0);
  // A field has no storage of its own: its buffer is the table's current record buffer plus a
  // fixed offset. Swapping the record buffer therefore redirects all fields at once, which the
  // tests with a scratch buffer rely on.
  EXPECT_EQ(t->FieldC(0)->GetFieldBuffer(), t->RecordBuffer() + t->FieldC(0)->FieldBufferOffset());
  // The two nearest invalid numbers: one below the first field, and the field count itself, which
  // is one past the last.
  for (int32_t bad : {-1, t->FieldCount()})
    EXPECT_EQ(zvSqlRaised([&] { t->FieldC(bad); }),
              u"ERangeError: Field Index out of range (" + zvIntToDecStr(bad) + u")");
  EXPECT_EQ(t->VisibleFieldCount(), t->FieldCount());
  EXPECT_EQ(t->FirstVisibleField(), t->FieldC(0));

  // Two fields of one name: the first one answers.
  TzvSQLFieldList list(t.get());
  // Both proxies are made for field 1, so they carry the same name. AddField returns the position
  // taken, 0 and then 1, and the lookup must give the pointer stored at 0.
  TzvSqlFieldProxy* first = zvSqlCreateFieldProxy(t.get(), 1);
  EXPECT_EQ(list.AddField(first), 0);
  EXPECT_EQ(list.AddField(zvSqlCreateFieldProxy(t.get(), 1)), 1);
  EXPECT_EQ(list.FieldByName(u"nAmE"), first);

  BuildTypes(u"Hidden", true);
  SqlTableRef hidden = Open(u"Hidden");
  EXPECT_EQ(hidden->VisibleFieldCount(), 0);
  // The count simply becomes 0, but asking for the first visible field raises instead of returning
  // null.
  EXPECT_EQ(zvSqlRaised([&] { hidden->FirstVisibleField(); }),
            u"EzvInternalSQLException: No visible fields in table");
}

// Follows values through SetValue into the record buffer and back through GetValue, before and
// after the record is stored, and checks what a failed conversion leaves behind.
TEST_F(FieldProxyTest, ValuesConvertInPlace) {
  BuildTypes(u"Types");
  SqlTableRef t = Open(u"Types");
  TzvSqlFieldProxy* id = t->FieldByName(u"ID");
  TzvSqlFieldProxy* name = t->FieldByName(u"Name");
  t->Insert();
  EXPECT_TRUE(id->IsNull());
  EXPECT_TRUE(id->GetValue().IsNull());
  // The text is converted to the field's own type when it is written, so the read below gives the
  // integer 42 and not the text "42".
  EXPECT_TRUE(id->SetValue(TzvVariant(u"42")));
  EXPECT_TRUE(name->SetValue(TzvVariant(u"Ann")));
  EXPECT_EQ(id->GetValue(), TzvVariant(int32_t(42)));
  ASSERT_EQ(t->Post(false), 0);

  // Read back: auto-increment as unsigned 32-bit, the reference number as 64-bit.
  Reread(t.get());
  EXPECT_EQ(id->GetValue(), TzvVariant(int32_t(42)));
  EXPECT_EQ(name->GetValue(), TzvVariant(u"Ann"));
  // The test never sets Seq. Storing the record filled it, and the first record of a new table
  // gets 1.
  EXPECT_EQ(t->FieldByName(u"Seq")->GetValue(), TzvVariant(int32_t(1)));
  EXPECT_EQ(t->FieldByName(u"Ref")->GetValue().VarType(), zvVarInt64);
  // Unsigned 32-bit: a value above 2^31 does not come back negative.
  std::vector<uint8_t> scratch(static_cast<size_t>(t->RecordLen()) + 4);
  // SwapRecordBuffer returns the buffer in use until now. It has to be put back before scratch
  // goes out of scope: t is declared earlier and so destroyed later, and would otherwise still
  // point at freed memory.
  PzvRecordBuffer own = t->SwapRecordBuffer(scratch.data());
  t->FieldsDescriptor()->InitRecord(scratch.data());
  for (const char16_t* field : {u"Seq", u"Rev"}) {
    SCOPED_TRACE(zvStringToUtf8(field));
    EXPECT_TRUE(t->FieldByName(field)->SetValue(TzvVariant(int64_t(4000000000))));
    // Read as signed, the same four bytes would give 4000000000 - 4294967296 = -294967296. The
    // expected value is a double because 4000000000 does not fit an int32_t, and a double holds it
    // exactly.
    EXPECT_EQ(t->FieldByName(field)->GetValue(), TzvVariant(4000000000.0));
  }
  t->SwapRecordBuffer(own);

  // A value that does not convert names the field and leaves it as it was.
  t->Insert();
  // rfind with start position 0 can match only at the beginning, so the result 0 means that the
  // message starts with this prefix.
  EXPECT_EQ(zvSqlRaised([&] { id->SetValue(TzvVariant(u"abc")); }).rfind(u"EzvInternalSQLException: ", 0), 0u);
  // Raised a second time to look at the text itself. Only the offending value and the field suffix
  // are checked, since the wording between them comes from the conversion.
  try {
    id->SetValue(TzvVariant(u"abc"));
    ADD_FAILURE() << "no exception";
  } catch (const EzvInternalSQLException& e) {
    const TzvString message = e.ErrorString();
    EXPECT_NE(message.find(u"abc"), TzvString::npos) << zvStringToUtf8(message);
    EXPECT_TRUE(message.ends_with(u" [Field: ID]")) << zvStringToUtf8(message);
  }
  EXPECT_TRUE(id->IsNull());
  EXPECT_TRUE(id->SetValue(TzvVariant(int32_t(7))));
  // False here is no failure: it says that the field is now NULL. A value that cannot be converted
  // raises instead, as above.
  EXPECT_FALSE(id->SetValue(TzvVariant())) << "unassigned makes the field NULL";
  EXPECT_TRUE(id->IsNull());
  EXPECT_FALSE(id->SetValue(TzvVariant::Null()));

  // Defaults and NULL through the proxy.
  EXPECT_TRUE(name->SetValue(TzvVariant(u"x")));
  name->SetFieldToNull();
  EXPECT_TRUE(name->IsNull());
  t->NullRecord();
  EXPECT_TRUE(t->FieldC(0)->IsNull());
}

// The rule looks at where the write would go. While the fields point into the table's own record,
// a read-only table refuses every SetValue; once a scratch buffer is swapped in, the same call on
// the same proxy works.
TEST_F(FieldProxyTest, ReadOnlyOwnersRefuseWritesToTheirOwnRecord) {
  ASSERT_EQ(Build(u"T"), 0);
  {
    // The writing table lives in a block of its own, so it is released before the table is opened
    // read-only below.
    SqlTableRef w = Open(u"T");
    for (int32_t i : {1, 2, 3}) {
      SetRow(w.get(), i);
      ASSERT_EQ(w->Post(false), 0);
    }
  }
  SqlTableRef t = Open(u"T", TzvSqlOpenmode::somReadOnly);
  ASSERT_TRUE(t->IsReadOnly());
  TzvSqlFieldProxy* id = t->FieldC(0);
  EXPECT_EQ(zvSqlRaised([&] { id->SetValue(TzvVariant(int32_t(5))); }),
            u"EzvInternalSQLException: The value of column T.ID cannot be modified in this context");
  // Setting the field to NULL is a change too and gets the same refusal, even though there is no
  // value to convert.
  EXPECT_EQ(zvSqlRaised([&] { id->SetValue(TzvVariant()); }),
            u"EzvInternalSQLException: The value of column T.ID cannot be modified in this context");

  // A range key is built through the field proxies.
  t->SetIndex(u"ByID");
  // This must work although SetValue on the same table has just raised. Of the rows 1, 2 and 3
  // only the one with ID 2 lies in the range.
  t->SetRange1(TzvVariant(int32_t(2)));
  EXPECT_EQ(Ids(t.get()), (std::vector<int32_t>{2}));

  // A swapped scratch buffer is not the table's own record.
  std::vector<uint8_t> scratch(static_cast<size_t>(t->RecordLen()) + 4);
  PzvRecordBuffer own = t->SwapRecordBuffer(scratch.data());
  EXPECT_TRUE(id->SetValue(TzvVariant(int32_t(9))));
  EXPECT_EQ(id->GetValue(), TzvVariant(int32_t(9)));
  t->SwapRecordBuffer(own);
}

// "ID" Int32 (the first field, as the fixture's rows want it), "B" Int64, "D" Double, "S" Int16, "K" Int32; index
// "ByID" on ID, "ByKB" on (K, B).
void zvTestBuildNumbers(TzvServerDatabase* aDb, const TzvString& aName) {
  TzvServerDataDict dict;
  TzvFieldsDescriptor* f = dict.FieldsDescriptor();
  f->AddField(u"ID", u"", T::zvtInt32, 0, 0, false);
  f->AddField(u"B", u"", T::zvtInt64, 0, 0, false);
  f->AddField(u"D", u"", T::zvtDouble, 0, 0, false);
  f->AddField(u"S", u"", T::zvtInt16, 0, 0, false);
  f->AddField(u"K", u"", T::zvtInt32, 0, 0, false);
  TzvMainIndicesDescriptor* indices = dict.EnsureIndicesDescriptor();
  static_cast<TzvCompKeyDescriptor*>(indices->AddIndex(u"ByID", 0, false)->KeyDescriptor())->Add(0);
  // The last argument admits duplicate keys. ByKB needs that, because
  // NumbersCopiedIntoAnEqualityRange stores two rows with K = 3 and B = 3.
  auto* kb = static_cast<TzvCompKeyDescriptor*>(indices->AddIndex(u"ByKB", 0, true)->KeyDescriptor());
  // Field numbers count from 0, so 4 is K and 1 is B. The order of the Add calls is the order of
  // the key: K leads and B follows, against their order in the record.
  kb->Add(4);
  kb->Add(1);
  ASSERT_EQ(aDb->TableBuild(false, aName, u"", &dict, TzvTableScope::tsPersistent, false), 0)
      << zvStringToUtf8(zvTestLastMessage());
}

// A plain number written into a number field of its kind takes a way of its own: the bytes and the NULL bit must be
// what the conversion writes, and a value the conversion refuses must still raise its error and leave the field NULL.
TEST_F(FieldProxyTest, PlainNumbersWriteTheConversionsBytes) {
  zvTestBuildNumbers(Db, u"Nums");
  SqlTableRef t = Open(u"Nums");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The table does not say which values are refused; the conversion itself decides that in the
  // loop. The interesting values lie at the edges: 2147483648 is one too many for Int32, 40000
  // exceeds the Int16 maximum of 32767, and 4294967299 is 2^32 + 3, which would turn into 3 if
  // only its low 32 bits were kept.
  const struct {
    const char16_t* Field;
    TzvVariant Value;
  } cases[] = {
      {u"ID", TzvVariant(int32_t(-7))},
      {u"ID", TzvVariant(std::numeric_limits<int32_t>::min())},
      {u"ID", TzvVariant(int64_t(std::numeric_limits<int32_t>::max()))},
      {u"ID", TzvVariant(int64_t(std::numeric_limits<int32_t>::min()))},
      {u"ID", TzvVariant(int64_t(std::numeric_limits<int32_t>::max()) + 1)},
      {u"ID", TzvVariant(int64_t(std::numeric_limits<int32_t>::min()) - 1)},
      {u"ID", TzvVariant(2.75)},
      {u"B", TzvVariant(int32_t(-5))},
      {u"B", TzvVariant(std::numeric_limits<int64_t>::min())},
      {u"B", TzvVariant(int64_t(4294967299))},
      {u"B", TzvVariant(-2.5)},
      {u"D", TzvVariant(-0.0)},
      {u"D", TzvVariant(1e300)},
      {u"D", TzvVariant(-inf)},
      {u"D", TzvVariant(nan)},
      {u"D", TzvVariant(int32_t(3))},
      {u"S", TzvVariant(int32_t(40000))},
      {u"S", TzvVariant(int32_t(-3))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Field) + " <- " + zvStringToUtf8(c.Value.ToString()));
    TzvSqlFieldProxy* field = t->FieldByName(c.Field);
    // Starts a new record for each case, so the field is NULL before the write and nothing of the
    // previous case can pass for a result. None of these records is posted.
    t->Insert();
    ASSERT_TRUE(field->IsNull());
    std::vector<uint8_t> expected(static_cast<size_t>(field->FieldBufferLength()));
    TzvString refused;
    try {
      // Calls the conversion directly, into a buffer outside the record. Its bytes, or the text of
      // its exception, are the expected result for SetValue, so the test needs no byte values of
      // its own.
      VariantToNative(field->GetType(), 0, field->GetSize(), field->GetDecimals(), c.Value, expected.data(),
                      field->FieldBufferLength());
    } catch (const Exception& e) {
      refused = e.Message();
    }
    // An empty text means that the conversion raised nothing. Otherwise SetValue must raise the
    // same text, between its own prefix and the name of the field.
    if (!refused.empty()) {
      EXPECT_EQ(zvSqlRaised([&] { field->SetValue(c.Value); }),
                u"EzvInternalSQLException: " + refused + u" [Field: " + c.Field + u"]");
      EXPECT_TRUE(field->IsNull());
      continue;
    }
    EXPECT_TRUE(field->SetValue(c.Value));
    EXPECT_FALSE(field->IsNull());
    // Bytes are compared instead of values, because NaN is not equal to itself and -0.0 is equal
    // to 0.0; a comparison of doubles would fail on the first and miss a lost sign on the second.
    EXPECT_EQ(std::vector<uint8_t>(field->GetFieldBuffer(), field->GetFieldBuffer() + expected.size()), expected);
    // NULL again, then the same value: the NULL bit follows.
    EXPECT_FALSE(field->SetValue(TzvVariant::Null()));
    EXPECT_TRUE(field->IsNull());
    EXPECT_TRUE(field->SetValue(c.Value));
    EXPECT_FALSE(field->IsNull());
  }
  // The read-only rule comes first.
  SqlTableRef r = Open(u"Nums", TzvSqlOpenmode::somReadOnly);
  // An int64_t into an Int64 field is a plain number of the field's own kind, so the short way has
  // to check for a read-only table as well.
  EXPECT_EQ(zvSqlRaised([&] { r->FieldByName(u"B")->SetValue(TzvVariant(int64_t(1))); }),
            u"EzvInternalSQLException: The value of column Nums.B cannot be modified in this context");
}

// A value the field says it keeps unchanged is what SetValue and GetValue hand back: the same kind and the same bits
// (NaN, -0.0 and the ends of each range included), with nothing raised. Anything else (another kind of number, an
// unassigned value, a text, a read-only table) is refused, so its caller converts it through the buffer.
TEST_F(FieldProxyTest, ValuesKeptUnchangedAreWhatTheBufferGivesBack) {
  zvTestBuildNumbers(Db, u"Kept");
  SqlTableRef t = Open(u"Kept");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Kept is true only where kind and field type agree exactly: int32_t for ID, int64_t for B,
  // double for D. So 5 as int64_t is refused for ID although it would fit. NULL is kept by every
  // field here, even by S, whose Int16 has no plain number among these cases.
  const struct {
    const char16_t* Field;
    TzvVariant Value;
    bool Kept;
  } cases[] = {
      {u"ID", TzvVariant(int32_t(-7)), true},
      {u"ID", TzvVariant(std::numeric_limits<int32_t>::min()), true},
      {u"ID", TzvVariant(int64_t(5)), false},
      {u"ID", TzvVariant(2.0), false},
      {u"ID", TzvVariant::Null(), true},
      {u"ID", TzvVariant(), false},
      {u"B", TzvVariant(std::numeric_limits<int64_t>::min()), true},
      {u"B", TzvVariant(int64_t(4294967299)), true},
      {u"B", TzvVariant(int32_t(3)), false},
      {u"B", TzvVariant(3.0), false},
      {u"D", TzvVariant(-0.0), true},
      {u"D", TzvVariant(nan), true},
      {u"D", TzvVariant(1e300), true},
      {u"D", TzvVariant(int32_t(3)), false},
      {u"D", TzvVariant(int64_t(3)), false},
      {u"D", TzvVariant(u"2.5"), false},
      {u"D", TzvVariant::Null(), true},
      {u"S", TzvVariant(int32_t(3)), false},
      {u"S", TzvVariant::Null(), true},
  };
  for (const auto& c : cases) {
    // The kind is part of the trace because 3 as int32_t, as int64_t and as double could not be
    // told apart by their text. NULL and unassigned values are shown without text.
    SCOPED_TRACE(zvStringToUtf8(c.Field) + " <- kind " + std::to_string(c.Value.VarType()) + " " +
                 (c.Value.IsNull() || c.Value.IsEmpty() ? std::string() : zvStringToUtf8(c.Value.ToString())));
    TzvSqlFieldProxy* field = t->FieldByName(c.Field);
    ASSERT_EQ(field->KeepsValueUnchanged(c.Value), c.Kept);
    // For a refused value only the answer matters here; what its conversion writes is the subject
    // of PlainNumbersWriteTheConversionsBytes.
    if (!c.Kept) continue;
    t->Insert();
    field->SetValue(c.Value);
    const TzvVariant back = field->GetValue();
    ASSERT_EQ(back.VarType(), c.Value.VarType());
    if (c.Value.VarType() == zvVarDouble) {
      const double a = back.AsDouble(), b = c.Value.AsDouble();
      // Compares the bits, since == would reject NaN against NaN and accept 0.0 for -0.0.
      EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    } else if (!c.Value.IsNull()) {
      // One comparison serves both integer kinds: the kinds were found equal above, and an int32_t
      // widens to int64_t without loss.
      EXPECT_EQ(back.AsInt64(), c.Value.AsInt64());
    }
  }
  // A read-only table refuses every value: SetValue would raise there.
  SqlTableRef r = Open(u"Kept", TzvSqlOpenmode::somReadOnly);
  // The same cases again, including those kept above and NULL. The answer must now be false for
  // each, whatever its kind.
  for (const auto& c : cases)
    EXPECT_FALSE(r->FieldByName(c.Field)->KeepsValueUnchanged(c.Value)) << zvStringToUtf8(c.Field);
}

// Stored numbers copied from another table's fields: only between fields of the same type (not merely the same
// length), and an equality range built from them finds what the same values as variants find.
TEST_F(FieldProxyTest, NumbersCopiedIntoAnEqualityRange) {
  // Two tables of the same layout: Keys is searched, Probe supplies the values. Equal layouts let
  // each field of one meet both its counterpart and fields of other types in the other.
  zvTestBuildNumbers(Db, u"Keys");
  zvTestBuildNumbers(Db, u"Probe");
  {
    SqlTableRef w = Open(u"Keys");
    // The rows are chosen to tell the ranges apart. Rows 1 and 4 share the key (3, 3). Row 2 has B
    // = 2^32 + 3, whose low 32 bits are also 3, so a comparison of half the number would find it
    // too. Row 5, with K = 0, serves the last check.
    const struct {
      int32_t Id, K;
      int64_t B;
    } rows[] = {{1, 3, 3}, {2, 3, 4294967299}, {3, 4, 3}, {4, 3, 3}, {5, 0, 0}};
    for (const auto& row : rows) {
      SetRow(w.get(), row.Id);
      ASSERT_TRUE(w->FieldByName(u"K")->SetValue(TzvVariant(row.K)));
      ASSERT_TRUE(w->FieldByName(u"B")->SetValue(TzvVariant(row.B)));
      ASSERT_EQ(w->Post(false), 0);
    }
  }
  SqlTableRef keys = Open(u"Keys");
  SqlTableRef probe = Open(u"Probe");
  TzvSqlFieldProxy* id = keys->FieldByName(u"ID");
  TzvSqlFieldProxy* b = keys->FieldByName(u"B");
  TzvSqlFieldProxy* d = keys->FieldByName(u"D");
  TzvSqlFieldProxy* s = keys->FieldByName(u"S");
  TzvSqlFieldProxy* k = keys->FieldByName(u"K");
  TzvSqlFieldProxy* pid = probe->FieldByName(u"ID");
  TzvSqlFieldProxy* pb = probe->FieldByName(u"B");
  TzvSqlFieldProxy* pd = probe->FieldByName(u"D");
  TzvSqlFieldProxy* pk = probe->FieldByName(u"K");
  EXPECT_TRUE(id->TakesNumberOf(*pid));
  // ID takes from K because both are Int32; neither name nor position has to agree.
  EXPECT_TRUE(id->TakesNumberOf(*pk));
  EXPECT_TRUE(b->TakesNumberOf(*pb));
  EXPECT_TRUE(d->TakesNumberOf(*pd));
  EXPECT_FALSE(b->TakesNumberOf(*pd)) << "same length, another type";
  EXPECT_FALSE(d->TakesNumberOf(*pb)) << "same length, another type";
  EXPECT_FALSE(id->TakesNumberOf(*pb));
  EXPECT_FALSE(s->TakesNumberOf(*probe->FieldByName(u"S"))) << "SMALLINT is not among the copied kinds";

  // The probe record is filled but never posted. The range is built from what stands in Probe's
  // record buffer at the moment of the call.
  probe->Insert();
  ASSERT_TRUE(pid->SetValue(TzvVariant(int32_t(4))));
  ASSERT_TRUE(pk->SetValue(TzvVariant(int32_t(3))));
  ASSERT_TRUE(pb->SetValue(TzvVariant(int64_t(3))));
  ASSERT_TRUE(pd->SetValue(TzvVariant(2.0)));
  // One field.
  keys->SetIndex(u"ByID");
  TzvSqlFieldProxy* one[] = {pid};
  // The sources are matched with the fields of the current index by position, so the index has to
  // be chosen first. Here the probe's ID, 4, meets the only field of ByID.
  ASSERT_TRUE(keys->SetEqualRangeFromFields(one, 1));
  EXPECT_EQ(Ids(keys.get()), (std::vector<int32_t>{4}));
  // Two fields in key order (K, B): only the rows whose B is 3 itself, not 3 + 2^32.
  keys->SetIndex(u"ByKB");
  TzvSqlFieldProxy* two[] = {pk, pb};
  ASSERT_TRUE(keys->SetEqualRangeFromFields(two, 2));
  std::vector<int32_t> found = Ids(keys.get());
  // Rows 1 and 4 have the same key in ByKB. Sorting keeps the test from depending on the order in
  // which the index returns them.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<int32_t>{1, 4}));
  // The same range given as variants, with (3, 3) as both lower and upper bound. It must find the
  // rows that the copied numbers found.
  keys->SetRange({TzvVariant(int32_t(3)), TzvVariant(int64_t(3))}, {TzvVariant(int32_t(3)), TzvVariant(int64_t(3))},
                 2, 2, true, true, 0);
  std::vector<int32_t> byValues = Ids(keys.get());
  std::sort(byValues.begin(), byValues.end());
  EXPECT_EQ(byValues, found);
  // The leading field alone.
  ASSERT_TRUE(keys->SetEqualRangeFromFields(two, 1));
  found = Ids(keys.get());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<int32_t>{1, 2, 4}));
  // Refused, and nothing changed: a source of another type, a field of the table itself, more fields than the key.
  keys->SetRange1(TzvVariant(int32_t(0)));
  TzvSqlFieldProxy* wrongType[] = {pk, pd};
  EXPECT_FALSE(keys->SetEqualRangeFromFields(wrongType, 2));
  TzvSqlFieldProxy* own[] = {k};
  EXPECT_FALSE(keys->SetEqualRangeFromFields(own, 1));
  TzvSqlFieldProxy* three[] = {pk, pb, pid};
  EXPECT_FALSE(keys->SetEqualRangeFromFields(three, 3));
  EXPECT_EQ(Ids(keys.get()), (std::vector<int32_t>{5}));
}

// Takes BLOB fields through their life: filled in a new record, added to a stored one, rewritten
// shorter and longer, and deleted. Each stage is checked on the proxy, and the stored length or a
// second read confirms it.
TEST_F(FieldProxyTest, BlobColumns) {
  BuildTypes(u"Docs");
  SqlTableRef t = Open(u"Docs");
  TzvSqlFieldProxy* memo = t->FieldByName(u"Memo");
  TzvSqlFieldProxy* wide = t->FieldByName(u"Wide");
  TzvSqlFieldProxy* bin = t->FieldByName(u"Bin");
  // Six Cyrillic letters, given as escapes so that the encoding of the source file does not
  // matter. In code page 1251 they take 6 bytes.
  const TzvString russian = u"\u041f\u0440\u0438\u0432\u0435\u0442";
  t->Insert();
  t->FieldC(0)->SetValue(TzvVariant(int32_t(1)));
  EXPECT_TRUE(memo->SetValue(TzvVariant(russian)));
  // A memo stores text, so the number is written as "12345". The wide memo uses two bytes for a
  // character, hence the 10 bytes expected below.
  EXPECT_TRUE(wide->SetValue(TzvVariant(int32_t(12345))));
  EXPECT_TRUE(bin->SetValue(TzvVariant(TzvBytes{1, 2, 3, 4, 5, 6})));
  EXPECT_TRUE(t->FieldByName(u"G")->SetValue(TzvVariant(u"{00000000-0000-0000-0000-000000000001}")));
  EXPECT_TRUE(bin->SetValue(TzvVariant(u"")));
  ASSERT_EQ(t->Post(false), 0) << zvStringToUtf8(zvTestLastMessage());

  Reread(t.get());
  EXPECT_EQ(memo->GetValue(), TzvVariant(russian));
  EXPECT_EQ(BlobLength(memo), 6u) << "one byte per character in code page 1251";
  EXPECT_EQ(wide->GetValue(), TzvVariant(u"12345"));
  EXPECT_EQ(BlobLength(wide), 10u);
  EXPECT_TRUE(bin->IsNull()) << "an empty value into a field without BLOB leaves it NULL";
  EXPECT_FALSE(memo->IsBlobRef());

  // A new BLOB in a stored record, then shorter and longer values in place.
  EXPECT_TRUE(bin->SetValue(TzvVariant(TzvBytes{1, 2, 3, 4, 5, 6})));
  ASSERT_EQ(t->Update(), 0);
  Reread(t.get());
  // Kept for two checks: the rewrites below must leave this number unchanged, and after the
  // deletion the engine must no longer know it.
  const TzvBlobNr nr = bin->GetBLOBNo();
  ASSERT_NE(nr, 0);
  struct Step {
    TzvBytes Value;
  };
  // The BLOB holds 6 bytes at this point, and the steps take it to 2, 10 and 1. Shrinking shows
  // that the old tail is cut off, growing that the BLOB is extended under the same number.
  for (const Step& s : {Step{{9, 8}}, Step{{7, 7, 7, 7, 7, 7, 7, 7, 7, 7}}, Step{{5}}}) {
    EXPECT_TRUE(bin->SetValue(TzvVariant(s.Value)));
    EXPECT_EQ(bin->GetBLOBNo(), nr) << "written in place";
    EXPECT_EQ(bin->GetValue(), TzvVariant(s.Value));
    EXPECT_EQ(BlobLength(bin), s.Value.size());
  }

  // Unassigned deletes the BLOB and makes the field NULL.
  EXPECT_FALSE(bin->SetValue(TzvVariant()));
  EXPECT_TRUE(bin->IsNull());
  EXPECT_EQ(bin->GetBLOBNo(), 0);
  EXPECT_TRUE(bin->GetValue().IsNull());
  uint32_t length = 0;
  EXPECT_NE(t->Cursor()->sbcBlobGetLength(t->Cursor()->acGetRecID(t->RecordBuffer()), bin->Index(), nr, length, false,
                                          nullptr),
            0)
      << "the BLOB is gone";
  // An empty text into an existing BLOB deletes it as well.
  EXPECT_TRUE(memo->SetValue(TzvVariant(u"")));
  EXPECT_TRUE(memo->IsNull());
  ASSERT_EQ(t->Update(), 0);
  Reread(t.get());
  EXPECT_TRUE(memo->IsNull());
  EXPECT_TRUE(bin->IsNull());
  EXPECT_EQ(wide->GetValue(), TzvVariant(u"12345"));
}

// The scratch buffer gets the write past the read-only rule for the table's own record. SetValue
// then reaches the creation of the BLOB, and the engine refuses it with an error code that the
// exception carries.
TEST_F(FieldProxyTest, ABlobTheEngineRefusesToCreateRaises) {
  BuildTypes(u"Docs");
  SqlTableRef t = Open(u"Docs", TzvSqlOpenmode::somReadOnly);
  std::vector<uint8_t> scratch(static_cast<size_t>(t->RecordLen()) + 4);
  t->SwapRecordBuffer(scratch.data());
  t->FieldsDescriptor()->InitRecord(scratch.data());
  TzvSqlFieldProxy* bin = t->FieldByName(u"Bin");
  try {
    bin->SetValue(TzvVariant(TzvBytes{1, 2, 3}));
    ADD_FAILURE() << "no exception";
  } catch (const EzvSqlFieldProxyException& e) {
    EXPECT_NE(e.ErrorCode(), 0);
  }
  EXPECT_TRUE(bin->IsNull()) << "the field stays as it was";
  // The result of the first swap was not kept, so the table's original buffer is asked for by
  // RecordBufferOrg. It must be back in place before scratch is destroyed.
  t->SwapRecordBuffer(t->RecordBufferOrg());
}

TEST_F(FieldProxyTest, AnOldRowProxyReadsTheStoredBlob) {
  BuildTypes(u"Docs");
  SqlTableRef t = Open(u"Docs");
  t->Insert();
  t->FieldC(0)->SetValue(TzvVariant(int32_t(1)));
  t->FieldByName(u"Bin")->SetValue(TzvVariant(TzvBytes{4, 5, 6}));
  ASSERT_EQ(t->Post(false), 0);
  Reread(t.get());
  // The table's handler keeps one version only, the stored one, which is the old row's.
  t->SetIsOld(true);
  EXPECT_EQ(t->FieldByName(u"Bin")->GetValue(), TzvVariant(TzvBytes{4, 5, 6}));
  t->SetIsOld(false);
}

// With a BLOB column batch mode posts each record directly: a rejected record fails at its own post, the others are
// stored at once.
TEST_F(FieldProxyTest, ATableWithABlobColumnPostsDirectlyInBatchMode) {
  BuildTypes(u"Docs");
  SqlTableRef t = Open(u"Docs");
  // Stays in force until EndBatchPostMode, so the posts between the two calls, failing ones
  // included, all happen in batch mode.
  t->BeginBatchPostMode();
  for (int32_t id : {1, 2}) {
    t->Insert();
    t->FieldC(0)->SetValue(TzvVariant(id));
    t->FieldByName(u"Memo")->SetValue(TzvVariant(u"m" + zvIntToDecStr(id)));
    EXPECT_EQ(t->Post(false), 0);
  }
  EXPECT_EQ(t->GetRecordCount(), 2u) << "stored before the batch ends";
  t->Insert();
  t->FieldC(0)->SetValue(TzvVariant(int32_t(1)));
  // The argument of Post decides how an error arrives: with false it raises, with true it comes
  // back as a nonzero result, as the next attempt with the same duplicate ID shows.
  EXPECT_THROW(t->Post(false), EzvSqlDatabaseProxyException) << "the duplicate key fails at its post";
  t->Insert();
  t->FieldC(0)->SetValue(TzvVariant(int32_t(1)));
  EXPECT_NE(t->Post(true), 0);
  t->EndBatchPostMode(false);
  // Walking along ByID makes the order of the memos certain. Exactly m1 and m2 must appear, so
  // neither rejected record has left a row.
  t->SetIndex(u"ByID");
  std::vector<TzvVariant> memos;
  for (bool ok = t->First(); ok; ok = t->Next()) memos.push_back(t->FieldByName(u"Memo")->GetValue());
  EXPECT_EQ(memos, (std::vector<TzvVariant>{TzvVariant(u"m1"), TzvVariant(u"m2")}));
}

// A context with iterator data makes GetValue decode the field from a key image instead of the
// record. The test gives key and record different values to see which one answers.
TEST_F(FieldProxyTest, GroupedKeysReadFromTheKeyBuffer) {
  BuildTypes(u"Types");
  SqlTableRef t = Open(u"Types");
  TzvMainIndicesDescriptor* indices = t->Cursor()->Dictionary()->IndicesDescriptor();
  TzvIndexDescriptor* index = nullptr;
  for (int32_t i = 0; i < indices->IndexCount(); ++i)
    if (indices->IndexDescriptor(i)->Name() == u"ByID") index = indices->IndexDescriptor(i);
  ASSERT_NE(index, nullptr);
  // CreateFor returns a bare pointer, which the unique_ptr takes over. The context below only
  // points to this engine, the index and the key bytes, so they must live as long as it is used.
  std::unique_ptr<TzvBaseKeyEngine> keys(TzvBaseKeyEngine::CreateFor(index->KeyDescriptor()));
  std::vector<uint8_t> key(static_cast<size_t>(keys->KeyLength()) + 8);

  TzvSqlContext context(t->Database(), 0, nullptr);
  TzvSqlKeyIterationData data{keys.get(), index};
  context.fIteratorData = &data;
  context.fIteratorValues = key.data();

  t->Insert();
  t->FieldC(0)->SetValue(TzvVariant(int32_t(77)));
  t->FieldC(1)->SetValue(TzvVariant(u"in the record"));
  // Copies the ID, 77 at this moment, into the key image. The record is changed to 1 afterwards,
  // so 77 can come only from the key and 1 only from the record.
  ASSERT_EQ(keys->BuildKey(t->RecordBuffer(), key.data(), 0, true), 0);
  t->FieldC(0)->SetValue(TzvVariant(int32_t(1)));
  EXPECT_EQ(t->FieldByName(u"id")->GetValue(&context), TzvVariant(int32_t(77))) << "the key, not the record";
  EXPECT_EQ(t->FieldC(0)->GetValue(), TzvVariant(int32_t(1)));
  // Name is no part of ByID, so the key has no value for it. The read raises instead of quietly
  // taking the value from the record.
  EXPECT_EQ(zvSqlRaised([&] { t->FieldC(1)->GetValue(&context); }),
            u"EzvInternalSQLException: Referenced field \"Name\" must be in the grouping list.");

  t->FieldC(0)->SetFieldToNull();
  // The image does not follow the record. It must be built again before the NULL can be seen
  // through the context.
  ASSERT_EQ(keys->BuildKey(t->RecordBuffer(), key.data(), 0, true), 0);
  EXPECT_TRUE(t->FieldC(0)->GetValue(&context).IsNull());
}


// The column reference's read (ReadValue) gives what GetValue gives, kind and value, for the numbers it reads from
// the record buffer itself (also NULL and the extremes), the types it leaves to GetValue (padded text with and
// without the context's padding, unsigned 32-bit, reference numbers) and a grouped key.
TEST_F(FieldProxyTest, ReadValueAnswersAsGetValue) {
  TzvServerDataDict dict;
  TzvFieldsDescriptor* f = dict.FieldsDescriptor();
  f->AddField(u"I", u"", T::zvtInt32, 0, 0, false);
  f->AddField(u"B", u"", T::zvtInt64, 0, 0, false);
  f->AddField(u"D", u"", T::zvtDouble, 0, 0, false);
  f->AddField(u"S", u"", T::zvtNullString, 8, 0, false);
  f->AddField(u"Seq", u"", T::zvtAutoInc, 0, 0, false);
  f->AddField(u"Ref", u"", T::zvtRefNr, 0, 0, false);
  static_cast<TzvCompKeyDescriptor*>(dict.EnsureIndicesDescriptor()->AddIndex(u"ByI", 0, false)->KeyDescriptor())
      ->Add(0);
  ASSERT_EQ(Db->TableBuild(false, u"Reads", u"", &dict, TzvTableScope::tsPersistent, false), 0)
      << zvStringToUtf8(zvTestLastMessage());
  SqlTableRef t = Open(u"Reads");
  TzvSqlContext padded(t->Database(), 0, nullptr);
  padded.PadValues = true;
  TzvSqlContext plain(t->Database(), 0, nullptr);
  plain.PadValues = false;
  struct TRow {
    TzvVariant I, B, D, S;
  };
  // The rows hold the extremes of both integer types, 9000000000 as a number beyond 32 bits, and
  // NULLs. "abcdefgh" fills all eight characters of S, while "ab" and the empty text leave room
  // that padding can fill.
  const std::vector<TRow> rows{
      {TzvVariant(int32_t(-2147483647 - 1)), TzvVariant(std::numeric_limits<int64_t>::min()), TzvVariant(-0.5), TzvVariant(u"ab")},
      {TzvVariant(int32_t(2147483647)), TzvVariant(std::numeric_limits<int64_t>::max()), TzvVariant(1e300), TzvVariant(u"abcdefgh")},
      {TzvVariant(int32_t(0)), TzvVariant(int64_t(9000000000)), TzvVariant(0.25), TzvVariant(u"")},
      {TzvVariant::Null(), TzvVariant::Null(), TzvVariant::Null(), TzvVariant::Null()}};
  for (const TRow& row : rows) {
    t->Insert();
    t->FieldC(0)->SetValue(row.I);
    t->FieldC(1)->SetValue(row.B);
    t->FieldC(2)->SetValue(row.D);
    t->FieldC(3)->SetValue(row.S);
    ASSERT_EQ(t->Post(false), 0);
  }
  int32_t seen = 0;
  // Compares each field of each row under three contexts: 4 rows, 6 fields and 3 contexts make 72
  // comparisons. Seq and Ref, which the rows do not set, are included.
  for (bool ok = t->First(); ok; ok = t->Next(), ++seen)
    for (int32_t i = 0; i < t->FieldCount(); ++i)
      for (TzvSqlContext* context : {static_cast<TzvSqlContext*>(nullptr), &padded, &plain}) {
        SCOPED_TRACE(zvStringToUtf8(t->FieldC(i)->Name()) + " row " + std::to_string(seen) +
                     (context == nullptr ? " without a context" : context->PadValues ? " padded" : " not padded"));
        const TzvVariant expected = t->FieldC(i)->GetValue(context, false, T::zvtBoolean, true);
        // Starts with a text so that a read which leaves its target untouched is noticed, above
        // all for NULL.
        TzvVariant read(u"left over");
        t->FieldC(i)->ReadValue(context, read);
        // The kind is checked separately because variants of different number kinds can compare
        // equal, as ValuesConvertInPlace shows with a double against an unsigned field.
        EXPECT_EQ(read.VarType(), expected.VarType());
        EXPECT_EQ(read, expected);
      }
  // Without this count the loop would also pass if First found no record at all.
  EXPECT_EQ(seen, 4);

  // Grouped keys: the key's value, not the record's.
  TzvMainIndicesDescriptor* catalogue = t->Cursor()->Dictionary()->IndicesDescriptor();
  TzvIndexDescriptor* byI = nullptr;
  for (int32_t n = catalogue->IndexCount() - 1; n >= 0 && byI == nullptr; --n)
    if (catalogue->IndexDescriptor(n)->Name() == u"ByI") byI = catalogue->IndexDescriptor(n);
  ASSERT_NE(byI, nullptr);
  std::unique_ptr<TzvBaseKeyEngine> engine(TzvBaseKeyEngine::CreateFor(byI->KeyDescriptor()));
  std::vector<uint8_t> keyImage(static_cast<size_t>(engine->KeyLength()) + 8);
  TzvSqlKeyIterationData grouped{engine.get(), byI};
  t->Insert();
  t->FieldC(0)->SetValue(TzvVariant(int32_t(77)));
  ASSERT_EQ(engine->BuildKey(t->RecordBuffer(), keyImage.data(), 0, true), 0);
  t->FieldC(0)->SetValue(TzvVariant(int32_t(1)));
  padded.fIteratorData = &grouped;
  padded.fIteratorValues = keyImage.data();
  TzvVariant read;
  t->FieldC(0)->ReadValue(&padded, read);
  EXPECT_EQ(read, TzvVariant(int32_t(77)));
  // Clearing the iterator data alone is enough to return to the record; fIteratorValues still
  // points to the key image and is ignored.
  padded.fIteratorData = nullptr;
  t->FieldC(0)->ReadValue(&padded, read);
  EXPECT_EQ(read, TzvVariant(int32_t(1)));
}

} // namespace

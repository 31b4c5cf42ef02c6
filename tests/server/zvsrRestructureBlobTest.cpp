// The BLOB and memo converters between real tables: memos re-encoded between code pages (in chunks that cut
// characters), copies, empty values, strings into BLOBs, BLOBs into string fields of every kind and length, and a
// failing BLOB write on the target.
#include "zvsrRestructureFixture.h"

#include "zvsrFieldMapper.h"

namespace {

using F = TzvFieldType;
using A = TzvDataLossAction;

// A table cursor whose BLOB writes fail with 9218 and that remembers what it created and deleted.
class TzvRsFailingWriteCursor : public TzvServerTableCursor {
public:
  using TzvServerTableCursor::TzvServerTableCursor;
  // The base method is not called, so a BLOB made through sbcBlobCreate stays unwritten and the
  // converter gets 9218 with this text as its message.
  TzvResult sbcBlobWrite(const TzvRecID&, int32_t, TzvBlobNr, uint32_t, uint32_t, const void*) override {
    return zvSetMessage(9218, u"write refused by the test");
  }
  // The base call comes first because it fills aBlobNr. The number is recorded whatever the result
  // code.
  TzvResult sbcBlobCreate(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr& aBlobNr) override {
    const TzvResult r = TzvServerTableCursor::sbcBlobCreate(aRecID, aFieldNo, aBlobNr);
    Created.push_back(aBlobNr);
    return r;
  }
  // The number is noted before the real deletion runs, so the list shows the attempt even if the
  // base call fails.
  TzvResult sbcBlobDelete(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr) override {
    Deleted.push_back(aBlobNr);
    return TzvServerTableCursor::sbcBlobDelete(aRecID, aFieldNo, aBlobNr);
  }
  std::vector<TzvBlobNr> Created, Deleted;
};

// ID is mapped under dlaFail in each case, so aAction governs the second field alone. The two
// names may differ, as in M to W.
TzvDescriptorPtr<TzvRecordMapperDescriptor> zvRsbMapping(const char16_t* aSource, const char16_t* aTarget, A aAction) {
  TzvDescriptorPtr<TzvRecordMapperDescriptor> m(new TzvRecordMapperDescriptor());
  m->AddMapping(u"ID", u"ID", A::dlaFail);
  m->AddMapping(aSource, aTarget, aAction);
  return m;
}

// The bytes are taken in the machine's own order, two per code unit. The length is passed
// explicitly because ASCII text has a zero byte in each unit, which would otherwise end the string
// early.
std::string zvRsbUtf16(const std::u16string& aText) {
  return std::string(reinterpret_cast<const char*>(aText.data()), aText.size() * 2);
}

class RestructureBlobs : public TzvRestructureFixture {
protected:
  // Copies the one record of a source (ID, a field of aSourceType) into a new target (ID, a field of aTargetType)
  // under aAction; the result code, with the target's second field in Value / Text.
  TzvResult Convert(const TzvRsField& aSource, const TzvRsValue& aValue, const TzvRsField& aTarget, A aAction) {
    // The counter rises with each call, giving S1 and T1, then S2 and T2. A test can therefore
    // call Convert in a loop without reusing a table name.
    const TzvString n = zvIntToDecStr(++Tables);
    auto* source = Build(u"S" + n, {{u"ID", F::zvtInt32}, aSource});
    Insert(source, {TzvRsValue::Of(int32_t(1)), aValue});
    Target = Build(u"T" + n, {{u"ID", F::zvtInt32}, aTarget});
    auto mapping = zvRsbMapping(aSource.Name.c_str(), aTarget.Name.c_str(), aAction);
    const TzvResult result = Restructure(mapping.get(), source, Target);
    // Text is emptied for each run, so after a failure it does not still show the value of the
    // previous case.
    Text.clear();
    auto records = Records(Target);
    if (result == 0 && records.size() == 1) {
      // A BLOB is compared as stored bytes in the target's own encoding, while a string field is
      // compared as UTF-8. The same é from code page 1252 is therefore expected as E9 from a 1252
      // memo but as C3 A9 from a short string.
      if (zvRsIsBlob(aTarget.Type)) {
        Text = BlobOf(Target, records[0], 1);
      } else {
        const TzvVariant v = ValueOf(Target, records[0], 1);
        // The marker keeps null apart from an empty string, which would leave Text empty just as a
        // failed run does.
        Text = v.IsNull() ? "<NULL>" : zvStringToUtf8(v.ToString());
      }
    }
    return result;
  }

  int Tables = 0;
  TzvServerTableCursor* Target = nullptr;
  std::string Text;
};

} // namespace

// The memo literal is written in two pieces because B is also a hex digit: joined, the escape
// would run on as A5B instead of ending at A5.
TEST_F(RestructureBlobs, AMemoMovedToAnotherCodePageIsReEncodedAndOtherwiseCopiedUnchanged) {
  // "A¥Bé" in 1252: the yen sign has no form in 1250 and becomes "?"; é keeps its byte.
  const std::string memo = "A\xA5" "B\xE9";
  // The action is dlaFail and the expected code still 0: a character replaced by "?" between two
  // memos does not count as data loss.
  ASSERT_EQ(Convert({u"M", F::zvtBlobMemo, 0, 0, 1252}, TzvRsValue::Bytes(memo), {u"M", F::zvtBlobMemo, 0, 0, 1250},
                    A::dlaFail),
            0)
      << Message;
  EXPECT_EQ(Text, "A?B\xE9");
  // Same code page, or one side without: the bytes as they are (even those the code page does not define).
  const std::string raw = "x\x81\x8D\xA5y";
  for (auto [from, to] : {std::pair<uint16_t, uint16_t>{1252, 1252}, {1252, 0}, {0, 1250}}) {
    // Byte A5 tells the two paths apart. Re-encoded from 1252 to 1250 it would become "?", as
    // above, so finding it unchanged shows that no conversion ran.
    ASSERT_EQ(Convert({u"M", F::zvtBlobMemo, 0, 0, from}, TzvRsValue::Bytes(raw), {u"M", F::zvtBlobMemo, 0, 0, to},
                      A::dlaFail),
              0);
    EXPECT_EQ(Text, raw) << from << " > " << to;
  }
}

TEST_F(RestructureBlobs, ALargeMemoIsReEncodedInChunksThatCutCharacters) {
  // 1 + 2 * 100000 bytes of UTF-8: every chunk boundary falls inside a two-byte character.
  std::string utf8 = "a";
  // The single "a" puts each lead byte at an odd offset and its trail byte at the even offset
  // after it. A chunk that ends at an even offset, say 65536, has C3 as its last byte and leaves
  // A9 for the next one, so the converter must carry the unfinished character over.
  for (int i = 0; i < 100000; ++i) utf8 += "\xC3\xA9";
  ASSERT_EQ(Convert({u"M", F::zvtBlobMemo, 0, 0, 65001}, TzvRsValue::Bytes(utf8), {u"M", F::zvtBlobMemo, 0, 0, 1252},
                    A::dlaFail),
            0)
      << Message;
  // Each two-byte character shrinks to one byte, so 200001 bytes become 100001. A character lost
  // or doubled at a chunk boundary would change the length.
  EXPECT_EQ(Text, "a" + std::string(100000, '\xE9'));
  // And into a wide memo.
  ASSERT_EQ(Convert({u"M", F::zvtBlobMemo, 0, 0, 65001}, TzvRsValue::Bytes(utf8), {u"W", F::zvtBlobWideMemo},
                    A::dlaFail),
            0);
  EXPECT_EQ(Text, zvRsbUtf16(u"a" + std::u16string(100000, u'\u00E9')));
}

TEST_F(RestructureBlobs, EmptyValuesFailUnderFailAndBecomeNullUnderBestFit) {
  struct TCase {
    TzvRsField Source;
    TzvRsValue Value;
    TzvRsField Target;
  };
  // The rows cover both directions: empty strings into a memo, an empty BLOB into a memo, and an
  // empty memo into a string field.
  const std::vector<TCase> cases = {
      {{u"S", F::zvtShortString, 20}, TzvRsValue::Of(TzvString()), {u"M", F::zvtBlobMemo}},
      {{u"S", F::zvtWideString, 20}, TzvRsValue::Of(TzvString()), {u"M", F::zvtBlobMemo}},
      {{u"B", F::zvtBlob}, TzvRsValue::Bytes(""), {u"M", F::zvtBlobMemo}},
      {{u"B", F::zvtBlobMemo}, TzvRsValue::Bytes(""), {u"S", F::zvtNullString, 10}},
  };
  for (const TCase& c : cases) {
    // An empty value counts as data loss here, hence 10002 although there is nothing to cut.
    EXPECT_EQ(Convert(c.Source, c.Value, c.Target, A::dlaFail), 10002);
    ASSERT_EQ(Convert(c.Source, c.Value, c.Target, A::dlaBestFit), 0) << Message;
    EXPECT_EQ(Text, "<NULL>");
  }
}

TEST_F(RestructureBlobs, StringsBecomeBlobsInTheTargetsForm) {
  struct TCase {
    TzvRsField Source;
    TzvString Value;
    TzvRsField Target;
    std::string Expected;
  };
  // The target decides the bytes. For é, a plain BLOB takes the source's 1252 byte E9, a 65001
  // memo takes C3 A9, and a wide memo takes one UTF-16 unit. A graphic BLOB filled from a wide
  // string receives the UTF-16 bytes as they are.
  const std::vector<TCase> cases = {
      {{u"S", F::zvtShortString, 20, 0, 1252}, u"Caf\u00E9", {u"B", F::zvtBlob}, "Caf\xE9"},
      {{u"S", F::zvtNullString, 20, 0, 1252}, u"Caf\u00E9", {u"B", F::zvtBlobMemo, 0, 0, 65001}, "Caf\xC3\xA9"},
      {{u"S", F::zvtNullString, 20, 0, 1252}, u"Caf\u00E9", {u"B", F::zvtBlobWideMemo}, zvRsbUtf16(u"Caf\u00E9")},
      {{u"S", F::zvtWideString, 20}, u"Caf\u00E9", {u"B", F::zvtBlobGraphic}, zvRsbUtf16(u"Caf\u00E9")},
      {{u"S", F::zvtWideString, 20}, u"Caf\u00E9", {u"B", F::zvtBlobMemo, 0, 0, 1252}, "Caf\xE9"},
  };
  for (const TCase& c : cases) {
    ASSERT_EQ(Convert(c.Source, TzvRsValue::Of(c.Value), c.Target, A::dlaFail), 0) << Message;
    EXPECT_EQ(Text, c.Expected) << int(c.Source.Type) << " > " << int(c.Target.Type);
  }
}

TEST_F(RestructureBlobs, BlobsIntoStringFieldsHonourTheTargetsLengthAndTheAction) {
  const std::string memo(300, 'm');
  const std::string first20(20, 'm');
  struct TCase {
    TzvRsField Source;
    TzvRsValue Value;
    TzvRsField Target;
    A Action;
    TzvResult Code;
    std::string Expected;
  };
  // The target's length counts characters: 11 wide characters are 22 bytes and miss a length of 10
  // by one. Plain and graphic BLOBs are read as one byte per character even for a wide target, so
  // the 5 bytes of "Hello" give 5 characters. The two zvtNullString rows differ under the same
  // dlaFail: 300 bytes into length 20 succeed with the first 20 kept, into length 5 they fail.
  const std::vector<TCase> cases = {
      {{u"B", F::zvtBlobMemo}, TzvRsValue::Bytes(memo), {u"S", F::zvtShortString, 20}, A::dlaFail, 10002, ""},
      {{u"B", F::zvtBlobMemo}, TzvRsValue::Bytes(memo), {u"S", F::zvtShortString, 20}, A::dlaBestFit, 0, first20},
      {{u"B", F::zvtBlobMemo}, TzvRsValue::Bytes(memo), {u"S", F::zvtNullString, 20}, A::dlaFail, 0, first20},
      {{u"B", F::zvtBlobMemo}, TzvRsValue::Bytes(memo), {u"S", F::zvtNullString, 5}, A::dlaFail, 10002, ""},
      {{u"B", F::zvtBlob}, TzvRsValue::Bytes("Hello"), {u"S", F::zvtWideString, 10}, A::dlaFail, 0, "Hello"},
      {{u"B", F::zvtBlobGraphic}, TzvRsValue::Bytes("Hello"), {u"S", F::zvtWideString, 10}, A::dlaFail, 0, "Hello"},
      {{u"B", F::zvtBlobGraphic}, TzvRsValue::Bytes(memo), {u"S", F::zvtWideString, 10}, A::dlaFail, 10002, ""},
      {{u"W", F::zvtBlobWideMemo}, TzvRsValue::Bytes(zvRsbUtf16(u"F\u00FCnf!")), {u"S", F::zvtWideString, 10},
       A::dlaFail, 0, "F\xC3\xBCnf!"},
      {{u"W", F::zvtBlobWideMemo}, TzvRsValue::Bytes(zvRsbUtf16(std::u16string(11, u'w'))),
       {u"S", F::zvtWideString, 10}, A::dlaFail, 10002, ""},
      {{u"W", F::zvtBlobWideMemo}, TzvRsValue::Bytes(zvRsbUtf16(std::u16string(11, u'w'))),
       {u"S", F::zvtWideString, 10}, A::dlaBestFit, 0, std::string(10, 'w')},
      {{u"W", F::zvtBlobWideMemo}, TzvRsValue::Bytes(zvRsbUtf16(u"Caf\u00E9")), {u"S", F::zvtShortString, 10, 0, 1252},
       A::dlaFail, 0, "Caf\xC3\xA9"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const TCase& c = cases[i];
    EXPECT_EQ(Convert(c.Source, c.Value, c.Target, c.Action), c.Code) << "case " << i << ": " << Message;
    // Rows that expect a failure carry an empty Expected, which is not compared.
    if (c.Code == 0) {
      EXPECT_EQ(Text, c.Expected) << "case " << i;
    }
  }
}

TEST_F(RestructureBlobs, ARoutineWritesNothingBeyondItsTargetField) {
  auto* source = Build(u"S", {{u"ID", F::zvtInt32}, {u"B", F::zvtBlobMemo}});
  Insert(source, {TzvRsValue::Of(int32_t(1)), TzvRsValue::Bytes(std::string(300, 'm'))});
  auto* target = Build(u"T", {{u"ID", F::zvtInt32}, {u"S", F::zvtShortString, 20}});
  auto records = Records(source);
  ASSERT_EQ(records.size(), 1u);
  TzvFieldDescriptor* from = FieldsOf(source)->FieldDescriptor(1);
  TzvFieldDescriptor* to = FieldsOf(target)->FieldDescriptor(1);
  for (A action : {A::dlaFail, A::dlaBestFit}) {
    TzvFieldMapperDescriptor desc(u"B", u"S", action);
    TzvMappingMethod method;
    // The conversion routine comes back through the last argument, while the returned mapper
    // belongs to the caller and is kept alive until the routine has run.
    std::unique_ptr<TzvBaseFieldMapper> mapper(TzvBaseFieldMapper::CreateMapper(from, source, to, target, &desc, method));
    ASSERT_TRUE(method);
    // The buffer stands for the target field alone, followed by 64 guard bytes of 0xCC. A routine
    // that copied the 300 bytes without regard to the length would overwrite the guard.
    std::vector<uint8_t> out(size_t(to->Length()) + 64, 0xCC);
    // The source pointer is the record plus the field's offset, but the target pointer is already
    // the start of the field, so no offset is added to it.
    const uint32_t result = method(records[0].data() + from->Offset(), out.data());
    EXPECT_EQ(result, action == A::dlaFail ? 10002u : 0u);
    for (size_t i = size_t(to->Length()); i < out.size(); ++i) ASSERT_EQ(out[i], 0xCC) << "byte " << i;
  }
  // Cursors that are not table cursors of the server: no routine.
  TzvFieldMapperDescriptor desc(u"B", u"S", A::dlaFail);
  TzvMappingMethod method;
  // The null source cursor stands for one that is not a server table cursor. The caller learns of
  // it through the empty routine, so it has to test the routine before calling it.
  std::unique_ptr<TzvBaseFieldMapper> none(TzvBaseFieldMapper::CreateMapper(from, nullptr, to, target, &desc, method));
  EXPECT_FALSE(method);
}

TEST_F(RestructureBlobs, AFailedTargetWriteDeletesTheNewBlobAndFailsTheRecordWithTheWritesCode) {
  auto* source = Build(u"S", {{u"ID", F::zvtInt32}, {u"M", F::zvtBlobMemo}});
  Insert(source, {TzvRsValue::Of(int32_t(1)), TzvRsValue::Bytes("some text")});
  // Build returns the cursor class it is given, which makes the Created and Deleted lists readable
  // below.
  auto* target = Build<TzvRsFailingWriteCursor>(u"T", {{u"ID", F::zvtInt32}, {u"W", F::zvtBlobWideMemo}});
  // The lenient action is deliberate for this check: dlaBestFit forgives values that do not fit,
  // but a refused write must still end the run.
  auto mapping = zvRsbMapping(u"M", u"W", A::dlaBestFit);
  EXPECT_EQ(Restructure(mapping.get(), source, target), 9218);
  EXPECT_NE(Message.find("write refused by the test"), std::string::npos) << Message;
  ASSERT_EQ(target->Created.size(), 1u);
  // Comparing the whole lists proves that the BLOB was deleted exactly once and under the number
  // it was created with.
  EXPECT_EQ(target->Deleted, target->Created);
  EXPECT_TRUE(Records(target).empty());
}

TEST_F(RestructureBlobs, BlobsCopyAmongTheBlobTypes) {
  // The length 10 covers three single bytes and the seven letters of "payload". Without it the
  // constructor would stop at the leading zero byte and give an empty value.
  const std::string bytes("\x00\x01\xFFpayload", 10);
  // The bytes are not meaningful text, yet memo types take part on either side. These pairs must
  // therefore copy without any re-encoding.
  for (auto [from, to] : {std::pair<F, F>{F::zvtBlob, F::zvtBlobGraphic}, {F::zvtBlobGraphic, F::zvtBlobMemo},
                          {F::zvtBlobWideMemo, F::zvtBlob}}) {
    ASSERT_EQ(Convert({u"B", from}, TzvRsValue::Bytes(bytes), {u"B", to}, A::dlaFail), 0) << Message;
    EXPECT_EQ(Text, bytes);
  }
}

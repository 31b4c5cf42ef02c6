// The restructure engines on real tables: engine lookup, failures at creation, defaults, auto-increment numbering
// and counters, data-loss actions, extended failure messages (with the record's key, cut and hidden values), the
// special mapper table, the BLOB and memo converters and the whole conversion table with the BLOB cells.
#include "zvsrRestructureFixture.h"

#include "conversion/zvsdFieldMapperTable.h"
#include "zvsrFieldMapper.h"
#include "zvsrFieldMapperEngine.h"
#include "zvsrFieldMapperEngineAutoInc.h"

namespace {

using F = TzvFieldType;
using A = TzvDataLossAction;

// Descriptions whose engines nobody registered.
class TzvOddRecordMapperDescriptor : public TzvRecordMapperDescriptor {
public:
  // The class needs its own class info because the engine is looked up by a name derived from the
  // description's class name: TzvOddRecordMapperDescriptor leads to "TzvOddRecordMapperEngine",
  // which has no registration.
  ZV_CLASSINFO(TzvRegisterableClassInfo)
};
class TzvOddFieldMapperDescriptor : public TzvFieldMapperDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
};
// The entry links the class to its parent's class info and supplies a function that creates an
// instance. The function ignores its argument.
ZV_DEFINE_CLASSINFO(TzvOddRecordMapperDescriptor, TzvRegisterableClassInfo,
                    (u"TzvOddRecordMapperDescriptor", &TzvRecordMapperDescriptor::zvClassInfo,
                     [](TzvObject*) -> TzvObject* { return new TzvOddRecordMapperDescriptor(); }));
ZV_DEFINE_CLASSINFO(TzvOddFieldMapperDescriptor, TzvRegisterableClassInfo,
                    (u"TzvOddFieldMapperDescriptor", &TzvFieldMapperDescriptor::zvClassInfo,
                     [](TzvObject*) -> TzvObject* { return new TzvOddFieldMapperDescriptor(); }));

// Another special engine class for the registration test.
class TzvOtherSpecialEngine : public TzvFieldMapperEngineAutoInc {
public:
  ZV_CLASSINFO(TzvFieldMapperEngineClassInfo)
  using TzvFieldMapperEngineAutoInc::TzvFieldMapperEngineAutoInc;
};
// No creating function is given, since the test needs just the class info to offer to the registry
// and does not create an engine from it.
ZV_DEFINE_CLASSINFO(TzvOtherSpecialEngine, TzvFieldMapperEngineClassInfo,
                    (u"TzvOtherSpecialEngine", &TzvFieldMapperEngineAutoInc::zvClassInfo, nullptr));

// A table cursor whose BLOB writes fail with 9218.
class TzvFailingWriteCursor : public TzvServerTableCursor {
public:
  using TzvServerTableCursor::TzvServerTableCursor;
  TzvResult sbcBlobWrite(const TzvRecID&, int32_t, TzvBlobNr, uint32_t, uint32_t, const void*) override {
    ++Writes;
    return zvSetMessage(9218, u"write refused by the test");
  }
  TzvResult sbcBlobCreate(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr& aBlobNr) override {
    const TzvResult r = TzvServerTableCursor::sbcBlobCreate(aRecID, aFieldNo, aBlobNr);
    Created = aBlobNr;
    return r;
  }
  TzvResult sbcBlobDelete(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr) override {
    Deleted = aBlobNr;
    return TzvServerTableCursor::sbcBlobDelete(aRecID, aFieldNo, aBlobNr);
  }
  int Writes = 0;
  TzvBlobNr Created = 0, Deleted = 0;
};

// Null becomes the word NULL so that whole rows can be compared as text. A string field holding
// that very word would look the same, so test data should not use it.
std::string zvRsText(const TzvVariant& aValue) {
  return aValue.IsNull() ? "NULL" : zvStringToUtf8(aValue.ToString());
}

// A record mapping with the given (source, target, action) mappings.
TzvDescriptorPtr<TzvRecordMapperDescriptor> zvRsMapping(
    std::initializer_list<std::tuple<const char16_t*, const char16_t*, A>> aMappings, bool aApplyDefault = false) {
  TzvDescriptorPtr<TzvRecordMapperDescriptor> m(new TzvRecordMapperDescriptor());
  // The flag is set on each mapping and concerns mapped fields whose value is null or was dropped.
  // Fields without a mapping follow SetApplyDefaultForUnmapped on the record mapping instead.
  for (const auto& [source, target, action] : aMappings) m->AddMapping(source, target, action)->SetApplyDefault(aApplyDefault);
  return m;
}

class RestructureEngines : public TzvRestructureFixture {};

} // namespace

TEST_F(RestructureEngines, EnginesAreFoundByClassNameAndUnknownOnesAreNamed) {
  auto* source = Build(u"Src", {{u"ID", F::zvtInt32}});
  auto* target = Build(u"Dst", {{u"ID", F::zvtInt32}});
  TzvOddRecordMapperDescriptor odd;
  // Restructure reports the unknown engine as a result code with a message, whereas CreateFor,
  // called directly below, throws an exception with the same code.
  EXPECT_EQ(Restructure(&odd, source, target), 15503);
  EXPECT_NE(Message.find("Unknown RecordMapper engine: \"TzvOddRecordMapperEngine\""), std::string::npos) << Message;

  TzvOddFieldMapperDescriptor oddField;
  // Both names refer to existing fields, so a missing field cannot be the cause of the failure and
  // the engine lookup is what gets tested.
  oddField.SetSourceName(u"ID");
  oddField.SetTargetName(u"ID");
  try {
    // The pointer would free the engine if creation unexpectedly succeeded. The next line then
    // reports the missing exception.
    TzvDescriptorPtr<TzvBaseFieldMapperEngine> e(TzvBaseFieldMapperEngine::CreateFor(&oddField, source, target));
    ADD_FAILURE() << "no failure";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), 15503);
    EXPECT_NE(zvStringToUtf8(e.Message()).find("Unknown FieldMapper engine: \"TzvOddFieldMapperEngine\""),
              std::string::npos);
  }
}

TEST_F(RestructureEngines, CreationFailsBeforeAnyRecordForMissingFieldsAndPairsWithoutRoutine) {
  auto* source = Build(u"Src", {{u"ID", F::zvtInt32}, {u"When", F::zvtDateTime}});
  auto* target = Build(u"Dst", {{u"ID", F::zvtInt32}, {u"Flag", F::zvtGuid}});
  // The When value is null and would need no conversion. The pair must fail all the same, which
  // shows that the routine is looked for when the engines are created and not when a value is
  // converted.
  Insert(source, {TzvRsValue::Of(int32_t(1)), TzvRsValue::Null()});
  struct TCase {
    const char16_t* Source;
    const char16_t* Target;
    TzvResult Code;
    std::vector<std::string> Parts;
  };
  // Parts holds pieces of the message rather than its full text, because field descriptions stand
  // between them.
  const std::vector<TCase> cases = {
      {u"ID", u"Nope", 10038, {" Field \"Nope\" not in target dictionary"}},
      {u"Nope", u"ID", 10038, {" Field \"Nope\" not in source dictionary"}},
      {u"When", u"Flag", 10002,
       {"\r\n\r\nNo valid Field Mapper available.\r\n\r\nSource Field: ", "\r\nTarget Field: "}},
  };
  for (const TCase& c : cases) {
    auto mapping = zvRsMapping({{c.Source, c.Target, A::dlaFail}});
    EXPECT_EQ(Restructure(mapping.get(), source, target), c.Code);
    for (const std::string& part : c.Parts) EXPECT_NE(Message.find(part), std::string::npos) << Message;
    // The empty target is also what lets the next case use the same two tables again.
    EXPECT_TRUE(Records(target).empty());
  }
}

TEST_F(RestructureEngines, UnmappedFieldsGetTheirDefaultOnlyWhenAskedAndAutoIncNumbersInSourceOrder) {
  auto* source = Build(u"Src", {{u"ID", F::zvtInt32}});
  // The IDs are out of order on purpose: numbering by key would give 10 the number 1, numbering by
  // record order gives it to 30.
  for (int32_t id : {30, 10, 20}) Insert(source, {TzvRsValue::Of(id)});
  for (bool apply : {true, false}) {
    const TzvString name = apply ? u"DstA" : u"DstB";
    auto* target = Build(name, {{u"ID", F::zvtInt32},
                                {u"Added", F::zvtInt32, 0, 0, 0, TzvVariant(int32_t(7))},
                                {u"Seq", F::zvtAutoInc}});
    // Added and Seq are left without a mapping, so what they receive depends on the setting in the
    // next line alone.
    auto mapping = zvRsMapping({{u"ID", u"ID", A::dlaFail}});
    mapping->SetApplyDefaultForUnmapped(apply);
    ASSERT_EQ(Restructure(mapping.get(), source, target), 0) << Message;
    std::vector<std::string> rows;
    for (const auto& r : Records(target))
      rows.push_back(zvRsText(ValueOf(target, r, 0)) + "/" + zvRsText(ValueOf(target, r, 1)) + "/" +
                     zvRsText(ValueOf(target, r, 2)));
    // Source order is the record order (30, 10, 20): numbers follow it.
    if (apply)
      EXPECT_EQ(rows, (std::vector<std::string>{"30/7/1", "10/7/2", "20/7/3"}));
    else
      EXPECT_EQ(rows, (std::vector<std::string>{"30/NULL/NULL", "10/NULL/NULL", "20/NULL/NULL"}));
    // The next number acts as the default of an auto-increment field. With defaults applied, three
    // records move the counter to 3; without them no number is drawn and it stays at 0.
    EXPECT_EQ(target->sbcAutoIncGet(), apply ? 3u : 0u);
  }
}

TEST_F(RestructureEngines, AnAutoIncMappedFromAnAutoIncKeepsItsValuesAndTheCounterEndsAtTheLargerOne) {
  auto* source = Build(u"Src", {{u"ID", F::zvtInt32}, {u"Seq", F::zvtAutoInc}});
  // The values fall from 9 to 5, so fresh numbering, which would give 1 and 2, cannot be mistaken
  // for copying.
  Insert(source, {TzvRsValue::Of(int32_t(1)), TzvRsValue::Of(uint32_t(9))});
  Insert(source, {TzvRsValue::Of(int32_t(2)), TzvRsValue::Of(uint32_t(5))});
  // The source counter above the highest value copied, then below it.
  for (uint32_t counter : {20u, 3u}) {
    // The counter is set after the inserts so that it can also lie below the values already
    // stored, as 3 does below 9.
    ASSERT_EQ(source->AutoIncSet(counter), 0);
    auto* target = Build(counter == 20 ? u"DstA" : u"DstB", {{u"ID", F::zvtInt32}, {u"Seq", F::zvtAutoInc}});
    auto mapping = zvRsMapping({{u"ID", u"ID", A::dlaFail}, {u"Seq", u"Seq", A::dlaFail}}, true);
    ASSERT_EQ(Restructure(mapping.get(), source, target), 0) << Message;
    std::vector<std::string> seq;
    for (const auto& r : Records(target)) seq.push_back(zvRsText(ValueOf(target, r, 1)));
    EXPECT_EQ(seq, (std::vector<std::string>{"9", "5"}));
    // With the source counter at 20 the target ends at max(20, 9) = 20, with 3 at max(3, 9) = 9.
    // Taking over the lower counter as it is would let later inserts repeat the copied numbers.
    EXPECT_EQ(target->sbcAutoIncGet(), std::max(counter, 9u));
  }
}

TEST_F(RestructureEngines, NumberingPastTheUnsigned32BitRangeIsAnOverflow) {
  auto* source = Build(u"Src", {{u"ID", F::zvtInt32}, {u"Big", F::zvtInt64}});
  // 4294967295 is the largest unsigned 32-bit value, so copying the first record leaves the
  // counter no room for a further number.
  Insert(source, {TzvRsValue::Of(int32_t(1)), TzvRsValue::Of(int64_t(4294967295LL))});
  Insert(source, {TzvRsValue::Of(int32_t(2)), TzvRsValue::Null()});
  auto* target = Build(u"Dst", {{u"ID", F::zvtInt32}, {u"Seq", F::zvtAutoInc}});
  // The default must be applied for this test to work: the null in the second record then asks for
  // the next number, 4294967296, which does not fit. Without the flag the null would simply stay
  // null.
  auto mapping = zvRsMapping({{u"ID", u"ID", A::dlaFail}, {u"Big", u"Seq", A::dlaFail}}, true);
  EXPECT_EQ(Restructure(mapping.get(), source, target), zvrcUnexpectedException);
  EXPECT_NE(Message.find("EIntOverflow"), std::string::npos) << Message;
  // The first record converted without trouble, yet it must not remain either: the failure of the
  // second leaves the target empty.
  EXPECT_TRUE(Records(target).empty());
}

TEST_F(RestructureEngines, NullSourcesAndDlaNullFailuresTakeTheDefaultOrNullAndGoOn) {
  auto* source = Build(u"Src", {{u"ID", F::zvtInt32}, {u"Big", F::zvtInt32}});
  // The three records are the three paths: 300 exceeds the byte range of 0 to 255, the second
  // value is null, and 4 fits.
  Insert(source, {TzvRsValue::Of(int32_t(1)), TzvRsValue::Of(int32_t(300))});
  Insert(source, {TzvRsValue::Of(int32_t(2)), TzvRsValue::Null()});
  Insert(source, {TzvRsValue::Of(int32_t(3)), TzvRsValue::Of(int32_t(4))});
  for (bool applyDefault : {true, false}) {
    auto* target = Build(applyDefault ? u"DstA" : u"DstB",
                         {{u"ID", F::zvtInt32}, {u"Small", F::zvtByte, 0, 0, 0, TzvVariant(int32_t(99))}});
    // dlaNull turns the failed conversion of 300 into a null, which is then treated like the null
    // source: it becomes 99 when the default applies and stays null otherwise. The run itself ends
    // with 0.
    auto mapping = zvRsMapping({{u"ID", u"ID", A::dlaFail}, {u"Big", u"Small", A::dlaNull}}, applyDefault);
    ASSERT_EQ(Restructure(mapping.get(), source, target), 0) << Message;
    std::vector<std::string> values;
    for (const auto& r : Records(target)) values.push_back(zvRsText(ValueOf(target, r, 1)));
    if (applyDefault)
      EXPECT_EQ(values, (std::vector<std::string>{"99", "99", "4"}));
    else
      EXPECT_EQ(values, (std::vector<std::string>{"NULL", "NULL", "4"}));
  }
}

TEST_F(RestructureEngines, AValueThatDoesNotFitFailsWithTheFieldsTheValueTheTableAndTheKey) {
  auto* source = Build(u"Src", {{u"ID", F::zvtInt32}, {u"Big", F::zvtInt32}, {u"Text", F::zvtWideString, 300}});
  const std::u16string longText(300, u'x');
  Insert(source, {TzvRsValue::Of(int32_t(41)), TzvRsValue::Of(int32_t(300)), TzvRsValue::Of(TzvString(u"it's"))});
  auto* target = Build(u"Dst", {{u"ID", F::zvtInt32}, {u"Small", F::zvtByte}, {u"Text", F::zvtWideString, 3}});
  // Text is left out of this mapping, so Small is the one field that can fail and the message must
  // show its value, 300.
  auto mapping = zvRsMapping({{u"ID", u"ID", A::dlaFail}, {u"Big", u"Small", A::dlaFail}});
  ASSERT_EQ(Restructure(mapping.get(), source, target), 10002);
  for (const char* part : {"\r\n\r\nSource Field: ", "\r\nTarget Field: ", "\r\nSource Value: 300",
                           "\r\n\r\nSource Table: ", "\r\nSource Key (Index: ByID): "})
    EXPECT_NE(Message.find(part), std::string::npos) << part << " in " << Message;
  // The search for the key starts at the "Source Key" line, so a 41 earlier in the message does
  // not count. If that line were missing, the search would start past the end and fail as well.
  EXPECT_NE(Message.find("41", Message.find("Source Key")), std::string::npos) << Message;

  // Text values are quoted with inner quotes doubled; long ones are cut at 256 characters.
  auto text = zvRsMapping({{u"ID", u"ID", A::dlaFail}, {u"Text", u"Text", A::dlaFail}});
  // "it's" has four characters and the target holds three, so dlaFail refuses it.
  ASSERT_EQ(Restructure(text.get(), source, target), 10002);
  EXPECT_NE(Message.find("Source Value: 'it''s'"), std::string::npos) << Message;
  // The last argument builds the table without the ByID index, which the check at the end of this
  // test depends on.
  auto* longSource = Build(u"Long", {{u"ID", F::zvtInt32}, {u"Text", F::zvtWideString, 300}}, false);
  Insert(longSource, {TzvRsValue::Of(int32_t(1)), TzvRsValue::Of(TzvString(longText))});
  ASSERT_EQ(Restructure(text.get(), longSource, target), 10002);
  const size_t at = Message.find("Source Value: '");
  ASSERT_NE(at, std::string::npos) << Message;
  // The 14 skips "Source Value: ". The cut at 256 counts the opening quote, so 255 characters of
  // text remain, and the three dots take the place of the closing quote: 1 + 255 + 3 = 259.
  EXPECT_EQ(Message.substr(at + 14, 259), "'" + std::string(255, 'x') + "...");
  // Without an identifying index there is no key line.
  EXPECT_EQ(Message.find("Source Key"), std::string::npos);
}

TEST_F(RestructureEngines, DataOfAPasswordProtectedTableStaysOutOfTheMessage) {
  // The table is built with an index and a password. Leaving out the index would drop the key line
  // anyway, and the check for 12345 would prove nothing.
  auto* source = Build(u"Secret", {{u"ID", F::zvtInt32}, {u"Big", F::zvtInt32}}, true, u"pw");
  Insert(source, {TzvRsValue::Of(int32_t(12345)), TzvRsValue::Of(int32_t(777))});
  auto* target = Build(u"Dst", {{u"ID", F::zvtInt32}, {u"Small", F::zvtByte}});
  auto mapping = zvRsMapping({{u"ID", u"ID", A::dlaFail}, {u"Big", u"Small", A::dlaFail}});
  ASSERT_EQ(Restructure(mapping.get(), source, target), 10002);
  EXPECT_NE(Message.find("Source Value: [hidden]"), std::string::npos) << Message;
  // Hiding the value is not enough, because the key line would reveal data of the same record.
  // Both numbers are therefore searched for in the whole message.
  EXPECT_EQ(Message.find("777"), std::string::npos) << Message;
  EXPECT_EQ(Message.find("12345"), std::string::npos) << Message;
}

TEST_F(RestructureEngines, OnlyOneSpecialMapperClassPerFieldType) {
  EXPECT_TRUE(TzvBaseFieldMapperEngine::HasSpecialMapper(F::zvtAutoInc));
  EXPECT_FALSE(TzvBaseFieldMapperEngine::HasSpecialMapper(F::zvtInt32));
  // Registering the class that already holds the entry is accepted, so repeated registration does
  // no harm.
  EXPECT_NO_THROW(
      TzvBaseFieldMapperEngine::RegisterSpecialMapper(&TzvFieldMapperEngineAutoInc::zvClassInfo, F::zvtAutoInc));
  try {
    // A different class for the same field type is refused with an exception, and the existing
    // entry stays in place.
    TzvBaseFieldMapperEngine::RegisterSpecialMapper(&TzvOtherSpecialEngine::zvClassInfo, F::zvtAutoInc);
    ADD_FAILURE() << "a second class was accepted";
  } catch (const EzvBaseFieldMapperEngineException& e) {
    EXPECT_EQ(zvStringToUtf8(e.ErrorString()), "A special Field Mapper has already been registered for this FieldType");
  }
  // Unregistering another class leaves the entry alone.
  TzvBaseFieldMapperEngine::UnregisterSpecialMapper(&TzvOtherSpecialEngine::zvClassInfo, F::zvtAutoInc);
  // The registry is reached through static calls and outlives this test. Losing the entry here
  // would also affect auto-increment tests that run later in the same process.
  EXPECT_TRUE(TzvBaseFieldMapperEngine::HasSpecialMapper(F::zvtAutoInc));
}

TEST_F(RestructureEngines, TheConversionTableHoldsAll539PairsWithTheBlobCells) {
  int32_t registered = 0;
  // The loops try 32 by 32 = 1024 pairs of type numbers. A pair counts once however many mappers
  // it has, so the total is the number of convertible pairs.
  for (int s = 0; s < 32; ++s)
    for (int t = 0; t < 32; ++t) registered += TzvBaseFieldMapper::RegisteredCount(F(s), F(t)) > 0 ? 1 : 0;
  // The total also guards against a pair that is registered but absent from the conversion table,
  // which the loop below would not visit.
  EXPECT_EQ(registered, 539);
  for (const TzvTableRow& row : zvConversionTable())
    for (F target : row.Targets) {
      // Exactly one mapper is required per listed pair. The check stops the test on a mismatch, so
      // the next line does not ask for entry 0 of an empty pair.
      ASSERT_EQ(TzvBaseFieldMapper::RegisteredCount(row.Source, target), 1)
          << int(row.Source) << " > " << int(target);
      // The class name is compared too, since a pair registered with the wrong converter would
      // still pass both counts.
      EXPECT_EQ(TzvBaseFieldMapper::Registered(row.Source, target, 0)->Name(), row.Class)
          << int(row.Source) << " > " << int(target);
    }
}

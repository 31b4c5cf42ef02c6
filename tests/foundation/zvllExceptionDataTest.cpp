/*
 * Tests a tree of named, typed values that travels with an exception, in its readable dump and in
 * its Base64 stream form. The main path builds a tree through Add calls, encodes it, decodes the
 * text and compares dumps, while hand-made byte strings feed the decoder damaged input. Objects
 * describe themselves through a callback that fills a container, which is where cycles, exclusions
 * and contexts come in. The last group installs process-wide hooks through a scoped helper and
 * checks how exceptions take encoded data out of their message.
 */
#include "zvllExceptionData.h"
#include "zvllFormatSettingsGuard.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "zvllBase64.h"
#include "zvllStreams.h"
#include "zvllStringList.h"

// Test objects live outside the anonymous namespace so that their class names read plainly in a dump.
class TEdTestDescribed : public TzvObject, public IzvExceptionData {
public:
  // Lets a test decide what the object reports. It runs while AddObjectValue is still working, so
  // a Fill that adds further objects recurses into their Fill; left empty, the object adds
  // nothing.
  std::function<void(IzvExceptionDataContainer*, void*)> Fill;
  void GetExceptionData(IzvExceptionDataContainer* aContainer, void* aContext) override {
    if (Fill) Fill(aContainer, aContext);
  }
};

// Does not implement IzvExceptionData, so a container can show nothing but its class name.
class TEdTestPlain : public TzvObject {};

namespace {

// Root "ExceptionData" holding one value of each kind: S "abc", I 300, B True, F 1.5, V Int32 7 and container C with
// X "y"; stream version 47500. The bytes were laid out by hand from the typed value encoding.
const char16_t* const cGoldenTree =
    u"BwNFRFYEjLkAAAIFBg1FeGNlcHRpb25EYXRhAQIABgFTBgNhYmMCAQYBSQMsAQICBgFCCQIDBgFGBQAAAAAAAADA/z8CBAYBVgIHAgUGAUMBAgAG"
    u"AVgGAXkAAA==";

// Each level is indented by two more blanks. The integer is followed by its hexadecimal form with
// at least eight digits, so 300 becomes $0000012C.
const char16_t* const cGoldenDump = u"ExceptionData:\r\n"
                                    u"  S: abc\r\n"
                                    u"  I: 300 ($0000012C)\r\n"
                                    u"  B: True\r\n"
                                    u"  F: 1.5\r\n"
                                    u"  V: 7\r\n"
                                    u"  C:\r\n"
                                    u"    X: y\r\n";

// The order of the calls is the order in the stream and in the dump, so it has to agree with both
// constants above.
TzvRef<IzvExceptionDataContainer> GoldenTree() {
  auto root = zvCreateExceptionDataContainer(u"ExceptionData", nullptr);
  root->AddStringValue(u"S", u"abc");
  root->AddIntegerValue(u"I", 300);
  root->AddBooleanValue(u"B", true);
  root->AddFloatValue(u"F", 1.5);
  root->AddVariantValue(u"V", TzvVariant(int32_t(7)));
  // AddContainer returns the new child, already attached to the root, so the value added here
  // becomes part of the tree.
  root->AddContainer(u"C")->AddStringValue(u"X", u"y");
  return root;
}

// Base64 text is plain ASCII, so converting it from the Windows code page changes nothing.
TzvString ToBase64(const TzvAnsiString& aBytes) {
  return zvWin1252ToString(StrTobase64(aBytes));
}

// Stream fixtures: "EDV"-style header with a chosen identifier and version 1, then aBody.
TzvAnsiString Header(const char* aIdent) {
  // The length byte is fixed at 3, so aIdent must have exactly three characters. The byte strings
  // are built with explicit lengths because some fixtures contain zero bytes.
  return TzvAnsiString("\x07\x03", 2) + aIdent + TzvAnsiString("\x02\x01", 2);
}
// A string value named "n" holding "v".
const TzvAnsiString cStringValue("\x02\x00\x06\x01n\x06\x01v", 8);

// Returns 0 when the text is accepted, so an unexpected success shows up as a wrong code.
// Exceptions of other types pass through and fail the test.
TzvResult DecodeError(const TzvString& aText) {
  try {
    zvDecodeExceptionDataValue(aText);
  } catch (const EzvBaseException& e) {
    return e.ErrorCode();
  }
  return 0;
}

// Installs the hooks for one test and puts back whatever was installed before.
class THooksInstalled {
public:
  // The current hooks are saved in the initializer, which runs before the body installs the new
  // ones. The other order would save the hooks just installed and leave them in place for later
  // tests.
  THooksInstalled() : fSaved(zvGetExceptionDataHooks()) { zvInstallExceptionDataHooks(); }
  ~THooksInstalled() { zvSetExceptionDataHooks(fSaved); }

private:
  const TzvExceptionDataHooks* fSaved;
};

TzvString DumpOf(const TzvRef<IzvExceptionDataValue>& aValue) {
  return aValue->ToString();
}

// ---------------------------------------------------------------------------------------------------------------

TEST(ExceptionDataStream, TreeOfAllKindsEncodesToGoldenTextAndDecodesToSameDump) {
  // The dump formats 1.5 through the format settings, so the guard has to be in place before the
  // first ToString and stay until the test ends.
  const TzvDefaultFormatSettingsGuard invariant;
  auto tree = GoldenTree();
  EXPECT_EQ(tree->ToString(), cGoldenDump);
  // The stream version is part of the encoded bytes, so the constant matches only when 47500 is
  // passed.
  EXPECT_EQ(tree->Encode(47500), cGoldenTree);

  auto decoded = zvDecodeExceptionDataValue(cGoldenTree);
  EXPECT_EQ(decoded->ValueType(), TzvExceptionDataValueType::edvtContainer);
  EXPECT_EQ(DumpOf(decoded), cGoldenDump);
  // Encoding the decoded tree again gives the same text.
  EXPECT_EQ(decoded->Encode(47500), cGoldenTree);

  auto c = decoded->AsContainer();
  ASSERT_EQ(c->ValueCount(), 6);
  EXPECT_EQ(c->Values(1)->AsInteger(), 300);
  EXPECT_EQ(c->Values(3)->AsFloat(), 1.5);
  EXPECT_EQ(c->Values(5)->AsContainer()->Values(0)->AsString(), u"y");
  // The six values have the indexes 0 to 5, and the first index past the end raises.
  EXPECT_THROW(c->Values(6), EListError);
}

TEST(ExceptionDataStream, VariantKindsSurviveTheStream) {
  struct Case {
    const char* name;
    TzvVariant value;
    // The type expected after decoding. The large integer is 2 to the power of 40, which does not
    // fit 32 bits and must return as a 64-bit value. Currency counts in ten-thousandths, so 15000
    // stands for 1.5.
    TzvVarType readBack;
  } cases[] = {
      {"Empty", TzvVariant(), zvVarEmpty},
      {"Null", TzvVariant::Null(), zvVarNull},
      {"Int64 large", TzvVariant(int64_t(1) << 40), zvVarInt64},
      {"Single", TzvVariant(0.5f), zvVarSingle},
      {"Currency", TzvVariant::Currency(15000), zvVarCurrency},
      {"Date", TzvVariant::Date(45000.25), zvVarDate},
      {"Boolean", TzvVariant(false), zvVarBoolean},
      {"Text", TzvVariant(u"it's \u65E5"), zvVarOleStr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = zvCreateExceptionDataContainer(u"R", nullptr);
    root->AddVariantValue(u"v", c.value);
    auto decoded = zvDecodeExceptionDataValue(root->Encode(47500))->AsContainer();
    const TzvVariant back = decoded->Values(0)->AsVariant();
    EXPECT_EQ(back.VarType(), c.readBack);
    // The type alone would not reveal a changed value, so the dumps are compared as well.
    EXPECT_EQ(DumpOf(decoded), root->ToString());
  }
}

TEST(ExceptionDataStream, IdentifierIsComparedWithoutCase) {
  // A lower-case identifier is accepted, whereas a different one such as EDX is refused in
  // MalformedDataRaisesIncompatibleStream.
  auto value = zvDecodeExceptionDataValue(ToBase64(Header("edv") + cStringValue));
  EXPECT_EQ(value->ValueType(), TzvExceptionDataValueType::edvtString);
  EXPECT_EQ(value->Name(), u"n");
  EXPECT_EQ(value->AsString(), u"v");
}

TEST(ExceptionDataStream, MalformedDataRaisesIncompatibleStream) {
  // Containers nested one deeper than accepted.
  TzvAnsiString deep = Header("EDV");
  // The <= opens one container more than the limit. The literal is split before the c because a
  // hexadecimal escape takes in all hexadecimal digits that follow, and \x01c would be read as a
  // single number.
  for (int i = 0; i <= zvExceptionDataMaxDepth; ++i)
    deep += TzvAnsiString("\x02\x05\x06\x01"
                          "c\x01",
                          6);
  for (int i = 0; i <= zvExceptionDataMaxDepth; ++i)
    deep += TzvAnsiString(1, '\0');
  // Nesting at the limit still reads.
  TzvAnsiString limit = Header("EDV");
  // Opens exactly as many containers as the limit allows. Each needs its own closing zero byte,
  // which the next loop adds.
  for (int i = 0; i < zvExceptionDataMaxDepth; ++i)
    limit += TzvAnsiString("\x02\x05\x06\x01"
                           "c\x01",
                           6);
  for (int i = 0; i < zvExceptionDataMaxDepth; ++i)
    limit += TzvAnsiString(1, '\0');
  EXPECT_NO_THROW(zvDecodeExceptionDataValue(ToBase64(limit)));

  // The header has 7 bytes and the value 8, and these 15 bytes give 20 characters without padding.
  // One character less is no longer a multiple of four.
  const TzvString full = ToBase64(Header("EDV") + cStringValue);
  // Each case breaks one rule of the stream. The truncated one keeps 12 of 15 bytes and so ends
  // after the name, before the payload; another claims a string length of 2147483647 that the data
  // cannot supply.
  struct Case {
    const char* name;
    TzvString text;
  } cases[] = {
      {"other identifier", ToBase64(Header("EDX") + cStringValue)},
      {"type id 6", ToBase64(Header("EDV") + TzvAnsiString("\x02\x06\x06\x01n\x06\x01v", 8))},
      {"negative type id", ToBase64(Header("EDV") + TzvAnsiString("\x02\xFF\x06\x01n\x06\x01v", 8))},
      {"string length past the end",
       ToBase64(Header("EDV") + TzvAnsiString("\x02\x00\x06\x01n\x0C\xFF\xFF\xFF\x7F", 10))},
      {"truncated value", ToBase64((Header("EDV") + cStringValue).substr(0, 12))},
      {"container without end", ToBase64(Header("EDV") +
                                         TzvAnsiString("\x02\x05\x06\x01"
                                                       "c\x01",
                                                       6) +
                                         cStringValue)},
      {"wrong payload tag", ToBase64(Header("EDV") + TzvAnsiString("\x02\x02\x06\x01n\x06\x01v", 8))},
      {"nesting too deep", ToBase64(deep)},
      {"illegal Base64 length", full.substr(0, full.size() - 1)},
      {"empty text", u""},
      {"non-ASCII text", u"\u00E9\u00E9\u00E9\u00E9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Damage to the Base64 text and damage to the bytes inside it give the same code, so a caller
    // has one error to handle.
    EXPECT_EQ(DecodeError(c.text), zvrcIncompatibleStream);
  }
}

// ---------------------------------------------------------------------------------------------------------------

TEST(ExceptionDataObjects, ObjectDescribedTwoLevelsUpIsOmitted) {
  // A describes B, B describes C, and C points back to both. Without a check of the ancestors, the
  // nested AddObjectValue calls would go on without end.
  TEdTestDescribed a, b, c;
  a.Fill = [&](IzvExceptionDataContainer* aC, void*) { aC->AddObjectValue(u"B", &b); };
  b.Fill = [&](IzvExceptionDataContainer* aC, void*) { aC->AddObjectValue(u"C", &c); };
  // The steps in the expected text are counted from the container of C: B is its parent at 1 step
  // and A lies 2 steps up.
  c.Fill = [&](IzvExceptionDataContainer* aC, void*) {
    aC->AddObjectValue(u"BackToA", &a);
    aC->AddObjectValue(u"BackToB", &b);
  };
  auto root = zvCreateExceptionDataContainer(u"ExceptionData", nullptr);
  root->AddObjectValue(u"A", &a);
  EXPECT_EQ(root->ToString(),
            u"ExceptionData:\r\n"
            u"  A:\r\n"
            u"    B:\r\n"
            u"      C:\r\n"
            u"        BackToA: [Omitted to prevent cycle. Object already present 2 step up in history.]\r\n"
            u"        BackToB: [Omitted to prevent cycle. Object already present 1 step up in history.]\r\n");
  auto aContainer = root->Values(0)->AsContainer();
  // The container keeps the address of the object it describes.
  EXPECT_EQ(aContainer->ForObject(), &a);
}

TEST(ExceptionDataObjects, ExcludedObjectsContextAndPlainObjects) {
  TEdTestDescribed described;
  TEdTestPlain excluded, plain;
  void* seenContext = nullptr;
  int context = 0;
  described.Fill = [&](IzvExceptionDataContainer* aC, void* aContext) {
    seenContext = aContext;
    // The exclusion list was given to the root, but this object is added one level below, so
    // nested containers must honour it too. The entry stays in the dump as a marker without the
    // object's class name.
    aC->AddObjectValue(u"Engine", &excluded);
    aC->AddObjectValue(u"Other", &plain);
    // A null object adds nothing; the expected dump has no line for it.
    aC->AddObjectValue(u"Nothing", nullptr);
  };
  auto root = zvCreateExceptionDataContainer(u"ExceptionData", nullptr, {&excluded});
  root->AddObjectValue(u"Obj", &described, &context);
  // The third argument of AddObjectValue reaches GetExceptionData as the same pointer.
  EXPECT_EQ(seenContext, &context);
  EXPECT_EQ(root->ToString(), u"ExceptionData:\r\n"
                              u"  Obj:\r\n"
                              u"    Engine: [Excluded]\r\n"
                              u"    Other: TEdTestPlain\r\n");
}

TEST(ExceptionDataObjects, StringListLinesBecomeNamedValues) {
  // The first equals sign separates name and value, so "Key=a=b" gives the value "a=b". A line
  // with no name in front of the sign, or with no sign at all, is named after its index in the
  // list, hence [1] and [2].
  TzvStringList list;
  list.Add(u"Table=Customers");
  list.Add(u"=leading");
  list.Add(u"no separator");
  list.Add(u"Key=a=b");
  auto root = zvCreateExceptionDataContainer(u"ExceptionData", nullptr);
  root->AddObjectValue(u"List", &list);
  EXPECT_EQ(root->ToString(), u"ExceptionData:\r\n"
                              u"  List:\r\n"
                              u"    Table: Customers\r\n"
                              u"    [1]: leading\r\n"
                              u"    [2]: no separator\r\n"
                              u"    Key: a=b\r\n");
}

// ---------------------------------------------------------------------------------------------------------------

TEST(ExceptionDataDump, IntegerForms) {
  // Values from 0 to 4294967295 are shown with 8 hexadecimal digits. The others get 16 digits and
  // their two 32-bit halves, the upper one signed and the lower one unsigned: 4294967296 is 1:0,
  // and -1 is -1:4294967295.
  struct Case {
    int64_t value;
    TzvString text;
  } cases[] = {
      {0, u"0 ($00000000)"},
      {300, u"300 ($0000012C)"},
      {4294967295LL, u"4294967295 ($FFFFFFFF)"},
      {4294967296LL, u"4294967296 ($0000000100000000, 1:0)"},
      {-1, u"-1 ($FFFFFFFFFFFFFFFF, -1:4294967295)"},
      {std::numeric_limits<int64_t>::min(), u"-9223372036854775808 ($8000000000000000, -2147483648:0)"},
  };
  for (const auto& c : cases) {
    auto root = zvCreateExceptionDataContainer(u"R", nullptr);
    root->AddIntegerValue(u"i", c.value);
    EXPECT_EQ(root->Values(0)->AsString(), c.text);
    EXPECT_EQ(root->ToString(), u"R:\r\n  i: " + c.text + u"\r\n");
  }
  auto root = zvCreateExceptionDataContainer(u"R", nullptr);
  // The value has to be widened as unsigned; taken as a signed 32-bit number it would appear as
  // -1.
  root->AddUnsignedValue(u"u", 0xFFFFFFFFu);
  EXPECT_EQ(root->Values(0)->ValueType(), TzvExceptionDataValueType::edvtInteger);
  EXPECT_EQ(root->Values(0)->AsString(), u"4294967295 ($FFFFFFFF)");
}

TEST(ExceptionDataDump, VariantForms) {
  const TzvVariantBcdRoutines saved = zvGetVariantBcdRoutines();
  // Empty routines make the conversion of the BCD value fail on purpose. The saved ones are put
  // back right after the dump and before the assertions, because a failing ASSERT leaves the
  // function at once.
  zvSetVariantBcdRoutines({});
  auto root = zvCreateExceptionDataContainer(u"R", nullptr);
  root->AddVariantValue(u"null", TzvVariant::Null());
  root->AddVariantValue(u"empty", TzvVariant());
  root->AddVariantValue(u"wide", TzvVariant(u"it's"));
  root->AddVariantValue(u"ansi", TzvVariant::AnsiString("a'b"));
  root->AddVariantValue(u"int", TzvVariant(int16_t(-5)));
  root->AddVariantValue(u"bool", TzvVariant(true));
  root->AddVariantValue(u"bcd", TzvVariant::FmtBcd(TzvBytes{1, 2}));
  std::vector<TzvString> lines;
  // Dump belongs to the internal interface and hands over one line at a time, starting here at
  // indentation level 0. The first line is the heading of the root, so the seven values follow
  // from index 1.
  dynamic_cast<IzvExceptionDataValueInternal*>(root.Get())->Dump(0, [&](const TzvString& l) { lines.push_back(l); });
  zvSetVariantBcdRoutines(saved);

  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[1], u"  null: NULL");
  EXPECT_EQ(lines[2], u"  empty: EMPTY");
  // Text inside a variant is quoted, with inner quotes doubled, unlike a plain string value, which
  // is shown as it is.
  EXPECT_EQ(lines[3], u"  wide: 'it''s'");
  EXPECT_EQ(lines[4], u"  ansi: 'a''b'");
  EXPECT_EQ(lines[5], u"  int: -5");
  EXPECT_EQ(lines[6], u"  bool: True");
  // The failed conversion becomes part of the line instead of an exception out of Dump. The
  // message is not compared, but the size check below requires it not to be empty.
  EXPECT_EQ(lines[7].rfind(u"  bcd: [Error: ", 0), 0u);
  EXPECT_EQ(lines[7].back(), u']');
  EXPECT_GT(lines[7].size(), TzvString(u"  bcd: [Error: ]").size());
}

TEST(ExceptionDataDump, MultiLineStringsAreIndented) {
  const TzvDefaultFormatSettingsGuard invariant;
  auto root = zvCreateExceptionDataContainer(u"R", nullptr);
  // CR LF and a lone LF both separate lines, and the dump joins them with CR LF. A text of several
  // lines moves below its name, one level deeper.
  root->AddStringValue(u"sql", u"SELECT *\r\nFROM t\nWHERE x");
  // A line break at the end does not count as a second line, so the text stays next to its name.
  root->AddStringValue(u"one", u"single\r\n");
  root->AddStringValue(u"blank", u"");
  root->AddFloatValue(u"f", 0.1);
  EXPECT_EQ(root->ToString(), u"R:\r\n"
                              u"  sql:\r\n"
                              u"    SELECT *\r\n"
                              u"    FROM t\r\n"
                              u"    WHERE x\r\n"
                              u"  one: single\r\n"
                              u"  blank: \r\n"
                              u"  f: 0.1\r\n");
}

// ---------------------------------------------------------------------------------------------------------------

TEST(ExceptionDataValues, UnsupportedConversionsRaise12289) {
  auto root = zvCreateExceptionDataContainer(u"R", nullptr);
  root->AddStringValue(u"s", u"x");
  try {
    // Conversions that a kind of value does not offer raise an error that names the method. The
    // wording is "by" here and "for" in the AsContainer case, and both texts are compared exactly.
    root->AsVariant();
    FAIL() << "AsVariant of a container must raise";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcCapabilityNotSupported);
    EXPECT_EQ(e.ErrorString(), u"AsVariant not supported by TzvExceptionDataBaseValue");
  }
  try {
    root->Values(0)->AsContainer();
    FAIL() << "AsContainer of a string value must raise";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcCapabilityNotSupported);
    EXPECT_EQ(e.ErrorString(), u"AsContainer not supported for TzvExceptionDataBaseValue");
  }
  EXPECT_THROW(root->AsString(), EzvBaseException);
}

TEST(ExceptionDataValues, BaseConversionsGoThroughTheVariant) {
  const TzvDefaultFormatSettingsGuard invariant;
  auto root = zvCreateExceptionDataContainer(u"R", nullptr);
  // Conversions that a kind does not define itself use its variant form: the text "42" becomes the
  // number 42, and the currency 25000 becomes 25000/10000 = 2.5.
  root->AddStringValue(u"num", u"42");
  root->AddBooleanValue(u"b", true);
  root->AddVariantValue(u"cur", TzvVariant::Currency(25000));
  root->AddStringValue(u"word", u"abc");
  EXPECT_EQ(root->Values(0)->AsInteger(), 42);
  // True converts to -1, as a variant Boolean does, not to 1.
  EXPECT_EQ(root->Values(1)->AsInteger(), -1);
  EXPECT_EQ(root->Values(2)->AsFloat(), 2.5);
  EXPECT_EQ(root->Values(2)->AsString(), u"2.5");
  // Text that is no number raises a conversion error, which is distinct from the unsupported
  // capability above.
  EXPECT_THROW(root->Values(3)->AsInteger(), EConvertError);
}

TEST(ExceptionDataValues, ChildOutlivingItsContainerLosesItsParent) {
  TzvRef<IzvExceptionDataContainer> child;
  {
    auto root = zvCreateExceptionDataContainer(u"R", nullptr);
    // This reference keeps the child alive after the root is released at the end of the block. The
    // root must then clear the child's link to it, or the check of ancestors in AddObjectValue
    // would follow a dead pointer.
    child = root->AddContainer(u"C");
    EXPECT_NE(dynamic_cast<IzvExceptionDataValueInternal*>(child.Get())->Parent(), nullptr);
  }
  EXPECT_EQ(dynamic_cast<IzvExceptionDataValueInternal*>(child.Get())->Parent(), nullptr);
  TEdTestPlain plain;
  child->AddObjectValue(u"p", &plain); // walks no freed ancestor
  EXPECT_EQ(child->ValueCount(), 1);
}

// ---------------------------------------------------------------------------------------------------------------

TEST(ExceptionDataException, EncodedDataInAMessageIsDecodedAndRemovedFromCustomInfos) {
  const TzvDefaultFormatSettingsGuard invariant;
  // The hooks must be installed before the exception is created, because its constructor takes the
  // message apart and decodes the data.
  THooksInstalled hooks;
  const TzvString msg =
      u"Lock failed" + zveCustomInfo(u"Table", u"T1") + zveCustomInfo(u"$ExceptionData$", cGoldenTree);
  EzvBaseException e(15498, msg);
  EXPECT_EQ(e.ErrorString(), u"Lock failed");
  // The index -1 shows that the decoded entry has left the custom infos, while the ordinary entry
  // Table stays.
  EXPECT_EQ(e.CustomInfos().IndexOfName(u"$ExceptionData$"), -1);
  EXPECT_EQ(e.CustomInfos().Values(u"Table"), u"T1");
  IzvExceptionDataContainer* data = e.ExceptionData();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->ToString(), cGoldenDump);

  // Copies share the container.
  EzvBaseException copy(e);
  // The same pointer is expected, so a value added through one exception is visible through its
  // copy.
  EXPECT_EQ(copy.ExceptionData(), data);
}

TEST(ExceptionDataException, ContainerIsCreatedEmptyOnFirstAccess) {
  THooksInstalled hooks;
  EzvBaseException e(15498);
  // The first call creates the container and later calls return the same one, so the value added
  // through this pointer is still there when the exception is asked again.
  IzvExceptionDataContainer* data = e.ExceptionData();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->Name(), u"ExceptionData");
  EXPECT_EQ(data->ValueCount(), 0);
  EXPECT_EQ(e.ExceptionData(), data);
  data->AddStringValue(u"k", u"v");
  EXPECT_EQ(e.ExceptionData()->ValueCount(), 1);
}

TEST(ExceptionDataException, UnreadableDataStaysInCustomInfos) {
  THooksInstalled hooks;
  // The identifier EDX makes the decoder raise. That error must not leave the constructor of the
  // exception being built: the text is kept as an ordinary custom info, and ExceptionData starts
  // out empty.
  const TzvString bad = ToBase64(Header("EDX") + cStringValue);
  EzvBaseException e(15498, u"x" + zveCustomInfo(u"$ExceptionData$", bad));
  EXPECT_EQ(e.CustomInfos().Values(u"$ExceptionData$"), bad);
  EXPECT_EQ(e.ExceptionData()->ValueCount(), 0);
}

} // namespace

// The data dictionary: defaults, the checks before building (version upgrades), read-only state and copies; and its
// stream: golden byte streams of both layouts, version negotiation, reading every version, malformed streams and the
// class registrations the reader relies on.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zvllCommandLine.h"
#include "zvllConst.h"
#include "zvsdDataDictionary.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFileDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsdValidationDescriptor.h"

namespace {

// Each new dictionary gets a GUID of its own, and the tree layout writes it. The golden byte
// streams can match only when the dictionary carries this fixed one.
const TzvGuid cGuid = zvStringToGuid(u"{00112233-4455-6677-8899-AABBCCDDEEFF}");

// Returns the code raised by aAction, or 0 when it ends normally. aMessage is written only on an
// error, so an earlier text stays in it otherwise. Exceptions outside the EzvBaseException family
// pass through and fail the test.
TzvResult CodeOf(const std::function<void()>& aAction, TzvString* aMessage = nullptr) {
  try {
    aAction();
  } catch (const EzvBaseException& e) {
    if (aMessage != nullptr) *aMessage = e.Message();
    return e.ErrorCode();
  }
  return 0;
}

// Looks for a part of the message, because the full text may carry more around it, such as the
// name of the table.
bool HasText(const TzvString& aMessage, const TzvString& aText) {
  return aMessage.find(aText) != TzvString::npos;
}

using TBytes = std::vector<uint8_t>;

// Copies the bytes out, since the memory belongs to the stream and goes away with it at the end.
// The client version decides both the layout and the dictionary version that are written.
TBytes Write(TzvDataDictionary& aDictionary, int32_t aClientVersion) {
  TzvMemoryStream stream;
  aDictionary.WriteToStream(stream, aClientVersion);
  const auto* p = static_cast<const uint8_t*>(stream.Memory());
  return TBytes(p, p + stream.Size());
}

// Writing leaves the position at the end, so it is set back to 0 before reading. The base name is
// not part of the stream: the caller supplies it, and the default "T" shows up later in the full
// name "T:Lines:Notes".
void Read(TzvDataDictionary& aDictionary, const TBytes& aBytes, const TzvString& aBaseName = u"T") {
  TzvMemoryStream stream;
  if (!aBytes.empty()) stream.Write(aBytes.data(), static_cast<int32_t>(aBytes.size()));
  stream.SetPosition(0);
  aDictionary.ReadFromStream(stream, aBaseName);
}

// Takes two digits at a time and skips blanks and line breaks between the pairs: "07 5A" gives the
// bytes 7 and 90. A pair must not be split, since the second digit is read without a check for
// blanks.
TBytes FromHex(const char* aHex) {
  TBytes result;
  for (const char* p = aHex; *p != 0;) {
    if (*p == ' ' || *p == '\n') {
      ++p;
      continue;
    }
    result.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return result;
}

std::string ToHex(const TBytes& aBytes) {
  static const char* const cDigits = "0123456789ABCDEF";
  std::string result;
  for (size_t i = 0; i < aBytes.size(); ++i) {
    // Starts a new line after every 32 bytes, just like the golden constants, so that a difference
    // between two long streams is reported for the line in which it occurs.
    if (i > 0) result += (i % 32 == 0) ? '\n' : ' ';
    result += cDigits[aBytes[i] >> 4];
    result += cDigits[aBytes[i] & 15];
  }
  return result;
}

// Position of aNeedle in aHaystack (the first from aFrom); fails the test when absent.
size_t Find(const TBytes& aHaystack, const TBytes& aNeedle, size_t aFrom = 0) {
  auto it =
      std::search(aHaystack.begin() + static_cast<ptrdiff_t>(aFrom), aHaystack.end(), aNeedle.begin(), aNeedle.end());
  // The failure is recorded but the function goes on: for an absent needle it returns the size of
  // aHaystack.
  EXPECT_NE(it, aHaystack.end());
  return static_cast<size_t>(it - aHaystack.begin());
}

// The typed-value form of a short string: vaString, length, bytes.
TBytes Str(const std::string& aText) {
  // The length takes one byte, so this form suits texts of up to 255 characters: Str("idx") is 06
  // 03 followed by the three letters. Searching with the length included keeps "one" from matching
  // inside a longer name.
  TBytes result{0x06, static_cast<uint8_t>(aText.size())};
  result.insert(result.end(), aText.begin(), aText.end());
  return result;
}

// Takes the common base of the dictionary and of nested tables, so the tests fill both in the same
// way. The new descriptor belongs to the table; callers only use the pointer.
TzvFieldDescriptor* AddField(TzvBaseTableDescriptor& aTable, const TzvString& aName, TzvFieldType aType,
                             int32_t aUnits = 0, bool aRequired = false) {
  return aTable.FieldsDescriptor()->AddField(aName, TzvString(), aType, aUnits, 0, aRequired);
}

// Ident "Zorvane", Integer 3, "ZV!2", empty encryption engine name.
const char* const cTreeHeader = "07 07 5A 6F 72 76 61 6E 65 02 03 5A 56 21 32 12 00 00 00 00";
// The ident that opens the header and also closes the stream. It takes 9 bytes: the type, the
// length 7 and seven letters. Cutting 9 bytes from the end therefore removes exactly the closing
// mark.
const char* const cMarkHex = "07 07 5A 6F 72 76 61 6E 65";

// A new dictionary with the GUID above, written for the program's own version (tree layout, version 3).
const char* const cNewDictionaryTree =
    "07 07 5A 6F 72 76 61 6E 65 02 03 5A 56 21 32 12 00 00 00 00 07 10 53 74 72 65 61 6D 44 65 73 63\n"
    "72 69 70 74 6F 72 09 06 17 54 7A 76 42 61 73 65 53 74 72 65 61 6D 44 65 73 63 72 69 70 74 6F 72\n"
    "02 03 01 00 02 05 12 00 00 00 00 02 01 06 0B 73 77 35 7A 43 62 71 6B 6C 78 6F 07 0F 46 69 6C 65\n"
    "73 44 65 73 63 72 69 70 74 6F 72 09 06 12 54 7A 76 46 69 6C 65 73 44 65 73 63 72 69 70 74 6F 72\n"
    "02 03 01 00 02 04 12 00 00 00 00 02 01 02 01 06 11 54 7A 76 46 69 6C 65 44 65 73 63 72 69 70 74\n"
    "6F 72 12 00 00 00 00 02 03 01 00 02 07 12 00 00 00 00 02 01 06 12 44 61 74 61 2F 44 61 74 61 44\n"
    "69 63 74 20 46 69 6C 65 03 00 10 02 04 02 01 02 03 01 06 2C 24 47 55 49 44 3D 7B 30 30 31 31 32\n"
    "32 33 33 2D 34 34 35 35 2D 36 36 37 37 2D 38 38 39 39 2D 41 41 42 42 43 43 44 44 45 45 46 46 7D\n"
    "06 15 24 43 61 63 68 69 6E 67 53 74 61 74 65 3D 74 63 73 4E 6F 6E 65 00 02 00 12 00 00 00 00 02\n"
    "01 07 10 4C 6F 63 61 6C 65 44 65 73 63 72 69 70 74 6F 72 02 01 08 07 10 52 65 63 6F 72 64 44 65\n"
    "73 63 72 69 70 74 6F 72 09 06 17 54 7A 76 42 61 73 65 52 65 63 6F 72 64 44 65 73 63 72 69 70 74\n"
    "6F 72 02 03 01 00 02 06 12 00 00 00 00 02 02 06 0B 73 77 35 7A 43 62 71 6B 6C 78 6F 02 00 07 0E\n"
    "42 6C 6F 62 44 65 73 63 72 69 70 74 6F 72 08 07 10 46 69 65 6C 64 73 44 65 73 63 72 69 70 74 6F\n"
    "72 09 06 13 54 7A 76 46 69 65 6C 64 73 44 65 73 63 72 69 70 74 6F 72 02 03 01 00 02 01 12 00 00\n"
    "00 00 02 02 02 00 02 00 02 00 08 07 11 49 6E 64 69 63 65 73 44 65 73 63 72 69 70 74 6F 72 09 06\n"
    "18 54 7A 76 4D 61 69 6E 49 6E 64 69 63 65 73 44 65 73 63 72 69 70 74 6F 72 02 03 01 00 02 08 12\n"
    "00 00 00 00 02 01 06 0B 73 77 35 7A 43 62 71 6B 6C 78 6F 02 01 06 12 54 7A 76 49 6E 64 65 78 44\n"
    "65 73 63 72 69 70 74 6F 72 06 13 54 7A 76 52 65 66 4B 65 79 44 65 73 63 72 69 70 74 6F 72 06 17\n"
    "53 65 71 75 65 6E 74 69 61 6C 20 41 63 63 65 73 73 20 49 6E 64 65 78 02 00 02 03 01 00 02 09 12\n"
    "00 00 00 00 02 01 06 0B 73 77 35 7A 43 62 71 6B 6C 78 6F 06 17 53 65 71 75 65 6E 74 69 61 6C 20\n"
    "41 63 63 65 73 73 20 49 6E 64 65 78 08 02 03 01 00 02 0A 12 00 00 00 00 07 03 42 4B 44 02 01 08\n"
    "02 01 02 01 02 00 07 11 41 75 74 6F 49 6E 63 44 65 73 63 72 69 70 74 6F 72 08 07 15 43 75 73 74\n"
    "6F 6D 44 65 73 63 73 44 65 73 63 72 69 70 74 6F 72 09 06 18 54 7A 76 43 75 73 74 6F 6D 44 65 73\n"
    "63 73 44 65 73 63 72 69 70 74 6F 72 02 03 01 00 02 02 12 00 00 00 00 02 01 02 00 07 10 54 61 62\n"
    "6C 65 73 44 65 73 63 72 69 70 74 6F 72 09 06 13 54 7A 76 54 61 62 6C 65 73 44 65 73 63 72 69 70\n"
    "74 6F 72 02 03 01 00 02 03 12 00 00 00 00 02 01 02 00 07 09 43 75 72 72 65 6E 74 49 44 02 0A 07\n"
    "07 5A 6F 72 76 61 6E 65";

// The same dictionary for a client below 20000: old layout, version 2, flat lists, no custom strings.
const char* const cNewDictionaryOld =
    "07 07 5A 6F 72 76 61 6E 65 02 02 5A 56 21 32 12 00 00 00 00 06 0B 73 77 35 7A 43 62 71 6B 6C 78\n"
    "6F 06 0B 73 77 35 7A 43 62 71 6B 6C 78 6F 06 0B 73 77 35 7A 43 62 71 6B 6C 78 6F 07 10 52 65 63\n"
    "6F 72 64 44 65 73 63 72 69 70 74 6F 72 09 06 17 54 7A 76 42 61 73 65 52 65 63 6F 72 64 44 65 73\n"
    "63 72 69 70 74 6F 72 02 01 01 00 02 01 06 0B 73 77 35 7A 43 62 71 6B 6C 78 6F 07 0E 42 6C 6F 62\n"
    "44 65 73 63 72 69 70 74 6F 72 08 07 0E 46 69 6C 65 44 65 73 63 72 69 70 74 6F 72 02 01 06 11 54\n"
    "7A 76 46 69 6C 65 44 65 73 63 72 69 70 74 6F 72 12 00 00 00 00 02 00 02 01 01 00 02 01 06 12 44\n"
    "61 74 61 2F 44 61 74 61 44 69 63 74 20 46 69 6C 65 03 00 10 02 04 02 01 07 0F 46 69 65 6C 64 44\n"
    "65 73 63 72 69 70 74 6F 72 02 00 07 0F 49 6E 64 65 78 44 65 73 63 72 69 70 74 6F 72 02 01 06 12\n"
    "54 7A 76 49 6E 64 65 78 44 65 73 63 72 69 70 74 6F 72 06 13 54 7A 76 52 65 66 4B 65 79 44 65 73\n"
    "63 72 69 70 74 6F 72 06 17 53 65 71 75 65 6E 74 69 61 6C 20 41 63 63 65 73 73 20 49 6E 64 65 78\n"
    "02 00 02 01 01 00 02 01 06 0B 73 77 35 7A 43 62 71 6B 6C 78 6F 06 17 53 65 71 75 65 6E 74 69 61\n"
    "6C 20 41 63 63 65 73 73 20 49 6E 64 65 78 08 02 01 01 00 02 01 02 00 02 00 02 00 07 10 43 75 73\n"
    "74 6F 6D 44 65 73 63 72 69 70 74 6F 72 02 00 07 07 5A 6F 72 76 61 6E 65";

// Checks that aDictionary holds exactly the defaults of a new dictionary.
void ExpectNewDictionary(TzvDataDictionary& aDictionary) {
  // Also called after refused reads, to show that neither the old content nor a half-read one
  // remains. An ASSERT that fails in this helper leaves only the helper; the calling test goes on.
  EXPECT_EQ(aDictionary.Version(), 3);
  EXPECT_EQ(aDictionary.HeaderSignature(), zvcHeaderSignatureV2);
  EXPECT_TRUE(aDictionary.EncryptionEngine().empty());
  EXPECT_TRUE(aDictionary.BaseName().empty());
  EXPECT_FALSE(aDictionary.MissingInformation());
  EXPECT_FALSE(aDictionary.HasCustomStrings());
  ASSERT_NE(aDictionary.StreamDescriptor(), nullptr);
  EXPECT_EQ(aDictionary.StreamDescriptor()->ClassName(), u"TzvBaseStreamDescriptor");
  ASSERT_NE(aDictionary.RecordDescriptor(), nullptr);
  EXPECT_EQ(aDictionary.RecordDescriptor()->ClassName(), u"TzvBaseRecordDescriptor");
  EXPECT_EQ(aDictionary.BlobDescriptor(), nullptr);
  EXPECT_EQ(aDictionary.AutoIncDescriptor(), nullptr);
  EXPECT_EQ(aDictionary.InternalIndicesDescriptor(), nullptr);
  EXPECT_EQ(aDictionary.FieldsDescriptor()->FieldCount(), 0);
  EXPECT_EQ(aDictionary.TablesDescriptor()->TableCount(), 0);
  EXPECT_EQ(aDictionary.CustomDescsDescriptor()->CustomCount(), 0);
  // A new dictionary is not empty: it has one file and one index, both numbered 0. Files and
  // indices added by the tests therefore start at number 1.
  ASSERT_EQ(aDictionary.FilesDescriptor()->FileCount(), 1);
  EXPECT_EQ(aDictionary.FilesDescriptor()->FileDescriptor(0)->Desc(), u"Data/DataDict File");
  EXPECT_TRUE(aDictionary.FilesDescriptor()->FileDescriptor(0)->Extension().empty());
  TzvMainIndicesDescriptor* indices = aDictionary.IndicesDescriptor();
  ASSERT_NE(indices, nullptr);
  ASSERT_EQ(indices->IndexCount(), 1);
  EXPECT_EQ(indices->DefaultIndex(), 0);
  TzvIndexDescriptor* index = indices->IndexDescriptor(0);
  EXPECT_EQ(index->Name(), u"Sequential Access Index");
  EXPECT_EQ(index->Desc(), u"Sequential Access Index");
  EXPECT_EQ(index->FileNumber(), 0);
  EXPECT_EQ(index->Dups(), TzvIndexDups::idNone);
  // The sequential index uses the reference key, which names no fields. That is why it can exist
  // while the field list is still empty.
  EXPECT_EQ(index->KeyDescriptor()->ClassName(), u"TzvRefKeyDescriptor");
}

// A dictionary that needs version 5: a reference-number field and an internal index.
void MakeVersion5(TzvDataDictionary& aDictionary) {
  AddField(aDictionary, u"Id", TzvFieldType::zvtInt32, 0, true);
  AddField(aDictionary, u"Ref", TzvFieldType::zvtRefNr);
  // The internal list does not exist in a new dictionary, so the Ensure form creates it first. It
  // gives the tests for older clients something besides the RefNr field to lose.
  aDictionary.EnsureInternalIndicesDescriptor()->AddIndex(u"Counter", 0, TzvIndexDups::idNone, TzvString(),
                                                          &TzvInt64KeyDescriptor::zvClassInfo);
  // Version 5 is not set by hand. The check for build finds the content that needs it and raises
  // the version from the 3 of a new dictionary.
  aDictionary.CheckValid(true);
  ASSERT_EQ(aDictionary.Version(), 5);
}

} // namespace

// ---- the dictionary ------------------------------------------------------------------------------------------------

TEST(DataDictionaryDefaults, NewDictionaryIsValid) {
  TzvDataDictionary dd;
  ExpectNewDictionary(dd);
  EXPECT_TRUE(dd.UseByteOrderForWideString());
  EXPECT_FALSE(dd.Guid().IsEmpty());
  dd.CheckValid(false);
  // Every new dictionary has an identity of its own.
  TzvDataDictionary other;
  EXPECT_NE(other.Guid(), dd.Guid());
  // The GUIDs differ and the dictionaries still count as equal: IsEqual compares the structure,
  // not the identity. Where the GUID matters, the tests compare it separately.
  EXPECT_TRUE(dd.IsEqual(&other));

  // The switch is read when a dictionary is created, so only the one made inside this scope loses
  // the byte order. The two created above keep theirs.
  TzvDisable30900LocaleFixesScope scope(true);
  TzvDataDictionary old;
  EXPECT_FALSE(old.UseByteOrderForWideString());
}

TEST(DataDictionaryDefaults, UsableBlockSizeIsTheWholeBlock) {
  TzvDataDictionary dd;
  // Nothing is taken off for a header at this level, so the usable size is the nominal one: 4 *
  // 1024 = 4096 for 4k and 4 * 1024 * 1024 = 4194304 for 4M.
  EXPECT_EQ(dd.UsableBlockSize(TzvBlockSizeAll::zvbs4k), 4096u);
  EXPECT_EQ(dd.UsableBlockSize(TzvBlockSizeAll::zvbs64k), 65536u);
  EXPECT_EQ(dd.UsableBlockSize(TzvBlockSizeAll::zvbs4M), 4194304u);
  EXPECT_EQ(dd.FilesDescriptor()->FileDescriptor(0)->UsableBlockSize(), 4096);
}

TEST(DataDictionaryDefaults, SwitchIsReadFromTheCommandLine) {
  // zvReadDisable30900LocaleFixes writes a global switch. The scope confines those changes to this
  // test, since later dictionaries would otherwise be created with the last case's setting.
  TzvDisable30900LocaleFixesScope scope(false);
  // The process's own command line is put back so that later tests see it unchanged.
  const TzvStringArray original = zvCmdLineParams();
  struct TCase {
    const char16_t* argument;
    bool expected;
  } cases[] = {
      {u"-disable30900localefixes", true},
      {u"/DISABLE30900LOCALEFIXES", true},
      {u"Disable30900LocaleFixes", false},
      {u"-Disable30900LocaleFixesX", false},
  };
  // The cases fix the rule: a leading "-" or "/" is required, upper and lower case do not matter,
  // and the name must match to its end, so a trailing "X" makes it another argument.
  for (const TCase& c : cases) {
    zvSetCmdLineParams({u"zvServer", c.argument});
    zvReadDisable30900LocaleFixes();
    EXPECT_EQ(zvDisable30900LocaleFixes, c.expected) << zvStringToUtf8(c.argument);
  }
  zvSetCmdLineParams(original);
}

TEST(DataDictionaryDefaults, NextIDOverflowIsRefused) {
  TzvDataDictionary dd;
  // One step before the largest 32-bit value. The first call returns 2147483647, the second has no
  // number left and raises, and the counter stays put instead of wrapping to a negative ID.
  dd.SetCurrentID(2147483646);
  EXPECT_EQ(dd.ddNextID(), 2147483647);
  EXPECT_THROW(dd.ddNextID(), EIntOverflow);
  EXPECT_EQ(dd.CurrentID(), 2147483647);
}

TEST(DataDictionaryCheck, BuildUpgradesTheVersion) {
  // Two inputs decide the outcome. Without a RefNr field the build check ends at 4, or at 3 when
  // the fixes are disabled. A RefNr field forces 5 either way, but the disabled switch still keeps
  // the byte order off.
  struct TCase {
    bool disableFixes;
    bool refNr;
    int32_t expectedVersion;
    bool expectedByteOrder;
  } cases[] = {
      {false, false, 4, true},
      {true, false, 3, false},
      {false, true, 5, true},
      {true, true, 5, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "switch " << c.disableFixes << ", RefNr " << c.refNr);
    TzvDisable30900LocaleFixesScope scope(c.disableFixes);
    TzvDataDictionary dd;
    // Set before the fields are added, so the record is laid out by the rules of version 1, with
    // the aligned length equal to the logical one.
    dd.SetVersion(1);
    dd.SetHeaderSignature(zvcHeaderSignatureV1);
    // Version 1 lays records out without rounding the logical length.
    AddField(dd, u"Id", TzvFieldType::zvtInt32, 0, true);
    AddField(dd, u"Flag", TzvFieldType::zvtBoolean);
    if (c.refNr) AddField(dd, u"Ref", TzvFieldType::zvtRefNr);
    const int32_t logical = dd.FieldsDescriptor()->LogRecLen();
    ASSERT_EQ(dd.FieldsDescriptor()->LogRecLenAlign(), logical);
    // While the record has the unrounded layout, the dictionary reports that it has to be packed
    // by itself. The build check below lays the record out again, and the need disappears.
    EXPECT_TRUE(dd.RequiresPackSelf());

    dd.CheckValid(true);
    EXPECT_EQ(dd.Version(), c.expectedVersion);
    EXPECT_EQ(dd.UseByteOrderForWideString(), c.expectedByteOrder);
    EXPECT_EQ(dd.HeaderSignature(), zvcHeaderSignatureV2);
    // Rounds up to the next multiple of 4. Without the RefNr field the logical length is 4 + 1 =
    // 5, and (5 + 3) / 4 * 4 gives 8.
    EXPECT_EQ(dd.FieldsDescriptor()->LogRecLenAlign(), (logical + 3) / 4 * 4);
    EXPECT_FALSE(dd.RequiresPackSelf());
  }
}

TEST(DataDictionaryCheck, Version5WithoutCachingOrRefNrGoesBackTo4) {
  TzvDataDictionary dd;
  AddField(dd, u"Id", TzvFieldType::zvtInt32, 0, true);
  // Nothing in this dictionary needs version 5, so the build check lowers it. It stops at 4 and
  // not 3, because the locale fixes are active here.
  dd.SetVersion(5);
  dd.CheckValid(true);
  EXPECT_EQ(dd.Version(), 4);
  // Without the check for build nothing changes.
  dd.SetVersion(5);
  dd.CheckValid(false);
  EXPECT_EQ(dd.Version(), 5);
}

TEST(DataDictionaryCheck, RefusalsBeforeBuilding) {
  TzvDataDictionary noFields;
  // An empty field list is refused only when building; the same state passes CheckValid(false) for
  // a new dictionary.
  EXPECT_EQ(CodeOf([&] { noFields.CheckValid(true); }), zvrcInvalidRecordStructure);

  TzvDataDictionary noStream;
  // The stream and record descriptors are required even without the check for build, so both cases
  // pass false. The two share one code, and only the message tells which descriptor is absent.
  noStream.RemoveStreamDescriptor();
  TzvString message;
  EXPECT_EQ(CodeOf([&] { noStream.CheckValid(false); }, &message), zvrcInvalidDescriptor);
  EXPECT_TRUE(HasText(message, u"A stream descriptor is required"));

  TzvDataDictionary noRecord;
  noRecord.RemoveRecordDescriptor();
  EXPECT_EQ(CodeOf([&] { noRecord.CheckValid(false); }, &message), zvrcInvalidDescriptor);
  EXPECT_TRUE(HasText(message, u"A record descriptor is required"));

  // A read-only dictionary refuses only when the check has something to change.
  TzvDataDictionary frozen;
  AddField(frozen, u"Id", TzvFieldType::zvtInt32, 0, true);
  // Version 1 makes the build check want to upgrade, which the read-only state forbids. The
  // version is still 1 afterwards, so the refusal came before any change.
  frozen.SetVersion(1);
  frozen.MakeReadOnly();
  EXPECT_EQ(CodeOf([&] { frozen.CheckValid(true); }), zvrcDictionaryReadOnly);
  EXPECT_EQ(frozen.Version(), 1);
  frozen.CheckValid(false);

  TzvDataDictionary current;
  AddField(current, u"Id", TzvFieldType::zvtInt32, 0, true);
  // This first check makes all the upgrades while changes are still allowed. The one after
  // MakeReadOnly finds nothing left to do and therefore passes.
  current.CheckValid(true);
  current.MakeReadOnly();
  current.CheckValid(true);
}

TEST(DataDictionaryReadOnly, EveryChangeIsRefused) {
  TzvDataDictionary dd;
  AddField(dd, u"Id", TzvFieldType::zvtInt32, 0, true);
  dd.MakeReadOnly();
  EXPECT_TRUE(dd.ReadOnly());
  EXPECT_TRUE(dd.CacheActive());
  // The changes enter at different places: through the dictionary itself, through its field list,
  // its tables and its custom descriptors. Together they show that the read-only state also
  // reaches the descriptors the dictionary owns.
  const std::vector<std::function<void()>> changes = {
      [&] { dd.TablesDescriptor()->AddTable(u"Child"); },
      [&] { dd.CustomDescsDescriptor()->AddCustom(u"Audit"); },
      [&] { dd.AddBlobDescriptor(); },
      [&] { dd.RemoveIndicesDescriptor(); },
      [&] { dd.AddStreamDescriptor(); },
      [&] { dd.SetVersion(4); },
      [&] { dd.SetEncryptionEngine(u"X"); },
      [&] { AddField(dd, u"More", TzvFieldType::zvtInt32); },
      [&] { dd.Clear(false); },
      [&] { dd.AssignOnlyFields(&dd); },
  };
  // The index is added to the message because the lambdas have no names; it points to the entry of
  // the list that was not refused.
  for (size_t i = 0; i < changes.size(); ++i)
    EXPECT_EQ(CodeOf(changes[i]), zvrcDictionaryReadOnly) << i;

  // Reading into a shared dictionary is refused before anything is emptied.
  TzvDataDictionary source;
  const TBytes bytes = Write(source, zvcZorvaneVersion);
  TzvString message;
  EXPECT_EQ(CodeOf([&] { Read(dd, bytes); }, &message), zvrcDictionaryReadOnly);
  EXPECT_TRUE(HasText(message, u"The data dictionary is read only"));
  // The field from before the call is still there. Elsewhere a refused read leaves a new, empty
  // dictionary, but a read-only one may be in use by others and must keep its content.
  EXPECT_EQ(dd.FieldsDescriptor()->FieldCount(), 1);
  EXPECT_TRUE(dd.ReadOnly());
  // Writing is allowed.
  EXPECT_FALSE(Write(dd, zvcZorvaneVersion).empty());
}

TEST(DataDictionaryCopy, AssignReproducesTheDictionary) {
  TzvDataDictionary source;
  source.SetBaseName(u"Orders");
  AddField(source, u"Id", TzvFieldType::zvtInt32, 0, true);
  AddField(source, u"Name", TzvFieldType::zvtWideString, 40);
  // An index added without a key class gets a composite key, which is what the cast relies on. The
  // 1 passed to Add below is the number of the field "Name".
  auto* key = static_cast<TzvCompKeyDescriptor*>(
      source.IndicesDescriptor()->AddIndex(u"ByName", 0, TzvIndexDups::idAll)->KeyDescriptor());
  key->Add(1);
  source.FilesDescriptor()->AddFile(u"blb");
  // Number 1 is the file "blb" added just before, as the default file takes 0. The file must exist
  // before the BLOB descriptor can refer to it in a valid dictionary.
  source.AddBlobDescriptor()->SetFileNumber(1);
  source.CustomDescsDescriptor()->AddCustom(u"Audit");
  AddField(*source.TablesDescriptor()->AddTable(u"Lines"), u"Qty", TzvFieldType::zvtInt32);
  source.TablesDescriptor()->TableDescriptor(0)->AddRecordDescriptor();
  source.SetEncryptionEngine(u"Blowfish");
  source.CustomStrings().Add(u"Owner=Sales");
  source.CheckValid(true);

  TzvDataDictionary copy;
  // Gives the copy something the source lacks. If Assign only overwrote matching parts, this
  // internal index would survive, and the null check below would find it.
  copy.EnsureInternalIndicesDescriptor()->AddIndex(u"Stale", 0, TzvIndexDups::idNone, TzvString(),
                                                   &TzvInt64KeyDescriptor::zvClassInfo);
  copy.Assign(&source);
  EXPECT_TRUE(copy.IsEqual(&source));
  EXPECT_EQ(copy.Guid(), source.Guid());
  EXPECT_EQ(copy.CurrentID(), source.CurrentID());
  EXPECT_EQ(copy.BaseName(), u"Orders");
  EXPECT_EQ(copy.Version(), source.Version());
  EXPECT_EQ(copy.FieldsDescriptor()->FieldDescriptor(1)->ID(), source.FieldsDescriptor()->FieldDescriptor(1)->ID());
  // Nothing of what the copy held before survives.
  EXPECT_EQ(copy.InternalIndicesDescriptor(), nullptr);
  // Stricter than IsEqual: equal bytes also cover the GUID, the IDs and the custom strings, which
  // a comparison of the structure may pass over.
  EXPECT_EQ(Write(copy, zvcZorvaneVersion), Write(source, zvcZorvaneVersion));

  // The duplicate belongs to the caller and has to be destroyed here. Like Assign, it keeps the
  // GUID of the source instead of drawing a new one.
  TzvDataDictionary* duplicate = source.Duplicate();
  EXPECT_TRUE(duplicate->IsEqual(&source));
  EXPECT_EQ(duplicate->Guid(), source.Guid());
  duplicate->Destroy();

  // Other sources go to the item base.
  TzvFileDescriptor file(nullptr);
  EXPECT_THROW(copy.Assign(&file), EConvertError);
}

// ---- the stream ----------------------------------------------------------------------------------------------------

TEST(DictionaryStreamGolden, NewDictionaryInBothLayouts) {
  TzvDataDictionary dd;
  // Must come before the first Write, since the GUID is part of the tree layout.
  dd.SetGuid(cGuid);
  const TBytes tree = Write(dd, zvcZorvaneVersion);
  // Both sides are compared as formatted text and not as byte vectors, so that a failure shows the
  // differing line of the stream.
  EXPECT_EQ(ToHex(tree), ToHex(FromHex(cNewDictionaryTree)));
  const TBytes header = FromHex(cTreeHeader);
  // The comparison after this reads as many bytes from tree as the header has, so a shorter stream
  // has to end the test here.
  ASSERT_GE(tree.size(), header.size());
  EXPECT_TRUE(std::equal(header.begin(), header.end(), tree.begin()));
  const TBytes mark = FromHex(cMarkHex);
  // Walking both from the end checks that the stream finishes with the mark and that nothing
  // follows it.
  EXPECT_TRUE(std::equal(mark.rbegin(), mark.rend(), tree.rbegin()));

  // 19999 is the last client version that gets the old layout; from 20000 on the tree layout is
  // written.
  const TBytes old = Write(dd, 19999);
  EXPECT_EQ(ToHex(old), ToHex(FromHex(cNewDictionaryOld)));

  // Reading the stored bytes gives the dictionary back.
  TzvDataDictionary read;
  Read(read, FromHex(cNewDictionaryTree), u"Golden");
  EXPECT_TRUE(read.IsEqual(&dd));
  EXPECT_EQ(read.BaseName(), u"Golden");
  EXPECT_EQ(read.Guid(), cGuid);
  // The counter comes from the stream and continues where the writer stopped, and the descriptors
  // keep their stored IDs. New ones numbered from 1 would collide with them.
  EXPECT_EQ(read.CurrentID(), 10);
  EXPECT_EQ(read.FieldsDescriptor()->ID(), 1);
  EXPECT_EQ(Write(read, zvcZorvaneVersion), tree);

  // The old layout always names the three engines, so its reader adds the engine descriptors it lacked.
  TzvDataDictionary readOld;
  Read(readOld, FromHex(cNewDictionaryOld));
  EXPECT_EQ(readOld.Version(), 2);
  ASSERT_NE(readOld.AutoIncDescriptor(), nullptr);
  ASSERT_NE(readOld.BlobDescriptor(), nullptr);
  EXPECT_EQ(readOld.BlobDescriptor()->ClassName(), u"TzvHeapBlobDescriptor");
  // The two descriptors added by the reader are the only difference from dd, so removing them
  // makes the dictionaries equal. The version does not count in that comparison: it is 2 here and
  // 3 in dd.
  readOld.RemoveAutoIncDescriptor();
  readOld.RemoveBlobDescriptor();
  EXPECT_TRUE(readOld.IsEqual(&dd));
  // The bytes are the same even without the two descriptors, so the writer of the old layout fills
  // in their part when they are absent.
  EXPECT_EQ(Write(readOld, 19999), old);
}

TEST(DictionaryStreamWrite, OnlyTheStateStringsChange) {
  TzvDataDictionary dd;
  dd.CustomStrings().Add(u"Owner=Sales");
  const TzvString before = dd.CustomStrings().Text();
  // Called only for its side effect: writing refreshes the state strings that begin with "$" in
  // the dictionary's own custom strings.
  Write(dd, zvcZorvaneVersion);
  TzvStringList& strings = dd.CustomStrings();
  EXPECT_EQ(strings.Values(u"Owner"), u"Sales");
  EXPECT_EQ(strings.Values(u"$GUID"), zvGuidToString(dd.Guid()));
  EXPECT_EQ(strings.Values(u"$CachingState"), u"tcsNone");
  EXPECT_EQ(strings.IndexOfName(u"$CacheGUID"), -1);
  EXPECT_EQ(strings.IndexOfName(u"$CacheCurrentID"), -1);
  EXPECT_EQ(strings.IndexOfName(u"$MissingInformation"), -1);
  // Three strings: the owner entry from above plus $GUID and $CachingState. The caching and
  // missing-information entries are left out entirely while they do not apply.
  EXPECT_EQ(strings.Count(), 3) << zvStringToUtf8(before);
  // Nothing else of the dictionary changes, and a second write gives the same bytes.
  EXPECT_EQ(Write(dd, 47004), Write(dd, 47004));
}

TEST(DictionaryStreamNegotiation, VersionFollowsTheClient) {
  // The client sets an upper limit: 5 from 47005 on, 4 from 30900, 3 from 20000 and 2 below that.
  // The smaller of limit and dictionary version is written, so version 3 stays 3 for the newest
  // client and 1 stays 1 for the oldest.
  struct TCase {
    int32_t dictionaryVersion;
    int32_t client;
    int32_t written;
  } cases[] = {
      {5, 47500, 5}, {5, 47005, 5}, {5, 47004, 4}, {5, 30900, 4}, {5, 30899, 3}, {5, 20000, 3},
      {5, 19999, 2}, {4, 47004, 4}, {3, 47500, 3}, {2, 47500, 2}, {1, 47500, 1}, {1, 19999, 1},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(zvNegotiateDictionaryVersion(c.dictionaryVersion, c.client), c.written)
        << c.dictionaryVersion << " for " << c.client;
}

TEST(DictionaryStreamNegotiation, Version5ForOlderClients) {
  TzvDataDictionary dd;
  MakeVersion5(dd);

  // What a version 5 dictionary loses on the way down: below 5 the RefNr field becomes an Int64
  // and the internal index is dropped, and below 4 the byte order goes too.
  struct TCase {
    int32_t client;
    int32_t version;
    TzvFieldType refType;
    bool internal;
    bool byteOrder;
    bool missing;
  } cases[] = {
      {47500, 5, TzvFieldType::zvtRefNr, true, true, false},
      {47004, 4, TzvFieldType::zvtInt64, false, true, true},
      {30899, 3, TzvFieldType::zvtInt64, false, false, true},
      // The old layout has no place for the mark.
      {19999, 2, TzvFieldType::zvtInt64, false, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.client);
    const TBytes bytes = Write(dd, c.client);
    ASSERT_GT(bytes.size(), 11u);
    // The version value is the byte at index 10: the opening mark fills 0 to 8 and the integer's
    // type byte is at 9.
    EXPECT_EQ(bytes[10], c.version);
    // A global that describes the most recent write, so it has to be checked before anything else
    // is written.
    EXPECT_EQ(zvDictInfoStripped, c.refType == TzvFieldType::zvtInt64);

    TzvDataDictionary read;
    Read(read, bytes);
    EXPECT_EQ(read.Version(), c.version);
    EXPECT_EQ(read.FieldsDescriptor()->FieldDescriptor(1)->FieldType(), c.refType);
    EXPECT_EQ(read.InternalIndicesDescriptor() != nullptr, c.internal);
    EXPECT_EQ(read.UseByteOrderForWideString(), c.byteOrder);
    EXPECT_EQ(read.MissingInformation(), c.missing);
    // The RefNr field is replaced, not removed. The number of fields stays 2, and field numbers
    // used by keys remain valid.
    EXPECT_EQ(read.FieldsDescriptor()->FieldCount(), 2);
    EXPECT_EQ(read.IndicesDescriptor()->IndexCount(), 1);
    if (c.missing) {
      TzvString message;
      // A stripped dictionary can still be read and inspected, but not built from: creating a
      // table with it would quietly lose the missing parts.
      EXPECT_EQ(CodeOf([&] { read.CheckValid(true); }, &message), zvrcUnsupportedDictionaryDescriptor);
      EXPECT_TRUE(HasText(message, u"This DataDictionary is missing information which was stripped to make it "
                                   u"compatible with an older client version and can't be used to restructure or "
                                   u"create a table."));
      // The mark travels on: a copy of a stripped dictionary is stripped too.
      TzvDataDictionary again;
      Read(again, Write(read, zvcZorvaneVersion));
      EXPECT_TRUE(again.MissingInformation());
    }
  }
  // Writing never changes the dictionary's version.
  EXPECT_EQ(dd.Version(), 5);
  EXPECT_FALSE(dd.MissingInformation());
}

TEST(DictionaryStreamNegotiation, OldLayoutCarriesFlatLists) {
  TzvDataDictionary dd;
  AddField(dd, u"Id", TzvFieldType::zvtInt32, 0, true);
  AddField(dd, u"Name", TzvFieldType::zvtShortString, 20);
  auto* key = static_cast<TzvCompKeyDescriptor*>(
      dd.IndicesDescriptor()->AddIndex(u"ById", 0, TzvIndexDups::idNone)->KeyDescriptor());
  key->Add(0);
  // Number 1 is "ById", since the sequential index holds 0. A default other than 0 shows that the
  // value is really carried in the stream.
  dd.IndicesDescriptor()->SetDefaultIndex(1);
  dd.FilesDescriptor()->AddFile(u"idx");
  dd.FilesDescriptor()->AddFile(u"blb");
  // File 2 is "blb". In the old layout the BLOB descriptor's file number is not written
  // separately; it shows in the kind of that file, and the reader finds the 2 again from it.
  dd.AddBlobDescriptor()->SetFileNumber(2);
  dd.AddAutoIncDescriptor()->SetAutoIncEngine(u"Counter");
  dd.StreamDescriptor()->SetStreamEngine(u"Streams");
  dd.IndicesDescriptor()->SetIndicesEngine(u"BTree");
  dd.CustomDescsDescriptor()->AddCustom(u"Audit");
  TzvNestedTableDescriptor* child = dd.TablesDescriptor()->AddTable(u"Child");
  AddField(*child, u"X", TzvFieldType::zvtInt32);
  child->AddRecordDescriptor();
  dd.CheckValid(true);

  const TBytes bytes = Write(dd, 19999);
  EXPECT_EQ(bytes[10], 2);
  // The three engine names come right after the header.
  TBytes names = Str("Streams");
  // The order matters to the search, which looks for the three names as one run of bytes: stream
  // engine, counter engine, indices engine.
  for (const char* n : {"Counter", "BTree"}) {
    const TBytes s = Str(n);
    names.insert(names.end(), s.begin(), s.end());
  }
  // The header takes 20 bytes: 9 for the mark, 2 for the version, 4 for the signature and 5 for
  // the empty encryption engine name. The names start right behind it.
  EXPECT_EQ(Find(bytes, names), 20u);
  // File kinds: 0 for the base file, 1 for an ordinary file, 2 for the BLOB file.
  TBytes idx = Str("idx");
  idx.insert(idx.end(), {0x02, 0x01});
  // The position is not needed here. Find itself fails the test when the name with its kind is
  // absent.
  Find(bytes, idx);
  TBytes blb = Str("blb");
  blb.insert(blb.end(), {0x02, 0x02});
  Find(bytes, blb);

  TzvDataDictionary read;
  Read(read, bytes);
  EXPECT_EQ(read.Version(), 2);
  EXPECT_EQ(read.FieldsDescriptor()->FieldCount(), 2);
  // Version 2 carries the aligned length, so it survives the old layout, unlike in version 1.
  EXPECT_EQ(read.FieldsDescriptor()->LogRecLenAlign(), dd.FieldsDescriptor()->LogRecLenAlign());
  EXPECT_EQ(read.IndicesDescriptor()->IndexCount(), 2);
  EXPECT_EQ(read.IndicesDescriptor()->DefaultIndex(), 1);
  EXPECT_EQ(read.IndicesDescriptor()->IndicesEngine(), u"BTree");
  EXPECT_EQ(read.StreamDescriptor()->StreamEngine(), u"Streams");
  EXPECT_EQ(read.AutoIncDescriptor()->AutoIncEngine(), u"Counter");
  EXPECT_EQ(read.BlobDescriptor()->FileNumber(), 2);
  EXPECT_EQ(read.FilesDescriptor()->FileCount(), 3);
  EXPECT_EQ(read.CustomDescsDescriptor()->CustomCount(), 1);
  // Nested tables and custom strings are not part of the old layout.
  EXPECT_EQ(read.TablesDescriptor()->TableCount(), 0);
  EXPECT_FALSE(read.HasCustomStrings());
  // The GUID travels in the custom strings, which the old layout leaves out. The reader's
  // dictionary therefore keeps the one it drew when it was created.
  EXPECT_NE(read.Guid(), dd.Guid());
}

TEST(DictionaryStreamNegotiation, Version1StaysInTheOldLayout) {
  TzvDataDictionary dd;
  dd.SetVersion(1);
  AddField(dd, u"Id", TzvFieldType::zvtInt32, 0, true);
  AddField(dd, u"Flag", TzvFieldType::zvtBoolean);
  // Four bytes for the Int32 and one for the Boolean. A length that is not a multiple of 4 is
  // needed to tell the logical length from an aligned one.
  ASSERT_EQ(dd.FieldsDescriptor()->LogRecLen(), 5);
  // Even for the newest client the version is not raised, and version 1 exists only in the old
  // layout.
  const TBytes bytes = Write(dd, zvcZorvaneVersion);
  EXPECT_EQ(bytes[10], 1);
  // Logical record length 5, then directly the custom descriptor list: no aligned length.
  TBytes tail{0x02, 0x05, 0x07, 0x10};
  const std::string custom = "CustomDescriptor";
  tail.insert(tail.end(), custom.begin(), custom.end());
  // Matching the length and the next ident as one piece proves that there is nothing between them;
  // an aligned length would separate the two.
  Find(bytes, tail);

  TzvDataDictionary read;
  Read(read, bytes);
  EXPECT_EQ(read.Version(), 1);
  EXPECT_EQ(read.FieldsDescriptor()->LogRecLen(), 5);
  // With no aligned length in the stream, the reader uses the logical one. The dictionary then
  // still asks to be packed by itself, as it did before writing.
  EXPECT_EQ(read.FieldsDescriptor()->LogRecLenAlign(), 5);
  EXPECT_TRUE(read.RequiresPackSelf());
}

TEST(DictionaryStreamOldLayout, WhatTheOldLayoutCannotCarry) {
  // These contents make the writer refuse, in contrast to nested tables and custom strings, which
  // the old layout simply leaves out.
  struct TCase {
    const char* what;
    std::function<void(TzvDataDictionary&)> setup;
  } cases[] = {
      {"table locale", [](TzvDataDictionary& d) { d.AddLocaleDescriptor(); }},
      {"GUID field", [](TzvDataDictionary& d) { AddField(d, u"G", TzvFieldType::zvtGuid); }},
      {"BCD field", [](TzvDataDictionary& d) { AddField(d, u"B", TzvFieldType::zvtBCD, 10); }},
      {"FmtBCD field", [](TzvDataDictionary& d) { AddField(d, u"F", TzvFieldType::zvtFmtBCD, 10); }},
  };
  for (const TCase& c : cases) {
    TzvDataDictionary dd;
    c.setup(dd);
    TzvString message;
    // Each case is written twice: 19999 is refused, and 20000, the first client with the tree
    // layout, gets the same dictionary without an error.
    EXPECT_EQ(CodeOf([&] { Write(dd, 19999); }, &message), zvrcIncompatibleStream) << c.what;
    EXPECT_TRUE(HasText(message, u"Higher dictionary version required")) << c.what;
    EXPECT_FALSE(Write(dd, 20000).empty()) << c.what;
  }
}

TEST(DictionaryStreamOldLayout, ReadingFillsTheMissingDescriptors) {
  TzvDataDictionary dd;
  AddField(dd, u"Id", TzvFieldType::zvtInt32, 0, true);
  // Write does not check the dictionary, so one without a record descriptor can be written, which
  // CheckValid would refuse.
  dd.RemoveRecordDescriptor();
  dd.RemoveIndicesDescriptor();
  const TBytes bytes = Write(dd, 19999);

  // The reader checks the dictionary, and a record descriptor is required: read without the check.
  TzvDataDictionary read;
  TzvMemoryStream stream;
  stream.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
  stream.SetPosition(0);
  TzvReader reader(stream);
  // Calls the inner reader directly. It does no final check, so the result shows what reading
  // alone fills in.
  read.ReadFromReader(reader);
  ASSERT_NE(read.RecordDescriptor(), nullptr);
  EXPECT_EQ(read.RecordDescriptor()->ClassName(), u"TzvBaseRecordDescriptor");
  ASSERT_NE(read.BlobDescriptor(), nullptr);
  EXPECT_EQ(read.BlobDescriptor()->ClassName(), u"TzvHeapBlobDescriptor");
  // The indices descriptor is the exception: its absence is stored and kept, while the record,
  // BLOB and counter descriptors are created with their default classes.
  EXPECT_EQ(read.IndicesDescriptor(), nullptr);
  ASSERT_NE(read.AutoIncDescriptor(), nullptr);
  EXPECT_EQ(read.AutoIncDescriptor()->AutoIncEngine(), u"sw5zCbqklxo");
}

TEST(DictionaryStreamOldLayout, MalformedFileLists) {
  TzvDataDictionary dd;
  AddField(dd, u"Id", TzvFieldType::zvtInt32, 0, true);
  dd.FilesDescriptor()->AddFile(u"one");
  dd.FilesDescriptor()->AddFile(u"two");
  // Number 1 is the file "one", which makes "two" an ordinary file of kind 1. The patches below
  // change only that kind.
  dd.AddBlobDescriptor()->SetFileNumber(1);
  const TBytes bytes = Write(dd, 19999);
  TBytes two = Str("two");
  two.insert(two.end(), {0x02, 0x01});
  // The pattern ends with the kind's value, so its last byte is the one to change, and the byte
  // before it holds the integer's type.
  const size_t kindOfTwo = Find(bytes, two) + two.size() - 1;

  // Only the base file may be of kind 0.
  TBytes kind0 = bytes;
  kind0[kindOfTwo] = 0;
  TzvDataDictionary a;
  EXPECT_EQ(CodeOf([&] { Read(a, kind0); }), zvrcIncompatibleStream);
  // The refused read has emptied the dictionary again, even though the base file and "one" come
  // earlier in the stream than the bad kind.
  ExpectNewDictionary(a);

  // A second BLOB file.
  TBytes kind2 = bytes;
  kind2[kindOfTwo] = 2;
  TzvDataDictionary b;
  TzvString message;
  EXPECT_EQ(CodeOf([&] { Read(b, kind2); }, &message), zvrcInvalidDescriptor);
  EXPECT_TRUE(HasText(message, u"A BLOB file has already been defined"));
  ExpectNewDictionary(b);

  // Only the low 8 bits of the kind count: 0x101 is an ordinary file.
  TBytes kind257 = bytes;
  // The kind is turned from an 8-bit integer (02 01) into a 16-bit one (03 01 01), low byte first,
  // so 0x101 = 257. The longer form needs one more byte, which the insert supplies.
  kind257[kindOfTwo - 1] = 0x03;
  kind257[kindOfTwo] = 0x01;
  kind257.insert(kind257.begin() + static_cast<ptrdiff_t>(kindOfTwo) + 1, 0x01);
  TzvDataDictionary c;
  Read(c, kind257);
  EXPECT_EQ(c.FilesDescriptor()->FileCount(), 3);
  EXPECT_EQ(c.BlobDescriptor()->FileNumber(), 1);
}

TEST(DictionaryStreamMalformed, RefusedStreamsLeaveANewDictionary) {
  TzvDataDictionary source;
  source.SetGuid(cGuid);
  AddField(source, u"Id", TzvFieldType::zvtInt32, 0, true);
  const TBytes good = Write(source, zvcZorvaneVersion);
  // Replaces the first occurrence only, so patching "Zorvane" hits the opening mark and leaves the
  // closing one alone. The two patterns may differ in length, because they include their own
  // length bytes.
  const auto patched = [&](const TBytes& aFrom, const TBytes& aTo) {
    TBytes result = good;
    const size_t at = Find(result, aFrom);
    result.erase(result.begin() + static_cast<ptrdiff_t>(at),
                 result.begin() + static_cast<ptrdiff_t>(at + aFrom.size()));
    result.insert(result.begin() + static_cast<ptrdiff_t>(at), aTo.begin(), aTo.end());
    return result;
  };
  const auto ident = [](const std::string& aText) {
    TBytes result{0x07, static_cast<uint8_t>(aText.size())};
    result.insert(result.end(), aText.begin(), aText.end());
    return result;
  };
  // Version 3 together with the first two letters of the signature. The pair 02 03 alone occurs in
  // many places of the stream; with the letters the pattern fits only the header.
  const TBytes version3{0x02, 0x03, 'Z', 'V'};

  // A code of 0 stands for an error of the reader outside the family, which has no code. The only
  // such case is the stream that ends before its closing mark.
  struct TCase {
    const char* what;
    TBytes bytes;
    TzvResult code;
  } cases[] = {
      {"mark", patched(ident("Zorvane"), ident("Zorvanx")), zvrcIncompatibleStream},
      {"mark in other case", patched(ident("Zorvane"), ident("ZORVANE")), zvrcIncompatibleStream},
      {"version 0", patched(version3, {0x02, 0x00, 'Z', 'V'}), zvrcIncompatibleStream},
      {"version 6", patched(version3, {0x02, 0x06, 'Z', 'V'}), zvrcIncompatibleStream},
      {"section ident", patched(ident("StreamDescriptor"), ident("streamDescriptor")), zvrcIncompatibleStream},
      {"files absent",
       patched({0x07, 0x0F, 'F', 'i', 'l', 'e', 's', 'D', 'e', 's', 'c', 'r', 'i', 'p', 't', 'o', 'r', 0x09},
               {0x07, 0x0F, 'F', 'i', 'l', 'e', 's', 'D', 'e', 's', 'c', 'r', 'i', 'p', 't', 'o', 'r', 0x08}),
       zvrcIncompatibleStream},
      {"files class unknown", patched(Str("TzvFilesDescriptor"), Str("TzvFileDescriptor")),
       zvrcUnsupportedDictionaryDescriptor},
      // The files and fields descriptors have families of their own: the other one's class is not registered there.
      {"files class of the fields family", patched(Str("TzvFilesDescriptor"), Str("TzvFieldsDescriptor")),
       zvrcUnsupportedDictionaryDescriptor},
      {"fields class of the files family", patched(Str("TzvFieldsDescriptor"), Str("TzvFilesDescriptor")),
       zvrcUnsupportedDictionaryDescriptor},
      {"stream class", patched(Str("TzvBaseStreamDescriptor"), Str("TzvOtherStreamDescriptor")),
       zvrcUnsupportedDictionaryDescriptor},
      {"record class", patched(Str("TzvBaseRecordDescriptor"), Str("TzvNoRecordDescriptor")),
       zvrcUnsupportedDictionaryDescriptor},
      {"closing mark", TBytes(good.begin(), good.end() - 9), 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TzvDataDictionary dd;
    // The dictionary starts with a name and a field of its own, so the check at the end of the
    // loop proves that a failed read also removes the earlier content.
    dd.SetBaseName(u"Before");
    AddField(dd, u"Before", TzvFieldType::zvtInt32);
    bool raised = false;
    // Two handlers, with the family's one first: it compares the code. What arrives in the second
    // must be a case that expects 0.
    try {
      Read(dd, c.bytes);
    } catch (const EzvBaseException& e) {
      raised = true;
      EXPECT_EQ(e.ErrorCode(), c.code);
    } catch (const Exception&) {
      // A stream that ends early fails in the reader.
      raised = true;
      EXPECT_EQ(c.code, 0);
    }
    EXPECT_TRUE(raised);
    ExpectNewDictionary(dd);
  }

  TzvString message;
  TzvDataDictionary dd;
  // The code was already checked in the loop; this call is repeated only to get the message, which
  // must name both the section and the unknown class.
  CodeOf([&] { Read(dd, patched(Str("TzvBaseStreamDescriptor"), Str("TzvOtherStreamDescriptor"))); }, &message);
  EXPECT_TRUE(HasText(message, u"StreamDescriptor class is not supported: TzvOtherStreamDescriptor"));
}

// Nested tables read recursively: the reader's nesting bound holds for them, so a stream of tables nested deeper
// than that is refused with the reader's error and leaves a new dictionary.
TEST(DictionaryStreamRoundTrip, TreeLayoutKeepsTheWholeTree) {
  // The classes and values differ from the defaults on purpose at several levels, so that a reader
  // which created default descriptors instead of using the stored class names would fail the
  // comparisons.
  TzvDataDictionary dd;
  AddField(dd, u"Id", TzvFieldType::zvtInt32, 0, true);
  dd.AddLocaleDescriptor()->SetLocale(1031);
  dd.AddAutoIncDescriptor(&TzvAdvAutoIncDescriptor::zvClassInfo);
  TzvNestedTableDescriptor* child = dd.TablesDescriptor()->AddTable(u"Lines");
  AddField(*child, u"Qty", TzvFieldType::zvtInt32);
  child->AddRecordDescriptor(&TzvHeapRecordDescriptor::zvClassInfo);
  child->CustomDescsDescriptor()->AddCustom(u"Audit");
  TzvNestedTableDescriptor* notes = child->TablesDescriptor()->AddTable(u"Notes");
  AddField(*notes, u"Text", TzvFieldType::zvtWideString, 100);
  notes->AddRecordDescriptor();
  dd.CheckValid(true);

  TzvDataDictionary read;
  Read(read, Write(dd, zvcZorvaneVersion));
  EXPECT_TRUE(read.IsEqual(&dd));
  TzvNestedTableDescriptor* lines = read.TablesDescriptor()->GetTableDescriptorFromName(u"Lines");
  EXPECT_EQ(lines->RecordDescriptor()->ClassName(), u"TzvHeapRecordDescriptor");
  EXPECT_EQ(lines->CustomDescsDescriptor()->CustomCount(), 1);
  // The path steps through two levels by name. The full name begins with "T", the base name that
  // Read passes on by default.
  EXPECT_EQ(read.GetChild(u"Lines:Notes")->btdFullName(), u"T:Lines:Notes");
  EXPECT_EQ(read.AutoIncDescriptor()->ClassName(), u"TzvAdvAutoIncDescriptor");
  ASSERT_NE(read.LocaleDescriptor(), nullptr);
  EXPECT_EQ(read.LocaleDescriptor()->Locale(), 1031u);
}

TEST(DictionaryStreamRoundTrip, OlderValidationsClassNameIsRead) {
  TzvDataDictionary dd;
  AddField(dd, u"Id", TzvFieldType::zvtInt32, 0, true)->AddValidations();
  TBytes bytes = Write(dd, zvcZorvaneVersion);
  // Str puts the length byte in front of the name. Replacing both together keeps the stream
  // readable, although the two names differ in length.
  const TBytes current = Str("TzvFieldValidationsDescriptor");
  const TBytes older = Str("TzvValidationsDescriptor");
  const size_t at = Find(bytes, current);
  bytes.erase(bytes.begin() + static_cast<ptrdiff_t>(at), bytes.begin() + static_cast<ptrdiff_t>(at + current.size()));
  bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(at), older.begin(), older.end());

  TzvDataDictionary read;
  Read(read, bytes);
  TzvDictionaryItem* validations = read.FieldsDescriptor()->FieldDescriptor(0)->Validations();
  ASSERT_NE(validations, nullptr);
  // The stored name serves only to find the class. The object is of the current class and reports
  // the current name, so writing it again stores the newer one.
  EXPECT_EQ(validations->ClassName(), u"TzvFieldValidationsDescriptor");
}

// ---- registrations -------------------------------------------------------------------------------------------------

TEST(DictionaryStreamRegistrations, AllClassesUnderTheirStoredNames) {
  // The reader looks up a stored name within a family, the base class that fits the place in the
  // stream. The expected class may be the family itself or one derived from it.
  struct TCase {
    const char16_t* name;
    TzvClassRef family;
    TzvClassRef expected;
  } cases[] = {
      {u"TzvFileDescriptor", &TzvFileDescriptor::zvClassInfo, &TzvFileDescriptor::zvClassInfo},
      {u"TzvFilesDescriptor", &TzvFilesDescriptor::zvClassInfo, &TzvFilesDescriptor::zvClassInfo},
      {u"TzvLocaleDescriptor", &TzvLocaleDescriptor::zvClassInfo, &TzvLocaleDescriptor::zvClassInfo},
      {u"TzvConstDefaultValueDescriptor", &TzvBaseDefaultValueDescriptor::zvClassInfo,
       &TzvConstDefaultValueDescriptor::zvClassInfo},
      {u"TzvCurrentDateTimeDefaultValueDescriptor", &TzvBaseDefaultValueDescriptor::zvClassInfo,
       &TzvCurrentDateTimeDefaultValueDescriptor::zvClassInfo},
      {u"TzvCurrentUserDefaultValueDescriptor", &TzvBaseDefaultValueDescriptor::zvClassInfo,
       &TzvCurrentUserDefaultValueDescriptor::zvClassInfo},
      {u"TzvAutoGuidDefaultValueDescriptor", &TzvBaseDefaultValueDescriptor::zvClassInfo,
       &TzvAutoGuidDefaultValueDescriptor::zvClassInfo},
      {u"TzvEmptyDefaultValueDescriptor", &TzvBaseDefaultValueDescriptor::zvClassInfo,
       &TzvEmptyDefaultValueDescriptor::zvClassInfo},
      {u"TzvNextLSNDefaultValueDescriptor", &TzvBaseDefaultValueDescriptor::zvClassInfo,
       &TzvNextLSNDefaultValueDescriptor::zvClassInfo},
      {u"TzvFieldDescriptor", &TzvFieldDescriptor::zvClassInfo, &TzvFieldDescriptor::zvClassInfo},
      {u"TzvRefKeyDescriptor", &TzvBaseKeyDescriptor::zvClassInfo, &TzvRefKeyDescriptor::zvClassInfo},
      {u"TzvInt64KeyDescriptor", &TzvBaseKeyDescriptor::zvClassInfo, &TzvInt64KeyDescriptor::zvClassInfo},
      {u"TzvBlobCacheKeyDescriptor", &TzvBaseKeyDescriptor::zvClassInfo, &TzvBlobCacheKeyDescriptor::zvClassInfo},
      {u"TzvCompKeyDescriptor", &TzvBaseKeyDescriptor::zvClassInfo, &TzvCompKeyDescriptor::zvClassInfo},
      {u"TzvNoNullCompKeyDescriptor", &TzvBaseKeyDescriptor::zvClassInfo, &TzvNoNullCompKeyDescriptor::zvClassInfo},
      {u"TzvKeyFieldDescriptor", &TzvKeyFieldDescriptor::zvClassInfo, &TzvKeyFieldDescriptor::zvClassInfo},
      {u"TzvTextKeyFieldDescriptor", &TzvKeyFieldDescriptor::zvClassInfo, &TzvTextKeyFieldDescriptor::zvClassInfo},
      {u"TzvExtTextKeyFieldDescriptor", &TzvKeyFieldDescriptor::zvClassInfo,
       &TzvExtTextKeyFieldDescriptor::zvClassInfo},
      {u"TzvIndexDescriptor", &TzvIndexDescriptor::zvClassInfo, &TzvIndexDescriptor::zvClassInfo},
      {u"TzvFieldsDescriptor", &TzvFieldsDescriptor::zvClassInfo, &TzvFieldsDescriptor::zvClassInfo},
      {u"TzvBaseIndicesDescriptor", &TzvBaseIndicesDescriptor::zvClassInfo, &TzvBaseIndicesDescriptor::zvClassInfo},
      {u"TzvMainIndicesDescriptor", &TzvMainIndicesDescriptor::zvClassInfo, &TzvMainIndicesDescriptor::zvClassInfo},
      {u"TzvInternalIndicesDescriptor", &TzvInternalIndicesDescriptor::zvClassInfo,
       &TzvInternalIndicesDescriptor::zvClassInfo},
      {u"TzvBaseBlockHeapDescriptor", &TzvBaseBlockHeapDescriptor::zvClassInfo,
       &TzvBaseBlockHeapDescriptor::zvClassInfo},
      {u"TzvBaseHeapDescriptor", &TzvBaseHeapDescriptor::zvClassInfo, &TzvBaseHeapDescriptor::zvClassInfo},
      {u"TzvBaseRecordDescriptor", &TzvBaseRecordDescriptor::zvClassInfo, &TzvBaseRecordDescriptor::zvClassInfo},
      {u"TzvHeapRecordDescriptor", &TzvBaseRecordDescriptor::zvClassInfo, &TzvHeapRecordDescriptor::zvClassInfo},
      {u"TzvBaseBlobDescriptor", &TzvBaseBlobDescriptor::zvClassInfo, &TzvBaseBlobDescriptor::zvClassInfo},
      {u"TzvHeapBlobDescriptor", &TzvBaseBlobDescriptor::zvClassInfo, &TzvHeapBlobDescriptor::zvClassInfo},
      {u"TzvBaseCustomDescriptor", &TzvBaseCustomDescriptor::zvClassInfo, &TzvBaseCustomDescriptor::zvClassInfo},
      {u"TzvBaseAutoIncDescriptor", &TzvBaseAutoIncDescriptor::zvClassInfo, &TzvBaseAutoIncDescriptor::zvClassInfo},
      {u"TzvAdvAutoIncDescriptor", &TzvBaseAutoIncDescriptor::zvClassInfo, &TzvAdvAutoIncDescriptor::zvClassInfo},
      {u"TzvBaseStreamDescriptor", &TzvBaseStreamDescriptor::zvClassInfo, &TzvBaseStreamDescriptor::zvClassInfo},
      {u"TzvCustomDescsDescriptor", &TzvCustomDescsDescriptor::zvClassInfo, &TzvCustomDescsDescriptor::zvClassInfo},
      {u"TzvTablesDescriptor", &TzvTablesDescriptor::zvClassInfo, &TzvTablesDescriptor::zvClassInfo},
      {u"TzvNestedTableDescriptor", &TzvNestedTableDescriptor::zvClassInfo, &TzvNestedTableDescriptor::zvClassInfo},
      {u"TzvMinMaxValidationDescriptor", &TzvBaseFieldValidationDescriptor::zvClassInfo,
       &TzvMinMaxValidationDescriptor::zvClassInfo},
      {u"TzvNoChangeValidationDescriptor", &TzvBaseFieldValidationDescriptor::zvClassInfo,
       &TzvNoChangeValidationDescriptor::zvClassInfo},
      {u"TzvFieldValidationsDescriptor", &TzvFieldValidationsDescriptor::zvClassInfo,
       &TzvFieldValidationsDescriptor::zvClassInfo},
      {u"TzvBaseRecordCompressionDescriptor", &TzvBaseRecordCompressionDescriptor::zvClassInfo,
       &TzvBaseRecordCompressionDescriptor::zvClassInfo},
      {u"TzvSqlCheckValidationDescriptor", &TzvBaseFieldValidationDescriptor::zvClassInfo,
       &TzvSqlCheckValidationDescriptor::zvClassInfo},
      {u"TzvFieldsValidationsDescriptor", &TzvFieldValidationsDescriptor::zvClassInfo,
       &TzvFieldsValidationsDescriptor::zvClassInfo},
      {u"TzvValidationsDescriptor", &TzvFieldValidationsDescriptor::zvClassInfo,
       &TzvFieldValidationsDescriptor::zvClassInfo},
  };
  // Guards the table itself: a row that gets lost in an edit would otherwise drop a class from the
  // test without a failure.
  EXPECT_EQ(std::size(cases), 43u);
  for (const TCase& c : cases)
    EXPECT_EQ(TzvBaseRegisterableDescriptor::FindDescriptorClass(c.family, c.name), c.expected)
        << zvStringToUtf8(c.name);

  // The roots of the tree and the abstract bases are not registered.
  for (const char16_t* name :
       {u"TzvDataDictionary", u"TzvBaseTableDescriptor", u"TzvDictionaryItem", u"TzvLocalizedDictionaryItem"})
    EXPECT_EQ(TzvBaseRegisterableDescriptor::FindDescriptorClass(&TzvDictionaryItem::zvClassInfo, name), nullptr)
        << zvStringToUtf8(name);
  // The abstract base is not found even within its own family, so a stream cannot ask for an
  // object of it to be created.
  EXPECT_EQ(TzvBaseRegisterableDescriptor::FindDescriptorClass(&TzvBaseFieldValidationDescriptor::zvClassInfo,
                                                               u"TzvBaseFieldValidationDescriptor"),
            nullptr);
}

// ---- hostile streams -------------------------------------------------------------------------------------------------

namespace {

// aBytes with the first aFrom (searched from aStart) replaced by aTo.
TBytes Patched(const TBytes& aBytes, const TBytes& aFrom, const TBytes& aTo, size_t aStart = 0) {
  TBytes result = aBytes;
  // The search can start further in, which matters for short patterns: the caller first finds a
  // field by name and then patches the next match behind it.
  const size_t at = Find(result, aFrom, aStart);
  result.erase(result.begin() + static_cast<ptrdiff_t>(at), result.begin() + static_cast<ptrdiff_t>(at + aFrom.size()));
  result.insert(result.begin() + static_cast<ptrdiff_t>(at), aTo.begin(), aTo.end());
  return result;
}

// Writes one item without the dictionary's header and closing mark, which gives exactly the bytes
// it takes up inside the whole stream. NestedTablesStream relies on this to find and cut them.
TBytes SaveItem(TzvDictionaryItem& aItem) {
  TzvMemoryStream stream;
  {
    TzvWriter writer(stream);
    aItem.SaveToWriter(writer, zvcZorvaneVersion);
    // The writer buffers, so its content must be flushed before the stream's memory is read. The
    // inner scope ends the writer before that as well.
    writer.FlushBuffer();
  }
  const auto* p = static_cast<const uint8_t*>(stream.Memory());
  return TBytes(p, p + stream.Size());
}

// A dictionary stream with aDepth nested tables "T", each inside the one before, generated from a dictionary with
// two levels: the outer table's stream is the inner one's wrapped in a head and a tail, which repeat per level.
TBytes NestedTablesStream(int32_t aDepth) {
  // The stream is put together from bytes because AddTable refuses to go beyond the limit, while
  // the tests need streams that do.
  TzvDataDictionary dd;
  AddField(dd, u"Id", TzvFieldType::zvtInt32);
  TzvNestedTableDescriptor* outer = dd.TablesDescriptor()->AddTable(u"T");
  outer->AddRecordDescriptor();
  TzvNestedTableDescriptor* inner = outer->TablesDescriptor()->AddTable(u"T");
  inner->AddRecordDescriptor();
  const TBytes whole = Write(dd, zvcZorvaneVersion);
  const TBytes outerBytes = SaveItem(*outer);
  const TBytes innerBytes = SaveItem(*inner);
  const size_t outerAt = Find(whole, outerBytes);
  // Everything in outerBytes before the inner table becomes the head, everything behind it the
  // tail. Wrapping another table is then just one more copy of each.
  const size_t innerAt = Find(outerBytes, innerBytes);
  const TBytes head(outerBytes.begin(), outerBytes.begin() + static_cast<ptrdiff_t>(innerAt));
  const TBytes tail(outerBytes.begin() + static_cast<ptrdiff_t>(innerAt + innerBytes.size()), outerBytes.end());
  TBytes result(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(outerAt));
  // The innermost table is the first level, so the loops start at 1: a depth of 3 gives head,
  // head, inner, tail, tail. The two loops must run equally often or the lists in the stream do
  // not close.
  for (int32_t i = 1; i < aDepth; ++i)
    result.insert(result.end(), head.begin(), head.end());
  result.insert(result.end(), innerBytes.begin(), innerBytes.end());
  for (int32_t i = 1; i < aDepth; ++i)
    result.insert(result.end(), tail.begin(), tail.end());
  result.insert(result.end(), whole.begin() + static_cast<ptrdiff_t>(outerAt + outerBytes.size()), whole.end());
  return result;
}

// Follows the first nested table of each level and counts the steps; a dictionary without nested
// tables has depth 0. A loop and no recursion, so the depth costs no stack.
int32_t DepthOf(TzvBaseTableDescriptor& aTable) {
  int32_t depth = 0;
  for (TzvBaseTableDescriptor* t = &aTable; t->TablesDescriptor()->TableCount() > 0;
       t = t->TablesDescriptor()->TableDescriptor(0))
    ++depth;
  return depth;
}

} // namespace

TEST(DictionaryStreamHostile, TablesNestAtMostTheFixedDepth) {
  // The deepest tree allowed reads back whole, and checks, compares and copies itself.
  TzvDataDictionary deepest;
  Read(deepest, NestedTablesStream(zvcMaxTableNestingDepth));
  EXPECT_EQ(DepthOf(deepest), zvcMaxTableNestingDepth);
  TzvDataDictionary copy;
  // Writes the deepest tree and reads it again, so the writer and the check within Read must also
  // manage the full depth, not just the reader.
  Read(copy, Write(deepest, zvcZorvaneVersion));
  EXPECT_TRUE(copy.IsEqual(&deepest));

  // One level more, and a stream of ten thousand levels (which once overflowed the stack), are refused as
  // incompatible streams and leave a new dictionary.
  for (int32_t depth : {zvcMaxTableNestingDepth + 1, 10000}) {
    SCOPED_TRACE(depth);
    TzvDataDictionary dd;
    TzvString message;
    // Building the stream inside the lambda is harmless here: it uses only two nested tables and
    // raises nothing, so the code comes from the read.
    EXPECT_EQ(CodeOf([&] { Read(dd, NestedTablesStream(depth)); }, &message), zvrcIncompatibleStream);
    EXPECT_TRUE(HasText(message, u"nested")) << zvStringToUtf8(message);
    ExpectNewDictionary(dd);
  }

  // Built by hand the limit is the same.
  TzvDataDictionary built;
  TzvBaseTableDescriptor* table = &built;
  for (int32_t i = 0; i < zvcMaxTableNestingDepth; ++i)
    table = table->TablesDescriptor()->AddTable(u"T");
  // The dictionary itself is level 0, so the table added last is at the limit. It may exist but
  // takes no table below it.
  EXPECT_EQ(table->NestingLevel(), zvcMaxTableNestingDepth);
  EXPECT_EQ(CodeOf([&] { table->TablesDescriptor()->AddTable(u"T"); }), zvrcIncompatibleStream);
  // The refusal comes before the new table is entered, so the list has not gained a broken entry.
  EXPECT_EQ(table->TablesDescriptor()->TableCount(), 0);
}

TEST(DictionaryStreamHostile, OldLayoutFieldsMustLieWhereTheyWereLaidOut) {
  TzvDataDictionary dd;
  // A fills the bytes 0 to 3, which puts B at offset 4 with 13 bytes. The patches below each break
  // one of those two numbers.
  AddField(dd, u"A", TzvFieldType::zvtInt32);
  AddField(dd, u"B", TzvFieldType::zvtByteArray, 13);
  const TBytes good = Write(dd, 19999);
  // Field B: offset 4, length 13, no default value.
  const TBytes bLayout{0x02, 0x04, 0x02, 0x0D, 0x08};
  // The numbers use the stream's integer forms: 03 60 EA is a 16-bit 60000, 02 20 is 32 where 13
  // was laid out, and 02 FF is a signed 8-bit -1. The closing 08 is the same in each and stands
  // for the absent default value.
  struct TCase {
    const char* what;
    TBytes layout;
  } cases[] = {
      {"offset far outside the record", {0x03, 0x60, 0xEA, 0x02, 0x0D, 0x08}},
      {"offset overlapping the field before", {0x02, 0x00, 0x02, 0x0D, 0x08}},
      {"longer than laid out", {0x02, 0x04, 0x02, 0x20, 0x08}},
      {"negative length", {0x02, 0x04, 0x02, 0xFF, 0x08}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The search starts at the name of field B, so the layout found is the one behind it and not a
    // chance match earlier in the stream.
    const TBytes bad = Patched(good, bLayout, c.layout, Find(good, Str("B")));
    // Refused by the reader itself, not only by the check that follows it in ReadFromStream.
    TzvDataDictionary direct;
    TzvMemoryStream stream;
    stream.Write(bad.data(), static_cast<int32_t>(bad.size()));
    stream.SetPosition(0);
    TzvReader reader(stream);
    EXPECT_EQ(CodeOf([&] { direct.ReadFromReader(reader); }), zvrcIncompatibleStream);
    TzvDataDictionary viaStream;
    EXPECT_EQ(CodeOf([&] { Read(viaStream, bad); }), zvrcIncompatibleStream);
    ExpectNewDictionary(viaStream);
  }
  TzvDataDictionary read;
  // The unpatched stream must still be accepted; otherwise the refusals above could have another
  // cause than the changed layout.
  Read(read, good);
  EXPECT_EQ(read.FieldsDescriptor()->FieldDescriptor(1)->Offset(), 4);
}

TEST(DictionaryStreamHostile, DuplicateNamesAmongManyFieldsAreFound) {
  // Many fields in one table, the last named like the first in another case: found in one pass.
  constexpr int32_t cCount = 30000;
  TzvDataDictionary dd;
  char16_t name[8];
  for (int32_t i = 0; i < cCount; ++i) {
    // Adding 100000 gives six digits for each i, and leaving out the first keeps the zeros in
    // front: 7 becomes 100007 and the name "f00007". The names run from f00000 to f29999, all of
    // one length.
    const std::string digits = std::to_string(100000 + i);
    name[0] = u'f';
    for (size_t k = 0; k < 5; ++k)
      name[k + 1] = static_cast<char16_t>(digits[k + 1]);
    // The array is passed as a zero-terminated string, and its first seven places are used: the
    // letter, five digits and this end mark.
    name[6] = 0;
    AddField(dd, name, TzvFieldType::zvtBoolean);
  }
  dd.CheckValid(false);
  const TBytes good = Write(dd, zvcZorvaneVersion);
  // Both names have six characters, so nothing else in the stream moves. The last field now equals
  // the first apart from the case of its letter.
  const TBytes bad = Patched(good, Str("f29999"), Str("F00000"));
  for (const TBytes* bytes : {&good, &bad}) {
    TzvDataDictionary read;
    TzvString message;
    const TzvResult code = CodeOf([&] { Read(read, *bytes); }, &message);
    if (bytes == &good) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(read.FieldsDescriptor()->FieldCount(), cCount);
    } else {
      // Names are compared without regard to case, and the message gives the later spelling,
      // F00000, not the f00000 of the first field.
      EXPECT_EQ(code, zvrcNameNotUnique);
      EXPECT_TRUE(HasText(message, u"Duplicated field name: F00000"));
    }
  }
}

TEST(DictionaryStreamHostile, TableLevelValidationsTakeOnlyTheirOwnClass) {
  TzvDataDictionary dd;
  AddField(dd, u"Id", TzvFieldType::zvtInt32);
  // The list belongs to the field list as a whole and not to one field. Ensure creates it on first
  // use.
  static_cast<TzvFieldValidationsDescriptor*>(dd.FieldsDescriptor()->EnsureValidations())
      ->AddValidation(u"Check", &TzvSqlCheckValidationDescriptor::zvClassInfo);
  const TBytes good = Write(dd, zvcZorvaneVersion);
  TzvDataDictionary read;
  // Reads the unchanged stream as a control, so that the refusal below is due to the class alone.
  Read(read, good);
  // A field-level validation in the table's list: AddValidation refuses it, and so does the reader.
  const TBytes bad = Patched(good, Str("TzvSqlCheckValidationDescriptor"), Str("TzvMinMaxValidationDescriptor"));
  TzvDataDictionary refused;
  TzvString message;
  EXPECT_EQ(CodeOf([&] { Read(refused, bad); }, &message), zvrcUnsupportedDictionaryDescriptor);
  // The class is registered and would be accepted for a single field, so the message has to name
  // it to show which entry is out of place.
  EXPECT_TRUE(HasText(message, u"TzvMinMaxValidationDescriptor"));
  ExpectNewDictionary(refused);
}

TEST(DictionaryStreamHostile, NextLSNDefaultKeepsItsFixedSettings) {
  TzvDataDictionary dd;
  TzvFieldDescriptor* field = AddField(dd, u"LSN", TzvFieldType::zvtInt64);
  TzvBaseDefaultValueDescriptor* def = static_cast<TzvBaseDefaultValueDescriptor*>(
      field->AddDefaultValue(&TzvEmptyDefaultValueDescriptor::zvClassInfo));
  // Sets four values that the next-LSN default does not take over, or takes only in part. They are
  // stored under the empty default's class, whose setters accept them.
  def->SetApplyAt({TzvApplyAt::aaClient});
  def->SetApplyOnInsert(false);
  def->SetApplyOnModify(true);
  def->SetOverwriteNonNull(false);
  const TBytes bytes =
      Patched(Write(dd, zvcZorvaneVersion), Str("TzvEmptyDefaultValueDescriptor"), Str("TzvNextLSNDefaultValueDescriptor"));
  TzvDataDictionary read;
  Read(read, bytes);
  const auto* lsn = static_cast<const TzvBaseDefaultValueDescriptor*>(
      read.FieldsDescriptor()->FieldDescriptor(0)->DefaultValue());
  ASSERT_NE(lsn, nullptr);
  EXPECT_EQ(lsn->ClassName(), u"TzvNextLSNDefaultValueDescriptor");
  // The stored aaClient, no insert and no overwrite have been replaced by the fixed settings of
  // this class: on the server, on insert, and over a value already present.
  EXPECT_EQ(lsn->ApplyAt(), zvApplyAtServer);
  EXPECT_TRUE(lsn->ApplyOnInsert());
  EXPECT_TRUE(lsn->OverwriteNonNull());
  // The one setting its setter leaves free is read as stored.
  EXPECT_TRUE(lsn->ApplyOnModify());
}

TEST(DictionaryStreamHostile, IndexCountsBeyondTheLimitAreRefusedUpFront) {
  TzvDataDictionary dd;
  AddField(dd, u"Id", TzvFieldType::zvtInt32, 0, true);
  const TBytes good = Write(dd, 19999);
  // The type of the ident and its length 15, followed by the letters: the start of the index
  // section in the old layout. The count comes directly behind it.
  TBytes countOne{0x07, 0x0F};
  const std::string ident = "IndexDescriptor";
  countOne.insert(countOne.end(), ident.begin(), ident.end());
  TBytes countMax = countOne;
  // The form found in the good stream, with a count of 1 for the sequential index. The copy taken
  // before this line gets the larger count instead.
  countOne.insert(countOne.end(), {0x02, 0x01});
  // 257 indices announced, one present: refused before any is read.
  countMax.insert(countMax.end(), {0x03, 0x01, 0x01});
  TzvDataDictionary read;
  // 03 01 01 is a 16-bit 257. Trusting it would mean reading field data as indices, so the count
  // has to be tested before the loop over them starts.
  EXPECT_EQ(CodeOf([&] { Read(read, Patched(good, countOne, countMax)); }), zvrcIncompatibleStream);
  ExpectNewDictionary(read);
}

// A stand-alone index descriptor borrows a dictionary to learn its key length, and forgets it again: the dictionary
// never lists, saves or frees it, and a second loan to another dictionary sees the other fields.
TEST(DataDictionaryParentLoan, AStandaloneKeyMeasuresItselfOnlyWhileAttached) {
  TzvDataDictionary narrow;
  narrow.FieldsDescriptor()->AddField(u"A", u"", TzvFieldType::zvtInt32, 0, 0, false);
  narrow.FieldsDescriptor()->AddField(u"B", u"", TzvFieldType::zvtShortString, 10, 0, false);
  TzvDataDictionary wide;
  wide.FieldsDescriptor()->AddField(u"A", u"", TzvFieldType::zvtInt64, 0, 0, false);
  wide.FieldsDescriptor()->AddField(u"B", u"", TzvFieldType::zvtShortString, 40, 0, false);
  // Both counts are taken before any loan, as the values that must not change while the index is
  // attached or after it is freed.
  const int32_t children = narrow.ChildCount();
  const int32_t indexCount = narrow.IndicesDescriptor()->IndexCount();

  TzvIndexDescriptor* index = TzvIndexDescriptor::CreateStandalone(0, u"Loose", 0);
  // The stand-alone index has a composite key as well. Its entries are plain field numbers, so the
  // same key can be measured against different field lists.
  auto* key = static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
  key->Add(0);
  key->Add(1);
  EXPECT_EQ(key->KeyLen(), 1u) << "without fields only the NULL flags count";
  {
    TzvParentLoan loan(index, &narrow);
    EXPECT_TRUE(index->AttachedToParent());
    // One byte for the NULL flags, 4 for the Int32 and 11 for the short string, its 10 characters
    // plus the length byte: 16 in all.
    EXPECT_EQ(key->KeyLen(), 1u + 4u + 11u);
    EXPECT_EQ(narrow.ChildCount(), children);
    EXPECT_EQ(narrow.IndicesDescriptor()->IndexCount(), indexCount);
  }
  // The end of the scope has given the index back. The key length falls to 1 again, so no length
  // measured with the dictionary is kept.
  EXPECT_FALSE(index->AttachedToParent());
  EXPECT_EQ(index->GetOwner(), nullptr);
  EXPECT_EQ(key->KeyLen(), 1u);
  try {
    TzvParentLoan loan(index, &wide);
    // The same two field numbers now mean an Int64 with 8 bytes and a string of 40 + 1, so the key
    // takes 50 bytes.
    EXPECT_EQ(key->KeyLen(), 1u + 8u + 41u);
    // Leaves the block through an exception, to show that the loan ends during unwinding too and
    // not only at the normal end of the scope.
    throw std::runtime_error("leaves the scope by an exception");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(index->GetOwner(), nullptr);

  // Only parentless items can borrow, and only from a real parent.
  index->AttachToParent(&narrow);
  // Already attached to narrow, the index cannot be attached elsewhere until it is detached. Null
  // is refused even when it is free, and so is an item that has an owner of its own.
  EXPECT_THROW(index->AttachToParent(&wide), EzvDictionaryItemException);
  index->DetachFromParent();
  EXPECT_THROW(index->AttachToParent(nullptr), EzvDictionaryItemException);
  EXPECT_THROW(narrow.FieldsDescriptor()->AttachToParent(&wide), EzvDictionaryItemException);
  // An item with its own parent is used as it is by the loan.
  { TzvParentLoan loan(narrow.FieldsDescriptor(), &wide); }
  // The loan accepts an owned item without attaching it to wide, and its end does not detach it
  // either: the owner is still narrow.
  EXPECT_EQ(narrow.FieldsDescriptor()->GetOwner(), &narrow);
  // Freed while attached: the dictionary is not touched.
  index->AttachToParent(&narrow);
  // The index is owned by this test and must be freed here. Doing so while it is attached has to
  // leave the child count of narrow as it was at the start.
  index->Free();
  EXPECT_EQ(narrow.ChildCount(), children);
}

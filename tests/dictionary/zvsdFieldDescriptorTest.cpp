/*
 * Checks how field descriptors get their sizes, validate themselves, handle names, travel through
 * streams and convert values in a record buffer. SetupField is the central rule: it turns a type
 * with the requested units and decimals into the stored values, and CheckValid later compares a
 * field with that same result. Streams are tested in two forms, the part saved inside a dictionary
 * and the standalone form that can recreate a field without an owner. Several tests alter a valid
 * field or byte stream in one place, so that the expected error can have only one cause.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <functional>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllSysUtils.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsTestDictionary.h"

namespace {

using T = TzvFieldType;

class FieldDescriptor : public ::testing::Test {
protected:
  void SetUp() override {
    Dict = new TzvTestDictionary();
    Fields = new TzvFieldsDescriptor(Dict);
  }
  void TearDown() override {
    // Fields was created with Dict as its parent and therefore goes first.
    zvFreeAndNil(Fields);
    zvFreeAndNil(Dict);
  }

  TzvBytes Standalone(TzvFieldDescriptor* aField, int32_t aVersion) {
    return zvTestWrite([&](TzvWriter& w) { aField->SaveStandalone(w, aVersion); });
  }

  TzvTestDictionary* Dict = nullptr;
  TzvFieldsDescriptor* Fields = nullptr;
};

// The first members are what a caller asks for; those starting with Exp are what SetupField must
// leave in the same variables, plus the stored length.
struct TSetupCase {
  T Type;
  int32_t Units, DecPl;
  bool Required;
  int32_t ExpUnits, ExpDecPl;
  bool ExpRequired;
  int32_t ExpLength;
};

TEST_F(FieldDescriptor, SetupFieldGivesEveryTypeItsStoredLength) {
  // WideString of 20 takes (20 + 1) * 2 = 42 bytes. ShortString is cut to 255 units and takes one
  // byte more, 256. FmtBCD of 10 digits takes 10 / 2 + 2 = 7 bytes. Decimals can push the units
  // up: BCD with 2 units and 4 decimals becomes 5 and 4, and FmtBCD with 5 and 70 ends at the
  // limits 64 and 63. For ShortString and NullString, decimals other than 0 become equal to the
  // units.
  const TSetupCase cases[] = {
      {T::zvtBoolean, 5, 2, true, 0, 0, true, 1},
      {T::zvtChar, 5, 2, false, 1, 0, false, 1},
      {T::zvtWideChar, 5, 2, false, 1, 0, false, 2},
      {T::zvtByte, 7, 1, false, 3, 0, false, 1},
      {T::zvtInt8, 2, 0, false, 2, 0, false, 1},
      {T::zvtWord16, 9, 0, false, 5, 0, false, 2},
      {T::zvtInt16, 4, 3, false, 4, 0, false, 2},
      {T::zvtWord32, 0, 0, false, 10, 0, false, 4},
      {T::zvtInt32, 7, 0, true, 7, 0, true, 4},
      {T::zvtInt64, 0, 0, false, 20, 0, false, 8},
      {T::zvtAutoInc, 3, 1, true, 10, 0, false, 4},
      {T::zvtSingle, 7, 3, false, 7, 3, false, 4},
      {T::zvtDouble, 15, 4, false, 15, 4, false, 8},
      {T::zvtExtended, 19, 5, false, 19, 5, false, 10},
      {T::zvtCurrency, 0, 9, false, 20, 4, false, 8},
      {T::zvtDate, 3, 3, false, 0, 0, false, 4},
      {T::zvtTime, 3, 3, false, 0, 0, false, 4},
      {T::zvtDateTime, 3, 3, false, 0, 0, false, 8},
      {T::zvtInterval, 3, 3, false, 0, 0, false, 8},
      {T::zvtBlob, 3, 3, false, 0, 0, false, 8},
      {T::zvtBlobMemo, 3, 3, false, 0, 0, false, 8},
      {T::zvtBlobGraphic, 3, 3, false, 0, 0, false, 8},
      {T::zvtByteArray, 12, 3, false, 12, 0, false, 12},
      {T::zvtShortString, 300, 0, false, 255, 0, false, 256},
      {T::zvtShortString, 300, 5, false, 255, 255, false, 256},
      {T::zvtNullString, 20, 1, false, 20, 20, false, 21},
      {T::zvtWideString, 20, 0, false, 20, 0, false, 42},
      {T::zvtRecRev, 1, 0, true, 10, 0, false, 4},
      {T::zvtGuid, 3, 3, false, 0, 0, false, 16},
      {T::zvtBCD, 30, 2, false, 18, 2, false, 8},
      {T::zvtBCD, 2, 4, false, 5, 4, false, 8},
      {T::zvtBlobWideMemo, 3, 3, false, 0, 0, false, 8},
      {T::zvtFmtBCD, 10, 2, false, 10, 2, false, 7},
      {T::zvtFmtBCD, 100, 0, false, 64, 0, false, 34},
      {T::zvtFmtBCD, 5, 70, false, 64, 63, false, 34},
      {T::zvtRefNr, 0, 0, true, 20, 0, false, 8},
  };
  // Marks the types that have a row, so a type added to the enumeration without one fails the loop
  // at the end.
  bool seen[zvFieldTypeCount] = {};
  for (const TSetupCase& c : cases) {
    // SetupField changes its arguments, so it works on copies. The length starts at -1 to show up
    // if it is left unset.
    int32_t units = c.Units, decPl = c.DecPl, length = -1;
    bool required = c.Required;
    TzvFieldDescriptor::SetupField(c.Type, units, decPl, required, length);
    SCOPED_TRACE(zvStringToUtf8(zvFieldTypeName(c.Type)) + " units " + std::to_string(c.Units));
    EXPECT_EQ(units, c.ExpUnits);
    EXPECT_EQ(decPl, c.ExpDecPl);
    EXPECT_EQ(required, c.ExpRequired);
    EXPECT_EQ(length, c.ExpLength);
    seen[static_cast<int>(c.Type)] = true;
  }
  for (int i = 0; i < zvFieldTypeCount; ++i)
    EXPECT_TRUE(seen[i]) << "type " << i << " has no case";
}

TEST_F(FieldDescriptor, CheckValidReportsEveryValueThatDiffersFromTheSetup) {
  // Spoil changes one value behind the back of the setup; Message is the complaint that this value
  // alone must cause.
  struct TCase {
    T Type;
    std::function<void(TzvFieldDescriptor*)> Spoil;
    const char16_t* Message;
  } cases[] = {
      {T::zvtInt32, [](TzvFieldDescriptor* f) { f->SetUnits(11); },
       u"fdUnits is wrong for field 0 (Name). Expected 10 found 11."},
      {T::zvtInt32, [](TzvFieldDescriptor* f) { f->SetDecPl(3); },
       u"fdDecPl is wrong for field 0 (Name). Expected 0 found 3."},
      {T::zvtRecRev, [](TzvFieldDescriptor* f) { f->SetRequired(true); },
       u"fdRequired is wrong for field 0 (Name). Expected False found True."},
      {T::zvtShortString, [](TzvFieldDescriptor* f) { f->SetLength(12); },
       u"fdLength is wrong for field 0 (Name). Expected 11 found 12."},
  };
  for (const TCase& c : cases) {
    TzvFieldDescriptor* f = Fields->AddField(u"Name", u"", c.Type, 10, 0, false);
    // The field has to pass before it is spoiled, otherwise the error below would prove nothing.
    f->CheckValid(false);
    c.Spoil(f);
    ZV_EXPECT_RAISES(f->CheckValid(false), zvrcInvalidRecordStructure, c.Message);
    // Removing the field makes the next one number 0 again, as the messages expect, and frees the
    // name for reuse.
    Fields->RemoveField(0);
  }
  // A required AutoInc is stored as not required; a field that says otherwise is reported with both Booleans.
  TzvFieldDescriptor* autoInc = Fields->AddField(u"Id", u"", T::zvtAutoInc, 0, 0, true);
  EXPECT_FALSE(autoInc->Required());
  // The setter stores what it is given without applying the type's rule; only CheckValid notices
  // the difference.
  autoInc->SetRequired(true);
  ZV_EXPECT_RAISES(autoInc->CheckValid(false), zvrcInvalidRecordStructure, u"Expected False found True.");
}

TEST_F(FieldDescriptor, CheckValidRefusesIntervalAndEmptySizesAndAddsStorageDescriptors) {
  // AddField accepts the type, since it has a valid stored length; the refusal comes from
  // CheckValid.
  ZV_EXPECT_RAISES(Fields->AddField(u"I", u"", T::zvtInterval, 0, 0, false)->CheckValid(false),
                   zvrcInvalidFieldDescriptor, u"Interval is not supported as a field type");
  for (T type : {T::zvtByteArray, T::zvtShortString, T::zvtNullString, T::zvtWideString}) {
    // The refused fields stay in the list, so the type number in the name keeps the names unique.
    TzvFieldDescriptor* f = Fields->AddField(u"S" + zvIntToDecStr(static_cast<int>(type)), u"", type, 0, 0, false);
    ZV_EXPECT_RAISES(f->CheckValid(false), zvrcInvalidFieldDescriptor, u"Units must be > 0");
  }

  // The storage descriptors are created on demand: neither exists yet, and each appears only when
  // a field that needs it is checked.
  EXPECT_EQ(Dict->AutoInc, nullptr);
  EXPECT_EQ(Dict->Blob, nullptr);
  Fields->AddField(u"Id", u"", T::zvtAutoInc, 0, 0, false)->CheckValid(false);
  EXPECT_NE(Dict->AutoInc, nullptr);
  EXPECT_EQ(Dict->Blob, nullptr);
  Fields->AddField(u"Memo", u"", T::zvtBlobWideMemo, 0, 0, false)->CheckValid(false);
  EXPECT_NE(Dict->Blob, nullptr);
}

TEST_F(FieldDescriptor, NamesMustBeIdentifiersAndUniqueIgnoringCase) {
  // The same call is made twice because one message carries both the general text and the reason,
  // and each is matched as a part of it.
  ZV_EXPECT_RAISES(Fields->AddField(u"Bad:Name", u"", T::zvtInt32, 0, 0, false), zvrcInvalidFieldName,
                   u"Invalid field name.");
  ZV_EXPECT_RAISES(Fields->AddField(u"Bad:Name", u"", T::zvtInt32, 0, 0, false), zvrcInvalidFieldName,
                   u"is not a valid character");
  TzvFieldDescriptor* f = Fields->AddField(u"Price", u"", T::zvtInt32, 0, 0, false);
  Fields->AddField(u"Other", u"", T::zvtInt32, 0, 0, false);
  // Even a change of case alone is refused: the uniqueness check does not leave out the field
  // being renamed.
  ZV_EXPECT_RAISES(f->ChangeName(u"PRICE"), zvrcNameNotUnique, u"Name not unique in this context.");
  ZV_EXPECT_RAISES(f->ChangeName(u"other"), zvrcNameNotUnique, u"Name not unique in this context.");
  ZV_EXPECT_RAISES(f->ChangeName(u" lead"), zvrcInvalidFieldName, u"Invalid field name.");
  f->ChangeName(u"Cost");
  EXPECT_EQ(f->Name(), u"Cost");
  EXPECT_EQ(f->NameLowerCase(), u"cost");
  // The lookup must follow the rename and ignore case; the field's number does not change.
  EXPECT_EQ(Fields->GetFieldFromName(u"COST"), 0);

  Dict->ReadOnly = true;
  ZV_EXPECT_RAISES(f->ChangeName(u"Again"), zvrcDictionaryReadOnly, u"");
  EXPECT_EQ(f->Name(), u"Cost");
}

TEST_F(FieldDescriptor, OwnPartVersionFollowsTheClientVersion) {
  TzvFieldDescriptor* f = Fields->AddField(u"Name", u"", T::zvtInt32, 0, 0, false);
  f->SetNoClientAccess(true);
  for (int32_t client : {zvcZorvaneVersion, 19999}) {
    const TzvBytes bytes = zvTestWrite([&](TzvWriter& w) { f->SaveToWriter(w, client); });
    TzvFieldsDescriptor other(Dict);
    TzvFieldDescriptor* g = other.AddField(u"Name", u"", T::zvtInt32, 0, 0, false);
    // A deliberately wrong length: after reading it must be 4 again, the size of an Int32, which
    // shows that the stream's value replaced it.
    g->SetLength(99);
    zvTestRead(bytes, [&](TzvReader& r) {
      // A field's stream begins with the part common to all items. The probe consumes it, so that
      // the next integer is the version of the field's own part.
      TzvDictionaryItem probe(nullptr);
      probe.LoadFromReader(r); // the item part
      EXPECT_EQ(r.ReadInteger(), client == 19999 ? 1 : 3);
    });
    zvTestRead(bytes, [&](TzvReader& r) { g->LoadFromReader(r); });
    EXPECT_EQ(g->Length(), 4);
    EXPECT_TRUE(g->NoClientAccess());
  }
  // An own locale cannot be written for an old client.
  f->AddLocaleDescriptor();
  ZV_EXPECT_RAISES(zvTestWrite([&](TzvWriter& w) { f->SaveToWriter(w, 19999); }), zvrcIncompatibleServerVersion,
                   u"Server is incompatible version.");
}

TEST_F(FieldDescriptor, OwnPartRefusesUnknownVersions) {
  TzvFieldDescriptor* f = Fields->AddField(u"Name", u"", T::zvtInt32, 0, 0, false);
  for (int32_t version : {0, 4}) {
    const TzvBytes bytes = zvTestWrite([&](TzvWriter& w) {
      // A valid item part comes first, and offset 0 with length 4 suits an Int32. That leaves the
      // version as the only thing to object to.
      zvWriteOldItemPart(w);
      w.WriteInteger(version);
      w.WriteInteger(0);
      w.WriteInteger(4);
      w.WriteBoolean(false);
      w.WriteBoolean(false);
    });
    ZV_EXPECT_RAISES(zvTestRead(bytes, [&](TzvReader& r) { f->LoadFromReader(r); }), zvrcIncompatibleStream,
                     u"Incompatible stream");
  }
}

TEST_F(FieldDescriptor, StandaloneFormRoundTripsAndRefusesWhatItCannotRead) {
  TzvFieldDescriptor* f = Fields->AddField(u"Price", u"The price", T::zvtFmtBCD, 10, 2, true);
  const TzvBytes bytes = Standalone(f, zvcZorvaneVersion);
  // The head holds what creating a field takes: class, name, description, type by name, units,
  // decimals and the required flag.
  zvTestRead(bytes, [&](TzvReader& r) {
    EXPECT_EQ(r.ReadInteger(), 1);
    EXPECT_EQ(r.ReadString(), u"TzvFieldDescriptor");
    EXPECT_EQ(r.ReadString(), u"Price");
    EXPECT_EQ(r.ReadString(), u"The price");
    EXPECT_EQ(r.ReadString(), u"zvtFmtBCD");
    EXPECT_EQ(r.ReadInteger(), 10);
    EXPECT_EQ(r.ReadInteger(), 2);
    EXPECT_TRUE(r.ReadBoolean());
  });
  TzvFieldDescriptor* copy = nullptr;
  zvTestRead(bytes, [&](TzvReader& r) { copy = TzvFieldDescriptor::CreateStandaloneFromReader(r); });
  ASSERT_NE(copy, nullptr);
  // The copy belongs to no fields list, so the caller has to free it, and it reports itself as
  // number 0.
  EXPECT_EQ(copy->GetOwner(), nullptr);
  EXPECT_EQ(copy->ToString(), u"[0] Price - FmtBCD(10,2)");
  EXPECT_EQ(copy->Length(), 7);
  EXPECT_TRUE(copy->Required());
  copy->Free();

  TzvFieldDescriptor* refNr = Fields->AddField(u"Ref", u"", T::zvtRefNr, 0, 0, false);
  // 47004 and 47005 are the two sides of the boundary from which clients know this type.
  ZV_EXPECT_RAISES(Standalone(refNr, 47004), zvrcIncompatibleServerVersion, u"Server is incompatible version.");
  EXPECT_FALSE(Standalone(refNr, 47005).empty());

  // A leading integer other than 1, and a class that is not a registered field class.
  TzvBytes bad = bytes;
  // Both integers must take the same number of bytes, so that the 2 can overwrite the leading 1
  // without shifting what follows.
  TzvBytes two = zvTestWrite([](TzvWriter& w) { w.WriteInteger(2); });
  TzvBytes one = zvTestWrite([](TzvWriter& w) { w.WriteInteger(1); });
  ASSERT_EQ(two.size(), one.size());
  std::memcpy(bad.data(), two.data(), two.size());
  ZV_EXPECT_RAISES(zvTestRead(bad, [](TzvReader& r) { TzvFieldDescriptor::CreateStandaloneFromReader(r); }),
                   zvrcIncompatibleStream, u"Incompatible stream");
  // The stream ends after the class name, so the refusal must come before anything further is
  // read.
  const TzvBytes unknown = zvTestWrite([](TzvWriter& w) {
    w.WriteInteger(1);
    w.WriteString(u"TzvFantasyField");
  });
  ZV_EXPECT_RAISES(zvTestRead(unknown, [](TzvReader& r) { TzvFieldDescriptor::CreateStandaloneFromReader(r); }),
                   zvrcUnsupportedDictionaryDescriptor, u"FieldDescriptor class is not supported: TzvFantasyField");
}

TEST_F(FieldDescriptor, BufferAsVariantZeroFillsForNoValueAndForFailedConversions) {
  TzvFieldDescriptor* f = Fields->AddField(u"Small", u"", T::zvtInt16, 0, 0, false);
  uint8_t buffer[4];
  // The fill pattern makes untouched bytes visible. An Int16 uses two of the four bytes, so the
  // third must keep 0xAA.
  std::memset(buffer, 0xAA, sizeof buffer);
  f->fdSetBufferAsVariant(buffer, TzvVariant::Null());
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], 0);
  EXPECT_EQ(buffer[2], 0xAA); // only the field's own bytes

  f->fdSetBufferAsVariant(buffer, TzvVariant(int32_t(-2)));
  EXPECT_EQ(f->fdGetBufferAsVariant(buffer).AsInt64(), -2);

  std::memset(buffer, 0xAA, sizeof buffer);
  // 2 to the power of 40 does not fit into 16 bits. The call throws, but the field's bytes are
  // zero afterwards and hold neither the old content nor part of the number.
  EXPECT_THROW(f->fdSetBufferAsVariant(buffer, TzvVariant(int64_t(1) << 40)), Exception);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], 0);

  std::memset(buffer, 0xAA, sizeof buffer);
  // An unassigned variant counts as no value, just like Null.
  f->fdSetBufferAsVariant(buffer, TzvVariant());
  EXPECT_EQ(buffer[0] | buffer[1], 0);
  // Without a buffer there is nothing to read, and the answer is Null instead of an error.
  EXPECT_EQ(f->fdGetBufferAsVariant(nullptr).VarType(), zvVarNull);
}

TEST_F(FieldDescriptor, ToStringNamesNumberNameAndType) {
  Fields->AddField(u"Id", u"", T::zvtInt32, 0, 0, false);
  Fields->AddField(u"Name", u"", T::zvtWideString, 20, 0, false);
  Fields->AddField(u"Price", u"", T::zvtFmtBCD, 10, 2, false);
  EXPECT_EQ(Fields->FieldDescriptor(0)->ToString(), u"[0] Id - Int32");
  EXPECT_EQ(Fields->FieldDescriptor(1)->ToString(), u"[1] Name - WideString(20)");
  EXPECT_EQ(Fields->FieldDescriptor(2)->ToString(), u"[2] Price - FmtBCD(10,2)");
}

TEST_F(FieldDescriptor, LowerCaseFormCoversNamesOutsideAscii) {
  EXPECT_EQ(zvFieldNameLowerCase(u"\u00C4PFEL"), u"\u00E4pfel");
  EXPECT_EQ(zvFieldNameLowerCase(u"\u03A9MEGA"), u"\u03C9mega");
  // ASCII names take a shorter road with the same answer: only A-Z change (the dotted capital I of a Turkish locale
  // never applies), and a name mixing ASCII with other letters still goes through the case tables.
  EXPECT_EQ(zvFieldNameLowerCase(u"Cust_ID$SQL$@[Z]`{09"), u"cust_id$sql$@[z]`{09");
  EXPECT_EQ(zvFieldNameLowerCase(u"IDX\u00C4"), u"idx\u00E4");
  EXPECT_EQ(zvFieldNameLowerCase(u""), u"");
}

// The in-place comparison answers as the lower-case forms compared would.
TEST_F(FieldDescriptor, SameNameAnswersAsTheLowerCaseForms) {
  // Besides plain matches the pairs cover the traps of a quick comparison. The characters [ and {
  // as well as @ and ` differ by 0x20, exactly like upper and lower case letters, but are no
  // letters. Other pairs mix ASCII with letters outside it, or differ only in length.
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"ord_cust", u"ORD_Cust"},       {u"ord_cust", u"ord_cus"},       {u"ord_cust", u"ord_cust_"},
      {u"", u""},                       {u"", u"a"},                     {u"$SQL$KEY@1", u"$sql$key@1"},
      {u"a[", u"A{"},                   {u"@", u"`"},                    {u"\u00C4pfel", u"\u00E4PFEL"},
      {u"\u00C4pfel", u"apfel"},        {u"\u212Aey", u"key"},           {u"KEY", u"\u212Aey"},
      {u"\u03A9", u"\u03C9"},           {u"idx\u00C4", u"IDX\u00E4"},     {u"idx\u00C4", u"IDX\u00C5"},
      {u"Id", u"iD"},                   {u"id", u"idx"},                 {u"a_b", u"a-b"},
      {u"I", u"\u0131"},
  };
  for (const auto& [a, b] : cases) {
    SCOPED_TRACE(zvStringToUtf8(a) + " / " + zvStringToUtf8(b));
    const bool expected = zvFieldNameLowerCase(a) == zvFieldNameLowerCase(b);
    // Asked both ways round, since the result must not depend on which argument holds the letter
    // outside ASCII.
    EXPECT_EQ(expected, zvSameFieldName(a, b));
    EXPECT_EQ(expected, zvSameFieldName(b, a));
  }
  // Fixed answers, because the loop compares two functions with each other and would not notice an
  // error they share.
  EXPECT_TRUE(zvSameFieldName(u"ord_cust", u"ORD_CUST"));
  EXPECT_FALSE(zvSameFieldName(u"a[", u"A{"));
}

} // namespace

namespace {

// Position of aNeedle in aHaystack; fails the test when absent.
size_t FindBytes(const TzvBytes& aHaystack, const TzvBytes& aNeedle) {
  const auto it = std::search(aHaystack.begin(), aHaystack.end(), aNeedle.begin(), aNeedle.end());
  // This check does not end the test; for an absent needle the function goes on to return the size
  // of aHaystack.
  EXPECT_NE(it, aHaystack.end());
  return static_cast<size_t>(it - aHaystack.begin());
}

} // namespace

// A field may fill a record of 65536 bytes but not exceed it. WideString of 32767 takes (32767 +
// 1) * 2 = 65536 and fits, while 32768 needs 65538. With 0x7FFFFFFF units the same formula gives
// 4294967296, which would wrap to 0 in 32 bits and look harmless.
TEST_F(FieldDescriptor, SetupFieldComputesSizesInSixtyFourBitsAndKeepsFieldsWithinARecord) {
  struct TCase {
    T Type;
    int32_t Units;
    int32_t ExpLength; // 0: refused with 15495
  } cases[] = {
      {T::zvtWideString, 0x7FFFFFFF, 0}, {T::zvtNullString, 0x7FFFFFFF, 0}, {T::zvtByteArray, 0x7FFFFFFF, 0},
      {T::zvtWideString, 32768, 0},      {T::zvtByteArray, 65537, 0},       {T::zvtNullString, 65536, 0},
      {T::zvtWideString, 32767, 65536},  {T::zvtByteArray, 65536, 65536},   {T::zvtNullString, 65535, 65536},
      {T::zvtShortString, 0x7FFFFFFF, 256},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(zvFieldTypeName(c.Type)) + " " + std::to_string(c.Units));
    int32_t units = c.Units, decPl = 1, length = -1;
    bool required = false;
    if (c.ExpLength == 0) {
      ZV_EXPECT_RAISES(TzvFieldDescriptor::SetupField(c.Type, units, decPl, required, length),
                       zvrcMaxRecordSizeExceeded, u"Maximum record size has been exceeded");
      ZV_EXPECT_RAISES(Fields->AddField(u"Big", u"", c.Type, c.Units, 1, false), zvrcMaxRecordSizeExceeded,
                       u"Maximum record size has been exceeded");
      // AddField must refuse before the list changes, leaving no half-made field behind.
      EXPECT_EQ(Fields->FieldCount(), 0);
    } else {
      TzvFieldDescriptor::SetupField(c.Type, units, decPl, required, length);
      EXPECT_EQ(length, c.ExpLength);
    }
  }
}

TEST_F(FieldDescriptor, StoredOffsetAndLengthAreCheckedBeforeTheyAreUsed) {
  // A stand-alone field of 77 bytes with a constant default: its stored length sizes the default's value.
  TzvFieldDescriptor* f = Fields->AddField(u"Blob", u"", T::zvtByteArray, 77, 0, false);
  f->AddDefaultValue();
  const TzvBytes good = Standalone(f, zvcZorvaneVersion);
  // Offset 0, length 77, default present.
  const TzvBytes layout = zvTestWrite([](TzvWriter& w) {
    w.WriteInteger(0);
    w.WriteInteger(77);
    w.WriteBoolean(true);
  });
  // The three values in a row serve as a search pattern for the place in the stream where they are
  // stored.
  const size_t at = FindBytes(good, layout);
  // Each case breaks one rule. 65500 and 77 are both acceptable alone, but the field would end at
  // 65577, beyond the 65536 bytes of a record.
  struct TCase {
    const char* what;
    int32_t offset, length;
  } cases[] = {
      {"length of 2 GB", 0, 0x7FFFFFF0}, {"negative length", 0, -1},     {"negative offset", -4, 77},
      {"beyond a record", 65500, 77},    {"length above a record", 0, 65537},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const TzvBytes patch = zvTestWrite([&](TzvWriter& w) {
      w.WriteInteger(c.offset);
      w.WriteInteger(c.length);
      w.WriteBoolean(true);
    });
    // The stream is put together from the bytes before, the patch and the bytes after. The new
    // numbers may need more bytes than the old ones, so overwriting in place would not do.
    TzvBytes bad(good.begin(), good.begin() + static_cast<ptrdiff_t>(at));
    bad.insert(bad.end(), patch.begin(), patch.end());
    bad.insert(bad.end(), good.begin() + static_cast<ptrdiff_t>(at + layout.size()), good.end());
    ZV_EXPECT_RAISES(zvTestRead(bad, [](TzvReader& r) { TzvFieldDescriptor::CreateStandaloneFromReader(r); }),
                     zvrcIncompatibleStream, u"Incompatible stream");
  }
  TzvFieldDescriptor* copy = nullptr;
  // The unpatched bytes still load, so the refusals above come from the changed numbers alone.
  zvTestRead(good, [&](TzvReader& r) { copy = TzvFieldDescriptor::CreateStandaloneFromReader(r); });
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Length(), 77);
  copy->Free();
}

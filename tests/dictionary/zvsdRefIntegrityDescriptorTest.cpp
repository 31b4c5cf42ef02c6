/*
 * Checks referential integrity descriptors: their references, each with a target cursor, source
 * fields, a target index and actions, from creation through validation and streaming to their
 * registration as classes. The fixture builds descriptors in one dictionary and loads saved bytes
 * into a second one, so that the two can be compared. Validation has two levels, since an
 * unfinished reference is accepted until it is checked for a build. Two process-wide settings take
 * part, the class registry and the secret codec, and a test that changes them has to put them
 * back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdKeyTestTable.h"
#include "zvsdRefIntegrityDescriptor.h"
#include "zvsdServerObjects.h"

namespace {

constexpr int32_t cVersion = zvcZorvaneVersion;

class RefIntegrity : public ::testing::Test {
protected:
  // The fields get the numbers 0 for Id, 1 for Customer and 2 for Note, and the tests use these
  // numbers directly.
  void SetUp() override {
    dd.SetBaseName(u"Orders");
    for (const char16_t* name : {u"Id", u"Customer", u"Note"})
      dd.FieldsDescriptor()->AddField(name, u"", TzvFieldType::zvtInt32, 0, 0, false);
  }
  // The codec is global. Left set, it would let a later test wrap a password where a refusal is
  // expected.
  void TearDown() override { zvDictSecretCodec = nullptr; }

  // Creates the descriptor on the first call and returns the same one afterwards, so tests call it
  // freely instead of keeping a pointer.
  TzvRefIntegrityDescriptor* RI() { return EnsureRefIntegrityDescriptor(&dd); }
  // A reference to "Customers" on field Customer with a block-on-delete action and the target index set.
  TzvReferenceDescriptor* CompleteReference() {
    TzvReferenceDescriptor* ref = RI()->AddReference();
    static_cast<TzvTableTargetCursorDescriptor*>(ref->TargetCursor())->SetTableName(u"Customers");
    static_cast<TzvFieldSourceDescriptor*>(ref->AddSource())->SetFieldNumber(1);
    ref->SetTargetIndex(u"ById");
    ref->AddAction();
    return ref;
  }
  TzvBytes Saved(TzvDictionaryItem* aItem, int32_t aVersion = cVersion) {
    return zvTestWrite([&](TzvWriter& w) { aItem->SaveToWriter(w, aVersion); });
  }
  // A new RI descriptor (in a second dictionary) read from aBytes.
  TzvRefIntegrityDescriptor* Loaded(const TzvBytes& aBytes) {
    // The descriptor already held by other is reused when there is one, so a second call in a test
    // loads over the same object and an earlier result points to it too. Tests that want a fresh
    // one remove the custom descriptor first.
    TzvRefIntegrityDescriptor* copy = EnsureRefIntegrityDescriptor(&other);
    zvLoadAll(copy, aBytes);
    return copy;
  }

  TzvDataDictionary dd;
  TzvDataDictionary other;
};

TEST_F(RefIntegrity, NewReferenceDefaults) {
  TzvReferenceDescriptor* ref = RI()->AddReference();
  // Without arguments a reference aims at a named table, blocks deletes and takes its values from
  // fields. The new source has field number -1 until one is set.
  EXPECT_EQ(ref->TargetCursor()->ClassName(), u"TzvTableTargetCursorDescriptor");
  EXPECT_EQ(ref->AddAction()->ClassName(), u"TzvBlockDeleteActionDescriptor");
  auto* source = ref->AddSource();
  EXPECT_EQ(source->ClassName(), u"TzvFieldSourceDescriptor");
  EXPECT_EQ(static_cast<TzvFieldSourceDescriptor*>(source)->FieldNumber(), -1);
  // The custom descriptor is made once.
  EXPECT_EQ(RI(), GetRefIntegrityDescriptor(&dd));
  EXPECT_EQ(dd.CustomDescsDescriptor()->CustomCount(), 1);
  // Removing by descriptor or index; unknown ones do nothing.
  ref->RemoveAction(5);
  // The call above asks for action 5 although there is only one, and must pass without an error.
  ref->RemoveSource(source);
  EXPECT_EQ(ref->SourceCount(), 0);
  RI()->RemoveReference(ref);
  EXPECT_EQ(RI()->ReferenceCount(), 0);

  // A custom descriptor of another class under the name is not an RI descriptor.
  TzvDataDictionary wrong;
  // No class is given here, so the entry has the right name but another type. That raises an
  // error, while a dictionary without the entry just gives null.
  wrong.CustomDescsDescriptor()->AddCustom(u"RefIntegrity");
  EXPECT_THROW(GetRefIntegrityDescriptor(&wrong), EInvalidCast);
  EXPECT_EQ(GetRefIntegrityDescriptor(&other), nullptr);
}

TEST_F(RefIntegrity, IncompleteReferenceFailsOnlyForBuild) {
  TzvReferenceDescriptor* ref = RI()->AddReference();
  static_cast<TzvTableTargetCursorDescriptor*>(ref->TargetCursor())->SetTableName(u"Customers");
  const TzvString prefix = u"TableName: Orders - Referential Integrity Descriptor - ";
  // Each step names what the build check reports as missing and holds the call that supplies it,
  // run after the check.
  struct Step {
    std::function<void()> complete;
    const char16_t* missing;
  };
  const Step steps[] = {
      {[&] { static_cast<TzvFieldSourceDescriptor*>(ref->AddSource())->SetFieldNumber(0); }, u"No Referencing Fields"},
      {[&] { ref->SetTargetIndex(u"ById"); }, u"Target Index Missing"},
      {[&] { ref->AddAction(&TzvCascadeDeleteActionDescriptor::zvClassInfo); }, u"No Actions Selected"},
  };
  for (const Step& s : steps) {
    // The ordinary check passes in every round, however much is still missing.
    dd.CheckValid(false);
    try {
      // At first fields, index and actions are all missing but only the fields are reported, so
      // the array has to keep the order in which the check looks at them.
      dd.CheckValid(true);
      ADD_FAILURE() << zvStringToUtf8(s.missing);
    } catch (const EzvReferenceDescriptorException& e) {
      EXPECT_EQ(e.ErrorCode(), 0);
      EXPECT_NE(e.Message().find(prefix + s.missing), TzvString::npos) << zvStringToUtf8(e.Message());
    }
    s.complete();
  }
  dd.CheckValid(true);

  // Without a dictionary above, the message has no table name.
  TzvRefIntegrityDescriptor loose(nullptr, u"RefIntegrity");
  // The clone cursor needs no table name, so the missing fields are the first thing the check can
  // report.
  TzvReferenceDescriptor* bare = loose.AddReference(nullptr, &TzvCloneTargetCursorDescriptor::zvClassInfo);
  const TzvRaisedInfo r = zvRaisedBy([&] { bare->CheckValid(true); });
  EXPECT_EQ(r.Message.find(u"TableName:"), TzvString::npos);
  EXPECT_NE(r.Message.find(u"Referential Integrity Descriptor - No Referencing Fields"), TzvString::npos);
}

TEST_F(RefIntegrity, TargetNameChecks) {
  TzvReferenceDescriptor* ref = CompleteReference();
  auto* table = static_cast<TzvTableTargetCursorDescriptor*>(ref->TargetCursor());
  // The expected code comes from the name checker itself. The assertion that it is not 0 keeps the
  // comparisons below from passing on a name that is accepted.
  const TzvResult badNameCode = zvCheckValidTableName(u"a?b", false, false);
  ASSERT_NE(badNameCode, 0);
  EXPECT_EQ(zvRaisedBy([&] { table->SetTableName(u"a?b"); }).Code, badNameCode);
  // A refused name must leave the previous one in place.
  EXPECT_EQ(table->TableName(), u"Customers");

  // A name that arrives through a stream is checked by CheckValid.
  const TzvBytes bad = zvTestWrite([](TzvWriter& w) {
    // Loading does not run the name check of SetTableName, so a hand-written stream is the way to
    // get a bad name into the cursor.
    w.WriteInteger(1);  // item part of an old client
    w.WriteListBegin();
    w.WriteListEnd();
    w.WriteInteger(1);  // target cursor base
    w.WriteInteger(1);
    w.WriteString(u"a?b");
  });
  zvLoadAll(table, bad);
  ZV_EXPECT_RAISES(dd.CheckValid(false), badNameCode, u"Referential Integrity Target Table Name Invalid [a?b]");
  TzvTableTargetCursorDescriptor empty(nullptr);
  const TzvRaisedInfo unset = zvRaisedBy([&] { empty.CheckValid(false); });
  EXPECT_NE(unset.Code, 0);
  EXPECT_NE(unset.Message.find(u"Referential Integrity Target Table Name must be set"), TzvString::npos);

  TzvReferenceDescriptor* relative = RI()->AddReference(nullptr, &TzvRelativeTargetCursorDescriptor::zvClassInfo);
  auto* path = static_cast<TzvRelativeTargetCursorDescriptor*>(relative->TargetCursor());
  // The path is checked part by part: the step up is fine, but the name after the colon is not.
  ZV_EXPECT_RAISES(path->SetTableName(u"..:a?b"), zvrcInvalidTableName, u"Invalid table name.");
  zvLoadAll(path, zvTestWrite([](TzvWriter& w) {
    w.WriteInteger(1);
    w.WriteListBegin();
    w.WriteListEnd();
    w.WriteInteger(1);
    w.WriteInteger(1);
    w.WriteString(u"..:a?b");
  }));
  ZV_EXPECT_RAISES(path->CheckValid(false), zvrcInvalidTableName,
                   u"Referential Integrity Target Table Invalid [..:a?b]");
  // The name is well formed, so setting it succeeds. Only CheckValid looks for the table, and the
  // dictionary has none called Nowhere.
  path->SetTableName(u"Nowhere");
  ZV_EXPECT_RAISES(path->CheckValid(false), zvrcTableNotFound, u"Table does not exist.");
}

TEST_F(RefIntegrity, RelativeTargetsResolve) {
  // Orders holds Lines and Notes, and Lines holds Parts. The references live in Lines, so each
  // path below is judged from there.
  TzvNestedTableDescriptor* lines = dd.TablesDescriptor()->AddTable(u"Lines");
  TzvNestedTableDescriptor* notes = dd.TablesDescriptor()->AddTable(u"Notes");
  TzvNestedTableDescriptor* parts = lines->TablesDescriptor()->AddTable(u"Parts");
  auto* ri = static_cast<TzvRefIntegrityDescriptor*>(
      lines->CustomDescsDescriptor()->AddCustom(u"RefIntegrity", &TzvRefIntegrityDescriptor::zvClassInfo));
  EXPECT_EQ(GetRefIntegrityDescriptor(lines), ri);

  struct Case {
    const char16_t* path;
    TzvBaseTableDescriptor* target;
  };
  const Case cases[] = {
      {u".", lines},             // the holding table
      {u"..:Notes", notes},      // through the enclosing table
      {u".:Parts", parts},       // below the holding table
      {u"Notes", notes},         // from the root table
      {u"Lines:Parts", parts},
  };
  // For example, ..:Notes goes from Lines up to Orders and then down to Notes, while plain Notes
  // starts at the root table and reaches the same descriptor.
  for (const Case& c : cases) {
    TzvReferenceDescriptor* ref = ri->AddReference(nullptr, &TzvRelativeTargetCursorDescriptor::zvClassInfo);
    static_cast<TzvRelativeTargetCursorDescriptor*>(ref->TargetCursor())->SetTableName(c.path);
    EXPECT_EQ(static_cast<TzvRelativeTargetCursorDescriptor*>(ref->TargetCursor())->ResolveTable(), c.target)
        << zvStringToUtf8(c.path);
    EXPECT_EQ(ref->TargetCursor()->ReferencedTableName(), c.target->btdFullName());
    EXPECT_TRUE(ref->TargetCursor()->References(c.target));
    // None of the paths ends at the root table, so a cursor that claims it would be matching too
    // much.
    EXPECT_FALSE(ref->TargetCursor()->References(&dd));
  }
  TzvReferenceDescriptor* clone = ri->AddReference(nullptr, &TzvCloneTargetCursorDescriptor::zvClassInfo);
  // A clone cursor has no path of its own and stands for the table that holds the reference.
  EXPECT_EQ(clone->TargetCursor()->ReferencedTableName(), lines->btdFullName());

  // A reference refers to its target index in the target table only.
  clone->SetTargetIndex(u"byid");
  // The reference says byid and the index is called ById, so the match ignores case. The index of
  // the same name in the root table must not match.
  TzvIndexDescriptor* index = lines->EnsureIndicesDescriptor()->AddIndex(u"ById", 0, true);
  TzvIndexDescriptor* elsewhere = dd.EnsureIndicesDescriptor()->AddIndex(u"ById", 0, true);
  EXPECT_TRUE(clone->References(index));
  EXPECT_FALSE(clone->References(elsewhere));
}

TEST_F(RefIntegrity, FieldSourceFollowsTheFields) {
  TzvReferenceDescriptor* ref = CompleteReference();
  auto* source = static_cast<TzvFieldSourceDescriptor*>(ref->Source(0));
  TzvFieldsDescriptor* fields = dd.FieldsDescriptor();
  ASSERT_EQ(source->Field()->Name(), u"Customer");

  // The order becomes Before, Id, Customer, Note, so the source moves from 1 to 2 and still means
  // Customer.
  fields->InsertFieldAt(0, u"Before", u"", TzvFieldType::zvtInt32, 0, 0, false);
  EXPECT_EQ(source->FieldNumber(), 2);
  // Moving Customer itself to the front gives 0. Moving Note from 3 to 0 then pushes it back to 1,
  // and removing Note returns it to 0.
  fields->MoveField(2, 0);
  EXPECT_EQ(source->FieldNumber(), 0);
  fields->MoveField(3, 0);  // a field moved in front of it
  EXPECT_EQ(source->FieldNumber(), 1);
  fields->RemoveField(0);  // a field before it goes
  EXPECT_EQ(source->FieldNumber(), 0);
  ASSERT_EQ(source->Field()->Name(), u"Customer");

  // Customer is now field 0 and the source refers to it, so the removal is refused and the field
  // list stays as it was.
  ZV_EXPECT_RAISES(fields->RemoveField(0), zvrcObjectInUse,
                   u"Cannot remove field Customer because it is still referenced by an index");
  EXPECT_EQ(fields->FieldDescriptor(0)->Name(), u"Customer");

  // A number from a stream that names no field is left alone by renumbering.
  for (int32_t bad : {INT32_MAX, -5}) {
    // Inserting at 0 raises the numbers of real fields by one. Doing that to INT32_MAX would
    // overflow, and -5 is no field at all, so both must stay as they are.
    source->SetFieldNumber(bad);
    fields->InsertFieldAt(0, u"Extra", u"", TzvFieldType::zvtInt32, 0, 0, false);
    fields->RemoveField(0);
    EXPECT_EQ(source->FieldNumber(), bad);
  }
  // The table has three fields, so 7 is past the end. -1 is what a new source starts with, so a
  // source whose field was never set is caught even by the ordinary check.
  source->SetFieldNumber(7);
  ZV_EXPECT_RAISES(dd.CheckValid(false), zvrcInvalidDescriptor, u"Invalid field number: 7");
  source->SetFieldNumber(-1);
  ZV_EXPECT_RAISES(dd.CheckValid(false), zvrcInvalidDescriptor, u"Invalid field number: -1");
}

TEST_F(RefIntegrity, StreamRoundTripAndEquality) {
  TzvReferenceDescriptor* first = CompleteReference();
  // SkipOnNull is set on one source and one action only, so the copy shows whether the flag
  // travels with its own element.
  first->Source(0)->SetSkipOnNull(true);
  first->Action(0)->SetSkipOnNull(true);
  first->AddAction(&TzvSetDefaultModifyActionDescriptor::zvClassInfo);
  first->AddAction(&TzvTargetRequiredActionDescriptor::zvClassInfo);
  TzvReferenceDescriptor* second = RI()->AddReference(nullptr, &TzvCloneTargetCursorDescriptor::zvClassInfo);
  static_cast<TzvFieldSourceDescriptor*>(second->AddSource())->SetFieldNumber(0);
  second->SetTargetIndex(u"Parent");
  second->AddAction(&TzvCascadeDeleteActionDescriptor::zvClassInfo);

  TzvRefIntegrityDescriptor* copy = Loaded(Saved(RI()));
  EXPECT_TRUE(copy->IsEqual(RI()));
  ASSERT_EQ(copy->ReferenceCount(), 2);
  EXPECT_TRUE(copy->Reference(0)->Source(0)->SkipOnNull());
  EXPECT_TRUE(copy->Reference(0)->Action(0)->SkipOnNull());
  EXPECT_FALSE(copy->Reference(0)->Action(1)->SkipOnNull());
  EXPECT_EQ(copy->Reference(0)->Action(2)->ClassName(), u"TzvTargetRequiredActionDescriptor");
  EXPECT_EQ(copy->Reference(1)->TargetCursor()->ClassName(), u"TzvCloneTargetCursorDescriptor");
  EXPECT_EQ(static_cast<TzvFieldSourceDescriptor*>(copy->Reference(1)->Source(0))->FieldNumber(), 0);
  // Saving the copy must give the same bytes, which also covers what IsEqual leaves out, such as
  // SkipOnNull.
  EXPECT_EQ(Saved(copy), Saved(RI()));

  // Equality ignores SkipOnNull and the case of names, not the field or the index.
  copy->Reference(0)->Source(0)->SetSkipOnNull(false);
  copy->Reference(0)->SetTargetIndex(u"BYID");
  EXPECT_TRUE(copy->IsEqual(RI()));
  static_cast<TzvFieldSourceDescriptor*>(copy->Reference(1)->Source(0))->SetFieldNumber(2);
  EXPECT_FALSE(copy->IsEqual(RI()));

  // An old client cannot carry SkipOnNull; without it the old form reads back False.
  ZV_EXPECT_RAISES(Saved(RI(), 19999), zvrcIncompatibleServerVersion, u"Server is incompatible version.");
  // With the flags cleared nothing is lost in the old form, so the same client version is now
  // accepted.
  first->Source(0)->SetSkipOnNull(false);
  first->Action(0)->SetSkipOnNull(false);
  // This loads over the descriptor that copy points to. Its edited field number and index name
  // must be replaced, or the final comparison would fail.
  TzvRefIntegrityDescriptor* old = Loaded(Saved(RI(), 19999));
  EXPECT_FALSE(old->Reference(0)->Source(0)->SkipOnNull());
  EXPECT_TRUE(old->IsEqual(RI()));
}

TEST_F(RefIntegrity, UnknownClassesAndVersionsAreRefused) {
  TzvReferenceDescriptor* ref = RI()->AddReference(nullptr, &TzvRelativeTargetCursorDescriptor::zvClassInfo);
  static_cast<TzvFieldSourceDescriptor*>(ref->AddSource())->SetFieldNumber(0);
  ref->AddAction(&TzvClearModifyActionDescriptor::zvClassInfo);
  // Saved while every class is registered, so the loop below exercises reading alone.
  const TzvBytes bytes = Saved(RI());

  struct Case {
    TzvClassRef cls;
    const char16_t* section;
  };
  const Case cases[] = {
      {&TzvReferenceDescriptor::zvClassInfo, u"ReferenceDescriptor"},
      {&TzvRelativeTargetCursorDescriptor::zvClassInfo, u"TargetCursorDescriptor"},
      {&TzvFieldSourceDescriptor::zvClassInfo, u"SourceDescriptor"},
      {&TzvClearModifyActionDescriptor::zvClassInfo, u"ActionDescriptor"},
  };
  for (const Case& c : cases) {
    TzvBaseRegisterableDescriptor::UnregisterDescriptor(c.cls);
    const TzvRaisedInfo r = zvRaisedBy([&] { Loaded(bytes); });
    // The registry is shared by the whole process. zvRaisedBy catches the error, so this line is
    // reached and the class is back before the results are checked.
    TzvBaseRegisterableDescriptor::RegisterDescriptor(c.cls);
    EXPECT_EQ(r.Code, zvrcUnsupportedDictionaryDescriptor);
    EXPECT_NE(r.Message.find(TzvString(c.section) + u" class is not supported: " + c.cls->ClassName()),
              TzvString::npos)
        << zvStringToUtf8(r.Message);
  }
  // A version of the descriptor's own part that no reader knows.
  const TzvBytes future = zvTestWrite([](TzvWriter& w) {
    // An ordinary item part comes first, so the 2 is read as the version of the descriptor's own
    // part and refused there.
    w.WriteInteger(1);
    w.WriteListBegin();
    w.WriteListEnd();
    w.WriteInteger(2);
  });
  ZV_EXPECT_RAISES(Loaded(future), zvrcIncompatibleStream, u"Incompatible stream");
  // After the failed loads the same bytes load again, which shows that the classes are back and
  // that nothing half read is left in the way.
  EXPECT_TRUE(Loaded(bytes)->IsEqual(RI()));
}

// A reversible stand-in for the server-key envelope.
TzvBytes TestWrap(const TzvString& aSecret) {
  // Each character gives two bytes, the low one first, both XORed with 0x5A. The letter A, 0x0041,
  // becomes 0x1B 0x5A, so the text does not show up in the stream.
  TzvBytes result;
  for (char16_t c : aSecret) {
    result.push_back(static_cast<uint8_t>((c & 0xFF) ^ 0x5A));
    result.push_back(static_cast<uint8_t>((c >> 8) ^ 0x5A));
  }
  return result;
}
TzvString TestUnwrap(const TzvBytes& aWrapped) {
  TzvString result;
  // Takes the bytes in pairs and undoes the XOR: 0x1B 0x5A gives 0x41 and 0, which is A again. The
  // bound i + 1 leaves out a single byte at the end.
  for (size_t i = 0; i + 1 < aWrapped.size(); i += 2)
    result += static_cast<char16_t>((aWrapped[i] ^ 0x5A) | ((aWrapped[i + 1] ^ 0x5A) << 8));
  return result;
}
// Tests install this by address, so it lives at namespace scope and outlasts each of them.
const TzvDictSecretCodec cTestCodec{&TestWrap, &TestUnwrap};

bool Contains(const TzvBytes& aBytes, const TzvString& aText) {
  // Looks for the text both as UTF-16 in memory order and as UTF-8, so the answer does not depend
  // on how the writer encodes strings. aText must not be empty, because std::search finds an empty
  // range at the start of any non-empty buffer.
  const auto* p = reinterpret_cast<const uint8_t*>(aText.data());
  const TzvBytes wide(p, p + aText.size() * 2);
  const std::string narrow = zvStringToUtf8(aText);
  return std::search(aBytes.begin(), aBytes.end(), wide.begin(), wide.end()) != aBytes.end() ||
         std::search(aBytes.begin(), aBytes.end(), narrow.begin(), narrow.end()) != aBytes.end();
}

TEST_F(RefIntegrity, TargetPasswordNeverLeavesInClear) {
  TzvReferenceDescriptor* ref = CompleteReference();
  auto* target = static_cast<TzvTableTargetCursorDescriptor*>(ref->TargetCursor());
  target->SetPassword(u"S3cretPw");

  // The client form (also what a caller that says nothing gets) carries no password, at any version.
  for (int32_t version : {19999, cVersion}) {
    // No write target is set here, so this shows the default: the password is left out without an
    // error, at the old and at the current version.
    const TzvBytes client = Saved(RI(), version);
    EXPECT_FALSE(Contains(client, u"S3cretPw"));
    TzvRefIntegrityDescriptor* read = Loaded(client);
    EXPECT_EQ(static_cast<TzvTableTargetCursorDescriptor*>(read->Reference(0)->TargetCursor())->Password(), u"");
    EXPECT_TRUE(read->IsEqual(RI()));
    // Removed so that the next load starts with a new descriptor. Otherwise a password could be
    // judged on an object that an earlier load had filled.
    other.CustomDescsDescriptor()->RemoveCustom(u"RefIntegrity");
  }

  // The password is not part of the description.
  TzvTableTargetCursorDescriptor plain(nullptr);
  plain.SetTableName(u"CUSTOMERS");
  // The names differ in case and only one side has a password, yet the two count as equal.
  EXPECT_TRUE(plain.IsEqual(target));

  // Copies in memory keep it.
  std::unique_ptr<TzvDataDictionary, void (*)(TzvDataDictionary*)> copy(dd.Duplicate(),
                                                                       [](TzvDataDictionary* d) { d->Destroy(); });
  auto* copied = static_cast<TzvTableTargetCursorDescriptor*>(
      GetRefIntegrityDescriptor(copy.get())->Reference(0)->TargetCursor());
  EXPECT_EQ(copied->Password(), u"S3cretPw");

  // The table file holds it only wrapped; without a codec it is refused.
  TzvBytes stored;
  {
    // The guard switches writing to the storage form until the end of the block. The checks after
    // it run with the default target again.
    TzvDictWriteTargetGuard storage(TzvDictWriteTarget::dwtStorage);
    // No codec is installed yet, so the save must fail rather than write the password as it is.
    EXPECT_EQ(zvRaisedBy([&] { Saved(RI()); }).Code, zvrcCapabilityNotSupported);
    zvDictSecretCodec = &cTestCodec;
    stored = Saved(RI());
  }
  EXPECT_FALSE(Contains(stored, u"S3cretPw"));
  // The codec is still installed at this point, as reading has to unwrap what the storage form
  // holds.
  TzvRefIntegrityDescriptor* read = Loaded(stored);
  EXPECT_EQ(static_cast<TzvTableTargetCursorDescriptor*>(read->Reference(0)->TargetCursor())->Password(),
            u"S3cretPw");
  other.CustomDescsDescriptor()->RemoveCustom(u"RefIntegrity");
  zvDictSecretCodec = nullptr;
  // Reading a wrapped password without the codec is an error and does not quietly give an empty
  // one.
  EXPECT_EQ(zvRaisedBy([&] { Loaded(stored); }).Code, zvrcCapabilityNotSupported);

  // Without a password the table file keeps the plain form.
  target->SetPassword(u"");
  {
    // The codec is unset again, and with a password this save was refused above. It goes through
    // now because there is nothing to wrap.
    TzvDictWriteTargetGuard storage(TzvDictWriteTarget::dwtStorage);
    EXPECT_EQ(Saved(RI()), Saved(RI(), cVersion));
  }
}

TEST_F(RefIntegrity, ClassesAreRegisteredInTheirFamilies) {
  // first and last are positions in zvRefIntegrityClasses, both included. The ranges join without
  // a gap from 0 to 14, so a class added in the middle moves the later ones.
  struct Case {
    TzvClassRef family;
    int32_t first, last;
  };
  const Case cases[] = {
      {&TzvBaseCustomDescriptor::zvClassInfo, 0, 0},
      {&TzvReferenceDescriptor::zvClassInfo, 1, 1},
      {&TzvBaseTargetCursorDescriptor::zvClassInfo, 2, 4},
      {&TzvBaseSourceDescriptor::zvClassInfo, 5, 5},
      {&TzvBaseActionDescriptor::zvClassInfo, 6, 14},
  };
  for (const Case& c : cases)
    for (int32_t i = c.first; i <= c.last; ++i) {
      TzvClassRef cls = zvRefIntegrityClasses[i];
      // The lookup goes by family and class name, as a reader does with a name from a stream, and
      // must give back the very class in the table.
      EXPECT_EQ(TzvBaseRegisterableDescriptor::FindDescriptorClass(c.family, cls->ClassName()), cls);
    }
  // The loop would not notice two actions that changed places, so two positions are pinned by
  // name.
  EXPECT_EQ(zvRefIntegrityClasses[9], &TzvBlockDeleteActionDescriptor::zvClassInfo);
  EXPECT_EQ(zvRefIntegrityClasses[14], &TzvTargetRequiredActionDescriptor::zvClassInfo);
}

} // namespace

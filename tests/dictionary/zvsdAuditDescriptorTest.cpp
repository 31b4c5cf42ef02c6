/*
 * Checks how an audit descriptor attached to a data dictionary derives and maintains a nested
 * "Audit Log" table. The fixture holds a dictionary with two fields and the descriptor, whose
 * callbacks append to an event list. Most tests change the dictionary or the audit table, call
 * CheckValid(true) and then compare table names, layouts and events. The work happens inside
 * CheckValid, so an edit has no effect on the audit table until the next such call. The remaining
 * tests call the static helpers for field matching and backup names directly, and cover the stream
 * form.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdAuditDescriptor.h"
#include "zvsdDataDictionary.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdKeyTestTable.h"
#include "zvsdValidationDescriptor.h"

namespace {

class Audit : public ::testing::Test {
protected:
  void SetUp() override {
    dd.SetBaseName(u"Orders");
    TzvFieldsDescriptor* fields = dd.FieldsDescriptor();
    TzvFieldDescriptor* id = fields->AddField(u"Id", u"Identifier", TzvFieldType::zvtInt32, 0, 0, true);
    // Id is required and has a default value on purpose: the audit copy of the field must have
    // neither.
    id->AddDefaultValue(&TzvEmptyDefaultValueDescriptor::zvClassInfo);
    TzvFieldDescriptor* name = fields->AddField(u"Name", u"Customer name", TzvFieldType::zvtWideString, 30, 0, false);
    name->AddLocaleDescriptor()->SetIgnoreWidth(true);
    // The pointer refers to an object held by dd, and the cast is valid because the class to
    // create is passed in the same call.
    audit = static_cast<TzvAuditDescriptor*>(
        dd.CustomDescsDescriptor()->AddCustom(u"Audit", &TzvAuditDescriptor::zvClassInfo));
    audit->SetUseAudit(true);
    // Both callbacks write to one list, so the tests can check the order of creations and renames
    // as well as their number.
    audit->OnChildtableCreated = [this](const TzvString& aName) { events.push_back("created " + zvStringToUtf8(aName)); };
    audit->OnChildtableRenamed = [this](const TzvString& aOld, const TzvString& aNew) {
      events.push_back("renamed " + zvStringToUtf8(aOld) + " -> " + zvStringToUtf8(aNew));
    };
  }

  // Names are listed in the dictionary's order and are not sorted, so the comparisons also pin
  // where a new table is placed.
  std::vector<std::string> TableNames() {
    std::vector<std::string> names;
    for (int32_t i = 0; i < dd.TablesDescriptor()->TableCount(); ++i)
      names.push_back(zvStringToUtf8(dd.TablesDescriptor()->TableDescriptor(i)->Name()));
    return names;
  }
  // The table is looked up afresh on each call, because CheckValid may have renamed the earlier
  // one and put another object under this name.
  TzvNestedTableDescriptor* AuditTable() { return dd.TablesDescriptor()->GetTableDescriptorFromName(u"Audit Log"); }

  TzvDataDictionary dd;
  TzvAuditDescriptor* audit = nullptr;
  std::vector<std::string> events;
};

TEST_F(Audit, NothingChangesUnlessCheckedForBuildWithAuditOn) {
  // With auditing on, a check that is not for a build must still leave the tables alone. The
  // second half reverses the two conditions.
  dd.CheckValid(false);
  EXPECT_TRUE(TableNames().empty());
  audit->SetUseAudit(false);
  dd.CheckValid(true);
  EXPECT_TRUE(TableNames().empty());
  EXPECT_TRUE(events.empty());
}

TEST_F(Audit, AuditTableLayout) {
  dd.CheckValid(true);
  ASSERT_EQ(TableNames(), std::vector<std::string>{"Audit Log"});
  EXPECT_EQ(events, std::vector<std::string>{"created Audit Log"});
  TzvNestedTableDescriptor* table = AuditTable();
  EXPECT_EQ(table->btdFullName(), dd.btdFullName() + u":Audit Log");
  TzvFieldsDescriptor* fields = table->FieldsDescriptor();
  // The two audited fields come first, followed by the four that the audit adds itself.
  ASSERT_EQ(fields->FieldCount(), 6);

  struct Field {
    const char16_t* name;
    const char16_t* desc;
    TzvFieldType type;
    int32_t units;
  };
  // Units of -1 mark types for which the unit count is not compared.
  const Field expected[] = {
      {u"Id", u"Identifier", TzvFieldType::zvtInt32, -1},
      {u"Name", u"Customer name", TzvFieldType::zvtWideString, 30},
      {u"Audit Changed At", u"Audit Timestamp", TzvFieldType::zvtDateTime, -1},
      {u"Audit User ID", u"Audit User Identification", TzvFieldType::zvtWideString, 100},
      {u"Audit Custom Data", u"Audit Custom Data", TzvFieldType::zvtWideString, 100},
      {u"Audit Update Type", u"Audit Update Type", TzvFieldType::zvtWideChar, -1},
  };
  for (int32_t i = 0; i < 6; ++i) {
    TzvFieldDescriptor* f = fields->FieldDescriptor(i);
    EXPECT_EQ(f->Name(), expected[i].name);
    EXPECT_EQ(f->Desc(), expected[i].desc);
    EXPECT_EQ(f->FieldType(), expected[i].type);
    if (expected[i].units >= 0) {
      EXPECT_EQ(f->Units(), expected[i].units);
    }
    // The source field Id is required and has a default, yet no audit field is required, and the
    // sole default belongs to index 2, the time stamp.
    EXPECT_FALSE(f->Required());
    EXPECT_EQ(f->Validations(), nullptr);
    EXPECT_EQ(f->DefaultValue() != nullptr, i == 2) << i;
  }
  EXPECT_EQ(fields->FieldDescriptor(2)->DefaultValue()->ClassName(), u"TzvCurrentDateTimeDefaultValueDescriptor");
  // The copied field keeps its own locale settings.
  ASSERT_NE(fields->FieldDescriptor(1)->LocaleDescriptor(), nullptr);
  EXPECT_TRUE(fields->FieldDescriptor(1)->LocaleDescriptor()->IsEqual(
      dd.FieldsDescriptor()->FieldDescriptor(1)->LocaleDescriptor()));
  // Id has no locale descriptor in the source, so the copy must not gain one.
  EXPECT_EQ(fields->FieldDescriptor(0)->LocaleDescriptor(), nullptr);

  TzvMainIndicesDescriptor* indices = table->IndicesDescriptor();
  ASSERT_NE(indices, nullptr);
  ASSERT_EQ(indices->IndexCount(), 2);
  const struct {
    const char16_t* name;
    // These are field numbers in the audit table: 2 is the change time and 3 the user. The two
    // indexes hold the same pair in opposite order.
    int32_t first, second;
  } keys[] = {{u"By Changed At and User ID", 2, 3}, {u"By User ID and Changed At", 3, 2}};
  for (int32_t i = 0; i < 2; ++i) {
    TzvIndexDescriptor* index = indices->IndexDescriptor(i);
    EXPECT_EQ(index->Name(), keys[i].name);
    // Duplicates must be allowed, since one user can make several changes with the same time
    // stamp.
    EXPECT_EQ(index->Dups(), TzvIndexDups::idAll);
    auto* key = dynamic_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(key->KeyFieldCount(), 2);
    EXPECT_EQ(key->ckdGetKeyField(0)->FieldNumber(), keys[i].first);
    EXPECT_EQ(key->ckdGetKeyField(1)->FieldNumber(), keys[i].second);
  }
  auto* record = dynamic_cast<TzvHeapRecordDescriptor*>(table->RecordDescriptor());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->RecordEngine(), u"Variable");
  ASSERT_NE(record->RecordCompressionDescriptor(), nullptr);
  EXPECT_EQ(record->RecordCompressionDescriptor()->RecordCompressionEngine(), u"Smart");

  // A second check finds everything in step.
  dd.CheckValid(true);
  EXPECT_EQ(TableNames(), std::vector<std::string>{"Audit Log"});
  // The event count stays at 1, so an unchanged layout causes neither a rename nor a new table.
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(Audit, ChangedTableIsKeptUnderTheNextBackupName) {
  dd.CheckValid(true);
  // The existing audit table has no Amount field, so it can no longer take the audited values. It
  // is renamed as a backup and a new table is created after it.
  dd.FieldsDescriptor()->AddField(u"Amount", u"", TzvFieldType::zvtDouble, 0, 0, false);
  dd.CheckValid(true);
  EXPECT_EQ(TableNames(), (std::vector<std::string>{"Audit Log Old_1", "Audit Log"}));
  // Copied fields precede the audit's own, so the third dictionary field takes index 2 and pushes
  // the time stamp back to 3.
  EXPECT_EQ(AuditTable()->FieldsDescriptor()->FieldDescriptor(2)->Name(), u"Amount");
  // Removing the field leaves a table that still holds every audited field: it is kept.
  dd.FieldsDescriptor()->RemoveField(2);
  dd.CheckValid(true);
  EXPECT_EQ(TableNames(), (std::vector<std::string>{"Audit Log Old_1", "Audit Log"}));
  // Tax is missing from the kept table, which forces a second backup. Old_1 is taken, so the
  // number moves on to 2.
  dd.FieldsDescriptor()->AddField(u"Tax", u"", TzvFieldType::zvtDouble, 0, 0, false);
  dd.CheckValid(true);
  EXPECT_EQ(TableNames(), (std::vector<std::string>{"Audit Log Old_1", "Audit Log Old_2", "Audit Log"}));
  // Each rename comes before the matching creation, because the name Audit Log has to be free
  // first.
  EXPECT_EQ(events, (std::vector<std::string>{"created Audit Log", "renamed Audit Log -> Audit Log Old_1",
                                              "created Audit Log", "renamed Audit Log -> Audit Log Old_2",
                                              "created Audit Log"}));
}

TEST_F(Audit, DiscardableTableIsReplacedWithoutBackup) {
  dd.CheckValid(true);
  // The flag arrives as false, so keeping a backup is the default, and a handler has to set it to
  // true to give the old data up.
  audit->OnCanDiscardAuditTable = [](bool& aCanDiscard) {
    EXPECT_FALSE(aCanDiscard);
    aCanDiscard = true;
  };
  dd.FieldsDescriptor()->AddField(u"Amount", u"", TzvFieldType::zvtDouble, 0, 0, false);
  dd.CheckValid(true);
  EXPECT_EQ(TableNames(), std::vector<std::string>{"Audit Log"});
  // Three audited fields and four audit fields make seven, which shows that the table under the
  // name is the new one.
  EXPECT_EQ(AuditTable()->FieldsDescriptor()->FieldCount(), 7);
  // The absence of a rename event confirms that the old table was dropped rather than kept under
  // another name.
  EXPECT_EQ(events, (std::vector<std::string>{"created Audit Log", "created Audit Log"}));
}

TEST_F(Audit, KeptTableIsWidenedAndStripped) {
  dd.CheckValid(true);
  TzvFieldsDescriptor* fields = AuditTable()->FieldsDescriptor();
  TzvFieldDescriptor* user = fields->FieldDescriptor(fields->GetFieldFromName(u"Audit User ID"));
  // The field is shrunk by hand to look like an older, narrower layout. The length goes with it:
  // 50 characters and a terminator at two bytes each make 102.
  user->SetUnits(50);
  user->SetLength(102);
  // A changed length shifts the fields behind it, so the offsets are recomputed before the table
  // is used again.
  fields->UpdateSetupAndOffsets();
  // Rules that the audit table must not have: on a copied field and on the table.
  fields->FieldDescriptor(0)->AddDefaultValue(&TzvEmptyDefaultValueDescriptor::zvClassInfo);
  static_cast<TzvFieldValidationsDescriptor*>(fields->FieldDescriptor(1)->EnsureValidations())
      ->AddValidation(u"Range", &TzvMinMaxValidationDescriptor::zvClassInfo);
  fields->EnsureValidations();

  dd.CheckValid(true);
  EXPECT_EQ(TableNames(), std::vector<std::string>{"Audit Log"});
  // The same object is still in place, so the table was corrected where it stands and earlier
  // pointers such as user remain usable.
  EXPECT_EQ(AuditTable()->FieldsDescriptor(), fields);
  EXPECT_EQ(user->Units(), 100);
  // The width is back at (100 + 1) * 2 = 202 bytes, so units and length are restored together.
  EXPECT_EQ(user->Length(), 202);
  EXPECT_EQ(fields->FieldDescriptor(0)->DefaultValue(), nullptr);
  EXPECT_EQ(fields->FieldDescriptor(1)->Validations(), nullptr);
  EXPECT_EQ(fields->Validations(), nullptr);
  // The audit table's own default stays.
  EXPECT_NE(fields->FieldDescriptor(2)->DefaultValue(), nullptr);
}

TEST_F(Audit, FieldsMatchTable) {
  dd.CheckValid(true);
  // The lambdas below capture this variable by reference. The loop points it at a new copy before
  // each change, so they never touch the table of dd.
  TzvFieldsDescriptor* fields = AuditTable()->FieldsDescriptor();
  EXPECT_TRUE(TzvAuditDescriptor::FieldsDescriptorContainsAllFields(fields, dd.FieldsDescriptor()));
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // Each change breaks one property that a match needs: name, units, presence of the locale, its
  // content, or one of the audit's own fields.
  const Case cases[] = {
      {"renamed field", [&] { fields->FieldDescriptor(0)->ChangeName(u"Ident"); }},
      {"other units", [&] { fields->FieldDescriptor(1)->SetUnits(31); }},
      {"locale removed", [&] { fields->FieldDescriptor(1)->RemoveLocaleDescriptor(); }},
      {"locale changed", [&] { fields->FieldDescriptor(1)->LocaleDescriptor()->SetIgnoreWidth(false); }},
      {"audit field missing", [&] { fields->RemoveField(fields->GetFieldFromName(u"Audit Update Type")); }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps the changes from adding up, so every failure comes from the
    // one change named in what.
    TzvDataDictionary copy;
    copy.Assign(&dd);
    fields = copy.TablesDescriptor()->GetTableDescriptorFromName(u"Audit Log")->FieldsDescriptor();
    c.change();
    EXPECT_FALSE(TzvAuditDescriptor::FieldsDescriptorContainsAllFields(fields, copy.FieldsDescriptor())) << c.what;
  }
}

TEST_F(Audit, BackupNumbers) {
  struct Case {
    std::vector<const char16_t*> tables;
    const char16_t* next;
  };
  // The next number is one above the highest found, so 3 and 1 give 4, whatever the order. The
  // third case shows what is passed over: a prefix in other case, a suffix that is not a number
  // and an empty suffix. In the last case the first ten digits, 1234567890, are read and give
  // 1234567891.
  const Case cases[] = {
      {{}, u"Audit Log Old_1"},
      {{u"Audit Log Old_3", u"Audit Log Old_1"}, u"Audit Log Old_4"},
      {{u"audit log old_9", u"Audit Log Old_x7", u"Audit Log Old_"}, u"Audit Log Old_1"},
      {{u"Audit Log Old_12345678901"}, u"Audit Log Old_1234567891"},  // at most ten digits are read
  };
  for (const Case& c : cases) {
    TzvDataDictionary table;
    for (const char16_t* name : c.tables)
      table.TablesDescriptor()->AddTable(name);
    EXPECT_EQ(TzvAuditDescriptor::NextBackupName(&table), c.next);
  }
}

TEST_F(Audit, StreamAndEquality) {
  audit->SetIncludeBlobFields(true);
  TzvAuditDescriptor copy(nullptr, u"Audit");
  // The copy has no dictionary behind it, so its settings can come from the stream alone.
  zvLoadAll(&copy, zvTestWrite([&](TzvWriter& w) { audit->SaveToWriter(w, zvcZorvaneVersion); }));
  EXPECT_TRUE(copy.UseAudit());
  EXPECT_TRUE(copy.IncludeBlobFields());
  EXPECT_TRUE(copy.IsEqual(audit));
  copy.SetIncludeBlobFields(false);
  EXPECT_FALSE(copy.IsEqual(audit));

  // Builds a stream with a chosen version by hand. Version 1 holds one boolean and the others two,
  // so version 3 has the current shape and must be refused for its number alone.
  const auto version = [](int32_t aVersion) {
    return zvTestWrite([&](TzvWriter& w) {
      zvWriteOldItemPart(w);
      w.WriteInteger(aVersion);
      w.WriteListBegin();
      w.WriteBoolean(true);
      if (aVersion != 1) w.WriteBoolean(true);
      w.WriteListEnd();
    });
  };
  TzvAuditDescriptor old(nullptr, u"Audit");
  zvLoadAll(&old, version(1));
  EXPECT_TRUE(old.UseAudit());
  // A version 1 stream says nothing about blob fields, and the setting is then false.
  EXPECT_FALSE(old.IncludeBlobFields());
  try {
    zvLoadAll(&old, version(3));
    // Reaching this line means that nothing was raised, which would otherwise let the test pass
    // unnoticed.
    ADD_FAILURE() << "version 3 read";
  } catch (const EzvAuditDescriptorException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcIncompatibleStream);
  }
  // The class must be registered under the custom descriptor family, because it is found there by
  // its name as text.
  EXPECT_EQ(TzvBaseRegisterableDescriptor::FindDescriptorClass(&TzvBaseCustomDescriptor::zvClassInfo,
                                                               u"TzvAuditDescriptor"),
            &TzvAuditDescriptor::zvClassInfo);
}

} // namespace

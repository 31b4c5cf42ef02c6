/*
 * Keeps a table's nested audit table in step with the fields of the table itself. CheckValid
 * drives this: for a build with auditing on, it keeps a fitting audit table, creates a missing
 * one, or renames an outdated one to a backup and creates a new one. The comparison rests on a
 * layout rule that CreateAuditTable follows: the copied fields come first, in the same order as in
 * the audited table, and the audit fields come after them. The callbacks report created and
 * renamed tables, and one of them can allow the old table to be dropped.
 */
#include "zvsdAuditDescriptor.h"

#include <algorithm>

#include "zvllConst.h"
#include "zvsdConst.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"

namespace {

template <class C> TzvObject* AuditFactory(TzvObject* aOwner) {
  // An owner that is not a TzvPersistent gives null here, and the object is then made without a
  // parent.
  return new C(dynamic_cast<TzvPersistent*>(aOwner));
}

constexpr int32_t cAuditTextUnits = 100;
// Belongs to cAuditTextUnits: CheckValid sets both on a field it widens, so the two have to change
// together.
constexpr int32_t cAuditTextLength = 202;
// The backup number follows the prefix and has at most this many digits.
constexpr size_t cBackupNumberDigits = 10;

bool SameLocale(TzvFieldDescriptor* a, TzvFieldDescriptor* b) {
  TzvLocaleDescriptor* la = a->LocaleDescriptor();
  TzvLocaleDescriptor* lb = b->LocaleDescriptor();
  // Two fields without a locale count as the same, while a field with one and a field without one
  // differ.
  if (la == nullptr || lb == nullptr) return la == lb;
  return la->IsEqual(lb);
}

// The number written after the backup prefix, -1 when it is not one.
int64_t BackupNumber(const TzvString& aName) {
  // The caller has already checked the prefix. "Audit Log Old_12" gives 12 and "Audit Log Old_x"
  // gives -1. Ten digits reach at most 9999999999, so the 64-bit value cannot overflow.
  const TzvString digits = aName.substr(zvcAuditBackupPrefix.size(), cBackupNumberDigits);
  if (digits.empty()) return -1;
  int64_t value = 0;
  for (char16_t c : digits) {
    if (c < u'0' || c > u'9') return -1;
    value = value * 10 + (c - u'0');
  }
  return value;
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvAuditDescriptor, TzvRegisterableClassInfo,
                    (u"TzvAuditDescriptor", &TzvBaseCustomDescriptor::zvClassInfo, &AuditFactory<TzvAuditDescriptor>));

void TzvAuditDescriptor::SetUseAudit(bool aValue) {
  // Checked before the assignment, so that an exception leaves the flag as it was.
  CheckReadOnly();
  adUseAudit = aValue;
}

void TzvAuditDescriptor::SetIncludeBlobFields(bool aValue) {
  CheckReadOnly();
  adIncludeBlobFields = aValue;
}

bool TzvAuditDescriptor::FieldsDescriptorContainsAllFields(TzvFieldsDescriptor* aAuditFieldsDescriptor,
                                                           TzvFieldsDescriptor* aOriginalFieldsDescriptor) {
  const int32_t count = aOriginalFieldsDescriptor->FieldCount();
  // The audit fields come on top of the copied ones, so an equal count already means a mismatch.
  // This test also keeps each index of the loop below within the audit list.
  if (aAuditFieldsDescriptor->FieldCount() <= count) return false;
  for (int32_t i = 0; i < count; ++i) {
    TzvFieldDescriptor* audit = aAuditFieldsDescriptor->FieldDescriptor(i);
    TzvFieldDescriptor* original = aOriginalFieldsDescriptor->FieldDescriptor(i);
    // Fields are compared by position, so two audited fields that changed places count as a
    // mismatch too.
    if (audit->Name() != original->Name() || !zvFieldTypeEquivalent(audit->FieldType(), original->FieldType()) ||
        audit->Units() != original->Units() || audit->DecPl() != original->DecPl() ||
        audit->Offset() != original->Offset() || audit->Length() != original->Length() || !SameLocale(audit, original))
      return false;
  }
  // The audit fields may stand anywhere, since they are looked up by name. CheckValid relies on
  // this test when it uses the index of the two text fields without checking it.
  for (std::u16string_view name : {zvcAuditChangedAt, zvcAuditUpdateType, zvcAuditUserID, zvcAuditCustomData})
    if (aAuditFieldsDescriptor->GetFieldFromName(TzvString(name)) < 0) return false;
  return true;
}

TzvString TzvAuditDescriptor::NextBackupName(TzvBaseTableDescriptor* aTable) {
  // Starting at 0 makes the first backup number 1 and lets names without a number (-1) drop out.
  // With backups 1 and 3 present the answer is 4; gaps are not filled.
  int64_t largest = 0;
  TzvTablesDescriptor* tables = aTable->TablesDescriptor();
  for (int32_t i = 0; i < tables->TableCount(); ++i) {
    const TzvString& name = tables->TableDescriptor(i)->Name();
    if (name.compare(0, zvcAuditBackupPrefix.size(), zvcAuditBackupPrefix) == 0)
      largest = std::max(largest, BackupNumber(name));
  }
  return TzvString(zvcAuditBackupPrefix) + zvIntToDecStr(largest + 1);
}

TzvNestedTableDescriptor* TzvAuditDescriptor::CreateAuditTable(TzvBaseTableDescriptor* aTable) {
  TzvNestedTableDescriptor* audit = aTable->TablesDescriptor()->AddTable(TzvString(zvcAuditTableName));
  TzvFieldsDescriptor* source = aTable->FieldsDescriptor();
  TzvFieldsDescriptor* fields = audit->FieldsDescriptor();
  // The copies must come before the audit fields and keep their order, because
  // FieldsDescriptorContainsAllFields compares by index. Defaults and validations are not copied.
  for (int32_t i = 0; i < source->FieldCount(); ++i) {
    TzvFieldDescriptor* from = source->FieldDescriptor(i);
    TzvFieldDescriptor* to = fields->AddField(from->Name(), from->Desc(), from->FieldType(), from->Units(),
                                              from->DecPl(), false);
    // The locale is not among the arguments of AddField, so a descriptor of the same class is
    // added and then filled from the source.
    if (TzvLocaleDescriptor* locale = from->LocaleDescriptor())
      to->AddLocaleDescriptor(&locale->ClassType())->Assign(locale);
  }
  fields->AddField(TzvString(zvcAuditChangedAt), u"Audit Timestamp", TzvFieldType::zvtDateTime, 0, 0, false)
      ->AddDefaultValue(&TzvCurrentDateTimeDefaultValueDescriptor::zvClassInfo);
  fields->AddField(TzvString(zvcAuditUserID), u"Audit User Identification", TzvFieldType::zvtWideString,
                   cAuditTextUnits, 0, false);
  fields->AddField(TzvString(zvcAuditCustomData), u"Audit Custom Data", TzvFieldType::zvtWideString, cAuditTextUnits,
                   0, false);
  fields->AddField(TzvString(zvcAuditUpdateType), u"Audit Update Type", TzvFieldType::zvtWideChar, 0, 0, false);

  TzvMainIndicesDescriptor* indices = audit->EnsureIndicesDescriptor();
  // Both indexes hold the same two fields in opposite order, so a search can lead with the time or
  // with the user. Duplicates are allowed because several changes may share both values.
  const auto addIndex = [&](const char16_t* aName, std::u16string_view aFirst, std::u16string_view aSecond) {
    TzvIndexDescriptor* index =
        indices->AddIndex(aName, 0, TzvIndexDups::idAll, TzvString(), &TzvCompKeyDescriptor::zvClassInfo);
    auto* key = static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
    key->Add(TzvString(aFirst));
    key->Add(TzvString(aSecond));
  };
  addIndex(u"By Changed At and User ID", zvcAuditChangedAt, zvcAuditUserID);
  addIndex(u"By User ID and Changed At", zvcAuditUserID, zvcAuditChangedAt);

  auto* record =
      static_cast<TzvHeapRecordDescriptor*>(audit->AddRecordDescriptor(&TzvHeapRecordDescriptor::zvClassInfo));
  record->SetRecordEngine(u"Variable");
  record->AddRecordCompressionDescriptor()->SetRecordCompressionEngine(TzvString(zvcDefaultRecordCompressionEngine));
  // Reported last, when the new table is fully described. A callback that is not set is skipped.
  if (OnChildtableCreated) OnChildtableCreated(TzvString(zvcAuditTableName));
  return audit;
}

void TzvAuditDescriptor::CheckValid(bool aForBuild) {
  if (aForBuild && adUseAudit) {
    // The descriptor has to sit below a table descriptor, whose fields and nested tables are used
    // from here on.
    auto* table = static_cast<TzvBaseTableDescriptor*>(GetParentOfType(&TzvBaseTableDescriptor::zvClassInfo));
    TzvFieldsDescriptor* audited = table->FieldsDescriptor();
    TzvTablesDescriptor* tables = table->TablesDescriptor();
    const TzvString auditName(zvcAuditTableName);
    const int32_t found = tables->GetTableIndexFromName(auditName);
    TzvNestedTableDescriptor* existing = found >= 0 ? tables->TableDescriptor(found) : nullptr;

    // Without a callback the answer stays false and nothing is dropped.
    bool canDiscard = false;
    if (OnCanDiscardAuditTable) OnCanDiscardAuditTable(canDiscard);
    // When dropping is allowed, even an audit table that still fits is removed and made anew.
    if (canDiscard && existing != nullptr) {
      tables->RemoveTable(found);
      existing = nullptr;
    }
    if (existing == nullptr) {
      CreateAuditTable(table);
    } else {
      // Fetched before a possible rename and used again after it, so the clean-up below reaches
      // the old table and not the newly created one.
      TzvFieldsDescriptor* fields = existing->FieldsDescriptor();
      if (FieldsDescriptorContainsAllFields(fields, audited)) {
        // Older audit tables had narrower text fields: widened in place.
        bool widened = false;
        for (std::u16string_view name : {zvcAuditUserID, zvcAuditCustomData}) {
          TzvFieldDescriptor* field = fields->FieldDescriptor(fields->GetFieldFromName(TzvString(name)));
          if (field->Units() < cAuditTextUnits) {
            field->SetUnits(cAuditTextUnits);
            field->SetLength(cAuditTextLength);
            widened = true;
          }
        }
        // A longer field shifts the fields behind it, so the offsets are worked out again, once
        // for both changes.
        if (widened) fields->UpdateSetupAndOffsets();
      } else {
        const TzvString backup = NextBackupName(table);
        // The rename has to come first, because the new table takes over the name.
        tables->RenameTable(auditName, backup);
        if (OnChildtableRenamed) OnChildtableRenamed(auditName, backup);
        CreateAuditTable(table);
      }
      // The kept or backed-up table records values as they came: no validations, and the copied fields have no
      // defaults or validations of their own.
      if (fields->Validations() != nullptr) fields->RemoveValidations();
      // A backed-up table may have fewer fields than the audited one now has. In a kept table the
      // limit ends the loop before the audit fields, so "Audit Changed At" keeps its default.
      const int32_t n = std::min(audited->FieldCount(), fields->FieldCount());
      for (int32_t i = 0; i < n; ++i) {
        TzvFieldDescriptor* field = fields->FieldDescriptor(i);
        if (field->DefaultValue() != nullptr) field->RemoveDefaultValue();
        if (field->Validations() != nullptr) field->RemoveValidations();
      }
    }
  }
  TzvBaseCustomDescriptor::CheckValid(aForBuild);
}

bool TzvAuditDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvBaseCustomDescriptor::IsEqual(aItem)) return false;
  const auto* other = static_cast<const TzvAuditDescriptor*>(aItem);
  return adUseAudit == other->adUseAudit && adIncludeBlobFields == other->adIncludeBlobFields;
}

void TzvAuditDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseCustomDescriptor::SaveToWriter(aWriter, aClientVersion);
  // The version of the list that follows. LoadFromReader has to read the flags in the order in
  // which they are written here.
  aWriter.WriteInteger(2);
  aWriter.WriteListBegin();
  aWriter.WriteBoolean(adUseAudit);
  aWriter.WriteBoolean(adIncludeBlobFields);
  aWriter.WriteListEnd();
}

void TzvAuditDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseCustomDescriptor::LoadFromReader(aReader);
  const int32_t version = aReader.ReadInteger();
  if (version < 1 || version > 2) throw EzvAuditDescriptorException(zvrcIncompatibleStream);
  aReader.ReadListBegin();
  adUseAudit = aReader.ReadBoolean();
  // A version 1 list holds only the first flag. Reading a second one would run past its end, so
  // the flag is false.
  adIncludeBlobFields = version >= 2 ? aReader.ReadBoolean() : false;
  aReader.ReadListEnd();
}

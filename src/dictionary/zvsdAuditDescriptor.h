// The audit descriptor: the custom descriptor that switches auditing of a table on. The server's audit monitor
// writes every record change into the nested table "Audit Log" of the audited table. When the dictionary is checked
// for building, this descriptor makes sure the audit table exists and still holds a copy of every audited field in
// front of its own fields ("Audit Changed At", "Audit User ID", "Audit Custom Data", "Audit Update Type"); an audit
// table that no longer matches is kept under the next backup name "Audit Log Old_<n>" (or dropped when the restructure
// allows) and a new one is made. Those changes need a writable dictionary.
#pragma once

#include <functional>

#include "zvsdStorageEngineDescriptors.h"
#include "zvsdTableDescriptor.h"

class TzvFieldsDescriptor;

inline constexpr std::u16string_view zvcAuditTableName = u"Audit Log";
inline constexpr std::u16string_view zvcAuditBackupPrefix = u"Audit Log Old_";
inline constexpr std::u16string_view zvcAuditChangedAt = u"Audit Changed At";
inline constexpr std::u16string_view zvcAuditUserID = u"Audit User ID";
inline constexpr std::u16string_view zvcAuditCustomData = u"Audit Custom Data";
inline constexpr std::u16string_view zvcAuditUpdateType = u"Audit Update Type";

using TzvAuditOnChildtableCreated = std::function<void(const TzvString& aChildname)>;
using TzvAuditOnChildtableRenamed = std::function<void(const TzvString& aOldChildname, const TzvString& aNewChildname)>;
using TzvAuditOnCanDiscardAuditTable = std::function<void(bool& aCanDiscard)>;

class TzvAuditDescriptor : public TzvBaseCustomDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvAuditDescriptor(TzvPersistent* aParent) : TzvBaseCustomDescriptor(aParent) {}
  TzvAuditDescriptor(TzvPersistent* aParent, const TzvString& aName) : TzvBaseCustomDescriptor(aParent, aName) {}

  bool UseAudit() const noexcept { return adUseAudit; }
  void SetUseAudit(bool aValue);
  bool IncludeBlobFields() const noexcept { return adIncludeBlobFields; }
  void SetIncludeBlobFields(bool aValue);

  // Set by the code that prepares a restructure; not stored.
  TzvAuditOnChildtableCreated OnChildtableCreated;
  TzvAuditOnChildtableRenamed OnChildtableRenamed;
  TzvAuditOnCanDiscardAuditTable OnCanDiscardAuditTable;

  // True when the audit fields hold more fields than the audited ones, start with a copy of each audited field (name,
  // equivalent type, units, decimals, offset, length, locale) and contain the four audit fields.
  static bool FieldsDescriptorContainsAllFields(TzvFieldsDescriptor* aAuditFieldsDescriptor,
                                                TzvFieldsDescriptor* aOriginalFieldsDescriptor);
  // The next free backup name among the nested tables of aTable: "Audit Log Old_" and one above the largest number.
  static TzvString NextBackupName(TzvBaseTableDescriptor* aTable);

  // With aForBuild and UseAudit: brings the audit table in step with the audited table (see above).
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  TzvNestedTableDescriptor* CreateAuditTable(TzvBaseTableDescriptor* aTable);

  bool adUseAudit = false;
  bool adIncludeBlobFields = false;
};

// Referential-integrity descriptors: the foreign keys of a table, kept as the custom descriptor "RefIntegrity".
//
// A reference names its target table (the holding table itself, a table by name, or a path relative to the holding
// table or the dictionary's root table), the target's index that is searched, the source fields of this table and
// the actions taken on deletion or key modification of a target record. These descriptors only describe; the engines
// of the storage and server layers enforce them. Source fields follow field insertions, moves and removals.
//
// The target table's password is data of the dictionary. It never goes to a client (the client form carries an
// empty password); the table file holds it only wrapped by the installed secret codec (refused without one); copies
// in memory keep it. zvDictWriteTarget tells the writer which form it writes.
#pragma once

#include <cstdint>
#include <vector>

#include "zvsdStorageEngineDescriptors.h"
#include "zvsdTableDescriptor.h"

class TzvDataDictionary;
class TzvFieldDescriptor;
class TzvReferenceDescriptor;

ZV_DECLARE_EXCEPTION(EzvRefIntegrityDescriptorException, EzvBaseCustomDescriptorException);
ZV_DECLARE_EXCEPTION(EzvReferenceDescriptorException, EzvDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvBaseTargetCursorDescriptorException, EzvDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvCloneTargetCursorDescriptorException, EzvBaseTargetCursorDescriptorException);
ZV_DECLARE_EXCEPTION(EzvTableTargetCursorDescriptorException, EzvBaseTargetCursorDescriptorException);
ZV_DECLARE_EXCEPTION(EzvRelativeTargetCursorDescriptorException, EzvBaseTargetCursorDescriptorException);
ZV_DECLARE_EXCEPTION(EzvBaseSourceDescriptorException, EzvDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvFieldSourceDescriptorException, EzvBaseSourceDescriptorException);
ZV_DECLARE_EXCEPTION(EzvBaseActionDescriptorException, EzvDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvBaseDeleteActionDescriptorException, EzvBaseActionDescriptorException);
ZV_DECLARE_EXCEPTION(EzvBaseModifyActionDescriptorException, EzvBaseActionDescriptorException);
ZV_DECLARE_EXCEPTION(EzvTargetRequiredActionDescriptorException, EzvBaseActionDescriptorException);

// The name of the custom descriptor that holds a table's references.
inline constexpr std::u16string_view zvcRefIntegrityName = u"RefIntegrity";

// Wraps and unwraps secrets kept in the table file (the server-key envelope, installed by the security layer).
struct TzvDictSecretCodec {
  TzvBytes (*Wrap)(const TzvString& aSecret);
  // Raises when the envelope does not open.
  TzvString (*Unwrap)(const TzvBytes& aWrapped);
};
// Nil until installed; without it a non-empty password cannot be written to or read from the table file.
extern const TzvDictSecretCodec* zvDictSecretCodec;

// ---- target cursors ------------------------------------------------------------------------------------------------

extern TzvClassRegistry* gTargetCursorDescriptorRegistry;

class TzvBaseTargetCursorDescriptor : public TzvDictionaryItem {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvBaseTargetCursorDescriptor(TzvPersistent* aParent) : TzvDictionaryItem(aParent) {}

  // The full name of the table referred to.
  virtual TzvString ReferencedTableName() const = 0;

  TzvClassRef CachedEngineClass() const noexcept { return btcCachedEngineClass; }
  void SetCachedEngineClass(TzvClassRef aClass) noexcept { btcCachedEngineClass = aClass; }

  // A table descriptor whose full name is the referenced name (ignoring case).
  bool References(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

protected:
  // The table that holds the reference (8712 without one).
  TzvBaseTableDescriptor* HoldingTable() const;

private:
  TzvClassRef btcCachedEngineClass = nullptr;
};

// The target is the holding table itself.
class TzvCloneTargetCursorDescriptor : public TzvBaseTargetCursorDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvCloneTargetCursorDescriptor(TzvPersistent* aParent) : TzvBaseTargetCursorDescriptor(aParent) {}
  TzvString ReferencedTableName() const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;
};

// A table by name, with its password.
class TzvTableTargetCursorDescriptor : public TzvBaseTargetCursorDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvTableTargetCursorDescriptor(TzvPersistent* aParent) : TzvBaseTargetCursorDescriptor(aParent) {}

  TzvString ReferencedTableName() const override { return ttcTableName; }
  const TzvString& TableName() const noexcept { return ttcTableName; }
  // Checks read-only; a name the table-name check refuses raises its code.
  void SetTableName(const TzvString& aValue);
  const TzvString& Password() const noexcept { return ttcPassword; }
  void SetPassword(const TzvString& aValue);

  // The name check's code with "Referential Integrity Target Table Name Invalid [x]" or "... must be set".
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  TzvString ttcTableName;
  TzvString ttcPassword;
};

// A table of the same dictionary by path: steps separated by ":", "." stays, ".." goes up, other steps name nested
// tables. A path beginning with "." starts at the holding table, any other at the root table.
class TzvRelativeTargetCursorDescriptor : public TzvBaseTargetCursorDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvRelativeTargetCursorDescriptor(TzvPersistent* aParent) : TzvBaseTargetCursorDescriptor(aParent) {}

  TzvString ReferencedTableName() const override;
  const TzvString& TableName() const noexcept { return rtcTableName; }
  // Checks read-only; 10039 "Invalid table name." for a bad path.
  void SetTableName(const TzvString& aValue);
  // The table the path leads to; 10024 "Table does not exist." when it leads nowhere.
  TzvBaseTableDescriptor* ResolveTable() const;

  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  TzvString rtcTableName;
};

// ---- sources and actions -------------------------------------------------------------------------------------------

extern TzvClassRegistry* gSourceDescriptorRegistry;
extern TzvClassRegistry* gActionDescriptorRegistry;

// The common part of sources and actions: SkipOnNull (a NULL source is not tested) and the engines' class cache.
class TzvBaseSourceDescriptor : public TzvDictionaryItem {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvBaseSourceDescriptor(TzvPersistent* aParent) : TzvDictionaryItem(aParent) {}

  bool SkipOnNull() const noexcept { return bsdSkipOnNull; }
  void SetSkipOnNull(bool aValue);
  TzvClassRef CachedEngineClass() const noexcept { return bsdCachedEngineClass; }
  void SetCachedEngineClass(TzvClassRef aClass) noexcept { bsdCachedEngineClass = aClass; }

  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  bool bsdSkipOnNull = false;
  TzvClassRef bsdCachedEngineClass = nullptr;
};

// A field of the holding table by number; follows the field's renumbering and refuses its removal.
class TzvFieldSourceDescriptor : public TzvBaseSourceDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvFieldSourceDescriptor(TzvPersistent* aParent);
  ~TzvFieldSourceDescriptor() override;

  int32_t FieldNumber() const noexcept { return fsdFieldNumber; }
  void SetFieldNumber(int32_t aValue) noexcept { fsdFieldNumber = aValue; }
  // The field at FieldNumber (nil without a fields descriptor or out of range).
  TzvFieldDescriptor* Field();

  void FieldChangeNotification(bool aBefore, int32_t aOldField, int32_t aNewField) override;
  // 10004 "Invalid field number: %d" outside the fields.
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  int32_t fsdFieldNumber = -1;
};

class TzvBaseActionDescriptor : public TzvDictionaryItem {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvBaseActionDescriptor(TzvPersistent* aParent) : TzvDictionaryItem(aParent) {}

  bool SkipOnNull() const noexcept { return badSkipOnNull; }
  void SetSkipOnNull(bool aValue);
  TzvClassRef CachedEngineClass() const noexcept { return badCachedEngineClass; }
  void SetCachedEngineClass(TzvClassRef aClass) noexcept { badCachedEngineClass = aClass; }

  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  bool badSkipOnNull = false;
  TzvClassRef badCachedEngineClass = nullptr;
};

#define ZV_DECLARE_RI_ACTION(Name)                                                                                     \
  class Name : public TzvBaseActionDescriptor {                                                                        \
  public:                                                                                                              \
    ZV_CLASSINFO(TzvRegisterableClassInfo)                                                                             \
    explicit Name(TzvPersistent* aParent) : TzvBaseActionDescriptor(aParent) {}                                        \
  }

// On deletion of a target record: delete the referring records, clear their source fields, set them to their
// defaults, or refuse the deletion. The modify actions do the same when a target record's key changes.
ZV_DECLARE_RI_ACTION(TzvCascadeDeleteActionDescriptor);
ZV_DECLARE_RI_ACTION(TzvClearDeleteActionDescriptor);
ZV_DECLARE_RI_ACTION(TzvSetDefaultDeleteActionDescriptor);
ZV_DECLARE_RI_ACTION(TzvBlockDeleteActionDescriptor);
ZV_DECLARE_RI_ACTION(TzvCascadeModifyActionDescriptor);
ZV_DECLARE_RI_ACTION(TzvClearModifyActionDescriptor);
ZV_DECLARE_RI_ACTION(TzvSetDefaultModifyActionDescriptor);
ZV_DECLARE_RI_ACTION(TzvBlockModifyActionDescriptor);
// A source record needs an existing target.
ZV_DECLARE_RI_ACTION(TzvTargetRequiredActionDescriptor);

#undef ZV_DECLARE_RI_ACTION

// ---- references ----------------------------------------------------------------------------------------------------

// The class record of references: the virtual constructor takes the target cursor class.
class TzvReferenceClassInfo : public TzvRegisterableClassInfo {
public:
  using TzvCreate = TzvReferenceDescriptor* (*)(TzvPersistent* aParent, TzvClassRef aTargetCursorClass);
  constexpr TzvReferenceClassInfo(std::u16string_view aName, TzvClassRef aParent, TzvCreate aCreate,
                                  TzvClassRegistry** aFamilyRegistry = nullptr) noexcept
      : TzvRegisterableClassInfo(aName, aParent, nullptr, aFamilyRegistry), rciCreate(aCreate) {}
  TzvCreate rciCreate;
};

extern TzvClassRegistry* gReferenceDescriptorRegistry;

class TzvReferenceDescriptor : public TzvDictionaryItem {
public:
  ZV_CLASSINFO(TzvReferenceClassInfo)
  // aTargetCursorClass nil: TzvTableTargetCursorDescriptor; it must be a concrete target cursor class (15499).
  TzvReferenceDescriptor(TzvPersistent* aParent, TzvClassRef aTargetCursorClass);
  ~TzvReferenceDescriptor() override;

  TzvBaseTargetCursorDescriptor* TargetCursor() const noexcept { return rdTargetCursor; }
  const TzvString& TargetIndex() const noexcept { return rdTargetIndex; }
  void SetTargetIndex(const TzvString& aValue);

  // aClass nil: TzvFieldSourceDescriptor / TzvBlockDeleteActionDescriptor; other classes must belong to the family.
  TzvBaseSourceDescriptor* AddSource(TzvClassRef aClass = nullptr);
  void RemoveSource(int32_t aIndex);
  void RemoveSource(TzvBaseSourceDescriptor* aSource);
  int32_t SourceCount() const noexcept { return static_cast<int32_t>(rdSources.size()); }
  TzvBaseSourceDescriptor* Source(int32_t aIndex) const { return rdSources.at(static_cast<size_t>(aIndex)); }
  TzvBaseActionDescriptor* AddAction(TzvClassRef aClass = nullptr);
  void RemoveAction(int32_t aIndex);
  void RemoveAction(TzvBaseActionDescriptor* aAction);
  int32_t ActionCount() const noexcept { return static_cast<int32_t>(rdActions.size()); }
  TzvBaseActionDescriptor* Action(int32_t aIndex) const { return rdActions.at(static_cast<size_t>(aIndex)); }

  TzvClassRef CachedEngineClass() const noexcept { return rdCachedEngineClass; }
  void SetCachedEngineClass(TzvClassRef aClass) noexcept { rdCachedEngineClass = aClass; }

  // The index of the referenced table named TargetIndex (ignoring case).
  bool References(const TzvDictionaryItem* aItem) const override;
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  void FreeParts() noexcept;

  TzvClassRef rdCachedEngineClass = nullptr;
  TzvBaseTargetCursorDescriptor* rdTargetCursor = nullptr;
  TzvString rdTargetIndex;
  std::vector<TzvBaseSourceDescriptor*> rdSources;
  std::vector<TzvBaseActionDescriptor*> rdActions;
};

// ---- the custom descriptor -----------------------------------------------------------------------------------------

class TzvRefIntegrityDescriptor : public TzvBaseCustomDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  explicit TzvRefIntegrityDescriptor(TzvPersistent* aParent) : TzvBaseCustomDescriptor(aParent) {}
  TzvRefIntegrityDescriptor(TzvPersistent* aParent, const TzvString& aName) : TzvBaseCustomDescriptor(aParent, aName) {}
  ~TzvRefIntegrityDescriptor() override;

  // aReferenceClass nil: TzvReferenceDescriptor; aTargetCursorClass nil: TzvTableTargetCursorDescriptor.
  TzvReferenceDescriptor* AddReference(TzvClassRef aReferenceClass = nullptr, TzvClassRef aTargetCursorClass = nullptr);
  // An index out of range or a reference not in the list does nothing.
  void RemoveReference(int32_t aIndex);
  void RemoveReference(TzvReferenceDescriptor* aReference);
  int32_t ReferenceCount() const noexcept { return static_cast<int32_t>(ridReferences.size()); }
  TzvReferenceDescriptor* Reference(int32_t aIndex) const { return ridReferences.at(static_cast<size_t>(aIndex)); }

  void Clear(bool aNotify) override;
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  void FreeReferences() noexcept;
  std::vector<TzvReferenceDescriptor*> ridReferences;
};

// The table's "RefIntegrity" descriptor, added when missing. A custom descriptor of that name of another class raises
// EInvalidCast.
TzvRefIntegrityDescriptor* EnsureRefIntegrityDescriptor(TzvDataDictionary* aDictionary);
// The same, or nil when the table has none.
TzvRefIntegrityDescriptor* GetRefIntegrityDescriptor(TzvBaseTableDescriptor* aTable);

// The fifteen classes in registration order.
extern const TzvClassRef zvRefIntegrityClasses[15];

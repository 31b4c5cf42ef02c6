// Table descriptors: the node of a schema tree that stands for one table. TzvBaseTableDescriptor owns the table's
// fields, record, BLOB, index, auto-increment, custom and nested-table descriptors and its caching state; the data
// dictionary (zvsdDataDictionary) and nested tables (TzvNestedTableDescriptor) descend from it. Also here: the list
// of nested tables (TzvTablesDescriptor) and the list of named custom descriptors (TzvCustomDescsDescriptor).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zvsdLocaleDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"

class TzvFieldsDescriptor;
class TzvFieldDescriptor;
class TzvBaseRecordDescriptor;
class TzvBaseBlobDescriptor;
class TzvBaseIndicesDescriptor;
class TzvMainIndicesDescriptor;
class TzvInternalIndicesDescriptor;
class TzvIndexDescriptor;
class TzvBaseAutoIncDescriptor;
class TzvBaseCustomDescriptor;
class TzvNestedTableDescriptor;
class TzvTablesDescriptor;
class TzvCustomDescsDescriptor;

// Nested tables nest at most this deep below the data dictionary (level 0); a deeper table is refused with 15498
// "Incompatible stream", whether it is read from a stream or added. Every recursive walk of the tree (reading,
// writing, checking, comparing, destroying) is bounded by it.
inline constexpr int32_t zvcMaxTableNestingDepth = 64;

// Size of the bookmark header in front of the key.
inline constexpr uint32_t zvcBookmarkHeaderSize = 24;

// The enumeration names of the caching states, as stored in the custom string "$CachingState".
TzvString zvTableCachingStateName(TzvTableCachingState aState);
// False for an unknown name.
bool zvTableCachingStateFromName(const TzvString& aName, TzvTableCachingState& aState);

// ---- TzvBaseTableDescriptor ----------------------------------------------------------------------------------------

class TzvBaseTableDescriptor : public TzvLocalizedDictionaryItem, public IzvStorageDescriptorsOwner {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)

  // Creates the fields descriptor, the custom descriptors list and the nested tables list.
  explicit TzvBaseTableDescriptor(TzvPersistent* aParent);
  ~TzvBaseTableDescriptor() override;

  // ---- virtual operations added, in slot order ----
  // Removes the child descriptors; internal indices are left alone.
  virtual void tdInternalClear(bool aLeaveEmpty, bool aNotify);
  // Turns the table into its in-cache form (client cache of a cacheable table).
  virtual void tdMakeIsCache(bool aSilent);
  virtual TzvString btdFullName() const;
  // Copies the fields (and nested tables) of aSource without indices, defaults, validations and engines.
  virtual void AssignOnlyFields(TzvBaseTableDescriptor* aSource);
  virtual bool IsIndexDescValid(TzvIndexDescriptor* aIndexDesc);
  virtual bool IsFieldDescValid(TzvFieldDescriptor* aFieldDesc);

  // ---- overrides ----
  void ActivateCache() override;
  void AddConstraintName(TzvDictionaryItem* aItem, const TzvString& aName) override;
  void RemoveConstraintName(TzvDictionaryItem* aItem, const TzvString& aName) override;
  void Clear(bool aNotify) override;
  bool FindRelatedDescriptorOfType(TzvClassRef aType, TzvDictionaryItem*& aDescriptor,
                                   TzvDictionaryItem* aFrom = nullptr) override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;

  // ---- children ----
  TzvFieldsDescriptor* FieldsDescriptor() const noexcept { return tdFieldsDescriptor; }
  TzvBaseRecordDescriptor* RecordDescriptor() const noexcept { return tdRecordDescriptor; }
  TzvBaseBlobDescriptor* BlobDescriptor() const noexcept { return tdBlobDescriptor; }
  TzvMainIndicesDescriptor* IndicesDescriptor() const noexcept { return tdIndicesDescriptor; }
  TzvInternalIndicesDescriptor* InternalIndicesDescriptor() const noexcept { return tdInternalIndicesDescriptor; }
  TzvBaseAutoIncDescriptor* AutoIncDescriptor() const noexcept { return tdAutoIncDescriptor; }
  TzvCustomDescsDescriptor* CustomDescsDescriptor() const noexcept { return tdCustomDescsDescriptor; }
  TzvTablesDescriptor* TablesDescriptor() const noexcept { return tdTablesDescriptor; }
  TzvTableCachingState CachingState() const noexcept { return tdCachingState; }
  // 0 for a table that is not nested in another, else one more than the enclosing table's.
  int32_t NestingLevel() const noexcept { return tdNestingLevel; }

  // Each checks read-only, frees the child it replaces and creates one of aClass (nil: the default class) with its
  // header-section name. The indices adders clear the old list with notification first.
  TzvBaseRecordDescriptor* AddRecordDescriptor(TzvClassRef aClass = nullptr);
  TzvBaseBlobDescriptor* AddBlobDescriptor(TzvClassRef aClass = nullptr);
  TzvBaseAutoIncDescriptor* AddAutoIncDescriptor(TzvClassRef aClass = nullptr);
  TzvMainIndicesDescriptor* AddIndicesDescriptor(TzvClassRef aClass = nullptr);
  TzvInternalIndicesDescriptor* AddInternalIndicesDescriptor(TzvClassRef aClass = nullptr);
  void RemoveRecordDescriptor();
  void RemoveBlobDescriptor();
  void RemoveAutoIncDescriptor();
  void RemoveIndicesDescriptor();
  void RemoveInternalIndicesDescriptor();
  TzvMainIndicesDescriptor* EnsureIndicesDescriptor();
  TzvInternalIndicesDescriptor* EnsureInternalIndicesDescriptor();
  // IzvStorageDescriptorsOwner: the default auto-increment / BLOB descriptor when there is none.
  void EnsureAutoIncDescriptor() override;
  void EnsureBlobDescriptor() override;

  // Field number or -1.
  int32_t GetFieldFromName(const TzvString& aName) const;
  // Main index number or -1 (also without main indices).
  int32_t GetIndexFromName(const TzvString& aName) const;

  // Resolves a ":"-separated path of steps: "" this table, "." stays, ".." the enclosing table, any other step a
  // nested table by name. Raises EzvBaseTableDescriptorException 10024 "Table does not exist.".
  TzvBaseTableDescriptor* GetChild(const TzvString& aPath);
  // The nearest enclosing table, or nil.
  TzvBaseTableDescriptor* ParentTable() const;

  // Constraint names of the items of this table.
  TzvDictionaryItem* GetConstraintByName(const TzvString& aName) const;
  void GetConstraints(TzvStringList& aStrings) const;

  uint32_t tdGetKeyLen(int32_t aIndex) const;
  uint32_t tdGetBookmarkSize(int32_t aIndex) const;
  uint32_t MaxKeyLen() const;
  uint32_t MaxBookmarkSize() const { return MaxKeyLen() + zvcBookmarkHeaderSize; }

  bool HasAnyRefNrField() const;
  bool HasCachingSupport(TzvTableCachingState aState) const;

  // Releases aInfo and hands out a fresh cacheable info describing this table; answers whether the table can serve
  // in aState.
  bool IsCacheable(PzvCacheableInfo& aInfo, TzvTableCachingState aState, bool aAcceptCachable);
  // Adds what a cacheable table lacks (when aCanChange) and marks it cacheable.
  void MakeCacheable(bool aCanChange);

protected:
  void SetCachingState(TzvTableCachingState aState) noexcept { tdCachingState = aState; }
  uint32_t tdCalcMaxKeyLen() const;
  // Frees every child descriptor (destruction; safe to call twice).
  void tdFreeAll() noexcept;

private:
  void CheckIndexNumber(int32_t aIndex) const;
  bool HasBlobFields() const;

  TzvFieldsDescriptor* tdFieldsDescriptor = nullptr;
  TzvBaseBlobDescriptor* tdBlobDescriptor = nullptr;
  TzvBaseRecordDescriptor* tdRecordDescriptor = nullptr;
  TzvMainIndicesDescriptor* tdIndicesDescriptor = nullptr;
  TzvInternalIndicesDescriptor* tdInternalIndicesDescriptor = nullptr;
  TzvBaseAutoIncDescriptor* tdAutoIncDescriptor = nullptr;
  TzvCustomDescsDescriptor* tdCustomDescsDescriptor = nullptr;
  TzvTablesDescriptor* tdTablesDescriptor = nullptr;
  TzvTableCachingState tdCachingState = TzvTableCachingState::tcsNone;
  std::unique_ptr<TzvStringList> tdConstraints;
  uint32_t tdMaxKeyLen = 0;
  int32_t tdNestingLevel = 0;

  friend class TzvNestedTableDescriptor;
};

// ---- TzvNestedTableDescriptor --------------------------------------------------------------------------------------

// The class record of nested tables: their virtual constructor takes the name.
class TzvNestedTableClassInfo : public TzvRegisterableClassInfo {
public:
  using TzvNestedTableFactory = TzvNestedTableDescriptor* (*)(TzvPersistent* aParent, const TzvString& aName);
  constexpr TzvNestedTableClassInfo(std::u16string_view aName, TzvClassRef aParent, TzvNestedTableFactory aFactory,
                                    TzvClassRegistry** aFamilyRegistry = nullptr) noexcept
      : TzvRegisterableClassInfo(aName, aParent, nullptr, aFamilyRegistry), ntciFactory(aFactory) {}
  TzvNestedTableDescriptor* CreateTable(TzvPersistent* aParent, const TzvString& aName) const {
    return ntciFactory(aParent, aName);
  }

private:
  TzvNestedTableFactory ntciFactory;
};

class TzvNestedTableDescriptor : public TzvBaseTableDescriptor {
public:
  ZV_CLASSINFO(TzvNestedTableClassInfo)

  // aName must be a valid identifier, else EzvNestedTableDescriptorException 10039 "Invalid table name.".
  TzvNestedTableDescriptor(TzvPersistent* aParent, const TzvString& aName);

  const TzvString& Name() const noexcept { return ntdName; }

  TzvString btdFullName() const override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;

private:
  friend class TzvTablesDescriptor;
  TzvString ntdName;
};

extern TzvClassRegistry* gNestedTableDescriptorRegistry;

// ---- TzvTablesDescriptor -------------------------------------------------------------------------------------------

class TzvTablesDescriptor : public TzvDictionaryItem {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)

  explicit TzvTablesDescriptor(TzvPersistent* aParent);
  ~TzvTablesDescriptor() override;

  int32_t TableCount() const noexcept { return static_cast<int32_t>(tdsTables.size()); }
  TzvNestedTableDescriptor* TableDescriptor(int32_t aIndex) const { return tdsTables.at(static_cast<size_t>(aIndex)); }

  // aClass nil: TzvNestedTableDescriptor. 10039 for a bad name, 10009 "Duplicated table name: %s".
  TzvNestedTableDescriptor* AddTable(const TzvString& aName, TzvClassRef aClass = nullptr);
  // Unknown positions or names do nothing.
  void RemoveTable(int32_t aIndex);
  void RemoveTable(const TzvString& aName);
  void RenameTable(const TzvString& aOldName, const TzvString& aNewName);
  // 10024 "Table does not exist." when absent.
  TzvNestedTableDescriptor* GetTableDescriptorFromName(const TzvString& aName) const;
  int32_t GetTableIndexFromName(const TzvString& aName) const;
  void GetTables(TzvStringList& aStrings) const;

  void Clear(bool aNotify) override;
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  void FreeTables() noexcept;
  std::vector<TzvNestedTableDescriptor*> tdsTables;
  // The names of tdsTables, for linear-time duplicate checks.
  TzvNameSet tdsNames;
};

extern TzvClassRegistry* gTablesDescriptorRegistry;

// ---- TzvCustomDescsDescriptor --------------------------------------------------------------------------------------

class TzvCustomDescsDescriptor : public TzvDictionaryItem {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)

  explicit TzvCustomDescsDescriptor(TzvPersistent* aParent);
  ~TzvCustomDescsDescriptor() override;

  int32_t CustomCount() const noexcept { return static_cast<int32_t>(cdsCustoms.size()); }
  TzvBaseCustomDescriptor* CustomDescriptor(int32_t aIndex) const { return cdsCustoms.at(static_cast<size_t>(aIndex)); }

  // aClass nil: TzvBaseCustomDescriptor. 10068 "Invalid name.", 10009 "Duplicated custom descriptor name: %s".
  TzvBaseCustomDescriptor* AddCustom(const TzvString& aName, TzvClassRef aClass = nullptr);
  void RemoveCustom(int32_t aIndex);
  void RemoveCustom(const TzvString& aName);
  // Position or -1.
  int32_t GetCustomDescriptorFromName(const TzvString& aName) const;

  void Clear(bool aNotify) override;
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  friend class TzvDataDictionary;
  void FreeCustoms() noexcept;
  std::vector<TzvBaseCustomDescriptor*> cdsCustoms;
  // The names of cdsCustoms, for linear-time duplicate checks.
  TzvNameSet cdsNames;
};

extern TzvClassRegistry* gCustomDescsDescriptorRegistry;

// One index of a table: its name, the index engine that keeps it, the file it lives in, how duplicates are treated
// and its key descriptor. The lists of indices are zvsdIndicesDescriptor.
#pragma once

#include <cstdint>

#include "zvsdKeyDescriptor.h"

class TzvIndexDescriptor;
class TzvFileDescriptor;

// How an index treats duplicate keys. Stored by ordinal.
enum class TzvIndexDups : uint8_t {
  idNone = 0, // unique
  idNull = 1, // unique except keys containing NULL
  idAll = 2,  // duplicates allowed
};
using TzvIndexDupsSet = TzvEnumSet<TzvIndexDups, uint8_t>;

// The index engine of a new index and the engine of the in-cache form of non-sequential indices.
inline constexpr std::u16string_view zvcDefaultIndexEngine = u"sw5zCbqklxo";
inline constexpr std::u16string_view zvcCacheIndexEngine = u"CacheKeylessBStarTree";
// The index every dictionary starts with (reference key, unique).
inline constexpr std::u16string_view zvcSequentialAccessIndexName = u"Sequential Access Index";
// Client version from which an index may be written with idNull.
inline constexpr int32_t zvcIndexDupsNullClientVersion = 20400;

using TzvIndexFactory = TzvIndexDescriptor* (*)(TzvPersistent* aParent, const TzvString& aName, int32_t aFileNumber,
                                                TzvClassRef aKeyClass);

// The record of index descriptor classes: the virtual constructor Create(aParent, aName, aFileNumber, aKeyClass).
class TzvIndexClassInfo : public TzvRegisterableClassInfo {
public:
  constexpr TzvIndexClassInfo(std::u16string_view aName, TzvClassRef aParent, TzvIndexFactory aCreate,
                              TzvClassRegistry** aFamilyRegistry = nullptr) noexcept
      : TzvRegisterableClassInfo(aName, aParent, nullptr, aFamilyRegistry), iciCreate(aCreate) {}

  TzvIndexFactory IndexFactory() const noexcept { return iciCreate; }

private:
  TzvIndexFactory iciCreate;
};

class TzvIndexDescriptor : public TzvDictionaryItem {
public:
  ZV_CLASSINFO(TzvIndexClassInfo)

  // The name must be a valid identifier (EzvIndexDescriptorException 10022 "Invalid index name." and the reason);
  // registers for file change notifications; creates the key descriptor of aKeyClass (nil: TzvCompKeyDescriptor).
  TzvIndexDescriptor(TzvPersistent* aParent, const TzvString& aName, int32_t aFileNumber,
                     TzvClassRef aKeyClass = nullptr);
  ~TzvIndexDescriptor() override;

  // A new index of aClass (nil: TzvIndexDescriptor); a class outside the family raises 9986.
  static TzvIndexDescriptor* CreateIndex(TzvClassRef aClass, TzvPersistent* aParent, const TzvString& aName,
                                         int32_t aFileNumber, TzvClassRef aKeyClass);
  // The same without a parent and with the number set.
  static TzvIndexDescriptor* CreateStandalone(int32_t aNumber, const TzvString& aName, int32_t aFileNumber,
                                              TzvClassRef aKeyClass = nullptr, TzvClassRef aClass = nullptr);

  // ---- virtual operations added, in slot order ----
  // The file number lies within the table's files and the key descriptor fits the table.
  virtual bool IsValidForTable(TzvDictionaryItem* aTableDescriptor);
  // Turns the index into its form in a client cache table.
  virtual void PrepareForCacheTable();

  void FileChangeNotification(bool aBefore, int32_t aOldFile, int32_t aNewFile) override;
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  // Everything but name, number, file number and the key descriptor's class (which the indices list writes).
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

  // Class name, key class name, number, name, file number, then the index part.
  void SaveStandalone(TzvWriter& aWriter, int32_t aVersion);
  // Unknown classes raise 15499 naming "IndexDescriptor" or "KeyDescriptor".
  static TzvIndexDescriptor* CreateStandaloneFromReader(TzvReader& aReader);

  const TzvString& Name() const noexcept { return idName; }
  // Checks read-only and the identifier rule (10022).
  void SetName(const TzvString& aValue);
  const TzvString& Desc() const noexcept { return idDesc; }
  void SetDesc(const TzvString& aValue);
  const TzvString& IndexEngine() const noexcept { return idIndexEngine; }
  void SetIndexEngine(const TzvString& aValue);
  int32_t FileNumber() const noexcept { return idFileNumber; }
  void SetFileNumber(int32_t aValue);
  // Entry FileNumber of the related files descriptor; nil without one or when out of range.
  TzvFileDescriptor* IndexFile();
  TzvBaseKeyDescriptor* KeyDescriptor() const noexcept { return idKeyDescriptor; }
  // Checks read-only and replaces the key descriptor by a new one of aClass (nil: TzvCompKeyDescriptor).
  TzvBaseKeyDescriptor* SetKeyDescriptorClass(TzvClassRef aClass);
  TzvIndexDups Dups() const noexcept { return idDups; }
  void SetDups(TzvIndexDups aValue);
  int32_t Number() const noexcept { return idNumber; }
  // Kept equal to the position by the indices list.
  void SetNumber(int32_t aValue) noexcept { idNumber = aValue; }

private:
  void CheckName(const TzvString& aName) const;

  TzvString idName;
  TzvString idIndexEngine;
  TzvString idDesc;
  int32_t idFileNumber;
  TzvBaseKeyDescriptor* idKeyDescriptor = nullptr;
  TzvIndexDups idDups = TzvIndexDups::idNone;
  int32_t idNumber = 0;
};

// The registry variable of the index descriptor family.
extern TzvClassRegistry* gIndexDescriptorRegistry;

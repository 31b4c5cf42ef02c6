// The index lists of a table: the main indices (user-defined, with a default index) and the internal indices the
// engine keeps for cache support. A list owns its index descriptors, keeps each index's number equal to its
// position, and tells subscribed items about insertions, moves and removals, before and after each change.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zvsdIndexDescriptor.h"

class TzvBaseIndicesDescriptor;

// Header sections of the table file for the index engine.
inline constexpr std::u16string_view zvcIndicesHeaderSection = u"Indices";
inline constexpr std::u16string_view zvcInternalIndicesHeaderSection = u"InternalIndices";
// Most indices a list may hold.
inline constexpr int32_t zvcMaxIndexCount = 256;
// Client version from which internal indices can be written.
inline constexpr int32_t zvcInternalIndicesClientVersion = 47005;

using TzvIndicesFactory = TzvBaseIndicesDescriptor* (*)(TzvPersistent* aParent, const TzvString& aHeaderSection);

// The record of index list classes: the virtual constructor Create(aParent, aHeaderSection).
class TzvIndicesClassInfo : public TzvRegisterableClassInfo {
public:
  constexpr TzvIndicesClassInfo(std::u16string_view aName, TzvClassRef aParent, TzvIndicesFactory aCreate,
                                TzvClassRegistry** aFamilyRegistry = nullptr) noexcept
      : TzvRegisterableClassInfo(aName, aParent, nullptr, aFamilyRegistry), iciCreate(aCreate) {}

  TzvIndicesFactory IndicesFactory() const noexcept { return iciCreate; }

private:
  TzvIndicesFactory iciCreate;
};

class TzvBaseIndicesDescriptor : public TzvDictionaryItem, public IzvChangeNotifySource {
public:
  ZV_CLASSINFO(TzvIndicesClassInfo)

  TzvBaseIndicesDescriptor(TzvPersistent* aParent, const TzvString& aHeaderSection);
  // Clears without announcements.
  ~TzvBaseIndicesDescriptor() override;

  // A new list of aClass (nil: TzvBaseIndicesDescriptor); a class outside the family raises 9986.
  static TzvBaseIndicesDescriptor* CreateIndices(TzvClassRef aClass, TzvPersistent* aParent,
                                                 const TzvString& aHeaderSection);

  // ---- virtual operations added, in slot order ----
  virtual TzvClassRef bidDefaultKeyDescriptorClass() const;
  virtual TzvClassRef bidDefaultIndexDescriptorClass() const;
  // Sends IndexChangeNotification to every subscriber in list order.
  virtual void bidNotifyIndexChange(bool aBefore, int32_t aOld, int32_t aNew);
  // Every index converts itself to its in-cache form, in index order.
  virtual void bidMakeIsCache();

  // Appends an index; announced after the fact only. Refusals: read-only 15500, bad name 10022, a name in use
  // (ignoring case) 10027, a file number outside the related files 9999. Nil classes take the defaults above.
  TzvIndexDescriptor* AddIndex(const TzvString& aName, int32_t aFileNumber, TzvIndexDups aDups,
                               const TzvString& aDesc = TzvString(), TzvClassRef aKeyClass = nullptr,
                               TzvClassRef aIndexClass = nullptr);
  // aAllowDups false: idNone, true: idAll.
  TzvIndexDescriptor* AddIndex(const TzvString& aName, int32_t aFileNumber, bool aAllowDups,
                               const TzvString& aDesc = TzvString(), TzvClassRef aKeyClass = nullptr,
                               TzvClassRef aIndexClass = nullptr);
  // A copy of aIndexDescriptor with all its settings and an ID of its own; aIndexDescriptor is not changed. A failed
  // copy removes the new index again.
  TzvIndexDescriptor* AddIndex(TzvIndexDescriptor* aIndexDescriptor);
  // aIndex 0 .. IndexCount (9999 "Index out of bounds: %d").
  TzvIndexDescriptor* InsertIndexAt(int32_t aIndex, const TzvString& aName, int32_t aFileNumber, TzvIndexDups aDups,
                                    const TzvString& aDesc = TzvString(), TzvClassRef aKeyClass = nullptr,
                                    TzvClassRef aIndexClass = nullptr);
  TzvIndexDescriptor* InsertIndexAt(int32_t aIndex, const TzvString& aName, int32_t aFileNumber, bool aAllowDups,
                                    const TzvString& aDesc = TzvString(), TzvClassRef aKeyClass = nullptr,
                                    TzvClassRef aIndexClass = nullptr);
  void MoveIndex(int32_t aFrom, int32_t aTo);
  // An invalid number or an unknown name does nothing.
  void RemoveIndex(int32_t aIndex);
  void RemoveIndex(const TzvString& aName);

  // First index of that name (ignoring case), or -1 / nil.
  int32_t GetIndexFromName(const TzvString& aIndexName) const;
  TzvIndexDescriptor* GetDescriptorFromName(const TzvString& aIndexName) const;
  // The first index whose duplicates rule is in aDups and whose composite key without filter has exactly the key
  // fields aFields in order.
  bool HasIndex(const std::vector<int32_t>& aFields, TzvIndexDupsSet aDups, int32_t& aIndex) const;

  // Subscriptions to index changes.
  void bidAddIndexChangeNotify(TzvDictionaryItem* aItem);
  void bidRemoveIndexChangeNotify(TzvDictionaryItem* aItem);
  int32_t IndexChangeNotifyCount() const { return bidIndexChangeNotifies ? bidIndexChangeNotifies->Count() : 0; }
  void AddChangeNotify(TzvDictionaryItem* aItem) override { bidAddIndexChangeNotify(aItem); }
  void RemoveChangeNotify(TzvDictionaryItem* aItem) override { bidRemoveIndexChangeNotify(aItem); }

  int32_t IndexCount() const noexcept { return static_cast<int32_t>(bidIndices.size()); }
  TzvIndexDescriptor* IndexDescriptor(int32_t aIndex) const { return bidIndices.at(static_cast<size_t>(aIndex)); }
  const TzvString& HeaderSection() const noexcept { return bidHeaderSection; }
  const TzvString& IndicesEngine() const noexcept { return bidIndicesEngine; }
  void SetIndicesEngine(const TzvString& aValue);

  void Clear(bool aNotify) override;
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  void CheckPosition(int32_t aIndex, int32_t aHigh) const;
  void CheckNewName(const TzvString& aName) const;
  void Renumber() noexcept;
  void FreeIndices() noexcept;

  TzvString bidHeaderSection;
  std::unique_ptr<TzvSortedList> bidIndexChangeNotifies;
  std::vector<TzvIndexDescriptor*> bidIndices;
  TzvString bidIndicesEngine;
};

// The registry variable of the base index list family.
extern TzvClassRegistry* gBaseIndicesDescriptorRegistry;

class TzvMainIndicesDescriptor : public TzvBaseIndicesDescriptor {
public:
  ZV_CLASSINFO(TzvIndicesClassInfo)

  TzvMainIndicesDescriptor(TzvPersistent* aParent, const TzvString& aHeaderSection);

  // -1 exactly when the list is empty.
  int32_t DefaultIndex() const noexcept { return midDefaultIndex; }
  // Checks read-only; empty list: -1; negative: 0; beyond the last index: 9999 "Invalid default index number: %d".
  void SetDefaultIndex(int32_t aValue);

  // After the subscribers are told, keeps the default index on the same index.
  void bidNotifyIndexChange(bool aBefore, int32_t aOld, int32_t aNew) override;
  void Clear(bool aNotify) override;
  void CheckValid(bool aForBuild) override;
  bool IsEqual(const TzvDictionaryItem* aItem) const override;
  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;

private:
  int32_t midDefaultIndex = -1;
};

extern TzvClassRegistry* gMainIndicesDescriptorRegistry;

class TzvInternalIndicesDescriptor : public TzvBaseIndicesDescriptor {
public:
  ZV_CLASSINFO(TzvIndicesClassInfo)

  TzvInternalIndicesDescriptor(TzvPersistent* aParent, const TzvString& aHeaderSection);

  void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) override;
  void LoadFromReader(TzvReader& aReader) override;
};

extern TzvClassRegistry* gInternalIndicesDescriptorRegistry;

// The base of every node of a table's schema tree: parent, ID, custom strings, constraint name, the read-only
// check, the cached mode, the search for related descriptors, renumbering notifications, comparison, validation and
// the item part of the versioned stream; plus the dictionary exception family and the per-thread flags of the
// dictionary reader and writer.
//
// The root of the tree (the data dictionary) is reached through IzvDataDictionaryRoot, so that items do not depend
// on the dictionary class itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include "zvllList.h"
#include "zvllRegisterableEngine.h"
#include "zvllStreams.h"
#include "zvllStringList.h"
#include "zvsdTypes.h"

class TzvDictionaryItem;
class TzvDataDictionary;

// ---- Per-thread and process flags ----------------------------------------------------------------------------------

// Positive while an Assign reads an item back: IDs read from the stream are then dropped, so copies keep the IDs of
// their own dictionary.
extern thread_local int32_t zvDictAssignDepth;
// Set by the dictionary writer while it writes a dictionary stripped of information; the root then adds
// "$MissingInformation=True" to its custom strings in the stream.
extern thread_local bool zvDictInfoStripped;
// What a dictionary stream being written is for. Secrets held in descriptors depend on it: a client never receives
// them, the table file holds them only wrapped by the secret codec, an in-memory copy (Assign, Duplicate) keeps them.
// Writers that say nothing write the client form.
enum class TzvDictWriteTarget : uint8_t { dwtClient = 0, dwtStorage = 1, dwtMemory = 2 };
extern thread_local TzvDictWriteTarget zvDictWriteTarget;

// Sets zvDictWriteTarget for its lifetime.
class TzvDictWriteTargetGuard {
public:
  explicit TzvDictWriteTargetGuard(TzvDictWriteTarget aTarget) noexcept : wtgOld(zvDictWriteTarget) {
    zvDictWriteTarget = aTarget;
  }
  ~TzvDictWriteTargetGuard() { zvDictWriteTarget = wtgOld; }
  TzvDictWriteTargetGuard(const TzvDictWriteTargetGuard&) = delete;
  TzvDictWriteTargetGuard& operator=(const TzvDictWriteTargetGuard&) = delete;

private:
  TzvDictWriteTarget wtgOld;
};

// Keeps locale descriptors in their old stream form and stops recording sort-table versions. Process-wide, false
// unless set at start-up.
extern bool zvDisable30900LocaleFixes;

// Client version from which the item part carries ID and constraint name.
inline constexpr int32_t zvcDictItemVersion3ClientVersion = 20000;

// ---- The root ------------------------------------------------------------------------------------------------------

// What items need of the data dictionary at the top of their tree. The dictionary is itself an item and implements
// this; constraint names travel up the tree through AddConstraintName / RemoveConstraintName instead.
class IzvDataDictionaryRoot {
public:
  // The next ID unique within the dictionary.
  virtual int32_t ddNextID() = 0;
  // Raises EzvDictionaryItemException 15500 "The data dictionary is read only" while the dictionary is read-only.
  virtual void ddCheckReadOnly() = 0;
  // The usable bytes of a block of aBlockSize in the dictionary's storage.
  virtual int32_t ddUsableBlockSize(TzvBlockSize aBlockSize) = 0;

protected:
  ~IzvDataDictionaryRoot() = default;
};

// ---- Exceptions ----------------------------------------------------------------------------------------------------

ZV_DECLARE_EXCEPTION(EzvBaseDictionaryException, EzvBaseException);
ZV_DECLARE_EXCEPTION(EzvDictionaryItemException, EzvBaseDictionaryException);
ZV_DECLARE_EXCEPTION(EzvFileDescriptorException, EzvDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvFilesDescriptorException, EzvDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvLocaleDescriptorException, EzvDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvBaseIndicesDescriptorException, EzvDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvMainIndicesDescriptorException, EzvBaseIndicesDescriptorException);
ZV_DECLARE_EXCEPTION(EzvInternalIndicesDescriptorException, EzvBaseIndicesDescriptorException);
ZV_DECLARE_EXCEPTION(EzvFieldsDescriptorException, EzvDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvBaseDefaultValueDescriptorException, EzvDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvConstDefaultValueDescriptorException, EzvBaseDefaultValueDescriptorException);
ZV_DECLARE_EXCEPTION(EzvBaseFieldValidationDescriptorException, EzvDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvMinMaxValidationDescriptorException, EzvBaseFieldValidationDescriptorException);
ZV_DECLARE_EXCEPTION(EzvNoChangeValidationDescriptorException, EzvBaseFieldValidationDescriptorException);
ZV_DECLARE_EXCEPTION(EzvSqlCheckValidationDescriptorException, EzvBaseFieldValidationDescriptorException);
ZV_DECLARE_EXCEPTION(EzvFieldValidationsDescriptorException, EzvDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvLocaleizedDictionaryItemException, EzvDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvFieldDescriptorException, EzvLocaleizedDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvKeyFieldDescriptorException, EzvLocaleizedDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvTextKeyFieldDescriptorException, EzvKeyFieldDescriptorException);
ZV_DECLARE_EXCEPTION(EzvExtTextKeyFieldDescriptorException, EzvTextKeyFieldDescriptorException);
ZV_DECLARE_EXCEPTION(EzvBaseKeyDescriptorException, EzvDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvRefKeyDescriptorException, EzvBaseKeyDescriptorException);
ZV_DECLARE_EXCEPTION(EzvInt64KeyDescriptorException, EzvBaseKeyDescriptorException);
ZV_DECLARE_EXCEPTION(EzvBlobCacheKeyDescriptorException, EzvBaseKeyDescriptorException);
ZV_DECLARE_EXCEPTION(EzvMappedKeyDescriptorException, EzvBaseKeyDescriptorException);
ZV_DECLARE_EXCEPTION(EzvCompKeyDescriptorException, EzvBaseKeyDescriptorException);
ZV_DECLARE_EXCEPTION(EzvNoNullCompKeyDescriptorException, EzvCompKeyDescriptorException);
ZV_DECLARE_EXCEPTION(EzvIndexDescriptorException, EzvDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvBaseBlockHeapDescriptorException, EzvDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvBaseHeapDescriptorException, EzvDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvBaseRecordDescriptorException, EzvDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvHeapRecordDescriptorException, EzvBaseRecordDescriptorException);
ZV_DECLARE_EXCEPTION(EzvBaseRecordCompressionDescriptorException, EzvDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvBaseBlobDescriptorException, EzvDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvHeapBlobDescriptorException, EzvBaseBlobDescriptorException);
ZV_DECLARE_EXCEPTION(EzvBaseAutoIncDescriptorException, EzvDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvAdvAutoIncDescriptorException, EzvBaseAutoIncDescriptorException);
ZV_DECLARE_EXCEPTION(EzvBaseStreamDescriptorException, EzvDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvBaseCustomDescriptorException, EzvDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvAuditDescriptorException, EzvBaseCustomDescriptorException);
ZV_DECLARE_EXCEPTION(EzvCustomDescsDescriptorException, EzvDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvTablesDescriptorException, EzvDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvBaseTableDescriptorException, EzvDictionaryItemException);
ZV_DECLARE_EXCEPTION(EzvNestedTableDescriptorException, EzvBaseTableDescriptorException);
ZV_DECLARE_EXCEPTION(EzvDataDictionaryException, EzvDictionaryItemException);

// ---- Iterators -----------------------------------------------------------------------------------------------------

enum class TzvIteratorResult : uint8_t { irContinue = 0, irStop = 1 };
using TzvDictionaryItemIterator = std::function<TzvIteratorResult(TzvDictionaryItem* aItem, void* aCookie)>;
using TzvDictionaryIterator = std::function<TzvIteratorResult(TzvDataDictionary* aDictionary, void* aCookie)>;

// ---- Change notification lists -------------------------------------------------------------------------------------

// Implemented by the descriptors that renumber fields, files or indices: they keep the items registered for their
// change notifications.
class IzvChangeNotifySource {
public:
  virtual void AddChangeNotify(TzvDictionaryItem* aItem) = 0;
  virtual void RemoveChangeNotify(TzvDictionaryItem* aItem) = 0;

protected:
  ~IzvChangeNotifySource() = default;
};

// The classes whose instances answer the field and index notification registrations (set by the units that define
// them; nil until then, and then registration finds nothing and does nothing).
extern TzvClassRef zvFieldsDescriptorClass;
extern TzvClassRef zvMainIndicesDescriptorClass;

// ---- Name sets -----------------------------------------------------------------------------------------------------

// Names compared as zvCompareTextOrdinal compares them (ASCII letters without regard to case), kept in a hash set so
// that duplicate checks over lists of any length take linear time.
class TzvNameSet {
public:
  void Reserve(size_t aCount) { fNames.reserve(aCount); }
  // False (and nothing added) when an equal name is in the set already.
  bool Add(const TzvString& aName) { return fNames.insert(Key(aName)).second; }
  bool Contains(const TzvString& aName) const { return fNames.count(Key(aName)) != 0; }
  void Remove(const TzvString& aName) { fNames.erase(Key(aName)); }
  void Clear() noexcept { fNames.clear(); }

private:
  static TzvString Key(const TzvString& aName);
  std::unordered_set<TzvString> fNames;
};

// Moves a field, file or index number held by an item along with a change of its list (aOld -1: insertion at
// aNew; aNew -1: removal of aOld; both: a move): the number of the changed entry follows it, a number behind a
// removed entry or one moved behind it falls by one, a number at or behind an insertion or a moved-in entry rises by
// one. False when aNumber is unchanged. A number read from a stream that names no entry (negative, or the largest
// integer) never wraps: it stays as it is, and the item's check reports it.
inline bool zvFollowNumberChange(int32_t& aNumber, int32_t aOld, int32_t aNew) noexcept {
  if (aNumber == INT32_MAX) return false;
  if (aOld >= 0 && aOld == aNumber)
    aNumber = aNew;
  else if (aOld >= 0 && aNumber > aOld && (aNew < 0 || aNumber <= aNew))
    --aNumber;
  else if ((aOld < 0 || aNumber < aOld) && aNew >= 0 && aNumber >= aNew)
    ++aNumber;
  else
    return false;
  return true;
}

// ---- TzvDictionaryItem ---------------------------------------------------------------------------------------------

class TzvDictionaryItem : public TzvBaseRegisterableDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)

  // Takes the next ID of the dictionary above (when there is one) and registers with a parent item.
  explicit TzvDictionaryItem(TzvPersistent* aParent);
  ~TzvDictionaryItem() override;

  TzvPersistent* GetOwner() const noexcept { return diParent; }
  // The parent when it is a dictionary item, else nil.
  TzvDictionaryItem* ParentItem() const noexcept { return diParentItem; }

  // ---- virtual operations, in slot order ----
  virtual void CheckReadOnly();
  virtual void ActivateCache();
  virtual void DeactivateCache();
  virtual void AddChild(TzvDictionaryItem* aItem);
  virtual void RemoveChild(TzvDictionaryItem* aItem);
  virtual void AddConstraintName(TzvDictionaryItem* aItem, const TzvString& aName);
  virtual void RemoveConstraintName(TzvDictionaryItem* aItem, const TzvString& aName);
  // aOld -1: insertion at aNew; aNew -1: removal of aOld; both set: a move. The before-call may refuse by raising.
  virtual void FieldChangeNotification(bool aBefore, int32_t aOldField, int32_t aNewField);
  virtual void FileChangeNotification(bool aBefore, int32_t aOldFile, int32_t aNewFile);
  virtual void IndexChangeNotification(bool aBefore, int32_t aOldIndex, int32_t aNewIndex);
  virtual bool IsSameClass(const TzvDictionaryItem* aItem) const;
  virtual bool RequiresPackSelf();
  virtual void Clear(bool aNotify);
  // True with the item itself when it is of aType; otherwise the nearest ancestor item is asked (with aFrom, or
  // this item when aFrom is nil).
  virtual bool FindRelatedDescriptorOfType(TzvClassRef aType, TzvDictionaryItem*& aDescriptor,
                                           TzvDictionaryItem* aFrom = nullptr);
  virtual void SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion);
  virtual void LoadFromReader(TzvReader& aReader);
  virtual void CheckValid(bool aForBuild);
  virtual bool IsEqual(const TzvDictionaryItem* aItem) const;
  virtual bool References(const TzvDictionaryItem* aItem) const;

  // Copies aSource of exactly this class through its stream (without the ID); other classes are refused with
  // EConvertError "Cannot assign a <source> to a <target>".
  virtual void Assign(TzvDictionaryItem* aSource);

  // ---- the rest ----
  // Lends a parentless item (a stand-alone index descriptor) aParent for the lookups that walk up the parents (field
  // descriptors, key lengths), without registering it as a child: the parent neither saves, lists nor frees it.
  // An item with a parent, or a nil aParent, raises EzvDictionaryItemException 9986. DetachFromParent ends the loan
  // (nothing for an item that has its own parent). Both forget what the item and its descendants found above them.
  void AttachToParent(TzvDictionaryItem* aParent);
  void DetachFromParent() noexcept;
  // True while an AttachToParent loan lasts.
  bool AttachedToParent() const noexcept { return diAttached; }

  void RegisterFieldChangeNotify();
  void UnregisterFieldChangeNotify();
  void RegisterFileChangeNotify();
  void UnregisterFileChangeNotify();
  void RegisterIndexChangeNotify();
  void UnregisterIndexChangeNotify();

  bool RequiresPack();

  // Walks up from the parent through the owners; the first object of aType (or derived) or nil.
  bool FindParentOfType(TzvClassRef aType, TzvPersistent*& aParent) const;
  // The same, raising EzvDictionaryItemException 8712 "No Parent of type %s could be found".
  TzvPersistent* GetParentOfType(TzvClassRef aType) const;
  // FindRelatedDescriptorOfType, raising 8712 "No related Descriptor of type %s could be found".
  TzvDictionaryItem* GetRelatedDescriptorOfType(TzvClassRef aType);
  template <class T> T* GetRelatedDescriptor() { return static_cast<T*>(GetRelatedDescriptorOfType(&T::zvClassInfo)); }

  // The nearest dictionary root above (or this item when it is the root); nil for a stand-alone item. Found once and
  // kept: an item never changes its parent, so checks on deep trees do not walk to the top each time.
  IzvDataDictionaryRoot* FindDictionaryRoot() const;
  // As FindDictionaryRoot, raising 8712 "No Parent of type TzvDataDictionary could be found" when there is none.
  IzvDataDictionaryRoot* GetDictionaryRoot() const;

  TzvIteratorResult IterateReferencing(const TzvDictionaryItemIterator& aIterator, void* aCookie,
                                       const TzvDictionaryItem* aItem, bool aRecursive);

  static bool CheckEqual(const TzvDictionaryItem* a, const TzvDictionaryItem* b);

protected:
  // The chain of parents above the item changed (a loan began or ended): values found through it are stale.
  virtual void ParentChainChanged() noexcept {}

public:

  // Custom strings: created on first read.
  TzvStringList& CustomStrings();
  bool HasCustomStrings() const { return diCustomStrings != nullptr && diCustomStrings->Count() > 0; }
  // Checks read-only; nil frees the list, any other list is copied.
  void SetCustomStrings(const TzvStringList* aStrings);

  int32_t ID() const noexcept { return diID; }
  void SetID(int32_t aID) noexcept { diID = aID; }
  const TzvString& ConstraintName() const noexcept { return diConstraintName; }
  void SetConstraintName(const TzvString& aName);
  bool CacheActive() const noexcept { return diCacheActive; }

  // The registered children, in no particular order. Each child knows its position, so that registering and
  // unregistering take constant time and a parent with n children is built and destroyed in linear time.
  int32_t ChildCount() const { return static_cast<int32_t>(diChilds.size()); }
  TzvDictionaryItem* Child(int32_t aIndex) const { return diChilds.at(static_cast<size_t>(aIndex)); }

private:
  void ForgetFoundParents() noexcept;

  TzvPersistent* diParent = nullptr;
  TzvDictionaryItem* diParentItem = nullptr;
  // The root once found; stays nil (and is looked for again) while the root is still being constructed.
  mutable IzvDataDictionaryRoot* diRoot = nullptr;
  bool diAttached = false; // the parent is lent by AttachToParent
  std::vector<TzvDictionaryItem*> diChilds;
  // Position in the parent's diChilds, -1 when not registered.
  int32_t diChildIndex = -1;
  std::unique_ptr<TzvStringList> diCustomStrings;
  int32_t diID = 0;
  TzvString diConstraintName;
  bool diCacheActive = false;
};

// Lends a parent to a parentless item while it lives (AttachToParent, then DetachFromParent on every path); an
// item with a parent of its own is used as it is.
class TzvParentLoan {
public:
  TzvParentLoan(TzvDictionaryItem* aItem, TzvDictionaryItem* aParent)
      : fItem(aItem->GetOwner() == nullptr ? aItem : nullptr) {
    if (fItem != nullptr) fItem->AttachToParent(aParent);
  }
  ~TzvParentLoan() {
    if (fItem != nullptr) fItem->DetachFromParent();
  }
  TzvParentLoan(const TzvParentLoan&) = delete;
  TzvParentLoan& operator=(const TzvParentLoan&) = delete;

private:
  TzvDictionaryItem* fItem;
};

// The process-wide registry variable of dictionary item classes that belong to no narrower family.
extern TzvClassRegistry* gDictionaryItemRegistry;

// Keeps zvDictAssignDepth raised for its lifetime.
class TzvDictAssignDepthGuard {
public:
  TzvDictAssignDepthGuard() noexcept { ++zvDictAssignDepth; }
  ~TzvDictAssignDepthGuard() { --zvDictAssignDepth; }
  TzvDictAssignDepthGuard(const TzvDictAssignDepthGuard&) = delete;
  TzvDictAssignDepthGuard& operator=(const TzvDictAssignDepthGuard&) = delete;
};

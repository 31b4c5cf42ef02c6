#include "zvseStaticKeyBstarTree.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <functional>
#include <optional>
#include <typeinfo>
#include <variant>

#include "zvllConst.h"
#include "zvllSysUtils.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdFileDescriptor.h"
#include "zvsdFilterEngine.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdKeyInlineCompare.h"
#include "zvseBstarDelete.h"
#include "zvseBstarEstimate.h"
#include "zvseBstarInsert.h"
#include "zvseBstarRange.h"
#include "zvseBstarRecNo.h"
#include "zvseBstarRevalidate.h"
#include "zvseBstarSearch.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrRequestDeadline.h"

namespace {

// The searched key against key images, through the index's key engine.
struct TKeySource {
  TzvBaseKeyEngine* Engine;
  const void* Key;
  int32_t FieldCount;
  int32_t PartialLen;
  int32_t Compare(const uint8_t* aImage) const { return Engine->CompareKey(Key, aImage, FieldCount, PartialLen); }
  bool ImageHasNull(const uint8_t* aImage) const { return Engine->KeyContainsNulls(aImage); }
};

// Runs aRun with the key source for aKey: the inline one where the key engine has an inline form for the comparison
// asked for (the whole key, or the first characters of a single text field), else the key engine's CompareKey.
template <class F>
decltype(auto) WithKeySource(TzvBaseKeyEngine* aEngine, const void* aKey, int32_t aFieldCount, int32_t aPartialLen,
                             F&& aRun) {
  const TKeySource generic{aEngine, aKey, aFieldCount, aPartialLen};
  if (aFieldCount < 0) return aRun(generic);
  return zvWithInlineKey(aEngine->CompareShape(), aKey, aPartialLen, generic, std::forward<F>(aRun));
}

// Any of the key sources WithKeySource chooses, kept for the entries of a walk.
using TFarSource = std::variant<TKeySource, TzvInlineNumberKey<int32_t>, TzvInlineNumberKey<uint32_t>,
                                TzvInlineNumberKey<int64_t>, TzvInlineWideKey, TzvInlineByteKey>;

// The key filter on leaf entries. When stepping (aAskTimeOut), a rejected entry asks the filter's time-out check:
// answering True stops the step on that entry, so that a long filtered scan can hand control back to its caller.
struct TKeyFilter {
  TzvBaseFilterEngine* Filter;
  const TzvBstarLayout* Layout;
  bool AskTimeOut = false;
  TzvStepVerdict operator()(const uint8_t* aLeaf, int32_t aSlot) const {
    if (Filter->MatchesBuffer(aLeaf + Layout->LeafKey[static_cast<size_t>(aSlot)])) return TzvStepVerdict::svAccept;
    if (AskTimeOut && Filter->kfCheckTimeOut && Filter->kfCheckTimeOut()) return TzvStepVerdict::svRejectStop;
    return TzvStepVerdict::svReject;
  }
};

struct FreeObject {
  void operator()(TzvObject* aObject) const { aObject->Free(); }
};
using THeader = std::unique_ptr<TzvBaseIndexHeaderAccess, FreeObject>;

TzvBaseFilterEngine* ActiveFilter(TzvBaseFilterEngine* aFilter) {
  return aFilter != nullptr && aFilter->Active() ? aFilter : nullptr;
}

bool ForwardAction(TzvSearchKeyAction aAction) {
  using A = TzvSearchKeyAction;
  return aAction == A::skaGreaterEqual || aAction == A::skaGreater || aAction == A::skaAnyGreaterEqual ||
         aAction == A::skaAnyGreater;
}
bool BackwardAction(TzvSearchKeyAction aAction) {
  using A = TzvSearchKeyAction;
  return aAction == A::skaSmallerEqual || aAction == A::skaSmaller || aAction == A::skaAnySmallerEqual ||
         aAction == A::skaAnySmaller;
}

// Whether two keys of aLength bytes hold the same bytes: keys of 4 to 16 bytes (a number, a short text) as two
// words of each, overlapping where the length is less than two words, other lengths through memcmp.
bool zvSameKeyBytes(const void* aA, const void* aB, size_t aLength) noexcept {
  const auto* a = static_cast<const uint8_t*>(aA);
  const auto* b = static_cast<const uint8_t*>(aB);
  const auto same = [&](auto aWord) {
    using W = decltype(aWord);
    W a0, a1, b0, b1;
    std::memcpy(&a0, a, sizeof(W));
    std::memcpy(&b0, b, sizeof(W));
    std::memcpy(&a1, a + aLength - sizeof(W), sizeof(W));
    std::memcpy(&b1, b + aLength - sizeof(W), sizeof(W));
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  };
  if (aLength >= 8 && aLength <= 16) return same(uint64_t{});
  if (aLength >= 4 && aLength < 8) return same(uint32_t{});
  return std::memcmp(a, b, aLength) == 0;
}

// Runs the search with the key filter or without.
template <class TReader, class TSource>
TzvBstarSearchResult Search(TReader& aReader, const TzvBstarLayout& aLayout, const TSource& aSource,
                            const TzvBstarSearchOptions& aOptions, TzvBaseFilterEngine* aFilter) {
  if (aFilter == nullptr) return zvBstarSearchKey(aReader, aLayout, aSource, aOptions, TzvAcceptAll());
  return zvBstarSearchKey(aReader, aLayout, aSource, aOptions, TKeyFilter{aFilter, &aLayout});
}

} // namespace

// Inserts and deletes share the engine's release list and scratch buffers: debug builds check that none overlap.
struct TzvStaticKeyBstarTreeIndexEngine::TChangeGuard {
#ifndef NDEBUG
  explicit TChangeGuard(TzvStaticKeyBstarTreeIndexEngine& aEngine) : Count(aEngine.ieChanging) {
    const int overlapping = Count.fetch_add(1);
    assert(overlapping == 0 && "overlapping changes of one index");
    (void)overlapping;
  }
  ~TChangeGuard() { --Count; }
  std::atomic<int>& Count;
#else
  explicit TChangeGuard(TzvStaticKeyBstarTreeIndexEngine&) {}
#endif
};

// ---- path ------------------------------------------------------------------------------------------------------------

TzvStaticKeyBstarTreeIndexPath* TzvStaticKeyBstarTreeIndexPath::OwnClass(TzvPersistent* aObject) {
  // Paths are made by CreateIndexPath, of exactly this class: compared by type before the cast search.
  if (aObject != nullptr && typeid(*aObject) == typeid(TzvStaticKeyBstarTreeIndexPath))
    return static_cast<TzvStaticKeyBstarTreeIndexPath*>(aObject);
  return dynamic_cast<TzvStaticKeyBstarTreeIndexPath*>(aObject);
}

void TzvStaticKeyBstarTreeIndexPath::Assign(TzvPersistent* aSource) {
  // A path of exactly this class and engine (a cursor saving its own path around every change) takes the position
  // and key as the general way below leaves them, without its type search, the clearing first and the calls.
  if (aSource != nullptr && aSource != this && typeid(*aSource) == typeid(TzvStaticKeyBstarTreeIndexPath) &&
      typeid(*this) == typeid(TzvStaticKeyBstarTreeIndexPath)) {
    const auto* other = static_cast<const TzvStaticKeyBstarTreeIndexPath*>(aSource);
    if (other->bipIndexEngine == bipIndexEngine && bipIndexEngine != nullptr) {
      RefNr = other->RefNr;
      CacheRefNr = other->CacheRefNr;
      Position = other->Position;
      KeyValid = other->KeyValid;
      if (KeyValid) bipIndexEngine->KeyEngine()->CopyKey(other->Key, Key);
      Deleted = other->Deleted;
      Page = other->Page;
      Item = other->Item;
      Counter = other->Counter;
      LSN = other->LSN;
      return;
    }
  }
  TzvBaseIndexPath::Assign(aSource);
  if (auto* other = OwnClass(aSource)) {
    Page = other->Page;
    Item = other->Item;
    Counter = other->Counter;
    LSN = other->LSN;
  }
}

void TzvStaticKeyBstarTreeIndexPath::Clear() {
  TzvBaseIndexPath::Clear();
  Page = 0;
  Item = 0;
  Counter = 0;
  LSN = 0;
  // The leaf hint stays: it states what a leaf held, not where the path stands (every walk ends by clearing).
}

// ---- engine ----------------------------------------------------------------------------------------------------------

ZV_DEFINE_CLASSINFO(TzvStaticKeyBstarTreeIndexEngine, TzvBaseIndexEngine::TClassInfo,
                    (u"TzvStaticKeyBstarTreeIndexEngine", &TzvBaseIndexEngine::zvClassInfo,
                     &TzvStaticKeyBstarTreeIndexEngine::Make, &TzvStaticKeyBstarTreeIndexEngine::CheckValidDescriptor));

void TzvStaticKeyBstarTreeIndexEngine::CheckValidDescriptor(TzvObject* aDescriptor) {
  TzvBaseIndexEngine::CheckValidDescriptor(aDescriptor);
  auto* index = dynamic_cast<TzvIndexDescriptor*>(aDescriptor);
  if (index == nullptr || index->KeyDescriptor() == nullptr) return;
  TzvFileDescriptor* file = index->IndexFile();
  if (file == nullptr) return;
  TzvBaseKeyDescriptor* key = index->KeyDescriptor();
  const TzvIndexDups dups = index->Dups();
  const bool keysAreRefs = dynamic_cast<TzvRefKeyDescriptor*>(key) != nullptr;
  const bool addKeyRefs = dups != TzvIndexDups::idNone && (dups != TzvIndexDups::idNull || key->CanContainNulls());
  const int32_t keyLength = key->KeyLen();
  if (keyLength < 0) throw EzvStaticKeyBstarTreeIndexEngineException(zvrcInvalidParameter);
  const uint32_t needed = TzvBstarLayout::MinUsableSize(static_cast<uint32_t>(keyLength), addKeyRefs, keysAreRefs);
  for (uint8_t code = static_cast<uint8_t>(file->BlockSize()); code <= static_cast<uint8_t>(TzvBlockSize::zvbs64k);
       ++code) {
    file->SetBlockSize(static_cast<TzvBlockSize>(code));
    if (static_cast<uint32_t>(file->UsableBlockSize()) >= needed) return;
  }
  throw EzvStaticKeyBstarTreeIndexEngineException(zvrcMaxKeySizeExceeded,
                                                  u"Maximum key size has been exceeded. Index: #%d %s",
                                                  {int64_t(index->Number()), index->Name()});
}

TzvStaticKeyBstarTreeIndexEngine::TzvStaticKeyBstarTreeIndexEngine(TzvBaseIndicesEngine* aIndicesEngine,
                                                                   TzvBaseKeyEngine* aKeyEngine,
                                                                   TzvIndexDescriptor* aIndexDescriptor)
    : TzvBaseIndexEngine(aIndicesEngine, aKeyEngine, aIndexDescriptor) {
  if (aIndicesEngine != nullptr) {
    ieOwnerID = aIndicesEngine->ID();
    if (aIndicesEngine->IsCache()) {
      if (zvSameTextAscii(bieIndexName, u"Sequential Access Index"))
        ieIsCacheSeqAccess = true;
      else if (dynamic_cast<TzvMainIndicesDescriptor*>(aIndicesEngine->Descriptor()) != nullptr)
        throw EzvStaticKeyBstarTreeIndexEngineException(zvrcCapabilityNotSupported,
                                                        u"%s is not supported for cache tables",
                                                        {TzvString(u"TzvStaticKeyBstarTreeIndexEngine")});
    }
  }
  const uint32_t usable = bieIndexFile != nullptr ? bieIndexFile->fiBlockSizeBytes() : 4096;
  ieLayout = std::make_unique<TzvBstarLayout>(usable, KeyEngine()->KeyLength(), Dups() && !KeysAreRefs(),
                                              KeysAreRefs());
  ieTempInsertKey.resize(ieLayout->NodeKeyLength);
}

TzvStaticKeyBstarTreeIndexEngine::~TzvStaticKeyBstarTreeIndexEngine() = default;

TzvBaseIndexEngine* TzvStaticKeyBstarTreeIndexEngine::Make(TzvBaseIndicesEngine* aIndicesEngine,
                                                           TzvBaseKeyEngine* aKeyEngine,
                                                           TzvIndexDescriptor* aIndexDescriptor) {
  return new TzvStaticKeyBstarTreeIndexEngine(aIndicesEngine, aKeyEngine, aIndexDescriptor);
}

int32_t TzvStaticKeyBstarTreeIndexEngine::WholeFieldCount(TzvBaseKeyEngine* aKeys) {
  return dynamic_cast<TzvCompKeyEngine*>(aKeys) != nullptr ? aKeys->GetFieldCount() : 0;
}

uint16_t TzvStaticKeyBstarTreeIndexEngine::KeyCopyLength(TzvBaseKeyEngine* aKeys) {
  // By exact class: a further subclass may copy its keys its own way.
  if (aKeys == nullptr ||
      (typeid(*aKeys) != typeid(TzvCompKeyEngine) && typeid(*aKeys) != typeid(TzvNoNullCompKeyEngine)))
    return 0;
  return aKeys->KeyLength();
}

TzvBaseIndexPath* TzvStaticKeyBstarTreeIndexEngine::CreateIndexPath() {
  return new TzvStaticKeyBstarTreeIndexPath(this);
}

TzvStaticKeyBstarTreeIndexPath* TzvStaticKeyBstarTreeIndexEngine::OwnPath(TzvBaseIndexPath* aPath) const {
  if (aPath == nullptr || aPath->IndexEngine() != this) return nullptr;
  return TzvStaticKeyBstarTreeIndexPath::OwnClass(aPath);
}

// Inline: the one-entry descent places its path here (only this unit calls it).
inline void TzvStaticKeyBstarTreeIndexEngine::SetPath(TzvStaticKeyBstarTreeIndexPath* aPath,
                                                      const TzvBstarPosition& aPos, const uint8_t* aLeaf) {
  aPath->Position = aPos.Position;
  aPath->Deleted = false;
  aPath->Page = aPos.Page;
  aPath->Item = aPos.Item;
  if (aLeaf == nullptr) return;
  aPath->Counter = zvIbhChangeCounter(aLeaf);
  aPath->LSN = zvBlockLSN(aLeaf);
  if (aPos.Position != TzvIndexPathPosition::ippOnKey) return;
  const uint8_t* image = aLeaf + ieLayout->LeafKey[static_cast<size_t>(aPos.Item)];
  aPath->RefNr = KeysAreRefs() ? zvBlockField<TzvRefNr>(image, 0)
                               : zvBlockField<TzvRefNr>(aLeaf, ieLayout->LeafKeyRef[static_cast<size_t>(aPos.Item)]);
  SetPathKey(aPath, image);
}

inline void TzvStaticKeyBstarTreeIndexEngine::SetPathKey(TzvStaticKeyBstarTreeIndexPath* aPath,
                                                         const uint8_t* aImage) {
  aPath->Deleted = false;
  if (ieKeyCopyLength != 0)
    std::memcpy(aPath->Key, aImage, ieKeyCopyLength);
  else
    KeyEngine()->CopyKey(aImage, aPath->Key);
  aPath->KeyValid = true;
  if (ieIsCacheSeqAccess) aPath->CacheRefNr = zvBlockField<TzvRefNr>(aImage, 0);
}

bool TzvStaticKeyBstarTreeIndexEngine::FindKey(TzvBaseTransaction* aTrans, const void* aKey, int32_t aFieldCount,
                                               int32_t aPartialLen, TzvRefNr aRefNr, TzvBaseIndexPath* aPath,
                                               TzvSearchKeyAction aAction, TzvBaseFilterEngine* aKeyFilter) {
  return FindKeyFrom(aTrans, aKey, aFieldCount, aPartialLen, aRefNr, aPath, aAction, aKeyFilter, nullptr);
}

// Not inlined: Walk stays small enough for its step loop to be inlined into it.
__attribute__((noinline)) bool TzvStaticKeyBstarTreeIndexEngine::HintStateHolds(TzvBaseTransaction* aTrans,
                                                      const TzvStaticKeyBstarTreeIndexPath& aPath) const noexcept {
  const TzvStaticKeyBstarTreeIndexPath::TLeafHint& hint = aPath.Hint;
  return hint.Valid && aTrans != nullptr && hint.TransSerial == aTrans->btSerial &&
         hint.Rollbacks == aTrans->btRollbacks && hint.Shape == ieShapeChanges.load(std::memory_order_acquire);
}

// Inline: a one-entry lookup of a reader takes its root here (only this unit calls it).
inline int64_t TzvStaticKeyBstarTreeIndexEngine::TakeCommittedRoot(TzvBaseTransaction* aTrans,
                                                                   TzvStaticKeyBstarTreeIndexPath& aPath) {
  TzvStaticKeyBstarTreeIndexPath::TCommittedRoot& kept = aPath.CommittedRoot;
  TzvBaseFile* const file = bieIndexFile != nullptr ? bieIndexFile->baFile : nullptr;
  // A reader of the committed image: the root as last read while the file's committed images stand unchanged. A
  // snapshot without a change of the file outstanding: the root as it last read it so (its version's image).
  if (!kept.Valid || aTrans == nullptr || file == nullptr || file->fiTrans == aTrans || file->IsTemporary())
    return -1;
  const uint64_t snapshot = aTrans->IsSnapshot() ? aTrans->btSerial : 0;
  // Read before the header: a commit that changes it after this moves the count past the one kept.
  const uint64_t committed = snapshot != 0 ? 0 : file->fiCommittedChanges.load(std::memory_order_acquire);
  if (kept.Snapshot != snapshot || kept.Changes != committed || kept.FileKey != file->fiNoteKey ||
      kept.IndexNumber != bieIndexNumber)
    return -1;
  TzvStaticKeyBstarTreeIndexPath::TRootHint& hint = aPath.RootHint;
  hint.Valid = false;
  hint.LeafPage = 0;
  hint.LeafImage = nullptr;
  hint.RootImageValid = false;
  ++kept.Taken;
  return kept.Root;
}

int64_t TzvStaticKeyBstarTreeIndexEngine::ReadRootFromHeader(TzvBaseTransaction* aTrans,
                                                             TzvStaticKeyBstarTreeIndexPath& aPath) {
  if (const int64_t root = TakeCommittedRoot(aTrans, aPath); root >= 0) return root;
  TzvStaticKeyBstarTreeIndexPath::TRootHint& hint = aPath.RootHint;
  hint.Valid = false;
  hint.LeafPage = 0;
  hint.LeafImage = nullptr;
  hint.RootImageValid = false;
  TzvBaseFile* const file = bieIndexFile != nullptr ? bieIndexFile->baFile : nullptr;
  // A reader of the committed image whose kept root does not stand (TakeCommittedRoot): the root read and kept.
  if (aTrans != nullptr && file != nullptr && file->fiTrans != aTrans && !file->IsTemporary()) {
    TzvStaticKeyBstarTreeIndexPath::TCommittedRoot& kept = aPath.CommittedRoot;
    const uint64_t snapshot = aTrans->IsSnapshot() ? aTrans->btSerial : 0;
    // Read before the header: a commit that changes it after this moves the count past the one kept.
    const uint64_t committed = snapshot != 0 ? 0 : file->fiCommittedChanges.load(std::memory_order_acquire);
    kept.Valid = false;
    kept.RootImageValid = false;
    const int64_t root = zvBstarRootValue(IndicesEngine()->ReadIndexRoot(aTrans, this));
    if (root >= 0) {
      kept.IndexNumber = bieIndexNumber;
      kept.FileKey = file->fiNoteKey;
      kept.Root = root;
      kept.Changes = committed;
      kept.Snapshot = snapshot;
      kept.Valid = true;
    }
    return root;
  }
  // Read before the header: a root written after it moves the count past the hint's.
  const uint64_t changes = ieRootChanges.load(std::memory_order_acquire);
  const int64_t root = zvBstarRootValue(IndicesEngine()->ReadIndexRoot(aTrans, this));
  // Only while aTrans is the one transaction changing the index's file (as ValidBlock asks it): another session's
  // commit could move the root of a file aTrans only reads, and aTrans would see it at once.
  if (root >= 0 && aTrans != nullptr && file != nullptr && file->fiTrans == aTrans) {
    hint.IndexNumber = bieIndexNumber;
    hint.Root = root;
    hint.TransSerial = aTrans->btSerial;
    hint.Rollbacks = aTrans->btRollbacks;
    hint.RootChanges = changes;
    hint.Valid = true;
  }
  return root;
}

template <class TSource>
int64_t TzvStaticKeyBstarTreeIndexEngine::HintedLeaf(TzvBaseTransaction* aTrans,
                                                     const TzvStaticKeyBstarTreeIndexPath& aPath,
                                                     TzvBstarBlockReader& aReader, const TSource& aSource,
                                                     bool& aBeyondLast) {
  const TzvStaticKeyBstarTreeIndexPath::TLeafHint& hint = aPath.Hint;
  if (hint.Root != aReader.Root() || !HintStateHolds(aTrans, aPath)) return -1;
  // Strictly above the first entry (equal entries may begin in the leaf before), at or below the last one unless
  // the leaf ends the chain: told from the kept images, which the leaf's unchanged image vouches for below.
  if (aSource.Compare(hint.Low.data()) <= 0) return -1;
  aBeyondLast = aSource.Compare(hint.High.data()) > 0;
  if (aBeyondLast && hint.HasNext) return -1;
  // Read with the index block checks (this index's node, its window inside the block); a block that fails them
  // sends the search to the root.
  const uint8_t* leaf = nullptr;
  try {
    leaf = aReader.Get(hint.Leaf);
  } catch (const EzvBaseException&) {
    return -1;
  }
  if (!zvIsLeafNode(leaf) || zvIbhChangeCounter(leaf) != hint.Counter || zvBlockLSN(leaf) != hint.LSN) return -1;
  return hint.Leaf;
}

void TzvStaticKeyBstarTreeIndexEngine::MakeLeafHint(TzvBaseTransaction* aTrans, TzvStaticKeyBstarTreeIndexPath& aPath,
                                                    TzvBstarBlockReader& aReader, const TzvBstarSearchResult& aResult,
                                                    uint64_t aShape) {
  TzvStaticKeyBstarTreeIndexPath::TLeafHint& hint = aPath.Hint;
  hint.Valid = false;
  const uint8_t* leaf = aReader.Get(aResult.Leaf);
  if (zvIbhChangeCounter(leaf) != aResult.LeafCounter || zvBlockLSN(leaf) != aResult.LeafLSN) return;
  const int32_t first = zvIbhFirstSlot(leaf);
  const int32_t count = zvIbhKeyCount(leaf);
  if (count < 1) return;
  const size_t length = KeyEngine()->KeyLength();
  const uint8_t* low = leaf + ieLayout->LeafKey[static_cast<size_t>(first)];
  const uint8_t* high = leaf + ieLayout->LeafKey[static_cast<size_t>(first + count - 1)];
  hint.Low.assign(low, low + length);
  hint.High.assign(high, high + length);
  hint.HasNext = zvIbhNextLeaf(leaf) >= 0;
  hint.Leaf = aResult.Leaf;
  hint.Counter = aResult.LeafCounter;
  hint.LSN = aResult.LeafLSN;
  hint.Root = aReader.Root();
  hint.TransSerial = aTrans->btSerial;
  hint.Rollbacks = aTrans->btRollbacks;
  hint.Shape = aShape;
  hint.Valid = true;
}

bool TzvStaticKeyBstarTreeIndexEngine::FindKeyFrom(TzvBaseTransaction* aTrans, const void* aKey, int32_t aFieldCount,
                                                   int32_t aPartialLen, TzvRefNr aRefNr, TzvBaseIndexPath* aPath,
                                                   TzvSearchKeyAction aAction, TzvBaseFilterEngine* aKeyFilter,
                                                   const int64_t* aRoot, TzvBstarBlockReader* aReader, bool aHinted,
                                                   bool aRootPresumed) {
  TzvStaticKeyBstarTreeIndexPath* path = OwnPath(aPath);
  if (path == nullptr) throw ERangeError(u"FindKey needs a path of this index");
  aKeyFilter = ActiveFilter(aKeyFilter);
  // The entries equal to the first characters of a collated text field lie scattered: a walk finds the first, last
  // or any of them. Without one the search below answers and places the path.
  if (ieMayScatter && RecordEngine() != nullptr &&
      zvBstarSearchesScattered(KeyEngine(), aKey, aFieldCount, aPartialLen, aAction) &&
      zvBstarFindScattered(*this, aTrans, aKey, aFieldCount, aPartialLen, path,
                           aAction == TzvSearchKeyAction::skaEqualLast, aKeyFilter))
    return true;
  const int64_t root = aReader != nullptr ? aReader->Root() : aRoot != nullptr ? *aRoot : ReadRoot(aTrans, *path);
  if (root < 0) {
    if (ForwardAction(aAction)) {
      path->SetToEof();
      return true;
    }
    if (BackwardAction(aAction)) {
      path->SetToBof();
      return true;
    }
    return false;
  }
  std::optional<TzvBstarBlockReader> ownReader;
  TzvBstarBlockReader& reader = aReader != nullptr ? *aReader : ownReader.emplace(IndexFileInfo(), aTrans, root);
  return WithKeySource(KeyEngine(), aKey, aFieldCount, aPartialLen, [&](const auto& aSource) {
    return FindFromSource(aTrans, path, aSource, aKey, aFieldCount, aPartialLen, aRefNr, aAction, aKeyFilter, reader,
                          aHinted, aRootPresumed);
  });
}

template <class TSource>
bool TzvStaticKeyBstarTreeIndexEngine::FindFromSource(TzvBaseTransaction* aTrans, TzvStaticKeyBstarTreeIndexPath* aPath,
                                                      const TSource& aSource, const void* aKey, int32_t aFieldCount,
                                                      int32_t aPartialLen, TzvRefNr aRefNr, TzvSearchKeyAction aAction,
                                                      TzvBaseFilterEngine* aKeyFilter, TzvBstarBlockReader& aReader,
                                                      bool aHinted, bool aRootPresumed) {
  const bool wholeKey = aFieldCount == 0 && aPartialLen == 0;
  // Every field of the key named (a statement's bound on a one-field key) compares as the whole key: in an index
  // without duplicates such a key names at most one entry.
  const bool allFields = wholeKey || (aPartialLen == 0 && ieWholeFields > 0 && aFieldCount >= ieWholeFields);
  TzvBstarSearchOptions options;
  options.Action = aAction;
  options.ExactWithRefNr = ieLayout->AddKeyRefs && aRefNr != 0 && wholeKey;
  options.Several = Dups() || !allFields;
  options.RefNr = aRefNr;
  // Only a forward search for the first entry at or after a key, without a key filter, in the caller's transaction.
  const bool hinted = aHinted && aTrans != nullptr && aKeyFilter == nullptr &&
                      aAction == TzvSearchKeyAction::skaGreaterEqual && !options.ExactWithRefNr;
  const uint64_t shape = hinted ? ieShapeChanges.load(std::memory_order_acquire) : 0;
  TzvBstarSearchResult result;
  bool emptied = false;
  try {
    result = [&]() {
      if (hinted) {
        options.FromLeaf = HintedLeaf(aTrans, *aPath, aReader, aSource, options.FromLeafBeyondLast);
        if (options.FromLeaf >= 0) {
          ieHintedSearches.fetch_add(1, std::memory_order_relaxed);
          aPath->Hint.Missed = false;
          aPath->Hint.Backoff = 0;
          aPath->Hint.Skip = 0;
        } else if (aRootPresumed) {
          // The hint does not take this key: the descent starts from the root the header holds now.
          aReader.SetRoot(ReadRoot(aTrans, *aPath));
          if (aReader.Root() < 0) {
            emptied = true;
            return TzvBstarSearchResult{};
          }
        }
      }
      return Search(aReader, *ieLayout, aSource, options, aKeyFilter);
    }();
  } catch (...) {
    aPath->Hint.Valid = false;
    using A = TzvSearchKeyAction;
    if (ForwardAction(aAction) || aAction == A::skaEqualLast)
      aPath->SetToEof();
    else
      aPath->SetToBof();
    throw;
  }
  if (emptied) {
    // As an empty index answers a forward search above.
    aPath->Hint.Valid = false;
    aPath->SetToEof();
    return true;
  }
  // A search from the root makes the hint anew; one from the hinted leaf leaves it as it stands. A miss right after
  // a miss lets the next walks skip the hint for a while (Walk), twice as long each time.
  if (hinted && options.FromLeaf < 0) {
    TzvStaticKeyBstarTreeIndexPath::TLeafHint& hint = aPath->Hint;
    if (hint.Missed) {
      hint.Backoff = static_cast<uint8_t>(std::min(2 * hint.Backoff + 1, 31));
      hint.Skip = hint.Backoff;
    }
    hint.Missed = true;
    MakeLeafHint(aTrans, *aPath, aReader, result, shape);
  }
  const TzvBstarPosition& pos = result.Pos;
  const bool inLeaf = pos.Position == TzvIndexPathPosition::ippOnKey ||
                      pos.Position == TzvIndexPathPosition::ippOnCrackBefore ||
                      pos.Position == TzvIndexPathPosition::ippOnCrackAfter;
  SetPath(aPath, pos, inLeaf ? aReader.Get(pos.Page) : nullptr);
  if (inLeaf && pos.Position != TzvIndexPathPosition::ippOnKey) {
    // A crack keeps the searched key.
    KeyEngine()->CopyKey(aKey, aPath->Key);
    aPath->KeyValid = wholeKey;
    aPath->RefNr = aRefNr;
  }
  return result.Answer;
}

[[gnu::always_inline]] inline uint8_t* TzvStaticKeyBstarTreeIndexEngine::KnownLeaf(TzvBstarBlockStore& aStore,
                                                                                  TzvBlockNumber aNumber,
                                                                                  const TKnownLeaves& aKnown) {
  const TKnownLeaf& slot = aKnown.Slots[aNumber & aKnown.Mask];
  if (slot.Generation != aKnown.Generation || slot.Number != aNumber || slot.Image == nullptr) return nullptr;
  uint8_t* leaf = aStore.WriteKnown(aNumber, slot.Image, slot.Counter);
  // Counted by changes of the index only, which never overlap: no locked increment.
  if (leaf != nullptr)
    ieKnownLeafTakes.store(ieKnownLeafTakes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return leaf;
}

// InsertKey's way to the root copy (TRootCopy) the deletions' descents keep as well: the counts that vouch for a
// copy made of the root the descent passes are read before it passes it. Where the root came from the copy, or was
// copied now, the known leaves (stamped with the copy) stand for the transaction's present state, as for a deletion:
// the descent takes its leaf from there, and the insert notes the leaf it left.
class TzvStaticKeyBstarTreeIndexEngine::TInsertRootView final : public TzvBstarRootView {
public:
  TInsertRootView(TzvStaticKeyBstarTreeIndexEngine& aEngine, TzvBaseTransaction* aTrans,
                  TzvBstarBlockStore& aStore) noexcept
      : fEngine(aEngine), fTrans(aTrans), fStore(aStore) {}
  const uint8_t* Known(TzvBlockNumber aRoot) override {
    if (const uint8_t* copy = fEngine.RootCopyFor(fTrans, aRoot)) [[likely]] {
      fEngine.ieInsertRootCopySearches.store(fEngine.ieInsertRootCopySearches.load(std::memory_order_relaxed) + 1,
                                             std::memory_order_relaxed);
      fStands = true;
      return copy;
    }
    fNodeChanges = fEngine.ieNodeChanges.load(std::memory_order_acquire);
    fRootChanges = fEngine.ieRootChanges.load(std::memory_order_acquire);
    fCounted = true;
    return nullptr;
  }
  void Keep(TzvBlockNumber aRoot, const uint8_t* aImage) override {
    if (!fCounted) return;
    fEngine.KeepRootCopy(fTrans, aRoot, aImage, fNodeChanges, fRootChanges);
    fStands = fEngine.ieRootCopy.Valid;
  }
  void Forget() override {
    fEngine.ieRootCopy.Valid = false;
    fStands = false;
  }
  uint8_t* TakeKnownLeaf(TzvBlockNumber aNumber) override {
    return KnowsLeaves() ? fEngine.KnownLeaf(fStore, aNumber, fEngine.ieKnownLeaves) : nullptr;
  }
  // The known leaves stand for the transaction's present state: the root came from the copy or was copied now, and
  // nothing forgot the copy since.
  bool KnowsLeaves() const noexcept { return fStands && fEngine.ieRootCopy.Valid; }

private:
  TzvStaticKeyBstarTreeIndexEngine& fEngine;
  TzvBaseTransaction* fTrans;
  TzvBstarBlockStore& fStore;
  uint64_t fNodeChanges = 0;
  uint64_t fRootChanges = 0;
  bool fCounted = false;
  bool fStands = false;
};

bool TzvStaticKeyBstarTreeIndexEngine::InsertKey(TzvBaseTransaction* aTrans, const void* aKey, TzvRefNr aRefNr,
                                                 TzvRefNr /*aCacheRefNr*/, TzvBaseIndexPath* aPath) {
  const TChangeGuard guard(*this);
  TzvStaticKeyBstarTreeIndexPath* path = OwnPath(aPath);
  TKeptHeader kept;
  THeader header(KeepsHeader(aTrans, kept) ? nullptr : CreateIndexHeaderAccess(aTrans, true, true, 0, 0));
  TzvBstarBlockStore store(IndexFileInfo(), aTrans, header.get(), this, ieReleaseList, ieScratch, ieTempInsertKey);
  store.CountRootChanges(&ieRootChanges);
  store.CountNodeChanges(&ieNodeChanges);
  if (header == nullptr) store.KnowRoot(zvBstarRootValue(zvBlockField<uint32_t>(kept.Block, kept.RootAt)));
  const TzvBstarDupRule rule = !Dups()         ? TzvBstarDupRule::bdrUnique
                               : DupsNullOnly() ? TzvBstarDupRule::bdrNullOnly
                                                : TzvBstarDupRule::bdrPairs;
  TzvBstarInsertResult r;
  try {
    // Only the rule for keys holding a NULL asks.
    const bool keyHasNulls = rule == TzvBstarDupRule::bdrNullOnly && KeyEngine()->KeyContainsNulls(aKey);
    int32_t leafDepth = ieLeafDepth.load(std::memory_order_relaxed);
    const TzvBstarEdgeLeaf* edge = leafDepth > 0 ? TakeEdgeLeaf(aTrans, store) : nullptr;
    TInsertRootView rootView(*this, aTrans, store);
    r = WithKeySource(KeyEngine(), aKey, 0, 0, [&](const auto& aSource) {
      return zvBstarInsert(store, *ieLayout, aSource, rule, keyHasNulls, aKey, KeyEngine()->KeyLength(), aRefNr,
                           &leafDepth, edge, &rootView);
    });
    ieLeafDepth.store(leafDepth, std::memory_order_relaxed);
    if (r.ByEdge) ieEdgeInserts.fetch_add(1, std::memory_order_relaxed);
    // Only a leaf below the root is worth remembering: a root leaf is taken at once anyway.
    ieEdge = {aTrans->btSerial, aTrans->btRollbacks, ieShapeChanges.load(std::memory_order_relaxed),
              r.Inserted && leafDepth > 0 ? zvBstarEdgeOf(r.Node, r.Leaf, r.Slot) : TzvBstarEdgeLeaf{}};
    if (ieEdge.Edge.Side != 0) {
      ieEdge.Image = r.Node;
      ieEdge.Counter = zvIbhChangeCounter(r.Node);
    }
    if (r.Inserted) {
      // The leaf as this insert left it, for the next descent of the transaction's changes (an insert at the edge
      // takes its leaf by the edge hint).
      if (!r.ByEdge && rootView.KnowsLeaves()) {
        TKnownLeaves& known = ieKnownLeaves;
        known.Slots[r.Leaf & known.Mask] = {r.Leaf, known.Generation, r.Node, zvIbhChangeCounter(r.Node)};
      }
      if (header == nullptr) {
        if (kept.Release != nullptr) zvWillChangeBlock(*kept.Release, kept.KeyCountAt, kept.KeyCountAt + 4);
        zvSetBlockField(kept.Block, kept.KeyCountAt, zvBlockField<uint32_t>(kept.Block, kept.KeyCountAt) + 1);
      } else
        header->SetIndexKeyCount(header->GetIndexKeyCount() + 1);
      if (path != nullptr)
        SetPath(path, {TzvIndexPathPosition::ippOnKey, r.Leaf, r.Slot}, r.Node);
    }
  } catch (...) {
    ieReleaseList.Release();
    throw;
  }
  ieReleaseList.Release();
  return r.Inserted;
}

void TzvStaticKeyBstarTreeIndexEngine::ValidateIndexPath(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath) {
  if (TzvStaticKeyBstarTreeIndexPath* path = OwnPath(aPath)) ValidateOwnPath(aTrans, path);
}

void TzvStaticKeyBstarTreeIndexEngine::ValidateOwnPath(TzvBaseTransaction* aTrans,
                                                       TzvStaticKeyBstarTreeIndexPath* aPath,
                                                       TzvBstarBlockStore* aWriteStore) {
  TzvStaticKeyBstarTreeIndexPath* const path = aPath;
  const TzvIndexPathPosition was = path->Position;
  if (was != TzvIndexPathPosition::ippOnKey && was != TzvIndexPathPosition::ippOnCrackBefore &&
      was != TzvIndexPathPosition::ippOnCrackAfter)
    return;
  CompletePathFromRecord(aTrans, path);
  if (RevalidateInLeaf(aTrans, path, aWriteStore)) return;
  // Found again by key and RefNr.
  ieFullSearches.fetch_add(1, std::memory_order_relaxed);
  const int64_t root = ReadRoot(aTrans, *path);
  if (root < 0) {
    // Nothing is left to stand beside: the path is at the beginning, not on a deleted entry.
    path->SetToBof();
    return;
  }
  // Without a key (no record to build it from) the path's place is unknown; the next step starts from an end.
  if (!path->KeyValid) {
    path->Clear();
    return;
  }
  TzvBstarBlockReader reader(IndexFileInfo(), aTrans, root);
  TzvBstarSearchOptions options;
  options.Action = TzvSearchKeyAction::skaEqualFirst;
  options.ExactWithRefNr = ieLayout->AddKeyRefs;
  options.RefNr = path->RefNr;
  const TzvBstarSearchResult result = WithKeySource(KeyEngine(), path->Key, 0, 0, [&](const auto& aSource) {
    return Search(reader, *ieLayout, aSource, options, nullptr);
  });
  TzvBstarPosition pos = result.Pos;
  const uint8_t* leaf = reader.Get(pos.Page);
  const bool wasDeleted = path->Deleted;
  // Without references in the keys the search matches the key alone: an entry of another record under that key
  // (the path's record gone and the key reused, or a path set from a client's bookmark) is not the path's entry.
  if (result.Answer && !ieLayout->AddKeyRefs && LeafRefNr(leaf, pos.Item) != path->RefNr) {
    path->Position = TzvIndexPathPosition::ippOnCrackBefore;
    path->Page = pos.Page;
    path->Item = pos.Item;
    path->Counter = zvIbhChangeCounter(leaf);
    path->LSN = zvBlockLSN(leaf);
    path->Deleted = was == TzvIndexPathPosition::ippOnKey || wasDeleted;
    return;
  }
  if (result.Answer) {
    if (was == TzvIndexPathPosition::ippOnCrackAfter) pos.Position = was;
    if (was == TzvIndexPathPosition::ippOnCrackBefore) pos.Position = was;
    path->Position = pos.Position;
    path->Page = pos.Page;
    path->Item = pos.Item;
    path->Counter = zvIbhChangeCounter(leaf);
    path->LSN = zvBlockLSN(leaf);
    path->Deleted = wasDeleted && was != TzvIndexPathPosition::ippOnKey;
    return;
  }
  // The entry is gone: the path stands on the crack where it was and keeps its key and RefNr.
  path->Position = pos.Position;
  path->Page = pos.Page;
  path->Item = pos.Item;
  path->Counter = zvIbhChangeCounter(leaf);
  path->LSN = zvBlockLSN(leaf);
  path->Deleted = was == TzvIndexPathPosition::ippOnKey || wasDeleted;
}

void TzvStaticKeyBstarTreeIndexEngine::CompletePathFromRecord(TzvBaseTransaction* aTrans,
                                                              TzvStaticKeyBstarTreeIndexPath* aPath) {
  if (aPath->RefNr == 0 && aPath->CacheRefNr != 0) {
    TzvBaseIndexEngine* seq = IndicesEngine() != nullptr ? IndicesEngine()->SeqIndexEngine() : nullptr;
    aPath->RefNr = (seq != nullptr ? seq : this)->SeqAccessLookup(aTrans, aPath->CacheRefNr, nullptr);
  }
  TzvBaseRecordEngine* records = RecordEngine();
  const bool needKey = !aPath->KeyValid;
  const bool needCacheRef = ieIsCacheSeqAccess && aPath->CacheRefNr == 0;
  if (records == nullptr || aPath->Deleted || aPath->RefNr == 0 || (!needKey && !needCacheRef)) return;
  const int32_t cacheOffset = RefNrOffset();
  bool built = false;
  records->ReadRecordForIterate(
      aTrans, aPath->RefNr, nullptr,
      [&](void*, TzvRefNr, PzvRecordBuffer aRecord) {
        if (needKey) {
          const TzvResult r = KeyEngine()->BuildKey(aRecord, aPath->Key, aPath->RefNr, true);
          if (r != 0) throw EzvStaticKeyBstarTreeIndexEngineException(r);
          built = true;
        }
        if (aPath->CacheRefNr == 0 && cacheOffset >= 0)
          std::memcpy(&aPath->CacheRefNr, aRecord + cacheOffset, sizeof(aPath->CacheRefNr));
        return TzvRecordIteratorResult::rirContinue;
      },
      nullptr, nullptr);
  if (built) aPath->KeyValid = true;
}

const uint8_t* TzvStaticKeyBstarTreeIndexEngine::PeekLeaf(TzvBaseTransaction* aTrans, TzvBlockNumber aPage,
                                                          TzvBlockGuard& aHeld) {
  // The leaf is read through the block access without the index block checks: a block freed or taken by another
  // owner since the path was set must only send the path to the full search.
  if (bieIndexFile == nullptr || !bieIndexFile->ValidBlock(aPage, aTrans)) return nullptr;
  try {
    aHeld.Block = bieIndexFile->GetBlock(aTrans, aPage, ieOwnerID, false, aHeld.Method);
  } catch (const EzvBaseException&) {
    return nullptr;
  }
  return static_cast<const uint8_t*>(aHeld.Block);
}

bool TzvStaticKeyBstarTreeIndexEngine::RevalidateInLeaf(TzvBaseTransaction* aTrans,
                                                        TzvStaticKeyBstarTreeIndexPath* aPath,
                                                        TzvBstarBlockStore* aWriteStore) {
  TzvBlockGuard leaf;
  const uint8_t* image = PeekLeaf(aTrans, aPath->Page, leaf);
  if (image == nullptr) return false;
  TzvBstarPosition pos{aPath->Position, aPath->Page, aPath->Item};
  switch (zvBstarRevalidateInLeaf(image, *ieLayout, bieIndexNumber, pos, aPath->Counter, aPath->LSN, aPath->KeyValid,
                                  TKeySource{KeyEngine(), aPath->Key, 0, 0}, aPath->RefNr)) {
  case TzvRevalidation::rvCurrent:
    if (aWriteStore != nullptr && aPath->Position == TzvIndexPathPosition::ippOnKey)
      WriteCheckedLeaf(aTrans, aPath->Page, leaf, *aWriteStore);
    return true;
  case TzvRevalidation::rvRelocated:
    // The key alone matched: another record's entry sends the path to the full search.
    if (!ieLayout->AddKeyRefs && LeafRefNr(image, pos.Item) != aPath->RefNr) return false;
    aPath->Item = pos.Item;
    break;
  case TzvRevalidation::rvDeleted:
    if (aPath->Position == TzvIndexPathPosition::ippOnKey) aPath->Deleted = true;
    aPath->Position = pos.Position;
    aPath->Item = pos.Item;
    break;
  case TzvRevalidation::rvFullSearch:
    return false;
  }
  aPath->Counter = zvIbhChangeCounter(image);
  aPath->LSN = zvBlockLSN(image);
  if (aWriteStore != nullptr && aPath->Position == TzvIndexPathPosition::ippOnKey)
    WriteCheckedLeaf(aTrans, aPath->Page, leaf, *aWriteStore);
  return true;
}

const TzvBstarEdgeLeaf* TzvStaticKeyBstarTreeIndexEngine::TakeEdgeLeaf(TzvBaseTransaction* aTrans,
                                                                      TzvBstarBlockStore& aStore) {
  if (ieEdge.Edge.Side == 0 || ieEdge.TransSerial != aTrans->btSerial || ieEdge.Rollbacks != aTrans->btRollbacks ||
      ieEdge.Shape != ieShapeChanges.load(std::memory_order_relaxed))
    return nullptr;
  // A block this transaction saw as the edge leaf and nothing took back since. Where the cache hands out the image
  // the last insert left, with the counter it left, the leaf holds what that insert left; else it is taken as every
  // node is, with the index block checks: a block that fails them (a change of the file outside this index) refuses
  // the shortcut instead of the insert. The image taken goes with the hint into this insert only (every insert
  // makes the hint anew).
  uint8_t* image = aStore.WriteKnown(ieEdge.Edge.Leaf, ieEdge.Image, ieEdge.Counter);
  if (image == nullptr) {
    try {
      image = aStore.WriteDeclared(ieEdge.Edge.Leaf);
    } catch (const EzvBaseException&) {
      ieEdge.Edge = {};
      return nullptr;
    }
  }
  ieEdge.Edge.Image = image;
  return &ieEdge.Edge;
}

void TzvStaticKeyBstarTreeIndexEngine::WriteCheckedLeaf(TzvBaseTransaction* aTrans, TzvBlockNumber aPage,
                                                        TzvBlockGuard& aHeld, TzvBstarBlockStore& aStore) {
  // The leaf was read past the index block checks; it is taken for writing only as a node the store takes: its own
  // number, a node of this index with its window in bounds, and not held by the store already.
  const auto* image = static_cast<const uint8_t*>(aHeld.Block);
  if (image == nullptr || zvBlockThisBlock(image) != aPage || aStore.Holds(aPage)) return;
  try {
    zvVerifyNode(image, bieIndexFile, aPage, bieIndexNumber, ieLayout->MaxInternal, ieLayout->MaxLeaf);
  } catch (const EzvBaseException&) {
    return;
  }
  // The reference held on the block stands for its writable image too. Inside a statement's level it is made
  // writable for declared changes (the node header at once), as the descent's leaf is: the deletion declares the
  // slots it moves.
  const bool declared = zvDeclaredChangesPay(aTrans) && aStore.CanAdoptDeclared();
  PzvBlock writable = nullptr;
  if (declared)
    bieIndexFile->DirtyBlockForDeclaredChanges(aPage, aTrans, zvcIndexBlockHeaderSize, writable);
  else
    bieIndexFile->DirtyBlock(aPage, aTrans, writable);
  if (writable == nullptr) return;
  aHeld.Block = writable;
  zvAdvanceChangeCounter(writable);
  aStore.Adopt(aPage, writable, aHeld.Method, declared);
  aHeld.Block = nullptr;
  aHeld.Method.Clear();
}

bool TzvStaticKeyBstarTreeIndexEngine::Step(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath,
                                            TzvBaseFilterEngine* aKeyFilter, bool aForward) {
  TzvStaticKeyBstarTreeIndexPath* path = OwnPath(aPath);
  if (path == nullptr) throw ERangeError(u"Stepping needs a path of this index");
  // At the end it moves towards there is nothing to read.
  if (path->Position == (aForward ? TzvIndexPathPosition::ippEof : TzvIndexPathPosition::ippBof)) return false;
  aKeyFilter = ActiveFilter(aKeyFilter);
  try {
    if (aKeyFilter == nullptr && StepInLeaf(aTrans, path, aForward)) return true;
    ValidateIndexPath(aTrans, path);
    TzvBstarBlockReader reader(IndexFileInfo(), aTrans, ReadRoot(aTrans, *path));
    if (path->Position == TzvIndexPathPosition::ippUnknown)
      path->Position = aForward ? TzvIndexPathPosition::ippBof : TzvIndexPathPosition::ippEof;
    TzvBstarPosition pos{path->Position, path->Page, path->Item};
    bool moved;
    if (aKeyFilter == nullptr)
      moved = aForward ? zvBstarStepNext(reader, *ieLayout, pos, TzvAcceptAll())
                       : zvBstarStepPrior(reader, *ieLayout, pos, TzvAcceptAll());
    else
      moved = aForward ? zvBstarStepNext(reader, *ieLayout, pos, TKeyFilter{aKeyFilter, ieLayout.get(), true})
                       : zvBstarStepPrior(reader, *ieLayout, pos, TKeyFilter{aKeyFilter, ieLayout.get(), true});
    const bool inLeaf = pos.Position == TzvIndexPathPosition::ippOnKey;
    SetPath(path, pos, inLeaf ? reader.Get(pos.Page) : nullptr);
    return moved;
  } catch (...) {
    // A failed step leaves the path at the end it was moving to.
    if (aForward)
      path->SetToEof();
    else
      path->SetToBof();
    throw;
  }
}

bool TzvStaticKeyBstarTreeIndexEngine::StepInLeaf(TzvBaseTransaction* aTrans, TzvStaticKeyBstarTreeIndexPath* aPath,
                                                  bool aForward) {
  using P = TzvIndexPathPosition;
  if (aPath->Position != P::ippOnKey && aPath->Position != P::ippOnCrackBefore && aPath->Position != P::ippOnCrackAfter)
    return false;
  TzvBlockGuard held;
  const uint8_t* leaf = PeekLeaf(aTrans, aPath->Page, held);
  // Only a leaf unchanged since the position was taken.
  TzvBstarPosition unchanged{aPath->Position, aPath->Page, aPath->Item};
  if (leaf == nullptr ||
      zvBstarRevalidateInLeaf(leaf, *ieLayout, bieIndexNumber, unchanged, aPath->Counter, aPath->LSN, false,
                              TKeySource{KeyEngine(), aPath->Key, 0, 0}, aPath->RefNr) != TzvRevalidation::rvCurrent)
    return false;
  const int32_t first = zvIbhFirstSlot(leaf);
  const int32_t last = first + zvIbhKeyCount(leaf) - 1;
  if (last >= ieLayout->MaxLeaf) return false;
  int32_t item = aPath->Item;
  if (aPath->Position == (aForward ? P::ippOnCrackBefore : P::ippOnCrackAfter) && item >= first && item <= last) {
    // the entry at the crack
  } else if (aForward ? item >= first - 1 && item < last : item > first && item <= last + 1) {
    item += aForward ? 1 : -1;
  } else {
    return false;
  }
  SetPath(aPath, {P::ippOnKey, aPath->Page, item}, leaf);
  return true;
}

bool TzvStaticKeyBstarTreeIndexEngine::NextKey(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath,
                                               TzvBaseFilterEngine* aKeyFilter) {
  return Step(aTrans, aPath, aKeyFilter, true);
}

bool TzvStaticKeyBstarTreeIndexEngine::PrevKey(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath,
                                               TzvBaseFilterEngine* aKeyFilter) {
  return Step(aTrans, aPath, aKeyFilter, false);
}

void TzvStaticKeyBstarTreeIndexEngine::GetKeyCount(TzvBaseTransaction* aTrans, uint32_t& aCount) {
  THeader header(CreateIndexHeaderAccess(aTrans, false, false, 0, 0));
  aCount = header->GetIndexKeyCount();
}

int64_t TzvStaticKeyBstarTreeIndexEngine::SeqAccessLookup(TzvBaseTransaction* aTrans, TzvRefNr aCacheRefNr,
                                                          TzvBaseIndexPath* aPath) {
  if (!ieIsCacheSeqAccess) return 0;
  TzvBaseIndexPath* path = OwnPath(aPath);
  std::unique_ptr<TzvBaseIndexPath, FreeObject> temporary;
  if (path == nullptr) {
    temporary.reset(CreateIndexPath());
    path = temporary.get();
  }
  if (!FindKey(aTrans, &aCacheRefNr, 0, 0, 0, path, TzvSearchKeyAction::skaAnyEqual, nullptr)) return 0;
  return path->RefNr;
}

void TzvStaticKeyBstarTreeIndexEngine::DeleteAllKeys(TzvBaseTransaction* aTrans) {
  // The remembered edge leaf may be freed or renumbered from here on.
  ieShapeChanges.fetch_add(1, std::memory_order_relaxed);
  CountRootChange();
  THeader header(CreateIndexHeaderAccess(aTrans, true, true, 0, 0));
  const int64_t root = zvBstarRoot(header.get());
  header->SetIndexRoot(0xFFFFFFFFu);
  CountRootChange();
  header->SetIndexPageCount(0);
  header->SetIndexKeyCount(0);
  if (root < 0) return;
  // Every node is freed after its subtrees, those of its pointers 0 to count in that order, so that the blocks go
  // back to the file in one fixed order (the root last). The walk is bounded by the depth limit and by the file's
  // block count.
  const uint32_t limit = header->FileHeader()->GetUsedBlocks();
  uint32_t visited = 0;
  const std::function<void(TzvBlockNumber, int32_t)> freeSubtree = [&](TzvBlockNumber aNumber, int32_t aDepth) {
    if (++visited > limit || aDepth >= zvcMaxBstarDepth) zvRaiseNotIndexBlock(bieIndexFile, aNumber);
    TzvBlockGuard node;
    node.Block = ReadVfyInxBlock(aTrans, bieIndexFile, ieOwnerID, node.Method, aNumber, true);
    const auto* image = static_cast<const uint8_t*>(node.Block);
    zvVerifyNode(image, bieIndexFile, aNumber, bieIndexNumber, ieLayout->MaxInternal, ieLayout->MaxLeaf);
    if (!zvIsLeafNode(image))
      for (int32_t i = 0; i <= zvIbhKeyCount(image); ++i)
        freeSubtree(static_cast<TzvBlockNumber>(zvChildPointer(image, *ieLayout, i)), aDepth + 1);
    header->FileHeader()->DeleteBlock(aTrans, node.Block);
  };
  freeSubtree(static_cast<TzvBlockNumber>(root), 0);
}
void TzvStaticKeyBstarTreeIndexEngine::RenumberNodes(TzvBaseTransaction* aTrans, int32_t aNewNumber) {
  // The remembered edge leaf may be freed or renumbered from here on; the root keeps its block, but the nodes under
  // it answer to another number.
  ieShapeChanges.fetch_add(1, std::memory_order_relaxed);
  CountRootChange();
  if (aNewNumber < 0 || aNewNumber > 255) throw ERangeError(u"Index number outside 0 .. 255");
  THeader header(CreateIndexHeaderAccess(aTrans, true, true, 0, 0));
  const int64_t root = zvBstarRoot(header.get());
  if (root < 0) return;
  // The same bounded walk as DeleteAllKeys; every node is checked under the current number, then restamped.
  const uint32_t limit = header->FileHeader()->GetUsedBlocks();
  uint32_t visited = 0;
  const std::function<void(TzvBlockNumber, int32_t)> restamp = [&](TzvBlockNumber aNumber, int32_t aDepth) {
    if (++visited > limit || aDepth >= zvcMaxBstarDepth) zvRaiseNotIndexBlock(bieIndexFile, aNumber);
    TzvBlockGuard node;
    node.Block = ReadVfyInxBlock(aTrans, bieIndexFile, ieOwnerID, node.Method, aNumber, true);
    auto* image = static_cast<uint8_t*>(node.Block);
    zvVerifyNode(image, bieIndexFile, aNumber, bieIndexNumber, ieLayout->MaxInternal, ieLayout->MaxLeaf);
    zvSetBlockField(image, zvcIbhIndexNumber, static_cast<uint8_t>(aNewNumber));
    zvAdvanceChangeCounter(image);
    if (!zvIsLeafNode(image))
      for (int32_t i = 0; i <= zvIbhKeyCount(image); ++i)
        restamp(static_cast<TzvBlockNumber>(zvChildPointer(image, *ieLayout, i)), aDepth + 1);
  };
  restamp(static_cast<TzvBlockNumber>(root), 0);
}

bool TzvStaticKeyBstarTreeIndexEngine::DeleteKey(TzvBaseTransaction* aTrans, const void* aKey, TzvRefNr aRefNr,
                                                 TzvRefNr /*aCacheRefNr*/, TzvBaseIndexPath* aPath) {
  // The remembered edge leaf may be freed or renumbered from here on.
  const uint64_t shape = ieShapeChanges.fetch_add(1, std::memory_order_relaxed);
  const TChangeGuard guard(*this);
  TzvStaticKeyBstarTreeIndexPath* path = OwnPath(aPath);
  TKeptHeader kept;
  THeader header(KeepsHeader(aTrans, kept) ? nullptr : CreateIndexHeaderAccess(aTrans, true, true, 0, 0));
  const int64_t root = header == nullptr ? zvBstarRootValue(zvBlockField<uint32_t>(kept.Block, kept.RootAt))
                                         : zvBstarRoot(header.get());
  if (root < 0) return false;
  const auto makeSource = [this](const uint8_t* aImage) { return TKeySource{KeyEngine(), aImage, 0, 0}; };
  try {
    TzvBstarBlockStore store(IndexFileInfo(), aTrans, header.get(), this, ieReleaseList, ieScratch, ieTempInsertKey);
    store.CountRootChanges(&ieRootChanges);
    store.CountNodeChanges(&ieNodeChanges);
    store.KnowRoot(root);
    TzvBstarPosition pos;
    bool present = false;
    // Where a descent takes the leaf: the leaves earlier deletions of the transaction left (nil: none).
    TKnownLeaves* known = nullptr;
    // The entry's leaf as the store handed it out writable, where the way to the entry took it so (nil: the deletion
    // takes it from the store).
    uint8_t* leaf = nullptr;
    if (path != nullptr && path->Position == TzvIndexPathPosition::ippOnKey && path->RefNr == aRefNr &&
        path->KeyValid && WithKeySource(KeyEngine(), aKey, 0, 0, [&](const auto& aSource) {
          return aSource.Compare(static_cast<const uint8_t*>(path->Key)) == 0;
        })) {
      // A path still on the entry in its leaf needs no search; the leaf it is found current on is taken for writing
      // as it is checked. Its key is known here: only a missing RefNr or cache reference is to be learnt.
      if (path->RefNr == 0 || (ieIsCacheSeqAccess && path->CacheRefNr == 0)) CompletePathFromRecord(aTrans, path);
      if (LiveLeafHolds(aTrans, *path, shape) && TakeLiveLeafEntry(store, path, aRefNr, leaf)) {
        // Found in its leaf, which is known to be a node of this index still: taken for writing at once. Where the
        // leaf changed since the lookup, the revalidation below finds the entry in the image taken.
      } else if (RevalidateInLeaf(aTrans, path, &store)) {
        // Current in its leaf: deleted there.
        leaf = nullptr;
      } else if ((ieLayout->AddKeyRefs ? aRefNr != 0 : !Dups()) &&
                 DescendToEntry(aTrans, store, root, aKey, aRefNr, pos, leaf, known) &&
                 (ieLayout->AddKeyRefs || LeafRefNr(store.Read(pos.Page), pos.Item) == aRefNr)) {
        // Not current in a leaf (moved, or never known: a path set from its record): a descent that lands on the
        // path's own entry takes the leaf for writing on its way.
        ieFullSearches.fetch_add(1, std::memory_order_relaxed);
        SetPath(path, pos, store.Read(pos.Page));
      } else {
        // The entry gone, another record's entry under the key, or no single place for it: the path's own full
        // revalidation decides.
        leaf = nullptr;
        ValidateOwnPath(aTrans, path, &store);
      }
      present = path->Position == TzvIndexPathPosition::ippOnKey;
      pos = {path->Position, path->Page, path->Item};
    } else {
      // Where the key (with the RefNr where entries carry one) names one entry, the descent takes the leaf for
      // writing at once; else, or when the entry is not where the descent ends, the search below decides.
      if (ieLayout->AddKeyRefs ? aRefNr != 0 : !Dups())
        present = DescendToEntry(aTrans, store, root, aKey, aRefNr, pos, leaf, known);
      if (present) {
        if (path != nullptr) SetPath(path, pos, store.Read(pos.Page));
      } else {
        // Where entries are made unique by RefNr this names one entry; a unique index finds the key whatever its
        // RefNr.
        TzvBstarBlockReader reader(IndexFileInfo(), aTrans, root);
        TzvBstarSearchOptions options;
        options.Action = TzvSearchKeyAction::skaEqualFirst;
        options.ExactWithRefNr = ieLayout->AddKeyRefs && aRefNr != 0;
        options.Several = Dups();
        options.RefNr = aRefNr;
        const TzvBstarSearchResult found = WithKeySource(KeyEngine(), aKey, 0, 0, [&](const auto& aSource) {
          return Search(reader, *ieLayout, aSource, options, nullptr);
        });
        present = found.Answer && found.Pos.Position == TzvIndexPathPosition::ippOnKey;
        pos = found.Pos;
        if (present && path != nullptr) SetPath(path, pos, reader.Get(pos.Page));
      }
    }
    if (!present) {
      ieReleaseList.Release();
      return false;
    }
    const TzvBlockNumber page = pos.Page;
    zvBstarDeleteAt(store, *ieLayout, makeSource, &pos, pos.Item, page, leaf);
    // The leaf a descent took as the deletion left it, where it is still the entry's (no merge took the gap into its
    // neighbour).
    if (known != nullptr && leaf != nullptr && pos.Page == page && pos.Position != TzvIndexPathPosition::ippBof)
      known->Slots[page & known->Mask] = {page, known->Generation, leaf, zvIbhChangeCounter(leaf)};
    if (header == nullptr) {
      const uint32_t keys = zvBlockField<uint32_t>(kept.Block, kept.KeyCountAt);
      if (kept.Release != nullptr) zvWillChangeBlock(*kept.Release, kept.KeyCountAt, kept.KeyCountAt + 4);
      zvSetBlockField(kept.Block, kept.KeyCountAt, keys > 0 ? keys - 1 : 0);
    } else {
      const uint32_t keys = header->GetIndexKeyCount();
      header->SetIndexKeyCount(keys > 0 ? keys - 1 : 0);
    }
    if (path != nullptr) {
      // The path stands in the gap the entry left and still names it by key and RefNr.
      path->Position = pos.Position;
      path->Page = pos.Page;
      path->Item = pos.Item;
      if (pos.Position == TzvIndexPathPosition::ippBof) {
        path->Deleted = false;
      } else {
        // The entry's leaf still, unless a merge moved the gap into its left neighbour: no search of the store.
        const uint8_t* now = leaf != nullptr && pos.Page == page ? leaf : store.Read(pos.Page);
        path->Counter = zvIbhChangeCounter(now);
        path->LSN = zvBlockLSN(now);
        path->Deleted = true;
      }
    }
  } catch (...) {
    ieReleaseList.Release();
    throw;
  }
  ieReleaseList.Release();
  return true;
}

bool TzvStaticKeyBstarTreeIndexEngine::TakeLiveLeafEntry(TzvBstarBlockStore& aStore,
                                                         TzvStaticKeyBstarTreeIndexPath* aPath, TzvRefNr aRefNr,
                                                         uint8_t*& aLeaf) {
  ieLiveLeafTakes.fetch_add(1, std::memory_order_relaxed);
  // The very image the lookup read and checked, still at its counter: taken as it is (counter moved). Else through
  // the store with the index block checks, as every node of a change.
  uint8_t* leaf = aStore.WriteKnown(aPath->Page, aPath->RootHint.LeafImage, aPath->Counter);
  if (leaf != nullptr) {
    ieLiveLeafKnown.fetch_add(1, std::memory_order_relaxed);
  } else {
    try {
      leaf = aStore.WriteDeclared(aPath->Page);
    } catch (const EzvBaseException&) {
      return false;
    }
  }
  // Since the lookup only this transaction changed the leaf, and every change of it moved its counter, as taking it
  // for writing now did once: one step on, the image is the one the lookup read (taking a block that was not this
  // transaction's yet stamps its LSN, so the LSN is not compared), and the entry is where the path stands.
  aLeaf = leaf;
  const int32_t first = zvIbhFirstSlot(leaf);
  const int32_t item = aPath->Item;
  return zvIsLeafNode(leaf) && item >= first && item < first + zvIbhKeyCount(leaf) &&
         static_cast<uint64_t>(zvIbhChangeCounter(leaf)) == static_cast<uint64_t>(aPath->Counter) + 1u &&
         SlotRefNr(leaf, item) == aRefNr;
}

inline const uint8_t* TzvStaticKeyBstarTreeIndexEngine::RootCopyFor(TzvBaseTransaction* aTrans,
                                                                    TzvBlockNumber aRoot) const noexcept {
  const TRootCopy& copy = ieRootCopy;
  const TzvBaseFile* const file = bieIndexFile != nullptr ? bieIndexFile->baFile : nullptr;
  if (copy.Valid && aTrans != nullptr && file != nullptr && file->fiTrans == aTrans &&
      copy.Root == static_cast<int64_t>(aRoot) && copy.TransSerial == aTrans->btSerial &&
      copy.Rollbacks == aTrans->btRollbacks && copy.NodeChanges == ieNodeChanges.load(std::memory_order_acquire) &&
      copy.RootChanges == ieRootChanges.load(std::memory_order_acquire) && copy.IndexNumber == bieIndexNumber &&
      copy.FileKey == file->fiNoteKey) [[likely]]
    return copy.Image.data();
  return nullptr;
}

inline const uint8_t* TzvStaticKeyBstarTreeIndexEngine::DescentRoot(TzvBaseTransaction* aTrans,
                                                                    TzvBstarBlockReader& aReader, TzvBlockNumber aRoot,
                                                                    bool& aFromCopy) {
  if (const uint8_t* copy = RootCopyFor(aTrans, aRoot)) [[likely]] {
    // Counted by changes of the index only, which never overlap: no locked increment.
    ieRootCopySearches.store(ieRootCopySearches.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    aFromCopy = true;
    return copy;
  }
  return ReadDescentRoot(aTrans, aReader, aRoot);
}

const uint8_t* TzvStaticKeyBstarTreeIndexEngine::ReadDescentRoot(TzvBaseTransaction* aTrans,
                                                                 TzvBstarBlockReader& aReader, TzvBlockNumber aRoot) {
  ieRootCopy.Valid = false;
  // Read before the node: a change counted after this moves the counts past the copy's.
  const uint64_t nodeChanges = ieNodeChanges.load(std::memory_order_acquire);
  const uint64_t rootChanges = ieRootChanges.load(std::memory_order_acquire);
  const uint8_t* node = aReader.Get(aRoot);
  KeepRootCopy(aTrans, aRoot, node, nodeChanges, rootChanges);
  return node;
}

void TzvStaticKeyBstarTreeIndexEngine::KeepRootCopy(TzvBaseTransaction* aTrans, TzvBlockNumber aRoot,
                                                    const uint8_t* aNode, uint64_t aNodeChanges,
                                                    uint64_t aRootChanges) {
  TRootCopy& copy = ieRootCopy;
  TzvBaseFile* const file = bieIndexFile != nullptr ? bieIndexFile->baFile : nullptr;
  copy.Valid = false;
  // A leaf root is the descent's last node: nothing to keep.
  if (aTrans == nullptr || file == nullptr || file->fiTrans != aTrans || zvIsLeafNode(aNode)) return;
  // The node passed the node checks: an internal node of at most MaxInternal keys, whose last pointer ends inside
  // the block.
  const auto used = static_cast<size_t>(ieLayout->TreePointer[static_cast<size_t>(zvIbhKeyCount(aNode))]) + 4u;
  copy.Image.assign(aNode, aNode + used);
  copy.IndexNumber = bieIndexNumber;
  copy.FileKey = file->fiNoteKey;
  copy.Root = static_cast<int64_t>(aRoot);
  copy.TransSerial = aTrans->btSerial;
  copy.Rollbacks = aTrans->btRollbacks;
  copy.RootChanges = aRootChanges;
  copy.NodeChanges = aNodeChanges;
  copy.Valid = true;
  // The known leaves go with the copy: a copy made under another transaction state starts a new generation.
  StampKnownLeaves();
}

void TzvStaticKeyBstarTreeIndexEngine::StampKnownLeaves() {
  TKnownLeaves& known = ieKnownLeaves;
  const TRootCopy& copy = ieRootCopy;
  // As many slots as the file has blocks (a new slot is of no generation).
  const TzvBaseFile* const file = bieIndexFile->baFile;
  const size_t blocks = std::max<size_t>(file->fiUsedBlocks, file->fiTransUsedBlocks);
  const size_t slots = std::bit_ceil(std::clamp<size_t>(blocks, 16, TKnownLeaves::cMaxSlots));
  if (known.Slots.size() < slots) {
    known.Slots.assign(slots, TKnownLeaf{});
    known.Mask = static_cast<uint32_t>(slots - 1);
  }
  const auto stamp = std::make_tuple(copy.TransSerial, copy.Rollbacks, copy.FileKey, copy.IndexNumber);
  if (known.Stamp == stamp) return;
  // A new generation disowns every slot filled before (after 2^32 of them the slots are cleared once).
  if (++known.Generation == 0) {
    std::fill(known.Slots.begin(), known.Slots.end(), TKnownLeaf{});
    known.Generation = 1;
  }
  known.Stamp = stamp;
}

[[gnu::always_inline]] inline uint8_t*
TzvStaticKeyBstarTreeIndexEngine::TakeDescentLeaf(TzvBstarBlockStore& aStore, TzvBlockNumber aNumber,
                                                  const TKnownLeaves* aKnown) {
  if (aKnown != nullptr)
    if (uint8_t* leaf = KnownLeaf(aStore, aNumber, *aKnown)) return leaf;
  return aStore.WriteDeclared(aNumber);
}

bool TzvStaticKeyBstarTreeIndexEngine::DescendToEntry(TzvBaseTransaction* aTrans, TzvBstarBlockStore& aStore,
                                                      int64_t aRoot, const void* aKey, TzvRefNr aRefNr,
                                                      TzvBstarPosition& aPos, uint8_t*& aLeaf, TKnownLeaves*& aKnown,
                                                      bool aUseCopy) {
  aLeaf = nullptr;
  aKnown = nullptr;
  const TzvNodeSearchMode mode = ieLayout->AddKeyRefs ? TzvNodeSearchMode::nsmWithRefNr : TzvNodeSearchMode::nsmExact;
  // The node at the depth where the last change found the leaves is taken for writing on the way down (the entry's
  // leaf is changed next). A wrong guess takes an unchanged node for writing (its change counter moves, and it is
  // written unchanged at commit) or leaves the leaf to be taken for writing by the deletion.
  // The nodes above it are read one at a time and let go on the way (a deletion that rebalances takes the ones it
  // needs through the store).
  const int32_t expected = ieLeafDepth.load(std::memory_order_relaxed);
  TzvBstarBlockReader reader(IndexFileInfo(), aTrans, aRoot);
  bool fromCopy = false;
  try {
    return WithKeySource(KeyEngine(), aKey, 0, 0, [&](const auto& aSource) {
      // The descent names one entry: the keys of an index without duplicates, or the (key, RefNr) pairs of one made
      // unique by RefNr, strictly increase in every node (zvSearchStrictNode).
      const auto search = [&](const TzvNodeSlots& aSlots, int32_t aFirst, int32_t aCount) {
        return mode == TzvNodeSearchMode::nsmWithRefNr
                   ? zvSearchStrictNode<true>(aSlots, aFirst, aCount, aSource, aRefNr)
                   : zvSearchStrictNode<false>(aSlots, aFirst, aCount, aSource, aRefNr);
      };
      TzvBlockNumber n = static_cast<TzvBlockNumber>(aRoot);
      for (int32_t depth = 0;; ++depth) {
        if (depth >= zvcMaxBstarDepth) zvRaiseNotIndexBlock(bieIndexFile, n);
        // Taken for declared changes: the deletion declares what it changes of the leaf.
        const bool rootCopied = depth == 0 && depth != expected && aUseCopy;
        const uint8_t* node = depth == expected ? TakeDescentLeaf(aStore, n, aKnown)
                              : rootCopied      ? DescentRoot(aTrans, reader, n, fromCopy)
                                                : reader.Get(n);
        // A root searched in its copy, or read and copied now, stands for the transaction's present state: so do the
        // known leaves (stamped with the copy).
        if (rootCopied && ieRootCopy.Valid) aKnown = &ieKnownLeaves;
        if (zvIsLeafNode(node)) {
          ieLeafDepth.store(depth, std::memory_order_relaxed);
          // Record references fill a leaf block by block: guessed by block and slot.
          const TzvNodeSlots slots = zvLeafSlots(node, *ieLayout);
          const TzvNodeSearchResult hit =
              ieLayout->KeysAreRefs ? zvSearchRefNrNode(slots, zvIbhFirstSlot(node), zvIbhKeyCount(node), aSource)
                                    : search(slots, zvIbhFirstSlot(node), zvIbhKeyCount(node));
          if (!hit.Found) return false;
          aPos = {TzvIndexPathPosition::ippOnKey, n, hit.Slot};
          // Taken for writing above where the leaf lies at the depth expected.
          if (depth == expected) aLeaf = const_cast<uint8_t*>(node);
          return true;
        }
        const TzvNodeSearchResult r = search(zvInternalSlots(node, *ieLayout), 0, zvIbhKeyCount(node));
        n = static_cast<TzvBlockNumber>(zvChildPointer(node, *ieLayout, r.Slot));
      }
    });
  } catch (const EzvBaseException&) {
    if (!fromCopy) throw;
  }
  // A descent through the root's copy that failed is made again from the root block itself: the copy is only as
  // good as the counts that vouch for it (one that finds no entry leaves the decision to the caller's search anyway).
  ieRootCopy.Valid = false;
  return DescendToEntry(aTrans, aStore, aRoot, aKey, aRefNr, aPos, aLeaf, aKnown, false);
}

TzvBaseRecordEngine* TzvStaticKeyBstarTreeIndexEngine::RecordEngine() const noexcept {
  return IndicesEngine() != nullptr ? IndicesEngine()->RecordEngine() : nullptr;
}

TzvRefNr TzvStaticKeyBstarTreeIndexEngine::LeafRefNr(const uint8_t* aLeaf, int32_t aSlot) const noexcept {
  return zvBlockField<TzvRefNr>(aLeaf, ieLayout->LeafKeyRef[static_cast<size_t>(aSlot)]);
}

bool TzvStaticKeyBstarTreeIndexEngine::LocateBound(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath,
                                                   const TzvRangeInfo& aBound, bool aStart,
                                                   TzvBaseFilterEngine* aKeyFilter, const int64_t* aRoot,
                                                   TzvBstarBlockReader* aReader, bool aHinted, bool aRootPresumed) {
  using A = TzvSearchKeyAction;
  const A action = aStart ? (aBound.riExclusive ? A::skaGreater : A::skaGreaterEqual)
                          : (aBound.riExclusive ? A::skaSmaller : A::skaSmallerEqual);
  return FindKeyFrom(aTrans, aBound.riKey, aBound.riFieldCount, aBound.riPartitial, 0, aPath, action, aKeyFilter,
                     aRoot, aReader, aHinted, aRootPresumed);
}

bool TzvStaticKeyBstarTreeIndexEngine::IsOnePoint(const TzvRangeInfo& aStart, const TzvRangeInfo& aEnd) const {
  // Only bounds of whole key fields: a part of a text field (a prefix) is found by the tree's search under rules
  // of its own, which the marker keeps to.
  if (aStart.riExclusive || aEnd.riExclusive || aStart.riFieldCount != aEnd.riFieldCount || aStart.riPartitial != 0 ||
      aEnd.riPartitial != 0)
    return false;
  // Equal bytes are one value for every key order (both bounds built from one value, as a search by key builds them).
  if (aStart.riKey == aEnd.riKey || zvSameKeyBytes(aStart.riKey, aEnd.riKey, KeyEngine()->KeyLength())) return true;
  return WithKeySource(KeyEngine(), aStart.riKey, aStart.riFieldCount, 0, [&](const auto& aSource) {
           return aSource.Compare(aEnd.riKey);
         }) == 0;
}

bool TzvStaticKeyBstarTreeIndexEngine::BeyondEnd(const TzvRangeInfo* aEnd, const void* aKey) const {
  return zvKeyBeyondRangeEnd(KeyEngine(), aEnd, aKey);
}

bool TzvStaticKeyBstarTreeIndexEngine::BeforeStart(const TzvRangeInfo* aStart, const void* aKey) const {
  return zvKeyBeforeRangeStart(KeyEngine(), aStart, aKey);
}

namespace {

// Holds the transaction's current level for a walk, so that it is neither committed nor rolled back meanwhile.
struct TLevelLock {
  explicit TLevelLock(TzvBaseTransaction* aTrans)
      : Trans(aTrans != nullptr && aTrans->btTransLevelsTail != nullptr ? aTrans : nullptr) {
    if (Trans != nullptr) Trans->Lock();
  }
  ~TLevelLock() {
    if (Trans != nullptr) Trans->Unlock();
  }
  TLevelLock(const TLevelLock&) = delete;
  TLevelLock& operator=(const TLevelLock&) = delete;
  TzvBaseTransaction* Trans;
};

void ClearTimeOut(TzvBaseFilterEngine* aKeyFilter) {
  if (aKeyFilter != nullptr) aKeyFilter->kfCheckTimeOut = nullptr;
}

struct TDeadlineHook {
  void operator()() const { zvCheckRemainingTime(); }
};

// An entry's record handed to the record iterator as a walk hands it: read into *aData where the caller gave a
// target (aIntoBuffer) and tested with the record filter, else lent from the record engine, which tests it.
// Inlined into every visit (out of line it cost a scan's walk about 25 instructions per entry).
// The record lent to a function object or to a plain function.
inline TzvRecordIteratorResult zvBstarLendRecord(TzvBaseRecordEngine* aRecords, TzvBaseTransaction* aTrans,
                                                 TzvRefNr aRefNr, PzvRecordBuffer* aData,
                                                 const TzvRecordIterator& aIterator, void* aCookie,
                                                 TzvBaseFilterEngine* aFilter) {
  return aRecords->ReadRecordForIterate(aTrans, aRefNr, aData, aIterator, aCookie, aFilter);
}
inline TzvRecordIteratorResult zvBstarLendRecord(TzvBaseRecordEngine* aRecords, TzvBaseTransaction* aTrans,
                                                 TzvRefNr aRefNr, PzvRecordBuffer* aData, TzvRecordVisit aVisit,
                                                 void* aTarget, TzvBaseFilterEngine* aFilter) {
  return aRecords->ReadRecordForVisit(aTrans, aRefNr, aData, aVisit, aTarget, aFilter);
}

template <class H>
__attribute__((always_inline)) inline TzvRecordIteratorResult
zvBstarVisitRecord(TzvBaseRecordEngine* aRecords, TzvBaseTransaction* aTrans, TzvRefNr aRefNr, PzvRecordBuffer* aData,
                   bool aIntoBuffer, const H& aIterator, void* aCookie, TzvBaseFilterEngine* aFilter) {
  if (!aIntoBuffer) return zvBstarLendRecord(aRecords, aTrans, aRefNr, aData, aIterator, aCookie, aFilter);
  aRecords->ReadRecord(aTrans, aRefNr, *aData);
  if (aFilter != nullptr && !aFilter->MatchesBuffer(*aData)) return TzvRecordIteratorResult::rirContinue;
  return aIterator(aCookie, aRefNr, *aData);
}

// The path on a walk's entry as the iterators see it: its leaf, slot and RefNr with the leaf's change counter and LSN
// (a record iterator may note the entry for a later change of its record); the key is set where it is asked for.
inline void zvBstarStandOn(TzvStaticKeyBstarTreeIndexPath* aPath, TzvBlockNumber aPage, const uint8_t* aLeaf,
                           int32_t aSlot, TzvRefNr aRefNr) {
  aPath->Position = TzvIndexPathPosition::ippOnKey;
  aPath->Page = aPage;
  aPath->Item = aSlot;
  aPath->RefNr = aRefNr;
  aPath->Counter = zvIbhChangeCounter(aLeaf);
  aPath->LSN = zvBlockLSN(aLeaf);
}

} // namespace

// Inlined into both walks' visits.
__attribute__((always_inline)) inline bool TzvStaticKeyBstarTreeIndexEngine::VisitEntry(
    TzvBaseTransaction* aTrans, TzvStaticKeyBstarTreeIndexPath* aPath, const uint8_t* aImage, TzvRefNr aRefNr,
    PzvRecordBuffer* aData, bool aIntoBuffer, const TzvKeyIterator& aKeyIterator, const TzvRecordIterator& aRecIterator,
    void* aCookie, TzvBaseFilterEngine* aFilter, TzvBaseRecordEngine* aRecords) {
  bool skip = false;
  if (aKeyIterator) {
    // The rest of the entry's place is set by the caller.
    SetPathKey(aPath, aImage);
    const TzvKeyIteratorResult r = aKeyIterator(aCookie, aRefNr, aPath->Key);
    if (r == TzvKeyIteratorResult::kirStop) return true;
    skip = r == TzvKeyIteratorResult::kirSkipKey;
  }
  return !skip && aRecIterator &&
         zvBstarVisitRecord(aRecords, aTrans, aRefNr, aData, aIntoBuffer, aRecIterator, aCookie, aFilter) ==
             TzvRecordIteratorResult::rirStop;
}

void TzvStaticKeyBstarTreeIndexEngine::StepFailed(TzvStaticKeyBstarTreeIndexPath* aPath, const TzvBstarPosition& aPos,
                                                  TzvBstarBlockReader& aReader, bool aForward) noexcept {
  try {
    if (aPos.Position == TzvIndexPathPosition::ippOnKey)
      SetPath(aPath, aPos, aReader.Get(aPos.Page));
    else if (aForward)
      aPath->SetToEof();
    else
      aPath->SetToBof();
  } catch (...) {
    if (aForward)
      aPath->SetToEof();
    else
      aPath->SetToBof();
  }
}

void TzvStaticKeyBstarTreeIndexEngine::WalkOnePoint(TzvBaseTransaction* aTrans, TzvStaticKeyBstarTreeIndexPath* aPath,
                                                    PzvRecordBuffer* aData, const TzvKeyIterator& aKeyIterator,
                                                    const TzvRecordIterator& aRecIterator, void* aCookie,
                                                    const TzvRangeInfo& aValue, TzvBaseFilterEngine* aFilter,
                                                    TzvBaseRecordEngine* aRecords) {
  using P = TzvIndexPathPosition;
  const TLevelLock lock(aTrans);
  // The root as Walk takes it for such a walk: the root hint, else the leaf hint's root, else the header.
  const bool rootHinted = RootHintHolds(aTrans, *aPath);
  const bool presumeRoot = !rootHinted && aPath->Hint.Skip == 0 && HintStateHolds(aTrans, *aPath);
  if (rootHinted) ++aPath->RootHint.Taken;
  const int64_t root = presumeRoot  ? aPath->Hint.Root
                       : rootHinted ? aPath->RootHint.Root
                                    : ReadRootFromHeader(aTrans, *aPath);
  if (root < 0) {
    aPath->SetToEof();
    return;
  }
  TzvBstarBlockReader reader(IndexFileInfo(), aTrans, root);
  bool hinted = true;
  if (aPath->Hint.Skip > 0) {
    --aPath->Hint.Skip;
    hinted = false;
  }
  // A value of every key field holds at most one entry in an index without duplicates: the walk ends on it.
  const bool oneEntry =
      !Dups() && (aValue.riFieldCount == 0 || (ieWholeFields > 0 && aValue.riFieldCount >= ieWholeFields));
  // Both bounds take in this one value, so the start's key order tells the entries past the end too: one source
  // serves the search and every entry's comparison.
  WithKeySource(KeyEngine(), aValue.riKey, aValue.riFieldCount, aValue.riPartitial, [&](const auto& aSource) {
    if (!FindFromSource(aTrans, aPath, aSource, aValue.riKey, aValue.riFieldCount, aValue.riPartitial, 0,
                        TzvSearchKeyAction::skaGreaterEqual, nullptr, reader, hinted, presumeRoot) ||
        !aPath->IsOnKey() || aSource.Compare(aPath->Key) < 0) {
      aPath->SetToEof();
      return;
    }
    TzvBstarPosition pos{P::ippOnCrackBefore, aPath->Page, aPath->Item};
    aPath->Position = P::ippOnCrackBefore;
    const bool readIntoBuffer = aData != nullptr && *aData != nullptr;
    bool stopped = false;
    const auto visit = [&](const uint8_t* aLeaf, int32_t aSlot) __attribute__((always_inline)) -> TzvStepVerdict {
      const uint8_t* image = aLeaf + ieLayout->LeafKey[static_cast<size_t>(aSlot)];
      if (aSource.Compare(image) < 0) return TzvStepVerdict::svAccept;
      const TzvRefNr refNr = KeysAreRefs() ? zvBlockField<TzvRefNr>(image, 0) : LeafRefNr(aLeaf, aSlot);
      zvBstarStandOn(aPath, pos.Page, aLeaf, aSlot, refNr);
      stopped = VisitEntry(aTrans, aPath, image, refNr, aData, readIntoBuffer, aKeyIterator, aRecIterator, aCookie,
                           aFilter, aRecords);
      return stopped || oneEntry ? TzvStepVerdict::svAccept : TzvStepVerdict::svReject;
    };
    bool ended;
    try {
      ended = zvBstarStep<true>(reader, *ieLayout, pos, visit, TDeadlineHook());
    } catch (...) {
      StepFailed(aPath, pos, reader, true);
      throw;
    }
    if (ended && stopped)
      SetPath(aPath, pos, reader.Get(pos.Page));
    else
      aPath->SetToEof();
  });
}

void TzvStaticKeyBstarTreeIndexEngine::Walk(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, PzvRecordBuffer* aData,
                                            const TzvKeyIterator& aKeyIterator, const TzvRecordIterator& aRecIterator,
                                            void* aCookie, const TzvRangeInfo* aRangeStart,
                                            const TzvRangeInfo* aRangeEnd, TzvBaseFilterEngine* aFilter,
                                            TzvBaseFilterEngine* aKeyFilter, bool aKeepPosition, bool aForward,
                                            int64_t* aCount) {
  using P = TzvIndexPathPosition;
  TzvStaticKeyBstarTreeIndexPath* path = OwnPath(aPath);
  if (path == nullptr) throw ERangeError(u"Iterating needs a path of this index");
  aFilter = ActiveFilter(aFilter);
  aKeyFilter = ActiveFilter(aKeyFilter);
  ClearTimeOut(aKeyFilter);
  TzvBaseRecordEngine* records = RecordEngine();
  if (records == nullptr)
    throw EzvStaticKeyBstarTreeIndexEngineException(zvrcCapabilityNotSupported, u"%s requires a RecordEngine",
                                                    {TzvString(u"Iterate")});
  // A bound that does not follow the key order is left to the visit, which passes over the entries outside it; the
  // walk then runs to the index's edge on that side.
  const TzvBstarRange range(KeyEngine(), ieMayScatter, aRangeStart, aRangeEnd);
  aRangeStart = range.Start;
  aRangeEnd = range.End;
  // The bound located first gives the marker of the walk's last entry, the other one its start.
  const TzvRangeInfo* far = aForward ? aRangeEnd : aRangeStart;
  const TzvRangeInfo* near = aForward ? aRangeStart : aRangeEnd;
  // The bounds take in one key value (whole key fields, both inclusive).
  const bool pointBounds = near != nullptr && far != nullptr && IsOnePoint(*aRangeStart, *aRangeEnd);
  // A probe by key forward from no kept position (once per outer row of a correlated query or a nested-loop join),
  // without a key filter, a count or a bound tested on every entry: a frame of its own.
  if (pointBounds && aForward && !aKeepPosition && aKeyFilter == nullptr && aCount == nullptr && !range.Tested()) {
    WalkOnePoint(aTrans, path, aData, aKeyIterator, aRecIterator, aCookie, *aRangeStart, aFilter, records);
    return;
  }
  const auto setDone = [&]() {
    if (aForward)
      path->SetToEof();
    else
      path->SetToBof();
  };
  const auto setOpposite = [&]() {
    if (aForward)
      path->SetToBof();
    else
      path->SetToEof();
  };
  const auto outside = [&](const void* aKey) { return BeforeStart(aRangeStart, aKey) || BeyondEnd(aRangeEnd, aKey); };

  // A one-value walk forward from no kept position, on a path whose leaf hint was made in this transaction's present
  // state, takes the hint's root instead of reading the index header: a search the hint takes starts from the
  // hinted leaf and needs no root; one it does not take reads the root first (FindKeyFrom).
  const TLevelLock lock(aTrans);
  // A root hint that holds is the root itself.
  const bool rootHinted = RootHintHolds(aTrans, *path);
  const bool presumeRoot = !rootHinted && pointBounds && !aKeepPosition && aForward && aKeyFilter == nullptr &&
                           path->Hint.Skip == 0 && HintStateHolds(aTrans, *path);
  if (rootHinted) ++path->RootHint.Taken;
  const int64_t root = presumeRoot ? path->Hint.Root
                       : rootHinted ? path->RootHint.Root
                                    : ReadRootFromHeader(aTrans, *path);
  if (root < 0) {
    setDone();
    return;
  }
  bool keep = aKeepPosition;
  if (keep) {
    if (path->Position == P::ippUnknown || path->Position == (aForward ? P::ippEof : P::ippBof)) {
      setDone();
      return;
    }
    if (path->Position == (aForward ? P::ippBof : P::ippEof)) {
      keep = false;
    } else {
      ValidateIndexPath(aTrans, path);
      if (path->Position == (aForward ? P::ippEof : P::ippBof)) {
        setDone();
        return;
      }
      if (path->Position == (aForward ? P::ippBof : P::ippEof)) {
        keep = false;
      } else if (!path->KeyValid) {
        throw EAssertionFailed(TzvString(u"Iterating from a kept position without a key"));
      }
    }
  }
  // One reader for the start's search and the steps: the leaf the search ends on is the first one the steps read.
  TzvBstarBlockReader reader(IndexFileInfo(), aTrans, root);
  std::unique_ptr<TzvBaseIndexPath, FreeObject> temporary;
  TzvBaseIndexPath* locator = path;
  if (keep) {
    temporary.reset(CreateIndexPath());
    locator = temporary.get();
  }

  // A range of one key value (a search by key) is walked from its start while the entries still hold that value:
  // one descent instead of a second one for the marker. Entries are compared with the far bound on the way.
  const bool onePoint = !keep && pointBounds;
  // Such a value of every key field holds at most one entry in an index without duplicates: the walk ends on it
  // instead of stepping on to the entry past it.
  const bool oneEntry = onePoint && !Dups() &&
                        (aRangeStart->riFieldCount == 0 ||
                         (ieWholeFields > 0 && aRangeStart->riFieldCount >= ieWholeFields));
  // Its far bound compared inline where the key has an inline form (both bounds are inclusive and equal).
  std::optional<TFarSource> farSource;
  if (onePoint)
    farSource.emplace(WithKeySource(KeyEngine(), far->riKey, far->riFieldCount, far->riPartitial,
                                    [](const auto& aSource) { return TFarSource(aSource); }));
  const auto pastFar = [&](const void* aKey) {
    if (farSource) {
      const auto* image = static_cast<const uint8_t*>(aKey);
      const int32_t c = std::visit([image](const auto& aSource) { return aSource.Compare(image); }, *farSource);
      return aForward ? c < 0 : c > 0;
    }
    return aForward ? BeyondEnd(aRangeEnd, aKey) : BeforeStart(aRangeStart, aKey);
  };
  // A count that asks nothing of single entries (no key filter, no bound outside the key order, no one-value walk)
  // takes whole leaves and compares only a leaf's last entry with the far bound (zvBstarCountTo): no marker.
  const bool countLeaves =
      aCount != nullptr && aForward && !keep && !range.Tested() && aKeyFilter == nullptr && !onePoint;
  // The far bound: the marker of the last entry in range.
  bool hasMarker = false;
  TzvBlockNumber markerPage = 0;
  int32_t markerItem = 0;
  TzvRefNr markerRefNr = 0;
  if (far != nullptr && !onePoint && !countLeaves) {
    const bool found = LocateBound(aTrans, locator, *far, !aForward, aKeyFilter, &root);
    if (!found || locator->Position == (aForward ? P::ippBof : P::ippEof) || !locator->IsOnKey()) {
      setDone();
      return;
    }
    auto* own = static_cast<TzvStaticKeyBstarTreeIndexPath*>(locator);
    hasMarker = true;
    markerPage = own->Page;
    markerItem = own->Item;
    markerRefNr = own->RefNr;
  }
  // A kept position outside the range starts from the near bound.
  if (keep && outside(path->Key)) {
    if (BeyondEnd(aForward ? aRangeEnd : nullptr, path->Key) || BeforeStart(aForward ? nullptr : aRangeStart, path->Key)) {
      setDone();
      return;
    }
    setOpposite();
    keep = false;
    locator = path;
  }
  if (near != nullptr && !keep) {
    // A one-value walk forward (a probe by key, once per outer row of a correlated query or a nested-loop join)
    // searches its start through the path's leaf hint: the next probe's key usually lies in the same leaf as the
    // last one's, or past the last leaf.
    // Probes that keep missing their hint try it ever more seldom (TLeafHint::Skip): those walks search as before.
    bool hinted = onePoint && aForward && aKeyFilter == nullptr;
    if (hinted && path->Hint.Skip > 0) {
      --path->Hint.Skip;
      hinted = false;
    }
    const bool found =
        LocateBound(aTrans, path, *near, aForward, aKeyFilter, &root, &reader, hinted, presumeRoot);
    if (!found || !path->IsOnKey()) {
      setDone();
      return;
    }
    if (far != nullptr && pastFar(path->Key)) {
      setDone();
      return;
    }
    path->Position = aForward ? P::ippOnCrackBefore : P::ippOnCrackAfter;
  } else if (!keep) {
    setOpposite();
  }
  // Already at or past the last entry in range.
  if (hasMarker && path->Page == markerPage && path->Item == markerItem &&
      (path->Position == P::ippOnKey || path->Position == (aForward ? P::ippOnCrackAfter : P::ippOnCrackBefore))) {
    setDone();
    return;
  }

  TzvBstarPosition pos{path->Position, path->Page, path->Item};
  const bool readIntoBuffer = aData != nullptr && *aData != nullptr;
  bool stopped = false;
  const bool tested = range.Tested();
  // The leaves' count from the start's entry; the path ends where a full walk ends it.
  if (countLeaves) {
    // Out of line: the walk below keeps its step loop inlined.
    const auto count = [&]() __attribute__((noinline)) {
      if (far == nullptr) {
        *aCount += static_cast<int64_t>(zvBstarCountTo(
            reader, *ieLayout, pos, [](const uint8_t*) { return false; }, TDeadlineHook()));
      } else {
        const bool exclusive = far->riExclusive;
        *aCount += static_cast<int64_t>(
            WithKeySource(KeyEngine(), far->riKey, far->riFieldCount, far->riPartitial, [&](const auto& aSource) {
              const auto beyond = [&](const uint8_t* aImage) {
                const int32_t c = aSource.Compare(aImage);
                return c < 0 || (c == 0 && exclusive);
              };
              return zvBstarCountTo(reader, *ieLayout, pos, beyond, TDeadlineHook());
            }));
      }
    };
    try {
      count();
    } catch (...) {
      setDone();
      throw;
    }
    setDone();
    return;
  }
  // Runs once per entry: inlined into the step's loop.
  const auto visit = [&](const uint8_t* aLeaf, int32_t aSlot) __attribute__((always_inline)) -> TzvStepVerdict {
    const uint8_t* image = aLeaf + ieLayout->LeafKey[static_cast<size_t>(aSlot)];
    // Past the one key value: the walk ends as it does after the marker.
    if (onePoint && pastFar(image)) return TzvStepVerdict::svAccept;
    const TzvRefNr refNr = KeysAreRefs() ? zvBlockField<TzvRefNr>(image, 0) : LeafRefNr(aLeaf, aSlot);
    const bool atMarker = hasMarker && (aForward ? pos.Page == markerPage && aSlot == markerItem : refNr == markerRefNr);
    zvBstarStandOn(path, pos.Page, aLeaf, aSlot, refNr);
    const bool inRange = !tested || !range.OutsideTested(image);
    if (inRange && (aKeyFilter == nullptr || aKeyFilter->MatchesBuffer(image))) {
      if (aCount != nullptr) ++*aCount;
      if (VisitEntry(aTrans, path, image, refNr, aData, readIntoBuffer, aKeyIterator, aRecIterator, aCookie, aFilter,
                     records)) {
        stopped = true;
        return TzvStepVerdict::svAccept;
      }
    }
    return atMarker || oneEntry ? TzvStepVerdict::svAccept : TzvStepVerdict::svReject;
  };
  bool ended;
  try {
    ended = aForward ? zvBstarStep<true>(reader, *ieLayout, pos, visit, TDeadlineHook())
                     : zvBstarStep<false>(reader, *ieLayout, pos, visit, TDeadlineHook());
  } catch (...) {
    StepFailed(path, pos, reader, aForward);
    throw;
  }
  if (ended && stopped) {
    SetPath(path, pos, reader.Get(pos.Page));
    return;
  }
  setDone();
}

// Inline: the one-entry lookups ask it first (only this unit calls it).
inline bool TzvStaticKeyBstarTreeIndexEngine::TakesOneEntry(const TzvStaticKeyBstarTreeIndexPath* aPath,
                                                            const TzvRangeInfo& aStart,
                                                            const TzvRangeInfo& aEnd) const {
  // One bound given for both (a point) is one value when it names whole fields: IsOnePoint's answer without its call.
  return MayHoldOneEntries() && aPath != nullptr && aStart.riValid && aEnd.riValid && RecordEngine() != nullptr &&
         (aStart.riFieldCount == 0 || (ieWholeFields > 0 && aStart.riFieldCount >= ieWholeFields)) &&
         (&aStart == &aEnd ? !aStart.riExclusive && aStart.riPartitial == 0 : IsOnePoint(aStart, aEnd));
}

bool TzvStaticKeyBstarTreeIndexEngine::SearchOneEntry(TzvBaseTransaction* aTrans, TzvStaticKeyBstarTreeIndexPath* aPath,
                                                      const TzvRangeInfo& aStart,
                                                      TzvBstarReaderSlot& aReader) {
  // As Walk goes for a one-value walk forward from no kept position without filters: the root from the hint where
  // its state holds, the start searched through the hint unless it is skipped.
  // A root hint that holds is the root itself.
  bool presumeRoot = false;
  bool hintHolds = false;
  // The root taken from the path's kept committed root (the count of committed changes unchanged since it was read).
  bool committedKept = false;
  int64_t root;
  if (RootHintHolds(aTrans, *aPath)) {
    ++aPath->RootHint.Taken;
    root = aPath->RootHint.Root;
    hintHolds = true;
  } else if (aPath->Hint.Skip == 0 && HintStateHolds(aTrans, *aPath)) {
    presumeRoot = true;
    root = aPath->Hint.Root;
  } else if (root = TakeCommittedRoot(aTrans, *aPath); root >= 0) {
    committedKept = true;
  } else {
    root = ReadRootFromHeader(aTrans, *aPath);
  }
  if (root < 0) {
    aPath->SetToEof();
    return false;
  }
  TzvBstarBlockReader& reader = aReader.emplace(IndexFileInfo(), aTrans, root);
  // A root copy under the root hint is searched again from the block where it finds nothing (its counts vouch for
  // it less than the committed count vouches for the committed image, which stands as the root number read with it).
  const bool copied = hintHolds && LookupRoot(*aPath, reader, root);
  // The kept image of the committed root at once; KeepCommittedRootImage reads and keeps it where there is none.
  bool committedCopy = false;
  if (committedKept) {
    if (aPath->CommittedRoot.RootImageValid) [[likely]] {
      reader.Know(static_cast<TzvBlockNumber>(root), aPath->CommittedRoot.RootImage.data());
      committedCopy = true;
    } else {
      KeepCommittedRootImage(*aPath, reader, root);
    }
  }
  bool hinted = true;
  if (aPath->Hint.Skip > 0) {
    --aPath->Hint.Skip;
    hinted = false;
  }
  // The first entry at or after the value; it is the range's entry when its key is not beyond the end bound. Both
  // bounds take in one value (TakesOneEntry), so the start's key order tells that as well: one source for both.
  // Asked as equality: an entry below the value (a search that went astray through a stale copy of the root) is no
  // answer either.
  bool found = false;
  try {
    found = WithKeySource(KeyEngine(), aStart.riKey, aStart.riFieldCount, aStart.riPartitial,
                          [&](const auto& aSource) {
                            // Without the leaf hint, a key compared inline descends on its own way first.
                            if constexpr (zvIsBranchFreeKeySource<std::decay_t<decltype(aSource)>>) {
                              if (!hinted)
                                if (const int32_t direct = DescendOneEntry(aPath, aSource, reader, hintHolds);
                                    direct >= 0)
                                  return direct > 0;
                            }
                            return FindFromSource(aTrans, aPath, aSource, aStart.riKey, aStart.riFieldCount,
                                                  aStart.riPartitial, 0, TzvSearchKeyAction::skaGreaterEqual, nullptr,
                                                  reader, hinted, presumeRoot) &&
                                   aPath->IsOnKey() &&
                                   aSource.Compare(static_cast<const uint8_t*>(aPath->Key)) == 0;
                          });
  } catch (const EzvBaseException&) {
    if (!copied && !committedCopy) throw;
    if (committedCopy) {
      aPath->CommittedRoot.RootImageValid = false;
      found = SearchOneEntryAgain(aTrans, aPath, aStart, aReader, root, hinted);
    }
  }
  // An entry of the value found in a leaf of this index is its one entry, whatever way led there. A search through
  // the root's copy under the root hint that found none, or failed, is made again from the root block itself: the
  // copy is only as good as the counts that vouch for it.
  if (!found && copied) [[unlikely]] {
    aPath->RootHint.RootImageValid = false;
    found = SearchOneEntryAgain(aTrans, aPath, aStart, aReader, root, hinted);
  }
  if (!found) {
    aPath->SetToEof();
    return false;
  }
  // Noted with the root hint: used only while that hint holds, which it does after this lookup only if it held
  // during it (a hint that does not hold now never holds again, and a hint made anew forgets the note).
  aPath->RootHint.LeafPage = aPath->Page;
  aPath->RootHint.LeafShape = ieShapeChanges.load(std::memory_order_acquire);
  aPath->RootHint.LeafImage = aReader->Held(aPath->Page);
  return true;
}

// Inline into SearchOneEntry, its only caller.
template <class TSource>
[[gnu::always_inline]] inline int32_t
TzvStaticKeyBstarTreeIndexEngine::DescendOneEntry(TzvStaticKeyBstarTreeIndexPath* aPath,
                                                          const TSource& aSource, TzvBstarBlockReader& aReader,
                                                          bool aHeld) {
  // SearchOneEntry's ranges name whole keys of an index without duplicates (TakesOneEntry) and search without a
  // RefNr: zvBstarSearchKey's unique search (nsmExact, no run), node for node.
  const TzvBstarLayout& layout = *ieLayout;
  TzvChildBounds bounds;
  auto n = static_cast<TzvBlockNumber>(aReader.Root());
  const uint8_t* node;
  try {
    node = aReader.Get(n);
    for (int32_t depth = 0; !zvIsLeafNode(node); ++depth) {
      if (depth >= 32) throw ERangeError(u"Index tree deeper than 32 levels");
      const TzvNodeSlots slots = zvInternalSlots(node, layout);
      const int32_t keys = zvIbhKeyCount(node);
      const TzvNodeSearchResult r = zvSearchStrictNode<false, true>(slots, 0, keys, aSource, 0);
      zvNarrowChildBounds(bounds, slots, keys, r.Slot, aSource);
      n = static_cast<TzvBlockNumber>(zvChildPointer(node, layout, r.Slot));
      // Under the root hint this transaction alone changes the index's file. Where keys of the index were deleted
      // since the last lookup on this path (the shape count moved), its deletions have likely taken the node wanted
      // now for writing already: the transaction's holds are asked for it first.
      node = aHeld && aPath->RootHint.LeafShape != ieShapeChanges.load(std::memory_order_relaxed) ? aReader.GetHeld(n)
                                                                                                : aReader.Get(n);
    }
  } catch (...) {
    aPath->Hint.Valid = false;
    aPath->SetToEof();
    throw;
  }
  const int32_t first = zvIbhFirstSlot(node);
  const int32_t count = zvIbhKeyCount(node);
  const TzvNodeSearchResult hit = zvSearchStrictChild(zvLeafSlots(node, layout), first, count, aSource, bounds);
  // Not found with a greater entry in the leaf: the general search steps onto that entry, which is not the key's.
  if (!hit.Found) return hit.Slot < first + count ? 0 : -1;
  SetPath(aPath, {TzvIndexPathPosition::ippOnKey, n, hit.Slot}, node);
  return 1;
}

bool TzvStaticKeyBstarTreeIndexEngine::SearchOneEntryAgain(TzvBaseTransaction* aTrans,
                                                           TzvStaticKeyBstarTreeIndexPath* aPath,
                                                           const TzvRangeInfo& aStart,
                                                           TzvBstarReaderSlot& aReader, int64_t aRoot,
                                                           bool aHinted) {
  TzvBstarBlockReader& reader = aReader.emplace(IndexFileInfo(), aTrans, aRoot);
  return WithKeySource(KeyEngine(), aStart.riKey, aStart.riFieldCount, aStart.riPartitial, [&](const auto& aSource) {
    return FindFromSource(aTrans, aPath, aSource, aStart.riKey, aStart.riFieldCount, aStart.riPartitial, 0,
                          TzvSearchKeyAction::skaGreaterEqual, nullptr, reader, aHinted, false) &&
           aPath->IsOnKey() && aSource.Compare(static_cast<const uint8_t*>(aPath->Key)) == 0;
  });
}

bool TzvStaticKeyBstarTreeIndexEngine::LookupRoot(TzvStaticKeyBstarTreeIndexPath& aPath, TzvBstarBlockReader& aReader,
                                                  int64_t aRoot) {
  TzvStaticKeyBstarTreeIndexPath::TRootHint& hint = aPath.RootHint;
  const auto number = static_cast<TzvBlockNumber>(aRoot);
  // Read before the node: a change counted after this moves the count past the copy's.
  const uint64_t changes = ieNodeChanges.load(std::memory_order_acquire);
  if (hint.RootImageValid && hint.RootNodeChanges == changes) [[likely]] {
    aReader.Know(number, hint.RootImage.data());
    return true;
  }
  hint.RootImageValid = false;
  const uint8_t* node = aReader.Get(number);
  if (zvIsLeafNode(node)) return false;
  // Checked by the reader: an internal node of at most MaxInternal keys, its last pointer inside the block.
  const auto used = static_cast<size_t>(ieLayout->TreePointer[static_cast<size_t>(zvIbhKeyCount(node))]) + 4u;
  hint.RootImage.assign(node, node + used);
  hint.RootNodeChanges = changes;
  hint.RootImageValid = true;
  return false;
}

void TzvStaticKeyBstarTreeIndexEngine::KeepCommittedRootImage(TzvStaticKeyBstarTreeIndexPath& aPath,
                                                              TzvBstarBlockReader& aReader, int64_t aRoot) {
  TzvStaticKeyBstarTreeIndexPath::TCommittedRoot& kept = aPath.CommittedRoot;
  const auto number = static_cast<TzvBlockNumber>(aRoot);
  // Read after the count that keeps the root: the committed image (or the snapshot's version) the root stands for.
  const uint8_t* node = aReader.Get(number);
  if (zvIsLeafNode(node)) return;
  // Checked by the reader: an internal node of at most MaxInternal keys, its last pointer inside the block.
  const auto used = static_cast<size_t>(ieLayout->TreePointer[static_cast<size_t>(zvIbhKeyCount(node))]) + 4u;
  kept.RootImage.assign(node, node + used);
  kept.RootImageValid = true;
}

bool TzvStaticKeyBstarTreeIndexEngine::FindOneEntry(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath,
                                                    const TzvRangeInfo& aStart, const TzvRangeInfo& aEnd,
                                                    bool& aFound) {
  // A keyed UPDATE's or DELETE's search (`WHERE id = ?`, identities only) is such a range: the walk's frame (its
  // range split, far-bound source, marker and step loop, the visit) cost it about 0.4k instructions besides the
  // search for the key.
  aFound = false;
  TzvStaticKeyBstarTreeIndexPath* path = OwnPath(aPath);
  if (!TakesOneEntry(path, aStart, aEnd)) return false;
  const TLevelLock lock(aTrans);
  TzvBstarReaderSlot reader;
  aFound = SearchOneEntry(aTrans, path, aStart, reader);
  return true;
}

template <class V>
bool TzvStaticKeyBstarTreeIndexEngine::VisitOneEntry(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath,
                                                     const TzvRangeInfo& aStart, const TzvRangeInfo& aEnd,
                                                     const V& aVisit) {
  TzvStaticKeyBstarTreeIndexPath* path = OwnPath(aPath);
  if (!TakesOneEntry(path, aStart, aEnd)) return false;
  TzvBaseRecordEngine* records = RecordEngine();
  // Held over the search and the visit, as the walk holds it.
  const TLevelLock lock(aTrans);
  TzvBstarReaderSlot reader;
  if (!SearchOneEntry(aTrans, path, aStart, reader)) return true;
  // The walk's visit of that entry: the iterators see the path on it (its key, RefNr, leaf, change counter and LSN).
  const TzvBstarPosition pos{TzvIndexPathPosition::ippOnKey, path->Page, path->Item};
  bool stopped = false;
  try {
    stopped = aVisit(records, path);
  } catch (...) {
    // The path stays on the entry, as the walk leaves it.
    try {
      SetPath(path, pos, reader->Get(pos.Page));
    } catch (...) {
      path->SetToEof();
    }
    throw;
  }
  // Stopped on the entry, the path stands on it; else at the end, as after the walk.
  if (stopped)
    SetPath(path, pos, reader->Get(pos.Page));
  else
    path->SetToEof();
  return true;
}

bool TzvStaticKeyBstarTreeIndexEngine::IterateOneEntry(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath,
                                                       PzvRecordBuffer* aData, const TzvKeyIterator& aKeyIterator,
                                                       const TzvRecordIterator& aRecIterator, void* aCookie,
                                                       const TzvRangeInfo& aStart, const TzvRangeInfo& aEnd,
                                                       TzvBaseFilterEngine* aFilter) {
  aFilter = ActiveFilter(aFilter);
  return VisitOneEntry(
      aTrans, aPath, aStart, aEnd, [&](TzvBaseRecordEngine* aRecords, TzvStaticKeyBstarTreeIndexPath* aOn) {
        const TzvRefNr refNr = aOn->RefNr;
        if (aKeyIterator) {
          const TzvKeyIteratorResult r = aKeyIterator(aCookie, refNr, aOn->Key);
          if (r == TzvKeyIteratorResult::kirStop) return true;
          if (r == TzvKeyIteratorResult::kirSkipKey) return false;
        }
        return aRecIterator && zvBstarVisitRecord(aRecords, aTrans, refNr, aData, aData != nullptr && *aData != nullptr,
                                                  aRecIterator, aCookie, aFilter) == TzvRecordIteratorResult::rirStop;
      });
}

bool TzvStaticKeyBstarTreeIndexEngine::VisitOneRecord(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath,
                                                      PzvRecordBuffer* aData, TzvRecordVisit aVisit, void* aTarget,
                                                      const TzvRangeInfo& aStart, const TzvRangeInfo& aEnd,
                                                      TzvBaseFilterEngine* aFilter) {
  aFilter = ActiveFilter(aFilter);
  return VisitOneEntry(
      aTrans, aPath, aStart, aEnd, [&](TzvBaseRecordEngine* aRecords, TzvStaticKeyBstarTreeIndexPath* aOn) {
        return zvBstarVisitRecord(aRecords, aTrans, aOn->RefNr, aData, aData != nullptr && *aData != nullptr, aVisit,
                                  aTarget, aFilter) == TzvRecordIteratorResult::rirStop;
      });
}

void TzvStaticKeyBstarTreeIndexEngine::Iterate(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath,
                                               PzvRecordBuffer* aData, const TzvKeyIterator& aKeyIterator,
                                               const TzvRecordIterator& aRecIterator, void* aCookie,
                                               const TzvRangeInfo* aRangeStart, const TzvRangeInfo* aRangeEnd,
                                               TzvBaseFilterEngine* aFilter, TzvBaseFilterEngine* aKeyFilter,
                                               bool aKeepPosition) {
  // A probe by key goes to its own frame here already, without Walk's (as Walk would send it there).
  if (!aKeepPosition && !ieMayScatter && aRangeStart != nullptr && aRangeStart->riValid && aRangeEnd != nullptr &&
      aRangeEnd->riValid && ActiveFilter(aKeyFilter) == nullptr && IsOnePoint(*aRangeStart, *aRangeEnd)) {
    TzvStaticKeyBstarTreeIndexPath* path = OwnPath(aPath);
    TzvBaseRecordEngine* records = RecordEngine();
    if (path != nullptr && records != nullptr) {
      WalkOnePoint(aTrans, path, aData, aKeyIterator, aRecIterator, aCookie, *aRangeStart, ActiveFilter(aFilter),
                   records);
      return;
    }
  }
  Walk(aTrans, aPath, aData, aKeyIterator, aRecIterator, aCookie, aRangeStart, aRangeEnd, aFilter, aKeyFilter,
       aKeepPosition, true);
}

int64_t TzvStaticKeyBstarTreeIndexEngine::CountRange(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath,
                                                     const TzvRangeInfo* aRangeStart, const TzvRangeInfo* aRangeEnd,
                                                     TzvBaseFilterEngine* aKeyFilter) {
  int64_t count = 0;
  Walk(aTrans, aPath, nullptr, TzvKeyIterator(), TzvRecordIterator(), nullptr, aRangeStart, aRangeEnd, nullptr,
       aKeyFilter, false, true, &count);
  return count;
}

void TzvStaticKeyBstarTreeIndexEngine::IterateBackward(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath,
                                                       PzvRecordBuffer* aData, const TzvKeyIterator& aKeyIterator,
                                                       const TzvRecordIterator& aRecIterator, void* aCookie,
                                                       const TzvRangeInfo* aRangeStart, const TzvRangeInfo* aRangeEnd,
                                                       TzvBaseFilterEngine* aFilter, TzvBaseFilterEngine* aKeyFilter,
                                                       bool aKeepPosition) {
  Walk(aTrans, aPath, aData, aKeyIterator, aRecIterator, aCookie, aRangeStart, aRangeEnd, aFilter, aKeyFilter,
       aKeepPosition, false);
}

bool TzvStaticKeyBstarTreeIndexEngine::Passes(TzvBaseTransaction* aTrans, const uint8_t* aLeaf, int32_t aSlot,
                                              TzvBaseFilterEngine* aFilter, TzvBaseFilterEngine* aKeyFilter) {
  const uint8_t* image = aLeaf + ieLayout->LeafKey[static_cast<size_t>(aSlot)];
  if (aKeyFilter != nullptr && !aKeyFilter->MatchesBuffer(image)) return false;
  if (aFilter == nullptr) return true;
  // The record engine applies the record filter and calls back only for a record that passes.
  bool passed = false;
  const TzvRefNr refNr = KeysAreRefs() ? zvBlockField<TzvRefNr>(image, 0) : LeafRefNr(aLeaf, aSlot);
  RecordEngine()->ReadRecordForIterate(
      aTrans, refNr, nullptr,
      [&passed](void*, TzvRefNr, PzvRecordBuffer) {
        passed = true;
        return TzvRecordIteratorResult::rirContinue;
      },
      nullptr, aFilter);
  return passed;
}

void TzvStaticKeyBstarTreeIndexEngine::PrepareFilters(TzvBaseFilterEngine*& aFilter, TzvBaseFilterEngine*& aKeyFilter,
                                                      const char16_t* aOperation) const {
  aFilter = ActiveFilter(aFilter);
  aKeyFilter = ActiveFilter(aKeyFilter);
  ClearTimeOut(aKeyFilter);
  if (aFilter != nullptr && RecordEngine() == nullptr)
    throw EzvStaticKeyBstarTreeIndexEngineException(zvrcCapabilityNotSupported,
                                                    u"%s requires a RecordEngine if a filter is active",
                                                    {TzvString(aOperation)});
}

// What the shared record-number code needs of this engine (zvseBstarRecNo.h).
struct TzvStaticKeyBstarTreeIndexEngine::TRecNoAdapter {
  using TPath = TzvStaticKeyBstarTreeIndexPath;
  TzvStaticKeyBstarTreeIndexEngine& Engine;

  TPath* OwnPath(TzvBaseIndexPath* aPath, const char16_t* aOperation) const {
    TPath* path = Engine.OwnPath(aPath);
    if (path == nullptr) throw ERangeError(TzvString(aOperation) + u" needs a path of this index");
    return path;
  }
  void PrepareFilters(TzvBaseFilterEngine*& aFilter, TzvBaseFilterEngine*& aKeyFilter,
                      const char16_t* aOperation) const {
    Engine.PrepareFilters(aFilter, aKeyFilter, aOperation);
  }
  // Keys live in the leaves: nothing to hold.
  int Scope(TPath*, TzvBaseTransaction*) const noexcept { return 0; }
  bool LocateBound(TzvBaseTransaction* aTrans, TPath* aPath, const TzvRangeInfo& aBound, bool aStart,
                   TzvBaseFilterEngine* aKeyFilter) const {
    return Engine.LocateBound(aTrans, aPath, aBound, aStart, aKeyFilter);
  }
  TzvBstarIndexFile File() const noexcept { return Engine.IndexFileInfo(); }
  bool MayScatter() const noexcept { return Engine.ieMayScatter; }
  const TzvBstarLayout& Layout() const noexcept { return *Engine.ieLayout; }
  bool Passes(TzvBaseTransaction* aTrans, TPath*, const uint8_t* aLeaf, int32_t aSlot, TzvBaseFilterEngine* aFilter,
              TzvBaseFilterEngine* aKeyFilter) const {
    return Engine.Passes(aTrans, aLeaf, aSlot, aFilter, aKeyFilter);
  }
  const void* EntryKey(TPath*, const uint8_t* aLeaf, int32_t aSlot) const {
    return aLeaf + Engine.ieLayout->LeafKey[static_cast<size_t>(aSlot)];
  }
  void SetPath(TPath* aPath, const TzvBstarPosition& aPos, const uint8_t* aLeaf) const {
    Engine.SetPath(aPath, aPos, aLeaf);
  }
  int32_t BuildSteps(TzvBstarBlockReader& aReader, TPath* aPath, TzvBstarStep (&aSteps)[zvcMaxBstarDepth]) const {
    return zvBstarBuildSteps(aReader, *Engine.ieLayout, TKeySource{Engine.KeyEngine(), aPath->Key, 0, 0}, aPath->RefNr,
                             aSteps);
  }
};

TzvResult TzvStaticKeyBstarTreeIndexEngine::RecNoGet(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath,
                                                     const TzvRangeInfo* aRangeStart, const TzvRangeInfo* aRangeEnd,
                                                     TzvBaseFilterEngine* aFilter, TzvBaseFilterEngine* aKeyFilter,
                                                     uint32_t& aRecNo, bool aFlipOrder) {
  TRecNoAdapter adapter{*this};
  return zvBstarRecNoGet(adapter, aTrans, aPath, aRangeStart, aRangeEnd, aFilter, aKeyFilter, aRecNo, aFlipOrder);
}

TzvResult TzvStaticKeyBstarTreeIndexEngine::RecNoSet(TzvBaseTransaction* aTrans, uint32_t aRecNo,
                                                     TzvBaseIndexPath* aPath, const TzvRangeInfo* aRangeStart,
                                                     const TzvRangeInfo* aRangeEnd, TzvBaseFilterEngine* aFilter,
                                                     TzvBaseFilterEngine* aKeyFilter, bool aFlipOrder) {
  TRecNoAdapter adapter{*this};
  return zvBstarRecNoSet(adapter, aTrans, aRecNo, aPath, aRangeStart, aRangeEnd, aFilter, aKeyFilter, aFlipOrder);
}

TzvResult TzvStaticKeyBstarTreeIndexEngine::EstimateRecordCount(TzvBaseTransaction* aTrans,
                                                                const TzvRangeInfo* aRangeStart,
                                                                const TzvRangeInfo* aRangeEnd, uint32_t& aRecordCount,
                                                                bool aFlipOrder) {
  TRecNoAdapter adapter{*this};
  return zvBstarEstimateRecordCount(adapter, aTrans, aRangeStart, aRangeEnd, aRecordCount, aFlipOrder);
}

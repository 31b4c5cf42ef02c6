/*
 * Implements B*-tree indexes whose nodes hold record RefNrs instead of keys, so comparing with an
 * entry needs the key of its record. A path supplies these keys within a TzvKeyCacheScope: from
 * the indices engine's current key, from a red-black tree ordered by RefNr, or by rebuilding them.
 * Searches, changes and walks hand a TKlSource to the shared B*-tree code, which calls back into
 * the path. A path also remembers page, slot, change counter and LSN, from which ValidateIndexPath
 * tells whether its position still holds. The cache-table variant orders equal keys by the cache
 * RefNr read from the record.
 */
#include "zvseIndexEngineKeylessBstarTree.h"

#include <cassert>
#include <cstring>
#include <functional>
#include <type_traits>

#include "zvllConst.h"
#include "zvllSysUtils.h"
#include "zvsdFilterEngine.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdTableDescriptor.h"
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

TzvRefNr KlImageRef(const uint8_t* aImage) noexcept {
  return zvBlockField<TzvRefNr>(aImage, 0);
}

// The searched key against the records the slots name, through the path's key operations. In the RefNr form the
// searched entry is (key, RefNr): a slot naming that RefNr is the entry itself, others order by key, then RefNr.
struct TKlSource {
  TzvKeylessBstarTreeIndexPath* Path;
  TzvBaseKeyEngine* Keys;
  const void* Key;
  int32_t FieldCount = 0;
  int32_t PartialLen = 0;
  bool WithRefNr = false;
  TzvRefNr RefNr = 0;
  // Cache tables: equal keys are ordered by the records' cache RefNrs, CacheRef being the searched one.
  bool ByCache = false;
  TzvRefNr CacheRef = 0;
  int32_t Compare(const uint8_t* aImage) const {
    const TzvRefNr r = KlImageRef(aImage);
    // The searched entry itself (one record has one key). On a cache table the searched cache RefNr decides, as it
    // may differ from the one the record holds.
    if (WithRefNr && !ByCache && RefNr != 0 && r == RefNr) return 0;
    TzvRefNr cacheRef = 0;
    int32_t c = Path->CompareKeyToRef(Key, FieldCount, PartialLen, r, ByCache && WithRefNr ? &cacheRef : nullptr);
    if (c == 0 && WithRefNr) c = ByCache ? zvCompareRefNr(CacheRef, cacheRef) : zvCompareRefNr(RefNr, r);
    return c;
  }
  // The key is not added to the cache for this one test. It may therefore stand in the path's
  // scratch key, which the next uncached key overwrites, so it is used up at once.
  bool ImageHasNull(const uint8_t* aImage) const {
    return Keys->KeyContainsNulls(Path->GetKeyForRef(KlImageRef(aImage), true));
  }
};

// The key filter on the rebuilt keys of leaf entries (see the static-key engine for the time-out rule).
struct TKlKeyFilter {
  TzvBaseFilterEngine* Filter;
  TzvKeylessBstarTreeIndexPath* Path;
  const TzvBstarLayout* Layout;
  bool AskTimeOut = false;
  // An entry that matches is accepted without asking about the time, so a hit is not lost to an
  // expired limit; only a rejected entry can end the search with svRejectStop. The rebuilt key
  // goes into the path's cache, where a later request for the same record finds it.
  TzvStepVerdict operator()(const uint8_t* aLeaf, int32_t aSlot) const {
    const TzvRefNr r = KlImageRef(aLeaf + Layout->LeafKey[static_cast<size_t>(aSlot)]);
    if (Filter->MatchesBuffer(Path->GetKeyForRef(r, false))) return TzvStepVerdict::svAccept;
    if (AskTimeOut && Filter->kfCheckTimeOut && Filter->kfCheckTimeOut()) return TzvStepVerdict::svRejectStop;
    return TzvStepVerdict::svReject;
  }
};

struct FreeKlObject {
  void operator()(TzvObject* aObject) const { aObject->Free(); }
};
using TKlHeader = std::unique_ptr<TzvBaseIndexHeaderAccess, FreeKlObject>;
using TKlPathHolder = std::unique_ptr<TzvBaseIndexPath, FreeKlObject>;

// An inactive filter is treated like none, so the rest of the code tests one pointer and takes its
// unfiltered route for both.
TzvBaseFilterEngine* KlActiveFilter(TzvBaseFilterEngine* aFilter) {
  return aFilter != nullptr && aFilter->Active() ? aFilter : nullptr;
}

bool KlForwardAction(TzvSearchKeyAction aAction) {
  using A = TzvSearchKeyAction;
  return aAction == A::skaGreaterEqual || aAction == A::skaGreater || aAction == A::skaAnyGreaterEqual ||
         aAction == A::skaAnyGreater;
}
bool KlBackwardAction(TzvSearchKeyAction aAction) {
  using A = TzvSearchKeyAction;
  return aAction == A::skaSmallerEqual || aAction == A::skaSmaller || aAction == A::skaAnySmallerEqual ||
         aAction == A::skaAnySmaller;
}

template <class TReader>
TzvBstarSearchResult KlSearch(TReader& aReader, const TzvBstarLayout& aLayout, const TKlSource& aSource,
                              const TzvBstarSearchOptions& aOptions, TzvBaseFilterEngine* aFilter) {
  if (aFilter == nullptr) return zvBstarSearchKey(aReader, aLayout, aSource, aOptions, TzvAcceptAll());
  return zvBstarSearchKey(aReader, aLayout, aSource, aOptions, TKlKeyFilter{aFilter, aSource.Path, &aLayout});
}

// Insertion into a keyless tree: the descent always in the RefNr form; conflicts of a unique index (and of one
// allowing duplicates only with NULLs) also looked for in the neighbouring leaves, since an equal key may sit across
// a leaf edge; with duplicates only the very same (key, RefNr) conflicts.
template <class TStore>
TzvBstarInsertResult zvKeylessInsert(TStore& aStore, const TzvBstarLayout& aLayout, const TKlSource& aKeyOnly,
                                     const TKlSource& aWithRefNr, TzvBstarDupRule aRule, bool aKeyHasNull,
                                     TzvRefNr aRefNr) {
  // Returned as it is wherever a conflict turns up. Up to the first aStore.Write the nodes of an
  // existing tree are only read, so a refused key leaves the tree unchanged.
  TzvBstarInsertResult result;
  const int64_t root = aStore.Root();
  if (root < 0) {
    TzvBlockNumber number = 0;
    uint8_t* leaf = aStore.NewNode(true, number);
    // The first entry goes in the middle so that the leaf has free slots on both sides; with
    // MaxLeaf 500 it takes slot 250.
    const int32_t slot = aLayout.MaxLeaf / 2;
    zvSetIbhFirstSlot(leaf, static_cast<uint16_t>(slot));
    zvSetIbhKeyCount(leaf, 1);
    zvLeafWriteEntry(leaf, aLayout, slot, &aRefNr, 8, aRefNr);
    aStore.SetRoot(number);
    return {true, number, slot, leaf};
  }
  TzvBlockNumber blocks[zvcMaxBstarDepth];
  int32_t items[zvcMaxBstarDepth];
  TzvBlockNumber current = static_cast<TzvBlockNumber>(root);
  int32_t depth = 0;
  const uint8_t* node = aStore.Read(current);
  while (!zvIsLeafNode(node)) {
    // The last level is kept for the leaf: with a limit of 32, a 32nd internal node is refused, so
    // blocks and items cannot be overrun. The test also ends a descent whose child pointers run in
    // a circle.
    if (depth >= zvcMaxBstarDepth - 1) throw ERangeError(u"Index tree deeper than 32 levels");
    const TzvNodeSearchResult r = zvSearchInternal(node, aLayout, TzvNodeSearchMode::nsmExact, aWithRefNr, aRefNr);
    // The node and the pointer taken at each level are noted, because a split has to insert its
    // separator at just that place on the way back up.
    blocks[depth] = current;
    items[depth] = r.Slot;
    ++depth;
    current = static_cast<TzvBlockNumber>(zvChildPointer(node, aLayout, r.Slot));
    node = aStore.Read(current);
  }
  // The insertion slot comes from the RefNr form; the conflict search from the rule.
  const TzvNodeSearchResult place = zvSearchLeaf(node, aLayout, TzvNodeSearchMode::nsmExact, aWithRefNr, aRefNr);
  if (place.Found) return result;
  if (aRule != TzvBstarDupRule::bdrPairs) {
    // The searches below use aKeyOnly, which ignores RefNrs, so an equal key of another record
    // counts as a conflict. bdrPairs does not come here, since it allows equal keys of different
    // records.
    const TzvNodeSearchMode mode =
        aRule == TzvBstarDupRule::bdrUnique ? TzvNodeSearchMode::nsmExact : TzvNodeSearchMode::nsmConflict;
    if (aRule == TzvBstarDupRule::bdrNullOnly && aKeyHasNull) {
      // a key with a NULL field never conflicts
    } else {
      if (zvSearchLeaf(node, aLayout, mode, aKeyOnly, aRefNr).Found) return result;
      int32_t neighbour = -1;
      // Only a slot at an edge of the leaf can have its neighbour in another leaf. With first slot
      // 10 and 5 keys, slot 10 looks in the previous leaf, slot 15 in the next one and slot 12 in
      // none, as the entries on both sides of it were searched above. A link of -1 means there is
      // no such leaf.
      if (place.Slot == zvIbhFirstSlot(node))
        neighbour = zvIbhPrevLeaf(node);
      else if (place.Slot == zvIbhFirstSlot(node) + zvIbhKeyCount(node))
        neighbour = zvIbhNextLeaf(node);
      if (neighbour >= 0 &&
          zvSearchLeaf(aStore.Read(static_cast<TzvBlockNumber>(neighbour)), aLayout, mode, aKeyOnly, aRefNr).Found)
        return result;
    }
  }

  uint8_t* leaf = aStore.Write(current);
  result.Inserted = true;
  if (zvIbhKeyCount(leaf) < aLayout.MaxLeaf) {
    result.Leaf = current;
    result.Slot = zvLeafOpenSlot(leaf, aLayout, place.Slot);
    result.Node = leaf;
    zvLeafWriteEntry(leaf, aLayout, result.Slot, &aRefNr, 8, aRefNr);
    return result;
  }
  TzvBlockNumber rightNumber = 0;
  uint8_t* right = aStore.NewNode(true, rightNumber);
  const TzvLeafSplitTarget target = zvLeafSplit(leaf, current, right, rightNumber, aLayout, place.Slot);
  // The leaf that followed the old one must point back to the new right leaf. Without this a
  // backward step from it would go to the left half and pass over the entries moved right. The
  // link is negative when the split leaf was the last.
  if (zvIbhNextLeaf(right) >= 0)
    zvSetIbhPrevLeaf(aStore.Write(static_cast<TzvBlockNumber>(zvIbhNextLeaf(right))),
                     static_cast<int32_t>(rightNumber));
  result.Leaf = target.Right ? rightNumber : current;
  result.Slot = target.Slot;
  result.Node = target.Right ? right : leaf;
  zvLeafWriteEntry(target.Right ? right : leaf, aLayout, target.Slot, &aRefNr, 8, aRefNr);

  uint8_t* scratch = aStore.Scratch();
  uint8_t* separator = aStore.TempKey();
  // The separator is the last entry of the left leaf, read after the new entry has been written,
  // so that a new entry landing in the last left slot becomes the separator itself. It is copied
  // out because the loop carries it up from level to level.
  const int32_t leftLast = zvIbhFirstSlot(leaf) + zvIbhKeyCount(leaf) - 1;
  std::memcpy(separator, leaf + aLayout.LeafKey[leftLast], aLayout.NodeKeyLength);
  TzvBlockNumber leftNode = current;
  TzvBlockNumber rightNode = rightNumber;
  // Runs from the leaf's parent towards the root and ends at the first node with room. With depth
  // 2 and a full lower parent, d=1 splits that parent, and d=0 inserts the new separator in the
  // root and returns.
  for (int32_t d = depth - 1; d >= 0; --d) {
    uint8_t* parent = aStore.Write(blocks[d]);
    if (zvIbhKeyCount(parent) < aLayout.MaxInternal) {
      zvInternalInsert(parent, aLayout, items[d], separator, static_cast<int32_t>(rightNode));
      return result;
    }
    TzvBlockNumber newNumber = 0;
    uint8_t* sibling = aStore.NewNode(false, newNumber);
    // The separator buffer is input and output at once: it brings the one to insert and leaves
    // with the one for the next level up, where the sibling is linked as the right child.
    zvInternalSplit(parent, sibling, aLayout, items[d], separator, static_cast<int32_t>(rightNode), scratch, separator);
    leftNode = blocks[d];
    rightNode = newNumber;
  }
  // Reached when the old root itself was split, also when it was a lone leaf and the loop had
  // nothing to do. The new root gets one key between two children, which meets zvVerifyNode's rule
  // that an internal node has at least one key.
  TzvBlockNumber rootNumber = 0;
  uint8_t* newRoot = aStore.NewNode(false, rootNumber);
  zvSetBlockField(newRoot, aLayout.TreePointer[0], static_cast<int32_t>(leftNode));
  std::memcpy(newRoot + aLayout.InternalKey[0], separator, aLayout.NodeKeyLength);
  zvSetBlockField(newRoot, aLayout.TreePointer[1], static_cast<int32_t>(rightNode));
  zvSetIbhKeyCount(newRoot, 1);
  aStore.SetRoot(rootNumber);
  return result;
}

// Holds the transaction's current level for a walk.
struct TKlLevelLock {
  // Locks only a transaction that has an open level. Otherwise Trans stays null, and the
  // destructor uses that to skip an Unlock that would have no matching Lock.
  explicit TKlLevelLock(TzvBaseTransaction* aTrans)
      : Trans(aTrans != nullptr && aTrans->btTransLevelsTail != nullptr ? aTrans : nullptr) {
    if (Trans != nullptr) Trans->Lock();
  }
  ~TKlLevelLock() {
    if (Trans != nullptr) Trans->Unlock();
  }
  TKlLevelLock(const TKlLevelLock&) = delete;
  TKlLevelLock& operator=(const TKlLevelLock&) = delete;
  TzvBaseTransaction* Trans;
};

struct TKlDeadlineHook {
  void operator()() const { zvCheckRemainingTime(); }
};

// Reads a record for the key operations: the cookie carries the target key, the iterator builds it.
struct TKlBuildCookie {
  TzvBaseKeyEngine* Keys;
  void* Target;
  TzvRefNr* CacheRefNr;
  int32_t RefNrOffset;
};

TzvRecordIteratorResult KlBuildIterator(void* aCookie, TzvRefNr aRefNr, PzvRecordBuffer aRecord) {
  auto* c = static_cast<TKlBuildCookie*>(aCookie);
  if (c->CacheRefNr != nullptr && c->RefNrOffset >= 0 && aRecord != nullptr)
    std::memcpy(c->CacheRefNr, aRecord + c->RefNrOffset, sizeof(TzvRefNr));
  // A build that fails is reported as rirStop, which BuildKeyFromRecord turns into false; the key
  // engine's own error code does not travel further.
  return c->Keys->BuildKey(aRecord, static_cast<PzvKeyBuffer>(c->Target), aRefNr, true) != 0
             ? TzvRecordIteratorResult::rirStop
             : TzvRecordIteratorResult::rirContinue;
}

// One iterator object for every key build: no allocation per comparison.
const TzvRecordIterator& KlBuildIteratorObject() {
  static const TzvRecordIterator iterator(&KlBuildIterator);
  return iterator;
}

} // namespace

// ---- key cache
// -------------------------------------------------------------------------------------------------------

template <class TNode> const TzvMemoryPool& TzvKeyCacheT<TNode>::NodePool() {
  // One pool per node size, for every cache of the process.
  static const TzvMemoryPool pool = zvGetPool(sizeof(TNode));
  return pool;
}

// Finds the node for a RefNr in a red-black tree ordered by RefNr. A missing one gives null with
// aDontCreate; otherwise a node without a key is linked in and the tree rebalanced, and GetKeyIn
// fills in the key. Nodes keep their address through rotations, which only change links.
template <class TNode> TNode* TzvKeyCacheT<TNode>::GetNodeForRef(TzvRefNr aRefNr, bool aDontCreate) {
  TNode* parent = nullptr;
  TNode* n = kcRoot;
  while (n != nullptr) {
    if (n->cnKeyRef > aRefNr)
      n = (parent = n)->cnLeft;
    else if (n->cnKeyRef < aRefNr)
      n = (parent = n)->cnRight;
    else
      return n;
  }
  if (aDontCreate) return nullptr;
  auto* created = static_cast<TNode*>(NodePool().Alloc());
  *created = TNode{};
  created->cnKeyRef = aRefNr;
  created->cnParent = parent;
  ++kcCount;
  if (parent == nullptr)
    kcRoot = created;
  else if (aRefNr < parent->cnKeyRef)
    parent->cnLeft = created;
  else
    parent->cnRight = created;
  TNode* x = created;
  // Only x and its parent can both be red, which the tree forbids. A red parent is not the root,
  // since the root is black after each insertion, so the grandparent used below exists.
  while (x != kcRoot && !x->cnParent->cnIsBlack) {
    TNode* p = x->cnParent;
    TNode* g = p->cnParent;
    if (p == g->cnLeft) {
      TNode* u = g->cnRight;
      // With a red uncle, recolouring is enough, and the conflict may reappear two levels up at
      // the grandparent. A missing uncle counts as black and leads to the rotations.
      if (u != nullptr && !u->cnIsBlack) {
        p->cnIsBlack = true;
        u->cnIsBlack = true;
        g->cnIsBlack = false;
        x = g;
      } else {
        // An inner grandchild is first turned into an outer one, because the rotation at the
        // grandparent resolves only a straight line of two red nodes.
        if (x == p->cnRight) {
          x = p;
          RotateLeft(x);
        }
        x->cnParent->cnIsBlack = true;
        g->cnIsBlack = false;
        RotateRight(g);
      }
    } else {
      // The mirror image. Adding 10, 20 and 30 in turn ends here: 20 is red and 10 has no left
      // child, so 20 turns black, 10 red, and RotateLeft(10) makes 20 the root over 10 and 30.
      TNode* u = g->cnLeft;
      if (u != nullptr && !u->cnIsBlack) {
        p->cnIsBlack = true;
        u->cnIsBlack = true;
        g->cnIsBlack = false;
        x = g;
      } else {
        if (x == p->cnLeft) {
          x = p;
          RotateRight(x);
        }
        x->cnParent->cnIsBlack = true;
        g->cnIsBlack = false;
        RotateLeft(g);
      }
    }
  }
  // Recolouring can carry red up to the root; a black root is what the loop relies on next time.
  kcRoot->cnIsBlack = true;
  return created;
}

// The right child takes aNode's place and aNode becomes its left child. The child's former left
// subtree moves under aNode, which keeps the order, as its RefNrs lie between the two. The right
// child must exist, and kcRoot is updated when aNode had no parent.
template <class TNode> void TzvKeyCacheT<TNode>::RotateLeft(TNode* aNode) {
  TNode* y = aNode->cnRight;
  aNode->cnRight = y->cnLeft;
  if (y->cnLeft != nullptr) y->cnLeft->cnParent = aNode;
  y->cnParent = aNode->cnParent;
  if (aNode->cnParent == nullptr)
    kcRoot = y;
  else if (aNode == aNode->cnParent->cnLeft)
    aNode->cnParent->cnLeft = y;
  else
    aNode->cnParent->cnRight = y;
  y->cnLeft = aNode;
  aNode->cnParent = y;
}

template <class TNode> void TzvKeyCacheT<TNode>::RotateRight(TNode* aNode) {
  TNode* y = aNode->cnLeft;
  aNode->cnLeft = y->cnRight;
  if (y->cnRight != nullptr) y->cnRight->cnParent = aNode;
  y->cnParent = aNode->cnParent;
  if (aNode->cnParent == nullptr)
    kcRoot = y;
  else if (aNode == aNode->cnParent->cnRight)
    aNode->cnParent->cnRight = y;
  else
    aNode->cnParent->cnLeft = y;
  y->cnRight = aNode;
  aNode->cnParent = y;
}

template <class TNode> void TzvKeyCacheT<TNode>::ClearNode(TNode*& aLink) {
  if (aLink == nullptr) return;
  // Children go first, because their links lie in the node that is disposed of below. The tree is
  // balanced, so the recursion stays shallow, at most about twice the binary logarithm of the node
  // count.
  ClearNode(aLink->cnLeft);
  ClearNode(aLink->cnRight);
  if (aLink->cnKey != nullptr) {
    if (kcKeyEngine == nullptr) throw EAssertionFailed(TzvString(u"Key cache without a key engine"));
    kcKeyEngine->FreeKey(aLink->cnKey);
  }
  NodePool().Dispose(aLink);
  --kcCount;
}

template class TzvKeyCacheT<TzvCacheNode>;
template class TzvKeyCacheT<TzvCacheKeylessCacheNode>;

// ---- path
// ------------------------------------------------------------------------------------------------------------

TzvKeylessBstarTreeIndexPath::TzvKeylessBstarTreeIndexPath(TzvKeylessBstarTreeIndexEngine* aIndexEngine)
    : TzvBaseIndexPath(aIndexEngine), bpipWithCacheRefs(aIndexEngine->ByCacheRefNr()),
      bpipRefNrOffset(aIndexEngine->CacheRefNrOffset()), bpipKeyEngine(aIndexEngine->KeyEngine()),
      bpipRecordEngine(aIndexEngine->RecordEngine()), bpipIndicesEngine(aIndexEngine->IndicesEngine()) {
  bpipTempKey = bpipKeyEngine->AllocKey();
}

// Cached keys, the scratch key and the record buffer go back to the key engine and record engine
// that supplied them, so both engines must outlive the path.
TzvKeylessBstarTreeIndexPath::~TzvKeylessBstarTreeIndexPath() {
  bpipCache.reset();
  bpipCacheWithRefs.reset();
  bpipKeyEngine->FreeKey(bpipTempKey);
  if (bpipRecordBuffer != nullptr) bpipRecordEngine->RecordAllocator().Dispose(bpipRecordBuffer);
}

void TzvKeylessBstarTreeIndexPath::Assign(TzvPersistent* aSource) {
  TzvBaseIndexPath::Assign(aSource);
  // A path of another class passes on only its base part. Cached keys, the bound transaction and
  // the scope count are not copied, as they belong to the scope open on the other path.
  if (auto* other = dynamic_cast<TzvKeylessBstarTreeIndexPath*>(aSource)) {
    Page = other->Page;
    Item = other->Item;
    Counter = other->Counter;
    LSN = other->LSN;
  }
}

void TzvKeylessBstarTreeIndexPath::Clear() {
  TzvBaseIndexPath::Clear();
  Page = 0;
  Item = 0;
  Counter = 0;
  LSN = 0;
}

// Scopes nest: only the outermost binds the transaction, and an inner one must name the same,
// because the cached keys show the records as that transaction reads them. For example, Step opens
// a scope, and ValidateIndexPath, called from it, opens a second, raising the count to 2.
void TzvKeylessBstarTreeIndexPath::BeginKeyCache(TzvBaseTransaction* aTrans) {
  if (bpipCacheCount < 0) throw EAssertionFailed(TzvString(u"Key-cache scope count below zero"));
  if (bpipCacheCount == 0) {
    if (bpipTrans != nullptr) throw EAssertionFailed(TzvString(u"Key-cache scope bound without being open"));
    bpipTrans = aTrans;
  } else if (aTrans != bpipTrans) {
    throw EAssertionFailed(TzvString(u"Key-cache scope entered with another transaction"));
  }
  // The path uses one of two kinds of cache and creates it on first use. Like the record buffer,
  // the cache object outlives the scope and serves the next one.
  if (bpipWithCacheRefs && !bpipCacheWithRefs)
    bpipCacheWithRefs = std::make_unique<TzvCacheKeylessBstarTreeIndexKeyCache>(bpipKeyEngine);
  else if (!bpipWithCacheRefs && !bpipCache)
    bpipCache = std::make_unique<TzvKeylessBstarTreeIndexKeyCache>(bpipKeyEngine);
  if (bpipRecordBuffer == nullptr)
    bpipRecordBuffer = static_cast<PzvRecordBuffer>(bpipRecordEngine->RecordAllocator().Alloc());
  ++bpipCacheCount;
}

void TzvKeylessBstarTreeIndexPath::EndKeyCache() {
  if (bpipCacheCount <= 0) {
    // Destructors must not throw: the count is only ever unbalanced by a programming error.
    assert(false && "key-cache scope closed more often than opened");
    return;
  }
  if (--bpipCacheCount == 0) {
    // Cached keys belong to the transaction and the time of the scope, so none may be carried into
    // the next one.
    bpipTrans = nullptr;
    ClearCache();
  }
}

// Pointers that GetKeyForRef handed out from the cache are dead after this; a key needed longer
// has to be copied first.
void TzvKeylessBstarTreeIndexPath::ClearCache() {
  if (bpipCache) bpipCache->Clear();
  if (bpipCacheWithRefs) bpipCacheWithRefs->Clear();
}

void TzvKeylessBstarTreeIndexPath::RequireScope() const {
  if (bpipCacheCount <= 0 || (!bpipCache && !bpipCacheWithRefs))
    throw EAssertionFailed(TzvString(u"Key operation outside a key-cache scope"));
}

// The indices engine may hold the key of a current record. It is used only for the same
// transaction and the same RefNr, and saves reading the record. CompareKeyToRef and GetKeyForRef
// ask here first, so this key takes precedence over a cached one.
const void* TzvKeylessBstarTreeIndexPath::PublishedKey(TzvRefNr aRefNr, TzvRefNr* aCacheRefNr) const noexcept {
  if (bpipIndicesEngine != nullptr && bpipIndicesEngine->CurrentTrans() == bpipTrans &&
      bpipIndicesEngine->CurrentRefNr() == aRefNr && bpipIndicesEngine->CurrentKey() != nullptr) {
    if (aCacheRefNr != nullptr) *aCacheRefNr = bpipIndicesEngine->CurrentCacheRefNr();
    return bpipIndicesEngine->CurrentKey();
  }
  return nullptr;
}

// Reads the record in the bound transaction and builds its key in the callback, while the record
// is at hand. False means that the callback could not build it. Both counters go up before the
// read, so they count attempts.
bool TzvKeylessBstarTreeIndexPath::BuildKeyFromRecord(TzvRefNr aRefNr, void* aKey, TzvRefNr* aCacheRefNr) {
  TKlBuildCookie cookie{bpipKeyEngine, aKey, aCacheRefNr, bpipRefNrOffset};
  ++bpipKeysBuilt;
  ++bpipRecordReads;
  return bpipRecordEngine->ReadRecordForIterate(bpipTrans, aRefNr, &bpipRecordBuffer, KlBuildIteratorObject(), &cookie,
                                                nullptr) != TzvRecordIteratorResult::rirStop;
}

namespace {
[[noreturn]] void KlRaiseKeyNotBuilt() {
  throw EzvBaseException(zvrcExceptionWithoutCode, u"The key of an index entry could not be built");
}
} // namespace

// Takes the record's key from the published key, the cache or the record, in that order. The last
// way overwrites the path's scratch key, so aKey must not point to it, or the record's key would
// be compared with itself. No new cache node is made, which keeps a descent from storing a key for
// each slot it touches.
int32_t TzvKeylessBstarTreeIndexPath::CompareKeyToRef(const void* aKey, int32_t aFieldCount, int32_t aPartialLen,
                                                      TzvRefNr aRefNr, TzvRefNr* aCacheRefNr) {
  RequireScope();
  if (const void* published = PublishedKey(aRefNr, aCacheRefNr))
    return bpipKeyEngine->CompareKey(aKey, published, aFieldCount, aPartialLen);
  const bool cached = bpipWithCacheRefs ? bpipCacheWithRefs->GetNodeForRef(aRefNr, true) != nullptr
                                        : bpipCache->GetNodeForRef(aRefNr, true) != nullptr;
  if (cached) return bpipKeyEngine->CompareKey(aKey, GetKeyForRef(aRefNr, true, aCacheRefNr), aFieldCount, aPartialLen);
  // Not cached: compare against the record through the path's scratch key, storing nothing.
  if (!BuildKeyFromRecord(aRefNr, bpipTempKey, aCacheRefNr)) KlRaiseKeyNotBuilt();
  return bpipKeyEngine->CompareKey(aKey, bpipTempKey, aFieldCount, aPartialLen);
}

// Returns the key of the cache node, which lasts until the cache is cleared, or, with aDontCreate
// and no node, the scratch key, which lasts until the next uncached build. aDontCreate bars only a
// new node: an existing one without a key is still filled.
template <class TCache>
const void* TzvKeylessBstarTreeIndexPath::GetKeyIn(TCache& aCache, TzvRefNr aRefNr, bool aDontCreate,
                                                   TzvRefNr* aCacheRefNr) {
  auto* node = aCache.GetNodeForRef(aRefNr, aDontCreate);
  if (node == nullptr) {
    if (!BuildKeyFromRecord(aRefNr, bpipTempKey, aCacheRefNr)) KlRaiseKeyNotBuilt();
    return bpipTempKey;
  }
  constexpr bool withRefs = std::is_same_v<TCache, TzvCacheKeylessBstarTreeIndexKeyCache>;
  if (node->cnKey == nullptr) {
    PzvKeyBuffer key = bpipKeyEngine->AllocKey();
    TzvRefNr cacheRefNr = 0;
    bool built = false;
    // The key is attached to the node only after a successful build. On failure it is freed and
    // the node keeps a null key, so the next request tries again.
    try {
      built = BuildKeyFromRecord(aRefNr, key, withRefs ? &cacheRefNr : nullptr);
    } catch (...) {
      bpipKeyEngine->FreeKey(key);
      throw;
    }
    if (!built) {
      bpipKeyEngine->FreeKey(key);
      KlRaiseKeyNotBuilt();
    }
    node->cnKey = key;
    if constexpr (withRefs) node->cnCacheKeyRef = cacheRefNr;
  }
  // The field cnCacheKeyRef is used only with the cache that carries cache RefNrs, so the choice
  // is made at compile time.
  if constexpr (withRefs) {
    if (aCacheRefNr != nullptr) *aCacheRefNr = node->cnCacheKeyRef;
  }
  return node->cnKey;
}

const void* TzvKeylessBstarTreeIndexPath::GetKeyForRef(TzvRefNr aRefNr, bool aDontCreate, TzvRefNr* aCacheRefNr) {
  RequireScope();
  if (const void* published = PublishedKey(aRefNr, aCacheRefNr)) return published;
  return bpipWithCacheRefs ? GetKeyIn(*bpipCacheWithRefs, aRefNr, aDontCreate, aCacheRefNr)
                           : GetKeyIn(*bpipCache, aRefNr, aDontCreate, aCacheRefNr);
}

void TzvKeylessBstarTreeIndexPath::CopyKeyForRef(TzvRefNr aRefNr, void* aTarget, TzvRefNr* aCacheRefNr) {
  bpipKeyEngine->CopyKey(GetKeyForRef(aRefNr, false, aCacheRefNr), aTarget);
}

// ---- engine
// ----------------------------------------------------------------------------------------------------------

struct TzvKeylessBstarTreeIndexEngine::TChangeGuard {
#ifndef NDEBUG
  // Debug builds count the changes running on one engine. fetch_add returns the count before it,
  // so the first change sees 0, and one starting meanwhile sees 1 and trips the assertion. Changes
  // share the engine's release list, scratch and insert key, so they must not overlap.
  explicit TChangeGuard(TzvKeylessBstarTreeIndexEngine& aEngine) : Count(aEngine.ieChanging) {
    const int overlapping = Count.fetch_add(1);
    assert(overlapping == 0 && "overlapping changes of one index");
    (void)overlapping;
  }
  ~TChangeGuard() {
    --Count;
  }
  std::atomic<int>& Count;
#else
  explicit TChangeGuard(TzvKeylessBstarTreeIndexEngine&) {}
#endif
};

ZV_DEFINE_CLASSINFO(TzvKeylessBstarTreeIndexEngine, TzvBaseIndexEngine::TClassInfo,
                    (u"TzvKeylessBstarTreeIndexEngine", &TzvBaseIndexEngine::zvClassInfo,
                     &TzvKeylessBstarTreeIndexEngine::Make, &TzvKeylessBstarTreeIndexEngine::CheckValidDescriptor));

void TzvKeylessBstarTreeIndexEngine::CheckValidDescriptor(TzvObject* aDescriptor) {
  TzvBaseIndexEngine::CheckValidDescriptor(aDescriptor);
}

TzvKeylessBstarTreeIndexEngine::TzvKeylessBstarTreeIndexEngine(TzvBaseIndicesEngine* aIndicesEngine,
                                                               TzvBaseKeyEngine* aKeyEngine,
                                                               TzvIndexDescriptor* aIndexDescriptor)
    : TzvBaseIndexEngine(aIndicesEngine, aKeyEngine, aIndexDescriptor) {
  const TzvString className(u"TzvKeylessBstarTreeIndexEngine");
  ieRecordEngine = aIndicesEngine != nullptr ? aIndicesEngine->RecordEngine() : nullptr;
  if (ieRecordEngine == nullptr)
    throw EzvKeylessBstarTreeIndexEngineException(zvrcCapabilityNotSupported, u"%s requires a RecordEngine",
                                                  {className});
  if (aIndicesEngine->IsCache())
    throw EzvKeylessBstarTreeIndexEngineException(zvrcCapabilityNotSupported, u"%s is not supported for cache tables",
                                                  {className});
  InitLayout();
}

// Passes its arguments to the base class and nothing more. The derived constructor makes its own
// checks and must then call InitLayout, without which there is neither a record engine nor a
// layout.
TzvKeylessBstarTreeIndexEngine::TzvKeylessBstarTreeIndexEngine(TzvBaseIndicesEngine* aIndicesEngine,
                                                               TzvBaseKeyEngine* aKeyEngine,
                                                               TzvIndexDescriptor* aIndexDescriptor, TForCacheTables)
    : TzvBaseIndexEngine(aIndicesEngine, aKeyEngine, aIndexDescriptor) {}

void TzvKeylessBstarTreeIndexEngine::InitLayout() {
  ieRecordEngine = IndicesEngine()->RecordEngine();
  ieOwnerID = IndicesEngine()->ID();
  const uint32_t usable = bieIndexFile != nullptr ? bieIndexFile->fiBlockSizeBytes() : 4096;
  // Slots are RefNrs: 8-byte leaf entries, 12-byte internal pairs, whatever the key.
  ieLayout = std::make_unique<TzvBstarLayout>(usable, 8, false, true);
  // First slot and key count are 16-bit header fields, so they could not describe a node with more
  // than 65535 slots.
  if (ieLayout->MaxLeaf > 65535 || ieLayout->MaxInternal > 65535)
    throw ERangeError(u"Index block too large for the node capacities");
  ieTempInsertKey.resize(ieLayout->NodeKeyLength);
}

TzvKeylessBstarTreeIndexEngine::~TzvKeylessBstarTreeIndexEngine() = default;

TzvBaseIndexEngine* TzvKeylessBstarTreeIndexEngine::Make(TzvBaseIndicesEngine* aIndicesEngine,
                                                         TzvBaseKeyEngine* aKeyEngine,
                                                         TzvIndexDescriptor* aIndexDescriptor) {
  return new TzvKeylessBstarTreeIndexEngine(aIndicesEngine, aKeyEngine, aIndexDescriptor);
}

TzvBaseIndexPath* TzvKeylessBstarTreeIndexEngine::CreateIndexPath() {
  return new TzvKeylessBstarTreeIndexPath(this);
}

TzvKeylessBstarTreeIndexPath* TzvKeylessBstarTreeIndexEngine::OwnPath(TzvBaseIndexPath* aPath) const {
  // A path made by another engine is refused as well, since its page and slot refer to another
  // tree. What null leads to is up to the caller: FindKey throws, InsertKey makes a path of its
  // own and ValidateIndexPath returns.
  if (aPath == nullptr || aPath->IndexEngine() != this) return nullptr;
  return dynamic_cast<TzvKeylessBstarTreeIndexPath*>(aPath);
}

void TzvKeylessBstarTreeIndexEngine::SetPath(TzvKeylessBstarTreeIndexPath* aPath, const TzvBstarPosition& aPos,
                                             const uint8_t* aLeaf) {
  aPath->Position = aPos.Position;
  aPath->Deleted = false;
  aPath->Page = aPos.Page;
  aPath->Item = aPos.Item;
  if (aLeaf == nullptr) return;
  aPath->Counter = zvIbhChangeCounter(aLeaf);
  aPath->LSN = zvBlockLSN(aLeaf);
  // Between two entries only the stamps are taken, as no slot's key belongs to such a position;
  // FindKey then stores the searched key itself.
  if (aPos.Position != TzvIndexPathPosition::ippOnKey) return;
  const TzvRefNr refNr = KlImageRef(aLeaf + ieLayout->LeafKey[static_cast<size_t>(aPos.Item)]);
  TzvRefNr cacheRefNr = 0;
  // The key comes from the record and is copied into the path's own buffer, so this needs an open
  // key-cache scope.
  aPath->CopyKeyForRef(refNr, aPath->Key, ieByCacheRefNr ? &cacheRefNr : nullptr);
  aPath->KeyValid = true;
  aPath->RefNr = refNr;
  if (ieByCacheRefNr) aPath->CacheRefNr = cacheRefNr;
}

// Looks up the root, searches the tree with the key in a TKlSource and places the path at the
// result. True does not promise an entry: on an empty tree the greater and smaller actions return
// true with the path at Eof or Bof, which is why Walk also asks whether the path is on a key.
bool TzvKeylessBstarTreeIndexEngine::FindKey(TzvBaseTransaction* aTrans, const void* aKey, int32_t aFieldCount,
                                             int32_t aPartialLen, TzvRefNr aRefNr, TzvBaseIndexPath* aPath,
                                             TzvSearchKeyAction aAction, TzvBaseFilterEngine* aKeyFilter) {
  TzvKeylessBstarTreeIndexPath* path = OwnPath(aPath);
  if (path == nullptr) throw EAssertionFailed(TzvString(u"FindKey needs a path of this index"));
  aKeyFilter = KlActiveFilter(aKeyFilter);
  // The entries equal to the first characters of a collated text field lie scattered: a walk finds the first, last
  // or any of them. Without one the search below answers and places the path.
  if (ieMayScatter && zvBstarSearchesScattered(KeyEngine(), aKey, aFieldCount, aPartialLen, aAction) &&
      zvBstarFindScattered(*this, aTrans, aKey, aFieldCount, aPartialLen, path,
                           aAction == TzvSearchKeyAction::skaEqualLast, aKeyFilter))
    return true;
  TKlHeader header(CreateIndexHeaderAccess(aTrans, false, false, aFieldCount, aPartialLen));
  const int64_t root = zvBstarRoot(header.get());
  if (root < 0) {
    if (KlForwardAction(aAction)) {
      path->SetToEof();
      return true;
    }
    if (KlBackwardAction(aAction)) {
      path->SetToBof();
      return true;
    }
    return false;
  }
  const TzvKeyCacheScope scope(path, aTrans);
  const bool wholeKey = aFieldCount == 0 && aPartialLen == 0;
  // With duplicates a RefNr names one entry: the search runs in the (key, RefNr) form (on a cache table the
  // (key, cache RefNr) form, with the cache RefNr of that record).
  const bool exact = Dups() && aRefNr != 0 && wholeKey;
  TzvBstarSearchOptions options;
  options.Action = aAction;
  // Tells the search that more than one entry can compare equal. A unique index searched with the
  // whole key gives false; the same index searched with the first of two fields gives true, as
  // does an index with duplicates when no RefNr is given.
  options.Several = !exact && (Dups() || !wholeKey);
  options.RefNr = aRefNr;
  TKlSource source{path, KeyEngine(), aKey, aFieldCount, aPartialLen};
  try {
    if (exact) {
      source.WithRefNr = true;
      source.RefNr = aRefNr;
      source.ByCache = ieByCacheRefNr;
      if (ieByCacheRefNr) source.CacheRef = ReadCacheRefNr(aTrans, path, aRefNr);
    }
    TzvBstarBlockReader reader(IndexFileInfo(), aTrans, root);
    const TzvBstarSearchResult result = KlSearch(reader, *ieLayout, source, options, aKeyFilter);
    const TzvBstarPosition& pos = result.Pos;
    const bool inLeaf = pos.Position == TzvIndexPathPosition::ippOnKey ||
                        pos.Position == TzvIndexPathPosition::ippOnCrackBefore ||
                        pos.Position == TzvIndexPathPosition::ippOnCrackAfter;
    SetPath(path, pos, inLeaf ? reader.Get(pos.Page) : nullptr);
    // No entry stands at a crack, so the path keeps the searched key. It counts as valid only if
    // it was a whole key, because ValidateIndexPath compares all fields when it looks for the
    // place again.
    if (inLeaf && pos.Position != TzvIndexPathPosition::ippOnKey) {
      KeyEngine()->CopyKey(aKey, path->Key);
      path->KeyValid = wholeKey;
      path->RefNr = aRefNr;
    }
    return result.Answer;
  } catch (...) {
    // A failed search leaves the path at an edge rather than with part of a new position: Eof for
    // the searches that look forward and for skaEqualLast, Bof for the others.
    if (KlForwardAction(aAction) || aAction == TzvSearchKeyAction::skaEqualLast)
      path->SetToEof();
    else
      path->SetToBof();
    throw;
  }
}

bool TzvKeylessBstarTreeIndexEngine::InsertKey(TzvBaseTransaction* aTrans, const void* aKey, TzvRefNr aRefNr,
                                               TzvRefNr aCacheRefNr, TzvBaseIndexPath* aPath) {
  const TChangeGuard guard(*this);
  TzvKeylessBstarTreeIndexPath* given = OwnPath(aPath);
  // Key operations need a path even when the caller passes none. It is declared ahead of the scope
  // opened on it, so the scope closes first.
  TKlPathHolder temporary;
  TzvKeylessBstarTreeIndexPath* path = given;
  if (path == nullptr) {
    temporary.reset(CreateIndexPath());
    path = static_cast<TzvKeylessBstarTreeIndexPath*>(temporary.get());
  }
  if (given != nullptr) given->Clear();
  TKlHeader header(CreateIndexHeaderAccess(aTrans, true, true, 0, 0));
  // Two flags give three rules: no duplicates, duplicates only for keys with a NULL field, or
  // duplicates freely as long as the pair of key and RefNr is new.
  const TzvBstarDupRule rule = !Dups()          ? TzvBstarDupRule::bdrUnique
                               : DupsNullOnly() ? TzvBstarDupRule::bdrNullOnly
                                                : TzvBstarDupRule::bdrPairs;
  TzvBstarInsertResult r;
  try {
    const TzvKeyCacheScope scope(path, aTrans);
    TzvBstarBlockStore store(IndexFileInfo(), header.get(), ieReleaseList, ieScratch, ieTempInsertKey);
    const TKlSource keyOnly{path, KeyEngine(), aKey};
    const TKlSource withRefNr{path, KeyEngine(), aKey, 0, 0, true, aRefNr, ieByCacheRefNr, aCacheRefNr};
    r = zvKeylessInsert(store, *ieLayout, keyOnly, withRefNr, rule, KeyEngine()->KeyContainsNulls(aKey), aRefNr);
    if (r.Inserted) {
      header->SetIndexKeyCount(header->GetIndexKeyCount() + 1);
      if (given != nullptr) {
        given->Position = TzvIndexPathPosition::ippOnKey;
        given->Deleted = false;
        given->Page = r.Leaf;
        given->Item = r.Slot;
        // Read from the leaf after the insertion and before the release list gives it back. The
        // stamps name the changed leaf, so the path still counts as current as long as the leaf is
        // not changed again.
        given->Counter = zvIbhChangeCounter(r.Node);
        given->LSN = zvBlockLSN(r.Node);
        given->RefNr = aRefNr;
        KeyEngine()->CopyKey(aKey, given->Key);
        given->KeyValid = true;
      }
    }
  } catch (...) {
    // The store works with the engine's release list, which outlives this call, so its blocks have
    // to be released on the error route as well.
    ieReleaseList.Release();
    throw;
  }
  ieReleaseList.Release();
  return r.Inserted;
}

void TzvKeylessBstarTreeIndexEngine::ValidateIndexPath(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath) {
  TzvKeylessBstarTreeIndexPath* path = OwnPath(aPath);
  if (path == nullptr) return;
  const TzvIndexPathPosition was = path->Position;
  if (was != TzvIndexPathPosition::ippOnKey && was != TzvIndexPathPosition::ippOnCrackBefore &&
      was != TzvIndexPathPosition::ippOnCrackAfter)
    return;
  const TzvKeyCacheScope scope(path, aTrans);
  // On a cache table a path knowing only a cache RefNr asks the sequential access index for its record.
  if (ieByCacheRefNr && path->RefNr == 0 && path->CacheRefNr != 0 && ieSeqIndexEngine != nullptr) {
    auto* own = dynamic_cast<TzvCacheKeylessBstarTreeIndexPath*>(path);
    path->RefNr =
        ieSeqIndexEngine->SeqAccessLookup(aTrans, path->CacheRefNr, own != nullptr ? own->SeqAccessPath() : nullptr);
  }
  // A path that knows only its record learns its key (and cache RefNr) from it, also when it is marked deleted.
  const bool needCacheRef = ieByCacheRefNr && path->CacheRefNr == 0;
  if ((!path->KeyValid || needCacheRef) && path->RefNr != 0) {
    TzvResult built = 0;
    bool read = false;
    TzvRefNr cacheRefNr = 0;
    struct TCookie {
      TzvBaseKeyEngine* Keys;
      PzvKeyBuffer Key;
      TzvResult* Result;
      bool* Read;
      TzvRefNr* CacheRefNr;
      int32_t Offset;
    } cookie{path->KeyValid ? nullptr : KeyEngine(), path->Key, &built, &read, &cacheRefNr, ieRefNrOffset};
    const TzvRecordIterator iterator = [](void* aCookie, TzvRefNr aRefNr, PzvRecordBuffer aRecord) {
      auto* c = static_cast<TCookie*>(aCookie);
      *c->Read = true;
      // Keys is null when the path's key was valid already and only the cache RefNr is missing. A
      // null record is noted as zvrcInvalidParameter and thrown after the read has returned, not
      // from inside the callback.
      if (c->Keys != nullptr)
        *c->Result = aRecord == nullptr ? zvrcInvalidParameter : c->Keys->BuildKey(aRecord, c->Key, aRefNr, true);
      if (aRecord != nullptr && c->Offset >= 0) std::memcpy(c->CacheRefNr, aRecord + c->Offset, sizeof(TzvRefNr));
      return TzvRecordIteratorResult::rirContinue;
    };
    ieRecordEngine->ReadRecordForIterate(aTrans, path->RefNr, path->RecordBuffer(), iterator, &cookie, nullptr);
    if (built != 0) {
      if (ieByCacheRefNr) throw EzvCacheKeylessBstarTreeIndexEngineException(built);
      throw EzvKeylessBstarTreeIndexEngineException(built);
    }
    if (read) {
      if (needCacheRef) path->CacheRefNr = cacheRefNr;
      path->KeyValid = true;
    }
  }
  // The cheap way first: one leaf is looked at, and a search from the root follows only if that
  // leaf cannot settle the matter.
  if (RevalidateInLeaf(aTrans, path)) return;
  ieFullSearches.fetch_add(1, std::memory_order_relaxed);
  TKlHeader header(CreateIndexHeaderAccess(aTrans, false, false, 0, 0));
  const int64_t root = zvBstarRoot(header.get());
  if (root < 0) {
    path->SetToBof();
    return;
  }
  if (!path->KeyValid) {
    path->Clear();
    return;
  }
  TzvBstarBlockReader reader(IndexFileInfo(), aTrans, root);
  TzvBstarSearchOptions options;
  options.Action = TzvSearchKeyAction::skaEqualFirst;
  options.RefNr = path->RefNr;
  // Re-found in the RefNr form: only the path's own entry counts.
  const TzvBstarSearchResult result =
      KlSearch(reader, *ieLayout,
               TKlSource{path, KeyEngine(), path->Key, 0, 0, true, path->RefNr, ieByCacheRefNr, path->CacheRefNr},
               options, nullptr);
  TzvBstarPosition pos = result.Pos;
  const uint8_t* leaf = reader.Get(pos.Page);
  const bool wasDeleted = path->Deleted;
  // The entry exists. A path before or after it keeps its side and its Deleted flag, while a path
  // on it is no longer deleted, whatever the flag said.
  if (result.Answer) {
    if (was == TzvIndexPathPosition::ippOnCrackAfter || was == TzvIndexPathPosition::ippOnCrackBefore)
      pos.Position = was;
    path->Position = pos.Position;
    path->Page = pos.Page;
    path->Item = pos.Item;
    path->Counter = zvIbhChangeCounter(leaf);
    path->LSN = zvBlockLSN(leaf);
    path->Deleted = wasDeleted && was != TzvIndexPathPosition::ippOnKey;
    return;
  }
  // The entry is gone. The path moves to where the search ended, and one that stood on the entry
  // is marked deleted; a crack path keeps the flag it had.
  path->Position = pos.Position;
  path->Page = pos.Page;
  path->Item = pos.Item;
  path->Counter = zvIbhChangeCounter(leaf);
  path->LSN = zvBlockLSN(leaf);
  path->Deleted = was == TzvIndexPathPosition::ippOnKey || wasDeleted;
}

// The page number dates from an earlier call, so a block that cannot be read is an answer and not
// an error: null sends the caller to its slower route. aHeld keeps the block, and the pointer is
// good only as long as the block is held.
const uint8_t* TzvKeylessBstarTreeIndexEngine::PeekLeaf(TzvBaseTransaction* aTrans, TzvBlockNumber aPage,
                                                        TzvBlockGuard& aHeld) {
  if (bieIndexFile == nullptr || !bieIndexFile->ValidBlock(aPage, aTrans)) return nullptr;
  try {
    aHeld.Block = bieIndexFile->GetBlock(aTrans, aPage, ieOwnerID, false, aHeld.Method);
  } catch (const EzvBaseException&) {
    return nullptr;
  }
  return static_cast<const uint8_t*>(aHeld.Block);
}

bool TzvKeylessBstarTreeIndexEngine::RevalidateInLeaf(TzvBaseTransaction* aTrans, TzvKeylessBstarTreeIndexPath* aPath) {
  TzvBlockGuard leaf;
  const uint8_t* image = PeekLeaf(aTrans, aPath->Page, leaf);
  if (image == nullptr) return false;
  TzvBstarPosition pos{aPath->Position, aPath->Page, aPath->Item};
  // Re-location in the RefNr form: only the path's own entry is found.
  switch (zvBstarRevalidateInLeaf(
      image, *ieLayout, bieIndexNumber, pos, aPath->Counter, aPath->LSN, aPath->KeyValid,
      TKlSource{aPath, KeyEngine(), aPath->Key, 0, 0, true, aPath->RefNr, ieByCacheRefNr, aPath->CacheRefNr},
      aPath->RefNr)) {
  case TzvRevalidation::rvCurrent:
    return true;
  case TzvRevalidation::rvRelocated:
    aPath->Item = pos.Item;
    break;
  case TzvRevalidation::rvDeleted:
    // The old position decides about the flag, so this has to come before the position is
    // overwritten.
    if (aPath->Position == TzvIndexPathPosition::ippOnKey) aPath->Deleted = true;
    aPath->Position = pos.Position;
    aPath->Item = pos.Item;
    break;
  case TzvRevalidation::rvFullSearch:
    return false;
  }
  // The new stamps let the next check recognise the leaf as unchanged.
  aPath->Counter = zvIbhChangeCounter(image);
  aPath->LSN = zvBlockLSN(image);
  return true;
}

// The shortcut of Step for moving within an unchanged leaf, without header or descent. Where it
// answers false the path is as before, so Step can go the long way.
bool TzvKeylessBstarTreeIndexEngine::StepInLeaf(TzvBaseTransaction* aTrans, TzvKeylessBstarTreeIndexPath* aPath,
                                                bool aForward) {
  using P = TzvIndexPathPosition;
  if (aPath->Position != P::ippOnKey && aPath->Position != P::ippOnCrackBefore && aPath->Position != P::ippOnCrackAfter)
    return false;
  TzvBlockGuard held;
  const uint8_t* leaf = PeekLeaf(aTrans, aPath->Page, held);
  // A copy, because revalidation may write to the position it is given, and here only the verdict
  // rvCurrent is of use.
  TzvBstarPosition unchanged{aPath->Position, aPath->Page, aPath->Item};
  if (leaf == nullptr ||
      zvBstarRevalidateInLeaf(leaf, *ieLayout, bieIndexNumber, unchanged, aPath->Counter, aPath->LSN, false,
                              TKlSource{aPath, KeyEngine(), aPath->Key}, aPath->RefNr) != TzvRevalidation::rvCurrent)
    return false;
  const int32_t first = zvIbhFirstSlot(leaf);
  const int32_t last = first + zvIbhKeyCount(leaf) - 1;
  if (last >= ieLayout->MaxLeaf) return false;
  int32_t item = aPath->Item;
  // A path at the crack ahead of an entry reaches that very entry, so the slot stays. Otherwise it
  // moves by one: with slots 10 to 14, forward from 12 gives 13, while from 14 it fails, as the
  // next entry is in another leaf.
  if (aPath->Position == (aForward ? P::ippOnCrackBefore : P::ippOnCrackAfter) && item >= first && item <= last) {
  } else if (aForward ? item >= first - 1 && item < last : item > first && item <= last + 1) {
    item += aForward ? 1 : -1;
  } else {
    return false;
  }
  SetPath(aPath, {P::ippOnKey, aPath->Page, item}, leaf);
  return true;
}

// Moves to the next or previous entry that passes the key filter. StepInLeaf is tried first when
// there is no filter; otherwise the path is validated and the shared stepping code goes on from
// there. At the edge it already faces, the answer is false and nothing is read.
bool TzvKeylessBstarTreeIndexEngine::Step(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath,
                                          TzvBaseFilterEngine* aKeyFilter, bool aForward) {
  TzvKeylessBstarTreeIndexPath* path = OwnPath(aPath);
  if (path == nullptr) throw EAssertionFailed(TzvString(u"Stepping needs a path of this index"));
  if (path->Position == (aForward ? TzvIndexPathPosition::ippEof : TzvIndexPathPosition::ippBof)) return false;
  aKeyFilter = KlActiveFilter(aKeyFilter);
  const TzvKeyCacheScope scope(path, aTrans);
  try {
    if (aKeyFilter == nullptr && StepInLeaf(aTrans, path, aForward)) return true;
    ValidateIndexPath(aTrans, path);
    TKlHeader header(CreateIndexHeaderAccess(aTrans, false, false, 0, 0));
    TzvBstarBlockReader reader(IndexFileInfo(), aTrans, zvBstarRoot(header.get()));
    // An unplaced path starts from the opposite edge, so the first step forward finds the first
    // entry and the first step back the last.
    if (path->Position == TzvIndexPathPosition::ippUnknown)
      path->Position = aForward ? TzvIndexPathPosition::ippBof : TzvIndexPathPosition::ippEof;
    TzvBstarPosition pos{path->Position, path->Page, path->Item};
    bool moved;
    if (aKeyFilter == nullptr)
      moved = aForward ? zvBstarStepNext(reader, *ieLayout, pos, TzvAcceptAll())
                       : zvBstarStepPrior(reader, *ieLayout, pos, TzvAcceptAll());
    else
      moved = aForward ? zvBstarStepNext(reader, *ieLayout, pos, TKlKeyFilter{aKeyFilter, path, ieLayout.get(), true})
                       : zvBstarStepPrior(reader, *ieLayout, pos, TKlKeyFilter{aKeyFilter, path, ieLayout.get(), true});
    const bool inLeaf = pos.Position == TzvIndexPathPosition::ippOnKey;
    SetPath(path, pos, inLeaf ? reader.Get(pos.Page) : nullptr);
    return moved;
  } catch (...) {
    // An error leaves the path at the edge in the direction of the step, so a repeated step
    // returns false at once.
    if (aForward)
      path->SetToEof();
    else
      path->SetToBof();
    throw;
  }
}

bool TzvKeylessBstarTreeIndexEngine::NextKey(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath,
                                             TzvBaseFilterEngine* aKeyFilter) {
  return Step(aTrans, aPath, aKeyFilter, true);
}

bool TzvKeylessBstarTreeIndexEngine::PrevKey(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath,
                                             TzvBaseFilterEngine* aKeyFilter) {
  return Step(aTrans, aPath, aKeyFilter, false);
}

void TzvKeylessBstarTreeIndexEngine::GetKeyCount(TzvBaseTransaction* aTrans, uint32_t& aCount) {
  TKlHeader header(CreateIndexHeaderAccess(aTrans, false, false, 0, 0));
  // The count is kept in the header by InsertKey, DeleteKey and DeleteAllKeys, so no leaf has to
  // be read.
  aCount = header->GetIndexKeyCount();
}

void TzvKeylessBstarTreeIndexEngine::DeleteAllKeys(TzvBaseTransaction* aTrans) {
  TKlHeader header(CreateIndexHeaderAccess(aTrans, true, true, 0, 0));
  const int64_t root = zvBstarRoot(header.get());
  // All bits set means that there is no root. The old root was read above, since the blocks are
  // freed starting from it.
  header->SetIndexRoot(0xFFFFFFFFu);
  header->SetIndexPageCount(0);
  header->SetIndexKeyCount(0);
  if (root < 0) return;
  const uint32_t limit = header->FileHeader()->GetUsedBlocks();
  uint32_t visited = 0;
  const std::function<void(TzvBlockNumber, int32_t)> freeSubtree = [&](TzvBlockNumber aNumber, int32_t aDepth) {
    // A tree cannot have more nodes than the file has blocks in use, so a larger count means that
    // child pointers lead back to a node already seen. Together with the depth limit this ends the
    // recursion.
    if (++visited > limit || aDepth >= zvcMaxBstarDepth) zvRaiseNotIndexBlock(bieIndexFile, aNumber);
    TzvBlockGuard node;
    node.Block = ReadVfyInxBlock(aTrans, bieIndexFile, ieOwnerID, node.Method, aNumber, true);
    const auto* image = static_cast<const uint8_t*>(node.Block);
    zvVerifyNode(image, bieIndexFile, aNumber, bieIndexNumber, ieLayout->MaxInternal, ieLayout->MaxLeaf);
    // A node with n keys has n + 1 children, hence <=: three keys give the children 0 to 3. They
    // go before the node itself, as their numbers are read from its image.
    if (!zvIsLeafNode(image))
      for (int32_t i = 0; i <= zvIbhKeyCount(image); ++i)
        freeSubtree(static_cast<TzvBlockNumber>(zvChildPointer(image, *ieLayout, i)), aDepth + 1);
    header->FileHeader()->DeleteBlock(aTrans, node.Block);
  };
  freeSubtree(static_cast<TzvBlockNumber>(root), 0);
}

// A separator names a record, and comparing with it needs that record's key, which cannot be
// rebuilt once the record is gone. A separator on the way down that names the removed RefNr is
// therefore rewritten to name the greatest entry below its left child. The descent compares with
// the removed key, which the caller obtained beforehand.
template <class TStore>
void TzvKeylessBstarTreeIndexEngine::RenameSeparators(TStore& aStore, TzvKeylessBstarTreeIndexPath* aPath,
                                                      const void* aKey, TzvRefNr aRefNr) {
  const int64_t root = aStore.Root();
  if (root < 0) return;
  TzvRefNr cacheRefNr = 0;
  if (ieByCacheRefNr) aPath->GetKeyForRef(aRefNr, false, &cacheRefNr);
  const TKlSource source{aPath, KeyEngine(), aKey, 0, 0, true, aRefNr, ieByCacheRefNr, cacheRefNr};
  TzvBlockNumber n = static_cast<TzvBlockNumber>(root);
  for (int32_t depth = 0;; ++depth) {
    if (depth >= zvcMaxBstarDepth) throw ERangeError(u"Index tree deeper than 32 levels");
    const uint8_t* node = aStore.Read(n);
    if (zvIsLeafNode(node)) return;
    const TzvNodeSearchResult r = zvSearchInternal(node, *ieLayout, TzvNodeSearchMode::nsmExact, source, aRefNr);
    const TzvBlockNumber child = static_cast<TzvBlockNumber>(zvChildPointer(node, *ieLayout, r.Slot));
    if (r.Found && KlImageRef(node + ieLayout->InternalKey[static_cast<size_t>(r.Slot)]) == aRefNr) {
      // The greatest entry under the left child: down its last pointers to a leaf's last slot.
      TzvBlockNumber m = child;
      const uint8_t* below = aStore.Read(m);
      for (int32_t d = depth + 1; !zvIsLeafNode(below); ++d) {
        if (d >= zvcMaxBstarDepth) throw ERangeError(u"Index tree deeper than 32 levels");
        // In an internal node with n keys the last pointer has index n and leads to the greatest
        // entries.
        m = static_cast<TzvBlockNumber>(zvChildPointer(below, *ieLayout, zvIbhKeyCount(below)));
        below = aStore.Read(m);
      }
      if (zvIbhKeyCount(below) > 0) {
        const uint8_t* last =
            below + ieLayout->LeafKey[static_cast<size_t>(zvIbhFirstSlot(below) + zvIbhKeyCount(below) - 1)];
        TzvRefNr greatest = KlImageRef(last);
        // If the leaf below ends with RefNr 42, a separator that named 7 now names 42. The value
        // was copied first, so it does not depend on the leaf image once this node is taken for
        // writing.
        uint8_t* writable = aStore.Write(n);
        std::memcpy(writable + ieLayout->InternalKey[static_cast<size_t>(r.Slot)], &greatest, 8);
      }
    }
    n = child;
  }
}

// Finds the entry, by checking the caller's path if that claims to be on it and by a search
// otherwise, then removes it through the shared deletion code and corrects the key count. The
// answer is false if the entry is absent or belongs to another record.
bool TzvKeylessBstarTreeIndexEngine::DeleteKey(TzvBaseTransaction* aTrans, const void* aKey, TzvRefNr aRefNr,
                                               TzvRefNr aCacheRefNr, TzvBaseIndexPath* aPath) {
  const TChangeGuard guard(*this);
  TzvKeylessBstarTreeIndexPath* given = OwnPath(aPath);
  TKlHeader header(CreateIndexHeaderAccess(aTrans, true, true, 0, 0));
  const int64_t root = zvBstarRoot(header.get());
  if (root < 0) return false;
  TKlPathHolder temporary;
  TzvKeylessBstarTreeIndexPath* path = given;
  if (path == nullptr) {
    temporary.reset(CreateIndexPath());
    path = static_cast<TzvKeylessBstarTreeIndexPath*>(temporary.get());
  }
  const TzvKeyCacheScope scope(path, aTrans);
  TzvBstarPosition pos;
  bool present;
  if (given != nullptr && given->Position == TzvIndexPathPosition::ippOnKey && given->RefNr == aRefNr &&
      given->KeyValid && (!ieByCacheRefNr || given->CacheRefNr == aCacheRefNr) &&
      KeyEngine()->CompareKey(given->Key, aKey, 0, 0) == 0) {
    ValidateIndexPath(aTrans, given);
    present = given->Position == TzvIndexPathPosition::ippOnKey;
    pos = {given->Position, given->Page, given->Item};
  } else {
    TzvBstarBlockReader reader(IndexFileInfo(), aTrans, root);
    // Among duplicates the search has to hit this record's entry; in a unique index the key alone
    // finds it and the RefNr is compared afterwards.
    const bool exact = Dups() && aRefNr != 0;
    TzvBstarSearchOptions options;
    options.Action = TzvSearchKeyAction::skaEqualFirst;
    options.Several = Dups() && !exact;
    options.RefNr = aRefNr;
    TKlSource source{path, KeyEngine(), aKey};
    if (exact) source = {path, KeyEngine(), aKey, 0, 0, true, aRefNr, ieByCacheRefNr, aCacheRefNr};
    const TzvBstarSearchResult found = KlSearch(reader, *ieLayout, source, options, nullptr);
    present = found.Answer && found.Pos.Position == TzvIndexPathPosition::ippOnKey;
    pos = found.Pos;
    // A unique index finds the key: the entry must also be the record's.
    if (present && aRefNr != 0 &&
        KlImageRef(reader.Get(pos.Page) + ieLayout->LeafKey[static_cast<size_t>(pos.Item)]) != aRefNr)
      present = false;
    if (present && given != nullptr) SetPath(given, pos, reader.Get(pos.Page));
  }
  if (!present) return false;
  // Gives the deletion code a source for an entry it knows only as an image. The key is requested
  // with aDontCreate false, so it stays in the cache: in the scratch key it would be overwritten
  // by the next uncached comparison while the source still points to it.
  const auto makeSource = [path, this](const uint8_t* aImage) {
    const TzvRefNr r = KlImageRef(aImage);
    TzvRefNr cacheRefNr = 0;
    const void* key = path->GetKeyForRef(r, false, ieByCacheRefNr ? &cacheRefNr : nullptr);
    return TKlSource{path, KeyEngine(), key, 0, 0, true, r, ieByCacheRefNr, cacheRefNr};
  };
  try {
    TzvBstarBlockStore store(IndexFileInfo(), header.get(), ieReleaseList, ieScratch, ieTempInsertKey);
    const uint8_t* leaf = store.Read(pos.Page);
    const TzvRefNr removed = KlImageRef(leaf + ieLayout->LeafKey[static_cast<size_t>(pos.Item)]);
    // The leaf loses its last entry here, and as it is not the root there may be separators above
    // it that name the removed record.
    const bool onlyEntry = zvIbhKeyCount(leaf) == 1 && static_cast<int64_t>(pos.Page) != root;
    // The removed record's key stays at hand for the separators that may still name it.
    const void* removedKey = onlyEntry ? path->GetKeyForRef(removed, false) : nullptr;
    zvBstarDeleteAt(store, *ieLayout, makeSource, &pos, pos.Item, pos.Page);
    if (onlyEntry) RenameSeparators(store, path, removedKey, removed);
    const uint32_t keys = header->GetIndexKeyCount();
    // The count is unsigned; without the test, 0 minus 1 would become 4294967295.
    header->SetIndexKeyCount(keys > 0 ? keys - 1 : 0);
    if (given != nullptr) {
      given->Position = pos.Position;
      given->Page = pos.Page;
      given->Item = pos.Item;
      // At Bof there is no leaf to take stamps from. Otherwise the leaf is read again, as the
      // deletion has changed it or moved the path to another, and Deleted records that the entry
      // the path stood on is gone.
      if (pos.Position == TzvIndexPathPosition::ippBof) {
        given->Deleted = false;
      } else {
        const uint8_t* now = store.Read(pos.Page);
        given->Counter = zvIbhChangeCounter(now);
        given->LSN = zvBlockLSN(now);
        given->Deleted = true;
      }
    }
  } catch (...) {
    ieReleaseList.Release();
    throw;
  }
  ieReleaseList.Release();
  return true;
}

// A start bound is found as the first entry at or after the key, an end bound as the last one at
// or before it; an exclusive bound leaves out the key itself. For entries 10, 20 and 30 and an
// exclusive end of 20 this gives 10. RefNr 0 means no particular record.
bool TzvKeylessBstarTreeIndexEngine::LocateBound(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath,
                                                 const TzvRangeInfo& aBound, bool aStart,
                                                 TzvBaseFilterEngine* aKeyFilter) {
  using A = TzvSearchKeyAction;
  const A action = aStart ? (aBound.riExclusive ? A::skaGreater : A::skaGreaterEqual)
                          : (aBound.riExclusive ? A::skaSmaller : A::skaSmallerEqual);
  return FindKey(aTrans, aBound.riKey, aBound.riFieldCount, aBound.riPartitial, 0, aPath, action, aKeyFilter);
}

// Goes through the entries of a range in either direction and calls the iterators. The far bound
// is located first and remembered as a marker, then the near bound or the kept position gives the
// start, and visit runs for each entry until the marker, a stop or the index's edge. Only a stop
// leaves the path on an entry; the other regular ends put it at the edge the walk was heading for.
void TzvKeylessBstarTreeIndexEngine::Walk(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath, PzvRecordBuffer* aData,
                                          const TzvKeyIterator& aKeyIterator, const TzvRecordIterator& aRecIterator,
                                          void* aCookie, const TzvRangeInfo* aRangeStart, const TzvRangeInfo* aRangeEnd,
                                          TzvBaseFilterEngine* aFilter, TzvBaseFilterEngine* aKeyFilter,
                                          bool aKeepPosition, bool aForward) {
  using P = TzvIndexPathPosition;
  TzvKeylessBstarTreeIndexPath* path = OwnPath(aPath);
  if (path == nullptr) throw EAssertionFailed(TzvString(u"Iterating needs a path of this index"));
  aFilter = KlActiveFilter(aFilter);
  aKeyFilter = KlActiveFilter(aKeyFilter);
  // The walk watches the time itself, through TKlDeadlineHook, so the filter's own check is turned
  // off. It is not set back here.
  if (aKeyFilter != nullptr) aKeyFilter->kfCheckTimeOut = nullptr;
  // A bound that does not follow the key order is left to the visit, which passes over the entries outside it; the
  // walk then runs to the index's edge on that side.
  const TzvBstarRange range(KeyEngine(), ieMayScatter, aRangeStart, aRangeEnd);
  aRangeStart = range.Start;
  aRangeEnd = range.End;
  const TzvRangeInfo* far = aForward ? aRangeEnd : aRangeStart;
  const TzvRangeInfo* near = aForward ? aRangeStart : aRangeEnd;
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
  const auto beyondEnd = [&](const void* aKey) { return zvKeyBeyondRangeEnd(KeyEngine(), aRangeEnd, aKey); };
  const auto beforeStart = [&](const void* aKey) { return zvKeyBeforeRangeStart(KeyEngine(), aRangeStart, aKey); };

  const TKlLevelLock lock(aTrans);
  {
    TKlHeader header(CreateIndexHeaderAccess(aTrans, false, false, 0, 0));
    if (zvBstarRoot(header.get()) < 0) {
      setDone();
      return;
    }
  }
  const TzvKeyCacheScope scope(path, aTrans);
  bool keep = aKeepPosition;
  if (keep) {
    // A kept position that is unknown or at the far edge has nothing left to visit; one at the
    // near edge is the same as a fresh start.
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
      if (path->Position == (aForward ? P::ippBof : P::ippEof))
        keep = false;
      else if (!path->KeyValid)
        throw EAssertionFailed(TzvString(u"Iterating from a kept position without a key"));
    }
  }
  TKlPathHolder temporary;
  TzvBaseIndexPath* locator = path;
  // The path still holds the place to go on from, so the far bound is searched with a path of its
  // own.
  if (keep) {
    temporary.reset(CreateIndexPath());
    locator = temporary.get();
  }
  bool hasMarker = false;
  TzvBlockNumber markerPage = 0;
  int32_t markerItem = 0;
  TzvRefNr markerRefNr = 0;
  if (far != nullptr) {
    // The far bound of a forward walk is an end bound, hence the reversed flag. The result is the
    // last entry to visit; if there is none, the range is empty.
    const bool found = LocateBound(aTrans, locator, *far, !aForward, aKeyFilter);
    if (!found || locator->Position == (aForward ? P::ippBof : P::ippEof) || !locator->IsOnKey()) {
      setDone();
      return;
    }
    auto* own = static_cast<TzvKeylessBstarTreeIndexPath*>(locator);
    hasMarker = true;
    markerPage = own->Page;
    markerItem = own->Item;
    markerRefNr = own->RefNr;
  }
  // A kept position outside the range is either past its far bound, and the walk is over, or ahead
  // of it, and the walk begins at the near bound. Going forward over 10 to 20, a path at 25 ends
  // and one at 5 starts at 10.
  if (keep && (beforeStart(path->Key) || beyondEnd(path->Key))) {
    if ((aForward && beyondEnd(path->Key)) || (!aForward && beforeStart(path->Key))) {
      setDone();
      return;
    }
    setOpposite();
    keep = false;
  }
  if (near != nullptr && !keep) {
    const bool found = LocateBound(aTrans, path, *near, aForward, aKeyFilter);
    if (!found || !path->IsOnKey()) {
      setDone();
      return;
    }
    // Each bound can find an entry although none lies between them. With entries 10 and 20 and the
    // range 12 to 14, the end finds 10 and the start finds 20, which is beyond the end.
    if (far != nullptr && (aForward ? beyondEnd(path->Key) : beforeStart(path->Key))) {
      setDone();
      return;
    }
    // Placed just ahead of the entry, so that the first step delivers it and does not pass over
    // it.
    path->Position = aForward ? P::ippOnCrackBefore : P::ippOnCrackAfter;
  } else if (!keep) {
    setOpposite();
  }
  // A kept position on the marker, or just past it, has had its last entry already. A start placed
  // at the near bound does not match, as it stands on the other side of its entry, so a range of
  // one entry is still visited.
  if (hasMarker && path->Page == markerPage && path->Item == markerItem &&
      (path->Position == P::ippOnKey || path->Position == (aForward ? P::ippOnCrackAfter : P::ippOnCrackBefore))) {
    setDone();
    return;
  }

  TKlHeader header(CreateIndexHeaderAccess(aTrans, false, false, 0, 0));
  TzvBstarBlockReader reader(IndexFileInfo(), aTrans, zvBstarRoot(header.get()));
  TzvBstarPosition pos{path->Position, path->Page, path->Item};
  // With a buffer from the caller the record is read into it and filtered there; without one the
  // record engine gets both the iterator and the filter.
  const bool readIntoBuffer = aData != nullptr && *aData != nullptr;
  bool stopped = false;
  const bool tested = range.Tested();
  // Called by the stepping code for each entry. svReject means go on and svAccept ends the walk,
  // so the iterators' answers are translated into these two, with stopped telling a stop from the
  // marker.
  const auto visit = [&](const uint8_t* aLeaf, int32_t aSlot) -> TzvStepVerdict {
    // A long walk must not cache one key per entry: no cached key is referenced between two entries.
    if (path->CachedCount() > zvcWalkCacheLimit) path->ClearCache();
    const TzvRefNr refNr = KlImageRef(aLeaf + ieLayout->LeafKey[static_cast<size_t>(aSlot)]);
    // Going forward the marker is recognised by page and slot, going backward by its RefNr. Its
    // entry is still visited; the walk ends after it.
    const bool atMarker =
        hasMarker && (aForward ? pos.Page == markerPage && aSlot == markerItem : refNr == markerRefNr);
    path->Position = P::ippOnKey;
    path->Page = pos.Page;
    path->Item = aSlot;
    path->RefNr = refNr;
    const bool inRange = !tested || !range.OutsideTested(path->GetKeyForRef(refNr, false));
    if (inRange && (aKeyFilter == nullptr || aKeyFilter->MatchesBuffer(path->GetKeyForRef(refNr, false)))) {
      bool skip = false;
      if (aKeyIterator) {
        SetPath(path, {P::ippOnKey, pos.Page, aSlot}, aLeaf);
        const TzvKeyIteratorResult r = aKeyIterator(aCookie, refNr, path->Key);
        if (r == TzvKeyIteratorResult::kirStop) {
          stopped = true;
          return TzvStepVerdict::svAccept;
        }
        // Skipping a key leaves out only the record iterator for this entry; the walk goes on.
        skip = r == TzvKeyIteratorResult::kirSkipKey;
      }
      if (!skip && aRecIterator) {
        TzvRecordIteratorResult r = TzvRecordIteratorResult::rirContinue;
        if (readIntoBuffer) {
          ieRecordEngine->ReadRecord(aTrans, refNr, *aData);
          if (aFilter == nullptr || aFilter->MatchesBuffer(*aData)) r = aRecIterator(aCookie, refNr, *aData);
        } else {
          r = ieRecordEngine->ReadRecordForIterate(aTrans, refNr, aData, aRecIterator, aCookie, aFilter);
        }
        if (r == TzvRecordIteratorResult::rirStop) {
          stopped = true;
          return TzvStepVerdict::svAccept;
        }
      }
    }
    return atMarker ? TzvStepVerdict::svAccept : TzvStepVerdict::svReject;
  };
  bool ended;
  try {
    ended = aForward ? zvBstarStep<true>(reader, *ieLayout, pos, visit, TKlDeadlineHook())
                     : zvBstarStep<false>(reader, *ieLayout, pos, visit, TKlDeadlineHook());
  } catch (...) {
    // An error leaves the path on the entry it struck, if there is one. Placing it needs the key
    // again and may fail too, in which case the edge is used. The throw below still passes on the
    // first error, as the inner one has been handled by then.
    try {
      if (pos.Position == P::ippOnKey)
        SetPath(path, pos, reader.Get(pos.Page));
      else
        setDone();
    } catch (...) {
      setDone();
    }
    throw;
  }
  // The path stays on the entry where the iterator stopped, so a later walk with aKeepPosition can
  // go on after it.
  if (ended && stopped) {
    SetPath(path, pos, reader.Get(pos.Page));
    return;
  }
  setDone();
}

void TzvKeylessBstarTreeIndexEngine::Iterate(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath,
                                             PzvRecordBuffer* aData, const TzvKeyIterator& aKeyIterator,
                                             const TzvRecordIterator& aRecIterator, void* aCookie,
                                             const TzvRangeInfo* aRangeStart, const TzvRangeInfo* aRangeEnd,
                                             TzvBaseFilterEngine* aFilter, TzvBaseFilterEngine* aKeyFilter,
                                             bool aKeepPosition) {
  Walk(aTrans, aPath, aData, aKeyIterator, aRecIterator, aCookie, aRangeStart, aRangeEnd, aFilter, aKeyFilter,
       aKeepPosition, true);
}

// aRangeStart is still the low end of the range here; Walk swaps the parts the two bounds play.
void TzvKeylessBstarTreeIndexEngine::IterateBackward(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath,
                                                     PzvRecordBuffer* aData, const TzvKeyIterator& aKeyIterator,
                                                     const TzvRecordIterator& aRecIterator, void* aCookie,
                                                     const TzvRangeInfo* aRangeStart, const TzvRangeInfo* aRangeEnd,
                                                     TzvBaseFilterEngine* aFilter, TzvBaseFilterEngine* aKeyFilter,
                                                     bool aKeepPosition) {
  Walk(aTrans, aPath, aData, aKeyIterator, aRecIterator, aCookie, aRangeStart, aRangeEnd, aFilter, aKeyFilter,
       aKeepPosition, false);
}

// With filters active an entry is counted after one read of its record: the record filter applied by the record
// engine, the key filter to the key built from that same record into the path's scratch key.
bool TzvKeylessBstarTreeIndexEngine::Passes(TzvBaseTransaction* aTrans, TzvKeylessBstarTreeIndexPath* aPath,
                                            TzvRefNr aRefNr, TzvBaseFilterEngine* aFilter,
                                            TzvBaseFilterEngine* aKeyFilter) {
  // Stays false if the callback is not called, which is how a record turned down by aFilter is
  // reported.
  bool passed = false;
  // Null exactly when there is no key filter; the callback tests this to tell whether a key has to
  // be built.
  PzvKeyBuffer key = aKeyFilter != nullptr ? KeyEngine()->AllocKey() : nullptr;
  aPath->CountRecordRead();
  try {
    ieRecordEngine->ReadRecordForIterate(
        aTrans, aRefNr, aPath->RecordBuffer(),
        [&](void*, TzvRefNr aRef, PzvRecordBuffer aRecord) {
          if (key == nullptr) {
            passed = true;
          } else {
            if (KeyEngine()->BuildKey(aRecord, key, aRef, true) != 0) KlRaiseKeyNotBuilt();
            passed = aKeyFilter->MatchesBuffer(key);
          }
          return TzvRecordIteratorResult::rirContinue;
        },
        nullptr, aFilter);
  } catch (...) {
    if (key != nullptr) KeyEngine()->FreeKey(key);
    throw;
  }
  if (key != nullptr) KeyEngine()->FreeKey(key);
  return passed;
}

// What the shared record-number code needs of this engine (zvseBstarRecNo.h).
struct TzvKeylessBstarTreeIndexEngine::TRecNoAdapter {
  using TPath = TzvKeylessBstarTreeIndexPath;
  TzvKeylessBstarTreeIndexEngine& Engine;

  TPath* OwnPath(TzvBaseIndexPath* aPath, const char16_t* aOperation) const {
    TPath* path = Engine.OwnPath(aPath);
    if (path == nullptr) throw EAssertionFailed(TzvString(aOperation) + u" needs a path of this index");
    return path;
  }
  void PrepareFilters(TzvBaseFilterEngine*& aFilter, TzvBaseFilterEngine*& aKeyFilter, const char16_t*) const {
    aFilter = KlActiveFilter(aFilter);
    aKeyFilter = KlActiveFilter(aKeyFilter);
    if (aKeyFilter != nullptr) aKeyFilter->kfCheckTimeOut = nullptr;
  }
  // The keys rebuilt from records are cached on the path while it is in use.
  TzvKeyCacheScope Scope(TPath* aPath, TzvBaseTransaction* aTrans) const { return TzvKeyCacheScope(aPath, aTrans); }
  bool LocateBound(TzvBaseTransaction* aTrans, TPath* aPath, const TzvRangeInfo& aBound, bool aStart,
                   TzvBaseFilterEngine* aKeyFilter) const {
    return Engine.LocateBound(aTrans, aPath, aBound, aStart, aKeyFilter);
  }
  TzvBstarIndexFile File() const noexcept { return Engine.IndexFileInfo(); }
  bool MayScatter() const noexcept { return Engine.ieMayScatter; }
  const TzvBstarLayout& Layout() const noexcept { return *Engine.ieLayout; }
  bool Passes(TzvBaseTransaction* aTrans, TPath* aPath, const uint8_t* aLeaf, int32_t aSlot,
              TzvBaseFilterEngine* aFilter, TzvBaseFilterEngine* aKeyFilter) const {
    const TzvRefNr r = KlImageRef(aLeaf + Engine.ieLayout->LeafKey[static_cast<size_t>(aSlot)]);
    return Engine.Passes(aTrans, aPath, r, aFilter, aKeyFilter);
  }
  // Rebuilt from the record without caching it (the count may pass over the whole index).
  const void* EntryKey(TPath* aPath, const uint8_t* aLeaf, int32_t aSlot) const {
    return aPath->GetKeyForRef(KlImageRef(aLeaf + Engine.ieLayout->LeafKey[static_cast<size_t>(aSlot)]), true);
  }
  void SetPath(TPath* aPath, const TzvBstarPosition& aPos, const uint8_t* aLeaf) const {
    Engine.SetPath(aPath, aPos, aLeaf);
  }
  // Describes the way from the root to the path's entry by searching for its key and RefNr, so the
  // path must hold both by then. On a cache table it needs the cache RefNr as well.
  int32_t BuildSteps(TzvBstarBlockReader& aReader, TPath* aPath, TzvBstarStep (&aSteps)[zvcMaxBstarDepth]) const {
    const TKlSource source{aPath,        Engine.KeyEngine(),    aPath->Key,       0, 0, true,
                           aPath->RefNr, Engine.ieByCacheRefNr, aPath->CacheRefNr};
    return zvBstarBuildSteps(aReader, *Engine.ieLayout, source, aPath->RefNr, aSteps);
  }
};

TzvResult TzvKeylessBstarTreeIndexEngine::RecNoGet(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath,
                                                   const TzvRangeInfo* aRangeStart, const TzvRangeInfo* aRangeEnd,
                                                   TzvBaseFilterEngine* aFilter, TzvBaseFilterEngine* aKeyFilter,
                                                   uint32_t& aRecNo, bool aFlipOrder) {
  TRecNoAdapter adapter{*this};
  return zvBstarRecNoGet(adapter, aTrans, aPath, aRangeStart, aRangeEnd, aFilter, aKeyFilter, aRecNo, aFlipOrder);
}

TzvResult TzvKeylessBstarTreeIndexEngine::RecNoSet(TzvBaseTransaction* aTrans, uint32_t aRecNo, TzvBaseIndexPath* aPath,
                                                   const TzvRangeInfo* aRangeStart, const TzvRangeInfo* aRangeEnd,
                                                   TzvBaseFilterEngine* aFilter, TzvBaseFilterEngine* aKeyFilter,
                                                   bool aFlipOrder) {
  TRecNoAdapter adapter{*this};
  return zvBstarRecNoSet(adapter, aTrans, aRecNo, aPath, aRangeStart, aRangeEnd, aFilter, aKeyFilter, aFlipOrder);
}

TzvResult TzvKeylessBstarTreeIndexEngine::EstimateRecordCount(TzvBaseTransaction* aTrans,
                                                              const TzvRangeInfo* aRangeStart,
                                                              const TzvRangeInfo* aRangeEnd, uint32_t& aRecordCount,
                                                              bool aFlipOrder) {
  TRecNoAdapter adapter{*this};
  return zvBstarEstimateRecordCount(adapter, aTrans, aRangeStart, aRangeEnd, aRecordCount, aFlipOrder);
}

TzvRefNr TzvKeylessBstarTreeIndexEngine::ReadCacheRefNr(TzvBaseTransaction* aTrans, TzvKeylessBstarTreeIndexPath* aPath,
                                                        TzvRefNr aRefNr) {
  TzvRefNr cacheRefNr = 0;
  // Without a cache RefNr in the record there is nothing to read. 0 is also the answer when no
  // record is delivered.
  if (ieRefNrOffset < 0) return 0;
  try {
    const int32_t offset = ieRefNrOffset;
    ieRecordEngine->ReadRecordForIterate(
        aTrans, aRefNr, aPath->RecordBuffer(),
        [&cacheRefNr, offset](void*, TzvRefNr, PzvRecordBuffer aRecord) {
          if (aRecord != nullptr) std::memcpy(&cacheRefNr, aRecord + offset, sizeof(cacheRefNr));
          return TzvRecordIteratorResult::rirContinue;
        },
        nullptr, nullptr);
  } catch (const EzvBaseException&) {
    // A bookmark of a record gone: the search runs with cache RefNr 0.
    return 0;
  }
  return cacheRefNr;
}

// ---- cache-keyless engine
// ----------------------------------------------------------------------------------------------

TzvCacheKeylessBstarTreeIndexPath::TzvCacheKeylessBstarTreeIndexPath(TzvKeylessBstarTreeIndexEngine* aIndexEngine,
                                                                     TzvBaseIndexEngine* aSeqIndexEngine)
    : TzvKeylessBstarTreeIndexPath(aIndexEngine) {
  // Owned by this path and freed in its destructor; ValidateIndexPath uses it to find a record by
  // its cache RefNr.
  if (aSeqIndexEngine != nullptr) bpipSeqAccessPath = aSeqIndexEngine->CreateIndexPath();
}

TzvCacheKeylessBstarTreeIndexPath::~TzvCacheKeylessBstarTreeIndexPath() {
  if (bpipSeqAccessPath != nullptr) bpipSeqAccessPath->Free();
}

ZV_DEFINE_CLASSINFO(TzvCacheKeylessBstarTreeIndexEngine, TzvBaseIndexEngine::TClassInfo,
                    (u"TzvCacheKeylessBstarTreeIndexEngine", &TzvKeylessBstarTreeIndexEngine::zvClassInfo,
                     &TzvCacheKeylessBstarTreeIndexEngine::Make,
                     &TzvCacheKeylessBstarTreeIndexEngine::CheckValidDescriptor));

void TzvCacheKeylessBstarTreeIndexEngine::CheckValidDescriptor(TzvObject* aDescriptor) {
  TzvBaseIndexEngine::CheckValidDescriptor(aDescriptor);
}

TzvCacheKeylessBstarTreeIndexEngine::TzvCacheKeylessBstarTreeIndexEngine(TzvBaseIndicesEngine* aIndicesEngine,
                                                                         TzvBaseKeyEngine* aKeyEngine,
                                                                         TzvIndexDescriptor* aIndexDescriptor)
    : TzvKeylessBstarTreeIndexEngine(aIndicesEngine, aKeyEngine, aIndexDescriptor, TForCacheTables{}) {
  const TzvString className(u"TzvCacheKeylessBstarTreeIndexEngine");
  if (aIndicesEngine == nullptr || !aIndicesEngine->IsCache())
    throw EzvCacheKeylessBstarTreeIndexEngineException(zvrcCapabilityNotSupported,
                                                       u"%s is only supported for cache tables", {className});
  if (aIndicesEngine->RefNrOffset() < 0) {
    TzvString tableClass(u"TzvBaseTableDescriptor");
    TzvPersistent* owner = nullptr;
    if (aIndicesEngine->Descriptor() != nullptr &&
        aIndicesEngine->Descriptor()->FindParentOfType(&TzvBaseTableDescriptor::zvClassInfo, owner))
      tableClass = owner->ClassName();
    throw EzvCacheKeylessBstarTreeIndexEngineException(zvrcCapabilityNotSupported, u"%s requires a RefNr field",
                                                       {tableClass});
  }
  ieSeqIndexEngine = aIndicesEngine->SeqIndexEngine();
  if (ieSeqIndexEngine == nullptr)
    throw EzvCacheKeylessBstarTreeIndexEngineException(zvrcCapabilityNotSupported,
                                                       u"%s requires a Sequential Access Index Engine", {className});
  // InitLayout takes over the record engine without a test of its own, so a missing one is refused
  // here.
  if (aIndicesEngine->RecordEngine() == nullptr)
    throw EzvCacheKeylessBstarTreeIndexEngineException(zvrcCapabilityNotSupported, u"%s requires a RecordEngine",
                                                       {className});
  // Both fields must be set before the first path is made, because a path copies them in its
  // constructor and picks its kind of cache by the flag.
  ieRefNrOffset = aIndicesEngine->RefNrOffset();
  ieByCacheRefNr = true;
  InitLayout();
}

TzvBaseIndexEngine* TzvCacheKeylessBstarTreeIndexEngine::Make(TzvBaseIndicesEngine* aIndicesEngine,
                                                              TzvBaseKeyEngine* aKeyEngine,
                                                              TzvIndexDescriptor* aIndexDescriptor) {
  return new TzvCacheKeylessBstarTreeIndexEngine(aIndicesEngine, aKeyEngine, aIndexDescriptor);
}

TzvBaseIndexPath* TzvCacheKeylessBstarTreeIndexEngine::CreateIndexPath() {
  return new TzvCacheKeylessBstarTreeIndexPath(this, ieSeqIndexEngine);
}

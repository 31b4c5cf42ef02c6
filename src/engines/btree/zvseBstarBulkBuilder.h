// The bulk builder of the B*-tree index engines: builds an empty index from existing records without inserting the
// keys one by one.
//
// Entries (the key built from the record, then the RefNr in the entry's last 8 bytes; (key length + 23) rounded
// down to 16 bytes each) are collected in runs of one 4 MB scratch block each. A closed run is sorted by a task on
// the shared pool while the next one fills; Finalize chains runs that do not overlap, merges pairs of chains in
// parallel until at most two remain, and feeds the last merge straight into the tree builder, which writes the tree
// bottom-up with nodes filled to about 80 %.
//
// The static-key and the keyless engine share everything here; only what a leaf slot receives differs (the key and
// RefNr, or the RefNr alone), and the separators are the node-key bytes of a closed leaf's last slot in both.
//
// Failures: equal keys where the index does not allow them raise EzvBaseIndexBulkBuilder with the index's
// etBulkCreate key error. A failure in a pool task goes into the build's exception slot (the first one wins); every
// later step of the build ends with a silent abort once the slot is filled. Containers and scratch blocks are freed
// on every path; what was written to the index file goes with the transaction's rollback.
//
// Threads: allocating blocks and touching header values happen under the transaction's monitor; the entries counted
// by the tree builder are stored into the index header once, in its Finalize.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "zvllPlatformInterface.h"
#include "zvsrIndicesEngine.h"

class TzvBstarIndexBulkBuilder;
struct TzvBstarLayout;

class TzvKeyContainer;

// A piece of work queued on the shared task pool that whoever needs its result may run itself: Join runs it on the
// calling thread when no pool worker has taken it yet, else waits for it. Builders finalized on pool workers wait for
// their own sorts and merges this way, so a pool whose workers all wait never stalls. The work must not throw.
class TzvBulkJob {
public:
  explicit TzvBulkJob(std::function<void()> aWork);
  ~TzvBulkJob() { Join(); }
  TzvBulkJob(const TzvBulkJob&) = delete;
  TzvBulkJob& operator=(const TzvBulkJob&) = delete;
  void Join() noexcept;

private:
  struct TState;
  std::shared_ptr<TState> fState;
};

// The sort's cached start of a key: for a key engine whose comparison has an inline shape (one numeric or wide-text
// field), (Rank, High, Low) order two entries exactly as CompareKey does whenever they differ; equal keys always get
// equal ones. Whole: the cached start holds the entire key, so equal starts of two whole keys mean equal keys. Other
// shapes give every entry the same start, not whole: the full comparison decides. Where the items decide the order
// (`TzvBstarIndexBulkBuilder::ItemsDecideOrder`), Low holds the entry's RefNr.
struct TzvBulkSortItem {
  uint64_t High;
  uint64_t Low;
  uint32_t Index;
  uint16_t Rank;
  bool Whole;
};

// A chain of containers being filled, newest first.
struct TzvStaticKeyBstarTreeIndexBulkBuilderHead {
  TzvKeyContainer* bsibbhCurrentContainer = nullptr;
  int32_t bsibbhContainerCount = 0;
};

// One run of entries in a 4 MB scratch block.
class TzvKeyContainer {
public:
  TzvKeyContainer(TzvBstarIndexBulkBuilder* aBuilder, TzvStaticKeyBstarTreeIndexBulkBuilderHead* aHead);
  // Waits for a running sort task, unpins and frees the scratch block.
  virtual ~TzvKeyContainer();
  TzvKeyContainer(const TzvKeyContainer&) = delete;
  TzvKeyContainer& operator=(const TzvKeyContainer&) = delete;

  virtual bool NeedsSort() const noexcept { return true; }
  bool Full() const noexcept;
  // Set by the filling thread when the run is closed (its sort task may still run).
  bool Closed() const noexcept { return kcClosed; }
  // Closes the run: an empty one leaves its head and is freed (answers false); a pre-sorted one records its first
  // and last entries; another one is sorted by a pool task.
  bool Finalize();
  void Pin();
  void Unpin();
  // Waits for the sort task (its failures are in the exception slot).
  void WaitSorted() noexcept;
  uint8_t* Entry(uint32_t aIndex) const noexcept { return kcScratchPointer + static_cast<size_t>(aIndex) * EntryLength(); }
  uint32_t EntryLength() const noexcept;

  TzvKeyContainer* kcNext = nullptr;
  TzvBstarIndexBulkBuilder* kcBulkIndexer;
  TzvStaticKeyBstarTreeIndexBulkBuilderHead* kcHead;
  TzvScratchBlockHandle kcScratchHandle;
  uint8_t* kcScratchPointer = nullptr;
  uint8_t* kcCurrentPointer = nullptr;
  uint32_t kcKeyCount = 0;
  std::unique_ptr<TzvBulkJob> kcSortTask;
  bool kcClosed = false;
  std::unique_ptr<uint8_t[]> kcFirstKey;
  std::unique_ptr<uint8_t[]> kcLastKey;
  // While merging: the next entry to read.
  uint32_t kcReadIndex = 0;

private:
  friend class TzvBstarIndexBulkBuilder;
  // Pinned, at least one entry: sorts (when needed) and copies the first and last entries.
  void PrepareKeys();
  void SortKeys();
  // Lays the entries out in the order of the sorted items (item i names the entry that goes to slot i).
  void ApplySortOrder(std::vector<TzvBulkSortItem>& aItems);
};

// A run written in key order by a merge: closing it needs no sort.
class TzvPreSortedKeyContainer : public TzvKeyContainer {
public:
  using TzvKeyContainer::TzvKeyContainer;
  bool NeedsSort() const noexcept override { return false; }
};

// Writes the tree from entries that arrive in ascending order, leaves and internal nodes filled as planned.
class TzvTreeBuilder {
public:
  // Under the transaction's monitor: opens the index header for writing and plans every level.
  TzvTreeBuilder(TzvBstarIndexBulkBuilder* aBuilder, TzvBaseTransaction* aTrans);
  // Releases the nodes still open and the header access.
  ~TzvTreeBuilder();
  TzvTreeBuilder(const TzvTreeBuilder&) = delete;
  TzvTreeBuilder& operator=(const TzvTreeBuilder&) = delete;

  void InsertKey(const uint8_t* aEntry);
  // Checks the counts against the plan, sets the root and the key count, releases the open nodes.
  void Finalize();

  int32_t LeafNodeKeyCount() const noexcept { return tbLeafNodeKeyCount; }
  int32_t LeafNodeFirstKey() const noexcept { return tbLeafNodeFirstKey; }

private:
  struct TLevel {
    uint8_t* tbciNode = nullptr;
    TzvReleaseMethod tbciRelease;
    TzvBlockNumber tbciNodeNumber = 0;
    TzvBlockNumber tbciPrev = 0;
    uint64_t tbciTotalNodes = 0;
    uint64_t tbciTotalKeys = 0;
    uint64_t tbciNodes = 0;
    uint64_t tbciKeys = 0;
  };
  uint8_t* NewNode(bool aLeaf, TzvReleaseMethod& aRelease, TzvBlockNumber& aNumber);
  void ReleaseNode(uint8_t*& aNode, TzvReleaseMethod& aRelease);
  void InsertInternalKey(size_t aLevel, TzvBlockNumber aLeft, TzvBlockNumber aRight, const uint8_t* aSeparator);
  [[noreturn]] void PlanBroken(const char16_t* aWhat) const;

  TzvBstarIndexBulkBuilder* tbBulkIndexer;
  TzvBaseTransaction* tbTrans;
  const TzvBstarLayout& tbLayout;
  TzvBaseIndexHeaderAccess* tbIndexHeaderAccess = nullptr;
  int32_t tbInternalNodeKeyCount = 0;
  int32_t tbLeafNodeKeyCount = 0;
  int32_t tbInternalNodeFirstKey = 0;
  int32_t tbLeafNodeFirstKey = 0;
  uint8_t* tbCurrentLeafNode = nullptr;
  TzvReleaseMethod tbCurrentLeafRelease;
  TzvBlockNumber tbCurrentLeafNumber = 0;
  uint64_t tbTotalKeys = 0;
  uint64_t tbTotalLeafNodes = 0;
  uint64_t tbCurrentLeafNodes = 0;
  uint64_t tbCurrentLeafKeys = 0;
  uint64_t tbNodesCreated = 0;
  std::vector<TLevel> tbCurrentInternal;
  std::vector<uint8_t> tbSeparator;
};

// The builder shared by both B*-tree engines.
class TzvBstarIndexBulkBuilder : public TzvBaseIndexBulkBuilder {
public:
  // aLayout, aOwnerID: the engine's node geometry and block owner; aKeyless: leaves hold RefNrs only.
  TzvBstarIndexBulkBuilder(TzvBaseTransaction* aTrans, TzvBaseIndexEngine* aIndexEngine, std::exception_ptr* aException,
                           const TzvBstarLayout& aLayout, int32_t aOwnerID, bool aKeyless);
  // Frees the containers still chained at the default head.
  ~TzvBstarIndexBulkBuilder() override;

  TzvResult InsertKey(const TzvRefNr* aRefNr, const void* aRecord, TzvBaseTransaction* aTrans) override;
  TzvResult Finalize(TzvBaseTransaction* aTrans) override;

  // Entry bytes for a key length: the key plus the 8-byte RefNr, rounded up to 16.
  static uint32_t EntryLengthFor(uint32_t aKeyLength) noexcept { return (aKeyLength + 23u) & ~15u; }
  uint32_t KeyLength() const noexcept { return bsibbKeyLength; }
  uint32_t KeysPerContainer() const noexcept { return bsibbKeysPerContainer; }
  uint64_t TotalKeyCount() const noexcept { return bsibbTotalKeyCount; }
  // Probes: the merges of two non-empty runs (pair merges and a final merge of two chains), and the containers made.
  uint64_t MergeCount() const noexcept { return bsibbMerges.load(); }
  uint64_t ContainerCount() const noexcept { return bsibbContainersMade.load(); }

  // Sign of (aLeft - aRight) for two entries; raises the etBulkCreate key error where they may not be equal.
  int32_t CompareEntries(const uint8_t* aLeft, const uint8_t* aRight) const;
  // The same for two distinct entries whose keys are known to be equal: by RefNr, or the key error.
  int32_t CompareEqualKeyEntries(const uint8_t* aLeft, const uint8_t* aRight) const;
  // A numeric key (one Int32, UInt32 or Int64 field) of an index that takes every duplicate: the cached start and
  // the RefNr order any two entries, so a run is sorted by its items alone.
  bool ItemsDecideOrder(const TzvKeyCompareShape& aShape) const noexcept;
  // Stores the current exception into the slot (a later one is dropped).
  void StoreException() noexcept;
  bool Aborted() const noexcept { return zvBulkExceptionStored(bbbException); }
  TzvBufferManager* BufferManager() const noexcept { return bsibbBufferManager; }
  TzvBaseIndexEngine* IndexEngine() const noexcept { return bibbIndexEngine; }
  const TzvBstarLayout& Layout() const noexcept { return bsibbLayout; }
  int32_t OwnerID() const noexcept { return bsibbOwnerID; }
  bool Keyless() const noexcept { return bsibbKeyless; }
  std::recursive_mutex& Monitor() const noexcept { return bsibbTrans->btMonitor; }

private:
  friend class TzvKeyContainer;
  friend class TzvTreeBuilder;
  using TChain = std::vector<TzvKeyContainer*>;

  TzvKeyContainer* NewContainer(TzvStaticKeyBstarTreeIndexBulkBuilderHead& aHead, bool aPreSorted);
  // Merges two chains (either may be empty) into the tree builder or, without one, into new pre-sorted containers
  // of aOut. The input containers are freed as they are used up; on failure every one of them is freed.
  void MergeContainerLists(TChain& aA, TChain& aB, TzvStaticKeyBstarTreeIndexBulkBuilderHead* aOut);
  void EmitMergedKey(const uint8_t* aEntry, TzvStaticKeyBstarTreeIndexBulkBuilderHead* aOut);
  static void FreeChain(TChain& aChain) noexcept;
  static void FreeHead(TzvStaticKeyBstarTreeIndexBulkBuilderHead& aHead) noexcept;

  TzvBaseTransaction* bsibbTrans;
  TzvBufferManager* bsibbBufferManager;
  const TzvBstarLayout& bsibbLayout;
  int32_t bsibbOwnerID;
  bool bsibbKeyless;
  TzvStaticKeyBstarTreeIndexBulkBuilderHead bsibbDefaultHead;
  uint32_t bsibbKeyLength;
  uint32_t bsibbKeysPerContainer;
  uint64_t bsibbTotalKeyCount = 0;
  TzvTreeBuilder* bsibbTreeBuilder = nullptr;
  std::atomic<uint64_t> bsibbMerges{0};
  std::atomic<uint64_t> bsibbContainersMade{0};
};

class TzvStaticKeyBstarTreeIndexBulkBuilder : public TzvBstarIndexBulkBuilder {
public:
  using TzvBstarIndexBulkBuilder::TzvBstarIndexBulkBuilder;
};

class TzvKeylessBstarTreeIndexBulkBuilder : public TzvBstarIndexBulkBuilder {
public:
  using TzvBstarIndexBulkBuilder::TzvBstarIndexBulkBuilder;
};

// The test hook: the scratch block size a container uses (the default 4 MB; tests make runs small so that several
// containers, sorts and merges happen with few records). 0 restores the default.
void zvSetBulkContainerBytesForTests(uint32_t aBytes) noexcept;

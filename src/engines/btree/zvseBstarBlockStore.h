// The B*-tree cores on the blocks of an index file: a node store for one change (every node it hands out is verified
// and held until the store ends, the first few by the store itself and the rest in the change's release list) and a
// node reader for searches and steps (one node held at a time, released when the next is taken and when the reader
// ends).
#pragma once

#include <atomic>
#include <vector>

#include "zvseBstarLayout.h"
#include "zvseIndexBlock.h"

class TzvBaseKeyEngine;

// Where the nodes of one index live and how they are checked.
struct TzvBstarIndexFile {
  TzvBlockAccess* File;
  int32_t OwnerID;
  int32_t IndexNumber;
  const TzvBstarLayout* Layout;
  // The key engine that orders the entries; with it the steps refuse a leaf chain whose keys go backwards.
  TzvBaseKeyEngine* Keys = nullptr;
};

class TzvBstarBlockStore {
public:
  // aReleaseList, aScratch and aTempKey are the engine's insert scratch; the caller releases the list at the end.
  TzvBstarBlockStore(const TzvBstarIndexFile& aIndex, TzvBaseIndexHeaderAccess* aHeader, TzvReleaseList& aReleaseList,
                     std::vector<uint8_t>& aScratch, std::vector<uint8_t>& aTempKey)
      : fIndex(aIndex), fTrans(aHeader->Transaction()), fHeader(aHeader), fReleaseList(aReleaseList),
        fScratch(aScratch), fTempKey(aTempKey) {}
  // With aHeader nil: an access is made of aHeaderOf (for writing, in aTrans) the first time the change needs one (a
  // node made or freed, the root set) and freed when the store ends. For changes that read the root and move the
  // key count elsewhere (the indices engine's kept header image), so that most changes make no access at all.
  TzvBstarBlockStore(const TzvBstarIndexFile& aIndex, TzvBaseTransaction* aTrans, TzvBaseIndexHeaderAccess* aHeader,
                     TzvBaseIndexEngine* aHeaderOf, TzvReleaseList& aReleaseList, std::vector<uint8_t>& aScratch,
                     std::vector<uint8_t>& aTempKey)
      : fIndex(aIndex), fTrans(aTrans), fHeader(aHeader), fHeaderOf(aHeaderOf), fReleaseList(aReleaseList),
        fScratch(aScratch), fTempKey(aTempKey) {}
  // Gives back the nodes the store holds itself (those beyond its own room wait in the release list). Inline: a
  // store is made for every key change, and most hold one node.
  ~TzvBstarBlockStore() {
    for (int i = 0; i < fTakenCount; ++i)
      fTaken[i].Code(fTaken[i].Object, fTaken[i].Block);
    fPassed.Release();
    if (fOwnsHeader) FreeHeader();
  }
  TzvBstarBlockStore(const TzvBstarBlockStore&) = delete;
  TzvBstarBlockStore& operator=(const TzvBstarBlockStore&) = delete;

  // A verified node read on the way down and not needed again unless the change rebalances: held alone until the
  // next one is passed or the store ends, not among the nodes the store keeps for the change (a later Read or Write
  // of it takes it anew).
  const uint8_t* Pass(TzvBlockNumber aNumber);

  // A node this store took before (and holds until the change ends) is handed out again without another trip to the
  // cache: its latest image, the writable one once it was taken for writing. The first Write of a node in a change
  // goes to the cache (the private copy, the change counter grows by one); a node already taken for writing (or made
  // new) in the same change is handed out writable again, its counter already moved for this change.
  const uint8_t* Read(TzvBlockNumber aNumber);
  uint8_t* Write(TzvBlockNumber aNumber);
  // Write for a caller that declares each change of the node (WillChange) before making it: a node not held yet is
  // taken for declared changes (TzvBlockAccess::GetBlockForDeclaredChanges, its node header declared with the
  // fetch), so that a statement's level keeps only the declared bytes of its image from before. A later Write of
  // the node declares all of it first; a node held already is handed out as Write does, but one taken for declared
  // changes before, which is handed out as it is (the caller goes on declaring).
  uint8_t* WriteDeclared(TzvBlockNumber aNumber) {
    return zvDeclaredChangesPay(fTrans) ? TakeDeclared(aNumber) : Write(aNumber);
  }
  // A node an earlier change of the same transaction left writable at aImage with change counter aCounter: taken
  // for writing without the node checks when the cache hands out that same image for writing without its lock
  // (zvOwnInxBlockForWriting) and it still carries that counter, so it holds the bytes that change left
  // (every change of a node moves its counter, and a counter starts from a random tag). Then its counter moves and
  // the store holds it as Write would. Nil otherwise, nothing taken: the caller takes the node as usual. Not inside
  // a statement's level (its nodes are taken for declared changes) and not for a node the store holds already.
  uint8_t* WriteKnown(TzvBlockNumber aNumber, const uint8_t* aImage, int64_t aCounter);
  // Declares that bytes [aFrom, aTo) of aNode (an image this store handed out writable) change next.
  void WillChange(const uint8_t* aNode, uint32_t aFrom, uint32_t aTo) {
    if (fDeclared) DeclareChange(aNode, aFrom, aTo);
  }
  // Whether a node was taken for declared changes (only inside a statement's level): else nothing needs declaring.
  bool Declares() const noexcept { return fDeclared; }
  uint8_t* NewNode(bool aLeaf, TzvBlockNumber& aNumber);
  // Whether the store holds an image of the node (Read and Write hand it out without a trip to the cache).
  bool Holds(TzvBlockNumber aNumber) const noexcept;
  // A node the caller took and made writable for this change itself, checked as Write checks it and with its change
  // counter moved: from now on the store holds it and releases it through aRelease, as if Write had taken it. Only
  // for a node the store does not hold.
  // aDeclared: the image was made writable for declared changes (TzvBlockAccess::DirtyBlockForDeclaredChanges with
  // the node header as its head), which the caller then declares as for WriteDeclared; only while the store has
  // room of its own (see CanAdoptDeclared).
  uint8_t* Adopt(TzvBlockNumber aNumber, PzvBlock aImage, const TzvReleaseMethod& aRelease, bool aDeclared = false);
  // Whether a node adopted now would be kept in the store's own room, where its changes can be declared.
  bool CanAdoptDeclared() const noexcept { return fTakenCount < cTakenNodes; }
  // The root is read from the header once per store: every change of it during the store's change goes through
  // SetRoot and ClearRoot.
  int64_t Root();
  // The root the caller has just read from the same header access.
  void KnowRoot(int64_t aRoot) noexcept {
    fRoot = aRoot;
    fRootKnown = true;
  }
  void SetRoot(TzvBlockNumber aNumber) {
    CountRootChange();
    Header()->SetIndexRoot(aNumber);
    CountRootChange();
    KnowRoot(aNumber);
  }
  void ClearRoot() {
    CountRootChange();
    Header()->SetIndexRoot(0xFFFFFFFFu);
    CountRootChange();
    KnowRoot(-1);
  }
  // The counter SetRoot and ClearRoot advance before and after they write the header (nil: none), for an engine
  // whose searches keep the root they read while nothing wrote it.
  void CountRootChanges(std::atomic<uint64_t>* aCount) noexcept { fRootChanges = aCount; }
  // The counter advanced whenever the change takes an internal node for writing, makes a node or frees one (nil:
  // none), before it changes a byte of it: an engine that keeps an image of an internal node for later changes of
  // the same transaction knows by the count standing still that no change wrote one since.
  void CountNodeChanges(std::atomic<uint64_t>* aCount) noexcept { fNodeChanges = aCount; }
  // Takes the node for writing once more and gives it back to the file; the page count drops by one.
  void FreeNode(TzvBlockNumber aNumber);
  uint8_t* Scratch();
  uint8_t* TempKey();

private:
  uint8_t* Take(TzvBlockNumber aNumber, bool aForWriting, bool aDeclared = false);
  void DeclareChange(const uint8_t* aNode, uint32_t aFrom, uint32_t aTo);
  uint8_t* TakeDeclared(TzvBlockNumber aNumber);
  void CountRootChange() noexcept {
    if (fRootChanges != nullptr) fRootChanges->fetch_add(1, std::memory_order_acq_rel);
  }
  // Counts aNode taken for writing when it is an internal node (every node with aAny).
  void CountNodeChange(const uint8_t* aNode, bool aAny = false) noexcept {
    if (fNodeChanges != nullptr && (aAny || !zvIsLeafNode(aNode)))
      fNodeChanges->fetch_add(1, std::memory_order_acq_rel);
  }
  // The header access of the change: the caller's, or the one made on first use.
  TzvBaseIndexHeaderAccess* Header() { return fHeader != nullptr ? fHeader : MakeHeader(); }
  [[gnu::noinline]] TzvBaseIndexHeaderAccess* MakeHeader();
  // Frees the access MakeHeader made.
  [[gnu::noinline]] void FreeHeader() noexcept;
  // Holds a node taken for the change until the store ends: in the store's own room while there is some (a change
  // takes a handful), else in the caller's release list.
  void Keep(PzvBlock aBlock, const TzvReleaseMethod& aRelease);
  // Keep, releasing the block when that fails.
  void KeepOrRelease(PzvBlock aBlock, TzvReleaseMethod& aRelease) {
    // The store's own room takes it without allocating; the release list may fail to grow.
    if (fTakenCount < cTakenNodes && aRelease) [[likely]] {
      fTaken[fTakenCount++] = {aBlock, aRelease.rmObject, aRelease.rmCode};
      return;
    }
    ListOrRelease(aBlock, aRelease);
  }
  // KeepOrRelease beyond the store's own room (or for a block without a release method): the release list.
  [[gnu::noinline]] void ListOrRelease(PzvBlock aBlock, TzvReleaseMethod& aRelease);
  // Notes an image of a node the store does not hold yet.
  uint8_t* Place(TzvBlockNumber aNumber, uint8_t* aImage, bool aWritable) noexcept;
  void Forget(TzvBlockNumber aNumber) noexcept;

  // The nodes taken last (a change takes a handful: its descent, neighbours and parents), newest image each; only
  // the first fHeldCount entries are in use (a freed node's entry has no image). Left uninitialised beyond them: a
  // store is made for every key change.
  struct THeld {
    TzvBlockNumber Number;
    uint8_t* Image;
    bool Writable;
    bool Declared; // taken by WriteDeclared: changes are declared before they are made
  };
  static constexpr int cHeldNodes = 8;
  THeld fHeld[cHeldNodes];
  int fHeldCount = 0;
  int fNextHeld = 0;
  // The nodes the store releases itself when it ends (the first fTakenCount entries), with their release methods.
  struct TTaken {
    PzvBlock Block;
    void* Object;
    void (*Code)(void* aObject, PzvBlock& aBlock);
  };
  static constexpr int cTakenNodes = 8;
  TTaken fTaken[cTakenNodes];
  int fTakenCount = 0;
  bool fDeclared = false;
  TzvBlockGuard fPassed;
  int64_t fRoot = -1;
  bool fRootKnown = false;
  std::atomic<uint64_t>* fRootChanges = nullptr;
  std::atomic<uint64_t>* fNodeChanges = nullptr;
  TzvBstarIndexFile fIndex;
  TzvBaseTransaction* fTrans;
  TzvBaseIndexHeaderAccess* fHeader;
  // Without a caller's access: the index whose access is made on first use, and whether the store made it.
  TzvBaseIndexEngine* fHeaderOf = nullptr;
  bool fOwnsHeader = false;
  TzvReleaseList& fReleaseList;
  std::vector<uint8_t>& fScratch;
  std::vector<uint8_t>& fTempKey;
};

class TzvBstarBlockReader {
public:
  TzvBstarBlockReader(const TzvBstarIndexFile& aIndex, TzvBaseTransaction* aTrans, int64_t aRoot)
      : fIndex(aIndex), fTrans(aTrans), fRoot(aRoot) {}
  ~TzvBstarBlockReader() { Release(); }
  TzvBstarBlockReader(const TzvBstarBlockReader&) = delete;
  TzvBstarBlockReader& operator=(const TzvBstarBlockReader&) = delete;

  // The node the reader holds already (a descent's root known from a kept image, the leaf it ended on) is handed out
  // again in place; any other is fetched.
  const uint8_t* Get(TzvBlockNumber aNumber) {
    if (fHeld.Block != nullptr && fHeldNumber == aNumber) [[likely]]
      return fHeld.Block;
    return Fetch(aNumber);
  }
  // Get for a node the reader's transaction may hold for its writes (a leaf its changes of the index took): served
  // through that hold where it does (zvHeldInxBlock: the same image, checked as Fetch checks it), else fetched.
  const uint8_t* GetHeld(TzvBlockNumber aNumber) {
    if (fHeld.Block != nullptr && fHeldNumber == aNumber) return fHeld.Block;
    return FetchHeld(aNumber);
  }
  // The image of node aNumber where the reader holds it now, else nil (nothing fetched).
  const uint8_t* Held(TzvBlockNumber aNumber) const noexcept {
    return fHeld.Block != nullptr && fHeldNumber == aNumber ? fHeld.Block : nullptr;
  }
  int64_t Root() const noexcept { return fRoot; }
  // Hands node aNumber out as aImage (bytes the caller keeps unchanged and alive while the reader may hand them out)
  // until another node is taken: nothing fetched, held or released for it.
  void Know(TzvBlockNumber aNumber, const uint8_t* aImage) {
    Release();
    fHeld.Block = const_cast<PzvBlock>(aImage);
    fHeldNumber = aNumber;
  }
  // The root read after the reader was made over a presumed one (a walk that took its leaf hint's root).
  void SetRoot(int64_t aRoot) noexcept { fRoot = aRoot; }
  void Release();

  // What the steps along the leaf chain check (zvseBstarStep.h): the most leaves one walk can enter (the blocks of
  // the file), the order of two leaf entries (key, then RefNr where entries carry one; 0 without a key engine), and
  // the 15424 of a chain that breaks either.
  uint32_t LeafChainLimit() const noexcept;
  int32_t CompareLeafEntries(const uint8_t* aLeft, const uint8_t* aRight) const;
  [[noreturn]] void RaiseBrokenLeafChain(TzvBlockNumber aNumber) const;

private:
  // Get's fetch: the node held before is released, aNumber read and checked as a node of this index.
  const uint8_t* Fetch(TzvBlockNumber aNumber);
  const uint8_t* FetchHeld(TzvBlockNumber aNumber);

  TzvBstarIndexFile fIndex;
  TzvBaseTransaction* fTrans;
  int64_t fRoot;
  TzvBlockGuard fHeld;
  TzvBlockNumber fHeldNumber = 0;
};

// The root of an index from its header values (-1: empty).
inline int64_t zvBstarRootValue(uint32_t aRoot) noexcept {
  return aRoot == 0xFFFFFFFFu ? -1 : static_cast<int64_t>(aRoot);
}
inline int64_t zvBstarRoot(TzvBaseIndexHeaderAccess* aHeader) {
  return zvBstarRootValue(aHeader->GetIndexRoot());
}

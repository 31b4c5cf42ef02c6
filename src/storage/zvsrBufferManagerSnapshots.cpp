// Snapshot transactions: IDs, file links, old images kept at commit, block links and the joins of multi-file
// commits. Everything here runs under the cache lock.
#include "zvsrBufferManagerPrivate.h"

namespace {

// Grows the flags on demand, so a byte that is not there counts as eight clear bits. ID 11 lands
// in byte 1 with mask 1 << 3 = 8. aID must not be negative: the cast would turn it into a huge
// index.
void SetBit(std::vector<uint8_t>& aFlags, int32_t aID, bool aValue) {
  const std::size_t byte = static_cast<std::size_t>(aID) >> 3;
  if (aFlags.size() <= byte) aFlags.resize(byte + 1, 0);
  const auto mask = static_cast<uint8_t>(1u << (aID & 7));
  if (aValue)
    aFlags[byte] |= mask;
  else
    aFlags[byte] &= static_cast<uint8_t>(~mask);
}

// {5, 0, 0} becomes {5}, and flags without a set bit become empty, which bmJoinSnapShotsOfCommit
// takes as "no snapshot".
void DropTrailingZeros(std::vector<uint8_t>& aFlags) {
  while (!aFlags.empty() && aFlags.back() == 0)
    aFlags.pop_back();
}

// The reference points into the vector and holds only until the vector grows again. Slots added on
// the way to aID start as null, so a null slot means a free ID.
template <class T> T*& Slot(std::vector<T*>& aSlots, int32_t aID) {
  if (aSlots.size() <= static_cast<std::size_t>(aID)) aSlots.resize(static_cast<std::size_t>(aID) + 1, nullptr);
  return aSlots[static_cast<std::size_t>(aID)];
}

} // namespace

// ---- IDs -------------------------------------------------------------------------------------------------------------

void TzvBufferManager::bmAddSnapShot(TzvBaseTransaction* aTrans) {
  ++bmActiveSnapShotCount;
  int32_t id = 0;
  const auto bits = static_cast<int32_t>(bmSnapShotFlags.size() * 8);
  // The count already includes the new snapshot. With 8 bits and 8 snapshots active the count is
  // 9, so a byte is added and the ID is 8. Otherwise at least one bit is clear, which is what ends
  // the search below.
  if (bits < bmActiveSnapShotCount) {
    bmSnapShotFlags.push_back(0);
    id = bits;
  } else {
    // The lowest free ID is taken, so IDs are reused and the flags and slot arrays stay short:
    // with IDs 0, 1 and 3 in use the next one is 2.
    while (zvSnapShotBit(bmSnapShotFlags, id))
      ++id;
  }
  SetBit(bmSnapShotFlags, id, true);
  TzvBaseTransaction*& slot = Slot(bmSnapShotTrans, id);
  zvsrAssert(slot == nullptr, u"a free snapshot ID still names a transaction");
  slot = aTrans;
  aTrans->btSnapshotID = id;
}

// The snapshot's file and block links must be gone by now: their destructors find their slots
// through btSnapshotID, which is -1 afterwards. The transaction's destructor therefore calls
// FreeSnapShotLinks first.
void TzvBufferManager::bmRemoveSnapShot(TzvBaseTransaction* aTrans) {
  const int32_t id = aTrans->btSnapshotID;
  zvsrAssert(id >= 0 && zvSnapShotBit(bmSnapShotFlags, id) && bmSnapShotTrans[std::size_t(id)] == aTrans,
             u"the snapshot ID is not this transaction's");
  bmSnapShotTrans[std::size_t(id)] = nullptr;
  --bmActiveSnapShotCount;
  SetBit(bmSnapShotFlags, id, false);
  DropTrailingZeros(bmSnapShotFlags);
  aTrans->btSnapshotID = -1;
}

// ---- file links ---------------------------------------------------------------------------------------------------------

TzvFileSnapShotLink::TzvFileSnapShotLink(TzvBaseFile* aFile, TzvBaseTransaction* aTrans)
    : fsslFile(aFile), fsslTrans(aTrans) {
  const int32_t id = aTrans->btSnapshotID;
  zvsrAssert(!zvSnapShotBit(aFile->fiSnapShotFlags, id), u"the snapshot has already joined the file");
  // The counter value is the time of the join on the file's own clock. A block whose
  // robSnapShotCounter is lower was last committed before this join, so its next commit must keep
  // the present image for this snapshot.
  fsslFileCounter = ++aFile->fiSnapShotCounter;
  // Appending keeps the file's list in ascending order of fsslFileCounter. NeedsOldImage looks
  // only at the tail and KeepOldImages stops at the first link that is too old, so both depend on
  // this order.
  zvsrLinkAppend(aFile->fiSnapShotLinkHead, aFile->fiSnapShotLinkTail, this, &TzvFileSnapShotLink::fsslFileNext,
                 &TzvFileSnapShotLink::fsslFilePrev);
  SetBit(aFile->fiSnapShotFlags, id, true);
  TzvFileSnapShotLink*& slot = Slot(aFile->fiSnapShotLinks, id);
  zvsrAssert(slot == nullptr, u"the file already holds a link for the snapshot");
  slot = this;
  // The size is fixed at the join: later commits move fiUsedBlocks but not this value, which
  // NoteFileLink hands on.
  fsslUsedBlocks = aFile->fiUsedBlocks;
  zvsrLinkAppend(aTrans->btFileSnapShotLinkHead, aTrans->btFileSnapShotLinkTail, this,
                 &TzvFileSnapShotLink::fsslTransNext, &TzvFileSnapShotLink::fsslTransPrev);
}

TzvFileSnapShotLink::~TzvFileSnapShotLink() {
  fsslTrans->ForgetFileNote(fsslFile->fiNoteKey);
  const int32_t id = fsslTrans->btSnapshotID;
  // Leaving moves the counter as well, so it does not tell how many snapshots are joined. It only
  // rises, and a later join still gets a higher value than any link or block has seen.
  ++fsslFile->fiSnapShotCounter;
  zvsrAssertNoThrow(zvSnapShotBit(fsslFile->fiSnapShotFlags, id) && fsslFile->fiSnapShotLinks[std::size_t(id)] == this,
                    u"the file's link of a snapshot is not this one");
  SetBit(fsslFile->fiSnapShotFlags, id, false);
  fsslFile->fiSnapShotLinks[std::size_t(id)] = nullptr;
  zvsrLinkRemove(fsslFile->fiSnapShotLinkHead, fsslFile->fiSnapShotLinkTail, this, &TzvFileSnapShotLink::fsslFileNext,
                 &TzvFileSnapShotLink::fsslFilePrev);
  zvsrLinkRemove(fsslTrans->btFileSnapShotLinkHead, fsslTrans->btFileSnapShotLinkTail, this,
                 &TzvFileSnapShotLink::fsslTransNext, &TzvFileSnapShotLink::fsslTransPrev);
}

void TzvBaseTransaction::NoteFileLink(const TzvFileSnapShotLink* aLink) noexcept {
  // Key and block count share one 64-bit word, so a reader without the lock gets both from the
  // same note. Key 3 with 10 used blocks gives 0x000000030000000A.
  const uint64_t word = uint64_t(aLink->fsslFile->fiNoteKey) << 32 | aLink->fsslUsedBlocks;
  const uint64_t newest = btFileNotes[0].load(std::memory_order_relaxed);
  if (newest == word) return;
  // Two files at once (a table's index and its records) answer from the notes without the lock.
  btFileNotes[1].store(newest, std::memory_order_relaxed);
  // Noting the file that stands in the second note swaps the two: {A, B} becomes {B, A}. A third
  // file pushes the older one out.
  btFileNotes[0].store(word, std::memory_order_relaxed);
}

// Compares the upper half only, so the note goes whatever block count it carries.
void TzvBaseTransaction::ForgetFileNote(uint32_t aKey) noexcept {
  for (std::atomic<uint64_t>& note : btFileNotes)
    if (note.load(std::memory_order_relaxed) >> 32 == aKey) note.store(0, std::memory_order_relaxed);
}

// Returns null for a transaction without a snapshot ID and for a snapshot that has not joined this
// file. The bit is tested first, so the slot array is indexed only where a link was stored.
TzvFileSnapShotLink* TzvBaseFile::fiSnapShotLink(const TzvBaseTransaction* aTrans) const noexcept {
  const int32_t id = aTrans->btSnapshotID;
  if (id < 0 || !zvSnapShotBit(fiSnapShotFlags, id)) return nullptr;
  return fiSnapShotLinks[std::size_t(id)];
}

void TzvBufferManager::bmJoinSnapShot(TzvBaseTransaction* aTrans, TzvBaseFile* aFile) {
  if (aFile->fiSnapShotLink(aTrans) != nullptr) return;
  // The pointer is not kept here: the constructor enters the link in the lists of the file and of
  // the transaction, and whoever empties either list deletes it.
  new TzvFileSnapShotLink(aFile, aTrans);
  if (aFile->fiSnapshotBlockCount == nullptr) return;
  // Files that share one fiSnapshotBlockCount join together, so the snapshot sees all of them as
  // of the same moment.
  for (TzvBaseFile* f : bmFiles)
    if (f != aFile && f->fiSnapshotBlockCount == aFile->fiSnapshotBlockCount && f->fiSnapShotLink(aTrans) == nullptr)
      new TzvFileSnapShotLink(f, aTrans);
}

// One lock spans the whole loop, so no other thread's commit can fall between the joins of two
// files.
void TzvBufferManager::JoinSnapShot(TzvBaseTransaction* aTrans, const std::vector<TzvBaseFile*>& aFiles) {
  TzvCacheLock lock(this);
  zvsrAssert(aTrans->IsSnapshot(), u"only a snapshot transaction joins files");
  for (TzvBaseFile* f : aFiles)
    bmJoinSnapShot(aTrans, f);
}

// A snapshot that has joined file A but not B would see A before this commit and B after it. So
// every snapshot that looks at one of the bound files joins all of them before anything changes. A
// commit of a single file has no such partner and returns early.
void TzvBufferManager::bmJoinSnapShotsOfCommit(TzvBaseTransaction* aTrans) {
  if (bmActiveSnapShotCount <= 0) return;
  TzvBaseFile* first = aTrans->btTransFileListHead;
  if (first == nullptr || first->fiTransNext == nullptr) return;
  // The union of the snapshots that look at any bound file.
  std::vector<uint8_t> joined(bmSnapShotFlags.size(), 0);
  // A file's flags are not trimmed when a snapshot leaves, so they may be longer than the joined
  // ones; both sizes bound the loop. With A = {1} and B = {0, 2} the union is {1, 2}: snapshots 0
  // and 9 each join both files.
  for (TzvBaseFile* f = first; f != nullptr; f = f->fiTransNext)
    for (std::size_t i = 0; i < joined.size() && i < f->fiSnapShotFlags.size(); ++i)
      joined[i] |= f->fiSnapShotFlags[i];
  DropTrailingZeros(joined);
  if (joined.empty()) return;
  const auto ids = static_cast<int32_t>(joined.size() * 8);
  for (int32_t id = 0; id < ids; ++id) {
    if (!zvSnapShotBit(joined, id)) continue;
    TzvBaseTransaction* snapshot = bmSnapShotTrans[std::size_t(id)];
    for (TzvBaseFile* f = first; f != nullptr; f = f->fiTransNext)
      bmJoinSnapShot(snapshot, f);
  }
}

// Each delete unlinks its object and so moves the head on, which is what ends the loops. The
// snapshot ID must still be valid here.
void TzvBaseTransaction::FreeSnapShotLinks() {
  while (btBlockSnapShotLinkHead != nullptr)
    delete btBlockSnapShotLinkHead;
  while (btFileSnapShotLinkHead != nullptr)
    delete btFileSnapShotLinkHead;
}

void TzvBufferManager::bmForgetSnapShots(TzvBaseFile* aFile) {
  // Deleting the last link of an old image frees that image too, but never the block, so the walk
  // along the file's list can go on.
  for (TzvReadOnlyBlock* b = aFile->fiBlockListHead; b != nullptr; b = b->robFileNext)
    while (b->robSnapShotLinkHead != nullptr)
      delete b->robSnapShotLinkHead;
  if (aFile->fiBlockZero != nullptr)
    while (aFile->fiBlockZero->robSnapShotLinkHead != nullptr)
      delete aFile->fiBlockZero->robSnapShotLinkHead;
  // No read window reads a file link: the notes of its snapshots are values.
  while (aFile->fiSnapShotLinkHead != nullptr)
    delete aFile->fiSnapShotLinkHead;
}

// ---- old images and block links -------------------------------------------------------------------------------------------

TzvBlockSnapShot::TzvBlockSnapShot(TzvReadOnlyBlock* aBlock)
    : TzvBlockObject(aBlock->boBufferManager), bssReadOnlyBlock(aBlock) {
  boEpochSlot = aBlock->boEpochSlot;
  // Loading can leave the cache lock. LoadCommitImages therefore brings the needed images in
  // beforehand, so that a commit finds them here.
  if (aBlock->boCacheBlock == nullptr) aBlock->CacheBlockNeeded();
  if (aBlock->boCacheBlock != nullptr) {
    // The committed object's note is the only one of the address (an old image notes none): it goes, and the epoch
    // of the file's slot stays. The memory stays where it is, as its holders need.
    SetCacheBlock(aBlock->ReleaseOwnNotedCacheBlock(false));
    boCacheBlock->SetWriteProtected(true);
  }
  // The block keeps its list under the base type, so typed copies of head and tail go through the
  // link helper and are written back. The new image goes to the tail: the tail is always the
  // newest one.
  TzvBlockObject* head = aBlock->robSnapShotBlockHead;
  TzvBlockObject* tail = aBlock->robSnapShotBlockTail;
  auto* h = static_cast<TzvBlockSnapShot*>(head);
  auto* t = static_cast<TzvBlockSnapShot*>(tail);
  zvsrLinkAppend(h, t, this, &TzvBlockSnapShot::bssBlockNext, &TzvBlockSnapShot::bssBlockPrev);
  aBlock->robSnapShotBlockHead = h;
  aBlock->robSnapShotBlockTail = t;
  if (int32_t* count = aBlock->robFile->fiSnapshotBlockCount)
    std::atomic_ref<int32_t>(*count).fetch_add(1, std::memory_order_relaxed);
  boBufferManager->bmCountBookkeeping(zvsrHeapBytes(sizeof(TzvBlockSnapShot)));
}

TzvBlockSnapShot::~TzvBlockSnapShot() {
  TzvReadOnlyBlock* block = bssReadOnlyBlock;
  // The newest old image no longer stands for the image before the block's last commit.
  if (block->robSnapShotBlockTail == this) block->robKeptAtLastCommit = false;
  auto* h = static_cast<TzvBlockSnapShot*>(block->robSnapShotBlockHead);
  auto* t = static_cast<TzvBlockSnapShot*>(block->robSnapShotBlockTail);
  zvsrLinkRemove(h, t, this, &TzvBlockSnapShot::bssBlockNext, &TzvBlockSnapShot::bssBlockPrev);
  block->robSnapShotBlockHead = h;
  block->robSnapShotBlockTail = t;
  if (int32_t* count = block->robFile->fiSnapshotBlockCount)
    std::atomic_ref<int32_t>(*count).fetch_sub(1, std::memory_order_relaxed);
  // A reader of the block may still hold this image: its memory then waits until the block is let go.
  if (boCacheBlock != nullptr && block->Referenced())
    boBufferManager->bmRetireMemory(block, ReleaseOwnNotedCacheBlock(false));
  boBufferManager->bmCountBookkeeping(-zvsrHeapBytes(sizeof(TzvBlockSnapShot)));
}

// The image is fetched first because that can bring spilled memory back, and the list update then
// goes by the state this leaves.
PzvBlock TzvBlockSnapShot::Block() {
  const PzvBlock image = boCacheBlock->Block();
  UpdateBlockList(true);
  return image;
}

// References are counted on the block, not on its old images, so one reader of the block keeps all
// of them from being evicted.
TzvEvictResult TzvBlockSnapShot::CheckedEvict(bool aForce) {
  if (bssReadOnlyBlock->Referenced()) return TzvEvictResult::erNone;
  return Evict(aForce) ? TzvEvictResult::erThis : TzvEvictResult::erNone;
}

// The link stands in the block's list, in the block's slot for the snapshot ID and in the
// transaction's list, and counts as one reference to the old image. Three snapshots that need the
// same image share it with a count of 3.
TzvBlockSnapShotLink::TzvBlockSnapShotLink(TzvBlockSnapShot* aBlockSnapShot, TzvBaseTransaction* aSnapShotTrans)
    : bsslBlockSnapShot(aBlockSnapShot), bsslBlock(aBlockSnapShot->bssReadOnlyBlock), bsslTrans(aSnapShotTrans) {
  zvsrLinkAppend(bsslBlock->robSnapShotLinkHead, bsslBlock->robSnapShotLinkTail, this,
                 &TzvBlockSnapShotLink::bsslBlockNext, &TzvBlockSnapShotLink::bsslBlockPrev);
  TzvBlockSnapShotLink*& slot = Slot(bsslBlock->robSnapShotLinks, aSnapShotTrans->btSnapshotID);
  zvsrAssert(slot == nullptr, u"the block already holds a link for the snapshot");
  slot = this;
  zvsrLinkAppend(aSnapShotTrans->btBlockSnapShotLinkHead, aSnapShotTrans->btBlockSnapShotLinkTail, this,
                 &TzvBlockSnapShotLink::bsslTransNext, &TzvBlockSnapShotLink::bsslTransPrev);
  ++aBlockSnapShot->bssLinkRefCount;
  bsslBlock->boBufferManager->bmCountBookkeeping(zvsrHeapBytes(sizeof(TzvBlockSnapShotLink)));
}

TzvBlockSnapShotLink::~TzvBlockSnapShotLink() {
  bsslBlock->boBufferManager->bmCountBookkeeping(-zvsrHeapBytes(sizeof(TzvBlockSnapShotLink)));
  // The last link takes the old image with it. The unlinking below goes through the link's own
  // bsslBlock and bsslTrans, so it no longer needs the image.
  if (--bsslBlockSnapShot->bssLinkRefCount <= 0) delete bsslBlockSnapShot;
  zvsrLinkRemove(bsslTrans->btBlockSnapShotLinkHead, bsslTrans->btBlockSnapShotLinkTail, this,
                 &TzvBlockSnapShotLink::bsslTransNext, &TzvBlockSnapShotLink::bsslTransPrev);
  zvsrLinkRemove(bsslBlock->robSnapShotLinkHead, bsslBlock->robSnapShotLinkTail, this,
                 &TzvBlockSnapShotLink::bsslBlockNext, &TzvBlockSnapShotLink::bsslBlockPrev);
  TzvBlockSnapShotLink*& slot = bsslBlock->robSnapShotLinks[std::size_t(bsslTrans->btSnapshotID)];
  zvsrAssertNoThrow(slot == this, u"the block's link of a snapshot is not this one");
  slot = nullptr;
}

// The same test as KeepOldImages, but without changing anything, so that LoadCommitImages can load
// just the images the commit will keep. A new block has no committed image to keep.
bool TzvReadOnlyBlock::NeedsOldImage() const noexcept {
  const TzvBaseFile* file = robFile;
  if (robNew || robSnapShotCounter >= file->fiSnapShotCounter) return false;
  if (file->IsTemporary() && !file->fiAttributes.Contains(TzvFileAttribute::zvfaMemTable)) return false;
  // The newest link is the last to join: any snapshot that joined since the block's last commit shows there.
  return file->fiSnapShotLinkTail != nullptr && file->fiSnapShotLinkTail->fsslFileCounter > robSnapShotCounter;
}

// Commit raises robSnapShotCounter only after this call; raised earlier, it would hide the very
// links looked for here. The result becomes robKeptAtLastCommit, by which RollbackUnwritten knows
// that the newest old image is the one to restore.
bool TzvReadOnlyBlock::KeepOldImages() {
  TzvBaseFile* file = robFile;
  if (file->IsTemporary() && !file->fiAttributes.Contains(TzvFileAttribute::zvfaMemTable)) return false;
  TzvBlockSnapShot* old = nullptr;
  // With links at 3, 5 and 8 and the block at 4, the links 8 and 5 get the image and the walk
  // stops at 3: that snapshot joined before the block's last commit, so the image being replaced
  // is not the one it reads.
  for (TzvFileSnapShotLink* link = file->fiSnapShotLinkTail;
       link != nullptr && link->fsslFileCounter > robSnapShotCounter; link = link->fsslFilePrev) {
    // Created at the first link that needs it and shared by the others; without such a link no
    // object is made.
    if (old == nullptr) old = new TzvBlockSnapShot(this);
    new TzvBlockSnapShotLink(old, link->fsslTrans);
  }
  return old != nullptr;
}

// The journal engines of fail-safe commits and the recovery of the journals a crash left in a folder.
//
// A journal file ("<n>.n$2" in the folder of its table files) holds entries of a 268-byte header ("ZVJR", block
// number, block size code, image kind 0xFF for the image before the commit or 0 for the image the commit leaves, two
// zero bytes, the table file's full name as a length byte and up to 255 bytes of UTF-8) each followed by the block
// image as the write-back puts it on disk.
//
// Commits write the reusable form: a 32-byte header ("ZVJU", the state flag, the journal kind, the file's use number
// and the offset of the use's seal), the entries from offset 32, and a seal record after the last entry
// (`zvcReusableSealSize` bytes: "ZVJS", the entry count, the seal's own offset, the use number and a CRC-32 over
// every entry, the header as sealed and the seal's first 24 bytes). Order of one use: entries, seal, the header with
// the flag `zvcJournalSealed` and the seal's offset; one sync of the journal (and, on the file's first use only, a
// sync of its folder); only then are table files written. After every table file is written and synced the journal
// is retired: its header is rewritten with the flag 0 and the next use number, and synced. A group of commits returns
// once its table files are written, before they are synced: its folder's journal worker syncs them and retires the
// journal afterwards, and until then the next group's journal carries this one's images of the blocks it does not
// hold itself (Carry), so that the newest live journal alone rebuilds every image not yet durable.
// A journal that rolls forward (kind 3, the form a group of commits writes) holds the images its commit leaves, one
// entry per block of a use (a later image of the block is written over the entry in place), and
// does not sync its retirement: replayed, it writes what its tables hold; its next use's seal, or a sync before any
// other write in its folder (TzvBaseJournalEngine::SyncPendingRetirements), makes the retirement durable. Recovery
// writes its images forward, and leaves a table file alone whose header on disk is newer than the journal's.
// The file stays open for the folder's next commit, which writes over the old entries. A journal counts as live only
// when its flag is sealed and a seal at the header's offset carries the header's use number and checks out: the use
// number is raised by each retirement, so no torn rewrite can pair the header with a seal of an earlier use, and a
// retired journal is never replayed. Dead files (retired, or never completed) are removed by the recovery.
//
// Journals written by earlier code still replay: a 12-byte header ("ZVJH", the complete flag, the kind) followed by
// the entries, completed either by a flag 0xFFFFFFFF set after a sync of the entries (no seal), or by a 20-byte seal
// at the end of the file ("ZVJS", entry count, own offset, CRC-32 over the entries, the header and the seal's first
// 16 bytes) with the flag `zvcJournalSealed`. A cut flag of the unsealed form has bytes 0x00 and 0xFF only, while any
// other byte marks the sealed form.
//
// Recovery (the classes' check, once per folder before its tables open) validates a whole journal before it writes
// anything: every entry must name an existing regular file directly in the checked folder (no link, no "..", no
// other folder), with a size code up to 64 KB, an image kind 0 or 0xFF and its signature, and the entries must end
// where the seal (or, unsealed, the file) begins. A journal failing that, or a replay that fails, makes the check
// raise: the journal stays and the folder does not open until it is removed or the cause mended. Replay writes
// through plain files opened exclusively, never through the cache, and writing the same images again is harmless.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zvsrBufferManager.h"

ZV_DECLARE_EXCEPTION(Ezv1xJournalEngineException, EzvBaseJournalEngineException);

inline constexpr uint32_t zvcJournalHeaderSize = 12;
inline constexpr uint32_t zvcJournalEntryHeaderSize = 268;
inline constexpr uint32_t zvcJournalNameMax = 255;
inline constexpr uint8_t zvcJournalBeforeImage = 0xFF;
inline constexpr uint8_t zvcJournalAfterImage = 0;
inline constexpr uint32_t zvcJournalComplete = 0xFFFFFFFFu;
// The flag of a journal completed by its seal record ("ZVJS" little-endian), and the seal's size.
inline constexpr uint32_t zvcJournalSealed = 0x534A565Au;
inline constexpr uint32_t zvcJournalSealSize = 20;
// The reusable form: its header, its seal and the flag of a free (retired or not yet sealed) journal.
inline constexpr uint32_t zvcReusableJournalHeaderSize = 32;
inline constexpr uint32_t zvcReusableSealSize = 28;
inline constexpr uint32_t zvcJournalFree = 0;
// The kind a journal writes when it rolls its commit forward: the images the commit leaves (as kind 1), and a
// retirement that is not synced before the commit returns.
inline constexpr uint32_t zvcJournalRollForward = 3;

// The general journal (kind 0): before-image, then after-image of every changed block.
class Tzv1xJournalEngine : public TzvBaseJournalEngine {
public:
  ZV_CLASSINFO(TzvJournalEngineClassInfo)
  explicit Tzv1xJournalEngine(const TzvString& aFileName) : TzvBaseJournalEngine(aFileName) {}
  // Closes the journal. A retired file is removed (its content already says it is dead); a file in use is removed
  // durably unless it is to be kept.
  ~Tzv1xJournalEngine() override;

  // The checks each class registers: a journal of kind 0 replays what the checking class's kind says.
  static bool Check(const TzvString& aAlias, const TzvString& aPath);
  // The check of aPath as a class of journal kind aCheckingKind does it. True when a journal was replayed.
  static bool CheckAs(uint32_t aCheckingKind, const TzvString& aAlias, const TzvString& aPath);

  void PrepareJournal() override;
  void AddBlock(TzvBaseTransaction* aTrans, TzvReadOnlyBlock* aBlock) override;
  void FinalizeJournal() override;
  void Retire() override;
  bool ReadyForReuse() noexcept override;
  virtual uint32_t GetJournalKind() const { return 0; }
  // The kind the file carries: zvcJournalRollForward once RollForward was asked for, else the class's kind.
  uint32_t WrittenKind() const { return jeRollForward ? zvcJournalRollForward : GetJournalKind(); }
  bool HoldsAfterImages() const override { return WrittenKind() != 2; }
  // Whether the journal rolls its commit forward (set before PrepareJournal): it then records the images the commit
  // leaves, a replay writes them, and Retire writes the retirement without syncing it (see NoteRetirementPending).
  void RollForward(bool aOn) noexcept { jeRollForward = aOn; }

  // Validates the journal file open as aFd (its complete header already read) against aFolder, then writes the
  // images of the chosen kind into their table files and syncs them. Raises before any write when the journal is
  // not sound. At most one entry is held in memory.
  // With aSkipSuperseded (a journal that rolls forward) a table file whose header on disk carries a higher LSN than
  // every header image the journal holds of it is left alone: a later commit (or a new file under the same name)
  // holds it now.
  static void ApplyJournal(int aFd, const std::string& aJournalPath, const std::string& aFolder,
                           bool aApplyAfterImages, bool aSkipSuperseded = false);
  // The validation of ApplyJournal alone: the number of entries; raises as ApplyJournal does.
  static int32_t ValidateJournal(int aFd, const std::string& aJournalPath, const std::string& aFolder);
  // Whether the file at aPath is a journal a recovery would replay (complete in either form, its seal checking out).
  static bool IsLiveJournal(const std::string& aPath);

  // Where the entries of the current use stand: taken before a commit of a group adds its blocks, so that the
  // entries of a commit that fails before the group is sealed can be taken out again while they are the last ones.
  struct TMark {
    int64_t End = 0;
    uint32_t Entries = 0;
    uint32_t Crc = 0;
    std::size_t Recorded = 0;
    uint64_t Rewritten = 0;
  };
  TMark Mark() const noexcept { return {jeEnd, jeEntries, jeEntriesCrc, jeRecordedLog.size(), jeRewritten}; }
  // Forgets every entry written after aMark (their bytes are written over, or lie past the seal). Sound only while
  // no entry was written over since the mark (RewrittenSince is 0): the image it replaced is gone.
  void Rewind(const TMark& aMark) noexcept;
  // How many entries of this use were written over in place since aMark (a journal that rolls forward keeps one
  // entry per block: a later image of a block already in the use replaces its entry).
  uint64_t RewrittenSince(const TMark& aMark) const noexcept { return jeRewritten - aMark.Rewritten; }
  // Whether blocks a commit frees get their image before recorded too (a journal that serves groups of commits).
  void RecordFreedBlocks(bool aOn) noexcept { jeFreedBlocks = aOn; }
  // True between PrepareJournal and the retirement.
  bool InUse() const noexcept { return jeInUse; }
  // Kind 3, before the seal: this use's own entries are marked as written by the group numbered aOrigin, then every
  // entry of aOlder (a sealed kind-3 journal of the same folder whose tables are not synced yet, or nil) for a block
  // this use holds no entry of is copied after them, when the group that wrote it is numbered aLiveFrom or higher
  // (the groups below had their tables synced). So the newest live journal alone rebuilds every image not yet
  // durable. aOlder's entries are read from its file; it must not be reused meanwhile.
  void Carry(const Tzv1xJournalEngine* aOlder, uint64_t aOrigin, uint64_t aLiveFrom);
  // The entries the last Carry copied (tests, statistics).
  uint32_t CarriedEntries() const noexcept { return jeCarried; }

protected:
  void SyncRetirement() override;
  void WriteJournalHeader(uint32_t aFlag, uint64_t aUse, int64_t aSealAt);
  // The entry of aImage's image (before or after the commit, as aBeforeImage says) into jeEntry: the 268-byte entry
  // header and the image as the write-back puts it on disk.
  void FillEntry(const TzvJournalBlock& aBlock, TzvReadOnlyBlock* aImage, TzvBaseTransaction* aTrans, bool aBeforeImage);
  void WriteJournalEntry(TzvReadOnlyBlock* aBlock, TzvBaseTransaction* aTrans, bool aBeforeImage);
  // Kind 3: the image aBlock leaves, written over this use's entry of the same block when there is one (the last
  // image wins; replayed forward, the earlier one would be written over anyway), else appended.
  void WriteRollForwardEntry(TzvReadOnlyBlock* aBlock, TzvBaseTransaction* aTrans,
                             const std::pair<const TzvBaseFile*, TzvBlockNumber>& aKey);
  // The CRC-32 of this use's entries in file order, from each entry's own CRC (kind 3, whose entries may be
  // written over).
  uint32_t RollForwardEntriesCrc() const noexcept;
  void CreateJournalFile();

  int jeJournalFile = -1;
  int64_t jeEnd = 0;
  uint32_t jeEntries = 0;
  uint32_t jeEntriesCrc = 0; // CRC-32 of the entries written so far
  std::string jePath;
  uint64_t jeUse = 0;         // the use number of the file's current (or next) use
  bool jeInUse = false;       // prepared and not yet retired: the file may hold a live journal
  bool jeNameDurable = false; // the folder was synced since the file's creation
  bool jeFreedBlocks = false; // see RecordFreedBlocks
  bool jeRollForward = false; // see RollForward
  std::vector<uint8_t> jeEntry;
  std::vector<uint8_t> jeImage; // an image read from the temporary storage
  // The blocks this use has an entry for (or that a commit of the use created): a block keeps the first image before
  // it, so that the commits of a group, replayed, go back to the state before the whole group.
  std::set<std::pair<const TzvBaseFile*, TzvBlockNumber>> jeRecorded;
  std::vector<std::pair<const TzvBaseFile*, TzvBlockNumber>> jeRecordedLog; // in the order recorded
  // Kind 3: each entry of this use in file order (offset, length, its own CRC-32) and the entry of each block.
  struct TEntryAt {
    int64_t Offset;
    uint32_t Size;
    uint32_t Crc;
    uint64_t Origin = 0; // the group that wrote the image (see Carry); 0 until the use is stamped
  };
  std::vector<TEntryAt> jeEntryLog;
  std::map<std::pair<const TzvBaseFile*, TzvBlockNumber>, uint32_t> jeEntryOf; // index into jeEntryLog
  uint64_t jeRewritten = 0;     // entries written over in place, counted over the engine's life
  bool jeUseRewritten = false;  // this use wrote an entry over in place
  uint32_t jeCarried = 0;       // entries the last Carry copied
};

// The commit journal (kind 1): the image the commit leaves of every changed or created block.
class Tzv1xCommitJournalEngine : public Tzv1xJournalEngine {
public:
  ZV_CLASSINFO(TzvJournalEngineClassInfo)
  using Tzv1xJournalEngine::Tzv1xJournalEngine;
  static bool Check(const TzvString& aAlias, const TzvString& aPath);
  uint32_t GetJournalKind() const override { return 1; }
};

// The rollback journal (kind 2): the image before the commit of every changed block that existed; the default.
class Tzv1xRollbackJournalEngine : public Tzv1xJournalEngine {
public:
  ZV_CLASSINFO(TzvJournalEngineClassInfo)
  using Tzv1xJournalEngine::Tzv1xJournalEngine;
  static bool Check(const TzvString& aAlias, const TzvString& aPath);
  uint32_t GetJournalKind() const override { return 2; }
};

// The unit's start and end: the three classes in the run-time class registry with their checks, and the default
// journal class (the rollback journal) when none is set; the end removes them and clears the default only when it
// still holds the rollback journal.
void zvseRegisterJournalEngine();
void zvseUnregisterJournalEngine();

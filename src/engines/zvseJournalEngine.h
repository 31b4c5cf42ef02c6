// The journal engines of fail-safe commits and the recovery of the journals a crash left in a folder.
//
// A journal file ("<n>.n$2" in the folder of its table files) is a 12-byte header ("ZVJH", the complete flag, the
// journal kind) followed by entries of a 268-byte header ("ZVJR", block number, block size code, image kind 0xFF
// for the image before the commit or 0 for the image the commit leaves, two zero bytes, the table file's full name
// as a length byte and up to 255 bytes of UTF-8) and the block image as the write-back puts it on disk.
//
// Writing order of a commit: the header with the flag 0 and every entry, then a seal record after the last entry
// (`zvcJournalSealSize` bytes: "ZVJS", the entry count, the seal's own offset and a CRC-32 over the header with the
// flag `zvcJournalSealed`, every entry and the seal's first 16 bytes) and the header's flag set to `zvcJournalSealed`;
// one sync of the journal, a sync of the folder; only then are table files written. After every table file is
// written and synced the journal is removed and the folder synced again before the commit returns (Retire), so that
// a power cut never replays a journal over commits that returned.
//
// A journal counts as complete only when its seal checks out; a sealed flag over a seal that does not (a power cut
// before the one sync persisted every write, or a kill inside the flag's write) is a journal whose commit never
// wrote a table byte, removed like one with the flag 0. Journals of the earlier form (flag 0xFFFFFFFF set after a
// sync of the entries, no seal) still replay as before, a cut flag of that form too: its bytes are 0x00 and 0xFF
// only, while any other byte marks the sealed form.
//
// Recovery (the classes' check, once per folder before its tables open) validates a whole journal before it writes
// anything: every entry must name an existing regular file directly in the checked folder (no link, no "..", no
// other folder), with a size code up to 64 KB, an image kind 0 or 0xFF and its signature, and the file must end
// with the last entry. A journal failing that, or a replay that fails, makes the check raise: the journal stays
// and the folder does not open until it is removed or the cause mended. Replay writes through plain files opened
// exclusively, never through the cache, and writing the same images again is harmless.
#pragma once

#include <cstdint>
#include <string>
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

// The general journal (kind 0): before-image, then after-image of every changed block.
class Tzv1xJournalEngine : public TzvBaseJournalEngine {
public:
  ZV_CLASSINFO(TzvJournalEngineClassInfo)
  explicit Tzv1xJournalEngine(const TzvString& aFileName) : TzvBaseJournalEngine(aFileName) {}
  // Closes the journal; removes its file (durably) unless it was retired or is to be kept.
  ~Tzv1xJournalEngine() override;

  // The checks each class registers: a journal of kind 0 replays what the checking class's kind says.
  static bool Check(const TzvString& aAlias, const TzvString& aPath);
  // The check of aPath as a class of journal kind aCheckingKind does it. True when a journal was replayed.
  static bool CheckAs(uint32_t aCheckingKind, const TzvString& aAlias, const TzvString& aPath);

  void PrepareJournal() override;
  void AddBlock(TzvBaseTransaction* aTrans, TzvReadOnlyBlock* aBlock) override;
  void FinalizeJournal() override;
  void Retire() override;
  virtual uint32_t GetJournalKind() const { return 0; }
  bool HoldsAfterImages() const override { return GetJournalKind() != 2; }

  // Validates the journal file open as aFd (its complete header already read) against aFolder, then writes the
  // images of the chosen kind into their table files and syncs them. Raises before any write when the journal is
  // not sound. At most one entry is held in memory.
  static void ApplyJournal(int aFd, const std::string& aJournalPath, const std::string& aFolder,
                           bool aApplyAfterImages);
  // The validation of ApplyJournal alone: the number of entries; raises as ApplyJournal does.
  static int32_t ValidateJournal(int aFd, const std::string& aJournalPath, const std::string& aFolder);

protected:
  void WriteJournalHeader(uint32_t aFlag);
  void WriteJournalEntry(TzvReadOnlyBlock* aBlock, TzvBaseTransaction* aTrans, bool aBeforeImage);

  int jeJournalFile = -1;
  int64_t jeEnd = 0;
  uint32_t jeEntries = 0;
  uint32_t jeEntriesCrc = 0; // CRC-32 of the entries written so far
  std::string jePath;
  bool jeRetired = false;
  std::vector<uint8_t> jeEntry;
  std::vector<uint8_t> jeImage; // an image read from the temporary storage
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

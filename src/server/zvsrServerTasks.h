// The tasks that scan one table without copying it, each run by a TzvServerTaskThread (zvsrServerTaskInfo):
//
// - index rebuild: empties one index and fills it again from every record through the index's bulk builder, in one
//   transaction of the cursor's context that commits fail-safe (through the journal), so that a crash during the
//   commit leaves the old index or the rebuilt one, never a torn one; any failure or a cancel rolls back and the index
//   keeps its old keys. TzvServerRebuildIndexTaskInfo owns its cursor and the cursor's private database (the database
//   operation's variant); the SQL layer runs the base class on a cursor of its own.
// - record count: counts the records a cursor would deliver by walking it (RecordGetNext without lock or buffer),
//   holding the session's lock for the whole count, so that other requests of the session meet 8455 meanwhile, while
//   GetStatus and Cancel of the task, which take no session lock, answer. The cursor's task slot holds the task; freeing
//   the task empties it.
// - checksum verification: recomputes the checksums of the root table's files over the used blocks (raw images or
//   stored cookies) and compares them with the stored ones. An unreadable block makes its file unverified (8961).
//
// Every task reports progress often enough to see a cancel within a bounded time: the count and the rebuild per
// step, the verification every 1,000 blocks and after every file.
#pragma once

#include <cstdint>
#include <exception>
#include <vector>

#include "zvsrServerTaskInfo.h"

class TzvServerDatabase;
class TzvServerRootTable;
class TzvBaseFile;
class TzvBaseIndexEngine;
class TzvBaseBulkBuilder;
class IzvSimpleLock;

// ---- index rebuild -------------------------------------------------------------------------------------------------

class TzvBaseServerRebuildIndexTaskInfo : public TzvServerTaskInfo {
public:
  ZV_CLASSINFO(TzvClassInfo)
  // The total is the table's record count. aCursor: open exclusive and read-write (not owned here).
  TzvBaseServerRebuildIndexTaskInfo(TzvServerTableCursor* aCursor, int32_t aIndexID);
  TzvResult Execute() override;

  // Records read and written of the last run.
  uint32_t RecordsRead() const noexcept { return riiRecordsRead; }
  uint32_t RecordsWritten() const noexcept { return riiRecordsWritten; }

protected:
  // After the run, before the final report (the database operation's variant frees its cursor and database).
  virtual void AfterRun() {}
  TzvServerDatabase* riiDatabase;
  TzvServerTableCursor* riiCursor;

private:
  // Empties the index and fills it again; the result code.
  TzvResult Rebuild();

  int32_t riiIndexID;
  TzvResult riiError = 0;
  bool riiTransactionStarted = false;
  uint32_t riiRecordsRead = 0;
  uint32_t riiRecordsWritten = 0;
  TzvBaseIndexEngine* riiIndexEngine = nullptr;
};

// The database operation's rebuild: owns its cursor and the cursor's private database; both go at the end of the run
// (and with the task when it never ran).
class TzvServerRebuildIndexTaskInfo : public TzvBaseServerRebuildIndexTaskInfo {
public:
  ZV_CLASSINFO(TzvClassInfo)
  TzvServerRebuildIndexTaskInfo(TzvServerTableCursor* aCursor, int32_t aIndexID);
  ~TzvServerRebuildIndexTaskInfo() override;

protected:
  void AfterRun() override;

private:
  void FreeOwned() noexcept;
};

// ---- record count --------------------------------------------------------------------------------------------------

class TzvServerGetRecCountTaskInfo : public TzvServerTaskInfo {
public:
  ZV_CLASSINFO(TzvClassInfo)
  // The total is aRecordCount, the count known without a walk. Fills the cursor's task slot (which must be empty).
  TzvServerGetRecCountTaskInfo(TzvRecordCountOption aOption, TzvServerTableCursor* aCursor, uint32_t aRecordCount);
  // Empties the cursor's task slot.
  ~TzvServerGetRecCountTaskInfo() override;
  TzvResult Execute() override;

  // The report step for a total: max(1, total div 100).
  static uint32_t Step(uint32_t aTotal) noexcept { return aTotal / 100 > 0 ? aTotal / 100 : 1; }

private:
  TzvRecordCountOption rciOption;
  TzvServerTableCursor* rciCursor;
};

// ---- checksum verification -----------------------------------------------------------------------------------------

class TzvServerVerifyChecksumTaskInfo : public TzvServerTaskInfo {
public:
  ZV_CLASSINFO(TzvClassInfo)
  // Owns aCursor (and through it the private database). The total is the sum of the used block counts of the root
  // table's files.
  TzvServerVerifyChecksumTaskInfo(TzvServerTableCursor* aCursor, bool aForceRecheck, bool aRaw);
  ~TzvServerVerifyChecksumTaskInfo() override;
  TzvResult Execute() override;

  // The blocks between two progress reports inside one file.
  static constexpr uint32_t cBlocksPerReport = 1000;

private:
  // Computes and compares the checksum of one file; the result code.
  TzvResult VerifyFile(TzvBaseFile* aFile);

  bool vctiRaw;
  bool vctiForceRecheck;
  TzvServerTableCursor* vctiCursor;
  TzvServerRootTable* vctiTable;
  std::vector<TzvBaseFile*> vctiFiles;
  TzvResult vctiError = 0;
  uint32_t vctiCount = 0;
  std::vector<uint8_t> vctiChecksum;
};

// Registers the rebuild and verify makers of the server database's maintenance operations (unless makers for them
// are registered already) and the task thread as the starter (unless one is); the unregistration takes back only
// what is still this unit's.
// Whether an add of an index on the calling thread failed while filling the new index with the table's keys (the
// add then takes the index back and answers the fill's code) since the last call; clears the answer. A caller that
// tells a refused add from a failed build calls it once before the add and once after.
bool zvTakeIndexAddFillFailure() noexcept;

void zvRegisterServerTasks();
void zvUnregisterServerTasks();

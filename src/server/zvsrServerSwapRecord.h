// The swap record: what a restructure or pack that replaces a table on disk leaves in the folder while it works, so
// that a crash at any point leaves the table under its name either the old one or the new one, whole.
//
// The task writes the record ("<work table>.zvswap") before its copy starts (state copying) and advances it before
// the first rename of the swap (state swapping, naming the backup). Both writes go to a temporary file that is synced
// and then renamed over the record, with the folder synced after. The swap renames the source's files to the backup
// name, the copy's files to the source name, syncs the folder, deletes the backup's files and removes the record.
//
// The first database of a folder (beside the journal check) finishes what a record says:
//   - copying: the work table's files are deleted (the source was never touched);
//   - swapping, with no file of the copy left under the work name: every rename happened; what is left of the
//     backup is deleted;
//   - swapping otherwise: the copy's files that reached the source name go back to the work name, the backup's
//     files back to the source name, and the work table's files are deleted.
//
// The record is file input: its size, signature and check sum are checked, and every name it holds must be a plain
// file name in the folder ("<table>.<extension>", the first file of a table with the table extension); a file it
// names that exists must be a regular file (never followed through a link). A record that fails a check stops the
// open of the database, naming the record, and is kept.
//
// Layout (little-endian): "ZVSWAPR\x01", u32 total size, u32 state (1 copying, 2 swapping), the source, work and
// backup table names, u16 count and the source's file names, u16 count and the work table's file names, u32
// FNV-1a check sum of everything before it. A name is a u16 count of UTF-16 code units and the units.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zvllConst.h"

enum class TzvSwapState : uint32_t { ssCopying = 1, ssSwapping = 2 };

struct TzvSwapRecord {
  TzvSwapState State = TzvSwapState::ssCopying;
  TzvString Source;
  TzvString Work;
  // Empty while copying.
  TzvString Backup;
  // File names in the folder (no path), the table's main file first.
  std::vector<TzvString> SourceFiles;
  std::vector<TzvString> WorkFiles;

  // The backup's file names: the source's, under the backup name.
  std::vector<TzvString> BackupFiles() const;
  // aFiles' names with aFrom's name replaced by aTo's (the extensions kept).
  static std::vector<TzvString> Renamed(const std::vector<TzvString>& aFiles, const TzvString& aFrom,
                                        const TzvString& aTo);
};

inline constexpr const char16_t* zvcSwapRecordExtension = u"zvswap";
inline constexpr uint32_t zvcSwapRecordMaxNames = 64;
inline constexpr uint32_t zvcSwapRecordMaxNameUnits = 1024;

std::vector<uint8_t> zvSwapRecordEncode(const TzvSwapRecord& aRecord);
// Raises EzvServerException (9992) naming aRecordName for anything malformed; aTableExtension is the folder's table
// extension (without the dot).
TzvSwapRecord zvSwapRecordDecode(const uint8_t* aData, std::size_t aSize, const TzvString& aTableExtension,
                                 const std::string& aRecordName);

// The record's file name for a work table ("<work>.zvswap").
std::string zvSwapRecordFileName(const TzvString& aWork);
// Writes the record durably into aFolder (ending in '/'): a temporary file synced and renamed over the record, the
// folder synced. Raises EzvServerException on a failure.
void zvSwapRecordWrite(const std::string& aFolder, const TzvSwapRecord& aRecord);
// Removes the record and syncs the folder; false when that failed (the record then finishes at the next open).
bool zvSwapRecordRemove(const std::string& aFolder, const TzvString& aWork) noexcept;
// Syncs the named files of aFolder and the folder itself; raises EzvServerException on a failure. Missing files are
// skipped.
void zvSwapSyncFiles(const std::string& aFolder, const std::vector<TzvString>& aFiles);

// Finishes every recorded swap of aFolder (see above). Raises EzvServerException naming the first record that fails
// a check (it is kept) or whose clean-up fails.
void zvSwapRecordsRecover(const std::string& aFolder, const TzvString& aTableExtension);
// Carries out one decoded record in aFolder (the recovery's work for one record; the record file is not touched).
// aBackwards undoes a swap even when every file of the copy reached the source name (a swap that failed while it
// ran: its caller reports the failure, so the source must stay).
void zvSwapRecordApply(const std::string& aFolder, const TzvSwapRecord& aRecord, const std::string& aRecordName,
                       bool aBackwards = false);

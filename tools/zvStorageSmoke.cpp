// zv_storage_smoke: the storage main road end to end on real files.
//
//   zv_storage_smoke [--failsafe] [--records N]
//                                          writes a table of N records (default 100000) and a notes table of N / 10
//                                          records of variable length in a data folder of its own, in the same
//                                          transactions; changes both (modifies, notes that grow and shrink,
//                                          deletes, one rolled-back transaction), checks them, then starts itself
//                                          again with --check; builds, fills, renames, empties and deletes a
//                                          scratch table through the database's table operations; exits 0 when
//                                          both tables agree with the expected contents and the scratch table went
//                                          as expected.
//                                          --failsafe makes every transaction fail-safe (journaled); the mode is
//                                          printed either way
//   zv_storage_smoke --check DIR N        opens the tables in DIR and checks every record and the key counts
//   zv_storage_smoke --commit-loop DIR    creates the tables in DIR and commits transactions one after another,
//                                          writing "committed <n> <lsn>" to standard output after each and waiting
//                                          for a line on standard input before the next (the kill test's child);
//                                          transaction n also inserts note n and grows note n - 1
//   zv_storage_smoke --failsafe-loop DIR  creates the tables in DIR and commits fail-safe transactions one after
//                                          another without waiting, writing "committed <n> <lsn>" after each (the
//                                          child the kill test kills at random points inside commits); transaction
//                                          n also inserts note n and grows note n - 1
//
// The expected contents follow from N alone, so the checking process needs nothing but the files.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "zvStorageNotes.h"
#include "zvStorageRoad.h"
#include "zvStorageRoadModel.h"
#include "zvllStringList.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyEngine.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableCursor.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t cTransactionSize = 10000;

// The number of notes written beside aRecords records.
int32_t NoteCount(int32_t aRecords) {
  return std::max(1, aRecords / 10);
}

int Fail(const std::string& aText) {
  std::fprintf(stderr, "zv_storage_smoke: %s\n", aText.c_str());
  return 1;
}

double Seconds(std::chrono::steady_clock::time_point aStart) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - aStart).count();
}

// ---- writing ------------------------------------------------------------------------------------------------------

void Write(TzvStorageRoad& aRoad, TzvStorageNotes& aNotes, int32_t aRecords) {
  aRoad.CreateTable();
  aNotes.CreateTable();
  const int32_t notes = NoteCount(aRecords);
  std::map<int32_t, TzvRefNr> refs;
  std::map<int32_t, TzvRefNr> noteRefs;
  // Inserts in a fixed random order, in transactions of cTransactionSize.
  std::vector<int32_t> ids(static_cast<size_t>(aRecords));
  std::iota(ids.begin(), ids.end(), 1);
  std::shuffle(ids.begin(), ids.end(), std::mt19937(20261212));
  for (size_t i = 0; i < ids.size();) {
    aRoad.Begin();
    for (size_t end = std::min(ids.size(), i + cTransactionSize); i < end; ++i) {
      refs[ids[i]] = aRoad.Insert(zvRoadInsertedRow(ids[i]));
      if (ids[i] <= notes) noteRefs[ids[i]] = aNotes.Insert(zvNoteInsertedRow(ids[i]));
    }
    aRoad.Commit();
  }
  // Modifies and deletes in one transaction.
  aRoad.Begin();
  for (int32_t id = 1; id <= aRecords; ++id) {
    const TzvRoadRow inserted = zvRoadInsertedRow(id);
    if (zvRoadDeleted(id)) {
      aRoad.Delete(refs[id], inserted);
      continue;
    }
    const TzvRoadRow last = zvRoadFinalRow(id);
    if (!(last == inserted)) aRoad.Modify(refs[id], inserted, last);
  }
  // Notes grow (most beyond their segment's block: they move and keep their RefNrs), shrink and are deleted.
  for (int32_t id = 1; id <= notes; ++id) {
    const TzvNoteRow inserted = zvNoteInsertedRow(id);
    if (zvNoteDeleted(id)) {
      aNotes.Delete(noteRefs[id], inserted);
      continue;
    }
    const TzvNoteRow last = zvNoteFinalRow(id);
    if (!(last == inserted)) aNotes.Modify(noteRefs[id], inserted, last);
  }
  aRoad.Commit();
  // Attachments of 0 B to 1 MB, then some grow and some are cut.
  for (const bool final : {false, true}) {
    aRoad.Begin();
    for (int32_t id = 1; id <= std::min(notes, zvcNoteAttachments); ++id) {
      if (zvNoteDeleted(id)) continue;
      const uint32_t length = zvNoteAttachmentLength(id, final);
      if (final && length == zvNoteAttachmentLength(id, false)) continue;
      aNotes.SetAttachment(noteRefs[id], zvNoteFinalRow(id), zvNoteAttachment(id, length));
    }
    aRoad.Commit();
  }
  // A transaction that inserts, modifies and deletes, then rolls back.
  aRoad.Begin();
  for (int32_t id = aRecords + 1; id <= aRecords + 1000; ++id) aRoad.Insert(zvRoadInsertedRow(id));
  for (int32_t id = notes + 1; id <= notes + 100; ++id) aNotes.Insert(zvNoteInsertedRow(id));
  for (int32_t id = 1; id <= std::min(notes, 300); ++id) {
    if (zvNoteDeleted(id)) continue;
    const TzvNoteRow last = zvNoteFinalRow(id);
    if (id % 2 == 0) {
      TzvNoteRow changed = last;
      changed.Title = u"Rolled back";
      changed.Body = zvNoteText(7, id % 4 == 0 ? TzvStorageNotes::cBodyChars : 3);
      aNotes.Modify(noteRefs[id], last, changed);
    } else if (id % 5 == 0) {
      aNotes.Delete(noteRefs[id], last);
    }
  }
  for (int32_t id = 1; id <= std::min(aRecords, 3000); ++id) {
    if (zvRoadDeleted(id)) continue;
    const TzvRoadRow last = zvRoadFinalRow(id);
    if (id % 3 == 0) {
      TzvRoadRow changed = last;
      changed.Name = u"Rolled back";
      changed.Amount = -1;
      aRoad.Modify(refs[id], last, changed);
    } else if (id % 7 == 0) {
      aRoad.Delete(refs[id], last);
    }
  }
  aRoad.Rollback();
}

// ---- checking -----------------------------------------------------------------------------------------------------

// Every note by its ID, deleted and never committed IDs absent, both key counts, both indices both ways.
std::string CheckNotes(TzvStorageNotes& aNotes, int32_t aRecords) {
  const int32_t notes = NoteCount(aRecords);
  const std::vector<TzvNoteRow> expected = zvNoteFinalRows(notes);
  if (aNotes.RecordCount() != expected.size())
    return "note count " + std::to_string(aNotes.RecordCount()) + ", expected " + std::to_string(expected.size());
  // Every byte of every attachment.
  for (int32_t id = 1; id <= std::min(notes, zvcNoteAttachments); ++id) {
    if (zvNoteDeleted(id)) continue;
    TzvNoteRow row;
    TzvRefNr refNr = 0;
    std::vector<uint8_t> data;
    if (!aNotes.FindById(id, row, refNr)) return "note " + std::to_string(id) + " is missing";
    const uint32_t length = zvNoteAttachmentLength(id, true);
    // An empty attachment is stored as none.
    const bool has = aNotes.Attachment(refNr, row, data);
    if (has != (length > 0))
      return "note " + std::to_string(id) + (has ? " has an attachment, expected none" : " has no attachment");
    if (data != zvNoteAttachment(id, length))
      return "the attachment of note " + std::to_string(id) + " differs (" + std::to_string(data.size()) + " bytes)";
  }
  for (TzvNotesIndex index : {TzvNotesIndex::niById, TzvNotesIndex::niByTitle})
    if (aNotes.KeyCount(index) != expected.size())
      return "key count " + std::to_string(aNotes.KeyCount(index)) + " of notes index " +
             std::to_string(static_cast<int>(index)) + ", expected " + std::to_string(expected.size());
  TzvNoteRow row;
  TzvRefNr refNr = 0;
  for (int32_t id = 1; id <= notes + 100; ++id) {
    const bool found = aNotes.FindById(id, row, refNr);
    const bool present = id <= notes && !zvNoteDeleted(id);
    if (found != present) return "note " + std::to_string(id) + (found ? " is there" : " is missing");
    if (present && !(row == zvNoteFinalRow(id))) return "note " + std::to_string(id) + " has other values";
  }
  for (TzvNotesIndex index : {TzvNotesIndex::niById, TzvNotesIndex::niByTitle})
    for (bool forward : {true, false}) {
      const std::string problem = zvNoteCheckScan(aNotes, index, forward, expected);
      if (!problem.empty()) return problem;
    }
  return {};
}

// Every record by its ID, deleted and never committed IDs absent, both key counts, both indices both ways; then the
// notes.
std::string Check(TzvStorageRoad& aRoad, TzvStorageNotes& aNotes, int32_t aRecords) {
  const std::vector<TzvRoadRow> expected = zvRoadFinalRows(aRecords);
  if (aRoad.RecordCount() != expected.size())
    return "record count " + std::to_string(aRoad.RecordCount()) + ", expected " + std::to_string(expected.size());
  for (TzvRoadIndex index : {TzvRoadIndex::riById, TzvRoadIndex::riByName})
    if (aRoad.KeyCount(index) != expected.size())
      return "key count " + std::to_string(aRoad.KeyCount(index)) + " of index " +
             std::to_string(static_cast<int>(index)) + ", expected " + std::to_string(expected.size());
  TzvRoadRow row;
  TzvRefNr refNr = 0;
  for (int32_t id = 1; id <= aRecords + 1000; ++id) {
    const bool found = aRoad.FindById(id, row, refNr);
    const bool present = id <= aRecords && !zvRoadDeleted(id);
    if (found != present) return "ID " + std::to_string(id) + (found ? " is there" : " is missing");
    if (present && !(row == zvRoadFinalRow(id))) return "ID " + std::to_string(id) + " has other values";
  }
  for (TzvRoadIndex index : {TzvRoadIndex::riById, TzvRoadIndex::riByName})
    for (bool forward : {true, false}) {
      const std::string problem = zvRoadCheckScan(aRoad, index, forward, expected);
      if (!problem.empty()) return problem;
    }
  return CheckNotes(aNotes, aRecords);
}

// A scratch table of the road's shape through the database's table operations: built, filled, renamed, emptied
// and deleted, with the existence, list and record count checked after each step.
std::string ScratchTable(TzvStorageRoad& aHost) {
  TzvServerDatabase* db = aHost.Database();
  auto exists = [db](const TzvString& aName) {
    bool found = false;
    const TzvResult r = db->TableExists(aName, u"", found, false);
    if (r != 0) throw EzvStorageRoad("TableExists failed", r);
    return found;
  };
  auto listed = [db](const TzvString& aName) {
    TzvStringList list;
    const TzvResult r = db->TableGetList(list);
    if (r != 0) throw EzvStorageRoad("TableGetList failed", r);
    return list.IndexOf(aName) >= 0;
  };
  constexpr int32_t cScratchRecords = 500;
  {
    TzvStorageRoad scratch(aHost);
    scratch.CreateTable(u"Scratch");
    scratch.Begin();
    for (int32_t id = 1; id <= cScratchRecords; ++id) scratch.Insert(zvRoadInsertedRow(id));
    scratch.Commit();
    if (scratch.RecordCount() != cScratchRecords) return "scratch table: records missing after the inserts";
    scratch.CloseTable();
  }
  if (!exists(u"Scratch") || !listed(u"Scratch")) return "scratch table: not there after the build";
  if (const TzvResult r = db->TableRename(u"Scratch", u"Scratched", u""); r != 0)
    return "scratch table: rename failed with " + std::to_string(r);
  if (exists(u"Scratch") || !exists(u"Scratched")) return "scratch table: the rename did not move it";
  {
    TzvStorageRoad scratch(aHost);
    scratch.OpenTable(u"Scratched");
    if (scratch.RecordCount() != cScratchRecords) return "scratch table: records lost by the rename";
    scratch.CloseTable();
  }
  if (const TzvResult r = db->TableEmpty(u"Scratched", u""); r != 0)
    return "scratch table: empty failed with " + std::to_string(r);
  {
    TzvStorageRoad scratch(aHost);
    scratch.OpenTable(u"Scratched");
    if (scratch.RecordCount() != 0) return "scratch table: records left after emptying";
    scratch.CloseTable();
  }
  if (const TzvResult r = db->TableDelete(u"Scratched", u""); r != 0)
    return "scratch table: delete failed with " + std::to_string(r);
  if (exists(u"Scratched") || listed(u"Scratched")) return "scratch table: still there after the delete";
  if (!listed(TzvStorageRoad::cTableName)) return "the road table is not listed";
  return {};
}

// Road copied into an unnamed result table of its database, sorted there physically by name, read back in record
// order: every record, in name order.
std::string CheckCopyAndSort(TzvStorageRoad& aRoad, int32_t aRecords) {
  const size_t expected = zvRoadFinalRows(aRecords).size();
  TzvServerDataDict dict;
  dict.Assign(aRoad.Table()->Dictionary());
  TzvServerTableCursor* set = TzvServerTableCursor::CreateResultSet(aRoad.Database(), &dict, 0);
  struct TFree {
    TzvServerTableCursor* Cursor;
    ~TFree() { Cursor->Free(); }
  } freeSet{set};
  TzvResult r = aRoad.Cursor(TzvRoadIndex::riById)->CopyRecords(set, TzvBlobCopyMode::zvbcmNoCopy, 0);
  if (r != 0) return "copy into a result set: " + std::to_string(r);
  r = set->sbcSwitchToIndex(u"", -1, TzvPosnOnRec::porFalse);
  TzvMainIndicesDescriptor* indices = set->Table()->TableDescriptor()->IndicesDescriptor();
  TzvIndexDescriptor* byName = indices->IndexDescriptor(indices->GetIndexFromName(u"ByName"));
  // The sort is called directly, outside a client request: it runs under whatever deadline the thread's last request
  // set (the copy above sets the cursor's time-out), so on a slow machine it would be cancelled with 15461. It is given
  // no deadline of its own.
  zvSetTimeout(0, true);
  if (r == 0) r = set->stcSortRecords(byName);
  if (r != 0) return "sorting the result set: " + std::to_string(r);
  std::unique_ptr<TzvBaseKeyEngine, void (*)(TzvBaseKeyEngine*)> keys(
      TzvBaseKeyEngine::CreateFor(byName->KeyDescriptor()), [](TzvBaseKeyEngine* aKeys) { aKeys->Free(); });
  const size_t length = size_t(set->Table()->FieldsDescriptor()->RecordLength()) + 8;
  std::vector<uint8_t> previous(length), current(length);
  size_t count = 0;
  set->sbcSetToBegin();
  while (set->sbcRecordGetNext(TzvLockType::zvltNoLock, current.data()) == 0) {
    if (count > 0 && keys->CompareRecord(previous.data(), current.data()) > 0)
      return "the sorted result set is out of name order at record " + std::to_string(count);
    previous.swap(current);
    ++count;
  }
  if (count != expected)
    return "the sorted result set holds " + std::to_string(count) + " records, expected " + std::to_string(expected);
  return "";
}

int RunCheck(const std::string& aFolder, int32_t aRecords) {
  TzvStorageRoad road(aFolder);
  road.OpenTable();
  TzvStorageNotes notes(road);
  notes.OpenTable();
  const std::string problem = Check(road, notes, aRecords);
  if (!problem.empty()) return Fail("check: " + problem);
  return 0;
}

// Starts this program again with --check and waits for it.
int RunCheckProcess(const std::string& aFolder, int32_t aRecords) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string count = std::to_string(aRecords);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return Fail("fork failed");
  if (child == 0) {
    ::execl(self.c_str(), self.c_str(), "--check", aFolder.c_str(), count.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return Fail("waitpid failed");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail("the checking process failed");
  return 0;
}

int RunSmoke(int32_t aRecords, bool aFailSafe) {
  const fs::path base = std::getenv("TMPDIR") != nullptr ? fs::path(std::getenv("TMPDIR")) : fs::path("/tmp");
  const fs::path folder = base / ("zv_storage_smoke_" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string path = folder.string() + "/";
  int result = 0;
  try {
    const auto start = std::chrono::steady_clock::now();
    std::printf("mode: %s\n", aFailSafe ? "fail-safe commits (journaled)" : "commits without a journal");
    {
      TzvStorageRoad road(path);
      road.SetFailSafe(aFailSafe);
      TzvStorageNotes notes(road);
      Write(road, notes, aRecords);
      std::printf("wrote %d records and %d notes in %.1f s\n", aRecords, NoteCount(aRecords), Seconds(start));
      const std::string problem = Check(road, notes, aRecords);
      if (!problem.empty()) result = Fail("after writing: " + problem);
      if (result == 0) {
        const std::string scratch = ScratchTable(road);
        if (!scratch.empty()) result = Fail(scratch);
        else std::printf("built, renamed, emptied and deleted a scratch table\n");
      }
    }
    if (result == 0) {
      {
        // Reopened in this process with a new engine (an empty cache).
        TzvStorageRoad road(path);
        road.OpenTable();
        TzvStorageNotes notes(road);
        notes.OpenTable();
        std::string problem = Check(road, notes, aRecords);
        if (!problem.empty()) result = Fail("after reopening: " + problem);
        if (result == 0 && !(problem = CheckCopyAndSort(road, aRecords)).empty()) result = Fail(problem);
        if (result == 0) std::printf("copied Road into a result set, sorted it by name and checked it\n");
      }
      if (result == 0) result = RunCheckProcess(path, aRecords);
    }
    if (result == 0) std::printf("checked every record in %.1f s\n", Seconds(start));
  } catch (const std::exception& e) {
    result = Fail(e.what());
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return result;
}

// ---- the kill test's child ----------------------------------------------------------------------------------------

// Transaction n of the kill test's children: its records, note n, and note n - 1 grown to the kill test's length
// (past its block: it moves behind a forwarder).
void KillTransaction(TzvStorageRoad& aRoad, TzvStorageNotes& aNotes, std::vector<TzvRefNr>& aNoteRefs, int32_t aN) {
  for (int32_t k = 0; k < zvcRoadKillBatch; ++k) aRoad.Insert(zvRoadInsertedRow(zvRoadKillId(aN, k)));
  aNoteRefs.resize(static_cast<size_t>(aN) + 1);
  aNoteRefs[static_cast<size_t>(aN)] = aNotes.Insert(zvNoteInsertedRow(aN));
  if (aN > 1)
    aNotes.Modify(aNoteRefs[static_cast<size_t>(aN - 1)], zvNoteInsertedRow(aN - 1), zvNoteKillGrownRow(aN - 1));
}

int RunCommitLoop(const std::string& aFolder) {
  TzvStorageRoad road(aFolder);
  road.CreateTable();
  TzvStorageNotes notes(road);
  notes.CreateTable();
  std::vector<TzvRefNr> noteRefs;
  std::string line;
  for (int32_t n = 1;; ++n) {
    road.Begin();
    KillTransaction(road, notes, noteRefs, n);
    const TzvLSN lsn = road.Commit();
    std::printf("committed %d %lld\n", n, static_cast<long long>(lsn));
    std::fflush(stdout);
    // The next transaction is under way when the parent decides.
    road.Begin();
    KillTransaction(road, notes, noteRefs, n + 1);
    if (!std::getline(std::cin, line)) return 0;
    road.Rollback();
  }
}

int RunFailSafeLoop(const std::string& aFolder) {
  TzvStorageRoad road(aFolder);
  road.SetFailSafe(true);
  road.CreateTable();
  TzvStorageNotes notes(road);
  notes.CreateTable();
  std::vector<TzvRefNr> noteRefs;
  for (int32_t n = 1;; ++n) {
    road.Begin();
    KillTransaction(road, notes, noteRefs, n);
    const TzvLSN lsn = road.Commit();
    std::printf("committed %d %lld\n", n, static_cast<long long>(lsn));
    std::fflush(stdout);
  }
}

} // namespace

int main(int argc, char** argv) {
  try {
    zvRoadProcessStart();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "--check") return RunCheck(args[1], std::stoi(args[2]));
    if (args.size() == 2 && args[0] == "--commit-loop") return RunCommitLoop(args[1]);
    if (args.size() == 2 && args[0] == "--failsafe-loop") return RunFailSafeLoop(args[1]);
    std::vector<std::string> rest = args;
    const bool failSafe = !rest.empty() && rest[0] == "--failsafe";
    if (failSafe) rest.erase(rest.begin());
    if (rest.empty()) return RunSmoke(100000, failSafe);
    if (rest.size() == 2 && rest[0] == "--records" && std::stoi(rest[1]) > 0)
      return RunSmoke(std::stoi(rest[1]), failSafe);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  std::fprintf(stderr, "usage: zv_storage_smoke [--failsafe] [--records N] | --check DIR N | --commit-loop DIR | "
                       "--failsafe-loop DIR\n");
  return 2;
}

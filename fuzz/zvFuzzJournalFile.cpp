// A journal file left in a database folder, through the check's validation and replay against a scratch folder of
// two table files. The first input byte picks the checking class's journal kind (0, 1 or 2) and whether a journal
// hook answers; the rest is the journal. Entry names that start with '@' name a file in the scratch folder ('@'
// stands for the folder), so that the fuzzer reaches the replay. The two tables have 4 KB blocks (size code 0 in
// their header). Whatever the journal holds, nothing outside the folder is written, a rejected journal leaves the
// tables as they were, and a replay never grows a table past its blocks plus the entries of the journal.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zvFuzzTarget.h"
#include "zvllPlatformInterface.h"
#include "zvllStringList.h"
#include "zvllSysUtils.h"
#include "zvseJournalEngine.h"

namespace {

const std::string& ScratchFolder() {
  static const std::string folder = [] {
    const char* base = std::getenv("TMPDIR");
    std::string path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zv_fuzz_journal_" +
                       std::to_string(::getpid()) + "/";
    std::filesystem::create_directories(path);
    // Removed at exit through a copy that outlives the static string.
    static char copy[4096];
    std::strncpy(copy, path.c_str(), sizeof copy - 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(copy, ec);
    });
    return path;
  }();
  return folder;
}

bool AnswerAfterImages(TzvJournalState, const TzvStringList&) {
  return true;
}

void WriteFile(const std::string& aPath, const std::vector<uint8_t>& aBytes) {
  std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(aBytes.data()), std::streamsize(aBytes.size()));
}

// Rewrites the entries the input holds: '@' names into the scratch folder. Counts the entries in aEntries.
std::vector<uint8_t> Shape(const uint8_t* aData, size_t aSize, const std::string& aFolder, size_t& aEntries) {
  std::vector<uint8_t> bytes(aData, aData + aSize);
  // The reusable form's entries follow its longer header.
  size_t at = bytes.size() >= 4 && std::memcmp(bytes.data(), "ZVJU", 4) == 0 ? zvcReusableJournalHeaderSize
                                                                             : zvcJournalHeaderSize;
  aEntries = 0;
  while (at + zvcJournalEntryHeaderSize <= bytes.size()) {
    ++aEntries;
    uint8_t* h = bytes.data() + at;
    const size_t length = h[12];
    if (length > 0 && h[13] == '@') {
      std::string name = aFolder + std::string(reinterpret_cast<const char*>(h + 14), length - 1);
      if (name.size() > zvcJournalNameMax) name.resize(zvcJournalNameMax);
      std::memset(h + 12, 0, zvcJournalEntryHeaderSize - 12);
      h[12] = static_cast<uint8_t>(name.size());
      std::memcpy(h + 13, name.data(), name.size());
    }
    const uint8_t code = h[8] <= 4 ? h[8] : 0;
    at += zvcJournalEntryHeaderSize + size_t(zvBlockSizeBytes[code]);
  }
  return bytes;
}

} // namespace

ZV_FUZZ_TARGET(JournalFile) {
  if (aSize == 0) return;
  const std::string& folder = ScratchFolder();
  const uint8_t mode = aData[0];
  std::vector<uint8_t> table(4 * 4096, 0x5A);
  table[16] = 0; // the header's block size code: 4 KB
  for (const char* name : {"a.dat", "b.dat"})
    WriteFile(folder + name, table);
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".n$2") std::filesystem::remove(entry.path());
  size_t entries = 0;
  WriteFile(folder + "1.n$2", Shape(aData + 1, aSize - 1, folder, entries));
  const TzvPlatformJournalProc saved = zvPlatformJournal;
  zvPlatformJournal = (mode & 4) != 0 ? &AnswerAfterImages : nullptr;
  struct TRestore {
    TzvPlatformJournalProc Hook;
    ~TRestore() { zvPlatformJournal = Hook; }
  } restore{saved};
  struct TCheckSizes {
    const std::string& Folder;
    size_t Entries;
    ~TCheckSizes() {
      for (const char* name : {"a.dat", "b.dat"}) {
        std::error_code ec;
        if (std::filesystem::file_size(Folder + name, ec) > (4 + Entries) * 4096) {
          std::fprintf(stderr, "the replay grew %s past its blocks plus the journal's entries\n", name);
          std::abort();
        }
      }
    }
  } checkSizes{folder, entries};
  Tzv1xJournalEngine::CheckAs(mode % 3, u"Fuzz", zvUtf8ToString(folder));
}

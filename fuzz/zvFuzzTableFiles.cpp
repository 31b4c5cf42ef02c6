// A small valid table whose files are patched with the input's bytes, then opened and walked through the engine:
// both indices both ways, record numbers, lookups, the stored counts and a committed insert. A damaged file costs
// no more than a refusal: any result code for damage is fine, an internal failure (15520, 15521), a time-out, a
// crash, a sanitizer report, a run-away allocation or an endless loop is not.
//
// Input: patches, each one byte selecting the file (modulo the table's files), two bytes the block (modulo its
// blocks), two bytes the offset in the block (modulo the block size), one byte the length, then that many bytes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zvFuzzTarget.h"
#include "zvStorageRoad.h"
#include "zvllConst.h"
#include "zvsrServerTableCursor.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t cBlockSize = 4096;
// Enough rows for several leaves in both indices and several data blocks.
constexpr int32_t cRows = 400;

struct TTableFiles {
  fs::path Root;
  // The pristine table: file name and bytes.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> Files;
};

std::vector<uint8_t> ReadAll(const fs::path& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::u16string RowName(int32_t aId) {
  // Names of several lengths, with duplicates.
  std::u16string name = u"Name";
  for (int32_t n = aId % 97; n > 0; n /= 10) name.push_back(static_cast<char16_t>(u'0' + n % 10));
  name.append(static_cast<size_t>(aId % 7), u'x');
  return name;
}

// Builds the table once per process in a folder of its own and keeps its bytes.
const TTableFiles& Table() {
  static TTableFiles table;
  static std::once_flag once;
  std::call_once(once, [] {
    zvRoadProcessStart();
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/zvFuzzTableFilesXXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    table.Root = pattern;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(Table().Root, ignored);
    });
    const fs::path seed = table.Root / "seed";
    fs::create_directories(seed);
    {
      TzvStorageRoad road(seed.string() + "/", 4);
      road.CreateTable();
      road.Begin();
      for (int32_t id = 1; id <= cRows; ++id) road.Insert({id, RowName(id), int64_t(id) * 10007});
      road.Commit();
      // Some deletes, so that the files hold freed slots as well.
      road.Begin();
      for (int32_t id = 3; id <= cRows; id += 37) {
        TzvRoadRow row;
        TzvRefNr refNr = 0;
        if (road.FindById(id, row, refNr)) road.Delete(refNr, row);
      }
      road.Commit();
      road.CloseTable();
    }
    for (const auto& entry : fs::directory_iterator(seed))
      if (entry.is_regular_file()) table.Files.emplace_back(entry.path().filename().string(), ReadAll(entry.path()));
    std::sort(table.Files.begin(), table.Files.end());
    fs::remove_all(seed);
  });
  return table;
}

// A result the engine may give for a damaged table, or an internal failure.
void CheckCode(TzvResult aCode, const char* aWhat) {
  if (aCode == zvrcUnexpectedException || aCode == zvrcExceptionWithoutCode || aCode == zvrcTimeout) {
    TzvResult code = 0;
    TzvString message;
    GetLastConvertedException(code, message);
    std::fprintf(stderr, "%s: internal failure %d: %s\n", aWhat, aCode, zvStringToUtf8(message).c_str());
    std::abort();
  }
}

// Runs a road call; a refusal ends the input, an internal failure aborts.
template <class F> bool Try(const char* aWhat, F&& aCall) {
  try {
    aCall();
    return true;
  } catch (const EzvStorageRoad& e) {
    if (std::getenv("ZV_FUZZ_VERBOSE") != nullptr) std::fprintf(stderr, "refused: %s\n", e.what());
    CheckCode(e.Code, aWhat);
    return false;
  }
}

void Walk(TzvStorageRoad& aRoad) {
  for (TzvRoadIndex index : {TzvRoadIndex::riById, TzvRoadIndex::riByName})
    for (bool forward : {true, false}) {
      // A damaged chain may hand out more rows than were stored, never more than the files can hold.
      int32_t seen = 0;
      if (!Try("Scan", [&] { aRoad.Scan(index, forward, [&](const TzvRoadRow&, TzvRefNr) { return ++seen < 100000; }); }))
        continue;
    }
  for (TzvRoadIndex index : {TzvRoadIndex::riById, TzvRoadIndex::riByName}) {
    TzvServerTableCursor* cursor = aRoad.Cursor(index);
    uint32_t recNo = 0;
    if (cursor->SetToEnd() == 0) CheckCode(cursor->RecNoGet(recNo, false), "RecNoGet at the end");
    CheckCode(cursor->RecNoSet(cRows / 2, false), "RecNoSet");
    CheckCode(cursor->RecNoGet(recNo, true), "RecNoGet flipped");
    CheckCode(cursor->RecNoSet(0xFFFFFFF0u, true), "RecNoSet beyond");
  }
  TzvRoadRow row;
  TzvRefNr refNr = 0;
  for (int32_t id : {1, cRows / 2, cRows, cRows + 1}) Try("FindById", [&] { aRoad.FindById(id, row, refNr); });
  Try("FindFirstByName", [&] { aRoad.FindFirstByName(RowName(5), row, refNr); });
  try {
    aRoad.RecordCount();
    aRoad.KeyCount(TzvRoadIndex::riById);
    aRoad.KeyCount(TzvRoadIndex::riByName);
  } catch (const EzvBaseException&) {
  }
  // The next commit: growth, allocation from the free lists, a new key in each index.
  if (!Try("Begin", [&] { aRoad.Begin(); })) return;
  if (Try("Insert", [&] { aRoad.Insert({cRows + 7, u"Fuzz", 1}); }))
    Try("Commit", [&] { aRoad.Commit(); });
  else if (aRoad.InTransaction())
    Try("Rollback", [&] { aRoad.Rollback(); });
}

} // namespace

ZV_FUZZ_TARGET(TableFiles) {
  const TTableFiles& table = Table();
  std::vector<std::vector<uint8_t>> files;
  for (const auto& file : table.Files) files.push_back(file.second);
  TzvFuzzInput in(aData, aSize);
  while (!in.Empty() && !files.empty()) {
    std::vector<uint8_t>& bytes = files[in.Byte() % files.size()];
    const uint32_t blocks = std::max<uint32_t>(1, static_cast<uint32_t>(bytes.size() / cBlockSize));
    const uint32_t block = (in.Byte() | (in.Byte() << 8)) % blocks;
    const uint32_t offset = (in.Byte() | (in.Byte() << 8)) % cBlockSize;
    const uint32_t length = in.Byte();
    for (uint32_t i = 0; i < length && !in.Empty(); ++i) {
      const uint64_t at = uint64_t(block) * cBlockSize + offset + i;
      const uint8_t value = in.Byte();
      if (at < bytes.size()) bytes[at] = value;
    }
  }
  const fs::path run = table.Root / "run";
  std::error_code ignored;
  fs::remove_all(run, ignored);
  fs::create_directories(run);
  for (size_t i = 0; i < files.size(); ++i) {
    std::ofstream out(run / table.Files[i].first, std::ios::binary);
    out.write(reinterpret_cast<const char*>(files[i].data()), static_cast<std::streamsize>(files[i].size()));
  }
  TzvStorageRoad road(run.string() + "/", 4);
  // An exception of the engine's own family is a refusal too; the table is closed before it is passed on, so that
  // the road's destructor has nothing left to close.
  std::exception_ptr refusal;
  try {
    if (Try("OpenTable", [&] { road.OpenTable(); })) Walk(road);
  } catch (...) {
    refusal = std::current_exception();
  }
  if (road.InTransaction()) Try("Rollback", [&] { road.Rollback(); });
  Try("CloseTable", [&] { road.CloseTable(); });
  if (refusal) std::rethrow_exception(refusal);
}

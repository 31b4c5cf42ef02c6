// A small valid table whose "ByName" index is keyless (nodes of RefNrs only): the input patches its index nodes,
// then the table is opened and searched, stepped, counted, and changed (deletes and an insert, committed). Index
// blocks are file input: a damaged node or a slot naming no record costs a refusal (15424, the record engine's
// 15409, 15412, 8708 and the like), never an internal failure (15520, 15521), a time-out, a crash, a sanitizer
// report or an endless loop.
//
// Input: patches, each one byte selecting an index node of the pristine files (modulo their count), two bytes the
// offset in the block (modulo the block size), one byte the length, then that many bytes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zvFuzzTarget.h"
#include "zvStorageRoad.h"
#include "zvllConst.h"
#include "zvsrServerTableCursor.h"

namespace {

namespace fsk = std::filesystem;

constexpr uint32_t cKlBlockSize = 4096;
// Three keyless leaves and an internal root in ByName.
constexpr int32_t cKlRows = 1200;

struct TKlNode {
  size_t File;
  uint32_t Block;
};

struct TKlTableFiles {
  fsk::path Root;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> Files;
  // The index nodes (leaf or internal) of the pristine files.
  std::vector<TKlNode> Nodes;
};

std::vector<uint8_t> KlReadAll(const fsk::path& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::u16string KlRowName(int32_t aId) {
  std::u16string name = u"N";
  for (int32_t n = aId % 211; n > 0; n /= 10)
    name.push_back(static_cast<char16_t>(u'0' + n % 10));
  return name;
}

TzvStorageRoad* KlRoad(const std::string& aFolder) {
  auto* road = new TzvStorageRoad(aFolder, 4);
  road->SetNameIndexEngine(u"KeylessBStarTree");
  return road;
}

const TKlTableFiles& KlTable() {
  static TKlTableFiles table;
  static std::once_flag once;
  std::call_once(once, [] {
    zvRoadProcessStart();
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/zvFuzzKeylessIndexXXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    table.Root = pattern;
    std::atexit([] {
      std::error_code ignored;
      fsk::remove_all(KlTable().Root, ignored);
    });
    const fsk::path seed = table.Root / "seed";
    fsk::create_directories(seed);
    {
      std::unique_ptr<TzvStorageRoad> road(KlRoad(seed.string() + "/"));
      road->CreateTable();
      road->Begin();
      for (int32_t id = 1; id <= cKlRows; ++id)
        road->Insert({id, KlRowName(id), int64_t(id)});
      road->Commit();
      road->CloseTable();
    }
    for (const auto& entry : fsk::directory_iterator(seed))
      if (entry.is_regular_file()) table.Files.emplace_back(entry.path().filename().string(), KlReadAll(entry.path()));
    std::sort(table.Files.begin(), table.Files.end());
    for (size_t f = 0; f < table.Files.size(); ++f) {
      const std::vector<uint8_t>& bytes = table.Files[f].second;
      for (uint32_t b = 0; (uint64_t(b) + 1) * cKlBlockSize <= bytes.size(); ++b) {
        const uint8_t* block = bytes.data() + uint64_t(b) * cKlBlockSize;
        // "ZVIH" with node type 1 (internal) or 2 (leaf).
        if (std::memcmp(block, "ZVIH", 4) == 0 && (block[36] == 1 || block[36] == 2)) table.Nodes.push_back({f, b});
      }
    }
    fsk::remove_all(seed);
  });
  return table;
}

void KlCheckCode(TzvResult aCode, const char* aWhat) {
  if (aCode == zvrcUnexpectedException || aCode == zvrcExceptionWithoutCode || aCode == zvrcTimeout) {
    TzvResult code = 0;
    TzvString message;
    GetLastConvertedException(code, message);
    std::fprintf(stderr, "%s: internal failure %d: %s\n", aWhat, aCode, zvStringToUtf8(message).c_str());
    std::abort();
  }
}

template <class F> bool KlTry(const char* aWhat, F&& aCall) {
  try {
    aCall();
    return true;
  } catch (const EzvStorageRoad& e) {
    if (std::getenv("ZV_FUZZ_VERBOSE") != nullptr) std::fprintf(stderr, "refused: %s\n", e.what());
    KlCheckCode(e.Code, aWhat);
    return false;
  }
}

void KlWalk(TzvStorageRoad& aRoad) {
  for (bool forward : {true, false}) {
    int32_t seen = 0;
    KlTry("Scan", [&] {
      aRoad.Scan(TzvRoadIndex::riByName, forward, [&](const TzvRoadRow&, TzvRefNr) { return ++seen < 100000; });
    });
  }
  TzvServerTableCursor* cursor = aRoad.Cursor(TzvRoadIndex::riByName);
  uint32_t recNo = 0;
  if (cursor->SetToEnd() == 0) KlCheckCode(cursor->RecNoGet(recNo, false), "RecNoGet at the end");
  KlCheckCode(cursor->RecNoSet(cKlRows / 2, false), "RecNoSet");
  KlCheckCode(cursor->RecNoGet(recNo, true), "RecNoGet flipped");
  TzvRoadRow row;
  TzvRefNr refNr = 0;
  for (int32_t id : {1, 77, cKlRows / 2, cKlRows})
    KlTry("FindFirstByName", [&] { aRoad.FindFirstByName(KlRowName(id), row, refNr); });
  // Changes: a few rows found by name are deleted, one is inserted, all committed.
  if (!KlTry("Begin", [&] { aRoad.Begin(); })) return;
  bool ok = true;
  for (int32_t id : {5, 300, 900}) {
    if (!ok) break;
    ok = KlTry("Find and delete", [&] {
      if (aRoad.FindFirstByName(KlRowName(id), row, refNr)) aRoad.Delete(refNr, row);
    });
  }
  if (ok) ok = KlTry("Insert", [&] { aRoad.Insert({cKlRows + 7, u"N7", 1}); });
  if (ok)
    KlTry("Commit", [&] { aRoad.Commit(); });
  else if (aRoad.InTransaction())
    KlTry("Rollback", [&] { aRoad.Rollback(); });
}

} // namespace

ZV_FUZZ_TARGET(KeylessIndex) {
  const TKlTableFiles& table = KlTable();
  std::vector<std::vector<uint8_t>> files;
  for (const auto& file : table.Files)
    files.push_back(file.second);
  TzvFuzzInput in(aData, aSize);
  while (!in.Empty() && !table.Nodes.empty()) {
    const TKlNode& node = table.Nodes[in.Byte() % table.Nodes.size()];
    const uint32_t offset = (in.Byte() | (in.Byte() << 8)) % cKlBlockSize;
    const uint32_t length = in.Byte();
    std::vector<uint8_t>& bytes = files[node.File];
    for (uint32_t i = 0; i < length && !in.Empty(); ++i) {
      const uint64_t at = uint64_t(node.Block) * cKlBlockSize + offset + i;
      const uint8_t value = in.Byte();
      if (at < bytes.size()) bytes[at] = value;
    }
  }
  const fsk::path run = table.Root / "run";
  std::error_code ignored;
  fsk::remove_all(run, ignored);
  fsk::create_directories(run);
  for (size_t i = 0; i < files.size(); ++i) {
    std::ofstream out(run / table.Files[i].first, std::ios::binary);
    out.write(reinterpret_cast<const char*>(files[i].data()), static_cast<std::streamsize>(files[i].size()));
  }
  std::unique_ptr<TzvStorageRoad> road(KlRoad(run.string() + "/"));
  std::exception_ptr refusal;
  try {
    if (KlTry("OpenTable", [&] { road->OpenTable(); })) KlWalk(*road);
  } catch (...) {
    refusal = std::current_exception();
  }
  if (road->InTransaction()) KlTry("Rollback", [&] { road->Rollback(); });
  KlTry("CloseTable", [&] { road->CloseTable(); });
  if (refusal) std::rethrow_exception(refusal);
}

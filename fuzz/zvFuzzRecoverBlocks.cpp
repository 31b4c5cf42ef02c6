// Block images as recovery reads them from a damaged table: each through the file header format's owner id
// (GetID) and the record engine's search for records (RecoverIterate) of a static-record and a variable-record
// table. Whatever the block holds, the owner id is only a number and the search finds records or none: no crash, no
// sanitizer report, no endless walk.
//
// Input: one byte picks the table (even: static, odd: variable), two bytes a block of its file to start from (modulo
// its blocks), the rest is XORed into that block's image from its start.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "zvFuzzTarget.h"
#include "zvStorageRoad.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsrBufferManager.h"
#include "zvsrRecordEngine.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerTable.h"

namespace {

namespace fs = std::filesystem;

struct TRecoverFuzzFolder {
  fs::path Root;
  std::vector<std::vector<uint8_t>> Blocks[2]; // the main file's blocks of each table
};

std::vector<uint8_t> RecoverFuzzReadAll(const fs::path& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const char16_t* const cRecoverFuzzTables[2] = {u"Road", u"Vari"};

const TRecoverFuzzFolder& RecoverFuzzFolder() {
  static TRecoverFuzzFolder folder;
  static std::once_flag once;
  std::call_once(once, [] {
    zvRoadProcessStart();
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/zvFuzzRecoverBlocksXXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    folder.Root = pattern;
    // Removed at exit through a copy of its own (the folder record is not touched then).
    static char copy[4096];
    std::snprintf(copy, sizeof copy, "%s", pattern.c_str());
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(copy, ignored);
    });
    TzvStorageRoad road(folder.Root.string() + "/", 4);
    road.CreateTable();
    auto dict = TzvStorageRoad::NewDictionary();
    // Variable records on the heap with the default record compression.
    dict->RemoveRecordDescriptor();
    auto* record =
        static_cast<TzvHeapRecordDescriptor*>(dict->AddRecordDescriptor(&TzvHeapRecordDescriptor::zvClassInfo));
    record->SetRecordEngine(u"Variable");
    record->AddRecordCompressionDescriptor();
    if (road.Database()->TableBuild(false, u"Vari", u"", dict.get(), TzvTableScope::tsPersistent, false) != 0)
      std::abort();
    for (const char16_t* name : {u"Road", u"Vari"}) {
      road.CloseTable();
      road.OpenTable(name);
      road.Begin();
      for (int32_t id = 1; id <= 200; ++id) road.Insert({id, u"Name" + std::u16string(size_t(id % 13), u'x'), id});
      road.Commit();
    }
    road.CloseTable();
    for (int t = 0; t < 2; ++t) {
      const std::vector<uint8_t> bytes =
          RecoverFuzzReadAll(folder.Root / (zvStringToUtf8(cRecoverFuzzTables[t]) + ".zv1"));
      for (size_t at = 0; at + 4096 <= bytes.size(); at += 4096)
        folder.Blocks[t].emplace_back(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + 4096));
    }
  });
  return folder;
}

} // namespace

ZV_FUZZ_TARGET(RecoverBlocks) {
  const TRecoverFuzzFolder& folder = RecoverFuzzFolder();
  TzvFuzzInput in(aData, aSize);
  const int pick = in.Byte() & 1;
  const auto& blocks = folder.Blocks[pick];
  if (blocks.empty()) return;
  const uint32_t number = (in.Byte() | (in.Byte() << 8)) % uint32_t(blocks.size());
  std::vector<uint8_t> image = blocks[number];
  for (size_t i = 0; !in.Empty() && i < image.size(); ++i) image[i] ^= in.Byte();
  TzvStorageRoad road(folder.Root.string() + "/", 4);
  TzvServerBaseTable* table = nullptr;
  bool readOnly = false;
  if (road.Database()->sdGetTable(table, cRecoverFuzzTables[pick], u"", false, readOnly, true, false) != 0) std::abort();
  TzvServerRootTable* root = table->Root();
  TzvBaseFile* file = root->MainFile();
  (void)file->fiHeaderAccessFactory->GetID(image.data());
  std::vector<uint8_t> record(size_t(root->FieldsDescriptor()->RecordLength()) + 16);
  PzvRecordBuffer data = record.data();
  int64_t found = 0;
  try {
    root->RecordEngine()->RecoverIterate(
        image.data(), number, &data,
        [&](void*, TzvRefNr, PzvRecordBuffer) {
          // A block holds a bounded number of records.
          if (++found > 4096) std::abort();
          return TzvRecordIteratorResult::rirContinue;
        },
        nullptr);
  } catch (const EzvBaseException&) {
    // A refusal of a damaged block.
  }
  if (std::getenv("ZV_FUZZ_VERBOSE") != nullptr)
    std::fprintf(stderr, "table %d block %u: owner %d, %lld records\n", pick, number,
                 file->fiHeaderAccessFactory->GetID(image.data()), static_cast<long long>(found));
}

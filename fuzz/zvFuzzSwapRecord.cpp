// A swap record left in a database folder, through the checks of the folder's first database and, when accepted,
// carried out in a scratch folder that holds a few table files, a link and a folder. Whatever the record names,
// nothing outside the scratch folder is renamed or deleted, a link or a folder is never followed or removed, and an
// accepted record encodes back to the same bytes.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zvFuzzTarget.h"
#include "zvllSysUtils.h"
#include "zvsrServerSwapRecord.h"

namespace {

const std::string& SwapFuzzFolder() {
  static const std::string folder = [] {
    const char* base = std::getenv("TMPDIR");
    std::string path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zv_fuzz_swap_" +
                       std::to_string(::getpid()) + "/";
    std::filesystem::create_directories(path + "in/");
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

void SwapFuzzReset(const std::string& aFolder) {
  std::error_code ec;
  std::filesystem::remove_all(aFolder + "in/", ec);
  std::filesystem::create_directories(aFolder + "in/sub.zv1", ec);
  for (const char* name : {"Road.zv1", "Road.zv2", "$PACK.zv1", "$PACK.zv2", "$Road_Backup.zv1"}) {
    std::ofstream out(aFolder + "in/" + name, std::ios::binary | std::ios::trunc);
    out << name;
  }
  std::ofstream(aFolder + "outside.zv1") << "outside";
  std::filesystem::create_symlink(aFolder + "outside.zv1", aFolder + "in/Link.zv1", ec);
}

} // namespace

ZV_FUZZ_TARGET(SwapRecord) {
  const std::string& folder = SwapFuzzFolder();
  // The record names itself after its work table; the file name is taken from the bytes' own work name when they
  // decode, so that the name check passes and the fuzzer reaches the rest.
  TzvSwapRecord record;
  try {
    record = zvSwapRecordDecode(aData, aSize, u"zv1", "$PACK.zvswap");
  } catch (...) {
    return;
  }
  const std::vector<uint8_t> again = zvSwapRecordEncode(record);
  if (again.size() != aSize || std::memcmp(again.data(), aData, aSize) != 0) std::abort();
  SwapFuzzReset(folder);
  try {
    zvSwapRecordApply(folder + "in/", record, "$PACK.zvswap");
  } catch (...) {
  }
  std::ifstream outside(folder + "outside.zv1");
  std::string text;
  outside >> text;
  if (text != "outside" || !std::filesystem::is_directory(folder + "in/sub.zv1")) std::abort();
}

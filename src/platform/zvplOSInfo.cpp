#include "zvplOSInfo.h"

#include <cstdio>
#include <fcntl.h>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDelta = 11644473600ull;

// Size of the user address space of an x86-64 process with 4-level page tables.
constexpr uint64_t kUserAddressSpace = 0x00007FFFFFFFF000ull;

// The value of a "Name:  <n> kB" line of /proc/meminfo in bytes; false when the line is missing.
bool ReadMemInfo(const char* aName, uint64_t& aBytes) {
  FILE* f = std::fopen("/proc/meminfo", "r");
  if (f == nullptr) return false;
  char line[256];
  bool found = false;
  const std::size_t len = std::strlen(aName);
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    if (std::strncmp(line, aName, len) == 0 && line[len] == ':') {
      unsigned long long kb = 0;
      found = std::sscanf(line + len + 1, "%llu", &kb) == 1;
      aBytes = static_cast<uint64_t>(kb) * 1024;
      break;
    }
  }
  std::fclose(f);
  return found;
}

// The memory limit of the process's cgroup (version 2); false when there is none ("max") or it cannot be read.
bool ReadCgroupLimit(uint64_t& aBytes) {
  char path[512] = "/sys/fs/cgroup";
  if (FILE* f = std::fopen("/proc/self/cgroup", "r")) {
    char line[400];
    while (std::fgets(line, sizeof(line), f) != nullptr) {
      if (std::strncmp(line, "0::", 3) == 0) {
        line[std::strcspn(line, "\n")] = 0;
        std::snprintf(path, sizeof(path), "/sys/fs/cgroup%s", line + 3);
        break;
      }
    }
    std::fclose(f);
  }
  std::strncat(path, "/memory.max", sizeof(path) - std::strlen(path) - 1);
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return false;
  unsigned long long limit = 0;
  const bool found = std::fscanf(f, "%llu", &limit) == 1;
  std::fclose(f);
  if (found) aBytes = limit;
  return found;
}

} // namespace

bool zvplGetFileIdentity(int fd, TzvplFileIdentity& id) {
  struct statx stx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &stx) != 0) return false;
  id = TzvplFileIdentity();
  if ((stx.stx_mask & STATX_BTIME) != 0 && stx.stx_btime.tv_sec >= 0)
    id.CreationTime =
        (static_cast<uint64_t>(stx.stx_btime.tv_sec) + kEpochDelta) * 10000000ull + stx.stx_btime.tv_nsec / 100;
  id.Device = (static_cast<uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor;
  id.Inode = stx.stx_ino;
  return true;
}

bool zvplQueryMemoryStatus(TzvplMemoryStatus& status) {
  struct sysinfo si;
  if (::sysinfo(&si) != 0) return false;
  status = TzvplMemoryStatus();
  const uint64_t unit = si.mem_unit != 0 ? si.mem_unit : 1;
  status.TotalPhys = static_cast<uint64_t>(si.totalram) * unit;
  status.AvailPhys = (static_cast<uint64_t>(si.freeram) + si.bufferram) * unit;
  // MemAvailable counts the reclaimable page cache as well; a cgroup limit caps both figures.
  uint64_t available = 0;
  if (ReadMemInfo("MemAvailable", available)) status.AvailPhys = available;
  uint64_t limit = 0;
  if (ReadCgroupLimit(limit) && limit < status.TotalPhys) {
    status.TotalPhys = limit;
    if (status.AvailPhys > limit) status.AvailPhys = limit;
  }
  if (status.AvailPhys > status.TotalPhys) status.AvailPhys = status.TotalPhys;
  status.TotalPageFile = status.TotalPhys + static_cast<uint64_t>(si.totalswap) * unit;
  status.AvailPageFile = status.AvailPhys + static_cast<uint64_t>(si.freeswap) * unit;
  if (status.TotalPhys != 0)
    status.MemoryLoad = static_cast<uint32_t>((status.TotalPhys - status.AvailPhys) * 100 / status.TotalPhys);
  // The address space: the process's RLIMIT_AS when it has one, else the whole user space.
  uint64_t space = kUserAddressSpace;
  struct rlimit rl;
  if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < space) space = rl.rlim_cur;
  status.TotalVirtual = space;
  status.AvailVirtual = space;
  // The first field of /proc/self/statm is the size of the address space in use, in pages.
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    unsigned long long pages = 0;
    if (std::fscanf(f, "%llu", &pages) == 1) {
      const uint64_t used = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
      status.AvailVirtual = used < space ? space - used : 0;
    }
    std::fclose(f);
  }
  return true;
}

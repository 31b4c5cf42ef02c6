#include "zvplOSInfo.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDelta = 11644473600ull;

// Size of the user address space of an x86-64 process with 4-level page tables.
constexpr uint64_t kUserAddressSpace = 0x00007FFFFFFFF000ull;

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
  if (status.AvailPhys > status.TotalPhys) status.AvailPhys = status.TotalPhys;
  status.TotalPageFile = status.TotalPhys + static_cast<uint64_t>(si.totalswap) * unit;
  status.AvailPageFile = status.AvailPhys + static_cast<uint64_t>(si.freeswap) * unit;
  if (status.TotalPhys != 0)
    status.MemoryLoad = static_cast<uint32_t>((status.TotalPhys - status.AvailPhys) * 100 / status.TotalPhys);
  status.TotalVirtual = kUserAddressSpace;
  status.AvailVirtual = kUserAddressSpace;
  // The first field of /proc/self/statm is the size of the address space in use, in pages.
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    unsigned long long pages = 0;
    if (std::fscanf(f, "%llu", &pages) == 1) {
      const uint64_t used = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
      status.AvailVirtual = used < kUserAddressSpace ? kUserAddressSpace - used : 0;
    }
    std::fclose(f);
  }
  return true;
}

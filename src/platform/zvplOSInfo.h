// Operating-system facts for the foundation: file identity and the memory status.
#pragma once

#include <cstdint>

// File identity of an open file: creation time, device and inode. False when the file cannot be queried (errno set).
struct TzvplFileIdentity {
  uint64_t CreationTime = 0; // 100-nanosecond units since 1601-01-01 UTC; 0 when the file system records none
  uint64_t Device = 0;       // the device number of the file system
  uint64_t Inode = 0;
};
bool zvplGetFileIdentity(int fd, TzvplFileIdentity& id);

// Memory status in the layout of the extended memory-status record.
struct TzvplMemoryStatus {
  uint32_t MemoryLoad = 0; // percent of physical memory in use
  uint64_t TotalPhys = 0;
  uint64_t AvailPhys = 0;
  uint64_t TotalPageFile = 0; // physical memory plus swap
  uint64_t AvailPageFile = 0;
  uint64_t TotalVirtual = 0; // the process's user address space
  uint64_t AvailVirtual = 0;
  uint64_t AvailExtendedVirtual = 0; // always 0
};
// Fills the status: physical memory from sysinfo and /proc/meminfo (MemAvailable), capped by the cgroup (v2)
// memory.max; the address space is RLIMIT_AS when set, else the user space of the process, less what
// /proc/self/statm shows in use. False when the system cannot be queried.
bool zvplQueryMemoryStatus(TzvplMemoryStatus& status);

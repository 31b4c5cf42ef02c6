// The server directory of one port: 256 entries of 280 bytes in a shared file, under a robust, recursive mutex.
//
// Entry layout (little-endian): used (-1 used, 0 free) at 0; the name at 4, a length byte and up to 255 bytes of
// 8-bit text (1252); the server id at 260 (a GUID: 32-, 16- and 16-bit fields, then 8 bytes); the version at 276.
#include "zvtmSharedMemoryTransport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zvllComponent.h"
#include "zvllEndian.h"
#include "zvllOSError.h"
#include "zvllWideString.h"
#include "platform/zvplLocalSocket.h"
#include "platform/zvplSharedMemory.h"

namespace {

constexpr uint32_t zvtmdUsedOffset = 0;
constexpr uint32_t zvtmdNameOffset = 4;
constexpr uint32_t zvtmdIDOffset = 260;
constexpr uint32_t zvtmdVersionOffset = 276;
constexpr uint32_t zvtmdMaxName = 255;
constexpr uint32_t zvtmdCodePage = 1252;

[[noreturn]] void zvtmdRaise(int aError) {
  errno = aError;
  zvRaiseLastOSError(u"TzvSharedMemoryDictionary", 0);
}

void zvtmdWriteGuid(uint8_t* p, const TzvGuid& g) {
  zvWriteUInt32LE(p, g.D1);
  zvWriteUInt16LE(p + 4, g.D2);
  zvWriteUInt16LE(p + 6, g.D3);
  std::memcpy(p + 8, g.D4, 8);
}

TzvGuid zvtmdReadGuid(const uint8_t* p) {
  TzvGuid g;
  g.D1 = zvReadUInt32LE(p);
  g.D2 = zvReadUInt16LE(p + 4);
  g.D3 = zvReadUInt16LE(p + 6);
  std::memcpy(g.D4, p + 8, 8);
  return g;
}

// A listed server runs while it holds the lock file of its rendezvous socket.
bool zvtmdServerRuns(const std::string& aFolder, uint16_t aPort, const TzvString& aName) {
  const std::string lock = zvSharedMemoryRendezvousPath(aFolder, aPort, aName) + ".lock";
  const int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd); // releases a shared lock taken just now
  return held;
}

// Holds the directory's lock for a scope.
struct TzvtmdLockGuard {
  TzvSharedMemoryDictionary& d;
  explicit TzvtmdLockGuard(TzvSharedMemoryDictionary& aD) : d(aD) { d.Lock(); }
  ~TzvtmdLockGuard() {
    try {
      d.Unlock();
    } catch (...) {
    }
  }
};

} // namespace

TzvSharedMemoryDictionary::TzvSharedMemoryDictionary(TzvBaseTransport* aTransport, const std::string& aFolder,
                                                     uint16_t aPort, bool aCreate)
    : smdTransport(aTransport), smdMapped(true), smdPort(aPort), smdFolder(aFolder) {
  smdLiveness = [this](const TzvString& aName) { return zvtmdServerRuns(smdFolder, smdPort, aName); };
  if (aCreate) {
    if (int rc = zvplPrepareSocketFolder(aFolder + "/shm", std::string()); rc != 0) zvtmdRaise(rc);
  } else {
    // No server has made the directory: nothing to list, and nothing is made here.
    struct stat st{};
    for (const char* suffix : {"Mutex", "SharedMemory"})
      if (stat(zvSharedMemoryDictionaryPath(aFolder, aPort, suffix).c_str(), &st) != 0) zvtmdRaise(errno);
  }
  void* mutex = zvplOpenSharedFile(zvSharedMemoryDictionaryPath(aFolder, aPort, "Mutex"), zvplRobustMutexFileSize,
                                   [](void* aData) {
                                     std::memset(aData, 0, zvplRobustMutexFileSize);
                                     zvplInitRobustMutex(static_cast<pthread_mutex_t*>(aData));
                                   });
  if (mutex == nullptr) zvtmdRaise(errno);
  smdMutex = static_cast<pthread_mutex_t*>(mutex);
  try {
    // The table is made and mapped while holding the lock.
    TzvtmdLockGuard guard(*this);
    void* table = zvplOpenSharedFile(zvSharedMemoryDictionaryPath(aFolder, aPort, "SharedMemory"),
                                     zvSharedMemoryDictionarySize,
                                     [](void* aData) { std::memset(aData, 0, zvSharedMemoryDictionarySize); });
    if (table == nullptr) zvtmdRaise(errno);
    smdList = static_cast<uint8_t*>(table);
  } catch (...) {
    zvplCloseSharedFile(smdMutex, zvplRobustMutexFileSize);
    smdMutex = nullptr;
    throw;
  }
}

TzvSharedMemoryDictionary::TzvSharedMemoryDictionary(uint8_t* aImage, uint16_t aPort, TLiveness aLiveness)
    : smdList(aImage), smdPort(aPort), smdLiveness(std::move(aLiveness)) {}

TzvSharedMemoryDictionary::~TzvSharedMemoryDictionary() {
  if (smdMapped) {
    zvplCloseSharedFile(smdList, zvSharedMemoryDictionarySize);
    zvplCloseSharedFile(smdMutex, zvplRobustMutexFileSize);
  }
}

void TzvSharedMemoryDictionary::Lock() {
  if (smdMutex == nullptr) return;
  const int rc = zvplLockRobustMutex(smdMutex, LockTimeout);
  if (rc != 0) zvtmdRaise(rc);
}

void TzvSharedMemoryDictionary::Unlock() {
  if (smdMutex == nullptr) return;
  const int rc = zvplUnlockRobustMutex(smdMutex);
  if (rc != 0) zvtmdRaise(rc);
}

TzvString TzvSharedMemoryDictionary::EntryName(uint32_t aIndex) const {
  const uint8_t* e = smdList + aIndex * zvSharedMemoryDictionaryEntrySize;
  // The length byte cannot pass the 255 bytes behind it; the bytes are copied before they are converted.
  const uint8_t len = e[zvtmdNameOffset];
  const TzvAnsiString bytes(reinterpret_cast<const char*>(e + zvtmdNameOffset + 1), len);
  return zvStringToWideString(bytes, zvtmdCodePage);
}

void TzvSharedMemoryDictionary::ClearEntry(uint32_t aIndex) noexcept {
  std::memset(smdList + aIndex * zvSharedMemoryDictionaryEntrySize, 0, zvSharedMemoryDictionaryEntrySize);
}

void TzvSharedMemoryDictionary::Add(const TzvString& aServerName, const TzvGuid& aServerID, int32_t aServerVersion) {
  TzvtmdLockGuard guard(*this);
  Remove(aServerName, aServerID);
  Verify();
  TzvAnsiString bytes = zvWideStringToString(aServerName, zvtmdCodePage);
  if (bytes.size() > zvtmdMaxName) bytes.resize(zvtmdMaxName);
  for (uint32_t i = 0; i < zvSharedMemoryDictionaryEntries; ++i) {
    uint8_t* e = smdList + i * zvSharedMemoryDictionaryEntrySize;
    if (zvReadInt32LE(e + zvtmdUsedOffset) != 0) continue;
    ClearEntry(i);
    e[zvtmdNameOffset] = uint8_t(bytes.size());
    std::memcpy(e + zvtmdNameOffset + 1, bytes.data(), bytes.size());
    zvtmdWriteGuid(e + zvtmdIDOffset, aServerID);
    zvWriteInt32LE(e + zvtmdVersionOffset, aServerVersion);
    zvWriteInt32LE(e + zvtmdUsedOffset, -1);
    return;
  }
  throw EzvSharedMemoryDictionaryException(TzvString(u"SharedMemoryDictionary is full"));
}

void TzvSharedMemoryDictionary::Remove(const TzvString& aServerName, const TzvGuid& aServerID) {
  TzvtmdLockGuard guard(*this);
  for (uint32_t i = 0; i < zvSharedMemoryDictionaryEntries; ++i) {
    const uint8_t* e = smdList + i * zvSharedMemoryDictionaryEntrySize;
    if (zvReadInt32LE(e + zvtmdUsedOffset) != -1) continue;
    if (TzvComponent::CompareTextUC(EntryName(i), aServerName) == 0 && zvtmdReadGuid(e + zvtmdIDOffset) == aServerID) {
      ClearEntry(i);
      return;
    }
  }
}

void TzvSharedMemoryDictionary::Verify() {
  TzvtmdLockGuard guard(*this);
  for (uint32_t i = 0; i < zvSharedMemoryDictionaryEntries; ++i) {
    const uint8_t* e = smdList + i * zvSharedMemoryDictionaryEntrySize;
    const int32_t used = zvReadInt32LE(e + zvtmdUsedOffset);
    if (used == 0) continue;
    // A used field of another value is damage: the entry is cleared like one of a server that is gone.
    if (used != -1) {
      ClearEntry(i);
      continue;
    }
    const TzvString name = EntryName(i);
    if (name.empty() || !smdLiveness || !smdLiveness(name)) ClearEntry(i);
  }
}

void TzvSharedMemoryDictionary::GetServerNames(TzvStringList& aList) {
  TzvtmdLockGuard guard(*this);
  Verify();
  for (uint32_t i = 0; i < zvSharedMemoryDictionaryEntries; ++i)
    if (zvReadInt32LE(smdList + i * zvSharedMemoryDictionaryEntrySize + zvtmdUsedOffset) == -1)
      aList.Add(EntryName(i));
}

void TzvSharedMemoryDictionary::CallBroadcastHandler(IzvBroadcastReplyHandler* aHandler) {
  if (aHandler == nullptr) return;
  std::vector<TzvRef<IzvBroadcastReply>> replies;
  {
    TzvtmdLockGuard guard(*this);
    Verify();
    for (uint32_t i = 0; i < zvSharedMemoryDictionaryEntries; ++i) {
      const uint8_t* e = smdList + i * zvSharedMemoryDictionaryEntrySize;
      if (zvReadInt32LE(e + zvtmdUsedOffset) != -1) continue;
      replies.push_back(TzvRef<IzvBroadcastReply>(zvNew<TzvBroadcastReply>(
          smdTransport, EntryName(i), int32_t(smdPort), zvtmdReadGuid(e + zvtmdIDOffset),
          zvReadInt32LE(e + zvtmdVersionOffset))));
    }
  }
  // The handler runs outside the lock, so that a slow handler does not hold every process of the port.
  for (auto& r : replies)
    aHandler->BroadcastReply(r.Get());
}

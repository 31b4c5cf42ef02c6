/*
 * Moves bytes between memory, files and a tagged binary format. The base stream builds exact
 * reads, exact writes and copying out of Read, Write and Seek, which the memory, string and byte
 * streams supply. TzvMemoryStream also manages its storage, first in a heap block and later in
 * reserved address space that is committed page by page. The typed methods of TzvWriter mark a
 * value with a type tag and gather the bytes in a buffer; TzvReader reads ahead in the same format
 * and decides by the tag. Both may be out of step with the stream's own position, so flush or
 * destroy them before using the stream directly.
 */
#include "zvllStreams.h"

#include "zvllEndian.h"
#include "zvllMemoryManager.h"
#include "zvllOSError.h"
#include "zvllStringList.h"
#include "platform/zvplVirtualMemory.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------------------------------------------------------
// Windows-1252

namespace {

// 0x80..0x9F; every other byte maps to the code unit of the same value.
constexpr char16_t kWin1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                       0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr auto MakeWin1252Table() {
  struct T {
    char16_t v[256];
  } t{};
  for (int i = 0; i < 256; ++i)
    t.v[i] = (i >= 0x80 && i < 0xA0) ? kWin1252High[i - 0x80] : char16_t(i);
  return t;
}
constexpr auto kWin1252 = MakeWin1252Table();

// The reverse of kWin1252. Code units below 0x80 and from 0xA0 to 0xFF keep their value; others
// are searched among the 32 exceptions, so 0x20AC, entry 0, gives 0x80. What is not found becomes
// "?" and cannot be recovered.
inline char Win1252Byte(char16_t c) noexcept {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
  for (int i = 0; i < 32; ++i)
    if (kWin1252High[i] == c) return static_cast<char>(0x80 + i);
  return '?';
}

} // namespace

namespace {

TzvString Win1252ToString(const uint8_t* aText, size_t aCount) {
  TzvString out(aCount, u'\0');
  for (size_t i = 0; i < aCount; ++i)
    out[i] = kWin1252.v[aText[i]];
  return out;
}

} // namespace

TzvString zvWin1252ToString(const TzvAnsiString& aText) {
  return Win1252ToString(reinterpret_cast<const uint8_t*>(aText.data()), aText.size());
}

// Works by code unit, so a character stored as a surrogate pair gives two question marks.
TzvAnsiString zvStringToWin1252(const TzvString& aText) {
  TzvAnsiString out(aText.size(), '\0');
  for (size_t i = 0; i < aText.size(); ++i)
    out[i] = Win1252Byte(aText[i]);
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvStream

int64_t TzvStream::GetSize() {
  // Measured by seeking to the end and back, so the stream must be seekable. An offset of 0 means
  // the end both for streams that add the offset and for those that subtract it.
  const int64_t pos = Seek(0, TzvSeekOrigin::soCurrent);
  const int64_t size = Seek(0, TzvSeekOrigin::soEnd);
  Seek(pos, TzvSeekOrigin::soBeginning);
  return size;
}

void TzvStream::SetSize(int64_t) {
  throw EWriteError(zvSWriteError);
}

// A short Read raises EReadError, by which time the stream may already have moved past the bytes
// it did deliver. A count of 0 or less does nothing.
void TzvStream::ReadBuffer(void* aBuffer, int32_t aCount) {
  if (aCount > 0 && Read(aBuffer, aCount) != aCount) throw EReadError(zvSReadError);
}

void TzvStream::WriteBuffer(const void* aBuffer, int32_t aCount) {
  if (aCount > 0 && Write(aBuffer, aCount) != aCount) throw EWriteError(zvSWriteError);
}

int64_t TzvStream::CopyFrom(TzvStream& aSource, int64_t aCount) {
  // A count of 0 means the whole source from its beginning; a positive count copies from the
  // source's current position.
  if (aCount == 0) {
    aSource.SetPosition(0);
    aCount = aSource.Size();
  }
  if (aCount < 0) throw EReadError(zvSReadError);
  uint8_t buffer[65536];
  int64_t left = aCount;
  while (left > 0) {
    // 100000 bytes go in two steps, 65536 and 34464. A source that runs short raises in
    // ReadBuffer, with the earlier blocks already written.
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(left, sizeof buffer));
    aSource.ReadBuffer(buffer, n);
    WriteBuffer(buffer, n);
    left -= n;
  }
  return aCount;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvCustomMemoryStream

namespace {

// Raises the operating-system error aError (an errno value) with the action text.
[[noreturn]] void RaiseStreamOSError(const char16_t* aAction, int aError) {
  errno = aError;
  zvRaiseLastOSError(aAction, 0);
}

// Closes a file descriptor when leaving the scope.
struct TFdGuard {
  int fd;
  ~TFdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

} // namespace

int32_t TzvCustomMemoryStream::Read(void* aBuffer, int32_t aCount) {
  // Seek may leave the position below 0 or beyond the end; both read as 0 bytes instead of
  // touching memory outside the block.
  if (cmsPosition < 0 || aCount <= 0) return 0;
  const int64_t left = cmsSize - cmsPosition;
  if (left <= 0) return 0;
  const int32_t n = left < aCount ? static_cast<int32_t>(left) : aCount;
  std::memcpy(aBuffer, cmsMemory + cmsPosition, static_cast<size_t>(n));
  cmsPosition += n;
  return n;
}

// The position is not limited to the content. An offset from the end is added, so going back takes
// a negative one: size 10 and offset -3 give 7.
int64_t TzvCustomMemoryStream::Seek(int64_t aOffset, TzvSeekOrigin aOrigin) {
  switch (aOrigin) {
  case TzvSeekOrigin::soBeginning:
    cmsPosition = aOffset;
    break;
  case TzvSeekOrigin::soCurrent:
    cmsPosition += aOffset;
    break;
  case TzvSeekOrigin::soEnd:
    cmsPosition = cmsSize + aOffset;
    break;
  }
  return cmsPosition;
}

void TzvCustomMemoryStream::SaveToStream(TzvStream& aStream) {
  if (cmsSize > 0) aStream.WriteBuffer(cmsMemory, static_cast<int32_t>(cmsSize));
}

void TzvCustomMemoryStream::SaveToFile(const TzvString& aFileName) {
  const std::string path = zvStringToUtf8(aFileName);
  TFdGuard f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (f.fd < 0) RaiseStreamOSError(u"SaveToFile", errno);
  int64_t done = 0;
  while (done < cmsSize) {
    const ssize_t n = ::write(f.fd, cmsMemory + done, static_cast<size_t>(cmsSize - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseStreamOSError(u"SaveToFile", errno);
    }
    done += n;
  }
  const int fd = f.fd;
  // The guard is disarmed before the explicit close. Some write errors show up only on closing, so
  // the result must be checked, and the descriptor must not be closed a second time.
  f.fd = -1;
  if (::close(fd) != 0) RaiseStreamOSError(u"SaveToFile", errno);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvMemoryStream

namespace {

// Address space is reserved in multiples of 64 KB and made usable in multiples of 4 KB, so a
// reservation can be far larger than the memory in use.
constexpr int64_t kReserveGranularity = 65536;
constexpr int64_t kCommitGranularity = 4096;
// Largest capacity: the largest page multiple in the signed 32-bit range.
constexpr int64_t kMaxCapacity = 2147479552;
// Largest initial reservation: the largest 64 KB multiple in the signed 32-bit range.
constexpr int64_t kMaxInitialReserve = 2147418112;
// A reservation above this cannot be doubled within the signed 32-bit range.
constexpr int64_t kMaxDoublingStart = 1073741822;
// Capacities up to this live in a heap block: small streams (replies, messages) cost no mapping and no page faults.
constexpr int64_t kHeapCapacityLimit = 65536;

// One released reservation of this size is kept per thread and handed to the thread's next stream that moves into a
// reservation of the same size: a record batch reserves 512 KB per request, and unmapping it again made every CPU
// flush its address translations. The kept pages are cleared before they are kept, so no stream sees another's data.
constexpr int64_t kSpareReservation = 512 * 1024;
// Memory is null while nothing is kept. Committed tells the next owner how many bytes from the
// start are already usable, which can save it a commit. The destructor runs when the thread ends
// and gives the kept block back.
struct TzvSpareReservation {
  uint8_t* Memory = nullptr;
  int64_t Committed = 0; // the part readable and writable
  ~TzvSpareReservation() {
    if (Memory != nullptr) zvplRelease(Memory, static_cast<size_t>(kSpareReservation));
    Memory = nullptr;
  }
};
thread_local TzvSpareReservation tSpareReservation;

// 5000 with a unit of 4096 gives (5000 + 4095) / 4096 * 4096 = 8192; an exact multiple stays as it
// is.
inline int64_t RoundUp(int64_t aValue, int64_t aUnit) {
  return (aValue + aUnit - 1) / aUnit * aUnit;
}

// The reservation that covers aRequest, doubling from aStart. A start that would have to be doubled beyond 1 GB is
// refused; a large start that already covers the request is used as it is.
int64_t zvStreamReservationFor(int64_t aStart, int64_t aRequest) {
  // A start of 524288 and a request of 1200000 double to 1048576 and then 2097152.
  int64_t reserve = aStart;
  if (reserve < aRequest && reserve > kMaxDoublingStart) throw EOutOfMemory(u"Out of memory");
  while (reserve < aRequest) {
    reserve *= 2;
    if (reserve > INT32_MAX) throw EIntOverflow(zvSIntOverflow);
  }
  return reserve;
}

} // namespace

// Picks the size of the first reservation; nothing is allocated yet. -1 gives 64 KB, other values
// below 64 KB give 512 KB, and larger ones are rounded up to 64 KB: 100000 becomes 131072. A
// result above kMaxInitialReserve raises an overflow.
TzvMemoryStream::TzvMemoryStream(int32_t aInitial) {
  int64_t initial;
  if (aInitial == -1)
    initial = kReserveGranularity;
  else if (aInitial < kReserveGranularity)
    initial = 512 * 1024;
  else
    initial = RoundUp(aInitial, kReserveGranularity);
  if (initial > kMaxInitialReserve) throw EIntOverflow(zvSIntOverflow);
  msReserveInitial = initial;
}

TzvMemoryStream::~TzvMemoryStream() {
  ReleaseAll();
}

void TzvMemoryStream::ReleaseAll() noexcept {
  // Release failures cannot be raised from the destructor; the address space is simply lost then.
  if (msOnHeap) {
    if (cmsMemory != nullptr) zvMemoryManagerTable.FreeMem(cmsMemory);
    msOnHeap = false;
  } else if (!msReservedBases.empty()) {
    for (const auto& [base, size] : msReservedBases)
      zvplRelease(base, static_cast<size_t>(size));
    msReservedBases.clear();
    msReservedBases.shrink_to_fit();
  } else if (cmsMemory != nullptr) {
    TzvSpareReservation& spare = tSpareReservation;
    // A single reservation of the right size is kept if the thread's slot is free. Clearing
    // msCommited bytes is enough, because the stream writes nothing beyond them.
    if (msReserved == kSpareReservation && spare.Memory == nullptr) {
      std::memset(cmsMemory, 0, static_cast<size_t>(msCommited));
      spare.Memory = cmsMemory;
      spare.Committed = msCommited;
    } else {
      zvplRelease(cmsMemory, static_cast<size_t>(msReserved));
    }
  }
  cmsMemory = nullptr;
  msReserved = 0;
  msCommited = 0;
}

// Makes the block hold at least aNewCapacity bytes and returns its address, with the real capacity
// in aNewCapacity. With a first reservation of 512 KB, 100 bytes take a 4096-byte heap block, 5000
// bytes grow it to 8192, and 70000 bytes pass the heap limit, so 73728 bytes are committed in a
// reservation. A capacity of 0 or less frees the storage. SetCapacity stores the results, which is
// why some paths leave msCommited alone.
uint8_t* TzvMemoryStream::Reallocate(int64_t& aNewCapacity) {
  if (aNewCapacity <= 0) {
    aNewCapacity = 0;
    if (cmsMemory == nullptr) return nullptr;
    if (msOnHeap) {
      ReleaseAll();
      cmsSize = 0;
      return nullptr;
    }
    // Check the releases here, where they can still be raised.
    bool ok = true;
    if (!msReservedBases.empty()) {
      for (const auto& [base, size] : msReservedBases)
        ok = zvplRelease(base, static_cast<size_t>(size)) && ok;
    } else {
      ok = zvplRelease(cmsMemory, static_cast<size_t>(msReserved));
    }
    // Saved before the vector is touched, since freeing memory may change errno. The fields are
    // reset even when a release failed, so the destructor does not release the block again.
    const int err = errno;
    msReservedBases.clear();
    msReservedBases.shrink_to_fit();
    cmsMemory = nullptr;
    cmsSize = 0;
    msReserved = 0;
    msCommited = 0;
    if (!ok) RaiseStreamOSError(u"TzvMemoryStream", err);
    return nullptr;
  }
  if (aNewCapacity > kMaxCapacity) throw EIntOverflow(zvSIntOverflow);
  int64_t request = RoundUp(aNewCapacity, kCommitGranularity);
  if (request == msCommited) {
    aNewCapacity = request;
    return cmsMemory;
  }

  if (cmsMemory == nullptr || msOnHeap) {
    if (request <= kHeapCapacityLimit || request < msCommited) {
      // The heap block grows page by page (it may move); a smaller request keeps it.
      if (request > msCommited) {
        void* grown = cmsMemory == nullptr ? zvMemoryManagerTable.GetMem(static_cast<size_t>(request))
                                           : zvMemoryManagerTable.ReallocMem(cmsMemory, static_cast<size_t>(request));
        if (grown == nullptr) throw EOutOfMemory(u"Out of memory");
        cmsMemory = static_cast<uint8_t*>(grown);
        msOnHeap = true;
      } else {
        request = msCommited;
      }
      aNewCapacity = request;
      return cmsMemory;
    }
    // Past the heap's share: the data moves into reserved address space and grows there from now on.
    const int64_t reserve = zvStreamReservationFor(msReserveInitial, request);
    MoveToReservation(reserve, request);
  } else if (request > msReserved) {
    const int64_t reserve = zvStreamReservationFor(msReserved, request);
    uint8_t* next = cmsMemory + msReserved;
    // Only the missing part is asked for, directly behind the present end. If that range is free
    // the data need not move; otherwise it is copied into a new reservation.
    if (zvplReserveAt(next, static_cast<size_t>(reserve - msReserved)) != nullptr) {
      // Grown in place: both parts are released separately later.
      if (msReservedBases.empty()) msReservedBases.emplace_back(cmsMemory, msReserved);
      msReservedBases.emplace_back(next, reserve - msReserved);
      // The committed part must stay one unbroken run from cmsMemory, so the tail of the old part
      // comes before the first pages of the new one. With 512 KB reserved and 73728 bytes
      // committed, a request of 600 KB commits the remaining 450560 bytes first and then 88 KB
      // behind them.
      if (msReserved > msCommited &&
          !zvplCommit(cmsMemory + msCommited, static_cast<size_t>(msReserved - msCommited)))
        RaiseStreamOSError(u"TzvMemoryStream", errno);
      const int64_t oldReserved = msReserved;
      msReserved = reserve;
      // Recorded before the second commit, so that a failure there leaves the fields matching what
      // is really usable.
      msCommited = oldReserved;
      if (!zvplCommit(next, static_cast<size_t>(request - oldReserved)))
        RaiseStreamOSError(u"TzvMemoryStream", errno);
    } else {
      MoveToReservation(reserve, request);
    }
  } else if (request > msCommited) {
    if (!zvplCommit(cmsMemory + msCommited, static_cast<size_t>(request - msCommited)))
      RaiseStreamOSError(u"TzvMemoryStream", errno);
  } else {
    // Committed pages go back to the system only with a request of 0.
    request = msCommited;
  }
  aNewCapacity = request;
  return cmsMemory;
}

// The new block is reserved and committed before the old one is given up, so a failure leaves the
// stream with its data intact.
void TzvMemoryStream::MoveToReservation(int64_t aReserve, int64_t aCommit) {
  uint8_t* fresh = nullptr;
  TzvSpareReservation& spare = tSpareReservation;
  if (aReserve == kSpareReservation && spare.Memory != nullptr) {
    fresh = spare.Memory;
    const int64_t committed = spare.Committed;
    spare.Memory = nullptr;
    // Pages committed beyond the request stay so; they are zero.
    if (committed >= aCommit) aCommit = 0;
  } else {
    fresh = static_cast<uint8_t*>(zvplReserve(static_cast<size_t>(aReserve)));
  }
  if (fresh == nullptr) RaiseStreamOSError(u"TzvMemoryStream", errno);
  if (aCommit > 0 && !zvplCommit(fresh, static_cast<size_t>(aCommit))) {
    const int err = errno;
    zvplRelease(fresh, static_cast<size_t>(aReserve));
    RaiseStreamOSError(u"TzvMemoryStream", err);
  }
  if (cmsMemory != nullptr && cmsSize > 0)
    std::memcpy(fresh, cmsMemory, static_cast<size_t>(std::min(cmsSize, msCommited)));
  // ReleaseAll clears the fields, so the new values go in after it; msCommited stays 0 until
  // SetCapacity stores the capacity. An old 512 KB block can become the thread's spare one here.
  ReleaseAll();
  cmsMemory = fresh;
  msReserved = aReserve;
}

void TzvMemoryStream::SetCapacity(int64_t aNewCapacity) {
  int64_t capacity = aNewCapacity;
  uint8_t* memory = Reallocate(capacity);
  // Without memory there is no data left to keep.
  SetPointer(memory, memory != nullptr ? cmsSize : 0);
  msCommited = capacity;
}

int32_t TzvMemoryStream::Write(const void* aBuffer, int32_t aCount) {
  if (cmsPosition < 0 || aCount <= 0) return 0;
  // Writing 10 bytes at position 4090 gives end 4100: a capacity of 4096 grows to 8192 and the
  // size becomes 4100. The storage grows first, so if that raises, size and position are
  // unchanged.
  const int64_t end = cmsPosition + aCount;
  if (end > cmsSize) {
    if (end > msCommited) SetCapacity(end);
    cmsSize = end;
  }
  std::memcpy(cmsMemory + cmsPosition, aBuffer, static_cast<size_t>(aCount));
  cmsPosition = end;
  return aCount;
}

// Shrinking keeps the storage, so refilling the stream needs no new memory; Clear gives it back. A
// position beyond the new end is pulled back to it.
void TzvMemoryStream::SetSize(int64_t aNewSize) {
  if (aNewSize < 0) throw EWriteError(zvSWriteError);
  if (aNewSize > msCommited) SetCapacity(aNewSize);
  cmsSize = aNewSize;
  if (cmsPosition > aNewSize) cmsPosition = aNewSize;
}

void TzvMemoryStream::Clear() {
  SetCapacity(0);
  cmsSize = 0;
  cmsPosition = 0;
}

// Replaces the content with the whole source, which is read from its beginning and left at its
// end. This stream's own position is not rewound, so set it to 0 before reading the data from the
// start.
void TzvMemoryStream::LoadFromStream(TzvStream& aStream) {
  aStream.SetPosition(0);
  const int64_t count = aStream.Size();
  if (count > INT32_MAX) throw EIntOverflow(zvSIntOverflow);
  SetSize(count);
  if (count != 0) aStream.ReadBuffer(cmsMemory, static_cast<int32_t>(count));
}

void TzvMemoryStream::LoadFromFile(const TzvString& aFileName) {
  const std::string path = zvStringToUtf8(aFileName);
  TFdGuard f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) RaiseStreamOSError(u"LoadFromFile", errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) RaiseStreamOSError(u"LoadFromFile", errno);
  // The size is fixed at this moment: bytes appended later are not read, and a file that became
  // shorter ends in the read error at n == 0.
  const int64_t count = st.st_size;
  if (count > INT32_MAX) throw EIntOverflow(zvSIntOverflow);
  SetSize(count);
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(f.fd, cmsMemory + done, static_cast<size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseStreamOSError(u"LoadFromFile", errno);
    }
    if (n == 0) throw EReadError(zvSReadError);
    done += n;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// TzvStaticMemoryStream

int32_t TzvStaticMemoryStream::Write(const void* aBuffer, int32_t aCount) {
  // The block cannot grow, so a write that does not fit is cut: with 10 bytes of room a write of
  // 16 stores 10 and returns 10, which WriteBuffer turns into an error.
  if (cmsPosition < 0 || aCount <= 0) return 0;
  const int64_t room = cmsSize - cmsPosition;
  if (room <= 0) return 0;
  const int32_t n = room < aCount ? static_cast<int32_t>(room) : aCount;
  std::memcpy(cmsMemory + cmsPosition, aBuffer, static_cast<size_t>(n));
  cmsPosition += n;
  return n;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvAnsiStringStream and TzvBytesStream share their rules.

namespace {

// From the end the offset counts backwards: length 10 and offset 3 give 7, unlike
// TzvCustomMemoryStream::Seek, which adds it. The result is held between 0 and the length, so a
// seek cannot leave a gap before the next write.
inline int64_t SeekClamped(int64_t aPos, int64_t aLength, int64_t aOffset, TzvSeekOrigin aOrigin) {
  int64_t p = aPos;
  switch (aOrigin) {
  case TzvSeekOrigin::soBeginning:
    p = aOffset;
    break;
  case TzvSeekOrigin::soCurrent:
    p = aPos + aOffset;
    break;
  case TzvSeekOrigin::soEnd:
    p = aLength - aOffset;
    break;
  }
  return std::clamp<int64_t>(p, 0, aLength);
}

template <class TBuf> int32_t ReadFrom(const TBuf& aBuf, int64_t& aPos, void* aBuffer, int32_t aCount) {
  if (aCount <= 0 || aPos < 0) return 0;
  const int64_t left = static_cast<int64_t>(aBuf.size()) - aPos;
  if (left <= 0) return 0;
  const int32_t n = left < aCount ? static_cast<int32_t>(left) : aCount;
  std::memcpy(aBuffer, aBuf.data() + aPos, static_cast<size_t>(n));
  aPos += n;
  return n;
}

template <class TBuf> int32_t WriteTo(TBuf& aBuf, int64_t& aPos, const void* aBuffer, int32_t aCount) {
  if (aCount <= 0 || aPos < 0) return 0;
  const int64_t end = aPos + aCount;
  // Tested before the buffer grows, so a refused write changes neither data nor position.
  if (end > INT32_MAX) throw EIntOverflow(zvSIntOverflow);
  if (end > static_cast<int64_t>(aBuf.size())) aBuf.resize(static_cast<size_t>(end));
  std::memcpy(aBuf.data() + aPos, aBuffer, static_cast<size_t>(aCount));
  aPos = end;
  return aCount;
}

// At most aCount of the remaining elements; an empty result when none remain.
template <class TBuf> TBuf ReadPart(const TBuf& aBuf, int64_t& aPos, int32_t aCount) {
  const int64_t left = static_cast<int64_t>(aBuf.size()) - aPos;
  if (aCount <= 0 || aPos < 0 || left <= 0) return {};
  const int64_t n = std::min<int64_t>(aCount, left);
  TBuf result(aBuf.begin() + aPos, aBuf.begin() + aPos + n);
  aPos += n;
  return result;
}

// The size is tested before it is narrowed to int32_t; a huge one could otherwise turn into a
// negative count, which WriteTo treats as nothing to do.
template <class TBuf> void WriteAll(TBuf& aBuf, int64_t& aPos, const TBuf& aData) {
  if (aData.size() > INT32_MAX) throw EIntOverflow(zvSIntOverflow);
  WriteTo(aBuf, aPos, aData.data(), static_cast<int32_t>(aData.size()));
}

template <class TBuf> void SetLength(TBuf& aBuf, int64_t& aPos, int64_t aNewSize) {
  if (aNewSize < 0) throw EWriteError(zvSWriteError);
  if (aNewSize > INT32_MAX) throw EIntOverflow(zvSIntOverflow);
  aBuf.resize(static_cast<size_t>(aNewSize));
  if (aPos > aNewSize) aPos = aNewSize;
}

} // namespace

int32_t TzvAnsiStringStream::Read(void* aBuffer, int32_t aCount) {
  return ReadFrom(assDataString, assPosition, aBuffer, aCount);
}

int32_t TzvAnsiStringStream::Write(const void* aBuffer, int32_t aCount) {
  return WriteTo(assDataString, assPosition, aBuffer, aCount);
}

int64_t TzvAnsiStringStream::Seek(int64_t aOffset, TzvSeekOrigin aOrigin) {
  assPosition = SeekClamped(assPosition, static_cast<int64_t>(assDataString.size()), aOffset, aOrigin);
  return assPosition;
}

void TzvAnsiStringStream::SetSize(int64_t aNewSize) {
  SetLength(assDataString, assPosition, aNewSize);
}

TzvAnsiString TzvAnsiStringStream::ReadString(int32_t aCount) {
  return ReadPart(assDataString, assPosition, aCount);
}

void TzvAnsiStringStream::WriteString(const TzvAnsiString& aString) {
  WriteAll(assDataString, assPosition, aString);
}

TzvBytesStream::TzvBytesStream(const void* aData, int32_t aDataLen) {
  // The data is copied, so the caller's memory may go away afterwards; null or a length of 0 or
  // less gives an empty stream.
  if (aData != nullptr && aDataLen > 0) {
    const auto* p = static_cast<const uint8_t*>(aData);
    bsBytes.assign(p, p + aDataLen);
  }
}

int32_t TzvBytesStream::Read(void* aBuffer, int32_t aCount) {
  return ReadFrom(bsBytes, bsPosition, aBuffer, aCount);
}

int32_t TzvBytesStream::Write(const void* aBuffer, int32_t aCount) {
  return WriteTo(bsBytes, bsPosition, aBuffer, aCount);
}

int64_t TzvBytesStream::Seek(int64_t aOffset, TzvSeekOrigin aOrigin) {
  bsPosition = SeekClamped(bsPosition, static_cast<int64_t>(bsBytes.size()), aOffset, aOrigin);
  return bsPosition;
}

void TzvBytesStream::SetSize(int64_t aNewSize) {
  SetLength(bsBytes, bsPosition, aNewSize);
}

TzvBytes TzvBytesStream::ReadBytes(int32_t aCount) {
  return ReadPart(bsBytes, bsPosition, aCount);
}

void TzvBytesStream::WriteBytes(const TzvBytes& aBytes) {
  WriteAll(bsBytes, bsPosition, aBytes);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvReader

namespace {

// For a value of the wrong type or an impossible length; data that ends too early raises
// zvSReadError instead.
[[noreturn]] void PropValueError() {
  throw EReadError(zvSInvalidPropertyValue);
}

inline bool SameIdent(const TzvString& a, const char16_t* b) {
  return zvSameTextAscii(a, b);
}

} // namespace

TzvReader::TzvReader(TzvStream& aStream, int32_t aBufSize)
    : fStream(aStream), fBuffer(aBufSize > 0 ? aBufSize : zvFilerBufferSize), fData(fBuffer.data()) {}

TzvReader::TzvReader(TzvStream& aStream, const uint8_t* aMemory, int64_t aSize)
    : fStream(aStream), fBuffer(0), fMemory(aMemory), fMemorySize(aMemory != nullptr && aSize > 0 ? aSize : 0) {}

TzvReader::~TzvReader() {
  try {
    FlushBuffer();
  } catch (const Exception&) {
    // A stream that cannot seek back keeps its position; nothing else can be done here.
  }
}

void TzvReader::FlushBuffer() {
  // Gives unread bytes back by moving the stream to where the reader stands: with 4096 bytes read
  // ahead and 10 used, it seeks -4086 from the current position.
  if (fBufEnd != fBufPos) fStream.Seek(int64_t(fBufPos) - fBufEnd, TzvSeekOrigin::soCurrent);
  fBufPos = 0;
  fBufEnd = 0;
}

int64_t TzvReader::Position() const {
  return fStream.Position() - (fBufEnd - fBufPos);
}

void TzvReader::SetPosition(int64_t aPosition) {
  fStream.SetPosition(aPosition);
  // The read-ahead belongs to the old position and is dropped; the next read fills it from the new
  // one.
  fBufPos = 0;
  fBufEnd = 0;
}

// Called when the read-ahead is used up; afterwards at least one byte is available, or it has
// raised. In memory mode nothing is copied: fData points into the memory at the stream's position,
// so that memory must hold the same bytes as the stream and outlive the reader.
void TzvReader::FillBuffer() {
  fBufPos = 0;
  if (fMemory != nullptr) {
    // In place: the rest of the memory from the stream's position (at most 2 GB at a time), passed over in the stream.
    const int64_t at = fStream.Position();
    const int64_t left = at >= 0 && at < fMemorySize ? fMemorySize - at : 0;
    fBufEnd = static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX));
    if (fBufEnd <= 0) {
      fBufEnd = 0;
      throw EReadError(zvSReadError);
    }
    fData = fMemory + at;
    fStream.Seek(fBufEnd, TzvSeekOrigin::soCurrent);
    return;
  }
  fBufEnd = fStream.Read(fBuffer.data(), fBuffer.size());
  if (fBufEnd <= 0) {
    fBufEnd = 0;
    throw EReadError(zvSReadError);
  }
}

// Serves the request from the read-ahead and refills as needed. A large block can take its first
// part from the buffer and the rest directly from the stream; the order holds because the buffer
// is empty by then and the stream stands at the next byte.
void TzvReader::Read(void* aBuffer, int32_t aCount) {
  auto* out = static_cast<uint8_t*>(aBuffer);
  while (aCount > 0) {
    int32_t n = fBufEnd - fBufPos;
    if (n == 0) {
      // Large blocks go straight from the stream (a reader in place has its whole window anyway).
      if (fMemory == nullptr && aCount >= fBuffer.size()) {
        fStream.ReadBuffer(out, aCount);
        return;
      }
      FillBuffer();
      n = fBufEnd;
    }
    if (n > aCount) n = aCount;
    std::memcpy(out, fData + fBufPos, static_cast<size_t>(n));
    fBufPos += n;
    out += n;
    aCount -= n;
  }
}

// Short values are settled by the read-ahead; the stream's size is asked only beyond that, as it
// may cost seeks. With 30 bytes left in the stream and 10 read ahead, a length of 40 passes and 41
// is refused.
void TzvReader::CheckAvailable(int64_t aCount) {
  // Lengths come from the data: refuse one that runs past the end before allocating for it.
  if (aCount <= fBufEnd - fBufPos) return;
  const int64_t left = fStream.Size() - fStream.Position() + (fBufEnd - fBufPos);
  if (aCount > left) throw EReadError(zvSReadError);
}

TzvValueType TzvReader::ReadValue() {
  if (fBufPos == fBufEnd) FillBuffer();
  return static_cast<TzvValueType>(fData[fBufPos++]);
}

// Peeks at the tag. After a refill ReadValue leaves fBufPos at 1, so stepping back by one stays
// inside the buffer even then.
TzvValueType TzvReader::NextValue() {
  const TzvValueType v = ReadValue();
  --fBufPos;
  return v;
}

void TzvReader::CheckValue(TzvValueType aValue) {
  if (ReadValue() != aValue) PropValueError();
}

// vaNull closes a list, so an item inside a list must not start with that tag.
bool TzvReader::EndOfList() {
  return NextValue() == TzvValueType::vaNull;
}

void TzvReader::ReadListBegin() {
  CheckValue(TzvValueType::vaList);
}

void TzvReader::ReadListEnd() {
  CheckValue(TzvValueType::vaNull);
}

// A length is four bytes, low byte first. A negative one is refused here, so callers can use the
// result as a size without a test of their own.
int32_t TzvReader::ReadLength() {
  uint8_t b[4];
  Read(b, 4);
  const int32_t n = zvReadInt32LE(b);
  if (n < 0) PropValueError();
  return n;
}

TzvAnsiString TzvReader::ReadRaw(int32_t aCount) {
  CheckAvailable(aCount);
  TzvAnsiString s(static_cast<size_t>(aCount), '\0');
  Read(s.data(), aCount);
  return s;
}

TzvString TzvReader::ReadWideChars(int32_t aCount) {
  // The count is in code units of two bytes; above INT32_MAX / 2 the byte count passed to Read
  // would overflow.
  if (aCount > INT32_MAX / 2) PropValueError();
  CheckAvailable(int64_t(aCount) * 2);
  TzvString s(static_cast<size_t>(aCount), u'\0');
  Read(s.data(), aCount * 2);
  // Stored little-endian; the host is little-endian as well (checked in zvllEndian.h).
  return s;
}

void TzvReader::SkipBytes(int64_t aCount) {
  CheckAvailable(aCount);
  uint8_t tmp[256];
  while (aCount > 0) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(aCount, sizeof tmp));
    Read(tmp, n);
    aCount -= n;
  }
}

// A set is a row of names, each with a length byte in front, and a length of 0 ends it.
void TzvReader::SkipSetBody() {
  for (;;) {
    uint8_t len;
    Read(&len, 1);
    if (len == 0) return;
    SkipBytes(len);
  }
}

void TzvReader::SkipProperty() {
  uint8_t len;
  Read(&len, 1);
  SkipBytes(len);
  SkipValue();
}

// The limit turns very deep nesting in the data into a read error before recursion can use up the
// stack. It is tested before the increment, so a refused level is not counted.
void TzvReader::EnterNesting() {
  if (fNesting >= zvReaderMaxNesting) throw EReadError(zvSReadError);
  ++fNesting;
}

// Steps over one value and finds its length from the tag: fixed sizes directly, strings and
// binaries by their stored length, lists and collections by calling itself for the contents. An
// unknown tag raises, because without a length the next value cannot be found.
void TzvReader::SkipValue() {
  using enum TzvValueType;
  switch (ReadValue()) {
  case vaNull:
  case vaFalse:
  case vaTrue:
  case vaNil:
    return;
  case vaList: {
    TzvReaderNesting nesting(*this);
    while (!EndOfList())
      SkipValue();
    ReadListEnd();
    return;
  }
  case vaInt8:
    SkipBytes(1);
    return;
  case vaInt16:
    SkipBytes(2);
    return;
  case vaInt32:
  case vaSingle:
    SkipBytes(4);
    return;
  case vaExtended:
    SkipBytes(zvExtendedSize);
    return;
  case vaString:
  case vaIdent: {
    uint8_t len;
    Read(&len, 1);
    SkipBytes(len);
    return;
  }
  case vaBinary:
  case vaLString:
  case vaUTF8String:
    SkipBytes(ReadLength());
    return;
  case vaWString:
    SkipBytes(int64_t(ReadLength()) * 2);
    return;
  case vaSet:
    SkipSetBody();
    return;
  case vaCollection: {
    // Items: an optional order integer, then a list of name/value properties.
    TzvReaderNesting nesting(*this);
    while (!EndOfList()) {
      // The order number is optional, so the tag is looked at without being consumed: an integer
      // is skipped, and what follows must open the property list.
      const TzvValueType v = NextValue();
      if (v == vaInt8 || v == vaInt16 || v == vaInt32) SkipValue();
      ReadListBegin();
      while (!EndOfList())
        SkipProperty();
      ReadListEnd();
    }
    ReadListEnd();
    return;
  }
  case vaCurrency:
  case vaDate:
  case vaInt64:
  case vaDouble:
    SkipBytes(8);
    return;
  }
  PropValueError();
}

int32_t TzvReader::ReadInteger() {
  // Five bytes are the longest form, a tag and four bytes, so with that many ahead no case can run
  // out of the buffer. Otherwise the slower way below goes through Read, which refills.
  if (fBufEnd - fBufPos >= 5) {
    // Tag and value in the read-ahead: read where they lie.
    const uint8_t* p = fData + fBufPos;
    switch (static_cast<TzvValueType>(p[0])) {
    case TzvValueType::vaInt8:
      fBufPos += 2;
      return zvReadInt8LE(p + 1);
    case TzvValueType::vaInt16:
      fBufPos += 3;
      return zvReadInt16LE(p + 1);
    case TzvValueType::vaInt32:
      fBufPos += 5;
      return zvReadInt32LE(p + 1);
    default:
      ++fBufPos; // the tag is read, as below
      PropValueError();
    }
  }
  uint8_t b[4];
  switch (ReadValue()) {
  case TzvValueType::vaInt8:
    Read(b, 1);
    return zvReadInt8LE(b);
  case TzvValueType::vaInt16:
    Read(b, 2);
    return zvReadInt16LE(b);
  case TzvValueType::vaInt32:
    Read(b, 4);
    return zvReadInt32LE(b);
  default:
    PropValueError();
  }
}

// Only vaInt64 is handled here; a shorter integer is left unread for ReadInteger. This matches
// TzvWriter, which writes 64-bit numbers in the shortest form that holds them.
int64_t TzvReader::ReadInt64() {
  if (NextValue() == TzvValueType::vaInt64) {
    ReadValue();
    uint8_t b[8];
    Read(b, 8);
    return zvReadInt64LE(b);
  }
  return ReadInteger();
}

bool TzvReader::ReadBoolean() {
  switch (ReadValue()) {
  case TzvValueType::vaTrue:
    return true;
  case TzvValueType::vaFalse:
    return false;
  default:
    PropValueError();
  }
}

// Accepts an integer as well, as ReadSingle and ReadDouble do, but not their formats: a vaDouble
// raises here.
long double TzvReader::ReadFloat() {
  if (NextValue() == TzvValueType::vaExtended) {
    ReadValue();
    uint8_t b[zvExtendedSize];
    Read(b, sizeof b);
    return zvReadExtendedLE(b);
  }
  return ReadInteger();
}

float TzvReader::ReadSingle() {
  if (NextValue() == TzvValueType::vaSingle) {
    ReadValue();
    uint8_t b[4];
    Read(b, 4);
    return zvReadFloatLE(b);
  }
  return static_cast<float>(ReadInteger());
}

double TzvReader::ReadDouble() {
  if (NextValue() == TzvValueType::vaDouble) {
    ReadValue();
    uint8_t b[8];
    Read(b, 8);
    return zvReadDoubleLE(b);
  }
  return ReadInteger();
}

Currency TzvReader::ReadCurrency() {
  if (NextValue() == TzvValueType::vaCurrency) {
    ReadValue();
    uint8_t b[8];
    Read(b, 8);
    return zvReadInt64LE(b);
  }
  // The value counts ten-thousandths, so an integer is scaled: 5 becomes 50000. A stored
  // vaCurrency is already in that unit.
  return Currency(ReadInteger()) * 10000;
}

double TzvReader::ReadDate() {
  if (NextValue() == TzvValueType::vaDate) {
    ReadValue();
    uint8_t b[8];
    Read(b, 8);
    return zvReadDoubleLE(b);
  }
  return ReadInteger();
}

TzvString TzvReader::ReadString() {
  // A short 8-bit or a wide string whose characters are in the read-ahead: taken where they lie.
  const int32_t ahead = fBufEnd - fBufPos;
  if (ahead >= 2) {
    const uint8_t* p = fData + fBufPos;
    // Tag and length take two bytes, so "abc" needs 5 bytes in all. If the text does not lie there
    // completely, nothing is consumed and the general way below takes over.
    if (static_cast<TzvValueType>(p[0]) == TzvValueType::vaString && ahead - 2 >= p[1]) {
      fBufPos += 2 + p[1];
      return Win1252ToString(p + 2, p[1]);
    }
    if (static_cast<TzvValueType>(p[0]) == TzvValueType::vaWString && ahead >= 5) {
      const int32_t count = zvReadInt32LE(p + 1);
      if (count >= 0 && ahead - 5 >= int64_t(count) * 2) {
        TzvString s(static_cast<size_t>(count), u'\0');
        // Stored little-endian; the host is little-endian as well (checked in zvllEndian.h).
        if (count != 0) std::memcpy(s.data(), p + 5, size_t(count) * 2);
        fBufPos += 5 + count * 2;
        return s;
      }
    }
  }
  // The tag decides the encoding as well as the form of the length: vaString and vaLString are
  // Windows-1252 bytes, vaUTF8String is UTF-8, and vaWString holds two-byte code units.
  switch (ReadValue()) {
  case TzvValueType::vaString: {
    uint8_t len;
    Read(&len, 1);
    return zvWin1252ToString(ReadRaw(len));
  }
  case TzvValueType::vaLString:
    return zvWin1252ToString(ReadRaw(ReadLength()));
  case TzvValueType::vaUTF8String:
    return zvUtf8ToString(ReadRaw(ReadLength()));
  case TzvValueType::vaWString:
    return ReadWideChars(ReadLength());
  default:
    PropValueError();
  }
}

char16_t TzvReader::ReadChar() {
  const TzvString s = ReadString();
  if (s.size() > 1) PropValueError();
  return s.empty() ? u'\0' : s[0];
}

uint8_t TzvReader::ReadAnsiChar() {
  return static_cast<uint8_t>(ReadChar() & 0xFF);
}

TzvString TzvReader::ReadIdent() {
  switch (ReadValue()) {
  case TzvValueType::vaIdent: {
    uint8_t len;
    Read(&len, 1);
    return zvUtf8ToString(ReadRaw(len));
  }
  case TzvValueType::vaFalse:
    return u"False";
  case TzvValueType::vaTrue:
    return u"True";
  case TzvValueType::vaNil:
    return u"nil";
  case TzvValueType::vaNull:
    return u"Null";
  default:
    PropValueError();
  }
}

void TzvReader::ReadBinary(void* aValue, int32_t aSize) {
  CheckValue(TzvValueType::vaBinary);
  // The stored length must match exactly: a shorter block would make the read run into the next
  // value, and a longer one would leave the reader in the middle of this one.
  if (ReadLength() != aSize) PropValueError();
  Read(aValue, aSize);
}

TzvBytes TzvReader::ReadBytes() {
  CheckValue(TzvValueType::vaBinary);
  const int32_t n = ReadLength();
  CheckAvailable(n);
  TzvBytes result(static_cast<size_t>(n));
  if (n > 0) Read(result.data(), n);
  return result;
}

TzvGuid TzvReader::ReadGuid() {
  uint8_t b[16];
  ReadBinary(b, 16);
  return zvReadGuidLE(b);
}

void TzvReader::ReadStrings(TzvStringList& aStrings) {
  // Pairs BeginUpdate with EndUpdate even when a read raises. The list then holds the strings read
  // up to that point.
  struct TUpdate {
    TzvStringList& list;
    explicit TUpdate(TzvStringList& aList) : list(aList) { list.BeginUpdate(); }
    ~TUpdate() { list.EndUpdate(); }
  } update(aStrings);
  aStrings.Clear();
  ReadListBegin();
  while (!EndOfList())
    aStrings.Add(ReadString());
  ReadListEnd();
}

// Looks at the tag without consuming it, because the typed readers check it themselves; vaNil and
// vaNull are consumed here. The variant's type follows the stored form, so 5 written from a 64-bit
// variant comes back as an 8-bit integer.
TzvVariant TzvReader::ReadVariant() {
  using enum TzvValueType;
  switch (NextValue()) {
  case vaNil:
    ReadValue();
    return TzvVariant();
  case vaNull:
    ReadValue();
    return TzvVariant::Null();
  case vaInt8:
    return TzvVariant(static_cast<int8_t>(ReadInteger()));
  case vaInt16:
    return TzvVariant(static_cast<int16_t>(ReadInteger()));
  case vaInt32:
    return TzvVariant(ReadInteger());
  case vaInt64:
    return TzvVariant(ReadInt64());
  case vaExtended:
    return TzvVariant(static_cast<double>(ReadFloat()));
  case vaDouble:
    return TzvVariant(ReadDouble());
  case vaSingle:
    return TzvVariant(ReadSingle());
  case vaCurrency:
    return TzvVariant::Currency(ReadCurrency());
  case vaDate:
    return TzvVariant::Date(ReadDate());
  case vaString:
  case vaLString:
  case vaUTF8String:
  case vaWString:
    return TzvVariant(ReadString());
  case vaFalse:
  case vaTrue:
    return TzvVariant(ReadBoolean());
  default:
    // No variant kind streams itself, so vaBinary has no type to read into either.
    ReadValue();
    throw EReadError(zvSReadError);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// TzvWriter

TzvWriter::TzvWriter(TzvStream& aStream, int32_t aBufSize)
    : fStream(aStream), fBuffer(aBufSize > 0 ? aBufSize : zvFilerBufferSize) {}

TzvWriter::~TzvWriter() {
  try {
    FlushBuffer();
  } catch (const Exception&) {
    // Reported only through an explicit FlushBuffer.
  }
}

void TzvWriter::FlushBuffer() {
  if (fBufPos > 0) {
    const int32_t n = fBufPos;
    // Reset before the write: if the stream raises, the bytes are given up and the destructor does
    // not try to write them a second time.
    fBufPos = 0;
    fStream.WriteBuffer(fBuffer.data(), n);
  }
}

int64_t TzvWriter::Position() const {
  return fStream.Position() + fBufPos;
}

void TzvWriter::SetPosition(int64_t aPosition) {
  // Buffered bytes belong at the old position and have to go out before the stream moves.
  FlushBuffer();
  fStream.SetPosition(aPosition);
}

void TzvWriter::Write(const void* aBuffer, int32_t aCount) {
  const auto* in = static_cast<const uint8_t*>(aBuffer);
  const int32_t cap = fBuffer.size();
  // Fast path: the bytes fit the buffer.
  if (aCount > 0 && aCount <= cap - fBufPos) {
    std::memcpy(fBuffer.data() + fBufPos, in, static_cast<size_t>(aCount));
    fBufPos += aCount;
    return;
  }
  // With a 4096-byte buffer holding 4000, a write of 10000 puts 96 bytes into the buffer, flushes
  // it and sends the remaining 9904 directly. The direct way needs an empty buffer, or the bytes
  // would change their order.
  while (aCount > 0) {
    int32_t n = cap - fBufPos;
    if (n == 0) {
      FlushBuffer();
      n = cap;
    }
    if (fBufPos == 0 && aCount >= cap) {
      fStream.WriteBuffer(in, aCount);
      return;
    }
    if (n > aCount) n = aCount;
    std::memcpy(fBuffer.data() + fBufPos, in, static_cast<size_t>(n));
    fBufPos += n;
    in += n;
    aCount -= n;
  }
}

void TzvWriter::WriteValue(TzvValueType aValue) {
  const auto b = static_cast<uint8_t>(aValue);
  if (fBufPos < fBuffer.size())
    fBuffer[fBufPos++] = b;
  else
    Write(&b, 1);
}

void TzvWriter::WriteLength(size_t aLength) {
  if (aLength > INT32_MAX) throw EWriteError(zvSWriteError);
  uint8_t b[4];
  zvWriteInt32LE(b, static_cast<int32_t>(aLength));
  Write(b, 4);
}

// Uses the smallest form that holds the value: with the tag, 5 takes 2 bytes, 200 takes 3 since it
// exceeds 127, and 70000 takes 5.
void TzvWriter::WriteInteger(int32_t aValue) {
  uint8_t b[5];
  int32_t n;
  if (aValue >= INT8_MIN && aValue <= INT8_MAX) {
    b[0] = uint8_t(TzvValueType::vaInt8);
    zvWriteInt8LE(b + 1, static_cast<int8_t>(aValue));
    n = 2;
  } else if (aValue >= INT16_MIN && aValue <= INT16_MAX) {
    b[0] = uint8_t(TzvValueType::vaInt16);
    zvWriteInt16LE(b + 1, static_cast<int16_t>(aValue));
    n = 3;
  } else {
    b[0] = uint8_t(TzvValueType::vaInt32);
    zvWriteInt32LE(b + 1, aValue);
    n = 5;
  }
  Write(b, n);
}

void TzvWriter::WriteInteger(int64_t aValue) {
  if (aValue >= INT32_MIN && aValue <= INT32_MAX) {
    WriteInteger(static_cast<int32_t>(aValue));
    return;
  }
  uint8_t b[9];
  b[0] = uint8_t(TzvValueType::vaInt64);
  zvWriteInt64LE(b + 1, aValue);
  Write(b, 9);
}

void TzvWriter::WriteBoolean(bool aValue) {
  WriteValue(aValue ? TzvValueType::vaTrue : TzvValueType::vaFalse);
}

void TzvWriter::WriteFloat(long double aValue) {
  uint8_t b[1 + zvExtendedSize];
  b[0] = uint8_t(TzvValueType::vaExtended);
  zvWriteExtendedLE(b + 1, aValue);
  Write(b, sizeof b);
}

void TzvWriter::WriteSingle(float aValue) {
  uint8_t b[5];
  b[0] = uint8_t(TzvValueType::vaSingle);
  zvWriteFloatLE(b + 1, aValue);
  Write(b, 5);
}

void TzvWriter::WriteDouble(double aValue) {
  uint8_t b[9];
  b[0] = uint8_t(TzvValueType::vaDouble);
  zvWriteDoubleLE(b + 1, aValue);
  Write(b, 9);
}

void TzvWriter::WriteCurrency(Currency aValue) {
  uint8_t b[9];
  b[0] = uint8_t(TzvValueType::vaCurrency);
  zvWriteInt64LE(b + 1, aValue);
  Write(b, 9);
}

void TzvWriter::WriteDate(double aValue) {
  uint8_t b[9];
  b[0] = uint8_t(TzvValueType::vaDate);
  zvWriteDoubleLE(b + 1, aValue);
  Write(b, 9);
}

// Uses 8-bit forms when UTF-8 is shorter than two bytes per code unit. "abc" needs 3 against 6 and
// goes out as vaString; 300 ASCII characters need vaLString, since a length byte ends at 255.
// Other text gets vaUTF8String if that is still shorter, otherwise the wide form. An empty text
// compares 0 with 0, so it is written wide with length 0.
void TzvWriter::WriteString(const TzvString& aValue) {
  const std::string utf8 = zvStringToUtf8(aValue);
  if (utf8.size() < 2 * aValue.size()) {
    // ASCII bytes mean the same in Windows-1252, which the reader assumes for vaString and
    // vaLString; other text needs the UTF-8 tag to be read back correctly.
    const bool ascii = std::none_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<uint8_t>(c) >= 0x80; });
    if (!ascii) {
      WriteValue(TzvValueType::vaUTF8String);
      WriteLength(utf8.size());
    } else if (utf8.size() <= 255) {
      WriteValue(TzvValueType::vaString);
      const auto len = static_cast<uint8_t>(utf8.size());
      Write(&len, 1);
    } else {
      WriteValue(TzvValueType::vaLString);
      WriteLength(utf8.size());
    }
    Write(utf8.data(), static_cast<int32_t>(utf8.size()));
  } else {
    WriteWideString_(aValue);
  }
}

void TzvWriter::WriteWideString_(const TzvString& aValue) {
  WriteValue(TzvValueType::vaWString);
  WriteLength(aValue.size());
  // The host is little-endian (checked in zvllEndian.h): the code units are already in stored order.
  Write(aValue.data(), static_cast<int32_t>(aValue.size() * 2));
}

void TzvWriter::WriteIdent(const TzvString& aIdent) {
  if (SameIdent(aIdent, u"False")) {
    WriteValue(TzvValueType::vaFalse);
  } else if (SameIdent(aIdent, u"True")) {
    WriteValue(TzvValueType::vaTrue);
  } else if (SameIdent(aIdent, u"Null")) {
    WriteValue(TzvValueType::vaNull);
  } else if (SameIdent(aIdent, u"nil")) {
    WriteValue(TzvValueType::vaNil);
  } else {
    const std::string utf8 = zvStringToUtf8(aIdent);
    const auto len = static_cast<uint8_t>(std::min<size_t>(utf8.size(), 255));
    WriteValue(TzvValueType::vaIdent);
    Write(&len, 1);
    Write(utf8.data(), len);
  }
}

// The bytes go out as they are and TzvReader decodes them as Windows-1252, so the caller must
// supply that encoding.
void TzvWriter::WriteAnsiString(const TzvAnsiString& aValue) {
  if (aValue.size() < 256) {
    WriteValue(TzvValueType::vaString);
    const auto len = static_cast<uint8_t>(aValue.size());
    Write(&len, 1);
  } else {
    WriteValue(TzvValueType::vaLString);
    WriteLength(aValue.size());
  }
  Write(aValue.data(), static_cast<int32_t>(aValue.size()));
}

// Characters without a Windows-1252 byte become "?" here. WriteWideStrings keeps them, and
// WriteStrings picks the form for each item; ReadStrings can read the result of all three.
void TzvWriter::WriteAnsiStrings(const TzvStringList& aStrings) {
  WriteListBegin();
  for (int32_t i = 0; i < aStrings.Count(); ++i)
    WriteAnsiString(zvStringToWin1252(aStrings.Get(i)));
  WriteListEnd();
}

void TzvWriter::WriteWideStrings(const TzvStringList& aStrings) {
  WriteListBegin();
  for (int32_t i = 0; i < aStrings.Count(); ++i)
    WriteWideString_(aStrings.Get(i));
  WriteListEnd();
}

void TzvWriter::WriteStrings(const TzvStringList& aStrings) {
  WriteListBegin();
  for (int32_t i = 0; i < aStrings.Count(); ++i)
    WriteString(aStrings.Get(i));
  WriteListEnd();
}

void TzvWriter::WriteBinary(const void* aBuffer, int32_t aSize) {
  // Refused before the tag is written, so a bad size leaves nothing half-written in the output.
  if (aSize < 0) throw EWriteError(zvSWriteError);
  WriteValue(TzvValueType::vaBinary);
  WriteLength(static_cast<size_t>(aSize));
  Write(aBuffer, aSize);
}

void TzvWriter::WriteBytes(const TzvBytes& aBytes) {
  WriteValue(TzvValueType::vaBinary);
  WriteLength(aBytes.size());
  Write(aBytes.data(), static_cast<int32_t>(aBytes.size()));
}

void TzvWriter::WriteGuid(const TzvGuid& aGuid) {
  uint8_t b[16];
  zvWriteGuidLE(b, aGuid);
  WriteBinary(b, 16);
}

void TzvWriter::WriteVariant(const TzvVariant& aValue) {
  if (aValue.IsArray()) throw EWriteError(zvSWriteError);
  switch (aValue.VarType()) {
  case zvVarEmpty:
    WriteValue(TzvValueType::vaNil);
    return;
  case zvVarNull:
    WriteValue(TzvValueType::vaNull);
    return;
  case zvVarShortInt:
  case zvVarSmallint:
  case zvVarInteger:
  case zvVarByte:
  case zvVarWord:
  case zvVarLongWord:
  case zvVarInt64:
    // AsInt64 covers the unsigned 32-bit kind as well, so 4000000000 goes out as vaInt64 and not
    // as a negative number.
    WriteInteger(aValue.AsInt64());
    return;
  case zvVarSingle:
    WriteSingle(static_cast<float>(aValue.AsDouble()));
    return;
  case zvVarDouble:
    // A double travels in the extended form, which ReadVariant turns back into a double.
    WriteFloat(aValue.AsDouble());
    return;
  case zvVarCurrency:
    WriteCurrency(aValue.AsCurrencyRaw());
    return;
  case zvVarDate:
    WriteDate(aValue.AsDouble());
    return;
  case zvVarBoolean:
    WriteBoolean(aValue.AsBoolean());
    return;
  case zvVarOleStr:
    WriteString(aValue.AsOleStr());
    return;
  case zvVarString:
    WriteString(zvWin1252ToString(aValue.AsAnsiString()));
    return;
  default:
    // The packed decimal and any later kind travel as their text.
    WriteString(aValue.ToString());
    return;
  }
}

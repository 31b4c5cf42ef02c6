// The re-entrant, upgradable read/write portal. Any number of threads read at once; one thread writes. Reads and
// writes nest, the writer may read, and a reader may become the writer. Waiting writers are preferred over
// readers entering from outside.
#pragma once

#include <atomic>
#include <cstdint>

#include "zvllTypes.h"
#include "platform/zvplEvent.h"

// One thread's read state in a portal. Records are linked into a bucket chain once and reused; they are freed only
// with the portal. The four fields in this order; the record grows to 24 bytes on 64-bit through the link.
struct TzvThreadState {
  std::atomic<TzvThreadState*> tsNext; // next record of the bucket
  std::atomic<int32_t> tsInUse;        // 0 free, -1 claimed
  int32_t tsCount;                     // read nesting depth; touched only by the owning thread
  std::atomic<uint32_t> tsID;          // owning thread id, 0 when free
};

inline constexpr int zvThreadStateBuckets = 16;
using TzvThreadStateTable = std::atomic<TzvThreadState*>[zvThreadStateBuckets];

// The per-thread state table of a portal: 16 lock-free bucket chains keyed by thread id.
class TzvThreadStates : public TzvObject {
public:
  TzvThreadStates() noexcept;
  ~TzvThreadStates() override;
  TzvThreadStates(const TzvThreadStates&) = delete;
  TzvThreadStates& operator=(const TzvThreadStates&) = delete;

  // The calling thread's record, claimed (and linked in) when the thread has none.
  TzvThreadState* Acquire();
  // The calling thread's record, or nil when it holds none.
  TzvThreadState* Find() const noexcept;
  // Gives the record back for reuse by any thread.
  static void Release(TzvThreadState* aState) noexcept;
  // Waits until every record is released, except those of the given thread.
  void WaitUntilReleased(uint32_t aExceptThreadID) const noexcept;

  static unsigned BucketOf(uint32_t aThreadID) noexcept {
    return (aThreadID ^ (aThreadID >> 8) ^ (aThreadID >> 16) ^ (aThreadID >> 24)) & 15;
  }

private:
  TzvThreadStateTable tlcHashTable;
};

class TzvInternalReadWritePortal : public TzvObject {
public:
  // The counter value of a free portal; a writer takes all of it, each outside reader one unit.
  static constexpr int32_t zvPortalFree = 65535;

  TzvInternalReadWritePortal();
  // Enters as the writer first, so it waits until every reader and writer has left.
  ~TzvInternalReadWritePortal() override;
  TzvInternalReadWritePortal(const TzvInternalReadWritePortal&) = delete;
  TzvInternalReadWritePortal& operator=(const TzvInternalReadWritePortal&) = delete;

  void BeginRead();
  void EndRead();
  // Answers true when no other writer got in between the call and the entry (always true when nested). A reader
  // that upgrades and gets false must re-check what it read before.
  bool BeginWrite();
  void EndWrite();

  // When the variable is nil, install a new portal (entered before it is published); then enter the installed one.
  static void CreateAndRead(TzvInternalReadWritePortal*& aPortal);
  static bool CreateAndWrite(TzvInternalReadWritePortal*& aPortal);

  // Read-only views for diagnostics and tests.
  int32_t PortalCount() const noexcept { return rwpPortal.load(std::memory_order_acquire); }
  uint32_t WriterID() const noexcept { return rwpWriterID.load(std::memory_order_acquire); }
  uint32_t Generation() const noexcept { return rwpGeneration.load(std::memory_order_acquire); }
  // True while some thread asks for or holds the write (new outside readers wait).
  bool WriterPending() const noexcept { return !rwpReadEvent.IsSet(); }

private:
  void EnterWrite();

  std::atomic<int32_t> rwpPortal{zvPortalFree};
  TzvThreadStates rwpThreadStates;
  mutable TzvplEvent rwpReadEvent{true, true};
  TzvplEvent rwpWriteEvent{false, false};
  std::atomic<uint32_t> rwpWriterID{0};
  int32_t rwpWriterCount = 0;      // touched only by the writer
  bool rwpWriterHoldsUnit = false; // the writer held a read unit when it entered (an upgrade)
  std::atomic<uint32_t> rwpGeneration{0};
  // Writers between giving the portal back and their last event call; the destructor waits for them (a reader
  // keeps its state record claimed for that time instead).
  std::atomic<int32_t> rwpLeaving{0};
};

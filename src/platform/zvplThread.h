// Platform threads for Linux: a joinable thread whose end can be waited for with a time-out (also while serving
// the waiting thread's sent messages), and the mapping of the server's thread priorities to nice values.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <pthread.h>

#include "zvplEvent.h"
#include "zvplMessageQueue.h"

class TzvplThread {
public:
  // The thread is made by Start, not here.
  explicit TzvplThread(std::function<void()> aBody) : fBody(std::move(aBody)) {}
  // Joins the thread when it was started (waiting for its end).
  ~TzvplThread();
  TzvplThread(const TzvplThread&) = delete;
  TzvplThread& operator=(const TzvplThread&) = delete;

  // Starts the thread with the given priority (see zvplSetThreadPriority) and returns once its id is known. False
  // with errno set when the system refuses the thread; a second call answers false with EBUSY.
  bool Start(int32_t aPriority);
  bool Started() const noexcept { return fStarted; }
  // The kernel thread id; 0 before Start.
  uint32_t ThreadId() const noexcept { return fThreadId.load(std::memory_order_acquire); }
  // Set after the body has returned.
  TzvplLatch& Finished() noexcept { return *fFinished; }
  // Waits for the end and releases the system thread; does nothing when not started or already joined. Called on
  // the thread itself it detaches the thread instead.
  void Join() noexcept;

private:
  static void* Entry(void* aSelf);

  std::function<void()> fBody;
  std::shared_ptr<TzvplLatch> fFinished = std::make_shared<TzvplLatch>();
  pthread_t fHandle{};
  bool fStarted = false;
  bool fJoined = false;
  int32_t fPriority = 0;
  std::atomic<uint32_t> fThreadId{0};
  TzvplSemaphore fIdKnown{0, 1};
};

// The nice value used for a priority of -15..15 (clamped): -15 19, -2 10, -1 5, 0 0, 1 -5, 2 -10, 15 -20; values
// between the named ones take the nearer step towards normal.
int32_t zvplPriorityToNice(int32_t aPriority) noexcept;
// Applies the priority to the thread with the given kernel id, best effort: a system that refuses (no right to
// raise priority) is no error. False only for an unknown thread.
bool zvplSetThreadPriority(uint32_t aThreadId, int32_t aPriority) noexcept;
// The number of processors this process may run on (at least 1).
uint32_t zvplProcessorCount() noexcept;
// The kernel id of the process's initial thread.
uint32_t zvplMainThreadId() noexcept;

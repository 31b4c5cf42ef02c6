// The threads that keep pooled connections honest, and the delayed release of freed connections.
//
// Client side: the heartbeat (a keep-alive, type 254, every HeartbeatInterval ms, so the server knows the client is
// alive) and the callback threads (each offers one pooled connection to the server with type 30 and then serves the
// requests and posts the server sends on it).
// Server side: the watchdog (every WatchdogInterval ms it has a worker run the lost-connection check).
//
// Release: a connection whose last reference went is finalised at once (socket, buffers, lists) but its object is
// parked in the first of six buckets; a cleanup timer thread moves the buckets on every 30 s and destroys what falls
// out of the last one, so an object lives 150 to 180 s after its free. Queued completions hold references, so none
// is queued for a parked connection; a stray one still only reads memory that is there. The first pooled transport
// created starts the cleanup thread, the last one destroyed ends it and destroys every parked connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "zvptBasePooledTransport.h"

// Common loop of the heartbeat and the watchdog: a tick at once (heartbeat only), then one per interval until the
// shutdown event is set; after the eleventh exception escaping a tick the thread ends.
class TzvPooledTickThread : public TzvInitThread {
public:
  TzvPooledTickThread(TzvBasePooledTransport* aTransport, TzvThreadPriority aPriority, const char16_t* aClassName);
  ~TzvPooledTickThread() override;
  TzvThreadExceptionClass ThreadExceptionClass() const override;

  // Sets the shutdown event; the thread leaves its wait at once.
  void Shutdown() noexcept;
  // Ticks done so far (also those that raised), and escaped exceptions.
  int32_t Ticks() const noexcept { return ptTicks.load(); }
  int32_t Errors() const noexcept { return ptErrors.load(); }

protected:
  void InnerExecute() override;
  virtual void ptTick() = 0;
  virtual uint32_t ptInterval() = 0;
  virtual bool ptTickAtStart() { return false; }

  TzvBasePooledTransport* ptTransport;
  TzvplEventHandle ptShutdownEvent; // manual reset

private:
  std::atomic<int32_t> ptTicks{0};
  std::atomic<int32_t> ptErrors{0};
};

class TzvHeartbeatThread : public TzvPooledTickThread {
public:
  explicit TzvHeartbeatThread(TzvBasePooledTransport* aTransport);
  // One keep-alive: the transport's btSendKeepAlive.
  virtual void hbtHeartbeat();

protected:
  void ptTick() override { hbtHeartbeat(); }
  uint32_t ptInterval() override { return ptTransport->HeartbeatInterval(); }
  bool ptTickAtStart() override { return true; }
};

class TzvWatchdogThread : public TzvPooledTickThread {
public:
  explicit TzvWatchdogThread(TzvBasePooledTransport* aTransport);
  // One tick: without a completion queue the check runs here; with one, a key-3 completion is posted, and only while
  // a worker waits and a registration exists (the worker runs the check, one at a time).
  virtual void wdtWatchdog();

protected:
  void ptTick() override { wdtWatchdog(); }
  uint32_t ptInterval() override { return ptTransport->WatchdogInterval(); }
};

// A client thread that offers one pooled connection to the server and serves what the server sends on it.
class TzvBaseCallbackThread : public TzvInitThread {
public:
  explicit TzvBaseCallbackThread(TzvBasePooledTransport* aTransport);
  ~TzvBaseCallbackThread() override;
  TzvThreadExceptionClass ThreadExceptionClass() const override;

  // Marks the thread terminated and force-disconnects its connection, which ends a blocked read.
  virtual void Shutdown();
  // True once the type-30 exchange succeeded (the server holds the connection as a callback connection).
  bool Offered() const noexcept { return bctOffered.load(); }
  // The start's result: 0, or the code that ended the thread before it served anything.
  TzvResult StartResult() const noexcept { return bctStartResult.load(); }

protected:
  void InnerExecute() override;

  TzvBasePooledTransport* bctTransport;
  // Guarded by bctLock, so that Shutdown never reaches a connection the thread has already freed.
  std::mutex bctLock;
  TzvBaseClientConnection* bctConnection = nullptr;

private:
  std::atomic<bool> bctOffered{false};
  std::atomic<TzvResult> bctStartResult{0};
};

// The cleanup timer of the delayed release (one per process while a pooled transport exists).
class TzvFreedConnectionCleanupThread : public TzvTimerThread {
public:
  explicit TzvFreedConnectionCleanupThread(uint32_t aInterval);

protected:
  void Tick() override;
};

// ---- delayed release ------------------------------------------------------------------------------------------------

inline constexpr int32_t zvFreedConnectionBuckets = 6;
inline constexpr uint32_t zvFreedConnectionInterval = 30000;

// Parks a finalised connection in bucket 0, or destroys it at once when no pooled transport exists.
void zvParkFreedConnection(TzvBaseConnection* aConnection) noexcept;
// One tick of the cleanup thread: the last bucket is taken out, the others move up one place, bucket 0 is empty;
// the connections taken are destroyed outside the lock. Ticks are serialised.
void zvFreedConnectionCleanupTick() noexcept;
// Counting of live pooled transports: the first starts the cleanup thread, the last ends it and destroys every
// parked connection.
void zvPooledTransportCreated();
void zvPooledTransportDestroyed() noexcept;
// For tests and statistics: parked connections, whether the cleanup thread runs, and the interval the next cleanup
// thread is created with (0: it ticks only when told to; the running thread takes it with its next wait).
int32_t zvFreedConnectionCount() noexcept;
bool zvFreedConnectionCleanupRunning() noexcept;
void zvSetFreedConnectionCleanupInterval(uint32_t aInterval) noexcept;

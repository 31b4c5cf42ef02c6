// The fixture of the pooled transport tests: a listening socket-pair transport with a command handler, a sending one
// connected to it, and helpers that talk to the server through raw client ends so that any header can be sent.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "zvllTickCount.h"

#include "zvTestFreeGuard.h"
#include "zvllBaseCompressor.h"
#include "zvllEndian.h"
#include "zvllException.h"
#include "zvptBasePooledTransport.h"
#include "zvptSocketPairTransport.h"

struct TzvPtfAnswer {
  bool ok = false;
  TzvBaseHeader h;
  std::vector<uint8_t> rest;
};

// Waits (at most aMs) until aCondition holds.
inline bool zvPtfWaitUntil(const std::function<bool()>& aCondition, int aMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
  while (!aCondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The test clock: the process tick count while installed.
inline std::atomic<uint64_t> zvPtfClockNow{1000000};
inline uint64_t zvPtfReadClock() noexcept {
  return zvPtfClockNow.load();
}
struct TzvPtfTestClock {
  explicit TzvPtfTestClock(uint64_t aStart = 1000000) {
    zvPtfClockNow = aStart;
    fPrevious = zvSetTickCountSource(&zvPtfReadClock);
  }
  ~TzvPtfTestClock() { zvSetTickCountSource(fPrevious); }
  void Set(uint64_t aNow) { zvPtfClockNow = aNow; }
  uint64_t Now() const { return zvPtfClockNow.load(); }
  TzvTickCountSource fPrevious;
};

// Drives the waits of the heartbeat and the watchdog: a wait ends when the thread is shut down or when the test
// grants a tick, never by time. Records the intervals asked for.
class TzvPtfTickGate {
public:
  std::function<bool(TzvplEventHandle, uint32_t)> Hook() {
    return [this](TzvplEventHandle aShutdown, uint32_t aInterval) {
      {
        std::lock_guard<std::mutex> guard(fLock);
        fIntervals.push_back(aInterval);
      }
      for (;;) {
        if (zvplWaitForEvent(aShutdown, 0) == zvplWaitObject0) return true;
        std::unique_lock<std::mutex> lock(fLock);
        if (fCondition.wait_for(lock, std::chrono::milliseconds(5), [this] { return fPermits > 0; })) {
          --fPermits;
          return false;
        }
      }
    };
  }
  void Grant(int aTicks = 1) {
    std::lock_guard<std::mutex> guard(fLock);
    fPermits += aTicks;
    fCondition.notify_all();
  }
  int Pending() {
    std::lock_guard<std::mutex> guard(fLock);
    return fPermits;
  }
  std::vector<uint32_t> Intervals() {
    std::lock_guard<std::mutex> guard(fLock);
    return fIntervals;
  }

private:
  std::mutex fLock;
  std::condition_variable fCondition;
  int fPermits = 0;
  std::vector<uint32_t> fIntervals;
};

class TzvPooledTransportFixture : public ::testing::Test {
protected:
  void SetUp() override {
    zvllRegisterCompressors();
    Handler.Reset(new TzvSocketPairCommandHandler());
    Server.Reset(new TzvSocketPairTransport());
    Server->SetMode(TzvTransportMode::zvtmListen);
    Server->SetServerName(u"pair");
    Server->SetCommandHandler(Handler.Get());
    // The watchdog ticks only when a test grants it a tick.
    Server->ThreadWait = ServerTicks.Hook();
    Server->SetActive(true);
    ASSERT_EQ(TzvState::zvsStarted, Server->State());
    Client.Reset(new TzvSocketPairTransport());
    Client->SetServerName(u"pair");
    Client->Peer = Server.Get();
    Client->ThreadWait = ClientTicks.Hook();
    // No heartbeat unless a test asks for one: its first tick goes out at start and would add a keep-alive and a
    // connection to what the other tests count.
    Client->SetHeartbeatInterval(0);
  }

  void TearDown() override {
    for (int fd : RawSockets)
      close(fd);
    Client.Free();
    Server.Free();
    Handler.Free();
    zvllUnregisterCompressors();
  }

  int Raw() {
    int fd = zvSocketPairConnectRaw(*Server);
    EXPECT_GE(fd, 0);
    RawSockets.push_back(fd);
    return fd;
  }

  static std::vector<uint8_t> Encode(TzvBaseHeader aHeader, const void* aBody = nullptr, size_t aLen = 0) {
    std::vector<uint8_t> wire(zvBaseHeaderSize + aLen);
    aHeader.bhLength = static_cast<uint32_t>(wire.size());
    zvEncodeBaseHeader(aHeader, wire.data());
    if (aLen != 0) std::memcpy(wire.data() + zvBaseHeaderSize, aBody, aLen);
    return wire;
  }

  static TzvPtfAnswer Exchange(int aSocket, const std::vector<uint8_t>& aWire) {
    TzvPtfAnswer a;
    if (!zvSocketPairWriteRaw(aSocket, aWire)) return a;
    a.ok = zvSocketPairReadMessage(aSocket, a.h, a.rest);
    return a;
  }

  static TzvBaseHeader Header(uint8_t aType, TzvTransportID aTransportID = 0, TzvSessionID aSessionID = 0,
                              uint8_t aVersion = 2, TzvMsgID aMsgID = 0) {
    TzvBaseHeader h;
    h.bhMsgType = aType;
    h.bhTransportID = aTransportID;
    h.bhSessionID = aSessionID;
    h.bhVersion = aVersion;
    h.bhMsgID = aMsgID;
    return h;
  }

  // Registers a raw connection (type 10 with the given version); answers the handle and marker.
  TzvTransportID Register(int aSocket, uint8_t aVersion, uint32_t* aMarker = nullptr, uint32_t aHeartbeat = 0) {
    uint8_t body[4];
    zvWriteUInt32LE(body, aHeartbeat);
    TzvPtfAnswer a = Exchange(aSocket, Encode(Header(zvmtRegisterTransport, 0, 0, aVersion), body, 4));
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(zvmtRegisterTransportReply, a.h.bhMsgType);
    EXPECT_EQ(0, a.h.bhErrorCode);
    EXPECT_EQ(4u, a.rest.size());
    if (aMarker != nullptr && a.rest.size() == 4) *aMarker = zvReadUInt32LE(a.rest.data());
    return a.h.bhTransportID;
  }

  // A session record for a registration, as the log-in creates it; answers the session handle.
  TzvSessionID AddSession(TzvTransportID aHandle, TzvSessionID aEngineSession, uint32_t aClientVersion = 7500,
                          uint32_t aServerVersion = 7500) {
    TzvBaseRemoteTransport* rt = nullptr;
    EXPECT_EQ(0, TzvBaseRemoteTransport::LookupByID(aHandle, rt));
    if (rt == nullptr) return 0;
    TzvSessionID s = Server->btAddRemoteSession(rt, aEngineSession, aClientVersion, aServerVersion);
    rt->Unlock();
    return s;
  }

  TzvPtfTickGate ServerTicks, ClientTicks;
  TzvFreeGuard<TzvSocketPairCommandHandler> Handler;
  TzvFreeGuard<TzvSocketPairTransport> Server;
  TzvFreeGuard<TzvSocketPairTransport> Client;
  std::vector<int> RawSockets;
};

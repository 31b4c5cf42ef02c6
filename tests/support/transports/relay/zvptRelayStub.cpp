// A stand-in relay connector library for the relay transport's tests: the seven entry points (without "Finalize" and
// "GetStatsValues" when built with ZV_RELAY_STUB_MINIMAL, without the required "IsActive" with
// ZV_RELAY_STUB_NO_ISACTIVE), which record their calls, and two entry points of the test's
// own to set the results and read the record back.
#include <cstdint>
#include <cstring>

#define ZV_RELAY_STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct TzvRelayStubState {
  int32_t InitializeCalls = 0;
  int32_t InitializeEmpty = 0; // every Initialize text was empty
  int32_t ChangeSetupCalls = 0;
  int32_t StartCalls = 0;
  int32_t StopCalls = 0;
  int32_t FinalizeCalls = 0;
  int32_t StatsCalls = 0;
  int32_t StatsRecordZeroed = 1; // every record came zeroed, with version 1 asked
  int32_t StartResult = 0;
  int32_t StopResult = 0;
  uint32_t StatsVersion = 1;
  char Setup[512] = {};
};

TzvRelayStubState gRelayStub;

#ifndef ZV_RELAY_STUB_MINIMAL
void zvRelayStubPut64(uint8_t* aAt, int64_t aValue) {
  for (int i = 0; i < 8; ++i)
    aAt[i] = static_cast<uint8_t>(static_cast<uint64_t>(aValue) >> (8 * i));
}
#endif

} // namespace

ZV_RELAY_STUB_EXPORT void Initialize(const char16_t* aText) {
  ++gRelayStub.InitializeCalls;
  if (gRelayStub.InitializeCalls == 1) gRelayStub.InitializeEmpty = 1;
  if (aText == nullptr || aText[0] != 0) gRelayStub.InitializeEmpty = 0;
}

ZV_RELAY_STUB_EXPORT void ChangeSetup(const char* aSettings) {
  ++gRelayStub.ChangeSetupCalls;
  std::strncpy(gRelayStub.Setup, aSettings != nullptr ? aSettings : "", sizeof gRelayStub.Setup - 1);
}

ZV_RELAY_STUB_EXPORT int32_t Start() {
  ++gRelayStub.StartCalls;
  return gRelayStub.StartResult;
}

ZV_RELAY_STUB_EXPORT int32_t Stop() {
  ++gRelayStub.StopCalls;
  return gRelayStub.StopResult;
}

#ifndef ZV_RELAY_STUB_NO_ISACTIVE
ZV_RELAY_STUB_EXPORT int32_t IsActive() {
  return 1;
}
#endif

#ifndef ZV_RELAY_STUB_MINIMAL
ZV_RELAY_STUB_EXPORT void Finalize() {
  ++gRelayStub.FinalizeCalls;
}

ZV_RELAY_STUB_EXPORT void GetStatsValues(void* aRecord, int32_t aVersion) {
  ++gRelayStub.StatsCalls;
  auto* r = static_cast<uint8_t*>(aRecord);
  for (int i = 0; i < 32; ++i)
    if (r[i] != 0) gRelayStub.StatsRecordZeroed = 0;
  if (aVersion != 1) gRelayStub.StatsRecordZeroed = 0;
  const uint32_t v = gRelayStub.StatsVersion;
  for (int i = 0; i < 4; ++i)
    r[i] = static_cast<uint8_t>(v >> (8 * i));
  zvRelayStubPut64(r + 8, 7000000000LL);
  zvRelayStubPut64(r + 16, 11);
  zvRelayStubPut64(r + 24, -13);
}
#endif

// The test's controls: the results of Start and Stop and the version GetStatsValues writes.
ZV_RELAY_STUB_EXPORT void RelayStubSetResults(int32_t aStartResult, int32_t aStopResult, uint32_t aStatsVersion) {
  gRelayStub.StartResult = aStartResult;
  gRelayStub.StopResult = aStopResult;
  gRelayStub.StatsVersion = aStatsVersion;
}

// The record of the calls: InitializeCalls, InitializeEmpty, ChangeSetupCalls, StartCalls, StopCalls, FinalizeCalls,
// StatsCalls, StatsRecordZeroed into aCounts[0..7]; the last settings text into aSetup.
ZV_RELAY_STUB_EXPORT void RelayStubRead(int32_t* aCounts, char* aSetup, size_t aSetupSize) {
  const TzvRelayStubState& s = gRelayStub;
  const int32_t counts[8] = {s.InitializeCalls, s.InitializeEmpty, s.ChangeSetupCalls, s.StartCalls,
                             s.StopCalls,       s.FinalizeCalls,   s.StatsCalls,       s.StatsRecordZeroed};
  std::memcpy(aCounts, counts, sizeof counts);
  if (aSetupSize > 0) {
    std::strncpy(aSetup, s.Setup, aSetupSize - 1);
    aSetup[aSetupSize - 1] = 0;
  }
}

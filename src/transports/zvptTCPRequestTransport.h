// The relay transport: a component that carries no messages itself but hosts the relay connector library, an external
// library that accepts clients of its own on Port and relays their work to a server of this system named by
// RemoteServerName and RemoteServerPort (over that server's TCP/IPv4 transport). The component hands the library its
// settings text, starts and stops it with its own state and shows the library's counters among its statistics.
//
// The library is loaded only from the configured absolute path "LibraryPath" (zvplLibrary: refused when relative,
// not a file, or writable by group or others; bound at once; never unloaded). It is process-wide: the first instance
// that loads it owns the load (DllLoaded); later instances find it loaded; one path per process. Seven C entry points:
// "Initialize" (an empty UTF-16 text, once per load), "ChangeSetup" (the settings text, at each start), "Start" and
// "Stop" (0 or more: done), "IsActive" (never called, must exist), "Finalize" and "GetStatsValues" (optional).
//
// The class is not registered with the component class registry; the application creates it in code.
#pragma once

#include <cstdint>
#include <string>

#include "zvllTransport.h"

// The statistics record the library fills ("GetStatsValues"): 32 bytes, little-endian; only version 1 is read.
inline constexpr size_t zvRelayStatsRecordSize = 32;

class TzvptTCPRequestTransport : public TzvBaseDirectTransport {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvptTCPRequestTransport(TzvComponent* aOwner = nullptr);
  ~TzvptTCPRequestTransport() override;

  // ---- properties ----
  uint16_t Port() const noexcept { return fPort; }
  virtual void SetPort(uint16_t aValue) { fPort = aValue; }
  // The text of the last failed activation (empty after a successful one).
  const TzvString& Error() const noexcept { return fError; }
  // This instance loaded the library and found its five required entry points.
  bool DllLoaded() const noexcept { return fDLLLoaded; }
  uint16_t RemoteServerPort() const noexcept { return fServerPort; }
  void SetRemoteServerPort(uint16_t aValue) noexcept { fServerPort = aValue; }
  // 8-bit text "name@address".
  const std::string& RemoteServerName() const noexcept { return fRemoteServerName; }
  void SetRemoteServerName(const std::string& aValue) { fRemoteServerName = aValue; }
  const std::string& AdditionalSettings() const noexcept { return fAdditionalSettings; }
  void SetAdditionalSettings(const std::string& aValue) { fAdditionalSettings = aValue; }
  // A linked server engine (the application's); the link goes both ways and is cleared when the engine goes. Not used
  // otherwise.
  TzvComponent* ServerEngine() const noexcept { return fServerEngine; }
  void SetServerEngine(TzvComponent* aValue);
  // The absolute path of the library (configuration key "LibraryPath"; empty: none, the component cannot start).
  const std::string& LibraryPath() const noexcept { return fLibraryPath; }
  void SetLibraryPath(const std::string& aValue) { fLibraryPath = aValue; }

  // The settings text handed to "ChangeSetup": "Port=<Port>;ServerPort=<RemoteServerPort>;ServerName=<name>;" and
  // AdditionalSettings unchanged after the final ";".
  std::string SettingsText() const;
  // Hands the settings text to "ChangeSetup" when the library offers it.
  void SettingsChanged();

  // ---- overrides ----
  TzvString GetName() override { return u"Relay"; }
  void GetServerNames(TzvStringList& aList, uint32_t aTimeOut) override;
  TzvRef<IzvActiveBroadcast> BeginBroadcast(IzvBroadcastReplyHandler* aHandler, uint32_t aInterval) override;
  bool IsConnected() override { return false; }
  int32_t ConnectionCount() override { return 0; }
  TzvResult EstablishConnection(TzvTransportID aTransportID, const TzvString& aUserName, const TzvString& aPassword,
                                uint32_t aTimeOut, int32_t aClientVersion, int32_t& aServerVersion,
                                TzvSessionID& aSessionID) override;
  TzvResult Request(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
                    TzvMsgID aMsgID, uint32_t aTimeOut, const void* aRequestData, int32_t aRequestDataLen,
                    TzvReplyCallback aReplyCallback, void* aReplyCookie) override;
  TzvResult Post(TzvTransportID aTransportID, TzvSessionID aSessionID, TzvThreadPriority aThreadPriority,
                 TzvMsgID aMsgID, const void* aRequestData, int32_t aRequestDataLen, uint32_t aTimeOut) override;
  TzvResult Broadcast(TzvMsgID aMsgID, TzvThreadPriority aThreadPriority, const void* aRequestData,
                      int32_t aRequestDataLen, uint32_t aTimeOut) override;
  TzvResult TerminateConnection(TzvTransportID aTransportID, TzvSessionID aSessionID, uint32_t aTimeOut) override;

  void HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) override;
  void scSetActive(bool aActive) override;
  void scStarting() override;
  void scStopping() override;
  void GetStatsCaptions(TzvStringList& aList) override;
  void GetStatsValues(TzvStringList& aList) override;
  void GetConfigSettings(TzvBaseSettings& aSettings) override;
  void LoadConfig(TzvBaseComponentConfiguration& aConfig) override;
  void SaveConfig(TzvBaseComponentConfiguration& aConfig) override;

protected:
  // Loads the library and looks its entry points up unless the process holds them already; false (with the reason
  // in aWhy) when no library with a "Start" entry point results.
  bool LoadLibrary(TzvString& aWhy);
  // The three counters when the library offers "GetStatsValues" and answers version 1.
  bool ReadLibraryStats(int64_t& aCommands, int64_t& aReceived, int64_t& aSent);

private:
  uint16_t fPort = 16080;
  TzvString fError;
  bool fDLLLoaded = false;
  uint16_t fServerPort = 16000;
  TzvComponent* fServerEngine = nullptr;
  std::string fRemoteServerName = "zorvane@127.0.0.1";
  std::string fAdditionalSettings;
  std::string fLibraryPath;
};

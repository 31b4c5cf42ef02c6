// The TCP target of the SQL behaviour files: the server executable zvServer started per file in a folder of its own
// (a fresh data folder and database), reached over loopback TCP through the wire client as the administrator; one
// statement per record (allocated, prepared, executed, its cursor read and closed, the statement closed).
// A file runs over the wire only when it is marked so: a line "# target: wire" among its lines.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zvsqlLogicTest.h"

class TzvWireClient;
class TzvWireServerProcess;

// The file's text carries the wire mark.
bool zvSqlLogicMarkedForWire(const std::string& aText);

class TzvSqlLogicWireTarget : public TzvSqlLogicTarget {
public:
  // aServerProgram: the zvServer executable; server homes are made in folders under aRoot (removed again on Close);
  // aStatementTimeout bounds each record and every reply.
  TzvSqlLogicWireTarget(std::string aServerProgram, std::string aRoot, uint32_t aStatementTimeout);
  ~TzvSqlLogicWireTarget() override;

  void Open(const std::string& aName) override;
  void Close() override;
  TzvSqlLogicOutcome Run(const std::string& aSql, bool aQuery) override;
  TzvSqlLogicLiveOutcome RunLive(const std::string& aSql) override;
  std::string BuildTable(const TzvSqlLogicTable& aTable) override;

  // For end-to-end tests that need more than one connection: the server's port and administrator password, the
  // database folder, the target's own client and open database (0 when Open failed), and why Open failed.
  uint16_t Port() const;
  std::string AdminPassword() const;
  // The server child's process id (-1 when none runs), for tests that kill it.
  int ServerPid() const;
  std::string DatabaseFolder() const {
    return fHome + "/Data/db" + (fDatabaseNumber > 1 ? std::to_string(fDatabaseNumber) : std::string());
  }
  TzvWireClient* Client() const noexcept { return fClient.get(); }
  uint32_t Database() const noexcept { return fDatabase; }
  const std::string& OpenError() const noexcept { return fOpenError; }
  // Logs aClient in as the administrator and opens the database: another session on it; its database id (0 when
  // either failed).
  uint32_t Connect(TzvWireClient& aClient) const;
  // The same for another user: logs aClient in as aUser and opens the database by its path, or by alias aAlias when
  // one is given (user rights are kept per alias); 0 on a failure.
  uint32_t Connect(TzvWireClient& aClient, const TzvString& aUser, const TzvString& aPassword,
                   const TzvString& aAlias = {}) const;
  // Stops the server, calls aWhileStopped with its system database folder (where the users are stored), starts it
  // again on the same home and logs in again; false (OpenError tells why) when it did not come back.
  bool Restart(const std::function<void(const std::string&)>& aWhileStopped);

  // The runner's mode for a group of files: one server serves them all, each file gets a database folder of its own
  // and a log-in of its own (the server's users and aliases stay from file to file). Without it every Open starts a
  // server on a fresh home.
  void KeepServerBetweenFiles() noexcept { fKeepServer = true; }
  // Lines a new home's settings file gets after the engine's section header ("[SqlEngine]" begins the SQL engine's
  // section); the first start of a home stores its settings, so they must be set before Open.
  void SetSettingsLines(std::vector<std::string> aLines) { fSettingsLines = std::move(aLines); }
  // Stops the server now (the end of a run). Empty when every server this target stopped exited by itself with code
  // 0; else what went wrong (a sanitizer's report, a crash or a hang at shutdown fails the run).
  std::string Finish();

private:
  // Starts the server on fHome, then logs in and opens the database (ConnectClient).
  void Start();
  // Logs the target's client in as the administrator and opens the database folder.
  void ConnectClient();
  // Closes the database and logs the client out.
  void DisconnectClient();
  // Disconnects, stops the server and removes its home.
  void StopServer();
  // Stops the server and keeps the first unclean end in fServerFailure.
  void StopProcess();

  std::string fProgram;
  std::string fRoot;
  std::string fHome;
  uint32_t fTimeout;
  int32_t fOpened = 0;
  std::unique_ptr<TzvWireServerProcess> fServer;
  std::unique_ptr<TzvWireClient> fClient;
  uint32_t fDatabase = 0;
  bool fKeepServer = false;
  std::vector<std::string> fSettingsLines;
  uint32_t fDatabaseNumber = 0; // of the server's current home: 1 is "db", then "db2", "db3" ...
  std::string fOpenError; // why Open could not reach the server (every record then fails with it)
  std::string fServerFailure; // the first stop that did not end cleanly
};

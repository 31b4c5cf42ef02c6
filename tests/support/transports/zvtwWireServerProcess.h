// A server as a child process, stopped with SIGTERM: zv_wire_server started with its arguments (its port read from the
// first line it prints), or the server executable zvServer in the foreground on a home folder of its own (StartServer).
// Every wait has a deadline; a child that outlives the stop's deadline is killed. No test framework: the wire
// benchmark starts its servers with it too.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class TzvWireServerProcess {
public:
  TzvWireServerProcess() = default;
  ~TzvWireServerProcess();
  TzvWireServerProcess(const TzvWireServerProcess&) = delete;
  TzvWireServerProcess& operator=(const TzvWireServerProcess&) = delete;

  // Starts aProgram with aArguments and waits up to aDeadlineMs for the port line. False (and the child ended) when
  // it could not start, ended or printed no port in time; Error tells why.
  bool Start(const std::string& aProgram, const std::vector<std::string>& aArguments, int aDeadlineMs = 60000);
  // Sends SIGTERM and waits up to aDeadlineMs; answers the exit status as waitpid gives it, or -1 when the child had to
  // be killed (or none ran).
  int Stop(int aDeadlineMs = 60000);

  // Starts the server executable aProgram as "/INTERACTIVE /CONFIG:<aHome>" on a free port of 127.0.0.1: aHome gets a
  // work settings file (the TCP/IPv4 transport on that address and port, and aEngineLines, "Name_Value=..." lines of
  // the engine's section) unless it has one (a restart listens on the port the file names), the child's user data
  // folder is aHome/xdg. Waits up to aDeadlineMs until
  // the server printed its listening line and how to stop it, then reads the first administrator password from its
  // 0600 file when the server wrote one (AdminPassword). False (and the child ended) when it could not start, ended
  // or did not listen in time; Error tells why.
  bool StartServer(const std::string& aProgram, const std::string& aHome, const std::vector<std::string>& aEngineLines,
                   int aDeadlineMs = 120000);
  const std::string& AdminPassword() const noexcept { return fAdminPassword; }

  uint16_t Port() const noexcept { return fPort; }
  pid_t Pid() const noexcept { return fPid; }
  const std::string& Error() const noexcept { return fError; }

private:
  pid_t fPid = -1;
  int fOutput = -1;
  uint16_t fPort = 0;
  std::string fError;
  std::string fAdminPassword;
};

// A port on 127.0.0.1 that was free a moment ago; 0 when none could be had.
uint16_t zvWireFreeLoopbackPort();

// Whether a status from Stop says the child exited by itself with code 0.
bool zvWireServerExitedCleanly(int aStatus);

// zv_wire_server as a child process: started with its arguments, its port read from the first line it prints, stopped
// with SIGTERM. Every wait has a deadline; a child that outlives the stop's deadline is killed. No test framework: the
// wire benchmark starts its server with it too.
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

  uint16_t Port() const noexcept { return fPort; }
  pid_t Pid() const noexcept { return fPid; }
  const std::string& Error() const noexcept { return fError; }

private:
  pid_t fPid = -1;
  int fOutput = -1;
  uint16_t fPort = 0;
  std::string fError;
};

// Whether a status from Stop says the child exited by itself with code 0.
bool zvWireServerExitedCleanly(int aStatus);

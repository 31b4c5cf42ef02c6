// The server executable as a child of a test: a private folder under the build folder, the child with its output in
// files, a notification socket standing in for systemd, and a free loopback port. Every wait has a deadline.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// A private folder under the build folder, removed at the end.
class TzvsptFolder {
public:
  TzvsptFolder();
  ~TzvsptFolder();
  TzvsptFolder(const TzvsptFolder&) = delete;
  TzvsptFolder& operator=(const TzvsptFolder&) = delete;
  const std::string& Path() const { return fPath; }
  // A home folder <path>/<name> holding an INI work settings file: the TCP transport on 127.0.0.1 and aPort.
  std::string Home(const std::string& aName, uint16_t aPort = 0);

private:
  std::string fPath;
};

class TzvsptChild {
public:
  explicit TzvsptChild(const TzvsptFolder& aFolder);
  ~TzvsptChild();
  TzvsptChild(const TzvsptChild&) = delete;
  TzvsptChild& operator=(const TzvsptChild&) = delete;
  // Extra environment ("NAME=value").
  std::vector<std::string> Env;
  bool Start(const std::vector<std::string>& aArgs);
  // Waits until standard output holds aText (deadline aMs); false when the child ended or the time is up.
  bool WaitForOutput(const std::string& aText, int aMs = 120000);
  // Waits for the end (deadline aMs); the exit code, 128 + the signal, or -1 when it had to be killed.
  int Wait(int aMs = 120000);
  // Sends the signal (twice with aTwice) and waits.
  int Stop(int aSignal, bool aTwice = false, int aMs = 30000);
  void Kill();
  std::string Out() const;
  std::string Err() const;
  pid_t Pid() const { return fPid; }

private:
  std::string fFolder, fOut, fErr;
  pid_t fPid = -1;
  int fStatus = -1;
};

// A datagram socket standing in for systemd's notification socket.
class TzvsptNotifySocket {
public:
  explicit TzvsptNotifySocket(const std::string& aPath);
  ~TzvsptNotifySocket();
  const std::string& Path() const { return fPath; }
  // Waits (deadline aMs) until a message equal to aMessage has arrived.
  bool WaitFor(const std::string& aMessage, int aMs = 120000);
  // Every message so far, each notification line on its own.
  std::vector<std::string> All();

private:
  void Drain(int aWaitMs);
  std::string fPath;
  int fFd = -1;
  std::vector<std::string> fMessages;
};

// A port on 127.0.0.1 that was free a moment ago.
uint16_t zvsptFreePort();

// A listening socket on 127.0.0.1 that keeps a port busy (Port 0 when it could not be made).
struct TzvsptPortBlocker {
  TzvsptPortBlocker();
  ~TzvsptPortBlocker() { Close(); }
  TzvsptPortBlocker(const TzvsptPortBlocker&) = delete;
  TzvsptPortBlocker& operator=(const TzvsptPortBlocker&) = delete;
  void Close();
  int Fd = -1;
  uint16_t Port = 0;
};
std::string zvsptReadFile(const std::string& aPath);
// A UTF-16LE file as UTF-8.
std::string zvsptUtf16File(const std::string& aPath);

// The service manager on this system: systemd. Unit files in systemd's quoting, systemctl run as a child with a fixed
// argument vector (no shell), readiness and progress through sd_notify, the test whether systemd started the process,
// the effective user, per-instance locks and the stop signals of a server process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// ---- Unit files ----

// One word of an ExecStart= line as systemd reads it back: in double quotes, with "\" and the double quote escaped
// for systemd's C unescaping, "%" doubled against specifier expansion, "$" doubled against variable expansion and
// the other control characters written as "\xNN". A newline (or NUL) cannot be written and answers false.
bool zvplSystemdQuoteWord(std::string_view aWord, std::string& aQuoted);

// The contents of a service unit.
struct TzvplServiceUnit {
  std::string Description;
  std::string User;                   // empty: no User= line (the service runs as root)
  std::vector<std::string> ExecStart; // the executable's absolute path first, then its arguments
  std::string StateDirectory = "zorvane";
  std::string HomeFolder; // an absolute folder the server writes besides its state directory (its /CONFIG folder)
};

// The unit file's text; false with aError when a value cannot be written (a newline, a Description that would
// continue on the next line, a User that is no Linux user name, an ExecStart that does not start with an absolute
// path).
bool zvplBuildServiceUnit(const TzvplServiceUnit& aUnit, std::string& aText, std::string& aError);

// Whether aName is a Linux user name: [a-z_][a-z0-9_-]* with an optional final "$", at most 32 characters.
bool zvplIsUserName(std::string_view aName);

// The folder unit files are written to: /etc/systemd/system unless a test set another.
std::string zvplUnitFolder();
void zvplSetUnitFolder(const std::string& aFolder);

// Writes aText to aPath through a temporary file and a rename, mode 0644. 0 or the errno.
int zvplWriteUnitFile(const std::string& aPath, const std::string& aText);

// ---- systemctl ----

// The systemctl program: /usr/bin/systemctl unless a test set another (a recording fake).
std::string zvplSystemctlPath();
void zvplSetSystemctlPath(const std::string& aPath);

// Runs systemctl with exactly these arguments (posix_spawn, no shell, no search path) and waits for it. Answers its
// exit code, or -1 with errno when it could not be started or did not exit normally. aOutput, when given, receives
// its standard output (at most 64 KiB).
int zvplRunSystemctl(const std::vector<std::string>& aArgs, std::string* aOutput = nullptr);

// ---- Notifications to systemd ----

// Sends one notification (for example "READY=1") to the socket of NOTIFY_SOCKET through libsystemd. Answers a
// positive number when sent, 0 when there is no socket, a negative errno on failure.
int zvplNotify(const std::string& aState);

// Whether systemd started the process as a service: INVOCATION_ID and NOTIFY_SOCKET are both set.
bool zvplStartedBySystemd();

// ---- The effective user ----

// geteuid(), unless a test set an override (a negative value clears it).
uid_t zvplEffectiveUser();
void zvplSetEffectiveUserOverride(int64_t aUid);

// ---- Instance locks ----

// Opens (creating, mode 0600) and locks aPath exclusively without waiting; the descriptor is held for the
// process's life (close-on-exec). Answers the descriptor, or -errno (-EWOULDBLOCK: another process holds it).
int zvplTakeInstanceLock(const std::string& aPath);

// ---- Stop signals ----

// Installs handlers for SIGTERM and SIGINT that run aOnStop once, on a thread of its own, for the first signal; later
// signals change nothing. SIGPIPE is ignored. False when the handlers could not be installed.
bool zvplInstallStopSignals(std::function<void(int aSignal)> aOnStop);
// The signal that asked for the stop, 0 while none came.
int zvplStopSignal();

// Raises the soft limit of open files to the hard one (a server holds a descriptor per client connection); answers
// the soft limit now in force, or 0 when it cannot be read.
uint64_t zvplRaiseOpenFileLimit();

// Keeps the server's memory (keys, passwords of log-ins in flight) out of core files and away from other processes of
// the same user: not dumpable, core limit 0. With aAllowCoreDumps (the /ALLOWCOREDUMPS switch) nothing changes.
void zvplHardenProcess(bool aAllowCoreDumps);

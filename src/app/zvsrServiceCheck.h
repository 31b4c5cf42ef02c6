// The program block's helpers: the run mode, the instance locks, and the exclusive one-shot operations (service and
// account commands, help, closing tray controllers, test certificates) tried in that order.
#pragma once

#include "zvllSysUtils.h"

// "Service", "RunAsAdmin", "Interactive" or "Tray"; the exception log's file name carries it. Set at start only.
void zvSetRunModeName(const TzvString& aName);
const TzvString& zvRunModeName();
// Installs the run mode as the exception log's suffix source.
void zvInstallRunModeSuffix();

// The instance name: the home folder with ":", "\" and "/" replaced by "_".
TzvString CreateMutexName();
// Take the instance's lock ("Server__.lock", "Tray__.lock" in the home folder, owner-only, held for the process's
// life) or raise with the refusal text.
void CreateServerMutex();
void CreateTrayMutex();
// The program block's step: takes the server lock; a refusal is written to the OS log (source "System", number 1,
// error, "default") and, outside service mode, to standard error. False when the process must end.
bool zvTakeServerLockOrReport(bool aService);
inline constexpr char16_t zvServerLockRefusal[] = u"Another instance of Zorvane Server is already running";
inline constexpr char16_t zvTrayLockRefusal[] = u"The tray icon for this instance is already active.";

// The one-shot operations; true means the process has done its work and ends with zvOneShotExitCode().
bool CheckService();
bool ShowCommandLineHelp();
bool CloseTrayIcon();
bool CreateCertificates();
int zvOneShotExitCode();
// CheckService, ShowCommandLineHelp, CloseTrayIcon, CreateCertificates in this order; the first true one ends the
// chain and the answer is true.
bool zvRunOneShotOperations();

// The help text: the known parameters, "\r\n" and the /NOICON entry.
TzvString zvCommandLineHelpText();

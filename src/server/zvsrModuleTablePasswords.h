// The passwords a database's stored-module tables were re-keyed to, remembered per database by the server.
//
// A database whose module tables were never re-keyed has no entry: its tables open with the SQL engine's
// "ModuleTablePassword" setting. Re-keying a database remembers its new password here, so that every session and,
// after a restart, every new server process opens that database's tables again.
//
// Storage: one row per database in the system database's table "ModuleTablePasswords", keyed by the database's
// folder path; the password is kept wrapped under the settings key (as password-type settings are), never in clear.
// An in-memory database ("#" folder) is remembered in this process only. Without a system database (no folder set)
// every entry lives in this process only. The rows are read once, the first time a password is asked for while the
// system database is available.
#pragma once

#include "zvllTypes.h"

// The table's name in the system database.
inline constexpr char16_t zvcModuleTablePasswordsTable[] = u"ModuleTablePasswords";

// The password aFolder's module tables were re-keyed to; false when it never was (aPassword empty then).
bool zvModuleTablePasswordFor(const TzvString& aFolder, TzvString& aPassword);
// Remembers aPassword for aFolder (replacing an earlier one) in this process and, unless aFolder is in memory, in the
// system database. A password that cannot be kept wrapped or written raises EzvBaseException; nothing is remembered
// then.
void zvRememberModuleTablePassword(const TzvString& aFolder, const TzvString& aPassword);
// Forgets what this process holds (the stored rows are read again on the next question). Tests and the server's stop.
void zvForgetModuleTablePasswords() noexcept;

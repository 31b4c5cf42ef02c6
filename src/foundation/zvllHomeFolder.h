// The folder where the server keeps its own files (settings, logs, exception log), special folders and the path
// encoder that turns a folder path into one folder name.
#pragma once

#include <cstdint>

#include "zvllSysUtils.h"

// Base of the home folder when the process runs as a service (set by the service application).
inline constexpr char16_t zvServiceDataFolder[] = u"/var/lib/zorvane";

// The default service name; any other /SERVICENAME value adds a folder level.
inline constexpr char16_t zvDefaultServiceName[] = u"ZVDBServerV4";

// Whether the process runs as a service; decides the base of zvAppHomeDirectory.
void zvSetRunningAsService(bool asService);
bool zvRunningAsService();

// The server's sub path, as its callers name it, and the folder name it has in the user's data folder.
inline constexpr char16_t zvServerHomeSubFolder[] = u"Zorvane4/zvServer";
inline constexpr char16_t zvServerHomeFolderName[] = u"Zorvane";

// The home folder, created when missing, always with a trailing "/"; it never depends on where the program was built
// or installed:
// - /CONFIG:<folder>: that folder (relative values resolve against the executable's folder);
// - as a service: the service base (/var/lib/zorvane); otherwise the user's data folder ($XDG_DATA_HOME or
//   ~/.local/share) with "Zorvane" for the server's sub path (any other `subFolder`, "\" counting as "/", is used as
//   it is); then a non-empty, non-default /SERVICENAME:<name> as one more level through zvPathEncode (a name of dots
//   only has its dots escaped as "%2E"), so that no value places the folder elsewhere;
// - while that folder does not exist but one of the earlier layout does (base, `subFolder`, the executable's folder
//   through zvPathEncode as one level, the service level), the earlier one is used and zvAppHomeNotice says so.
// A folder that cannot be created raises Exception "Could not create App Home Directory: " + folder.
TzvString zvAppHomeDirectory(const TzvString& subFolder);
// The line that says an existing home of the earlier layout is used; empty when none was.
TzvString zvAppHomeNotice();

// Special folder ids (the low byte counts; higher flag bits are ignored).
inline constexpr int32_t zvCSIDL_PERSONAL = 0x0005;
inline constexpr int32_t zvCSIDL_APPDATA = 0x001A;
inline constexpr int32_t zvCSIDL_LOCAL_APPDATA = 0x001C;
inline constexpr int32_t zvCSIDL_COMMON_APPDATA = 0x0023;

// The special folder for the id, created when missing, with a trailing "/"; empty when the system has none.
TzvString zvGetCSIDLShellFolder(int32_t folderId);

// Writes every character of the escape set as "%" plus its code in upper-case hexadecimal (at least two digits):
// blank # % * + / : < > [ \ ], every character below U+0020 and every character from U+20AC on.
TzvString zvPathEncode(const TzvString& path);

// The executable's folder with a trailing "/".
TzvString zvExecutableFolder();

// Process and folder facts the foundation's home-folder and command-line functions need. All paths are UTF-8.
#pragma once

#include <string>
#include <vector>

// The process's command-line parameters without the program name, read once from /proc/self/cmdline.
std::vector<std::string> zvplCommandLineParams();

// Full path of the running executable (/proc/self/exe); empty when it cannot be read.
std::string zvplExecutablePath();

// Folder of the running executable, with a trailing "/". A non-empty override (tests) replaces it.
std::string zvplExecutableFolder();
void zvplSetExecutableFolderOverride(const std::string& folder);

// The user's data folder: $XDG_DATA_HOME when set and absolute, else $HOME/.local/share (home from the password
// database when $HOME is unset). No trailing "/". Empty when no home folder is known.
std::string zvplUserDataFolder();

// The user's home folder without trailing "/"; empty when unknown.
std::string zvplUserHomeFolder();

// Creates the folder and every missing parent (mode 0700 for new folders). True when the folder exists afterwards.
bool zvplForceDirectories(const std::string& path);

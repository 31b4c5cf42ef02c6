// The one loader of external libraries (a relay connector and the like): only from an absolute path that the
// configuration names, never from the search path or the working folder. A path is refused when it is not absolute,
// does not name a regular file, or when the file or the folder it lies in may be written by group or others (anyone
// who can replace the file could run code in the server). The library is bound at once (RTLD_NOW) and keeps its
// symbols to itself (RTLD_LOCAL); it is never unloaded: code of it may still run on a thread the library started.
#pragma once

#include <string>

// A loaded library: the handle of the dynamic loader (nullptr: not loaded).
struct TzvplLibrary {
  void* Handle = nullptr;
  // The path it was loaded from, made canonical (symbolic links resolved).
  std::string Path;
};

// Checks aPath as above and loads it. False with the reason in aError (in English, naming the path).
bool zvplLoadLibrary(const std::string& aPath, TzvplLibrary& aLibrary, std::string& aError);
// The address of an exported symbol; nullptr when the library has none of that name.
void* zvplLibrarySymbol(const TzvplLibrary& aLibrary, const char* aName);
// The checks of zvplLoadLibrary without loading: empty when aPath may be loaded, else the reason; aCanonical gets
// the canonical path.
std::string zvplCheckLibraryPath(const std::string& aPath, std::string& aCanonical);

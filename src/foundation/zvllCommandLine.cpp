/*
 * Looks up switches in a cached list of command-line parameters. zvCmdLineParams fills the cache
 * from the process on first use, unless zvSetCmdLineParams has already put another list there.
 * Both work under one mutex and deal in copies, so the searches run on their own copy without the
 * lock.
 */
#include "zvllCommandLine.h"

#include <mutex>

#include "zvplHomeFolder.h"

namespace {

std::mutex gParamsMutex;
bool gParamsLoaded = false;
TzvStringArray gParams;

inline bool isSwitchChar(char16_t c) {
  return c == u'-' || c == u'/';
}

// True when `param` is a switch character followed by `name` (ignoring case) as a prefix.
bool switchStartsWithName(const TzvString& param, const TzvString& name) {
  return !param.empty() && isSwitchChar(param[0]) && zvStartsTextAscii(std::u16string_view(param).substr(1), name);
}

// Shared search: the first parameter whose switch starts with the name ends the search.
bool findParam(const TzvString& name, TzvString& value, bool optional) {
  value.clear();
  const TzvStringArray params = zvCmdLineParams();
  // Index just past the switch character and the name. For the name "log", "-log:a.txt" has its
  // colon at index 4 and yields "a.txt", while an earlier "-logfile" also matches as a prefix and
  // ends the search with false.
  const size_t after = name.size() + 1;
  for (const auto& p : params) {
    if (!switchStartsWithName(p, name)) continue;
    if (p.size() > after && p[after] == u':') {
      if (p.size() > after + 1) {
        value.assign(p, after + 1);
        return true;
      }
      return optional;
    }
    return optional && p.size() == after;
  }
  return false;
}

} // namespace

TzvStringArray zvCmdLineParams() {
  std::lock_guard<std::mutex> lock(gParamsMutex);
  if (!gParamsLoaded) {
    for (const auto& p : zvplCommandLineParams())
      gParams.push_back(zvUtf8ToString(p));
    gParamsLoaded = true;
  }
  return gParams;
}

void zvSetCmdLineParams(const TzvStringArray& params) {
  std::lock_guard<std::mutex> lock(gParamsMutex);
  gParams = params;
  gParamsLoaded = true;
}

bool zvFindCmdLineSwitch(const TzvString& name) {
  const TzvStringArray params = zvCmdLineParams();
  for (const auto& p : params)
    if (p.size() == name.size() + 1 && switchStartsWithName(p, name)) return true;
  return false;
}

bool zvFindCmdLineParam(const TzvString& name, TzvString& value) {
  return findParam(name, value, false);
}

bool zvFindCmdLineParamOptional(const TzvString& name, TzvString& value) {
  return findParam(name, value, true);
}

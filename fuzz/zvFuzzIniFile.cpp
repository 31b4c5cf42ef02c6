// A settings file's text parsed by the in-memory INI file; an accepted text is looked up and written back, and what
// is written must read back to the same content.
#include <string>

#include "zvFuzzTarget.h"
#include "zvllSettings.h"

ZV_FUZZ_TARGET(IniFile) {
  TzvMemIniFile ini;
  ini.SetText(std::string(reinterpret_cast<const char*>(aData), aSize));
  static_cast<void>(ini.ReadString(u"Server", u"Name", u""));
  static_cast<void>(ini.SectionExists(u"Server"));
  const std::string written = ini.GetText();
  TzvMemIniFile again;
  again.SetText(written);
  if (again.GetText() != written) __builtin_trap();
}

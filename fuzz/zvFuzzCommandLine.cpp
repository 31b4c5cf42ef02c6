// The command line: switches and "NAME=value" parameters.
#include "zvFuzzTarget.h"
#include "zvllCommandLine.h"
#include "zvllUtils.h"

// Splits the input text at NUL characters into a parameter list, installs it, then runs the switch
// and parameter lookups for fixed names, the empty one included.
ZV_FUZZ_TARGET(CommandLine) {
  const std::u16string text = TzvFuzzInput(aData, aSize).Utf16Rest();
  TzvStringArray params;
  size_t start = 0;
  // The extra pass at i == size() adds the last piece, so empty text still gives one empty
  // parameter.
  for (size_t i = 0; i <= text.size(); ++i)
    if (i == text.size() || text[i] == u'\0') {
      params.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  zvSetCmdLineParams(params);
  TzvString value;
  for (const char16_t* name : {u"CONFIG", u"SERVICENAME", u"Disable30900LocaleFixes", u""}) {
    (void)zvFindCmdLineSwitch(name);
    (void)zvFindCmdLineParam(name, value);
    (void)zvFindCmdLineParamOptional(name, value);
  }
  // Empties the installed list so this input's parameters don't carry over to the next.
  zvSetCmdLineParams({});
}

#pragma once

#include "zvllSysUtils.h"

// Replaces the process default format settings for one test (by default with the invariant settings) and restores
// the previous ones afterwards, so that expected texts do not depend on the locale the tests run under.
class TzvDefaultFormatSettingsGuard {
public:
  explicit TzvDefaultFormatSettingsGuard(const TzvFormatSettings& aSettings = zvInvariantFormatSettings())
      : fSaved(zvDefaultFormatSettings()) {
    zvSetDefaultFormatSettings(aSettings);
  }
  ~TzvDefaultFormatSettingsGuard() { zvSetDefaultFormatSettings(fSaved); }
  TzvDefaultFormatSettingsGuard(const TzvDefaultFormatSettingsGuard&) = delete;
  TzvDefaultFormatSettingsGuard& operator=(const TzvDefaultFormatSettingsGuard&) = delete;

private:
  TzvFormatSettings fSaved;
};

// The journal prompt: when a table opens and its storage engine finds the journal of an interrupted commit, the user
// decides on the terminal whether a complete journal is committed or rolled back.
//
// The prompt is installed as the journal hook of the platform interface only when a terminal is present and the
// process is not a service; otherwise the storage engine decides on its own (a complete journal is committed).
// A prompt left unanswered for the time-out (5 minutes) gives that same answer, so a server never waits forever.
#pragma once

#include <cstdint>

#include "zvllPlatformInterface.h"

inline constexpr uint32_t zvJournalPromptDefaultTimeOut = 5 * 60 * 1000;

// The texts shown for each state.
struct TzvJournalPromptTexts {
  const char16_t* OkCaption;    // "&Commit" or "&OK"
  bool RollbackShown;           // only for a complete journal
  const char16_t* Completeness; // what was found
  const char16_t* Action;       // whether it can be recovered
  uint32_t ActionColour;        // 32768 (green) or 255 (red)
  bool ExceptionShown;
};
TzvJournalPromptTexts zvJournalPromptTexts(TzvJournalState aState);

// Shows the state, the alias, path and file name (and, for the error states, the exception text) on the terminal
// and reads the answer: for a complete journal "commit" gives true and "rollback" false; for the other states any
// line (OK) gives true. End of input gives false; no answer within the time-out gives true.
bool ShowJournalFrm(TzvJournalState aJournalState, const TzvString& aAlias, const TzvString& aPath,
                    const TzvString& aFilename, const TzvString& aExceptionString);

// The time-out of an unanswered prompt in milliseconds (tests shorten it); answers the previous value.
uint32_t zvSetJournalPromptTimeOut(uint32_t aTimeOutMs);

// Installs ShowJournalFrm as the journal hook when a terminal is present and aServiceMode is false; otherwise
// (and when it is not installed) the hook is cleared. Answers whether it was installed.
bool zvInstallJournalPrompt(bool aServiceMode);
// Clears the hook when it is this prompt.
void zvRemoveJournalPrompt();

/*
 * Asks on the terminal about a journal left by an interrupted commit and turns the typed line, the
 * end of input or a time-out into a bool. zvInstallJournalPrompt sets JpHook as the platform's
 * journal hook; JpHook picks the texts out of the list and calls ShowJournalFrm, which takes its
 * wording from zvJournalPromptTexts. A mutex is held for the whole prompt, so a second caller
 * waits until the first has its answer.
 */
#include "zvsrJournalPrompt.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "zvpvPlatformImplementation.h"

namespace {

std::atomic<uint32_t> gJpTimeOut{zvJournalPromptDefaultTimeOut};
// One prompt at a time: tables of several sessions may open at once.
std::mutex gJpPromptLock;

constexpr uint32_t cJpGreen = 32768;
constexpr uint32_t cJpRed = 255;

TzvString JpWord(const TzvString& aLine) {
  TzvString w;
  for (char16_t c : aLine) {
    if (c == u' ' || c == u'\t' || c == u'&') continue;
    w.push_back(c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c);
  }
  return w;
}

// The hook's texts come as alias, path, exception text and journal file name.
bool JpHook(TzvJournalState aState, const TzvStringList& aTexts) {
  // A missing entry becomes an empty text, so a short list still leads to a prompt.
  const auto text = [&](int32_t i) { return i < aTexts.Count() ? aTexts.Get(i) : TzvString(); };
  // ShowJournalFrm takes the file name before the exception text, hence index 3 ahead of 2.
  return ShowJournalFrm(aState, text(0), text(1), text(3), text(2));
}

} // namespace

TzvJournalPromptTexts zvJournalPromptTexts(TzvJournalState aState) {
  switch (aState) {
  case TzvJournalState::jsComplete:
    return {u"&Commit", true, u"Complete journal file found!", u"Recovery is possible!", cJpGreen, false};
  case TzvJournalState::jsIncomplete:
    return {u"&OK", false, u"Incomplete journal file found!", u"Recovery is impossible!", cJpRed, false};
  case TzvJournalState::jsTrash:
    return {u"&OK", false, u"Error processing journal file!", u"Cannot recover!", cJpRed, true};
  default:
    return {u"&OK", false, u"Error processing file! Skipped the file", u"Cannot recover!", cJpRed, true};
  }
}

uint32_t zvSetJournalPromptTimeOut(uint32_t aTimeOutMs) {
  return gJpTimeOut.exchange(aTimeOutMs);
}

bool ShowJournalFrm(TzvJournalState aJournalState, const TzvString& aAlias, const TzvString& aPath,
                    const TzvString& aFilename, const TzvString& aExceptionString) {
  std::lock_guard<std::mutex> lock(gJpPromptLock);
  const TzvJournalPromptTexts t = zvJournalPromptTexts(aJournalState);
  TzvString out = u"Zorvane Journal Recovery\n";
  out += TzvString(t.Completeness) + u"\n";
  out += u"Alias: " + aAlias + u"\n";
  out += u"Path: " + aPath + u"\n";
  out += u"File: " + aFilename + u"\n";
  if (t.ExceptionShown) out += u"Exception: " + aExceptionString + u"\n";
  out += TzvString(t.Action) + u"\n";
  zvpvTerminalWrite(out);
  using TClock = std::chrono::steady_clock;
  // Read once per prompt: a change through zvSetJournalPromptTimeOut applies from the next one.
  // The deadline spans all attempts, so wrong words do not extend it.
  const uint32_t timeOut = gJpTimeOut.load();
  const auto deadline = TClock::now() + std::chrono::milliseconds(timeOut);
  for (;;) {
    zvpvTerminalWrite(t.RollbackShown ? u"[commit/rollback] " : u"[ok] ");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
    TzvString line;
    // With the time used up the read is skipped, since a negative count cast to uint32_t would
    // turn into a huge limit.
    const int32_t got = left <= 0 ? -1 : zvpvTerminalReadLine(line, static_cast<uint32_t>(left));
    if (got < 0) {
      // Nobody answered: decide as the storage engine does without a prompt.
      zvpvTerminalWrite(u"\nNo answer: the journal is handled as without a prompt.\n");
      return true;
    }
    if (got == 0) return false;
    if (!t.RollbackShown) return true;
    // Any line other than the two words, an empty one included, repeats the prompt with the time
    // that is left.
    const TzvString word = JpWord(line);
    if (word == u"commit") return true;
    if (word == u"rollback") return false;
  }
}

bool zvInstallJournalPrompt(bool aServiceMode) {
  if (aServiceMode || !zvpvTerminalPresent()) {
    zvRemoveJournalPrompt();
    return false;
  }
  zvPlatformJournal = &JpHook;
  return true;
}

void zvRemoveJournalPrompt() {
  // The comparison leaves a hook that someone else has installed in place.
  if (zvPlatformJournal == &JpHook) zvPlatformJournal = nullptr;
}

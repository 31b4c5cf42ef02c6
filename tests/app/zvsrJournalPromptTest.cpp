/*
 * Tests the prompt that asks what to do with a journal file: its texts in each state, the answers
 * it takes, its time-out and its place as the engine's hook. Questions and answers run through a
 * scripted terminal installed for the length of a test or of one table row. A result of true
 * accepts the offered action and false declines it or follows from end of input. The hook and the
 * time-out are global, so the tests that change them put them back.
 */
#include <gtest/gtest.h>

#include <deque>

#include "zvpvPlatformImplementation.h"
#include "zvsrJournalPrompt.h"

namespace {

// A terminal with scripted answers; an empty script with Silent set behaves as a user who never answers.
struct TzvJpTerminal {
  bool Present = true;
  bool Silent = false;
  std::deque<TzvString> Lines;
  TzvString Output;
  TzvpvTerminal Previous;
  TzvJpTerminal() {
    Previous = zvpvSetTerminal({[this] { return Present; }, [this](const TzvString& t) { Output += t; },
                                [this](TzvString& aLine, uint32_t) -> int32_t {
                                  // An empty script reports -1, no line within the wait, when
                                  // Silent is set and 0, end of input, when it is not. The prompt
                                  // tells them apart: for a complete journal the first gives true
                                  // and the second false.
                                  if (Lines.empty()) return Silent ? -1 : 0;
                                  aLine = Lines.front();
                                  Lines.pop_front();
                                  return 1;
                                }});
  }
  // The callbacks point into this object, so the earlier terminal has to be back before it is
  // gone.
  ~TzvJpTerminal() { zvpvSetTerminal(Previous); }
};

TEST(TzvJournalPromptTest, TheTextsOfTheFourStates) {
  struct TJpCase {
    TzvJournalState State;
    const char16_t* Ok;
    bool Rollback;
    const char16_t* Completeness;
    const char16_t* Action;
    uint32_t Colour;
    bool Exception;
  };
  // Only the complete journal offers a rollback, and only the last two states show the exception
  // text.
  const TJpCase cases[] = {
      {TzvJournalState::jsComplete, u"&Commit", true, u"Complete journal file found!", u"Recovery is possible!",
       32768, false},
      {TzvJournalState::jsIncomplete, u"&OK", false, u"Incomplete journal file found!", u"Recovery is impossible!",
       255, false},
      {TzvJournalState::jsTrash, u"&OK", false, u"Error processing journal file!", u"Cannot recover!", 255, true},
      {TzvJournalState::jsSkipping, u"&OK", false, u"Error processing file! Skipped the file", u"Cannot recover!",
       255, true},
  };
  for (const TJpCase& c : cases) {
    SCOPED_TRACE(int(c.State));
    const TzvJournalPromptTexts t = zvJournalPromptTexts(c.State);
    EXPECT_EQ(TzvString(t.OkCaption), c.Ok);
    EXPECT_EQ(t.RollbackShown, c.Rollback);
    EXPECT_EQ(TzvString(t.Completeness), c.Completeness);
    EXPECT_EQ(TzvString(t.Action), c.Action);
    EXPECT_EQ(t.ActionColour, c.Colour);
    EXPECT_EQ(t.ExceptionShown, c.Exception);

    // Made anew in each round, so the output searched below holds the text of this state alone.
    TzvJpTerminal term;
    // The result is not checked here. The line lets the prompt finish, and end of input follows it
    // should the state not take "ok" as an answer.
    term.Lines = {u"ok"};
    ShowJournalFrm(c.State, u"Alias1", u"/data/db", u"t.zvj", u"broken header");
    EXPECT_NE(term.Output.find(c.Completeness), TzvString::npos);
    EXPECT_NE(term.Output.find(c.Action), TzvString::npos);
    EXPECT_NE(term.Output.find(u"Alias1"), TzvString::npos);
    EXPECT_NE(term.Output.find(u"/data/db"), TzvString::npos);
    EXPECT_NE(term.Output.find(u"t.zvj"), TzvString::npos);
    // Comparing the two truth values checks both directions: the text has to appear for jsTrash
    // and jsSkipping and has to be absent for the other two.
    EXPECT_EQ(term.Output.find(u"broken header") != TzvString::npos, c.Exception);
  }
}

TEST(TzvJournalPromptTest, Answers) {
  struct TJpAnswer {
    TzvJournalState State;
    std::vector<TzvString> Lines;
    bool Silent;
    bool Want;
  };
  // Case does not count, and "maybe" is used up before the question is asked again. An empty line
  // takes the OK of a state with a single button, while end of input gives false even there.
  const TJpAnswer cases[] = {
      {TzvJournalState::jsComplete, {u"commit"}, false, true},
      {TzvJournalState::jsComplete, {u"rollback"}, false, false},
      {TzvJournalState::jsComplete, {u"Rollback"}, false, false},
      {TzvJournalState::jsComplete, {u"maybe", u"COMMIT"}, false, true},
      {TzvJournalState::jsComplete, {}, false, false}, // end of input
      {TzvJournalState::jsIncomplete, {u""}, false, true},
      {TzvJournalState::jsTrash, {u"ok"}, false, true},
      {TzvJournalState::jsSkipping, {u"ok"}, false, true},
      {TzvJournalState::jsTrash, {}, false, false},
      // Nobody answers: the answer of no prompt (a complete journal is committed).
      {TzvJournalState::jsComplete, {}, true, true},
  };
  for (const TJpAnswer& c : cases) {
    TzvJpTerminal term;
    term.Lines.assign(c.Lines.begin(), c.Lines.end());
    term.Silent = c.Silent;
    EXPECT_EQ(ShowJournalFrm(c.State, u"a", u"p", u"f", u"e"), c.Want) << int(c.State);
  }
}

TEST(TzvJournalPromptTest, TheTimeOutGivesTheNoPromptAnswer) {
  // A real wait on a terminal that never answers, shortened.
  const uint32_t previous = zvSetJournalPromptTimeOut(20);
  TzvpvTerminal prevTerm = zvpvSetTerminal({[] { return true; }, [](const TzvString&) {},
                                            [](TzvString&, uint32_t aTimeOutMs) -> int32_t {
                                              // The reader may be given at most the whole limit of
                                              // 20 ms, so a wait cut into shorter pieces would
                                              // pass as well.
                                              EXPECT_LE(aTimeOutMs, 20u);
                                              return -1;
                                            }});
  EXPECT_TRUE(ShowJournalFrm(TzvJournalState::jsComplete, u"a", u"p", u"f", u""));
  zvpvSetTerminal(prevTerm);
  // Restores the time-out and in the same call proves that the 20 set above was in force.
  EXPECT_EQ(zvSetJournalPromptTimeOut(previous), 20u);
  // The limit is in milliseconds, so the default of 300000 is five minutes.
  EXPECT_EQ(zvJournalPromptDefaultTimeOut, 300000u);
}

TEST(TzvJournalPromptTest, HookOnlyWithATerminalOutsideServiceMode) {
  TzvJpTerminal term;
  ASSERT_EQ(zvPlatformJournal, nullptr);
  // A terminal is present here, so service mode alone is what keeps the hook out.
  EXPECT_FALSE(zvInstallJournalPrompt(true));
  EXPECT_EQ(zvPlatformJournal, nullptr);
  term.Present = false;
  EXPECT_FALSE(zvInstallJournalPrompt(false));
  EXPECT_EQ(zvPlatformJournal, nullptr);
  term.Present = true;
  EXPECT_TRUE(zvInstallJournalPrompt(false));
  // Stops the test on null, because the pointer is called below.
  ASSERT_NE(zvPlatformJournal, nullptr);
  // The hook passes the engine's texts (alias, path, exception text, journal file) to the prompt.
  TzvStringList texts;
  // The order is fixed by position. The exception text comes before the journal file here, while
  // ShowJournalFrm takes the file first, so the hook has to swap the two.
  texts.Add(u"MyAlias");
  texts.Add(u"/srv/db");
  texts.Add(u"bad block");
  texts.Add(u"/srv/db/x.zvj");
  term.Lines = {u"rollback"};
  EXPECT_FALSE(zvPlatformJournal(TzvJournalState::jsComplete, texts));
  EXPECT_NE(term.Output.find(u"File: /srv/db/x.zvj"), TzvString::npos);
  term.Lines = {u"ok"};
  EXPECT_TRUE(zvPlatformJournal(TzvJournalState::jsTrash, texts));
  // The output still holds the first prompt too, but a complete journal does not show its
  // exception text, so this match can come only from the second call.
  EXPECT_NE(term.Output.find(u"Exception: bad block"), TzvString::npos);
  // Service mode removes it again.
  EXPECT_FALSE(zvInstallJournalPrompt(true));
  // Leaves the global hook empty, as it was found, for the tests that follow.
  EXPECT_EQ(zvPlatformJournal, nullptr);
}

} // namespace

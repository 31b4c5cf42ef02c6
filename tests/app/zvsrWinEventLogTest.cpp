/*
 * Checks how the event log sink turns log calls into entries, by swapping the global target for
 * one that collects them in the fixture. A test writes through a sink, then takes a copy of the
 * collected entries and compares category, type, event id, source and strings. Most tests use a
 * sink without a cache, so an entry is there as soon as the write returns; the cached sink is
 * freed first, which delivers what it still holds. One last test hands an entry to the real system
 * target.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "zvsrWinEventLog.h"

namespace {

// Records every reported entry in place of the system log.
class TzvWinEventLogTest : public ::testing::Test {
protected:
  // The setter returns the target it replaces. That one must come back in TearDown, because the
  // lambda points into this fixture.
  void SetUp() override {
    fPrevious = zvSetWinEventLogTarget([this](const TzvWinEventLogEntry& aEntry) {
      // A sink with its cache on may report from another thread, so collecting and copying share
      // one lock.
      std::lock_guard<std::mutex> lock(fLock);
      fEntries.push_back(aEntry);
    });
  }
  void TearDown() override { zvSetWinEventLogTarget(fPrevious); }

  // Returns a copy, so a result fetched earlier does not grow with later writes; fetch again to
  // see them.
  std::vector<TzvWinEventLogEntry> Entries() {
    std::lock_guard<std::mutex> lock(fLock);
    return fEntries;
  }

  // A sink that writes on the caller's thread and lets every priority pass.
  static TzvWinEventLog* DirectSink() {
    // The caller owns the sink and has to end it through Free(), which TWelOwned does.
    auto* s = new TzvWinEventLog(nullptr);
    s->SetCacheEnabled(false);
    s->SetPrioritiesToLog(zvAllLogPriorities);
    return s;
  }

  std::mutex fLock;
  std::vector<TzvWinEventLogEntry> fEntries;
  TzvWinEventLogTarget fPrevious;
};

struct TWelFree {
  void operator()(TzvWinEventLog* p) const { p->Free(); }
};
using TWelOwned = std::unique_ptr<TzvWinEventLog, TWelFree>;

// Each row sends one entry and checks its mapping. Category names match regardless of case, and an
// unknown name or "default" falls back to 13. Error and fatal give type 3, a warning 4, info and
// debug 6.
TEST_F(TzvWinEventLogTest, CategoriesPrioritiesAndEventIds) {
  TWelOwned s(DirectSink());
  EXPECT_FALSE(s->RegistryNeedsUpdate());
  EXPECT_TRUE(s->SourceOpen());
  EXPECT_EQ(s->SourceName(), u"Zorvane");
  EXPECT_EQ(s->DefaultCategoryNum(), 13);
  struct TWelCase {
    const char16_t* Category;
    TzvLogPriority Priority;
    bool UseNumbers;
    uint16_t WantCategory;
    uint16_t WantType;
    // The message number reaches the entry only with UseNumbers: the 77 passed below arrives as 77
    // then, and as 0 otherwise.
    uint32_t WantId;
  };
  const TWelCase cases[] = {
      {u"default", TzvLogPriority::lpError, false, 13, 3, 0},
      {u"ServerEngine", TzvLogPriority::lpDebug, false, 1, 6, 0},
      {u"sqlengine", TzvLogPriority::lpInfo, false, 2, 6, 0},
      {u"TRANSPORT", TzvLogPriority::lpWarn, true, 5, 4, 77},
      {u"Security", TzvLogPriority::lpError, true, 8, 3, 77},
      {u"Database", TzvLogPriority::lpFatal, false, 13, 3, 0},
      {u"no such category", TzvLogPriority::lpWarn, false, 13, 4, 0},
  };
  for (const TWelCase& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Category));
    // Leaves exactly one entry per case. The lock is not taken because this sink writes on the
    // test's own thread.
    fEntries.clear();
    s->SetUseMessageNumbers(c.UseNumbers);
    s->WriteString(u"the text", 77, c.Priority, c.Category, 0, 0);
    const auto entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Category, c.WantCategory);
    EXPECT_EQ(entries[0].CategoryName, zvWinEventCategoryName(c.WantCategory));
    EXPECT_EQ(entries[0].EventType, c.WantType);
    EXPECT_EQ(entries[0].EventID, c.WantId);
    EXPECT_EQ(entries[0].SourceName, u"Zorvane");
    ASSERT_EQ(entries[0].Strings.size(), 1u);
    EXPECT_NE(entries[0].Strings[0].find(u"the text"), TzvString::npos);
    EXPECT_NE(entries[0].Strings[0].back(), u'\n');
  }
  // Category numbers run from 1 to 13; the neighbours 0 and 14 have an empty name.
  EXPECT_EQ(zvWinEventCategoryName(13), u"Database");
  EXPECT_EQ(zvWinEventCategoryName(0), u"");
  EXPECT_EQ(zvWinEventCategoryName(14), u"");
}

TEST_F(TzvWinEventLogTest, TextIsCutAndNulSeparatesInsertionStrings) {
  TWelOwned s(DirectSink());
  // The first text is longer than the limit and gets cut to it; the second has exactly the limit
  // and stays whole.
  s->WriteText(TzvString(40000, u'x'));
  s->WriteText(TzvString(zvWinEventLogMaxText, u'y'));
  // The length is given because a plain literal would end at the first NUL: 3 + 1 + 3 + 1 + 5 = 13
  // characters.
  s->WriteText(TzvString(u"one\0two\0three", 13));
  // A NUL at the very end still separates, so a second, empty string follows "end".
  s->WriteText(TzvString(u"end\0", 4));
  // A NUL just past the cut separates nothing.
  TzvString edge(zvWinEventLogMaxText, u'z');
  // The NUL sits at index zvWinEventLogMaxText, the first character cut off. One resulting string
  // shows that the text is cut before it is split.
  edge += TzvString(u"\0tail", 5);
  s->WriteText(edge);
  const auto e = Entries();
  ASSERT_EQ(e.size(), 5u);
  ASSERT_EQ(e[0].Strings.size(), 1u);
  EXPECT_EQ(e[0].Strings[0].size(), zvWinEventLogMaxText);
  EXPECT_EQ(e[1].Strings[0].size(), zvWinEventLogMaxText);
  EXPECT_EQ(e[2].Strings, (std::vector<TzvString>{u"one", u"two", u"three"}));
  EXPECT_EQ(e[3].Strings, (std::vector<TzvString>{u"end", u""}));
  ASSERT_EQ(e[4].Strings.size(), 1u);
  EXPECT_EQ(e[4].Strings[0].size(), zvWinEventLogMaxText);
  // A plain text: the default priority (error), the default category, event id 0.
  EXPECT_EQ(e[0].EventType, 3);
  EXPECT_EQ(e[0].Category, 13);
  EXPECT_EQ(e[0].EventID, 0u);
}

// The static call needs no sink from the caller. The message number 1 does not become the event
// id, which stays 0.
TEST_F(TzvWinEventLogTest, WriteWinLogEntryWritesOneErrorEntry) {
  TzvWinEventLog::WriteWinLogEntry(u"System", u"The server could not start", 1, TzvLogPriority::lpError, u"default",
                                   0, 268435455);
  const auto e = Entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].SourceName, u"System");
  EXPECT_EQ(e[0].EventType, zvEventTypeError);
  EXPECT_EQ(e[0].EventID, 0u);
  EXPECT_EQ(e[0].Category, 13);
  ASSERT_EQ(e[0].Strings.size(), 1u);
  EXPECT_NE(e[0].Strings[0].find(u"The server could not start"), TzvString::npos);
  // Information passes through WriteWinLogEntry too (all five priorities).
  TzvWinEventLog::WriteWinLogEntry(u"System", u"info", 0, TzvLogPriority::lpInfo, u"default", 0, 0);
  // Nothing was cleared in between, so the count includes the first entry.
  EXPECT_EQ(Entries().size(), 2u);
}

TEST_F(TzvWinEventLogTest, DefaultsFilterAndCachedEntriesAreDeliveredAtTheEnd) {
  TWelOwned s(new TzvWinEventLog(nullptr));
  // A new sink passes warnings, errors and fatal entries only, so of the two writes below just the
  // warning gets through.
  EXPECT_EQ(s->PrioritiesToLog(), zvLogPriorityBit(TzvLogPriority::lpWarn) |
                                      zvLogPriorityBit(TzvLogPriority::lpError) |
                                      zvLogPriorityBit(TzvLogPriority::lpFatal));
  EXPECT_TRUE(TzvWinEventLog::RegisterEventViewerSource(TzvWinEventLogType::elApplication, u"x", u"y", u"", 13));
  EXPECT_TRUE(TzvWinEventLog::UnRegisterEventViewerSource(TzvWinEventLogType::elApplication, u"x", u"y"));
  TzvStringList categories;
  s->GetCategories(categories);
  EXPECT_EQ(categories.Count(), 13);
  s->WriteString(u"filtered", 0, TzvLogPriority::lpInfo, u"default", 0, 0);
  s->WriteString(u"queued", 0, TzvLogPriority::lpWarn, u"Monitor", 0, 0);
  // A disabled sink reports nothing and a changed default category is looked up again.
  s->SetDefaultCategory(u"plugin");
  // The default changes after the warning was queued; that entry still arrives with 10, the number
  // of its own category, Monitor.
  EXPECT_EQ(s->DefaultCategoryNum(), 9);
  // Freeing the sink delivers the queued entry. Reading the entries before this could miss it.
  s.reset();
  const auto e = Entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Category, 10);
  EXPECT_EQ(e[0].EventType, 4);

  TWelOwned d(DirectSink());
  d->WriteEnabled(false);
  EXPECT_FALSE(d->SourceOpen());
  d->WriteString(u"nothing", 0, TzvLogPriority::lpError, u"default", 0, 0);
  d->WriteEnabled(true);
  EXPECT_TRUE(d->SourceOpen());
  d->SetSourceName(u"Other");
  d->WriteString(u"something", 0, TzvLogPriority::lpError, u"default", 0, 0);
  const auto e2 = Entries();
  // One entry from the cached sink plus "something" makes 2, so the text written while disabled
  // was dropped and not kept for later.
  ASSERT_EQ(e2.size(), 2u);
  EXPECT_EQ(e2[1].SourceName, u"Other");
}

TEST(TzvWinEventLogSystemTest, TheSystemTargetAcceptsAnEntry) {
  // The journal or syslog takes it; nothing to read back, but it must neither fail nor block.
  TzvWinEventLogEntry entry;
  entry.SourceName = u"zv_app_tests";
  entry.EventType = zvEventTypeInformation;
  entry.Category = 13;
  entry.CategoryName = u"Database";
  entry.Strings = {u"test entry of the application layer"};
  // Called directly and without the fixture, so the entry bypasses the replaceable target; its
  // fields are filled by hand because no sink does it here.
  EXPECT_NO_THROW(zvWinEventLogSystemTarget(entry));
}

} // namespace

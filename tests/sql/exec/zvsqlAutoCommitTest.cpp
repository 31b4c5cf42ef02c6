// A statement outside an explicit transaction runs in one of its own, which it commits as it ends: a read's commit
// gives its table back (the shared link) and a write's its exclusive link, so that another session waiting for the
// table goes on; each such commit is counted once in the statistics the system reports (the block cache's
// "Transactions Commited" and the session's commit counter), a read's as a writer's. An explicit transaction that
// read or wrote the table keeps it from the other session until its own commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "zvllConst.h"
#include "zvsdCursor.h"
#include "zvsdSimpleLock.h"
#include "zvsqlEngineFixture.h"
#include "zvsqlPreparedRows.h"
#include "zvsrBufferManager.h"
#include "zvsrServerEngine.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableCursor.h"

namespace {

using Rows = std::vector<std::string>;

// One prepared statement of a database, executed with 32-bit integer parameters; its rows read as "v|v".
class TzvAutoClient {
public:
  TzvAutoClient(TzvAbstractDatabase* aDatabase, const TzvString& aSql) {
    EXPECT_EQ(aDatabase->StatementAlloc(fStatement, 10000), 0);
    TzvMemoryStream stream;
    EXPECT_EQ(fStatement->Prepare(TzvStatementType::stQuery, aSql, &stream), 0);
  }
  ~TzvAutoClient() { fStatement->Close(); }
  TzvAutoClient(const TzvAutoClient&) = delete;
  TzvAutoClient& operator=(const TzvAutoClient&) = delete;

  // Executes; the result code, the rows in aRows when given (the cursor is closed).
  TzvResult Exec(std::initializer_list<int32_t> aParams, Rows* aRows = nullptr) {
    if (aParams.size() > 0) {
      EXPECT_EQ(fStatement->SetParams(zvSqlInt32Params(aParams), nullptr), 0);
    }
    TzvMemoryStream stream;
    TzvAbstractCursor* cursor = nullptr;
    const TzvResult code = fStatement->Exec(cursor, TzvOpenMode::omReadOnly, &stream);
    if (cursor != nullptr) {
      if (aRows != nullptr) *aRows = zvSqlRowTexts(cursor);
      cursor->Close();
    }
    return code;
  }
  Rows Query(std::initializer_list<int32_t> aParams) {
    Rows rows;
    EXPECT_EQ(Exec(aParams, &rows), 0);
    return rows;
  }

private:
  TzvAbstractStatement* fStatement = nullptr;
};

class SqlAutoCommitTest : public SqlEngineFixture {
public:
  void BeforeEngineStart() override {
    SqlEngineFixture::BeforeEngineStart();
    TzvServerEngineOptions options = Engine->Options();
    options.Include(TzvServerEngineOption::seoKeepSessionStats);
    Engine->SetOptions(options);
  }
  void SetUp() override {
    SqlEngineFixture::SetUp();
    zvSetTimeout(0, true);
    TzvAutoClient make(Db, u"CREATE TABLE cust (id INTEGER PRIMARY KEY, name VARCHAR(20), score INTEGER)");
    ASSERT_EQ(make.Exec({}), 0);
    TzvAutoClient fill(Db, u"INSERT INTO cust VALUES (1, 'a', 10), (2, 'b', 20), (3, 'c', 30)");
    ASSERT_EQ(fill.Exec({}), 0);
    // A cursor of the session's own on the table, only to look at the table's links.
    ASSERT_EQ(Db->CursorOpen(fLooker, u"cust", TzvString(), TzvOpenMode::omReadOnly, TzvShareMode::smShared, 1000,
                             TzvString(), -1, false, {}, 0, nullptr),
              0);
    auto* cursor = dynamic_cast<TzvServerTableCursor*>(fLooker);
    ASSERT_NE(cursor, nullptr);
    Root = cursor->Table()->Root();
  }
  void TearDown() override {
    if (fLooker != nullptr) fLooker->Free();
    SqlEngineFixture::TearDown();
  }

  // Waits (at most 20 s) until a request of another session waits for the table.
  bool AwaitPending() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Root->srtPendingCount() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Root->srtPendingCount() > 0;
  }
  // The commits the block cache and aSession's statistics counted so far.
  int64_t CacheCommits() const { return Engine->BufferManager()->TransCommitCount(); }
  static int64_t SessionCommits(TzvServerSession* aSession) {
    return aSession->Lock()->Stats()->Update()[TzvSessionStatsCounter::sscTransCommit];
  }

  TzvServerRootTable* Root = nullptr;

private:
  TzvAbstractCursor* fLooker = nullptr;
};

} // namespace

// Statements outside a transaction leave no link on the table behind them and count one commit each, a read's as a
// writer's, both in the block cache's count and in the session's own; the other session's counter stays.
TEST_F(SqlAutoCommitTest, EachStatementCommitsOnceAndLeavesTheTableFree) {
  TzvServerSession* otherSession = NewSession();
  TzvServerDatabase* other = OpenDb(otherSession);
  TzvAutoClient select(Db, u"SELECT name, score FROM cust WHERE id = ?");
  TzvAutoClient update(Db, u"UPDATE cust SET score = ? WHERE id = ?");
  TzvAutoClient remove(Db, u"DELETE FROM cust WHERE id = ?");
  TzvAutoClient otherSelect(other, u"SELECT name, score FROM cust WHERE id = ?");
  ASSERT_NE(SessionCommits(Session), 0) << "the set-up's statements were not counted";
  // A select's first execution also makes the result table it keeps (a commit of its own): counted from the second.
  EXPECT_EQ(select.Query({1}), Rows{"a|10"});
  EXPECT_EQ(otherSelect.Query({1}), Rows{"a|10"});
  const int64_t othersBefore = SessionCommits(otherSession);

  struct TStep {
    const char* What;
    std::function<void()> Run;
  };
  const std::vector<TStep> steps = {
      {"a point select", [&] { EXPECT_EQ(select.Query({2}), Rows{"b|20"}); }},
      {"a point select finding nothing", [&] { EXPECT_EQ(select.Query({9}), Rows{}); }},
      {"an update by key",
       [&] {
         EXPECT_EQ(update.Exec({21, 2}), 0);
       }},
      {"the select after it", [&] { EXPECT_EQ(select.Query({2}), Rows{"b|21"}); }},
      {"a delete by key", [&] { EXPECT_EQ(remove.Exec({3}), 0); }},
      {"the select of the deleted row", [&] { EXPECT_EQ(select.Query({3}), Rows{}); }},
  };
  for (const TStep& step : steps) {
    const int64_t cache = CacheCommits();
    const int64_t mine = SessionCommits(Session);
    step.Run();
    EXPECT_EQ(CacheCommits(), cache + 1) << step.What;
    EXPECT_EQ(SessionCommits(Session), mine + 1) << step.What;
    EXPECT_EQ(Root->srtGrantedCount(), 0) << step.What << " left a link on the table";
    EXPECT_EQ(Root->srtPendingCount(), 0) << step.What;
    // The other session reads the committed state at once.
    EXPECT_EQ(otherSelect.Query({1}), Rows{"a|10"}) << step.What;
  }
  EXPECT_EQ(SessionCommits(otherSession), othersBefore + static_cast<int64_t>(steps.size()));
}

// An explicit transaction that has read the table holds it with a shared link: the other session's statement that
// writes the table waits for it and goes on when the reading transaction commits (it wrote nothing), then the
// writing transaction holds the table exclusively and the other session's read waits for its commit and sees what it
// wrote. The other session's statements, each in a transaction of its own, leave no link behind.
TEST_F(SqlAutoCommitTest, TheOtherSessionWaitsForTheTransactionsLinkAndGoesOnAtItsCommit) {
  TzvServerSession* otherSession = NewSession();
  // Long enough not to give up the wait under load; the first session's commit ends it.
  TzvServerDatabase* other = OpenDb(otherSession, "db", 60000);
  TzvAutoClient select(Db, u"SELECT name, score FROM cust WHERE id = ?");
  TzvAutoClient update(Db, u"UPDATE cust SET score = ? WHERE id = ?");

  // A read-only transaction: the other session's update waits for its shared link.
  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  EXPECT_EQ(select.Query({1}), Rows{"a|10"});
  EXPECT_EQ(Root->srtGrantedCount(), 1);
  const int64_t commits = SessionCommits(Session);
  std::future<TzvResult> write = std::async(std::launch::async, [&] {
    TzvAutoClient otherUpdate(other, u"UPDATE cust SET score = ? WHERE id = ?");
    return otherUpdate.Exec({11, 1});
  });
  ASSERT_TRUE(AwaitPending()) << "the other session's update did not wait for the reading transaction";
  ASSERT_EQ(write.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_EQ(Db->TransactionCommit(), 0);
  ASSERT_EQ(write.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(write.get(), 0);
  EXPECT_EQ(SessionCommits(Session), commits + 1) << "a transaction that wrote nothing is counted as a commit";
  EXPECT_EQ(Root->srtGrantedCount(), 0);
  EXPECT_EQ(select.Query({1}), Rows{"a|11"});

  // A writing transaction: the other session's point select waits for its exclusive link, then reads its row.
  ASSERT_EQ(Db->TransactionStart(false, false), 0);
  EXPECT_EQ(update.Exec({12, 1}), 0);
  std::future<Rows> read = std::async(std::launch::async, [&] {
    TzvAutoClient otherSelect(other, u"SELECT name, score FROM cust WHERE id = ?");
    return otherSelect.Query({1});
  });
  ASSERT_TRUE(AwaitPending()) << "the other session's read did not wait for the writing transaction";
  ASSERT_EQ(read.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_EQ(Db->TransactionCommit(), 0);
  ASSERT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(read.get(), Rows{"a|12"});
  EXPECT_EQ(Root->srtGrantedCount(), 0);
  EXPECT_EQ(Root->srtPendingCount(), 0);
}

// A session's statements, each in a transaction of its own, between explicit transactions that end every way (written
// and committed, written and rolled back, nested levels, a snapshot, marked corrupted and rolled back) and statements
// that fail (a duplicate key, a lock time-out behind the other session's transaction): each statement after them
// starts clean (it reads the committed rows, an earlier failure is not its own), counts one commit and leaves no
// transaction and no link behind. Keys inserted in order in a transaction that rolls back leave no trace in the
// in-order inserts of the statements after it.
TEST_F(SqlAutoCommitTest, StatementsAfterTransactionsEndedEveryWayStartClean) {
  TzvServerSession* otherSession = NewSession();
  TzvServerDatabase* other = OpenDb(otherSession, "db", 60000);
  TzvAutoClient select(Db, u"SELECT name, score FROM cust WHERE id = ?");
  TzvAutoClient update(Db, u"UPDATE cust SET score = ? WHERE id = ?");
  TzvAutoClient insert(Db, u"INSERT INTO cust VALUES (?, 'n', ?)");
  TzvAutoClient summary(Db, u"SELECT COUNT(*), SUM(id), SUM(score) FROM cust WHERE id >= ?");
  TzvAutoClient removeNew(Db, u"DELETE FROM cust WHERE id >= ?");
  TzvAutoClient otherUpdate(other, u"UPDATE cust SET score = ? WHERE id = ?");
  EXPECT_EQ(select.Query({1}), Rows{"a|10"});
  EXPECT_EQ(summary.Query({100}), Rows{"0|NULL|NULL"});
  int32_t score1 = 10, score2 = 20;
  const auto insertInOrder = [&](int32_t aScore) {
    for (int32_t id = 100; id < 400; ++id) ASSERT_EQ(insert.Exec({id, aScore}), 0) << id;
  };
  struct TStep {
    const char* What;
    std::function<void()> Run;
  };
  const std::vector<TStep> steps = {
      {"a transaction that wrote and committed",
       [&] {
         ASSERT_EQ(Db->TransactionStart(false, false), 0);
         ASSERT_EQ(update.Exec({11, 1}), 0);
         ASSERT_EQ(Db->TransactionCommit(), 0);
         score1 = 11;
       }},
      {"a transaction that wrote and rolled back",
       [&] {
         ASSERT_EQ(Db->TransactionStart(false, false), 0);
         ASSERT_EQ(update.Exec({500, 1}), 0);
         ASSERT_EQ(Db->TransactionRollback(), 0);
       }},
      {"nested levels, the inner rolled back and the outer committed",
       [&] {
         ASSERT_EQ(Db->TransactionStart(false, false), 0);
         ASSERT_EQ(update.Exec({12, 1}), 0);
         ASSERT_EQ(Db->TransactionStart(false, false), 0);
         ASSERT_EQ(update.Exec({501, 2}), 0);
         ASSERT_EQ(Db->TransactionRollback(), 0);
         ASSERT_EQ(Db->TransactionCommit(), 0);
         score1 = 12;
       }},
      {"a snapshot", [&] {
         // Its own statement: a select run inside a transaction does not keep its result, and the next run outside
         // would make its kept table anew (a commit of its own).
         TzvAutoClient snapshotSelect(Db, u"SELECT name, score FROM cust WHERE id = ?");
         ASSERT_EQ(Db->TransactionStart(false, true), 0);
         EXPECT_EQ(snapshotSelect.Query({2}), Rows{"b|20"});
         ASSERT_EQ(Db->TransactionCommit(), 0);
       }},
      {"a transaction marked corrupted and rolled back",
       [&] {
         ASSERT_EQ(Db->TransactionStart(false, false), 0);
         ASSERT_EQ(update.Exec({502, 1}), 0);
         ASSERT_EQ(Db->TransactionCorrupted(), 0);
         EXPECT_EQ(Db->TransactionCommit(), zvrcTransactionCorrupt);
         ASSERT_EQ(Db->TransactionRollback(), 0);
       }},
      {"a statement failing on a duplicate key", [&] { EXPECT_EQ(insert.Exec({2, 503}), zvrcKeyViolation); }},
      {"a statement timed out behind the other session's transaction",
       [&] {
         ASSERT_EQ(other->TransactionStart(false, false), 0);
         ASSERT_EQ(otherUpdate.Exec({21, 2}), 0);
         EXPECT_EQ(update.Exec({504, 2}), zvrcLockTimeout);
         ASSERT_EQ(other->TransactionCommit(), 0);
         score2 = 21;
       }},
      {"keys inserted in order by a transaction that rolled back",
       [&] {
         ASSERT_EQ(Db->TransactionStart(false, false), 0);
         insertInOrder(7);
         ASSERT_EQ(Db->TransactionRollback(), 0);
         insertInOrder(1);
         EXPECT_EQ(summary.Query({100}), Rows{"300|74850|300"});
         EXPECT_EQ(removeNew.Exec({100}), 0);
       }},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.What);
    step.Run();
    int32_t level = -1;
    EXPECT_EQ(Db->TransactionGetLevel(level), zvrcNoTransactionInProgress);
    const int64_t cache = CacheCommits();
    const int64_t mine = SessionCommits(Session);
    EXPECT_EQ(select.Query({1}), Rows{"a|" + std::to_string(score1)});
    EXPECT_EQ(CacheCommits(), cache + 1);
    EXPECT_EQ(SessionCommits(Session), mine + 1);
    EXPECT_EQ(select.Query({2}), Rows{"b|" + std::to_string(score2)});
    EXPECT_EQ(summary.Query({100}), Rows{"0|NULL|NULL"});
    EXPECT_EQ(Db->TransactionGetLevel(level), zvrcNoTransactionInProgress);
    EXPECT_EQ(Root->srtGrantedCount(), 0);
    EXPECT_EQ(Root->srtPendingCount(), 0);
  }
}

// One session's point selects and the other session's updates of the same row by key, each statement in a
// transaction of its own, from two threads at once: each waits at most for one statement of the other (every
// statement's commit gives the table back), every select reads a value an update committed and never an older one
// than the select before it, and each session counts exactly its own commits.
TEST_F(SqlAutoCommitTest, PointSelectsAndUpdatesOfTwoSessionsTakeTurnsOnTheTable) {
  constexpr int32_t cUpdates = 300;
  TzvServerSession* readerSession = NewSession();
  TzvServerDatabase* reader = OpenDb(readerSession, "db", 60000);
  TzvServerSession* writerSession = NewSession();
  TzvServerDatabase* writer = OpenDb(writerSession, "db", 60000);
  TzvAutoClient select(reader, u"SELECT score FROM cust WHERE id = ?");
  EXPECT_EQ(select.Query({1}), Rows{"10"});
  const int64_t cacheBefore = CacheCommits();
  const int64_t readerBefore = SessionCommits(readerSession);
  const int64_t writerBefore = SessionCommits(writerSession);
  std::atomic<bool> done{false};
  std::future<int32_t> updates = std::async(std::launch::async, [&] {
    zvSetTimeout(0, true);
    TzvAutoClient update(writer, u"UPDATE cust SET score = ? WHERE id = ?");
    int32_t ok = 0;
    for (int32_t v = 11; v < 11 + cUpdates; ++v) ok += update.Exec({v, 1}) == 0 ? 1 : 0;
    done = true;
    return ok;
  });
  int64_t selects = 0;
  int32_t last = 10;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done && std::chrono::steady_clock::now() < until) {
    Rows rows;
    ASSERT_EQ(select.Exec({1}, &rows), 0);
    ++selects;
    ASSERT_EQ(rows.size(), 1u);
    const int32_t value = std::stoi(rows[0]);
    ASSERT_GE(value, last) << "a select read an older value than the one before it";
    ASSERT_LT(value, 11 + cUpdates);
    last = value;
  }
  ASSERT_EQ(updates.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(updates.get(), cUpdates);
  EXPECT_EQ(select.Query({1}), Rows{std::to_string(10 + cUpdates)});
  ++selects;
  EXPECT_EQ(SessionCommits(readerSession), readerBefore + selects);
  EXPECT_EQ(SessionCommits(writerSession), writerBefore + cUpdates);
  EXPECT_EQ(CacheCommits(), cacheBefore + selects + cUpdates);
  EXPECT_EQ(Root->srtGrantedCount(), 0);
  EXPECT_EQ(Root->srtPendingCount(), 0);
}

// A session ended in the middle of its transaction, after statements of its own that ended theirs, gives the table
// back as a rollback would: the other session's read that waits for it goes on and reads the row as it was, and no
// link stays on the table.
TEST_F(SqlAutoCommitTest, ASessionEndedInItsTransactionLetsTheWaitingReadGoOn) {
  TzvServerSession* ending = NewSession();
  TzvServerDatabase* endingDb = OpenDb(ending, "db", 60000);
  TzvServerDatabase* reader = OpenDb(NewSession(), "db", 60000);
  {
    TzvAutoClient select(endingDb, u"SELECT score FROM cust WHERE id = ?");
    TzvAutoClient update(endingDb, u"UPDATE cust SET score = ? WHERE id = ?");
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(select.Query({1}), Rows{"10"});
    ASSERT_EQ(endingDb->TransactionStart(false, false), 0);
    ASSERT_EQ(update.Exec({99, 1}), 0);
  }
  std::future<Rows> read = std::async(std::launch::async, [&] {
    zvSetTimeout(0, true);
    TzvAutoClient select(reader, u"SELECT score FROM cust WHERE id = ?");
    return select.Query({1});
  });
  ASSERT_TRUE(AwaitPending()) << "the read did not wait for the other session's transaction";
  Sessions.erase(std::find(Sessions.begin(), Sessions.end(), ending));
  ending->Free();
  ASSERT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(read.get(), Rows{"10"});
  EXPECT_EQ(Root->srtGrantedCount(), 0);
  EXPECT_EQ(Root->srtPendingCount(), 0);
}

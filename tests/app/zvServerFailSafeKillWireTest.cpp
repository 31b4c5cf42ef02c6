// Fail-safe commits over TCP against zvServer as a child (its shipped default: every commit fail-safe), killed with
// SIGKILL while three sessions keep committing single-row inserts into one table (so that their commits meet in
// groups): after a restart every insert a client was told had succeeded is there, with its index entry, and at most
// the one insert each session still had in flight besides. A kill leaves the page cache to the disk, so this proves
// that a success is sent only after the commit's writes, and that the journals of the commits the kill cut short are
// replayed or dropped whole; power cuts are explored by CrashRecoveryTest.
// A long test: some ten seconds under the sanitizers with its two server starts.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zvTestTempFolder.h"
#include "zvllSysUtils.h"
#include "zvsdVariantCoercion.h"
#include "zvsqlLogicWire.h"
#include "zvstMessages.h"
#include "zvtwWireClient.h"
#include "zvtwWireDatabaseRequests.h"
#include "zvtwWireSql.h"

namespace {

constexpr int cKillClients = 3;
constexpr int cKillAfterCommits = 60;
constexpr auto cKillDeadline = std::chrono::seconds(120);

// The ids a session inserted: those it was told had succeeded, and the one in flight when the server went away.
struct TKillSession {
  std::vector<int64_t> Acknowledged;
  int64_t InFlight = -1;
  std::string Error;
};

// The first column of every row of aSql, as integers.
std::vector<int64_t> KillColumn(TzvSqlLogicWireTarget& aTarget, const std::string& aSql) {
  const TzvSqlLogicOutcome read = aTarget.Run(aSql, true);
  EXPECT_EQ(read.Code, 0) << aSql << ": " << read.Error;
  std::vector<int64_t> values;
  for (const auto& row : read.Rows)
    if (!row.empty()) values.push_back(zvVarToInt64(row[0]));
  return values;
}

} // namespace

TEST(ServerFailSafeKill, EveryCommitAClientWasToldOfSurvivesAKill) {
  TzvTestTempFolder temp{"zvFailSafeKill"};
  TzvSqlLogicWireTarget target{ZV_SERVER_PROGRAM, temp.Path(), 60000};
  target.Open("killed");
  ASSERT_NE(target.Database(), 0u) << target.OpenError();
  for (const char* sql : {"CREATE TABLE t (id INT PRIMARY KEY, who INT, note VARCHAR(40))",
                          "CREATE INDEX bywho ON t (who)"}) {
    const TzvSqlLogicOutcome made = target.Run(sql, false);
    ASSERT_EQ(made.Code, 0) << sql << ": " << made.Error;
  }

  std::atomic<int> acknowledged{0};
  std::atomic<bool> stop{false};
  const auto deadline = std::chrono::steady_clock::now() + cKillDeadline;
  std::vector<std::future<TKillSession>> sessions;
  for (int c = 0; c < cKillClients; ++c)
    sessions.push_back(std::async(std::launch::async, [&, c] {
      TKillSession s;
      TzvWireClient client(target.Port(), 10000);
      const uint32_t database = target.Connect(client);
      if (database == 0) {
        s.Error = "session " + std::to_string(c) + " did not connect";
        return s;
      }
      for (int64_t n = 1; !stop.load() && std::chrono::steady_clock::now() < deadline; ++n) {
        const int64_t id = int64_t(c + 1) * 1000000 + n;
        const TzvString sql = u"INSERT INTO t VALUES (" + zvIntToDecStr(static_cast<long long>(id)) + u", " +
                              zvIntToDecStr(static_cast<long long>(c)) + u", 'a row that must survive')";
        s.InFlight = id;
        const TzvWireSqlResult r = zvWireExecSql(client, database, sql);
        if (r.Code != 0) return s; // the server went away
        s.InFlight = -1;
        s.Acknowledged.push_back(id);
        acknowledged.fetch_add(1);
        if (r.Statement != 0) client.Send(zvWireObjectID(zvnmStatementClose, r.Statement));
      }
      if (!stop.load()) s.Error = "the server was not killed in time";
      return s;
    }));
  while (acknowledged.load() < cKillAfterCommits && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GE(acknowledged.load(), cKillAfterCommits) << "the sessions did not commit in time";
  stop = true;
  ASSERT_EQ(::kill(target.ServerPid(), SIGKILL), 0);
  std::vector<TKillSession> results;
  for (auto& s : sessions) {
    ASSERT_EQ(s.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    results.push_back(s.get());
  }

  // The commits kept journals (they were fail-safe): the folder's pooled journal file outlives the kill.
  int journals = 0;
  for (const auto& entry : std::filesystem::directory_iterator(target.DatabaseFolder()))
    if (entry.path().extension() == ".n$2") ++journals;
  EXPECT_GE(journals, 1) << "no journal file: the commits were not fail-safe";

  ASSERT_TRUE(target.Restart([](const std::string&) {})) << target.OpenError();
  const std::vector<int64_t> ids = KillColumn(target, "SELECT id FROM t");
  const std::set<int64_t> present(ids.begin(), ids.end());
  EXPECT_EQ(present.size(), ids.size()) << "an id twice";
  std::size_t expected = 0;
  for (int c = 0; c < cKillClients; ++c) {
    const TKillSession& s = results[std::size_t(c)];
    SCOPED_TRACE("session " + std::to_string(c));
    EXPECT_EQ(s.Error, "");
    expected += s.Acknowledged.size();
    for (int64_t id : s.Acknowledged)
      EXPECT_EQ(present.count(id), 1u) << "the acknowledged insert " << id << " is lost";
    // Beside its acknowledged rows a session may have left only the one it had in flight.
    std::size_t own = 0;
    for (int64_t id : ids)
      if (id / 1000000 == c + 1) ++own;
    EXPECT_LE(own, s.Acknowledged.size() + (s.InFlight >= 0 ? 1u : 0u));
    if (own > s.Acknowledged.size()) {
      EXPECT_EQ(present.count(s.InFlight), 1u);
    }
    // The index agrees with the table.
    EXPECT_EQ(KillColumn(target, "SELECT COUNT(*) FROM t WHERE who = " + std::to_string(c)),
              std::vector<int64_t>{int64_t(own)});
  }
  EXPECT_GE(ids.size(), expected);
  // The table takes commits again after the repair.
  const TzvSqlLogicOutcome again = target.Run("INSERT INTO t VALUES (1, 9, 'after the restart')", false);
  EXPECT_EQ(again.Code, 0) << again.Error;
  target.Close();
}

// ALTER TABLE against zvServer as a child, killed with SIGKILL while the restructure copies the rows: after a restart
// the table reads back whole in its old structure, its index answers, and the same ALTER TABLE then succeeds.
// The table must be large enough for the copy to take a while, since the kill must land inside the copy: 2^13 rows
// came to copy in under 50 ms under the sanitizers once bulk changes stopped copying every block, and the kill then
// came after the copy; 2^15 rows and a kill 10 ms into the copy leave it well inside.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "zvTestTempFolder.h"
#include "zvsdVariantCoercion.h"
#include "zvsqlLogicWire.h"

namespace {

constexpr int cAlterCrashDoublings = 15; // 2^15 rows
constexpr int64_t cAlterCrashRows = int64_t(1) << cAlterCrashDoublings;
constexpr const char* cAlterCrashStatement = "ALTER TABLE big ADD extra VARCHAR(30) DEFAULT 'added'";

// The first column of the only row as an integer; -1 when the statement failed or gave no row.
int64_t AlterCrashNumber(TzvSqlLogicWireTarget& aTarget, const std::string& aSql) {
  const TzvSqlLogicOutcome read = aTarget.Run(aSql, true);
  EXPECT_EQ(read.Code, 0) << aSql << ": " << read.Error;
  if (read.Code != 0 || read.Rows.size() != 1 || read.Rows[0].empty()) return -1;
  return zvVarToInt64(read.Rows[0][0]);
}

// The swap record a restructure writes into the database folder while it works.
constexpr const char* cAlterCrashSwapRecord = "$REST.zvswap";

// The size of file aName in aFolder; -1 when there is none.
int64_t AlterCrashFileSize(const std::string& aFolder, const std::string& aName) {
  std::error_code error;
  const auto size = std::filesystem::file_size(std::filesystem::path(aFolder) / aName, error);
  return error ? -1 : static_cast<int64_t>(size);
}

// Builds "big" (id primary key, name, n indexed by "byn") with 2^cAlterCrashDoublings rows, n equal to id.
void AlterCrashBuild(TzvSqlLogicWireTarget& aTarget, const std::string& aTable) {
  for (const std::string& sql :
       {"CREATE TABLE " + aTable + " (id INT PRIMARY KEY, name VARCHAR(20), n INT)",
        "CREATE INDEX byn ON " + aTable + " (n)",
        "INSERT INTO " + aTable + " VALUES (1, 'a row of the table', 1)"}) {
    const TzvSqlLogicOutcome made = aTarget.Run(sql, false);
    ASSERT_EQ(made.Code, 0) << sql << ": " << made.Error;
  }
  for (int k = 0; k < cAlterCrashDoublings; ++k) {
    const std::string step = std::to_string(int64_t(1) << k);
    const std::string sql =
        "INSERT INTO " + aTable + " SELECT id + " + step + ", name, n + " + step + " FROM " + aTable;
    const TzvSqlLogicOutcome made = aTarget.Run(sql, false);
    ASSERT_EQ(made.Code, 0) << sql << ": " << made.Error;
  }
}

} // namespace

TEST(ServerAlterTableCrash, ARestructureKilledMidCopyLeavesTheOldTableWhole) {
  TzvTestTempFolder temp{"zvAlterCrash"};
  TzvSqlLogicWireTarget target{ZV_SERVER_PROGRAM, temp.Path(), 120000};
  target.Open("alter");
  ASSERT_NE(target.Database(), 0u) << target.OpenError();
  ASSERT_NO_FATAL_FAILURE(AlterCrashBuild(target, "big"));
  const std::string folder = target.DatabaseFolder();

  std::future<TzvSqlLogicOutcome> altered =
      std::async(std::launch::async, [&target] { return target.Run(cAlterCrashStatement, false); });
  // The copy runs once the restructure has written its swap record naming the work table, and ends before the record
  // is written again for the swap: the kill comes a moment after the first record appeared.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int64_t recordSize = -1;
  while (recordSize < 0 && std::chrono::steady_clock::now() < deadline &&
         altered.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    recordSize = AlterCrashFileSize(folder, cAlterCrashSwapRecord);
  ASSERT_GE(recordSize, 0) << "no swap record appeared";
  altered.wait_for(std::chrono::milliseconds(10));
  ASSERT_EQ(::kill(target.ServerPid(), SIGKILL), 0);
  ASSERT_EQ(altered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const TzvSqlLogicOutcome killed = altered.get();
  EXPECT_NE(killed.Code, 0) << "the killed restructure reported success";
  // Still the first record, and the old table in its place: the kill came before the copy was done.
  ASSERT_EQ(AlterCrashFileSize(folder, cAlterCrashSwapRecord), recordSize) << "the kill came after the copy";

  ASSERT_TRUE(target.Restart([](const std::string&) {})) << target.OpenError();
  // The old structure, every row, and the index answering a range.
  EXPECT_EQ(AlterCrashNumber(target, "SELECT COUNT(*) FROM \"#FIELDS\" WHERE TABLE_NAME = 'big'"), 3);
  EXPECT_EQ(AlterCrashNumber(target, "SELECT COUNT(*) FROM \"#INDICES\" WHERE TABLE_NAME = 'big' AND INDEX_NAME = "
                                     "'byn'"),
            1);
  EXPECT_EQ(AlterCrashNumber(target, "SELECT COUNT(*) FROM big"), cAlterCrashRows);
  EXPECT_EQ(AlterCrashNumber(target, "SELECT SUM(id) FROM big"), cAlterCrashRows * (cAlterCrashRows + 1) / 2);
  EXPECT_EQ(AlterCrashNumber(target, "SELECT COUNT(*) FROM big WHERE n BETWEEN 1000 AND 1099"), 100);
  EXPECT_EQ(AlterCrashNumber(target, "SELECT COUNT(*) FROM big WHERE name = 'a row of the table'"), cAlterCrashRows);
  // The same change now goes through.
  const TzvSqlLogicOutcome again = target.Run(cAlterCrashStatement, false);
  ASSERT_EQ(again.Code, 0) << again.Error;
  EXPECT_EQ(AlterCrashNumber(target, "SELECT COUNT(*) FROM big WHERE extra = 'added'"), cAlterCrashRows);
  EXPECT_EQ(AlterCrashNumber(target, "SELECT COUNT(*) FROM big WHERE n BETWEEN 1000 AND 1099"), 100);
  target.Close();
}

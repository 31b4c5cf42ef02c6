// A client process killed inside a write transaction: the kernel closes its socket, the server sees the hang-up on
// the registration's last connection and fails the registration at once, so the session ends, its transaction rolls
// back and its table lock goes. Another client that waits for that lock commits within 2 s of the kill (the
// lost-connection time-out, which a frozen client still waits for, is far longer).
//
// A request waits for a lock as long as its cursor's time-out allows, and the session's lock is held meanwhile: a
// client that stops waiting for the reply before that and sends the session's next request on a new connection is
// refused with 8455 until the abandoned request ends.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "zvllConst.h"
#include "zvstMessages.h"
#include "zvtwWireRoadFixture.h"

#ifndef ZV_WIRE_HANG_UP_CLIENT
#error "ZV_WIRE_HANG_UP_CLIENT names the zvWireHangUpClient program of the build"
#endif

extern char** environ;

namespace {

// The helper client as a child whose standard output is a pipe; killed and reaped on every path.
class TzvHangUpClient {
public:
  bool Start(uint16_t aPort, const std::string& aFolder) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string port = std::to_string(aPort);
    char* argv[] = {const_cast<char*>(ZV_WIRE_HANG_UP_CLIENT), const_cast<char*>(port.c_str()),
                    const_cast<char*>(aFolder.c_str()), const_cast<char*>("Road"), nullptr};
    const int rc = posix_spawn(&fPid, ZV_WIRE_HANG_UP_CLIENT, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    fOut = fds[0];
    return rc == 0;
  }
  // Waits (at most aMs) for the line "holding".
  bool WaitHolding(int aMs) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
    while (text.find("holding\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fOut, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[64];
      const ssize_t n = read(fOut, buffer, sizeof buffer);
      if (n <= 0) return false;
      text.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  void Kill() {
    if (fPid <= 0) return;
    kill(fPid, SIGKILL);
    int status = 0;
    waitpid(fPid, &status, 0);
    fPid = 0;
  }
  ~TzvHangUpClient() {
    Kill();
    if (fOut >= 0) close(fOut);
  }

private:
  pid_t fPid = 0;
  int fOut = -1;
};

} // namespace

class zvtwWireHangUpTest : public TzvWireRoadFixture {
protected:
  // The server, the road table and the victim holding it in a write transaction.
  void StartWithVictim(TzvHangUpClient& aVictim) {
    ASSERT_NO_FATAL_FAILURE(StartServer(false));
    ASSERT_NO_FATAL_FAILURE(BuildRoadTable(DatabaseFolder()));
    ASSERT_TRUE(aVictim.Start(Server.Port(), DatabaseFolder()));
    ASSERT_TRUE(aVictim.WaitHolding(20000)) << "the client did not take the table";
  }

  // Logs aClient in, opens the road with a cursor whose time-out (the longest wait for a lock) is aCursorTimeout ms,
  // and starts a transaction.
  void OpenRoadInTransaction(TzvWireClient& aClient, uint32_t aCursorTimeout, TzvBaseID& aDatabase,
                             TzvBaseID& aCursor) {
    ASSERT_EQ(0, aClient.LogIn());
    ASSERT_NO_FATAL_FAILURE(OpenRoad(aClient, DatabaseFolder(), aDatabase, aCursor));
    ASSERT_EQ(0u, aClient.Send(zvWireObjectTimeout(zvnmCursorSetTimeout, aCursor, aCursorTimeout)).Code);
    ASSERT_EQ(0u, aClient.Send(zvWireDatabaseTransactionStart(aDatabase)).Code);
  }
};

TEST_F(zvtwWireHangUpTest, AClientKilledInsideAWriteTransactionLetsAnotherClientCommitWithinTwoSeconds) {
  TzvHangUpClient victim;
  ASSERT_NO_FATAL_FAILURE(StartWithVictim(victim));

  TzvWireClient client(Server.Port());
  TzvBaseID db = 0, cursor = 0;
  // While the victim lives its transaction holds the table: an insert waits out the cursor's time-out (1 s), well
  // inside the client's reply deadline (10 s). With both at 10 s the client sometimes gave up first and its rollback
  // met the insert still running (8455).
  ASSERT_NO_FATAL_FAILURE(OpenRoadInTransaction(client, 1000, db, cursor));
  EXPECT_NE(0u, client.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, cursor, Record(1, u"one"))).Code);
  ASSERT_EQ(0u, client.Send(zvWireDatabaseID(zvnmDatabaseTransactionRollback, db)).Code);

  victim.Kill();
  const auto killed = std::chrono::steady_clock::now();
  uint32_t code = 1;
  while (code != 0 && std::chrono::steady_clock::now() - killed < std::chrono::seconds(2)) {
    ASSERT_EQ(0u, client.Send(zvWireDatabaseTransactionStart(db)).Code);
    code = client.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, cursor, Record(1, u"one"))).Code;
    if (code == 0) code = client.Send(zvWireDatabaseID(zvnmDatabaseTransactionCommit, db)).Code;
    if (code != 0) client.Send(zvWireDatabaseID(zvnmDatabaseTransactionRollback, db));
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  EXPECT_EQ(0u, code) << "no commit within 2 s of the kill";
  EXPECT_LT(took.count(), 2000);
  ASSERT_NO_FATAL_FAILURE(ExpectByKey(client, cursor, {1}));
  client.LogOut();
}

// The client's reply deadline (2 s) is shorter than the insert's wait for the victim's table (the cursor's time-out,
// 6 s): the client gives the insert up and sends the rollback on a new connection while the insert still waits in
// the server, holding the session. The rollback is refused with 8455 then, and only then: once the insert's wait has
// ended, the same rollback ends the transaction.
TEST_F(zvtwWireHangUpTest, ARollbackIsRefusedAsInUseOnlyWhileAnAbandonedRequestStillRuns) {
  constexpr int cReplyDeadline = 2000;
  constexpr int cLockWait = 6000;
  TzvHangUpClient victim;
  ASSERT_NO_FATAL_FAILURE(StartWithVictim(victim));

  TzvWireClient client(Server.Port(), cReplyDeadline);
  TzvBaseID db = 0, cursor = 0;
  ASSERT_NO_FATAL_FAILURE(OpenRoadInTransaction(client, cLockWait, db, cursor));
  const auto sent = std::chrono::steady_clock::now();
  const auto since = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
  };
  EXPECT_EQ(uint32_t(zvrcLostCommunication),
            client.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, cursor, Record(1, u"one"))).Code)
      << "the client stopped waiting for the insert";
  const TzvWireRequest rollback = zvWireDatabaseID(zvnmDatabaseTransactionRollback, db);
  uint32_t code = client.Send(rollback).Code;
  // The insert's wait began after it was sent, so it surely still runs while less than the wait has passed.
  if (since() < cLockWait - 500) {
    EXPECT_EQ(uint32_t(zvrcSystemReentered), code) << "the insert still runs";
  }
  while (code == uint32_t(zvrcSystemReentered) && since() < cLockWait + 20000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    code = client.Send(rollback).Code;
  }
  EXPECT_EQ(0u, code);
  EXPECT_GE(since(), cLockWait - 100) << "refused only while the insert waited";
  EXPECT_EQ(uint32_t(zvrcNoTransactionInProgress), client.Send(rollback).Code) << "the rollback ended the transaction";
  client.LogOut();
}

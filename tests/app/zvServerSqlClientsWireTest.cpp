// Several clients at once over TCP against zvServer as a child: each runs its own prepared SELECT again and again and
// reads the result in record batches of many shapes (one record at a time, a few, more than there are, no limit, a
// small byte cut-off, with bookmarks, backwards), while other connections die half-way through a message or in the
// middle of a request. Every client must get exactly its own rows in every round, and the server must go on serving
// them and new clients. About 10-20 s under the sanitizers on a loaded machine (server start, the data, 8 clients).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zvTestTempFolder.h"
#include "zvllEndian.h"
#include "zvptBasePooledTransport.h"
#include "zvsdBatchStream.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvllThread.h"
#include "zvsqlLogicWire.h"
#include "zvstMessages.h"
#include "zvtwWireClient.h"
#include "zvtwWireCursorRequests.h"
#include "zvtwWireDatabaseRequests.h"
#include "zvtwWireSql.h"

namespace {

using TzvClientsClock = std::chrono::steady_clock;

constexpr int32_t zvscRows = 1000;
constexpr uint8_t zvscBookmarks = 0x02;  // gboBookmarks
constexpr uint8_t zvscBackwards = 0x04;  // gboBackwards
constexpr uint8_t zvscSetToBegin = 0x10; // gboSetToBeginOrEnd (the end when backwards)

// How a client reads its result: byte cut-off (-1: none), record limit (below 1: none), option bits.
struct TzvBatchShape {
  const char* Name;
  int32_t Cutoff;
  int32_t MaxRecords;
  uint8_t Options;
};

const TzvBatchShape zvscShapes[] = {
    {"one record per batch", -1, 1, 0},
    {"seven per batch", -1, 7, 0},
    {"a thousand per batch", -1, 1000, 0},
    {"no limit", -1, 0, 0},
    {"a 64-byte cut-off", 64, 1000, 0},
    {"bookmarks behind every record, limited", -1, 5, zvscBookmarks},
    {"bookmarks behind every record, a thousand", -1, 1000, zvscBookmarks},
    {"backwards", -1, 3, zvscBackwards},
};

// The ids of one batch stream (901's reply data) appended to aIds, each checked against its other column (v = 7 *
// id); whether the batch is the result's last in aLast. False with a message when the stream is malformed or a v is
// wrong.
bool zvscBatchIds(const std::vector<uint8_t>& aBatch, TzvDataDictionary& aDictionary, std::vector<int32_t>& aIds,
                  bool& aLast, std::string& aError) {
  TzvFieldsDescriptor* fields = aDictionary.FieldsDescriptor();
  if (aBatch.size() < zvcBatchHeaderSize) {
    aError = "a batch of " + std::to_string(aBatch.size()) + " bytes";
    return false;
  }
  const uint32_t last = zvReadUInt32LE(aBatch.data());
  const uint32_t count = zvReadUInt32LE(aBatch.data() + 4);
  size_t at = zvcBatchHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 4 > aBatch.size()) {
      aError = "a batch entry runs past the reply";
      return false;
    }
    const uint32_t size = zvReadUInt32LE(aBatch.data() + at) & zvcBatchSizeMask;
    if (size < uint32_t(fields->RecordLength()) || at + 4 + size > aBatch.size()) {
      aError = "a batch entry of " + std::to_string(size) + " bytes";
      return false;
    }
    const uint8_t* record = aBatch.data() + at + 4;
    const int64_t id = fields->GetFieldAsVariant(record, 0).AsInt64();
    const int64_t v = fields->GetFieldAsVariant(record, 1).AsInt64();
    if (v != 7 * id) {
      aError = "row " + std::to_string(id) + " carries v " + std::to_string(v);
      return false;
    }
    aIds.push_back(static_cast<int32_t>(id));
    at += 4 + size;
  }
  if (at != aBatch.size()) {
    aError = "bytes left behind the batch's entries";
    return false;
  }
  aLast = count == 0 || last != 0;
  return true;
}

// The ids of one read of a result cursor to its end (or its beginning, backwards) in batches of aShape, each id
// checked against its other column (v = 7 * id); a wrong v or a failed read gives an empty list and a message.
// aFromStart false: the read goes on from where an earlier batch left the cursor.
std::vector<int32_t> zvscReadIds(TzvWireClient& aClient, TzvBaseID aCursor, TzvDataDictionary& aDictionary,
                                 const TzvBatchShape& aShape, std::string& aError, bool aFromStart = true) {
  std::vector<int32_t> ids;
  for (uint8_t options = uint8_t(aShape.Options | (aFromStart ? zvscSetToBegin : 0));; options = aShape.Options) {
    const TzvWireReply batch =
        aClient.Send(zvWireCursorRecordGetBatch2(aCursor, aShape.Cutoff, aShape.MaxRecords, options));
    if (batch.Code != 0) {
      aError = "batch read answered " + std::to_string(batch.Code);
      return {};
    }
    bool last = false;
    if (!zvscBatchIds(batch.Data, aDictionary, ids, last, aError)) return {};
    if (last) break;
  }
  return ids;
}

// The sockets this process has open now (descriptor numbers).
std::set<int> zvscOpenSockets() {
  std::set<int> sockets;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      const int fd = std::atoi(entry->d_name);
      char target[64] = {};
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      if (fd > 2 && readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target).rfind("socket:", 0) == 0)
        sockets.insert(fd);
    }
    closedir(dir);
  }
  return sockets;
}

// The one value of a one-row, one-column query as a decimal text (cursor and statement closed after), or what went
// wrong.
std::string zvscOneValue(TzvWireClient& aClient, uint32_t aDatabase, const TzvString& aSql) {
  TzvWireSqlResult rows = zvWireExecSql(aClient, aDatabase, aSql);
  if (rows.Code != 0) return "answered " + std::to_string(rows.Code) + ": " + rows.Error;
  const auto read = zvWireReadRows(aClient, rows.Cursor, *rows.Dictionary);
  aClient.Send(zvWireCursorClose(rows.Cursor));
  aClient.Send(zvWireObjectID(zvnmStatementClose, rows.Statement));
  if (read.size() != 1 || read[0].size() != 1) return std::to_string(read.size()) + " rows";
  return std::to_string(read[0][0].AsInt64());
}

// A loopback connection to aPort that writes aBytes and closes: a peer that dies half-way through a message.
void zvscWriteAndHangUp(uint16_t aPort, const std::vector<uint8_t>& aBytes) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(aPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && !aBytes.empty())
    (void)send(fd, aBytes.data(), aBytes.size(), MSG_NOSIGNAL);
  close(fd);
}

class TzvServerSqlClientsWireTest : public ::testing::Test {
protected:
  void SetUp() override {
    Target.Open("clients");
    ASSERT_NE(Target.Database(), 0u) << Target.OpenError();
    TzvSqlLogicTable digits{"n10", {{"d", "I"}}, {}, {}};
    for (int32_t i = 0; i < 10; ++i) digits.Rows.push_back({std::to_string(i)});
    ASSERT_EQ(Target.BuildTable(digits), "");
    Script(u"CREATE TABLE t (id INTEGER, v INTEGER, s VARCHAR(60)); "
           u"INSERT INTO t SELECT x.d * 100 + y.d * 10 + z.d, 7 * (x.d * 100 + y.d * 10 + z.d), 'row' "
           u"FROM n10 x, n10 y, n10 z; CREATE UNIQUE INDEX t_id ON t (id); CREATE TABLE u (k INTEGER)");
  }
  void TearDown() override { Target.Close(); }

  void Script(const TzvString& aSql) {
    TzvWireSqlResult result = zvWireExecSql(*Target.Client(), Target.Database(), aSql, {}, 3, 120000);
    ASSERT_EQ(result.Code, 0u) << zvStringToUtf8(aSql) << ": " << result.Error;
    Target.Client()->Send(zvWireObjectID(zvnmStatementClose, result.Statement));
  }

  TzvTestTempFolder Temp{"zvSqlClientsWire"};
  TzvSqlLogicWireTarget Target{ZV_SERVER_PROGRAM, Temp.Path(), 30000};
};

} // namespace

TEST_F(TzvServerSqlClientsWireTest, EachOfEightClientsGetsItsOwnRowsInEveryBatchShapeWhilePeersDie) {
  // A client that dies in the middle of a request: its session holds an open transaction with an inserted row, and
  // its last request (a statement that runs until its 2 s deadline) is written straight to its socket, and its
  // sockets are then shut down without the reply being read.
  TzvWireClient dying(Target.Port(), 30000);
  const std::set<int> before = zvscOpenSockets();
  const uint32_t dyingDatabase = Target.Connect(dying);
  ASSERT_NE(dyingDatabase, 0u);
  // Its connections: the new sockets connected to the server's port.
  std::vector<int> added;
  for (int fd : zvscOpenSockets()) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (before.count(fd) == 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == Target.Port())
      added.push_back(fd);
  }
  ASSERT_FALSE(added.empty()) << "the dying client has no connection";
  ASSERT_EQ(dying.Send(zvWireDatabaseTransactionStart(dyingDatabase)).Code, 0u);
  {
    TzvWireSqlResult inserted =
        zvWireExecSql(dying, dyingDatabase, u"INSERT INTO u VALUES (-1)", {}, 3);
    ASSERT_EQ(inserted.Code, 0u) << inserted.Error;
  }
  const TzvWireReply allocated = dying.Send(zvWireDatabaseTimeout(zvnmDatabaseStatementAlloc, dyingDatabase, 30000));
  ASSERT_EQ(allocated.Code, 0u);
  ASSERT_GE(allocated.Data.size(), 4u);
  const TzvBaseID slowStatement = zvReadUInt32LE(allocated.Data.data());
  ASSERT_EQ(dying.Send(zvWireStatementPrepare(slowStatement, -1,
                                              u"#T 2000; SELECT COUNT(*) FROM t a, t b, t c WHERE a.v + b.v = c.v"))
                .Code,
            0u);

  // Eight clients, each with its own key range (1 to 200 rows) and its own statement prepared once.
  constexpr int32_t kClients = 8;
  constexpr int32_t kRounds = 24;
  std::atomic<int32_t> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int32_t> roundsDone{0};
  std::vector<std::string> errors(kClients);
  std::vector<std::thread> clients;
  for (int32_t c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const int32_t first = 100 * c + c;
      const int32_t count = c == 0 ? 1 : 25 * c;
      std::string& error = errors[static_cast<size_t>(c)];
      TzvWireClient client(Target.Port(), 30000);
      const uint32_t database = Target.Connect(client);
      TzvWireSqlResult prepared;
      if (database == 0) {
        error = "log-in failed";
      } else {
        prepared = zvWireExecSql(client, database,
                                 u"SELECT id, v FROM t WHERE id >= " + zvUtf8ToString(std::to_string(first)) +
                                     u" AND id < " + zvUtf8ToString(std::to_string(first + count)) + u" ORDER BY id");
        if (prepared.Code != 0 || prepared.Cursor == 0) error = "the first execution failed: " + prepared.Error;
      }
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      TzvBaseID cursor = prepared.Cursor;
      for (int32_t round = 0; round < kRounds && error.empty(); ++round) {
        if (round != 0) {
          const TzvWireReply r = client.Send(zvWireStatementExec(prepared.Statement, 0));
          cursor = r.Code == 0 && r.Data.size() >= 4 ? zvReadUInt32LE(r.Data.data()) : 0;
          if (cursor == 0) {
            error = "execution " + std::to_string(round) + " answered " + std::to_string(r.Code);
            break;
          }
        }
        const TzvBatchShape& shape = zvscShapes[static_cast<size_t>(round + c) % std::size(zvscShapes)];
        std::vector<int32_t> ids = zvscReadIds(client, cursor, *prepared.Dictionary, shape, error);
        if (shape.Options & zvscBackwards) std::reverse(ids.begin(), ids.end());
        std::vector<int32_t> expected;
        for (int32_t id = first; id < first + count; ++id) expected.push_back(id);
        if (error.empty() && ids != expected)
          error = std::string(shape.Name) + ": " + std::to_string(ids.size()) + " rows from " +
                  (ids.empty() ? std::string("none") : std::to_string(ids.front())) + " in round " +
                  std::to_string(round);
        if (error.empty()) error = client.Send(zvWireCursorClose(cursor)).Code == 0 ? "" : "the close failed";
        if (!error.empty()) error = std::string(shape.Name) + ": " + error;
        roundsDone.fetch_add(1);
      }
      if (prepared.Statement != 0) client.Send(zvWireObjectID(zvnmStatementClose, prepared.Statement));
      if (database != 0) client.Send(zvWireDatabaseClose(database));
      client.LogOut();
    });
  }
  const auto deadline = TzvClientsClock::now() + std::chrono::seconds(60);
  while (ready.load() < kClients && TzvClientsClock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  go.store(true);

  // While they run: the dying client's last request, then its socket shut down; peers that hang up inside a header,
  // inside a body and right after a whole unregistered message.
  const int dyingSocket = added.front();
  const TzvWireRequest exec = zvWireStatementExec(slowStatement, 0);
  const std::vector<uint8_t> message = zvBuildWireMessage(
      2, dying.RegistrationID(), dying.Session(), zvtpNormal, exec.MsgID, zvmtRequest, 0, 0, 0, exec.Body.data(),
      static_cast<int32_t>(exec.Body.size()));
  ASSERT_EQ(send(dyingSocket, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  for (int fd : added)
    shutdown(fd, SHUT_RDWR);
  for (int32_t i = 0; i < 20; ++i) {
    zvscWriteAndHangUp(Target.Port(), std::vector<uint8_t>(message.begin(), message.begin() + 10));
    zvscWriteAndHangUp(Target.Port(), std::vector<uint8_t>(message.begin(), message.end() - 3));
    zvscWriteAndHangUp(Target.Port(), message);
  }
  for (std::thread& t : clients) t.join(); // each bounded by its client's reply deadline
  for (int32_t c = 0; c < kClients; ++c) EXPECT_EQ(errors[static_cast<size_t>(c)], "") << "client " << c;
  EXPECT_EQ(roundsDone.load(), kClients * kRounds);

  // The dying client's transaction is rolled back once its request ended: a new client can write its table within the
  // statement's deadline and a margin, and finds none of its rows.
  TzvWireClient later(Target.Port(), 30000);
  const uint32_t laterDatabase = Target.Connect(later);
  ASSERT_NE(laterDatabase, 0u);
  uint32_t code = 1;
  std::string error;
  const auto until = TzvClientsClock::now() + std::chrono::seconds(20);
  while (code != 0 && TzvClientsClock::now() < until) {
    TzvWireSqlResult written = zvWireExecSql(later, laterDatabase, u"#T 1000; INSERT INTO u VALUES (1)", {}, 3);
    code = written.Code;
    error = written.Error;
    if (written.Statement != 0) later.Send(zvWireObjectID(zvnmStatementClose, written.Statement));
  }
  EXPECT_EQ(code, 0u) << error;
  EXPECT_EQ(zvscOneValue(later, laterDatabase, u"SELECT COUNT(*) FROM u WHERE k < 0"), "0");
  later.Send(zvWireDatabaseClose(laterDatabase));
  later.LogOut();
}

// Result cursors closed with the client's next request (SendLater: the close and that request in one write, the
// close served first): six clients, each reusing its own prepared SELECT. Per round a client reads its result whole or
// only its first record, keeps the close, and the close goes out ahead of the next execution; its reply comes with the
// execution's. Every few rounds a close of a cursor already closed goes along and must come back 9990 while the
// execution ahead of which it went still answers its own rows (a failing close is reported, not swallowed, and
// changes nothing else); and a kept close followed by a read of the same cursor shows the order (the close answers 0,
// the read 9990). Before they start, peers write a close, parameters, an execution, a read naming the closed cursor
// (the execution's result) and another execution in one segment and hang up. About 10 s
// under the sanitizers (server start, the data, six clients).
TEST_F(TzvServerSqlClientsWireTest, ClosesSentAheadOfTheNextRequestKeepEachClientsRowsAndReportTheirFailures) {
  constexpr int32_t kClients = 6;
  constexpr int32_t kRounds = 30;
  std::atomic<int32_t> roundsDone{0};
  std::atomic<int32_t> failedClosesSeen{0};
  std::vector<std::string> errors(kClients);
  // Peers that write a close and two executions of their session in one segment on their own connection and are gone
  // before any reply is read (done before the clients start, so that their sockets are told apart; the server may
  // still be serving them when the clients begin).
  for (int32_t i = 0; i < 4; ++i) {
    TzvWireClient peer(Target.Port(), 30000);
    const std::set<int> before = zvscOpenSockets();
    const uint32_t database = Target.Connect(peer);
    ASSERT_NE(database, 0u);
    int own = -1;
    for (int fd : zvscOpenSockets()) {
      sockaddr_in address{};
      socklen_t length = sizeof address;
      if (before.count(fd) == 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
          address.sin_family == AF_INET && ntohs(address.sin_port) == Target.Port())
        own = fd;
    }
    ASSERT_GE(own, 0);
    // A statement with a parameter (its result kept), executed once; its cursor closed with the segment.
    const TzvWireReply allocated = peer.Send(zvWireDatabaseTimeout(zvnmDatabaseStatementAlloc, database, 10000));
    ASSERT_EQ(allocated.Code, 0u);
    ASSERT_GE(allocated.Data.size(), 4u);
    const TzvBaseID statement = zvReadUInt32LE(allocated.Data.data());
    ASSERT_EQ(peer.Send(zvWireStatementPrepare(statement, -1, u"SELECT id FROM t WHERE id < ?")).Code, 0u);
    ASSERT_EQ(peer.Send(zvWireStatementSetInt32Params(statement, {50})).Code, 0u);
    const TzvWireReply first = peer.Send(zvWireStatementExec(statement, 0));
    ASSERT_EQ(first.Code, 0u);
    ASSERT_GE(first.Data.size(), 4u);
    const TzvBaseID cursor = zvReadUInt32LE(first.Data.data());
    std::vector<uint8_t> segment;
    // A read naming the closed result's handle behind the execution, which hands that handle out again (as a client
    // guessing the next result writes it), and an execution while that result is open.
    for (const TzvWireRequest& q :
         {zvWireCursorClose(cursor), zvWireStatementSetInt32Params(statement, {40}), zvWireStatementExec(statement, 0),
          zvWireCursorRecordGetBatch2(cursor, -1, 1, zvscSetToBegin), zvWireStatementExec(statement, 0)}) {
      const std::vector<uint8_t> m =
          zvBuildWireMessage(2, peer.RegistrationID(), peer.Session(), zvtpNormal, q.MsgID, zvmtRequest, 0, 0, 0,
                             q.Body.data(), static_cast<int32_t>(q.Body.size()));
      segment.insert(segment.end(), m.begin(), m.end());
    }
    ASSERT_EQ(send(own, segment.data(), segment.size(), MSG_NOSIGNAL), static_cast<ssize_t>(segment.size()));
    shutdown(own, SHUT_RDWR);
    peer.Disconnect();
  }

  std::vector<std::thread> clients;
  for (int32_t c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const int32_t first = 150 * c + 3;
      const int32_t count = 1 + 20 * c;
      std::string& error = errors[static_cast<size_t>(c)];
      TzvWireClient client(Target.Port(), 30000);
      const uint32_t database = Target.Connect(client);
      if (database == 0) {
        error = "log-in failed";
        return;
      }
      TzvWireSqlResult prepared =
          zvWireExecSql(client, database,
                        u"SELECT id, v FROM t WHERE id >= " + zvUtf8ToString(std::to_string(first)) + u" AND id < " +
                            zvUtf8ToString(std::to_string(first + count)) + u" ORDER BY id");
      if (prepared.Code != 0 || prepared.Cursor == 0) {
        error = "the first execution failed: " + prepared.Error;
        return;
      }
      std::vector<int32_t> expected;
      for (int32_t id = first; id < first + count; ++id) expected.push_back(id);
      TzvBaseID cursor = prepared.Cursor;
      TzvBaseID closedBefore = 0; // a cursor of an earlier round, closed already
      size_t closesAhead = 0;     // closes kept for the next request
      for (int32_t round = 0; round < kRounds && error.empty(); ++round) {
        if (round != 0) {
          const bool doubleClose = round % 5 == 0 && closedBefore != 0;
          if (doubleClose) client.SendLater(zvWireCursorClose(closedBefore));
          const size_t kept = client.Waiting();
          const TzvWireReply r = client.Send(zvWireStatementExec(prepared.Statement, 0));
          if (r.Ahead.size() != kept || kept != closesAhead + (doubleClose ? 1 : 0)) {
            error = "round " + std::to_string(round) + ": " + std::to_string(r.Ahead.size()) + " replies ahead";
            break;
          }
          for (size_t i = 0; i < r.Ahead.size(); ++i) {
            const bool failing = doubleClose && i + 1 == r.Ahead.size();
            if (r.Ahead[i].Calls != 1 || r.Ahead[i].MsgID != zvnmCursorClose ||
                r.Ahead[i].Code != (failing ? uint32_t(zvrcInvalidHandle) : 0u))
              error = "round " + std::to_string(round) + ": a close ahead answered " +
                      std::to_string(r.Ahead[i].Code);
            if (failing && r.Ahead[i].Code == uint32_t(zvrcInvalidHandle)) failedClosesSeen.fetch_add(1);
          }
          closedBefore = cursor;
          cursor = r.Code == 0 && r.Data.size() >= 4 ? zvReadUInt32LE(r.Data.data()) : 0;
          if (cursor == 0) error = "execution " + std::to_string(round) + " answered " + std::to_string(r.Code);
          if (!error.empty()) break;
        }
        if (round % 3 == 1) {
          // Only the first record, then closed.
          const TzvBatchShape one{"the first record only", -1, 1, 0};
          const TzvWireReply batch = client.Send(zvWireCursorRecordGetBatch2(cursor, -1, 1, zvscSetToBegin));
          if (batch.Code != 0 || batch.Data.size() < zvcBatchHeaderSize || zvReadUInt32LE(batch.Data.data() + 4) != 1)
            error = std::string(one.Name) + ": answered " + std::to_string(batch.Code);
          else if (prepared.Dictionary->FieldsDescriptor()
                       ->GetFieldAsVariant(batch.Data.data() + zvcBatchHeaderSize + 4, 0)
                       .AsInt64() != first)
            error = std::string(one.Name) + ": not the first row";
        } else {
          const TzvBatchShape& shape = zvscShapes[static_cast<size_t>(round + c) % std::size(zvscShapes)];
          std::vector<int32_t> ids = zvscReadIds(client, cursor, *prepared.Dictionary, shape, error);
          if (shape.Options & zvscBackwards) std::reverse(ids.begin(), ids.end());
          if (error.empty() && ids != expected)
            error = std::string(shape.Name) + ": " + std::to_string(ids.size()) + " rows in round " +
                    std::to_string(round);
        }
        if (!error.empty()) break;
        if (round % 7 == 3) {
          // The kept close is served before a read of the same cursor, which must then find no cursor.
          client.SendLater(zvWireCursorClose(cursor));
          const TzvWireReply read = client.Send(zvWireCursorRecordGetBatch2(cursor, -1, 1, zvscSetToBegin));
          if (read.Ahead.size() != 1 || read.Ahead[0].Code != 0 || read.Code != uint32_t(zvrcInvalidHandle))
            error = "a read behind its cursor's close answered " + std::to_string(read.Code);
          closesAhead = 0;
          // The next round's execution must not close it again: it stands for a closed one now.
          closedBefore = cursor;
          cursor = 0;
        } else {
          client.SendLater(zvWireCursorClose(cursor));
          closesAhead = 1;
        }
        roundsDone.fetch_add(1);
      }
      // The last kept close goes out alone.
      const std::vector<TzvWireReply> flushed = client.Flush();
      if (error.empty() && (flushed.size() != closesAhead ||
                            std::any_of(flushed.begin(), flushed.end(), [](const TzvWireReply& r) { return r.Code; })))
        error = "the flushed close failed";
      client.Send(zvWireObjectID(zvnmStatementClose, prepared.Statement));
      client.Send(zvWireDatabaseClose(database));
      client.LogOut();
    });
  }
  for (std::thread& t : clients) t.join(); // each bounded by its client's reply deadline
  for (int32_t c = 0; c < kClients; ++c) EXPECT_EQ(errors[static_cast<size_t>(c)], "") << "client " << c;
  EXPECT_EQ(roundsDone.load(), kClients * kRounds);
  EXPECT_GT(failedClosesSeen.load(), 0);

  // The server goes on serving a new client.
  TzvWireClient later(Target.Port(), 30000);
  const uint32_t laterDatabase = Target.Connect(later);
  ASSERT_NE(laterDatabase, 0u);
  TzvWireSqlResult rows = zvWireExecSql(later, laterDatabase, u"SELECT COUNT(*) FROM t");
  ASSERT_EQ(rows.Code, 0u) << rows.Error;
  const auto counted = zvWireReadRows(later, rows.Cursor, *rows.Dictionary);
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0][0].AsInt64(), zvscRows);
  later.SendLater(zvWireCursorClose(rows.Cursor));
  later.LogOut(); // flushes the kept close first
  EXPECT_EQ(later.Waiting(), 0u);
}

namespace {

// An Int32 parameter value in its stored form (for zvWireStatementSetInt32Bytes).
std::vector<uint8_t> zvscInt32(int32_t aValue) {
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &aValue, 4);
  return bytes;
}

} // namespace

// A change's parameters written together with its execution (SendLater: 1027 and 1026 in one write, served in order):
// four clients, each with its own prepared UPDATE of its own rows, set a value and a key and execute in one exchange.
// Every fourth round the set carries a good value and a key the server cannot take, so the set fails half-way with the
// value set and the key of the round before still in place: the execution behind it must run nothing and answer the
// set's failure (before, it changed the previous round's row to the new value), a second execution alone is refused
// the same way, and the next good set executes again. Another client's statement is never held up by one in doubt.
// A successful prepare ends the doubt as well. Afterwards every row holds exactly the value its client last set for
// it, read by another session. About 10 s under the sanitizers (server start, the data, four clients).
TEST_F(TzvServerSqlClientsWireTest, ParametersWrittenWithTheirExecutionChangeOnlyTheirRowAndAFailedSetRunsNothing) {
  constexpr int32_t kClients = 4;
  constexpr int32_t kRowsEach = 25;
  constexpr int32_t kRounds = 40;
  Script(u"CREATE TABLE p (id INTEGER, v INTEGER); CREATE UNIQUE INDEX p_id ON p (id); "
         u"INSERT INTO p SELECT x.d * 10 + y.d, 0 FROM n10 x, n10 y");
  std::vector<std::string> errors(kClients);
  std::vector<std::vector<int32_t>> expected(kClients, std::vector<int32_t>(kRowsEach, 0));
  std::atomic<int32_t> refused{0};
  std::vector<std::thread> clients;
  for (int32_t c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::string& error = errors[static_cast<size_t>(c)];
      std::vector<int32_t>& model = expected[static_cast<size_t>(c)];
      TzvWireClient client(Target.Port(), 30000);
      const uint32_t database = Target.Connect(client);
      if (database == 0) {
        error = "log-in failed";
        return;
      }
      const TzvWireReply alloc = client.Send(zvWireDatabaseTimeout(zvnmDatabaseStatementAlloc, database, 30000));
      if (alloc.Code != 0 || alloc.Data.size() < 4) {
        error = "577 answered " + std::to_string(alloc.Code);
        return;
      }
      const TzvBaseID statement = zvReadUInt32LE(alloc.Data.data());
      const TzvString update = u"UPDATE p SET v = ? WHERE id = ?";
      if (const uint32_t code = client.Send(zvWireStatementPrepare(statement, -1, update)).Code) {
        error = "1025 answered " + std::to_string(code);
        return;
      }
      // One exchange: the set ahead of the execution; the rows the execution changed, or -1 with the codes in error.
      const auto setAndExec = [&](const std::vector<std::vector<uint8_t>>& aValues, uint32_t& aSetCode,
                                  uint32_t& aExecCode) -> int32_t {
        client.SendLater(zvWireStatementSetInt32Bytes(statement, aValues));
        const TzvWireReply r = client.Send(zvWireStatementExec(statement, 0));
        aSetCode = r.Ahead.size() == 1 && r.Ahead[0].Calls == 1 ? r.Ahead[0].Code : 0xFFFFFFFFu;
        aExecCode = r.Code;
        return r.Code == 0 && r.Data.size() >= 12 ? zvReadInt32LE(r.Data.data() + 8) : -1;
      };
      int32_t lastKey = -1;
      for (int32_t round = 0; round < kRounds && error.empty(); ++round) {
        const int32_t slot = (round * 7 + c) % kRowsEach;
        const int32_t key = c * kRowsEach + slot;
        const int32_t value = 1000 * (c + 1) + round;
        uint32_t setCode = 0, execCode = 0;
        if (round % 4 == 3 && lastKey >= 0) {
          // The value goes in, the key cannot: the key of the round before stays in place.
          const std::vector<uint8_t> shortKey = {1, 0};
          const int32_t rows = setAndExec({zvscInt32(-value), shortKey}, setCode, execCode);
          if (setCode == 0 || setCode == 0xFFFFFFFFu || execCode != setCode || rows != -1) {
            error = "round " + std::to_string(round) + ": a failed set answered " + std::to_string(setCode) +
                    " and the execution behind it " + std::to_string(execCode);
            break;
          }
          const uint32_t alone = client.Send(zvWireStatementExec(statement, 0)).Code;
          if (alone != setCode) {
            error = "an execution alone after a failed set answered " + std::to_string(alone);
            break;
          }
          refused.fetch_add(1);
          if (round == 19) {
            // A successful prepare ends the doubt: the statement runs again.
            const TzvString none = u"UPDATE p SET v = v WHERE id < 0";
            if (const uint32_t code = client.Send(zvWireStatementPrepare(statement, -1, none)).Code) {
              error = "the second 1025 answered " + std::to_string(code);
              break;
            }
            const TzvWireReply r = client.Send(zvWireStatementExec(statement, 0));
            if (r.Code != 0 || r.Data.size() < 12 || zvReadInt32LE(r.Data.data() + 8) != 0)
              error = "the execution after a new prepare answered " + std::to_string(r.Code);
            else if (const uint32_t code = client.Send(zvWireStatementPrepare(statement, -1, update)).Code)
              error = "the third 1025 answered " + std::to_string(code);
          }
          continue;
        }
        const int32_t rows = setAndExec({zvscInt32(value), zvscInt32(key)}, setCode, execCode);
        if (setCode != 0 || rows != 1) {
          error = "round " + std::to_string(round) + ": set " + std::to_string(setCode) + ", execution " +
                  std::to_string(execCode) + ", " + std::to_string(rows) + " rows";
          break;
        }
        model[static_cast<size_t>(slot)] = value;
        lastKey = key;
      }
      client.Send(zvWireObjectID(zvnmStatementClose, statement));
      client.Send(zvWireDatabaseClose(database));
      client.LogOut();
    });
  }
  for (std::thread& t : clients) t.join(); // each bounded by its client's reply deadline
  for (int32_t c = 0; c < kClients; ++c) EXPECT_EQ(errors[static_cast<size_t>(c)], "") << "client " << c;
  EXPECT_EQ(refused.load(), kClients * (kRounds / 4));

  // Every row as its client last set it, read by another session.
  TzvWireClient reader(Target.Port(), 30000);
  const uint32_t database = Target.Connect(reader);
  ASSERT_NE(database, 0u);
  TzvWireSqlResult rows = zvWireExecSql(reader, database, u"SELECT id, v FROM p ORDER BY id");
  ASSERT_EQ(rows.Code, 0u) << rows.Error;
  const auto read = zvWireReadRows(reader, rows.Cursor, *rows.Dictionary);
  ASSERT_EQ(read.size(), static_cast<size_t>(kClients * kRowsEach));
  for (const auto& row : read) {
    const int64_t id = row[0].AsInt64();
    EXPECT_EQ(row[1].AsInt64(), expected[static_cast<size_t>(id / kRowsEach)][static_cast<size_t>(id % kRowsEach)])
        << "row " << id;
  }
  reader.Send(zvWireCursorClose(rows.Cursor));
  reader.LogOut();
}

// Parameter values their data type cannot take (fewer bytes than the type's size, a type the server does not know)
// sent in a set (1027) or an execute-direct (578): each request is refused as invalid, the execution written behind a
// refused set runs nothing (as behind a set the statement itself fails), and the server goes on serving this session
// and another one. Before, such a value raised
// an assertion failure in the conversion, which suspends the whole server (every later request answered 15443).
TEST_F(TzvServerSqlClientsWireTest, ParameterValuesTheirTypeCannotTakeAreRefusedAndTheServerGoesOn) {
  Script(u"CREATE TABLE q (id INTEGER, v INTEGER); INSERT INTO q VALUES (1, 10)");
  const struct {
    const char* Name;
    int32_t DataType;
    std::vector<uint8_t> Data;
  } cases[] = {
      {"an Int32 of two bytes", static_cast<int32_t>(TzvFieldType::zvtInt32), {1, 0}},
      {"an Int64 of four bytes", static_cast<int32_t>(TzvFieldType::zvtInt64), {1, 0, 0, 0}},
      {"a GUID of three bytes", static_cast<int32_t>(TzvFieldType::zvtGuid), {1, 2, 3}},
      {"a data type the server does not know", 200, {1, 0, 0, 0}},
  };
  TzvWireClient& client = *Target.Client();
  const TzvBaseID database = Target.Database();
  const TzvWireReply alloc = client.Send(zvWireDatabaseTimeout(zvnmDatabaseStatementAlloc, database, 30000));
  ASSERT_EQ(alloc.Code, 0u);
  ASSERT_GE(alloc.Data.size(), 4u);
  const TzvBaseID statement = zvReadUInt32LE(alloc.Data.data());
  ASSERT_EQ(client.Send(zvWireStatementPrepare(statement, -1, u"UPDATE q SET v = v + 1 WHERE id = ?")).Code, 0u);
  // A good set first: the refused ones below must not let the execution run with it.
  client.SendLater(zvWireStatementSetInt32Bytes(statement, {zvscInt32(1)}));
  TzvWireReply r = client.Send(zvWireStatementExec(statement, 0));
  ASSERT_EQ(r.Code, 0u);
  ASSERT_EQ(r.Ahead.size(), 1u);
  EXPECT_EQ(r.Ahead[0].Code, 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TzvWireTyped t;
    t.Integer(static_cast<int32_t>(statement)).Integer(1).Integer(2);
    t.String(u":1").Integer(static_cast<int32_t>(TzvParamType::zvptInput)).Integer(c.DataType);
    t.Integer(static_cast<int32_t>(c.Data.size()));
    t.Writer().WriteListBegin();
    t.Writer().Write(c.Data.data(), static_cast<int32_t>(c.Data.size()));
    t.Writer().WriteListEnd();
    client.SendLater({zvnmStatementSetParams, t.Bytes()});
    r = client.Send(zvWireStatementExec(statement, 0));
    ASSERT_EQ(r.Ahead.size(), 1u);
    EXPECT_EQ(r.Ahead[0].Code, uint32_t(zvrcInvalidParameter));
    EXPECT_EQ(r.Code, uint32_t(zvrcInvalidParameter));
    const TzvWireReply direct = client.Send(zvWireDatabaseStatementExecDirect(
        database, u"UPDATE q SET v = v + 100 WHERE id = ?", {{u":1", 1, c.DataType, c.Data}}, 2));
    EXPECT_NE(direct.Code, 0u);
    EXPECT_NE(direct.Code, uint32_t(zvrcTransactionCorrupt));
  }
  // A set the statement itself fails (a value for a statement without parameters): the execution behind it runs
  // nothing and answers the set's code, until the statement is prepared again.
  ASSERT_EQ(client.Send(zvWireStatementPrepare(statement, -1, u"UPDATE q SET v = v + 1000 WHERE id = 1")).Code, 0u);
  client.SendLater(zvWireStatementSetInt32Bytes(statement, {zvscInt32(1)}));
  r = client.Send(zvWireStatementExec(statement, 0));
  ASSERT_EQ(r.Ahead.size(), 1u);
  EXPECT_NE(r.Ahead[0].Code, 0u);
  EXPECT_EQ(r.Code, r.Ahead[0].Code);
  ASSERT_EQ(client.Send(zvWireStatementPrepare(statement, -1, u"UPDATE q SET v = v + 1000 WHERE id = 2")).Code, 0u);
  r = client.Send(zvWireStatementExec(statement, 0));
  EXPECT_EQ(r.Code, 0u);
  client.Send(zvWireObjectID(zvnmStatementClose, statement));

  // This session and another one go on: the row changed by the one good execution only.
  for (const bool other : {false, true}) {
    SCOPED_TRACE(other ? "another session" : "this session");
    TzvWireClient second(Target.Port(), 30000);
    TzvWireClient& reader = other ? second : client;
    const uint32_t db = other ? Target.Connect(second) : database;
    ASSERT_NE(db, 0u);
    EXPECT_EQ(zvscOneValue(reader, db, u"SELECT v FROM q WHERE id = 1"), "11");
    if (other) second.LogOut();
  }
}

// A text parameter for an INTEGER key the comparison refuses, after Int32 values ran the prepared statement (the text
// binds it again): the client gets the refusal's own code and text with the statement's data block for a SELECT, an
// UPDATE and a DELETE by the key, the statement runs again with an Int32, and the refused changes changed nothing.
TEST_F(TzvServerSqlClientsWireTest, ATextForAnIntegerKeyIsRefusedWithItsOwnErrorAndTheStatementRunsOn) {
  Script(u"CREATE TABLE kw (id INTEGER PRIMARY KEY, v INTEGER); INSERT INTO kw VALUES (1, 10), (2, 20)");
  TzvWireClient& client = *Target.Client();
  const TzvBaseID database = Target.Database();
  // A zero-terminated 8-bit text of the given type code, as a client sends a text parameter.
  const auto setText = [&](TzvBaseID aStatement, const char* aText) {
    TzvWireTyped t;
    t.Integer(static_cast<int32_t>(aStatement)).Integer(1).Integer(2);
    t.String(u":1").Integer(static_cast<int32_t>(TzvParamType::zvptInput));
    t.Integer(static_cast<int32_t>(TzvFieldType::zvtNullString));
    std::vector<uint8_t> bytes(aText, aText + std::strlen(aText) + 1);
    t.Integer(static_cast<int32_t>(bytes.size()));
    t.Writer().WriteListBegin();
    t.Writer().Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    t.Writer().WriteListEnd();
    return TzvWireRequest{zvnmStatementSetParams, t.Bytes()};
  };
  for (const char16_t* sql : {u"SELECT v FROM kw WHERE id = ?", u"UPDATE kw SET v = v + 1 WHERE id = ?",
                              u"DELETE FROM kw WHERE id = ?"}) {
    SCOPED_TRACE(zvStringToUtf8(sql));
    const TzvWireReply alloc = client.Send(zvWireDatabaseTimeout(zvnmDatabaseStatementAlloc, database, 30000));
    ASSERT_EQ(alloc.Code, 0u);
    ASSERT_GE(alloc.Data.size(), 4u);
    const TzvBaseID statement = zvReadUInt32LE(alloc.Data.data());
    ASSERT_EQ(client.Send(zvWireStatementPrepare(statement, -1, sql)).Code, 0u);
    // The SELECT finds row 1; 9 names no row: the changes change nothing in any round.
    const int32_t key = sql[0] == u'S' ? 1 : 9;
    const auto runInt = [&] {
      client.SendLater(zvWireStatementSetInt32Bytes(statement, {zvscInt32(key)}));
      const TzvWireReply r = client.Send(zvWireStatementExec(statement, 0));
      EXPECT_EQ(r.Code, 0u);
      if (r.Code == 0 && r.Data.size() >= 4 && zvReadInt32LE(r.Data.data()) != 0)
        client.Send(zvWireCursorClose(static_cast<TzvBaseID>(zvReadInt32LE(r.Data.data()))));
    };
    for (int round = 0; round < 2; ++round) {
      runInt();
      for (const char* text : {"2", "1"}) {
        client.SendLater(setText(statement, text));
        const TzvWireReply r = client.Send(zvWireStatementExec(statement, 0));
        ASSERT_EQ(r.Ahead.size(), 1u);
        EXPECT_EQ(r.Ahead[0].Code, 0u);
        EXPECT_EQ(r.Code, 15520u);
        const std::string error(r.Data.begin(), r.Data.end());
        EXPECT_NE(error.find("Type mismatch (zvtInt32 <> zvtNullString) when comparing"), std::string::npos) << error;
        EXPECT_NE(error.find("$ExceptionData$"), std::string::npos) << error;
      }
    }
    runInt();
    client.Send(zvWireObjectID(zvnmStatementClose, statement));
  }
  EXPECT_EQ(zvscOneValue(client, database, u"SELECT SUM(v) FROM kw WHERE id IN (1, 2)"), "30");
}

// Executions written behind their parameters in one send, their results read in batches of a shape of the list
// (byte cut-offs and record counts; some results end in the first batch, some need more, some are closed after the
// first): four clients, each with its own prepared range SELECT bound to a new range every round, while a fifth
// session rewrites the rows' text, inserts and deletes rows outside the ranges and commits. Every client gets exactly
// its range in every round. About 10 s under the sanitizers (server start, the data, five clients).
TEST_F(TzvServerSqlClientsWireTest, ExecutionsWithTheirParametersGiveEachClientItsRangeInBatchesWhileAWriterCommits) {
  constexpr int32_t kClients = 4;
  constexpr int32_t kRounds = 40;
  std::atomic<bool> stop{false};
  std::atomic<int32_t> commits{0};
  std::string writerError;
  std::thread writer([&] {
    TzvWireClient client(Target.Port(), 30000);
    const uint32_t database = Target.Connect(client);
    if (database == 0) {
      writerError = "log-in failed";
      return;
    }
    for (int32_t n = 0; !stop.load() && n < 100000 && writerError.empty(); ++n) {
      const std::string k = std::to_string(2000 + n % 7);
      for (const std::string& sql :
           {"UPDATE t SET s = 'w" + std::to_string(n) + "' WHERE id >= " + std::to_string((n * 37) % 900) +
                " AND id < " + std::to_string((n * 37) % 900 + 100),
            "DELETE FROM t WHERE id = " + k, "INSERT INTO t VALUES (" + k + ", 7 * " + k + ", 'x')"}) {
        TzvWireSqlResult r = zvWireExecSql(client, database, zvUtf8ToString(sql), {}, 3, 30000);
        if (r.Code != 0) writerError = sql + ": " + r.Error;
        if (r.Statement != 0) client.Send(zvWireObjectID(zvnmStatementClose, r.Statement));
      }
      commits.fetch_add(1);
    }
    client.LogOut();
  });

  const TzvBatchShape firstShapes[] = {
      {"a 256 KB cut-off, any count", 256 * 1024, -1, 0},
      {"a 300-byte cut-off", 300, -1, 0},
      {"three records", -1, 3, 0},
      {"exactly as many records as the range", -1, 0, 0}, // MaxRecords set per round
      {"bookmarks, five records", -1, 5, zvscBookmarks},
  };
  std::vector<std::string> errors(kClients);
  std::vector<std::thread> clients;
  for (int32_t c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::string& error = errors[static_cast<size_t>(c)];
      TzvWireClient client(Target.Port(), 30000);
      const uint32_t database = Target.Connect(client);
      if (database == 0) {
        error = "log-in failed";
        return;
      }
      // The rows' layout from a statement of the same columns; the client's own statement prepared once.
      TzvWireSqlResult described = zvWireExecSql(client, database, u"SELECT id, v FROM t WHERE id < 0");
      const TzvWireReply alloc = client.Send(zvWireDatabaseTimeout(zvnmDatabaseStatementAlloc, database, 30000));
      const TzvBaseID statement = alloc.Code == 0 && alloc.Data.size() >= 4 ? zvReadUInt32LE(alloc.Data.data()) : 0;
      if (described.Dictionary == nullptr || statement == 0 ||
          client.Send(zvWireStatementPrepare(statement, -1, u"SELECT id, v FROM t WHERE id >= ? AND id < ? ORDER BY id"))
                  .Code != 0) {
        error = "the prepare failed: " + described.Error;
        return;
      }
      client.Send(zvWireCursorClose(described.Cursor));
      client.Send(zvWireObjectID(zvnmStatementClose, described.Statement));
      for (int32_t round = 0; round < kRounds && error.empty(); ++round) {
        const int32_t first = (round * 97 + c * 211) % 990;
        const int32_t count = 1 + (round * 13 + c) % 60;
        TzvBatchShape shape = firstShapes[static_cast<size_t>(round + c) % std::size(firstShapes)];
        if (shape.MaxRecords == 0) shape.MaxRecords = count;
        client.SendLater(zvWireStatementSetInt32Params(statement, {first, first + count}));
        const TzvWireReply r = client.Send(zvWireStatementExec(statement, 0));
        const TzvBaseID cursor = r.Code == 0 && r.Data.size() >= 4 ? zvReadUInt32LE(r.Data.data()) : 0;
        const std::string where = std::string(shape.Name) + ", round " + std::to_string(round) + ": ";
        if (r.Code != 0 || r.Ahead.size() != 1 || r.Ahead[0].Code != 0 || cursor == 0) {
          error = where + "1026 answered " + std::to_string(r.Code);
          break;
        }
        const TzvWireReply batch = client.Send(
            zvWireCursorRecordGetBatch2(cursor, shape.Cutoff, shape.MaxRecords, uint8_t(shape.Options | zvscSetToBegin)));
        std::vector<int32_t> ids;
        bool last = false;
        if (batch.Code != 0 || !zvscBatchIds(batch.Data, *described.Dictionary, ids, last, error)) {
          error = where + "the first batch: " + std::to_string(batch.Code) + " " + error;
          break;
        }
        const bool closeEarly = !last && round % 4 == 3;
        if (!last && !closeEarly) {
          std::vector<int32_t> rest = zvscReadIds(client, cursor, *described.Dictionary, shape, error, false);
          ids.insert(ids.end(), rest.begin(), rest.end());
        }
        std::vector<int32_t> expected;
        for (int32_t id = first; id < std::min(first + count, zvscRows) && (!closeEarly || expected.size() < ids.size());
             ++id)
          expected.push_back(id);
        if (error.empty() && ids != expected)
          error = where + std::to_string(ids.size()) + " rows from " +
                  (ids.empty() ? std::string("none") : std::to_string(ids.front()));
        if (error.empty() && client.Send(zvWireCursorClose(cursor)).Code != 0) error = where + "the close failed";
      }
      client.Send(zvWireObjectID(zvnmStatementClose, statement));
      client.LogOut();
    });
  }
  for (std::thread& t : clients) t.join(); // each bounded by its client's reply deadline
  stop.store(true);
  writer.join();
  for (int32_t c = 0; c < kClients; ++c) EXPECT_EQ(errors[static_cast<size_t>(c)], "") << "client " << c;
  EXPECT_EQ(writerError, "");
  EXPECT_GT(commits.load(), 0);
}


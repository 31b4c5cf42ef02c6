// A wire client that the transports tests kill with SIGKILL inside a write transaction:
//   zvWireHangUpClient <port> <database folder> <table>
// logs in over loopback TCP, opens the database and a cursor on <table> by "ByID", starts a transaction that names the
// cursor (its table's content lock is taken for writing), prints "holding" and waits to be killed (at most a minute).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "zvllSysUtils.h"
#include "zvtwWireClient.h"
#include "zvtwWireDatabaseRequests.h"

namespace {

int Fail(const char* aWhat, uint32_t aCode) {
  std::fprintf(stderr, "zvWireHangUpClient: %s answered %u\n", aWhat, aCode);
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zvWireHangUpClient <port> <database folder> <table>\n");
    return 2;
  }
  TzvWireClient client(static_cast<uint16_t>(std::atoi(argv[1])));
  if (const TzvResult r = client.LogIn(); r != 0) return Fail("the log-in", static_cast<uint32_t>(r));
  TzvWireReply reply = client.Send(zvWireDatabaseOpen2(u"Path", zvUtf8ToString(argv[2])));
  if (reply.Code != 0) return Fail("the database open", reply.Code);
  TzvBaseID database = 0;
  {
    TzvWireTypedReader reader(reply.Data);
    reader.R().ReadBoolean();
    reader.R().ReadInteger();
    database = static_cast<TzvBaseID>(reader.R().ReadInteger());
  }
  reply = client.Send(zvWireCursorOpen4(database, zvUtf8ToString(argv[3]), u"ByID", -1, 0));
  if (reply.Code != 0) return Fail("the cursor open", reply.Code);
  TzvBaseID cursor = 0;
  {
    TzvWireTypedReader reader(reply.Data);
    cursor = static_cast<TzvBaseID>(reader.R().ReadInteger());
  }
  reply = client.Send(zvWireDatabaseTransactionStartWith(database, false, false, {cursor}));
  if (reply.Code != 0) return Fail("the start", reply.Code);
  std::printf("holding\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::minutes(1));
  return 0;
}

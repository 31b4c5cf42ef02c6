// The cost of the command handler's frame: a request served through bchProcess (table dispatch, request view,
// object resolution, the reply through the thread's current transport) against the same engine operation called
// directly. A transport of this file stands as the thread's current transport and takes the replies.
//
// Measured: a database open (289) followed by its close (767), served, against DatabaseOpen and Close on the same
// session; and a record read (801 through bchProcess and the record reply, by a handler of this file standing for
// the cursor messages' own) against RecordGet on the same cursor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "zvBenchFolder.h"
#include "zvBenchPeers.h"
#include "zvStorageRoad.h"
#include "zvchCommandHandler.h"
#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllTransport.h"
#include "zvsrServerEngine.h"
#include "zvsrServerTableCursor.h"
#include "zvstMessages.h"

namespace {

// Takes the replies of the requests served on the calling thread.
class TzvBenchReplyTransport : public TzvBaseDirectTransport {
public:
  TzvBenchReplyTransport() : TzvBaseDirectTransport(nullptr) {}
  TzvString GetName() override { return u"BenchReply"; }
  TzvRef<IzvActiveBroadcast> BeginBroadcast(IzvBroadcastReplyHandler*, uint32_t) override {
    return TzvRef<IzvActiveBroadcast>(new TzvNullActiveBroadcast());
  }
  bool IsConnected() override { return true; }
  int32_t ConnectionCount() override { return 0; }
  TzvResult EstablishConnection(TzvTransportID, const TzvString&, const TzvString&, uint32_t, int32_t, int32_t&,
                                TzvSessionID&) override {
    return zvrcCapabilityNotSupported;
  }
  TzvResult Request(TzvTransportID, TzvSessionID, TzvThreadPriority, TzvMsgID, uint32_t, const void*, int32_t,
                    TzvReplyCallback, void*) override {
    return zvrcCapabilityNotSupported;
  }
  TzvResult Post(TzvTransportID, TzvSessionID, TzvThreadPriority, TzvMsgID, const void*, int32_t, uint32_t) override {
    return zvrcCapabilityNotSupported;
  }
  TzvResult Broadcast(TzvMsgID, TzvThreadPriority, const void*, int32_t, uint32_t) override { return 0; }
  TzvResult TerminateConnection(TzvTransportID, TzvSessionID, uint32_t) override { return 0; }
  void btReply(TzvMsgID, uint32_t aErrorCode, const void* aReplyData, int32_t aReplyDataLen) override {
    LastCode = aErrorCode;
    LastData.assign(static_cast<const uint8_t*>(aReplyData),
                    static_cast<const uint8_t*>(aReplyData) + (aReplyData != nullptr ? aReplyDataLen : 0));
  }
  uint32_t LastCode = 0;
  std::vector<uint8_t> LastData;
};

// A started engine with one data folder, a command handler and one logged-in session.
struct TzvBenchServer {
  TzvBenchServer() : Folder("zvBenchProtocol") {
    zvRoadProcessStart();
    zvstMessagesStart();
    std::filesystem::create_directories(Folder.Path() + "data/db");
    Engine = new TzvServerEngine(nullptr);
    Engine->SetMaxRAM(64);
    Engine->SetTempStoreSize(0);
    Engine->SetTempStorePath(zvUtf8ToString(Folder.Path()));
    Engine->SetDataFolders(zvUtf8ToString(Folder.Path() + "data"));
    Handler = new TzvServerCommandHandler();
    Handler->SetServerEngine(Engine);
    Handler->SetActive(true);
    Transport = new TzvBenchReplyTransport();
    int32_t version = 0;
    Handler->bchAddSession(Transport, u"bench", u"", u"bench", 10000, 47500, SessionID, version);
    TzvAbstractSession::LookupByID(SessionID, Session);
  }
  ~TzvBenchServer() {
    Handler->bchRemoveSession(Transport, SessionID);
    Handler->SetActive(false);
    Handler->Free();
    Engine->SetActive(false);
    Engine->Free();
    Transport->Free();
    zvstMessagesStop();
  }

  // Serves one request on this thread; answers the result code.
  uint32_t Serve(TzvMsgID aMsgID, const std::vector<uint8_t>& aBody) {
    TzvDataMessage m;
    m.dmMsg = aMsgID;
    m.dmSource = Transport;
    m.dmSessionID = SessionID;
    m.dmData = aBody.data();
    m.dmDataLen = static_cast<intptr_t>(aBody.size());
    Transport->btSetCurrentTransport();
    Handler->bchProcess(&m);
    TzvBaseTransport::ClearCurrentTransport();
    return Transport->LastCode;
  }

  std::string DbPath() const { return Folder.Path() + "data/db"; }

  TzvBenchFolder Folder;
  TzvServerEngine* Engine = nullptr;
  TzvServerCommandHandler* Handler = nullptr;
  TzvBenchReplyTransport* Transport = nullptr;
  TzvSessionID SessionID = 0;
  TzvAbstractSession* Session = nullptr;
};

TzvBenchServer& zvBenchServer() {
  static TzvBenchServer* server = new TzvBenchServer();
  return *server;
}

std::vector<uint8_t> zvBenchOpenBody(const std::string& aPath) {
  std::vector<uint8_t> b(518, 0);
  b[0] = 4;
  std::memcpy(b.data() + 1, "Path", 4);
  b[256] = static_cast<uint8_t>(aPath.size());
  std::memcpy(b.data() + 257, aPath.data(), aPath.size());
  b[512] = static_cast<uint8_t>(TzvOpenMode::omReadWrite);
  b[513] = static_cast<uint8_t>(TzvShareMode::smShared);
  zvWriteUInt32LE(b.data() + 514, 1000);
  return b;
}

void BM_ServedDatabaseOpenClose(benchmark::State& state) {
  TzvBenchServer& s = zvBenchServer();
  const std::vector<uint8_t> open = zvBenchOpenBody(s.DbPath());
  std::vector<uint8_t> close(4);
  for (auto _ : state) {
    if (s.Serve(zvnmSessionDatabaseOpen, open) != 0) {
      state.SkipWithError("open failed");
      break;
    }
    std::memcpy(close.data(), s.Transport->LastData.data(), 4);
    if (s.Serve(zvnmDatabaseClose, close) != 0) {
      state.SkipWithError("close failed");
      break;
    }
  }
}
BENCHMARK(BM_ServedDatabaseOpenClose);

void BM_DirectDatabaseOpenClose(benchmark::State& state) {
  TzvBenchServer& s = zvBenchServer();
  const TzvString path = zvUtf8ToString(s.DbPath());
  for (auto _ : state) {
    TzvAbstractDatabase* db = nullptr;
    if (s.Session->DatabaseOpen(db, u"Path", path, nullptr, TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000) !=
        0) {
      state.SkipWithError("open failed");
      break;
    }
    db->Close();
  }
}
BENCHMARK(BM_DirectDatabaseOpenClose);

ZV_BENCH_PEER(BM_ServedDatabaseOpenClose, BM_DirectDatabaseOpenClose);

// ---- the record read ----------------------------------------------------------------------------------------------

// Serves 801 as the cursor messages do: the record reply frame around the cursor's RecordGet of the current record
// (plain reply, the record as data, the client's cache information checked).
class TzvBenchRecordHandler : public TzvServerCommandHandler {
public:
  TzvBenchRecordHandler();
  void ServeRecordGet(TzvDataMessage* aMessage) {
    TzvRecordReply reply;
    InitRecordReply(reply, this);
    TzvRequestView view(aMessage);
    const TzvBaseID cursorID = view.BaseID(0);
    const uint32_t recordSize = view.Cardinal(4);
    SetupRecordReply(reply, 0, recordSize, 0, 0, false);
    if (RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursorID) == 0) {
      TzvRequestView::CheckRecordSize(recordSize, reply.rrCursor->RecordLength());
      reply.rrResult = reply.rrCursor->RecordGet(TzvLockType::zvltNoLock, reply.DataPtr());
      if (!CheckCacheInvalid(reply, reply.rrMainCacheInfo))
        CheckRecordCache(reply, reply.rrMainCacheInfo, nullptr, 0);
    }
    SendRecordReply(reply, aMessage->dmMsg);
  }
};

const TzvMessageHandlerEntry cBenchRecordEntries[] = {
    {zvnmCursorRecordGet, zvMessageHandler(&TzvBenchRecordHandler::ServeRecordGet)}};
const TzvMessageHandlerClass cBenchRecordHandlerClass{cBenchRecordEntries, &TzvServerCommandHandler::schHandlerClass};

TzvBenchRecordHandler::TzvBenchRecordHandler() : TzvServerCommandHandler(nullptr, cBenchRecordHandlerClass) {}

// The road's table with a thousand records and its cursor on the first one, served by the handler above.
struct TzvBenchRecordServer {
  TzvBenchRecordServer() : Folder("zvBenchProtocolRecord"), Road(Folder.Path()) {
    Road.CreateTable();
    Road.Begin();
    for (int32_t i = 1; i <= 1000; ++i)
      Road.Insert({i, u"Name " + zvIntToDecStr(i), i * 10});
    Road.Commit();
    Cursor = Road.Cursor(TzvRoadIndex::riById);
    Record.resize(Cursor->RecordLength());
    Cursor->SetToBegin();
    Cursor->RecordGetNext(TzvLockType::zvltNoLock, Record.data());
    Handler = new TzvBenchRecordHandler();
    Handler->SetServerEngine(Road.Engine());
    Handler->SetActive(true);
    Transport = new TzvBenchReplyTransport();
    Body.resize(8);
    zvWriteUInt32LE(Body.data(), Cursor->RemoteID());
    zvWriteUInt32LE(Body.data() + 4, Cursor->RecordLength());
  }
  ~TzvBenchRecordServer() {
    Handler->SetActive(false);
    Handler->Free();
    Transport->Free();
  }

  uint32_t Serve() {
    TzvDataMessage m;
    m.dmMsg = zvnmCursorRecordGet;
    m.dmSource = Transport;
    m.dmSessionID = Cursor->SessionID();
    m.dmData = Body.data();
    m.dmDataLen = static_cast<intptr_t>(Body.size());
    Transport->btSetCurrentTransport();
    Handler->bchProcess(&m);
    TzvBaseTransport::ClearCurrentTransport();
    return Transport->LastCode;
  }

  TzvBenchFolder Folder;
  TzvStorageRoad Road;
  TzvServerTableCursor* Cursor = nullptr;
  TzvBenchRecordHandler* Handler = nullptr;
  TzvBenchReplyTransport* Transport = nullptr;
  std::vector<uint8_t> Body, Record;
};

TzvBenchRecordServer& zvBenchRecordServer() {
  static TzvBenchRecordServer* server = new TzvBenchRecordServer();
  return *server;
}

void BM_ServedRecordGet(benchmark::State& state) {
  TzvBenchRecordServer& s = zvBenchRecordServer();
  for (auto _ : state) {
    if (s.Serve() != 0) {
      state.SkipWithError("record read failed");
      break;
    }
  }
}
BENCHMARK(BM_ServedRecordGet);

void BM_DirectRecordGet(benchmark::State& state) {
  TzvBenchRecordServer& s = zvBenchRecordServer();
  for (auto _ : state) {
    if (s.Cursor->RecordGet(TzvLockType::zvltNoLock, s.Record.data()) != 0) {
      state.SkipWithError("record read failed");
      break;
    }
    benchmark::DoNotOptimize(s.Record.data());
  }
}
BENCHMARK(BM_DirectRecordGet);

ZV_BENCH_PEER(BM_ServedRecordGet, BM_DirectRecordGet);

} // namespace

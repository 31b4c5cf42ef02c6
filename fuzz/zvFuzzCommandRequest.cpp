// Requests served by the server command handler over a real engine session: a malformed request costs no more than
// a refused reply (any result code); a crash, a sanitizer report, a run-away allocation or an internal failure that
// escapes as a foreign exception is a finding.
//
// Input: two bytes (little-endian) pick a message id of the catalogue followed by the channel-open ids (modulo their
// count); one byte of flags: bit 0 puts the ID of a live database of the session over the first four bytes of the
// body, bit 1 that of a live transaction context, bit 2 that of a live cursor on a table with a BLOB field, bit 4
// that of a live statement prepared with two parameters (bit 3 puts any of them at offset 1 instead, behind the tag
// of a typed Integer) (so that requests reach an engine object); the rest is the request body.
// scripts/fuzz-cursor-seeds.py writes the seeds that reach a live cursor or statement. The two requests that fail
// the session (497, 498) are left out: they would leave every later input at 9990. Each request is served through
// bchProcess with a transport of this file as the thread's current transport, which takes the reply.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>


#include "zvFuzzTarget.h"
#include "zvStorageRoad.h"
#include "zvchChannelOpen.h"
#include "zvchCommandHandler.h"
#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllTransport.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdFieldsDescriptor.h"
#include "zvseAllEngines.h"
#include "zvsdStatement.h"
#include "zvsqlEngine.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerEngine.h"
#include "zvsrServerFolder.h"

namespace {

namespace fs = std::filesystem;

// Takes the replies of the requests served on the calling thread.
class TzvFuzzReplyTransport : public TzvBaseDirectTransport {
public:
  TzvFuzzReplyTransport() : TzvBaseDirectTransport(nullptr) {}
  TzvString GetName() override { return u"FuzzReply"; }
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
    ++Replies;
    LastCode = aErrorCode;
    // Touch every byte of the reply, so that a reply pointing outside its buffer is seen.
    const auto* p = static_cast<const uint8_t*>(aReplyData);
    uint32_t sum = 0;
    for (int32_t i = 0; p != nullptr && i < aReplyDataLen; ++i)
      sum += p[i];
    Checksum += sum;
  }
  int Replies = 0;
  uint32_t LastCode = 0;
  uint32_t Checksum = 0;
};

struct TzvFuzzServer {
  fs::path Root;
  TzvServerEngine* Engine = nullptr;
  TzvSqlEngine* Sql = nullptr;
  TzvServerCommandHandler* Handler = nullptr;
  TzvFuzzReplyTransport* Transport = nullptr;
  TzvSessionID SessionID = 0;
};

TzvFuzzServer& zvFuzzServer() {
  static TzvFuzzServer server;
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef ZV_FUZZ_HAS_LSAN
    // The process-wide pools the start-up fills (the event pool keeps its events in block-pool pages, which the
    // leak checker does not scan) live as long as the process: not leaks of a request.
    __lsan::ScopedDisabler keepPools;
#endif
    zvRoadProcessStart();
    zvstMessagesStart();
    // The dictionary classes and the storage engines, as the server's start-up registers them (tables with BLOB
    // fields are built through them).
    zvsdRegisterDictionaryClasses();
    zvseRegisterAllEngines();
    server.Root = zvFuzzTempRoot("zvFuzzCommandRequest");
    fs::create_directories(server.Root / "data" / "db");
    server.Engine = new TzvServerEngine(nullptr);
    server.Engine->SetMaxRAM(64);
    server.Engine->SetTempStoreSize(0);
    server.Engine->SetTempStorePath(zvUtf8ToString(server.Root.string()));
    server.Engine->SetDataFolders(zvUtf8ToString((server.Root / "data").string()));
    // The SQL engine, so that statements (allocated, executed directly) reach the SQL layer.
    server.Sql = new TzvSqlEngine(nullptr);
    server.Engine->SetSqlEngine(server.Sql);
    server.Handler = new TzvServerCommandHandler();
    server.Handler->SetServerEngine(server.Engine);
    server.Handler->SetActive(true);
    server.Transport = new TzvFuzzReplyTransport();
    int32_t version = 0;
    if (server.Handler->bchAddSession(server.Transport, u"fuzz", u"", u"fuzz", 10000, 47500, server.SessionID,
                                      version) != 0) {
      std::fprintf(stderr, "fuzz session: log-in failed\n");
      std::abort();
    }
  });
  return server;
}

// The live objects below outlive the input that makes them, and making them fills process-wide pools (the buffer
// manager's blocks of a table opened for the first time, the event cache, whose pages the leak checker does not
// scan): what they allocate is not a leak of that input.
#ifdef ZV_FUZZ_HAS_LSAN
#define ZV_FUZZ_LIVE_OBJECT_ALLOCATIONS __lsan::ScopedDisabler liveObject
#else
#define ZV_FUZZ_LIVE_OBJECT_ALLOCATIONS
#endif

// The ID of a live database of the fuzz session (opened again once a request closed it).
TzvBaseID zvFuzzDatabaseID(TzvFuzzServer& aServer) {
  static TzvBaseID id = 0;
  TzvAbstractDatabase* db = nullptr;
  if (id != 0 && TzvAbstractServerObject::LookupByID(aServer.SessionID, id, db) == 0) return id;
  ZV_FUZZ_LIVE_OBJECT_ALLOCATIONS;
  TzvAbstractSession* session = nullptr;
  if (TzvAbstractSession::LookupByID(aServer.SessionID, session) != 0) return 0;
  if (session->DatabaseOpen(db, u"Path", zvUtf8ToString((aServer.Root / "data" / "db").string()), nullptr,
                            TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000) != 0)
    return 0;
  id = db->RemoteID();
  return id;
}

// The ID of a live transaction context of the fuzz session (made again once a request closed it).
TzvBaseID zvFuzzTransContextID(TzvFuzzServer& aServer) {
  static TzvBaseID id = 0;
  TzvAbstractTransContext* context = nullptr;
  if (id != 0 && TzvAbstractServerObject::LookupByID(aServer.SessionID, id, context) == 0) return id;
  ZV_FUZZ_LIVE_OBJECT_ALLOCATIONS;
  TzvAbstractSession* session = nullptr;
  if (TzvAbstractSession::LookupByID(aServer.SessionID, session) != 0) return 0;
  if (session->TransContextCreate(context, 1000) != 0) return 0;
  id = context->RemoteID();
  return id;
}

// The ID of a live cursor of the fuzz session on the table Docs (the road's shape with a BLOB field and an
// auto-increment field), built on first use and opened again once a request closed it.
TzvBaseID zvFuzzCursorID(TzvFuzzServer& aServer) {
  static TzvBaseID id = 0;
  static bool built = false;
  TzvAbstractCursor* cursor = nullptr;
  if (id != 0 && TzvAbstractServerObject::LookupByID(aServer.SessionID, id, cursor) == 0) return id;
  ZV_FUZZ_LIVE_OBJECT_ALLOCATIONS;
  TzvAbstractDatabase* db = nullptr;
  if (TzvAbstractServerObject::LookupByID(aServer.SessionID, zvFuzzDatabaseID(aServer), db) != 0) return 0;
  if (!built) {
    built = true;
    auto dict = TzvStorageRoad::NewDictionary();
    TzvFieldsDescriptor* f = dict->FieldsDescriptor();
    f->AddField(u"Body", u"", TzvFieldType::zvtBlob, 0, 0, false);
    f->AddField(u"Counter", u"", TzvFieldType::zvtAutoInc, 0, 0, false);
    auto* blobs = static_cast<TzvHeapBlobDescriptor*>(dict->AddBlobDescriptor());
    blobs->SetBlobEngine(u"sw5zCbqklxo");
    blobs->AddHeapDescriptor()->AddBlockHeapDescriptor();
    if (static_cast<TzvServerDatabase*>(db)->Folder()->sfTableBuild(false, u"Docs", TzvString(), false, dict.get(),
                                                                   TzvTableScope::tsPersistent) != 0)
      return 0;
  }
  if (db->CursorOpen(cursor, u"Docs", TzvString(), TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000, u"ByID",
                     -1, false, {}, 0, nullptr) != 0)
    return 0;
  id = cursor->RemoteID();
  return id;
}

// The ID of a live statement of the fuzz session, `UPDATE Docs SET Amount = ? WHERE ID = ?` with both parameters
// set: parameter sets, executions and the rest of the statement block reach a prepared statement. Each input gets a
// new one (the one before is closed), so that no input depends on the parameters an earlier one left set or in doubt.
TzvBaseID zvFuzzStatementID(TzvFuzzServer& aServer) {
  static TzvBaseID id = 0;
  TzvAbstractStatement* statement = nullptr;
  if (id != 0 && TzvAbstractServerObject::LookupByID(aServer.SessionID, id, statement) == 0) {
    statement->Close();
    id = 0;
  }
  ZV_FUZZ_LIVE_OBJECT_ALLOCATIONS;
  if (zvFuzzCursorID(aServer) == 0) return 0; // builds the table Docs
  TzvAbstractDatabase* db = nullptr;
  if (TzvAbstractServerObject::LookupByID(aServer.SessionID, zvFuzzDatabaseID(aServer), db) != 0) return 0;
  if (db->StatementAlloc(statement, 1000) != 0) return 0;
  TzvMemoryStream reply;
  // Both parameters set, so that an execution alone runs the statement; a parameter set of the input replaces them.
  TzvSqlParamList params(2);
  for (int32_t i = 0; i < 2; ++i) {
    params[i].piParamType = TzvParamType::zvptInput;
    params[i].piDataType = TzvFieldType::zvtInt32;
    params[i].piData.resize(4);
    zvWriteUInt32LE(params[i].piData.data(), static_cast<uint32_t>(i + 1));
  }
  if (statement->Prepare(TzvStatementType::stQuery, u"UPDATE Docs SET Amount = ? WHERE ID = ?", &reply) != 0 ||
      statement->SetParams(params, &reply) != 0) {
    statement->Close();
    return 0;
  }
  id = statement->RemoteID();
  return id;
}

// The ids a request may carry: the catalogue's, then the channel opens (which have no log name).
const std::vector<TzvMsgID>& zvFuzzRequestIDs() {
  static const std::vector<TzvMsgID> ids = [] {
    std::vector<TzvMsgID> v;
    for (const TzvMessageInfo& m : zvstMessageCatalogue())
      v.push_back(m.miID);
    for (TzvMsgID id : {zvnmSessionChannelOpen, zvnmStatementChannelOpen, zvnmTaskChannelOpen,
                        zvnmTransContextChannelOpen, zvnmCursorChannelOpen, zvnmDatabaseChannelOpen})
      v.push_back(id);
    return v;
  }();
  return ids;
}

} // namespace

ZV_FUZZ_TARGET(CommandRequest) {
  TzvFuzzInput in(aData, aSize);
  if (in.Size() < 3) return;
  const auto& ids = zvFuzzRequestIDs();
  const uint16_t pick = static_cast<uint16_t>(in.Byte() | (in.Byte() << 8));
  const uint8_t flags = in.Byte();
  TzvFuzzServer& server = zvFuzzServer();
  std::vector<uint8_t> body(in.Data(), in.Data() + in.Size());
  const size_t at = (flags & 8) != 0 ? 1 : 0;
  if ((flags & 1) != 0 && body.size() >= at + 4) zvWriteUInt32LE(body.data() + at, zvFuzzDatabaseID(server));
  if ((flags & 2) != 0 && body.size() >= at + 4) zvWriteUInt32LE(body.data() + at, zvFuzzTransContextID(server));
  if ((flags & 4) != 0 && body.size() >= at + 4) zvWriteUInt32LE(body.data() + at, zvFuzzCursorID(server));
  if ((flags & 16) != 0 && body.size() >= at + 4) zvWriteUInt32LE(body.data() + at, zvFuzzStatementID(server));
  const TzvMsgID id = ids[pick % ids.size()];
  if (id == zvnmSessionFailed || id == zvnmSessionFailedPermanent) return;

  TzvDataMessage message;
  message.dmMsg = id;
  message.dmSource = server.Transport;
  message.dmSessionID = server.SessionID;
  message.dmData = body.empty() ? nullptr : body.data();
  message.dmDataLen = static_cast<intptr_t>(body.size());
  server.Transport->btSetCurrentTransport();
  struct TClear {
    ~TClear() { TzvBaseTransport::ClearCurrentTransport(); }
  } clear;
  server.Handler->bchProcess(&message);
}

// The fixture of the protocol tests: a started server engine with one data folder in a temporary folder, a server
// command handler linked to it with a recording log, a listening loopback transport serving the command handler and
// a sending loopback transport through which the tests log in and send requests, as a client would.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "zvTestTempFolder.h"
#include "zvchCommandHandler.h"
#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllLoopbackTransport.h"
#include "zvllTransport.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsrServerEngine.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableHarness.h"
#include "zvsrTestDoubles.h"

// What the client received for one request.
struct TzvProtocolReply {
  int Calls = 0;
  TzvMsgID MsgID = 0;
  uint32_t Code = 0;
  std::vector<uint8_t> Data;
};

inline void zvProtocolRecordReply(TzvMsgID aMsgID, uint32_t aErrorCode, const void* aData, int32_t aLen,
                                  void* aCookie) {
  auto* r = static_cast<TzvProtocolReply*>(aCookie);
  ++r->Calls;
  r->MsgID = aMsgID;
  r->Code = aErrorCode;
  r->Data.assign(static_cast<const uint8_t*>(aData),
                 static_cast<const uint8_t*>(aData) + (aData != nullptr && aLen > 0 ? aLen : 0));
}

// Builds the typed body of a request.
class TzvProtocolBody {
public:
  TzvProtocolBody() : fWriter(new TzvWriter(fStream)) {}
  ~TzvProtocolBody() { delete fWriter; }
  TzvWriter& W() { return *fWriter; }
  std::vector<uint8_t> Bytes() {
    fWriter->FlushBuffer();
    const auto* p = static_cast<const uint8_t*>(fStream.Memory());
    return std::vector<uint8_t>(p, p + fStream.Size());
  }

private:
  TzvMemoryStream fStream;
  TzvWriter* fWriter;
};

class TzvProtocolFixture : public ::testing::Test {
protected:
  void SetUp() override {
    zvstMessagesStart();
    Root = std::filesystem::path(Temp.Path()) / "data";
    std::filesystem::create_directories(Root / "db");
    std::filesystem::create_directories(std::filesystem::path(Temp.Path()) / "outside");
    Log.Reset(new TzvLoopbackLog());
    Engine.Reset(new TzvServerEngine(nullptr));
    Engine->SetMaxRAM(64);
    Engine->SetTempStoreSize(0);
    Engine->SetTempStorePath(zvUtf8ToString(Temp.Path()));
    Engine->SetDataFolders(Str(Root));
    ConfigureEngine(*Engine);
    Handler.Reset(new TzvServerCommandHandler());
    Handler->SetServerEngine(Engine.Get());
    Handler->SetEventLog(Log.Get());
    Server.Reset(new TzvLoopbackTransport());
    Server->SetMode(TzvTransportMode::zvtmListen);
    Server->SetServerName(u"srv");
    Server->SetCommandHandler(Handler.Get());
    Client.Reset(new TzvLoopbackTransport());
    Client->SetServerName(u"srv");
    Client->Peer = Server.Get();
    Server->SetActive(true);
    Client->SetActive(true);
    ASSERT_EQ(TzvState::zvsStarted, Engine->State());
    ASSERT_EQ(TzvState::zvsStarted, Handler->State());
    SessionID = LogIn();
    ASSERT_NE(0u, SessionID);
  }

  void TearDown() override {
    Client.Free();
    Server.Free();
    Handler.Free();
    if (Engine.Get() != nullptr) Engine->SetActive(false);
    Engine.Free();
    Log.Free();
    zvstMessagesStop();
  }

  // Lets a test change the engine before it starts.
  virtual void ConfigureEngine(TzvServerEngine&) {}

  TzvSessionID LogIn(TzvResult* aResult = nullptr) {
    int32_t serverVersion = 0;
    TzvSessionID id = 0;
    const TzvResult r = Client->EstablishConnection(0, u"user", u"secret", 10000, 47500, serverVersion, id);
    if (aResult != nullptr) *aResult = r;
    return id;
  }

  TzvProtocolReply Send(TzvMsgID aMsgID, const std::vector<uint8_t>& aBody, TzvSessionID aSessionID = 0) {
    TzvProtocolReply r;
    Client->Request(0, aSessionID != 0 ? aSessionID : SessionID, 0, aMsgID, 1000, aBody.data(),
                    static_cast<int32_t>(aBody.size()), &zvProtocolRecordReply, &r);
    return r;
  }

  // The packed body of 289.
  static std::vector<uint8_t> OpenBody(const std::string& aAliasType, const std::string& aAlias, uint8_t aOpenMode = 2,
                                       uint8_t aShareMode = 1, uint32_t aTimeout = 1000) {
    std::vector<uint8_t> b(518, 0);
    b[0] = static_cast<uint8_t>(aAliasType.size());
    std::memcpy(b.data() + 1, aAliasType.data(), aAliasType.size());
    b[256] = static_cast<uint8_t>(aAlias.size());
    std::memcpy(b.data() + 257, aAlias.data(), aAlias.size());
    b[512] = aOpenMode;
    b[513] = aShareMode;
    zvWriteUInt32LE(b.data() + 514, aTimeout);
    return b;
  }

  static std::vector<uint8_t> IDBody(TzvBaseID aID) {
    std::vector<uint8_t> b(4);
    zvWriteUInt32LE(b.data(), aID);
    return b;
  }

  static TzvString Str(const std::filesystem::path& aPath) { return zvUtf8ToString(aPath.string()); }
  std::string DbPath() const { return (Root / "db").string(); }

  // Opens a database through 289; answers its ID (0 on failure).
  TzvBaseID OpenDatabase(TzvSessionID aSessionID = 0) {
    TzvProtocolReply r = Send(zvnmSessionDatabaseOpen, OpenBody("Path", DbPath()), aSessionID);
    EXPECT_EQ(0u, r.Code);
    EXPECT_EQ(4u, r.Data.size());
    return r.Data.size() == 4 ? zvReadUInt32LE(r.Data.data()) : 0;
  }

  // Builds the table aName (the fields ID and Name of the table harness) in the database and opens a cursor on it;
  // nil on failure. aCacheable makes the table keep record cache infos; aByID adds the unique index "ById" on ID
  // (index 1) and makes it the default.
  TzvAbstractCursor* OpenCursor(TzvBaseID aDatabaseID, const TzvString& aName = u"Orders",
                                TzvSessionID aSessionID = 0, bool aCacheable = false, bool aByID = false) {
    TzvAbstractDatabase* db = nullptr;
    if (TzvAbstractServerObject::LookupByID(aSessionID != 0 ? aSessionID : SessionID, aDatabaseID, db) != 0)
      return nullptr;
    auto* serverDb = dynamic_cast<TzvServerDatabase*>(db);
    if (serverDb == nullptr) return nullptr;
    // The table's files, made in the database's folder and closed again.
    auto dict = TzvServerTableHarness::NewDictionary();
    // The index first: making the table cacheable adds an index of its own after it.
    if (aByID) {
      TzvIndexDescriptor* byId = dict->IndicesDescriptor()->AddIndex(u"ById", 0, false);
      static_cast<TzvCompKeyDescriptor*>(byId->KeyDescriptor())->Add(u"ID");
      dict->IndicesDescriptor()->SetDefaultIndex(1);
    }
    if (aCacheable) dict->MakeCacheable(true);
    auto* t = zvCreateServerObject<TzvServerRootTable>(serverDb->Folder(), aName, TzvOpenMode::omReadWrite,
                                                       TzvShareMode::smExclusive, TzvTableScope::tsPersistent);
    {
      TzvTestTransaction trans(Engine->BufferManager());
      EXPECT_EQ(0, t->srtCreateFiles(&trans, {}, aName, nullptr, {}, dict.get(), false));
      trans.Commit();
    }
    t->Free();
    TzvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(0, db->CursorOpen(cursor, aName, u"", TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000, u"", -1,
                                false, TzvCursorOpenOptions(), 0, nullptr));
    return cursor;
  }

  std::vector<TzvString> LogTexts() {
    std::vector<TzvString> texts;
    for (const auto& e : Log->Entries())
      texts.push_back(e.Text);
    return texts;
  }

  TzvTestTempFolder Temp;
  std::filesystem::path Root;
  TzvTestOwned<TzvLoopbackLog> Log;
  TzvTestOwned<TzvServerEngine> Engine;
  TzvTestOwned<TzvServerCommandHandler> Handler;
  TzvTestOwned<TzvLoopbackTransport> Server;
  TzvTestOwned<TzvLoopbackTransport> Client;
  TzvSessionID SessionID = 0;
};

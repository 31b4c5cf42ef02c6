// The wire server fixture: the server executable zvServer as the child of a test, in the foreground on a home folder in
// the test's temporary folder (its engine's data folder "Data" with one database folder, "db", in it), stopped with
// SIGTERM at the end of the test, which must end it cleanly; StartServer again restarts it on the same home folder and
// port. Tests that need what only the wire test server offers (stored users with given rights, a process that ends
// when its port is taken) start zv_wire_server through Server.Start on the same data folder. The build names the
// programs with ZV_SERVER_PROGRAM and ZV_WIRE_SERVER.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "zvStorageRoad.h"
#include "zvTestTempFolder.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsrServerDataDict.h"
#include "zvtwWireClient.h"
#include "zvtwWireDatabaseRequests.h"
#include "zvtwWireServerProcess.h"

#ifndef ZV_WIRE_SERVER
#error "ZV_WIRE_SERVER names the zv_wire_server program of the build"
#endif
#ifndef ZV_SERVER_PROGRAM
#error "ZV_SERVER_PROGRAM names the zvServer program of the build"
#endif

class TzvWireServerFixture : public ::testing::Test {
protected:
  // Starts zvServer; aSecure keeps the engine's shipped options (secure: log-ins are checked against the stored
  // users; every commit fail-safe), false turns every option off (a log-in opens a session without a user check).
  void StartServer(bool aSecure) {
    std::filesystem::create_directories(DatabaseFolder());
    std::vector<std::string> engine;
    if (!aSecure) engine.push_back("OptionsCount_Value=0");
    ASSERT_TRUE(Server.StartServer(ZV_SERVER_PROGRAM, HomeFolder(), engine)) << Server.Error();
    ASSERT_NE(0, Server.Port());
  }

  // Builds aTable of the storage road's shape with a BLOB field (ID, Name, Amount, Body; indices ByID and ByName) in
  // the database folder aFolder over the wire (529), through a client of its own that logs in as anyone.
  void BuildRoadTable(const std::string& aFolder, const TzvString& aTable = u"Road") {
    auto dict = TzvStorageRoad::NewDictionary();
    dict->FieldsDescriptor()->AddField(u"Body", u"", TzvFieldType::zvtBlob, 0, 0, false);
    auto* blobs = static_cast<TzvHeapBlobDescriptor*>(dict->AddBlobDescriptor());
    blobs->SetBlobEngine(u"sw5zCbqklxo");
    blobs->AddHeapDescriptor()->AddBlockHeapDescriptor();
    TzvWireClient client(Server.Port());
    ASSERT_EQ(0, client.LogIn());
    const TzvWireReply r = client.Send(zvWireDatabaseOpen2(u"Path", zvUtf8ToString(aFolder)));
    ASSERT_EQ(0u, r.Code);
    TzvWireTypedReader reader(r.Data);
    reader.R().ReadBoolean();
    reader.R().ReadInteger();
    const auto database = static_cast<TzvBaseID>(reader.R().ReadInteger());
    ASSERT_EQ(0u, client.Send(zvWireDatabaseTableBuild(database, aTable, *dict)).Code);
    EXPECT_EQ(0u, client.Send(zvWireDatabaseClose(database)).Code);
    client.LogOut();
  }

  // Stops the server; the test fails unless it ended by itself with exit code 0.
  void StopServer() {
    const int status = Server.Stop();
    EXPECT_TRUE(zvWireServerExitedCleanly(status)) << "wait status " << status;
  }

  void TearDown() override {
    if (Server.Pid() > 0) StopServer();
  }

  std::string HomeFolder() const { return Temp.File("home"); }
  std::string DataFolder() const { return Temp.File("home/Data"); }
  std::string DatabaseFolder() const { return Temp.File("home/Data/db"); }

  TzvTestTempFolder Temp{"zvWire"};
  TzvWireServerProcess Server;
};

// The wire server fixture: zv_wire_server as the child of a test, on a data folder in the test's temporary folder
// (with one database folder, "db", in it), stopped with SIGTERM at the end of the test, which must end it cleanly.
// The test program names the server program with ZV_WIRE_SERVER (its path, set by the build).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "zvTestTempFolder.h"
#include "zvtwWireClient.h"
#include "zvtwWireServerProcess.h"

#ifndef ZV_WIRE_SERVER
#error "ZV_WIRE_SERVER names the zv_wire_server program of the build"
#endif

class TzvWireServerFixture : public ::testing::Test {
protected:
  // Starts the server; aSecure keeps the engine's secure option (the shipped setting), false starts it --insecure.
  void StartServer(bool aSecure) {
    std::filesystem::create_directories(DatabaseFolder());
    std::vector<std::string> args = {"--data", DataFolder()};
    if (!aSecure) args.push_back("--insecure");
    ASSERT_TRUE(Server.Start(ZV_WIRE_SERVER, args)) << Server.Error();
    ASSERT_NE(0, Server.Port());
  }

  // Stops the server; the test fails unless it ended by itself with exit code 0.
  void StopServer() {
    const int status = Server.Stop();
    EXPECT_TRUE(zvWireServerExitedCleanly(status)) << "wait status " << status;
  }

  void TearDown() override {
    if (Server.Pid() > 0) StopServer();
  }

  std::string DataFolder() const { return Temp.File("data"); }
  std::string DatabaseFolder() const { return Temp.File("data/db"); }

  TzvTestTempFolder Temp{"zvWire"};
  TzvWireServerProcess Server;
};

// A server engine with one data folder and sessions whose transaction contexts are test doubles, for the tests of
// sessions and databases.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "zvTestTempFolder.h"
#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdFakeEngine.h"
#include "zvsdFakeSession.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerEngine.h"
#include "zvsrServerSession.h"
#include "zvsrServerTestUtils.h"

namespace zvsrtest {

// The sessions of these tests: the engine's own.
using TTestSession = TzvServerSession;

// Builds a fresh engine for each test, with the data folder set before the first session is
// created. Sessions are held as raw pointers in one list, which teardown frees before it releases
// the engine they were created with.
class TSessionFixture : public ::testing::Test {
protected:
  void SetUp() override {
    Root = std::filesystem::path(Temp.Path()) / "data";
    std::filesystem::create_directories(Root / "db");
    // A sibling of the data folder, so "outside/x" is a real path that does not lie under Root.
    std::filesystem::create_directories(std::filesystem::path(Temp.Path()) / "outside");
    Engine.reset(new TzvServerEngine(nullptr));
    Engine->SetDataFolders(Str(Root));
    Session = NewSession();
  }

  void TearDown() override {
    // Frees each listed session once, so a test must not free one itself without taking it off the
    // list.
    for (TzvServerSession* s : Sessions) s->Free();
    Sessions.clear();
    Engine.reset();
  }

  TzvServerSession* NewSession(int32_t aClientVersion = 47500) {
    auto* s = zvCreateServerObject<TTestSession>(Engine.get(), 10000u, TzvString(u"user"), TzvString(u"secret"),
                                                 TzvString(u"here"), aClientVersion);
    // Listing the session here hands its release to TearDown; the caller only borrows the pointer.
    Sessions.push_back(s);
    return s;
  }

  static TzvString Str(const std::filesystem::path& aPath) { return zvUtf8ToString(aPath.string()); }
  // An absolute aRelative replaces Root instead of extending it, as path's operator/ does.
  TzvString Under(const char* aRelative) const { return Str(Root / aRelative); }

  // Opens by path; nil on failure.
  TzvResult OpenPath(TzvServerSession* aSession, const TzvString& aPath, TzvAbstractDatabase*& aDb,
                     TzvOpenMode aMode = TzvOpenMode::omReadWrite, TzvShareMode aShare = TzvShareMode::smShared) {
    return aSession->DatabaseOpen(aDb, u"Path", aPath, nullptr, aMode, aShare, 1000);
  }

  TzvTestTempFolder Temp;
  std::filesystem::path Root;
  TOwned<TzvServerEngine> Engine;
  // Also in Sessions, and freed through that list.
  TzvServerSession* Session = nullptr;
  std::vector<TzvServerSession*> Sessions;
};

} // namespace zvsrtest

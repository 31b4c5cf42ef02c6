// Starts once per test program what the server's start-up starts for the application layer's tests: the storage
// layer, the OS log sink's class registration, the dictionary classes, the table storage engines, the request
// catalogue and the classes of the command handler and the TCP transport.
#include <gtest/gtest.h>

#include "zvchCommandHandler.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdFmtBcd.h"
#include "zvseAllEngines.h"
#include "zvsrBufferManager.h"
#include "zvsrWinEventLog.h"
#include "zvstMessages.h"
#include "zvtwWinsockTransport.h"

namespace {

class TzvAppTestEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    zvStorageStart();
    zvWinEventLogUnitStart();
    zvsdFmtBcdInitialize();
    zvsdRegisterDictionaryClasses();
    zvseRegisterAllEngines();
    zvstMessagesStart();
    TzvServerCommandHandler::RegisterClasses();
    TzvWinsockTransport::RegisterClasses();
  }
  void TearDown() override {
    TzvWinsockTransport::UnregisterClasses();
    TzvServerCommandHandler::UnregisterClasses();
    zvstMessagesStop();
    zvseUnregisterAllEngines();
    zvsdUnregisterDictionaryClasses();
    zvWinEventLogUnitEnd();
    zvStorageStop();
  }
};

[[maybe_unused]] ::testing::Environment* const gAppEnvironment =
    ::testing::AddGlobalTestEnvironment(new TzvAppTestEnvironment);

} // namespace

// Starts the SQL layer once for the whole test program and registers the test node classes.
#include <gtest/gtest.h>

#include "zvllStreams.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsqlStartup.h"
#include "zvsqlTestFactors.h"
#include "zvsqlTestNodes.h"
#include "zvsrPasswordKeyWrap.h"

TzvBytes zvSqlWriteBytes(const TzvSqlNode& aNode) {
  TzvMemoryStream stream;
  TzvSqlPSMWriter writer(stream);
  writer.WriteNode(aNode);
  const auto* data = static_cast<const uint8_t*>(stream.Memory());
  return TzvBytes(data, data + stream.Size());
}

TzvSqlNode* zvSqlReadBytes(const TzvBytes& aBytes) {
  TzvStaticMemoryStream stream(const_cast<uint8_t*>(aBytes.data()), static_cast<int32_t>(aBytes.size()));
  TzvSqlPSMReader reader(stream);
  return reader.ReadNode(nullptr);
}

namespace {

class TzvSqlTestEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    // The dictionary's classes (key engines of the comparison truth test), then the SQL layer.
    zvsdRegisterDictionaryClasses();
    zvsqlInitialize();
    RegisterNodeType<TzvSqlTestStatement>();
    RegisterNodeType<TzvSqlTestExpr>();
    RegisterNodeType<TzvSqlTestSelect>();
    RegisterNodeType<TzvSqlTestTableExp>();
    RegisterNodeType<TzvSqlTestProbe>();
    zvsqlRegisterTestFactors();
    zvSetPasswordWrapIterations(64); // log-ins in tests without the product's work factor
  }
  void TearDown() override { zvsdUnregisterDictionaryClasses(); }
};

[[maybe_unused]] ::testing::Environment* const gSqlEnvironment =
    ::testing::AddGlobalTestEnvironment(new TzvSqlTestEnvironment);

} // namespace

// Starts the conversion layer once for the whole test program, as the server's start-up does: the value units, the
// dictionary classes and the converter table; the invariant format settings make no expected text depend on the
// locale the tests run under.
#include <gtest/gtest.h>

#include "zvllSysUtils.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdFieldMapperBase.h"
#include "zvsdFmtBcd.h"

namespace {

class TzvConversionTestEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    zvsdFmtBcdInitialize();
    zvsdRegisterDictionaryClasses();
    zvsdRegisterFieldMappers();
    zvSetDefaultFormatSettings(zvInvariantFormatSettings());
  }
  void TearDown() override {
    zvsdUnregisterFieldMappers();
    zvsdUnregisterDictionaryClasses();
  }
};

[[maybe_unused]] ::testing::Environment* const gConversionEnvironment =
    ::testing::AddGlobalTestEnvironment(new TzvConversionTestEnvironment);

} // namespace

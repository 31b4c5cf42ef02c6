// The counted start and end call of the table storage engines.
#include <gtest/gtest.h>

#include "zvllConst.h"
#include "zvseAllEngines.h"
#include "zvseAutoIncEngineSimple.h"
#include "zvseFileHeader.h"
#include "zvseIndicesEngineSimple.h"
#include "zvseStaticKeyBstarTree.h"

namespace {

bool V2Registered() {
  try {
    return TzvBaseFileHeaderAccessFactory::GetAdditionalReservedSpace(zvcHeaderSignatureV2) == 4;
  } catch (const EzvBaseException&) {
    return false;
  }
}

TEST(AllEnginesTest, OnlyTheLastEndCallUnregisters) {
  const auto findAutoInc = [] {
    return TzvBaseSubEngine::FindEngineClass(&TzvBaseAutoIncEngine::zvClassInfo, u"SW5ZCBQKLXO");
  };
  ASSERT_EQ(findAutoInc(), nullptr);
  ASSERT_FALSE(V2Registered());
  zvseRegisterAllEngines();
  zvseRegisterAllEngines();
  EXPECT_EQ(findAutoInc(), &TzvSimpleAutoIncEngine::zvClassInfo);
  EXPECT_TRUE(V2Registered());
  EXPECT_EQ(TzvBaseSubEngine::FindEngineClass(&TzvBaseIndicesEngine::zvClassInfo, u"sw5zCbqklxo"),
            &TzvSimpleIndicesEngine::zvClassInfo);
  EXPECT_EQ(TzvBaseSubEngine::FindEngineClass(&TzvBaseIndexEngine::zvClassInfo, u"sw5zCbqklxo"),
            &TzvStaticKeyBstarTreeIndexEngine::zvClassInfo);
  zvseUnregisterAllEngines();
  EXPECT_EQ(findAutoInc(), &TzvSimpleAutoIncEngine::zvClassInfo);
  zvseUnregisterAllEngines();
  EXPECT_EQ(findAutoInc(), nullptr);
  EXPECT_EQ(TzvBaseSubEngine::FindEngineClass(&TzvBaseIndicesEngine::zvClassInfo, u"sw5zCbqklxo"), nullptr);
  EXPECT_FALSE(V2Registered());
  // An end call without a start changes nothing.
  zvseUnregisterAllEngines();
  zvseRegisterAllEngines();
  EXPECT_TRUE(V2Registered());
  zvseUnregisterAllEngines();
}

} // namespace

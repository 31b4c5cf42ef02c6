/*
 * Checks that the message catalogue ascends strictly by ID, which rules out duplicates, and that
 * names resolve, with an empty one for 4095.
 */
#include <gtest/gtest.h>

#include "zvstMessages.h"

TEST(zvstMessagesCatalogue, HoldsTheIdsSortedWithTheirLogNames) {
  const auto& catalogue = zvstMessageCatalogue();
  ASSERT_FALSE(catalogue.empty());
  for (size_t i = 1; i < catalogue.size(); ++i)
    EXPECT_LT(catalogue[i - 1].miID, catalogue[i].miID);
  EXPECT_EQ(zvstMessageName(zvnmSessionDatabaseOpen), u"SessionDatabaseOpen");
  EXPECT_EQ(zvstMessageName(zvnmDatabaseCloseV1), u"DatabaseCloseV1");
  EXPECT_TRUE(zvstMessageName(4095).empty());
}

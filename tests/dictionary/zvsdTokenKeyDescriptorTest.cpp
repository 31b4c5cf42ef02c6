/*
 * Exercises the bit-array and main-index token key descriptors: the key length that follows from
 * their settings, the bytes they save, and the values they refuse. The fixture creates the
 * descriptors over one test table and frees them after each test. Stream tests save a configured
 * descriptor and load the bytes into a fresh one, or replace the descriptor's own integers, which
 * come last in the stream, with chosen ones.
 */
#include "zvsdTokenKeyDescriptor.h"

#include <gtest/gtest.h>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvplIcu.h"
#include "zvsdKeyTestTable.h"
#include "zvsdTestRoot.h"

namespace {

class TokenKeyDescriptor : public ::testing::Test {
protected:
  // The fixture owns the new descriptor, so a test must not free it. TearDown does that even when
  // an assertion ends the test early.
  template <class K> K* NewKey() {
    keys.push_back(new K(&table));
    return static_cast<K*>(keys.back());
  }
  void TearDown() override {
    // Descriptors go in reverse order of creation, while the table they were built on still
    // exists: members are destroyed only after TearDown.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
      (*it)->Free();
  }
  std::vector<TzvBaseKeyDescriptor*> keys;
  TzvKeyTestTable table;
};

TEST_F(TokenKeyDescriptor, KeyLengthFollowsTheSettings) {
  auto* bitArray = NewKey<TzvBitArrayTokenKeyDescriptor>();
  EXPECT_EQ(bitArray->MaxTokenSize(), 20);
  // Two bytes of segment, two of unit count and 20 units of two bytes give 44. The field number
  // adds two more, and 1024 units give 6 + 2048 = 2054.
  EXPECT_EQ(bitArray->KeyLen(), 44u);
  bitArray->SetPerFieldIndex(true);
  EXPECT_EQ(bitArray->KeyLen(), 46u);
  bitArray->SetMaxTokenSize(1024);
  EXPECT_EQ(bitArray->KeyLen(), 2054u);

  auto* mainIndex = NewKey<TzvMainIndexTokenKeyDescriptor>();
  // There is no segment here: 2 + 20 * 2 = 42, and the location adds four bytes.
  EXPECT_EQ(mainIndex->KeyLen(), 42u);
  mainIndex->SetIncludeLocation(true);
  EXPECT_EQ(mainIndex->KeyLen(), 46u);
  EXPECT_FALSE(mainIndex->CanContainNulls());
  EXPECT_FALSE(bitArray->CanContainNulls());

  // A size the key cannot hold is refused before it reaches a key length.
  for (int32_t bad : {-1, zvcMaxTokenKeyUnits + 1}) {
    EXPECT_THROW(bitArray->SetMaxTokenSize(bad), ERangeError) << bad;
    EXPECT_THROW(mainIndex->SetMaxTokenSize(bad), ERangeError) << bad;
  }
  // The largest accepted size must still give a length that fits 16 bits, even with the location's
  // four bytes, which are switched on here.
  mainIndex->SetMaxTokenSize(zvcMaxTokenKeyUnits);
  EXPECT_LE(mainIndex->KeyLen(), 65535u);
}

TEST_F(TokenKeyDescriptor, StreamsRoundTrip) {
  auto* bitArray = NewKey<TzvBitArrayTokenKeyDescriptor>();
  bitArray->SetMaxTokenSize(33);
  bitArray->SetPerFieldIndex(true);
  bitArray->SetReverse(true);
  bitArray->SetLocale(1031);
  bitArray->SetFlags(zvplNormIgnoreCase);
  auto* bitCopy = NewKey<TzvBitArrayTokenKeyDescriptor>();
  zvLoadAll(bitCopy, zvSavedBytes(bitArray, zvcZorvaneVersion));
  EXPECT_TRUE(bitCopy->IsEqual(bitArray));
  EXPECT_EQ(bitCopy->Locale(), 1031u);
  EXPECT_TRUE(bitCopy->Reverse());
  // Changing a single setting after the load shows that IsEqual takes the direction into account.
  bitCopy->SetReverse(false);
  EXPECT_FALSE(bitCopy->IsEqual(bitArray));

  for (bool location : {false, true}) {
    auto* mainIndex = NewKey<TzvMainIndexTokenKeyDescriptor>();
    mainIndex->SetMaxTokenSize(7);
    mainIndex->SetIncludeLocation(location);
    mainIndex->SetLocale(1033);
    auto* copy = NewKey<TzvMainIndexTokenKeyDescriptor>();
    zvLoadAll(copy, zvSavedBytes(mainIndex, zvcZorvaneVersion));
    EXPECT_TRUE(copy->IsEqual(mainIndex)) << location;
    EXPECT_EQ(copy->IncludeLocation(), location);
    EXPECT_EQ(copy->KeyLen(), mainIndex->KeyLen());
  }
}

TEST_F(TokenKeyDescriptor, MainIndexKeyWithoutLocationStaysReadableByOldClients) {
  auto* key = NewKey<TzvMainIndexTokenKeyDescriptor>();
  key->SetLocale(1033);
  const TzvBytes expectedTail = zvTestWrite([](TzvWriter& w) {
    w.WriteInteger(1); // version without the location
    w.WriteInteger(20);
    w.WriteInteger(1033);
    w.WriteInteger(0);
  });
  const TzvBytes bytes = zvSavedBytes(key, 20699);
  ASSERT_GT(bytes.size(), expectedTail.size());
  // Compared from the end, because the inherited part of unspecified length comes first.
  EXPECT_TRUE(std::equal(expectedTail.begin(), expectedTail.end(), bytes.end() - expectedTail.size()));

  key->SetIncludeLocation(true);
  // The location cannot be expressed for version 20699, so saving raises an error instead of
  // dropping the setting. 20700 is the first version accepted here.
  EXPECT_THROW(zvSavedBytes(key, 20699), EzvFilesDescriptorException);
  ZV_EXPECT_RAISES(zvSavedBytes(key, 20699), zvrcIncompatibleServerVersion, u"Server is incompatible version.");
  EXPECT_NO_THROW(zvSavedBytes(key, 20700));
}

TEST_F(TokenKeyDescriptor, MalformedOwnPartsAreRefused) {
  // The part before the descriptor's own one, taken from a valid stream.
  auto* source = NewKey<TzvMainIndexTokenKeyDescriptor>();
  const TzvBytes whole = zvSavedBytes(source, zvcZorvaneVersion);
  const TzvBytes ownPart = zvTestWrite([](TzvWriter& w) {
    w.WriteInteger(1);
    w.WriteInteger(20);
    w.WriteInteger(0);
    w.WriteInteger(0);
  });
  // Confirms that the last four integers really are the descriptor's own part before the prefix is
  // cut off by their size.
  ASSERT_TRUE(std::equal(ownPart.begin(), ownPart.end(), whole.end() - ownPart.size()));
  const TzvBytes prefix(whole.begin(), whole.end() - ownPart.size());

  struct Case {
    const char* what;
    bool bitArray;
    std::vector<int32_t> integers;
  } cases[] = {
      {"main-index version 3", false, {3, 20, 0, 0}},
      {"main-index version 0", false, {0, 20, 0, 0}},
      {"negative token size", false, {1, -1, 0, 0}},
      {"token size beyond any key", false, {1, 40000, 0, 0}},
      {"bit-array version 2", true, {2, 20}},
      {"bit-array negative token size", true, {1, -5}},
  };
  for (const Case& c : cases) {
    TzvBytes bytes = prefix;
    const TzvBytes tail = zvTestWrite([&](TzvWriter& w) {
      for (int32_t v : c.integers)
        w.WriteInteger(v);
    });
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    // The branches yield different pointer types, so one is cast to the base to give the
    // conditional a common type.
    TzvBaseKeyDescriptor* target = c.bitArray ? static_cast<TzvBaseKeyDescriptor*>(NewKey<TzvBitArrayTokenKeyDescriptor>())
                                              : NewKey<TzvMainIndexTokenKeyDescriptor>();
    EXPECT_EQ(zvRaisedBy([&] { zvLoadAll(target, bytes); }).Code, zvrcIncompatibleStream) << c.what;
  }
}

} // namespace

// The registries of block encryption engines: listing, priorities, unregistering, creation results and sizes, and
// the randomizer the base forms pass on.
#include <gtest/gtest.h>

#include "zvllConst.h"
#include "zvsrEncryptionEngineBase.h"

namespace {

// An engine that records which class built it; the password "bad" makes its constructor raise 10015.
class TzvTagEngine : public TzvBaseEncryptionEngine {
public:
  // The tag is fixed at construction, so a test can tell which registered class the registry
  // picked.
  explicit TzvTagEngine(int aTag) : Tag(aTag) {}
  // Both overrides leave the buffers alone and just note their arguments, so a test may pass one
  // buffer as source and target.
  void CodeBlock(const void*, void*, uint32_t aBlockLen, uint32_t aRandomizer) override {
    Randomizer = aRandomizer;
    Length = aBlockLen;
  }
  void DecodeBlock(void*, uint32_t aBlockLen, uint32_t aRandomizer) override {
    Randomizer = aRandomizer;
    Length = aBlockLen;
  }
  int Tag;
  uint32_t Randomizer = 0;
  uint32_t Length = 0;
};

// Each N yields a separate plain function, which a class record can point to without carrying
// state. The check for an empty list must precede front(), and the throw comes before the
// allocation, so a refused password leaks nothing.
template <int N>
TzvBaseEncryptionEngine* CreateTag(const TzvString&, const TzvUnicodeStrings& aPasswords, uint8_t*, bool, bool) {
  if (!aPasswords.empty() && aPasswords.front() == u"bad") throw EzvBaseEncryptionEngineException(zvrcInvalidPassword);
  return new TzvTagEngine(N);
}

// Registration takes the address of these records, so they live at namespace scope and outlast
// every test. The null function means no reserved space per block.
const TzvBaseEncryptionEngine::TzvClass kOne{&CreateTag<1>, nullptr, 8, 0};
// The last two numbers add up in the header size: 32 + 4 = 36. The function answers 16 for
// whatever block size it is given.
const TzvBaseEncryptionEngine::TzvClass kFive{&CreateTag<5>, [](TzvBlockSize) -> uint32_t { return 16; }, 32, 4};
const TzvBaseEncryptionEngine::TzvClass kOther{&CreateTag<7>, nullptr, 0, 0};

class EncryptionRegistryTest : public ::testing::Test {
protected:
  // The registries outlive a test, and a leftover class would spoil the next listing. All three
  // are removed whether or not the test registered them, so Unregister has to accept a class that
  // is absent.
  void TearDown() override {
    for (const auto* c : {&kOne, &kFive, &kOther})
      TzvBaseEncryptionEngine::Unregister(c);
  }
  // The tag of the engine created under aName, 0 when none was created.
  static int CreatedTag(const TzvString& aName, bool aForServer = false) {
    TzvBaseEncryptionEngine* engine = nullptr;
    const TzvResult result = TzvBaseEncryptionEngine::CreateEngine(aName, {}, nullptr, true, aForServer, engine);
    // The cast holds because CreateTag builds every engine registered here. The tag is read before
    // the engine is deleted, and 0 can mean failure because the registered tags are 1, 5 and 7.
    const int tag = engine != nullptr ? static_cast<TzvTagEngine*>(engine)->Tag : 0;
    delete engine;
    return result == 0 ? tag : 0;
  }
  static std::vector<TzvString> Names(bool aForServer) {
    TzvStringList list;
    // This entry must vanish: a listing that appended instead of replacing would return it in
    // every comparison.
    list.Add(u"stale");
    TzvBaseEncryptionEngine::GetRegisteredEngines(list, aForServer);
    std::vector<TzvString> names;
    for (int32_t i = 0; i < list.Count(); ++i)
      names.push_back(list.Get(i));
    return names;
  }
};

TEST_F(EncryptionRegistryTest, ListingStartsWithNoEncryptionAndIgnoresCase) {
  EXPECT_EQ(Names(false), std::vector<TzvString>{u""});
  TzvBaseEncryptionEngine::Register(&kOne, u"sw5zCbqklxo", false, 0);
  EXPECT_EQ(Names(false), (std::vector<TzvString>{u"", u"sw5zCbqklxo"}));
  EXPECT_EQ(Names(true), std::vector<TzvString>{u""}); // the server registry is separate
  EXPECT_TRUE(TzvBaseEncryptionEngine::HasEngine(u"SW5ZCBQKLXO", false));
  EXPECT_FALSE(TzvBaseEncryptionEngine::HasEngine(u"SW5ZCBQKLXO", true));
  EXPECT_EQ(CreatedTag(u"SW5ZCBQKLXO"), 1);
}

TEST_F(EncryptionRegistryTest, HighestPriorityWinsUntilItIsUnregistered) {
  TzvBaseEncryptionEngine::Register(&kOne, u"Cipher", false, 1);
  TzvBaseEncryptionEngine::Register(&kFive, u"cipher", false, 5);
  // Names differing in case share one entry, which shows kOne's spelling although kFive has the
  // higher priority.
  EXPECT_EQ(Names(false), (std::vector<TzvString>{u"", u"Cipher"}));
  EXPECT_EQ(CreatedTag(u"CIPHER"), 5);
  TzvBaseEncryptionEngine::Unregister(&kFive);
  // The lower-priority class was kept all along and takes over without a new registration.
  EXPECT_EQ(CreatedTag(u"cipher"), 1);
  TzvBaseEncryptionEngine::Unregister(&kOne);
  EXPECT_FALSE(TzvBaseEncryptionEngine::HasEngine(u"cipher", false));
  EXPECT_EQ(Names(false), std::vector<TzvString>{u""});
}

TEST_F(EncryptionRegistryTest, PrioritiesCompareAsSignedNumbers) {
  TzvBaseEncryptionEngine::Register(&kOne, u"c", true, -1);
  // Read as unsigned 32-bit numbers, -1 would be 4294967295 and beat 1000, giving tag 1 instead of
  // 5.
  TzvBaseEncryptionEngine::Register(&kFive, u"c", true, 1000);
  EXPECT_EQ(CreatedTag(u"c", true), 5);
}

TEST_F(EncryptionRegistryTest, SameNameAndPriorityTwiceIsRefused) {
  TzvBaseEncryptionEngine::Register(&kOne, u"c", false, 3);
  // The clash is found despite the different case, and the refused call leaves kOne in place.
  EXPECT_THROW(TzvBaseEncryptionEngine::Register(&kOther, u"C", false, 3), EStringListError);
  EXPECT_EQ(CreatedTag(u"c"), 1);
  TzvBaseEncryptionEngine::Register(&kOther, u"c", true, 3); // the other registry takes it
  EXPECT_EQ(CreatedTag(u"c", true), 7);
}

TEST_F(EncryptionRegistryTest, CreationResults) {
  TzvBaseEncryptionEngine* engine = nullptr;
  EXPECT_EQ(TzvBaseEncryptionEngine::CreateEngine(u"nothing", {}, nullptr, false, false, engine),
            zvrcSubEngineNotSupported);
  EXPECT_EQ(engine, nullptr);
  // This exception is given just the code, so the name in its text comes from what the failed call
  // recorded. The check therefore follows that call directly.
  EXPECT_EQ(EzvBaseException(zvrcSubEngineNotSupported).ErrorString(), u"Unknown encryption engine: \"nothing\"");

  TzvBaseEncryptionEngine::Register(&kOne, u"c", false, 0);
  // The exception thrown by CreateTag comes back as a result code rather than reaching the caller.
  EXPECT_EQ(TzvBaseEncryptionEngine::CreateEngine(u"c", {u"bad"}, nullptr, false, false, engine), zvrcInvalidPassword);
  EXPECT_EQ(engine, nullptr);
  ASSERT_EQ(TzvBaseEncryptionEngine::CreateEngine(u"c", {u"good"}, nullptr, false, false, engine), 0u);
  ASSERT_NE(engine, nullptr);
  try {
    engine->ChangePassword(nullptr, u"new");
    // Unlike FAIL, this does not return from the test, so the engine is still deleted below.
    ADD_FAILURE();
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcCapabilityNotSupported);
  }
  delete engine;
}

TEST_F(EncryptionRegistryTest, ReservedSizes) {
  EXPECT_EQ(TzvBaseEncryptionEngine::ReservedHeaderSpace(u"", false), 0u);
  // No encryption has a header size of 0 but no per-block answer. Here "c" stands for an unknown
  // name, so the loop must run before it is registered.
  for (const TzvString& name : {TzvString(u""), TzvString(u"c")}) {
    try {
      TzvBaseEncryptionEngine::ReservedSpacePerBlock(name, false, TzvBlockSize::zvbs4k);
      ADD_FAILURE();
    } catch (const EzvBaseEncryptionEngineException& e) {
      EXPECT_EQ(e.ErrorCode(), zvrcSubEngineNotSupported);
    }
  }
  EXPECT_THROW(TzvBaseEncryptionEngine::ReservedHeaderSpace(u"c", false), EzvBaseEncryptionEngineException);
  TzvBaseEncryptionEngine::Register(&kOne, u"c", false, 0);
  TzvBaseEncryptionEngine::Register(&kFive, u"d", false, 0);
  EXPECT_EQ(TzvBaseEncryptionEngine::ReservedHeaderSpace(u"c", false), 8u);
  EXPECT_EQ(TzvBaseEncryptionEngine::ReservedHeaderSpace(u"d", false), 36u); // header space plus checksum
  EXPECT_EQ(TzvBaseEncryptionEngine::ReservedSpacePerBlock(u"c", false, TzvBlockSize::zvbs8k), 0u);
  EXPECT_EQ(TzvBaseEncryptionEngine::ReservedSpacePerBlock(u"D", false, TzvBlockSize::zvbs8k), 16u);
}

TEST(EncryptionEngineBaseTest, BaseFormsPassTheLowBitsOfTheBytePosition) {
  TzvTagEngine engine(0);
  // The cookie starts filled so that clearing it shows, and the checksum bytes must come through
  // unchanged.
  std::vector<uint8_t> cookie{9}, checksum{1, 2};
  uint8_t block[8] = {};
  // The randomizer is number times length, cut to 32 bits. For example 0x100001 * 4096 =
  // 0x100001000, which leaves 0x1000 = 4096.
  const struct {
    uint32_t number, length, randomizer;
  } cases[] = {{3, 4096, 12288}, {0, 4096, 0}, {0x100001, 4096, 4096}, {0xFFFFFFFF, 65536, 0xFFFF0000}};
  for (const auto& c : cases) {
    engine.CodeBlockEx(block, block, c.length, c.number, cookie, checksum);
    EXPECT_EQ(engine.Randomizer, c.randomizer);
    // Decoding must arrive at the same randomizer as coding, or a real cipher could not restore
    // the block.
    engine.DecodeBlockEx(block, c.length, c.number, cookie);
    EXPECT_EQ(engine.Randomizer, c.randomizer);
    EXPECT_EQ(engine.Length, c.length);
  }
  EXPECT_TRUE(cookie.empty()); // decoding clears the cookie
  EXPECT_EQ(checksum, (std::vector<uint8_t>{1, 2}));
  // TzvTagEngine does not override this method, so the call reaches the base form, which asserts.
  EXPECT_THROW(engine.beeAddChecksumForBlock(block, 8, 0, checksum), EAssertionFailed);
}

} // namespace

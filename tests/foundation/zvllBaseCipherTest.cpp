/*
 * Checks the two registries behind TzvBaseCipher's static functions: key-wrap classes found by
 * name, and the alternative-mode class chosen by priority and held by a lock. Constant class
 * records with fixed names and priorities take the place of real ciphers, and results are compared
 * by address. Registrations last beyond a single test, so each registry has a fixture whose
 * TearDown empties it. The last test asks the abstract class record itself.
 */
#include <gtest/gtest.h>

#include "zvllBaseCipher.h"

namespace {

// Class records with chosen names and priorities; the registries only ask the record.
class TestCipherClass : public TzvCipherClassInfo {
public:
  // The wrap name is kept as a bare pointer, so it must outlive the record; the string literals
  // used below do.
  constexpr TestCipherClass(std::u16string_view aClassName, const char* aWrapName, uint32_t aWrapPriority,
                            uint32_t aAltPriority) noexcept
      : TzvCipherClassInfo(aClassName, &TzvBaseCipher::zvClassInfo), fWrapName(aWrapName), fWrapPriority(aWrapPriority),
        fAltPriority(aAltPriority) {}
  TzvAnsiString KeyWrapName() const override { return fWrapName; }
  uint32_t KeyWrapPriority() const override { return fWrapPriority; }
  uint32_t AltPriority() const override { return fAltPriority; }
  // XOR with a constant leaves a visible trace in the buffer, which shows that EncodeAlt reached a
  // registered class.
  void AltModeEncode(void* aData, uint32_t aLen) const override {
    for (uint32_t i = 0; i < aLen; ++i)
      static_cast<uint8_t*>(aData)[i] ^= 0x5A;
  }

private:
  const char* fWrapName;
  uint32_t fWrapPriority;
  uint32_t fAltPriority;
};

// The three Alpha names differ only in case, and the two high ones tie on both priorities. Beta
// and Gamma rank in opposite order in the two registries: wrap priorities 0 and 10, alternative
// priorities 3 and 0.
const TestCipherClass kAlphaLow(u"TAlphaLow", "Alpha", 1, 1);
const TestCipherClass kAlphaHigh(u"TAlphaHigh", "alpha", 2, 5);
const TestCipherClass kAlphaHighTwin(u"TAlphaHighTwin", "ALPHA", 2, 5);
const TestCipherClass kBetaZero(u"TBetaZero", "Beta", 0, 3);
const TestCipherClass kGammaTen(u"TGammaTen", "Gamma", 10, 0);
const TestCipherClass kUnnamed(u"TUnnamed", "", 7, 0);

class KeyWrapRegistry : public ::testing::Test {
protected:
  void TearDown() override {
    // Every record is unregistered, whether or not the test entered it, so removing an unknown
    // class has to be harmless.
    for (auto* c : {&kAlphaLow, &kAlphaHigh, &kAlphaHighTwin, &kBetaZero, &kGammaTen, &kUnnamed})
      TzvBaseCipher::UnregisterKeyWrapClass(c);
    EXPECT_EQ(TzvBaseCipher::FindKeyWrapClass(u"Alpha"), nullptr);
  }
};

TEST_F(KeyWrapRegistry, HighestPriorityPerNameIgnoringCase) {
  TzvBaseCipher::RegisterKeyWrapClass(&kAlphaLow);
  TzvBaseCipher::RegisterKeyWrapClass(&kAlphaHigh);
  EXPECT_EQ(TzvBaseCipher::FindKeyWrapClass(u"ALPHA"), &kAlphaHigh);
  // The twin has the same name and the same priority 2, so neither could be preferred; registering
  // it raises and the earlier entry stays.
  EXPECT_THROW(TzvBaseCipher::RegisterKeyWrapClass(&kAlphaHighTwin), Exception);
  EXPECT_EQ(TzvBaseCipher::FindKeyWrapClass(u"alpha"), &kAlphaHigh);
  TzvBaseCipher::UnregisterKeyWrapClass(&kAlphaHigh);
  // The lower class stayed registered behind the higher one and takes over once that is gone.
  EXPECT_EQ(TzvBaseCipher::FindKeyWrapClass(u"Alpha"), &kAlphaLow);
  TzvBaseCipher::UnregisterKeyWrapClass(&kAlphaLow);
  EXPECT_EQ(TzvBaseCipher::FindKeyWrapClass(u"Alpha"), nullptr);
  // A class without a wrap name is not entered.
  TzvBaseCipher::RegisterKeyWrapClass(&kUnnamed);
  // Its priority 7 would make it preferred if it had been entered.
  EXPECT_EQ(TzvBaseCipher::PreferredKeyWrapClass(), nullptr);
}

TEST_F(KeyWrapRegistry, PreferredAndListing) {
  EXPECT_EQ(TzvBaseCipher::PreferredKeyWrapClass(), nullptr);
  TzvBaseCipher::RegisterKeyWrapClass(&kBetaZero);
  // Priority 0 keeps a class out of the preferred choice, although it is still registered and
  // appears in the listing.
  EXPECT_EQ(TzvBaseCipher::PreferredKeyWrapClass(), nullptr);
  TzvBaseCipher::RegisterKeyWrapClass(&kAlphaLow);
  EXPECT_EQ(TzvBaseCipher::PreferredKeyWrapClass(), &kAlphaLow);
  TzvBaseCipher::RegisterKeyWrapClass(&kGammaTen);
  TzvBaseCipher::RegisterKeyWrapClass(&kAlphaHigh);
  EXPECT_EQ(TzvBaseCipher::PreferredKeyWrapClass(), &kGammaTen);

  TzvStringList list(false);
  list.Add(u"stale");
  TzvBaseCipher::GetRegisteredKeyWrapClasses(list);
  // Four classes are registered, but the two Alpha records share one entry and "stale" is cleared
  // away, which leaves three. The entries come in name order, not in order of registration.
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Get(0), u"Alpha");
  // The object slot carries the highest priority for the name as a number cast to a pointer, here
  // 2 from kAlphaHigh; it must never be dereferenced.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(list.Objects(0)), 2u);
  EXPECT_EQ(list.Get(1), u"Beta");
  EXPECT_EQ(reinterpret_cast<uintptr_t>(list.Objects(1)), 0u);
  EXPECT_EQ(list.Get(2), u"Gamma");
  EXPECT_EQ(reinterpret_cast<uintptr_t>(list.Objects(2)), 10u);
}

TEST_F(KeyWrapRegistry, MustFindNamesTheMissingAlgorithm) {
  try {
    TzvBaseCipher::MustFindKeyWrapClass(u"x");
    FAIL() << "no exception";
  } catch (const EzvBaseCipherException& e) {
    EXPECT_EQ(e.ErrorString(), u"Unable to find key wrap class with algorithm name \"x\"");
  }
  TzvBaseCipher::RegisterKeyWrapClass(&kGammaTen);
  EXPECT_EQ(TzvBaseCipher::MustFindKeyWrapClass(u"gamma"), &kGammaTen);
}

class AltRegistry : public ::testing::Test {
protected:
  void TearDown() override {
    // A test that stops early can leave the lock held, and a locked current class refuses to be
    // unregistered, so unlocking comes first. Without a lock AltUnLock raises EAssertionFailed,
    // which is expected here and swallowed.
    while (TzvBaseCipher::AltModeCipherClass() != nullptr) {
      try {
        TzvBaseCipher::AltUnLock();
      } catch (const EAssertionFailed&) {
      }
      for (auto* c : {&kAlphaLow, &kAlphaHigh, &kBetaZero, &kGammaTen})
        TzvBaseCipher::AltUnregister(c);
    }
  }
};

TEST_F(AltRegistry, ChoiceByPriorityAndLocking) {
  uint8_t buf[4] = {1, 2, 3, 4};
  // The unary plus turns each lambda into a plain function pointer; without it the two would have
  // different types and could not share one list.
  for (auto call : {+[] { TzvBaseCipher::AltLock(); },
                    +[] {
                      uint8_t b[4];
                      TzvBaseCipher::EncodeAlt(b, 4);
                    }}) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const EzvBaseCipherException& e) {
      EXPECT_EQ(e.ErrorCode(), 12289);
      EXPECT_EQ(e.ErrorString(), u"No alternative mode cipher class registered");
    }
  }

  TzvBaseCipher::AltRegister(&kAlphaLow);
  EXPECT_EQ(TzvBaseCipher::AltModeCipherClass(), &kAlphaLow);
  TzvBaseCipher::AltRegister(&kBetaZero); // priority 3 > 1: becomes current
  EXPECT_EQ(TzvBaseCipher::AltModeCipherClass(), &kBetaZero);

  TzvBaseCipher::AltLock();
  TzvBaseCipher::AltRegister(&kAlphaHigh); // 5, but locked
  EXPECT_EQ(TzvBaseCipher::AltModeCipherClass(), &kBetaZero);
  TzvBaseCipher::EncodeAlt(buf, 4);
  // The current class did the encoding: 1 ^ 0x5A is 0x5B.
  EXPECT_EQ(buf[0], 1 ^ 0x5A);
  // The lock protects the class in use: removing it raises and leaves it current.
  try {
    TzvBaseCipher::AltUnregister(&kBetaZero);
    FAIL() << "no exception";
  } catch (const EzvBaseCipherException& e) {
    EXPECT_EQ(e.ErrorCode(), 10241);
    EXPECT_EQ(e.ErrorString(),
              u"The alternative mode cipher about to the unregistered is currently locked as begin in use");
  }
  EXPECT_EQ(TzvBaseCipher::AltModeCipherClass(), &kBetaZero);
  // A class that is not current may go while locked.
  TzvBaseCipher::AltUnregister(&kAlphaLow);
  TzvBaseCipher::AltUnLock();
  // The single AltLock has been matched, so one more unlock is an error.
  EXPECT_THROW(TzvBaseCipher::AltUnLock(), EAssertionFailed);

  // Unlocked: unregistering the current class chooses the highest remaining one.
  TzvBaseCipher::AltUnregister(&kBetaZero);
  // kAlphaHigh was registered under the lock without becoming current, but it was remembered and
  // can be chosen now.
  EXPECT_EQ(TzvBaseCipher::AltModeCipherClass(), &kAlphaHigh);
  TzvBaseCipher::AltUnregister(&kAlphaHigh);
  EXPECT_EQ(TzvBaseCipher::AltModeCipherClass(), nullptr);
}

TEST(BaseCipher, AbstractClassOperations) {
  uint8_t b[8];
  // Plain questions get neutral answers (length 0, no wrap name, a passing self-test), while
  // operations that need a concrete cipher raise EAssertionFailed.
  EXPECT_EQ(TzvBaseCipher::zvClassInfo.BlockLength(), 0u);
  EXPECT_EQ(TzvBaseCipher::zvClassInfo.KeyWrapName(), "");
  EXPECT_TRUE(TzvBaseCipher::zvClassInfo.SelfTest());
  EXPECT_THROW(TzvBaseCipher::zvClassInfo.Create("k"), EAssertionFailed);
  EXPECT_THROW(TzvBaseCipher::zvClassInfo.AltModeEncode(b, 8), EAssertionFailed);
  EXPECT_THROW(TzvBaseCipher::zvClassInfo.GetRandomBlock(b), EAssertionFailed);
  EXPECT_THROW(TzvBaseCipher::zvClassInfo.GenerateRandom(b, 8), EAssertionFailed);
}

} // namespace

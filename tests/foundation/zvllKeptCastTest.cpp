#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "zvllKeptCast.h"

namespace {

// A class graph with what makes a cast's answer depend on more than the asked class: a second base in front of the
// asked one (the answer moves the pointer), a class that appears twice (which part the pointer names decides), a
// virtual base, and classes the cast must refuse.
struct KcRoot {
  virtual ~KcRoot() = default;
  int RootTag = 1;
};
struct KcOther {
  virtual ~KcOther() = default;
  int OtherTag = 2;
};
struct KcAsked : KcRoot {
  int AskedTag = 3;
};
struct KcPlain : KcRoot {};
struct KcAskedBehind : KcOther, KcAsked {};       // the asked part not at the object's start
struct KcDeep : KcAskedBehind {};                // deeper, same place
struct KcLeft : KcAsked {};
struct KcRight : KcAsked {};
struct KcTwice : KcLeft, KcRight {};             // KcAsked (and KcRoot) twice: ambiguous from the whole
struct KcVirtual : virtual KcAsked {};
struct KcVirtualJoin : KcOther, KcVirtual {};    // the virtual base placed by the most-derived class

} // namespace

// Objects of eight classes (more than the answers one thread keeps per pair of classes), asked in turns and in
// changing orders from several of their parts: every answer is the language's cast's, so a kept answer is never
// used for another type, another part, or after the type it belonged to was replaced.
TEST(KeptCast, EveryAnswerIsTheLanguagesOverMixedClassesAndParts) {
  KcPlain plain;
  KcAsked asked;
  KcAskedBehind behind;
  KcDeep deep;
  KcTwice twice;
  KcVirtual virt;
  KcVirtualJoin join;
  KcOther other;
  std::vector<KcRoot*> roots = {&plain,
                                &asked,
                                static_cast<KcAsked*>(&behind),
                                static_cast<KcAsked*>(&deep),
                                static_cast<KcLeft*>(&twice),
                                static_cast<KcRight*>(&twice),
                                static_cast<KcAsked*>(&virt),
                                static_cast<KcAsked*>(&join)};
  std::vector<KcOther*> others = {&other, &behind, &deep, &join};
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // Forward, backward and by a stride, so that each type is met again after others replaced its kept answer.
    for (size_t n = 0; n < roots.size(); ++n) {
      const size_t i = round % 3 == 0 ? n : round % 3 == 1 ? roots.size() - 1 - n : (n * 3) % roots.size();
      KcRoot* r = roots[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(zvKeptCast<KcAsked>(r), dynamic_cast<KcAsked*>(r));
      EXPECT_EQ(zvKeptCast<KcAskedBehind>(r), dynamic_cast<KcAskedBehind*>(r));
      EXPECT_EQ(zvKeptCast<KcOther>(r), dynamic_cast<KcOther*>(r));
      EXPECT_EQ(zvKeptCast<KcLeft>(r), dynamic_cast<KcLeft*>(r));
      EXPECT_EQ(zvKeptCast<KcVirtual>(r), dynamic_cast<KcVirtual*>(r));
    }
    for (KcOther* o : others) {
      EXPECT_EQ(zvKeptCast<KcAsked>(o), dynamic_cast<KcAsked*>(o));
      EXPECT_EQ(zvKeptCast<KcDeep>(o), dynamic_cast<KcDeep*>(o));
      EXPECT_EQ(zvKeptCast<KcVirtualJoin>(o), dynamic_cast<KcVirtualJoin*>(o));
    }
  }
  // The two parts of the object that has KcAsked twice answer their own part.
  EXPECT_EQ(zvKeptCast<KcLeft>(static_cast<KcRoot*>(static_cast<KcLeft*>(&twice))), static_cast<KcLeft*>(&twice));
  EXPECT_EQ(zvKeptCast<KcRight>(static_cast<KcRoot*>(static_cast<KcRight*>(&twice))), static_cast<KcRight*>(&twice));
  EXPECT_EQ(zvKeptCast<KcAsked>(static_cast<KcRoot*>(nullptr)), nullptr);
}

// Answers are kept per thread: threads asking about objects of different classes at once each get their own
// objects' answers.
TEST(KeptCast, ThreadsKeepTheirOwnAnswers) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &wrong] {
      KcPlain plain;
      KcAskedBehind behind;
      KcVirtualJoin join;
      KcRoot* mine[] = {&plain, static_cast<KcAsked*>(&behind), static_cast<KcAsked*>(&join)};
      for (int i = 0; i < 20000; ++i) {
        KcRoot* r = mine[(i + t) % 3];
        if (zvKeptCast<KcOther>(r) != dynamic_cast<KcOther*>(r)) ++wrong[t];
      }
    });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << t;
}

// The exact-class cast answers only an object whose most-derived class is the asked one, from whichever part the
// pointer names (the same place the language's cast finds), and nil for any other class, a derived one included.
TEST(KeptCast, TheExactCastAnswersOnlyTheAskedClassItself) {
  KcAsked asked;
  KcAskedBehind behind;
  KcDeep deep;
  KcPlain plain;
  struct Case {
    KcRoot* Root;
    KcAskedBehind* Behind; // the answer for KcAskedBehind
    KcAsked* Asked;        // the answer for KcAsked
  };
  const Case cases[] = {
      {&asked, nullptr, &asked},
      {static_cast<KcAsked*>(&behind), &behind, nullptr},
      {static_cast<KcAsked*>(&deep), nullptr, nullptr}, // derived from the asked class: not exactly it
      {&plain, nullptr, nullptr},
      {nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zvExactCast<KcAskedBehind>(c.Root), c.Behind);
    EXPECT_EQ(zvExactCast<KcAsked>(c.Root), c.Asked);
    if (c.Behind != nullptr) EXPECT_EQ(zvExactCast<KcAskedBehind>(static_cast<KcOther*>(c.Behind)), c.Behind);
  }
}

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "zvllSessionNotifications.h"

namespace {

// A notifier that journals its calls and its end.
class TzvJournalNotifier : public TzvInterfacedObject, public IzvSessionNotifier {
public:
  TzvJournalNotifier(std::vector<std::string>* aJournal, std::string aTag)
      : fJournal(aJournal), fTag(std::move(aTag)) {}
  ~TzvJournalNotifier() override { fJournal->push_back(fTag + ".freed"); }
  void Disconnected() override {
    fJournal->push_back(fTag + ".disconnected");
    if (OnDisconnected) OnDisconnected();
    if (Fails) throw Exception(u"notifier failed");
  }
  bool Fails = false;
  std::function<void()> OnDisconnected;

private:
  std::vector<std::string>* fJournal;
  std::string fTag;
};

TEST(SessionNotificationIds, NilAndNullIdsDoNothing) {
  std::vector<std::string> journal;
  TzvRef<TzvSessionNotifications> registry = zvNew<TzvSessionNotifications>(nullptr);
  EXPECT_EQ(TzvNotifierID{}, registry->AddNotifier(nullptr));
  EXPECT_EQ(0, registry->Count());
  TzvRef<TzvJournalNotifier> n = zvNew<TzvJournalNotifier>(&journal, "n");
  registry->AddNotifier(n.Get());
  registry->RemoveNotifier(TzvNotifierID{});
  EXPECT_EQ(1, registry->Count());
}

TEST(SessionNotificationIds, RemovingTwiceFreesOnceAndForeignOrForgedIdsAreIgnored) {
  std::vector<std::string> journal;
  TzvRef<TzvSessionNotifications> one = zvNew<TzvSessionNotifications>(nullptr);
  TzvRef<TzvSessionNotifications> other = zvNew<TzvSessionNotifications>(nullptr);
  TzvNotifierID id;
  {
    TzvRef<TzvJournalNotifier> n = zvNew<TzvJournalNotifier>(&journal, "n");
    id = one->AddNotifier(n.Get());
  }
  EXPECT_NE(TzvNotifierID{}, id);

  // Another registry, a broken check value and a changed tick are all refused.
  other->RemoveNotifier(id);
  TzvNotifierID badCheck = id;
  badCheck.D4[7] ^= 0x01;
  one->RemoveNotifier(badCheck);
  TzvNotifierID badTick = id;
  badTick.D4[0] ^= 0x01;
  badTick.D4[4] ^= 0x01; // keeps the check value consistent
  one->RemoveNotifier(badTick);
  // Arbitrary bytes that happen to satisfy the check do not reach memory either.
  TzvNotifierID forged{};
  forged.D1 = id.D1;
  forged.D2 = 0x1234;
  forged.D3 = 0x0F00;
  const uint32_t item = 0x0F001234u;
  const uint32_t tick = 77;
  forged.D4[0] = tick;
  const uint32_t check = forged.D1 ^ item ^ tick;
  for (int i = 0; i < 4; ++i)
    forged.D4[4 + i] = static_cast<uint8_t>(check >> (8 * i));
  one->RemoveNotifier(forged);
  EXPECT_EQ(1, one->Count());
  EXPECT_TRUE(journal.empty());

  one->RemoveNotifier(id);
  EXPECT_EQ(0, one->Count());
  EXPECT_EQ((std::vector<std::string>{"n.freed"}), journal);
  one->RemoveNotifier(id);
  EXPECT_EQ((std::vector<std::string>{"n.freed"}), journal);
}

TEST(SessionNotificationDisconnect, NotifiersAreToldInOrderDespiteFailuresAndRemovals) {
  std::vector<std::string> journal;
  TzvRef<TzvSessionNotifications> registry = zvNew<TzvSessionNotifications>(nullptr);
  TzvRef<TzvJournalNotifier> a = zvNew<TzvJournalNotifier>(&journal, "a");
  TzvRef<TzvJournalNotifier> b = zvNew<TzvJournalNotifier>(&journal, "b");
  TzvRef<TzvJournalNotifier> c = zvNew<TzvJournalNotifier>(&journal, "c");
  TzvRef<TzvJournalNotifier> d = zvNew<TzvJournalNotifier>(&journal, "d");
  registry->AddNotifier(a.Get());
  const TzvNotifierID idB = registry->AddNotifier(b.Get());
  registry->AddNotifier(c.Get());
  const TzvNotifierID idD = registry->AddNotifier(d.Get());
  // b raises; a removes d while it is being told (the list lock is not held during the call).
  b->Fails = true;
  a->OnDisconnected = [&] { registry->RemoveNotifier(idD); };
  a = b = c = d = nullptr;
  registry->Disconnected();
  EXPECT_EQ((std::vector<std::string>{"a.disconnected", "d.freed", "a.freed", "b.disconnected", "b.freed",
                                      "c.disconnected", "c.freed"}),
            journal);
  EXPECT_EQ(0, registry->Count());
  // After the end, an old id does nothing.
  registry->RemoveNotifier(idB);
}

TEST(SessionNotificationDisconnect, RegistryEndTellsRemainingNotifiers) {
  std::vector<std::string> journal;
  TzvRef<TzvJournalNotifier> n = zvNew<TzvJournalNotifier>(&journal, "n");
  {
    TzvRef<TzvSessionNotifications> registry = zvNew<TzvSessionNotifications>(nullptr);
    registry->AddNotifier(n.Get());
  }
  EXPECT_EQ((std::vector<std::string>{"n.disconnected"}), journal);
}

// An owner of an isolator (not counted by it).
class TzvIsolatedOwner : public TzvInterfacedObject, public IzvSessionNotifier {
public:
  void Disconnected() override { ++Calls; }
  int Calls = 0;
};

TEST(SessionNotificationIsolator, EitherSideMayEndTheRelationFirst) {
  // The session ends first: the owner is told once, and the isolator lets go of the registry.
  {
    TzvRef<TzvSessionNotifications> registry = zvNew<TzvSessionNotifications>(nullptr);
    TzvRef<TzvIsolatedOwner> owner = zvNew<TzvIsolatedOwner>();
    TzvRef<TzvSessionNotifierIsolator> isolator =
        zvNew<TzvSessionNotifierIsolator>(owner.Get(), static_cast<IzvSessionNotifications*>(registry.Get()));
    EXPECT_EQ(1, registry->Count());
    const int32_t ownerRefs = owner->RefCount();
    registry->Disconnected();
    EXPECT_EQ(1, owner->Calls);
    EXPECT_EQ(ownerRefs, owner->RefCount()) << "the owner is never counted";
    isolator->Detach(); // too late: nothing happens
    EXPECT_EQ(1, owner->Calls);
  }
  // The owner detaches first: the registration goes and a later session end does not call the owner.
  {
    TzvRef<TzvSessionNotifications> registry = zvNew<TzvSessionNotifications>(nullptr);
    TzvRef<TzvIsolatedOwner> owner = zvNew<TzvIsolatedOwner>();
    TzvRef<TzvSessionNotifierIsolator> isolator =
        zvNew<TzvSessionNotifierIsolator>(owner.Get(), static_cast<IzvSessionNotifications*>(registry.Get()));
    isolator->Detach();
    EXPECT_EQ(0, registry->Count());
    EXPECT_EQ(1, isolator->RefCount()) << "the registry released its reference";
    registry->Disconnected();
    isolator->Disconnected();
    EXPECT_EQ(0, owner->Calls);
  }
}

TEST(SessionNotificationClock, TickSourceCanBeReplacedAndRestored) {
  static uint64_t fake = 5000;
  TzvTickCountSource previous = zvSetTickCountSource([]() noexcept { return fake; });
  EXPECT_EQ(5000u, zvGetTickCount64());
  EXPECT_EQ(5000u, zvGetTickCount());
  zvSetTickCountSource(previous);
  const uint64_t a = zvGetTickCount64();
  const uint64_t b = zvGetTickCount64();
  EXPECT_LE(a, b);
}

} // namespace

namespace {

// Holds a registry in a static that is constructed before the handle tables are first used, so it is destroyed
// after them at exit.
struct TzvStaticRegistryHolder {
  TzvRef<TzvSessionNotifications> Registry;
  TzvRef<TzvJournalNotifier> Notifier;
  std::vector<std::string> Journal;
};

[[noreturn]] void ExitWithRegistryInStatic() {
  static TzvStaticRegistryHolder holder;
  holder.Registry = zvNew<TzvSessionNotifications>(nullptr);
  holder.Notifier = zvNew<TzvJournalNotifier>(&holder.Journal, "n");
  holder.Registry->AddNotifier(holder.Notifier.Get());
  std::exit(0);
}

} // namespace

TEST(SessionNotificationLifetime, RegistryFreedByAStaticAtExitStillFindsTheHandleTables) {
  // A fresh process, so that the holder is the first static of the run and the tables come after it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitWithRegistryInStatic(), ::testing::ExitedWithCode(0), "");
}

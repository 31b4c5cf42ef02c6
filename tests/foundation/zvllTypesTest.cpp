#include "zvllTypes.h"

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>
#include <vector>

namespace {

class IzvShape : public virtual IzvInterface {
public:
  virtual int Sides() = 0;
};

class IzvNamed : public virtual IzvInterface {
public:
  virtual TzvString Name() = 0;
};

class IzvUnrelated : public virtual IzvInterface {
public:
  virtual void Nothing() = 0;
};

// Counts its destructions and BeforeFree calls; can hand out a reference from its constructor.
class TSquare : public TzvInterfacedObject, public IzvShape, public IzvNamed {
public:
  static inline int Destroyed = 0;
  static inline int BeforeFreeCalls = 0;

  explicit TSquare(bool aKeepAlive = false, bool aShareInConstructor = false) : TzvInterfacedObject(aKeepAlive) {
    if (aShareInConstructor) {
      TzvRef<IzvShape> self(this); // count 2
      ConstructorCount = RefCount();
    } // count back to 1: must not destroy the object under construction
  }
  ~TSquare() override { ++Destroyed; }
  int Sides() override { return 4; }
  TzvString Name() override { return u"square"; }

  int32_t ConstructorCount = 0;

protected:
  void BeforeFree() override { ++BeforeFreeCalls; }
};

class BaseObjects : public testing::Test {
protected:
  void SetUp() override { TSquare::Destroyed = TSquare::BeforeFreeCalls = 0; }
};

TEST_F(BaseObjects, ConstructorMayShareAndDropReferences) {
  TzvRef<TSquare> sq = zvNew<TSquare>(false, true);
  EXPECT_EQ(sq->ConstructorCount, 2);
  EXPECT_EQ(TSquare::Destroyed, 0);
  EXPECT_EQ(sq->RefCount(), 1); // the reference adopted from construction
  sq = nullptr;
  EXPECT_EQ(TSquare::Destroyed, 1);
}

TEST_F(BaseObjects, LastReleaseDestroysOnceAndInterfacesShareOneCount) {
  TzvRef<IzvShape> shape = zvNew<TSquare>();
  TzvRef<IzvNamed> named = zvQueryInterface<IzvNamed>(shape);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Name(), u"square");
  EXPECT_FALSE(zvQueryInterface<IzvUnrelated>(shape));
  EXPECT_EQ(dynamic_cast<TSquare*>(shape.Get())->RefCount(), 2);

  TzvRef<IzvShape> copy = shape;
  TzvRef<IzvShape> moved = std::move(copy);
  EXPECT_FALSE(copy);
  shape = nullptr;
  moved.Reset();
  EXPECT_EQ(TSquare::Destroyed, 0);
  named = nullptr;
  EXPECT_EQ(TSquare::Destroyed, 1);
}

TEST_F(BaseObjects, KeptAliveObjectDiesInFree) {
  TSquare* sq = zvConstruct<TSquare>(true);
  EXPECT_EQ(sq->RefCount(), 0);
  EXPECT_TRUE(sq->KeptAlive());
  { TzvRef<IzvShape> ref(sq); } // count 1 → 0: kept alive
  EXPECT_EQ(TSquare::Destroyed, 0);

  TzvRef<IzvShape> late(sq);
  zvFreeAndNil(sq); // a reference is still out: Free only drops the keep-alive
  EXPECT_EQ(sq, nullptr);
  EXPECT_EQ(TSquare::BeforeFreeCalls, 1);
  EXPECT_EQ(TSquare::Destroyed, 0);
  late = nullptr;
  EXPECT_EQ(TSquare::Destroyed, 1);

  TSquare* plain = zvConstruct<TSquare>(true);
  plain->Free();
  EXPECT_EQ(TSquare::Destroyed, 2);
  EXPECT_EQ(TSquare::BeforeFreeCalls, 2);
}

TEST_F(BaseObjects, DestroyingWithReferencesRaisesAndKeepsTheObject) {
  TzvRef<TSquare> sq = zvNew<TSquare>();
  EXPECT_THROW(sq->Destroy(), EInvalidPointer);
  EXPECT_EQ(TSquare::Destroyed, 0);
  EXPECT_EQ(sq->Sides(), 4);
  sq = nullptr;
  EXPECT_EQ(TSquare::Destroyed, 1);
}

// A host that owns an aggregated part; the part's interface references count on the host.
class TPart : public TzvAggregatableObject, public IzvNamed {
public:
  static inline int Destroyed = 0;
  using TzvAggregatableObject::TzvAggregatableObject;
  ~TPart() override { ++Destroyed; }
  TzvString Name() override { return u"part"; }
};

class THost : public TzvInterfacedObject, public IzvShape {
public:
  static inline int Destroyed = 0;
  THost() { fPart = zvConstruct<TPart>(this); }
  ~THost() override {
    zvFreeAndNil(fPart);
    ++Destroyed;
  }
  int Sides() override { return 0; }
  TPart* Part() { return fPart; }

private:
  TPart* fPart = nullptr;
};

TEST_F(BaseObjects, AggregatedObjectCountsThroughItsHost) {
  TPart::Destroyed = THost::Destroyed = 0;
  TzvRef<THost> host = zvNew<THost>();
  TPart* part = host->Part();
  EXPECT_EQ(part->Host(), static_cast<IzvInterface*>(host.Get()));

  TzvRef<IzvNamed> named(part);
  EXPECT_EQ(host->RefCount(), 2);
  EXPECT_EQ(part->RefCount(), 0);

  host = nullptr; // the part's reference keeps the host alive
  EXPECT_EQ(THost::Destroyed, 0);
  EXPECT_EQ(named->Name(), u"part");
  named = nullptr; // last reference: host goes, and frees its part without touching the host's count again
  EXPECT_EQ(THost::Destroyed, 1);
  EXPECT_EQ(TPart::Destroyed, 1);

  // Without a host the part counts on its own.
  TzvRef<IzvNamed> alone = zvNew<TPart>(nullptr);
  EXPECT_EQ(dynamic_cast<TPart*>(alone.Get())->RefCount(), 1);
  alone = nullptr;
  EXPECT_EQ(TPart::Destroyed, 2);
}

TEST_F(BaseObjects, FreeAndNilOnNilDoesNothing) {
  TSquare* none = nullptr;
  zvFreeAndNil(none);
  TzvRef<IzvShape> empty;
  zvIntfNil(empty);
  EXPECT_EQ(TSquare::Destroyed, 0);
}

TEST_F(BaseObjects, TwoThreadsFreeingOneVariableFreeItOnce) {
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    TSquare* obj = zvConstruct<TSquare>(true);
    TzvRef<IzvShape> keep = zvNew<TSquare>(); // stays referenced: an extra release would destroy it
    TzvRef<IzvShape> shared = keep;
    std::latch start(2);
    auto racer = [&] {
      start.arrive_and_wait();
      zvFreeAndNil(obj);
      zvIntfNil(shared);
    };
    std::thread a(racer), b(racer);
    a.join();
    b.join();
    ASSERT_EQ(TSquare::Destroyed, round + 1);
    ASSERT_EQ(dynamic_cast<TSquare*>(keep.Get())->RefCount(), 1);
    keep = nullptr;
    ASSERT_EQ(TSquare::Destroyed, round + 2);
    TSquare::Destroyed = round + 1; // count one per round from here
  }
}

class TTracked : public TzvLifetimeTrackedObject {};

TEST_F(BaseObjects, LifetimeMonitorSeesDestruction) {
  auto* obj = new TTracked;
  TzvRef<IzvLifetimeMonitorRef> weak = obj->GetLifetimeMonitor();
  ASSERT_TRUE(weak);
  EXPECT_TRUE(weak->IsAlive());
  EXPECT_EQ(obj->GetLifetimeMonitor(), weak);
  zvFreeAndNil(obj);
  EXPECT_FALSE(weak->IsAlive()); // the monitor outlives the object

  // Seen from the object side: alive while an object reference exists and it is not marked dead.
  TzvRef<IzvLifetimeMonitorObject> side = zvCreateLifetimeMonitor();
  TzvRef<IzvLifetimeMonitorRef> ref = side->MonitorRef();
  EXPECT_TRUE(ref->IsAlive());
  side = nullptr;
  EXPECT_FALSE(ref->IsAlive());
  TzvRef<IzvLifetimeMonitorObject> marked = zvCreateLifetimeMonitor();
  TzvRef<IzvLifetimeMonitorRef> markedRef = marked->MonitorRef();
  marked->MarkDead();
  EXPECT_FALSE(markedRef->IsAlive());
}

TEST_F(BaseObjects, RacingGetLifetimeMonitorGetsOneMonitor) {
  for (int round = 0; round < 50; ++round) {
    auto* obj = new TTracked;
    constexpr int kThreads = 6;
    std::vector<TzvRef<IzvLifetimeMonitorRef>> got(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        got[t] = obj->GetLifetimeMonitor();
      });
    for (auto& t : threads)
      t.join();
    for (auto& g : got)
      ASSERT_EQ(g, got[0]);
    zvFreeAndNil(obj);
    for (auto& g : got)
      ASSERT_FALSE(g->IsAlive());
  }
}

// An object that ends one life and begins the next under the same address: the end marks its monitor dead (as a
// destruction does), Renew readies the slot for the next life. Every weak reference held over an end sees the object
// gone for good; each life's own references see it alive, whether the slot made a fresh monitor or kept one nobody
// held a reference of.
TEST_F(BaseObjects, EachLifeOfARenewedSlotHasAMonitorOnlyItsOwnReferencesSeeAlive) {
  TzvLifetimeMonitorSlot slot;
  std::vector<TzvRef<IzvLifetimeMonitorRef>> ended; // held over the end of their life
  // Per life: whether a reference taken in it is still held when it ends.
  for (const bool held : {true, false, false, true, false, true, true, false}) {
    TzvRef<IzvLifetimeMonitorRef> ref = slot.Get();
    ASSERT_TRUE(ref->IsAlive());
    EXPECT_EQ(slot.Get(), ref) << "one monitor per life";
    for (const auto& old : ended) EXPECT_NE(old, ref) << "a monitor seen dead serves no later life";
    if (!held) ref = nullptr;
    slot.MarkDead();
    slot.Renew();
    if (held) ended.push_back(ref);
    for (const auto& old : ended) EXPECT_FALSE(old->IsAlive());
  }
}

} // namespace

/*
 * Checks the component base classes: links and notifications, identity, registration, settings
 * streams, information objects, and the start and stop steps with their cascade. Small subclasses
 * count, journal or fail in the hooks that the base classes call, and the tests compare these
 * records with the expected order. Components are made with new and ended with Free, mostly
 * through TOwned. A link joins two components both ways and carries notifications, while
 * IsDependentOn decides who must start first, so the cascade tests set up both. Component ids and
 * registered classes are shared by all tests, so the registry test takes its classes out again.
 */
#include "zvllComponent.h"
#include "zvllFailingAllocation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Turns texts into std::string, which gtest can print and the tests can compare with plain
// literals.
std::string U8(const TzvString& s) {
  return zvStringToUtf8(s);
}

// ---- test classes --------------------------------------------------------------------------------------------------

// A plain component that counts the notifications of op 100 it receives and can run an action on them.
class TzvTestComp : public TzvRegisterableComponent {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  using TzvRegisterableComponent::TzvRegisterableComponent;

  // The base class handles the notification first, so the test actions see the component after its
  // own bookkeeping. On zvnoUnlink the sender is passed on, and it may be in the middle of its
  // destruction.
  void HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) override {
    TzvRegisterableComponent::HandleNotification(aSender, aNotifyOp, aData);
    if (aNotifyOp == 100) {
      ++Received;
      if (OnOp100) OnOp100();
    }
    if (aNotifyOp == zvnoUnlink && OnUnlink) OnUnlink(aSender);
  }
  // The test's captions go in before those of the base class, so they take the first positions in
  // the list. GetStatsValues does the same, which keeps a caption and its value at the same index.
  void GetStatsCaptions(TzvStringList& aList) override {
    for (auto& c : Captions)
      aList.Add(c);
    TzvRegisterableComponent::GetStatsCaptions(aList);
  }
  void GetStatsValues(TzvStringList& aList) override {
    for (auto& v : Values)
      aList.Add(v);
    TzvRegisterableComponent::GetStatsValues(aList);
  }

  int Received = 0;
  // Runs inside the sender's walk over its dependents, so it can change links while that walk is
  // under way.
  std::function<void()> OnOp100;
  std::function<void(TzvComponent*)> OnUnlink;
  std::vector<TzvString> Captions;
  std::vector<TzvString> Values;
};

// A descendant of TzvTestComp, used where a class has to be found through its parent: in the class
// list and in the search for a settings page.
class TzvTestCompSub : public TzvTestComp {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  using TzvTestComp::TzvTestComp;
};

// A class name of its own lets a test cut these components out of a walk by name while plain
// TzvTestComp objects stay in.
class TzvTestOther : public TzvTestComp {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  using TzvTestComp::TzvTestComp;
};

// A registrable class that is not a descendant of TzvTestComp.
class TzvTestUnrelated : public TzvRegisterableComponent {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  using TzvRegisterableComponent::TzvRegisterableComponent;
};

// Persistent but not a component, so it has no component id and no display name to report.
class TzvFoo : public TzvPersistent {
public:
  ZV_CLASSINFO(TzvClassInfo)
};

struct TLogEntry {
  TzvString Msg;
  int32_t Number;
  TzvLogPriority Priority;
  TzvString Category;
  TDateTime When;
  int32_t Bias;
};

// Whatever overload is used to write, the result is one TLogEntry, so a test can count entries
// without knowing which overload the component chose.
class TzvTestLog : public TzvBaseLog {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  using TzvBaseLog::TzvBaseLog;

  // The data block itself is dropped; the text and the attributes are kept.
  void WriteBlock(const TzvString& S, const void*, int32_t, int32_t aMsgNumber, TzvLogPriority aPriority,
                  const TzvString& aCategory, TDateTime aWhen, int32_t aWhenBias) override {
    Entries.push_back({S, aMsgNumber, aPriority, aCategory, aWhen, aWhenBias});
  }
  void WriteString(const TzvString& aMsg, int32_t aMsgNumber, TzvLogPriority aPriority, const TzvString& aCategory,
                   TDateTime aWhen, int32_t aWhenBias) override {
    Entries.push_back({aMsg, aMsgNumber, aPriority, aCategory, aWhen, aWhenBias});
  }
  void WriteString(std::u16string_view aMsg, std::initializer_list<TzvFormatArg> aArgs, int32_t aMsgNumber,
                   TzvLogPriority aPriority, const TzvString& aCategory, TDateTime aWhen, int32_t aWhenBias) override {
    // Formatted before it is stored, so tests compare the finished text.
    Entries.push_back({zvFormat(aMsg, aArgs), aMsgNumber, aPriority, aCategory, aWhen, aWhenBias});
  }
  void WriteStrings(const TzvStringList& Msgs, int32_t aMsgNumber, TzvLogPriority aPriority, const TzvString& aCategory,
                    TDateTime aWhen, int32_t aWhenBias) override {
    Entries.push_back({Msgs.Text(), aMsgNumber, aPriority, aCategory, aWhen, aWhenBias});
  }
  void WriteLogData(IzvLogData*) override {}

  std::vector<TLogEntry> Entries;
};

// A state component that records its hooks into a shared journal as "<name>.<hook>".
class TzvTestState : public TzvStateComponent {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  TzvTestState(std::vector<std::string>* aJournal, const TzvString& aName, TzvComponent* aOwner = nullptr)
      : TzvStateComponent(aOwner), Journal(aJournal) {
    // The name has to be set before the first hook runs, because Hook puts it in front of each
    // entry: "S" gives "S.starting".
    SetName(aName);
  }

  // Three hooks can be made to fail through their flags. The other three pass false, so a test
  // cannot make them raise.
  void scInitialize() override { Hook("init", FailInit); }
  void scDeactivate() override { Hook("deactivate", false); }
  void scStarting() override { Hook("starting", FailStarting); }
  void scStopping() override { Hook("stopping", FailStopping); }
  void scAfterStarted() override { Hook("afterStarted", false); }
  void scAfterStopped() override { Hook("afterStopped", false); }
  // The relation is one-way: having b in a's set says nothing about what b depends on.
  bool IsDependentOn(TzvComponent* aOther) override { return DependsOn.count(aOther) != 0; }
  bool StatsShowUptime() override { return true; }
  bool StatsShowLastStartError() override { return true; }
  // Zero means the real clock. Any other value stands still until the test moves it, which makes
  // uptimes exact.
  TDateTime scNow() override { return Clock != 0 ? Clock : TzvStateComponent::scNow(); }
  void HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) override {
    // Raised before the base class sees the notification. EzvAbortStateChange cancels the sender's
    // state change quietly: SetActive returns normally and the state stays as it was.
    if (aNotifyOp == zvnoStateChanging && Veto) throw EzvAbortStateChange(u"veto");
    TzvStateComponent::HandleNotification(aSender, aNotifyOp, aData);
  }
  // Sets the state directly, without hooks or transition steps, since no normal start or stop
  // leads to Unsupported.
  void MakeUnsupported() { scSetStateDirect(TzvState::zvsUnsupported); }

  // May be null for tests that look at states alone; Hook checks for that.
  std::vector<std::string>* Journal;
  std::set<TzvComponent*> DependsOn;
  bool FailInit = false;
  bool FailStarting = false;
  bool FailStopping = false;
  bool Veto = false;
  TDateTime Clock = 0;

private:
  // The entry is written before the throw, so a hook that fails is still seen in the journal.
  void Hook(const char* aWhat, bool aFail) {
    if (Journal != nullptr) Journal->push_back(U8(Name()) + "." + aWhat);
    if (aFail) throw EzvBaseException(zvrcTableNotFound, TzvString(u"hook failed"));
  }
};

// Settings descriptions kept in a vector.
class TzvTestSettings : public TzvBaseSettings {
public:
  // The list owns its settings and frees those that are left.
  ~TzvTestSettings() override {
    for (auto* s : fItems)
      s->Free();
  }
  // Takes over ownership and hands the same pointer back, so a caller can go on setting it up.
  TzvBaseSetting* AddSetting(TzvBaseSetting* aSetting) override {
    fItems.push_back(aSetting);
    return aSetting;
  }
  // The setting is freed before its slot is erased. The index must be in range.
  void RemoveSetting(int32_t aIndex) override {
    fItems[aIndex]->Free();
    fItems.erase(fItems.begin() + aIndex);
  }
  TzvBaseSetting* Setting(int32_t aIndex) const override { return fItems.at(aIndex); }
  void SetSetting(int32_t aIndex, TzvBaseSetting* aSetting) override { fItems.at(aIndex) = aSetting; }
  int32_t Count() const override { return static_cast<int32_t>(fItems.size()); }

private:
  std::vector<TzvBaseSetting*> fItems;
};

// A configuration section over a name -> value map.
class TzvTestConfig : public TzvBaseComponentConfiguration {
public:
  TzvTestConfig() : TzvBaseComponentConfiguration(nullptr) {}
  // Names become UTF-8 keys and compare by exact case, so "Active" and "active" would be two
  // values.
  void SetValue(const TzvString& aName, const TzvVariant& aValue) override { Values[U8(aName)] = aValue; }
  TzvVariant GetValue(const TzvString& aName, const TzvVariant& aDefault) override {
    auto it = Values.find(U8(aName));
    // The default is returned when the name is absent; a stored value wins even if it is empty.
    return it != Values.end() ? it->second : aDefault;
  }
  std::map<std::string, TzvVariant> Values;
};

// Frees a component at the end of a scope (components are ended with Free, never deleted).
template <class T> struct TOwned {
  T* p;
  explicit TOwned(T* a) : p(a) {}
  // Empties the source. A growing vector of TOwned moves its elements, and without this the old
  // element's destructor would free the component that the new one holds.
  TOwned(TOwned&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  TOwned(const TOwned&) = delete;
  TOwned& operator=(const TOwned&) = delete;
  ~TOwned() {
    if (p != nullptr) p->Free();
  }
  T* operator->() const { return p; }
  T& operator*() const { return *p; }
  T* get() const { return p; }
  void Free() {
    // The pointer is cleared before the call, so the destructor finds null and does not free
    // again. The holder must still have a component here.
    T* x = p;
    p = nullptr;
    x->Free();
  }
};

// The list is ended with Free, hence the custom deleter. It holds the starting component as well
// as those reached through links; aIgn names classes at which the walk stops.
std::unique_ptr<TzvIterationList, void (*)(TzvIterationList*)> Iterate(TzvComponent& c,
                                                                       const std::vector<TzvString>& ign = {}) {
  return {c.IterateDependentsEx(ign), [](TzvIterationList* l) { l->Free(); }};
}

} // namespace

// Each definition names its parent's class info, which gives the chain that descent checks and
// page searches follow. The text is the name seen in display names, ignore lists and the registry.
ZV_DEFINE_CLASSINFO(TzvTestComp, TzvComponentClassInfo,
                    (u"TzvTestComp", &TzvRegisterableComponent::zvClassInfo, nullptr, nullptr));
ZV_DEFINE_CLASSINFO(TzvTestCompSub, TzvComponentClassInfo,
                    (u"TzvTestCompSub", &TzvTestComp::zvClassInfo, nullptr, nullptr));
ZV_DEFINE_CLASSINFO(TzvTestOther, TzvComponentClassInfo,
                    (u"TzvTestOther", &TzvTestComp::zvClassInfo, nullptr, nullptr));
ZV_DEFINE_CLASSINFO(TzvTestUnrelated, TzvComponentClassInfo,
                    (u"TzvTestUnrelated", &TzvRegisterableComponent::zvClassInfo, nullptr, nullptr));
ZV_DEFINE_CLASSINFO(TzvFoo, TzvClassInfo, (u"TzvFoo", &TzvPersistent::zvClassInfo));
ZV_DEFINE_CLASSINFO(TzvTestLog, TzvComponentClassInfo, (u"TzvTestLog", &TzvBaseLog::zvClassInfo, nullptr, nullptr));
ZV_DEFINE_CLASSINFO(TzvTestState, TzvComponentClassInfo,
                    (u"TzvTestState", &TzvStateComponent::zvClassInfo, nullptr, nullptr));

// ---- construction ------------------------------------------------------------------------------------------------

// A construction that fails while joining its owner leaves no id, no owned entry and (under the leak checker) no
// dependents list behind.
TEST(ComponentConstruction, FailureWhileJoiningTheOwnerRegistersNothing) {
  TOwned<TzvTestComp> owner(new TzvTestComp());
  ASSERT_EQ(owner->ComponentCount(), 0);
  // Taken after the owner exists, so the comparison below sees just what the failed construction
  // left behind.
  const uint32_t ids = TzvComponent::ComponentIDCount();
  {
    // The owner's empty list grows to one pointer: that allocation fails.
    TzvFailAllocationOfSize failing(sizeof(TzvComponent*));
    EXPECT_THROW(new TzvTestComp(owner.get()), std::bad_alloc);
    // Makes sure that the exception came from the chosen allocation and not from some other one
    // that ran out.
    EXPECT_TRUE(failing.Failed());
  }
  EXPECT_EQ(TzvComponent::ComponentIDCount(), ids);
  EXPECT_EQ(owner->ComponentCount(), 0);

  // The owner still takes components afterwards.
  auto* child = new TzvTestComp(owner.get());
  EXPECT_EQ(owner->ComponentCount(), 1);
  // The child is not wrapped in TOwned, since its owner frees it.
  EXPECT_EQ(TzvComponent::LookupByComponentID(child->GetComponentID()), child);
}

// ---- the event log across threads ----------------------------------------------------------------------------------

namespace {

// Kept outside the log so that the test can look at them whatever became of the log.
struct TBlockingLogFlags {
  // Inside tells the test that the writer has entered the log, and Release lets the writer go on.
  // Destroyed is set by the log's destructor, and WriteSawDestroyed if that happened while the
  // write was still inside.
  std::atomic<bool> Inside{false};
  std::atomic<bool> Release{false};
  std::atomic<bool> Destroyed{false};
  std::atomic<bool> WriteSawDestroyed{false};
};

// A log whose string writes wait inside until the test releases them.
class TzvBlockingLog : public TzvTestLog {
public:
  explicit TzvBlockingLog(TBlockingLogFlags* aFlags) : Flags(aFlags) {}
  // Set at the very start of destruction, before the base classes are torn down, so the flag marks
  // the earliest moment at which a running write would be in trouble.
  ~TzvBlockingLog() override { Flags->Destroyed.store(true); }
  void WriteString(const TzvString& aMsg, int32_t aMsgNumber, TzvLogPriority aPriority, const TzvString& aCategory,
                   TDateTime aWhen, int32_t aWhenBias) override {
    Flags->Inside.store(true);
    // The value is stored before the wake-up, because a waiter checks the value again before it
    // returns.
    Flags->Inside.notify_all();
    // Blocks while Release is false and returns at once if it has already been set, so a wake-up
    // cannot be missed.
    Flags->Release.wait(false);
    if (Flags->Destroyed.load()) Flags->WriteSawDestroyed.store(true);
    TzvTestLog::WriteString(aMsg, aMsgNumber, aPriority, aCategory, aWhen, aWhenBias);
  }

  TBlockingLogFlags* Flags;
};

} // namespace

TEST(ComponentEventLog, DestroyingTheLogWaitsForTheWriteInsideIt) {
  // Declared before the threads and the log, so that both can use the flags to the end of the
  // test.
  TBlockingLogFlags flags;
  TOwned<TzvTestState> worker(new TzvTestState(nullptr, u"Worker"));
  auto* log = new TzvBlockingLog(&flags);
  worker->SetEventLog(log);
  worker->SetEventLogEnabled(true);

  std::thread writer([&] { worker->lcLog(u"entry"); });
  // The destroyer must not start before the writer is inside the log. Otherwise Free could win,
  // the entry would go nowhere, and this thread would wait for ever for Inside.
  flags.Inside.wait(false);
  std::thread destroyer([&] { log->Free(); });
  // Time for a destruction that does not wait to get through; one that waits stays blocked however long this is.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Free is blocked at this point, as the writer has not been released.
  EXPECT_FALSE(flags.Destroyed.load());
  flags.Release.store(true);
  flags.Release.notify_all();
  writer.join();
  // Free returns once the write has left the log, so both joins end.
  destroyer.join();

  EXPECT_TRUE(flags.Destroyed.load());
  EXPECT_FALSE(flags.WriteSawDestroyed.load());
  // The log's end clears the component's reference, and later entries have nowhere to go.
  EXPECT_EQ(worker->EventLog(), nullptr);
  worker->lcLog(u"no log any more"); // goes nowhere
}

// ---- links and notifications ---------------------------------------------------------------------------------------

TEST(ComponentLinks, SymmetricAndDroppedOnDestruction) {
  TOwned<TzvTestComp> a(new TzvTestComp());
  TOwned<TzvTestComp> b(new TzvTestComp());
  // Linking a component to itself or to null is accepted but adds nothing, so the count stays
  // zero.
  a->LinkComponent(a.get());
  a->LinkComponent(nullptr);
  EXPECT_EQ(a->DependentCount(), 0);

  a->LinkComponent(b.get());
  EXPECT_TRUE(a->IsLinkedTo(b.get()));
  EXPECT_TRUE(b->IsLinkedTo(a.get()));
  // The end of one side removes the link from the other side too; otherwise a would keep a pointer
  // to freed memory.
  b.Free();
  EXPECT_EQ(a->DependentCount(), 0);
}

TEST(ComponentLinks, NoLinkToComponentInDestruction) {
  TOwned<TzvTestComp> keeper(new TzvTestComp());
  // Held as a plain pointer because the test ends it by hand while keeper lives on.
  auto* dying = new TzvTestComp();
  dying->LinkComponent(keeper.get());
  // While `dying` sends its going-away notification, the receiver makes it send another notification and then
  // tries to link it again: refused, so no link to freed memory stays behind.
  keeper->OnUnlink = [&](TzvComponent* aSender) {
    aSender->NotifyDependents(100, nullptr, nullptr);
    keeper->LinkComponent(aSender);
  };
  dying->Free();
  EXPECT_EQ(keeper->DependentCount(), 0);
}

TEST(ComponentLinks, NotificationSurvivesLinkChangesInReceivers) {
  TOwned<TzvTestComp> sender(new TzvTestComp());
  std::vector<TOwned<TzvTestComp>> others;
  for (int i = 0; i < 5; ++i)
    others.emplace_back(new TzvTestComp());
  TOwned<TzvTestComp> late(new TzvTestComp());
  for (auto& o : others)
    sender->LinkComponent(o.get());
  // Every receiver drops one link and adds another while the walk is under way.
  int changes = 0;
  for (auto& o : others)
    o->OnOp100 = [&, victim = others[0].get()]() {
      // Whichever receiver is called first makes the change, and the counter keeps the others from
      // repeating it. The walk thus goes on over a list that has just lost one link and gained
      // another.
      if (changes++ == 0) {
        sender->UnlinkComponent(victim);
        sender->LinkComponent(late.get());
      }
    };
  sender->NotifyDependents(100, nullptr, nullptr);
  for (size_t i = 1; i < others.size(); ++i)
    EXPECT_EQ(others[i]->Received, 1) << i;
  // The walk order is not fixed, so others[0] may have been told before it was unlinked or not at
  // all, and late may have been reached or missed. What must not happen is a second call to
  // either.
  EXPECT_LE(others[0]->Received, 1);
  EXPECT_LE(late->Received, 1);
  EXPECT_TRUE(sender->IsLinkedTo(late.get()));
}

TEST(ComponentLinks, CyclesCollectedOnceAndIgnoredClassesCut) {
  TOwned<TzvTestComp> a(new TzvTestComp()), b(new TzvTestComp()), c(new TzvTestComp());
  TOwned<TzvTestOther> d(new TzvTestOther());
  TOwned<TzvTestComp> e(new TzvTestComp());
  a->LinkComponent(b.get());
  b->LinkComponent(c.get());
  c->LinkComponent(a.get());
  c->LinkComponent(d.get());
  d->LinkComponent(e.get()); // e is reachable only through d

  // The five are a, b, c, d and e: the start counts as well, and the cycle a, b, c does not bring
  // anyone in twice.
  EXPECT_EQ(Iterate(*a)->Count(), 5);
  auto cut = Iterate(*a, {u"tzvtestother"});
  // Leaves a, b and c. Cutting d also cuts e, which has no other way in, and the class name
  // matches without regard to case.
  EXPECT_EQ(cut->Count(), 3);
  EXPECT_LT(cut->IndexOf(d.get()), 0);
  EXPECT_LT(cut->IndexOf(e.get()), 0);
}

TEST(ComponentLinks, BroadcastReachesEachOnceAndSkipsIgnoredClasses) {
  // a - b - c - a is a cycle; f hangs off b; d (ignored class) is the only way to e. The ignored broadcast runs
  // first, on fresh counters, so every component has to be reached (or skipped) by that broadcast itself.
  TOwned<TzvTestComp> a(new TzvTestComp()), b(new TzvTestComp()), c(new TzvTestComp()), f(new TzvTestComp());
  TOwned<TzvTestOther> d(new TzvTestOther());
  TOwned<TzvTestComp> e(new TzvTestComp());
  a->LinkComponent(b.get());
  b->LinkComponent(c.get());
  c->LinkComponent(a.get());
  b->LinkComponent(f.get());
  c->LinkComponent(d.get());
  d->LinkComponent(e.get());
  // The order here is the order of the expected counts below.
  TzvTestComp* all[] = {a.get(), b.get(), c.get(), f.get(), d.get(), e.get()};

  // The sender is among the receivers: a itself must get the notification once.
  a->BroadcastToDependents(100, nullptr, {u"tzvTestOTHER"});
  const int ignoredRound[] = {1, 1, 1, 1, 0, 0};
  for (size_t i = 0; i < std::size(all); ++i)
    EXPECT_EQ(all[i]->Received, ignoredRound[i]) << i;

  a->BroadcastToDependents(100, nullptr);
  // One more each on top of the first round: a, b, c and f go from 1 to 2, d and e from 0 to 1.
  const int fullRound[] = {2, 2, 2, 2, 1, 1};
  for (size_t i = 0; i < std::size(all); ++i)
    EXPECT_EQ(all[i]->Received, fullRound[i]) << i;
}

TEST(ComponentLinks, IterationOrderByDisplayNameIgnoringCase) {
  const char16_t* names[] = {u"beta", u"Alpha", u"gamma", u"alpha"};
  std::vector<TOwned<TzvTestComp>> comps;
  for (auto* n : names) {
    comps.emplace_back(new TzvTestComp());
    comps.back()->SetDisplayName(n);
  }
  // All are linked to comps[0] alone, so the order in which they were linked differs from the
  // order by name.
  for (size_t i = 1; i < comps.size(); ++i)
    comps[0]->LinkComponent(comps[i].get());
  auto list = Iterate(*comps[0]);
  ASSERT_EQ(list->Count(), 4);
  // "Alpha" and "alpha" are equal when case is ignored, so either may come first; dropping the
  // first letter accepts both orders.
  EXPECT_EQ(U8(list->Components(0)->DisplayName()).substr(1), "lpha");
  EXPECT_EQ(U8(list->Components(1)->DisplayName()).substr(1), "lpha");
  EXPECT_EQ(U8(list->Components(2)->DisplayName()), "beta");
  EXPECT_EQ(U8(list->Components(3)->DisplayName()), "gamma");
}

TEST(ComponentModel, OwnerFreesOwnedComponents) {
  auto* owner = new TzvTestComp();
  auto* child = new TzvTestComp(owner);
  // The monitor is a separate object with its own reference, so it can still be asked after the
  // component is gone.
  TzvRef<IzvLifetimeMonitorRef> watch = child->GetLifetimeMonitor();
  EXPECT_EQ(owner->ComponentCount(), 1);
  owner->Free();
  EXPECT_FALSE(watch->IsAlive());
}

TEST(ComponentModel, PublishedPropertiesByName) {
  TOwned<TzvTestState> s(new TzvTestState(nullptr, u"S"));
  // The name matches without regard to case, and the text "true" is converted to the property's
  // boolean type.
  s->SetPropertyValue(u"eventlogenabled", TzvVariant(u"true"));
  EXPECT_TRUE(s->EventLogEnabled());
  EXPECT_EQ(U8(s->GetPropertyValue(u"Name").AsOleStr()), "S");
  // Writing this property has the effect of SetActive: the component really starts.
  s->SetPropertyValue(u"Active", TzvVariant(true));
  EXPECT_EQ(s->State(), TzvState::zvsStarted);
  EXPECT_THROW(s->GetPropertyValue(u"NoSuchThing"), EzvStateComponentException);
  // A write to Version is accepted without an exception and changes nothing.
  s->SetPropertyValue(u"Version", TzvVariant(u"ignored"));
  // The version, a blank and the build description (never the version twice).
  EXPECT_EQ(s->Version(), TzvString(u"4.7500 ") + zvBuildDescription);
  EXPECT_NE(TzvString(zvBuildDescription), u"4.7500");
  EXPECT_FALSE(TzvString(zvBuildDescription).empty());
}

namespace {

// Counts how often its class's property table is built.
std::atomic<int> gPropertyTableBuilds{0};

class TzvCountedProperties : public TzvTestComp {
public:
  using TzvTestComp::TzvTestComp;
  // Adds one property behind those of the parent and counts the build. The class has no
  // ZV_CLASSINFO of its own, yet its table must stay apart from that of TzvTestComp, as the end of
  // the test checks.
  void GetPublishedProperties(TzvPropertyTable& aTable) const override {
    ++gPropertyTableBuilds;
    TzvTestComp::GetPublishedProperties(aTable);
    aTable.push_back({u"Extra", TzvPropertyType::ptInteger, [](const TzvComponent&) { return TzvVariant(7); }, {}});
  }
};

} // namespace

TEST(ComponentModel, PropertyTableIsBuiltOncePerClass) {
  TOwned<TzvCountedProperties> a(new TzvCountedProperties());
  TOwned<TzvCountedProperties> b(new TzvCountedProperties());
  // The count may be above zero already, for instance when the test is repeated in one process, so
  // the test looks at the difference. Six lookups on two objects may add one build at most.
  const int before = gPropertyTableBuilds.load();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a->GetPropertyValue(u"extra").AsInt64(), 7);
    b->SetPropertyValue(u"Name", TzvVariant(u"B"));
  }
  EXPECT_EQ(b->Name(), u"B");
  EXPECT_LE(gPropertyTableBuilds.load() - before, 1);
  // The table is the subclass's own, not its parent's.
  TOwned<TzvTestComp> plain(new TzvTestComp());
  EXPECT_EQ(plain->FindProperty(u"Extra"), nullptr);
  EXPECT_NE(a->FindProperty(u"Extra"), nullptr);
}

// ---- identity, names, labels ---------------------------------------------------------------------------------------

TEST(ComponentIdentity, DisplayNameFallbackAndStorage) {
  TOwned<TzvTestComp> c(new TzvTestComp());
  EXPECT_EQ(U8(c->DisplayName()), "TzvTestComp");
  c->SetName(u"srv");
  EXPECT_EQ(U8(c->DisplayName()), "srv");
  struct {
    const char16_t* Display;
    bool Stored;
  } cases[] = {{u"", false}, {u"SRV", false}, {u"tzvTESTcomp", false}, {u"Server", true}};
  // A display name is worth storing when it differs from both the name and the class name,
  // ignoring case. "SRV" equals the name "srv" and is not stored, "Server" is.
  for (auto& tc : cases) {
    c->SetDisplayName(tc.Display);
    EXPECT_EQ(c->DisplayNameStored(), tc.Stored) << U8(tc.Display);
  }
  // Thousands are grouped, and a fractional value is shown as a whole number: -1234567.4 becomes
  // "-1,234,567".
  EXPECT_EQ(U8(zvIntToStr(int64_t(1234567))), "1,234,567");
  EXPECT_EQ(U8(zvIntToStr(-1234567.4L)), "-1,234,567");
}

TEST(ComponentIdentity, SettingLabels) {
  struct {
    const char16_t* Name;
    const char16_t* Label;
    const char* Expected;
  } cases[] = {{u"ABC", u"", "A B C"},
               {u"maxCount", u"", "max Count"},
               {u"EventLogEnabled", u"", "Event Log Enabled"},
               {u"Port2Use", u"", "Port2 Use"},
               {u"EventLogEnabled", u"Log events", "Log events"}};
  for (auto& tc : cases) {
    TzvBaseSetting s(tc.Name, TzvVariant(u"false"), TzvSettingType::zvstBoolean, tc.Name);
    // An explicit label wins. Without one the label is made from the name, with a blank before
    // each capital after the first letter: "Port2Use" gives "Port2 Use", and the digit gets no
    // blank.
    s.SetLabel(tc.Label);
    EXPECT_EQ(U8(s._Label()), tc.Expected);
  }
}

TEST(ComponentIdentity, LookupByComponentID) {
  auto* c = new TzvTestComp();
  const TzvComponentID id = c->GetComponentID();
  EXPECT_NE(id, 0u);
  EXPECT_EQ(TzvComponent::LookupByComponentID(id), c);
  c->Free();
  // The id of a freed component must fail just like zero, an id far out of range or one that was
  // not given out, and not yield the old pointer.
  for (TzvComponentID bad : {id, TzvComponentID(0), TzvComponentID(0xFFFFFFFFu), TzvComponentID(12345)}) {
    try {
      TzvComponent::LookupByComponentID(bad);
      ADD_FAILURE() << bad;
    } catch (const Exception& e) {
      EXPECT_EQ(U8(e.Message()), "Invalid ComponentID");
    }
  }
}

TEST(ComponentIdentity, PersistentWriteInfoCarriesNoAddress) {
  TzvFoo foo;
  TzvRef<IzvExceptionDataContainer> box = zvCreateExceptionDataContainer(u"ExceptionData", nullptr);
  foo.WriteInfo(box.Get());
  ASSERT_EQ(box->ValueCount(), 2);
  EXPECT_EQ(U8(box->Values(0)->Name()), "SelfPtr");
  EXPECT_EQ(box->Values(0)->AsInteger(), 0); // a plain persistent object has no handle
  EXPECT_EQ(U8(box->Values(1)->AsString()), "TzvFoo");
}

TEST(ComponentIdentity, NotSupportedLeavesMessage) {
  TzvFoo foo;
  TzvResult code = 0;
  TzvString msg;
  // The code is returned while the text, which names the method and the class, is left for
  // GetLastConvertedException to fetch. Without an argument the text starts with "Method".
  EXPECT_EQ(foo.NotSupported(u"X"), zvrcCapabilityNotSupported);
  GetLastConvertedException(code, msg);
  EXPECT_EQ(code, zvrcCapabilityNotSupported);
  EXPECT_EQ(U8(msg), "X not supported by TzvFoo");
  foo.NotSupported();
  GetLastConvertedException(code, msg);
  EXPECT_EQ(U8(msg), "Method not supported by TzvFoo");
  // The last exception is kept outside the object and would be seen by later tests, so it is
  // cleared.
  SetLastConvertedException(0, TzvString());
}

TEST(ComponentIdentity, WriteInfo) {
  TOwned<TzvTestComp> c(new TzvTestComp());
  c->SetName(u"srv");
  c->SetDisplayName(u"Server");
  c->SetDisplayCategory(u"Engines");
  // Three captions meet two values below. Statistics are written in pairs, so "Extra" has no value
  // and is left out, which gives two entries.
  c->Captions = {u"Reads", u"Writes", u"Extra"};
  c->Values = {u"1", u"2"};
  TzvRef<IzvExceptionDataContainer> box = zvCreateExceptionDataContainer(u"ExceptionData", nullptr);
  box->AddObjectValue(u"Component", c.get());
  auto desc = box->Values(0)->AsContainer();
  // The five are the id, the class name, the display name, the category and the container with the
  // statistics.
  ASSERT_EQ(desc->ValueCount(), 5);
  EXPECT_EQ(U8(desc->Values(0)->Name()), "SelfPtr");
  // The component id, not the address: the data reach clients.
  EXPECT_EQ(desc->Values(0)->AsInteger(), static_cast<int64_t>(c->GetComponentID()));
  EXPECT_NE(desc->Values(0)->AsInteger(), static_cast<int64_t>(reinterpret_cast<intptr_t>(c.get())));
  EXPECT_EQ(U8(desc->Values(1)->AsString()), "TzvTestComp");
  EXPECT_EQ(U8(desc->Values(2)->AsString()), "Server");
  EXPECT_EQ(U8(desc->Values(3)->AsString()), "Engines");
  auto stats = desc->Values(4)->AsContainer();
  ASSERT_EQ(stats->ValueCount(), 2);
  EXPECT_EQ(U8(stats->Values(1)->Name()), "Writes");
  EXPECT_EQ(U8(stats->Values(1)->AsString()), "2");

  c->SetDisplayName(u"SRV"); // same as Name ignoring case: not written
  c->SetDisplayCategory(u"");
  TzvRef<IzvExceptionDataContainer> box2 = zvCreateExceptionDataContainer(u"ExceptionData", nullptr);
  c->WriteInfo(box2.Get());
  // With the display name equal to the name and the category empty, the id, the class name and the
  // statistics remain.
  EXPECT_EQ(box2->ValueCount(), 3);
}

// ---- registration --------------------------------------------------------------------------------------------------

TEST(ComponentRegistry, RegisterListAndFind) {
  // The descendant is registered before its parent on purpose, so the list checked below cannot
  // simply follow the order of registration.
  TzvRegisterableComponent::RegisterClass<TzvTestCompSub>();
  TzvRegisterableComponent::RegisterClass<TzvTestUnrelated>();
  TzvRegisterableComponent::RegisterClass<TzvTestComp>();
  try {
    TzvRegisterableComponent::RegisterClass<TzvTestComp>();
    ADD_FAILURE();
  } catch (const EzvRegisterableComponentException& e) {
    EXPECT_EQ(e.ErrorCode(), 0);
    EXPECT_NE(U8(e.Message()).find("The class \"TzvTestComp\" is already registered"), std::string::npos);
  }
  TzvStringList list;
  // Left in to show that GetRegisteredClasses clears the list before filling it.
  list.Add(u"stale");
  TzvRegisterableComponent::GetRegisteredClasses<TzvTestComp>(list);
  // TzvTestUnrelated is registered too but does not descend from TzvTestComp, so it is filtered
  // out.
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(U8(list.Strings(0)), "TzvTestComp");
  EXPECT_EQ(U8(list.Strings(1)), "TzvTestCompSub");
  EXPECT_EQ(zvObjectAsClass(list.Objects(1)), &TzvTestCompSub::zvClassInfo);
  EXPECT_EQ(TzvRegisterableComponent::FindRegisteredClass(u"tzvtestcomp"), &TzvTestComp::zvClassInfo);

  // The registry outlives the test. Classes left in it would make a repeated run fail on the first
  // registration.
  TzvRegisterableComponent::UnregisterClass<TzvTestComp>();
  TzvRegisterableComponent::UnregisterClass<TzvTestCompSub>();
  TzvRegisterableComponent::UnregisterClass<TzvTestUnrelated>();
  TzvRegisterableComponent::GetRegisteredClasses<TzvTestComp>(list);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(TzvRegisterableComponent::FindRegisteredClass(u"TzvTestComp"), nullptr);
}

namespace {
// The name is made of a component class and a page suffix, "TzvTestComp" and "Settings", which is
// how FindClassRecursive looks for it.
constinit const TzvClassInfo cTestCompSettingsPage(u"TzvTestCompSettings", nullptr);
}

TEST(ComponentRegistry, FindClassRecursiveTakesNearestAncestorPage) {
  TzvClassInfoRegistration reg(&cTestCompSettingsPage);
  TOwned<TzvTestCompSub> c(new TzvTestCompSub());
  // There is no "TzvTestCompSubSettings", so the search goes up to the parent class and finds its
  // page. No page ends in "Statistics", so that search gives null.
  EXPECT_EQ(c->FindClassRecursive(u"Settings"), &cTestCompSettingsPage);
  EXPECT_EQ(c->FindClassRecursive(u"Statistics"), nullptr);
}

// ---- settings streams ----------------------------------------------------------------------------------------------

namespace {

// Runs aWrite on a writer over a memory stream and returns a copy of the bytes, which stays valid
// after the stream is gone.
TzvBytes SettingsBytes(const std::function<void(TzvWriter&)>& aWrite) {
  TzvMemoryStream ms;
  {
    TzvWriter w(ms);
    aWrite(w);
    // The writer buffers, so its data have to reach the stream before Memory and Size are read.
    w.FlushBuffer();
  }
  auto* p = static_cast<uint8_t*>(ms.Memory());
  return TzvBytes(p, p + ms.Size());
}

// The bytes are taken by value, so the buffer stays in place for as long as the stream and the
// reader use it.
void ReadBytes(TzvBytes aBytes, const std::function<void(TzvReader&)>& aRead) {
  TzvStaticMemoryStream ms(aBytes.data(), static_cast<int32_t>(aBytes.size()));
  TzvReader r(ms);
  aRead(r);
}

// Gives the error code of the exception that aProc raises, or -1 if it raises none. An exception
// outside the EzvBaseException family passes through and fails the test.
TzvResult CodeOf(const std::function<void()>& aProc) {
  try {
    aProc();
  } catch (const EzvBaseException& e) {
    return e.ErrorCode();
  }
  return -1;
}

} // namespace

TEST(ComponentSettingsStream, StateBlockRestoresWithoutStarting) {
  TOwned<TzvTestState> src(new TzvTestState(nullptr, u"Engine"));
  src->SetEventLogEnabled(true);
  // Started before saving, so that the block says Active and the load below has something to hold
  // back.
  src->SetActive(true);
  TzvBytes block = SettingsBytes([&](TzvWriter& w) { src->SaveSettingsToStream(w); });

  TOwned<TzvTestState> dst(new TzvTestState(nullptr, u"Engine"));
  ReadBytes(block, [&](TzvReader& r) { dst->LoadSettingsFromStream(r); });
  EXPECT_TRUE(dst->EventLogEnabled());
  // A loaded Active is only remembered. Starting waits for SwitchToSavedActive, so that loading
  // the settings has no side effects on the run state.
  EXPECT_TRUE(dst->SavedActive());
  EXPECT_EQ(dst->State(), TzvState::zvsInactive);
  dst->SwitchToSavedActive();
  EXPECT_EQ(dst->State(), TzvState::zvsStarted);
  // The remembered value is used up by the switch.
  EXPECT_FALSE(dst->SavedActive());

  // The block is the component level (version 1, Name) followed by the state level (version 1, EventLogEnabled,
  // Active).
  auto block4 = [](int32_t aComponentVersion, int32_t aStateVersion) {
    return SettingsBytes([=](TzvWriter& w) {
      w.WriteInteger(aComponentVersion);
      w.WriteString(u"Engine");
      w.WriteInteger(aStateVersion);
      w.WriteBoolean(true);
      w.WriteBoolean(true);
    });
  };
  // Compares byte for byte and so fixes the stored format: a changed order or type of the fields
  // fails here.
  EXPECT_EQ(block, block4(1, 1));

  // Each pair has one level with a version other than 1: a later component level, a later state
  // level, and a component level of 0. The two levels are checked separately.
  for (const std::pair<int32_t, int32_t>& versions : {std::pair{2, 1}, std::pair{1, 2}, std::pair{0, 1}}) {
    const TzvBytes data = block4(versions.first, versions.second);
    EXPECT_EQ(CodeOf([&] { ReadBytes(data, [&](TzvReader& r) { dst->LoadSettingsFromStream(r); }); }),
              zvrcIncompatibleStream)
        << versions.first << "/" << versions.second;
  }
}

TEST(ComponentSettingsStream, CollectionForms) {
  TOwned<TzvTestState> a(new TzvTestState(nullptr, u"Alpha"));
  TOwned<TzvTestState> b(new TzvTestState(nullptr, u"Beta"));
  a->LinkComponent(b.get());
  b->SetEventLogEnabled(true);
  auto all = Iterate(*a);
  TzvBytes form2 = SettingsBytes([&](TzvWriter& w) { all->SaveSettingsToStream(w); });

  // Read into a collection that knows only Beta: Alpha's block is skipped.
  TOwned<TzvTestState> onlyB(new TzvTestState(nullptr, u"Beta"));
  auto some = Iterate(*onlyB);
  ReadBytes(form2, [&](TzvReader& r) { some->LoadSetttingsFromStream(r); });
  // The value arrives only if the reader skipped exactly the length of Alpha's block; being off by
  // a byte would misread Beta's.
  EXPECT_TRUE(onlyB->EventLogEnabled());

  TzvBytes blockB = SettingsBytes([&](TzvWriter& w) { b->SaveSettingsToStream(w); });
  // Form 1 is the number 1, the names separated by line breaks, and then the bare blocks. They
  // carry no length, so the block of an unknown name cannot be skipped and has to be an error,
  // unlike in form 2. Names here must match in case as well.
  auto form1 = [&](const TzvString& names) {
    return SettingsBytes([&](TzvWriter& w) {
      w.WriteInteger(int32_t(1));
      w.WriteString(names);
      w.Write(blockB.data(), static_cast<int32_t>(blockB.size()));
    });
  };
  ReadBytes(form1(u"Beta\r\n"), [&](TzvReader& r) { all->LoadSetttingsFromStream(r); });

  // Each entry breaks one thing: a name, the form number, a block length or the end of the data.
  // They must all end in the same error code.
  struct {
    const char* What;
    TzvBytes Data;
  } bad[] = {
      {"form 1, unknown name", form1(u"Gamma\r\n")},
      {"form 1, case differs", form1(u"beta\r\n")},
      {"form 3", SettingsBytes([](TzvWriter& w) { w.WriteInteger(int32_t(3)); })},
      {"negative length", SettingsBytes([](TzvWriter& w) {
         w.WriteInteger(int32_t(2));
         w.WriteListBegin();
         w.WriteString(u"Beta");
         w.WriteInteger(int32_t(-1));
       })},
      {"length past the end", SettingsBytes([](TzvWriter& w) {
         w.WriteInteger(int32_t(2));
         w.WriteListBegin();
         w.WriteString(u"Beta");
         // Claims a million bytes while a single integer follows, so the length has to be checked
         // against what the stream still holds.
         w.WriteInteger(int32_t(1000000));
         w.WriteInteger(int32_t(1));
       })},
      {"truncated", TzvBytes(form2.begin(), form2.begin() + form2.size() / 2)},
  };
  for (auto& tc : bad)
    EXPECT_EQ(CodeOf([&] { ReadBytes(tc.Data, [&](TzvReader& r) { all->LoadSetttingsFromStream(r); }); }),
              zvrcIncompatibleStream)
        << tc.What;
}

// Settings files come from outside: a block that does not fit the component it is routed to is an incompatible
// stream, never an internal assertion.
TEST(ComponentSettingsStream, ForeignOrBrokenBlocksAreIncompatibleStreams) {
  TOwned<TzvTestState> a(new TzvTestState(nullptr, u"Alpha"));
  TOwned<TzvTestState> b(new TzvTestState(nullptr, u"Beta"));
  // An empty name in the collection lets the test show that an entry without a name is not matched
  // to it.
  TOwned<TzvTestState> unnamed(new TzvTestState(nullptr, u""));
  a->LinkComponent(b.get());
  a->LinkComponent(unnamed.get());
  auto all = Iterate(*a);
  const TzvBytes blockA = SettingsBytes([&](TzvWriter& w) { a->SaveSettingsToStream(w); });
  // Block B is saved with the flag on and the flag is then switched off, so a later load that
  // really takes effect shows.
  b->SetEventLogEnabled(true);
  const TzvBytes blockB = SettingsBytes([&](TzvWriter& w) { b->SaveSettingsToStream(w); });
  b->SetEventLogEnabled(false);
  auto form2 = [](const TzvString& aName, const TzvBytes& aBlock) {
    // Writes a form 2 stream with one entry: the form number, the start of the list, the name, the
    // byte length, the block and the end of the list. The name of the entry and the name inside
    // the block can thus be made to differ.
    return SettingsBytes([&](TzvWriter& w) {
      w.WriteInteger(int32_t(2));
      w.WriteListBegin();
      w.WriteString(aName);
      w.WriteInteger(static_cast<int32_t>(aBlock.size()));
      w.Write(aBlock.data(), static_cast<int32_t>(aBlock.size()));
      w.WriteListEnd();
    });
  };
  // The answer is -1 for a load without an exception.
  auto load = [&](const TzvBytes& aData) {
    return CodeOf([&] { ReadBytes(aData, [&](TzvReader& r) { all->LoadSetttingsFromStream(r); }); });
  };

  // Names match without regard to case at both levels: the entry finds the component and the block accepts it.
  TzvBytes upper = SettingsBytes([&](TzvWriter& w) {
    w.WriteInteger(int32_t(1));
    w.WriteString(u"BETA");
    w.WriteInteger(int32_t(1));
    w.WriteBoolean(true);
    w.WriteBoolean(false);
  });
  EXPECT_EQ(load(form2(u"beta", upper)), -1);
  EXPECT_TRUE(b->EventLogEnabled());
  // Reset, or the next check would pass on the result of the load before it.
  b->SetEventLogEnabled(false);
  EXPECT_EQ(load(form2(u"BETA", blockB)), -1);
  EXPECT_TRUE(b->EventLogEnabled());

  // An entry without a name names no component (saving never writes one): its block is skipped.
  EXPECT_EQ(load(form2(u"", blockA)), -1);

  // The helper writes the true length of the block it is given. The cut blocks therefore pass the
  // length check, and the error shows when the component reads its own data.
  struct {
    const char* What;
    TzvBytes Data;
  } bad[] = {
      {"another component's block", form2(u"Beta", blockA)},
      {"block cut after its version", form2(u"Beta", TzvBytes(blockB.begin(), blockB.begin() + 5))},
      {"block cut inside the state level", form2(u"Beta", TzvBytes(blockB.begin(), blockB.end() - 1))},
  };
  for (auto& tc : bad)
    EXPECT_EQ(load(tc.Data), zvrcIncompatibleStream) << tc.What;

  // Read directly, the same blocks fail the same way.
  EXPECT_EQ(CodeOf([&] { ReadBytes(blockA, [&](TzvReader& r) { b->LoadSettingsFromStream(r); }); }),
            zvrcIncompatibleStream);
}

TEST(ComponentSettingsStream, ConfigSettingsAndStores) {
  TOwned<TzvTestState> s(new TzvTestState(nullptr, u"S"));
  TzvTestSettings settings;
  s->GetConfigSettings(settings);
  // A state component offers two settings, Active first and EventLogEnabled second.
  ASSERT_EQ(settings.Count(), 2);
  EXPECT_EQ(U8(settings.Setting(0)->Name()), "Active");
  EXPECT_EQ(U8(settings.Setting(1)->PropertyName()), "EventLogEnabled");
  EXPECT_EQ(settings.Setting(1)->SettingType(), TzvSettingType::zvstBoolean);

  TzvTestConfig config;
  // One value is text and the other a boolean; loading accepts both, and the case of the text does
  // not matter.
  config.Values["Active"] = TzvVariant(u"TRUE");
  config.Values["EventLogEnabled"] = TzvVariant(true);
  int loaded = 0;
  // The event must fire once for the whole load, not once for each value.
  s->OnSettingsLoaded() = [&](TzvComponent*) { ++loaded; };
  s->DoLoadConfig(config);
  EXPECT_EQ(loaded, 1);
  EXPECT_TRUE(s->SavedActive());
  EXPECT_TRUE(s->EventLogEnabled());
  // As with the stream, loading a configuration remembers Active but does not start the component.
  EXPECT_EQ(s->State(), TzvState::zvsInactive);
  s->SwitchToSavedActive();
  TzvTestConfig saved;
  s->SaveConfig(saved);
  EXPECT_TRUE(saved.Values["Active"].AsBoolean());
}

// ---- component exceptions and information objects ------------------------------------------------------------------

TEST(ComponentException, TextsNameTheComponent) {
  // The plain library class is used here, so its own name appears in the text for an unnamed
  // component.
  TOwned<TzvStateComponent> s(new TzvStateComponent());
  try {
    s->zvcRaise(zvrcCapabilityNotSupported);
    ADD_FAILURE();
  } catch (const EzvStateComponentException& e) {
    // The code closes the text in hexadecimal and in decimal: $3001 is 12289.
    EXPECT_EQ(U8(e.Message()),
              "Zorvane: <unnamed TzvStateComponent instance>: Capability not supported. [$3001/12289]");
    EXPECT_EQ(e.ErrorCode(), zvrcCapabilityNotSupported);
  }
  s->SetName(u"Engine");
  try {
    s->zvcRaise(u"Port %d in use", {17000});
    ADD_FAILURE();
  } catch (const EzvStateComponentException& e) {
    // The name replaces the placeholder once it is set, the argument is formatted in, and a text
    // without a code ends in "[no error code]".
    EXPECT_EQ(U8(e.Message()), "Zorvane: Engine: Port 17000 in use [no error code]");
    EXPECT_TRUE(e.ExtendedMsg());
  }
  // A null component is allowed, so that an error can still be reported when there is no component
  // to name.
  EzvComponentException nil(nullptr, TzvString(u"boom"));
  EXPECT_EQ(U8(nil.Message()), "Zorvane: <nil pointer>: boom [no error code]");
  // Zero stands for success and raises nothing; another code raises the component's own exception
  // class.
  EXPECT_NO_THROW(s->zvcCheck(0));
  EXPECT_THROW(s->zvcCheck(zvrcTableNotFound), EzvStateComponentException);
}

TEST(ComponentInfo, CreateInstance) {
  TOwned<TzvTestState> s(new TzvTestState(nullptr, u"S"));
  TzvRef<IzvInterface> intf(nullptr);
  TzvGuid other = zvComponentInfoClassID;
  // One flipped bit makes a class ID that is certain to differ from the supported one.
  other.D1 ^= 1;
  TzvRef<IzvInterface> anything = s->GetComponentInfo();
  // aInterface is cleared also when the answer is E_NOTIMPL.
  intf = anything;
  EXPECT_EQ(s->zvcCreateInstance(nullptr, other, nullptr, &zvIID<IzvComponentInfo31000>, intf), zvE_NOTIMPL);
  EXPECT_FALSE(intf);
  intf = anything;
  // The class ID is right this time, but an object is passed as the third argument, which is
  // refused in the same way.
  EXPECT_EQ(s->zvcCreateInstance(nullptr, zvComponentInfoClassID, anything.Get(), &zvIID<IzvComponentInfo31000>, intf),
            zvE_NOTIMPL);
  EXPECT_FALSE(intf);
  ASSERT_EQ(s->zvcCreateInstance(nullptr, zvComponentInfoClassID, nullptr, &zvIID<IzvStateComponentInfo31000>, intf),
            zvS_OK);
  s->SetActive(true);
  // The information object was made before the start and still reports Started, so it reads the
  // component at the time of the call and keeps no copy of the state.
  EXPECT_EQ(zvQueryInterface<IzvStateComponentInfo31000>(intf)->GetState(), TzvState::zvsStarted);

  TOwned<TzvTestComp> plain(new TzvTestComp());
  // A component without states does offer an information object, but not this interface on it.
  EXPECT_EQ(
      plain->zvcCreateInstance(nullptr, zvComponentInfoClassID, nullptr, &zvIID<IzvStateComponentInfo31000>, intf),
      zvE_NOINTERFACE);
  EXPECT_FALSE(intf);
}

// Twenty rounds with a new component each, because a race over creating the object would not show
// every time.
TEST(ComponentInfo, OneObjectForRacingThreads) {
  for (int round = 0; round < 20; ++round) {
    TOwned<TzvTestComp> c(new TzvTestComp());
    std::atomic<bool> go{false};
    IzvInterface* seen[4] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, i] {
        // Spinning holds the threads back until all have been created, so that their calls fall
        // close together.
        while (!go.load()) {
        }
        // Each thread writes its own slot and the slots are read after the joins, so no lock is
        // needed. The pointers are compared but not used.
        seen[i] = c->GetComponentInfo().Get();
      });
    go = true;
    for (auto& t : threads)
      t.join();
    for (int i = 1; i < 4; ++i)
      EXPECT_EQ(seen[i], seen[0]);
  }
}

TEST(ComponentInfo, ReadsComponentAndAnswersEmptyOnceFreed) {
  // Both components are plain pointers, because the test frees them midway and goes on using the
  // information object.
  auto* log = new TzvTestLog();
  log->SetName(u"Event Log");
  auto* s = new TzvTestState(nullptr, u"Engine");
  s->SetEventLog(log);
  s->SetEventLogEnabled(true);
  s->SetDisplayCategory(u"Engines");
  auto info = zvQueryInterface<IzvComponentInfo31000>(s->GetComponentInfo());
  auto logInfo = zvQueryInterface<IzvLoggableComponentInfo31000>(info);
  ASSERT_TRUE(info && logInfo);
  EXPECT_EQ(U8(info->GetClassName()), "TzvTestState");
  EXPECT_EQ(U8(info->GetDisplayCategory()), "Engines");
  TzvStringList captions, values;
  s->GetStatsCaptions(captions);
  s->GetStatsValues(values);
  // The object must give as many captions and values as the component itself does.
  EXPECT_EQ(info->GetStatsCaptions().size(), size_t(captions.Count()));
  EXPECT_EQ(info->GetStatsValues().size(), size_t(values.Count()));
  EXPECT_EQ(U8(info->GetStatsCaptions()[0]), "Uptime");
  EXPECT_TRUE(logInfo->GetLogEnabled());
  ASSERT_TRUE(logInfo->GetEventLogInfo());
  EXPECT_EQ(U8(logInfo->GetEventLogInfo()->GetName()), "Event Log");

  // The log goes first, while the component still lives, so its information object must stop
  // naming a log without being told.
  log->Free(); // the component forgets its log
  EXPECT_EQ(s->EventLog(), nullptr);
  EXPECT_FALSE(logInfo->GetEventLogInfo());
  s->Free();
  // The references held by the test keep the information object alive after its component. It then
  // answers with empty texts, empty lists, false and Inactive.
  EXPECT_EQ(info->GetName(), TzvString());
  EXPECT_TRUE(info->GetStatsValues().empty());
  EXPECT_FALSE(logInfo->GetLogEnabled());
  EXPECT_EQ(zvQueryInterface<IzvStateComponentInfo31000>(info)->GetState(), TzvState::zvsInactive);
}

// ---- life cycle ----------------------------------------------------------------------------------------------------

namespace {

// Gives each test a started-from-scratch component S with a log, and records hooks, transitions
// and state events. Members end in reverse order: s is freed first, then the log, and the vectors
// that the hooks write to go last.
struct TLifecycleFixture : ::testing::Test {
  std::vector<std::string> journal;
  std::vector<TzvStateTransition> transitions;
  int stateChanges = 0;
  TOwned<TzvTestLog> log{new TzvTestLog()};
  TOwned<TzvTestState> s{new TzvTestState(&journal, u"S")};

  void SetUp() override {
    s->SetEventLog(log.get());
    s->SetEventLogEnabled(true);
    s->OnStateTransChanged() = [&](TzvComponent*, TzvStateTransition t) { transitions.push_back(t); };
    s->OnStateChanged() = [&](TzvComponent*) { ++stateChanges; };
  }
};

using LifecycleSteps = TLifecycleFixture;

} // namespace

TEST_F(LifecycleSteps, StartAndStopRunHooksInOrder) {
  s->SetActive(true);
  using T = TzvStateTransition;
  // Arriving in Stopped on the way up runs scAfterStopped too.
  EXPECT_EQ(journal, (std::vector<std::string>{"S.init", "S.afterStopped", "S.starting", "S.afterStarted"}));
  // Each step announces its transition and then zvstNone on arrival, so a start over two steps
  // gives four events.
  EXPECT_EQ(transitions, (std::vector<T>{T::zvstInitializing, T::zvstNone, T::zvstStarting, T::zvstNone}));
  // One for Inactive to Stopped and one for Stopped to Started.
  EXPECT_EQ(stateChanges, 2);
  EXPECT_TRUE(s->Active());
  EXPECT_TRUE(s->ActiveRuntime());

  journal.clear();
  s->SetActive(false);
  // The way down passes through the same states in reverse, with scAfterStopped on arrival in
  // Stopped and scDeactivate last.
  EXPECT_EQ(journal, (std::vector<std::string>{"S.stopping", "S.afterStopped", "S.deactivate"}));
  EXPECT_EQ(s->State(), TzvState::zvsInactive);
  EXPECT_FALSE(s->ActiveRuntime());
  EXPECT_TRUE(log->Entries.empty());
}

TEST_F(LifecycleSteps, FailedStartUndoesLogsAndReraises) {
  s->FailStarting = true;
  try {
    s->SetActive(true);
    ADD_FAILURE();
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcTableNotFound);
  }
  // After the failed scStarting the component goes back down to Inactive: scStopping runs although
  // the start was not completed, and scDeactivate follows. Both hooks must therefore cope with a
  // start that was cut short.
  EXPECT_EQ(journal,
            (std::vector<std::string>{"S.init", "S.afterStopped", "S.starting", "S.stopping", "S.deactivate"}));
  EXPECT_EQ(s->State(), TzvState::zvsInactive);
  EXPECT_EQ(s->StateTransition(), TzvStateTransition::zvstNone);
  EXPECT_NE(U8(s->LastStartError()).find("hook failed"), std::string::npos);
  ASSERT_EQ(log->Entries.size(), 1u);
  const TLogEntry& e = log->Entries[0];
  // The entry names the step that failed, Stopped to Started, and not the whole way from Inactive.
  // The last part is the same text that LastStartError keeps.
  EXPECT_EQ(U8(e.Msg), "Error while changing state (Stopped -> Started): EzvBaseException: " + U8(s->LastStartError()));
  EXPECT_EQ(e.Number, zvrcTableNotFound);
  EXPECT_EQ(e.Priority, TzvLogPriority::lpError);
  EXPECT_EQ(U8(e.Category), "default");
  EXPECT_EQ(e.When, 0);
  EXPECT_EQ(e.Bias, 0x0FFFFFFF);

  // The next successful start clears the error.
  s->FailStarting = false;
  s->SetActive(true);
  EXPECT_TRUE(s->LastStartError().empty());
}

TEST_F(LifecycleSteps, FailedInitializeRunsDeactivate) {
  s->FailInit = true;
  EXPECT_THROW(s->SetActive(true), EzvBaseException);
  // scDeactivate runs even if scInitialize failed, so it has to cope with a component that is only
  // partly set up.
  EXPECT_EQ(journal, (std::vector<std::string>{"S.init", "S.deactivate"}));
  EXPECT_EQ(s->State(), TzvState::zvsInactive);
}

TEST_F(LifecycleSteps, DeactivationNeverFails) {
  s->SetActive(true);
  // The start has raised events of its own, so the count is compared with this value.
  const int changesBefore = stateChanges;
  s->FailStopping = true;
  EXPECT_NO_THROW(s->SetActive(false));
  EXPECT_EQ(s->State(), TzvState::zvsInactive);
  // The failed step moves on without notification or event; the deactivation step reports normally.
  EXPECT_EQ(stateChanges, changesBefore + 1);
}

TEST_F(LifecycleSteps, DisabledUnsupportedAndVeto) {
  s->SetActive(true);
  s->SetEnabled(false);
  // Disabling a started component takes it all the way down.
  EXPECT_EQ(s->State(), TzvState::zvsInactive);
  try {
    s->SetActive(true);
    ADD_FAILURE();
  } catch (const EzvStateComponentException& e) {
    EXPECT_EQ(U8(e.Message()), "Zorvane: S: The Component is disabled. [no error code]");
  }
  EXPECT_EQ(s->State(), TzvState::zvsInactive);
  // A refused start is an error and is logged once; the count is used again below.
  EXPECT_EQ(log->Entries.size(), 1u);
  s->SetEnabled(true);

  TOwned<TzvTestState> vetoer(new TzvTestState(nullptr, u"V"));
  vetoer->Veto = true;
  s->LinkComponent(vetoer.get());
  // A veto is not an error: no exception reaches the caller and the log still has its one entry.
  EXPECT_NO_THROW(s->SetActive(true));
  EXPECT_EQ(s->State(), TzvState::zvsInactive);
  EXPECT_EQ(log->Entries.size(), 1u);
  vetoer->Veto = false;

  TOwned<TzvTestState> u(new TzvTestState(nullptr, u"U"));
  u->MakeUnsupported();
  // An unsupported component ignores both requests without raising and keeps its state.
  for (bool active : {true, false}) {
    u->SetActive(active);
    EXPECT_EQ(u->State(), TzvState::zvsUnsupported);
  }
}

TEST(LifecycleGuards, EnsureTextsAndUpdatingMode) {
  TOwned<TzvTestState> s(new TzvTestState(nullptr, u"S"));
  // Returns the message of the exception, or an empty string if f raises none.
  auto text = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const EzvStateComponentException& e) {
      return U8(e.Message());
    }
    return std::string();
  };
  EXPECT_EQ(text([&] { s->EnsureStarted(); }),
            "Zorvane: S: This component must be started when performing this operation. [no error code]");
  s->SetActive(true);
  EXPECT_EQ(text([&] { s->EnsureInactive(); }),
            "Zorvane: S: This component must be inactive when performing this operation. [no error code]");
  EXPECT_EQ(text([&] { s->EnsureInactiveOrStopped(); }),
            "Zorvane: S: This component must be inactive or stopped when performing this operation. [no error code]");
  // From here until Updated, the Ensure methods move the component into the state they ask for
  // where they would otherwise raise.
  s->Updating();
  s->EnsureInactiveOrStopped();
  // Coming from Started, Stopped is already enough, so the component goes no further down than it
  // must.
  EXPECT_EQ(s->State(), TzvState::zvsStopped);
  s->EnsureInactive();
  EXPECT_EQ(s->State(), TzvState::zvsInactive);
  s->EnsureStarted();
  EXPECT_EQ(s->State(), TzvState::zvsStarted);
  s->Updated();
}

TEST(LifecycleGuards, LoadedAppliesActiveRuntime) {
  TOwned<TzvTestState> s(new TzvTestState(nullptr, u"S"));
  s->BeginLoading();
  s->SetActiveRuntime(true); // while loading only stored
  EXPECT_EQ(s->State(), TzvState::zvsInactive);
  // The end of loading applies the stored value, and the component starts now.
  s->Loaded();
  EXPECT_EQ(s->State(), TzvState::zvsStarted);
  s->FailStarting = true;
  // Brings the component down first, so that setting true again is a real start, which now fails.
  s->SetActiveRuntime(false);
  EXPECT_THROW(s->SetActiveRuntime(true), EzvBaseException);
  EXPECT_FALSE(s->ActiveRuntime()); // the state actually reached
}

TEST(LifecycleGuards, UptimeAndStateNames) {
  TOwned<TzvTestState> s(new TzvTestState(nullptr, u"S"));
  EXPECT_EQ(s->UptimeText(), TzvString());
  // A TDateTime counts days, so the fraction .25 is six in the morning.
  const TDateTime t0 = 46000.25;
  s->Clock = t0;
  s->SetActive(true);
  EXPECT_EQ(s->StartTime(), t0);
  // Two days plus 3 h 4 min 5 s: 10800 + 240 + 5 = 11045 seconds, divided by 86400 to get a part
  // of a day. The uptime reads "2.03:04:05".
  s->Clock = t0 + 2 + (3 * 3600 + 4 * 60 + 5) / 86400.0;
  EXPECT_EQ(U8(s->UptimeText()), "2.03:04:05");
  TzvStringList values;
  s->GetStatsValues(values);
  EXPECT_EQ(U8(values.Strings(0)), "2.03:04:05");
  s->SetActive(false);
  // Stopping clears the start time.
  EXPECT_EQ(s->StartTime(), 0);

  // A number that is not a state gives an empty text, not an error.
  EXPECT_EQ(zvMapStateToString(7), TzvString());
  EXPECT_EQ(U8(zvMapStateToString(TzvState::zvsUnsupported)), "Unsupported");
  EXPECT_EQ(U8(zvMapStateTransitionToString(TzvStateTransition::zvstDeactivating)), "Deactivating");
}

TEST(LifecycleGuards, TransitionTables) {
  using S = TzvState;
  using T = TzvStateTransition;
  const S states[] = {S::zvsInactive, S::zvsUnsupported, S::zvsStopped, S::zvsStarted};
  // The row is the current state and the column the target; the entry is the next single step.
  // Inactive to Started gives Stopped, so a caller repeats the call until the target is reached.
  // The Unsupported row leads nowhere else.
  const S next[4][4] = {{S::zvsInactive, S::zvsUnsupported, S::zvsStopped, S::zvsStopped},
                        {S::zvsUnsupported, S::zvsUnsupported, S::zvsUnsupported, S::zvsUnsupported},
                        {S::zvsInactive, S::zvsInactive, S::zvsStopped, S::zvsStarted},
                        {S::zvsStopped, S::zvsStopped, S::zvsStopped, S::zvsStarted}};
  // Names the transition of one step. A target further away is Invalid, as in Inactive to Started,
  // so the next state has to be worked out before the transition is asked for.
  const T trans[4][4] = {{T::zvstNone, T::zvstNone, T::zvstInitializing, T::zvstInvalid},
                         {T::zvstInvalid, T::zvstNone, T::zvstInvalid, T::zvstInvalid},
                         {T::zvstDeactivating, T::zvstInvalid, T::zvstNone, T::zvstStarting},
                         {T::zvstInvalid, T::zvstInvalid, T::zvstStopping, T::zvstNone}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      EXPECT_EQ(zvNextState(states[i], states[j]), next[i][j]) << i << j;
      EXPECT_EQ(zvStateTransition(states[i], states[j]), trans[i][j]) << i << j;
    }
}

// ---- the dependency cascade ----------------------------------------------------------------------------------------

TEST(Cascade, ChainStartsDependenciesFirstAndStopsUsersFirst) {
  std::vector<std::string> journal;
  TOwned<TzvTestState> transport(new TzvTestState(&journal, u"Transport"));
  TOwned<TzvTestState> handler(new TzvTestState(&journal, u"Handler"));
  TOwned<TzvTestState> engine(new TzvTestState(&journal, u"Engine"));
  TOwned<TzvTestState> sql(new TzvTestState(&journal, u"Sql"));
  // Links alone do not order anything; they let the cascade find its neighbours. The DependsOn
  // sets below give the direction.
  transport->LinkComponent(handler.get());
  handler->LinkComponent(engine.get());
  engine->LinkComponent(sql.get());
  transport->DependsOn = {handler.get()};
  handler->DependsOn = {engine.get()};
  engine->DependsOn = {sql.get()};

  // Only the outermost user is started; the other three have to follow from the dependencies.
  transport->SetActive(true);
  std::vector<std::string> starts, inits;
  for (auto& j : journal) {
    if (j.ends_with(".starting")) starts.push_back(j);
    if (j.ends_with(".init")) inits.push_back(j);
  }
  const std::vector<std::string> up = {"Sql", "Engine", "Handler", "Transport"};
  for (size_t i = 0; i < up.size(); ++i) {
    // at() raises if a component was not initialised, so a short list fails the test and is not
    // read past its end.
    EXPECT_EQ(inits.at(i), up[i] + ".init");
    EXPECT_EQ(starts.at(i), up[i] + ".starting");
  }
  for (auto* c : {transport.get(), handler.get(), engine.get(), sql.get()})
    EXPECT_EQ(c->State(), TzvState::zvsStarted);

  journal.clear();
  // Stopping the innermost dependency has to take down its direct user and that user's users as
  // well.
  sql->SetActive(false);
  std::vector<std::string> stops;
  for (auto& j : journal)
    if (j.ends_with(".stopping")) stops.push_back(j);
  // The reverse of the start order: a component must not lose what it depends on while it is still
  // running.
  EXPECT_EQ(stops,
            (std::vector<std::string>{"Transport.stopping", "Handler.stopping", "Engine.stopping", "Sql.stopping"}));
  for (auto* c : {transport.get(), handler.get(), engine.get(), sql.get()})
    EXPECT_EQ(c->State(), TzvState::zvsInactive);
}

TEST(Cascade, MutualDependencyDoesNotRecurse) {
  TOwned<TzvTestState> a(new TzvTestState(nullptr, u"A"));
  TOwned<TzvTestState> b(new TzvTestState(nullptr, u"B"));
  a->LinkComponent(b.get());
  // Each waits for the other, so a cascade that did not notice a component already in transition
  // would call itself without end.
  a->DependsOn = {b.get()};
  b->DependsOn = {a.get()};
  a->SetActive(true);
  EXPECT_EQ(a->State(), TzvState::zvsStarted);
  EXPECT_EQ(b->State(), TzvState::zvsStarted);
  // The same holds on the way down: stopping b stops a, which in turn looks back at b.
  b->SetActive(false);
  EXPECT_EQ(a->State(), TzvState::zvsInactive);
  EXPECT_EQ(b->State(), TzvState::zvsInactive);
}

TEST(Cascade, FailedDependencyLeavesUserInactive) {
  std::vector<std::string> journal;
  TOwned<TzvTestState> user(new TzvTestState(&journal, u"User"));
  TOwned<TzvTestState> dep(new TzvTestState(&journal, u"Dep"));
  user->LinkComponent(dep.get());
  user->DependsOn = {dep.get()};
  // The failure lies in the dependency, but the exception must reach whoever started the user.
  dep->FailStarting = true;
  EXPECT_THROW(user->SetActive(true), EzvBaseException);
  EXPECT_EQ(user->State(), TzvState::zvsInactive);
  EXPECT_EQ(dep->State(), TzvState::zvsInactive);
  // The user also keeps an error text of its own, though its own scStarting did not fail.
  EXPECT_FALSE(user->LastStartError().empty());
}

TEST(Cascade, DestroyingAStartedComponentStopsItsUsersFirst) {
  std::vector<std::string> journal;
  TOwned<TzvTestState> user(new TzvTestState(&journal, u"User"));
  // Not wrapped, since the test frees it while the user is running.
  auto* dep = new TzvTestState(&journal, u"Dep");
  user->LinkComponent(dep);
  user->DependsOn = {dep};
  user->SetActive(true);
  journal.clear();
  dep->Free();
  EXPECT_EQ(user->State(), TzvState::zvsInactive);
  // The first hook after the clearing belongs to the user, so it was stopped while the dependency
  // could still be used.
  EXPECT_EQ(journal.front(), "User.stopping");
  EXPECT_EQ(user->DependentCount(), 0);
}

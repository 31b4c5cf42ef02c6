/*
 * Checks server objects under a fake engine: finding an object by session id and object id,
 * options inherited along the parents, creation by class id, notification of extenders, refused
 * creation, and the rules for table, alias and procedure names. The object tests share a fixture
 * that makes an engine and a session, and a test that needs a monitor adds it with StartMonitor. A
 * lookup keeps the object from being freed only while the lookup itself runs, so the threaded
 * tests judge the returned result and pointer without reading through the pointer. The name tests
 * need neither engine nor session.
 */
#include "zvsdServerObjects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllExceptionData.h"
#include "zvsdFakeEngine.h"
#include "zvsdSimpleLock.h"

namespace {

using EA = TzvEngineAction;

// An engine with one started recording monitor, and a fake session under it.
class ServerObjectFixture : public ::testing::Test {
protected:
  // No monitor exists yet at this point, so the session gets no extender from one that a test
  // starts later; a test that wants the session extended attaches the extender itself.
  void SetUp() override {
    engine.reset(new TzvFakeServerEngine());
    session = zvCreateServerObject<TzvFakeRootObject>(engine.get());
  }
  void TearDown() override {
    if (session != nullptr) session->Free();
    session = nullptr;
    // The monitor is freed here and not left to the destructor, because it writes to the journal,
    // which is declared after it and so would be destroyed before it.
    monitor.Free();
    // release empties the smart pointer before Free is called, so its deleter does not run on the
    // same engine again.
    if (engine) engine.release()->Free();
  }
  // Adds and starts a monitor whose extenders want aActions (empty: all but the full-text action).
  TzvRecordingMonitor* StartMonitor(TzvEngineActions aActions = {}) {
    // A second call replaces the monitor of the first one, as the creation test does in its second
    // round. The journal is kept, so a test clears it when it wants to start from nothing.
    monitor.Reset(new TzvRecordingMonitor(&journal));
    monitor->Actions = aActions;
    // Linked first and started second, since an active monitor refuses a change of engine.
    monitor->SetServerEngine(engine.get());
    monitor->SetActive(true);
    return monitor.Get();
  }

  // Ends the engine through Free, as the other objects here are ended, and not with a plain
  // delete.
  struct TzvEngineFree {
    void operator()(TzvFakeServerEngine* e) const { e->Free(); }
  };
  std::unique_ptr<TzvFakeServerEngine, TzvEngineFree> engine;
  TzvFakeRootObject* session = nullptr;
  TzvFreeGuard<TzvRecordingMonitor> monitor;
  TzvNotifyJournal journal;
};

// ---- LookupByID ----------------------------------------------------------------------------------------------------

using ServerObjectLookup = ServerObjectFixture;

TEST_F(ServerObjectLookup, LiveObjectOfTheSessionIsFoundAsItsClassOrAnAncestor) {
  TzvFreeGuard<TzvFakeChildObject> child(zvCreateServerObject<TzvFakeChildObject>(session));
  TzvFakeChildObject* asChild = nullptr;
  TzvExtendableServerObject* asBase = nullptr;
  EXPECT_EQ(0, TzvAbstractServerObject::LookupByID(session->RemoteID(), child->RemoteID(), asChild));
  EXPECT_EQ(child.Get(), asChild);
  // The asked class is taken from the type of the output variable, so an ancestor works as well
  // and gives the same object.
  EXPECT_EQ(0, TzvAbstractServerObject::LookupByID(session->RemoteID(), child->RemoteID(), asBase));
  EXPECT_EQ(child.Get(), asBase);
  // A session is looked up with session id 0, because it belongs to no session.
  TzvFakeRootObject* s = nullptr;
  EXPECT_EQ(0, TzvAbstractServerObject::LookupByID(0, session->RemoteID(), s));
  EXPECT_EQ(session, s);
  // Zero is not handed out as an id, and session and child draw different ids although they are
  // looked up in different ways.
  EXPECT_NE(0u, child->RemoteID());
  EXPECT_NE(child->RemoteID(), session->RemoteID());
}

TEST_F(ServerObjectLookup, RefusedHandlesGive9990AndNil) {
  TzvFreeGuard<TzvFakeRootObject> other(zvCreateServerObject<TzvFakeRootObject>(engine.get()));
  TzvFreeGuard<TzvFakeChildObject> otherChild(zvCreateServerObject<TzvFakeChildObject>(other.Get()));
  // The names tell the roles and the two classes stand for them. The cursor hangs under the
  // database, yet it is looked up with the session's id and not with its parent's.
  TzvFreeGuard<TzvFakeChildObject> database(zvCreateServerObject<TzvFakeChildObject>(session));
  TzvFreeGuard<TzvFakeOtherChildObject> cursor(zvCreateServerObject<TzvFakeOtherChildObject>(database.Get()));
  TzvFakeChildObject* freed = zvCreateServerObject<TzvFakeChildObject>(session);
  // Taken before the object goes, so that the table below has an id that was once valid.
  const TzvBaseID freedID = freed->RemoteID();
  freed->Free();

  struct Case {
    const char* what;
    TzvSessionID sessionID;
    TzvBaseID id;
  } cases[] = {
      {"another session's handle", session->RemoteID(), otherChild->RemoteID()},
      {"own handle with the other session's id", other->RemoteID(), cursor->RemoteID()},
      {"a freed object's handle", session->RemoteID(), freedID},
      {"a database handle where a cursor is expected", session->RemoteID(), database->RemoteID()},
      {"zero", session->RemoteID(), 0},
      {"a value never issued", session->RemoteID(), 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    // Starts as a non-null value that no object has, so a refusal must really write null for the
    // check two lines down to pass.
    TzvFakeOtherChildObject* found = reinterpret_cast<TzvFakeOtherChildObject*>(1);
    EXPECT_EQ(zvrcInvalidHandle, TzvAbstractServerObject::LookupByID(c.sessionID, c.id, found)) << c.what;
    EXPECT_EQ(nullptr, found) << c.what;
  }
  TzvFakeOtherChildObject* found = nullptr;
  // The counter-check: with the right session and the right class the cursor is found, so the
  // refusals above come from the case data and not from the setup.
  EXPECT_EQ(0, TzvAbstractServerObject::LookupByID(session->RemoteID(), cursor->RemoteID(), found));
}

// A second base placed before the server object, so that the object's parts lie at different offsets from the
// whole object and from the server-object part.
struct TzvLookupProbe {
  // A virtual member makes this a polymorphic type, which a dynamic cast between the parts of an
  // object requires.
  virtual ~TzvLookupProbe() = default;
  // Read back through the returned pointer, so a pointer to the wrong part of the object would
  // show a different value here.
  int32_t Mark = 0x5A5A;
};
// The order of the bases matters: with the probe in front, the TzvFakeChildObject part starts at a
// different address from the whole object. Swapping them would weaken the test below.
class TzvFakeProbedChildObject : public TzvLookupProbe, public TzvFakeChildObject {
public:
  using TzvFakeChildObject::TzvFakeChildObject;
};

// The lookups of one thread in a row, through the same class and through others, alternate between objects of
// different classes: each answer is the object's own part of the asked class or a refusal, whatever the lookup
// before it found (a kept answer for one class must never be applied to another).
TEST_F(ServerObjectLookup, AlternatingClassesEachGetTheirOwnAnswer) {
  TzvFreeGuard<TzvFakeChildObject> plain(zvCreateServerObject<TzvFakeChildObject>(session));
  TzvFreeGuard<TzvFakeOtherChildObject> other(zvCreateServerObject<TzvFakeOtherChildObject>(session));
  TzvFreeGuard<TzvFakeProbedChildObject> probed(zvCreateServerObject<TzvFakeProbedChildObject>(session));
  TzvFreeGuard<TzvFakeProbedChildObject> probed2(zvCreateServerObject<TzvFakeProbedChildObject>(session));
  TzvFakeProbedChildObject* const p = probed.Get();
  TzvFakeProbedChildObject* const p2 = probed2.Get();
  // The premise of the test. If both parts had the same address, an answer made with the wrong
  // offset could not be told from a right one.
  ASSERT_NE(static_cast<void*>(static_cast<TzvLookupProbe*>(p)), static_cast<void*>(static_cast<TzvFakeChildObject*>(p)));

  struct Case {
    TzvBaseID id;
    // The expected addresses are kept as void pointers after a cast to the asked part, so the
    // comparison is on the exact address and not converted back by the compiler.
    const void* asChild;  // the object as TzvFakeChildObject, nil when refused
    const void* asProbe;  // as TzvLookupProbe
    const void* asOther;  // as TzvFakeOtherChildObject
  };
  // The order is the point: the same object twice in a row, two objects of one class next to each
  // other, and changes of class between them, so an answer kept from the lookup before is both
  // useful and misleading.
  const Case cases[] = {
      {plain->RemoteID(), plain.Get(), nullptr, nullptr},
      {p->RemoteID(), static_cast<TzvFakeChildObject*>(p), static_cast<TzvLookupProbe*>(p), nullptr},
      {p->RemoteID(), static_cast<TzvFakeChildObject*>(p), static_cast<TzvLookupProbe*>(p), nullptr},
      {p2->RemoteID(), static_cast<TzvFakeChildObject*>(p2), static_cast<TzvLookupProbe*>(p2), nullptr},
      {other->RemoteID(), nullptr, nullptr, other.Get()},
      {p->RemoteID(), static_cast<TzvFakeChildObject*>(p), static_cast<TzvLookupProbe*>(p), nullptr},
      {plain->RemoteID(), plain.Get(), nullptr, nullptr},
      {plain->RemoteID(), plain.Get(), nullptr, nullptr},
      {other->RemoteID(), nullptr, nullptr, other.Get()},
      {other->RemoteID(), nullptr, nullptr, other.Get()},
      {p2->RemoteID(), static_cast<TzvFakeChildObject*>(p2), static_cast<TzvLookupProbe*>(p2), nullptr},
  };
  const TzvSessionID sid = session->RemoteID();
  // The second round begins right after the last case of the first, a probed object followed by a
  // plain one, so the first case too is run after a lookup of another class.
  for (int round = 0; round < 2; ++round) {
    int i = 0;
    for (const Case& c : cases) {
      // The three lookups ask for the same id as three different classes, one after the other; for
      // a plain object the first succeeds and the next two must be refused.
      TzvFakeChildObject* child = nullptr;
      TzvLookupProbe* probe = nullptr;
      TzvFakeOtherChildObject* otherChild = nullptr;
      EXPECT_EQ(c.asChild != nullptr ? 0 : zvrcInvalidHandle, TzvAbstractServerObject::LookupByID(sid, c.id, child))
          << "case " << i;
      EXPECT_EQ(c.asChild, child) << "case " << i;
      EXPECT_EQ(c.asProbe != nullptr ? 0 : zvrcInvalidHandle, TzvAbstractServerObject::LookupByID(sid, c.id, probe))
          << "case " << i;
      EXPECT_EQ(c.asProbe, probe) << "case " << i;
      if (probe != nullptr) {
        EXPECT_EQ(0x5A5A, probe->Mark) << "case " << i;
      }
      EXPECT_EQ(c.asOther != nullptr ? 0 : zvrcInvalidHandle,
                TzvAbstractServerObject::LookupByID(sid, c.id, otherChild))
          << "case " << i;
      EXPECT_EQ(c.asOther, otherChild) << "case " << i;
      ++i;
    }
  }
}

// An extender that, while its object is being destroyed, looks the object up, closes it and frees it again.
struct TzvReentryFindings {
  // The starting values match none of the expected results, so an extender that was not called at
  // all makes the test fail.
  TzvResult LookupResult = -1;
  TzvExtendableServerObject* Found = nullptr;
  TzvResult CloseResult = -1;
};

// Attached without a monitor and subscribed to eaDestroy, so Notify runs in the middle of the
// object's destruction, while the object can still be asked for its ids.
class TzvReentrantExtender : public TzvBaseEngineExtender {
public:
  TzvReentrantExtender(TzvExtendableServerObject* aObject, TzvReentryFindings* aFindings)
      : TzvBaseEngineExtender(nullptr, aObject, {EA::eaDestroy}), reFindings(aFindings) {}
  TzvResult Notify(TzvEngineAction, bool, TzvEngineArgs) override {
    TzvExtendableServerObject* o = ExtendableObject();
    // Set to the object first, so that the refused lookup on the next line has to replace it with
    // null.
    reFindings->Found = o;
    reFindings->LookupResult = TzvAbstractServerObject::LookupByID(o->SessionID(), o->RemoteID(), reFindings->Found);
    reFindings->CloseResult = o->Close();
    o->Free(); // does nothing while the object is being destroyed
    return 0;
  }

private:
  TzvReentryFindings* reFindings;
};

TEST_F(ServerObjectLookup, ObjectBeingDestroyedIsRefusedAndCannotBeClosedOrFreedAgain) {
  const uint32_t live = TzvAbstractServerObject::LiveObjectCount();
  TzvFakeChildObject* child = zvCreateServerObject<TzvFakeChildObject>(session);
  // Lies outside the extender, which holds just a pointer to it, so the findings can be read after
  // object and extender are gone.
  TzvReentryFindings findings;
  new TzvReentrantExtender(child, &findings);
  int32_t destroyed = 0;
  // The counter belongs to the test and so can be read after the child is gone. A value of 1 shows
  // that the nested Close and Free did not destroy the object a second time.
  child->SetDestroyFlag(&destroyed);
  // The outer Close succeeds, while the Close called from within it is turned down with
  // zvrcSystemReentered.
  EXPECT_EQ(0, child->Close());
  EXPECT_EQ(zvrcInvalidHandle, findings.LookupResult);
  EXPECT_EQ(nullptr, findings.Found);
  EXPECT_EQ(zvrcSystemReentered, findings.CloseResult);
  EXPECT_EQ(1, destroyed);
  EXPECT_EQ(live, TzvAbstractServerObject::LiveObjectCount());
}

// Lookups on other threads while objects come and go: each answer is the live object or 9990, never a freed one
// (the sanitizers watch the reads).
TEST_F(ServerObjectLookup, ConcurrentLookupsNeverAnswerAFreedObject) {
  // Zero is refused as an id, so readers that start before the first object exists get a proper
  // refusal.
  std::atomic<TzvBaseID> current{0};
  std::atomic<bool> stop{false};
  std::atomic<int32_t> wrong{0};
  const TzvSessionID sid = session->RemoteID();
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        TzvFakeChildObject* found = nullptr;
        const TzvBaseID id = current.load();
        const TzvResult r = TzvAbstractServerObject::LookupByID(sid, id, found);
        // Both answers are right, because the object may go at any moment. Counted as wrong are a
        // success without a pointer, a refusal with one, and any code other than
        // zvrcInvalidHandle.
        if ((r == 0) != (found != nullptr) || (r != 0 && r != zvrcInvalidHandle)) ++wrong;
      }
    });
  for (int i = 0; i < 2000; ++i) {
    TzvFakeChildObject* child = zvCreateServerObject<TzvFakeChildObject>(session);
    // Published before the Free on the next line, so a reader can be looking the object up just as
    // it goes. The stale id stays in place until the next object is made.
    current.store(child->RemoteID());
    child->Free();
  }
  // The readers loop until this is set, so it has to come before the joins.
  stop.store(true);
  for (auto& r : readers)
    r.join();
  EXPECT_EQ(0, wrong.load());
}

// Four sessions make and free objects on their own threads while readers look up the latest object of every
// session (and of the wrong session): each answer is the live object or 9990, never a freed one, and an id is never
// found under another session's id (the sanitizers watch the reads; a found object is not read afterwards, as only
// its owner keeps it alive).
TEST_F(ServerObjectLookup, LookupsWhileSeveralSessionsMakeAndFreeObjectsNeverAnswerAFreedObject) {
  constexpr int kSessions = 4;
  // Filled before the threads start and left unchanged until they are joined, so the threads can
  // read it without a lock.
  std::vector<TzvFakeRootObject*> sessions;
  for (int s = 0; s < kSessions; ++s)
    sessions.push_back(zvCreateServerObject<TzvFakeRootObject>(engine.get()));
  // Made at its full size at once, because atomics can be neither copied nor moved when a vector
  // grows.
  std::vector<std::atomic<TzvBaseID>> current(kSessions);
  std::atomic<bool> stop{false};
  std::atomic<int32_t> wrong{0};
  // Taken after the sessions were made, so they are part of the baseline, and compared again
  // before they are freed.
  const uint32_t live = TzvAbstractServerObject::LiveObjectCount();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&, t] {
      for (int i = 0; !stop.load() && std::chrono::steady_clock::now() < deadline; ++i) {
        // Reader t starts at session t and goes round: reader 2 takes 2, 3, 0, 1 and so on. The
        // readers thus tend to be at different sessions at the same time.
        const int s = (i + t) % kSessions;
        TzvFakeChildObject* found = nullptr;
        const TzvBaseID id = current[s].load();
        const TzvResult r = TzvAbstractServerObject::LookupByID(sessions[s]->RemoteID(), id, found);
        if ((r == 0) != (found != nullptr) || (r != 0 && r != zvrcInvalidHandle)) ++wrong;
        // The same id under another session's id is always refused.
        TzvFakeChildObject* other = nullptr;
        // The neighbour wraps around: for session 3 it is session 0. As the id belongs to another
        // session, success is wrong here whether or not the object still lives.
        if (TzvAbstractServerObject::LookupByID(sessions[(s + 1) % kSessions]->RemoteID(), id, other) == 0) ++wrong;
      }
    });
  std::vector<std::thread> makers;
  for (int s = 0; s < kSessions; ++s)
    makers.emplace_back([&, s] {
      std::vector<TzvFakeChildObject*> kept;
      for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < deadline; ++i) {
        TzvFakeChildObject* child = zvCreateServerObject<TzvFakeChildObject>(sessions[s]);
        current[s].store(child->RemoteID());
        kept.push_back(child);
        // Keeps the last eight objects alive: the ninth push makes the size 9, and the oldest is
        // freed. The published id is therefore often that of a living object, and lookups meet
        // both outcomes.
        if (kept.size() > 8) {
          kept.front()->Free();
          kept.erase(kept.begin());
        }
      }
      // The remaining objects are freed by the thread that made them, before it ends.
      for (TzvFakeChildObject* child : kept)
        child->Free();
    });
  for (auto& m : makers)
    m.join();
  // Set after the makers have been joined, so that the readers keep looking up for as long as
  // objects come and go.
  stop.store(true);
  for (auto& r : readers)
    r.join();
  // Threads that reach the deadline leave their loops quietly; without this check a run cut short
  // would count as passed.
  EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "the threads ran out of time";
  EXPECT_EQ(0, wrong.load());
  EXPECT_EQ(live, TzvAbstractServerObject::LiveObjectCount());
  // The sessions go last, because the readers ask them for their ids up to the end.
  for (TzvFakeRootObject* s : sessions)
    s->Free();
}

// An object that holds each lookup reading it until the test lets that lookup go (the lookups leave in the order
// they came): a lookup inside a request asks the object for its session's lock while it reads the object.
class TzvHeldLookupObject : public TzvFakeChildObject {
public:
  using TzvFakeChildObject::TzvFakeChildObject;
  TzvSimpleLock* asoRequestLock() noexcept override {
    // The number of lookups that came before this one: 0 for the first, 1 for the second. A lookup
    // stays while Released is not above its number, so Released at 1 lets the first go and still
    // holds the second.
    const int32_t order = Inside.fetch_add(1);
    // A limit on the wait, so a lookup that is not let go leaves after 30 seconds instead of
    // hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Released.load() <= order && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return nullptr;
  }
  // Counts arrivals and is not lowered when a lookup leaves.
  std::atomic<int32_t> Inside{0};
  std::atomic<int32_t> Released{0};
};

// A withdrawal waits for every lookup reading the object: while one or two lookups are inside, the object's Free
// does not get past its handle's withdrawal, also after the first of two left; once the last one left it does, and
// every lookup found the live object.
TEST_F(ServerObjectLookup, AFreeWaitsForEveryLookupReadingTheObject) {
  for (int32_t lookups : {1, 2, 3}) {
    SCOPED_TRACE(lookups);
    auto* held = zvCreateServerObject<TzvHeldLookupObject>(session);
    // Read here, because the reader threads must not touch the object itself to learn its id.
    const TzvBaseID id = held->RemoteID();
    const TzvSessionID sid = session->RemoteID();
    // One slot for each thread, so the threads write without sharing an element. The -1 marks a
    // lookup that did not finish.
    std::vector<TzvResult> results(static_cast<size_t>(lookups), -1);
    std::vector<std::thread> readers;
    for (int32_t t = 0; t < lookups; ++t)
      readers.emplace_back([&, t] {
        // Puts the lookup inside a request. Without this scope it would not ask the object for its
        // lock, and so it would not be held.
        const TzvRequestCleanupScope request;
        TzvFakeChildObject* found = nullptr;
        results[static_cast<size_t>(t)] = TzvAbstractServerObject::LookupByID(sid, id, found);
      });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Free may start only after the lookups are inside. If it began earlier, a late lookup could
    // find the handle withdrawn and be refused.
    while (held->Inside.load() < lookups && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(lookups, held->Inside.load());
    std::atomic<bool> freed{false};
    std::thread freer([&] {
      held->Free();
      freed.store(true);
    });
    // With three lookups, Released goes to 1, 2 and 3, and before each step Free must still be
    // waiting. After the last store nothing holds Free any more, so the object is not touched
    // again.
    for (int32_t left = 0; left < lookups; ++left) {
      // Gives a Free that does not wait the time to show itself. A slow machine can hide such an
      // error but cannot cause a false alarm.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(freed.load()) << left << " of the lookups left";
      held->Released.store(left + 1); // the object is alive: its Free waits for this lookup
    }
    freer.join();
    for (std::thread& r : readers)
      r.join();
    EXPECT_TRUE(freed.load());
    // The lookups were already reading the object when Free began, so they answer with success and
    // not with a refusal.
    for (TzvResult r : results)
      EXPECT_EQ(0, r);
  }
}

TEST_F(ServerObjectLookup, EncodedExceptionDataDescribesTheObject) {
  TzvFreeGuard<TzvFakeChildObject> child(zvCreateServerObject<TzvFakeChildObject>(session));
  const TzvString encoded = child->GetEncodedExceptionData(false);
  ASSERT_FALSE(encoded.empty());
  // Decoded back to text before the search, so the test looks at the content and not at the form
  // of the encoding.
  const TzvString dump = zvDecodeExceptionDataValue(encoded)->ToString();
  EXPECT_NE(TzvString::npos, dump.find(u"TzvFakeChildObject")) << zvStringToUtf8(dump);
  EXPECT_NE(TzvString::npos, dump.find(u"Destroying")) << zvStringToUtf8(dump);
}

// ---- options -------------------------------------------------------------------------------------------------------

using ServerObjectOptions = ServerObjectFixture;

TEST_F(ServerObjectOptions, EffectiveValueClimbsTheWholeChainButListingOneLevel) {
  // cursor -> database -> (option parent) context -> session
  TzvFreeGuard<TzvFakeChildObject> context(zvCreateServerObject<TzvFakeChildObject>(session));
  // The second argument is the parent for options. The database itself still belongs to the
  // session, but its options are inherited from the context.
  TzvFreeGuard<TzvFakeRedirectedChildObject> database(
      zvCreateServerObject<TzvFakeRedirectedChildObject>(session, context.Get()));
  TzvFreeGuard<TzvFakeOtherChildObject> cursor(zvCreateServerObject<TzvFakeOtherChildObject>(database.Get()));
  ASSERT_EQ(0, session->OptionSet(u"OnlyOnSession", u"s"));
  ASSERT_EQ(0, session->OptionSet(u"Shared", u"from session"));
  ASSERT_EQ(0, context->OptionSet(u"OnContext", u"c"));
  ASSERT_EQ(0, database->OptionSet(u"Shared", u"from database"));
  ASSERT_EQ(0, cursor->OptionSet(u"Own", u"x"));

  // Filled with a value that must not survive; the failing OptionGet further down is checked to
  // leave an empty string.
  TzvString v = u"stale";
  // Found three levels up, over database and context at the session, and in spite of the different
  // case of the name.
  EXPECT_EQ(0, cursor->OptionGetEffective(u"onlyonsession", v));
  EXPECT_EQ(u"s", v);
  // Both the session and the database set this option, and the nearer one wins.
  EXPECT_EQ(0, cursor->OptionGetEffective(u"Shared", v));
  EXPECT_EQ(u"from database", v);
  // OptionGet looks at the object itself and not at its parents, so the value that was found a
  // moment ago is missing here.
  EXPECT_EQ(zvrcObjectNotFound, cursor->OptionGet(u"Shared", v));
  EXPECT_EQ(u"", v);
  EXPECT_EQ(zvrcObjectNotFound, cursor->OptionGetEffective(u"Nowhere", v));

  TzvStringList list;
  // An entry that has to be gone afterwards: the listing replaces the contents of the list instead
  // of adding to it.
  list.Add(u"junk=1");
  EXPECT_EQ(0, cursor->OptionListEffective(list));
  // The cursor's own option and the one set on its direct parent, the database. The options of
  // context and session are farther than one level away and are left out.
  ASSERT_EQ(2, list.Count());
  EXPECT_EQ(u"Own=x", list.Strings(0));
  EXPECT_EQ(u"Shared=from database", list.Strings(1));
  // The database's parent for options is the context, not the session.
  EXPECT_EQ(0, database->OptionListEffective(list));
  // Again two entries: the database's own Shared and the context's OnContext. OnlyOnSession would
  // be here if the session were the parent for options.
  ASSERT_EQ(2, list.Count());
  EXPECT_EQ(u"OnContext=c", list.Strings(1));
}

TEST_F(ServerObjectOptions, EmptyValueRemovesAndClearOfMissingNamesGives8712) {
  TzvFreeGuard<TzvFakeChildObject> plain(zvCreateServerObject<TzvFakeChildObject>(session));
  TzvFreeGuard<TzvFakeLockedOptionsObject> locked(zvCreateServerObject<TzvFakeLockedOptionsObject>(session));
  // The same steps run on both classes, so an object with locked options has to behave like a
  // plain one.
  for (TzvExtendableServerObject* o :
       {static_cast<TzvExtendableServerObject*>(plain.Get()), static_cast<TzvExtendableServerObject*>(locked.Get())}) {
    TzvString v;
    EXPECT_EQ(zvrcObjectNotFound, o->OptionClear(u"A"));
    EXPECT_EQ(0, o->OptionSet(u"A", u"1"));
    // The name differs just in case, so this overwrites the first value instead of adding a second
    // option; reading A then gives 2.
    EXPECT_EQ(0, o->OptionSet(u"a", u"2"));
    EXPECT_EQ(0, o->OptionGet(u"A", v));
    EXPECT_EQ(u"2", v);
    // Setting an empty value succeeds and removes the option, so the following read reports it as
    // missing and not as empty.
    EXPECT_EQ(0, o->OptionSet(u"A", u""));
    EXPECT_EQ(zvrcObjectNotFound, o->OptionGet(u"A", v));
    EXPECT_EQ(0, o->OptionSet(u"B", u"1"));
    EXPECT_EQ(0, o->OptionClear(u"B"));
    EXPECT_EQ(zvrcObjectNotFound, o->OptionClear(u"B"));
    TzvStringList list;
    // After the removals nothing may be left behind, not even a name without a value.
    EXPECT_EQ(0, o->OptionList(list));
    EXPECT_EQ(0, list.Count());
  }
}

// ---- creation by class id ------------------------------------------------------------------------------------------

using ServerObjectCreateInstance = ServerObjectFixture;

TEST_F(ServerObjectCreateInstance, OnlyClassesOnTheAllowListAreCreated) {
  StartMonitor();
  TzvFreeGuard<TzvFakeChildObject> child(zvCreateServerObject<TzvFakeChildObject>(session));
  TzvRef<IzvInterface> intf;
  // A linked monitor would hand out its information object for this class id.
  EXPECT_EQ(zvE_NOINTERFACE, child->CreateInstanceFor(u"Monitor", zvComponentInfoClassID, nullptr, nullptr, intf));
  // A refused request leaves the interface empty.
  EXPECT_EQ(nullptr, intf.Get());
  // From here the same class id is accepted, which shows that the refusal above came from the list
  // and not from the monitor. The request below also finds the monitor by a lower-case name.
  zvRegisterCreatableClass(zvComponentInfoClassID);
  EXPECT_EQ(0, child->CreateInstanceFor(u"monitor", zvComponentInfoClassID, nullptr, nullptr, intf));
  EXPECT_NE(nullptr, intf.Get());
  intf = nullptr;
  // The name may carry the session part in front and still leads to the same monitor.
  EXPECT_EQ(0, child->CreateInstanceFor(u"<Session>.Monitor", zvComponentInfoClassID, nullptr, nullptr, intf));
  EXPECT_EQ(zvE_NOINTERFACE,
            child->CreateInstanceFor(u"NoSuchComponent", zvComponentInfoClassID, nullptr, nullptr, intf));
  // Without an engine nothing is created.
  TzvFreeGuard<TzvFakeRootObject> lonely(zvCreateServerObject<TzvFakeRootObject>(nullptr));
  // The class id is still registered at this point, so the refusal comes from the missing engine.
  EXPECT_EQ(zvE_NOINTERFACE, lonely->CreateInstanceFor(u"Monitor", zvComponentInfoClassID, nullptr, nullptr, intf));
  // The list is not tied to the fixture, so the test takes its entry out again; otherwise later
  // tests would find the class allowed.
  zvUnregisterCreatableClass(zvComponentInfoClassID);
  EXPECT_FALSE(zvIsCreatableClass(zvComponentInfoClassID));
  EXPECT_EQ(zvE_NOINTERFACE, child->CreateInstanceFor(u"Monitor", zvComponentInfoClassID, nullptr, nullptr, intf));
}

// ---- extenders -----------------------------------------------------------------------------------------------------

using ExtenderNotify = ServerObjectFixture;

TEST_F(ExtenderNotify, AttachOrderFirstNonZeroResultAndConvertedExceptions) {
  TzvFreeGuard<TzvFakeChildObject> child(zvCreateServerObject<TzvFakeChildObject>(session));
  // Subscribes to two actions, while the next extender takes just one of them, so the steps below
  // can tell a subscriber that was passed over from one that was not asked.
  auto* a = new TzvRecordingExtender(nullptr, child.Get(), "a", &journal, {EA::eaRecordGet, EA::eaRecordInsert});
  auto* b = new TzvRecordingExtender(nullptr, child.Get(), "b", &journal, {EA::eaRecordGet});
  new TzvRecordingExtender(nullptr, child.Get(), "c", &journal, {EA::eaRecordGet, EA::eaRecordInsert});
  EXPECT_EQ(0, child->NotifyExtenders(EA::eaRecordGet, true, {int64_t(1)}));
  EXPECT_EQ((TzvNotifyJournal{"a:35:B", "b:35:B", "c:35:B"}), journal);

  journal.clear();
  // A result other than 0 ends the round: b answers 10025, c is not asked, and the caller gets b's
  // result.
  b->Results[EA::eaRecordGet] = 10025;
  EXPECT_EQ(10025, child->NotifyExtenders(EA::eaRecordGet, false, {}));
  EXPECT_EQ((TzvNotifyJournal{"a:35:A", "b:35:A"}), journal);

  journal.clear();
  // An exception counts like a result. It is converted to its code 10026 and ends the round at a,
  // although c has subscribed to this action too.
  a->Throws[EA::eaRecordInsert] = 10026;
  EXPECT_EQ(10026, child->NotifyExtenders(EA::eaRecordInsert, true, {}));
  EXPECT_EQ((TzvNotifyJournal{"a:36:B"}), journal);

  // Actions nobody subscribed to reach nobody.
  journal.clear();
  EXPECT_EQ(0, child->NotifyExtenders(EA::eaTableDelete, true, {}));
  EXPECT_TRUE(journal.empty());
}

TEST_F(ExtenderNotify, GetNotifyForPicksTheCheapestCallable) {
  TzvFreeGuard<TzvFakeChildObject> child(zvCreateServerObject<TzvFakeChildObject>(session));
  // With no subscriber the returned callable is empty and tests as false, so a caller can skip the
  // notification altogether.
  EXPECT_FALSE(child->GetNotifyFor(EA::eaRecordGet));
  auto* a = new TzvRecordingExtender(nullptr, child.Get(), "a", &journal, {EA::eaRecordGet});
  new TzvRecordingExtender(nullptr, child.Get(), "b", &journal, {EA::eaRecordInsert});
  // With a single subscriber the callable goes straight to that extender. The second extender does
  // not count, as it subscribed to another action.
  TzvEngineNotify n = child->GetNotifyFor(EA::eaRecordGet);
  EXPECT_EQ(a, n.Extender());
  EXPECT_EQ(nullptr, n.Object());
  EXPECT_FALSE(child->GetNotifyFor(EA::eaRecordDelete));
  new TzvRecordingExtender(nullptr, child.Get(), "c", &journal, {EA::eaRecordGet});
  // Fetched anew, because the earlier callable knows just the one extender. With two subscribers
  // it points to the object, which passes the call on to both in the order of attachment.
  n = child->GetNotifyFor(EA::eaRecordGet);
  EXPECT_EQ(nullptr, n.Extender());
  EXPECT_EQ(child.Get(), n.Object());
  journal.clear();
  EXPECT_EQ(0, n(EA::eaRecordGet, true, {}));
  EXPECT_EQ((TzvNotifyJournal{"a:35:B", "c:35:B"}), journal);
  // Three extenders have this type; the one attached first is returned.
  EXPECT_EQ(a, child->GetExtenderOfType<TzvRecordingExtender>());
}

TEST(ExtenderActions, OrdinalsAndTheDefaultSet) {
  struct {
    TzvEngineAction action;
    int ordinal;
  } const table[] = {{EA::eaCreate, 0},
                     {EA::eaChildDestroy, 3},
                     {EA::eaAliasGetPath, 8},
                     {EA::eaBuildPasswords, 11},
                     {EA::eaTransactionStart, 13},
                     {EA::eaTableBuild, 16},
                     {EA::eaTableRestructure, 20},
                     {EA::eaTableRename, 24},
                     {EA::eaTableExists, 29},
                     {EA::eaOpenFiles, 34},
                     {EA::eaRecordGet, 35},
                     {EA::eaRecordDelete, 38},
                     {EA::eaRecordFulltextUpdate, 39},
                     {EA::eaStatementPrepare, 40},
                     {EA::eaStatementGetParams, 43}};
  for (const auto& e : table)
    EXPECT_EQ(e.ordinal, static_cast<int>(e.action));
  // The last action has the number 43 and counting starts at 0, so there are 44. The loop below
  // relies on this to reach each action once.
  EXPECT_EQ(44, zvEngineActionCount);

  TzvNotifyJournal j;
  TzvFakeServerEngine* engine = new TzvFakeServerEngine();
  TzvFakeRootObject* root = zvCreateServerObject<TzvFakeRootObject>(engine);
  // No action set is given, so the extender takes the default: everything except number 39,
  // eaRecordFulltextUpdate.
  auto* ext = new TzvRecordingExtender(nullptr, root, "x", &j);
  for (int i = 0; i < zvEngineActionCount; ++i)
    EXPECT_EQ(i != 39, ext->Actions().Contains(static_cast<TzvEngineAction>(i))) << i;
  // With a single extender attached, the object's combined set must equal that extender's own.
  EXPECT_EQ(ext->Actions(), root->ExtendersActions());
  root->Free();
  engine->Free();
}

// ---- monitors refusing creation ------------------------------------------------------------------------------------

using ExtenderCreation = ServerObjectFixture;

TEST_F(ExtenderCreation, RefusalRaisesTheEngineExceptionAndTheHalfBuiltObjectStillSaysGoodbye) {
  // Creation can be turned down at two points: by the parent's extender when the child is
  // announced, or by the new object's own extender when it is told of its creation.
  for (TzvEngineAction refused : {EA::eaChildCreate, EA::eaCreate}) {
    SCOPED_TRACE(static_cast<int>(refused));
    // Called without actions, so the new object's extender also reports creation and destruction
    // to the journal.
    TzvRecordingMonitor* m = StartMonitor();
    // The session was created before the monitor started, so it gets its extender here.
    auto* sessionExt = new TzvRecordingExtender(m, session, "session", &journal);
    // In each round one of the two extenders answers 10230 and the other 0, so the refusal comes
    // from a known place.
    sessionExt->Results[EA::eaChildCreate] = refused == EA::eaChildCreate ? 10230 : 0;
    m->Results[EA::eaCreate] = refused == EA::eaCreate ? 10230 : 0;
    journal.clear();
    // Taken before the attempt and compared after it, to show that the half-built object did not
    // stay behind.
    const uint32_t live = TzvAbstractServerObject::LiveObjectCount();
    try {
      zvCreateServerObject<TzvFakeChildObject>(session);
      FAIL() << "no exception";
    } catch (const EzvFakeServerEngineException& e) {
      EXPECT_EQ(10230, e.ErrorCode());
    }
    EXPECT_EQ(live, TzvAbstractServerObject::LiveObjectCount());
    // The entries use action numbers. If the parent refuses, the list is 2 for the announcement,
    // then 1 and 3 for the destruction seen by child and parent. If the child's extender refuses,
    // its own 0 comes between announcement and destruction.
    TzvNotifyJournal expected{"session:2:A"};
    if (refused == EA::eaCreate) expected.push_back("Monitor:0:A");
    expected.insert(expected.end(), {"Monitor:1:B", "session:3:B", "Monitor:prepare", "Monitor:freed"});
    EXPECT_EQ(expected, journal);
    EXPECT_EQ(1, m->DestroyedCalls);
  }
}

// ---- name checks ---------------------------------------------------------------------------------------------------

TEST(NameCheck, TableAliasAndStoredProcedureNames) {
  // Selects the check to call. The two flags of a case go to the checks that take them: the
  // relative check takes neither, alias and procedure just the first.
  enum Kind { Root, Relative, Table, Alias, Proc };
  // Some pairs of cases differ in a single flag. An empty root name gives zvrcTableNotFound with
  // emptyAsUnknown and zvrcInvalidTableName without it, and $SQL$Tables is accepted once
  // allowSystem is set. For a root name a trailing separator passes, while a child name after it
  // does not.
  struct Case {
    Kind kind;
    const char16_t* name;
    bool emptyAsUnknown;
    bool allowSystem;
    TzvResult expected;
    const char16_t* reason; // part of the thread's message, or nullptr
  } const cases[] = {
      {Root, u"Customers", false, false, 0, nullptr},
      {Root, u"root:child", false, false, zvrcInvalidTableName, u" Child name separators \":\" are not allowed."},
      {Root, u"root:", false, false, 0, nullptr},
      {Root, u"<Temp>", false, false, 0, nullptr},
      {Root, u"<>", false, false, zvrcInvalidTableName, nullptr},
      {Root, u"$SQL$Tables", false, false, zvrcInvalidTableName, u" Reserved Identifier not allowed."},
      {Root, u"$SQL$Tables", false, true, 0, nullptr},
      {Root, u"", true, false, zvrcTableNotFound, nullptr},
      {Root, u"", false, false, zvrcInvalidTableName, u" Empty string is not allowed."},
      {Relative, u"..", false, false, 0, nullptr},
      {Relative, u".:child:..:x", false, false, 0, nullptr},
      {Relative, u"a::b", false, false, zvrcInvalidTableName, nullptr},
      {Table, u"root:.:child", false, false, 0, nullptr},
      {Table, u"root:..:child", false, false, 0, nullptr},
      {Table, u"root:bad name ", false, false, zvrcInvalidTableName, u" Leading/trailing spaces are not allowed."},
      {Table, u"$x:child", false, false, zvrcInvalidTableName, u" Reserved Identifier not allowed."},
      {Table, u"", true, false, zvrcTableNotFound, nullptr},
      {Table, u"", false, false, zvrcInvalidTableName, nullptr},
      {Alias, u"Main", false, false, 0, nullptr},
      {Alias, u"$System", false, false, 0, nullptr},
      {Alias, u" Main", false, false, zvrcInvalidAliasName, nullptr},
      {Alias, u"", true, false, zvrcUnknownDatabase, nullptr},
      {Alias, u"", false, false, zvrcInvalidAliasName, nullptr},
      {Proc, u"DoIt", false, false, 0, nullptr},
      {Proc, u"DoIt ", false, false, zvrcInvalidName, nullptr},
      {Proc, u"", true, false, zvrcObjectNotFound, nullptr},
      {Proc, u"", false, false, zvrcInvalidName, nullptr},
  };
  for (const Case& c : cases) {
    const TzvString name = c.name;
    // A starting value that no case expects, so a kind without a branch would be noticed.
    TzvResult r = -1;
    switch (c.kind) {
    case Root:
      r = zvCheckValidRootTableName(name, c.emptyAsUnknown, c.allowSystem);
      break;
    case Relative:
      r = zvCheckValidRelativeTableName(name);
      break;
    case Table:
      r = zvCheckValidTableName(name, c.emptyAsUnknown, c.allowSystem);
      break;
    case Alias:
      r = zvCheckValidAliasName(name, c.emptyAsUnknown);
      break;
    case Proc:
      r = zvCheckValidStoredProcName(name, c.emptyAsUnknown);
      break;
    }
    EXPECT_EQ(c.expected, r) << zvStringToUtf8(name) << " kind " << c.kind;
    if (c.reason != nullptr) {
      TzvResult code = 0;
      TzvString msg;
      // Reads what the check left behind for this thread, so it has to run before the next name is
      // checked.
      GetLastConvertedException(code, msg);
      EXPECT_EQ(c.expected, code);
      // The search is for a part of the message, so the text around the reason may change without
      // breaking the test.
      EXPECT_NE(TzvString::npos, msg.find(c.reason)) << zvStringToUtf8(msg);
    }
  }
}

TEST(NameCheck, TableNameClasses) {
  struct Case {
    const char16_t* name;
    // The number of leading # signs decides: one is a statement's table, two a database's, three a
    // global one, and four fit none of them but are still in memory. A bare # is an ordinary name,
    // while ## is in memory without a class. Angle brackets mean global, but only with something
    // between them.
    bool global, database, statement, inMem;
  } const cases[] = {
      {u"<x>", true, false, false, true}, {u"<>", false, false, false, false}, {u"#a", false, false, true, true},
      {u"##a", false, true, false, true}, {u"###a", true, false, false, true}, {u"####a", false, false, false, true},
      {u"#", false, false, false, false}, {u"##", false, false, false, true},  {u"Plain", false, false, false, false},
  };
  // The four questions are asked separately because none follows from the others: ####a is in
  // memory, yet the other three answers are no.
  for (const Case& c : cases) {
    const TzvString n = c.name;
    EXPECT_EQ(c.global, zvTableNameIsTempGlobal(n)) << zvStringToUtf8(n);
    EXPECT_EQ(c.database, zvTableNameIsTempDatabase(n)) << zvStringToUtf8(n);
    EXPECT_EQ(c.statement, zvTableNameIsTempStatement(n)) << zvStringToUtf8(n);
    EXPECT_EQ(c.inMem, zvTableNameIsInMem(n)) << zvStringToUtf8(n);
  }
}

} // namespace

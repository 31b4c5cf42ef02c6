/*
 * Exercises filter descriptors and the engines built from them: reading and writing the stream
 * envelope, creating an engine for a descriptor, switching filters by id, combining them in hubs
 * and storing a filter with a key. Bytes go through FromBytes into a descriptor, CreateFor turns a
 * descriptor into an engine, and MatchesBuffer gives the verdict. A fresh callback engine is
 * inactive and lets records pass, so a test has to activate it before its verdict counts. The
 * local SQL filter classes must be registered before use and unregistered afterwards. Pointers are
 * raw here, and TzvOwned frees those that no hub or key has taken over.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdFilterEngine.h"
#include "zvsdFilterEngineExpression.h"
#include "zvsdKeyTestTable.h"
#include "zvsdTestRoot.h"

namespace {

// A descriptor class with no engine registered for it.
class TzvOrphanFilterDescriptor : public TzvBaseFilterDescriptor {
public:
  ZV_CLASSINFO(TzvFilterDescriptorClassInfo)
};

} // namespace

// The null stands where the classes below pass their creating function, so this class has none.
// The engine is looked up by a name derived from this one: TzvOrphanFilterDescriptor leads to
// TzvOrphanFilterEngine, which is not registered.
ZV_DEFINE_CLASSINFO(TzvOrphanFilterDescriptor, TzvFilterDescriptorClassInfo,
                    (u"TzvOrphanFilterDescriptor", &TzvBaseFilterDescriptor::zvClassInfo, nullptr));

namespace {

// A filter kind registered from outside, as the SQL layer registers its own: its body is one byte, "accept".
class TzvTestSqlFilterDescriptor : public TzvBaseSqlFilterDescriptor {
public:
  ZV_CLASSINFO(TzvFilterDescriptorClassInfo)
  explicit TzvTestSqlFilterDescriptor(bool aAccept) : Accept(aAccept) {}
  // Reads the body byte alone, because the name in front of it has already been used to find this
  // function. A nonzero byte of whatever value counts as accept. The caller owns the new
  // descriptor.
  static TzvBaseFilterDescriptor* Read(TzvStream& aStream) {
    uint8_t b = 0;
    aStream.ReadBuffer(&b, 1);
    return new TzvTestSqlFilterDescriptor(b != 0);
  }
  // The envelope has to come first, since the reading side picks Read by the name in it. Read then
  // expects exactly the one byte written here, so both methods must change together.
  TzvResult WriteToStream(TzvStream& aStream, int32_t) override {
    WriteEnvelope(aStream);
    const uint8_t b = Accept ? 1 : 0;
    aStream.WriteBuffer(&b, 1);
    return 0;
  }
  bool Accept;
};

class TzvTestSqlFilterEngine : public TzvBaseSqlFilterEngine {
public:
  ZV_CLASSINFO(TzvFilterEngineClassInfo)
  TzvTestSqlFilterEngine(TzvBaseFilterDescriptor* aDescriptor, IzvFieldsSource* aFieldsSource)
      : TzvBaseSqlFilterEngine(aDescriptor, aFieldsSource),
        Accept(static_cast<TzvTestSqlFilterDescriptor*>(aDescriptor)->Accept) {}
  // The constructor casts the descriptor without a check, so this function may be given nothing
  // but a TzvTestSqlFilterDescriptor. The pairing of descriptor and engine by name brings that
  // about.
  static TzvBaseFilterEngine* Make(TzvBaseFilterDescriptor* aDescriptor, IzvFieldsSource* aFieldsSource) {
    return new TzvTestSqlFilterEngine(aDescriptor, aFieldsSource);
  }
  // The way back from engine to descriptor: it has to carry over every setting the constructor
  // took, here just Accept. The active state is not part of it.
  TzvBaseFilterDescriptor* CreateDescriptor() override { return new TzvTestSqlFilterDescriptor(Accept); }
  // While inactive the engine passes everything; Accept decides once it is active. With Accept
  // false the answer is true before activation and false after it. The buffer is not looked at, so
  // the tests can pass null.
  bool MatchesBuffer(const void*) override { return !GetActive() || Accept; }
  bool Accept;
};

} // namespace

ZV_DEFINE_CLASSINFO(TzvTestSqlFilterDescriptor, TzvFilterDescriptorClassInfo,
                    (u"TzvTestSqlFilterDescriptor", &TzvBaseSqlFilterDescriptor::zvClassInfo,
                     &TzvTestSqlFilterDescriptor::Read));
ZV_DEFINE_CLASSINFO(TzvTestSqlFilterEngine, TzvFilterEngineClassInfo,
                    (u"TzvTestSqlFilterEngine", &TzvBaseSqlFilterEngine::zvClassInfo, &TzvTestSqlFilterEngine::Make));

namespace {

// An expression block whose root is the constant-free "continue" node with value aValue.
TzvCANExpr ContinueExpr(uint16_t aValue) {
  TzvCANExpr e = {1, 0, 20, 0, 1, 0, 10, 0, 20, 0, 7, 0, 0, 0, 0, 0, 0, 0};
  // The value goes in as its low byte followed by a zero, so 256 would end up as 0. The tests use
  // 1.
  e.push_back(static_cast<uint8_t>(aValue));
  e.push_back(0);
  return e;
}

// Builds the stream form by hand: one length byte, the name without a terminator, then the body.
// TzvNoSuchFilter starts with the byte 15. The length must fit that byte, so a name may have 255
// characters at the most.
TzvBytes Envelope(const std::string& aName, const TzvBytes& aBody = {}) {
  TzvBytes out;
  out.push_back(static_cast<uint8_t>(aName.size()));
  out.insert(out.end(), aName.begin(), aName.end());
  out.insert(out.end(), aBody.begin(), aBody.end());
  return out;
}

// Failures come back as a result code with aFilter set to null, not as an exception. On success
// the caller owns the descriptor.
TzvResult FromBytes(const TzvBytes& aBytes, TzvBaseFilterDescriptor*& aFilter) {
  TzvBytesStream stream(aBytes.data(), static_cast<int32_t>(aBytes.size()));
  return TzvBaseFilterDescriptor::CreateFromStream(stream, aFilter);
}

// Call this right after the failing call, before a later failure can take its place. The code is
// dropped because the callers have already compared it.
TzvString LastMessage() {
  TzvResult code = 0;
  TzvString text;
  GetLastConvertedException(code, text);
  return text;
}

// Owns engines and descriptors of a test.
template <class T> struct TzvOwned {
  // Open to the tests, which free it early or set it to null once something else has freed the
  // object. Do not copy a TzvOwned: both copies would free the same pointer.
  T* p = nullptr;
  explicit TzvOwned(T* aValue = nullptr) : p(aValue) {}
  ~TzvOwned() { zvFreeAndNil(p); }
  T* operator->() const { return p; }
};

// The callback counts its calls and answers what the cookie says.
struct TzvCallbackState {
  bool Answer = true;
  // Tells a filter that was asked and refused from one that was not asked at all.
  int Calls = 0;
};
// The cookie must be a TzvCallbackState that outlives the engines using it, since they get nothing
// but its address. The tests therefore declare the state before the owner of the engine, so that
// it is destroyed later.
bool CountingCallback(void* aCookie, const void*) {
  auto* s = static_cast<TzvCallbackState*>(aCookie);
  ++s->Calls;
  return s->Answer;
}

// The descriptor is a local and gone on return, so the engine must take over the callback and the
// cookie while it is created. The caller owns the engine.
TzvBaseFilterEngine* CallbackEngine(TzvCallbackState& aState, bool aActive = true) {
  TzvCallbackFilterDescriptor d(&aState, &CountingCallback);
  TzvBaseFilterEngine* e = TzvBaseFilterEngine::CreateFor(&d, nullptr);
  e->SetActive(aActive);
  return e;
}

TEST(FilterDescriptorStream, EnvelopeRefusals) {
  // Neither null nor a real object, so the null check that follows proves that the call itself
  // cleared the variable.
  TzvBaseFilterDescriptor* f = reinterpret_cast<TzvBaseFilterDescriptor*>(1);
  EXPECT_EQ(FromBytes({}, f), zvrcInvalidParameter);
  EXPECT_EQ(f, nullptr);
  // A name shorter than its length byte.
  EXPECT_EQ(FromBytes({10, 'T', 'z', 'v'}, f), zvrcInvalidParameter);
  EXPECT_EQ(f, nullptr);

  // This envelope is well formed and merely names an unknown class, hence another code than for
  // the broken ones above.
  EXPECT_EQ(FromBytes(Envelope("TzvNoSuchFilter"), f), zvrcCapabilityNotSupported);
  EXPECT_EQ(LastMessage(), u"Filter descriptor not supported: TzvNoSuchFilter");
  EXPECT_EQ(f, nullptr);

  // Registered, but without a stream form.
  EXPECT_EQ(FromBytes(Envelope("TzvCallbackFilterDescriptor"), f), zvrcCapabilityNotSupported);
  EXPECT_NE(LastMessage().find(u"TzvCallbackFilterDescriptor can not be created from a stream"), TzvString::npos);
  EXPECT_EQ(f, nullptr);

  // An exception while the body is read becomes its code.
  EXPECT_EQ(FromBytes(Envelope("TzvSimpleExpressionFilterDescriptor", {0, 0, 0}), f), zvrcIncompatibleStream);
  EXPECT_EQ(f, nullptr);
}

TEST(FilterDescriptorStream, ShortAndFullNamesCreateTheSameClass) {
  // The leading 1 matters: three zero bytes for the same class are refused as incompatible in
  // EnvelopeRefusals.
  const TzvBytes body = {1, 0, 0};
  for (const char* name : {"TzvSimpleExpressionFilter", "TzvSimpleExpressionFilterDescriptor",
                           "tzvsimpleexpressionfilterdescriptor"}) {
    TzvBaseFilterDescriptor* f = nullptr;
    ASSERT_EQ(FromBytes(Envelope(name, body), f), 0) << name;
    TzvOwned<TzvBaseFilterDescriptor> owned(f);
    EXPECT_EQ(f->ClassName(), u"TzvSimpleExpressionFilterDescriptor");
  }
}

TEST(FilterDescriptorStream, BaseAndCallbackHaveNoStreamForm) {
  TzvCallbackFilterDescriptor d(nullptr, nullptr);
  TzvBytesStream out;
  EXPECT_EQ(d.WriteToStream(out, zvcZorvaneVersion), zvrcCapabilityNotSupported);
  EXPECT_EQ(LastMessage(), u"WriteToStream is not supported by TzvCallbackFilterDescriptor");
  // The refusal has to come before the envelope is written, or the stream would keep a name with
  // no body behind it.
  EXPECT_EQ(out.Size(), 0);
}

TEST(FilterEngine, CreateForNeedsARegisteredEngine) {
  TzvOrphanFilterDescriptor d;
  ZV_EXPECT_RAISES(TzvBaseFilterEngine::CreateFor(&d, nullptr), zvrcSubEngineNotSupported,
                   u"Unknown Filter engine: \"TzvOrphanFilterEngine\"");
  // A null callback does no harm as long as the engine is not asked for a verdict while active.
  TzvCallbackFilterDescriptor c(nullptr, nullptr);
  TzvOwned<TzvBaseFilterEngine> e(TzvBaseFilterEngine::CreateFor(&c, nullptr));
  EXPECT_EQ(e->ClassName(), u"TzvCallbackFilterEngine");
  EXPECT_FALSE(e->Active());
}

TEST(FilterEngine, IdsBelongToOneEngine) {
  TzvCallbackState s1, s2;
  TzvOwned<TzvBaseFilterEngine> a(CallbackEngine(s1, false));
  TzvOwned<TzvBaseFilterEngine> b(CallbackEngine(s2, false));
  // Zero has to stay out of the ids, because ActivateFilter takes it to mean the engine itself
  // without naming an id.
  EXPECT_NE(a->FilterID(), 0u);
  EXPECT_NE(a->FilterID(), b->FilterID());
  EXPECT_EQ(a->ActivateFilter(0), 0);
  EXPECT_TRUE(a->Active());
  EXPECT_EQ(a->DeactivateFilter(a->FilterID()), 0);
  EXPECT_FALSE(a->Active());
  EXPECT_EQ(a->ActivateFilter(b->FilterID()), zvrcInvalidFilterHandle);
  EXPECT_FALSE(a->Active());
  EXPECT_EQ(a->DeactivateFilter(b->FilterID()), zvrcInvalidFilterHandle);

  // A freed engine's id is withdrawn: a new engine never answers to it.
  const TzvFilterID old = b->FilterID();
  // This also sets b.p to null, so the owner does not free the engine a second time.
  zvFreeAndNil(b.p);
  TzvOwned<TzvBaseFilterEngine> c(CallbackEngine(s2, false));
  EXPECT_NE(c->FilterID(), old);
  EXPECT_EQ(c->ActivateFilter(old), zvrcInvalidFilterHandle);

  // RemoveFilter works on the variable that holds the engine. A foreign id leaves it alone; the
  // engine's own id frees the engine and sets the variable to null.
  TzvBaseFilterEngine* var = a.p;
  EXPECT_EQ(a->RemoveFilter(c->FilterID(), var), zvrcInvalidFilterHandle);
  EXPECT_EQ(var, a.p);
  EXPECT_EQ(a->RemoveFilter(a->FilterID(), var), 0);
  EXPECT_EQ(var, nullptr);
  // The engine is already gone through var, but the owner still has its address and would free it
  // again without this line.
  a.p = nullptr;
}

TEST(FilterEngine, CallbackFilter) {
  TzvCallbackState s;
  s.Answer = false;
  TzvOwned<TzvBaseFilterEngine> e(CallbackEngine(s, false));
  // An inactive filter answers true without asking the callback, so the count stays at 0 although
  // the callback would refuse.
  EXPECT_TRUE(e->MatchesBuffer(nullptr));
  EXPECT_EQ(s.Calls, 0);
  e->SetActive(true);
  EXPECT_FALSE(e->MatchesBuffer(nullptr));
  EXPECT_EQ(s.Calls, 1);

  // Duplicate keeps Active and the callback.
  TzvOwned<TzvBaseFilterEngine> copy(e->Duplicate(nullptr));
  EXPECT_TRUE(copy->Active());
  EXPECT_FALSE(copy->MatchesBuffer(nullptr));
  // The copy uses the same cookie, so its call raises the shared count from 1 to 2.
  EXPECT_EQ(s.Calls, 2);
  e->SetActive(false);
  TzvOwned<TzvBaseFilterEngine> copy2(e->Duplicate(nullptr));
  EXPECT_FALSE(copy2->Active());
  EXPECT_NE(copy2->FilterID(), e->FilterID());
}

TEST(FilterEngineHub, PassesOnlyWhenEveryMemberPasses) {
  TzvFilterDescriptorHub empty;
  TzvOwned<TzvBaseFilterEngine> none(TzvBaseFilterEngine::CreateFor(&empty, nullptr));
  // Active or not, a hub without members has nobody to refuse, so it passes.
  none->SetActive(true);
  EXPECT_TRUE(none->MatchesBuffer(nullptr));
  EXPECT_EQ(none->ActivateFilter(12345), zvrcInvalidFilterHandle);

  struct Case {
    bool first, second, expected;
    int secondCalls;
  };
  // The middle case asks both members and fails on the second. In the last case the first member
  // refuses, so the second is not asked and its count stays 0.
  for (const Case& c : {Case{true, true, true, 1}, Case{true, false, false, 1}, Case{false, true, false, 0}}) {
    TzvCallbackState s1, s2;
    s1.Answer = c.first;
    s2.Answer = c.second;
    // The hub takes over both engines, and freeing the hub frees them.
    TzvOwned<TzvFilterEngineHub> hub(TzvFilterEngineHub::CreatePair(CallbackEngine(s1), CallbackEngine(s2)));
    EXPECT_EQ(hub->MatchesBuffer(nullptr), c.expected);
    EXPECT_EQ(s2.Calls, c.secondCalls) << "the walk stops at the first refusal";
  }
}

TEST(FilterEngineHub, SwitchingAndRemovingMembers) {
  TzvCallbackState s1, s2, s3;
  TzvBaseFilterEngine* f1 = CallbackEngine(s1, false);
  TzvBaseFilterEngine* f2 = CallbackEngine(s2, false);
  TzvBaseFilterEngine* f3 = CallbackEngine(s3, false);
  const TzvFilterID id2 = f2->FilterID();
  TzvFilterEngineHub* hub = TzvFilterEngineHub::CreatePair(f1, f2);
  TzvBaseFilterEngine* var = hub;
  EXPECT_FALSE(hub->Active());
  // An id switches the matching member alone, yet the hub counts as active as soon as one member
  // is: f1 stays off while f2 and the hub are on.
  EXPECT_EQ(hub->ActivateFilter(id2), 0);
  EXPECT_FALSE(f1->Active());
  EXPECT_TRUE(f2->Active());
  EXPECT_TRUE(hub->Active());
  EXPECT_EQ(hub->ActivateFilter(f3->FilterID()), zvrcInvalidFilterHandle);
  // Zero addresses the members together, so f1 is switched on as well.
  EXPECT_EQ(hub->ActivateFilter(0), 0);
  EXPECT_TRUE(f1->Active());

  // Duplicate and CreateDescriptor follow the members.
  TzvOwned<TzvBaseFilterEngine> copy(hub->Duplicate(nullptr));
  ASSERT_EQ(static_cast<TzvFilterEngineHub*>(copy.p)->FilterCount(), 2);
  TzvOwned<TzvBaseFilterDescriptor> desc(hub->CreateDescriptor());
  EXPECT_EQ(static_cast<TzvFilterDescriptorHub*>(desc.p)->FilterCount(), 2);

  // An id that is no direct member.
  EXPECT_EQ(hub->RemoveFilter(f3->FilterID(), var), zvrcInvalidFilterHandle);
  EXPECT_EQ(var, hub);
  // f3 never joined the hub, so it has to be freed by hand.
  zvFreeAndNil(f3);
  // Removing one of two members leaves the caller's variable on the other and frees the hub.
  EXPECT_EQ(hub->RemoveFilter(id2, var), 0);
  EXPECT_EQ(var, f1);
  // With the hub gone, f1 stands alone and removes itself as in IdsBelongToOneEngine. Nothing is
  // left to free.
  EXPECT_EQ(var->RemoveFilter(f1->FilterID(), var), 0);
  EXPECT_EQ(var, nullptr);

  // The last member of a one-member hub: the variable becomes nil.
  TzvCallbackState s4;
  TzvBaseFilterEngine* f4 = CallbackEngine(s4);
  // A null second engine gives a hub with one member.
  auto* single = TzvFilterEngineHub::CreatePair(f4, nullptr);
  var = single;
  EXPECT_EQ(single->RemoveFilter(f4->FilterID(), var), 0);
  EXPECT_EQ(var, nullptr);
}

TEST(FilterDescriptorHub, OwnsItsMembers) {
  TzvFilterDescriptorHub hub;
  auto* a = new TzvCallbackFilterDescriptor(nullptr, nullptr);
  hub.AddFilter(a);
  hub.AddFilter(new TzvSimpleExpressionFilterDescriptor(ContinueExpr(1), -1));
  ASSERT_EQ(hub.FilterCount(), 2);
  // The member behind moves up, so the expression filter is found at position 0 afterwards.
  hub.RemoveFilter(a);
  EXPECT_EQ(hub.FilterCount(), 1);
  EXPECT_EQ(hub.fdhGetFilter(0)->ClassName(), u"TzvSimpleExpressionFilterDescriptor");
  EXPECT_EQ(zvRaisedBy([&] { hub.RemoveFilter(5); }).Code, zvrcInvalidDescriptorNumber);
  TzvOwned<TzvBaseFilterEngine> engine(TzvBaseFilterEngine::CreateFor(&hub, nullptr));
  EXPECT_EQ(static_cast<TzvFilterEngineHub*>(engine.p)->FilterCount(), 1);
}

TEST(FilterRegistration, AKindRegisteredFromOutsideTravelsAndCombines) {
  // Registration outlives the objects and would reach into other tests, so it is undone at the
  // end. Both halves are needed: the descriptor for reading the stream, the engine for CreateFor.
  TzvBaseRegisterableDescriptor::RegisterDescriptor<TzvTestSqlFilterDescriptor>();
  TzvBaseRegisterableEngine::RegisterEngine<TzvTestSqlFilterEngine>();
  {
    TzvTestSqlFilterDescriptor written(false);
    TzvBytesStream stream;
    ASSERT_EQ(written.WriteToStream(stream, zvcZorvaneVersion), 0);
    TzvBaseFilterDescriptor* read = nullptr;
    ASSERT_EQ(FromBytes(stream.Bytes(), read), 0);
    TzvFilterDescriptorHub hub;
    hub.AddFilter(read);
    hub.AddFilter(new TzvCallbackFilterDescriptor(nullptr, nullptr));
    TzvOwned<TzvBaseFilterEngine> engine(TzvBaseFilterEngine::CreateFor(&hub, nullptr));
    EXPECT_TRUE(engine->MatchesBuffer(nullptr));
    engine->ActivateFilter(0);
    // Position 0 holds the filter that was written with false, and it refuses first. The callback
    // filter behind it has a null callback, which is therefore not reached; swapping the two would
    // call it.
    EXPECT_FALSE(engine->MatchesBuffer(nullptr));
    EXPECT_EQ(static_cast<TzvFilterEngineHub*>(engine.p)->fehGetFilter(0)->ClassName(), u"TzvTestSqlFilterEngine");
  }
  // The inner block has ended by now, so no object of the two classes is left when they are
  // withdrawn.
  TzvBaseRegisterableEngine::UnregisterEngine<TzvTestSqlFilterEngine>();
  TzvBaseRegisterableDescriptor::UnregisterDescriptor<TzvTestSqlFilterDescriptor>();
}

// ---- key filters in the dictionary stream --------------------------------------------------------------------------

TEST(KeyFilterStream, ExpressionFilterRoundTripsInTheKeyPart) {
  TzvKeyTestTable table;
  table.Field(u"A", TzvFieldType::zvtInt32);
  auto* key = new TzvCompKeyDescriptor(&table);
  TzvOwned<TzvCompKeyDescriptor> owned(key);
  key->Add(0);
  // The key takes over the filter. Text and code page are set as well, so that their loss in the
  // stream would be noticed.
  key->SetFilter(new TzvSimpleExpressionFilterDescriptor(ContinueExpr(1), u"x", 1252));

  const TzvBytes bytes = zvSavedBytes(key, zvcZorvaneVersion);
  // The filter travels as its size, then the raw envelope.
  TzvBytesStream envelope;
  ASSERT_EQ(key->Filter()->WriteToStream(envelope, zvcZorvaneVersion), 0);
  const TzvBytes raw = envelope.Bytes();
  // The expected piece of the key stream: true for a filter being present, the size of the
  // envelope, then its bytes with no further length in front.
  const TzvBytes sized = zvTestWrite([&](TzvWriter& w) {
    w.WriteBoolean(true);
    w.WriteInteger(static_cast<int64_t>(raw.size()));
    w.Write(raw.data(), static_cast<int32_t>(raw.size()));
  });
  // Searching is enough, since the place of this piece depends on what the key writes before it.
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), sized.begin(), sized.end()), bytes.end());

  auto* read = new TzvCompKeyDescriptor(&table);
  TzvOwned<TzvCompKeyDescriptor> ownedRead(read);
  zvLoadAll(read, bytes);
  // The cast checks that the class came back from the name in the envelope; the comparisons below
  // then check the content.
  auto* f = dynamic_cast<TzvSimpleExpressionFilterDescriptor*>(read->Filter());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Expression(), ContinueExpr(1));
  EXPECT_EQ(f->FilterText(), u"x");
  EXPECT_EQ(f->CodePage(), 1252);
  EXPECT_TRUE(read->IsEqual(key));

  // A key whose filter has no stream form is refused, not written without it.
  key->SetFilter(new TzvCallbackFilterDescriptor(nullptr, nullptr));
  EXPECT_EQ(zvRaisedBy([&] { zvSavedBytes(key, zvcZorvaneVersion); }).Code, zvrcCapabilityNotSupported);
}

} // namespace

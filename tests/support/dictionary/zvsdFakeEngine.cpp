/*
 * Supplies engine-side test doubles that answer with preset results and record what they are told.
 * The engine answers a session request through SessionFactory or with OpenResult, and a root
 * object enters itself in the engine's sessions for as long as it lives. The monitor creates a
 * recording extender for each extendable object reported to it. These extenders write to the
 * journal they were given, so a test can check the order of events across several objects.
 */
#include "zvsdFakeEngine.h"

#include "zvllException.h"

namespace {
// Has to stand before the class information of the engine, which takes its address.
// bseGetExceptionClass returns the same object, so both ways lead to one exception class.
constexpr TzvComponentExceptionClass zvFakeServerEngineExceptionClass{
    u"EzvFakeServerEngineException", &zvRaiseComponentExceptionAs<EzvFakeServerEngineException>};
} // namespace

ZV_DEFINE_CLASSINFO(TzvFakeServerEngine, TzvComponentClassInfo,
                    (u"TzvFakeServerEngine", &TzvBaseServerEngine::zvClassInfo, nullptr,
                     &zvFakeServerEngineExceptionClass));
ZV_DEFINE_CLASSINFO(TzvFakeRootObject, TzvClassInfo,
                    (u"TzvFakeRootObject", &TzvExtendableServerObject::zvClassInfo, nullptr));
ZV_DEFINE_CLASSINFO(TzvFakeChildObject, TzvClassInfo,
                    (u"TzvFakeChildObject", &TzvExtendableServerObject::zvClassInfo, nullptr));
ZV_DEFINE_CLASSINFO(TzvFakeOtherChildObject, TzvClassInfo,
                    (u"TzvFakeOtherChildObject", &TzvExtendableServerObject::zvClassInfo, nullptr));
// Names TzvFakeChildObject as its parent, unlike the other fake objects, so it also counts as one
// of those in the class information.
ZV_DEFINE_CLASSINFO(TzvFakeRedirectedChildObject, TzvClassInfo,
                    (u"TzvFakeRedirectedChildObject", &TzvFakeChildObject::zvClassInfo, nullptr));
ZV_DEFINE_CLASSINFO(TzvFakeLockedOptionsObject, TzvClassInfo,
                    (u"TzvFakeLockedOptionsObject", &TzvLockedOptionsExtendableServerObject::zvClassInfo, nullptr));
ZV_DEFINE_CLASSINFO(TzvRecordingExtender, TzvClassInfo,
                    (u"TzvRecordingExtender", &TzvBaseEngineExtender::zvClassInfo, nullptr));
ZV_DEFINE_CLASSINFO(TzvRecordingMonitor, TzvComponentClassInfo,
                    (u"TzvRecordingMonitor", &TzvBaseEngineMonitor::zvClassInfo, nullptr, nullptr));

// Builds the text that tests compare with: name "ext", an action with value 3 and aBefore true
// give "ext:3:B", and the call afterwards gives "ext:3:A".
std::string zvNotifyEntry(const std::string& aName, TzvEngineAction aAction, bool aBefore) {
  return aName + ":" + std::to_string(static_cast<int>(aAction)) + (aBefore ? ":B" : ":A");
}

// ---- engine ----

const TzvComponentExceptionClass* TzvFakeServerEngine::bseGetExceptionClass() {
  return &zvFakeServerEngineExceptionClass;
}

TzvResult TzvFakeServerEngine::SessionOpenEx(TzvAbstractSession*& aSession, const TzvString& aUserName,
                                             const TzvString& aPassword, const TzvString& aConnectedFrom,
                                             uint32_t aTimeout, int32_t aClientVersion) {
  aSession = nullptr;
  // The arguments are stored before the factory runs, since the factory receives them through
  // LastOpen. Without a factory the session stays null.
  LastOpen = {aUserName, aPassword, aConnectedFrom, aTimeout, aClientVersion};
  if (SessionFactory) return SessionFactory(*this, LastOpen, aSession);
  return OpenResult;
}

// ---- root object ----

TzvFakeRootObject::TzvFakeRootObject(TzvBaseServerEngine* aEngine)
    : TzvExtendableServerObject(nullptr), frEngine(aEngine) {
  if (frEngine != nullptr) frEngine->bseSessionAdd(this);
}

TzvFakeRootObject::~TzvFakeRootObject() {
  // Undoes the registration made in the constructor, so the engine has to outlive the root object.
  if (frEngine != nullptr) frEngine->bseSessionRemove(this);
}

// ---- extender ----

TzvRecordingExtender::~TzvRecordingExtender() {
  // The journal is written to even during destruction and must therefore outlive the extender.
  if (reJournal != nullptr) reJournal->push_back(reName + ":freed");
}

TzvResult TzvRecordingExtender::Notify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) {
  if (reJournal != nullptr) reJournal->push_back(zvNotifyEntry(reName, aAction, aBefore));
  // Keeps only the objects of the latest notification, in argument order.
  LastObjects.clear();
  for (const TzvEngineArg& a : aArgs)
    if (auto* o = std::get_if<TzvObject*>(&a)) LastObjects.push_back(*o);
  // An entry in Throws wins over one in Results for the same action. The journal and LastObjects
  // are already filled in by then, so a throwing notification can still be checked.
  if (auto t = Throws.find(aAction); t != Throws.end()) throw EzvBaseException(t->second);
  if (auto r = Results.find(aAction); r != Results.end()) return r->second;
  return 0;
}

void TzvRecordingExtender::PrepareDestroy() {
  if (reJournal != nullptr) reJournal->push_back(reName + ":prepare");
}

// ---- monitor ----

TzvRecordingMonitor::TzvRecordingMonitor(TzvNotifyJournal* aJournal, const TzvString& aName, TzvComponent* aOwner)
    : TzvBaseEngineMonitor(aOwner), rmJournal(aJournal) {
  // The name becomes the prefix of the journal entries of extenders created later.
  SetName(aName);
}

void TzvRecordingMonitor::ExtendableObjectCreated(TzvExtendableServerObject* aObject) {
  Created.push_back(aObject);
  auto* e = new TzvRecordingExtender(this, aObject, zvStringToUtf8(Name()), rmJournal, Actions);
  // The answers are handed over when the object is reported, so a test must fill in Results and
  // Throws on the monitor before that.
  e->Results = Results;
  e->Throws = Throws;
}

void TzvRecordingMonitor::ExtendableObjectDestroyed(TzvExtendableServerObject*) {
  // Only counts. The pointer stays in Created and must not be followed once the object is gone.
  ++DestroyedCalls;
}

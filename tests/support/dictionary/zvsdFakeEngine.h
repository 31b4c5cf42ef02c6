// Test doubles of the engine interface: a fake server engine, a fake root object that plays a session without any
// session machinery, plain child objects, and a recording monitor with its extenders. Tests of later layers reuse
// them; the doubles of sessions, databases and transaction contexts built on the real abstract classes live in
// zvsdFakeSession.h.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zvTestFreeGuard.h"
#include "zvsdServerEngine.h"
#include "zvsdServerObjects.h"

ZV_DECLARE_COMPONENT_EXCEPTION(EzvFakeServerEngineException, EzvStateComponentException);

// The arguments of the last SessionOpenEx call.
struct TzvFakeSessionOpenCall {
  TzvString UserName, Password, ConnectedFrom;
  uint32_t Timeout = 0;
  int32_t ClientVersion = 0;
};

class TzvFakeServerEngine : public TzvBaseServerEngine {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvFakeServerEngine(TzvComponent* aOwner = nullptr) : TzvBaseServerEngine(aOwner) {}

  const TzvComponentExceptionClass* bseGetExceptionClass() override;
  TzvGuid bseGetServerGuid() override { return ServerGuidValue; }
  TzvString bseGetServerName() override { return ServerNameValue; }
  bool bseKeepSessionStats() override { return KeepSessionStats; }
  bool IsSecureServer() override { return SecureServer; }
  // Records the call; SessionFactory (when set) makes the session, else the result is OpenResult and no session.
  TzvResult SessionOpenEx(TzvAbstractSession*& aSession, const TzvString& aUserName, const TzvString& aPassword,
                          const TzvString& aConnectedFrom, uint32_t aTimeout, int32_t aClientVersion) override;
  void LastSessionClosed() override { ++LastSessionClosedCalls; }

  TzvGuid ServerGuidValue{0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  TzvString ServerNameValue = u"FakeServer";
  bool KeepSessionStats = false;
  bool SecureServer = false;
  TzvResult OpenResult = 0;
  std::function<TzvResult(TzvFakeServerEngine&, const TzvFakeSessionOpenCall&, TzvAbstractSession*&)> SessionFactory;
  TzvFakeSessionOpenCall LastOpen;
  int32_t LastSessionClosedCalls = 0;
};

// An extendable object that stands in for a session: it is its children's session, answers the engine and joins
// the engine's session list while it lives. Create it with zvCreateServerObject<TzvFakeRootObject>(engine).
class TzvFakeRootObject : public TzvExtendableServerObject {
public:
  ZV_CLASSINFO(TzvClassInfo)
  explicit TzvFakeRootObject(TzvBaseServerEngine* aEngine);
  ~TzvFakeRootObject() override;
  bool asoIsSession() const override { return true; }
  TzvBaseServerEngine* asoGetServerEngine() override { return frEngine; }
  int32_t asoGetMinVersion() override { return MinVersionValue; }
  int32_t MinVersionValue = 47500;

private:
  TzvBaseServerEngine* frEngine;
};

// Plain children of a session or of another object.
class TzvFakeChildObject : public TzvExtendableServerObject {
public:
  ZV_CLASSINFO(TzvClassInfo)
  using TzvExtendableServerObject::TzvExtendableServerObject;
};

// A child of another class (a "cursor" where the tests need a second kind of object).
class TzvFakeOtherChildObject : public TzvExtendableServerObject {
public:
  ZV_CLASSINFO(TzvClassInfo)
  using TzvExtendableServerObject::TzvExtendableServerObject;
};

// A child whose option parent is another object (as a database's is its transaction context).
class TzvFakeRedirectedChildObject : public TzvFakeChildObject {
public:
  ZV_CLASSINFO(TzvClassInfo)
  TzvFakeRedirectedChildObject(TzvExtendableServerObject* aParent, TzvExtendableServerObject* aOptionParent)
      : TzvFakeChildObject(aParent), frOptionParent(aOptionParent) {}
  TzvExtendableServerObject* esoGetParent() override { return frOptionParent; }

private:
  TzvExtendableServerObject* frOptionParent;
};

class TzvFakeLockedOptionsObject : public TzvLockedOptionsExtendableServerObject {
public:
  ZV_CLASSINFO(TzvClassInfo)
  using TzvLockedOptionsExtendableServerObject::TzvLockedOptionsExtendableServerObject;
};

// One notification as an extender saw it: "<extender>:<action ordinal>:<B|A>".
using TzvNotifyJournal = std::vector<std::string>;

// An extender that writes every notification into a journal and answers per action: a result code, or an
// exception (EzvBaseException with the code) when Throws names the action.
class TzvRecordingExtender : public TzvBaseEngineExtender {
public:
  ZV_CLASSINFO(TzvClassInfo)
  TzvRecordingExtender(TzvBaseEngineMonitor* aMonitor, TzvExtendableServerObject* aObject, std::string aName,
                       TzvNotifyJournal* aJournal, TzvEngineActions aActions = {})
      : TzvBaseEngineExtender(aMonitor, aObject, aActions), reName(std::move(aName)), reJournal(aJournal) {}
  ~TzvRecordingExtender() override;

  TzvResult Notify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) override;
  void PrepareDestroy() override;

  std::map<TzvEngineAction, TzvResult> Results;
  std::map<TzvEngineAction, TzvResult> Throws;
  // The object arguments of the last notification.
  std::vector<TzvObject*> LastObjects;
  const std::string& Name() const noexcept { return reName; }

private:
  std::string reName;
  TzvNotifyJournal* reJournal;
};

// A monitor that attaches one TzvRecordingExtender (named after the monitor) to every object it is told of, with
// the results and action set given here, and journals the objects created and destroyed.
class TzvRecordingMonitor : public TzvBaseEngineMonitor {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvRecordingMonitor(TzvNotifyJournal* aJournal, const TzvString& aName = u"Monitor",
                               TzvComponent* aOwner = nullptr);

  void ExtendableObjectCreated(TzvExtendableServerObject* aObject) override;
  void ExtendableObjectDestroyed(TzvExtendableServerObject* aObject) override;
  void bemServerEngineStarted() override { ++EngineStartedCalls; }
  void bemServerEngineStopping() override { ++EngineStoppingCalls; }

  TzvEngineActions Actions;
  std::map<TzvEngineAction, TzvResult> Results;
  std::map<TzvEngineAction, TzvResult> Throws;
  std::vector<TzvExtendableServerObject*> Created;
  int32_t DestroyedCalls = 0;
  int32_t EngineStartedCalls = 0;
  int32_t EngineStoppingCalls = 0;

private:
  TzvNotifyJournal* rmJournal;
};

// "<name>:<ordinal>:<B|A>".
std::string zvNotifyEntry(const std::string& aName, TzvEngineAction aAction, bool aBefore);

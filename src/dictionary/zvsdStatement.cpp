/*
 * Ties statements to their database and task infos to their session. A statement joins the
 * database's list in its constructor and leaves it in its destructor, while the engine's statement
 * counter is moved in AfterConstruction and BeforeDestruction. A task info joins and leaves the
 * session's list the same way and cancels its task in PrepareDestroy, which has to run before the
 * destructor. Both classes resolve instance names by prefix and hand what they don't recognise to
 * their base class.
 */
#include "zvsdStatement.h"

#include "zvsdServerEngine.h"

ZV_DEFINE_CLASSINFO(TzvAbstractStatement, TzvClassInfo,
                    (u"TzvAbstractStatement", &TzvAbstractTimeoutObject::zvClassInfo));
ZV_DEFINE_CLASSINFO(TzvAbstractTaskInfo, TzvClassInfo,
                    (u"TzvAbstractTaskInfo", &TzvExtendableServerObject::zvClassInfo));
ZV_DEFINE_CLASSINFO(TzvSqlAbstractTaskInfo, TzvClassInfo,
                    (u"TzvSqlAbstractTaskInfo", &TzvAbstractTaskInfo::zvClassInfo));

// ---- TzvAbstractStatement ------------------------------------------------------------------------------------------

TzvAbstractStatement::TzvAbstractStatement(TzvAbstractDatabase* aDatabase, uint32_t aTimeout)
    : TzvAbstractTimeoutObject(aDatabase, aTimeout), asDatabase(aDatabase) {
  if (asDatabase != nullptr) {
    // The statement takes over the database's lock reference before it is added to the list, so it
    // already has that lock when others can find it there.
    atoLock = asDatabase->atoLockRef();
    asDatabase->adStatementAdd(this);
  }
}

TzvAbstractStatement::~TzvAbstractStatement() {
  if (asDatabase != nullptr) asDatabase->adStatementRemove(this);
}

void TzvAbstractStatement::AfterConstruction() {
  TzvAbstractTimeoutObject::AfterConstruction();
  if (TzvBaseServerEngine* engine = ServerEngine(); engine != nullptr) {
    engine->bseCountChanged(TzvEngineCounter::ecStatement, 1);
    // Remembers that the counter was raised, so that BeforeDestruction lowers it only for a
    // statement that was counted.
    asLockedIncDone = true;
  }
}

void TzvAbstractStatement::BeforeDestruction() {
  if (asLockedIncDone) {
    // Cleared before the engine is called, so a repeated call can't lower the counter twice.
    asLockedIncDone = false;
    if (TzvBaseServerEngine* engine = ServerEngine(); engine != nullptr)
      engine->bseCountChanged(TzvEngineCounter::ecStatement, -1);
  }
  TzvAbstractTimeoutObject::BeforeDestruction();
}

int32_t TzvAbstractStatement::CreateInstanceFor(const TzvString& aName, const TzvGuid& aClassID, IzvInterface* aOuter,
                                                TzvInterfaceID aInterfaceID, TzvRef<IzvInterface>& aInterface) {
  TzvString rest;
  if (zvInstancePathStartsWith(aName, u"<Statement>", rest))
    return TzvAbstractTimeoutObject::CreateInstanceFor(u"<Self>." + rest, aClassID, aOuter, aInterfaceID, aInterface);
  if (zvInstancePathStartsWith(aName, u"<Database>", rest)) {
    if (asDatabase == nullptr) return zvE_NOINTERFACE;
    // The full name goes on, not the rest, because the database resolves the "<Database>" prefix
    // itself.
    return asDatabase->CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
  }
  return TzvAbstractTimeoutObject::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
}

void TzvAbstractStatement::WriteInfo(IzvExceptionDataContainer* aContainer) {
  TzvAbstractTimeoutObject::WriteInfo(aContainer);
  aContainer->AddObjectValue(u"Database", asDatabase);
}

// ---- TzvAbstractTaskInfo -------------------------------------------------------------------------------------------

TzvAbstractTaskInfo::TzvAbstractTaskInfo(TzvAbstractSession* aSession)
    : TzvExtendableServerObject(aSession), atiOwner(aSession) {
  if (atiOwner != nullptr) atiOwner->asTaskInfoAdd(this);
}

TzvAbstractTaskInfo::~TzvAbstractTaskInfo() {
  if (atiOwner != nullptr) atiOwner->asTaskInfoRemove(this);
}

void TzvAbstractTaskInfo::PrepareDestroy() {
  try {
    // Cancel is pure virtual here, so it is called at this stage, while the derived object still
    // exists; in the destructor the override would be gone. An exception from it is converted and
    // must not keep the base class's step from running.
    Cancel();
  } catch (...) {
    asoConvertException(std::current_exception());
  }
  TzvExtendableServerObject::PrepareDestroy();
}

int32_t TzvAbstractTaskInfo::CreateInstanceFor(const TzvString& aName, const TzvGuid& aClassID, IzvInterface* aOuter,
                                               TzvInterfaceID aInterfaceID, TzvRef<IzvInterface>& aInterface) {
  TzvString rest;
  if (zvInstancePathStartsWith(aName, u"<TaskInfo>", rest))
    return TzvExtendableServerObject::CreateInstanceFor(u"<Self>." + rest, aClassID, aOuter, aInterfaceID, aInterface);
  return TzvExtendableServerObject::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
}

void TzvAbstractTaskInfo::WriteInfo(IzvExceptionDataContainer* aContainer) {
  TzvExtendableServerObject::WriteInfo(aContainer);
  aContainer->AddObjectValue(u"Session", SessionObject());
}

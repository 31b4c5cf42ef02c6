// The table engines that are not created from the dictionary's storage descriptors: the sort engine, the full-text
// table and cursor engines, the referential-integrity engine and the SQL engine component.
//
// The full-text and referential-integrity engines are found by a class name derived from another class name
// (zvReplaceClassNamePart, ignoring case): the full-text descriptor's "Descriptor" becomes "TableEngine", the table
// engine's "TableEngine" becomes "CursorEngine", the referential-integrity descriptor's "Descriptor" becomes
// "Engine". Each family has its own registry; a missing class raises 15503 with the word Fulltext or RefIntegrity.
#pragma once

#include <cstdint>

#include "zvllComponent.h"
#include "zvllRegisterableEngine.h"
#include "zvsdServerObjects.h"
#include "zvsdTypes.h"
#include "zvsrSubEngine.h"

class TzvServerDatabase;
class TzvBaseIndicesEngine;
class TzvAbstractCursor;
class TzvAbstractDatabase;
class TzvAbstractStatement;
class TzvIndexDescriptor;
class TzvBaseKeyEngine;

ZV_DECLARE_EXCEPTION(EzvBaseSortEngineException, EzvServerException);
ZV_DECLARE_EXCEPTION(EzvBaseFulltextTableEngineException, EzvBaseRegisterableEngineException);
ZV_DECLARE_EXCEPTION(EzvBaseFulltextCursorEngineException, EzvBaseRegisterableEngineException);
ZV_DECLARE_EXCEPTION(EzvBaseRefIntegrityEngineException, EzvBaseRegisterableEngineException);

// ---- sort engines --------------------------------------------------------------------------------------------------

// Sorts record buffers by one index definition.
class TzvBaseSortEngine : public TzvObject {
public:
  // bsDict: a copy of aDict whose only index is a copy of aIndexDesc; bsDictNoIdx: a copy without indices; the key
  // engine of the sort index. ERangeError for a negative record length or a missing sort index.
  TzvBaseSortEngine(TzvServerDatabase* aDB, TzvDataDictionary* aDict, TzvIndexDescriptor* aIndexDesc);
  ~TzvBaseSortEngine() override;

  virtual TzvResult Get(PzvRecordBuffer aRecord) = 0;
  virtual TzvResult Put(PzvRecordBuffer aRecord) = 0;
  virtual bool Iterate(PzvRecordBuffer* aData, bool* aKeyChanged, const TzvRecordIterator& aIterator,
                       void* aCookie) = 0;
  virtual bool IterateSameKey(PzvRecordBuffer* aData, const TzvRecordIterator& aIterator, void* aCookie) = 0;

  TzvServerDatabase* bsDB;
  TzvDataDictionary* bsDict = nullptr;
  TzvDataDictionary* bsDictNoIdx = nullptr;
  TzvBaseKeyEngine* bsKeyEngine = nullptr;
  uint32_t bsRecLen = 0;
  uint32_t bsRecLenBuf = 0;

private:
  void FreeParts() noexcept;
};

// The sort engine class the server engine instantiates (set by the sort engine's unit at start).
using TzvSortEngineFactory = TzvBaseSortEngine* (*)(TzvServerDatabase* aDB, TzvDataDictionary* aDict,
                                                    TzvIndexDescriptor* aIndexDesc);
extern TzvSortEngineFactory DefaultSortEngineClass;

// ---- full-text engines ---------------------------------------------------------------------------------------------

class TzvBaseFulltextTableEngine;

// Records of the full-text and referential-integrity classes: the family registry (base classes) and the typed
// constructor (concrete classes).
template <class TFactoryFn> class TzvNamedEngineClassInfo : public TzvRegisterableClassInfo {
public:
  constexpr TzvNamedEngineClassInfo(std::u16string_view aName, TzvClassRef aParent, TFactoryFn aCreate,
                                    TzvClassRegistry** aFamilyRegistry = nullptr) noexcept
      : TzvRegisterableClassInfo(aName, aParent, nullptr, aFamilyRegistry), neCreate(aCreate) {}
  TFactoryFn Create() const noexcept { return neCreate; }

private:
  TFactoryFn neCreate;
};

class TzvBaseFulltextTableEngine : public TzvBaseRegisterableEngine {
public:
  using TFactory = TzvBaseFulltextTableEngine* (*)(TzvPersistent* aDescriptor, const TzvBlockAccessList& aFiles,
                                                   TzvBaseIndicesEngine* aMainIndicesEngine,
                                                   TzvBaseTransaction* aTrans);
  using TClassInfo = TzvNamedEngineClassInfo<TFactory>;
  ZV_CLASSINFO(TClassInfo)

  // nil for a nil descriptor; the class named after the descriptor's class ("Descriptor" -> "TableEngine").
  static TzvBaseFulltextTableEngine* CreateFor(TzvPersistent* aDescriptor, const TzvBlockAccessList& aFiles,
                                               TzvBaseIndicesEngine* aMainIndicesEngine, TzvBaseTransaction* aTrans);
};

class TzvBaseFulltextCursorEngine : public TzvBaseRegisterableEngine {
public:
  using TFactory = TzvBaseFulltextCursorEngine* (*)(TzvBaseFulltextTableEngine* aTableEngine,
                                                    TzvAbstractCursor* aCursor);
  using TClassInfo = TzvNamedEngineClassInfo<TFactory>;
  ZV_CLASSINFO(TClassInfo)

  // nil without a table engine; the class named after the table engine's ("TableEngine" -> "CursorEngine").
  static TzvBaseFulltextCursorEngine* CreateFor(TzvBaseFulltextTableEngine* aTableEngine, TzvAbstractCursor* aCursor);

  // Brings the full-text indices up to date for a record change (nil old record: insert; nil new record: delete).
  virtual TzvResult UpdateIndex(TzvBaseTransaction* aTrans, PzvRecordBuffer aOldRecord, TzvRefNr aOldRefNr,
                                PzvRecordBuffer aNewRecord, TzvRefNr aNewRefNr) = 0;
};

// ---- referential integrity -----------------------------------------------------------------------------------------

class TzvBaseRefIntegrityEngine : public TzvBaseRegisterableEngine {
public:
  using TFactory = TzvBaseRefIntegrityEngine* (*)(TzvPersistent* aDescriptor, TzvAbstractCursor* aCursor);
  using TClassInfo = TzvNamedEngineClassInfo<TFactory>;
  ZV_CLASSINFO(TClassInfo)

  // nil for a nil descriptor; the class named after the descriptor's ("Descriptor" -> "Engine").
  static TzvBaseRefIntegrityEngine* CreateFor(TzvPersistent* aDescriptor, TzvAbstractCursor* aCursor);

  // Called before and after every cursor action the cursor tells its extenders of.
  virtual TzvResult Notify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) = 0;
};

// ---- the SQL layer -------------------------------------------------------------------------------------------------

// The component through which the server engine reaches the SQL layer.
class TzvBaseSqlEngine : public TzvStateComponent {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  using TzvStateComponent::TzvStateComponent;

  // Called once while the server engine stops.
  virtual void PrepareShutdown() = 0;
  virtual TzvResult StatementAlloc(TzvAbstractDatabase* aDatabase, TzvAbstractStatement*& aStatement,
                                   uint32_t aTimeout) = 0;
};

extern TzvClassRegistry* gFulltextTableEngineRegistry;
extern TzvClassRegistry* gFulltextCursorEngineRegistry;
extern TzvClassRegistry* gRefIntegrityEngineRegistry;

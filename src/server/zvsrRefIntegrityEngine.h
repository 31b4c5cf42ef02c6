// The engines that enforce a table's references (the "RefIntegrity" descriptor of its dictionary).
//
// One TzvRefIntegrityEngine belongs to each table cursor that is not a cache cursor; the cursor asks it before and
// after every record insert, modify and delete, ahead of its extenders. The engine holds one TzvReferenceEngine per
// reference. A reference engine keeps a target cursor open on the referenced table (the table itself, a table by
// name or a table by path relative to the owning table), builds a key range from the source record (one source
// engine per key field) and runs the action engines the notification needs on that range: block, target required,
// cascade, clear and set default, for delete and for key modification.
//
// Engines are found by name: the descriptor's class name with "Descriptor" replaced by "Engine", looked up in the
// registry of the engine's base class and kept in the descriptor. zvsrRegisterRefIntegrityEngines registers the
// fifteen classes (the server layer's start call does it).
//
// Concurrency: everything runs on the thread of the request that changes the record, except RequestClose, which the
// target table calls on another session's thread when it asks its cursors to close. BeginUse/EndUse bracket every
// use of the target cursor with a locked use count under the engine's padlock, so that a close request arriving
// meanwhile is ignored. Lock order: the target table's cursor-list lock, the target cursor's request-close lock,
// then the target cursor engine's padlock.
//
// Recursion: an action that changes target records goes through the target cursor, whose own engine runs the target
// table's references in turn. A thread's nested reference notifications are counted; beyond
// zvcMaxRefIntegrityDepth levels the notification fails with 12289 rather than running the stack out.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "zvsdFieldMapperBase.h"
#include "zvsdRefIntegrityDescriptor.h"
#include "zvsdServerEngine.h"
#include "zvsrEngineInterfaces.h"

class TzvAbstractCursor;
class TzvCompKeyDescriptor;
class TzvFieldsDescriptor;
class TzvFieldDescriptor;
class TzvBaseFieldMapper;
class TzvPadlock;
class TzvReferenceEngine;
class TzvRefIntegrityEngine;

ZV_DECLARE_EXCEPTION(EzvRefIntegrityEngineException, EzvBaseRefIntegrityEngineException);
ZV_DECLARE_EXCEPTION(EzvReferenceEngineException, EzvBaseRegisterableEngineException);
ZV_DECLARE_EXCEPTION(EzvBaseTargetCursorEngineException, EzvBaseRegisterableEngineException);
ZV_DECLARE_EXCEPTION(EzvBaseSourceEngineException, EzvBaseRegisterableEngineException);
ZV_DECLARE_EXCEPTION(EzvBaseActionEngineException, EzvBaseRegisterableEngineException);
ZV_DECLARE_EXCEPTION(EzvBaseDeleteActionEngineException, EzvBaseActionEngineException);
ZV_DECLARE_EXCEPTION(EzvBaseModifyActionEngineException, EzvBaseActionEngineException);
ZV_DECLARE_EXCEPTION(EzvClearDeleteActionEngineException, EzvBaseDeleteActionEngineException);
ZV_DECLARE_EXCEPTION(EzvSetDefaultDeleteActionEngineException, EzvBaseDeleteActionEngineException);
ZV_DECLARE_EXCEPTION(EzvCascadeModifyActionEngineException, EzvBaseModifyActionEngineException);
ZV_DECLARE_EXCEPTION(EzvClearModifyActionEngineException, EzvBaseModifyActionEngineException);
ZV_DECLARE_EXCEPTION(EzvSetDefaultModifyActionEngineException, EzvBaseModifyActionEngineException);
// A rewriting action left records in its range (it would loop for ever); reaches the caller as an unexpected failure.
ZV_DECLARE_EXCEPTION(EzvRefIntegrityConsistencyException, EzvBaseActionEngineException);

// The deepest nesting of reference notifications one thread may reach (cascades and self references).
inline constexpr int32_t zvcMaxRefIntegrityDepth = 64;

// Why a source value is asked for.
enum class TzvValueUseType : uint8_t { vutRangeStart, vutRangeEnd, vutCompare, vutRecordModify, vutRecordDelete };

// ---- the per-table engine ------------------------------------------------------------------------------------------

class TzvRefIntegrityEngine : public TzvBaseRefIntegrityEngine {
public:
  ZV_CLASSINFO(TzvBaseRefIntegrityEngine::TClassInfo)
  TzvRefIntegrityEngine(TzvRefIntegrityDescriptor* aDescriptor, TzvAbstractCursor* aCursor);
  ~TzvRefIntegrityEngine() override;
  static TzvBaseRefIntegrityEngine* Create(TzvPersistent* aDescriptor, TzvAbstractCursor* aCursor);

  TzvResult Notify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) override;

  TzvRefIntegrityDescriptor* rieDescriptor;
  TzvAbstractCursor* rieCursor;
  // [0] after, [1] before.
  TzvEngineActions rieActions[2];
  std::vector<TzvReferenceEngine*> rieReferences;

  // For diagnostics and tests: the deepest nesting the calling thread reached since the last reset, and the stack
  // bytes per nesting level measured there (0 below two levels).
  static int32_t MaxDepthReached() noexcept;
  static size_t StackPerLevel() noexcept;
  static void ResetDepthStatistics() noexcept;

private:
  void FreeReferences() noexcept;
};

// ---- target cursors ------------------------------------------------------------------------------------------------

class TzvBaseTargetCursorEngine : public TzvBaseRegisterableEngine {
public:
  using TFactory = TzvBaseTargetCursorEngine* (*)(TzvReferenceEngine* aParent, TzvPersistent* aDescriptor);
  using TClassInfo = TzvNamedEngineClassInfo<TFactory>;
  ZV_CLASSINFO(TClassInfo)

  TzvBaseTargetCursorEngine(TzvReferenceEngine* aParent, TzvBaseTargetCursorDescriptor* aDescriptor);
  // Disconnects the close requests, blocks them for good, unprepares the parent and frees the target cursor.
  ~TzvBaseTargetCursorEngine() override;
  static TzvBaseTargetCursorEngine* CreateFor(TzvReferenceEngine* aParent, TzvBaseTargetCursorDescriptor* aDescriptor);

  // Opens the target cursor for the owning cursor aOwner; a result code.
  virtual TzvResult OpenCursor(TzvAbstractCursor* aOwner, TzvAbstractCursor*& aCursor) = 0;
  // The target table asks its cursors to close (any thread): honoured only while no notification uses the cursor.
  virtual void RequestClose(TzvObject* aSender);

  void BeginUse();
  void EndUse();
  // The target cursor, opened and switched to the target index on demand.
  TzvAbstractCursor* Cursor();
  bool IsOpen() const noexcept { return btceCursor != nullptr; }

  TzvReferenceEngine* btceParent;
  TzvBaseTargetCursorDescriptor* btceDescriptor;
  TzvRef<IzvRequestCloseHandler> btceRequestClose;
  TzvPadlock* btcePadlock = nullptr;
  std::atomic<int32_t> btceInUse{0};
  TzvAbstractCursor* btceCursor = nullptr;
};

class TzvCloneTargetCursorEngine : public TzvBaseTargetCursorEngine {
public:
  ZV_CLASSINFO(TClassInfo)
  using TzvBaseTargetCursorEngine::TzvBaseTargetCursorEngine;
  TzvResult OpenCursor(TzvAbstractCursor* aOwner, TzvAbstractCursor*& aCursor) override;
};

class TzvTableTargetCursorEngine : public TzvBaseTargetCursorEngine {
public:
  ZV_CLASSINFO(TClassInfo)
  using TzvBaseTargetCursorEngine::TzvBaseTargetCursorEngine;
  TzvResult OpenCursor(TzvAbstractCursor* aOwner, TzvAbstractCursor*& aCursor) override;
};

class TzvRelativeTargetCursorEngine : public TzvBaseTargetCursorEngine {
public:
  ZV_CLASSINFO(TClassInfo)
  using TzvBaseTargetCursorEngine::TzvBaseTargetCursorEngine;
  TzvResult OpenCursor(TzvAbstractCursor* aOwner, TzvAbstractCursor*& aCursor) override;
};

// ---- sources -------------------------------------------------------------------------------------------------------

class TzvBaseSourceEngine : public TzvBaseRegisterableEngine {
public:
  using TFactory = TzvBaseSourceEngine* (*)(TzvReferenceEngine* aParent, TzvPersistent* aDescriptor);
  using TClassInfo = TzvNamedEngineClassInfo<TFactory>;
  ZV_CLASSINFO(TClassInfo)

  TzvBaseSourceEngine(TzvReferenceEngine* aParent, TzvBaseSourceDescriptor* aDescriptor);
  static TzvBaseSourceEngine* CreateFor(TzvReferenceEngine* aParent, TzvBaseSourceDescriptor* aDescriptor);

  virtual TzvString SourceName() = 0;
  virtual TzvString TargetName() = 0;
  virtual void Initialize(int32_t aTargetField, TzvAbstractCursor* aTargetCursor);
  virtual TzvResult SetValueTo(TzvValueUseType aType, void* aTargetBuffer, const void* aSourceBuffer,
                               bool* aSourceIsNull) = 0;
  virtual TzvResult ClearField(TzvValueUseType aType, void* aTargetBuffer);
  virtual TzvResult SetFieldToDefault(TzvValueUseType aType, TzvAbstractCursor* aTargetCursor, void* aTargetBuffer);

  TzvReferenceEngine* bseParent;
  TzvBaseSourceDescriptor* bseDescriptor;
  TzvFieldsDescriptor* bseSourceFields = nullptr;
  TzvFieldsDescriptor* bseTargetFields = nullptr;
  int32_t bseTargetField = -1;
  int32_t bseTargetOffset = 0;
};

class TzvFieldSourceEngine : public TzvBaseSourceEngine {
public:
  ZV_CLASSINFO(TClassInfo)
  TzvFieldSourceEngine(TzvReferenceEngine* aParent, TzvBaseSourceDescriptor* aDescriptor);
  ~TzvFieldSourceEngine() override;

  TzvString SourceName() override { return fseSourceName; }
  TzvString TargetName() override { return fseTargetName; }
  // The source field's number, offset and name; the converter from the source field to the target field.
  void Initialize(int32_t aTargetField, TzvAbstractCursor* aTargetCursor) override;
  TzvResult SetValueTo(TzvValueUseType aType, void* aTargetBuffer, const void* aSourceBuffer,
                       bool* aSourceIsNull) override;

  int32_t fseSourceField = -1;
  int32_t fseSourceOffset = 0;
  TzvMappingMethod fseMapper;
  TzvBaseFieldMapper* fseMapperInst = nullptr;
  TzvString fseSourceName;
  TzvString fseTargetName;
};

// ---- actions -------------------------------------------------------------------------------------------------------

class TzvBaseActionEngine : public TzvBaseRegisterableEngine {
public:
  using TFactory = TzvBaseActionEngine* (*)(TzvReferenceEngine* aParent, TzvPersistent* aDescriptor);
  using TClassInfo = TzvNamedEngineClassInfo<TFactory>;
  ZV_CLASSINFO(TClassInfo)

  TzvBaseActionEngine(TzvReferenceEngine* aParent, TzvBaseActionDescriptor* aDescriptor);
  static TzvBaseActionEngine* CreateFor(TzvReferenceEngine* aParent, TzvBaseActionDescriptor* aDescriptor);

  virtual TzvResult Execute(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs);
  virtual TzvEngineActions RequiredBeforeActions() { return {}; }
  virtual TzvEngineActions RequiredAfterActions() { return {}; }
  virtual bool WantsNewOnAfterModify() { return false; }

  TzvReferenceEngine* baeParent;
  TzvBaseActionDescriptor* baeDescriptor;

protected:
  TzvAbstractCursor* Target();
  // Marks the transaction of the change that started the notification corrupted.
  void MarkTransactionCorrupted();
  // The check of block and target-required: SetToBegin, then one read without a lock: 0 when a record is there.
  TzvResult FirstInRange();
  // The rewriting loop of clear, set default and cascade modify; aChange changes buffer 1 and raises on failure.
  template <class E, class F> TzvResult RewriteRange(F&& aChange);
  void CheckCall(TzvEngineAction aAction, bool aBefore, TzvEngineAction aExpected, bool aExpectedBefore) const;
};

#define ZV_DECLARE_RI_ACTION_ENGINE(Name)                                                                              \
  class Name : public TzvBaseActionEngine {                                                                            \
  public:                                                                                                              \
    ZV_CLASSINFO(TClassInfo)                                                                                           \
    Name(TzvReferenceEngine* aParent, TzvBaseActionDescriptor* aDescriptor);                                           \
    TzvResult Execute(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) override;                           \
    TzvEngineActions RequiredBeforeActions() override;                                                                 \
    TzvEngineActions RequiredAfterActions() override;                                                                  \
    bool WantsNewOnAfterModify() override;                                                                             \
  }

ZV_DECLARE_RI_ACTION_ENGINE(TzvCascadeDeleteActionEngine);
ZV_DECLARE_RI_ACTION_ENGINE(TzvClearDeleteActionEngine);
ZV_DECLARE_RI_ACTION_ENGINE(TzvSetDefaultDeleteActionEngine);
ZV_DECLARE_RI_ACTION_ENGINE(TzvBlockDeleteActionEngine);
ZV_DECLARE_RI_ACTION_ENGINE(TzvCascadeModifyActionEngine);
ZV_DECLARE_RI_ACTION_ENGINE(TzvClearModifyActionEngine);
ZV_DECLARE_RI_ACTION_ENGINE(TzvSetDefaultModifyActionEngine);
ZV_DECLARE_RI_ACTION_ENGINE(TzvBlockModifyActionEngine);
ZV_DECLARE_RI_ACTION_ENGINE(TzvTargetRequiredActionEngine);

#undef ZV_DECLARE_RI_ACTION_ENGINE

// ---- references ----------------------------------------------------------------------------------------------------

class TzvReferenceEngine : public TzvBaseRegisterableEngine {
public:
  using TFactory = TzvReferenceEngine* (*)(TzvRefIntegrityEngine* aParent, TzvPersistent* aDescriptor);
  using TClassInfo = TzvNamedEngineClassInfo<TFactory>;
  ZV_CLASSINFO(TClassInfo)

  TzvReferenceEngine(TzvRefIntegrityEngine* aParent, TzvReferenceDescriptor* aDescriptor);
  ~TzvReferenceEngine() override;
  static TzvReferenceEngine* CreateFor(TzvRefIntegrityEngine* aParent, TzvReferenceDescriptor* aDescriptor);

  virtual void BuildActionMapping();
  virtual void AddActionMapping(TzvBaseActionEngine* aActionEngine, bool aBefore, TzvEngineActions aActions);
  virtual void PrepareTargetCursor();
  virtual void UnprepareTargetCursor() noexcept;
  // False when the reference does not apply to the record (a NULL source that skips).
  virtual bool SetTargetRange(const void* aSourceRecord, bool& aNullSeen);
  virtual bool KeyChanged(const void* aNewRecord, const void* aOldRecord);
  virtual TzvResult Notify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs);
  // Records "Referential Integrity Violation. ..." for aErrorCode and returns it.
  virtual TzvResult DecorateError(TzvResult aErrorCode);

  TzvAbstractCursor* OwnerCursor() const noexcept { return reParent->rieCursor; }
  TzvBaseTargetCursorEngine* TargetCursor() const noexcept { return reTargetCursor; }
  bool TargetCursorPrepared() const noexcept { return reTargetCursorPrepared.load(std::memory_order_acquire); }

  TzvRefIntegrityEngine* reParent;
  TzvReferenceDescriptor* reDescriptor;
  TzvBaseTargetCursorEngine* reTargetCursor = nullptr;
  TzvFieldsDescriptor* reFieldsDescriptor = nullptr;
  std::atomic<bool> reTargetCursorPrepared{false};
  uint32_t reTargetRecordLength = 0;
  uint8_t* reTargetRecordBuffer1 = nullptr;
  uint8_t* reTargetRecordBuffer2 = nullptr;
  TzvCompKeyDescriptor* reTargetKeyDescriptor = nullptr;
  // [0] after, [1] before; one list per action ordinal.
  std::array<std::vector<TzvBaseActionEngine*>, zvEngineActionCount> reActionMapping[2];
  std::vector<TzvBaseSourceEngine*> reSources;
  std::vector<TzvBaseActionEngine*> reActions;

private:
  void FreeParts() noexcept;
  void InitBuffers();
};

// Registers the fifteen engine classes in their base classes' registries (counted) / removes them again.
void zvsrRegisterRefIntegrityEngines();
void zvsrUnregisterRefIntegrityEngines();

// The classes in registration order.
extern const TzvClassRef zvRefIntegrityEngineClasses[15];

extern TzvClassRegistry* gReferenceEngineRegistry;
extern TzvClassRegistry* gTargetCursorEngineRegistry;
extern TzvClassRegistry* gSourceEngineRegistry;
extern TzvClassRegistry* gActionEngineRegistry;

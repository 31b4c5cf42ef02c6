/*
 * Runs the referential actions tied to a table when one of its records is inserted, modified or
 * deleted. A notification enters the engine of the owner cursor and passes to each of its
 * references. The reference turns the record's key fields into a range on the target table's
 * index, then lets the actions mapped to that event probe, delete or rewrite the records inside
 * it. Sources convert key values from owner to target fields; the target cursor engine opens its
 * cursor on first need and gives it up on a close request while idle. Engine classes are looked up
 * among the registered ones by descriptor class name.
 */
#include "zvsrRefIntegrityEngine.h"

#include <cstring>

#include "zvllConst.h"
#include "zvllConvertException.h"
#include "zvllException.h"
#include "zvllMemoryManager.h"
#include "zvllSync.h"
#include "zvllSysUtils.h"
#include "zvsdCursor.h"
#include "zvsdDefaultValueEngine.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldMapperBase.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdTableDescriptor.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerBaseCursor.h"
#include "zvsrServerTableCursor.h"

// One registry per engine family. The root class of each family receives the address of its
// registry in its class info below; the concrete classes name only their base.
TzvClassRegistry* gReferenceEngineRegistry = nullptr;
TzvClassRegistry* gTargetCursorEngineRegistry = nullptr;
TzvClassRegistry* gSourceEngineRegistry = nullptr;
TzvClassRegistry* gActionEngineRegistry = nullptr;

namespace {

// Yields a creation function for class info. The unary plus turns the captureless lambda into a
// plain function pointer, and its return type is taken from CreateFor, so a concrete class still
// gives a pointer to its family's base. The cast to D is unchecked: the caller must pair a class
// with the right descriptor type.
template <class C, class P, class D> constexpr auto RiFactory() {
  return +[](P* aParent, TzvPersistent* aDescriptor) -> decltype(C::CreateFor(aParent, nullptr)) {
    return new C(aParent, static_cast<D*>(aDescriptor));
  };
}

// The engine class for a descriptor: cached in the descriptor, else found by name and cached; E 15503 otherwise.
template <class E, class Info, class D>
const Info* RiEngineClass(TzvClassRef aFamily, D* aDescriptor, std::u16string_view aWord) {
  if (aDescriptor == nullptr) throw E(zvrcInvalidDescriptor, u"A reference descriptor is incomplete");
  // The cast also filters out a cached class info of another type, in which case the lookup by
  // name runs as if nothing had been cached.
  if (const auto* cached = dynamic_cast<const Info*>(aDescriptor->CachedEngineClass()); cached != nullptr)
    return cached;
  // A TzvFieldSourceDescriptor leads to TzvFieldSourceEngine, so the two class names must stay in
  // step: renaming one alone breaks the lookup.
  const TzvString name = zvReplaceClassNamePart(aDescriptor->ClassName(), u"Descriptor", u"Engine");
  const auto* info = dynamic_cast<const Info*>(TzvBaseRegisterableEngine::FindEngineClass(aFamily, name));
  // The abstract family roots carry a null factory, so a name that resolves to one of them is
  // refused like an unknown one. Caching comes after this check, and a cached class can therefore
  // be created without testing it again.
  if (info == nullptr || info->Create() == nullptr)
    throw E(zvrcSubEngineNotSupported, u"Unknown %s engine: \"%s\"", {aWord, name});
  aDescriptor->SetCachedEngineClass(info);
  return info;
}

// Element aIndex of a notification's arguments as a pointer; ERangeError when missing or not a pointer.
void* RiArgPointer(TzvEngineArgs aArgs, size_t aIndex) {
  if (aIndex >= aArgs.size()) throw ERangeError(zvFormat(u"Notification argument %d is missing", {int32_t(aIndex)}));
  const TzvEngineArg& arg = *(aArgs.begin() + aIndex);
  // A null pointer held in the argument is returned as it is; only a missing argument or one of
  // another type raises an error.
  if (const auto* p = std::get_if<void*>(&arg)) return *p;
  throw ERangeError(zvFormat(u"Notification argument %d is not a record", {int32_t(aIndex)}));
}

// Nesting of reference notifications on this thread and the stack addresses seen at the first and deepest level.
thread_local int32_t tRiDepth = 0;
// High-water mark of the depth on this thread. It outlives the notifications and falls back only
// through ResetDepthStatistics.
thread_local int32_t tRiMaxDepth = 0;
thread_local uintptr_t tRiStackTop = 0;
thread_local uintptr_t tRiStackDeepest = 0;

// Counts one nesting level for its lifetime.
class TzvRiDepthGuard {
public:
  TzvRiDepthGuard() noexcept {
    ++tRiDepth;
    // The frame address stands for the stack position at this level. The top is taken afresh for
    // every outermost notification, the deepest address only when the depth record is broken.
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (tRiDepth == 1) tRiStackTop = here;
    if (tRiDepth > tRiMaxDepth) {
      tRiMaxDepth = tRiDepth;
      tRiStackDeepest = here;
    }
  }
  ~TzvRiDepthGuard() { --tRiDepth; }
  TzvRiDepthGuard(const TzvRiDepthGuard&) = delete;
  TzvRiDepthGuard& operator=(const TzvRiDepthGuard&) = delete;
};

// Index of the two-element arrays kept per notification side, such as the action masks and the
// action mapping.
constexpr size_t cRiAfter = 0, cRiBefore = 1;

} // namespace

// The factory here is the engine's own Create, which checks the descriptor type at run time,
// unlike the unchecked cast in RiFactory.
ZV_DEFINE_CLASSINFO(TzvRefIntegrityEngine, TzvBaseRefIntegrityEngine::TClassInfo,
                    (u"TzvRefIntegrityEngine", &TzvBaseRefIntegrityEngine::zvClassInfo,
                     &TzvRefIntegrityEngine::Create));
ZV_DEFINE_CLASSINFO(TzvReferenceEngine, TzvReferenceEngine::TClassInfo,
                    (u"TzvReferenceEngine", &TzvBaseRegisterableEngine::zvClassInfo,
                     (RiFactory<TzvReferenceEngine, TzvRefIntegrityEngine, TzvReferenceDescriptor>()),
                     &gReferenceEngineRegistry));
// A null factory marks the root as abstract: it serves as a family for lookups, and RiEngineClass
// refuses to create it.
ZV_DEFINE_CLASSINFO(TzvBaseTargetCursorEngine, TzvBaseTargetCursorEngine::TClassInfo,
                    (u"TzvBaseTargetCursorEngine", &TzvBaseRegisterableEngine::zvClassInfo, nullptr,
                     &gTargetCursorEngineRegistry));
ZV_DEFINE_CLASSINFO(TzvBaseSourceEngine, TzvBaseSourceEngine::TClassInfo,
                    (u"TzvBaseSourceEngine", &TzvBaseRegisterableEngine::zvClassInfo, nullptr,
                     &gSourceEngineRegistry));
ZV_DEFINE_CLASSINFO(TzvBaseActionEngine, TzvBaseActionEngine::TClassInfo,
                    (u"TzvBaseActionEngine", &TzvBaseRegisterableEngine::zvClassInfo, nullptr,
                     &gActionEngineRegistry));

// The class name is turned into the UTF-16 string under which the engine is found, so it has to
// match the name derived from the descriptor. The parent type is fixed to TzvReferenceEngine,
// which limits the macro to the parts of a reference.
#define ZV_DEFINE_RI_ENGINE_CLASS(Name, Base, Descriptor)                                                              \
  ZV_DEFINE_CLASSINFO(Name, Name::TClassInfo,                                                                          \
                      (u## #Name, &Base::zvClassInfo, (RiFactory<Name, TzvReferenceEngine, Descriptor>())))

ZV_DEFINE_RI_ENGINE_CLASS(TzvCloneTargetCursorEngine, TzvBaseTargetCursorEngine, TzvBaseTargetCursorDescriptor);
ZV_DEFINE_RI_ENGINE_CLASS(TzvTableTargetCursorEngine, TzvBaseTargetCursorEngine, TzvBaseTargetCursorDescriptor);
ZV_DEFINE_RI_ENGINE_CLASS(TzvRelativeTargetCursorEngine, TzvBaseTargetCursorEngine, TzvBaseTargetCursorDescriptor);
ZV_DEFINE_RI_ENGINE_CLASS(TzvFieldSourceEngine, TzvBaseSourceEngine, TzvBaseSourceDescriptor);
ZV_DEFINE_RI_ENGINE_CLASS(TzvCascadeDeleteActionEngine, TzvBaseActionEngine, TzvBaseActionDescriptor);
ZV_DEFINE_RI_ENGINE_CLASS(TzvClearDeleteActionEngine, TzvBaseActionEngine, TzvBaseActionDescriptor);
ZV_DEFINE_RI_ENGINE_CLASS(TzvSetDefaultDeleteActionEngine, TzvBaseActionEngine, TzvBaseActionDescriptor);
ZV_DEFINE_RI_ENGINE_CLASS(TzvBlockDeleteActionEngine, TzvBaseActionEngine, TzvBaseActionDescriptor);
ZV_DEFINE_RI_ENGINE_CLASS(TzvCascadeModifyActionEngine, TzvBaseActionEngine, TzvBaseActionDescriptor);
ZV_DEFINE_RI_ENGINE_CLASS(TzvClearModifyActionEngine, TzvBaseActionEngine, TzvBaseActionDescriptor);
ZV_DEFINE_RI_ENGINE_CLASS(TzvSetDefaultModifyActionEngine, TzvBaseActionEngine, TzvBaseActionDescriptor);
ZV_DEFINE_RI_ENGINE_CLASS(TzvBlockModifyActionEngine, TzvBaseActionEngine, TzvBaseActionDescriptor);
ZV_DEFINE_RI_ENGINE_CLASS(TzvTargetRequiredActionEngine, TzvBaseActionEngine, TzvBaseActionDescriptor);

#undef ZV_DEFINE_RI_ENGINE_CLASS

// The bound is explicit, so removing a class without lowering it leaves a null entry that the
// registration loops would pass on. The abstract roots of the target cursor, source and action
// families are not listed.
const TzvClassRef zvRefIntegrityEngineClasses[15] = {
    &TzvRefIntegrityEngine::zvClassInfo,         &TzvReferenceEngine::zvClassInfo,
    &TzvCloneTargetCursorEngine::zvClassInfo,    &TzvTableTargetCursorEngine::zvClassInfo,
    &TzvRelativeTargetCursorEngine::zvClassInfo, &TzvFieldSourceEngine::zvClassInfo,
    &TzvCascadeDeleteActionEngine::zvClassInfo,  &TzvClearDeleteActionEngine::zvClassInfo,
    &TzvSetDefaultDeleteActionEngine::zvClassInfo, &TzvBlockDeleteActionEngine::zvClassInfo,
    &TzvCascadeModifyActionEngine::zvClassInfo,  &TzvClearModifyActionEngine::zvClassInfo,
    &TzvSetDefaultModifyActionEngine::zvClassInfo, &TzvBlockModifyActionEngine::zvClassInfo,
    &TzvTargetRequiredActionEngine::zvClassInfo,
};

namespace {
std::atomic<int32_t> gRiRegisterCount{0};
} // namespace

void zvsrRegisterRefIntegrityEngines() {
  // Calls are counted and only the one that moves the count from 0 to 1 registers. Each call needs
  // a matching call of the unregister function.
  if (gRiRegisterCount.fetch_add(1) != 0) return;
  for (TzvClassRef c : zvRefIntegrityEngineClasses) TzvBaseRegisterableEngine::RegisterEngine(c);
}

void zvsrUnregisterRefIntegrityEngines() {
  // With two registrations the first call here sees the count go from 2 to 1 and returns; the
  // second sees 1 to 0 and does the work. A call without a registration is ignored and leaves the
  // count at 0.
  if (gRiRegisterCount.load() <= 0 || gRiRegisterCount.fetch_sub(1) != 1) return;
  // Reverse order of registration. The decrement inside the condition lets the unsigned index
  // reach 0 without wrapping in the loop body.
  for (size_t i = std::size(zvRefIntegrityEngineClasses); i-- > 0;)
    TzvBaseRegisterableEngine::UnregisterEngine(zvRefIntegrityEngineClasses[i]);
}

// ---- TzvRefIntegrityEngine -----------------------------------------------------------------------------------------

TzvBaseRefIntegrityEngine* TzvRefIntegrityEngine::Create(TzvPersistent* aDescriptor, TzvAbstractCursor* aCursor) {
  // The cast gives null for a missing descriptor as well as for one of another type, so one test
  // covers both.
  auto* descriptor = dynamic_cast<TzvRefIntegrityDescriptor*>(aDescriptor);
  if (descriptor == nullptr)
    throw EzvRefIntegrityEngineException(zvrcInvalidDescriptor, u"A referential integrity descriptor is required");
  return new TzvRefIntegrityEngine(descriptor, aCursor);
}

TzvRefIntegrityEngine::TzvRefIntegrityEngine(TzvRefIntegrityDescriptor* aDescriptor, TzvAbstractCursor* aCursor)
    : rieDescriptor(aDescriptor), rieCursor(aCursor) {
  // The destructor does not run for an object whose constructor throws, so the references built so
  // far have to be freed here before the error goes on.
  try {
    for (int32_t i = 0; i < aDescriptor->ReferenceCount(); ++i)
      rieReferences.push_back(TzvReferenceEngine::CreateFor(this, aDescriptor->Reference(i)));
  } catch (...) {
    FreeReferences();
    throw;
  }
}

TzvRefIntegrityEngine::~TzvRefIntegrityEngine() { FreeReferences(); }

// Frees the references last to first and takes each out of the list before freeing it, so the list
// never holds a dangling pointer.
void TzvRefIntegrityEngine::FreeReferences() noexcept {
  while (!rieReferences.empty()) {
    TzvReferenceEngine* r = rieReferences.back();
    rieReferences.pop_back();
    r->Free();
  }
}

TzvResult TzvRefIntegrityEngine::Notify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) {
  // Cheap exit for events that no reference asked for. The masks are filled while the references
  // are constructed, through AddActionMapping.
  if (!rieActions[aBefore ? cRiBefore : cRiAfter].Contains(aAction)) return 0;
  // References run from last to first, and the first non-zero result ends the notification, so the
  // remaining references are not asked.
  for (size_t i = rieReferences.size(); i-- > 0;)
    if (const TzvResult r = rieReferences[i]->Notify(aAction, aBefore, aArgs); r != 0) return r;
  return 0;
}

int32_t TzvRefIntegrityEngine::MaxDepthReached() noexcept { return tRiMaxDepth; }

// Average stack use of one nesting level on this thread. A depth of 5 with 8000 bytes between the
// two addresses gives 8000 / 4 = 2000. It yields 0 below two levels, where there is no distance to
// divide, and where the deepest address is not below the top.
size_t TzvRefIntegrityEngine::StackPerLevel() noexcept {
  if (tRiMaxDepth < 2 || tRiStackTop <= tRiStackDeepest) return 0;
  return (tRiStackTop - tRiStackDeepest) / static_cast<size_t>(tRiMaxDepth - 1);
}

// The current depth is left alone, because guards that are still alive will decrement it when they
// end.
void TzvRefIntegrityEngine::ResetDepthStatistics() noexcept {
  tRiMaxDepth = 0;
  tRiStackTop = tRiStackDeepest = 0;
}

// ---- TzvReferenceEngine --------------------------------------------------------------------------------------------

TzvReferenceEngine* TzvReferenceEngine::CreateFor(TzvRefIntegrityEngine* aParent,
                                                  TzvReferenceDescriptor* aDescriptor) {
  const TClassInfo* info =
      RiEngineClass<EzvReferenceEngineException, TClassInfo>(&zvClassInfo, aDescriptor, u"Reference");
  return info->Create()(aParent, aDescriptor);
}

TzvReferenceEngine::TzvReferenceEngine(TzvRefIntegrityEngine* aParent, TzvReferenceDescriptor* aDescriptor)
    : reParent(aParent), reDescriptor(aDescriptor) {
  // The parts are created first and mapped last, since the mapping walks the finished action list.
  // An error in any step frees what exists, as no destructor will follow.
  try {
    reTargetCursor = TzvBaseTargetCursorEngine::CreateFor(this, aDescriptor->TargetCursor());
    for (int32_t i = 0; i < aDescriptor->SourceCount(); ++i)
      reSources.push_back(TzvBaseSourceEngine::CreateFor(this, aDescriptor->Source(i)));
    for (int32_t i = 0; i < aDescriptor->ActionCount(); ++i)
      reActions.push_back(TzvBaseActionEngine::CreateFor(this, aDescriptor->Action(i)));
    BuildActionMapping();
  } catch (...) {
    FreeParts();
    throw;
  }
}

TzvReferenceEngine::~TzvReferenceEngine() { FreeParts(); }

// Releases everything and may run on a half-built object. Sources and actions go before the target
// cursor engine, whose destructor calls back into UnprepareTargetCursor and so needs this object
// to be still usable.
void TzvReferenceEngine::FreeParts() noexcept {
  for (auto* list : {&reSources}) {
    while (!list->empty()) {
      list->back()->Free();
      list->pop_back();
    }
  }
  while (!reActions.empty()) {
    reActions.back()->Free();
    reActions.pop_back();
  }
  if (reTargetCursor != nullptr) {
    TzvBaseTargetCursorEngine* target = reTargetCursor;
    target->Free();
    reTargetCursor = nullptr;
  }
  // Needed when no target cursor engine was created. Otherwise its destructor has already done
  // this, and the second call finds nothing to free.
  UnprepareTargetCursor();
}

// Asks each action once which events it handles on either side. The answers are stored, so a
// change in what an action returns later has no effect.
void TzvReferenceEngine::BuildActionMapping() {
  for (TzvBaseActionEngine* a : reActions) {
    AddActionMapping(a, true, a->RequiredBeforeActions());
    AddActionMapping(a, false, a->RequiredAfterActions());
  }
}

void TzvReferenceEngine::AddActionMapping(TzvBaseActionEngine* aActionEngine, bool aBefore,
                                          TzvEngineActions aActions) {
  if (aActions.Empty()) return;
  const size_t side = aBefore ? cRiBefore : cRiAfter;
  for (int i = 0; i < zvEngineActionCount; ++i) {
    const auto action = static_cast<TzvEngineAction>(i);
    if (!aActions.Contains(action)) continue;
    // Without this entry in the parent's mask the parent's Notify would drop the event before it
    // reached this reference.
    reParent->rieActions[side].Include(action);
    // Actions keep their descriptor order within a list, and Notify runs them in that order. An
    // action that asks for two events, such as TzvTargetRequiredActionEngine with insert and
    // modify, appears in two lists.
    reActionMapping[side][static_cast<size_t>(i)].push_back(aActionEngine);
  }
}

// Opens the target cursor if needed and derives from its table the key fields, record buffers and
// source mappings. The work is kept until UnprepareTargetCursor undoes it, which happens when the
// cursor is given up, as the next cursor may bring other descriptors.
void TzvReferenceEngine::PrepareTargetCursor() {
  if (TargetCursorPrepared()) return;
  TzvAbstractCursor* target = reTargetCursor->Cursor();
  TzvBaseTableDescriptor* table = target->TableDescriptor();
  if (table == nullptr) throw EzvReferenceEngineException(zvrcIndexNotFound);
  reFieldsDescriptor = table->FieldsDescriptor();
  // A non-zero length means the buffers exist already, for instance because an earlier attempt
  // failed after allocating them; they are then reused.
  if (reTargetRecordLength == 0) {
    const int32_t length = reFieldsDescriptor->RecordLength();
    if (length <= 0) throw ERangeError(u"The referenced table has no record layout");
    // Both buffers in one block of the pooled manager.
    auto* block = static_cast<uint8_t*>(zvGetMem(2 * static_cast<size_t>(length)));
    reTargetRecordBuffer1 = block;
    // With a record length of 120 the block has 240 bytes and this buffer starts at byte 120. It
    // is no allocation of its own, so only the first buffer may be freed.
    reTargetRecordBuffer2 = block + length;
    reTargetRecordLength = static_cast<uint32_t>(length);
  }
  if (reTargetKeyDescriptor == nullptr) {
    TzvMainIndicesDescriptor* indices = table->IndicesDescriptor();
    TzvIndexDescriptor* index = indices != nullptr ? indices->GetDescriptorFromName(reDescriptor->TargetIndex())
                                                   : nullptr;
    if (index == nullptr) throw EzvReferenceEngineException(zvrcIndexNotFound);
    auto* key = dynamic_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
    if (key == nullptr) throw EzvReferenceEngineException(zvrcInvalidIndexDescriptor, u"A composite index is required");
    // The index may have more fields than the reference has sources; the reference then works on
    // the leading fields of the key. Fewer fields would leave a source without a counterpart.
    if (key->KeyFieldCount() < static_cast<int32_t>(reSources.size()))
      throw EzvReferenceEngineException(zvrcInvalidDescriptor,
                                        u"The reference descriptor has more fields than the target index.");
    reTargetKeyDescriptor = key;
  }
  // Sources and key fields are paired by position. With two sources and a three-field index,
  // sources 0 and 1 take key fields 0 and 1, and the third field stays out of the comparison.
  // Reordering the sources in a descriptor therefore changes the meaning of the reference.
  for (size_t i = 0; i < reSources.size(); ++i)
    reSources[i]->Initialize(reTargetKeyDescriptor->KeyFields(static_cast<int32_t>(i))->FieldNumber(), target);
  // Set last, so that an error in any step above leaves the cursor unprepared and the next use
  // tries again.
  reTargetCursorPrepared.store(true, std::memory_order_release);
}

// Can be called repeatedly: the length doubles as the mark that the buffers exist, and clearing
// the key descriptor forces a new index lookup.
void TzvReferenceEngine::UnprepareTargetCursor() noexcept {
  if (reTargetRecordLength != 0) {
    zvFreeMem(reTargetRecordBuffer1);
    reTargetRecordBuffer1 = reTargetRecordBuffer2 = nullptr;
    reTargetRecordLength = 0;
  }
  reTargetKeyDescriptor = nullptr;
  reTargetCursorPrepared.store(false, std::memory_order_release);
}

// Both buffers are reused from one notification to the next, so they are reset before new keys are
// built. PrepareTargetCursor must have run, since it supplies the descriptor and the buffers.
void TzvReferenceEngine::InitBuffers() {
  reFieldsDescriptor->InitRecord(reTargetRecordBuffer1);
  reFieldsDescriptor->InitRecord(reTargetRecordBuffer2);
}

// Limits the target cursor to the records whose leading key fields match the source record. A
// result of false means that the reference does not apply because of a NULL. No range is set in
// that case and the cursor keeps its former one, so the caller must not run an action.
bool TzvReferenceEngine::SetTargetRange(const void* aSourceRecord, bool& aNullSeen) {
  PrepareTargetCursor();
  TzvAbstractCursor* target = reTargetCursor->Cursor();
  InitBuffers();
  aNullSeen = false;
  for (TzvBaseSourceEngine* s : reSources) {
    for (auto [type, buffer] : {std::pair{TzvValueUseType::vutRangeStart, reTargetRecordBuffer1},
                                std::pair{TzvValueUseType::vutRangeEnd, reTargetRecordBuffer2}}) {
      bool isNull = false;
      const TzvResult r = s->SetValueTo(type, buffer, aSourceRecord, &isNull);
      if (r != 0) throw EzvReferenceEngineException(r);
      // A source that skips on NULL ends the whole reference at once. Any other NULL becomes part
      // of the key and is reported through aNullSeen, so that each action can decide for itself.
      if (isNull) {
        if (s->bseDescriptor->SkipOnNull()) return false;
        aNullSeen = true;
      }
    }
  }
  // Both ends use the same number of fields. A source key of (5, 7) is written to both buffers,
  // and the range runs from (5, 7) to (5, 7), whatever further fields the index has.
  const auto n = static_cast<int32_t>(reSources.size());
  const TzvResult r =
      target->RangeSet(n, 0, false, reTargetRecordBuffer1, true, n, 0, false, reTargetRecordBuffer2, true);
  if (r != 0) throw EzvReferenceEngineException(r);
  return true;
}

// Tells whether a modification touched the fields of this reference. Both records are converted to
// the target's layout and compared by the target cursor, so the comparison follows its index and
// not the raw bytes. It overwrites both buffers and must therefore run before SetTargetRange, not
// after it.
bool TzvReferenceEngine::KeyChanged(const void* aNewRecord, const void* aOldRecord) {
  PrepareTargetCursor();
  TzvAbstractCursor* target = reTargetCursor->Cursor();
  InitBuffers();
  for (TzvBaseSourceEngine* s : reSources) {
    TzvResult r = s->SetValueTo(TzvValueUseType::vutCompare, reTargetRecordBuffer1, aNewRecord, nullptr);
    if (r == 0) r = s->SetValueTo(TzvValueUseType::vutCompare, reTargetRecordBuffer2, aOldRecord, nullptr);
    if (r != 0) throw EzvReferenceEngineException(r);
  }
  // Zero stands for equal keys; the direction of a difference does not matter here.
  TzvValueRelationship relation = 0;
  const TzvResult r = target->CompareKeys(static_cast<int32_t>(reSources.size()), 0, false, reTargetRecordBuffer1,
                                          false, reTargetRecordBuffer2, relation);
  if (r != 0) throw EzvReferenceEngineException(r);
  return relation != 0;
}

TzvResult TzvReferenceEngine::Notify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) {
  const auto ordinal = static_cast<size_t>(aAction);
  // The ordinal indexes the mapping array directly. A negative value becomes a large one through
  // the unsigned cast and is caught by the same test.
  if (ordinal >= static_cast<size_t>(zvEngineActionCount)) return 0;
  const std::vector<TzvBaseActionEngine*>& list = reActionMapping[aBefore ? cRiBefore : cRiAfter][ordinal];
  if (list.empty()) return 0;

  // Counts this level before the limit is tested and uncounts it on every way out, including the
  // refusal below and exceptions.
  const TzvRiDepthGuard depth;
  if (tRiDepth > zvcMaxRefIntegrityDepth)
    return DecorateError(zvSetMessage(zvrcCapabilityNotSupported, u"Referential actions are nested deeper than %d levels",
                                      {zvcMaxRefIntegrityDepth}));

  // From here until the end of the call a close request leaves the target cursor alone. The local
  // struct ends the use even when an action or the range setup throws.
  reTargetCursor->BeginUse();
  struct TEnd {
    TzvBaseTargetCursorEngine* Target;
    ~TEnd() { Target->EndUse(); }
  } end{reTargetCursor};

  bool nullSeen = false;
  bool newSide = false;
  const void* newRecord = nullptr;
  const void* oldRecord = nullptr;
  bool applies = false;
  switch (aAction) {
  case TzvEngineAction::eaRecordInsert:
    // The position of the record depends on the event: an insert passes it as argument 1 and a
    // delete as argument 0, while a modify passes the new record as 0 and the old one as 1.
    applies = SetTargetRange(RiArgPointer(aArgs, 1), nullSeen);
    break;
  case TzvEngineAction::eaRecordDelete:
    applies = SetTargetRange(RiArgPointer(aArgs, 0), nullSeen);
    break;
  case TzvEngineAction::eaRecordModify:
    newRecord = RiArgPointer(aArgs, 0);
    // Before a modification the range comes from the new record alone; the old record is not read
    // and the keys are not compared.
    if (aBefore) {
      newSide = true;
      applies = SetTargetRange(newRecord, nullSeen);
      break;
    }
    oldRecord = RiArgPointer(aArgs, 1);
    // A modification that leaves the key alone cannot affect the reference, so no action runs and
    // the range is not set.
    if (!KeyChanged(newRecord, oldRecord)) return 0;
    // The first action decides which side is set up first, which saves a range change when the
    // whole list wants the same side.
    newSide = list.front()->WantsNewOnAfterModify();
    applies = SetTargetRange(newSide ? newRecord : oldRecord, nullSeen);
    break;
  default:
    return zvSetMessage(zvrcCapabilityNotSupported, u"Action not supported");
  }
  if (!applies) return 0;

  bool sideSkipped = false;
  for (TzvBaseActionEngine* a : list) {
    // Example: with a cascade followed by a required-target check, the cascade works on the range
    // of the old key, then the range moves to the new key for the check. Neighbouring actions that
    // want the same side share one range.
    if (aAction == TzvEngineAction::eaRecordModify && !aBefore && a->WantsNewOnAfterModify() != newSide) {
      newSide = !newSide;
      // The other side's key; a NULL that skips there skips the remaining actions of this side as well (they would
      // otherwise run against the range of the side before).
      sideSkipped = !SetTargetRange(newSide ? newRecord : oldRecord, nullSeen);
    }
    if (sideSkipped) continue;
    // The source allowed the NULL, but the action's own descriptor may still opt out. Other
    // actions in the list run on.
    if (nullSeen && a->baeDescriptor->SkipOnNull()) continue;
    if (const TzvResult r = a->Execute(aAction, aBefore, aArgs); r != 0) return DecorateError(r);
  }
  return 0;
}

// Replaces the last error text by one that names the reference, in the form owner(a, b) ->
// target(x, y): detail. The code is returned unchanged, so callers can return the result directly.
TzvResult TzvReferenceEngine::DecorateError(TzvResult aErrorCode) {
  TzvResult lastCode = 0;
  TzvString lastMessage;
  GetLastConvertedException(lastCode, lastMessage);
  // The stored message is used only if it belongs to this very code; otherwise it comes from some
  // earlier error and the marker takes its place. It has to be read before
  // SetLastConvertedException overwrites it.
  const TzvString detail = lastCode == aErrorCode && !lastMessage.empty() ? lastMessage : zvcOrgMessageMarker();
  TzvString sources, targets;
  for (TzvBaseSourceEngine* s : reSources) {
    sources += s->SourceName() + u", ";
    targets += s->TargetName() + u", ";
  }
  // Removes the trailing comma and space. Without sources the string is empty and the size test
  // prevents an underflow.
  if (sources.size() >= 2) sources.resize(sources.size() - 2);
  if (targets.size() >= 2) targets.resize(targets.size() - 2);
  TzvString message = u"Referential Integrity Violation. ";
  message += OwnerCursor()->FullName() + u"(" + sources + u") -> ";
  message += reDescriptor->TargetCursor()->ReferencedTableName() + u"(" + targets + u"): " + detail;
  SetLastConvertedException(aErrorCode, message);
  return aErrorCode;
}

// ---- target cursors ------------------------------------------------------------------------------------------------

TzvBaseTargetCursorEngine* TzvBaseTargetCursorEngine::CreateFor(TzvReferenceEngine* aParent,
                                                                TzvBaseTargetCursorDescriptor* aDescriptor) {
  const TClassInfo* info =
      RiEngineClass<EzvBaseTargetCursorEngineException, TClassInfo>(&zvClassInfo, aDescriptor, u"TargetCursor");
  return info->Create()(aParent, aDescriptor);
}

TzvBaseTargetCursorEngine::TzvBaseTargetCursorEngine(TzvReferenceEngine* aParent,
                                                     TzvBaseTargetCursorDescriptor* aDescriptor)
    : btceParent(aParent), btceDescriptor(aDescriptor), btcePadlock(new TzvPadlock()) {}

TzvBaseTargetCursorEngine::~TzvBaseTargetCursorEngine() {
  // A close request already running on another thread ends before the padlock it takes is freed below (and before
  // a failure in it converts through this engine).
  if (auto* event = dynamic_cast<IzvRequestCloseHandlerEvent*>(btceRequestClose.Get()); event != nullptr)
    event->DisconnectAndWait();
  TzvAbstractCursor* cursor = nullptr;
  {
    TzvPadlockGuard guard(*btcePadlock);
    // From here on no close request acts.
    btceInUse.fetch_add(1);
    // Taken out under the padlock, so that either this destructor or RequestClose gets the cursor
    // and it is freed once.
    cursor = btceCursor;
    btceCursor = nullptr;
  }
  // Outside the padlock: freeing the cursor takes its table's cursor-list lock, which comes before it.
  btceParent->UnprepareTargetCursor();
  if (cursor != nullptr) {
    // A destructor is implicitly noexcept, so an exception leaving it would end the process; it is
    // converted here instead.
    try {
      cursor->Free();
    } catch (...) {
      (void)ConvertException(std::current_exception());
    }
  }
  zvFreeAndNil(btcePadlock);
}

// Gives up the idle cursor so that the target table can be closed. It does nothing while a
// notification is using the cursor or when none is open.
void TzvBaseTargetCursorEngine::RequestClose(TzvObject* /*aSender*/) {
  TzvAbstractCursor* cursor = nullptr;
  {
    TzvPadlockGuard guard(*btcePadlock);
    int32_t expected = 0;
    // Exchanging 0 for 0 changes nothing and serves as a test. The padlock keeps BeginUse from
    // raising the count between this test and the removal of the cursor.
    if (!btceInUse.compare_exchange_strong(expected, 0)) return;
    if (btceCursor == nullptr) return;
    // The buffers and the key descriptor were derived from this cursor's table, so they are
    // dropped together with it.
    btceParent->UnprepareTargetCursor();
    cursor = btceCursor;
    btceCursor = nullptr;
  }
  // The cursor is no longer reachable from the engine: the next notification opens a new one. It is freed outside
  // the padlock (the request comes with the target table's cursor-list lock held, which the free takes again).
  try {
    cursor->Free();
  } catch (...) {
    (void)ConvertException(std::current_exception());
  }
}

// Waits for a close request that holds the padlock, so the cursor is either gone and will be
// reopened, or stays for the whole use. Uses are counted, not flagged, because notifications can
// nest. Each call needs one EndUse.
void TzvBaseTargetCursorEngine::BeginUse() {
  TzvPadlockGuard guard(*btcePadlock);
  btceInUse.fetch_add(1);
  zvLockTimeout();
}

void TzvBaseTargetCursorEngine::EndUse() {
  TzvPadlockGuard guard(*btcePadlock);
  btceInUse.fetch_sub(1);
  zvUnlockTimeout();
}

// Returns the open cursor or opens one on the target index. Callers do not own the result, and a
// pointer kept beyond EndUse may be stale, as a close request can free the cursor then.
TzvAbstractCursor* TzvBaseTargetCursorEngine::Cursor() {
  if (btceCursor != nullptr) return btceCursor;
  TzvAbstractCursor* opened = nullptr;
  TzvResult r = OpenCursor(btceParent->OwnerCursor(), opened);
  if (r != 0) {
    // A failed open may still have handed out a cursor, which would otherwise leak.
    if (opened != nullptr) opened->Free();
    // The message is decorated first and read back, so the exception carries the text that names
    // the reference.
    r = btceParent->DecorateError(r);
    TzvResult code = 0;
    TzvString message;
    GetLastConvertedException(code, message);
    throw EzvBaseTargetCursorEngineException(r, message);
  }
  // Ranges and key comparisons work on the active index, so the cursor must be on the one the
  // reference names before anyone sees it.
  r = opened->SwitchToIndex(btceParent->reDescriptor->TargetIndex(), -1, TzvPosnOnRec::porFalse);
  if (r != 0) {
    opened->Free();
    throw EzvBaseTargetCursorEngineException(r);
  }
  if (auto* server = dynamic_cast<TzvSqlAbstractCursor*>(opened); server != nullptr) {
    // The handler is created once and reused for cursors opened later. The destructor disconnects
    // it before the engine goes away.
    if (!btceRequestClose)
      btceRequestClose = zvRequestCloseHandlerEvent([this](TzvObject* aSender) { RequestClose(aSender); });
    server->sbcSetOnRequestClose(btceRequestClose.Get());
  }
  // Stored only after every step has succeeded; a cursor that failed half-way is not found by the
  // next call.
  btceCursor = opened;
  return opened;
}

// Duplicates the owner's cursor, which makes the reference point back into the owner's own table.
// The duplicate has its own position and range, so the owner's are not disturbed.
TzvResult TzvCloneTargetCursorEngine::OpenCursor(TzvAbstractCursor* aOwner, TzvAbstractCursor*& aCursor) {
  return aOwner->Duplicate(TzvOpenMode::omReadWrite, aCursor);
}

namespace {

// Opens the target for shared reading and writing, since actions may change its records, and with
// the owner's timeout. An owner without a database is reported as a table that was not found.
TzvResult RiCursorOpen(TzvAbstractCursor* aOwner, const TzvString& aName, const TzvString& aPassword,
                       bool aAllowSystem, TzvAbstractCursor*& aCursor) {
  TzvAbstractDatabase* database = aOwner->Database();
  if (database == nullptr) return zvSetMessage(zvrcTableNotFound, zvGetErrorString(zvrcTableNotFound));
  return database->CursorOpen(aCursor, aName, aPassword, TzvOpenMode::omReadWrite, TzvShareMode::smShared,
                              aOwner->Timeout(), TzvString(), -1, aAllowSystem, {}, 500, nullptr);
}

} // namespace

TzvResult TzvTableTargetCursorEngine::OpenCursor(TzvAbstractCursor* aOwner, TzvAbstractCursor*& aCursor) {
  auto* descriptor = static_cast<TzvTableTargetCursorDescriptor*>(btceDescriptor);
  return RiCursorOpen(aOwner, descriptor->TableName(), descriptor->Password(), false, aCursor);
}

// Finds a table by its path relative to the owner's. This needs a server table cursor, which
// supplies the root name and the password; other owners get the table-not-found error.
TzvResult TzvRelativeTargetCursorEngine::OpenCursor(TzvAbstractCursor* aOwner, TzvAbstractCursor*& aCursor) {
  auto* descriptor = static_cast<TzvRelativeTargetCursorDescriptor*>(btceDescriptor);
  auto* server = dynamic_cast<TzvServerTableCursor*>(aOwner);
  if (server == nullptr) return zvSetMessage(zvrcTableNotFound, zvGetErrorString(zvrcTableNotFound));
  const TzvString& path = descriptor->TableName();
  const TzvString fullName = aOwner->FullName();
  // A leading dot starts at the owner itself, and the dot stays in the name: owner "a:b" with path
  // ".d" gives "a:b:.d". Without the dot the path is appended to the root name.
  const TzvString base = !path.empty() && path.front() == u'.' ? fullName : server->sbcGetRootName();
  // Access to system tables is passed on only when the owner's own name starts with a dollar sign.
  const bool allowSystem = !fullName.empty() && fullName.front() == u'$';
  return RiCursorOpen(aOwner, base + u":" + path, server->sbcExtractPassword(), allowSystem, aCursor);
}

// ---- sources -------------------------------------------------------------------------------------------------------

TzvBaseSourceEngine* TzvBaseSourceEngine::CreateFor(TzvReferenceEngine* aParent, TzvBaseSourceDescriptor* aDescriptor) {
  const TClassInfo* info =
      RiEngineClass<EzvBaseSourceEngineException, TClassInfo>(&zvClassInfo, aDescriptor, u"Source");
  return info->Create()(aParent, aDescriptor);
}

TzvBaseSourceEngine::TzvBaseSourceEngine(TzvReferenceEngine* aParent, TzvBaseSourceDescriptor* aDescriptor)
    : bseParent(aParent), bseDescriptor(aDescriptor) {}

// Binds the source to one field of the target table, given by field number and not by position in
// the key. Runs again whenever the target cursor is prepared anew, because the descriptor and the
// offset can differ then.
void TzvBaseSourceEngine::Initialize(int32_t aTargetField, TzvAbstractCursor* aTargetCursor) {
  bseTargetFields = aTargetCursor->FieldsDescriptor();
  if (bseTargetFields == nullptr || aTargetField < 0 || aTargetField >= bseTargetFields->FieldCount())
    throw EzvReferenceEngineException(zvrcInvalidDescriptor,
                                      u"The reference descriptor has more fields than the target index.");
  bseTargetField = aTargetField;
  bseTargetOffset = bseTargetFields->FieldDescriptor(aTargetField)->Offset();
}

TzvResult TzvBaseSourceEngine::ClearField(TzvValueUseType, void* aTargetBuffer) {
  bseTargetFields->SetRecordFieldNull(bseTargetField, aTargetBuffer, true);
  return 0;
}

// A target that is not a server cursor, or has no default value handler, gets NULL instead of a
// default. Reports success in both cases.
TzvResult TzvBaseSourceEngine::SetFieldToDefault(TzvValueUseType aType, TzvAbstractCursor* aTargetCursor,
                                                 void* aTargetBuffer) {
  auto* server = dynamic_cast<TzvServerBaseCursor*>(aTargetCursor);
  if (server != nullptr && server->DefaultValueHandler() != nullptr) {
    server->DefaultValueHandler()->SetDefaultValue(aTargetBuffer, bseTargetField);
    return 0;
  }
  return ClearField(aType, aTargetBuffer);
}

TzvFieldSourceEngine::TzvFieldSourceEngine(TzvReferenceEngine* aParent, TzvBaseSourceDescriptor* aDescriptor)
    : TzvBaseSourceEngine(aParent, aDescriptor) {}

TzvFieldSourceEngine::~TzvFieldSourceEngine() { zvFreeAndNil(fseMapperInst); }

void TzvFieldSourceEngine::Initialize(int32_t aTargetField, TzvAbstractCursor* aTargetCursor) {
  TzvBaseSourceEngine::Initialize(aTargetField, aTargetCursor);
  TzvAbstractCursor* owner = bseParent->OwnerCursor();
  bseSourceFields = owner->FieldsDescriptor();
  // This number refers to the owner's table, while aTargetField refers to the target's; the two
  // are checked against different descriptors.
  const int32_t number = static_cast<TzvFieldSourceDescriptor*>(bseDescriptor)->FieldNumber();
  if (bseSourceFields == nullptr || number < 0 || number >= bseSourceFields->FieldCount())
    throw EzvBaseSourceEngineException(zvrcInvalidDescriptor, u"Invalid field number: %d", {number});
  TzvFieldDescriptor* source = bseSourceFields->FieldDescriptor(number);
  TzvFieldDescriptor* target = bseTargetFields->FieldDescriptor(aTargetField);
  fseSourceField = number;
  fseSourceOffset = source->Offset();
  fseSourceName = source->Name();
  fseTargetName = target->Name();
  // Initialize can run several times in the life of a source. The previous mapper instance and the
  // callback belonging to it are both dropped before new ones are made for the current cursors.
  zvFreeAndNil(fseMapperInst);
  fseMapper.Clear();
  fseMapperInst = TzvBaseFieldMapper::CreateMapper(source, owner, target, aTargetCursor, nullptr, fseMapper);
}

// Copies one key field from an owner record to a target record, converting it on the way. A NULL
// is carried over as NULL and counts as success. The use type makes no difference here, so range
// start, range end and comparison get the same value.
TzvResult TzvFieldSourceEngine::SetValueTo(TzvValueUseType, void* aTargetBuffer, const void* aSourceBuffer,
                                           bool* aSourceIsNull) {
  const bool isNull = bseSourceFields->IsRecordFieldNull(fseSourceField, aSourceBuffer);
  if (aSourceIsNull != nullptr) *aSourceIsNull = isNull;
  if (isNull) {
    bseTargetFields->SetRecordFieldNull(bseTargetField, aTargetBuffer, true);
    return 0;
  }
  // The target buffer may be a record read from the table whose field was NULL, so the flag has to
  // be cleared before the value is written.
  bseTargetFields->SetRecordFieldNull(bseTargetField, aTargetBuffer, false);
  if (!fseMapper) return zvSetMessage(zvrcInvalidFieldTransformation, zvGetErrorString(zvrcInvalidFieldTransformation));
  const uint32_t r = fseMapper(static_cast<const uint8_t*>(aSourceBuffer) + fseSourceOffset,
                               static_cast<uint8_t*>(aTargetBuffer) + bseTargetOffset);
  // A mapper result of 1 makes the target field NULL and counts as success; 0 means a value was
  // written, and other results are returned as error codes.
  if (r == 1) {
    bseTargetFields->SetRecordFieldNull(bseTargetField, aTargetBuffer, true);
    return 0;
  }
  return static_cast<TzvResult>(r);
}

// ---- actions -------------------------------------------------------------------------------------------------------

TzvBaseActionEngine* TzvBaseActionEngine::CreateFor(TzvReferenceEngine* aParent, TzvBaseActionDescriptor* aDescriptor) {
  const TClassInfo* info =
      RiEngineClass<EzvBaseActionEngineException, TClassInfo>(&zvClassInfo, aDescriptor, u"Action");
  return info->Create()(aParent, aDescriptor);
}

TzvBaseActionEngine::TzvBaseActionEngine(TzvReferenceEngine* aParent, TzvBaseActionDescriptor* aDescriptor)
    : baeParent(aParent), baeDescriptor(aDescriptor) {}

TzvResult TzvBaseActionEngine::Execute(TzvEngineAction, bool, TzvEngineArgs) { return 0; }

// Goes through the engine that owns the cursor. Within a notification the cursor is in use and
// already positioned on the range, so this returns the same one each time.
TzvAbstractCursor* TzvBaseActionEngine::Target() { return baeParent->TargetCursor()->Cursor(); }

// Guards against a mismatch between the events an action asks for in its traits and those its
// Execute can handle.
void TzvBaseActionEngine::CheckCall(TzvEngineAction aAction, bool aBefore, TzvEngineAction aExpected,
                                    bool aExpectedBefore) const {
  if (aAction != aExpected || aBefore != aExpectedBefore)
    throw EAssertionFailed(zvFormat(u"%s called for the wrong notification", {ClassName()}));
}

void TzvBaseActionEngine::MarkTransactionCorrupted() {
  // The mark goes to the level the change's caller works in, so that undoing the change's own level does not
  // take it away; without a server cursor the database marks its current level.
  if (auto* owner = dynamic_cast<TzvServerTableCursor*>(baeParent->OwnerCursor()); owner != nullptr) {
    owner->stcMarkCallerLevelCorrupted();
    return;
  }
  if (TzvAbstractDatabase* database = Target()->Database(); database != nullptr) database->TransactionCorrupted();
}

// Probes whether the range holds a record, without locking or reading it into a buffer. Zero means
// there is one, zvrcEndOfTable means the range is empty, and anything else is an error.
TzvResult TzvBaseActionEngine::FirstInRange() {
  TzvAbstractCursor* target = Target();
  const TzvResult r = target->SetToBegin();
  if (r != 0) return r;
  return target->RecordGetNext(TzvLockType::zvltNoLock, nullptr);
}

// Reads each record of the range under a write lock, changes its key fields and writes it back. E
// is the exception type thrown when a field cannot be changed; table errors are returned instead.
// Rewritten records are expected to leave the range, which is verified at the end.
template <class E, class F> TzvResult TzvBaseActionEngine::RewriteRange(F&& aChange) {
  TzvAbstractCursor* target = Target();
  // Overwrites the key that SetTargetRange or KeyChanged built here, so the buffers cannot be used
  // as keys after a rewrite.
  uint8_t* buffer = baeParent->reTargetRecordBuffer1;
  TzvResult r = target->SetToBegin();
  if (r == 0) r = target->RecordGetNext(TzvLockType::zvltWriteLock, buffer);
  while (r == 0) {
    for (TzvBaseSourceEngine* s : baeParent->reSources)
      if (const TzvResult changed = aChange(s, buffer); changed != 0) throw E(changed);
    r = target->RecordModify(buffer, true, nullptr);
    // The write lock taken by the read is still held when the modify fails, so it is released by
    // hand.
    if (r != 0) {
      (void)target->RecordLockRelease(false, false);
      break;
    }
    r = target->RecordGetNext(TzvLockType::zvltWriteLock, buffer);
  }
  // Running out of records is the normal end of the loop. Any other code is an error from
  // positioning, reading or writing.
  if (r != zvrcEndOfTable) return r;
  // Second pass over the range, which must now be empty. If key 5 was deleted and the default
  // value is also 5, the rewritten record is still inside 5 to 5 and the action fails here instead
  // of leaving it without its counterpart.
  r = target->SetToBegin();
  if (r == 0) r = target->RecordGetNext(TzvLockType::zvltWriteLock, buffer);
  if (r != zvrcEndOfTable) {
    if (r == 0) (void)target->RecordLockRelease(false, false);
    throw EzvRefIntegrityConsistencyException(
        zvrcUnexpectedException, u"A referential action on %s left records in its range",
        {baeParent->reDescriptor->TargetCursor()->ReferencedTableName()});
  }
  return 0;
}

namespace {
constexpr TzvEngineActions cRiNone{};
constexpr TzvEngineActions cRiDelete{TzvEngineAction::eaRecordDelete};
constexpr TzvEngineActions cRiModify{TzvEngineAction::eaRecordModify};
} // namespace

// Generates the constructor and the three trait methods of an action. Nested makes the constructor
// ask the owner cursor for nested transactions, so merely having such an action in a descriptor
// affects the owner.
#define ZV_RI_ACTION_TRAITS(Name, Before, After, WantsNew, Nested)                                                     \
  Name::Name(TzvReferenceEngine* aParent, TzvBaseActionDescriptor* aDescriptor)                                        \
      : TzvBaseActionEngine(aParent, aDescriptor) {                                                                    \
    if (Nested) aParent->OwnerCursor()->RequestNestedTransactions();                                                  \
  }                                                                                                                    \
  TzvEngineActions Name::RequiredBeforeActions() { return Before; }                                                    \
  TzvEngineActions Name::RequiredAfterActions() { return After; }                                                      \
  bool Name::WantsNewOnAfterModify() { return WantsNew; }

// Blocking a delete is the one action that runs beforehand and only reads, so it needs no nested
// transaction. The required-target check is the one that wants the new key, because it looks for
// the record now referred to; the other modify actions look for records under the old key.
ZV_RI_ACTION_TRAITS(TzvCascadeDeleteActionEngine, cRiNone, cRiDelete, false, true)
ZV_RI_ACTION_TRAITS(TzvClearDeleteActionEngine, cRiNone, cRiDelete, false, true)
ZV_RI_ACTION_TRAITS(TzvSetDefaultDeleteActionEngine, cRiNone, cRiDelete, false, true)
ZV_RI_ACTION_TRAITS(TzvBlockDeleteActionEngine, cRiDelete, cRiNone, false, false)
ZV_RI_ACTION_TRAITS(TzvCascadeModifyActionEngine, cRiNone, cRiModify, false, true)
ZV_RI_ACTION_TRAITS(TzvClearModifyActionEngine, cRiNone, cRiModify, false, true)
ZV_RI_ACTION_TRAITS(TzvSetDefaultModifyActionEngine, cRiNone, cRiModify, false, true)
ZV_RI_ACTION_TRAITS(TzvBlockModifyActionEngine, cRiNone, cRiModify, false, true)
ZV_RI_ACTION_TRAITS(TzvTargetRequiredActionEngine, cRiNone,
                    (TzvEngineActions{TzvEngineAction::eaRecordInsert, TzvEngineAction::eaRecordModify}), true, true)

#undef ZV_RI_ACTION_TRAITS

TzvResult TzvBlockDeleteActionEngine::Execute(TzvEngineAction aAction, bool aBefore, TzvEngineArgs) {
  CheckCall(aAction, aBefore, TzvEngineAction::eaRecordDelete, true);
  const TzvResult r = FirstInRange();
  // One record in the range is enough to refuse. The delete has not happened yet, so there is
  // nothing to undo and the transaction is not marked.
  if (r == 0) return zvSetMessage(zvrcMasterHasDetails, zvGetErrorString(zvrcMasterHasDetails));
  return r == zvrcEndOfTable ? 0 : r;
}

TzvResult TzvBlockModifyActionEngine::Execute(TzvEngineAction aAction, bool aBefore, TzvEngineArgs) {
  CheckCall(aAction, aBefore, TzvEngineAction::eaRecordModify, false);
  const TzvResult r = FirstInRange();
  if (r == 0) {
    // This check runs after the record was changed, unlike the one for deletes, so the transaction
    // is marked to keep the change from standing.
    MarkTransactionCorrupted();
    return zvSetMessage(zvrcMasterHasDetails, zvGetErrorString(zvrcMasterHasDetails));
  }
  return r == zvrcEndOfTable ? 0 : r;
}

TzvResult TzvTargetRequiredActionEngine::Execute(TzvEngineAction aAction, bool aBefore, TzvEngineArgs) {
  // Both events are accepted, each on the after side only; a before notification fails in either
  // branch.
  if (aAction != TzvEngineAction::eaRecordModify) CheckCall(aAction, aBefore, TzvEngineAction::eaRecordInsert, false);
  else CheckCall(aAction, aBefore, TzvEngineAction::eaRecordModify, false);
  const TzvResult r = FirstInRange();
  // The opposite of the blocking actions: a record in the range is the wanted result, and an empty
  // range is the violation.
  if (r == 0) return 0;
  MarkTransactionCorrupted();
  // Only an empty range means that the master is missing; a lock conflict or a deadline says so itself.
  if (r == zvrcEndOfTable) return zvSetMessage(zvrcMasterMissing, zvGetErrorString(zvrcMasterMissing));
  return r;
}

TzvResult TzvCascadeDeleteActionEngine::Execute(TzvEngineAction aAction, bool aBefore, TzvEngineArgs) {
  CheckCall(aAction, aBefore, TzvEngineAction::eaRecordDelete, false);
  auto* target = Target();
  TzvResult r = 0;
  if (auto* server = dynamic_cast<TzvSqlAbstractCursor*>(target); server != nullptr)
    r = server->sbcDeleteRecords();
  else
    r = target->DeleteRecords();
  // Some records of the range may be gone already when the delete fails, so the transaction is
  // marked whatever the cause.
  if (r != 0) MarkTransactionCorrupted();
  return r;
}

TzvResult TzvClearDeleteActionEngine::Execute(TzvEngineAction aAction, bool aBefore, TzvEngineArgs) {
  // Runs after the delete and turns the key fields of each referring record into NULL, which moves
  // it out of the range of the deleted key.
  CheckCall(aAction, aBefore, TzvEngineAction::eaRecordDelete, false);
  return RewriteRange<EzvClearDeleteActionEngineException>(
      [](TzvBaseSourceEngine* s, void* b) { return s->ClearField(TzvValueUseType::vutRecordDelete, b); });
}

TzvResult TzvSetDefaultDeleteActionEngine::Execute(TzvEngineAction aAction, bool aBefore, TzvEngineArgs) {
  CheckCall(aAction, aBefore, TzvEngineAction::eaRecordDelete, false);
  // The lambda needs the cursor because the default value handler belongs to it and not to the
  // source.
  TzvAbstractCursor* target = Target();
  return RewriteRange<EzvSetDefaultDeleteActionEngineException>([target](TzvBaseSourceEngine* s, void* b) {
    return s->SetFieldToDefault(TzvValueUseType::vutRecordDelete, target, b);
  });
}

TzvResult TzvCascadeModifyActionEngine::Execute(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) {
  CheckCall(aAction, aBefore, TzvEngineAction::eaRecordModify, false);
  // The range still belongs to the old key while the values come from the new record. When a key
  // changes from 5 to 9, the records in 5 to 5 are rewritten to 9 and so leave the range.
  const void* newRecord = RiArgPointer(aArgs, 0);
  return RewriteRange<EzvCascadeModifyActionEngineException>([newRecord](TzvBaseSourceEngine* s, void* b) {
    return s->SetValueTo(TzvValueUseType::vutRecordModify, b, newRecord, nullptr);
  });
}

TzvResult TzvClearModifyActionEngine::Execute(TzvEngineAction aAction, bool aBefore, TzvEngineArgs) {
  // Reached only when the key really changed, since Notify returns early for equal keys; a
  // modification of other fields does not clear anything.
  CheckCall(aAction, aBefore, TzvEngineAction::eaRecordModify, false);
  return RewriteRange<EzvClearModifyActionEngineException>(
      [](TzvBaseSourceEngine* s, void* b) { return s->ClearField(TzvValueUseType::vutRecordModify, b); });
}

TzvResult TzvSetDefaultModifyActionEngine::Execute(TzvEngineAction aAction, bool aBefore, TzvEngineArgs) {
  CheckCall(aAction, aBefore, TzvEngineAction::eaRecordModify, false);
  // Same steps as for a delete, on the range of the old key. A default equal to that old key keeps
  // the records in the range and makes RewriteRange throw.
  TzvAbstractCursor* target = Target();
  return RewriteRange<EzvSetDefaultModifyActionEngineException>([target](TzvBaseSourceEngine* s, void* b) {
    return s->SetFieldToDefault(TzvValueUseType::vutRecordModify, target, b);
  });
}

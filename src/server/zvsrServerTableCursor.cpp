#include "zvsrServerTableCursor.h"

#include <cassert>
#include <cstring>
#include <utility>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdTableDescriptor.h"
#include "zvsrIndexEngine.h"
#include "zvsrIndicesEngine.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerFolder.h"
#include "zvsdRefIntegrityDescriptor.h"
#include "zvsdSession.h"
#include "zvsrBlobHandlerBase.h"
#include "zvsrBlobHandlerPassthrough.h"
#include "zvsrEngineInterfaces.h"
#include "zvsrRequestDeadline.h"

ZV_DEFINE_CLASSINFO(TzvServerTableCursor, TzvClassInfo, (u"TzvServerTableCursor", &TzvServerBaseCursor::zvClassInfo));

namespace {

constexpr TzvResult zvrcCacheTableNotCacheable = 10756;

// Position results that positioning after an index switch may give up on (porTry).
bool Forgivable(TzvResult aResult) noexcept {
  return aResult == zvrcNoCurrentRecord || aResult == zvrcRecordDeleted || aResult == zvrcBeginningOfTable ||
         aResult == zvrcEndOfTable;
}

bool IsLockError(TzvResult aResult) noexcept {
  return (aResult >= 10240 && aResult <= 10495) || aResult == zvrcTimeout;
}

bool IsCacheTable(TzvServerBaseTable* aTable) {
  return aTable != nullptr && aTable->TableDescriptor() != nullptr &&
         aTable->TableDescriptor()->CachingState() == TzvTableCachingState::tcsIsCache;
}

} // namespace

TzvRefNr zvCursorSelfRefNr(TzvHandle aHandle) noexcept {
  return static_cast<TzvRefNr>((static_cast<uint64_t>(0x7FFFFFFFu) << 32) | aHandle);
}

// ---- key fields source ---------------------------------------------------------------------------------------------

IzvFieldsSource* TzvKeyFieldsSource::Current() const {
  return kfsOwner->KeyEngine();
}

bool TzvKeyFieldsSource::GetFieldForFilter(int32_t aField, const TzvString& aName, const void* aData,
                                           TzvFieldType& aType, int32_t& aSize, bool& aIsNull, const void*& aValue,
                                           uint16_t& aCodePage) {
  IzvFieldsSource* s = Current();
  return s != nullptr && s->GetFieldForFilter(aField, aName, aData, aType, aSize, aIsNull, aValue, aCodePage);
}

TzvVariant TzvKeyFieldsSource::GetFieldAsVariant(const void* aBuffer, int32_t aField) {
  IzvFieldsSource* s = Current();
  return s != nullptr ? s->GetFieldAsVariant(aBuffer, aField) : TzvVariant();
}

bool TzvKeyFieldsSource::BlobsSupported() {
  IzvFieldsSource* s = Current();
  return s != nullptr && s->BlobsSupported();
}

int32_t TzvKeyFieldsSource::GetFieldFromName(const TzvString& aFieldName) {
  IzvFieldsSource* s = Current();
  return s != nullptr ? s->GetFieldFromName(aFieldName) : -1;
}

int32_t TzvKeyFieldsSource::GetFieldCount() {
  IzvFieldsSource* s = Current();
  return s != nullptr ? s->GetFieldCount() : 0;
}

IzvFieldDescriptor* TzvKeyFieldsSource::GetFieldDescriptor(int32_t aIndex) {
  IzvFieldsSource* s = Current();
  return s != nullptr ? s->GetFieldDescriptor(aIndex) : nullptr;
}

TzvObject* TzvKeyFieldsSource::GetCursor() {
  return kfsOwner;
}

int32_t TzvKeyFieldsSource::GetFieldsOffset() {
  IzvFieldsSource* s = Current();
  return s != nullptr ? s->GetFieldsOffset() : 0;
}

// ---- creation and destruction --------------------------------------------------------------------------------------

TzvOpenMode TzvServerTableCursor::stcEffectiveOpenMode(TzvServerBaseTable* aTable, TzvOpenMode aOpenMode) noexcept {
  if (aTable != nullptr && aTable->Root() != nullptr && aTable->Root()->OpenMode() == TzvOpenMode::omReadOnly)
    return TzvOpenMode::omReadOnly;
  return aOpenMode;
}

TzvServerTableCursor::TzvServerTableCursor(TzvAbstractDatabase* aDatabase, TzvServerBaseTable* aTable,
                                           uint32_t aTimeout, TzvOpenMode aOpenMode, TzvShareMode aShareMode,
                                           const TzvString& aIndexName, int32_t aIndexID, bool aBlobCache,
                                           bool aInternal, TzvServerTableCursor* aCopiedFrom)
    : TzvServerBaseCursor(aDatabase, aTimeout, stcEffectiveOpenMode(aTable, aOpenMode), IsCacheTable(aTable)),
      stcTable(aTable), stcShareMode(aShareMode), stcOpenIndexName(aIndexName), stcOpenIndexID(aIndexID),
      stcBlobCache(aBlobCache), stcInternal(aInternal) {
  sbcCopiedFrom = aCopiedFrom;
  if (aInternal) {
    BeginIgnoreSecurity();
    stcIgnoringSecurity = true;
  }
  stcSelfRefNr = zvCursorSelfRefNr(PersistentHandle());
  zvInstallTableCursorStartWith();
}

// The steps that reach the table run here, after every constructor, so that a failure frees the cursor through the
// normal path and the descendants' virtuals are in place.
void TzvServerTableCursor::AfterConstruction() {
  // The cursor copied is asked only while the copy is made: it may go before the copy.
  struct TzvForgetCopied {
    TzvServerBaseCursor*& From;
    ~TzvForgetCopied() { From = nullptr; }
  } forget{sbcCopiedFrom};
  if (stcTable == nullptr || stcTable->TableDescriptor() == nullptr)
    throw EzvServerException(zvrcInvalidHandle, u"A table cursor needs an open table");
  TzvBaseTableDescriptor* descriptor = stcTable->TableDescriptor();
  sbcSessionPrivate = stcTable->Root() != nullptr && stcTable->Root()->TableScope() == TzvTableScope::tsTempUnnamed;
  const bool isCache = IsCache();
  if (descriptor->IsCacheable(acCacheableInfo,
                              isCache ? TzvTableCachingState::tcsIsCache : TzvTableCachingState::tcsCacheable, false))
    acStates.Include(TzvAbstractCursorState::acsIsCacheable);
  else if (isCache)
    throw EzvServerException(zvrcCacheTableNotCacheable, u"Cache Table is not Cacheable");

  const bool nlsChanged = (stcTable->IndicesEngine() != nullptr && stcTable->IndicesEngine()->NLSVersionChanged()) ||
                          (stcTable->InternalIndicesEngine() != nullptr &&
                           stcTable->InternalIndicesEngine()->NLSVersionChanged());
  if (nlsChanged)
    SetReadOnly(zvrcHigherTableLevel, u"Table contains one or more indices where NLS version of stored keys differs "
                                      u"from current NLS version. Table must be packed to enable write access");

  TzvServerBaseCursor::AfterConstruction();
  sbcRecordBuffer = RecordBufferAlloc();

  stcCreateBlobHandler();
  if (!isCache) {
    stcFulltextEngine = TzvBaseFulltextCursorEngine::CreateFor(stcTable->FulltextEngine(), this);
    stcRefIntEngine = TzvBaseRefIntegrityEngine::CreateFor(GetRefIntegrityDescriptor(descriptor), this);
  }
  stcAddToTable();

  // An index the caller named (by name or by a number of 0 or more) must exist; only the default index falls back
  // to no index when it cannot be used.
  const int32_t defaultIndex = stcDefaultIndex();
  if (!stcOpenIndexName.empty() || stcOpenIndexID >= 0) {
    const TzvResult result = sbcSwitchToIndex(stcOpenIndexName, stcOpenIndexID, TzvPosnOnRec::porFalse);
    if (result != 0) {
      TzvResult code = 0;
      TzvString message;
      GetLastConvertedException(code, message);
      if (code == result && !message.empty()) throw EzvServerException(result, message);
      throw EzvServerException(result);
    }
  } else if (sbcSwitchToIndex(TzvString(), defaultIndex, TzvPosnOnRec::porFalse) != 0) {
    sbcSwitchToIndex(TzvString(), -1, TzvPosnOnRec::porFalse);
  }
  if (stcIndexPath == nullptr) sbcSwitchToIndex(TzvString(), -1, TzvPosnOnRec::porFalse);
  stcCreatePrivatePaths();
  sbcSetToBegin();
}

void TzvServerTableCursor::stcCreatePrivatePaths() {
  auto make = [](TzvBaseIndexEngine* aEngine, TzvPrivatePath& aTarget) {
    if (aEngine == nullptr) return;
    aTarget.Engine = aEngine;
    aTarget.Path = aEngine->CreateIndexPath();
  };
  if (TzvBaseIndicesEngine* indices = stcTable->IndicesEngine(); indices != nullptr) {
    make(indices->SeqIndexEngine(), stcSeqAccessIndex);
    if (acCacheableInfo != nullptr && acCacheableInfo->ciModifyLSNIndex >= 0 &&
        acCacheableInfo->ciModifyLSNIndex < indices->IndexCount())
      make(indices->biseGetIndex(acCacheableInfo->ciModifyLSNIndex), stcLSNIndex);
    make(indices->SeqIndexEngine(), stcRefNrIndex);
  }
  TzvBaseIndicesEngine* internal = stcTable->InternalIndicesEngine();
  if (internal != nullptr && !IsCache() && acCacheableInfo != nullptr) {
    for (auto [number, target] : {std::pair{acCacheableInfo->ciGraveyardLSNIndex, &stcGraveyardLSNIndex},
                                  std::pair{acCacheableInfo->ciGraveyardRefNrIndex, &stcGraveyardRefNrIndex}})
      if (number >= 0 && number < internal->IndexCount()) make(internal->biseGetIndex(number), *target);
  }
}

void TzvServerTableCursor::stcFreePrivatePaths() noexcept {
  for (TzvPrivatePath* p : {&stcSeqAccessIndex, &stcLSNIndex, &stcRefNrIndex, &stcGraveyardLSNIndex,
                            &stcGraveyardRefNrIndex}) {
    zvFreeAndNil(p->Path);
    p->Engine = nullptr;
  }
  stcFreeLeftIndex();
}

void TzvServerTableCursor::stcFreeLeftIndex() noexcept {
  TzvLeftIndex& left = stcLeftIndex;
  if (!left.Held) return;
  if (TzvBaseKeyEngine* keys = left.Engine != nullptr ? left.Engine->KeyEngine() : nullptr; keys != nullptr)
    for (PzvKeyBuffer* key : {&left.KeyBuffer, &left.RangeStartKey, &left.RangeEndKey, &left.ConfirmKey})
      if (*key != nullptr) keys->FreeKey(*key);
  zvFreeAndNil(left.Path);
  zvFreeAndNil(left.ChangePath);
  left = TzvLeftIndex();
}

TzvBaseIndexPath* TzvServerTableCursor::stcTakeLeftPath(TzvBaseIndexEngine* aEngine) noexcept {
  TzvLeftIndex& left = stcLeftIndex;
  if (!left.Held || left.Engine != aEngine || left.Path == nullptr) return nullptr;
  TzvBaseIndexPath* path = left.Path;
  left.Path = nullptr;
  // As a new path: positioned nowhere (the engine's own Clear forgets its leaf as well) and its key cleared.
  path->Clear();
  if (aEngine != nullptr && path->Key != nullptr) aEngine->KeyEngine()->ClearKey(path->Key);
  return path;
}

void TzvServerTableCursor::stcSwapToIndex(TzvBaseIndexEngine* aEngine, TzvBaseIndexPath* aPath) {
  zvFreeAndNil(stcSavePath);
  zvFreeAndNil(stcTempPath);
  if (stcIndexPath != nullptr && stcIndexEngine == aEngine) {
    // The same index again: the new path takes the old one's place, the keys stay and the left index with them.
    zvFreeAndNil(stcIndexPath);
  } else {
    TzvLeftIndex back;
    if (stcLeftIndex.Held && stcLeftIndex.Engine == aEngine) {
      back = stcLeftIndex;
      stcLeftIndex = TzvLeftIndex();
    } else {
      stcFreeLeftIndex();
    }
    if (stcIndexPath != nullptr) {
      stcLeftIndex = {true,         stcIndexEngine,      stcIndexPath,      stcChangePath,
                      stcKeyBuffer, stcRangeStart.riKey, stcRangeEnd.riKey, stcConfirmKey};
    } else {
      stcFreeKeys(KeyEngine());
      zvFreeAndNil(stcChangePath);
    }
    stcChangePath = back.ChangePath;
    stcKeyBuffer = back.KeyBuffer;
    stcRangeStart.riKey = back.RangeStartKey;
    stcRangeEnd.riKey = back.RangeEndKey;
    stcConfirmKey = back.ConfirmKey;
    zvFreeAndNil(back.Path);
  }
  stcIndexEngine = aEngine;
  stcIndexPath = aPath;
  // The keys as new ones: cleared, or made where the index had none yet.
  if (TzvBaseKeyEngine* keys = KeyEngine(); keys != nullptr) {
    for (PzvKeyBuffer* key : {&stcKeyBuffer, &stcRangeStart.riKey, &stcRangeEnd.riKey}) {
      if (*key != nullptr)
        keys->ClearKey(*key);
      else
        *key = keys->AllocKey();
    }
    if (stcConfirmKey != nullptr) keys->ClearKey(stcConfirmKey);
  }
}

TzvServerTableCursor::~TzvServerTableCursor() {
  assert(stcInUseCount == 0);
  // The copies parked in this cursor's dock go before it (and before the table, which it may take with it).
  if (stcOwnDock) {
    TzvServerTableCursor* parked = stcOwnDock->fParked.exchange(TzvCursorDock::Closed(), std::memory_order_acq_rel);
    if (parked != nullptr && parked != TzvCursorDock::Closed()) stcDestroyParked(parked);
  }
  if (stcTable != nullptr && stcInTable) stcTable->Locks().ClearAllLocks(this);
  stcRemoveFromTransLink();
  stcFreeKeys(KeyEngine());
  zvFreeAndNil(stcIndexPath);
  zvFreeAndNil(stcSavePath);
  zvFreeAndNil(stcTempPath);
  zvFreeAndNil(stcChangePath);
  if (sbcRecordBuffer != nullptr) RecordBufferFree(sbcRecordBuffer);
  sbcRecordBuffer = nullptr;
  if (sbcRecordBuffer2 != nullptr) RecordBufferFree(sbcRecordBuffer2);
  sbcRecordBuffer2 = nullptr;
  stcFreePrivatePaths();
  stcRemoveFromTable();
  stcFreeEngines();
  if (stcIgnoringSecurity) EndIgnoreSecurity();
}

void TzvServerTableCursor::stcFreeEngines() noexcept {
  // Nothing is made after this (a cursor going or parked); a revived one takes the kind its first life chose.
  stcBlobHandlerKind = TzvBlobHandlerKind::bhkNull;
  if (stcBlobHandler != nullptr) {
    TzvBaseBlobHandler* handler = stcBlobHandler;
    stcBlobHandler = nullptr;
    handler->Free();
  }
  zvFreeAndNil(stcFulltextEngine);
  zvFreeAndNil(stcRefIntEngine);
}

void TzvServerTableCursor::PrepareDestroy() {
  TzvServerBaseCursor::PrepareDestroy();
  stcFreeEngines();
}

int32_t TzvServerTableCursor::CreateInstanceFor(const TzvString& aName, const TzvGuid& aClassID, IzvInterface* aOuter,
                                                TzvInterfaceID aInterfaceID, TzvRef<IzvInterface>& aInterface) {
  const size_t dot = aName.find(u'.');
  const TzvString head = aName.substr(0, dot);
  if (stcTable != nullptr && zvSameTextAscii(head, u"<Table>")) {
    TzvString rest = dot == TzvString::npos ? TzvString() : aName.substr(dot + 1);
    if (rest.empty()) rest = u"<Self>";
    return stcTable->CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
  }
  return TzvServerBaseCursor::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
}

TzvResult TzvServerTableCursor::esoOptionGetParent(const TzvString& aName, TzvString& aValue) {
  if (stcTable != nullptr) {
    const TzvResult result = stcTable->esoOptionGetEffective(aName, aValue);
    if (result != zvrcObjectNotFound) return result;
  }
  return TzvServerBaseCursor::esoOptionGetParent(aName, aValue);
}

TzvResult TzvServerTableCursor::esoOptionListParent(TzvStringList& aList) {
  TzvResult result = stcTable != nullptr ? stcTable->esoOptionList(aList) : 0;
  TzvStringList parents;
  const TzvResult inherited = TzvServerBaseCursor::esoOptionListParent(parents);
  const TzvResult merged = esoOptionListMerge(aList, parents);
  if (result == 0) result = inherited;
  if (result == 0) result = merged;
  return result;
}

TzvResult TzvServerTableCursor::NotifyExtenders(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) {
  // Without a referential engine and an extender for the action nobody hears it: no frame for the engine's call.
  if (stcRefIntEngine == nullptr && !ExtendersActions().Contains(aAction)) return 0;
  auto refInt = [this, aAction, aBefore, aArgs]() __attribute__((noinline)) -> TzvResult {
    TzvResult result = 0;
    zvLockTimeout();
    try {
      result = stcRefIntEngine->Notify(aAction, aBefore, aArgs);
    } catch (const Exception&) {
      result = asoConvertException(std::current_exception());
    } catch (...) {
      zvUnlockTimeout();
      throw;
    }
    zvUnlockTimeout();
    return result;
  };
  if (stcRefIntEngine != nullptr) {
    if (const TzvResult result = refInt(); result != 0) return result;
  }
  if (stcCopyTarget && (aAction == TzvEngineAction::eaRecordInsert || aAction == TzvEngineAction::eaRecordModify ||
                        aAction == TzvEngineAction::eaRecordDelete))
    return 0;
  return TzvServerBaseCursor::NotifyExtenders(aAction, aBefore, aArgs);
}

TzvLSN TzvServerTableCursor::stcGetCurrentLSN() {
  TzvBaseTransaction* trans = ActiveTrans();
  if (trans == nullptr || stcTable == nullptr) return 0;
  return stcTable->sbtCurrentLSN(trans);
}

void TzvServerTableCursor::stcAddToTable() {
  stcTable->sbtLinkCursor(this);
  stcInTable = true;
  // The root table counts the cursors of its whole tree (and leaves the inactive list with the first).
  TzvServerRootTable* root = stcTable->Root();
  if (root == nullptr) return;
  if (root != stcTable) {
    TzvPadlockGuard guard(root->sbtCursorsPadlock);
    root->srtCursorOpened();
  } else {
    root->srtCursorOpened();
  }
}

void TzvServerTableCursor::stcRemoveFromTable() {
  if (!stcInTable || stcTable == nullptr) return;
  TzvServerBaseTable* table = stcTable;
  TzvServerRootTable* root = table->Root();
  table->sbtLockIsInactive.fetch_add(1);
  table->sbtUnlinkCursor(this);
  stcInTable = false;
  stcTable = nullptr;
  if (root != nullptr) {
    if (root != table) {
      TzvPadlockGuard guard(root->sbtCursorsPadlock);
      root->srtCursorClosed();
    } else {
      root->srtCursorClosed();
    }
  }
  // The last cursor of an unnamed temporary table frees the table: nothing else can reach it. The table is judged
  // while this cursor still holds it (one hold), and once more as it leaves the folder's unnamed list; only the
  // thread that takes it off the list frees it. While the tree still counts a cursor, that cursor is linked (or is
  // leaving, and judges the table itself after its own count): the table is in use, no need to ask.
  bool unused = false;
  try {
    unused = root != nullptr && root->TableScope() == TzvTableScope::tsTempUnnamed && !root->Destroying() &&
             root->srtCursorCount.load() == 0 && root->srtIsInactive(true, false, root == table ? 1 : 0);
  } catch (...) {
    unused = false;
  }
  table->sbtLockIsInactive.fetch_sub(1);
  if (!unused) return;
  TzvServerFolder* folder = root->srtFolder();
  if (folder == nullptr) return;
  if (folder->sfUnnamedTakeIfInactive(root)) root->Free();
}

void TzvServerTableCursor::stcFreeKeys(TzvBaseKeyEngine* aKeyEngine) noexcept {
  if (aKeyEngine == nullptr) {
    stcKeyBuffer = stcConfirmKey = nullptr;
    stcRangeStart.riKey = stcRangeEnd.riKey = nullptr;
    return;
  }
  if (stcKeyBuffer != nullptr) aKeyEngine->FreeKey(stcKeyBuffer);
  if (stcConfirmKey != nullptr) aKeyEngine->FreeKey(stcConfirmKey);
  if (stcRangeStart.riKey != nullptr) aKeyEngine->FreeKey(stcRangeStart.riKey);
  if (stcRangeEnd.riKey != nullptr) aKeyEngine->FreeKey(stcRangeEnd.riKey);
  stcKeyBuffer = stcConfirmKey = nullptr;
  stcRangeStart.riKey = stcRangeEnd.riKey = nullptr;
}

int32_t TzvServerTableCursor::stcDefaultIndex() const {
  if (stcTable->IndicesEngine() == nullptr) return -1;
  auto* main = dynamic_cast<TzvMainIndicesDescriptor*>(stcTable->IndicesEngine()->Descriptor());
  return main != nullptr ? main->DefaultIndex() : -1;
}

// ---- descriptors and names -----------------------------------------------------------------------------------------

TzvDataDictionary* TzvServerTableCursor::acGet_Dictionary() {
  return stcTable != nullptr && stcTable->Root() != nullptr ? stcTable->Root()->Dictionary() : nullptr;
}

TzvBaseTableDescriptor* TzvServerTableCursor::acGetTableDescriptor() {
  return stcTable != nullptr ? stcTable->TableDescriptor() : nullptr;
}

TzvString TzvServerTableCursor::acGetFullName() {
  return stcTable != nullptr ? stcTable->FullName() : TzvString();
}

bool TzvServerTableCursor::IsSystemTable() {
  return stcTable != nullptr && stcTable->FullNameFirstUnit() == u'$';
}

TzvString TzvServerTableCursor::acGetAliasName() {
  auto* database = dynamic_cast<TzvSqlAbstractDatabase*>(acDatabase);
  return database != nullptr ? database->sadGetAlias() : TzvString();
}

TzvString TzvServerTableCursor::sbcGetRootName() {
  return stcTable != nullptr && stcTable->Root() != nullptr ? stcTable->Root()->Name() : TzvString();
}

void TzvServerTableCursor::WriteInfo(IzvExceptionDataContainer* aContainer) {
  TzvServerBaseCursor::WriteInfo(aContainer);
  if (aContainer == nullptr) return;
  aContainer->AddObjectValue(u"Table", stcTable);
  static const char16_t* const kShareModes[] = {u"smExclusive", u"smShared", u"smShareRead"};
  aContainer->AddStringValue(u"TableShareMode", kShareModes[static_cast<size_t>(stcShareMode) % 3]);
  if (stcIndexPath != nullptr)
    aContainer->AddObjectValue(u"IndexPath", stcIndexPath);
  else
    aContainer->AddObjectValue(u"IndexEngine", stcIndexEngine);
  TzvRef<IzvExceptionDataContainer> range = aContainer->AddContainer(u"Range");
  const std::pair<const char16_t*, const TzvRangeInfo*> bounds[] = {{u"Start", &stcRangeStart}, {u"End", &stcRangeEnd}};
  for (const auto& [name, bound] : bounds) {
    TzvRef<IzvExceptionDataContainer> node = range->AddContainer(name);
    node->AddBooleanValue(u"Valid", bound->riValid);
    node->AddIntegerValue(u"FieldCount", bound->riFieldCount);
    node->AddIntegerValue(u"Partitial", bound->riPartitial);
    node->AddBooleanValue(u"Exclusive", bound->riExclusive);
    if (bound->riKey != nullptr && KeyEngine() != nullptr)
      KeyEngine()->KeyAsExceptionData(bound->riKey, node->AddContainer(u"Key").Get());
  }
}

// ---- index ---------------------------------------------------------------------------------------------------------

TzvResult TzvServerTableCursor::sbcSwitchToIndex(const TzvString& aIndexName, int32_t aIndexID,
                                                 TzvPosnOnRec aPosnOnRec) {
  TzvBaseIndicesEngine* indices = stcTable->IndicesEngine();
  TzvBaseIndexEngine* engine = nullptr;
  if (indices != nullptr) {
    int32_t number = aIndexID;
    if (!aIndexName.empty()) {
      number = indices->Descriptor() != nullptr ? indices->Descriptor()->GetIndexFromName(aIndexName) : -1;
      if (number < 0) return zvrcIndexNotFound;
    } else if (number < -1 || number >= indices->IndexCount()) {
      return zvrcIndexNotFound;
    }
    if (number >= 0) engine = indices->biseGetIndex(number);
  } else if (!aIndexName.empty() || (aIndexID != -1 && aIndexID != 0)) {
    return zvrcIndexNotFound;
  }
  if (engine != nullptr && engine->NLSVersionChanged())
    return zvSetMessage(zvrcHigherTableLevel, u"Current NLS version differs from NLS version of stored keys. Table "
                                              u"must be packed before index can be used");

  bool position = aPosnOnRec != TzvPosnOnRec::porFalse;
  if (position) {
    TzvResult read = stcIndexPath != nullptr ? sbcRecordGet(TzvLockType::zvltNoLock, sbcRecordBuffer)
                                             : zvrcNoCurrentRecord;
    if (read != 0 && !IsLockError(read)) read = zvrcNoCurrentRecord;
    if (read != 0) {
      if (aPosnOnRec != TzvPosnOnRec::porTry || !Forgivable(read)) {
        sbcKeyFilterDeactivate(0);
        return read;
      }
      position = false;
    }
  }

  TzvBaseIndexPath* path = stcTakeLeftPath(engine);
  if (path == nullptr) path = engine != nullptr ? engine->CreateIndexPath() : new TzvBaseIndexPath(nullptr);
  TzvResult result = 0;
  try {
    if (position) {
      result = path->SetToRecord(sbcRecordBuffer, stcIndexPath->RefNr);
      if (result == 1) result = zvrcNoCurrentRecord;
      if (result == 0 && engine != nullptr) {
        result = sbcBeginContentLock(false, false, false);
        if (result == 0) {
          try {
            engine->ValidateIndexPath(ActiveTrans(), path);
            result = path->CheckCurrentState();
          } catch (...) {
            sbcEndContentLock();
            throw;
          }
          sbcEndContentLock();
        }
      }
      if (aPosnOnRec == TzvPosnOnRec::porTry && Forgivable(result)) {
        path->SetToBof();
        result = 0;
      }
    } else {
      path->SetToBof();
    }
  } catch (...) {
    zvFreeAndNil(path);
    sbcKeyFilterDeactivate(0);
    throw;
  }
  sbcKeyFilterDeactivate(0);
  if (result != 0) {
    zvFreeAndNil(path);
    return result;
  }

  stcSwapToIndex(engine, path);
  stcRangeStart.riValid = false;
  stcRangeEnd.riValid = false;
  return 0;
}

TzvResult TzvServerTableCursor::sbcGetIndexID(int32_t& aIndexID) {
  aIndexID = stcIndexEngine != nullptr ? stcIndexEngine->IndexNumber() : -1;
  return 0;
}

TzvResult TzvServerTableCursor::sbcGetKeyLength(uint32_t& aLength) {
  TzvBaseKeyEngine* keys = KeyEngine();
  aLength = keys != nullptr ? keys->KeyLength() : 0;
  return keys != nullptr ? 0 : zvrcNoAssociatedIndex;
}

// ---- duplication ---------------------------------------------------------------------------------------------------

// The copy is a new cursor on the same table object, database and index, at the same position with the same range
// and an equivalent filter. A server database opens it as any cursor; a result table, which has no name to be opened
// by, and other databases (test doubles) get it made directly over the table object (a result table's copy ignores
// security as its first cursor does).
TzvResult TzvServerTableCursor::sbcDuplicate(TzvOpenMode aOpenMode, TzvAbstractCursor*& aNewCursor, bool aForceWrite) {
  aNewCursor = nullptr;
  if (!aForceWrite && sbcOpenMode == TzvOpenMode::omReadOnly) aOpenMode = TzvOpenMode::omReadOnly;
  int32_t indexID = -1;
  sbcGetIndexID(indexID);
  TzvServerTableCursor* copy = nullptr;
  try {
    TzvResult result = 0;
    // An unnamed table (a result table) is never opened through the database: no cast for its copies.
    auto* database = IsUnnamed ? nullptr : dynamic_cast<TzvServerDatabase*>(acDatabase);
    if (database != nullptr) {
      // Through the database, as any open: the table's own password, shared and ignoring exclusive use.
      TzvServerRootTable* root = stcTable->Root();
      TzvAbstractCursor* opened = nullptr;
      result = database->sdCursorOpen(opened, stcTable->FullName(), root->ExtractPassword(), root->ForServer(),
                                      aOpenMode, TzvShareMode::smShared, true, atoTimeout, TzvString(), indexID,
                                      false, IsCache());
      copy = dynamic_cast<TzvServerTableCursor*>(opened);
      if (result == 0 && copy == nullptr) {
        if (opened != nullptr) opened->Free();
        return zvrcInvalidHandle;
      }
      if (result != 0) return result;
    } else {
      copy = zvCreateServerObject<TzvServerTableCursor>(acDatabase, stcTable, atoTimeout, aOpenMode,
                                                        TzvShareMode::smShared, TzvString(), indexID, false,
                                                        IsUnnamed, this);
      copy->IsUnnamed = IsUnnamed;
    }
    int32_t copyIndex = -1;
    copy->sbcGetIndexID(copyIndex);
    if (copyIndex != indexID) result = copy->sbcSwitchToIndex(TzvString(), indexID, TzvPosnOnRec::porFalse);
    if (result == 0) copy->stcTakePositionFrom(this);
    if (result != 0) {
      copy->Free();
      return result;
    }
  } catch (const Exception&) {
    if (copy != nullptr) {
      try {
        copy->Free();
      } catch (...) {
      }
    }
    return asoConvertException(std::current_exception());
  }
  aNewCursor = copy;
  return 0;
}

void TzvServerTableCursor::stcTakePositionFrom(TzvServerTableCursor* aFrom, bool aAtBegin) {
  if (aAtBegin)
    stcIndexPath->SetToBof();
  else
    stcIndexPath->Assign(aFrom->stcIndexPath);
  const std::pair<TzvRangeInfo*, const TzvRangeInfo*> bounds[] = {{&stcRangeStart, &aFrom->stcRangeStart},
                                                                   {&stcRangeEnd, &aFrom->stcRangeEnd}};
  TzvBaseKeyEngine* keys = aFrom->KeyEngine();
  for (const auto& [target, source] : bounds) {
    target->riFieldCount = source->riFieldCount;
    target->riPartitial = source->riPartitial;
    target->riExclusive = source->riExclusive;
    target->riValid = source->riValid;
    if (keys != nullptr && target->riKey != nullptr) {
      if (source->riValid)
        keys->CopyKey(source->riKey, target->riKey);
      else
        keys->ClearKey(target->riKey);
    }
  }
  if (aFrom->sbcFilter != nullptr) {
    TzvFilterID id = 0;
    sbcFilterAddCustom(aFrom->sbcFilter->Duplicate(this), id, false);
  }
}

// ---- the dock of closed copies -------------------------------------------------------------------------------------

// A kept result hands the client a copy of its cursor per execution, and the client closes it before the next one:
// constructing and destroying that copy was a sixth of a point select. The closed copy ends its life for everyone
// who could see it, by the same steps a destruction takes (BeforeDestruction: the engine's count, eaDestroy and
// eaChildDestroy, the handle refused, the lifetime monitor dead, PrepareDestroy freeing filters, task and engines;
// then the destructors' steps outside the object: record locks, the transaction link, the table's list, the
// session's time-out batch, extenders, the engine, options). Only the object with what it owns for itself (record
// buffer, index paths, keys, the transaction context link, the field handlers' judgement) waits in the dock, out of
// the table's list, marked parked where it keeps its place in the database's list (every walker there passes over
// it: TzvAbstractCursor::Parked), and with its handle refused by its destroying mark, so no lookup, list walk or
// count meets it. The next copy begins a new life with it by the steps a construction takes, under the same handle:
// the handle's slot stays the object's while it is parked (no other object of any session is issued it) and is given
// up when the object is destroyed (the dock's close with the kept result, the statement's close or the session's
// end). A client that executes the statement again can so name the result's cursor before the execution's reply
// comes; between the close and the next execution a request naming it is refused as one naming a closed cursor. A
// copy whose life left anything else behind ends as always.
TzvResult TzvServerTableCursor::stcDuplicateDocked(TzvAbstractCursor*& aNewCursor) {
  aNewCursor = nullptr;
  if (!stcOwnDock) stcOwnDock = std::make_shared<TzvCursorDock>();
  if (TzvServerTableCursor* parked = stcOwnDock->TakeParked(); parked != nullptr) {
    TzvResult result = 0;
    if (parked->stcRevive(this, result)) {
      if (parked->stcDock != stcOwnDock) parked->stcDock = stcOwnDock;
      parked->stcTakeSoleRecordFrom(this);
      aNewCursor = parked;
      return 0;
    }
    if (result != 0) return result;
  }
  TzvAbstractCursor* copy = nullptr;
  const TzvResult result = sbcDuplicate(OpenMode(), copy, true);
  if (result != 0 || copy == nullptr) return result;
  if (typeid(*copy) == typeid(TzvServerTableCursor)) {
    auto* table = static_cast<TzvServerTableCursor*>(copy);
    // At the beginning, as every later life starts (stcRevive).
    table->sbcSetToBegin();
    table->stcDock = stcOwnDock;
    table->stcTakeSoleRecordFrom(this);
    table->stcDockedMarks = {table->sbcIsReadOnly,    table->sbcReadOnlyResult, table->sbcReadOnlyResultMessage,
                             table->acStates,         table->acOptions,         table->sbcInsertOptions,
                             table->sbcFilterTimeout, table->stcBlobHandlerKind};
  }
  aNewCursor = copy;
  return 0;
}

void TzvServerTableCursor::stcTakeSoleRecordFrom(TzvServerTableCursor* aFrom) {
  stcSoleMemo = aFrom->stcSoleMemo;
  stcSoleImageCommitted = aFrom->stcSoleImageCommitted;
  if (!stcSoleImageCommitted) return;
  // The image moves to the copy (one per refill: the source's next copy, or its own first step, reads the record by
  // its number); the copy's earlier capacity goes back for the source's next refill.
  stcSoleImage.swap(aFrom->stcSoleImage);
  aFrom->stcSoleImageCommitted = false;
}

bool TzvServerTableCursor::stcMayPark() const {
  if (typeid(*this) != typeid(TzvServerTableCursor) || Destroying() || asoHasDestroyFlag()) return false;
  if (acDatabase == nullptr || acDatabase->Destroying() || acDatabase->CursorAutoFree()) return false;
  if (stcTable == nullptr || !stcInTable || stcInUseCount != 0 || stcOwnLevel != nullptr || stcLeftIndex.Held)
    return false;
  // Server handlers the next life would have to make again (the client's default-value handler follows from the
  // fields alone and stays), and state the destruction leaves to the destructors.
  if (!sbcNoHandlersNeeded || sbcIsWriteOnly || sbcReadOrgOverride != 0 || sbcOwnRecordBlobReads != 0 ||
      sbcFilterTimeoutLock != 0)
    return false;
  if (stcFulltextEngine != nullptr || stcRefIntEngine != nullptr || stcFulltextBlobs.Active || stcCopyTarget ||
      stcBlobLinkCursor || !acMarkedBlobs.empty() || ascRemoteCursor != nullptr)
    return false;
  if (esoIgnoreSecurity.load() != (stcIgnoringSecurity ? 1 : 0)) return false;
  return const_cast<TzvServerTableCursor*>(this)->sbcGetOnRequestClose() == nullptr;
}

void TzvServerTableCursor::Free() {
  if (!stcDock || !stcMayPark()) {
    TzvServerBaseCursor::Free();
    return;
  }
  stcPark();
}

void TzvServerTableCursor::stcPark() {
  if (asoDestroying.exchange(1, std::memory_order_acq_rel) != 0) return;
  // The handle stays in place, refused as a closed one by the destroying mark until the next life clears it, its slot
  // issued to nobody else meanwhile; the parked object's destruction withdraws it. A client that executes the
  // statement again may so name the next result before the execution's reply comes.
  asoKeepHandle(true);
  // As Destroy: may refuse by raising (the object then stays, as after any refused destruction).
  try {
    BeforeDestruction();
  } catch (...) {
    asoKeepHandle(false);
    throw;
  }
  // The copy keeps its share of the dock while it waits (its next life comes from the same dock; a destruction lets
  // it go).
  TzvCursorDock* dock = stcDock.get();
  // The destructors' steps that reach beyond the object, now.
  TzvServerBaseTable* table = stcTable;
  stcTable->Locks().ClearAllLocks(this);
  stcRemoveFromTransLink();
  stcRemoveFromTable();
  // It keeps its place in the database's cursor list, passed over there from now on as a cursor that is gone.
  acParked.store(true, std::memory_order_release);
  if (TzvAbstractSession* session = Session(); session != nullptr) session->asTimeoutBatchRemove(this);
  esoEndLife();
  RenewLifetimeMonitor();
  // What the life left in the object: read marks, saved paths, the lock failure text.
  zvFreeAndNil(stcSavePath);
  zvFreeAndNil(stcTempPath);
  sbcLockFailureReason.reset();
  stcReadMemo.Valid = false;
  stcEndMemo.RefNr = 0;
  stcForgetSoleRecord();
  sbcRecordBuffer2Valid = false;
  // Into an open, empty dock only: open, the cursor the copy came from lives, and with it the table (it closes the
  // dock before it leaves). The table is set back before the copy can be seen there; a copy that does not park ends
  // without it, as after leaving the table's list (the table may have gone with its last cursor).
  stcTable = table;
  TzvServerTableCursor* empty = nullptr;
  if (dock->fParked.compare_exchange_strong(empty, this, std::memory_order_acq_rel, std::memory_order_acquire)) return;
  stcTable = nullptr;
  stcDestroyParked(this);
}

void TzvServerTableCursor::stcDestroyParked(TzvServerTableCursor* aParked) noexcept {
  // The handle first, as a destruction withdraws it before the destructors run: a lookup that finds it reads the
  // object only under the lookup lock, which the withdrawal waits for.
  aParked->asoReleaseHandle();
  delete aParked;
}

bool TzvServerTableCursor::stcRevive(TzvServerTableCursor* aFrom, TzvResult& aResult) {
  aResult = 0;
  if (stcTable != aFrom->stcTable || stcIndexEngine != aFrom->stcIndexEngine) {
    stcDestroyParked(this);
    return false;
  }
  try {
    // The handle of the last life (left in place at the park), else a new one.
    if (!asoResumeHandle()) asoIssueHandle();
  } catch (...) {
    stcDestroyParked(this);
    return false;
  }
  // From here a live cursor: a failure frees it as any cursor whose construction failed.
  asoDestroying.store(0, std::memory_order_release);
  stcSelfRefNr = zvCursorSelfRefNr(PersistentHandle());
  sbcIsReadOnly = stcDockedMarks.ReadOnly;
  sbcReadOnlyResult = stcDockedMarks.ReadOnlyResult;
  // Mostly the same text (none) life after life: compared before it is copied.
  if (sbcReadOnlyResultMessage != stcDockedMarks.ReadOnlyMessage)
    sbcReadOnlyResultMessage = stcDockedMarks.ReadOnlyMessage;
  acStates = stcDockedMarks.States;
  acStates.Exclude(TzvAbstractCursorState::acsLockedIncDone);
  acOptions = stcDockedMarks.Options;
  sbcInsertOptions = stcDockedMarks.InsertOptions;
  sbcFilterTimeout = stcDockedMarks.FilterTimeout;
  sbcFilterUntil = 0;
  sbcUseNestedTransaction = false;
  IsResultSet = false;
  ResultRolledBack.store(false, std::memory_order_relaxed);
  atoTimeout = aFrom->atoTimeout;
  std::memset(sbcRecordBuffer, 0, static_cast<size_t>(acRecordLength) + 4);
  RecordBufferClear(sbcRecordBuffer);
  // Each private path by name: a list of them built on the stack cost more than the five looks.
  if (stcSeqAccessIndex.Path != nullptr) stcSeqAccessIndex.Path->Clear();
  if (stcLSNIndex.Path != nullptr) stcLSNIndex.Path->Clear();
  if (stcRefNrIndex.Path != nullptr) stcRefNrIndex.Path->Clear();
  if (stcGraveyardLSNIndex.Path != nullptr) stcGraveyardLSNIndex.Path->Clear();
  if (stcGraveyardRefNrIndex.Path != nullptr) stcGraveyardRefNrIndex.Path->Clear();
  // Back among the database's cursors where it kept its place.
  acParked.store(false, std::memory_order_release);
  try {
    stcAddToTable();
    // The engine's count and the extenders, as the construction tells them.
    TzvAbstractCursor::AfterConstruction();
    // The kind the first life chose (stcCreateBlobHandler's answer for the same table); a handler of a kind made
    // with the cursor is made again.
    stcBlobHandlerKind = stcDockedMarks.BlobHandlerKind;
    if (stcBlobHandlerKind != TzvBlobHandlerKind::bhkNull && stcBlobHandlerKind != TzvBlobHandlerKind::bhkPassthrough)
      stcBlobHandler = stcBlobs();
    if (TzvBaseKeyEngine* keys = KeyEngine(); keys != nullptr && stcKeyBuffer != nullptr) keys->ClearKey(stcKeyBuffer);
    // The range and filter of the source; the path at the beginning, where the only taker (the kept result's reply,
    // TzvSqlStatement::WriteExecReply) sets it before the client reads: the source's place is not copied first.
    stcTakePositionFrom(aFrom, true);
  } catch (const Exception&) {
    aResult = asoConvertException(std::current_exception());
    // Freed for good, as any cursor whose construction failed: not back into the dock.
    stcDock.reset();
    try {
      Free();
    } catch (...) {
    }
    if (aResult == 0) aResult = zvrcInvalidHandle;
    return false;
  }
  return true;
}

// ---- LSNs ----------------------------------------------------------------------------------------------------------

bool TzvServerTableCursor::GetNextLSN(TzvLSN& aLSN) {
  TzvBaseTransaction* trans = ActiveTrans();
  if (trans == nullptr || trans->btBufferManager == nullptr) return false;
  aLSN = trans->btBufferManager->NextLSN();
  if (trans->btLSN < aLSN) trans->btLSN = aLSN;
  if (trans->btTransLevelsTail != nullptr && trans->btTransLevelsTail->tlLSN < aLSN)
    trans->btTransLevelsTail->tlLSN = aLSN;
  return true;
}

/*
 * Supplies the common part of index engines, the paths that hold a position in an index, and lazy
 * access to the file header. An engine derives its duplicate rules from the index descriptor, owns
 * its key engine and bookmark handler, and lends both to its paths. A path combines a position,
 * two record numbers, a key buffer and a deleted flag, and can be set from a record, a bookmark or
 * another path of the same engine. Because a path frees its key through the engine, it must be
 * destroyed before the engine.
 */
#include "zvsrIndexEngine.h"

#include <cstring>
#include <typeinfo>

#include "zvllExceptionData.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsrIndicesEngine.h"

TzvClassRegistry* gIndexEngineRegistry = nullptr;

ZV_DEFINE_CLASSINFO(TzvBaseIndexEngine, TzvSubEngineClassInfo,
                    (u"TzvBaseIndexEngine", &TzvBaseSubEngine::zvClassInfo, &gIndexEngineRegistry,
                     &TzvBaseIndexEngine::CheckValidDescriptor));
ZV_DEFINE_CLASSINFO(TzvBaseIndexPath, TzvClassInfo, (u"TzvBaseIndexPath", &TzvPersistent::zvClassInfo));

namespace {

// The bookmark layout (see the key engine unit).
constexpr size_t cBmPosition = 8, cBmKeyValid = 9, cBmDeleted = 10, cBmRefNr = 12;

// WriteInfo indexes this table with the numeric value of Position, so the order has to match
// TzvIndexPathPosition.
constexpr const char16_t* kPositionNames[] = {u"ippUnknown",      u"ippBof",   u"ippOnCrackBefore",
                                              u"ippOnCrackAfter", u"ippOnKey", u"ippEof"};

} // namespace

// ---- index engines -------------------------------------------------------------------------------------------------

TzvBaseIndexEngine::TzvBaseIndexEngine(TzvBaseIndicesEngine* aIndicesEngine, TzvBaseKeyEngine* aKeyEngine,
                                       TzvIndexDescriptor* aIndexDescriptor)
    : TzvBaseSubEngine(aIndexDescriptor->ID(), aIndicesEngine != nullptr ? aIndicesEngine->TableVersion() : 0),
      bieIndicesEngine(aIndicesEngine), bieKeyEngine(aKeyEngine) {
  // The descriptor and the key engine are required, while aIndicesEngine may be null: the table
  // version is then 0, and no index file or record number offset is set here.
  bieIndexNumber = aIndexDescriptor->Number();
  bieIndexName = aIndexDescriptor->Name();
  TzvBaseKeyDescriptor* key = aIndexDescriptor->KeyDescriptor();
  const TzvIndexDups dups = aIndexDescriptor->Dups();
  // Without a key descriptor nothing rules nulls out, so they count as possible.
  const bool nullsPossible = key == nullptr || key->CanContainNulls();
  // idNull allows duplicates only among null keys. If the key cannot contain nulls, no duplicate
  // can arise, so idNull then gives bieDups false and bieDupsNullOnly false, just like idNone.
  // With a nullable key both become true. Any other value except idNone gives bieDups true and
  // bieDupsNullOnly false.
  bieDups = dups != TzvIndexDups::idNone && (dups != TzvIndexDups::idNull || nullsPossible);
  bieDupsNullOnly = dups == TzvIndexDups::idNull && nullsPossible;
  bieKeysAreRefs = dynamic_cast<TzvRefKeyDescriptor*>(key) != nullptr;
  bieMaxFieldCount = bieKeyEngine->MaxFieldCount();
  if (aIndicesEngine != nullptr) {
    bieIndexFile = aIndicesEngine->biseGetFile(aIndexDescriptor->FileNumber());
    bieRefNrOffset = aIndicesEngine->RefNrOffset();
  }
  // Must follow the assignment of bieIndexNumber, which is passed in here.
  bieBookmarkHandler = new TzvBookmarkHandler(bieIndexNumber, bieKeyEngine);
}

TzvBaseIndexEngine::~TzvBaseIndexEngine() {
  // The handler was built on the key engine, so it goes first.
  delete bieBookmarkHandler;
  if (bieKeyEngine != nullptr) bieKeyEngine->Free();
}

TzvBaseIndexEngine* TzvBaseIndexEngine::CreateEngine(TzvBaseIndicesEngine* aIndicesEngine, TzvBaseKeyEngine* aKeyEngine,
                                                     TzvIndexDescriptor* aIndexDescriptor) {
  // Only the class and factory lookup sits inside the try. If it fails, the key engine is freed
  // here, and the caller must not free it again. Once create is called, the key engine passes to
  // the new index engine, whose destructor frees it.
  TFactory create = nullptr;
  try {
    TzvClassRef cls =
        zvsrFindSubEngineClass<EzvBaseIndexEngineException>(&zvClassInfo, aIndexDescriptor->IndexEngine(), u"index");
    create = zvsrSubEngineFactory<EzvBaseIndexEngineException, TFactory>(cls, u"index");
  } catch (...) {
    if (aKeyEngine != nullptr) aKeyEngine->Free();
    throw;
  }
  return create(aIndicesEngine, aKeyEngine, aIndexDescriptor);
}

void TzvBaseIndexEngine::CheckValidBaseFromDescriptor(TzvIndexDescriptor* aDescriptor) {
  // Unlike the heap checks, this one needs a non-null descriptor, since its engine name is read at
  // once.
  zvsrCheckSubEngineDescriptor<EzvBaseIndexEngineException>(&zvClassInfo, aDescriptor->IndexEngine(), u"index",
                                                            aDescriptor);
}

void TzvBaseIndexEngine::CheckValidDescriptor(TzvObject* aDescriptor) {
  auto* descriptor = dynamic_cast<TzvIndexDescriptor*>(aDescriptor);
  // The key descriptor is checked only for an index descriptor that has a parent item. Null,
  // another type or an index descriptor without a parent passes without an exception.
  if (descriptor != nullptr && descriptor->ParentItem() != nullptr)
    TzvBaseKeyEngine::CheckValidBaseFromDescriptor(descriptor->KeyDescriptor());
}

void TzvBaseIndexEngine::WriteInfo(IzvExceptionDataContainer* aContainer) {
  TzvBaseSubEngine::WriteInfo(aContainer);
  if (aContainer == nullptr) return;
  aContainer->AddIntegerValue(u"IndexNumber", bieIndexNumber);
  aContainer->AddStringValue(u"IndexName", bieIndexName);
  aContainer->AddBooleanValue(u"Dups", bieDups);
  aContainer->AddBooleanValue(u"DupsNullOnly", bieDupsNullOnly);
  aContainer->AddBooleanValue(u"KeysAreRefs", bieKeysAreRefs);
  aContainer->AddObjectValue(u"KeyEngine", bieKeyEngine);
}

void TzvBaseIndexEngine::RenumberNodes(TzvBaseTransaction* /*aTrans*/, int32_t /*aNewNumber*/) {}

TzvBaseIndexPath* TzvBaseIndexEngine::CreateIndexPath() {
  return new TzvBaseIndexPath(this);
}

TzvBaseIndexHeaderAccess* TzvBaseIndexEngine::CreateIndexHeaderAccess(TzvBaseTransaction* aTrans, bool aFileMarkDirty,
                                                                      bool aIndexMarkDirty, int32_t aFieldCount,
                                                                      int32_t aPartialLen) {
  // Usable only on an engine that was built with an indices engine, although the constructor also
  // accepts null.
  return bieIndicesEngine->NewIndexHeaderAccess(aTrans, this, aFileMarkDirty, aIndexMarkDirty, aFieldCount,
                                                aPartialLen);
}

TzvBaseBulkBuilder* TzvBaseIndexEngine::CreateBulkBuilder(TzvBaseTransaction* aTrans, std::exception_ptr* aException) {
  return new TzvDefaultIndexBulkBuilder(aTrans, this, aException);
}

TzvResult TzvBaseIndexEngine::GetKeyError(TzvKeyErrorType aErrorType, const void* aKey, TzvRefNr aRefNr) {
  // The error type's numeric value is the index, so the order follows TzvKeyErrorType and a new
  // error type needs an entry here.
  static constexpr const char16_t* kOperations[] = {u"Insert", u"Delete", u"Modify/Delete", u"Modify/Insert",
                                                    u"BulkCreate"};
  const TzvString operation = kOperations[static_cast<size_t>(aErrorType)];
  // A missing index file or key becomes an empty string, so the message keeps all its lines.
  const TzvString file = bieIndexFile != nullptr ? bieIndexFile->fiName() : TzvString();
  const TzvString key = aKey != nullptr ? bieKeyEngine->KeyAsString(aKey) : TzvString();
  const TzvString refNr = zvIntToStr(aRefNr);
  // Each value goes in twice: as a readable line and, through zveCustomInfo, under a field name. A
  // failed insert of record 42, for example, has the lines "Operation: Insert" and "RefNr: 42".
  TzvString text = zvcOrgMessageMarker();
  text += u"\r\nOperation: " + operation + zveCustomInfo(u"Operation", operation);
  text += u"\r\nFile: \"" + file + u"\"" + zveCustomInfo(u"File", file);
  text += u"\r\nIndex: \"" + bieIndexName + u"\"" + zveCustomInfo(u"Index", bieIndexName);
  text += u"\r\nKey: " + key + zveCustomInfo(u"Key", key);
  text += u"\r\nRefNr: " + refNr + zveCustomInfo(u"RefNr", refNr);
  return zvSetMessage(zvrcKeyViolation, text);
}

int64_t TzvBaseIndexEngine::CountRange(TzvBaseTransaction* aTrans, TzvBaseIndexPath* aPath,
                                       const TzvRangeInfo* aRangeStart, const TzvRangeInfo* aRangeEnd,
                                       TzvBaseFilterEngine* aKeyFilter) {
  int64_t count = 0;
  // Counts by visiting, so the cost grows with the number of keys in the range. The callback
  // always asks to continue and therefore never cuts the count short; three calls give 3.
  Iterate(
      aTrans, aPath, nullptr,
      [&count](void*, TzvRefNr, PzvKeyBuffer) {
        ++count;
        return TzvKeyIteratorResult::kirContinue;
      },
      TzvRecordIterator(), nullptr, aRangeStart, aRangeEnd, nullptr, aKeyFilter, false);
  return count;
}

int64_t TzvBaseIndexEngine::SeqAccessLookup(TzvBaseTransaction* /*aTrans*/, TzvRefNr /*aCacheRefNr*/,
                                            TzvBaseIndexPath* /*aPath*/) {
  return 0;
}

uint32_t TzvBaseIndexEngine::bieGetKeyCount(TzvBaseTransaction* aTrans) {
  // The count needs no write, so neither file nor index is marked dirty. The holder is a temporary
  // that lives until the end of the return expression, which keeps the header access available
  // while the count is read.
  return TzvIndexHeaderHolder(CreateIndexHeaderAccess(aTrans, false, false, 0, 0))->GetIndexKeyCount();
}

// ---- paths ---------------------------------------------------------------------------------------------------------

TzvBaseIndexPath::TzvBaseIndexPath(TzvBaseIndexEngine* aIndexEngine)
    : bipIndexEngine(aIndexEngine),
      bipBookmarkHandler(aIndexEngine != nullptr ? aIndexEngine->BookmarkHandler() : zvDefaultBookmarkHandler) {
  // A path without an engine gets no key buffer, which is why the other methods test
  // bipIndexEngine before they touch Key.
  if (bipIndexEngine != nullptr) Key = bipIndexEngine->KeyEngine()->AllocKey();
}

TzvBaseIndexPath::~TzvBaseIndexPath() {
  // Reaches the key engine through the index engine, so both must still exist at this point.
  if (bipIndexEngine != nullptr) bipIndexEngine->KeyEngine()->FreeKey(Key);
}

void TzvBaseIndexPath::Assign(TzvPersistent* aSource) {
  // Without this test, Clear would wipe the source together with the target.
  if (aSource == this) return;
  // A path of this path's own class (the cursor copying its path) is an index path without the type search.
  auto* source = aSource != nullptr && typeid(*aSource) == typeid(*this) ? static_cast<TzvBaseIndexPath*>(aSource)
                                                                         : dynamic_cast<TzvBaseIndexPath*>(aSource);
  // Key buffers come from the engine's key engine, so a key may be copied only between paths of
  // the same engine. Two paths without an engine also match. The test precedes Clear, so a
  // rejected source leaves this path unchanged.
  if (source == nullptr || source->bipIndexEngine != bipIndexEngine)
    throw EzvBaseIndexEngineException(zvrcInvalidParameter, u"Cannot assign a %s to a %s of another index",
                                      {aSource != nullptr ? aSource->ClassName() : TzvString(u"nil"), ClassName()});
  Clear();
  RefNr = source->RefNr;
  CacheRefNr = source->CacheRefNr;
  Position = source->Position;
  KeyValid = source->KeyValid;
  // An invalid key is not copied: the old bytes stay in the buffer, and KeyValid false marks them
  // as meaningless.
  if (KeyValid && bipIndexEngine != nullptr) bipIndexEngine->KeyEngine()->CopyKey(source->Key, Key);
  Deleted = source->Deleted;
}

void TzvBaseIndexPath::WriteInfo(IzvExceptionDataContainer* aContainer) {
  TzvPersistent::WriteInfo(aContainer);
  if (aContainer == nullptr) return;
  aContainer->AddObjectValue(u"IndexEngine", bipIndexEngine);
  aContainer->AddIntegerValue(u"RefNr", RefNr);
  aContainer->AddIntegerValue(u"CacheRefNr", CacheRefNr);
  aContainer->AddBooleanValue(u"KeyValid", KeyValid);
  aContainer->AddStringValue(
      u"Key", KeyValid && bipIndexEngine != nullptr ? bipIndexEngine->KeyEngine()->KeyAsString(Key) : TzvString());
  // There are six names, and the modulo keeps an out-of-range value inside the table: 6 would be
  // shown as ippUnknown.
  aContainer->AddStringValue(u"Position", kPositionNames[static_cast<size_t>(Position) % 6]);
  aContainer->AddBooleanValue(u"Deleted", Deleted);
}

// The key buffer stays allocated with its old bytes; only KeyValid tells whether they count.
void TzvBaseIndexPath::Clear() {
  RefNr = 0;
  CacheRefNr = 0;
  KeyValid = false;
  Position = TzvIndexPathPosition::ippUnknown;
  Deleted = false;
}

void TzvBaseIndexPath::SetToEof() {
  Clear();
  Position = TzvIndexPathPosition::ippEof;
}

void TzvBaseIndexPath::SetToBof() {
  Clear();
  Position = TzvIndexPathPosition::ippBof;
}

void TzvBaseIndexPath::SetToCrackBefore() {
  // From Bof, Eof or an unknown position there is no key to stand beside, so the path stays as it
  // is. Otherwise the record numbers and the key are kept, and only the position and the deleted
  // flag change.
  if (IsOnKey() || IsOnCrack()) {
    Position = TzvIndexPathPosition::ippOnCrackBefore;
    Deleted = false;
  }
}

void TzvBaseIndexPath::SetToCrackAfter() {
  if (IsOnKey() || IsOnCrack()) {
    Position = TzvIndexPathPosition::ippOnCrackAfter;
    Deleted = false;
  }
}

void TzvBaseIndexPath::SetToDeleted() {
  // Works only from a key. The path moves to the crack before it but keeps the key and record
  // numbers, and Deleted makes CheckCurrentState report zvrcRecordDeleted. A later
  // SetToCrackBefore or SetToCrackAfter drops the flag, and the state becomes zvrcNoCurrentRecord.
  if (IsOnKey()) {
    Position = TzvIndexPathPosition::ippOnCrackBefore;
    Deleted = true;
  }
}

TzvResult TzvBaseIndexPath::SetToRecord(const void* aRecord, TzvRefNr aRefNr) {
  Clear();
  TzvResult result = 0;
  if (bipIndexEngine != nullptr) {
    // A null record only marks the key as invalid. The error code set here keeps KeyValid false
    // and is then reset to 0, so a call with a null record and aRefNr 7 succeeds with RefNr 7,
    // ippOnKey and no valid key. The same code returned by BuildKey for a real record remains an
    // error.
    result =
        aRecord != nullptr ? bipIndexEngine->KeyEngine()->BuildKey(aRecord, Key, aRefNr, true) : zvrcInvalidParameter;
    KeyValid = result == 0;
    if (result == zvrcInvalidParameter && aRecord == nullptr) result = 0;
    // A negative offset means that no record number is read from the record. The copy uses memcpy
    // because the field may not be aligned.
    const int32_t offset = bipIndexEngine->RefNrOffset();
    if (aRecord != nullptr && offset >= 0)
      std::memcpy(&CacheRefNr, static_cast<const uint8_t*>(aRecord) + offset, sizeof(CacheRefNr));
  }
  // CacheRefNr may already have been filled from the record, so a failed key build clears the path
  // once more.
  if (result != 0) {
    Clear();
    return result;
  }
  RefNr = aRefNr;
  Position = TzvIndexPathPosition::ippOnKey;
  return 0;
}

TzvResult TzvBaseIndexPath::CheckCurrentState() const {
  // Has to come before the switch: SetToDeleted leaves the position on ippOnCrackBefore, which
  // would otherwise yield zvrcNoCurrentRecord.
  if (Deleted) return zvrcRecordDeleted;
  switch (Position) {
  case TzvIndexPathPosition::ippBof:
    return zvrcBeginningOfTable;
  case TzvIndexPathPosition::ippOnKey:
    return 0;
  case TzvIndexPathPosition::ippEof:
    return zvrcEndOfTable;
  default:
    return zvrcNoCurrentRecord;
  }
}

TzvResult TzvBaseIndexPath::GetBookmark(void* aBookmark, uint32_t aSize, bool aIsCache) {
  if (aBookmark == nullptr || aSize < BookmarkSize()) return zvrcInvalidParameter;
  // A bookmark carries just one of the two record numbers, chosen by aIsCache. SetToBookmark must
  // be called with the same flag, or the number ends up in the other field.
  bipBookmarkHandler->MakeBookmark(aBookmark, Position, aIsCache ? CacheRefNr : RefNr,
                                   KeyValid && bipIndexEngine != nullptr ? Key : nullptr, Deleted);
  return 0;
}

TzvResult TzvBaseIndexPath::CheckBookmark(const void* aBookmark, uint32_t aSize) {
  return bipBookmarkHandler->CheckBookmark(aBookmark, aSize);
}

TzvResult TzvBaseIndexPath::CompareBookmarks(const void* aBookmark1, const void* aBookmark2, uint32_t aSize,
                                             int32_t& aCompResult) {
  return bipBookmarkHandler->CompareBookmarks(aBookmark1, aBookmark2, aCompResult, aSize);
}

TzvResult TzvBaseIndexPath::SetToBookmark(const void* aBookmark, uint32_t aSize, bool aIsCache) {
  // The check comes before any byte is read, and a rejected bookmark leaves the path unchanged.
  if (const TzvResult result = CheckBookmark(aBookmark, aSize); result != 0) return result;
  const auto* b = static_cast<const uint8_t*>(aBookmark);
  const auto position = static_cast<TzvIndexPathPosition>(b[cBmPosition]);
  const bool keyValid = b[cBmKeyValid] != 0;
  const bool deleted = b[cBmDeleted] != 0;
  TzvRefNr value = 0;
  std::memcpy(&value, b + cBmRefNr, sizeof(value));
  const uint8_t* key = b + zvcBookmarkHeaderSize;
  TzvBaseKeyEngine* keyEngine = bipIndexEngine != nullptr ? bipIndexEngine->KeyEngine() : nullptr;
  // The record number is compared with the field that aIsCache selects; the other one plays no
  // part. Without a key engine this shortcut is skipped and the path is always rebuilt.
  if (keyEngine != nullptr && Position == position && (aIsCache ? CacheRefNr : RefNr) == value && Deleted == deleted) {
    // Already there: keep the path (and a concrete path's node trail).
    if (!KeyValid) {
      // The place is the same and only the key was missing, so it is taken over from the bookmark
      // without a reset.
      if (keyValid) {
        keyEngine->CopyKey(key, Key);
        KeyValid = true;
      }
      return 0;
    }
    // A bookmark without a key cannot contradict the path's own key, so the path stays. If both
    // have keys and these differ, the path is rebuilt below even though the record number matches.
    if (!keyValid || keyEngine->CompareKey(Key, key) == 0) return 0;
  }
  // Both record numbers become 0 and only the selected one is restored. A cache bookmark with
  // value 7 leaves CacheRefNr 7 and RefNr 0.
  Clear();
  Position = position;
  if (aIsCache)
    CacheRefNr = value;
  else
    RefNr = value;
  Deleted = deleted;
  KeyValid = keyValid && keyEngine != nullptr;
  if (keyEngine != nullptr) {
    if (keyValid)
      keyEngine->CopyKey(key, Key);
    else
      keyEngine->ClearKey(Key);
  }
  return 0;
}

TzvResult TzvBaseIndexPath::BookmarkAsVariant(const void* aBookmark, uint32_t aSize, TzvKeyValues& aValues) {
  // Cleared before the handler runs, so values from an earlier call do not survive a failure.
  aValues.clear();
  return bipBookmarkHandler->BookmarkAsVariant(aBookmark, aSize, aValues);
}

TzvBaseIndexPath* TzvBaseIndexPath::Duplicate() {
  // Creating the copy through the same engine satisfies the engine test in Assign. The caller owns
  // the result.
  TzvBaseIndexPath* path =
      bipIndexEngine != nullptr ? bipIndexEngine->CreateIndexPath() : new TzvBaseIndexPath(nullptr);
  path->Assign(this);
  return path;
}

// ---- header values -------------------------------------------------------------------------------------------------

TzvBaseIndexHeaderAccess::TzvBaseIndexHeaderAccess(TzvBaseTransaction* aTrans, TzvBaseIndexEngine* aIndex,
                                                   bool aFileMarkDirty, bool aIndexMarkDirty, int32_t aFieldCount,
                                                   int32_t aPartialLen)
    : bhaTrans(aTrans), bhaFileMarkDirty(aFileMarkDirty), bhaIndexMarkDirty(aIndexMarkDirty),
      bhaID(aIndex != nullptr && aIndex->IndicesEngine() != nullptr ? aIndex->IndicesEngine()->ID() : 0),
      bhaIndex(aIndex), bhaFieldCount(aFieldCount), bhaPartialLen(aPartialLen) {}

TzvBaseIndexHeaderAccess::~TzvBaseIndexHeaderAccess() {
  // Still null if FileHeader was never called.
  if (bhaFileHeader != nullptr) bhaFileHeader->Free();
}

TzvBaseFileHeaderAccess* TzvBaseIndexHeaderAccess::FileHeader() {
  // Fetched on first use and then reused, so the dirty flag given to the constructor is passed on
  // just once. The object stays owned here, and callers must not free it.
  if (bhaFileHeader == nullptr) bhaFileHeader = bhaIndex->IndexFile()->HeaderAccess(bhaTrans, bhaFileMarkDirty);
  return bhaFileHeader;
}

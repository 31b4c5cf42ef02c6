/*
 * Keeps a table's indices in step with its records by turning one record change into key changes
 * in the single index engines. The constructor builds one engine per index descriptor and then a
 * pair of key buffers per engine; adding or removing an index frees and rebuilds those buffers.
 * InsertKeys, DeleteKeys and UpdateKeys build keys into the shared buffers, pass them to the
 * engines in index order, and the insert and update paths take back earlier indices when a later
 * one refuses. A comparison of the record bytes behind the keys spares unchanged indices the work.
 * Bulk builders fill empty indices, finishing several in parallel tasks.
 */
#include "zvsrIndicesEngine.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>

#include "zvllPlatformInterface.h"
#include "zvllSysUtils.h"
#include "zvllUtils.h"
#include "zvplMessageQueue.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyEngineComposite.h"
#include "zvsdTableDescriptor.h"

TzvClassRegistry* gIndicesEngineRegistry = nullptr;

namespace {
void CheckIndicesTable(TzvBaseTableDescriptor* aTable) {
  TzvBaseIndicesEngine::CheckValidFromTableDescriptor(aTable);
}
// The sequential access index's name, ASCII letters in any case.
bool IsSeqIndexName(std::u16string_view aName) noexcept {
  return zvSameTextAscii(aName, zvcSequentialAccessIndexName);
}
} // namespace

ZV_DEFINE_CLASSINFO(TzvBaseIndicesEngine, TzvSubEngineClassInfo,
                    (u"TzvBaseIndicesEngine", &TzvBaseSubEngine::zvClassInfo, &gIndicesEngineRegistry,
                     &TzvBaseIndicesEngine::CheckValidDescriptor, &CheckIndicesTable));

// Sets the transaction of a key operation and resets every Current* value on the way out, exceptions included.
class TzvBaseIndicesEngine::TCurrentScope {
public:
  // The transaction is set before BeginKeyChanges runs, and the destructor mirrors this order, so
  // both hooks see it as the current one. One scope covers a whole key operation, including its
  // undo.
  TCurrentScope(TzvBaseIndicesEngine& aEngine, TzvBaseTransaction* aTrans) noexcept : fEngine(aEngine) {
    fEngine.biseCurrentTrans = aTrans;
    fEngine.BeginKeyChanges(aTrans);
  }
  ~TCurrentScope() {
    fEngine.EndKeyChanges();
    fEngine.biseCurrentTrans = nullptr;
    fEngine.SetCurrent(zvcNoCurrentRefNr, zvcNoCurrentRefNr, nullptr);
  }
  TCurrentScope(const TCurrentScope&) = delete;
  TCurrentScope& operator=(const TCurrentScope&) = delete;

private:
  TzvBaseIndicesEngine& fEngine;
};

// ---- construction --------------------------------------------------------------------------------------------------

TzvBaseIndicesEngine::TzvBaseIndicesEngine(TzvBaseIndicesDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                           TzvBaseRecordEngine* aRecordEngine, TzvBaseTransaction* /*aTrans*/,
                                           bool /*aAddToExisting*/)
    : TzvBaseSubEngine(aDescriptor->ID(), VersionOf(aFiles)), biseDescriptor(aDescriptor), biseFiles(aFiles),
      biseRecordEngine(aRecordEngine) {
  // The offset of the cache reference number is looked up just for a cache table that has such a
  // field. In other tables biseRefNrOffset keeps its initial value, and CacheRefNrOf answers 0 for
  // a negative offset.
  TzvPersistent* owner = nullptr;
  if (aDescriptor->FindParentOfType(&TzvBaseTableDescriptor::zvClassInfo, owner)) {
    auto* table = static_cast<TzvBaseTableDescriptor*>(owner);
    biseIsCache = table->CachingState() == TzvTableCachingState::tcsIsCache;
    int32_t field = -1;
    if (biseIsCache && table->FieldsDescriptor() != nullptr && table->FieldsDescriptor()->HasRefNrField(field))
      biseRefNrOffset = table->FieldsDescriptor()->FieldDescriptor(field)->Offset();
  }
  try {
    for (int32_t i = 0; i < aDescriptor->IndexCount(); ++i)
      AddIndexEngine(aDescriptor->IndexDescriptor(i));
    AllocKeys();
  } catch (...) {
    // A constructor that throws gets no destructor call, so engines and buffers built so far are
    // released by hand. The buffers go first, because the key engines that free them belong to the
    // index engines.
    FreeKeys();
    for (auto it = biseIndices.rbegin(); it != biseIndices.rend(); ++it)
      (*it)->Free();
    throw;
  }
}

TzvBaseIndicesEngine::~TzvBaseIndicesEngine() {
  FreeKeys();
  for (auto it = biseIndices.rbegin(); it != biseIndices.rend(); ++it)
    (*it)->Free();
}

TzvBaseIndicesEngine* TzvBaseIndicesEngine::CreateEngine(TzvBaseIndicesDescriptor* aDescriptor,
                                                         const TzvBlockAccessList& aFiles,
                                                         TzvBaseRecordEngine* aRecordEngine, TzvBaseTransaction* aTrans,
                                                         bool aAddToExisting) {
  // Nil means a table without an indices descriptor, so callers must be ready for a nil engine.
  // The overloads taking a table descriptor end here too and give nil for a nil table.
  if (aDescriptor == nullptr) return nullptr;
  return zvsrCreateSubEngine<EzvBaseIndicesEngineException, TFactory>(&zvClassInfo, aDescriptor->IndicesEngine(),
                                                                      u"indices", aDescriptor, aFiles, aRecordEngine,
                                                                      aTrans, aAddToExisting);
}

TzvBaseIndicesEngine* TzvBaseIndicesEngine::CreateEngine(TzvBaseTableDescriptor* aTableDescriptor,
                                                         const TzvBlockAccessList& aFiles,
                                                         TzvBaseRecordEngine* aRecordEngine, TzvBaseTransaction* aTrans,
                                                         bool aAddToExisting) {
  return CreateEngine(aTableDescriptor != nullptr ? aTableDescriptor->IndicesDescriptor() : nullptr, aFiles,
                      aRecordEngine, aTrans, aAddToExisting);
}

TzvBaseIndicesEngine* TzvBaseIndicesEngine::CreateEngine(TzvBaseTableDescriptor* aTableDescriptor,
                                                         const TzvBlockAccessList& aFiles, TzvBaseTransaction* aTrans,
                                                         bool aAddToExisting) {
  return CreateEngine(aTableDescriptor, aFiles, nullptr, aTrans, aAddToExisting);
}

void TzvBaseIndicesEngine::CheckValidBaseFromDescriptor(TzvBaseIndicesDescriptor* aDescriptor) {
  if (aDescriptor == nullptr) return;
  zvsrCheckSubEngineDescriptor<EzvBaseIndicesEngineException>(&zvClassInfo, aDescriptor->IndicesEngine(), u"indices",
                                                              aDescriptor);
}

// The table descriptor is dereferenced at once and must not be nil; its indices descriptor may be,
// which counts as nothing to check.
void TzvBaseIndicesEngine::CheckValidFromTableDescriptor(TzvBaseTableDescriptor* aTableDescriptor) {
  CheckValidBaseFromDescriptor(aTableDescriptor->IndicesDescriptor());
}

// Called through the class info with a plain object, hence the cast; an object of another type
// passes unchecked. The check then goes down to each index descriptor, which checks its own
// engine.
void TzvBaseIndicesEngine::CheckValidDescriptor(TzvObject* aDescriptor) {
  auto* descriptor = dynamic_cast<TzvBaseIndicesDescriptor*>(aDescriptor);
  if (descriptor == nullptr) return;
  for (int32_t i = 0; i < descriptor->IndexCount(); ++i)
    TzvBaseIndexEngine::CheckValidBaseFromDescriptor(descriptor->IndexDescriptor(i));
}

// Does nothing here; an override is called by AddIndex once the new engine is in biseIndices, so
// it can reach the engine by aIndex.
void TzvBaseIndicesEngine::InitIndexHeader(TzvBaseTransaction* /*aTrans*/, int32_t /*aIndex*/) {}

// Does nothing here; an override is called by RemoveIndex after the keys are deleted but while the
// engine still stands at aIndex, with the later engines not yet moved down.
void TzvBaseIndicesEngine::RemoveIndexHeader(TzvBaseTransaction* /*aTrans*/, int32_t /*aIndex*/) {}

void TzvBaseIndicesEngine::biseRaiseIndexRange(int32_t aIndex) const {
  throw ERangeError(zvFormat(u"Index %d outside the table's %d indices", {aIndex, IndexCount()}));
}

// Position in biseIndices and index number must stay equal, since both are used to find the same
// index; a descriptor with number 3 is accepted just when three engines exist. Afterwards
// biseIndices is longer than the key arrays, so callers must run AllocKeys before the next key
// operation.
void TzvBaseIndicesEngine::AddIndexEngine(TzvIndexDescriptor* aDescriptor) {
  if (aDescriptor->Number() != IndexCount())
    throw EAssertionFailed(zvFormat(u"Index %d added as index %d", {aDescriptor->Number(), IndexCount()}));
  TzvBaseIndexEngine* engine =
      TzvBaseIndexEngine::CreateEngine(this, TzvBaseKeyEngine::CreateFor(aDescriptor->KeyDescriptor()), aDescriptor);
  biseNLSVersionChanged = biseNLSVersionChanged || engine->NLSVersionChanged();
  biseContainsExtended = biseContainsExtended || engine->ContainsExtended();
  biseIndices.push_back(engine);
  FindSeqIndexEngine();
}

// Searches anew from nil instead of keeping the old pointer, because RemoveIndex may have freed
// the engine it pointed to. The first index with a matching name wins.
void TzvBaseIndicesEngine::FindSeqIndexEngine() noexcept {
  biseSeqIndexEngine = nullptr;
  for (TzvBaseIndexEngine* engine : biseIndices)
    if (IsSeqIndexName(engine->IndexName())) {
      biseSeqIndexEngine = engine;
      return;
    }
}

void TzvBaseIndicesEngine::AllocKeys() {
  FreeKeys();
  const size_t count = biseIndices.size();
  biseNewKeys.assign(count, nullptr);
  biseOldKeys.assign(count, nullptr);
  biseNewKeysValid.assign(count, 0);
  biseOldKeysValid.assign(count, 0);
  biseComp.assign(count, 0);
  // Set before the first buffer is allocated: if AllocKey raises halfway, a later FreeKeys still
  // releases the buffers made so far. The arrays were filled with nil beforehand, so the remaining
  // slots hold nil, not garbage.
  biseKeysAllocated = true;
  for (size_t i = 0; i < count; ++i) {
    biseNewKeys[i] = biseIndices[i]->KeyEngine()->AllocKey();
    biseOldKeys[i] = biseIndices[i]->KeyEngine()->AllocKey();
  }
  DescribeKeySources();
}

// Records per index which record bytes its key is made of, then merges these into one set for
// KeysUnchanged. The merged set counts only when biseAllKeySourcesValid is true; the early returns
// leave it false, and UpdateKeys then still has the per-index sources. A key made from the
// reference number adds no bytes, so a table with just such an index ends with a valid, empty set.
void TzvBaseIndicesEngine::DescribeKeySources() {
  biseKeySources.clear();
  biseAllKeySourcesValid = false;
  biseAllKeyFields = nullptr;
  biseAllKeyRanges.clear();
  biseAllKeyNullBits.clear();
  for (TzvBaseIndexEngine* index : biseIndices) {
    biseKeySources.push_back(DescribeKeySource(index->KeyEngine()));
    biseKeySources.back().NeverFiltered = KeyNeverFiltered(index->KeyEngine());
  }
  std::vector<std::pair<int32_t, int32_t>> ranges;
  std::vector<std::pair<int32_t, uint8_t>> bits;
  for (const TKeySource& source : biseKeySources) {
    // One index whose key must be built makes a merged answer impossible, since its key may change
    // without any of the listed bytes changing.
    if (source.Kind == TKeySourceKind::kskBuilt) return;
    for (const TKeySpan& span : source.Spans) {
      // Ranges are half open: offset 4 with length 8 becomes 4 to 12. Empty spans are dropped,
      // though their NULL bit below still counts.
      if (span.Length > 0) ranges.emplace_back(span.Offset, span.Offset + span.Length);
      if (span.NullField < 0) continue;
      // One table's indices read one set of fields; anything else is left to the indices one by one.
      if (biseAllKeyFields != nullptr && biseAllKeyFields != source.Fields) return;
      biseAllKeyFields = source.Fields;
      // Splits a field number into byte and bit of the NULL bitmap: field 10 gives byte 1 and mask
      // 4, as 10 >> 3 is 1 and 10 & 7 is 2.
      bits.emplace_back(span.NullField >> 3, static_cast<uint8_t>(1u << (span.NullField & 7)));
    }
  }
  // Overlapping and touching ranges become one, so that a record's key bytes are compared in few runs.
  std::sort(ranges.begin(), ranges.end());
  // Relies on the sort by start, so that only the last merged range can meet the next one. Ranges
  // 0-4, 4-8 and 12-16 become 0-8 and 12-16; the std::max keeps a long range from being shortened
  // by one lying inside it.
  for (const auto& range : ranges) {
    if (!biseAllKeyRanges.empty() && range.first <= biseAllKeyRanges.back().second)
      biseAllKeyRanges.back().second = std::max(biseAllKeyRanges.back().second, range.second);
    else
      biseAllKeyRanges.push_back(range);
  }
  std::sort(bits.begin(), bits.end());
  // Masks of the same bitmap byte are joined: fields 9 and 10 give masks 2 and 4 in byte 1, stored
  // as one entry with mask 6.
  for (const auto& bit : bits) {
    if (!biseAllKeyNullBits.empty() && biseAllKeyNullBits.back().first == bit.first)
      biseAllKeyNullBits.back().second = static_cast<uint8_t>(biseAllKeyNullBits.back().second | bit.second);
    else
      biseAllKeyNullBits.push_back(bit);
  }
  biseAllKeySourcesValid = true;
}

// Only classes whose key building is known here qualify, by their exact class: a derived engine may build its key
// from anything. A key filter may read any field, so an index with one is always built.
TzvBaseIndicesEngine::TKeySource TzvBaseIndicesEngine::DescribeKeySource(TzvBaseKeyEngine* aKeyEngine) {
  // Each early return of the untouched source means that the key has to be built to learn whether
  // it changed. When unsure, return it: a wrong span would make UpdateKeys skip an index whose key
  // did change.
  TKeySource source;
  if (aKeyEngine == nullptr || aKeyEngine->Filter() != nullptr) return source;
  const TzvClassInfo* keyClass = &aKeyEngine->ClassType();
  if (keyClass == &TzvRefKeyEngine::zvClassInfo) {
    source.Kind = TKeySourceKind::kskRefNr;
    return source;
  }
  if (keyClass == &TzvRecordPrefixKeyEngine::zvClassInfo || keyClass == &TzvInt64KeyEngine::zvClassInfo ||
      keyClass == &TzvBlobCacheKeyEngine::zvClassInfo) {
    source.Kind = TKeySourceKind::kskSpans;
    // The key is taken as the first KeyLength bytes of the record; -1 says that no NULL bit takes
    // part.
    source.Spans.push_back({0, aKeyEngine->KeyLength(), -1});
    return source;
  }
  const bool withNulls = keyClass == &TzvCompKeyEngine::zvClassInfo;
  if (!withNulls && keyClass != &TzvNoNullCompKeyEngine::zvClassInfo) return source;
  // The composite key reads the NULL bits through the fields its descriptor relates to; the same are used here.
  TzvDictionaryItem* related = nullptr;
  if (!aKeyEngine->KeyDescriptor()->FindRelatedDescriptorOfType(&TzvFieldsDescriptor::zvClassInfo, related))
    return source;
  auto* fields = dynamic_cast<TzvFieldsDescriptor*>(related);
  if (fields == nullptr) return source;
  auto* composite = static_cast<TzvCompKeyEngine*>(aKeyEngine);
  // Each field engine builds its image from the field's bytes alone (converted, cut, or a part of a date), and
  // skips them for a NULL field.
  static const TzvClassInfo* const cPlainFieldEngines[] = {
      &TzvCompositeKeyFieldEngine::zvClassInfo, &TzvNumbersOnlyCKFE::zvClassInfo,
      &TzvDateOnlyCKFE::zvClassInfo,            &TzvDateOnlyProcessCKFE::zvClassInfo,
      &TzvDateOnlyWeekCKFE::zvClassInfo,        &TzvDateOnlyMonthCKFE::zvClassInfo,
      &TzvDateOnlyYearCKFE::zvClassInfo};
  // Collected apart from source, so that a field which does not qualify returns a source without
  // half a list of spans.
  std::vector<TKeySpan> spans;
  for (int32_t i = 0; i < composite->GetFieldCount(); ++i) {
    const TzvCompositeKeyFieldEngine* field = composite->KeyFieldEngine(i);
    const TzvClassInfo* fieldClass = &field->ClassType();
    if (std::find(std::begin(cPlainFieldEngines), std::end(cPlainFieldEngines), fieldClass) ==
            std::end(cPlainFieldEngines) ||
        field->FieldOffset() < 0 || field->ckfeFieldLength < 0)
      return source;
    // With NULL support the field number is kept, because a change of the NULL bit alone changes
    // the key. Without it the bytes decide on their own.
    spans.push_back({field->FieldOffset(), field->ckfeFieldLength, withNulls ? field->FieldNumber() : -1});
  }
  source.Kind = TKeySourceKind::kskSpans;
  source.Fields = fields;
  source.Spans = std::move(spans);
  return source;
}

// True means that BuildKey is known not to leave a record out of the index. This is stricter than
// DescribeKeySource: a field that is converted, or cut to part of a date, has a known source there
// but gives false here. An unknown key class gives false.
bool TzvBaseIndicesEngine::KeyNeverFiltered(TzvBaseKeyEngine* aKeyEngine) noexcept {
  if (aKeyEngine == nullptr) return true;
  if (aKeyEngine->Filter() != nullptr) return false;
  const TzvClassInfo* keyClass = &aKeyEngine->ClassType();
  if (keyClass == &TzvRefKeyEngine::zvClassInfo || keyClass == &TzvRecordPrefixKeyEngine::zvClassInfo ||
      keyClass == &TzvInt64KeyEngine::zvClassInfo || keyClass == &TzvBlobCacheKeyEngine::zvClassInfo)
    return true;
  if (keyClass != &TzvCompKeyEngine::zvClassInfo && keyClass != &TzvNoNullCompKeyEngine::zvClassInfo) return false;
  auto* composite = static_cast<TzvCompKeyEngine*>(aKeyEngine);
  for (int32_t i = 0; i < composite->GetFieldCount(); ++i) {
    const TzvCompositeKeyFieldEngine* field = composite->KeyFieldEngine(i);
    // A plain copy of the field's bytes (no code page conversion, which may fail).
    if (&field->ClassType() != &TzvCompositeKeyFieldEngine::zvClassInfo || !field->KeySameAsRecordFormat() ||
        field->FilterNull() || field->FilterNonNull())
      return false;
  }
  return true;
}

bool TzvBaseIndicesEngine::IndexKeyNeverFiltered(const TzvBaseIndexEngine* aIndex) const noexcept {
  if (aIndex == nullptr) return true;
  // A negative number turns into a huge size_t and fails the bounds test. The stored answer is
  // used only if this very engine stands at its number; otherwise, or while the key sources are
  // cleared, the answer is worked out afresh.
  const auto at = static_cast<size_t>(aIndex->IndexNumber());
  if (at < biseKeySources.size() && at < biseIndices.size() && biseIndices[at] == aIndex)
    return biseKeySources[at].NeverFiltered;
  return KeyNeverFiltered(aIndex->KeyEngine());
}

// Compares record bytes, not keys. It holds only for one and the same reference number and two
// non-nil records, which UpdateKeys checks first; that is why a key made from the reference number
// counts as unchanged without a look at the records.
bool TzvBaseIndicesEngine::KeyUnchanged(size_t aIndex, const uint8_t* aOld, const uint8_t* aNew) const noexcept {
  const TKeySource& source = biseKeySources[aIndex];
  switch (source.Kind) {
  case TKeySourceKind::kskRefNr:
    return true;
  case TKeySourceKind::kskSpans:
    for (const TKeySpan& span : source.Spans) {
      if (span.NullField >= 0) {
        const bool oldNull = source.Fields->IsRecordFieldNullFast(span.NullField, aOld);
        if (oldNull != source.Fields->IsRecordFieldNullFast(span.NullField, aNew)) return false;
        // Both NULL: the key holds no image of the field.
        if (oldNull) continue;
      }
      if (std::memcmp(aOld + span.Offset, aNew + span.Offset, static_cast<size_t>(span.Length)) != 0) return false;
    }
    return true;
  default:
    return false;
  }
}

// The merged form: every key byte and NULL bit equal. A field NULL in both records with different bytes answers
// false here although its keys agree; UpdateKeys then finds that index by index.
bool TzvBaseIndicesEngine::KeysUnchanged(TzvRefNr aOldRefNr, const void* aOldRecord, TzvRefNr aNewRefNr,
                                         const void* aNewRecord) const noexcept {
  // Records without a common reference number cannot be equal here, even with the same bytes,
  // because the index entries carry the number. False just means that the keys must be looked at
  // one by one.
  if (!biseAllKeySourcesValid || aOldRefNr != aNewRefNr || aOldRecord == nullptr || aNewRecord == nullptr)
    return false;
  const auto* oldRecord = static_cast<const uint8_t*>(aOldRecord);
  const auto* newRecord = static_cast<const uint8_t*>(aNewRecord);
  for (const auto& range : biseAllKeyRanges) {
    const auto length = static_cast<size_t>(range.second - range.first);
    if (std::memcmp(oldRecord + range.first, newRecord + range.first, length) != 0) return false;
  }
  if (!biseAllKeyNullBits.empty()) {
    // The NULL bitmap is read at offset LogRecLenAlign of the record. XOR leaves the bits that
    // differ and the mask keeps those of key fields: bytes 6 and 2 differ in bit value 4, which
    // matters only if the mask contains 4.
    const int32_t bitmap = biseAllKeyFields->LogRecLenAlign();
    for (const auto& bits : biseAllKeyNullBits)
      if (((oldRecord[bitmap + bits.first] ^ newRecord[bitmap + bits.first]) & bits.second) != 0) return false;
  }
  return true;
}

// Must run while biseIndices still holds the engines in the order the buffers were allocated for,
// since each buffer goes back to its own key engine. A second call does nothing. Clearing the
// sources also makes KeysUnchanged answer false until the next AllocKeys.
void TzvBaseIndicesEngine::FreeKeys() noexcept {
  if (!biseKeysAllocated) return;
  for (size_t i = 0; i < biseNewKeys.size() && i < biseIndices.size(); ++i) {
    biseIndices[i]->KeyEngine()->FreeKey(biseNewKeys[i]);
    biseIndices[i]->KeyEngine()->FreeKey(biseOldKeys[i]);
  }
  biseNewKeys.clear();
  biseOldKeys.clear();
  biseNewKeysValid.clear();
  biseOldKeysValid.clear();
  biseComp.clear();
  biseKeySources.clear();
  biseAllKeySourcesValid = false;
  biseAllKeyRanges.clear();
  biseAllKeyNullBits.clear();
  biseKeysAllocated = false;
}

// Reads the number with memcpy because the field may lie at an unaligned offset. Answers 0 for a
// nil record and for an offset outside 0 to 65535.
TzvRefNr TzvBaseIndicesEngine::CacheRefNrOf(const void* aRecord) const noexcept {
  if (biseRefNrOffset < 0 || biseRefNrOffset > 65535 || aRecord == nullptr) return 0;
  TzvRefNr value = 0;
  std::memcpy(&value, static_cast<const uint8_t*>(aRecord) + biseRefNrOffset, sizeof(value));
  return value;
}

// ---- adding and dropping indices -----------------------------------------------------------------------------------

void TzvBaseIndicesEngine::AddIndex(TzvBaseTransaction* aTrans, int32_t aIndex) {
  // The descriptor must already contain the new index as its last one, while the engine list is
  // still one shorter: with three engines, aIndex is 3 and the descriptor counts 4.
  if (aIndex != biseDescriptor->IndexCount() - 1 || IndexCount() != aIndex)
    throw EzvBaseIndicesEngineException(zvrcIndexNumberOutOfRange,
                                        u"Index number passed to routine is out of range [%d]", {aIndex});
  FreeKeys();
  try {
    AddIndexEngine(biseDescriptor->IndexDescriptor(aIndex));
    InitIndexHeader(aTrans, aIndex);
  } catch (...) {
    // The old buffers are already gone, so they are rebuilt before the exception leaves; otherwise
    // the next key operation would index empty arrays.
    AllocKeys();
    throw;
  }
  AllocKeys();
}

void TzvBaseIndicesEngine::RemoveIndex(TzvBaseTransaction* aTrans, int32_t aIndex) {
  // The reverse of AddIndex: the index has already left the descriptor, but its engine is still
  // here. With four engines the descriptor must count 3.
  if (aIndex < 0 || aIndex >= IndexCount() || biseDescriptor->IndexCount() != IndexCount() - 1)
    throw EzvBaseIndicesEngineException(zvrcIndexNumberOutOfRange,
                                        u"Index number passed to routine is out of range [%d]", {aIndex});
  TzvBaseIndexEngine* engine = biseIndices[static_cast<size_t>(aIndex)];
  // The keys go first, while the engine, its header values and its number are still in place to
  // find them.
  engine->DeleteAllKeys(aTrans);
  RemoveIndexHeader(aTrans, aIndex);
  // Has to come before the erase, which shifts the later engines against the buffer arrays, and
  // before Free, which destroys the key engine that must release the buffers.
  FreeKeys();
  biseIndices.erase(biseIndices.begin() + aIndex);
  engine->Free();
  // Closes the gap in the numbers: after removing index 1 of four, the former 2 and 3 become 1 and
  // 2. The bookmark handler carries the index number as well and must follow, or bookmarks would
  // name the wrong index.
  for (size_t i = static_cast<size_t>(aIndex); i < biseIndices.size(); ++i) {
    TzvBaseIndexEngine* moved = biseIndices[i];
    --moved->bieIndexNumber;
    moved->bieBookmarkHandler->SetIndexID(moved->bieIndexNumber);
  }
  // The sequential access index may be the one that went.
  FindSeqIndexEngine();
  AllocKeys();
}

uint32_t TzvBaseIndicesEngine::ReadIndexRoot(TzvBaseTransaction* aTrans, TzvBaseIndexEngine* aIndex) {
  // Opened without dirty marks, as this is a pure read; the temporary holder frees the header
  // access at the end of the statement. An empty index gives $FFFFFFFF.
  return TzvIndexHeaderHolder(aIndex->CreateIndexHeaderAccess(aTrans, false, false, 0, 0))->GetIndexRoot();
}

// ---- key maintenance -----------------------------------------------------------------------------------------------

TzvResult TzvBaseIndicesEngine::InsertKeys(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, const void* aRecord,
                                           TzvBaseIndexPath* aPath) {
  // All or nothing as far as the undo succeeds: the record's key goes into the indices in order,
  // and the first failure takes the earlier keys out again. A record that an index filters out is
  // no error; that index is passed over.
  TCurrentScope scope(*this, aTrans);
  const TzvRefNr cache = CacheRefNrOf(aRecord);
  const int32_t count = IndexCount();
  TzvResult result = 0;
  int32_t failed = count;
  for (int32_t i = 0; i < count; ++i) {
    TzvBaseIndexEngine* index = biseIndices[static_cast<size_t>(i)];
    PzvKeyBuffer key = biseNewKeys[static_cast<size_t>(i)];
    // Marks the indices that received the key: the undo deletes only those.
    biseNewKeysValid[static_cast<size_t>(i)] = 0;
    result = aRecord != nullptr ? index->KeyEngine()->BuildKey(aRecord, key, aRefNr, false) : zvrcInvalidParameter;
    if (result == zvrcKeyFiltered) {
      result = 0;
      continue;
    }
    if (result == 0) {
      SetCurrent(aRefNr, cache, key);
      if (index->InsertKey(aTrans, key, aRefNr, cache, aPath)) {
        biseNewKeysValid[static_cast<size_t>(i)] = 1;
        continue;
      }
      // Taken before the undo, while the refused key is still in its buffer; the undo does not
      // alter this result.
      result = index->GetKeyError(TzvKeyErrorType::etInsert, key, aRefNr);
    }
    failed = i;
    break;
  }
  if (result == 0) return 0;
  // Walks back from the index before the failed one: if index 2 of four refuses, indices 1 and 0
  // are undone, and a filtered one among them is skipped. The keys are still in biseNewKeys and
  // need no rebuilding.
  for (int32_t j = failed - 1; j >= 0; --j) {
    if (biseNewKeysValid[static_cast<size_t>(j)] == 0) continue;
    PzvKeyBuffer key = biseNewKeys[static_cast<size_t>(j)];
    SetCurrent(aRefNr, cache, key);
    if (!biseIndices[static_cast<size_t>(j)]->DeleteKey(aTrans, key, aRefNr, cache, aPath)) {
      // A key that was just inserted but cannot be deleted means index and record no longer agree,
      // so the transaction is marked corrupted and the undo stops. The caller still gets the first
      // error.
      aTrans->MarkCorrupted();
      break;
    }
  }
  return result;
}

TzvResult TzvBaseIndicesEngine::DeleteKeys(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, const void* aRecord,
                                           TzvBaseIndexPath* aPath, int32_t aBuiltIndex, const void* aBuiltKey) {
  // Unlike InsertKeys there is no undo here: a failure leaves the earlier indices without their
  // keys, and for this reason the transaction is marked corrupted.
  TCurrentScope scope(*this, aTrans);
  const TzvRefNr cache = CacheRefNrOf(aRecord);
  const int32_t count = IndexCount();
  for (int32_t i = 0; i < count; ++i) {
    TzvBaseIndexEngine* index = biseIndices[static_cast<size_t>(i)];
    PzvKeyBuffer key = biseOldKeys[static_cast<size_t>(i)];
    TzvResult result = 0;
    // The caller may pass the key of one index if it has it already, which saves building it. It
    // must be the key of this record and reference number, as it is used unchecked. Without
    // aBuiltKey, or for the other indices, the key is built.
    if (i == aBuiltIndex && aBuiltKey != nullptr && aRecord != nullptr)
      key = static_cast<PzvKeyBuffer>(const_cast<void*>(aBuiltKey));
    else
      result = aRecord != nullptr ? index->KeyEngine()->BuildKey(aRecord, key, aRefNr, false) : zvrcInvalidParameter;
    if (result == zvrcKeyFiltered) continue;
    if (result == 0) {
      SetCurrent(aRefNr, cache, key);
      if (index->DeleteKey(aTrans, key, aRefNr, cache, aPath)) continue;
      result = index->GetKeyError(TzvKeyErrorType::etDelete, key, aRefNr);
    }
    aTrans->MarkCorrupted();
    return result;
  }
  return 0;
}

TzvResult TzvBaseIndicesEngine::UpdateKeys(TzvBaseTransaction* aTrans, TzvRefNr aOldRefNr, const void* aOldRecord,
                                           TzvRefNr aNewRefNr, const void* aNewRecord, TzvBaseIndexPath* aPath) {
  // For each index: skip if its source bytes are equal, else build both keys, compare, delete the
  // old entry and insert the new one. biseComp notes which indices were changed, so that
  // UndoUpdate can restore just those.
  TCurrentScope scope(*this, aTrans);
  const TzvRefNr oldCache = CacheRefNrOf(aOldRecord);
  const TzvRefNr newCache = CacheRefNrOf(aNewRecord);
  const int32_t count = IndexCount();
  // Builds aRecord's key; filtered: no key (valid 0, result 0).
  auto build = [](TzvBaseKeyEngine* aKeyEngine, const void* aRecord, PzvKeyBuffer aKey, TzvRefNr aRefNr,
                  uint8_t& aValid) -> TzvResult {
    const TzvResult r = aRecord != nullptr ? aKeyEngine->BuildKey(aRecord, aKey, aRefNr, false) : zvrcInvalidParameter;
    aValid = r == 0 ? 1 : 0;
    return r == zvrcKeyFiltered ? 0 : r;
  };
  // The size test guards the access to biseKeySources by index number in KeyUnchanged.
  const bool sameRecordKeys = aOldRefNr == aNewRefNr && aOldRecord != nullptr && aNewRecord != nullptr &&
                              biseKeySources.size() == biseIndices.size();
  for (int32_t i = 0; i < count; ++i) {
    const auto u = static_cast<size_t>(i);
    TzvBaseIndexEngine* index = biseIndices[u];
    TzvBaseKeyEngine* keyEngine = index->KeyEngine();
    PzvKeyBuffer oldKey = biseOldKeys[u];
    PzvKeyBuffer newKey = biseNewKeys[u];
    biseComp[u] = 0;
    // The same bytes give the same key: nothing to build, compare or move (the undo skips a comparison of 0).
    if (sameRecordKeys && KeyUnchanged(u, static_cast<const uint8_t*>(aOldRecord),
                                       static_cast<const uint8_t*>(aNewRecord)))
      continue;
    TzvResult result = build(keyEngine, aOldRecord, oldKey, aOldRefNr, biseOldKeysValid[u]);
    if (result == 0) result = build(keyEngine, aNewRecord, newKey, aNewRefNr, biseNewKeysValid[u]);
    if (result != 0) {
      // Nothing changed at index i; the earlier indices hold the new keys: take them back.
      UndoUpdate(aTrans, -1, i - 1, aOldRefNr, oldCache, aNewRefNr, newCache, aPath);
      return result;
    }
    const bool oldValid = biseOldKeysValid[u] != 0;
    const bool newValid = biseNewKeysValid[u] != 0;
    int32_t comp = 0;
    // If just one of the two records is filtered, the entry has to appear or vanish; any value but
    // 0 will do. If both are filtered, comp stays 0 here and neither a delete nor an insert
    // follows.
    if (oldValid != newValid)
      comp = 1;
    else if (oldValid)
      comp = keyEngine->CompareKey(oldKey, newKey);
    // Equal keys still need a move when the record got another number: going from reference number
    // 5 to 9 gives a non-zero comp, and the entry is replaced.
    if (comp == 0) comp = zvCmpI64(aOldRefNr, aNewRefNr);
    biseComp[u] = comp;
    if (comp == 0) continue;
    // Delete before insert: in an index without duplicates an equal key under the old reference
    // number would otherwise make the index refuse the new entry.
    if (oldValid) {
      SetCurrent(aOldRefNr, oldCache, oldKey);
      if (!index->DeleteKey(aTrans, oldKey, aOldRefNr, oldCache, aPath)) {
        result = index->GetKeyError(TzvKeyErrorType::etModifyDelete, oldKey, aOldRefNr);
        // The old entry should have been there, so index and record already disagree. No undo is
        // tried; the transaction is marked corrupted instead.
        aTrans->MarkCorrupted();
        return result;
      }
    }
    if (newValid) {
      SetCurrent(aNewRefNr, newCache, newKey);
      if (!index->InsertKey(aTrans, newKey, aNewRefNr, newCache, aPath)) {
        result = index->GetKeyError(TzvKeyErrorType::etModifyInsert, newKey, aNewRefNr);
        // Starts at i itself, because this index has already lost its old key; passing i as
        // aFailed keeps the undo from deleting a new key that was refused.
        UndoUpdate(aTrans, i, i, aOldRefNr, oldCache, aNewRefNr, newCache, aPath);
        return result;
      }
    }
  }
  return 0;
}

// Restores the indices from aFrom down to 0 from the buffers UpdateKeys filled. In each changed
// index the new key is deleted first and the old one inserted after it, again so that equal keys
// do not collide. aFailed is -1 when no index refused an insert. A step that fails marks the
// transaction corrupted and ends the undo.
void TzvBaseIndicesEngine::UndoUpdate(TzvBaseTransaction* aTrans, int32_t aFailed, int32_t aFrom, TzvRefNr aOldRefNr,
                                      TzvRefNr aOldCache, TzvRefNr aNewRefNr, TzvRefNr aNewCache,
                                      TzvBaseIndexPath* aPath) {
  for (int32_t j = aFrom; j >= 0; --j) {
    const auto u = static_cast<size_t>(j);
    if (biseComp[u] == 0) continue;
    TzvBaseIndexEngine* index = biseIndices[u];
    // The failing index never received its new key.
    if (j != aFailed && biseNewKeysValid[u] != 0) {
      SetCurrent(aNewRefNr, aNewCache, biseNewKeys[u]);
      if (!index->DeleteKey(aTrans, biseNewKeys[u], aNewRefNr, aNewCache, aPath)) {
        aTrans->MarkCorrupted();
        return;
      }
    }
    if (biseOldKeysValid[u] != 0) {
      SetCurrent(aOldRefNr, aOldCache, biseOldKeys[u]);
      if (!index->InsertKey(aTrans, biseOldKeys[u], aOldRefNr, aOldCache, aPath)) {
        aTrans->MarkCorrupted();
        return;
      }
    }
  }
}

// ---- bulk building -------------------------------------------------------------------------------------------------

namespace {
// Slots are written once per failed build: one lock for every slot of the process is enough.
std::mutex& BulkSlotLock() {
  static std::mutex lock;
  return lock;
}
} // namespace

// The first exception wins: a slot already filled is left alone and the answer is false, as it is
// for a nil slot. True tells the caller that its exception was the one stored.
bool zvBulkStoreException(std::exception_ptr* aSlot, std::exception_ptr aException) noexcept {
  if (aSlot == nullptr) return false;
  const std::lock_guard<std::mutex> guard(BulkSlotLock());
  if (*aSlot != nullptr) return false;
  *aSlot = std::move(aException);
  return true;
}

// Takes the same lock as the writer, since an exception_ptr may not be read while another thread
// assigns it.
bool zvBulkExceptionStored(const std::exception_ptr* aSlot) noexcept {
  if (aSlot == nullptr) return false;
  const std::lock_guard<std::mutex> guard(BulkSlotLock());
  return *aSlot != nullptr;
}

TzvBaseBulkBuilder* TzvBaseIndicesEngine::CreateBulkBuilder(TzvBaseTransaction* aTrans,
                                                            std::exception_ptr* aException) {
  // Nil for a table without indices, so the caller must test for it. A single index gets its own
  // builder directly and needs no hub.
  if (biseIndices.empty()) return nullptr;
  if (biseIndices.size() == 1) return biseIndices[0]->CreateBulkBuilder(aTrans, aException);
  return new TzvBulkBuilderHub(aTrans, biseIndices, aException);
}

TzvBulkBuilderHub::TzvBulkBuilderHub(TzvBaseTransaction* aTrans, const TzvIndexEngines& aIndexEngines,
                                     std::exception_ptr* aException)
    : TzvBaseBulkBuilder(aException) {
  try {
    // Reserving first means push_back cannot run out of memory after a builder was created, which
    // would leave that builder without an owner.
    bbhBulkBuilders.reserve(aIndexEngines.size());
    for (TzvBaseIndexEngine* engine : aIndexEngines)
      bbhBulkBuilders.push_back(engine->CreateBulkBuilder(aTrans, aException));
  } catch (...) {
    for (TzvBaseBulkBuilder* builder : bbhBulkBuilders)
      builder->Free();
    throw;
  }
}

TzvBulkBuilderHub::~TzvBulkBuilderHub() {
  for (TzvBaseBulkBuilder* builder : bbhBulkBuilders)
    builder->Free();
}

// Stops at the first error. The builders before the failing one have already received the key and
// it is not taken back here, so the build cannot simply go on after an error.
TzvResult TzvBulkBuilderHub::InsertKey(const TzvRefNr* aRefNr, const void* aRecord, TzvBaseTransaction* aTrans) {
  for (TzvBaseBulkBuilder* builder : bbhBulkBuilders)
    if (const TzvResult result = builder->InsertKey(aRefNr, aRecord, aTrans); result != 0) return result;
  return 0;
}

TzvResult TzvBulkBuilderHub::Finalize(TzvBaseTransaction* aTrans) {
  // The tasks share only these two, changed by compare-and-exchange; the winner of `claimed` alone writes the
  // caller's exception slot, which the caller reads after every task ended.
  std::atomic<TzvResult> result{0};
  std::atomic<bool> claimed{zvBulkExceptionStored(bbbException)};
  std::exception_ptr* slot = bbbException;
  std::vector<TzvTaskHandle> tasks;
  tasks.reserve(bbhBulkBuilders.size());
  for (TzvBaseBulkBuilder* builder : bbhBulkBuilders)
    tasks.push_back(zvTaskRun([builder, aTrans, slot, &result, &claimed] {
      // A task that starts after another one failed does nothing; tasks already running are not
      // interrupted.
      if (claimed.load() || result.load() != 0 || zvBulkExceptionStored(slot)) return;
      try {
        const TzvResult r = builder->Finalize(aTrans);
        TzvResult expected = 0;
        // Only the exchange from 0 succeeds, so the first error code is kept and later ones are
        // dropped.
        if (r != 0) result.compare_exchange_strong(expected, r);
      } catch (...) {
        bool expected = false;
        // A builder's own background task may have filled the slot first; that exception then wins.
        if (claimed.compare_exchange_strong(expected, true)) zvBulkStoreException(slot, std::current_exception());
      }
    }));
  // The tasks hold references to result and claimed on this stack frame, so the wait must finish
  // before the method returns. An exception does not change result: a return of 0 means success
  // only if the caller's slot is empty too.
  zvTaskWaitAll(tasks, zvplNoLimit);
  return result.load();
}

TzvBaseIndexBulkBuilder::TzvBaseIndexBulkBuilder(TzvBaseTransaction* aTrans, TzvBaseIndexEngine* aIndexEngine,
                                                 std::exception_ptr* aException)
    : TzvBaseBulkBuilder(aException), bibbIndexEngine(aIndexEngine), bibbKeyEngine(aIndexEngine->KeyEngine()),
      bibbRefNrOffset(aIndexEngine->RefNrOffset()) {
  // Bulk building demands an empty index, so the header values are read once up front. The header
  // access is freed on both ways out before the emptiness is judged.
  TzvBaseIndexHeaderAccess* header = aIndexEngine->CreateIndexHeaderAccess(aTrans, false, true, 0, 0);
  bool empty = false;
  try {
    // All three values must say empty: no root node ($FFFFFFFF), no pages and no keys. An index
    // with pages but a key count of 0 is refused.
    empty =
        header->GetIndexRoot() == 0xFFFFFFFFu && header->GetIndexPageCount() == 0 && header->GetIndexKeyCount() == 0;
  } catch (...) {
    header->Free();
    throw;
  }
  header->Free();
  if (!empty) throw EzvBaseIndexBulkBuilder(zvrcIndexNotEmpty);
}

// The base constructor runs first, so an index that is not empty raises before the key buffer is
// allocated, and nothing has to be released.
TzvDefaultIndexBulkBuilder::TzvDefaultIndexBulkBuilder(TzvBaseTransaction* aTrans, TzvBaseIndexEngine* aIndexEngine,
                                                       std::exception_ptr* aException)
    : TzvBaseIndexBulkBuilder(aTrans, aIndexEngine, aException), dibbKey(bibbKeyEngine->AllocKey()) {}

TzvDefaultIndexBulkBuilder::~TzvDefaultIndexBulkBuilder() {
  bibbKeyEngine->FreeKey(dibbKey);
}

TzvResult TzvDefaultIndexBulkBuilder::InsertKey(const TzvRefNr* aRefNr, const void* aRecord,
                                                TzvBaseTransaction* aTrans) {
  if (aRefNr == nullptr || aRecord == nullptr) return zvrcInvalidParameter;
  // One buffer serves all keys in turn, so calls on the same builder must not overlap. A filtered
  // record counts as success without an entry.
  const TzvResult result = bibbKeyEngine->BuildKey(aRecord, dibbKey, *aRefNr, false);
  if (result == zvrcKeyFiltered) return 0;
  if (result != 0) return result;
  TzvRefNr cache = 0;
  // The cache reference number is copied from the record if the index engine has an offset for it;
  // a negative offset leaves it 0.
  if (bibbRefNrOffset >= 0) std::memcpy(&cache, static_cast<const uint8_t*>(aRecord) + bibbRefNrOffset, sizeof(cache));
  if (bibbIndexEngine->InsertKey(aTrans, dibbKey, *aRefNr, cache, nullptr)) return 0;
  const TzvResult error = bibbIndexEngine->GetKeyError(TzvKeyErrorType::etInsert, dibbKey, *aRefNr);
  // Keys inserted by earlier calls are already in the index and are not removed here, so the
  // transaction is marked corrupted.
  aTrans->MarkCorrupted();
  return error;
}

/*
 * Keeps the word indexes of a full-text index in step with record changes. A hub cursor engine
 * passes an update to its child engines in order; a child pulls the words of the old and the new
 * record from its token sources, reduces them to sorted, duplicate-free lists, and writes just the
 * difference when the record kept its place. One kind of child stores a bit per record location in
 * bit arrays found by word key, the other puts one key per word into an ordinary index. Key
 * buffers and index paths are allocated once per engine and reused for each word, so the steps of
 * one update must run one after another.
 */
#include "zvseFulltextTokenIndex.h"

#include <algorithm>
#include <cstring>

#include "zvllConst.h"
#include "zvsdCursor.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFilterEngine.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdTokenKeyEngine.h"
#include "zvsrIndexEngine.h"

// Constant-initialised to null, so it has its value before any dynamic initialisation. The base
// class info below is given the address of this pointer, not its value.
TzvClassRegistry* gTokenIndexCursorEngineRegistry = nullptr;

namespace {

// The unary plus turns the captureless lambda into a plain function pointer, which is what the
// class infos below take as their factory. The two base classes pass nullptr instead, so a lookup
// must not end at them: CreateFor calls the factory without testing it.
template <class C> constexpr auto FtiFactory() {
  return +[](TzvFulltextIndexCursorEngine* aParent, TzvTokenIndexHubCursorEngine* aHub,
             TzvBaseTokenIndexTableEngine* aTableEngine, TzvBaseTokenSourceCursorEngine* aOld,
             TzvBaseTokenSourceCursorEngine* aNew) -> TzvBaseTokenIndexCursorEngine* {
    return new C(aParent, aHub, aTableEngine, aOld, aNew);
  };
}

// Segment number reserved for the directory entry of a word. Real segments come from a 32-bit
// location shifted right by 19, so they end at 8191 and cannot collide with it.
constexpr uint16_t cFtiDirectorySegment = 0xFFFF;

} // namespace

ZV_DEFINE_CLASSINFO(TzvBaseTokenIndexCursorEngine, TzvBaseTokenIndexCursorEngine::TClassInfo,
                    (u"TzvBaseTokenIndexCursorEngine", &TzvBaseRegisterableEngine::zvClassInfo, nullptr,
                     &gTokenIndexCursorEngineRegistry));
ZV_DEFINE_CLASSINFO(TzvTokenIndexHubCursorEngine, TzvBaseTokenIndexCursorEngine::TClassInfo,
                    (u"TzvTokenIndexHubCursorEngine", &TzvBaseTokenIndexCursorEngine::zvClassInfo,
                     FtiFactory<TzvTokenIndexHubCursorEngine>()));
ZV_DEFINE_CLASSINFO(TzvBaseProcessingTokenIndexCursorEngine, TzvBaseTokenIndexCursorEngine::TClassInfo,
                    (u"TzvBaseProcessingTokenIndexCursorEngine", &TzvBaseTokenIndexCursorEngine::zvClassInfo,
                     nullptr));
ZV_DEFINE_CLASSINFO(TzvBitArrayTokenIndexCursorEngine, TzvBaseTokenIndexCursorEngine::TClassInfo,
                    (u"TzvBitArrayTokenIndexCursorEngine", &TzvBaseProcessingTokenIndexCursorEngine::zvClassInfo,
                     FtiFactory<TzvBitArrayTokenIndexCursorEngine>()));
ZV_DEFINE_CLASSINFO(TzvMainIndexTokenIndexCursorEngine, TzvBaseTokenIndexCursorEngine::TClassInfo,
                    (u"TzvMainIndexTokenIndexCursorEngine", &TzvBaseProcessingTokenIndexCursorEngine::zvClassInfo,
                     FtiFactory<TzvMainIndexTokenIndexCursorEngine>()));

// ---- base and hub --------------------------------------------------------------------------------------------------

TzvBaseTokenIndexCursorEngine::TzvBaseTokenIndexCursorEngine(TzvFulltextIndexCursorEngine* aParent,
                                                             TzvTokenIndexHubCursorEngine* aHub,
                                                             TzvBaseTokenIndexTableEngine* aTableEngine,
                                                             TzvBaseTokenSourceCursorEngine* aTokenSourceOld,
                                                             TzvBaseTokenSourceCursorEngine* aTokenSourceNew)
    : bticeParentFulltextIndexCursorEngine(aParent), bticeParentTokenIndexHubCursorEngine(aHub),
      bticeTokenIndexTableEngine(aTableEngine), bticeTokenSourceOld(aTokenSourceOld),
      bticeTokenSourceNew(aTokenSourceNew) {
  // Without token filters the engine reads straight from the sources it was given, and both filter
  // hub pointers stay null.
  if (aTableEngine->TokenFilterHub() == nullptr) return;
  // A constructor that throws gets no destructor call, so a failure while creating the second hub
  // has to free the first one here.
  try {
    bticeTokenFilterHubOld = static_cast<TzvTokenFilterHubCursorEngine*>(
        TzvBaseTokenFilterCursorEngine::CreateFor(aParent, nullptr, aTableEngine->TokenFilterHub(), aTokenSourceOld));
    bticeTokenFilterHubNew = static_cast<TzvTokenFilterHubCursorEngine*>(
        TzvBaseTokenFilterCursorEngine::CreateFor(aParent, nullptr, aTableEngine->TokenFilterHub(), aTokenSourceNew));
  } catch (...) {
    zvFreeAndNil(bticeTokenFilterHubOld);
    throw;
  }
  // From here on the engine reads through its filters. Because the hub engine hands these same
  // members to its children, a child with filters of its own stacks them on top of the hub's.
  bticeTokenSourceOld = bticeTokenFilterHubOld;
  bticeTokenSourceNew = bticeTokenFilterHubNew;
}

TzvBaseTokenIndexCursorEngine::~TzvBaseTokenIndexCursorEngine() {
  zvFreeAndNil(bticeTokenFilterHubNew);
  zvFreeAndNil(bticeTokenFilterHubOld);
}

// Picks the concrete cursor class from the class name of the table engine, so a new pair of
// classes has to follow the TableEngine/CursorEngine naming and be registered with a factory. The
// caller owns the returned object.
TzvBaseTokenIndexCursorEngine* TzvBaseTokenIndexCursorEngine::CreateFor(TzvFulltextIndexCursorEngine* aParent,
                                                                        TzvTokenIndexHubCursorEngine* aHub,
                                                                        TzvBaseTokenIndexTableEngine* aTableEngine,
                                                                        TzvBaseTokenSourceCursorEngine* aTokenSourceOld,
                                                                        TzvBaseTokenSourceCursorEngine* aTokenSourceNew) {
  const auto* info = zvseFindFulltextEngineClass<TClassInfo, EzvBaseTokenIndexCursorEngineException>(
      &zvClassInfo, aTableEngine->ClassName(), u"TableEngine", u"CursorEngine", u"TokenIndex");
  return info->Create()(aParent, aHub, aTableEngine, aTokenSourceOld, aTokenSourceNew);
}

// Default for engines that cannot update. It reports through the result code rather than by
// throwing, and the hub's loop stops on that code.
TzvResult TzvBaseTokenIndexCursorEngine::bticeUpdateIndex(TzvBaseTransaction*, PzvRecordBuffer, const TzvRecID&,
                                                          PzvRecordBuffer, const TzvRecID&) {
  return zvSetMessage(zvrcCapabilityNotSupported, u"bticeUpdateIndex is not supported by %s", {ClassName()});
}

// Old and new filter hubs are built from the same table-level hub, so counting one side is enough,
// and an index below this count addresses the matching filter on both sides.
int32_t TzvBaseTokenIndexCursorEngine::TokenFilterCount() const noexcept {
  return bticeTokenFilterHubNew != nullptr ? bticeTokenFilterHubNew->TokenFilterCount() : 0;
}
TzvBaseTokenFilterCursorEngine* TzvBaseTokenIndexCursorEngine::TokenFilterOld(int32_t aIndex) const {
  return bticeTokenFilterHubOld != nullptr ? bticeTokenFilterHubOld->TokenFilter(aIndex) : nullptr;
}
TzvBaseTokenFilterCursorEngine* TzvBaseTokenIndexCursorEngine::TokenFilterNew(int32_t aIndex) const {
  return bticeTokenFilterHubNew != nullptr ? bticeTokenFilterHubNew->TokenFilter(aIndex) : nullptr;
}

TzvTokenIndexHubCursorEngine::TzvTokenIndexHubCursorEngine(TzvFulltextIndexCursorEngine* aParent,
                                                           TzvTokenIndexHubCursorEngine* aHub,
                                                           TzvBaseTokenIndexTableEngine* aTableEngine,
                                                           TzvBaseTokenSourceCursorEngine* aTokenSourceOld,
                                                           TzvBaseTokenSourceCursorEngine* aTokenSourceNew)
    : TzvBaseTokenIndexCursorEngine(aParent, aHub, aTableEngine, aTokenSourceOld, aTokenSourceNew),
      tihceTokenIndexHubTableEngine(static_cast<TzvTokenIndexHubTableEngine*>(aTableEngine)) {
  // The base part is complete by now, so its destructor still runs after a throw from here, while
  // the hub's own destructor does not. The children must therefore be freed in this handler, and
  // the filter hubs are set to null so that the base destructor finds nothing left to free.
  try {
    CreateTokenIndices();
  } catch (...) {
    while (!tihceTokenIndexs.empty()) {
      tihceTokenIndexs.back()->Free();
      tihceTokenIndexs.pop_back();
    }
    zvFreeAndNil(bticeTokenFilterHubNew);
    zvFreeAndNil(bticeTokenFilterHubOld);
    throw;
  }
}

// Children go first, last created first, because they may read from the filter hubs that the base
// destructor frees afterwards.
TzvTokenIndexHubCursorEngine::~TzvTokenIndexHubCursorEngine() {
  while (!tihceTokenIndexs.empty()) {
    tihceTokenIndexs.back()->Free();
    tihceTokenIndexs.pop_back();
  }
}

void TzvTokenIndexHubCursorEngine::CreateTokenIndices() {
  for (int32_t i = 0; i < tihceTokenIndexHubTableEngine->TokenIndexCount(); ++i) {
    // Room is made before the child exists. With the capacity in place push_back cannot throw, so
    // a freshly created child is never lost between its creation and its place in the list.
    tihceTokenIndexs.reserve(tihceTokenIndexs.size() + 1);
    tihceTokenIndexs.push_back(CreateFor(bticeParentFulltextIndexCursorEngine, this,
                                         tihceTokenIndexHubTableEngine->TokenIndex(i), bticeTokenSourceOld,
                                         bticeTokenSourceNew));
  }
}

// -1 stands for the hub itself, other values for its children. With two children, 0 and 1 return a
// child, while 2 and -2 raise the range error.
TzvBaseTokenIndexCursorEngine* TzvTokenIndexHubCursorEngine::TokenIndex(int32_t aIndex) {
  if (aIndex == -1) return this;
  if (aIndex < 0 || aIndex >= TokenIndexCount()) throw ERangeError(zvFormat(u"Index out of bounds: %d", {aIndex}));
  return tihceTokenIndexs[static_cast<size_t>(aIndex)];
}

TzvResult TzvTokenIndexHubCursorEngine::bticeUpdateIndex(TzvBaseTransaction* aTrans, PzvRecordBuffer aOldRecord,
                                                         const TzvRecID& aOldRecID, PzvRecordBuffer aNewRecord,
                                                         const TzvRecID& aNewRecID) {
  // The first non-zero result ends the loop. Children before it have already written their
  // changes, and nothing here takes them back; an exception from a child leaves the loop the same
  // way.
  for (TzvBaseTokenIndexCursorEngine* index : tihceTokenIndexs) {
    const TzvResult r = index->bticeUpdateIndex(aTrans, aOldRecord, aOldRecID, aNewRecord, aNewRecID);
    if (r != 0) return r;
  }
  return 0;
}

// ---- collecting ----------------------------------------------------------------------------------------------------

TzvUniqueTokenContainer::TzvUniqueTokenContainer(TzvBaseTokenSourceCursorEngine* aTokenSource,
                                                 const TzvWideStringComparerRef& aComparer,
                                                 const TzvWideStringTransformerRef& aTransformer, bool aCombined,
                                                 bool aPerField)
    : utcHasCombined(aCombined), utcComparer(aComparer), utcTransformer(aTransformer) {
  // The source is rewound first, so the whole token stream is read no matter how far an earlier
  // pull got.
  aTokenSource->Reset();
  while (TzvTokenRef token = aTokenSource->NextToken()) {
    // Keys hold at least one unit: an empty token (a replace may make one) is no word.
    if (token->Text().empty()) continue;
    TzvUniqueTokenList* list = nullptr;
    if (aPerField) {
      const int32_t field = token->GetField();
      // With per-field lists wanted, a token without a field number is dropped altogether: the
      // combined list is then built from the per-field lists, so the token does not reach that one
      // either.
      if (field < 0) continue;
      // Slots are addressed by field number. If the first token comes from field 3, the vector
      // grows to four slots and 0 to 2 stay without a value, which keeps "no tokens seen" apart
      // from a list that exists. The pointer taken below is used before the next resize could move
      // the slots.
      if (static_cast<size_t>(field) >= utcPerField.size()) utcPerField.resize(static_cast<size_t>(field) + 1);
      auto& slot = utcPerField[static_cast<size_t>(field)];
      if (!slot.has_value()) slot.emplace();
      list = &*slot;
    } else if (aCombined) {
      list = &utcCombined;
    } else {
      continue;
    }
    TzvWideString transformed;
    // Words are transformed before duplicates are removed, so two long words that become the same
    // text once cut to the key size count as one.
    utcTransformer->Transform(token->Text(), transformed);
    list->push_back(std::move(transformed));
  }
  // Must come before the combined list is built, since that one gathers the already unique words
  // of the fields. Fields {a, b} and {b} give a, b, b, which the last SortUnique reduces to a, b.
  for (auto& list : utcPerField)
    if (list.has_value()) SortUnique(*list);
  if (aPerField && aCombined)
    for (const auto& list : utcPerField)
      if (list.has_value())
        for (const TzvWideString& token : *list) {
          // As a token pulled again: transformed once more (the transformers keep a transformed token as it is).
          TzvWideString transformed;
          utcTransformer->Transform(token, transformed);
          utcCombined.push_back(std::move(transformed));
        }
  if (aCombined) SortUnique(utcCombined);
}

TzvUniqueTokenContainer::~TzvUniqueTokenContainer() = default;

// Sorted in the comparer's order, and of each run the comparer finds equal only the first gathered stays: the
// stable sort keeps the gathering order inside a run.
void TzvUniqueTokenContainer::SortUnique(TzvUniqueTokenList& aList) const {
  // The order made here must come from the same comparer that ApplyPair uses later, because its
  // merge walks two lists sorted this way. If the comparer treats "Word" and "word" as equal, the
  // one gathered first is kept.
  IzvWideStringComparer* comparer = utcComparer.Get();
  std::stable_sort(aList.begin(), aList.end(), [comparer](const TzvWideString& aLeft, const TzvWideString& aRight) {
    return comparer->Compare(aLeft, aRight) < 0;
  });
  // std::unique drops just neighbours that are equal, so it depends on the sort above. A leftover
  // duplicate would be processed twice; on removal the second pass could look for a key that the
  // first one had already deleted, and throw.
  aList.erase(std::unique(aList.begin(), aList.end(),
                          [comparer](const TzvWideString& aLeft, const TzvWideString& aRight) {
                            return comparer->Compare(aLeft, aRight) == 0;
                          }),
              aList.end());
}

// ---- processing base -----------------------------------------------------------------------------------------------

void TzvBaseProcessingTokenIndexCursorEngine::SetUpProcessing() {
  // Has to be called from the constructor of the concrete class, after its key engine is set:
  // MaxTokenSize and ComparerFlags are answered by that class, and MaxTokenSize returns 0 while
  // there is no key engine.
  TzvLocaleDescriptor* locale = bticeTokenIndexTableEngine->TokenIndexDescriptor()->UsedLocaleDescriptor();
  if (locale != nullptr) {
    bpticeComparer = zvNew<TzvWideStringCompareStringWComparer>(locale->Locale(), ComparerFlags() | locale->Flags());
    bpticeTransformer = zvNew<TzvWideStringTruncateTransformer>(MaxTokenSize());
  } else {
    // A byte comparison knows nothing of equivalent spellings: U+00E9 and U+0065 U+0301 are
    // different to it. That is why this branch puts the precompose step ahead of the truncation,
    // while the locale branch above just truncates.
    bpticeComparer = zvNew<TzvWideStringByteComparer>();
    bpticeTransformer = zvNew<TzvWideStringTransformerHub>(std::vector<TzvWideStringTransformerRef>{
        zvNew<TzvWideStringPreComposeTransformer>(), zvNew<TzvWideStringTruncateTransformer>(MaxTokenSize())});
  }
}

std::unique_ptr<TzvUniqueTokenContainer>
TzvBaseProcessingTokenIndexCursorEngine::Collect(TzvBaseTokenSourceCursorEngine* aSource, bool aCombined,
                                                 bool aPerField) const {
  return std::make_unique<TzvUniqueTokenContainer>(aSource, bpticeComparer, bpticeTransformer, aCombined, aPerField);
}

void TzvBaseProcessingTokenIndexCursorEngine::ApplyList(TzvBaseTransaction* aTrans, const TzvUniqueTokenList* aList,
                                                        int32_t aField, const void* aLocation, bool aInsert) {
  // Null means that the container holds no such list, for instance a field that gave no words, and
  // there is nothing to do.
  if (aList == nullptr) return;
  for (const TzvWideString& token : *aList)
    ProcessToken(aTrans, token, aField, aLocation, aInsert);
}

// Adds or removes all words of one record, without comparing. The combined list goes under field
// number -1, the others under their own field. aLocation is passed on untouched, and its real type
// is agreed between the bticeUpdateIndex and the ProcessToken of the concrete class.
void TzvBaseProcessingTokenIndexCursorEngine::ApplyWhole(TzvBaseTransaction* aTrans,
                                                         const TzvUniqueTokenContainer& aContainer,
                                                         const void* aLocation, bool aInsert) {
  ApplyList(aTrans, aContainer.Combined(), -1, aLocation, aInsert);
  for (int32_t f = 0; f < aContainer.PerFieldCount(); ++f)
    ApplyList(aTrans, aContainer.PerField(f), f, aLocation, aInsert);
}

// Brings the index from the old word list to the new one for a single field, touching just the
// words that differ. Both lists must be sorted and unique by bpticeComparer.
void TzvBaseProcessingTokenIndexCursorEngine::ApplyPair(TzvBaseTransaction* aTrans, const TzvUniqueTokenList* aOld,
                                                        const TzvUniqueTokenList* aNew, int32_t aField,
                                                        const void* aLocation) {
  // With one list missing there is nothing to merge: the words of the other are all removed or all
  // added. Two missing lists do nothing.
  if (aOld == nullptr || aNew == nullptr) {
    ApplyList(aTrans, aOld, aField, aLocation, false);
    ApplyList(aTrans, aNew, aField, aLocation, true);
    return;
  }
  size_t o = 0, n = 0;
  // Merge of two sorted lists. Old {a, c} and new {b, c}: a sorts before b and is deleted, c sorts
  // after b so b is inserted, then c meets c and both are skipped. Words the comparer finds equal
  // leave the index untouched, even if their text differs.
  while (o < aOld->size() && n < aNew->size()) {
    const int c = bpticeComparer->Compare((*aOld)[o], (*aNew)[n]);
    if (c < 0) {
      ProcessToken(aTrans, (*aOld)[o++], aField, aLocation, false);
    } else if (c > 0) {
      ProcessToken(aTrans, (*aNew)[n++], aField, aLocation, true);
    } else {
      ++o;
      ++n;
    }
  }
  // At most one of these two loops has work, since the merge ends when either list is used up.
  for (; o < aOld->size(); ++o)
    ProcessToken(aTrans, (*aOld)[o], aField, aLocation, false);
  for (; n < aNew->size(); ++n)
    ProcessToken(aTrans, (*aNew)[n], aField, aLocation, true);
}

void TzvBaseProcessingTokenIndexCursorEngine::ApplyDifference(TzvBaseTransaction* aTrans,
                                                              const TzvUniqueTokenContainer& aOld,
                                                              const TzvUniqueTokenContainer& aNew,
                                                              const void* aLocation) {
  ApplyPair(aTrans, aOld.Combined(), aNew.Combined(), -1, aLocation);
  // The field counts can differ, because a container grows just as far as the highest field that
  // gave a word. With 3 old and 1 new, field 0 is compared and fields 1 and 2 are removed as a
  // whole.
  const int32_t common = std::min(aOld.PerFieldCount(), aNew.PerFieldCount());
  for (int32_t f = 0; f < common; ++f)
    ApplyPair(aTrans, aOld.PerField(f), aNew.PerField(f), f, aLocation);
  for (int32_t f = common; f < aOld.PerFieldCount(); ++f)
    ApplyList(aTrans, aOld.PerField(f), f, aLocation, false);
  for (int32_t f = common; f < aNew.PerFieldCount(); ++f)
    ApplyList(aTrans, aNew.PerField(f), f, aLocation, true);
}

// Reads the 32-bit location number of a record. On failure aLocation is 0, which the main-index
// engine relies on, as it ignores the result; the bit-array engine uses the result to leave out
// that side of the update.
bool TzvBaseProcessingTokenIndexCursorEngine::LocationOf(TzvFieldsDescriptor* aFields, int32_t aLocationField,
                                                         const void* aRecord, uint32_t& aLocation) {
  aLocation = 0;
  if (aFields == nullptr || aLocationField < 0 || aRecord == nullptr) return false;
  const void* value = aFields->GetRecordFieldForFilter(aLocationField, aRecord);
  if (value == nullptr) return false;
  // Copied bytewise because the value sits inside a record buffer, where its alignment is not
  // known.
  std::memcpy(&aLocation, value, sizeof aLocation);
  return true;
}

// Finds which record field holds the location number: the first key field of the location index.
// Both outputs start as "not found", and aFields may be set while aField stays -1, so LocationOf
// tests both.
void TzvBaseProcessingTokenIndexCursorEngine::FindLocationField(TzvFieldsDescriptor*& aFields,
                                                                int32_t& aField) const {
  aFields = nullptr;
  aField = -1;
  TzvFulltextIndexDescriptor* index =
      bticeTokenIndexTableEngine->ParentFulltextIndexTableEngine() != nullptr
          ? bticeTokenIndexTableEngine->ParentFulltextIndexTableEngine()->FulltextIndexDescriptor()
          : nullptr;
  if (index == nullptr || index->LocationIndexNumber() < 0) return;
  TzvIndexDescriptor* location = index->LocationIndex();
  auto* key = location != nullptr ? dynamic_cast<TzvCompKeyDescriptor*>(location->KeyDescriptor()) : nullptr;
  if (key == nullptr || key->KeyFieldCount() < 1) return;
  TzvDictionaryItem* fields = nullptr;
  if (!index->FindRelatedDescriptorOfType(&TzvFieldsDescriptor::zvClassInfo, fields)) return;
  aFields = dynamic_cast<TzvFieldsDescriptor*>(fields);
  // The field number comes from another descriptor, so it is checked against the field count
  // before it is used on a record.
  const int32_t number = key->KeyFields(0)->FieldNumber();
  if (aFields != nullptr && number >= 0 && number < aFields->FieldCount()) aField = number;
}

// ---- bit-array token index -----------------------------------------------------------------------------------------

TzvBitArrayTokenIndexCursorEngine::TzvBitArrayTokenIndexCursorEngine(TzvFulltextIndexCursorEngine* aParent,
                                                                     TzvTokenIndexHubCursorEngine* aHub,
                                                                     TzvBaseTokenIndexTableEngine* aTableEngine,
                                                                     TzvBaseTokenSourceCursorEngine* aTokenSourceOld,
                                                                     TzvBaseTokenSourceCursorEngine* aTokenSourceNew)
    : TzvBaseProcessingTokenIndexCursorEngine(aParent, aHub, aTableEngine, aTokenSourceOld, aTokenSourceNew),
      baticeBitArrayTokenIndexTableEngine(static_cast<TzvBitArrayTokenIndexTableEngine*>(aTableEngine)),
      baticeBitArrayStorageHandlerTableEngine(baticeBitArrayTokenIndexTableEngine->BitArrayStorageHandler()),
      baticeIndexEngine(baticeBitArrayTokenIndexTableEngine->IndexEngine()),
      baticeReverseIndexEngine(baticeBitArrayTokenIndexTableEngine->ReverseIndexEngine()) {
  TzvBitArrayTokenIndexDescriptor* d = baticeBitArrayTokenIndexTableEngine->BitArrayTokenIndexDescriptor();
  baticePerFieldIndex = d->PerFieldIndex();
  baticePerLocationIndex = d->PerLocationIndex();
  baticeSegmentIndex = d->SegmentIndex();
  // The destructor does not run for a half-built object, so the handler frees whatever was
  // allocated up to the throw.
  try {
    if (baticeIndexEngine != nullptr) {
      baticeKeyEngine = dynamic_cast<TzvBitArrayTokenKeyEngine*>(baticeIndexEngine->KeyEngine());
      if (baticeKeyEngine == nullptr) throw EzvBitArrayTokenIndexCursorEngineException(zvrcInvalidDescriptor);
      // One key buffer and one path per index serve the whole life of the cursor engine.
      // ProcessToken overwrites them for each word, so their content must not be kept across
      // calls.
      baticeKeyBuffer = baticeKeyEngine->AllocKey();
      baticeIndexPath = baticeIndexEngine->CreateIndexPath();
    }
    if (baticeReverseIndexEngine != nullptr) {
      baticeReverseKeyEngine = dynamic_cast<TzvBitArrayTokenKeyEngine*>(baticeReverseIndexEngine->KeyEngine());
      if (baticeReverseKeyEngine == nullptr) throw EzvBitArrayTokenIndexCursorEngineException(zvrcInvalidDescriptor);
      baticeReverseKeyBuffer = baticeReverseKeyEngine->AllocKey();
      baticeReverseIndexPath = baticeReverseIndexEngine->CreateIndexPath();
    }
    FindLocationField(baticeFieldsDescriptor, baticeLocationField);
    // Last, because the longest word length is read from the key engines fetched above.
    SetUpProcessing();
  } catch (...) {
    FreeParts();
    throw;
  }
}

TzvBitArrayTokenIndexCursorEngine::~TzvBitArrayTokenIndexCursorEngine() {
  FreeParts();
}

// Works on a partly built object, hence the null tests. A key buffer goes back to the key engine
// that allocated it. The buffer pointers are not cleared, so this may run once per object: from
// the constructor's handler or from the destructor.
void TzvBitArrayTokenIndexCursorEngine::FreeParts() noexcept {
  if (baticeKeyEngine != nullptr && baticeKeyBuffer != nullptr) baticeKeyEngine->FreeKey(baticeKeyBuffer);
  if (baticeReverseKeyEngine != nullptr && baticeReverseKeyBuffer != nullptr)
    baticeReverseKeyEngine->FreeKey(baticeReverseKeyBuffer);
  zvFreeAndNil(baticeIndexPath);
  zvFreeAndNil(baticeReverseIndexPath);
}

// The forward index decides, the reverse index just when it is alone. With neither, the 0 is not
// used for words, because bticeUpdateIndex returns before collecting.
int32_t TzvBitArrayTokenIndexCursorEngine::MaxTokenSize() const {
  if (baticeKeyEngine != nullptr) return baticeKeyEngine->MaxTokenSize();
  if (baticeReverseKeyEngine != nullptr) return baticeReverseKeyEngine->MaxTokenSize();
  return 0;
}

// The record ids are ignored: in a bit array a record is known by its location alone. Collect
// receives no record, so the two token sources must already stand for the same records as the
// buffers passed in.
TzvResult TzvBitArrayTokenIndexCursorEngine::bticeUpdateIndex(TzvBaseTransaction* aTrans, PzvRecordBuffer aOldRecord,
                                                              const TzvRecID&, PzvRecordBuffer aNewRecord,
                                                              const TzvRecID&) {
  // Without storage, without any kind of list to keep, or without an index, the update counts as
  // done and reports success.
  if (baticeBitArrayStorageHandlerTableEngine == nullptr || (!baticePerFieldIndex && !baticePerLocationIndex) ||
      (baticeIndexEngine == nullptr && baticeReverseIndexEngine == nullptr))
    return 0;
  uint32_t oldLocation = 0, newLocation = 0;
  // A null record, as on an insert or a delete, gives false, and so does a record without a
  // location value. That side is then skipped.
  const bool hasOld = LocationOf(baticeFieldsDescriptor, baticeLocationField, aOldRecord, oldLocation);
  const bool hasNew = LocationOf(baticeFieldsDescriptor, baticeLocationField, aNewRecord, newLocation);
  std::unique_ptr<TzvUniqueTokenContainer> oldTokens, newTokens;
  if (hasOld) oldTokens = Collect(bticeTokenSourceOld, baticePerLocationIndex, baticePerFieldIndex);
  if (hasNew) newTokens = Collect(bticeTokenSourceNew, baticePerLocationIndex, baticePerFieldIndex);
  // Comparing word lists is valid just while the location stays the same. When a record moves from
  // 10 to 12, even an unchanged word needs its bit for 10 cleared and its bit for 12 set, so
  // everything is removed and then added.
  if (oldTokens && newTokens && oldLocation == newLocation) {
    ApplyDifference(aTrans, *oldTokens, *newTokens, &oldLocation);
  } else {
    if (oldTokens) ApplyWhole(aTrans, *oldTokens, &oldLocation, false);
    if (newTokens) ApplyWhole(aTrans, *newTokens, &newLocation, true);
  }
  return 0;
}

// Sets or clears one location bit for a word. The key of segment, word and field leads to a bit
// array; the array is created with its first bit, and the key is deleted when ClearBit returns
// true. Failures leave as exceptions, not as result codes.
void TzvBitArrayTokenIndexCursorEngine::ProcessToken(TzvBaseTransaction* aTrans, const TzvWideString& aToken,
                                                     int32_t aField, const void* aLocation, bool aInsert) {
  const bool forward = baticeIndexEngine != nullptr;
  // The forward index leads if there is one, with the reverse index kept as its mirror. If just
  // the reverse index exists, it takes the leading role and nothing is mirrored.
  TzvBaseIndexEngine* index = forward ? baticeIndexEngine : baticeReverseIndexEngine;
  if (index == nullptr) return;
  TzvBitArrayTokenKeyEngine* keys = forward ? baticeKeyEngine : baticeReverseKeyEngine;
  PzvKeyBuffer key = forward ? baticeKeyBuffer : baticeReverseKeyBuffer;
  TzvBaseIndexPath* path = forward ? baticeIndexPath : baticeReverseIndexPath;
  const bool withReverse = forward && baticeReverseIndexEngine != nullptr;
  const auto field = static_cast<int16_t>(aField);

  uint32_t location = 0;
  std::memcpy(&location, aLocation, sizeof location);
  // The upper 13 bits choose the segment, the lower 19 the bit inside it. Location 1000000 is
  // 524288 + 475712, giving segment 1 and bit 475712.
  auto segment = static_cast<uint16_t>(location >> 19);
  uint32_t bit = location & 0x7FFFF;
  // Runs at most twice: first for the segment of the location, then, if a key appeared or vanished
  // there, for the directory entry of the same word and field.
  for (;;) {
    bool segmentChanged = false;
    keys->InternalBuildKey(segment, aToken, field, key);
    if (!index->FindKey(aTrans, key, 0, 0, 0, path, TzvSearchKeyAction::skaEqualFirst, nullptr)) {
      // Removing a word whose key is missing means that index and record disagree, so it is an
      // error and not a silent success.
      if (!aInsert) throw EzvBitArrayTokenIndexCursorEngineException(zvrcKeyViolation);
      // The new array starts with this bit already set, so no SetBit follows.
      const TzvBlobNr array = baticeBitArrayStorageHandlerTableEngine->CreateNew(aTrans, bit);
      if (!index->InsertKey(aTrans, key, array, 0, path))
        throw EzvBitArrayTokenIndexCursorEngineException(zvrcKeyViolation);
      // The mirrored key refers to the same array, not to a copy. That is why setting or clearing
      // a bit under an existing key needs no work on the reverse index.
      if (withReverse) {
        baticeReverseKeyEngine->InternalBuildKey(segment, aToken, field, baticeReverseKeyBuffer);
        if (!baticeReverseIndexEngine->InsertKey(aTrans, baticeReverseKeyBuffer, array, 0, baticeReverseIndexPath))
          throw EzvBitArrayTokenIndexCursorEngineException(zvrcKeyViolation);
      }
      segmentChanged = true;
    } else {
      const TzvBlobNr array = path->RefNr;
      if (aInsert) {
        // The key was already there, so segmentChanged stays false and the directory is left
        // alone.
        baticeBitArrayStorageHandlerTableEngine->SetBit(aTrans, array, bit);
      } else if (baticeBitArrayStorageHandlerTableEngine->ClearBit(aTrans, array, bit)) {
        keys->InternalBuildKey(segment, aToken, field, key);
        if (!index->DeleteKey(aTrans, key, array, 0, path))
          throw EzvBitArrayTokenIndexCursorEngineException(zvrcKeyViolation);
        if (withReverse) {
          baticeReverseKeyEngine->InternalBuildKey(segment, aToken, field, baticeReverseKeyBuffer);
          // The reverse index has not been searched yet for this word, unlike the leading one, so
          // it is positioned first; the reference to delete is then taken from its own path.
          if (!baticeReverseIndexEngine->FindKey(aTrans, baticeReverseKeyBuffer, 0, 0, 0, baticeReverseIndexPath,
                                                 TzvSearchKeyAction::skaEqualFirst, nullptr))
            throw EzvBitArrayTokenIndexCursorEngineException(zvrcKeyViolation);
          if (!baticeReverseIndexEngine->DeleteKey(aTrans, baticeReverseKeyBuffer, baticeReverseIndexPath->RefNr, 0,
                                                   baticeReverseIndexPath))
            throw EzvBitArrayTokenIndexCursorEngineException(zvrcKeyViolation);
        }
        segmentChanged = true;
      }
    }
    // The last test ends the recursion of directories: the directory segment has no directory of
    // its own, and without this test a new directory key would start another round.
    if (!segmentChanged || !baticeSegmentIndex || segment == cFtiDirectorySegment) return;
    // bit has to take the segment number before segment is overwritten. Continuing the example, a
    // first word at location 1000000 creates the key for segment 1 and then sets bit 1 in the
    // array under segment 0xFFFF.
    bit = segment;
    segment = cFtiDirectorySegment;
  }
}

// ---- main-index token index ----------------------------------------------------------------------------------------

TzvMainIndexTokenIndexCursorEngine::TzvMainIndexTokenIndexCursorEngine(TzvFulltextIndexCursorEngine* aParent,
                                                                       TzvTokenIndexHubCursorEngine* aHub,
                                                                       TzvBaseTokenIndexTableEngine* aTableEngine,
                                                                       TzvBaseTokenSourceCursorEngine* aTokenSourceOld,
                                                                       TzvBaseTokenSourceCursorEngine* aTokenSourceNew)
    : TzvBaseProcessingTokenIndexCursorEngine(aParent, aHub, aTableEngine, aTokenSourceOld, aTokenSourceNew),
      miticeMainIndexTokenIndexTableEngine(static_cast<TzvMainIndexTokenIndexTableEngine*>(aTableEngine)),
      miticeIndexEngine(miticeMainIndexTokenIndexTableEngine->MainIndexEngine()) {
  try {
    if (miticeIndexEngine != nullptr) {
      miticeKeyEngine = dynamic_cast<TzvMainIndexTokenKeyEngine*>(miticeIndexEngine->KeyEngine());
      if (miticeKeyEngine == nullptr) throw EzvMainIndexTokenIndexCursorEngineException(zvrcInvalidDescriptor);
      miticeKeyBuffer = miticeKeyEngine->AllocKey();
      miticeIndexPath = miticeIndexEngine->CreateIndexPath();
      // The location field is looked up just when it is part of the key. Otherwise the location
      // stays 0 for all records.
      if (miticeKeyEngine->IncludeLocation()) FindLocationField(miticeFieldsDescriptor, miticeLocationField);
    }
    // Fetched once, so ProcessToken merely tests whether there is a callback. It stays empty when
    // there is no parent or no cursor.
    if (TzvAbstractCursor* cursor = aParent != nullptr ? aParent->Cursor() : nullptr)
      miticeNotify = cursor->GetNotifyFor(TzvEngineAction::eaRecordFulltextUpdate);
    SetUpProcessing();
  } catch (...) {
    // Same clean-up as in the destructor, needed here because that one does not run when the
    // constructor throws.
    if (miticeKeyEngine != nullptr && miticeKeyBuffer != nullptr) miticeKeyEngine->FreeKey(miticeKeyBuffer);
    zvFreeAndNil(miticeIndexPath);
    throw;
  }
}

TzvMainIndexTokenIndexCursorEngine::~TzvMainIndexTokenIndexCursorEngine() {
  if (miticeKeyEngine != nullptr && miticeKeyBuffer != nullptr) miticeKeyEngine->FreeKey(miticeKeyBuffer);
  zvFreeAndNil(miticeIndexPath);
}

// Combined with the flags of the locale by SetUpProcessing. Just its locale branch asks for this
// value; the byte comparer takes no flags.
uint32_t TzvMainIndexTokenIndexCursorEngine::ComparerFlags() const {
  return miticeMainIndexTokenIndexTableEngine->MainIndexTokenIndexDescriptor()->IgnoreCase() ? 1u : 0u;
}

int32_t TzvMainIndexTokenIndexCursorEngine::MaxTokenSize() const {
  return miticeKeyEngine != nullptr ? miticeKeyEngine->MaxTokenSize() : 0;
}

TzvResult TzvMainIndexTokenIndexCursorEngine::bticeUpdateIndex(TzvBaseTransaction* aTrans, PzvRecordBuffer aOldRecord,
                                                               const TzvRecID& aOldRecID, PzvRecordBuffer aNewRecord,
                                                               const TzvRecID& aNewRecID) {
  // No key engine means that there is no index to maintain, and this also keeps the null pointer
  // away from the code below and from ProcessToken.
  if (miticeKeyEngine == nullptr) return 0;
  // A record counts as present when it has both a non-zero reference number and a buffer, so
  // inserts and deletes arrive here with one side absent.
  bool hasOld = aOldRecID.ridRefNr != 0 && aOldRecord != nullptr;
  bool hasNew = aNewRecID.ridRefNr != 0 && aNewRecord != nullptr;
  // A record outside the index filter is treated as if it did not exist. If an update makes a
  // matching record stop matching, hasNew turns false and all of its old words are removed; the
  // other way round, all new words are added.
  if (TzvBaseFilterEngine* filter = miticeKeyEngine->Filter()) {
    if (hasOld && !filter->MatchesBuffer(aOldRecord)) hasOld = false;
    if (hasNew && !filter->MatchesBuffer(aNewRecord)) hasNew = false;
  }
  TzvMainIndexTokenPlace oldPlace{aOldRecID.ridRefNr, 0}, newPlace{aNewRecID.ridRefNr, 0};
  if (miticeKeyEngine->IncludeLocation()) {
    // Passing null for an absent side leaves its location at 0.
    LocationOf(miticeFieldsDescriptor, miticeLocationField, hasOld ? aOldRecord : nullptr, oldPlace.Location);
    LocationOf(miticeFieldsDescriptor, miticeLocationField, hasNew ? aNewRecord : nullptr, newPlace.Location);
  }
  std::unique_ptr<TzvUniqueTokenContainer> oldTokens, newTokens;
  // One combined list is enough, since the keys here do not tell fields apart.
  if (hasOld) oldTokens = Collect(bticeTokenSourceOld, true, false);
  if (hasNew) newTokens = Collect(bticeTokenSourceNew, true, false);
  // Both parts of the place must be equal, because the location goes into the key and the
  // reference number is what the key points to. If either changed, the entries of unchanged words
  // have to be replaced as well.
  if (oldTokens && newTokens && oldPlace.RefNr == newPlace.RefNr && oldPlace.Location == newPlace.Location) {
    ApplyDifference(aTrans, *oldTokens, *newTokens, &oldPlace);
  } else {
    if (oldTokens) ApplyWhole(aTrans, *oldTokens, &oldPlace, false);
    if (newTokens) ApplyWhole(aTrans, *newTokens, &newPlace, true);
  }
  return 0;
}

void TzvMainIndexTokenIndexCursorEngine::ProcessToken(TzvBaseTransaction* aTrans, const TzvWideString& aToken,
                                                      int32_t, const void* aLocation, bool aInsert) {
  // aLocation is the TzvMainIndexTokenPlace that bticeUpdateIndex passed through the Apply
  // methods, unlike the bare 32-bit number in the bit-array engine.
  const auto* place = static_cast<const TzvMainIndexTokenPlace*>(aLocation);
  miticeKeyEngine->InternalBuildKey(aToken, place->Location, miticeKeyBuffer);
  // Called before the index is written, for a removal as well as an insertion, so a watcher is
  // told of a word even if the write then fails.
  if (miticeNotify) {
    const int64_t mainIndex = miticeMainIndexTokenIndexTableEngine->MainIndexTokenIndexDescriptor()->MainIndexNumber();
    // The answer is not used: an extender watches, it cannot refuse.
    (void)miticeNotify(TzvEngineAction::eaRecordFulltextUpdate, true,
                       {mainIndex, TzvString(aToken), int64_t(place->RefNr), int64_t(place->Location), aInsert});
  }
  // The reference number goes along on deletion too, since many records can contain the same word
  // and just the entry of this one may go.
  const bool done = aInsert ? miticeIndexEngine->InsertKey(aTrans, miticeKeyBuffer, place->RefNr, 0, miticeIndexPath)
                            : miticeIndexEngine->DeleteKey(aTrans, miticeKeyBuffer, place->RefNr, 0, miticeIndexPath);
  // A failed write ends the whole update by exception, so the remaining words of the record are
  // not processed.
  if (!done) throw EzvMainIndexTokenIndexCursorEngineException(zvrcKeyViolation);
}

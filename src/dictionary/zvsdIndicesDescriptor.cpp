/*
 * Keeps a table's index descriptors in a list it owns, together with the code that creates, edits,
 * checks, compares and streams such lists. Edits first refuse bad input, then change the vector,
 * renumber so that each number equals its position, and announce the change to subscribers. The
 * main list overrides that announcement to move its default index along with the index it points
 * at. Saving and loading go layer by layer, base part first, each layer opening with its own
 * format number, so both directions must keep the same order of fields.
 */
#include "zvsdIndicesDescriptor.h"

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllNames.h"
#include "zvllStringList.h"
#include "zvsdFileDescriptor.h"

// Each class record below receives the address of its variable, not its value, so the variable can
// still be null when the record is built.
TzvClassRegistry* gBaseIndicesDescriptorRegistry = nullptr;
TzvClassRegistry* gMainIndicesDescriptorRegistry = nullptr;
TzvClassRegistry* gInternalIndicesDescriptorRegistry = nullptr;

namespace {

// A plain function whose address fits TzvIndicesFactory; one instance per list class lets
// CreateIndices construct the right type from nothing but a class record. The new object is
// returned as a raw pointer.
template <class T> TzvBaseIndicesDescriptor* CreateIndicesOf(TzvPersistent* aParent, const TzvString& aSection) {
  return new T(aParent, aSection);
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvBaseIndicesDescriptor, TzvIndicesClassInfo,
                    (u"TzvBaseIndicesDescriptor", &TzvDictionaryItem::zvClassInfo,
                     &CreateIndicesOf<TzvBaseIndicesDescriptor>, &gBaseIndicesDescriptorRegistry));
ZV_DEFINE_CLASSINFO(TzvMainIndicesDescriptor, TzvIndicesClassInfo,
                    (u"TzvMainIndicesDescriptor", &TzvBaseIndicesDescriptor::zvClassInfo,
                     &CreateIndicesOf<TzvMainIndicesDescriptor>, &gMainIndicesDescriptorRegistry));
ZV_DEFINE_CLASSINFO(TzvInternalIndicesDescriptor, TzvIndicesClassInfo,
                    (u"TzvInternalIndicesDescriptor", &TzvBaseIndicesDescriptor::zvClassInfo,
                     &CreateIndicesOf<TzvInternalIndicesDescriptor>, &gInternalIndicesDescriptorRegistry));

// ---- TzvBaseIndicesDescriptor --------------------------------------------------------------------------------------

TzvBaseIndicesDescriptor::TzvBaseIndicesDescriptor(TzvPersistent* aParent, const TzvString& aHeaderSection)
    : TzvDictionaryItem(aParent), bidHeaderSection(aHeaderSection), bidIndicesEngine(zvcDefaultIndexEngine) {}

// Goes straight to FreeIndices instead of Clear, so no subscriber hears of indices that vanish
// with their list. The subscriber list is dropped after the indices, so it still exists while they
// are being freed.
TzvBaseIndicesDescriptor::~TzvBaseIndicesDescriptor() {
  FreeIndices();
  bidIndexChangeNotifies.reset();
}

TzvBaseIndicesDescriptor* TzvBaseIndicesDescriptor::CreateIndices(TzvClassRef aClass, TzvPersistent* aParent,
                                                                  const TzvString& aHeaderSection) {
  if (aClass == nullptr) aClass = &TzvBaseIndicesDescriptor::zvClassInfo;
  // This test is what makes the cast below valid: the classes of this family are declared with a
  // TzvIndicesClassInfo record, while a class from outside may have a record without a factory. A
  // new list class must therefore use the same record type.
  if (!aClass->InheritsFrom(&TzvBaseIndicesDescriptor::zvClassInfo))
    throw EzvBaseIndicesDescriptorException(zvrcInvalidParameter, u"%s is not an indices descriptor class",
                                            {aClass->Name()});
  return static_cast<const TzvIndicesClassInfo*>(aClass)->IndicesFactory()(aParent, aHeaderSection);
}

// The vector is emptied by the swap before the first index is freed, so anything that looks at the
// list during a Free finds it empty and not half filled with dead pointers. Indices go in reverse
// order, last one first.
void TzvBaseIndicesDescriptor::FreeIndices() noexcept {
  std::vector<TzvIndexDescriptor*> indices;
  indices.swap(bidIndices);
  for (auto it = indices.rbegin(); it != indices.rend(); ++it)
    (*it)->Free();
}

// Restores the rule that an index's number is its position. It has to run after each change in the
// middle of the vector and before the closing announcement, because subscribers may look up
// indices by number.
void TzvBaseIndicesDescriptor::Renumber() noexcept {
  for (size_t i = 0; i < bidIndices.size(); ++i)
    bidIndices[i]->SetNumber(static_cast<int32_t>(i));
}

TzvClassRef TzvBaseIndicesDescriptor::bidDefaultKeyDescriptorClass() const {
  return &TzvCompKeyDescriptor::zvClassInfo;
}

TzvClassRef TzvBaseIndicesDescriptor::bidDefaultIndexDescriptorClass() const {
  return &TzvIndexDescriptor::zvClassInfo;
}

// aOld and aNew are positions, with -1 for "not in the list": -1, 2 is an insertion at 2, 2, -1 a
// removal from 2, and 0, 2 a move. aBefore tells whether the vector still has its old content.
void TzvBaseIndicesDescriptor::bidNotifyIndexChange(bool aBefore, int32_t aOld, int32_t aNew) {
  if (bidIndexChangeNotifies == nullptr) return;
  // A snapshot: an item may unsubscribe while it is being told.
  std::vector<TzvDictionaryItem*> items;
  // Iterating over the live list would be wrong for a second reason: when the last subscriber
  // leaves, bidRemoveIndexChangeNotify destroys the list object itself.
  items.reserve(static_cast<size_t>(bidIndexChangeNotifies->Count()));
  for (int32_t i = 0; i < bidIndexChangeNotifies->Count(); ++i)
    items.push_back(static_cast<TzvDictionaryItem*>(bidIndexChangeNotifies->Items(i)));
  for (TzvDictionaryItem* item : items)
    item->IndexChangeNotification(aBefore, aOld, aNew);
}

void TzvBaseIndicesDescriptor::bidMakeIsCache() {
  for (TzvIndexDescriptor* index : bidIndices)
    index->PrepareForCacheTable();
}

// The subscriber list is created with the first subscriber and destroyed with the last, so a null
// pointer simply means that nobody is listening.
void TzvBaseIndicesDescriptor::bidAddIndexChangeNotify(TzvDictionaryItem* aItem) {
  if (bidIndexChangeNotifies == nullptr) bidIndexChangeNotifies = std::make_unique<TzvSortedList>();
  bidIndexChangeNotifies->Add(aItem);
}

void TzvBaseIndicesDescriptor::bidRemoveIndexChangeNotify(TzvDictionaryItem* aItem) {
  if (bidIndexChangeNotifies == nullptr) return;
  bidIndexChangeNotifies->Remove(aItem);
  if (bidIndexChangeNotifies->Count() == 0) bidIndexChangeNotifies.reset();
}

// aHigh is inclusive and depends on the caller. With three indices an insertion passes 3, which
// allows appending, while a move passes 2. For an empty list a move passes -1, so every position
// is refused.
void TzvBaseIndicesDescriptor::CheckPosition(int32_t aIndex, int32_t aHigh) const {
  if (aIndex < 0 || aIndex > aHigh)
    throw EzvBaseIndicesDescriptorException(zvrcInvalidDescriptorNumber, u"Index out of bounds: %d", {aIndex});
}

void TzvBaseIndicesDescriptor::CheckNewName(const TzvString& aName) const {
  // As the index descriptor's own check: reserved names allowed, the reason in the thread's slot.
  if (zvCheckValidIdent(aName, zvrcInvalidIndexName, false, true) != 0)
    throw EzvBaseIndicesDescriptorException(zvrcInvalidIndexName);
}

namespace {

// The refusals of an addition that do not depend on the position: a name in use, a file outside the table.
void CheckAddition(TzvBaseIndicesDescriptor* aList, const TzvString& aName, int32_t aFileNumber) {
  // The name is looked up in the whole list, so copying an index into the list it already belongs
  // to is refused here as well.
  if (aList->GetIndexFromName(aName) >= 0)
    throw EzvBaseIndicesDescriptorException(zvrcIndexExists, u"Duplicated index name: %s", {aName});
  TzvDictionaryItem* found;
  // The file number can be checked only if a files descriptor is found among the related items; a
  // list without one accepts the number as it is. With two files, 0 and 1 pass and 2 raises.
  if (aList->FindRelatedDescriptorOfType(&TzvFilesDescriptor::zvClassInfo, found) && found != nullptr) {
    const int32_t count = static_cast<TzvFilesDescriptor*>(found)->FileCount();
    if (aFileNumber < 0 || aFileNumber >= count)
      throw EzvBaseIndicesDescriptorException(zvrcInvalidDescriptorNumber, u"Invalid file number: %d", {aFileNumber});
  }
}

TzvIndexDups DupsOf(bool aAllowDups) noexcept {
  return aAllowDups ? TzvIndexDups::idAll : TzvIndexDups::idNone;
}

} // namespace

// All refusals come before the index is created, so a refused call leaves the list as it was. The
// number is set after the append, and the announcement comes last, when the index can already be
// found under that number.
TzvIndexDescriptor* TzvBaseIndicesDescriptor::AddIndex(const TzvString& aName, int32_t aFileNumber, TzvIndexDups aDups,
                                                       const TzvString& aDesc, TzvClassRef aKeyClass,
                                                       TzvClassRef aIndexClass) {
  CheckReadOnly();
  CheckNewName(aName);
  CheckAddition(this, aName, aFileNumber);
  TzvIndexDescriptor* index = TzvIndexDescriptor::CreateIndex(
      aIndexClass != nullptr ? aIndexClass : bidDefaultIndexDescriptorClass(), this, aName, aFileNumber,
      aKeyClass != nullptr ? aKeyClass : bidDefaultKeyDescriptorClass());
  // Until push_back succeeds nothing but this function knows the index, so a failure in here must
  // free it. From then on the list owns it, and the returned pointer is valid only until the index
  // is removed or the list is cleared.
  try {
    index->SetDups(aDups);
    index->SetDesc(aDesc);
    bidIndices.push_back(index);
  } catch (...) {
    index->Free();
    throw;
  }
  index->SetNumber(IndexCount() - 1);
  bidNotifyIndexChange(false, -1, index->Number());
  return index;
}

TzvIndexDescriptor* TzvBaseIndicesDescriptor::AddIndex(const TzvString& aName, int32_t aFileNumber, bool aAllowDups,
                                                       const TzvString& aDesc, TzvClassRef aKeyClass,
                                                       TzvClassRef aIndexClass) {
  return AddIndex(aName, aFileNumber, DupsOf(aAllowDups), aDesc, aKeyClass, aIndexClass);
}

// Creates an index with the same name, file and classes first, then overwrites its settings from a
// stream. The classes must match the source, since the stream is read by the new index's own
// LoadFromReader. Subscribers hear of the new index before its remaining settings have been read.
TzvIndexDescriptor* TzvBaseIndicesDescriptor::AddIndex(TzvIndexDescriptor* aIndexDescriptor) {
  TzvIndexDescriptor* index = AddIndex(aIndexDescriptor->Name(), aIndexDescriptor->FileNumber(),
                                       aIndexDescriptor->Dups(), aIndexDescriptor->Desc(),
                                       &aIndexDescriptor->KeyDescriptor()->ClassType(), &aIndexDescriptor->ClassType());
  try {
    // The copy goes through the stream, read as an assignment: the new index keeps the ID it got here and the
    // source is left as it is.
    TzvMemoryStream stream;
    {
      // The inner block ends the writer's life before reading starts, and the flush brings
      // everything it has buffered into the stream; otherwise the reader could meet a truncated
      // descriptor.
      TzvWriter writer(stream);
      aIndexDescriptor->SaveToWriter(writer, zvcZorvaneVersion);
      writer.FlushBuffer();
    }
    stream.SetPosition(0);
    // Must be alive during the whole read, as it marks the load as an assignment.
    TzvDictAssignDepthGuard depth;
    TzvReader reader(stream);
    index->LoadFromReader(reader);
  } catch (...) {
    // Undone through RemoveIndex and not by a bare Free, because the index is already in the list
    // and has been announced; subscribers are thus told of its removal too.
    RemoveIndex(index->Number());
    throw;
  }
  return index;
}

TzvIndexDescriptor* TzvBaseIndicesDescriptor::InsertIndexAt(int32_t aIndex, const TzvString& aName, int32_t aFileNumber,
                                                            TzvIndexDups aDups, const TzvString& aDesc,
                                                            TzvClassRef aKeyClass, TzvClassRef aIndexClass) {
  CheckReadOnly();
  CheckNewName(aName);
  CheckPosition(aIndex, IndexCount());
  // Everything AddIndex could refuse is checked before anyone is told of the insertion.
  CheckAddition(this, aName, aFileNumber);
  bidNotifyIndexChange(true, -1, aIndex);
  TzvIndexDescriptor* index = AddIndex(aName, aFileNumber, aDups, aDesc, aKeyClass, aIndexClass);
  // AddIndex has put the index at the end, so an insertion before the end still has to move it.
  // With A, B, C and aIndex 1 the new X has number 3; it is popped and put back at 1, giving A, X,
  // B, C. The popped slot leaves enough capacity, so the insert needs no new memory. For aIndex
  // equal to the old count nothing is left to do.
  if (aIndex < index->Number()) {
    bidIndices.pop_back();
    bidIndices.insert(bidIndices.begin() + aIndex, index);
    Renumber();
    bidNotifyIndexChange(false, -1, aIndex);
  }
  return index;
}

TzvIndexDescriptor* TzvBaseIndicesDescriptor::InsertIndexAt(int32_t aIndex, const TzvString& aName, int32_t aFileNumber,
                                                            bool aAllowDups, const TzvString& aDesc,
                                                            TzvClassRef aKeyClass, TzvClassRef aIndexClass) {
  return InsertIndexAt(aIndex, aName, aFileNumber, DupsOf(aAllowDups), aDesc, aKeyClass, aIndexClass);
}

// aTo is the position the index has once the move is finished, not a gap in the old order: moving
// 0 to 2 in A, B, C, D gives B, C, A, D. Equal positions return before anyone is told.
void TzvBaseIndicesDescriptor::MoveIndex(int32_t aFrom, int32_t aTo) {
  CheckReadOnly();
  CheckPosition(aFrom, IndexCount() - 1);
  CheckPosition(aTo, IndexCount() - 1);
  if (aFrom == aTo) return;
  bidNotifyIndexChange(true, aFrom, aTo);
  TzvIndexDescriptor* index = bidIndices[static_cast<size_t>(aFrom)];
  bidIndices.erase(bidIndices.begin() + aFrom);
  // After the erase the vector is one shorter, so the highest allowed aTo is exactly its end,
  // which insert accepts.
  bidIndices.insert(bidIndices.begin() + aTo, index);
  Renumber();
  bidNotifyIndexChange(false, aFrom, aTo);
}

// The read-only check comes first, so even an invalid number raises on a read-only list.
// Subscribers can still inspect the index during the first announcement; at the second it has been
// freed and later indices have moved down by one.
void TzvBaseIndicesDescriptor::RemoveIndex(int32_t aIndex) {
  CheckReadOnly();
  if (aIndex < 0 || aIndex >= IndexCount()) return;
  bidNotifyIndexChange(true, aIndex, -1);
  TzvIndexDescriptor* index = bidIndices[static_cast<size_t>(aIndex)];
  bidIndices.erase(bidIndices.begin() + aIndex);
  index->Free();
  Renumber();
  bidNotifyIndexChange(false, aIndex, -1);
}

// An unknown name returns before the read-only check in the other overload is reached.
void TzvBaseIndicesDescriptor::RemoveIndex(const TzvString& aName) {
  const int32_t index = GetIndexFromName(aName);
  if (index >= 0) RemoveIndex(index);
}

// A linear search from the front; the comparison ignores case, so "Main" finds an index named
// "MAIN".
int32_t TzvBaseIndicesDescriptor::GetIndexFromName(const TzvString& aIndexName) const {
  for (size_t i = 0; i < bidIndices.size(); ++i)
    if (zvCompareTextOrdinal(bidIndices[i]->Name(), aIndexName) == 0) return static_cast<int32_t>(i);
  return -1;
}

TzvIndexDescriptor* TzvBaseIndicesDescriptor::GetDescriptorFromName(const TzvString& aIndexName) const {
  const int32_t index = GetIndexFromName(aIndexName);
  return index >= 0 ? bidIndices[static_cast<size_t>(index)] : nullptr;
}

// Order and length both count: fields 2, 5 match a key on 2, 5 but not one on 5, 2 or on 2 alone.
// aIndex is -1 whenever the result is false.
bool TzvBaseIndicesDescriptor::HasIndex(const std::vector<int32_t>& aFields, TzvIndexDupsSet aDups,
                                        int32_t& aIndex) const {
  aIndex = -1;
  for (size_t i = 0; i < bidIndices.size(); ++i) {
    TzvIndexDescriptor* index = bidIndices[i];
    if (!aDups.Contains(index->Dups())) continue;
    auto* key = dynamic_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
    // A null key here is a key descriptor that isn't composite and has no field list to compare. A
    // key with a filter is passed over even if its fields match.
    if (key == nullptr || key->Filter() != nullptr) continue;
    // Equal lengths also keep the loop below inside aFields.
    if (key->KeyFieldCount() != static_cast<int32_t>(aFields.size())) continue;
    bool same = true;
    for (int32_t k = 0; k < key->KeyFieldCount() && same; ++k)
      same = key->KeyFields(k)->FieldNumber() == aFields[static_cast<size_t>(k)];
    if (same) {
      aIndex = static_cast<int32_t>(i);
      return true;
    }
  }
  return false;
}

void TzvBaseIndicesDescriptor::SetIndicesEngine(const TzvString& aValue) {
  CheckReadOnly();
  bidIndicesEngine = aValue;
}

// Does no read-only check. The count is taken before the indices are freed, since both rounds of
// announcements need it. Positions are announced from the highest down, for three indices 2, 1, 0,
// so a subscriber that adjusts its own positions never has to shift one that is still to come.
void TzvBaseIndicesDescriptor::Clear(bool aNotify) {
  TzvDictionaryItem::Clear(aNotify);
  const int32_t count = IndexCount();
  if (aNotify)
    for (int32_t i = count - 1; i >= 0; --i)
      bidNotifyIndexChange(true, i, -1);
  FreeIndices();
  bidIndicesEngine = zvcDefaultIndexEngine;
  if (aNotify)
    for (int32_t i = count - 1; i >= 0; --i)
      bidNotifyIndexChange(false, i, -1);
}

// Changes state as well as checking it: each index gets its position as number again before its
// own check runs. An empty list is refused, 256 indices pass and 257 don't.
void TzvBaseIndicesDescriptor::CheckValid(bool aForBuild) {
  TzvDictionaryItem::CheckValid(aForBuild);
  if (bidIndices.empty())
    throw EzvBaseIndicesDescriptorException(zvrcInvalidIndexDescriptorArray,
                                            u"IndicesDescriptor requires a minimum of one index");
  if (IndexCount() > zvcMaxIndexCount) throw EzvBaseIndicesDescriptorException(zvrcTooManyIndexes);
  TzvNameSet names;
  names.Reserve(bidIndices.size());
  for (int32_t i = 0; i < IndexCount(); ++i) {
    TzvIndexDescriptor* index = bidIndices[static_cast<size_t>(i)];
    // Add returns false for a name that is already in the set, so the second holder of a name is
    // the one reported.
    if (!names.Add(index->Name()))
        throw EzvBaseIndicesDescriptorException(zvrcNameNotUnique, u"Duplicated index name: %s", {index->Name()});
    index->SetNumber(i);
    index->CheckValid(aForBuild);
  }
}

// The cast relies on the base comparison having turned away items of another class. Indices are
// compared pairwise by position, so the same indices in a different order make the lists unequal.
bool TzvBaseIndicesDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvDictionaryItem::IsEqual(aItem)) return false;
  const auto* other = static_cast<const TzvBaseIndicesDescriptor*>(aItem);
  if (IndexCount() != other->IndexCount() || zvCompareTextOrdinal(bidIndicesEngine, other->bidIndicesEngine) != 0)
    return false;
  for (size_t i = 0; i < bidIndices.size(); ++i)
    if (!CheckEqual(bidIndices[i], other->bidIndices[i])) return false;
  return true;
}

void TzvBaseIndicesDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  // Tested before anything is written, so a client that is too old leaves no partial descriptor in
  // the stream.
  if (aClientVersion < zvcDictItemVersion3ClientVersion)
    throw EzvBaseIndicesDescriptorException(zvrcIncompatibleServerVersion);
  TzvDictionaryItem::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteString(bidIndicesEngine);
  aWriter.WriteInteger(IndexCount());
  for (TzvIndexDescriptor* index : bidIndices) {
    // These four values stand before the index's own data because LoadFromReader needs them to
    // construct the object that will read that data.
    aWriter.WriteString(index->ClassName());
    aWriter.WriteString(index->KeyDescriptor()->ClassName());
    aWriter.WriteString(index->Name());
    aWriter.WriteInteger(index->FileNumber());
    index->SaveToWriter(aWriter, aClientVersion);
  }
}

// Appends without announcing anything to subscribers. If reading fails midway, the indices read so
// far stay in the list, which goes on owning them.
void TzvBaseIndicesDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvDictionaryItem::LoadFromReader(aReader);
  if (aReader.ReadInteger() != 1) throw EzvBaseIndicesDescriptorException(zvrcIncompatibleStream);
  bidIndicesEngine = aReader.ReadString();
  const int32_t count = aReader.ReadInteger();
  // No valid list holds more than zvcMaxIndexCount indices (CheckValid refuses more).
  if (count < 0 || count > zvcMaxIndexCount - IndexCount())
    throw EzvBaseIndicesDescriptorException(zvrcIncompatibleStream);
  // Read indices follow the ones already in the list; the table removes an old list before it reads.
  for (int32_t i = 0; i < count; ++i) {
    const TzvString className = aReader.ReadString();
    // The class name from the stream is resolved within the index descriptor family, and the key
    // class below within its own, so an unknown name raises before an object is created.
    TzvClassRef cls = FindDescriptorClass(&TzvIndexDescriptor::zvClassInfo, className);
    if (cls == nullptr)
      throw EzvBaseIndicesDescriptorException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                              {std::u16string_view(u"IndexDescriptor"), className});
    const TzvString keyClassName = aReader.ReadString();
    TzvClassRef keyClass = FindDescriptorClass(&TzvBaseKeyDescriptor::zvClassInfo, keyClassName);
    if (keyClass == nullptr)
      throw EzvBaseIndicesDescriptorException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                              {std::u16string_view(u"KeyDescriptor"), keyClassName});
    const TzvString name = aReader.ReadString();
    const int32_t fileNumber = aReader.ReadInteger();
    TzvIndexDescriptor* index = TzvIndexDescriptor::CreateIndex(cls, this, name, fileNumber, keyClass);
    try {
      bidIndices.push_back(index);
    } catch (...) {
      index->Free();
      throw;
    }
    // The index belongs to the list and has its number before it reads its own data, so a failing
    // read needs no clean-up here.
    index->SetNumber(IndexCount() - 1);
    index->LoadFromReader(aReader);
  }
}

// ---- TzvMainIndicesDescriptor --------------------------------------------------------------------------------------

TzvMainIndicesDescriptor::TzvMainIndicesDescriptor(TzvPersistent* aParent, const TzvString& aHeaderSection)
    : TzvBaseIndicesDescriptor(aParent, aHeaderSection) {}

// With three indices, -5 becomes 0, 2 stays 2 and 3 raises. For an empty list any value is
// accepted and stored as -1.
void TzvMainIndicesDescriptor::SetDefaultIndex(int32_t aValue) {
  CheckReadOnly();
  if (IndexCount() == 0) {
    midDefaultIndex = -1;
    return;
  }
  if (aValue < 0) aValue = 0;
  if (aValue >= IndexCount())
    throw EzvMainIndicesDescriptorException(zvrcInvalidDescriptorNumber, u"Invalid default index number: %d", {aValue});
  midDefaultIndex = aValue;
}

// The base call comes first, so a subscriber that asks for the default index during an
// announcement still sees the old value. The announcement before a change leaves the default
// alone, as the change might yet fail.
void TzvMainIndicesDescriptor::bidNotifyIndexChange(bool aBefore, int32_t aOld, int32_t aNew) {
  TzvBaseIndicesDescriptor::bidNotifyIndexChange(aBefore, aOld, aNew);
  if (aBefore) return;
  int32_t& d = midDefaultIndex;
  // The default follows its index. With d = 1, moving 0 to 2 takes an index from before it to
  // behind it, so d becomes 0; moving 2 to 0 does the opposite and d becomes 2. Inserting at 0
  // also gives 2, while appending at 3 leaves 1. The first index of an empty list matches -1 with
  // -1 and becomes the default.
  if (aOld == d)
    d = aNew;
  else if (aOld >= 0 && aOld < d && (aNew < 0 || aNew >= d))
    --d;
  else if ((aOld < 0 || aOld > d) && aNew >= 0 && aNew <= d)
    ++d;
  // Reached with -1 when the default index itself was removed: the first remaining index takes
  // over. If none remains, -1 stays.
  if (IndexCount() > 0 && d < 0) d = 0;
}

void TzvMainIndicesDescriptor::Clear(bool aNotify) {
  TzvBaseIndicesDescriptor::Clear(aNotify);
  midDefaultIndex = -1;
}

// The base check has already refused an empty list, so replacing a negative default by 0 points at
// an existing index.
void TzvMainIndicesDescriptor::CheckValid(bool aForBuild) {
  TzvBaseIndicesDescriptor::CheckValid(aForBuild);
  if (midDefaultIndex < 0) midDefaultIndex = 0;
  if (midDefaultIndex >= IndexCount())
    throw EzvMainIndicesDescriptorException(zvrcInvalidDescriptorNumber, u"Invalid default index number: %d",
                                            {midDefaultIndex});
}

bool TzvMainIndicesDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  return TzvBaseIndicesDescriptor::IsEqual(aItem) &&
         midDefaultIndex == static_cast<const TzvMainIndicesDescriptor*>(aItem)->midDefaultIndex;
}

void TzvMainIndicesDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseIndicesDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteInteger(midDefaultIndex);
}

// The default is read last because SetDefaultIndex checks it against the indices that the base
// part has just loaded. It also applies the read-only check and turns a stored -1 into 0 if there
// are indices.
void TzvMainIndicesDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseIndicesDescriptor::LoadFromReader(aReader);
  if (aReader.ReadInteger() != 1) throw EzvMainIndicesDescriptorException(zvrcIncompatibleStream);
  SetDefaultIndex(aReader.ReadInteger());
}

// ---- TzvInternalIndicesDescriptor ----------------------------------------------------------------------------------

TzvInternalIndicesDescriptor::TzvInternalIndicesDescriptor(TzvPersistent* aParent, const TzvString& aHeaderSection)
    : TzvBaseIndicesDescriptor(aParent, aHeaderSection) {}

// This class adds no data of its own, just a format number that the loader requires. The version
// is tested before the base part is written, so a refusal leaves the stream untouched.
void TzvInternalIndicesDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  if (aClientVersion < zvcInternalIndicesClientVersion)
    throw EzvInternalIndicesDescriptorException(zvrcIncompatibleServerVersion);
  TzvBaseIndicesDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
}

void TzvInternalIndicesDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseIndicesDescriptor::LoadFromReader(aReader);
  if (aReader.ReadInteger() != 1) throw EzvInternalIndicesDescriptorException(zvrcIncompatibleStream);
}

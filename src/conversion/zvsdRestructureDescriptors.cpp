/*
 * Builds, edits, copies and streams the plan for moving data from an old table layout to a new
 * one. A table mapping owns at most one record mapping and a list of nested table mappings; a
 * record mapping owns field mappings filed by target name. Plans are filled by pairing two layouts
 * by name or position, or entry by entry. Streams carry the class name before the body, and
 * reading looks that name up in the family's registry, so the classes must be registered before a
 * plan is read. A read that fails partway empties the object and passes the exception on.
 */
#include "zvsdRestructureDescriptors.h"

#include <algorithm>

#include "zvllConst.h"
#include "zvllStreams.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdTableDescriptor.h"

// One registry per mapping family, handed by address to the class info of the family's base class
// below. The derived classes name only their parent class info.
TzvClassRegistry* gzvRecordMapperDescriptorRegistry = nullptr;
TzvClassRegistry* gzvTableMapperDescriptorRegistry = nullptr;

ZV_DEFINE_CLASSINFO(TzvBaseRecordMapperDescriptor, TzvRegisterableClassInfo,
                    (u"TzvBaseRecordMapperDescriptor", &TzvBaseRegisterableDescriptor::zvClassInfo,
                     [](TzvObject*) -> TzvObject* { return new TzvBaseRecordMapperDescriptor(); },
                     &gzvRecordMapperDescriptorRegistry));
ZV_DEFINE_CLASSINFO(TzvRecordMapperDescriptor, TzvRegisterableClassInfo,
                    (u"TzvRecordMapperDescriptor", &TzvBaseRecordMapperDescriptor::zvClassInfo,
                     [](TzvObject*) -> TzvObject* { return new TzvRecordMapperDescriptor(); }));
ZV_DEFINE_CLASSINFO(TzvBaseTableMapperDescriptor, TzvRegisterableClassInfo,
                    (u"TzvBaseTableMapperDescriptor", &TzvBaseRegisterableDescriptor::zvClassInfo,
                     [](TzvObject*) -> TzvObject* { return new TzvBaseTableMapperDescriptor(); },
                     &gzvTableMapperDescriptorRegistry));
ZV_DEFINE_CLASSINFO(TzvTableMapperDescriptor, TzvRegisterableClassInfo,
                    (u"TzvTableMapperDescriptor", &TzvBaseTableMapperDescriptor::zvClassInfo,
                     [](TzvObject*) -> TzvObject* { return new TzvTableMapperDescriptor(); }));

namespace {

// The bytes a reader has left in its stream.
int64_t zvMapperBytesLeft(TzvReader& aReader) {
  return aReader.Stream().Size() - aReader.Position();
}

// A new instance of aClass, which must belong to aFamily; E with 15499 names aFamilyWord otherwise.
template <class T, class E>
T* zvMapperCreateOf(TzvClassRef aClass, TzvClassRef aFamily, std::u16string_view aFamilyWord) {
  // A null class and a class outside the family both leave object null, so they end in the same
  // exception as an instance of the wrong type.
  TzvObject* object = aClass != nullptr && aClass->InheritsFrom(aFamily) ? aClass->CreateInstance(nullptr) : nullptr;
  auto* result = dynamic_cast<T*>(object);
  if (result == nullptr) {
    // The instance exists but is not a T; nothing else holds it, so it is freed before the throw.
    if (object != nullptr) object->Free();
    throw E(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
            {aFamilyWord, aClass != nullptr ? aClass->ClassName() : TzvString(u"nil")});
  }
  return result;
}

// The class a stream names, from aFamily's registry; E with 15499 when the registry lacks it.
template <class E> TzvClassRef zvMapperClassFromReader(TzvReader& aReader, TzvClassRef aFamily,
                                                       std::u16string_view aFamilyWord) {
  const TzvString className = aReader.ReadIdent();
  // The family check runs before an instance is made, so a name in the stream cannot bring in a
  // class of another kind.
  TzvClassRef found = TzvBaseRegisterableDescriptor::FindDescriptorClass(aFamily, className);
  if (found == nullptr || !found->InheritsFrom(aFamily))
    throw E(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s", {aFamilyWord, className});
  return found;
}

// The names of a layout sorted without regard to case, each with its descriptor.
void zvMapperSortedNames(TzvStringList& aList) {
  // The merge loops below compare with zvCompareTextOrdinal too. Sort and merge must keep the same
  // order, or the merge would step past names that match.
  aList.CustomSort([](TzvStringList* aL, int32_t a, int32_t b) { return zvCompareTextOrdinal(aL->Get(a), aL->Get(b)); });
}

// Counts the register calls still open, so that only the first one registers and only the last
// unregister call undoes it.
int gzvMapperDescriptorRegistrations = 0;

} // namespace

// ---- record mappings -----------------------------------------------------------------------------------------------

TzvBaseRecordMapperDescriptor* TzvBaseRecordMapperDescriptor::Create(TzvClassRef aClass) {
  // A null class is refused here, with "nil" in the message, whereas the table mapping's Create
  // falls back to its base class.
  return zvMapperCreateOf<TzvBaseRecordMapperDescriptor, EzvBaseRecordMapperDescriptorException>(
      aClass, &zvClassInfo, u"RecordMapperDescriptor");
}

TzvBaseRecordMapperDescriptor* TzvBaseRecordMapperDescriptor::CreateFromReader(TzvReader& aReader) {
  TzvClassRef found = zvMapperClassFromReader<EzvBaseRecordMapperDescriptorException>(aReader, &zvClassInfo,
                                                                                      u"RecordMapperDescriptor");
  // Holds the new instance while its body is read, so an exception from the read frees it; the
  // caller owns it only after release.
  TzvDescriptorPtr<TzvBaseRecordMapperDescriptor> result(Create(found));
  result->InternalReadFromReader(aReader);
  return result.release();
}

void TzvBaseRecordMapperDescriptor::WriteToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  // The name goes first because CreateFromReader needs it to choose the class before it can read
  // the body.
  aWriter.WriteIdent(ClassName());
  InternalWriteToWriter(aWriter, aClientVersion);
}

// Copies by writing the body to memory and reading it into a new instance of the same class. The
// class is known, so no name is written and the internal methods are called directly. A field that
// a derived class leaves out of its streaming methods is therefore missing from the copy.
TzvBaseRecordMapperDescriptor* TzvBaseRecordMapperDescriptor::Duplicate() {
  TzvMemoryStream stream;
  {
    // The inner block ends the writer's life before the stream is rewound and read.
    TzvWriter writer(stream);
    InternalWriteToWriter(writer, zvcMapperDuplicateClientVersion);
  }
  TzvDescriptorPtr<TzvBaseRecordMapperDescriptor> result(Create(&ClassType()));
  stream.SetPosition(0);
  TzvReader reader(stream);
  result->InternalReadFromReader(reader);
  return result.release();
}

void TzvBaseRecordMapperDescriptor::InternalWriteToWriter(TzvWriter& aWriter, int32_t) {
  // The format number of the base part. A derived class writes its own data after it and must read
  // it back in the same order.
  aWriter.WriteInteger(int32_t(1));
}

void TzvBaseRecordMapperDescriptor::InternalReadFromReader(TzvReader& aReader) {
  if (aReader.ReadInteger() != 1) throw EzvBaseRecordMapperDescriptorException(zvrcIncompatibleStream);
}

TzvRecordMapperDescriptor::TzvRecordMapperDescriptor() {
  // Sorted by target name, so an entry's index can change with each addition; look it up again
  // after adding.
  rmdFieldMapperDescriptors.SetSorted(true);
}

TzvRecordMapperDescriptor::~TzvRecordMapperDescriptor() {
  rmdClear();
}

void TzvRecordMapperDescriptor::rmdClear() noexcept {
  // The list does not free its objects, so each mapping is freed here before the entries go.
  for (int32_t i = 0; i < rmdFieldMapperDescriptors.Count(); ++i)
    if (TzvObject* mapper = rmdFieldMapperDescriptors.Objects(i); mapper != nullptr) mapper->Free();
  rmdFieldMapperDescriptors.Clear();
}

TzvFieldMapperDescriptor* TzvRecordMapperDescriptor::rmdAdd(TzvFieldMapperDescriptor* aMapper) {
  // Takes ownership at once: if the list refuses the entry, the mapping is freed with the
  // exception. The caller must not free it in either case.
  TzvDescriptorPtr<TzvFieldMapperDescriptor> guard(aMapper);
  rmdFieldMapperDescriptors.AddObject(aMapper->TargetName(), aMapper);
  return guard.release();
}

// Walks both sorted name lists in step and maps the names found in both. With old A, C, D and new
// B, C: A is passed over, then B, then C is mapped, and the loop ends with D unmapped. Mappings
// already present stay, as nothing is cleared first.
void TzvRecordMapperDescriptor::MapAllFieldsByName(TzvFieldsDescriptor* aOldFields, TzvFieldsDescriptor* aNewFields,
                                                   TzvDataLossAction aDataLossAction) {
  TzvStringList oldNames, newNames;
  aOldFields->GetFields(oldNames);
  aNewFields->GetFields(newNames);
  zvMapperSortedNames(oldNames);
  zvMapperSortedNames(newNames);
  int32_t o = 0, n = 0;
  while (o < oldNames.Count() && n < newNames.Count()) {
    const int32_t c = zvCompareTextOrdinal(oldNames.Get(o), newNames.Get(n));
    if (c < 0) {
      ++o;
    } else if (c > 0) {
      ++n;
    } else {
      AddMapping(oldNames.Get(o), newNames.Get(n), aDataLossAction);
      ++o;
      ++n;
    }
  }
}

void TzvRecordMapperDescriptor::MapAllFieldsByPosition(TzvFieldsDescriptor* aOldFields,
                                                       TzvFieldsDescriptor* aNewFields,
                                                       TzvDataLossAction aDataLossAction) {
  TzvStringList oldNames, newNames;
  aOldFields->GetFields(oldNames);
  aNewFields->GetFields(newNames);
  // Pairs run only as far as the shorter layout: 5 old and 3 new fields give 3 mappings. The names
  // stay in the order GetFields gives, since sorting them would pair the wrong fields.
  const int32_t count = std::min(oldNames.Count(), newNames.Count());
  for (int32_t i = 0; i < count; ++i) AddMapping(oldNames.Get(i), newNames.Get(i), aDataLossAction);
}

TzvFieldMapperDescriptor* TzvRecordMapperDescriptor::AddMapping(const TzvString& aSourceName,
                                                                const TzvString& aTargetName,
                                                                TzvDataLossAction aDataLossAction,
                                                                TzvClassRef aDescriptorClass) {
  // The mapping is filed under its target name alone; the source name is not checked against the
  // other mappings here.
  return rmdAdd(TzvFieldMapperDescriptor::Create(aDescriptorClass, aSourceName, aTargetName, aDataLossAction));
}

void TzvRecordMapperDescriptor::DeleteMapping(const TzvString& aTargetName) {
  const int32_t index = FieldMapperIndexOf(aTargetName);
  // The pointer is fetched before Delete, which drops the entry but not the object. Freeing comes
  // last, so the list never holds a freed mapping.
  TzvObject* mapper = rmdFieldMapperDescriptors.Objects(index);
  rmdFieldMapperDescriptors.Delete(index);
  if (mapper != nullptr) mapper->Free();
}

TzvFieldMapperDescriptor* TzvRecordMapperDescriptor::UpdateSourceName(const TzvString& aTargetName,
                                                                      const TzvString& aNewSourceName) {
  TzvFieldMapperDescriptor* mapper = rmdGetMapper(FieldMapperIndexOf(aTargetName));
  // The source name is not the list's key, so the entry keeps its place.
  mapper->SetSourceName(aNewSourceName);
  return mapper;
}

TzvFieldMapperDescriptor* TzvRecordMapperDescriptor::UpdateTargetName(const TzvString& aOldTargetName,
                                                                      const TzvString& aNewTargetName) {
  const int32_t index = FieldMapperIndexOf(aOldTargetName);
  TzvFieldMapperDescriptor* mapper = rmdGetMapper(index);
  // Names that differ only in case compare equal. The entry then stays, because adding the new
  // spelling would collide with the mapping's own entry, and only the mapping takes the new name.
  if (zvCompareTextOrdinal(aOldTargetName, aNewTargetName) != 0) {
    // The new entry first: a name taken by another mapping is refused before anything changes.
    rmdFieldMapperDescriptors.AddObject(aNewTargetName, mapper);
    // The index is looked up again because the addition may have moved the old entry: with M at 0,
    // adding A puts A at 0 and M at 1, and deleting at the old index would remove the new entry.
    rmdFieldMapperDescriptors.Delete(FieldMapperIndexOf(aOldTargetName));
  }
  mapper->SetTargetName(aNewTargetName);
  return mapper;
}

int32_t TzvRecordMapperDescriptor::FieldMapperIndexOf(const TzvString& aTargetName) const {
  return rmdFieldMapperDescriptors.IndexOf(aTargetName);
}

TzvFieldMapperDescriptor* TzvRecordMapperDescriptor::rmdGetMapper(int32_t aInx) const {
  // The cast is unchecked. It holds because entries are added only in rmdAdd and UpdateTargetName,
  // both with field mappings.
  return static_cast<TzvFieldMapperDescriptor*>(rmdFieldMapperDescriptors.Objects(aInx));
}

// Writes the base format number, the field mappings between list marks, then the flag for unmapped
// fields. No count is written; the reader goes by the end mark.
void TzvRecordMapperDescriptor::InternalWriteToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseRecordMapperDescriptor::InternalWriteToWriter(aWriter, aClientVersion);
  aWriter.WriteListBegin();
  for (int32_t i = 0; i < FieldMapperCount(); ++i) rmdGetMapper(i)->WriteToWriter(aWriter, aClientVersion);
  aWriter.WriteListEnd();
  aWriter.WriteBoolean(rmdApplyDefaultForUnmapped);
}

void TzvRecordMapperDescriptor::InternalReadFromReader(TzvReader& aReader) {
  TzvBaseRecordMapperDescriptor::InternalReadFromReader(aReader);
  // Comes after the base part has checked the format number, so a stream refused there leaves the
  // present mappings untouched.
  rmdClear();
  try {
    aReader.ReadListBegin();
    while (!aReader.EndOfList()) {
      // Every field mapping takes bytes of its own: a list can never hold more entries than bytes are left.
      if (FieldMapperCount() >= zvMapperBytesLeft(aReader))
        throw EzvRecordMapperDescriptorException(zvrcIncompatibleStream);
      rmdAdd(TzvFieldMapperDescriptor::CreateFromReader(aReader));
    }
    aReader.ReadListEnd();
    rmdApplyDefaultForUnmapped = aReader.ReadBoolean();
  } catch (...) {
    // Drops the mappings read so far, so a failed read leaves an empty list, not part of one. The
    // flag keeps its earlier value, as it is read last.
    rmdClear();
    throw;
  }
}

// ---- table mappings ------------------------------------------------------------------------------------------------

TzvBaseTableMapperDescriptor::TzvBaseTableMapperDescriptor() : btmdName(u"."), btmdMapTo(u".") {}

TzvBaseTableMapperDescriptor::~TzvBaseTableMapperDescriptor() {
  Clear();
}

TzvBaseTableMapperDescriptor* TzvBaseTableMapperDescriptor::Create(TzvClassRef aClass) {
  // Without a class, a plain TzvBaseTableMapperDescriptor is made.
  return zvMapperCreateOf<TzvBaseTableMapperDescriptor, EzvBaseTableMapperDescriptorException>(
      aClass != nullptr ? aClass : &zvClassInfo, &zvClassInfo, u"TableMapperDescriptor");
}

TzvBaseTableMapperDescriptor* TzvBaseTableMapperDescriptor::CreateFromReader(TzvReader& aReader) {
  TzvClassRef found = zvMapperClassFromReader<EzvBaseTableMapperDescriptorException>(aReader, &zvClassInfo,
                                                                                     u"TableMapperDescriptor");
  TzvDescriptorPtr<TzvBaseTableMapperDescriptor> result(Create(found));
  result->InternalReadFromReader(aReader);
  return result.release();
}

TzvBaseTableMapperDescriptor* TzvBaseTableMapperDescriptor::btmdReadNested(TzvReader& aReader) {
  // A client's stream decides the depth: it ends at the reader's nesting limit instead of at the stack's end.
  if (aReader.Nesting() >= zvReaderMaxNesting) throw EzvBaseTableMapperDescriptorException(zvrcIncompatibleStream);
  // Must live until the nested read returns: deeper tables come back through this method, where
  // the nesting is tested again.
  TzvReaderNesting nesting(aReader);
  return CreateFromReader(aReader);
}

void TzvBaseTableMapperDescriptor::WriteToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  aWriter.WriteIdent(ClassName());
  InternalWriteToWriter(aWriter, aClientVersion);
}

// Copies through memory as the record mapping does, nested tables and record mapping included. The
// nested copies get their parent during the read; the copy's own parent is not streamed.
TzvBaseTableMapperDescriptor* TzvBaseTableMapperDescriptor::Duplicate() {
  TzvMemoryStream stream;
  {
    TzvWriter writer(stream);
    InternalWriteToWriter(writer, zvcMapperDuplicateClientVersion);
  }
  TzvDescriptorPtr<TzvBaseTableMapperDescriptor> result(Create(&ClassType()));
  stream.SetPosition(0);
  TzvReader reader(stream);
  result->InternalReadFromReader(reader);
  return result.release();
}

void TzvBaseTableMapperDescriptor::InternalWriteToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  aWriter.WriteInteger(int32_t(1));
  aWriter.WriteString(btmdName);
  aWriter.WriteString(btmdMapTo);
  // Tells the reader whether a record mapping follows, as there may be none.
  aWriter.WriteBoolean(btmdRecordMapper != nullptr);
  if (btmdRecordMapper != nullptr) btmdRecordMapper->WriteToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(TableCount());
  for (TzvBaseTableMapperDescriptor* table : btmdTables) table->WriteToWriter(aWriter, aClientVersion);
}

void TzvBaseTableMapperDescriptor::InternalReadFromReader(TzvReader& aReader) {
  if (aReader.ReadInteger() != 1) throw EzvBaseTableMapperDescriptorException(zvrcIncompatibleStream);
  // Only after the format number is accepted, so a wrong one leaves the present content in place.
  Clear();
  try {
    btmdName = aReader.ReadString();
    btmdMapTo = aReader.ReadString();
    if (aReader.ReadBoolean()) btmdRecordMapper = TzvBaseRecordMapperDescriptor::CreateFromReader(aReader);
    const int32_t count = aReader.ReadInteger();
    // Each nested mapping takes bytes of its own: a count beyond the bytes left cannot be true.
    if (count < 0 || count > zvMapperBytesLeft(aReader))
      throw EzvBaseTableMapperDescriptorException(zvrcIncompatibleStream);
    // The check above bounds this allocation: a count of 1000 with 40 bytes left is refused before
    // memory is asked for. With the space reserved, push_back in the loop does not reallocate, so
    // it cannot fail and lose the table just read.
    btmdTables.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      TzvBaseTableMapperDescriptor* table = btmdReadNested(aReader);
      table->btmdParent = this;
      btmdTables.push_back(table);
    }
  } catch (...) {
    // Frees the record mapping and the nested tables read so far. The two names are not reset.
    Clear();
    throw;
  }
}

TzvBaseTableMapperDescriptor* TzvBaseTableMapperDescriptor::AddTable(const TzvString& aName, TzvClassRef aClass) {
  // Uses the same comparison as the lookups, so a name refused here is one they would already
  // find.
  if (GetTableIndexFromName(aName) >= 0)
    throw EzvBaseTableMapperDescriptorException(zvrcNameNotUnique, u"Duplicated table name: %s", {aName});
  TzvDescriptorPtr<TzvBaseTableMapperDescriptor> table(Create(aClass));
  table->btmdParent = this;
  table->btmdName = aName;
  // The guard lets go only after the list has the pointer; if push_back throws, the new table is
  // freed. The returned pointer remains owned by this mapping.
  btmdTables.push_back(table.get());
  return table.release();
}

void TzvBaseTableMapperDescriptor::RemoveTable(int32_t aInx) {
  // An index out of range is ignored. Removal by name relies on this: an unknown name arrives as
  // -1 and changes nothing.
  if (aInx < 0 || aInx >= TableCount()) return;
  TzvBaseTableMapperDescriptor* table = btmdTables[static_cast<size_t>(aInx)];
  // Taken out of the list before it is freed; the tables behind it move down by one index.
  btmdTables.erase(btmdTables.begin() + aInx);
  table->Free();
}

void TzvBaseTableMapperDescriptor::RemoveTable(const TzvString& aName) {
  RemoveTable(GetTableIndexFromName(aName));
}

void TzvBaseTableMapperDescriptor::Clear() {
  RemoveRecordMapper();
  // Each table leaves the list before it is freed, and its destructor clears its own nested tables
  // in turn, so the whole tree goes. btmdName and btmdMapTo keep their values.
  while (!btmdTables.empty()) {
    TzvBaseTableMapperDescriptor* table = btmdTables.back();
    btmdTables.pop_back();
    table->Free();
  }
}

int32_t TzvBaseTableMapperDescriptor::GetTableIndexFromName(const TzvString& aName) const {
  // Searches in the order the tables were added and answers -1 when none matches;
  // GetTableDescriptorFromName turns that into an exception.
  for (size_t i = 0; i < btmdTables.size(); ++i)
    if (zvSameTextAscii(btmdTables[i]->btmdName, aName)) return static_cast<int32_t>(i);
  return -1;
}

TzvBaseTableMapperDescriptor* TzvBaseTableMapperDescriptor::GetTableDescriptorFromName(const TzvString& aName) const {
  const int32_t index = GetTableIndexFromName(aName);
  if (index < 0) throw EzvBaseTableMapperDescriptorException(zvrcTableNotFound);
  return btmdTables[static_cast<size_t>(index)];
}

TzvBaseRecordMapperDescriptor* TzvBaseTableMapperDescriptor::AddRecordMapper(TzvClassRef aClass) {
  // The old mapping goes first, so pointers to it are no longer valid, and if Create throws the
  // table is left without a record mapping.
  RemoveRecordMapper();
  btmdRecordMapper = TzvBaseRecordMapperDescriptor::Create(aClass);
  return btmdRecordMapper;
}

void TzvBaseTableMapperDescriptor::RemoveRecordMapper() {
  TzvBaseRecordMapperDescriptor* mapper = btmdRecordMapper;
  // The member is cleared before the object is freed, so it never points at a freed mapping.
  btmdRecordMapper = nullptr;
  if (mapper != nullptr) mapper->Free();
}

// Maps the fields of this table pair, then pairs the nested tables by name and calls itself for
// each match. The record mapping is replaced but nested tables already present are kept, so a
// second run that meets the same table name ends in AddTable's duplicate-name exception; call
// Clear first to map again.
void TzvTableMapperDescriptor::MapAllTablesAndFieldsByName(TzvBaseTableDescriptor* aOldTable,
                                                           TzvBaseTableDescriptor* aNewTable,
                                                           TzvDataLossAction aDataLossAction) {
  // The unchecked cast holds because AddRecordMapper makes an instance of exactly the class passed
  // in.
  auto* records = static_cast<TzvRecordMapperDescriptor*>(AddRecordMapper(&TzvRecordMapperDescriptor::zvClassInfo));
  if (aOldTable->FieldsDescriptor() != nullptr && aNewTable->FieldsDescriptor() != nullptr)
    records->MapAllFieldsByName(aOldTable->FieldsDescriptor(), aNewTable->FieldsDescriptor(), aDataLossAction);
  // A layout without nested tables on either side ends here, with its field mappings already made.
  if (aOldTable->TablesDescriptor() == nullptr || aNewTable->TablesDescriptor() == nullptr) return;
  TzvStringList oldNames, newNames;
  aOldTable->TablesDescriptor()->GetTables(oldNames);
  aNewTable->TablesDescriptor()->GetTables(newNames);
  zvMapperSortedNames(oldNames);
  zvMapperSortedNames(newNames);
  int32_t o = 0, n = 0;
  // The same merge as for fields; a table found in only one layout gets no mapping.
  while (o < oldNames.Count() && n < newNames.Count()) {
    const int32_t c = zvCompareTextOrdinal(oldNames.Get(o), newNames.Get(n));
    if (c < 0) {
      ++o;
    } else if (c > 0) {
      ++n;
    } else {
      auto* nested =
          static_cast<TzvTableMapperDescriptor*>(AddTable(oldNames.Get(o), &TzvTableMapperDescriptor::zvClassInfo));
      // The name lists carry each table's descriptor as the entry's object, which supplies the
      // pair for the next level down.
      nested->MapAllTablesAndFieldsByName(static_cast<TzvBaseTableDescriptor*>(oldNames.Objects(o)),
                                          static_cast<TzvBaseTableDescriptor*>(newNames.Objects(n)), aDataLossAction);
      ++o;
      ++n;
    }
  }
}

void TzvTableMapperDescriptor::InternalWriteToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseTableMapperDescriptor::InternalWriteToWriter(aWriter, aClientVersion);
  // A second format number, after all of the base part, for what this class itself adds.
  aWriter.WriteInteger(int32_t(1));
}

void TzvTableMapperDescriptor::InternalReadFromReader(TzvReader& aReader) {
  TzvBaseTableMapperDescriptor::InternalReadFromReader(aReader);
  if (aReader.ReadInteger() != 1) {
    // By now the base part has filled this object, so it is emptied before the stream is refused.
    Clear();
    throw EzvTableMapperDescriptorException(zvrcIncompatibleStream);
  }
}

// ---- registration --------------------------------------------------------------------------------------------------

void zvsdRegisterMapperDescriptors() {
  // Calls may repeat: the first moves the count from 0 to 1 and registers, a second moves it to 2
  // and returns. Each call needs its own unregister call.
  if (gzvMapperDescriptorRegistrations++ != 0) return;
  TzvBaseRegisterableDescriptor::RegisterDescriptor<TzvFieldMapperDescriptor>();
  TzvBaseRegisterableDescriptor::RegisterDescriptor<TzvRecordMapperDescriptor>();
  TzvBaseRegisterableDescriptor::RegisterDescriptor<TzvBaseTableMapperDescriptor>();
  TzvBaseRegisterableDescriptor::RegisterDescriptor<TzvTableMapperDescriptor>();
}

void zvsdUnregisterMapperDescriptors() {
  // The count is tested before it is lowered, so a call without a matching registration cannot
  // take it below zero. At counts above 1 it only goes down; the step from 1 to 0 unregisters, in
  // the reverse of the order above.
  if (gzvMapperDescriptorRegistrations <= 0 || --gzvMapperDescriptorRegistrations != 0) return;
  TzvBaseRegisterableDescriptor::UnregisterDescriptor<TzvTableMapperDescriptor>();
  TzvBaseRegisterableDescriptor::UnregisterDescriptor<TzvBaseTableMapperDescriptor>();
  TzvBaseRegisterableDescriptor::UnregisterDescriptor<TzvRecordMapperDescriptor>();
  TzvBaseRegisterableDescriptor::UnregisterDescriptor<TzvFieldMapperDescriptor>();
}

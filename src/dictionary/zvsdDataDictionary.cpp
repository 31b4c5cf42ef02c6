/*
 * Keeps the root descriptor of a table's schema: on top of the table part inherited from
 * TzvBaseTableDescriptor it owns a stream and a files descriptor, the ID counter, the GUIDs and
 * the format version. WriteToWriter and ReadFromReader mirror each other item by item, with a
 * tagged layout from version 3 on and flat lists for versions 1 and 2, so a change on one side
 * needs the same change on the other. ReadFromStream wraps reading with a clear before and a reset
 * after failure, and Assign, Duplicate and WriteToStream build on the same pair. CheckValid(true)
 * moves the version up or down to what the content needs before a table is built. Changes go
 * through CheckReadOnly, which throws once MakeReadOnly has been called.
 */
#include "zvsdDataDictionary.h"

#include <limits>

#include "zvllCommandLine.h"
#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFileDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"

ZV_DEFINE_CLASSINFO(TzvDataDictionary, TzvRegisterableClassInfo,
                    (u"TzvDataDictionary", &TzvBaseTableDescriptor::zvClassInfo));

namespace {

const TzvString cGUID = u"$GUID";
const TzvString cCacheGUID = u"$CacheGUID";
const TzvString cCacheCurrentID = u"$CacheCurrentID";
const TzvString cDictMissingInformation = u"$MissingInformation";
const TzvString cDataFileDesc = u"Data/DataDict File";

// Nulls the owner's pointer before destroying the child, so code that runs during Destroy and
// looks at the owner no longer finds a half-destroyed object. A null child is accepted.
template <class T> void DictFreeChild(T*& aChild) noexcept {
  T* child = aChild;
  aChild = nullptr;
  if (child != nullptr) child->Destroy();
}

[[noreturn]] void DictIncompatible() {
  throw EzvDataDictionaryException(zvrcIncompatibleStream);
}

[[noreturn]] void HigherVersionRequired() {
  throw EzvDataDictionaryException(zvrcIncompatibleStream, u"Higher dictionary version required");
}

[[noreturn]] void DictClassNotSupported(std::u16string_view aSection, const TzvString& aClassName) {
  throw EzvDataDictionaryException(zvrcUnsupportedDictionaryDescriptor, u"%s class is not supported: %s",
                                   {aSection, aClassName});
}

void DictExpectIdent(TzvReader& aReader, std::u16string_view aIdent) {
  if (aReader.ReadIdent() != aIdent) DictIncompatible();
}

// Turns a class name from the stream into a registered class of the given family. An unknown name
// throws, so callers can use the result without a null test.
TzvClassRef DictReadClass(TzvReader& aReader, TzvClassRef aFamily, std::u16string_view aSection) {
  const TzvString name = aReader.ReadString();
  TzvClassRef cls = TzvBaseRegisterableDescriptor::FindDescriptorClass(aFamily, name);
  if (cls == nullptr) DictClassNotSupported(aSection, name);
  return cls;
}

bool DictSameText(const TzvString& a, const TzvString& b) {
  return zvCompareTextOrdinal(a, b) == 0;
}

// Internal indices with at least one index, in the table or a nested table.
bool HasAnyInternalIndex(const TzvBaseTableDescriptor* aTable) {
  if (aTable->InternalIndicesDescriptor() != nullptr && aTable->InternalIndicesDescriptor()->IndexCount() > 0)
    return true;
  const TzvTablesDescriptor* tables = aTable->TablesDescriptor();
  for (int32_t i = 0; i < tables->TableCount(); ++i)
    if (HasAnyInternalIndex(tables->TableDescriptor(i))) return true;
  return false;
}

} // namespace

// Each test stands alone and can only lower the result, so the lowest cap that applies wins. A
// version 5 dictionary for a client that knows version 4 but not 5 gives 4; one for a client of
// the old layout gives 2. Versions 1 and 2 pass unchanged.
int32_t zvNegotiateDictionaryVersion(int32_t aVersion, int32_t aClientVersion) noexcept {
  int32_t result = aVersion;
  if (aClientVersion < zvcDictOldLayoutClientVersion && result > 2) result = 2;
  if (aClientVersion < zvcDictVersion4ClientVersion && result > 3) result = 3;
  if (aClientVersion < zvcDictVersion5ClientVersion && result > 4) result = 4;
  return result;
}

// Must run before dictionaries are created or cleared: tdInternalClear derives the wide-string
// byte order from this flag, and CheckValid uses it to choose between versions 3 and 4.
void zvReadDisable30900LocaleFixes() {
  zvDisable30900LocaleFixes = zvFindCmdLineSwitch(u"Disable30900LocaleFixes");
}

// ---- construction --------------------------------------------------------------------------------------------------

TzvDataDictionary::TzvDataDictionary() : TzvBaseTableDescriptor(nullptr) {
  // The table part created its lists before this object answered as the root: they take their IDs now, in the
  // order they were created.
  FieldsDescriptor()->SetID(ddNextID());
  CustomDescsDescriptor()->SetID(ddNextID());
  TablesDescriptor()->SetID(ddNextID());
  // Has to exist before the clear below, because tdInternalClear calls into the files descriptor
  // without testing it for null.
  ddFilesDescriptor = new TzvFilesDescriptor(this);
  Clear(false);
}

TzvDataDictionary::~TzvDataDictionary() {
  // Lifts the lock first: a method guarded by CheckReadOnly would otherwise throw during teardown,
  // and an exception leaving a destructor ends the program.
  ddReadOnly = false;
  tdFreeAll();
  DictFreeChild(ddStreamDescriptor);
  DictFreeChild(ddFilesDescriptor);
}

uint32_t TzvDataDictionary::UsableBlockSize(TzvBlockSizeAll aBlockSize) {
  return static_cast<uint32_t>(zvBlockSizeBytes[static_cast<uint8_t>(aBlockSize)]);
}

// Increments first, so the counter holds the last ID handed out: at 7 it returns 8 and keeps 8.
// The limit is tested before the increment, so a full counter throws and stays unchanged instead
// of overflowing.
int32_t TzvDataDictionary::ddNextID() {
  if (ddCurrentID == std::numeric_limits<int32_t>::max()) throw EIntOverflow(u"Integer overflow");
  return ++ddCurrentID;
}

// The cast needs TzvBlockSize and TzvBlockSizeAll to give the same number to the same size, since
// that number indexes the byte table in UsableBlockSize.
int32_t TzvDataDictionary::ddUsableBlockSize(TzvBlockSize aBlockSize) {
  return static_cast<int32_t>(UsableBlockSize(static_cast<TzvBlockSizeAll>(aBlockSize)));
}

void TzvDataDictionary::CheckReadOnly() {
  if (ddReadOnly) throw EzvDataDictionaryException(zvrcDictionaryReadOnly);
}

// Version 1 asks for a pack even when the base class sees no reason, as its record length is not
// rounded; CheckValid(true) recalculates the aligned length when it leaves version 1.
bool TzvDataDictionary::RequiresPackSelf() {
  return TzvBaseTableDescriptor::RequiresPackSelf() || ddVersion < 2;
}

// Resets the dictionary to a new identity with a fresh GUID. With aLeaveEmpty it stops before the
// default content, which is what the read path needs; otherwise it builds the stream and record
// descriptors, one file and the sequential access index. This override leaves ddCurrentID and
// ddMissingInformation alone.
void TzvDataDictionary::tdInternalClear(bool aLeaveEmpty, bool aNotify) {
  ddGuid = zvCreateGuid();
  ddCacheGuid = TzvGuid{};
  ddCacheCurrentID = 0;
  ddUseByteOrderForWideString = !zvDisable30900LocaleFixes;
  // Must come before the Add calls below, since AddStreamDescriptor throws on a read-only
  // dictionary. It also means that clearing unlocks a read-only dictionary, so a caller that must
  // respect the lock has to call CheckReadOnly first, as ReadFromStream does.
  ddReadOnly = false;
  ddBaseName.clear();
  TzvBaseTableDescriptor::tdInternalClear(aLeaveEmpty, aNotify);
  DeactivateCache();
  ddFilesDescriptor->Clear(aNotify);
  // A new dictionary starts at 3, not at the highest version; CheckValid(true) raises it to 4 or 5
  // when the locale setting, caching or reference-number fields call for it.
  ddVersion = 3;
  DictFreeChild(ddStreamDescriptor);
  ddHeaderSignature = zvcHeaderSignatureV2;
  ddEncryptionEngine.clear();
  if (aLeaveEmpty) return;
  AddStreamDescriptor();
  AddRecordDescriptor();
  // The file goes in before the index, because the index below is placed in file number 0.
  ddFilesDescriptor->AddFile(TzvString(), TzvBlockSize::zvbs4k, cDataFileDesc);
  AddIndicesDescriptor()->AddIndex(TzvString(zvcSequentialAccessIndexName), 0, TzvIndexDups::idNone,
                                   TzvString(zvcSequentialAccessIndexName), &TzvRefKeyDescriptor::zvClassInfo);
}

TzvString TzvDataDictionary::btdFullName() const {
  return ddBaseName;
}

// Drops the indices after the base copy, so the result has none, not even the default sequential
// access index.
void TzvDataDictionary::AssignOnlyFields(TzvBaseTableDescriptor* aSource) {
  TzvBaseTableDescriptor::AssignOnlyFields(aSource);
  RemoveIndicesDescriptor();
}

// Answers for the two descriptors this class owns and leaves other types, and a null type, to the
// base class. True means the type is handled here, not that a descriptor exists: the stream
// descriptor can be null, for example after RemoveStreamDescriptor.
bool TzvDataDictionary::FindRelatedDescriptorOfType(TzvClassRef aType, TzvDictionaryItem*& aDescriptor,
                                                    TzvDictionaryItem* aFrom) {
  if (aType != nullptr) {
    if (aType->InheritsFrom(&TzvFilesDescriptor::zvClassInfo)) {
      aDescriptor = ddFilesDescriptor;
      return true;
    }
    if (aType->InheritsFrom(&TzvBaseStreamDescriptor::zvClassInfo)) {
      aDescriptor = ddStreamDescriptor;
      return true;
    }
  }
  return TzvBaseTableDescriptor::FindRelatedDescriptorOfType(aType, aDescriptor, aFrom);
}

// ---- properties ----------------------------------------------------------------------------------------------------

void TzvDataDictionary::SetVersion(int32_t aValue) {
  CheckReadOnly();
  if (aValue < zvcDictVersionMin || aValue > zvcDictVersionMax) throw ERangeError(u"Range check error");
  ddVersion = aValue;
}

void TzvDataDictionary::SetUseByteOrderForWideString(bool aValue) {
  CheckReadOnly();
  ddUseByteOrderForWideString = aValue;
}

void TzvDataDictionary::SetHeaderSignature(const TzvBlockSignature& aValue) {
  CheckReadOnly();
  ddHeaderSignature = aValue;
}

void TzvDataDictionary::SetEncryptionEngine(const TzvString& aValue) {
  CheckReadOnly();
  ddEncryptionEngine = aValue;
}

// From here on the guarded setters throw. tdInternalClear undoes both steps: it lowers the flag
// and deactivates the cache.
void TzvDataDictionary::MakeReadOnly() {
  ddReadOnly = true;
  ActivateCache();
}

TzvBaseStreamDescriptor* TzvDataDictionary::AddStreamDescriptor(TzvClassRef aClass) {
  CheckReadOnly();
  // The old descriptor goes before the new class is checked, so when the class is refused the
  // dictionary is left without a stream descriptor and CheckValid fails until one is added.
  DictFreeChild(ddStreamDescriptor);
  TzvClassRef cls = aClass != nullptr ? aClass : &TzvBaseStreamDescriptor::zvClassInfo;
  if (!cls->InheritsFrom(&TzvBaseStreamDescriptor::zvClassInfo) || cls->Factory() == nullptr)
    DictClassNotSupported(u"StreamDescriptor", cls->ClassName());
  TzvObject* obj = cls->CreateInstance(this);
  auto* stream = dynamic_cast<TzvBaseStreamDescriptor*>(obj);
  // A factory may return an object of another type. Nothing else owns it yet, so it is freed
  // before the exception is thrown.
  if (stream == nullptr) {
    if (obj != nullptr) obj->Free();
    DictClassNotSupported(u"StreamDescriptor", cls->ClassName());
  }
  stream->SetHeaderSection(zvcStreamHeaderSection);
  ddStreamDescriptor = stream;
  return stream;
}

void TzvDataDictionary::RemoveStreamDescriptor() {
  CheckReadOnly();
  DictFreeChild(ddStreamDescriptor);
}

// Returns -1 when there is no files descriptor, which is the state after the destructor has freed
// it.
int32_t TzvDataDictionary::GetFileFromExt(const TzvString& aExt) const {
  return ddFilesDescriptor != nullptr ? ddFilesDescriptor->GetFileFromExt(aExt) : -1;
}

// ---- check, equality, copies ---------------------------------------------------------------------------------------

void TzvDataDictionary::CheckValid(bool aForBuild) {
  // For a build, the version and header signature are adjusted first and the parts are checked
  // afterwards. CheckReadOnly stands inside each step and not at the top, so a read-only
  // dictionary that needs no adjustment passes and one that does throws.
  if (aForBuild) {
    if (ddMissingInformation)
      throw EzvDataDictionaryException(
          zvrcUnsupportedDictionaryDescriptor,
          u"This DataDictionary is missing information which was stripped to make it compatible with an older "
          u"client version and can't be used to restructure or create a table.");
    // The steps run in sequence, so one call can climb several versions: with the locale fixes
    // active, version 1 becomes 2, 3 and then 4, and 5 if caching or reference-number fields are
    // present.
    if (ddVersion == 1) {
      CheckReadOnly();
      ddVersion = 2;
      FieldsDescriptor()->UpdateLogRecLenAlign();
    }
    if (ddVersion == 2) {
      CheckReadOnly();
      ddVersion = 3;
    }
    if (!zvDisable30900LocaleFixes && ddVersion == 3) {
      CheckReadOnly();
      ddVersion = 4;
      ddUseByteOrderForWideString = true;
    }
    // Version 5 is kept just for content that needs it, and a dictionary that has lost that
    // content falls back to 4. This must precede the next test: with the locale fixes disabled,
    // such a dictionary goes from 5 to 4 here and on to 3 below, while one that needs version 5
    // stays there.
    if (HasCachingSupport(TzvTableCachingState::tcsNone) || HasAnyRefNrField()) {
      if (ddVersion < 5) {
        CheckReadOnly();
        ddVersion = 5;
      }
    } else if (ddVersion == 5) {
      CheckReadOnly();
      ddVersion = 4;
    }
    if (zvDisable30900LocaleFixes && ddVersion == 4) {
      CheckReadOnly();
      ddVersion = 3;
      ddUseByteOrderForWideString = false;
    }
    if (ddHeaderSignature == zvcHeaderSignatureV1) {
      CheckReadOnly();
      ddHeaderSignature = zvcHeaderSignatureV2;
    }
  }
  if (ddStreamDescriptor == nullptr)
    throw EzvDataDictionaryException(zvrcInvalidDescriptor, u"A stream descriptor is required");
  ddStreamDescriptor->CheckValid(aForBuild);
  ddFilesDescriptor->CheckValid(aForBuild);
  TzvBaseTableDescriptor::CheckValid(aForBuild);
}

// The base comparison runs first because the cast below assumes an item of this class. Version,
// GUIDs, header signature and base name are not compared here, so two dictionaries that differ
// just in those can still be equal.
bool TzvDataDictionary::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvBaseTableDescriptor::IsEqual(aItem)) return false;
  const auto* other = static_cast<const TzvDataDictionary*>(aItem);
  return DictSameText(ddEncryptionEngine, other->ddEncryptionEngine) &&
         CheckEqual(ddStreamDescriptor, other->ddStreamDescriptor) &&
         CheckEqual(ddFilesDescriptor, other->ddFilesDescriptor);
}

// Copies a dictionary by writing it to memory and reading it back, so the copy passes the same
// checks as one loaded from a stream. From version 3 on the source's GUID travels in the custom
// strings; the old layout has none, so a copy of a version 1 or 2 dictionary gets a new GUID.
// Other sources are left to the base class.
void TzvDataDictionary::Assign(TzvDictionaryItem* aSource) {
  auto* source = dynamic_cast<TzvDataDictionary*>(aSource);
  if (source == nullptr) {
    TzvBaseTableDescriptor::Assign(aSource);
    return;
  }
  TzvMemoryStream stream;
  {
    // Marks the write as going to memory until this block ends, so the setting no longer applies
    // when the copy is read below.
    TzvDictWriteTargetGuard target(TzvDictWriteTarget::dwtMemory);
    TzvWriter writer(stream);
    source->WriteToWriter(writer, zvcZorvaneVersion);
    writer.FlushBuffer();
  }
  stream.SetPosition(0);
  // The stream does not hold the base name, so it is carried over separately. It is copied before
  // Clear, as is the content, so that assigning a dictionary to itself does not lose them.
  const TzvString baseName = source->BaseName();
  Clear(false);
  ReadFromStream(stream, baseName);
}

// The caller owns the result. If the copy fails, the new dictionary is destroyed before the
// exception goes on.
TzvDataDictionary* TzvDataDictionary::Duplicate() {
  auto* result = new TzvDataDictionary();
  try {
    result->Assign(this);
  } catch (...) {
    result->Destroy();
    throw;
  }
  return result;
}

void TzvDataDictionary::MakeCache(bool aSilent) {
  if (HasCachingSupport(TzvTableCachingState::tcsIsCache)) return;
  // Recorded before the conversion, because an ID drawn while converting would move ddCurrentID.
  // With the counter at 12 the cache remembers 12, whatever is added afterwards. The value goes
  // back to 0 if the conversion throws or does not yield a cache, and a table that is already a
  // cache keeps its old one.
  ddCacheCurrentID = ddCurrentID;
  try {
    tdMakeIsCache(aSilent);
  } catch (...) {
    ddCacheCurrentID = 0;
    throw;
  }
  ddEncryptionEngine.clear();
  if (HasCachingSupport(TzvTableCachingState::tcsIsCache))
    ddCacheGuid = ddGuid;
  else
    ddCacheCurrentID = 0;
}

// ---- state in the custom strings -----------------------------------------------------------------------------------

void TzvDataDictionary::ddSaveStateToCustomStrings() {
  TzvStringList& strings = CustomStrings();
  strings.SetValues(cGUID, zvGuidToString(ddGuid));
  strings.SetValues(cCacheGUID, ddCacheGuid.IsEmpty() ? TzvString() : zvGuidToString(ddCacheGuid));
  strings.SetValues(cCacheCurrentID, ddCacheCurrentID == 0 ? TzvString() : zvIntToDecStr(ddCacheCurrentID));
}

// Counterpart of ddSaveStateToCustomStrings. The cache values are reset first, so missing or
// unreadable text leaves them unset. ddGuid is not reset: without a readable $GUID the dictionary
// keeps the one it had.
void TzvDataDictionary::ddLoadStateFromCustomStrings() {
  ddCacheGuid = TzvGuid{};
  ddCacheCurrentID = 0;
  ddMissingInformation = false;
  if (!HasCustomStrings()) return;
  TzvStringList& strings = CustomStrings();
  TzvGuid guid;
  if (zvTryStringToGuid(strings.Values(cGUID), guid)) ddGuid = guid;
  if (zvTryStringToGuid(strings.Values(cCacheGUID), guid)) ddCacheGuid = guid;
  int32_t id;
  if (zvTryStrToInt(strings.Values(cCacheCurrentID), id)) ddCacheCurrentID = id;
  // The presence of the name counts, not its value. WriteToWriter marks such a dictionary as
  // stripped again, and CheckValid(true) refuses to build from it.
  ddMissingInformation = strings.IndexOfName(cDictMissingInformation) >= 0;
}

// ---- writing -------------------------------------------------------------------------------------------------------

bool TzvDataDictionary::WillStrip(int32_t aWrittenVersion, int32_t aClientVersion) const {
  // The writers that down-convert for this client: the fields descriptors (reference-number fields as 64-bit
  // integers) and the table parts (internal indices left out), of this table and every nested table.
  if (aWrittenVersion < 3 || aClientVersion >= zvcDictVersion5ClientVersion) return false;
  // Versions 1 and 2 are left out above because WriteOldLayout sets the flag itself while it
  // writes the fields.
  return HasAnyRefNrField() || HasAnyInternalIndex(this);
}

void TzvDataDictionary::WriteToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  zvDictInfoStripped = false;
  // Must precede SaveToWriter, since the GUIDs and the cache ID have no place of their own in the
  // stream and travel with the custom strings.
  ddSaveStateToCustomStrings();
  // Affects just what is written; ddVersion keeps its value. The negotiated version decides the
  // layout, while the client version is also passed on to the parts, which down-convert by it.
  const int32_t version = zvNegotiateDictionaryVersion(ddVersion, aClientVersion);
  aWriter.WriteIdent(TzvString(zvcDictionaryStreamMark));
  aWriter.WriteInteger(version);
  aWriter.Write(ddHeaderSignature.data(), static_cast<int32_t>(ddHeaderSignature.size()));
  aWriter.WriteString(ddEncryptionEngine);
  if (version >= 3) {
    // The flag exists in the stream from version 4 on; for lower versions the reader assumes
    // false.
    if (version >= 4) aWriter.WriteBoolean(ddUseByteOrderForWideString);
    aWriter.WriteIdent(u"StreamDescriptor");
    aWriter.WriteBoolean(ddStreamDescriptor != nullptr);
    if (ddStreamDescriptor != nullptr) {
      aWriter.WriteString(ddStreamDescriptor->ClassName());
      ddStreamDescriptor->SaveToWriter(aWriter, aClientVersion);
    }
    aWriter.WriteIdent(u"FilesDescriptor");
    aWriter.WriteBoolean(true);
    aWriter.WriteString(ddFilesDescriptor->ClassName());
    ddFilesDescriptor->SaveToWriter(aWriter, aClientVersion);
    // The mark must be in the dictionary's item part, which is written before the parts that strip: decide now.
    if (ddMissingInformation || WillStrip(version, aClientVersion)) zvDictInfoStripped = true;
    SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteIdent(u"CurrentID");
    // Stored so that IDs drawn after loading continue behind those in use. The old layout has no
    // such entry.
    aWriter.WriteInteger(ddCurrentID);
  } else {
    WriteOldLayout(aWriter, version, aClientVersion);
  }
  // The same mark opens and closes the stream. The reader expects it again at the end, which
  // reveals a read that got out of step.
  aWriter.WriteIdent(TzvString(zvcDictionaryStreamMark));
}

// Writes the flat lists of versions 1 and 2 in the exact order ReadOldLayout expects. A locale
// descriptor and GUID or BCD fields have no form in this layout, so they raise an exception before
// the table part is started.
void TzvDataDictionary::WriteOldLayout(TzvWriter& aWriter, int32_t aWrittenVersion, int32_t aClientVersion) {
  if (LocaleDescriptor() != nullptr) HigherVersionRequired();
  TzvFieldsDescriptor* fields = FieldsDescriptor();
  for (int32_t i = 0; i < fields->FieldCount(); ++i) {
    const TzvFieldType type = fields->FieldDescriptor(i)->FieldType();
    if (type == TzvFieldType::zvtGuid || type == TzvFieldType::zvtBCD || type == TzvFieldType::zvtFmtBCD)
      HigherVersionRequired();
  }
  // The three engine names have fixed places, so a missing descriptor is written as the default
  // engine rather than skipped. After reading, the stream and auto-increment descriptors therefore
  // exist even if they did not before.
  const TzvString defaultEngine(zvcDefaultStorageEngine);
  aWriter.WriteString(ddStreamDescriptor != nullptr ? ddStreamDescriptor->StreamEngine() : defaultEngine);
  aWriter.WriteString(AutoIncDescriptor() != nullptr ? AutoIncDescriptor()->AutoIncEngine() : defaultEngine);
  aWriter.WriteString(IndicesDescriptor() != nullptr ? IndicesDescriptor()->IndicesEngine() : defaultEngine);

  for (auto [ident, child] : {std::pair<const char16_t*, TzvDictionaryItem*>{u"RecordDescriptor", RecordDescriptor()},
                              {u"BlobDescriptor", BlobDescriptor()}}) {
    aWriter.WriteIdent(ident);
    aWriter.WriteBoolean(child != nullptr);
    if (child != nullptr) {
      aWriter.WriteString(child->ClassName());
      child->SaveToWriter(aWriter, aClientVersion);
    }
  }

  aWriter.WriteIdent(u"FileDescriptor");
  aWriter.WriteInteger(ddFilesDescriptor->FileCount());
  // Without a BLOB descriptor this is -1, which matches no file number in the loop.
  const int32_t blobFile = BlobDescriptor() != nullptr ? BlobDescriptor()->FileNumber() : -1;
  for (int32_t i = 0; i < ddFilesDescriptor->FileCount(); ++i) {
    TzvFileDescriptor* file = ddFilesDescriptor->FileDescriptor(i);
    aWriter.WriteString(file->ClassName());
    aWriter.WriteString(file->Extension());
    // The first file is 0, the BLOB file 2 and other files 1: three files with BLOBs in file 2
    // give 0, 1, 2. When BLOBs live in file 0, no entry is marked 2 and the reader relies on the
    // number in the BLOB descriptor.
    aWriter.WriteInteger(i == 0 ? 0 : i == blobFile ? 2 : 1);
    file->SaveToWriter(aWriter, aClientVersion);
  }

  aWriter.WriteIdent(u"FieldDescriptor");
  aWriter.WriteInteger(fields->FieldCount());
  for (int32_t i = 0; i < fields->FieldCount(); ++i) {
    TzvFieldDescriptor* field = fields->FieldDescriptor(i);
    TzvFieldType type = field->FieldType();
    // An older client does not know reference-number fields, so it gets the name of the 64-bit
    // integer type instead. The field descriptor itself is not changed.
    if (type == TzvFieldType::zvtRefNr && aClientVersion < zvcDictVersion5ClientVersion) {
      type = TzvFieldType::zvtInt64;
      zvDictInfoStripped = true;
    }
    aWriter.WriteString(field->ClassName());
    aWriter.WriteString(field->Name());
    aWriter.WriteString(field->Desc());
    aWriter.WriteString(zvFieldTypeName(type));
    aWriter.WriteInteger(field->Units());
    aWriter.WriteInteger(field->DecPl());
    aWriter.WriteBoolean(field->Required());
    field->SaveToWriter(aWriter, aClientVersion);
  }

  aWriter.WriteIdent(u"IndexDescriptor");
  TzvMainIndicesDescriptor* indices = IndicesDescriptor();
  if (indices == nullptr) {
    // The default index follows the count even when there are no indices, since ReadOldLayout
    // reads both numbers in any case.
    aWriter.WriteInteger(0);
    aWriter.WriteInteger(-1);
  } else {
    aWriter.WriteInteger(indices->IndexCount());
    for (int32_t i = 0; i < indices->IndexCount(); ++i) {
      TzvIndexDescriptor* index = indices->IndexDescriptor(i);
      aWriter.WriteString(index->ClassName());
      aWriter.WriteString(index->KeyDescriptor()->ClassName());
      aWriter.WriteString(index->Name());
      aWriter.WriteInteger(index->FileNumber());
      index->SaveToWriter(aWriter, aClientVersion);
    }
    aWriter.WriteInteger(indices->DefaultIndex());
  }

  // The reader compares these lengths with the layout it calculates from the fields. Version 1
  // knows no rounded length, so it has one number and version 2 has two.
  aWriter.WriteInteger(fields->LogRecLen());
  if (aWrittenVersion == 2) aWriter.WriteInteger(fields->LogRecLenAlign());

  aWriter.WriteIdent(u"CustomDescriptor");
  TzvCustomDescsDescriptor* customs = CustomDescsDescriptor();
  aWriter.WriteInteger(customs->CustomCount());
  for (int32_t i = 0; i < customs->CustomCount(); ++i) {
    TzvBaseCustomDescriptor* custom = customs->CustomDescriptor(i);
    aWriter.WriteString(custom->ClassName());
    aWriter.WriteString(custom->Name());
    custom->SaveToWriter(aWriter, aClientVersion);
  }
}

void TzvDataDictionary::WriteToStream(TzvStream& aStream, int32_t aClientVersion) {
  TzvWriter writer(aStream);
  WriteToWriter(writer, aClientVersion);
  writer.FlushBuffer();
}

// ---- reading -------------------------------------------------------------------------------------------------------

void TzvDataDictionary::ReadFromReader(TzvReader& aReader) {
  // Reads into the existing object without emptying all of it, and a failure leaves it half
  // filled. ReadFromStream does the clearing before and the reset after an exception.
  CheckReadOnly();
  DictExpectIdent(aReader, zvcDictionaryStreamMark);
  const int32_t version = aReader.ReadInteger();
  if (version < zvcDictVersionMin || version > zvcDictVersionMax) DictIncompatible();
  // Set before the table part is read, because the fields are laid out as they are added and
  // version 1 does so without rounding.
  ddVersion = version;
  aReader.Read(ddHeaderSignature.data(), static_cast<int32_t>(ddHeaderSignature.size()));
  ddEncryptionEngine = aReader.ReadString();
  // Freed up front so that a stream without a stream descriptor leaves none behind; CheckValid in
  // ReadFromStream then refuses the dictionary.
  DictFreeChild(ddStreamDescriptor);
  ddUseByteOrderForWideString = false;
  if (version >= 3) {
    if (version >= 4) ddUseByteOrderForWideString = aReader.ReadBoolean();
    DictExpectIdent(aReader, u"StreamDescriptor");
    if (aReader.ReadBoolean()) {
      AddStreamDescriptor(DictReadClass(aReader, &TzvBaseStreamDescriptor::zvClassInfo, u"StreamDescriptor"));
      ddStreamDescriptor->LoadFromReader(aReader);
    }
    DictExpectIdent(aReader, u"FilesDescriptor");
    // The writer puts true here in every case, so false means the stream does not follow this
    // layout.
    if (!aReader.ReadBoolean()) DictIncompatible();
    // The files descriptor is never replaced: the stream must name exactly its class.
    if (DictReadClass(aReader, &TzvFilesDescriptor::zvClassInfo, u"FilesDescriptor") != &ddFilesDescriptor->ClassType())
      DictIncompatible();
    ddFilesDescriptor->LoadFromReader(aReader);
    LoadFromReader(aReader);
    DictExpectIdent(aReader, u"CurrentID");
    // Comes last so that the stored counter replaces whatever value it reached while descriptors
    // were being created.
    ddCurrentID = aReader.ReadInteger();
  } else {
    ReadOldLayout(aReader, version);
  }
  DictExpectIdent(aReader, zvcDictionaryStreamMark);
  // Has to wait until the custom strings have been loaded with the table part.
  ddLoadStateFromCustomStrings();
}

void TzvDataDictionary::ReadOldLayout(TzvReader& aReader, int32_t aVersion) {
  // The old layout carries the whole table in flat lists and no custom strings: what the dictionary held before
  // goes first, so that the lists below are filled from empty.
  SetCustomStrings(nullptr);
  // Calls the base version on purpose: this class's own tdInternalClear would also reset the
  // version, header signature and encryption engine that ReadFromReader has just read.
  TzvBaseTableDescriptor::tdInternalClear(true, false);
  RemoveInternalIndicesDescriptor();
  ddFilesDescriptor->Clear(false);
  const TzvString streamEngine = aReader.ReadString();
  const TzvString autoIncEngine = aReader.ReadString();
  const TzvString indicesEngine = aReader.ReadString();
  AddStreamDescriptor()->SetStreamEngine(streamEngine);
  AddAutoIncDescriptor()->SetAutoIncEngine(autoIncEngine);
  AddIndicesDescriptor()->SetIndicesEngine(indicesEngine);

  DictExpectIdent(aReader, u"RecordDescriptor");
  if (aReader.ReadBoolean())
    AddRecordDescriptor(DictReadClass(aReader, &TzvBaseRecordDescriptor::zvClassInfo, u"RecordDescriptor"))
        ->LoadFromReader(aReader);
  else
    AddRecordDescriptor(&TzvBaseRecordDescriptor::zvClassInfo);

  DictExpectIdent(aReader, u"BlobDescriptor");
  if (aReader.ReadBoolean())
    AddBlobDescriptor(DictReadClass(aReader, &TzvBaseBlobDescriptor::zvClassInfo, u"BlobDescriptor"))
        ->LoadFromReader(aReader);
  else
    AddBlobDescriptor(&TzvHeapBlobDescriptor::zvClassInfo);
  // Both branches above add a descriptor, so the file loop can use it without a null test.
  TzvBaseBlobDescriptor* blob = BlobDescriptor();

  // Counts are not trusted for allocation: entries are added one by one as they are read.
  DictExpectIdent(aReader, u"FileDescriptor");
  const int32_t fileCount = aReader.ReadInteger();
  if (fileCount < 0) DictIncompatible();
  for (int32_t i = 0; i < fileCount; ++i) {
    TzvClassRef cls = DictReadClass(aReader, &TzvFileDescriptor::zvClassInfo, u"FileDescriptor");
    TzvString extension = aReader.ReadString();
    // Just the low byte counts: a stored 0x102 is taken as 2.
    const int32_t kind = aReader.ReadInteger() & 0xFF;
    if (kind == 0 && i != 0) DictIncompatible();
    // The main file has no extension of its own, as in tdInternalClear, so a stored one is
    // dropped.
    if (i == 0) extension.clear();
    // File number 0 means that no separate BLOB file has been set. The number may also come from
    // the BLOB descriptor read above, and then the marked file must agree: a descriptor with file
    // 2 refuses a mark on file 1.
    if (kind == 2 && blob->FileNumber() != 0 && blob->FileNumber() != i)
      throw EzvDataDictionaryException(zvrcInvalidDescriptor, u"A BLOB file has already been defined");
    TzvFileDescriptor* file = ddFilesDescriptor->AddFile(extension, TzvBlockSize::zvbs4k, TzvString(), cls);
    if (kind == 2) blob->SetFileNumber(i);
    file->LoadFromReader(aReader);
  }

  DictExpectIdent(aReader, u"FieldDescriptor");
  const int32_t fieldCount = aReader.ReadInteger();
  if (fieldCount < 0) DictIncompatible();
  TzvFieldsDescriptor* fields = FieldsDescriptor();
  for (int32_t i = 0; i < fieldCount; ++i) {
    TzvClassRef cls = DictReadClass(aReader, &TzvFieldDescriptor::zvClassInfo, u"FieldDescriptor");
    const TzvString name = aReader.ReadString();
    const TzvString desc = aReader.ReadString();
    TzvFieldType type;
    if (!zvFieldTypeFromName(aReader.ReadString(), type)) DictIncompatible();
    const int32_t units = aReader.ReadInteger();
    const int32_t decPl = aReader.ReadInteger();
    const bool required = aReader.ReadBoolean();
    TzvFieldDescriptor* field = fields->AddField(name, desc, type, units, decPl, required, cls);
    // Taken before LoadFromReader, which may overwrite the calculated values, so that both can be
    // compared.
    const int32_t offset = field->Offset(), length = field->Length();
    field->LoadFromReader(aReader);
    // The record buffers are sized from the layout the fields were added with: a stored offset or length that
    // disagrees would make record access write outside them.
    if (field->Offset() != offset || field->Length() != length) DictIncompatible();
  }

  DictExpectIdent(aReader, u"IndexDescriptor");
  const int32_t indexCount = aReader.ReadInteger();
  // No valid table has more indices (the indices' check refuses them): a larger count only costs time.
  if (indexCount > zvcMaxIndexCount) DictIncompatible();
  TzvMainIndicesDescriptor* indices = IndicesDescriptor();
  for (int32_t i = 0; i < indexCount; ++i) {
    TzvClassRef indexClass = DictReadClass(aReader, &TzvIndexDescriptor::zvClassInfo, u"IndexDescriptor");
    TzvClassRef keyClass = DictReadClass(aReader, &TzvBaseKeyDescriptor::zvClassInfo, u"KeyDescriptor");
    const TzvString name = aReader.ReadString();
    const int32_t fileNumber = aReader.ReadInteger();
    // The list entry holds the name, file number and classes; the other arguments are fixed
    // values, and the index then reads its own part from the stream.
    indices->AddIndex(name, fileNumber, TzvIndexDups::idNone, TzvString(), keyClass, indexClass)
        ->LoadFromReader(aReader);
  }
  const int32_t defaultIndex = aReader.ReadInteger();
  // A negative count is handled like zero: the loop above does not run and the descriptor added
  // earlier is removed. The default index has been read by then, which keeps the stream position
  // right, but it is not used.
  if (indexCount <= 0)
    RemoveIndicesDescriptor();
  else
    indices->SetDefaultIndex(defaultIndex);

  // The fields were laid out as they were added (version 1 without rounding); lengths that disagree with that
  // layout describe records this dictionary cannot read.
  const int32_t logRecLen = aReader.ReadInteger();
  // Version 1 stores one length, so it stands for both. A stored 50 then requires the calculated
  // plain and aligned lengths to be 50 as well.
  const int32_t logRecLenAlign = aVersion == 1 ? logRecLen : aReader.ReadInteger();
  if (logRecLen != fields->LogRecLen() || logRecLenAlign != fields->LogRecLenAlign()) DictIncompatible();

  DictExpectIdent(aReader, u"CustomDescriptor");
  const int32_t customCount = aReader.ReadInteger();
  if (customCount < 0) DictIncompatible();
  for (int32_t i = 0; i < customCount; ++i) {
    TzvClassRef cls = DictReadClass(aReader, &TzvBaseCustomDescriptor::zvClassInfo, u"CustomDescriptor");
    const TzvString name = aReader.ReadString();
    CustomDescsDescriptor()->AddCustom(name, cls)->LoadFromReader(aReader);
  }
}

void TzvDataDictionary::ReadFromStream(TzvStream& aStream, const TzvString& aBaseName) {
  // A read-only dictionary is shared: it must not be emptied before the read refuses.
  CheckReadOnly();
  tdInternalClear(true, false);
  // Clearing keeps internal indices, and a table part of version 1 does not carry them: the content read must not
  // be mixed with the indices of what was here before.
  RemoveInternalIndicesDescriptor();
  // Set after the clear, which empties the base name.
  ddBaseName = aBaseName;
  try {
    {
      TzvReader reader(aStream);
      ReadFromReader(reader);
    }
    // Checks without the build steps, so the dictionary keeps the version and header signature
    // found in the stream.
    CheckValid(false);
  } catch (...) {
    // Nothing of the half-read stream survives: the custom strings go as well.
    ddMissingInformation = false;
    SetCustomStrings(nullptr);
    // Rebuilds the default content, so after a failure the caller holds a new dictionary with a
    // new GUID and no base name, while the exception goes on.
    tdInternalClear(false, false);
    RemoveInternalIndicesDescriptor();
    throw;
  }
}

/*
 * Implements the server's table objects: a root table that owns the files, the dictionary and the
 * stream engine, and nested child tables that reach the same files through block access objects of
 * their own. Opening and creating build up from the files through block access and dictionary to
 * the engines and children, and closing ends with the files. Cursors hang on a padlocked list of
 * their table and are freed when it is destroyed. Another group of methods fills and checks LSN,
 * revision and reference number fields in records. The Prim methods raise exceptions, which
 * srtOpenFiles and srtCreateFiles turn into result codes.
 */
#include "zvsrServerTable.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "zvllConst.h"
#include "zvllConvertException.h"
#include "zvllException.h"
#include "zvllStreams.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFileDescriptor.h"
#include "zvsdFulltextDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsdTableDescriptor.h"
#include "zvsrBlobEngine.h"
#include "zvsrEncryptionEngineBase.h"
#include "zvsrEngineInterfaces.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerEngine.h"
#include "zvsrServerFolder.h"

namespace {

// The stream format the dictionary is written in ("DICT").
constexpr int32_t kDictStreamVersion = 47500;
// Bit in sbtStates that records that this table raised the engine's table counter, so the
// destructor lowers the counter only for a table that was counted.
constexpr uint32_t kCountedInEngine = 1u;

// Kept per thread: an open for recovery on one thread must not make tables that other threads open
// at the same time go without their index engines.
thread_local bool tRecoveryOpen = false;
// Source of the numbers in the names of unnamed tables. It is atomic because tables may be
// constructed on several threads at once and each needs a different number.
std::atomic<int64_t> gUnnamedSequence{0};

// The candidates for an encryption engine when passwords are given and the dictionary names none, strongest first.
constexpr std::u16string_view kDefaultEncryptionEngines[] = {u"zvsAesCcm256", u"zvsAesCcm128", u"sw5zCbqklxo"};

TzvString Quoted(const TzvString& aText) {
  return u"\"" + aText + u"\"";
}

// The file name without folder and extension.
TzvString BaseNameOf(const TzvString& aFileName) {
  // Only the last extension is cut off: "data/a.b.dat" gives "a.b".
  const std::filesystem::path p(zvStringToUtf8(aFileName));
  return zvUtf8ToString(p.stem().string());
}

// Clears the caller's pointer before the object is freed, so code that runs during Free, or a
// second cleanup pass, finds nullptr instead of a half-destroyed object. Exceptions are swallowed
// because the callers are noexcept cleanup paths.
template <class T> void FreeNil(T*& aObject) noexcept {
  T* o = aObject;
  aObject = nullptr;
  if (o != nullptr) {
    try {
      o->Free();
    } catch (...) {
    }
  }
}

} // namespace

bool zvsrRecoveryOpen() noexcept {
  return tRecoveryOpen;
}

// Remembers the previous flag so that scopes can nest: an inner scope saves true and restores
// true, and only the end of the outer one brings back false. The flag belongs to the thread, so
// the scope must end on the thread that began it.
TzvRecoveryOpenScope::TzvRecoveryOpenScope() noexcept : fOld(tRecoveryOpen) {
  tRecoveryOpen = true;
}

TzvRecoveryOpenScope::~TzvRecoveryOpenScope() {
  tRecoveryOpen = fOld;
}

// Dictionary version 4 gives file version 30000, version 5 gives 47005. srtCreateFile stores the
// result in the file before the header is added.
int32_t zvsrTableFileVersion(int32_t aDictionaryVersion) noexcept {
  return aDictionaryVersion < 5 ? 30000 : 47005;
}

// Finds the real spelling of a file name on a file system that tells upper from lower case. An
// exact match wins, a single match ignoring ASCII case replaces the name, and no match returns the
// name unchanged so that the later open reports the error. Several matches raise an exception,
// since picking one could open the wrong table.
TzvString zvsrResolveFileNameCase(const TzvString& aFileName) {
  namespace fs = std::filesystem;
  const fs::path path(zvStringToUtf8(aFileName));
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as an
  // exact match and is not replaced by a file of similar name.
  if (fs::exists(fs::symlink_status(path, ec)) || path.filename().empty()) return aFileName;
  const TzvString wanted = zvUtf8ToString(path.filename().string());
  std::vector<TzvString> matches;
  // A name without a folder is searched in the current directory. The error code variants end the
  // loop quietly when the directory cannot be read, which then counts as no match.
  for (fs::directory_iterator it(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec), end;
       !ec && it != end; it.increment(ec)) {
    const TzvString name = zvUtf8ToString(it->path().filename().string());
    if (zvSameTextAscii(name, wanted)) matches.push_back(name);
  }
  if (matches.empty()) return aFileName;
  if (matches.size() > 1) {
    // Directory order is not defined, so sorting gives the message the same order each time.
    std::sort(matches.begin(), matches.end());
    TzvString list;
    for (const TzvString& m : matches)
      list += (list.empty() ? u"" : u", ") + Quoted(m);
    throw EzvServerException(zvrcTableNotFound,
                             zvcOrgMessageMarker() + u" Several files match " + Quoted(wanted) + u" ignoring case: " +
                                 list);
  }
  // Only the last part of the path is replaced; the letter case of the folders stays as the caller
  // gave it.
  return zvUtf8ToString((path.parent_path() / zvStringToUtf8(matches.front())).string());
}

// ---- base table ----------------------------------------------------------------------------------------------------

ZV_DEFINE_CLASSINFO(TzvServerBaseTable, TzvClassInfo,
                    (u"TzvServerBaseTable", &TzvLockedOptionsExtendableServerObject::zvClassInfo, nullptr));

// Builds a child table. Root and engine are taken over from the parent, so a child at any depth
// points straight at the same root. Descriptor-dependent state such as the special fields follows
// later in sbtSetTableDescriptor.
TzvServerBaseTable::TzvServerBaseTable(TzvServerBaseTable* aParent, const TzvString& aName,
                                       TzvBaseTableDescriptor* aTableDescriptor)
    : TzvLockedOptionsExtendableServerObject(aParent), sbtRoot(aParent->sbtRoot), sbtParent(aParent),
      sbtNameInScope(aName), sbtTableDescriptor(aTableDescriptor),
      sbtFieldsDescriptor(aTableDescriptor != nullptr ? aTableDescriptor->FieldsDescriptor() : nullptr) {
  sbtChildNames.SetSorted(true);
  // Child names are unique ignoring case. GetChild relies on this to find exactly one table for a
  // name.
  sbtChildNames.SetDuplicates(TzvDuplicates::dupError);
  sbtChildNames.SetCaseSensitive(false);
  sbtCountTable(aParent->sbtEngine);
}

// Builds the base part of a root table. sbtRoot is left for the derived constructor, which points
// it at the object itself.
TzvServerBaseTable::TzvServerBaseTable(TzvServerEngine* aEngine) : TzvLockedOptionsExtendableServerObject(nullptr) {
  sbtChildNames.SetSorted(true);
  sbtChildNames.SetDuplicates(TzvDuplicates::dupError);
  sbtChildNames.SetCaseSensitive(false);
  sbtCountTable(aEngine);
}

// Raises the engine's counter and sets the bit together, so that the destructor can pair its
// decrement with exactly this increment. Without an engine neither happens.
void TzvServerBaseTable::sbtCountTable(TzvServerEngine* aEngine) {
  sbtEngine = aEngine;
  if (aEngine != nullptr) {
    aEngine->seTableCount.fetch_add(1);
    sbtStates |= kCountedInEngine;
  }
}

// A root table has already run sbtDestroyBase in its own destructor; the second run here finds
// empty lists and null pointers and does nothing. Block access goes after the engines and children
// that were built on it, and the engine counter drops last.
TzvServerBaseTable::~TzvServerBaseTable() {
  sbtDestroyBase();
  sbtFreeBlockAccess();
  if ((sbtStates & kCountedInEngine) != 0 && sbtEngine != nullptr) sbtEngine->seTableCount.fetch_sub(1);
}

// Frees the cursors first, then the children and the engines, since cursors work on the table's
// engines. May be called more than once.
void TzvServerBaseTable::sbtDestroyBase() noexcept {
  for (;;) {
    TzvServerTableCursorLink* cursor;
    {
      // The cursor is taken off the list under the padlock but freed outside it, so the list is
      // not locked while the cursor's own cleanup runs. Unlinking first also guarantees that the
      // loop makes progress even if freeing raises an exception. sbtUnlinkCursor takes the same
      // padlock again, so it has to be re-entrant.
      TzvPadlockGuard guard(sbtCursorsPadlock);
      cursor = sbtCursorsTail;
      if (cursor == nullptr) break;
      sbtUnlinkCursor(cursor);
    }
    try {
      cursor->stclFree();
    } catch (...) {
      asoConvertException(std::current_exception());
    }
  }
  sbtFreeChildren();
  sbtFreeEngines();
}

// Joins the names from the root down with colons; the root's override ends the recursion with its
// plain name. A child "Lines" of the root "Orders" is "Orders:Lines".
TzvString TzvServerBaseTable::FullName() {
  return (sbtParent != nullptr ? sbtParent->FullName() : TzvString()) + u":" + sbtNameInScope;
}

// Gives the first character of FullName without building the string, so it must be kept in step
// with FullName. For "Orders:Lines" it is 'O'; below a root with an empty name it is the colon.
int32_t TzvServerBaseTable::FullNameFirstUnit() {
  // The parent's name leads; without one (or with an empty one) the separator does.
  const int32_t first = sbtParent != nullptr ? sbtParent->FullNameFirstUnit() : -1;
  return first >= 0 ? first : int32_t{u':'};
}

TzvBaseServerEngine* TzvServerBaseTable::asoGetServerEngine() {
  return sbtEngine;
}

// Resolves a dotted path one part at a time. "<Table>" stays at this table, "<Root>" moves to the
// root, and other names go to the base class with the path whole. A path that ends after such a
// part continues with "<Self>", so "<Root>" alone means the root object itself.
int32_t TzvServerBaseTable::CreateInstanceFor(const TzvString& aName, const TzvGuid& aClassID, IzvInterface* aOuter,
                                              TzvInterfaceID aInterfaceID, TzvRef<IzvInterface>& aInterface) {
  const size_t dot = aName.find(u'.');
  const TzvString head = aName.substr(0, dot);
  TzvString rest = dot == TzvString::npos ? TzvString() : aName.substr(dot + 1);
  if (rest.empty()) rest = u"<Self>";
  if (zvSameTextAscii(head, u"<Table>")) return CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
  // The call goes through the root's own override, which is how "<Root>.<Folder>" asked of a child
  // reaches the folder.
  if (zvSameTextAscii(head, u"<Root>") && sbtRoot != nullptr && sbtRoot != this)
    return sbtRoot->CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
  if (zvSameTextAscii(head, u"<Root>")) return CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
  return TzvLockedOptionsExtendableServerObject::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
}

void TzvServerBaseTable::WriteInfo(IzvExceptionDataContainer* aContainer) {
  TzvLockedOptionsExtendableServerObject::WriteInfo(aContainer);
  if (aContainer == nullptr) return;
  aContainer->AddStringValue(u"FullName", FullName());
  if (sbtRoot != nullptr && sbtRoot != this) aContainer->AddStringValue(u"Root", sbtRoot->FullName());
  aContainer->AddIntegerValue(u"OpenCursors", CursorCount());
  aContainer->AddObjectValue(u"Locks", &sbtLocks);
  TzvRef<IzvExceptionDataContainer> children = aContainer->AddContainer(u"Children");
  for (size_t i = 0; i < sbtChildren.size(); ++i) {
    // Built by appending: GCC 12 warns (-Wrestrict, a false positive) on the chained operator+ form in Release.
    TzvString name(u"[");
    name += zvIntToDecStr(static_cast<long long>(i));
    name += u']';
    children->AddStringValue(name, sbtChildren[i]->FullName());
  }
}

// Walks a colon-separated path, one part per recursive call. "." stays, ".." goes to the parent,
// and other parts are looked up among the children. From the root, "A:..:B" visits A, returns to
// the root and ends at B. An empty path answers this table; on failure aTable is nullptr and the
// result carries the message.
TzvResult TzvServerBaseTable::GetChild(const TzvString& aChildName, TzvServerBaseTable*& aTable) {
  aTable = this;
  if (aChildName.empty()) return 0;
  const size_t colon = aChildName.find(u':');
  const TzvString head = aChildName.substr(0, colon);
  const TzvString rest = colon == TzvString::npos ? TzvString() : aChildName.substr(colon + 1);
  TzvServerBaseTable* next = nullptr;
  if (head == u".") {
    next = this;
  } else if (head == u"..") {
    if (sbtParent == nullptr) {
      aTable = nullptr;
      return zvSetMessage(zvrcTableNotFound,
                          zvcOrgMessageMarker() + u" No parent for table " + Quoted(sbtRoot->FullName()));
    }
    next = sbtParent;
  } else {
    const int32_t i = sbtChildNames.IndexOf(head);
    if (i < 0) {
      aTable = nullptr;
      return zvSetMessage(zvrcTableNotFound, zvcOrgMessageMarker() + u" No child table called " + Quoted(head) +
                                                 u" in table " + Quoted(FullName()));
    }
    next = static_cast<TzvServerBaseTable*>(sbtChildNames.Objects(i));
  }
  return next->GetChild(rest, aTable);
}

bool TzvServerBaseTable::IsCache() const {
  return sbtTableDescriptor != nullptr && sbtTableDescriptor->CachingState() == TzvTableCachingState::tcsIsCache;
}

// Reads the LSN inside the root's content portal, which child tables share. The portal has no
// guard object here, so EndRead must be called on both the normal and the exception path, or the
// read would stay open.
TzvLSN TzvServerBaseTable::sbtCurrentLSN(TzvBaseTransaction* aTrans) {
  TzvInternalReadWritePortal& portal = sbtRoot->srtContentPortal;
  portal.BeginRead();
  try {
    const TzvLSN lsn = sbtBlockAccess.at(0)->baGetCurrentLSN(aTrans);
    portal.EndRead();
    return lsn;
  } catch (...) {
    portal.EndRead();
    throw;
  }
}

// Collects figures for the whole root file set, although the cursor figures count only cursors on
// this very table. The files must be open: without block access the at(0) raises an exception.
void TzvServerBaseTable::sbtGetStats(TzvBaseTransaction* aTrans, TzvServerTableStats& aStats) {
  aStats = TzvServerTableStats();
  TzvBlockAccess* access = sbtBlockAccess.at(0);
  {
    // The header access is held only for this block and given back by the deleter through Free,
    // also when one of the reads raises an exception.
    std::unique_ptr<TzvBaseFileHeaderAccess, void (*)(TzvBaseFileHeaderAccess*)> header(
        access->HeaderAccess(aTrans, false), [](TzvBaseFileHeaderAccess* a) {
          if (a != nullptr) a->Free();
        });
    aStats.stsUsedBlocks = header->GetUsedBlocks();
    aStats.stsAvailableBlocks = header->GetAvailableBlocks();
    aStats.stsHeaderSignature = zvBlockField<uint32_t>(header->Header, 0);
  }
  TzvBaseFile* main = access->baFile;
  aStats.stsMainFileName = main->FileName();
  aStats.stsMainFileSize = main->FileSize();
  aStats.stsFileVersion = main->fiZorvaVersion;
  {
    // The padlock keeps the list stable during the walk, so the cursor count and the two derived
    // counts describe the same moment.
    TzvPadlockGuard guard(sbtCursorsPadlock);
    aStats.stsOpenCursors = CursorCount();
    std::vector<const void*> databases, sessions;
    databases.reserve(static_cast<size_t>(aStats.stsOpenCursors));
    sessions.reserve(static_cast<size_t>(aStats.stsOpenCursors));
    for (TzvServerTableCursorLink* c = sbtCursorsHead; c != nullptr; c = c->stclNext) {
      databases.push_back(c->stclDatabase());
      sessions.push_back(c->stclSession());
    }
    // Sorting brings equal pointers together so that unique can drop repeats. Three cursors on
    // databases A, B and A give the count 2.
    for (auto* list : {&databases, &sessions}) {
      std::sort(list->begin(), list->end());
      list->erase(std::unique(list->begin(), list->end()), list->end());
    }
    aStats.stsOpenByDatabases = static_cast<int32_t>(databases.size());
    aStats.stsOpenBySessions = static_cast<int32_t>(sessions.size());
  }
  if (TzvBaseStreamEngine* streams = sbtRoot->StreamEngine()) {
    uint32_t count = 0;
    // The count is taken over only when the call succeeds; otherwise the default from the fresh
    // stats object remains.
    if (streams->GetNamedStreamCount(aTrans, count) == 0) aStats.stsNamedStreamCount = count;
  }
}

// ---- special fields ----

int32_t TzvServerBaseTable::sbtSpecialField(TzvSpecialFieldType aField, const void* aRecord) const {
  // Returns -1 for "leave this field alone": no record, no special-field info yet, no such field
  // in the table, or a cache table. The methods below rely on it as their common test, so cache
  // tables keep the values they are given.
  if (aRecord == nullptr || sbtSFI == nullptr) return -1;
  // A table without the field (most of them, on every change) is answered before the caching state is asked.
  const int32_t field = sbtSFI->sfiFields[static_cast<size_t>(aField)];
  return field < 0 || IsCache() ? -1 : field;
}

// Revision and auto-increment fields are read into a 32-bit variable, the other types into a
// 64-bit one, so the buffer matches the width of the field. Null comes back as 0 with aIsNull set;
// callers that must tell null from a real 0 have to look at the flag.
int64_t TzvServerBaseTable::sbtGetInt(int32_t aField, const void* aRecord, bool& aIsNull) const {
  const TzvFieldDescriptor* f = sbtFieldsDescriptor->FieldDescriptor(aField);
  if (f->FieldType() == TzvFieldType::zvtRecRev || f->FieldType() == TzvFieldType::zvtAutoInc) {
    int32_t v = 0;
    sbtFieldsDescriptor->GetRecordField(aField, aRecord, aIsNull, &v);
    return aIsNull ? 0 : v;
  }
  int64_t v = 0;
  sbtFieldsDescriptor->GetRecordField(aField, aRecord, aIsNull, &v);
  return aIsNull ? 0 : v;
}

// Counterpart of sbtGetInt with the same choice of width. For revision and auto-increment fields
// the value is narrowed to 32 bits, so the caller must keep it in that range.
void TzvServerBaseTable::sbtSetInt(int32_t aField, void* aRecord, int64_t aValue) const {
  const TzvFieldDescriptor* f = sbtFieldsDescriptor->FieldDescriptor(aField);
  if (f->FieldType() == TzvFieldType::zvtRecRev || f->FieldType() == TzvFieldType::zvtAutoInc) {
    const auto v = static_cast<int32_t>(aValue);
    sbtFieldsDescriptor->SetRecordField(aField, aRecord, &v);
  } else {
    sbtFieldsDescriptor->SetRecordField(aField, aRecord, &aValue);
  }
}

void TzvServerBaseTable::sbtInitLSNFields(TzvServerTableCursorLink* aCursor, void* aRecord) {
  // A new record was last modified when it was inserted: both fields take one LSN. A cursor hands out a new LSN on
  // every call, so it is asked once.
  TzvLSN lsn = 0;
  bool asked = false;
  for (TzvSpecialFieldType type : {TzvSpecialFieldType::sftModifyLSN, TzvSpecialFieldType::sftInsertLSN}) {
    const int32_t field = sbtSpecialField(type, aRecord);
    if (field < 0) continue;
    // Without a cursor, or when the cursor gives no LSN, the record starts at 1.
    if (!asked && (aCursor == nullptr || !aCursor->stclGetNextLSN(lsn))) lsn = 1;
    asked = true;
    sbtSetInt(field, aRecord, lsn);
  }
}

// Starts the revision at 0 only if the field is null; a revision already in the new record is
// kept.
void TzvServerBaseTable::sbtInitRecRevField(void* aRecord) {
  const int32_t field = sbtSpecialField(TzvSpecialFieldType::sftRecRev, aRecord);
  if (field >= 0 && sbtFieldsDescriptor->IsRecordFieldNull(field, aRecord)) sbtSetInt(field, aRecord, 0);
}

// Stores null instead of a number on insert. sbtCheckRefNrField later reads a stored null as the
// record's own reference number, so the number need not be known here.
void TzvServerBaseTable::sbtInitRefNrField(void* aRecord) {
  const int32_t field = sbtSpecialField(TzvSpecialFieldType::sftRefNr, aRecord);
  if (field >= 0) sbtFieldsDescriptor->SetRecordFieldNull(field, aRecord, true);
}

// Checks the modify LSN first and the insert LSN only if that passed. When the second check fails,
// aNew may already hold an advanced modify LSN, so a refused record buffer is not unchanged.
TzvResult TzvServerBaseTable::sbtCheckLSNFields(TzvServerTableCursorLink* aCursor, const void* aStored,
                                                bool aIgnoreClient, void* aNew) {
  // A table with neither field (most of them) is answered without the two checks.
  if (sbtSFI == nullptr || (sbtSFI->sfiFields[static_cast<size_t>(TzvSpecialFieldType::sftModifyLSN)] < 0 &&
                            sbtSFI->sfiFields[static_cast<size_t>(TzvSpecialFieldType::sftInsertLSN)] < 0))
    return 0;
  TzvResult r = CheckLSNField(TzvSpecialFieldType::sftModifyLSN, true, aCursor, aStored, aIgnoreClient, aNew);
  if (r == 0) r = CheckLSNField(TzvSpecialFieldType::sftInsertLSN, false, aCursor, aStored, aIgnoreClient, aNew);
  return r;
}

// Optimistic locking for one LSN field: the value the client read must still equal the stored one,
// otherwise someone else changed the record in between. With aIgnoreClient the stored value is
// compared with itself, so the check passes. Only the modify LSN is advanced; the insert LSN must
// survive a change.
TzvResult TzvServerBaseTable::CheckLSNField(TzvSpecialFieldType aField, bool aAdvance,
                                            TzvServerTableCursorLink* aCursor, const void* aStored,
                                            bool aIgnoreClient, void* aNew) {
  const int32_t field = sbtSpecialField(aField, aNew);
  if (field < 0 || aStored == nullptr) return 0;
  bool storedNull = false, isNull = false;
  const int64_t stored = sbtGetInt(field, aStored, storedNull);
  const int64_t expected = aIgnoreClient ? stored : sbtGetInt(field, aNew, isNull);
  if (stored != expected) return zvSetMessage(zvrcRecordChanged, zvGetErrorString(zvrcRecordChanged));
  if (aAdvance) {
    TzvLSN lsn = 0;
    // Fallback when no cursor supplies an LSN: a stored 41 becomes 42, which is enough for a
    // client still holding 41 to fail the next check.
    if (aCursor == nullptr || !aCursor->stclGetNextLSN(lsn)) lsn = expected + 1;
    sbtSetInt(field, aNew, lsn);
  } else if (aIgnoreClient) {
    // The client's value does not count: the record keeps the stored one.
    if (storedNull)
      sbtFieldsDescriptor->SetRecordFieldNull(field, aNew, true);
    else
      sbtSetInt(field, aNew, stored);
  }
  return 0;
}

// Same idea as the LSN check, with a counter that belongs to the record: stored and client value
// must agree, then the new record gets the next revision. Null reads as 0, so a record without a
// revision goes to 1.
TzvResult TzvServerBaseTable::sbtCheckRecRevField(const void* aStored, void* aNew, bool aIgnoreClient) {
  const int32_t field = sbtSpecialField(TzvSpecialFieldType::sftRecRev, aNew);
  if (field < 0 || aStored == nullptr) return 0;
  bool isNull = false;
  const int64_t stored = sbtGetInt(field, aStored, isNull);
  const int64_t expected = aIgnoreClient ? stored : sbtGetInt(field, aNew, isNull);
  if (stored != expected) return zvSetMessage(zvrcRecordChanged, zvGetErrorString(zvrcRecordChanged));
  // The addition is done unsigned because signed overflow is undefined in C++. The revision
  // 2147483647 therefore wraps to -2147483648, and the equality check keeps working across the
  // wrap.
  sbtSetInt(field, aNew, static_cast<int32_t>(static_cast<uint32_t>(expected) + 1u));
  return 0;
}

// The reference number must not change in a modify. The client may send null, or be ignored, and
// then the field is filled with aRefNr. With a stored null and aRefNr 7, a client value of 7 or
// null passes, while 9 is refused with 7 expected and 9 found.
TzvResult TzvServerBaseTable::sbtCheckRefNrField(const void* aStored, void* aNew, bool aIgnoreClient,
                                                 TzvRefNr aRefNr) {
  const int32_t field = sbtSpecialField(TzvSpecialFieldType::sftRefNr, aNew);
  if (field < 0 || aStored == nullptr) return 0;
  bool storedNull = false, newNull = false;
  int64_t stored = sbtGetInt(field, aStored, storedNull);
  if (storedNull) stored = aRefNr;
  int64_t value = sbtGetInt(field, aNew, newNull);
  const bool unset = aIgnoreClient || newNull;
  if (unset) value = aRefNr;
  if (!aIgnoreClient && stored != value)
    return zvSetMessage(zvrcInvalidModifyRequest,
                        u"Invalid modify request. RefNr has changed.\r\nExpected: [%d]\r\nFound: [%d]",
                        {stored, value});
  if (unset) sbtSetInt(field, aNew, aRefNr);
  return 0;
}

// ---- cursor list ----

void TzvServerBaseTable::sbtLinkCursor(TzvServerTableCursorLink* aCursor) {
  // Appends at the tail. The back pointer stclTable is set under the same padlock, because
  // sbtUnlinkCursor uses it to decide whether the cursor is on this list.
  TzvPadlockGuard guard(sbtCursorsPadlock);
  aCursor->stclTable = this;
  aCursor->stclNext = nullptr;
  aCursor->stclPrev = sbtCursorsTail;
  if (sbtCursorsTail != nullptr)
    sbtCursorsTail->stclNext = aCursor;
  else
    sbtCursorsHead = aCursor;
  sbtCursorsTail = aCursor;
  // The padlock already keeps writers apart, so a plain load and store is enough in place of an
  // atomic add. The counter stays atomic for reads made without the padlock.
  sbtCursorCount.store(sbtCursorCount.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void TzvServerBaseTable::sbtUnlinkCursor(TzvServerTableCursorLink* aCursor) {
  TzvPadlockGuard guard(sbtCursorsPadlock);
  // A cursor that is not on this list is ignored, which makes a second unlink harmless. Without
  // the test the null links of a removed cursor would reset head and tail and lose the rest of the
  // list.
  if (aCursor->stclTable != this) return;
  if (aCursor->stclPrev != nullptr)
    aCursor->stclPrev->stclNext = aCursor->stclNext;
  else
    sbtCursorsHead = aCursor->stclNext;
  if (aCursor->stclNext != nullptr)
    aCursor->stclNext->stclPrev = aCursor->stclPrev;
  else
    sbtCursorsTail = aCursor->stclPrev;
  aCursor->stclPrev = aCursor->stclNext = nullptr;
  aCursor->stclTable = nullptr;
  sbtCursorCount.store(sbtCursorCount.load(std::memory_order_relaxed) - 1, std::memory_order_release);
}

// ---- block access, engines and children ----

void TzvServerBaseTable::sbtSetTableDescriptor(TzvBaseTableDescriptor* aDescriptor) {
  // Must run before records are handled: it sets the record pool, whose size follows from the
  // record length, and the special-field info. sbtFreeEngines releases that info, so a table that
  // opens again has to come through here again.
  sbtTableDescriptor = aDescriptor;
  sbtFieldsDescriptor = aDescriptor->FieldsDescriptor();
  sbtRecordAllocator = zvGetPool(static_cast<size_t>(sbtFieldsDescriptor->RecordLength()) + 4);
  sbtFieldsDescriptor->GetSpecialFieldsInfo(sbtSFI);
}

void TzvServerBaseTable::sbtCreateBlockAccess() {
  // Builds one block access per file, in file order, so index 0 is the main file. A child links
  // each one to the root's block access for the same file, so the root's list has to exist first.
  // Calling it again replaces the old objects, and engines built on them must then be replaced
  // too.
  sbtFreeBlockAccess();
  const bool child = sbtRoot != this;
  // The root uses ID 0; a child is told apart by the ID of its descriptor.
  const int32_t id = child ? sbtTableDescriptor->ID() : 0;
  const TzvString name = FullName();
  for (int32_t i = 0; i < sbtRoot->FileCount(); ++i) {
    TzvBlockAccess* main = child ? sbtRoot->sbtBlockAccess.at(static_cast<size_t>(i)) : nullptr;
    sbtBlockAccess.push_back(new TzvBlockAccess(sbtRoot->File(i), main, name, id));
  }
}

void TzvServerBaseTable::sbtFreeBlockAccess() noexcept {
  for (TzvBlockAccess* a : sbtBlockAccess)
    delete a;
  sbtBlockAccess.clear();
}

// The order matters: the index engines are given the record engine, and the fulltext engine is
// given the index engine. Opening passes no transaction, creating passes the caller's.
void TzvServerBaseTable::sbtCreateEngines(TzvBaseTransaction* aTrans) {
  sbtBlobEngine = TzvBaseBlobEngine::CreateEngine(sbtTableDescriptor, sbtBlockAccess, aTrans);
  sbtRecordEngine = TzvBaseRecordEngine::CreateEngine(sbtTableDescriptor, sbtBlockAccess, aTrans);
  sbtAutoIncEngine = TzvBaseAutoIncEngine::CreateEngine(sbtTableDescriptor, sbtBlockAccess, aTrans);
  // A recovery open stops here, so the table works without index and fulltext engines. Code that
  // uses those pointers must be ready for that.
  if (zvsrRecoveryOpen()) return;
  sbtIndicesEngine = TzvBaseIndicesEngine::CreateEngine(sbtTableDescriptor->IndicesDescriptor(), sbtBlockAccess,
                                                        sbtRecordEngine, aTrans, false);
  sbtInternalIndicesEngine = TzvBaseIndicesEngine::CreateEngine(
      sbtTableDescriptor->InternalIndicesDescriptor(), sbtBlockAccess, sbtRecordEngine, aTrans, false);
  sbtFulltextEngine = TzvBaseFulltextTableEngine::CreateFor(GetFulltextDescriptor(sbtTableDescriptor), sbtBlockAccess,
                                                            sbtIndicesEngine, aTrans);
}

// Builds the nested tables depth first; each child repeats the steps of its parent before its own
// children follow.
void TzvServerBaseTable::sbtCreateChildren(TzvBaseTransaction* aTrans) {
  TzvTablesDescriptor* tables = sbtTableDescriptor->TablesDescriptor();
  if (tables == nullptr || tables->TableCount() == 0) return;
  sbtChildren.reserve(static_cast<size_t>(tables->TableCount()));
  for (int32_t i = 0; i < tables->TableCount(); ++i) {
    TzvNestedTableDescriptor* descriptor = tables->TableDescriptor(i);
    // The child enters both lists before its block access and engines exist. If a later step
    // raises an exception, sbtFreeChildren still finds the half-built child and frees it.
    auto* child = zvCreateServerObject<TzvServerBaseTable>(this, descriptor->Name(), descriptor);
    sbtChildren.push_back(child);
    sbtChildNames.AddObject(descriptor->Name(), child);
    child->sbtSetTableDescriptor(descriptor);
    child->sbtCreateBlockAccess();
    child->sbtCreateEngines(aTrans);
    child->sbtCreateChildren(aTrans);
  }
}

// The list is moved into a local first, so the table shows no children while they are being freed.
// Each child gives up its own children, engines and block access before the object itself goes.
void TzvServerBaseTable::sbtFreeChildren() noexcept {
  std::vector<TzvServerBaseTable*> children;
  children.swap(sbtChildren);
  sbtChildNames.Clear();
  for (TzvServerBaseTable* child : children) {
    child->sbtFreeChildren();
    child->sbtFreeEngines();
    child->sbtFreeBlockAccess();
    FreeNil(child);
  }
}

// The fulltext engine goes first because it was created with the index engine. The pointers become
// null, so repeated calls do no harm and sbtCreateEngines can run again on a reopened table.
void TzvServerBaseTable::sbtFreeEngines() noexcept {
  FreeNil(sbtFulltextEngine);
  FreeNil(sbtBlobEngine);
  FreeNil(sbtRecordEngine);
  FreeNil(sbtAutoIncEngine);
  FreeNil(sbtIndicesEngine);
  FreeNil(sbtInternalIndicesEngine);
  sfiFree(sbtSFI);
}

// ---- root table ----------------------------------------------------------------------------------------------------

ZV_DEFINE_CLASSINFO(TzvServerRootTable, TzvClassInfo,
                    (u"TzvServerRootTable", &TzvServerBaseTable::zvClassInfo, nullptr));

// Creates the table object with an empty dictionary and lists it in the folder; no file is touched
// until srtOpenFiles or srtCreateFiles runs.
TzvServerRootTable::TzvServerRootTable(TzvServerFolder* aFolder, const TzvString& aName, TzvOpenMode aOpenMode,
                                       TzvShareMode aShareMode, TzvTableScope aTableScope)
    : TzvServerBaseTable(aFolder != nullptr ? aFolder->ServerEngine() : nullptr), fFolder(aFolder), fName(aName),
      srtTableScope(aTableScope), srtOpenMode(aOpenMode), srtShareMode(aShareMode) {
  sbtRoot = this;
  // An unnamed table gets a generated name that starts with a blank, from its persistent handle
  // and a running number: handle 12 and the first number give " UnnamedTable_12_1".
  if (fName.empty()) {
    const int64_t sequence = gUnnamedSequence.fetch_add(1) + 1;
    fName = u" UnnamedTable_" + zvIntToDecStr(static_cast<unsigned long long>(PersistentHandle())) + u"_" +
            zvIntToDecStr(static_cast<long long>(sequence));
  }
  sbtNameInScope = fName;
  srtDictionary = new TzvServerDataDict();
  sbtTableDescriptor = srtDictionary;
  sbtFieldsDescriptor = srtDictionary->FieldsDescriptor();
  try {
    // When the name is already taken in the folder this raises an exception. The destructor of a
    // half-constructed object does not run, so the dictionary must be deleted here.
    srtAddToFolder();
  } catch (...) {
    delete srtDictionary;
    srtDictionary = nullptr;
    throw;
  }
}

// The table leaves the folder first, so that a lookup by name cannot hand out an object that is
// being torn down. Cursors go before the files are closed, and the dictionary goes last because
// engines and children were built from its descriptors.
TzvServerRootTable::~TzvServerRootTable() {
  srtRemoveFromFolder();
  // Only persistent tables enter the engine's inactive list.
  if (TzvServerEngine* engine = srtEngine(); engine != nullptr && srtTableScope == TzvTableScope::tsPersistent)
    engine->seInactiveTableRemove(this);
  sbtDestroyBase();
  srtCloseFiles();
  // The base destructor still runs after this one, so its pointers into the dictionary are cleared
  // before the dictionary is deleted.
  sbtTableDescriptor = nullptr;
  sbtFieldsDescriptor = nullptr;
  delete srtDictionary;
  srtDictionary = nullptr;
}

TzvServerEngine* TzvServerRootTable::srtEngine() const noexcept {
  return fFolder != nullptr ? fFolder->ServerEngine() : nullptr;
}

TzvString TzvServerRootTable::FullName() {
  return fName;
}

int32_t TzvServerRootTable::FullNameFirstUnit() {
  return fName.empty() ? -1 : int32_t{fName[0]};
}

TzvBaseServerEngine* TzvServerRootTable::asoGetServerEngine() {
  return srtEngine();
}

// Adds "<Folder>" to the path parts the base class knows and passes the remainder on to the
// folder. A table without a folder answers that no such interface exists.
int32_t TzvServerRootTable::CreateInstanceFor(const TzvString& aName, const TzvGuid& aClassID, IzvInterface* aOuter,
                                              TzvInterfaceID aInterfaceID, TzvRef<IzvInterface>& aInterface) {
  const size_t dot = aName.find(u'.');
  if (zvSameTextAscii(aName.substr(0, dot), u"<Folder>")) {
    if (fFolder == nullptr) {
      aInterface = nullptr;
      return zvE_NOINTERFACE;
    }
    return fFolder->CreateInstanceFor(dot == TzvString::npos ? TzvString(u"<Self>") : aName.substr(dot + 1),
                                      aClassID, aOuter, aInterfaceID, aInterface);
  }
  return TzvServerBaseTable::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
}

void TzvServerRootTable::WriteInfo(IzvExceptionDataContainer* aContainer) {
  TzvServerBaseTable::WriteInfo(aContainer);
  if (aContainer == nullptr) return;
  aContainer->AddStringValue(u"Folder", fFolder != nullptr ? fFolder->Path() : TzvString());
  aContainer->AddBooleanValue(u"ForServer", srtForServer);
  // These name lists are indexed by the numeric value of the enums, so their order and length must
  // follow the enum declarations.
  static constexpr std::u16string_view scopes[] = {u"tsPersistent", u"tsTempGlobal", u"tsTempDatabase",
                                                   u"tsTempUnnamed"};
  static constexpr std::u16string_view openModes[] = {u"omReadOnly", u"omWriteOnly", u"omReadWrite", u"omNone"};
  static constexpr std::u16string_view shareModes[] = {u"smExclusive", u"smShared", u"smShareRead"};
  aContainer->AddStringValue(u"TableScope", TzvString(scopes[static_cast<size_t>(srtTableScope)]));
  aContainer->AddStringValue(u"OpenMode", TzvString(openModes[static_cast<size_t>(srtOpenMode)]));
  aContainer->AddStringValue(u"ShareMode", TzvString(shareModes[static_cast<size_t>(srtShareMode)]));
}

// ---- folder list ----

void TzvServerRootTable::srtAddToFolder() {
  // Listing twice is prevented by srtInFolder, which is set only for tables in the named list.
  // Unnamed tables are tracked by the folder alone and leave the flag false.
  if (fFolder == nullptr || srtInFolder) return;
  // An unnamed table is listed apart, without the table-list padlock.
  if (srtTableScope == TzvTableScope::tsTempUnnamed) {
    fFolder->sfUnnamedAdd(this);
    return;
  }
  TzvPadlockGuard guard(fFolder->sfTablesPadlock);
  // The key is formed from name, scope and handle. srtRename and srtAdoptFileNameCase must
  // therefore take the table out and list it anew when the name changes.
  const TzvString key = TzvServerFolder::sfTableKey(fName, srtTableScope, PersistentHandle());
  if (fFolder->sfTables.IndexOf(key) >= 0)
    throw EzvServerException(zvrcNameNotUnique, u"A table named \"%s\" is already open in the folder", {fName});
  fFolder->sfTables.AddObject(key, this);
  srtInFolder = true;
  // Counts the listed tables that are not persistent. srtRemoveFromFolder lowers it under the same
  // condition, so the scope must not change while the table is listed.
  if (srtTableScope != TzvTableScope::tsPersistent) fFolder->sfInMemoryCount.fetch_add(1);
}

void TzvServerRootTable::srtRemoveFromFolder() noexcept {
  if (fFolder == nullptr) return;
  if (srtTableScope == TzvTableScope::tsTempUnnamed) {
    fFolder->sfUnnamedRemove(this);
    return;
  }
  if (!srtInFolder) return;
  TzvPadlockGuard guard(fFolder->sfTablesPadlock);
  // Looks for the object and not for its key, so removal does not depend on the present value of
  // fName.
  const int32_t i = fFolder->sfTables.IndexOfObject(this);
  if (i >= 0) fFolder->sfTables.Delete(i);
  srtInFolder = false;
  if (srtTableScope != TzvTableScope::tsPersistent) fFolder->sfInMemoryCount.fetch_sub(1);
}

// ---- files ----

TzvString TzvServerRootTable::srtFileName(int32_t aIndex) const {
  // The main file's extension comes from the engine because its name is needed before the
  // dictionary has been read. For higher indexes the dictionary must already be filled.
  const TzvString ext =
      aIndex == 0 ? srtEngine()->TableExtension() : srtDictionary->FilesDescriptor()->FileDescriptor(aIndex)->Extension();
  return zvMakeFullFileName(fFolder->Path(), zvMakeFileNameExt(fName, ext));
}

void TzvServerRootTable::srtNotifyExtenders(TzvEngineAction aAction, TzvEngineArgs aArgs) {
  // The answer of the extenders does not change the open.
  (void)NotifyExtenders(aAction, false, aArgs);
}

void TzvServerRootTable::srtAddFile(TzvBaseFile* aFile, TzvBaseTransaction* aTrans,
                                    const TzvUnicodeStrings& aPasswords) {
  TzvReleaseMethod release;
  PzvBlock block = nullptr;
  bool readOnly = false;
  const TzvResult r = aFile->fiBufMgr->AddFile(aFile, aTrans, aPasswords, false, release, block, readOnly);
  // The block is given back before the result is tested, so it is released on failure too.
  if (block != nullptr && release) release(block);
  if (r != 0) throw EzvServerException(r);
  // A single read-only file makes the whole table read-only. The mode is only ever lowered here,
  // not raised.
  if (readOnly || aFile->fiOpenMode == TzvOpenMode::omReadOnly) srtOpenMode = TzvOpenMode::omReadOnly;
}

// Changes the name in the folder's list only; the files on disk are not renamed. If the new name
// is taken, the old entry is restored and the exception goes on to the caller, with the scope name
// and the dictionary still unchanged.
void TzvServerRootTable::srtRename(const TzvString& aNewName) {
  // Held over removal and insertion, so no other thread sees the table missing or takes the old
  // name in between. The two calls lock the same padlock again, so it has to be re-entrant.
  TzvPadlockGuard guard(fFolder->sfTablesPadlock);
  const TzvString oldName = fName;
  srtRemoveFromFolder();
  fName = aNewName;
  try {
    srtAddToFolder();
  } catch (...) {
    fName = oldName;
    srtAddToFolder();
    throw;
  }
  sbtNameInScope = aNewName;
  srtDictionary->SetBaseName(aNewName);
}

void TzvServerRootTable::srtAdoptFileNameCase(const TzvString& aFileName) {
  const TzvString fileForm = BaseNameOf(aFileName);
  // Acts only when the names differ in nothing but ASCII letter case: a table opened as "orders"
  // whose file is called "Orders" becomes "Orders".
  if (fileForm == fName || !zvSameTextAscii(fileForm, fName)) return;
  TzvPadlockGuard guard(fFolder->sfTablesPadlock);
  srtRemoveFromFolder();
  fName = fileForm;
  // The scope name and the dictionary follow only if the scope name is the same word; a different
  // scope name is kept.
  if (zvSameTextAscii(sbtNameInScope, fileForm)) {
    sbtNameInScope = fileForm;
    srtDictionary->SetBaseName(fileForm);
  }
  srtAddToFolder();
}

// Creates the file object and its settings but does not open it. The caller stores it in srtFiles,
// from where srtCloseFiles frees it.
TzvBaseFile* TzvServerRootTable::srtAllocFile(const TzvString& aFileName, TzvBufferManager* aBufferManager,
                                              TzvFileAttributes aAttributes, bool aForServer,
                                              const TzvFileDescriptor* aDescriptor) {
  // A temporary file (a result table in memory) is named by its address: its folder needs no resolving, which costs
  // a system call per folder level on every result table.
  TzvBaseFile* f = TzvBaseFile::Alloc(true, aFileName, aBufferManager,
                                      !aAttributes.Contains(TzvFileAttribute::zvfaTemporary));
  f->fiSnapshotBlockCount = &srtSnapshotBlockCount;
  f->fiAttributes = aAttributes;
  f->fiForServer = aForServer;
  f->fiLogTable = fName;
  // When an existing table is opened, the main file comes without a descriptor, since the
  // dictionary lies inside that very file. srtOpenFilesPrim sets size, growth and maximum ID once
  // it has been read.
  if (aDescriptor != nullptr) {
    f->fiInitialSize = aDescriptor->InitialSize();
    f->fiGrowSize = aDescriptor->GrowSize();
    f->fiMaxID = srtDictionary->CurrentID();
    f->fiLogFile = aDescriptor->Extension();
  }
  return f;
}

// Closes what is open, opens afresh and turns exceptions into a result code. After a failure the
// files are closed again, so the same object can try once more.
TzvResult TzvServerRootTable::srtOpenFiles(TzvBaseTransaction* aTrans, const TzvUnicodeStrings& aPasswords,
                                           bool aForServer, TzvFileAttributes aAttributes, bool& aIsReadOnly) {
  aIsReadOnly = false;
  srtFileIsLink = false;
  TzvResult r = srtCloseFiles();
  if (r != 0) return r;
  try {
    srtOpenFilesPrim(aTrans, aPasswords, aForServer, aAttributes, aIsReadOnly);
  } catch (...) {
    r = asoConvertException(std::current_exception());
    // An exception must not end as success, so one that converts to 0 is replaced by an error
    // code.
    if (r == 0) r = zvrcCapabilityNotSupported;
  }
  if (r == zvrcCannotAccessFile)
    r = zvSetMessage(zvrcTableNotFound,
                     zvcOrgMessageMarker() + u" Error opening files for root table " + Quoted(FullName()));
  if (r != 0) {
    aIsReadOnly = false;
    srtCloseFiles();
  }
  return r;
}

// Opens in two rounds: first the main file alone, to read the dictionary, then the further files
// that the dictionary lists. Block access and stream engine are therefore built twice.
void TzvServerRootTable::srtOpenFilesPrim(TzvBaseTransaction* aTrans, const TzvUnicodeStrings& aPasswords,
                                          bool aForServer, TzvFileAttributes aAttributes, bool& aIsReadOnly) {
  TzvServerEngine* engine = srtEngine();
  TzvBufferManager* bm = engine->BufferManager();
  if (bm == nullptr) throw EzvServerException(zvrcCapabilityNotSupported, u"The server engine is not started");
  srtForServer = aForServer;
  srtOpenedForRecovery = zvsrRecoveryOpen();
  // Step 2-3: the main file. Files of an in-memory folder or temporary files exist nowhere on disk.
  const bool onDisk = !fFolder->InMemOnly() && !aAttributes.Contains(TzvFileAttribute::zvfaTemporary);
  const auto resolve = [onDisk](const TzvString& aName) { return onDisk ? zvsrResolveFileNameCase(aName) : aName; };
  const TzvString mainName = resolve(srtFileName(0));
  // The slot exists before the file is allocated and opened, so a failure at a later step leaves
  // the file where srtCloseFiles finds it.
  srtFiles.assign(1, nullptr);
  srtFiles[0] = srtAllocFile(mainName, bm, aAttributes, aForServer, nullptr);
  srtMainFile = srtFiles[0];
  // Step 4-5.
  srtMainFile->OpenFile(srtOpenMode, srtShareMode, aForServer, false);
  if (srtMainFile->fiOpenMode == TzvOpenMode::omReadOnly) srtOpenMode = TzvOpenMode::omReadOnly;
  if (srtMainFile->fiIsLink) srtFileIsLink = true;
  srtNotifyExtenders(TzvEngineAction::eaOpenFile, {static_cast<TzvObject*>(srtMainFile)});
  // Step 6: the letter case of the file wins.
  srtAdoptFileNameCase(mainName);
  // Step 7.
  srtAddFile(srtMainFile, aTrans, aPasswords);
  const bool mainReadOnly = srtMainFile->fiOpenMode == TzvOpenMode::omReadOnly;
  // Step 8: the dictionary.
  sbtCreateBlockAccess();
  // No stream descriptor is passed, because the dictionary that would hold one is only read
  // through this engine.
  srtStreamEngine = TzvBaseStreamEngine::CreateEngine(static_cast<TzvBaseStreamDescriptor*>(nullptr),
                                                      sbtBlockAccess.at(0), nullptr);
  // The same table object may open again after a close or a failed open (the database retries read-only).
  srtDictionary->ForceOffReadOnly();
  srtDictionary->ReadFromFile(srtStreamEngine, aTrans);
  srtStreamEngine->Initialize(srtDictionary);
  // Step 9.
  TzvFilesDescriptor* files = srtDictionary->FilesDescriptor();
  const int32_t count = files->FileCount();
  if (count < 1) throw EzvServerException(zvrcIncompatibleStream);
  // The new slots start as null, and srtCloseFiles skips them if the open fails before they are
  // filled.
  srtFiles.resize(static_cast<size_t>(count), nullptr);
  srtMainFile->fiInitialSize = files->FileDescriptor(0)->InitialSize();
  srtMainFile->fiGrowSize = files->FileDescriptor(0)->GrowSize();
  srtMainFile->fiMaxID = srtDictionary->CurrentID();
  bool idChanged = false;
  // Compares the ID in the file with the one in the dictionary and takes over the file's ID when
  // they differ. The dictionary is read-only after loading, so the lock is lifted for just this
  // change; idChanged leads to a new GUID further down.
  const auto takeFileID = [&](int32_t aIndex) {
    const TzvString id = srtFiles[static_cast<size_t>(aIndex)]->GetFileID();
    TzvFileDescriptor* fd = files->FileDescriptor(aIndex);
    if (fd->FileID() != id) {
      srtDictionary->ForceOffReadOnly();
      fd->SetFileID(id);
      srtDictionary->ForceOnReadOnly();
      idChanged = true;
    }
  };
  takeFileID(0);
  // Step 10: further files, all allocated before any opens.
  for (int32_t i = 1; i < count; ++i) {
    srtFiles[static_cast<size_t>(i)] = srtAllocFile(resolve(srtFileName(i)), bm, aAttributes,
                                                    aForServer, files->FileDescriptor(i));
  }
  for (int32_t i = 1; i < count; ++i) {
    TzvBaseFile* f = srtFiles[static_cast<size_t>(i)];
    // Further files follow the modes the main file really got, not those that were asked for.
    f->OpenFile(srtMainFile->fiOpenMode, srtMainFile->fiShareMode, srtMainFile->fiWriteThru, false);
    if (f->fiIsLink) srtFileIsLink = true;
    srtNotifyExtenders(TzvEngineAction::eaOpenFile, {static_cast<TzvObject*>(f)});
    srtAddFile(f, aTrans, aPasswords);
    takeFileID(i);
    // Mixed modes are refused, because a change to the table could then be written to some of its
    // files and not to others.
    if ((f->fiOpenMode == TzvOpenMode::omReadOnly) != mainReadOnly)
      throw Exception(u"Internal error: the file " + f->FileName() +
                      (mainReadOnly ? u" is writable while the main file is read-only"
                                    : u" is read-only while the main file is writable"));
  }
  // Step 11.
  if (srtOpenMode == TzvOpenMode::omReadOnly) aIsReadOnly = true;
  // Built again, now with an entry for each file; the first round knew only the main file. The old
  // stream engine was made for the block access that this call deletes, so it is replaced as well.
  sbtCreateBlockAccess();
  srtStreamEngine->Free();
  // Cleared before the next engine is created: if CreateEngine raises an exception, srtCloseFiles
  // must not free the old one a second time.
  srtStreamEngine = nullptr;
  srtStreamEngine = TzvBaseStreamEngine::CreateEngine(static_cast<TzvBaseStreamDescriptor*>(nullptr),
                                                      sbtBlockAccess.at(0), nullptr);
  srtStreamEngine->Initialize(srtDictionary);
  sbtSetTableDescriptor(srtDictionary);
  sbtCreateEngines(nullptr);
  sbtCreateChildren(nullptr);
  // Changed file IDs mean that the dictionary no longer describes the same set of files, so it
  // gets a new GUID. It is written back only for a writable table, in the caller's transaction if
  // there is one, else in a private one; a read-only table keeps the change in memory.
  if (idChanged) {
    srtDictionary->ForceOffReadOnly();
    srtDictionary->RecreateGuid();
    srtDictionary->ForceOnReadOnly();
    if (srtOpenMode != TzvOpenMode::omReadOnly) {
      if (aTrans != nullptr) {
        srtDictionary->WriteToFile(srtStreamEngine, aTrans, kDictStreamVersion);
      } else if (TzvBaseTransaction* own = srtCreatePrivateTransaction(bm)) {
        // The transaction frees itself when its only level commits or rolls back.
        try {
          srtDictionary->WriteToFile(srtStreamEngine, own, kDictStreamVersion);
          own->Commit();
        } catch (...) {
          try {
            own->Rollback();
          } catch (...) {
            own->Free();
          }
          throw;
        }
      }
    }
  }
  srtNotifyExtenders(TzvEngineAction::eaOpenFiles, {});
}

TzvResult TzvServerRootTable::srtCreateFiles(TzvBaseTransaction* aTrans, const TzvUnicodeStrings& aPasswords,
                                             const TzvString& aTableName, TzvBaseTempStorage* aTempStore,
                                             TzvFileAttributes aAttributes, TzvDataDictionary* aDictionary,
                                             bool aForServer) {
  // The files are closed before anything is created, and after a failure they are closed again
  // before deletion. srtCreatingFiles tells whether the create got as far as making files.
  TzvResult r = srtCloseFiles();
  if (r != 0) return r;
  srtCreatingFiles = false;
  try {
    srtCreateFilesPrim(aTrans, aPasswords, aTableName, aTempStore, aAttributes, aDictionary, aForServer);
  } catch (...) {
    r = asoConvertException(std::current_exception());
    if (r == 0) r = zvrcCapabilityNotSupported;
  }
  if (r != 0) {
    srtCloseFiles();
    // A file of the same name that this create never touched is not ours to delete.
    if (srtTableScope == TzvTableScope::tsPersistent && srtCreatingFiles) srtDeleteFiles();
  }
  return r;
}

void TzvServerRootTable::srtCreateFilesPrim(TzvBaseTransaction* aTrans, const TzvUnicodeStrings& aPasswords,
                                            const TzvString& aTableName, TzvBaseTempStorage* aTempStore,
                                            TzvFileAttributes aAttributes, TzvDataDictionary* aDictionary,
                                            bool aForServer) {
  // Prepares the dictionary first, then creates the files, and writes the dictionary into the main
  // file once the file IDs are known.
  TzvServerEngine* engine = srtEngine();
  TzvBufferManager* bm = engine->BufferManager();
  if (bm == nullptr) throw EzvServerException(zvrcCapabilityNotSupported, u"The server engine is not started");
  if (aDictionary == nullptr) throw EzvServerException(zvrcIncompatibleStream);
  srtForServer = aForServer;
  // Step 2: the dictionary (before the files are named, since their number comes from it).
  srtDictionary->ForceOffReadOnly();
  // Works on the table's own dictionary object, so the default encryption engine and the new ID
  // are set there.
  srtDictionary->Assign(aDictionary);
  if (!aPasswords.empty() && srtDictionary->EncryptionEngine().empty()) {
    // Takes the first registered engine in the order of the list; an engine already named in the
    // dictionary is left alone.
    for (std::u16string_view name : kDefaultEncryptionEngines) {
      if (TzvBaseEncryptionEngine::HasEngine(TzvString(name), aForServer)) {
        srtDictionary->SetEncryptionEngine(TzvString(name));
        break;
      }
    }
    // Passwords are given to protect the table: refuse rather than store it in the clear.
    if (srtDictionary->EncryptionEngine().empty())
      throw EzvServerException(zvrcCapabilityNotSupported,
                               u"No encryption engine is registered; an encrypted table cannot be created");
  }
  // Step 3.
  srtDictionary->CheckValid(true);
  srtDictionary->IncID();
  // Records the field count at creation as the original one.
  srtDictionary->FieldsDescriptor()->SetOriginalFieldCount(srtDictionary->FieldsDescriptor()->FieldCount());
  TzvFilesDescriptor* files = srtDictionary->FilesDescriptor();
  const int32_t count = files->FileCount();
  if (count < 1) throw EzvServerException(zvrcIncompatibleStream);
  // Step 1 (rest): the main file.
  srtFiles.assign(static_cast<size_t>(count), nullptr);
  // Step 4: the main file's settings.
  srtFiles[0] = srtAllocFile(srtFileName(0), bm, aAttributes, aForServer, files->FileDescriptor(0));
  srtMainFile = srtFiles[0];
  srtMainFile->fiEncryptionEngineName = srtDictionary->EncryptionEngine();
  srtMainFile->fiStreamEngineName =
      srtDictionary->StreamDescriptor() != nullptr ? srtDictionary->StreamDescriptor()->StreamEngine() : TzvString();
  srtMainFile->fiTempStore = aTempStore;
  // Step 5.
  srtCreatingFiles = true;
  for (int32_t i = 0; i < count; ++i) {
    const TzvResult r = srtCreateFile(i, aTrans, aTempStore, aAttributes, aForServer, aPasswords);
    if (r != 0) throw EzvServerException(r);
  }
  // Step 6.
  for (int32_t i = 0; i < count; ++i)
    files->FileDescriptor(i)->SetFileID(srtFiles[static_cast<size_t>(i)]->GetFileID());
  // Step 7.
  sbtCreateBlockAccess();
  srtStreamEngine = TzvBaseStreamEngine::CreateEngine(srtDictionary, sbtBlockAccess.at(0), aTrans);
  srtDictionary->WriteToFile(srtStreamEngine, aTrans, kDictStreamVersion);
  sbtSetTableDescriptor(srtDictionary);
  sbtCreateEngines(aTrans);
  sbtCreateChildren(aTrans);
  // Step 8.
  if (!aTableName.empty()) {
    TzvMemoryStream stream;
    {
      TzvWriter writer(stream);
      writer.WriteString(aTableName);
      writer.FlushBuffer();
    }
    // The writer leaves the position at the end of the data, so it is set back for the stream to
    // be read from its start.
    stream.SetPosition(0);
    const TzvResult r = srtStreamEngine->WriteNamedStream(aTrans, u"$TableName", &stream);
    if (r != 0) throw EzvServerException(r);
  }
}

// Creates one file and its header. Failures are undone here, whether they come as a code or as an
// exception, and are then passed on in the same form.
TzvResult TzvServerRootTable::srtCreateFile(int32_t aIndex, TzvBaseTransaction* aTrans, TzvBaseTempStorage* aTempStore,
                                            TzvFileAttributes aAttributes, bool aForServer,
                                            const TzvUnicodeStrings& aPasswords) {
  TzvFileDescriptor* fd = srtDictionary->FilesDescriptor()->FileDescriptor(aIndex);
  // A reference into srtFiles: the main file's slot is already filled by the caller, the others
  // are filled here.
  TzvBaseFile*& slot = srtFiles.at(static_cast<size_t>(aIndex));
  if (aIndex > 0) {
    slot = srtAllocFile(srtFileName(aIndex), srtMainFile->fiBufMgr, aAttributes, aForServer, fd);
    // Further files take encryption and stream engine names from the main file, so the whole table
    // uses the same ones.
    slot->fiEncryptionEngineName = srtMainFile->fiEncryptionEngineName;
    slot->fiStreamEngineName = srtMainFile->fiStreamEngineName;
    slot->fiTempStore = aTempStore;
  }
  TzvBaseFile* file = slot;
  TzvResult r = 0;
  std::exception_ptr raised;
  try {
    file->OpenFile(srtOpenMode, srtShareMode, true, true);
    if (file->fiOpenMode == TzvOpenMode::omReadOnly) srtOpenMode = TzvOpenMode::omReadOnly;
    // Block size and version have to be set before AddHeader, which writes the first block of the
    // new file.
    file->fiBlockSize = fd->BlockSize();
    file->fiZorvaVersion = zvsrTableFileVersion(srtDictionary->Version());
    r = file->AddHeader(aTrans, aPasswords, srtDictionary->HeaderSignature());
  } catch (...) {
    raised = std::current_exception();
  }
  if (r == 0 && !raised) return 0;
  // Undo this file, then raise again or answer the code.
  try {
    file->fiBufMgr->RemoveFile(file);
  } catch (...) {
  }
  try {
    if (file->FileIsOpen()) file->CloseFile();
  } catch (...) {
  }
  // A further file is freed and its slot cleared, so srtCloseFiles does not free it again. The
  // main file stays in its slot because srtMainFile still points to it; srtCloseFiles frees it
  // later.
  if (aIndex > 0) {
    slot = nullptr;
    file->Free();
  }
  if (raised) std::rethrow_exception(raised);
  return r;
}

// Releases everything that depends on the files before the files themselves, which go from last to
// first so that the main file closes last. May be called on a table that is already closed.
TzvResult TzvServerRootTable::srtCloseFiles() {
  try {
    FreeNil(srtStreamEngine);
    sbtFreeChildren();
    sbtFreeEngines();
    sbtFreeBlockAccess();
    // The decrement sits in the test because the index is unsigned: with two files it runs 1, 0
    // and stops, and with none the body is skipped.
    for (size_t i = srtFiles.size(); i-- > 0;) {
      TzvBaseFile* f = srtFiles[i];
      srtFiles[i] = nullptr;
      if (f == nullptr) continue;
      // Closing, removing from the buffer manager and freeing are guarded one by one, so a failure
      // in one step does not keep the others, or the remaining files, from being handled. Such a
      // failure is converted but does not change the result of 0.
      try {
        if (f->FileIsOpen()) f->CloseFile();
      } catch (...) {
        asoConvertException(std::current_exception());
      }
      try {
        if (f->fiBufMgr != nullptr) f->fiBufMgr->RemoveFile(f);
      } catch (...) {
        asoConvertException(std::current_exception());
      }
      try {
        f->Free();
      } catch (...) {
        asoConvertException(std::current_exception());
      }
    }
    srtFiles.clear();
    srtMainFile = nullptr;
  } catch (...) {
    srtFiles.clear();
    srtMainFile = nullptr;
    return asoConvertException(std::current_exception());
  }
  return 0;
}

void TzvServerRootTable::srtDeleteFiles() {
  // An in-memory folder has no directory whose files could be meant.
  if (fFolder == nullptr || srtEngine() == nullptr || fFolder->InMemOnly()) return;
  // The further names come from the dictionary, so it must still describe the files that are to
  // go. The names are collected first, and a file that cannot be deleted does not stop the rest.
  std::vector<TzvString> names{srtFileName(0)};
  TzvFilesDescriptor* files = srtDictionary->FilesDescriptor();
  for (int32_t i = 1; files != nullptr && i < files->FileCount(); ++i)
    names.push_back(srtFileName(i));
  for (const TzvString& name : names) {
    try {
      zvDeleteFile(name);
    } catch (...) {
    }
  }
}

// Passes the check to the main file's encryption engine. A table that is not open or not encrypted
// has nothing to compare with and answers 0.
TzvResult TzvServerRootTable::srtAuthenticatePassword(const TzvUnicodeStrings& aPasswords) {
  try {
    if (srtMainFile == nullptr || srtMainFile->fiEncryptionEngine == nullptr) return 0;
    return srtMainFile->fiEncryptionEngine->AuthenticatePassword(aPasswords);
  } catch (...) {
    return asoConvertException(std::current_exception());
  }
}

void TzvServerBaseTable::sbtSetIndicesEngine(TzvBaseIndicesEngine* aEngine) {
  // The table takes ownership of the engine it is given and frees the one it replaces. Passing the
  // current engine must do nothing, or it would be freed and then stored again.
  if (aEngine == sbtIndicesEngine) return;
  FreeNil(sbtIndicesEngine);
  sbtIndicesEngine = aEngine;
}

TzvResult TzvServerRootTable::srtChangePassword(TzvBaseTransaction* aTrans, const TzvString& aNewPassword) {
  // Handles the files one after another, main file first, and stops at the first exception. Files
  // before that point have already been given the new password within aTrans.
  try {
    for (TzvBlockAccess* access : sbtBlockAccess)
      access->ChangePassword(aTrans, aNewPassword);
  } catch (...) {
    return asoConvertException(std::current_exception());
  }
  return 0;
}

TzvString TzvServerRootTable::ExtractPassword() {
  // Gives an empty string when the table is closed or not encrypted, so an empty result does not
  // tell the two apart.
  if (srtMainFile == nullptr || srtMainFile->fiEncryptionEngine == nullptr) return TzvString();
  return srtMainFile->fiEncryptionEngine->ExtractPassword();
}

// Copies the dictionary's current ID into the open files, which keep a value of their own from the
// time they were allocated or opened. It has to be called after the dictionary's ID moves on;
// empty slots are skipped.
void TzvServerRootTable::srtUpdateMaxID() {
  for (TzvBaseFile* f : srtFiles)
    if (f != nullptr) f->fiMaxID = srtDictionary->CurrentID();
}

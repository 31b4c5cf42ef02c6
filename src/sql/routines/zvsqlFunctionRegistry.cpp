/*
 * Keeps the routines that SQL can call by name, in two kinds of storage behind one resolver
 * interface. The multi-function resolver holds entries in memory, sorted by upper-case name, and
 * hands out a node shared by its callers with a reference on the entry. The stored-routine
 * resolver keeps no entries: it reads a new tree from the database's dictionary for each look-up
 * and writes trees back through begin/end pairs. Resolvers are reference-counted and listed in
 * hubs, and freeing one first takes it out of them. Lists and dictionaries have locks of their
 * own, and the list lock is given up before the dictionary's is taken.
 */
#include "zvsqlFunctionRegistry.h"
#include "zvsqlCreateRoutines.h"

#include <algorithm>

#include "zvsqlCondExp.h"
#include "zvsqlCreateRoutines.h"
#include "zvsqlExceptions.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlResolverHubs.h"
#include "zvsqlStream.h"

TzvString zvSqlFunctionTypeStr(TzvSqlFunctionType aType) {
  switch (aType) {
  case TzvSqlFunctionType::zvsft_Internal:
    return u"Internal";
  case TzvSqlFunctionType::zvsft_NET:
    return u".NET Assembly";
  case TzvSqlFunctionType::zvsft_Stored:
    return u"STORED PROCEDURES";
  case TzvSqlFunctionType::zvsft_Script:
    return u"SCRIPT Assembly";
  }
  // Reached only by a value outside the enumeration.
  return TzvString();
}

namespace {

// The key of a name in a multi-function list: its upper case (ASCII names, the common case, without the locale
// mapping).
TzvString zvFunctionKey(const TzvString& aName) {
  // "abs" becomes "ABS" by taking 0x20 from each small letter. The first character from 0x80 up
  // drops the work done so far and sends the whole original name through WideUpper, so a name is
  // never mapped half one way and half the other.
  TzvString key = aName;
  for (char16_t& c : key) {
    if (c >= 0x80) return WideUpper(aName, nullptr);
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 0x20);
  }
  return key;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// TzvBaseSqlFunction

TzvBaseSqlFunction::TzvBaseSqlFunction(TzvBaseSqlFunctionResolver* aStorage, TzvSqlAbstractFunc* aSqlFunction,
                                       const TzvString& aExample, const TzvString& aSyntax,
                                       const TzvString& aImplementationDetail, const TzvString& aDescription,
                                       const TzvString& aFunctionName)
    : FDescription(aDescription), FFunctionName(aFunctionName), fSqlFunction(aSqlFunction),
      fImplementationDetail(aImplementationDetail), FExample(aExample), FSyntax(aSyntax), FStorage(aStorage) {
  // The entry takes over the node: it names it, links it back to itself and frees it in the
  // destructor. An entry may also have no node, and then the multi-function look-up treats it as
  // not found.
  if (fSqlFunction != nullptr) {
    fSqlFunction->SetFuncNameStr(FFunctionName);
    fSqlFunction->SetDescriptionStr(Description());
    fSqlFunction->SetRegistryEntry(this);
  }
}

TzvBaseSqlFunction::~TzvBaseSqlFunction() {
  if (fSqlFunction != nullptr) {
    // The link back goes first, so that the node does not point to a dying entry while it is being
    // freed.
    fSqlFunction->SetRegistryEntry(nullptr);
    fSqlFunction->Free();
  }
}

// Lets no exception out: the work either finishes and gives 0, or the caller gets zvUdfFailure.
// GetFunctionType on an entry without storage, for example, raises inside and ends as that code.
int32_t TzvBaseSqlFunction::Guarded(const std::function<void()>& aWork) noexcept {
  try {
    aWork();
    return 0;
  } catch (...) {
    return zvUdfFailure;
  }
}

// Reports success without touching the argument, so a caller must set it beforehand or use a class
// that overrides this.
int32_t TzvBaseSqlFunction::GetReturnTypeType(TzvSqlReturnTypeType&) {
  return 0;
}

int32_t TzvBaseSqlFunction::GetDescription(TzvString& aValue) {
  return Guarded([&] { aValue = FDescription; });
}

int32_t TzvBaseSqlFunction::GetExample(TzvString& aValue) {
  return Guarded([&] { aValue = FExample; });
}

int32_t TzvBaseSqlFunction::GetSource(TzvString& aValue) {
  return Guarded([&] { aValue = FSource; });
}

int32_t TzvBaseSqlFunction::GetImplementationDetail(TzvString& aValue) {
  return Guarded([&] { aValue = fImplementationDetail; });
}

int32_t TzvBaseSqlFunction::GetFunctionName(TzvString& aValue) {
  return Guarded([&] { aValue = FFunctionName; });
}

int32_t TzvBaseSqlFunction::GetSyntax(TzvString& aValue) {
  return Guarded([&] { aValue = FSyntax; });
}

int32_t TzvBaseSqlFunction::GetFunctionType(int32_t& aValue) {
  return Guarded([&] {
    if (FStorage == nullptr) throw EAssertionFailed(u"Function entry without storage");
    aValue = static_cast<int32_t>(FStorage->FunctionType());
  });
}

// Like GetReturnTypeType, leaves the caller's variable as it was.
int32_t TzvBaseSqlFunction::GetArgCount(int32_t&) {
  return 0;
}

int32_t TzvBaseSqlFunction::GetValue(IzvInterface*, IzvInterface*, TzvVariant& aResult) {
  return Guarded([&] { aResult = TzvVariant(); });
}

// ---------------------------------------------------------------------------------------------------------------
// TzvBaseSqlFunctionResolver

TzvBaseSqlFunctionResolver::TzvBaseSqlFunctionResolver(TzvComponent* aOwner) : TzvComponent(aOwner) {}

TzvBaseSqlFunctionResolver::~TzvBaseSqlFunctionResolver() {
  if (fServerEngine != nullptr) UnlinkComponent(fServerEngine);
}

void TzvBaseSqlFunctionResolver::Free() {
  // The exchange lets just the first call through; a second one, even from another thread, returns
  // without dropping a reference twice.
  if (fFreeing.exchange(true)) return;
  AddReference();
  // Both references are dropped when the scope ends, also if leaving the hubs or BeforeFreeing
  // raises. The object is destroyed here only if nobody else holds a reference; otherwise the last
  // holder's release does it. The destructor is noexcept(false) because that release may run
  // Destroy.
  struct TDrop {
    TzvBaseSqlFunctionResolver* Self;
    ~TDrop() noexcept(false) {
      Self->ReleaseReference(); // the walk's reference
      Self->ReleaseReference(); // the owner's
    }
  } drop{this};
  RemoveFromHubs();
  BeforeFreeing();
}

void TzvBaseSqlFunctionResolver::HandleNotification(TzvComponent* aSender, TzvNotifyOp aNotifyOp, void* aData) {
  // The engine is going away by itself, so the pointer is just forgotten; the destructor then has
  // nothing to unlink.
  if (aNotifyOp == zvnoUnlink && aSender != nullptr && aSender == fServerEngine) fServerEngine = nullptr;
  TzvComponent::HandleNotification(aSender, aNotifyOp, aData);
}

bool TzvBaseSqlFunctionResolver::TryAddReference() noexcept {
  // Adds a reference only while the count is above zero, so an object whose last reference is gone
  // is not brought back. A failed exchange reloads count, and the loop tests it again.
  int32_t count = fRefs.load(std::memory_order_relaxed);
  while (count > 0)
    if (fRefs.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return true;
  return false;
}

void TzvBaseSqlFunctionResolver::ReleaseReference() {
  // fetch_sub gives the count before the subtraction, so 1 means that this was the last reference.
  if (fRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy();
}

void TzvBaseSqlFunctionResolver::SetGlobalResolver(bool aValue) {
  // Setting the same value again is ignored, which keeps the resolver from being added to the
  // server-wide hub twice.
  if (aValue == fGlobalResolver) return;
  fGlobalResolver = aValue;
  if (aValue)
    sServerFunctionsHub()->AddResolver(this);
  else
    sServerFunctionsHub()->RemoveResolver(this);
}

void TzvBaseSqlFunctionResolver::SetServerEngine(TzvComponent* aEngine) {
  if (aEngine == fServerEngine) return;
  // The old engine is unlinked before the new one is linked, so at most one engine is linked
  // through this field.
  if (fServerEngine != nullptr) UnlinkComponent(fServerEngine);
  fServerEngine = aEngine;
  if (aEngine != nullptr) LinkComponent(aEngine);
}

TzvSqlAbstractFunc* TzvBaseSqlFunctionResolver::LookupFunction(const TzvString&, TzvSqlNode*,
                                                               TzvBaseSqlFunctionResolver*& aStorage) {
  // The base class knows no functions. Overrides keep the same contract: aStorage is null whenever
  // nothing is found.
  aStorage = nullptr;
  return nullptr;
}

void TzvBaseSqlFunctionResolver::SaveToStorage(TzvSqlDatabaseProxy*) {}

void TzvBaseSqlFunctionResolver::LoadFromStorage(TzvSqlDatabaseProxy*) {}

void TzvBaseSqlFunctionResolver::LoadAllFunctions(TzvSqlDatabaseProxy*) {}

TzvSqlRootNode* TzvBaseSqlFunctionResolver::LoadProcedure(TzvSqlDatabaseProxy*, const TzvString&, bool, TzvSqlNode*) {
  return nullptr;
}

void TzvBaseSqlFunctionResolver::IterateFunctions(const TzvBaseSqlFunctionIterator&) {}

TzvString TzvBaseSqlFunctionResolver::SqlName() const {
  if (!fSqlName.empty()) return fSqlName;
  // Without an explicit name, the storage text loses its extension but keeps its folder.
  // "lib/math.dll" has its last dot at 8 and its last slash at 3, and gives "lib/math". In "a.b/c"
  // the dot at 1 lies before the slash at 3, so it belongs to the folder and the text stays whole.
  const size_t dot = FStorageInfo.find_last_of(u'.');
  const size_t slash = FStorageInfo.find_last_of(u"/\\");
  if (dot == TzvString::npos || (slash != TzvString::npos && dot < slash)) return FStorageInfo;
  return FStorageInfo.substr(0, dot);
}

int32_t TzvBaseSqlFunctionResolver::HubCount() {
  std::lock_guard<std::recursive_mutex> guard(fHubsLock);
  return static_cast<int32_t>(fHubs.size());
}

void TzvBaseSqlFunctionResolver::RemoveFromHubs() {
  // Leaving a hub may drop the reference the hub held; this one keeps the object alive until the
  // loop has ended.
  AddReference();
  struct TDrop {
    TzvBaseSqlFunctionResolver* Self;
    ~TDrop() noexcept(false) { Self->ReleaseReference(); }
  } drop{this};
  // Copied under the own lock and released before any hub's lock: hub locks come first everywhere.
  std::vector<TzvBaseResolverHub*> hubs;
  {
    // A hub whose count has already reached zero is skipped. The others are held by a reference,
    // so they stay valid after this lock is released.
    std::lock_guard<std::recursive_mutex> guard(fHubsLock);
    for (TzvBaseResolverHub* hub : fHubs)
      if (hub->TryAddReference()) hubs.push_back(hub);
  }
  // Hubs are left in the reverse of their order in the list, and each hub's reference is given
  // back right after its removal.
  for (auto it = hubs.rbegin(); it != hubs.rend(); ++it) {
    int32_t count = 0;
    (*it)->RemoveListed(this, count);
    (*it)->ReleaseReference();
  }
}

// ---------------------------------------------------------------------------------------------------------------
// TzvMultiFunctionResolver

TzvMultiFunctionResolver::TzvMultiFunctionResolver(TzvComponent* aOwner) : TzvBaseFunctionStorage(aOwner) {
  fShowUI = true;
}

TzvMultiFunctionResolver::~TzvMultiFunctionResolver() = default;

// The caller must hold fListLock. The result is the key's position if it is listed, else the place
// where it belongs: with ABS and LEN listed, COS gives 1 and ZERO gives 2, the list's size.
// Callers therefore test the bound first and then compare the key.
size_t TzvMultiFunctionResolver::LowerBound(const TzvString& aKey) const {
  const auto it = std::lower_bound(fFunctionList.begin(), fFunctionList.end(), aKey,
                                   [](const auto& aItem, const TzvString& aK) { return aItem.first < aK; });
  return static_cast<size_t>(it - fFunctionList.begin());
}

TzvSqlAbstractFunc* TzvMultiFunctionResolver::LookupFunction(const TzvString& aFuncName, TzvSqlNode*,
                                                             TzvBaseSqlFunctionResolver*& aStorage) {
  aStorage = nullptr;
  const TzvString key = zvFunctionKey(aFuncName);
  // Held until the return, so DeleteFunction, which needs the lock exclusively, cannot remove the
  // entry between the search and _AddRef.
  std::shared_lock<std::shared_mutex> guard(fListLock);
  const size_t index = LowerBound(key);
  if (index == fFunctionList.size() || fFunctionList[index].first != key) return nullptr;
  TzvBaseSqlFunction* entry = fFunctionList[index].second.Get();
  // A disabled entry looks like an unknown name to new callers. Callers that already hold the node
  // are not affected by this test.
  if (!entry->Enabled() || entry->SqlFunction() == nullptr) return nullptr;
  // The caller's reference, given back with TzvSqlAbstractFunc::Release.
  entry->_AddRef();
  aStorage = this;
  return entry->SqlFunction();
}

void TzvMultiFunctionResolver::IterateFunctions(const TzvBaseSqlFunctionIterator& anIterator) {
  // The entries are copied with references and the lock is released before the callback runs. A
  // callback may thus add or delete functions, which would block on the list's lock if it were
  // still held here.
  std::vector<TzvRef<TzvBaseSqlFunction>> entries;
  {
    std::shared_lock<std::shared_mutex> guard(fListLock);
    for (const auto& item : fFunctionList)
      entries.push_back(item.second);
  }
  for (const auto& entry : entries)
    anIterator(entry.Get());
}

// An existing name wins: the listed entry is returned unchanged, and the overwrite and store flags
// are ignored. The offered node is taken over in either case, as it goes into a new entry or is
// freed, unless it is the very node already listed. The returned pointer carries no reference of
// its own.
TzvBaseSqlFunction* TzvMultiFunctionResolver::AddFunction(TzvSqlDatabaseProxy*, const TzvString& aFuncName, bool, bool,
                                                          TzvSqlAbstractFunc* aNewFunc, TzvSqlFunctionType,
                                                          const TzvString& aExample, const TzvString& aSyntax,
                                                          const TzvString& aReference, const TzvString&,
                                                          const TzvString& aDescription) {
  const TzvString key = zvFunctionKey(aFuncName);
  TzvBaseSqlFunction* listed = nullptr;
  {
    std::unique_lock<std::shared_mutex> guard(fListLock);
    const size_t index = LowerBound(key);
    if (index < fFunctionList.size() && fFunctionList[index].first == key) {
      listed = fFunctionList[index].second.Get();
    } else {
      TzvRef<TzvBaseSqlFunction> entry =
          zvNew<TzvBaseSqlFunction>(this, aNewFunc, aExample, aSyntax, aReference, aDescription, aFuncName);
      // Inserting at the lower bound keeps the list sorted, which the binary search relies on.
      fFunctionList.emplace(fFunctionList.begin() + static_cast<std::ptrdiff_t>(index), key, entry);
      return entry.Get();
    }
  }
  // The offered node is not registered: it is ours to free.
  if (aNewFunc != nullptr && aNewFunc != listed->SqlFunction()) aNewFunc->Free();
  return listed;
}

void TzvMultiFunctionResolver::DeleteFunction(TzvSqlDatabaseProxy* aDatabase, const TzvString& aFuncName) {
  const TzvString key = zvFunctionKey(aFuncName);
  // Takes the entry out of the list so that its reference is dropped after the list lock is
  // released; the entry's destructor, and the freeing of its node, then never run under that lock.
  TzvRef<TzvBaseSqlFunction> removed;
  {
    std::unique_lock<std::shared_mutex> guard(fListLock);
    const size_t index = LowerBound(key);
    if (index == fFunctionList.size() || fFunctionList[index].first != key)
      throw EzvInternalSQLException(zvFormat(u"Function %s does not exist", {aFuncName}));
    removed = std::move(fFunctionList[index].second);
    fFunctionList.erase(fFunctionList.begin() + static_cast<std::ptrdiff_t>(index));
  }
  removed = nullptr; // the list's reference; bound callers keep theirs until they release
  if (aDatabase != nullptr && aDatabase->PsmDictionary() != nullptr) {
    TzvSqlPSMDictionary* dictionary = aDatabase->PsmDictionary();
    // Taken after the list lock has been given up, so the two are not held together here.
    dictionary->Lock();
    struct TUnlock {
      TzvSqlPSMDictionary* D;
      ~TUnlock() { D->Unlock(); }
    } unlock{dictionary};
    // The function need not have a stored copy. Asking and dropping happen under one lock, so the
    // answer still holds when the drop runs.
    if (dictionary->FunctionExists(aFuncName)) dictionary->FunctionDrop(aFuncName);
  }
}

void TzvMultiFunctionResolver::EnableAll() {
  // A shared lock is enough to keep the entries in place: the list itself does not change, only
  // the flags inside the entries.
  std::shared_lock<std::shared_mutex> guard(fListLock);
  for (const auto& item : fFunctionList)
    item.second->SetEnabled(true);
}

void TzvMultiFunctionResolver::DisableAll() {
  std::shared_lock<std::shared_mutex> guard(fListLock);
  for (const auto& item : fFunctionList)
    item.second->SetEnabled(false);
}

// Gives one "name=1" or "name=0" line per entry, with the name as it was registered and not the
// upper-case key. SetEnabledMap reads the same form.
void TzvMultiFunctionResolver::GetEnabledMap(TzvStringList& aList) {
  aList.Clear();
  std::shared_lock<std::shared_mutex> guard(fListLock);
  for (const auto& item : fFunctionList)
    aList.Add(item.second->FunctionName() + (item.second->Enabled() ? u"=1" : u"=0"));
}

// Sets the state of the whole list, not just of the names given: an entry whose value is anything
// but "1" is disabled.
void TzvMultiFunctionResolver::SetEnabledMap(const TzvStringList& aList) {
  std::shared_lock<std::shared_mutex> guard(fListLock);
  for (const auto& item : fFunctionList)
    item.second->SetEnabled(aList.Values(item.second->FunctionName()) == u"1");
}

// Unlike LookupFunction, this finds disabled entries too, and it returns a counted reference that
// stays valid after the entry is deleted from the list.
TzvRef<TzvBaseSqlFunction> TzvMultiFunctionResolver::FindEntry(const TzvString& aFuncName) {
  const TzvString key = zvFunctionKey(aFuncName);
  std::shared_lock<std::shared_mutex> guard(fListLock);
  const size_t index = LowerBound(key);
  if (index == fFunctionList.size() || fFunctionList[index].first != key) return nullptr;
  return fFunctionList[index].second;
}

int32_t TzvMultiFunctionResolver::FunctionCount() {
  std::shared_lock<std::shared_mutex> guard(fListLock);
  return static_cast<int32_t>(fFunctionList.size());
}

// ---------------------------------------------------------------------------------------------------------------
// TzvInternalSqlFunctionResolver

TzvInternalSqlFunctionResolver::TzvInternalSqlFunctionResolver(TzvComponent* aOwner)
    : TzvMultiFunctionResolver(aOwner) {
  FStorageInfo = u"Zorvane Core";
  fSqlName = u"InternalStorage";
  SetDisplayName(u"(Internal)");
  fCanRemove = false;
}

TzvInternalSqlFunctionResolver::TzvInternalFunctionAdder TzvInternalSqlFunctionResolver::GetInternalFunctionAdder() {
  // The returned callable holds a plain pointer to this resolver and must not be used after the
  // resolver is gone. The same goes for the deleter below.
  return [this](TzvSqlDatabaseProxy* aDatabase, const TzvString& aFuncName, TzvSqlAbstractFunc* aNewFunc) {
    return AddInternalFunction(aDatabase, aFuncName, aNewFunc);
  };
}

TzvInternalSqlFunctionResolver::TzvInternalFunctionDeleter
TzvInternalSqlFunctionResolver::GetInternalFunctionDeleter() {
  return [this](TzvSqlDatabaseProxy* aDatabase, const TzvString& aFuncName) {
    DeleteInternalFunction(aDatabase, aFuncName);
  };
}

TzvBaseSqlFunction* TzvInternalSqlFunctionResolver::AddInternalFunction(TzvSqlDatabaseProxy* aDatabase,
                                                                        const TzvString& aFuncName,
                                                                        TzvSqlAbstractFunc* aNewFunc) {
  TzvBaseSqlFunction* entry =
      AddFunction(aDatabase, aFuncName, false, false, aNewFunc, TzvSqlFunctionType::zvsft_Internal, {}, {}, {}, {}, {});
  // Also applies to an entry that was there before, so adding a disabled function again switches
  // the old entry back on.
  if (entry != nullptr) entry->SetEnabled(true);
  return entry;
}

void TzvInternalSqlFunctionResolver::DeleteInternalFunction(TzvSqlDatabaseProxy* aDatabase,
                                                            const TzvString& aFuncName) {
  DeleteFunction(aDatabase, aFuncName);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvStoredProcsResolver

namespace {

// A dictionary, locked while the guard lives.
class TzvDictionaryLock {
public:
  explicit TzvDictionaryLock(TzvSqlPSMDictionary* aDictionary) : fDictionary(aDictionary) {
    // Raised before Lock, and a constructor that throws gets no destructor call, so there is no
    // Unlock without its Lock.
    if (fDictionary == nullptr) throw EzvInternalSQLException(u"No stored-module dictionary for this database");
    fDictionary->Lock();
  }
  ~TzvDictionaryLock() { fDictionary->Unlock(); }
  TzvDictionaryLock(const TzvDictionaryLock&) = delete;
  TzvDictionaryLock& operator=(const TzvDictionaryLock&) = delete;
  TzvSqlPSMDictionary* operator->() const noexcept { return fDictionary; }

private:
  TzvSqlPSMDictionary* fDictionary = nullptr;
};

// Reads the tree of one stored module; the load stream is given back on every path.
TzvSqlNode* zvReadStoredTree(TzvSqlPSMDictionary* aDictionary, TzvMemoryStream* aStream, TzvSqlNode* aOwner,
                             void (TzvSqlPSMDictionary::*aLoadEnd)(TzvMemoryStream*)) {
  // Declared before the reader and so destroyed after it: the stream is given back only when
  // nothing reads from it any more.
  struct TEnd {
    TzvSqlPSMDictionary* D;
    TzvMemoryStream* S;
    void (TzvSqlPSMDictionary::*End)(TzvMemoryStream*);
    ~TEnd() { (D->*End)(S); }
  } end{aDictionary, aStream, aLoadEnd};
  TzvSqlPSMReader reader(*aStream);
  return reader.ReadNode(aOwner);
}

// The run time's invalid-cast error for a stored tree of the wrong class (the tree is freed).
[[noreturn]] void zvRaiseInvalidStoredClass(TzvSqlNode* aNode) {
  aNode->Free();
  throw EInvalidCast(u"Invalid class typecast");
}

// Writes aNode through a begin/end pair: the end call runs also when writing failed.
template <class Begin, class End> void zvStoreTree(TzvSqlNode* aNode, Begin aBegin, End aEnd) {
  TzvMemoryStream* stream = aBegin();
  try {
    TzvSqlPSMWriter writer(*stream);
    writer.WriteNode(*aNode);
  } catch (...) {
    aEnd(stream);
    throw;
  }
  // Stands outside the try block, so an end call that raises is not followed by a second one for
  // the same stream.
  aEnd(stream);
}

} // namespace

TzvStoredProcsResolver::TzvStoredProcsResolver(TzvComponent* aOwner) : TzvBaseFunctionStorage(aOwner) {
  FStorageInfo = u"Stored Procedure Storage";
  fSqlName = u"StoredProcs";
  SetDisplayName(u"StoredProcs");
  fCanRemove = false;
}

// The database's own dictionary comes first. The resolver's own one stands in only for no database
// or for the resolver's database; any other database without a dictionary gives null, so its
// routines are not looked up or stored in the wrong place.
TzvSqlPSMDictionary* TzvStoredProcsResolver::DictionaryOf(TzvSqlDatabaseProxy* aDatabase) const {
  if (aDatabase != nullptr && aDatabase->PsmDictionary() != nullptr) return aDatabase->PsmDictionary();
  return aDatabase == nullptr || aDatabase == FDatabase ? fDictionary : nullptr;
}

TzvSqlAbstractFunc* TzvStoredProcsResolver::LookupFunction(const TzvString& aFuncName, TzvSqlNode* aParent,
                                                           TzvBaseSqlFunctionResolver*& aStorage) {
  aStorage = nullptr;
  // Each look-up builds a new tree under aParent, so the caller gets a node of its own and not a
  // shared one. The quiet flag turns a missing routine into null.
  TzvSqlRootNode* node = LoadProcedure(FDatabase, aFuncName, true, aParent);
  if (node == nullptr) return nullptr;
  aStorage = this;
  auto* func = dynamic_cast<TzvSqlAbstractFunc*>(node);
  // The second test is needed because a procedure's node is also an abstract function and would
  // pass the first cast.
  if (func == nullptr || dynamic_cast<TzvSqlCREATEPROC*>(node) != nullptr) {
    // A procedure shadows a function of its name; the binding refuses it.
    node->Free();
    throw EzvInternalSQLException(u"Stored procedures can not be called this way");
  }
  return func;
}

// Procedures are searched before functions, so a procedure hides a function of the same name.
// aQuiet silences only the "not found" cases; a stored tree of the wrong class raises either way.
TzvSqlRootNode* TzvStoredProcsResolver::LoadProcedure(TzvSqlDatabaseProxy* aDatabase, const TzvString& aProcName,
                                                      bool aQuiet, TzvSqlNode* aOwner) {
  // Tested ahead of the guard, which raises on a null dictionary and would break the promise to
  // quiet callers.
  if (DictionaryOf(aDatabase) == nullptr) {
    if (aQuiet) return nullptr;
    throw EzvInternalSQLException(zvFormat(u"A stored procedure with the name %s does not exist", {aProcName}));
  }
  // Another session may drop and make the routine again at any moment: "not found" is learnt from the read itself
  // (one step under the records' lock), never from a look-up before it.
  TzvDictionaryLock dictionary(DictionaryOf(aDatabase));
  if (TzvMemoryStream* stream = dictionary->ProcedureTryLoadBegin(aProcName)) {
    TzvSqlNode* node =
        zvReadStoredTree(dictionary.operator->(), stream, aOwner, &TzvSqlPSMDictionary::ProcedureLoadEnd);
    // A procedure is a routine node too; a function stored as a procedure is not.
    if (!node->IsRootNode() ||
        (dynamic_cast<TzvSqlAbstractFunc*>(node) != nullptr && dynamic_cast<TzvSqlCREATEPROC*>(node) == nullptr))
      zvRaiseInvalidStoredClass(node);
    return static_cast<TzvSqlRootNode*>(node);
  }
  // Still under the lock taken before the procedure search, so both searches belong to one locked
  // step.
  if (TzvMemoryStream* stream = dictionary->FunctionTryLoadBegin(aProcName)) {
    TzvSqlNode* node = zvReadStoredTree(dictionary.operator->(), stream, aOwner, &TzvSqlPSMDictionary::FunctionLoadEnd);
    auto* func = dynamic_cast<TzvSqlAbstractFunc*>(node);
    if (func == nullptr) zvRaiseInvalidStoredClass(node);
    return func;
  }
  if (aQuiet) return nullptr;
  throw EzvInternalSQLException(zvFormat(u"A stored procedure with the name %s does not exist", {aProcName}));
}

TzvBaseSqlFunction* TzvStoredProcsResolver::AddFunction(TzvSqlDatabaseProxy* aDatabase, const TzvString& aFuncName,
                                                        bool aCanOverwrite, bool aStore, TzvSqlAbstractFunc* aNewFunc,
                                                        TzvSqlFunctionType, const TzvString&, const TzvString&,
                                                        const TzvString&, const TzvString& aSource,
                                                        const TzvString& aDescription) {
  // Without aStore nothing happens at all. The result is always null because this storage has no
  // entries, and unlike the multi-function resolver it does not free aNewFunc here.
  if (aStore) StoreGlobalFunction(aDatabase, aFuncName, aCanOverwrite, aNewFunc, aSource, aDescription);
  return nullptr;
}

void TzvStoredProcsResolver::DeleteFunction(TzvSqlDatabaseProxy* aDatabase, const TzvString& aFuncName) {
  // No database means nothing to do, whereas DeleteProcedure and DeleteTrigger then turn to the
  // resolver's own dictionary.
  if (aDatabase == nullptr) return;
  TzvDictionaryLock dictionary(DictionaryOf(aDatabase));
  dictionary->FunctionDrop(aFuncName);
}

void TzvStoredProcsResolver::StoreGlobalFunction(TzvSqlDatabaseProxy* aDatabase, const TzvString& aFuncName,
                                                 bool aCanOverwrite, TzvSqlNode* aNode, const TzvString& aSource,
                                                 const TzvString& aDescription) {
  // A null node fails this cast too, so nothing is begun in the dictionary before the node is
  // known to be a function.
  if (dynamic_cast<TzvSqlAbstractFunc*>(aNode) == nullptr) throw EInvalidCast(u"Invalid class typecast");
  TzvSqlPSMDictionary* dictionary = DictionaryOf(aDatabase);
  if (dictionary == nullptr) throw EzvInternalSQLException(u"No stored-module dictionary for this database");
  zvStoreTree(
      aNode, [&] { return dictionary->FunctionAddBegin(aFuncName, aCanOverwrite); },
      [&](TzvMemoryStream* aStream) {
        dictionary->FunctionAddEnd(aFuncName, aDescription, aSource, aStream, aCanOverwrite);
      });
}

// The node's class is not checked here; LoadProcedure refuses a wrong one when it reads the tree
// back. aNode must not be null, since zvStoreTree dereferences it.
void TzvStoredProcsResolver::StoreProcedure(TzvSqlDatabaseProxy* aDatabase, const TzvString& aProcName,
                                            bool aCanOverwrite, TzvSqlNode* aNode, const TzvString& aSource,
                                            const TzvString& aDescription) {
  TzvSqlPSMDictionary* dictionary = DictionaryOf(aDatabase);
  if (dictionary == nullptr) throw EzvInternalSQLException(u"No stored-module dictionary for this database");
  zvStoreTree(
      aNode, [&] { return dictionary->ProcedureAddBegin(aProcName, aCanOverwrite); },
      [&](TzvMemoryStream* aStream) {
        dictionary->ProcedureAddEnd(aProcName, aDescription, aSource, aStream, aCanOverwrite);
      });
}

void TzvStoredProcsResolver::StoreTrigger(TzvSqlDatabaseProxy* aDatabase, const TzvString& aTriggerName,
                                          bool aCanOverwrite, TzvSqlNode* aNode, const TzvString& aSource,
                                          const TzvString& aDescription, const TzvString& aTargetTableName) {
  // Held over the whole sequence of begin, write and end, and released only after the end call.
  TzvDictionaryLock dictionary(DictionaryOf(aDatabase));
  TzvSqlPSMDictionary* d = dictionary.operator->();
  zvStoreTree(
      aNode, [&] { return d->TriggerAddBegin(aTriggerName, aCanOverwrite); },
      [&](TzvMemoryStream* aStream) {
        d->TriggerAddEnd(aTriggerName, aTargetTableName, aDescription, aSource, aStream, aCanOverwrite);
      });
}

void TzvStoredProcsResolver::DeleteProcedure(TzvSqlDatabaseProxy* aDatabase, const TzvString& aProcName) {
  // A null dictionary raises in the guard. DROP ROUTINE comes here with its own guard on the same
  // dictionary still in scope.
  TzvDictionaryLock dictionary(DictionaryOf(aDatabase));
  dictionary->ProcedureDrop(aProcName);
}

void TzvStoredProcsResolver::DeleteTrigger(TzvSqlDatabaseProxy* aDatabase, const TzvString& aTriggerName) {
  TzvDictionaryLock dictionary(DictionaryOf(aDatabase));
  dictionary->TriggerDrop(aTriggerName);
}

/*
 * Sets up the users table with its nested passwords and access rights, and answers from them what
 * a user may do with a table and which table passwords apply. A container opens three cursors on
 * the system database; only one constructed as first builds the shared dictionary and creates or
 * upgrades the table, so the others need that done before. Lookups share these cursors: they set a
 * range from a key record, read, and reset the range. Keys are random bytes wrapped under a
 * password or another key, and an unwrap that raises yields an empty value. Token containers stand
 * apart and carry one user's name, password and tokens through a stream.
 */
#include "zvsrSecurityMonitor.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "zvllCipherUtils.h"
#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllException.h"
#include "zvllNames.h"
#include "zvsrPasswordKeyWrap.h"
#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdDatabase.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdRefIntegrityDescriptor.h"
#include "zvsdRestructureDescriptors.h"
#include "zvsdStatement.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsdTableDescriptor.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerDatabase.h"
#include "zvsrSystemStorage.h"

namespace {

constexpr uint32_t cSecurityTimeout = 10000;
// Reaches only the general CursorOpen call; the server's internal open takes no filter timeout.
constexpr uint32_t cSecurityFilterTimeout = 500;

// Serialises building and freeing of the dictionary. Readers load the pointer without this lock,
// which is why the pointer is atomic.
std::mutex gUsersDictionaryLock;
std::atomic<TzvDataDictionary*> gUsersDictionary{nullptr};

// Indexed by the ordinal of TzvSecurityToken, so the order must follow the enum. The names
// themselves are written to streams by SaveToWriter; renaming one makes older streams lose that
// token on reading.
const char16_t* const cSecurityTokenNames[zvSecurityTokenCount] = {u"stAdmin", u"stRead", u"stWrite"};

// ---- the layout ----

// Variable records on the heap with the default record compression; the default BLOB storage.
void SecurityUseVariableRecords(TzvBaseTableDescriptor* aTable) {
  auto* record =
      static_cast<TzvHeapRecordDescriptor*>(aTable->AddRecordDescriptor(&TzvHeapRecordDescriptor::zvClassInfo));
  record->SetRecordEngine(u"Variable");
  record->AddRecordCompressionDescriptor();
}

// Text keys ignore case, so a lookup by user, alias or table name finds the record whatever the
// case it was stored in.
void SecurityAddTextKey(TzvCompKeyDescriptor* aKey, int32_t aField) {
  auto* field = static_cast<TzvTextKeyFieldDescriptor*>(aKey->Add(aField, &TzvTextKeyFieldDescriptor::zvClassInfo));
  field->SetIgnoreCase(true);
}

// The four indices of a nested users table: fields 1 UserID, 2 AliasName, 3 TableName.
void SecurityAddNestedIndices(TzvBaseTableDescriptor* aTable, bool aAllowDups) {
  // A nested table can come without an indices descriptor, so one is added before the first index.
  TzvMainIndicesDescriptor* indices = aTable->IndicesDescriptor();
  if (indices == nullptr) indices = aTable->AddIndicesDescriptor();
  struct TOrder {
    const char16_t* Name;
    int32_t Fields[3];
  };
  // The same three fields in four orders, so that a range over the leading fields can start from
  // the user, the alias or the table. Both nested tables are indexed with the zvtpf numbers, which
  // therefore have to fit the access rights table too.
  static const TOrder cOrders[] = {
      {u"byUserAliasTable", {zvtpfUserID, zvtpfAliasName, zvtpfTableName}},
      {u"byUserTableAlias", {zvtpfUserID, zvtpfTableName, zvtpfAliasName}},
      {u"byAliasTableUser", {zvtpfAliasName, zvtpfTableName, zvtpfUserID}},
      {u"byTableAliasUser", {zvtpfTableName, zvtpfAliasName, zvtpfUserID}},
  };
  int32_t first = -1;
  for (const TOrder& order : cOrders) {
    TzvIndexDescriptor* index = indices->AddIndex(order.Name, 0, aAllowDups);
    // Taken from the count rather than assumed to be 0, so that byUserAliasTable becomes the
    // default even if the descriptor already held an index.
    if (first < 0) first = indices->IndexCount() - 1;
    auto* key = static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
    for (int32_t f : order.Fields) {
      if (f == zvtpfUserID)
        key->Add(f);
      else
        SecurityAddTextKey(key, f);
    }
  }
  indices->SetDefaultIndex(first);
}

// Adds fields 0 to 3 of both nested tables. Their order is fixed by the field number constants and
// by the shared index builder; fields of one table alone are added after these.
void SecurityAddNestedKeyFields(TzvBaseTableDescriptor* aTable) {
  TzvFieldsDescriptor* fields = aTable->FieldsDescriptor();
  fields->AddField(u"RecRev", TzvString(), TzvFieldType::zvtRecRev, 0, 0, false);
  fields->AddField(u"UserID", TzvString(), TzvFieldType::zvtGuid, 0, 0, true);
  fields->AddField(u"AliasName", TzvString(), TzvFieldType::zvtWideString, 128, 0, false);
  fields->AddField(u"TableName", TzvString(), TzvFieldType::zvtWideString, 128, 0, false);
}

// Returns a dictionary the caller owns. The order of the AddField calls gives the field numbers
// the zvuf constants stand for, so a new field belongs at the end. If any step raises, the
// half-built dictionary is freed and the exception goes on.
TzvDataDictionary* SecurityBuildUsersDictionary() {
  auto* dict = new TzvServerDataDict;
  try {
    SecurityUseVariableRecords(dict);
    TzvFieldsDescriptor* fields = dict->FieldsDescriptor();
    fields->AddField(u"RecRev", TzvString(), TzvFieldType::zvtRecRev, 0, 0, false);
    TzvFieldDescriptor* userID = fields->AddField(u"UserID", TzvString(), TzvFieldType::zvtGuid, 0, 0, true);
    auto* guidDefault = static_cast<TzvBaseDefaultValueDescriptor*>(
        userID->AddDefaultValue(&TzvAutoGuidDefaultValueDescriptor::zvClassInfo));
    guidDefault->SetApplyAt(zvApplyAtBoth);
    fields->AddField(u"UserName", TzvString(), TzvFieldType::zvtWideString, 128, 0, true);
    fields->AddField(u"UserUserKey", TzvString(), TzvFieldType::zvtBlob, 0, 0, false);
    fields->AddField(u"AdminUserKey", TzvString(), TzvFieldType::zvtBlob, 0, 0, false);
    fields->AddField(u"UserAdminKey", TzvString(), TzvFieldType::zvtBlob, 0, 0, false);
    fields->AddField(u"Disabled", TzvString(), TzvFieldType::zvtBoolean, 0, 0, false);
    fields->AddField(u"ReadAccess", TzvString(), TzvFieldType::zvtBoolean, 0, 0, false);
    fields->AddField(u"WriteAccess", TzvString(), TzvFieldType::zvtBoolean, 0, 0, false);

    TzvMainIndicesDescriptor* indices = dict->IndicesDescriptor();
    TzvIndexDescriptor* byUserID = indices->AddIndex(u"byUserID", 0, TzvIndexDups::idNone);
    static_cast<TzvCompKeyDescriptor*>(byUserID->KeyDescriptor())->Add(zvufUserID);
    // Unique and without regard to case: with a user "Anna" stored, a second user "ANNA" is
    // refused as a duplicate.
    TzvIndexDescriptor* byUserName = indices->AddIndex(u"byUserName", 0, TzvIndexDups::idNone);
    SecurityAddTextKey(static_cast<TzvCompKeyDescriptor*>(byUserName->KeyDescriptor()), zvufUserName);
    // byUserName was added last, so count minus one is its position; an index added between these
    // lines would become the default instead.
    indices->SetDefaultIndex(indices->IndexCount() - 1);

    TzvNestedTableDescriptor* passwords = dict->TablesDescriptor()->AddTable(u"TablePasswords");
    SecurityUseVariableRecords(passwords);
    SecurityAddNestedKeyFields(passwords);
    passwords->FieldsDescriptor()->AddField(u"TablePassword", TzvString(), TzvFieldType::zvtBlob, 0, 0, true);
    // Duplicates are allowed, so one user can have several passwords for the same alias and table;
    // BuildPasswords therefore reads its ranges to the end.
    SecurityAddNestedIndices(passwords, true);

    TzvNestedTableDescriptor* rights = dict->TablesDescriptor()->AddTable(u"TableAccessRights");
    SecurityUseVariableRecords(rights);
    SecurityAddNestedKeyFields(rights);
    rights->FieldsDescriptor()->AddField(u"ReadAccess", TzvString(), TzvFieldType::zvtBoolean, 0, 0, false);
    rights->FieldsDescriptor()->AddField(u"WriteAccess", TzvString(), TzvFieldType::zvtBoolean, 0, 0, false);
    rights->FieldsDescriptor()->AddField(u"AdminAccess", TzvString(), TzvFieldType::zvtBoolean, 0, 0, false);
    // No duplicates: a user has at most one rights record per alias and table, which is why
    // scacLookupRights reads a single record.
    SecurityAddNestedIndices(rights, false);

    // Removing a user removes its table passwords and access rights.
    TzvRefIntegrityDescriptor* ri = EnsureRefIntegrityDescriptor(dict);
    for (const char16_t* nested : {u"TablePasswords", u"TableAccessRights"}) {
      TzvReferenceDescriptor* ref = ri->AddReference(nullptr, &TzvRelativeTargetCursorDescriptor::zvClassInfo);
      // The path is relative to the users table, for example ".:TablePasswords" for the nested
      // table of that name.
      static_cast<TzvRelativeTargetCursorDescriptor*>(ref->TargetCursor())->SetTableName(TzvString(u".:") + nested);
      // The only source is the UserID, so the index has to begin with that field; the range then
      // covers all records of the removed user, whatever their alias and table.
      ref->SetTargetIndex(u"byUserAliasTable");
      static_cast<TzvFieldSourceDescriptor*>(ref->AddSource(&TzvFieldSourceDescriptor::zvClassInfo))
          ->SetFieldNumber(zvufUserID);
      ref->AddAction(&TzvCascadeDeleteActionDescriptor::zvClassInfo);
    }
    // Checked before it is made read-only and published, because one instance then serves all
    // containers. A failed check raises and frees the dictionary below.
    dict->CheckValid(true);
    dict->MakeReadOnly();
  } catch (...) {
    dict->Free();
    throw;
  }
  return dict;
}

// ---- record helpers ----

struct TzvSecurityRecord {
  // Has to outlive this record, since the destructor gives the buffer back through it.
  TzvAbstractCursor* Cursor;
  PzvRecordBuffer Buffer;
  explicit TzvSecurityRecord(TzvAbstractCursor* aCursor) : Cursor(aCursor), Buffer(aCursor->RecordBufferAlloc()) {}
  ~TzvSecurityRecord() { Cursor->RecordBufferFree(Buffer); }
  // Not copyable: two owners would free the same buffer twice.
  TzvSecurityRecord(const TzvSecurityRecord&) = delete;
  TzvSecurityRecord& operator=(const TzvSecurityRecord&) = delete;

  void SetGuid(int32_t aField, const TzvGuid& aGuid) {
    uint8_t bytes[16];
    zvWriteGuidLE(bytes, aGuid);
    Cursor->FieldsDescriptor()->SetRecordField(aField, Buffer, bytes);
  }
  void SetText(int32_t aField, const TzvString& aText) {
    Cursor->FieldsDescriptor()->fsdSetFieldByIndexAsVariant(Buffer, aField, TzvVariant(aText));
  }
  // NULL counts as false.
  bool Flag(int32_t aField) {
    TzvFieldsDescriptor* f = Cursor->FieldsDescriptor();
    if (f->IsRecordFieldNull(aField, Buffer)) return false;
    const TzvVariant v = f->fsdGetFieldByIndexAsVariant(Buffer, aField);
    return !v.IsNull() && v.AsBoolean();
  }
  // Reads through the cursor, unlike Flag, because BLOB content is kept outside the record buffer.
  // NULL and empty both come back as no bytes, which the unwrap functions take as nothing stored.
  TzvBytes Blob(int32_t aField) {
    if (Cursor->FieldsDescriptor()->IsRecordFieldNull(aField, Buffer)) return {};
    const TzvVariant v = Cursor->GetFieldAsVariant(Buffer, aField);
    if (v.IsNull() || zvVarIsEmpty(v)) return {};
    return v.AsBytes();
  }
};

// Sets the cursor's range to the records equal to the first aFieldCount key fields of aRecord.
TzvResult SecuritySetRange(TzvAbstractCursor* aCursor, TzvSecurityRecord& aKey, int32_t aFieldCount) {
  // One buffer serves as both ends of the range, which leaves just the equal records. SetToBegin
  // then puts the cursor before the first of them, ready for RecordGetNext. The range stays on the
  // cursor until the caller resets it.
  const TzvResult r =
      aCursor->RangeSet(aFieldCount, 0, false, aKey.Buffer, true, aFieldCount, 0, false, aKey.Buffer, true);
  if (r != 0) return r;
  return aCursor->SetToBegin();
}

// Admin access outweighs the other two flags. With AdminAccess set and ReadAccess clear, the
// result is stAdmin alone when aAdminAlone is true, as for showing the stored right, and all three
// tokens when it is false, as for deciding access.
TzvSecurityTokens SecurityTokensOf(TzvSecurityRecord& aRecord, bool aAdminAlone) {
  TzvSecurityTokens tokens;
  if (aRecord.Flag(zvtafAdminAccess)) {
    if (aAdminAlone) return TzvSecurityTokens{TzvSecurityToken::stAdmin};
    return TzvSecurityTokens{TzvSecurityToken::stAdmin, TzvSecurityToken::stRead, TzvSecurityToken::stWrite};
  }
  if (aRecord.Flag(zvtafReadAccess)) tokens.Include(TzvSecurityToken::stRead);
  if (aRecord.Flag(zvtafWriteAccess)) tokens.Include(TzvSecurityToken::stWrite);
  return tokens;
}

// Records that apply to every alias or every table carry a fixed name in that field; an empty name
// from a caller is turned into it here.
TzvString SecurityStoredName(const TzvString& aName) {
  return aName.empty() ? TzvString(zvcSecurityAllNames) : aName;
}

[[noreturn]] void SecurityRaise(TzvResult aResult) {
  throw EzvSecurityMonitorException(aResult);
}

} // namespace

// ---- tokens --------------------------------------------------------------------------------------------------------

TzvString zvSecurityTokenName(TzvSecurityToken aToken) {
  // An ordinal outside the enum gives an empty name instead of reading past the array.
  const auto i = static_cast<size_t>(aToken);
  return i < zvSecurityTokenCount ? TzvString(cSecurityTokenNames[i]) : TzvString();
}

// Compares exactly, case included. On false aToken is left as it was, so the caller must not use
// it.
bool zvSecurityTokenByName(const TzvString& aName, TzvSecurityToken& aToken) {
  for (int i = 0; i < zvSecurityTokenCount; ++i)
    if (aName == cSecurityTokenNames[i]) {
      aToken = static_cast<TzvSecurityToken>(i);
      return true;
    }
  return false;
}

// ---- the dictionary ------------------------------------------------------------------------------------------------

void InitUsersDictionary() {
  // The first test spares the lock once the dictionary exists; the second, under the lock, catches
  // a thread that built it while this one waited. If building raises, the pointer stays null and
  // the next call tries again.
  if (gUsersDictionary.load(std::memory_order_acquire) != nullptr) return;
  std::lock_guard<std::mutex> lock(gUsersDictionaryLock);
  if (gUsersDictionary.load(std::memory_order_acquire) != nullptr) return;
  gUsersDictionary.store(SecurityBuildUsersDictionary(), std::memory_order_release);
}

// Null before InitUsersDictionary and after zvFreeUsersDictionary. The caller gets a borrowed
// pointer and must not free it.
TzvDataDictionary* zvUsersDictionary() noexcept {
  return gUsersDictionary.load(std::memory_order_acquire);
}

// Callers of zvUsersDictionary hold bare pointers, so this may run only when none of them is in
// use any more. A later InitUsersDictionary builds a new dictionary.
void zvFreeUsersDictionary() {
  std::lock_guard<std::mutex> lock(gUsersDictionaryLock);
  if (TzvDataDictionary* dict = gUsersDictionary.exchange(nullptr)) dict->Free();
}

bool zvUsersLayoutDiffers(TzvDataDictionary* aStored) {
  InitUsersDictionary();
  TzvDataDictionary* current = zvUsersDictionary();
  // The identity of a table is its own: compare a copy that carries the current identity.
  TzvDataDictionary* copy = current->Duplicate();
  // Frees the copy on every way out, also when Assign or IsEqual raises.
  struct TFree {
    TzvDataDictionary* D;
    ~TFree() { D->Free(); }
  } freeCopy{copy};
  // Assign brings over the stored layout together with its identity; the three setters after it
  // put the current identity back, so that only a real difference in layout makes the comparison
  // fail.
  copy->Assign(aStored);
  copy->SetGuid(current->Guid());
  copy->SetCurrentID(current->CurrentID());
  copy->SetBaseName(current->BaseName());
  return !current->IsEqual(copy);
}

// Only starts the restructure. On 0 the caller waits for aTask and frees it, as
// scacUpgradeUsersTable does. Tables and fields are matched by name, and dlaFail makes the
// operation fail rather than lose data that does not fit the new layout.
TzvResult zvRestructureUsersTable(TzvAbstractDatabase* aDatabase, TzvDataDictionary* aStored,
                                  TzvAbstractTaskInfo*& aTask) {
  InitUsersDictionary();
  aTask = nullptr;
  TzvTableMapperDescriptor mapper;
  mapper.MapAllTablesAndFieldsByName(aStored, zvUsersDictionary(), TzvDataLossAction::dlaFail);
  return aDatabase->TableRestructure(zvcUsersTableName, TzvString(), zvUsersDictionary(), &mapper, true, aTask);
}

// ---- keys ----------------------------------------------------------------------------------------------------------

TzvSecurityKey& TzvSecurityKey::operator=(const TzvSecurityKey& aOther) {
  // The old key is overwritten before the new one is taken. Without the self test, assigning a key
  // to itself would wipe it first and then copy nothing.
  if (this != &aOther) {
    Wipe();
    fBytes = aOther.fBytes;
  }
  return *this;
}

TzvSecurityKey& TzvSecurityKey::operator=(TzvSecurityKey&& aOther) noexcept {
  if (this != &aOther) {
    Wipe();
    fBytes = std::move(aOther.fBytes);
    aOther.Wipe();
  }
  return *this;
}

// Clearing a string only sets its length and leaves the characters in memory, so they are zeroed
// first. The volatile pointer keeps the compiler from dropping writes that nothing reads
// afterwards.
void TzvSecurityKey::Wipe() noexcept {
  if (!fBytes.empty()) {
    volatile char* p = fBytes.data();
    for (size_t i = 0; i < fBytes.size(); ++i)
      p[i] = 0;
  }
  fBytes.clear();
}

void zvSecurityWipeString(TzvString& aText) noexcept {
  volatile char16_t* p = aText.data();
  for (size_t i = 0; i < aText.size(); ++i)
    p[i] = 0;
  aText.clear();
}

// Callers may pass null to mean the preferred key-wrap cipher. It never returns null: with no such
// cipher registered it raises, so the wrapping functions need no test of their own.
TzvBaseCipherClass zvSecurityWrapClass(TzvBaseCipherClass aCipherClass) {
  if (aCipherClass != nullptr) return aCipherClass;
  TzvBaseCipherClass preferred = TzvBaseCipher::PreferredKeyWrapClass();
  if (preferred == nullptr) throw EzvSecurityException(TzvString(u"No key-wrap cipher is registered"));
  return preferred;
}

// The bytes come from the cipher's own random generator. The length is fixed, and SecurityKeyOf
// relies on it to cut an unwrapped value back to the key.
TzvSecurityKey zvNewSecurityKey(TzvBaseCipherClass aCipherClass) {
  TzvBaseCipherClass cls = zvSecurityWrapClass(aCipherClass);
  TzvAnsiString bytes(zvcSecurityKeyLength, '\0');
  cls->GenerateRandom(bytes.data(), zvcSecurityKeyLength);
  return TzvSecurityKey(std::move(bytes));
}

// Uses the class for the iteration count in force now. The wrapped value names its algorithm, so
// zvUnwrapKeyWithPassword can still open it after the count has changed.
TzvBytes zvWrapKeyWithPassword(const TzvString& aPassword, const TzvSecurityKey& aKey) {
  const TzvBytes data(aKey.Bytes().begin(), aKey.Bytes().end());
  TzvBytes wrapped = zvCipherEncodeData(zvPasswordWrapClass(zvPasswordWrapIterations()), aPassword, data);
  if (!data.empty()) std::memset(const_cast<uint8_t*>(data.data()), 0, data.size());
  return wrapped;
}

TzvBytes zvWrapKeyWithKey(TzvBaseCipherClass aCipherClass, const TzvSecurityKey& aWrappingKey,
                          const TzvSecurityKey& aKey) {
  const TzvBytes data(aKey.Bytes().begin(), aKey.Bytes().end());
  TzvBytes wrapped = zvCipherEncodeData(zvSecurityWrapClass(aCipherClass), aWrappingKey.Bytes(), data);
  if (!data.empty()) std::memset(const_cast<uint8_t*>(data.data()), 0, data.size());
  return wrapped;
}

namespace {

// The key bytes of an unwrapped value; a value that is not exactly one key reads as none.
TzvSecurityKey SecurityKeyOf(TzvBytes aData) {
  TzvSecurityKey key;
  // Bytes past the key length are dropped, which also takes off block padding; a shorter value
  // leaves the key empty.
  if (aData.size() >= zvcSecurityKeyLength)
    key = TzvSecurityKey(TzvAnsiString(reinterpret_cast<const char*>(aData.data()), zvcSecurityKeyLength));
  if (!aData.empty()) std::memset(aData.data(), 0, aData.size());
  return key;
}

} // namespace

// An exception while decoding comes back as an empty key, so callers test for Empty() rather than
// catch.
TzvSecurityKey zvUnwrapKeyWithPassword(const TzvString& aPassword, const TzvBytes& aWrapped) {
  if (aWrapped.empty()) return {};
  try {
    // A count other than today's: its class is entered in the registry before the envelope asks for it.
    uint32_t iterations = 0;
    if (zvPasswordWrapNameCount(zvWrappedAlgorithmName(aWrapped), iterations)) zvPasswordWrapClass(iterations);
    return SecurityKeyOf(zvCipherDecodeData(aPassword, TzvVariant(aWrapped)));
  } catch (const Exception&) {
    return {};
  }
}

// An empty wrapping key is answered with no key at once, so the failure of an earlier unwrap
// carries through a chain of keys.
TzvSecurityKey zvUnwrapKeyWithKey(const TzvSecurityKey& aWrappingKey, const TzvBytes& aWrapped) {
  if (aWrapped.empty() || aWrappingKey.Empty()) return {};
  try {
    return SecurityKeyOf(zvCipherDecodeData(aWrappingKey.Bytes(), TzvVariant(aWrapped)));
  } catch (const Exception&) {
    return {};
  }
}

TzvBytes zvWrapTablePassword(TzvBaseCipherClass aCipherClass, const TzvSecurityKey& aUserKey,
                             const TzvString& aPassword) {
  return zvCipherEncodeString(zvSecurityWrapClass(aCipherClass), aUserKey.Bytes(), aPassword);
}

// Nothing stored, no user key and a failed decode all give an empty text; BuildPasswords skips
// such entries.
TzvString zvUnwrapTablePassword(const TzvSecurityKey& aUserKey, const TzvBytes& aWrapped) {
  if (aWrapped.empty() || aUserKey.Empty()) return {};
  try {
    TzvString text = zvCipherDecodeString(aUserKey.Bytes(), TzvVariant(aWrapped));
    // The envelope pads the data to whole blocks with zero bytes.
    while (!text.empty() && text.back() == u'\0')
      text.pop_back();
    return text;
  } catch (const Exception&) {
    return {};
  }
}

// A value wrapped by password under a different iteration count is not old; what counts is whether
// the algorithm name has the form that carries a count. An empty value is not old either.
bool zvPasswordWrapIsOld(const TzvBytes& aWrapped) {
  uint32_t iterations = 0;
  return !aWrapped.empty() && !zvPasswordWrapNameCount(zvWrappedAlgorithmName(aWrapped), iterations);
}

// The name is the first string in the wrapped data, so it can be read without the password or key.
// Data that cannot be read gives an empty name.
TzvAnsiString zvWrappedAlgorithmName(const TzvBytes& aWrapped) {
  try {
    TzvBytesStream stream(aWrapped);
    TzvReader reader(stream);
    return TzvAnsiString(zvStringToUtf8(reader.ReadString()));
  } catch (const Exception&) {
    return {};
  }
}

// ---- waiting for a task --------------------------------------------------------------------------------------------

TzvResult zvWaitForSecurityTask(TzvAbstractTaskInfo* aTask, TzvString& aMessage, uint32_t aMaxWaitMs,
                                const std::function<void(uint32_t)>& aSleep) {
  // Polls the task every 100 ms. The time is the sum of the sleeps, not a clock: with a limit of
  // 250 the status is read at 0, 100, 200 and 300, and the last read leads to the cancel. A limit
  // of 0 still reads the status once. The task stays the caller's to free.
  aMessage.clear();
  uint64_t waited = 0;
  for (;;) {
    bool completed = false;
    TzvTaskStatus status;
    // A failing status call ends the wait with its own code and an empty message; aMessage is
    // filled only for a task error or a timeout.
    const TzvResult r = aTask->GetStatus(completed, status);
    if (r != 0) return r;
    if (completed || status.tsFinished) {
      if (status.tsErrorCode != 0) {
        aMessage = status.tsErrorMessage;
        return static_cast<TzvResult>(status.tsErrorCode);
      }
      return 0;
    }
    // Tested after the status, so a task that finished during the last sleep still counts as
    // finished.
    if (waited >= aMaxWaitMs) {
      aTask->Cancel();
      aMessage = u"The restructure of the users table did not finish in time and was cancelled";
      return zvrcUpdateAborted;
    }
    if (aSleep)
      aSleep(100);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    waited += 100;
  }
}

// ---- the container -------------------------------------------------------------------------------------------------

TzvSecurityConfigAccessContainer::TzvSecurityConfigAccessContainer(bool aFirst) {
  std::unique_ptr<TzvSystemDatabase> db;
  if (!zvGetSystemDatabaseEx(db)) throw EzvSecurityMonitorException(TzvString(zvcNoSystemDatabaseText));
  scacSystemDatabase = db.release();
  // The destructor does not run when a constructor raises, so the cursors and the database have to
  // be released here.
  try {
    scacSystemDatabase->Open();
    scacOpenCursors(aFirst);
  } catch (...) {
    scacFreeCursors();
    delete scacSystemDatabase;
    scacSystemDatabase = nullptr;
    throw;
  }
}

// Cursors go first, because they are open on the database deleted next.
TzvSecurityConfigAccessContainer::~TzvSecurityConfigAccessContainer() {
  scacFreeCursors();
  delete scacSystemDatabase;
}

// Each pointer is set to null after the free, so this can run again, as it does at the start of
// scacOpenCursors.
void TzvSecurityConfigAccessContainer::scacFreeCursors() noexcept {
  for (TzvAbstractCursor** c : {&scacUsers, &scacTablePasswords, &scacTableAccessRights})
    if (*c != nullptr) {
      (*c)->Free();
      *c = nullptr;
    }
}

TzvAbstractCursor* TzvSecurityConfigAccessContainer::scacOpen(const TzvString& aTableName, TzvResult& aResult,
                                                              TzvOpenMode aOpenMode) {
  TzvAbstractCursor* cursor = nullptr;
  // A server database has an internal open with fewer arguments; any other kind goes through the
  // general CursorOpen. The failure code goes to aResult in both cases, with no exception for it
  // here.
  if (auto* server = dynamic_cast<TzvServerDatabase*>(scacSystemDatabase->Database())) {
    aResult = server->sdInternalCursorOpen(cursor, aTableName, aOpenMode, TzvShareMode::smShared, cSecurityTimeout);
    // A cursor delivered together with an error is freed, so a returned cursor always goes with a
    // result of 0.
    if (aResult != 0 && cursor != nullptr) {
      cursor->Free();
      cursor = nullptr;
    }
    return cursor;
  }
  aResult = scacSystemDatabase->Database()->CursorOpen(cursor, aTableName, TzvString(), aOpenMode,
                                                       TzvShareMode::smShared, cSecurityTimeout, TzvString(), -1, true,
                                                       {}, cSecurityFilterTimeout, nullptr);
  if (aResult != 0 && cursor != nullptr) {
    cursor->Free();
    cursor = nullptr;
  }
  return cursor;
}

// The users table comes first: the nested tables exist only with it, and an upgrade has to be over
// before their cursors are opened. Any failure raises and leaves the cursors opened so far to the
// constructor's cleanup.
void TzvSecurityConfigAccessContainer::scacOpenCursors(bool aFirst) {
  scacFreeCursors();
  if (aFirst) InitUsersDictionary();
  TzvResult r = 0;
  scacUsers = scacOpen(zvcUsersTableName, r);
  // The upgrade may replace scacUsers by a new cursor. It reports failure by raising, so r keeps
  // its 0.
  if (aFirst && r == 0) scacUpgradeUsersTable(scacUsers);
  // Only a first container creates a missing table; for a later one the missing table is an error
  // like any other.
  if (aFirst && r == zvrcTableNotFound) {
    r = scacSystemDatabase->Database()->TableBuild(false, zvcUsersTableName, TzvString(), zvUsersDictionary(),
                                                    TzvTableScope::tsPersistent, true);
    if (r != 0) SecurityRaise(r);
    scacUsers = scacOpen(zvcUsersTableName, r);
  }
  if (r != 0) SecurityRaise(r);
  scacTablePasswords = scacOpen(zvcTablePasswordsTableName, r);
  if (r != 0) SecurityRaise(r);
  scacTableAccessRights = scacOpen(zvcTableAccessRightsTableName, r);
  if (r != 0) SecurityRaise(r);
}

// Leaves the cursor as it is when the layouts agree. Otherwise it closes it, restructures the
// table, waits for the end and opens a new cursor into the same variable.
void TzvSecurityConfigAccessContainer::scacUpgradeUsersTable(TzvAbstractCursor*& aCursor) {
  if (!zvUsersLayoutDiffers(aCursor->Dictionary())) return;
  // The restructure needs the stored layout after the cursor has gone, so a copy is taken while
  // the cursor is still open.
  TzvDataDictionary* stored = aCursor->Dictionary()->Duplicate();
  struct TFree {
    TzvDataDictionary* D;
    ~TFree() { D->Free(); }
  } freeStored{stored};
  // Closed so that it does not keep the table in use during the restructure. The variable is
  // cleared at once because a later step may raise, and scacFreeCursors would then free the cursor
  // a second time.
  aCursor->Free();
  aCursor = nullptr;
  TzvAbstractTaskInfo* task = nullptr;
  TzvResult r = zvRestructureUsersTable(scacSystemDatabase->Database(), stored, task);
  if (r != 0) SecurityRaise(r);
  TzvString message;
  r = zvWaitForSecurityTask(task, message);
  // Freed before the result is looked at, since both failure branches below leave by an exception.
  task->Free();
  if (r != 0) {
    if (!message.empty()) throw EzvSecurityMonitorException(r, message);
    SecurityRaise(r);
  }
  aCursor = scacOpen(zvcUsersTableName, r);
  if (r != 0) SecurityRaise(r);
}

// Opens a separate read-only cursor that the container does not track: the caller frees it, and
// moving it does not disturb the three shared cursors. An empty suffix opens the users table
// itself.
TzvAbstractCursor* TzvSecurityConfigAccessContainer::GetCursorForEnumerator(const TzvString& aNameSuffix) {
  TzvResult r = 0;
  TzvAbstractCursor* cursor = scacOpen(TzvString(zvcUsersTableName) + aNameSuffix, r, TzvOpenMode::omReadOnly);
  if (r != 0) SecurityRaise(r);
  return cursor;
}

// Looks for the one record with exactly this user, alias and table. A record with no access flag
// set still counts as found and gives an empty token set, which is how access is denied
// explicitly. When nothing is found aTokens is unchanged.
bool TzvSecurityConfigAccessContainer::scacLookupRights(const TzvGuid& aUserID, const TzvString& aAlias,
                                                        const TzvString& aTable, TzvSecurityTokens& aTokens,
                                                        bool aAdminAlone) {
  TzvAbstractCursor* c = scacTableAccessRights;
  TzvSecurityRecord key(c);
  TzvSecurityRecord record(c);
  try {
    key.SetGuid(zvtafUserID, aUserID);
    key.SetText(zvtafAliasName, aAlias);
    key.SetText(zvtafTableName, aTable);
  } catch (const Exception&) {
    return false; // a name the key cannot hold has no record
  }
  bool found = false;
  if (SecuritySetRange(c, key, 3) == 0 && c->RecordGetNext(TzvLockType::zvltNoLock, record.Buffer) == 0) {
    aTokens = SecurityTokensOf(record, aAdminAlone);
    found = true;
  }
  // Reset on success and failure alike, because the next lookup uses the same cursor.
  c->RangeReset();
  return found;
}

// The most specific record wins and ends the search. For alias "db" and table "orders:items" the
// order is db with orders:items, all aliases with orders:items, db with orders, all aliases with
// orders, then db with all tables. Only if none exists do the user's own flags decide.
TzvSecurityTokens TzvSecurityConfigAccessContainer::GetEffectiveAccessTokens(const TzvSecurityUserIdentity& aUser,
                                                                             const TzvString& aAlias,
                                                                             const TzvString& aTable) {
  if (aAlias.empty() && !aUser.IsAdmin) return {};
  TzvSecurityTokens tokens;
  TzvString name = aTable;
  while (!name.empty()) {
    if (!aAlias.empty() && scacLookupRights(aUser.UserID, aAlias, name, tokens, false)) return tokens;
    if (scacLookupRights(aUser.UserID, zvcSecurityAllNames, name, tokens, false)) return tokens;
    // Cuts the name back to the parent table at the last colon; a name without a colon becomes
    // empty, which ends the loop.
    const size_t colon = name.rfind(u':');
    name.resize(colon == TzvString::npos ? 0 : colon);
  }
  if (!aAlias.empty() && scacLookupRights(aUser.UserID, aAlias, zvcSecurityAllNames, tokens, false)) return tokens;
  // Reached only when no record matched, so a stored record can narrow even an administrator's
  // access.
  if (aUser.IsAdmin)
    return TzvSecurityTokens{TzvSecurityToken::stAdmin, TzvSecurityToken::stRead, TzvSecurityToken::stWrite};
  if (aUser.ReadAccess || zvSameTextAscii(aUser.UserName, zvcAdministratorUserName)) tokens.Include(TzvSecurityToken::stRead);
  if (aUser.WriteAccess || zvSameTextAscii(aUser.UserName, zvcAdministratorUserName)) tokens.Include(TzvSecurityToken::stWrite);
  return tokens;
}

// Reports the right as stored for exactly this pair, without the fallback to parent tables or user
// flags. An empty alias or table means all names, but not both at once. An admin right is reported
// as stAdmin alone, and a missing record as zvrcObjectNotFound.
TzvResult TzvSecurityConfigAccessContainer::GetTableAccessTokens(const TzvSecurityUserIdentity& aUser,
                                                                 const TzvString& aAlias, const TzvString& aTable,
                                                                 TzvSecurityTokens& aTokens) {
  aTokens = {};
  if (aAlias.empty() && aTable.empty()) return zvSetMessage(zvrcInvalidParameter, zvGetErrorString(zvrcInvalidParameter));
  if (TzvResult r = zvCheckValidIdent(aAlias, zvrcInvalidParameter, true, false); r != 0) return r;
  if (TzvResult r = zvCheckValidIdent(aTable, zvrcInvalidParameter, true, false); r != 0) return r;
  if (!scacLookupRights(aUser.UserID, SecurityStoredName(aAlias), SecurityStoredName(aTable), aTokens, true))
    return zvrcObjectNotFound;
  return 0;
}

TzvResult TzvSecurityConfigAccessContainer::BuildPasswords(const TzvSecurityUserIdentity& aUser,
                                                           const TzvString& aAlias, const TzvString& aTable,
                                                           std::vector<TzvString>& aPasswords) {
  // Reserved names pass: the engine opens its own "$" tables (a restructure's or pack's new table, system tables) in
  // the caller's session, and refusing them here would stop those opens. No password is stored under such a name.
  if (TzvResult r = zvCheckValidIdent(aAlias, zvrcInvalidParameter, true, true); r != 0) return r;
  if (TzvResult r = zvCheckValidIdent(aTable, zvrcInvalidParameter, true, true); r != 0) return r;
  // Without a user record there is no key to unwrap passwords with, so the list is left as it came
  // and the call succeeds.
  if (!aUser.HasUserRecord) return 0;
  TzvAbstractCursor* c = scacTablePasswords;
  TzvSecurityRecord key(c);
  TzvSecurityRecord record(c);
  const TzvString all(zvcSecurityAllNames);
  // From the narrowest to the widest: this alias and table, any table of the alias, this table
  // under any alias, everything. All four are read, unlike the rights lookup, and the passwords
  // are appended to aPasswords in that order.
  const std::pair<TzvString, TzvString> ranges[] = {{aAlias, aTable}, {aAlias, all}, {all, aTable}, {all, all}};
  TzvResult result = 0;
  for (const auto& [alias, table] : ranges) {
    key.SetGuid(zvtpfUserID, aUser.UserID);
    key.SetText(zvtpfAliasName, alias);
    key.SetText(zvtpfTableName, table);
    result = SecuritySetRange(c, key, 3);
    if (result == 0) {
      while (c->RecordGetNext(TzvLockType::zvltNoLock, record.Buffer) == 0) {
        TzvString password = zvUnwrapTablePassword(aUser.UserKey, record.Blob(zvtpfTablePassword));
        // A password that could not be unwrapped is left out without failing the call. push_back
        // copies, so wiping the local string afterwards does not touch the caller's entry.
        if (!password.empty()) aPasswords.push_back(password);
        zvSecurityWipeString(password);
      }
    }
    c->RangeReset();
  }
  return result;
}

// ---- the token container -------------------------------------------------------------------------------------------

TzvSecurityTokenContainer::TzvSecurityTokenContainer(const TzvString& aUserName, const TzvString& aPassword,
                                                     TzvSecurityTokens aTokens)
    : stcSID(zvCreateGuid()), stcUserName(aUserName), stcPassword(aPassword), stcTokens(aTokens), stcValid(true) {}

TzvSecurityTokenContainer::~TzvSecurityTokenContainer() {
  zvSecurityWipeString(stcPassword);
}

// Reads the parts in the order SaveToWriter writes them, so both change together, and a changed
// layout needs a new version number. Any version but 1 is refused before more is read.
TzvRef<TzvSecurityTokenContainer> TzvSecurityTokenContainer::CreateFromReader(TzvReader& aReader) {
  const int32_t version = aReader.ReadInteger();
  if (version != 1) throw EzvSecurityTokenContainerException(zvrcIncompatibleStream);
  TzvRef<TzvSecurityTokenContainer> c = zvNew<TzvSecurityTokenContainer>(TzvString(), TzvString(),
                                                                        TzvSecurityTokens{});
  uint8_t sid[16];
  aReader.Read(sid, 16);
  // Replaces the identifier the constructor has just created, so the container keeps its identity
  // across the stream.
  c->stcSID = zvReadGuidLE(sid);
  c->stcUserName = aReader.ReadString();
  c->stcPassword = aReader.ReadString();
  aReader.ReadListBegin();
  while (!aReader.EndOfList()) {
    TzvSecurityToken token;
    // A name this build does not know is skipped: the container loads without that token instead
    // of failing.
    if (zvSecurityTokenByName(aReader.ReadString(), token)) c->stcTokens.Include(token);
  }
  aReader.ReadListEnd();
  return c;
}

void TzvSecurityTokenContainer::SaveToWriter(TzvWriter& aWriter) {
  aWriter.WriteInteger(int32_t{1});
  uint8_t sid[16];
  zvWriteGuidLE(sid, stcSID);
  aWriter.Write(sid, 16);
  aWriter.WriteString(stcUserName);
  aWriter.WriteString(stcPassword);
  aWriter.WriteListBegin();
  // Tokens are written by name rather than ordinal, so reordering the enum does not change the
  // meaning of stored containers.
  for (int i = 0; i < zvSecurityTokenCount; ++i)
    if (stcTokens.Contains(static_cast<TzvSecurityToken>(i)))
      aWriter.WriteString(zvSecurityTokenName(static_cast<TzvSecurityToken>(i)));
  aWriter.WriteListEnd();
}

bool TzvSecurityTokenContainer::CheckPassword(const TzvString& aPassword) {
  if (!stcValid) return false;
  // Every character is looked at whatever the first difference.
  uint32_t diff = static_cast<uint32_t>(aPassword.size() ^ stcPassword.size());
  // Only the shared length is compared, since diff already holds the difference in length. "abc"
  // against "abcd" starts with 3 xor 4 = 7 and fails, although the three shared characters are
  // equal.
  const size_t n = std::min(aPassword.size(), stcPassword.size());
  for (size_t i = 0; i < n; ++i)
    diff |= static_cast<uint32_t>(aPassword[i] ^ stcPassword[i]);
  return diff == 0;
}

bool TzvSecurityTokenContainer::HasToken(TzvSecurityToken aToken) {
  if (!stcValid) return false;
  // Keeps an ordinal outside the enum, for example from a cast integer, away from the set; it
  // counts as a token not held.
  if (static_cast<int>(aToken) >= zvSecurityTokenCount) return false;
  return stcTokens.Contains(aToken);
}

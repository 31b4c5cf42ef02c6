/*
 * Drives a storage engine inside the process, from starting it down to changing single records,
 * and turns rows into record images and back. An owning road builds engine, session, transaction
 * context and database in that order; a road made from another one borrows them. Once OpenTable
 * has set up the cursors, changes run through the ByID cursor between Begin and Commit or
 * Rollback, while lookups and scans use the cursor of the chosen index. The methods share these
 * cursors and the buffers fRecord and fOther, so a call may move a cursor or overwrite an image
 * that an earlier one left. Check and Change turn result codes into EzvStorageRoad exceptions; the
 * Find methods answer False for a missing key instead.
 */
#include "zvStorageRoad.h"

#include <algorithm>
#include <cstring>

#include "zvllException.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFmtBcd.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdFieldMapperBase.h"
#include "zvsdRefIntegrityDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdKeyEngine.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvseAllEngines.h"
#include "zvsrBufferManager.h"
#include "zvsrIndexEngine.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerEngine.h"
#include "zvsrServerFolder.h"
#include "zvsrServerLayer.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerSession.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTransContext.h"
#include "zvsrServerTransaction.h"

namespace {

// The field numbers follow the order of the AddField calls in NewDictionary; moving a field there
// means changing its number here.
constexpr int32_t cFieldId = 0;
constexpr int32_t cFieldName = 1;
constexpr int32_t cFieldAmount = 2;
constexpr int cAmountPrecision = 18;
// Four places make an Amount of 12345 the stored value 1.2345.
constexpr int cAmountPlaces = 4;
// The index numbers in the indices engine; number 0 is the sequential access index.
constexpr int32_t cIndexNumbers[2] = {1, 2};
// In the order of TzvRoadIndex (riById = 0, riByName = 1), which also subscripts fCursors and
// fIndices; cIndexNumbers must keep the same order.
const TzvString cIndexNames[2] = {u"ByID", u"ByName"};
// The wait limit of the session's calls (ms) and the client version the session speaks.
constexpr uint32_t cTimeout = 10000;
constexpr int32_t cClientVersion = 47500;

// The failure of a call that answered aCode, with the message the engine left for this thread.
EzvStorageRoad Failure(const std::string& aWhat, TzvResult aCode) {
  TzvResult code = 0;
  TzvString message;
  GetLastConvertedException(code, message);
  std::string text = aWhat + " failed with " + std::to_string(aCode);
  // The message counts only when its code is the one being reported; otherwise it belongs to some
  // other failure on this thread and would mislead.
  if (code == aCode && !message.empty()) text += ": " + zvStringToUtf8(message);
  return EzvStorageRoad(text, aCode);
}

} // namespace

// Has no counterpart here that undoes it, unlike the class and engine registrations, which an
// owning road makes in its constructor and takes back in Stop.
void zvRoadProcessStart() {
  zvStorageStart();
  zvsdFmtBcdInitialize();
  zvsdRegisterFieldMappers();
  zvsrServerLayerStart();
}

namespace {

// One reference of a foreign key: the holder's field aSource to aTable's index aIndex, with aActions.
void RoadAddReference(TzvDataDictionary* aDict, const TzvString& aTable, const TzvString& aIndex, int32_t aSource,
                      bool aSkipOnNull, std::initializer_list<TzvClassRef> aActions) {
  TzvReferenceDescriptor* ref = EnsureRefIntegrityDescriptor(aDict)->AddReference();
  // The cast is unchecked: it relies on a new reference having a table target cursor, just as the
  // cast below relies on AddSource giving a field source.
  static_cast<TzvTableTargetCursorDescriptor*>(ref->TargetCursor())->SetTableName(aTable);
  ref->SetTargetIndex(aIndex);
  auto* source = static_cast<TzvFieldSourceDescriptor*>(ref->AddSource());
  source->SetFieldNumber(aSource);
  source->SetSkipOnNull(aSkipOnNull);
  for (TzvClassRef action : aActions) ref->AddAction(action);
}

} // namespace

// The two dictionaries refer to each other by table name and index name, so the names and
// "ByID"/"ByMaster" must agree on both sides. With aSuffix "2" the master refers to "Detail2" and
// the detail to "Master2".
void zvRoadBuildForeignKeyPair(TzvServerDatabase* aDatabase, TzvRoadOnDelete aOnDelete, const TzvString& aSuffix) {
  const TzvString master = u"Master" + aSuffix, detail = u"Detail" + aSuffix;
  auto md = std::make_unique<TzvServerDataDict>();
  md->FieldsDescriptor()->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, true);
  md->RecordDescriptor()->SetRecordEngine(u"Static");
  static_cast<TzvCompKeyDescriptor*>(md->IndicesDescriptor()->AddIndex(u"ByID", 0, false)->KeyDescriptor())
      ->Add(u"ID");
  // Master side: its field 0 (ID) is looked up in the detail's ByMaster index, which finds the
  // details of one master. aOnDelete picks only the delete action; the modify action is the same
  // for both choices.
  RoadAddReference(md.get(), detail, u"ByMaster", 0, false,
                   {aOnDelete == TzvRoadOnDelete::rodCascade ? &TzvCascadeDeleteActionDescriptor::zvClassInfo
                                                             : &TzvBlockDeleteActionDescriptor::zvClassInfo,
                    &TzvCascadeModifyActionDescriptor::zvClassInfo});
  auto dd = std::make_unique<TzvServerDataDict>();
  dd->FieldsDescriptor()->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, true);
  dd->FieldsDescriptor()->AddField(u"MasterID", u"", TzvFieldType::zvtInt32, 0, 0, false);
  dd->RecordDescriptor()->SetRecordEngine(u"Static");
  static_cast<TzvCompKeyDescriptor*>(dd->IndicesDescriptor()->AddIndex(u"ByID", 0, false)->KeyDescriptor())
      ->Add(u"ID");
  static_cast<TzvCompKeyDescriptor*>(dd->IndicesDescriptor()->AddIndex(u"ByMaster", 0, true)->KeyDescriptor())
      ->Add(u"MasterID");
  // Detail side: source field 1 is MasterID, looked up in the master's unique ByID. Skipping on
  // null is what lets a detail without a master be stored.
  RoadAddReference(dd.get(), master, u"ByID", 1, true, {&TzvTargetRequiredActionDescriptor::zvClassInfo});
  // The master is built first, at a time when the detail table its reference names has not been
  // built by this call yet. The dictionaries stay owned by md and dd; the loop only borrows them.
  for (auto [name, dict] : {std::pair{master, md.get()}, std::pair{detail, dd.get()}}) {
    const TzvResult r = aDatabase->TableBuild(false, name, TzvString(), dict, TzvTableScope::tsPersistent, false);
    if (r != 0) throw EzvStorageRoad("Building the foreign-key pair failed: " + std::to_string(r), r);
  }
}

TzvStorageRoad::TzvStorageRoad(const std::string& aFolder, int32_t aCacheMB, int32_t aTempStoreMB,
                               const std::string& aTempFolder) {
  zvsdRegisterDictionaryClasses();
  zvseRegisterAllEngines();
  const TzvString path = zvUtf8ToString(aFolder);
  // C++ runs no destructor for an object whose constructor throws, so a failure at any step below
  // has to release through Stop what was already made.
  try {
    fEngine = new TzvServerEngine(nullptr);
    // The memory, temporary store and folder settings are all made before the ChangeState call
    // below, so that the engine has them when it leaves its initial state.
    fEngine->SetMaxRAM(aCacheMB);
    fEngine->SetTempStoreSize(aTempStoreMB);
    fEngine->SetTempStorePath(aTempFolder.empty() ? path : zvUtf8ToString(aTempFolder));
    fEngine->SetDataFolders(path);
    fEngine->ChangeState(TzvState::zvsStopped);
    fSession = zvCreateServerObject<TzvServerSession>(fEngine, cTimeout, TzvString(u"road"), TzvString(),
                                                      TzvString(u"localhost"), cClientVersion);
    TzvAbstractTransContext* context = nullptr;
    Check("Creating a transaction context", fSession->TransContextCreate(context, cTimeout));
    // The session answers abstract types; the unchecked cast relies on fSession being the server
    // session created above, and so does the cast of the database.
    fContext = static_cast<TzvServerTransContext*>(context);
    TzvAbstractDatabase* database = nullptr;
    Check("Opening the database",
          fSession->DatabaseOpen(database, u"Path", path, fContext, TzvOpenMode::omReadWrite,
                                 TzvShareMode::smShared, cTimeout));
    fDatabase = static_cast<TzvServerDatabase*>(database);
  } catch (...) {
    Stop();
    throw;
  }
}

// Copies the host's pointers without taking ownership, so the host must outlive this road. The
// fail-safe setting is taken as it is now; the password, the name index engine, the open table and
// the open transaction are not taken over.
TzvStorageRoad::TzvStorageRoad(TzvStorageRoad& aHost)
    : fEngine(aHost.fEngine), fSession(aHost.fSession), fContext(aHost.fContext), fDatabase(aHost.fDatabase),
      fFailSafe(aHost.fFailSafe), fOwnsSession(false) {}

// The delegated constructor has finished when this body runs, so a throw from Check does run the
// destructor; with fOwnsSession false it leaves the host's engine and session alone. The session,
// not this road, frees the database opened here.
TzvStorageRoad::TzvStorageRoad(TzvStorageRoad& aHost, const std::string& aFolder) : TzvStorageRoad(aHost) {
  TzvAbstractDatabase* database = nullptr;
  Check("Opening the database", fSession->DatabaseOpen(database, u"Path", zvUtf8ToString(aFolder), fContext,
                                                        TzvOpenMode::omReadWrite, TzvShareMode::smShared, cTimeout));
  fDatabase = static_cast<TzvServerDatabase*>(database);
}

TzvStorageRoad::~TzvStorageRoad() {
  // The rollback comes first, while table and session still exist. Its exception is swallowed so
  // that closing the table and stopping the engine still go ahead.
  if (fTrans != nullptr) {
    try {
      Rollback();
    } catch (...) {
    }
  }
  CloseTable();
  Stop();
}

void TzvStorageRoad::Stop() noexcept {
  // A borrowed session ends here, before anything of the host's is freed or unregistered.
  if (!fOwnsSession) return;
  // The session frees its databases and transaction contexts.
  if (fSession != nullptr) fSession->Free();
  // Goes backwards through the constructor: session before engine, and the registrations last,
  // when no engine object needs them any more. The null tests cover a constructor that failed
  // halfway.
  if (fEngine != nullptr) {
    fEngine->ChangeState(TzvState::zvsInactive);
    fEngine->Free();
  }
  zvseUnregisterAllEngines();
  zvsdUnregisterDictionaryClasses();
}

void TzvStorageRoad::Check(const char* aWhat, TzvResult aResult) {
  if (aResult != 0) throw Failure(aWhat, aResult);
}

std::unique_ptr<TzvServerDataDict> TzvStorageRoad::NewDictionary() {
  auto dict = std::make_unique<TzvServerDataDict>();
  TzvFieldsDescriptor* fields = dict->FieldsDescriptor();
  fields->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, true);
  fields->AddField(u"Name", u"", TzvFieldType::zvtWideString, cNameChars, 0, false);
  fields->AddField(u"Amount", u"", TzvFieldType::zvtFmtBCD, cAmountPrecision, cAmountPlaces, false);
  dict->RecordDescriptor()->SetRecordEngine(u"Static");
  // ByID has to be added before ByName: cIndexNumbers expects them as 1 and 2. The last argument
  // allows duplicate keys, so ByID refuses a taken ID while ByName accepts equal names.
  TzvIndexDescriptor* byId = dict->IndicesDescriptor()->AddIndex(u"ByID", 0, false);
  static_cast<TzvCompKeyDescriptor*>(byId->KeyDescriptor())->Add(u"ID");
  TzvIndexDescriptor* byName = dict->IndicesDescriptor()->AddIndex(u"ByName", 0, true);
  static_cast<TzvCompKeyDescriptor*>(byName->KeyDescriptor())->Add(u"Name");
  return dict;
}

// ---- the table ---------------------------------------------------------------------------------------------------

void TzvStorageRoad::CreateTable(const TzvString& aName) {
  // OpenTable does nothing while a table is open, so without this the new table would be built but
  // the old one would stay in use.
  CloseTable();
  auto dict = NewDictionary();
  // An empty fNameIndexEngine ends the loop before its first round. The index is looked for by
  // name, so its position in the dictionary does not matter here.
  for (int32_t i = 0; !fNameIndexEngine.empty() && i < dict->IndicesDescriptor()->IndexCount(); ++i)
    if (dict->IndicesDescriptor()->IndexDescriptor(i)->Name() == u"ByName")
      dict->IndicesDescriptor()->IndexDescriptor(i)->SetIndexEngine(fNameIndexEngine);
  Check("Building the table",
        fDatabase->TableBuild(false, aName, fPassword, dict.get(), TzvTableScope::tsPersistent, false));
  OpenTable(aName);
}

void TzvStorageRoad::CreateForeignKeyPair(TzvRoadOnDelete aOnDelete, const TzvString& aSuffix) {
  zvRoadBuildForeignKeyPair(fDatabase, aOnDelete, aSuffix);
}

void TzvStorageRoad::OpenTable(const TzvString& aName) {
  // An open table is kept whatever aName says; to change tables, call CloseTable first.
  if (fTable != nullptr) return;
  TzvServerBaseTable* table = nullptr;
  bool readOnly = false;
  Check("Opening the table", fDatabase->sdGetTable(table, aName, fPassword, false, readOnly, false, false));
  if (readOnly) throw EzvStorageRoad("The table opened read-only");
  // Set before the cursors are opened, so that CloseTable can free those already there if a later
  // one fails.
  fTable = table->Root();
  // A cursor per index: records change through the ByID one; reads go through either. They hold the table open.
  for (int i = 0; i < 2; ++i) {
    TzvAbstractCursor* cursor = nullptr;
    Check("Opening a cursor", fDatabase->CursorOpen(cursor, aName, fPassword, TzvOpenMode::omReadWrite,
                                                    TzvShareMode::smShared, cTimeout, cIndexNames[i], -1, false, {},
                                                    0, nullptr));
    fCursors[i] = static_cast<TzvServerTableCursor*>(cursor);
  }
  // One size serves all three buffers: the larger of the lengths that the fields descriptor and
  // the record engine report, as either may use the buffer, and 8 bytes more.
  const auto recordBytes = static_cast<size_t>(
      std::max<int32_t>(fTable->FieldsDescriptor()->RecordLength(), fTable->RecordEngine()->RecordLength()) + 8);
  fRecord = std::make_unique<uint8_t[]>(recordBytes);
  fOther = std::make_unique<uint8_t[]>(recordBytes);
  fIdProbe = std::make_unique<uint8_t[]>(recordBytes);
  // Initialised once per opening; FindRecordById later overwrites only the ID field and relies on
  // the rest staying as it is here.
  fTable->FieldsDescriptor()->InitRecord(fIdProbe.get());
  for (int i = 0; i < 2; ++i) fIndices[i] = fTable->IndicesEngine()->biseGetIndex(cIndexNumbers[i]);
}

void TzvStorageRoad::CloseTable() {
  if (fTable == nullptr) return;
  // The cursors hold the table open, so they must go before the folder is asked to close it. A
  // null cursor means that OpenTable did not get that far.
  for (int i = 0; i < 2; ++i) {
    if (fCursors[i] != nullptr) fCursors[i]->Free();
    fCursors[i] = nullptr;
    fIndices[i] = nullptr;
  }
  // Nothing else holds the table: the folder closes it (its files and blocks) now.
  TzvServerRootTable* table = fTable;
  // Cleared before the close is tried: if it is refused, the exception leaves the road without a
  // table, and a second CloseTable returns at once.
  fTable = nullptr;
  if (!fDatabase->Folder()->sfTryCloseTable(table, true, false))
    throw EzvStorageRoad("The table could not be closed");
}

void TzvStorageRoad::RequireTable() const {
  if (fTable == nullptr) throw EzvStorageRoad("No table is open");
}

void TzvStorageRoad::RequireTransaction() const {
  RequireTable();
  if (fTrans == nullptr) throw EzvStorageRoad("No transaction is open");
}

TzvBaseIndexEngine* TzvStorageRoad::Index(TzvRoadIndex aIndex) const {
  RequireTable();
  return fIndices[static_cast<int>(aIndex)];
}

// ---- transactions ------------------------------------------------------------------------------------------------

void TzvStorageRoad::Begin(bool aSnapshot) {
  RequireTable();
  // Tests this road's own transaction only. A road sharing a host's context has its own fTrans,
  // which is what lets it begin a nested level while the host's transaction is open.
  if (fTrans != nullptr) throw EzvStorageRoad("A transaction is already open");
  Check("Starting a transaction", fContext->TransactionStart(fFailSafe, aSnapshot));
  // The cursor takes the table's content for each change, under the context's transaction.
  TzvServerTransaction* trans = fContext->stcTransaction;
  fTrans = trans;
}

TzvLSN TzvStorageRoad::Commit() {
  RequireTransaction();
  // A transaction whose keys may disagree with its records never commits.
  if (const TzvResult state = fTrans->CheckState(); state != 0) {
    // Rollback clears fTrans, so the road can begin again after the exception; the state travels
    // in its Code.
    Rollback();
    throw EzvStorageRoad("The transaction cannot commit (" + std::to_string(state) + "); it was rolled back", state);
  }
  // Read while the transaction is still open, because fTrans is given up after a successful
  // commit.
  const TzvLSN lsn = fTrans->btLSN;
  const TzvResult r = fContext->TransactionCommit();
  if (r != 0) {
    // The level stays after a failed commit; rolling it back ends the transaction.
    EzvStorageRoad failure = Failure("Committing", r);
    // The failure is built before this call because the rollback could replace the message kept
    // for the thread. If the rollback fails too, its exception is the one the caller sees.
    Rollback();
    throw failure;
  }
  fTrans = nullptr;
  return lsn;
}

void TzvStorageRoad::Rollback() {
  RequireTransaction();
  // Cleared first, so that a failing rollback still leaves the road outside a transaction and
  // nobody uses the old pointer.
  fTrans = nullptr;
  // Tells the linked tables' engines and ends the transaction.
  Check("Rolling back", fContext->TransactionRollback());
}

TzvLSN TzvStorageRoad::TransactionLSN() const {
  RequireTransaction();
  return fTrans->btLSN;
}

TzvLSN TzvStorageRoad::StoredLSN() {
  RequireTable();
  // The null transaction asks for the committed value even while this road has a transaction open.
  return fTable->sbtCurrentLSN(nullptr);
}

TzvBaseTransaction* TzvStorageRoad::ReadTrans() const noexcept {
  return fTrans;
}

// ---- records -----------------------------------------------------------------------------------------------------

void TzvStorageRoad::RowToRecord(const TzvRoadRow& aRow, void* aRecord) const {
  // Needs an open table, which Insert, Modify and FindFirst have checked before they come here.
  TzvFieldsDescriptor* fields = fTable->FieldsDescriptor();
  // The buffers are reused, so the image is reset first; otherwise parts of an earlier record
  // could stay in it.
  fields->InitRecord(aRecord);
  fields->SetRecordField(cFieldId, aRecord, &aRow.Id);
  char16_t name[cNameChars + 1] = {};
  // A name over 20 characters is cut without an error, in stored rows and in probes alike, so
  // looking for a 25-character name finds the row stored under its first 20. The extra zeroed
  // element keeps a full name terminated.
  std::copy_n(aRow.Name.data(), std::min<size_t>(aRow.Name.size(), cNameChars), name);
  fields->SetRecordField(cFieldName, aRecord, name);
  AmountToRecord(aRow.Amount, aRecord);
}

void TzvStorageRoad::AmountToRecord(int64_t aAmount, void* aRecord) const {
  // The amount as a packed decimal of the field's precision and places: the digits of |Amount|, least significant
  // last.
  TBcd bcd;
  bcd.Precision = cAmountPrecision;
  bcd.SignSpecialPlaces = static_cast<uint8_t>(cAmountPlaces | (aAmount < 0 ? zvBcdSignBit : 0));
  // Negating in unsigned arithmetic avoids the signed overflow that the smallest int64_t would
  // cause.
  uint64_t rest = aAmount < 0 ? 0 - static_cast<uint64_t>(aAmount) : static_cast<uint64_t>(aAmount);
  // Fills from the last digit, two to a byte, even positions in the high half. For 12345, i = 17
  // and 16 put 5 and 4 into Fraction[8] (0x45), 15 and 14 make Fraction[7] 0x23, and 13 puts 1
  // into Fraction[6].
  for (int i = cAmountPrecision - 1; i >= 0; --i, rest /= 10) {
    const auto digit = static_cast<uint8_t>(rest % 10);
    bcd.Fraction[i / 2] |= (i & 1) ? digit : static_cast<uint8_t>(digit << 4);
  }
  // Something is left after 18 digits only when the magnitude is 10^18 or more. The throw comes
  // before the field is set.
  if (rest != 0) throw EzvStorageRoad("Amount does not fit the field");
  fTable->FieldsDescriptor()->SetRecordField(cFieldAmount, aRecord, &bcd);
}

TzvRoadRow TzvStorageRoad::RecordToRow(const void* aRecord) const {
  TzvFieldsDescriptor* fields = fTable->FieldsDescriptor();
  TzvRoadRow row;
  // The null flag is required by the calls but not passed on: a row cannot show that a field was
  // NULL.
  bool isNull = false;
  fields->GetRecordField(cFieldId, aRecord, isNull, &row.Id);
  char16_t name[cNameChars + 1] = {};
  fields->GetRecordField(cFieldName, aRecord, isNull, name);
  // A name using all 20 characters may have no terminator among them, so the search stops at the
  // field's length.
  row.Name.assign(name, std::find(name, name + cNameChars, u'\0'));
  uint8_t bytes[sizeof(TBcd)] = {};
  fields->GetRecordField(cFieldAmount, aRecord, isNull, bytes);
  const TBcd bcd = zvBcdFromBytes(bytes, static_cast<size_t>(zvBcdStoredSize(cAmountPrecision)));
  uint64_t value = 0;
  // Reads the digits as one whole number and ignores the places: 1.2345 comes back as 12345. This
  // matches AmountToRecord only while the field keeps its four places.
  for (int i = 0; i < bcd.Precision && i < zvBcdMaxDigits; ++i) value = value * 10 + zvBcdDigit(bcd, i);
  row.Amount = zvBcdIsNegative(bcd) ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
  return row;
}

TzvRefNr TzvStorageRoad::Insert(const TzvRoadRow& aRow) {
  RequireTransaction();
  RowToRecord(aRow, fRecord.get());
  Change("Inserting ID " + std::to_string(aRow.Id), Writer()->RecordInsert(TzvLockType::zvltNoLock, fRecord.get(), nullptr));
  // Read from the cursor right after the insert, before another call can move it.
  return Writer()->sacGetRefNr();
}

void TzvStorageRoad::Modify(TzvRefNr aRefNr, const TzvRoadRow& aOld, const TzvRoadRow& aNew) {
  RequireTransaction();
  const std::string what = "Modifying ID " + std::to_string(aOld.Id);
  Position(what, aRefNr, aOld);
  // Must follow Position, whose lookup uses fRecord for its probe and would overwrite the new
  // image.
  RowToRecord(aNew, fRecord.get());
  Change(what, Writer()->RecordModify(fRecord.get(), false, nullptr));
}

void TzvStorageRoad::Delete(TzvRefNr aRefNr, const TzvRoadRow& aRow) {
  RequireTransaction();
  const std::string what = "Deleting ID " + std::to_string(aRow.Id);
  // Leaves the record as read in fOther, the buffer handed to the delete.
  Position(what, aRefNr, aRow);
  Change(what, Writer()->RecordDelete(fOther.get(), 0));
}

bool TzvStorageRoad::SetAmountById(int32_t aId, int64_t aAmount) {
  RequireTransaction();
  // Positions the writing cursor as well as filling fOther; RecordModify then works on that
  // position.
  if (!FindRecordById(aId, fOther.get())) return false;
  // The record as read, with the new amount: the other fields go back unchanged.
  AmountToRecord(aAmount, fOther.get());
  // The text of a failure is built only when there is one.
  if (const TzvResult r = Writer()->RecordModify(fOther.get(), false, nullptr); r != 0)
    throw Failure("Modifying ID " + std::to_string(aId), r);
  return true;
}

bool TzvStorageRoad::DeleteById(int32_t aId) {
  RequireTransaction();
  // Positioned without reading the record: the delete reads it under the content lock, where it counts.
  if (!FindRecordById(aId, nullptr)) return false;
  // The lookup above wrote nothing into fOther, so on entry it may still hold the image of another
  // record.
  if (const TzvResult r = Writer()->RecordDelete(fOther.get(), 0); r != 0)
    throw Failure("Deleting ID " + std::to_string(aId), r);
  return true;
}

bool TzvStorageRoad::FindRecordById(int32_t aId, PzvRecordBuffer aInto) {
  RequireTable();
  fTable->FieldsDescriptor()->SetRecordField(cFieldId, fIdProbe.get(), &aId);
  const TzvResult r = Writer()->RecordGetForKey(0, 0, false, fIdProbe.get(), aInto, true, true);
  // A missing key is an ordinary answer here; other nonzero results raise.
  if (r == zvrcRecordNotFound) return false;
  Check("Reading by key", r);
  return true;
}

void TzvStorageRoad::Position(const std::string& aWhat, TzvRefNr aRefNr, const TzvRoadRow& aRow) {
  TzvRoadRow found;
  TzvRefNr refNr = 0;
  // IDs are unique, so the first match is the only one. Comparing the reference number catches an
  // ID that now belongs to another record, say one deleted and inserted again elsewhere. Only
  // aRow's ID selects the record; its name and amount are not compared with the stored ones.
  if (!FindFirst(TzvRoadIndex::riById, aRow, found, refNr) || refNr != aRefNr)
    throw EzvStorageRoad(aWhat + ": no such record", zvrcNoCurrentRecord);
}

void TzvStorageRoad::Change(const std::string& aWhat, TzvResult aResult) {
  if (aResult != 0) throw Failure(aWhat, aResult);
}

// ---- reads -------------------------------------------------------------------------------------------------------

bool TzvStorageRoad::FindFirst(TzvRoadIndex aIndex, const TzvRoadRow& aProbe, TzvRoadRow& aRow, TzvRefNr& aRefNr) {
  RequireTable();
  TzvServerTableCursor* cursor = fCursors[static_cast<size_t>(aIndex)];
  // The probe goes into fRecord and the result into fOther, so whatever a caller kept in either is
  // lost. When nothing is found, aRow and aRefNr stay unchanged.
  RowToRecord(aProbe, fRecord.get());
  const TzvResult r = cursor->RecordGetForKey(0, 0, false, fRecord.get(), fOther.get(), true, true);
  if (r == zvrcRecordNotFound) return false;
  Check("Reading by key", r);
  aRefNr = cursor->sacGetRefNr();
  aRow = RecordToRow(fOther.get());
  return true;
}

bool TzvStorageRoad::FindById(int32_t aId, TzvRoadRow& aRow, TzvRefNr& aRefNr) {
  // The key of ByID is the ID alone, so the empty name and zero amount in the probe do not affect
  // the search; the same holds for the ID in FindFirstByName.
  return FindFirst(TzvRoadIndex::riById, {aId, u"", 0}, aRow, aRefNr);
}

bool TzvStorageRoad::FindFirstByName(const std::u16string& aName, TzvRoadRow& aRow, TzvRefNr& aRefNr) {
  return FindFirst(TzvRoadIndex::riByName, {0, aName, 0}, aRow, aRefNr);
}

void TzvStorageRoad::Scan(TzvRoadIndex aIndex, bool aForward,
                          const std::function<bool(const TzvRoadRow& aRow, TzvRefNr aRefNr)>& aVisit) {
  RequireTable();
  TzvServerTableCursor* cursor = fCursors[static_cast<size_t>(aIndex)];
  // Stands outside the records, so the first RecordGetNext or RecordGetPrior gives the first or
  // last one, and an empty table ends at once.
  Check("Positioning", aForward ? cursor->SetToBegin() : cursor->SetToEnd());
  const TzvResult end = aForward ? zvrcEndOfTable : zvrcBeginningOfTable;
  for (;;) {
    const TzvResult r = aForward ? cursor->RecordGetNext(TzvLockType::zvltNoLock, fOther.get())
                                 : cursor->RecordGetPrior(TzvLockType::zvltNoLock, fOther.get());
    if (r == end) return;
    Check("Reading the next record", r);
    // The row handed over is a copy, so aVisit may overwrite fOther. It must not move the cursor
    // being scanned, though: a lookup by ID or a change moves the ByID one, and the scan would go
    // on from there.
    if (!aVisit(RecordToRow(fOther.get()), cursor->sacGetRefNr())) return;
  }
}

uint32_t TzvStorageRoad::KeyCount(TzvRoadIndex aIndex) {
  uint32_t count = 0;
  // Index raises when no table is open. Within a transaction ReadTrans makes the count include its
  // changes; outside one it is null and the committed count is read.
  Index(aIndex)->GetKeyCount(ReadTrans(), count);
  return count;
}

uint32_t TzvStorageRoad::RecordCount() {
  RequireTable();
  uint32_t count = 0;
  fTable->RecordEngine()->GetRecordCount(ReadTrans(), count);
  return count;
}

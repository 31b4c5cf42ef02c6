/*
 * Stores notes as variable-length records with an optional BLOB, and computes from an ID alone the
 * notes a test expects to find. Rows are encoded into fRecord. A keyed read leaves the stored
 * record in fOther, from which rows are decoded and changes start. Both buffers, fText and the two
 * cursors are shared by the operations, so each call overwrites what the last one left there. The
 * table must be created or opened before any read or change, and changes also need an open
 * transaction. Nonzero engine results become EzvStorageRoad exceptions unless a caller handles the
 * code first.
 */
#include "zvStorageNotes.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <tuple>

#include "zvllException.h"
#include "zvllStreams.h"
#include "zvsdFieldsDescriptor.h"
#include "zvseAutoIncEngineSimple.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsrBufferManager.h"
#include "zvsrIndexEngine.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerEngine.h"
#include "zvsrServerFolder.h"
#include "zvsrServerSession.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTransContext.h"
#include "zvsrServerTransaction.h"

namespace {

// Field numbers follow the order of the AddField calls in NewDictionary; reordering one without
// the other makes rows read and write the wrong fields.
constexpr int32_t cNotesFieldId = 0;
constexpr int32_t cNotesFieldTitle = 1;
constexpr int32_t cNotesFieldBody = 2;
constexpr int32_t cNotesFieldAttachment = 3;
// Both arrays are ordered like TzvNotesIndex, whose value also subscripts fCursors and fIndices:
// niById is entry 0, with index number 1 and name ByID.
constexpr int32_t cNotesIndexNumbers[2] = {1, 2};
const TzvString cNotesIndexNames[2] = {u"ByID", u"ByTitle"};
constexpr uint32_t cNotesTimeout = 10000;
constexpr int32_t cNotesClientVersion = 47500;

// The last converted exception may stem from an earlier failure, so its message is added only when
// its code equals the one being reported.
EzvStorageRoad NotesFailure(const std::string& aWhat, TzvResult aCode) {
  TzvResult code = 0;
  TzvString message;
  GetLastConvertedException(code, message);
  std::string text = aWhat + " failed with " + std::to_string(aCode);
  if (code == aCode && !message.empty()) text += ": " + zvStringToUtf8(message);
  return EzvStorageRoad(text, aCode);
}

// Any nonzero result throws. Callers that expect a code as a normal answer, such as record not
// found or end of table, must test for it before calling this.
void NotesCheck(const std::string& aWhat, TzvResult aResult) {
  if (aResult != 0) throw NotesFailure(aWhat, aResult);
}

} // namespace

// Everything here is borrowed from the road: fOwnsSession stays false, so Begin, Commit and
// Rollback refuse and the destructor neither rolls back nor frees the session.
TzvStorageNotes::TzvStorageNotes(TzvStorageRoad& aRoad)
    : fEngine(aRoad.Engine()), fSession(aRoad.Session()), fContext(aRoad.Context()), fDatabase(aRoad.Database()),
      fPassword(aRoad.Password()), fFailSafe(aRoad.FailSafe()) {}

TzvStorageNotes::TzvStorageNotes(TzvStorageRoad& aRoad, const std::string& aFolder)
    : fEngine(aRoad.Engine()), fPassword(aRoad.Password()), fFailSafe(aRoad.FailSafe()), fOwnsSession(true) {
  fSession = zvCreateServerObject<TzvServerSession>(fEngine, cNotesTimeout, TzvString(u"notes"), TzvString(),
                                                    TzvString(u"localhost"), cNotesClientVersion);
  // The destructor does not run for an object whose constructor throws, so a failure after the
  // session exists has to free it here.
  try {
    TzvAbstractTransContext* context = nullptr;
    NotesCheck("Creating a transaction context", fSession->TransContextCreate(context, cNotesTimeout));
    fContext = static_cast<TzvServerTransContext*>(context);
    TzvAbstractDatabase* database = nullptr;
    NotesCheck("Opening the database",
               fSession->DatabaseOpen(database, u"Path", zvUtf8ToString(aFolder), fContext, TzvOpenMode::omReadWrite,
                                      TzvShareMode::smShared, cNotesTimeout));
    fDatabase = static_cast<TzvServerDatabase*>(database);
  } catch (...) {
    fSession->Free();
    throw;
  }
}

TzvStorageNotes::~TzvStorageNotes() {
  // The engine is called directly, not through Rollback, because Rollback throws on failure and a
  // destructor must not.
  if (fOwnsSession && InTransaction()) fContext->TransactionRollback();
  // False skips the folder's close and the exception that goes with it; only the cursors are
  // released. They go before the session does.
  CloseTable(false);
  // The session frees its database and context.
  if (fOwnsSession) fSession->Free();
}

std::unique_ptr<TzvServerDataDict> TzvStorageNotes::NewDictionary(const TzvString& aCompression,
                                                                  uint8_t aCompressType,
                                                                  const TzvString& aBlobEngine) {
  auto dict = std::make_unique<TzvServerDataDict>();
  TzvFieldsDescriptor* fields = dict->FieldsDescriptor();
  // The order of these calls fixes the field numbers used by the cNotesField constants.
  fields->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, true);
  fields->AddField(u"Title", u"", TzvFieldType::zvtWideString, cTitleChars, 0, false);
  fields->AddField(u"Body", u"", TzvFieldType::zvtWideString, cBodyChars, 0, false);
  fields->AddField(u"Attachment", u"", TzvFieldType::zvtBlob, 0, 0, false);
  auto* blobs = static_cast<TzvHeapBlobDescriptor*>(dict->AddBlobDescriptor());
  blobs->SetBlobEngine(aBlobEngine);
  blobs->AddHeapDescriptor()->AddBlockHeapDescriptor();
  // Records of any length live in the heap: the default heap over the default block heap.
  auto* record =
      static_cast<TzvHeapRecordDescriptor*>(dict->AddRecordDescriptor(&TzvHeapRecordDescriptor::zvClassInfo));
  record->SetRecordEngine(u"Variable");
  TzvBaseHeapDescriptor* heap = record->AddHeapDescriptor();
  heap->SetHeapEngine(TzvString(zvcSimpleEngineName));
  heap->AddBlockHeapDescriptor()->SetBlockHeapEngine(TzvString(zvcSimpleEngineName));
  TzvBaseRecordCompressionDescriptor* compression = record->AddRecordCompressionDescriptor();
  compression->SetRecordCompressionEngine(aCompression);
  compression->SetCompressType(aCompressType);
  // The last argument allows duplicate keys: IDs are unique, titles may repeat. ByID is added
  // before ByTitle to agree with cNotesIndexNumbers.
  TzvIndexDescriptor* byId = dict->IndicesDescriptor()->AddIndex(u"ByID", 0, false);
  static_cast<TzvCompKeyDescriptor*>(byId->KeyDescriptor())->Add(u"ID");
  TzvIndexDescriptor* byTitle = dict->IndicesDescriptor()->AddIndex(u"ByTitle", 0, true);
  static_cast<TzvCompKeyDescriptor*>(byTitle->KeyDescriptor())->Add(u"Title");
  return dict;
}

// ---- the table ---------------------------------------------------------------------------------------------------

void TzvStorageNotes::CreateTable(const TzvString& aCompression, uint8_t aCompressType,
                                  const TzvString& aBlobEngine) {
  // An already open notes table is closed through the folder first, so the build does not meet
  // this object's own cursors; with no table open this does nothing.
  CloseTable();
  auto dict = NewDictionary(aCompression, aCompressType, aBlobEngine);
  NotesCheck("Building the notes table",
             fDatabase->TableBuild(false, cTableName, fPassword, dict.get(), TzvTableScope::tsPersistent, false));
  OpenTable();
}

void TzvStorageNotes::OpenTable() {
  // A second call while the table is open keeps the existing cursors and buffers.
  if (fTable != nullptr) return;
  TzvServerBaseTable* table = nullptr;
  bool readOnly = false;
  NotesCheck("Opening the notes table",
             fDatabase->sdGetTable(table, cTableName, fPassword, false, readOnly, false, false));
  if (readOnly) throw EzvStorageRoad("The notes table opened read-only");
  fTable = table->Root();
  // One cursor per index, so a scan by title and a lookup by ID keep separate positions.
  for (int i = 0; i < 2; ++i) {
    TzvAbstractCursor* cursor = nullptr;
    NotesCheck("Opening a notes cursor",
               fDatabase->CursorOpen(cursor, cTableName, fPassword, TzvOpenMode::omReadWrite, TzvShareMode::smShared,
                                     cNotesTimeout, cNotesIndexNames[i], -1, false, {}, 0, nullptr));
    fCursors[i] = static_cast<TzvServerTableCursor*>(cursor);
  }
  // The buffers pass between the fields descriptor and the record engine, so they are sized for
  // the longer of the two record lengths, plus 8 spare bytes.
  const auto recordBytes = static_cast<size_t>(
      std::max<int32_t>(fTable->FieldsDescriptor()->RecordLength(), fTable->RecordEngine()->RecordLength()) + 8);
  fRecord = std::make_unique<uint8_t[]>(recordBytes);
  fOther = std::make_unique<uint8_t[]>(recordBytes);
  // Sized for the longest string field, 2000 code units plus the terminator, so the 40-unit title
  // fits as well.
  fText.assign(static_cast<size_t>(cBodyChars) + 1, u'\0');
  for (int i = 0; i < 2; ++i)
    fIndices[i] = fTable->IndicesEngine()->biseGetIndex(cNotesIndexNumbers[i]);
}

void TzvStorageNotes::CloseTable(bool aClose) {
  if (fTable == nullptr) return;
  for (int i = 0; i < 2; ++i) {
    // A cursor can still be null here when OpenTable failed between setting fTable and opening
    // both cursors.
    if (fCursors[i] != nullptr) fCursors[i]->Free();
    fCursors[i] = nullptr;
    fIndices[i] = nullptr;
  }
  TzvServerRootTable* table = fTable;
  // Cleared before the folder is asked, so the object counts as closed even if the folder refuses
  // and the exception leaves this method.
  fTable = nullptr;
  if (aClose && !fDatabase->Folder()->sfTryCloseTable(table, true, false))
    throw EzvStorageRoad("The notes table could not be closed");
}

void TzvStorageNotes::RequireTable() const {
  if (fTable == nullptr) throw EzvStorageRoad("No notes table is open");
}

void TzvStorageNotes::RequireTransaction() const {
  RequireTable();
  if (!InTransaction()) throw EzvStorageRoad("No transaction is open");
}

// Guards Begin, Commit and Rollback: on a borrowed session the transaction belongs to the road,
// and ending it here would also end the road's own changes.
void TzvStorageNotes::RequireOwnSession() const {
  if (!fOwnsSession) throw EzvStorageRoad("The notes table runs in the road's transactions");
}

// ---- transactions ------------------------------------------------------------------------------------------------

bool TzvStorageNotes::InTransaction() const noexcept {
  return fContext != nullptr && fContext->stcTransaction != nullptr;
}

// Null when no transaction is open; the counting methods hand it to the engines as it is. It reads
// through fContext, which must be set.
TzvBaseTransaction* TzvStorageNotes::ReadTrans() const noexcept {
  return fContext->stcTransaction;
}

void TzvStorageNotes::Begin() {
  RequireOwnSession();
  RequireTable();
  // Transactions do not nest: a second Begin is refused and the open one stays as it was.
  if (InTransaction()) throw EzvStorageRoad("A transaction is already open");
  NotesCheck("Starting a transaction", fContext->TransactionStart(fFailSafe, false));
}

TzvLSN TzvStorageNotes::Commit() {
  RequireOwnSession();
  RequireTransaction();
  TzvBaseTransaction* trans = fContext->stcTransaction;
  // The state is asked before committing, so a transaction that can no longer commit is ended by a
  // rollback and the caller may Begin again.
  if (const TzvResult state = trans->CheckState(); state != 0) {
    Rollback();
    throw EzvStorageRoad("The transaction cannot commit (" + std::to_string(state) + "); it was rolled back", state);
  }
  // Read while the transaction is still open, since the commit ends it and trans must not be
  // relied on afterwards.
  const TzvLSN lsn = trans->btLSN;
  if (const TzvResult r = fContext->TransactionCommit(); r != 0) {
    // The exception is built before the rollback because NotesFailure reads the last converted
    // exception, which the rollback could replace.
    EzvStorageRoad failure = NotesFailure("Committing", r);
    Rollback();
    throw failure;
  }
  return lsn;
}

void TzvStorageNotes::Rollback() {
  RequireOwnSession();
  RequireTransaction();
  NotesCheck("Rolling back", fContext->TransactionRollback());
}

// ---- records -----------------------------------------------------------------------------------------------------

void TzvStorageNotes::RowToRecord(const TzvNoteRow& aRow, void* aRecord) {
  TzvFieldsDescriptor* fields = fTable->FieldsDescriptor();
  // The buffer is reused, so it is reset first; otherwise fields of the previous row would remain.
  // The attachment is not part of TzvNoteRow and is left as InitRecord sets it, which is why
  // Modify has to carry it over.
  fields->InitRecord(aRecord);
  fields->SetRecordField(cNotesFieldId, aRecord, &aRow.Id);
  const auto put = [&](int32_t aField, const std::u16string& aText, int32_t aChars) {
    // Longer text is cut silently: a title of 45 code units is stored as its first 40, with the
    // terminator at fText[40].
    const size_t n = std::min<size_t>(aText.size(), static_cast<size_t>(aChars));
    std::copy_n(aText.data(), n, fText.data());
    fText[n] = u'\0';
    fields->SetRecordField(aField, aRecord, fText.data());
  };
  put(cNotesFieldTitle, aRow.Title, cTitleChars);
  // An empty body is NULL: the compressed record keeps nothing of it.
  if (aRow.Body.empty())
    fields->SetRecordFieldNull(cNotesFieldBody, aRecord, true);
  else
    put(cNotesFieldBody, aRow.Body, cBodyChars);
}

TzvNoteRow TzvStorageNotes::RecordToRow(const void* aRecord) {
  TzvFieldsDescriptor* fields = fTable->FieldsDescriptor();
  TzvNoteRow row;
  bool isNull = false;
  fields->GetRecordField(cNotesFieldId, aRecord, isNull, &row.Id);
  const auto get = [&](int32_t aField, std::u16string& aText, int32_t aChars) {
    // Clearing the whole field length plus terminator removes text left by the previous field or
    // row, which could otherwise follow a shorter value.
    std::fill_n(fText.data(), aChars + 1, u'\0');
    fields->GetRecordField(aField, aRecord, isNull, fText.data());
    // The text ends at the first zero or at the field's full length. A NULL field leaves the
    // string empty, so a body stored as NULL compares equal to the empty body it came from.
    if (!isNull) aText.assign(fText.data(), std::find(fText.data(), fText.data() + aChars, u'\0'));
  };
  get(cNotesFieldTitle, row.Title, cTitleChars);
  get(cNotesFieldBody, row.Body, cBodyChars);
  return row;
}

TzvRefNr TzvStorageNotes::Insert(const TzvNoteRow& aRow) {
  RequireTransaction();
  RowToRecord(aRow, fRecord.get());
  NotesCheck("Inserting note " + std::to_string(aRow.Id),
             fCursors[0]->RecordInsert(TzvLockType::zvltNoLock, fRecord.get(), nullptr));
  // Taken from the cursor that did the insert, before another call moves it. Callers keep this
  // number, as later changes must name it together with the ID.
  return fCursors[0]->sacGetRefNr();
}

// The record is found by aOld's ID and must have the number aRefNr; aOld's title and body are not
// compared with the stored ones.
void TzvStorageNotes::Modify(TzvRefNr aRefNr, const TzvNoteRow& aOld, const TzvNoteRow& aNew) {
  RequireTransaction();
  const std::string what = "Modifying note " + std::to_string(aOld.Id);
  // Must come before RowToRecord: Position encodes its probe into fRecord and would overwrite the
  // new row.
  Position(what, aRefNr, aOld);
  RowToRecord(aNew, fRecord.get());
  // The attachment stays as stored (Position read the record into fOther).
  TzvFieldsDescriptor* fields = fTable->FieldsDescriptor();
  if (fields->IsRecordFieldNull(cNotesFieldAttachment, fOther.get())) {
    fields->SetRecordFieldNull(cNotesFieldAttachment, fRecord.get(), true);
  } else {
    bool isNull = false;
    TzvBlobNr nr = 0;
    // The field holds the BLOB's number, not its bytes, so copying the number keeps the same BLOB
    // attached to the modified record.
    fields->GetRecordField(cNotesFieldAttachment, fOther.get(), isNull, &nr);
    fields->SetRecordField(cNotesFieldAttachment, fRecord.get(), &nr);
  }
  NotesCheck(what, fCursors[0]->RecordModify(fRecord.get(), false, nullptr));
}

// Positions on the record, then clears, creates or rewrites the BLOB and posts the record. The
// posted record starts as a copy of the stored one in fOther, because fRecord holds only
// Position's probe at that point.
void TzvStorageNotes::SetAttachment(TzvRefNr aRefNr, const TzvNoteRow& aRow, const std::vector<uint8_t>& aData) {
  RequireTransaction();
  const std::string what = "Setting the attachment of note " + std::to_string(aRow.Id);
  Position(what, aRefNr, aRow);
  TzvFieldsDescriptor* fields = fTable->FieldsDescriptor();
  TzvServerTableCursor* cursor = fCursors[0];
  const TzvRecID recID{aRefNr, 0}; // the table has no insert-LSN field
  const auto length = static_cast<uint32_t>(aData.size());
  bool isNull = false;
  TzvBlobNr nr = 0;
  fields->GetRecordField(cNotesFieldAttachment, fOther.get(), isNull, &nr);
  // A number of 0 counts as no attachment, just like NULL.
  const bool hasOne = !isNull && nr != 0;
  // BLOB changes count once the record is posted: a session with the BLOB cache keeps them apart until then (and
  // posts an empty BLOB as NULL), so every change ends with a modify of the record, also when the number stays.
  std::memcpy(fRecord.get(), fOther.get(), static_cast<size_t>(fields->RecordLength()));
  if (length == 0) {
    // An empty attachment is none, whichever BLOB handler the session has.
    if (!hasOne) return;
    NotesCheck(what, cursor->BlobDelete(recID, cNotesFieldAttachment, nr));
    fields->SetRecordFieldNull(cNotesFieldAttachment, fRecord.get(), true);
  } else if (!hasOne) {
    // The create call fills in nr, which the write needs and which the record must then carry, or
    // nothing would refer to the new BLOB.
    NotesCheck(what, cursor->BlobCreate(recID, cNotesFieldAttachment, nr));
    NotesCheck(what, cursor->BlobWrite(recID, cNotesFieldAttachment, nr, 0, length, aData.data()));
    fields->SetRecordField(cNotesFieldAttachment, fRecord.get(), &nr);
  } else {
    NotesCheck(what, cursor->BlobWrite(recID, cNotesFieldAttachment, nr, 0, length, aData.data()));
    // Writing from offset 0 leaves an old tail in place. Going from 300000 bytes to 100, the write
    // replaces bytes 0 to 99 and the truncation drops the rest; a longer attachment has already
    // grown by the write.
    NotesCheck(what, cursor->BlobTruncate(recID, cNotesFieldAttachment, nr, length));
  }
  NotesCheck(what, cursor->RecordModify(fRecord.get(), false, nullptr));
}

// Expects fOther to hold the stored record, as Position leaves it, and overwrites fRecord. It
// suits changes that keep the BLOB number; a new number has to be set in the record, as
// SetAttachment does.
void TzvStorageNotes::PostAttachment(const std::string& aWhat) {
  // The caching BLOB handler keeps a changed BLOB in its cache until the record is posted; the unchanged record
  // posted again copies it back into the table's BLOB.
  std::memcpy(fRecord.get(), fOther.get(), static_cast<size_t>(fTable->FieldsDescriptor()->RecordLength()));
  NotesCheck(aWhat, fCursors[0]->RecordModify(fRecord.get(), false, nullptr));
}

uint32_t TzvStorageNotes::AppendAttachment(TzvRefNr aRefNr, const TzvNoteRow& aRow, const uint8_t* aData,
                                           uint32_t aLength) {
  RequireTransaction();
  const std::string what = "Appending to the attachment of note " + std::to_string(aRow.Id);
  Position(what, aRefNr, aRow);
  TzvFieldsDescriptor* fields = fTable->FieldsDescriptor();
  bool isNull = false;
  TzvBlobNr nr = 0;
  fields->GetRecordField(cNotesFieldAttachment, fOther.get(), isNull, &nr);
  if (isNull || nr == 0) throw EzvStorageRoad(what + ": the note has no attachment");
  const TzvRecID recID{aRefNr, 0};
  uint32_t length = 0;
  // The present length is the offset to write at: with 100 bytes stored, 50 more go to offsets 100
  // to 149 and the answer is 150. With aLength 0 nothing is written, yet the record is still
  // posted.
  NotesCheck(what, fCursors[0]->BlobGetLength(recID, cNotesFieldAttachment, nr, length, false, nullptr));
  if (aLength > 0) NotesCheck(what, fCursors[0]->BlobWrite(recID, cNotesFieldAttachment, nr, length, aLength, aData));
  PostAttachment(what);
  return length + aLength;
}

bool TzvStorageNotes::Attachment(TzvRefNr aRefNr, const TzvNoteRow& aRow, std::vector<uint8_t>& aData) {
  // Cleared first, so the caller never sees old bytes when the answer is false or an exception is
  // thrown.
  aData.clear();
  const std::string what = "Reading the attachment of note " + std::to_string(aRow.Id);
  Position(what, aRefNr, aRow);
  TzvFieldsDescriptor* fields = fTable->FieldsDescriptor();
  bool isNull = false;
  TzvBlobNr nr = 0;
  fields->GetRecordField(cNotesFieldAttachment, fOther.get(), isNull, &nr);
  if (isNull || nr == 0) return false;
  const TzvRecID recID{aRefNr, 0};
  uint32_t length = 0;
  NotesCheck(what, fCursors[0]->BlobGetLength(recID, cNotesFieldAttachment, nr, length, false, nullptr));
  TzvMemoryStream stream;
  NotesCheck(what, fCursors[0]->BlobRead(recID, cNotesFieldAttachment, nr, 0, length, &stream, false, nullptr));
  // Fewer or more bytes than the reported length count as an error, so a partial attachment is not
  // returned as a whole one.
  if (stream.Size() != length) throw EzvStorageRoad(what + ": short read");
  aData.assign(stream.ByteArray(), stream.ByteArray() + length);
  return true;
}

uint32_t zvNoteAttachmentLength(int32_t aId, bool aFinal) {
  static constexpr uint32_t cSizes[8] = {0, 1, 100, 4095, 4096, 70000, 300000, 1048576};
  // Sizes repeat every eight IDs: ID 3 starts with 4095 bytes, and IDs 8, 16 and 24 start with
  // none.
  const uint32_t first = cSizes[static_cast<uint32_t>(aId) % 8];
  if (!aFinal) return first;
  // Tested before the rule for 4, so multiples of 12 grow. ID 3 goes from 4095 to 8290 bytes, ID
  // 24 from none to 100, and ID 15 stays at the cap of 1048576. ID 4 shrinks from 4096 to 1365.
  if (aId % 3 == 0) return std::min<uint32_t>(2 * first + 100, 1048576);
  if (aId % 4 == 0) return first / 3;
  return first;
}

std::vector<uint8_t> zvNoteAttachment(int32_t aId, uint32_t aLength) {
  std::vector<uint8_t> data(aLength);
  // The first term repeats every 256 bytes; the shift adds 1 every 2048 bytes, so equal-looking
  // blocks differ and a misplaced one shows. For ID 2, offset 0 holds 14 and offset 2048 holds 15.
  // As aLength plays no part, a shorter attachment is a prefix of a longer one.
  for (uint32_t i = 0; i < aLength; ++i)
    data[i] = static_cast<uint8_t>(i * 131u + static_cast<uint32_t>(aId) * 7u + (i >> 11));
  return data;
}

void TzvStorageNotes::Delete(TzvRefNr aRefNr, const TzvNoteRow& aRow) {
  RequireTransaction();
  const std::string what = "Deleting note " + std::to_string(aRow.Id);
  // Also loads the stored record into fOther, which the delete below passes on.
  Position(what, aRefNr, aRow);
  NotesCheck(what, fCursors[0]->RecordDelete(fOther.get(), 0));
}

// Puts the ID cursor on the record, leaves its stored form in fOther and the encoded probe in
// fRecord. Comparing the reference number refuses a stale one, for example when the note was
// deleted and its ID inserted again as another record.
void TzvStorageNotes::Position(const std::string& aWhat, TzvRefNr aRefNr, const TzvNoteRow& aRow) {
  TzvNoteRow found;
  TzvRefNr refNr = 0;
  if (!FindFirst(TzvNotesIndex::niById, aRow, found, refNr) || refNr != aRefNr)
    throw EzvStorageRoad(aWhat + ": no such record", zvrcNoCurrentRecord);
}

// ---- reads -------------------------------------------------------------------------------------------------------

bool TzvStorageNotes::FindFirst(TzvNotesIndex aIndex, const TzvNoteRow& aProbe, TzvNoteRow& aRow, TzvRefNr& aRefNr) {
  RequireTable();
  TzvServerTableCursor* cursor = fCursors[static_cast<size_t>(aIndex)];
  // The whole probe is encoded, but only the field the chosen index is built on decides the match.
  RowToRecord(aProbe, fRecord.get());
  const TzvResult r = cursor->RecordGetForKey(0, 0, false, fRecord.get(), fOther.get(), true, true);
  // Not found is an answer, not an error, so it is handled before NotesCheck; aRow and aRefNr then
  // keep their values.
  if (r == zvrcRecordNotFound) return false;
  NotesCheck("Reading a note by key", r);
  aRefNr = cursor->sacGetRefNr();
  aRow = RecordToRow(fOther.get());
  return true;
}

bool TzvStorageNotes::FindById(int32_t aId, TzvNoteRow& aRow, TzvRefNr& aRefNr) {
  return FindFirst(TzvNotesIndex::niById, {aId, u"", u""}, aRow, aRefNr);
}

// The title passes through the same cut to 40 code units as on insert, so a longer title still
// finds the record stored from it.
bool TzvStorageNotes::FindFirstByTitle(const std::u16string& aTitle, TzvNoteRow& aRow, TzvRefNr& aRefNr) {
  return FindFirst(TzvNotesIndex::niByTitle, {0, aTitle, u""}, aRow, aRefNr);
}

// The visitor gets a decoded copy of the row and returns false to stop early. During an ID scan it
// must not look up by ID or change notes through this object, since those calls move the same
// cursor.
void TzvStorageNotes::Scan(TzvNotesIndex aIndex, bool aForward,
                           const std::function<bool(const TzvNoteRow& aRow, TzvRefNr aRefNr)>& aVisit) {
  RequireTable();
  TzvServerTableCursor* cursor = fCursors[static_cast<size_t>(aIndex)];
  NotesCheck("Positioning", aForward ? cursor->SetToBegin() : cursor->SetToEnd());
  // The code that ends the loop depends on the direction and has to be tested before NotesCheck,
  // which would throw on it.
  const TzvResult end = aForward ? zvrcEndOfTable : zvrcBeginningOfTable;
  for (;;) {
    const TzvResult r = aForward ? cursor->RecordGetNext(TzvLockType::zvltNoLock, fOther.get())
                                 : cursor->RecordGetPrior(TzvLockType::zvltNoLock, fOther.get());
    if (r == end) return;
    NotesCheck("Reading the next note", r);
    if (!aVisit(RecordToRow(fOther.get()), cursor->sacGetRefNr())) return;
  }
}

uint32_t TzvStorageNotes::KeyCount(TzvNotesIndex aIndex) {
  RequireTable();
  uint32_t count = 0;
  // Asks the index engine itself rather than walking the cursor, so the cursor's position is kept.
  fIndices[static_cast<int>(aIndex)]->GetKeyCount(ReadTrans(), count);
  return count;
}

uint32_t TzvStorageNotes::RecordCount() {
  RequireTable();
  uint32_t count = 0;
  fTable->RecordEngine()->GetRecordCount(ReadTrans(), count);
  return count;
}

// ---- the expected notes ------------------------------------------------------------------------------------------

std::u16string zvNoteText(uint32_t aSeed, size_t aLength) {
  static const char16_t* const words[] = {
      u"table", u"record",  u"heap",       u"segment",  u"block",  u"note",       u"the",          u"of",
      u"and",   u"forward", u"compressed", u"variable", u"length", u"\u00e4rger", u"\u4e2d\u6587", u"caf\u00e9"};
  // The standard fixes the sequence of mt19937 for a given seed, and plain remainders are used
  // instead of a library distribution, whose results may differ between implementations. The same
  // seed thus gives the same text everywhere.
  std::mt19937 random(aSeed);
  std::u16string text;
  // The last word and separator overshoot by at most 11 code units, so the spare 16 avoid a
  // reallocation.
  text.reserve(aLength + 16);
  while (text.size() < aLength) {
    text += words[random() % (sizeof(words) / sizeof(words[0]))];
    text += random() % 9 == 0 ? u". " : u" ";
  }
  // The cut may fall inside a word but not inside a character, as each character in the list is a
  // single UTF-16 code unit.
  text.resize(aLength);
  return text;
}

// IDs 53 apart share a title, as 1 and 54 do with Title 1, which gives the title index its
// duplicates.
TzvNoteRow zvNoteInsertedRow(int32_t aId) {
  const std::string title = "Title " + std::to_string(aId % 53);
  const auto seed = static_cast<uint32_t>(aId);
  // The first number drawn decides the length: for ID 1 it is 48271, and its remainder by 701
  // gives 603 code units. Multiples of 19 get an empty body and so exercise the NULL case.
  const size_t length = aId % 19 == 0 ? 0 : static_cast<size_t>(std::minstd_rand(seed)() % 701);
  return {aId, std::u16string(title.begin(), title.end()), zvNoteText(seed, length)};
}

bool zvNoteDeleted(int32_t aId) {
  return aId % 11 == 0;
}

TzvNoteRow zvNoteFinalRow(int32_t aId) {
  // Starts from the inserted row, so the lengths build on it. ID 3 grows from 407 to 1222 code
  // units of new text, ID 57 from empty to 1, and ID 4 shrinks from 309 to 77. Multiples of 12
  // grow, as 3 is tested first.
  TzvNoteRow row = zvNoteInsertedRow(aId);
  if (aId % 3 == 0)
    row.Body = zvNoteText(static_cast<uint32_t>(aId) + 1,
                          std::min<size_t>(row.Body.size() * 3 + 1, TzvStorageNotes::cBodyChars));
  else if (aId % 4 == 0)
    row.Body.resize(row.Body.size() / 4);
  // Independent of the body rules, so ID 21 changes both fields. The longest result, Changed Title
  // 52, stays well within 40 code units.
  if (aId % 7 == 0) row.Title = u"Changed " + row.Title;
  return row;
}

std::vector<TzvNoteRow> zvNoteFinalRows(int32_t aNotes) {
  std::vector<TzvNoteRow> rows;
  // Rows come out in ascending ID order without the deleted ones: for 12 notes, IDs 1 to 10 and
  // 12.
  for (int32_t id = 1; id <= aNotes; ++id)
    if (!zvNoteDeleted(id)) rows.push_back(zvNoteFinalRow(id));
  return rows;
}

TzvNoteRow zvNoteKillGrownRow(int32_t aId) {
  TzvNoteRow row = zvNoteInsertedRow(aId);
  // Only the body changes; title and ID stay as inserted, so just the record's length and text
  // differ.
  row.Body = zvNoteText(static_cast<uint32_t>(aId) + 7, 1500);
  return row;
}

// Checks the order while scanning, then the number of rows, then their contents, and reports the
// first kind of difference found.
std::string zvNoteCheckScan(TzvStorageNotes& aNotes, TzvNotesIndex aIndex, bool aForward,
                            const std::vector<TzvNoteRow>& aExpected) {
  const bool byId = aIndex == TzvNotesIndex::niById;
  const std::string what =
      std::string("notes in ") + (byId ? "ID" : "title") + (aForward ? " order" : " reverse order");
  std::vector<TzvNoteRow> seen;
  seen.reserve(aExpected.size());
  std::string problem;
  aNotes.Scan(aIndex, aForward, [&](const TzvNoteRow& aRow, TzvRefNr) {
    if (!seen.empty()) {
      const TzvNoteRow& before = seen.back();
      // IDs must strictly rise or fall, so a repeated ID is reported; neighbouring titles may be
      // equal.
      const bool inOrder = byId ? (aForward ? before.Id < aRow.Id : before.Id > aRow.Id)
                                : (aForward ? before.Title <= aRow.Title : before.Title >= aRow.Title);
      if (!inOrder) {
        problem = what + ": ID " + std::to_string(aRow.Id) + " after ID " + std::to_string(before.Id);
        return false;
      }
    }
    seen.push_back(aRow);
    // Stops one row past the expected number, which bounds the scan. With 10 rows expected and 15
    // stored, the message therefore says 11 records.
    return seen.size() <= aExpected.size();
  });
  if (!problem.empty()) return problem;
  if (seen.size() != aExpected.size())
    return what + ": " + std::to_string(seen.size()) + " records, expected " + std::to_string(aExpected.size());
  const auto byKey = [](const TzvNoteRow& a, const TzvNoteRow& b) {
    return std::tie(a.Id, a.Title, a.Body) < std::tie(b.Id, b.Title, b.Body);
  };
  // Both lists are sorted by the full row because equal titles may arrive in any order; this also
  // makes forward and reverse scans comparable with the same expected rows.
  std::sort(seen.begin(), seen.end(), byKey);
  std::vector<TzvNoteRow> expected = aExpected;
  std::sort(expected.begin(), expected.end(), byKey);
  for (size_t i = 0; i < seen.size(); ++i)
    if (!(seen[i] == expected[i])) return what + ": note " + std::to_string(seen[i].Id) + " differs";
  return {};
}

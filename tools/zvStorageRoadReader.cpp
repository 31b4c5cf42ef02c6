/*
 * Reads and inserts road rows through a separate session on the road's engine. The constructor
 * opens context, database and cursor in that order, each needing the one before. Both methods move
 * the same cursor and pass rows through the one buffer fRecord, so calls on one reader must not
 * overlap. The road must outlive the reader, which keeps a reference to it for converting rows.
 */
#include "zvStorageRoadReader.h"

#include <algorithm>

#include "zvllException.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsrRecordEngine.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerEngine.h"
#include "zvsrServerSession.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableCursor.h"

namespace {

constexpr uint32_t cReaderTimeout = 10000;
constexpr int32_t cReaderClientVersion = 47500;

void ReaderCheck(const char* aWhat, TzvResult aResult) {
  if (aResult != 0) throw EzvStorageRoad(std::string(aWhat) + " failed with " + std::to_string(aResult), aResult);
}

} // namespace

TzvRoadReader::TzvRoadReader(TzvStorageRoad& aRoad, const std::string& aFolder, bool aWritable) : fRoad(aRoad) {
  // The open table supplies the cursor's table name and the record lengths below.
  if (aRoad.Table() == nullptr) throw EzvStorageRoad("No table is open");
  fSession = zvCreateServerObject<TzvServerSession>(aRoad.Engine(), cReaderTimeout, TzvString(u"reader"), TzvString(),
                                                    TzvString(u"localhost"), cReaderClientVersion);
  try {
    ReaderCheck("Creating a transaction context", fSession->TransContextCreate(fContext, cReaderTimeout));
    TzvAbstractDatabase* database = nullptr;
    ReaderCheck("Opening the database",
                fSession->DatabaseOpen(database, u"Path", zvUtf8ToString(aFolder), fContext, TzvOpenMode::omReadWrite,
                                       TzvShareMode::smShared, cReaderTimeout));
    // Only the cursor's mode follows aWritable; the database is opened read-write either way.
    ReaderCheck("Opening a cursor", static_cast<TzvServerDatabase*>(database)->CursorOpen(
                                        fCursor, aRoad.Table()->srtName(), aRoad.Password(),
                                        aWritable ? TzvOpenMode::omReadWrite : TzvOpenMode::omReadOnly,
                                        TzvShareMode::smShared, cReaderTimeout, u"ByID", -1, false, {}, 0, nullptr));
  } catch (...) {
    // The destructor does not run when a constructor throws, so the session is freed here.
    fSession->Free();
    throw;
  }
  TzvServerRootTable* table = aRoad.Table();
  fRecord.resize(static_cast<size_t>(
      std::max<int32_t>(table->FieldsDescriptor()->RecordLength(), table->RecordEngine()->RecordLength()) + 8));
}

TzvRoadReader::~TzvRoadReader() {
  // Goes before the session, which takes down the database the cursor was opened on.
  if (fCursor != nullptr) static_cast<TzvServerTableCursor*>(fCursor)->Free();
  // The session frees its database and context.
  fSession->Free();
}

std::vector<TzvRoadRow> TzvRoadReader::ReadAll() {
  auto* cursor = static_cast<TzvServerTableCursor*>(fCursor);
  std::vector<TzvRoadRow> rows;
  // Starts over on each call, so ReadAll can be repeated.
  ReaderCheck("Positioning", cursor->SetToBegin());
  for (;;) {
    const TzvResult r = cursor->RecordGetNext(TzvLockType::zvltNoLock, fRecord.data());
    // Tested before ReaderCheck, which would turn the normal end of the walk into an exception.
    if (r == zvrcEndOfTable) return rows;
    ReaderCheck("Reading the next record", r);
    rows.push_back(fRoad.RecordToRow(fRecord.data()));
  }
}

void TzvRoadReader::InsertCommitted(const TzvRoadRow& aRow, bool aFailSafe) {
  auto* cursor = static_cast<TzvServerTableCursor*>(fCursor);
  // Converted before the transaction starts, so an exception here leaves none open.
  fRoad.RowToRecord(aRow, fRecord.data());
  ReaderCheck("Starting a transaction", fContext->TransactionStart(aFailSafe, false));
  TzvResult r = cursor->RecordInsert(TzvLockType::zvltNoLock, fRecord.data(), nullptr);
  // Commits only after a successful insert; r then holds the first failure of the two.
  if (r == 0) r = fContext->TransactionCommit();
  if (r != 0) {
    // The rollback's own result is dropped, so the exception carries the code of the failed insert
    // or commit.
    fContext->TransactionRollback();
    ReaderCheck("Inserting a record", r);
  }
}

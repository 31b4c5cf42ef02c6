/*
 * Sets up a small bank on a storage road and lets many sessions move amounts between its accounts.
 * The bank owns the road and fills the accounts; each client brings its own session, transaction
 * context, database and three cursors on the same engine. A transfer first positions its cursors
 * by key, then locks, changes and commits what they stand on. Calls made inside a transaction hand
 * their result to InTransaction, so a failure leaves none open and the caller gets the code of the
 * failed call. The road must outlive its clients, which use its engine and its record conversion.
 */
#include "zvBankTransfers.h"

#include <algorithm>
#include <functional>

#include "zvllConst.h"
#include "zvsrRecordEngine.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerEngine.h"
#include "zvsrServerSession.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTransContext.h"

namespace {

const TzvString cAccounts = u"Accounts";
const TzvString cAudit = u"Audit";

std::u16string AccountName(int32_t aId) {
  return u"Account " + zvIntToDecStr(aId);
}

} // namespace

// ---- the bank ------------------------------------------------------------------------------------------------------

TzvBankTransfers::TzvBankTransfers(const std::string& aFolder, int32_t aAccounts, bool aFailSafe)
    : fFolder(aFolder), fAccounts(aAccounts), fFailSafe(aFailSafe) {
  zvRoadProcessStart();
  fRoad = std::make_unique<TzvStorageRoad>(aFolder);
  fRoad->SetFailSafe(aFailSafe);
  // The inserts below name no table and go to the one the road has open, so Accounts must be
  // created last.
  fRoad->CreateTable(cAudit);
  fRoad->CreateTable(cAccounts);
  fRoad->Begin();
  for (int32_t id = 1; id <= aAccounts; ++id)
    fRoad->Insert({id, AccountName(id), cFirstAmount});
  fRoad->Commit();
}

TzvBankTransfers::~TzvBankTransfers() = default;

std::unique_ptr<TzvBankClient> TzvBankTransfers::NewClient(uint32_t aTimeoutMs) {
  // The client's constructor is private and open to this class as a friend, which std::make_unique
  // could not use.
  return std::unique_ptr<TzvBankClient>(new TzvBankClient(*this, aTimeoutMs));
}

// A transfer takes from one account what it gives to another, so this stays at the number of
// accounts times cFirstAmount: 32 accounts give 32000.
int64_t TzvBankTransfers::CommittedSum() {
  int64_t sum = 0;
  fRoad->Scan(TzvRoadIndex::riById, true, [&](const TzvRoadRow& aRow, TzvRefNr) {
    sum += aRow.Amount;
    return true;
  });
  return sum;
}

// The road works on one table at a time. Accounts has to be open again at the end, since
// CommittedSum and the constructor of a new client rely on the road's current table.
uint32_t TzvBankTransfers::AuditRows() {
  fRoad->CloseTable();
  fRoad->OpenTable(cAudit);
  const uint32_t count = fRoad->RecordCount();
  fRoad->CloseTable();
  fRoad->OpenTable(cAccounts);
  return count;
}

// ---- a client ------------------------------------------------------------------------------------------------------

TzvBankClient::TzvBankClient(TzvBankTransfers& aBank, uint32_t aTimeoutMs) : fBank(aBank) {
  TzvStorageRoad& road = *aBank.fRoad;
  fSession = zvCreateServerObject<TzvServerSession>(road.Engine(), aTimeoutMs, TzvString(u"bank"), TzvString(),
                                                    TzvString(u"localhost"), 47500);
  const auto require = [&](TzvResult aResult, const char* aWhat) {
    if (aResult != 0) throw EzvStorageRoad(std::string("bank client: ") + aWhat, aResult);
  };
  TzvAbstractTransContext* context = nullptr;
  require(fSession->TransContextCreate(context, aTimeoutMs), "transaction context");
  fContext = static_cast<TzvServerTransContext*>(context);
  TzvAbstractDatabase* database = nullptr;
  // The database is opened in fContext, so one transaction there covers all three cursors.
  require(fSession->DatabaseOpen(database, u"Path", zvUtf8ToString(aBank.fFolder), fContext, TzvOpenMode::omReadWrite,
                                 TzvShareMode::smShared, aTimeoutMs),
          "database");
  fDatabase = static_cast<TzvServerDatabase*>(database);
  const auto open = [&](const TzvString& aTable) {
    TzvAbstractCursor* cursor = nullptr;
    require(fDatabase->CursorOpen(cursor, aTable, TzvString(), TzvOpenMode::omReadWrite, TzvShareMode::smShared,
                                  aTimeoutMs, u"ByID", -1, false, {}, 0, nullptr),
            "cursor");
    return static_cast<TzvServerTableCursor*>(cursor);
  };
  fFrom = open(cAccounts);
  fTo = open(cAccounts);
  fAudit = open(cAudit);
  TzvServerRootTable* table = road.Table();
  // The larger of the two record lengths plus 8 spare bytes, so each buffer fits either form of
  // the record. fRow serves both tables, which share one row layout.
  const auto bytes = static_cast<size_t>(
      std::max<int32_t>(table->FieldsDescriptor()->RecordLength(), table->RecordEngine()->RecordLength()) + 8);
  fKey = std::make_unique<uint8_t[]>(bytes);
  fRow = std::make_unique<uint8_t[]>(bytes);
  fOther = std::make_unique<uint8_t[]>(bytes);
}

TzvBankClient::~TzvBankClient() {
  // An open transaction is ended first, while its cursors still exist; the cursors go before the
  // session that owns their database.
  if (fContext != nullptr) fContext->atcForceRollback();
  for (TzvServerTableCursor* cursor : {fFrom, fTo, fAudit})
    if (cursor != nullptr) cursor->Free();
  // The session frees its database and transaction context.
  if (fSession != nullptr) fSession->Free();
}

TzvResult TzvBankClient::Position(TzvServerTableCursor* aCursor, int32_t aId) {
  // Only the ID matters for a search on ByID, so name and amount stay blank. The call is made for
  // the position it leaves; the record in fOther is not used.
  fBank.fRoad->RowToRecord({aId, u"", 0}, fKey.get());
  return aCursor->RecordGetForKey(0, 0, false, fKey.get(), fOther.get(), true, true);
}

// Rolls back every level after a failed call and answers its code; 0 passes through.
TzvResult TzvBankClient::InTransaction(TzvResult aResult, const char* aCall) {
  if (aResult == 0) return 0;
  fLastCall = aCall;
  int32_t level = -1;
  // Stops when no level is answered any more, when a rollback fails and is forced instead, or
  // after 16 rounds. The codes of the rollbacks are dropped in favour of aResult.
  for (int levels = 0; fContext->TransactionGetLevel(level) == 0 && levels < 16; ++levels)
    if (fContext->TransactionRollback() != 0) {
      fContext->atcForceRollback();
      break;
    }
  return aResult;
}

TzvResult TzvBankClient::Transfer(int32_t aFrom, int32_t aTo, int64_t aAmount, int32_t aAuditId,
                                  TzvBankPattern aPattern) {
  TzvStorageRoad& road = *fBank.fRoad;
  fLastCall.clear();
  // The reads a client shows before it decides: outside the transaction, leaving each cursor on its account.
  if (TzvResult r = Position(fFrom, aFrom); r != 0) {
    fLastCall = "read the first account";
    return r;
  }
  if (TzvResult r = Position(fTo, aTo); r != 0) {
    fLastCall = "read the second account";
    return r;
  }
  TzvResult r = 0;
  if (aPattern == TzvBankPattern::bpStartWith) {
    // fTo is not named because fFrom already stands for the same table.
    r = fContext->TransactionStartWith(fBank.fFailSafe, false, {fFrom, fAudit});
  } else {
    r = fContext->TransactionStart(fBank.fFailSafe, false);
  }
  // Nothing was started, so this returns without InTransaction and its rollback.
  if (r != 0) {
    fLastCall = "start";
    return r;
  }
  // Reads the record the cursor stands on, so it depends on Position above. The amounts are taken
  // from this locked read, as another client may have changed the account since the first one.
  if (r = InTransaction(fFrom->RecordGet(TzvLockType::zvltWriteLock, fRow.get()), "lock the first account"); r != 0)
    return r;
  TzvRoadRow from = road.RecordToRow(fRow.get());
  if (r = InTransaction(fTo->RecordGet(TzvLockType::zvltWriteLock, fRow.get()), "lock the second account"); r != 0)
    return r;
  TzvRoadRow to = road.RecordToRow(fRow.get());
  // Transfer(3, 7, 25) on fresh accounts gives 975 and 1025. With equal accounts both rows would
  // start from the same 1000 and the sum would not hold. An amount may go below zero.
  from.Amount -= aAmount;
  to.Amount += aAmount;
  road.RowToRecord(from, fRow.get());
  if (r = InTransaction(fFrom->RecordModify(fRow.get(), true, nullptr), "change the first account"); r != 0) return r;
  road.RowToRecord(to, fRow.get());
  if (r = InTransaction(fTo->RecordModify(fRow.get(), true, nullptr), "change the second account"); r != 0) return r;
  // The audit row reuses the account layout: its own ID, the name of the paying account and the
  // amount moved, such as "Account 3" and 25.
  road.RowToRecord({aAuditId, AccountName(aFrom), aAmount}, fRow.get());
  if (r = InTransaction(fAudit->RecordInsert(TzvLockType::zvltNoLock, fRow.get(), nullptr), "add the audit row");
      r != 0)
    return r;
  return InTransaction(fContext->TransactionCommit(), "commit");
}

TzvResult TzvBankClient::ReadSum(bool aSnapshot, int64_t& aSum, int32_t* aAuditRows) {
  aSum = 0;
  fLastCall.clear();
  if (TzvResult r = fContext->TransactionStart(false, aSnapshot); r != 0) {
    fLastCall = "start a read";
    return r;
  }
  const auto walk = [&](TzvServerTableCursor* aCursor, const std::function<void()>& aRow) -> TzvResult {
    if (TzvResult r = InTransaction(aCursor->SetToBegin(), "walk a table"); r != 0) return r;
    for (;;) {
      const TzvResult next = aCursor->RecordGetNext(TzvLockType::zvltNoLock, fRow.get());
      // The end of the table is the normal way out and must be tested before InTransaction, which
      // would roll back the read.
      if (next == zvrcEndOfTable) return 0;
      if (TzvResult r = InTransaction(next, "walk a table"); r != 0) return r;
      aRow();
    }
  };
  // This moves fFrom off its account, which is fine because Transfer positions it anew. After a
  // failure aSum holds only the rows read so far.
  if (TzvResult r = walk(fFrom, [&] { aSum += fBank.fRoad->RecordToRow(fRow.get()).Amount; }); r != 0) return r;
  if (aAuditRows != nullptr) {
    *aAuditRows = 0;
    if (TzvResult r = walk(fAudit, [&] { ++*aAuditRows; }); r != 0) return r;
  }
  return InTransaction(fContext->TransactionCommit(), "end the read");
}

// Bank transfers between the rows of one table from many sessions at once, the load of a read-then-write
// transaction: a client reads two accounts outside a transaction (its two cursors stand on them), then in one
// transaction reads both again with a write lock, moves an amount from one to the other and adds a row to the audit
// table, and commits. The transaction starts plainly (the content locks are taken as the reads and writes come) or
// with the cursors of both tables named (their content locks taken for writing up front). Shared by the multi-session
// test and the transfer benchmark.
//
//   TzvBankTransfers bank(folder, 32);          // "Accounts" with rows 1..32 of amount 1000, an empty "Audit"
//   auto client = bank.NewClient(5000);         // a session with its context, database and cursors
//   TzvResult r = client->Transfer(3, 7, 25, TzvBankPattern::bpPlain);
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zvStorageRoad.h"

class TzvServerTableCursor;

enum class TzvBankPattern : uint8_t {
  bpPlain,     // a plain start; the content locks come with the reads and writes
  bpStartWith, // a start that names the cursors of both tables
};

class TzvBankClient;

class TzvBankTransfers {
public:
  static constexpr int64_t cFirstAmount = 1000;

  // The engine on aFolder (ending in '/') with the two tables; every account starts with cFirstAmount. With
  // aFailSafe every commit is journaled.
  TzvBankTransfers(const std::string& aFolder, int32_t aAccounts, bool aFailSafe = false);
  ~TzvBankTransfers();
  TzvBankTransfers(const TzvBankTransfers&) = delete;
  TzvBankTransfers& operator=(const TzvBankTransfers&) = delete;

  // A client on its own session; its calls wait at most aTimeoutMs for a lock.
  std::unique_ptr<TzvBankClient> NewClient(uint32_t aTimeoutMs);
  int32_t Accounts() const noexcept { return fAccounts; }
  TzvStorageRoad& Road() noexcept { return *fRoad; }
  // The sum over all accounts and the number of audit rows, committed, read through the road's own session.
  int64_t CommittedSum();
  uint32_t AuditRows();

private:
  friend class TzvBankClient;
  std::string fFolder;
  int32_t fAccounts;
  bool fFailSafe;
  std::unique_ptr<TzvStorageRoad> fRoad;
};

class TzvBankClient {
public:
  ~TzvBankClient();
  TzvBankClient(const TzvBankClient&) = delete;
  TzvBankClient& operator=(const TzvBankClient&) = delete;

  // Moves aAmount from account aFrom to account aTo (two different accounts) and adds an audit row with aAuditId,
  // in one transaction started as aPattern says. Answers 0 when committed; any other code was rolled back (the
  // code of the call that failed).
  TzvResult Transfer(int32_t aFrom, int32_t aTo, int64_t aAmount, int32_t aAuditId, TzvBankPattern aPattern);
  // Reads every account in a transaction (a snapshot with aSnapshot) and answers their sum in aSum, and the number of
  // audit rows in aAuditRows when given.
  TzvResult ReadSum(bool aSnapshot, int64_t& aSum, int32_t* aAuditRows = nullptr);
  // The call that failed last ("" after a commit), for a test's message.
  const std::string& LastCall() const noexcept { return fLastCall; }
  TzvServerSession* Session() const noexcept { return fSession; }

private:
  friend class TzvBankTransfers;
  TzvBankClient(TzvBankTransfers& aBank, uint32_t aTimeoutMs);
  TzvResult Position(TzvServerTableCursor* aCursor, int32_t aId);
  TzvResult InTransaction(TzvResult aResult, const char* aCall);

  TzvBankTransfers& fBank;
  TzvServerSession* fSession = nullptr;
  TzvServerTransContext* fContext = nullptr;
  TzvServerDatabase* fDatabase = nullptr;
  // Two cursors on the accounts (by ID), one on the audit table.
  TzvServerTableCursor* fFrom = nullptr;
  TzvServerTableCursor* fTo = nullptr;
  TzvServerTableCursor* fAudit = nullptr;
  std::unique_ptr<uint8_t[]> fKey, fRow, fOther;
  std::string fLastCall;
};

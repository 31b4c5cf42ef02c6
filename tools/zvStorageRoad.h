// The storage main road as one small driver: a started server engine, a session with a transaction context, the
// database of a data directory opened by path, and one table of the main-road shape, changed and read through table
// cursors that the database opens. The smoke command, the kill test, the main-road suite and the table benchmark
// share it.
//
// The table "Road" has three fields and two indices:
//   ID      Int32, unique index "ByID"
//   Name    WideString(20), index "ByName" with duplicates
//   Amount  FmtBCD(18,4), not indexed
//
// Changes run in the context's transactions: by default a commit writes every changed block without a journal (a
// crash while it writes may tear it); after SetFailSafe(true) every transaction is fail-safe (journaled: whole or
// absent after a kill or a power cut). A refused change
// (a taken ID: 9729) raises EzvStorageRoad and leaves nothing behind; a transaction whose state is no longer clean
// is rolled back by Commit, which raises 15443.
//
//   zvRoadProcessStart();                  // once per process
//   TzvStorageRoad road("/tmp/data/");
//   road.CreateTable();
//   road.Begin(); road.Insert({1, u"Ann", 12345}); road.Commit();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "zvllConst.h"
#include "zvsdTypes.h"

class TzvServerEngine;
class TzvServerSession;
class TzvServerDatabase;
class TzvServerTransContext;
class TzvServerTableCursor;
class TzvServerRootTable;
class TzvServerDataDict;
class TzvBaseTransaction;
class TzvBaseIndexEngine;
class TzvBaseIndexPath;

// One record of the road table. Amount is in ten-thousandths (the field's four places).
struct TzvRoadRow {
  int32_t Id = 0;
  std::u16string Name;
  int64_t Amount = 0;

  bool operator==(const TzvRoadRow&) const = default;
};

// The indices of the road table, by their numbers in the indices engine.
enum class TzvRoadIndex : uint8_t { riById, riByName };

// Raised for a refused change (a duplicate ID, 9729) or a call out of order (code 0).
class EzvStorageRoad : public std::runtime_error {
public:
  explicit EzvStorageRoad(const std::string& aText, TzvResult aCode = 0) : std::runtime_error(aText), Code(aCode) {}
  TzvResult Code;
};

// Starts what a server process starts once before its first engine: the storage layer, the packed decimals, the
// field converters and the server layer (the referential-integrity engines).
void zvRoadProcessStart();

// What the master of the road's foreign-key pair does with its details when it is deleted.
enum class TzvRoadOnDelete : uint8_t { rodCascade, rodBlock };

// The road's foreign-key pair, built through aDatabase's TableBuild as the SQL layer stores a foreign key: "Master"
// + aSuffix (ID Int32, unique index "ByID") and "Detail" + aSuffix (ID Int32, unique index "ByID"; MasterID Int32,
// NULL allowed, index "ByMaster" with duplicates). The detail requires its master (a NULL MasterID is not checked);
// the master deletes its details or refuses while it has some (aOnDelete), and moves them along when its ID changes.
void zvRoadBuildForeignKeyPair(TzvServerDatabase* aDatabase, TzvRoadOnDelete aOnDelete, const TzvString& aSuffix = u"");

class TzvStorageRoad {
public:
  // Registers the dictionary classes and engines, starts a server engine with aCacheMB of block cache whose data
  // folder is aFolder (ending in '/'), opens a session with a transaction context and the database of aFolder by
  // path. The cache spills a transaction larger than itself to the registered temporary storage in aTempFolder
  // (ending in '/'; empty: aFolder): by default (aTempStoreMB -1) sized by the engine from the cache budget and the
  // folder's free space, as the server sizes it; above 0 that size; 0 runs without one, so that the private copies of
  // a transaction larger than the cache stay in memory.
  explicit TzvStorageRoad(const std::string& aFolder, int32_t aCacheMB = 64, int32_t aTempStoreMB = -1,
                          const std::string& aTempFolder = {});
  // A second table of the same shape on aHost's engine, session, transaction context and database (freed before
  // aHost). Its Begin inside aHost's transaction nests a level there, so that aHost's Commit commits both tables in
  // one transaction.
  explicit TzvStorageRoad(TzvStorageRoad& aHost);
  // The same on the database of another data folder aFolder (opened by path on aHost's session and context), so that
  // one transaction spans two folders.
  TzvStorageRoad(TzvStorageRoad& aHost, const std::string& aFolder);
  // Rolls back an open transaction, closes the table, the session (with its database) and the engine (a road on a
  // host's session closes its table only).
  ~TzvStorageRoad();
  TzvStorageRoad(const TzvStorageRoad&) = delete;
  TzvStorageRoad& operator=(const TzvStorageRoad&) = delete;

  // The dictionary of the road table.
  static std::unique_ptr<TzvServerDataDict> NewDictionary();
  static constexpr const char16_t* cTableName = u"Road";
  static constexpr int32_t cNameChars = 20;

  // Builds the table through the database's TableBuild and opens it through the database.
  void CreateTable(const TzvString& aName = cTableName);
  // Opens the existing table through the database.
  void OpenTable(const TzvString& aName = cTableName);
  // The foreign-key pair (zvRoadBuildForeignKeyPair) in the road's database.
  void CreateForeignKeyPair(TzvRoadOnDelete aOnDelete, const TzvString& aSuffix = u"");
  // Has the folder close the table (files and cached blocks).
  void CloseTable();
  TzvServerRootTable* Table() const noexcept { return fTable; }
  // The password tables are created (encrypted then) and opened with; "" for none.
  void SetPassword(const TzvString& aPassword) { fPassword = aPassword; }
  const TzvString& Password() const noexcept { return fPassword; }
  // The index engine the "ByName" index is created with ("" keeps the dictionary's default).
  void SetNameIndexEngine(const TzvString& aEngine) { fNameIndexEngine = aEngine; }
  // The open table's cursor on aIndex (nil while no table is open), for reads the road does not offer.
  TzvServerTableCursor* Cursor(TzvRoadIndex aIndex) const noexcept { return fCursors[static_cast<int>(aIndex)]; }
  TzvServerEngine* Engine() const noexcept { return fEngine; }
  // The session, its transaction context and the database the road works in (a second table shares them).
  TzvServerSession* Session() const noexcept { return fSession; }
  TzvServerTransContext* Context() const noexcept { return fContext; }
  TzvServerDatabase* Database() const noexcept { return fDatabase; }

  // ---- transactions ----
  // Whether the transactions Begin starts are fail-safe (off by default).
  void SetFailSafe(bool aFailSafe) noexcept { fFailSafe = aFailSafe; }
  bool FailSafe() const noexcept { return fFailSafe; }
  // With aSnapshot the transaction reads a snapshot and changes nothing (a read transaction).
  void Begin(bool aSnapshot = false);
  // Commits and flushes; answers the transaction's LSN. A corrupted transaction is rolled back instead (15443).
  TzvLSN Commit();
  void Rollback();
  bool InTransaction() const noexcept { return fTrans != nullptr; }
  // The LSN of the open transaction.
  TzvLSN TransactionLSN() const;
  // The LSN stored in the table's main file (committed).
  TzvLSN StoredLSN();

  // ---- changes (inside Begin/Commit) ----
  // Adds the record and its keys; a taken ID raises EzvStorageRoad and leaves nothing behind.
  TzvRefNr Insert(const TzvRoadRow& aRow);
  // Replaces the record aRefNr (now aOld) by aNew, its keys with it.
  void Modify(TzvRefNr aRefNr, const TzvRoadRow& aOld, const TzvRoadRow& aNew);
  // Deletes the record aRefNr (now aRow) and its keys.
  void Delete(TzvRefNr aRefNr, const TzvRoadRow& aRow);
  // Finds the record with this ID and sets its amount (no key changes) / deletes it, one lookup each; False when
  // there is no such record.
  bool SetAmountById(int32_t aId, int64_t aAmount);
  bool DeleteById(int32_t aId);

  // ---- reads (in the open transaction, else committed) ----
  // The record with this ID; False when there is none.
  bool FindById(int32_t aId, TzvRoadRow& aRow, TzvRefNr& aRefNr);
  // The first record whose name equals aName in the name order; False when there is none.
  bool FindFirstByName(const std::u16string& aName, TzvRoadRow& aRow, TzvRefNr& aRefNr);
  // Every record in the order of aIndex, forward or backward; aVisit answers False to stop.
  void Scan(TzvRoadIndex aIndex, bool aForward,
            const std::function<bool(const TzvRoadRow& aRow, TzvRefNr aRefNr)>& aVisit);
  // The counts stored by the index engine and the record engine (not through the cursors: they check the
  // structures on their own).
  uint32_t KeyCount(TzvRoadIndex aIndex);
  uint32_t RecordCount();

  // Record images of rows.
  void RowToRecord(const TzvRoadRow& aRow, void* aRecord) const;
  TzvRoadRow RecordToRow(const void* aRecord) const;

  // The open transaction (nil outside one).
  TzvBaseTransaction* ReadTrans() const noexcept;

private:
  // The first record whose key in aIndex equals aProbe's.
  bool FindFirst(TzvRoadIndex aIndex, const TzvRoadRow& aProbe, TzvRoadRow& aRow, TzvRefNr& aRefNr);
  // Positions the writing cursor on the record with this ID and reads the record into aInto (nil: positioned
  // only, as a delete by ID needs no columns before the delete reads the record under its lock); the probe carries
  // the ID alone and no row is built, as an UPDATE or DELETE by ID reads no columns out.
  bool FindRecordById(int32_t aId, PzvRecordBuffer aInto);
  // Writes aAmount into the amount field of aRecord.
  void AmountToRecord(int64_t aAmount, void* aRecord) const;
  TzvBaseIndexEngine* Index(TzvRoadIndex aIndex) const;
  void RequireTable() const;
  void Stop() noexcept;
  // Raises EzvStorageRoad for a result other than 0.
  static void Check(const char* aWhat, TzvResult aResult);
  void RequireTransaction() const;
  // Puts the writing cursor on the record with aRow's ID by reading it; it must have aRefNr.
  void Position(const std::string& aWhat, TzvRefNr aRefNr, const TzvRoadRow& aRow);
  // Raises EzvStorageRoad for a cursor result other than 0.
  static void Change(const std::string& aWhat, TzvResult aResult);

  TzvServerEngine* fEngine = nullptr;
  TzvServerSession* fSession = nullptr;
  TzvServerTransContext* fContext = nullptr;
  TzvServerDatabase* fDatabase = nullptr;
  TzvServerRootTable* fTable = nullptr;
  // The cursors on ByID (the one that writes) and ByName.
  TzvServerTableCursor* fCursors[2] = {nullptr, nullptr};
  TzvServerTableCursor* Writer() const noexcept { return fCursors[0]; }
  TzvBaseTransaction* fTrans = nullptr;
  TzvString fPassword;
  TzvString fNameIndexEngine;
  bool fFailSafe = false;
  // False for a road on a host's session: the engine and session are the host's.
  bool fOwnsSession = true;
  std::unique_ptr<uint8_t[]> fRecord;
  std::unique_ptr<uint8_t[]> fOther;
  // An empty record that only ever gets its ID set: the probe of the by-ID changes.
  std::unique_ptr<uint8_t[]> fIdProbe;
  // The index engines, for their key counts.
  TzvBaseIndexEngine* fIndices[2] = {nullptr, nullptr};
};

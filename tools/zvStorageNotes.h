// The road's second table: records of variable length on the "Variable" record engine, compressed ("Smart" by
// default; the benchmarks also build it with the "Compressor" engine over zlib or LZ4).
//
// The table "Notes" has four fields and two indices:
//   ID          Int32, unique index "ByID"
//   Title       WideString(40), index "ByTitle" with duplicates
//   Body        WideString(2000), not indexed; an empty body is stored as NULL
//   Attachment  BLOB (segmented BLOB engine), NULL until SetAttachment gives the note one (an empty attachment is
//               NULL); changes of the other fields keep it, a deleted note's goes with it
//
// A notes table works either in a road's session (its context's transactions: the road's Begin and Commit cover both
// tables in one transaction), or in a session of its own on the road's engine, with its own transaction context,
// database and transactions (Begin, Commit, Rollback here), so that two sessions share the table as two clients
// would. Changes, refusals and reads behave as the road's do (a taken ID: EzvStorageRoad with 9729).
//
//   TzvStorageRoad road("/tmp/data/");
//   TzvStorageNotes notes(road);
//   notes.CreateTable();
//   road.Begin(); notes.Insert({1, u"Title", u"Body"}); road.Commit();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zvStorageRoad.h"

class TzvAbstractTransContext;

// One record of the notes table.
struct TzvNoteRow {
  int32_t Id = 0;
  std::u16string Title;
  std::u16string Body;

  bool operator==(const TzvNoteRow&) const = default;
};

// The indices of the notes table, by their numbers in the indices engine.
enum class TzvNotesIndex : uint8_t { niById, niByTitle };

class TzvStorageNotes {
public:
  static constexpr const char16_t* cTableName = u"Notes";
  static constexpr int32_t cTitleChars = 40;
  static constexpr int32_t cBodyChars = 2000;

  // On aRoad's session, transaction context and database.
  explicit TzvStorageNotes(TzvStorageRoad& aRoad);
  // A session of its own on aRoad's engine with its own transaction context and the database of aFolder (ending in
  // '/'), opened by path.
  TzvStorageNotes(TzvStorageRoad& aRoad, const std::string& aFolder);
  // Rolls back a transaction of its own session, closes its cursors (and its session).
  ~TzvStorageNotes();
  TzvStorageNotes(const TzvStorageNotes&) = delete;
  TzvStorageNotes& operator=(const TzvStorageNotes&) = delete;

  // The dictionary of the notes table with the record compression engine aCompression (and its CompressType).
  // aBlobEngine names the Attachment's BLOB engine (segmented by default, or the simple "zv1xSimple").
  static std::unique_ptr<TzvServerDataDict> NewDictionary(const TzvString& aCompression = u"Smart",
                                                          uint8_t aCompressType = 0,
                                                          const TzvString& aBlobEngine = u"sw5zCbqklxo");

  // Builds the table through the database's folder and opens it.
  void CreateTable(const TzvString& aCompression = u"Smart", uint8_t aCompressType = 0,
                   const TzvString& aBlobEngine = u"sw5zCbqklxo");
  // Opens the existing table through the database (and its cursors).
  void OpenTable();
  // Closes the cursors; aClose has the folder close the table too (nothing else may hold it then).
  void CloseTable(bool aClose = true);
  TzvServerRootTable* Table() const noexcept { return fTable; }

  // ---- transactions of a session of its own ----
  void SetFailSafe(bool aFailSafe) noexcept { fFailSafe = aFailSafe; }
  void Begin();
  // The table's cursor on aIndex (nil while the table is closed).
  TzvServerTableCursor* Cursor(TzvNotesIndex aIndex) const noexcept { return fCursors[static_cast<int>(aIndex)]; }
  // A transaction that cannot commit is rolled back (15443); a failed commit is rolled back and raised.
  TzvLSN Commit();
  void Rollback();
  // Whether the context has an open transaction (the road's or its own).
  bool InTransaction() const noexcept;

  // ---- changes (inside a transaction of the context) ----
  TzvRefNr Insert(const TzvNoteRow& aRow);
  void Modify(TzvRefNr aRefNr, const TzvNoteRow& aOld, const TzvNoteRow& aNew);
  void Delete(TzvRefNr aRefNr, const TzvNoteRow& aRow);
  // The note's attachment becomes aData: a new BLOB when it has none, else the BLOB rewritten and cut at aData's
  // length; empty aData leaves the note without one (its BLOB deleted). The record is posted after every change.
  void SetAttachment(TzvRefNr aRefNr, const TzvNoteRow& aRow, const std::vector<uint8_t>& aData);
  // aLength bytes of aData written at the end of the note's attachment (which it must have); answers the new length.
  uint32_t AppendAttachment(TzvRefNr aRefNr, const TzvNoteRow& aRow, const uint8_t* aData, uint32_t aLength);

  // ---- reads (in the context's open transaction, else committed) ----
  bool FindById(int32_t aId, TzvNoteRow& aRow, TzvRefNr& aRefNr);
  bool FindFirstByTitle(const std::u16string& aTitle, TzvNoteRow& aRow, TzvRefNr& aRefNr);
  void Scan(TzvNotesIndex aIndex, bool aForward,
            const std::function<bool(const TzvNoteRow& aRow, TzvRefNr aRefNr)>& aVisit);
  // The note's attachment, read whole; False when it has none.
  bool Attachment(TzvRefNr aRefNr, const TzvNoteRow& aRow, std::vector<uint8_t>& aData);
  uint32_t KeyCount(TzvNotesIndex aIndex);
  uint32_t RecordCount();

  void RowToRecord(const TzvNoteRow& aRow, void* aRecord);
  TzvNoteRow RecordToRow(const void* aRecord);

private:
  bool FindFirst(TzvNotesIndex aIndex, const TzvNoteRow& aProbe, TzvNoteRow& aRow, TzvRefNr& aRefNr);
  void RequireTable() const;
  void RequireTransaction() const;
  void RequireOwnSession() const;
  void Position(const std::string& aWhat, TzvRefNr aRefNr, const TzvNoteRow& aRow);
  void PostAttachment(const std::string& aWhat);
  TzvBaseTransaction* ReadTrans() const noexcept;

  TzvServerEngine* fEngine = nullptr;
  TzvServerSession* fSession = nullptr;
  TzvServerTransContext* fContext = nullptr;
  TzvServerDatabase* fDatabase = nullptr;
  TzvServerRootTable* fTable = nullptr;
  TzvServerTableCursor* fCursors[2] = {nullptr, nullptr};
  TzvBaseIndexEngine* fIndices[2] = {nullptr, nullptr};
  std::unique_ptr<uint8_t[]> fRecord;
  std::unique_ptr<uint8_t[]> fOther;
  // A string field's text with room for its terminator.
  std::vector<char16_t> fText;
  TzvString fPassword;
  bool fFailSafe = false;
  bool fOwnsSession = false;
};

// ---- the expected notes of the smoke command and the kill test (every value follows from the ID) ----

// aLength UTF-16 code units of text made of words, seeded by aSeed (now and then a letter beyond ASCII).
std::u16string zvNoteText(uint32_t aSeed, size_t aLength);
// The note as first inserted: titles repeat (every 53rd ID shares one), bodies 0 .. 700 code units (some empty).
TzvNoteRow zvNoteInsertedRow(int32_t aId);
// The changes after the inserts: every 11th ID is deleted; every 3rd body grows to three times its length (at most
// the field), every 4th shrinks to a quarter, every 7th gets a new title.
bool zvNoteDeleted(int32_t aId);
TzvNoteRow zvNoteFinalRow(int32_t aId);
std::vector<TzvNoteRow> zvNoteFinalRows(int32_t aNotes);
// The kill test's children insert note n in transaction n and grow note n - 1 to this form there: a body of 1,500
// code units, past the room of its block.
TzvNoteRow zvNoteKillGrownRow(int32_t aId);
// The note aId as the kill test expects it after aTransactions committed transactions.
inline TzvNoteRow zvNoteKillRow(int32_t aId, int32_t aTransactions) {
  return aId < aTransactions ? zvNoteKillGrownRow(aId) : zvNoteInsertedRow(aId);
}
// The smoke command's attachments: notes 1 .. zvcNoteAttachments (those not deleted) get one of 0 B to 1 MB; every
// 3rd grows afterwards, every 4th other one is cut to a third. Its bytes follow from the ID and the offset alone.
inline constexpr int32_t zvcNoteAttachments = 24;
uint32_t zvNoteAttachmentLength(int32_t aId, bool aFinal);
std::vector<uint8_t> zvNoteAttachment(int32_t aId, uint32_t aLength);
// Walks aIndex one way and compares with aExpected (IDs ascending; titles in code-unit order, equal titles in any
// order): "" when they agree, else what differs.
std::string zvNoteCheckScan(TzvStorageNotes& aNotes, TzvNotesIndex aIndex, bool aForward,
                            const std::vector<TzvNoteRow>& aExpected);

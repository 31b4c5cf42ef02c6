// The merge sort engine: records of one table layout sorted by the key of one index. Records are collected in a 1 MB
// buffer (a caller may allow more: it then grows by doubling up to that size) and sorted there by permuting 4-byte
// record indexes; a key of one plain number is read out of each record once and the records are ordered by it.
// While everything fits, the sorted buffer is handed out directly. When the buffer overflows, each full buffer is sorted and written as a run into an unnamed temporary
// result table; when reading starts the runs are merged five at a time into further result tables until at most
// five remain, and those are merged while the records are handed out.
//
// Equal keys come out in the order their records were put (as an index with duplicates orders them): the buffer
// sorts them by their place, runs are merged in the order they were written and a merge's output takes the place of
// the runs it merged.
//
// The engine belongs to one request thread: the request deadline is checked while sorting (every 1,000
// comparisons, every 65,536 keys read) and while merging into an intermediate table (every 1,000 records).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <vector>

#include "zvsrEngineInterfaces.h"

class TzvAbstractCursor;
class IzvServerCursorTransContext;

ZV_DECLARE_EXCEPTION(EzvMergeSortEngineException, EzvBaseSortEngineException);

enum class TzvSortState : uint8_t { zvspEmpty = 0, zvspPutting = 1, zvspGetting = 2 };

class TzvMergeSortEngine : public TzvBaseSortEngine {
public:
  static constexpr uint32_t msBufferSize = 1048576;
  // The buffer's size at the start; it grows to msBufferSize (or the limit SetBufferLimit sets) as records come.
  static constexpr uint32_t msInitialBufferSize = 16384;
  // Runs merged at a time.
  static constexpr int32_t msMergeFanIn = 5;

  TzvMergeSortEngine(TzvServerDatabase* aDB, TzvDataDictionary* aDict, TzvIndexDescriptor* aIndexDesc);
  // Frees the buffers and every run table still held.
  ~TzvMergeSortEngine() override;

  // The next record in key order (copied into aRecord when not nil); 8706 when none is left; a run table's failure
  // as its code.
  TzvResult Get(PzvRecordBuffer aRecord) override;
  // Adds a record (bsRecLen bytes of aRecord); a full buffer is first written as a run (its failure is the answer).
  TzvResult Put(PzvRecordBuffer aRecord) override;
  // Hands every remaining record to aIterator (cookie aCookie, reference 0). *aData not nil: each record is copied
  // there; nil: *aData points at the record inside the engine, valid until the next step. aKeyChanged (when given)
  // tells whether the record's key differs from the previous one's. True when the last record handed out was not
  // stopped by the iterator.
  bool Iterate(PzvRecordBuffer* aData, bool* aKeyChanged, const TzvRecordIterator& aIterator, void* aCookie) override;
  // Hands out the next record and the following ones with an equal key; the first record of the next group stays
  // unconsumed for the next call.
  bool IterateSameKey(PzvRecordBuffer* aData, const TzvRecordIterator& aIterator, void* aCookie) override;

  // Lets the buffer grow up to aBytes (at least its default limit of 1 MB) before a run is written. Only before the
  // first Put; later calls change nothing.
  void SetBufferLimit(size_t aBytes);

  uint32_t MaxRecCount() const noexcept { return msMaxRecCount; }
  uint32_t TotalCount() const noexcept { return msTotalCount; }
  // The run tables held now (written runs and merge outputs not yet exhausted).
  size_t RunCount() const noexcept { return msCursorList.size(); }
  // Run tables created so far (written runs and intermediate merge outputs).
  uint32_t RunsCreated() const noexcept { return msRunsCreated; }
  TzvSortState State() const noexcept { return msState; }

  // The engine's class as the server's default sort class.
  static TzvBaseSortEngine* CreateDefault(TzvServerDatabase* aDB, TzvDataDictionary* aDict,
                                          TzvIndexDescriptor* aIndexDesc);

protected:
  // A new empty run table over bsDictNoIdx with the request's remaining time as its time-out: an unnamed temporary
  // result table of the database with 4 KB blocks. Raises on failure.
  virtual TzvAbstractCursor* msCreateRun();

private:
  struct TMergeSlot {
    TzvAbstractCursor* Cursor = nullptr;
    std::vector<uint8_t> Record; // the cursor's current record
  };

  uint8_t* msRec(uint32_t aRef) noexcept { return msBuffer.data() + size_t(aRef) * bsRecLenBuf; }
  int32_t msCompare(const void* aRecord1, const void* aRecord2) const;
  void msSortBuffer();
  // msSortBuffer for a key of one plain number (int32, uint32 or int64 in the key image): false when the key has
  // another form or a key cannot be built, and nothing was changed.
  template <class V> void msSortByNumber();
  bool msSortByNumberKey();
  // Room for one more record: the buffer grows while it is below its limit; 0, or a full buffer's run's code.
  TzvResult msMakeRoom();
  // Sorts the buffer and writes it into a new run table; 0 or the insert's code.
  TzvResult msWriteRun();
  // Moves to getting: 8706 without records, else 0 (run failures as their code). A start that raises is kept:
  // every later call raises the same exception, and the runs are freed at once.
  TzvResult msStartGetting();
  TzvResult msStartGettingPrim();
  void msFreeRuns() noexcept;
  void msOpenMergeCursors();
  void msRemoveRun(TzvAbstractCursor* aCursor) noexcept;
  TzvResult msBeginRunWrite(TzvAbstractCursor* aCursor);
  TzvResult msEndRunWrite(TzvAbstractCursor* aCursor, TzvResult aResult);
  // Steps merge slot aSlot to its next record; at its end the run is freed and the last slot takes its place.
  void msStepSlot(int32_t aSlot);
  // The slot of the smallest current record (ties keep the lower slot), -1 when every run is exhausted.
  int32_t msSmallestSlot() const;
  // The next record without consuming it (nil at the end).
  const uint8_t* msPeek(int32_t& aSlot);
  // Consumes the record msPeek gave; answers the record (valid until the next step).
  uint8_t* msTake(int32_t aSlot);
  bool msHandOut(uint8_t* aRecord, PzvRecordBuffer* aData, const TzvRecordIterator& aIterator, void* aCookie);

  std::vector<uint8_t> msBuffer;
  std::vector<uint32_t> msBufferRefs;
  uint32_t msMaxRecCount = 0;   // records the buffer may hold at its limit
  uint32_t msAllocRecCount = 0; // records the buffer holds now
  uint32_t msBufferOffset = 0;
  uint32_t msRecCount = 0;
  uint32_t msTotalCount = 0;
  uint32_t msRunIndex = 0;
  uint32_t msRunsCreated = 0;
  std::vector<uint8_t> msRecBuffer;
  bool msHaveLast = false; // msRecBuffer holds the last record handed out while merging
  std::deque<TzvAbstractCursor*> msCursorList;
  TMergeSlot msMergeCursor[msMergeFanIn];
  int32_t msMergeCursorCount = 0;
  TzvAbstractCursor* msOutputCursor = nullptr;
  TzvSortState msState = TzvSortState::zvspEmpty;
  TzvResult msStartResult = 0;
  std::exception_ptr msStartError; // what a start that raised raised
  // The transaction context whose level the run being written holds (nil outside a run write).
  IzvServerCursorTransContext* msRunLevel = nullptr;
};

// The bytes of records a table sorted in place (`TzvServerTableCursor::stcSortRecords`) may hold in the merge
// sort's buffer before runs are written: 4 MB (tests lower it to make small tables spill; below 1 MB counts as 1 MB).
extern std::atomic<size_t> gzvSortInPlaceBufferBytes;

// Makes the merge sort engine the server's default sort class (the server engine's start call).
void zvInstallMergeSortEngine() noexcept;

// The expected contents of the road tables that the smoke command and the kill test write: every value follows from
// the record's ID, so a second process can check the files without being told what was written.
#pragma once

#include <string>
#include <vector>

#include "zvStorageRoad.h"

// The record as first inserted: names repeat (every 997th ID shares one), amounts have both signs.
TzvRoadRow zvRoadInsertedRow(int32_t aId);
// The smoke's changes after the inserts: every 17th ID is deleted; every 5th gets a new amount, every 13th a new
// name (a moved key of the duplicates index).
bool zvRoadDeleted(int32_t aId);
TzvRoadRow zvRoadFinalRow(int32_t aId);
// The records of IDs 1..aRecords after the changes, by ID.
std::vector<TzvRoadRow> zvRoadFinalRows(int32_t aRecords);

// Walks aIndex of the table one way and compares with aExpected: the same records, each once, in the index's order
// (IDs ascending; names in code-unit order, equal names in any order). "" when they agree, else what differs.
std::string zvRoadCheckScan(TzvStorageRoad& aRoad, TzvRoadIndex aIndex, bool aForward,
                            const std::vector<TzvRoadRow>& aExpected);

// The kill test's transactions: transaction n (from 1) inserts zvcRoadKillBatch records with these IDs.
inline constexpr int32_t zvcRoadKillBatch = 50;
inline int32_t zvRoadKillId(int32_t aTransaction, int32_t aIndex) {
  return (aTransaction - 1) * zvcRoadKillBatch + aIndex + 1;
}

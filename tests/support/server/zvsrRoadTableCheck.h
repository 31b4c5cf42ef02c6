#pragma once
// Checking a road table as a whole after a task rewrote it.

#include <map>
#include <string>
#include <vector>

#include "zvStorageRoad.h"
#include "zvStorageRoadModel.h"

using TzvRoadRowsById = std::map<int32_t, TzvRoadRow>;

// Every row through ByID into aRows, checked against both index scans both ways and the stored counts; "" when all
// agrees, else what differs.
inline std::string zvsrCheckRoadTable(TzvStorageRoad& aRoad, TzvRoadRowsById& aRows) {
  aRows.clear();
  aRoad.Scan(TzvRoadIndex::riById, true, [&](const TzvRoadRow& aRow, TzvRefNr) {
    aRows[aRow.Id] = aRow;
    return true;
  });
  std::vector<TzvRoadRow> list;
  for (const auto& [id, row] : aRows) list.push_back(row);
  if (aRoad.RecordCount() != aRows.size() || aRoad.KeyCount(TzvRoadIndex::riById) != aRows.size() ||
      aRoad.KeyCount(TzvRoadIndex::riByName) != aRows.size())
    return "the counts disagree";
  for (TzvRoadIndex index : {TzvRoadIndex::riById, TzvRoadIndex::riByName})
    for (bool forward : {true, false})
      if (std::string p = zvRoadCheckScan(aRoad, index, forward, list); !p.empty()) return p;
  return "";
}

/*
 * Derives a row's inserted and final state from its ID alone and checks a table's index walk
 * against such rows. The final state starts from the inserted one, and deleted IDs are left out of
 * the list. The check tests order while walking, then the count, then the contents.
 */
#include "zvStorageRoadModel.h"

#include <algorithm>
#include <tuple>

TzvRoadRow zvRoadInsertedRow(int32_t aId) {
  const std::string name = "Name" + std::to_string(aId % 997);
  // Widened first, since the product leaves the 32-bit range from ID 214599 on. ID 49965 gives
  // -245, 49966 gives 9762.
  return {aId, std::u16string(name.begin(), name.end()), static_cast<int64_t>(aId) * 10007 - 500000000};
}

bool zvRoadDeleted(int32_t aId) {
  return aId % 17 == 0;
}

TzvRoadRow zvRoadFinalRow(int32_t aId) {
  TzvRoadRow row = zvRoadInsertedRow(aId);
  if (aId % 5 == 0) row.Amount = -row.Amount + 1;
  // Applies on top of the change above: ID 65 gets both.
  if (aId % 13 == 0) {
    const std::string name = "Moved" + std::to_string(aId % 101);
    row.Name.assign(name.begin(), name.end());
  }
  return row;
}

std::vector<TzvRoadRow> zvRoadFinalRows(int32_t aRecords) {
  std::vector<TzvRoadRow> rows;
  for (int32_t id = 1; id <= aRecords; ++id)
    if (!zvRoadDeleted(id)) rows.push_back(zvRoadFinalRow(id));
  return rows;
}

std::string zvRoadCheckScan(TzvStorageRoad& aRoad, TzvRoadIndex aIndex, bool aForward,
                            const std::vector<TzvRoadRow>& aExpected) {
  const bool byId = aIndex == TzvRoadIndex::riById;
  const std::string what = std::string(byId ? "ID" : "name") + (aForward ? " order" : " reverse order");
  std::vector<TzvRoadRow> seen;
  seen.reserve(aExpected.size());
  std::string problem;
  aRoad.Scan(aIndex, aForward, [&](const TzvRoadRow& aRow, TzvRefNr) {
    if (!seen.empty()) {
      const TzvRoadRow& before = seen.back();
      // IDs must differ, so a repeat fails here; equal neighbouring names pass.
      const bool inOrder = byId ? (aForward ? before.Id < aRow.Id : before.Id > aRow.Id)
                                : (aForward ? before.Name <= aRow.Name : before.Name >= aRow.Name);
      if (!inOrder) {
        problem = what + ": ID " + std::to_string(aRow.Id) + " after ID " + std::to_string(before.Id);
        return false;
      }
    }
    seen.push_back(aRow);
    // Stops one row past the expected count, so a circular walk still ends and fails the count.
    return seen.size() <= aExpected.size();
  });
  if (!problem.empty()) return problem;
  if (seen.size() != aExpected.size())
    return what + ": " + std::to_string(seen.size()) + " records, expected " + std::to_string(aExpected.size());
  const auto byKey = [](const TzvRoadRow& a, const TzvRoadRow& b) {
    return std::tie(a.Id, a.Name, a.Amount) < std::tie(b.Id, b.Name, b.Amount);
  };
  // Equal names come in any order, so both lists are sorted by whole row.
  std::sort(seen.begin(), seen.end(), byKey);
  std::vector<TzvRoadRow> expected = aExpected;
  std::sort(expected.begin(), expected.end(), byKey);
  if (seen != expected) return what + ": the records differ from the expected ones";
  return {};
}

#include "zvsqlKeyRelation.h"

#include "zvsqlCondTree.h"
#include "zvsqlTableProxy.h"

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlRowRange

// The class's key function, so that its type information exists for the programs that link the row builder (no
// range is made yet: the constructor comes with the join execution).
TzvSqlRowRange::~TzvSqlRowRange() = default;

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlRowRangeList

TzvSqlRowRangeList::~TzvSqlRowRangeList() {
  Clear();
}

void TzvSqlRowRangeList::Clear() {
  std::vector<TzvSqlRowRange*> list;
  list.swap(FList);
  for (TzvSqlRowRange* range : list) range->Free();
}

TzvSqlRowRange* TzvSqlRowRangeList::Add(TzvSqlRowRange* aTableProxySubset) {
  FList.push_back(aTableProxySubset);
  return aTableProxySubset;
}

TzvSqlRowRange* TzvSqlRowRangeList::Insert(TzvSqlRowRange* aTableProxySubset) {
  FList.insert(FList.begin(), aTableProxySubset);
  return aTableProxySubset;
}

void TzvSqlRowRangeList::Delete(int32_t aIndex) {
  if (aIndex < 0 || aIndex >= Count()) throw EListError(u"List index out of bounds");
  FList.erase(FList.begin() + aIndex);
}

// The row builder's join planner: the order in which each AND-term's tables are nested, the key relation through
// which each is reached, the driver table of a pair, automatic join indices, join and filter ranges and the
// output-order checks.
#include "zvsqlTableExpRowBuilder.h"

#include "zvsqlTableExpSelectList.h"

void TzvSqlRowBuilder::Optimize(bool, TzvSqlContext*) {
  // Nothing planned: the executor runs its plain nested loop.
}

bool TzvSqlRowBuilder::AddAutoJoinIndices() {
  return false;
}

uint8_t TzvSqlRowBuilder::ChooseDriverTable(TzvSqlRowRange*, TzvSqlRowRange*, TzvSqlFactorList*, TzvSqlFactorList*,
                                            TzvSqlContext*) {
  TzvSqlNode::RaiseNotImplemented(u"TzvSqlRowBuilder.ChooseDriverTable");
}

void TzvSqlRowBuilder::GetWhereFiltersOnPair(TzvSqlTableProxy*, TzvSqlTableProxy*, TzvSqlFactorList&,
                                             TzvSqlFactorList&, TzvSqlFactorList&) {}

bool TzvSqlRowBuilder::FindJoinIndex(TzvSqlTableProxy*, const std::vector<TzvSqlFieldProxy*>&, bool& aIsUnique, bool,
                                     bool) {
  aIsUnique = false;
  return false;
}

bool TzvSqlRowBuilder::FindJoinRangeIndex(const std::vector<TzvSqlFieldProxy*>&, TzvString&, int32_t&,
                                          const std::vector<TzvSqlFieldProxy*>&, TzvSqlTableProxy*) {
  return false;
}

bool TzvSqlRowBuilder::ApplyJoinFilterRange(TzvSqlTableProxy*, TzvSqlFactorList&) {
  TzvSqlNode::RaiseNotImplemented(u"TzvSqlRowBuilder.ApplyJoinFilterRange");
}

void TzvSqlRowBuilder::ApplyJoinRange(TzvSqlTableProxy*, const TzvString&, const TzvVariant&, const TzvVariant&) {
  TzvSqlNode::RaiseNotImplemented(u"TzvSqlRowBuilder.ApplyJoinRange");
}

TzvSqlSortedState TzvSqlRowBuilder::SelectOutputOrderIndex(TzvSqlOrderByScope*) {
  return TzvSqlSortedState::ssUnordered;
}

void TzvSqlRowBuilder::CheckCurrentIndexOrder() {
  fCheckedIndex = -1;
  SortedState = TzvSqlSortedState::ssUnordered;
}

TzvSqlSortedState TzvSqlRowBuilder::KeyRelationOutputOrder(int32_t* aIndex) {
  if (aIndex != nullptr) *aIndex = -1;
  return TzvSqlSortedState::ssUnordered;
}

bool TzvSqlRowBuilder::IsSimpleRelationBetween(TzvSqlContext*, TzvSqlCondTerm*, TzvSqlTableProxy*, TzvSqlTableProxy*,
                                               TzvSqlOuterJoinMode, bool, int32_t&, TzvSqlFactorList&,
                                               TzvSqlFactorList&, TzvSqlFactorList&) {
  TzvSqlNode::RaiseNotImplemented(u"TzvSqlRowBuilder.IsSimpleRelationBetween");
}

#include "zvsqlCondTree.h"

#include "zvsqlCPComp.h"
#include "zvsqlCPPredicates.h"

// ---------------------------------------------------------------------------------------------------------------
// Relation-operator tables, indexed by the operator's ordinal.

namespace {

constexpr TzvSqlRelOp kNotRelOp[] = {TzvSqlRelOp::roNone,       TzvSqlRelOp::roNE,
                                     TzvSqlRelOp::roG,          TzvSqlRelOp::roGE,
                                     TzvSqlRelOp::roLE,         TzvSqlRelOp::roL,
                                     TzvSqlRelOp::roEQ,         TzvSqlRelOp::roDoesNotBeginWith,
                                     TzvSqlRelOp::roBeginsWith, TzvSqlRelOp::roNotInList,
                                     TzvSqlRelOp::roInList};
constexpr TzvSqlRelOp kMirrorRelOp[] = {TzvSqlRelOp::roNone, TzvSqlRelOp::roEQ,   TzvSqlRelOp::roGE,
                                        TzvSqlRelOp::roG,    TzvSqlRelOp::roL,    TzvSqlRelOp::roLE,
                                        TzvSqlRelOp::roNE,   TzvSqlRelOp::roNone, TzvSqlRelOp::roNone,
                                        TzvSqlRelOp::roNone, TzvSqlRelOp::roNone};
constexpr const char16_t* kRelOpText[] = {u"", u"=", u"<=", u"<", u">", u">=", u"<>", u"%", u"%%", u"IN", u"NOTIN"};

size_t zvRelOpIndex(TzvSqlRelOp aOp) noexcept {
  const size_t i = static_cast<size_t>(aOp);
  return i < std::size(kNotRelOp) ? i : 0;
}

} // namespace

TzvSqlRelOp zvSqlNotRelOp(TzvSqlRelOp aOp) noexcept {
  return kNotRelOp[zvRelOpIndex(aOp)];
}

TzvSqlRelOp zvSqlMirrorRelOp(TzvSqlRelOp aOp) noexcept {
  return kMirrorRelOp[zvRelOpIndex(aOp)];
}

const char16_t* zvSqlRelOpText(TzvSqlRelOp aOp) noexcept {
  return kRelOpText[zvRelOpIndex(aOp)];
}

// UNION, EXCEPT and INTERSECT between query results: every operand is materialised, the first is copied into a new
// temporary table whose column types suit all operands, and the further operands are applied to it in order.
#include "zvsqlTableExpQuery.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "zvllException.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlRecordCopier.h"
#include "zvsqlTableProxy.h"
#include "zvsqlTemporaryLevel.h"
#include "zvsqlVarCmp.h"
#include "zvsqlKeyRelation.h"

namespace {

using TzvSetRow = std::vector<TzvVariant>;

// The request deadline is checked once per this many rows copied or compared.
constexpr uint32_t zvSetDeadlineRows = 4096;

void zvSetTick(uint32_t& aCounter) {
  if (++aCounter % zvSetDeadlineRows == 0) zvSqlJoinDeadlineCheck()();
}

bool zvSetIsNull(const TzvVariant& aValue) noexcept {
  return aValue.IsNull() || aValue.IsEmpty();
}

// A total order on rows of one layout: Null before any value, values by the variant ordering (text
// case-sensitively); 0 means the rows are equal in the sense of EXCEPT and INTERSECT (two Nulls are equal).
int32_t zvSetCompareRows(const TzvSetRow& aLeft, const TzvSetRow& aRight) {
  for (size_t i = 0; i < aLeft.size(); ++i) {
    const bool leftNull = zvSetIsNull(aLeft[i]);
    const bool rightNull = zvSetIsNull(aRight[i]);
    if (leftNull || rightNull) {
      if (leftNull && rightNull) continue;
      return leftNull ? -1 : 1;
    }
    const int32_t c = zvVarCmp(aLeft[i], aRight[i], 0, 0);
    if (c == zvVarCmpLess) return -1;
    if (c == zvVarCmpGreater) return 1;
  }
  return 0;
}

void zvSetReadRow(TzvSqlTableProxy* aTable, TzvSetRow& aRow) {
  aRow.resize(static_cast<size_t>(aTable->FieldCount()));
  for (int32_t i = 0; i < aTable->FieldCount(); ++i) aRow[static_cast<size_t>(i)] = aTable->FieldNC(i)->GetValue();
}

void zvSetFreeTable(TzvSqlTableProxy*& aTable) noexcept {
  TzvSqlTableProxy* table = aTable;
  aTable = nullptr;
  if (table == nullptr) return;
  table->SetOwner(nullptr);
  table->Free();
}

// A new empty table: the first operand's columns, widened against every further operand in order.
TzvSqlTableProxy* zvSetNewResult(TzvSqlDatabaseProxy* aDatabase, TzvObject* aOwner,
                                 const std::vector<TzvSqlTableProxy*>& aOperands) {
  std::unique_ptr<TzvSqlFieldDefList> defs(aOperands.front()->ExtractFieldDef());
  for (size_t i = 1; i < aOperands.size(); ++i) {
    std::unique_ptr<TzvSqlFieldDefList> other(aOperands[i]->ExtractFieldDef());
    defs->CoerceTypes(*other);
  }
  return aDatabase->CreateTemporaryTableWithoutIndex(aOwner, *defs);
}

// Appends every row of aSource to aTarget, pairing the fields by position (values take the target's types).
void zvSetAppendRows(TzvSqlTableProxy* aSource, TzvSqlTableProxy* aTarget, bool aIsView) {
  TzvSqlRecordCopier copier(true, aIsView);
  const int32_t count = std::min(aSource->FieldCount(), aTarget->FieldCount());
  for (int32_t i = 0; i < count; ++i) copier.Add(aSource->FieldNC(i), aTarget->FieldNC(i));
  uint32_t rows = 0;
  for (bool found = aSource->First(); found; found = aSource->Next()) {
    aTarget->Insert();
    copier.Execute();
    // A row the target refused would be missing from the operand without a word: the statement fails instead.
    if (const TzvResult posted = aTarget->Post(true); posted != 0) throw EzvSqlTableProxyException(posted);
    zvSetTick(rows);
  }
}

// The rows of aOperand converted to the column types of aResult (through a staging table of its layout), sorted.
std::vector<TzvSetRow> zvSetConvertedRows(TzvSqlTableProxy* aOperand, TzvSqlTableProxy* aResult, bool aIsView) {
  std::unique_ptr<TzvSqlFieldDefList> defs(aResult->ExtractFieldDef());
  TzvSqlTableProxy* staging = aResult->Database()->CreateTemporaryTableWithoutIndex(nullptr, *defs);
  std::vector<TzvSetRow> rows;
  try {
    zvSetAppendRows(aOperand, staging, aIsView);
    uint32_t counter = 0;
    for (bool found = staging->First(); found; found = staging->Next()) {
      rows.emplace_back();
      zvSetReadRow(staging, rows.back());
      zvSetTick(counter);
    }
  } catch (...) {
    zvSetFreeTable(staging);
    throw;
  }
  zvSetFreeTable(staging);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const TzvSetRow& a, const TzvSetRow& b) { return zvSetCompareRows(a, b) < 0; });
  return rows;
}

enum class TzvSetApply { Except, Intersect };

// One EXCEPT or INTERSECT operand applied to the result in one pass. With aAll every operand row pairs with at most
// one result row (used rows are marked, the operand table itself never changes); without it any equal row counts.
void zvSetApplyOperand(TzvSqlTableProxy* aResult, TzvSqlTableProxy* aOperand, TzvSetApply aKind, bool aAll,
                       bool aIsView) {
  const std::vector<TzvSetRow> operand = zvSetConvertedRows(aOperand, aResult, aIsView);
  std::vector<bool> used(operand.size(), false);
  std::vector<TzvRefNr> doomed;
  TzvSetRow row;
  uint32_t counter = 0;
  const auto less = [](const TzvSetRow& a, const TzvSetRow& b) { return zvSetCompareRows(a, b) < 0; };
  for (bool found = aResult->First(); found; found = aResult->Next()) {
    zvSetReadRow(aResult, row);
    auto [from, to] = std::equal_range(operand.begin(), operand.end(), row, less);
    bool paired = from != to;
    if (paired && aAll) {
      paired = false;
      for (auto it = from; it != to; ++it) {
        const size_t index = static_cast<size_t>(it - operand.begin());
        if (used[index]) continue;
        used[index] = true;
        paired = true;
        break;
      }
    }
    if (paired == (aKind == TzvSetApply::Except)) doomed.push_back(aResult->GetCurrentRecordID());
    zvSetTick(counter);
  }
  for (TzvRefNr id : doomed) {
    zvCheck(aResult->GetRecordByID(id, TzvLockType::zvltWriteLock));
    zvCheck(aResult->Delete());
    zvSetTick(counter);
  }
}

void zvSetRemoveDuplicates(TzvSqlContext* aContext, TzvSqlTableProxy* aResult, bool aIsView) {
  aResult->TransplantCursorFrom(aResult->CopyUnique(aContext, aResult->Owner(), true, true, false, aIsView, false));
}

// Runs aWork inside a transaction level of its own on aDatabase: committed on success, aborted on failure (an
// explicit transaction of the session stays open with its earlier rows, also one whose level takes no further level).
template <class F> void zvSetInOwnLevel(TzvSqlDatabaseProxy* aDatabase, F aWork) {
  TzvSqlTemporaryLevel level(aDatabase);
  aWork();
  level.Commit();
}

// The first operand's table followed by the further operands' tables (with data), each with the first's column
// count, else the refusal naming the whole query (aQuery printed back).
template <class TOperand>
std::vector<TzvSqlTableProxy*> zvSetOperands(TzvSqlContext* aContext, TzvSqlTableProxy* aFirst,
                                             const std::vector<TOperand*>& aFurther, const TzvSqlNode* aQuery) {
  std::vector<TzvSqlTableProxy*> operands{aFirst};
  for (TOperand* operand : aFurther) {
    TzvSqlTableProxy* table = operand->GetResultTable(aContext, true);
    if (table == nullptr || table->FieldCount() != aFirst->FieldCount())
      throw EzvInternalSQLException(
          zvFormat(u"Column number mismatch in UNION/EXCEPT/INTERCEPT statement:\"%s\"", {aQuery->ToString()}));
    operands.push_back(table);
  }
  return operands;
}

} // namespace

TzvSqlTableProxy* TzvSqlTableExp::ComputeSetOperations(TzvSqlContext* aContext) {
  TzvSqlTableProxy* first = nullptr;
  if (FNestedTableExp != nullptr) first = FNestedTableExp->GetResultTable(aContext, true);
  else if (FJoinTableExp != nullptr) first = FJoinTableExp->GetResultTable(aContext);
  else if (FNonJoinTableExp != nullptr) first = FNonJoinTableExp->GetResultTable(aContext, true);
  if (first == nullptr) throw EAssertionFailed(u"Set operation without a first operand");

  const std::vector<TzvSqlTableProxy*> operands = zvSetOperands(aContext, first, FSetTerms, this);
  TzvSqlDatabaseProxy* database = first->Database();
  const bool isView = IsView();
  TzvSqlTableProxy* result = zvSetNewResult(database, this, operands);
  try {
    // EXCEPT compares every column: a large object column is refused before any row is read.
    for (TzvSqlNonJoinTableTerm* term : FSetTerms) {
      if (term->SetOp() != TzvSqlSetOp::soExcept) continue;
      for (int32_t i = 0; i < result->FieldCount(); ++i)
        if (!TzvSqlTableProxy::SortableType(result->FieldNC(i)->GetType()))
          throw EzvSqlException(zvFormat(u"All columns participating in an EXCEPT statement must be sortable (%s)",
                                         {result->FieldNC(i)->FieldName()}));
    }
    zvSetInOwnLevel(database, [&] {
      zvSetAppendRows(first, result, isView);
      for (size_t i = 0; i < FSetTerms.size(); ++i) {
        TzvSqlNonJoinTableTerm* term = FSetTerms[i];
        TzvSqlTableProxy* table = operands[i + 1];
        if (term->SetOp() == TzvSqlSetOp::soUnion) {
          zvSetAppendRows(table, result, isView);
          if (!term->All()) zvSetRemoveDuplicates(aContext, result, isView);
        } else {
          zvSetApplyOperand(result, table, TzvSetApply::Except, term->All(), isView);
        }
      }
    });
  } catch (...) {
    zvSetFreeTable(result);
    throw;
  }
  return result;
}

TzvSqlTableProxy* TzvSqlNonJoinTableTerm::ComputeIntersection(TzvSqlContext* aContext) {
  TzvSqlTableProxy* first = First()->GetResultTable(aContext, true);
  if (first == nullptr) throw EAssertionFailed(u"Intersection without a first operand");
  // INTERSECT refuses other column counts as UNION and EXCEPT do: rows of different widths are never compared.
  const std::vector<TzvSqlTableProxy*> operands = zvSetOperands(aContext, first, FSetPrimaries, this);
  TzvSqlDatabaseProxy* database = first->Database();
  auto* query = dynamic_cast<TzvSqlTableExp*>(Owner());
  const bool isView = query != nullptr && query->IsView();
  TzvSqlTableProxy* result = zvSetNewResult(database, this, operands);
  try {
    zvSetInOwnLevel(database, [&] {
      {
        TzvSqlBatchPostScope batch(result);
        zvSetAppendRows(first, result, isView);
        batch.Finish();
      }
      for (size_t i = 0; i < FSetPrimaries.size(); ++i) {
        const bool all = FSetPrimaries[i]->All();
        if (!all) zvSetRemoveDuplicates(aContext, result, isView);
        zvSetApplyOperand(result, operands[i + 1], TzvSetApply::Intersect, all, isView);
      }
    });
  } catch (...) {
    zvSetFreeTable(result);
    throw;
  }
  return result;
}

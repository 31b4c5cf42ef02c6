#include "zvsqlConditionRefersTo.h"

#include "zvsqlBlock.h"
#include "zvsqlCondTree.h"
#include "zvsqlSQLParser.h"
#include "zvsqlTableProxy.h"

bool zvSqlConditionTextRefersTo(const TzvString& aCondition, const TzvString& aTableName,
                                const TzvString* aColumnName) {
  // A script block and statement of its own carry the tree (parameters count in the block), as for a stand-alone
  // WHERE condition; the compiled condition goes before them.
  TzvSqlBlock block(nullptr);
  auto* statement = new TzvSqlStatementBlock(&block);
  block.AddStatement(statement);
  const TzvSqlCompiledCondition compiled = zvSqlCompileCondition(aCondition, statement);
  auto* condition = dynamic_cast<TzvSqlCondExp*>(compiled.Condition.get());
  if (condition == nullptr) return false;
  return aColumnName != nullptr ? condition->RefersTo(aTableName, *aColumnName) : condition->RefersTo(aTableName);
}

void zvSqlInstallConditionRefersTo() { zvSqlSetConditionRefersTo(&zvSqlConditionTextRefersTo); }

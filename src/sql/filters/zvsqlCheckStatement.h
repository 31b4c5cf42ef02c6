// A table's CHECK constraint as SQL: the validation engine's statement class. The condition is compiled alone (see
// zvsqlFilterStatement.h) and bound on its first evaluation; its names are the table's fields in the new record,
// "OLD$<field>" in the old one and, for a field-level check, NEW and OLD for the constrained field. A Null result
// passes; the validation engine counts an error as a failed check, and the error's text goes to the server log with
// the constraint's name.
#pragma once

#include <memory>

#include "zvsdValidationEngine.h"
#include "zvsqlColumnCalculator.h"
#include "zvsqlFilterStatement.h"

class TzvSqlMemoryAccount;

class TzvSqlCheckStatement : public TzvBaseSqlCheckStatement {
public:
  // With a cursor of an SQL-capable database the script runs on a proxy of it (an internal assertion error when
  // there is none, or it has no server database or session); without a cursor on none, and BLOBs read Null.
  TzvSqlCheckStatement(TzvFieldsDescriptor* aFieldsDescriptor, const TzvString& aSqlText, TzvAbstractCursor* aCursor,
                       TzvFieldDescriptor* aFieldDescriptor);
  ~TzvSqlCheckStatement() override;

  bool bscsBlobsSupported() override { return Cursor() != nullptr; }
  // A failing cursor call raises EzvSqlCheckStatementException with the cursor's code.
  TzvVariant bscsGetBlobValue(TzvFieldDescriptor* aFieldDescriptor, bool aOld, int64_t aBlobNr) override;
  // taUpdating with an old record, else taInserting; false only for a false condition.
  bool bscsEvaluate() override;

  TzvSqlKeptCondition& Kept() noexcept { return *scsCondition; }
  TzvSqlAbstractCursor* ServerCursor() const noexcept { return scsServerCursor; }

private:
  TzvSqlAbstractCursor* scsServerCursor = nullptr;
  std::unique_ptr<TzvSqlKeptCondition> scsCondition;
  bool fBound = false;
  std::unique_ptr<TzvSqlMemoryAccount> fBlobMemory;
};

// The class record the SQL layer's start installs in the validation engine's slot.
extern const TzvSqlCheckStatementClass zvSqlCheckStatementClassRecord;

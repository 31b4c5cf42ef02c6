// The in-process target of the SQL behaviour files: a server engine with an SQL engine, a fresh data folder and
// database per file, one statement per record (prepared, executed, freed) under a request deadline.
#pragma once

#include <string>

#include "zvllConst.h"
#include "zvsqlLogicTest.h"

class TzvAbstractCursor;
class TzvFieldsDescriptor;
class TzvServerDataDict;
class TzvServerEngine;
class TzvServerSession;
class TzvAbstractDatabase;
class TzvAbstractStatement;
class TzvSqlEngine;
class TzvSqlTriggerMonitor;
class TzvSecurityMonitor;

// The rows of a cursor from its first record on, each field a client sees as a variant. The reads end at the end of
// the table; any other code they end with is a failure of the running test, unless aEndCode takes it (then it holds
// the code the reads ended with, and the caller judges it).
std::vector<std::vector<TzvVariant>> zvSqlCursorRows(TzvAbstractCursor* aCursor, TzvResult* aEndCode = nullptr);
// The numbers of the fields a client sees: every field but those closed to clients (a SELECT's hidden ORDER BY
// columns).
std::vector<int32_t> zvSqlClientFields(TzvFieldsDescriptor* aFields);

// An error text as a client shows it: the code's own text in place of its marker, custom-info blocks left out.
std::string zvSqlLogicErrorText(TzvResult aCode, const TzvString& aText);

// The dictionary of a "table" record (record engine "Static"; indices "U1", "I1" ... in their order, text key fields
// case-sensitive) and its rows as records of the dictionary's length; an error text, empty on success.
std::string zvSqlLogicTableImage(const TzvSqlLogicTable& aTable, TzvServerDataDict& aDict,
                                 std::vector<std::vector<uint8_t>>& aRecords);

// Starts and stops what the embedded target needs (storage, dictionary classes, engines, the SQL layer).
void zvSqlLogicStartLayers();
void zvSqlLogicStopLayers();

class TzvSqlLogicEmbeddedTarget : public TzvSqlLogicTarget {
public:
  // Databases are made in folders under aRoot (removed again on Close); aStatementTimeout bounds each record.
  TzvSqlLogicEmbeddedTarget(std::string aRoot, uint32_t aStatementTimeout);
  ~TzvSqlLogicEmbeddedTarget() override;

  void Open(const std::string& aName) override;
  void Close() override;
  TzvSqlLogicOutcome Run(const std::string& aSql, bool aQuery) override;
  TzvSqlLogicLiveOutcome RunLive(const std::string& aSql) override;
  std::string BuildTable(const TzvSqlLogicTable& aTable) override;
  // The open file's database (nil while none is open).
  TzvAbstractDatabase* Database() const noexcept { return fDatabase; }
  // From the next Open on: a secure engine with a security monitor (its system database in the file's folder) and
  // the file's session logged in as "Administrator", as on the server executable; the files marked
  // "# needs: security monitor" run so.
  void SetSecurityMonitor(bool aValue) noexcept { fSecure = aValue; }

private:
  // A statement allocated and prepared for aSql; nil, with the code and error in aOutcome, when either failed.
  TzvAbstractStatement* PrepareStatement(const std::string& aSql, TzvSqlLogicOutcome& aOutcome);

  std::string fRoot;
  std::string fFolder;
  uint32_t fTimeout;
  int32_t fOpened = 0;
  TzvServerEngine* fEngine = nullptr;
  TzvSqlEngine* fSql = nullptr;
  TzvSqlTriggerMonitor* fTriggers = nullptr;
  bool fSecure = false;
  TzvSecurityMonitor* fMonitor = nullptr;
  TzvServerSession* fSession = nullptr;
  TzvAbstractDatabase* fDatabase = nullptr;
};

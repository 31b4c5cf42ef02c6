// The SQL behaviour files (sqllogictest form) and their runner. A file is a list of records separated by blank
// lines:
//   statement ok                          the SQL on the following lines must succeed
//   statement error <code or fragment>    it must fail: with that result code (digits) or a text containing the
//                                         fragment (nothing after "error": any failure)
//   query <types> [nosort|rowsort|valuesort]
//   <SQL>
//   ----
//   <one value per line>                  types: one letter per column, I integer, T text, R real (3 decimals);
//                                         NULL prints "NULL", an empty text "(empty)"
//   hash-threshold N                      results of more than N values compare as "<n> values hashing to <md5>"
//                                         (MD5 of each value followed by a line break)
//   halt                                  ends the file
//   table <name> <column>:<type>...       builds a table through the engine (not through SQL) and fills it:
//   [unique|index <column>[,<column>...]] types I Int32, L Int64, R Double, B Boolean, T<n> wide string of n,
//   ----                                  S<n> short string of n; "unique" adds a unique index, "index" one that
//   <value>|<value>|...                   allows duplicates; one row per line, NULL is a NULL
//   live <0|1> [<types> [nosort|rowsort]] runs the SQL on the following lines asking for a live result: the reply's
//   <SQL>                                 live flag must be the digit, and every line after "----" must be among
//   ----                                  the statement's log lines (stamp and indentation dropped), in that order;
//   <log line>...                         with types, the values after "====" are the rows the client reads
//   ====                                  through the result cursor (its visible columns), as for "query"
//   <one value per line>
//   # ...                                 a comment line
// The runner gives every file a fresh database through its target and stops at the first difference, naming the
// file, the line of the record, the SQL, what was expected and what came.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zvllVariant.h"

struct TzvSqlLogicOutcome {
  int32_t Code = 0;   // 0 for success
  std::string Error;  // the error text when Code is not 0
  std::vector<std::vector<TzvVariant>> Rows;
};

// What a live request ("live" record) came back with: the reply's live flag and the log lines it carried.
struct TzvSqlLogicLiveOutcome {
  int32_t Code = 0; // 0 for success
  std::string Error;
  bool Live = false;
  std::vector<std::string> LogLines;
  std::vector<std::vector<TzvVariant>> Rows; // the visible columns of the result cursor's rows
};

// A table a file builds before its SQL runs ("table" record).
struct TzvSqlLogicTable {
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Columns; // name, type code
  std::vector<std::pair<bool, std::vector<std::string>>> Indices; // unique, column names
  std::vector<std::vector<std::string>> Rows;
};

// Where the SQL of a file runs.
class TzvSqlLogicTarget {
public:
  // Builds and fills aTable in the database; an error text, empty on success.
  virtual std::string BuildTable(const TzvSqlLogicTable& aTable) {
    return "this target builds no tables (" + aTable.Name + ")";
  }
  virtual ~TzvSqlLogicTarget() = default;
  // A fresh, empty database for the file aName.
  virtual void Open(const std::string& aName) = 0;
  virtual void Close() = 0;
  // Runs aSql (UTF-8); with aQuery the rows of its result.
  virtual TzvSqlLogicOutcome Run(const std::string& aSql, bool aQuery) = 0;
  // Runs aSql asking for a live result; the live flag and the log lines of the reply.
  virtual TzvSqlLogicLiveOutcome RunLive(const std::string& aSql) {
    TzvSqlLogicLiveOutcome outcome;
    outcome.Code = 1;
    outcome.Error = "this target asks for no live results (" + aSql + ")";
    return outcome;
  }
};

struct TzvSqlLogicFailure {
  std::string File;
  int32_t Line = 0;
  std::string Sql;
  std::string Expected;
  std::string Got;
  // "<file>:<line>: <sql>\n  expected: ...\n  got: ..."
  std::string Text() const;
};

// The printed form of one value under a column type letter.
std::string zvSqlLogicFormat(const TzvVariant& aValue, char aType);
// "<n> values hashing to <md5 hex>".
std::string zvSqlLogicHash(const std::vector<std::string>& aValues);

// Runs the text of one file (aName is only reported); the first failure, or nothing. The file must finish within
// aDeadlineMs (checked between records: a record that passes it fails the file).
std::optional<TzvSqlLogicFailure> zvSqlLogicRun(const std::string& aName, const std::string& aText,
                                                TzvSqlLogicTarget& aTarget, uint32_t aDeadlineMs);
// The same for a file on disk (a file that cannot be read is a failure at line 0).
std::optional<TzvSqlLogicFailure> zvSqlLogicRunFile(const std::string& aPath, TzvSqlLogicTarget& aTarget,
                                                    uint32_t aDeadlineMs);

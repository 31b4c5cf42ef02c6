/*
 * Reads the text of an SQL behaviour file, plays its records against a target and reports the
 * first difference. zvSqlLogicRunFile loads the file and zvSqlLogicRun drives it: ParseRecords
 * cuts the text into records, the first word of each picks the action, and results are turned into
 * text by zvSqlLogicFormat before they are compared with the expected lines. The records of a file
 * share one open target and the current hash threshold, so each depends on those before it. An
 * empty optional means that no difference was found.
 */
#include "zvsqlLogicTest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "zvllStreams.h"
#include "zvllSysUtils.h"

namespace {

// The two line lists change their meaning with the kind: for a "table" record Sql holds the index
// lines and Expected the rows. Line counts from 1.
struct TzvSqlLogicRecord {
  int32_t Line = 0;
  std::vector<std::string> Head; // the words of the first line
  std::vector<std::string> Sql;  // lines up to "----" or the blank line
  std::vector<std::string> Expected;
};

std::vector<std::string> SplitWords(const std::string& aLine) {
  std::istringstream in(aLine);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string Join(const std::vector<std::string>& aLines, const char* aSeparator) {
  std::string text;
  for (size_t i = 0; i < aLines.size(); ++i) {
    if (i > 0) text += aSeparator;
    text += aLines[i];
  }
  return text;
}

// An empty line counts as blank too, as all_of is true for no characters. The unsigned char keeps
// bytes above 127 valid for isspace.
bool IsBlank(const std::string& aLine) {
  return std::all_of(aLine.begin(), aLine.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// A blank line ends a record, so neither the SQL nor the expected values can contain one.
std::vector<TzvSqlLogicRecord> ParseRecords(const std::string& aText) {
  std::vector<std::string> lines;
  std::istringstream in(aText);
  for (std::string line; std::getline(in, line);) {
    // Lines ending in CR LF are accepted: getline leaves the CR, which would spoil every
    // comparison.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  std::vector<TzvSqlLogicRecord> records;
  size_t i = 0;
  while (i < lines.size()) {
    // A comment is recognised only between records and only with '#' in the first column; within a
    // record such a line is kept as content. The blank test comes first, so the line has a first
    // character, and Head below has at least one word.
    if (IsBlank(lines[i]) || lines[i][0] == '#') {
      ++i;
      continue;
    }
    TzvSqlLogicRecord r;
    r.Line = static_cast<int32_t>(i + 1);
    r.Head = SplitWords(lines[i++]);
    const bool withResult = r.Head[0] == "query" || r.Head[0] == "table" || r.Head[0] == "live";
    const bool withSql = r.Head[0] == "statement" || withResult;
    bool inResult = false;
    for (; i < lines.size() && !IsBlank(lines[i]); ++i) {
      // Kinds without SQL are a single line: what follows starts a new record even with no blank
      // line between.
      if (!withSql) break;
      // Only the first "----" separates; a second one is an expected value. In a "statement"
      // record it is part of the SQL.
      if (withResult && lines[i] == "----" && !inResult) {
        inResult = true;
        continue;
      }
      (inResult ? r.Expected : r.Sql).push_back(lines[i]);
    }
    records.push_back(std::move(r));
  }
  return records;
}

// The "table" record: the head names the table and its columns, the lines before "----" its indices, the lines
// after it the rows. An error text, empty when the record is well formed.
std::string ParseTable(const TzvSqlLogicRecord& aRecord, TzvSqlLogicTable& aTable) {
  if (aRecord.Head.size() < 3) return "table <name> <column>:<type>...";
  aTable.Name = aRecord.Head[1];
  for (size_t i = 2; i < aRecord.Head.size(); ++i) {
    const std::string& word = aRecord.Head[i];
    const size_t colon = word.find(':');
    // "name:T40" splits into "name" and "T40"; ":I" and "name:" are refused for the empty half.
    if (colon == std::string::npos || colon == 0 || colon + 1 == word.size()) return "a column as name:type: " + word;
    aTable.Columns.emplace_back(word.substr(0, colon), word.substr(colon + 1));
  }
  for (const std::string& line : aRecord.Sql) {
    const std::vector<std::string> words = SplitWords(line);
    // Exactly two words are allowed, so the column list has no blanks: "unique a,b".
    if (words.size() != 2 || (words[0] != "unique" && words[0] != "index")) return "unique|index <columns>: " + line;
    std::vector<std::string> names;
    std::istringstream in(words[1]);
    for (std::string name; std::getline(in, name, ',');) names.push_back(name);
    aTable.Indices.emplace_back(words[0] == "unique", names);
  }
  for (const std::string& line : aRecord.Expected) {
    std::vector<std::string> values;
    size_t from = 0;
    // Cut by hand because empty values count: "1||x" gives "1", "" and "x", and "1|" gives "1" and
    // "", where getline would drop the last one.
    for (size_t bar = line.find('|'); ; bar = line.find('|', from)) {
      values.push_back(line.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
      if (bar == std::string::npos) break;
      from = bar + 1;
    }
    // This check is what lets the target index a row by column number.
    if (values.size() != aTable.Columns.size()) return "a row of " + std::to_string(aTable.Columns.size()) + " values: " + line;
    aTable.Rows.push_back(std::move(values));
  }
  return {};
}

std::string Md5Hex(const std::string& aData) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(aData.data(), aData.size(), digest, &size, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first, so the byte 0x4f becomes "4f"; MD5's 16 bytes give 32 lower-case digits.
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

} // namespace

std::string TzvSqlLogicFailure::Text() const {
  return File + ":" + std::to_string(Line) + ": " + Sql + "\n  expected: " + Expected + "\n  got: " + Got;
}

// The type letter decides the form, not the variant's own type, so that one expected text fits
// results of different numeric types. Null is settled before the letter is looked at.
std::string zvSqlLogicFormat(const TzvVariant& aValue, char aType) {
  if (aValue.IsNull() || aValue.VarType() == zvVarEmpty) return "NULL";
  switch (aType) {
  case 'I': {
    // A string under 'I' is passed through as it is, not parsed. The cast below drops the fraction
    // towards zero: 2.9 gives "2" and -2.9 gives "-2".
    if (aValue.VarType() == zvVarOleStr) return zvStringToUtf8(aValue.AsOleStr());
    if (aValue.VarType() == zvVarBoolean) return aValue.AsBoolean() ? "1" : "0";
    if (aValue.VarType() == zvVarDouble || aValue.VarType() == zvVarSingle || aValue.VarType() == zvVarDate)
      return std::to_string(static_cast<int64_t>(aValue.AsDouble()));
    return std::to_string(aValue.AsInt64());
  }
  case 'R': {
    // Currency is held in ten-thousandths: a raw 12500 is 1.25 and prints as "1.250".
    double v = 0;
    if (aValue.VarType() == zvVarDouble || aValue.VarType() == zvVarSingle || aValue.VarType() == zvVarDate)
      v = aValue.AsDouble();
    else if (aValue.VarType() == zvVarCurrency)
      v = static_cast<double>(aValue.AsCurrencyRaw()) / 10000.0;
    else
      v = static_cast<double>(aValue.AsInt64());
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3f", v);
    return buffer;
  }
  default: {
    std::string text;
    if (aValue.VarType() == zvVarOleStr)
      text = zvStringToUtf8(aValue.AsOleStr());
    else if (aValue.VarType() == zvVarString)
      text = zvStringToUtf8(zvWin1252ToString(aValue.AsAnsiString()));
    else
      text = zvStringToUtf8(aValue.ToString());
    return text.empty() ? "(empty)" : text;
  }
  }
}

// Each value is closed by a newline before hashing, so "ab" and the pair "a", "b" give different
// digests.
std::string zvSqlLogicHash(const std::vector<std::string>& aValues) {
  std::string data;
  for (const std::string& v : aValues) data += v + "\n";
  return std::to_string(aValues.size()) + " values hashing to " + Md5Hex(data);
}

// The rows of a result against the expected values (types, sort mode and hash threshold as for "query"); false with
// the difference in aFailure.
static bool zvSqlLogicCompareRows(const std::string& aTypes, const std::string& aSort,
                                  const std::vector<std::vector<TzvVariant>>& aRows, std::vector<std::string> aExpected,
                                  size_t aHashThreshold, TzvSqlLogicFailure& aFailure) {
  // Formats, sorts, flattens and perhaps hashes the rows, in that order. Only the result is
  // sorted: the file must list its values in the order the sort mode produces.
  std::vector<std::vector<std::string>> rows;
  for (const auto& row : aRows) {
    std::vector<std::string> cells;
    // Columns beyond the type letters are formatted as text, which keeps the index in range until
    // the count is compared.
    for (size_t c = 0; c < row.size(); ++c) cells.push_back(zvSqlLogicFormat(row[c], c < aTypes.size() ? aTypes[c] : 'T'));
    // Checked row by row, so a result without rows says nothing about its number of columns.
    if (cells.size() != aTypes.size()) {
      aFailure.Expected = std::to_string(aTypes.size()) + " columns";
      aFailure.Got = std::to_string(cells.size()) + " columns";
      return false;
    }
    rows.push_back(std::move(cells));
  }
  // Whole rows are ordered by their text, cell by cell, so "10" comes before "9".
  if (aSort == "rowsort") std::sort(rows.begin(), rows.end());
  std::vector<std::string> values;
  // Rows become one list, matching one value per expected line: (1, a), (2, b) gives 1, a, 2, b.
  for (const auto& row : rows) values.insert(values.end(), row.begin(), row.end());
  // Sorts after the flattening, so values of different columns mix and rows are no longer kept
  // together.
  if (aSort == "valuesort") std::sort(values.begin(), values.end());
  const bool expectedIsHash = aExpected.size() == 1 && aExpected[0].find(" values hashing to ") != std::string::npos;
  // With a threshold of 8, eight values are compared one by one and nine as a hash. A hash in the
  // file forces hashing whatever the threshold.
  if (expectedIsHash || (aHashThreshold > 0 && values.size() > aHashThreshold)) {
    // Listed values are hashed as well, so that both sides have the same form; a failure then
    // shows two hashes.
    if (!expectedIsHash) aExpected = {zvSqlLogicHash(aExpected)};
    values = {zvSqlLogicHash(values)};
  }
  if (values != aExpected) {
    aFailure.Expected = Join(aExpected, " | ");
    aFailure.Got = Join(values, " | ");
    return false;
  }
  return true;
}

std::optional<TzvSqlLogicFailure> zvSqlLogicRun(const std::string& aName, const std::string& aText,
                                                TzvSqlLogicTarget& aTarget, uint32_t aDeadlineMs) {
  const auto start = std::chrono::steady_clock::now();
  size_t hashThreshold = 0;
  aTarget.Open(aName);
  // Closes the target on every way out of the loop, exceptions included. It is made after Open, so
  // an Open that throws is not followed by this Close.
  struct TClose {
    TzvSqlLogicTarget& Target;
    ~TClose() { Target.Close(); }
  } closer{aTarget};
  for (const TzvSqlLogicRecord& r : ParseRecords(aText)) {
    // Name, line and SQL are filled in ahead; the branches add what was expected and what came.
    // The joined SQL is also the text sent to the target.
    TzvSqlLogicFailure failure{aName, r.Line, Join(r.Sql, "\n"), {}, {}};
    const std::string& kind = r.Head[0];
    // Ends the file early as a success; the records after it are not run.
    if (kind == "halt") break;
    if (kind == "hash-threshold") {
      // Holds for the records that follow, until the next such line; without a number it turns the
      // threshold off.
      hashThreshold = r.Head.size() > 1 ? static_cast<size_t>(std::stoul(r.Head[1])) : 0;
      continue;
    }
    if (kind == "table") {
      TzvSqlLogicTable table;
      std::string problem = ParseTable(r, table);
      if (problem.empty()) problem = aTarget.BuildTable(table);
      if (!problem.empty()) {
        failure.Expected = "the table built";
        failure.Got = problem;
        return failure;
      }
    } else if (kind == "statement") {
      const TzvSqlLogicOutcome got = aTarget.Run(failure.Sql, false);
      const std::string mode = r.Head.size() > 1 ? r.Head[1] : "";
      if (mode == "ok") {
        if (got.Code != 0) {
          failure.Expected = "success";
          failure.Got = "error " + std::to_string(got.Code) + ": " + got.Error;
          return failure;
        }
      } else if (mode == "error") {
        // The words are joined again with single blanks, so extra blanks in the file do not
        // matter.
        std::string want;
        for (size_t i = 2; i < r.Head.size(); ++i) want += (i > 2 ? " " : "") + r.Head[i];
        // Digits alone are compared with the whole code, other text is searched for in the
        // message, and nothing at all accepts any error: "statement error 15520" needs exactly
        // that code. A success matches none of these.
        const bool isCode = !want.empty() && std::all_of(want.begin(), want.end(), ::isdigit);
        const bool matches = got.Code != 0 && (want.empty() || (isCode ? std::to_string(got.Code) == want
                                                                        : got.Error.find(want) != std::string::npos));
        if (!matches) {
          failure.Expected = "error " + want;
          failure.Got = got.Code == 0 ? std::string("success") : "error " + std::to_string(got.Code) + ": " + got.Error;
          return failure;
        }
      } else {
        failure.Expected = "statement ok or statement error";
        failure.Got = "statement " + mode;
        return failure;
      }
    } else if (kind == "query") {
      const std::string types = r.Head.size() > 1 ? r.Head[1] : "";
      const std::string sort = r.Head.size() > 2 ? r.Head[2] : "nosort";
      const TzvSqlLogicOutcome got = aTarget.Run(failure.Sql, true);
      if (got.Code != 0) {
        failure.Expected = "rows";
        failure.Got = "error " + std::to_string(got.Code) + ": " + got.Error;
        return failure;
      }
      if (!zvSqlLogicCompareRows(types, sort, got.Rows, r.Expected, hashThreshold, failure)) return failure;
    } else if (kind == "live") {
      const TzvSqlLogicLiveOutcome got = aTarget.RunLive(failure.Sql);
      // Anything but "1", a missing word included, expects the flag to be off.
      const bool wantLive = r.Head.size() > 1 && r.Head[1] == "1";
      if (got.Code != 0 || got.Live != wantLive) {
        failure.Expected = std::string("live flag ") + (wantLive ? "1" : "0");
        failure.Got = got.Code != 0 ? "error " + std::to_string(got.Code) + ": " + got.Error
                                    : std::string("live flag ") + (got.Live ? "1" : "0");
        return failure;
      }
      // Lines up to "====" are log lines; with types in the head the values after it are the cursor's rows.
      const auto rowsMark = std::find(r.Expected.begin(), r.Expected.end(), "====");
      const std::vector<std::string> logLines(r.Expected.begin(), rowsMark);
      if (r.Head.size() > 2) {
        // Without a "====" the mark is the end of the list, and stepping past it would be out of
        // range.
        const std::vector<std::string> values(rowsMark == r.Expected.end() ? rowsMark : rowsMark + 1, r.Expected.end());
        if (!zvSqlLogicCompareRows(r.Head[2], r.Head.size() > 3 ? r.Head[3] : "nosort", got.Rows, values,
                                   hashThreshold, failure))
          return failure;
      }
      // The expected lines in order among the log lines, each without its stamp and indentation.
      size_t next = 0;
      // Each log line is held only against the next expected one, so other lines may lie between:
      // A, B is found in A, X, B. In B, A only A is found, and B is reported as missing.
      for (const std::string& line : got.LogLines) {
        // For "[x]   Table" the bracket closes at 2, the stamp ends at 4 and the text starts at 6.
        // A line of blanks alone has no text and never matches.
        const size_t close = line.rfind("[", 0) == 0 ? line.find("] ") : std::string::npos;
        const size_t stamp = close == std::string::npos ? 0 : close + 2;
        const size_t text = line.find_first_not_of(' ', stamp);
        if (next < logLines.size() && text != std::string::npos && line.substr(text) == logLines[next]) ++next;
      }
      if (next < logLines.size()) {
        failure.Expected = "the log line \"" + logLines[next] + "\"";
        failure.Got = Join(got.LogLines, " | ");
        return failure;
      }
    } else {
      failure.Expected = "a record";
      failure.Got = Join(r.Head, " ");
      return failure;
    }
    // Measured from before Open and looked at only after a record has finished, so it cannot break
    // off a statement that hangs; that is left to the target's own timeout.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed > std::chrono::milliseconds(aDeadlineMs)) {
      failure.Expected = "the file within " + std::to_string(aDeadlineMs) + " ms";
      failure.Got = "the deadline passed at this record";
      return failure;
    }
  }
  return std::nullopt;
}

std::optional<TzvSqlLogicFailure> zvSqlLogicRunFile(const std::string& aPath, TzvSqlLogicTarget& aTarget,
                                                    uint32_t aDeadlineMs) {
  std::ifstream in(aPath, std::ios::binary);
  if (!in) return TzvSqlLogicFailure{aPath, 0, "", "a readable file", "cannot open it"};
  std::ostringstream text;
  text << in.rdbuf();
  return zvSqlLogicRun(aPath, text.str(), aTarget, aDeadlineMs);
}

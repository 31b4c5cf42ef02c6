// The log lines of one script run: each line carries the milliseconds since the previous line.
#pragma once

#include <cstdint>

#include "zvllStringList.h"

class TzvSqlLogList : public TzvFastStringListIC {
public:
  // The line is "[" + the milliseconds since the previous line (0 for the first), zero-padded to at least six
  // digits, + "] " + aText.
  int32_t AddObject(const TzvString& aText, TzvObject* aObject) override;

  // Millisecond tick of the last line, 0 before the first.
  uint32_t LastLog = 0;
};

// The stamped form of a line: "[" + aMs with at least six digits + "] " + aText.
TzvString zvSqlLogLine(uint32_t aMs, const TzvString& aText);

/*
 * Stamps log lines with the time between them, measured on a 32-bit tick.
 */
#include "zvsqlLogList.h"

#include "zvllTickCount.h"

TzvString zvSqlLogLine(uint32_t aMs, const TzvString& aText) {
  TzvString digits = zvUtf8ToString(std::to_string(aMs));
  TzvString line = u"[";
  if (digits.size() < 6) line.append(6 - digits.size(), u'0');
  line += digits;
  line += u"] ";
  line += aText;
  return line;
}

int32_t TzvSqlLogList::AddObject(const TzvString& aText, TzvObject* aObject) {
  const uint32_t now = zvGetTickCount();
  const uint32_t elapsed = LastLog == 0 ? 0 : now - LastLog;
  // A tick of 0 is stored as 1, because 0 means no line came yet.
  LastLog = now == 0 ? 1 : now;
  return TzvFastStringListIC::AddObject(zvSqlLogLine(elapsed, aText), aObject);
}

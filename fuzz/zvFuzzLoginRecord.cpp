// The body of a log-in (type 20) as a server reads it: refused unless it is 536 bytes, deciphered under the built-in
// log-in key, checked, and its fields read (length-prefixed names and passwords as ANSI or UTF-8 by the client
// version, time-out, version). The fields are read even when the check fails, so that the reader sees arbitrary
// deciphered bytes.
#include <cstring>
#include <mutex>

#include "zvFuzzTarget.h"
#include "zvllBlowFishRC4.h"
#include "zvptBasePooledTransport.h"

ZV_FUZZ_TARGET(LoginRecord) {
  if (aSize != static_cast<size_t>(zvLoginRecordSize)) return;
  static std::mutex lock;
  static TzvBlowFishRC4* cipher = new TzvBlowFishRC4(zvDefaultLoginKey());
  TzvLoginRecord record;
  std::memcpy(record.data(), aData, aSize);
  {
    std::lock_guard<std::mutex> guard(lock);
    (void)zvDecipherLoginRecord(*cipher, record.data());
  }
  TzvLoginFields fields;
  zvReadLoginRecord(record.data(), fields);
  // The same bytes as a record already in clear.
  TzvLoginFields plain;
  zvReadLoginRecord(aData, plain);
}

// One key of a batched read by keys (TzvAbstractCursor::RecordGetForKeyBatch), as the message layer hands it over.
#pragma once

#include <cstdint>

#include "zvsdTypes.h"

// dkbFieldCount: the key fields compared, 0 for all fields of the index's key; dkbPartialLen: the partial length of
// the last field (above 0 the search compares one field fewer in full); dkbDirectKey: the data is a key of the
// cursor's current index, else a record buffer from which the key is built; dkbKeyData and dkbKeyDataSize: the data
// as received, which the cursor checks against the key or record length before it reads it.
struct TzvDataSetKeyBuffer {
  int32_t dkbFieldCount = 0;
  int32_t dkbPartialLen = 0;
  bool dkbDirectKey = false;
  PzvKeyOrRecordBuffer dkbKeyData = nullptr;
  uint32_t dkbKeyDataSize = 0;
};

// Whether a key entry from a client may be searched for: data present and at least as long as a key (aKeyLength)
// or a record (aRecordLength), and counts inside the key (0 .. aMaxFieldCount fields, no negative partial length).
inline bool zvDataSetKeyBufferIsValid(const TzvDataSetKeyBuffer* aKey, uint32_t aKeyLength, uint32_t aRecordLength,
                                      int32_t aMaxFieldCount) noexcept {
  if (aKey == nullptr || aKey->dkbKeyData == nullptr) return false;
  if (aKey->dkbFieldCount < 0 || aKey->dkbFieldCount > aMaxFieldCount || aKey->dkbPartialLen < 0) return false;
  return aKey->dkbKeyDataSize >= (aKey->dkbDirectKey ? aKeyLength : aRecordLength);
}

// The text the calling thread's message slot holds for the last code set with zvSetMessage.
#pragma once

#include "zvllException.h"

inline TzvString zvsrLastMessage() {
  TzvResult code = 0;
  TzvString message;
  GetLastConvertedException(code, message);
  return message;
}

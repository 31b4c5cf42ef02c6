/*
 * Holds the hook slots, which point at the defaults from the start, and swaps them. Installing
 * replaces a null argument by the default, so callers can use a slot without a null test;
 * resetting is an installation of four nulls.
 */
#include "zvsdEngineHooks.h"

void zvDefaultSetTimeout(uint32_t, bool) {}
void zvDefaultLockTimeout() {}
void zvDefaultUnlockTimeout() {}

bool* zvDefaultGetFailedFlag() {
  // One flag per thread, so the returned address must not be used after that thread ends.
  thread_local bool failed = false;
  return &failed;
}

TzvSetTimeoutProc zvSetTimeoutHook = &zvDefaultSetTimeout;
TzvLockTimeoutProc zvLockTimeoutHook = &zvDefaultLockTimeout;
TzvUnlockTimeoutProc zvUnlockTimeoutHook = &zvDefaultUnlockTimeout;
TzvGetFailedFlagProc zvGetFailedFlagHook = &zvDefaultGetFailedFlag;

void zvInstallEngineHooks(TzvSetTimeoutProc aSetTimeout, TzvLockTimeoutProc aLockTimeout,
                          TzvUnlockTimeoutProc aUnlockTimeout, TzvGetFailedFlagProc aGetFailedFlag) {
  zvSetTimeoutHook = aSetTimeout != nullptr ? aSetTimeout : &zvDefaultSetTimeout;
  zvLockTimeoutHook = aLockTimeout != nullptr ? aLockTimeout : &zvDefaultLockTimeout;
  zvUnlockTimeoutHook = aUnlockTimeout != nullptr ? aUnlockTimeout : &zvDefaultUnlockTimeout;
  zvGetFailedFlagHook = aGetFailedFlag != nullptr ? aGetFailedFlag : &zvDefaultGetFailedFlag;
}

void zvResetEngineHooks() {
  zvInstallEngineHooks(nullptr, nullptr, nullptr, nullptr);
}

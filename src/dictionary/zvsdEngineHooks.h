// The per-thread request deadline as the engine interface reaches it: four hook slots that the block-storage layer
// fills with its routines when it starts and puts back to the do-nothing defaults when it shuts down. Every public
// engine operation calls zvSetTimeoutHook with the object's Timeout before it takes the session lock; the session
// lock keeps the address zvGetFailedFlagHook answers for its owner thread and writes True through it when the
// session fails.
#pragma once

#include <cstdint>

using TzvSetTimeoutProc = void (*)(uint32_t aTimeout, bool aForce);
using TzvLockTimeoutProc = void (*)();
using TzvUnlockTimeoutProc = void (*)();
// The address of the calling thread's request-failed byte.
using TzvGetFailedFlagProc = bool* (*)();

// The defaults: the three deadline routines do nothing; the failed-flag default answers a per-thread byte of its own,
// so a session lock always has a valid address to write through.
void zvDefaultSetTimeout(uint32_t aTimeout, bool aForce);
void zvDefaultLockTimeout();
void zvDefaultUnlockTimeout();
bool* zvDefaultGetFailedFlag();

// The slots. Install with zvInstallEngineHooks, restore with zvResetEngineHooks (both while no request runs).
extern TzvSetTimeoutProc zvSetTimeoutHook;
extern TzvLockTimeoutProc zvLockTimeoutHook;
extern TzvUnlockTimeoutProc zvUnlockTimeoutHook;
extern TzvGetFailedFlagProc zvGetFailedFlagHook;

// Installs the four routines (a nil routine keeps that slot's default).
void zvInstallEngineHooks(TzvSetTimeoutProc aSetTimeout, TzvLockTimeoutProc aLockTimeout,
                          TzvUnlockTimeoutProc aUnlockTimeout, TzvGetFailedFlagProc aGetFailedFlag);
// Puts the do-nothing defaults back.
void zvResetEngineHooks();

// The memory manager instance: the operation table it publishes, the diagnostic hooks around it.
//
// Two backends exist. The pooled manager (the zvmm units: item pools, large blocks, block and chunk managers and
// the cleanup thread) is bound from the first allocation on in ordinary builds. Sanitizer builds bind the interim
// backend instead: GetMem, FreeMem and ReallocMem go to malloc, free and realloc so the sanitizers see every block;
// its item pools are plain GetMem blocks and its block pools map size-aligned blocks with mmap, keeping disposed
// blocks on a free list and never unmapping them. Physical memory is supported by neither.
#pragma once

#include <string>

#include "zvllMemoryManager.h"

// The instance's own table (the bound copy starts as a copy of it): the pooled manager's, or the interim one's in
// sanitizer builds.
const TzvMemoryManagerTable& zvMemoryManagerInstanceTable() noexcept;

// The two backends' tables, in every build. Blocks of one must never reach the other's FreeMem: the pooled table
// is for the pooled manager's own tests where the interim backend is bound.
const TzvMemoryManagerTable& zvPooledMemoryManagerTable() noexcept;
const TzvMemoryManagerTable& zvInterimMemoryManagerTable() noexcept;

// --- diagnostic hooks -----------------------------------------------------------------------------------------------
// A diagnostic library may watch every allocation. It exports these sixteen C entry points; a library lacking any
// of them is ignored. The two "Large" entries are required but never called.
extern "C" {
using TzvHookBeforeGetMem = void (*)(std::size_t* aSize); // may change the size
using TzvHookAfterGetMem = void (*)(std::size_t aSize, void* aResult);
using TzvHookBeforeFreeMem = void (*)(void* aP);
using TzvHookBeforeReallocMem = void (*)(void** aP, std::size_t* aSize); // may change both
using TzvHookAfterReallocMem = void (*)(void* aResult);
using TzvHookBeforeGetAllocSize = void (*)(void* aP);
using TzvHookAfterGetAllocSize = void (*)(void* aP, std::size_t aAnswer);
using TzvHookAfterBlockAlloc = void (*)(TzvBlockPool* aPool, void* aBlock);
using TzvHookBeforeBlockDispose = void (*)(TzvBlockPool* aPool, void* aBlock); // aBlock never nil
using TzvHookBeforeGetPool = void (*)(std::size_t aItemSize);
using TzvHookAfterMemoryPoolAlloc = void (*)(std::uintptr_t aPool, void* aItem);
using TzvHookBeforeMemoryPoolDispose = void (*)(std::uintptr_t aPool, void* aItem); // aItem never nil
}

struct TzvMemoryHooks {
  TzvHookBeforeGetMem BeforeGetMem;
  TzvHookAfterGetMem AfterGetMem;
  TzvHookBeforeFreeMem BeforeFreeMem;
  TzvHookBeforeReallocMem BeforeReallocMem;
  TzvHookAfterReallocMem AfterReallocMem;
  TzvHookBeforeGetAllocSize BeforeGetAllocSize;
  TzvHookAfterGetAllocSize AfterGetAllocSize;
  TzvHookAfterBlockAlloc AfterBlockPoolCommittedAlloc;
  TzvHookBeforeBlockDispose BeforeBlockPoolCommittedDispose;
  TzvHookAfterBlockAlloc AfterBlockPoolCommittedLargeAlloc;
  TzvHookBeforeBlockDispose BeforeBlockPoolCommittedLargeDispose;
  TzvHookAfterBlockAlloc AfterBlockPoolPhysicalAlloc;
  TzvHookBeforeBlockDispose BeforeBlockPoolPhysicalDispose;
  TzvHookBeforeGetPool BeforeGetPool;
  TzvHookAfterMemoryPoolAlloc AfterMemoryPoolAlloc;
  TzvHookBeforeMemoryPoolDispose BeforeMemoryPoolDispose;
};

// Looks up one exported entry point by name; nil when absent.
using TzvHookResolver = void* (*)(void* aContext, const char* aName);

// Resolves all sixteen entry points through aResolver. When every one is found, binds a table whose entries 1-5
// and 10-12 run the hooks around the instance's own operations, and answers true; otherwise changes nothing and
// answers false. Call before other threads allocate.
bool zvInstallMemoryHooks(TzvHookResolver aResolver, void* aContext);

// Loads the hook library from an explicitly configured absolute path and installs its hooks. Nothing is loaded by
// default and never from a relative path or the library search path: false for such a path, a library that does
// not load or one that lacks an entry point (it is then unloaded).
bool zvLoadMemoryHookLibrary(const std::string& aAbsolutePath);

// Rebinds the instance's plain table (hooks off).
void zvRemoveMemoryHooks() noexcept;

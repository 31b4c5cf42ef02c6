/*
 * Exercises the memory manager through its public functions: plain blocks, pools, aligned block
 * pools, mapable blocks, the zero region, heap counters and hooks. The fixture binds a table whose
 * entries point to Spy, which counts calls, fails on request and otherwise forwards to the table
 * that was bound before. Tests set the Spy switches, call a public function and then check its
 * result or exception along with what Spy recorded. The status and hook tests run without the
 * fixture, on the table bound at that moment. The table is process-wide state, so tests that
 * rebind it put the former one back.
 */
#include "zvllMemoryManager.h"
#include "zvllMemoryManagerImpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <latch>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace {

// A table around the interim instance that counts calls and fails on request.
struct Spy {
  // Must be filled before the spy's table is bound, because the functions below forward through
  // it.
  static inline TzvMemoryManagerTable Real;
  // Atomic because the two-thread test frees from both threads at once; the pool functions add to
  // the same first two counters.
  static inline std::atomic<int> GetMemCalls, FreeMemCalls, ReallocCalls;
  static inline bool FailGetMem, FailRealloc, RefuseFree, MoveOnRealloc;
  static inline void** WatchedVariable; // FreeMem records whether this variable was already nil
  static inline bool WatchedWasNil;
  static inline int FailAllocateAt; // mapable allocation number that fails (0-based), -1 never
  // Number of the next mapable allocation. A test that counts from its own start must set it back
  // to 0.
  static inline int Allocations;
  // Handles in the order their disposal was requested, including refused ones.
  static inline std::vector<TzvMapableBlockHandle> Disposed;
  static inline std::vector<TzvMapableBlockHandle> Allocated;
  static inline int RefuseSlot = -1; // the dispose of this allocation number answers "refused"
  // Only GetMem and the moving path of ReallocMem write here, and a freed block's entry stays
  // until its address is handed out again.
  static inline std::map<void*, std::size_t> Sizes; // requested size of each block, for a moving realloc


  // The call is counted before it can fail, so a count of 0 means that the manager was never
  // asked.
  static void* GetMem(std::size_t n) noexcept {
    ++GetMemCalls;
    void* p = FailGetMem ? nullptr : Real.GetMem(n);
    if (p != nullptr) Sizes[p] = n;
    return p;
  }
  static int32_t FreeMem(void* p) noexcept {
    ++FreeMemCalls;
    // The variable is read while the free is in progress, which shows whether the caller cleared
    // it beforehand.
    if (WatchedVariable != nullptr) WatchedWasNil = *WatchedVariable == nullptr;
    return RefuseFree ? 1 : Real.FreeMem(p);
  }
  // With MoveOnRealloc set, the new block is taken while the old one is still live, so the address
  // is certain to change. Going through Real keeps these inner calls out of the counters.
  static void* ReallocMem(void* p, std::size_t n) noexcept {
    ++ReallocCalls;
    if (FailRealloc) return nullptr;
    if (!MoveOnRealloc) return Real.ReallocMem(p, n);
    void* q = Real.GetMem(n);
    std::memcpy(q, p, std::min(n, Sizes[p])); // works with any backend: the spy knows what was asked for
    Real.FreeMem(p);
    Sizes[q] = n;
    return q;
  }
  static void* PoolAlloc(std::uintptr_t h) noexcept {
    ++GetMemCalls;
    return FailGetMem ? nullptr : Real.MemoryPoolAlloc(h);
  }
  static int32_t PoolDispose(std::uintptr_t h, void* p) noexcept {
    ++FreeMemCalls;
    return RefuseFree ? 1 : Real.MemoryPoolDispose(h, p);
  }
  // The number is compared before it is raised, so FailAllocateAt = 5 lets allocations 0 to 4
  // through and fails the sixth call. A failure answers handle 0 and is not entered in Allocated.
  static TzvMapableBlockHandle Allocate(int32_t code) noexcept {
    if (Allocations++ == FailAllocateAt) return 0;
    TzvMapableBlockHandle h = Real.MapableBlockAllocate(code);
    Allocated.push_back(h);
    return h;
  }
  static bool Dispose(TzvMapableBlockHandle h) noexcept {
    Disposed.push_back(h);
    // RefuseSlot indexes Allocated, so the bounds are checked before the handle is compared.
    bool refuse = RefuseSlot >= 0 && RefuseSlot < static_cast<int>(Allocated.size()) && Allocated[RefuseSlot] == h;
    if (refuse) {
      Real.MapableBlockDispose(h); // the block still goes back, the answer says no
      return false;
    }
    return Real.MapableBlockDispose(h);
  }
};

class MemoryManagerTest : public testing::Test {
protected:
  void SetUp() override {
    // Real has to be taken before the bind at the end; taken afterwards it would hold the spy's
    // own functions, and each would call itself without end.
    Spy::Real = zvMemoryManagerTable;
    Spy::GetMemCalls = Spy::FreeMemCalls = Spy::ReallocCalls = 0;
    Spy::FailGetMem = Spy::FailRealloc = Spy::RefuseFree = Spy::MoveOnRealloc = false;
    Spy::WatchedVariable = nullptr;
    Spy::FailAllocateAt = -1;
    Spy::Allocations = 0;
    Spy::Disposed.clear();
    Spy::RefuseSlot = -1;
    Spy::Allocated.clear();
    Spy::Sizes.clear();
    // Starting from a copy leaves the entries that are not replaced pointing at the real
    // functions.
    TzvMemoryManagerTable t = Spy::Real;
    t.GetMem = Spy::GetMem;
    t.FreeMem = Spy::FreeMem;
    t.ReallocMem = Spy::ReallocMem;
    t.MemoryPoolAlloc = Spy::PoolAlloc;
    t.MemoryPoolDispose = Spy::PoolDispose;
    t.MapableBlockAllocate = Spy::Allocate;
    t.MapableBlockDispose = Spy::Dispose;
    fSaved = zvBindMemoryManager(t);
  }
  void TearDown() override { zvBindMemoryManager(fSaved); }

  TzvMemoryManagerTable fSaved{};
};

TEST_F(MemoryManagerTest, GetMemOfZeroIsNilAndAllocatesNothing) {
  EXPECT_EQ(zvGetMem(0), nullptr);
  // A value other than nil shows that the call itself writes nil.
  char* p = reinterpret_cast<char*>(1);
  zvGetMem(p, 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(zvGetZeroMem(0), nullptr);
  EXPECT_EQ(Spy::GetMemCalls, 0);
}

TEST_F(MemoryManagerTest, AllocationFailuresRaise) {
  Spy::FailGetMem = true;
  EXPECT_THROW(zvGetMem(16), EOutOfMemory);
  EXPECT_THROW(zvGetMemLow(16), EOutOfMemory);
  EXPECT_THROW(zvGetPool(16).Alloc(), EOutOfMemory);
  Spy::FailGetMem = false;

  void* p = zvGetMem(8);
  Spy::RefuseFree = true;
  EXPECT_THROW(zvFreeMemDirect(p), EInvalidPointer);
  // The refused free releases nothing, so p keeps the address for the real free at the end while
  // var is cleared.
  void* var = p;
  EXPECT_THROW(zvFreeMem(var), EInvalidPointer);
  EXPECT_EQ(var, nullptr); // taken out before the free was refused
  Spy::RefuseFree = false;
  zvFreeMemDirect(p);
}

TEST_F(MemoryManagerTest, GetZeroMemClearsTheBlock) {
  // Dirty a block, free it, and ask for one of the same size: whatever comes back must read as zeros.
  auto* dirty = static_cast<unsigned char*>(zvGetMem(256));
  std::memset(dirty, 0xAB, 256);
  zvFreeMemDirect(dirty);
  auto* p = static_cast<unsigned char*>(zvGetZeroMem(256));
  for (int i = 0; i < 256; ++i)
    ASSERT_EQ(p[i], 0) << i;
  zvFreeMem(p);
  EXPECT_EQ(p, nullptr);
}

TEST_F(MemoryManagerTest, ReallocMemRules) {
  char* p = nullptr;
  zvReallocMem(p, 0); // nil to 0: nothing at all
  EXPECT_EQ(p, nullptr);
  // The counters are added up so that one check covers all three kinds of call.
  EXPECT_EQ(Spy::GetMemCalls + Spy::FreeMemCalls + Spy::ReallocCalls, 0);

  zvReallocMem(p, 4); // nil to a size: allocate
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Spy::GetMemCalls, 1);
  // Four bytes include the terminating zero, so the string comparisons below stay inside the
  // copied data.
  std::memcpy(p, "abc", 4);

  zvReallocMem(p, 4000); // grow: contents kept
  EXPECT_STREQ(p, "abc");

  Spy::FailRealloc = true; // failed resize: raises, variable unchanged
  char* before = p;
  EXPECT_THROW(zvReallocMem(p, 8000), EOutOfMemory);
  EXPECT_EQ(p, before);
  EXPECT_STREQ(p, "abc");
  Spy::FailRealloc = false;

  Spy::WatchedVariable = reinterpret_cast<void**>(&p); // to 0: the variable is nil before the block is freed
  zvReallocMem(p, 0);
  Spy::WatchedVariable = nullptr;
  EXPECT_EQ(p, nullptr);
  EXPECT_TRUE(Spy::WatchedWasNil);
  // Resizing to 0 releases the block through FreeMem, and none of the earlier steps freed anything
  // through the table.
  EXPECT_EQ(Spy::FreeMemCalls, 1);
}

// Pointers into a block can be listed with the resize. When the block moves, each keeps its
// distance from the start: cursor stays at block + 3 and typed at block + 8. A listed nil stays
// nil.
TEST_F(MemoryManagerTest, ReallocMemRelocatesListedPointers) {
  Spy::MoveOnRealloc = true;
  char* block = nullptr;
  zvReallocMem(block, 64);
  std::memcpy(block, "0123456789", 11);
  char* cursor = block + 3;
  // An int* beside the char* shows that the list accepts pointers of different types.
  int* typed = reinterpret_cast<int*>(block + 8);
  char* none = nullptr;

  zvReallocMem(block, 128, {&cursor, &typed, &none});
  EXPECT_EQ(cursor, block + 3);
  EXPECT_EQ(*cursor, '3');
  EXPECT_EQ(reinterpret_cast<char*>(typed), block + 8);
  EXPECT_EQ(none, nullptr);

  Spy::FailRealloc = true; // a failed resize leaves the listed pointers alone
  // The block survives a failed resize, so cursor still points into it and must keep its value.
  char* keep = cursor;
  EXPECT_THROW(zvReallocMem(block, 256, {&cursor}), EOutOfMemory);
  EXPECT_EQ(cursor, keep);
  Spy::FailRealloc = false;

  zvReallocMem(block, 0, {&cursor, &typed}); // the block is gone: listed pointers become nil
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(typed, nullptr);

  char* stale = reinterpret_cast<char*>(0x1000); // from nil: there was no block to point into
  zvReallocMem(block, 16, {&stale});
  EXPECT_EQ(stale, nullptr);
  zvFreeMem(block);
}

TEST_F(MemoryManagerTest, TwoThreadsFreeingOneVariableFreeItOnce) {
  for (int round = 0; round < 200; ++round) {
    void* shared = zvGetMem(32);
    TzvMemoryPool pool = zvGetPool(24);
    void* item = pool.Alloc();
    int before = Spy::FreeMemCalls;
    // Both threads wait here until the other has arrived, which makes the two frees overlap as
    // closely as possible.
    std::latch start(2);
    auto racer = [&] {
      start.arrive_and_wait();
      zvFreeMem(shared);
      pool.Dispose(item);
    };
    std::thread a(racer), b(racer);
    a.join();
    b.join();
    // One FreeMem for shared and one pool dispose for item make 2; a variable freed by both
    // threads would raise the count.
    ASSERT_EQ(Spy::FreeMemCalls - before, 2) << "round " << round;
    ASSERT_EQ(shared, nullptr);
    ASSERT_EQ(item, nullptr);
  }
}

TEST_F(MemoryManagerTest, PoolHandlesAndItems) {
  struct Case {
    std::size_t Size;
    std::uintptr_t Handle;
  };
  // The handle is the item size rounded up to a multiple of 8: 9 and 13 become 16, 17 becomes 24,
  // and 1000 is a multiple already.
  for (Case c : {Case{1, 8}, Case{8, 8}, Case{9, 16}, Case{13, 16}, Case{16, 16}, Case{17, 24}, Case{1000, 1000}})
    EXPECT_EQ(zvGetPool(c.Size).Handle(), c.Handle) << c.Size;

  TzvMemoryPool pool = zvGetPool(13);
  auto* item = static_cast<unsigned char*>(pool.Alloc());
  std::memset(item, 0x5A, 16); // the whole 16-byte item is usable
  zvFreeMem(item);             // pool items are ordinary blocks
  EXPECT_EQ(item, nullptr);

  void* other = pool.Alloc();
  pool.DisposeDirect(other);
  pool.DisposeDirect(nullptr); // nothing to do
}

// Each pool hands out blocks aligned to their own size and accepts back only the start of a live
// block of its own. Wrong pointers raise EInvalidPointer.
TEST_F(MemoryManagerTest, BlockPoolsGiveSizeAlignedBlocks) {
  for (int32_t code = 0; code < zvBlockPoolCount; ++code) {
    SCOPED_TRACE(code);
    std::size_t size = zvBlockPoolBlockSize(code);
    // Codes 0 to 4 double from 4096 to 65536 bytes; code 5 jumps to 4096 << 10, which is 4194304.
    EXPECT_EQ(size, std::size_t{4096} << (code < 5 ? code : 10));
    TzvBlockPool* pool = zvCommittedBlockPool(code);
    ASSERT_NE(pool, nullptr);
    auto* block = static_cast<unsigned char*>(zvBlockPoolAlloc(pool));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % size, 0u);
    // Writing the first and the last byte shows that both ends of the block are usable.
    block[0] = 1;
    block[size - 1] = 2;

    EXPECT_THROW(zvBlockPoolDispose(pool, block + 8), EInvalidPointer); // not a block start
    // The modulo pairs the last pool with pool 0, so there is a different pool to try for each
    // code.
    TzvBlockPool* other = zvCommittedBlockPool((code + 1) % zvBlockPoolCount);
    EXPECT_THROW(zvBlockPoolDispose(other, block), EInvalidPointer); // not that pool's block
    unsigned char* var = block;
    zvBlockPoolDisposeAndNil(pool, var);
    EXPECT_EQ(var, nullptr);
    EXPECT_THROW(zvBlockPoolDispose(pool, block), EInvalidPointer); // second dispose
    // The variable is cleared even when the dispose is refused, as with zvFreeMem.
    var = block;
    EXPECT_THROW(zvBlockPoolDisposeAndNil(pool, var), EInvalidPointer);
    EXPECT_EQ(var, nullptr);

    void* again = zvBlockPoolAlloc(pool); // disposed blocks are reused
    EXPECT_EQ(again, block);
    zvBlockPoolDispose(pool, again);
  }
  EXPECT_EQ(zvCommittedBlockPool(6), nullptr);
  EXPECT_EQ(zvCommittedBlockPool(-1), nullptr);
  EXPECT_THROW(zvBlockPoolAlloc(nullptr), EOutOfMemory);
}

TEST_F(MemoryManagerTest, MapableBlocksAreCommittedBlocks) {
  TzvMapableBlockHandle h = zvMapableBlockAllocate(1);
  void* p = zvMapableBlockLock(h);
  // The handle of a mapable block is its address as a number, so locking maps nothing new. Code 1
  // stands for 8192-byte blocks, hence the alignment check that follows.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p), h);
  EXPECT_EQ(h % 8192, 0u);
  std::memset(p, 7, 8192);
  // Unlock takes only the address that the lock gave out, not another one inside the block.
  EXPECT_THROW(zvMapableBlockUnlock(h, static_cast<char*>(p) + 4096), EInvalidPointer);
  zvMapableBlockUnlock(h, p);
  zvMapableBlockDispose(h);
  EXPECT_THROW(zvMapableBlockDispose(h), EInvalidPointer);
  EXPECT_THROW(zvMapableBlockAllocate(6), EOutOfMemory);

  EXPECT_FALSE(zvIsAWEAvailable());
  EXPECT_FALSE(zvIsAWESupported());
  EXPECT_FALSE(zvPhysicalEmergency());
  EXPECT_THROW(zvMapableBlocksLock(&h, &p, 1), EOutOfMemory); // no multi-lock without physical memory
  EXPECT_THROW(zvMapableBlocksUnlock(&h, &p, 1), EInvalidPointer);
}

TEST_F(MemoryManagerTest, MapableBlocksAllocateFillsAllSlots) {
  TzvMapableBlockHandles handles{};
  zvMapableBlocksAllocate(0, handles);
  // After sorting, equal handles lie side by side, and a first element other than 0 means that no
  // slot is 0.
  std::vector<TzvMapableBlockHandle> sorted(handles.begin(), handles.end());
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_NE(sorted.front(), 0u);
  for (TzvMapableBlockHandle h : handles)
    zvMapableBlockDispose(h);
}

TEST_F(MemoryManagerTest, MapableBlocksAllocateUnwindsOnFailure) {
  // Allocation 5 fails. The blocks of slots 4 .. 0 are disposed newest first, a refused disposal does not stop the
  // unwinding, whatever the caller had left in the failing slot is not disposed, and the failure is raised again.
  TzvMapableBlockHandle foreign = zvMapableBlockAllocate(2);
  TzvMapableBlockHandles handles{};
  handles[5] = foreign;
  Spy::FailAllocateAt = 5;
  // The foreign block was counted as allocation 0, so the number and the record start again to
  // make allocation 5 belong to slot 5.
  Spy::Allocations = 0;
  Spy::Allocated.clear();
  Spy::RefuseSlot = 2;
  EXPECT_THROW(zvMapableBlocksAllocate(2, handles), EOutOfMemory);
  ASSERT_EQ(Spy::Allocated.size(), 5u);
  // Read backwards, the record of allocations gives the newest-first order in which the disposals
  // must arrive. The refused one is in it too, since Spy records before it answers.
  std::vector<TzvMapableBlockHandle> expected(Spy::Allocated.rbegin(), Spy::Allocated.rend());
  EXPECT_EQ(Spy::Disposed, expected);
  // Slot 5 is included: the foreign handle is wiped from the array although its block is not
  // disposed.
  for (int i = 0; i <= 5; ++i)
    EXPECT_EQ(handles[i], 0u) << i;
  // This would raise EInvalidPointer if the unwinding had already disposed the block.
  zvMapableBlockDispose(foreign); // still live: the unwinding left it alone
  Spy::RefuseSlot = -1;
}

TEST_F(MemoryManagerTest, ZeroRegionIsReadOnlyZeros) {
  const void* zero = zvZeroRegion();
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zvZeroRegionSize, 65536u);
  // Repeated calls answer the same address, so a caller may keep the pointer or compare against
  // it.
  EXPECT_EQ(zvZeroRegion(), zero);
  const auto* bytes = static_cast<const unsigned char*>(zero);
  for (std::size_t i = 0; i < zvZeroRegionSize; ++i)
    ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(zvMemoryManagerInstanceTable().ZeroRegion, zero);

  // The mapping that holds it allows reading only.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  bool found = false;
  auto addr = reinterpret_cast<std::uintptr_t>(zero);
  while (std::getline(maps, line)) {
    // A line starts with the address range and the permissions, as in "lo-hi r--p". Reading a
    // hexadecimal number stops at the dash, which is then taken as a character.
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::string perms;
    std::istringstream in(line);
    in >> std::hex >> lo >> dash >> hi >> perms;
    // The whole region has to lie within one mapping, otherwise the permissions found would cover
    // only part of it.
    if (addr >= lo && addr + zvZeroRegionSize <= hi) {
      found = true;
      // The fourth letter only tells private from shared mappings, so it is left out.
      EXPECT_EQ(perms.substr(0, 3), "r--") << line;
    }
  }
  // Without this the test would pass even if no line had matched.
  EXPECT_TRUE(found);
}

// The name ends in the process id as eight hexadecimal digits, lowest byte first. 0x1A2B consists
// of the bytes 2B 1A 00 00 in that order, which gives 2B1A0000.
TEST(MemoryManagerName, MappingNameFromProcessId) {
  struct Case {
    uint32_t Pid;
    const char16_t* Name;
  };
  for (Case c : {Case{0x1A2B, u"__ZorvaMM6__2B1A0000"}, Case{0, u"__ZorvaMM6__00000000"},
                 Case{0x12345678, u"__ZorvaMM6__78563412"}, Case{0xFFFFFFFF, u"__ZorvaMM6__FFFFFFFF"},
                 Case{0xA0B0C0D, u"__ZorvaMM6__0D0C0B0A"}})
    EXPECT_EQ(zvMemoryManagerMappingName(c.Pid), c.Name) << c.Pid;
}

TEST(MemoryManagerStatus, CountersFollowAllocations) {
  TzvHeapStatus before = zvGetHeapStatus();
  void* p = zvGetMem(100000);
  TzvHeapStatus during = zvGetHeapStatus();
  // At least the requested size, because a heap may count more than was asked for; the free must
  // still bring back the exact former total.
  EXPECT_GE(during.TotalAllocated, before.TotalAllocated + 100000);
  zvFreeMemDirect(p);
  EXPECT_EQ(zvGetHeapStatus().TotalAllocated, before.TotalAllocated);

  void* block = zvBlockPoolAlloc(zvCommittedBlockPool(5));
  TzvHeapStatus s = zvGetHeapStatus();
  EXPECT_GE(s.TotalAddrSpace, 4194304u);
  EXPECT_GE(s.TotalCommitted, 4194304u);
  EXPECT_EQ(s.TotalUncommitted, s.TotalAddrSpace - s.TotalCommitted);
  EXPECT_EQ(s.TotalFree + s.FreeSmall + s.FreeBig + s.Unused + s.HeapErrorCode, 0u);
  zvBlockPoolDispose(zvCommittedBlockPool(5), block);

  // A cleanup gives the pages of free blocks back; the blocks stay usable.
  zvForceCleanup();
  TzvHeapStatus after = zvGetHeapStatus();
  // The disposed 4194304-byte block kept its pages until the cleanup, so the committed total falls
  // only now.
  EXPECT_LT(after.TotalCommitted, s.TotalCommitted);
  EXPECT_GT(after.TotalUncommitted, 0u);
  auto* again = static_cast<unsigned char*>(zvBlockPoolAlloc(zvCommittedBlockPool(5)));
  // The last byte of the block must be writable again after its pages were given back.
  again[4194303] = 1;
  zvBlockPoolDispose(zvCommittedBlockPool(5), again);
}

// A stand-in for a hook library: its entry points record what they see.
namespace hooks {
// Names in the order the hooks ran; the install test compares the whole sequence.
std::vector<std::string> Calls;
std::size_t SeenSize = 0;
void* SeenResult = nullptr;
extern "C" {
// Receives the size by address, so its change reaches the allocation itself: a request for 20
// bytes becomes 120.
void BeforeGetMem(std::size_t* aSize) {
  Calls.push_back("BeforeGetMem");
  *aSize += 100; // a hook may ask for more
}
void AfterGetMem(std::size_t aSize, void* aResult) {
  Calls.push_back("AfterGetMem");
  SeenSize = aSize;
  SeenResult = aResult;
}
void BeforeFreeMem(void*) {
  Calls.push_back("BeforeFreeMem");
}
void BeforeReallocMem(void**, std::size_t*) {
  Calls.push_back("BeforeReallocMem");
}
void AfterReallocMem(void*) {
  Calls.push_back("AfterReallocMem");
}
// These two record nothing, but they have to exist because installation requires the full set of
// entry points.
void BeforeGetAllocSize(void*) {}
void AfterGetAllocSize(void*, std::size_t) {}
// One function stands behind three exported names, so the record shows that a block was allocated
// but not from which kind of pool.
void AfterBlockAlloc(TzvBlockPool*, void*) {
  Calls.push_back("AfterBlockAlloc");
}
void BeforeBlockDispose(TzvBlockPool*, void*) {
  Calls.push_back("BeforeBlockDispose");
}
void BeforeGetPool(std::size_t) {
  Calls.push_back("BeforeGetPool");
}
void AfterMemoryPoolAlloc(std::uintptr_t, void*) {
  Calls.push_back("AfterMemoryPoolAlloc");
}
void BeforeMemoryPoolDispose(std::uintptr_t, void*) {
  Calls.push_back("BeforeMemoryPoolDispose");
}
}

const char* Missing = nullptr; // an entry point the library "lacks"

// Looks an entry point up by name, as dlsym would, and answers nil for an unknown name or the one
// in Missing. The library handle is ignored.
void* Resolve(void*, const char* aName) {
  static const std::pair<const char*, void*> exports[] = {
      {"BeforeGetMem", reinterpret_cast<void*>(BeforeGetMem)},
      {"AfterGetMem", reinterpret_cast<void*>(AfterGetMem)},
      {"BeforeFreeMem", reinterpret_cast<void*>(BeforeFreeMem)},
      {"BeforeReallocMem", reinterpret_cast<void*>(BeforeReallocMem)},
      {"AfterReallocMem", reinterpret_cast<void*>(AfterReallocMem)},
      {"BeforeGetAllocSize", reinterpret_cast<void*>(BeforeGetAllocSize)},
      {"AfterGetAllocSize", reinterpret_cast<void*>(AfterGetAllocSize)},
      {"AfterBlockPoolCommittedAlloc", reinterpret_cast<void*>(AfterBlockAlloc)},
      {"BeforeBlockPoolCommittedDispose", reinterpret_cast<void*>(BeforeBlockDispose)},
      {"AfterBlockPoolCommittedLargeAlloc", reinterpret_cast<void*>(AfterBlockAlloc)},
      {"BeforeBlockPoolCommittedLargeDispose", reinterpret_cast<void*>(BeforeBlockDispose)},
      {"AfterBlockPoolPhysicalAlloc", reinterpret_cast<void*>(AfterBlockAlloc)},
      {"BeforeBlockPoolPhysicalDispose", reinterpret_cast<void*>(BeforeBlockDispose)},
      {"BeforeGetPool", reinterpret_cast<void*>(BeforeGetPool)},
      {"AfterMemoryPoolAlloc", reinterpret_cast<void*>(AfterMemoryPoolAlloc)},
      {"BeforeMemoryPoolDispose", reinterpret_cast<void*>(BeforeMemoryPoolDispose)},
  };
  if (Missing != nullptr && std::string(aName) == Missing) return nullptr;
  for (const auto& [name, fn] : exports)
    if (std::string(aName) == name) return fn;
  return nullptr;
}
} // namespace hooks

// A single missing entry point makes the installation fail and leaves GetMem in the table as it
// was. With all sixteen present, each operation must call its hooks in the expected order.
TEST(MemoryManagerHooks, AllSixteenEntryPointsOrNone) {
  TzvMemoryManagerTable saved = zvMemoryManagerTable;
  hooks::Missing = "BeforeBlockPoolCommittedLargeDispose"; // required although never called
  EXPECT_FALSE(zvInstallMemoryHooks(hooks::Resolve, nullptr));
  EXPECT_EQ(zvMemoryManagerTable.GetMem, saved.GetMem);

  hooks::Missing = nullptr;
  // Starts the record empty, so that the comparison at the end sees just the calls made from here
  // on.
  hooks::Calls.clear();
  ASSERT_TRUE(zvInstallMemoryHooks(hooks::Resolve, nullptr));
  void* p = zvGetMem(20);
  EXPECT_EQ(hooks::SeenSize, 120u);
  EXPECT_EQ(hooks::SeenResult, p);
  zvReallocMem(p, 40);
  zvFreeMem(p);
  TzvMemoryPool pool = zvGetPool(8);
  void* item = pool.Alloc();
  pool.Dispose(item);
  void* block = zvBlockPoolAlloc(zvCommittedBlockPool(0));
  zvBlockPoolDispose(zvCommittedBlockPool(0), block);
  // Called through the table directly so that nil reaches the hooked entry. The expected list
  // therefore holds one BeforeBlockDispose, from the dispose before it.
  zvMemoryManagerTable.BlockPoolCommittedDispose(zvCommittedBlockPool(0), nullptr); // nil: no hook call
  zvRemoveMemoryHooks();
  // Allocating a pool item records only its own hook and no BeforeGetMem, so the two kinds of
  // allocation can be told apart.
  EXPECT_EQ(hooks::Calls,
            (std::vector<std::string>{"BeforeGetMem", "AfterGetMem", "BeforeReallocMem", "AfterReallocMem",
                                      "BeforeFreeMem", "BeforeGetPool", "AfterMemoryPoolAlloc",
                                      "BeforeMemoryPoolDispose", "AfterBlockAlloc", "BeforeBlockDispose"}));
  zvBindMemoryManager(saved);
}

TEST(MemoryManagerHooks, LibraryOnlyFromAnAbsolutePath) {
  TzvMemoryManagerTable saved = zvMemoryManagerTable;
  EXPECT_FALSE(zvLoadMemoryHookLibrary(""));
  EXPECT_FALSE(zvLoadMemoryHookLibrary("libzvmmhook.so"));   // never through the search path
  EXPECT_FALSE(zvLoadMemoryHookLibrary("./libzvmmhook.so")); // nor the working folder
  EXPECT_FALSE(zvLoadMemoryHookLibrary("/nonexistent/hook.so"));
  EXPECT_FALSE(zvLoadMemoryHookLibrary("/lib/x86_64-linux-gnu/libm.so.6")); // loads, but lacks the entry points
  // None of the refused libraries may leave a changed GetMem behind, including the one that loads
  // but lacks the entry points.
  EXPECT_EQ(zvMemoryManagerTable.GetMem, saved.GetMem);
}

} // namespace

// The non-fragmenting block heap: the bytes of a fresh block and of the first allocations, the errors, slot reuse
// after compaction, growth in place and by moving, the recoverable bytes GetFreespace leaves out, a seeded model of
// allocations, growths and frees checked block-wide after every step, and damaged blocks refused with 15416.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "zvllConst.h"
#include "zvseBlockHeapEngineNonfragmenting.h"
#include "zvseTableFileHarness.h"
#include "zvseTestHelpers.h"

namespace {

constexpr uint32_t kBhL = 4092; // usable bytes of a 4 KB block of a v2 file
constexpr uint16_t kBhOwner = 16;

// A block heap on a block of its own, with the change events it fires.
struct TzvBlockHeapFixture {
  TzvBlockHeapFixture(uint32_t aL = kBhL, uint16_t aOwner = kBhOwner, int32_t aVersion = 47500)
      : Heap(nullptr, aL, aOwner, aVersion), Block(aL, 0xAB) {
    zvSetBlockThisBlock(Block.data(), 77);
    Heap.InitBlock(Block.data());
    Heap.OnChanged = [this](PzvBlock, uint16_t aCount, uint16_t aFree, uint16_t aRecoverable) {
      ++Events;
      LastCount = aCount;
      LastFree = uint32_t(aFree) + aRecoverable;
    };
  }
  uint8_t* B() { return Block.data(); }
  uint16_t At(uint32_t aOffset) const { return U16(Block, aOffset); }
  uint32_t L() const { return static_cast<uint32_t>(Block.size()); }
  uint8_t* Alloc(uint16_t aSize, TzvSegmentRef& aSegment, uint8_t aFill) {
    uint8_t* p = Heap.AllocSegment(B(), aSize, aSegment);
    if (p != nullptr) std::memset(p, aFill, aSize);
    return p;
  }
  std::vector<uint8_t> Data(TzvSegmentRef aSegment) {
    uint16_t size = 0;
    const uint8_t* p = Heap.GetSegment(B(), aSegment, size);
    return std::vector<uint8_t>(p, p + size);
  }

  TzvNonfragmentingBlockHeapEngine Heap;
  std::vector<uint8_t> Block;
  int Events = 0;
  uint16_t LastCount = 0;
  uint32_t LastFree = 0;
};

TEST(BlockHeapTest, HeaderSizeAndLargestSegment) {
  struct Case {
    uint16_t owner, H;
  };
  for (const Case c : {Case{0, 4}, Case{16, 20}, Case{17, 24}, Case{20, 24}, Case{24, 28}}) {
    TzvNonfragmentingBlockHeapEngine heap(nullptr, kBhL, c.owner, 47500);
    EXPECT_EQ(heap.HeapHeaderSize(), c.H) << c.owner;
    EXPECT_EQ(heap.MaxSegmentSize(), kBhL - (c.H + 12)) << c.owner;
  }
  // The reference mask: the high 16 bits count references above version 47004.
  EXPECT_EQ(TzvNonfragmentingBlockHeapEngine(nullptr, kBhL, 16, 47005).SegmentRefMask(), 0x0000FFFFu);
  EXPECT_EQ(TzvNonfragmentingBlockHeapEngine(nullptr, kBhL, 16, 47004).SegmentRefMask(), 0xFFFFFFFFu);
}

TEST(BlockHeapTest, FreshBlockAndFirstAllocationBytes) {
  TzvBlockHeapFixture f;
  const uint32_t L = kBhL, H = 20;
  EXPECT_EQ(f.At(L - 2), 0);      // Count
  EXPECT_EQ(f.At(L - 4), 0);      // first reusable slot
  EXPECT_EQ(f.At(L - 6), 0);      // RecoverableSpace
  EXPECT_EQ(f.At(L - 8), H);      // FreeSpaceOffset
  EXPECT_EQ(f.At(H), L - H - 12); // free length
  EXPECT_EQ(f.At(H - 4), 0);      // live segments
  EXPECT_EQ(f.Heap.GetFreespace(f.B()), L - H - 12);
  EXPECT_EQ(f.Events, 0);

  TzvSegmentRef seg = 0;
  uint8_t* p = f.Alloc(10, seg, 0x11);
  EXPECT_EQ(seg, 1u);
  EXPECT_EQ(p, f.B() + H + 2);
  EXPECT_EQ(f.At(H), 10);          // SegmentLength
  EXPECT_EQ(f.At(L - 2), 1);       // Count
  EXPECT_EQ(f.At(L - 8), H);       // slot 1 took the old FreeSpaceOffset entry
  EXPECT_EQ(f.At(L - 10), H + 12); // the free space after the segment's 12 bytes
  EXPECT_EQ(f.At(H + 12), L - H - 12 - 12 - 2);
  EXPECT_EQ(f.At(H - 4), 1);
  EXPECT_EQ(f.Events, 1);
  EXPECT_EQ(f.LastCount, 1);
  EXPECT_EQ(f.LastFree, f.Heap.GetFreespace(f.B()));
  f.Heap.VerifyBlock(f.B(), false);
}

TEST(BlockHeapTest, TheLargestSegmentFillsAFreshBlock) {
  for (uint32_t L : {kBhL, 4096u, 1022u}) {
    TzvBlockHeapFixture f(L);
    const uint16_t max = f.Heap.MaxSegmentSize();
    TzvSegmentRef seg = 7;
    EXPECT_EQ(f.Heap.AllocSegment(f.B(), max + 1, seg), nullptr) << L;
    EXPECT_EQ(seg, 0u);
    EXPECT_EQ(f.Events, 0);
    ASSERT_NE(f.Alloc(max, seg, 0x5A), nullptr) << L;
    EXPECT_EQ(f.At(L - 10), 0) << L; // no free space
    EXPECT_EQ(f.Heap.GetFreespace(f.B()), 0) << L;
    EXPECT_EQ(f.Heap.AllocSegment(f.B(), 0, seg), nullptr) << L;
    f.Heap.VerifyBlock(f.B(), false);
    EXPECT_EQ(f.Data(1), std::vector<uint8_t>(max, 0x5A));
    // Freed: its capacity becomes recoverable, 4 bytes less when it reaches past the FreeSpaceOffset entry.
    f.Heap.FreeSegment(f.B(), 1);
    const uint32_t capacity = (max + 2 + 3) & ~3u;
    EXPECT_EQ(f.At(L - 6), 20 + capacity > L - 10 ? capacity - 4 : capacity) << L;
    f.Heap.VerifyBlock(f.B(), false);
    // Compacted, the block is fresh again.
    f.Heap.CompactBlock(f.B(), 0, 0);
    EXPECT_EQ(f.At(L - 2), 0);
    EXPECT_EQ(f.Heap.GetFreespace(f.B()), max);
  }
}

TEST(BlockHeapTest, InvalidAndDeletedSegmentNumbers) {
  TzvBlockHeapFixture f;
  TzvSegmentRef a = 0, b = 0;
  f.Alloc(40, a, 1);
  f.Alloc(40, b, 2);
  f.Heap.FreeSegment(f.B(), a);
  struct Case {
    const char* what;
    std::function<void()> call;
    TzvResult code;
    const char16_t* text;
  };
  uint16_t size = 0;
  const Case cases[] = {
      {"free twice", [&] { f.Heap.FreeSegment(f.B(), a); }, zvrcSegmentDeleted, u"segment already deleted (1)"},
      {"free 0", [&] { f.Heap.FreeSegment(f.B(), 0); }, zvrcInvalidSegmentNumber, u"invalid segment number (0)"},
      {"free above Count", [&] { f.Heap.FreeSegment(f.B(), 3); }, zvrcInvalidSegmentNumber,
       u"invalid segment number (3)"},
      {"grow deleted", [&] { f.Heap.ReAllocSegment(f.B(), 80, a); }, zvrcSegmentDeleted, u"segment deleted (1)"},
      {"grow 0", [&] { f.Heap.ReAllocSegment(f.B(), 80, 0); }, zvrcInvalidSegmentNumber, u"invalid segment number (0)"},
      {"read deleted", [&] { f.Heap.GetSegment(f.B(), a, size); }, zvrcSegmentDeleted, u"segment deleted (1)"},
  };
  for (const Case& c : cases) {
    TzvString message;
    EXPECT_EQ(zvseCodeOf(c.call, &message), c.code) << c.what;
    EXPECT_EQ(message, TzvString(c.text)) << c.what;
  }
  // After a compaction slot 1 is reusable: reading it is an invalid number, and the next segment gets it.
  f.Heap.CompactBlock(f.B(), 0, 0);
  EXPECT_EQ(zvseCodeOf([&] { f.Heap.FreeSegment(f.B(), 1); }), zvrcInvalidSegmentNumber);
  TzvSegmentRef c = 0;
  f.Alloc(8, c, 3);
  EXPECT_EQ(c, 1u);
  EXPECT_EQ(f.Data(b), std::vector<uint8_t>(40, 2));
}

TEST(BlockHeapTest, FreedRoomIsReclaimedByCompactionOnlyWhenNeeded) {
  TzvBlockHeapFixture f;
  const uint32_t L = kBhL, H = 20;
  TzvSegmentRef a = 0, b = 0, c = 0;
  f.Alloc(2000, a, 0xA1);
  f.Alloc(2000, b, 0xB2);
  EXPECT_EQ(f.Heap.GetFreespace(f.B()), 4060 - 2006 - 2006);
  f.Heap.FreeSegment(f.B(), a);
  EXPECT_EQ(f.At(L - 6), 2004); // recoverable
  EXPECT_EQ(f.Heap.GetFreespace(f.B()), 48 + 2004 - 8);
  EXPECT_EQ(f.LastFree, f.Heap.GetFreespace(f.B()));
  // A small segment fits the free space: no compaction, a new slot.
  f.Alloc(20, c, 0xC3);
  EXPECT_EQ(c, 3u);
  EXPECT_EQ(f.At(L - 6), 2004);
  // One that needs the freed bytes compacts: b moves to H, slot 1 is reused.
  TzvSegmentRef d = 0;
  ASSERT_NE(f.Alloc(1990, d, 0xD4), nullptr);
  EXPECT_EQ(d, 1u);
  EXPECT_EQ(f.At(L - 6), 0);
  EXPECT_EQ(f.At(L - 6 - 2 * 2), H); // slot 2: b at the start
  EXPECT_EQ(f.Data(b), std::vector<uint8_t>(2000, 0xB2));
  EXPECT_EQ(f.Data(c), std::vector<uint8_t>(20, 0xC3));
  EXPECT_EQ(f.Data(d), std::vector<uint8_t>(1990, 0xD4));
  f.Heap.VerifyBlock(f.B(), false);
}

TEST(BlockHeapTest, CompactingAfterFreeingTheHighestSegmentsLowersCount) {
  TzvBlockHeapFixture f;
  const uint32_t L = kBhL;
  TzvSegmentRef s[4] = {};
  for (int i = 0; i < 4; ++i)
    f.Alloc(30, s[i], static_cast<uint8_t>(i));
  f.Heap.FreeSegment(f.B(), s[3]);
  f.Heap.FreeSegment(f.B(), s[1]);
  f.Heap.CompactBlock(f.B(), 0, 0);
  EXPECT_EQ(f.At(L - 2), 3); // slot 4 dropped, slot 2 kept as reusable
  EXPECT_EQ(f.At(L - 4), 2);
  EXPECT_EQ(f.At(L - 6 - 2 * 2), 0 * 4 + 2);
  f.Heap.FreeSegment(f.B(), s[2]);
  f.Heap.CompactBlock(f.B(), 0, 0);
  EXPECT_EQ(f.At(L - 2), 1);
  EXPECT_EQ(f.At(L - 4), 0);
  EXPECT_EQ(f.Data(s[0]), std::vector<uint8_t>(30, 0));
  f.Heap.VerifyBlock(f.B(), false);
}

TEST(BlockHeapTest, GrowingInPlaceByMovingAndByCompacting) {
  TzvBlockHeapFixture f;
  const uint32_t L = kBhL, H = 20;
  TzvSegmentRef a = 0, b = 0;
  f.Alloc(100, a, 0xAA);
  f.Alloc(100, b, 0xBB);
  const uint32_t bOffset = f.At(L - 10);
  // The last segment grows into the free space that follows it: same place.
  uint8_t* p = f.Heap.ReAllocSegment(f.B(), 300, b);
  EXPECT_EQ(p, f.B() + bOffset + 2);
  EXPECT_EQ(f.At(L - 6), 0);
  std::memset(p + 100, 0xBC, 200);
  // Growth within the capacity stays too.
  EXPECT_EQ(f.Heap.ReAllocSegment(f.B(), 301, b), p);
  // The inner segment moves to the start of the free space; its old room becomes recoverable.
  const uint32_t freeStart = f.At(L - 12);
  p = f.Heap.ReAllocSegment(f.B(), 200, a);
  EXPECT_EQ(p, f.B() + freeStart + 2);
  EXPECT_EQ(f.At(L - 8), freeStart);
  EXPECT_EQ(f.At(L - 6), 104);
  std::vector<uint8_t> expectA(100, 0xAA);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 100), expectA);
  std::memset(p + 100, 0xAB, 100);
  // Shrinking records the trimmed tail as recoverable; growing again moves it once more, data kept.
  f.Heap.ReAllocSegment(f.B(), 92, a);
  EXPECT_EQ(f.At(L - 6), 104 + (204 - 96));
  p = f.Heap.ReAllocSegment(f.B(), 200, a);
  expectA.resize(92);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 92), expectA);
  std::vector<uint8_t> expectB(100, 0xBB);
  expectB.resize(301, 0xBC);
  std::vector<uint8_t> gotB = f.Data(b);
  gotB[300] = 0xBC; // the byte grown within the capacity was never written
  EXPECT_EQ(gotB, expectB);
  f.Heap.VerifyBlock(f.B(), false);

  // An inner segment whose growth the free space alone cannot serve: the block is compacted around it.
  TzvBlockHeapFixture g;
  TzvSegmentRef ga = 0, gb = 0, gc = 0;
  g.Alloc(100, ga, 0x01);
  g.Alloc(100, gb, 0x02);
  g.Alloc(3700, gc, 0x03);
  EXPECT_EQ(g.At(g.At(L - 14)), 142); // the free space's length (its FreeSpaceOffset entry at L - 14)
  g.Heap.FreeSegment(g.B(), gb);
  p = g.Heap.ReAllocSegment(g.B(), 200, ga);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p, g.B() + H + 2);
  EXPECT_EQ(g.At(L - 6), 0);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 100), std::vector<uint8_t>(100, 0x01));
  EXPECT_EQ(g.Data(gc), std::vector<uint8_t>(3700, 0x03));
  g.Heap.VerifyBlock(g.B(), false);
  // A growth beyond what the block can give: nil, nothing changed.
  const std::vector<uint8_t> before = f.Block;
  EXPECT_EQ(f.Heap.ReAllocSegment(f.B(), f.Heap.MaxSegmentSize(), a), nullptr);
  EXPECT_EQ(f.Block, before);
}

TEST(BlockHeapTest, SixRecoverableBytesAreNotReported) {
  TzvBlockHeapFixture f;
  const uint32_t L = kBhL;
  TzvSegmentRef a = 0;
  f.Alloc(100, a, 1);
  const uint16_t free = f.Heap.GetFreespace(f.B());
  struct Case {
    uint16_t recoverable, reported;
  };
  for (const Case c : {Case{6, 0}, Case{8, 0}, Case{12, 4}, Case{0, 0}}) {
    zvsePut16(f.B(), L - 6, c.recoverable);
    EXPECT_EQ(f.Heap.GetFreespace(f.B()), free + c.reported) << c.recoverable;
    // The change event reports the same: free space plus what GetFreespace counts of the recoverable bytes.
    f.Heap.ReAllocSegment(f.B(), 101, a);
    EXPECT_EQ(f.LastFree, f.Heap.GetFreespace(f.B())) << c.recoverable;
    f.Heap.ReAllocSegment(f.B(), 100, a);
  }
}

TEST(BlockHeapTest, ReferenceCounterInTheHighBits) {
  TzvBlockHeapFixture f(kBhL, kBhOwner, 47005);
  TzvSegmentRef a = 0;
  f.Alloc(10, a, 9);
  TzvSegmentRef ref = a;
  f.Heap.IncSegmentRef(ref);
  EXPECT_EQ(ref, 0x00010001u);
  EXPECT_EQ(f.Data(ref), std::vector<uint8_t>(10, 9));
  ref = 0xFFFF0001u;
  f.Heap.IncSegmentRef(ref);
  EXPECT_EQ(ref, 0x00000001u);
  // Older tables: the whole reference is the number.
  TzvBlockHeapFixture old(kBhL, kBhOwner, 47004);
  old.Alloc(10, a, 9);
  ref = a;
  old.Heap.IncSegmentRef(ref);
  EXPECT_EQ(ref, 1u);
  uint16_t size = 0;
  EXPECT_EQ(zvseCodeOf([&] { old.Heap.GetSegment(old.B(), 0x00010001u, size); }), zvrcInvalidSegmentNumber);
}

// Random allocations, growths, shrinks and frees against a model of the contents; after every step the block is
// verified, every live segment read back, the walks both ways compared and the change event checked against
// GetFreespace. An allocation refused while GetFreespace promised the room would make the cached heap's lists lie.
TEST(BlockHeapTest, SeededModelOfAllocReallocAndFree) {
  struct Shape {
    uint32_t L;
    uint16_t owner;
  };
  for (const Shape shape : {Shape{kBhL, 16}, Shape{kBhL, 24}, Shape{1022, 16}, Shape{8188, 21}}) {
    TzvBlockHeapFixture f(shape.L, shape.owner);
    std::mt19937 rng(20261213 + shape.L + shape.owner);
    std::map<TzvSegmentRef, std::vector<uint8_t>> model;
    const uint16_t max = f.Heap.MaxSegmentSize();
    auto size = [&] {
      const uint32_t kind = rng() % 10;
      return static_cast<uint16_t>(kind < 6 ? rng() % 64 : kind < 9 ? rng() % 600 : rng() % (max + 8u));
    };
    auto pick = [&] {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      return it;
    };
    int allocs = 0, grows = 0, frees = 0;
    for (int step = 0; step < 3000; ++step) {
      const uint32_t op = rng() % 10;
      const uint16_t before = f.Heap.GetFreespace(f.B());
      if (op < 4 || model.empty()) {
        const uint16_t n = size();
        TzvSegmentRef seg = 0;
        uint8_t* p = f.Heap.AllocSegment(f.B(), n, seg);
        if (p == nullptr) {
          ASSERT_TRUE(n > before || n == 0) << "step " << step << ": " << n << " refused, " << before << " free";
        } else {
          ASSERT_EQ(model.count(seg), 0u);
          std::vector<uint8_t> data(n);
          for (auto& byte : data)
            byte = static_cast<uint8_t>(rng());
          if (n > 0) std::memcpy(p, data.data(), n);
          model[seg] = data;
          ++allocs;
        }
      } else if (op < 7) {
        auto it = pick();
        const uint16_t n = size();
        uint8_t* p = f.Heap.ReAllocSegment(f.B(), n, it->first);
        if (p != nullptr) {
          std::vector<uint8_t>& data = it->second;
          const size_t kept = std::min<size_t>(data.size(), n);
          ASSERT_EQ(std::vector<uint8_t>(p, p + kept), std::vector<uint8_t>(data.begin(), data.begin() + kept))
              << "step " << step;
          data.resize(n);
          for (size_t i = kept; i < n; ++i)
            data[i] = static_cast<uint8_t>(rng());
          if (n > 0) std::memcpy(p, data.data(), n);
          ++grows;
        }
      } else {
        auto it = pick();
        f.Heap.FreeSegment(f.B(), it->first);
        model.erase(it);
        ++frees;
      }
      if (rng() % 50 == 0) f.Heap.CompactBlock(f.B(), 0, 0);
      ASSERT_NO_THROW(f.Heap.VerifyBlock(f.B(), false)) << "step " << step;
      ASSERT_EQ(f.At(f.Heap.HeapHeaderSize() - 4), model.size());
      std::vector<TzvSegmentRef> forward, backward;
      uint16_t n = 0;
      TzvSegmentRef seg = 0;
      while (const uint8_t* p = f.Heap.GetNextSegment(f.B(), seg, n)) {
        forward.push_back(seg);
        ASSERT_EQ(std::vector<uint8_t>(p, p + n), model[seg]) << "step " << step << " segment " << seg;
      }
      seg = 0xFFFF;
      while (f.Heap.GetPrevSegment(f.B(), seg, n) != nullptr)
        backward.insert(backward.begin(), seg);
      ASSERT_EQ(forward.size(), model.size());
      ASSERT_EQ(forward, backward);
      if (f.Events > 0) {
        ASSERT_EQ(f.LastFree, f.Heap.GetFreespace(f.B())) << "step " << step;
      }
    }
    EXPECT_GT(allocs, 300);
    EXPECT_GT(grows, 200);
    EXPECT_GT(frees, 200);
  }
}

// Damaged blocks: each patch of a valid block is refused with 15416 by the operations that read the damaged field,
// and no operation reads or writes outside the block.
TEST(BlockHeapTest, DamagedBlocksAreRefused) {
  const uint32_t L = kBhL, H = 20;
  auto make = [] {
    auto f = std::make_unique<TzvBlockHeapFixture>();
    TzvSegmentRef s = 0;
    f->Alloc(100, s, 1);
    f->Alloc(50, s, 2);
    f->Alloc(70, s, 3);
    f->Heap.FreeSegment(f->B(), 2);
    return f;
  };
  struct Case {
    const char* what;
    uint32_t offset;
    uint16_t value;
  };
  const Case cases[] = {
      {"Count beyond the block", L - 2, 2100},
      {"FreeSpaceOffset past the directory", L - 6 - 2 * 4, static_cast<uint16_t>(L - 8)},
      {"FreeSpaceOffset not aligned", L - 6 - 2 * 4, 250},
      {"free length", 0xFFFF, 0}, // patched below: the free space's length
      {"RecoverableSpace", L - 6, 4000},
      {"first reusable slot on a live one", L - 4, 1},
      {"first reusable slot beyond Count", L - 4, 9},
      {"live count above Count", H - 4, 4},
      {"slot 1 past the directory", L - 8, static_cast<uint16_t>(L - 12)},
      {"slot 1 inside the owner header", L - 8, 8},
      {"slot 1 of kind 3", L - 8, 23},
      {"segment length past the directory", H, 4000},
  };
  for (const Case& c : cases) {
    auto f = make();
    if (c.offset == 0xFFFF)
      zvsePut16(f->B(), f->At(L - 6 - 2 * 4), 7);
    else
      zvsePut16(f->B(), c.offset, c.value);
    const std::vector<uint8_t> damaged = f->Block;
    TzvSegmentRef seg = 1;
    uint16_t size = 0;
    int refused = 0;
    const std::function<void()> ops[] = {
        [&] { f->Heap.GetSegment(f->B(), 1, size); },
        [&] { f->Heap.AllocSegment(f->B(), 20, seg); },
        [&] { f->Heap.ReAllocSegment(f->B(), 900, 1); },
        [&] { f->Heap.FreeSegment(f->B(), 1); },
        [&] { f->Heap.GetFreespace(f->B()); },
        [&] {
          seg = 0;
          while (f->Heap.GetNextSegment(f->B(), seg, size) != nullptr) {
          }
        },
        [&] { f->Heap.CompactBlock(f->B(), 0, 0); },
        [&] { f->Heap.VerifyBlock(f->B(), false); },
    };
    for (const auto& op : ops) {
      f->Block = damaged;
      const TzvResult rc = zvseCodeOf(op);
      if (rc == zvrcNotHeapBlock) ++refused;
      EXPECT_TRUE(rc == 0 || rc == zvrcNotHeapBlock || rc == zvrcSegmentDeleted || rc == zvrcInvalidSegmentNumber)
          << c.what << ": " << rc;
    }
    EXPECT_GE(refused, 1) << c.what;
    // VerifyBlock sees every one of them.
    f->Block = damaged;
    TzvString message;
    EXPECT_EQ(zvseCodeOf([&] { f->Heap.VerifyBlock(f->B(), false); }, &message), zvrcNotHeapBlock) << c.what;
    EXPECT_NE(message.find(u"block 77"), TzvString::npos);
  }
}

} // namespace

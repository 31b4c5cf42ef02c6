/*
 * Pins down the streams, the writer and the reader to exact bytes, sizes and error messages. Small
 * helpers carry most tests: one runs a writer over a byte stream and returns what came out,
 * another turns hex text into reader input, and a third turns an exception into its message. The
 * memory stream tests follow the data from a heap block into reserved address space, and some
 * arrange the neighbouring addresses themselves to force growth in place or a move. Writer and
 * reader both buffer, so the underlying stream agrees with their logical position only after a
 * flush or their destruction.
 */
#include <gtest/gtest.h>

#include "zvllStreams.h"
#include "zvllException.h"
#include "zvllStringList.h"
#include "platform/zvplVirtualMemory.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Used as *Lines({...}) inside a call, the list lives until that full expression ends, which is as
// long as the writer needs it.
std::unique_ptr<TzvStringList> Lines(std::initializer_list<TzvString> aLines) {
  auto list = std::make_unique<TzvStringList>();
  for (const TzvString& s : aLines)
    list->Add(s);
  return list;
}

// Lower-case hex separated by blanks.
std::string Hex(const TzvBytes& b) {
  std::string s;
  // Exactly enough for a blank, two digits and the terminating zero; the first byte is printed
  // without the blank.
  char buf[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", b[i]);
    s += buf;
  }
  return s;
}

// Bytes that aWrite produces.
TzvBytes Written(const std::function<void(TzvWriter&)>& aWrite) {
  TzvBytesStream stream;
  {
    // The writer is scoped inside the stream's lifetime, and its bytes reach the stream at the
    // flush, before Bytes is read.
    TzvWriter w(stream);
    aWrite(w);
    w.FlushBuffer();
  }
  return stream.Bytes();
}

std::string WrittenHex(const std::function<void(TzvWriter&)>& aWrite) {
  return Hex(Written(aWrite));
}

// Steps by three characters, two digits and one separator: "02 80" is read at positions 0 and 3.
// An empty text gives no bytes.
TzvBytes FromHex(const std::string& aHex) {
  TzvBytes b;
  for (size_t i = 0; i + 2 <= aHex.size(); i += 3)
    b.push_back(static_cast<uint8_t>(std::stoul(aHex.substr(i, 2), nullptr, 16)));
  return b;
}

// Only E is caught, so an exception of another type escapes and fails the test. A call that does
// not throw returns a text that matches no expected message, so it shows up as a mismatch.
template <class E> TzvString MessageOf(const std::function<void()>& aCall) {
  try {
    aCall();
  } catch (const E& e) {
    return e.Message();
  }
  return u"<no exception>";
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Windows-1252

TEST(StreamsWin1252, MapsTheHighRangeAndRoundTripsEveryByte) {
  // 0x81 has no character of its own in this code page and maps to the control character of the
  // same value, which keeps it reversible.
  EXPECT_EQ(zvWin1252ToString("\x80\x81\x9F\xE9"), TzvString(u"\u20AC\u0081\u0178\u00E9"));
  // The literal is split because an a directly after \xE9 would be taken as another hex digit.
  EXPECT_EQ(zvStringToWin1252(u"\u20AC\u0081\u0178\u00E9a"), "\x80\x81\x9F\xE9"
                                                             "a");
  // Characters outside the code page become '?', one per code unit.
  EXPECT_EQ(zvStringToWin1252(u"\u65E5\U0001F600"), "???");
  TzvAnsiString all;
  for (int i = 0; i < 256; ++i)
    all.push_back(static_cast<char>(i));
  // The round trip over all 256 values holds only if no two bytes share a character and none falls
  // back to '?'.
  EXPECT_EQ(zvStringToWin1252(zvWin1252ToString(all)), all);
}

// ---------------------------------------------------------------------------------------------------------------
// Growable memory stream

// Up to 64 KB the bytes live in a heap block of whole pages; the first growth past it takes the initial
// reservation, doubled until it covers the request.
TEST(StreamsMemory, InitialReservationIsChosenAndTakenPastTheHeapBlock) {
  // -1 picks 64 KB, while 0 and anything positive below 64 KB pick 512 KB; larger requests round
  // up to a multiple of 64 KB, so 100000 becomes 131072. A choice of 65536 cannot hold 65537 bytes
  // and is doubled before it is taken.
  const struct {
    int32_t initial;
    int64_t chosen;
    int64_t reserved; // after growing to 65537 bytes
  } cases[] = {{-1, 65536, 131072},
               {0, 524288, 524288},
               {65535, 524288, 524288},
               {65536, 65536, 131072},
               {100000, 131072, 131072}};
  for (const auto& c : cases) {
    TzvMemoryStream s(c.initial);
    EXPECT_EQ(s.ReserveInitial(), c.chosen) << c.initial;
    // Construction only records the choice. No address space is taken until the data outgrows the
    // heap block.
    EXPECT_EQ(s.Reserved(), 0) << c.initial;
    EXPECT_EQ(s.Memory(), nullptr);
    const uint8_t b = 7;
    EXPECT_EQ(s.Write(&b, 1), 1);
    EXPECT_EQ(s.Reserved(), 0) << c.initial;
    EXPECT_EQ(s.Capacity(), 4096) << c.initial;
    EXPECT_EQ(s.Size(), 1);
    // 65536 is the last size that fits the heap block. One byte more forces the reservation, with
    // capacity rounded up to 17 pages, 69632 bytes.
    s.SetSize(65536);
    EXPECT_EQ(s.Reserved(), 0) << c.initial;
    EXPECT_EQ(s.Capacity(), 65536) << c.initial;
    s.SetSize(65537);
    EXPECT_EQ(s.Reserved(), c.reserved) << c.initial;
    EXPECT_EQ(s.Capacity(), 69632) << c.initial;
    // The byte written while the data was still in the heap must have been carried over.
    EXPECT_EQ(static_cast<const uint8_t*>(s.Memory())[0], 7) << c.initial;
  }
}

// Growth by pages through the heap block, across the move into reserved space and beyond, keeps every byte; a
// stream cleared after the move starts over in the heap.
TEST(StreamsMemory, DataSurvivesTheMoveFromTheHeapBlockToReservedSpace) {
  TzvMemoryStream s;
  std::vector<uint8_t> expected;
  int64_t lastCapacity = 0;
  for (int i = 0; i < 300; ++i) {
    // Chunks of 97 to 796 bytes do not line up with pages, so writes regularly straddle a page end
    // and the 64 KB limit falls inside a write.
    std::vector<uint8_t> chunk(static_cast<size_t>(97 + i * 13 % 700));
    for (size_t k = 0; k < chunk.size(); ++k)
      chunk[k] = static_cast<uint8_t>(i * 31 + k);
    ASSERT_EQ(s.Write(chunk.data(), static_cast<int32_t>(chunk.size())), static_cast<int32_t>(chunk.size()));
    expected.insert(expected.end(), chunk.begin(), chunk.end());
    ASSERT_EQ(s.Reserved() == 0, s.Capacity() <= 65536) << "heap block exactly up to 64 KB";
    ASSERT_GE(s.Capacity(), lastCapacity);
    lastCapacity = s.Capacity();
  }
  // Makes sure the move out of the heap block really took place, and that the offsets near 60000
  // used below lie inside the data.
  ASSERT_GT(s.Size(), 100000);
  ASSERT_EQ(std::memcmp(s.Memory(), expected.data(), expected.size()), 0);
  // Seeking back and overwriting inside the data, then reading it again.
  s.SetPosition(60000);
  s.Write("abc", 3);
  // Starts one byte before the overwritten range, so the first byte read proves that the neighbour
  // was left alone.
  s.SetPosition(59999);
  char back[5] = {};
  EXPECT_EQ(s.Read(back, 5), 5);
  EXPECT_EQ(std::memcmp(back + 1, "abc", 3), 0);
  EXPECT_EQ(static_cast<uint8_t>(back[0]), expected[59999]);
  s.Clear();
  EXPECT_EQ(s.Memory(), nullptr);
  s.Write("z", 1);
  EXPECT_EQ(s.Reserved(), 0);
  EXPECT_EQ(s.Capacity(), 4096);
  // A capacity asked for beyond the heap block goes straight to reserved space.
  TzvMemoryStream direct;
  // 100000 rounds up to 25 pages, 102400 bytes, and 128 KB is the first doubling of 64 KB that
  // covers them.
  direct.SetCapacity(100000);
  EXPECT_EQ(direct.Reserved(), 131072);
  EXPECT_EQ(direct.Capacity(), 102400);
}

TEST(StreamsMemory, GrowingPastTheReservationDoublesAndKeepsData) {
  TzvMemoryStream s(-1);
  std::vector<uint8_t> chunk(1000);
  // The first 65 writes fit the heap block; the 66th reaches 66000 bytes and causes the move. The
  // final 70000 bytes need 18 pages, 73728 bytes.
  for (int i = 0; i < 70; ++i) {
    for (size_t k = 0; k < chunk.size(); ++k)
      chunk[k] = static_cast<uint8_t>(i + k);
    ASSERT_EQ(s.Write(chunk.data(), 1000), 1000);
  }
  EXPECT_EQ(s.Size(), 70000);
  EXPECT_EQ(s.Reserved(), 131072);
  EXPECT_EQ(s.Capacity(), 73728); // 70000 rounded up to pages
  const auto* p = static_cast<const uint8_t*>(s.Memory());
  // Samples bytes of each chunk. The pattern depends on both chunk and offset, so a block that was
  // lost or copied to the wrong place would show.
  for (int i = 0; i < 70; ++i)
    for (size_t k = 0; k < 1000; k += 97)
      ASSERT_EQ(p[i * 1000 + k], static_cast<uint8_t>(i + k));
}

TEST(StreamsMemory, GrowingMovesWhenTheFollowingAddressesAreTaken) {
  TzvMemoryStream s(65536);
  TzvBytes data(70000);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i * 7);
  s.Write(data.data(), static_cast<int32_t>(data.size()));
  // After 70000 bytes the stream holds a 128 KB reservation, so the range to block begins 131072
  // bytes further on.
  auto* const oldBase = static_cast<uint8_t*>(s.Memory());
  // Occupy the range right after the reservation (unless something else already does).
  void* blocker = zvplReserveAt(oldBase + s.Reserved(), 65536);
  // The second write brings the total to 140000, past 131072. The reservation doubles to 262144,
  // and since the addresses behind it are taken, the data has to move.
  s.Write(data.data(), static_cast<int32_t>(data.size()));
  EXPECT_NE(s.Memory(), oldBase);
  EXPECT_EQ(s.Reserved(), 262144);
  ASSERT_EQ(s.Size(), 140000);
  const auto* p = static_cast<const uint8_t*>(s.Memory());
  // The first half came across with the move and the second was written after it; both must be
  // intact.
  EXPECT_EQ(std::memcmp(p, data.data(), data.size()), 0);
  EXPECT_EQ(std::memcmp(p + data.size(), data.data(), data.size()), 0);
  // Null means that something else already held the range; then there is nothing of this test to
  // give back.
  if (blocker != nullptr) zvplRelease(blocker, 65536);
}

TEST(StreamsMemory, GrowingInPlaceKeepsTheAddress) {
  // Arrange free address space right after a stream's reservation: reserve 256 KB, give back the lower half and
  // let a new stream take it (its first reservation is 128 KB, as it grows past the heap block). Streams that land
  // elsewhere stay alive so that they plug the holes they took.
  std::vector<std::unique_ptr<TzvMemoryStream>> others;
  std::vector<uint8_t*> uppers;
  std::unique_ptr<TzvMemoryStream> s;
  uint8_t* upper = nullptr;
  // Where the system places a reservation cannot be dictated, so the arrangement is tried up to 64
  // times.
  for (int attempt = 0; attempt < 64 && !s; ++attempt) {
    auto* r = static_cast<uint8_t*>(zvplReserve(262144));
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(zvplRelease(r, 131072));
    auto candidate = std::make_unique<TzvMemoryStream>(65536);
    // One byte past the heap block makes the candidate take its reservation now, which is what can
    // land in the released half.
    candidate->SetSize(65537);
    if (candidate->Memory() == r) {
      s = std::move(candidate);
      upper = r + 131072;
    } else {
      others.push_back(std::move(candidate));
      // The upper halves of failed attempts stay reserved until the loop is over, so that later
      // attempts are not drawn into them.
      uppers.push_back(r + 131072);
    }
  }
  for (uint8_t* u : uppers)
    zvplRelease(u, 131072);
  // Failing to get the layout says nothing about the stream, so the test is skipped instead of
  // failed.
  if (!s) GTEST_SKIP() << "could not arrange free address space after a reservation";
  // Allocated before the hole opens: a block this large is mapped and could land in it.
  TzvBytes data(200000, 0x5A);
  // Opens the hole right behind the stream's 128 KB. From here until the write, nothing else
  // should reserve memory.
  ASSERT_TRUE(zvplRelease(upper, 131072));
  void* const base = s->Memory();
  s->SetPosition(0);
  s->Write(data.data(), static_cast<int32_t>(data.size()));
  // 200000 bytes need 49 pages, 200704 bytes, and a doubled reservation. With the following 128 KB
  // free, it is extended where it stands and the pointer stays valid.
  EXPECT_EQ(s->Memory(), base);
  EXPECT_EQ(s->Reserved(), 262144);
  EXPECT_EQ(s->Capacity(), 200704);
  EXPECT_EQ(static_cast<const uint8_t*>(s->Memory())[199999], 0x5A);
  // Both parts go back on Clear; the stream starts over afterwards, in the heap block.
  s->Clear();
  EXPECT_EQ(s->Reserved(), 0);
  EXPECT_EQ(s->Write("y", 1), 1);
  EXPECT_EQ(s->Reserved(), 0);
  EXPECT_EQ(s->Capacity(), 4096);
}

TEST(StreamsMemory, AReservationKeptForTheNextStreamComesBackCleared) {
  // A record batch reserves 512 KB per request; the thread keeps one such reservation for its next stream, which
  // must see none of the former stream's bytes, on this thread or on another.
  void* first = nullptr;
  {
    TzvMemoryStream s;
    s.SetCapacity(512 * 1024);
    ASSERT_EQ(s.Reserved(), 512 * 1024);
    first = s.Memory();
    // Dirties the whole capacity and not only the part that counts as data.
    std::memset(s.Memory(), 0xC3, static_cast<size_t>(s.Capacity()));
    // The stream ends with a size well below the 524288 dirtied bytes. Clearing only up to Size
    // would leave 0xC3 behind for the next stream.
    s.SetSize(300000);
  }
  // A null expected address means that only the content is checked, not where the memory lies.
  const auto check = [](TzvMemoryStream& aStream, void* aExpectedMemory) {
    aStream.SetCapacity(512 * 1024);
    if (aExpectedMemory != nullptr) {
      EXPECT_EQ(aStream.Memory(), aExpectedMemory);
    }
    const auto* bytes = static_cast<const uint8_t*>(aStream.Memory());
    // Capacity may be touched directly through Memory, so every byte of it has to be zero, not
    // just those up to Size.
    EXPECT_EQ(std::count(bytes, bytes + aStream.Capacity(), 0), aStream.Capacity());
    EXPECT_EQ(aStream.Size(), 0);
    // Growing past the kept size still works.
    std::vector<uint8_t> data(600000, 0x11);
    EXPECT_EQ(aStream.Write(data.data(), static_cast<int32_t>(data.size())), 600000);
    EXPECT_EQ(static_cast<const uint8_t*>(aStream.Memory())[599999], 0x11);
  };
  TzvMemoryStream again;
  // On the same thread the former address must come back, which proves that the kept reservation
  // was reused and that the zeros are not simply those of new memory.
  check(again, first);
  // The kept reservation belongs to one thread, so another thread gets no promise about the
  // address but must find cleared memory as well.
  std::thread other([&] {
    TzvMemoryStream there;
    check(there, nullptr);
  });
  other.join();
}

TEST(StreamsMemory, CapacityKeepsCommitUntilZero) {
  TzvMemoryStream s;
  std::vector<uint8_t> data(10000, 0xAB);
  s.Write(data.data(), 10000);
  EXPECT_EQ(s.Capacity(), 12288);
  // A smaller capacity is ignored: the three pages that 10000 bytes took stay committed and the
  // data stays whole. Zero, further down, is the one request that gives memory back.
  s.SetCapacity(100);
  EXPECT_EQ(s.Capacity(), 12288);
  EXPECT_EQ(s.Size(), 10000);
  s.SetCapacity(20000);
  EXPECT_EQ(s.Capacity(), 20480);
  s.SetCapacity(0);
  EXPECT_EQ(s.Capacity(), 0);
  EXPECT_EQ(s.Reserved(), 0);
  EXPECT_EQ(s.Memory(), nullptr);
  // Nothing is left to read: the data went with the memory.
  EXPECT_EQ(s.Size(), 0);
  s.SetPosition(0);
  uint8_t b;
  EXPECT_EQ(s.Read(&b, 1), 0);
  // The stream is usable again afterwards.
  EXPECT_EQ(s.Write(data.data(), 5), 5);
  EXPECT_EQ(s.Capacity(), 4096);
}

TEST(StreamsMemory, SizePositionReadAndSeek) {
  TzvMemoryStream s;
  // Shrinking pulls the position back only if it lies past the new end: 20 becomes 10, whereas 5
  // stays put when the size drops to 8.
  s.SetSize(30);
  s.SetPosition(20);
  s.SetSize(10);
  EXPECT_EQ(s.Position(), 10);
  s.SetPosition(5);
  s.SetSize(8);
  EXPECT_EQ(s.Position(), 5);
  // Seeking is not clamped; reading outside the data gives nothing, writing at a negative position nothing.
  EXPECT_EQ(s.Seek(100, TzvSeekOrigin::soBeginning), 100);
  uint8_t buf[4] = {1, 2, 3, 4};
  EXPECT_EQ(s.Read(buf, 4), 0);
  // Here the offset is added to the end: 8 - 2 gives 6. The string and byte-array streams subtract
  // it instead.
  EXPECT_EQ(s.Seek(-2, TzvSeekOrigin::soEnd), 6);
  EXPECT_EQ(s.Read(buf, 4), 2);
  // The read before left the position at 8, so going back 10 gives -2. The position is kept as it
  // is, and reads and writes there return 0.
  EXPECT_EQ(s.Seek(-10, TzvSeekOrigin::soCurrent), -2);
  EXPECT_EQ(s.Write(buf, 4), 0);
  EXPECT_EQ(s.Read(buf, 4), 0);
  EXPECT_EQ(s.Size(), 8);
  s.Clear();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.Capacity(), 0);
}

TEST(StreamsMemory, OverflowLimits) {
  // Initial sizes round up to 64 KB. 2147418112 is 2^31 - 65536, the largest multiple a signed
  // 32-bit number holds; one more would round to 2^31.
  EXPECT_THROW(TzvMemoryStream(2147418113), EIntOverflow);
  EXPECT_NO_THROW(TzvMemoryStream(2147418112)); // nothing reserved yet
  TzvMemoryStream s;
  // Capacity rounds up to pages, and anything above 2^31 - 4096 would round to 2^31.
  EXPECT_THROW(s.SetCapacity(2147479553), EIntOverflow);
  // Cut to 32 bits, 2^32 would be 0, so the limit has to be checked on the full 64-bit size.
  EXPECT_THROW(s.SetSize(int64_t(1) << 32), EIntOverflow);
  EXPECT_EQ(s.Capacity(), 0);

  // A reservation of 1 GB doubles once to just under 2 GB; a request beyond that would leave the 32-bit range.
  TzvMemoryStream gb(1073676288);
  gb.Write("x", 1);
  gb.SetSize(65537);
  EXPECT_EQ(gb.Reserved(), 1073676288);
  // The doubled reservation would be 2147352576, still short of the request, and a second doubling
  // leaves the 32-bit range. The refusal must not disturb the 17 pages in use.
  EXPECT_THROW(gb.SetCapacity(2147479552), EIntOverflow);
  EXPECT_EQ(gb.Capacity(), 69632);
  // A reservation above 1 GB is usable but not doubled.
  TzvMemoryStream big(2147418112);
  big.Write("x", 1);
  big.SetSize(65537);
  EXPECT_EQ(big.Reserved(), 2147418112);
  // One page more than the reservation. The exception differs from the one above: the size itself
  // is representable, but the space cannot be extended.
  EXPECT_THROW(big.SetCapacity(2147418112 + 4096), EOutOfMemory);
  EXPECT_EQ(big.Capacity(), 69632);
  EXPECT_EQ(static_cast<const char*>(big.Memory())[0], 'x');
}

TEST(StreamsMemory, LoadAndSave) {
  TzvAnsiStringStream src("hello world");
  // Loading takes the source from its start whatever its position, so all 11 bytes arrive and not
  // just "world".
  src.SetPosition(6);
  TzvMemoryStream m;
  m.LoadFromStream(src);
  ASSERT_EQ(m.Size(), 11);
  EXPECT_EQ(std::memcmp(m.Memory(), "hello world", 11), 0);

  TzvAnsiStringStream dst;
  m.SaveToStream(dst);
  EXPECT_EQ(dst.DataString(), "hello world");

  const auto dir = std::filesystem::temp_directory_path() / ("zvStreamsTest" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const TzvString file = zvUtf8ToString((dir / "data.bin").string());
  m.SaveToFile(file);
  m.SaveToFile(file); // overwrites
  TzvMemoryStream back;
  back.LoadFromFile(file);
  ASSERT_EQ(back.Size(), 11);
  EXPECT_EQ(std::memcmp(back.Memory(), "hello world", 11), 0);
  EXPECT_THROW(back.LoadFromFile(zvUtf8ToString((dir / "missing").string())), EzvBaseException);
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------------------------
// Static, string and byte-array streams

TEST(StreamsStatic, WritesUpToTheEndOfTheBuffer) {
  uint8_t buf[8] = {};
  TzvStaticMemoryStream s(buf, 8);
  s.SetPosition(6);
  // Two bytes are left from position 6, so a plain Write stores two and reports that count.
  // WriteBuffer, used below, turns such a short write into an exception.
  EXPECT_EQ(s.Write("abcde", 5), 2);
  EXPECT_EQ(buf[6], 'a');
  EXPECT_EQ(buf[7], 'b');
  EXPECT_EQ(s.Write("x", 1), 0);
  EXPECT_EQ(s.Size(), 8);
  s.SetPosition(7);
  EXPECT_THROW(s.WriteBuffer("xy", 2), EWriteError);
  s.SetPosition(6);
  char two[3] = {};
  EXPECT_EQ(s.Read(two, 3), 2);
}

TEST(StreamsStringAndBytes, SeekClampsAndCountsBackFromTheEnd) {
  // Both classes must answer the same sequence of calls alike, so one set of expectations runs
  // over each.
  std::unique_ptr<TzvStream> streams[] = {std::make_unique<TzvAnsiStringStream>("0123456789"),
                                          std::make_unique<TzvBytesStream>("0123456789", 10)};
  for (auto& s : streams) {
    // An offset from the end counts backwards: 10 - 3 gives 7. The next call would land on 13 and
    // is clamped to the size, 10.
    EXPECT_EQ(s->Seek(3, TzvSeekOrigin::soEnd), 7);
    EXPECT_EQ(s->Seek(-3, TzvSeekOrigin::soEnd), 10);
    EXPECT_EQ(s->Seek(-5, TzvSeekOrigin::soBeginning), 0);
    EXPECT_EQ(s->Seek(4, TzvSeekOrigin::soCurrent), 4);
    EXPECT_EQ(s->Seek(100, TzvSeekOrigin::soCurrent), 10);
    // Writing lengthens; SetSize pulls the position back.
    s->SetPosition(8);
    EXPECT_EQ(s->Write("abcd", 4), 4);
    EXPECT_EQ(s->Size(), 12);
    char buf[16] = {};
    s->SetPosition(6);
    // From position 6 only 6 of the 12 bytes remain. The zeroed buffer supplies the terminator for
    // the string comparison.
    EXPECT_EQ(s->Read(buf, 16), 6);
    EXPECT_STREQ(buf, "67abcd");
    // The position stood at 12 after the read and is pulled back to the new end.
    s->SetSize(3);
    EXPECT_EQ(s->Position(), 3);
    EXPECT_EQ(s->Read(buf, 1), 0);
  }
}

TEST(StreamsStringAndBytes, ReadStringAndReadBytesGiveAtMostTheRest) {
  TzvAnsiStringStream a("abc");
  a.SetPosition(1);
  EXPECT_EQ(a.ReadString(10), "bc");
  EXPECT_EQ(a.ReadString(10), "");
  // The reads moved the position to the end, so the text is appended there. The byte stream below
  // behaves the same way.
  a.WriteString("de");
  EXPECT_EQ(a.DataString(), "abcde");

  TzvBytesStream b(TzvBytes{1, 2, 3});
  EXPECT_EQ(b.ReadBytes(2), (TzvBytes{1, 2}));
  EXPECT_EQ(b.ReadBytes(5), (TzvBytes{3}));
  EXPECT_TRUE(b.ReadBytes(5).empty());
  b.WriteBytes({9});
  EXPECT_EQ(b.Bytes(), (TzvBytes{1, 2, 3, 9}));
  EXPECT_TRUE(TzvBytesStream().Bytes().empty());
}

// ---------------------------------------------------------------------------------------------------------------
// Writer: the byte-exact encoding

TEST(WriterEncoding, TypedValuesAreByteExact) {
  const TzvString s300(300, u'x');
  // Each row is a tag byte followed by little-endian data. Integers take the narrowest signed
  // form: -129 needs two bytes, and -2^31 still fits four. Currency is stored times 10000, so 1.5
  // travels as 15000. ASCII text gets a one-byte length; other text goes out as UTF-8 only if that
  // is shorter than two bytes per unit, and as UTF-16 otherwise.
  const struct {
    const char* name;
    std::function<void(TzvWriter&)> write;
    std::string hex;
  } cases[] = {
      {"int -128", [](TzvWriter& w) { w.WriteInteger(-128); }, "02 80"},
      {"int 127", [](TzvWriter& w) { w.WriteInteger(127); }, "02 7f"},
      {"int -129", [](TzvWriter& w) { w.WriteInteger(-129); }, "03 7f ff"},
      {"int 32767", [](TzvWriter& w) { w.WriteInteger(32767); }, "03 ff 7f"},
      {"int 32768", [](TzvWriter& w) { w.WriteInteger(32768); }, "04 00 80 00 00"},
      {"int -32769", [](TzvWriter& w) { w.WriteInteger(-32769); }, "04 ff 7f ff ff"},
      {"int64 2^31", [](TzvWriter& w) { w.WriteInteger(int64_t(1) << 31); }, "13 00 00 00 80 00 00 00 00"},
      {"int64 -2^31", [](TzvWriter& w) { w.WriteInteger(-(int64_t(1) << 31)); }, "04 00 00 00 80"},
      {"int64 5", [](TzvWriter& w) { w.WriteInteger(int64_t(5)); }, "02 05"},
      {"true", [](TzvWriter& w) { w.WriteBoolean(true); }, "09"},
      {"false", [](TzvWriter& w) { w.WriteBoolean(false); }, "08"},
      {"extended 1", [](TzvWriter& w) { w.WriteFloat(1.0L); }, "05 00 00 00 00 00 00 00 80 ff 3f"},
      {"single 1", [](TzvWriter& w) { w.WriteSingle(1.0f); }, "0f 00 00 80 3f"},
      {"double 1", [](TzvWriter& w) { w.WriteDouble(1.0); }, "15 00 00 00 00 00 00 f0 3f"},
      {"currency 1.5", [](TzvWriter& w) { w.WriteCurrency(15000); }, "10 98 3a 00 00 00 00 00 00"},
      {"date 2", [](TzvWriter& w) { w.WriteDate(2.0); }, "11 00 00 00 00 00 00 00 40"},
      {"abc", [](TzvWriter& w) { w.WriteString(u"abc"); }, "06 03 61 62 63"},
      {"a-e-acute", [](TzvWriter& w) { w.WriteString(u"a\u00E9"); }, "14 03 00 00 00 61 c3 a9"},
      {"e-acute", [](TzvWriter& w) { w.WriteString(u"\u00E9"); }, "12 01 00 00 00 e9 00"},
      {"sun", [](TzvWriter& w) { w.WriteString(u"\u65E5"); }, "12 01 00 00 00 e5 65"},
      // UTF-8 4 bytes, twice the units 4: not shorter.
      {"sun+a", [](TzvWriter& w) { w.WriteString(u"\u65E5a"); }, "12 02 00 00 00 e5 65 61 00"},
      // UTF-8 5 bytes, twice the units 6: shorter.
      {"sun+ab", [](TzvWriter& w) { w.WriteString(u"\u65E5ab"); }, "14 05 00 00 00 e6 97 a5 61 62"},
      {"empty", [](TzvWriter& w) { w.WriteString(u""); }, "12 00 00 00 00"},
      {"empty wide", [](TzvWriter& w) { w.WriteWideString_(u""); }, "12 00 00 00 00"},
      {"wide abc", [](TzvWriter& w) { w.WriteWideString_(u"ab"); }, "12 02 00 00 00 61 00 62 00"},
      {"nil", [](TzvWriter& w) { w.WriteIdent(u"nil"); }, "0d"},
      {"True", [](TzvWriter& w) { w.WriteIdent(u"True"); }, "09"},
      {"NULL", [](TzvWriter& w) { w.WriteIdent(u"NULL"); }, "00"},
      {"false", [](TzvWriter& w) { w.WriteIdent(u"false"); }, "08"},
      {"ident", [](TzvWriter& w) { w.WriteIdent(u"EDV"); }, "07 03 45 44 56"},
      {"list",
       [](TzvWriter& w) {
         w.WriteListBegin();
         w.WriteInteger(1);
         w.WriteListEnd();
       },
       "01 02 01 00"},
      {"binary", [](TzvWriter& w) { w.WriteBinary("\x01\x02", 2); }, "0a 02 00 00 00 01 02"},
      {"bytes", [](TzvWriter& w) { w.WriteBytes({}); }, "0a 00 00 00 00"},
      {"ansi char", [](TzvWriter& w) { w.WriteAnsiChar('\xE9'); }, "06 01 e9"},
      {"ansi strings",
       [](TzvWriter& w) {
         // An empty line keeps the 8-bit form here, 06 00, and the euro sign becomes the single
         // byte 80.
         w.WriteAnsiStrings(*Lines({u"\u20AC", u""}));
       },
       "01 06 01 80 06 00 00"},
      {"wide strings", [](TzvWriter& w) { w.WriteWideStrings(*Lines({u"a"})); }, "01 12 01 00 00 00 61 00 00"},
      {"strings",
       [](TzvWriter& w) {
         // WriteStrings picks the form line by line, so the empty one is written as an empty wide
         // string. The final 00 closes the list.
         w.WriteStrings(*Lines({u"a", u""}));
       },
       "01 06 01 61 12 00 00 00 00 00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WrittenHex(c.write), c.hex) << c.name;

  // 300 exceeds a one-byte length, so the long form with tag 0c and a four-byte length is used: 2c
  // 01 is 300, and 1 + 4 + 300 makes 305 bytes.
  const TzvBytes long300 = Written([&](TzvWriter& w) { w.WriteString(s300); });
  ASSERT_EQ(long300.size(), 305u);
  EXPECT_EQ(Hex(TzvBytes(long300.begin(), long300.begin() + 6)), "0c 2c 01 00 00 78");
}

TEST(WriterEncoding, AnsiStringSwitchesToLongFormAt256Bytes) {
  // 255 is the largest one-byte length: 1 + 1 + 255 gives 257 bytes. One character more costs four
  // length bytes, 261 in all.
  const TzvBytes b255 = Written([](TzvWriter& w) { w.WriteAnsiString(TzvAnsiString(255, '\xE9')); });
  ASSERT_EQ(b255.size(), 257u);
  EXPECT_EQ(Hex(TzvBytes(b255.begin(), b255.begin() + 3)), "06 ff e9");
  const TzvBytes b256 = Written([](TzvWriter& w) { w.WriteAnsiString(TzvAnsiString(256, 'a')); });
  ASSERT_EQ(b256.size(), 261u);
  EXPECT_EQ(Hex(TzvBytes(b256.begin(), b256.begin() + 6)), "0c 00 01 00 00 61");
}

TEST(WriterEncoding, GuidIsBinaryOf16BytesInMemoryLayout) {
  // The digits all differ so that the order shows: the first three fields come out byte-reversed,
  // the last eight bytes as written.
  const TzvGuid g = zvStringToGuid(u"{00112233-4455-6677-8899-AABBCCDDEEFF}");
  EXPECT_EQ(WrittenHex([&](TzvWriter& w) { w.WriteGuid(g); }),
            "0a 10 00 00 00 33 22 11 00 55 44 77 66 88 99 aa bb cc dd ee ff");
  TzvBytesStream s(Written([&](TzvWriter& w) { w.WriteGuid(g); }));
  TzvReader r(s);
  EXPECT_EQ(r.ReadGuid(), g);
}

TEST(WriterVariant, EachKindFollowsTheVariantRule) {
  // The value decides the integer form, not the declared kind: an unsigned 200 does not fit a
  // signed byte and takes two, 65535 takes four and 0xFFFFFFFF eight. A double goes out in the
  // ten-byte form. 8-bit text is converted first, so 0x80 becomes U+20AC and is written wide.
  const struct {
    const char* name;
    TzvVariant value;
    std::string hex;
  } cases[] = {
      {"empty", TzvVariant(), "0d"},
      {"null", TzvVariant::Null(), "00"},
      {"int8", TzvVariant(int8_t(-1)), "02 ff"},
      {"uint8", TzvVariant(uint8_t(200)), "03 c8 00"},
      {"int16", TzvVariant(int16_t(-300)), "03 d4 fe"},
      {"uint16", TzvVariant(uint16_t(65535)), "04 ff ff 00 00"},
      {"int32", TzvVariant(int32_t(5)), "02 05"},
      {"uint32", TzvVariant(uint32_t(0xFFFFFFFF)), "13 ff ff ff ff 00 00 00 00"},
      {"int64", TzvVariant(int64_t(-1)), "02 ff"},
      {"single", TzvVariant(1.0f), "0f 00 00 80 3f"},
      {"double", TzvVariant(1.0), "05 00 00 00 00 00 00 00 80 ff 3f"},
      {"currency", TzvVariant::Currency(15000), "10 98 3a 00 00 00 00 00 00"},
      {"date", TzvVariant::Date(2.0), "11 00 00 00 00 00 00 00 40"},
      {"true", TzvVariant(true), "09"},
      {"false", TzvVariant(false), "08"},
      {"text", TzvVariant(u"ab"), "06 02 61 62"},
      {"8-bit text", TzvVariant::AnsiString("\x80"), "12 01 00 00 00 ac 20"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WrittenHex([&](TzvWriter& w) { w.WriteVariant(c.value); }), c.hex) << c.name;

  // A byte array inside a variant has no written form here and is refused with a write error.
  EXPECT_EQ(MessageOf<EWriteError>([] { Written([](TzvWriter& w) { w.WriteVariant(TzvVariant(TzvBytes{1})); }); }),
            u"Stream write error");
}

TEST(WriterVariant, PackedDecimalIsWrittenAsItsText) {
  // The routines are shared by all variants, so the previous set is kept and put back before the
  // result is checked.
  const TzvVariantBcdRoutines saved = zvGetVariantBcdRoutines();
  TzvVariantBcdRoutines fake;
  // Ignores its argument, so the bytes passed in below need not form a real decimal; 31 2e 35 is
  // the text 1.5.
  fake.ToText = [](const TzvBytes&) { return TzvString(u"1.5"); };
  zvSetVariantBcdRoutines(fake);
  const std::string hex = WrittenHex([](TzvWriter& w) { w.WriteVariant(TzvVariant::FmtBcd({1, 2})); });
  zvSetVariantBcdRoutines(saved);
  EXPECT_EQ(hex, "06 03 31 2e 35");
}

// ---------------------------------------------------------------------------------------------------------------
// Reader

TEST(ReaderValues, ReadsBackWhatTheWriterWrote) {
  const TzvGuid g = zvStringToGuid(u"{00112233-4455-6677-8899-AABBCCDDEEFF}");
  // The stream carries tags but no names, so the reads below have to follow exactly the order of
  // these writes.
  TzvBytesStream s(Written([&](TzvWriter& w) {
    w.WriteInteger(-129);
    w.WriteInteger(int64_t(1) << 40);
    w.WriteInteger(int64_t(7));
    w.WriteBoolean(true);
    w.WriteFloat(2.5L);
    w.WriteSingle(0.25f);
    w.WriteDouble(-3.5);
    w.WriteCurrency(-15000);
    w.WriteDate(45000.5);
    w.WriteString(u"a\u00E9\u65E5");
    w.WriteString(TzvString(300, u'x'));
    w.WriteAnsiString("\x80");
    w.WriteIdent(u"Name");
    w.WriteIdent(u"nil");
    w.WriteBytes({1, 2, 3});
    w.WriteStrings(*Lines({u"one", u"\u00E9"}));
    w.WriteAnsiChar('\xE9');
    w.WriteString(u"\u00E9");
    w.WriteGuid(g);
  }));
  TzvReader r(s);
  EXPECT_EQ(r.ReadInteger(), -129);
  EXPECT_EQ(r.ReadInt64(), int64_t(1) << 40);
  EXPECT_EQ(r.ReadInt64(), 7);
  EXPECT_TRUE(r.ReadBoolean());
  EXPECT_EQ(r.ReadFloat(), 2.5L);
  EXPECT_EQ(r.ReadSingle(), 0.25f);
  EXPECT_EQ(r.ReadDouble(), -3.5);
  EXPECT_EQ(r.ReadCurrency(), -15000);
  EXPECT_EQ(r.ReadDate(), 45000.5);
  EXPECT_EQ(r.ReadString(), TzvString(u"a\u00E9\u65E5"));
  EXPECT_EQ(r.ReadString(), TzvString(300, u'x'));
  // 8-bit strings are read as Windows-1252.
  EXPECT_EQ(r.ReadString(), TzvString(u"\u20AC"));
  EXPECT_EQ(r.ReadIdent(), u"Name");
  EXPECT_EQ(r.ReadIdent(), u"nil");
  EXPECT_EQ(r.ReadBytes(), (TzvBytes{1, 2, 3}));
  // The list starts with a line of its own, and a count of 2 afterwards shows that ReadStrings
  // replaces the content.
  auto lines = Lines({u"old"});
  r.ReadStrings(*lines);
  ASSERT_EQ(lines->Count(), 2);
  EXPECT_EQ(lines->Get(0), u"one");
  EXPECT_EQ(lines->Get(1), u"\u00E9");
  EXPECT_EQ(lines->UpdateCount(), 0);
  // One character is accepted in either form: first the 8-bit string from WriteAnsiChar, then the
  // wide string that WriteString chose for the same letter.
  EXPECT_EQ(r.ReadAnsiChar(), 0xE9);
  EXPECT_EQ(r.ReadAnsiChar(), 0xE9);
  EXPECT_EQ(r.ReadGuid(), g);
  EXPECT_EQ(MessageOf<EReadError>([&] { r.ReadValue(); }), u"Stream read error");
}

TEST(ReaderValues, NumberReadsAcceptOnlyTheirTags) {
  // Integer reads take exactly vaInt8/16/32, the 64-bit read also vaInt64; floating reads take integers too.
  const struct {
    // The row starting with 05 holds exactly 5.0 in the ten-byte form. Integer reads refuse it all
    // the same, because the tag decides and not the value.
    std::string hex;
    bool int32, int64;
  } cases[] = {
      {"02 05", true, true},
      {"03 05 00", true, true},
      {"04 05 00 00 00", true, true},
      {"13 05 00 00 00 00 00 00 00", false, true},
      {"05 00 00 00 00 00 00 00 a0 01 40", false, false},
      {"06 01 35", false, false},
      {"09", false, false},
      {"00", false, false},
  };
  for (const auto& c : cases) {
    TzvBytesStream a(FromHex(c.hex));
    TzvReader ra(a);
    if (c.int32)
      EXPECT_EQ(ra.ReadInteger(), 5) << c.hex;
    else
      EXPECT_EQ(MessageOf<EReadError>([&] { ra.ReadInteger(); }), u"Invalid property value") << c.hex;
    // The second read gets a stream of its own, since the first has already consumed the tag.
    TzvBytesStream b(FromHex(c.hex));
    TzvReader rb(b);
    if (c.int64)
      EXPECT_EQ(rb.ReadInt64(), 5) << c.hex;
    else
      EXPECT_THROW(rb.ReadInt64(), EReadError) << c.hex;
  }
  // Integers of one, two, four and again one byte, one for each floating read. ReadCurrency scales
  // its result, so 5 becomes 50000.
  TzvBytesStream f(FromHex("02 05 03 05 00 04 05 00 00 00 02 05"));
  TzvReader rf(f);
  EXPECT_EQ(rf.ReadFloat(), 5.0L);
  EXPECT_EQ(rf.ReadDouble(), 5.0);
  EXPECT_EQ(rf.ReadCurrency(), 50000);
  EXPECT_EQ(rf.ReadSingle(), 5.0f);
}

TEST(ReaderValues, MalformedInputRaisesReadErrors) {
  // A wrong tag or an impossible length gives "Invalid property value", and data that runs out
  // gives "Stream read error". An unknown tag is the split case: SkipValue reports the former,
  // ReadVariant the latter.
  const struct {
    const char* name;
    std::string hex;
    std::function<void(TzvReader&)> read;
    const char16_t* message;
  } cases[] = {
      {"empty stream", "", [](TzvReader& r) { r.ReadValue(); }, u"Stream read error"},
      {"truncated int32", "04 01 02", [](TzvReader& r) { r.ReadInteger(); }, u"Stream read error"},
      {"guid of 15", "0a 0f 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", [](TzvReader& r) { r.ReadGuid(); },
       u"Invalid property value"},
      {"binary of wrong size", "0a 02 00 00 00 01 02",
       [](TzvReader& r) {
         // The caller asks for 3 bytes but 2 are stored; the sizes must agree exactly, so the
         // buffer is not filled in part.
         uint8_t b[3];
         r.ReadBinary(b, 3);
       },
       u"Invalid property value"},
      {"bytes on a string", "06 00", [](TzvReader& r) { r.ReadBytes(); }, u"Invalid property value"},
      {"boolean on an integer", "02 01", [](TzvReader& r) { r.ReadBoolean(); }, u"Invalid property value"},
      {"string on an ident", "07 01 41", [](TzvReader& r) { r.ReadString(); }, u"Invalid property value"},
      {"ident on a string", "06 01 41", [](TzvReader& r) { r.ReadIdent(); }, u"Invalid property value"},
      {"two characters", "06 02 41 42", [](TzvReader& r) { r.ReadAnsiChar(); }, u"Invalid property value"},
      {"list without begin", "02 01", [](TzvReader& r) { r.ReadListBegin(); }, u"Invalid property value"},
      {"negative length", "0c ff ff ff ff", [](TzvReader& r) { r.ReadString(); }, u"Invalid property value"},
      // A huge length is refused before anything is allocated for it.
      {"huge string length", "0c ff ff ff 7f 41 42", [](TzvReader& r) { r.ReadString(); }, u"Stream read error"},
      {"huge wide length", "12 ff ff ff 3f 41 00", [](TzvReader& r) { r.ReadString(); }, u"Stream read error"},
      {"huge bytes length", "0a ff ff ff 7f 01", [](TzvReader& r) { r.ReadBytes(); }, u"Stream read error"},
      {"unknown tag", "63", [](TzvReader& r) { r.SkipValue(); }, u"Invalid property value"},
      {"variant of unknown tag", "63", [](TzvReader& r) { r.ReadVariant(); }, u"Stream read error"},
      {"unterminated list", "01 02 01", [](TzvReader& r) { r.SkipValue(); }, u"Stream read error"},
  };
  for (const auto& c : cases) {
    TzvBytesStream s(c.hex.empty() ? TzvBytes{} : FromHex(c.hex));
    TzvReader r(s);
    EXPECT_EQ(MessageOf<EReadError>([&] { c.read(r); }), c.message) << c.name;
  }
}

// Nested values: skipping follows lists and collections down to zvReaderMaxNesting levels; deeper data (for
// example a megabyte of list tags from a client) is a read error, not a stack overflow.
TEST(ReaderValues, SkippingNestedValuesIsBounded) {
  // One opening tag per level followed by as many end markers, so depth 2 is 01 01 00 00.
  auto lists = [](size_t aDepth) {
    TzvBytes b(aDepth, 0x01);
    b.insert(b.end(), aDepth, 0x00);
    return b;
  };
  // A collection whose only item has one property "A" holding the next collection.
  auto collections = [](size_t aDepth) {
    // Every level adds four opening bytes: the collection tag, the start of its item, the name
    // length 1 and the name A. Depth 2 therefore takes 8 + 1 + 4 = 13 bytes.
    TzvBytes b;
    for (size_t i = 0; i < aDepth; ++i)
      b.insert(b.end(), {0x0E, 0x01, 0x01, 'A'});
    b.push_back(0x08); // the innermost property's value: False
    for (size_t i = 0; i < aDepth; ++i)
      b.insert(b.end(), {0x00, 0x00}); // end of the item's properties, end of the collection
    return b;
  };
  // Testing at the limit and one above it fixes the boundary itself, for lists and for
  // collections.
  const size_t limit = zvReaderMaxNesting;
  struct {
    const char* What;
    TzvBytes Data;
    bool Fits;
  } cases[] = {
      {"lists at the limit", lists(limit), true},
      {"lists one deeper", lists(limit + 1), false},
      {"collections at the limit", collections(limit), true},
      {"collections one deeper", collections(limit + 1), false},
      {"a megabyte of list tags", TzvBytes(1 << 20, 0x01), false},
  };
  for (const auto& c : cases) {
    TzvBytesStream s(c.Data);
    TzvReader r(s);
    if (c.Fits) {
      EXPECT_NO_THROW(r.SkipValue()) << c.What;
      // A skip that stopped early would also return quietly; ending at the data's size proves that
      // all levels were consumed.
      EXPECT_EQ(r.Position(), static_cast<int64_t>(c.Data.size())) << c.What;
    } else {
      EXPECT_EQ(MessageOf<EReadError>([&] { r.SkipValue(); }), u"Stream read error") << c.What;
    }
    // A failed skip leaves the nesting balanced for the next read.
    EXPECT_EQ(r.Nesting(), 0) << c.What;
  }
}

TEST(ReaderValues, ReadStringsClosesItsUpdateBracketOnFailure) {
  // A list with the string "a" and then an integer where a string is due. The read fails halfway,
  // after the update bracket was opened, and the bracket must be closed on that path too.
  TzvBytesStream s(FromHex("01 06 01 61 02 05"));
  TzvReader r(s);
  auto lines = Lines({u"old"});
  EXPECT_THROW(r.ReadStrings(*lines), EReadError);
  EXPECT_EQ(lines->UpdateCount(), 0);
}

TEST(ReaderValues, SkipValueSkipsEveryKind) {
  TzvBytesStream s(Written([](TzvWriter& w) {
    w.WriteListBegin();
    w.WriteInteger(int64_t(1) << 40);
    w.WriteFloat(1.0L);
    w.WriteString(u"\u65E5");
    w.WriteString(u"a\u00E9");
    w.WriteAnsiString(TzvAnsiString(300, 'a'));
    w.WriteIdent(u"X");
    w.WriteBytes({1, 2});
    w.WriteCurrency(1);
    w.WriteListEnd();
    // Serves as a landmark behind the list: if the length of any kind were misjudged, this integer
    // would not be found.
    w.WriteInteger(42);
  }));
  TzvReader r(s);
  r.SkipValue();
  EXPECT_EQ(r.ReadInteger(), 42);
}

TEST(ReaderVariant, TagsBecomeTheirKinds) {
  TzvBytesStream s(Written([](TzvWriter& w) {
    w.WriteVariant(TzvVariant());
    w.WriteVariant(TzvVariant::Null());
    w.WriteVariant(TzvVariant(int32_t(-5)));
    w.WriteVariant(TzvVariant(int32_t(1000)));
    w.WriteVariant(TzvVariant(int32_t(100000)));
    w.WriteVariant(TzvVariant(int64_t(1) << 40));
    w.WriteVariant(TzvVariant(2.5));
    // WriteVariant stores a double in the ten-byte form, so the eight-byte tag has to be written
    // directly. Both must come back as a double.
    w.WriteDouble(0.5);
    w.WriteVariant(TzvVariant(0.25f));
    w.WriteVariant(TzvVariant::Currency(15000));
    w.WriteVariant(TzvVariant::Date(3.0));
    w.WriteVariant(TzvVariant(u"x\u00E9"));
    w.WriteVariant(TzvVariant(true));
  }));
  TzvReader r(s);
  // Integers return in the width they were stored in, not the one they had: -5 went in as 32 bits
  // and comes out as 8, 1000 as 16.
  const TzvVariant expected[] = {TzvVariant(),
                                 TzvVariant::Null(),
                                 TzvVariant(int8_t(-5)),
                                 TzvVariant(int16_t(1000)),
                                 TzvVariant(int32_t(100000)),
                                 TzvVariant(int64_t(1) << 40),
                                 TzvVariant(2.5),
                                 TzvVariant(0.5),
                                 TzvVariant(0.25f),
                                 TzvVariant::Currency(15000),
                                 TzvVariant::Date(3.0),
                                 TzvVariant(u"x\u00E9"),
                                 TzvVariant(true)};
  for (const auto& e : expected) {
    const TzvVariant v = r.ReadVariant();
    // The kind is checked beside the value, because the narrowing of integers is part of what is
    // expected here.
    EXPECT_EQ(v.VarType(), e.VarType());
    EXPECT_TRUE(v == e) << e.VarType();
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Buffering

TEST(ReaderBuffering, FlushPutsTheStreamAtTheLogicalPosition) {
  TzvMemoryStream m;
  {
    TzvWriter w(m);
    w.WriteInteger(1);
    EXPECT_EQ(m.Size(), 0); // still buffered
    EXPECT_EQ(w.Position(), 2);
    w.WriteInteger(300);
    w.WriteString(u"tail");
  } // the destructor flushes
  // Two bytes for 1, three for 300, and six for the text: tag, length and four characters.
  ASSERT_EQ(m.Size(), 2 + 3 + 6);
  m.SetPosition(0);
  {
    TzvReader r(m);
    EXPECT_EQ(r.ReadInteger(), 1);
    EXPECT_EQ(m.Position(), 11); // read ahead
    EXPECT_EQ(r.Position(), 2);
    // The reader had taken all 11 bytes but used only 2. Flushing hands the other 9 back, so the
    // stream can be read directly from there.
    r.FlushBuffer();
    EXPECT_EQ(m.Position(), 2);
    uint8_t raw[3];
    m.ReadBuffer(raw, 3);
    EXPECT_EQ(Hex(TzvBytes(raw, raw + 3)), "03 2c 01");
    // After the direct read the stream stands at 5. The reader holds nothing buffered and goes on
    // from that place, behind the raw bytes.
    EXPECT_EQ(r.ReadString(), u"tail");
  }
  m.SetPosition(0);
  {
    TzvReader r(m);
    r.ReadInteger();
  } // the destructor gives the read-ahead back as well
  EXPECT_EQ(m.Position(), 2);
}

TEST(ReaderBuffering, ValuesCrossingBlockBoundariesRoundTrip) {
  // Many small values, large binaries and strings straddle the 4096-byte blocks on both sides.
  TzvBytes big(10000);
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<uint8_t>(i * 31);
  TzvMemoryStream m;
  {
    TzvWriter w(m);
    for (int i = 0; i < 3000; ++i) {
      // The factor makes the encoded width change along the way: one byte for 0, two from 1000 and
      // four from 33000, so the values keep shifting against the blocks.
      w.WriteInteger(i * 1000);
      if (i % 500 == 0) w.WriteBytes(big);
      if (i % 7 == 0) w.WriteString(TzvString(static_cast<size_t>(i % 300), u'\u00E9'));
    }
    w.FlushBuffer();
  }
  m.SetPosition(0);
  TzvReader r(m);
  for (int i = 0; i < 3000; ++i) {
    // Stops at the first mismatch, since once the reader is out of step every later value would
    // fail too.
    ASSERT_EQ(r.ReadInteger(), i * 1000);
    if (i % 500 == 0) {
      ASSERT_EQ(r.ReadBytes(), big);
    }
    if (i % 7 == 0) {
      ASSERT_EQ(r.ReadString(), TzvString(static_cast<size_t>(i % 300), u'\u00E9'));
    }
  }
  r.FlushBuffer();
  // With the read-ahead handed back, the position equals the size only if the reads consumed
  // everything that was written.
  EXPECT_EQ(m.Position(), m.Size());
}

TEST(WriterBuffering, ShortWriteOfTheStreamRaisesOnFlush) {
  uint8_t buf[4];
  TzvStaticMemoryStream s(buf, 4);
  TzvWriter w(s);
  // Tag, length and six characters make 8 bytes for a stream that holds 4. The call itself
  // succeeds because the bytes only go into the buffer; the shortage shows at the flush.
  w.WriteString(u"abcdef");
  EXPECT_EQ(MessageOf<EWriteError>([&] { w.FlushBuffer(); }), u"Stream write error");
}

// The server directory: its byte layout, adding, removing, verifying against a liveness test, the broadcast
// replies, and the shared files under their robust lock (re-entrant, timed, taken over from a killed holder).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "zvllEndian.h"
#include "zvtmSharedMemoryTransport.h"
#include "platform/zvplSharedMemoryPeerProcess.h"

namespace {

// Drives the server directory on two footings. The image tests hand it a zeroed buffer they own
// plus a set of live names, so they can read and damage raw entries; the file tests open real
// shared files in a temporary folder and compete for their lock. Listing the names is not a pure
// read: it also clears entries that fail verification, so raw bytes of a doomed entry have to be
// checked before any listing. Dictionaries are held in a smart pointer that releases them through
// Free instead of delete.
struct TzvtmdtFree {
  void operator()(TzvObject* aObject) const { aObject->Free(); }
};
using TzvtmdtPtr = std::unique_ptr<TzvSharedMemoryDictionary, TzvtmdtFree>;

// Ids built here differ only in D1, so two of them are equal exactly when their arguments are.
TzvGuid zvtmdtGuid(uint32_t aD1) {
  TzvGuid g;
  g.D1 = aD1;
  g.D2 = 0x2233;
  g.D3 = 0x4455;
  for (int i = 0; i < 8; ++i)
    g.D4[i] = uint8_t(0xA0 + i);
  return g;
}

// The vectors run in parallel: index i in each belongs to the same reply.
class TzvtmdtCollector : public TzvInterfacedObject, public IzvBroadcastReplyHandler {
public:
  void BroadcastReply(IzvBroadcastReply* aReply) override {
    Names.push_back(aReply->GetServerName());
    Ports.push_back(aReply->GetServerPort());
    IDs.push_back(aReply->GetServerID());
    Versions.push_back(aReply->GetServerVersion());
  }
  std::vector<TzvString> Names;
  std::vector<int32_t> Ports;
  std::vector<TzvGuid> IDs;
  std::vector<int32_t> Versions;
};

class TzvSharedMemoryDictionaryImageTest : public ::testing::Test {
protected:
  // The dictionary works directly on Image's storage, so Image must not be resized. Image is
  // declared before Dict and therefore outlives it. The lambda looks at Live on every call, so a
  // test can let a server die simply by erasing its name.
  TzvSharedMemoryDictionaryImageTest()
      : Image(zvSharedMemoryDictionarySize, 0),
        Dict(new TzvSharedMemoryDictionary(Image.data(), 5020, [this](const TzvString& aName) {
          return Live.count(zvStringToUtf8(aName)) != 0;
        })) {}
  // 71,680 bytes hold 256 entries of 280 bytes: used field at 0, name length at 4, text from 5, id
  // at 260, version at 276.
  const uint8_t* Entry(uint32_t aIndex) const { return Image.data() + aIndex * zvSharedMemoryDictionaryEntrySize; }
  std::vector<uint8_t> Image;
  std::set<std::string> Live;
  TzvtmdtPtr Dict;
};

} // namespace

TEST_F(TzvSharedMemoryDictionaryImageTest, EntriesHaveTheirByteLayout) {
  EXPECT_EQ(71680u, zvSharedMemoryDictionarySize);
  Live = {"Main"};
  Dict->Add(u"Main", zvtmdtGuid(0x11223344), 47500);
  const uint8_t* e = Entry(0);
  // A used entry starts with -1 as four 0xFF bytes, then the length byte and the text.
  const uint8_t golden[] = {0xFF, 0xFF, 0xFF, 0xFF, 4, 'M', 'a', 'i', 'n'};
  EXPECT_EQ(0, std::memcmp(golden, e, sizeof golden));
  EXPECT_EQ(0, e[9]);
  // D1, D2 and D3 are stored low byte first, D4 in its given order.
  const uint8_t id[16] = {0x44, 0x33, 0x22, 0x11, 0x33, 0x22, 0x55, 0x44, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
  EXPECT_EQ(0, std::memcmp(id, e + 260, 16));
  EXPECT_EQ(47500, zvReadInt32LE(e + 276));
  EXPECT_EQ(0, zvReadInt32LE(Entry(1))) << "the rest stays free";

  // 8-bit text of at most 255 characters.
  const TzvString longName(300, u'\u00E9');
  // The entry holds the cut name, so that is the one that has to be live, not the 300-character
  // original.
  Live.insert(zvStringToUtf8(longName.substr(0, 255)));
  Dict->Add(longName, zvtmdtGuid(2), 1);
  EXPECT_EQ(255, Entry(1)[4]);
  EXPECT_EQ(0xE9, Entry(1)[5]);
  // The 255th character lands on byte 259, the last one before the id at 260.
  EXPECT_EQ(0xE9, Entry(1)[4 + 255]);
}

TEST_F(TzvSharedMemoryDictionaryImageTest, AddRemoveAndAFullDirectory) {
  // All names added up to the limit are live, so the counts below reflect Add and Remove alone.
  for (uint32_t i = 0; i < 256; ++i)
    Live.insert("S" + std::to_string(i));
  Dict->Add(u"S0", zvtmdtGuid(1), 1);
  Dict->Add(u"S0", zvtmdtGuid(1), 2);
  TzvStringList names;
  Dict->GetServerNames(names);
  ASSERT_EQ(1, names.Count()) << "the same name and id leave one entry";
  // The second Add updated the version in place, from 1 to 2.
  EXPECT_EQ(2, zvReadInt32LE(Entry(0) + 276));
  // Remove: the name without case, and only with the same id.
  Dict->Remove(u"s0", zvtmdtGuid(9));
  names.Clear();
  Dict->GetServerNames(names);
  EXPECT_EQ(1, names.Count());
  Dict->Remove(u"s0", zvtmdtGuid(1));
  names.Clear();
  Dict->GetServerNames(names);
  EXPECT_EQ(0, names.Count());
  for (uint32_t i = 0; i < 256; ++i)
    Dict->Add(zvUtf8ToString("S" + std::to_string(i)), zvtmdtGuid(i), 1);
  try {
    // S0 to S255 fill all 256 entries, leaving no free one for this name.
    Dict->Add(u"S256", zvtmdtGuid(256), 1);
    ADD_FAILURE() << "the 257th was taken";
  } catch (const EzvSharedMemoryDictionaryException& e) {
    EXPECT_NE(TzvString::npos, e.Message().find(u"SharedMemoryDictionary is full")) << zvStringToUtf8(e.Message());
  }
}

TEST_F(TzvSharedMemoryDictionaryImageTest, VerifyClearsGoneEmptyAndDamagedEntries) {
  Live = {"A", "B", "C"};
  Dict->Add(u"A", zvtmdtGuid(1), 1);
  Dict->Add(u"B", zvtmdtGuid(2), 2);
  Dict->Add(u"C", zvtmdtGuid(3), 3);
  // B's server crashed; C's entry lost its name; a fourth entry carries a used field that is neither -1 nor 0.
  Live.erase("B");
  // Zeroes the length byte of entry 2, which makes its name empty.
  Image[2 * zvSharedMemoryDictionaryEntrySize + 4] = 0;
  zvWriteInt32LE(Image.data() + 3 * zvSharedMemoryDictionaryEntrySize, 5);
  // The name "A" is live, so only the odd used field can condemn this entry.
  Image[3 * zvSharedMemoryDictionaryEntrySize + 4] = 1;
  Image[3 * zvSharedMemoryDictionaryEntrySize + 5] = 'A';
  TzvStringList names;
  Dict->GetServerNames(names);
  ASSERT_EQ(1, names.Count());
  EXPECT_EQ(TzvString(u"A"), names.Get(0));
  // Clearing wipes all 280 bytes, not just the used field.
  for (uint32_t i : {1u, 2u, 3u})
    for (uint32_t b = 0; b < zvSharedMemoryDictionaryEntrySize; ++b)
      ASSERT_EQ(0, Entry(i)[b]) << "entry " << i << " byte " << b;
  // The freed entry is reused by the next Add.
  Live.insert("D");
  Dict->Add(u"D", zvtmdtGuid(4), 4);
  EXPECT_EQ('D', Entry(1)[5]);

  TzvRef<TzvtmdtCollector> collector = zvNew<TzvtmdtCollector>();
  Dict->CallBroadcastHandler(collector.Get());
  ASSERT_EQ(2u, collector->Names.size());
  EXPECT_EQ(TzvString(u"A"), collector->Names[0]);
  EXPECT_EQ(TzvString(u"D"), collector->Names[1]);
  // The port is the one given to the constructor; entries do not store it.
  EXPECT_EQ(5020, collector->Ports[1]);
  EXPECT_TRUE(zvtmdtGuid(4) == collector->IDs[1]);
  EXPECT_EQ(4, collector->Versions[1]);
}

class TzvSharedMemoryDictionaryFilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    Temp = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/zvtmdXXXXXX";
    // mkdtemp replaces the X's inside Temp itself, so Temp names the real folder afterwards.
    ASSERT_NE(nullptr, mkdtemp(Temp.data()));
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing.
    std::filesystem::remove_all(Temp, ec);
  }
  std::string Temp;
};

TEST_F(TzvSharedMemoryDictionaryFilesTest, TwoOpenersShareTheFilesAndTheLock) {
  TzvtmdtPtr a(new TzvSharedMemoryDictionary(nullptr, Temp, 5021));
  TzvtmdtPtr b(new TzvSharedMemoryDictionary(nullptr, Temp, 5021));
  const std::string table = zvSharedMemoryDictionaryPath(Temp, 5021, "SharedMemory");
  EXPECT_EQ(Temp + "/shm/TzvSharedMemoryDictionary_5021_SharedMemory", table);
  EXPECT_EQ(71680u, std::filesystem::file_size(table));
  EXPECT_EQ(std::filesystem::perms(0660),
            std::filesystem::status(table).permissions() & std::filesystem::perms::all);
  EXPECT_TRUE(std::filesystem::exists(zvSharedMemoryDictionaryPath(Temp, 5021, "Mutex")));
  // The same bytes: what one writes the other sees (a server without a listening socket is not alive, so the
  // listing is checked on the raw entry).
  a->Lock();
  a->Lock(); // re-entrant
  std::atomic<int32_t> failed{0};
  // The attempt needs its own thread, because the lock is re-entrant for the thread that holds it.
  std::thread other([&] {
    b->LockTimeout = 50; // the 5,000 ms limit, shortened
    try {
      b->Lock();
      b->Unlock();
    } catch (const EzvBaseException& e) {
      // Stays 0 if the lock was wrongly granted, which fails the check after the join.
      failed = e.OSError();
    }
  });
  other.join();
  EXPECT_EQ(ETIMEDOUT, failed.load()) << "held by the other thread: the lock fails after its limit with the OS error";
  a->Unlock();
  // Two Lock calls need two Unlock calls before others can enter.
  a->Unlock();
  TzvStringList names;
  a->Add(u"Gone", zvtmdtGuid(1), 1);
  // Read through b before any listing, since the listing below clears the entry.
  EXPECT_EQ(-1, zvReadInt32LE(b->Image()));
  b->GetServerNames(names);
  EXPECT_EQ(0, names.Count()) << "no server holds the rendezvous lock of \"Gone\"";
  // b's clearing shows up in a's view, so both map the same bytes.
  EXPECT_EQ(0, zvReadInt32LE(a->Image()));
}

TEST_F(TzvSharedMemoryDictionaryFilesTest, ALockHolderKilledLeavesTheLockToTheNext) {
  TzvtmdtPtr d(new TzvSharedMemoryDictionary(nullptr, Temp, 5022));
  TzvSharedMemoryPeerProcess peer;
  ASSERT_TRUE(peer.Start({"lock", zvSharedMemoryDictionaryPath(Temp, 5022, "Mutex")}));
  // Waiting for this line guarantees that the peer holds the lock before the timed attempt starts.
  ASSERT_EQ("locked", peer.Line());
  d->LockTimeout = 50;
  // A living holder is not displaced; the attempt just times out.
  EXPECT_THROW(d->Lock(), Exception);
  // The peer dies without unlocking, so the next Lock has to recover the mutex.
  peer.Kill();
  d->LockTimeout = 10000;
  d->Lock(); // owner dead: abandoned, taken
  d->Add(u"X", zvtmdtGuid(1), 1);
  d->Unlock();
}

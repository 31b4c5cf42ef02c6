// The server's data dictionary: the "DICT" stream, read-only states, validation and usable block sizes.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "zvllConst.h"
#include "zvllStreams.h"
#include "zvsdFileDescriptor.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrEncryptionEngineBase.h"
#include "zvsrServerDataDict.h"
#include "zvsrTestDoubles.h"

namespace {

// Named streams in a map; a write can be refused with a chosen code.
class TzvMapStreamEngine : public TzvBaseStreamEngine {
public:
  ZV_CLASSINFO(TzvBaseStreamEngine::TClassInfo)
  using TzvBaseStreamEngine::TzvBaseStreamEngine;
  // Passed to the class info below as the creation function, which is how CreateEngine can build
  // this engine from its registered class.
  static TzvBaseStreamEngine* Make(TzvBaseStreamDescriptor* aDescriptor, TzvBlockAccess* aDataFile,
                                   TzvBaseTransaction* aTrans) {
    return new TzvMapStreamEngine(aDescriptor, aDataFile, aTrans);
  }
  // Unnamed streams are left as empty stubs because the dictionary tests go through the named
  // ones. A caller of ReadStream would get its stream back unchanged, with no error.
  void DeleteStream(TzvBaseTransaction*, uint32_t) override {}
  void ReadStream(TzvBaseTransaction*, uint32_t, TzvStream*) override {}
  void WriteStream(TzvBaseTransaction*, uint32_t&, TzvStream*, bool, const TzvBlockSignature&) override {}
  TzvResult GetNamedStreamList(TzvBaseTransaction*, TzvStringList&) override { return 0; }
  TzvResult GetNamedStreamCount(TzvBaseTransaction*, uint32_t& aCount) override {
    aCount = static_cast<uint32_t>(Streams.size());
    return 0;
  }
  TzvResult DeleteNamedStream(TzvBaseTransaction*, const TzvString& aName) override {
    Streams.erase(aName);
    return 0;
  }
  // An unknown name returns zvrcCannotOpenFile before aStream is touched. On success the bytes go
  // in at aStream's current position and nothing is rewound here, so that is up to the caller.
  TzvResult ReadNamedStream(TzvBaseTransaction*, const TzvString& aName, TzvStream* aStream) override {
    auto it = Streams.find(aName);
    if (it == Streams.end()) return zvrcCannotOpenFile;
    aStream->WriteBuffer(it->second.data(), static_cast<int32_t>(it->second.size()));
    return 0;
  }
  TzvResult WriteNamedStream(TzvBaseTransaction*, const TzvString& aName, TzvStream* aStream) override {
    // Tested before the stream is read, so a refused write leaves both aStream and the stored
    // content as they were. A FailWrite of 0 lets writes through.
    if (FailWrite != 0) return FailWrite;
    // Stores from the current position to the end, not the whole stream: with a size of 100 and a
    // position of 20, 80 bytes are kept. They replace whatever the name held before.
    std::vector<uint8_t> bytes(static_cast<size_t>(aStream->GetSize() - aStream->Position()));
    aStream->ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    Streams[aName] = bytes;
    return 0;
  }
  std::map<TzvString, std::vector<uint8_t>> Streams;
  TzvResult FailWrite = 0;
};
ZV_DEFINE_CLASSINFO(TzvMapStreamEngine, TzvBaseStreamEngine::TClassInfo,
                    (u"TzvMapStreamEngine", &TzvBaseStreamEngine::zvClassInfo, &TzvMapStreamEngine::Make));

// A record engine class that is only ever checked, never created.
class TzvCheckedRecordEngine : public TzvBaseRecordEngine {
public:
  ZV_CLASSINFO(TzvSubEngineClassInfo)
};
// The null stands where TzvMapStreamEngine passes Make, so this class can be registered and found
// by name but offers no creation function.
ZV_DEFINE_CLASSINFO(TzvCheckedRecordEngine, TzvSubEngineClassInfo,
                    (u"TzvCheckedRecordEngine", &TzvBaseRecordEngine::zvClassInfo, nullptr));

// An indices engine whose descriptor check accepts everything.
class TzvCheckedIndicesEngine : public TzvBaseIndicesEngine {
public:
  ZV_CLASSINFO(TzvSubEngineClassInfo)
  static void Check(TzvObject*) {}
};
// Check goes in as the extra last argument. Its empty body is what lets an indices descriptor pass
// validation.
ZV_DEFINE_CLASSINFO(TzvCheckedIndicesEngine, TzvSubEngineClassInfo,
                    (u"TzvCheckedIndicesEngine", &TzvBaseIndicesEngine::zvClassInfo, nullptr,
                     &TzvCheckedIndicesEngine::Check));

TzvBaseFileHeaderAccessFactory* NoFactory(const TzvBlockSignature&, PzvBlock, TzvBaseFile*) {
  return nullptr;
}
constexpr TzvBlockSignature kReserving = {'R', 'S', 'V', '!'};
// The 100 is the space this format takes from each block, which UsableBlockSizeLessTheReserves
// subtracts. The object is registered by address, so it has to outlive the registration; TearDown
// ends that.
const TzvBaseFileHeaderAccessFactory::TzvClass gReservingFormat(&NoFactory, nullptr, 100);

// Replaces the encryption hook in the block size test. Adding the enum value makes the result
// depend on the size passed in: zvbs8k gives 32 + 1 = 33. "Huge" answers 70000, more than even a
// 64k block holds.
uint32_t ReserveByName(const TzvString& aName, bool aForServer, TzvBlockSize aSize) {
  EXPECT_FALSE(aForServer);
  return aName == u"Huge" ? 70000 : 32 + static_cast<uint32_t>(aSize);
}

class ServerDataDictTest : public ::testing::Test {
protected:
  void SetUp() override {
    zvsdRegisterDictionaryClasses();
    TzvBaseFileHeaderAccessFactory::Register(kReserving, &gReservingFormat);
    TzvBaseSubEngine::RegisterEngineClass(&TzvMapStreamEngine::zvClassInfo, u"sw5zCbqklxo");
    TzvBaseSubEngine::RegisterEngineClass(&TzvCheckedRecordEngine::zvClassInfo, u"sw5zCbqklxo");
    TzvBaseSubEngine::RegisterEngineClass(&TzvCheckedIndicesEngine::zvClassInfo, u"sw5zCbqklxo");
    // CreateEngine gets a null descriptor below, so the file behind access has to carry the engine
    // name and signature first. The name must equal the one the stream engine was registered
    // under.
    file.fiStreamEngineName = u"sw5zCbqklxo";
    file.fiHeaderSignature = zvcTestSignature;
    // The cast is unchecked: it relies on the name resolving to TzvMapStreamEngine. The fixture
    // owns the result and frees it in TearDown.
    engine = static_cast<TzvMapStreamEngine*>(
        TzvBaseStreamEngine::CreateEngine(static_cast<TzvBaseStreamDescriptor*>(nullptr), &access, nullptr));
    dict.SetHeaderSignature(zvcTestSignature);
  }
  void TearDown() override {
    engine->Free();
    // The hook is a global that the block size test sets to null and to ReserveByName. Without
    // this reset the change would carry over into later tests.
    zvEncryptionReservedSpacePerBlock = &TzvBaseEncryptionEngine::ReservedSpacePerBlock;
    TzvBaseSubEngine::UnregisterEngineClass(&TzvCheckedRecordEngine::zvClassInfo);
    TzvBaseSubEngine::UnregisterEngineClass(&TzvCheckedIndicesEngine::zvClassInfo);
    TzvBaseSubEngine::UnregisterEngineClass(&TzvMapStreamEngine::zvClassInfo);
    TzvBaseFileHeaderAccessFactory::UnRegister(&gReservingFormat);
    zvsdUnregisterDictionaryClasses();
  }

  // Declared before access, which keeps its address, so it is built first and destroyed last.
  TzvMemoryBlockFile file{nullptr, u"/data/orders.dat"};
  TzvBlockAccess access{&file, nullptr, u"orders", 1};
  TzvMapStreamEngine* engine = nullptr;
  TzvServerDataDict dict;
};

TEST_F(ServerDataDictTest, AMissingDictionaryStreamIs9992) {
  try {
    dict.ReadFromFile(engine, nullptr);
    FAIL() << "read without a stream";
  } catch (const EzvServerDataDictException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcCannotOpenFile);
    EXPECT_EQ(e.ErrorString(), u"The data dictionary is missing (" + access.fiName() + u")");
  }
  EXPECT_FALSE(dict.ReadOnly());
}

TEST_F(ServerDataDictTest, ADamagedDictionaryStreamIs9992) {
  dict.WriteToFile(engine, nullptr, 47500);
  const std::vector<uint8_t> whole = engine->Streams[u"DICT"];
  // A stream cut short, as a damaged length or chain in the file leaves it: a refusal of the table, not an
  // unexpected exception at the caller's boundary.
  for (const size_t kept : {size_t(1), whole.size() / 2, whole.size() - 1}) {
    // Each pass cuts a fresh copy of the intact bytes, so the cuts don't add up: for 200 bytes the
    // lengths are 1, 100 and 199.
    engine->Streams[u"DICT"].assign(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(kept));
    TzvServerDataDict loaded;
    try {
      loaded.ReadFromFile(engine, nullptr);
      ADD_FAILURE() << "read " << kept << " of " << whole.size() << " bytes";
    } catch (const EzvServerDataDictException& e) {
      EXPECT_EQ(e.ErrorCode(), zvrcCannotOpenFile) << kept;
      // rfind with start 0 can match only at the beginning, so this is a prefix test. The text
      // after the colon is left open, as it may differ with the place of the cut.
      EXPECT_EQ(e.ErrorString().rfind(u"The data dictionary is damaged (" + access.fiName() + u"): ", 0), 0u)
          << zvStringToUtf8(e.ErrorString());
    }
    EXPECT_FALSE(loaded.ReadOnly());
  }
  // A stored value the descriptor refuses (a grow size of 0): found as the bytes that differ between two writes.
  dict.ForceOffReadOnly();
  // The write above left the dictionary read-only, hence the switch back before this change.
  dict.FilesDescriptor()->FileDescriptor(0)->SetGrowSize(0x5A); // stored in one byte, as the 1 it replaces
  dict.WriteToFile(engine, nullptr, 47500);
  const std::vector<uint8_t> other = engine->Streams[u"DICT"];
  // The comparison below goes offset by offset, which means something only if both streams have
  // the same length.
  ASSERT_EQ(other.size(), whole.size());
  std::vector<uint8_t> refused = whole;
  size_t changed = 0;
  for (size_t i = 0; i < whole.size(); ++i)
    if (other[i] != whole[i]) {
      // Where the intact stream holds 1 and the other 0x5A, the copy gets 0, the value to be
      // refused. The rest stays as written, so the stream keeps its full length.
      refused[i] = 0;
      ++changed;
    }
  // Had no byte differed, the copy would equal the intact stream and the test would prove nothing
  // about refused values.
  ASSERT_GT(changed, 0u);
  engine->Streams[u"DICT"] = refused;
  TzvServerDataDict loaded;
  try {
    loaded.ReadFromFile(engine, nullptr);
    ADD_FAILURE() << "read a grow size of 0";
  } catch (const EzvServerDataDictException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcCannotOpenFile);
  }
  EXPECT_FALSE(loaded.ReadOnly());
}

TEST_F(ServerDataDictTest, WrittenAndReadBackEndsReadOnlyWithTheFilesSignature) {
  dict.WriteToFile(engine, nullptr, 47500);
  EXPECT_TRUE(dict.ReadOnly());
  EXPECT_EQ(dict.BaseName(), u"orders");
  ASSERT_EQ(engine->Streams.count(u"DICT"), 1u);

  TzvServerDataDict loaded;
  loaded.ReadFromFile(engine, nullptr);
  EXPECT_TRUE(loaded.ReadOnly());
  // No signature was ever set on this dictionary, so the value must have come with the read.
  EXPECT_EQ(loaded.HeaderSignature(), zvcTestSignature);
  EXPECT_EQ(loaded.Guid(), dict.Guid());
  EXPECT_THROW(loaded.AddBlobDescriptor(), EzvDataDictionaryException);
  // The engine's own way to change it, and back.
  const int32_t id = loaded.CurrentID();
  loaded.ForceOffReadOnly();
  EXPECT_FALSE(loaded.ReadOnly());
  loaded.IncID();
  EXPECT_EQ(loaded.CurrentID(), id + 1);
  loaded.RestoreID(id);
  EXPECT_EQ(loaded.CurrentID(), id);
  loaded.ForceOnReadOnly();
  EXPECT_TRUE(loaded.ReadOnly());
}

TEST_F(ServerDataDictTest, UnregisteredEnginesFailReadsAndWrites) {
  dict.RecordDescriptor()->SetRecordEngine(u"Gone");
  try {
    dict.WriteToFile(engine, nullptr, 47500);
    FAIL() << "written with an unknown record engine";
  } catch (const EzvBaseRecordEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcSubEngineNotSupported);
  }
  // The engine check comes before the stream is written: a failed write stores nothing and leaves
  // the dictionary open to changes.
  EXPECT_TRUE(engine->Streams.empty());
  EXPECT_FALSE(dict.ReadOnly());

  // A stored dictionary that names an engine this server does not have: 15503, left writable.
  TzvBaseSubEngine::RegisterEngineClass(&TzvCheckedRecordEngine::zvClassInfo, u"Gone");
  // With the class registered as "Gone" the write passes its check and the stream records that
  // name. The next line takes the name away again before the read.
  dict.WriteToFile(engine, nullptr, 47500);
  TzvBaseSubEngine::UnregisterEngineClass(&TzvCheckedRecordEngine::zvClassInfo);
  // Puts the class back under the fixture's name, so the read fails over the name "Gone" and not
  // because the class is unregistered.
  TzvBaseSubEngine::RegisterEngineClass(&TzvCheckedRecordEngine::zvClassInfo, u"sw5zCbqklxo");
  TzvServerDataDict loaded;
  try {
    loaded.ReadFromFile(engine, nullptr);
    FAIL() << "read with an unknown record engine";
  } catch (const EzvBaseRecordEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcSubEngineNotSupported);
    EXPECT_EQ(e.ErrorString(), u"Unknown Record engine: \"Gone\"");
  }
  EXPECT_FALSE(loaded.ReadOnly());
}

TEST_F(ServerDataDictTest, ARefusedStreamWriteRaisesItsCode) {
  engine->FailWrite = zvrcTableFull;
  try {
    dict.WriteToFile(engine, nullptr, 47500);
    FAIL() << "a refused write passed";
  } catch (const EzvServerDataDictException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcTableFull);
  }
  // The dictionary turns read-only after a successful write, so after a refused one it can still
  // be changed and written again.
  EXPECT_FALSE(dict.ReadOnly());
}

TEST_F(ServerDataDictTest, UsableBlockSizeLessTheReserves) {
  // The baseline: with the test signature and no encryption engine set, the server dictionary must
  // take off nothing beyond what the plain one does.
  TzvDataDictionary plain;
  for (auto size : {TzvBlockSizeAll::zvbs4k, TzvBlockSizeAll::zvbs64k})
    EXPECT_EQ(dict.UsableBlockSize(size), plain.UsableBlockSize(size));
  dict.SetHeaderSignature(kReserving);
  EXPECT_EQ(dict.UsableBlockSize(TzvBlockSizeAll::zvbs4k), 4096u - 100u);
  // An engine the registry does not know, or any engine without a registry, is unknown.
  dict.SetEncryptionEngine(u"Blowfish");
  try {
    dict.UsableBlockSize(TzvBlockSizeAll::zvbs4k);
    ADD_FAILURE() << "an unregistered encryption engine was accepted";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcSubEngineNotSupported);
  }
  zvEncryptionReservedSpacePerBlock = nullptr;
  EXPECT_THROW(dict.UsableBlockSize(TzvBlockSizeAll::zvbs4k), EzvServerDataDictException);
  zvEncryptionReservedSpacePerBlock = &ReserveByName;
  // Both reserves add up: 8192 - 33 for encryption - 100 for the header format = 8059.
  EXPECT_EQ(dict.UsableBlockSize(TzvBlockSizeAll::zvbs8k), 8192u - 33u - 100u);
  dict.SetEncryptionEngine(u"Huge");
  // 65536 - 70000 is below zero. It must raise, since an unsigned result would wrap to a huge
  // usable size.
  EXPECT_THROW(dict.UsableBlockSize(TzvBlockSizeAll::zvbs64k), EIntOverflow);
}

TEST_F(ServerDataDictTest, SameClassOnlyWhenTheServerDictionaryAsksAndNewGuids) {
  TzvDataDictionary plain;
  EXPECT_TRUE(dict.IsSameClass(&plain));
  // The comparison is deliberately one-sided: a server dictionary accepts a plain one, but not the
  // other way round, so callers can't swap the operands.
  EXPECT_FALSE(plain.IsSameClass(&dict));
  TzvServerDataDict other;
  EXPECT_TRUE(dict.IsSameClass(&other));
  EXPECT_FALSE(dict.IsSameClass(nullptr));

  const TzvGuid before = dict.Guid();
  dict.RecreateGuid();
  const TzvGuid first = dict.Guid();
  dict.RecreateGuid();
  // Each GUID is compared with the one just before it, so a second call that returned the first
  // result again would be caught.
  EXPECT_NE(first, before);
  EXPECT_NE(dict.Guid(), first);
}

} // namespace

// The recover task on a table with a BLOB field whose BLOB blocks were overwritten on disk: the record whose BLOB
// cannot be read lands in "<name>_Failed" with that field NULL and its other fields intact; the records with readable
// BLOBs reach "<name>_Recovered" whole.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "zvStorageRoad.h"
#include "zvsrRestructureFixture.h"
#include "zvsrServerFolder.h"

namespace {

// Incompressible bytes, different for every seed.
std::string zvRcbBytes(uint32_t aSeed, size_t aCount) {
  std::mt19937 random(aSeed);
  std::string bytes(aCount, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

std::string zvRcbText(const TzvVariant& aValue) {
  return aValue.IsNull() ? "NULL" : zvStringToUtf8(aValue.ToString());
}

class RecoverBlobs : public TzvRestructureFixture {
protected:
  // The recover task's maker and the task thread are registered by the process start.
  static void SetUpTestSuite() { zvRoadProcessStart(); }
  // An internal cursor (it reads BLOBs by their bare numbers), kept by the fixture.
  TzvServerTableCursor* Open(const TzvString& aName) {
    TzvServerBaseTable* table = nullptr;
    bool readOnly = false;
    EXPECT_EQ(Database->sdGetTable(table, aName, u"", false, readOnly, false, false), 0) << zvStringToUtf8(aName);
    if (table == nullptr) return nullptr;
    auto* c = zvCreateServerObject<TzvServerTableCursor>(Database, table, zvcRsTimeout, TzvOpenMode::omReadOnly,
                                                         TzvShareMode::smShared, TzvString(), -1, false, true);
    Cursors.push_back(c);
    return c;
  }
  TzvTaskStatus Recover(const TzvString& aName) {
    TzvAbstractTaskInfo* task = nullptr;
    EXPECT_EQ(0, Database->TableRecover(aName, u"", task)) << zvStringToUtf8(LastMessage());
    TzvTaskStatus status{};
    if (task == nullptr) return status;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < until) {
      EXPECT_EQ(0, task->GetStatus(done, status));
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(done);
    task->Free();
    return status;
  }
};

} // namespace

TEST_F(RecoverBlobs, ARecordWithAnUnreadableBlobLandsInFailedWithThatFieldNull) {
  using F = TzvFieldType;
  TzvServerTableCursor* b = Build(u"B", {{u"ID", F::zvtInt32}, {u"Note", F::zvtShortString, 20}, {u"Data", F::zvtBlob}});
  ASSERT_NE(b, nullptr);
  TzvServerRootTable* root = b->Table()->Root();
  const uint32_t blockSize = root->MainFile()->PhysicalBlockSize();
  // Record 2's BLOB spans several blocks, so one of them holds nothing but its bytes.
  const std::string small1 = zvRcbBytes(1, 300), big2 = zvRcbBytes(2, size_t(blockSize) * 4), small3 = zvRcbBytes(3, 300);
  Insert(b, {TzvRsValue::Of(TzvVariant(int32_t(1))), TzvRsValue::Of(TzvVariant(TzvString(u"one"))),
             TzvRsValue::Bytes(small1)});
  Insert(b, {TzvRsValue::Of(TzvVariant(int32_t(2))), TzvRsValue::Of(TzvVariant(TzvString(u"two"))),
             TzvRsValue::Bytes(big2)});
  Insert(b, {TzvRsValue::Of(TzvVariant(int32_t(3))), TzvRsValue::Of(TzvVariant(TzvString(u"three"))),
             TzvRsValue::Bytes(small3)});
  // Closed, so that the recovery reads the blocks from disk.
  b->Free();
  Cursors.clear();
  ASSERT_TRUE(Database->Folder()->sfTryCloseTable(root, true, false));
  // The block holding the middle of record 2's BLOB, overwritten.
  bool damaged = false;
  const std::string probe = big2.substr(size_t(blockSize) * 2, 32);
  for (const auto& entry : std::filesystem::directory_iterator(Folder.Path())) {
    if (entry.path().filename().string().rfind("B.", 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const size_t at = content.find(probe);
    if (at == std::string::npos) continue;
    std::fstream f(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(at / blockSize) * blockSize);
    const std::string junk(blockSize, '\x3C');
    f.write(junk.data(), std::streamsize(junk.size()));
    damaged = f.good();
  }
  ASSERT_TRUE(damaged) << "record 2's BLOB was not found on disk";

  const TzvTaskStatus status = Recover(u"B");
  EXPECT_EQ(0u, status.tsErrorCode) << zvStringToUtf8(status.tsErrorMessage);
  EXPECT_EQ(status.tsTotalRecs, status.tsRecsRead);
  // The file layer reads the overwritten block too: only its content is lost.
  EXPECT_EQ(status.tsRecsRead, status.tsRecsWritten);

  TzvServerTableCursor* recovered = Open(u"B_Recovered");
  TzvServerTableCursor* failed = Open(u"B_Failed");
  ASSERT_TRUE(recovered != nullptr && failed != nullptr);
  const auto good = Records(recovered);
  ASSERT_EQ(2u, good.size());
  EXPECT_EQ("1", zvRcbText(ValueOf(recovered, good[0], 0)));
  EXPECT_EQ(small1, BlobOf(recovered, good[0], 2));
  EXPECT_EQ("3", zvRcbText(ValueOf(recovered, good[1], 0)));
  EXPECT_EQ(small3, BlobOf(recovered, good[1], 2));
  const auto bad = Records(failed);
  ASSERT_EQ(1u, bad.size());
  EXPECT_EQ("2", zvRcbText(ValueOf(failed, bad[0], 0)));
  EXPECT_EQ("two", zvRcbText(ValueOf(failed, bad[0], 1)));
  EXPECT_EQ("<NULL>", BlobOf(failed, bad[0], 2));
}

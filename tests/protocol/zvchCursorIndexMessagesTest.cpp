// The index switch and index ID (881, 882, 888, 889, 894), the key search (883, 890, 2170), key comparison (887),
// the record batch for keys (893, 2173) and the record and key filters (772, 865-869, 871-877), served through the
// loopback transport by a real engine session on a table with a unique index on ID.
#include <gtest/gtest.h>

#include <vector>

#include "zvStorageRoad.h"
#include "zvchCursorMessagesFixture.h"
#include "zvsdBatchStream.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFilterEngineExpression.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsrServerDataDict.h"

class zvchCursorIndexMessagesTest : public TzvCursorMessagesFixture {
protected:
  // The typed reply's first Integer.
  static int32_t TypedInteger(const std::vector<uint8_t>& aData) {
    TzvWireTypedReader reader(aData);
    return reader.R().ReadInteger();
  }
  // The ID of the first record (773 with a record size): -1 when none.
  int64_t FirstID() {
    const TzvProtocolReply r =
        Send(zvWireCursorSetToBeginEnd2(zvnmCursorSetToBegin2, CursorID, static_cast<uint16_t>(RecordLength)));
    const std::vector<TzvWireReplyPart> parts = Parts(r);
    if (parts.size() < 2 || parts.back().Result != 0) return -1;
    return IdOf(parts.back().Data);
  }
  std::vector<uint8_t> AtLeast30() const {
    return zvWireExpressionFilter(zvWireCompareExpression(zvcanGE, 1, "ID", 30));
  }
};

TEST_F(zvchCursorIndexMessagesTest, IndexSwitchAnswersTheNewIndexIDUnderTheRightID) {
  // 881 to no index (record order) and back by name; 882 answers what the switch answered.
  TzvProtocolReply r = Send(zvWireCursorSwitchToIndex(CursorID, "", -1, false));
  ASSERT_EQ(0u, r.Code);
  ASSERT_EQ(4u, r.Data.size());
  const int32_t recordOrder = static_cast<int32_t>(zvReadUInt32LE(r.Data.data()));
  r = Send(zvWireCursorOnly(zvnmCursorGetIndexID, CursorID));
  ASSERT_EQ(4u, r.Data.size());
  EXPECT_EQ(recordOrder, static_cast<int32_t>(zvReadUInt32LE(r.Data.data())));
  r = Send(zvWireCursorSwitchToIndex(CursorID, "ById", -1, false));
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(1u, zvReadUInt32LE(r.Data.data()));

  // The typed forms: 888 with a Boolean, 889 with the enumeration (porTry keeps the position when it can).
  ASSERT_EQ(0, Cursor->SetToBegin());
  ASSERT_EQ(0, Cursor->RecordGetNext(TzvLockType::zvltNoLock, nullptr));
  r = Send(zvWireCursorSwitchToIndexTyped(zvnmCursorSwitchToIndex4, CursorID, u"", -1, 2));
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(zvnmCursorSwitchToIndex4, r.MsgID);
  EXPECT_EQ(recordOrder, TypedInteger(r.Data));
  r = Send(zvWireCursorSwitchToIndexTyped(zvnmCursorSwitchToIndex3, CursorID, u"ById", -1, 1));
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(zvnmCursorSwitchToIndex3, r.MsgID);
  EXPECT_EQ(1, TypedInteger(r.Data));
  // An index that does not exist: the failure without the ID.
  r = Send(zvWireCursorSwitchToIndexTyped(zvnmCursorSwitchToIndex4, CursorID, u"Missing", -1, 0));
  EXPECT_NE(0u, r.Code);
  EXPECT_TRUE(r.Data.empty());
  // A value outside the enumeration is refused before the engine.
  EXPECT_EQ(9986u, Send(zvWireCursorSwitchToIndexTyped(zvnmCursorSwitchToIndex4, CursorID, u"", -1, 3)).Code);

  // 894 with a bookmark of another index fails with 10021 before switching: the index stays.
  const std::vector<uint8_t> byIdBookmark = BookmarkOf(20);
  ASSERT_EQ(0, Cursor->SwitchToIndex(u"", -1, TzvPosnOnRec::porFalse));
  r = Send(zvWireCursorSwitchToIndexTyped(zvnmCursorSwitchToIndex5, CursorID, u"ById", -1, 0, byIdBookmark));
  EXPECT_EQ(10021u, r.Code);
  EXPECT_EQ(zvnmCursorSwitchToIndex5, r.MsgID);
  int32_t indexID = 0;
  ASSERT_EQ(0, Cursor->GetIndexID(indexID));
  EXPECT_EQ(recordOrder, indexID);
  // In the right index it stands on the bookmark first, then switches keeping the record.
  ASSERT_EQ(0, Cursor->SwitchToIndex(u"ById", -1, TzvPosnOnRec::porFalse));
  ASSERT_EQ(0, Cursor->SetToBegin());
  r = Send(zvWireCursorSwitchToIndexTyped(zvnmCursorSwitchToIndex5, CursorID, u"", -1, 1, BookmarkOf(40)));
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(40, CurrentID());

  // An unresolved cursor: 9990 and the 4 bytes zero-filled.
  for (const TzvWireRequest& q : {zvWireCursorSwitchToIndex(0x7777, "ById", -1, false),
                                  zvWireCursorOnly(zvnmCursorGetIndexID, 0x7777)}) {
    r = Send(q);
    EXPECT_EQ(9990u, r.Code) << q.MsgID;
    EXPECT_EQ(std::vector<uint8_t>(4, 0), r.Data) << q.MsgID;
  }
}

TEST_F(zvchCursorIndexMessagesTest, KeySearchPositionsAndAnswersTheRecordReached) {
  // 883: the key from 14, no reply data.
  TzvWireKeySearch s;
  s.CursorID = CursorID;
  s.FieldCount = 1;
  s.Action = static_cast<uint8_t>(TzvSearchKeyAction::skaGreaterEqual);
  s.Key = Record(25);
  TzvProtocolReply r = Send(zvWireCursorSetToKey(zvnmCursorSetToKey, s));
  ASSERT_EQ(0u, r.Code);
  EXPECT_TRUE(r.Data.empty());
  EXPECT_EQ(30, NextID());
  // 890 with a direct key from 19: mode 1 answers the record found.
  s.Key = DirectKey(40);
  s.DirectKey = true;
  s.Action = static_cast<uint8_t>(TzvSearchKeyAction::skaEqualFirst);
  s.RecordSize = static_cast<uint16_t>(RecordLength);
  s.BookmkSize = static_cast<uint16_t>(BookmarkSize);
  r = Send(zvWireCursorSetToKey(zvnmCursorSetToKey2, s));
  std::vector<TzvWireReplyPart> parts = Parts(r);
  ASSERT_GE(parts.size(), 3u) << r.Code;
  EXPECT_EQ(zvnmCursorSetToKey2, parts[0].ID);
  EXPECT_EQ(0u, parts[0].Result);
  EXPECT_EQ(40, RecordPartID(parts));
  EXPECT_EQ(zvnmCursorGetBookmark, parts.back().ID);
  EXPECT_EQ(BookmarkSize, parts.back().Data.size());
  // 2170: the cache info at 19, the key length at 35, the key from 40: the record the client holds is confirmed.
  TzvRecordCacheInfo info{};
  for (const TzvWireReplyPart& p : parts) {
    if (p.Result == 0 && p.Data.size() == RecordLength) {
      ASSERT_EQ(0, Cursor->ExtractCacheInfo(p.Data.data(), info));
    }
  }
  s.CacheInfo = info;
  s.BookmkSize = 0;
  r = Send(zvWireCursorSetToKey(zvnmCursorSetToKeyCached, s));
  parts = Parts(r);
  ASSERT_GE(parts.size(), 2u);
  EXPECT_EQ(zvnmCursorSetToKeyCached, parts[0].ID);
  EXPECT_EQ(2u, parts.back().Result);
  EXPECT_EQ(16u, parts.back().Data.size());

  // Keys shorter than what the cursor reads, a key length past the body, a search action out of range: 9986.
  TzvWireKeySearch shortDirect = s;
  shortDirect.Key.pop_back();
  TzvWireKeySearch shortRecord = s;
  shortRecord.DirectKey = false;
  shortRecord.Key = Record(40);
  shortRecord.Key.pop_back();
  TzvWireKeySearch badAction = s;
  badAction.Action = 11;
  TzvWireRequest past = zvWireCursorSetToKey(zvnmCursorSetToKeyCached, s);
  zvWriteUInt16LE(past.Body.data() + 35, static_cast<uint16_t>(s.Key.size() + 1));
  for (const TzvWireRequest& q : {zvWireCursorSetToKey(zvnmCursorSetToKey, shortDirect),
                                  zvWireCursorSetToKey(zvnmCursorSetToKey2, shortRecord),
                                  zvWireCursorSetToKey(zvnmCursorSetToKey, badAction), past}) {
    r = Send(q);
    EXPECT_EQ(9986u, r.Code) << q.MsgID;
    EXPECT_TRUE(r.Data.empty());
  }
}

TEST_F(zvchCursorIndexMessagesTest, CompareKeysAnswersOneSignedByte) {
  const struct {
    std::vector<uint8_t> Key1;
    bool Direct1;
    std::vector<uint8_t> Key2;
    bool Direct2;
    int8_t Expected;
  } cases[] = {
      {Record(10), false, Record(20), false, -1},
      {DirectKey(30), true, Record(30), false, 0},
      {DirectKey(50), true, DirectKey(20), true, 1},
  };
  for (const auto& c : cases) {
    const TzvProtocolReply r = Send(zvWireCursorCompareKeys(CursorID, 1, c.Key1, c.Direct1, c.Key2, c.Direct2));
    ASSERT_EQ(0u, r.Code);
    ASSERT_EQ(1u, r.Data.size());
    EXPECT_EQ(c.Expected, static_cast<int8_t>(r.Data[0]));
  }
  // After a failure the byte is still there, 0.
  TzvProtocolReply r = Send(zvWireCursorCompareKeys(0x7777, 1, Record(10), false, Record(20), false));
  EXPECT_EQ(9990u, r.Code);
  EXPECT_EQ(std::vector<uint8_t>{0}, r.Data);
  // Key 2 shorter than the cursor reads, or reaching past the body: refused before the engine.
  std::vector<uint8_t> shortKey = DirectKey(20);
  shortKey.pop_back();
  EXPECT_EQ(9986u, Send(zvWireCursorCompareKeys(CursorID, 1, DirectKey(10), true, shortKey, true)).Code);
  TzvWireRequest past = zvWireCursorCompareKeys(CursorID, 1, Record(10), false, Record(20), false);
  past.Body.pop_back();
  EXPECT_EQ(9986u, Send(past).Code);
}

TEST_F(zvchCursorIndexMessagesTest, KeyBatchReadsEveryKeyAndConfirmsACurrentBatch) {
  TzvWireKeyBatch batch;
  batch.CursorID = CursorID;
  batch.CutoffSize = 65536;
  batch.RecordSize = static_cast<int32_t>(RecordLength);
  batch.KeySize = static_cast<int32_t>(KeyLength);
  batch.Keys = {{false, 1, 0, Record(20)}, {true, 1, 0, DirectKey(40)}};
  TzvProtocolReply r = Send(zvWireCursorRecordGetForKeyBatch(zvnmCursorRecordGetForKeyBatch, batch));
  ASSERT_EQ(0u, r.Code);
  ASSERT_GE(r.Data.size(), zvcBatchHeaderSize);
  EXPECT_EQ(2, static_cast<int32_t>(zvReadUInt32LE(r.Data.data() + 4)));
  // The records of the batch, as the cursor's batch access decodes them.
  std::vector<TzvRecordCacheInfo> infos;
  {
    auto* stream = new TzvMemoryStream();
    stream->WriteBuffer(r.Data.data(), static_cast<int32_t>(r.Data.size()));
    std::unique_ptr<TzvBatchStreamAccess> access(
        Cursor->CreateBatchStreamAccess(stream, TzvRecordGetBatchExOptions()));
    TzvBatchStreamEntry e;
    std::vector<int64_t> ids;
    access->Reset();
    while (access->Next(e)) {
      ASSERT_NE(nullptr, e.bseRecord);
      std::vector<uint8_t> rec(e.bseRecord, e.bseRecord + RecordLength);
      ids.push_back(IdOf(rec));
      TzvRecordCacheInfo info{};
      ASSERT_EQ(0, Cursor->ExtractCacheInfo(e.bseRecord, info));
      infos.push_back(info);
    }
    EXPECT_EQ((std::vector<int64_t>{20, 40}), ids);
  }
  // 2173 with the client's cache infos of that batch: emptied to its header, result 2.
  batch.CacheInfos = infos;
  r = Send(zvWireCursorRecordGetForKeyBatch(zvnmCursorRecordGetForKeyBatchCached, batch));
  EXPECT_EQ(2u, r.Code);
  ASSERT_EQ(zvcBatchHeaderSize, r.Data.size());
  EXPECT_EQ(0u, zvReadUInt32LE(r.Data.data() + 4));
  // One info out of date: the batch comes whole.
  batch.CacheInfos[1].rciModifyLSN += 1;
  r = Send(zvWireCursorRecordGetForKeyBatch(zvnmCursorRecordGetForKeyBatchCached, batch));
  EXPECT_EQ(0u, r.Code);
  EXPECT_GT(r.Data.size(), zvcBatchHeaderSize);

  // A key binary of another length than its size, a record size below the record, a key size past the limit.
  TzvWireKeyBatch wrongLength = batch;
  wrongLength.Keys[1].Data.pop_back();
  TzvWireKeyBatch shortRecords = batch;
  shortRecords.RecordSize -= 1;
  for (auto& k : shortRecords.Keys)
    if (!k.DirectKey) k.Data.pop_back();
  TzvWireKeyBatch huge = batch;
  huge.KeySize = 70000;
  for (const TzvWireKeyBatch& b : {wrongLength, shortRecords, huge}) {
    r = Send(zvWireCursorRecordGetForKeyBatch(zvnmCursorRecordGetForKeyBatch, b));
    EXPECT_NE(0u, r.Code);
    EXPECT_TRUE(r.Data.empty());
  }
  EXPECT_EQ(9986u, Send(zvWireCursorRecordGetForKeyBatch(zvnmCursorRecordGetForKeyBatch, shortRecords)).Code);
  // A key count the list does not hold: the read fails.
  TzvWireRequest q = zvWireCursorRecordGetForKeyBatch(zvnmCursorRecordGetForKeyBatch, batch);
  TzvWireKeyBatch one = batch;
  one.Keys.pop_back();
  TzvWireRequest fewer = zvWireCursorRecordGetForKeyBatch(zvnmCursorRecordGetForKeyBatch, one);
  EXPECT_NE(0u, Send(fewer.MsgID, std::vector<uint8_t>(fewer.Body.begin(), fewer.Body.end() - 4)).Code);
}

TEST_F(zvchCursorIndexMessagesTest, FiltersAreAddedSwitchedReplacedAndRemoved) {
  // 865 adds the filter inactive: every record is still seen.
  TzvProtocolReply r = Send(zvWireCursorFilterAddRaw(zvnmCursorFilterAddCustom, CursorID, AtLeast30()));
  ASSERT_EQ(0u, r.Code);
  ASSERT_EQ(4u, r.Data.size());
  const uint32_t filterID = zvReadUInt32LE(r.Data.data());
  EXPECT_NE(0u, filterID);
  EXPECT_EQ(10, FirstID());
  EXPECT_EQ(0u, Send(zvWireCursorCardinal(zvnmCursorFilterActivate, CursorID, filterID)).Code);
  EXPECT_EQ(30, FirstID());
  EXPECT_EQ(0u, Send(zvWireCursorCardinal(zvnmCursorFilterDeactivate, CursorID, filterID)).Code);
  EXPECT_EQ(10, FirstID());
  EXPECT_EQ(0u, Send(zvWireCursorCardinal(zvnmCursorFilterSetTimeout, CursorID, 1000)).Code);

  // 871: activate with SetToBegin answers the first record passing; Action 3 is 9986.
  r = Send(zvWireCursorFilterAction(CursorID, 0, filterID, false, true, static_cast<int32_t>(RecordLength)));
  std::vector<TzvWireReplyPart> parts = Parts(r);
  ASSERT_GE(parts.size(), 3u);
  EXPECT_EQ(zvnmCursorFilterAction, parts[0].ID);
  EXPECT_EQ(30, IdOf(parts.back().Data));
  r = Send(zvWireCursorFilterAction(CursorID, 3, filterID, false, true, static_cast<int32_t>(RecordLength)));
  EXPECT_EQ(9986u, r.Code);
  EXPECT_EQ(zvnmCursorFilterAction, r.MsgID);
  EXPECT_EQ(0u, Send(zvWireCursorCardinal(zvnmCursorFilterRemove, CursorID, filterID)).Code);
  EXPECT_EQ(10, FirstID());
  EXPECT_NE(0u, Send(zvWireCursorCardinal(zvnmCursorFilterActivate, CursorID, filterID)).Code);

  // 872 with Active False: an inactive filter and the typed reply alone, whatever RecordSize says.
  r = Send(zvWireCursorFilterCustom(zvnmCursorFilterAddCustom2, CursorID, 0, false, false, false, true,
                                    static_cast<int32_t>(RecordLength), 0, AtLeast30()));
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(zvnmCursorFilterAddCustom2, r.MsgID);
  const auto inactiveID = static_cast<uint32_t>(TypedInteger(r.Data));
  EXPECT_NE(0u, inactiveID);
  EXPECT_EQ(10, FirstID());
  // Active with a record asked for: multipart, the typed reply first, then the first record passing.
  r = Send(zvWireCursorFilterCustom(zvnmCursorFilterAddCustom2, CursorID, 0, false, true, false, true,
                                    static_cast<int32_t>(RecordLength), 0,
                                    zvWireExpressionFilter(zvWireCompareExpression(zvcanGE, 1, "ID", 40))));
  parts = Parts(r);
  ASSERT_GE(parts.size(), 3u) << r.Code;
  EXPECT_EQ(zvnmCursorFilterAddCustom2, parts[0].ID);
  EXPECT_EQ(0u, parts[0].Result);
  const auto activeID = static_cast<uint32_t>(TypedInteger(parts[0].Data));
  EXPECT_EQ(40, IdOf(parts.back().Data));
  // 873 replaces it (the ID may change) and answers the ID; a failing replacement answers the ID too.
  r = Send(zvWireCursorFilterCustom(zvnmCursorFilterReplaceCustom, CursorID, activeID, false, true, false, false, 0, 0,
                                    zvWireExpressionFilter(zvWireCompareExpression(zvcanGE, 1, "ID", 50))));
  ASSERT_EQ(0u, r.Code);
  const auto replacedID = static_cast<uint32_t>(TypedInteger(r.Data));
  EXPECT_EQ(50, FirstID());
  r = Send(zvWireCursorFilterCustom(zvnmCursorFilterReplaceCustom, CursorID, 0x5555, false, true, false, false, 0, 0,
                                    AtLeast30()));
  EXPECT_NE(0u, r.Code);
  ASSERT_FALSE(r.Data.empty());
  EXPECT_EQ(0x5555, TypedInteger(r.Data));
  EXPECT_EQ(0u, Send(zvWireCursorCardinal(zvnmCursorFilterRemove, CursorID, replacedID)).Code);
  EXPECT_EQ(0u, Send(zvWireCursorCardinal(zvnmCursorFilterRemove, CursorID, inactiveID)).Code);
  EXPECT_EQ(10, FirstID());

  // A descriptor class nobody knows fails with the creation's result and adds nothing.
  const std::vector<uint8_t> unknown = zvWireFilterEnvelope("TzvNoSuchFilter", {1, 2, 3});
  r = Send(zvWireCursorFilterAddRaw(zvnmCursorFilterAddCustom, CursorID, unknown));
  EXPECT_EQ(12289u, r.Code);
  EXPECT_EQ(std::vector<uint8_t>(4, 0), r.Data);
  r = Send(zvWireCursorFilterCustom(zvnmCursorFilterAddCustom2, CursorID, 0, false, true, false, true,
                                    static_cast<int32_t>(RecordLength), 0, unknown));
  EXPECT_EQ(12289u, r.Code);
  EXPECT_EQ(zvnmCursorFilterAddCustom2, r.MsgID);
  EXPECT_EQ(10, FirstID());
  // A body cut inside the descriptor fails the same way, never reading past it.
  std::vector<uint8_t> cut = AtLeast30();
  cut.resize(cut.size() - 5);
  EXPECT_NE(0u, Send(zvWireCursorFilterAddRaw(zvnmCursorFilterAddCustom, CursorID, cut)).Code);
  EXPECT_EQ(10, FirstID());

  // Unresolved cursor: 865 and 874 answer their 4 bytes zero-filled.
  for (TzvMsgID id : {zvnmCursorFilterAddCustom, zvnmCursorKeyFilterAddCustom}) {
    r = Send(zvWireCursorFilterAddRaw(id, 0x7777, AtLeast30()));
    EXPECT_EQ(9990u, r.Code);
    EXPECT_EQ(std::vector<uint8_t>(4, 0), r.Data);
  }
}

TEST_F(zvchCursorIndexMessagesTest, SetToFilterSearchesInTheDirectionAfterTheDescriptor) {
  // Without the direction byte: forward from the beginning.
  ASSERT_EQ(0, Cursor->SetToBegin());
  TzvProtocolReply r = Send(zvWireCursorSetToFilter(CursorID, AtLeast30()));
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(30, CurrentID());
  // Direction 0: backward from the end.
  ASSERT_EQ(0, Cursor->SetToEnd());
  r = Send(zvWireCursorSetToFilter(CursorID, zvWireExpressionFilter(zvWireCompareExpression(zvcanGT, 1, "ID", 5)), 0));
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(50, CurrentID());
  // The search adds no filter: every record is seen afterwards.
  EXPECT_EQ(10, FirstID());
}

TEST_F(zvchCursorIndexMessagesTest, KeyFiltersAreAddedAndSwitched) {
  TzvProtocolReply r = Send(zvWireCursorFilterAddRaw(zvnmCursorKeyFilterAddCustom, CursorID, AtLeast30()));
  ASSERT_EQ(0u, r.Code) << "key filter";
  ASSERT_EQ(4u, r.Data.size());
  const uint32_t keyFilterID = zvReadUInt32LE(r.Data.data());
  EXPECT_NE(0u, keyFilterID);
  for (TzvMsgID id : {zvnmCursorKeyFilterDeactivate, zvnmCursorKeyFilterActivate, zvnmCursorKeyFilterRemove})
    EXPECT_EQ(0u, Send(zvWireCursorCardinal(id, CursorID, keyFilterID)).Code) << id;
  EXPECT_NE(0u, Send(zvWireCursorCardinal(zvnmCursorKeyFilterActivate, CursorID, keyFilterID)).Code);
}

// The key batch's marked-BLOB option on a table with a BLOB field: the cached form marks the client's BLOB fields,
// the first form an empty set; without the option the marks stay.
class zvchCursorKeyBatchBlobTest : public TzvProtocolFixture {
protected:
  TzvAbstractCursor* OpenDocs() {
    TzvAbstractDatabase* db = nullptr;
    EXPECT_EQ(0, TzvAbstractServerObject::LookupByID(SessionID, OpenDatabase(), db));
    if (db == nullptr) return nullptr;
    auto dict = TzvStorageRoad::NewDictionary();
    dict->FieldsDescriptor()->AddField(u"Body", u"", TzvFieldType::zvtBlob, 0, 0, false);
    auto* blobs = static_cast<TzvHeapBlobDescriptor*>(dict->AddBlobDescriptor());
    blobs->SetBlobEngine(u"sw5zCbqklxo");
    blobs->AddHeapDescriptor()->AddBlockHeapDescriptor();
    EXPECT_EQ(0, static_cast<TzvServerDatabase*>(db)->Folder()->sfTableBuild(false, u"Docs", TzvString(), false,
                                                                             dict.get(), TzvTableScope::tsPersistent));
    TzvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(0, db->CursorOpen(cursor, u"Docs", TzvString(), TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000,
                                u"ByID", -1, false, {}, 0, nullptr));
    return cursor;
  }
};

TEST_F(zvchCursorKeyBatchBlobTest, TheMarkedBlobOptionMarksTheClientsBlobFields) {
  TzvAbstractCursor* cursor = OpenDocs();
  ASSERT_NE(nullptr, cursor);
  std::vector<uint8_t> key(cursor->RecordLength() + 4, 0);
  cursor->RecordBufferClear(key.data());
  cursor->SetFieldAsVariantSelf(key.data(), 0, TzvVariant(int32_t(7)));
  key.resize(cursor->RecordLength());
  TzvWireKeyBatch batch;
  batch.CursorID = cursor->RemoteID();
  batch.CutoffSize = -1;
  batch.Options = 0x40;
  batch.RecordSize = static_cast<int32_t>(cursor->RecordLength());
  batch.Keys = {{false, 1, 0, key}};
  batch.Marked = {1};
  TzvWireRequest q = zvWireCursorRecordGetForKeyBatch(zvnmCursorRecordGetForKeyBatchCached, batch);
  TzvProtocolReply r = Send(q.MsgID, q.Body);
  EXPECT_EQ(zvnmCursorRecordGetForKeyBatchCached, r.MsgID);
  EXPECT_EQ(TzvMarkedBlobsByBlobIdx{1}, cursor->MarkedBlobs());
  // Without the option the marks stay; the first form with it marks an empty set.
  batch.Options = 0;
  q = zvWireCursorRecordGetForKeyBatch(zvnmCursorRecordGetForKeyBatch, batch);
  Send(q.MsgID, q.Body);
  EXPECT_EQ(TzvMarkedBlobsByBlobIdx{1}, cursor->MarkedBlobs());
  batch.Options = 0x40;
  q = zvWireCursorRecordGetForKeyBatch(zvnmCursorRecordGetForKeyBatch, batch);
  Send(q.MsgID, q.Body);
  EXPECT_TRUE(cursor->MarkedBlobs().empty());
}

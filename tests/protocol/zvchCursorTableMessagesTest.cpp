// The messages on the cursor's table and on the cursor object: table locks (945-947) seen from two real sessions,
// named streams (929-935), the duplicate cursor (961), record counts (977-980), change tracking (1002, 1003), the
// time-out and options (1008, 1011-1016), served through the loopback transport by a real engine session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zvchCursorMessagesFixture.h"

class zvchCursorTableMessagesTest : public TzvCursorMessagesFixture {};

TEST_F(zvchCursorTableMessagesTest, TableLocksAreSeenByAnotherSession) {
  const TzvSessionID other = LogIn();
  ASSERT_NE(0u, other);
  const TzvBaseID otherDb = OpenDatabase(other);
  ASSERT_NE(0u, otherDb);
  TzvAbstractDatabase* theirDb = nullptr;
  ASSERT_EQ(0, TzvAbstractServerObject::LookupByID(other, otherDb, theirDb));
  TzvAbstractCursor* theirs = nullptr;
  ASSERT_EQ(0, theirDb->CursorOpen(theirs, u"Orders", u"", TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000,
                                   u"ById", -1, false, TzvCursorOpenOptions(), 0, nullptr));
  const TzvBaseID theirID = theirs->RemoteID();
  auto isLocked = [&](TzvBaseID aCursorID, TzvSessionID aSession) {
    const TzvProtocolReply r = Send(zvWireCursorByte(zvnmCursorTableIsLocked, aCursorID, 2), aSession);
    EXPECT_EQ(0u, r.Code);
    EXPECT_EQ(1u, r.Data.size());
    return r.Data.empty() ? -1 : static_cast<int>(r.Data[0]);
  };
  EXPECT_EQ(0, isLocked(CursorID, 0));
  ASSERT_EQ(0u, Send(zvWireCursorByte(zvnmCursorTableLockAcquire, CursorID, 2)).Code);
  EXPECT_EQ(static_cast<int>(TzvLockPresent::lpYesByUs), isLocked(CursorID, 0));
  EXPECT_EQ(static_cast<int>(TzvLockPresent::lpYesByAnother), isLocked(theirID, other));
  // Their write lock waits for ours: refused.
  EXPECT_NE(0u, Send(zvWireCursorByte(zvnmCursorTableLockAcquire, theirID, 2), other).Code);
  ASSERT_EQ(0u, Send(zvWireCursorByte(zvnmCursorTableLockRelease, CursorID, 2, 1)).Code);
  EXPECT_EQ(0, isLocked(theirID, other));
  // Our cursor ID means nothing in their session; a lock type out of range is refused before the engine.
  TzvProtocolReply r = Send(zvWireCursorByte(zvnmCursorTableIsLocked, CursorID, 2), other);
  EXPECT_EQ(9990u, r.Code);
  EXPECT_EQ(std::vector<uint8_t>{0}, r.Data);
  EXPECT_EQ(9986u, Send(zvWireCursorByte(zvnmCursorTableLockAcquire, CursorID, 3)).Code);
}

TEST_F(zvchCursorTableMessagesTest, NamedStreamsAreWrittenListedReadAndDeleted) {
  const std::vector<uint8_t> content = {'n', 'o', 't', 'e', 0, 0xFF};
  ASSERT_EQ(0u, Send(zvWireCursorTableStreamWrite(CursorID, u"Notes", content)).Code);
  // Length 0 writes an empty stream.
  ASSERT_EQ(0u, Send(zvWireCursorTableStreamWrite(CursorID, u"Empty", {})).Code);
  // A body shorter than the length fails while copying: nothing is written.
  TzvProtocolReply r = Send(zvWireCursorTableStreamWrite(CursorID, u"Short", content, 100));
  EXPECT_NE(0u, r.Code);
  // 929: the names in code page 1252, each followed by CR LF.
  r = Send(zvWireCursorOnly(zvnmCursorTableStreamGetList, CursorID));
  ASSERT_EQ(0u, r.Code);
  const std::string text(r.Data.begin(), r.Data.end());
  EXPECT_NE(std::string::npos, text.find("Notes\r\n"));
  EXPECT_NE(std::string::npos, text.find("Empty\r\n"));
  EXPECT_EQ(std::string::npos, text.find("Short"));
  // 935: the typed list.
  r = Send(zvWireCursorOnly(zvnmCursorTableStreamGetList3, CursorID));
  ASSERT_EQ(0u, r.Code);
  TzvStringList names;
  {
    TzvWireTypedReader reader(r.Data);
    reader.R().ReadStrings(names);
    EXPECT_TRUE(reader.Done());
  }
  EXPECT_GE(names.IndexOf(u"Notes"), 0);
  EXPECT_GE(names.IndexOf(u"Empty"), 0);
  // 931 and 934: the content.
  for (TzvMsgID id : {zvnmCursorTableStreamRead, zvnmCursorTableStreamRead3}) {
    r = Send(zvWireCursorTableStreamName(id, CursorID, u"Notes"));
    ASSERT_EQ(0u, r.Code) << id;
    EXPECT_EQ(content, r.Data) << id;
    r = Send(zvWireCursorTableStreamName(id, CursorID, u"Empty"));
    EXPECT_EQ(0u, r.Code) << id;
    EXPECT_TRUE(r.Data.empty()) << id;
  }
  // 932 and 933 delete.
  ASSERT_EQ(0u, Send(zvWireCursorTableStreamName(zvnmCursorTableStreamDelete, CursorID, u"Notes")).Code);
  ASSERT_EQ(0u, Send(zvWireCursorTableStreamName(zvnmCursorTableStreamDelete3, CursorID, u"Empty")).Code);
  EXPECT_NE(0u, Send(zvWireCursorTableStreamName(zvnmCursorTableStreamRead3, CursorID, u"Notes")).Code);
  // After a failure the text list answers nothing; so does an unresolved cursor.
  r = Send(zvWireCursorOnly(zvnmCursorTableStreamGetList, 0x7777));
  EXPECT_EQ(9990u, r.Code);
  EXPECT_TRUE(r.Data.empty());
  r = Send(zvWireCursorOnly(zvnmCursorTableStreamGetList3, 0x7777));
  EXPECT_EQ(9990u, r.Code);
  EXPECT_TRUE(r.Data.empty());
}

TEST_F(zvchCursorTableMessagesTest, DuplicateAnswersANewCursorOfTheCallingSession) {
  TzvProtocolReply r = Send(zvWireCursorByte(zvnmCursorDuplicate, CursorID, 2));
  ASSERT_EQ(0u, r.Code);
  ASSERT_EQ(8u, r.Data.size());
  const TzvBaseID newID = zvReadUInt32LE(r.Data.data());
  EXPECT_NE(0u, newID);
  EXPECT_NE(CursorID, newID);
  EXPECT_EQ(1u, zvReadUInt32LE(r.Data.data() + 4));
  // The new cursor answers cursor messages in this session, and only here.
  r = Send(zvWireCursorOnly(zvnmCursorGetIndexID, newID));
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(1u, zvReadUInt32LE(r.Data.data()));
  const TzvSessionID other = LogIn();
  EXPECT_EQ(9990u, Send(zvWireCursorOnly(zvnmCursorGetIndexID, newID), other).Code);
  EXPECT_EQ(9990u, Send(zvWireCursorByte(zvnmCursorDuplicate, CursorID, 2), other).Code);
  // After a failure: 8 zero bytes; an open mode out of range is refused before the engine.
  r = Send(zvWireCursorByte(zvnmCursorDuplicate, 0x7777, 2));
  EXPECT_EQ(9990u, r.Code);
  EXPECT_EQ(std::vector<uint8_t>(8, 0), r.Data);
  EXPECT_EQ(9986u, Send(zvWireCursorByte(zvnmCursorDuplicate, CursorID, 4)).Code);
  EXPECT_EQ(0u, Send(zvWireCursorOnly(zvnmCursorClose, newID)).Code);
}

TEST_F(zvchCursorTableMessagesTest, RecordCountsDirectAndAsTasks) {
  TzvProtocolReply r = Send(zvWireCursorOnly(zvnmCursorGetRecordCount, CursorID));
  ASSERT_EQ(0u, r.Code);
  ASSERT_EQ(4u, r.Data.size());
  EXPECT_EQ(5u, zvReadUInt32LE(r.Data.data()));
  // 0x81: the total key count, estimated; the option without bit 7 counts exactly.
  for (uint8_t option : {uint8_t(0x81), uint8_t(0x01), uint8_t(0x00)}) {
    r = Send(zvWireCursorByte(zvnmCursorGetRecordCountEx, CursorID, option));
    ASSERT_EQ(0u, r.Code) << int(option);
    ASSERT_EQ(4u, r.Data.size());
    EXPECT_EQ(5u, zvReadUInt32LE(r.Data.data())) << int(option);
  }
  // An option beyond the enumeration: refused before the engine.
  EXPECT_EQ(9986u, Send(zvWireCursorByte(zvnmCursorGetRecordCountEx, CursorID, 0x85)).Code);
  // The tasks: the task handle, or 0 with the failure (counting as a task is not there yet).
  for (const TzvWireRequest& q :
       {zvWireCursorOnly(zvnmCursorGetRecordCountAsync, CursorID), zvWireCursorByte(zvnmCursorGetRecordCountExAsync, CursorID, 1)}) {
    r = Send(q);
    ASSERT_EQ(4u, r.Data.size()) << q.MsgID;
    if (r.Code != 0) {
      EXPECT_EQ(12289u, r.Code) << q.MsgID;
      EXPECT_EQ(0u, zvReadUInt32LE(r.Data.data())) << q.MsgID;
    } else {
      EXPECT_NE(0u, zvReadUInt32LE(r.Data.data())) << q.MsgID;
    }
  }
  for (TzvMsgID id : {zvnmCursorGetRecordCount, zvnmCursorGetRecordCountAsync}) {
    r = Send(zvWireCursorOnly(id, 0x7777));
    EXPECT_EQ(9990u, r.Code);
    EXPECT_EQ(std::vector<uint8_t>(4, 0), r.Data);
  }
}

TEST_F(zvchCursorTableMessagesTest, ChangeTrackingAnswersTheValuesAskedFor) {
  ASSERT_EQ(0, Cursor->SetToBegin());
  std::vector<uint8_t> rec(RecordLength + 4);
  ASSERT_EQ(0, Cursor->RecordGetNext(TzvLockType::zvltNoLock, rec.data()));
  TzvRecordCacheInfo info{};
  ASSERT_EQ(0, Cursor->ExtractCacheInfo(rec.data(), info));
  ASSERT_NE(0, info.rciRefNr);

  // (0, 0): 8709 and no values.
  TzvProtocolReply r = Send(zvWireCursorContainsLSNRefNr(CursorID, 0, 0));
  EXPECT_EQ(8709u, r.Code);
  EXPECT_TRUE(r.Data.empty());
  // One of them 0: both values after success.
  r = Send(zvWireCursorContainsLSNRefNr(CursorID, 0, info.rciRefNr));
  ASSERT_EQ(0u, r.Code);
  int64_t lsn = 0;
  {
    TzvWireTypedReader reader(r.Data);
    lsn = reader.R().ReadInt64();
    EXPECT_EQ(info.rciRefNr, reader.R().ReadInt64());
    EXPECT_TRUE(reader.Done());
  }
  EXPECT_NE(0, lsn);
  // Both non-zero: the result alone.
  r = Send(zvWireCursorContainsLSNRefNr(CursorID, lsn, info.rciRefNr));
  EXPECT_EQ(0u, r.Code);
  EXPECT_TRUE(r.Data.empty());

  // 1003 without deleted records and without the current LSN: the count 0 alone (the search ends at the end).
  r = Send(zvWireCursorGetDeletedRecord(CursorID, 0, 10, false));
  EXPECT_TRUE(r.Code == 0 || r.Code == 8706) << r.Code;
  {
    TzvWireTypedReader reader(r.Data);
    EXPECT_EQ(0, reader.R().ReadInteger());
    EXPECT_TRUE(reader.Done());
  }
  // A deleted record: the count, its cache info in a list, then the current LSN asked for.
  ASSERT_EQ(0, Cursor->SetToBegin());
  ASSERT_EQ(0, Cursor->RecordGetNext(TzvLockType::zvltNoLock, nullptr));
  ASSERT_EQ(0, Cursor->RecordDelete(nullptr, 0));
  r = Send(zvWireCursorGetDeletedRecord(CursorID, 0, 10, true));
  ASSERT_EQ(0u, r.Code);
  {
    TzvWireTypedReader reader(r.Data);
    ASSERT_EQ(1, reader.R().ReadInteger());
    reader.R().ReadListBegin();
    const TzvBytes infos = reader.R().ReadBytes();
    reader.R().ReadListEnd();
    ASSERT_EQ(16u, infos.size());
    EXPECT_EQ(info.rciRefNr, zvReadInt64LE(infos.data()));
    reader.R().ReadInt64(); // the current LSN follows when asked for
    EXPECT_TRUE(reader.Done());
  }
  // A failure still answers the count 0.
  r = Send(zvWireCursorGetDeletedRecord(0x7777, 0, 10, false));
  EXPECT_EQ(9990u, r.Code);
  TzvWireTypedReader reader(r.Data);
  EXPECT_EQ(0, reader.R().ReadInteger());
}

TEST_F(zvchCursorTableMessagesTest, TimeoutAndOptionsAnswerOnlyOnSuccess) {
  EXPECT_EQ(0u, Send(zvWireCursorCardinal(zvnmCursorSetTimeout, CursorID, 4321)).Code);
  EXPECT_EQ(4321u, Cursor->Timeout());
  EXPECT_EQ(9990u, Send(zvWireCursorCardinal(zvnmCursorSetTimeout, 0x7777, 1)).Code);

  TzvProtocolReply r = Send(zvWireOption(zvnmCursorOptionSet, false, static_cast<int32_t>(CursorID), u"Colour", u"blue"));
  ASSERT_EQ(0u, r.Code);
  EXPECT_TRUE(r.Data.empty());
  for (TzvMsgID id : {zvnmCursorOptionGet, zvnmCursorOptionGetEffective}) {
    r = Send(zvWireOption(id, false, static_cast<int32_t>(CursorID), u"Colour"));
    ASSERT_EQ(0u, r.Code) << id;
    TzvWireTypedReader reader(r.Data);
    EXPECT_EQ(u"blue", reader.R().ReadString()) << id;
    EXPECT_TRUE(reader.Done());
  }
  r = Send(zvWireOption(zvnmCursorOptionList, false, static_cast<int32_t>(CursorID)));
  ASSERT_EQ(0u, r.Code);
  {
    TzvWireTypedReader reader(r.Data);
    TzvStringList list;
    reader.R().ReadStrings(list);
    EXPECT_EQ(1, list.Count());
  }
  EXPECT_EQ(0u, Send(zvWireOption(zvnmCursorOptionClear, false, static_cast<int32_t>(CursorID), u"Colour")).Code);
  // After a failure no reply data.
  for (TzvMsgID id : {zvnmCursorOptionGet, zvnmCursorOptionListEffective}) {
    r = Send(zvWireOption(id, false, 0x7777, u"Colour"));
    EXPECT_EQ(9990u, r.Code) << id;
    EXPECT_TRUE(r.Data.empty()) << id;
  }
}

// The cursor opens (561-565), served through the loopback transport by a real engine session on a table built
// through the database's folder: the open replies of every generation, the dictionary skipped for a current cache,
// the multipart open with its first record and bookmark, the cached open, and failures that leave no cursor behind.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zvchProtocolFixture.h"
#include "zvllStreams.h"
#include "zvsdDataDictionary.h"
#include "zvsdDatabase.h"

namespace {

// Set in the part ID of a read the server adds to an open by itself. Tests either OR it into the
// ID they expect or mask it off before comparing.
constexpr uint32_t cCoReadAheadBit = 0x80000000u;

// One part of a multipart reply; Data is the payload only, with the 12 header bytes already taken
// off.
struct TzvCoSubMessage {
  uint32_t ID = 0;
  uint32_t Result = 0;
  std::vector<uint8_t> Data;
};

// Cuts a multipart body into its parts. Each starts with three little-endian 32-bit values: ID,
// length, result. The length counts the header too, so 12 means no payload, and 20 means 8 payload
// bytes with the next part 20 bytes on. Bytes that form no whole part end the split without an
// error, so callers have to check the number of parts.
std::vector<TzvCoSubMessage> zvCoSplit(const std::vector<uint8_t>& aData) {
  std::vector<TzvCoSubMessage> parts;
  size_t at = 0;
  while (at + 12 <= aData.size()) {
    TzvCoSubMessage p;
    p.ID = zvReadUInt32LE(aData.data() + at);
    const uint32_t length = zvReadUInt32LE(aData.data() + at + 4);
    p.Result = zvReadUInt32LE(aData.data() + at + 8);
    // A length below 12 would put the end of the payload before its start, and a length of 0 would
    // also keep the loop at the same place forever.
    if (length < 12 || at + length > aData.size()) break;
    p.Data.assign(aData.begin() + static_cast<ptrdiff_t>(at + 12), aData.begin() + static_cast<ptrdiff_t>(at + length));
    parts.push_back(std::move(p));
    at += length;
  }
  return parts;
}

// The values at the start of an open reply.
struct TzvCoOpenReply {
  int32_t CursorID = 0;
  int32_t IndexID = 0;
  // Stays true for replies that carry no Boolean (561 and 562), so that the bytes left over alone
  // decide HasDictionary there.
  bool DictionarySent = true;
  int64_t AutoInc = 0;
  bool HasDictionary = false;
};

// Decodes the leading values and notes whether anything follows them; the dictionary itself is not
// parsed. aKind is the reply layout, not the request generation: 1 is cursor and index (561, 562),
// 2 adds the Boolean (563), 3 adds the auto-increment value (564, 565). Too low a kind would leave
// a value unread and count it as a dictionary.
TzvCoOpenReply zvCoReadOpenReply(const std::vector<uint8_t>& aData, int aKind) {
  TzvMemoryStream s;
  s.WriteBuffer(aData.data(), static_cast<int32_t>(aData.size()));
  s.SetPosition(0);
  TzvReader r(s);
  TzvCoOpenReply o;
  o.CursorID = r.ReadInteger();
  o.IndexID = r.ReadInteger();
  if (aKind >= 2) o.DictionarySent = r.ReadBoolean();
  if (aKind >= 3) o.AutoInc = r.ReadInt64();
  o.HasDictionary = o.DictionarySent && r.Position() < static_cast<int64_t>(aData.size());
  return o;
}

} // namespace

// Requests go out as raw bodies from Packed561 or Typed, and the replies are checked against the
// engine by looking up the returned cursor ID in the session. Setup is a separate engine cursor on
// the same table that stays open throughout. Cursors opened by requests are not closed by the
// tests, so counts are compared with one taken at the start of the test.
class zvchCursorOpenMessagesTest : public TzvProtocolFixture {
protected:
  void SetUp() override {
    TzvProtocolFixture::SetUp();
    Db = OpenDatabase();
    ASSERT_NE(0u, Db);
    // The table's files through the folder (cacheable, so that the cached open can confirm a record), then closed
    // again; the engine cursor only sets up records.
    TzvAbstractCursor* c = OpenCursor(Db, u"Orders", 0, true);
    ASSERT_NE(nullptr, c);
    Setup = c;
    RecordLength = c->RecordLength();
    TzvDataDictionary* d = c->Dictionary();
    ASSERT_NE(nullptr, d);
    // This pair tells the server which dictionary a client holds; sending it back unchanged makes
    // the client's copy count as current.
    DictGuid = d->Guid();
    DictCurrentID = d->CurrentID();
  }

  // Adds a record with only the ID set. The ASSERT needs a void function and leaves just this
  // helper, so a failed insert marks the test as failed but the caller runs on.
  void Insert(int32_t aID) {
    std::vector<uint8_t> r(RecordLength + 4, 0);
    Setup->RecordBufferClear(r.data());
    Setup->SetFieldAsVariantSelf(r.data(), 0, TzvVariant(aID));
    ASSERT_EQ(0, Setup->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr));
  }

  // Builds the fixed 266-byte body of 561: database at 0, name length at 4, name from 5, then at
  // 260, 261 and 262 the same 2, 1 and 1000 that Typed writes as integers. "Orders" puts 6 in byte
  // 4 and fills bytes 5 to 10. The name may have at most 255 characters, or it would run into byte
  // 260.
  std::vector<uint8_t> Packed561(const std::string& aTable, TzvBaseID aDb) {
    std::vector<uint8_t> b(266, 0);
    zvWriteUInt32LE(b.data(), aDb);
    b[4] = static_cast<uint8_t>(aTable.size());
    std::memcpy(b.data() + 5, aTable.data(), aTable.size());
    b[260] = 2;
    b[261] = 1;
    zvWriteUInt32LE(b.data() + 262, 1000);
    return b;
  }

  // The tests fill this by position, as in {u"Missing", {}, 0, 3}, where 3 lands in Options, so
  // the order of the fields must not change.
  struct TzvCoTyped {
    TzvString Table = u"Orders";
    TzvGuid Guid{};
    int32_t CurrentID = -7;
    // Bits: 1 asks for the multipart reply, 2 for the bookmark, 4 for reading from the end of the
    // table.
    int32_t Options = 0;
    // Wider than the 32-bit range the server accepts, so that -1 and 2^32 can be sent.
    int64_t FltTimeout = 500;
    // 565
    int64_t CacheRefNr = 0;
    int64_t CacheLSN = 0;
  };

  // Each generation's body is the one before it with more values at the end, hence the cascade of
  // conditions: 2 stops after the 1000, 3 adds the dictionary pair, 4 the options and timeout, 5
  // the cache info and two empty lists. An aDb of 0 stands for Db.
  std::vector<uint8_t> Typed(int aGeneration, const TzvCoTyped& aReq, TzvBaseID aDb = 0) {
    TzvProtocolBody b;
    b.W().WriteInteger(static_cast<int32_t>(aDb != 0 ? aDb : Db));
    b.W().WriteString(aReq.Table);
    b.W().WriteString(u"");
    b.W().WriteInteger(2);
    b.W().WriteInteger(1);
    b.W().WriteInteger(1000);
    if (aGeneration >= 3) {
      b.W().WriteGuid(aReq.Guid);
      b.W().WriteInteger(aReq.CurrentID);
    }
    if (aGeneration >= 4) {
      b.W().WriteString(u"");
      b.W().WriteInteger(-1);
      b.W().WriteInteger(aReq.Options);
      b.W().WriteInteger(aReq.FltTimeout);
    }
    if (aGeneration >= 5) {
      if (aReq.CacheRefNr == 0) {
        b.W().WriteValue(TzvValueType::vaNil);
      } else {
        b.W().WriteInteger(aReq.CacheRefNr);
        b.W().WriteInteger(aReq.CacheLSN);
      }
      b.W().WriteInteger(0); // marked BLOBs
      b.W().WriteInteger(0); // BLOB numbers
    }
    return b.Bytes();
  }

  // Counts the cursors on the first session's database, Setup included; 0 when the database is not
  // found.
  size_t OpenCursors() {
    TzvAbstractDatabase* db = nullptr;
    TzvAbstractServerObject::LookupByID(SessionID, Db, db);
    return db != nullptr ? static_cast<size_t>(db->CursorCount()) : 0;
  }

  TzvBaseID Db = 0;
  TzvAbstractCursor* Setup = nullptr;
  uint32_t RecordLength = 0;
  TzvGuid DictGuid{};
  int32_t DictCurrentID = 0;
};

TEST_F(zvchCursorOpenMessagesTest, EveryGenerationAnswersCursorIndexAndDictionary) {
  const size_t before = OpenCursors();
  // 561 and 562: cursor, default index, dictionary.
  for (const auto& [id, body] : {std::pair{zvnmDatabaseCursorOpen, Packed561("Orders", Db)},
                                 std::pair{zvnmDatabaseCursorOpen2, Typed(2, {})}}) {
    const TzvProtocolReply r = Send(id, body);
    ASSERT_EQ(0u, r.Code) << id;
    EXPECT_EQ(id, r.MsgID);
    const TzvCoOpenReply o = zvCoReadOpenReply(r.Data, 1);
    TzvAbstractCursor* c = nullptr;
    ASSERT_EQ(0, TzvAbstractServerObject::LookupByID(SessionID, static_cast<TzvBaseID>(o.CursorID), c)) << id;
    int32_t indexID = 0;
    ASSERT_EQ(0, c->GetIndexID(indexID));
    EXPECT_EQ(indexID, o.IndexID);
    EXPECT_TRUE(o.HasDictionary);
  }
  // Both cursors opened in the loop are still open.
  EXPECT_EQ(before + 2, OpenCursors());

  // 563 with the current dictionary: False and nothing after it; with a stale one True and the dictionary.
  TzvCoTyped current;
  current.Guid = DictGuid;
  current.CurrentID = DictCurrentID;
  TzvProtocolReply r = Send(zvnmDatabaseCursorOpen3, Typed(3, current));
  ASSERT_EQ(0u, r.Code);
  TzvCoOpenReply o = zvCoReadOpenReply(r.Data, 2);
  EXPECT_FALSE(o.DictionarySent);
  TzvCoTyped stale = current;
  // The GUID still matches; a different current ID alone makes the dictionary stale.
  stale.CurrentID = DictCurrentID + 1;
  r = Send(zvnmDatabaseCursorOpen3, Typed(3, stale));
  ASSERT_EQ(0u, r.Code);
  o = zvCoReadOpenReply(r.Data, 2);
  EXPECT_TRUE(o.DictionarySent);
  EXPECT_TRUE(o.HasDictionary);

  // 564 plain: the auto-increment value after the Boolean.
  r = Send(zvnmDatabaseCursorOpen4, Typed(4, current));
  ASSERT_EQ(0u, r.Code);
  EXPECT_EQ(zvnmDatabaseCursorOpen4, r.MsgID);
  o = zvCoReadOpenReply(r.Data, 3);
  EXPECT_FALSE(o.DictionarySent);
  EXPECT_FALSE(o.HasDictionary);
}

TEST_F(zvchCursorOpenMessagesTest, FailedOpensLeaveNoCursorAndAnswerPlainly) {
  const size_t before = OpenCursors();
  struct {
    TzvMsgID ID;
    std::vector<uint8_t> Body;
  } cases[] = {
      {zvnmDatabaseCursorOpen, Packed561("Missing", Db)},
      {zvnmDatabaseCursorOpen2, Typed(2, {u"Missing"})},
      // The multipart form is never used for a failure.
      {zvnmDatabaseCursorOpen4, Typed(4, {u"Missing", {}, 0, 3})},
  };
  for (const auto& c : cases) {
    const TzvProtocolReply r = Send(c.ID, c.Body);
    EXPECT_NE(0u, r.Code) << c.ID;
    EXPECT_EQ(c.ID, r.MsgID);
    EXPECT_TRUE(r.Data.empty()) << c.ID;
  }
  // Another session's database: 9990.
  const TzvSessionID other = LogIn();
  ASSERT_NE(0u, other);
  TzvProtocolReply r = Send(zvnmDatabaseCursorOpen2, Typed(2, {}), other);
  EXPECT_EQ(9990u, r.Code);
  EXPECT_TRUE(r.Data.empty());
  EXPECT_EQ(before, OpenCursors());
}

TEST_F(zvchCursorOpenMessagesTest, MalformedRequestsFailBeforeAnyOpen) {
  const size_t before = OpenCursors();
  TzvCoTyped negative;
  negative.FltTimeout = -1;
  TzvCoTyped huge;
  // 4294967296, the first value past 32 bits; the cast comes before the addition, which would
  // otherwise wrap to 0.
  huge.FltTimeout = int64_t(UINT32_MAX) + 1;
  TzvCoTyped largest;
  largest.FltTimeout = int64_t(UINT32_MAX);
  EXPECT_NE(0u, Send(zvnmDatabaseCursorOpen4, Typed(4, negative)).Code);
  EXPECT_NE(0u, Send(zvnmDatabaseCursorOpen4, Typed(4, huge)).Code);
  // Truncated packed and typed bodies.
  std::vector<uint8_t> packed = Packed561("Orders", Db);
  // One byte short of the full 266.
  packed.resize(265);
  EXPECT_EQ(9986u, Send(zvnmDatabaseCursorOpen, packed).Code);
  std::vector<uint8_t> typed = Typed(5, {});
  for (size_t cut : {size_t(0), size_t(3), typed.size() / 2, typed.size() - 1}) {
    std::vector<uint8_t> t(typed.begin(), typed.begin() + static_cast<ptrdiff_t>(cut));
    EXPECT_NE(0u, Send(zvnmDatabaseCursorOpenCached, t).Code) << cut;
  }
  // Counted before the largest timeout is sent, because that open succeeds and adds a cursor.
  EXPECT_EQ(before, OpenCursors());
  EXPECT_EQ(0u, Send(zvnmDatabaseCursorOpen4, Typed(4, largest)).Code);
}

TEST_F(zvchCursorOpenMessagesTest, MultipartOpenBringsTheFirstRecordAndItsBookmark) {
  constexpr int32_t cBoth = 3; // multipart and bookmark
  // Empty table: the open part, then 8706 for the read and 8705 for the other read, no bookmark.
  TzvProtocolReply r = Send(zvnmDatabaseCursorOpen4, Typed(4, {u"Orders", {}, 0, cBoth}));
  ASSERT_EQ(255u, r.MsgID);
  ASSERT_EQ(0u, r.Code);
  std::vector<TzvCoSubMessage> parts = zvCoSplit(r.Data);
  ASSERT_GE(parts.size(), 2u);
  EXPECT_EQ(zvnmDatabaseCursorOpen4, parts[0].ID);
  EXPECT_EQ(0u, parts[0].Result);
  EXPECT_EQ(8706u, parts[1].Result);
  ASSERT_EQ(3u, parts.size());
  EXPECT_EQ(8705u, parts[2].Result);
  for (const auto& p : parts)
    EXPECT_NE(785u, p.ID & ~cCoReadAheadBit);

  Insert(10);
  Insert(20);
  for (const int32_t flip : {0, 4}) {
    r = Send(zvnmDatabaseCursorOpen4, Typed(4, {u"Orders", {}, 0, cBoth | flip}));
    ASSERT_EQ(255u, r.MsgID);
    parts = zvCoSplit(r.Data);
    // Open part, record, bookmark; with the flip bit one more part stands between the open part
    // and the record. The record is therefore found from the end, as the last part but one.
    ASSERT_EQ(3u + (flip != 0 ? 1u : 0u), parts.size()) << flip;
    EXPECT_EQ(zvnmDatabaseCursorOpen4, parts[0].ID);
    const TzvCoOpenReply o = zvCoReadOpenReply(parts[0].Data, 3);
    TzvAbstractCursor* c = nullptr;
    ASSERT_EQ(0, TzvAbstractServerObject::LookupByID(SessionID, static_cast<TzvBaseID>(o.CursorID), c));
    const TzvCoSubMessage& record = parts[parts.size() - 2];
    EXPECT_EQ(cCoReadAheadBit | (flip != 0 ? zvnmCursorRecordGetPrior : zvnmCursorRecordGetNext), record.ID);
    EXPECT_EQ(0u, record.Result);
    ASSERT_EQ(RecordLength, record.Data.size());
    EXPECT_EQ(flip != 0 ? 20 : 10, c->GetFieldAsVariant(record.Data.data(), 0).AsInt64());
    EXPECT_EQ(785u, parts.back().ID);
    // The follow-up read took no lock.
    TzvLockPresent present = TzvLockPresent::lpYesByAnother;
    // The variable starts with another value than the expected one, so a call that left it
    // untouched would not pass.
    EXPECT_EQ(0, c->RecordIsLocked(TzvLockType::zvltWriteLock, present));
    EXPECT_EQ(TzvLockPresent::lpNotAtAll, present);
  }
}

TEST_F(zvchCursorOpenMessagesTest, CachedOpenConfirmsAnUnchangedRecordUnlessTheDictionaryIsStale) {
  Insert(5);
  // The first record's cache info as the client holds it.
  std::vector<uint8_t> rec(RecordLength + 4);
  ASSERT_EQ(0, Setup->SetToBegin());
  ASSERT_EQ(0, Setup->RecordGetNext(TzvLockType::zvltNoLock, rec.data()));
  TzvRecordCacheInfo info{};
  ASSERT_EQ(0, Setup->ExtractCacheInfo(rec.data(), info));
  // With a reference number of 0 Typed would send nil, and there would be nothing to confirm.
  ASSERT_NE(0, info.rciRefNr);
  // Options 1 asks for multipart without a bookmark, so two parts are expected: the open and the
  // record.
  TzvCoTyped req{u"Orders", DictGuid, DictCurrentID, 1, 500, info.rciRefNr, info.rciModifyLSN};
  TzvProtocolReply r = Send(zvnmDatabaseCursorOpenCached, Typed(5, req));
  ASSERT_EQ(255u, r.MsgID);
  std::vector<TzvCoSubMessage> parts = zvCoSplit(r.Data);
  ASSERT_EQ(2u, parts.size());
  EXPECT_EQ(2u, parts[1].Result);
  // Stale dictionary: the dictionary and the full record.
  req.CurrentID = DictCurrentID + 1;
  r = Send(zvnmDatabaseCursorOpenCached, Typed(5, req));
  ASSERT_EQ(255u, r.MsgID);
  parts = zvCoSplit(r.Data);
  ASSERT_EQ(2u, parts.size());
  EXPECT_TRUE(zvCoReadOpenReply(parts[0].Data, 3).HasDictionary);
  EXPECT_EQ(0u, parts[1].Result);
  EXPECT_EQ(RecordLength, parts[1].Data.size());
}

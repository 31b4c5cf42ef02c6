// The fixture of the cursor message tests: a real engine session with a cacheable table "Orders" (fields ID and
// Name, the unique index "ById" on ID as the current index) holding the IDs 10, 20, 30, 40, 50, a cursor on it, and
// requests sent through the loopback transport with the wire client's builders.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "zvchProtocolFixture.h"
#include "zvsdDatabase.h"
#include "zvsrServerTableCursor.h"
#include "zvtwWireClient.h"
#include "zvtwWireCursorRequests.h"

class TzvCursorMessagesFixture : public TzvProtocolFixture {
protected:
  void SetUp() override {
    TzvProtocolFixture::SetUp();
    Db = OpenDatabase();
    ASSERT_NE(0u, Db);
    Cursor = OpenCursor(Db, u"Orders", 0, true, true);
    ASSERT_NE(nullptr, Cursor);
    CursorID = Cursor->RemoteID();
    RecordLength = Cursor->RecordLength();
    for (int32_t id : {50, 10, 40, 20, 30}) {
      std::vector<uint8_t> r = Record(id);
      r.resize(RecordLength + 4);
      ASSERT_EQ(0, Cursor->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr));
    }
    ASSERT_EQ(0, Cursor->GetKeyLength(KeyLength));
    ASSERT_EQ(0, Cursor->sbcGetBookmarkSize(BookmarkSize));
    ASSERT_GT(BookmarkSize, 0u);
  }

  TzvProtocolReply Send(const TzvWireRequest& aRequest, TzvSessionID aSessionID = 0) {
    return TzvProtocolFixture::Send(aRequest.MsgID, aRequest.Body, aSessionID);
  }
  using TzvProtocolFixture::Send;

  // A record image with ID aID (Name NULL), RecordLength bytes.
  std::vector<uint8_t> Record(int32_t aID) const {
    std::vector<uint8_t> r(RecordLength + 4, 0);
    Cursor->RecordBufferClear(r.data());
    Cursor->SetFieldAsVariantSelf(r.data(), 0, TzvVariant(aID));
    r.resize(RecordLength);
    return r;
  }

  // The key of ID aID in the current index, KeyLength bytes.
  std::vector<uint8_t> DirectKey(int32_t aID) const {
    std::vector<uint8_t> r = Record(aID);
    r.resize(RecordLength + 4);
    std::vector<uint8_t> key(KeyLength + 16, 0);
    EXPECT_EQ(0, Cursor->BuildKey(r.data(), key.data(), true));
    key.resize(KeyLength);
    return key;
  }

  int64_t IdOf(const std::vector<uint8_t>& aRecord) const {
    if (aRecord.size() < RecordLength) return -1;
    return Cursor->GetFieldAsVariant(aRecord.data(), 0).AsInt64();
  }

  // The sub-messages of a multipart reply (none when it is not one).
  static std::vector<TzvWireReplyPart> Parts(const TzvProtocolReply& aReply) {
    std::vector<TzvWireReplyPart> parts;
    if (aReply.MsgID == zvnmMultipartReply) {
      EXPECT_TRUE(zvWireReplyParts(aReply.Data, parts));
    }
    return parts;
  }

  // The bookmark of the cursor's record with ID aID (through the engine, not the wire).
  std::vector<uint8_t> BookmarkOf(int32_t aID) {
    std::vector<uint8_t> key = Record(aID);
    key.resize(RecordLength + 4);
    EXPECT_EQ(0, Cursor->SetToKey(TzvSearchKeyAction::skaEqualFirst, 1, 0, false, key.data()));
    // The search stands before the record: the read moves onto it.
    EXPECT_EQ(0, Cursor->RecordGetNext(TzvLockType::zvltNoLock, nullptr));
    std::vector<uint8_t> bookmark(BookmarkSize);
    EXPECT_EQ(0, Cursor->GetBookmark(bookmark.data(), BookmarkSize));
    return bookmark;
  }

  // The ID in the record part of a multipart reply that read one (-1 when none did).
  int64_t RecordPartID(const std::vector<TzvWireReplyPart>& aParts) const {
    for (const TzvWireReplyPart& p : aParts) {
      const uint32_t id = p.ID & 0x7FFFFFFFu;
      if (p.Result == 0 && p.Data.size() == RecordLength && id >= zvnmCursorRecordGet && id <= zvnmCursorRecordGetPrior)
        return IdOf(p.Data);
    }
    return -1;
  }

  // The ID of the record after the cursor's position (-1 when none), read through the engine.
  int64_t NextID(TzvAbstractCursor* aCursor = nullptr) {
    TzvAbstractCursor* c = aCursor != nullptr ? aCursor : Cursor;
    std::vector<uint8_t> r(c->RecordLength() + 4);
    if (c->RecordGetNext(TzvLockType::zvltNoLock, r.data()) != 0) return -1;
    return c->GetFieldAsVariant(r.data(), 0).AsInt64();
  }

  // The ID of the record the cursor stands on (-1 when none), read through the engine.
  int64_t CurrentID(TzvAbstractCursor* aCursor = nullptr) {
    TzvAbstractCursor* c = aCursor != nullptr ? aCursor : Cursor;
    std::vector<uint8_t> r(c->RecordLength() + 4);
    if (c->RecordGet(TzvLockType::zvltNoLock, r.data()) != 0) return -1;
    return c->GetFieldAsVariant(r.data(), 0).AsInt64();
  }

  TzvBaseID Db = 0;
  TzvAbstractCursor* Cursor = nullptr;
  TzvBaseID CursorID = 0;
  uint32_t RecordLength = 0;
  uint32_t KeyLength = 0;
  uint32_t BookmarkSize = 0;
};

// The wire road fixture: the wire server fixture plus the client's view of the road table (ID, Name, Amount, Body;
// indices ByID and ByName) and the steps the end-to-end tests of every transport take on it: opening the database and
// a cursor, reading records back by key, walking a range, and a BLOB that travels in one request and one reply.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "zvStorageRoad.h"
#include "zvllEndian.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsrServerDataDict.h"
#include "zvstMessages.h"
#include "zvtwWireServerFixture.h"

class TzvWireRoadFixture : public TzvWireServerFixture {
protected:
  static constexpr int32_t cRoadFieldName = 1;
  static constexpr int32_t cRoadFieldBody = 3;

  void SetUp() override {
    // The client's view of the record layout: the server's dictionary, made the same way.
    Dict = TzvStorageRoad::NewDictionary();
    Dict->FieldsDescriptor()->AddField(u"Body", u"", TzvFieldType::zvtBlob, 0, 0, false);
    RecordLength = static_cast<uint16_t>(Dict->FieldsDescriptor()->RecordLength());
  }

  // A record of aID and aName (at most 20 characters); aBody not 0 sets the BLOB field.
  std::vector<uint8_t> Record(int32_t aID, const std::u16string& aName, TzvBlobNr aBody = 0) const {
    std::vector<uint8_t> r(RecordLength + 8u, 0);
    TzvFieldsDescriptor* f = Dict->FieldsDescriptor();
    f->InitRecord(r.data());
    f->SetRecordField(0, r.data(), &aID);
    char16_t name[32] = {};
    std::copy_n(aName.data(), std::min<size_t>(aName.size(), 20), name);
    f->SetRecordField(cRoadFieldName, r.data(), name);
    if (aBody != 0) f->SetRecordField(cRoadFieldBody, r.data(), &aBody);
    r.resize(RecordLength);
    return r;
  }

  // The record's ID; -1 for a short record or a null ID.
  int32_t ID(const std::vector<uint8_t>& aRecord) const {
    int32_t id = -1;
    bool isNull = true;
    if (aRecord.size() < RecordLength) return -1;
    Dict->FieldsDescriptor()->GetRecordField(0, aRecord.data(), isNull, &id);
    return isNull ? -1 : id;
  }

  // The record's name; "?" for a short record.
  std::u16string Name(const std::vector<uint8_t>& aRecord) const {
    char16_t name[32] = {};
    bool isNull = true;
    if (aRecord.size() < RecordLength) return u"?";
    Dict->FieldsDescriptor()->GetRecordField(cRoadFieldName, aRecord.data(), isNull, name);
    return isNull ? std::u16string() : std::u16string(name);
  }

  // The BLOB field's number; 0 for a short record or a null field.
  TzvBlobNr Body(const std::vector<uint8_t>& aRecord) const {
    TzvBlobNr nr = 0;
    bool isNull = true;
    if (aRecord.size() < RecordLength) return 0;
    Dict->FieldsDescriptor()->GetRecordField(cRoadFieldBody, aRecord.data(), isNull, &nr);
    return isNull ? 0 : nr;
  }

  // The arguments of a BLOB message on the Body field of the record being inserted.
  TzvWireBlobArgs BlobArgs(TzvBaseID aCursor, TzvBlobNr aNr) const {
    TzvWireBlobArgs a;
    a.CursorID = aCursor;
    a.FieldNo = cRoadFieldBody;
    a.RecID = TzvRecID{-1, -1};
    a.BlobNr = aNr;
    return a;
  }

  // Opens aFolder as a database (290) and a cursor on "Road" by ByID (564) for a logged-in client.
  void OpenRoad(TzvWireClient& aClient, const std::string& aFolder, TzvBaseID& aDatabase, TzvBaseID& aCursor) {
    aDatabase = aCursor = 0;
    TzvWireReply r = aClient.Send(zvWireDatabaseOpen2(u"Path", zvUtf8ToString(aFolder)));
    ASSERT_EQ(0u, r.Code);
    {
      TzvWireTypedReader reader(r.Data);
      reader.R().ReadBoolean();
      reader.R().ReadInteger();
      aDatabase = static_cast<TzvBaseID>(reader.R().ReadInteger());
    }
    ASSERT_NE(0u, aDatabase);
    r = aClient.Send(zvWireCursorOpen4(aDatabase, u"Road", u"ByID", -1, 0));
    ASSERT_EQ(0u, r.Code);
    {
      TzvWireTypedReader reader(r.Data);
      aCursor = static_cast<TzvBaseID>(reader.R().ReadInteger());
    }
    ASSERT_NE(0u, aCursor);
  }

  // Reads each of aIDs by key on ByID (884): the first part of the reply is that record, named aName(id) when
  // aName is given.
  void ExpectByKey(TzvWireClient& aClient, TzvBaseID aCursor, std::initializer_list<int32_t> aIDs,
                   const std::function<std::u16string(int32_t)>& aName = {}) {
    for (int32_t id : aIDs) {
      const TzvWireReply r =
          aClient.Send(zvWireCursorRecordGetForKey(aCursor, 1, Record(id, u""), false, RecordLength));
      ASSERT_EQ(0u, r.Code);
      std::vector<TzvWireReplyPart> parts;
      ASSERT_TRUE(zvWireReplyParts(r.Data, parts));
      ASSERT_FALSE(parts.empty());
      EXPECT_EQ(id, ID(parts[0].Data));
      if (aName) {
        EXPECT_EQ(aName(id), Name(parts[0].Data));
      }
    }
  }

  // Sets the range aFirst..aLast on ByID (891) and walks it forward: exactly those IDs in order, then the end of the
  // range (8706).
  void ExpectRangeWalk(TzvWireClient& aClient, TzvBaseID aCursor, int32_t aFirst, int32_t aLast) {
    TzvWireReply r = aClient.Send(zvWireCursorRangeSet2(aCursor, 1, Record(aFirst, u""), false, Record(aLast, u""),
                                                        false, false, false, RecordLength));
    ASSERT_EQ(0u, r.Code);
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < aLast - aFirst + 11; ++i) {
      r = aClient.Send(zvWireCursorRecordGet(zvnmCursorRecordGetNext, aCursor, 0, RecordLength));
      if (r.Code != 0) {
        EXPECT_EQ(8706u, r.Code);
        break;
      }
      ids.push_back(ID(r.Data));
    }
    ASSERT_EQ(size_t(aLast - aFirst + 1), ids.size());
    for (int32_t i = 0; i <= aLast - aFirst; ++i)
      EXPECT_EQ(aFirst + i, ids[size_t(i)]);
  }

  // A 300 KB BLOB (its bytes shifted by aSeed) created on the cursor, written in one request and read back in one
  // reply: both are larger than one part or one fill of every transport.
  void ExpectBlobRoundTrip(TzvWireClient& aClient, TzvBaseID aCursor, size_t aSeed = 0) {
    std::vector<uint8_t> blob(300 * 1024);
    for (size_t i = 0; i < blob.size(); ++i)
      blob[i] = static_cast<uint8_t>((i * 131 + 7 + aSeed) % 251);
    TzvWireReply r = aClient.Send(zvWireCursorBlob(zvnmCursorBlobCreate3, BlobArgs(aCursor, 0)));
    ASSERT_EQ(0u, r.Code);
    ASSERT_EQ(8u, r.Data.size());
    const TzvBlobNr nr = zvReadInt64LE(r.Data.data());
    TzvWireBlobArgs w = BlobArgs(aCursor, nr);
    w.Data = blob;
    w.Len = static_cast<int32_t>(blob.size());
    ASSERT_EQ(0u, aClient.Send(zvWireCursorBlob(zvnmCursorBlobWrite3, w)).Code);
    TzvWireBlobArgs rd = BlobArgs(aCursor, nr);
    rd.Len = static_cast<int32_t>(blob.size());
    r = aClient.Send(zvWireCursorBlob(zvnmCursorBlobRead3, rd));
    ASSERT_EQ(0u, r.Code);
    ASSERT_EQ(blob.size() + 13, r.Data.size());
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), r.Data.begin() + 13));
  }

  std::unique_ptr<TzvServerDataDict> Dict;
  uint16_t RecordLength = 0;
};

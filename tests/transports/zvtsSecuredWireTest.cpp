// The tunnel end to end over loopback: zv_wire_server wires TCP → secured command handler → listening Blowfish/RC4
// secured transport → server command handler ("--secured-key"); the wire client talks through a send-mode secured
// transport around its TCP transport, logs in inside the tunnel, opens a cursor, inserts records, reads them by key
// and in a range, closes and logs out. What crossed the wire holds none of the inserted texts in clear.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zvStorageRoad.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsrServerDataDict.h"
#include "zvstMessages.h"
#include "zvtwWireServerFixture.h"

namespace {
constexpr int32_t cSwtRecords = 100;
constexpr int32_t cSwtFieldName = 1;
} // namespace

class zvtsSecuredWireTest : public TzvWireServerFixture {
protected:
  void SetUp() override {
    Dict = TzvStorageRoad::NewDictionary();
    Dict->FieldsDescriptor()->AddField(u"Body", u"", TzvFieldType::zvtBlob, 0, 0, false);
    RecordLength = static_cast<uint16_t>(Dict->FieldsDescriptor()->RecordLength());
  }

  std::vector<uint8_t> Record(int32_t aID, const std::u16string& aName) const {
    std::vector<uint8_t> r(RecordLength + 8u, 0);
    TzvFieldsDescriptor* f = Dict->FieldsDescriptor();
    f->InitRecord(r.data());
    f->SetRecordField(0, r.data(), &aID);
    char16_t name[32] = {};
    std::copy_n(aName.data(), std::min<size_t>(aName.size(), 20), name);
    f->SetRecordField(cSwtFieldName, r.data(), name);
    r.resize(RecordLength);
    return r;
  }

  int32_t ID(const std::vector<uint8_t>& aRecord) const {
    int32_t id = -1;
    bool isNull = true;
    if (aRecord.size() < RecordLength) return -1;
    Dict->FieldsDescriptor()->GetRecordField(0, aRecord.data(), isNull, &id);
    return isNull ? -1 : id;
  }

  std::u16string Name(const std::vector<uint8_t>& aRecord) const {
    char16_t name[32] = {};
    bool isNull = true;
    if (aRecord.size() < RecordLength) return u"?";
    Dict->FieldsDescriptor()->GetRecordField(cSwtFieldName, aRecord.data(), isNull, name);
    return isNull ? std::u16string() : std::u16string(name);
  }

  std::unique_ptr<TzvServerDataDict> Dict;
  uint16_t RecordLength = 0;
};

TEST_F(zvtsSecuredWireTest, AClientWorksThroughTheTunnelAndNothingTravelsInClear) {
  std::filesystem::create_directories(DataFolder());
  ASSERT_TRUE(Server.Start(ZV_WIRE_SERVER, {"--data", DataFolder(), "--insecure", "--road-table", "Road",
                                            "--secured-key", "wire tunnel phrase"}))
      << Server.Error();
  {
    // Another key cannot get in: the server drops the tunnelled log-in.
    TzvWireClient stranger(Server.Port());
    stranger.UseSecuredTransport("another phrase");
    EXPECT_EQ(15522, stranger.LogIn());
  }
  TzvWireClient client(Server.Port());
  client.UseSecuredTransport("wire tunnel phrase");
  ASSERT_EQ(0, client.LogIn());
  TzvWireReply r = client.Send(zvWireDatabaseOpen2(u"Path", zvUtf8ToString(DataFolder())));
  ASSERT_EQ(0u, r.Code);
  TzvBaseID db = 0;
  {
    TzvWireTypedReader reader(r.Data);
    reader.R().ReadBoolean();
    reader.R().ReadInteger();
    db = static_cast<TzvBaseID>(reader.R().ReadInteger());
  }
  ASSERT_NE(0u, db);
  r = client.Send(zvWireCursorOpen4(db, u"Road", u"ByID", -1, 0));
  ASSERT_EQ(0u, r.Code);
  TzvBaseID cursor = 0;
  {
    TzvWireTypedReader reader(r.Data);
    cursor = static_cast<TzvBaseID>(reader.R().ReadInteger());
  }
  ASSERT_NE(0u, cursor);

  for (int32_t i = 0; i < cSwtRecords; ++i) {
    const int32_t id = (i * 37) % cSwtRecords + 1;
    r = client.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, cursor,
                                             Record(id, u"Tunnelled" + zvUtf8ToString(std::to_string(id)))));
    ASSERT_EQ(0u, r.Code) << "insert " << id;
  }
  // By key (884).
  for (int32_t id : {1, 42, 100}) {
    r = client.Send(zvWireCursorRecordGetForKey(cursor, 1, Record(id, u""), false, RecordLength));
    ASSERT_EQ(0u, r.Code);
    std::vector<TzvWireReplyPart> parts;
    ASSERT_TRUE(zvWireReplyParts(r.Data, parts));
    ASSERT_FALSE(parts.empty());
    EXPECT_EQ(id, ID(parts[0].Data));
    EXPECT_EQ(u"Tunnelled" + zvUtf8ToString(std::to_string(id)), Name(parts[0].Data));
  }
  // A range (891), walked forward.
  r = client.Send(zvWireCursorRangeSet2(cursor, 1, Record(10, u""), false, Record(19, u""), false, false, false,
                                        RecordLength));
  ASSERT_EQ(0u, r.Code);
  std::vector<int32_t> ids;
  for (int i = 0; i < 20; ++i) {
    r = client.Send(zvWireCursorRecordGet(zvnmCursorRecordGetNext, cursor, 0, RecordLength));
    if (r.Code != 0) {
      EXPECT_EQ(8706u, r.Code);
      break;
    }
    ids.push_back(ID(r.Data));
  }
  ASSERT_EQ(10u, ids.size());
  for (int32_t i = 0; i < 10; ++i)
    EXPECT_EQ(10 + i, ids[size_t(i)]);

  EXPECT_EQ(0u, client.Send(zvWireCursorClose(cursor)).Code);
  EXPECT_EQ(0u, client.Send(zvWireDatabaseClose(db)).Code);
  client.LogOut();

  // The inserted names travel as UTF-16 inside the records: none of them shows in the inner traffic.
  const std::vector<uint8_t> traffic = client.InnerTraffic();
  ASSERT_FALSE(traffic.empty());
  const std::u16string needle = u"Tunnelled";
  const auto* n = reinterpret_cast<const uint8_t*>(needle.data());
  EXPECT_EQ(traffic.end(), std::search(traffic.begin(), traffic.end(), n, n + needle.size() * 2));
  const std::string ascii = "Road";
  EXPECT_EQ(traffic.end(), std::search(traffic.begin(), traffic.end(), ascii.begin(), ascii.end()));
}

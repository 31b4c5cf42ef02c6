// Log-in over loopback TCP on a secure zv_wire_server with its security monitor: stored users log in, a wrong
// password is refused with 10036, and a read-only user's insert is refused with 10498.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "zvStorageRoad.h"
#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsrServerDataDict.h"
#include "zvstMessages.h"
#include "zvtwWireServerFixture.h"

namespace {

class zvtwWireSecurityTest : public TzvWireServerFixture {
protected:
  void StartSecure() {
    std::filesystem::create_directories(DataFolder());
    ASSERT_TRUE(Server.Start(ZV_WIRE_SERVER, {"--data", DataFolder(), "--system", SystemFolder(), "--road-table",
                                              "Road", "--user", "reader:read-pass:r", "--user", "ann:ann-pass:rw"}))
        << Server.Error();
  }
  std::string SystemFolder() const { return Temp.File("system"); }
  TzvString FirstPassword() const {
    std::ifstream in(SystemFolder() + "/initial-admin-password");
    std::string line;
    std::getline(in, line);
    return zvUtf8ToString(line);
  }
  // 290 on the data folder, by path or (aAlias) by name: the database's ID, 0 on failure.
  TzvBaseID OpenDatabase(TzvWireClient& aClient, uint32_t& aCode, const TzvString& aAlias = {}) {
    TzvWireReply r = aClient.Send(aAlias.empty() ? zvWireDatabaseOpen2(u"Path", zvUtf8ToString(DataFolder()))
                                                 : zvWireDatabaseOpen2(u"Name", aAlias));
    aCode = r.Code;
    if (r.Code != 0) return 0;
    TzvWireTypedReader reader(r.Data);
    reader.R().ReadBoolean();
    reader.R().ReadInteger();
    return static_cast<TzvBaseID>(reader.R().ReadInteger());
  }
  TzvBaseID OpenRoad(TzvWireClient& aClient, TzvBaseID aDatabase) {
    TzvWireReply r = aClient.Send(zvWireCursorOpen4(aDatabase, u"Road", u"ByID", -1, 0));
    EXPECT_EQ(0u, r.Code);
    if (r.Code != 0) return 0;
    TzvWireTypedReader reader(r.Data);
    return static_cast<TzvBaseID>(reader.R().ReadInteger());
  }
  std::vector<uint8_t> Record(int32_t aID) const {
    auto dict = TzvStorageRoad::NewDictionary();
    dict->FieldsDescriptor()->AddField(u"Body", u"", TzvFieldType::zvtBlob, 0, 0, false);
    std::vector<uint8_t> r(dict->FieldsDescriptor()->RecordLength() + 8u, 0);
    dict->FieldsDescriptor()->InitRecord(r.data());
    dict->FieldsDescriptor()->SetRecordField(0, r.data(), &aID);
    r.resize(dict->FieldsDescriptor()->RecordLength());
    return r;
  }
};

TEST_F(zvtwWireSecurityTest, StoredUsersLogInAndTheirRightsHoldOverTCP) {
  StartSecure();
  const TzvString first = FirstPassword();
  ASSERT_EQ(24u, first.size()) << "the first start wrote the administrator's password";

  // The administrator with the first password logs in and opens a database.
  TzvWireClient admin(Server.Port());
  ASSERT_EQ(0, admin.LogIn(u"Administrator", first));
  uint32_t code = 1;
  EXPECT_NE(0u, OpenDatabase(admin, code));
  EXPECT_EQ(0u, code);

  // Wrong passwords, unknown users and the old built-in password are refused; no session opens.
  for (const auto& [user, password] : std::vector<std::pair<TzvString, TzvString>>{
           {u"Administrator", u"wrong"}, {u"Administrator", u"Tamblix"}, {u"nobody", u"x"}, {u"ann", u""}}) {
    TzvWireClient client(Server.Port());
    EXPECT_EQ(zvrcUnknownUserOrPassword, client.LogIn(user, password)) << zvStringToUtf8(user);
    EXPECT_EQ(0u, client.Session());
  }

  // Rights belong to aliases: the administrator names the data folder; a user who is no administrator may not.
  EXPECT_EQ(0u, admin.Send(zvWireSessionAliasAdd3(u"Shop", zvUtf8ToString(DataFolder()), false)).Code);
  TzvWireClient ann(Server.Port());
  ASSERT_EQ(0, ann.LogIn(u"ann", u"ann-pass"));
  EXPECT_EQ(uint32_t(zvrcInsufficientTableRights),
            ann.Send(zvWireSessionAliasAdd3(u"Mine", zvUtf8ToString(DataFolder()), false)).Code);

  // A user with read and write inserts; a read-only user's insert is answered 10498, its reads go on.
  const TzvBaseID annCursor = OpenRoad(ann, OpenDatabase(ann, code, u"Shop"));
  ASSERT_NE(0u, annCursor);
  EXPECT_EQ(0u, ann.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, annCursor, Record(1))).Code);

  TzvWireClient reader(Server.Port());
  ASSERT_EQ(0, reader.LogIn(u"reader", u"read-pass"));
  const TzvBaseID cursor = OpenRoad(reader, OpenDatabase(reader, code, u"Shop"));
  ASSERT_NE(0u, cursor);
  const TzvWireReply insert = reader.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, cursor, Record(2)));
  EXPECT_EQ(uint32_t(zvrcInsufficientTableRights), insert.Code);
  const TzvWireReply read = reader.Send(zvWireCursorRecordGet(zvnmCursorRecordGetNext, cursor, 0,
                                                              static_cast<uint16_t>(Record(0).size())));
  EXPECT_EQ(0u, read.Code) << "reading stays allowed";
}

} // namespace

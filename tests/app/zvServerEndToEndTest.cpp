// End to end: zvServer as a child on a private home folder with an INI work settings file (TCP/IPv4 on 127.0.0.1 and
// a free port), driven by the wire test client as a client program would, across a restart. The client logs in as
// the administrator with the first password the server wrote, registers an alias, builds the road's table over the
// wire (Int32 "ID" with the unique index "ByID", WideString(20) "Name" with "ByName", FmtBCD(18,4) "Amount"), fills,
// reads, walks, counts, changes and deletes through it; the next start finds the records, the alias and the same
// administrator.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zvStorageRoad.h"
#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFmtBcd.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerProcessSupport.h"
#include "zvstMessages.h"
#include "zvtwWireClient.h"
#include "zvtwWireCursorRequests.h"
#include "zvtwWireDatabaseRequests.h"
#include "zvthHttpTransport.h"
#include "zvthWinCryptUtils.h"

namespace {

constexpr int32_t cSetRecords = 1000;
constexpr int32_t cSetModified = 500;
constexpr int32_t cSetDeleted = 600;
constexpr int cSetAmountPrecision = 18;
constexpr int cSetAmountPlaces = 4;

std::string zvsetFirstLine(const std::string& aPath) {
  std::ifstream in(aPath);
  std::string line;
  std::getline(in, line);
  return line;
}

TzvBaseID zvsetOpenedDatabase(const TzvWireReply& aReply) {
  TzvWireTypedReader reader(aReply.Data);
  reader.R().ReadBoolean();
  reader.R().ReadInteger();
  return static_cast<TzvBaseID>(reader.R().ReadInteger());
}

// One record of the road's table as the client sees it; Amount in ten-thousandths.
struct TzvSetRow {
  int32_t ID = -1;
  std::u16string Name;
  int64_t Amount = 0;
};

// The record first inserted for an ID: names repeat (fixed width, so every collation orders them alike), amounts
// have both signs and use the four places.
TzvSetRow zvsetInserted(int32_t aID) {
  const std::string n = std::to_string(1000 + aID % 97).substr(1);
  return {aID, u"Name" + std::u16string(n.begin(), n.end()), static_cast<int64_t>(aID) * 10007 - 3000000};
}

} // namespace

class TzvServerEndToEndTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The client's view of the record layout: the dictionary the client sends for the build.
    Dict = TzvStorageRoad::NewDictionary();
    RecordLength = static_cast<uint16_t>(Dict->FieldsDescriptor()->RecordLength());
  }

  std::vector<uint8_t> Record(const TzvSetRow& aRow) const {
    std::vector<uint8_t> r(RecordLength + 8u, 0);
    TzvFieldsDescriptor* f = Dict->FieldsDescriptor();
    f->InitRecord(r.data());
    f->SetRecordField(0, r.data(), &aRow.ID);
    char16_t name[TzvStorageRoad::cNameChars + 1] = {};
    std::copy_n(aRow.Name.data(), std::min<size_t>(aRow.Name.size(), TzvStorageRoad::cNameChars), name);
    f->SetRecordField(1, r.data(), name);
    TBcd bcd;
    bcd.Precision = cSetAmountPrecision;
    bcd.SignSpecialPlaces = static_cast<uint8_t>(cSetAmountPlaces | (aRow.Amount < 0 ? zvBcdSignBit : 0));
    uint64_t rest = aRow.Amount < 0 ? 0 - static_cast<uint64_t>(aRow.Amount) : static_cast<uint64_t>(aRow.Amount);
    for (int i = cSetAmountPrecision - 1; i >= 0; --i, rest /= 10) {
      const auto digit = static_cast<uint8_t>(rest % 10);
      bcd.Fraction[i / 2] |= (i & 1) ? digit : static_cast<uint8_t>(digit << 4);
    }
    f->SetRecordField(2, r.data(), &bcd);
    r.resize(RecordLength);
    return r;
  }

  std::vector<uint8_t> Key(int32_t aID) const { return Record({aID, u"", 0}); }

  TzvSetRow Row(const std::vector<uint8_t>& aRecord) const {
    TzvSetRow row;
    if (aRecord.size() < RecordLength) return row;
    TzvFieldsDescriptor* f = Dict->FieldsDescriptor();
    bool isNull = true;
    f->GetRecordField(0, aRecord.data(), isNull, &row.ID);
    if (isNull) row.ID = -1;
    char16_t name[TzvStorageRoad::cNameChars + 1] = {};
    f->GetRecordField(1, aRecord.data(), isNull, name);
    row.Name.assign(name, std::find(name, name + TzvStorageRoad::cNameChars, u'\0'));
    uint8_t bytes[sizeof(TBcd)] = {};
    f->GetRecordField(2, aRecord.data(), isNull, bytes);
    const TBcd bcd = zvBcdFromBytes(bytes, static_cast<size_t>(zvBcdStoredSize(cSetAmountPrecision)));
    uint64_t value = 0;
    for (int i = 0; i < bcd.Precision && i < zvBcdMaxDigits; ++i) value = value * 10 + zvBcdDigit(bcd, i);
    row.Amount = zvBcdIsNegative(bcd) ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    return row;
  }

  // Logs in as the administrator and opens the database by the alias "Road"; answers its ID (0: failed).
  TzvBaseID OpenRoad(TzvWireClient& aClient, const std::string& aPassword) {
    EXPECT_EQ(0, aClient.LogIn(u"Administrator", zvUtf8ToString(aPassword)));
    const TzvWireReply r = aClient.Send(zvWireDatabaseOpen2(u"Name", u"Road"));
    EXPECT_EQ(0u, r.Code) << "the database by its alias";
    return r.Code == 0 ? zvsetOpenedDatabase(r) : 0;
  }

  TzvBaseID OpenCursor(TzvWireClient& aClient, TzvBaseID aDatabase, const TzvString& aIndex) {
    const TzvWireReply r = aClient.Send(zvWireCursorOpen4(aDatabase, u"Road", aIndex, -1, 0));
    EXPECT_EQ(0u, r.Code) << "cursor on " << zvStringToUtf8(aIndex);
    if (r.Code != 0 || r.Data.size() < 4) return 0;
    TzvWireTypedReader reader(r.Data);
    return static_cast<TzvBaseID>(reader.R().ReadInteger());
  }

  // 884 on ByID: the record of aID, or a row with ID -1 and the code in Amount.
  TzvSetRow ReadByKey(TzvWireClient& aClient, TzvBaseID aCursor, int32_t aID) {
    const TzvWireReply r = aClient.Send(zvWireCursorRecordGetForKey(aCursor, 1, Key(aID), false, RecordLength));
    if (r.Code != 0) return {-1, u"", r.Code};
    std::vector<TzvWireReplyPart> parts;
    EXPECT_TRUE(zvWireReplyParts(r.Data, parts));
    if (parts.empty() || parts[0].Result != 0) return {-1, u"", -2};
    return Row(parts[0].Data);
  }

  uint32_t Count(TzvWireClient& aClient, TzvBaseID aCursor) {
    const TzvWireReply r = aClient.Send(zvWireCursorOnly(zvnmCursorGetRecordCount, aCursor));
    EXPECT_EQ(0u, r.Code);
    return r.Data.size() >= 4 ? zvReadUInt32LE(r.Data.data()) : 0xFFFFFFFFu;
  }

  // The rows from the table's start forward (802), or from its end backward (803), until the end.
  std::vector<TzvSetRow> Walk(TzvWireClient& aClient, TzvBaseID aCursor, bool aForward) {
    EXPECT_EQ(0u, aClient.Send(zvWireCursorOnly(aForward ? zvnmCursorSetToBegin : zvnmCursorSetToEnd, aCursor)).Code);
    const TzvMsgID step = aForward ? zvnmCursorRecordGetNext : zvnmCursorRecordGetPrior;
    std::vector<TzvSetRow> rows;
    for (int i = 0; i <= cSetRecords + 1; ++i) {
      const TzvWireReply r = aClient.Send(zvWireCursorRecordGet(step, aCursor, 0, RecordLength));
      if (r.Code != 0) {
        EXPECT_EQ(aForward ? 8706u : 8705u, r.Code) << "the walk ends at the end of the table";
        break;
      }
      rows.push_back(Row(r.Data));
    }
    return rows;
  }

  // Walks ByName both ways: each way every row once, names in order, the second way the first reversed for the
  // names; answers the forward walk.
  std::vector<TzvSetRow> WalkByName(TzvWireClient& aClient, TzvBaseID aCursor, size_t aExpected) {
    const std::vector<TzvSetRow> forward = Walk(aClient, aCursor, true);
    const std::vector<TzvSetRow> backward = Walk(aClient, aCursor, false);
    EXPECT_EQ(aExpected, forward.size());
    EXPECT_EQ(aExpected, backward.size());
    for (size_t i = 1; i < forward.size(); ++i) EXPECT_LE(forward[i - 1].Name, forward[i].Name) << i;
    for (size_t i = 0; i < forward.size() && i < backward.size(); ++i)
      EXPECT_EQ(forward[i].Name, backward[backward.size() - 1 - i].Name) << i;
    std::set<int32_t> ids;
    for (const TzvSetRow& row : forward) ids.insert(row.ID);
    EXPECT_EQ(forward.size(), ids.size()) << "each record once";
    return forward;
  }

  TzvsptFolder Folder;
  std::unique_ptr<TzvServerDataDict> Dict;
  uint16_t RecordLength = 0;
};

TEST_F(TzvServerEndToEndTest, AdministratorAliasAndDatabaseAcrossARestart) {
  const uint16_t port = zvsptFreePort();
  ASSERT_NE(port, 0);
  const std::string home = Folder.Home("e2e", port);
  const std::string road = home + "/Data/road";
  std::filesystem::create_directories(road);
  const std::string listening = "Listening on TCP/IPv4 127.0.0.1:" + std::to_string(port) + "\n";
  const std::string passwordFile = home + "/$SYSTEM/initial-admin-password";
  std::string password;
  struct stat passwordStat {};
  std::map<int32_t, TzvSetRow> expected;
  {
    TzvsptChild server(Folder);
    ASSERT_TRUE(server.Start({"/INTERACTIVE", "/CONFIG:" + home}));
    ASSERT_TRUE(server.WaitForOutput(listening)) << server.Out() << server.Err();
    ASSERT_TRUE(server.WaitForOutput("Stop the server with"));
    EXPECT_NE(server.Out().find(passwordFile), std::string::npos) << "where the first password is";
    EXPECT_EQ(server.Out().find("Password:"), std::string::npos) << "the password itself only on a terminal";
    ASSERT_EQ(0, ::stat(passwordFile.c_str(), &passwordStat));
    EXPECT_EQ(passwordStat.st_mode & 0777, 0600u);
    password = zvsetFirstLine(passwordFile);
    ASSERT_FALSE(password.empty());

    {
      TzvWireClient wrong(port);
      EXPECT_EQ(10036, wrong.LogIn(u"Administrator", zvUtf8ToString(password + "x"))) << "first start";
    }
    TzvWireClient client(port);
    ASSERT_EQ(0, client.LogIn(u"Administrator", zvUtf8ToString(password)));
    TzvWireReply r = client.Send(zvWireSessionAliasAdd3(u"Road", zvUtf8ToString(road), true));
    ASSERT_EQ(1, r.Calls);
    EXPECT_EQ(0u, r.Code);
    client.LogOut();
    const TzvBaseID database = OpenRoad(client, password);
    ASSERT_NE(0u, database);

    // The road's table, built over the wire.
    r = client.Send(zvWireDatabaseTableBuild(database, TzvStorageRoad::cTableName, *Dict));
    ASSERT_EQ(0u, r.Code);
    const TzvBaseID byID = OpenCursor(client, database, u"ByID");
    ASSERT_NE(0u, byID);
    // Inserted in a shuffled order: the indices order them.
    for (int32_t i = 0; i < cSetRecords; ++i) {
      const int32_t id = (i * 397) % cSetRecords + 1;
      expected[id] = zvsetInserted(id);
      ASSERT_EQ(0u, client.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, byID, Record(expected[id]))).Code)
          << "insert " << id;
    }
    // A taken ID is refused.
    EXPECT_NE(0u, client.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, byID, Record(expected[7]))).Code);

    for (int32_t id : {1, 123, 1000}) {
      const TzvSetRow row = ReadByKey(client, byID, id);
      EXPECT_EQ(id, row.ID);
      EXPECT_EQ(expected[id].Name, row.Name) << id;
      EXPECT_EQ(expected[id].Amount, row.Amount) << id;
    }
    EXPECT_EQ(-1, ReadByKey(client, byID, cSetRecords + 1).ID) << "no such key";

    const TzvBaseID byName = OpenCursor(client, database, u"ByName");
    ASSERT_NE(0u, byName);
    WalkByName(client, byName, expected.size());
    EXPECT_EQ(static_cast<uint32_t>(cSetRecords), Count(client, byID));

    // Modify and delete the records a key read positions on.
    ASSERT_EQ(cSetModified, ReadByKey(client, byID, cSetModified).ID);
    expected[cSetModified] = {cSetModified, u"Changed", -12345678};
    r = client.Send(zvWireCursorRecordModify2(byID, Record(expected[cSetModified]), true, 0));
    ASSERT_EQ(0u, r.Code);
    ASSERT_EQ(cSetDeleted, ReadByKey(client, byID, cSetDeleted).ID);
    ASSERT_EQ(0u, client.Send(zvWireCursorRecordDelete2(byID, 0, 0)).Code);
    expected.erase(cSetDeleted);
    EXPECT_EQ(-1, ReadByKey(client, byID, cSetDeleted).ID);
    EXPECT_EQ(static_cast<uint32_t>(cSetRecords - 1), Count(client, byID));
    EXPECT_EQ(static_cast<uint32_t>(cSetRecords - 1), Count(client, byName)) << "the other cursor sees it";

    EXPECT_EQ(0u, client.Send(zvWireCursorClose(byName)).Code);
    EXPECT_EQ(0u, client.Send(zvWireCursorClose(byID)).Code);
    EXPECT_EQ(0u, client.Send(zvWireDatabaseClose(database)).Code);
    client.LogOut();

    // A second start on the folder meanwhile is refused.
    TzvsptChild second(Folder);
    ASSERT_TRUE(second.Start({"/INTERACTIVE", "/CONFIG:" + home}));
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_NE(second.Err().find("Another instance of Zorvane Server is already running"), std::string::npos);

    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Err();
  }
  {
    TzvsptChild server(Folder);
    ASSERT_TRUE(server.Start({"/INTERACTIVE", "/CONFIG:" + home}));
    ASSERT_TRUE(server.WaitForOutput(listening)) << server.Out() << server.Err();
    // One administrator: the first password's file is the one the first start wrote, and its password still logs in.
    struct stat st {};
    ASSERT_EQ(0, ::stat(passwordFile.c_str(), &st));
    EXPECT_EQ(passwordStat.st_ino, st.st_ino) << "no new password file";
    EXPECT_EQ(passwordStat.st_mtim.tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(passwordStat.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
    EXPECT_EQ(zvsetFirstLine(passwordFile), password);

    TzvWireClient client(port);
    const TzvBaseID database = OpenRoad(client, password);
    ASSERT_NE(0u, database) << "the alias is still there";
    const TzvBaseID byID = OpenCursor(client, database, u"ByID");
    ASSERT_NE(0u, byID);
    EXPECT_EQ(static_cast<uint32_t>(expected.size()), Count(client, byID));
    const std::vector<TzvSetRow> all = Walk(client, byID, true);
    ASSERT_EQ(expected.size(), all.size());
    auto want = expected.begin();
    for (const TzvSetRow& row : all) {
      EXPECT_EQ(want->first, row.ID);
      EXPECT_EQ(want->second.Name, row.Name) << row.ID;
      EXPECT_EQ(want->second.Amount, row.Amount) << row.ID;
      ++want;
    }
    EXPECT_EQ(-1, ReadByKey(client, byID, cSetDeleted).ID);
    const TzvSetRow changed = ReadByKey(client, byID, cSetModified);
    EXPECT_EQ(u"Changed", changed.Name);
    EXPECT_EQ(-12345678, changed.Amount);
    const TzvBaseID byName = OpenCursor(client, database, u"ByName");
    ASSERT_NE(0u, byName);
    const std::vector<TzvSetRow> named = WalkByName(client, byName, expected.size());
    if (!named.empty()) {
      EXPECT_EQ(u"Changed", named.front().Name) << "the changed name moved in ByName";
    }
    EXPECT_EQ(0u, client.Send(zvWireCursorClose(byName)).Code);
    EXPECT_EQ(0u, client.Send(zvWireCursorClose(byID)).Code);
    EXPECT_EQ(0u, client.Send(zvWireDatabaseClose(database)).Code);
    client.LogOut();
    TzvWireClient wrong(port);
    EXPECT_EQ(10036, wrong.LogIn(u"Administrator", zvUtf8ToString(password + "x")));
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Err();
  }
  // The settings were saved into the settings table: an export of the next start shows the port.
  const std::string exported = Folder.Path() + "/export.ini";
  TzvsptChild server(Folder);
  ASSERT_TRUE(server.Start({"/INTERACTIVE", "/STOP", "/CONFIG:" + home, "/WRITECONFIG:" + exported}));
  EXPECT_EQ(server.Wait(), 0) << server.Err();
  std::ifstream in(exported);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Port_Value=" + std::to_string(port)), std::string::npos) << text;
}

// HTTPS in the server program: /CREATECERTIFICATES:<port> prepares the home folder's certificate stores and HTTP
// configuration, then the server started with its HTTPS transport active serves the wire client's log-in, a table
// built over the wire, inserts, key reads and a change. The client trusts the server through the "ROOT" store of
// that home folder only: with an empty certificate root it does not connect.
TEST_F(TzvServerEndToEndTest, HttpsWithTheCertificatesTheServerCreated) {
  const uint16_t port = zvsptFreePort();
  const uint16_t httpsPort = zvsptFreePort();
  ASSERT_NE(port, 0);
  ASSERT_NE(httpsPort, 0);
  const std::string home = Folder.Home("https", port);
  std::ofstream(home + "/zvServer.zvdbworksettings", std::ios::app)
      << "[HttpTransport]\nActive_Value=1\nListenAddresses_Value=127.0.0.1\nPort_Value=" << httpsPort
      << "\nRespondToBroadcasts_Value=0\n";
  {
    TzvsptChild make(Folder);
    ASSERT_TRUE(make.Start({"/CREATECERTIFICATES:" + std::to_string(httpsPort), "/CONFIG:" + home}));
    EXPECT_EQ(make.Wait(), 0) << make.Err();
    EXPECT_NE(make.Out().find("Certificates for localhost and 127.0.0.1 successfully created."), std::string::npos)
        << make.Out();
  }
  std::filesystem::create_directories(home + "/Data/road");
  TzvsptChild server(Folder);
  ASSERT_TRUE(server.Start({"/INTERACTIVE", "/CONFIG:" + home}));
  ASSERT_TRUE(server.WaitForOutput("Stop the server with")) << server.Out() << server.Err();
  const std::string password = zvsetFirstLine(home + "/$SYSTEM/initial-admin-password");
  ASSERT_FALSE(password.empty());

  struct TRoot {
    ~TRoot() { zvCertSetRoot({}); }
  } restoreRoot;
  auto https = [httpsPort] {
    auto* t = new TzvHttpTransport();
    t->SetMode(TzvTransportMode::zvtmSend);
    t->SetServerName(u"Zorvane@127.0.0.1");
    t->SetPort(httpsPort);
    t->ClientConnectAddress = "127.0.0.1";
    return t;
  };
  std::filesystem::create_directories(Folder.Path() + "/no-certs");
  zvCertSetRoot(Folder.Path() + "/no-certs");
  {
    TzvWireClient untrusting(https());
    EXPECT_NE(0, untrusting.LogIn(u"Administrator", zvUtf8ToString(password))) << "no trust without ROOT";
  }
  zvCertSetRoot(home + "/certs");
  TzvWireClient client(https());
  ASSERT_EQ(0, client.LogIn(u"Administrator", zvUtf8ToString(password))) << server.Out() << server.Err();
  ASSERT_EQ(0u, client.Send(zvWireSessionAliasAdd3(u"Road", zvUtf8ToString(home + "/Data/road"), true)).Code);
  client.LogOut();
  const TzvBaseID database = OpenRoad(client, password);
  ASSERT_NE(0u, database);
  ASSERT_EQ(0u, client.Send(zvWireDatabaseTableBuild(database, TzvStorageRoad::cTableName, *Dict)).Code);
  const TzvBaseID byID = OpenCursor(client, database, u"ByID");
  ASSERT_NE(0u, byID);
  for (int32_t id = 1; id <= 200; ++id)
    ASSERT_EQ(0u, client.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, byID, Record(zvsetInserted(id)))).Code)
        << id;
  for (int32_t id : {1, 77, 200}) {
    const TzvSetRow row = ReadByKey(client, byID, id);
    EXPECT_EQ(id, row.ID);
    EXPECT_EQ(zvsetInserted(id).Name, row.Name);
  }
  ASSERT_EQ(50, ReadByKey(client, byID, 50).ID);
  ASSERT_EQ(0u, client.Send(zvWireCursorRecordModify2(byID, Record({50, u"OverHttps", 42}), true, 0)).Code);
  const TzvSetRow changed = ReadByKey(client, byID, 50);
  EXPECT_EQ(u"OverHttps", changed.Name);
  EXPECT_EQ(42, changed.Amount);
  EXPECT_EQ(200u, Count(client, byID));
  EXPECT_EQ(0u, client.Send(zvWireCursorClose(byID)).Code);
  EXPECT_EQ(0u, client.Send(zvWireDatabaseClose(database)).Code);
  client.LogOut();
  EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Err();
}

// End to end: zvServer as a child on a private home folder with an INI work settings file (TCP/IPv4 on 127.0.0.1 and
// a free port), driven by the wire test client as a client program would, across a restart.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "zvllConst.h"
#include "zvsrServerProcessSupport.h"
#include "zvtwWireClient.h"

namespace {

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

} // namespace

class TzvServerEndToEndTest : public ::testing::Test {
protected:
  TzvsptFolder Folder;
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
  {
    TzvsptChild server(Folder);
    ASSERT_TRUE(server.Start({"/INTERACTIVE", "/CONFIG:" + home}));
    ASSERT_TRUE(server.WaitForOutput(listening)) << server.Out() << server.Err();
    ASSERT_TRUE(server.WaitForOutput("Stop the server with"));
    EXPECT_NE(server.Out().find(passwordFile), std::string::npos) << "where the first password is";
    EXPECT_EQ(server.Out().find("Password:"), std::string::npos) << "the password itself only on a terminal";
    struct stat st;
    ASSERT_EQ(0, ::stat(passwordFile.c_str(), &st));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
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
    r = client.Send(zvWireDatabaseOpen2(u"Name", u"Road"));
    ASSERT_EQ(0u, r.Code);
    const TzvBaseID database = zvsetOpenedDatabase(r);
    EXPECT_NE(0u, database);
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
    EXPECT_EQ(zvsetFirstLine(passwordFile), password) << "one administrator, no new password";
    TzvWireClient client(port);
    ASSERT_EQ(0, client.LogIn(u"Administrator", zvUtf8ToString(password)));
    const TzvWireReply r = client.Send(zvWireDatabaseOpen2(u"Name", u"Road"));
    EXPECT_EQ(0u, r.Code) << "the alias is still there";
    if (r.Code == 0) {
      EXPECT_EQ(0u, client.Send(zvWireDatabaseClose(zvsetOpenedDatabase(r))).Code);
    }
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

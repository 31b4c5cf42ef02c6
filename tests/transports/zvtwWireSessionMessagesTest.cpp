// The session, statement, task and transaction-context requests end to end over loopback TCP: zv_wire_server runs as
// a child process and the wire test client sends every request of these blocks through the real dispatch. The server
// program's engine allocates no statements and starts no tasks, so those requests show their handlers' answers for an
// ID that does not resolve (9990, and the packed status at full size); the channel opens answer their outcome in the
// data with result 0 (the server has no remote-invocation channel exits).
#include <gtest/gtest.h>

#include "zvchChannelOpen.h"
#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvstMessages.h"
#include "zvtwWireServerFixture.h"

class zvtwWireSessionMessagesTest : public TzvWireServerFixture {};

TEST_F(zvtwWireSessionMessagesTest, EveryHandlerOfTheBlocksIsReachedOverTcp) {
  StartServer(false);
  TzvWireClient client(Server.Port());
  ASSERT_EQ(0, client.LogIn());
  const TzvString db = zvUtf8ToString(DatabaseFolder());
  const std::vector<uint8_t> four = {1, 2, 3, 4};

  // A real transaction context and a database working inside it, for the context's requests.
  TzvWireReply r = client.Send(zvWireSessionTransContextCreate(1000));
  ASSERT_EQ(0u, r.Code);
  ASSERT_EQ(4u, r.Data.size());
  const TzvBaseID ctx = zvReadUInt32LE(r.Data.data());
  ASSERT_NE(0u, ctx);

  const TzvBaseID none = 0x7777; // no statement or task of the session has this ID
  const int32_t noneID = static_cast<int32_t>(none);
  const TzvGuid stub{0x11111111, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
  struct TCase {
    TzvWireRequest request;
    int64_t code;      // -1: any result but 15522
    int64_t dataSize;  // -1: any
  };
  std::vector<TCase> cases = {
      {zvWireSessionAliasAdd3(u"W", db, false), 0, 0},
      {zvWireSessionAliasGetPath("W"), 0, 256},
      {zvWireSessionAliasGetPath3(u"W"), 0, -1},
      {zvWireRaw(zvnmSessionAliasGetList), 0, -1},
      {zvWireSessionAliasModify("W", "W2", DatabaseFolder()), 0, 0},
      {zvWireSessionAliasModify3(u"W2", u"W3", db, true), 0, 0},
      {zvWireSessionAliasDelete3(u"W3"), 0, 0},
      {zvWireSessionAliasAdd("P", DatabaseFolder()), 0, 0},
      {zvWireSessionAliasDelete("P"), 0, 0},
      {zvWireRaw(zvnmSessionCloseInactiveFolders), 0, 0},
      {zvWireRaw(zvnmSessionCloseInactiveTables), 0, 0},
      {zvWireSessionGetRegisteredEngines(2), 0, -1},
      {zvWireSessionPassword(zvnmSessionPasswordAdd, u"pw"), 0, 0},
      {zvWireSessionPassword(zvnmSessionPasswordRemove, u"pw"), 0, 0},
      {zvWireRaw(zvnmSessionPasswordRemoveAll), 0, 0},
      {zvWireSessionTableStream(u"NoAlias", u"T", u"", u"S"), -1, 0},
      {zvWireSessionTableStream(u"NoAlias", u"T", u"", u"S", &four), -1, 0},
      {zvWireSessionTableExists(u"NoAlias", u"T", u"", false), -1, 1},
      {TzvWireRequest{zvnmSessionSetTimeout, TzvWirePacked().UInt32(5000).Bytes()}, 0, 0},
      {zvWireOption(zvnmSessionOptionSet, true, 0, u"WOPT", u"1"), 0, 0},
      {zvWireOption(zvnmSessionOptionGet, true, 0, u"WOPT"), 0, -1},
      {zvWireOption(zvnmSessionOptionGetEffective, true, 0, u"WOPT"), 0, -1},
      {zvWireOption(zvnmSessionOptionList, true, 0), 0, -1},
      {zvWireOption(zvnmSessionOptionListEffective, true, 0), 0, -1},
      {zvWireOption(zvnmSessionOptionClear, true, 0, u"WOPT"), 0, 0},
      {zvWireSessionSetTimeoutBatch({{0, 6000}, {static_cast<int32_t>(ctx), 4294967295LL}}), 0, 0},
      // Statements and tasks: no such object in the server program's engine.
      {zvWireStatementPrepare(none, -1, u"select 1"), 9990, 0},
      {zvWireStatementExec(none, 2), 9990, 0},
      {zvWireStatementSetParams(none, {{u"p", {1}}}), 9990, 0},
      {zvWireStatementGetParams(none, {{u"p", 2, 5}}), 9990, 0},
      {zvWireObjectTimeout(zvnmStatementSetTimeout, none, 5), 9990, 0},
      {zvWireOption(zvnmStatementOptionClear, false, noneID, u"N"), 9990, 0},
      {zvWireOption(zvnmStatementOptionSet, false, noneID, u"N", u"V"), 9990, 0},
      {zvWireOption(zvnmStatementOptionGet, false, noneID, u"N"), 9990, 0},
      {zvWireOption(zvnmStatementOptionGetEffective, false, noneID, u"N"), 9990, 0},
      {zvWireOption(zvnmStatementOptionList, false, noneID), 9990, 0},
      {zvWireOption(zvnmStatementOptionListEffective, false, noneID), 9990, 0},
      {zvWireObjectID(zvnmStatementClose, none), 9990, 0},
      {zvWireObjectID(zvnmTaskGetStatus, none), 9990, 26},
      {zvWireObjectID(zvnmTaskCancel, none), 9990, 0},
      {zvWireTaskGetStatus30500(none), 9990, 0},
      {zvWireOption(zvnmTaskOptionClear, false, noneID, u"N"), 9990, 0},
      {zvWireOption(zvnmTaskOptionSet, false, noneID, u"N", u"V"), 9990, 0},
      {zvWireOption(zvnmTaskOptionGet, false, noneID, u"N"), 9990, 0},
      {zvWireOption(zvnmTaskOptionGetEffective, false, noneID, u"N"), 9990, 0},
      {zvWireOption(zvnmTaskOptionList, false, noneID), 9990, 0},
      {zvWireOption(zvnmTaskOptionListEffective, false, noneID), 9990, 0},
      {zvWireObjectID(zvnmTaskClose, none), 9990, 0},
      // The transaction context: both forms of every operation.
      {zvWireTransContextStart(zvnmTransContextTransactionStart, ctx, false, false), 0, 0},
      {zvWireTransContextStart(zvnmTransContextTransactionStart2, ctx, false, false), 0, -1},
      {zvWireObjectID(zvnmTransContextTransactionGetLevel, ctx), 0, 4},
      {zvWireObjectID(zvnmTransContextTransactionGetLevel2, ctx), 0, -1},
      {zvWireObjectID(zvnmTransContextTransactionCommit2, ctx), 0, -1},
      {zvWireObjectID(zvnmTransContextTransactionRollback, ctx), 0, 0},
      {zvWireTransContextStartWith(zvnmTransContextTransactionStartWith, ctx, false, false, {}), 0, 0},
      {zvWireObjectID(zvnmTransContextTransactionCommit, ctx), 0, 0},
      {zvWireTransContextStartWith(zvnmTransContextTransactionStartWith2, ctx, false, false, {}), 0, -1},
      {zvWireObjectID(zvnmTransContextTransactionCorrupted, ctx), -1, 0},
      {zvWireObjectID(zvnmTransContextTransactionCorrupted2, ctx), -1, -1},
      {zvWireObjectID(zvnmTransContextTransactionRollback2, ctx), -1, -1},
      {zvWireObjectID(zvnmTransContextTransactionGetLevel2, 0x5555), 9990, 1},
      {zvWireObjectTimeout(zvnmTransContextSetTimeout, ctx, 700), 0, 0},
      {zvWireOption(zvnmTransContextOptionSet, false, static_cast<int32_t>(ctx), u"C", u"1"), 0, 0},
      {zvWireOption(zvnmTransContextOptionGet, false, static_cast<int32_t>(ctx), u"C"), 0, -1},
      {zvWireOption(zvnmTransContextOptionGetEffective, false, static_cast<int32_t>(ctx), u"C"), 0, -1},
      {zvWireOption(zvnmTransContextOptionList, false, static_cast<int32_t>(ctx)), 0, -1},
      {zvWireOption(zvnmTransContextOptionListEffective, false, static_cast<int32_t>(ctx)), 0, -1},
      {zvWireOption(zvnmTransContextOptionClear, false, static_cast<int32_t>(ctx), u"C"), 0, 0},
      {zvWireObjectID(zvnmTransContextClose, ctx), 0, 0},
      {zvWireObjectID(zvnmTransContextClose, ctx), 9990, 0},
  };
  for (const TCase& c : cases) {
    const TzvMsgID id = c.request.MsgID;
    r = client.Send(c.request);
    ASSERT_EQ(1, r.Calls) << id;
    EXPECT_EQ(id, r.MsgID) << id;
    EXPECT_NE(uint32_t(zvrcMessageUnrecognized), r.Code) << id << ": the handler answered";
    if (c.code >= 0) {
      EXPECT_EQ(uint32_t(c.code), r.Code) << id;
    }
    if (c.dataSize >= 0) {
      EXPECT_EQ(size_t(c.dataSize), r.Data.size()) << id;
    }
  }

  // The channel opens: result 0 in the header, the outcome as the first Integer of the data.
  const int32_t stmtID = noneID;
  for (TzvMsgID id : {zvnmSessionChannelOpen, zvnmStatementChannelOpen, zvnmTaskChannelOpen,
                      zvnmTransContextChannelOpen}) {
    r = client.Send(zvWireChannelOpen(id, id == zvnmSessionChannelOpen ? nullptr : &stmtID, {stub}, u"<ServerEngine>",
                                      TzvGuid{}, TzvGuid{}, TzvGuid{}));
    ASSERT_EQ(1, r.Calls) << id;
    EXPECT_EQ(id, r.MsgID) << id;
    EXPECT_EQ(0u, r.Code) << id;
    TzvWireTypedReader reader(r.Data);
    EXPECT_NE(0, reader.R().ReadInteger()) << id << ": no channel can be opened here";
    EXPECT_TRUE(reader.Done()) << id;
  }

  // 497 and 498 on a second client's session: answered, and the session is failed for good.
  TzvWireClient other(Server.Port());
  ASSERT_EQ(0, other.LogIn());
  EXPECT_EQ(0u, other.Send(zvWireRaw(zvnmSessionFailed)).Code);
  r = other.Send(zvWireRaw(zvnmSessionFailedPermanent));
  EXPECT_EQ(1, r.Calls);
  EXPECT_EQ(0u, r.Code);
  // The first client's session is unharmed.
  EXPECT_EQ(0u, client.Send(zvWireRaw(zvnmSessionCloseInactiveTables)).Code);
  client.LogOut();
}

/*
 * Runs SQL behaviour files against a server child process over TCP. Open readies a home folder, a
 * database folder and a logged-in client; BuildTable, Run and RunLive then send through that one
 * client and close the cursors and statements they got. fDatabase is the shared sign of readiness:
 * while it is 0, each of these returns fOpenError instead of sending. Teardown goes from client to
 * process to home folder, and the first unclean server exit is kept in fServerFailure until Finish
 * returns it.
 */
#include "zvsqlLogicWire.h"

#include <filesystem>
#include <sstream>

#include "zvllException.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsqlLogicEmbedded.h"
#include "zvsrServerDataDict.h"
#include "zvstMessages.h"
#include "zvtwWireClient.h"
#include "zvtwWireCursorRequests.h"
#include "zvtwWireDatabaseRequests.h"
#include "zvtwWireServerProcess.h"
#include "zvtwWireSql.h"

bool zvSqlLogicMarkedForWire(const std::string& aText) {
  std::istringstream in(aText);
  std::string line;
  while (std::getline(in, line)) {
    // getline leaves the '\r' of a CRLF line in place, and the exact comparison below would then
    // miss the mark.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "# target: wire") return true;
  }
  return false;
}

TzvSqlLogicWireTarget::TzvSqlLogicWireTarget(std::string aServerProgram, std::string aRoot, uint32_t aStatementTimeout)
    : fProgram(std::move(aServerProgram)), fRoot(std::move(aRoot)), fTimeout(aStatementTimeout) {}

TzvSqlLogicWireTarget::~TzvSqlLogicWireTarget() {
  StopServer();
}

// A kept server is reused only while it has a port; otherwise the call falls through to a full
// start on a new home.
void TzvSqlLogicWireTarget::Open(const std::string&) {
  if (fKeepServer && fServer != nullptr && fServer->Port() != 0) {
    DisconnectClient();
    // DatabaseFolder is computed from this number, so it has to rise before the folder is made and
    // opened: the second file on a server gets "db2".
    ++fDatabaseNumber;
    std::filesystem::create_directories(DatabaseFolder());
    ConnectClient();
    return;
  }
  // Comes before fHome changes, because StopServer removes the folder that fHome names at that
  // moment.
  StopServer();
  fHome = fRoot + "/server" + std::to_string(++fOpened);
  fDatabaseNumber = 1;
  std::filesystem::create_directories(DatabaseFolder());
  fServer = std::make_unique<TzvWireServerProcess>();
  Start();
}

// Home and database number stay as they are, so Start reopens the same database folder.
// DisconnectClient sets fDatabase to 0 first, which makes the result depend on the new log-in
// alone.
bool TzvSqlLogicWireTarget::Restart(const std::function<void(const std::string&)>& aWhileStopped) {
  if (fServer == nullptr) return false;
  DisconnectClient();
  StopProcess();
  aWhileStopped(fHome + "/$SYSTEM");
  Start();
  return fDatabase != 0;
}

void TzvSqlLogicWireTarget::Start() {
  if (!fServer->StartServer(fProgram, fHome, fSettingsLines)) {
    fOpenError = "the server did not start: " + fServer->Error();
    return;
  }
  ConnectClient();
}

// Every early return leaves fDatabase at 0 with the reason in fOpenError, so the failure surfaces
// at the next record and not here.
void TzvSqlLogicWireTarget::ConnectClient() {
  fClient = std::make_unique<TzvWireClient>(fServer->Port(), fTimeout);
  if (const TzvResult code = fClient->LogIn(u"Administrator", zvUtf8ToString(fServer->AdminPassword())); code != 0) {
    fOpenError = "the log-in failed with " + std::to_string(code);
    return;
  }
  const TzvWireReply opened = fClient->Send(zvWireDatabaseOpen2(u"Path", zvUtf8ToString(DatabaseFolder())));
  if (opened.Code != 0) {
    fOpenError = "the database did not open: " + std::to_string(opened.Code);
    return;
  }
  // The database id is the third value of the reply; the boolean and the integer ahead of it are
  // read only to move the reader forward.
  TzvWireTypedReader reader(opened.Data);
  reader.R().ReadBoolean();
  reader.R().ReadInteger();
  fDatabase = static_cast<uint32_t>(reader.R().ReadInteger());
}

uint16_t TzvSqlLogicWireTarget::Port() const {
  return fServer != nullptr ? fServer->Port() : 0;
}

int TzvSqlLogicWireTarget::ServerPid() const {
  return fServer != nullptr ? static_cast<int>(fServer->Pid()) : -1;
}

std::string TzvSqlLogicWireTarget::AdminPassword() const {
  return fServer != nullptr ? fServer->AdminPassword() : std::string();
}

void TzvSqlLogicWireTarget::DisconnectClient() {
  if (fClient != nullptr) {
    // The database is closed while the session still exists; the reply is ignored because the
    // log-out follows in any case.
    if (fDatabase != 0) fClient->Send(zvWireDatabaseClose(fDatabase));
    fClient->LogOut();
    fClient.reset();
  }
  // Reset even when there was no client, so that neither an id nor an error text of an earlier
  // attempt reaches the next one.
  fDatabase = 0;
  fOpenError.clear();
}

void TzvSqlLogicWireTarget::Close() {
  if (fKeepServer) {
    DisconnectClient();
    return;
  }
  StopServer();
}

// Can be called repeatedly, as Close, Finish, Open and the destructor do: each step checks whether
// its part still exists.
void TzvSqlLogicWireTarget::StopServer() {
  DisconnectClient();
  if (fServer != nullptr) {
    StopProcess();
    fServer.reset();
  }
  if (!fHome.empty()) {
    // With an error code remove_all reports a filesystem failure instead of throwing, which
    // matters because the destructor comes through here.
    std::error_code ignored;
    std::filesystem::remove_all(fHome, ignored);
    fHome.clear();
  }
}

// Needs a non-null fServer, which both callers check. A later unclean stop does not replace the
// first message.
void TzvSqlLogicWireTarget::StopProcess() {
  const int status = fServer->Stop();
  if (!zvWireServerExitedCleanly(status) && fServerFailure.empty())
    fServerFailure = "the server on " + fHome + " did not end cleanly (wait status " + std::to_string(status) +
                     "; its report, if any, stands above)";
}

std::string TzvSqlLogicWireTarget::Finish() {
  StopServer();
  return fServerFailure;
}

std::string TzvSqlLogicWireTarget::BuildTable(const TzvSqlLogicTable& aTable) {
  if (fDatabase == 0) return fOpenError;
  TzvServerDataDict dict;
  std::vector<std::vector<uint8_t>> records;
  // The helper turns the text rows into a dictionary and raw record images, so the rows go in
  // through a cursor without any SQL.
  if (std::string problem = zvSqlLogicTableImage(aTable, dict, records); !problem.empty()) return problem;
  const TzvString name = zvUtf8ToString(aTable.Name);
  if (const uint32_t code = fClient->Send(zvWireDatabaseTableBuild(fDatabase, name, dict)).Code)
    return "the table build failed with " + std::to_string(code);
  const TzvWireReply opened = fClient->Send(zvWireCursorOpen4(fDatabase, name, u"", -1, 0));
  if (opened.Code != 0) return "the table did not open: " + std::to_string(opened.Code);
  TzvWireTypedReader reader(opened.Data);
  const auto cursor = static_cast<TzvBaseID>(reader.R().ReadInteger());
  std::string problem;
  // The first refused row ends the loop, but the cursor is still closed before the problem is
  // returned.
  for (const auto& record : records) {
    if (const uint32_t code = fClient->Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, cursor, record)).Code) {
      problem = "a row was refused with " + std::to_string(code);
      break;
    }
  }
  fClient->Send(zvWireCursorClose(cursor));
  return problem;
}

// The client-visible columns of a result cursor's rows.
static std::vector<std::vector<TzvVariant>> zvSqlWireVisibleRows(TzvWireClient& aClient,
                                                                 const TzvWireSqlResult& aResult) {
  std::vector<std::vector<TzvVariant>> rows;
  // These are positions in the full record: with fields 0 and 2, the first and third value of each
  // row are kept, in that order.
  const std::vector<int32_t> fields = zvSqlClientFields(aResult.Dictionary->FieldsDescriptor());
  for (auto& row : zvWireReadRows(aClient, aResult.Cursor, *aResult.Dictionary)) {
    std::vector<TzvVariant> visible;
    for (int32_t f : fields) visible.push_back(std::move(row[static_cast<size_t>(f)]));
    rows.push_back(std::move(visible));
  }
  return rows;
}

TzvSqlLogicOutcome TzvSqlLogicWireTarget::Run(const std::string& aSql, bool aQuery) {
  TzvSqlLogicOutcome outcome;
  if (fDatabase == 0) {
    outcome.Code = 1;
    outcome.Error = fOpenError;
    return outcome;
  }
  TzvWireSqlResult result = zvWireExecSql(*fClient, fDatabase, zvUtf8ToString(aSql), {}, 0, fTimeout);
  outcome.Code = static_cast<int32_t>(result.Code);
  if (outcome.Code != 0) outcome.Error = zvSqlLogicErrorText(outcome.Code, zvUtf8ToString(result.Error));
  // A cursor is closed whether or not its rows were wanted, but only after they were read through
  // it; the statement goes last.
  if (result.Cursor != 0) {
    if (aQuery && outcome.Code == 0) outcome.Rows = zvSqlWireVisibleRows(*fClient, result);
    fClient->Send(zvWireCursorClose(result.Cursor));
  }
  if (result.Statement != 0) fClient->Send(zvWireObjectID(zvnmStatementClose, result.Statement));
  return outcome;
}

// Works like Run with the live request value passed on, but has no query flag: rows are read
// whenever a cursor came back without an error.
TzvSqlLogicLiveOutcome TzvSqlLogicWireTarget::RunLive(const std::string& aSql) {
  TzvSqlLogicLiveOutcome outcome;
  if (fDatabase == 0) {
    outcome.Code = 1;
    outcome.Error = fOpenError;
    return outcome;
  }
  constexpr uint8_t cLiveRequest = 2;
  TzvWireSqlResult result = zvWireExecSql(*fClient, fDatabase, zvUtf8ToString(aSql), {}, cLiveRequest, fTimeout);
  outcome.Code = static_cast<int32_t>(result.Code);
  if (outcome.Code != 0) outcome.Error = zvSqlLogicErrorText(outcome.Code, zvUtf8ToString(result.Error));
  outcome.Live = result.Live;
  outcome.LogLines = result.LogLines;
  if (result.Cursor != 0 && outcome.Code == 0) outcome.Rows = zvSqlWireVisibleRows(*fClient, result);
  if (result.Cursor != 0) fClient->Send(zvWireCursorClose(result.Cursor));
  if (result.Statement != 0) fClient->Send(zvWireObjectID(zvnmStatementClose, result.Statement));
  return outcome;
}

uint32_t TzvSqlLogicWireTarget::Connect(TzvWireClient& aClient) const {
  return Connect(aClient, u"Administrator", zvUtf8ToString(AdminPassword()));
}

// The session belongs to the caller's client; the target's own fClient and fDatabase are not
// touched, and the caller must close the returned database id.
uint32_t TzvSqlLogicWireTarget::Connect(TzvWireClient& aClient, const TzvString& aUser, const TzvString& aPassword,
                                        const TzvString& aAlias) const {
  if (aClient.LogIn(aUser, aPassword) != 0) return 0;
  const TzvWireReply opened = aClient.Send(aAlias.empty() ? zvWireDatabaseOpen2(u"Path", zvUtf8ToString(DatabaseFolder()))
                                                          : zvWireDatabaseOpen2(u"Name", aAlias));
  if (opened.Code != 0) return 0;
  TzvWireTypedReader reader(opened.Data);
  reader.R().ReadBoolean();
  reader.R().ReadInteger();
  return static_cast<uint32_t>(reader.R().ReadInteger());
}

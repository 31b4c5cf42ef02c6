#include "zvsqlLogicEmbedded.h"

#include <cstring>
#include <filesystem>
#include <vector>

#include "zvllException.h"
#include "zvllStreams.h"
#include "zvsdCursor.h"
#include "zvsdDictionaryRegistration.h"
#include "zvseAllEngines.h"
#include "zvsqlEngine.h"
#include "zvsqlStartup.h"
#include "zvsqlStatement.h"
#include "zvsrBufferManager.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerEngine.h"
#include "zvsrServerSession.h"

std::vector<std::vector<TzvVariant>> zvSqlCursorRows(TzvAbstractCursor* aCursor) {
  std::vector<std::vector<TzvVariant>> rows;
  if (aCursor == nullptr) return rows;
  std::vector<uint8_t> buffer(aCursor->RecordLength() + 16);
  zvCheck(aCursor->SetToBegin());
  const int32_t fields = aCursor->GetFieldCount();
  while (aCursor->RecordGetNext(TzvLockType::zvltNoLock, buffer.data()) == 0) {
    std::vector<TzvVariant> row;
    for (int32_t f = 0; f < fields; ++f) row.push_back(aCursor->GetFieldAsVariant(buffer.data(), f));
    rows.push_back(std::move(row));
  }
  return rows;
}

void zvSqlLogicStartLayers() {
  zvStorageStart();
  zvsdRegisterDictionaryClasses();
  zvseRegisterAllEngines();
  zvsqlInitialize();
}

void zvSqlLogicStopLayers() {
  zvseUnregisterAllEngines();
  zvsdUnregisterDictionaryClasses();
  zvStorageStop();
}

TzvSqlLogicEmbeddedTarget::TzvSqlLogicEmbeddedTarget(std::string aRoot, uint32_t aStatementTimeout)
    : fRoot(std::move(aRoot)), fTimeout(aStatementTimeout) {}

TzvSqlLogicEmbeddedTarget::~TzvSqlLogicEmbeddedTarget() {
  Close();
}

void TzvSqlLogicEmbeddedTarget::Open(const std::string&) {
  Close();
  fFolder = fRoot + "/file" + std::to_string(++fOpened);
  std::filesystem::create_directories(fFolder + "/data/db");
  fEngine = new TzvServerEngine(nullptr);
  fEngine->SetDataFolders(zvUtf8ToString(fFolder + "/data"));
  fEngine->SetMaxRAM(32);
  fEngine->SetTempStoreSize(0);
  fEngine->SetTempStorePath(zvUtf8ToString(fFolder));
  fSql = new TzvSqlEngine(nullptr);
  fEngine->SetSqlEngine(fSql);
  fEngine->ChangeState(TzvState::zvsStarted);
  fSession = zvCreateServerObject<TzvServerSession>(fEngine, fTimeout, TzvString(u"logic"), TzvString(),
                                                    TzvString(u"runner"), 47500);
  zvCheck(fSession->DatabaseOpen(fDatabase, u"Path", zvUtf8ToString(fFolder + "/data/db"), nullptr,
                                 TzvOpenMode::omReadWrite, TzvShareMode::smShared, fTimeout));
}

void TzvSqlLogicEmbeddedTarget::Close() {
  if (fEngine == nullptr) return;
  if (fSession != nullptr) fSession->Free();
  fSession = nullptr;
  fDatabase = nullptr;
  fEngine->ChangeState(TzvState::zvsInactive);
  fEngine->Free();
  fEngine = nullptr;
  fSql->Free();
  fSql = nullptr;
  std::error_code ignored;
  std::filesystem::remove_all(fFolder, ignored);
}

std::string zvSqlLogicErrorText(TzvResult aCode, const TzvString& aText) {
  return zvStringToUtf8(EzvBaseException(aCode, aText).Message());
}

namespace {
// The error stream's text as a client shows it.
std::string ErrorStreamText(TzvResult aCode, TzvMemoryStream& aStream) {
  TzvString text;
  if (aStream.Size() >= 4) {
    const auto* data = static_cast<const char*>(aStream.Memory());
    int32_t n = 0;
    std::memcpy(&n, data, 4);
    if (n >= 0 && n + 4 <= aStream.Size()) text = zvWin1252ToString(TzvAnsiString(data + 4, data + 4 + n));
  }
  return zvSqlLogicErrorText(aCode, text);
}
} // namespace

TzvSqlLogicOutcome TzvSqlLogicEmbeddedTarget::Run(const std::string& aSql, bool aQuery) {
  TzvSqlLogicOutcome outcome;
  TzvAbstractStatement* statement = nullptr;
  outcome.Code = fDatabase->StatementAlloc(statement, fTimeout);
  if (outcome.Code != 0) return outcome;
  TzvMemoryStream prepareStream;
  outcome.Code = statement->Prepare(TzvStatementType::stQuery, zvUtf8ToString(aSql), &prepareStream);
  if (outcome.Code != 0) {
    outcome.Error = ErrorStreamText(outcome.Code, prepareStream);
  } else {
    TzvMemoryStream execStream;
    TzvAbstractCursor* cursor = nullptr;
    outcome.Code = statement->Exec(cursor, TzvOpenMode::omReadOnly, &execStream);
    if (outcome.Code != 0) outcome.Error = ErrorStreamText(outcome.Code, execStream);
    if (cursor != nullptr) {
      if (aQuery && outcome.Code == 0) outcome.Rows = zvSqlCursorRows(cursor);
      cursor->Close();
    }
  }
  statement->Close();
  return outcome;
}

/*
 * Runs SQL behaviour records against an engine inside the test process. zvSqlLogicStartLayers
 * comes before the first Open; Open then sets up engine, SQL engine, triggers, session and
 * database over a new folder, and Close undoes that in a fixed order, since these objects refer to
 * each other. Run and RunLive both go through PrepareStatement, execute, and fetch rows by way of
 * zvSqlCursorRows, while BuildTable bypasses SQL and inserts records laid out by
 * zvSqlLogicTableImage. Failures of a record travel back as codes and texts in the outcome, so
 * that the runner can compare them with what the file expects.
 */
#include "zvsqlLogicEmbedded.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zvllException.h"
#include "zvllStreams.h"
#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdDictionaryRegistration.h"
#include "zvseAllEngines.h"
#include "zvSqlTriggerExtender.h"
#include "zvsqlEngine.h"
#include "zvsqlStartup.h"
#include "zvsqlStatement.h"
#include "zvsrBufferManager.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerEngine.h"
#include "zvsrServerLayer.h"
#include "zvsrPasswordKeyWrap.h"
#include "zvsrSecurityMonitor.h"
#include "zvsrSecurityMonitorLogIn.h"
#include "zvsrSystemStorage.h"
#include "zvllBlowFishRC4.h"
#include "zvsrFieldMapper.h"
#include "zvsdFieldMapperBase.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerSession.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"

// The end code is preset to the end of the table, so a null cursor counts as an empty result and
// not as a failed read.
std::vector<std::vector<TzvVariant>> zvSqlCursorRows(TzvAbstractCursor* aCursor, TzvResult* aEndCode) {
  std::vector<std::vector<TzvVariant>> rows;
  if (aEndCode != nullptr) *aEndCode = zvrcEndOfTable;
  if (aCursor == nullptr) return rows;
  // One buffer serves all the records: each read overwrites the last, so the fields are taken out
  // as variants before the next read.
  std::vector<uint8_t> buffer(aCursor->RecordLength() + 16);
  zvCheck(aCursor->SetToBegin());
  const std::vector<int32_t> fields = zvSqlClientFields(aCursor->FieldsDescriptor());
  TzvResult code;
  // Any code but 0 ends the loop, a real error as well as the end of the table; the two are told
  // apart below.
  while ((code = aCursor->RecordGetNext(TzvLockType::zvltNoLock, buffer.data())) == 0) {
    std::vector<TzvVariant> row;
    for (int32_t f : fields) row.push_back(aCursor->GetFieldAsVariant(buffer.data(), f));
    rows.push_back(std::move(row));
  }
  // The rows read so far are returned either way; only who judges the code differs.
  if (aEndCode != nullptr)
    *aEndCode = code;
  else if (code != zvrcEndOfTable)
    ADD_FAILURE() << "the cursor's reads ended with code " << code << " after " << rows.size()
                  << " rows, not at the end of the table";
  return rows;
}

// Returns field numbers of the full record, not positions among the visible fields: with field 1
// of three closed, the result is 0, 2.
std::vector<int32_t> zvSqlClientFields(TzvFieldsDescriptor* aFields) {
  std::vector<int32_t> fields;
  for (int32_t f = 0; f < aFields->FieldCount(); ++f)
    if (!aFields->FieldDescriptor(f)->NoClientAccess()) fields.push_back(f);
  return fields;
}

// Works in three passes: the columns become fields, the index lines become key descriptors over
// those fields, and the rows are written through the finished field layout. The fields must be
// complete before the first record is sized.
std::string zvSqlLogicTableImage(const TzvSqlLogicTable& aTable, TzvServerDataDict& aDict,
                                 std::vector<std::vector<uint8_t>>& aRecords) {
  TzvFieldsDescriptor* fields = aDict.FieldsDescriptor();
  std::vector<char> kinds;
  try {
    for (const auto& [name, type] : aTable.Columns) {
      // The first letter is the kind and the rest the size: "T40" gives 'T' and 40, a bare "I"
      // gives size 0. A size that is no number makes stoi throw, which the catch below turns into
      // the error text.
      const char kind = type[0];
      const int32_t size = type.size() > 1 ? std::stoi(type.substr(1)) : 0;
      TzvFieldType fieldType;
      switch (kind) {
      case 'I': fieldType = TzvFieldType::zvtInt32; break;
      case 'L': fieldType = TzvFieldType::zvtInt64; break;
      case 'R': fieldType = TzvFieldType::zvtDouble; break;
      case 'B': fieldType = TzvFieldType::zvtBoolean; break;
      case 'T': fieldType = TzvFieldType::zvtWideString; break;
      case 'S': fieldType = TzvFieldType::zvtShortString; break;
      default: return "an unknown column type: " + type;
      }
      fields->AddField(zvUtf8ToString(name), u"", fieldType, size, 0, false);
      // Kept parallel to the field numbers, since the index and row passes look a kind up by field
      // number. This holds only if aDict came in without fields.
      kinds.push_back(kind);
    }
    aDict.RecordDescriptor()->SetRecordEngine(u"Static");
    // The two sorts of index are counted apart: unique, index, unique gives "U1", "I1", "U2".
    int32_t unique = 0, plain = 0;
    for (const auto& [isUnique, names] : aTable.Indices) {
      const std::string indexName = isUnique ? "U" + std::to_string(++unique) : "I" + std::to_string(++plain);
      TzvIndexDescriptor* index = aDict.EnsureIndicesDescriptor()->AddIndex(zvUtf8ToString(indexName), 0, !isUnique);
      auto* key = static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
      for (const std::string& name : names) {
        // An unknown name comes back negative and must be refused before it is used to look into
        // kinds.
        const int32_t field = fields->GetFieldFromName(zvUtf8ToString(name));
        if (field < 0) return "an index on an unknown column: " + name;
        if (kinds[static_cast<size_t>(field)] == 'T' || kinds[static_cast<size_t>(field)] == 'S')
          key->Add(field, &TzvTextKeyFieldDescriptor::zvClassInfo);
        else
          key->Add(field);
      }
    }
    for (const auto& row : aTable.Rows) {
      // The record has 8 spare bytes while its fields are set; they are cut off again before it is
      // handed out.
      std::vector<uint8_t> record(static_cast<size_t>(fields->RecordLength()) + 8u, 0);
      fields->InitRecord(record.data());
      for (int32_t f = 0; f < fields->FieldCount(); ++f) {
        // Indexed without a check: the row must hold a value for each column, which ParseTable
        // sees to for rows read from a file.
        const std::string& text = row[static_cast<size_t>(f)];
        // The bare word means null in a column of any kind, so a text column cannot be given the
        // string "NULL" this way.
        if (text == "NULL") {
          fields->SetRecordFieldNull(f, record.data(), true);
          continue;
        }
        TzvVariant value;
        // Both integer kinds pass a 64-bit variant; fitting it to the field's own width is left to
        // the field setter.
        switch (kinds[static_cast<size_t>(f)]) {
        case 'I':
        case 'L': value = TzvVariant(static_cast<int64_t>(std::stoll(text))); break;
        case 'R': value = TzvVariant(std::stod(text)); break;
        // Only "1" and "true" count as true; any other text, "TRUE" included, gives false.
        case 'B': value = TzvVariant(text == "1" || text == "true"); break;
        default: value = TzvVariant(zvUtf8ToString(text)); break;
        }
        fields->fsdSetFieldByIndexAsVariant(record.data(), f, value);
      }
      record.resize(static_cast<size_t>(fields->RecordLength()));
      aRecords.push_back(std::move(record));
    }
  } catch (const std::exception& e) {
    // Number conversions that fail end here too. aRecords may already hold the rows before the bad
    // one, so a caller must look at the text first.
    return std::string("the table could not be described: ") + e.what();
  }
  return {};
}

void zvSqlLogicStartLayers() {
  zvStorageStart();
  zvsdRegisterDictionaryClasses();
  zvseRegisterAllEngines();
  // Foreign keys: the referential-integrity engines, and the mappers of the restructure that gives a master table
  // its side of the key.
  zvsdRegisterFieldMappers();
  zvsrRegisterFieldMappers();
  zvsrServerLayerStart();
  zvsqlInitialize();
}

// Goes through the layers in the reverse of their start order, so that each is stopped before
// those it was started on top of.
void zvSqlLogicStopLayers() {
  zvsrServerLayerStop();
  zvsrUnregisterFieldMappers();
  zvsdUnregisterFieldMappers();
  zvseUnregisterAllEngines();
  zvsdUnregisterDictionaryClasses();
  zvStorageStop();
}

TzvSqlLogicEmbeddedTarget::TzvSqlLogicEmbeddedTarget(std::string aRoot, uint32_t aStatementTimeout)
    : fRoot(std::move(aRoot)), fTimeout(aStatementTimeout) {}

// Harmless after an explicit Close, which returns at once when no engine is held.
TzvSqlLogicEmbeddedTarget::~TzvSqlLogicEmbeddedTarget() {
  Close();
}

// The name is not used: folders are numbered instead, "file1", "file2" and so on. A file still
// open is closed first.
void TzvSqlLogicEmbeddedTarget::Open(const std::string&) {
  Close();
  // Close does not reset the counter, so a folder that could not be removed is not met again by
  // this target.
  fFolder = fRoot + "/file" + std::to_string(++fOpened);
  std::filesystem::create_directories(fFolder + "/data/db");
  fEngine = new TzvServerEngine(nullptr);
  fEngine->SetDataFolders(zvUtf8ToString(fFolder + "/data"));
  fEngine->SetMaxRAM(32);
  fEngine->SetTempStoreSize(0);
  fEngine->SetTempStorePath(zvUtf8ToString(fFolder));
  fSql = new TzvSqlEngine(nullptr);
  fEngine->SetSqlEngine(fSql);
  if (fSecure) {
    // The monitor keeps its users in a system database of the file's own; log-ins are not what the files test, so
    // the password wrap's work factor is lowered.
    zvllRegisterBlowFishRC4();
    zvSystemStorageStart();
    zvSetSystemDatabaseFolder(zvUtf8ToString(fFolder + "/system"));
    // The setting outlives this target's engine, so Close puts zvcPasswordWrapIterations back.
    zvSetPasswordWrapIterations(1000);
    // The options are read, extended and written back, which keeps those already set.
    TzvServerEngineOptions options = fEngine->Options();
    options.Include(TzvServerEngineOption::seoIsSecure);
    fEngine->SetOptions(options);
    fMonitor = new TzvSecurityMonitor(nullptr);
    fMonitor->SetServerEngine(fEngine);
  }
  // Folders, limits, SQL engine, options and monitor are all in place before the engine starts.
  fEngine->ChangeState(TzvState::zvsStarted);
  // Stored triggers fire here as in the server.
  fTriggers = new TzvSqlTriggerMonitor(nullptr);
  fTriggers->SetSqlEngine(fSql);
  fTriggers->SetServerEngine(fEngine);
  fTriggers->SetActive(true);
  if (fMonitor != nullptr) {
    // Nothing above writes this file directly: it has to come from starting the engine with its
    // monitor, so the log-in can only follow that.
    std::ifstream in(fFolder + "/system/initial-admin-password");
    std::string password;
    std::getline(in, password);
    TzvAbstractSession* session = nullptr;
    zvCheck(fEngine->SessionOpenEx(session, u"Administrator", zvUtf8ToString(password), u"runner", fTimeout, 47500));
    fSession = static_cast<TzvServerSession*>(session);
  } else {
    // Without a monitor the session object is created directly, with no log-in.
    fSession = zvCreateServerObject<TzvServerSession>(fEngine, fTimeout, TzvString(u"logic"), TzvString(),
                                                      TzvString(u"runner"), 47500);
  }
  zvCheck(fSession->DatabaseOpen(fDatabase, u"Path", zvUtf8ToString(fFolder + "/data/db"), nullptr,
                                 TzvOpenMode::omReadWrite, TzvShareMode::smShared, fTimeout));
}

// fEngine tells whether a file is open. Sessions go first, then the triggers, then the engine, and
// the SQL engine is freed only after the engine it was given to.
void TzvSqlLogicEmbeddedTarget::Close() {
  if (fEngine == nullptr) return;
  if (fSession != nullptr) fSession->Free();
  fSession = nullptr;
  // Only the pointer is dropped here; the session it was opened through has just been freed.
  fDatabase = nullptr;
  fTriggers->ChangeState(TzvState::zvsInactive);
  fTriggers->Free();
  fTriggers = nullptr;
  fEngine->ChangeState(TzvState::zvsInactive);
  // fMonitor, not fSecure, tells how this file was opened, since the flag may have been changed
  // since for the next one.
  if (fMonitor != nullptr) {
    fMonitor->ChangeState(TzvState::zvsInactive);
    // Detached while the engine still exists, so that the monitor is not left with a pointer to a
    // freed engine.
    fMonitor->SetServerEngine(nullptr);
  }
  fEngine->Free();
  fEngine = nullptr;
  fSql->Free();
  fSql = nullptr;
  if (fMonitor != nullptr) {
    fMonitor->Free();
    fMonitor = nullptr;
    try {
      // The system storage stops only once the monitor using it is gone. A failure is caught so
      // that the steps after it still run.
      zvSystemStorageStop();
    } catch (const EzvBaseException&) {
      // A system database still in use is reported by the sanitizers' leak check, not here.
    }
    zvFreeUsersDictionary();
    zvSetPasswordWrapIterations(zvcPasswordWrapIterations);
    zvllUnregisterBlowFishRC4();
  }
  // The overload with an error code does not throw for a file-system error, which matters because
  // the destructor comes through here as well.
  std::error_code ignored;
  std::filesystem::remove_all(fFolder, ignored);
}

// The exception object is built only for the message it forms and is not thrown.
std::string zvSqlLogicErrorText(TzvResult aCode, const TzvString& aText) {
  const EzvBaseException error(aCode, aText);
  // A failure without a code of its own arrives as 15520 carrying the sender's whole message, prefix and bracket
  // included: it is shown as it came, not wrapped in a second message.
  if (aCode == zvrcExceptionWithoutCode && error.ErrorString().starts_with(u"Zorvane: "))
    return zvStringToUtf8(error.ErrorString());
  return zvStringToUtf8(error.Message());
}

namespace {
// The error stream's text as a client shows it.
std::string ErrorStreamText(TzvResult aCode, TzvMemoryStream& aStream) {
  TzvString text;
  // The stream holds a 4-byte length and then that many Windows-1252 bytes. The length is believed
  // only if it fits: a stream of 10 bytes allows up to 6. Otherwise the text stays empty and the
  // message is formed from the code alone.
  if (aStream.Size() >= 4) {
    const auto* data = static_cast<const char*>(aStream.Memory());
    int32_t n = 0;
    std::memcpy(&n, data, 4);
    if (n >= 0 && n + 4 <= aStream.Size()) text = zvWin1252ToString(TzvAnsiString(data + 4, data + 4 + n));
  }
  return zvSqlLogicErrorText(aCode, text);
}

// The result's rows into the outcome; reads that end other than at the end of the table make the outcome their error,
// so that a file expecting rows sees the difference.
template <class TOutcome> void ReadRows(TzvAbstractCursor* aCursor, TOutcome& aOutcome) {
  TzvResult end = zvrcEndOfTable;
  aOutcome.Rows = zvSqlCursorRows(aCursor, &end);
  if (end == zvrcEndOfTable) return;
  // The rows read before the failure stay in the outcome beside the code.
  aOutcome.Code = end;
  aOutcome.Error = "the result's reads ended with code " + std::to_string(end) + " after " +
                   std::to_string(aOutcome.Rows.size()) + " rows";
}
} // namespace

// Returns an error text, empty on success. A failure after TableBuild leaves the table in the
// database, with the rows inserted up to then.
std::string TzvSqlLogicEmbeddedTarget::BuildTable(const TzvSqlLogicTable& aTable) {
  TzvServerDataDict dict;
  std::vector<std::vector<uint8_t>> records;
  if (std::string problem = zvSqlLogicTableImage(aTable, dict, records); !problem.empty()) return problem;
  const TzvString name = zvUtf8ToString(aTable.Name);
  if (const TzvResult code = fDatabase->TableBuild(false, name, u"", &dict, TzvTableScope::tsPersistent, false))
    return "the table build failed with " + std::to_string(code);
  TzvAbstractCursor* cursor = nullptr;
  if (const TzvResult code = fDatabase->CursorOpen(cursor, name, TzvString(), TzvOpenMode::omReadWrite,
                                                   TzvShareMode::smShared, fTimeout, u"", -1, false, {}, 500, nullptr))
    return "the table did not open: " + std::to_string(code);
  std::string problem;
  // Stops at the first refused row, but still reaches the Close below.
  for (auto& record : records) {
    if (const TzvResult code = cursor->RecordInsert(TzvLockType::zvltNoLock, record.data(), nullptr); code != 0) {
      problem = "a row was refused with " + std::to_string(code);
      break;
    }
  }
  cursor->Close();
  return problem;
}

// On success the caller owns the statement and must close it; on failure nothing is left to close.
TzvAbstractStatement* TzvSqlLogicEmbeddedTarget::PrepareStatement(const std::string& aSql,
                                                                   TzvSqlLogicOutcome& aOutcome) {
  TzvAbstractStatement* statement = nullptr;
  aOutcome.Code = fDatabase->StatementAlloc(statement, fTimeout);
  // A failed allocation has no error stream, so only the code is set.
  if (aOutcome.Code != 0) return nullptr;
  TzvMemoryStream prepareStream;
  aOutcome.Code = statement->Prepare(TzvStatementType::stQuery, zvUtf8ToString(aSql), &prepareStream);
  if (aOutcome.Code == 0) return statement;
  aOutcome.Error = ErrorStreamText(aOutcome.Code, prepareStream);
  statement->Close();
  return nullptr;
}

TzvSqlLogicOutcome TzvSqlLogicEmbeddedTarget::Run(const std::string& aSql, bool aQuery) {
  TzvSqlLogicOutcome outcome;
  TzvAbstractStatement* statement = PrepareStatement(aSql, outcome);
  if (statement != nullptr) {
    TzvMemoryStream execStream;
    TzvAbstractCursor* cursor = nullptr;
    outcome.Code = statement->Exec(cursor, TzvOpenMode::omReadOnly, &execStream);
    if (outcome.Code != 0) outcome.Error = ErrorStreamText(outcome.Code, execStream);
    if (cursor != nullptr) {
      // Rows are read only for a query; a plain statement that yields a cursor has it closed
      // unread. The cursor is closed before its statement.
      if (aQuery && outcome.Code == 0) ReadRows(cursor, outcome);
      cursor->Close();
    }
    statement->Close();
  }
  return outcome;
}

TzvSqlLogicLiveOutcome TzvSqlLogicEmbeddedTarget::RunLive(const std::string& aSql) {
  TzvSqlLogicLiveOutcome outcome;
  TzvSqlLogicOutcome prepared;
  TzvAbstractStatement* statement = PrepareStatement(aSql, prepared);
  if (statement == nullptr) {
    outcome.Code = prepared.Code;
    outcome.Error = prepared.Error;
    return outcome;
  }
  TzvMemoryStream reply;
  TzvAbstractCursor* cursor = nullptr;
  // Opened for read and write, unlike in Run, because the record asks whether the result is live.
  outcome.Code = statement->Exec(cursor, TzvOpenMode::omReadWrite, &reply);
  if (outcome.Code != 0) {
    outcome.Error = ErrorStreamText(outcome.Code, reply);
  } else {
    // The reply as a client reads it: a cursor's dictionary, live flag, index and row count; then the log lines.
    reply.SetPosition(0);
    // Zero means that neither dictionary nor live flag follows, and Live is left as it was.
    int32_t first = 0, value = 0;
    reply.ReadBuffer(&first, 4);
    if (first != 0) {
      TzvDataDictionary dictionary;
      // The dictionary is not used; it is read to bring the stream to the flag behind it.
      dictionary.ReadFromStream(reply, TzvString());
      uint8_t live = 0;
      reply.ReadBuffer(&live, 1);
      outcome.Live = live != 0;
    }
    // Index ID and rows affected, or records read and rows affected.
    reply.ReadBuffer(&value, 4);
    // Neither number is kept: the two reads only step forward to the line count.
    reply.ReadBuffer(&value, 4);
    int32_t lines = 0;
    reply.ReadBuffer(&lines, 4);
    // The line count is not relied on alone: reading also ends when fewer than 4 bytes are left
    // for a length.
    for (int32_t i = 0; i < lines && reply.Position() + 4 <= reply.Size(); ++i) {
      int32_t n = 0;
      reply.ReadBuffer(&n, 4);
      // A length running past the end stops the reading; the lines already taken are kept.
      if (n < 0 || reply.Position() + n > reply.Size()) break;
      TzvAnsiString text(static_cast<size_t>(n), '\0');
      if (n > 0) reply.ReadBuffer(text.data(), n);
      outcome.LogLines.push_back(zvStringToUtf8(zvWin1252ToString(text)));
    }
  }
  if (cursor != nullptr) {
    // The rows come from the cursor, not the reply. A read that fails here still turns the outcome
    // into an error.
    if (outcome.Code == 0) ReadRows(cursor, outcome);
    cursor->Close();
  }
  statement->Close();
  return outcome;
}

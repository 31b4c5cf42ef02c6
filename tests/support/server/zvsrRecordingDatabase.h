// A recording database double for the tests of the command handler: created on a real session (so requests reach
// it by its ID like an opened database), it records every engine call with its arguments as one line of text and
// answers what the test sets. Maintenance calls create a task info double on the session and answer it; the
// dictionary, stream and statement calls write what the test gives. Objects a handler passes in (dictionaries,
// descriptors, streams) are only looked at during the call, never kept.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "zvllStreams.h"
#include "zvllStringList.h"
#include "zvllSysUtils.h"
#include "zvsdDataDictionary.h"
#include "zvsdDatabase.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdRestructureDescriptors.h"
#include "zvsdSession.h"
#include "zvsrStatementTaskDoubles.h"

// Each engine override turns its name and arguments into one line of text and passes it to Record,
// which appends it to Calls and answers Result. The maintenance calls go through RecordTask
// instead, which also creates a task info double when Result is zero. Out parameters are filled
// from the control fields, so a test sets those fields first, sends its request and then reads
// Calls and the Last fields. One mutex guards the call log, the task list and what was noted of
// dictionaries and mappers; the control fields are read without it.
class TzvRecordingDatabase : public TzvAbstractDatabase {
public:
  using TzvAbstractDatabase::TzvAbstractDatabase;

  // ---- controls ----
  TzvResult Result = 0;                    // the answer of every call
  // The call is logged before the exception leaves, so it appears in Calls; the raise happens
  // whatever Result holds.
  bool ThrowInGetDictionary = false;       // TableGetDictionary raises (an EzvBaseException 15498)
  // Used only while Result is zero; it must stay alive as long as requests can arrive.
  TzvDataDictionary* Dictionary = nullptr; // what TableGetDictionary assigns (not owned)
  // Delivered even when Result is an error, because the lists are filled before the call is
  // recorded.
  std::vector<TzvString> Names;            // the names TableGetList and GetChangedTables deliver
  std::vector<uint8_t> StreamContent;      // what TableStreamRead writes
  uint32_t AutoIncValue = 0;
  int32_t Level = 0;
  bool Exists = false;
  int64_t FreeSpace = 0;
  TzvString Path;
  // Handed back by StatementExecDirect on every call, also together with an error in Result, so a
  // test can pair a failure with the phase it happened in.
  TzvStatementExecDirectPhase Phase = TzvStatementExecDirectPhase::sedFree;

  // ---- what was seen ----
  std::vector<TzvString> Calls;
  // Holds the last call's bytes only, since each write resizes and refills it.
  std::vector<uint8_t> WrittenStream;  // what TableStreamWrite received
  // Empty when the call passed no dictionary or one without fields.
  TzvString LastDictionaryFirstField;  // the first field of the dictionary a call received
  // Replaced as a whole by each restructure, and left empty when no mapper was passed.
  std::vector<TzvString> LastMappings; // the mapper description a restructure received (SeeMapper)
  TzvSqlParamList LastParams;
  bool LastHadGetParamsStream = false;
  std::vector<TzvAbstractTaskInfo*> Tasks;

  // Returns a copy made under the lock, so the text stays valid while other threads append to
  // Calls; before the first call it is an empty string.
  TzvString LastCall() {
    std::lock_guard lock(fLock);
    return Calls.empty() ? TzvString() : Calls.back();
  }

  // ---- transactions ----
  TzvResult TransactionStart(bool aFailSafe, bool aSnapShot) override {
    // Flags are logged as T or F: a fail-safe start without a snapshot gives
    // "TransactionStart(T,F)".
    return Record(zvFormat(u"TransactionStart(%s,%s)", {B(aFailSafe), B(aSnapShot)}));
  }
  TzvResult TransactionStartWith(bool aFailSafe, bool aSnapShot,
                                 const std::vector<TzvAbstractCursor*>& aCursors) override {
    // Only the number of cursors is logged, so two cursors with both flags off read
    // "TransactionStartWith(F,F,2)".
    return Record(zvFormat(u"TransactionStartWith(%s,%s,%d)", {B(aFailSafe), B(aSnapShot), aCursors.size()}));
  }
  TzvResult TransactionCommit() override { return Record(u"TransactionCommit"); }
  TzvResult TransactionRollback() override { return Record(u"TransactionRollback"); }
  TzvResult TransactionCorrupted() override { return Record(u"TransactionCorrupted"); }
  TzvResult TransactionGetLevel(int32_t& aTransLevel) override {
    aTransLevel = Level;
    return Record(u"TransactionGetLevel");
  }

  // ---- tables ----
  TzvResult TableBuild(bool aOverWrite, const TzvString& aTableName, const TzvString& aPassword,
                       TzvDataDictionary* aDictionary, TzvTableScope aTableScope, bool aAllowSystem) override {
    // SeeDictionary and Record each take fLock themselves. The mutex is not recursive, so they
    // have to run one after the other and never inside a locked section.
    SeeDictionary(aDictionary);
    // The scope is logged as the number of its enum value, so reordering that enum changes the
    // expected texts.
    return Record(zvFormat(u"TableBuild(%s,%s,%s,%d,%s)",
                           {B(aOverWrite), aTableName, aPassword, static_cast<int32_t>(aTableScope), B(aAllowSystem)}));
  }
  TzvResult TablePack(const TzvString& aTableName, const TzvString& aPassword,
                      TzvAbstractTaskInfo*& aTaskInfo) override {
    return RecordTask(zvFormat(u"TablePack(%s,%s)", {aTableName, aPassword}), aTaskInfo);
  }
  TzvResult TableBackup(const TzvString& aTableName, const TzvString& aPassword, TzvAbstractDatabase* aTargetDatabase,
                        TzvAbstractTaskInfo*& aTaskInfo) override {
    // The target is identified by its remote ID in hexadecimal, which lets a test check that the
    // handler resolved the right database. It is dereferenced here, so a target must be given.
    return RecordTask(zvFormat(u"TableBackup(%s,%s,%x)", {aTableName, aPassword, aTargetDatabase->RemoteID()}),
                      aTaskInfo);
  }
  TzvResult TableRebuildIndex(const TzvString& aTableName, const TzvString& aPassword, const TzvString& aIndexName,
                              int32_t aIndexID, TzvAbstractTaskInfo*& aTaskInfo) override {
    return RecordTask(zvFormat(u"TableRebuildIndex(%s,%s,%s,%d)", {aTableName, aPassword, aIndexName, aIndexID}),
                      aTaskInfo);
  }
  TzvResult TableRestructure(const TzvString& aTableName, const TzvString& aPassword, TzvDataDictionary* aDictionary,
                             TzvBaseTableMapperDescriptor* aMapperDesc, bool aAllowSystem,
                             TzvAbstractTaskInfo*& aTaskInfo) override {
    // Dictionary and mapper are noted before the task is made, so a test can inspect them even
    // when Result makes the call fail.
    SeeDictionary(aDictionary);
    SeeMapper(aMapperDesc);
    return RecordTask(zvFormat(u"TableRestructure(%s,%s,%s)", {aTableName, aPassword, B(aAllowSystem)}), aTaskInfo);
  }
  TzvResult TableAddField(const TzvString& aTableName, const TzvString& aPassword,
                          TzvFieldDescriptor* aFieldDesc) override {
    // Of the descriptor only the name reaches the log; its type and size are not recorded.
    return Record(zvFormat(u"TableAddField(%s,%s,%s)", {aTableName, aPassword, aFieldDesc->Name()}));
  }
  TzvResult TableAddIndex(const TzvString& aTableName, const TzvString& aPassword, TzvIndexDescriptor* aIndexDesc,
                          bool aNewDefault) override {
    return Record(zvFormat(u"TableAddIndex(%s,%s,%s,%s)", {aTableName, aPassword, aIndexDesc->Name(), B(aNewDefault)}));
  }
  TzvResult TableDropIndex(const TzvString& aTableName, const TzvString& aPassword, const TzvString& aIndexName,
                           int32_t aIndexID) override {
    return Record(zvFormat(u"TableDropIndex(%s,%s,%s,%d)", {aTableName, aPassword, aIndexName, aIndexID}));
  }
  TzvResult TableRename(const TzvString& aOldName, const TzvString& aNewName, const TzvString& aPassword) override {
    return Record(zvFormat(u"TableRename(%s,%s,%s)", {aOldName, aNewName, aPassword}));
  }
  TzvResult TableRecover(const TzvString& aTableName, const TzvString& aPassword,
                         TzvAbstractTaskInfo*& aTaskInfo) override {
    return RecordTask(zvFormat(u"TableRecover(%s,%s)", {aTableName, aPassword}), aTaskInfo);
  }
  TzvResult TableVerifyChecksum(const TzvString& aTableName, const TzvString& aPassword, bool aRaw, bool aForceRecheck,
                                TzvAbstractTaskInfo*& aTaskInfo) override {
    return RecordTask(zvFormat(u"TableVerifyChecksum(%s,%s,%s,%s)", {aTableName, aPassword, B(aRaw), B(aForceRecheck)}),
                      aTaskInfo);
  }
  TzvResult TableDelete(const TzvString& aTableName, const TzvString& aPassword) override {
    return Record(zvFormat(u"TableDelete(%s,%s)", {aTableName, aPassword}));
  }
  TzvResult TableEmpty(const TzvString& aTableName, const TzvString& aPassword) override {
    return Record(zvFormat(u"TableEmpty(%s,%s)", {aTableName, aPassword}));
  }
  TzvResult TableChangePassword(const TzvString& aTableName, const TzvString& aOldPassword,
                                const TzvString& aNewPassword) override {
    // The old password comes before the new one in the log, so a handler that swaps them shows up
    // as a different line.
    return Record(zvFormat(u"TableChangePassword(%s,%s,%s)", {aTableName, aOldPassword, aNewPassword}));
  }
  TzvResult TableExists(const TzvString& aTableName, const TzvString& aPassword, bool& aExists,
                        bool aAllowSystem) override {
    aExists = Exists;
    return Record(zvFormat(u"TableExists(%s,%s,%s)", {aTableName, aPassword, B(aAllowSystem)}));
  }
  TzvResult TableGetDictionary(const TzvString& aTableName, const TzvString& aPassword,
                               TzvDataDictionary* aDictionary) override {
    // Recording comes first so that both the raising and the failing path leave a line in Calls.
    const TzvResult r = Record(zvFormat(u"TableGetDictionary(%s,%s)", {aTableName, aPassword}));
    if (ThrowInGetDictionary) throw EzvBaseException(15498, u"Unsupported dictionary version");
    // The caller's dictionary is filled in place and only on success; on an error, or with no
    // Dictionary set, it stays as it was passed in.
    if (r == 0 && Dictionary != nullptr) aDictionary->Assign(Dictionary);
    return r;
  }
  TzvResult TableGetList(TzvStringList& aList) override {
    for (const TzvString& n : Names)
      aList.Add(n);
    return Record(u"TableGetList");
  }
  TzvResult TableAutoIncGet(const TzvString& aTableName, const TzvString& aPassword, uint32_t& aValue) override {
    aValue = AutoIncValue;
    return Record(zvFormat(u"TableAutoIncGet(%s,%s)", {aTableName, aPassword}));
  }
  TzvResult GetChangedTables(TzvStringList& aTables) override {
    for (const TzvString& n : Names)
      aTables.Add(n);
    return Record(u"GetChangedTables");
  }
  TzvResult TableStreamRead(const TzvString& aTableName, const TzvString& aPassword, const TzvString& aStreamName,
                            TzvStream* aStream) override {
    // Content is written before the answer is known, so an error in Result still leaves these
    // bytes in the stream. The count is a 32-bit signed number, which bounds how large
    // StreamContent may be.
    if (!StreamContent.empty()) aStream->WriteBuffer(StreamContent.data(), static_cast<int32_t>(StreamContent.size()));
    return Record(zvFormat(u"TableStreamRead(%s,%s,%s)", {aTableName, aPassword, aStreamName}));
  }
  TzvResult TableStreamWrite(const TzvString& aTableName, const TzvString& aPassword, const TzvString& aStreamName,
                             TzvStream* aStream) override {
    // Only what lies after the current position is taken: a 10-byte stream standing at position 4
    // yields 6 bytes. The handler must therefore position the stream at the start of the payload.
    WrittenStream.resize(static_cast<size_t>(aStream->Size() - aStream->Position()));
    if (!WrittenStream.empty()) aStream->ReadBuffer(WrittenStream.data(), static_cast<int32_t>(WrittenStream.size()));
    return Record(zvFormat(u"TableStreamWrite(%s,%s,%s)", {aTableName, aPassword, aStreamName}));
  }
  TzvResult CursorOpen(TzvAbstractCursor*& aCursor, const TzvString& aTableName, const TzvString&, TzvOpenMode,
                       TzvShareMode, uint32_t, const TzvString&, int32_t, bool, TzvCursorOpenOptions, uint32_t,
                       TzvStringList*) override {
    // No cursor can be opened on this double: the answer is fixed to "not supported" and Result is
    // ignored, though the table name is still logged.
    aCursor = nullptr;
    Record(zvFormat(u"CursorOpen(%s)", {aTableName}));
    return zvrcCapabilityNotSupported;
  }

  // ---- statements and the rest ----
  TzvResult StatementAlloc(TzvAbstractStatement*& aStatement, uint32_t aTimeout) override {
    const TzvResult r = Record(zvFormat(u"StatementAlloc(%d)", {aTimeout}));
    // The statement double belongs to this database object and is made only on success; after an
    // error the caller gets null. It is not kept in a member here, so a test reaches it through
    // the handler.
    aStatement = r == 0 ? zvCreateServerObject<TzvTestStatement>(this, aTimeout) : nullptr;
    return r;
  }
  TzvResult StatementExecDirect(uint32_t aTimeout, TzvStatementType aStatementType, const TzvString& aQueryText,
                                TzvStream* aPrepareStream, const TzvSqlParamList& aParams, TzvStream* aSetParamsStream,
                                TzvAbstractCursor*& aCursor, TzvOpenMode aOpenMode, TzvStream* aExecStream,
                                TzvStream* aGetParamsStream, TzvStatementExecDirectPhase& aPhase) override {
    // The cursor stays null even on success, so a handler sees a statement without a result set.
    aCursor = nullptr;
    aPhase = Phase;
    LastParams = aParams;
    // The stream may be null, and whether it was is kept apart from the log line because the
    // line's text does not show it.
    LastHadGetParamsStream = aGetParamsStream != nullptr;
    // The marks are P for prepare, S for set parameters, E for execute and G for get parameters.
    // They are written whatever Result holds, and a null stream is skipped.
    Mark(aPrepareStream, 'P');
    Mark(aSetParamsStream, 'S');
    Mark(aExecStream, 'E');
    Mark(aGetParamsStream, 'G');
    // Type and open mode appear as numbers and the parameters as a count; their values are in
    // LastParams.
    return Record(
        zvFormat(u"StatementExecDirect(%d,%d,%s,%d,%d)", {aTimeout, static_cast<int32_t>(aStatementType), aQueryText,
                                                          aParams.size(), static_cast<int32_t>(aOpenMode)}));
  }
  TzvResult GetFreespace(int64_t& aFreeSpace) override {
    aFreeSpace = FreeSpace;
    return Record(u"GetFreespace");
  }
  TzvResult GetPath(TzvString& aPath) override {
    aPath = Path;
    return Record(u"GetPath");
  }
  TzvResult GetAlias(TzvString& aAlias) override {
    // There is no control field for the alias; the caller's string is emptied so that no earlier
    // content passes for an answer.
    aAlias.clear();
    return Record(u"GetAlias");
  }

private:
  // Returns string literals, so the pointers stay valid for as long as the formatting needs them.
  static const char16_t* B(bool aValue) noexcept { return aValue ? u"T" : u"F"; }
  // Every stream gets one byte naming it, so a test sees which streams travelled.
  static void Mark(TzvStream* aStream, char aWhat) {
    if (aStream != nullptr) aStream->WriteBuffer(&aWhat, 1);
  }
  void SeeDictionary(TzvDataDictionary* aDictionary) {
    std::lock_guard lock(fLock);
    // A missing dictionary is treated like one without fields, so the next line needs just one
    // test before it touches field 0.
    TzvFieldsDescriptor* fields = aDictionary != nullptr ? aDictionary->FieldsDescriptor() : nullptr;
    LastDictionaryFirstField = fields != nullptr && fields->FieldCount() > 0 ? fields->FieldDescriptor(0)->Name() : u"";
  }
  // The root's field mappings as "source>target:action" lines, then its nested tables' names.
  void SeeMapper(TzvBaseTableMapperDescriptor* aMapper) {
    std::lock_guard lock(fLock);
    // Cleared before the null test, so a restructure without a mapper does not show the mappings
    // of an earlier one.
    LastMappings.clear();
    if (aMapper == nullptr) return;
    // A record mapper that is missing or of another class yields null here; its field lines are
    // left out, but the table lines below still follow.
    if (auto* records = dynamic_cast<TzvRecordMapperDescriptor*>(aMapper->RecordMapper()); records != nullptr)
      for (int32_t i = 0; i < records->FieldMapperCount(); ++i) {
        TzvFieldMapperDescriptor* m = records->FieldMapper(i);
        // A field A mapped to B gives "A>B:" followed by the name of its data-loss action.
        LastMappings.push_back(m->SourceName() + u">" + m->TargetName() + u":" +
                               TzvFieldMapperDescriptor::DataLossActionName(m->DataLossAction()));
      }
    // Only the tables directly under the given mapper are listed; there is no descent into their
    // own nested tables.
    for (int32_t i = 0; i < aMapper->TableCount(); ++i)
      LastMappings.push_back(u"table " + aMapper->TableDescriptor(i)->Name());
  }
  // Appending and reading Result happen under one lock, so lines from parallel requests end up
  // whole and in the order they took the lock.
  TzvResult Record(const TzvString& aCall) {
    std::lock_guard lock(fLock);
    Calls.push_back(aCall);
    return Result;
  }
  TzvResult RecordTask(const TzvString& aCall, TzvAbstractTaskInfo*& aTaskInfo) {
    // Nulled first, so that a failing call never leaves the caller with a stale pointer.
    aTaskInfo = nullptr;
    const TzvResult r = Record(aCall);
    // A refused call is in Calls but adds nothing to Tasks, so the two lists do not run in step.
    if (r != 0) return r;
    // Created between the two locked sections, so fLock is not held while the session takes in the
    // new object.
    aTaskInfo = zvCreateServerObject<TzvTestTaskInfo>(Session());
    std::lock_guard lock(fLock);
    // Tasks keeps plain pointers and this class does not free them; an entry may be used only
    // while its task info is still alive.
    Tasks.push_back(aTaskInfo);
    return 0;
  }
  // Not held for LastParams, WrittenStream, LastHadGetParamsStream or the control fields, so a
  // test should touch those only while no request is running.
  std::mutex fLock;
};

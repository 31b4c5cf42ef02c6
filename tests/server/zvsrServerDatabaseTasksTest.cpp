// The maintenance operations of a server database that prepare a background task, on real folders and sessions:
// name, mode and index checks answered at once, the notifications, the hand-over to a recording maker and a test
// starter, and the undo of a preparation that fails or finds no maker or starter (the task, its cursor and the
// private database freed, the table exclusively free again).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "zvsdDictionaryRegistration.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsrIndicesEngine.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdRestructureDescriptors.h"
#include "zvsdTokenKeyDescriptor.h"
#include "zvseAllEngines.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTableHarness.h"
#include "zvsrRecordingTaskMakers.h"
#include "zvsrServerTaskInfo.h"
#include "zvsrSessionFixture.h"
#include "zvsrTestTaskStarter.h"

namespace {

using namespace zvsrtest;

// Records the table actions of one object; answers Veto before VetoAction.
class TzvTkRecorder : public TzvBaseEngineExtender {
public:
  // aLog is kept as a plain pointer, so the vector has to be alive whenever aObject reports one of
  // aActions. The tests create recorders with new and do not delete them; a recorder stays
  // attached to its object beyond the block that made it.
  TzvTkRecorder(TzvExtendableServerObject* aObject, std::string aTag, std::vector<std::string>* aLog,
                TzvEngineActions aActions)
      : TzvBaseEngineExtender(nullptr, aObject, aActions), fTag(std::move(aTag)), fLog(aLog) {}
  // An entry is the tag, "+" for a before-call or "-" for an after-call, then the number of the
  // action. The entry is written before the answer is chosen, so a vetoed action shows up in the
  // log as well. An after-call answers 0 whatever Veto holds.
  TzvResult Notify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs) override {
    fLog->push_back(fTag + (aBefore ? "+" : "-") + std::to_string(static_cast<int>(aAction)));
    return aBefore && aAction == VetoAction ? Veto : 0;
  }
  // With Veto left at 0 the recorder only watches. A test that wants a refusal has to set both
  // fields, since Veto counts for the action named here alone.
  TzvEngineAction VetoAction = TzvEngineAction::eaCreate;
  TzvResult Veto = 0;

private:
  std::string fTag;
  std::vector<std::string>* fLog;
};

// Builds the text that TzvTkRecorder::Notify writes for the same tag, phase and action. The two
// formats must stay identical, because the tests compare whole logs with lists made here.
std::string TkNote(const char* aTag, bool aBefore, TzvEngineAction aAction) {
  return std::string(aTag) + (aBefore ? "+" : "-") + std::to_string(static_cast<int>(aAction));
}

class DatabaseTaskPreparations : public TSessionFixture {
protected:
  // Registration is done once for the suite, before the first SetUp builds a dictionary or opens a
  // table. TearDownTestSuite takes it back in the opposite order: the engines first, then the
  // dictionary classes.
  static void SetUpTestSuite() {
    zvsdRegisterDictionaryClasses();
    zvseRegisterAllEngines();
  }
  static void TearDownTestSuite() {
    zvseUnregisterAllEngines();
    zvsdUnregisterDictionaryClasses();
  }
  // Leaves T with three indices: number 0, which is there before the loop, then ByName as 1 and
  // ByName2 as 2. Several tests rely on these numbers and on the count of 3. The engine gets its
  // memory and temporary storage settings before it is started.
  void SetUp() override {
    TSessionFixture::SetUp();
    Engine->SetMaxRAM(64);
    Engine->SetTempStoreSize(0);
    Engine->SetTempStorePath(Temp.PathString());
    Engine->ChangeState(TzvState::zvsStarted);
    db = OpenDb(Session);
    auto dict = TzvServerTableHarness::NewDictionary();
    ASSERT_EQ(db->TableBuild(false, u"T", u"", dict.get(), TzvTableScope::tsPersistent, false), 0);
    TzvServerDataDict source;
    // A scratch dictionary that only carries the index descriptors to TableAddIndex. It has a Name
    // field of its own so that the key can refer to the field by name. The length of 20 matches
    // the 21 byte short string buffer in TkRecord, which is a length byte plus 20 characters.
    source.FieldsDescriptor()->AddField(u"Name", u"", TzvFieldType::zvtShortString, 20, 0, false);
    for (const char16_t* name : {u"ByName", u"ByName2"}) {
      TzvIndexDescriptor* index = source.IndicesDescriptor()->AddIndex(name, 0, true);
      static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor())->Add(u"Name");
      ASSERT_EQ(db->TableAddIndex(u"T", u"", index, false), 0) << zvStringToUtf8(LastMessage());
    }
  }
  // The sessions go while the engine is still started, then the engine is made inactive, and the
  // base class comes last. Clearing the list keeps pointers to freed sessions from being met
  // again. The tests free their cursors and tasks themselves but leave the databases from OpenDb
  // alone.
  void TearDown() override {
    for (TzvServerSession* s : Sessions) s->Free();
    Sessions.clear();
    Engine->ChangeState(TzvState::zvsInactive);
    TSessionFixture::TearDown();
  }
  // Each call opens one more database on the same folder "db", so what one of them holds open is
  // felt by the others. A failure is reported with EXPECT, because ASSERT cannot be used in a
  // function that returns a value; the caller then gets a null pointer.
  TzvServerDatabase* OpenDb(TzvServerSession* aSession, TzvOpenMode aMode = TzvOpenMode::omReadWrite) {
    TzvAbstractDatabase* d = nullptr;
    EXPECT_EQ(OpenPath(aSession, Under("db"), d, aMode), 0) << zvStringToUtf8(LastMessage());
    return static_cast<TzvServerDatabase*>(d);
  }
  // Has the folder close table aName (its files and blocks); false when something holds it.
  bool CloseTable(const TzvString& aName) {
    TzvServerFolder* folder = db->Folder();
    // Lookup and close happen under one lock, so the table cannot change state between them. A
    // table the folder does not know counts as closed. The result is kept in a variable so that
    // the lock is released before returning.
    folder->LockTables();
    TzvServerRootTable* table = folder->sfFindTable(aName);
    const bool closed = table == nullptr || folder->sfTryCloseTable(table, true, false);
    folder->UnlockTables();
    return closed;
  }
  // Whether T can be opened exclusively (nothing of a preparation is left holding it).
  bool ExclusivelyFree() {
    TzvAbstractCursor* c = nullptr;
    // An exclusive open fails as long as a cursor of a preparation or of a task still has T open.
    // The probe frees its own cursor before it answers, so asking does not disturb a later
    // exclusive open and the check can be repeated.
    const TzvResult r = db->CursorOpen(c, u"T", u"", TzvOpenMode::omReadWrite, TzvShareMode::smExclusive, 1000, u"",
                                       -1, false, {}, 500, nullptr);
    if (c != nullptr) c->Free();
    return r == 0;
  }

  // The read-write database on folder "db" that SetUp opens for Session. Most operations are
  // started through it.
  TzvServerDatabase* db = nullptr;
};

} // namespace

TEST_F(DatabaseTaskPreparations, RebuildIndexChecksAnswerAtOnce) {
  // The order of these locals matters: they are destroyed in reverse, so made outlives makers,
  // which was given its address.
  TzvTkMade made;
  TzvTkMakers makers(&made);
  TzvTestTaskStarter starter;
  struct TCase {
    const char* Name;
    TzvString Table;
    TzvString Index;
    int32_t ID;
    TzvResult Expected;
  };
  // An index is chosen by name with number -1, or by number with an empty name. T has the numbers
  // 0 to 2, so 99 lies beyond them, and -1 without a name chooses nothing. A name with a colon is
  // refused as a name, with another code than a well-formed name that does not exist.
  for (const TCase& c : {TCase{"number beyond the indices", u"T", u"", 99, zvrcIndexNotFound},
                         TCase{"negative number", u"T", u"", -1, zvrcIndexNotFound},
                         TCase{"unknown name", u"T", u"Nope", -1, zvrcIndexNotFound},
                         TCase{"name that is no identifier", u"T", u"By:Name", -1, zvrcInvalidIndexName},
                         TCase{"missing table", u"Missing", u"", 1, zvrcTableNotFound}}) {
    SCOPED_TRACE(c.Name);
    // Starts from a pointer that is not null, so the check below proves that a refused operation
    // clears the output itself. The value is only compared and must not be followed.
    TzvAbstractTaskInfo* task = reinterpret_cast<TzvAbstractTaskInfo*>(1);
    EXPECT_EQ(c.Expected, db->TableRebuildIndex(c.Table, u"", c.Index, c.ID, task));
    EXPECT_EQ(nullptr, task);
  }
  EXPECT_EQ(0, made.Calls);
  TzvAbstractTaskInfo* task = nullptr;
  // Table and index number are valid here, which leaves the open mode of the database as the
  // reason for the refusal.
  EXPECT_EQ(zvrcDatabaseReadOnly, OpenDb(Session, TzvOpenMode::omReadOnly)->TableRebuildIndex(u"T", u"", u"", 1, task));
  EXPECT_TRUE(ExclusivelyFree());
}

TEST_F(DatabaseTaskPreparations, RebuildIndexHandsTheCursorToTheMakerAndStartsTheTask) {
  TzvTkMade made;
  TzvTkMakers makers(&made);
  TzvTestTaskStarter starter;
  std::vector<std::string> log;
  using A = TzvEngineAction;
  // One recorder on the database and one on its folder write into the same log, which makes the
  // order between the two visible.
  new TzvTkRecorder(db, "D", &log, {A::eaTableRebuildIndex});
  new TzvTkRecorder(db->Folder(), "F", &log, {A::eaTableRebuildIndex});
  TzvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(0, db->TableRebuildIndex(u"T", u"", u"ByName2", -1, task)) << zvStringToUtf8(LastMessage());
  ASSERT_NE(nullptr, task);
  EXPECT_EQ(1, made.Calls);
  ASSERT_NE(nullptr, made.Cursor);
  // The private database works on the same folder as the caller's, so the task sees the same table
  // and its exclusive hold counts against the caller too.
  EXPECT_EQ(db->Folder(), made.Cursor->Table()->Root()->srtFolder());
  // The cursor belongs to a private database, not to the caller's.
  EXPECT_NE(static_cast<TzvAbstractDatabase*>(db), made.Cursor->Database());
  // The maker receives a number although the caller gave a name: ByName2 was added second, after
  // index 0 and ByName, and so resolves to 2.
  EXPECT_EQ(2, made.IndexID);
  // The starter was given exactly one task, and it is the same object the caller gets back.
  EXPECT_EQ(starter.Started(), std::vector<TzvServerTaskInfo*>{static_cast<TzvServerTaskInfo*>(task)});
  // The folder is asked before the database. The list has no "-" entry, so no after-notification
  // has been sent by the time the call returns.
  EXPECT_EQ(log, (std::vector<std::string>{TkNote("F", true, A::eaTableRebuildIndex),
                                           TkNote("D", true, A::eaTableRebuildIndex)}));
  // The task's cursor holds the table exclusively until the task goes.
  EXPECT_FALSE(ExclusivelyFree());
  // Freeing the task releases the cursor it was handed and with it the hold on T, as the exclusive
  // open that failed above now shows.
  task->Free();
  EXPECT_EQ(1, made.Freed);
  EXPECT_TRUE(ExclusivelyFree());
}

TEST_F(DatabaseTaskPreparations, APreparationWithoutMakerStarterOrWithAVetoIsUndone) {
  TzvTkMade made;
  using A = TzvEngineAction;
  TzvAbstractTaskInfo* task = nullptr;
  {
    // No maker.
    const TzvServerTaskMakers previous = zvSetServerTaskMakers({});
    TzvTestTaskStarter starter;
    EXPECT_EQ(zvrcCapabilityNotSupported, db->TableRebuildIndex(u"T", u"", u"", 1, task));
    EXPECT_EQ(nullptr, task);
    EXPECT_TRUE(ExclusivelyFree());
    zvSetServerTaskMakers(previous);
  }
  {
    // A maker but no starter: the made task (and with it the cursor and the private database) is freed.
    TzvTkMakers makers(&made);
    const TzvServerTaskStarter previous = zvSetServerTaskStarter(nullptr);
    EXPECT_EQ(zvrcCapabilityNotSupported, db->TableRebuildIndex(u"T", u"", u"", 1, task));
    EXPECT_EQ(nullptr, task);
    // One call and one free: the maker did run and its task was created, and the operation itself
    // freed that task when there was nobody to start it. The test has no task pointer to free.
    EXPECT_EQ(1, made.Calls);
    EXPECT_EQ(1, made.Freed);
    EXPECT_TRUE(ExclusivelyFree());
    zvSetServerTaskStarter(previous);
  }
  {
    // A before-notification that answers non-zero builds nothing.
    TzvTkMakers makers(&made);
    TzvTestTaskStarter starter;
    std::vector<std::string> log;
    // This recorder remains on db after the block ends, with its veto set and with a pointer to
    // the local log. The block therefore has to stay the last one that rebuilds through db.
    auto* veto = new TzvTkRecorder(db, "D", &log, {A::eaTableRebuildIndex});
    veto->VetoAction = A::eaTableRebuildIndex;
    veto->Veto = 10031;
    // The number answered by the recorder comes back to the caller unchanged.
    EXPECT_EQ(10031, db->TableRebuildIndex(u"T", u"", u"", 1, task));
    EXPECT_EQ(nullptr, task);
    // Still the one call from the block before, so the veto took effect before the maker was
    // asked.
    EXPECT_EQ(1, made.Calls);
    EXPECT_TRUE(starter.Started().empty());
    EXPECT_TRUE(ExclusivelyFree());
  }
}

TEST_F(DatabaseTaskPreparations, VerifyChecksumNeedsAFileWithChecksumsAndRunsOnAReadOnlyDatabase) {
  TzvTkMade made;
  TzvTkMakers makers(&made);
  TzvTestTaskStarter starter;
  std::vector<std::string> log;
  using A = TzvEngineAction;
  TzvServerDatabase* readOnly = OpenDb(Session, TzvOpenMode::omReadOnly);
  new TzvTkRecorder(readOnly, "D", &log, {A::eaTableVerifyChecksum});
  // The folder gets a recorder for the same action, so that its missing entry in the log below
  // means it was not told, not that nobody listened.
  new TzvTkRecorder(readOnly->Folder(), "F", &log, {A::eaTableVerifyChecksum});
  TzvAbstractTaskInfo* task = nullptr;
  // Past the read-only database to the checksum check; only the database is told.
  EXPECT_EQ(zvrcCapabilityNotSupported, readOnly->TableVerifyChecksum(u"T", u"", true, false, task));
  EXPECT_EQ(u"Table T is not using an encryption engine that supports file checksums.", LastMessage());
  EXPECT_EQ(nullptr, task);
  EXPECT_EQ(0, made.Calls);
  EXPECT_EQ(log, (std::vector<std::string>{TkNote("D", true, A::eaTableVerifyChecksum)}));
  // A name with a child part is refused as a parameter. The call comes after the log comparison,
  // so it cannot affect the entries checked there.
  EXPECT_EQ(zvrcInvalidParameter, readOnly->sdTableVerifyChecksum(u"T:Child", u"", true, false, task));
  EXPECT_TRUE(ExclusivelyFree());
}

TEST_F(DatabaseTaskPreparations, PackBuildsTheNextFreePackTableAndUndoesItWithoutAMaker) {
  TzvTkMade made;
  // Only the starter is in place at first. The makers follow further down, because the first pack
  // has to run without any.
  TzvTestTaskStarter starter;
  auto dict = TzvServerTableHarness::NewDictionary();
  // The new table of an earlier pack whose task has not finished.
  ASSERT_EQ(0, db->sdTableBuild(false, u"$PACK", u"", dict.get(), TzvTableScope::tsPersistent));
  TzvAbstractTaskInfo* task = nullptr;
  {
    const TzvServerTaskMakers previous = zvSetServerTaskMakers({});
    EXPECT_EQ(zvrcCapabilityNotSupported, db->TablePack(u"T", u"", task));
    zvSetServerTaskMakers(previous);
    // The table the preparation built is gone again.
    EXPECT_EQ(zvrcObjectNotFound, db->sdTableExists(u"$PACK1", u"", false));
    EXPECT_TRUE(ExclusivelyFree());
  }
  TzvTkMakers makers(&made);
  EXPECT_EQ(zvrcDatabaseReadOnly, OpenDb(Session, TzvOpenMode::omReadOnly)->TablePack(u"T", u"", task));
  {
    // Another session's cursor on the table: the exclusive open fails.
    TzvServerDatabase* other = OpenDb(NewSession());
    TzvAbstractCursor* theirs = nullptr;
    ASSERT_EQ(0, other->CursorOpen(theirs, u"T", u"", TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000, u"",
                                   -1, false, {}, 500, nullptr));
    EXPECT_EQ(zvrcNoExclusiveAccess, db->TablePack(u"T", u"", task));
    theirs->Free();
  }
  // Neither the read-only database nor the failed exclusive open got as far as the maker.
  EXPECT_EQ(0, made.Calls);
  ASSERT_EQ(0, db->TablePack(u"T", u"", task)) << zvStringToUtf8(LastMessage());
  ASSERT_NE(nullptr, task);
  // The source comes first, the new table second. The number is 1 and not 2 because the undo above
  // removed the earlier $PACK1 and so freed its name.
  EXPECT_EQ(made.Tables, (std::vector<TzvString>{u"T", u"$PACK1"}));
  EXPECT_TRUE(made.Mapping);
  TzvServerDataDict source, copy;
  // The dictionary of T can be read while the task still holds the table exclusively.
  ASSERT_EQ(0, db->TableGetDictionary(u"T", u"", &source));
  task->Free();
  EXPECT_EQ(1, made.Freed);
  // The new table outlives the task: freeing the task closes the cursors but does not delete what
  // the preparation built. A pack copies the indices as well, while the tables built by
  // restructure and backup below have none.
  ASSERT_EQ(0, db->sdTableGetDictionary(u"$PACK1", u"", &copy));
  EXPECT_EQ(source.IndicesDescriptor()->IndexCount(), copy.IndicesDescriptor()->IndexCount());
  EXPECT_EQ(source.FieldsDescriptor()->FieldCount(), copy.FieldsDescriptor()->FieldCount());
  EXPECT_TRUE(ExclusivelyFree());
}

TEST_F(DatabaseTaskPreparations, RecoverMakesTheRecoveredAndFailedTablesBeforeTheHandOver) {
  TzvTkMade made;
  TzvTkMakers makers(&made);
  TzvTestTaskStarter starter;
  TzvAbstractTaskInfo* task = nullptr;
  // The refused calls come before the recorders are attached, so the log below holds the
  // notifications of the successful recover alone.
  EXPECT_EQ(zvrcInvalidParameter, db->TableRecover(u"a:b", u"", task));
  EXPECT_EQ(zvrcDatabaseReadOnly, OpenDb(Session, TzvOpenMode::omReadOnly)->TableRecover(u"T", u"", task));
  std::vector<std::string> log;
  using A = TzvEngineAction;
  new TzvTkRecorder(db, "D", &log, {A::eaTableRecover});
  new TzvTkRecorder(db->Folder(), "F", &log, {A::eaTableRecover});
  // Closed, so that the recover opens the table itself.
  ASSERT_TRUE(CloseTable(u"T"));
  ASSERT_EQ(0, db->TableRecover(u"T", u"", task)) << zvStringToUtf8(LastMessage());
  ASSERT_NE(nullptr, task);
  // The order is source, failed, recovered. The two new names are formed from the source name,
  // unlike the numbered names of pack and restructure.
  EXPECT_EQ(made.Tables, (std::vector<TzvString>{u"T", u"T_Failed", u"T_Recovered"}));
  EXPECT_TRUE(made.Cursor->Table()->Root()->OpenedForRecovery());
  // The folder's recorder listens for the same action and stays silent: a recover tells the
  // database only.
  EXPECT_EQ(log, (std::vector<std::string>{TkNote("D", true, A::eaTableRecover)}));
  task->Free();
  // The source was opened without its index engines for the task; an ordinary cursor afterwards gets them back,
  // so that its writes keep the indices.
  TzvAbstractCursor* c = nullptr;
  // Opening on ByName needs a working index, so this cursor could not be had from a table still in
  // the state the task used.
  ASSERT_EQ(0, db->CursorOpen(c, u"T", u"", TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000, u"ByName", -1,
                              false, {}, 500, nullptr))
      << zvStringToUtf8(LastMessage());
  auto* cursor = static_cast<TzvServerTableCursor*>(c);
  EXPECT_FALSE(cursor->Table()->Root()->OpenedForRecovery());
  ASSERT_NE(nullptr, cursor->Table()->IndicesEngine());
  EXPECT_EQ(3, cursor->Table()->IndicesEngine()->IndexCount());
  cursor->Free();
  TzvServerDataDict recovered, failed;
  ASSERT_EQ(0, db->sdTableGetDictionary(u"T_Recovered", u"", &recovered));
  ASSERT_EQ(0, db->sdTableGetDictionary(u"T_Failed", u"", &failed));
  // The recovered table has the same three indices as T. The failed table has none, and both forms
  // of that are accepted: no indices descriptor at all, or an empty one.
  EXPECT_EQ(3, recovered.IndicesDescriptor()->IndexCount());
  EXPECT_TRUE(failed.IndicesDescriptor() == nullptr || failed.IndicesDescriptor()->IndexCount() == 0);
  // A second recover overwrites both.
  ASSERT_EQ(0, db->TableRecover(u"T", u"", task)) << zvStringToUtf8(LastMessage());
  task->Free();
  EXPECT_EQ(2, made.Freed);
  EXPECT_TRUE(ExclusivelyFree());
}

TEST_F(DatabaseTaskPreparations, RestructureBuildsAUniqueRestTableWithTheNewDictionary) {
  TzvTkMade made;
  TzvTkMakers makers(&made);
  TzvTestTaskStarter starter;
  TzvServerDataDict source;
  ASSERT_EQ(0, db->TableGetDictionary(u"T", u"", &source));
  TzvServerDataDict target;
  // Only the fields are taken over, so target has none of the three indices of T. The table built
  // from it is checked for exactly that at the end.
  target.AssignOnlyFields(&source);
  TzvTableMapperDescriptor mapping;
  mapping.MapAllTablesAndFieldsByName(&source, &target, TzvDataLossAction::dlaFail);
  auto dict = TzvServerTableHarness::NewDictionary();
  // Occupies the first name, so the table built by the restructure must be called $REST1.
  ASSERT_EQ(0, db->sdTableBuild(false, u"$REST", u"", dict.get(), TzvTableScope::tsPersistent));
  TzvAbstractTaskInfo* task = nullptr;
  EXPECT_EQ(zvrcInvalidParameter, db->sdTableRestructure(u"T:Child", u"", &target, &mapping, task));
  EXPECT_EQ(zvrcDatabaseReadOnly,
            OpenDb(Session, TzvOpenMode::omReadOnly)->TableRestructure(u"T", u"", &target, &mapping, false, task));
  ASSERT_EQ(0, db->TableRestructure(u"T", u"", &target, &mapping, false, task)) << zvStringToUtf8(LastMessage());
  ASSERT_NE(nullptr, task);
  EXPECT_EQ(made.Tables, (std::vector<TzvString>{u"T", u"$REST1"}));
  EXPECT_TRUE(made.Mapping);
  task->Free();
  TzvServerDataDict built;
  // Read after the task was freed: the new table remains, with the fields of target and without
  // indices.
  ASSERT_EQ(0, db->sdTableGetDictionary(u"$REST1", u"", &built));
  EXPECT_EQ(source.FieldsDescriptor()->FieldCount(), built.FieldsDescriptor()->FieldCount());
  EXPECT_TRUE(built.IndicesDescriptor() == nullptr || built.IndicesDescriptor()->IndexCount() == 0);
  EXPECT_TRUE(ExclusivelyFree());
}

TEST_F(DatabaseTaskPreparations, BackupChecksItsTargetAndBuildsTheCopyInTheTargetFolder) {
  TzvTkMade made;
  TzvTkMakers makers(&made);
  TzvTestTaskStarter starter;
  TzvAbstractTaskInfo* task = nullptr;
  std::filesystem::create_directories(Root / "backup");
  // Three databases on the folder "backup", each differing from a usable target in at most one
  // respect: opened is fit for use, foreign belongs to another session, and readOnly has the wrong
  // mode. Each refusal below can thus be traced to one cause.
  TzvAbstractDatabase* opened = nullptr;
  ASSERT_EQ(0, OpenPath(Session, Under("backup"), opened, TzvOpenMode::omReadWrite)) << zvStringToUtf8(LastMessage());
  auto* backup = static_cast<TzvServerDatabase*>(opened);
  TzvAbstractDatabase* foreign = nullptr;
  ASSERT_EQ(0, OpenPath(NewSession(), Under("backup"), foreign, TzvOpenMode::omReadWrite));
  TzvAbstractDatabase* readOnly = nullptr;
  ASSERT_EQ(0, OpenPath(Session, Under("backup"), readOnly, TzvOpenMode::omReadOnly));
  struct TCase {
    const char* Name;
    TzvAbstractDatabase* Target;
    TzvResult Expected;
  };
  // The target in the case of the same folder is a different database object on folder "db". It is
  // refused all the same, so the check goes by folder and not by object.
  for (const TCase& c : {TCase{"no server database", nullptr, zvrcInvalidParameter},
                         TCase{"another session", foreign, zvrcDifferentSessions},
                         TCase{"the same folder", OpenDb(Session), zvrcSameTable},
                         TCase{"read-only target", readOnly, zvrcDatabaseReadOnly}}) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Expected, db->TableBackup(u"T", u"", c.Target, task));
    EXPECT_EQ(nullptr, task);
  }
  EXPECT_EQ(0, made.Calls);
  ASSERT_EQ(0, db->TableBackup(u"T", u"", backup, task)) << zvStringToUtf8(LastMessage());
  ASSERT_NE(nullptr, task);
  EXPECT_EQ(made.Tables, (std::vector<TzvString>{u"T", u"T"}));
  // Both tables are called T, so the names cannot tell them apart. The folder shows that the
  // cursor handed over as the source is not the one in the target folder.
  EXPECT_NE(made.Cursor->Table()->Root()->srtFolder(), backup->Folder());
  task->Free();
  TzvServerDataDict copy;
  ASSERT_EQ(0, backup->sdTableGetDictionary(u"T", u"", &copy));
  EXPECT_TRUE(copy.IndicesDescriptor() == nullptr || copy.IndicesDescriptor()->IndexCount() == 0);
  // Without a maker the copy is deleted again.
  ASSERT_EQ(0, backup->sdTableDelete(u"T", u""));
  const TzvServerTaskMakers previous = zvSetServerTaskMakers({});
  EXPECT_EQ(zvrcCapabilityNotSupported, db->TableBackup(u"T", u"", backup, task));
  zvSetServerTaskMakers(previous);
  EXPECT_EQ(zvrcObjectNotFound, backup->sdTableExists(u"T", u"", false));
  EXPECT_TRUE(ExclusivelyFree());
}

TEST_F(DatabaseTaskPreparations, VerifyChecksumOfAFileWithChecksumsReachesTheMaker) {
  // The test cipher engines are registered for the whole test program.
  {
    TzvTkMade made;
    TzvTkMakers makers(&made);
    TzvTestTaskStarter starter;
    auto dict = TzvServerTableHarness::NewDictionary();
    // The cipher engine is what separates E from T of the earlier test: with it the file has
    // checksums, so the same operation passes the check that refused T.
    dict->SetEncryptionEngine(u"xorcookie");
    ASSERT_EQ(0, db->TableBuild(false, u"E", u"secret", dict.get(), TzvTableScope::tsPersistent, false))
        << zvStringToUtf8(LastMessage());
    TzvAbstractTaskInfo* task = nullptr;
    // E is built through the read-write database and verified through a read-only one, with the
    // password it was built with.
    TzvServerDatabase* readOnly = OpenDb(Session, TzvOpenMode::omReadOnly);
    ASSERT_EQ(0, readOnly->TableVerifyChecksum(u"E", u"secret", true, false, task)) << zvStringToUtf8(LastMessage());
    ASSERT_NE(nullptr, task);
    // One table only: a verification reads the file and builds no second table.
    EXPECT_EQ(made.Tables, (std::vector<TzvString>{u"E"}));
    EXPECT_TRUE(made.Raw);
    EXPECT_FALSE(made.Force);
    task->Free();
    EXPECT_EQ(1, made.Freed);
  }
}

namespace {

// A record of T: ID aId, Name "n<id>".
std::vector<uint8_t> TkRecord(TzvServerBaseTable* aTable, int32_t aId) {
  TzvFieldsDescriptor* f = aTable->FieldsDescriptor();
  std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 4);
  f->InitRecord(r.data());
  f->SetRecordField(0, r.data(), &aId);
  const std::string name = "n" + std::to_string(aId);
  uint8_t shortString[21] = {};
  shortString[0] = static_cast<uint8_t>(name.size());
  std::memcpy(shortString + 1, name.data(), name.size());
  f->SetRecordField(1, r.data(), shortString);
  return r;
}

// The bytes of the files of table aTable in aFolder, by name.
std::map<std::string, std::string> TkTableFiles(const std::filesystem::path& aFolder, const std::string& aTable) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(aFolder)) {
    // Comparing the name without its extension collects the files of the table whatever their
    // extension. A table such as T_Failed has another stem and is left out.
    if (!entry.is_regular_file() || entry.path().stem().string() != aTable) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// Damages the index header block of table aTable on disk: every key length it stores for an index no longer matches
// the index. Answers the blocks changed.
int TkDamageIndexHeaders(const std::filesystem::path& aFolder, const std::string& aTable) {
  int damaged = 0;
  // Works on a copy of the files read beforehand, so a file is no longer open for reading when it
  // is rewritten below.
  for (const auto& [name, bytes] : TkTableFiles(aFolder, aTable)) {
    std::string image = bytes;
    // Tries an offset every 1024 bytes, leaving out the start of the file. The bound guarantees
    // 4096 readable bytes from there, far more than the 552 that the checks and the loop below
    // touch.
    for (size_t offset = 1024; offset + 4096 <= image.size(); offset += 1024) {
      auto* block = reinterpret_cast<uint8_t*>(image.data() + offset);
      uint32_t own = 0;
      std::memcpy(&own, block + 4, sizeof(own));
      // An index header block (node type 0) at its own place.
      if (std::memcmp(block, "ZVIH", 4) != 0 || block[36] != 0 || own == 0 || offset % own != 0) continue;
      for (int slot = 0; slot < 256; ++slot) {
        // The entries are two bytes each, starting at byte 40. An entry of zero is left alone. In
        // the others the exclusive or is certain to change the first byte: 0x15 becomes 0x40.
        uint8_t* length = block + 40 + 2 * slot;
        if (length[0] != 0 || length[1] != 0) length[0] ^= 0x55;
      }
      ++damaged;
    }
    // The whole image is written back over the emptied file, so its size stays the same and only
    // the changed entries differ.
    std::ofstream out(aFolder / name, std::ios::binary | std::ios::trunc);
    out.write(image.data(), static_cast<std::streamsize>(image.size()));
  }
  return damaged;
}

} // namespace

// A recover opens its source without the index engines: a table whose index header no longer matches its indices
// cannot be opened otherwise, yet the preparation hands over a source cursor that reads every record, and builds
// "_Recovered" and "_Failed". The damaged table is not kept open without its indices once the task has gone: an
// ordinary open fails as before.
TEST_F(DatabaseTaskPreparations, RecoverOpensASourceWhoseIndexHeaderIsDamaged) {
  {
    TzvAbstractCursor* c = nullptr;
    ASSERT_EQ(0, db->CursorOpen(c, u"T", u"", TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000, u"", -1, false,
                                {}, 500, nullptr));
    auto* cursor = static_cast<TzvServerTableCursor*>(c);
    // Forty records, a count the probe must find again later when it reads through the cursor
    // handed to the maker.
    for (int32_t id = 1; id <= 40; ++id) {
      const std::vector<uint8_t> r = TkRecord(cursor->Table(), id);
      ASSERT_EQ(0, cursor->RecordInsert(TzvLockType::zvltNoLock, const_cast<uint8_t*>(r.data()), nullptr));
    }
    cursor->Free();
  }
  // The table must be closed before its file is changed on disk. Otherwise blocks still held in
  // memory could hide the damage or be written over it.
  ASSERT_TRUE(CloseTable(u"T"));
  ASSERT_EQ(1, TkDamageIndexHeaders(Root / "db", "T"));
  // Taken after the damage was done, as the state that the recover has to leave untouched.
  const auto damaged = TkTableFiles(Root / "db", "T");
  TzvAbstractCursor* refused = nullptr;
  // Shows that the damage is enough to stop an ordinary open, even a read-only one. Without this
  // the successful recover below would prove nothing.
  EXPECT_EQ(zvrcCorruptHeader, db->CursorOpen(refused, u"T", u"", TzvOpenMode::omReadOnly, TzvShareMode::smShared, 1000,
                                              u"", -1, false, {}, 500, nullptr));
  EXPECT_EQ(nullptr, refused);

  TzvTkMade made;
  std::vector<size_t> counts;
  // Counts the records behind each cursor handed over, from the beginning until RecordGetNext
  // answers non-zero. The counts are in the order of the cursors, and are kept outside because the
  // cursors are gone once the task is freed.
  made.Probe = [&counts](const std::vector<TzvServerTableCursor*>& aCursors) {
    for (TzvServerTableCursor* c : aCursors) {
      std::vector<uint8_t> record(static_cast<size_t>(c->Table()->FieldsDescriptor()->RecordLength()) + 16);
      size_t n = 0;
      EXPECT_EQ(0, c->SetToBegin());
      while (c->RecordGetNext(TzvLockType::zvltNoLock, record.data()) == 0) ++n;
      counts.push_back(n);
    }
  };
  TzvTkMakers makers(&made);
  TzvTestTaskStarter starter;
  TzvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(0, db->TableRecover(u"T", u"", task)) << zvStringToUtf8(LastMessage());
  ASSERT_NE(nullptr, task);
  EXPECT_EQ(made.Tables, (std::vector<TzvString>{u"T", u"T_Failed", u"T_Recovered"}));
  task->Free();
  // In the order of made.Tables: the source gives all 40 records, and the two new tables are
  // empty, because the preparation copies nothing itself.
  EXPECT_EQ(counts, (std::vector<size_t>{40, 0, 0}));
  TzvServerDataDict recovered;
  ASSERT_EQ(0, db->sdTableGetDictionary(u"T_Recovered", u"", &recovered));
  EXPECT_EQ(3, recovered.IndicesDescriptor()->IndexCount());
  // Compared as a plain condition, so a difference prints the short message and not the bytes of
  // both files.
  EXPECT_TRUE(TkTableFiles(Root / "db", "T") == damaged) << "the source changed";
  EXPECT_EQ(zvrcCorruptHeader, db->CursorOpen(refused, u"T", u"", TzvOpenMode::omReadOnly, TzvShareMode::smShared, 1000,
                                              u"", -1, false, {}, 500, nullptr));
  EXPECT_EQ(nullptr, refused);
}

// Pack and restructure of a table whose file is a link answer 10763 "Table is read only." after opening it, and
// build nothing.
TEST_F(DatabaseTaskPreparations, PackAndRestructureOfALinkedTableAreRefused) {
  auto dict = TzvServerTableHarness::NewDictionary();
  ASSERT_EQ(0, db->TableBuild(false, u"L", u"", dict.get(), TzvTableScope::tsPersistent, false));
  // The file is moved next, so the folder must have let go of it. The next access then opens the
  // table anew, through the link.
  ASSERT_TRUE(CloseTable(u"L"));
  const auto files = TkTableFiles(Root / "db", "L");
  // Makes sure that L consists of one file, because the lines below treat the first entry as the
  // whole table.
  ASSERT_EQ(1u, files.size());
  // The test does not create "outside" itself. The directory has to exist already, or the rename
  // throws.
  const std::filesystem::path elsewhere = std::filesystem::path(Temp.Path()) / "outside" / files.begin()->first;
  std::filesystem::rename(Root / "db" / files.begin()->first, elsewhere);
  std::filesystem::create_symlink(elsewhere, Root / "db" / files.begin()->first);
  TzvServerDataDict source;
  // Reading the dictionary through the link works, so the refusals below concern the operations
  // and not the link as such.
  ASSERT_EQ(0, db->TableGetDictionary(u"L", u"", &source)) << zvStringToUtf8(LastMessage());
  TzvTableMapperDescriptor mapping;
  // Source and target are the same dictionary, so each field finds its partner and no data loss
  // can stand in the way of the restructure.
  mapping.MapAllTablesAndFieldsByName(&source, &source, TzvDataLossAction::dlaFail);
  TzvTkMade made;
  TzvTkMakers makers(&made);
  TzvTestTaskStarter starter;
  struct TCase {
    const char* Name;
    std::function<TzvResult(TzvAbstractTaskInfo*&)> Operation;
    const char16_t* NewTable;
  };
  const std::vector<TCase> cases = {
      {"pack", [&](TzvAbstractTaskInfo*& t) { return db->TablePack(u"L", u"", t); }, u"$PACK"},
      {"restructure",
       [&](TzvAbstractTaskInfo*& t) { return db->TableRestructure(u"L", u"", &source, &mapping, false, t); },
       u"$REST"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TzvAbstractTaskInfo* task = nullptr;
    EXPECT_EQ(zvrcTableReadOnly, c.Operation(task));
    EXPECT_EQ(u"Table is read only.", LastMessage());
    EXPECT_EQ(nullptr, task);
    EXPECT_EQ(zvrcObjectNotFound, db->sdTableExists(c.NewTable, u"", false));
  }
  EXPECT_EQ(0, made.Calls);
  // The refused operations have left the link a link and not put a real file in its place.
  EXPECT_TRUE(std::filesystem::is_symlink(Root / "db" / files.begin()->first));
}

// A table whose old blocks a snapshot of another session still holds cannot be packed, recovered or restructured:
// 10031 "Table is open.", nothing built. Once the snapshot ends, pack reaches its maker.
TEST_F(DatabaseTaskPreparations, SnapshotBlocksHeldByAnotherSessionRefusePackRecoverAndRestructure) {
  {
    TzvAbstractCursor* c = nullptr;
    ASSERT_EQ(0, db->CursorOpen(c, u"T", u"", TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000, u"", -1, false,
                                {}, 500, nullptr));
    for (int32_t id = 1; id <= 40; ++id) {
      const std::vector<uint8_t> r = TkRecord(static_cast<TzvServerTableCursor*>(c)->Table(), id);
      ASSERT_EQ(0, c->RecordInsert(TzvLockType::zvltNoLock, const_cast<uint8_t*>(r.data()), nullptr));
    }
    c->Free();
  }
  // The other session's snapshot reads the table; this session adds records afterwards (changing its blocks).
  TzvServerDatabase* other = OpenDb(NewSession());
  TzvAbstractTransContext* snapshot = other->TransContext();
  ASSERT_NE(nullptr, snapshot);
  // The transaction must begin before the records 41 to 80 are added, since it is the earlier
  // state that it has to keep readable.
  ASSERT_EQ(0, snapshot->TransactionStart(false, true)) << zvStringToUtf8(LastMessage());
  {
    TzvAbstractCursor* c = nullptr;
    ASSERT_EQ(0, other->CursorOpen(c, u"T", u"", TzvOpenMode::omReadOnly, TzvShareMode::smShared, 1000, u"", -1,
                                   false, {}, 500, nullptr));
    auto* cursor = static_cast<TzvServerTableCursor*>(c);
    std::vector<uint8_t> record(static_cast<size_t>(cursor->Table()->FieldsDescriptor()->RecordLength()) + 16);
    ASSERT_EQ(0, cursor->SetToBegin());
    while (cursor->RecordGetNext(TzvLockType::zvltNoLock, record.data()) == 0) {
    }
    // The cursor goes but the transaction stays open. From here on it is the old blocks alone that
    // hold the table, not an open cursor.
    c->Free();
  }
  {
    TzvAbstractCursor* c = nullptr;
    ASSERT_EQ(0, db->CursorOpen(c, u"T", u"", TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000, u"", -1, false,
                                {}, 500, nullptr));
    // Adding records changes blocks that the snapshot has read. The old versions of those blocks
    // must be kept for it, which is the state this test needs.
    for (int32_t id = 41; id <= 80; ++id) {
      const std::vector<uint8_t> r = TkRecord(static_cast<TzvServerTableCursor*>(c)->Table(), id);
      ASSERT_EQ(0, c->RecordInsert(TzvLockType::zvltNoLock, const_cast<uint8_t*>(r.data()), nullptr));
    }
    c->Free();
  }
  {
    TzvServerFolder* folder = db->Folder();
    folder->LockTables();
    TzvServerRootTable* table = folder->sfFindTable(u"T");
    // Checks the premise of the test. A table the folder does not know gives -1 and fails the
    // comparison too. The lock is released before the ASSERT, because a failing ASSERT leaves the
    // function and would keep the tables locked.
    const int32_t held = table != nullptr ? table->srtSnapshotBlockCount : -1;
    folder->UnlockTables();
    ASSERT_GT(held, 0) << "the snapshot holds old blocks of T";
  }
  TzvServerDataDict source;
  ASSERT_EQ(0, db->TableGetDictionary(u"T", u"", &source));
  TzvTableMapperDescriptor mapping;
  mapping.MapAllTablesAndFieldsByName(&source, &source, TzvDataLossAction::dlaFail);
  TzvTkMade made;
  TzvTkMakers makers(&made);
  TzvTestTaskStarter starter;
  struct TCase {
    const char* Name;
    std::function<TzvResult(TzvAbstractTaskInfo*&)> Operation;
    std::vector<const char16_t*> NotBuilt;
  };
  const std::vector<TCase> cases = {
      {"pack", [&](TzvAbstractTaskInfo*& t) { return db->TablePack(u"T", u"", t); }, {u"$PACK"}},
      {"recover", [&](TzvAbstractTaskInfo*& t) { return db->TableRecover(u"T", u"", t); },
       {u"T_Recovered", u"T_Failed"}},
      {"restructure",
       [&](TzvAbstractTaskInfo*& t) { return db->TableRestructure(u"T", u"", &source, &mapping, false, t); },
       {u"$REST"}}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TzvAbstractTaskInfo* task = nullptr;
    EXPECT_EQ(zvrcTableOpen, c.Operation(task));
    EXPECT_EQ(u"Table is open.", LastMessage());
    EXPECT_EQ(nullptr, task);
    for (const char16_t* name : c.NotBuilt) EXPECT_EQ(zvrcObjectNotFound, db->sdTableExists(name, u"", false));
  }
  EXPECT_EQ(0, made.Calls);
  // Ending the snapshot gives up the old blocks. The same pack that was refused above goes through
  // now, with nothing else changed.
  ASSERT_EQ(0, snapshot->TransactionCommit());
  TzvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(0, db->TablePack(u"T", u"", task)) << zvStringToUtf8(LastMessage());
  task->Free();
  EXPECT_EQ(1, made.Calls);
}

// Restructure passes an explicit permission for system tables on to its private database, and only then.
TEST_F(DatabaseTaskPreparations, RestructurePassesTheSystemTablePermissionOn) {
  auto dict = TzvServerTableHarness::NewDictionary();
  ASSERT_EQ(0, db->sdTableBuild(false, u"$Sys", u"", dict.get(), TzvTableScope::tsPersistent));
  TzvTestTaskStarter starter;
  struct TCase {
    const char* Name;
    const char16_t* Table;
    bool Permission;
    bool AllowSystem;
    TzvResult Expected;
  };
  // Permission is an option of the caller's database, AllowSystem an argument of the operation.
  // The second case sets only the option: an ordinary table does not need it, yet the private
  // database must still receive it. In the last case both are missing, and the name $Sys is
  // refused.
  for (const TCase& c : {TCase{"an ordinary table", u"T", false, false, 0},
                         TCase{"an ordinary table, permission given", u"T", true, false, 0},
                         TCase{"a system table, permission given", u"$Sys", true, true, 0},
                         TCase{"a system table without permission", u"$Sys", false, false, zvrcInvalidTableName}}) {
    SCOPED_TRACE(c.Name);
    // A database of its own for each case, so that an option set in one case does not carry over
    // into the next.
    TzvServerDatabase* caller = OpenDb(Session);
    if (c.Permission) {
      ASSERT_EQ(0, caller->OptionSet(u"ALLOWSYSTEMTABLEACCESS", u"1"));
    }
    ASSERT_EQ(c.Permission, caller->adGetExplicitAllowSystem());
    TzvServerDataDict source;
    ASSERT_EQ(0, caller->sdTableGetDictionary(c.Table, u"", &source));
    TzvTableMapperDescriptor mapping;
    mapping.MapAllTablesAndFieldsByName(&source, &source, TzvDataLossAction::dlaFail);
    TzvTkMade made;
    bool privateAllows = false;
    // The private database can be asked only while the cursors exist, so the answer is noted at
    // the hand-over and compared after the task has gone.
    made.Probe = [&privateAllows](const std::vector<TzvServerTableCursor*>& aCursors) {
      privateAllows = aCursors.front()->Database()->adGetExplicitAllowSystem();
    };
    TzvTkMakers makers(&made);
    TzvAbstractTaskInfo* task = nullptr;
    EXPECT_EQ(c.Expected, caller->TableRestructure(c.Table, u"", &source, &mapping, c.AllowSystem, task))
        << zvStringToUtf8(LastMessage());
    if (c.Expected != 0) {
      EXPECT_EQ(nullptr, task);
      continue;
    }
    ASSERT_NE(nullptr, task);
    EXPECT_EQ(made.Tables.front(), c.Table);
    // T is restructured twice in this loop. The task has to go before the next case, or its
    // exclusive hold would refuse that one.
    task->Free();
    EXPECT_EQ(c.Permission, privateAllows);
  }
}

// The notifications of the three operations that build a table: pack and restructure tell the folder, then the
// database; backup the database only. A non-zero answer before the operation builds nothing and reaches no maker.
TEST_F(DatabaseTaskPreparations, PackRestructureAndBackupNotifyAndAVetoBuildsNothing) {
  using A = TzvEngineAction;
  std::filesystem::create_directories(Root / "backup");
  TzvAbstractDatabase* opened = nullptr;
  ASSERT_EQ(0, OpenPath(Session, Under("backup"), opened, TzvOpenMode::omReadWrite));
  auto* backup = static_cast<TzvServerDatabase*>(opened);
  TzvServerDataDict source;
  ASSERT_EQ(0, db->TableGetDictionary(u"T", u"", &source));
  TzvTableMapperDescriptor mapping;
  mapping.MapAllTablesAndFieldsByName(&source, &source, TzvDataLossAction::dlaFail);
  TzvTestTaskStarter starter;
  // One log for the whole test: the folder's recorder lives as long as the folder.
  std::vector<std::string> log;
  // Listens for the backup as well, although no entry is expected from it. Only so does its
  // absence from the log show that the folder is not told.
  new TzvTkRecorder(db->Folder(), "F", &log, {A::eaTablePack, A::eaTableRestructure, A::eaTableBackup});
  struct TCase {
    const char* Name;
    A Action;
    std::function<TzvResult(TzvServerDatabase*, TzvAbstractTaskInfo*&)> Operation;
    std::vector<std::string> Told; // folder "F", database "D", before "+"
    std::function<bool()> Built;
  };
  const std::vector<TCase> cases = {
      {"pack", A::eaTablePack,
       [&](TzvServerDatabase* d, TzvAbstractTaskInfo*& t) { return d->TablePack(u"T", u"", t); },
       {TkNote("F", true, A::eaTablePack), TkNote("D", true, A::eaTablePack)},
       [&] { return db->sdTableExists(u"$PACK", u"", false) == 0; }},
      {"restructure", A::eaTableRestructure,
       [&](TzvServerDatabase* d, TzvAbstractTaskInfo*& t) {
         return d->TableRestructure(u"T", u"", &source, &mapping, false, t);
       },
       {TkNote("F", true, A::eaTableRestructure), TkNote("D", true, A::eaTableRestructure)},
       [&] { return db->sdTableExists(u"$REST", u"", false) == 0; }},
      {"backup", A::eaTableBackup,
       [&](TzvServerDatabase* d, TzvAbstractTaskInfo*& t) { return d->TableBackup(u"T", u"", backup, t); },
       {TkNote("D", true, A::eaTableBackup)}, [&] { return backup->sdTableExists(u"T", u"", false) == 0; }}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The vetoed round must come first. The table built by the allowed round stays in the folder,
    // and a veto checked after it would find that table and seem to have built something.
    for (const bool veto : {true, false}) {
      SCOPED_TRACE(veto ? "vetoed" : "allowed");
      // A database of its own each time, so that the recorders of one round stay out of the next.
      TzvServerDatabase* caller = OpenDb(Session);
      log.clear();
      auto* database = new TzvTkRecorder(caller, "D", &log, {c.Action});
      database->VetoAction = c.Action;
      database->Veto = veto ? 10031 : 0;
      TzvTkMade made;
      TzvTkMakers makers(&made);
      TzvAbstractTaskInfo* task = nullptr;
      EXPECT_EQ(veto ? 10031 : 0, c.Operation(caller, task)) << zvStringToUtf8(LastMessage());
      // The same entries are expected in both rounds: the veto comes from the database, which is
      // asked last, and an allowed operation has sent no after-notification when it returns.
      EXPECT_EQ(c.Told, log);
      EXPECT_EQ(veto ? 0 : 1, made.Calls);
      EXPECT_EQ(!veto, c.Built());
      // Only the allowed round has a task. Freeing it releases T for the next operation, which
      // needs the table again.
      if (task != nullptr) task->Free();
    }
  }
}

// Which indices a rebuild refuses: a main index kept by a token key engine (its keys come from a full-text index, not
// from the records) answers 12289 "Rebuilding is not supported for this index" once the table is open; an ordinary
// index of the same table reaches the maker.
TEST_F(DatabaseTaskPreparations, RebuildRefusesATokenKeyedMainIndex) {
  auto dict = TzvServerTableHarness::NewDictionary();
  TzvIndexDescriptor* byName = dict->IndicesDescriptor()->AddIndex(u"ByName", 0, TzvIndexDups::idAll);
  static_cast<TzvCompKeyDescriptor*>(byName->KeyDescriptor())->Add(u"Name");
  // The class info in the last argument gives this index a token key descriptor in place of the
  // composite one that ByName uses. The key kind is thus what sets the two indices of K apart.
  dict->IndicesDescriptor()->AddIndex(u"Tokens", 0, TzvIndexDups::idAll, TzvString(),
                                      &TzvMainIndexTokenKeyDescriptor::zvClassInfo);
  ASSERT_EQ(0, db->TableBuild(false, u"K", u"", dict.get(), TzvTableScope::tsPersistent, false))
      << zvStringToUtf8(LastMessage());
  TzvServerDataDict built;
  ASSERT_EQ(0, db->TableGetDictionary(u"K", u"", &built));
  TzvTkMade made;
  TzvTkMakers makers(&made);
  TzvTestTaskStarter starter;
  struct TCase {
    const char16_t* Index;
    TzvResult Expected;
    const char16_t* Message;
  };
  for (const TCase& c : {TCase{u"Tokens", zvrcCapabilityNotSupported, u"Rebuilding is not supported for this index"},
                         TCase{u"ByName", 0, nullptr}}) {
    SCOPED_TRACE(zvStringToUtf8(c.Index));
    TzvAbstractTaskInfo* task = nullptr;
    EXPECT_EQ(c.Expected, db->TableRebuildIndex(u"K", u"", c.Index, -1, task)) << zvStringToUtf8(LastMessage());
    if (c.Message != nullptr) {
      EXPECT_EQ(c.Message, LastMessage());
    }
    EXPECT_EQ(c.Expected == 0, task != nullptr);
    if (task != nullptr) task->Free();
  }
  // The refused index did not reach the maker; the single call is that of ByName. The number it
  // was given is compared with the dictionary read back from the built table, so no fixed position
  // is assumed.
  EXPECT_EQ(1, made.Calls);
  EXPECT_EQ(built.IndicesDescriptor()->GetIndexFromName(u"ByName"), made.IndexID);
}

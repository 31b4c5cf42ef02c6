/*
 * Tests how statements and background tasks live below their owners in the object tree of a
 * session. A database allocates statements and frees those still open when it closes, options are
 * looked up from the statement towards the session, and a task started on a database belongs to
 * the session and is cancelled when it closes. The fixture base supplies the Session and the
 * Engine that the tests count objects on.
 */
#include "zvsdStatement.h"

#include <gtest/gtest.h>

#include "zvsdSessionTestObjects.h"

namespace {

class StatementTest : public ::testing::Test, public TzvSessionFixtureBase {};

TEST_F(StatementTest, FreeingTheDatabaseFreesItsStatements) {
  TzvSlTestDatabase* db = Session->OpenDatabase();
  TzvAbstractStatement* first = nullptr;
  TzvAbstractStatement* second = nullptr;
  ASSERT_EQ(db->StatementAlloc(first, 100), 0);
  ASSERT_EQ(db->StatementAlloc(second, 200), 0);
  EXPECT_EQ(db->StatementCount(), 2);
  EXPECT_EQ(Engine->StatementCount(), 2);
  EXPECT_EQ(first->Database(), db);
  EXPECT_EQ(first->Parent(), db);
  EXPECT_EQ(second->Timeout(), 200u);
  // The handles are saved while both statements exist. After the closes the pointers are invalid,
  // and only the numbers may be used to ask whether an object is still known.
  const TzvBaseID ids[] = {first->RemoteID(), second->RemoteID()};

  // A statement freed on its own leaves the list.
  EXPECT_EQ(first->Close(), 0);
  EXPECT_EQ(db->StatementCount(), 1);
  EXPECT_EQ(Engine->StatementCount(), 1);

  // The second statement is still open here, so the engine's count can reach 0 only if closing the
  // database frees it.
  EXPECT_EQ(db->Close(), 0);
  EXPECT_EQ(Engine->StatementCount(), 0);
  for (TzvBaseID id : ids) {
    TzvAbstractStatement* found = nullptr;
    // A handle of a freed statement must be refused, and the output must not point at the old
    // object.
    EXPECT_EQ(TzvAbstractServerObject::LookupByID(Session->RemoteID(), id, found), zvrcInvalidHandle);
    EXPECT_EQ(found, nullptr);
  }
}

TEST_F(StatementTest, OptionsClimbToTheSession) {
  TzvSlTestDatabase* db = Session->OpenDatabase();
  TzvAbstractStatement* st = nullptr;
  ASSERT_EQ(db->StatementAlloc(st, 100), 0);
  // The option is set two levels above the statement. OptionGetEffective finds it by climbing,
  // while OptionGet looks at the statement alone and reports that nothing is there.
  Session->OptionSet(u"Level", u"session");
  TzvString value;
  EXPECT_EQ(st->OptionGetEffective(u"Level", value), 0);
  EXPECT_EQ(value, u"session");
  EXPECT_EQ(st->OptionGet(u"Level", value), zvrcObjectNotFound);
}

TEST_F(StatementTest, WriteInfoNamesTheDatabase) {
  TzvSlTestDatabase* db = Session->OpenDatabase();
  TzvAbstractStatement* st = nullptr;
  ASSERT_EQ(db->StatementAlloc(st, 100), 0);
  EXPECT_NE(st->GetEncodedExceptionData(false), TzvString());

  // "SelfPtr" is the object's handle, never its address.
  TzvRef<IzvExceptionDataContainer> box = zvCreateExceptionDataContainer(u"ExceptionData", nullptr);
  st->WriteInfo(box.Get());
  ASSERT_GE(box->ValueCount(), 1);
  EXPECT_EQ(box->Values(0)->Name(), u"SelfPtr");
  // A nonzero handle is required first; otherwise two zeros would pass the comparison below.
  EXPECT_NE(st->RemoteID(), 0u);
  EXPECT_EQ(box->Values(0)->AsInteger(), static_cast<int64_t>(st->RemoteID()));
}

class TaskInfoTest : public ::testing::Test, public TzvSessionFixtureBase {};

TEST_F(TaskInfoTest, IsCancelledBeforeItIsFreed) {
  TzvAbstractTaskInfo* task = nullptr;
  TzvSlTestDatabase* db = Session->OpenDatabase();
  ASSERT_EQ(db->TablePack(u"t", u"", task), 0);
  // The counter is raised by the test task class, so the task behind the abstract pointer must be
  // of that class for this cast to hold.
  auto* testTask = static_cast<TzvSlTestTaskInfo*>(task);
  EXPECT_EQ(Session->TaskInfoCount(), 1);
  EXPECT_EQ(task->Parent(), Session);
  // The counter is global and may already have been raised by other tests, so the check uses the
  // difference and not the absolute value.
  const int32_t before = gSlTaskCancels.load();
  EXPECT_EQ(testTask->Close(), 0);
  EXPECT_EQ(gSlTaskCancels.load(), before + 1);
  EXPECT_EQ(Session->TaskInfoCount(), 0);
}

} // namespace

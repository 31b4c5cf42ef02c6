#pragma once

// Statements (SQL statements allocated in a database) and task infos (long-running operations on their own thread).

#include <cstdint>

#include "zvllStreams.h"
#include "zvsdDatabase.h"
#include "zvsdSession.h"
#include "zvsdTypes.h"

// ---- TzvAbstractStatement ------------------------------------------------------------------------------------------

class TzvAbstractStatement : public TzvAbstractTimeoutObject {
public:
  ZV_CLASSINFO(TzvClassInfo)

  // Joins the tail of the database's statement list; the database is the parent.
  TzvAbstractStatement(TzvAbstractDatabase* aDatabase, uint32_t aTimeout);
  // Leaves the database's list.
  ~TzvAbstractStatement() override;

  virtual TzvResult Prepare(TzvStatementType aStatementType, const TzvString& aQueryText, TzvStream* aStream) = 0;
  virtual TzvResult Exec(TzvAbstractCursor*& aCursor, TzvOpenMode aOpenMode, TzvStream* aStream) = 0;
  virtual TzvResult SetParams(const TzvSqlParamList& aParams, TzvStream* aStream) = 0;
  virtual TzvResult GetParams(const TzvSqlParamList& aParams, TzvStream* aStream) = 0;
  // A parameter set refused before it reached the statement (its request could not be read or carried a value that
  // cannot be taken): the statement's parameters are in doubt as after a failed SetParams. Base: nothing.
  virtual void ParamsRefused(TzvResult aResult) { (void)aResult; }

  void AfterConstruction() override;
  void BeforeDestruction() override;
  // "<Statement>" selects the statement, "<Database>" hands the rest of the name to its database.
  int32_t CreateInstanceFor(const TzvString& aName, const TzvGuid& aClassID, IzvInterface* aOuter,
                            TzvInterfaceID aInterfaceID, TzvRef<IzvInterface>& aInterface) override;
  // Adds "Database".
  void WriteInfo(IzvExceptionDataContainer* aContainer) override;

  TzvAbstractDatabase* Database() const noexcept { return asDatabase; }
  bool ExecDirect() const noexcept { return asExecDirect; }
  void SetExecDirect(bool aValue) noexcept { asExecDirect = aValue; }

protected:
  friend class TzvAbstractDatabase;
  TzvAbstractDatabase* asDatabase;
  TzvAbstractStatement* asDatabasePrev = nullptr;
  TzvAbstractStatement* asDatabaseNext = nullptr;
  bool asLockedIncDone = false;
  bool asExecDirect = false;
};

// ---- TzvAbstractTaskInfo -------------------------------------------------------------------------------------------

// Has no time-out and does not take the session lock: clients poll it while its task runs on another thread.
class TzvAbstractTaskInfo : public TzvExtendableServerObject {
public:
  ZV_CLASSINFO(TzvClassInfo)

  // Joins the tail of the session's task-info list.
  explicit TzvAbstractTaskInfo(TzvAbstractSession* aSession);
  // Leaves the session's list.
  ~TzvAbstractTaskInfo() override;

  virtual TzvResult GetStatus(bool& aCompleted, TzvTaskStatus& aStatus) = 0;
  virtual TzvResult Cancel() = 0;

  // Cancels the task, then the extendable step.
  void PrepareDestroy() override;
  // Whether the session's cleanup may free this task info at once after preparing it: its task no longer runs and
  // nothing but the session frees it. False here: a task may still run, or its own thread may free its task info
  // when it ends, so the cleanup gives it its passes (see TzvAbstractSession::asPrepareDestroyChildren).
  virtual bool atiLetGo() { return false; }
  int32_t CreateInstanceFor(const TzvString& aName, const TzvGuid& aClassID, IzvInterface* aOuter,
                            TzvInterfaceID aInterfaceID, TzvRef<IzvInterface>& aInterface) override;
  // Adds "Session".
  void WriteInfo(IzvExceptionDataContainer* aContainer) override;

protected:
  friend class TzvAbstractSession;
  TzvAbstractTaskInfo* atiSessionPrev = nullptr;
  TzvAbstractTaskInfo* atiSessionNext = nullptr;

private:
  TzvAbstractSession* atiOwner;
};

class TzvSqlAbstractTaskInfo : public TzvAbstractTaskInfo {
public:
  ZV_CLASSINFO(TzvClassInfo)
  using TzvAbstractTaskInfo::TzvAbstractTaskInfo;
  // Runs the task's work (called by the task thread).
  virtual TzvResult Execute() = 0;
};

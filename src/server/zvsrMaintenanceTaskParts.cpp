/*
 * Helpers for long-running table tasks: one brackets the work with the task's state changes, the
 * others release cursors and databases, wipe a secret and sum record counts. The releasing helpers
 * are noexcept and swallow errors, so they can run during cleanup after a failure.
 */
#include "zvsrMaintenanceTaskParts.h"

#include "zvllException.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTaskInfo.h"

void zvsrExecuteTaskBody(TzvServerTaskInfo& aTask, const std::function<void()>& aBody) {
  aTask.SetExecuting(true);
  aTask.SignalStarted();
  // A destructor does the closing steps, so they also run while an exception from aBody unwinds.
  struct TEnd {
    TzvServerTaskInfo& Task;
    ~TEnd() {
      Task.MarkFinished();
      Task.SetExecuting(false);
    }
  } end{aTask};
  aBody();
}

void zvsrWipeTaskSecret(TzvString& aSecret) noexcept {
  // Writing through volatile keeps the compiler from dropping stores to text that is cleared right
  // afterwards.
  volatile char16_t* p = aSecret.data();
  for (size_t i = 0; i < aSecret.size(); ++i) p[i] = 0;
  aSecret.clear();
}

void zvsrFreeTaskCursors(std::initializer_list<TzvServerTableCursor**> aCursors) noexcept {
  for (TzvServerTableCursor** c : aCursors) {
    try {
      if (*c != nullptr) (*c)->Free();
    } catch (...) {
    }
    *c = nullptr;
  }
}

void zvsrFreeTaskDatabases(TzvServerDatabase*& aSource, TzvServerDatabase*& aTarget) noexcept {
  TzvServerDatabase* const source = aSource;
  TzvServerDatabase* const target = aTarget;
  aSource = aTarget = nullptr;
  for (TzvServerDatabase* database : {target, source}) {
    if (database == nullptr) continue;
    try {
      database->Free();
    } catch (...) {
    }
    // When both pointers name one database, the first pass has freed it; a second would free it
    // again.
    if (source == target) break;
  }
}

void zvsrAddTaskTotals(uint32_t aBaseRead, uint32_t aBaseWritten, uint32_t aRead, uint32_t aWritten,
                       const char16_t* aMessage, uint32_t& aTotalRead, uint32_t& aTotalWritten) {
  // Summed in 64 bits, since 4294967295 + 1 would wrap to 0 in 32 bits and pass the test.
  const uint64_t read = uint64_t(aBaseRead) + aRead;
  const uint64_t written = uint64_t(aBaseWritten) + aWritten;
  if (read > UINT32_MAX || written > UINT32_MAX) throw EzvBaseException(zvrcInvalidParameter, aMessage);
  aTotalRead = static_cast<uint32_t>(read);
  aTotalWritten = static_cast<uint32_t>(written);
}

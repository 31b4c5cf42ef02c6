// Recording makers for the tests of the maintenance operations of a server database: registered while a
// TzvTkMakers lives, each maker notes what the preparation handed it (the cursors with their tables, open and share
// modes, the index number, the flags, the mapping) and answers a task that owns those cursors (and through them the
// private databases) and the mapping. The task runs on the starter's thread: it calls the test's probe with its
// cursors, finishes and notes that; freeing it frees what it owns.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "zvsdRestructureDescriptors.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTaskInfo.h"

// What a recording maker was given.
struct TzvTkMade {
  int Calls = 0;
  int Freed = 0;
  TzvServerTableCursor* Cursor = nullptr;
  std::vector<TzvServerTableCursor*> Cursors; // of the last call, in the order given
  std::vector<TzvString> Tables;              // the root tables of the cursors given, in order (every call)
  std::vector<TzvOpenMode> OpenModes;         // of the last call's cursors
  std::vector<TzvShareMode> ShareModes;
  int32_t IndexID = -1;
  bool Raw = false;
  bool Force = false;
  bool Mapping = false;
  TzvBaseTableMapperDescriptor* MappingGiven = nullptr;
  // Called on the task's thread with its cursors before it finishes (nil: nothing).
  std::function<void(const std::vector<TzvServerTableCursor*>&)> Probe;
};

// A task that owns its cursors (and through them the private databases) and its mapping, runs the probe and notes
// its end.
class TzvTkTask : public TzvServerTaskInfo {
public:
  TzvTkTask(std::vector<TzvServerTableCursor*> aCursors, TzvTkMade* aMade,
            TzvBaseTableMapperDescriptor* aMapping = nullptr)
      : TzvServerTaskInfo(nullptr, 0, 0), fCursors(std::move(aCursors)), fMade(aMade), fMapping(aMapping) {
    ++aMade->Calls;
    aMade->Cursor = fCursors.front();
    aMade->Cursors = fCursors;
    aMade->OpenModes.clear();
    aMade->ShareModes.clear();
    for (TzvServerTableCursor* c : fCursors) {
      aMade->Tables.push_back(c->Table()->Root()->Name());
      aMade->OpenModes.push_back(c->sacGetOpenMode());
      aMade->ShareModes.push_back(c->ShareMode());
    }
    aMade->MappingGiven = aMapping;
  }
  ~TzvTkTask() override {
    std::vector<TzvAbstractDatabase*> databases;
    for (TzvServerTableCursor* c : fCursors)
      if (std::find(databases.begin(), databases.end(), c->Database()) == databases.end())
        databases.push_back(c->Database());
    for (TzvServerTableCursor* c : fCursors)
      c->Free();
    for (TzvAbstractDatabase* d : databases)
      d->Free();
    if (fMapping != nullptr) fMapping->Free();
    ++fMade->Freed;
  }
  TzvResult Execute() override {
    SetExecuting(true);
    SignalStarted();
    if (fMade->Probe) fMade->Probe(fCursors);
    MarkFinished();
    SetExecuting(false);
    return 0;
  }

private:
  std::vector<TzvServerTableCursor*> fCursors;
  TzvTkMade* fMade;
  TzvBaseTableMapperDescriptor* fMapping;
};

// Registers recording makers while it lives.
struct TzvTkMakers {
  explicit TzvTkMakers(TzvTkMade* aMade) {
    TzvServerTaskMakers makers;
    makers.RebuildIndex = [aMade](TzvServerTableCursor* aCursor, int32_t aIndexID) -> TzvServerTaskInfo* {
      aMade->IndexID = aIndexID;
      return new TzvTkTask({aCursor}, aMade);
    };
    makers.VerifyChecksum = [aMade](TzvServerTableCursor* aCursor, bool aRaw, bool aForce) -> TzvServerTaskInfo* {
      aMade->Raw = aRaw;
      aMade->Force = aForce;
      return new TzvTkTask({aCursor}, aMade);
    };
    makers.Restructure = [aMade](TzvServerTableCursor* aSource, TzvBaseTableMapperDescriptor* aMapping,
                                 TzvServerTableCursor* aTarget) -> TzvServerTaskInfo* {
      aMade->Mapping = aMapping != nullptr;
      return new TzvTkTask({aSource, aTarget}, aMade, aMapping);
    };
    makers.Recover = [aMade](TzvServerTableCursor* aSource, TzvServerTableCursor* aFailed,
                             TzvServerTableCursor* aRecovered) -> TzvServerTaskInfo* {
      return new TzvTkTask({aSource, aFailed, aRecovered}, aMade);
    };
    fPrevious = zvSetServerTaskMakers(makers);
  }
  ~TzvTkMakers() { zvSetServerTaskMakers(fPrevious); }
  TzvTkMakers(const TzvTkMakers&) = delete;
  TzvTkMakers& operator=(const TzvTkMakers&) = delete;
  TzvServerTaskMakers fPrevious;
};

// Waits until aTask reports itself completed, at most aMs; false on time-out.
inline bool zvTkWaitCompleted(TzvAbstractTaskInfo* aTask, int aMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
  for (;;) {
    bool completed = false;
    TzvTaskStatus status;
    if (aTask->GetStatus(completed, status) == 0 && completed) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A root table as the server engine sees it: its folder, its inactivity hold counter and its place in the engine's
// inactive table list. Files, cursors and transactions of the table are added by the units that open them.
#pragma once

#include <atomic>

#include "zvllSysUtils.h"
#include "zvllTypes.h"

class TzvServerFolder;
class TzvServerEngine;

class TzvServerRootTable : public TzvObject {
public:
  explicit TzvServerRootTable(TzvServerFolder* aFolder);
  // Leaves the engine's inactive table list first.
  ~TzvServerRootTable() override;

  // Whether nothing uses the table given aHolds inactivity holds. Until cursors are tracked here nothing can be
  // judged, so the answer is False.
  virtual bool srtIsInactive(bool aKeepInMemOverride, bool aRequestClose, int32_t aHolds);

  TzvServerFolder* srtFolder() const noexcept { return fFolder; }
  TzvServerEngine* srtEngine() const noexcept;

  // Holds taken by the cleanup while it judges the table (locked increments and decrements).
  std::atomic<int32_t> sbtLockIsInactive{0};

  // Inactive list membership, kept under the engine's inactive-tables padlock.
  TDateTime srtInactiveSince = 0;
  TzvServerRootTable* srtInactivePrev = nullptr;
  TzvServerRootTable* srtInactiveNext = nullptr;
  bool srtInInactiveList = false;

private:
  TzvServerFolder* fFolder;
};

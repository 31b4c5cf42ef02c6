// A database folder as the server engine sees it: its path, cache and mode flags, its padlocks and its place in the
// engine's folder registry and inactive folder list. Transactions, tables and databases of the folder are added by
// the units that open them.
#pragma once

#include <atomic>

#include "zvllStringList.h"
#include "zvllSync.h"
#include "zvllSysUtils.h"
#include "zvllTypes.h"

class TzvServerEngine;

class TzvServerFolder : public TzvObject {
public:
  // Stores engine, path and cache mode, derives the in-memory and read-only flags from the engine's options and
  // the path ("" or "#..." is in memory), and joins the engine's folder registry. A path already registered raises
  // 10009.
  TzvServerFolder(TzvServerEngine* aServerEngine, const TzvString& aPath, bool aIsCache);
  // Leaves the engine's inactive folder list and folder registry, then frees the open root tables, the last in the
  // table list first (a failure is converted and the loop goes on).
  ~TzvServerFolder() override;

  // Whether nothing uses the folder; aRequestClose asks holders of its inactive tables to close. Until databases
  // are tracked here nothing can be judged, so the answer is False.
  virtual bool sfIsInactive(bool aRequestClose);
  // Closes the folder's inactive root tables: 10241 when the table list is busy, else 0.
  virtual TzvResult sfCloseInactiveTables();

  TzvServerEngine* ServerEngine() const noexcept { return sfServerEngine; }
  const TzvString& Path() const noexcept { return sfPath; }
  bool IsCache() const noexcept { return sfIsCache; }
  bool InMemOnly() const noexcept { return sfInMemOnly; }
  bool ReadOnly() const noexcept { return sfReadOnly; }

  TzvPadlock sfDatabasesPadlock;
  // Guards sfTables and serialises the folder's table operations (re-entrant for its owner).
  TzvPadlock sfTablesPadlock;
  // The open root tables: sorted by name ignoring case, duplicates refused (10009), object = the root table. The
  // tables enter and leave it themselves (TzvServerRootTable::srtAddToFolder / srtRemoveFromFolder).
  TzvStringList sfTables{false};
  // Open root tables that are not persistent (in-memory temporary tables).
  std::atomic<int32_t> sfInMemoryCount{0};

  // Inactive list membership, kept under the engine's inactive-folders padlock.
  TDateTime sfInactiveSince = 0;
  TzvServerFolder* sfInactivePrev = nullptr;
  TzvServerFolder* sfInactiveNext = nullptr;
  bool sfInInactiveList = false;

protected:
  bool sfReadOnly = false;

private:
  TzvServerEngine* sfServerEngine;
  TzvString sfPath;
  bool sfIsCache;
  bool sfInMemOnly;
  bool sfLockedIncDone = false;
};

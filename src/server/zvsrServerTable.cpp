#include "zvsrServerTable.h"

#include "zvsrServerEngine.h"
#include "zvsrServerFolder.h"

TzvServerRootTable::TzvServerRootTable(TzvServerFolder* aFolder) : fFolder(aFolder) {}

TzvServerRootTable::~TzvServerRootTable() {
  if (TzvServerEngine* engine = srtEngine()) engine->seInactiveTableRemove(this);
}

TzvServerEngine* TzvServerRootTable::srtEngine() const noexcept {
  return fFolder != nullptr ? fFolder->ServerEngine() : nullptr;
}

bool TzvServerRootTable::srtIsInactive(bool, bool, int32_t) { return false; }

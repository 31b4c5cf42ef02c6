#include "zvsrServerFolder.h"

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsrServerEngine.h"
#include "zvsrServerTable.h"

TzvServerFolder::TzvServerFolder(TzvServerEngine* aServerEngine, const TzvString& aPath, bool aIsCache)
    : sfServerEngine(aServerEngine), sfPath(aPath), sfIsCache(aIsCache) {
  sfTables.SetSorted(true);
  sfTables.SetDuplicates(TzvDuplicates::dupError);
  sfTables.SetCaseSensitive(false);
  const TzvServerEngineOptions options = aServerEngine->Options();
  sfInMemOnly = options.Has(TzvServerEngineOption::seoInMemOnly) || aPath.empty() || aPath[0] == u'#';
  sfReadOnly = !sfInMemOnly && options.Has(TzvServerEngineOption::seoReadOnly);
  if (!aServerEngine->seFolderAdd(aPath, this)) throw EzvBaseException(zvrcNameNotUnique);
  aServerEngine->seFolderCount.fetch_add(1);
  sfLockedIncDone = true;
}

TzvServerFolder::~TzvServerFolder() {
  TzvPadlockGuard guard(sfDatabasesPadlock);
  sfServerEngine->seInactiveFolderRemove(this);
  sfServerEngine->seFolderRemove(this);
  {
    TzvPadlockGuard tables(sfTablesPadlock);
    while (sfTables.Count() > 0) {
      const int32_t last = sfTables.Count() - 1;
      auto* table = static_cast<TzvServerRootTable*>(sfTables.Objects(last));
      try {
        table->Free();
      } catch (...) {
        sfServerEngine->bseConvertException(std::current_exception(), nullptr);
      }
      // A table whose destruction failed before it left the list must not stop the loop.
      if (sfTables.Count() > last && sfTables.Objects(last) == table) sfTables.Delete(last);
    }
  }
  if (sfLockedIncDone) sfServerEngine->seFolderCount.fetch_sub(1);
}

bool TzvServerFolder::sfIsInactive(bool) { return false; }

TzvResult TzvServerFolder::sfCloseInactiveTables() {
  if (!sfTablesPadlock.TryLock()) return zvrcRecordLocked;
  sfTablesPadlock.Unlock();
  return 0;
}

// The transaction level a statement writes its temporary rows in (a merge join's copies, a hash join's partitions,
// a set operation's or a joined table's result rows, a system table's cache): rolled back unless committed.
//
// The level is a real one even inside a level that takes no further level (an ATOMIC block's, an INSERT's, an
// UPDATE's): on such a level a plain start only counts a step, and the rollback of a step cannot undo half a level,
// so it marks the session's level corrupted. A failure or a cancel while the temporary rows are written would then
// leave the session's work unable to commit and its table locks held until it ends. A real level rolls back only
// what it wrote; its commit folds into the session's level as in levels that can nest.
#pragma once

class TzvSqlDatabaseProxy;

class TzvSqlTemporaryLevel {
public:
  // Starts the level; raises EzvSqlTableProxyException with the start's code when it is refused.
  explicit TzvSqlTemporaryLevel(TzvSqlDatabaseProxy* aDatabase);
  // Rolls the level back unless it was committed or has already ended (a failing rollback is not reported over the
  // failure that brought it).
  ~TzvSqlTemporaryLevel();
  TzvSqlTemporaryLevel(const TzvSqlTemporaryLevel&) = delete;
  TzvSqlTemporaryLevel& operator=(const TzvSqlTemporaryLevel&) = delete;

  // Commits the level. A commit that fails with the level still open leaves it to the destructor's rollback; one
  // that ended it is never followed by a rollback of the level below.
  void Commit();

private:
  // The session's innermost level now (nil outside a transaction).
  const void* TopLevel() const;

  TzvSqlDatabaseProxy* fDatabase;
  const void* fLevel = nullptr;
};

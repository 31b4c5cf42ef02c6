// Views: storing a CREATE VIEW node tree in the database's $SQL$VIEWS and opening a stored view for a table
// reference. A view is never re-parsed: its tree is read back from the stored node stream at every opening, so it
// always reads the tables as they are now.
//
// Locking: the stored-module dictionary's lock covers only the reading and writing of $SQL$VIEWS. OpenView reads and
// checks the tree under it and releases it before the view's query runs, because that query opens tables (engine
// locks), and code that loads stored modules inside engine locks takes the dictionary lock the other way round.
#pragma once

#include "zvsqlBase.h"

class TzvSqlCREATEVIEW;
class TzvSqlDatabaseProxy;
class TzvSqlTableRef;

// Stores aNode as the view aViewName of aDatabase: "View name cannot be blank", "Error in ViewAddBegin: View already
// exists: %s". The tree is written completely before the record is inserted; a failed write stores nothing.
void StoreView(TzvSqlDatabaseProxy* aDatabase, const TzvString& aViewName, const TzvString& aDescription,
               const TzvSqlCREATEVIEW& aNode, const TzvString& aSource);

// Opens the stored view aViewName of aDatabase for aTableRef: runs its query and returns a new temporary proxy owned
// by aTableRef whose columns carry the view's column names; nil when aDatabase has no view of that name. aNode (the
// reference's script, may be nil) becomes the parent of the tree read back and gets its "View definition:" line in
// the verbose log. A stored stream that is not a CREATE VIEW tree is refused ("Invalid node stream: %s"), a stream
// that cannot be read with "Error loading view %s".
TzvSqlTableProxy* OpenView(TzvSqlTableRef* aTableRef, TzvSqlNode* aNode, TzvSqlContext* aContext,
                           const TzvString& aViewName, TzvSqlDatabaseProxy* aDatabase);

// How deeply views may open views on one thread; deeper (a view that reads itself) is refused.
inline constexpr int32_t zvSqlMaxViewNesting = 32;

// Installs OpenView as the table references' view opener.
void zvsqlRegisterViews();

// Stand-in statements for the tests of the statement path, until the grammar units build the real ones: a parser
// that accepts, besides the script prologue, "t_<word> {argument}" statements and "SET PASSWORDS [ADD | REMOVE]
// 'p', ...", and the statement node they build. What a test statement does is chosen by its word:
//   t_begin / t_commit / t_rollback  an explicit transaction on the proxy (the level the scripts track)
//   t_ddl                            a data-definition statement (journals "ddl")
//   t_rows R A                       reports R records read and A rows affected
//   t_result N                       returns the result code N
//   t_fail TEXT                      raises an SQL error with TEXT
//   t_hookquery [ARG ...]            raises an SQL error "hook: " + the query of the thread's exception-hook record
//   t_sleep MS                       runs MS milliseconds, checking the request deadline every few
//   t_open TABLE                     opens TABLE through the proxy (passwords and rights apply) and closes it
//   t_cursor TABLE                   answers TABLE's cursor as the statement's result
//   t_param ?                        one parameter marker per "?"
//   t_unbinder                       needs the earlier statements unbound before it runs
//   t_distinct N [P]                 adds N distinct values to a distinct-value set the node keeps (charged to the
//                                    statement's memory budget); with P, counts itself and waits (10 s at most)
//                                    until P statements have filled theirs; then empties the set, also after an
//                                    error. Journals "budget <used>" before and after (the thread's budget, "-"
//                                    without one)
// Every statement journals "unbind <word>" when unbound.
#pragma once

#include <atomic>
#include <vector>

#include "zvsqlSQLParser.h"

class TzvSqlUniqueVariantList;

class TzvSqlScriptTestStatement : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlScriptTestStatement)
  explicit TzvSqlScriptTestStatement(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  ~TzvSqlScriptTestStatement() override;

  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  bool IsDDLStatement() override { return Word == u"t_ddl"; }
  int32_t TransactionLevelChange() override;
  bool NeedsUnbinding() override { return Word == u"t_unbinder"; }
  void Unbind() override;
  void Bind(bool, TzvSqlContext*) override {}
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool) override { aCallback(this, aUserData); }
  bool Simplify(TzvSqlContext*) override { return false; }
  bool RefersTo(const TzvString&) override { return false; }
  bool RefersTo2(const TzvString&, const TzvString&) override { return false; }
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;

  TzvString Word;
  std::vector<TzvString> Args;

private:
  void FillDistinct();
  TzvSqlUniqueVariantList* FDistinct = nullptr;
};

// What the test statements did, in order (cleared by the tests while no statement runs; statements of several
// threads add under a lock).
std::vector<TzvString>& zvSqlTestJournal();
void zvSqlTestJournalAdd(const TzvString& aEntry);
// How many t_distinct statements with P have filled their set (only counts up; tests reset it).
std::atomic<int32_t>& zvSqlTestDistinctArrivals();
// How many t_sleep statements have started, for tests that wait on another thread.
std::atomic<int32_t>& zvSqlTestSleepsStarted();

class TzvSqlTestScriptParser : public TzvSQLParser {
public:
  using TzvSQLParser::TzvSQLParser;

protected:
  bool StatementForm(int32_t aSlot) override;
  TzvSqlRootNode* BuildStatementForm(int32_t aSlot, TzvSqlNode* aParent) override;

private:
  bool TestStatement();
  bool SetPasswords();
};

// The statement compiler with the stand-in parser (for zvSetSqlScriptCompiler).
TzvSqlCompiledScript zvSqlCompileTestScript(const TzvString& aText);
// Registers the test statement class for the node stream (once per process).
void zvsqlRegisterTestScript();

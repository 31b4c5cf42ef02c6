// The statement object a client allocates on a database: it prepares SQL text into a script, binds it to its own
// database proxy, takes parameters, executes the script in a fresh context and writes the reply streams the command
// handler sends back unchanged (prepare error, execute with or without a result cursor, execute error, parameters).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "zvsqlSQLParser.h"
#include "zvsqlVariantList.h"
#include "zvsrServerDatabase.h"

class TzvDataDictionary;
class TzvSqlCREATEPROC;
class TzvSqlEngine;
class TzvSqlDatabaseProxy;
class TzvSqlParmDef;
class TzvSqlLocalDefs;
class TzvSqlTableProxy;

// How a statement turns text into a script: tokenizer, parser and compiler with the statement's error texts. Tests
// install a compiler with stand-in statement forms until the grammar units land; nil puts the default back.
using TzvSqlScriptCompiler = TzvSqlCompiledScript (*)(const TzvString& aText);
TzvSqlScriptCompiler zvSetSqlScriptCompiler(TzvSqlScriptCompiler aCompiler) noexcept;
// The default: zvSqlCompileScript with the statement's syntax-error text (the failed token's text appended).
TzvSqlCompiledScript zvSqlCompileStatementText(const TzvString& aText);
// The compiler for parser class P with the statement's error texts.
template <class P> TzvSqlCompiledScript zvSqlCompileStatementTextWith(const TzvString& aText);

class TzvSqlStatement : public TzvServerStatement {
public:
  ZV_CLASSINFO(TzvClassInfo)

  TzvSqlStatement(TzvSqlEngine* aEngine, TzvSqlAbstractDatabase* aDatabase, uint32_t aTimeout);
  ~TzvSqlStatement() override;

  void PrepareDestroy() override;
  TzvResult ssPrepare(TzvStatementType aStatementType, const TzvString& aQueryText, TzvStream* aStream) override;
  TzvResult ssExec(TzvAbstractCursor*& aCursor, TzvOpenMode aOpenMode, TzvStream* aStream) override;
  // Names unnamed elements ":1", ":2" ... in the caller's list.
  TzvResult ssSetParams(const TzvSqlParamList& aParams, TzvStream* aStream) override;
  // Fills piData of the output elements in the caller's list.
  TzvResult ssGetParams(const TzvSqlParamList& aParams, TzvStream* aStream) override;
  // Adds "Source" (literals masked) and "Params" (text and byte values as '***').
  void WriteInfo(IzvExceptionDataContainer* aContainer) override;

  TzvSqlEngine* SqlEngine() const noexcept { return sqsSqlEngine; }
  TzvSqlBlock* RootNode() const noexcept { return sqsCompiled.Root.get(); }
  const TzvString& Source() const noexcept { return sqsSource; }
  TzvSqlDatabaseProxy* DatabaseProxy() const noexcept { return sqsDatabaseProxy; }
  // The procedure of a statement prepared by procedure name (nil otherwise) and its argument values, one entry per
  // parameter: set by ssSetParams, OUT and INOUT values read back by ssGetParams after a run.
  TzvSqlCREATEPROC* StoredProc() const noexcept { return sqsStoredProc; }
  IzvTypedVariantList* StoredProcParms() const noexcept { return sqsStoredProcParms.Get(); }
  TzvSqlAbstractDatabase* SqlDatabase() const noexcept;
  // The text as logs show it: every quoted literal as '***'.
  TzvString MaskedSource() const;
  // What an execution puts in the thread's exception-hook record: the masked text, or the procedure's name masked
  // likewise; made on the first execution after a prepare and kept until the next prepare.
  const TzvString& HookText();

private:
  // Whether an extender takes aAction: NotifyExtenders answers 0 at once for any other, so asking first spares
  // building its arguments (statements do not override NotifyExtenders).
  bool Heard(TzvEngineAction aAction) const noexcept { return ExtendersActions().Contains(aAction); }
  friend class TzvSqlEngine;

  // The engine's StatementMemoryLimit (its default once the engine is gone).
  int32_t StatementMemoryLimitMB() const noexcept;
  void EnsureDatabaseProxy();
  void PrepareSql(const TzvString& aText);
  // Reads the stored procedure aName of the statement's database (a private tree) with an empty argument list.
  void PrepareStoredProc(const TzvString& aName);
  void FreeScript();
  void FreeStoredProc() noexcept;
  void CollectLocals();
  void WriteExecReply(TzvStream& aStream, TzvSqlTableProxy*& aResult, bool aLiveResult, int32_t aRecordsRead,
                      int32_t aRowsAffected, TzvAbstractCursor*& aCursor);
  void WriteLogLines(TzvStream& aStream);
  // A result's dictionary as the client of aClientVersion reads it. The bytes of the last one are kept: a result
  // table refilled by the next execution (same dictionary object, same GUID) is answered without writing it again.
  void WriteResultDictionary(TzvStream& aStream, TzvDataDictionary* aDictionary, bool aCacheable,
                             int32_t aClientVersion);
  // Whether the kept bytes are aDictionary's as the client of aClientVersion reads them (aCacheable: the result's
  // dictionary may be kept at all).
  bool ReplyDictionaryKept(TzvDataDictionary* aDictionary, bool aCacheable, int32_t aClientVersion) const;
  // The cursor reply's handle before the dictionary and its tail behind it (live flag, index, rows, line count).
  static constexpr size_t cReplyHead = 4;
  static constexpr size_t cReplyTailMax = 13;
  // The frame of both parameter calls: the extenders before and after, aBody(list, script) between, an exception
  // converted to the result.
  template <class F>
  TzvResult ParamsCall(TzvEngineAction aAction, const TzvSqlParamList& aParams, TzvStream* aStream, F&& aBody);

  TzvSqlEngine* sqsSqlEngine;
  TzvSqlStatement* sqsSqlEnginePrev = nullptr;
  TzvSqlStatement* sqsSqlEngineNext = nullptr;
  TzvSqlCompiledScript sqsCompiled; // text, tokens and the script (freed tree first)
  TzvString sqsSource;
  TzvSqlDatabaseProxy* sqsDatabaseProxy = nullptr;
  TzvString sqsWideQuery;
  // The script's locals, collected once per prepare (nil until the first execution).
  std::shared_ptr<const TzvSqlLocalDefs> FLocals;
  // The locals' value list the last execution gave back, for the next one (its slots fresh Nulls).
  TzvRef<TzvVariantList> FLocalsSpare;
  // The carrier proxy the last reply took its cursor from, lent to the next execution (TzvSqlContext::LendCarrier);
  // owned, it holds no cursor while here.
  TzvSqlTableProxy* FSpareCarrier = nullptr;
  // The priority reduction each execution reads from this statement's options chain.
  TzvSqlOptionAnswer sqsPriorityReduction{u"PRIORITY_REDUCTION_TIMEOUT"};
  TzvSqlCREATEPROC* sqsStoredProc = nullptr; // owned
  TzvString sqsStoredProcName;
  // See HookText.
  TzvString sqsHookText;
  bool sqsHookTextValid = false;
  TzvRef<IzvTypedVariantList> sqsStoredProcParms;
  // The last result dictionary written into a reply and its bytes (see WriteResultDictionary).
  const TzvDataDictionary* sqsReplyDictionary = nullptr;
  TzvGuid sqsReplyDictionaryGuid;
  int32_t sqsReplyClientVersion = 0;
  // Its bytes with cReplyHead bytes before and cReplyTailMax behind them, where a reply puts its handle and tail to
  // go out in one write.
  std::vector<uint8_t> sqsReplyFrame;
};

// ---- reply streams (little-endian; texts in code page 1252) -------------------------------------------------------

// int32 n + n bytes of aText.
void zvSqlWriteReplyText(TzvStream& aStream, const TzvString& aText);

template <class P> TzvSqlCompiledScript zvSqlCompileStatementTextWith(const TzvString& aText) {
  TzvSqlCompiledScript r;
  r.Text = std::make_unique<TzvString>(aText);
  r.Tokens = zvsql_detail::TokenizeOrRaise(*r.Text, 0);
  // A text without any token but the end of the text (empty, blanks, comments) is refused like an invalid token.
  if (r.Tokens->Count() <= 1) throw EzvInternalSQLException(TzvString(u"Invalid token: error at line 1 pos 1"));
  // The text, its tokens, the parse work and the tree count against the prepare's memory cap.
  r.Memory = std::make_unique<TzvSqlMemoryAccount>();
  zvsql_detail::ChargeSource(*r.Memory, *r.Text, *r.Tokens);
  P parser(r.Tokens.get());
  if (!parser.Parse())
    throw EzvInternalSQLException(zvSqlSyntaxErrorMessage(parser, true) + u": " +
                                  r.Tokens->TokenStr(std::max(parser.FailedTokenIndex(), 0)));
  r.Source = zvsql_detail::SourceUpToEnd(*r.Text, *r.Tokens);
  parser.SetSource(r.Source);
  TzvSqlMemoryAccount work;
  work.Charge(parser.WorkBytes());
  {
    TzvSqlNodeCharge charge(*r.Memory);
    parser.Compile();
  }
  r.Root = parser.TakeRootNode();
  return r;
}

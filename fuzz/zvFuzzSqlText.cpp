// SQL text from clients: scanned with every flag combination, then parsed and compiled as a script and as a
// condition with the drift guard on (a build that reads other codes than the recognition left is an assertion).
#include "zvFuzzTarget.h"
#include "zvsqlExceptions.h"
#include "zvsqlSQLParser.h"
#include "zvsrRequestDeadline.h"

ZV_FUZZ_TARGET(SqlText) {
  zvSetTimeout(0, true); // no request deadline: the parser's work is bounded by the text
  const TzvString text(TzvFuzzInput(aData, aSize).Utf16Rest());
  for (const bool extras : {true, false}) {
    std::unique_ptr<TTokenList> tokens;
    TzvSQLTokenizer tokenizer;
    const bool scanned = tokenizer.Tokenize(text.data(), text.size(), extras, extras, tokens);
    if (!scanned) {
      (void)zvSqlInvalidTokenMessage(*tokens);
      continue;
    }
    for (int32_t i = 0; i < tokens->Count(); ++i) {
      (void)tokens->GetTokenEndPos(i);
      (void)TokenToStrStripQ(tokens->TokenPtr(i));
    }
    if (extras) continue; // the grammar has no place for comment and white-space tokens
    TzvSQLParser script(tokens.get());
    script.SetDriftGuard(true);
    if (script.Parse()) {
      script.Compile();
      (void)script.TakeRootNode();
    } else {
      (void)zvSqlSyntaxErrorMessage(script, true);
    }
    TzvSQLParser condition(tokens.get());
    condition.SetDriftGuard(true);
    if (!condition.ParseCondition()) (void)zvSqlSyntaxErrorMessage(condition, true, zvcSqlConditionColumnShift);
  }
}

/*
 * Carries small scripted statements through parsing, node building and execution. The parser's
 * rule methods only recognise tokens; BuildStatementForm then walks the recorded matches in the
 * same order to fill a node, and Execute picks an action by the node's word. The effects are left
 * in a journal shared by the whole process, while two atomic counters let another thread wait
 * until a statement has reached a known point. The grammar and the building code must change
 * together, since one reads by position what the other matched.
 */
#include "zvsqlTestScript.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "zvllExceptionLog.h"
#include "zvllTickCount.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlHash.h"
#include "zvsqlSetPasswords.h"
#include "zvsqlStatement.h"
#include "zvsqlStream.h"
#include "zvsqlTableProxy.h"
#include "zvsrRequestDeadline.h"

namespace {

// The same rule number opens the scope in the recognising method and in the matching branch of
// BuildStatementForm, so the two uses must stay paired.
enum : int32_t { rTestStatement = zvrFirstGrammarRule + 50, rSetPasswords };
constexpr int32_t cTestStatementSlot = 30;
constexpr int32_t cSetPasswordsSlot = 20;

// A missing or non-numeric argument counts as 0, so "t_rows 5" reports 5 records read and 0 rows
// affected.
int32_t TestArgInt(const std::vector<TzvString>& aArgs, size_t aIndex) {
  int64_t value = 0;
  if (aIndex >= aArgs.size() || !zvTryStrToInt64(aArgs[aIndex], value)) return 0;
  return static_cast<int32_t>(value);
}

} // namespace

std::vector<TzvString>& zvSqlTestJournal() {
  static std::vector<TzvString> journal;
  return journal;
}

void zvSqlTestJournalAdd(const TzvString& aEntry) {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  zvSqlTestJournal().push_back(aEntry);
}

std::atomic<int32_t>& zvSqlTestDistinctArrivals() {
  static std::atomic<int32_t> arrivals{0};
  return arrivals;
}

std::atomic<int32_t>& zvSqlTestSleepsStarted() {
  static std::atomic<int32_t> started{0};
  return started;
}

void zvsqlRegisterTestScript() {
  static std::once_flag once;
  // Concurrent callers wait until the first registration has finished, so the type is registered
  // for each of them on return.
  std::call_once(once, [] { RegisterNodeType<TzvSqlScriptTestStatement>(); });
}

void TzvSqlScriptTestStatement::Assign(const TzvSqlNode& aSource) {
  const auto* s = dynamic_cast<const TzvSqlScriptTestStatement*>(&aSource);
  // The type is checked before anything is copied, so a source of another class leaves this node
  // as it was. FDistinct is not copied: each node owns its own set.
  if (s == nullptr) RaiseNotCompatible(aSource);
  TzvSqlRootNode::Assign(aSource);
  Word = s->Word;
  Args = s->Args;
}

bool TzvSqlScriptTestStatement::Equals(const TzvSqlNode* aNode) const {
  const auto* s = dynamic_cast<const TzvSqlScriptTestStatement*>(aNode);
  return s != nullptr && s->Word == Word && s->Args == Args;
}

TzvString TzvSqlScriptTestStatement::ToString() const {
  // The arguments are joined as stored, after a leading space: word t_rows with 5 and 2 gives "
  // t_rows 5 2".
  TzvString text = u" " + Word;
  for (const TzvString& a : Args) text += u" " + a;
  return text;
}

int32_t TzvSqlScriptTestStatement::TransactionLevelChange() {
  // Answers from the word alone, before the statement runs, so these cases must mirror the words
  // for which Execute starts or ends a transaction.
  if (Word == u"t_begin") return 1;
  if (Word == u"t_commit" || Word == u"t_rollback") return -1;
  return 0;
}

TzvSqlScriptTestStatement::~TzvSqlScriptTestStatement() {
  if (FDistinct != nullptr) FDistinct->Free();
}

void TzvSqlScriptTestStatement::Unbind() {
  zvSqlTestJournalAdd(u"unbind " + Word);
}

namespace {

TzvString zvSqlTestBudgetEntry() {
  const TzvSqlMemoryBudget* budget = TzvSqlMemoryBudget::Current();
  return u"budget " + (budget != nullptr ? zvUtf8ToString(std::to_string(budget->Used())) : TzvString(u"-"));
}

} // namespace

void TzvSqlScriptTestStatement::FillDistinct() {
  // The set is made on the first run and kept until the destructor frees it, so a repeated
  // execution fills the same object again.
  if (FDistinct == nullptr) FDistinct = new TzvSqlUniqueVariantList(nullptr);
  // Taken before the set is filled; the guard adds the second entry after Clear, so a test can
  // compare the pair to see whether the charge was returned.
  zvSqlTestJournalAdd(zvSqlTestBudgetEntry());
  // The set is emptied however the statement ends, as a grouping pass ends its accumulators.
  struct TEmpty {
    TzvSqlUniqueVariantList* List;
    ~TEmpty() {
      List->Clear();
      zvSqlTestJournalAdd(zvSqlTestBudgetEntry());
    }
  } empty{FDistinct};
  const int32_t count = TestArgInt(Args, 0);
  // The values run from 0 to N-1, none repeated, so N is also the size the set reaches.
  for (int32_t i = 0; i < count; ++i)
    FDistinct->AddValue(TzvVariant(i));
  const int32_t parties = TestArgInt(Args, 1);
  if (parties <= 0) return;
  // Every party arrives only once it holds its values, so when the count is reached all of them hold at once.
  ++zvSqlTestDistinctArrivals();
  // The limit is fixed once, before polling starts. No statement lowers the counter on leaving, so
  // a slow poller cannot miss the moment when the count is reached. A timeout throws through the
  // guard above, which still empties the set.
  const uint64_t until = zvGetTickCount64() + 10000;
  while (zvSqlTestDistinctArrivals() < parties) {
    if (zvGetTickCount64() > until) throw EzvInternalSQLException(TzvString(u"t_distinct: the other holders never came"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int32_t TzvSqlScriptTestStatement::Execute(TzvSqlContext*, bool&, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                                           int32_t& aRowsAffected) {
  TzvSqlDatabaseProxy* proxy = Database();
  // Counted before the sleep begins, so a thread that sees the counter rise knows that this
  // statement has started.
  if (Word == u"t_sleep") ++zvSqlTestSleepsStarted();
  // Journaled before the action, so a statement that then throws still leaves its word behind.
  zvSqlTestJournalAdd(Word);
  const TzvString arg = Args.empty() ? TzvString() : Args[0];
  if (Word == u"t_begin") {
    // The explicit flag is set only after zvCheck has passed the result of StartTransaction.
    zvCheck(proxy->StartTransaction(false, false, false, false));
    proxy->SetExplicitTransInProgress(true);
  } else if (Word == u"t_commit") {
    proxy->Commit();
    proxy->SetExplicitTransInProgress(false);
  } else if (Word == u"t_rollback") {
    proxy->AbortTransaction();
    proxy->SetExplicitTransInProgress(false);
  } else if (Word == u"t_rows") {
    aRecordsRead = TestArgInt(Args, 0);
    aRowsAffected = TestArgInt(Args, 1);
  } else if (Word == u"t_result") {
    return TestArgInt(Args, 0);
  } else if (Word == u"t_distinct") {
    FillDistinct();
  } else if (Word == u"t_fail") {
    throw EzvInternalSQLException(arg);
  } else if (Word == u"t_hookquery") {
    const TzvExceptionHookInfo* info = zvGetExceptionHookInfo();
    throw EzvInternalSQLException(info != nullptr ? u"hook: " + info->ehiQuery : TzvString(u"hook: (no record)"));
  } else if (Word == u"t_sleep") {
    const uint64_t until = zvGetTickCount64() + static_cast<uint64_t>(TestArgInt(Args, 0));
    while (zvGetTickCount64() < until) {
      zvCheckRemainingTime();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  } else if (Word == u"t_open" || Word == u"t_cursor") {
    TzvSqlTableProxy* table =
        proxy->TableByName(this, TzvString(), arg, TzvString(), TzvSqlOpenmode::somReadOnly, true, TzvString());
    // For t_cursor the open table passes to the caller through aCursor and must not be freed here;
    // for t_open nobody else holds it, so it is freed at once.
    if (Word == u"t_cursor") {
      aCursor = table;
    } else {
      table->Free();
    }
  }
  return 0;
}

// ---- the stand-in parser ------------------------------------------------------------------------------------------

bool TzvSqlTestScriptParser::StatementForm(int32_t aSlot) {
  // Both slots handled here need a matching branch in BuildStatementForm; other slots go to the
  // base parser in both methods.
  if (aSlot == cTestStatementSlot) return TestStatement();
  if (aSlot == cSetPasswordsSlot) return SetPasswords();
  return TzvSQLParser::StatementForm(aSlot);
}

// t_word { integer | string | identifier | "?" }
bool TzvSqlTestScriptParser::TestStatement() {
  TRuleScope scope(*this, rTestStatement);
  return Seq([this] { return Identifier(); },
             [this] {
               return Rep([this] {
                 return Alt([this] { return Expect(zvtkUnsignedIntegerLiteral); },
                            [this] { return Expect(zvtkStringLiteral); }, [this] { return Identifier(); },
                            [this] { return Expect(zvtkQuestion); });
               });
             });
}

// SET PASSWORDS [ ADD | REMOVE ] [ string { "," string } ]
bool TzvSqlTestScriptParser::SetPasswords() {
  TRuleScope scope(*this, rSetPasswords);
  return Seq([this] { return Expect(zvtk_SET); }, [this] { return Expect(zvtk_PASSWORDS); },
             [this] {
               return Opt([this] { return Alt([this] { return Expect(zvtk_ADD); }, [this] { return Expect(zvtk_REMOVE); }); });
             },
             [this] { return OptList([this] { return Expect(zvtkStringLiteral); }, zvtkComma); });
}

TzvSqlRootNode* TzvSqlTestScriptParser::BuildStatementForm(int32_t aSlot, TzvSqlNode* aParent) {
  if (aSlot == cTestStatementSlot) {
    TRuleScope scope(*this, rTestStatement);
    auto node = std::make_unique<TzvSqlScriptTestStatement>(aParent);
    node->Word = TokenToStr(Take());
    while (ReadMore()) {
      // The number is the position of the matched alternative in TestStatement: 0 integer, 1
      // string, 2 identifier, 3 question mark. Reordering the alternatives there would change
      // which arguments lose their quotes and which count as parameters here.
      const int32_t kind = ReadAlt();
      PTokenRecord token = Take();
      node->Args.push_back(kind == 1 ? TokenToStrStripQ(token) : TokenToStr(token));
      if (kind == 3) node->IncParmCount();
    }
    return node.release();
  }
  if (aSlot == cSetPasswordsSlot) {
    TRuleScope scope(*this, rSetPasswords);
    auto node = std::make_unique<TzvSqlSetPasswords>(aParent);
    // Passes over SET and PASSWORDS, which are part of the match but carry no choice.
    Skip(2);
    TzvSqlSetPasswordsMode mode = TzvSqlSetPasswordsMode::spReplaceWithList;
    if (ReadOpt()) {
      mode = ReadAlt() == 0 ? TzvSqlSetPasswordsMode::spAddList : TzvSqlSetPasswordsMode::spRemoveList;
      // ReadAlt has told which keyword it was, but the ADD or REMOVE token itself still has to be
      // passed before the list.
      Skip(1);
    }
    if (ReadListStart()) {
      do
        node->AddPasswordToken(Take());
      while (ReadListNext());
    }
    // A node without a list overrides the mode chosen above: plain SET PASSWORDS gives
    // spRemoveAll, while SET PASSWORDS 'a' keeps spReplaceWithList.
    node->SetMode(node->PasswordList() == nullptr ? TzvSqlSetPasswordsMode::spRemoveAll : mode);
    return node.release();
  }
  return TzvSQLParser::BuildStatementForm(aSlot, aParent);
}

TzvSqlCompiledScript zvSqlCompileTestScript(const TzvString& aText) {
  return zvSqlCompileStatementTextWith<TzvSqlTestScriptParser>(aText);
}

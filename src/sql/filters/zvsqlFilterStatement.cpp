/*
 * Compiles a condition text into a WHERE tree and evaluates that tree for one record after
 * another. ParseStandaloneWhere parses a fixed frame and the text separately and joins the two;
 * TzvSqlKeptCondition adds a database proxy and a single context; TzvSqlFilterStatement adds the
 * column hooks, the validity test and the binding. The hooks must be in the context before
 * BindWhere is given it. The install functions at the end make the filter and CHECK classes
 * available through their slots.
 */
#include "zvsqlFilterStatement.h"

#include "zvllSysUtils.h"
#include "zvsdCursor.h"
#include "zvsdDatabase.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdSession.h"
#include "zvsqlBlock.h"
#include "zvsqlCheckStatement.h"
#include "zvsqlColumnCalculator.h"
#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlEngine.h"
#include "zvsqlExceptions.h"
#include "zvsqlTableExpSelect.h"
#include "zvsrServerEngine.h"
#include "zvsrServerSession.h"

namespace {

// The frame every stand-alone condition is set into; no outside text ever reaches it.
constexpr char16_t cFilterFrame[] = u"SELECT * FROM x;";

// The LCID and dictionary mode of the SQL engine serving aDatabase's session (0 and 0 without one).
void zvFilterEngineSettings(TzvSqlAbstractDatabase* aDatabase, int32_t& aLCID, TzvSqlPSMDictionaryMode& aMode) {
  // Set first, so that the early return leaves both outputs defined.
  aLCID = 0;
  aMode = static_cast<TzvSqlPSMDictionaryMode>(0);
  auto* session = dynamic_cast<TzvServerSession*>(aDatabase->Session());
  TzvServerEngine* engine = session != nullptr ? session->ssServerEngine() : nullptr;
  auto* sql = engine != nullptr ? dynamic_cast<TzvSqlEngine*>(engine->SqlEngine()) : nullptr;
  if (sql == nullptr) return;
  aLCID = sql->LCID();
  aMode = sql->DictionaryMode();
}

} // namespace

TzvSqlStandaloneWhere ParseStandaloneWhere(TzvString& aText, bool aExpressionPrefix) {
  const TzvString condition = aText;
  // Only the caller's copy is wrapped: "A = 1" becomes "SELECT * FROM x WHERE A = 1;". This string
  // is not what gets compiled; the frame and the bare condition are compiled separately below.
  aText = u"SELECT * FROM x WHERE " + condition + u";";
  TzvSqlStandaloneWhere r;
  // A text without a token, or with anything but blanks after its last token, is refused before parsing.
  TzvSqlColumnCalculator::RequireOneExpression(condition);
  r.Frame = zvSqlCompileScript(TzvString(cFilterFrame));
  r.Root()->Traverse(
      [&](TzvSqlNode* aNode, void*) {
        // The first SELECT visited is kept and later nodes are ignored.
        if (r.Select == nullptr) r.Select = dynamic_cast<TzvSqlSELECT*>(aNode);
      },
      nullptr, true);
  if (r.Select == nullptr) throw EAssertionFailed(u"Stand-alone WHERE frame without its SELECT");
  r.Condition = zvSqlCompileCondition(condition, r.Select, aExpressionPrefix);
  auto* where = dynamic_cast<TzvSqlCondExp*>(r.Condition.Condition.get());
  if (where == nullptr) throw EAssertionFailed(u"Stand-alone WHERE without a condition");
  // Released only once the cast has succeeded, so until then a throw still frees the tree. From
  // here the SELECT owns it; without the release it would have two owners.
  r.Condition.Condition.release();
  r.Select->SetCondExpWhere(where);
  return r;
}

void TzvSqlStandaloneWhere::Clear() noexcept {
  // The tree first: it refers into the texts and tokens.
  Select = nullptr;
  // Resetting the root by itself keeps the frame's other members alive while the tree is
  // destroyed; a plain Frame = {} would leave that order to the type's assignment.
  Frame.Root.reset();
  Frame = {};
  Condition = {};
}

// ---- kept condition ----

TzvSqlKeptCondition::TzvSqlKeptCondition(const TzvString& aCondition, TzvAbstractCursor* aCursor)
    : sfsWideQuery(aCondition) {
  try {
    sfsScript = ParseStandaloneWhere(sfsWideQuery, true);
    TzvLocaleDescriptor* locale = nullptr;
    // Without a cursor, or with a database that is not SQL-capable, fDatabase and the locale stay
    // null and the context is created with both null.
    if (auto* database = aCursor != nullptr ? dynamic_cast<TzvSqlAbstractDatabase*>(aCursor->Database()) : nullptr) {
      int32_t lcid = 0;
      TzvSqlPSMDictionaryMode mode{};
      zvFilterEngineSettings(database, lcid, mode);
      fDatabase = DatabaseProxyFromDatabase(database, lcid, mode);
      RootNode()->SetDatabase(fDatabase);
      if (TzvAbstractSession* session = database->Session()) locale = session->ClientDefaultLocale();
    }
    sfsLocalContext = std::make_unique<TzvSqlContext>(fDatabase, zvNow(), locale);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, and fDatabase is a raw
    // pointer, so the parts made so far are released by hand.
    Release();
    throw;
  }
}

TzvSqlKeptCondition::~TzvSqlKeptCondition() {
  Release();
}

void TzvSqlKeptCondition::Release() noexcept {
  // The context and the tree go before the proxy they run on.
  sfsLocalContext.reset();
  // The root is null when parsing failed, since the constructor's handler comes through here as
  // well.
  if (RootNode() != nullptr) RootNode()->SetDatabase(nullptr);
  sfsScript.Clear();
  ClearProxy(fDatabase);
}

TzvSqlTriStateBool TzvSqlKeptCondition::Evaluate() {
  sfsLocalContext->IncGeneration();
  return RootNode()->EvaluateWhere(sfsLocalContext.get());
}

// ---- filter statement ----

TzvSqlFilterStatement::TzvSqlFilterStatement(IzvFieldsSource* aFieldsSource, const TzvString& aSqlText)
    : TzvBaseSqlFilterStatement(aFieldsSource, aSqlText) {
  TzvObject* cursor = aFieldsSource != nullptr ? aFieldsSource->GetCursor() : nullptr;
  sfsAbstractCursor = dynamic_cast<TzvAbstractCursor*>(cursor);
  sfsCondition = std::make_unique<TzvSqlKeptCondition>(aSqlText, sfsAbstractCursor);
  TzvSqlContext* context = sfsCondition->LocalContext();
  context->FExternalColumnResolver = [this](const TzvString& aName, TzvFieldType& aType, int32_t& aSize,
                                            int32_t& aDecimals, TzvLocaleDescriptor*& aLocale) {
    const int32_t field = ResolveColumn(aName, aType, aSize, aDecimals, aLocale);
    // Any negative answer is reduced to -1, the same value the CHECK statement's resolver gives
    // for an unknown name.
    return field < 0 ? -1 : field;
  };
  context->FExternalColumnGetter = [this](int32_t aField) { return GetColumnValue(aField); };
  // Marked as a filter before the test: subqueries then count as depending on the record.
  context->FIsSqlFilter = true;
  if (!sfsCondition->RootNode()->WhereIsValidFilterStatement())
    throw EzvInternalSQLException(
        zvFormat(u"The statement \"%s\" cannot be used as a stand-alone SQL filter statement", {aSqlText}));
  // Binding here lets its errors reach whoever creates the filter. Raised during a record test,
  // most of them would be swallowed by MatchesBuffer and show only as rejected records.
  sfsCondition->RootNode()->BindWhere(context);
}

bool TzvSqlFilterStatement::Evaluate() {
  // For a record whose F is Null, F > 5 is Null: the filter drops the record, whereas a CHECK with
  // that condition accepts it.
  return sfsCondition->Evaluate() == TzvSqlTriStateBool::tsbTrue;
}

// ---- installation ----

namespace {

TzvBaseSqlFilterStatement* zvsqlCreateFilterStatement(IzvFieldsSource* aFieldsSource, const TzvString& aSqlText) {
  return new TzvSqlFilterStatement(aFieldsSource, aSqlText);
}

} // namespace

void zvsqlInstallConditionStatements() {
  // A second call finds the slot filled and leaves it alone, as it does a factory put there by
  // other code.
  if (SqlFilterStatementClass() == nullptr) SqlFilterStatementClass() = &zvsqlCreateFilterStatement;
  zvInstallSqlCheckStatementClass(&zvSqlCheckStatementClassRecord);
}

void zvsqlUninstallConditionStatements() {
  // Comparing with our own factory keeps a foreign one in place. Filters already created keep
  // their statements; only the creation of new ones is affected.
  if (SqlFilterStatementClass() == &zvsqlCreateFilterStatement) SqlFilterStatementClass() = nullptr;
  zvUninstallSqlCheckStatementClass(&zvSqlCheckStatementClassRecord);
}

/*
 * Judges a CHECK condition against the record change that the base class holds. The constructor
 * compiles the text into a TzvSqlKeptCondition and hooks the context's external columns to the
 * base: a name becomes an id through bscsResolveName, and that id later becomes a value through
 * bscsGetValue. bscsEvaluate binds the tree on first use and then evaluates it against the same
 * context on later calls. A failure is logged under the constraint's name and thrown on to the
 * caller.
 */
#include "zvsqlCheckStatement.h"

#include "zvsdCursor.h"
#include "zvsdDatabase.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdServerEngine.h"
#include "zvsdSession.h"
#include "zvsdValidationDescriptor.h"
#include "zvsqlBlock.h"
#include "zvsqlContext.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlMemoryBudget.h"

namespace {

TzvBaseSqlCheckStatement* zvsqlCreateCheckStatement(TzvFieldsDescriptor* aFieldsDescriptor, const TzvString& aSqlText,
                                                    TzvAbstractCursor* aCursor, TzvFieldDescriptor* aFieldDescriptor) {
  return new TzvSqlCheckStatement(aFieldsDescriptor, aSqlText, aCursor, aFieldDescriptor);
}

// The name of the CHECK validation of aList whose condition is aText; empty when none is.
TzvString zvCheckNameIn(TzvDictionaryItem* aList, const TzvString& aText) {
  auto* list = dynamic_cast<TzvFieldValidationsDescriptor*>(aList);
  // A null list fails the cast just like a list of another type, so callers can pass Validations()
  // untested.
  if (list == nullptr) return {};
  // Checks are matched by their text: of two with the same condition, the first in the list gives
  // its name.
  for (int32_t i = 0; i < list->ValidationCount(); ++i)
    if (auto* check = dynamic_cast<TzvSqlCheckValidationDescriptor*>(list->ValidationDescriptor(i));
        check != nullptr && check->Constraint() == aText)
      return check->Name();
  return {};
}

} // namespace

const TzvSqlCheckStatementClass zvSqlCheckStatementClassRecord = {u"TzvSqlCheckStatement", &zvsqlCreateCheckStatement};

TzvSqlCheckStatement::TzvSqlCheckStatement(TzvFieldsDescriptor* aFieldsDescriptor, const TzvString& aSqlText,
                                           TzvAbstractCursor* aCursor, TzvFieldDescriptor* aFieldDescriptor)
    : TzvBaseSqlCheckStatement(aFieldsDescriptor, aSqlText, aCursor, aFieldDescriptor),
      fBlobMemory(std::make_unique<TzvSqlMemoryAccount>()) {
  scsServerCursor = dynamic_cast<TzvSqlAbstractCursor*>(aCursor);
  scsCondition = std::make_unique<TzvSqlKeptCondition>(aSqlText, aCursor);
  if (aCursor != nullptr) {
    TzvSqlDatabaseProxy* proxy = scsCondition->Database();
    // The kept condition has a proxy only when the cursor's database is a TzvSqlAbstractDatabase,
    // so a cursor of another kind of database ends here. The members built so far are destroyed by
    // the throw, which frees the compiled condition.
    if (proxy == nullptr || proxy->ServerDatabase() == nullptr || proxy->ServerDatabase()->Session() == nullptr)
      throw EAssertionFailed(u"CHECK constraint without a database proxy, server database or session");
  }
  TzvSqlContext* context = scsCondition->LocalContext();
  // Both hooks capture this. The context holding them belongs to scsCondition, a member, so they
  // are gone before the base part they call into is destroyed.
  context->FExternalColumnResolver = [this](const TzvString& aName, TzvFieldType& aType, int32_t& aSize,
                                            int32_t& aDecimals, TzvLocaleDescriptor*& aLocale) {
    TzvSqlCheckNameInfo info;
    const int32_t id = bscsResolveName(aName, info);
    if (id < 0) return -1;
    aType = info.FieldType;
    aSize = info.Units;
    aDecimals = info.DecPl;
    aLocale = info.Locale;
    return id;
  };
  context->FExternalColumnGetter = [this](int32_t aId) { return bscsGetValue(aId); };
}

// Defined here because the header only forward-declares TzvSqlMemoryAccount, and unique_ptr needs
// the complete type to delete it.
TzvSqlCheckStatement::~TzvSqlCheckStatement() = default;

TzvVariant TzvSqlCheckStatement::bscsGetBlobValue(TzvFieldDescriptor* aFieldDescriptor, bool aOld, int64_t aBlobNr) {
  TzvVariant value = TzvVariant::Null();
  TzvAbstractCursor* cursor = Cursor();
  if (cursor == nullptr) return value;
  // The cursor lets the BLOBs of both sides of the change it validates be read; the old side in its version before
  // the change.
  const void* record = aOld ? OldRecord() : NewRecord();
  // An insert has no old record; the missing side is then read with zvEmptyRecID.
  const TzvRecID id = record != nullptr ? cursor->acGetRecID(record) : zvEmptyRecID;
  zvSqlReadBlobValue(cursor, scsServerCursor, aFieldDescriptor, aFieldDescriptor->Number(), id,
                     static_cast<uint64_t>(aBlobNr), aOld, *fBlobMemory, value);
  return value;
}

bool TzvSqlCheckStatement::bscsEvaluate() {
  TzvSqlContext* context = scsCondition->LocalContext();
  context->FTriggerAction = HasOldRecord() ? TzvSqlTriggerAction::taUpdating : TzvSqlTriggerAction::taInserting;
  try {
    // Bound on first use: the table the cursor belongs to is open by then.
    if (!fBound) {
      scsCondition->RootNode()->BindWhere(context);
      // Set only after BindWhere has returned, so a binding that throws is tried again on the next
      // call.
      fBound = true;
    }
    // Compared with false rather than true, so a Null result passes here, while the cursor
    // filter's Evaluate rejects it.
    return scsCondition->Evaluate() != TzvSqlTriStateBool::tsbFalse;
  } catch (const Exception& e) {
    // The write is refused as for a false condition; the reason goes to the server's log.
    TzvAbstractDatabase* database = Cursor() != nullptr ? Cursor()->Database() : nullptr;
    TzvAbstractSession* session = database != nullptr ? database->Session() : nullptr;
    if (TzvBaseServerEngine* engine = session != nullptr ? session->ServerEngine() : nullptr) {
      // The constrained field's own checks are searched before the table's; if neither holds the
      // text, the log entry carries an empty name.
      TzvString name = FieldDescriptor() != nullptr ? zvCheckNameIn(FieldDescriptor()->Validations(), SqlText())
                                                    : TzvString();
      if (name.empty()) name = zvCheckNameIn(FieldsDescriptor()->Validations(), SqlText());
      engine->lcLog(u"CHECK constraint \"%s\" could not be evaluated: %s", {name, e.Message()}, 0,
                    TzvLogPriority::lpError, u"default");
    }
    // The bare throw passes on the original exception with its own type, whether or not a server
    // engine was found to log it.
    throw;
  }
}

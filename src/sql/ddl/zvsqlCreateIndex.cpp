// Running CREATE INDEX: the key columns become index segment definitions and the table proxy adds the index, which
// restructures the table. A failed build is cleaned up so that neither a half-added index nor a default index naming
// it remains; an index of that name that was there before is never touched.
#include <memory>
#include <string>

#include "zvllLocale.h"
#include "zvllStringList.h"
#include "zvsdIndexDescriptor.h"
#include "zvsqlBlock.h"
#include "zvsqlContext.h"
#include "zvsqlDataDefinition.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlFieldRef.h"
#include "zvsqlNativeComparer.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlTableProxy.h"

namespace {

inline constexpr TzvResult cCreateIndexAlreadyExists = 10027;

const char16_t* IndexNullsText(TzvNullBehaviour aBehaviour) {
  switch (aBehaviour) {
  case TzvNullBehaviour::nbTop:
    return u" NULLS AT TOP";
  case TzvNullBehaviour::nbBottom:
    return u" NULLS AT BOTTOM";
  case TzvNullBehaviour::nbAsAscend:
    return u" NULLS AS ASCEND";
  case TzvNullBehaviour::nbFilterNull:
    return u" NO NULLS";
  case TzvNullBehaviour::nbFilterNonNull:
    return u" NULLS ONLY";
  }
  return u"";
}

// A name as the statement means it (quotes removed), and as it was written.
TzvString IndexTokenText(PTokenRecord aToken) { return aToken != nullptr ? TokenToStrStripQW(aToken) : TzvString(); }
TzvString IndexTokenRaw(PTokenRecord aToken) { return aToken != nullptr ? TokenToStr(aToken) : TzvString(); }

// The ENGINE name: the literal's text, doubled quotes made single.
TzvString IndexEngineName(PTokenRecord aToken) {
  const TzvString text = IndexTokenText(aToken);
  TzvString name;
  for (size_t i = 0; i < text.size(); ++i) {
    name += text[i];
    if (text[i] == u'\'' && i + 1 < text.size() && text[i + 1] == u'\'') ++i;
  }
  return name;
}

// The segment definitions built for one statement, freed on every way out.
struct TzvCreateIndexSegments {
  std::vector<TzvIndexFieldDef*> Items;
  TzvCreateIndexSegments() = default;
  TzvCreateIndexSegments(const TzvCreateIndexSegments&) = delete;
  TzvCreateIndexSegments& operator=(const TzvCreateIndexSegments&) = delete;
  ~TzvCreateIndexSegments() {
    for (TzvIndexFieldDef* item : Items) item->Free();
  }
};

// The table proxy of the statement, released with its owner link cleared first.
struct TzvCreateIndexTable {
  TzvSqlTableProxy* Table = nullptr;
  TzvCreateIndexTable() = default;
  TzvCreateIndexTable(const TzvCreateIndexTable&) = delete;
  TzvCreateIndexTable& operator=(const TzvCreateIndexTable&) = delete;
  ~TzvCreateIndexTable() {
    if (Table == nullptr) return;
    Table->SetOwner(nullptr);
    Table->Free();
  }
};

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Key columns

int32_t TzvSqlIndexElement::Locale() {
  if (FLocaleInt != 0 || FCollationName == nullptr) return FLocaleInt;
  const TzvString name = TokenToStrStripQW(FCollationName);
  const int32_t locale = zvLocaleFromCollation(name);
  if (locale == -1) throw EzvInternalSQLException(zvFormat(u"Unknown collation:%s", {name}));
  FLocaleInt = locale;
  return FLocaleInt;
}

TzvString TzvSqlIndexElement::ToString() const {
  TzvString text = FCol != nullptr ? FCol->ToString() : TzvString();
  if (FDescending) text += u" DESC";
  if (FLocaleInt != 0) text += u" LOCALE:" + zvUtf8ToString(std::to_string(FLocaleInt));
  if (FCompareFlags != nullptr) text += FCompareFlags->ToString();
  return text + IndexNullsText(FNullBehaviour);
}

// ---------------------------------------------------------------------------------------------------------------
// The statement

TzvString TzvSqlCREATEINDEX::ToString() const {
  TzvString text = TzvString(u"CREATE") + (FUnique ? u" UNIQUE" : u"") + u" INDEX " + IndexTokenRaw(FIndexName);
  if (FIndexEngine != nullptr) {
    const TzvString engine = IndexEngineName(FIndexEngine);
    TzvString quoted;
    for (char16_t c : engine) {
      quoted += c;
      if (c == u'\'') quoted += c;
    }
    text += u" ENGINE '" + quoted + u"'";
  }
  text += u" ON " + IndexTokenRaw(FTableName) + u" (";
  for (size_t i = 0; i < ElementList.size(); ++i) text += (i > 0 ? u", " : u"") + ElementList[i]->ToString();
  return text + u")";
}

int32_t TzvSqlCREATEINDEX::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  if (zvSqlNoProcessingCounter() > 0)
    throw EzvInternalSQLException(TzvString(u"CREATE INDEX not supported in no processing mode"));
  CheckNotInAtomicBlock();
  TzvSqlDatabaseProxy* own = Database() != nullptr ? Database() : aContext->DatabaseProxy();
  if (own == nullptr) throw EAssertionFailed(u"CREATE INDEX without a database");
  const TzvString databaseName = IndexTokenText(FDatabaseName);
  TzvSqlDatabaseProxy* database = own->GetDatabase(databaseName.empty() ? own->DefaultDatabaseStr() : databaseName);
  if (database == nullptr) throw EAssertionFailed(u"CREATE INDEX without a target database");

  const TzvString tableName = IndexTokenText(FTableName);
  const TzvString indexName = IndexTokenText(FIndexName);
  TzvCreateIndexTable hold;
  hold.Table = database->TableByName(nullptr, TzvString(), tableName, TzvString(), TzvSqlOpenmode::somWriteExclusive,
                                     false, TzvString());
  if (hold.Table == nullptr) RaiseTableNotOpened(tableName, TzvString());
  TzvSqlTableProxy* table = hold.Table;
  if (table->IsTemp() && table->GetRecordCount() > 0)
    throw EzvInternalSQLException(
        TzvString(u"You cannot add an index to a non-empty # table. Use a ## or ### table instead"));

  std::vector<TzvString> names;
  TzvCreateIndexSegments segments;
  for (TzvSqlIndexElement* element : ElementList) {
    const TzvString column = element->FCol != nullptr ? element->FCol->ColumnNameStr() : TzvString();
    TzvSqlFieldProxy* field = table->FieldByName(column);
    if (field == nullptr)
      throw EzvInternalSQLException(
          zvFormat(u"Column %s referenced in CREATE INDEX not found in table %s", {column, tableName}));
    names.push_back(column);
    const TzvSqlCompareFlags* flags = element->FCompareFlags;
    segments.Items.push_back(new TzvIndexFieldDef(
        field->Index(), element->FDescending, element->FIgnoreCase, flags != nullptr && flags->FIgnoreKanaType,
        flags != nullptr && flags->FIgnoreNonSpace, flags != nullptr && flags->FIgnoreSymbols,
        flags != nullptr && flags->FIgnoreWidth, static_cast<uint32_t>(element->Locale()),
        flags != nullptr && flags->FUseStringSort, element->FNullBehaviour));
  }

  const TzvIndexDups dups = FUnique || FPrimary ? TzvIndexDups::idNull : TzvIndexDups::idAll;
  try {
    table->AddIndex(indexName, IndexEngineName(FIndexEngine), dups, FPrimary, segments.Items, TzvString());
  } catch (const EzvSqlTableProxyException& e) {
    if (e.ErrorCode() == cCreateIndexAlreadyExists) throw;
    const bool wasDefault = zvCompareTextOrdinal(table->DefaultIndex(), indexName) == 0;
    if (table->IndexExists(indexName)) table->DeleteIndex(indexName);
    if (wasDefault) table->SetDefaultIndex(u"Sequential Access Index");
    throw;
  }
  if (FPrimary) table->EnsureRequired(names);
  return 0;
}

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
#include "zvsqlStream.h"
#include "zvsqlTableProxy.h"

namespace {

// Execute skips its cleanup on this one code: the index of that name existed before the statement,
// and the cleanup, which works by name, would delete it.
inline constexpr TzvResult cCreateIndexAlreadyExists = 10027;

// Each non-empty text starts with a blank, so ToString can append it straight after the other
// parts. A behaviour without a case prints nothing.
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

// A name as it was written: the token's text with its quotes, else the held string.
TzvString IndexPrinted(PTokenRecord aToken, const TzvString& aText) {
  return aToken != nullptr ? TokenToStr(aToken) : aText;
}

// The segment definitions built for one statement, freed on every way out.
struct TzvCreateIndexSegments {
  // These pointers stay owned here after AddIndex has been given the list; the destructor frees
  // them on success as well as on failure.
  std::vector<TzvIndexFieldDef*> Items;
  TzvCreateIndexSegments() = default;
  TzvCreateIndexSegments(const TzvCreateIndexSegments&) = delete;
  TzvCreateIndexSegments& operator=(const TzvCreateIndexSegments&) = delete;
  ~TzvCreateIndexSegments() {
    for (TzvIndexFieldDef* item : Items)
      item->Free();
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

int32_t TzvSqlIndexElement::Locale() const {
  // FLocaleInt doubles as the cache of the lookup: 0 means not resolved yet, or no collation at
  // all, and a collation name is resolved on the first call that needs it. An unknown name comes
  // back from the lookup as -1 and throws before anything is stored.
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

void TzvSqlIndexElement::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlIndexElement*>(&aSource);
  if (source == nullptr || source->ClassName() != ClassName()) RaiseNotCompatible(aSource);
  // Assigning to itself has to stop here, because the next lines free the children that would then
  // be cloned.
  if (source == this) return;
  FreeChild(FCol);
  FreeChild(FCompareFlags);
  FCol = source->FCol != nullptr ? static_cast<TzvSqlColumn*>(source->FCol->Clone(this)) : nullptr;
  FCompareFlags =
      source->FCompareFlags != nullptr ? static_cast<TzvSqlCompareFlags*>(source->FCompareFlags->Clone(this)) : nullptr;
  FDescending = source->FDescending;
  FIgnoreCase = source->FIgnoreCase;
  // The collation token is not copied, so the source's collation name is turned into its number
  // now. An unknown collation therefore throws from here, after the column and the flags have
  // already been replaced.
  FLocaleInt = source->Locale();
  FNullBehaviour = source->FNullBehaviour;
}

bool TzvSqlIndexElement::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlIndexElement*>(aNode);
  if (other == nullptr || other->ClassName() != ClassName()) return false;
  const bool columns = FCol == nullptr ? other->FCol == nullptr : FCol->Equals(other->FCol);
  const bool flags =
      FCompareFlags == nullptr ? other->FCompareFlags == nullptr : FCompareFlags->Equals(other->FCompareFlags);
  return columns && flags && FDescending == other->FDescending && FIgnoreCase == other->FIgnoreCase &&
         FLocaleInt == other->FLocaleInt;
}

void TzvSqlIndexElement::SaveToStream(TzvSqlPSMWriter& aStream) const {
  // A column is mandatory: it is written with WriteNode, while the compare flags, which may be
  // missing, go through WriteNodeOpt. LoadFromStream reads the fields in exactly this order, so
  // both methods have to change together.
  if (FCol == nullptr) TzvSqlPSMReader::RaiseInvalid(u"index column");
  aStream.WriteNode(*FCol);
  aStream.WriteBool(FDescending);
  aStream.WriteBool(FIgnoreCase);
  aStream.WriteNodeOpt(FCompareFlags);
  // Only the resolved number is stored; a loaded element no longer knows the collation name.
  // Saving can therefore throw for an unknown collation.
  aStream.WriteInt(Locale());
  aStream.WriteInt(static_cast<int32_t>(FNullBehaviour));
}

void TzvSqlIndexElement::LoadFromStream(TzvSqlPSMReader& aStream) {
  FCol = aStream.ReadNodeAs<TzvSqlColumn>(this);
  FDescending = aStream.ReadBool();
  FIgnoreCase = aStream.ReadBool();
  FCompareFlags = aStream.ReadNodeOptAs<TzvSqlCompareFlags>(this);
  FLocaleInt = aStream.ReadInt();
  const int32_t nulls = aStream.ReadInt();
  // Checked before the cast, since an integer from the stream could otherwise become a value that
  // no enumerator has. The upper bound relies on nbFilterNonNull being the last enumerator.
  if (nulls < 0 || nulls > static_cast<int32_t>(TzvNullBehaviour::nbFilterNonNull))
    TzvSqlPSMReader::RaiseInvalid(u"null behaviour");
  FNullBehaviour = static_cast<TzvNullBehaviour>(nulls);
}

// ---------------------------------------------------------------------------------------------------------------
// The statement

TzvString TzvSqlCREATEINDEX::IndexEngineStr() const {
  // The token, when there is one, wins over the held string. Doubled quotes inside it are halved:
  // in My''Engine the quote at position 2 is copied and the one at position 3 skipped, which gives
  // My'Engine.
  if (FIndexEngine == nullptr) return FIndexEngineStr;
  const TzvString text = TokenToStrStripQW(FIndexEngine);
  TzvString name;
  for (size_t i = 0; i < text.size(); ++i) {
    name += text[i];
    if (text[i] == u'\'' && i + 1 < text.size() && text[i + 1] == u'\'') ++i;
  }
  return name;
}

void TzvSqlCREATEINDEX::SetIndexEngineStr(const TzvString& aValue) {
  if (IndexEngineStr() == aValue) return;
  FIndexEngineStr = aValue;
  // The getter prefers the token, so the new value would stay hidden if the token were kept.
  FIndexEngine = nullptr;
}

void TzvSqlCREATEINDEX::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlCREATEINDEX*>(&aSource);
  if (source == nullptr || source->ClassName() != ClassName()) RaiseNotCompatible(aSource);
  if (source == this) return;
  FUnique = source->FUnique;
  FPrimary = source->FPrimary;
  SetIndexNameStr(source->IndexNameStr());
  SetIndexEngineStr(source->IndexEngineStr());
  SetTableNameStr(source->TableNameStr());
  SetDatabaseNameStr(source->DatabaseNameStr());
  for (TzvSqlIndexElement*& element : ElementList)
    FreeChild(element);
  ElementList.clear();
  for (const TzvSqlIndexElement* element : source->ElementList)
    ElementList.push_back(static_cast<TzvSqlIndexElement*>(element->Clone(this)));
}

bool TzvSqlCREATEINDEX::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlCREATEINDEX*>(aNode);
  if (other == nullptr || other->ClassName() != ClassName()) return false;
  const auto same = [](const TzvString& aA, const TzvString& aB) { return zvCompareTextOrdinal(aA, aB) == 0; };
  if (!same(TableNameStr(), other->TableNameStr()) || !same(DatabaseNameStr(), other->DatabaseNameStr()) ||
      !same(IndexNameStr(), other->IndexNameStr()) || !same(IndexEngineStr(), other->IndexEngineStr()) ||
      FUnique != other->FUnique || FPrimary != other->FPrimary || ElementList.size() != other->ElementList.size())
    return false;
  // The sizes were compared above, so one index serves both lists. Order counts: keys on (A, B)
  // and on (B, A) are not equal.
  for (size_t i = 0; i < ElementList.size(); ++i)
    if (!ElementList[i]->Equals(other->ElementList[i])) return false;
  return true;
}

void TzvSqlCREATEINDEX::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteBool(FUnique);
  aStream.WriteBool(FPrimary);
  aStream.WriteLString(IndexNameStr());
  // The engine name is written from version 2 on. LoadFromStream makes the same distinction by the
  // stream's version and sets an empty name for older streams.
  if (GetVersion() >= 2) aStream.WriteLString(IndexEngineStr());
  aStream.WriteLString(TableNameStr());
  aStream.WriteLString(DatabaseNameStr());
  aStream.WriteInt(static_cast<int32_t>(ElementList.size()));
  for (const TzvSqlIndexElement* element : ElementList)
    aStream.WriteNode(*element);
}

void TzvSqlCREATEINDEX::LoadFromStream(TzvSqlPSMReader& aStream) {
  FUnique = aStream.ReadBool();
  FPrimary = aStream.ReadBool();
  SetIndexNameStr(aStream.ReadLString());
  SetIndexEngineStr(aStream.Version() >= 2 ? aStream.ReadLString() : TzvString());
  SetTableNameStr(aStream.ReadLString());
  SetDatabaseNameStr(aStream.ReadLString());
  const int32_t count = aStream.ReadCount(5);
  // Elements are appended to whatever the list holds, so the node must start with an empty list.
  for (int32_t i = 0; i < count; ++i)
    ElementList.push_back(aStream.ReadNodeAs<TzvSqlIndexElement>(this));
}

TzvString TzvSqlCREATEINDEX::ToString() const {
  TzvString text =
      TzvString(u"CREATE") + (FUnique ? u" UNIQUE" : u"") + u" INDEX " + IndexPrinted(FIndexName, FIndexNameStr);
  if (!IndexEngineStr().empty()) {
    const TzvString engine = IndexEngineStr();
    TzvString quoted;
    // Reverses the halving in IndexEngineStr: My'Engine prints as 'My''Engine'.
    for (char16_t c : engine) {
      quoted += c;
      if (c == u'\'') quoted += c;
    }
    text += u" ENGINE '" + quoted + u"'";
  }
  text += u" ON " + IndexPrinted(FTableName, FTableNameStr) + u" (";
  for (size_t i = 0; i < ElementList.size(); ++i)
    text += (i > 0 ? u", " : u"") + ElementList[i]->ToString();
  return text + u")";
}

// All checks, the opening of the table and the lookup of every key column come before AddIndex, so
// a statement that fails on one of them has not changed the table.
int32_t TzvSqlCREATEINDEX::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  if (zvSqlNoProcessingCounter() > 0)
    throw EzvInternalSQLException(TzvString(u"CREATE INDEX not supported in no processing mode"));
  CheckNotInAtomicBlock();
  // The statement's own database goes before the context's. It serves to look up the target: the
  // database named in the statement, or the default one when the name is empty.
  TzvSqlDatabaseProxy* own = Database() != nullptr ? Database() : aContext->DatabaseProxy();
  if (own == nullptr) throw EAssertionFailed(u"CREATE INDEX without a database");
  const TzvString databaseName = DatabaseNameStr();
  TzvSqlDatabaseProxy* database = own->GetDatabase(databaseName.empty() ? own->DefaultDatabaseStr() : databaseName);
  if (database == nullptr) throw EAssertionFailed(u"CREATE INDEX without a target database");

  const TzvString tableName = TableNameStr();
  const TzvString indexName = IndexNameStr();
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
    // The segment refers to its column by position in the table, not by name. Without compare
    // flags all five of their options are off; ignoring case is set on the element itself.
    segments.Items.push_back(new TzvIndexFieldDef(
        field->Index(), element->FDescending, element->FIgnoreCase, flags != nullptr && flags->FIgnoreKanaType,
        flags != nullptr && flags->FIgnoreNonSpace, flags != nullptr && flags->FIgnoreSymbols,
        flags != nullptr && flags->FIgnoreWidth, static_cast<uint32_t>(element->Locale()),
        flags != nullptr && flags->FUseStringSort, element->FNullBehaviour));
  }

  // A primary key gets idNull even when FUnique is not set; a plain index gets idAll.
  const TzvIndexDups dups = FUnique || FPrimary ? TzvIndexDups::idNull : TzvIndexDups::idAll;
  try {
    table->AddIndex(indexName, IndexEngineStr(), dups, FPrimary, segments.Items, TzvString());
  } catch (const EzvSqlTableProxyException& e) {
    if (e.ErrorCode() == cCreateIndexAlreadyExists) throw;
    // Asked before the index is deleted, while the default can still name it. Only in that case is
    // the default reset, so another default index stays as it is.
    const bool wasDefault = zvCompareTextOrdinal(table->DefaultIndex(), indexName) == 0;
    // The failure may have come before the index was added, so its presence is tested first.
    if (table->IndexExists(indexName)) table->DeleteIndex(indexName);
    if (wasDefault) table->SetDefaultIndex(u"Sequential Access Index");
    throw;
  }
  // Reached only once the index has been added. The columns of a primary key must be required, and
  // names holds them in key order.
  if (FPrimary) table->EnsureRequired(names);
  return 0;
}

// The table proxy's index catalogue over the table's stored indices.
#include <algorithm>

#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlTableProxy.h"

namespace {

constexpr char16_t zvSqlSequentialAccessIndex[] = u"Sequential Access Index";

TzvMainIndicesDescriptor* ProxyIndices(TzvSqlAbstractCursor* aCursor) {
  TzvDataDictionary* dictionary = aCursor != nullptr ? aCursor->Dictionary() : nullptr;
  return dictionary != nullptr ? dictionary->IndicesDescriptor() : nullptr;
}

// The composite key of an index without a filter; nil otherwise.
TzvCompKeyDescriptor* UnfilteredCompositeKey(TzvIndexDescriptor* aIndex) {
  auto* key = dynamic_cast<TzvCompKeyDescriptor*>(aIndex->KeyDescriptor());
  return key != nullptr && key->Filter() == nullptr ? key : nullptr;
}

// A text key field with an explicit locale that compares case-sensitively: its order is not the range order.
bool IsLocalCaseSensitiveText(TzvKeyFieldDescriptor* aKeyField) {
  auto* text = dynamic_cast<TzvTextKeyFieldDescriptor*>(aKeyField);
  if (text == nullptr || text->IgnoreCase()) return false;
  TzvLocaleDescriptor* locale = text->UsedLocaleDescriptor();
  return locale != nullptr && locale->Locale() != 0;
}

bool IgnoresCase(TzvKeyFieldDescriptor* aKeyField) {
  auto* text = dynamic_cast<TzvTextKeyFieldDescriptor*>(aKeyField);
  return text != nullptr && text->IgnoreCase();
}

// The NULL rule of a segment: with aMustHaveNulls it may not drop NULL keys, without it may not drop the others.
bool NullRulePasses(TzvKeyFieldDescriptor* aKeyField, bool aMustHaveNulls) {
  return aMustHaveNulls ? aKeyField->NullBehaviour() != TzvNullBehaviour::nbFilterNull
                        : aKeyField->NullBehaviour() != TzvNullBehaviour::nbFilterNonNull;
}

bool ContainsName(const std::vector<TzvString>& aList, const TzvString& aLowerName) {
  return std::any_of(aList.begin(), aList.end(),
                     [&](const TzvString& n) { return zvFieldNameLowerCase(n) == aLowerName; });
}

} // namespace

int32_t TzvSqlTableProxy::IndexCount() {
  TzvMainIndicesDescriptor* indices = ProxyIndices(stpCursor);
  return indices != nullptr ? indices->IndexCount() : 0;
}

TzvString TzvSqlTableProxy::IndexName(int32_t aIndex) {
  TzvMainIndicesDescriptor* indices = ProxyIndices(stpCursor);
  if (indices == nullptr || aIndex < 0 || aIndex >= indices->IndexCount()) return zvSqlUnknownIndexName;
  return indices->IndexDescriptor(aIndex)->Name();
}

int32_t TzvSqlTableProxy::GetIndexIndex(const TzvString& aIndexName) {
  TzvMainIndicesDescriptor* indices = ProxyIndices(stpCursor);
  if (indices == nullptr) return -1;
  const TzvString lower = zvFieldNameLowerCase(aIndexName);
  for (int32_t i = 0; i < indices->IndexCount(); ++i)
    if (zvFieldNameLowerCase(indices->IndexDescriptor(i)->Name()) == lower) return i;
  return -1;
}

bool TzvSqlTableProxy::IndexExists(const TzvString& aIndexName) {
  return GetIndexIndex(aIndexName) >= 0;
}

TzvString TzvSqlTableProxy::UniqueKeyName(const TzvString& aPrefix) {
  for (int64_t n = 0;; ++n)
    if (TzvString name = aPrefix + zvIntToDecStr(n); !IndexExists(name)) return name;
}

bool TzvSqlTableProxy::IsSqlKey(int32_t aIndex) {
  return IndexName(aIndex).starts_with(u"$SQL$");
}

TzvString TzvSqlTableProxy::DefaultIndex() {
  TzvMainIndicesDescriptor* indices = ProxyIndices(stpCursor);
  if (indices == nullptr || indices->DefaultIndex() < 0 || indices->DefaultIndex() >= indices->IndexCount()) return {};
  return indices->IndexDescriptor(indices->DefaultIndex())->Name();
}

bool TzvSqlTableProxy::HasDefaultIndex() {
  const TzvString name = DefaultIndex();
  return !name.empty() && name != zvSqlSequentialAccessIndex;
}

bool TzvSqlTableProxy::HasKeyOn(const std::vector<TzvString>& aFieldList, int32_t aStopAt) {
  TzvMainIndicesDescriptor* indices = ProxyIndices(stpCursor);
  if (indices == nullptr || fFields == nullptr) return false;
  const auto wanted = static_cast<int32_t>(aFieldList.size());
  for (int32_t i = 0; i < indices->IndexCount(); ++i) {
    TzvCompKeyDescriptor* key = UnfilteredCompositeKey(indices->IndexDescriptor(i));
    if (key == nullptr || key->KeyFieldCount() < wanted) continue;
    bool all = true;
    for (int32_t p = 0; p < std::min({key->KeyFieldCount(), wanted, aStopAt}) && all; ++p) {
      const int32_t field = key->ckdGetKeyField(p)->FieldNumber();
      all = field >= 0 && field < FieldCount() &&
            zvFieldNameLowerCase(aFieldList[static_cast<size_t>(p)]) == fFields->FieldDescriptor(field)->NameLowerCase();
    }
    if (all) return true;
  }
  return false;
}

bool TzvSqlTableProxy::HasUniqueKeyOn(const std::vector<TzvString>& aFieldList, bool aAcceptNulls) {
  TzvMainIndicesDescriptor* indices = ProxyIndices(stpCursor);
  if (indices == nullptr || fFields == nullptr) return false;
  for (int32_t i = 0; i < indices->IndexCount(); ++i) {
    TzvIndexDescriptor* index = indices->IndexDescriptor(i);
    TzvCompKeyDescriptor* key = UnfilteredCompositeKey(index);
    if (key == nullptr || key->KeyFieldCount() == 0) continue;
    if (index->Dups() != TzvIndexDups::idNone && !(aAcceptNulls && index->Dups() == TzvIndexDups::idNull)) continue;
    bool all = true;
    for (int32_t p = 0; p < key->KeyFieldCount() && all; ++p) {
      const int32_t field = key->ckdGetKeyField(p)->FieldNumber();
      all = field >= 0 && field < FieldCount() && ContainsName(aFieldList, fFields->FieldDescriptor(field)->NameLowerCase());
    }
    if (all) return true;
  }
  return false;
}

TzvString TzvSqlTableProxy::IndexNameByProperty(const TzvString& aPropertyString, bool aAcceptFailure) {
  if (TzvMainIndicesDescriptor* indices = ProxyIndices(stpCursor); indices != nullptr) {
    const TzvString lower = zvFieldNameLowerCase(aPropertyString);
    for (int32_t i = 0; i < indices->IndexCount(); ++i) {
      TzvIndexDescriptor* index = indices->IndexDescriptor(i);
      if (!index->ConstraintName().empty() && zvFieldNameLowerCase(index->ConstraintName()) == lower)
        return index->Name();
    }
  }
  if (aAcceptFailure) return {};
  throw EzvSqlProxyException(u"No such constraint found:\"" + aPropertyString + u"\"");
}

void TzvSqlTableProxy::GetIndexProperties(const TzvString& aIndexName, TzvIndexDups& aDups, bool& aFiltered,
                                          int32_t& aIndexFieldCount, TzvSqlIndexSegmentInfoArray& aSegmentInfo,
                                          TzvString& aConstraintName, int32_t& aIndex) {
  aIndex = -1;
  const int32_t number = GetIndexIndex(aIndexName);
  if (number < 0) throw EzvSqlTableProxyException(zvrcIndexNotFound);
  TzvIndexDescriptor* index = ProxyIndices(stpCursor)->IndexDescriptor(number);
  aIndex = index->Number();
  aConstraintName = index->ConstraintName();
  aDups = index->Dups();
  aFiltered = index->KeyDescriptor()->Filter() != nullptr;
  auto* key = dynamic_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
  if (key == nullptr) {
    aIndexFieldCount = 0;
    return;
  }
  aIndexFieldCount = key->KeyFieldCount();
  aSegmentInfo.assign(static_cast<size_t>(aIndexFieldCount), {});
  for (int32_t p = 0; p < aIndexFieldCount; ++p) {
    TzvKeyFieldDescriptor* keyField = key->ckdGetKeyField(p);
    TzvSqlIndexSegmentInfo& info = aSegmentInfo[static_cast<size_t>(p)];
    info.FieldNo = keyField->FieldNumber();
    info.IsTextKey = dynamic_cast<TzvTextKeyFieldDescriptor*>(keyField) != nullptr;
    info.IgnoreCase = IgnoresCase(keyField);
    info.Ascending = keyField->Ascend();
    info.NullBehaviour = keyField->NullBehaviour();
    info.siLocale = keyField->UsedLocaleDescriptor();
  }
}

void TzvSqlTableProxy::GetIndexProperties(const TzvString& aIndexName, TzvIndexDups& aDups, bool& aFiltered,
                                          int32_t& aIndexFieldCount, TzvSqlIndexSegmentInfoArray& aSegmentInfo,
                                          TzvString& aConstraintName) {
  int32_t index = -1;
  GetIndexProperties(aIndexName, aDups, aFiltered, aIndexFieldCount, aSegmentInfo, aConstraintName, index);
}

TzvString TzvSqlTableProxy::IndexOnFields(const std::vector<TzvSqlFieldProxy*>& aFieldList,
                                          bool aMustBeCaseInsensitive, bool aMustHaveNulls,
                                          bool aMustSupportRangeIntervals, int32_t* aIndexRefs,
                                          bool aMustBeCaseSensitive) {
  if (aIndexRefs != nullptr) *aIndexRefs = 0;
  TzvMainIndicesDescriptor* indices = ProxyIndices(stpCursor);
  if (indices == nullptr || aFieldList.empty()) return {};
  const auto wanted = static_cast<int32_t>(aFieldList.size());
  for (int32_t i = 0; i < indices->IndexCount(); ++i) {
    TzvIndexDescriptor* index = indices->IndexDescriptor(i);
    TzvCompKeyDescriptor* key = UnfilteredCompositeKey(index);
    if (key == nullptr || key->KeyFieldCount() < wanted) continue;
    const bool rangeOrderBroken = aMustSupportRangeIntervals && IsLocalCaseSensitiveText(key->ckdGetKeyField(0));
    bool all = !rangeOrderBroken;
    for (int32_t j = 0; j < wanted && all; ++j) {
      TzvKeyFieldDescriptor* keyField = key->ckdGetKeyField(j);
      all = keyField->FieldNumber() == aFieldList[static_cast<size_t>(j)]->Index() &&
            (!aMustBeCaseInsensitive || IgnoresCase(keyField)) && NullRulePasses(keyField, aMustHaveNulls) &&
            !(aMustBeCaseSensitive && IgnoresCase(keyField));
    }
    if (all) return index->Name();
  }
  return {};
}

int32_t TzvSqlTableProxy::IndexesOnField(TzvSqlFieldProxy* aField, bool aMustBeCaseInsensitive, bool aMustHaveNulls,
                                         bool aMustSupportRangeIntervals, TzvSqlStringArray& aIndexRefs) {
  aIndexRefs.clear();
  TzvMainIndicesDescriptor* indices = ProxyIndices(stpCursor);
  if (indices == nullptr || aField == nullptr) return 0;
  TzvLocaleDescriptor* fieldLocale = aField->GetLocaleDesc();
  for (int32_t i = 0; i < indices->IndexCount(); ++i) {
    TzvIndexDescriptor* index = indices->IndexDescriptor(i);
    TzvCompKeyDescriptor* key = UnfilteredCompositeKey(index);
    if (key == nullptr || key->KeyFieldCount() == 0) continue;
    TzvKeyFieldDescriptor* first = key->ckdGetKeyField(0);
    if (first->FieldNumber() != aField->Index()) continue;
    if (aMustBeCaseInsensitive) {
      if (!IgnoresCase(first)) continue;
      TzvLocaleDescriptor* keyLocale = first->UsedLocaleDescriptor();
      const uint32_t keyLcid = keyLocale != nullptr ? keyLocale->Locale() : 0;
      if (fieldLocale != nullptr ? keyLcid != fieldLocale->Locale() : keyLcid != 0) continue;
    }
    if (!NullRulePasses(first, aMustHaveNulls)) continue;
    if (aMustSupportRangeIntervals && IsLocalCaseSensitiveText(first)) continue;
    if (!aMustHaveNulls) {
      bool filtersNulls = false;
      for (int32_t p = 0; p < key->KeyFieldCount() && !filtersNulls; ++p)
        filtersNulls = key->ckdGetKeyField(p)->NullBehaviour() == TzvNullBehaviour::nbFilterNull;
      if (filtersNulls) break;
    }
    aIndexRefs.push_back(index->Name());
  }
  return static_cast<int32_t>(aIndexRefs.size());
}

bool TzvSqlTableProxy::AnyKeyRefersTo(const TzvString& aColumnName, TzvString& aRefKey) {
  TzvSqlFieldProxy* column = FieldByName(aColumnName);
  if (column == nullptr) throw EzvInternalSQLException(u"Unknown column:" + aColumnName);
  TzvMainIndicesDescriptor* indices = ProxyIndices(stpCursor);
  if (indices == nullptr) return false;
  for (int32_t i = 0; i < indices->IndexCount(); ++i) {
    TzvIndexDescriptor* index = indices->IndexDescriptor(i);
    auto* key = dynamic_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
    if (key == nullptr || key->KeyFieldCount() == 0 || key->ckdGetKeyField(0)->FieldNumber() != column->Index())
      continue;
    aRefKey = u"Index: " + index->Name() + u" - Constraint: " + index->ConstraintName();
    return true;
  }
  return false;
}

void TzvSqlTableProxy::CheckThatUniqueKeyDoesNotExist(const std::vector<TzvIndexFieldDef*>& aColumnList) {
  TzvMainIndicesDescriptor* indices = ProxyIndices(stpCursor);
  if (indices == nullptr) return;
  const auto count = static_cast<int32_t>(aColumnList.size());
  for (int32_t i = 0; i < indices->IndexCount(); ++i) {
    TzvIndexDescriptor* index = indices->IndexDescriptor(i);
    if (index->Dups() != TzvIndexDups::idNull || index->ConstraintName().empty()) continue;
    TzvCompKeyDescriptor* key = UnfilteredCompositeKey(index);
    if (key == nullptr || key->KeyFieldCount() != count) continue;
    bool same = true;
    for (int32_t p = 0; p < count && same; ++p)
      same = key->ckdGetKeyField(p)->FieldNumber() == aColumnList[static_cast<size_t>(p)]->ifdFieldIndex;
    if (same)
      throw EzvInternalSQLException(zvFormat(u"Table %s already has a unique constraint with this set of columns", {FName}));
  }
}

uint32_t zvSqlMinBlockSize(uint32_t aKeyLength, bool aDupsPossible, bool aRefKey) noexcept {
  const uint32_t k = aKeyLength > 32 ? (aKeyLength + 3) & ~3u : aKeyLength;
  const uint32_t e = aDupsPossible ? k + 8 : k;
  const uint32_t f = aRefKey ? k : k + 8;
  return std::max(4 * (e + 4) + 44, 3 * f + 40);
}

uint32_t TzvSqlTableProxy::MinBlockSize(TzvIndexDescriptor* aIndexDescriptor) {
  TzvBaseKeyDescriptor* key = aIndexDescriptor->KeyDescriptor();
  const bool refKey = dynamic_cast<TzvRefKeyDescriptor*>(key) != nullptr;
  const TzvIndexDups dups = aIndexDescriptor->Dups();
  const bool dupsPossible = dups != TzvIndexDups::idNone && !refKey && (dups != TzvIndexDups::idNull || key->CanContainNulls());
  return zvSqlMinBlockSize(key->KeyLen(), dupsPossible, refKey);
}

TzvIndexDescriptor* TzvSqlTableProxy::BuildIndexOnAllFields(TzvSqlContext*, TzvDataDictionary* aDict,
                                                             const TzvSqlColumnResolver&, bool aCaseSensitive,
                                                             bool aIgnoreComposites, bool) {
  static constexpr TzvFieldTypes cLargeObjects{TzvFieldType::zvtBlob, TzvFieldType::zvtBlobMemo,
                                               TzvFieldType::zvtBlobGraphic, TzvFieldType::zvtByteArray,
                                               TzvFieldType::zvtBlobWideMemo};
  static constexpr TzvFieldTypes cTexts{TzvFieldType::zvtChar, TzvFieldType::zvtWideChar, TzvFieldType::zvtShortString,
                                        TzvFieldType::zvtNullString, TzvFieldType::zvtWideString};
  TzvIndexDescriptor* index = TzvIndexDescriptor::CreateStandalone(0, u"IndexOnAllFields", 0);
  try {
    auto* key = static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
    TzvFieldsDescriptor* fields = aDict->FieldsDescriptor();
    for (int32_t i = 0; i < fields->FieldCount(); ++i) {
      TzvFieldDescriptor* field = fields->FieldDescriptor(i);
      if (cLargeObjects.Contains(field->FieldType())) {
        if (aIgnoreComposites) continue;
        throw EzvSqlTableProxyException(
            zvFormat(u"Columns of large object type are not allowed in contexts where ordering is required: %s.",
                     {field->Name()}));
      }
      TzvKeyFieldDescriptor* keyField;
      if (cTexts.Contains(field->FieldType())) {
        auto* text = static_cast<TzvTextKeyFieldDescriptor*>(key->Add(i, &TzvTextKeyFieldDescriptor::zvClassInfo));
        text->SetIgnoreCase(!aCaseSensitive);
        keyField = text;
      } else {
        keyField = key->Add(i);
      }
      keyField->SetAscend(true);
      keyField->SetNullBehaviour(TzvNullBehaviour::nbTop);
    }
  } catch (...) {
    index->Free();
    throw;
  }
  return index;
}

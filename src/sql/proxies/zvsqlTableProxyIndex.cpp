// The table proxy's index catalogue over the table's stored indices.
#include <algorithm>

#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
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

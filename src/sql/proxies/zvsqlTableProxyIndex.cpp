// The table proxy's index catalogue over the table's stored indices.
#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdDatabase.h"
#include "zvsdFileDescriptor.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlRecordCopier.h"
#include "zvsqlTableProxy.h"
#include "zvsqlTemporaryLevel.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerTasks.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerTableCursor.h"

namespace {

// HasDefaultIndex compares the default index's name with this one: a table whose default index
// bears it counts as having no primary key.
constexpr char16_t zvSqlSequentialAccessIndex[] = u"Sequential Access Index";

// Yields nil for a nil cursor, a cursor without a dictionary and a dictionary without indices
// alike, so callers need one test and treat nil as a table with no stored indices.
TzvMainIndicesDescriptor* ProxyIndices(TzvSqlAbstractCursor* aCursor) {
  TzvDataDictionary* dictionary = aCursor != nullptr ? aCursor->Dictionary() : nullptr;
  return dictionary != nullptr ? dictionary->IndicesDescriptor() : nullptr;
}

// The composite key of an index without a filter; nil otherwise.
TzvCompKeyDescriptor* UnfilteredCompositeKey(TzvIndexDescriptor* aIndex) {
  // The cast also turns away keys that are not composite, which have no field list to compare. A
  // filtered index may lack rows of the table, so it can neither answer a lookup nor prove
  // uniqueness for the whole table.
  auto* key = dynamic_cast<TzvCompKeyDescriptor*>(aIndex->KeyDescriptor());
  return key != nullptr && key->Filter() == nullptr ? key : nullptr;
}

// A text key field with an explicit locale that compares case-sensitively: its order is not the range order.
bool IsLocalCaseSensitiveText(TzvKeyFieldDescriptor* aKeyField) {
  // Fields that are not text, text that ignores case, and text whose locale is absent or 0 all
  // give false, so a range over them is not refused on this ground.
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
  // For example, a segment with nbFilterNull fails when aMustHaveNulls is true and passes when it
  // is false; nbFilterNonNull is the other way round. The other behaviours pass both times.
  return aMustHaveNulls ? aKeyField->NullBehaviour() != TzvNullBehaviour::nbFilterNull
                        : aKeyField->NullBehaviour() != TzvNullBehaviour::nbFilterNonNull;
}

// Just the list's side is folded here: aLowerName must already be in lower case, as
// NameLowerCase() delivers it, or a match is missed.
bool ContainsName(const std::vector<TzvString>& aList, const TzvString& aLowerName) {
  return std::any_of(aList.begin(), aList.end(),
                     [&](const TzvString& n) { return zvFieldNameLowerCase(n) == aLowerName; });
}

} // namespace

// Stored and external indices share one run of numbers, the stored ones first. With 3 stored and 2
// external indices the count is 5, and numbers 3 and 4 are the external ones; IndexName splits a
// number the same way.
int32_t TzvSqlTableProxy::IndexCount() {
  TzvMainIndicesDescriptor* indices = ProxyIndices(stpCursor);
  return (indices != nullptr ? indices->IndexCount() : 0) + static_cast<int32_t>(fExternalIndices.size());
}

// A number past the stored indices is reduced by their count: with 3 stored, number 4 is external
// entry 1. Negative numbers stay negative after that and, like numbers past the end, give
// zvSqlUnknownIndexName instead of an exception. Adding or dropping a stored index shifts the
// numbers of the external ones.
TzvString TzvSqlTableProxy::IndexName(int32_t aIndex) {
  TzvMainIndicesDescriptor* indices = ProxyIndices(stpCursor);
  const int32_t stored = indices != nullptr ? indices->IndexCount() : 0;
  if (aIndex >= 0 && aIndex < stored) return indices->IndexDescriptor(aIndex)->Name();
  const int32_t external = aIndex - stored;
  if (external >= 0 && external < static_cast<int32_t>(fExternalIndices.size()))
    return fExternalIndices[static_cast<size_t>(external)].first;
  return zvSqlUnknownIndexName;
}

// Searches the stored indices alone; the name of an external index gives -1 here, and IndexExists
// asks for both kinds. The result is a position for IndexDescriptor() and holds until the indices
// change.
int32_t TzvSqlTableProxy::GetIndexIndex(const TzvString& aIndexName) {
  TzvMainIndicesDescriptor* indices = ProxyIndices(stpCursor);
  if (indices == nullptr) return -1;
  // Names are unique regardless of case: the name as stored (the usual question) answers without case folding.
  for (int32_t i = 0; i < indices->IndexCount(); ++i)
    if (indices->IndexDescriptor(i)->Name() == aIndexName) return i;
  for (int32_t i = 0; i < indices->IndexCount(); ++i)
    if (zvSameFieldName(indices->IndexDescriptor(i)->Name(), aIndexName)) return i;
  return -1;
}

bool TzvSqlTableProxy::IndexExists(const TzvString& aIndexName) {
  return FindExternalIndex(aIndexName) != nullptr || GetIndexIndex(aIndexName) >= 0;
}

// Counts up from 0 until IndexExists denies the name: with K0 and K1 taken, prefix K gives K2.
// External indices and names differing just in case count as taken. Nothing is reserved, so the
// name should be used before another index is added.
TzvString TzvSqlTableProxy::UniqueKeyName(const TzvString& aPrefix) {
  for (int64_t n = 0;; ++n)
    if (TzvString name = aPrefix + zvIntToDecStr(n); !IndexExists(name)) return name;
}

// Goes through IndexName, so external indices are covered, and a number out of range is judged by
// zvSqlUnknownIndexName. The prefix is compared case-sensitively.
bool TzvSqlTableProxy::IsSqlKey(int32_t aIndex) {
  return IndexName(aIndex).starts_with(u"$SQL$");
}

// The dictionary's default number is checked against the index count at both ends before use; a
// number outside it, like a missing dictionary, gives an empty name, which HasDefaultIndex reads
// as none.
TzvString TzvSqlTableProxy::DefaultIndex() {
  TzvMainIndicesDescriptor* indices = ProxyIndices(stpCursor);
  if (indices == nullptr || indices->DefaultIndex() < 0 || indices->DefaultIndex() >= indices->IndexCount()) return {};
  return indices->IndexDescriptor(indices->DefaultIndex())->Name();
}

bool TzvSqlTableProxy::HasDefaultIndex() {
  const TzvString name = DefaultIndex();
  return !name.empty() && name != zvSqlSequentialAccessIndex;
}

// True when the list is the leading part of some unfiltered key, in the same order. The key needs
// at least as many fields as the list, but no more than aStopAt of them are compared: with list
// (a, b, c) and aStopAt 2, a key on (a, b, d) passes, while (b, a, c) and the shorter (a, b) do
// not.
bool TzvSqlTableProxy::HasKeyOn(const std::vector<TzvString>& aFieldList, int32_t aStopAt) {
  TzvMainIndicesDescriptor* indices = ProxyIndices(stpCursor);
  if (fFields == nullptr) return false;
  const auto wanted = static_cast<int32_t>(aFieldList.size());
  for (int32_t i = 0; indices != nullptr && i < indices->IndexCount(); ++i) {
    TzvCompKeyDescriptor* key = UnfilteredCompositeKey(indices->IndexDescriptor(i));
    if (key == nullptr || key->KeyFieldCount() < wanted) continue;
    bool all = true;
    for (int32_t p = 0; p < std::min({key->KeyFieldCount(), wanted, aStopAt}) && all; ++p) {
      const int32_t field = key->ckdGetKeyField(p)->FieldNumber();
      // The range test comes first because the field number is then used to fetch a descriptor; a
      // key field that is no column of this table ends the match.
      all = field >= 0 && field < FieldCount() &&
            zvFieldNameLowerCase(aFieldList[static_cast<size_t>(p)]) == fFields->FieldDescriptor(field)->NameLowerCase();
    }
    if (all) return true;
  }
  // External indices: their tables' index over the copied columns, whose names are this table's.
  for (const auto& [name, table] : fExternalIndices) {
    // The index table is asked through its own GetIndexProperties, where the index is a stored
    // one. The segments therefore carry that table's field numbers and must be resolved with its
    // FieldsDescriptor, not with fFields.
    TzvIndexDups dups{};
    bool filtered = false;
    int32_t count = 0;
    TzvSqlIndexSegmentInfoArray segments;
    TzvString constraint;
    table->GetIndexProperties(name, dups, filtered, count, segments, constraint);
    if (filtered || count < wanted) continue;
    bool all = true;
    for (int32_t p = 0; p < std::min({count, wanted, aStopAt}) && all; ++p)
      all = zvFieldNameLowerCase(aFieldList[static_cast<size_t>(p)]) ==
            table->FieldsDescriptor()->FieldDescriptor(segments[static_cast<size_t>(p)].FieldNo)->NameLowerCase();
    if (all) return true;
  }
  return false;
}

// Works the other way round from HasKeyOn: each key field must occur in the list, in whatever
// order, and the list may hold more. If (a) is unique, then so is (b, a), so a unique key on (a)
// satisfies that list; a key on (a, c) does not.
bool TzvSqlTableProxy::HasUniqueKeyOn(const std::vector<TzvString>& aFieldList, bool aAcceptNulls) {
  TzvMainIndicesDescriptor* indices = ProxyIndices(stpCursor);
  if (indices == nullptr || fFields == nullptr) return false;
  for (int32_t i = 0; i < indices->IndexCount(); ++i) {
    TzvIndexDescriptor* index = indices->IndexDescriptor(i);
    TzvCompKeyDescriptor* key = UnfilteredCompositeKey(index);
    // A key without fields would match every list, since the loop below would find nothing to
    // refuse.
    if (key == nullptr || key->KeyFieldCount() == 0) continue;
    // idNone is always good enough. idNull, where duplicates can arise through NULLs alone, counts
    // when the caller accepts that; an index with any other setting proves nothing about
    // uniqueness.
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

// Looks up a stored index by its constraint name, regardless of case, and returns the index's own
// name. Indices without a constraint name are passed over, so an empty property string finds
// nothing. On failure the caller gets an empty name or an exception, as aAcceptFailure says.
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

// External indices are tried before stored ones. For an external index aIndex stays -1, as it has
// no number among this table's stored indices; a name found in neither place raises
// zvrcIndexNotFound.
void TzvSqlTableProxy::GetIndexProperties(const TzvString& aIndexName, TzvIndexDups& aDups, bool& aFiltered,
                                          int32_t& aIndexFieldCount, TzvSqlIndexSegmentInfoArray& aSegmentInfo,
                                          TzvString& aConstraintName, int32_t& aIndex) {
  aIndex = -1;
  if (TzvSqlTableProxy* external = FindExternalIndex(aIndexName); external != nullptr) {
    int32_t ignored = -1;
    external->GetIndexProperties(aIndexName, aDups, aFiltered, aIndexFieldCount, aSegmentInfo, aConstraintName,
                                 ignored);
    // Segments in this table's field numbers, through the field names.
    for (int32_t p = 0; p < aIndexFieldCount; ++p) {
      // The index table numbers its fields by their place in the column list. If columns c and a
      // were copied, c is field 0 there; when c is field 5 here, FieldNo 0 becomes 5. A name this
      // table does not know gives -1.
      TzvSqlIndexSegmentInfo& info = aSegmentInfo[static_cast<size_t>(p)];
      TzvSqlFieldProxy* field = FieldByName(external->FieldsDescriptor()->FieldDescriptor(info.FieldNo)->Name());
      info.FieldNo = field != nullptr ? field->Index() : -1;
    }
    return;
  }
  const int32_t number = GetIndexIndex(aIndexName);
  if (number < 0) throw EzvSqlTableProxyException(zvrcIndexNotFound);
  // ProxyIndices needs no nil test here: GetIndexIndex returns a number from 0 up just when the
  // indices exist.
  TzvIndexDescriptor* index = ProxyIndices(stpCursor)->IndexDescriptor(number);
  aIndex = index->Number();
  aConstraintName = index->ConstraintName();
  aDups = index->Dups();
  aFiltered = index->KeyDescriptor()->Filter() != nullptr;
  auto* key = dynamic_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
  // For a key that is not composite the field count is 0 and aSegmentInfo is left as the caller
  // passed it, so callers must go by the count and not by the array's size.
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

// For callers with no use for the stored index number. HasKeyOn calls this form on external index
// tables.
void TzvSqlTableProxy::GetIndexProperties(const TzvString& aIndexName, TzvIndexDups& aDups, bool& aFiltered,
                                          int32_t& aIndexFieldCount, TzvSqlIndexSegmentInfoArray& aSegmentInfo,
                                          TzvString& aConstraintName) {
  int32_t index = -1;
  GetIndexProperties(aIndexName, aDups, aFiltered, aIndexFieldCount, aSegmentInfo, aConstraintName, index);
}

// Returns the first stored index whose leading key fields are the given fields in the given order;
// further key fields do no harm. For fields (a, b) a key on (a, b, c) serves, one on (b, a) does
// not. External indices are not searched, and an empty result means that no index fits.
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
    // The range order is tested on the first key field alone, and a failure there rules the index
    // out before its other fields are compared.
    const bool rangeOrderBroken = aMustSupportRangeIntervals && IsLocalCaseSensitiveText(key->ckdGetKeyField(0));
    bool all = !rangeOrderBroken;
    for (int32_t j = 0; j < wanted && all; ++j) {
      TzvKeyFieldDescriptor* keyField = key->ckdGetKeyField(j);
      // Fields are matched by number, so the proxies in aFieldList must belong to this table. A
      // field that is not text never ignores case: it passes the case-sensitive demand and fails
      // the case-insensitive one.
      all = keyField->FieldNumber() == aFieldList[static_cast<size_t>(j)]->Index() &&
            (!aMustBeCaseInsensitive || IgnoresCase(keyField)) && NullRulePasses(keyField, aMustHaveNulls) &&
            !(aMustBeCaseSensitive && IgnoresCase(keyField));
    }
    if (all) return index->Name();
  }
  return {};
}

// Collects the names of the indices that begin with this field, external ones first, and returns
// how many there are. The external part works by calling the same method on each index table, with
// that table's own copy of the field.
int32_t TzvSqlTableProxy::IndexesOnField(TzvSqlFieldProxy* aField, bool aMustBeCaseInsensitive, bool aMustHaveNulls,
                                         bool aMustSupportRangeIntervals, TzvSqlStringArray& aIndexRefs) {
  aIndexRefs.clear();
  if (aField == nullptr) return 0;
  for (const auto& [name, table] : fExternalIndices) {
    // The copy is found by name because the field has another number in the index table. An index
    // table that did not copy this column cannot help and is skipped.
    TzvSqlFieldProxy* copy = table->FieldByName(aField->FieldName());
    if (copy == nullptr) continue;
    // The inner call clears the array it is given, so it needs one of its own; handed aIndexRefs
    // directly, it would wipe the names found so far.
    TzvSqlStringArray found;
    table->IndexesOnField(copy, aMustBeCaseInsensitive, aMustHaveNulls, aMustSupportRangeIntervals, found);
    aIndexRefs.insert(aIndexRefs.end(), found.begin(), found.end());
  }
  TzvMainIndicesDescriptor* indices = ProxyIndices(stpCursor);
  if (indices == nullptr) return static_cast<int32_t>(aIndexRefs.size());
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
      // A case-insensitive match also needs the same locale on both sides, with a key lacking a
      // locale descriptor counted as locale 0. A field without a locale descriptor therefore
      // accepts a key whose locale is absent or 0, and no other.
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

// Tells whether a stored index needs the column, and describes the first such index in aRefKey,
// which is left alone when the answer is false. An unknown column raises an exception, so that a
// misspelt name is not taken for an unused one.
bool TzvSqlTableProxy::AnyKeyRefersTo(const TzvString& aColumnName, TzvString& aRefKey) {
  TzvSqlFieldProxy* column = FieldByName(aColumnName);
  if (column == nullptr) throw EzvInternalSQLException(u"Unknown column:" + aColumnName);
  TzvMainIndicesDescriptor* indices = ProxyIndices(stpCursor);
  if (indices == nullptr) return false;
  for (int32_t i = 0; i < indices->IndexCount(); ++i) {
    TzvIndexDescriptor* index = indices->IndexDescriptor(i);
    // Cast directly, not through UnfilteredCompositeKey: an index with a filter depends on its key
    // columns just as much as one without.
    auto* key = dynamic_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
    if (key == nullptr) continue;
    // A column at any position of the key: the index could not be kept without it.
    bool uses = false;
    for (int32_t k = 0; k < key->KeyFieldCount() && !uses; ++k)
      uses = key->ckdGetKeyField(k)->FieldNumber() == column->Index();
    if (!uses) continue;
    aRefKey = u"Index: " + index->Name() + u" - Constraint: " + index->ConstraintName();
    return true;
  }
  return false;
}

// Raises if a stored index with idNull duplicates and a constraint name already has exactly these
// columns, compared position by position. Indices without a constraint name do not count, nor do
// filtered ones. Returning normally means that no such index was found.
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

// Takes the larger of two sizes. Key lengths above 32 are first rounded up to a multiple of 4, so
// 33 becomes 36. A 10-byte key with duplicates gives e = 18 and f = 18, hence max(132, 94) = 132.
// The second term wins for very short keys: 2 bytes without duplicates and not a reference key
// give max(68, 70) = 70.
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
  // A reference key and idNone rule duplicates out. With idNull they can arise only if the key can
  // contain NULLs; with the remaining settings they are always reckoned with, which adds 8 bytes
  // to each key in the first term of zvSqlMinBlockSize.
  const bool dupsPossible = dups != TzvIndexDups::idNone && !refKey && (dups != TzvIndexDups::idNull || key->CanContainNulls());
  return zvSqlMinBlockSize(key->KeyLen(), dupsPossible, refKey);
}

// Makes a standalone index whose key holds the dictionary's fields in their order, all ascending
// and with nbTop for NULLs. It is not added to a table here. The caller owns the result and must
// release it with Free().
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
        // Large objects cannot be ordered: the caller chooses whether they are left out of the key
        // or refused. When they are left out, rows that differ just in such a column have equal
        // keys.
        if (aIgnoreComposites) continue;
        throw EzvSqlTableProxyException(
            zvFormat(u"Columns of large object type are not allowed in contexts where ordering is required: %s.",
                     {field->Name()}));
      }
      TzvKeyFieldDescriptor* keyField;
      if (cTexts.Contains(field->FieldType())) {
        // Passing the class info asks Add for a text key field, which the cast relies on; plain
        // Add would give a field without a case setting.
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
    // Until the return the index belongs to this method, so an exception, including the one for
    // large objects above, must free it before going on.
    index->Free();
    throw;
  }
  return index;
}

// ---- index references ----

bool TzvSqlTableProxy::IndexHasReferences(const TzvString& aIndexName, TzvString& aRefTableName) {
  // Walks the dictionaries the database hands out and asks each for the items that refer to this
  // index. An external index has no descriptor here, so its name raises the same exception as an
  // unknown one.
  TzvMainIndicesDescriptor* indices = ProxyIndices(stpCursor);
  const int32_t number = GetIndexIndex(aIndexName);
  if (indices == nullptr || number < 0)
    throw EzvInternalSQLException(zvFormat(u"Index descriptor for index \"%s\" not found", {aIndexName}));
  TzvIndexDescriptor* index = indices->IndexDescriptor(number);
  auto* database = dynamic_cast<TzvSqlAbstractDatabase*>(stpCursor->Database());
  // A cursor whose database is not an SQL database offers no dictionaries to walk, and the index
  // is then reported as having no references.
  if (database == nullptr) return false;
  bool found = false;
  database->sdIterateDictionaries(
      [&](TzvDataDictionary* aDictionary, void*) {
        aDictionary->IterateReferencing(
            [&](TzvDictionaryItem*, void*) {
              // The walk goes on after a hit, so with several referring tables aRefTableName ends
              // up with the last one visited. Without a hit it keeps the caller's value.
              found = true;
              aRefTableName = aDictionary->BaseName();
              return TzvIteratorResult::irContinue;
            },
            nullptr, index, true);
        return TzvIteratorResult::irContinue;
      },
      false, false, nullptr);
  return found;
}

// ---- index creation ----

namespace {

// Shared with the AddIndex that takes column names: fields of these types are left out of its
// keys, and those of cSqlTextTypes get a text key field with a case setting.
constexpr TzvFieldTypes cSqlLargeObjectTypes{TzvFieldType::zvtBlob, TzvFieldType::zvtBlobMemo,
                                             TzvFieldType::zvtBlobGraphic, TzvFieldType::zvtByteArray,
                                             TzvFieldType::zvtBlobWideMemo};
constexpr TzvFieldTypes cSqlTextTypes{TzvFieldType::zvtChar, TzvFieldType::zvtWideChar, TzvFieldType::zvtShortString,
                                      TzvFieldType::zvtNullString, TzvFieldType::zvtWideString};

// Frees a descriptor the proxy made on every path.
struct TzvSqlIndexDescHolder {
  // Freed at the end of the scope even after a successful add, so the pointer must not be kept
  // beyond the holder. A copy of the holder would free the same descriptor twice.
  TzvIndexDescriptor* Index;
  ~TzvSqlIndexDescHolder() {
    if (Index != nullptr) Index->Free();
  }
};

// Raises instead of returning nil, so the callers can use the result without a test.
// ServerDatabaseOf does the same for the cursor's database.
TzvServerTableCursor* ServerCursorOf(TzvSqlAbstractCursor* aCursor) {
  auto* cursor = dynamic_cast<TzvServerTableCursor*>(aCursor);
  if (cursor == nullptr) throw EzvSqlTableProxyException(zvrcCapabilityNotSupported);
  return cursor;
}

TzvServerDatabase* ServerDatabaseOf(TzvServerTableCursor* aCursor) {
  auto* database = dynamic_cast<TzvServerDatabase*>(aCursor->Database());
  if (database == nullptr) throw EzvSqlTableProxyException(zvrcCapabilityNotSupported);
  return database;
}

// Result sets and unnamed tables are the engine's own (no rights apply to them, and no extender watches them): their
// cursor changes them directly. Tables of the database go through its index operations, which check the rights.
bool EngineOwnTable(TzvServerTableCursor* aCursor) {
  return aCursor->IsResultSet || aCursor->IsUnnamed;
}
// Returns a result code, 0 for success, on both routes; turning a code into an exception is left
// to AddAndBuildIndex. DropIndexOn leaves it to DeleteIndex in the same way.
TzvResult AddIndexOn(TzvServerTableCursor* aCursor, TzvIndexDescriptor* aIndex, bool aDefault) {
  if (EngineOwnTable(aCursor)) return aCursor->stcAddIndex(aIndex, aDefault);
  return ServerDatabaseOf(aCursor)->TableAddIndexOn(aCursor, aIndex, aDefault);
}
// With aNumber left at -1 the index goes by its name; DeleteIndex passes an empty name along with
// a number from 0 up when it must go by number.
TzvResult DropIndexOn(TzvServerTableCursor* aCursor, const TzvString& aName, int32_t aNumber = -1) {
  if (EngineOwnTable(aCursor)) return aCursor->stcDropIndex(aName, aNumber);
  return ServerDatabaseOf(aCursor)->TableDropIndexOn(aCursor, aName, aNumber);
}

} // namespace

// Returns the table that holds the index, or nil when the name is not an external one; the table
// stays in the proxy's care. An exact match anywhere in the list wins before case is ignored.
TzvSqlTableProxy* TzvSqlTableProxy::FindExternalIndex(const TzvString& aName) const {
  if (fExternalIndices.empty()) return nullptr;
  // The planner names an index as it was made (a join range sets it once per outer row): no case folding for that.
  for (const auto& [name, table] : fExternalIndices)
    if (name == aName) return table;
  const TzvString lower = zvFieldNameLowerCase(aName);
  for (const auto& [name, table] : fExternalIndices)
    if (zvFieldNameLowerCase(name) == lower) return table;
  return nullptr;
}

bool TzvSqlTableProxy::IndexFitsBlockSize(TzvIndexDescriptor* anIndexDescriptor) {
  TzvDataDictionary* dictionary = stpCursor->Dictionary();
  if (dictionary == nullptr || dictionary->FilesDescriptor() == nullptr ||
      dictionary->FilesDescriptor()->FileCount() == 0)
    throw EzvSqlTableProxyException(zvrcInvalidParameter);
  // The descriptor may be a standalone one that belongs to no dictionary, so it is tied to this
  // table's for the duration of the measurement. The loan must be made before MinBlockSize asks
  // the key for its length.
  const TzvParentLoan loan(anIndexDescriptor, dictionary);
  // The comparison is strict: an index that needs 132 bytes does not fit a usable block of 132.
  // The block size is that of the dictionary's first file.
  return MinBlockSize(anIndexDescriptor) <
         static_cast<uint32_t>(dictionary->FilesDescriptor()->FileDescriptor(0)->UsableBlockSize());
}

// The common last step of the methods that create an index. It returns 0 once the index is in
// place, or the code of a refused add when aRaiseOnAdd is false. The descriptor remains the
// caller's to free.
TzvResult TzvSqlTableProxy::AddAndBuildIndex(TzvIndexDescriptor* aIndexDescriptor, bool aDefault, bool aRaiseOnAdd) {
  TzvServerTableCursor* cursor = ServerCursorOf(stpCursor);
  const TzvString name = aIndexDescriptor->Name();
  // Called for its side effect: it takes away a fill failure left over from an earlier add, so
  // that the same question after this add concerns this add alone.
  zvTakeIndexAddFillFailure();
  TzvResult result = AddIndexOn(cursor, aIndexDescriptor, aDefault);
  if (result != 0) {
    // The add fills the new index with every record's key; a failed fill (the index taken back) is a failed build,
    // which raises whatever the caller asked for a refused add.
    if (aRaiseOnAdd || zvTakeIndexAddFillFailure()) throw EzvSqlTableProxyException(result);
    return result;
  }
  // The cursor was moved to record order by the change; the proxy follows.
  CurIndex = zvSqlUnknownIndexName;
  fExternalIndexTable = nullptr;
  // The number itself is not passed on; the lookup just confirms that the index can be found under
  // the name the caller will use.
  const int32_t number = GetIndexIndex(name);
  // The engine added the index under another name: nothing usable to report.
  if (number < 0) throw EzvSqlTableProxyException(zvSqlRcIndexDoesNotExist);
  // The add filled the new index with every record's key in the same change (or failed and took it back): no
  // rebuild follows.
  return 0;
}

// Creates an index from full column definitions. Every check, from read-only state to key width,
// comes before AddAndBuildIndex, so a refused definition leaves the table as it was. Any failure
// raises an exception.
void TzvSqlTableProxy::AddIndex(const TzvString& aName, const TzvString& aEngine, TzvIndexDups aDups, bool aDefault,
                                const std::vector<TzvIndexFieldDef*>& aColumnList, const TzvString& aIndexProperty) {
  if (FIsReadOnly) throw EzvSqlTableProxyException(zvSqlRcTableReadOnly);
  TzvDataDictionary* dictionary = stpCursor->Dictionary();
  if (!aIndexProperty.empty() && dictionary != nullptr && dictionary->GetConstraintByName(aIndexProperty) != nullptr)
    throw EzvInternalSQLException(zvFormat(u"Constraint name already in use: \"%s\"", {aIndexProperty}));
  // A table has one primary key at most. The Sequential Access Index does not count as one, so a
  // table that still has it as its default passes.
  if (aDefault && HasDefaultIndex())
    throw EzvInternalSQLException(zvFormat(u"Table %s already has a primary key", {FName}));
  TzvSqlIndexDescHolder holder{TzvIndexDescriptor::CreateStandalone(IndexCount(), aName, 0)};
  TzvIndexDescriptor* index = holder.Index;
  if (!aEngine.empty()) index->SetIndexEngine(aEngine);
  index->SetDups(aDups);
  auto* key = static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
  for (TzvIndexFieldDef* def : aColumnList) {
    TzvKeyFieldDescriptor* keyField;
    // The definition itself says which kind of key field it needs, and the class info given to Add
    // must agree with the cast in each case. The default branch covers the kinds that can carry a
    // locale.
    switch (def->DescriptorTypeNeeded()) {
    case TzvSqlKeyFieldDescriptorType::kfdtPlain:
      keyField = key->Add(def->ifdFieldIndex);
      break;
    case TzvSqlKeyFieldDescriptorType::kfdtSimpleText: {
      auto* text = static_cast<TzvTextKeyFieldDescriptor*>(
          key->Add(def->ifdFieldIndex, &TzvTextKeyFieldDescriptor::zvClassInfo));
      text->SetIgnoreCase(def->ifdIgnoreCase);
      keyField = text;
      break;
    }
    default: {
      auto* text = static_cast<TzvExtTextKeyFieldDescriptor*>(
          key->Add(def->ifdFieldIndex, &TzvExtTextKeyFieldDescriptor::zvClassInfo));
      text->SetIgnoreCase(def->ifdIgnoreCase);
      // A locale descriptor is attached when there is something to record: a locale other than 0
      // and 2048, or at least one compare flag. Locale 2048 with no flags adds none; 2048 with
      // ifdIgnoreWidth adds one that carries both.
      if ((def->ifdLocale != 0 && def->ifdLocale != 2048) || def->ifdIgnoreKanaType || def->ifdIgnoreNonSpace ||
          def->ifdIgnoreSymbols || def->ifdIgnoreWidth || def->ifdUseStringSort) {
        TzvLocaleDescriptor* locale = text->AddLocaleDescriptor();
        locale->SetLocale(def->ifdLocale);
        locale->SetIgnoreKanaType(def->ifdIgnoreKanaType);
        locale->SetIgnoreNonSpace(def->ifdIgnoreNonSpace);
        locale->SetIgnoreSymbols(def->ifdIgnoreSymbols);
        locale->SetIgnoreWidth(def->ifdIgnoreWidth);
        locale->SetUseStringSort(def->ifdUseStringSort);
      }
      keyField = text;
      break;
    }
    }
    keyField->SetAscend(!def->ifdDescending);
    keyField->SetNullBehaviour(def->ifdNullBehaviour);
  }
  if (!aIndexProperty.empty()) index->SetConstraintName(aIndexProperty);
  if (!IndexFitsBlockSize(index))
    throw EzvSqlProxyException(zvFormat(u"Failed to add index \"%s\" to table \"%s\". The key definition is too wide "
                                        u"to fit in the current table page size",
                                        {aName, FName}));
  AddAndBuildIndex(index, aDefault, true);
}

// Creates an index from column names, as used for the index tables of external indices. Unlike the
// form above it replaces a stored index of the same name, and an index too wide for the block is
// skipped without an error.
void TzvSqlTableProxy::AddIndex(const TzvString& aName, const TzvString& aEngine,
                                const std::vector<TzvString>& aColumnList, TzvIndexDups aDups, bool aDefault,
                                bool aCaseInsensitive) {
  if (aDefault && HasDefaultIndex())
    throw EzvInternalSQLException(zvFormat(u"Table %s already has a primary key", {FName}));
  // The old index must go first, because the new one takes over its name. This also comes before
  // IndexCount() is read for the new descriptor, so the number reflects the table without it.
  if (GetIndexIndex(aName) >= 0) DeleteIndex(aName);
  TzvSqlIndexDescHolder holder{TzvIndexDescriptor::CreateStandalone(IndexCount(), aName, 0)};
  TzvIndexDescriptor* index = holder.Index;
  if (!aEngine.empty()) index->SetIndexEngine(aEngine);
  index->SetDups(aDups);
  auto* key = static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
  for (const TzvString& column : aColumnList) {
    TzvSqlFieldProxy* field = FieldByName(column);
    if (field == nullptr) throw EzvInternalSQLException(u"Error in AddIndex list. Unknown column:" + column);
    const TzvFieldType type = field->Descriptor()->FieldType();
    if (cSqlLargeObjectTypes.Contains(type)) continue;
    if (cSqlTextTypes.Contains(type))
      static_cast<TzvTextKeyFieldDescriptor*>(key->Add(field->Index(), &TzvTextKeyFieldDescriptor::zvClassInfo))
          ->SetIgnoreCase(aCaseInsensitive);
    else
      key->Add(field->Index());
  }
  if (!IndexFitsBlockSize(index)) return;
  // With aRaiseOnAdd false a refused add is passed over quietly, while a failed fill still raises
  // inside AddAndBuildIndex.
  AddAndBuildIndex(index, false, false);
}

// Returns false, with nothing changed, when the index is too wide. An index already present under
// the name is selected as it is, without comparing its definition, so a name must stand for one
// definition. The descriptor is not freed here.
bool TzvSqlTableProxy::AddAndSetIndex(TzvIndexDescriptor* aIndexDescriptor) {
  if (!IndexFitsBlockSize(aIndexDescriptor)) return false;
  if (IndexExists(aIndexDescriptor->Name())) {
    SetIndex(aIndexDescriptor->Name());
    return true;
  }
  AddAndBuildIndex(aIndexDescriptor, true, true);
  // AddAndBuildIndex has just reset the current index, so the new one must be selected afterwards,
  // not before.
  SetIndex(aIndexDescriptor->Name());
  return true;
}

void TzvSqlTableProxy::DeleteIndex(const TzvString& aIndexName) {
  TzvServerTableCursor* cursor = ServerCursorOf(stpCursor);
  // The keys of SQL constraints carry reserved ("$SQL$...") names, which the database's name check refuses: they go
  // by their number.
  const int32_t number = !aIndexName.empty() && aIndexName.front() == u'$' ? GetIndexIndex(aIndexName) : -1;
  // A name that begins with $ but is not found among the stored indices gives -1 and is then tried
  // by name, so the engine's own error code comes back.
  const TzvResult result = number >= 0 ? DropIndexOn(cursor, TzvString(), number) : DropIndexOn(cursor, aIndexName);
  if (result != 0) throw EzvSqlTableProxyException(result);
  // As after an add, the proxy forgets its current index; callers that need an order must call
  // SetIndex again. On failure the exception comes first and the state stays as it was.
  CurIndex = zvSqlUnknownIndexName;
  fExternalIndexTable = nullptr;
}

// Builds an index outside the table: a temporary table with copies of the columns and each row's
// record id, indexed on the columns. It returns false, without making anything, when a key already
// serves or the list is too long; an existing name or an unknown column raises.
bool TzvSqlTableProxy::AddExternalIndex(const TzvString& aName, const std::vector<TzvString>& aColumnList,
                                        bool aDeferFill) {
  if (IndexExists(aName))
    throw EzvInternalSQLException(zvFormat(u"An index named %s already exists on this table", {aName}));
  // Two leading columns in common are enough: for (a, b, c) a key on (a, b, d) already makes a
  // further index unnecessary.
  if (HasKeyOn(aColumnList, 2)) return false;
  // When the first column alone is unique, NULLs aside, each value leads to one row at most, and
  // an index with more columns could hardly narrow that down.
  if (!aColumnList.empty() && HasUniqueKeyOn({aColumnList.front()}, true)) return false;
  if (aColumnList.size() >= 4) return false;
  TzvSqlFieldDefList definitions;
  for (const TzvString& column : aColumnList) {
    TzvSqlFieldProxy* field = FieldByName(column);
    if (field == nullptr) throw EzvInternalSQLException(u"Unknown column:" + column);
    TzvFieldDescriptor* descriptor = field->Descriptor();
    const bool autoInc = descriptor->FieldType() == TzvFieldType::zvtAutoInc;
    // Definitions are added in the order of aColumnList. FillIndexTable relies on this: it copies
    // column i into field i of the index table.
    definitions.AddField(descriptor->Name(), TzvString(), descriptor->FieldType(), descriptor->Units(),
                         descriptor->DecPl(), autoInc ? 1 : 0, autoInc ? 1 : 0, false, TzvSqlDefaultType::dtNull,
                         TzvVariant(), false, field->GetLocaleDesc(), nullptr, nullptr);
  }
  // The record id must stay the last field. FillIndexTable writes it at FieldCount() - 1, and
  // FillExternalIndex takes all the fields before it for copied columns.
  definitions.AddField(u"$$REC#", TzvString(), TzvFieldType::zvtInt64, 0, 0, 0, 0, false, TzvSqlDefaultType::dtNull,
                       TzvVariant(), false, nullptr, nullptr, nullptr);
  TzvSqlTableProxy* table = FDataBase->CreateTemporaryTableWithoutIndex(this, definitions);
  try {
    // Deferred, the index is defined on the empty table, so that planning sees its properties, and its rows come
    // with the first use.
    if (!aDeferFill) FillIndexTable(table, aColumnList);
    table->AddIndex(aName, TzvString(), aColumnList, TzvIndexDups::idAll, false, false);
    table->SetIndex(aName);
    fExternalIndices.emplace_back(aName, table);
  } catch (...) {
    // The table is detached from its owner before it is freed, the same order as in
    // FillExternalIndex and RemoveExternalIndices.
    table->SetOwner(nullptr);
    table->Free();
    throw;
  }
  // Entered after the table is safely in fExternalIndices. FillExternalIndex looks here to see
  // whether the rows are still owed.
  if (aDeferFill) fUnfilledExternalIndices.push_back(table);
  return true;
}

// Copies the listed columns and the record id of each row of this table into aTable, by one of two
// routes that give the same rows. Field i of aTable must match aColumnList[i], and its last field
// must take the id.
void TzvSqlTableProxy::FillIndexTable(TzvSqlTableProxy* aTable, const std::vector<TzvString>& aColumnList) {
  const int32_t idField = aTable->FieldCount() - 1;
  TzvSqlRecordCopier copier(false, false);
  for (size_t i = 0; i < aColumnList.size(); ++i) {
    TzvSqlFieldProxy* field = FieldByName(aColumnList[i]);
    if (field == nullptr) throw EzvInternalSQLException(u"Unknown column:" + aColumnList[i]);
    copier.Add(field, aTable->FieldNC(static_cast<int32_t>(i)));
  }
  // The level is opened before the batch, and at the end the batch is finished before the level is
  // committed, so that rows still waiting in the batch belong to the level.
  TzvSqlTemporaryLevel level(FDataBase);
  TzvSqlBatchPostScope batch(aTable);
  // Where every column is a byte copy and the rows go to the batch stream, each index row is built once from the
  // source record's bytes: a blank row (every field NULL, as Insert leaves it), then the columns that are not NULL
  // and the record's id, and the length and row go to the stream in one write. The rows are byte for byte those of
  // Insert, the copier and Post.
  std::vector<TzvSqlBlitFieldCopier::TPlace> places;
  // Asked after the batch scope has been set up on aTable, since the direct route writes to the
  // batch stream itself. Without batch mode or a stream, rows take the slower route through Post.
  bool direct = aTable->BatchPostMode && aTable->BatchPostStream != nullptr;
  for (TzvSqlAbstractFieldCopier* fieldCopier : copier.FieldCopiers()) {
    if (!direct) break;
    // The exact type is compared, not a base class: a further subclass could copy in a way that
    // its Place() does not describe. One column that is not a plain byte copy sends the whole fill
    // down the slower route.
    const std::type_info& type = typeid(*fieldCopier);
    if (type != typeid(TzvSqlBlitFieldCopier) && type != typeid(TzvSqlNarrowBlitFieldCopier))
      direct = false;
    else
      places.push_back(static_cast<TzvSqlBlitFieldCopier*>(fieldCopier)->Place());
  }
  if (direct) {
    const int32_t length = aTable->FRecordLen;
    // The NULL bitmap begins where the logical record ends, so this length serves as the bitmap's
    // offset in the record.
    const int32_t bitmap = aTable->FieldsDescriptor()->LogicalRecordLength();
    TzvSqlFieldProxy* id = aTable->FieldNC(idField);
    const int32_t idOffset = id->FieldBufferOffset();
    // A set bit means NULL, so clearing it marks the field as having a value. Field 10 lies in
    // byte 1 (10 >> 3) at bit 2 (10 & 7), giving the mask 4.
    const auto clearBit = [](uint8_t* aBitmap, int32_t aField) {
      aBitmap[aField >> 3] = static_cast<uint8_t>(aBitmap[aField >> 3] & ~(1u << (aField & 7)));
    };
    // The row as Post writes it to the stream: its length, then the record.
    std::vector<uint8_t> blank(static_cast<size_t>(length) + 4);
    // Insert is called once to obtain an empty record. Its buffer is copied as the template, and
    // this record is not posted on this route.
    aTable->Insert();
    std::memcpy(blank.data() + 4, aTable->RecordBuffer(), static_cast<size_t>(length));
    std::memcpy(blank.data(), &length, 4);
    std::vector<uint8_t> row(blank);
    uint8_t* const target = row.data() + 4;
    Iterate(
        [&](void*) {
          const uint8_t* source = RecordBuffer();
          // The whole template is copied anew for each row. Otherwise a column that is NULL in
          // this row would keep the value and the cleared NULL bit of the row before it.
          std::memcpy(row.data(), blank.data(), static_cast<size_t>(length) + 4);
          for (const TzvSqlBlitFieldCopier::TPlace& place : places) {
            // A column that is NULL in the source is skipped, which leaves the template's NULL bit
            // and blank bytes in place.
            if ((source[place.SourceBitmap + (place.SourceField >> 3)] >> (place.SourceField & 7)) & 1u) continue;
            clearBit(target + place.TargetBitmap, place.TargetField);
            std::memcpy(target + place.TargetOffset, source + place.SourceOffset, static_cast<size_t>(place.Size));
          }
          const int64_t recordId = static_cast<int64_t>(GetCurrentRecordID());
          clearBit(target + bitmap, idField);
          std::memcpy(target + idOffset, &recordId, sizeof(recordId));
          // A full batch is sent before the next row is written, so no more than
          // zvSqlBatchPostRecords rows wait at a time; the last, partly filled batch is left to
          // batch.Finish(). The deadline is checked once per batch here, not once per row.
          if (aTable->BatchPostCount > zvSqlBatchPostRecords - 1) {
            aTable->SendBatch();
            zvCheckRemainingTime();
          }
          aTable->BatchPostStream->Write(row.data(), length + 4);
          ++aTable->BatchPostCount;
          return true;
        },
        nullptr, false, false);
  } else {
    // The general route: the copier handles whatever conversions the columns need, and the id is
    // set after it and before Post, which completes the row.
    Iterate(
        [&](void*) {
          aTable->Insert();
          copier.Execute();
          const int64_t recordId = static_cast<int64_t>(GetCurrentRecordID());
          aTable->FieldsDescriptor()->SetRecordField(idField, aTable->RecordBuffer(), &recordId);
          aTable->Post(false);
          return true;
        },
        nullptr, false, false);
  }
  batch.Finish();
  level.Commit();
}

// Supplies the rows of an index that AddExternalIndex deferred. True means that it was filled by
// this call; an unknown name, a stored index and an index already filled all give false. On
// failure the index is gone and the exception goes on to the caller.
bool TzvSqlTableProxy::FillExternalIndex(const TzvString& aName) {
  if (fUnfilledExternalIndices.empty()) return false;
  TzvSqlTableProxy* table = FindExternalIndex(aName);
  const auto unfilled = std::find(fUnfilledExternalIndices.begin(), fUnfilledExternalIndices.end(), table);
  if (table == nullptr || unfilled == fUnfilledExternalIndices.end()) return false;
  // Filled once: a failure below takes the index away.
  fUnfilledExternalIndices.erase(unfilled);
  // Takes the name as it was registered, since aName may differ in case. It is a copy of its own,
  // so it does not depend on the list entry, which the failure branch erases.
  const TzvString name = FindExternalIndexName(table);
  // The copied columns are the index table's fields before "$$REC#", under this table's column names.
  std::vector<TzvString> columns;
  for (int32_t i = 0; i < table->FieldCount() - 1; ++i) columns.push_back(table->FieldNC(i)->Name());
  // Rows go in without the index (the batch insert then appends block by block), and the index is built over them
  // at once. A failure takes the index away altogether: a later use of its name fails rather than reading an index
  // that lacks rows.
  try {
    table->DeleteIndex(name);
    FillIndexTable(table, columns);
    table->AddIndex(name, TzvString(), columns, TzvIndexDups::idAll, false, false);
    // Dropping and adding the index have each reset the index table's current index, so it is
    // selected again, as AddExternalIndex did.
    table->SetIndex(name);
    return true;
  } catch (...) {
    // The table must vanish from every place that points to it before it is freed: the index list
    // here, the current external table next. The list of unfilled tables was already cleared of it
    // above.
    std::erase_if(fExternalIndices, [table](const auto& aEntry) { return aEntry.second == table; });
    if (fExternalIndexTable == table) fExternalIndexTable = nullptr;
    table->SetOwner(nullptr);
    table->Free();
    throw;
  }
}

// The reverse of FindExternalIndex: it compares table pointers and gives an empty name for a table
// that is not registered here.
TzvString TzvSqlTableProxy::FindExternalIndexName(const TzvSqlTableProxy* aTable) const {
  for (const auto& [name, table] : fExternalIndices)
    if (table == aTable) return name;
  return {};
}

void TzvSqlTableProxy::RemoveExternalIndices() {
  std::vector<std::pair<TzvString, TzvSqlTableProxy*>> tables;
  // The list is emptied before the first table is freed, along with the other two members that
  // point to the tables, so the proxy never holds a pointer to a freed one. A second call finds
  // nothing to do.
  tables.swap(fExternalIndices);
  fUnfilledExternalIndices.clear();
  fExternalIndexTable = nullptr;
  for (auto& entry : tables) {
    entry.second->SetOwner(nullptr);
    entry.second->Free();
  }
}

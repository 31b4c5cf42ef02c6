/*
 * Keeps lines of text, with an optional object beside each, in one vector, either in the caller's
 * order or sorted. CompareStrings decides the order and equality of lines, so Find, the sorts and
 * the name lookups all follow the comparer and case setting in force. Adding goes through
 * AddObject, which picks the place and applies the duplicates rule, then InsertItem. Changes are
 * bracketed by Changing and Changed, which stay silent while fUpdateCount is above zero;
 * BeginUpdate and EndUpdate then notify once for the whole batch. The text and comma text forms
 * are parsed back into lines through Add.
 */
#include "zvllStringList.h"

#include <utility>

#include "zvllList.h"

namespace {

const char16_t* const cDuplicateString = u"String list does not allow duplicates";
const char16_t* const cSortedListError = u"Operation not allowed on sorted list";

// A line needs quotes in comma text when it is empty or holds a blank or control character, a comma or a quote.
bool NeedsQuotes(const TzvString& s) {
  if (s.empty()) return true;
  for (char16_t c : s)
    if (c <= u' ' || c == u',' || c == u'"') return true;
  return false;
}

} // namespace

int32_t zvCompareStrOrdinal(const TzvString& aS1, const TzvString& aS2) noexcept {
  // compare promises only the sign of its result, so it is reduced to -1, 0 or 1.
  const int r = aS1.compare(aS2);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int32_t zvCompareTextOrdinal(const TzvString& aS1, const TzvString& aS2) noexcept {
  return zvCompareTextAscii(aS1, aS2);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvStringList

TzvStringList::~TzvStringList() {
  // The handlers are dropped first, so nothing is notified about a list that is being destroyed.
  OnChange = nullptr;
  OnChanging = nullptr;
  if (fOwnsObjects) {
    std::vector<TzvStringItem> items;
    // The entries leave the list before their objects are freed, so an object that looks at the
    // list while it is freed finds it empty.
    items.swap(fItems);
    for (auto& item : items)
      if (item.fObject != nullptr) item.fObject->Free();
  }
}

void TzvStringList::Error(const char16_t* aMessage) {
  throw EStringListError(TzvString(aMessage));
}

void TzvStringList::IndexError(int32_t aIndex) {
  throw EStringListError(zvFormat(u"List index out of bounds (%d)", {aIndex}));
}

void TzvStringList::CheckIndex(int32_t aIndex) const {
  // The unsigned cast turns a negative index into a huge value, so one comparison refuses both
  // ends: -1 becomes 4294967295.
  if (static_cast<uint32_t>(aIndex) >= static_cast<uint32_t>(fItems.size())) IndexError(aIndex);
}

const TzvString& TzvStringList::Get(int32_t aIndex) const {
  CheckIndex(aIndex);
  return fItems[aIndex].fString;
}

void TzvStringList::Put(int32_t aIndex, const TzvString& aS) {
  // Replacing a line in place could break the order that Find's binary search depends on.
  if (fSorted) Error(cSortedListError);
  CheckIndex(aIndex);
  Changing();
  fItems[aIndex].fString = aS;
  Changed();
}

TzvObject* TzvStringList::Objects(int32_t aIndex) const {
  CheckIndex(aIndex);
  return fItems[aIndex].fObject;
}

void TzvStringList::PutObject(int32_t aIndex, TzvObject* aObject) {
  CheckIndex(aIndex);
  Changing();
  fItems[aIndex].fObject = aObject;
  Changed();
}

// Returns the index where the line now stands. Unsorted lists append without looking at
// duplicates; sorted lists insert at the index Find gives, so an accepted duplicate goes in front
// of its equals.
int32_t TzvStringList::AddObject(const TzvString& aS, TzvObject* aObject) {
  int32_t index;
  if (!fSorted) {
    index = Count();
  } else if (Find(aS, index)) {
    switch (fDuplicates) {
    case TzvDuplicates::dupIgnore:
      // The entry already there stays as it is, its object included; the index is that of the
      // first equal line.
      return index;
    case TzvDuplicates::dupError:
      // Error throws, so control does not run on into the accepting case.
      Error(cDuplicateString);
    case TzvDuplicates::dupAccept:
      break;
    }
  }
  InsertItem(index, aS, aObject);
  return index;
}

void TzvStringList::InsertObject(int32_t aIndex, const TzvString& aS, TzvObject* aObject) {
  if (fSorted) Error(cSortedListError);
  // An index equal to Count is allowed and appends.
  if (aIndex < 0 || aIndex > Count()) IndexError(aIndex);
  InsertItem(aIndex, aS, aObject);
}

void TzvStringList::InsertItem(int32_t aIndex, const TzvString& aS, TzvObject* aObject) {
  Changing();
  // The new entry is built as a copy before the vector moves anything, so aS may refer to a line
  // of this same list. The caller must have checked aIndex.
  fItems.insert(fItems.begin() + aIndex, TzvStringItem{aS, aObject});
  Changed();
}

namespace {

// Ends an update bracket however the scope is left.
class TzvUpdateGuard {
public:
  explicit TzvUpdateGuard(TzvStringList& aList) : fList(aList) { fList.BeginUpdate(); }
  ~TzvUpdateGuard() { fList.EndUpdate(); }
  TzvUpdateGuard(const TzvUpdateGuard&) = delete;
  TzvUpdateGuard& operator=(const TzvUpdateGuard&) = delete;

private:
  TzvStringList& fList;
};

} // namespace

void TzvStringList::AddStrings(const TzvStringList& aStrings) {
  TzvUpdateGuard update(*this);
  // Adding a list to itself adds what it held at the start.
  const int32_t count = aStrings.Count();
  for (int32_t i = 0; i < count; ++i)
    AddObject(aStrings.fItems[i].fString, aStrings.fItems[i].fObject);
}

void TzvStringList::Assign(const TzvStringList& aSource) {
  if (&aSource == this) return;
  TzvUpdateGuard update(*this);
  Clear();
  fDuplicates = aSource.fDuplicates;
  fNameValueSeparator = aSource.fNameValueSeparator;
  // The list is empty at this point, so a resort triggered by the new case setting has nothing to
  // order.
  SetCaseSensitive(aSource.fCaseSensitive);
  // Take the entries as they stand. A sorted source is sorted again only when this list's own comparison orders
  // it differently (a fixed-case list, another comparer); otherwise equal lines keep the source's order.
  fSorted = false;
  fItems = aSource.fItems;
  if (aSource.fSorted) {
    bool inOrder = true;
    for (size_t i = 1; i < fItems.size() && inOrder; ++i)
      inOrder = CompareStrings(fItems[i - 1].fString, fItems[i].fString) <= 0;
    // Sort works here only because fSorted was cleared above; QuickSort returns at once on a
    // sorted list.
    if (!inOrder) Sort();
    fSorted = true;
  }
}

void TzvStringList::Clear() {
  // Clearing an empty list notifies nobody.
  if (fItems.empty()) return;
  Changing();
  std::vector<TzvStringItem> items;
  items.swap(fItems);
  if (fOwnsObjects)
    for (auto& item : items)
      if (item.fObject != nullptr) item.fObject->Free();
  Changed();
}

void TzvStringList::Delete(int32_t aIndex) {
  CheckIndex(aIndex);
  Changing();
  TzvObject* object = fItems[aIndex].fObject;
  // The entry is removed before its object is freed, so the freed object is no longer reachable
  // through the list.
  fItems.erase(fItems.begin() + aIndex);
  if (fOwnsObjects && object != nullptr) object->Free();
  Changed();
}

void TzvStringList::Exchange(int32_t aIndex1, int32_t aIndex2) {
  CheckIndex(aIndex1);
  CheckIndex(aIndex2);
  Changing();
  std::swap(fItems[aIndex1], fItems[aIndex2]);
  Changed();
}

void TzvStringList::Move(int32_t aCurIndex, int32_t aNewIndex) {
  if (aCurIndex == aNewIndex) return;
  // Checked before anything is taken out, so a refused move loses no entry.
  if (fSorted) Error(cSortedListError);
  CheckIndex(aCurIndex);
  CheckIndex(aNewIndex);
  Changing();
  TzvStringItem item = std::move(fItems[aCurIndex]);
  fItems.erase(fItems.begin() + aCurIndex);
  // aNewIndex is the final position, counted after the removal: moving 0 to 2 in a, b, c, d leaves
  // b, c, d and then gives b, c, a, d.
  fItems.insert(fItems.begin() + aNewIndex, std::move(item));
  Changed();
}

// Needs the lines to be in CompareStrings order. When nothing matches, aIndex is the place where
// aS belongs, 0 for an empty list. Searching b in a, b, b, c: mid 1 matches and hi drops to 0, mid
// 0 is smaller and lo becomes 1, so the result is index 1, found.
bool TzvStringList::Find(const TzvString& aS, int32_t& aIndex) const {
  // Lower bound: with duplicates the first equal line is found.
  int32_t lo = 0;
  int32_t hi = Count() - 1;
  bool found = false;
  while (lo <= hi) {
    const int32_t mid = lo + ((hi - lo) >> 1);
    const int32_t c = CompareStrings(fItems[mid].fString, aS);
    if (c < 0) {
      lo = mid + 1;
    } else {
      // A match does not stop the search; it goes on to the left for an earlier equal line.
      hi = mid - 1;
      if (c == 0) found = true;
    }
  }
  aIndex = lo;
  return found;
}

int32_t TzvStringList::IndexOf(const TzvString& aS) const {
  if (fSorted) {
    int32_t index;
    return Find(aS, index) ? index : -1;
  }
  const int32_t count = Count();
  for (int32_t i = 0; i < count; ++i)
    if (CompareStrings(fItems[i].fString, aS) == 0) return i;
  return -1;
}

// Scans from the start even when the list is sorted, because the order covers whole lines and not
// names. The name ends at the first separator, and lines without one are passed over.
int32_t TzvStringList::IndexOfName(const TzvString& aName) const {
  const int32_t count = Count();
  for (int32_t i = 0; i < count; ++i) {
    const TzvString& s = fItems[i].fString;
    const size_t p = s.find(fNameValueSeparator);
    if (p != TzvString::npos && CompareStrings(s.substr(0, p), aName) == 0) return i;
  }
  return -1;
}

int32_t TzvStringList::IndexOfObject(const TzvObject* aObject) const {
  const int32_t count = Count();
  for (int32_t i = 0; i < count; ++i)
    if (fItems[i].fObject == aObject) return i;
  return -1;
}

void TzvStringList::QuickSort(const std::function<int32_t(int32_t, int32_t)>& aCompare) {
  // A sorted list is left alone, so CustomSort cannot disturb its order; Resort has to clear the
  // flag before it sorts.
  if (fSorted || Count() < 2) return;
  Changing();
  // The comparison receives current indexes, not lines, and whole entries are swapped so that
  // objects travel with their lines.
  zvQuickSortRange(0, Count() - 1, aCompare, [this](int32_t i, int32_t j) { std::swap(fItems[i], fItems[j]); });
  Changed();
}

void TzvStringList::Sort() {
  QuickSort([this](int32_t i, int32_t j) { return CompareStrings(fItems[i].fString, fItems[j].fString); });
}

void TzvStringList::CustomSort(TzvStringListSortCompare aCompare) {
  QuickSort([this, aCompare](int32_t i, int32_t j) { return aCompare(this, i, j); });
}

void TzvStringList::SetSorted(bool aValue) {
  if (fSorted == aValue) return;
  // The sort must come before the flag is set, or QuickSort would do nothing.
  if (aValue) Sort();
  fSorted = aValue;
}

void TzvStringList::Resort() {
  if (!fSorted) return;
  fSorted = false;
  Sort();
  fSorted = true;
}

void TzvStringList::SetCaseSensitive(bool aValue) {
  if (fCaseSensitive == aValue) return;
  fCaseSensitive = aValue;
  Resort();
}

void TzvStringList::SetComparer(TzvStringListComparer aComparer) {
  // The order may differ under the new comparer, so a sorted list is sorted again to keep Find
  // valid.
  fComparer = std::move(aComparer);
  Resort();
}

int32_t TzvStringList::CompareStrings(const TzvString& aS1, const TzvString& aS2) const {
  if (fComparer) return fComparer(aS1, aS2, fCaseSensitive);
  return fCaseSensitive ? zvCompareStrOrdinal(aS1, aS2) : zvCompareTextOrdinal(aS1, aS2);
}

TzvString TzvStringList::Names(int32_t aIndex) const {
  const TzvString& s = Get(aIndex);
  const size_t p = s.find(fNameValueSeparator);
  return p == TzvString::npos ? TzvString() : s.substr(0, p);
}

TzvString TzvStringList::ValueFromIndex(int32_t aIndex) const {
  const TzvString& s = Get(aIndex);
  const size_t p = s.find(fNameValueSeparator);
  // Only the first separator splits the line: with '=' as separator, a=b=c gives the value b=c.
  return p == TzvString::npos ? TzvString() : s.substr(p + 1);
}

TzvString TzvStringList::Values(const TzvString& aName) const {
  const int32_t index = IndexOfName(aName);
  return index >= 0 ? ValueFromIndex(index) : TzvString();
}

void TzvStringList::SetValues(const TzvString& aName, const TzvString& aValue) {
  const int32_t index = IndexOfName(aName);
  // An empty value removes the line instead of storing a name with nothing after the separator.
  if (aValue.empty()) {
    if (index >= 0) Delete(index);
    return;
  }
  TzvString line = aName;
  line += fNameValueSeparator;
  line += aValue;
  if (index < 0) {
    AddObject(line, nullptr);
  } else if (fSorted) {
    // A sorted list keeps its order: the new line goes to its own place, with the old line's object. The
    // duplicates rule is applied before the old line is taken out, so a refusal loses nothing.
    int32_t at;
    if (fDuplicates != TzvDuplicates::dupAccept && Find(line, at)) {
      // The match may be the old line itself, equal under the current comparison; it then stays
      // unchanged, even if only its letter case would differ.
      if (CompareStrings(fItems[index].fString, line) == 0) return;
      if (fDuplicates == TzvDuplicates::dupError) Error(cDuplicateString);
      // Under dupIgnore another line equal to the new one already exists, so that one remains and
      // the old line goes.
      Delete(index);
      return;
    }
    TzvObject* object = fItems[index].fObject;
    TzvUpdateGuard update(*this);
    Changing();
    // Erased directly and not through Delete, which would free an owned object that the new line
    // is about to take over.
    fItems.erase(fItems.begin() + index);
    Changed();
    AddObject(line, object);
  } else {
    Put(index, line);
  }
}

TzvString TzvStringList::Text() const {
  size_t size = 0;
  for (const auto& item : fItems)
    size += item.fString.size() + 2;
  TzvString result;
  result.reserve(size);
  for (const auto& item : fItems) {
    result += item.fString;
    result += u"\r\n";
  }
  return result;
}

// CR, LF and CR LF each end a line, and a break at the very end adds no further line: a LF LF b CR
// gives a, an empty line and b.
void TzvStringList::SetText(const TzvString& aText) {
  TzvUpdateGuard update(*this);
  Clear();
  const size_t n = aText.size();
  size_t p = 0;
  while (p < n) {
    const size_t start = p;
    while (p < n && aText[p] != u'\r' && aText[p] != u'\n')
      ++p;
    Add(aText.substr(start, p - start));
    if (p < n && aText[p] == u'\r') ++p;
    if (p < n && aText[p] == u'\n') ++p;
  }
}

TzvString TzvStringList::CommaText() const {
  const int32_t count = Count();
  // A single empty line is written as a pair of quotes, since an empty result would read back as
  // an empty list.
  if (count == 1 && fItems[0].fString.empty()) return u"\"\"";
  TzvString result;
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0) result += u',';
    const TzvString& s = fItems[i].fString;
    // Among several lines an empty one is written as nothing between its commas: "a b", an empty
    // line and c become "a b",,c.
    if (!s.empty() && NeedsQuotes(s)) {
      result += u'"';
      for (char16_t c : s) {
        if (c == u'"') result += u'"';
        result += c;
      }
      result += u'"';
    } else {
      result += s;
    }
  }
  return result;
}

// Blanks separate lines as commas do, unless quoted. For example a "b ""c""", gives three lines:
// a, then b "c", then an empty one for the trailing comma.
void TzvStringList::SetCommaText(const TzvString& aText) {
  TzvUpdateGuard update(*this);
  Clear();
  const size_t n = aText.size();
  size_t p = 0;
  auto skipBlanks = [&] {
    while (p < n && aText[p] != 0 && aText[p] <= u' ')
      ++p;
  };
  skipBlanks();
  while (p < n) {
    TzvString s;
    if (aText[p] == u'"') {
      // Quoted part: a doubled quote stands for one; an unterminated part runs to the end.
      ++p;
      while (p < n) {
        if (aText[p] == u'"') {
          if (p + 1 < n && aText[p + 1] == u'"') {
            s += u'"';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        s += aText[p++];
      }
    } else {
      const size_t start = p;
      while (p < n && aText[p] > u' ' && aText[p] != u',')
        ++p;
      s = aText.substr(start, p - start);
    }
    Add(s);
    skipBlanks();
    if (p < n && aText[p] == u',') {
      // A trailing comma stands for one more, empty, line.
      if (p + 1 == n) Add(TzvString());
      ++p;
      skipBlanks();
    } else if (p < n && aText[p] <= u' ') {
      // A control character that is not a blank (NUL) separates nothing: skip it.
      ++p;
    }
  }
}

void TzvStringList::BeginUpdate() {
  // Brackets nest, and only the outermost one calls OnChanging. The count is raised first, so
  // changes made inside the handler are not announced.
  if (fUpdateCount++ == 0 && OnChanging) OnChanging(this);
}

void TzvStringList::EndUpdate() {
  // An EndUpdate without a matching BeginUpdate is ignored, so the count never goes below zero
  // here.
  if (fUpdateCount <= 0) return;
  if (--fUpdateCount == 0 && OnChange) OnChange(this);
}

void TzvStringList::Changing() {
  if (fUpdateCount == 0 && OnChanging) OnChanging(this);
}

void TzvStringList::Changed() {
  if (fUpdateCount == 0 && OnChange) OnChange(this);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvFastStringList

void TzvFastStringList::Clear(bool aFreeObjects) {
  // When the list owns its objects, the plain Clear below frees them, so freeing them here as well
  // would free them twice.
  if (aFreeObjects && !fOwnsObjects) {
    for (auto& item : fItems) {
      TzvObject* object = item.fObject;
      // The pointer is cleared before Free, so the entry does not refer to an object that is being
      // freed.
      item.fObject = nullptr;
      if (object != nullptr) object->Free();
    }
  }
  Clear();
}

int32_t TzvFastStringList::CompareStrings(const TzvString& aS1, const TzvString& aS2) const {
  // Looks only at the case setting and does not consult fComparer.
  return fCaseSensitive ? zvCompareStrOrdinal(aS1, aS2) : zvCompareTextOrdinal(aS1, aS2);
}

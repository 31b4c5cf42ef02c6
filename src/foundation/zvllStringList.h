// String lists: lines of UTF-16 text, each with an object pointer, kept in order of entry or sorted, with
// name=value access, text with line breaks and comma text, update brackets and change events. Comparison is
// ordinal (UTF-16 code units as unsigned numbers; without case sensitivity the letters a..z count as A..Z) unless
// the list is given a comparer. TzvFastStringList and its CS/IC forms are sorted lists with fixed ordinal rules.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "zvllSysUtils.h"
#include "zvllTypes.h"

// Errors of the string lists: "List index out of bounds (%d)", "String list does not allow duplicates",
// "Operation not allowed on sorted list".
ZV_DECLARE_EXCEPTION(EStringListError, Exception);

// What a sorted list does when a string equal to a present one is added.
enum class TzvDuplicates { dupIgnore, dupAccept, dupError };

class TzvStringList;

// Orders two strings: negative, 0 or positive. aCaseSensitive is the list's setting.
using TzvStringListComparer = std::function<int32_t(const TzvString& aS1, const TzvString& aS2, bool aCaseSensitive)>;
// Compares the entries at two positions of a list, for CustomSort.
using TzvStringListSortCompare = int32_t (*)(TzvStringList* aList, int32_t aIndex1, int32_t aIndex2);
using TzvStringListNotify = std::function<void(TzvStringList* aSender)>;

// Ordinal comparisons: UTF-16 code units as unsigned numbers; the case-insensitive one folds only a..z to A..Z.
int32_t zvCompareStrOrdinal(const TzvString& aS1, const TzvString& aS2) noexcept;
int32_t zvCompareTextOrdinal(const TzvString& aS1, const TzvString& aS2) noexcept;

class TzvStringList : public TzvObject {
public:
  TzvStringList() = default;
  // With aOwnsObjects the list frees the objects of entries it deletes or clears, and on destruction.
  explicit TzvStringList(bool aOwnsObjects) : fOwnsObjects(aOwnsObjects) {}
  TzvStringList(const TzvStringList&) = delete;
  TzvStringList& operator=(const TzvStringList&) = delete;
  ~TzvStringList() override;

  int32_t Count() const { return static_cast<int32_t>(fItems.size()); }
  // Line at aIndex ("List index out of bounds (%d)" outside 0 .. Count - 1).
  const TzvString& Get(int32_t aIndex) const;
  const TzvString& Strings(int32_t aIndex) const { return Get(aIndex); }
  // Replaces a line; not allowed on a sorted list.
  virtual void Put(int32_t aIndex, const TzvString& aS);
  TzvObject* Objects(int32_t aIndex) const;
  TzvObject* GetObject(int32_t aIndex) const { return Objects(aIndex); }
  // Replaces an entry's object; the old one is not freed.
  void PutObject(int32_t aIndex, TzvObject* aObject);

  // Appends (unsorted) or inserts in order (sorted, following Duplicates); returns the entry's index.
  int32_t Add(const TzvString& aS) { return AddObject(aS, nullptr); }
  virtual int32_t AddObject(const TzvString& aS, TzvObject* aObject);
  // aIndex from 0 to Count; not allowed on a sorted list.
  void Insert(int32_t aIndex, const TzvString& aS) { InsertObject(aIndex, aS, nullptr); }
  virtual void InsertObject(int32_t aIndex, const TzvString& aS, TzvObject* aObject);
  // Adds every line of aStrings with its object inside one update bracket.
  void AddStrings(const TzvStringList& aStrings);
  // Makes this list a copy of aSource: lines, objects, Sorted, Duplicates, CaseSensitive and the name=value
  // separator. The objects are shared, not copied.
  virtual void Assign(const TzvStringList& aSource);
  virtual void Clear();
  virtual void Delete(int32_t aIndex);
  void Exchange(int32_t aIndex1, int32_t aIndex2);
  // Moves an entry with its object; not allowed on a sorted list.
  void Move(int32_t aCurIndex, int32_t aNewIndex);

  // Binary search of a sorted list: true with the index of the first equal line, or false with the insertion
  // point.
  virtual bool Find(const TzvString& aS, int32_t& aIndex) const;
  // First equal line (binary search when sorted), -1 when absent.
  virtual int32_t IndexOf(const TzvString& aS) const;
  // First line whose name (the part before the separator) equals aName, -1 when absent.
  int32_t IndexOfName(const TzvString& aName) const;
  int32_t IndexOfObject(const TzvObject* aObject) const;

  // Sorts an unsorted list (a sorted one already is).
  virtual void Sort();
  void CustomSort(TzvStringListSortCompare aCompare);

  bool Sorted() const { return fSorted; }
  // Switching on sorts the list.
  void SetSorted(bool aValue);
  TzvDuplicates Duplicates() const { return fDuplicates; }
  void SetDuplicates(TzvDuplicates aValue) { fDuplicates = aValue; }
  bool CaseSensitive() const { return fCaseSensitive; }
  // A sorted list is sorted again under the new rule.
  virtual void SetCaseSensitive(bool aValue);
  bool OwnsObjects() const { return fOwnsObjects; }
  void SetOwnsObjects(bool aValue) { fOwnsObjects = aValue; }
  // Replaces the ordinal comparison (nil: ordinal again); a sorted list is sorted again.
  void SetComparer(TzvStringListComparer aComparer);

  // Name=value access.
  char16_t NameValueSeparator() const { return fNameValueSeparator; }
  void SetNameValueSeparator(char16_t aValue) { fNameValueSeparator = aValue; }
  // The part before the first separator; empty when the line has none.
  TzvString Names(int32_t aIndex) const;
  // The part after the first separator; empty when the line has none.
  TzvString ValueFromIndex(int32_t aIndex) const;
  // The value of the first line named aName; empty when there is none.
  TzvString Values(const TzvString& aName) const;
  // Replaces the value of the line named aName or adds name=value; an empty value deletes the line.
  void SetValues(const TzvString& aName, const TzvString& aValue);

  // Every line followed by CR LF.
  TzvString Text() const;
  // Clears the list and adds the lines of aText; CR, LF and CR LF end a line, and a last line without one counts.
  void SetText(const TzvString& aText);
  // Lines separated by commas; a line holding a blank or control character, a comma or a double quote is
  // double-quoted with inner quotes doubled; a list of one empty line gives two double quotes.
  TzvString CommaText() const;
  // Clears the list and adds the comma-separated, optionally double-quoted parts of aText.
  void SetCommaText(const TzvString& aText);

  // Update brackets: OnChanging fires on the first BeginUpdate and OnChange on the last EndUpdate; in between
  // single changes fire nothing.
  void BeginUpdate();
  void EndUpdate();
  int32_t UpdateCount() const { return fUpdateCount; }
  TzvStringListNotify OnChange;
  TzvStringListNotify OnChanging;

  // Compares two strings by the list's rule.
  virtual int32_t CompareStrings(const TzvString& aS1, const TzvString& aS2) const;

protected:
  struct TzvStringItem {
    TzvString fString;
    TzvObject* fObject;
  };

  virtual void Changing();
  virtual void Changed();
  // Inserts at aIndex (checked) and announces the change.
  void InsertItem(int32_t aIndex, const TzvString& aS, TzvObject* aObject);
  void CheckIndex(int32_t aIndex) const;
  [[noreturn]] static void Error(const char16_t* aMessage);
  [[noreturn]] static void IndexError(int32_t aIndex);
  // Sorts with an index compare when the list is not marked sorted.
  void QuickSort(const std::function<int32_t(int32_t, int32_t)>& aCompare);
  // Re-sorts the entries of a sorted list after its comparison changed.
  void Resort();

  std::vector<TzvStringItem> fItems;
  TzvStringListComparer fComparer;
  int32_t fUpdateCount = 0;
  TzvDuplicates fDuplicates = TzvDuplicates::dupIgnore;
  char16_t fNameValueSeparator = u'=';
  bool fSorted = false;
  bool fCaseSensitive = false;
  bool fOwnsObjects = false;
};

// A sorted-capable string list that always compares ordinally, case-sensitively or not by CaseSensitive.
class TzvFastStringList : public TzvStringList {
public:
  TzvFastStringList() = default;
  explicit TzvFastStringList(bool aOwnsObjects) : TzvStringList(aOwnsObjects) {}
  // The sorted form with the given duplicates rule.
  explicit TzvFastStringList(TzvDuplicates aDups) {
    fDuplicates = aDups;
    fSorted = true;
  }
  static std::unique_ptr<TzvFastStringList> CreateSorted(TzvDuplicates aDups) {
    return std::make_unique<TzvFastStringList>(aDups);
  }

  using TzvStringList::Clear;
  // Frees every entry's object first when aFreeObjects, then clears.
  void Clear(bool aFreeObjects);

  int32_t CompareStrings(const TzvString& aS1, const TzvString& aS2) const override;
};

// Always case-sensitive.
class TzvFastStringListCS : public TzvFastStringList {
public:
  TzvFastStringListCS() { fCaseSensitive = true; }
  explicit TzvFastStringListCS(bool aOwnsObjects) : TzvFastStringList(aOwnsObjects) { fCaseSensitive = true; }
  explicit TzvFastStringListCS(TzvDuplicates aDups) : TzvFastStringList(aDups) { fCaseSensitive = true; }
  static std::unique_ptr<TzvFastStringListCS> CreateSorted(TzvDuplicates aDups) {
    return std::make_unique<TzvFastStringListCS>(aDups);
  }

  // The rule is fixed; the call changes nothing.
  void SetCaseSensitive(bool) override {}
  int32_t CompareStrings(const TzvString& aS1, const TzvString& aS2) const override {
    return zvCompareStrOrdinal(aS1, aS2);
  }
};

// Always case-insensitive (a..z count as A..Z).
class TzvFastStringListIC : public TzvFastStringList {
public:
  TzvFastStringListIC() = default;
  explicit TzvFastStringListIC(bool aOwnsObjects) : TzvFastStringList(aOwnsObjects) {}
  explicit TzvFastStringListIC(TzvDuplicates aDups) : TzvFastStringList(aDups) {}
  static std::unique_ptr<TzvFastStringListIC> CreateSorted(TzvDuplicates aDups) {
    return std::make_unique<TzvFastStringListIC>(aDups);
  }

  // The rule is fixed; the call changes nothing.
  void SetCaseSensitive(bool) override {}
  int32_t CompareStrings(const TzvString& aS1, const TzvString& aS2) const override {
    return zvCompareTextOrdinal(aS1, aS2);
  }
};

// Wide string lists with pluggable comparers and transformers, and the comparers and transformers themselves.
//
// A comparer orders and matches two TzvWideStrings (-1, 0, 1): by raw bytes, or by a locale's collation. A
// transformer maps a string to another (case mapping, canonical composition, truncation, a chain of these); a
// TzvWideStringList stores every string and every search key transformed. The full-text token filters and the key
// engines use the comparers and transformers on their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "zvllException.h"
#include "zvllStringList.h"
#include "zvllTypes.h"
#include "zvllWideString.h"

class TzvStream;
class TzvReader;
class TzvWriter;
class TzvplIcuCollator;

// Raised when a locale-mapping transformer is created with flags it cannot map (12289).
ZV_DECLARE_EXCEPTION(EzvWideStringLocaleMappingTransformerException, EzvBaseException);
// Raised when a fold transformer is created with flags it cannot fold (12289).
ZV_DECLARE_EXCEPTION(EzvWideStringFoldStringTransformerException, EzvBaseException);

// Fold flags understood by TzvWideStringFoldStringTransformer.
inline constexpr uint32_t zvMAP_PRECOMPOSED = 0x20;
inline constexpr uint32_t zvMAP_COMPOSITE = 0x40;

// The code page argument of the 8-bit overloads that stands for the process default (zvDefaultUserCodePage).
inline constexpr uint32_t zvWideStringsDefaultCodePage = 65535;

// The text reader's line separator (LINE SEPARATOR).
inline constexpr char16_t zvWideStringsLineSeparator = 0x2028;

// ---- interfaces ------------------------------------------------------------------------------------------------

class IzvWideStringComparer : public virtual IzvInterface {
public:
  virtual int Compare(const TzvWideString& aLeft, const TzvWideString& aRight) = 0;
};

class IzvWideStringTransformer : public virtual IzvInterface {
public:
  virtual void Transform(const TzvWideString& aIn, TzvWideString& aOut) = 0;
};

using TzvWideStringComparerRef = TzvRef<IzvWideStringComparer>;
using TzvWideStringTransformerRef = TzvRef<IzvWideStringTransformer>;

// ---- comparers -------------------------------------------------------------------------------------------------

// The code units as raw bytes in memory order (low byte first); equal prefixes are decided by length.
class TzvWideStringByteComparer : public TzvInterfacedObject, public IzvWideStringComparer {
public:
  int Compare(const TzvWideString& aLeft, const TzvWideString& aRight) override;
};

// The locale's collation with comparison flags (NORM_IGNORECASE 1, NORM_IGNORENONSPACE 2, NORM_IGNORESYMBOLS 4,
// SORT_STRINGSORT 0x1000, NORM_IGNOREKANATYPE 0x10000, NORM_IGNOREWIDTH 0x20000). The default locales (0, 1024,
// 2048) stand for the system default locale. A locale or flag the collation layer does not know makes every
// comparison of two non-empty strings raise ERangeError.
class TzvBaseWideStringCompareStringComparer : public TzvInterfacedObject, public IzvWideStringComparer {
public:
  TzvBaseWideStringCompareStringComparer(uint32_t aLocale, uint32_t aFlags);

  uint32_t Locale() const noexcept { return bwscscLocale; }
  uint32_t Flags() const noexcept { return bwscscFlags; }
  // 8-bit text in the locale's ANSI code page (the process ANSI code page for a Unicode-only locale), converted to
  // UTF-16 and compared like Compare.
  int CompareAnsi(std::string_view aLeft, std::string_view aRight);
  // The code page CompareAnsi converts from.
  uint32_t AnsiCodePage() const noexcept { return bwscscCodePage; }

protected:
  int CompareUnits(const char16_t* aLeft, size_t aLeftLength, const char16_t* aRight, size_t aRightLength) const;

  uint32_t bwscscLocale;
  uint32_t bwscscFlags;
  uint32_t bwscscCodePage;
  const TzvplIcuCollator* bwscscCollator;
};

class TzvWideStringCompareStringWComparer : public TzvBaseWideStringCompareStringComparer {
public:
  using TzvBaseWideStringCompareStringComparer::TzvBaseWideStringCompareStringComparer;
  // Empty on either side: by length; otherwise the collation.
  int Compare(const TzvWideString& aLeft, const TzvWideString& aRight) override;
};

// ---- transformers ----------------------------------------------------------------------------------------------

class TzvWideStringNullTransformer : public TzvInterfacedObject, public IzvWideStringTransformer {
public:
  void Transform(const TzvWideString& aIn, TzvWideString& aOut) override;
};

// Canonical composition (MAP_PRECOMPOSED, NFC) or decomposition (MAP_COMPOSITE, NFD). Exactly one of the two flags
// is accepted; anything else raises EzvWideStringFoldStringTransformerException 12289 on creation.
class TzvWideStringFoldStringTransformer : public TzvInterfacedObject, public IzvWideStringTransformer {
public:
  explicit TzvWideStringFoldStringTransformer(uint32_t aFlags);
  void Transform(const TzvWideString& aIn, TzvWideString& aOut) override;
  uint32_t Flags() const noexcept { return wsfstFlags; }

protected:
  uint32_t wsfstFlags;
};

class TzvWideStringPreComposeTransformer : public TzvWideStringFoldStringTransformer {
public:
  TzvWideStringPreComposeTransformer() : TzvWideStringFoldStringTransformer(zvMAP_PRECOMPOSED) {}
};

// zvSystemWideLCMapString with locale and flags; empty stays empty. Flags the mapping does not support raise
// EzvWideStringLocaleMappingTransformerException 12289 on creation (LCMAP_SORTKEY with its own text).
class TzvWideStringLocaleMappingTransformer : public TzvInterfacedObject, public IzvWideStringTransformer {
public:
  TzvWideStringLocaleMappingTransformer(uint32_t aLocale, uint32_t aFlags);
  void Transform(const TzvWideString& aIn, TzvWideString& aOut) override;
  uint32_t Locale() const noexcept { return wslmtLocale; }
  uint32_t Flags() const noexcept { return wslmtFlags; }

protected:
  uint32_t wslmtLocale;
  uint32_t wslmtFlags;
};

class TzvWideStringLowerCaseTransformer : public TzvWideStringLocaleMappingTransformer {
public:
  explicit TzvWideStringLowerCaseTransformer(uint32_t aLocale)
      : TzvWideStringLocaleMappingTransformer(aLocale, zvLCMAP_LOWERCASE) {}
};

class TzvWideStringUpperCaseTransformer : public TzvWideStringLocaleMappingTransformer {
public:
  explicit TzvWideStringUpperCaseTransformer(uint32_t aLocale)
      : TzvWideStringLocaleMappingTransformer(aLocale, zvLCMAP_UPPERCASE) {}
};

// Cuts to at most wsttMaxLength code units, one fewer when the last kept unit is a high surrogate.
class TzvWideStringTruncateTransformer : public TzvInterfacedObject, public IzvWideStringTransformer {
public:
  explicit TzvWideStringTruncateTransformer(int32_t aMaxLength) : wsttMaxLength(aMaxLength < 0 ? 0 : aMaxLength) {}
  void Transform(const TzvWideString& aIn, TzvWideString& aOut) override;
  int32_t MaxLength() const noexcept { return wsttMaxLength; }

protected:
  int32_t wsttMaxLength;
};

// Applies its transformers in order, each to the previous output.
class TzvWideStringTransformerHub : public TzvInterfacedObject, public IzvWideStringTransformer {
public:
  explicit TzvWideStringTransformerHub(std::vector<TzvWideStringTransformerRef> aTransformers)
      : wsthTransformers(std::move(aTransformers)) {}
  void Transform(const TzvWideString& aIn, TzvWideString& aOut) override;

protected:
  std::vector<TzvWideStringTransformerRef> wsthTransformers;
};

// ---- lists -----------------------------------------------------------------------------------------------------

class TzvWideStrings;
using TzvWideStringsNotify = std::function<void(TzvWideStrings* aSender)>;

// The abstract list: count, string access, Clear, Insert and Delete are up to the descendant.
class TzvWideStrings : public TzvObject {
public:
  // nil comparer: TzvWideStringByteComparer; nil transformer: TzvWideStringNullTransformer.
  TzvWideStrings(TzvWideStringComparerRef aComparer = nullptr, TzvWideStringTransformerRef aTransformer = nullptr);
  ~TzvWideStrings() override = default;

  // The property name under which the list streams itself as a component property.
  static constexpr std::u16string_view cStreamPropertyName = u"WideStrings";

  // Virtual operations (in slot order).
  virtual void SetUpdateState(bool aUpdating);
  virtual int32_t GetCapacity() const;
  virtual void SetCapacity(int32_t aNewCapacity);
  virtual int32_t GetCount() const = 0;
  virtual TzvWideString wsGetString(int32_t aIndex) const = 0;
  virtual void wsPutString(int32_t aIndex, const TzvWideString& aS);
  virtual TzvObject* wsGetObject(int32_t aIndex) const;
  virtual void wsPutObject(int32_t aIndex, TzvObject* aObject);
  virtual TzvWideString GetTextStr() const;
  virtual void SetTextStr(const TzvWideString& aText);
  virtual int CompareStrings(const TzvWideString& aS1, const TzvWideString& aS2) const;
  virtual TzvWideString TransformString(const TzvWideString& aS) const;
  virtual void Clear() = 0;
  virtual int32_t Add(const TzvWideString& aS);
  virtual int32_t AddObject(const TzvWideString& aS, TzvObject* aObject);
  virtual void Insert(int32_t aIndex, const TzvWideString& aS) = 0;
  virtual void Delete(int32_t aIndex) = 0;
  // The items of a run-time string list (already UTF-16, so the code page does not change them).
  virtual void AddStrings(const TzvStringList& aStrings, uint32_t aCodePage);
  virtual void AddStrings(const TzvWideStrings& aStrings);
  virtual void Exchange(int32_t aIndex1, int32_t aIndex2);
  virtual void Move(int32_t aCurIndex, int32_t aNewIndex);
  virtual TzvWideString GetSeparatedText(std::u16string_view aSeparators) const;
  virtual int32_t IndexOf(const TzvWideString& aS) const;
  virtual void LoadFromFile(const TzvString& aFileName, bool aForceUnicode = false,
                            uint32_t aCodePage = zvWideStringsDefaultCodePage);
  virtual void LoadFromStream(TzvStream& aStream, bool aForceUnicode = false,
                              uint32_t aCodePage = zvWideStringsDefaultCodePage);
  virtual void SaveToFile(const TzvString& aFileName, bool aUnicode = true, bool aWithBOM = true,
                          uint32_t aCodePage = zvWideStringsDefaultCodePage) const;
  virtual void SaveToStream(TzvStream& aStream, bool aUnicode = true, bool aWithBOM = true,
                            uint32_t aCodePage = zvWideStringsDefaultCodePage) const;

  // 8-bit overloads: aCodePage 65535 means the process default (zvDefaultUserCodePage).
  int32_t Add(const TzvAnsiString& aS, uint32_t aCodePage);
  int32_t AddObject(const TzvAnsiString& aS, uint32_t aCodePage, TzvObject* aObject);
  void Insert(int32_t aIndex, const TzvAnsiString& aS, uint32_t aCodePage);
  void InsertObject(int32_t aIndex, const TzvWideString& aS, TzvObject* aObject);
  void Append(const TzvWideString& aS) { Add(aS); }

  int32_t Count() const { return GetCount(); }
  int32_t Capacity() const { return GetCapacity(); }
  TzvWideString Strings(int32_t aIndex) const { return wsGetString(aIndex); }
  void SetStrings(int32_t aIndex, const TzvWideString& aS) { wsPutString(aIndex, aS); }
  TzvObject* Objects(int32_t aIndex) const { return wsGetObject(aIndex); }
  void SetObjects(int32_t aIndex, TzvObject* aObject) { wsPutObject(aIndex, aObject); }

  void Assign(const TzvWideStrings& aSource);
  void Assign(const TzvStringList& aSource, uint32_t aCodePage = zvWideStringsDefaultCodePage);
  void AssignTo(TzvWideStrings& aTarget) const;
  void AssignTo(TzvStringList& aTarget) const;

  void BeginUpdate();
  void EndUpdate();
  int32_t UpdateCount() const noexcept { return wsUpdateCount; }

  bool Equals(const TzvWideStrings& aStrings) const;
  TzvWideString GetSeparatedText(char16_t aSeparator) const {
    return GetSeparatedText(std::u16string_view(&aSeparator, 1));
  }
  TzvWideString Text() const { return GetTextStr(); }
  void SetText(const TzvWideString& aText) { SetTextStr(aText); }

  int32_t IndexOfName(const TzvWideString& aName) const;
  int32_t IndexOfObject(const TzvObject* aObject) const;
  // The part before the first "=" (empty when there is none).
  TzvWideString Names(int32_t aIndex) const;
  // Everything after name and "=" of the first item with that name (empty when there is none).
  TzvWideString Values(const TzvWideString& aName) const;
  // An empty value deletes the item of that name; otherwise the item (appended when missing) becomes name=value.
  void SetValues(const TzvWideString& aName, const TzvWideString& aValue);

  // Component streaming of the "WideStrings" property: stored when the list has items or differs from its
  // ancestor; written as a wide-string value holding the text, read from any string value.
  bool DefinesStreamProperty(const TzvWideStrings* aAncestor) const;
  void ReadStreamProperty(TzvReader& aReader);
  void WriteStreamProperty(TzvWriter& aWriter) const;

  IzvWideStringComparer* Comparer() const noexcept { return wsComparer.Get(); }
  IzvWideStringTransformer* Transformer() const noexcept { return wsTransformer.Get(); }

protected:
  [[noreturn]] static void Error(std::u16string_view aMessage, int32_t aData);
  static uint32_t ResolveCodePage(uint32_t aCodePage) noexcept;

  int32_t wsUpdateCount = 0;
  TzvWideStringComparerRef wsComparer;
  TzvWideStringTransformerRef wsTransformer;
};

enum class TzvWideStringDuplicates { dupIgnore, dupAccept, dupError };

struct TzvWideStringItem {
  TzvWideString wsiString;
  TzvObject* wsiObject = nullptr;
};
using TzvWideStringItemList = std::vector<TzvWideStringItem>;

class TzvWideStringList : public TzvWideStrings {
public:
  using TzvWideStrings::TzvWideStrings;
  ~TzvWideStringList() override;

  // TzvWideStrings
  void SetUpdateState(bool aUpdating) override;
  int32_t GetCapacity() const override { return static_cast<int32_t>(wslList.size()); }
  void SetCapacity(int32_t aNewCapacity) override;
  int32_t GetCount() const override { return wslCount; }
  TzvWideString wsGetString(int32_t aIndex) const override;
  void wsPutString(int32_t aIndex, const TzvWideString& aS) override;
  TzvObject* wsGetObject(int32_t aIndex) const override;
  void wsPutObject(int32_t aIndex, TzvObject* aObject) override;
  void Clear() override;
  int32_t Add(const TzvWideString& aS) override;
  void Insert(int32_t aIndex, const TzvWideString& aS) override;
  void Delete(int32_t aIndex) override;
  void Exchange(int32_t aIndex1, int32_t aIndex2) override;
  // Checks both indices (and refuses a sorted list) before anything moves, so a bad call loses no item.
  void Move(int32_t aCurIndex, int32_t aNewIndex) override;
  int32_t IndexOf(const TzvWideString& aS) const override;
  using TzvWideStrings::Add;
  using TzvWideStrings::Insert;

  // Added operations.
  virtual void Changed();
  virtual void Changing();
  // Bisecting search for the transformed key: true with the item's index, or false with the insertion point.
  virtual bool Find(const TzvWideString& aS, int32_t& aIndex) const;
  virtual void Sort();

  // The stored string without a copy.
  const TzvWideString& Get(int32_t aIndex) const;

  bool Sorted() const noexcept { return wslSorted; }
  void SetSorted(bool aValue);
  TzvWideStringDuplicates Duplicates() const noexcept { return wslDuplicates; }
  void SetDuplicates(TzvWideStringDuplicates aValue) noexcept { wslDuplicates = aValue; }
  void SetOnChange(TzvWideStringsNotify aEvent) { wslOnChange = std::move(aEvent); }
  void SetOnChanging(TzvWideStringsNotify aEvent) { wslOnChanging = std::move(aEvent); }

protected:
  void CheckIndex(int32_t aIndex) const;
  void Grow();
  void InsertItem(int32_t aIndex, TzvWideString&& aS);
  void ExchangeItems(int32_t aIndex1, int32_t aIndex2) noexcept;

  TzvWideStringItemList wslList; // its size is the capacity
  int32_t wslCount = 0;
  bool wslSorted = false;
  TzvWideStringDuplicates wslDuplicates = TzvWideStringDuplicates::dupIgnore;
  TzvWideStringsNotify wslOnChange;
  TzvWideStringsNotify wslOnChanging;
};

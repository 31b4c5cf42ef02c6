/*
 * Keeps lists of UTF-16 strings with an object pointer per item, and loads, saves, searches and
 * sorts them. Text passes through the transformer on its way into a TzvWideStringList, and search
 * keys pass through it too, so the comparer meets both in the same form. TzvWideStrings builds its
 * operations on primitives such as Insert, Delete and wsGetString, which TzvWideStringList
 * supplies over an array whose spare slots lie past wslCount. Change events are held back while
 * wsUpdateCount is above zero, so bulk work runs between BeginUpdate and EndUpdate. Binary search
 * relies on the items already being in comparer order.
 */
#include "zvllWideStringList.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllList.h"
#include "zvllLocale.h"
#include "zvllOSError.h"
#include "zvllStreams.h"
#include "zvllUtils.h"
#include "zvplIcu.h"

// ---- comparers -------------------------------------------------------------------------------------------------

int TzvWideStringByteComparer::Compare(const TzvWideString& aLeft, const TzvWideString& aRight) {
  // Only the common prefix is compared byte by byte; if it is equal, the shorter string sorts
  // first. The order is not that of code units: U+0100 is stored as 00 01 and U+0001 as 01 00, so
  // U+0100 comes first.
  const size_t common = aLeft.size() < aRight.size() ? aLeft.size() : aRight.size();
  // The units in memory (little-endian): the low byte of a unit is compared before its high byte.
  const int r = zvCmpBytes(aLeft.data(), aRight.data(), common * sizeof(char16_t));
  if (r != 0) return r;
  return aLeft.size() < aRight.size() ? -1 : (aLeft.size() > aRight.size() ? 1 : 0);
}

// The collator is fetched once and reused by each comparison. A null collator is not reported here
// but by CompareUnits, at the first comparison of two non-empty strings.
TzvBaseWideStringCompareStringComparer::TzvBaseWideStringCompareStringComparer(uint32_t aLocale, uint32_t aFlags)
    : bwscscLocale(aLocale), bwscscFlags(aFlags) {
  const uint32_t locale = ConvertDefaultLocale(aLocale);
  bwscscCollator = zvplIcuCollator(locale, aFlags);
  const int32_t codePage = LCIDToCodePage(locale);
  // Both 0 and a negative answer fall back to the process code page, because CompareAnsi needs a
  // real 8-bit code page to decode with.
  bwscscCodePage = codePage > 0 ? static_cast<uint32_t>(codePage) : zvProcessAnsiCodePage;
}

int TzvBaseWideStringCompareStringComparer::CompareUnits(const char16_t* aLeft, size_t aLeftLength,
                                                         const char16_t* aRight, size_t aRightLength) const {
  // An empty side is settled by length alone, so this case works even without a collator.
  if (aLeftLength == 0 || aRightLength == 0)
    return aLeftLength < aRightLength ? -1 : (aLeftLength > aRightLength ? 1 : 0);
  if (bwscscCollator == nullptr)
    throw ERangeError(
        zvFormat(u"Locale comparison failed (locale %d, flags %x)", {static_cast<int>(bwscscLocale), bwscscFlags}));
  return zvplIcuCompare(bwscscCollator, aLeft, aLeftLength, aRight, aRightLength);
}

// Both sides are decoded with the locale's code page and then compared as UTF-16, so 8-bit and
// wide text follow the same collation rules.
int TzvBaseWideStringCompareStringComparer::CompareAnsi(std::string_view aLeft, std::string_view aRight) {
  if (aLeft.empty() || aRight.empty())
    return aLeft.size() < aRight.size() ? -1 : (aLeft.size() > aRight.size() ? 1 : 0);
  const TzvWideString left = zvBytesToWideString(aLeft.data(), aLeft.size(), bwscscCodePage);
  const TzvWideString right = zvBytesToWideString(aRight.data(), aRight.size(), bwscscCodePage);
  return CompareUnits(left.data(), left.size(), right.data(), right.size());
}

int TzvWideStringCompareStringWComparer::Compare(const TzvWideString& aLeft, const TzvWideString& aRight) {
  return CompareUnits(aLeft.data(), aLeft.size(), aRight.data(), aRight.size());
}

// ---- transformers ----------------------------------------------------------------------------------------------

void TzvWideStringNullTransformer::Transform(const TzvWideString& aIn, TzvWideString& aOut) {
  aOut = aIn;
}

// Exactly one of the two flags is accepted. Combinations are refused here, so Transform can treat
// anything but zvMAP_PRECOMPOSED as composite.
TzvWideStringFoldStringTransformer::TzvWideStringFoldStringTransformer(uint32_t aFlags) : wsfstFlags(aFlags) {
  if (aFlags != zvMAP_PRECOMPOSED && aFlags != zvMAP_COMPOSITE)
    throw EzvWideStringFoldStringTransformerException(
        zvrcCapabilityNotSupported, u"Fold flags %x are not supported by TzvWideStringFoldStringTransformer", {aFlags});
}

void TzvWideStringFoldStringTransformer::Transform(const TzvWideString& aIn, TzvWideString& aOut) {
  if (aIn.empty()) {
    aOut.clear();
    return;
  }
  // The result is built in a local string, so aOut keeps its old content if normalization fails.
  TzvWideString result;
  errno = 0;
  if (zvplIcuNormalize(wsfstFlags == zvMAP_PRECOMPOSED, aIn, result) != TzvplIcuStatus::Ok) {
    if (errno == 0) errno = EIO;
    zvRaiseLastOSError(u"TzvWideStringFoldStringTransformer.Transform/FoldStringW/1", 0);
  }
  aOut = std::move(result);
}

TzvWideStringLocaleMappingTransformer::TzvWideStringLocaleMappingTransformer(uint32_t aLocale, uint32_t aFlags)
    : wslmtLocale(aLocale), wslmtFlags(aFlags) {
  // Sort keys are tested first to get their own message; the general flag check below would reject
  // them as well.
  if ((aFlags & zvLCMAP_SORTKEY) != 0)
    throw EzvWideStringLocaleMappingTransformerException(
        zvrcCapabilityNotSupported, u"LCMAP_SORTKEY is not supported by TzvWideStringLocaleMappingTransformer");
  if (!zvLCMapFlagsSupported(aFlags))
    throw EzvWideStringLocaleMappingTransformerException(
        zvrcCapabilityNotSupported, u"Mapping flags %x are not supported by TzvWideStringLocaleMappingTransformer",
        {aFlags});
}

void TzvWideStringLocaleMappingTransformer::Transform(const TzvWideString& aIn, TzvWideString& aOut) {
  if (aIn.empty())
    aOut.clear();
  else
    aOut = zvSystemWideLCMapString(aIn, wslmtLocale, wslmtFlags);
}

void TzvWideStringTruncateTransformer::Transform(const TzvWideString& aIn, TzvWideString& aOut) {
  // The limit counts UTF-16 units, not characters. With a limit of 3, "ab" followed by the pair
  // D83D DE00 has 4 units; the third is a first half, so the cut moves back to 2 and "ab" remains.
  if (aIn.size() <= static_cast<size_t>(wsttMaxLength)) {
    aOut = aIn;
    return;
  }
  size_t length = static_cast<size_t>(wsttMaxLength);
  // Never keep the first half of a surrogate pair without its second.
  if (length > 0 && aIn[length - 1] >= 0xD800 && aIn[length - 1] <= 0xDBFF) --length;
  aOut.assign(aIn, 0, length);
}

// Runs the transformers in list order, each on the output of the one before. Two buffers keep
// input and output apart, and the swap passes the result on without copying it. Null entries are
// skipped, and an empty hub returns the input unchanged.
void TzvWideStringTransformerHub::Transform(const TzvWideString& aIn, TzvWideString& aOut) {
  TzvWideString current = aIn;
  TzvWideString next;
  for (const auto& transformer : wsthTransformers) {
    if (!transformer) continue;
    transformer->Transform(current, next);
    current.swap(next);
  }
  aOut = std::move(current);
}

// ---- TzvWideStrings --------------------------------------------------------------------------------------------

namespace {

constexpr char16_t cBomLE[] = {0xFEFF};

// Keeps an update open for its lifetime.
class TUpdateGuard {
public:
  // Ending the update in the destructor keeps wsUpdateCount balanced when an exception leaves the
  // scope. Guards may nest; the outermost one triggers the events.
  explicit TUpdateGuard(TzvWideStrings& aList) : fList(aList) { fList.BeginUpdate(); }
  ~TUpdateGuard() { fList.EndUpdate(); }
  // A copy would call EndUpdate a second time for one BeginUpdate.
  TUpdateGuard(const TUpdateGuard&) = delete;
  TUpdateGuard& operator=(const TUpdateGuard&) = delete;

private:
  TzvWideStrings& fList;
};

// Accepts LF, VT, FF, CR and the Unicode line and paragraph separators. A zero unit counts too, so
// it splits the text instead of ending it.
bool IsLineEnd(char16_t c) noexcept {
  return c == 0 || (c >= 0x0A && c <= 0x0D) || c == 0x2028 || c == 0x2029;
}

// A stream over a file descriptor it owns.
class TFileStream : public TzvStream {
public:
  // Creating truncates an existing file. O_CLOEXEC keeps the descriptor from passing to programs
  // started with exec.
  TFileStream(const TzvString& aFileName, bool aCreate) {
    const std::string path = zvStringToUtf8(aFileName);
    fFd = aCreate ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)
                  : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fFd < 0) zvRaiseLastOSError(aCreate ? u"TzvWideStrings.SaveToFile" : u"TzvWideStrings.LoadFromFile", 0);
  }
  ~TFileStream() override {
    if (fFd >= 0) ::close(fFd);
  }
  // Loops because read may deliver less than asked. A result below aCount means end of file or an
  // error; the two are not told apart here.
  int32_t Read(void* aBuffer, int32_t aCount) override {
    int32_t done = 0;
    while (done < aCount) {
      const ssize_t n = ::read(fFd, static_cast<char*>(aBuffer) + done, static_cast<size_t>(aCount - done));
      // This test must come before the one for n <= 0, or an interrupted call would end the loop
      // early.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<int32_t>(n);
    }
    return done;
  }
  // Continues after partial writes, so a result below aCount means that the system refused the
  // rest.
  int32_t Write(const void* aBuffer, int32_t aCount) override {
    int32_t done = 0;
    while (done < aCount) {
      const ssize_t n = ::write(fFd, static_cast<const char*>(aBuffer) + done, static_cast<size_t>(aCount - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<int32_t>(n);
    }
    return done;
  }
  int64_t Seek(int64_t aOffset, TzvSeekOrigin aOrigin) override {
    const int whence = aOrigin == TzvSeekOrigin::soBeginning ? SEEK_SET
                       : aOrigin == TzvSeekOrigin::soCurrent ? SEEK_CUR
                                                             : SEEK_END;
    return ::lseek(fFd, aOffset, whence);
  }

private:
  int fFd = -1;
};

} // namespace

// Null arguments are replaced by the byte comparer and the copying transformer, so CompareStrings
// and TransformString can use both without a test.
TzvWideStrings::TzvWideStrings(TzvWideStringComparerRef aComparer, TzvWideStringTransformerRef aTransformer)
    : wsComparer(std::move(aComparer)), wsTransformer(std::move(aTransformer)) {
  if (!wsComparer) wsComparer = zvNew<TzvWideStringByteComparer>();
  if (!wsTransformer) wsTransformer = zvNew<TzvWideStringNullTransformer>();
}

// Does not return. Callers such as CheckIndex rely on that and go on without an else branch.
// Messages without a placeholder pass 0.
void TzvWideStrings::Error(std::u16string_view aMessage, int32_t aData) {
  throw EStringListError(zvFormat(aMessage, {aData}));
}

// Only the list's own default marker is translated; other values, 0 included, go to the converters
// unchanged.
uint32_t TzvWideStrings::ResolveCodePage(uint32_t aCodePage) noexcept {
  return aCodePage == zvWideStringsDefaultCodePage ? zvDefaultUserCodePage : aCodePage;
}

void TzvWideStrings::SetUpdateState(bool) {}
int32_t TzvWideStrings::GetCapacity() const {
  return GetCount();
}
void TzvWideStrings::SetCapacity(int32_t) {}

void TzvWideStrings::wsPutString(int32_t aIndex, const TzvWideString& aS) {
  // The object must be read before Delete removes the item that holds it.
  TzvObject* object = wsGetObject(aIndex);
  Delete(aIndex);
  InsertObject(aIndex, aS, object);
}

// The base class stores no objects: reads give null and wsPutObject drops its argument, so a
// descendant that keeps objects has to override both.
TzvObject* TzvWideStrings::wsGetObject(int32_t) const {
  return nullptr;
}
void TzvWideStrings::wsPutObject(int32_t, TzvObject*) {}

TzvWideString TzvWideStrings::GetTextStr() const {
  return GetSeparatedText(zvWideStringsLineSeparator);
}

// Replaces the whole content. "a", CR LF, "b", LF gives the two items "a" and "b", while two LF in
// a row give an empty item between them.
void TzvWideStrings::SetTextStr(const TzvWideString& aText) {
  TUpdateGuard update(*this);
  Clear();
  const size_t n = aText.size();
  size_t i = 0;
  while (i < n) {
    size_t start = i;
    while (i < n && !IsLineEnd(aText[i]))
      ++i;
    // Lines go in through Add rather than Insert, because a sorted TzvWideStringList refuses
    // Insert and picks the position itself.
    Add(aText.substr(start, i - start));
    if (i < n) {
      // CR LF is one line end; a line end at the very end adds no empty item.
      if (aText[i] == u'\r' && i + 1 < n && aText[i + 1] == u'\n') ++i;
      ++i;
    }
  }
}

int TzvWideStrings::CompareStrings(const TzvWideString& aS1, const TzvWideString& aS2) const {
  return wsComparer->Compare(aS1, aS2);
}

TzvWideString TzvWideStrings::TransformString(const TzvWideString& aS) const {
  TzvWideString result;
  wsTransformer->Transform(aS, result);
  return result;
}

int32_t TzvWideStrings::Add(const TzvWideString& aS) {
  const int32_t index = GetCount();
  Insert(index, aS);
  return index;
}

int32_t TzvWideStrings::AddObject(const TzvWideString& aS, TzvObject* aObject) {
  // The index must come from Add, since a sorted list may place the string anywhere.
  const int32_t index = Add(aS);
  wsPutObject(index, aObject);
  return index;
}

void TzvWideStrings::AddStrings(const TzvStringList& aStrings, uint32_t) {
  TUpdateGuard update(*this);
  for (int32_t i = 0; i < aStrings.Count(); ++i)
    AddObject(aStrings.Get(i), aStrings.Objects(i));
}

void TzvWideStrings::AddStrings(const TzvWideStrings& aStrings) {
  TUpdateGuard update(*this);
  for (int32_t i = 0; i < aStrings.Count(); ++i)
    AddObject(aStrings.wsGetString(i), aStrings.wsGetObject(i));
}

void TzvWideStrings::Exchange(int32_t aIndex1, int32_t aIndex2) {
  TUpdateGuard update(*this);
  // The first item is saved before it is overwritten; without the copy both places would end up
  // with the second item.
  const TzvWideString s1 = wsGetString(aIndex1);
  TzvObject* o1 = wsGetObject(aIndex1);
  wsPutString(aIndex1, wsGetString(aIndex2));
  wsPutObject(aIndex1, wsGetObject(aIndex2));
  wsPutString(aIndex2, s1);
  wsPutObject(aIndex2, o1);
}

void TzvWideStrings::Move(int32_t aCurIndex, int32_t aNewIndex) {
  if (aCurIndex == aNewIndex) return;
  TUpdateGuard update(*this);
  const TzvWideString s = wsGetString(aCurIndex);
  TzvObject* object = wsGetObject(aCurIndex);
  // aNewIndex is the final position, counted after the removal. Moving 0 to 2 in A B C first
  // leaves B C and then inserts at 2, giving B C A.
  Delete(aCurIndex);
  InsertObject(aNewIndex, s, object);
}

TzvWideString TzvWideStrings::GetSeparatedText(std::u16string_view aSeparators) const {
  const int32_t count = GetCount();
  TzvWideString result;
  for (int32_t i = 0; i < count; ++i) {
    // The separator goes between items only, so there is none after the last, and an empty list
    // gives empty text.
    if (i > 0) result += aSeparators;
    result += wsGetString(i);
  }
  return result;
}

int32_t TzvWideStrings::IndexOf(const TzvWideString& aS) const {
  // The key is transformed once, before the loop; the items are compared as stored.
  const TzvWideString key = TransformString(aS);
  const int32_t count = GetCount();
  for (int32_t i = 0; i < count; ++i)
    if (CompareStrings(wsGetString(i), key) == 0) return i;
  return -1;
}

void TzvWideStrings::LoadFromFile(const TzvString& aFileName, bool aForceUnicode, uint32_t aCodePage) {
  // The file is opened before the list is touched, so a failed open leaves the items as they were.
  TFileStream stream(aFileName, false);
  LoadFromStream(stream, aForceUnicode, aCodePage);
}

void TzvWideStrings::LoadFromStream(TzvStream& aStream, bool aForceUnicode, uint32_t aCodePage) {
  TUpdateGuard update(*this);
  // Reading starts at the stream's current position, not at its beginning. The rest must fit the
  // 32-bit count that ReadBuffer is given.
  const int64_t remaining = aStream.Size() - aStream.Position();
  if (remaining > INT32_MAX) throw EReadError(u"Stream read error");
  TzvAnsiString bytes(remaining > 0 ? static_cast<size_t>(remaining) : 0, '\0');
  if (!bytes.empty()) aStream.ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));

  // Decodes from aStart in pairs of bytes. For big-endian input the bytes 00 41 are first read as
  // 0x4100 and then swapped to 0x0041.
  const auto utf16 = [&](size_t aStart, bool aSwap) {
    const size_t units = (bytes.size() - aStart) / 2; // an odd last byte is no code unit
    TzvWideString text(units, u'\0');
    for (size_t i = 0; i < units; ++i) {
      const uint16_t u = zvReadUInt16LE(bytes.data() + aStart + 2 * i);
      text[i] = static_cast<char16_t>(aSwap ? static_cast<uint16_t>((u >> 8) | (u << 8)) : u);
    }
    return text;
  };

  // The cast is needed because char may be signed, and 0xFF would then compare as -1.
  const auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  // A byte order mark decides first, whatever aForceUnicode and aCodePage say, and decoding starts
  // behind it at offset 2. The code page matters only when there is no mark and Unicode is not
  // forced.
  if (bytes.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE)
    SetTextStr(utf16(2, false));
  else if (bytes.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF)
    SetTextStr(utf16(2, true));
  else if (aForceUnicode)
    SetTextStr(utf16(0, false));
  else
    SetTextStr(zvStringToWideString(bytes, ResolveCodePage(aCodePage)));
}

void TzvWideStrings::SaveToFile(const TzvString& aFileName, bool aUnicode, bool aWithBOM, uint32_t aCodePage) const {
  TFileStream stream(aFileName, true);
  SaveToStream(stream, aUnicode, aWithBOM, aCodePage);
}

void TzvWideStrings::SaveToStream(TzvStream& aStream, bool aUnicode, bool aWithBOM, uint32_t aCodePage) const {
  const TzvWideString text = GetTextStr();
  if (aUnicode) {
    TzvBytes bytes;
    bytes.reserve((text.size() + 1) * 2);
    // Writes the low byte first whatever the byte order of the machine, so the mark 0xFEFF goes
    // out as FF FE, which LoadFromStream recognizes.
    const auto put = [&](char16_t c) {
      bytes.push_back(static_cast<uint8_t>(c));
      bytes.push_back(static_cast<uint8_t>(c >> 8));
    };
    if (aWithBOM) put(cBomLE[0]);
    for (char16_t c : text)
      put(c);
    if (bytes.size() > INT32_MAX) throw EWriteError(u"Stream write error");
    // An empty list writes nothing at all unless the mark was requested; the 8-bit branch below
    // never writes a mark.
    if (!bytes.empty()) aStream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  } else {
    const TzvAnsiString bytes = zvWideStringToString(text, ResolveCodePage(aCodePage));
    if (bytes.size() > INT32_MAX) throw EWriteError(u"Stream write error");
    if (!bytes.empty()) aStream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  }
}

int32_t TzvWideStrings::Add(const TzvAnsiString& aS, uint32_t aCodePage) {
  return Add(zvStringToWideString(aS, ResolveCodePage(aCodePage)));
}

int32_t TzvWideStrings::AddObject(const TzvAnsiString& aS, uint32_t aCodePage, TzvObject* aObject) {
  return AddObject(zvStringToWideString(aS, ResolveCodePage(aCodePage)), aObject);
}

void TzvWideStrings::Insert(int32_t aIndex, const TzvAnsiString& aS, uint32_t aCodePage) {
  Insert(aIndex, zvStringToWideString(aS, ResolveCodePage(aCodePage)));
}

void TzvWideStrings::InsertObject(int32_t aIndex, const TzvWideString& aS, TzvObject* aObject) {
  // The string goes in first because the object belongs to the item just created at aIndex.
  Insert(aIndex, aS);
  wsPutObject(aIndex, aObject);
}

void TzvWideStrings::Assign(const TzvWideStrings& aSource) {
  // Without this test, Clear would empty the source before it is copied.
  if (&aSource == this) return;
  TUpdateGuard update(*this);
  Clear();
  AddStrings(aSource);
}

void TzvWideStrings::Assign(const TzvStringList& aSource, uint32_t aCodePage) {
  TUpdateGuard update(*this);
  Clear();
  AddStrings(aSource, aCodePage);
}

void TzvWideStrings::AssignTo(TzvWideStrings& aTarget) const {
  aTarget.Assign(*this);
}

void TzvWideStrings::AssignTo(TzvStringList& aTarget) const {
  // TUpdateGuard serves TzvWideStrings only, so the update on this target is closed by hand on
  // both the normal and the exception path.
  aTarget.BeginUpdate();
  try {
    aTarget.Clear();
    for (int32_t i = 0; i < GetCount(); ++i)
      aTarget.AddObject(wsGetString(i), wsGetObject(i));
  } catch (...) {
    aTarget.EndUpdate();
    throw;
  }
  aTarget.EndUpdate();
}

void TzvWideStrings::BeginUpdate() {
  // The state change comes before the increment, because Changing fires only while the count is
  // still 0.
  if (wsUpdateCount == 0) SetUpdateState(true);
  ++wsUpdateCount;
}

void TzvWideStrings::EndUpdate() {
  // An unmatched call is ignored, which keeps the count from going negative.
  if (wsUpdateCount <= 0) return;
  // The decrement comes first so that Changed sees 0 and fires; inner levels of a nested update
  // stay silent.
  if (--wsUpdateCount == 0) SetUpdateState(false);
}

// Uses this list's comparer, not that of aStrings, and compares strings only; the objects play no
// part.
bool TzvWideStrings::Equals(const TzvWideStrings& aStrings) const {
  const int32_t count = GetCount();
  if (count != aStrings.GetCount()) return false;
  for (int32_t i = 0; i < count; ++i)
    if (CompareStrings(wsGetString(i), aStrings.wsGetString(i)) != 0) return false;
  return true;
}

// The name is the text before the first '='. Items without '=' never match, not even an empty
// name.
int32_t TzvWideStrings::IndexOfName(const TzvWideString& aName) const {
  const TzvWideString key = TransformString(aName);
  const int32_t count = GetCount();
  for (int32_t i = 0; i < count; ++i) {
    const TzvWideString s = wsGetString(i);
    const size_t p = s.find(u'=');
    if (p != TzvWideString::npos && CompareStrings(s.substr(0, p), key) == 0) return i;
  }
  return -1;
}

int32_t TzvWideStrings::IndexOfObject(const TzvObject* aObject) const {
  const int32_t count = GetCount();
  for (int32_t i = 0; i < count; ++i)
    if (wsGetObject(i) == aObject) return i;
  return -1;
}

TzvWideString TzvWideStrings::Names(int32_t aIndex) const {
  const TzvWideString s = wsGetString(aIndex);
  const size_t p = s.find(u'=');
  return p == TzvWideString::npos ? TzvWideString() : s.substr(0, p);
}

TzvWideString TzvWideStrings::Values(const TzvWideString& aName) const {
  const int32_t index = IndexOfName(aName);
  if (index < 0) return TzvWideString();
  const TzvWideString s = wsGetString(index);
  // IndexOfName returns only items that contain '=', so the search succeeds. For "a=1=2" the value
  // is "1=2".
  return s.substr(s.find(u'=') + 1);
}

void TzvWideStrings::SetValues(const TzvWideString& aName, const TzvWideString& aValue) {
  const int32_t index = IndexOfName(aName);
  // An empty value means removal: the entry is deleted if it exists, and no "name=" item is
  // stored.
  if (aValue.empty()) {
    if (index >= 0) Delete(index);
    return;
  }
  const TzvWideString item = aName + u'=' + aValue;
  if (index < 0)
    Add(item);
  else
    wsPutString(index, item);
}

bool TzvWideStrings::DefinesStreamProperty(const TzvWideStrings* aAncestor) const {
  // With an ancestor, only a difference from it is worth storing; without one, any content is.
  if (aAncestor != nullptr) return !Equals(*aAncestor);
  return GetCount() > 0;
}

void TzvWideStrings::ReadStreamProperty(TzvReader& aReader) {
  SetTextStr(aReader.ReadString());
}

void TzvWideStrings::WriteStreamProperty(TzvWriter& aWriter) const {
  aWriter.WriteWideString_(GetTextStr());
}

// ---- TzvWideStringList -----------------------------------------------------------------------------------------

TzvWideStringList::~TzvWideStringList() {
  // No change events while the list goes away.
  wslOnChange = nullptr;
  wslOnChanging = nullptr;
}

void TzvWideStringList::CheckIndex(int32_t aIndex) const {
  // The limit is wslCount, not the array size, because the slots past it are spare and hold no
  // item.
  if (aIndex < 0 || aIndex >= wslCount) Error(u"List index out of bounds (%d)", aIndex);
}

void TzvWideStringList::SetUpdateState(bool aUpdating) {
  if (aUpdating)
    Changing();
  else
    Changed();
}

void TzvWideStringList::Changed() {
  // Inside an update the event is skipped; EndUpdate calls in again once the count is back at 0.
  if (wsUpdateCount == 0 && wslOnChange) wslOnChange(this);
}

void TzvWideStringList::Changing() {
  if (wsUpdateCount == 0 && wslOnChanging) wslOnChanging(this);
}

void TzvWideStringList::SetCapacity(int32_t aNewCapacity) {
  // A capacity below wslCount would cut off live items.
  if (aNewCapacity < wslCount || aNewCapacity > zvMaxListSize) Error(u"List capacity out of bounds (%d)", aNewCapacity);
  wslList.resize(static_cast<size_t>(aNewCapacity));
}

void TzvWideStringList::Grow() {
  const int32_t capacity = GetCapacity();
  // Small lists grow by fixed steps and larger ones by a quarter: 0 to 4, 8 to 12, 12 to 28, and
  // 76 to 95.
  const int32_t delta = capacity > 64 ? capacity / 4 : (capacity > 8 ? 16 : 4);
  SetCapacity(capacity + delta);
}

const TzvWideString& TzvWideStringList::Get(int32_t aIndex) const {
  CheckIndex(aIndex);
  // The result refers into the array, so it must not be kept across changes to the list;
  // wsGetString gives a copy.
  return wslList[static_cast<size_t>(aIndex)].wsiString;
}

TzvWideString TzvWideStringList::wsGetString(int32_t aIndex) const {
  return Get(aIndex);
}

void TzvWideStringList::wsPutString(int32_t aIndex, const TzvWideString& aS) {
  // New text in a fixed place could break the order that Find depends on.
  if (wslSorted) Error(u"Operation not allowed on sorted list", 0);
  CheckIndex(aIndex);
  // Transforming before Changing means that a transformer that throws leaves the list untouched
  // and no event half announced.
  TzvWideString s = TransformString(aS);
  Changing();
  wslList[static_cast<size_t>(aIndex)].wsiString = std::move(s);
  Changed();
}

TzvObject* TzvWideStringList::wsGetObject(int32_t aIndex) const {
  CheckIndex(aIndex);
  return wslList[static_cast<size_t>(aIndex)].wsiObject;
}

void TzvWideStringList::wsPutObject(int32_t aIndex, TzvObject* aObject) {
  CheckIndex(aIndex);
  Changing();
  wslList[static_cast<size_t>(aIndex)].wsiObject = aObject;
  Changed();
}

void TzvWideStringList::Clear() {
  // Both are tested because reserved capacity without items still has to be released.
  if (wslCount == 0 && wslList.empty()) return;
  Changing();
  wslList.clear();
  wslList.shrink_to_fit();
  wslCount = 0;
  Changed();
}

// The shared last step of Add and Insert. It checks nothing: aS must already be transformed, and
// aIndex must lie between 0 and wslCount.
void TzvWideStringList::InsertItem(int32_t aIndex, TzvWideString&& aS) {
  Changing();
  if (wslCount == GetCapacity()) Grow();
  // Shift the items after aIndex up by one (the slot at wslCount is free).
  for (int32_t i = wslCount; i > aIndex; --i) {
    // Swapping moves the strings without copying their text.
    wslList[static_cast<size_t>(i)].wsiString.swap(wslList[static_cast<size_t>(i - 1)].wsiString);
    wslList[static_cast<size_t>(i)].wsiObject = wslList[static_cast<size_t>(i - 1)].wsiObject;
  }
  wslList[static_cast<size_t>(aIndex)].wsiString = std::move(aS);
  wslList[static_cast<size_t>(aIndex)].wsiObject = nullptr;
  ++wslCount;
  Changed();
}

int32_t TzvWideStringList::Add(const TzvWideString& aS) {
  TzvWideString s = TransformString(aS);
  int32_t index;
  if (!wslSorted) {
    index = wslCount;
  } else {
    int32_t found;
    int32_t lo = 0;
    int32_t hi = wslCount - 1;
    bool hit = false;
    while (lo <= hi) {
      // Written this way, the midpoint cannot overflow as lo + hi could.
      const int32_t mid = lo + ((hi - lo) >> 1);
      const int c = CompareStrings(wslList[static_cast<size_t>(mid)].wsiString, s);
      if (c < 0)
        lo = mid + 1;
      else if (c > 0)
        hi = mid - 1;
      else {
        lo = mid;
        hit = true;
        break;
      }
    }
    // On a hit this is the equal item, otherwise the first place that keeps the order. Adding "d"
    // to "a", "c", "e" goes right of "c" and left of "e", and ends with 2.
    found = lo;
    if (hit) {
      // The index of the existing item is returned; nothing is inserted and no event fires.
      if (wslDuplicates == TzvWideStringDuplicates::dupIgnore) return found;
      if (wslDuplicates == TzvWideStringDuplicates::dupError) Error(u"String list does not allow duplicates", 0);
    }
    index = found;
  }
  InsertItem(index, std::move(s));
  return index;
}

void TzvWideStringList::Insert(int32_t aIndex, const TzvWideString& aS) {
  if (wslSorted) Error(u"Operation not allowed on sorted list", 0);
  // An index equal to wslCount is allowed and appends.
  if (aIndex < 0 || aIndex > wslCount) Error(u"List index out of bounds (%d)", aIndex);
  InsertItem(aIndex, TransformString(aS));
}

void TzvWideStringList::Delete(int32_t aIndex) {
  CheckIndex(aIndex);
  Changing();
  for (int32_t i = aIndex; i < wslCount - 1; ++i) {
    // The swaps carry the deleted string to the end: removing A from A B C gives B C A, and the
    // last slot is then cleared.
    wslList[static_cast<size_t>(i)].wsiString.swap(wslList[static_cast<size_t>(i + 1)].wsiString);
    wslList[static_cast<size_t>(i)].wsiObject = wslList[static_cast<size_t>(i + 1)].wsiObject;
  }
  --wslCount;
  // Resetting the slot releases the string and drops the object pointer, so spare slots stay
  // blank.
  wslList[static_cast<size_t>(wslCount)] = TzvWideStringItem();
  Changed();
}

// Has no checks or events of its own, because Sort calls it repeatedly within a single Changing
// and Changed pair.
void TzvWideStringList::ExchangeItems(int32_t aIndex1, int32_t aIndex2) noexcept {
  std::swap(wslList[static_cast<size_t>(aIndex1)], wslList[static_cast<size_t>(aIndex2)]);
}

void TzvWideStringList::Exchange(int32_t aIndex1, int32_t aIndex2) {
  CheckIndex(aIndex1);
  CheckIndex(aIndex2);
  Changing();
  ExchangeItems(aIndex1, aIndex2);
  Changed();
}

void TzvWideStringList::Move(int32_t aCurIndex, int32_t aNewIndex) {
  if (aCurIndex == aNewIndex) return;
  if (wslSorted) Error(u"Operation not allowed on sorted list", 0);
  CheckIndex(aCurIndex);
  CheckIndex(aNewIndex);
  Changing();
  // The item is lifted out, its neighbours close the gap one by one, and it is put down at
  // aNewIndex. Moving 0 to 2 in A B C D gives B C A D.
  TzvWideStringItem item = std::move(wslList[static_cast<size_t>(aCurIndex)]);
  if (aCurIndex < aNewIndex)
    for (int32_t i = aCurIndex; i < aNewIndex; ++i)
      wslList[static_cast<size_t>(i)] = std::move(wslList[static_cast<size_t>(i + 1)]);
  else
    for (int32_t i = aCurIndex; i > aNewIndex; --i)
      wslList[static_cast<size_t>(i)] = std::move(wslList[static_cast<size_t>(i - 1)]);
  wslList[static_cast<size_t>(aNewIndex)] = std::move(item);
  Changed();
}

// Binary search, valid only while the items are in comparer order. On a miss aIndex receives the
// insertion position; among several equal items it may be any of them.
bool TzvWideStringList::Find(const TzvWideString& aS, int32_t& aIndex) const {
  const TzvWideString key = TransformString(aS);
  int32_t lo = 0;
  int32_t hi = wslCount - 1;
  while (lo <= hi) {
    const int32_t mid = lo + ((hi - lo) >> 1);
    const int c = CompareStrings(wslList[static_cast<size_t>(mid)].wsiString, key);
    if (c < 0)
      lo = mid + 1;
    else if (c > 0)
      hi = mid - 1;
    else {
      aIndex = mid;
      return true;
    }
  }
  aIndex = lo;
  return false;
}

int32_t TzvWideStringList::IndexOf(const TzvWideString& aS) const {
  // Without the sorted flag the order is not guaranteed, so the linear search of the base class is
  // used.
  if (!wslSorted) return TzvWideStrings::IndexOf(aS);
  int32_t index;
  return Find(aS, index) ? index : -1;
}

void TzvWideStringList::Sort() {
  if (wslSorted || wslCount < 2) return;
  Changing();
  // Both bounds are inclusive, and the sort works through indexes alone, comparing and exchanging
  // items in place.
  zvQuickSortRange(
      0, wslCount - 1,
      [this](int32_t i, int32_t j) {
        return CompareStrings(wslList[static_cast<size_t>(i)].wsiString, wslList[static_cast<size_t>(j)].wsiString);
      },
      [this](int32_t i, int32_t j) { ExchangeItems(i, j); });
  Changed();
}

void TzvWideStringList::SetSorted(bool aValue) {
  if (aValue == wslSorted) return;
  // Sorting must come before the flag is set, because Sort returns at once on a list marked as
  // sorted. Turning the flag off leaves the items in their present order.
  if (aValue) Sort();
  wslSorted = aValue;
}

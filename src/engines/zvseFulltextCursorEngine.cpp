/*
 * Turns the text fields of a record into tokens and hands them to the token indexes when the
 * record changes. TzvFulltextCursorEngine owns one index engine per full-text index of its table
 * engine, and each of those holds two parallel chains, one for the old record image and one for
 * the new: an extractor hub feeding a filter hub, with both filter hubs feeding a single token
 * index hub. Tokens are pulled on demand, so asking a filter for a token makes it ask its source,
 * back to the extractor that reads the field. Records must be handed to the extractors before the
 * index hub runs, and a field extractor yields at most one token until it is reset. The cursor
 * engine class for a table engine object is found through the class records, which carry the
 * factories.
 */
#include "zvseFulltextCursorEngine.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include <unicode/uchar.h>

#include "zvllConst.h"
#include "zvllUtils.h"
#include "zvllWideString.h"
#include "zvsdCursor.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvseFulltextTokenIndex.h"
#include "zvsrRequestDeadline.h"

// The class records below take the addresses of these pointers, not their values, so a registry
// may be put in place after the records are built.
TzvClassRegistry* gFulltextIndexCursorEngineRegistry = nullptr;
TzvClassRegistry* gTokenExtractorCursorEngineRegistry = nullptr;
TzvClassRegistry* gTokenFilterCursorEngineRegistry = nullptr;

// The text comes by value, so a caller that moves its string in pays for no copy. The filters here
// do not alter a token they were given: they make a new one and carry distance and field over.
TzvTokenRef zvCreateToken(TzvWideString aToken, int32_t aDistance, int16_t aField) {
  return TzvTokenRef(zvNew<TzvToken>(std::move(aToken), aDistance, aField));
}

namespace {

// The unary plus turns the captureless lambda into a plain function pointer, the form in which a
// class record can hold it. One template serves each concrete extractor class, so their
// constructors must all take these three arguments.
template <class C> constexpr auto FtceExtractorFactory() {
  return +[](TzvFulltextIndexCursorEngine* aParent, TzvTokenExtractorHubCursorEngine* aHub,
             TzvBaseTokenExtractorTableEngine* aTableEngine) -> TzvBaseTokenExtractorCursorEngine* {
    return new C(aParent, aHub, aTableEngine);
  };
}

// As for extractors, with one more argument: the source the new filter pulls its tokens from.
template <class C> constexpr auto FtceFilterFactory() {
  return +[](TzvFulltextIndexCursorEngine* aParent, TzvTokenFilterHubCursorEngine* aHub,
             TzvBaseTokenFilterTableEngine* aTableEngine,
             TzvBaseTokenSourceCursorEngine* aSource) -> TzvBaseTokenFilterCursorEngine* {
    return new C(aParent, aHub, aTableEngine, aSource);
  };
}

// Frees from the back, so in a filter hub a filter goes before the one it reads from. Each pointer
// leaves the list before its object is freed, so the list never holds a dangling pointer.
template <class T> void FtceFreeList(std::vector<T*>& aList) noexcept {
  while (!aList.empty()) {
    T* last = aList.back();
    aList.pop_back();
    last->Free();
  }
}

// Refuses a negative index too; the hubs handle their special index -1 before they call this.
template <class T> T* FtceAt(const std::vector<T*>& aList, int32_t aIndex) {
  if (aIndex < 0 || aIndex >= static_cast<int32_t>(aList.size()))
    throw ERangeError(zvFormat(u"Index out of bounds: %d", {aIndex}));
  return aList[static_cast<size_t>(aIndex)];
}

// Holds the request deadline while BLOBs are read for the index.
class TzvFtceDeadlineLock {
public:
  TzvFtceDeadlineLock() noexcept { zvLockTimeout(); }
  // An exception leaving a destructor would end the program, even more surely while a BLOB read
  // error is already unwinding the stack, hence the catch-all.
  ~TzvFtceDeadlineLock() {
    try {
      zvUnlockTimeout();
    } catch (...) {
      // Balanced by construction.
    }
  }
  // A copy would unlock a second time for a single lock.
  TzvFtceDeadlineLock(const TzvFtceDeadlineLock&) = delete;
  TzvFtceDeadlineLock& operator=(const TzvFtceDeadlineLock&) = delete;
};

} // namespace

// ---- class records -------------------------------------------------------------------------------------------------

ZV_DEFINE_CLASSINFO(TzvBaseTokenSourceCursorEngine, TzvRegisterableClassInfo,
                    (u"TzvBaseTokenSourceCursorEngine", &TzvBaseRegisterableEngine::zvClassInfo));
ZV_DEFINE_CLASSINFO(TzvTokenExtractorSourceRedirectorCursorEngine, TzvRegisterableClassInfo,
                    (u"TzvTokenExtractorSourceRedirectorCursorEngine", &TzvBaseTokenSourceCursorEngine::zvClassInfo));
// The base record of a family names the family's registry and has no factory, since the class
// itself is abstract.
ZV_DEFINE_CLASSINFO(TzvBaseTokenExtractorCursorEngine, TzvBaseTokenExtractorCursorEngine::TClassInfo,
                    (u"TzvBaseTokenExtractorCursorEngine", &TzvBaseTokenSourceCursorEngine::zvClassInfo, nullptr,
                     &gTokenExtractorCursorEngineRegistry));
// A concrete class carries its factory here; CreateFor calls whatever the record it finds holds.
ZV_DEFINE_CLASSINFO(TzvTokenExtractorHubCursorEngine, TzvBaseTokenExtractorCursorEngine::TClassInfo,
                    (u"TzvTokenExtractorHubCursorEngine", &TzvBaseTokenExtractorCursorEngine::zvClassInfo,
                     FtceExtractorFactory<TzvTokenExtractorHubCursorEngine>()));
ZV_DEFINE_CLASSINFO(TzvFieldTokenExtractorCursorEngine, TzvBaseTokenExtractorCursorEngine::TClassInfo,
                    (u"TzvFieldTokenExtractorCursorEngine", &TzvBaseTokenExtractorCursorEngine::zvClassInfo,
                     FtceExtractorFactory<TzvFieldTokenExtractorCursorEngine>()));
ZV_DEFINE_CLASSINFO(TzvBaseTokenFilterCursorEngine, TzvBaseTokenFilterCursorEngine::TClassInfo,
                    (u"TzvBaseTokenFilterCursorEngine", &TzvBaseTokenSourceCursorEngine::zvClassInfo, nullptr,
                     &gTokenFilterCursorEngineRegistry));

// The # operator makes a string of the class name and u## puts the prefix before it, giving a
// char16_t literal such as u"TzvTokenFilterHubCursorEngine". The record's name thus cannot drift
// from the class name, on which the lookup in CreateFor depends.
#define ZV_DEFINE_FILTER_CURSOR_ENGINE(Name, Base)                                                                     \
  ZV_DEFINE_CLASSINFO(Name, Name::TClassInfo, (u## #Name, &Base::zvClassInfo, FtceFilterFactory<Name>()));
// The same record with a null factory, for classes that only serve as a base of others.
#define ZV_DEFINE_ABSTRACT_FILTER_CURSOR_ENGINE(Name, Base)                                                            \
  ZV_DEFINE_CLASSINFO(Name, Name::TClassInfo, (u## #Name, &Base::zvClassInfo, nullptr));
ZV_DEFINE_FILTER_CURSOR_ENGINE(TzvTokenFilterHubCursorEngine, TzvBaseTokenFilterCursorEngine)
ZV_DEFINE_ABSTRACT_FILTER_CURSOR_ENGINE(TzvBaseSeparatorTokenFilterCursorEngine, TzvBaseTokenFilterCursorEngine)
ZV_DEFINE_FILTER_CURSOR_ENGINE(TzvWideCharSeparatorTokenFilterCursorEngine, TzvBaseSeparatorTokenFilterCursorEngine)
ZV_DEFINE_FILTER_CURSOR_ENGINE(TzvCategorySeparatorTokenFilterCursorEngine, TzvBaseSeparatorTokenFilterCursorEngine)
ZV_DEFINE_ABSTRACT_FILTER_CURSOR_ENGINE(TzvTransformerTokenFilterCursorEngine, TzvBaseTokenFilterCursorEngine)
ZV_DEFINE_ABSTRACT_FILTER_CURSOR_ENGINE(TzvBaseLocaleMappingTokenFilterCursorEngine,
                                        TzvTransformerTokenFilterCursorEngine)
ZV_DEFINE_FILTER_CURSOR_ENGINE(TzvLowercaseLocaleMappingTokenFilterCursorEngine,
                               TzvBaseLocaleMappingTokenFilterCursorEngine)
ZV_DEFINE_FILTER_CURSOR_ENGINE(TzvUppercaseLocaleMappingTokenFilterCursorEngine,
                               TzvBaseLocaleMappingTokenFilterCursorEngine)
ZV_DEFINE_FILTER_CURSOR_ENGINE(TzvCustomLocaleMappingTokenFilterCursorEngine,
                               TzvBaseLocaleMappingTokenFilterCursorEngine)
ZV_DEFINE_ABSTRACT_FILTER_CURSOR_ENGINE(TzvBaseFoldStringTokenFilterCursorEngine,
                                        TzvTransformerTokenFilterCursorEngine)
ZV_DEFINE_FILTER_CURSOR_ENGINE(TzvPreComposeFoldStringTokenFilterCursorEngine,
                               TzvBaseFoldStringTokenFilterCursorEngine)
ZV_DEFINE_FILTER_CURSOR_ENGINE(TzvDecomposeFoldStringTokenFilterCursorEngine, TzvBaseFoldStringTokenFilterCursorEngine)
ZV_DEFINE_FILTER_CURSOR_ENGINE(TzvCustomFoldStringTokenFilterCursorEngine, TzvBaseFoldStringTokenFilterCursorEngine)
ZV_DEFINE_FILTER_CURSOR_ENGINE(TzvStringReplaceTokenFilterCursorEngine, TzvBaseTokenFilterCursorEngine)
#undef ZV_DEFINE_FILTER_CURSOR_ENGINE
#undef ZV_DEFINE_ABSTRACT_FILTER_CURSOR_ENGINE

ZV_DEFINE_CLASSINFO(TzvFulltextIndexCursorEngine, TzvFulltextIndexCursorEngine::TClassInfo,
                    (u"TzvFulltextIndexCursorEngine", &TzvBaseRegisterableEngine::zvClassInfo,
                     +[](TzvFulltextCursorEngine* aParent, TzvFulltextIndexTableEngine* aTableEngine) {
                       return new TzvFulltextIndexCursorEngine(aParent, aTableEngine);
                     },
                     &gFulltextIndexCursorEngineRegistry));
// The factory is the class's own Create instead of a lambda, because it has to check the type of
// the table engine first.
ZV_DEFINE_CLASSINFO(TzvFulltextCursorEngine, TzvBaseFulltextCursorEngine::TClassInfo,
                    (u"TzvFulltextCursorEngine", &TzvBaseFulltextCursorEngine::zvClassInfo,
                     &TzvFulltextCursorEngine::Create));

// ---- redirector and extractors -------------------------------------------------------------------------------------

void TzvTokenExtractorSourceRedirectorCursorEngine::Reset() {
  // Must go to the Internal method: the parent's Reset would pass the call to its filter hub,
  // whose source is this redirector, and the two would call each other without end.
  tesrceParent->ResetInternal();
}

TzvTokenRef TzvTokenExtractorSourceRedirectorCursorEngine::NextToken() {
  // Likewise NextTokenInternal, the unfiltered token, for the same reason as in Reset.
  return tesrceParent->NextTokenInternal();
}

// An extractor may have filters of its own, apart from those of the whole index. The filter hub
// then reads from a redirector that leads back to this extractor's raw tokens, so the outside sees
// filtered tokens through the same NextToken.
TzvBaseTokenExtractorCursorEngine::TzvBaseTokenExtractorCursorEngine(TzvFulltextIndexCursorEngine* aParent,
                                                                     TzvTokenExtractorHubCursorEngine* aHub,
                                                                     TzvBaseTokenExtractorTableEngine* aTableEngine)
    : TzvBaseTokenSourceCursorEngine(aParent), bteceParentTokenExtractorHubCursorEngine(aHub),
      bteceTokenExtractorTableEngine(aTableEngine) {
  // Without filters of its own the extractor gets neither hub nor redirector, and Reset and
  // NextToken go straight to the Internal methods.
  if (aTableEngine->TokenFilterHub() == nullptr) return;
  bteceTokenFilterHubSource = new TzvTokenExtractorSourceRedirectorCursorEngine(aParent, this);
  try {
    bteceTokenFilterHub = static_cast<TzvTokenFilterHubCursorEngine*>(TzvBaseTokenFilterCursorEngine::CreateFor(
        aParent, nullptr, aTableEngine->TokenFilterHub(), bteceTokenFilterHubSource));
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the redirector has to
    // be freed here.
    zvFreeAndNil(bteceTokenFilterHubSource);
    throw;
  }
}

TzvBaseTokenExtractorCursorEngine::~TzvBaseTokenExtractorCursorEngine() {
  // The hub goes first, because its filters hold pointers to the redirector.
  zvFreeAndNil(bteceTokenFilterHub);
  zvFreeAndNil(bteceTokenFilterHubSource);
}

// Picks the cursor engine class by the class name of the table engine, with "TableEngine" and
// "CursorEngine" as the differing parts of the two names: TzvFieldTokenExtractorTableEngine goes
// with TzvFieldTokenExtractorCursorEngine. Renaming one side alone would part the pair.
TzvBaseTokenExtractorCursorEngine* TzvBaseTokenExtractorCursorEngine::CreateFor(
    TzvFulltextIndexCursorEngine* aParent, TzvTokenExtractorHubCursorEngine* aHub,
    TzvBaseTokenExtractorTableEngine* aTableEngine) {
  const auto* info = zvseFindFulltextEngineClass<TClassInfo, EzvBaseTokenExtractorCursorEngineException>(
      &zvClassInfo, aTableEngine->ClassName(), u"TableEngine", u"CursorEngine", u"TokenExtractor");
  // The record is used without a test, so the lookup is relied on to raise when no class fits.
  return info->Create()(aParent, aHub, aTableEngine);
}

// With filters the reset enters at the hub and comes back through the redirector to ResetInternal,
// so filters holding a half-used token are reset along with the extractor.
void TzvBaseTokenExtractorCursorEngine::Reset() {
  if (bteceTokenFilterHub != nullptr)
    bteceTokenFilterHub->Reset();
  else
    ResetInternal();
}

// Null means that no tokens are left, not that one token was empty.
TzvTokenRef TzvBaseTokenExtractorCursorEngine::NextToken() {
  return bteceTokenFilterHub != nullptr ? bteceTokenFilterHub->NextToken() : NextTokenInternal();
}

// The static_cast rests on CreateFor, which pairs this class with the hub table engine by name;
// building the hub on another kind of table engine would be undefined.
TzvTokenExtractorHubCursorEngine::TzvTokenExtractorHubCursorEngine(TzvFulltextIndexCursorEngine* aParent,
                                                                   TzvTokenExtractorHubCursorEngine* aHub,
                                                                   TzvBaseTokenExtractorTableEngine* aTableEngine)
    : TzvBaseTokenExtractorCursorEngine(aParent, aHub, aTableEngine),
      tehceTokenExtractorHubTableEngine(static_cast<TzvTokenExtractorHubTableEngine*>(aTableEngine)) {
  try {
    CreateTokenExtractors();
  } catch (...) {
    // This class's destructor does not run after a throwing constructor, so the extractors made so
    // far are freed here. The base destructor does run, and finds the two base members already
    // nil.
    FtceFreeList(tehceTokenExtractors);
    zvFreeAndNil(bteceTokenFilterHub);
    zvFreeAndNil(bteceTokenFilterHubSource);
    throw;
  }
}

TzvTokenExtractorHubCursorEngine::~TzvTokenExtractorHubCursorEngine() {
  FtceFreeList(tehceTokenExtractors);
}

void TzvTokenExtractorHubCursorEngine::CreateTokenExtractors() {
  for (int32_t i = 0; i < tehceTokenExtractorHubTableEngine->TokenExtractorCount(); ++i) {
    // Room is made before the engine is created, so the push_back cannot fail for lack of memory
    // and leak the new engine.
    tehceTokenExtractors.reserve(tehceTokenExtractors.size() + 1);
    tehceTokenExtractors.push_back(
        CreateFor(btsceParentFulltextIndexCursorEngine, this, tehceTokenExtractorHubTableEngine->TokenExtractor(i)));
  }
}

// Index -1 stands for the hub itself; 0 and up are its extractors, and anything else raises
// ERangeError.
TzvBaseTokenExtractorCursorEngine* TzvTokenExtractorHubCursorEngine::TokenExtractor(int32_t aIndex) {
  return aIndex == -1 ? this : FtceAt(tehceTokenExtractors, aIndex);
}

// Hands the record to the children only, a nested hub passing it on in turn. It does not restart
// them: that is the job of Reset.
void TzvTokenExtractorHubCursorEngine::Initialize(PzvRecordBuffer aRecord, const TzvRecID& aRecID, bool aReadOrg) {
  for (TzvBaseTokenExtractorCursorEngine* e : tehceTokenExtractors)
    e->Initialize(aRecord, aRecID, aReadOrg);
}

// Calls the children's Reset, not their ResetInternal, so that filters belonging to a single
// extractor are reset as well.
void TzvTokenExtractorHubCursorEngine::ResetInternal() {
  for (TzvBaseTokenExtractorCursorEngine* e : tehceTokenExtractors)
    e->Reset();
  tehceCurrentExtractor = 0;
}

// Drains the extractors one after another, the first to its end before the second is asked. Once
// all are used up the position stays past the last one, so further calls keep answering null until
// a reset.
TzvTokenRef TzvTokenExtractorHubCursorEngine::NextTokenInternal() {
  while (tehceCurrentExtractor < tehceTokenExtractors.size()) {
    TzvTokenRef token = tehceTokenExtractors[tehceCurrentExtractor]->NextToken();
    if (token) {
      // A token's field is the position of its extractor in this hub, whatever the extractor
      // itself put there. Field extractors make tokens with field 0, so those of the first pass
      // unchanged, while one from the third is made anew with field 2. Text and distance are kept.
      // With nested hubs the outermost position wins.
      const auto position = static_cast<int16_t>(tehceCurrentExtractor);
      if (token->GetField() == position) return token;
      return zvCreateToken(token->Text(), token->GetDistance(), position);
    }
    ++tehceCurrentExtractor;
  }
  return nullptr;
}

// Resolves the field and its conversion once, so that reading a record needs no further descriptor
// lookup.
TzvFieldTokenExtractorCursorEngine::TzvFieldTokenExtractorCursorEngine(TzvFulltextIndexCursorEngine* aParent,
                                                                       TzvTokenExtractorHubCursorEngine* aHub,
                                                                       TzvBaseTokenExtractorTableEngine* aTableEngine)
    : TzvBaseTokenExtractorCursorEngine(aParent, aHub, aTableEngine),
      fteceFieldTokenExtractorTableEngine(static_cast<TzvFieldTokenExtractorTableEngine*>(aTableEngine)) {
  TzvFieldTokenExtractorDescriptor* descriptor = fteceFieldTokenExtractorTableEngine->FieldTokenExtractorDescriptor();
  TzvDictionaryItem* fields = nullptr;
  if (descriptor->FindRelatedDescriptorOfType(&TzvFieldsDescriptor::zvClassInfo, fields))
    fteceFieldsDescriptor = dynamic_cast<TzvFieldsDescriptor*>(fields);
  const int32_t number = descriptor->FieldNumber();
  // With no fields descriptor, or a field number outside 0 to FieldCount - 1, no conversion is
  // chosen, and the extractor then yields no tokens instead of raising.
  if (fteceFieldsDescriptor == nullptr || number < 0 || number >= fteceFieldsDescriptor->FieldCount()) return;
  fteceFieldNumber = number;
  fteceField = fteceFieldsDescriptor->FieldDescriptor(number);
  // Code page 0 makes FtceWiden turn each byte into one UTF-16 unit.
  fteceCodepage = fteceField->UsedStorageCodePage();
  switch (fteceField->FieldType()) {
  case TzvFieldType::zvtBlobMemo:
    fteceFieldToToken = &TzvFieldTokenExtractorCursorEngine::fteceMemoConvert;
    break;
  case TzvFieldType::zvtShortString:
    fteceFieldToToken = &TzvFieldTokenExtractorCursorEngine::fteceShortStringConvert;
    break;
  case TzvFieldType::zvtNullString:
    fteceFieldToToken = &TzvFieldTokenExtractorCursorEngine::fteceNullStringConvert;
    break;
  case TzvFieldType::zvtWideString:
    fteceFieldToToken = &TzvFieldTokenExtractorCursorEngine::fteceWideStringConvert;
    break;
  case TzvFieldType::zvtBlobWideMemo:
    fteceFieldToToken = &TzvFieldTokenExtractorCursorEngine::fteceWideMemoConvert;
    break;
  // A field of another type leaves the conversion unset, which NextTokenInternal takes as "no
  // token".
  default:
    break;
  }
}

// Only the pointer is kept, so the record buffer must stay valid until the tokens have been read.
// The mark fteceUsed is left alone: handing over a new record does not by itself make the
// extractor yield again.
void TzvFieldTokenExtractorCursorEngine::Initialize(PzvRecordBuffer aRecord, const TzvRecID& aRecID, bool aReadOrg) {
  fteceRecord = aRecord;
  fteceRecID = aRecID;
  fteceReadOrg = aReadOrg;
}

// The whole field is one token; splitting it into words is left to the filters. A null record, as
// for the missing side of an insert or a delete, gives none.
TzvTokenRef TzvFieldTokenExtractorCursorEngine::NextTokenInternal() {
  if (fteceUsed || fteceFieldToToken == nullptr || fteceRecord == nullptr) return nullptr;
  // Set before the field is looked at, so a null or empty field counts as used and is not read
  // again on the next call.
  fteceUsed = true;
  if (fteceFieldsDescriptor->IsRecordFieldNullFast(fteceFieldNumber, fteceRecord)) return nullptr;
  return (this->*fteceFieldToToken)();
}

// An empty text gives null, which tells the hub that this extractor is done and lets it go on to
// the next. Distance and field start at 0; the hub puts in the real field position.
TzvTokenRef TzvFieldTokenExtractorCursorEngine::TokenOf(TzvWideString aText) {
  if (aText.empty()) return nullptr;
  return zvCreateToken(std::move(aText), 0, 0);
}

namespace {
// 8-bit text in the code page, or widened byte by byte without one.
TzvWideString FtceWiden(const uint8_t* aBytes, size_t aLength, uint16_t aCodepage) {
  // Leaves before aBytes is touched, since the data pointer of an empty vector may be null.
  if (aLength == 0) return TzvWideString();
  if (aCodepage != 0) return zvBytesToWideString(aBytes, aLength, aCodepage);
  TzvWideString wide(aLength, u'\0');
  zvExpandAnsiToWide(aBytes, wide.data(), aLength);
  return wide;
}
} // namespace

// The first byte holds the length and the text follows it, so the field's Length counts one byte
// more than the text can fill. The stored length is clipped to that room: with Length 11, a length
// byte of 200 still reads only 10 characters, and the read stays inside the field.
TzvTokenRef TzvFieldTokenExtractorCursorEngine::fteceShortStringConvert() {
  const uint8_t* data = fteceRecord + fteceField->Offset();
  const size_t room = fteceField->Length() > 0 ? static_cast<size_t>(fteceField->Length()) - 1 : 0;
  const size_t length = std::min<size_t>(data[0], room);
  return TokenOf(FtceWiden(data + 1, length, fteceCodepage));
}

// The text ends at the first zero byte, or at the end of the field when there is none: a field of
// 10 bytes filled to the brim gives all 10. The search is bounded by the field's length, which is
// taken as 0 when negative.
TzvTokenRef TzvFieldTokenExtractorCursorEngine::fteceNullStringConvert() {
  const uint8_t* data = fteceRecord + fteceField->Offset();
  const auto room = static_cast<size_t>(std::max(fteceField->Length(), 0));
  const auto* end = static_cast<const uint8_t*>(std::memchr(data, 0, room));
  return TokenOf(FtceWiden(data, end != nullptr ? static_cast<size_t>(end - data) : room, fteceCodepage));
}

// Length counts bytes, so a field of 22 bytes has room for 11 units, and a zero unit ends the text
// earlier.
TzvTokenRef TzvFieldTokenExtractorCursorEngine::fteceWideStringConvert() {
  const uint8_t* data = fteceRecord + fteceField->Offset();
  const auto room = static_cast<size_t>(std::max(fteceField->Length(), 0)) / 2;
  TzvWideString text;
  for (size_t i = 0; i < room; ++i) {
    // Put together byte by byte, low byte first, so neither the alignment of the field nor the
    // byte order of the machine matters: 41 00 gives U+0041.
    const auto unit = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    if (unit == 0) break;
    text.push_back(unit);
  }
  return TokenOf(std::move(text));
}

// False means there is nothing to read from: the field holds BLOB number 0, or the engine has no
// cursor. A BLOB of length 0 answers true with no bytes. Failures of the cursor raise with its
// result code, because the conversions return a token and have no other way to report them.
bool TzvFieldTokenExtractorCursorEngine::ReadBlob(std::vector<uint8_t>& aBytes) {
  aBytes.clear();
  TzvBlobNr blob = 0;
  // Copied instead of read through a cast pointer, as the field may lie unaligned in the record.
  std::memcpy(&blob, fteceRecord + fteceField->Offset(), sizeof blob);
  if (blob == 0) return false;
  TzvAbstractCursor* cursor =
      btsceParentFulltextIndexCursorEngine != nullptr ? btsceParentFulltextIndexCursorEngine->Cursor() : nullptr;
  if (cursor == nullptr) return false;
  // Holds from here to each way out, the throws included, so that it covers both the length query
  // and the read.
  TzvFtceDeadlineLock held;
  uint32_t length = 0;
  // fteceReadOrg is true for the old image and false for the new one, and has to be the same in
  // both calls, or the length could belong to another version of the BLOB than the bytes.
  TzvResult r = cursor->sbcBlobGetLength(fteceRecID, fteceFieldNumber, blob, length, fteceReadOrg, nullptr);
  if (r != 0) throw EzvFieldTokenExtractorCursorEngineException(r);
  if (length == 0) return true;
  TzvMemoryStream stream;
  r = cursor->sbcBlobRead(fteceRecID, fteceFieldNumber, blob, 0, length, &stream, fteceReadOrg, nullptr);
  if (r != 0) throw EzvFieldTokenExtractorCursorEngineException(r);
  const auto* p = static_cast<const uint8_t*>(stream.Memory());
  // Takes the size of the stream, not the length asked for, so only bytes that really arrived are
  // copied.
  aBytes.assign(p, p + stream.Size());
  return true;
}

TzvTokenRef TzvFieldTokenExtractorCursorEngine::fteceMemoConvert() {
  std::vector<uint8_t> bytes;
  if (!ReadBlob(bytes)) return nullptr;
  return TokenOf(FtceWiden(bytes.data(), bytes.size(), fteceCodepage));
}

// An odd last byte is dropped: 7 bytes give 3 units. Unlike in a fixed wide string field, a zero
// unit does not end the text here.
TzvTokenRef TzvFieldTokenExtractorCursorEngine::fteceWideMemoConvert() {
  std::vector<uint8_t> bytes;
  if (!ReadBlob(bytes)) return nullptr;
  TzvWideString text(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return TokenOf(std::move(text));
}

// ---- filters -------------------------------------------------------------------------------------------------------

TzvBaseTokenFilterCursorEngine* TzvBaseTokenFilterCursorEngine::CreateFor(TzvFulltextIndexCursorEngine* aParent,
                                                                          TzvTokenFilterHubCursorEngine* aHub,
                                                                          TzvBaseTokenFilterTableEngine* aTableEngine,
                                                                          TzvBaseTokenSourceCursorEngine* aSource) {
  // Works by class name as for the extractors, with "TokenFilter" as the family. The class found
  // decides how tokens are changed; aSource decides where they come from.
  const auto* info = zvseFindFulltextEngineClass<TClassInfo, EzvBaseTokenFilterCursorEngineException>(
      &zvClassInfo, aTableEngine->ClassName(), u"TableEngine", u"CursorEngine", u"TokenFilter");
  return info->Create()(aParent, aHub, aTableEngine, aSource);
}

// tfhceTokenSource starts as the hub's own source and is moved along as filters are added, so for
// a hub without filters it stays the unfiltered source.
TzvTokenFilterHubCursorEngine::TzvTokenFilterHubCursorEngine(TzvFulltextIndexCursorEngine* aParent,
                                                             TzvTokenFilterHubCursorEngine* aHub,
                                                             TzvBaseTokenFilterTableEngine* aTableEngine,
                                                             TzvBaseTokenSourceCursorEngine* aSource)
    : TzvBaseTokenFilterCursorEngine(aParent, aHub, aTableEngine, aSource),
      tfhceTokenFilterHubTableEngine(static_cast<TzvTokenFilterHubTableEngine*>(aTableEngine)),
      tfhceTokenSource(aSource) {
  try {
    CreateTokenFilters();
  } catch (...) {
    // Needed because the destructor is not run when the constructor throws.
    FtceFreeList(tfhceTokenFilters);
    throw;
  }
}

TzvTokenFilterHubCursorEngine::~TzvTokenFilterHubCursorEngine() {
  FtceFreeList(tfhceTokenFilters);
}

// Links the filters into a chain: the first reads from the hub's source, and each later one from
// the filter before it. The order in the table engine is thus the order of processing, and
// lowering case before or after a replacement can give different tokens.
void TzvTokenFilterHubCursorEngine::CreateTokenFilters() {
  for (int32_t i = 0; i < tfhceTokenFilterHubTableEngine->TokenFilterCount(); ++i) {
    tfhceTokenFilters.reserve(tfhceTokenFilters.size() + 1);
    tfhceTokenFilters.push_back(CreateFor(btsceParentFulltextIndexCursorEngine, this,
                                          tfhceTokenFilterHubTableEngine->TokenFilter(i), tfhceTokenSource));
    // After the loop this is the last filter, the end of the chain from which finished tokens
    // come.
    tfhceTokenSource = tfhceTokenFilters.back();
  }
}

// Index -1 answers the hub itself, as in the extractor hub.
TzvBaseTokenFilterCursorEngine* TzvTokenFilterHubCursorEngine::TokenFilter(int32_t aIndex) {
  return aIndex == -1 ? this : FtceAt(tfhceTokenFilters, aIndex);
}

TzvBaseSeparatorTokenFilterCursorEngine::TzvBaseSeparatorTokenFilterCursorEngine(
    TzvFulltextIndexCursorEngine* aParent, TzvTokenFilterHubCursorEngine* aHub,
    TzvBaseTokenFilterTableEngine* aTableEngine, TzvBaseTokenSourceCursorEngine* aSource)
    : TzvBaseTokenFilterCursorEngine(aParent, aHub, aTableEngine, aSource),
      bstfceSeparatorDistance(
          static_cast<TzvBaseSeparatorTokenFilterDescriptor*>(aTableEngine->TokenFilterDescriptor())
              ->SeparatorDistance()) {}

// Drops the rest of a half-split input token before the source is reset; otherwise the next record
// would begin with words of the former one.
void TzvBaseSeparatorTokenFilterCursorEngine::Reset() {
  bstfceInputToken = nullptr;
  bstfceInputPos = 0;
  TzvBaseTokenFilterCursorEngine::Reset();
}

// Cuts each input token at runs of separators and returns one word per call, keeping the input
// token and the position in it between calls. Example with separator distance 3: "red, blue"
// arriving with distance 0, comma and blank being separators, gives "red" with distance 0 and then
// "blue" with distance 3.
TzvTokenRef TzvBaseSeparatorTokenFilterCursorEngine::NextToken() {
  for (;;) {
    if (!bstfceInputToken) {
      if (btfceTokenSource == nullptr) return nullptr;
      bstfceInputToken = btfceTokenSource->NextToken();
      if (!bstfceInputToken) return nullptr;
      bstfceInputPos = 0;
      // The first word takes over the distance of the input token, so separators at the end of the
      // former input token have no effect on it.
      bstfceNextDistance = bstfceInputToken->GetDistance();
    }
    // A reference into the input token, so it must not be used once bstfceInputToken has been
    // cleared further down.
    const TzvWideString& text = bstfceInputToken->Text();
    const size_t size = text.size();
    const size_t skippedFrom = bstfceInputPos;
    while (bstfceInputPos < size && IsSeparator(text[bstfceInputPos]))
      ++bstfceInputPos;
    // A run of separators counts once, however long it is. The maximum lets a greater distance
    // that came with the input token stand.
    if (bstfceInputPos > skippedFrom) bstfceNextDistance = std::max(bstfceNextDistance, bstfceSeparatorDistance);
    const size_t start = bstfceInputPos;
    while (bstfceInputPos < size && !IsSeparator(text[bstfceInputPos]))
      ++bstfceInputPos;
    TzvTokenRef result;
    // Here start is 0 only when no separator was skipped, for a text made up of separators alone
    // has start equal to its size.
    if (start == 0 && bstfceInputPos == size) {
      // No separator at all (an empty token included): the input token itself.
      result = std::move(bstfceInputToken);
      bstfceInputToken = nullptr;
      return result;
    }
    if (bstfceInputPos > start)
      result = zvCreateToken(text.substr(start, bstfceInputPos - start), bstfceNextDistance,
                             bstfceInputToken->GetField());
    // Whatever follows in the same input token is at least 1 away from this word; the separators
    // skipped on the next call may raise that.
    if (bstfceInputPos >= size)
      bstfceInputToken = nullptr;
    else
      bstfceNextDistance = 1;
    // When only separators were left there is no word, and the loop fetches the next input token.
    // Returning null instead would tell the caller that the tokens had ended.
    if (result) return result;
  }
}

TzvWideCharSeparatorTokenFilterCursorEngine::TzvWideCharSeparatorTokenFilterCursorEngine(
    TzvFulltextIndexCursorEngine* aParent, TzvTokenFilterHubCursorEngine* aHub,
    TzvBaseTokenFilterTableEngine* aTableEngine, TzvBaseTokenSourceCursorEngine* aSource)
    : TzvBaseSeparatorTokenFilterCursorEngine(aParent, aHub, aTableEngine, aSource),
      wcstfceSeparatorChar(static_cast<TzvWideCharSeparatorTokenFilterDescriptor*>(aTableEngine->TokenFilterDescriptor())
                               ->SeparatorChar()) {}

// The categories are taken from the descriptor once, when the filter is built, and not asked for
// again per character.
TzvCategorySeparatorTokenFilterCursorEngine::TzvCategorySeparatorTokenFilterCursorEngine(
    TzvFulltextIndexCursorEngine* aParent, TzvTokenFilterHubCursorEngine* aHub,
    TzvBaseTokenFilterTableEngine* aTableEngine, TzvBaseTokenSourceCursorEngine* aSource)
    : TzvBaseSeparatorTokenFilterCursorEngine(aParent, aHub, aTableEngine, aSource),
      cstfceSeparatorCategories(
          static_cast<TzvCategorySeparatorTokenFilterDescriptor*>(aTableEngine->TokenFilterDescriptor())
              ->SeparatorCategories()) {}

// Looks at one UTF-16 unit at a time, so a character outside the basic plane is tested as its two
// surrogates and not by its own category.
bool TzvCategorySeparatorTokenFilterCursorEngine::IsSeparator(char16_t aChar) const {
  return zvCategoryLookup(aChar, cstfceSeparatorCategories);
}

// Changes the text only; distance and field are carried over, so a token stays in its place. If
// the transformation leaves nothing, an empty token is passed on, because null would mean the end
// of the tokens.
TzvTokenRef TzvTransformerTokenFilterCursorEngine::NextToken() {
  TzvTokenRef token = TzvBaseTokenFilterCursorEngine::NextToken();
  if (!token || !ttfceTransformer) return token;
  TzvWideString out;
  ttfceTransformer->Transform(token->Text(), out);
  return zvCreateToken(std::move(out), token->GetDistance(), token->GetField());
}

// Serves the lowercase, uppercase and custom variants alike: what the mapping does comes from the
// flags of the descriptor. The transformer is made once and reused for each token.
TzvBaseLocaleMappingTokenFilterCursorEngine::TzvBaseLocaleMappingTokenFilterCursorEngine(
    TzvFulltextIndexCursorEngine* aParent, TzvTokenFilterHubCursorEngine* aHub,
    TzvBaseTokenFilterTableEngine* aTableEngine, TzvBaseTokenSourceCursorEngine* aSource)
    : TzvTransformerTokenFilterCursorEngine(aParent, aHub, aTableEngine, aSource) {
  auto* descriptor = static_cast<TzvBaseLocaleMappingTokenFilterDescriptor*>(aTableEngine->TokenFilterDescriptor());
  // A missing locale descriptor is allowed and gives locale 0.
  TzvLocaleDescriptor* locale = descriptor->UsedLocaleDescriptor();
  ttfceTransformer = zvNew<TzvWideStringLocaleMappingTransformer>(locale != nullptr ? locale->Locale() : 0u,
                                                                  descriptor->Flags());
}

// Shared by the three folding variants in the same way: only the descriptor's flags tell them
// apart here, and no locale is involved.
TzvBaseFoldStringTokenFilterCursorEngine::TzvBaseFoldStringTokenFilterCursorEngine(
    TzvFulltextIndexCursorEngine* aParent, TzvTokenFilterHubCursorEngine* aHub,
    TzvBaseTokenFilterTableEngine* aTableEngine, TzvBaseTokenSourceCursorEngine* aSource)
    : TzvTransformerTokenFilterCursorEngine(aParent, aHub, aTableEngine, aSource) {
  auto* descriptor = static_cast<TzvBaseFoldStringTokenFilterDescriptor*>(aTableEngine->TokenFilterDescriptor());
  ttfceTransformer = zvNew<TzvWideStringFoldStringTransformer>(descriptor->Flags());
}

TzvStringReplaceTokenFilterCursorEngine::TzvStringReplaceTokenFilterCursorEngine(
    TzvFulltextIndexCursorEngine* aParent, TzvTokenFilterHubCursorEngine* aHub,
    TzvBaseTokenFilterTableEngine* aTableEngine, TzvBaseTokenSourceCursorEngine* aSource)
    : TzvBaseTokenFilterCursorEngine(aParent, aHub, aTableEngine, aSource) {
  auto* descriptor = static_cast<TzvStringReplaceTokenFilterDescriptor*>(aTableEngine->TokenFilterDescriptor());
  // The items are copied in the descriptor's order, and Apply depends on that order.
  for (int32_t i = 0; i < descriptor->ItemCount(); ++i)
    srtfceItems.push_back(descriptor->Item(i));
}

namespace {

// Folds A to Z only, by adding 32: 65 becomes 97. Letters beyond ASCII come back as they are.
char16_t FtceAsciiLower(char16_t aChar) noexcept {
  return aChar >= u'A' && aChar <= u'Z' ? static_cast<char16_t>(aChar + 32) : aChar;
}

// The system's simple case mapping, unit by unit (positions stay where they are).
TzvWideString FtceLower(const TzvWideString& aText) {
  TzvWideString lower(aText);
  // A mapping that would not fit into one unit is skipped, which keeps the lowered copy exactly as
  // long as the original.
  for (char16_t& c : lower)
    c = static_cast<char16_t>(u_tolower(c) <= 0xFFFF ? u_tolower(c) : c);
  return lower;
}

// Searches in a lowered copy when case is ignored but cuts from the original, so the parts that
// stay keep their case; this works because both have the same positions. Replacing "foo" by "x" in
// "Foo bar foo" without regard to case gives "x bar x" with aAll, and "x bar foo" without.
TzvWideString FtceReplace(const TzvWideString& aText, const TzvStringReplaceTokenFilterItem& aItem, bool aAll) {
  const TzvWideString& pattern = aItem.srtfiOldPattern;
  // An empty pattern would be found at each position without moving on, and the loop below would
  // never end.
  if (pattern.empty()) return aText;
  const TzvWideString haystack = aItem.srtfiIgnoreCase ? FtceLower(aText) : aText;
  const TzvWideString needle = aItem.srtfiIgnoreCase ? FtceLower(pattern) : pattern;
  TzvWideString out;
  size_t from = 0;
  for (;;) {
    const size_t at = haystack.find(needle, from);
    if (at == TzvWideString::npos) break;
    out.append(aText, from, at - from);
    out.append(aItem.srtfiNewPattern);
    // The search goes on behind the match in the original text, so inserted text is not searched
    // again, and replacing "a" by "aa" comes to an end.
    from = at + needle.size();
    if (!aAll) break;
  }
  // The rest may be empty: a start equal to the text's size is allowed by append, and from never
  // goes beyond it.
  out.append(aText, from, TzvWideString::npos);
  return out;
}

} // namespace

// Each item works on the result of the one before: with "a" to "b" followed by "b" to "c", the
// text "a" ends as "c". Changing the order of the items changes the outcome.
TzvWideString TzvStringReplaceTokenFilterCursorEngine::Apply(const std::vector<TzvStringReplaceTokenFilterItem>& aItems,
                                                             TzvWideString aText) {
  for (const TzvStringReplaceTokenFilterItem& item : aItems) {
    switch (item.srtfiReplaceKind) {
    case TzvStringReplaceKind::srkWhole: {
      const TzvWideString& old = item.srtfiOldPattern;
      // Equal sizes are checked first, which keeps the index in the loop within both texts. Case
      // is ignored here for A to Z only, whereas the partial replacements use the wider mapping of
      // FtceLower.
      bool equal = aText.size() == old.size();
      for (size_t i = 0; equal && i < old.size(); ++i)
        equal = item.srtfiIgnoreCase ? FtceAsciiLower(aText[i]) == FtceAsciiLower(old[i]) : aText[i] == old[i];
      if (equal) aText = item.srtfiNewPattern;
      break;
    }
    case TzvStringReplaceKind::srkOne:
      aText = FtceReplace(aText, item, false);
      break;
    case TzvStringReplaceKind::srkAll:
      aText = FtceReplace(aText, item, true);
      break;
    }
  }
  return aText;
}

// A token that no item changes is handed on as the same object. A text replaced by nothing stays
// in the stream as an empty token.
TzvTokenRef TzvStringReplaceTokenFilterCursorEngine::NextToken() {
  TzvTokenRef token = TzvBaseTokenFilterCursorEngine::NextToken();
  if (!token || srtfceItems.empty()) return token;
  TzvWideString text = Apply(srtfceItems, token->Text());
  if (text == token->Text()) return token;
  return zvCreateToken(std::move(text), token->GetDistance(), token->GetField());
}

// ---- full-text index -----------------------------------------------------------------------------------------------

TzvFulltextIndexCursorEngine::TzvFulltextIndexCursorEngine(TzvFulltextCursorEngine* aParent,
                                                           TzvFulltextIndexTableEngine* aTableEngine)
    : ficeParentFulltextCursorEngine(aParent), ficeFulltextIndexTableEngine(aTableEngine) {
  // Built from the source to the consumer, since each part takes the part it reads from as an
  // argument. The old and new chains come from the same table engine objects but keep separate
  // reading positions, so the index hub can read both side by side.
  try {
    ficeTokenExtractorHubOld = static_cast<TzvTokenExtractorHubCursorEngine*>(
        TzvBaseTokenExtractorCursorEngine::CreateFor(this, nullptr, aTableEngine->TokenExtractorHub()));
    ficeTokenExtractorHubNew = static_cast<TzvTokenExtractorHubCursorEngine*>(
        TzvBaseTokenExtractorCursorEngine::CreateFor(this, nullptr, aTableEngine->TokenExtractorHub()));
    ficeTokenFilterHubOld = static_cast<TzvTokenFilterHubCursorEngine*>(TzvBaseTokenFilterCursorEngine::CreateFor(
        this, nullptr, aTableEngine->TokenFilterHub(), ficeTokenExtractorHubOld));
    ficeTokenFilterHubNew = static_cast<TzvTokenFilterHubCursorEngine*>(TzvBaseTokenFilterCursorEngine::CreateFor(
        this, nullptr, aTableEngine->TokenFilterHub(), ficeTokenExtractorHubNew));
    ficeTokenIndexHub = static_cast<TzvTokenIndexHubCursorEngine*>(TzvBaseTokenIndexCursorEngine::CreateFor(
        this, nullptr, aTableEngine->TokenIndexHub(), ficeTokenFilterHubOld, ficeTokenFilterHubNew));
  } catch (...) {
    // The destructor will not run, so the parts built so far are freed here; those not reached
    // must still be nil.
    FreeParts();
    throw;
  }
}

TzvFulltextIndexCursorEngine::~TzvFulltextIndexCursorEngine() {
  FreeParts();
}

// The reverse of the order of creation: the index hub reads from the filters and the filters from
// the extractors, so no part outlives its source.
void TzvFulltextIndexCursorEngine::FreeParts() noexcept {
  zvFreeAndNil(ficeTokenIndexHub);
  zvFreeAndNil(ficeTokenFilterHubNew);
  zvFreeAndNil(ficeTokenFilterHubOld);
  zvFreeAndNil(ficeTokenExtractorHubNew);
  zvFreeAndNil(ficeTokenExtractorHubOld);
}

TzvFulltextIndexCursorEngine* TzvFulltextIndexCursorEngine::CreateFor(TzvFulltextCursorEngine* aParent,
                                                                      TzvFulltextIndexTableEngine* aTableEngine) {
  const auto* info = zvseFindFulltextEngineClass<TClassInfo, EzvFulltextIndexCursorEngineException>(
      &zvClassInfo, aTableEngine->ClassName(), u"TableEngine", u"CursorEngine", u"FulltextIndex");
  return info->Create()(aParent, aTableEngine);
}

// May be null; ReadBlob then treats a BLOB field as having no text.
TzvAbstractCursor* TzvFulltextIndexCursorEngine::Cursor() const noexcept {
  return ficeParentFulltextCursorEngine != nullptr ? ficeParentFulltextCursorEngine->FulltextCursor() : nullptr;
}

// Both chains get their record on each call, even when one side is null: an extractor keeps its
// pointer, and one left from the previous call would be read again. The old side asks for the
// original BLOB contents and the new side for the current ones.
TzvResult TzvFulltextIndexCursorEngine::UpdateIndex(TzvBaseTransaction* aTrans, PzvRecordBuffer aOldRecord,
                                                    const TzvRecID& aOldRecID, PzvRecordBuffer aNewRecord,
                                                    const TzvRecID& aNewRecID) {
  ficeTokenExtractorHubOld->Initialize(aOldRecord, aOldRecID, true);
  ficeTokenExtractorHubNew->Initialize(aNewRecord, aNewRecID, false);
  return ficeTokenIndexHub->bticeUpdateIndex(aTrans, aOldRecord, aOldRecID, aNewRecord, aNewRecID);
}

// Positions mean the same in the old and the new hub, as both were made from one table engine; -1
// answers the hub.
TzvBaseTokenExtractorCursorEngine* TzvFulltextIndexCursorEngine::TokenExtractorOld(int32_t aIndex) const {
  return ficeTokenExtractorHubOld->TokenExtractor(aIndex);
}
TzvBaseTokenExtractorCursorEngine* TzvFulltextIndexCursorEngine::TokenExtractorNew(int32_t aIndex) const {
  return ficeTokenExtractorHubNew->TokenExtractor(aIndex);
}
// Asks the new hub only, because the old one was built from the same list.
int32_t TzvFulltextIndexCursorEngine::TokenExtractorCount() const noexcept {
  return ficeTokenExtractorHubNew != nullptr ? ficeTokenExtractorHubNew->TokenExtractorCount() : 0;
}
TzvBaseTokenFilterCursorEngine* TzvFulltextIndexCursorEngine::TokenFilterOld(int32_t aIndex) const {
  return ficeTokenFilterHubOld->TokenFilter(aIndex);
}
TzvBaseTokenFilterCursorEngine* TzvFulltextIndexCursorEngine::TokenFilterNew(int32_t aIndex) const {
  return ficeTokenFilterHubNew->TokenFilter(aIndex);
}
int32_t TzvFulltextIndexCursorEngine::TokenFilterCount() const noexcept {
  return ficeTokenFilterHubNew != nullptr ? ficeTokenFilterHubNew->TokenFilterCount() : 0;
}

// ---- the full-text cursor engine -----------------------------------------------------------------------------------

TzvFulltextCursorEngine::TzvFulltextCursorEngine(TzvFulltextTableEngine* aTableEngine, TzvAbstractCursor* aCursor)
    : ftceFulltextTableEngine(aTableEngine), ftceFulltextCursor(aCursor) {
  try {
    CreateFulltextIndices();
  } catch (...) {
    // Frees the index engines already made, as the destructor is not run after a throwing
    // constructor.
    FtceFreeList(ftceFulltextIndices);
    throw;
  }
}

TzvFulltextCursorEngine::~TzvFulltextCursorEngine() {
  FreeUpdateHelpers();
  FtceFreeList(ftceFulltextIndices);
}

void TzvFulltextCursorEngine::CreateFulltextIndices() {
  for (int32_t i = 0; i < ftceFulltextTableEngine->FulltextIndexCount(); ++i) {
    // Reserved first, as in the hubs, so that a new index engine cannot be lost when the list
    // fails to grow.
    ftceFulltextIndices.reserve(ftceFulltextIndices.size() + 1);
    ftceFulltextIndices.push_back(
        TzvFulltextIndexCursorEngine::CreateFor(this, ftceFulltextTableEngine->FulltextIndex(i)));
  }
}

TzvBaseFulltextCursorEngine* TzvFulltextCursorEngine::Create(TzvBaseFulltextTableEngine* aTableEngine,
                                                             TzvAbstractCursor* aCursor) {
  // The cast gives null for a null pointer as well as for a table engine of another class, so both
  // end in the same exception.
  auto* table = dynamic_cast<TzvFulltextTableEngine*>(aTableEngine);
  if (table == nullptr) throw EzvFulltextCursorEngineException(zvrcInvalidDescriptor);
  return new TzvFulltextCursorEngine(table, aCursor);
}

TzvFulltextIndexCursorEngine* TzvFulltextCursorEngine::FulltextIndex(int32_t aIndex) const {
  return FtceAt(ftceFulltextIndices, aIndex);
}

// Passes one record change to the indexes, from the last to the first, and stops at the first
// result other than 0. Indexes handled before the failing one are not undone here; the caller gets
// the result code and has to deal with the change made under aTrans.
TzvResult TzvFulltextCursorEngine::UpdateIndex(TzvBaseTransaction* aTrans, PzvRecordBuffer aOldRecord,
                                               TzvRefNr aOldRefNr, PzvRecordBuffer aNewRecord, TzvRefNr aNewRefNr) {
  // Helper objects live for one call: the guard frees them on success, on an early return and on
  // an exception, so none is carried over to the next record.
  struct THelpersGuard {
    TzvFulltextCursorEngine* Engine;
    ~THelpersGuard() { Engine->FreeUpdateHelpers(); }
  } guard{this};
  TzvRecID oldID, newID;
  // Without a cursor the record IDs carry the reference number alone.
  if (ftceFulltextCursor != nullptr) {
    oldID = ftceFulltextCursor->acGetRecID(aOldRecord);
    newID = ftceFulltextCursor->acGetRecID(aNewRecord);
  }
  // A missing side has no record identity, whatever number the caller passed with it.
  oldID.ridRefNr = aOldRecord != nullptr ? aOldRefNr : 0;
  newID.ridRefNr = aNewRecord != nullptr ? aNewRefNr : 0;
  for (size_t i = ftceFulltextIndices.size(); i-- > 0;) {
    const TzvResult r = ftceFulltextIndices[i]->UpdateIndex(aTrans, aOldRecord, oldID, aNewRecord, newID);
    if (r != 0) return r;
  }
  return 0;
}

namespace {
// Gives the entry of that name or, where there is none, the place at which it must be inserted. It
// relies on the list being sorted by the same ordinal comparison, so entries may be added only at
// the place it gives.
auto FtceHelperAt(std::vector<std::pair<TzvString, TzvObject*>>& aList, const TzvString& aName) {
  return std::lower_bound(aList.begin(), aList.end(), aName, [](const auto& aEntry, const TzvString& aKey) {
    return zvCompareTextOrdinal(aEntry.first, aKey) < 0;
  });
}
} // namespace

TzvObject* TzvFulltextCursorEngine::ftceGetTempUpdateHelper(const TzvString& aName) const {
  // The cast is there because the search helper returns an iterator that could change the list;
  // nothing is changed here. The object found stays owned by the list.
  auto& list = const_cast<std::vector<std::pair<TzvString, TzvObject*>>&>(ftceUpdateHelpers);
  auto at = FtceHelperAt(list, aName);
  return at != list.end() && zvCompareTextOrdinal(at->first, aName) == 0 ? at->second : nullptr;
}

// Takes ownership of aObject. An object already stored under the name is freed, null removes the
// entry, and setting the same object again leaves it alive.
void TzvFulltextCursorEngine::ftceSetTempUpdateHelper(const TzvString& aName, TzvObject* aObject) {
  auto at = FtceHelperAt(ftceUpdateHelpers, aName);
  if (at != ftceUpdateHelpers.end() && zvCompareTextOrdinal(at->first, aName) == 0) {
    TzvObject* old = at->second;
    if (aObject == nullptr)
      ftceUpdateHelpers.erase(at);
    else
      at->second = aObject;
    // Freed only after the list has been changed, so code run by Free cannot find the old object
    // under its name.
    if (old != nullptr && old != aObject) old->Free();
    return;
  }
  // Null for an unknown name does nothing; otherwise the entry goes in where the order is kept.
  if (aObject != nullptr) ftceUpdateHelpers.insert(at, {aName, aObject});
}

// The list is emptied by the swap before any object is freed, so a helper that looks up another
// one while being freed finds nothing instead of a dangling pointer.
void TzvFulltextCursorEngine::FreeUpdateHelpers() noexcept {
  std::vector<std::pair<TzvString, TzvObject*>> helpers;
  helpers.swap(ftceUpdateHelpers);
  for (auto& [name, object] : helpers)
    if (object != nullptr) object->Free();
}

// ---- registration --------------------------------------------------------------------------------------------------

const TzvClassRef zvFulltextCursorEngineClasses[17] = {
    &TzvFulltextCursorEngine::zvClassInfo,
    &TzvFulltextIndexCursorEngine::zvClassInfo,
    &TzvTokenExtractorHubCursorEngine::zvClassInfo,
    &TzvFieldTokenExtractorCursorEngine::zvClassInfo,
    &TzvTokenFilterHubCursorEngine::zvClassInfo,
    &TzvWideCharSeparatorTokenFilterCursorEngine::zvClassInfo,
    &TzvCategorySeparatorTokenFilterCursorEngine::zvClassInfo,
    &TzvLowercaseLocaleMappingTokenFilterCursorEngine::zvClassInfo,
    &TzvUppercaseLocaleMappingTokenFilterCursorEngine::zvClassInfo,
    &TzvCustomLocaleMappingTokenFilterCursorEngine::zvClassInfo,
    &TzvPreComposeFoldStringTokenFilterCursorEngine::zvClassInfo,
    &TzvDecomposeFoldStringTokenFilterCursorEngine::zvClassInfo,
    &TzvCustomFoldStringTokenFilterCursorEngine::zvClassInfo,
    &TzvStringReplaceTokenFilterCursorEngine::zvClassInfo,
    &TzvTokenIndexHubCursorEngine::zvClassInfo,
    &TzvBitArrayTokenIndexCursorEngine::zvClassInfo,
    &TzvMainIndexTokenIndexCursorEngine::zvClassInfo,
};

// Registers all the classes or none. When one is refused, done is the number registered before it:
// a failure at index 4 leaves done at 4, and entries 3 down to 0 are taken back before the
// exception goes on.
void zvseRegisterFulltextCursorEngines() {
  size_t done = 0;
  try {
    for (; done < std::size(zvFulltextCursorEngineClasses); ++done)
      TzvBaseRegisterableEngine::RegisterEngine(zvFulltextCursorEngineClasses[done]);
  } catch (...) {
    while (done-- > 0)
      TzvBaseRegisterableEngine::UnregisterEngine(zvFulltextCursorEngineClasses[done]);
    throw;
  }
}

void zvseUnregisterFulltextCursorEngines() {
  // Runs in the reverse order of registration. The decrement inside the condition lets an unsigned
  // index reach 0 and then stop.
  for (size_t i = std::size(zvFulltextCursorEngineClasses); i-- > 0;)
    TzvBaseRegisterableEngine::UnregisterEngine(zvFulltextCursorEngineClasses[i]);
}

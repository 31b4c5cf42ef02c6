/*
 * Converts field values when a BLOB is on one side or both: BLOB to BLOB, string to BLOB and BLOB
 * to string. Registration ties pairs of field types to mapper classes; selecting one constructs an
 * instance whose constructor binds a conversion routine into the caller's mapping method or leaves
 * that method empty. A BLOB field's value is just a BLOB number, so the routines fetch the content
 * through the source cursor, write a new BLOB through the target cursor and store its number in
 * the target value. They return 0 on success, bmNullError when the source has no content, and
 * otherwise an error code. Registering and unregistering are counted and must be paired.
 */
#include "zvsrFieldMapper.h"

#include <algorithm>
#include <cstring>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllStreams.h"
#include "zvllWideString.h"
#include "zvplIcu.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldMapperUtils.h"
#include "zvsrFieldMapperEngineAutoInc.h"
#include "zvsrServerTableCursor.h"

namespace {

using F = TzvFieldType;

// BLOB-to-BLOB work moves this many bytes a step.
constexpr uint32_t zvcBlobMapperChunk = 65536;
// The code page of 8-bit text without one of its own.
constexpr uint32_t zvcBlobMapperDefaultCodePage = 1252;

// Each side of a pair is tested on its own, so two string types would pass as well. The string
// mappers' constructors check the direction themselves.
bool zvBlobMapperServes(F aType) {
  switch (aType) {
  case F::zvtBlob:
  case F::zvtBlobMemo:
  case F::zvtBlobGraphic:
  case F::zvtBlobWideMemo:
  case F::zvtShortString:
  case F::zvtNullString:
  case F::zvtWideString:
    return true;
  default:
    return false;
  }
}

// A field code page of 0 means it has none: 0 gives 1252, while 1250 stays 1250.
uint32_t zvBlobMapperCodePage(uint16_t aCodePage) {
  return aCodePage != 0 ? aCodePage : zvcBlobMapperDefaultCodePage;
}

// A stream codec that must exist: an unknown code page is an operating-system error of the conversion.
void zvBlobMapperCheckCodec(const TzvplIcuStreamCodec& aCodec, std::u16string_view aRoutine) {
  // The conversion routines call this before they create their writer, so an unknown code page
  // throws while no target BLOB exists yet.
  if (!aCodec.Supported())
    throw zvCreateOSErrorFor<EzvBaseException>(EINVAL, zvrcOSError, u"", TzvString(aRoutine) + u"/ucnv_open/1");
}
void zvBlobMapperCheckStatus(TzvplIcuStatus aStatus, std::u16string_view aRoutine) {
  if (aStatus != TzvplIcuStatus::Ok)
    throw zvCreateOSErrorFor<EzvBaseException>(EINVAL, zvrcOSError, u"", TzvString(aRoutine) + u"/ucnv_convert/1");
}

// The selection shared by the family: both types served and both cursors table cursors of the server; then an
// instance of the class asked, whose constructor binds its routine (or none).
template <class C>
TzvBaseFieldMapper* zvBlobSelect(TzvFieldDescriptor* aSourceField, TzvAbstractCursor* aSourceCursor,
                                 TzvFieldDescriptor* aTargetField, TzvAbstractCursor* aTargetCursor,
                                 TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper) {
  // Cleared first, so that each refusal below leaves the caller an empty method together with the
  // null pointer.
  aMapper.Clear();
  if (aSourceField == nullptr || aTargetField == nullptr) return nullptr;
  if (!zvBlobMapperServes(aSourceField->FieldType()) || !zvBlobMapperServes(aTargetField->FieldType())) return nullptr;
  // The cast gives null for a null cursor too, so the one test below covers a missing cursor and a
  // cursor of another class.
  auto* source = dynamic_cast<TzvServerTableCursor*>(aSourceCursor);
  auto* target = dynamic_cast<TzvServerTableCursor*>(aTargetCursor);
  if (source == nullptr || target == nullptr) return nullptr;
  // The constructor binds aMapper to the new instance, so the method may be called only while that
  // instance lives.
  return new C(aSourceField, source, aTargetField, target, aMapperDesc, aMapper);
}

} // namespace

// Defines a class's class info together with the SelectMapper it points to. Each class needs a
// selector of its own because zvBlobSelect must know the concrete type to construct. The u##
// pastes the prefix onto the stringized name, so TzvBlobMapper yields the literal
// u"TzvBlobMapper".
#define ZV_BLOB_CLASSINFO(Name, Parent)                                                                                \
  ZV_DEFINE_CLASSINFO(Name, TzvFieldMapperClassInfo, (u## #Name, &Parent::zvClassInfo, &Name::SelectMapper));         \
  TzvBaseFieldMapper* Name::SelectMapper(TzvFieldDescriptor* aSourceField, TzvAbstractCursor* aSourceCursor,           \
                                         TzvFieldDescriptor* aTargetField, TzvAbstractCursor* aTargetCursor,           \
                                         TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper) {           \
    return zvBlobSelect<Name>(aSourceField, aSourceCursor, aTargetField, aTargetCursor, aMapperDesc, aMapper);        \
  }
ZV_BLOB_CLASSINFO(TzvBlobMapper, TzvBaseFieldMapper)
ZV_BLOB_CLASSINFO(TzvBlobMemoToBlobMemoMapper, TzvBlobMapper)
ZV_BLOB_CLASSINFO(TzvBlobMemoToBlobWideMemoMapper, TzvBlobMapper)
ZV_BLOB_CLASSINFO(TzvBlobWideMemoToBlobMemoMapper, TzvBlobMapper)
ZV_BLOB_CLASSINFO(TzvNullStringToBlobMapper, TzvBlobMapper)
ZV_BLOB_CLASSINFO(TzvShortStringToBlobMapper, TzvBlobMapper)
ZV_BLOB_CLASSINFO(TzvWideStringToBlobMapper, TzvBlobMapper)
ZV_BLOB_CLASSINFO(TzvBlobToNullStringMapper, TzvBlobMapper)
ZV_BLOB_CLASSINFO(TzvBlobToShortStringMapper, TzvBlobMapper)
ZV_BLOB_CLASSINFO(TzvBlobToWideStringMapper, TzvBlobMapper)
ZV_BLOB_CLASSINFO(TzvBlobWideMemoToAnsiStringMapper, TzvBlobMapper)
ZV_BLOB_CLASSINFO(TzvBlobWideMemoToWideStringMapper, TzvBlobMapper)
#undef ZV_BLOB_CLASSINFO

// A new BLOB of the target table, made on the first bytes written: its number goes into the target value. Failing
// writes delete it again (the target's number back to 0) and answer the write's code.
class TzvBlobTargetWriter {
public:
  // Keeps a reference to the mapper and the raw target address; both must outlive the writer.
  // There is no clean-up at destruction: a BLOB written successfully simply stays.
  TzvBlobTargetWriter(const TzvBlobMapper& aMapper, void* aTarget) : fMapper(aMapper), fTarget(aTarget) {}
  // Appends at the end of what was written so far. The bytes may come in as many pieces as the
  // caller likes, but after a nonzero result the writer must not be used again.
  uint32_t Write(const void* aData, size_t aLength) {
    // A converter may produce nothing for a chunk, for example while it holds back half a
    // character. That counts as success and creates no BLOB, so Empty() still tells whether any
    // output came.
    if (aLength == 0) return 0;
    TzvServerTableCursor* cursor = fMapper.bmTargetCursor;
    const int32_t field = fMapper.bmTargetField->Number();
    if (fBlobNr == 0) {
      const TzvResult created = cursor->sbcBlobCreate(zvEmptyRecID, field, fBlobNr);
      if (created != 0) {
        // Whatever number the failed call left behind is discarded, which keeps Empty() true.
        fBlobNr = 0;
        return created;
      }
      // The number is stored before the first write; Fail takes it back if that write or a later
      // one goes wrong.
      TzvBlobMapper::SetBlobNrAt(fTarget, fBlobNr);
    }
    // The sum is made in 64 bits because 32 bits would wrap: offset 4294967000 plus 500 bytes is
    // 4294967500, over the limit, but would show as 204.
    if (uint64_t(fOffset) + aLength > UINT32_MAX)
      return Fail(zvSetMessage(zvrcInvalidParameter, zvGetErrorString(zvrcInvalidParameter)));
    const TzvResult written =
        cursor->sbcBlobWrite(zvEmptyRecID, field, fBlobNr, fOffset, static_cast<uint32_t>(aLength), aData);
    if (written != 0) return Fail(written);
    fOffset += static_cast<uint32_t>(aLength);
    return 0;
  }
  bool Empty() const noexcept { return fBlobNr == 0; }

private:
  // Deletes the partly written BLOB and passes the given code through. fOffset keeps its old
  // value, which is why the writer is finished afterwards; ForEachChunk stops at the first nonzero
  // result of its sink and so respects this.
  uint32_t Fail(TzvResult aResult) {
    // The write's message stays the thread's: the deletion must not replace it.
    TzvResult code = 0;
    TzvString message;
    GetLastConvertedException(code, message);
    fMapper.bmTargetCursor->sbcBlobDelete(zvEmptyRecID, fMapper.bmTargetField->Number(), fBlobNr);
    SetLastConvertedException(code, message);
    fBlobNr = 0;
    TzvBlobMapper::SetBlobNrAt(fTarget, 0);
    return aResult;
  }

  const TzvBlobMapper& fMapper;
  void* fTarget;
  // 0 stands for no BLOB created yet, or one deleted again by Fail.
  TzvBlobNr fBlobNr = 0;
  // Both the next write position and the number of bytes written so far.
  uint32_t fOffset = 0;
};

// ---- the base: the BLOB copy ---------------------------------------------------------------------------------------

TzvBlobMapper::TzvBlobMapper(TzvFieldDescriptor* aSourceField, TzvServerTableCursor* aSourceCursor,
                             TzvFieldDescriptor* aTargetField, TzvServerTableCursor* aTargetCursor,
                             TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper)
    : bmSourceCursor(aSourceCursor), bmTargetCursor(aTargetCursor), bmSourceField(aSourceField),
      bmTargetField(aTargetField),
      bmNullError(zvIsBestFit(aMapperDesc) ? 1u : uint32_t(zvrcInvalidFieldTransformation)) {
  // The default binding. Derived constructors run after this one and keep, replace or clear it.
  // bmNullError, set above, is 1 under best fit and the invalid-transformation code otherwise.
  BindInstance<TzvBlobMapper, &TzvBlobMapper::CopyBlob>(aMapper, this);
}

// Copied bytewise, so the value may lie at any address in a record, aligned or not.
TzvBlobNr TzvBlobMapper::BlobNrAt(const void* aValue) noexcept {
  TzvBlobNr nr = 0;
  std::memcpy(&nr, aValue, sizeof nr);
  return nr;
}

void TzvBlobMapper::SetBlobNrAt(void* aValue, TzvBlobNr aBlobNr) noexcept {
  std::memcpy(aValue, &aBlobNr, sizeof aBlobNr);
}

// The length is zeroed first, so it is defined even when the cursor call fails.
uint32_t TzvBlobMapper::SourceLength(TzvBlobNr aBlobNr, uint32_t& aLength) const {
  aLength = 0;
  return bmSourceCursor->sbcBlobGetLength(zvEmptyRecID, bmSourceField->Number(), aBlobNr, aLength, false, nullptr);
}

// Appends to aBytes rather than replacing it, so a caller that reuses the string clears it first.
// Fewer bytes than requested are not an error here; the caller has to look at the size.
uint32_t TzvBlobMapper::ReadSource(TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLength, std::string& aBytes) const {
  TzvMemoryStream stream(static_cast<int32_t>(std::min<uint32_t>(aLength, zvcBlobMapperChunk)));
  const TzvResult result =
      bmSourceCursor->sbcBlobRead(zvEmptyRecID, bmSourceField->Number(), aBlobNr, aOffset, aLength, &stream, false,
                                  nullptr);
  if (result != 0) return result;
  aBytes.append(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
  return 0;
}

// Feeds the source BLOB to aSink piece by piece, each piece a whole number of aUnit bytes. When
// nothing fails, the sink is called with aLast set exactly once, at the end; stream codecs depend
// on that to flush what they hold back. A nonzero result of the sink ends the loop and is
// returned.
template <class F> uint32_t TzvBlobMapper::ForEachChunk(const void* aSource, uint32_t aUnit, F&& aSink) const {
  const TzvBlobNr nr = BlobNrAt(aSource);
  if (nr == 0) return bmNullError;
  uint32_t length = 0;
  uint32_t result = SourceLength(nr, length);
  if (result != 0) return result;
  // Drops an incomplete unit at the end: with a unit of 2, a length of 7 becomes 6, and a length
  // of 1 becomes 0 and counts as no content.
  length -= length % aUnit;
  if (length == 0) return bmNullError;
  std::string chunk;
  for (uint32_t offset = 0; offset < length;) {
    // The chunk size is rounded down to whole units. A BLOB of 150000 bytes is read as 65536,
    // 65536 and 18928.
    const uint32_t step = std::min(zvcBlobMapperChunk - zvcBlobMapperChunk % aUnit, length - offset);
    chunk.clear();
    result = ReadSource(nr, offset, step, chunk);
    if (result != 0) return result;
    // A BLOB shorter than its length said ends the work: what was read is all there is.
    const auto got = static_cast<uint32_t>(chunk.size() - chunk.size() % aUnit);
    // The offset moves by what was really read, so after a short but nonempty read the next step
    // continues from there.
    offset += got;
    // A read that gives nothing still reaches the sink, with length 0 and aLast set, so that a
    // codec can finish.
    const bool last = got == 0 || offset >= length;
    result = aSink(chunk.data(), size_t(got), last);
    if (result != 0 || last) return result;
  }
  return 0;
}

uint32_t TzvBlobMapper::CopyBlob(const void* aSource, void* aTarget) const {
  // Zeroed first, so that each early return leaves no stale number in the target. The source
  // number is read only afterwards, hence source and target must be different buffers.
  SetBlobNrAt(aTarget, 0);
  const TzvBlobNr nr = BlobNrAt(aSource);
  if (nr == 0) return bmNullError;
  // An empty BLOB is an empty value: no BLOB is left behind for it.
  uint32_t length = 0;
  TzvResult result = SourceLength(nr, length);
  if (result != 0) return result;
  if (length == 0) return bmNullError;
  // The copy reads and writes under both tables' content locks, taken inside the caller's transaction.
  result = bmTargetCursor->sbcBeginContentLock(true, false, true);
  if (result != 0) return result;
  // The target's lock is already held at this point, so a failure here has to give it back before
  // returning.
  result = bmSourceCursor->sbcBeginContentLock(false, false, true);
  if (result != 0) {
    bmTargetCursor->sbcEndContentLock();
    return result;
  }
  TzvBlobNr copy = 0;
  // An exception goes on to the caller, but both content locks must be released before it does.
  try {
    result = bmTargetCursor->sbcBlobCopyPrim(bmSourceCursor, bmSourceField->Number(), nr, bmTargetField->Number(),
                                             copy, UINT32_MAX);
  } catch (...) {
    bmSourceCursor->sbcEndContentLock();
    bmTargetCursor->sbcEndContentLock();
    throw;
  }
  bmSourceCursor->sbcEndContentLock();
  bmTargetCursor->sbcEndContentLock();
  if (result != 0) {
    // A failed copy may already have made a BLOB. It is deleted, with the thread's last error
    // saved around the deletion so the caller still sees why the copy failed.
    if (copy != 0) {
      TzvResult code = 0;
      TzvString message;
      GetLastConvertedException(code, message);
      bmTargetCursor->sbcBlobDelete(zvEmptyRecID, bmTargetField->Number(), copy);
      SetLastConvertedException(code, message);
    }
    return result;
  }
  // Stored only after full success; on the failure paths the target keeps the 0 set at the start.
  SetBlobNrAt(aTarget, copy);
  return 0;
}

// ---- memos ---------------------------------------------------------------------------------------------------------

TzvBlobMemoToBlobMemoMapper::TzvBlobMemoToBlobMemoMapper(TzvFieldDescriptor* aSourceField,
                                                         TzvServerTableCursor* aSourceCursor,
                                                         TzvFieldDescriptor* aTargetField,
                                                         TzvServerTableCursor* aTargetCursor,
                                                         TzvFieldMapperDescriptor* aMapperDesc,
                                                         TzvMappingMethod& aMapper)
    : TzvBlobMapper(aSourceField, aSourceCursor, aTargetField, aTargetCursor, aMapperDesc, aMapper),
      mtmSourceCodepage(zvFieldCodePage(aSourceField)), mtmTargetCodepage(zvFieldCodePage(aTargetField)) {
  // Recoding needs two known and different code pages, for example 1252 to 1250. For equal pages,
  // or when either is 0, the base class's CopyBlob stays bound and the bytes are copied unchanged.
  if (mtmSourceCodepage != 0 && mtmTargetCodepage != 0 && mtmSourceCodepage != mtmTargetCodepage)
    BindInstance<TzvBlobMemoToBlobMemoMapper, &TzvBlobMemoToBlobMemoMapper::Recode>(aMapper, this);
}

// Converts chunk by chunk through UTF-16. Both codecs live outside the loop because they carry
// state: a multi-byte character cut at a chunk border is completed with the next chunk.
uint32_t TzvBlobMemoToBlobMemoMapper::Recode(const void* aSource, void* aTarget) const {
  SetBlobNrAt(aTarget, 0);
  TzvplIcuStreamCodec decoder(mtmSourceCodepage), encoder(mtmTargetCodepage);
  zvBlobMapperCheckCodec(decoder, u"TzvBlobMemoToBlobMemoMapper.Recode");
  zvBlobMapperCheckCodec(encoder, u"TzvBlobMemoToBlobMemoMapper.Recode");
  TzvBlobTargetWriter writer(*this, aTarget);
  std::u16string text;
  std::string bytes;
  const uint32_t result = ForEachChunk(aSource, 1, [&](const char* aData, size_t aLength, bool aLast) -> uint32_t {
    // The two buffers are reused for each chunk and must be emptied, or earlier output would be
    // written again.
    text.clear();
    bytes.clear();
    zvBlobMapperCheckStatus(decoder.ToUtf16(aData, aLength, aLast, text), u"TzvBlobMemoToBlobMemoMapper.Recode");
    zvBlobMapperCheckStatus(encoder.FromUtf16(text.data(), text.size(), aLast, bytes),
                            u"TzvBlobMemoToBlobMemoMapper.Recode");
    return writer.Write(bytes.data(), bytes.size());
  });
  if (result != 0) return result;
  // Reached with an empty writer when the source had bytes but the conversion produced none; that
  // is treated like an empty source.
  return writer.Empty() ? bmNullError : 0;
}

TzvBlobMemoToBlobWideMemoMapper::TzvBlobMemoToBlobWideMemoMapper(
    TzvFieldDescriptor* aSourceField, TzvServerTableCursor* aSourceCursor, TzvFieldDescriptor* aTargetField,
    TzvServerTableCursor* aTargetCursor, TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper)
    : TzvBlobMapper(aSourceField, aSourceCursor, aTargetField, aTargetCursor, aMapperDesc, aMapper),
      mtwSourceCodepage(zvFieldCodePage(aSourceField)) {
  // Replaces the plain copy in all cases, since 8-bit text must become UTF-16 even when the field
  // has no code page.
  BindInstance<TzvBlobMemoToBlobWideMemoMapper, &TzvBlobMemoToBlobWideMemoMapper::ToWide>(aMapper, this);
}

uint32_t TzvBlobMemoToBlobWideMemoMapper::ToWide(const void* aSource, void* aTarget) const {
  SetBlobNrAt(aTarget, 0);
  TzvplIcuStreamCodec decoder(zvBlobMapperCodePage(mtwSourceCodepage));
  zvBlobMapperCheckCodec(decoder, u"TzvBlobMemoToBlobWideMemoMapper.ToWide");
  TzvBlobTargetWriter writer(*this, aTarget);
  std::u16string text;
  const uint32_t result = ForEachChunk(aSource, 1, [&](const char* aData, size_t aLength, bool aLast) -> uint32_t {
    text.clear();
    zvBlobMapperCheckStatus(decoder.ToUtf16(aData, aLength, aLast, text), u"TzvBlobMemoToBlobWideMemoMapper.ToWide");
    // The writer counts bytes and a UTF-16 unit has two: "abc" is written as 6 bytes.
    return writer.Write(text.data(), text.size() * 2);
  });
  if (result != 0) return result;
  return writer.Empty() ? bmNullError : 0;
}

TzvBlobWideMemoToBlobMemoMapper::TzvBlobWideMemoToBlobMemoMapper(
    TzvFieldDescriptor* aSourceField, TzvServerTableCursor* aSourceCursor, TzvFieldDescriptor* aTargetField,
    TzvServerTableCursor* aTargetCursor, TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper)
    : TzvBlobMapper(aSourceField, aSourceCursor, aTargetField, aTargetCursor, aMapperDesc, aMapper),
      wtmTargetCodepage(zvFieldCodePage(aTargetField)) {
  BindInstance<TzvBlobWideMemoToBlobMemoMapper, &TzvBlobWideMemoToBlobMemoMapper::FromWide>(aMapper, this);
}

uint32_t TzvBlobWideMemoToBlobMemoMapper::FromWide(const void* aSource, void* aTarget) const {
  SetBlobNrAt(aTarget, 0);
  TzvplIcuStreamCodec encoder(zvBlobMapperCodePage(wtmTargetCodepage));
  zvBlobMapperCheckCodec(encoder, u"TzvBlobWideMemoToBlobMemoMapper.FromWide");
  TzvBlobTargetWriter writer(*this, aTarget);
  std::u16string text;
  std::string bytes;
  // Whole UTF-16 units only: a remainder byte at the end is dropped.
  const uint32_t result = ForEachChunk(aSource, 2, [&](const char* aData, size_t aLength, bool aLast) -> uint32_t {
    // The length is even because the chunk unit is 2. A surrogate pair may still be split between
    // two chunks, so the encoder has to be the same object throughout.
    text.resize(aLength / 2);
    std::memcpy(text.data(), aData, text.size() * 2);
    bytes.clear();
    zvBlobMapperCheckStatus(encoder.FromUtf16(text.data(), text.size(), aLast, bytes),
                            u"TzvBlobWideMemoToBlobMemoMapper.FromWide");
    return writer.Write(bytes.data(), bytes.size());
  });
  if (result != 0) return result;
  return writer.Empty() ? bmNullError : 0;
}

// ---- strings into BLOBs --------------------------------------------------------------------------------------------

TzvStringToBlobMapper::TzvStringToBlobMapper(TzvFieldDescriptor* aSourceField, TzvServerTableCursor* aSourceCursor,
                                             TzvFieldDescriptor* aTargetField, TzvServerTableCursor* aTargetCursor,
                                             TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper)
    : TzvBlobMapper(aSourceField, aSourceCursor, aTargetField, aTargetCursor, aMapperDesc, aMapper),
      sbSourceCodepage(zvFieldCodePage(aSourceField)), sbTargetCodepage(zvFieldCodePage(aTargetField)) {
  // For any other pair the method is cleared, not left alone: the base constructor has bound
  // CopyBlob, which would take the first bytes of a string for a BLOB number.
  const F source = aSourceField->FieldType(), target = aTargetField->FieldType();
  const bool stringSource = source == F::zvtShortString || source == F::zvtNullString || source == F::zvtWideString;
  const bool blobTarget = target == F::zvtBlob || target == F::zvtBlobMemo || target == F::zvtBlobGraphic ||
                          target == F::zvtBlobWideMemo;
  if (stringSource && blobTarget)
    BindInstance<TzvStringToBlobMapper, &TzvStringToBlobMapper::StringToBlob>(aMapper, this);
  else
    aMapper.Clear();
}

// Works out the string's real length, converts it where the target is a memo that needs it, and
// writes the result in one piece. An empty string creates no BLOB.
uint32_t TzvStringToBlobMapper::StringToBlob(const void* aSource, void* aTarget) const {
  SetBlobNrAt(aTarget, 0);
  const auto* s = static_cast<const uint8_t*>(aSource);
  const F source = bmSourceField->FieldType(), target = bmTargetField->FieldType();
  const auto length = static_cast<size_t>(std::max(bmSourceField->Length(), 0));
  const bool differ = sbSourceCodepage != 0 && sbTargetCodepage != 0 && sbSourceCodepage != sbTargetCodepage;
  std::string bytes;
  if (source == F::zvtWideString) {
    // The search for the terminating zero unit stops at the field's capacity, so a completely
    // filled field is not read past its end.
    const size_t bound = zvWideCapacity(bmSourceField->Length());
    size_t units = 0;
    while (units < bound && (s[2 * units] | s[2 * units + 1]) != 0) ++units;
    if (units == 0) return bmNullError;
    // Only a memo target needs 8-bit text. The other BLOB types receive the UTF-16 bytes as they
    // are.
    if (target == F::zvtBlobMemo) {
      std::u16string text(units, u'\0');
      std::memcpy(text.data(), s, units * 2);
      const TzvBytes encoded = zvWideStringToBytes(text, zvBlobMapperCodePage(sbTargetCodepage));
      bytes.assign(encoded.begin(), encoded.end());
    } else {
      bytes.assign(reinterpret_cast<const char*>(s), units * 2);
    }
  } else {
    size_t count = 0;
    const char* text = nullptr;
    if (source == F::zvtShortString) {
      // The first byte holds the text length and is itself part of Length(). It is capped by the
      // field: with Length() 11 and a length byte of 200, 10 characters are taken.
      count = std::min<size_t>(s[0], length > 0 ? length - 1 : 0);
      text = reinterpret_cast<const char*>(s + 1);
    } else {
      // Length() includes the terminator here, so at most Length() - 1 characters are examined
      // even if no zero is found.
      count = strnlen(reinterpret_cast<const char*>(s), length > 0 ? length - 1 : 0);
      text = reinterpret_cast<const char*>(s);
    }
    if (count == 0) return bmNullError;
    const TzvAnsiString raw(text, count);
    if (target == F::zvtBlobWideMemo) {
      // A short string without two different code pages is read in the target's code page.
      const uint16_t codePage = source == F::zvtShortString && !differ ? sbTargetCodepage : sbSourceCodepage;
      const std::u16string wide = zvStringToWideString(raw, zvBlobMapperCodePage(codePage));
      bytes.assign(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
    } else if (target == F::zvtBlobMemo && differ) {
      const TzvBytes encoded = zvWideStringToBytes(zvStringToWideString(raw, sbSourceCodepage), sbTargetCodepage);
      bytes.assign(encoded.begin(), encoded.end());
    } else {
      // Plain and graphic BLOBs take the bytes unchanged, as does a memo when the code pages are
      // equal or one is missing.
      bytes = raw;
    }
  }
  if (bytes.empty()) return bmNullError;
  TzvBlobTargetWriter writer(*this, aTarget);
  // The bytes are known to be nonempty, so no check of Empty() has to follow.
  return writer.Write(bytes.data(), bytes.size());
}

// ---- BLOBs into strings --------------------------------------------------------------------------------------------

TzvBlobToStringMapper::TzvBlobToStringMapper(TzvFieldDescriptor* aSourceField, TzvServerTableCursor* aSourceCursor,
                                             TzvFieldDescriptor* aTargetField, TzvServerTableCursor* aTargetCursor,
                                             TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper)
    : TzvBlobMapper(aSourceField, aSourceCursor, aTargetField, aTargetCursor, aMapperDesc, aMapper) {
  // Removes the base class's CopyBlob, which would write a BLOB number into a string field. The
  // method stays empty unless the end of the constructor is reached.
  aMapper.Clear();
  const F source = aSourceField->FieldType(), target = aTargetField->FieldType();
  bsBestFit = zvIsBestFit(aMapperDesc);
  bsWideSource = source == F::zvtBlobWideMemo;
  const uint16_t sourceCodePage = zvFieldCodePage(aSourceField), targetCodePage = zvFieldCodePage(aTargetField);
  if (bsWideSource) {
    if (target == F::zvtWideString) {
      // The real string conversion is left to an existing string-to-string mapper, bound into
      // bsInnerMethod. BlobToString only has to lay out the BLOB's content in the form that mapper
      // expects as its source.
      bsInner.reset(new TzvWideStringToWideStringMapper(aSourceField, aTargetField, aMapperDesc, bsInnerMethod));
    } else if (target == F::zvtShortString || target == F::zvtNullString) {
      bsInner.reset(new TzvWideStringToAnsiStringMapper(aSourceField, aTargetField, aMapperDesc, bsInnerMethod));
      // Set when the text changes its encoding. It widens the read limit in BlobToString and turns
      // off the length test there, because the source length then says little about the target
      // length.
      bsConverts = true;
    }
  } else if (source == F::zvtBlob || source == F::zvtBlobMemo || source == F::zvtBlobGraphic) {
    const bool differ = sourceCodePage != 0 && targetCodePage != 0 && sourceCodePage != targetCodePage;
    if (target == F::zvtNullString) {
      bsInner.reset(new TzvNullStringToNullStringMapper(aSourceField, aTargetField, aMapperDesc, bsInnerMethod));
      bsConverts = differ;
    } else if (target == F::zvtShortString) {
      bsInner.reset(new TzvShortStringToShortStringMapper(aSourceField, aTargetField, aMapperDesc, bsInnerMethod));
      // Marks that the inner mapper reads a short string, so BlobToString must put a length byte
      // in front of the text.
      bsShortSource = true;
      bsConverts = differ;
    } else if (target == F::zvtWideString) {
      bsInner.reset(new TzvAnsiStringToWideStringMapper(aSourceField, aTargetField, aMapperDesc, bsInnerMethod));
      bsConverts = true;
    }
  }
  // The inner mapper may itself have bound nothing; then this one offers no routine either.
  if (!bsInner || !bsInnerMethod) return;
  // The capacity leaves out the length byte or terminator: a short string of Length() 11 holds 10
  // characters, one of Length() 300 is held to 255, and a null string of Length() 1 holds none.
  const int32_t length = aTargetField->Length();
  if (target == F::zvtWideString)
    bsCapacity = zvWideCapacity(length);
  else if (target == F::zvtShortString)
    bsCapacity = length > 1 ? std::min<size_t>(size_t(length) - 1, 255) : 0;
  else
    bsCapacity = length > 1 ? size_t(length) - 1 : 0;
  BindInstance<TzvBlobToStringMapper, &TzvBlobToStringMapper::BlobToString>(aMapper, this);
}

// Reads the start of the BLOB into memory, shapes it as a source string and hands it to the inner
// mapper. When the BLOB is missing or empty, the target is left untouched and only the result code
// reports it.
uint32_t TzvBlobToStringMapper::BlobToString(const void* aSource, void* aTarget) const {
  const TzvBlobNr nr = BlobNrAt(aSource);
  if (nr == 0) return bmNullError;
  uint32_t length = 0;
  uint32_t result = SourceLength(nr, length);
  if (result != 0) return result;
  if (length == 0) return bmNullError;
  // Only what the target can hold and what shows an overflow is read: a character takes at most 4 bytes in any
  // code page and 2 UTF-16 units.
  const size_t room = bsCapacity + 1;
  // For a capacity of 10, room is 11. Wide text kept wide reads at most 22 bytes, 8-bit text
  // without conversion 11, and a converting case 44. A short-string source stops at 255, the
  // largest count one length byte can hold.
  size_t limit;
  if (bsShortSource)
    limit = 255;
  else if (bsWideSource)
    limit = room * (bsConverts ? 4 : 2);
  else
    limit = room * (bsConverts ? 4 : 1);
  std::string bytes;
  result = ReadSource(nr, 0, static_cast<uint32_t>(std::min<size_t>(length, limit)), bytes);
  if (result != 0) return result;
  if (bsWideSource) {
    // An odd byte at the end cannot form a UTF-16 unit. The text length counted below ends at the
    // first zero unit, or at the end of the bytes when there is none.
    bytes.resize(bytes.size() - bytes.size() % 2);
    const size_t units = bytes.size() / 2;
    size_t text = 0;
    while (text < units && (bytes[2 * text] | bytes[2 * text + 1]) != 0) ++text;
    // Checking without re-encoding: a text beyond the target fails whatever the target's length.
    if (!bsBestFit && !bsConverts && text > bsCapacity) return zvrcInvalidFieldTransformation;
    // The inner mapper finds the end of wide text by a zero unit, which the BLOB need not contain.
    bytes.append(2, '\0');
    return bsInnerMethod(bytes.data(), aTarget);
  }
  if (bsShortSource) {
    const size_t text = bytes.size();
    // The short-string target always tests the length (unless best fit cuts).
    if (!bsBestFit && !bsConverts && text > bsCapacity) return zvrcInvalidFieldTransformation;
    // Builds the short-string form, so "abc" becomes the bytes 3, a, b, c. The read limit of 255
    // keeps the count within the one byte.
    bytes.insert(bytes.begin(), static_cast<char>(text));
    return bsInnerMethod(bytes.data(), aTarget);
  }
  // Adds the terminator the inner mapper needs. This branch tests no length itself; the outcome
  // for text that is too long is the inner mapper's.
  bytes.push_back('\0');
  return bsInnerMethod(bytes.data(), aTarget);
}

// ---- registration --------------------------------------------------------------------------------------------------

namespace {

// A plain int without a lock, so register and unregister calls must not run at the same time on
// different threads.
int gzvsrFieldMapperRegistrations = 0;

// A table whose root has a password: its data stays out of error messages.
bool zvsrProtectedTable(TzvAbstractCursor* aCursor) {
  // A null cursor, or one that is not a server table cursor, counts as unprotected.
  auto* cursor = dynamic_cast<TzvServerTableCursor*>(aCursor);
  return cursor != nullptr && !cursor->sbcExtractPassword().empty();
}

// Registers one mapper class for one source type and each of the listed target types.
template <class C> void zvsrRegisterBlobPairs(F aSource, std::initializer_list<F> aTargets) {
  for (F target : aTargets) TzvBaseFieldMapper::RegisterMapper<C>(aSource, target);
}

} // namespace

// The first call alone fills the tables; later calls only raise the count. After three calls, the
// third unregister is the one that takes effect.
void zvsrRegisterFieldMappers() {
  if (gzvsrFieldMapperRegistrations++ != 0) return;
  // The array behind a named initializer list lives as long as the variable, so the list can be
  // passed to several calls below.
  const std::initializer_list<F> blobs = {F::zvtBlob, F::zvtBlobMemo, F::zvtBlobGraphic, F::zvtBlobWideMemo};
  for (F source : {F::zvtBlob, F::zvtBlobGraphic}) {
    // Plain and graphic BLOBs are copied byte for byte into each BLOB type, memos included; no
    // code page is applied.
    zvsrRegisterBlobPairs<TzvBlobMapper>(source, blobs);
    zvsrRegisterBlobPairs<TzvBlobToShortStringMapper>(source, {F::zvtShortString});
    zvsrRegisterBlobPairs<TzvBlobToNullStringMapper>(source, {F::zvtNullString});
    zvsrRegisterBlobPairs<TzvBlobToWideStringMapper>(source, {F::zvtWideString});
  }
  // A memo going to a plain or graphic BLOB keeps its bytes, while memo and wide-memo targets have
  // mappers of their own because the encoding may change.
  zvsrRegisterBlobPairs<TzvBlobMapper>(F::zvtBlobMemo, {F::zvtBlob, F::zvtBlobGraphic});
  zvsrRegisterBlobPairs<TzvBlobMemoToBlobMemoMapper>(F::zvtBlobMemo, {F::zvtBlobMemo});
  zvsrRegisterBlobPairs<TzvBlobMemoToBlobWideMemoMapper>(F::zvtBlobMemo, {F::zvtBlobWideMemo});
  zvsrRegisterBlobPairs<TzvBlobToShortStringMapper>(F::zvtBlobMemo, {F::zvtShortString});
  zvsrRegisterBlobPairs<TzvBlobToNullStringMapper>(F::zvtBlobMemo, {F::zvtNullString});
  zvsrRegisterBlobPairs<TzvBlobToWideStringMapper>(F::zvtBlobMemo, {F::zvtWideString});
  zvsrRegisterBlobPairs<TzvShortStringToBlobMapper>(F::zvtShortString, blobs);
  zvsrRegisterBlobPairs<TzvNullStringToBlobMapper>(F::zvtNullString, blobs);
  zvsrRegisterBlobPairs<TzvWideStringToBlobMapper>(F::zvtWideString, blobs);
  // Wide memos are UTF-16 on both sides, so wide to wide needs no conversion and shares the plain
  // copy.
  zvsrRegisterBlobPairs<TzvBlobMapper>(F::zvtBlobWideMemo, {F::zvtBlob, F::zvtBlobGraphic, F::zvtBlobWideMemo});
  zvsrRegisterBlobPairs<TzvBlobWideMemoToBlobMemoMapper>(F::zvtBlobWideMemo, {F::zvtBlobMemo});
  zvsrRegisterBlobPairs<TzvBlobWideMemoToAnsiStringMapper>(F::zvtBlobWideMemo, {F::zvtShortString, F::zvtNullString});
  zvsrRegisterBlobPairs<TzvBlobWideMemoToWideStringMapper>(F::zvtBlobWideMemo, {F::zvtWideString});
  TzvBaseFieldMapperEngine::RegisterSpecialMapper(&TzvFieldMapperEngineAutoInc::zvClassInfo, F::zvtAutoInc);
  zvSetMapperProtectedTableTest(&zvsrProtectedTable);
}

void zvsrUnregisterFieldMappers() {
  // A call without a matching registration is ignored, so the count cannot drop below 0. Otherwise
  // only the call that brings it to 0 goes on.
  if (gzvsrFieldMapperRegistrations <= 0 || --gzvsrFieldMapperRegistrations != 0) return;
  // Undone in the reverse order of registration: the password test that was installed last is
  // removed first.
  zvSetMapperProtectedTableTest(nullptr);
  TzvBaseFieldMapperEngine::UnregisterSpecialMapper(&TzvFieldMapperEngineAutoInc::zvClassInfo, F::zvtAutoInc);
  // The table's cells are emptied by zvsdUnregisterFieldMappers, which follows at shutdown.
}

/*
 * Supplies the shared parts of BLOB handling between a cursor and its storage: collecting the BLOB
 * numbers held in a record, turning a link handler into the callbacks that BLOB engines take, and
 * default answers for optional operations. The base handler finds its cursor through Parent() and
 * reads the field layout from it. The null handler stands in where there are no BLOBs: it reports
 * none and answers the operations on a single BLOB as not supported.
 */
#include "zvsrBlobHandlerBase.h"

#include <cstring>

#include "zvsdCursor.h"
#include "zvsdFieldsDescriptor.h"

ZV_DEFINE_CLASSINFO(TzvBaseBlobLinkHandler, TzvClassInfo,
                    (u"TzvBaseBlobLinkHandler", &TzvExtendableServerObject::zvClassInfo));
ZV_DEFINE_CLASSINFO(TzvBaseBlobHandler, TzvClassInfo, (u"TzvBaseBlobHandler", &TzvExtendableServerObject::zvClassInfo));
ZV_DEFINE_CLASSINFO(TzvNullBlobHandler, TzvClassInfo, (u"TzvNullBlobHandler", &TzvBaseBlobHandler::zvClassInfo));

// Returns 0 when the field has no value, which callers read as "no BLOB". aField must be a BLOB
// field, since the full size of a BLOB number is copied whatever the field's type. memcpy is used
// because a field inside a record need not be aligned for a 64-bit read.
TzvBlobNr zvsrBlobNrOf(const TzvFieldsDescriptor* aFields, const void* aData, int32_t aField) {
  const void* value = aFields->GetRecordFieldForFilter(aField, aData);
  TzvBlobNr nr = 0;
  if (value != nullptr) std::memcpy(&nr, value, sizeof(nr));
  return nr;
}

// ---- link handler --------------------------------------------------------------------------------------------------

TzvBlobLinkRead TzvBaseBlobLinkHandler::ReadMethod(TzvBaseBlobLinkHandler* aHandler) {
  // A null handler gives an empty function, and calling one throws std::bad_function_call, so the
  // receiver must test it first.
  if (aHandler == nullptr) return nullptr;
  // The lambda holds the bare pointer and does not own the handler, which must outlive every copy
  // of the returned function.
  return [aHandler](const TzvString& aTableName, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                    TzvStream* aStream) { return aHandler->BlobLinkRead(aTableName, aBlobNr, aOffset, aLen, aStream); };
}

// Same rules as ReadMethod: empty for a null handler, and valid only while the handler lives.
TzvBlobLinkGetLength TzvBaseBlobLinkHandler::LengthMethod(TzvBaseBlobLinkHandler* aHandler) {
  if (aHandler == nullptr) return nullptr;
  return [aHandler](const TzvString& aTableName, TzvBlobNr aBlobNr, uint32_t& aLength) {
    return aHandler->BlobLinkGetLength(aTableName, aBlobNr, aLength);
  };
}

// ---- handler base --------------------------------------------------------------------------------------------------

TzvResult TzvBaseBlobHandler::GetBlobs(PzvRecordBuffer aData, const TzvMarkedBlobsByBlobIdx* aMarkedBlobs,
                                       uint16_t& aBlobCount, TzvBlobNr* aBlobNrs) {
  // aBlobCount carries the array's capacity in and the number of entries out, so the capacity is
  // saved before the count is reset. Every early return then reports 0 entries.
  const uint16_t capacity = aBlobCount;
  aBlobCount = 0;
  if (aData == nullptr) return zvrcInvalidParameter;
  auto* cursor = dynamic_cast<TzvAbstractCursor*>(Parent());
  if (cursor == nullptr) return zvrcInvalidParameter;
  TzvFieldsDescriptor* fields = cursor->FieldsDescriptor();
  const PzvSpecialFieldsInfo sfi = cursor->SFI();
  // A cursor without field information has no BLOB fields to list, which counts as success.
  if (fields == nullptr || sfi == nullptr) return 0;
  const std::vector<int32_t>& blobFields = sfi->sfiBlobFields;
  for (size_t i = 0; i < blobFields.size(); ++i) {
    // The bitmap is indexed by position in sfiBlobFields, not by field number, with 32 marks to a
    // word: position 37 is bit 5 of word 1. Positions past the end of the bitmap count as
    // unmarked, and a null bitmap selects every BLOB field.
    if (aMarkedBlobs != nullptr &&
        (i / 32 >= aMarkedBlobs->size() || (((*aMarkedBlobs)[i / 32] >> (i % 32)) & 1u) == 0))
      continue;
    const TzvBlobNr nr = zvsrBlobNrOf(fields, aData, blobFields[i]);
    if (nr == 0) continue;
    // Tested only once a BLOB is found, so a null array is fine for a record without BLOBs. With
    // room for 2 and 3 BLOBs present, the first 2 are stored, aBlobCount is 2 and the result is
    // zvrcOutOfRange.
    if (aBlobNrs == nullptr || aBlobCount >= capacity) return zvrcOutOfRange;
    aBlobNrs[aBlobCount++] = nr;
  }
  return 0;
}

// Reports success, unlike the cache operations below, so cancelling works on handlers that hold
// nothing to undo.
TzvResult TzvBaseBlobHandler::BlobsCancel(TzvBaseTransaction* /*aTrans*/, TzvRefNr /*aRefNr*/) {
  return 0;
}

TzvResult TzvBaseBlobHandler::GetBlobCacheInfos(TzvBaseTransaction* /*aTrans*/, const TzvRecID& /*aRecID*/,
                                                TzvBlobCacheInfos& aBCIs) {
  // Cleared even though the call is refused, so the caller doesn't see entries from an earlier
  // call.
  aBCIs.clear();
  return NotSupported(u"GetBlobCacheInfos");
}

TzvResult TzvBaseBlobHandler::BlobCacheFlushed(TzvBaseTransaction* /*aTrans*/, const TzvRecID& /*aRecID*/,
                                               int32_t /*aFieldNo*/, TzvBlobNr /*aBlobNr*/, TzvBlobNr* /*aNewBlobNr*/) {
  return NotSupported(u"BlobCacheFlushed");
}

TzvResult TzvBaseBlobHandler::BlobAddToCache(TzvBaseTransaction* /*aTrans*/, const TzvRecID& /*aRecID*/,
                                             int32_t /*aFieldNo*/, TzvBlobNr /*aBlobNr*/, uint32_t /*aLen*/,
                                             const void* /*aBlob*/) {
  return NotSupported(u"BlobAddToCache");
}

// ---- null handler --------------------------------------------------------------------------------------------------

TzvResult TzvNullBlobHandler::GetBlobs(PzvRecordBuffer, const TzvMarkedBlobsByBlobIdx*, uint16_t& aBlobCount,
                                       TzvBlobNr*) {
  // Needs neither a record nor a parent cursor, so a null aData succeeds here where the base
  // version refuses it.
  aBlobCount = 0;
  return 0;
}
// As in the other refusals below, the output parameters are not written, so callers must look at
// the result before using them.
TzvResult TzvNullBlobHandler::BlobCreate(TzvBaseTransaction*, const TzvRecID&, int32_t, TzvBlobNr&) {
  return NotSupported(u"BlobCreate");
}
TzvResult TzvNullBlobHandler::BlobCreateFile(TzvBaseTransaction*, const TzvRecID&, int32_t, const TzvString&,
                                             TzvBlobNr&) {
  return NotSupported(u"BlobCreateFile");
}
TzvResult TzvNullBlobHandler::BlobCreateLink(TzvBaseTransaction*, const TzvRecID&, int32_t, const TzvString&, TzvBlobNr,
                                             TzvBlobNr&) {
  return NotSupported(u"BlobCreateLink");
}
TzvResult TzvNullBlobHandler::BlobDelete(TzvBaseTransaction*, const TzvRecID&, int32_t, TzvBlobNr) {
  return NotSupported(u"BlobDelete");
}
TzvResult TzvNullBlobHandler::BlobFree(TzvBaseTransaction*, const TzvRecID&, int32_t, TzvBlobNr, bool&) {
  return NotSupported(u"BlobFree");
}
TzvResult TzvNullBlobHandler::BlobTruncate(TzvBaseTransaction*, const TzvRecID&, int32_t, TzvBlobNr, uint32_t) {
  return NotSupported(u"BlobTruncate");
}
TzvResult TzvNullBlobHandler::BlobWrite(TzvBaseTransaction*, const TzvRecID&, int32_t, TzvBlobNr, uint32_t, uint32_t,
                                        const void*) {
  return NotSupported(u"BlobWrite");
}
TzvResult TzvNullBlobHandler::BlobReplace(TzvBaseTransaction*, const TzvRecID&, int32_t, TzvBlobNr&, uint32_t,
                                          const void*) {
  return NotSupported(u"BlobReplace");
}
TzvResult TzvNullBlobHandler::BlobGetLength(TzvBaseTransaction*, const TzvRecID&, int32_t, bool, TzvBlobNr, uint32_t&) {
  return NotSupported(u"BlobGetLength");
}
bool TzvNullBlobHandler::BlobIsLink(TzvBaseTransaction*, const TzvRecID&, int32_t, TzvBlobNr, TzvString& aSrcTableName,
                                    TzvBlobNr&) {
  // A bool has no room for an error code, so the answer is simply "not a link". The name is
  // cleared, but the source BLOB number keeps the caller's value.
  aSrcTableName.clear();
  return false;
}
TzvResult TzvNullBlobHandler::BlobRead(TzvBaseTransaction*, const TzvRecID&, int32_t, bool, TzvBlobNr, uint32_t,
                                       uint32_t, TzvStream*, uint32_t*) {
  return NotSupported(u"BlobRead");
}
TzvResult TzvNullBlobHandler::BlobModified(TzvBaseTransaction*, const TzvRecID&, int32_t, TzvBlobNr, bool&) {
  return NotSupported(u"BlobModified");
}

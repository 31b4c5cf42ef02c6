#include "zvllConst.h"
#include "zvllException.h"
#include "zvsrServerTableCursor.h"

// The BLOB and table-level operations of the table cursor come with their own units; until then their workers
// answer 12289 "<operation> not supported by TzvServerTableCursor" (those without a result code raise it, which the
// public operations convert).

namespace {

[[noreturn]] void RaiseNotSupported(const TzvServerTableCursor* aCursor, std::u16string_view aName) {
  const TzvResult code = aCursor->NotSupported(aName);
  TzvResult slotCode = 0;
  TzvString message;
  GetLastConvertedException(slotCode, message);
  throw EzvServerException(code, message);
}

} // namespace

TzvResult TzvServerTableCursor::ascGetBlobCacheInfos(const TzvRecID&, TzvBlobCacheInfos&) {
  return NotSupported(u"ascGetBlobCacheInfos");
}

TzvResult TzvServerTableCursor::ascSetBlobCacheFlushed(const TzvRecID&, int32_t, TzvBlobNr, TzvBlobNr*) {
  return NotSupported(u"ascSetBlobCacheFlushed");
}

TzvResult TzvServerTableCursor::sbcBlobRead(const TzvRecID&, int32_t, TzvBlobNr, uint32_t, uint32_t, TzvStream*, bool, TzvNewBlobNr*) {
  return NotSupported(u"sbcBlobRead");
}

TzvResult TzvServerTableCursor::sbcBlobGetLength(const TzvRecID&, int32_t, TzvBlobNr, uint32_t&, bool, TzvNewBlobNr*) {
  return NotSupported(u"sbcBlobGetLength");
}

TzvResult TzvServerTableCursor::sbcBlobCreateLink(const TzvRecID&, int32_t, const TzvString&, TzvBlobNr, TzvBlobNr&) {
  return NotSupported(u"sbcBlobCreateLink");
}

TzvResult TzvServerTableCursor::sbcBlobDelete(const TzvRecID&, int32_t, TzvBlobNr) {
  return NotSupported(u"sbcBlobDelete");
}

TzvResult TzvServerTableCursor::sbcBlobTruncate(const TzvRecID&, int32_t, TzvBlobNr, uint32_t) {
  return NotSupported(u"sbcBlobTruncate");
}

TzvResult TzvServerTableCursor::sbcBlobWrite(const TzvRecID&, int32_t, TzvBlobNr, uint32_t, uint32_t, const void*) {
  return NotSupported(u"sbcBlobWrite");
}

TzvResult TzvServerTableCursor::sbcBlobReplace(const TzvRecID&, int32_t, TzvBlobNr&, uint32_t, const void*) {
  return NotSupported(u"sbcBlobReplace");
}

bool TzvServerTableCursor::sbcBlobIsLink(const TzvRecID&, int32_t, TzvBlobNr, TzvString&, TzvBlobNr&) {
  RaiseNotSupported(this, u"sbcBlobIsLink");
}

TzvResult TzvServerTableCursor::sbcBlobsCancel(TzvRefNr) {
  return NotSupported(u"sbcBlobsCancel");
}

TzvResult TzvServerTableCursor::sbcBlobCreate(const TzvRecID&, int32_t, TzvBlobNr&) {
  return NotSupported(u"sbcBlobCreate");
}

TzvResult TzvServerTableCursor::sbcBlobCreateFile(const TzvRecID&, int32_t, const TzvString&, TzvBlobNr&) {
  return NotSupported(u"sbcBlobCreateFile");
}

TzvResult TzvServerTableCursor::sbcBlobFree(const TzvRecID&, int32_t, TzvBlobNr) {
  return NotSupported(u"sbcBlobFree");
}

TzvResult TzvServerTableCursor::sbcBlobModified(const TzvRecID&, int32_t, TzvBlobNr, bool&) {
  return NotSupported(u"sbcBlobModified");
}



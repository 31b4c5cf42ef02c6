#include "zvllConst.h"
#include "zvllException.h"
#include "zvsrServerTableCursor.h"

// The table-level operations of the table cursor come with their own units; until then their workers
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





TzvResult TzvServerTableCursor::sbcCopyRecords(TzvAbstractCursor*, TzvBlobCopyMode, int32_t, bool) {
  return NotSupported(u"sbcCopyRecords");
}

TzvResult TzvServerTableCursor::sbcDeleteRecords() {
  return NotSupported(u"sbcDeleteRecords");
}







TzvResult TzvServerTableCursor::sbcChangePassword(const TzvString&) {
  return NotSupported(u"sbcChangePassword");
}






TzvResult TzvServerTableCursor::sbcTableStreamGetList(TzvStringList&, bool) {
  return NotSupported(u"sbcTableStreamGetList");
}

TzvResult TzvServerTableCursor::sbcTableStreamWrite(const TzvString&, TzvStream*, bool) {
  return NotSupported(u"sbcTableStreamWrite");
}

TzvResult TzvServerTableCursor::sbcTableStreamRead(const TzvString&, TzvStream*, bool) {
  return NotSupported(u"sbcTableStreamRead");
}

TzvResult TzvServerTableCursor::sbcTableStreamDelete(const TzvString&, bool) {
  return NotSupported(u"sbcTableStreamDelete");
}

TzvLockPresent TzvServerTableCursor::sbcTableIsLocked(TzvLockType) {
  RaiseNotSupported(this, u"sbcTableIsLocked");
}

TzvResult TzvServerTableCursor::sbcTableLockAcquire(TzvLockType) {
  return NotSupported(u"sbcTableLockAcquire");
}

TzvResult TzvServerTableCursor::sbcTableLockRelease(TzvLockType, bool) {
  return NotSupported(u"sbcTableLockRelease");
}

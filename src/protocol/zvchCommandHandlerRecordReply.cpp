// Record replies: the multipart sub-messages, the record cache protocol, record BLOB data and the BLOB batch reply
// of the cursor handlers, and the request-log helpers of record parts.
//
// Not built yet: every operation raises 12289 (capability not supported) except the ones the reply's lifetime needs
// (InitRecordReply, DoneRecordReply), and the log helpers write nothing.
#include "zvchCommandHandler.h"

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllMemoryManager.h"

namespace {

[[noreturn]] void zvrrRaiseNotBuilt() {
  throw EzvBaseException(zvrcCapabilityNotSupported, u"Record replies are not available yet");
}

} // namespace

TzvRecordReply::~TzvRecordReply() { DoneRecordReply(*this); }

void InitRecordReply(TzvRecordReply& aReply, TzvServerCommandHandler* aHandler) {
  DoneRecordReply(aReply);
  aReply.rrHandler = aHandler;
  aReply.rrMode = 0;
  aReply.rrBlobBatchRequest = nullptr;
  aReply.rrBlobBatchReplySize = 0;
  aReply.rrDataSize = 0;
  aReply.rrBlobDataSize = 0;
  aReply.rrRecordSize = 0;
  aReply.rrBookmarkSize = 0;
  aReply.rrFlipOrder = false;
  aReply.rrLockType = TzvLockType::zvltNoLock;
  aReply.rrCacheInfo = TzvRecordCacheInfo{};
  aReply.rrMainCacheInfo = TzvRecordCacheInfo{};
  aReply.rrMarkedBlobs = nullptr;
  aReply.rrKnownBlobCount = 0;
  aReply.rrKnownBlobNrs = nullptr;
  aReply.rrResult = 0;
  aReply.rrCursor = nullptr;
  aReply.rrWritePos = 0;
  aReply.rrMainData = zvrrNone;
  aReply.rrBlobBatchReply = zvrrNone;
  aReply.rrData = zvrrNone;
  aReply.rrBlobBatchReplyEntries.clear();
}

void SetupRecordReply(TzvRecordReply&, uint8_t, uint32_t, uint32_t, uint32_t, bool) { zvrrRaiseNotBuilt(); }

TzvResult RecordReplyLookupCursor(TzvRecordReply&, TzvSessionID, TzvBaseID) { zvrrRaiseNotBuilt(); }

void ProcessBlobBatch(TzvRecordReply&) { zvrrRaiseNotBuilt(); }

void ApplyBlobBatch(TzvRecordReply&, PzvRecordBuffer) { zvrrRaiseNotBuilt(); }

bool CheckCacheInvalid(TzvRecordReply&, const TzvRecordCacheInfo&) { zvrrRaiseNotBuilt(); }

bool CheckRecordCache(TzvRecordReply&, const TzvRecordCacheInfo&, PzvRecordBuffer, int32_t) { zvrrRaiseNotBuilt(); }

void SendRecordReply(TzvRecordReply&, TzvMsgID) { zvrrRaiseNotBuilt(); }

void DoneRecordReply(TzvRecordReply& aReply) noexcept {
  try {
    zvFreeMem(aReply.rrBuffer);
  } catch (...) {
    // A block the manager refuses cannot be given back; the reply forgets it.
    aReply.rrBuffer = nullptr;
  }
  aReply.rrBufferSize = 0;
}

void GrowRecordReply(TzvRecordReply&, uint32_t) { zvrrRaiseNotBuilt(); }

void BuildRecordBlobData(TzvRecordReply&, const void*, bool, std::unique_ptr<TzvMemoryStream>&) {
  zvrrRaiseNotBuilt();
}

void LogRecordReply(TzvRecordReply&) {}

// ---- request-log helpers of record parts ---------------------------------------------------------------------------

void TzvServerCommandHandler::LogRecord(const TzvString&, TzvAbstractCursor*, const void*, uint32_t) {}
void TzvServerCommandHandler::LogMarkedBlobs(const TzvString&, TzvAbstractCursor*, const TzvMarkedBlobsByBlobIdx&) {}
void TzvServerCommandHandler::LogRecordBlobData(const TzvString&, const void*, uint32_t) {}
void TzvServerCommandHandler::LogBlobsHeader(const TzvString&, const void*, uint32_t) {}
void TzvServerCommandHandler::LogBlobHeaders(const TzvString&, const void*, uint32_t) {}
uint32_t TzvServerCommandHandler::LogBlobHeader(const TzvString&, int32_t, const void*, uint32_t) { return 0; }
void TzvServerCommandHandler::LogBlobBatchRequest(const TzvString&, const TzvBlobBatchRequest&) {}
void TzvServerCommandHandler::LogCachedBlobEntries(const TzvString&, const std::vector<TzvBlobBatchRequestEntry>&) {}
void TzvServerCommandHandler::LogCachedBlobEntry(const TzvString&, int32_t, const TzvBlobBatchRequestEntry&) {}
void TzvServerCommandHandler::LogBlobBatchReply(const TzvString&, const void*, uint32_t) {}
void TzvServerCommandHandler::LogBlobBatchEntries(const TzvString&, const TzvBlobBatchReply&) {}
void TzvServerCommandHandler::LogBlobBatchEntry(const TzvString&, int32_t, const TzvBlobBatchReplyEntry&) {}
void TzvServerCommandHandler::LogBatchStream(const TzvString&, TzvAbstractCursor*, const void*, uint32_t) {}
void TzvServerCommandHandler::LogBatchBlobs(const TzvString&, TzvBatchStreamAccess&) {}
void TzvServerCommandHandler::LogBatchBlobAccess(const TzvString&, TzvAbstractCursor*, TzvBatchStreamAccess&) {}

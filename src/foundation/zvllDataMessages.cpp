/*
 * Packs and unpacks the 32-byte message header, lays out sub-messages, and supplies the stream,
 * readers and writer with which a handler takes a request and answers it. A reader works directly
 * on the message's bytes, so these must outlive it, while a reply writer collects its answer in a
 * memory stream of its own. The request's message id passes to the writer at construction, and
 * Send hands it to the transport with Error and the content. Reader and writer both buffer, so the
 * buffer is flushed before their streams are used directly.
 */
#include "zvllDataMessages.h"

#include <climits>
#include <cstring>

#include "zvllEndian.h"
#include "zvllTransport.h"

// ---- header --------------------------------------------------------------------------------------------------------

void zvEncodeBaseHeader(const TzvBaseHeader& aHeader, void* aBuffer) noexcept {
  // Each field goes to a fixed offset in little-endian order, so the wire layout depends on
  // neither struct padding nor the machine's byte order. The caller provides the 32 bytes.
  auto* p = static_cast<uint8_t*>(aBuffer);
  zvWriteUInt32LE(p + 0, aHeader.bhTransportID);
  zvWriteUInt32LE(p + 4, aHeader.bhSessionID);
  zvWriteUInt8LE(p + 8, aHeader.bhVersion);
  zvWriteInt8LE(p + 9, aHeader.bhThreadPriority);
  zvWriteUInt8LE(p + 10, static_cast<uint8_t>(aHeader.bhFlags & zvMhfDefinedMask));
  zvWriteUInt8LE(p + 11, aHeader.bhReserved3);
  zvWriteUInt32LE(p + 12, aHeader.bhMsgID);
  zvWriteUInt32LE(p + 16, aHeader.bhLength);
  zvWriteUInt32LE(p + 20, aHeader.bhParts);
  zvWriteUInt16LE(p + 24, aHeader.bhErrorCode);
  zvWriteUInt8LE(p + 26, aHeader.bhMsgType);
  zvWriteUInt8LE(p + 27, aHeader.bhCompressType);
  zvWriteUInt32LE(p + 28, aHeader.bhUncompressedSize);
}

TzvBaseHeader zvDecodeBaseHeader(const void* aBuffer, intptr_t aBufferLen) {
  if (aBuffer == nullptr || aBufferLen < zvBaseHeaderSize) throw EReadError(u"Message header too short");
  const auto* p = static_cast<const uint8_t*>(aBuffer);
  TzvBaseHeader h;
  h.bhTransportID = zvReadUInt32LE(p + 0);
  h.bhSessionID = zvReadUInt32LE(p + 4);
  h.bhVersion = zvReadUInt8LE(p + 8);
  h.bhThreadPriority = zvReadInt8LE(p + 9);
  // Reserved bits are kept here but dropped by the encoder: a received 0x05 decodes to 0x05 and
  // would be written again as 0x01.
  h.bhFlags = zvReadUInt8LE(p + 10);
  h.bhReserved3 = zvReadUInt8LE(p + 11);
  h.bhMsgID = zvReadUInt32LE(p + 12);
  h.bhLength = zvReadUInt32LE(p + 16);
  h.bhParts = zvReadUInt32LE(p + 20);
  h.bhErrorCode = zvReadUInt16LE(p + 24);
  h.bhMsgType = zvReadUInt8LE(p + 26);
  h.bhCompressType = zvReadUInt8LE(p + 27);
  h.bhUncompressedSize = zvReadUInt32LE(p + 28);
  return h;
}

// ---- sub-messages --------------------------------------------------------------------------------------------------

void* zvCreateSubMessage(void* aBuffer, uint32_t aID, uint32_t aValue, const void* aData, intptr_t aDataLen,
                         bool aFlag) {
  // The largest data length is 2147483647 - 12 = 2147483635; checking by subtraction keeps the
  // test itself from overflowing.
  if (aDataLen < 0 || aDataLen > static_cast<intptr_t>(INT32_MAX) - zvSubMessageHeadSize)
    throw ERangeError(u"Sub-message length out of range");
  auto* p = static_cast<uint8_t*>(aBuffer);
  zvWriteUInt32LE(p, aFlag ? (aID | zvSubMessageFlag) : aID);
  zvWriteUInt32LE(p + 4, static_cast<uint32_t>(aDataLen + zvSubMessageHeadSize));
  zvWriteUInt32LE(p + 8, aValue);
  uint8_t* data = p + zvSubMessageHeadSize;
  if (aDataLen != 0 && aData != data) {
    if (aData == nullptr)
      std::memset(data, 0, static_cast<size_t>(aDataLen));
    else
      std::memmove(data, aData, static_cast<size_t>(aDataLen));
  }
  // No padding is added, so 5 data bytes make a sub-message of 17 bytes and the next one can start
  // at offset 17.
  return data + aDataLen;
}

// ---- TzvDataMessageStream ------------------------------------------------------------------------------------------

namespace {

// Runs while the base class is being constructed, so a bad length raises before a stream exists. A
// null message counts as empty, and null data are accepted only with length 0.
int32_t CheckedDataLength(const TzvDataMessage* aDataMessage) {
  if (aDataMessage == nullptr) return 0;
  const intptr_t len = aDataMessage->dmDataLen;
  if (len < 0 || len > INT32_MAX || (len > 0 && aDataMessage->dmData == nullptr))
    throw ERangeError(u"Invalid data message length");
  return static_cast<int32_t>(len);
}

} // namespace

TzvDataMessageStream::TzvDataMessageStream(const TzvDataMessage* aDataMessage)
    : TzvStaticMemoryStream(aDataMessage != nullptr ? const_cast<void*>(aDataMessage->dmData) : nullptr,
                            CheckedDataLength(aDataMessage)) {}

int32_t TzvDataMessageStream::Write(const void*, int32_t) {
  return 0; // the message data belong to the transport and stay unchanged
}

// ---- readers -------------------------------------------------------------------------------------------------------

TzvDataMessageReader::TzvDataMessageReader(const TzvDataMessage* aDataMessage)
    : TzvDataMessageStreamHolder(aDataMessage), TzvReader(dmrStream, dmrStream.ByteArray(), dmrStream.Size()),
      dmrMsgID(aDataMessage != nullptr ? aDataMessage->dmMsg : 0) {}

TzvStream& TzvDataMessageReader::StreamForReading() {
  FlushBuffer();
  return dmrStream;
}

std::unique_ptr<TzvReplyWriter> TzvDataMessageReader::CreateReplyWriter() const {
  return std::make_unique<TzvReplyWriter>(dmrMsgID);
}

TzvRequestReader::TzvRequestReader(const TzvDataMessage* aDataMessage)
    : TzvRequestReader(aDataMessage,
                       std::make_unique<TzvReplyWriter>(aDataMessage != nullptr ? aDataMessage->dmMsg : 0)) {}

TzvRequestReader::TzvRequestReader(const TzvDataMessage* aDataMessage, std::unique_ptr<TzvReplyWriter> aWriter)
    : TzvRequestReaderWriterHolder(std::move(aWriter)), TzvDataMessageReader(aDataMessage) {
  // The member is tested because aWriter was moved from and is empty by now. Reply() dereferences
  // rrWriter without a check, so null must be refused here.
  if (!rrWriter) throw EAssertionFailed(u"Assertion failed: a request reader needs a reply writer");
}

// ---- TzvReplyWriter ------------------------------------------------------------------------------------------------

TzvReplyWriter::TzvReplyWriter(TzvMsgID aMsgID) : TzvWriter(rwStream), rwMsgID(aMsgID) {}

TzvStream& TzvReplyWriter::StreamForSending() {
  FlushBuffer();
  return rwStream;
}

// Called by Send after the flush. The pointer leads into rwStream's own memory, so it must be used
// before more is written.
void TzvReplyWriter::ReplyContent(const void*& aData, int64_t& aSize) {
  aData = rwStream.Memory();
  aSize = rwStream.Size();
}

void TzvReplyWriter::Send() {
  FlushBuffer();
  const void* data = nullptr;
  int64_t size = 0;
  ReplyContent(data, size);
  // The transport takes a 32-bit length, so the cast below needs this check, which also covers
  // sizes from an overriding ReplyContent.
  if (size < 0 || size > INT32_MAX) throw ERangeError(u"Reply too large");
  TzvBaseTransport::Reply(rwMsgID, Error, data, static_cast<int32_t>(size));
}

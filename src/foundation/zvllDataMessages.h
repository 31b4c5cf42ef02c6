// Data messages: the record in which a transport hands a received message to a command handler, the readers and
// the writer that handle it, the 32-byte message header that starts every message of the pooled transports, and the
// sub-message layout that packs several answers into one reply.
//
// Typical handling of a request:
//   TzvRequestReader reader(aMessage);
//   int32_t id = reader.ReadInteger();             // typed arguments (or raw bytes through StreamForReading)
//   reader.Reply().WriteInteger(...);               // the answer (or raw bytes through StreamForSending)
//   reader.Reply().Error = code;                    // when the operation failed
//   reader.Reply().Send();                          // through the thread's current transport
//
// Subclasses that override ReadMessageHeader call it at the end of their own constructor (a C++ constructor does
// not reach overrides of the classes below it).
#pragma once

#include <cstdint>
#include <memory>

#include "zvllStreams.h"
#include "zvllSysUtils.h"
#include "zvllTypes.h"

using TzvMsgID = uint32_t;
using TzvSessionID = uint32_t;
using TzvTransportID = uint32_t;

// One received message. The delivering transport owns it and the data it points to during the processing call.
class TzvDataMessage {
public:
  TzvMsgID dmMsg = 0;
  TzvObject* dmSource = nullptr; // the transport that delivered the message
  TzvSessionID dmSessionID = 0;
  uint32_t dmErrorCode = 0;
  const void* dmData = nullptr; // payload, not owned by the receiver
  intptr_t dmDataLen = 0;       // payload length in bytes
  uint32_t dmSequenceID = 0;
};

// ---- message header ------------------------------------------------------------------------------------------------

// Flags of the header, a set in one byte (bit 0 first). Bits 2..7 are reserved and always written 0.
enum class TzvMessageHeaderFlag : uint8_t {
  mhfErrorMessage = 0,          // the message carries an error text
  mhfErrorMessageIsUnicode = 1, // that text is UTF-16
  mhfReserved2,
  mhfReserved3,
  mhfReserved4,
  mhfReserved5,
  mhfReserved6,
  mhfReserved7,
};
using TzvMessageHeaderFlags = uint8_t;
constexpr TzvMessageHeaderFlags zvMhf(TzvMessageHeaderFlag aFlag) noexcept {
  return static_cast<TzvMessageHeaderFlags>(1u << static_cast<uint8_t>(aFlag));
}
inline constexpr TzvMessageHeaderFlags zvMhfDefinedMask =
    zvMhf(TzvMessageHeaderFlag::mhfErrorMessage) | zvMhf(TzvMessageHeaderFlag::mhfErrorMessageIsUnicode);

inline constexpr int32_t zvBaseHeaderSize = 32;

// The header fields; on the wire they are 32 packed little-endian bytes (zvEncodeBaseHeader / zvDecodeBaseHeader).
struct TzvBaseHeader {
  TzvTransportID bhTransportID = 0;       // offset 0
  TzvSessionID bhSessionID = 0;           // 4
  uint8_t bhVersion = 0;                  // 8
  TzvThreadPriority bhThreadPriority = 0; // 9
  TzvMessageHeaderFlags bhFlags = 0;      // 10
  uint8_t bhReserved3 = 0;                // 11
  TzvMsgID bhMsgID = 0;                   // 12
  uint32_t bhLength = 0;                  // 16
  uint32_t bhParts = 0;                   // 20
  uint16_t bhErrorCode = 0;               // 24
  uint8_t bhMsgType = 0;                  // 26
  uint8_t bhCompressType = 0;             // 27
  uint32_t bhUncompressedSize = 0;        // 28
};

// Writes the 32 bytes of aHeader at aBuffer (reserved flag bits written 0).
void zvEncodeBaseHeader(const TzvBaseHeader& aHeader, void* aBuffer) noexcept;
// Reads a header from aBuffer; fewer than 32 bytes raise EReadError. Flags are taken as they stand (checking a
// received header belongs to the transport).
TzvBaseHeader zvDecodeBaseHeader(const void* aBuffer, intptr_t aBufferLen);

// ---- sub-messages --------------------------------------------------------------------------------------------------

inline constexpr int32_t zvSubMessageHeadSize = 12;
inline constexpr uint32_t zvSubMessageFlag = 0x80000000u;

// Writes one sub-message at aBuffer: id (bit 31 set when aFlag), total length aDataLen + 12, aValue, then the data:
// nothing when aDataLen is 0 or aData already is aBuffer + 12 (built in place), aDataLen zero bytes when aData is
// nil, else a copy. Answers the address right after the sub-message. The caller provides the room. A negative
// aDataLen or a total that does not fit a signed 32-bit integer raise ERangeError before anything is written.
void* zvCreateSubMessage(void* aBuffer, uint32_t aID, uint32_t aValue, const void* aData, intptr_t aDataLen,
                         bool aFlag);

// ---- streams, readers and writers ----------------------------------------------------------------------------------

// A read-only stream over the data of a message; it never owns, frees or changes the data. A length that is
// negative, above 2 GB or given without data raises ERangeError.
class TzvDataMessageStream : public TzvStaticMemoryStream {
public:
  explicit TzvDataMessageStream(const TzvDataMessage* aDataMessage);
  // Writing is refused (answers 0 bytes written).
  int32_t Write(const void* aBuffer, int32_t aCount) override;
};

class TzvReplyWriter;

// Holds the stream of a data-message reader; a base placed before the reader part, so the stream exists before
// the reader and goes after it.
struct TzvDataMessageStreamHolder {
  explicit TzvDataMessageStreamHolder(const TzvDataMessage* aDataMessage) : dmrStream(aDataMessage) {}
  TzvDataMessageStream dmrStream;
};

// A typed reader over a message's data, read in place (the data are not copied).
class TzvDataMessageReader : private TzvDataMessageStreamHolder, public TzvReader {
public:
  explicit TzvDataMessageReader(const TzvDataMessage* aDataMessage);
  virtual ~TzvDataMessageReader() = default;

  // Reads the leading fields of a message (base: nothing); see the note at the top.
  virtual void ReadMessageHeader() {}
  // Moves the stream back to the reader's logical position and answers it, for raw bytes after typed values.
  TzvStream& StreamForReading();
  // A new writer for a reply to this message's id.
  std::unique_ptr<TzvReplyWriter> CreateReplyWriter() const;

  TzvMsgID MsgID() const noexcept { return dmrMsgID; }

protected:
  TzvMsgID dmrMsgID;
};

// A typed writer whose content is a reply to one message id.
struct TzvReplyWriterStreamHolder {
  TzvMemoryStream rwStream;
};

class TzvReplyWriter : private TzvReplyWriterStreamHolder, public TzvWriter {
public:
  explicit TzvReplyWriter(TzvMsgID aMsgID);
  virtual ~TzvReplyWriter() = default;

  // Flushes and answers the stream, for appending raw bytes.
  TzvStream& StreamForSending();
  // Flushes and replies (rwMsgID, Error, content) through TzvBaseTransport::Reply, that is to the request the
  // calling thread serves. A content above 2147483647 bytes raises ERangeError before the transport is called.
  // The content stays.
  void Send();

  TzvMsgID MsgID() const noexcept { return rwMsgID; }
  // The content written so far (after a flush).
  TzvMemoryStream& Content() noexcept { return rwStream; }

  // The result code sent with the reply; 0 unless the handler sets it.
  uint32_t Error = 0;

protected:
  // The bytes Send replies with (base: the stream's memory and size).
  virtual void ReplyContent(const void*& aData, int64_t& aSize);

  TzvMsgID rwMsgID;
};

// Holds the writer of a request reader; a base placed before the reader part, so the writer is created first.
struct TzvRequestReaderWriterHolder {
  explicit TzvRequestReaderWriterHolder(std::unique_ptr<TzvReplyWriter> aWriter) : rrWriter(std::move(aWriter)) {}
  std::unique_ptr<TzvReplyWriter> rrWriter;
};

// A reader of a request together with the writer of its reply.
class TzvRequestReader : private TzvRequestReaderWriterHolder, public TzvDataMessageReader {
public:
  // The writer is a TzvReplyWriter for aDataMessage's id.
  explicit TzvRequestReader(const TzvDataMessage* aDataMessage);

  TzvReplyWriter& Reply() noexcept { return *rrWriter; }

protected:
  // For subclasses whose replies need a writer class of their own (aWriter must not be nil).
  TzvRequestReader(const TzvDataMessage* aDataMessage, std::unique_ptr<TzvReplyWriter> aWriter);
};

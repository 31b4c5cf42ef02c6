#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zvllDataMessages.h"
#include "zvllEndian.h"
#include "zvllLoopbackTransport.h"
#include "zvllTransport.h"

namespace {

// ---- header --------------------------------------------------------------------------------------------------------

TEST(MessageHeader, EncodesEveryFieldAtItsOffsetLittleEndian) {
  TzvBaseHeader h;
  h.bhTransportID = 0x11223344;
  h.bhSessionID = 0x55667788;
  h.bhVersion = 0x99;
  h.bhThreadPriority = -15;
  h.bhFlags = zvMhf(TzvMessageHeaderFlag::mhfErrorMessage) | zvMhf(TzvMessageHeaderFlag::mhfErrorMessageIsUnicode);
  h.bhReserved3 = 0xAB;
  h.bhMsgID = 0xA1A2A3A4;
  h.bhLength = 0xB1B2B3B4;
  h.bhParts = 0xC1C2C3C4;
  h.bhErrorCode = 0xD1D2;
  h.bhMsgType = 0xE1;
  h.bhCompressType = 0xE2;
  h.bhUncompressedSize = 0xF1F2F3F4;
  const uint8_t fixture[32] = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0x99, 0xF1, 0x03,
                               0xAB, 0xA4, 0xA3, 0xA2, 0xA1, 0xB4, 0xB3, 0xB2, 0xB1, 0xC4, 0xC3,
                               0xC2, 0xC1, 0xD2, 0xD1, 0xE1, 0xE2, 0xF4, 0xF3, 0xF2, 0xF1};
  uint8_t buffer[40];
  std::memset(buffer, 0xEE, sizeof buffer);
  zvEncodeBaseHeader(h, buffer);
  EXPECT_EQ(0, std::memcmp(buffer, fixture, 32));
  EXPECT_EQ(0xEE, buffer[32]) << "the header is exactly 32 bytes";

  const TzvBaseHeader d = zvDecodeBaseHeader(fixture, 32);
  EXPECT_EQ(h.bhTransportID, d.bhTransportID);
  EXPECT_EQ(h.bhSessionID, d.bhSessionID);
  EXPECT_EQ(h.bhVersion, d.bhVersion);
  EXPECT_EQ(-15, d.bhThreadPriority);
  EXPECT_EQ(3, d.bhFlags);
  EXPECT_EQ(h.bhReserved3, d.bhReserved3);
  EXPECT_EQ(h.bhMsgID, d.bhMsgID);
  EXPECT_EQ(h.bhLength, d.bhLength);
  EXPECT_EQ(h.bhParts, d.bhParts);
  EXPECT_EQ(h.bhErrorCode, d.bhErrorCode);
  EXPECT_EQ(h.bhMsgType, d.bhMsgType);
  EXPECT_EQ(h.bhCompressType, d.bhCompressType);
  EXPECT_EQ(h.bhUncompressedSize, d.bhUncompressedSize);
}

TEST(MessageHeader, FlagBitsAndReservedBitsWrittenZero) {
  struct {
    TzvMessageHeaderFlags Flags;
    uint8_t Byte;
  } cases[] = {
      {zvMhf(TzvMessageHeaderFlag::mhfErrorMessage), 0x01},
      {zvMhf(TzvMessageHeaderFlag::mhfErrorMessageIsUnicode), 0x02},
      {0xFF, 0x03},
      {zvMhf(TzvMessageHeaderFlag::mhfReserved7), 0x00},
  };
  for (const auto& c : cases) {
    TzvBaseHeader h;
    h.bhFlags = c.Flags;
    uint8_t buffer[32];
    zvEncodeBaseHeader(h, buffer);
    EXPECT_EQ(c.Byte, buffer[10]) << int(c.Flags);
  }
  TzvBaseHeader h;
  h.bhThreadPriority = 15;
  uint8_t buffer[32];
  zvEncodeBaseHeader(h, buffer);
  EXPECT_EQ(15, zvDecodeBaseHeader(buffer, 32).bhThreadPriority);
}

TEST(MessageHeader, ShortBufferIsRefused) {
  uint8_t buffer[31] = {};
  EXPECT_THROW(zvDecodeBaseHeader(buffer, 31), EReadError);
  EXPECT_THROW(zvDecodeBaseHeader(nullptr, 32), EReadError);
}

// ---- sub-messages --------------------------------------------------------------------------------------------------

TEST(DataMessageSubMessage, FlagLengthValueAndData) {
  std::vector<uint8_t> buffer(64, 0xCC);
  const uint8_t data[3] = {7, 8, 9};
  void* end = zvCreateSubMessage(buffer.data(), 5, 0x01020304, data, 3, true);
  EXPECT_EQ(buffer.data() + 15, end);
  const uint8_t expected[15] = {0x05, 0, 0, 0x80, 15, 0, 0, 0, 0x04, 0x03, 0x02, 0x01, 7, 8, 9};
  EXPECT_EQ(0, std::memcmp(buffer.data(), expected, 15));
  EXPECT_EQ(0xCC, buffer[15]);

  // Without the flag, length 0: 12 bytes, the address right after.
  std::fill(buffer.begin(), buffer.end(), 0xCC);
  end = zvCreateSubMessage(buffer.data(), 5, 0, data, 0, false);
  EXPECT_EQ(buffer.data() + 12, end);
  EXPECT_EQ(5u, zvReadUInt32LE(buffer.data()));
  EXPECT_EQ(12u, zvReadUInt32LE(buffer.data() + 4));
  EXPECT_EQ(0xCC, buffer[12]);
}

TEST(DataMessageSubMessage, InPlaceDataIsKeptAndNilDataGivesZeros) {
  std::vector<uint8_t> buffer(64, 0xCC);
  // Built in place: the bytes after the head stay as they are (nothing is copied over them).
  for (int i = 0; i < 4; ++i)
    buffer[12 + i] = static_cast<uint8_t>(0x40 + i);
  void* end = zvCreateSubMessage(buffer.data(), 1, 2, buffer.data() + 12, 4, false);
  EXPECT_EQ(buffer.data() + 16, end);
  EXPECT_EQ(0x40, buffer[12]);
  EXPECT_EQ(0x43, buffer[15]);

  std::fill(buffer.begin(), buffer.end(), 0xCC);
  end = zvCreateSubMessage(buffer.data(), 1, 2, nullptr, 5, false);
  EXPECT_EQ(buffer.data() + 17, end);
  for (int i = 12; i < 17; ++i)
    EXPECT_EQ(0, buffer[i]);
  EXPECT_EQ(0xCC, buffer[17]);
  // Sub-messages chain: the next one starts at the previous start plus its total length.
  void* next = zvCreateSubMessage(end, 2, 0, nullptr, 0, false);
  EXPECT_EQ(buffer.data() + 29, next);
}

TEST(DataMessageSubMessage, LengthsOutsideSigned32BitAreRefusedBeforeWriting) {
  uint8_t buffer[16];
  std::memset(buffer, 0xCC, sizeof buffer);
  EXPECT_THROW(zvCreateSubMessage(buffer, 1, 0, nullptr, -1, false), ERangeError);
  EXPECT_THROW(zvCreateSubMessage(buffer, 1, 0, nullptr, static_cast<intptr_t>(INT32_MAX) - 11, false), ERangeError);
  EXPECT_EQ(0xCC, buffer[0]);
}

// ---- readers and writers -------------------------------------------------------------------------------------------

TEST(DataMessageReader, MessageWithoutDataFailsOnFirstRead) {
  TzvDataMessage message;
  message.dmMsg = 77;
  TzvDataMessageReader reader(&message);
  EXPECT_EQ(77u, reader.MsgID());
  EXPECT_THROW(reader.ReadInteger(), EReadError);
}

TEST(DataMessageReader, ReadingNeverChangesTheDataAndRefusesWrites) {
  TzvMemoryStream source;
  {
    TzvWriter w(source);
    w.WriteInteger(int32_t(123456));
    w.WriteString(u"abc");
  }
  std::vector<uint8_t> data(static_cast<const uint8_t*>(source.Memory()),
                            static_cast<const uint8_t*>(source.Memory()) + source.Size());
  const std::vector<uint8_t> original = data;
  TzvDataMessage message;
  message.dmData = data.data();
  message.dmDataLen = static_cast<intptr_t>(data.size());
  {
    TzvDataMessageReader reader(&message);
    EXPECT_EQ(123456, reader.ReadInteger());
    EXPECT_EQ(u"abc", reader.ReadString());
    EXPECT_THROW(reader.ReadInteger(), EReadError);
    TzvStream& stream = reader.StreamForReading();
    const uint8_t junk[4] = {1, 2, 3, 4};
    stream.SetPosition(0);
    EXPECT_EQ(0, stream.Write(junk, 4));
  }
  EXPECT_EQ(original, data);
}

TEST(DataMessageReader, MalformedLengthsAreRefused) {
  uint8_t byte = 0;
  TzvDataMessage negative;
  negative.dmData = &byte;
  negative.dmDataLen = -1;
  EXPECT_THROW(TzvDataMessageReader{&negative}, ERangeError);
  TzvDataMessage noData;
  noData.dmDataLen = 10;
  EXPECT_THROW(TzvDataMessageReader{&noData}, ERangeError);
}

TEST(DataMessageReader, StreamForReadingIsAtTheLogicalPosition) {
  TzvMemoryStream source;
  {
    TzvWriter w(source);
    w.WriteInteger(int32_t(5));
  }
  const uint8_t raw[3] = {0xA1, 0xA2, 0xA3};
  source.Seek(0, TzvSeekOrigin::soEnd);
  source.WriteBuffer(raw, 3);
  TzvDataMessage message;
  message.dmData = source.Memory();
  message.dmDataLen = static_cast<intptr_t>(source.Size());
  TzvDataMessageReader reader(&message);
  EXPECT_EQ(5, reader.ReadInteger());
  TzvStream& stream = reader.StreamForReading();
  uint8_t back[3] = {};
  ASSERT_EQ(3, stream.Read(back, 3)) << "the reader had read ahead; the stream must be back after the integer";
  EXPECT_EQ(0, std::memcmp(back, raw, 3));
}

// What one step of a reader gave: the value read (or the error's class) and the logical position after it.
struct TzvReaderStep {
  std::string Got;
  int64_t Position;
  bool operator==(const TzvReaderStep&) const = default;
};

// Runs aSteps on aReader: 'i' ReadInteger, 'l' ReadInt64, 's' ReadString, 'k' SkipValue, '[' ReadListBegin, ']'
// ReadListEnd, 'r' two raw bytes from StreamForReading (aStream), 'p' a raw read through the reader's Read of 3.
std::vector<TzvReaderStep> zvRunReaderSteps(TzvReader& aReader, const std::function<TzvStream&()>& aStream,
                                            const std::string& aSteps) {
  std::vector<TzvReaderStep> out;
  for (const char step : aSteps) {
    std::string got;
    try {
      switch (step) {
      case 'i': got = std::to_string(aReader.ReadInteger()); break;
      case 'l': got = std::to_string(aReader.ReadInt64()); break;
      case 's': got = zvStringToUtf8(aReader.ReadString()); break;
      case 'k': aReader.SkipValue(); break;
      case '[': aReader.ReadListBegin(); break;
      case ']': aReader.ReadListEnd(); break;
      case 'r': {
        uint8_t raw[2] = {};
        const int32_t n = aStream().Read(raw, 2);
        got = std::to_string(n) + ":" + std::to_string(raw[0]) + "," + std::to_string(raw[1]);
        break;
      }
      case 'p': {
        uint8_t raw[3] = {};
        aReader.Read(raw, 3);
        got = std::to_string(raw[0]) + "," + std::to_string(raw[1]) + "," + std::to_string(raw[2]);
        break;
      }
      }
    } catch (const EReadError& e) {
      got = "EReadError " + zvStringToUtf8(e.Message());
    }
    out.push_back({got, aReader.Position()});
  }
  return out;
}

// A message reader reads the message's bytes in place; it must read exactly as a reader that copies the stream into
// a buffer of its own, whatever that buffer's size (values split over refills, the integer forms at the very end,
// raw bytes taken from the stream between typed values, values cut short, wrong tags).
TEST(DataMessageReader, ReadsInPlaceExactlyAsABufferedReader) {
  TzvMemoryStream source;
  {
    TzvWriter w(source);
    w.WriteInteger(int32_t(-5));
    w.WriteInteger(int32_t(300));
    w.WriteInteger(int32_t(INT32_MIN));
    w.WriteString(u"name");
    w.WriteString(u"");             // written wide, as empty
    w.WriteString(u"\u4e2d\u6587"); // written wide
    w.WriteInteger(int64_t(1) << 40);
    w.WriteListBegin();
    w.WriteString(u"inside \u00e9 \u20ac");
    w.WriteListEnd();
    w.FlushBuffer();
    const uint8_t raw[5] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    source.WriteBuffer(raw, sizeof raw);
    TzvWriter tail(source);
    tail.WriteInteger(int32_t(70000));
    tail.WriteString(u"x");
    tail.WriteInteger(int32_t(-2)); // the last value: fewer bytes left than the longest integer form
  }
  const std::vector<uint8_t> data(static_cast<const uint8_t*>(source.Memory()),
                                  static_cast<const uint8_t*>(source.Memory()) + source.Size());
  // A value cut short: an Int32 tag with two of its bytes, a string whose length runs past the end.
  const std::vector<uint8_t> cutInt = {static_cast<uint8_t>(TzvValueType::vaInt8), 7,
                                       static_cast<uint8_t>(TzvValueType::vaInt32), 1, 2};
  const std::vector<uint8_t> cutString = {static_cast<uint8_t>(TzvValueType::vaLString), 200, 0, 0, 0, 'a', 'b'};
  // Wide strings cut short: three characters announced, one there; a negative count.
  const std::vector<uint8_t> cutWide = {static_cast<uint8_t>(TzvValueType::vaWString), 3, 0, 0, 0, 'a', 0};
  const std::vector<uint8_t> negativeWide = {static_cast<uint8_t>(TzvValueType::vaWString), 0xFF, 0xFF, 0xFF, 0xFF,
                                             'a', 0};
  // Short 8-bit strings as other writers write them: Windows-1252 bytes above 0x7F, an empty one, one cut short.
  const std::vector<uint8_t> win1252 = {static_cast<uint8_t>(TzvValueType::vaString), 3, 'a', 0x80, 0xE9,
                                        static_cast<uint8_t>(TzvValueType::vaString), 0,
                                        static_cast<uint8_t>(TzvValueType::vaString), 9, 'b'};
  const struct {
    const std::vector<uint8_t>* Data;
    std::string Steps;
  } cases[] = {
      {&data, "iiisssl[s]pr" "isi" "i"}, // everything in order, then one read past the end
      {&data, "kkkkkkkk" "rrp" "kki"},     // skipping; raw bytes over the typed/raw border
      {&data, "iis" "i" "s"},              // a wrong tag (a string read as an integer) and what follows
      {&data, "ir" "i"},                   // raw bytes taken in the middle of a value: the reader goes on there
      {&cutInt, "ii" "i"},
      {&cutString, "s" "s"},
      {&cutInt, "pk" "k"},
      {&win1252, "ss" "s"},
      {&win1252, "k" "ii"},
      {&cutWide, "s" "s"},
      {&negativeWide, "s" "s"},
  };
  for (const auto& c : cases) {
    TzvDataMessage message;
    message.dmData = c.Data->data();
    message.dmDataLen = static_cast<intptr_t>(c.Data->size());
    TzvDataMessageReader inPlace(&message);
    const std::vector<TzvReaderStep> expected =
        zvRunReaderSteps(inPlace, [&]() -> TzvStream& { return inPlace.StreamForReading(); }, c.Steps);
    for (const int32_t bufferSize : {1, 3, 4, 5, 4096}) {
      TzvStaticMemoryStream stream(const_cast<uint8_t*>(c.Data->data()), static_cast<int32_t>(c.Data->size()));
      TzvReader buffered(stream, bufferSize);
      const std::vector<TzvReaderStep> got = zvRunReaderSteps(
          buffered,
          [&]() -> TzvStream& {
            buffered.FlushBuffer();
            return stream;
          },
          c.Steps);
      ASSERT_EQ(expected.size(), got.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].Got, expected[i].Got) << c.Steps << " step " << i << " buffer " << bufferSize;
        EXPECT_EQ(got[i].Position, expected[i].Position) << c.Steps << " step " << i << " buffer " << bufferSize;
      }
    }
  }
  // The values themselves, read in place.
  TzvDataMessage message;
  message.dmData = data.data();
  message.dmDataLen = static_cast<intptr_t>(data.size());
  TzvDataMessageReader reader(&message);
  const std::vector<TzvReaderStep> steps =
      zvRunReaderSteps(reader, [&]() -> TzvStream& { return reader.StreamForReading(); }, "iiisssl[s]pr" "isi" "i");
  const char* values[] = {"-5", "300", "-2147483648", "name", "", "\u4e2d\u6587", "1099511627776", "",
                          "inside \u00e9 \u20ac", "", "161,162,163", "2:164,165", "70000", "x", "-2"};
  ASSERT_EQ(std::size(values) + 1, steps.size());
  for (size_t i = 0; i < std::size(values); ++i)
    EXPECT_EQ(values[i], steps[i].Got) << i;
  EXPECT_EQ(static_cast<int64_t>(data.size()), steps[std::size(values) - 1].Position);
  EXPECT_EQ(0u, steps.back().Got.rfind("EReadError", 0)) << steps.back().Got;
  message.dmData = win1252.data();
  message.dmDataLen = static_cast<intptr_t>(win1252.size());
  TzvDataMessageReader strings(&message);
  EXPECT_EQ(u"a\u20ac\u00e9", strings.ReadString());
  EXPECT_EQ(u"", strings.ReadString());
  EXPECT_THROW(strings.ReadString(), EReadError);
}

// A transport that records replies without a network.
struct TzvReplyRecorder : public TzvLoopbackTransport {
  void btReply(TzvMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData, int32_t aReplyDataLen) override {
    ++Calls;
    MsgID = aMsgID;
    Error = aErrorCode;
    Data.assign(static_cast<const uint8_t*>(aReplyData), static_cast<const uint8_t*>(aReplyData) + aReplyDataLen);
  }
  int Calls = 0;
  TzvMsgID MsgID = 0;
  uint32_t Error = 99;
  std::vector<uint8_t> Data;
};

struct TzvCurrentTransportScope {
  explicit TzvCurrentTransportScope(TzvBaseTransport& aTransport) { aTransport.btSetCurrentTransport(); }
  ~TzvCurrentTransportScope() { TzvBaseTransport::ClearCurrentTransport(); }
};

TEST(DataMessageReplyWriter, RequestReaderRepliesWithItsIdAndCodeZeroAndKeepsContent) {
  TzvReplyRecorder transport;
  TzvCurrentTransportScope scope(transport);
  TzvDataMessage message;
  message.dmMsg = 4711;
  TzvRequestReader reader(&message);
  reader.Reply().WriteInteger(int32_t(42));
  const uint8_t raw[2] = {0x55, 0x66};
  reader.Reply().StreamForSending().WriteBuffer(raw, 2);
  reader.Reply().Send();
  EXPECT_EQ(1, transport.Calls);
  EXPECT_EQ(4711u, transport.MsgID);
  EXPECT_EQ(0u, transport.Error);
  const std::vector<uint8_t> first = transport.Data;
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(0x66, first.back());

  // The content stays after sending; an error code set by the handler goes with the reply.
  reader.Reply().Error = 10024;
  reader.Reply().Send();
  EXPECT_EQ(10024u, transport.Error);
  EXPECT_EQ(first, transport.Data);
}

TEST(DataMessageReplyWriter, SendWithoutCurrentTransportRaises) {
  TzvReplyWriter writer(1);
  EXPECT_THROW(writer.Send(), EzvTransportException);
}

// A writer that claims a content larger than a signed 32-bit length.
class TzvHugeReplyWriter : public TzvReplyWriter {
public:
  using TzvReplyWriter::TzvReplyWriter;

protected:
  void ReplyContent(const void*& aData, int64_t& aSize) override {
    aData = nullptr;
    aSize = int64_t(INT32_MAX) + 1;
  }
};

TEST(DataMessageReplyWriter, OversizedReplyRaisesRangeErrorBeforeTheTransport) {
  TzvReplyRecorder transport;
  TzvCurrentTransportScope scope(transport);
  TzvHugeReplyWriter writer(3);
  EXPECT_THROW(writer.Send(), ERangeError);
  EXPECT_EQ(0, transport.Calls);
}

} // namespace

// A client's request of a megabyte of nested list tags ends in the reader's error, not in a stack overflow.
TEST(DataMessageReaders, DeeplyNestedRequestIsAReadError) {
  std::vector<uint8_t> data(1 << 20, 0x01);
  TzvDataMessage message;
  message.dmMsg = 1000;
  message.dmData = data.data();
  message.dmDataLen = static_cast<intptr_t>(data.size());
  TzvRequestReader reader(&message);
  try {
    reader.SkipValue();
    ADD_FAILURE() << "no exception";
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), u"Stream read error");
  }
}

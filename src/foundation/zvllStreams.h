// Streams and the typed value reader/writer.
//
// TzvStream is the stream base (Read/Write/Seek/Size/Position). The memory streams keep their bytes in reserved,
// page-by-page committed address space (TzvMemoryStream), in a caller's fixed buffer (TzvStaticMemoryStream), in
// an 8-bit string (TzvAnsiStringStream) or in a byte array (TzvBytesStream).
//
// TzvReader/TzvWriter read and write the tagged value encoding that table files, settings, messages and exception
// data store byte for byte. Both buffer up to 4096 bytes between themselves and the stream; FlushBuffer puts the
// stream at the reader's or writer's logical position.
//
// The 8-bit code page of the stream format is Windows-1252, converted through one table (zvWin1252ToString /
// zvStringToWin1252) so that stored 8-bit text reads the same on every machine.
#pragma once

#include "zvllSysUtils.h"
#include "zvllVariant.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class TzvStringList;

// ---------------------------------------------------------------------------------------------------------------
// Windows-1252

// 8-bit Windows-1252 text to UTF-16 (one code unit per byte). The five bytes the code page leaves undefined (0x81,
// 0x8D, 0x8F, 0x90, 0x9D) map to the C1 control characters of the same value, so every byte string round-trips.
TzvString zvWin1252ToString(const TzvAnsiString& aText);
// UTF-16 to 8-bit Windows-1252 text; a code unit without a Windows-1252 byte becomes '?' (one byte per code unit).
TzvAnsiString zvStringToWin1252(const TzvString& aText);

// ---------------------------------------------------------------------------------------------------------------
// Errors

// Messages of the read and write errors.
inline constexpr const char16_t* zvSReadError = u"Stream read error";
inline constexpr const char16_t* zvSWriteError = u"Stream write error";
inline constexpr const char16_t* zvSInvalidPropertyValue = u"Invalid property value";
inline constexpr const char16_t* zvSIntOverflow = u"Integer overflow";

// ---------------------------------------------------------------------------------------------------------------
// Stream base

enum class TzvSeekOrigin : uint16_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TzvStream {
public:
  virtual ~TzvStream() = default;

  // Reads up to aCount bytes; returns the number read (0 at the end).
  virtual int32_t Read(void* aBuffer, int32_t aCount) = 0;
  // Writes up to aCount bytes; returns the number written.
  virtual int32_t Write(const void* aBuffer, int32_t aCount) = 0;
  // Moves the position; returns the new position.
  virtual int64_t Seek(int64_t aOffset, TzvSeekOrigin aOrigin) = 0;
  // Size in bytes. The base finds it by seeking to the end and back.
  virtual int64_t GetSize();
  // Changes the size; the base cannot and raises EWriteError.
  virtual void SetSize(int64_t aNewSize);

  int64_t Size() { return GetSize(); }
  int64_t Position() { return Seek(0, TzvSeekOrigin::soCurrent); }
  void SetPosition(int64_t aPosition) { Seek(aPosition, TzvSeekOrigin::soBeginning); }

  // Exactly aCount bytes, else EReadError "Stream read error" / EWriteError "Stream write error".
  void ReadBuffer(void* aBuffer, int32_t aCount);
  void WriteBuffer(const void* aBuffer, int32_t aCount);
  // Copies aCount bytes from aSource's position; 0 copies the whole source from its beginning. Returns the count.
  int64_t CopyFrom(TzvStream& aSource, int64_t aCount);
};

// ---------------------------------------------------------------------------------------------------------------
// Memory streams

// A stream over a memory block it does not own. Positions are not clamped by Seek; Read gives nothing outside the
// data.
class TzvCustomMemoryStream : public TzvStream {
public:
  int32_t Read(void* aBuffer, int32_t aCount) override;
  int64_t Seek(int64_t aOffset, TzvSeekOrigin aOrigin) override;
  int64_t GetSize() override { return cmsSize; }

  // Writes the Size bytes to aStream when there are any.
  void SaveToStream(TzvStream& aStream);
  // Creates or overwrites the file. File errors raise the operating-system error (EzvBaseException 11047).
  void SaveToFile(const TzvString& aFileName);

  void* Memory() const noexcept { return cmsMemory; }
  uint8_t* ByteArray() const noexcept { return cmsMemory; }
  TzvStream& TheStream() noexcept { return *this; }

protected:
  void SetPointer(void* aMemory, int64_t aSize) noexcept {
    cmsMemory = static_cast<uint8_t*>(aMemory);
    cmsSize = aSize;
  }

  uint8_t* cmsMemory = nullptr;
  int64_t cmsSize = 0;
  int64_t cmsPosition = 0;
};

// The growable stream. A small stream keeps its bytes in a heap block of whole pages (up to 64 KB), so replies and
// messages cost no mapping. Beyond that address space is reserved in doubling steps (from the initial reservation),
// pages are committed 4096 bytes at a time as the data grows, and a larger reservation first tries to extend the
// current one in place, so appending rarely copies. Committed bytes (heap or pages) are kept until Capacity is set
// to 0 (Clear, destroy). The address of the bytes may change whenever the capacity grows.
class TzvMemoryStream : public TzvCustomMemoryStream {
public:
  // aInitial: initial reservation; -1 chooses 64 KB, other values below 64 KB choose 512 KB, and every value is
  // rounded up to a multiple of 64 KB (above 2147418112 bytes: EIntOverflow). Nothing is reserved until the
  // capacity passes the heap block's 64 KB.
  explicit TzvMemoryStream(int32_t aInitial = -1);
  ~TzvMemoryStream() override;
  TzvMemoryStream(const TzvMemoryStream&) = delete;
  TzvMemoryStream& operator=(const TzvMemoryStream&) = delete;

  int32_t Write(const void* aBuffer, int32_t aCount) override;
  // Grows the capacity when needed; a position beyond the new end moves to it.
  void SetSize(int64_t aNewSize) override;

  // Capacity 0, size 0, position 0: all memory goes back to the system.
  void Clear();
  // Reads the whole source from its beginning.
  void LoadFromStream(TzvStream& aStream);
  void LoadFromFile(const TzvString& aFileName);

  // Committed bytes. Setting a smaller non-zero value keeps the commit; 0 releases everything (and empties the
  // stream). Above 2147479552 bytes: EIntOverflow.
  int64_t Capacity() const noexcept { return msCommited; }
  void SetCapacity(int64_t aNewCapacity);

  // Reserved address space (0 while the bytes are in the heap block) and the reservation chosen at creation.
  int64_t Reserved() const noexcept { return msReserved; }
  int64_t ReserveInitial() const noexcept { return msReserveInitial; }

protected:
  // Commits (and reserves) memory for aNewCapacity bytes, rounding it in place; returns the memory address.
  virtual uint8_t* Reallocate(int64_t& aNewCapacity);

private:
  void ReleaseAll() noexcept;
  // Moves the data into a fresh reservation of aReserve bytes with aCommit committed, releasing the old memory.
  void MoveToReservation(int64_t aReserve, int64_t aCommit);

  int64_t msReserveInitial = 0;
  int64_t msReserved = 0;
  // Reservation bases with their lengths, recorded once the reservation has been extended in place.
  std::vector<std::pair<uint8_t*, int64_t>> msReservedBases;
  int64_t msCommited = 0;
  // The bytes are in a heap block of the memory manager (capacity up to 64 KB), not in reserved address space.
  bool msOnHeap = false;
};

// A stream over a caller's buffer of fixed size, not owned. Write never grows the buffer.
class TzvStaticMemoryStream : public TzvCustomMemoryStream {
public:
  TzvStaticMemoryStream(void* aMemory, int32_t aSize) noexcept { SetPointer(aMemory, aSize < 0 ? 0 : aSize); }
  // Writes up to the end of the buffer; returns the number of bytes written.
  int32_t Write(const void* aBuffer, int32_t aCount) override;
};

// A stream over an 8-bit string it owns. Seek clamps to 0..length; from the end a positive offset counts backwards.
class TzvAnsiStringStream : public TzvStream {
public:
  explicit TzvAnsiStringStream(TzvAnsiString aString = {}) : assDataString(std::move(aString)) {}

  int32_t Read(void* aBuffer, int32_t aCount) override;
  int32_t Write(const void* aBuffer, int32_t aCount) override;
  int64_t Seek(int64_t aOffset, TzvSeekOrigin aOrigin) override;
  int64_t GetSize() override { return static_cast<int64_t>(assDataString.size()); }
  void SetSize(int64_t aNewSize) override;

  // At most aCount of the remaining characters.
  TzvAnsiString ReadString(int32_t aCount);
  void WriteString(const TzvAnsiString& aString);

  const TzvAnsiString& DataString() const noexcept { return assDataString; }

private:
  TzvAnsiString assDataString;
  int64_t assPosition = 0;
};

// A stream over a byte array it owns, with the seek rules of TzvAnsiStringStream.
class TzvBytesStream : public TzvStream {
public:
  TzvBytesStream() = default;
  explicit TzvBytesStream(const TzvBytes& aBytes) : bsBytes(aBytes) {}
  TzvBytesStream(const void* aData, int32_t aDataLen);

  int32_t Read(void* aBuffer, int32_t aCount) override;
  int32_t Write(const void* aBuffer, int32_t aCount) override;
  int64_t Seek(int64_t aOffset, TzvSeekOrigin aOrigin) override;
  int64_t GetSize() override { return static_cast<int64_t>(bsBytes.size()); }
  void SetSize(int64_t aNewSize) override;

  // At most aCount of the remaining bytes.
  TzvBytes ReadBytes(int32_t aCount);
  void WriteBytes(const TzvBytes& aBytes);

  const TzvBytes& Bytes() const noexcept { return bsBytes; }
  // The bytes, moved out: the stream is empty after, at position 0.
  TzvBytes TakeBytes() noexcept {
    bsPosition = 0;
    return std::exchange(bsBytes, TzvBytes());
  }
  TzvStream& TheStream() noexcept { return *this; }

private:
  TzvBytes bsBytes;
  int64_t bsPosition = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// Typed values

// Tag byte of every value in the typed encoding.
enum class TzvValueType : uint8_t {
  vaNull = 0,
  vaList = 1,
  vaInt8 = 2,
  vaInt16 = 3,
  vaInt32 = 4,
  vaExtended = 5,
  vaString = 6,
  vaIdent = 7,
  vaFalse = 8,
  vaTrue = 9,
  vaBinary = 10,
  vaSet = 11,
  vaLString = 12,
  vaNil = 13,
  vaCollection = 14,
  vaSingle = 15,
  vaCurrency = 16,
  vaDate = 17,
  vaWString = 18,
  vaInt64 = 19,
  vaUTF8String = 20,
  vaDouble = 21,
};

// Buffer size of the reader and writer.
inline constexpr int32_t zvFilerBufferSize = 4096;

// The block buffer of a reader or writer. Its bytes start undefined: a reader only reads what a fill brought in and a
// writer only hands on what it wrote, so clearing 4 KB for every reader and writer (one of each per request a
// server reads) would be work for nothing.
class TzvFilerBuffer {
public:
  // A size of 0 sets nothing aside (a reader that reads its stream's memory in place).
  explicit TzvFilerBuffer(int32_t aSize)
      : fData(aSize > 0 ? std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(aSize)) : nullptr),
        fSize(aSize > 0 ? aSize : 0) {}
  uint8_t* data() noexcept { return fData.get(); }
  int32_t size() const noexcept { return fSize; }
  uint8_t& operator[](int32_t aIndex) noexcept { return fData[static_cast<size_t>(aIndex)]; }

private:
  std::unique_ptr<uint8_t[]> fData;
  int32_t fSize;
};

// The deepest nesting of values a reader follows: lists and collections inside one another, and every reader of
// nested structures built on TzvReader (nested table descriptors, exception data). The stored formats never come
// near it; data nested deeper is malformed and raises EReadError "Stream read error" instead of exhausting the stack.
inline constexpr int32_t zvReaderMaxNesting = 64;

// Reads typed values. The reader reads ahead from the stream in blocks; FlushBuffer (and the destructor) seek the
// stream back to the logical position. Every failure raises EReadError: a wrong tag or wrong binary length
// "Invalid property value", too few bytes "Stream read error".
class TzvReader {
public:
  explicit TzvReader(TzvStream& aStream, int32_t aBufSize = zvFilerBufferSize);
  // A reader of a stream whose whole content lies, unchanging while the reader reads, in aSize bytes at aMemory (a
  // read-only stream over memory): the read-ahead is the stream's own memory from its position on, nothing is set
  // aside or copied. The stream's position moves as with a buffered reader, so the two read alike.
  TzvReader(TzvStream& aStream, const uint8_t* aMemory, int64_t aSize);
  ~TzvReader();
  TzvReader(const TzvReader&) = delete;
  TzvReader& operator=(const TzvReader&) = delete;

  TzvReader& TheReader() noexcept { return *this; }
  TzvStream& Stream() noexcept { return fStream; }

  // Gives back the read-ahead: the stream position becomes the logical position.
  void FlushBuffer();
  int64_t Position() const;
  void SetPosition(int64_t aPosition);

  // Raw bytes.
  void Read(void* aBuffer, int32_t aCount);

  TzvValueType ReadValue();
  TzvValueType NextValue();
  // Reads a tag and requires it to be aValue.
  void CheckValue(TzvValueType aValue);
  bool EndOfList();
  void ReadListBegin();
  void ReadListEnd();
  // Skips one value of any kind (lists and collections nested up to zvReaderMaxNesting).
  void SkipValue();

  // Nesting of the reader's recursive readers: EnterNesting raises "Stream read error" when the reader is already
  // zvReaderMaxNesting levels deep; every successful EnterNesting is paired with LeaveNesting (TzvReaderNesting).
  void EnterNesting();
  void LeaveNesting() noexcept { --fNesting; }
  int32_t Nesting() const noexcept { return fNesting; }

  // vaInt8, vaInt16, vaInt32 only.
  int32_t ReadInteger();
  // vaInt64 or a 32-bit integer form.
  int64_t ReadInt64();
  // vaTrue or vaFalse.
  bool ReadBoolean();
  // Floating values; each also accepts a 32-bit integer form.
  long double ReadFloat();
  float ReadSingle();
  double ReadDouble();
  // Currency (a count of ten-thousandths); an integer form reads as that whole amount.
  Currency ReadCurrency();
  double ReadDate();

  // Any string tag: vaString and vaLString as Windows-1252, vaWString, vaUTF8String.
  TzvString ReadString();
  TzvString ReadWideString() { return ReadString(); }
  TzvString ReadWideString_() { return ReadString(); }
  // A string of at most one character; the empty string gives 0.
  char16_t ReadChar();
  char16_t ReadWideChar() { return ReadChar(); }
  // The low byte of ReadChar.
  uint8_t ReadAnsiChar();
  // vaIdent, or "False", "True", "nil", "Null" for their tags.
  TzvString ReadIdent();

  // vaBinary whose stored length equals aSize.
  void ReadBinary(void* aValue, int32_t aSize);
  TzvBytes ReadBytes();
  // vaBinary of 16 bytes: the GUID's in-memory layout (4, 2, 2 bytes little-endian, then 8 bytes).
  TzvGuid ReadGuid();

  // vaList of strings: aStrings is cleared and filled inside one update bracket.
  void ReadStrings(TzvStringList& aStrings);

  // The variant kinds of the tags: vaNil Empty, vaNull Null, vaInt8/16/32 Int8/16/32, vaInt64 Int64, vaExtended and
  // vaDouble Double, vaSingle, vaCurrency, vaDate, strings as OLE strings, vaTrue/vaFalse Boolean.
  TzvVariant ReadVariant();

private:
  void FillBuffer();
  // Raises "Stream read error" unless aCount more bytes can still be read.
  void CheckAvailable(int64_t aCount);
  int32_t ReadLength();
  TzvAnsiString ReadRaw(int32_t aCount);
  TzvString ReadWideChars(int32_t aCount);
  void SkipBytes(int64_t aCount);
  void SkipSetBody();
  void SkipProperty();

  TzvStream& fStream;
  TzvFilerBuffer fBuffer;
  // The read-ahead: fBuffer's bytes, or the stream's memory in place.
  const uint8_t* fData = nullptr;
  // The stream's memory for a reader in place, else nil.
  const uint8_t* fMemory = nullptr;
  int64_t fMemorySize = 0;
  int32_t fBufPos = 0;
  int32_t fBufEnd = 0;
  int32_t fNesting = 0;
};

// One level of nesting of a reader for the lifetime of the guard.
class TzvReaderNesting {
public:
  explicit TzvReaderNesting(TzvReader& aReader) : fReader(aReader) { aReader.EnterNesting(); }
  ~TzvReaderNesting() { fReader.LeaveNesting(); }
  TzvReaderNesting(const TzvReaderNesting&) = delete;
  TzvReaderNesting& operator=(const TzvReaderNesting&) = delete;

private:
  TzvReader& fReader;
};

// Writes typed values. The writer writes behind in blocks; FlushBuffer hands the buffered bytes to the stream
// (a stream that takes fewer raises EWriteError "Stream write error"). The destructor flushes too but cannot report
// a failure; flush explicitly where that matters.
class TzvWriter {
public:
  explicit TzvWriter(TzvStream& aStream, int32_t aBufSize = zvFilerBufferSize);
  ~TzvWriter();
  TzvWriter(const TzvWriter&) = delete;
  TzvWriter& operator=(const TzvWriter&) = delete;

  TzvWriter& TheWriter() noexcept { return *this; }
  TzvStream& Stream() noexcept { return fStream; }

  void FlushBuffer();
  int64_t Position() const;
  void SetPosition(int64_t aPosition);

  // Raw bytes.
  void Write(const void* aBuffer, int32_t aCount);

  void WriteValue(TzvValueType aValue);
  void WriteListBegin() { WriteValue(TzvValueType::vaList); }
  void WriteListEnd() { WriteValue(TzvValueType::vaNull); }

  // Smallest of vaInt8, vaInt16, vaInt32.
  void WriteInteger(int32_t aValue);
  // vaInt64 outside the 32-bit range, else as a 32-bit integer.
  void WriteInteger(int64_t aValue);
  void WriteBoolean(bool aValue);
  void WriteFloat(long double aValue);
  void WriteSingle(float aValue);
  void WriteDouble(double aValue);
  // Currency: its count of ten-thousandths.
  void WriteCurrency(Currency aValue);
  void WriteDate(double aValue);

  // The string rule: vaString/vaLString/vaUTF8String when UTF-8 is shorter than twice the UTF-16 unit count, else
  // vaWString.
  void WriteString(const TzvString& aValue);
  void WriteWideString(const TzvString& aValue) { WriteString(aValue); }
  void WriteChar(char16_t aValue) { WriteString(TzvString(1, aValue)); }
  void WriteWideChar(char16_t aValue) { WriteString(TzvString(1, aValue)); }
  // Always vaWString.
  void WriteWideString_(const TzvString& aValue);
  void WriteIdent(const TzvString& aIdent);

  // vaString up to 255 bytes, else vaLString; the bytes unchanged.
  void WriteAnsiString(const TzvAnsiString& aValue);
  void WriteAnsiChar(char aValue) { WriteAnsiString(TzvAnsiString(1, aValue)); }
  // Lists of lines: converted to Windows-1252 and written by WriteAnsiString; by WriteWideString_; by WriteString.
  void WriteAnsiStrings(const TzvStringList& aStrings);
  void WriteWideStrings(const TzvStringList& aStrings);
  void WriteStrings(const TzvStringList& aStrings);

  void WriteBinary(const void* aBuffer, int32_t aSize);
  void WriteBytes(const TzvBytes& aBytes);
  // vaBinary, length 16 and the GUID's 16 bytes in their in-memory layout.
  void WriteGuid(const TzvGuid& aGuid);

  // Empty vaNil, Null vaNull, integers by the 64-bit rule, Single vaSingle, Double vaExtended, Currency, Date,
  // Boolean, text by the string rule, other kinds (packed decimal) by their text; arrays raise EWriteError.
  void WriteVariant(const TzvVariant& aValue);

private:
  void WriteLength(size_t aLength);

  TzvStream& fStream;
  TzvFilerBuffer fBuffer;
  int32_t fBufPos = 0;
};

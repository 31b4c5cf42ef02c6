/*
 * Runs one SQL statement through a fixed chain of requests and unpacks the replies into plain
 * values. The statement id from the allocate reply goes into every later request, and the first
 * refused step ends the chain. An execute reply holds either two row counts or a cursor id with
 * its dictionary, and that pair is what the row reader needs to walk the result. Rows arrive as
 * fixed-length records, with memo texts fetched by separate requests. A bounds-checked reader
 * decodes the execute reply, so a short one becomes an error result.
 */
#include "zvtwWireSql.h"

#include <cstring>

#include "zvllEndian.h"
#include "zvllStreams.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvstMessages.h"
#include "zvtwWireCursorRequests.h"
#include "zvtwWireClient.h"
#include "zvtwWireDatabaseRequests.h"

namespace {

// Reads int32 values and 1252 texts from a reply, refusing to run past its end.
class TzvWireSqlReader {
public:
  explicit TzvWireSqlReader(const std::vector<uint8_t>& aData, size_t aAt = 0) : fData(aData), fAt(aAt) {}
  bool Int32(int32_t& aValue) {
    if (fAt + 4 > fData.size()) return false;
    aValue = zvReadInt32LE(fData.data() + fAt);
    fAt += 4;
    return true;
  }
  bool Byte(uint8_t& aValue) {
    if (fAt + 1 > fData.size()) return false;
    aValue = fData[fAt++];
    return true;
  }
  // A text is an int32 byte count followed by that many bytes. Count 3 and "ABC" move the position
  // by 7; a negative count, or one past the end, fails with aText unchanged.
  bool Text(std::string& aText) {
    int32_t n = 0;
    if (!Int32(n) || n < 0 || fAt + static_cast<size_t>(n) > fData.size()) return false;
    aText = zvStringToUtf8(zvWin1252ToString(TzvAnsiString(fData.begin() + fAt, fData.begin() + fAt + n)));
    fAt += static_cast<size_t>(n);
    return true;
  }
  size_t At() const { return fAt; }
  void Skip(size_t aBytes) { fAt += aBytes; }
  bool Done() const { return fAt == fData.size(); }

private:
  // Held by reference, so the reply must outlive the reader.
  const std::vector<uint8_t>& fData;
  size_t fAt;
};

} // namespace

TzvWireSqlResult zvWireExecSql(TzvWireClient& aClient, TzvBaseID aDatabase, const TzvString& aText,
                               const std::vector<std::pair<TzvString, std::vector<uint8_t>>>& aInputs,
                               uint8_t aOpenMode, uint32_t aTimeout) {
  TzvWireSqlResult result;
  TzvWireReply r = aClient.Send(zvWireDatabaseTimeout(zvnmDatabaseStatementAlloc, aDatabase, aTimeout));
  if (r.Code != 0 || r.Data.size() < 4) {
    // A reply with code 0 but too short for an id is reported as 1, so that Code 0 keeps meaning
    // executed.
    result.Code = r.Code != 0 ? r.Code : 1;
    return result;
  }
  result.Statement = zvReadUInt32LE(r.Data.data());
  const auto failed = [&](const TzvWireReply& aReply) {
    result.Code = aReply.Code;
    TzvWireSqlReader reader(aReply.Data);
    reader.Text(result.Error);
    return result.Code != 0;
  };
  if (failed(aClient.Send(zvWireStatementPrepare(result.Statement, -1, aText)))) return result;
  if (!aInputs.empty() && failed(aClient.Send(zvWireStatementSetParams(result.Statement, aInputs))))
    return result;
  r = aClient.Send(zvWireStatementExec(result.Statement, aOpenMode));
  if (failed(r)) return result;
  TzvWireSqlReader reader(r.Data);
  int32_t first = 0;
  bool ok = reader.Int32(first);
  // A first value of 0 means no cursor: 0, 5, 2 gives RecordsRead 5 and RowsAffected 2.
  if (ok && first == 0) {
    ok = reader.Int32(result.RecordsRead) && reader.Int32(result.RowsAffected);
  } else if (ok) {
    result.Cursor = static_cast<TzvBaseID>(first);
    result.Dictionary = std::make_unique<TzvDataDictionary>();
    // The dictionary carries no length of its own here, so the stream's end position tells where
    // the next field starts. If it takes 200 bytes after the 4-byte cursor id, the live flag is
    // read at offset 204.
    TzvStaticMemoryStream stream(r.Data.data() + reader.At(), static_cast<int32_t>(r.Data.size() - reader.At()));
    result.Dictionary->ReadFromStream(stream, TzvString());
    reader.Skip(static_cast<size_t>(stream.Position()));
    uint8_t live = 0;
    ok = reader.Byte(live) && reader.Int32(result.IndexID) && reader.Int32(result.RowsAffected);
    result.Live = live != 0;
  }
  int32_t lines = 0;
  ok = ok && reader.Int32(lines) && lines >= 0;
  for (int32_t i = 0; ok && i < lines; ++i) {
    std::string line;
    ok = reader.Text(line);
    result.LogLines.push_back(line);
  }
  // Leftover bytes count as malformed too, which catches a layout that differs from the one read
  // here.
  if (!ok || !reader.Done()) {
    result.Code = 1;
    result.Error = "malformed execute reply";
  }
  return result;
}

std::vector<std::vector<TzvVariant>> zvWireReadRows(TzvWireClient& aClient, TzvBaseID aCursor,
                                                    TzvDataDictionary& aDictionary) {
  std::vector<std::vector<TzvVariant>> rows;
  TzvFieldsDescriptor* fields = aDictionary.FieldsDescriptor();
  const auto length = static_cast<uint16_t>(fields->RecordLength());
  if (aClient.Send(zvWireCursorOnly(zvnmCursorSetToBegin, aCursor)).Code != 0) return rows;
  for (;;) {
    const TzvWireReply r = aClient.Send(zvWireCursorRecordGet(zvnmCursorRecordGetNext, aCursor, 0, length));
    // Any non-zero code ends the loop, so a failed read looks the same as the end of the rows.
    if (r.Code != 0 || r.Data.size() < length) break;
    std::vector<TzvVariant> row;
    for (int32_t f = 0; f < fields->FieldCount(); ++f) row.push_back(fields->GetFieldAsVariant(r.Data.data(), f));
    // A record holds a memo's number only: its text is read through the cursor, as a client does.
    for (int32_t f = 0; f < fields->FieldCount(); ++f) {
      const TzvFieldType type = fields->FieldDescriptor(f)->FieldType();
      if (type != TzvFieldType::zvtBlobMemo && type != TzvFieldType::zvtBlobWideMemo) continue;
      bool isNull = true;
      TzvBlobNr nr = 0;
      fields->GetRecordField(f, r.Data.data(), isNull, &nr);
      // A null or unnumbered memo keeps the variant from the first pass, as does one whose read
      // fails below.
      if (isNull || nr == 0) continue;
      TzvWireBlobArgs read;
      read.CursorID = aCursor;
      read.FieldNo = f;
      read.RecID = zvInsertRecID;
      read.BlobNr = nr;
      read.Len = 1 << 20;
      const TzvWireReply text = aClient.Send(zvWireCursorBlob(zvnmCursorBlobRead3, read));
      constexpr size_t cBlobReadHead = 13;
      if (text.Code != 0 || text.Data.size() < cBlobReadHead) continue;
      const auto* bytes = text.Data.data() + cBlobReadHead;
      const size_t size = text.Data.size() - cBlobReadHead;
      if (type == TzvFieldType::zvtBlobWideMemo) {
        // Size counts bytes, the string 16-bit units: 7 bytes give 3 units, and the odd byte is
        // dropped.
        TzvString wide(size / 2, u'\0');
        std::memcpy(wide.data(), bytes, wide.size() * 2);
        row[static_cast<size_t>(f)] = wide;
      } else {
        row[static_cast<size_t>(f)] = zvWin1252ToString(TzvAnsiString(bytes, bytes + size));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

uint32_t zvWireOpenAliasDatabase(TzvWireClient& aClient, const TzvString& aAlias) {
  const TzvWireReply opened = aClient.Send(zvWireDatabaseOpen2(u"Name", aAlias));
  if (opened.Code != 0) return 0;
  TzvWireTypedReader reader(opened.Data);
  // The boolean and the first integer are read only to reach the database id behind them.
  reader.R().ReadBoolean();
  reader.R().ReadInteger();
  return static_cast<uint32_t>(reader.R().ReadInteger());
}

// A batch insert stream from a client, checked against a record layout before any record is inserted; every record
// and BLOB block of an accepted stream is then read as the insert reads it. The stream is then checked against the
// layout of a real table with two BLOB fields and, when accepted, inserted into it through a table cursor (and the
// transaction rolled back), so that every record and BLOB block the check lets through is also stored; a second
// stream built from the input in that table's layout (record images and BLOB blocks of the input's choosing, the
// offsets right) reaches the insert on nearly every input. Any result code is fine; an internal failure (15520,
// 15521), a crash or a sanitizer report is not.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "zvFuzzTarget.h"
#include "zvStorageRoad.h"
#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllException.h"
#include "zvllStreams.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerSession.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTableCursorWrite.h"
#include "zvsrServerTransContext.h"

namespace {

// The table of the insert: the road's fields, then "Body" (segmented BLOBs) and "Pic".
struct TzvFuzzBatchTable {
  std::filesystem::path Root;
  std::unique_ptr<TzvStorageRoad> Road;
  TzvServerSession* Session = nullptr;
  TzvServerTransContext* Context = nullptr;
  TzvServerTableCursor* Cursor = nullptr;
  TzvBatchRecordLayout Layout;
};

TzvFuzzBatchTable& zvFuzzBatchTable() {
  static TzvFuzzBatchTable table;
  static std::once_flag once;
  std::call_once(once, [] {
    zvRoadProcessStart();
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/zvFuzzBatchInsertXXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    table.Root = pattern;
    table.Road = std::make_unique<TzvStorageRoad>(pattern + "/", 8);
    table.Session = zvCreateServerObject<TzvServerSession>(table.Road->Engine(), 10000u, TzvString(u"fuzz"),
                                                           TzvString(), TzvString(u"localhost"), 47500);
    TzvAbstractTransContext* context = nullptr;
    TzvAbstractDatabase* database = nullptr;
    if (table.Session->TransContextCreate(context, 10000u) != 0) std::abort();
    table.Context = static_cast<TzvServerTransContext*>(context);
    if (table.Session->DatabaseOpen(database, u"Path", zvUtf8ToString(pattern + "/"), context,
                                    TzvOpenMode::omReadWrite, TzvShareMode::smShared, 10000u) != 0)
      std::abort();
    auto* db = static_cast<TzvServerDatabase*>(database);
    auto dict = TzvStorageRoad::NewDictionary();
    dict->FieldsDescriptor()->AddField(u"Body", u"", TzvFieldType::zvtBlob, 0, 0, false);
    dict->FieldsDescriptor()->AddField(u"Pic", u"", TzvFieldType::zvtBlobGraphic, 0, 0, false);
    auto* blobs = static_cast<TzvHeapBlobDescriptor*>(dict->AddBlobDescriptor());
    blobs->SetBlobEngine(u"sw5zCbqklxo");
    blobs->AddHeapDescriptor()->AddBlockHeapDescriptor();
    if (db->Folder()->sfTableBuild(false, u"Batch", TzvString(), false, dict.get(), TzvTableScope::tsPersistent) != 0)
      std::abort();
    TzvAbstractCursor* cursor = nullptr;
    if (db->CursorOpen(cursor, u"Batch", TzvString(), TzvOpenMode::omReadWrite, TzvShareMode::smShared, 10000u,
                       u"ByID", -1, false, {}, 0, nullptr) != 0)
      std::abort();
    table.Cursor = static_cast<TzvServerTableCursor*>(cursor);
    table.Layout = TzvBatchRecordLayout::Of(*table.Cursor->Table()->FieldsDescriptor());
    std::atexit([] {
      TzvFuzzBatchTable& t = zvFuzzBatchTable();
      t.Cursor->Free();
      t.Session->Free();
      t.Road.reset();
      std::error_code ignored;
      std::filesystem::remove_all(t.Root, ignored);
    });
  });
  return table;
}

// Inserts a stream the check accepted, in a transaction that is rolled back.
void zvFuzzBatchInsert(const std::vector<uint8_t>& aStream) {
  TzvFuzzBatchTable& table = zvFuzzBatchTable();
  if (zvCheckBatchInsertStream(aStream.data(), static_cast<int64_t>(aStream.size()), table.Layout, nullptr) != 0)
    return;
  TzvMemoryStream stream;
  stream.WriteBuffer(aStream.data(), static_cast<int64_t>(aStream.size()));
  if (table.Context->TransactionStart(false, false) != 0) std::abort();
  const TzvResult result = table.Cursor->RecordInsertBatch(&stream);
  if (std::getenv("ZV_FUZZ_VERBOSE") != nullptr)
    std::fprintf(stderr, "batch insert of %u records: %d\n", zvReadUInt32LE(aStream.data() + 4), result);
  if (result == zvrcUnexpectedException || result == zvrcExceptionWithoutCode || result == zvrcTimeout) {
    TzvResult code = 0;
    TzvString message;
    GetLastConvertedException(code, message);
    std::fprintf(stderr, "batch insert: internal failure %d: %s\n", result, zvStringToUtf8(message).c_str());
    std::abort();
  }
  if (table.Context->TransactionRollback() != 0) std::abort();
}

// A stream in the table's layout from the input: up to three records, each image from the input, each non-NULL BLOB
// field pointing at a block of the input's length right after the image.
std::vector<uint8_t> zvFuzzBatchBuild(TzvFuzzInput& aIn) {
  const TzvBatchRecordLayout& layout = zvFuzzBatchTable().Layout;
  std::vector<uint8_t> stream(8, 0);
  const uint32_t count = aIn.Byte() % 4;
  zvWriteUInt32LE(stream.data() + 4, count);
  for (uint32_t r = 0; r < count; ++r) {
    const size_t sizeAt = stream.size();
    stream.resize(sizeAt + 4);
    const size_t image = stream.size();
    stream.resize(image + static_cast<size_t>(layout.RecordLength));
    for (int32_t i = 0; i < layout.RecordLength; ++i) stream[image + size_t(i)] = aIn.Byte();
    uint32_t entry = static_cast<uint32_t>(layout.RecordLength);
    for (const TzvBatchRecordLayout::TBlobField& blob : layout.Blobs) {
      if ((stream[image + size_t(layout.NullBitmapOffset + (blob.Field >> 3))] >> (blob.Field & 7)) & 1) continue;
      const uint32_t length = uint32_t(aIn.Byte()) * 61;
      const size_t block = stream.size();
      zvWriteUInt32LE(stream.data() + image + size_t(blob.Offset), static_cast<uint32_t>(block));
      stream.resize(block + 4 + length);
      zvWriteUInt32LE(stream.data() + block, length);
      for (uint32_t i = 0; i < length; ++i) stream[block + 4 + i] = static_cast<uint8_t>(i * 7 + r);
      entry += 4 + length;
    }
    zvWriteUInt32LE(stream.data() + sizeAt, entry);
  }
  return stream;
}

} // namespace

ZV_FUZZ_TARGET(BatchInsertStream) {
  TzvFuzzInput in(aData, aSize);
  // A layout the dictionary could give: up to three 8-byte BLOB values and a NULL bitmap, all inside the record.
  TzvBatchRecordLayout layout;
  const int32_t blobs = in.Byte() % 4;
  layout.RecordLength = 8 * blobs + 1 + in.Byte() % 64;
  layout.NullBitmapOffset = 8 * blobs;
  for (int32_t i = 0; i < blobs; ++i) layout.Blobs.push_back({i, 8 * i});
  // The stream lives in a buffer of exactly its size, so that any read beyond it is caught.
  const std::vector<uint8_t> stream(in.Data(), in.Data() + in.Size());
  std::vector<TzvBatchInsertEntry> entries;
  if (zvCheckBatchInsertStream(stream.data(), static_cast<int64_t>(stream.size()), layout, &entries) == 0) {
    volatile uint32_t sum = 0;
    for (const TzvBatchInsertEntry& entry : entries) {
      const uint8_t* record = stream.data() + entry.RecordOffset;
      for (int32_t i = 0; i < layout.RecordLength; ++i) sum = sum + record[i];
      for (const TzvBatchRecordLayout::TBlobField& blob : layout.Blobs) {
        if ((record[layout.NullBitmapOffset + (blob.Field >> 3)] >> (blob.Field & 7)) & 1) continue;
        const TzvBatchInsertBlob data = zvBatchInsertBlob(stream.data(), entry.RecordOffset + blob.Offset);
        for (uint32_t i = 0; i < data.Length; ++i) sum = sum + data.Data[i];
      }
    }
  }
  // The same bytes against the real table, then a stream built in its layout.
  zvFuzzBatchInsert(stream);
  zvFuzzBatchInsert(zvFuzzBatchBuild(in));
}

// Decoding of stored record forms as the variable record engines read them from heap segments: the Smart form, the
// Compressor forms (zlib, run-length, LZ4), and records of an older field layout (raw or compressed) upgraded to the
// current one. A damaged form costs a refusal (15498); reading outside the stored bytes or the record buffer, an
// internal failure or any foreign exception is a fault. A Smart form that decodes must compress back to itself.
//
// Input: one byte selects the decoder (modulo 8: Smart, zlib, run-length, LZ4, older raw, older compressed, a whole
// variable segment with Smart, a whole versioned segment with zlib); for the older layouts one more byte gives the
// stored version (modulo the table's versions); the rest is the stored form or segment.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "zvFuzzTarget.h"
#include "zvllBaseCompressor.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvseRecordCompression.h"
#include "zvseVariableRecordEngine.h"

namespace {

struct TRecordDecodeTables {
  // Every field type, strings of 20 units.
  TzvDataDictionary All;
  std::unique_ptr<TzvSmartRecordCompressionEngine> Smart;
  std::unique_ptr<TzvCompressorRecordCompressionEngine> Compressors[3];
  // Two original fields and four appended ones: versions 0 to 4.
  TzvDataDictionary Versioned;
  std::unique_ptr<TzvCompressorRecordCompressionEngine> VersionedCompressor;
  std::unique_ptr<TzvVariableVersionedLayout> Layout;
};

TzvBaseRecordCompressionDescriptor* RecordDecodeCompression(TzvDataDictionary& aDict, const TzvString& aEngine,
                                                            uint8_t aType) {
  auto* record =
      static_cast<TzvHeapRecordDescriptor*>(aDict.AddRecordDescriptor(&TzvHeapRecordDescriptor::zvClassInfo));
  TzvBaseRecordCompressionDescriptor* d = record->AddRecordCompressionDescriptor();
  d->SetRecordCompressionEngine(aEngine);
  d->SetCompressType(aType);
  return d;
}

TRecordDecodeTables& RecordDecodeTables() {
  static TRecordDecodeTables* tables = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    zvllRegisterCompressors();
    tables = new TRecordDecodeTables;
    TzvFieldsDescriptor* all = tables->All.FieldsDescriptor();
    for (int t = 0; t <= int(TzvFieldType::zvtRefNr); ++t) {
      const auto type = TzvFieldType(t);
      const bool sized = type == TzvFieldType::zvtByteArray || type == TzvFieldType::zvtShortString ||
                         type == TzvFieldType::zvtNullString || type == TzvFieldType::zvtWideString;
      all->AddField(u"F" + zvIntToDecStr(t), u"", type, sized ? 20 : 0, 0, false);
    }
    tables->Smart.reset(static_cast<TzvSmartRecordCompressionEngine*>(
        TzvSmartRecordCompressionEngine::Make(RecordDecodeCompression(tables->All, u"Smart", 0), 47500)));
    const uint8_t types[3] = {6, 10, 11};
    for (int i = 0; i < 3; ++i)
      tables->Compressors[i].reset(static_cast<TzvCompressorRecordCompressionEngine*>(
          TzvCompressorRecordCompressionEngine::Make(RecordDecodeCompression(tables->All, u"Compressor", types[i]),
                                                     47500)));
    TzvFieldsDescriptor* versioned = tables->Versioned.FieldsDescriptor();
    versioned->AddField(u"A", u"", TzvFieldType::zvtInt32, 0, 0, false);
    versioned->AddField(u"B", u"", TzvFieldType::zvtShortString, 10, 0, false);
    versioned->AddField(u"C", u"", TzvFieldType::zvtNullString, 5, 0, false);
    versioned->AddField(u"D", u"", TzvFieldType::zvtWideString, 3, 0, false);
    versioned->AddField(u"E", u"", TzvFieldType::zvtInt64, 0, 0, false);
    versioned->AddField(u"F", u"", TzvFieldType::zvtByte, 0, 0, false);
    versioned->SetOriginalFieldCount(2);
    tables->VersionedCompressor.reset(static_cast<TzvCompressorRecordCompressionEngine*>(
        TzvCompressorRecordCompressionEngine::Make(RecordDecodeCompression(tables->Versioned, u"Compressor", 6),
                                                   47500)));
    tables->Layout = std::make_unique<TzvVariableVersionedLayout>(versioned);
  });
  return *tables;
}

} // namespace

ZV_FUZZ_TARGET(RecordDecode) {
  TRecordDecodeTables& tables = RecordDecodeTables();
  TzvFuzzInput input(aData, aSize);
  const uint8_t mode = input.Byte() % 8;
  if (mode >= 6) {
    // A segment as the heap hands it: flags, payload, padding (forwarders are the engine's business).
    if (input.Size() > 65535) return;
    const bool versioned = mode == 7;
    TzvDataDictionary& dict = versioned ? tables.Versioned : tables.All;
    const auto length = static_cast<uint16_t>(dict.FieldsDescriptor()->RecordLength());
    std::vector<uint8_t> record(size_t(length) + 4);
    const TzvVariableSegmentCodec codec(
        length, versioned ? static_cast<TzvBaseRecordCompressionEngine*>(tables.VersionedCompressor.get())
                          : tables.Smart.get(),
        versioned ? tables.Layout.get() : nullptr);
    codec.Decode(input.Data(), static_cast<uint16_t>(input.Size()), record.data());
    return;
  }
  if (mode < 4) {
    if (input.Size() > 65535) return;
    const size_t length = size_t(tables.All.FieldsDescriptor()->RecordLength());
    std::vector<uint8_t> record(length + 4);
    const auto size = static_cast<uint16_t>(input.Size());
    if (mode > 0) {
      tables.Compressors[mode - 1]->DecompressRecord(input.Data(), size, record.data());
      return;
    }
    tables.Smart->DecompressRecord(input.Data(), size, record.data());
    std::vector<uint8_t> again(length + 4);
    const uint16_t n = tables.Smart->CompressRecord(record.data(), again.data());
    if (n != size || std::memcmp(again.data(), input.Data(), n) != 0) std::abort();
    return;
  }
  const TzvVariableVersionedLayout& layout = *tables.Layout;
  const auto version = static_cast<uint8_t>(input.Byte() % (uint32_t(layout.CurrentVersion()) + 1));
  const uint32_t stored = layout.RecordLengthOf(version);
  const size_t length = size_t(tables.Versioned.FieldsDescriptor()->RecordLength());
  std::vector<uint8_t> record(length + 4);
  if (mode == 4) {
    // The engine takes a raw payload of at least the version's image and copies at most the record length.
    if (input.Size() < stored) return;
    std::memcpy(record.data(), input.Data(), std::min(input.Size(), length));
  } else {
    if (input.Size() > 65535) return;
    tables.VersionedCompressor->DecompressRecordAs(input.Data(), static_cast<uint16_t>(input.Size()), record.data(),
                                                   stored);
  }
  layout.Upgrade(record.data(), version);
  // Appended fields read as NULL.
  for (int32_t f = 2 + version; f < tables.Versioned.FieldsDescriptor()->FieldCount(); ++f)
    if (!tables.Versioned.FieldsDescriptor()->IsRecordFieldNull(f, record.data())) std::abort();
}

// The bit-array operations of the full-text storage handler on arbitrary stored arrays. A damaged array (shorter than
// 5 bytes, longer than 65,540, a count of 0) and a bit set twice or cleared while not set cost a refusal (9729); a
// bit beyond 524,287 an ERangeError. Reading or writing outside an array, any other code, or an array left longer
// than 65,540 bytes or with a count that no longer matches its bits (when it matched before) is a failure.
//
// Input: two bytes giving the length of the first stored array (up to 70,000), its bytes, then operations of four
// bytes each: the operation (0 set, 1 clear, 2 create a new array; bits 2-3 choose the array among those made), then
// a 24-bit little-endian bit number (bits above 19 make an out-of-range number now and then).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "zvFuzzTarget.h"
#include "zvllConst.h"
#include "zvseFulltextTableEngine.h"

namespace {

[[noreturn]] void zvFuzzBitArrayFail(const char* aWhat) {
  std::fprintf(stderr, "bit array fuzz failure: %s\n", aWhat);
  std::abort();
}

// BLOBs in memory, sized exactly so that the address sanitizer sees any access past an array.
class TzvFuzzBitArrayBlobs : public TzvBitArrayBlobs {
public:
  TzvBlobNr AddBlob() override {
    Blobs[++Last] = {};
    return Last;
  }
  void DeleteBlob(TzvBlobNr aBlobNr) override {
    if (Blobs.erase(aBlobNr) == 0) throw EzvBaseException(zvrcBlobError);
  }
  TzvResult GetBlobLength(TzvBlobNr aBlobNr, uint32_t& aLength) override {
    auto it = Blobs.find(aBlobNr);
    if (it == Blobs.end()) return zvrcBlobError;
    aLength = static_cast<uint32_t>(it->second.size());
    return 0;
  }
  TzvResult ReadBlob(TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen, TzvStream* aStream) override {
    auto it = Blobs.find(aBlobNr);
    if (it == Blobs.end()) return zvrcBlobError;
    const std::vector<uint8_t>& b = it->second;
    if (aOffset >= b.size()) return 0;
    const size_t take = std::min<size_t>(aLen, b.size() - aOffset);
    std::vector<uint8_t> copy(b.begin() + aOffset, b.begin() + static_cast<long>(aOffset + take));
    if (!copy.empty()) aStream->Write(copy.data(), static_cast<int32_t>(copy.size()));
    return 0;
  }
  void WriteBlob(TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen, const void* aData) override {
    auto it = Blobs.find(aBlobNr);
    if (it == Blobs.end()) throw EzvBaseException(zvrcBlobError);
    std::vector<uint8_t>& b = it->second;
    if (b.size() < size_t{aOffset} + aLen) b.resize(size_t{aOffset} + aLen, 0);
    std::memcpy(b.data() + aOffset, aData, aLen);
  }
  std::map<TzvBlobNr, std::vector<uint8_t>> Blobs;
  TzvBlobNr Last = 0;
};

// Whether an array is well formed and its count matches its bits.
bool zvFuzzBitArrayConsistent(const std::vector<uint8_t>& aBlob) {
  if (aBlob.size() < 5 || aBlob.size() > zvcBitArrayMaxLength) return false;
  const uint32_t count = uint32_t(aBlob[0]) | uint32_t(aBlob[1]) << 8 | uint32_t(aBlob[2]) << 16 |
                         uint32_t(aBlob[3]) << 24;
  uint32_t set = 0;
  for (size_t i = 4; i < aBlob.size(); ++i)
    set += static_cast<uint32_t>(__builtin_popcount(aBlob[i]));
  return count != 0 && count == set;
}

} // namespace

ZV_FUZZ_TARGET(BitArray) {
  TzvFuzzInput input(aData, aSize);
  TzvFuzzBitArrayBlobs blobs;
  size_t length = input.Byte();
  length |= size_t{input.Byte()} << 8;
  length = std::min<size_t>(length * 2, 70000);
  const TzvBlobNr first = blobs.AddBlob();
  for (size_t i = 0; i < length && !input.Empty(); ++i)
    blobs.Blobs[first].push_back(input.Byte());
  std::vector<TzvBlobNr> made{first};
  while (input.Size() >= 4) {
    const uint8_t op = input.Byte();
    uint32_t bit = input.Byte();
    bit |= uint32_t{input.Byte()} << 8;
    bit |= uint32_t{input.Byte()} << 16;
    if ((op & 0x80) == 0) bit &= 0x7FFFF;
    const TzvBlobNr target = made[(op >> 2 & 3) % made.size()];
    const bool known = blobs.Blobs.count(target) != 0;
    const bool consistent = known && zvFuzzBitArrayConsistent(blobs.Blobs[target]);
    const std::vector<uint8_t> before = known ? blobs.Blobs[target] : std::vector<uint8_t>();
    try {
      switch (op & 3) {
      case 0:
        zvBitArraySetBit(blobs, target, bit);
        break;
      case 1:
        zvBitArrayClearBit(blobs, target, bit);
        break;
      default:
        made.push_back(zvBitArrayCreateNew(blobs, bit));
        if (!zvFuzzBitArrayConsistent(blobs.Blobs[made.back()])) zvFuzzBitArrayFail("a new array is not well formed");
        break;
      }
    } catch (const ERangeError&) {
      if (bit <= zvcBitArrayMaxBit) zvFuzzBitArrayFail("a bit inside an array refused as out of range");
    } catch (const EzvBaseException& e) {
      if (e.ErrorCode() != zvrcKeyViolation) zvFuzzBitArrayFail("another code than 9729");
      // A refusal changes nothing.
      if (known && (blobs.Blobs.count(target) == 0 || blobs.Blobs[target] != before))
        zvFuzzBitArrayFail("a refused operation changed the array");
    }
    for (const auto& [nr, blob] : blobs.Blobs)
      if (blob.size() > zvcBitArrayMaxLength && (nr != first || length <= zvcBitArrayMaxLength))
        zvFuzzBitArrayFail("an array grew beyond 65,540 bytes");
    if (consistent && blobs.Blobs.count(target) != 0 && !zvFuzzBitArrayConsistent(blobs.Blobs[target]))
      zvFuzzBitArrayFail("a well formed array lost its count");
    if (made.size() > 8) break;
  }
}

/*
 * Keeps temporary blocks as byte images in a map keyed by block number. WriteBlock hands out the
 * number, PeekBlock copies the image out, and ReadBlock or ReleaseBlock ends its life.
 */
#include "zvsrTestTempStorage.h"

#include "zvllConst.h"

int64_t TzvMapTempStorage::GetInUse() {
  int64_t bytes = 0;
  for (const auto& [number, image] : fImages)
    bytes += static_cast<int64_t>(image.Bytes.size());
  return bytes;
}

const TzvMapTempStorage::TzvImage& TzvMapTempStorage::Find(TzvBlockTmpNum aBlockNum,
                                                           TzvBlockSizeAll aBlockSize) const {
  const auto it = fImages.find(aBlockNum);
  // A size that differs from the one written counts as an invalid number too.
  if (it == fImages.end() || it->second.Size != aBlockSize)
    throw EzvBaseTempStorageException(15496, u"Temporary Storage: Invalid block number %d", {aBlockNum});
  return it->second;
}

void TzvMapTempStorage::ReadBlock(TzvBlockTmpNum aBlockNum, TzvBlockSizeAll aBlockSize, PzvBlock aBlock) {
  // Throws before the erase, so a failed read keeps the image and leaves Reads alone. Reads
  // through here also advance Peeks.
  PeekBlock(aBlockNum, aBlockSize, aBlock);
  fImages.erase(aBlockNum);
  ++Reads;
}

void TzvMapTempStorage::PeekBlock(TzvBlockTmpNum aBlockNum, TzvBlockSizeAll aBlockSize, PzvBlock aBlock) {
  // With FailPeekAt at 3, the call that raises Peeks from 2 to 3 fails, and the next one passes
  // this test.
  if (++Peeks == FailPeekAt)
    throw EzvBaseTempStorageException(15496, u"Temporary Storage: reading block %d failed", {aBlockNum});
  const TzvImage& image = Find(aBlockNum, aBlockSize);
  std::memcpy(aBlock, image.Bytes.data(), image.Bytes.size());
}

void TzvMapTempStorage::ReleaseBlock(TzvBlockTmpNum aBlockNum, TzvBlockSizeAll aBlockSize) {
  // Called only for its exception on a wrong number or size.
  Find(aBlockNum, aBlockSize);
  fImages.erase(aBlockNum);
}

TzvBlockTmpNum TzvMapTempStorage::WriteBlock(PzvBlock aBlock, TzvBlockSizeAll aBlockSize) {
  // Checked before fNext advances, so a refused write uses up no number.
  if (!HasSpaceFor(aBlockSize)) throw EzvBaseTempStorageException(15497, u"Temporary Storage: Full");
  const TzvBlockTmpNum number = fNext++;
  fImages[number] = TzvImage{aBlockSize, std::vector<uint8_t>(aBlock, aBlock + zvBlockSizeAllBytes(aBlockSize))};
  ++Writes;
  return number;
}

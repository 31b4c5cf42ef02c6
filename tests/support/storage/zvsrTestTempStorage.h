// A temporary store in a map, limited to a number of images so that HasSpaceFor can say no. It checks the calling
// protocol: a number is read or released once and always passed back with the size it was written with.
#pragma once

#include <map>
#include <vector>

#include "zvsrBufferManager.h"

class TzvMapTempStorage : public TzvBaseTempStorage {
public:
  explicit TzvMapTempStorage(int32_t aCapacity) : fCapacity(aCapacity) {}
  int64_t GetSize() override { return int64_t(fCapacity) * 65536; }
  int64_t GetInUse() override;
  bool HasSpaceFor(TzvBlockSizeAll) override { return static_cast<int32_t>(fImages.size()) < fCapacity; }
  void ReadBlock(TzvBlockTmpNum aBlockNum, TzvBlockSizeAll aBlockSize, PzvBlock aBlock) override;
  void PeekBlock(TzvBlockTmpNum aBlockNum, TzvBlockSizeAll aBlockSize, PzvBlock aBlock) override;
  void ReleaseBlock(TzvBlockTmpNum aBlockNum, TzvBlockSizeAll aBlockSize) override;
  TzvBlockTmpNum WriteBlock(PzvBlock aBlock, TzvBlockSizeAll aBlockSize) override;

  int32_t Stored() const { return static_cast<int32_t>(fImages.size()); }
  int32_t Writes = 0;
  int32_t Reads = 0;
  // Peeks so far (reads included); the one numbered FailPeekAt (counting from 1) raises 15496 as an unreadable store would.
  int32_t Peeks = 0;
  int32_t FailPeekAt = 0;

private:
  struct TzvImage {
    TzvBlockSizeAll Size;
    std::vector<uint8_t> Bytes;
  };
  const TzvImage& Find(TzvBlockTmpNum aBlockNum, TzvBlockSizeAll aBlockSize) const;
  int32_t fCapacity;
  TzvBlockTmpNum fNext = 1;
  std::map<TzvBlockTmpNum, TzvImage> fImages;
};

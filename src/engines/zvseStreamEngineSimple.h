// The simple stream engine: byte streams as chains of "ZVSH" blocks of the table file, numbered by their first
// block, and named streams: "DICT" (any case) is the table's data dictionary, found through the engine's 8-byte
// header section; every other name is a "USER" stream listed in the stream map, itself a stream ("SMAP") holding
// a count, then per entry a length byte, the 1252 name and the stream number, sorted ignoring case.
// Block: "ZVSH", own number, LSN, next block (16, -1 last), stream signature (20), length (24, first block only),
// stream number (28), data from 32 to B. Refusing "DICT" to clients belongs to the server's table streams.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "zvsrBlobEngine.h"

// The class name is kept as the family's callers know it.
ZV_DECLARE_EXCEPTION(EzvseStreamEngineExcpetion, EzvStreamEngineException);

class TzvSimpleStreamEngine : public TzvBaseStreamEngine {
public:
  ZV_CLASSINFO(TzvBaseStreamEngine::TClassInfo)
  // With aTrans creates and zeroes the header section, without looks it up ("Stream" without a descriptor).
  TzvSimpleStreamEngine(TzvBaseStreamDescriptor* aDescriptor, TzvBlockAccess* aDataFile, TzvBaseTransaction* aTrans);
  static TzvBaseStreamEngine* Make(TzvBaseStreamDescriptor* aDescriptor, TzvBlockAccess* aDataFile,
                                   TzvBaseTransaction* aTrans);

  void DeleteStream(TzvBaseTransaction* aTrans, uint32_t aStreamNr) override;
  // Replaces aStream's content (it is emptied first) and sets its position to 0.
  void ReadStream(TzvBaseTransaction* aTrans, uint32_t aStreamNr, TzvStream* aStream) override;
  void WriteStream(TzvBaseTransaction* aTrans, uint32_t& aStreamNr, TzvStream* aStream, bool aCreateNew,
                   const TzvBlockSignature& aStreamSig) override;
  TzvResult GetNamedStreamList(TzvBaseTransaction* aTrans, TzvStringList& aStreams) override;
  TzvResult GetNamedStreamCount(TzvBaseTransaction* aTrans, uint32_t& aCount) override;
  TzvResult DeleteNamedStream(TzvBaseTransaction* aTrans, const TzvString& aName) override;
  TzvResult ReadNamedStream(TzvBaseTransaction* aTrans, const TzvString& aName, TzvStream* aStream) override;
  TzvResult WriteNamedStream(TzvBaseTransaction* aTrans, const TzvString& aName, TzvStream* aStream) override;

  uint16_t HeaderSection() const noexcept { return seHeaderSection; }

private:
  using TMap = std::vector<std::pair<std::string, uint32_t>>;
  PzvBlock FetchBlock(TzvBaseTransaction* aTrans, uint32_t aNumber, bool aWrite, TzvReleaseMethod& aRelease) const;
  PzvBlock FormatBlock(TzvBaseTransaction* aTrans, TzvBaseFileHeaderAccess* aHeader, PzvBlock aPrevious,
                       TzvReleaseMethod& aRelease) const;
  void FreeChain(TzvBaseTransaction* aTrans, TzvBaseFileHeaderAccess* aHeader, uint32_t aFirst, bool aKeepFirst);
  // The most blocks a stream can take: the blocks of the file as committed or as its writer sees them.
  uint32_t ChainLimit() const noexcept {
    return std::max(bseDataFile->baFile->fiUsedBlocks, bseDataFile->baFile->fiTransUsedBlocks);
  }
  // 15421 for a stream whose link to aNumber goes back into the stream or past the blocks of the file.
  [[noreturn]] void RaiseBrokenChain(uint32_t aStreamNr, uint32_t aNumber) const;
  uint32_t Field(TzvBaseTransaction* aTrans, uint32_t aOffset) const;
  void SetField(TzvBaseTransaction* aTrans, uint32_t aOffset, uint32_t aValue);
  TMap ReadMap(TzvBaseTransaction* aTrans);
  void WriteMap(TzvBaseTransaction* aTrans, const TMap& aMap);

  uint16_t seHeaderSection = 0;
};

// The unit's row of the engine registrations: the stream engine "sw5zCbqklxo".
void zvseRegisterStreamEngineSimple();
void zvseUnregisterStreamEngineSimple();

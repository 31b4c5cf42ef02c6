// The simple BLOB engine ("zv1xSimple"): each BLOB is a chain of whole blocks ("ZVBH") of the table's BLOB file; the
// BLOB number is the number of the first block (low 32 bits).
//
// Block: signature and own number (0, 4), LSN (8), kind at 16 (0 data, 1 file, 2 link; read in the first block),
// next block at 17 (0xFFFFFFFF at the end), the BLOB length at 21 (first block), the data bytes this block holds at 25
// (u16), data from 27. A file BLOB's first block holds a u16 name length and the 8-bit name, a link's a u32 name
// length, the 8-bit table name and the source BLOB number; both are single blocks with no data bytes.
//
// Above table version 47004 the high 32 bits of a number are a version the engine ignores (IncBlobNr advances it);
// up to 47004 they must be 0 (ERangeError). Stored chains are checked as they are walked: a block that is not a BLOB
// block, a used count above the block's room, a chain that ends before the length or runs longer than the file's
// block count, a name that does not fit its block are 11896; numbers outside the file 15409.
//
// File and link BLOBs are read-only: writing or truncating one is refused (10502). A write whose end would pass
// 4 GB - 1 is refused (9986) before anything changes.
#pragma once

#include "zvsrBlobEngine.h"

ZV_DECLARE_EXCEPTION(EzvSimpleBlobEngineException, EzvBaseBlobEngineException);

class TzvSimpleBlobEngine : public TzvBaseBlobEngine {
public:
  ZV_CLASSINFO(TzvBaseBlobEngine::TClassInfo)
  TzvSimpleBlobEngine(TzvBaseBlobDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                      TzvBaseTransaction* aTrans);
  static TzvBaseBlobEngine* Make(TzvBaseBlobDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                 TzvBaseTransaction* aTrans);

  void AddBlob(TzvBaseTransaction* aTrans, TzvBlobNr& aBlobNr) override;
  void AddBlobLink(TzvBaseTransaction* aTrans, const TzvString& aTableName, TzvBlobNr aTableBlobNr,
                   TzvBlobNr& aBlobNr) override;
  void AddFileBlob(TzvBaseTransaction* aTrans, const TzvString& aFileName, TzvBlobNr& aBlobNr) override;
  void DeleteBlob(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr) override;
  bool FreeBlob(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr) override;
  TzvResult GetBlobLength(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr, const TzvBlobLinkGetLength& aLengthMethod,
                          uint32_t& aLength) override;
  bool IsFileBlob(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr, TzvString& aFileName) override;
  bool IsBlobLink(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr, TzvString& aSrcTableName,
                  TzvBlobNr& aSrcTableBlobNr) override;
  TzvResult Read(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                 const TzvBlobLinkRead& aReadMethod, TzvStream* aStream) override;
  void Truncate(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr, uint32_t aLen) override;
  void Write(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
             const void* aBlob) override;
  void IncBlobNr(TzvBlobNr& aBlobNr) override;

  // The data bytes one block holds.
  uint32_t Capacity() const;
  // The blocks of a BLOB's chain, first first (checked as every walk checks them).
  std::vector<TzvBlockNumber> ChainOf(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr);

private:
  TzvBlockNumber BlockOf(TzvBlobNr aBlobNr) const;
  PzvBlock FetchBlock(TzvBaseTransaction* aTrans, TzvBlockNumber aNumber, bool aDirty, TzvReleaseMethod& aRelease,
                      TzvBlobNr aBlobNr) const;
  PzvBlock NewBlock(TzvBaseTransaction* aTrans, TzvBaseFileHeaderAccess* aHeader, uint8_t aKind,
                    TzvReleaseMethod& aRelease) const;
  uint32_t ChainLimit() const noexcept;
  [[noreturn]] void Damaged(TzvBlockNumber aNumber) const;
  [[noreturn]] void RaiseReadOnly(const uint8_t* aFirst, TzvBlobNr aBlobNr) const;
  TzvString FileNameOf(const uint8_t* aFirst) const;
  void LinkOf(const uint8_t* aFirst, TzvString& aTableName, TzvBlobNr& aBlobNr) const;
  // Gives every block of the chain from aFirst back to the file.
  void FreeChain(TzvBaseTransaction* aTrans, TzvBaseFileHeaderAccess* aHeader, TzvBlockNumber aFirst,
                 TzvBlobNr aBlobNr);
};

void zvseRegisterBlobEngineSimple();
void zvseUnregisterBlobEngineSimple();

// The dictionary classes and the table engines registered, and a block cache with in-memory table files of the
// real header formats, for the tests of the table storage engines
// and of the layers above: create a file in a committed transaction, open header accesses, read committed images,
// and "reopen" a file (drop it from the cache and read its bytes again, as after a restart).
#pragma once

#include <memory>
#include <vector>

#include "zvseFileHeader.h"
#include "zvseTestHelpers.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrTestDoubles.h"

// The result code aCall raises (0 when it returns), and its message when asked.
template <class F> TzvResult zvseCodeOf(F&& aCall, TzvString* aMessage = nullptr) {
  try {
    aCall();
  } catch (const EzvBaseException& e) {
    if (aMessage != nullptr) *aMessage = e.ErrorString();
    return e.ErrorCode();
  }
  return 0;
}

class TzvTableFileHarness {
public:
  TzvTableFileHarness();
  ~TzvTableFileHarness();

  // A new table file with block 0 of aSignature, created and committed in a transaction of its own; aPasswords go to
  // its encryption engine.
  TzvMemoryBlockFile* Create(const TzvBlockSignature& aSignature = zvcHeaderSignatureV2,
                             TzvBlockSize aSize = TzvBlockSize::zvbs4k, const TzvString& aEncryption = TzvString(),
                             const TzvString& aStreamEngine = u"sw5zCbqklxo", const TzvString& aName = u"/data/t.dat",
                             const TzvUnicodeStrings& aPasswords = {u"secret"});
  // A table file whose bytes are given (a file written elsewhere), registered with the cache.
  TzvMemoryBlockFile* Open(const std::vector<uint8_t>& aBytes, const TzvString& aName = u"/data/t.dat",
                           const TzvUnicodeStrings& aPasswords = {});
  // Drops aFile from the cache and opens its bytes as a new file object; aFile is freed.
  TzvMemoryBlockFile* Reopen(TzvMemoryBlockFile* aFile, const TzvUnicodeStrings& aPasswords = {});

  // A table of aDict on a new file: its record and indices engines created in a committed transaction of their
  // own, then opened for use. The caller frees the engines before the harness.
  struct TzvTableEngines {
    TzvMemoryBlockFile* File = nullptr;
    std::unique_ptr<TzvBlockAccess> Access;
    std::unique_ptr<TzvBaseRecordEngine> Records;
    std::unique_ptr<TzvBaseIndicesEngine, FreeObject> Indices;
  };
  TzvTableEngines CreateTable(TzvDataDictionary& aDict);

  std::unique_ptr<TzvBaseFileHeaderAccess> Header(TzvBaseFile* aFile, TzvBaseTransaction* aTrans, bool aDirty);
  // The block as aTrans sees it (nil: committed).
  std::vector<uint8_t> Block(TzvBaseFile* aFile, TzvBaseTransaction* aTrans, TzvBlockNumber aNumber) {
    return zvReadBlockCopy(BM.get(), aFile, aTrans, aNumber);
  }

  std::unique_ptr<TzvBufferManager> BM;

private:
  std::vector<std::unique_ptr<TzvMemoryBlockFile>> fFiles;
  std::vector<std::unique_ptr<TzvBlockAccess>> fAccesses;
};

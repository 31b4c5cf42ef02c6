// The data dictionary of an open table as the server engine holds it.
//
// TzvServerDataDict reads and writes itself as the named stream "DICT" of the table's main file through the table's
// stream engine, validates what the server side adds (the header format and every sub-engine the dictionary names),
// reports the usable bytes per block after the encryption and header-format reserves, and is read-only except while
// the engine changes the table's definition (ForceOffReadOnly ... IncID ... ForceOnReadOnly, RestoreID on failure).
#pragma once

#include "zvsdDataDictionary.h"
#include "zvsrBlobEngine.h"

ZV_DECLARE_EXCEPTION(EzvServerDataDictException, EzvServerException);

// The bytes an encryption engine reserves per block (the user registry's engines, aForServer false). Set by the
// encryption engine registry at start; nil: every named engine is unknown (15503).
using TzvEncryptionReserveFn = uint32_t (*)(const TzvString& aEngineName, bool aForServer, TzvBlockSize aBlockSize);
extern TzvEncryptionReserveFn zvEncryptionReservedSpacePerBlock;

class TzvServerDataDict : public TzvDataDictionary {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  TzvServerDataDict() = default;

  // Also true when this is exactly a server dictionary and aItem exactly a plain one (never the other way round).
  bool IsSameClass(const TzvDictionaryItem* aItem) const override;
  // The dictionary's own check, then the header format's, then every sub-engine the dictionary names.
  void CheckValid(bool aForBuild) override;
  // The block size less the encryption engine's and the header format's reserves (EIntOverflow below zero).
  uint32_t UsableBlockSize(TzvBlockSizeAll aBlockSize) override;

  // Reads the "DICT" stream (9992 "The data dictionary is missing (<file>)" without one), takes the file's header
  // signature and ends read-only. On failure the dictionary stays writable.
  void ReadFromFile(TzvBaseStreamEngine* aStreamEngine, TzvBaseTransaction* aTrans);
  // Checks, writes the "DICT" stream for client version aVersion and ends read-only. A refused write raises
  // EzvServerDataDictException with the stream engine's code.
  void WriteToFile(TzvBaseStreamEngine* aStreamEngine, TzvBaseTransaction* aTrans, int32_t aVersion);

  void ForceOffReadOnly();
  void ForceOnReadOnly() { MakeReadOnly(); }
  // One more definition change (EIntOverflow at the maximum).
  void IncID();
  void RestoreID(int32_t aOldID) noexcept { SetCurrentID(aOldID); }
  // A new random GUID.
  void RecreateGuid() { SetGuid(zvCreateGuid()); }
};

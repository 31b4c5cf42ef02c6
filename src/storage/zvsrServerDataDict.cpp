/*
 * Moves a table's dictionary between memory and its named stream and layers server-side checks and
 * block reserves over the base dictionary. Loading and storing both pass through a
 * TzvMemoryStream, so the base class does the parsing and formatting while the stream engine
 * handles only finished bytes. Either path makes the dictionary read-only as its last step, after
 * everything else has succeeded. The encryption reserve is asked for through a replaceable
 * function pointer, so the size calculation does not depend on a particular engine.
 */
#include "zvsrServerDataDict.h"

#include <limits>

#include "zvllStreams.h"
#include "zvsrEncryptionEngineBase.h"

// Initialised with a constant address, so the pointer is set before dynamic initialisers of other
// units run.
TzvEncryptionReserveFn zvEncryptionReservedSpacePerBlock = &TzvBaseEncryptionEngine::ReservedSpacePerBlock;

namespace {
TzvObject* CreateServerDataDict(TzvObject*) {
  return new TzvServerDataDict();
}
constexpr std::u16string_view kDictStream = u"DICT";
} // namespace

ZV_DEFINE_CLASSINFO(TzvServerDataDict, TzvRegisterableClassInfo,
                    (u"TzvServerDataDict", &TzvDataDictionary::zvClassInfo, &CreateServerDataDict));

bool TzvServerDataDict::IsSameClass(const TzvDictionaryItem* aItem) const {
  if (TzvDataDictionary::IsSameClass(aItem)) return true;
  // Class records are compared by address, so a class derived from TzvServerDataDict gets no match
  // from this second test.
  return aItem != nullptr && &ClassType() == &TzvServerDataDict::zvClassInfo &&
         &aItem->ClassType() == &TzvDataDictionary::zvClassInfo;
}

void TzvServerDataDict::CheckValid(bool aForBuild) {
  TzvDataDictionary::CheckValid(aForBuild);
  TzvBaseFileHeaderAccessFactory::CheckValid(this, aForBuild);
  TzvBaseSubEngine::CheckValidAll(this);
}

uint32_t TzvServerDataDict::UsableBlockSize(TzvBlockSizeAll aBlockSize) {
  // Signed and 64 bits wide, so that reserves larger than the block show as a negative number
  // instead of wrapping: 4096 usable bytes less reserves of 4100 give -4, which is refused below.
  int64_t usable = TzvDataDictionary::UsableBlockSize(aBlockSize);
  if (!EncryptionEngine().empty()) {
    if (zvEncryptionReservedSpacePerBlock == nullptr)
      throw EzvServerDataDictException(zvrcSubEngineNotSupported, u"Unknown %s engine: \"%s\"",
                                       {u"encryption", EncryptionEngine()});
    usable -= zvEncryptionReservedSpacePerBlock(EncryptionEngine(), false, static_cast<TzvBlockSize>(aBlockSize));
  }
  usable -= TzvBaseFileHeaderAccessFactory::GetAdditionalReservedSpace(HeaderSignature());
  if (usable < 0) throw EIntOverflow(u"Integer overflow");
  return static_cast<uint32_t>(usable);
}

void TzvServerDataDict::ReadFromFile(TzvBaseStreamEngine* aStreamEngine, TzvBaseTransaction* aTrans) {
  TzvBlockAccess* file = aStreamEngine->DataFile();
  TzvMemoryStream stream;
  if (aStreamEngine->ReadNamedStream(aTrans, TzvString(kDictStream), &stream) != 0)
    throw EzvServerDataDictException(zvrcCannotOpenFile, u"The data dictionary is missing (%s)", {file->fiName()});
  stream.SetPosition(0);
  // The stream comes from the file: one that ends early, holds values of the wrong kind (EReadError) or values a
  // descriptor refuses (ERangeError) is a damaged table, refused like a missing dictionary rather than passed on as
  // an unexpected exception.
  const auto damaged = [&](const Exception& e) {
    return EzvServerDataDictException(zvrcCannotOpenFile, u"The data dictionary is damaged (%s): %s",
                                      {file->fiName(), e.Message()});
  };
  try {
    ReadFromStream(stream, file->baBaseName);
  } catch (const EReadError& e) {
    throw damaged(e);
  } catch (const ERangeError& e) {
    throw damaged(e);
  }
  // Set after parsing, so the signature of the open file replaces whatever ReadFromStream left.
  SetHeaderSignature(file->baFile->fiHeaderSignature);
  ForceOnReadOnly();
}

void TzvServerDataDict::WriteToFile(TzvBaseStreamEngine* aStreamEngine, TzvBaseTransaction* aTrans, int32_t aVersion) {
  // Comes before any serialising: an exception here leaves the stored stream as it was.
  CheckValid(false);
  TzvMemoryStream stream;
  // Changes this object as well, and the new name stays even if the write is refused later.
  SetBaseName(aStreamEngine->DataFile()->baBaseName);
  {
    // The table file's form: secrets of the dictionary (a referenced table's password) go in wrapped, not dropped.
    TzvDictWriteTargetGuard target(TzvDictWriteTarget::dwtStorage);
    WriteToStream(stream, aVersion);
  }
  stream.SetPosition(0);
  const TzvResult result = aStreamEngine->WriteNamedStream(aTrans, TzvString(kDictStream), &stream);
  if (result != 0)
    throw EzvServerDataDictException(result, u"The data dictionary could not be written (%s)",
                                     {aStreamEngine->DataFile()->fiName()});
  ForceOnReadOnly();
}

void TzvServerDataDict::ForceOffReadOnly() {
  ClearReadOnlyFlag();
  DeactivateCache();
}

void TzvServerDataDict::IncID() {
  // Tested before adding, because signed overflow is undefined in C++. At 2147483647 the ID stays
  // unchanged.
  if (CurrentID() == std::numeric_limits<int32_t>::max()) throw EIntOverflow(u"Integer overflow");
  SetCurrentID(CurrentID() + 1);
}

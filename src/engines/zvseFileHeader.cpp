// The "ZV!1" and "ZV!2" header formats of table files.
#include "zvseFileHeader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <typeinfo>

#include "zvllConst.h"
#include "zvllLocale.h"
#include "zvsrEncryptionEngineBase.h"

using namespace zvseHeader;


namespace {

// Stands for "no block" in FreeHead. A new header starts with it, so in a v1 chain the block freed
// first ends up carrying it as its link. In v2 it means that there is no map block.
constexpr uint32_t zvcNone = 0xFFFFFFFFu;
// The smallest usable size a header can claim: the v2 directory needs room below T.
constexpr uint32_t zvcMinUsable = 512;

// Raises and does not return, so callers go on as if the tested condition held. A block held by a
// TzvBlockGuard is released while the exception unwinds; a block held by a bare pointer has to be
// released before the call.
[[noreturn]] void CorruptHeader(TzvBaseFile* aFile) {
  throw EzvFileHeaderAccessException(zvrcCorruptHeader, u"Corrupt table/index header. File \"%s\"",
                                     {aFile->FileName()});
}

// A name of block 0, cut to 31 characters.
std::string ToName8(const TzvString& aName) {
  // The cut is made on the converted bytes, after the round trip of the whole name has been
  // tested. It leaves one byte of the field for the length.
  std::string result = zvseToName8(aName);
  if (result.size() > NameField - 1) result.resize(NameField - 1);
  return result;
}

// Stores a length byte and then the characters, without a terminator. The rest of the field keeps
// what it had, so CreateCommon clears the block before it calls this.
void PutName(uint8_t* aHeader, uint32_t aOffset, const TzvString& aName) {
  const std::string name = ToName8(aName);
  aHeader[aOffset] = static_cast<uint8_t>(name.size());
  std::memcpy(aHeader + aOffset + 1, name.data(), name.size());
}

TzvString GetName(const uint8_t* aHeader, uint32_t aOffset, TzvBaseFile* aFile) {
  const uint8_t len = aHeader[aOffset];
  // The length comes from the file, so it is tested before the characters are read. Otherwise a
  // bad byte would make the conversion run on into the neighbouring fields.
  if (len > NameField - 1) CorruptHeader(aFile);
  TzvString result;
  if (!zvCodePageToString(std::string_view(reinterpret_cast<const char*>(aHeader + aOffset + 1), len),
                          zvProcessAnsiCodePage, result))
    CorruptHeader(aFile);
  return result;
}

// Upper-cases one byte by the Windows-1252 layout, whatever the process code page is, so that
// names compare the same way everywhere. For example 'a' 0x61 becomes 0x41, 0xE0 becomes 0xC0 and
// 0x9A becomes 0x8A. 0xF7 is the division sign, not a letter, and stays as it is. 0xFF has its
// capital at 0x9F, outside the regular distance of 32.
uint8_t Fold1252(uint8_t c) noexcept {
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 32);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<uint8_t>(c - 32);
  if (c == 0x9A || c == 0x9C || c == 0x9E) return static_cast<uint8_t>(c - 16);
  if (c == 0xFF) return 0x9F;
  return c;
}

TzvBaseFileHeaderAccessFactory* CreateV1(const TzvBlockSignature& aSignature, PzvBlock aHeader, TzvBaseFile* aFile) {
  return new Tzv1xFileHeaderAccessFactory(aSignature, aHeader, aFile);
}
TzvBaseFileHeaderAccessFactory* CreateV2(const TzvBlockSignature& aSignature, PzvBlock aHeader, TzvBaseFile* aFile) {
  return new Tzv2xFileHeaderAccessFactory(aSignature, aHeader, aFile);
}

// Serves both as the format check handed to the registry and as the guard in the v1 constructor.
// Existing v1 files pass; a request to build one raises. The dictionary is not looked at, so null
// is accepted.
void CheckV1Format(TzvDataDictionary*, bool aForBuild) {
  if (aForBuild)
    throw Ezv1xFileHeaderAccessException(zvrcCapabilityNotSupported, TzvString(u"Can't create new files with v1 header"));
}

// Widens each of the four signature bytes to one character for the error texts. No code page
// conversion takes part, so a damaged signature with odd bytes cannot raise an error of its own
// and hide the real one.
TzvString SignatureText(const uint8_t* aBlock) {
  TzvString s;
  for (int i = 0; i < 4; ++i)
    s.push_back(static_cast<char16_t>(aBlock[i]));
  return s;
}

} // namespace

// Converts to the process code page, converts back and compares. A character that the code page
// lacks, or replaces with a similar one, makes the two texts differ and the name is refused
// instead of being stored altered.
std::string zvseToName8(const TzvString& aName) {
  TzvAnsiString bytes;
  TzvString back;
  if (!zvStringToCodePage(aName, zvProcessAnsiCodePage, bytes) ||
      !zvCodePageToString(std::string_view(bytes.data(), bytes.size()), zvProcessAnsiCodePage, back) ||
      back != aName)
    throw EzvFileHeaderAccessException(zvrcInvalidParameter);
  return std::string(bytes.data(), bytes.size());
}

TzvString zvseFromName8(std::string_view aName) {
  TzvString result;
  // Names read here come from stored data, so bytes that do not convert count as a corrupt header,
  // whereas zvseToName8 reports a bad parameter.
  if (!zvCodePageToString(aName, zvProcessAnsiCodePage, result)) throw EzvFileHeaderAccessException(zvrcCorruptHeader);
  return result;
}

// Orders by the first folded byte that differs, compared unsigned, so that bytes above 0x7F sort
// after the ASCII letters. If one name is the start of the other, the shorter comes first: "AB"
// sorts before "abc" because 2 is less than 3.
bool zvseLessName8(std::string_view aLeft, std::string_view aRight) noexcept {
  const std::size_t n = std::min(aLeft.size(), aRight.size());
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t l = Fold1252(static_cast<uint8_t>(aLeft[i])), r = Fold1252(static_cast<uint8_t>(aRight[i]));
    if (l != r) return l < r;
  }
  return aLeft.size() < aRight.size();
}

bool zvseSameName8(std::string_view aLeft, std::string_view aRight) noexcept {
  // Folding maps one byte to one byte, so names of different length cannot be equal and need no
  // comparison.
  if (aLeft.size() != aRight.size()) return false;
  for (std::size_t i = 0; i < aLeft.size(); ++i)
    if (Fold1252(static_cast<uint8_t>(aLeft[i])) != Fold1252(static_cast<uint8_t>(aRight[i]))) return false;
  return true;
}

// ---- the common part -----------------------------------------------------------------------------------------------

TzvCommonFileHeaderAccessFactory::TzvCommonFileHeaderAccessFactory(const TzvBlockSignature& aSignature,
                                                                   PzvBlock aHeader, TzvBaseFile* aFile)
    : TzvBaseFileHeaderAccessFactory(aSignature, aHeader, aFile) {}

// Works in two modes chosen by the signature. With one given, it formats aHeader as a new block 0
// from the file's settings; with an empty one, it reads an existing block 0 and fills the settings
// from it. aReserved is the number of bytes per block that the format keeps for itself behind the
// usable part: 0 for v1, OwnerReserve for v2.
void TzvCommonFileHeaderAccessFactory::CreateCommon(const TzvBlockSignature& aSignature, PzvBlock aHeader,
                                                    uint32_t aReserved) {
  TzvBaseFile* f = bfhafFile;
  if (aSignature != TzvBlockSignature{}) {
    // Block positions inside a block are 16-bit: 4 MB blocks cannot be described by these formats.
    if (static_cast<uint8_t>(f->fiBlockSize) > static_cast<uint8_t>(TzvBlockSize::zvbs64k))
      throw EzvFileHeaderAccessException(zvrcCapabilityNotSupported, TzvString(u"Block size not supported"));
    const uint32_t physical = f->PhysicalBlockSize();
    uint32_t encReserved = 0;
    if (!f->fiEncryptionEngineName.empty())
      encReserved = TzvBaseEncryptionEngine::ReservedSpacePerBlock(f->fiEncryptionEngineName, f->fiForServer,
                                                                   f->fiBlockSize);
    // Guards the subtraction that gives the usable size below. Say physical is 4096, encryption
    // reserves 16 and aReserved is 4: 16 + 4 + 512 is 532, which fits, and 4076 usable bytes
    // remain.
    if (encReserved + aReserved + zvcMinUsable > physical) throw EzvFileHeaderAccessException(zvrcInvalidParameter);
    // A name that the code page cannot hold raises here, before the memset below wipes the block.
    const std::string encName = ToName8(f->fiEncryptionEngineName);
    const std::string streamName = ToName8(f->fiStreamEngineName);
    std::memset(aHeader, 0, physical);
    zvSetBlockSignature(aHeader, aSignature);
    aHeader[BlockSizeCode] = static_cast<uint8_t>(f->fiBlockSize);
    const uint32_t usable = physical - encReserved - aReserved;
    zvsePut32(aHeader, UsableBytes, usable);
    PutName(aHeader, EncryptionName, f->fiEncryptionEngineName);
    PutName(aHeader, StreamName, f->fiStreamEngineName);
    // Block 0 counts itself. The count is also the number of the next block to append, so the
    // first block added to a new file gets number 1.
    zvsePut32(aHeader, UsedBlocks, 1);
    zvsePut32(aHeader, FreeCount, 0);
    zvsePut32(aHeader, FreeHead, zvcNone);
    zvsePut32(aHeader, Version, static_cast<uint32_t>(f->fiZorvaVersion));
    // From here on fiBlockSizeBytes means the usable size, not the physical one. The v2 code
    // relies on this: it finds the owner ID of a block at exactly this offset.
    f->fiBlockSizeBytes = usable;
    f->fiUsedBlocks = 1;
    f->fiTransUsedBlocks = 1;
    return;
  }
  // The size code is a raw byte from the file and is checked before it is cast to the enum. The 4
  // MB code is a valid size that these formats cannot carry, so it gets its own error; higher
  // codes than 64 KB otherwise mean corruption.
  const uint8_t code = aHeader[BlockSizeCode];
  if (code == static_cast<uint8_t>(TzvBlockSizeAll::zvbs4M))
    throw EzvFileHeaderAccessException(zvrcCapabilityNotSupported, TzvString(u"Block size not supported"));
  if (code > static_cast<uint8_t>(TzvBlockSize::zvbs64k)) CorruptHeader(f);
  f->fiBlockSize = static_cast<TzvBlockSize>(code);
  const uint32_t usable = zvseGet32(aHeader, UsableBytes);
  if (usable < zvcMinUsable || usable + aReserved > f->PhysicalBlockSize()) CorruptHeader(f);
  const uint32_t used = zvseGet32(aHeader, UsedBlocks);
  // Block 0 is itself a used block, so a count of 0 cannot belong to a real header. The later
  // tests of the form n >= used depend on a count of at least 1.
  if (used == 0) CorruptHeader(f);
  f->fiEncryptionEngineName = GetName(aHeader, EncryptionName, f);
  f->fiStreamEngineName = GetName(aHeader, StreamName, f);
  f->fiBlockSizeBytes = usable;
  f->fiUsedBlocks = used;
  f->fiTransUsedBlocks = used;
  f->fiZorvaVersion = static_cast<int32_t>(zvseGet32(aHeader, Version));
}

uint32_t TzvCommonFileHeaderAccessFactory::GetUsedBlocks(PzvBlock aHeader) {
  return zvseGet32(aHeader, UsedBlocks);
}

// The block counters live in block 0. The header of a child table has no counters of its own and
// asks the main header.
uint32_t TzvCommonFileHeaderAccess::GetUsedBlocks() {
  if (bfhaMainHeader != nullptr) return bfhaMainHeader->GetUsedBlocks();
  return zvseGet32(Header, UsedBlocks);
}

uint32_t TzvCommonFileHeaderAccess::GetAvailableBlocks() {
  if (bfhaMainHeader != nullptr) return bfhaMainHeader->GetAvailableBlocks();
  // FreeCount covers the whole free chain in v1, and the numbers cached in block 0 in v2.
  return zvseGet32(Header, FreeCount);
}

// Called before the methods here change header bytes. A header that was not taken for writing
// raises instead of having changes made to a block that is held for reading.
void TzvCommonFileHeaderAccess::CheckWritable() const {
  if (!bfhaIsDirty) throw EzvFileHeaderAccessException(zvrcWriteFailure);
}

// ---- "ZV!1" ----------------------------------------------------------------------------------------------------------

Tzv1xFileHeaderAccessFactory::Tzv1xFileHeaderAccessFactory(const TzvBlockSignature& aSignature, PzvBlock aHeader,
                                                           TzvBaseFile* aFile)
    : TzvCommonFileHeaderAccessFactory(aSignature, aHeader, aFile) {
  // Raises whenever a signature is given, so the code below runs just for existing files and
  // CreateCommon is used in its reading mode.
  if (aSignature != TzvBlockSignature{}) CheckV1Format(nullptr, true);
  CreateCommon(aSignature, aHeader, 0);
  // The fixed sections end at 1,792: a header claiming fewer usable bytes cannot hold them.
  if (aFile->fiBlockSizeBytes < 1792) CorruptHeader(aFile);
  if (aSignature != TzvBlockSignature{}) return;
  // The free chain lies inside the used blocks: fewer links than blocks, its head one of them.
  const uint32_t used = aFile->fiUsedBlocks, count = zvseGet32(aHeader, FreeCount);
  const uint32_t head = zvseGet32(aHeader, FreeHead);
  // Block 0 is in use and cannot be free, so count has to stay below used. With 10 used blocks, a
  // count of 3 and head 9 pass, while head 10 or head 0 is refused. An empty chain may have any
  // head. The links further down are tested by GetNewBlock when each becomes the head.
  if (count >= used || (count != 0 && (head == 0 || head >= used))) CorruptHeader(aFile);
}

TzvBaseFileHeaderAccess* Tzv1xFileHeaderAccessFactory::CreateFileHeaderAccess(TzvBaseTransaction* aTrans,
                                                                              bool aMarkDirty,
                                                                              TzvBlockAccess* aBlockAccess) {
  return new Tzv1xFileHeaderAccess(aTrans, aBlockAccess, aMarkDirty);
}

const TzvBaseFileHeaderAccessFactory::TzvClass& Tzv1xFileHeaderAccessFactory::Class() {
  // The static is built on the first call and keeps its address, so registering and unregistering
  // pass the same object. The last argument is the reserve per block and has to match what the
  // constructor gives to CreateCommon, here 0.
  static const TzvClass cls(&CreateV1, &CheckV1Format, 0);
  return cls;
}

Tzv1xFileHeaderAccess::Tzv1xFileHeaderAccess(TzvBaseTransaction* aTrans, TzvBlockAccess* aBlockAccess,
                                             bool aMarkDirty)
    : TzvCommonFileHeaderAccess(aTrans, aBlockAccess, aMarkDirty) {
  Init(aTrans);
}

TzvBaseFileHeaderAccess* Tzv1xFileHeaderAccess::CreateSame(TzvBaseTransaction* aTrans, TzvBlockAccess* aBlockAccess,
                                                           bool aMarkDirty) {
  return new Tzv1xFileHeaderAccess(aTrans, aBlockAccess, aMarkDirty);
}

// Takes the head of the free chain if there is one, otherwise appends a block to the file. The
// owner ID is ignored because v1 blocks have no field for it. Example: with head 7, count 2 and a
// link to 4 inside block 7, the call returns block 7 and leaves head 4 and count 1.
PzvBlock Tzv1xFileHeaderAccess::GetNewBlock(TzvBaseTransaction* aTrans, int32_t, TzvReleaseMethod& aReleaseMethod) {
  CheckWritable();
  TzvBaseFile* f = bfhaHeaderFile;
  const uint32_t used = zvseGet32(Header, UsedBlocks);
  const uint32_t count = zvseGet32(Header, FreeCount);
  PzvBlock block;
  TzvBlockNumber n;
  if (count != 0) {
    n = zvseGet32(Header, FreeHead);
    // Tested before the fetch, since the number comes either from the header or from the link of a
    // block freed earlier.
    if (n == 0 || n >= used || count >= used) CorruptHeader(f);
    block = f->fiBufMgr->GetBlock(f, aTrans, n, true, aReleaseMethod);
    // A block on the chain has to carry its own number and the dead signature that DeleteBlock
    // gave it. Without this test a damaged link could hand out a block that still holds live data.
    // The block is released by hand because no guard holds it.
    if (zvBlockThisBlock(block) != n || zvBlockSignature(block) != zvcDeadSignature) {
      aReleaseMethod(block);
      CorruptHeader(f);
    }
    // The link is read while the block still has its freed contents; once the caller fills the
    // block, the rest of the chain could not be found.
    zvsePut32(Header, FreeHead, zvseGet32(block, FreeLink));
    zvsePut32(Header, FreeCount, count - 1);
  } else {
    // A limit of 0 means no limit. Reusing a freed block does not grow the file, so the limit is
    // tested on this branch alone.
    if (f->fiMaxBlocks != 0 && used >= f->fiMaxBlocks) throw Ezv1xFileHeaderAccessException(zvrcTableFull);
    n = used;
    block = f->fiBufMgr->AddBlock(f, aTrans, n, aReleaseMethod);
    // The counters move after AddBlock has returned: if it raises, the header still describes the
    // file as it was. fiUsedBlocks is left alone here and just the transaction's count is raised.
    zvsePut32(Header, UsedBlocks, used + 1);
    f->fiTransUsedBlocks = used + 1;
  }
  // The number has to be in the block, because DeleteBlock learns from it which block it is given.
  // The signature is not set here: a reused block still has the dead one until the caller writes
  // its own.
  zvSetBlockThisBlock(block, n);
  return block;
}

// Pushes the block on the front of the free chain, so the block freed last is reused first. The
// link to the old head is stored in the freed block itself and FreeHead is replaced afterwards;
// the other way round the block would point to itself.
void Tzv1xFileHeaderAccess::DeleteBlock(TzvBaseTransaction*, PzvBlock aBlock) {
  CheckWritable();
  const TzvBlockNumber n = zvBlockThisBlock(aBlock);
  if (n == 0 || n >= zvseGet32(Header, UsedBlocks)) throw EzvFileHeaderAccessException(zvrcInvalidParameter);
  zvSetBlockSignature(aBlock, zvcDeadSignature);
  zvsePut32(aBlock, FreeLink, zvseGet32(Header, FreeHead));
  zvsePut32(Header, FreeHead, n);
  zvsePut32(Header, FreeCount, zvseGet32(Header, FreeCount) + 1);
}

// v1 has six sections at fixed places, one every 256 bytes: "Encryption" at 256 up to "Indices" at
// 1536. Names match without regard to case. Nothing is written, so the size and overwrite
// arguments have no effect and aCreate merely asks for a writable header.
uint16_t Tzv1xFileHeaderAccess::RegisterHeaderSection(const std::string& aName, uint8_t, bool aCreate, bool) {
  if (aCreate) CheckWritable();
  static const char* const names[] = {"Encryption", "Stream", "AutoInc", "Record", "Blob", "Indices"};
  for (int i = 0; i < 6; ++i)
    if (zvseSameName8(aName, names[i])) return static_cast<uint16_t>(256 * (i + 1));
  throw Ezv1xFileHeaderAccessException(zvrcCapabilityNotSupported,
                                       TzvString(u"Custom HeaderSections are not supported in a v1 header"));
}

// ---- "ZV!2" ----------------------------------------------------------------------------------------------------------

Tzv2xFileHeaderAccessFactory::Tzv2xFileHeaderAccessFactory(const TzvBlockSignature& aSignature, PzvBlock aHeader,
                                                           TzvBaseFile* aFile)
    : TzvCommonFileHeaderAccessFactory(aSignature, aHeader, aFile) {
  CreateCommon(aSignature, aHeader, OwnerReserve);
  const uint32_t usable = aFile->fiBlockSizeBytes;
  if (aSignature != TzvBlockSignature{}) {
    const uint32_t area = aFile->fiEncryptionEngineName.empty()
                              ? 0
                              : TzvBaseEncryptionEngine::ReservedHeaderSpace(aFile->fiEncryptionEngineName,
                                                                             aFile->fiForServer);
    // Leaves room for the end mark of the directory below the section top. Example of the layout:
    // with 4088 usable bytes and an area of 100, the top is 3987 and the encryption area covers
    // 3987 to 4086, one byte short of the usable end.
    if (area + Directory + 2 >= usable) throw EzvFileHeaderAccessException(zvrcInvalidParameter);
    zvSetBlockField(aHeader, EncryptionAreaSize, static_cast<uint16_t>(area));
    zvSetBlockField(aHeader, SectionTop, static_cast<uint16_t>(usable - area - 1));
    // A length byte of 0 ends the directory, so an empty directory is this one byte. Entries grow
    // upwards from here while section data grows downwards from SectionTop.
    aHeader[Directory] = 0;
    return;
  }
  const uint32_t area = zvseGet16(aHeader, EncryptionAreaSize);
  const uint32_t top = zvseGet16(aHeader, SectionTop);
  // The two stored values must add up exactly to the usable size, as they were written. FreeCount
  // is bounded here as well, because the loop below uses it to index the cache.
  if (top <= Directory || top + area + 1 != usable || zvseGet32(aHeader, FreeCount) > FreeCacheSize)
    CorruptHeader(aFile);
  // The free numbers cached here and the first map block are blocks of the file other than block 0.
  const uint32_t used = aFile->fiUsedBlocks, head = zvseGet32(aHeader, FreeHead);
  if (head != zvcNone && (head == 0 || head >= used)) CorruptHeader(aFile);
  for (uint32_t i = 0; i < zvseGet32(aHeader, FreeCount); ++i)
    if (const uint32_t n = zvseGet32(aHeader, FreeCache + 4 * i); n == 0 || n >= used) CorruptHeader(aFile);
}

void Tzv2xFileHeaderAccessFactory::InitChecksum(void* aHeader, bool aCreating) {
  TzvBaseFile* f = bfhafFile;
  // Set before GetTableChecksum is called, which returns null as long as the size is 0. The
  // encryption engine has to be in place by now; without one the file has no checksum.
  f->fiCheckSumSize = f->fiEncryptionEngine != nullptr ? f->fiEncryptionEngine->beeChecksumSize() : 0;
  if (f->fiCheckSumSize == 0) {
    f->fiChecksum.clear();
    return;
  }
  // The checksum lies at the end of the encryption area: a smaller area cannot hold it.
  if (f->fiCheckSumSize > zvseGet16(static_cast<uint8_t*>(aHeader), EncryptionAreaSize)) CorruptHeader(f);
  uint8_t* sum = GetTableChecksum(aHeader);
  // A new file gets a zero checksum both in the header and in memory. For an existing one the
  // stored bytes are copied out, so fiChecksum does not depend on the header block staying loaded.
  if (aCreating) {
    std::memset(sum, 0, f->fiCheckSumSize);
    f->fiChecksum.assign(f->fiCheckSumSize, 0);
  } else {
    f->fiChecksum.assign(sum, sum + f->fiCheckSumSize);
  }
}

TzvBaseFileHeaderAccess* Tzv2xFileHeaderAccessFactory::CreateFileHeaderAccess(TzvBaseTransaction* aTrans,
                                                                              bool aMarkDirty,
                                                                              TzvBlockAccess* aBlockAccess) {
  return new Tzv2xFileHeaderAccess(aTrans, aBlockAccess, aMarkDirty);
}

void Tzv2xFileHeaderAccessFactory::VerifyID(PzvBlock aBlock, TzvBlockNumber aBlockNum, int32_t aID) {
  // Every fetch of a block passes here: the block that carries its own number and the expected owner returns at
  // once, without the frame the error paths need; anything else takes the full checks, which raise the fitting
  // error.
  if (zvBlockThisBlock(aBlock) == aBlockNum &&
      (aID == 0 || zvBlockField<int32_t>(aBlock, bfhafFile->fiBlockSizeBytes) == aID)) [[likely]]
    return;
  VerifyIDFully(aBlock, aBlockNum, aID);
}

void Tzv2xFileHeaderAccessFactory::VerifyIDFully(PzvBlock aBlock, TzvBlockNumber aBlockNum, int32_t aID) {
  // The inherited check comes first, so a block with a wrong number is reported as such. The owner
  // is compared once the block is known to be the one asked for.
  TzvBaseFileHeaderAccessFactory::VerifyID(aBlock, aBlockNum, aID);
  if (aID == 0) return;
  const int32_t found = GetID(aBlock);
  if (found != aID)
    throw Ezv2xFileHeaderAccessException(zvrcCorruptFile,
                                         u"Expected BlockOwnerID %d but found %d in file \"%s\" for block %d",
                                         {aID, found, bfhafFile->FileName(), aBlockNum});
}

// Used where the expected owner is not known: it tests that owner and signature agree. Block 0 is
// judged by its signature alone. The two reserved owner IDs are handled before the range test,
// each tied to one signature; any other ID has to lie between 0 and fiMaxID. Freed blocks pass
// with 0, which DeleteBlock gives them.
void Tzv2xFileHeaderAccessFactory::ValidateBlock(PzvBlock aBlock, TzvBlockNumber aBlockNum) {
  TzvBaseFileHeaderAccessFactory::ValidateBlock(aBlock, aBlockNum);
  const TzvBlockSignature sig = zvBlockSignature(aBlock);
  if (aBlockNum == 0) {
    if (sig != zvcHeaderSignatureV2)
      throw Ezv2xFileHeaderAccessException(zvrcCorruptFile, TzvString(u"Block 0 has not the correct signature"));
    return;
  }
  const int32_t id = GetID(aBlock);
  if (id == OwnerChildOverflow) {
    if (sig != zvcChildOverflowSignature)
      throw Ezv2xFileHeaderAccessException(zvrcCorruptFile,
                                           u"Block %d in file \"%s\" has the BlockOwnerID of a child header overflow "
                                           u"block but has a signature of \"%s\"",
                                           {aBlockNum, bfhafFile->FileName(), SignatureText(aBlock)});
  } else if (id == OwnerFreeMap) {
    if (sig != zvcFreeMapSignature)
      throw Ezv2xFileHeaderAccessException(zvrcCorruptFile,
                                           u"Block %d in file \"%s\" has the BlockOwnerID of the free block map but "
                                           u"has a signature of \"%s\"",
                                           {aBlockNum, bfhafFile->FileName(), SignatureText(aBlock)});
  } else if (id < 0 || id > bfhafFile->fiMaxID) {
    throw Ezv2xFileHeaderAccessException(zvrcCorruptFile,
                                         u"Expected BlockOwnerID smaller or equal to %d but found %d in file \"%s\" "
                                         u"for block %d. The header signature is \"%s\"",
                                         {bfhafFile->fiMaxID, id, bfhafFile->FileName(), aBlockNum,
                                          SignatureText(aBlock)});
  }
}

int32_t Tzv2xFileHeaderAccessFactory::GetID(PzvBlock aBlock) {
  return zvBlockField<int32_t>(aBlock, bfhafFile->fiBlockSizeBytes);
}

// The encryption area begins at SectionTop, which stays put when sections are registered, so the
// pointer does not depend on the directory. Null means that the header has no such area, as in
// child headers.
uint8_t* Tzv2xFileHeaderAccessFactory::GetEncryptionEngineHeader(void* aHeader) {
  uint8_t* h = static_cast<uint8_t*>(aHeader);
  if (zvseGet16(h, EncryptionAreaSize) == 0) return nullptr;
  return h + zvseGet16(h, SectionTop);
}

uint8_t* Tzv2xFileHeaderAccessFactory::GetTableChecksum(void* aHeader) {
  if (bfhafFile->fiCheckSumSize == 0) return nullptr;
  // Counts back from the usable end, leaving out the same last byte as the encryption area. With
  // 4088 usable bytes and a checksum of 16, it lies at 4071 to 4086, the tail of the area.
  // InitChecksum has to have set the size first.
  return static_cast<uint8_t*>(aHeader) + bfhafFile->fiBlockSizeBytes - bfhafFile->fiCheckSumSize - 1;
}

const TzvBaseFileHeaderAccessFactory::TzvClass& Tzv2xFileHeaderAccessFactory::Class() {
  // No format check is registered, so v2 files can be built. The reserve has to equal the
  // OwnerReserve that the constructor passes to CreateCommon, or the owner IDs would lie at the
  // wrong offset.
  static const TzvClass cls(&CreateV2, nullptr, static_cast<int32_t>(OwnerReserve));
  return cls;
}

Tzv2xFileHeaderAccess::Tzv2xFileHeaderAccess(TzvBaseTransaction* aTrans, TzvBlockAccess* aBlockAccess,
                                             bool aMarkDirty)
    : TzvCommonFileHeaderAccess(aTrans, aBlockAccess, aMarkDirty) {
  // Runs here and not in the base constructor because virtual calls reach the overrides of this
  // class only once its own constructor body has started.
  Init(aTrans);
}

TzvBaseFileHeaderAccess* Tzv2xFileHeaderAccess::CreateSame(TzvBaseTransaction* aTrans, TzvBlockAccess* aBlockAccess,
                                                           bool aMarkDirty) {
  return new Tzv2xFileHeaderAccess(aTrans, aBlockAccess, aMarkDirty);
}

// Reads the count through a bounds test each time, since the callers use it directly as an index
// into the cache in block 0.
uint32_t Tzv2xFileHeaderAccess::CachedCount() const {
  const uint32_t count = zvseGet32(Header, FreeCount);
  if (count > FreeCacheSize) CorruptHeader(bfhaHeaderFile);
  return count;
}

// Fetches a block of the free map for writing and checks it before use. The stored capacity has to
// match the one computed from the block size, and entries may not exceed it, so callers can index
// the list without further tests. On failure the block is released here, as the caller does not
// receive it.
PzvBlock Tzv2xFileHeaderAccess::GetMapBlock(TzvBaseTransaction* aTrans, TzvBlockNumber aNumber,
                                            TzvReleaseMethod& aReleaseMethod) {
  TzvBaseFile* f = bfhaHeaderFile;
  if (aNumber == 0 || aNumber >= zvseGet32(Header, UsedBlocks)) CorruptHeader(f);
  PzvBlock map = f->fiBufMgr->GetBlock(f, aTrans, aNumber, true, aReleaseMethod);
  const uint32_t capacity = (f->fiBlockSizeBytes - MapFirst) / 4;
  if (zvBlockThisBlock(map) != aNumber || zvBlockSignature(map) != zvcFreeMapSignature ||
      zvseGet32(map, MapCapacity) != capacity || zvseGet32(map, MapEntries) > capacity) {
    aReleaseMethod(map);
    throw Ezv2xFileHeaderAccessException(zvrcCorruptFile, u"Free block map block %d in file \"%s\" is corrupt",
                                         {aNumber, f->FileName()});
  }
  return map;
}

// Moves free numbers from the first map block into the cache of block 0. If that takes the map
// block's last entry, the map block itself is returned as the new block; otherwise the result is
// null and the caller takes a number from the cache. With room for 10 and 25 entries, the last 10
// move and 15 stay. With 3 entries, all 3 move and the map block is returned.
PzvBlock Tzv2xFileHeaderAccess::RefillFreeBlockCache(TzvBaseTransaction* aTrans, TzvReleaseMethod& aReleaseMethod) {
  uint32_t count = CachedCount();
  const uint32_t used = zvseGet32(Header, UsedBlocks);
  while (count < RefillTarget && zvseGet32(Header, FreeHead) != zvcNone) {
    TzvBlockGuard map;
    map.Block = GetMapBlock(aTrans, zvseGet32(Header, FreeHead), map.Method);
    const uint32_t entries = zvseGet32(map.Block, MapEntries);
    // Either all entries are taken, which leaves through the return below, or the cache reaches
    // RefillTarget and the loop ends. A map block without entries gives 0 and is handed out at
    // once.
    const uint32_t take = std::min(RefillTarget - count, entries);
    for (uint32_t i = 0; i < take; ++i) {
      const uint32_t n = zvseGet32(map.Block, MapFirst + 4 * (entries - take + i));
      // A number outside the file, or 0, would later overwrite the header or lie past the end, so
      // it is refused before it enters the cache.
      if (n == 0 || n >= used) CorruptHeader(bfhaHeaderFile);
      zvsePut32(Header, FreeCache + 4 * (count + i), n);
    }
    count += take;
    zvsePut32(Header, FreeCount, count);
    zvsePut32(map.Block, MapEntries, entries - take);
    if (entries == take) {
      // The emptied map block is the new block.
      zvsePut32(Header, FreeHead, zvseGet32(map.Block, MapNext));
      // Hands the block and its release method to the caller. The guard has to be emptied, or its
      // destructor would release a block that the caller is still using.
      PzvBlock result = map.Block;
      aReleaseMethod = map.Method;
      map.Block = nullptr;
      map.Method.Clear();
      return result;
    }
  }
  return nullptr;
}

PzvBlock Tzv2xFileHeaderAccess::GetNewBlock(TzvBaseTransaction* aTrans, int32_t aID,
                                            TzvReleaseMethod& aReleaseMethod) {
  CheckWritable();
  // Free numbers and the used count exist just once, in block 0, so the header of a child table
  // passes the request on.
  if (bfhaMainHeader != nullptr) return bfhaMainHeader->GetNewBlock(aTrans, aID, aReleaseMethod);
  TzvBaseFile* f = bfhaHeaderFile;
  uint32_t count = CachedCount();
  PzvBlock block = nullptr;
  if (count == 0) {
    block = RefillFreeBlockCache(aTrans, aReleaseMethod);
    if (block != nullptr) {
      // Only the owner is stamped: GetMapBlock has already checked that the block carries its own
      // number. Its signature is still that of a map block until the caller sets another.
      zvSetBlockField(block, f->fiBlockSizeBytes, aID);
      return block;
    }
    // Read again because the refill has changed FreeCount. If it is still 0 there are no free
    // blocks and the file grows.
    count = CachedCount();
  }
  const uint32_t used = zvseGet32(Header, UsedBlocks);
  TzvBlockNumber n;
  if (count != 0) {
    // The last cached number is used, so lowering the count is enough to remove it and nothing has
    // to be moved.
    n = zvseGet32(Header, FreeCache + 4 * (count - 1));
    if (n == 0 || n >= used) CorruptHeader(f);
    // AddBlock, as for a block at the end of the file, and not GetBlock: the old contents were
    // discarded by DeleteBlock and are not wanted. The count is lowered afterwards, so the number
    // stays in the cache if this raises.
    block = f->fiBufMgr->AddBlock(f, aTrans, n, aReleaseMethod);
    zvsePut32(Header, FreeCount, count - 1);
  } else {
    if (f->fiMaxBlocks != 0 && used >= f->fiMaxBlocks) throw Ezv2xFileHeaderAccessException(zvrcTableFull);
    n = used;
    block = f->fiBufMgr->AddBlock(f, aTrans, n, aReleaseMethod);
    zvsePut32(Header, UsedBlocks, used + 1);
    f->fiTransUsedBlocks = used + 1;
  }
  // Both stamps are needed before the block is fetched again, since VerifyID compares exactly
  // these two values.
  zvSetBlockField(block, f->fiBlockSizeBytes, aID);
  zvSetBlockThisBlock(block, n);
  return block;
}

// Moves cached numbers beyond SpillTarget into the free map. Returns true if aFreed was itself
// turned into a map block, in which case it must not also be listed as free. Example: with 50 to
// move and room for 20 in the first map block, 20 go there; aFreed then becomes the new first map
// block and takes the other 30.
bool Tzv2xFileHeaderAccess::SpillFreeBlockCache(TzvBaseTransaction* aTrans, PzvBlock aFreed) {
  TzvBaseFile* f = bfhaHeaderFile;
  const uint32_t capacity = (f->fiBlockSizeBytes - MapFirst) / 4;
  uint32_t count = CachedCount();
  bool needNew = zvseGet32(Header, FreeHead) == zvcNone;
  bool becameMap = false;
  while (count > SpillTarget) {
    TzvBlockGuard guard;
    PzvBlock map;
    if (needNew) {
      if (becameMap) CorruptHeader(f); // a fresh map block always takes the whole surplus
      map = aFreed;
      zvSetBlockSignature(map, zvcFreeMapSignature);
      // The new map block links to the former head, so this has to come before FreeHead is
      // overwritten.
      zvsePut32(map, MapNext, zvseGet32(Header, FreeHead));
      zvsePut32(map, MapCapacity, capacity);
      zvsePut32(map, MapEntries, 0);
      zvsePut32(Header, FreeHead, zvBlockThisBlock(map));
      becameMap = true;
      needNew = false;
    } else {
      guard.Block = GetMapBlock(aTrans, zvseGet32(Header, FreeHead), guard.Method);
      map = guard.Block;
    }
    zvSetBlockField(map, f->fiBlockSizeBytes, OwnerFreeMap);
    const uint32_t entries = zvseGet32(map, MapEntries);
    // May be 0 when the first map block is already full; the pass then just sets needNew and the
    // next one turns to aFreed.
    const uint32_t move = std::min(count - SpillTarget, capacity - entries);
    for (uint32_t i = 0; i < move; ++i)
      zvsePut32(map, MapFirst + 4 * (entries + i), zvseGet32(Header, FreeCache + 4 * (count - move + i)));
    zvsePut32(map, MapEntries, entries + move);
    count -= move;
    zvsePut32(Header, FreeCount, count);
    if (entries + move == capacity) needNew = true;
  }
  return becameMap;
}

void Tzv2xFileHeaderAccess::DeleteBlock(TzvBaseTransaction* aTrans, PzvBlock aBlock) {
  CheckWritable();
  if (bfhaMainHeader != nullptr) return bfhaMainHeader->DeleteBlock(aTrans, aBlock);
  TzvBaseFile* f = bfhaHeaderFile;
  const TzvBlockNumber n = zvBlockThisBlock(aBlock);
  if (n == 0 || n >= zvseGet32(Header, UsedBlocks)) throw EzvFileHeaderAccessException(zvrcInvalidParameter);
  uint32_t count = CachedCount();
  // Clears the owner before the spill. If the block becomes a map block, the spill gives it
  // OwnerFreeMap, which clearing afterwards would destroy.
  zvSetBlockField(aBlock, f->fiBlockSizeBytes, int32_t(0));
  // A block that became part of the free map is in use again. Entering its number in the cache as
  // well would allow it to be handed out while it still holds the list.
  if (count == FreeCacheSize && SpillFreeBlockCache(aTrans, aBlock)) return;
  count = CachedCount();
  zvSetBlockSignature(aBlock, zvcDeadSignature);
  zvsePut32(Header, FreeCache + 4 * count, n);
  zvsePut32(Header, FreeCount, count + 1);
  // Comes last, after the final write to aBlock, because the block's contents are no longer
  // needed: GetNewBlock brings the number back with AddBlock.
  f->fiBufMgr->DiscardBlock(f, n, aTrans);
}

// Walks the directory, whose entries are a length byte, the name and a 16-bit offset. Sizes are
// not stored: a section reaches from its offset up to the offset of the entry before it, the first
// one up to SectionTop. With top 3987 and offsets 3900 and 3850, the sections hold 87 and 50
// bytes. If the name is missing, the result is -1 and aSlot and aEnd give the place of the end
// mark and the lowest data in use, where a new section goes.
int32_t Tzv2xFileHeaderAccess::FindSection(const std::string& aName, uint32_t& aSlot, uint32_t& aEnd) const {
  TzvBaseFile* f = bfhaHeaderFile;
  const uint32_t top = zvseGet16(Header, SectionTop);
  if (top <= Directory || top >= f->fiBlockSizeBytes) CorruptHeader(f);
  uint32_t p = Directory;
  uint32_t previous = top;
  for (;;) {
    if (p >= previous) CorruptHeader(f);
    const uint32_t len = Header[p];
    if (len == 0) break;
    // The whole entry has to lie below the section data before its name and offset are read.
    if (p + 1 + len + 2 > previous) CorruptHeader(f);
    const std::string_view name(reinterpret_cast<const char*>(Header + p + 1), len);
    const uint32_t offset = zvseGet16(Header, p + 1 + len);
    // Offsets have to fall from entry to entry and stay above the directory. As p rises and
    // previous falls, the loop ends even on damaged data.
    if (offset >= previous || offset < p + 1 + len + 2) CorruptHeader(f);
    if (zvseSameName8(name, aName)) {
      aSlot = p;
      aEnd = previous;
      return static_cast<int32_t>(offset);
    }
    previous = offset;
    p += 1 + len + 2;
  }
  aSlot = p;
  aEnd = previous;
  return -1;
}

int32_t Tzv2xFileHeaderAccess::FindHeaderSection(const std::string& aName, uint8_t aSize) const {
  // The directory keeps the name length in one byte and uses 0 as its end mark, hence 1 to 255.
  if (aName.empty() || aName.size() > 255) throw Ezv2xFileHeaderAccessException(zvrcInvalidParameter);
  uint32_t slot = 0, end = 0;
  const int32_t offset = FindSection(aName, slot, end);
  // A section of another size than the caller expects would be read across its border, so it
  // counts as corruption. A missing section is no error here and gives -1.
  if (offset >= 0 && end - static_cast<uint32_t>(offset) != aSize) CorruptHeader(bfhaHeaderFile);
  return offset;
}

// Returns the offset of a section and, with aCreate, makes it if it is missing. An existing one is
// returned only if aOverwrite allows it or nothing is to be created; its bytes are kept and the
// caller writes over them. The size of an existing section cannot change.
uint16_t Tzv2xFileHeaderAccess::RegisterHeaderSection(const std::string& aName, uint8_t aSize, bool aCreate,
                                                      bool aOverwrite) {
  if (aCreate) CheckWritable();
  if (aName.empty() || aName.size() > 255) throw Ezv2xFileHeaderAccessException(zvrcInvalidParameter);
  uint32_t p = 0;
  uint32_t previous = 0;
  const int32_t found = FindSection(aName, p, previous);
  if (found >= 0) {
    if (aCreate && !aOverwrite) throw Ezv2xFileHeaderAccessException(zvrcNameNotUnique);
    if (previous - static_cast<uint32_t>(found) != aSize) CorruptHeader(bfhaHeaderFile);
    return static_cast<uint16_t>(found);
  }
  if (!aCreate) throw Ezv2xFileHeaderAccessException(zvrcObjectNotFound);
  // Room for the name, its length byte and 16-bit offset, the new end mark and the data. For
  // "SubHeaders" with 253 bytes this is 10 + 3 + 1 + 253 = 267.
  const uint32_t need = static_cast<uint32_t>(aName.size()) + 3 + 1 + aSize;
  if (previous - p < need)
    throw Ezv2xFileHeaderAccessException(zvrcInsufficientMemory, TzvString(u"File header is full"));
  const uint32_t offset = previous - aSize;
  Header[p] = static_cast<uint8_t>(aName.size());
  std::memcpy(Header + p + 1, aName.data(), aName.size());
  zvSetBlockField(Header, p + 1 + aName.size(), static_cast<uint16_t>(offset));
  // The old end mark at p has just become the length byte of the new entry, so a new mark has to
  // follow it, or the walk would read on into unused bytes.
  Header[p + 3 + aName.size()] = 0;
  return static_cast<uint16_t>(offset);
}

void Tzv2xFileHeaderAccess::ChangePassword(const TzvString& aNewPassword) {
  CheckWritable();
  TzvBaseFile* f = bfhaHeaderFile;
  // The engine is given the encryption area of the header and nothing else; no other block is
  // touched here.
  uint8_t* area = f->fiHeaderAccessFactory->GetEncryptionEngineHeader(Header);
  if (f->fiEncryptionEngine == nullptr || area == nullptr)
    throw Ezv2xFileHeaderAccessException(zvrcCapabilityNotSupported);
  f->fiEncryptionEngine->ChangePassword(area, aNewPassword);
}

// ---- child header blocks ("ZV!2") ---------------------------------------------------------------------------------

namespace {

// The section holds 31 entries of 8 bytes, an ID and a block number, which fill 0 to 247. The
// number of the first overflow block follows at 248 and the count at 252, which makes 253 bytes.
constexpr uint8_t zvcSubHeadersSize = 253;
constexpr uint32_t shEntries = 0, shOverflow = 248, shCount = 252, shMaxEntries = 31;
// Offsets within an overflow block, behind the common block header: next block, 16-bit capacity,
// 16-bit count, then entries in the same 8-byte form. With 4088 usable bytes the capacity is (4088
// - 24) / 8 = 508.
constexpr uint32_t ofNext = 16, ofCapacity = 20, ofCount = 22, ofFirst = 24;

} // namespace

// Fetches a block of the child list through the block access, with the owner ID that overflow
// blocks carry. A count of 0 is refused too: GatherChildEntries depends on each block bringing at
// least one ID to detect a chain that runs in a circle.
PzvBlock Tzv2xFileHeaderAccess::GetOverflowBlock(TzvBaseTransaction* aTrans, TzvBlockNumber aNumber, bool aWrite,
                                                 TzvReleaseMethod& aRelease) {
  TzvBaseFile* f = bfhaHeaderFile;
  if (aNumber == 0 || aNumber >= zvseGet32(Header, UsedBlocks)) CorruptHeader(f);
  PzvBlock block = bfhaBlockAccess->GetBlock(aTrans, aNumber, OwnerChildOverflow, aWrite, aRelease);
  const uint32_t capacity = (f->fiBlockSizeBytes - ofFirst) / 8;
  if (zvBlockSignature(block) != zvcChildOverflowSignature || zvseGet16(block, ofCapacity) != capacity ||
      zvseGet16(block, ofCount) > capacity || zvseGet16(block, ofCount) == 0) {
    aRelease(block);
    CorruptHeader(f);
  }
  return block;
}

// Collects the whole child list in ascending ID order, so that callers can search it by halving.
// aChain receives the overflow blocks in order, for GetHeaderBlockForID to refill. aSection points
// into the loaded header, which has to stay loaded during the call.
void Tzv2xFileHeaderAccess::GatherChildEntries(TzvBaseTransaction* aTrans, const uint8_t* aSection,
                                               std::vector<TChildEntry>& aEntries,
                                               std::vector<TzvBlockNumber>& aChain) {
  TzvBaseFile* f = bfhaHeaderFile;
  const uint32_t count = aSection[shCount];
  if (count > shMaxEntries) CorruptHeader(f);
  // The section's entries, then the overflow chain's (each container's IDs above the last).
  for (uint32_t i = 0; i < count; ++i)
    aEntries.emplace_back(zvBlockField<int32_t>(aSection, shEntries + 8 * i),
                          zvseGet32(aSection, shEntries + 8 * i + 4));
  const uint32_t limit = zvseGet32(Header, UsedBlocks);
  // Each container holds at least one ID, all above those before it: a link back to a container already read
  // repeats its IDs and is refused at its first entry, before the list can grow with the loop.
  for (TzvBlockNumber n = zvseGet32(aSection, shOverflow); n != 0;) {
    if (aChain.size() >= limit) CorruptHeader(f); // longer than the file
    aChain.push_back(n);
    TzvBlockGuard held;
    held.Block = GetOverflowBlock(aTrans, n, false, held.Method);
    const uint32_t used = zvseGet16(held.Block, ofCount);
    for (uint32_t i = 0; i < used; ++i) {
      const int32_t id = zvBlockField<int32_t>(held.Block, ofFirst + 8 * i);
      if (!aEntries.empty() && aEntries.back().first >= id) CorruptHeader(f);
      aEntries.emplace_back(id, zvseGet32(held.Block, ofFirst + 8 * i + 4));
    }
    // Read before the guard releases the block at the end of this pass.
    n = zvseGet32(held.Block, ofNext);
  }
  // The entries of the section were added without a comparison, so the order is tested here over
  // the full list.
  for (std::size_t i = 1; i < aEntries.size(); ++i)
    if (aEntries[i - 1].first >= aEntries[i].first) CorruptHeader(f);
}

// Returns the header block of a child table and makes one if a transaction is given and the child
// has none. Without a transaction nothing can be made, so a missing child counts as corruption.
// The steps are a lookup for reading, then the same lookup with the header held for writing, then
// the new block and its entry in the list.
TzvBlockNumber Tzv2xFileHeaderAccess::GetHeaderBlockForID(TzvBaseTransaction* aTrans, int32_t aID) {
  TzvBaseFile* f = bfhaHeaderFile;
  std::vector<TChildEntry> entries;
  std::vector<TzvBlockNumber> chain;
  const auto find = [&entries, aID] {
    return std::lower_bound(entries.begin(), entries.end(), aID,
                            [](const TChildEntry& e, int32_t id) { return e.first < id; });
  };
  const auto found = [&](std::vector<TChildEntry>::iterator aAt) {
    if (aAt->second == 0 || aAt->second >= zvseGet32(Header, UsedBlocks)) CorruptHeader(f);
    return aAt->second;
  };
  if (aTrans != nullptr && !bfhaIsDirty) {
    // A child that has its block is looked up in the header as loaded: a reader of a child table (a snapshot among
    // them) never takes block 0 for writing, where it would stand in the way of the transaction that changes the
    // file. Only a child without its block takes the header for writing, to enter the block it makes.
    if (const TzvBlockNumber number = FindHeaderBlockForID(aTrans, aID); number != 0) return number;
  }
  if (aTrans != nullptr) MarkDirty(aTrans);
  // Done after MarkDirty, so that the section pointer and the list come from the header as held
  // for writing. A newly registered section has to read as zeros, meaning no entries and no
  // overflow, which is how CreateCommon leaves the space.
  const uint16_t section = RegisterHeaderSection("SubHeaders", zvcSubHeadersSize, aTrans != nullptr, true);
  uint8_t* sub = Header + section;
  GatherChildEntries(aTrans, sub, entries, chain);
  const auto at = find();
  if (at != entries.end() && at->first == aID) return found(at);
  if (aTrans == nullptr) CorruptHeader(f);

  // A new child header block: its own sections, no encryption area.
  TzvBlockGuard child;
  child.Block = GetNewBlock(aTrans, aID, child.Method);
  const TzvBlockNumber number = zvBlockThisBlock(child.Block);
  // Clears from behind the common block header up to the usable end. The block number before that
  // range and the owner ID behind it, both set by GetNewBlock, survive. The zeros also give an
  // empty directory and an encryption area of size 0.
  std::memset(child.Block + zvcBlockCommonHeaderSize, 0, f->fiBlockSizeBytes - zvcBlockCommonHeaderSize);
  zvSetBlockSignature(child.Block, zvcHeaderSignatureV2);
  zvSetBlockLSN(child.Block, 0);
  // The same rule as for block 0 with an area of 0: top + 0 + 1 equals the usable size.
  zvSetBlockField(child.Block, SectionTop, static_cast<uint16_t>(f->fiBlockSizeBytes - 1));
  child.Release();
  // The position was found by lower_bound, so the list stays sorted. It remained valid because the
  // list did not change in between.
  entries.insert(at, TChildEntry(aID, number));

  // Lay the list out again: 31 in the section, then each overflow block full, the rest in the last one. This is
  // the layout that carrying each full container's largest entry into the next one gives.
  const uint32_t capacity = (f->fiBlockSizeBytes - ofFirst) / 8;
  // Example with a capacity of 508: of 540 entries, 31 go to the section, 508 to the first
  // overflow block and 1 to the second.
  std::size_t next = 0;
  const std::size_t inSection = std::min<std::size_t>(entries.size(), shMaxEntries);
  for (; next < inSection; ++next) {
    zvSetBlockField<int32_t>(sub, shEntries + 8 * uint32_t(next), entries[next].first);
    zvsePut32(sub, shEntries + 8 * uint32_t(next) + 4, entries[next].second);
  }
  sub[shCount] = static_cast<uint8_t>(inSection);
  // Keeps the overflow block filled last, so that a new block can still be linked into it on the
  // next pass.
  TzvBlockGuard previous;
  for (std::size_t c = 0; next < entries.size(); ++c) {
    TzvBlockGuard block;
    // Existing overflow blocks are refilled in chain order and keep their links. The list has
    // grown by one entry, so none of them is left empty and at most one new block is needed, at
    // the end.
    if (c < chain.size()) {
      block.Block = GetOverflowBlock(aTrans, chain[c], true, block.Method);
    } else {
      block.Block = GetNewBlock(aTrans, OwnerChildOverflow, block.Method);
      std::memset(block.Block + zvcBlockCommonHeaderSize, 0, f->fiBlockSizeBytes - zvcBlockCommonHeaderSize);
      zvSetBlockSignature(block.Block, zvcChildOverflowSignature);
      zvsePut16(block.Block, ofCapacity, static_cast<uint16_t>(capacity));
      if (c == 0)
        zvsePut32(sub, shOverflow, zvBlockThisBlock(block.Block));
      else
        zvsePut32(previous.Block, ofNext, zvBlockThisBlock(block.Block));
    }
    const std::size_t take = std::min<std::size_t>(entries.size() - next, capacity);
    for (std::size_t i = 0; i < take; ++i, ++next) {
      zvSetBlockField<int32_t>(block.Block, ofFirst + 8 * uint32_t(i), entries[next].first);
      zvsePut32(block.Block, ofFirst + 8 * uint32_t(i) + 4, entries[next].second);
    }
    zvsePut16(block.Block, ofCount, static_cast<uint16_t>(take));
    previous.Release();
    // Moves the block from one guard to the other. The inner guard has to be emptied, or it would
    // release the block at the end of the pass while previous still refers to it.
    previous.Block = block.Block;
    previous.Method = block.Method;
    block.Block = nullptr;
    block.Method.Clear();
  }
  return number;
}

// Looks a child up without changing the header, so it also works without a transaction and on a
// header held for reading. The result 0 means that the child has no header block; it cannot be
// mistaken for one, since block 0 belongs to the main table.
TzvBlockNumber Tzv2xFileHeaderAccess::FindHeaderBlockForID(TzvBaseTransaction* aTrans, int32_t aID) {
  const int32_t section = FindHeaderSection("SubHeaders", zvcSubHeadersSize);
  if (section < 0) return 0;
  std::vector<TChildEntry> entries;
  std::vector<TzvBlockNumber> chain;
  GatherChildEntries(aTrans, Header + section, entries, chain);
  const auto at = std::lower_bound(entries.begin(), entries.end(), aID,
                                   [](const TChildEntry& e, int32_t id) { return e.first < id; });
  if (at == entries.end() || at->first != aID) return 0;
  if (at->second == 0 || at->second >= zvseGet32(Header, UsedBlocks)) CorruptHeader(bfhaHeaderFile);
  return at->second;
}

void Tzv2xFileHeaderAccess::LoadHeader(TzvBaseTransaction* aTrans) {
  const int32_t id = bfhaBlockAccess->baID;
  auto* main = dynamic_cast<Tzv2xFileHeaderAccess*>(bfhaMainHeader);
  // The main table, and a table whose main header is not v2, load their header in the common way.
  if (id == 0 || main == nullptr) {
    TzvCommonFileHeaderAccess::LoadHeader(aTrans);
    return;
  }
  // May add a header block to the main file if the child has none and a transaction is given. The
  // number is recorded before the block is fetched with the child's own ID as owner, so a list
  // entry that names another table's block is refused.
  const TzvBlockNumber number = main->GetHeaderBlockForID(aTrans, id);
  bfhaBlockAccess->baHeaderBlock = number;
  Header = bfhaBlockAccess->GetBlock(aTrans, number, id, bfhaIsDirty, bfhaRelease);
}

// Returns the header in its committed state, or null if the table has none yet. The caller owns
// the result. For nested tables it calls itself up to the outermost main file, so a child counts
// as committed only if its main table does.
TzvBaseFileHeaderAccess* zvseCommittedHeaderAccess(TzvBlockAccess* aFile) {
  if (aFile->baMain != nullptr) {
    // A nested table's header is committed once the committed child list of its main file names it.
    std::unique_ptr<TzvBaseFileHeaderAccess> main(zvseCommittedHeaderAccess(aFile->baMain));
    if (main == nullptr) return nullptr;
    // Asked before the child's header is opened: without a transaction, GetHeaderBlockForID treats
    // an unknown child as corruption, while here it merely means not yet committed.
    if (auto* v2 = dynamic_cast<Tzv2xFileHeaderAccess*>(main.get()); v2 != nullptr &&
        v2->FindHeaderBlockForID(nullptr, aFile->baID) == 0)
      return nullptr;
    return aFile->HeaderAccess(nullptr, false);
  }
  std::unique_ptr<TzvBaseFileHeaderAccess> header(aFile->HeaderAccess(nullptr, false));
  // A file made by a transaction that has not committed has no committed block 0: it reads as an empty block.
  const TzvBlockSignature signature = zvBlockSignature(header->Header);
  if (signature != zvcHeaderSignatureV1 && signature != zvcHeaderSignatureV2) return nullptr;
  return header.release();
}

// Gives -1 for a section missing from a v2 header. With aCreate false the v1 call changes nothing,
// so a header held for reading is enough in both cases.
int32_t zvseFindHeaderSection(TzvBaseFileHeaderAccess& aHeader, const std::string& aName, uint8_t aSize) {
  if (auto* v2 = dynamic_cast<Tzv2xFileHeaderAccess*>(&aHeader)) return v2->FindHeaderSection(aName, aSize);
  // The fixed sections of the older format are always there; an unknown name raises as it does when registered.
  return aHeader.RegisterHeaderSection(aName, aSize, false, false);
}

void zvseRegisterFileHeaderFormats() {
  TzvBaseFileHeaderAccessFactory::Register(zvcHeaderSignatureV1, &Tzv1xFileHeaderAccessFactory::Class());
  // Either both formats are registered or neither: if the second registration raises, the first is
  // taken back before the error goes on to the caller.
  try {
    TzvBaseFileHeaderAccessFactory::Register(zvcHeaderSignatureV2, &Tzv2xFileHeaderAccessFactory::Class());
  } catch (...) {
    TzvBaseFileHeaderAccessFactory::UnRegister(&Tzv1xFileHeaderAccessFactory::Class());
    throw;
  }
}

// Undoes the registration in reverse order, with the same class objects, since Class() returns the
// one static of each format.
void zvseUnregisterFileHeaderFormats() {
  TzvBaseFileHeaderAccessFactory::UnRegister(&Tzv2xFileHeaderAccessFactory::Class());
  TzvBaseFileHeaderAccessFactory::UnRegister(&Tzv1xFileHeaderAccessFactory::Class());
}

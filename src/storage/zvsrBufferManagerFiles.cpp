// The abstract block file, the header-format registry and the bases of header formats, encryption engines,
// temporary stores and journal engines.
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "zvllConst.h"
#include "zvsdDataDictionary.h"
#include "zvsrBufferManagerPrivate.h"

// ---- block files ---------------------------------------------------------------------------------------------------

TzvBaseFile::TzvFileClass TzvBaseFile::TableFileInfoClass = nullptr;
// Alloc falls back to this class for files that hold no table, and also for table files while
// TableFileInfoClass is unset. It must be set before the first such Alloc, which asserts
// otherwise.
TzvBaseFile::TzvFileClass TzvBaseFile::DefaultFileInfoClass = nullptr;

// Hands out slots 1 to zvcCacheEpochSlots - 1 in turn and skips 0, which belongs to scratch
// blocks. With 64 slots a counter of 62 gives 1 + 62 = 63, and 63 gives 1 + 0 = 1 again, so from
// the 64th file on slots are shared.
uint8_t zvsrTakeEpochSlot() noexcept {
  static std::atomic<uint32_t> next{0};
  return static_cast<uint8_t>(1 + next.fetch_add(1, std::memory_order_relaxed) % (zvcCacheEpochSlots - 1));
}

// Keys start at 1 and 0 is never handed out, even when the counter wraps.
uint32_t zvsrTakeFileKey() noexcept {
  static std::atomic<uint32_t> next{0};
  uint32_t key = next.fetch_add(1, std::memory_order_relaxed) + 1;
  // When the counter stood at UINT32_MAX the sum wraps to 0. The loop then takes the next value,
  // so the key after 4294967295 is 1.
  while (key == 0)
    key = next.fetch_add(1, std::memory_order_relaxed) + 1;
  return key;
}

// The file owns its header factory and its encryption engine.
TzvBaseFile::~TzvBaseFile() {
  zvFreeAndNil(fiHeaderAccessFactory);
  zvFreeAndNil(fiEncryptionEngine);
}

// Answers an absolute folder that ends in a slash. An existing folder is resolved through its
// symbolic links; any other is only made absolute and tidied as text, so it need not exist. An
// empty path stands for the current directory.
TzvString zvNormaliseFolder(const TzvString& aPath) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path p(zvStringToUtf8(aPath));
  fs::path result;
  if (!aPath.empty() && fs::is_directory(p, ec)) {
    // If the links cannot be resolved, the result is emptied again and the textual way below takes
    // over instead of failing.
    result = fs::canonical(p, ec);
    if (ec) result = fs::path();
  }
  if (result.empty()) {
    result = fs::absolute(aPath.empty() ? fs::path(".") : p, ec);
    if (ec) throw EzvBaseFileException(zvrcOSError, zvFormat(u"Cannot expand the folder \"%s\"", {aPath}));
    result = result.lexically_normal();
  }
  std::string s = result.string();
  // The normalised form may already end in a slash ("/data/." becomes "/data/"), so one is added
  // only when it is missing.
  if (s.empty() || s.back() != '/') s += '/';
  return zvUtf8ToString(s);
}

namespace {

// Keeps the slash, so folder and name part join back to the full name: "/a/b.dat" gives "/a/", and
// "b.dat" gives an empty folder.
TzvString FolderOf(const TzvString& aName) {
  const std::size_t slash = aName.rfind(u'/');
  return slash == TzvString::npos ? TzvString() : aName.substr(0, slash + 1);
}

TzvString NamePartOf(const TzvString& aName) {
  const std::size_t slash = aName.rfind(u'/');
  return slash == TzvString::npos ? aName : aName.substr(slash + 1);
}

// Strips control characters as well as spaces. For text made of nothing else, b reaches e and the
// result is empty.
TzvString Trim(const TzvString& aText) {
  std::size_t b = 0, e = aText.size();
  while (b < e && aText[b] <= u' ')
    ++b;
  while (e > b && aText[e - 1] <= u' ')
    --e;
  return aText.substr(b, e - b);
}

} // namespace

// Makes the file object through the registered class and fills in its name, folder and cache. The
// caller owns the result. Without aResolveFolder the folder stays as written in aName, possibly
// empty or relative.
TzvBaseFile* TzvBaseFile::Alloc(bool aForTable, const TzvString& aName, TzvBufferManager* aBufMgr,
                                bool aResolveFolder) {
  TzvFileClass cls = aForTable && TableFileInfoClass != nullptr ? TableFileInfoClass : DefaultFileInfoClass;
  zvsrAssert(cls != nullptr, u"DefaultFileInfoClass not defined");
  // Held by a unique_ptr because resolving the folder can throw, which would otherwise leak the
  // new object.
  std::unique_ptr<TzvBaseFile> file(cls());
  file->fiName = aName;
  file->fiPath = aResolveFolder ? zvNormaliseFolder(FolderOf(aName)) : FolderOf(aName);
  file->fiBufMgr = aBufMgr;
  return file.release();
}

// An absolute name comes back trimmed and leaves the object alone. A relative one also changes the
// object: fiPath becomes the normalised folder, whose trailing slash the concatenation relies on.
// Dots inside the name itself are not resolved.
TzvString TzvBaseFile::ExpandRelativeFileName(const TzvString& aFileName) {
  const TzvString name = Trim(aFileName);
  if (!name.empty() && name[0] == u'/') return name;
  fiPath = zvNormaliseFolder(fiPath);
  return fiPath + name;
}

// The folder comes from fiPath alone; one written in fiName is cut off. Temporary files all share
// the text "(memory)", which therefore cannot tell them apart.
TzvString TzvBaseFile::FileName() const {
  if (IsTemporary()) return u"(memory)";
  TzvString path = fiPath;
  if (!path.empty() && path.back() != u'/') path += u'/';
  return path + NamePartOf(fiName);
}

// A temporary file is identified by its object's address, which is unique only among objects alive
// at the same time.
TzvString TzvBaseFile::GetFileID() {
  if (IsTemporary()) return zvFormat(u"%.16x", {static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this))});
  return FileName();
}

// Counts whole blocks only: 10000 bytes in blocks of 4096 give 2, and the partial tail is ignored.
// The range is checked before the cast, which would otherwise cut the count silently.
uint32_t TzvBaseFile::PhysicalBlockCount() {
  const int64_t count = FileSize() / PhysicalBlockSize();
  zvsrAssert(count >= 0 && count <= int64_t(UINT32_MAX), u"the block count of a file exceeds 32 bits");
  return static_cast<uint32_t>(count);
}

// Reads block 0, lets the header format take its fields from it, checks them, then makes the
// encryption engine if the header names one. A nonzero result or an exception leaves the file
// without a header factory.
TzvResult TzvBaseFile::ReadHeader(const TzvUnicodeStrings& aPasswords, bool& aIsReadOnly) {
  TzvResult result = 0;
  aIsReadOnly = false;
  zvFreeAndNil(fiHeaderAccessFactory);
  // The block size is not known yet, so the buffer has room for the largest one and also serves
  // the second read.
  const TzvPoolBuffer pooled(TzvBlockSize::zvbs64k);
  const PzvBlock buffer = pooled.Get();
  // Every block size is at least 4096 bytes, so this much can be read before the size is known.
  ReadFileExactAt(0, 4096, buffer);
  fiHeaderSignature = zvBlockSignature(buffer);
  // The empty signature tells CreateFactory to pick the format by the signature found in the
  // buffer.
  fiHeaderAccessFactory = TzvBaseFileHeaderAccessFactory::CreateFactory(TzvBlockSignature{}, buffer, this);
  try {
    // The block size code comes from the file: anything but 4 KB .. 64 KB is a corrupt header.
    if (static_cast<uint8_t>(fiBlockSize) > static_cast<uint8_t>(TzvBlockSize::zvbs64k)) {
      // Puts a valid code back before throwing, so the object is not left with a block size
      // outside the enumeration.
      fiBlockSize = TzvBlockSize::zvbs4k;
      throw EzvFileHeaderAccessException(zvrcCorruptHeader, u"The header of \"%s\" gives an invalid block size",
                                         {fiName});
    }
    // Only the first 4096 bytes are there so far; the header checksum below runs over the whole
    // physical block.
    if (fiBlockSize > TzvBlockSize::zvbs4k) ReadFileExactAt(0, PhysicalBlockSize(), buffer);
    // Every block number the engines follow is checked against the used-block count: a count beyond the blocks the
    // file holds would let a damaged header send reads, chains and the next commit's growth far past the file.
    if (const uint32_t held = PhysicalBlockCount(); fiUsedBlocks > held)
      throw EzvFileHeaderAccessException(zvrcCorruptHeader,
                                         u"The header of \"%s\" counts %d used blocks, but the file holds %d blocks",
                                         {fiName, int64_t(fiUsedBlocks), int64_t(held)});
    // Versions are stored times 10000, so 47500 is 4.75 and 48000 would be reported as 4.8000. A
    // newer file gives a result code rather than an exception, and no encryption engine is made
    // for it.
    if (fiZorvaVersion > 47500) {
      result = zvSetMessage(
          zvrcNewerTableVersion,
          u"Table \"%s\" was created with version %5.4f of Zorvane, which is newer than this server's version (%5.4f).",
          {fiName, static_cast<double>(fiZorvaVersion) / 10000, 4.75});
    } else {
      // Block numbers have 32 bits, so the limit is capped: a maximum file size of 32 TB in 4 KB
      // blocks would be 8589934592 blocks and becomes 4294967295.
      const int64_t maxBlocks = CalcMaxFileSize() / PhysicalBlockSize();
      fiMaxBlocks = static_cast<uint32_t>(std::min<int64_t>(maxBlocks, UINT32_MAX));
      zvFreeAndNil(fiEncryptionEngine);
      if (!fiEncryptionEngineName.empty()) {
        result = TzvBaseEncryptionEngine::CreateEngine(fiEncryptionEngineName, aPasswords,
                                                       fiHeaderAccessFactory->GetEncryptionEngineHeader(buffer), false,
                                                       fiForServer, fiEncryptionEngine);
        // A read-only answer is no failure here: it moves to aIsReadOnly and the result is
        // cleared, because the steps below run only on 0.
        if (result == zvrcTableReadOnly) {
          aIsReadOnly = true;
          result = 0;
        }
        // The checksum state is set up from the existing header (false) before that header is
        // verified; AddHeader passes true for a new one.
        if (result == 0 && fiEncryptionEngine != nullptr) fiHeaderAccessFactory->InitChecksum(buffer, false);
      }
      if (result == 0 && fiEncryptionEngine != nullptr)
        fiEncryptionEngine->VerifyHeaderChecksum(buffer, PhysicalBlockSize());
    }
  } catch (...) {
    zvFreeAndNil(fiHeaderAccessFactory);
    throw;
  }
  if (result != 0) zvFreeAndNil(fiHeaderAccessFactory);
  return result;
}

// Gives a new file its block 0 within aTrans and has the header format and, if one is named, a new
// encryption engine fill it. The guard gives the block back on every way out.
TzvResult TzvBaseFile::AddHeader(TzvBaseTransaction* aTrans, const TzvUnicodeStrings& aPasswords,
                                 const TzvBlockSignature& aSignature) {
  TzvResult result = 0;
  TzvBlockGuard zero;
  zero.Block = fiBufMgr->AddBlock(this, aTrans, 0, zero.Method);
  zvFreeAndNil(fiHeaderAccessFactory);
  fiHeaderSignature = aSignature;
  // The signature is passed explicitly, since a fresh block has none of its own to find the format
  // by.
  fiHeaderAccessFactory = TzvBaseFileHeaderAccessFactory::CreateFactory(aSignature, zero.Block, this);
  zvFreeAndNil(fiEncryptionEngine);
  if (!fiEncryptionEngineName.empty()) {
    result = TzvBaseEncryptionEngine::CreateEngine(fiEncryptionEngineName, aPasswords,
                                                   fiHeaderAccessFactory->GetEncryptionEngineHeader(zero.Block), true,
                                                   fiForServer, fiEncryptionEngine);
    if (result == 0 && fiEncryptionEngine != nullptr) fiHeaderAccessFactory->InitChecksum(zero.Block, true);
  }
  return result;
}

// Common walk over the physical blocks for the three public iterators. Mode 0 hands out decrypted
// blocks, mode 1 the bytes as stored, mode 2 decrypted blocks with their cookies. The block count
// is taken once at the start.
TzvBlockIteratorResult TzvBaseFile::IterateBlocksPrim(void* aCookie, int aMode, const TzvBlockIterator& aIterator,
                                                      const TzvBlockCookieIterator& aCookieIterator) {
  TzvBlockIteratorResult result = TzvBlockIteratorResult::birContinue;
  const TzvPoolBuffer pooled(fiBlockSize);
  const PzvBlock buffer = pooled.Get();
  const uint32_t count = PhysicalBlockCount();
  const uint32_t size = PhysicalBlockSize();
  std::vector<uint8_t> cookie;
  for (uint32_t n = 0; n < count; ++n) {
    // Set afresh for each block, because a failed read leaves it null.
    PzvBlock block = buffer;
    cookie.clear();
    try {
      // The offset is computed in 64 bits: block 1048576 of 4096 bytes starts at 4 GB, which no
      // longer fits 32 bits.
      if (aMode == 1)
        ReadFileExactAt(int64_t(n) * size, size, buffer);
      else
        ReadDecryptFileExactAt(int64_t(n) * size, size, buffer, cookie);
    } catch (...) {
      // An unreadable block does not end the walk. The callback gets its number with a null block,
      // so callbacks must check for that.
      block = nullptr;
    }
    if (aMode == 2) {
      if (aCookieIterator) result = aCookieIterator(aCookie, n, block, cookie);
    } else if (aIterator) {
      result = aIterator(aCookie, n, block);
    }
    if (result == TzvBlockIteratorResult::birStop) break;
  }
  return result;
}

TzvBlockIteratorResult TzvBaseFile::IterateBlocks(void* aCookie, const TzvBlockIterator& aIterator) {
  return IterateBlocksPrim(aCookie, 0, aIterator, nullptr);
}

TzvBlockIteratorResult TzvBaseFile::IterateBlocksRaw(void* aCookie, const TzvBlockIterator& aIterator) {
  return IterateBlocksPrim(aCookie, 1, aIterator, nullptr);
}

TzvBlockIteratorResult TzvBaseFile::IterateBlockCookies(void* aCookie, const TzvBlockCookieIterator& aIterator) {
  return IterateBlocksPrim(aCookie, 2, nullptr, aIterator);
}

// Called for each change of the file. The level always moves to the transaction's newest, while
// the file joins the transaction's list only the first time, as linking it twice would corrupt the
// list.
void TzvBaseFile::fiSetTrans(TzvBaseTransaction* aTrans) {
  zvsrAssert(aTrans != nullptr, u"Must have a transaction in order to modify a File.");
  zvsrAssert(fiTrans == nullptr || fiTrans == aTrans, u"a file is modified by one transaction at a time");
  fiTransLevel = aTrans->btTransLevelsTail;
  if (fiTrans == nullptr) {
    fiTrans = aTrans;
    fiAddToTrans(aTrans);
  }
}

void TzvBaseFile::fiAddToTrans(TzvBaseTransaction* aTrans) {
  zvsrAssert(aTrans != nullptr, u"Must have a transaction in order to modify a File.");
  zvsrLinkAppend(aTrans->btTransFileListHead, aTrans->btTransFileListTail, this, &TzvBaseFile::fiTransNext,
                 &TzvBaseFile::fiTransPrev);
  // Taken at the moment of joining, which fiSetTrans does once per transaction, so later changes
  // of fiUsedBlocks do not disturb it.
  fiTransUsedBlocks = fiUsedBlocks;
}

void TzvBaseFile::fiRemoveFromTrans(TzvBaseTransaction* aTrans) {
  zvsrLinkRemove(aTrans->btTransFileListHead, aTrans->btTransFileListTail, this, &TzvBaseFile::fiTransNext,
                 &TzvBaseFile::fiTransPrev);
}

// The file must leave the list while fiTrans still names its owner. Calling this on a file without
// a transaction is harmless.
void TzvBaseFile::fiClearTrans() {
  if (fiTrans != nullptr) fiRemoveFromTrans(fiTrans);
  fiTrans = nullptr;
  fiTransLevel = nullptr;
}

// Reads up to the end of the file and answers the bytes read: at offset 8192 of a file of 10000
// bytes, a request for 4096 gives 1808. From the end on it answers 0 and leaves the buffer
// untouched.
uint32_t TzvBaseFile::ReadFileAt(int64_t aOffset, uint32_t aToRead, void* aBuffer) {
  const int64_t size = FileSize();
  if (aOffset >= size) return 0;
  const auto count = static_cast<uint32_t>(std::min<int64_t>(aToRead, size - aOffset));
  ReadFileExactAt(aOffset, count, aBuffer);
  return count;
}

// Copies the first fiCheckSumSize bytes of fiChecksum into the place the header format has for
// them. Does nothing when there is no factory or the format has no such place.
void TzvBaseFile::fiUpdateTableChecksum(void* aHeader) {
  zvsrAssert(fiEncryptionEngine != nullptr && fiChecksum.size() == fiEncryptionEngine->beeChecksumSize() &&
                 fiChecksum.size() >= fiCheckSumSize,
             u"the table checksum does not fit the encryption engine");
  uint8_t* area = fiHeaderAccessFactory != nullptr ? fiHeaderAccessFactory->GetTableChecksum(aHeader) : nullptr;
  if (area != nullptr && fiCheckSumSize > 0) std::memcpy(area, fiChecksum.data(), fiCheckSumSize);
}

// Builds in aOut the bytes of a block as they go to disk; the cached image stays unchanged.
// Without an engine this is a plain copy. With one, CodeBlockEx codes every block but 0, which is
// copied and gets its checksums.
void TzvBaseFile::fiDiskImage(TzvBlockNumber aNumber, const void* aImage, std::vector<uint8_t>& aCookie, void* aOut) {
  const uint32_t size = PhysicalBlockSize();
  if (fiEncryptionEngine == nullptr || aNumber != 0) {
    if (fiEncryptionEngine == nullptr)
      std::memcpy(aOut, aImage, size);
    else
      fiEncryptionEngine->CodeBlockEx(aImage, aOut, size, aNumber, aCookie, fiChecksum);
    return;
  }
  std::memcpy(aOut, aImage, size);
  // The table checksum lies inside the header block, so it must be in place before the header
  // checksum is computed over that block.
  if (!fiChecksum.empty()) fiUpdateTableChecksum(aOut);
  fiEncryptionEngine->UpdateHeaderChecksum(aOut, size);
}

// Adds up the entry counts of the leaf containers without visiting the entries; absent containers
// are skipped at each level.
uint32_t TzvBaseFile::fiCachedBlockCount() const {
  // Leaves are the containers whose entries are block objects: the third level below fiBlocks.
  uint32_t count = 0;
  for (void* p1 : fiBlocks) {
    if (p1 == nullptr) continue;
    for (const TzvBlockSlot& p2 : static_cast<TzvBlockContainer*>(p1)->bcSlots) {
      if (p2.Container() == nullptr) continue;
      for (const TzvBlockSlot& p3 : static_cast<TzvBlockContainer*>(p2.Container())->bcSlots)
        if (p3.Container() != nullptr) count += static_cast<TzvBlockContainer*>(p3.Container())->bcCount;
    }
  }
  return count;
}

// ---- header formats ------------------------------------------------------------------------------------------------

namespace {

// Answers the pointer by reference, so that Register can create the list and UnRegister can free
// it and set it back to null. Null means that no format is registered.
TzvFastStringListIC*& HeaderRegistry() {
  static TzvFastStringListIC* registry = nullptr;
  return registry;
}

TzvString SignatureText(const TzvBlockSignature& aSignature) {
  TzvString s;
  for (uint8_t c : aSignature)
    s += static_cast<char16_t>(c);
  return s;
}

// Tells two failures apart: with no format registered at all it throws, while an unknown signature
// gives null and each caller raises its own error.
const TzvBaseFileHeaderAccessFactory::TzvClass* FindHeaderClass(const TzvBlockSignature& aSignature) {
  TzvFastStringListIC* registry = HeaderRegistry();
  if (registry == nullptr) throw EzvFileHeaderAccessException(zvrcNoHeaderAccessFactories);
  const int32_t index = registry->IndexOf(SignatureText(aSignature));
  if (index < 0) return nullptr;
  return static_cast<const TzvBaseFileHeaderAccessFactory::TzvClass*>(registry->Objects(index));
}

} // namespace

// Only the pointer is kept, so aClass must stay alive until it is unregistered. The cast is there
// because the list holds plain pointers; FindHeaderClass restores the const.
void TzvBaseFileHeaderAccessFactory::Register(const TzvBlockSignature& aSignature, const TzvClass* aClass) {
  TzvFastStringListIC*& registry = HeaderRegistry();
  if (registry == nullptr) registry = new TzvFastStringListIC(TzvDuplicates::dupError);
  registry->AddObject(SignatureText(aSignature), const_cast<TzvClass*>(aClass));
}

void TzvBaseFileHeaderAccessFactory::UnRegister(const TzvClass* aClass) {
  TzvFastStringListIC*& registry = HeaderRegistry();
  if (registry == nullptr) return;
  // Removes every signature registered for this class. Going backwards keeps the indexes still to
  // be visited valid after a deletion.
  for (int32_t i = registry->Count() - 1; i >= 0; --i)
    if (registry->Objects(i) == aClass) registry->Delete(i);
  if (registry->Count() == 0) zvFreeAndNil(registry);
}

TzvBaseFileHeaderAccessFactory* TzvBaseFileHeaderAccessFactory::CreateFactory(const TzvBlockSignature& aSignature,
                                                                              PzvBlock aHeader, TzvBaseFile* aFile) {
  // An all-zero signature means an existing header, whose own signature then selects the class.
  // Create still receives aSignature as given, so the format can tell opening from creating.
  const bool zero = aSignature == TzvBlockSignature{};
  const TzvClass* cls = FindHeaderClass(zero ? zvBlockSignature(aHeader) : aSignature);
  if (cls == nullptr)
    throw EzvFileHeaderAccessException(
        zvrcCannotOpenFile, u"\"%s\" is not a Zorvane formatted file, or its file header is corrupt", {aFile->fiName});
  return cls->Create(aSignature, aHeader, aFile);
}

// The format's check is optional; a registered format without one accepts the dictionary as it is.
void TzvBaseFileHeaderAccessFactory::CheckValid(TzvDataDictionary* aDataDictionary, bool aForBuild) {
  const TzvClass* cls = FindHeaderClass(aDataDictionary->HeaderSignature());
  if (cls == nullptr) throw EzvFileHeaderAccessException(zvrcHeaderAccessNotSupported);
  if (cls->CheckValidFormat != nullptr) cls->CheckValidFormat(aDataDictionary, aForBuild);
}

int32_t TzvBaseFileHeaderAccessFactory::GetAdditionalReservedSpace(const TzvBlockSignature& aSignature) {
  const TzvClass* cls = FindHeaderClass(aSignature);
  if (cls == nullptr) throw EzvFileHeaderAccessException(zvrcHeaderAccessNotSupported);
  return cls->AdditionalReservedSpace;
}

TzvBaseFileHeaderAccessFactory::TzvBaseFileHeaderAccessFactory(const TzvBlockSignature&, PzvBlock, TzvBaseFile* aFile)
    : bfhafFile(aFile) {}

void TzvBaseFileHeaderAccessFactory::InitChecksum(void*, bool) {}

// More lenient than ValidateBlock: with aID 0, a block that carries number 0 passes as well. Block
// 7 marked 0 is accepted here for aID 0 but refused by ValidateBlock.
void TzvBaseFileHeaderAccessFactory::VerifyID(PzvBlock aBlock, TzvBlockNumber aBlockNum, int32_t aID) {
  const TzvBlockNumber own = zvBlockThisBlock(aBlock);
  if (own == aBlockNum || (aID == 0 && own == 0)) return;
  throw EzvFileHeaderAccessException(zvrcCorruptFile,
                                     u"Block %d is identified as block %d in the block header in file \"%s\"",
                                     {aBlockNum, own, bfhafFile->FileName()});
}

void TzvBaseFileHeaderAccessFactory::ValidateBlock(PzvBlock aBlock, TzvBlockNumber aBlockNum) {
  const TzvBlockNumber own = zvBlockThisBlock(aBlock);
  if (own == aBlockNum) return;
  throw EzvFileHeaderAccessException(zvrcCorruptFile,
                                     u"Block %d is identified as block %d in the block header in file \"%s\"",
                                     {aBlockNum, own, bfhafFile->FileName()});
}

// Fetches nothing: Header is loaded by Init, which must run before the header is used.
TzvBaseFileHeaderAccess::TzvBaseFileHeaderAccess(TzvBaseTransaction*, TzvBlockAccess* aBlockAccess, bool aMarkDirty)
    : bfhaHeaderFile(aBlockAccess->baFile), bfhaIsDirty(aMarkDirty), bfhaBlockAccess(aBlockAccess) {}

// When the block access has a main access, a header access of the same kind is made for that too;
// it is owned here and freed by the destructor.
void TzvBaseFileHeaderAccess::Init(TzvBaseTransaction* aTrans) {
  if (bfhaBlockAccess->baMain != nullptr) bfhaMainHeader = CreateSame(aTrans, bfhaBlockAccess->baMain, bfhaIsDirty);
  LoadHeader(aTrans);
}

TzvBaseFileHeaderAccess::~TzvBaseFileHeaderAccess() {
  if (Header != nullptr && bfhaRelease) bfhaRelease(Header);
  zvFreeAndNil(bfhaMainHeader);
}

void TzvBaseFileHeaderAccess::LoadHeader(TzvBaseTransaction* aTrans) {
  Header = bfhaBlockAccess->GetBlock(aTrans, bfhaBlockAccess->baHeaderBlock, bfhaBlockAccess->baID, bfhaIsDirty,
                                     bfhaRelease);
}

// Gives back the image held for reading and fetches the block again for writing. The new image may
// lie at another address, so pointers taken from Header earlier must not be used afterwards.
// Further calls do nothing.
void TzvBaseFileHeaderAccess::MarkDirty(TzvBaseTransaction* aTrans) {
  if (bfhaIsDirty) return;
  if (Header != nullptr && bfhaRelease) bfhaRelease(Header);
  // Cleared before the reload, so that if the fetch throws, the destructor does not release the
  // old image a second time.
  bfhaRelease.Clear();
  // Must be set before LoadHeader, which passes it on as the request for a writable block.
  bfhaIsDirty = true;
  LoadHeader(aTrans);
}

void TzvBaseFileHeaderAccess::ChangePassword(const TzvString&) {
  throw EzvFileHeaderAccessException(zvrcCapabilityNotSupported, u"%s not supported by %s",
                                     {TzvString(u"ChangePassword"), TzvString(u"TzvBaseFileHeaderAccess")});
}

// ---- temporary storage ---------------------------------------------------------------------------------------------

namespace {

// Null until a class is registered. A later registration replaces the earlier one, and readers
// need no lock.
std::atomic<const TzvTempStorageClass*> gTempStorageClass{nullptr};

// Marked noreturn so that WriteBlock, which has a result type, needs no return statement.
[[noreturn]] void NullStoreRefuses(const char16_t* aOperation) {
  throw EzvServerException(zvrcCapabilityNotSupported, u"%s is not supported by %s",
                           {TzvString(aOperation), TzvString(u"TzvNullTempStorage")});
}

} // namespace

void zvRegisterTempStorageClass(const TzvTempStorageClass* aClass) noexcept {
  gTempStorageClass.store(aClass);
}

const TzvTempStorageClass* zvTempStorageClass() noexcept {
  return gTempStorageClass.load();
}

void TzvBaseTempStorage::GetStatsCaptions(TzvStringList& aList) {
  aList.Add(u"Temporary Storage Total Size");
  aList.Add(u"Temporary Storage Used Size");
}

// The values match GetStatsCaptions by position, so both lists must keep the same order. Sizes are
// rounded down: 2047 bytes show as 1 kbyte.
void TzvBaseTempStorage::GetStatsValues(TzvStringList& aList) {
  aList.Add(zvIntToStr(GetSize() / 1024) + u" kbyte");
  aList.Add(zvIntToStr(GetInUse() / 1024) + u" kbyte");
}

// Needs no figures from a store, but adds as many entries as GetStatsValues so that the captions
// still fit.
void TzvBaseTempStorage::GetStatsValuesStatic(TzvStringList& aList) {
  aList.Add(u"0 kbyte");
  aList.Add(u"0 kbyte");
}

void TzvNullTempStorage::ReadBlock(TzvBlockTmpNum, TzvBlockSizeAll, PzvBlock) {
  NullStoreRefuses(u"ReadBlock");
}
void TzvNullTempStorage::PeekBlock(TzvBlockTmpNum, TzvBlockSizeAll, PzvBlock) {
  NullStoreRefuses(u"PeekBlock");
}
void TzvNullTempStorage::ReleaseBlock(TzvBlockTmpNum, TzvBlockSizeAll) {
  NullStoreRefuses(u"ReleaseBlock");
}
TzvBlockTmpNum TzvNullTempStorage::WriteBlock(PzvBlock, TzvBlockSizeAll) {
  NullStoreRefuses(u"WriteBlock");
}

// ---- journal engines -----------------------------------------------------------------------------------------------

void TzvBaseJournalEngine::Check(const TzvString&, const TzvString&) {
  zvsrAssertionFailed(u"every journal engine class provides its own Check");
}

namespace {

// A local static is made at its first use, so checks can be registered while other units' globals
// are still being initialised.
std::mutex& JournalChecksLock() {
  static std::mutex lock;
  return lock;
}
// To be used only while JournalChecksLock is held, as the three functions below do.
std::map<TzvClassRef, TzvJournalCheckProc>& JournalChecks() {
  static std::map<TzvClassRef, TzvJournalCheckProc> checks;
  return checks;
}

} // namespace

void zvRegisterJournalCheck(TzvClassRef aJournalClass, TzvJournalCheckProc aCheck) {
  std::lock_guard<std::mutex> guard(JournalChecksLock());
  // Registering a class again replaces its earlier check.
  JournalChecks()[aJournalClass] = aCheck;
}

void zvUnregisterJournalCheck(TzvClassRef aJournalClass) {
  std::lock_guard<std::mutex> guard(JournalChecksLock());
  JournalChecks().erase(aJournalClass);
}

// Looks for the class itself first and then for its ancestors, so the nearest registered check
// wins: a class without one uses its parent's. Null means that none is registered along the whole
// line.
TzvJournalCheckProc zvFindJournalCheck(TzvClassRef aJournalClass) {
  std::lock_guard<std::mutex> guard(JournalChecksLock());
  for (TzvClassRef c = aJournalClass; c != nullptr; c = c->Parent()) {
    auto it = JournalChecks().find(c);
    if (it != JournalChecks().end()) return it->second;
  }
  return nullptr;
}

// Answers the atomic itself, so callers both read and set the default through it; it is null until
// someone sets it.
std::atomic<TzvClassRef>& zvDefaultJournalEngineClass() noexcept {
  static std::atomic<TzvClassRef> journalClass{nullptr};
  return journalClass;
}

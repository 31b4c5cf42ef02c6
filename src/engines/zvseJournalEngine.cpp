#include "zvseJournalEngine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>

#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllPlatformInterface.h"
#include "zvllStringList.h"
#include "zvplFile.h"
#include "zvseAllEngines.h"
#include "zvseFileHeader.h"

namespace {

TzvBaseJournalEngine* NewGeneral(const TzvString& aName) {
  return new Tzv1xJournalEngine(aName);
}
TzvBaseJournalEngine* NewCommit(const TzvString& aName) {
  return new Tzv1xCommitJournalEngine(aName);
}
TzvBaseJournalEngine* NewRollback(const TzvString& aName) {
  return new Tzv1xRollbackJournalEngine(aName);
}

} // namespace

ZV_DEFINE_CLASSINFO(Tzv1xJournalEngine, TzvJournalEngineClassInfo,
                    (u"Tzv1xJournalEngine", &TzvBaseJournalEngine::zvClassInfo, &NewGeneral));
ZV_DEFINE_CLASSINFO(Tzv1xCommitJournalEngine, TzvJournalEngineClassInfo,
                    (u"Tzv1xCommitJournalEngine", &Tzv1xJournalEngine::zvClassInfo, &NewCommit));
ZV_DEFINE_CLASSINFO(Tzv1xRollbackJournalEngine, TzvJournalEngineClassInfo,
                    (u"Tzv1xRollbackJournalEngine", &Tzv1xJournalEngine::zvClassInfo, &NewRollback));

namespace {

constexpr uint8_t kHeaderSignature[4] = {'Z', 'V', 'J', 'H'};
constexpr uint8_t kEntrySignature[4] = {'Z', 'V', 'J', 'R'};
constexpr uint8_t kSealSignature[4] = {'Z', 'V', 'J', 'S'};
constexpr uint8_t kReusableSignature[4] = {'Z', 'V', 'J', 'U'};
// The part of the seal its CRC covers: signature, entry count and the seal's offset (and in the reusable form the
// use number).
constexpr uint32_t kSealCovered = 16;
constexpr uint32_t kReusableSealCovered = 24;
// Fields of the reusable header.
constexpr uint32_t kUseAt = 12;
constexpr uint32_t kSealAtField = 20;
constexpr char kJournalSuffix[] = ".n$2";
// The largest block size code a journal entry may carry (64 KB); larger blocks never live in table files.
constexpr uint8_t kMaxSizeCode = 4;
// Where a table file's header keeps the LSN of its last commit.
constexpr uint32_t kHeaderLSNAt = 8;

[[noreturn]] void RaiseOS(TzvResult aCode, const char16_t* aWhat, const std::string& aPath, int aError) {
  throw Ezv1xJournalEngineException(aCode, u"%s \"%s\": %s",
                                    {TzvString(aWhat), zvUtf8ToString(aPath), zvUtf8ToString(zvplErrorText(aError))});
}

[[noreturn]] void RaiseShort(const std::string& aPath, int32_t aBytes) {
  throw Ezv1xJournalEngineException(zvrcReadFailure,
                                    u"INTERNAL: Could not read exact number of bytes from file [%s, %d bytes]",
                                    {zvUtf8ToString(aPath), aBytes});
}

[[noreturn]] void RaiseBadEntry(const std::string& aJournal, int64_t aOffset, const char16_t* aWhy) {
  throw Ezv1xJournalEngineException(
      zvrcCannotOpenFile, u"The journal \"%s\" cannot be replayed: the entry at offset %d %s. Nothing was written.",
      {zvUtf8ToString(aJournal), aOffset, TzvString(aWhy)});
}

[[noreturn]] void RaiseNotJournal(const std::string& aPath) {
  throw Ezv1xJournalEngineException(zvrcCannotOpenFile,
                                    u"\"%s\" is not a Zorvane formatted file, or its file header is corrupt",
                                    {zvUtf8ToString(aPath)});
}

void JournalAssert(bool aCondition, const char16_t* aText) {
  if (!aCondition) throw EAssertionFailed(TzvString(aText));
}

void FillReusableHeader(uint8_t (&aHeader)[zvcReusableJournalHeaderSize], uint32_t aFlag, uint32_t aKind,
                        uint64_t aUse, int64_t aSealAt) {
  std::memset(aHeader, 0, sizeof aHeader);
  std::memcpy(aHeader, kReusableSignature, 4);
  zvWriteUInt32LE(aHeader + 4, aFlag);
  zvWriteUInt32LE(aHeader + 8, aKind);
  zvWriteUInt64LE(aHeader + kUseAt, aUse);
  zvWriteInt64LE(aHeader + kSealAtField, aSealAt);
}

// Whether a header's flag is of the sealed form: the earlier form writes 0xFFFFFFFF over 0 after a sync of the
// entries, so a cut of that write leaves bytes of 0x00 and 0xFF only; any other byte comes from the sealed flag,
// whose write (before the journal's one sync) may have been cut too.
bool SealedForm(uint32_t aFlag) {
  for (int shift = 0; shift < 32; shift += 8) {
    const uint32_t byte = (aFlag >> shift) & 0xFFu;
    if (byte != 0 && byte != 0xFF) return true;
  }
  return false;
}

// The seal's CRC-32: the entries' CRC continued over the sealed header and the covered part of the seal (of the
// earlier form by default).
uint32_t SealCrc(uint32_t aEntriesCrc, const uint8_t* aSealedHeader, const uint8_t* aSeal,
                 uint32_t aHeaderSize = zvcJournalHeaderSize, uint32_t aCovered = kSealCovered) {
  uLong crc = ::crc32(aEntriesCrc, aSealedHeader, aHeaderSize);
  crc = ::crc32(crc, aSeal, aCovered);
  return static_cast<uint32_t>(crc);
}

// "<n>.n$2": the names the server gives its journals.
bool IsJournalName(const std::string& aName) {
  const std::size_t digits = aName.size() - (sizeof kJournalSuffix - 1);
  return aName.size() > sizeof kJournalSuffix - 1 &&
         std::all_of(aName.begin(), aName.begin() + std::ptrdiff_t(digits), [](char c) { return c >= '0' && c <= '9'; });
}

std::string FolderOf(const std::string& aPath) {
  const std::size_t slash = aPath.rfind('/');
  return slash == std::string::npos ? std::string("./") : aPath.substr(0, slash + 1);
}

std::string RealFolder(const std::string& aFolder) {
  char resolved[PATH_MAX];
  if (::realpath(aFolder.c_str(), resolved) == nullptr) return std::string();
  std::string result(resolved);
  if (result.empty() || result.back() != '/') result += '/';
  return result;
}

void CloseQuietly(int& aFd) noexcept {
  if (aFd < 0) return;
  int error = 0;
  zvplFileClose(aFd, error);
  aFd = -1;
}

// Closes a descriptor when it goes out of scope.
struct TFdGuard {
  int Fd = -1;
  ~TFdGuard() { CloseQuietly(Fd); }
};

// The raiser's text of an exception, for the journal hook.
TzvString TextOf(const Exception& aError) {
  const auto* base = dynamic_cast<const EzvBaseException*>(&aError);
  return base != nullptr && !base->ErrorString().empty() ? base->ErrorString() : aError.Message();
}

void Notify(TzvJournalState aState, const TzvString& aAlias, const TzvString& aPath, const TzvString& aText,
            const std::string& aJournal, bool* aAnswer = nullptr) {
  if (zvPlatformJournal == nullptr) return;
  TzvStringList texts;
  texts.Add(aAlias);
  texts.Add(aPath);
  texts.Add(aText);
  texts.Add(zvUtf8ToString(aJournal));
  const bool answer = zvPlatformJournal(aState, texts);
  if (aAnswer != nullptr) *aAnswer = answer;
}

// One entry's header as read from a journal.
struct TEntry {
  TzvBlockNumber Block = 0;
  uint8_t SizeCode = 0;
  uint8_t Kind = 0;
  std::string Name;
  uint32_t ImageSize() const { return static_cast<uint32_t>(zvBlockSizeBytes[SizeCode]); }
};

// Reads and checks the entry header at aOffset; false at the end of the journal.
bool ReadEntry(int aFd, const std::string& aJournal, const std::string& aRealFolder, int64_t aOffset, uint8_t* aHeader,
               TEntry& aEntry) {
  int error = 0;
  const int64_t n = zvplFileReadAt(aFd, aOffset, aHeader, zvcJournalEntryHeaderSize, error);
  if (n < 0) RaiseOS(zvrcReadFailure, u"Could not read the journal", aJournal, error);
  if (n == 0) return false;
  if (n < int64_t(zvcJournalEntryHeaderSize)) RaiseShort(aJournal, int32_t(zvcJournalEntryHeaderSize));
  if (std::memcmp(aHeader, kEntrySignature, 4) != 0) RaiseBadEntry(aJournal, aOffset, u"has no entry signature");
  aEntry.Block = zvReadUInt32LE(aHeader + 4);
  aEntry.SizeCode = aHeader[8];
  aEntry.Kind = aHeader[9];
  if (aEntry.SizeCode > kMaxSizeCode) RaiseBadEntry(aJournal, aOffset, u"has an unknown block size code");
  if (aEntry.Kind != zvcJournalBeforeImage && aEntry.Kind != zvcJournalAfterImage)
    RaiseBadEntry(aJournal, aOffset, u"has an unknown image kind");
  if (aHeader[10] != 0 || aHeader[11] != 0) RaiseBadEntry(aJournal, aOffset, u"has unknown flags");
  const uint8_t length = aHeader[12];
  aEntry.Name.assign(reinterpret_cast<const char*>(aHeader + 13), length);
  // The name must be a file directly in the checked folder: a journal never writes anywhere else.
  const std::size_t slash = aEntry.Name.rfind('/');
  const std::string base = slash == std::string::npos ? std::string() : aEntry.Name.substr(slash + 1);
  if (length == 0 || slash == std::string::npos || base.empty() || aEntry.Name.find('\0') != std::string::npos)
    RaiseBadEntry(aJournal, aOffset, u"names no table file");
  // No step through "." or "..", even one that leads back: the commit never writes such a name.
  for (std::size_t at = 0; at <= aEntry.Name.size();) {
    std::size_t end = aEntry.Name.find('/', at);
    if (end == std::string::npos) end = aEntry.Name.size();
    const std::string_view part(aEntry.Name.data() + at, end - at);
    if (part == "." || part == "..") RaiseBadEntry(aJournal, aOffset, u"names a path through \".\" or \"..\"");
    at = end + 1;
  }
  if (aRealFolder.empty() || RealFolder(aEntry.Name.substr(0, slash + 1)) != aRealFolder)
    RaiseBadEntry(aJournal, aOffset, u"names a file outside the folder");
  struct stat st;
  if (::lstat(aEntry.Name.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    RaiseBadEntry(aJournal, aOffset, u"names a file that is missing, a link or not a regular file");
  return true;
}

// The CRC-32 of the bytes [aFrom, aTo) of a journal.
uint32_t FileCrc(int aFd, const std::string& aJournal, int64_t aFrom, int64_t aTo) {
  int error = 0;
  uLong crc = ::crc32(0L, Z_NULL, 0);
  std::vector<uint8_t> chunk(64 * 1024);
  for (int64_t offset = aFrom; offset < aTo;) {
    const auto count = static_cast<uint32_t>(std::min<int64_t>(int64_t(chunk.size()), aTo - offset));
    if (zvplFileReadAt(aFd, offset, chunk.data(), count, error) != int64_t(count))
      RaiseOS(zvrcReadFailure, u"Could not read the journal", aJournal, error != 0 ? error : EIO);
    crc = ::crc32(crc, chunk.data(), count);
    offset += count;
  }
  return static_cast<uint32_t>(crc);
}

// The offset of a sealed journal's seal when the seal checks out (its signature, its offset at the end of the file
// and its CRC over the header, the entries and itself); -1 when it does not.
int64_t SealedEnd(int aFd, const std::string& aJournal) {
  int error = 0;
  const int64_t size = zvplFileSize(aFd, error);
  if (size < 0) RaiseOS(zvrcReadFailure, u"Could not read the journal", aJournal, error);
  if (size < int64_t(zvcJournalHeaderSize + zvcJournalSealSize)) return -1;
  const int64_t at = size - zvcJournalSealSize;
  uint8_t header[zvcJournalHeaderSize];
  uint8_t seal[zvcJournalSealSize];
  if (zvplFileReadAt(aFd, 0, header, sizeof header, error) != int64_t(sizeof header) ||
      zvplFileReadAt(aFd, at, seal, sizeof seal, error) != int64_t(sizeof seal))
    RaiseOS(zvrcReadFailure, u"Could not read the journal", aJournal, error != 0 ? error : EIO);
  if (std::memcmp(seal, kSealSignature, 4) != 0 || zvReadInt64LE(seal + 8) != at ||
      zvReadUInt32LE(header + 4) != zvcJournalSealed)
    return -1;
  const uint32_t crc = FileCrc(aFd, aJournal, zvcJournalHeaderSize, at);
  return SealCrc(crc, header, seal) == zvReadUInt32LE(seal + kSealCovered) ? at : -1;
}

// Whether aFd holds a journal of the reusable form (its signature; the rest of the header may be cut).
bool IsReusable(int aFd) {
  int error = 0;
  uint8_t signature[4];
  return zvplFileReadAt(aFd, 0, signature, sizeof signature, error) == int64_t(sizeof signature) &&
         std::memcmp(signature, kReusableSignature, 4) == 0;
}

// The offset of a reusable journal's seal when the journal is live: its header whole with the sealed flag, and a
// seal at the header's offset with the header's use number, its own offset and a CRC over the entries, the header
// and itself that checks out; -1 otherwise (retired, never completed, or a rewrite a power cut tore).
int64_t ReusableSealAt(int aFd, const std::string& aJournal) {
  int error = 0;
  uint8_t header[zvcReusableJournalHeaderSize];
  if (zvplFileReadAt(aFd, 0, header, sizeof header, error) != int64_t(sizeof header)) return -1;
  const int64_t at = zvReadInt64LE(header + kSealAtField);
  const int64_t size = zvplFileSize(aFd, error);
  if (size < 0) RaiseOS(zvrcReadFailure, u"Could not read the journal", aJournal, error);
  if (zvReadUInt32LE(header + 4) != zvcJournalSealed || at < int64_t(zvcReusableJournalHeaderSize) ||
      at > size - int64_t(zvcReusableSealSize))
    return -1;
  uint8_t seal[zvcReusableSealSize];
  if (zvplFileReadAt(aFd, at, seal, sizeof seal, error) != int64_t(sizeof seal))
    RaiseOS(zvrcReadFailure, u"Could not read the journal", aJournal, error != 0 ? error : EIO);
  if (std::memcmp(seal, kSealSignature, 4) != 0 || zvReadInt64LE(seal + 8) != at ||
      zvReadUInt64LE(seal + 16) != zvReadUInt64LE(header + kUseAt))
    return -1;
  const uint32_t crc = FileCrc(aFd, aJournal, zvcReusableJournalHeaderSize, at);
  return SealCrc(crc, header, seal, zvcReusableJournalHeaderSize, kReusableSealCovered) ==
                 zvReadUInt32LE(seal + kReusableSealCovered)
             ? at
             : -1;
}

int64_t EntriesEnd(int aFd, const std::string& aJournal);

// Where a complete journal's entries lie.
struct TSpan {
  int64_t Start;
  int64_t End;
};

// Where a complete journal's entries begin and end: after its header, up to its seal when it has one, else up to
// the end of the file. A sealed journal whose seal does not check out is refused.
TSpan EntriesSpan(int aFd, const std::string& aJournal) {
  if (IsReusable(aFd)) {
    const int64_t end = ReusableSealAt(aFd, aJournal);
    if (end < 0) RaiseBadEntry(aJournal, 0, u"is not sealed, or its seal does not match its entries");
    return {zvcReusableJournalHeaderSize, end};
  }
  return {zvcJournalHeaderSize, EntriesEnd(aFd, aJournal)};
}

// Where a complete journal of the earlier form ends: at its seal when it has one, else at the end of the file.
int64_t EntriesEnd(int aFd, const std::string& aJournal) {
  int error = 0;
  uint8_t header[zvcJournalHeaderSize];
  if (zvplFileReadAt(aFd, 0, header, sizeof header, error) != int64_t(sizeof header))
    RaiseShort(aJournal, int32_t(zvcJournalHeaderSize));
  if (SealedForm(zvReadUInt32LE(header + 4))) {
    const int64_t end = SealedEnd(aFd, aJournal);
    if (end < 0) RaiseBadEntry(aJournal, 0, u"is sealed, but its seal does not match its entries");
    return end;
  }
  const int64_t size = zvplFileSize(aFd, error);
  if (size < 0) RaiseOS(zvrcReadFailure, u"Could not read the journal", aJournal, error);
  return size;
}

// Walks every entry of the journal in aSpan; aVisit(entry, offset of its image) for each. Answers the entry count.
template <class F>
int32_t WalkJournal(int aFd, const std::string& aJournal, const std::string& aFolder, TSpan aSpan, F&& aVisit) {
  const std::string realFolder = RealFolder(aFolder);
  uint8_t header[zvcJournalEntryHeaderSize];
  int64_t offset = aSpan.Start;
  int32_t count = 0;
  TEntry entry;
  while (offset < aSpan.End && ReadEntry(aFd, aJournal, realFolder, offset, header, entry)) {
    const uint32_t imageSize = entry.ImageSize();
    if (offset + int64_t(zvcJournalEntryHeaderSize) + imageSize > aSpan.End) RaiseShort(aJournal, int32_t(imageSize));
    aVisit(entry, offset + zvcJournalEntryHeaderSize);
    offset += zvcJournalEntryHeaderSize + imageSize;
    ++count;
  }
  return count;
}

} // namespace

// ---- writing -------------------------------------------------------------------------------------------------------

namespace {

// Whether the open file aFd has lost its last name (or cannot be asked). Only the link count is asked for: a query
// of the times (fstat asks for all) makes the kernel give the file's next write a fine-grained modification time,
// and every sync after it then writes the journal's inode too.
bool Unlinked(int aFd) noexcept {
  struct statx sx;
  if (::statx(aFd, "", AT_EMPTY_PATH, STATX_NLINK, &sx) == 0 && (sx.stx_mask & STATX_NLINK) != 0)
    return sx.stx_nlink == 0;
  struct stat st;
  return ::fstat(aFd, &st) != 0 || st.st_nlink == 0;
}

} // namespace

Tzv1xJournalEngine::~Tzv1xJournalEngine() {
  const bool inUse = jeInUse;
  const bool open = jeJournalFile >= 0;
  int error = 0;
  // A retirement not synced yet is made durable first: a removal without a folder sync could bring the name back
  // after a power cut, with the live content under it. Should that sync fail, the file stays (dead by its content
  // once the disk holds its retirement; the next open removes it).
  const bool settled = !(open && RetirementDurable(this)) || zvplFileSync(jeJournalFile, error);
  CloseQuietly(jeJournalFile);
  if (jePath.empty() || !open) return;
  // Retired: its content already says it is dead, so no folder sync is needed for its removal.
  if (!inUse) {
    if (settled) zvplFileUnlink(jePath, false, error);
    return;
  }
  // The commit did not reach its table files: the journal goes, durably, so that it is never replayed over later
  // commits of the same blocks. A kept one stays for the repair.
  if (!bjeKeepFile) zvplFileUnlink(jePath, true, error);
}

void Tzv1xJournalEngine::WriteJournalHeader(uint32_t aFlag, uint64_t aUse, int64_t aSealAt) {
  uint8_t header[zvcReusableJournalHeaderSize];
  FillReusableHeader(header, aFlag, WrittenKind(), aUse, aSealAt);
  int error = 0;
  if (zvplFileWriteAt(jeJournalFile, 0, header, sizeof header, error) != int64_t(sizeof header))
    RaiseOS(zvrcWriteFailure, u"Could not write the journal", jePath, error != 0 ? error : EIO);
}

void Tzv1xJournalEngine::CreateJournalFile() {
  jePath = zvStringToUtf8(bjeFileName);
  int error = 0;
  jeJournalFile = zvplFileCreateNew(jePath, error);
  if (jeJournalFile < 0) {
    const std::string path = jePath;
    jePath.clear(); // not ours: never removed
    RaiseOS(zvrcWriteFailure, u"Could not create the journal", path, error);
  }
  jeUse = 1;
  jeNameDurable = false;
  jeInUse = true;
  WriteJournalHeader(zvcJournalFree, jeUse, 0);
}

void Tzv1xJournalEngine::PrepareJournal() {
  JournalAssert(!jeInUse, u"a journal is prepared twice");
  if (jeJournalFile >= 0) {
    // A file kept from an earlier commit: still the journal's name only while it has a link (the file is locked
    // against every other open, so only a removal by hand takes it away). Else a new file is made under the name;
    // should another file have taken the name meanwhile, the exclusive create refuses the commit.
    if (Unlinked(jeJournalFile)) {
      RetirementDurable(this); // the file is gone: nothing of it can replay
      CloseQuietly(jeJournalFile);
    }
  }
  if (jeJournalFile < 0) {
    CreateJournalFile();
  } else {
    // Written over the entries of the earlier use; its retired header (the flag free, this use's number) is durable.
    jeInUse = true;
  }
  jeEnd = zvcReusableJournalHeaderSize;
  jeEntries = 0;
  jeEntriesCrc = static_cast<uint32_t>(::crc32(0L, Z_NULL, 0));
  jeRecorded.clear();
  jeRecordedLog.clear();
  jeEntryLog.clear();
  jeEntryOf.clear();
  jeUseRewritten = false;
}

void Tzv1xJournalEngine::Rewind(const TMark& aMark) noexcept {
  jeEnd = aMark.End;
  jeEntries = aMark.Entries;
  jeEntriesCrc = aMark.Crc;
  while (jeRecordedLog.size() > aMark.Recorded) {
    jeRecorded.erase(jeRecordedLog.back());
    jeRecordedLog.pop_back();
  }
  if (jeEntryLog.size() > aMark.Entries) {
    jeEntryLog.resize(aMark.Entries);
    std::erase_if(jeEntryOf, [n = aMark.Entries](const auto& aEntry) { return aEntry.second >= n; });
  }
}

void Tzv1xJournalEngine::FillEntry(const TzvJournalBlock& aBlock, TzvReadOnlyBlock* aImage, TzvBaseTransaction* aTrans,
                                   bool aBeforeImage) {
  TzvBaseFile* file = aBlock.File;
  const std::string name = zvStringToUtf8(file->FileName());
  // A cut name could be another file's: such a commit is refused before anything is written.
  if (name.size() > zvcJournalNameMax)
    throw Ezv1xJournalEngineException(zvrcWriteFailure,
                                      u"The table file name \"%s\" is too long for the journal. No commit took place.",
                                      {file->FileName()});
  const uint32_t size = file->PhysicalBlockSize();
  jeEntry.assign(zvcJournalEntryHeaderSize + size, 0);
  uint8_t* header = jeEntry.data();
  std::memcpy(header, kEntrySignature, 4);
  zvWriteUInt32LE(header + 4, aBlock.Number);
  header[8] = static_cast<uint8_t>(file->fiBlockSize);
  header[9] = aBeforeImage ? zvcJournalBeforeImage : zvcJournalAfterImage;
  header[12] = static_cast<uint8_t>(name.size());
  std::memcpy(header + 13, name.data(), name.size());
  DiskImage(aImage, aTrans, aBeforeImage, header + zvcJournalEntryHeaderSize, jeImage);
}

void Tzv1xJournalEngine::WriteJournalEntry(TzvReadOnlyBlock* aBlock, TzvBaseTransaction* aTrans, bool aBeforeImage) {
  const TzvJournalBlock block = DescribeBlock(aBlock);
  // A block the commit creates has no image before it.
  if (aBeforeImage && block.Created) return;
  FillEntry(block, aBlock, aTrans, aBeforeImage);
  int error = 0;
  if (zvplFileWriteAt(jeJournalFile, jeEnd, jeEntry.data(), uint32_t(jeEntry.size()), error) != int64_t(jeEntry.size()))
    RaiseOS(zvrcWriteFailure, u"Could not write the journal", jePath, error != 0 ? error : EIO);
  jeEnd += int64_t(jeEntry.size());
  jeEntriesCrc = static_cast<uint32_t>(::crc32(jeEntriesCrc, jeEntry.data(), static_cast<uInt>(jeEntry.size())));
  ++jeEntries;
}

void Tzv1xJournalEngine::AddBlock(TzvBaseTransaction* aTrans, TzvReadOnlyBlock* aBlock) {
  JournalAssert(jeJournalFile >= 0, u"a block is added to a journal that is not open");
  // A discarded block is not written back: the journal has nothing to repeat, and for one commit nothing to
  // restore (the restored header counts it free again). In a group a later commit may reuse the block as a new one
  // (no image before it), so its image before the group is recorded when the journal serves groups.
  const TzvJournalBlock block = DescribeBlock(aBlock);
  const uint32_t kind = WrittenKind();
  const bool before = kind == 0 || kind == 2; // kinds 1 and 3 hold only the images the commit leaves
  if (!block.WrittenBack) {
    if (!jeFreedBlocks || !before) return;
    const std::pair<const TzvBaseFile*, TzvBlockNumber> key{block.File, block.Number};
    if (jeRecorded.count(key) != 0) return;
    WriteJournalEntry(aBlock, aTrans, true);
    jeRecorded.insert(key);
    jeRecordedLog.push_back(key);
    return;
  }
  // A block already in this use (an earlier commit of the group changed or created it) keeps its first image before:
  // replayed, the group goes back as a whole. Recorded only once its entry is written, so a failed write never hides
  // a block's image from a later commit of the group.
  const std::pair<const TzvBaseFile*, TzvBlockNumber> key{block.File, block.Number};
  const bool first = jeRecorded.count(key) == 0;
  if (before && first) WriteJournalEntry(aBlock, aTrans, true);
  if (first) {
    jeRecorded.insert(key);
    jeRecordedLog.push_back(key);
  }
  if (kind == zvcJournalRollForward)
    WriteRollForwardEntry(aBlock, aTrans, key);
  else if (kind != 2)
    WriteJournalEntry(aBlock, aTrans, false);
}

void Tzv1xJournalEngine::WriteRollForwardEntry(TzvReadOnlyBlock* aBlock, TzvBaseTransaction* aTrans,
                                               const std::pair<const TzvBaseFile*, TzvBlockNumber>& aKey) {
  const auto known = jeEntryOf.find(aKey);
  if (known == jeEntryOf.end()) {
    const int64_t at = jeEnd;
    WriteJournalEntry(aBlock, aTrans, false);
    const auto size = static_cast<uint32_t>(jeEntry.size());
    jeEntryLog.push_back({at, size, static_cast<uint32_t>(::crc32(0L, jeEntry.data(), static_cast<uInt>(size)))});
    jeEntryOf.emplace(aKey, static_cast<uint32_t>(jeEntryLog.size() - 1));
    return;
  }
  // The same block of the same file: the same name and size, so the entry fits its place exactly.
  FillEntry(DescribeBlock(aBlock), aBlock, aTrans, false);
  TEntryAt& entry = jeEntryLog[known->second];
  JournalAssert(entry.Size == jeEntry.size(), u"a block's journal entry changed its size");
  // Counted before the write: a write that fails may have torn the earlier image, which no rewind brings back.
  ++jeRewritten;
  jeUseRewritten = true;
  int error = 0;
  if (zvplFileWriteAt(jeJournalFile, entry.Offset, jeEntry.data(), entry.Size, error) != int64_t(entry.Size))
    RaiseOS(zvrcWriteFailure, u"Could not write the journal", jePath, error != 0 ? error : EIO);
  entry.Crc = static_cast<uint32_t>(::crc32(0L, jeEntry.data(), static_cast<uInt>(entry.Size)));
}

namespace {

// The table file's name and the block number an entry's header names.
std::pair<std::string, TzvBlockNumber> EntryKey(const uint8_t* aHeader) {
  return {std::string(reinterpret_cast<const char*>(aHeader + 13), aHeader[12]), zvReadUInt32LE(aHeader + 4)};
}

} // namespace

void Tzv1xJournalEngine::Carry(const Tzv1xJournalEngine* aOlder, uint64_t aOrigin, uint64_t aLiveFrom) {
  JournalAssert(jeJournalFile >= 0 && jeInUse && WrittenKind() == zvcJournalRollForward,
                u"entries are carried into a journal that does not roll forward");
  jeCarried = 0;
  for (TEntryAt& e : jeEntryLog)
    if (e.Origin == 0) e.Origin = aOrigin;
  if (aOlder == nullptr || aOlder->jeJournalFile < 0 || aOlder == this) return;
  // The blocks this use holds, by name: file objects of the older use may be gone (their address reused).
  std::set<std::pair<std::string, TzvBlockNumber>> held;
  std::vector<uint8_t> header(zvcJournalEntryHeaderSize);
  const auto readAt = [](int aFd, const std::string& aPath, int64_t aOffset, uint8_t* aOut, uint32_t aCount) {
    int error = 0;
    const int64_t n = zvplFileReadAt(aFd, aOffset, aOut, aCount, error);
    if (n < 0) RaiseOS(zvrcReadFailure, u"Could not read the journal", aPath, error);
    if (n != int64_t(aCount)) RaiseShort(aPath, int32_t(aCount));
  };
  for (const TEntryAt& e : jeEntryLog) {
    readAt(jeJournalFile, jePath, e.Offset, header.data(), zvcJournalEntryHeaderSize);
    held.insert(EntryKey(header.data()));
  }
  for (const TEntryAt& e : aOlder->jeEntryLog) {
    if (e.Origin < aLiveFrom) continue;
    jeEntry.resize(e.Size);
    readAt(aOlder->jeJournalFile, aOlder->jePath, e.Offset, jeEntry.data(), e.Size);
    const auto crc = static_cast<uint32_t>(::crc32(0L, jeEntry.data(), static_cast<uInt>(e.Size)));
    // What the older use sealed, read back: anything else is no image to make durable a second time.
    if (crc != e.Crc || e.Size < zvcJournalEntryHeaderSize || std::memcmp(jeEntry.data(), kEntrySignature, 4) != 0)
      throw Ezv1xJournalEngineException(zvrcReadFailure,
                                        u"The journal \"%s\" no longer holds the entries it was sealed with. No "
                                        u"commit took place.",
                                        {zvUtf8ToString(aOlder->jePath)});
    if (!held.insert(EntryKey(jeEntry.data())).second) continue;
    int error = 0;
    if (zvplFileWriteAt(jeJournalFile, jeEnd, jeEntry.data(), e.Size, error) != int64_t(e.Size))
      RaiseOS(zvrcWriteFailure, u"Could not write the journal", jePath, error != 0 ? error : EIO);
    jeEntryLog.push_back({jeEnd, e.Size, crc, e.Origin});
    jeEnd += int64_t(e.Size);
    jeEntriesCrc = static_cast<uint32_t>(::crc32(jeEntriesCrc, jeEntry.data(), static_cast<uInt>(e.Size)));
    ++jeEntries;
    ++jeCarried;
  }
}

uint32_t Tzv1xJournalEngine::RollForwardEntriesCrc() const noexcept {
  // Entries of one table file have one size: one combining operator serves them all.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  uint32_t opSize = 0;
  uLong op = 0;
  for (const TEntryAt& e : jeEntryLog) {
    if (e.Size != opSize) {
      opSize = e.Size;
      op = ::crc32_combine_gen(static_cast<z_off_t>(e.Size));
    }
    crc = ::crc32_combine_op(crc, e.Crc, op);
  }
  return static_cast<uint32_t>(crc);
}

void Tzv1xJournalEngine::FinalizeJournal() {
  JournalAssert(jeJournalFile >= 0 && jeInUse, u"a journal is finalized that is not open");
  // The seal after the last entry and the sealed header complete the journal in the same sync as its entries: a
  // power cut before that sync persisted them all leaves a seal that does not check out (or none under the header's
  // use number), and the journal counts as never completed (no table byte is written before the sync). The journal's
  // name is durable before any table file is written: its folder is synced after the file's first use.
  uint8_t header[zvcReusableJournalHeaderSize];
  FillReusableHeader(header, zvcJournalSealed, WrittenKind(), jeUse, jeEnd);
  uint8_t seal[zvcReusableSealSize];
  std::memcpy(seal, kSealSignature, 4);
  zvWriteUInt32LE(seal + 4, jeEntries);
  zvWriteInt64LE(seal + 8, jeEnd);
  zvWriteUInt64LE(seal + 16, jeUse);
  // Entries written over in place leave the running CRC behind: it is taken again from each entry's own.
  const uint32_t entriesCrc = jeUseRewritten ? RollForwardEntriesCrc() : jeEntriesCrc;
  zvWriteUInt32LE(seal + kReusableSealCovered,
                  SealCrc(entriesCrc, header, seal, zvcReusableJournalHeaderSize, kReusableSealCovered));
  int error = 0;
  if (zvplFileWriteAt(jeJournalFile, jeEnd, seal, sizeof seal, error) != int64_t(sizeof seal))
    RaiseOS(zvrcWriteFailure, u"Could not write the journal", jePath, error != 0 ? error : EIO);
  WriteJournalHeader(zvcJournalSealed, jeUse, jeEnd);
  if (!zvplFileSync(jeJournalFile, error)) RaiseOS(zvrcWriteFailure, u"Could not sync the journal", jePath, error);
  // That sync made the earlier use's retirement durable too (its header is written over by this use's).
  RetirementDurable(this);
  if (!jeNameDurable) {
    if (!zvplFolderSync(FolderOf(jePath), error))
      RaiseOS(zvrcWriteFailure, u"Could not sync the folder of the journal", jePath, error);
    jeNameDurable = true;
  }
}

void Tzv1xJournalEngine::Retire() {
  if (jeJournalFile < 0 || !jeInUse) return;
  // The header marked free under the next use number, synced: from then on no seal in the file matches it, so a
  // power cut never replays this journal over the commits that follow, whatever a later rewrite leaves torn.
  WriteJournalHeader(zvcJournalFree, jeUse + 1, jeEnd);
  if (jeRollForward) {
    // Rolled forward, the journal writes what its tables hold now: the retirement becomes durable with the next
    // sync of this file (the seal of its next use) or before anything else writes a file of the folder.
    NoteRetirementPending(this, FolderOf(jePath));
  } else {
    int error = 0;
    if (!zvplFileSync(jeJournalFile, error)) RaiseOS(zvrcWriteFailure, u"Could not retire the journal", jePath, error);
  }
  ++jeUse;
  jeInUse = false;
  // The next use (pooled, perhaps by a commit that is no group's) chooses its form again.
  jeRollForward = false;
}

void Tzv1xJournalEngine::SyncRetirement() {
  int error = 0;
  if (jeJournalFile >= 0 && !zvplFileSync(jeJournalFile, error))
    RaiseOS(zvrcWriteFailure, u"Could not retire the journal", jePath, error);
}

bool Tzv1xJournalEngine::ReadyForReuse() noexcept {
  return jeJournalFile >= 0 && !jeInUse && !bjeKeepFile;
}

// ---- recovery ------------------------------------------------------------------------------------------------------

int32_t Tzv1xJournalEngine::ValidateJournal(int aFd, const std::string& aJournalPath, const std::string& aFolder) {
  return WalkJournal(aFd, aJournalPath, aFolder, EntriesSpan(aFd, aJournalPath), [](const TEntry&, int64_t) {});
}

void Tzv1xJournalEngine::ApplyJournal(int aFd, const std::string& aJournalPath, const std::string& aFolder,
                                      bool aApplyAfterImages, bool aSkipSuperseded) {
  // First the whole journal is checked, and every table it writes opened: nothing is written on a fault.
  std::map<std::string, int> files;
  struct TFiles {
    std::map<std::string, int>& Map;
    ~TFiles() {
      for (auto& f : Map)
        CloseQuietly(f.second);
    }
  } closeFiles{files};
  const uint8_t wanted = aApplyAfterImages ? zvcJournalAfterImage : zvcJournalBeforeImage;
  // What the journal says of each table: its entries, the size code of the first and the highest block number.
  struct TNamed {
    int64_t Entries = 0;
    uint8_t SizeCode = 0;
    TzvBlockNumber Highest = 0;
    int64_t Offset = 0; // of an entry that breaks a rule, for the message
    bool Mixed = false;
    TzvLSN HeaderLSN = -1; // the highest LSN of the header images the journal writes (-1: none)
    bool Superseded = false;
  };
  std::map<std::string, TNamed> named;
  const TSpan end = EntriesSpan(aFd, aJournalPath);
  int64_t at = end.Start;
  WalkJournal(aFd, aJournalPath, aFolder, end, [&](const TEntry& aEntry, int64_t aImageOffset) {
    const auto [it, first] = named.try_emplace(aEntry.Name);
    TNamed& n = it->second;
    if (first) n.SizeCode = aEntry.SizeCode;
    if (aEntry.SizeCode != n.SizeCode && !n.Mixed) {
      n.Mixed = true;
      n.Offset = at;
    }
    if (aEntry.Block >= n.Highest) {
      n.Highest = aEntry.Block;
      if (!n.Mixed) n.Offset = at;
    }
    ++n.Entries;
    if (aEntry.Block == 0 && aEntry.Kind == zvcJournalAfterImage) {
      uint8_t lsn[8];
      int error = 0;
      if (zvplFileReadAt(aFd, aImageOffset + kHeaderLSNAt, lsn, sizeof lsn, error) != int64_t(sizeof lsn))
        RaiseShort(aJournalPath, int32_t(sizeof lsn));
      n.HeaderLSN = std::max<TzvLSN>(n.HeaderLSN, static_cast<TzvLSN>(zvReadUInt64LE(lsn)));
    }
    at = aImageOffset + aEntry.ImageSize();
  });
  // Every table the journal names must have the block size its entries carry, and no entry may lie beyond the
  // file's blocks plus the blocks the journal itself could have added: anything else is a journal that was not
  // written by a commit of these files, and writing it would put images at another stride or far past the end.
  for (const auto& [name, n] : named) {
    if (n.Mixed) RaiseBadEntry(aJournalPath, n.Offset, u"has another block size than the entries before it");
    int error = 0;
    TFdGuard table;
    table.Fd = zvplFileOpen(name, TzvplAccess::aRead, TzvplShare::sReadWrite, false, false, error);
    if (table.Fd < 0) RaiseOS(zvrcCannotAccessFile, u"Could not open for the journal replay", name, error);
    uint8_t header[zvseHeader::BlockSizeCode + 1];
    static_assert(kHeaderLSNAt + 8 <= sizeof header);
    const int64_t size = zvplFileSize(table.Fd, error);
    if (size < 0 || zvplFileReadAt(table.Fd, 0, header, sizeof header, error) != int64_t(sizeof header) ||
        header[zvseHeader::BlockSizeCode] > kMaxSizeCode)
      RaiseBadEntry(aJournalPath, n.Offset, u"names a file without a readable table header");
    // A later commit synced a newer header into the file (and, before it wrote, made this journal's retirement
    // durable), or the name now holds another file: the journal's images do not belong there any more.
    if (aSkipSuperseded && n.HeaderLSN >= 0 &&
        static_cast<TzvLSN>(zvReadUInt64LE(header + kHeaderLSNAt)) > n.HeaderLSN) {
      named.at(name).Superseded = true;
      continue;
    }
    if (header[zvseHeader::BlockSizeCode] != n.SizeCode)
      RaiseBadEntry(aJournalPath, n.Offset, u"has another block size than its table file");
    const int64_t blocks = size / zvBlockSizeBytes[n.SizeCode];
    if (int64_t(n.Highest) >= blocks + n.Entries)
      RaiseBadEntry(aJournalPath, n.Offset, u"names a block beyond the end of its table file");
  }
  WalkJournal(aFd, aJournalPath, aFolder, end, [&](const TEntry& aEntry, int64_t) {
    if (aEntry.Kind != wanted || files.count(aEntry.Name) != 0 || named.at(aEntry.Name).Superseded) return;
    struct stat before;
    if (::lstat(aEntry.Name.c_str(), &before) != 0 || !S_ISREG(before.st_mode))
      RaiseBadEntry(aJournalPath, 0, u"names a file that is missing, a link or not a regular file");
    int error = 0;
    const int fd = zvplFileOpen(aEntry.Name, TzvplAccess::aReadWrite, TzvplShare::sNone, false, false, error);
    if (fd < 0) {
      if (error == EBUSY)
        throw Ezv1xJournalEngineException(
            zvrcCannotAccessFile, u"The journal \"%s\" cannot be replayed: the file \"%s\" is in use elsewhere.",
            {zvUtf8ToString(aJournalPath), zvUtf8ToString(aEntry.Name)});
      RaiseOS(zvrcCannotAccessFile, u"Could not open for the journal replay", aEntry.Name, error);
    }
    files.emplace(aEntry.Name, fd);
    struct stat opened;
    // The name must still be the file that was checked (no link put in its place in between).
    if (::fstat(fd, &opened) != 0 || opened.st_ino != before.st_ino || opened.st_dev != before.st_dev)
      RaiseBadEntry(aJournalPath, 0, u"names a file that changed while it was opened");
  });
  std::vector<uint8_t> image;
  WalkJournal(aFd, aJournalPath, aFolder, end, [&](const TEntry& aEntry, int64_t aImageOffset) {
    if (aEntry.Kind != wanted || named.at(aEntry.Name).Superseded) return;
    const uint32_t size = aEntry.ImageSize();
    image.resize(size);
    int error = 0;
    if (zvplFileReadAt(aFd, aImageOffset, image.data(), size, error) != int64_t(size))
      RaiseShort(aJournalPath, int32_t(size));
    const int fd = files.at(aEntry.Name);
    if (zvplFileWriteAt(fd, int64_t(aEntry.Block) * size, image.data(), size, error) != int64_t(size))
      RaiseOS(zvrcWriteFailure, u"Could not replay the journal into", aEntry.Name, error != 0 ? error : EIO);
  });
  for (auto& f : files) {
    int error = 0;
    if (!zvplFileSync(f.second, error)) RaiseOS(zvrcWriteFailure, u"Could not sync after the replay", f.first, error);
  }
}

bool Tzv1xJournalEngine::CheckAs(uint32_t aCheckingKind, const TzvString& aAlias, const TzvString& aPath) {
  std::string folder = zvStringToUtf8(aPath);
  if (folder.empty() || folder.back() != '/') folder += '/';
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw Ezv1xJournalEngineException(zvrcAliasDirectoryNotFound,
                                      TzvString(u"The alias references a directory that does not exist."));
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      const std::size_t suffix = sizeof kJournalSuffix - 1;
      if (name.size() > suffix && name.compare(name.size() - suffix, suffix, kJournalSuffix) == 0)
        names.push_back(name);
    }
    ::closedir(dir);
  }
  bool replayed = false;
  for (const std::string& name : names) {
    const std::string path = folder + name;
    TFdGuard file;
    bool apply = false;
    bool rollForward = false;
    bool unknownKind = false;
    try {
      struct stat entry;
      int error = 0;
      if (::lstat(path.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) RaiseNotJournal(path);
      file.Fd = zvplFileOpen(path, TzvplAccess::aRead, TzvplShare::sReadWrite, false, false, error);
      if (file.Fd < 0) RaiseOS(zvrcCannotOpenFile, u"Could not open the journal", path, error);
      uint8_t header[zvcJournalHeaderSize];
      const int64_t n = zvplFileReadAt(file.Fd, 0, header, sizeof header, error);
      if (n < 0) RaiseOS(zvrcReadFailure, u"Could not read the journal", path, error);
      // Shorter than its header: cut at creation, before any table file was written. A header of zeros under a
      // journal's own name is one whose first write never reached the disk (a power cut after the size grew): its
      // flag was never set, so no table file was written either.
      const bool cut = n < int64_t(sizeof header);
      const bool zeros = !cut && IsJournalName(name) && std::all_of(header, header + sizeof header,
                                                                     [](uint8_t aByte) { return aByte == 0; });
      const bool reusable = !cut && !zeros && std::memcmp(header, kReusableSignature, 4) == 0;
      if (!cut && !zeros && !reusable && std::memcmp(header, kHeaderSignature, 4) != 0) RaiseNotJournal(path);
      // A flag of the sealed form (whole or cut) over a seal that does not check out: the one sync of the journal
      // did not finish, so no table file was written either. A reusable journal is live only under its seal: it
      // is otherwise free (retired, or its first use never completed) or a rewrite that a power cut tore before
      // its sync.
      const bool unsealed =
          !cut && !zeros &&
          (reusable ? ReusableSealAt(file.Fd, path) < 0
                    : SealedForm(zvReadUInt32LE(header + 4)) && SealedEnd(file.Fd, path) < 0);
      if (cut || zeros || unsealed || zvReadUInt32LE(header + 4) == 0) {
        CloseQuietly(file.Fd);
        if (!zvplFileUnlink(path, true, error)) RaiseOS(zvrcWriteFailure, u"Could not remove the journal", path, error);
        // A free reusable journal is no incomplete commit: it goes without a word.
        if (!reusable || zvReadUInt32LE(header + 4) != zvcJournalFree)
          Notify(TzvJournalState::jsIncomplete, aAlias, aPath, TzvString(), path);
        continue;
      }
      const uint32_t kind = zvReadUInt32LE(header + 8);
      const uint32_t decide = kind == 0 ? aCheckingKind : kind;
      rollForward = kind == zvcJournalRollForward;
      if (decide == 1 || rollForward) {
        apply = true;
      } else if (decide == 2) {
        apply = false;
      } else if (decide == 0) {
        apply = true;
        Notify(TzvJournalState::jsComplete, aAlias, aPath, TzvString(), path, &apply);
      } else {
        unknownKind = true;
      }
    } catch (const Exception& e) {
      // Not a journal (or one that cannot be read): reported and left; the others are still handled.
      Notify(TzvJournalState::jsSkipping, aAlias, aPath, TextOf(e), path);
      continue;
    }
    try {
      // A complete journal of a kind nobody knows: its tables may be torn, so the folder must not open.
      if (unknownKind) RaiseNotJournal(path);
      ApplyJournal(file.Fd, path, folder, apply, rollForward);
      CloseQuietly(file.Fd);
      int error = 0;
      if (!zvplFileUnlink(path, true, error)) RaiseOS(zvrcWriteFailure, u"Could not remove the journal", path, error);
    } catch (const Exception& e) {
      Notify(TzvJournalState::jsTrash, aAlias, aPath, TextOf(e), path);
      throw;
    }
    replayed = true;
  }
  return replayed;
}

bool Tzv1xJournalEngine::IsLiveJournal(const std::string& aPath) {
  // Read past the share locks: a running engine holds its journals open against every other open.
  struct TPlainFd {
    int Fd;
    ~TPlainFd() {
      if (Fd >= 0) ::close(Fd);
    }
  } file{::open(aPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (file.Fd < 0) return false;
  int error = 0;
  uint8_t header[zvcJournalHeaderSize];
  if (zvplFileReadAt(file.Fd, 0, header, sizeof header, error) != int64_t(sizeof header)) return false;
  if (std::memcmp(header, kReusableSignature, 4) == 0) return ReusableSealAt(file.Fd, aPath) >= 0;
  if (std::memcmp(header, kHeaderSignature, 4) != 0) return false;
  const uint32_t flag = zvReadUInt32LE(header + 4);
  return SealedForm(flag) ? SealedEnd(file.Fd, aPath) >= 0 : flag != 0;
}

bool Tzv1xJournalEngine::Check(const TzvString& aAlias, const TzvString& aPath) {
  return CheckAs(0, aAlias, aPath);
}
bool Tzv1xCommitJournalEngine::Check(const TzvString& aAlias, const TzvString& aPath) {
  return CheckAs(1, aAlias, aPath);
}
bool Tzv1xRollbackJournalEngine::Check(const TzvString& aAlias, const TzvString& aPath) {
  return CheckAs(2, aAlias, aPath);
}

// ---- registration --------------------------------------------------------------------------------------------------

void zvseRegisterJournalEngine() {
  zvRegisterClassInfo(&Tzv1xJournalEngine::zvClassInfo);
  zvRegisterClassInfo(&Tzv1xCommitJournalEngine::zvClassInfo);
  zvRegisterClassInfo(&Tzv1xRollbackJournalEngine::zvClassInfo);
  zvRegisterJournalCheck(&Tzv1xJournalEngine::zvClassInfo, &Tzv1xJournalEngine::Check);
  zvRegisterJournalCheck(&Tzv1xCommitJournalEngine::zvClassInfo, &Tzv1xCommitJournalEngine::Check);
  zvRegisterJournalCheck(&Tzv1xRollbackJournalEngine::zvClassInfo, &Tzv1xRollbackJournalEngine::Check);
  zvseSetDefaultClass(zvDefaultJournalEngineClass(),
                      static_cast<TzvClassRef>(&Tzv1xRollbackJournalEngine::zvClassInfo));
}

void zvseUnregisterJournalEngine() {
  zvseClearDefaultClass(zvDefaultJournalEngineClass(),
                        static_cast<TzvClassRef>(&Tzv1xRollbackJournalEngine::zvClassInfo));
  zvUnregisterJournalCheck(&Tzv1xRollbackJournalEngine::zvClassInfo);
  zvUnregisterJournalCheck(&Tzv1xCommitJournalEngine::zvClassInfo);
  zvUnregisterJournalCheck(&Tzv1xJournalEngine::zvClassInfo);
  zvUnregisterClassInfo(&Tzv1xRollbackJournalEngine::zvClassInfo);
  zvUnregisterClassInfo(&Tzv1xCommitJournalEngine::zvClassInfo);
  zvUnregisterClassInfo(&Tzv1xJournalEngine::zvClassInfo);
}

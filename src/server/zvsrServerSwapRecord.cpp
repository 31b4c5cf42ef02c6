/*
 * Turns the plan of a table swap into a checked binary record, stores it durably, and replays or
 * undoes the swap from what the folder holds. Writing goes through the encoder, a temporary file
 * and a rename. Recovery collects the record files first, then takes each one through decode,
 * apply and removal, and looks for left-over backups at the end. No progress is stored beyond the
 * two states: the apply step works out how far the renames came from which names exist, so the
 * order of renames, syncs and deletions carries the meaning.
 */
#include "zvsrServerSwapRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "zvllEndian.h"
#include "zvllSysUtils.h"
#include "zvplFile.h"
#include "zvsrFileHandling.h"

namespace {

// The eighth byte is the number 1, not the digit, and it is compared with the rest: any other
// value there makes the record unusable.
constexpr uint8_t kSwapSignature[8] = {'Z', 'V', 'S', 'W', 'A', 'P', 'R', 1};
// Signature at 0 (8 bytes), total size at 8 and state at 12 (4 bytes each); the first name starts
// at 16.
constexpr std::size_t kSwapHeaderSize = 16;
// Far beyond any record a folder can hold: names are bounded in count and length.
constexpr std::size_t kSwapMaxSize = 1u << 20;

// The text promises that no table was changed, so for a given record this has to be raised before
// its first rename or deletion. Decoding and the first pass of zvSwapRecordApply keep to that.
[[noreturn]] void SwapRaiseBad(const std::string& aRecordName, const char16_t* aWhy) {
  throw EzvServerException(zvrcCannotOpenFile,
                           u"The swap record \"%s\" cannot be used: %s. The record is kept; no table was changed.",
                           {zvUtf8ToString(aRecordName), TzvString(aWhy)});
}

[[noreturn]] void SwapRaiseOS(const char16_t* aWhat, const std::string& aPath, int aError) {
  throw EzvServerException(zvrcWriteFailure, u"%s \"%s\": %s",
                           {TzvString(aWhat), zvUtf8ToString(aPath), zvUtf8ToString(zvplErrorText(aError))});
}

// The product wraps modulo 2^32 by the rules of unsigned arithmetic. Changing the constants, or
// the order of xor and multiply, makes every record already on disk fail its check.
uint32_t SwapChecksum(const uint8_t* aData, std::size_t aSize) noexcept {
  uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < aSize; ++i) {
    h ^= aData[i];
    h *= 16777619u;
  }
  return h;
}

// The old size is kept as an offset, not a pointer, because the resize may move the buffer. A name
// of 3 units adds 8 bytes: 2 for the count and 6 for the units.
void SwapPutName(std::vector<uint8_t>& aOut, const TzvString& aName) {
  const std::size_t at = aOut.size();
  aOut.resize(at + 2 + aName.size() * 2);
  zvWriteUInt16LE(aOut.data() + at, static_cast<uint16_t>(aName.size()));
  for (std::size_t i = 0; i < aName.size(); ++i) zvWriteUInt16LE(aOut.data() + at + 2 + i * 2, aName[i]);
}

// Reads from a checked buffer; every read checks the bytes left.
struct TzvSwapReader {
  const uint8_t* Data;
  std::size_t Size;
  std::size_t Pos;
  const std::string& RecordName;
  void Need(std::size_t aCount) const {
    // Pos never passes Size, so the subtraction cannot wrap; adding aCount to Pos instead could
    // overflow.
    if (aCount > Size - Pos) SwapRaiseBad(RecordName, u"it ends early");
  }
  uint16_t U16() {
    Need(2);
    const uint16_t v = zvReadUInt16LE(Data + Pos);
    Pos += 2;
    return v;
  }
  TzvString Name() {
    const uint16_t count = U16();
    // The limit is tested before anything is reserved or read for the name.
    if (count > zvcSwapRecordMaxNameUnits) SwapRaiseBad(RecordName, u"a name is too long");
    Need(std::size_t(count) * 2);
    TzvString s;
    s.reserve(count);
    for (uint16_t i = 0; i < count; ++i) s.push_back(static_cast<char16_t>(zvReadUInt16LE(Data + Pos + i * 2u)));
    Pos += std::size_t(count) * 2;
    return s;
  }
};

// A table name usable as the start of a plain file name in the folder.
bool SwapPlainTableName(const TzvString& aName) {
  // Dots inside a name are allowed, so "a.b" passes; only the two directory names are refused
  // whole.
  if (aName.empty() || aName == u"." || aName == u"..") return false;
  for (char16_t c : aName)
    if (c == u'/' || c == u'\\' || c == 0 || c == u':' || c < 0x20) return false;
  return true;
}

// "<table>.<extension>" with a plain extension; the main file must carry the table extension.
bool SwapFileOfTable(const TzvString& aFile, const TzvString& aTable, bool aMain, const TzvString& aTableExtension) {
  // The length test comes first and keeps the index of the dot in range. For table "T", "T.x"
  // passes, "T." has no extension and "T2.x" has no dot after the table name.
  if (aFile.size() <= aTable.size() + 1 || aFile.compare(0, aTable.size(), aTable) != 0 ||
      aFile[aTable.size()] != u'.')
    return false;
  const TzvString ext = aFile.substr(aTable.size() + 1);
  // A second dot is refused too, so "T.x.y" is not a file of table "T".
  for (char16_t c : ext)
    if (c == u'/' || c == u'\\' || c == 0 || c == u'.' || c == u':' || c < 0x20) return false;
  return !aMain || zvSameTextAscii(ext, aTableExtension);
}

std::vector<TzvString> SwapReadFiles(TzvSwapReader& aReader, const TzvString& aTable,
                                     const TzvString& aTableExtension) {
  const uint16_t count = aReader.U16();
  // At least one file is required because the first entry is the main file, the one whose
  // extension is checked against the folder's.
  if (count == 0 || count > zvcSwapRecordMaxNames) SwapRaiseBad(aReader.RecordName, u"it names no or too many files");
  std::vector<TzvString> files;
  for (uint16_t i = 0; i < count; ++i) {
    TzvString file = aReader.Name();
    if (!SwapFileOfTable(file, aTable, i == 0, aTableExtension))
      SwapRaiseBad(aReader.RecordName, u"it names a file that is not a file of its table in the folder");
    files.push_back(std::move(file));
  }
  return files;
}

// 1: a regular file; 0: missing; raises for anything else (a link, a folder, a device).
bool SwapRegularFile(const std::string& aPath, const std::string& aRecordName) {
  struct stat st;
  // lstat examines a link itself and not its target, so a link is refused below even when it
  // points to a regular file.
  if (::lstat(aPath.c_str(), &st) != 0) {
    // Only a file that is certainly absent counts as missing. Any other error stops the work,
    // because zvSwapRecordApply chooses its direction from these answers.
    if (errno == ENOENT) return false;
    SwapRaiseBad(aRecordName, u"a file it names cannot be examined");
  }
  if (!S_ISREG(st.st_mode)) SwapRaiseBad(aRecordName, u"a file it names is a link or not a regular file");
  return true;
}

// Both callers make sure first that the target name is free.
void SwapRename(const std::string& aFolder, const TzvString& aFrom, const TzvString& aTo) {
  int error = 0;
  if (!zvplFileRename(aFolder + zvStringToUtf8(aFrom), aFolder + zvStringToUtf8(aTo), false, error))
    SwapRaiseOS(u"Could not rename for the swap record", aFolder + zvStringToUtf8(aFrom), error);
}

// A missing file counts as deleted, so a recovery that was itself interrupted can run over the
// same list again.
void SwapUnlink(const std::string& aFolder, const TzvString& aName) {
  int error = 0;
  if (!zvplFileUnlink(aFolder + zvStringToUtf8(aName), false, error) && error != ENOENT)
    SwapRaiseOS(u"Could not delete for the swap record", aFolder + zvStringToUtf8(aName), error);
}

void SwapSyncFolder(const std::string& aFolder) {
  int error = 0;
  if (!zvplFolderSync(aFolder, error)) SwapRaiseOS(u"Could not sync the folder", aFolder, error);
}

// The helpers join folder and file name by plain concatenation and rely on this having been
// applied.
std::string SwapWithSlash(std::string aFolder) {
  if (aFolder.empty() || aFolder.back() != '/') aFolder += '/';
  return aFolder;
}

} // namespace

// The result has the same order and length as aFiles, which lets zvSwapRecordApply pair the old
// and new names by index. Files "W.x" and "W.y" from "W" to "T" give "T.x" and "T.y". The min
// keeps substr from throwing on a name shorter than aFrom.
std::vector<TzvString> TzvSwapRecord::Renamed(const std::vector<TzvString>& aFiles, const TzvString& aFrom,
                                              const TzvString& aTo) {
  std::vector<TzvString> result;
  for (const TzvString& f : aFiles) result.push_back(aTo + f.substr(std::min(aFrom.size(), f.size())));
  return result;
}

std::vector<TzvString> TzvSwapRecord::BackupFiles() const {
  return Renamed(SourceFiles, Source, Backup);
}

std::vector<uint8_t> zvSwapRecordEncode(const TzvSwapRecord& aRecord) {
  // The size field at offset 8 stays zero until the length is known. Source "T" with file "T.x",
  // work "W" with file "W.x" and no backup give 16 + (4 + 4 + 2) + (2 + 8) + (2 + 8) + 4 = 50
  // bytes.
  std::vector<uint8_t> out(kSwapHeaderSize);
  std::memcpy(out.data(), kSwapSignature, sizeof kSwapSignature);
  zvWriteUInt32LE(out.data() + 12, static_cast<uint32_t>(aRecord.State));
  for (const TzvString* name : {&aRecord.Source, &aRecord.Work, &aRecord.Backup}) SwapPutName(out, *name);
  for (const std::vector<TzvString>* files : {&aRecord.SourceFiles, &aRecord.WorkFiles}) {
    const std::size_t at = out.size();
    out.resize(at + 2);
    zvWriteUInt16LE(out.data() + at, static_cast<uint16_t>(files->size()));
    for (const TzvString& f : *files) SwapPutName(out, f);
  }
  out.resize(out.size() + 4);
  // The size must be in place before the check sum is taken, since the sum covers it.
  zvWriteUInt32LE(out.data() + 8, static_cast<uint32_t>(out.size()));
  zvWriteUInt32LE(out.data() + out.size() - 4, SwapChecksum(out.data(), out.size() - 4));
  return out;
}

TzvSwapRecord zvSwapRecordDecode(const uint8_t* aData, std::size_t aSize, const TzvString& aTableExtension,
                                 const std::string& aRecordName) {
  // The lower limit of 20 bytes is what makes the fixed reads at 8, 12 and aSize - 4 below stay
  // inside the buffer.
  if (aSize < kSwapHeaderSize + 4 || aSize > kSwapMaxSize) SwapRaiseBad(aRecordName, u"its size is wrong");
  if (std::memcmp(aData, kSwapSignature, sizeof kSwapSignature) != 0)
    SwapRaiseBad(aRecordName, u"it has no swap record signature");
  if (zvReadUInt32LE(aData + 8) != aSize) SwapRaiseBad(aRecordName, u"its size is wrong");
  // Checked before any name is parsed, so a damaged record is reported as such and not as a
  // strange name.
  if (zvReadUInt32LE(aData + aSize - 4) != SwapChecksum(aData, aSize - 4))
    SwapRaiseBad(aRecordName, u"its check sum is wrong");
  TzvSwapRecord record;
  const uint32_t state = zvReadUInt32LE(aData + 12);
  if (state != uint32_t(TzvSwapState::ssCopying) && state != uint32_t(TzvSwapState::ssSwapping))
    SwapRaiseBad(aRecordName, u"its state is unknown");
  record.State = static_cast<TzvSwapState>(state);
  // The reader's size leaves out the check sum, so a wrong count cannot read it as part of a name.
  TzvSwapReader reader{aData, aSize - 4, kSwapHeaderSize, aRecordName};
  record.Source = reader.Name();
  record.Work = reader.Name();
  record.Backup = reader.Name();
  // The backup name has to agree with the state: plain when swapping, empty when copying.
  const bool swapping = record.State == TzvSwapState::ssSwapping;
  if (!SwapPlainTableName(record.Source) || !SwapPlainTableName(record.Work) ||
      (swapping && !SwapPlainTableName(record.Backup)) || (!swapping && !record.Backup.empty()))
    SwapRaiseBad(aRecordName, u"it names a table that is not a plain table name");
  // With source and work alike, the clean-up of the work files would delete the source. An empty
  // backup never matches here, because the other two names are already known to be non-empty.
  if (zvSameTextAscii(record.Source, record.Work) || zvSameTextAscii(record.Source, record.Backup) ||
      zvSameTextAscii(record.Work, record.Backup))
    SwapRaiseBad(aRecordName, u"it names one table twice");
  record.SourceFiles = SwapReadFiles(reader, record.Source, aTableExtension);
  record.WorkFiles = SwapReadFiles(reader, record.Work, aTableExtension);
  if (reader.Pos != reader.Size) SwapRaiseBad(aRecordName, u"it has bytes after its last name");
  // Ties the content to the file it was read from: a record copied or renamed to another work
  // table's name is refused.
  if (zvSwapRecordFileName(record.Work) != aRecordName)
    SwapRaiseBad(aRecordName, u"its file name does not belong to the work table it names");
  return record;
}

std::string zvSwapRecordFileName(const TzvString& aWork) {
  return zvStringToUtf8(aWork) + "." + zvStringToUtf8(zvcSwapRecordExtension);
}

void zvSwapRecordWrite(const std::string& aFolder, const TzvSwapRecord& aRecord) {
  const std::string folder = SwapWithSlash(aFolder);
  const std::string path = folder + zvSwapRecordFileName(aRecord.Work);
  const std::string temp = path + ".new";
  const std::vector<uint8_t> bytes = zvSwapRecordEncode(aRecord);
  int error = 0;
  // A temporary file a crash left behind is never a record: it goes first.
  if (!zvplFileUnlink(temp, false, error) && error != ENOENT) SwapRaiseOS(u"Could not write the swap record", temp, error);
  const int fd = zvplFileCreateNew(temp, error);
  if (fd < 0) SwapRaiseOS(u"Could not write the swap record", temp, error);
  // The chain fixes the order: write everything, sync, and only then rename. Renaming before the
  // sync could leave the record's name on incomplete content after a crash.
  bool ok = zvplFileWriteAt(fd, 0, bytes.data(), static_cast<uint32_t>(bytes.size()), error) ==
                int64_t(bytes.size()) &&
            zvplFileSync(fd, error);
  // Kept apart from error so that closing does not overwrite the cause of a failed write or sync.
  int closeError = 0;
  zvplFileClose(fd, closeError);
  ok = ok && zvplFileRename(temp, path, true, error);
  if (!ok) {
    int ignored = 0;
    zvplFileUnlink(temp, false, ignored);
    // A short write may leave no error code, so EIO stands in for it.
    SwapRaiseOS(u"Could not write the swap record", path, error != 0 ? error : EIO);
  }
  // Makes the rename itself durable. A failure here raises although the record already has its
  // final name.
  SwapSyncFolder(folder);
}

bool zvSwapRecordRemove(const std::string& aFolder, const TzvString& aWork) noexcept {
  const std::string folder = SwapWithSlash(aFolder);
  int error = 0;
  // A record that is already gone counts as removed, but the folder is still synced.
  if (!zvplFileUnlink(folder + zvSwapRecordFileName(aWork), false, error) && error != ENOENT) return false;
  return zvplFolderSync(folder, error);
}

void zvSwapSyncFiles(const std::string& aFolder, const std::vector<TzvString>& aFiles) {
  const std::string folder = SwapWithSlash(aFolder);
  for (const TzvString& name : aFiles) {
    const std::string path = folder + zvStringToUtf8(name);
    int error = 0;
    const int fd = zvplFileOpen(path, TzvplAccess::aRead, TzvplShare::sReadWrite, false, false, error);
    if (fd < 0) {
      if (error == ENOENT) continue;
      SwapRaiseOS(u"Could not open the file to sync it", path, error);
    }
    const bool ok = zvplFileSync(fd, error);
    int closeError = 0;
    zvplFileClose(fd, closeError);
    if (!ok) SwapRaiseOS(u"Could not sync the file", path, error);
  }
  // The loop made the contents durable; this does the same for the names in the folder.
  SwapSyncFolder(folder);
}

void zvSwapRecordApply(const std::string& aFolder, const TzvSwapRecord& aRecord, const std::string& aRecordName,
                       bool aBackwards) {
  const std::string folder = SwapWithSlash(aFolder);
  // While copying, the backup name is empty and renaming to it would give names such as ".x", so
  // the list stays empty.
  const std::vector<TzvString> backup = aRecord.State == TzvSwapState::ssSwapping ? aRecord.BackupFiles()
                                                                                    : std::vector<TzvString>();
  // The names the copy's files get once swapped in; entry j belongs to WorkFiles[j].
  const std::vector<TzvString> final = TzvSwapRecord::Renamed(aRecord.WorkFiles, aRecord.Work, aRecord.Source);
  auto exists = [&](const TzvString& aName) { return SwapRegularFile(folder + zvStringToUtf8(aName), aRecordName); };
  // Every named file is looked at before anything changes: a link or a folder stops the recovery untouched.
  for (const std::vector<TzvString>* files : {&aRecord.SourceFiles, &aRecord.WorkFiles, &backup, &final})
    for (const TzvString& f : *files) (void)exists(f);
  if (aRecord.State == TzvSwapState::ssCopying) {
    for (const TzvString& f : aRecord.WorkFiles) SwapUnlink(folder, f);
    SwapSyncFolder(folder);
    return;
  }
  // One file still under the work name proves that the swap did not finish.
  bool workLeft = false;
  for (const TzvString& f : aRecord.WorkFiles) workLeft = workLeft || exists(f);
  if (!workLeft && !aBackwards) {
    // Every file of the copy reached the source name, so every file of the source had left it before: forwards.
    for (const TzvString& f : backup) SwapUnlink(folder, f);
    SwapSyncFolder(folder);
    return;
  }
  // Backwards. Once every file of the source is under the backup name, a file under the source name with one of the
  // copy's extensions is the copy's.
  bool sourceAllAway = true;
  // One missing backup means that the source had not fully left, or that an earlier undo already
  // began to bring it back. Either way a file under the source name may be the source's own and
  // must not be moved to the work name.
  for (std::size_t i = 0; i < aRecord.SourceFiles.size(); ++i)
    if (!exists(backup[i])) sourceAllAway = false;
  // Example: T.x and T.y went to B.x and B.y, then W.x to T.x, then a crash. W.y still exists, so
  // the swap is undone: T.x returns to W.x here, B.y and B.x return to T.y and T.x in the next
  // loop, and W.x and W.y are deleted.
  if (sourceAllAway)
    for (std::size_t j = final.size(); j-- > 0;)
      if (!exists(aRecord.WorkFiles[j]) && exists(final[j])) SwapRename(folder, final[j], aRecord.WorkFiles[j]);
  // Must follow the loop above, which frees the source names. If this is interrupted, the next run
  // finds a backup missing, skips that loop and carries on here.
  for (std::size_t i = aRecord.SourceFiles.size(); i-- > 0;)
    if (exists(backup[i]) && !exists(aRecord.SourceFiles[i])) SwapRename(folder, backup[i], aRecord.SourceFiles[i]);
  // The restored names must be durable before the copy is deleted. If the deletions survived a
  // power cut but these renames did not, the next run would find no work file, take the swap for
  // finished and delete the backup, the only old table left.
  SwapSyncFolder(folder);
  for (const TzvString& f : aRecord.WorkFiles) SwapUnlink(folder, f);
  SwapSyncFolder(folder);
}

namespace {

// Every record is finished: a backup no record names ("$<table>_Backup", perhaps with a number, beside its table) is
// one whose swap completed but whose deletion the disk lost while the record's removal persisted (a power cut).
void RemoveLeftBackups(const std::string& aFolder, const std::string& aTableExtension) {
  constexpr std::string_view kBackup = "_Backup";
  std::vector<std::string> left;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(aFolder, ec), end; !ec && it != end; it.increment(ec)) {
    // is_regular_file follows links, so links need their own test.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string name = it->path().filename().string();
    // The stem ends at the first dot. "$Orders_Backup12.x" gives "$Orders_Backup12", then
    // "$Orders_Backup" without its digits, and so the table "Orders".
    const std::size_t dot = name.find('.');
    std::string_view stem(name.data(), dot == std::string::npos ? name.size() : dot);
    if (stem.size() < 2 || stem.front() != '$') continue;
    while (!stem.empty() && stem.back() >= '0' && stem.back() <= '9') stem.remove_suffix(1);
    // The extra 1 is for the "$": "$_Backup" is refused because its table name would be empty.
    if (stem.size() <= kBackup.size() + 1 || stem.substr(stem.size() - kBackup.size()) != kBackup) continue;
    const std::string table(stem.substr(1, stem.size() - kBackup.size() - 1));
    struct stat st;
    // The backup is deleted only when the table's main file is present; otherwise it could be the
    // last copy of the data. Names are only collected here, so the folder does not change while it
    // is being listed.
    if (::lstat((aFolder + table + "." + aTableExtension).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      left.push_back(name);
  }
  if (left.empty()) return;
  for (const std::string& name : left) {
    int error = 0;
    if (!zvplFileUnlink(aFolder + name, false, error) && error != ENOENT)
      SwapRaiseOS(u"Could not delete the backup left by a swap", aFolder + name, error);
  }
  SwapSyncFolder(aFolder);
}

} // namespace

void zvSwapRecordsRecover(const std::string& aFolder, const TzvString& aTableExtension) {
  const std::string folder = SwapWithSlash(aFolder);
  // Built by insert: g++ 12 warns falsely (-Wrestrict) about a literal prepended with operator+.
  std::string ending = zvStringToUtf8(zvcSwapRecordExtension);
  ending.insert(ending.begin(), '.');
  // Collected before any is applied, because applying renames and deletes files in the folder
  // being listed.
  std::vector<std::string> records;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The 4 is the length of ".new". The strict comparison asks for at least one character before
    // the ending.
    if (name.size() > ending.size() + 4 && name.compare(name.size() - ending.size() - 4, std::string::npos,
                                                          ending + ".new") == 0) {
      // A record never completed: its swap had not begun.
      int error = 0;
      // A failure is ignored: the file is not read as a record, and zvSwapRecordWrite deletes it
      // before writing the same record again.
      zvplFileUnlink(folder + name, false, error);
      continue;
    }
    if (name.size() > ending.size() && name.compare(name.size() - ending.size(), std::string::npos, ending) == 0)
      records.push_back(name);
  }
  // The first record that fails ends the recovery by exception, leaving later records in place and
  // the left-over backups untouched.
  for (const std::string& name : records) {
    const std::string path = folder + name;
    int error = 0;
    // Never through a link: the record must be a regular file of the folder.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) SwapRaiseBad(name, u"it cannot be opened as a regular file");
    struct stat st;
    std::vector<uint8_t> bytes;
    // The open descriptor is examined, so the file checked is the file read. The size limit
    // applies before the buffer is allocated.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
              std::size_t(st.st_size) <= kSwapMaxSize;
    if (ok) {
      bytes.resize(std::size_t(st.st_size));
      // An empty file passes here and is then refused by the decoder for its size.
      ok = bytes.empty() || zvplFileReadAt(fd, 0, bytes.data(), uint32_t(bytes.size()), error) == int64_t(bytes.size());
    }
    ::close(fd);
    if (!ok) SwapRaiseBad(name, u"it is not a regular file of a readable size");
    const TzvSwapRecord record = zvSwapRecordDecode(bytes.data(), bytes.size(), aTableExtension, name);
    zvSwapRecordApply(folder, record, name);
    // Removed only after the apply step has synced its work; a crash before this point just
    // repeats that step at the next recovery.
    if (!zvplFileUnlink(path, false, error)) SwapRaiseOS(u"Could not remove the swap record", path, error);
    SwapSyncFolder(folder);
  }
  // Must come last: until its record is finished, a swap may still need its backup to restore the
  // source.
  RemoveLeftBackups(folder, zvStringToUtf8(aTableExtension));
}

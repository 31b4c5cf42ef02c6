/*
 * Chooses, checks and builds the engines that keep a table's BLOBs, streams and auto-increment
 * counter, and reads external files for file BLOBs. Each engine kind has its own registry and
 * check function, tied together by its class info, and creation picks the class by a registered
 * name. BLOB and auto-increment engines take that name from the table's descriptor, stream engines
 * from the data file. External files are reached through one confined open, which refuses every
 * name until the global zvFileBlobFolder is set.
 */
#include "zvsrBlobEngine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "zvllStreams.h"
#include "zvsdDataDictionary.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsdTableDescriptor.h"

// The class infos below take the addresses of these pointers, not their values, so a registry
// assigned after start-up is still reached through them. Until then they are null.
TzvClassRegistry* gBlobEngineRegistry = nullptr;
TzvClassRegistry* gStreamEngineRegistry = nullptr;
TzvClassRegistry* gAutoIncEngineRegistry = nullptr;
TzvString zvFileBlobFolder;

namespace {

// The three check functions share one signature, so each class info can carry the check of its own
// kind and a caller holding only a table descriptor can run it.
void CheckBlobTable(TzvBaseTableDescriptor* aTable) {
  TzvBaseBlobEngine::CheckValidFromTableDescriptor(aTable);
}
void CheckStreamTable(TzvBaseTableDescriptor* aTable) {
  TzvBaseStreamEngine::CheckValidFromTableDescriptor(aTable);
}
void CheckAutoIncTable(TzvBaseTableDescriptor* aTable) {
  TzvBaseAutoIncEngine::CheckValidFromTableDescriptor(aTable);
}

// The canonical form of a path (symbolic links resolved), or empty when it does not exist.
std::string RealPath(const std::string& aPath) {
  // realpath may write up to PATH_MAX bytes including the terminator, so the buffer must not be
  // smaller. Any failure, such as a denied directory, also gives the empty result.
  char buffer[PATH_MAX];
  return realpath(aPath.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

// An open descriptor of aFileName inside aFolder, or -1 (15440) when the name is refused or the file cannot be
// opened. A symbolic link as the last part is never followed; links further up must stay inside the folder.
int OpenConfined(const TzvString& aFolder, const TzvString& aFileName) {
  if (zvsrCheckFileBlobName(aFileName) != 0 || aFolder.empty()) return -1;
  // The folder itself is resolved too: the parent below is compared as a resolved path, so a
  // configured folder that is a symbolic link would otherwise never match.
  const std::string folder = RealPath(zvStringToUtf8(aFolder));
  if (folder.empty()) return -1;
  const std::string name = zvStringToUtf8(aFileName);
  const std::string joined = folder + "/" + name;
  // The parent of the file must resolve inside the folder.
  const size_t slash = joined.find_last_of('/');
  // Only the parent is resolved, so a link in the last part is left for O_NOFOLLOW to reject. With
  // folder /srv/blobs and name a/b.bin, the parent is /srv/blobs/a.
  const std::string parent = RealPath(joined.substr(0, slash));
  // The added slash makes the prefix end at a whole path part: for folder /srv/blobs, a parent
  // /srv/blobs/a passes, while /srv/blobs2 fails although its text starts the same way. A file
  // directly in the folder has parent == folder.
  if (parent.empty() || (parent != folder && parent.compare(0, folder.size() + 1, folder + "/") != 0)) return -1;
  // Opens through the resolved parent, the path just checked, and not through the joined one. The
  // substring keeps its leading slash, so the two pieces fit together. O_CLOEXEC keeps the
  // descriptor out of programs the process starts.
  return open((parent + joined.substr(slash)).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace

// Works on the text alone and touches no file. A NUL is refused because c_str() would end the name
// there, so the name opened would differ from the name checked.
TzvResult zvsrCheckFileBlobName(const TzvString& aFileName) {
  if (zvFileBlobFolder.empty() || aFileName.empty() || aFileName.front() == u'/' || aFileName.find(u'\0') != TzvString::npos)
    return zvrcFileBlobOpen;
  size_t start = 0;
  // Walks the parts between slashes. The test is <= so that the last part, even an empty one after
  // a closing slash, is still visited; start then becomes size + 1 and the loop ends. For "a/.."
  // the parts are "a" and "..", and the second is refused, while "a..b" passes because whole parts
  // are compared.
  while (start <= aFileName.size()) {
    size_t end = aFileName.find(u'/', start);
    if (end == TzvString::npos) end = aFileName.size();
    if (std::u16string_view(aFileName).substr(start, end - start) == u"..") return zvrcFileBlobOpen;
    start = end + 1;
  }
  return 0;
}

ZV_DEFINE_CLASSINFO(TzvBaseBlobEngine, TzvSubEngineClassInfo,
                    (u"TzvBaseBlobEngine", &TzvBaseSubEngine::zvClassInfo, &gBlobEngineRegistry, nullptr,
                     &CheckBlobTable));
ZV_DEFINE_CLASSINFO(TzvBaseStreamEngine, TzvSubEngineClassInfo,
                    (u"TzvBaseStreamEngine", &TzvBaseSubEngine::zvClassInfo, &gStreamEngineRegistry, nullptr,
                     &CheckStreamTable));
ZV_DEFINE_CLASSINFO(TzvBaseAutoIncEngine, TzvSubEngineClassInfo,
                    (u"TzvBaseAutoIncEngine", &TzvBaseSubEngine::zvClassInfo, &gAutoIncEngineRegistry, nullptr,
                     &CheckAutoIncTable));

// ---- BLOB engines --------------------------------------------------------------------------------------------------

TzvBaseBlobEngine::TzvBaseBlobEngine(TzvBaseBlobDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                     TzvBaseTransaction* /*aTrans*/)
    : TzvBaseSubEngine(aDescriptor->ID(), VersionOf(aFiles)), bbeBlobFile(FileOf(aFiles, aDescriptor->FileNumber())),
      bbeBlobNrMask(static_cast<TzvBlobNr>(~uint64_t{0})) {}

// A null result means the table has no BLOB descriptor and is not an error, so callers must test
// for it before using the engine.
TzvBaseBlobEngine* TzvBaseBlobEngine::CreateEngine(TzvBaseBlobDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                                   TzvBaseTransaction* aTrans) {
  if (aDescriptor == nullptr) return nullptr;
  return zvsrCreateSubEngine<EzvBaseBlobEngineException, TFactory>(&zvClassInfo, aDescriptor->BlobEngine(), u"BLOB",
                                                                   aDescriptor, aFiles, aTrans);
}

TzvBaseBlobEngine* TzvBaseBlobEngine::CreateEngine(TzvBaseTableDescriptor* aDataDict, const TzvBlockAccessList& aFiles,
                                                   TzvBaseTransaction* aTrans) {
  // The conditional gives the null the descriptor's type, which selects the overload above; a bare
  // nullptr would be ambiguous between the two.
  return CreateEngine(aDataDict != nullptr ? aDataDict->BlobDescriptor() : nullptr, aFiles, aTrans);
}

void TzvBaseBlobEngine::CheckValidFromDescriptor(TzvBaseBlobDescriptor* aDescriptor) {
  if (aDescriptor == nullptr) return;
  zvsrCheckSubEngineDescriptor<EzvBaseBlobEngineException>(&zvClassInfo, aDescriptor->BlobEngine(), u"BLOB",
                                                           aDescriptor);
}

// The table descriptor must not be null here, unlike in CreateEngine. A table without a BLOB
// descriptor passes.
void TzvBaseBlobEngine::CheckValidFromTableDescriptor(TzvBaseTableDescriptor* aTableDescriptor) {
  CheckValidFromDescriptor(aTableDescriptor->BlobDescriptor());
}

// Does nothing by default; an engine that keeps state per transaction has to override it.
void TzvBaseBlobEngine::Rollback(TzvBaseTransaction* /*aTrans*/) {}

// Leaves the number unchanged unless an engine overrides it.
void TzvBaseBlobEngine::IncBlobNr(TzvBlobNr& /*aBlobNr*/) {}

// Only the configured folder: the table's own folder would let a client name the files of other tables (their data,
// journals and settings) and read them raw, past their passwords and rights.
TzvString TzvBaseBlobEngine::FileBlobFolder() const {
  return zvFileBlobFolder;
}

// Gathers the bytes in a local buffer and writes them to aStream in one go, so a failed read
// leaves the stream as it was. Reaching the end of the file early is a success with fewer bytes:
// for a 10-byte file, offset 6 and length 8 append 4 bytes and return 0.
TzvResult TzvBaseBlobEngine::ReadFileBlob(const TzvString& aFileName, uint32_t aOffset, uint32_t aLen,
                                          TzvStream* aStream) {
  const int fd = OpenConfined(FileBlobFolder(), aFileName);
  if (fd < 0) return zvrcFileBlobOpen;
  TzvResult result = 0;
  try {
    std::vector<uint8_t> buffer(aLen);
    size_t done = 0;
    while (done < aLen) {
      // pread may return less than asked, so each round continues at aOffset + done and asks only
      // for the rest.
      const ssize_t n = pread(fd, buffer.data() + done, aLen - done, static_cast<off_t>(aOffset) + done);
      // A signal interrupted the call before any data came; the same range is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = zvrcFileBlobRead;
        break;
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    if (result == 0 && done > 0) aStream->WriteBuffer(buffer.data(), static_cast<int32_t>(done));
  } catch (...) {
    // The buffer allocation and WriteBuffer can throw, and the descriptor has no owner that would
    // close it.
    close(fd);
    throw;
  }
  // A read error takes precedence over a close error. When only the close fails, aStream already
  // holds the data.
  if (close(fd) != 0 && result == 0) result = zvrcFileBlobClose;
  return result;
}

TzvResult TzvBaseBlobEngine::GetFileBlobLength(const TzvString& aFileName, uint32_t& aLength) {
  aLength = 0;
  const int fd = OpenConfined(FileBlobFolder(), aFileName);
  if (fd < 0) return zvrcFileBlobOpen;
  const off_t size = lseek(fd, 0, SEEK_END);
  // Closes before any result is examined, because the size check below can throw.
  const bool closed = close(fd) == 0;
  if (size < 0) return zvrcFileBlobRead;
  // 4294967295 is the largest length aLength can hold; one byte more would wrap to 0, so it
  // throws.
  if (size > static_cast<off_t>(UINT32_MAX))
    throw ERangeError(zvFormat(u"The external file \"%s\" is 4 GB or larger", {aFileName}));
  if (!closed) return zvrcFileBlobClose;
  aLength = static_cast<uint32_t>(size);
  return 0;
}

// ---- stream engines ------------------------------------------------------------------------------------------------

TzvBaseStreamEngine::TzvBaseStreamEngine(TzvBaseStreamDescriptor* aDescriptor, TzvBlockAccess* aDataFile,
                                         TzvBaseTransaction* /*aTrans*/)
    : TzvBaseSubEngine(aDescriptor != nullptr ? aDescriptor->ID() : 0,
                       aDataFile != nullptr && aDataFile->baFile != nullptr ? aDataFile->baFile->fiZorvaVersion : 0),
      bseDataFile(aDataFile) {}

// Unlike the BLOB kind, a null descriptor still yields an engine: its ID is 0 until Initialize
// binds it. This lets the stream that holds the dictionary be read before there is any descriptor.
TzvBaseStreamEngine* TzvBaseStreamEngine::CreateEngine(TzvBaseStreamDescriptor* aDescriptor, TzvBlockAccess* aDataFile,
                                                       TzvBaseTransaction* aTrans) {
  // The dictionary lives inside a stream, so it cannot name its own reader: the file does.
  const TzvString name =
      aDataFile != nullptr && aDataFile->baFile != nullptr ? aDataFile->baFile->fiStreamEngineName : TzvString();
  return zvsrCreateSubEngine<EzvStreamEngineException, TFactory>(&zvClassInfo, name, u"stream", aDescriptor, aDataFile,
                                                                 aTrans);
}

TzvBaseStreamEngine* TzvBaseStreamEngine::CreateEngine(TzvDataDictionary* aDictionary, TzvBlockAccess* aDataFile,
                                                       TzvBaseTransaction* aTrans) {
  return CreateEngine(aDictionary != nullptr ? aDictionary->StreamDescriptor() : nullptr, aDataFile, aTrans);
}

// Checks the engine name in the descriptor, whereas CreateEngine goes by the name in the data
// file.
void TzvBaseStreamEngine::CheckValidFromDescriptor(TzvBaseStreamDescriptor* aDescriptor) {
  if (aDescriptor == nullptr) return;
  zvsrCheckSubEngineDescriptor<EzvStreamEngineException>(&zvClassInfo, aDescriptor->StreamEngine(), u"stream",
                                                         aDescriptor);
}

void TzvBaseStreamEngine::CheckValidFromTableDescriptor(TzvBaseTableDescriptor* aTableDescriptor) {
  // The cast gives null for a descriptor of another type, and such a table passes without a check.
  if (auto* dictionary = dynamic_cast<TzvDataDictionary*>(aTableDescriptor))
    CheckValidFromDescriptor(dictionary->StreamDescriptor());
}

// Rebinding changes the ID only; the data file and table version stay as constructed.
void TzvBaseStreamEngine::Initialize(TzvBaseStreamDescriptor* aDescriptor) {
  bseID = aDescriptor != nullptr ? aDescriptor->ID() : 0;
}

// Forwards to the virtual overload, so an engine that overrides that one is also reached from
// here.
void TzvBaseStreamEngine::Initialize(TzvDataDictionary* aDictionary) {
  Initialize(aDictionary != nullptr ? aDictionary->StreamDescriptor() : nullptr);
}

// ---- auto-increment engines ----------------------------------------------------------------------------------------

TzvBaseAutoIncEngine::TzvBaseAutoIncEngine(TzvBaseAutoIncDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                           TzvBaseTransaction* /*aTrans*/)
    : TzvBaseSubEngine(aDescriptor->ID(), VersionOf(aFiles)), baieDataFile(FileOf(aFiles, aDescriptor->FileNumber())) {}

// Null for a table without an auto-increment descriptor, so callers must be ready to have no
// counter engine.
TzvBaseAutoIncEngine* TzvBaseAutoIncEngine::CreateEngine(TzvBaseAutoIncDescriptor* aDescriptor,
                                                         const TzvBlockAccessList& aFiles, TzvBaseTransaction* aTrans) {
  if (aDescriptor == nullptr) return nullptr;
  return zvsrCreateSubEngine<EzvBaseAutoIncEngineException, TFactory>(&zvClassInfo, aDescriptor->AutoIncEngine(),
                                                                      u"autoinc", aDescriptor, aFiles, aTrans);
}

TzvBaseAutoIncEngine* TzvBaseAutoIncEngine::CreateEngine(TzvBaseTableDescriptor* aDataDict,
                                                         const TzvBlockAccessList& aFiles, TzvBaseTransaction* aTrans) {
  return CreateEngine(aDataDict != nullptr ? aDataDict->AutoIncDescriptor() : nullptr, aFiles, aTrans);
}

void TzvBaseAutoIncEngine::CheckValidFromDescriptor(TzvBaseAutoIncDescriptor* aDescriptor) {
  if (aDescriptor == nullptr) return;
  zvsrCheckSubEngineDescriptor<EzvBaseAutoIncEngineException>(&zvClassInfo, aDescriptor->AutoIncEngine(), u"autoinc",
                                                              aDescriptor);
}

// Needs a non-null table descriptor; one without an auto-increment descriptor passes.
void TzvBaseAutoIncEngine::CheckValidFromTableDescriptor(TzvBaseTableDescriptor* aTableDescriptor) {
  CheckValidFromDescriptor(aTableDescriptor->AutoIncDescriptor());
}

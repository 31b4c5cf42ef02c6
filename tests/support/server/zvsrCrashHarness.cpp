/*
 * Records file operations on one folder and rebuilds what the folder would hold had the run
 * stopped at a chosen operation. The recorder hooks into the file layer, maps descriptors to names
 * and appends matching calls to an ordered list under a lock. zvKillImage and zvPowerCutImage
 * replay that list over a starting image: the first keeps finished writes whether synced or not,
 * the second just what file and folder syncs made durable. zvReadFolderImage and
 * zvWriteFolderImage carry such images from and to disk, so the starting image has to be taken
 * before the recorded operations run.
 */
#include "zvsrCrashHarness.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

namespace fs = std::filesystem;

namespace {

std::string WithSlash(std::string aPath) {
  if (aPath.empty() || aPath.back() != '/') aPath += '/';
  return aPath;
}

void Apply(std::vector<uint8_t>& aBytes, int64_t aOffset, const uint8_t* aData, std::size_t aCount) {
  // A write past the end fills the gap with zeros: 2 bytes at offset 10 of a 4-byte file give 12
  // bytes, with 4 to 9 zero.
  if (aBytes.size() < std::size_t(aOffset) + aCount) aBytes.resize(std::size_t(aOffset) + aCount, 0);
  std::copy(aData, aData + aCount, aBytes.begin() + aOffset);
}

// The first half of a write: what reaches the disk of a write a crash cuts.
std::size_t TornCount(const TzvFileOp& aOp) {
  // Rounds down, so 5 bytes leave 2 and a single byte leaves nothing.
  return aOp.Data.size() / 2;
}

} // namespace

TzvCrashRecorder::TzvCrashRecorder(const std::string& aFolder) {
  fFolders.push_back(WithSlash(aFolder));
  char resolved[PATH_MAX];
  // Links in /proc/self/fd show resolved paths, so both spellings of the folder are needed to
  // match.
  if (::realpath(aFolder.c_str(), resolved) != nullptr) fFolders.push_back(WithSlash(resolved));
  // Files of the folder open already (an engine that committed before the recording): their later writes count.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    const fs::path target = fs::read_symlink(entry.path(), linkError);
    if (linkError) continue;
    const std::string name = NameOf(target.string());
    if (!name.empty()) fNames[std::atoi(entry.path().filename().c_str())] = name;
  }
  TzvplFileRecorder* expected = nullptr;
  // Installed last, since calls on other threads may arrive at once and the code above fills
  // fNames without the lock. If another recorder holds the slot, this one stays inactive.
  fInstalled = zvplFileFaults().Recorder.compare_exchange_strong(expected, this);
}

TzvCrashRecorder::~TzvCrashRecorder() {
  Stop();
}

void TzvCrashRecorder::Stop() {
  if (!fInstalled) return;
  TzvplFileRecorder* expected = this;
  zvplFileFaults().Recorder.compare_exchange_strong(expected, nullptr);
  fInstalled = false;
  // A call under way on another thread finishes under the lock.
  std::lock_guard<std::mutex> guard(fLock);
}

std::string TzvCrashRecorder::NameOf(const std::string& aPath) const {
  // Matches direct children only: under /t/db/, the path /t/db/a gives a, while /t/db/sub/a and
  // the folder itself give an empty name, which callers take as outside the folder.
  for (const std::string& f : fFolders)
    if (aPath.size() > f.size() && aPath.compare(0, f.size(), f) == 0 && aPath.find('/', f.size()) == std::string::npos)
      return aPath.substr(f.size());
  return std::string();
}

void TzvCrashRecorder::Add(TzvFileOp aOp) {
  fOps.push_back(std::move(aOp));
}

void TzvCrashRecorder::Opened(const std::string& aPath, int aFd, bool aCreated) {
  std::lock_guard<std::mutex> guard(fLock);
  const std::string name = NameOf(aPath);
  if (name.empty()) {
    // Descriptor numbers are reused: a stale entry would credit writes on this file to an earlier
    // one.
    fNames.erase(aFd);
    return;
  }
  fNames[aFd] = name;
  if (aCreated) Add({TzvFileOpKind::foCreate, name});
}

void TzvCrashRecorder::Closed(int aFd) {
  std::lock_guard<std::mutex> guard(fLock);
  fNames.erase(aFd);
}

void TzvCrashRecorder::Written(int aFd, int64_t aOffset, const void* aBuffer, uint32_t aCount) {
  std::lock_guard<std::mutex> guard(fLock);
  auto it = fNames.find(aFd);
  if (it == fNames.end()) return;
  const auto* p = static_cast<const uint8_t*>(aBuffer);
  Add({TzvFileOpKind::foWrite, it->second, aOffset, int64_t(aCount), std::vector<uint8_t>(p, p + aCount)});
}

void TzvCrashRecorder::Synced(int aFd) {
  std::lock_guard<std::mutex> guard(fLock);
  auto it = fNames.find(aFd);
  if (it != fNames.end()) Add({TzvFileOpKind::foSync, it->second});
}

void TzvCrashRecorder::Resized(int aFd, int64_t aSize) {
  std::lock_guard<std::mutex> guard(fLock);
  auto it = fNames.find(aFd);
  if (it != fNames.end()) Add({TzvFileOpKind::foResize, it->second, 0, aSize});
}

void TzvCrashRecorder::Unlinked(const std::string& aPath) {
  std::lock_guard<std::mutex> guard(fLock);
  const std::string name = NameOf(aPath);
  if (!name.empty()) Add({TzvFileOpKind::foUnlink, name});
}

void TzvCrashRecorder::FolderSynced(const std::string& aFolder) {
  std::lock_guard<std::mutex> guard(fLock);
  for (const std::string& f : fFolders)
    if (WithSlash(aFolder) == f) {
      // Returning at the first match records one sync even when both spellings of the folder are
      // the same.
      Add({TzvFileOpKind::foFolderSync, std::string()});
      return;
    }
}

void TzvCrashRecorder::Renamed(const std::string& aOldPath, const std::string& aNewPath) {
  std::lock_guard<std::mutex> guard(fLock);
  const std::string from = NameOf(aOldPath);
  const std::string to = NameOf(aNewPath);
  if (from.empty() && to.empty()) return;
  // A file renamed into the folder from elsewhere is not modelled: it shows as created empty.
  if (from.empty()) {
    Add({TzvFileOpKind::foCreate, to});
    return;
  }
  // A move out of the folder has an empty new name, which the replays treat as a removal.
  Add({TzvFileOpKind::foRename, from, 0, 0, {}, to});
  // Open descriptors follow the file, so later writes are recorded under the new name.
  for (auto& [fd, name] : fNames)
    if (name == from) name = to;
}

std::string TzvCrashRecorder::Describe(std::size_t aIndex) const {
  if (aIndex >= fOps.size()) return "after the last operation";
  const TzvFileOp& op = fOps[aIndex];
  switch (op.Kind) {
  case TzvFileOpKind::foCreate:
    return "create " + op.Name;
  case TzvFileOpKind::foWrite:
    return "write " + op.Name + " @" + std::to_string(op.Offset) + " +" + std::to_string(op.Data.size());
  case TzvFileOpKind::foSync:
    return "sync " + op.Name;
  case TzvFileOpKind::foResize:
    return "resize " + op.Name + " to " + std::to_string(op.Size);
  case TzvFileOpKind::foUnlink:
    return "unlink " + op.Name;
  case TzvFileOpKind::foFolderSync:
    return "folder sync";
  case TzvFileOpKind::foRename:
    return "rename " + op.Name + " to " + op.NewName;
  }
  return "?";
}

TzvFolderImage zvReadFolderImage(const std::string& aFolder) {
  TzvFolderImage image;
  for (const auto& entry : fs::directory_iterator(aFolder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    image[entry.path().filename().string()] =
        std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return image;
}

void zvWriteFolderImage(const std::string& aFolder, const TzvFolderImage& aImage) {
  // Clears old files first, or one that is not in the image would survive; subfolders stay.
  for (const auto& entry : fs::directory_iterator(aFolder))
    if (!entry.is_directory()) fs::remove(entry.path());
  for (const auto& [name, bytes] : aImage) {
    std::ofstream out(WithSlash(aFolder) + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
}

TzvFolderImage zvKillImage(const TzvFolderImage& aBefore, const std::vector<TzvFileOp>& aOps, std::size_t aCut) {
  TzvFolderImage image = aBefore;
  // Operations before aCut apply in full; at aCut a write applies by half and the others not at
  // all. For create, write of 8 bytes, sync, a cut of 1 leaves a 4-byte file, and a cut of 3 or
  // more applies everything.
  for (std::size_t i = 0; i < aOps.size() && i <= aCut; ++i) {
    const TzvFileOp& op = aOps[i];
    const bool torn = i == aCut;
    switch (op.Kind) {
    case TzvFileOpKind::foCreate:
      if (!torn) image[op.Name].clear();
      break;
    case TzvFileOpKind::foWrite:
      // The count test keeps operator[] from bringing back a file that has been removed.
      if (image.count(op.Name) != 0)
        Apply(image[op.Name], op.Offset, op.Data.data(), torn ? TornCount(op) : op.Data.size());
      break;
    case TzvFileOpKind::foResize:
      if (!torn && image.count(op.Name) != 0) image[op.Name].resize(std::size_t(op.Size), 0);
      break;
    case TzvFileOpKind::foUnlink:
      if (!torn) image.erase(op.Name);
      break;
    case TzvFileOpKind::foRename:
      if (!torn && image.count(op.Name) != 0) {
        std::vector<uint8_t> bytes = std::move(image[op.Name]);
        image.erase(op.Name);
        if (!op.NewName.empty()) image[op.NewName] = std::move(bytes);
      }
      break;
    // Syncs change nothing here: a killed process loses no data that the system has already taken.
    default:
      break;
    }
  }
  return image;
}

TzvFolderImage zvPowerCutImage(const TzvFolderImage& aBefore, const std::vector<TzvFileOp>& aOps, std::size_t aCut) {
  // Files by a serial number (an inode): names point at them; each has its current and its durable bytes.
  struct TFile {
    std::vector<uint8_t> Current;
    std::vector<uint8_t> Durable;
  };
  std::vector<TFile> files;
  std::map<std::string, std::size_t> names, durableNames;
  for (const auto& [name, bytes] : aBefore) {
    files.push_back({bytes, bytes});
    names[name] = files.size() - 1;
  }
  durableNames = names;
  const std::size_t end = std::min(aCut, aOps.size());
  for (std::size_t i = 0; i < end; ++i) {
    const TzvFileOp& op = aOps[i];
    switch (op.Kind) {
    case TzvFileOpKind::foCreate:
      // A new file even if the name exists; an old one with a durable name stays reachable through
      // durableNames until a folder sync.
      files.push_back({});
      names[op.Name] = files.size() - 1;
      break;
    case TzvFileOpKind::foWrite:
      if (names.count(op.Name) != 0) Apply(files[names[op.Name]].Current, op.Offset, op.Data.data(), op.Data.size());
      break;
    case TzvFileOpKind::foResize:
      if (names.count(op.Name) != 0) files[names[op.Name]].Current.resize(std::size_t(op.Size), 0);
      break;
    case TzvFileOpKind::foSync:
      // Makes the bytes durable but not the name: create, write, sync and a cut at 3 leave no
      // file, while a folder sync added before a cut at 4 keeps it in full.
      if (names.count(op.Name) != 0) files[names[op.Name]].Durable = files[names[op.Name]].Current;
      break;
    case TzvFileOpKind::foUnlink:
      // The bytes stay in files, so a cut before the next folder sync brings back a file whose
      // name was durable.
      names.erase(op.Name);
      break;
    case TzvFileOpKind::foFolderSync:
      durableNames = names;
      break;
    case TzvFileOpKind::foRename:
      if (names.count(op.Name) != 0) {
        const std::size_t file = names[op.Name];
        names.erase(op.Name);
        if (!op.NewName.empty()) names[op.NewName] = file;
      }
      break;
    }
  }
  TzvFolderImage image;
  for (const auto& [name, file] : durableNames)
    image[name] = files[file].Durable;
  if (aCut < aOps.size() && aOps[aCut].Kind == TzvFileOpKind::foWrite) {
    const TzvFileOp& op = aOps[aCut];
    // The torn write reaches the disk only in the file the name leads to after the crash.
    auto now = names.find(op.Name);
    auto kept = durableNames.find(op.Name);
    // Comparing indexes catches a file recreated under the same name: with no folder sync since,
    // the name leads to the old file, which the write must not touch.
    if (now != names.end() && kept != durableNames.end() && now->second == kept->second)
      Apply(image[op.Name], op.Offset, op.Data.data(), TornCount(op));
  }
  return image;
}

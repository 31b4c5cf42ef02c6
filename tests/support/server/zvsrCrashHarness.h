// A crash harness on the platform file layer: a recording layer at its hook logs every create, write, sync, resize,
// removal, rename and folder sync under one folder (a rename is durable only after a folder sync, like a create); from a folder image taken before the recording and the log, it builds
// what a crash at any point of the log leaves behind:
//   - a kill (the process dies): every change before the cut, the write at the cut torn (its first half);
//   - a power cut: only what syncs made durable before the cut (a file's data at its last sync, the folder's names
//     at its last sync), plus the torn write at the cut when its file survives.
// Writes through descriptors opened write-through count as not durable until a sync: a stricter model.
//
//   TzvCrashRecorder rec(folder);              // records while it lives
//   ... run the operation ...
//   for (size_t cut = 0; cut <= rec.Ops().size(); ++cut)
//     zvWriteFolderImage(folder, zvPowerCutImage(before, rec.Ops(), cut));
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zvplFile.h"

enum class TzvFileOpKind : uint8_t { foCreate, foWrite, foSync, foResize, foUnlink, foFolderSync, foRename };

struct TzvFileOp {
  TzvFileOpKind Kind;
  std::string Name; // the file's name in the folder (empty for a folder sync; a rename's old name)
  int64_t Offset = 0;
  int64_t Size = 0;
  std::vector<uint8_t> Data = {};
  std::string NewName = {}; // a rename's new name (a name outside the folder: the file left it)
};

// The files of one flat folder: name -> bytes.
using TzvFolderImage = std::map<std::string, std::vector<uint8_t>>;

class TzvCrashRecorder : public TzvplFileRecorder {
public:
  // Installs itself at the file layer's hook and records what happens under aFolder (ending in '/'), through
  // descriptors opened from then on and those of the folder's files open already.
  explicit TzvCrashRecorder(const std::string& aFolder);
  // Removes itself from the hook.
  ~TzvCrashRecorder() override;
  TzvCrashRecorder(const TzvCrashRecorder&) = delete;
  TzvCrashRecorder& operator=(const TzvCrashRecorder&) = delete;

  // Stops recording (the log stays).
  void Stop();
  const std::vector<TzvFileOp>& Ops() const { return fOps; }
  // One line per operation ("write t.zvt @4096 +4096", ...), for failure messages.
  std::string Describe(std::size_t aIndex) const;

  void Opened(const std::string& aPath, int aFd, bool aCreated) override;
  void Closed(int aFd) override;
  void Written(int aFd, int64_t aOffset, const void* aBuffer, uint32_t aCount) override;
  void Synced(int aFd) override;
  void Resized(int aFd, int64_t aSize) override;
  void Unlinked(const std::string& aPath) override;
  void FolderSynced(const std::string& aFolder) override;
  void Renamed(const std::string& aOldPath, const std::string& aNewPath) override;

private:
  // The name of aPath inside the folder; empty when it lies elsewhere.
  std::string NameOf(const std::string& aPath) const;
  void Add(TzvFileOp aOp);

  std::vector<std::string> fFolders; // as given and resolved
  std::mutex fLock;
  std::map<int, std::string> fNames;
  std::vector<TzvFileOp> fOps;
  bool fInstalled = false;
};

// The regular files of aFolder.
TzvFolderImage zvReadFolderImage(const std::string& aFolder);
// Removes the files of aFolder (folders inside stay) and writes aImage into it.
void zvWriteFolderImage(const std::string& aFolder, const TzvFolderImage& aImage);
// What a kill at aOps[aCut] leaves (aCut == size: after the last operation).
TzvFolderImage zvKillImage(const TzvFolderImage& aBefore, const std::vector<TzvFileOp>& aOps, std::size_t aCut);
// What a power cut at aOps[aCut] leaves.
TzvFolderImage zvPowerCutImage(const TzvFolderImage& aBefore, const std::vector<TzvFileOp>& aOps, std::size_t aCut);

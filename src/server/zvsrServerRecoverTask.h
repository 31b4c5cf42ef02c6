// The task that salvages the records of a damaged table: every physical block of the table's files is read past the
// cache (a block that cannot be read comes as none), the blocks whose owner id belongs to the record engine of the
// table or of one of its nested tables go to that engine, which finds the records inside, and each record is saved
// into the "_Recovered" table, or into the "_Failed" table (same fields, no indices) when it cannot be inserted
// there. The source is left as it is. The whole run is one transaction on the "_Recovered" table's context, with a
// forced one-day deadline.
//
// Owner ids read from blocks are file input: they only look the id map up, bounded by its size, and never grow it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zvsrBufferManager.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTaskInfo.h"

class TzvServerDatabase;
class TzvBaseFile;
class TzvServerRecoverContainer;
class TzvServerRecoverTaskInfo;

// The cookie of a run: the cursor's record cookie plus the file and block being scanned.
struct TzvServerRecoverCookie : TzvServerTableCursor::TzvRecoverCookie {
  int32_t FileIndex = 0;
  TzvBlockNumber BlockNumber = 0;
};

class TzvServerRecoverNode {
public:
  // Reads the source record engine's owner id and file number, collects the BLOB fields and copies the source's
  // auto-increment value to both new tables (12289 of either counts as success). Owns the three cursors from here
  // on (not when it raises).
  TzvServerRecoverNode(TzvServerRecoverContainer* aOwner, TzvServerTableCursor* aFailedCursor,
                       TzvServerTableCursor* aTargetCursor, TzvServerTableCursor* aSourceCursor);
  ~TzvServerRecoverNode();
  TzvServerRecoverNode(const TzvServerRecoverNode&) = delete;
  TzvServerRecoverNode& operator=(const TzvServerRecoverNode&) = delete;

  // Lets the record engine find the records of aBlock; true when the scan must stop.
  bool IterateBlock(TzvServerRecoverCookie& aCookie, TzvBlockNumber aBlockNumber, PzvBlock aBlock);
  void Release() noexcept;

  TzvServerTableCursor* SourceCursor() const noexcept { return srnSourceCursor; }
  TzvServerTableCursor* TargetCursor() const noexcept { return srnTargetCursor; }
  TzvServerTableCursor* FailedCursor() const noexcept { return srnFailedCursor; }
  int32_t ID() const noexcept { return srnID; }
  int32_t FileNumber() const noexcept { return srnFileNumber; }

private:
  TzvServerRecoverContainer* srnOwner;
  TzvServerTableCursor* srnSourceCursor;
  TzvServerTableCursor* srnTargetCursor;
  TzvServerTableCursor* srnFailedCursor;
  std::vector<int32_t> srnBlobFields;
  int32_t srnID = -1;
  int32_t srnFileNumber = 0;
};

class TzvServerRecoverContainer {
public:
  // The two new tables are in one database. Owns cursors and databases from here on; when it raises they stay with
  // the caller.
  TzvServerRecoverContainer(TzvServerTableCursor* aSourceCursor, TzvServerTableCursor* aFailedCursor,
                            TzvServerTableCursor* aTargetCursor);
  // Frees the nodes, closes the inactive tables of the target's folder, frees the databases, wipes the password.
  ~TzvServerRecoverContainer();
  TzvServerRecoverContainer(const TzvServerRecoverContainer&) = delete;
  TzvServerRecoverContainer& operator=(const TzvServerRecoverContainer&) = delete;

  uint32_t GetTotalBlockCount() const;
  TzvAbstractSession* GetSession() const;
  bool MakeSnapshot(uint32_t aBlocksRead, uint32_t aBlocksWritten, TzvResult aErrorCode);
  TzvResult Execute();
  TzvResult ConvertException(const std::exception_ptr& aException);
  // The node owning blocks of file aFile with owner id aID, or nil (aID read from a block: bounded look-up).
  TzvServerRecoverNode* NodeFor(int32_t aFile, int32_t aID) const noexcept;

  TzvServerRecoverTaskInfo* srcOwner = nullptr;

private:
  void AddNodes(TzvBaseTableMapperDescriptor* aParent, const TzvString& aParentPath, const TzvString& aTargetParent,
                const TzvString& aFailedParent);
  TzvBlockIteratorResult Block(TzvServerRecoverCookie& aCookie, TzvBlockNumber aBlockNumber, PzvBlock aBlock);

  std::vector<std::unique_ptr<TzvServerRecoverNode>> srcNodes;
  TzvServerDatabase* srcSourceDatabase = nullptr;
  TzvServerDatabase* srcTargetDatabase = nullptr;
  TzvString srcPassword;
  TzvString srcSourceName, srcTargetName, srcFailedName;
  uint32_t srcBaseBlocksRead = 0, srcBaseBlocksWritten = 0;
  uint32_t srcCurrentBlocksRead = 0, srcCurrentBlocksWritten = 0;
  uint32_t srcBlocksRead = 0, srcBlocksWritten = 0;
  std::vector<std::vector<TzvServerRecoverNode*>> srcIDMap;
  std::vector<TzvBaseFile*> srcFiles;
};

class TzvServerRecoverTaskInfo : public TzvServerTaskInfo {
public:
  ZV_CLASSINFO(TzvClassInfo)
  explicit TzvServerRecoverTaskInfo(TzvServerRecoverContainer* aContainer);
  ~TzvServerRecoverTaskInfo() override;
  TzvResult Execute() override;

private:
  std::unique_ptr<TzvServerRecoverContainer> rtiContainer;
};

// Tests: hears every progress report of a recovery (blocks visited, blocks read, the code) before the task does.
extern std::function<void(uint32_t aRead, uint32_t aWritten, TzvResult aCode)> gzvRecoverSnapshotHook;
// Test hook: called after each visited block with the task's cookie (its target, failed table and level count); True
// stops the scan there.
extern std::function<bool(TzvServerRecoverCookie& aCookie)> gzvRecoverBlockHook;

// The maker of the recover task.
TzvServerTaskInfo* zvMakeRecoverTask(TzvServerTableCursor* aSource, TzvServerTableCursor* aFailed,
                                     TzvServerTableCursor* aRecovered);

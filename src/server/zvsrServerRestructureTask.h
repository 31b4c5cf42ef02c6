// The task that copies a table: every record of a table and of each nested table goes through a record mapper into
// a freshly built table whose indices are built in bulk. Restructure and pack then swap the copy in under the
// source's name; backup leaves it in the other folder.
//
// TzvServerRestructureContainer is the whole run (its nodes, the two databases, the mapping); a
// TzvServerRestructureNode copies one table inside one transaction of the target's context; the task runs the
// container on its thread.
//
// The swap of a persistent table on disk is crash-safe through a swap record in the folder (zvsrServerSwapRecord):
// written before the copy starts, advanced before the first rename, removed after the last step; the copy's files
// are synced before the first rename. In memory and for temporary tables the same three steps run without a record
// (source to the backup name, copy to the source name, backup deleted); a failure puts the source back.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "zvsrServerSwapRecord.h"
#include "zvsrServerTaskInfo.h"

class TzvServerDatabase;
class TzvServerTableCursor;
class TzvBaseTableMapperDescriptor;
class TzvBaseRecordMapperDescriptor;
class TzvBaseRecordMapperEngine;
class TzvBaseBulkBuilder;
class TzvServerRestructureContainer;
class TzvServerRestructureTaskInfo;

// Tests: the swap calls this between its steps (1: the source is under the backup name, 2: the copy is under the
// source name, 3: the backup is deleted); raising stands for a failure of the step just done or, at 3, of the
// delete.
extern std::function<void(int aStep)> gzvRestructureSwapHook;
// Tests: called after a node's commit with the target's exact count; may change the count (an exact count that
// differs from the source's ends the run with 8962).
extern std::function<void(uint32_t& aTargetCount)> gzvRestructureCountHook;

// Tests: hears every progress report of a run (the totals and the code) before the task does.
extern std::function<void(uint32_t aRead, uint32_t aWritten, TzvResult aCode)> gzvRestructureSnapshotHook;

class TzvServerRestructureNode {
public:
  // Reads the source's exact record count when there is a mapping. The node owns both cursors from here on.
  TzvServerRestructureNode(TzvServerRestructureContainer* aOwner, TzvBaseRecordMapperDescriptor* aMapperDesc,
                           TzvServerTableCursor* aTargetCursor, TzvServerTableCursor* aSourceCursor);
  // Frees both cursors (nothing for a cursor taken back with Release).
  ~TzvServerRestructureNode();
  TzvServerRestructureNode(const TzvServerRestructureNode&) = delete;
  TzvServerRestructureNode& operator=(const TzvServerRestructureNode&) = delete;

  // Copies the table; raises its result code when that is not 0.
  void Execute();
  // Gives the cursors back to the caller (a container that fails to build).
  void Release() noexcept;

  uint32_t RecordCount() const noexcept { return srnRecordCount; }
  TzvServerTableCursor* SourceCursor() const noexcept { return srnSourceCursor; }
  TzvServerTableCursor* TargetCursor() const noexcept { return srnTargetCursor; }
  uint32_t RecordsRead = 0;
  uint32_t RecordsWritten = 0;
  bool TransactionStarted = false;

private:
  // The per-record step: 0, or the result that stops the copy.
  TzvResult CopyRecord(const void* aSource);

  TzvServerRestructureContainer* srnOwner;
  TzvServerTableCursor* srnSourceCursor;
  TzvServerTableCursor* srnTargetCursor;
  TzvBaseRecordMapperDescriptor* srnMapperDesc;
  uint32_t srnRecordCount = 0;
  TzvBaseBulkBuilder* srnBulkBuilder = nullptr;
  std::exception_ptr srnBuilderException;
  std::vector<uint8_t> srnBuffer;
  std::vector<uint8_t> srnTargetBuffer;
  TzvResult srnError = 0;
  TzvBaseRecordMapperEngine* RecordMapper = nullptr;
};

class TzvServerRestructureContainer {
public:
  // Builds the run: on success it owns both cursors, both databases and aMapperDesc; when it raises, they stay with
  // the caller.
  TzvServerRestructureContainer(TzvServerTableCursor* aSourceCursor, TzvBaseTableMapperDescriptor* aMapperDesc,
                                TzvServerTableCursor* aTargetCursor);
  // Frees what Execute did not (nodes, a target that was never swapped in, databases); wipes the password.
  ~TzvServerRestructureContainer();
  TzvServerRestructureContainer(const TzvServerRestructureContainer&) = delete;
  TzvServerRestructureContainer& operator=(const TzvServerRestructureContainer&) = delete;

  uint32_t GetRecordCount() const;
  TzvAbstractSession* GetSession() const;
  // A node's counts plus the base totals to the task; true when the task was cancelled. A sum beyond 32 bits raises.
  bool MakeSnapshot(uint32_t aRecordsRead, uint32_t aRecordsWritten, TzvResult aErrorCode);
  // The run; its result is the task's (reported through the final snapshot).
  TzvResult Execute();
  TzvResult ConvertException(const std::exception_ptr& aException);

  TzvServerRestructureTaskInfo* srcOwner = nullptr;
  uint32_t srcBaseRecordsRead = 0, srcBaseRecordsWritten = 0;
  uint32_t srcCurrentRecordsRead = 0, srcCurrentRecordsWritten = 0;

private:
  void AddNodes(TzvBaseTableMapperDescriptor* aParent, const TzvString& aParentPath, const TzvString& aTargetParent);
  void CopyStreams();
  void FreeNodes() noexcept;
  void FreeDatabases() noexcept;
  // The end of a restructure or pack (same database) under the folder's table list lock.
  TzvResult Swap(TzvResult aResult);
  TzvResult SwapOnDisk();
  TzvResult SwapInMemory();
  void DeleteTarget() noexcept;

  std::vector<std::unique_ptr<TzvServerRestructureNode>> srcNodes;
  TzvServerDatabase* srcSourceDatabase = nullptr;
  TzvServerDatabase* srcTargetDatabase = nullptr;
  TzvBaseTableMapperDescriptor* srcMapperDesc = nullptr;
  TzvString srcPassword;
  TzvString srcSourceName, srcTargetName;
  // The swap on disk: the record written when the run began (nothing for a backup or a table in memory).
  bool srcRecorded = false;
  TzvSwapRecord srcRecord;
  std::string srcFolderPath;
  bool srcTargetLeft = false; // the target was deleted or swapped in
};

class TzvServerRestructureTaskInfo : public TzvServerTaskInfo {
public:
  ZV_CLASSINFO(TzvClassInfo)
  // Becomes aContainer's owner (and frees it).
  explicit TzvServerRestructureTaskInfo(TzvServerRestructureContainer* aContainer);
  ~TzvServerRestructureTaskInfo() override;
  TzvResult Execute() override;

private:
  std::unique_ptr<TzvServerRestructureContainer> rtiContainer;
};

// The maker of the restructure, pack and backup tasks (the container's constructor; the task).
TzvServerTaskInfo* zvMakeRestructureTask(TzvServerTableCursor* aSource, TzvBaseTableMapperDescriptor* aMapping,
                                         TzvServerTableCursor* aTarget);

// The SQL layer's handle on one table or result set: a server cursor (owned unless LeaveCursorOpen), a record
// buffer of the table's record length, two key buffers for ranges, navigation, writes with 512-record batch posting
// and the active index. It calls the cursor's sbc/sac workers, which take neither session lock nor deadline: every
// caller is inside a statement that holds both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "dictionary/zvsdTypes.h"
#include "zvllStreams.h"
#include "zvllTypes.h"
#include "zvllVariant.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlFieldProxy.h"

class TzvCompKeyDescriptor;
class TzvFieldsDescriptor;
class IzvRequestCloseHandler;
class TzvMemoryStream;

// The records one batch collects before it is sent.
inline constexpr int32_t zvSqlBatchPostRecords = 512;
// CurIndex until the first SetIndex.
inline constexpr char16_t zvSqlUnknownIndexName[] = u"$$$UnKnOwN$$$";

// A destroy handler: its code and its data; RemoveDestroyNotifification compares the code only.
struct TzvSqlDestroyNotification {
  void (*Code)(void* aData, TzvSqlTableProxy* aSender) = nullptr;
  void* Data = nullptr;
};

// Called per record of an iteration; false stops it.
using TzvSqlTableIterator = std::function<bool(void* aCookie)>;
// Called per key of an index iteration; false stops it.
using TzvSqlIndexIterator = std::function<bool(void* aCookie, TzvRefNr aRefId, PzvKeyBuffer aKey)>;

class TzvSqlTableProxy : public TzvLifetimeTrackedObject {
public:
  // aCursor must not be nil. FName takes the cursor's root name when aName equals it ignoring case.
  TzvSqlTableProxy(TzvObject* aOwner, TzvSqlDatabaseProxy* aDataBase, TzvSqlAbstractCursor* aCursor,
                   const TzvString& aName, const TzvString& aAlias, TzvSqlOpenmode aOpenMode, bool aOwnDatabase);
  ~TzvSqlTableProxy() override;

  // ---- life ----
  void Close();
  // Forgets the cursor without closing it.
  void ReleaseCursor() noexcept;
  void SetAlias(const TzvString& aAlias) { FAlias = aAlias; }
  virtual void SetCloseNotification(IzvRequestCloseHandler* aHandler);
  virtual void AddDestroyNotifification(const TzvSqlDestroyNotification& aOnRequestDestroy);
  virtual void RemoveDestroyNotifification(const TzvSqlDestroyNotification& aOnRequestDestroy);
  bool IsForceNested();
  // The session's effective option "NONSTRICTASSIGNMENT" is exactly "1"; an empty value is read again each time.
  bool UseNonStrictAssignment();
  bool IsWrapper();

  // ---- fields ----
  int32_t FieldCount() const noexcept;
  // Raises ERangeError "Field Index out of range (n)" outside 0 .. FieldCount - 1; answers the field number.
  int32_t CheckFieldIndex(int32_t aIndex) const;
  // Fields whose descriptor allows client access.
  int32_t VisibleFieldCount() const noexcept;
  // The field proxy of field aIndex, unchecked.
  TzvSqlFieldProxy* FieldNC(int32_t aIndex) const noexcept { return fFieldList->GetItem(aIndex); }
  // The field proxy of field aIndex; ERangeError "Field Index out of range (n)" outside 0 .. FieldCount - 1.
  TzvSqlFieldProxy* FieldC(int32_t aIndex) const { return fFieldList->GetItem(CheckFieldIndex(aIndex)); }
  // The first field proxy named aName ignoring case; nil when none.
  TzvSqlFieldProxy* FieldByName(const TzvString& aName) const { return fFieldList->FieldByName(aName); }
  // The first field that is not hidden; EzvInternalSQLException "No visible fields in table" when all are.
  TzvSqlFieldProxy* FirstVisibleField() const;
  TzvSQLFieldList* FieldList() const noexcept { return fFieldList.get(); }

  // ---- navigation (true when a record was read into the record buffer) ----
  virtual bool First();
  virtual bool Last();
  virtual bool Next();
  bool Prior();
  bool Eof();
  bool RangeIsEmpty();
  TzvResult GetRecordByIDDirect(TzvRefNr aID);
  virtual TzvResult GetRecordByID(TzvRefNr aID, TzvLockType aLockType);
  virtual TzvRefNr GetCurrentRecordID();
  virtual uint32_t GetRecordCount();
  void ClearNoRecordFlag() noexcept { NoRecord = false; }
  // Every field NULL (the NULL row of an outer join); NoRecord becomes true.
  virtual void NullRecord();
  // Installs another record buffer and answers the previous one.
  PzvRecordBuffer SwapRecordBuffer(PzvRecordBuffer aNewBuffer) noexcept;

  // ---- writes ----
  void Insert();
  void SetDefaults();
  // Raises EzvSqlDatabaseProxyException on a failed insert unless aResultChecked; batch posts answer 0.
  TzvResult Post(bool aResultChecked);
  TzvResult PostNoDefaults() noexcept;
  TzvResult Update();
  TzvResult Delete();
  void BeginBatchPostMode();
  void EndBatchPostMode(bool aCancel);

  // ---- index ----
  virtual void SetIndex(const TzvString& aIndexName);
  int32_t GetCurrentIndexIndex();
  // Key fields of the active index when its key is composite, else 0.
  virtual int32_t GetSegments();
  // One value per key segment. Counts above the segment count are capped; trailing NULL or unassigned values are
  // dropped (a NULL first value stays, an unassigned one leaves that side open); the built counts go to the cursor.
  // With aPartialLength > 0 the arrays hold one further, partial value.
  virtual void SetRange(const std::vector<TzvVariant>& aStartValues, const std::vector<TzvVariant>& aEndValues,
                        int32_t aLowCount, int32_t aHighCount, bool aIncludeLowLimit, bool aIncludeHighLimit,
                        int32_t aPartialLength);
  // An equal range on the first segment.
  void SetRange1(const TzvVariant& aValue);
  void ClearRange();
  bool InSetRange() const noexcept { return FInSetRange; }

  // ---- iteration ----
  // Every record of the current range in index order (reverse with aBackward) until aIterator answers false.
  // aCopyData false: the record buffer points at each record where it lies (read only), and the proxy's own
  // buffer comes back afterwards, also on an exception.
  virtual TzvResult Iterate(const TzvSqlTableIterator& aIterator, void* aCookie, bool aBackward, bool aCopyData);
  // Every key of the active index in the current range, forwards.
  TzvResult IterateIndex(const TzvSqlIndexIterator& aIterator, void* aCookie);

  // ---- properties ----
  TzvSqlAbstractCursor* Cursor() const noexcept { return stpCursor; }
  TzvSqlDatabaseProxy* Database() const noexcept { return FDataBase; }
  const TzvString& Name() const noexcept { return FName; }
  const TzvString& Alias() const noexcept { return FAlias; }
  const TzvString& IndexName() const noexcept { return CurIndex; }
  bool IsTemp() const noexcept { return FIsTemp; }
  void SetIsTemp(bool aValue) noexcept { FIsTemp = aValue; }
  bool IsMetaTable() const noexcept { return FIsMetaTable; }
  void SetIsMetaTable(bool aValue) noexcept { FIsMetaTable = aValue; }
  bool IsReadOnly() const noexcept { return FIsReadOnly; }
  void SetIsReadOnly(bool aValue) noexcept { FIsReadOnly = aValue; }
  bool IsOld() const noexcept { return FIsOld; }
  void SetIsOld(bool aValue) noexcept { FIsOld = aValue; }
  bool LeaveCursorOpen() const noexcept { return FLeaveOpen; }
  void SetLeaveCursorOpen(bool aValue) noexcept { FLeaveOpen = aValue; }
  TzvObject* Owner() const noexcept { return FOwner; }
  void SetOwner(TzvObject* aOwner) noexcept { FOwner = aOwner; }
  int32_t RecordLen() const noexcept { return FRecordLen; }
  PzvRecordBuffer RecordBuffer() const noexcept { return FRecordBuffer; }
  PzvRecordBuffer RecBuffer() const noexcept { return FRecordBuffer; }
  PzvRecordBuffer RecordBufferOrg() const noexcept { return FRecordBufferOrg; }
  bool InBatchPostMode() const noexcept { return BatchPostMode; }
  TzvSqlOpenmode OpenMode() const noexcept { return stpOpenMode; }
  TzvFieldsDescriptor* FieldsDescriptor() const noexcept { return fFields; }

  bool NoRecord = false;
  TzvString DebugComment;
  bool IsJoinResult = false;
  bool Fetched = false;

protected:
  // Forgets the cursor when the engine freed it.
  void CheckCursorAlive() noexcept;
  void SendBatch();
  void RecordAutoIncChange(uint32_t aBefore, uint32_t aAfter) noexcept;
  TzvCompKeyDescriptor* ActiveKey();
  // Writes one range value into the record buffer; false (field NULL) for a NULL or unassigned value.
  bool SetRangeValue(int32_t aFieldNumber, const TzvVariant& aValue);
  // Builds one side's key into aKey; answers the built count (0: no key).
  int32_t BuildRangeKey(TzvCompKeyDescriptor* aKey, const std::vector<TzvVariant>& aValues, int32_t aCount,
                        PzvRecordBuffer aKeyBuffer);

  TzvSqlAbstractCursor* stpCursor;
  TzvRef<IzvLifetimeMonitorRef> stpCursorMonitor;
  TzvString FName;
  TzvString FAlias;
  std::vector<uint8_t> fBuffers; // record buffer, then the two key buffers
  PzvRecordBuffer KeyBuffer1 = nullptr;
  PzvRecordBuffer KeyBuffer2 = nullptr;
  PzvRecordBuffer FRecordBuffer = nullptr;
  PzvRecordBuffer FRecordBufferOrg = nullptr;
  TzvSqlDatabaseProxy* FDataBase;
  TzvString CurIndex = zvSqlUnknownIndexName;
  bool FIsTemp = false;
  bool FLeaveOpen = false;
  int32_t FRecordLen = 0;
  TzvObject* FOwner;
  bool FIsOld = false;
  bool FIsMetaTable = false;
  bool FIsReadOnly = false;
  bool FInSetRange = false;
  bool BatchPostMode = false;
  int32_t BatchPostCount = 0;
  std::unique_ptr<TzvMemoryStream> BatchPostStream;
  std::vector<TzvSqlDestroyNotification> fDestroyNotification;
  bool fOwnDatabase;
  TzvSqlOpenmode stpOpenMode;
  TzvFieldsDescriptor* fFields = nullptr;
  TzvString fUseNonstrict;
  std::unique_ptr<TzvSQLFieldList> fFieldList;
};

// The OLD and NEW rows of a trigger: never installs a close handler on the triggering statement's cursor.
class TzvSqlTableProxyForTriggers : public TzvSqlTableProxy {
public:
  using TzvSqlTableProxy::TzvSqlTableProxy;
  void SetCloseNotification(IzvRequestCloseHandler*) override {}
};

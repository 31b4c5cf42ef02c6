// The server's text log.
//
// Entries (TzvLogData: message, number, priority, category, local time with the zone bias, thread) are filtered by
// priority, formatted by a pattern into one UTF-16 line each and written through a handler: the direct handler
// writes on the caller's thread; the cached handler only queues the entry, and a dispatch thread writes the queued
// entries once a second (two queues: writers fill one while the thread drains the other, so writers never wait for
// the file). TzvEventLog appends the lines to a file (UTF-16LE, no byte-order mark) rotated by size.
//
// Locks, always taken in this order: the log's lock (the write side of the component's dependents-list lock:
// writing entries and the property setters), the cached handler's cldhPadlock (only the choice of the filling
// queue), a queue's ldqLock; clStorageLock guards formatting and the file and is taken by the dispatch thread per
// entry, never together with the log's lock on that thread.
//
// The class registers as a component class through zvEventLogUnitStart, which the server start-up calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "zvllComponent.h"
#include "zvllQueue.h"
#include "zvllSync.h"
#include "zvllThread.h"

// ---- priorities and entries ----------------------------------------------------------------------------------------

// A set of priorities: bit n stands for the priority of ordinal n.
using TzvLogPriorities = uint8_t;
inline constexpr TzvLogPriorities zvAllLogPriorities = 0x1F;
inline constexpr TzvLogPriorities zvLogPriorityBit(TzvLogPriority aPriority) {
  return static_cast<TzvLogPriorities>(1u << static_cast<unsigned>(aPriority));
}
// "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL"; "?????" for any other value.
const char16_t* zvLogPriorityText(TzvLogPriority aPriority);

// The zone bias in minutes (UTC minus local time) at this moment; answers false when it cannot be known.
using TzvTimeZoneBiasSource = std::function<bool(int32_t& aBias)>;
// Installs a source (empty: the system's, from localtime_r) and answers the previous one. For tests.
TzvTimeZoneBiasSource zvSetTimeZoneBiasSource(TzvTimeZoneBiasSource aSource);
// The current bias; a failing query raises the operating-system error "GetTimeZoneInformation".
int32_t zvCurrentTimeZoneBias();

class TzvLogData : public TzvInterfacedObject, public IzvLogData {
public:
  // aWhen 0: the current local time; aThreadID 0: the calling thread; aWhenBias zvLogWhenBiasUnknown: asked of the
  // system when first read.
  TzvLogData(uint32_t aMsgNumber, const TzvString& aMsg, const TzvString& aCategory, TzvLogPriority aPriority,
             TDateTime aWhen, int32_t aWhenBias, uint32_t aThreadID);

  uint32_t GetMsgNumber() override { return ldMsgNumber; }
  TzvString GetMsg() override { return ldMsg; }
  TzvString GetCategory() override { return ldCategory; }
  TzvLogPriority GetPriority() override { return ldPriority; }
  TDateTime GetWhen() override { return ldWhen; }
  int32_t GetWhenBias() override;
  TDateTime GetUTCWhen() override;
  uint32_t GetThreadID() override { return ldThreadID; }

private:
  uint32_t ldMsgNumber;
  TzvString ldMsg;
  TzvString ldCategory;
  TzvLogPriority ldPriority;
  TDateTime ldWhen;
  std::atomic<int32_t> ldWhenBias;
  uint32_t ldThreadID;
};

class TzvCustomLog;

// ---- handlers ------------------------------------------------------------------------------------------------------

class TzvBaseLogDataHandler : public TzvObject {
public:
  explicit TzvBaseLogDataHandler(TzvCustomLog* aLogger) : ldhLogger(aLogger) {}
  virtual void DoLogData(IzvLogData* aLogData) = 0;
  virtual void Flush() {}

protected:
  // The logger's WriteFormatted.
  void PassToLogger(IzvLogData* aLogData);
  TzvCustomLog* ldhLogger;
};

// Writes on the calling thread.
class TzvDirectLogDataHandler : public TzvBaseLogDataHandler {
public:
  using TzvBaseLogDataHandler::TzvBaseLogDataHandler;
  void DoLogData(IzvLogData* aLogData) override { PassToLogger(aLogData); }
};

class TzvLogQueueItem : public TzvQueueItem {
public:
  TzvLogQueueItem(TzvQueue* aQueue, IzvLogData* aLogData) : TzvQueueItem(aQueue), lqiLogData(aLogData) {}
  TzvRef<IzvLogData> lqiLogData;
};

class TzvLogDataQueue : public TzvQueue {
public:
  TzvLogDataQueue() : ldqLock(true) {}
  TzvPadlock ldqLock;
};

class TzvCachedLogDataHandler;

// Runs the handler's dispatch cycle on every tick.
class TzvLogDispatchThread : public TzvTimerThread {
public:
  TzvLogDispatchThread(TzvCachedLogDataHandler* aHandler, uint32_t aInterval)
      : TzvTimerThread(aInterval, zvtpNormal), ldtHandler(aHandler) {}

protected:
  void Tick() override;

private:
  TzvCachedLogDataHandler* ldtHandler;
};

class TzvCachedLogDataHandler : public TzvBaseLogDataHandler {
public:
  // aInterval: the dispatch thread's interval in ms (0: it runs a cycle only when signalled).
  TzvCachedLogDataHandler(TzvCustomLog* aLogger, uint32_t aInterval = 1000);
  // Stops the thread and writes every entry still queued.
  ~TzvCachedLogDataHandler() override;

  // Appends the entry to the queue now filling.
  void DoLogData(IzvLogData* aLogData) override;
  // The next cycle writes both queues.
  void Flush() override { cldhFlushOnCycle.store(true, std::memory_order_release); }
  // Switches the filling queue and writes the entries of the one it took.
  void DispatchCycle();
  // Entries waiting in both queues (diagnostics and tests).
  int32_t QueuedCount();

private:
  void RunCycle();

  TzvPadlock cldhPadlock;
  int32_t cldhLoggingQueue = 0;
  TzvLogDataQueue cldhDataQueues[2];
  TzvLogDispatchThread* cldhCycleThread = nullptr;
  std::atomic<bool> cldhFlushOnCycle{false};
};

// ---- formatters ----------------------------------------------------------------------------------------------------

class TzvBaseLogDataFormatter : public TzvObject {
public:
  TzvBaseLogDataFormatter(const TzvString& aPrefix, const TzvString& aSuffix) : ldfPrefix(aPrefix), ldfSuffix(aSuffix) {}
  virtual void FormatDataChanged(const TzvString& aFormatString, const TzvString& aDateFormatString) = 0;
  virtual TzvString FormatLogData(IzvLogData* aLogData) = 0;

protected:
  TzvString ldfPrefix;
  TzvString ldfSuffix;
};

inline constexpr char16_t zvDefaultLogPattern[] = u"%0:s%1:s %3:12d %4:8d [$%5:x/%5:d] %6:s %7:s %8:s";
inline constexpr char16_t zvDefaultLogDatePattern[] = u"yyyy-mm-dd hh:nn:ss.zzz";

class TzvPatternedLogDataFormatter : public TzvBaseLogDataFormatter {
public:
  using TzvBaseLogDataFormatter::TzvBaseLogDataFormatter;
  void FormatDataChanged(const TzvString& aFormatString, const TzvString& aDateFormatString) override;
  TzvString FormatLogData(IzvLogData* aLogData) override;

  // The format of a pattern: %D %U %T %N %P %C %M (either case) become their arguments; any other "%c" and a
  // last "%" are kept as text ("%%" gives one "%").
  static TzvString TranslatePattern(const TzvString& aPattern);
  // The bias as "+hh:mm" (bias 0 or more) or "-hh:mm".
  static TzvString BiasText(int32_t aBias);

private:
  TzvString pldfPattern = zvDefaultLogPattern;
  TzvString pldfDatePattern = zvDefaultLogDatePattern;
};

// ---- log components ------------------------------------------------------------------------------------------------

class TzvBaseEventLogDispatcher;

using TzvLogDataFilterEvent = std::function<void(IzvLogData* aLogData, bool& aFiltered)>;

class TzvCustomLog : public TzvBaseLog {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvCustomLog(TzvComponent* aOwner = nullptr);
  ~TzvCustomLog() override;
  // Frees the handler (writing out queued entries) and the formatter while the log is whole.
  void BeforeDestruction() override;

  // --- from the log base ---
  void WriteEnabled(bool aValue) override;
  void Clear() override;
  void Flush() override;
  void WriteBlock(const TzvString& S, const void* Buf, int32_t BufLen, int32_t aMsgNumber, TzvLogPriority aPriority,
                  const TzvString& aCategory, TDateTime aWhen, int32_t aWhenBias) override;
  void WriteString(const TzvString& aMsg, int32_t aMsgNumber, TzvLogPriority aPriority, const TzvString& aCategory,
                   TDateTime aWhen, int32_t aWhenBias) override;
  void WriteString(std::u16string_view aMsg, std::initializer_list<TzvFormatArg> aArgs, int32_t aMsgNumber,
                   TzvLogPriority aPriority, const TzvString& aCategory, TDateTime aWhen,
                   int32_t aWhenBias) override;
  void WriteStrings(const TzvStringList& Msgs, int32_t aMsgNumber, TzvLogPriority aPriority,
                    const TzvString& aCategory, TDateTime aWhen, int32_t aWhenBias) override;
  void WriteLogData(IzvLogData* LogData) override;

  // --- own virtual operations ---
  // Writes one formatted entry.
  virtual void WriteText(const TzvString& aText) = 0;
  virtual TzvBaseLogDataHandler* LogDataHandler();
  virtual TzvBaseLogDataFormatter* LogDataFormatter();
  virtual bool IsFiltered(IzvLogData* aLogData);
  virtual void WriteBufferDump(const TzvString& S, const void* Buf, TzvStringList& aLines, int32_t BufLen);
  // Formats and writes under clStorageLock.
  virtual void WriteFormatted(IzvLogData* aLogData);
  virtual void FlushHandler();
  virtual void ClearStorage() {}

  // --- properties ---
  bool WriteBlockData() const { return clWriteBlockData; }
  void SetWriteBlockData(bool aValue) { clWriteBlockData = aValue; }
  TzvLogPriorities PrioritiesToLog() const { return clPrioritiesToLog.load(); }
  void SetPrioritiesToLog(TzvLogPriorities aValue) { clPrioritiesToLog.store(aValue & zvAllLogPriorities); }
  TzvLogDataFilterEvent& OnLogDataFilter() { return clOnLogDataFilter; }
  TzvString FormatString();
  void SetFormatString(const TzvString& aValue);
  TzvString DateFormatString();
  void SetDateFormatString(const TzvString& aValue);
  TzvBaseEventLogDispatcher* EventDispatcher() const { return clEventDispatcher; }
  void SetEventDispatcher(TzvBaseEventLogDispatcher* aValue);

  void GetPublishedProperties(TzvPropertyTable& aTable) const override;

protected:
  // The log's lock (re-entrant).
  TzvListSyncAccess& LogLock() const { return *zvcDependentListLock(); }
  // Frees the handler (a cached one writes its queues first).
  void FreeHandler();
  void FreeFormatter();
  // The handler variable, for classes that create other handlers (under the log's lock).
  TzvBaseLogDataHandler*& HandlerSlot() { return clLogDataHandler; }

  TzvPadlock clStorageLock;

private:
  friend class TzvBaseEventLogDispatcher;
  TzvBaseEventLogDispatcher* clEventDispatcher = nullptr;
  bool clWriteBlockData = false;
  std::atomic<TzvLogPriorities> clPrioritiesToLog{zvAllLogPriorities};
  TzvLogDataFilterEvent clOnLogDataFilter;
  TzvString clFormatString;
  TzvString clDateFormatString;
  TzvBaseLogDataHandler* clLogDataHandler = nullptr;
  TzvBaseLogDataFormatter* clLogDataFormatter = nullptr;
  std::atomic<bool> clClosing{false};
};

class TzvCachedEventLog : public TzvCustomLog {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvCachedEventLog(TzvComponent* aOwner = nullptr) : TzvCustomLog(aOwner) {}

  // The direct handler when caching is off, the cached one when on.
  TzvBaseLogDataHandler* LogDataHandler() override;

  bool CacheEnabled();
  void SetCacheEnabled(bool aValue);
  // Kept for stored settings; it has no effect (queued entries are always written).
  bool DiscardOnDestruction() const { return celDiscardOnDestruction; }
  void SetDiscardOnDestruction(bool aValue) { celDiscardOnDestruction = aValue; }

  void GetPublishedProperties(TzvPropertyTable& aTable) const override;

protected:
  // The dispatch thread's interval (tests set 0 and drive cycles themselves).
  uint32_t celDispatchInterval = 1000;

private:
  bool celCache = true;
  bool celDiscardOnDestruction = false;
};

// An append-only file for the log, opened for writing with sharing allowed.
class TzvLogFileStream : public TzvStream {
public:
  // Creates the file when it does not exist; failures raise the operating-system error.
  explicit TzvLogFileStream(const TzvString& aFileName);
  ~TzvLogFileStream() override;
  int32_t Read(void* aBuffer, int32_t aCount) override;
  int32_t Write(const void* aBuffer, int32_t aCount) override;
  int64_t Seek(int64_t aOffset, TzvSeekOrigin aOrigin) override;

private:
  int fHandle;
  TzvString fFileName;
};

class TzvStreamEventLog : public TzvCachedEventLog {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvStreamEventLog(TzvComponent* aOwner = nullptr) : TzvCachedEventLog(aOwner) {}
  // Writes out the queued entries, then closes the stream.
  void BeforeDestruction() override;

  // Writes the text's UTF-16 code units, low byte first, without byte-order mark.
  void WriteText(const TzvString& aText) override;
  // Flushes the handler, then closes the stream.
  void FlushHandler() override;
  virtual TzvStream* GetStream() = 0;

  int32_t RotationSize() const { return selRotationSize.load(); }
  void SetRotationSize(int32_t aValue);
  int32_t NumRotations() const { return selNumRotations.load(); }
  void SetNumRotations(int32_t aValue);
  int64_t StreamSize() const { return selStreamSize; }

  void GetPublishedProperties(TzvPropertyTable& aTable) const override;

protected:
  void CloseStream();

  TzvStream* selPersistStream = nullptr;
  int64_t selStreamSize = 0;
  std::atomic<int32_t> selRotationSize{32};
  std::atomic<int32_t> selNumRotations{0};
  int32_t selCurrentRotation = 0;
};

inline constexpr int32_t zvMinLogRotationSize = 1;
inline constexpr int32_t zvMaxLogRotationSize = 1000;
inline constexpr int32_t zvMaxLogRotations = 100;

class TzvEventLog : public TzvStreamEventLog {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvEventLog(TzvComponent* aOwner = nullptr) : TzvStreamEventLog(aOwner) {}

  TzvString FileName();
  // A new name first flushes and closes the current file.
  virtual void SetFileName(const TzvString& aValue);
  int32_t MaxSize() const { return REMOVEMaxSize; }
  void SetMaxSize(int32_t aValue) { REMOVEMaxSize = aValue; }

  TzvStream* GetStream() override;
  // The file of the current rotation (see the unit's documentation).
  TzvString RotationFileName();
  // Closes the stream and deletes every rotation file (or, without rotations, the file).
  void ClearStorage() override;

  void GetConfigSettings(TzvBaseSettings& aSettings) override;
  void LoadConfig(TzvBaseComponentConfiguration& aConfig) override;
  void SaveConfig(TzvBaseComponentConfiguration& aConfig) override;
  // After the inherited part: version 3, NumRotations, RotationSize, FileName. Versions 1 to 3 are read; version 1
  // carries an old size limit (dropped) before the name; other versions and out-of-range values raise 15498.
  void LoadSettingsFromStream(TzvReader& aReader) override;
  void SaveSettingsToStream(TzvWriter& aWriter) override;
  void GetPublishedProperties(TzvPropertyTable& aTable) const override;

private:
  TzvString elFileName;
  int32_t REMOVEMaxSize = 0;
};

// Keeps the logs linked to it; forwards nothing itself.
class TzvBaseEventLogDispatcher : public TzvCachedEventLog {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvBaseEventLogDispatcher(TzvComponent* aOwner = nullptr) : TzvCachedEventLog(aOwner) {}
  // Clears the link of every log still linked.
  void BeforeDestruction() override;

  void AddLogger(TzvCustomLog* aLog);
  void RemoveLogger(TzvCustomLog* aLog);
  int32_t LoggerCount();

private:
  TzvPadlock eldLock;
  std::vector<TzvCustomLog*> eldLoggers;
};

// Registers TzvEventLog as a component class (once; later calls do nothing) and unregisters it.
void zvEventLogUnitStart();
void zvEventLogUnitEnd();

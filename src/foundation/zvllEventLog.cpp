/*
 * Turns log calls into entry objects, filters them, formats them by a pattern and appends them as
 * UTF-16 text to a file that can rotate by size. An entry goes from WriteString through
 * WriteLogData to a handler; the cached handler queues it for a cycle thread, which hands it back
 * through WriteFormatted to WriteText. Handler, formatter and stream are made on first use.
 * LogLock guards the handler and the settings, clStorageLock the formatter and the stream, and
 * nested calls take both again on the same thread.
 */
#include "zvllEventLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "zvllHomeFolder.h"
#include "zvllOSError.h"
#include "zvllPlatformInterface.h"
#include "zvllTickCount.h"
#include "zvllSettings.h"

// ---- priorities, zone bias and entries -----------------------------------------------------------------------------

const char16_t* zvLogPriorityText(TzvLogPriority aPriority) {
  // Indexed by the ordinal of the priority, so the order here must follow the enumeration. Each
  // text is five characters wide, which keeps the columns after it aligned.
  static constexpr const char16_t* texts[] = {u"DEBUG", u"INFO ", u"WARN ", u"ERROR", u"FATAL"};
  // The unsigned cast turns a negative ordinal into a huge one, so the single comparison below
  // catches both ends: 5 and -1 both give the question marks.
  const auto i = static_cast<unsigned>(aPriority);
  return i < 5 ? texts[i] : u"?????";
}

namespace {

std::mutex gBiasSourceLock;
// While this is empty, zvCurrentTimeZoneBias asks the system instead.
TzvTimeZoneBiasSource gBiasSource;

bool SystemTimeZoneBias(int32_t& aBias) {
  const time_t now = ::time(nullptr);
  struct tm local {};
  if (now == static_cast<time_t>(-1) || ::localtime_r(&now, &local) == nullptr) return false;
  // tm_gmtoff counts seconds east of UTC, while the bias is the number of minutes to add to local
  // time to reach UTC. One hour east gives 3600 and so -60; five hours west gives -18000 and so
  // 300.
  aBias = static_cast<int32_t>(-local.tm_gmtoff / 60);
  return true;
}

} // namespace

TzvTimeZoneBiasSource zvSetTimeZoneBiasSource(TzvTimeZoneBiasSource aSource) {
  std::lock_guard<std::mutex> lock(gBiasSourceLock);
  // After the swap the parameter holds the previous source, so the caller gets it back and can
  // restore it later.
  std::swap(gBiasSource, aSource);
  return aSource;
}

int32_t zvCurrentTimeZoneBias() {
  // The source is copied under the lock but called after the lock is released. A slow source then
  // blocks nobody, and one that itself calls zvSetTimeZoneBiasSource does not wait for a lock its
  // own thread holds.
  TzvTimeZoneBiasSource source;
  {
    std::lock_guard<std::mutex> lock(gBiasSourceLock);
    source = gBiasSource;
  }
  int32_t bias = 0;
  // Cleared so that an error number found after a failure cannot be left over from some earlier
  // call.
  errno = 0;
  const bool ok = source ? source(bias) : SystemTimeZoneBias(bias);
  if (!ok) zvRaiseLastOSError(u"GetTimeZoneInformation", 0);
  return bias;
}

// Zero for the time or the thread means "now" and "the calling thread". Both are settled here, at
// the moment of logging, because a queued entry is formatted later on another thread.
TzvLogData::TzvLogData(uint32_t aMsgNumber, const TzvString& aMsg, const TzvString& aCategory,
                       TzvLogPriority aPriority, TDateTime aWhen, int32_t aWhenBias, uint32_t aThreadID)
    : ldMsgNumber(aMsgNumber), ldMsg(aMsg), ldCategory(aCategory), ldPriority(aPriority),
      ldWhen(aWhen == 0 ? zvNow() : aWhen), ldWhenBias(aWhenBias),
      ldThreadID(aThreadID == 0 ? zvplCurrentThreadId() : aThreadID) {}

int32_t TzvLogData::GetWhenBias() {
  int32_t bias = ldWhenBias.load(std::memory_order_acquire);
  // The bias is looked up at the first request and then kept. Two threads may both find it unknown
  // and both store a result. If the lookup raises, nothing is stored and the next call tries
  // again.
  if (bias == zvLogWhenBiasUnknown) {
    bias = zvCurrentTimeZoneBias();
    ldWhenBias.store(bias, std::memory_order_release);
  }
  return bias;
}

TDateTime TzvLogData::GetUTCWhen() {
  // A TDateTime counts days and a day has 1440 minutes, so a bias of -60 moves the time back by
  // 1/24 of a day, one hour.
  return ldWhen + GetWhenBias() / 1440.0;
}

// ---- handlers ------------------------------------------------------------------------------------------------------

void TzvBaseLogDataHandler::PassToLogger(IzvLogData* aLogData) {
  ldhLogger->WriteFormatted(aLogData);
}

void TzvLogDispatchThread::Tick() {
  ldtHandler->DispatchCycle();
}

TzvCachedLogDataHandler::TzvCachedLogDataHandler(TzvCustomLog* aLogger, uint32_t aInterval)
    : TzvBaseLogDataHandler(aLogger), cldhPadlock(true) {
  // Created in the body, when the queues and locks are already constructed, because the thread's
  // Tick calls straight back into DispatchCycle.
  cldhCycleThread = zvCreateThread<TzvLogDispatchThread>(this, aInterval);
}

TzvCachedLogDataHandler::~TzvCachedLogDataHandler() {
  // The thread goes before the last drain, since its Tick works on the same queues that are
  // emptied and destroyed here.
  zvFreeAndNil(cldhCycleThread);
  // Makes the DispatchCycle below run twice. One RunCycle empties only one of the two queues, so
  // without the flag the entries of the other would be lost.
  cldhFlushOnCycle.store(true, std::memory_order_release);
  try {
    DispatchCycle();
  } catch (const Exception&) {
    // The file cannot be written: what is left is dropped with the queues.
  }
}

void TzvCachedLogDataHandler::DoLogData(IzvLogData* aLogData) {
  TzvLogDataQueue* queue;
  {
    // The queue is chosen and locked while cldhPadlock is still held. If the padlock were released
    // first, RunCycle could switch queues and empty this one in between, and the entry would wait
    // in a queue that is no longer being filled.
    TzvPadlockGuard guard(cldhPadlock);
    queue = &cldhDataQueues[cldhLoggingQueue];
    queue->ldqLock.Lock();
  }
  try {
    // The pointer is not kept here: the item joins the queue it is given, and RunCycle frees it
    // after taking it out.
    new TzvLogQueueItem(queue, aLogData);
  } catch (...) {
    queue->ldqLock.Unlock();
    throw;
  }
  queue->ldqLock.Unlock();
}

void TzvCachedLogDataHandler::RunCycle() {
  TzvLogDataQueue* queue;
  {
    TzvPadlockGuard guard(cldhPadlock);
    queue = &cldhDataQueues[cldhLoggingQueue];
    // Flips between 0 and 1, so new entries go to the other queue while this one is written out.
    cldhLoggingQueue = 1 - cldhLoggingQueue;
    // This waits for a thread that picked the same queue just before the switch and is still
    // adding its entry, so that entry is part of this drain.
    queue->ldqLock.Lock();
  }
  struct TUnlock {
    TzvPadlock& Lock;
    ~TUnlock() { Lock.Unlock(); }
  } unlock{queue->ldqLock};
  while (TzvQueueItem* item = queue->Dequeue()) {
    // The item is freed even when PassToLogger raises. In that case the failed entry is gone, the
    // lock is released by TUnlock, and the entries behind it stay queued until a cycle reaches
    // this queue again.
    std::unique_ptr<TzvLogQueueItem, void (*)(TzvLogQueueItem*)> owned(static_cast<TzvLogQueueItem*>(item),
                                                                        [](TzvLogQueueItem* p) { p->Free(); });
    PassToLogger(owned->lqiLogData.Get());
  }
}

void TzvCachedLogDataHandler::DispatchCycle() {
  RunCycle();
  // The exchange clears the request while reading it, so one request causes one extra run.
  // Starting with queue 0, the first run drains 0, the second drains 1, and new entries go to
  // queue 0 again.
  if (cldhFlushOnCycle.exchange(false, std::memory_order_acq_rel)) RunCycle();
}

int32_t TzvCachedLogDataHandler::QueuedCount() {
  int32_t count = 0;
  // The queues are locked one after the other, not together, so the sum is only a snapshot while
  // other threads log or a cycle runs.
  for (TzvLogDataQueue& q : cldhDataQueues) {
    TzvPadlockGuard guard(q.ldqLock);
    count += q.Count();
  }
  return count;
}

// ---- formatter -----------------------------------------------------------------------------------------------------

TzvString TzvPatternedLogDataFormatter::TranslatePattern(const TzvString& aPattern) {
  // The default is returned as it stands, so it must already be in the numbered form that zvFormat
  // takes, not in the letter form.
  if (aPattern.empty()) return zvDefaultLogPattern;
  // The letters become numbered zvFormat placeholders: "%d %m" turns into "%0:s%1:s %8:s", and
  // "%x" into "%%x", which prints as "%x" again.
  TzvString r;
  r.reserve(aPattern.size() * 2);
  for (size_t i = 0; i < aPattern.size(); ++i) {
    const char16_t c = aPattern[i];
    if (c != u'%') {
      r += c;
      continue;
    }
    if (i + 1 >= aPattern.size()) {
      // A last "%" stays as text.
      r += u"%%";
      break;
    }
    const char16_t n = aPattern[++i];
    // The numbers are positions in the argument list of FormatLogData, so both must be changed
    // together. Position 3, the tick count, has no letter here.
    switch (n) {
    case u'D': case u'd': r += u"%0:s%1:s"; break;
    case u'U': case u'u': r += u"%2:s"; break;
    case u'T': case u't': r += u"%4:8d"; break;
    case u'N': case u'n': r += u"[$%5:x/%5:d]"; break;
    case u'P': case u'p': r += u"%6:s"; break;
    case u'C': case u'c': r += u"%7:s"; break;
    case u'M': case u'm': r += u"%8:s"; break;
    case u'%': r += u"%%"; break;
    default:
      // Kept as text: the percent sign is escaped, so the pattern never asks for an argument it does not name.
      r += u"%%";
      r += n;
      break;
    }
  }
  return r;
}

TzvString TzvPatternedLogDataFormatter::BiasText(int32_t aBias) {
  const int32_t hours = aBias / 60;
  // In C++ the remainder takes the sign of the dividend, so it is made positive here and the hours
  // alone carry the sign. A bias of -90 gives -1 and 30, which prints as "-01:30".
  const int32_t minutes = aBias % 60 < 0 ? -(aBias % 60) : aBias % 60;
  TzvString text = zvFormat(u"%0:2.2d:%1:2.2d", {hours, minutes});
  // The sign shown is that of the bias, not of the usual UTC offset: one hour east of UTC has the
  // bias -60 and prints "-01:00", while 300 prints "+05:00".
  if (aBias >= 0) text.insert(text.begin(), u'+');
  else if (hours == 0) text.insert(text.begin(), u'-'); // -00:30: the sign is in the minutes only
  return text;
}

void TzvPatternedLogDataFormatter::FormatDataChanged(const TzvString& aFormatString,
                                                     const TzvString& aDateFormatString) {
  // Translated once here and then reused for each entry.
  pldfPattern = TranslatePattern(aFormatString);
  pldfDatePattern = aDateFormatString.empty() ? TzvString(zvDefaultLogDatePattern) : aDateFormatString;
}

TzvString TzvPatternedLogDataFormatter::FormatLogData(IzvLogData* aLogData) {
  const TzvFormatSettings& fs = zvInvariantFormatSettings();
  const TzvString when = zvFormatDateTime(pldfDatePattern, aLogData->GetWhen(), fs);
  const TzvString bias = BiasText(aLogData->GetWhenBias());
  const TzvString utc = zvFormatDateTime(pldfDatePattern, aLogData->GetUTCWhen(), fs);
  const TzvString msg = aLogData->GetMsg();
  const TzvString category = aLogData->GetCategory();
  // Read at the time of formatting, so for a queued entry this is the tick of the cycle that
  // writes it, whereas the time, thread and number come from the entry itself.
  const unsigned tick = zvGetTickCount();
  const unsigned thread = aLogData->GetThreadID();
  const unsigned number = aLogData->GetMsgNumber();
  return ldfPrefix +
         zvFormat(pldfPattern,
                  {when, bias, utc, tick, thread, number, zvLogPriorityText(aLogData->GetPriority()), category, msg}) +
         ldfSuffix;
}

// ---- TzvCustomLog --------------------------------------------------------------------------------------------------

ZV_DEFINE_CLASSINFO(TzvCustomLog, TzvComponentClassInfo,
                    (u"TzvCustomLog", &TzvBaseLog::zvClassInfo, nullptr, nullptr));
ZV_DEFINE_CLASSINFO(TzvCachedEventLog, TzvComponentClassInfo,
                    (u"TzvCachedEventLog", &TzvCustomLog::zvClassInfo, nullptr, nullptr));
ZV_DEFINE_CLASSINFO(TzvStreamEventLog, TzvComponentClassInfo,
                    (u"TzvStreamEventLog", &TzvCachedEventLog::zvClassInfo, nullptr, nullptr));

namespace {

TzvObject* CreateEventLog(TzvObject* aOwner) {
  // An owner that is not a component becomes null here, and the log is then created without an
  // owner.
  return new TzvEventLog(dynamic_cast<TzvComponent*>(aOwner));
}

} // namespace

// The only class information here that has a creation function; the other log classes pass null in
// its place.
ZV_DEFINE_CLASSINFO(TzvEventLog, TzvComponentClassInfo,
                    (u"TzvEventLog", &TzvStreamEventLog::zvClassInfo, &CreateEventLog, nullptr));
ZV_DEFINE_CLASSINFO(TzvBaseEventLogDispatcher, TzvComponentClassInfo,
                    (u"TzvBaseEventLogDispatcher", &TzvCachedEventLog::zvClassInfo, nullptr, nullptr));

// The storage lock has to be re-entrant, because WriteFormatted holds it while LogDataFormatter,
// WriteText and GetStream each take it again.
TzvCustomLog::TzvCustomLog(TzvComponent* aOwner) : TzvBaseLog(aOwner), clStorageLock(true) {}

TzvCustomLog::~TzvCustomLog() = default;

// Teardown is done here and not in the destructor because the last queued entries still pass
// through the virtual WriteText. Inside the destructor of this class that call would no longer
// reach the derived log.
void TzvCustomLog::BeforeDestruction() {
  {
    TzvListWriteLock lock(LogLock());
    // Set under the same lock that WriteLogData holds while testing it, so no later entry can
    // create a new handler.
    clClosing.store(true);
    FreeHandler();
  }
  // The formatter goes after the handler: a cached handler writes out its remaining entries as it
  // is freed, and they still need formatting.
  FreeFormatter();
  // Leaves the dispatcher's list, which would otherwise keep a pointer to a destroyed log.
  SetEventDispatcher(nullptr);
  TzvBaseLog::BeforeDestruction();
}

void TzvCustomLog::FreeHandler() {
  TzvListWriteLock lock(LogLock());
  // The slot is emptied before Free, so nothing that runs during the handler's teardown can find
  // the dying handler through it.
  TzvBaseLogDataHandler* handler = std::exchange(clLogDataHandler, nullptr);
  if (handler != nullptr) handler->Free();
}

void TzvCustomLog::FreeFormatter() {
  TzvPadlockGuard guard(clStorageLock);
  if (clLogDataFormatter != nullptr) std::exchange(clLogDataFormatter, nullptr)->Free();
}

void TzvCustomLog::WriteEnabled(bool aValue) {
  TzvListWriteLock lock(LogLock());
  if (aValue == Enabled()) return;
  // A cached handler writes out its queued entries as it is freed. The next accepted entry creates
  // a new handler.
  FreeHandler();
  TzvBaseLog::WriteEnabled(aValue);
}

// Clear and Flush take the log's lock before clStorageLock, the order every other path keeps.
void TzvCustomLog::Clear() {
  TzvListWriteLock lock(LogLock());
  TzvPadlockGuard guard(clStorageLock);
  TzvBaseLog::Clear();
  ClearStorage();
}

void TzvCustomLog::Flush() {
  TzvListWriteLock lock(LogLock());
  TzvPadlockGuard guard(clStorageLock);
  TzvBaseLog::Flush();
  // In a stream log the override also closes the file, and the next write opens it again.
  FlushHandler();
}

void TzvCustomLog::FlushHandler() {
  // A handler not made yet has nothing to flush.
  TzvListWriteLock lock(LogLock());
  if (clLogDataHandler != nullptr) clLogDataHandler->Flush();
}

// The returned pointer is only good while the caller holds LogLock, since FreeHandler may delete
// the handler as soon as the lock is free. WriteLogData therefore keeps the lock across its call.
TzvBaseLogDataHandler* TzvCustomLog::LogDataHandler() {
  TzvListWriteLock lock(LogLock());
  if (clLogDataHandler == nullptr) clLogDataHandler = new TzvDirectLogDataHandler(this);
  return clLogDataHandler;
}

TzvBaseLogDataFormatter* TzvCustomLog::LogDataFormatter() {
  TzvPadlockGuard guard(clStorageLock);
  if (clLogDataFormatter == nullptr) {
    // No prefix, and CR LF as suffix, so each entry ends its own line.
    auto* f = new TzvPatternedLogDataFormatter(TzvString(), u"\r\n");
    try {
      f->FormatDataChanged(clFormatString, clDateFormatString);
    } catch (...) {
      // The slot is filled only after the patterns are set. On a failure the half-prepared
      // formatter is freed, the slot stays null, and the next call tries again.
      f->Free();
      throw;
    }
    clLogDataFormatter = f;
  }
  return clLogDataFormatter;
}

bool TzvCustomLog::IsFiltered(IzvLogData* aLogData) {
  bool filtered = (PrioritiesToLog() & zvLogPriorityBit(aLogData->GetPriority())) == 0;
  // The callback also runs for entries the priority mask has already rejected, and it is told that
  // verdict through the flag.
  if (clOnLogDataFilter) clOnLogDataFilter(aLogData, filtered);
  return filtered;
}

void TzvCustomLog::WriteLogData(IzvLogData* LogData) {
  if (LogData == nullptr) return;
  TzvListWriteLock lock(LogLock());
  // The callers test Enabled without holding the lock, so it is tested again here, where the state
  // can no longer change before the entry is handed over.
  if (!Enabled() || clClosing.load()) return;
  if (!IsFiltered(LogData)) LogDataHandler()->DoLogData(LogData);
}

void TzvCustomLog::WriteFormatted(IzvLogData* aLogData) {
  // Held across formatting and writing, so FreeFormatter cannot delete the formatter in between,
  // and entries written by different threads do not mix.
  TzvPadlockGuard guard(clStorageLock);
  WriteText(LogDataFormatter()->FormatLogData(aLogData));
}

void TzvCustomLog::WriteStrings(const TzvStringList& Msgs, int32_t aMsgNumber, TzvLogPriority aPriority,
                                const TzvString& aCategory, TDateTime aWhen, int32_t aWhenBias) {
  if (!Enabled()) return;
  // Each string becomes an entry of its own with the same number, priority and category. When
  // aWhen is 0, each entry takes its own current time.
  for (int32_t i = 0; i < Msgs.Count(); ++i) {
    TzvRef<IzvLogData> data = zvNew<TzvLogData>(static_cast<uint32_t>(aMsgNumber), Msgs.Get(i), aCategory,
                                                aPriority, aWhen, aWhenBias, 0u);
    WriteLogData(data.Get());
  }
}

void TzvCustomLog::WriteString(const TzvString& aMsg, int32_t aMsgNumber, TzvLogPriority aPriority,
                               const TzvString& aCategory, TDateTime aWhen, int32_t aWhenBias) {
  if (!Enabled()) return;
  TzvRef<IzvLogData> data =
      zvNew<TzvLogData>(static_cast<uint32_t>(aMsgNumber), aMsg, aCategory, aPriority, aWhen, aWhenBias, 0u);
  WriteLogData(data.Get());
}

void TzvCustomLog::WriteString(std::u16string_view aMsg, std::initializer_list<TzvFormatArg> aArgs,
                               int32_t aMsgNumber, TzvLogPriority aPriority, const TzvString& aCategory,
                               TDateTime aWhen, int32_t aWhenBias) {
  // Tested before zvFormat so that a disabled log does not pay for formatting.
  if (!Enabled()) return;
  WriteString(zvFormat(aMsg, aArgs), aMsgNumber, aPriority, aCategory, aWhen, aWhenBias);
}

void TzvCustomLog::WriteBlock(const TzvString& S, const void* Buf, int32_t BufLen, int32_t aMsgNumber,
                              TzvLogPriority aPriority, const TzvString& aCategory, TDateTime aWhen,
                              int32_t aWhenBias) {
  if (!Enabled()) return;
  // With the dump switched on, every line of it becomes a separate entry; otherwise a single entry
  // gives just the caption and the size.
  if (clWriteBlockData) {
    TzvStringList lines;
    WriteBufferDump(S, Buf, lines, BufLen);
    WriteStrings(lines, aMsgNumber, aPriority, aCategory, aWhen, aWhenBias);
  } else {
    WriteString(zvFormat(u"%s  (Size: %d)", {S, BufLen}), aMsgNumber, aPriority, aCategory, aWhen, aWhenBias);
  }
}

void TzvCustomLog::WriteBufferDump(const TzvString& S, const void* Buf, TzvStringList& aLines, int32_t BufLen) {
  static constexpr char16_t hex[] = u"0123456789abcdef";
  static const TzvString indent(13, u' ');
  aLines.Add(zvFormat(u"%s  (Size: %d)", {S, BufLen}));
  // A length of zero or less takes this path too, even when the pointer is not null.
  if (BufLen <= 0 || Buf == nullptr) {
    aLines.Add(indent + u"buffer is nil");
    return;
  }
  int32_t len = BufLen;
  // At most 64 lines of 16 bytes follow, but the caption above still gives the full length.
  if (len > 1024) {
    aLines.Add(indent + u"(writing first 1K of buffer only)");
    len = 1024;
  }
  const auto* bytes = static_cast<const uint8_t*>(Buf);
  for (int32_t offset = 0; offset < len; offset += 16) {
    // Columns 1..70 of the field: hex pairs in blocks of four, "[", the bytes as characters, "]".
    TzvString field(70, u' ');
    field[52] = u'[';
    field[69] = u']';
    for (int32_t i = 0; i < 16 && offset + i < len; ++i) {
      const uint8_t b = bytes[offset + i];
      // Each byte takes two digits and a space, with one more space after every fourth byte. Byte
      // 5 starts at 15 + 1 = 16. Byte 15 starts at 45 + 3 = 48 and ends at 49, which leaves a gap
      // before the bracket at 52.
      const size_t col = static_cast<size_t>(3 * i + i / 4); // zero-based column of the first digit
      field[col] = hex[b >> 4];
      field[col + 1] = hex[b & 15];
      // The sixteen characters fill columns 53 to 68, right up to the closing bracket at 69.
      field[static_cast<size_t>(53 + i)] = (b < 0x20 || b >= 0x80) ? u'.' : static_cast<char16_t>(b);
    }
    aLines.Add(indent + field);
  }
}

TzvString TzvCustomLog::FormatString() {
  TzvListWriteLock lock(LogLock());
  return clFormatString;
}

void TzvCustomLog::SetFormatString(const TzvString& aValue) {
  TzvListWriteLock lock(LogLock());
  if (aValue == clFormatString) return;
  FreeFormatter();
  clFormatString = aValue;
}

TzvString TzvCustomLog::DateFormatString() {
  TzvListWriteLock lock(LogLock());
  return clDateFormatString;
}

void TzvCustomLog::SetDateFormatString(const TzvString& aValue) {
  TzvListWriteLock lock(LogLock());
  if (aValue == clDateFormatString) return;
  FreeFormatter();
  clDateFormatString = aValue;
}

void TzvCustomLog::SetEventDispatcher(TzvBaseEventLogDispatcher* aValue) {
  if (aValue == clEventDispatcher) return;
  // The old dispatcher is left before the new one is joined, so the log is never in two lists
  // through this path.
  if (clEventDispatcher != nullptr) clEventDispatcher->RemoveLogger(this);
  clEventDispatcher = nullptr;
  // A dispatcher that is being destroyed is not joined; the log then ends up with none.
  if (aValue != nullptr && !aValue->Destroying()) aValue->AddLogger(this);
}

namespace {

template <class C> C& Self(const TzvComponent& c) {
  // The property getters receive a const component, but the accessors they call take locks and are
  // not const. The cast does not check the type, so C must be a class the component really has.
  return const_cast<C&>(static_cast<const C&>(c));
}

int32_t VariantToInt(const TzvVariant& v) {
  if (v.IsInteger()) return static_cast<int32_t>(v.AsInt64());
  return zvStrToInt(zvSettingValueText(v));
}

} // namespace

void TzvCustomLog::GetPublishedProperties(TzvPropertyTable& aTable) const {
  TzvBaseLog::GetPublishedProperties(aTable);
  aTable.push_back({u"FormatString", TzvPropertyType::ptString,
                    [](const TzvComponent& c) { return TzvVariant(Self<TzvCustomLog>(c).FormatString()); },
                    [](TzvComponent& c, const TzvVariant& v) {
                      static_cast<TzvCustomLog&>(c).SetFormatString(zvSettingValueText(v));
                    }});
  aTable.push_back({u"DateFormatString", TzvPropertyType::ptString,
                    [](const TzvComponent& c) { return TzvVariant(Self<TzvCustomLog>(c).DateFormatString()); },
                    [](TzvComponent& c, const TzvVariant& v) {
                      static_cast<TzvCustomLog&>(c).SetDateFormatString(zvSettingValueText(v));
                    }});
  aTable.push_back({u"PrioritiesToLog", TzvPropertyType::ptInteger,
                    [](const TzvComponent& c) {
                      // Published as the raw bit mask, not as a list of priority names.
                      return TzvVariant(static_cast<int32_t>(Self<TzvCustomLog>(c).PrioritiesToLog()));
                    },
                    [](TzvComponent& c, const TzvVariant& v) {
                      static_cast<TzvCustomLog&>(c).SetPrioritiesToLog(static_cast<TzvLogPriorities>(VariantToInt(v)));
                    }});
}

// ---- TzvCachedEventLog ---------------------------------------------------------------------------------------------

TzvBaseLogDataHandler* TzvCachedEventLog::LogDataHandler() {
  TzvListWriteLock lock(LogLock());
  // The base creates the direct handler; a cached one is made here first when caching is on.
  if (celCache && !Destroying()) {
    // A reference to the slot of the base class, so FreeHandler there frees whichever kind of
    // handler was made. With caching off, or during destruction, the base's direct handler is used
    // instead.
    TzvBaseLogDataHandler*& slot = HandlerSlot();
    if (slot == nullptr) slot = new TzvCachedLogDataHandler(this, celDispatchInterval);
    return slot;
  }
  return TzvCustomLog::LogDataHandler();
}

bool TzvCachedEventLog::CacheEnabled() {
  TzvListWriteLock lock(LogLock());
  return celCache;
}

void TzvCachedEventLog::SetCacheEnabled(bool aValue) {
  TzvListWriteLock lock(LogLock());
  if (aValue == celCache) return;
  // The handler in use belongs to the old mode. Freeing it writes out what a cached one still
  // holds, and the next entry creates the kind that matches the new flag.
  FreeHandler();
  celCache = aValue;
}

void TzvCachedEventLog::GetPublishedProperties(TzvPropertyTable& aTable) const {
  TzvCustomLog::GetPublishedProperties(aTable);
  aTable.push_back({u"CacheEnabled", TzvPropertyType::ptBoolean,
                    [](const TzvComponent& c) { return TzvVariant(Self<TzvCachedEventLog>(c).CacheEnabled()); },
                    [](TzvComponent& c, const TzvVariant& v) {
                      static_cast<TzvCachedEventLog&>(c).SetCacheEnabled(zvVariantToBoolDef(v, true));
                    }});
}

// ---- log file ------------------------------------------------------------------------------------------------------

TzvLogFileStream::TzvLogFileStream(const TzvString& aFileName) : fFileName(aFileName) {
  // The log names users and addresses: readable by the owner's group (administrators), never by others. A file an
  // older build made readable by others is narrowed.
  fHandle = ::open(zvStringToUtf8(aFileName).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
  if (fHandle < 0) zvRaiseLastOSError(u"Opening the event log file " + aFileName, zvrcOSError);
  struct stat st {};
  // The mode given to open applies only when the file is created, so an existing file is corrected
  // here: 0644 becomes 0640. Only a regular file owned by the effective user is touched, and a
  // failure of either call does not stop the logging.
  if (::fstat(fHandle, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 007) != 0)
    ::fchmod(fHandle, st.st_mode & 0770);
}

TzvLogFileStream::~TzvLogFileStream() {
  if (fHandle >= 0) ::close(fHandle);
}

int32_t TzvLogFileStream::Read(void*, int32_t) {
  // The file is opened for writing only, so there is never anything to read.
  return 0;
}

int32_t TzvLogFileStream::Write(const void* aBuffer, int32_t aCount) {
  const auto* p = static_cast<const uint8_t*>(aBuffer);
  int32_t done = 0;
  // write may accept fewer bytes than asked, so the loop continues from where it stopped. An
  // interrupted call is repeated, and a result of zero counts as a failure, which keeps the loop
  // from running forever.
  while (done < aCount) {
    const ssize_t n = ::write(fHandle, p + done, static_cast<size_t>(aCount - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) zvRaiseLastOSError(u"Writing the event log file " + fFileName, zvrcOSError);
    done += static_cast<int32_t>(n);
  }
  return done;
}

int64_t TzvLogFileStream::Seek(int64_t aOffset, TzvSeekOrigin aOrigin) {
  const int whence = aOrigin == TzvSeekOrigin::soBeginning ? SEEK_SET
                     : aOrigin == TzvSeekOrigin::soCurrent ? SEEK_CUR
                                                           : SEEK_END;
  const off_t r = ::lseek(fHandle, static_cast<off_t>(aOffset), whence);
  if (r < 0) zvRaiseLastOSError(u"Seeking in the event log file " + fFileName, zvrcOSError);
  return static_cast<int64_t>(r);
}

// ---- TzvStreamEventLog ---------------------------------------------------------------------------------------------

void TzvStreamEventLog::BeforeDestruction() {
  // The base goes first because freeing the handler may still write queued entries, and those
  // writes would open the stream again after an earlier close.
  TzvCachedEventLog::BeforeDestruction();
  TzvPadlockGuard guard(clStorageLock);
  CloseStream();
}

void TzvStreamEventLog::CloseStream() {
  // The caller must hold clStorageLock. Closing an already closed stream does nothing, and
  // GetStream opens a new one when it finds the null.
  delete std::exchange(selPersistStream, nullptr);
  selStreamSize = 0;
}

void TzvStreamEventLog::WriteText(const TzvString& aText) {
  TzvPadlockGuard guard(clStorageLock);
  // GetStream runs before the text is tested, so even an empty text can create the file or start a
  // rotation. Null means that no file name is set, and the text is then dropped.
  TzvStream* stream = GetStream();
  if (stream == nullptr || aText.empty()) return;
  // Two bytes per code unit with the low byte first, whatever the host's byte order: "A" is stored
  // as 41 00.
  std::vector<uint8_t> bytes(aText.size() * 2);
  for (size_t i = 0; i < aText.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(aText[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(aText[i] >> 8);
  }
  stream->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  selStreamSize += static_cast<int64_t>(bytes.size());
}

void TzvStreamEventLog::FlushHandler() {
  TzvCachedEventLog::FlushHandler();
  TzvPadlockGuard guard(clStorageLock);
  // Besides handing the data over, closing makes the next write look the file up by name again, so
  // a file moved away in the meantime is replaced by a new one.
  CloseStream();
}

void TzvStreamEventLog::SetRotationSize(int32_t aValue) {
  // A value out of range raises and leaves the old one in force. The unit is 1048576 bytes, as
  // GetStream multiplies by that.
  if (aValue < zvMinLogRotationSize || aValue > zvMaxLogRotationSize)
    throw ERangeError(zvFormat(u"RotationSize must lie between %d and %d", {zvMinLogRotationSize, zvMaxLogRotationSize}));
  selRotationSize.store(aValue);
}

void TzvStreamEventLog::SetNumRotations(int32_t aValue) {
  // Zero is allowed: the file name then gets no number and the file is never rotated.
  if (aValue < 0 || aValue > zvMaxLogRotations)
    throw ERangeError(zvFormat(u"NumRotations must lie between 0 and %d", {zvMaxLogRotations}));
  selNumRotations.store(aValue);
}

void TzvStreamEventLog::GetPublishedProperties(TzvPropertyTable& aTable) const {
  TzvCachedEventLog::GetPublishedProperties(aTable);
  aTable.push_back({u"NumRotations", TzvPropertyType::ptInteger,
                    [](const TzvComponent& c) { return TzvVariant(Self<TzvStreamEventLog>(c).NumRotations()); },
                    [](TzvComponent& c, const TzvVariant& v) {
                      static_cast<TzvStreamEventLog&>(c).SetNumRotations(VariantToInt(v));
                    }});
  aTable.push_back({u"RotationSize", TzvPropertyType::ptInteger,
                    [](const TzvComponent& c) { return TzvVariant(Self<TzvStreamEventLog>(c).RotationSize()); },
                    [](TzvComponent& c, const TzvVariant& v) {
                      static_cast<TzvStreamEventLog&>(c).SetRotationSize(VariantToInt(v));
                    }});
}

// ---- TzvEventLog ---------------------------------------------------------------------------------------------------

TzvString TzvEventLog::FileName() {
  TzvListWriteLock lock(LogLock());
  TzvPadlockGuard guard(clStorageLock);
  return elFileName;
}

void TzvEventLog::SetFileName(const TzvString& aValue) {
  // LogLock is taken first because Flush below needs it as well, and taking it after clStorageLock
  // would reverse the usual order.
  TzvListWriteLock lock(LogLock());
  TzvPadlockGuard guard(clStorageLock);
  if (aValue == elFileName) return;
  // Closes the stream under the old name. GetStream opens a file only when no stream is open, so
  // without this the text would go on into the old file.
  Flush();
  elFileName = aValue;
}

TzvString TzvEventLog::RotationFileName() {
  TzvPadlockGuard guard(clStorageLock);
  TzvString name = elFileName;
  if (name.empty()) return name;
  const TzvString appName = AppName;
  // Only a bare name is placed in the application's home directory; a name with a slash is used as
  // given.
  if (!appName.empty() && name.find(u'/') == TzvString::npos) name = zvAppHomeDirectory(appName) + name;
  if (selNumRotations.load() > 0) {
    const size_t slash = name.rfind(u'/');
    const size_t dot = name.rfind(u'.');
    // A dot counts as the start of the extension only when it follows the last slash. In
    // "logs.d/events" the dot belongs to the directory, so the number goes at the end:
    // "logs.d/events_01".
    const size_t extStart = (dot != TzvString::npos && (slash == TzvString::npos || dot > slash)) ? dot : name.size();
    const TzvString ext = name.substr(extStart);
    // The number shown is one more than the index: "events.log" with index 0 becomes
    // "events_01.log". The name depends on selCurrentRotation, so callers set that before asking.
    name = name.substr(0, extStart) + zvFormat(u"_%0:2.2d%1:s", {selCurrentRotation + 1, ext});
  }
  return name;
}

namespace {

void DeleteFile(const TzvString& aName) {
  ::unlink(zvStringToUtf8(aName).c_str());
}

} // namespace

TzvStream* TzvEventLog::GetStream() {
  TzvPadlockGuard guard(clStorageLock);
  // Index 0 is the file being written. It is set on each call because an exception during an
  // earlier rotation may have left another index behind.
  selCurrentRotation = 0;
  const TzvString name = RotationFileName();
  if (name.empty()) return nullptr;
  if (selPersistStream == nullptr) selPersistStream = new TzvLogFileStream(name);
  // The file is opened with its position at the start, so without this seek new text would
  // overwrite the existing log. The result is also the size that the rotation test needs.
  selStreamSize = selPersistStream->Seek(0, TzvSeekOrigin::soEnd);
  const int32_t rotations = selNumRotations.load();
  // The size is tested before the write, so a file may pass the limit by its last entry. A limit
  // of 32 means 33554432 bytes. The product is computed in 64 bits because 2048 would already
  // overflow 32.
  if (rotations >= 1 && selStreamSize > static_cast<int64_t>(selRotationSize.load()) * 1048576) {
    CloseStream();
    selCurrentRotation = rotations - 1;
    // The oldest file goes first, to free its name. With 3 rotations, _03 is deleted, _02 becomes
    // _03, _01 becomes _02, and a new _01 is started. With 1 rotation nothing is renamed.
    DeleteFile(RotationFileName());
    // Runs from the old files to the new ones. In the other order each rename would replace a file
    // that has not been moved yet.
    for (int32_t k = rotations - 2; k >= 0; --k) {
      selCurrentRotation = k;
      const TzvString from = RotationFileName();
      selCurrentRotation = k + 1;
      const TzvString to = RotationFileName();
      // A failed rename is ignored: the next rotation tries again.
      ::rename(zvStringToUtf8(from).c_str(), zvStringToUtf8(to).c_str());
    }
    selCurrentRotation = 0;
    selPersistStream = new TzvLogFileStream(RotationFileName());
    selStreamSize = selPersistStream->Seek(0, TzvSeekOrigin::soEnd);
  }
  return selPersistStream;
}

void TzvEventLog::ClearStorage() {
  TzvPadlockGuard guard(clStorageLock);
  // The stream is closed before its file is deleted; otherwise later text would go into a file
  // that no longer has a name.
  CloseStream();
  if (elFileName.empty()) return;
  const int32_t rotations = selNumRotations.load();
  if (rotations > 0) {
    // The loop deletes each numbered file and ends at index 0, the one GetStream opens next.
    for (int32_t k = rotations - 1; k >= 0; --k) {
      selCurrentRotation = k;
      DeleteFile(RotationFileName());
    }
    selCurrentRotation = 0;
  } else {
    DeleteFile(RotationFileName());
  }
}

void TzvEventLog::GetConfigSettings(TzvBaseSettings& aSettings) {
  TzvStreamEventLog::GetConfigSettings(aSettings);
  aSettings.AddSetting(new TzvSetting(u"FileName", TzvVariant(TzvString()), TzvSettingType::zvstString, u"FileName"));
  TzvBaseSetting* size =
      aSettings.AddSetting(new TzvSetting(u"RotationSize", TzvVariant(int32_t(32)), TzvSettingType::zvstInteger,
                                          u"RotationSize"));
  size->SetMin(TzvVariant(zvMinLogRotationSize));
  size->SetMax(TzvVariant(zvMaxLogRotationSize));
  TzvBaseSetting* rotations = aSettings.AddSetting(
      new TzvSetting(u"NumRotations", TzvVariant(int32_t(0)), TzvSettingType::zvstInteger, u"NumRotations"));
  rotations->SetMin(TzvVariant(int32_t(0)));
  rotations->SetMax(TzvVariant(zvMaxLogRotations));
}

namespace {

// A stored integer setting; the current value when nothing readable in range is stored.
int32_t ConfigInt(TzvBaseComponentConfiguration& aConfig, const TzvString& aName, int32_t aCurrent, int32_t aMin,
                  int32_t aMax) {
  const TzvVariant v = aConfig.GetValue(aName, TzvVariant(aCurrent));
  int32_t r = aCurrent;
  if (v.IsInteger())
    r = static_cast<int32_t>(v.AsInt64());
  else if (!zvTryStrToInt(zvSettingValueText(v), r))
    return aCurrent;
  // A value out of range is replaced by the current one, not moved to the nearest limit. A stored
  // NumRotations of -1 therefore changes nothing, and the setters in LoadConfig are not given a
  // value that would make them raise.
  return r < aMin || r > aMax ? aCurrent : r;
}

} // namespace

void TzvEventLog::LoadConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvStreamEventLog::LoadConfig(aConfig);
  // The current name serves as the default, so a configuration without this value leaves it as it
  // is.
  SetFileName(zvSettingValueText(aConfig.GetValue(u"FileName", TzvVariant(FileName()))));
  SetRotationSize(ConfigInt(aConfig, u"RotationSize", RotationSize(), zvMinLogRotationSize, zvMaxLogRotationSize));
  SetNumRotations(ConfigInt(aConfig, u"NumRotations", NumRotations(), 0, zvMaxLogRotations));
}

void TzvEventLog::SaveConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvStreamEventLog::SaveConfig(aConfig);
  aConfig.SetValue(u"FileName", TzvVariant(FileName()));
  aConfig.SetValue(u"RotationSize", TzvVariant(RotationSize()));
  aConfig.SetValue(u"NumRotations", TzvVariant(NumRotations()));
}

void TzvEventLog::SaveSettingsToStream(TzvWriter& aWriter) {
  TzvStreamEventLog::SaveSettingsToStream(aWriter);
  // The format version. The order that follows, rotations, size and name, must match
  // LoadSettingsFromStream, and a change of layout needs a new number.
  aWriter.WriteInteger(int32_t(3));
  aWriter.WriteInteger(NumRotations());
  aWriter.WriteInteger(RotationSize());
  aWriter.WriteString(FileName());
}

void TzvEventLog::LoadSettingsFromStream(TzvReader& aReader) {
  TzvStreamEventLog::LoadSettingsFromStream(aReader);
  const int32_t version = aReader.ReadInteger();
  if (version < 1 || version > 3) zvcRaise(zvrcIncompatibleStream);
  int32_t rotations = NumRotations();
  int32_t size = RotationSize();
  // Only version 3 stores these two. For older streams the current values are kept.
  if (version == 3) {
    rotations = aReader.ReadInteger();
    size = aReader.ReadInteger();
    if (rotations < 0 || rotations > zvMaxLogRotations || size < zvMinLogRotationSize || size > zvMaxLogRotationSize)
      zvcRaise(zvrcIncompatibleStream);
  }
  if (version == 1) static_cast<void>(aReader.ReadInteger()); // the old size limit
  // The setters run only after the last field has been read and the ranges checked, so a refused
  // or broken stream leaves these three settings unchanged.
  const TzvString name = aReader.ReadString();
  SetNumRotations(rotations);
  SetRotationSize(size);
  SetFileName(name);
}

void TzvEventLog::GetPublishedProperties(TzvPropertyTable& aTable) const {
  TzvStreamEventLog::GetPublishedProperties(aTable);
  aTable.push_back({u"FileName", TzvPropertyType::ptString,
                    [](const TzvComponent& c) { return TzvVariant(Self<TzvEventLog>(c).FileName()); },
                    [](TzvComponent& c, const TzvVariant& v) {
                      static_cast<TzvEventLog&>(c).SetFileName(zvSettingValueText(v));
                    }});
  aTable.push_back({u"MaxSize", TzvPropertyType::ptInteger,
                    [](const TzvComponent& c) { return TzvVariant(Self<TzvEventLog>(c).MaxSize()); },
                    [](TzvComponent& c, const TzvVariant& v) {
                      static_cast<TzvEventLog&>(c).SetMaxSize(VariantToInt(v));
                    }});
}

// ---- dispatcher ----------------------------------------------------------------------------------------------------

void TzvBaseEventLogDispatcher::AddLogger(TzvCustomLog* aLog) {
  if (aLog == nullptr) return;
  TzvPadlockGuard guard(eldLock);
  // Adding the same log twice has no effect, so one removal is always enough.
  for (TzvCustomLog* l : eldLoggers)
    if (l == aLog) return;
  eldLoggers.push_back(aLog);
  // The list entry and this back pointer belong together. SetEventDispatcher leaves the previous
  // dispatcher before it calls here.
  aLog->clEventDispatcher = this;
}

void TzvBaseEventLogDispatcher::RemoveLogger(TzvCustomLog* aLog) {
  TzvPadlockGuard guard(eldLock);
  for (auto it = eldLoggers.begin(); it != eldLoggers.end(); ++it)
    if (*it == aLog) {
      eldLoggers.erase(it);
      // Cleared only if it still points here, so a link to another dispatcher is not cut by
      // mistake.
      if (aLog->clEventDispatcher == this) aLog->clEventDispatcher = nullptr;
      return;
    }
}

int32_t TzvBaseEventLogDispatcher::LoggerCount() {
  TzvPadlockGuard guard(eldLock);
  return static_cast<int32_t>(eldLoggers.size());
}

void TzvBaseEventLogDispatcher::BeforeDestruction() {
  {
    TzvPadlockGuard guard(eldLock);
    // The logs outlive the dispatcher, so their back pointers are cleared before it goes. Their
    // own SetEventDispatcher(nullptr) then finds nothing to do.
    for (TzvCustomLog* l : eldLoggers)
      if (l->clEventDispatcher == this) l->clEventDispatcher = nullptr;
    eldLoggers.clear();
  }
  TzvCachedEventLog::BeforeDestruction();
}

// ---- unit start and end --------------------------------------------------------------------------------------------

namespace {
std::mutex gUnitLock;
bool gUnitStarted = false;
} // namespace

void zvEventLogUnitStart() {
  std::lock_guard<std::mutex> lock(gUnitLock);
  // Repeated calls are ignored and not counted: after two starts, a single end unregisters the
  // class.
  if (gUnitStarted) return;
  TzvRegisterableComponent::RegisterClass<TzvEventLog>();
  // Set only after registration, so a start that raised can be tried again.
  gUnitStarted = true;
}

void zvEventLogUnitEnd() {
  std::lock_guard<std::mutex> lock(gUnitLock);
  if (!gUnitStarted) return;
  TzvRegisterableComponent::UnregisterClass<TzvEventLog>();
  gUnitStarted = false;
}

/*
 * Backs the platform layer's hooks in a console process: zvpvPlatformAddRef points them at
 * functions here and the last zvpvPlatformRelease clears them. Control runs through
 * zvpvProcessMessages, one round that serves synchronized calls, then queued messages, then due
 * timers; zvpvRunMainLoop repeats it until an atomic end flag is set. Timer state sits in a map
 * under gPvTimerLock, and a TzvTimer adds just the id of its entry. Dialogs talk through a
 * replaceable terminal that has its own lock. Terminal functions and timer handlers are copied
 * under their lock and called after it is released.
 */
#include "zvpvPlatformImplementation.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <poll.h>
#include <unistd.h>

#include "zvsrWinEventLog.h"

// ---- terminal ------------------------------------------------------------------------------------------------------

namespace {

std::mutex gPvTerminalLock;
TzvpvTerminal gPvTerminal;

// Hands out a copy, so callers run its functions without the lock: a ReadLine may block for
// minutes while zvpvSetTerminal swaps the terminal.
TzvpvTerminal PvTerminal() {
  std::lock_guard<std::mutex> lock(gPvTerminalLock);
  return gPvTerminal;
}

bool PvOwnTerminalPresent() {
  return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
}

void PvOwnTerminalWrite(const TzvString& aText) {
  std::cout << zvStringToUtf8(aText) << std::flush;
}

// Reads standard input byte by byte up to a line break, waiting at most until the deadline for each byte.
int32_t PvOwnTerminalReadLine(TzvString& aLine, uint32_t aTimeOutMs) {
  using TClock = std::chrono::steady_clock;
  const bool limited = aTimeOutMs != zvplNoLimit;
  const auto deadline = TClock::now() + std::chrono::milliseconds(limited ? aTimeOutMs : 0);
  std::string line;
  for (;;) {
    int wait = -1;
    if (limited) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
      // The difference is cut to whole milliseconds, so less than one millisecond left already
      // counts as timed out.
      if (left <= 0) return -1;
      // One poll waits at most 60 seconds, which keeps the value within int. With 200000 ms left
      // the loop polls three times for 60000 and then for about 20000.
      wait = static_cast<int>(std::min<int64_t>(left, 60000));
    }
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0) {
      // A signal interrupted the wait, so the loop starts over with the time left recomputed from
      // the deadline. Other poll errors are answered like the end of input.
      if (errno == EINTR) continue;
      return 0;
    }
    // Just this slice of the wait ran out; the check at the top of the loop decides whether the
    // whole limit has.
    if (ready == 0) continue;
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Characters collected before the end of input or a read error still count as a last line; 0
      // is answered here when there are none.
      if (line.empty()) return 0;
      break;
    }
    if (c == '\n') break;
    if (c != '\r') line.push_back(c);
  }
  // Converted once and whole, because the bytes of one UTF-8 character arrive in separate reads.
  aLine = zvUtf8ToString(line);
  return 1;
}

} // namespace

TzvpvTerminal zvpvSetTerminal(TzvpvTerminal aTerminal) {
  std::lock_guard<std::mutex> lock(gPvTerminalLock);
  // After the swap the parameter holds the previous terminal, which the caller can keep to restore
  // it.
  std::swap(gPvTerminal, aTerminal);
  return aTerminal;
}

bool zvpvTerminalPresent() {
  const TzvpvTerminal t = PvTerminal();
  return t.Present ? t.Present() : PvOwnTerminalPresent();
}

void zvpvTerminalWrite(const TzvString& aText) {
  const TzvpvTerminal t = PvTerminal();
  if (t.Write)
    t.Write(aText);
  else
    PvOwnTerminalWrite(aText);
}

int32_t zvpvTerminalReadLine(TzvString& aLine, uint32_t aTimeOutMs) {
  const TzvpvTerminal t = PvTerminal();
  return t.ReadLine ? t.ReadLine(aLine, aTimeOutMs) : PvOwnTerminalReadLine(aLine, aTimeOutMs);
}

// ---- dialogs -------------------------------------------------------------------------------------------------------

int32_t zvpvModalResultToAnswer(int32_t aModalResult) {
  switch (aModalResult) {
  case mrOk:
    return 2;
  case mrCancel:
    return 3;
  case mrAbort:
    return 4;
  case mrRetry:
    return 5;
  case mrIgnore:
    return 6;
  case mrYes:
    return 0;
  case mrNo:
    return 1;
  case mrAll:
    return 7;
  case mrNoToAll:
    return 8;
  case mrYesToAll:
    return 9;
  // mrHelp and mrClose have no case of their own, so typing "help" or "close" in a dialog gives
  // 10, the same as no answer.
  default:
    return 10;
  }
}

namespace {

struct TPvButton {
  TzvMsgDlgButtons Bit;
  const char16_t* Word; // what the user types (any case)
  int32_t ModalResult;
};

// The buttons in the order of the button set.
constexpr TPvButton cPvButtons[] = {
    {mbYes, u"yes", mrYes},         {mbNo, u"no", mrNo},           {mbOK, u"ok", mrOk},
    {mbCancel, u"cancel", mrCancel}, {mbAbort, u"abort", mrAbort}, {mbRetry, u"retry", mrRetry},
    {mbIgnore, u"ignore", mrIgnore}, {mbAll, u"all", mrAll},       {mbNoToAll, u"notoall", mrNoToAll},
    {mbYesToAll, u"yestoall", mrYesToAll}, {mbHelp, u"help", mrHelp}, {mbClose, u"close", mrClose}};

const char16_t* PvDlgCaption(TzvMsgDlgType aType) {
  switch (aType) {
  case TzvMsgDlgType::mtWarning:
    return u"Warning";
  case TzvMsgDlgType::mtError:
    return u"Error";
  case TzvMsgDlgType::mtInformation:
    return u"Information";
  case TzvMsgDlgType::mtConfirmation:
    return u"Confirm";
  default:
    return u"Message";
  }
}

// The typed word without blanks, in lower case.
TzvString PvAnswerWord(const TzvString& aLine) {
  TzvString w;
  for (char16_t c : aLine) {
    // Blanks within the line go too, so "No To All" ends as "notoall" and "&Yes" as "yes", the
    // forms held in cPvButtons.
    if (c == u' ' || c == u'\t' || c == u'&') continue;
    w.push_back(c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c);
  }
  return w;
}

} // namespace

// Blocks the calling thread until the word of an offered button is typed or the input ends; an
// empty or unknown line brings the prompt again. The help context is ignored.
int32_t zvpvMessageDlg(const TzvString& aMsg, TzvMsgDlgType aDlgType, TzvMsgDlgButtons aButtons, int32_t) {
  if (!zvpvTerminalPresent()) {
    const TzvLogPriority priority = aDlgType == TzvMsgDlgType::mtError     ? TzvLogPriority::lpError
                                    : aDlgType == TzvMsgDlgType::mtWarning ? TzvLogPriority::lpWarn
                                                                           : TzvLogPriority::lpInfo;
    TzvWinEventLog::WriteWinLogEntry(AppName.empty() ? TzvString(u"Zorvane") : AppName, aMsg, 0, priority,
                                     u"default", 0, 0);
    return 10;
  }
  TzvString choices;
  for (const TPvButton& b : cPvButtons)
    if ((aButtons & b.Bit) != 0) {
      if (!choices.empty()) choices += u"/";
      choices += b.Word;
    }
  zvpvTerminalWrite(TzvString(PvDlgCaption(aDlgType)) + u": " + aMsg + u"\n");
  // Without a known button bit there is nothing to ask: the text has been shown and no line is
  // read.
  if (choices.empty()) return 10;
  for (;;) {
    zvpvTerminalWrite(u"[" + choices + u"] ");
    TzvString line;
    // Leaving here at the end of input matters, because asking again would then loop without end.
    if (zvpvTerminalReadLine(line, zvplNoLimit) != 1) return 10;
    const TzvString word = PvAnswerWord(line);
    for (const TPvButton& b : cPvButtons)
      if ((aButtons & b.Bit) != 0 && word == b.Word) return zvpvModalResultToAnswer(b.ModalResult);
  }
}

// ---- timers and the main loop --------------------------------------------------------------------------------------

namespace {

struct TPvTimerState {
  TzvTimer* Timer = nullptr; // the sender of OnTimer
  bool Enabled = true;
  uint32_t Interval = 1000;
  TzvNotifyEvent OnTimer;
  // Time on the loop's clock at which the timer fires next. It has no effect while Interval is 0
  // or OnTimer is empty.
  uint64_t Due = 0;
};

std::mutex gPvTimerLock; // guards everything below
// Keyed by ids that only grow, so due timers fire in the order of their creation.
std::map<uint64_t, TPvTimerState> gPvTimers;
uint64_t gPvNextTimerId = 0;
TzvpvClock gPvClock;
std::atomic<bool> gPvTerminated{false};

// An installed clock is called with gPvTimerLock held. The mutex is not recursive, so the clock
// must not touch a timer or call zvpvSetMainLoopClock.
uint64_t PvNow() {
  // Read under gPvTimerLock.
  if (gPvClock) return gPvClock();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Fires every due timer once; answers how many fired.
int32_t PvFireDueTimers() {
  std::vector<std::pair<TzvTimer*, TzvNotifyEvent>> due;
  {
    std::lock_guard<std::mutex> lock(gPvTimerLock);
    // One reading serves the whole pass. A timer with Interval 1000 and Due 5000 that is met at
    // 7300 fires once and is next due at 8300.
    const uint64_t now = PvNow();
    for (auto& [id, t] : gPvTimers)
      if (t.Enabled && t.Interval > 0 && t.OnTimer && t.Due <= now) {
        // Periods missed while the loop was busy are not caught up.
        t.Due = now + t.Interval;
        due.emplace_back(t.Timer, t.OnTimer);
      }
  }
  // Outside the lock: a handler may change or free timers (its own copy of the handler stays alive meanwhile).
  for (auto& [timer, handler] : due) handler(timer);
  return static_cast<int32_t>(due.size());
}

// Milliseconds until the next timer is due by the loop's clock (capped); 0 when one is due.
uint32_t PvWaitLimit() {
  // zvpvTerminate sets a flag and wakes nobody, so this cap also bounds how long an idle loop
  // takes to notice it.
  constexpr uint32_t cPvMaxWait = 50;
  std::lock_guard<std::mutex> lock(gPvTimerLock);
  const uint64_t now = PvNow();
  uint64_t wait = cPvMaxWait;
  // Both times are unsigned, so an overdue timer is tested for and gives 0; a plain subtraction
  // would wrap to a huge wait.
  for (const auto& [id, t] : gPvTimers)
    if (t.Enabled && t.Interval > 0 && t.OnTimer) wait = std::min<uint64_t>(wait, t.Due > now ? t.Due - now : 0);
  return static_cast<uint32_t>(wait);
}

} // namespace

TzvpvClock zvpvSetMainLoopClock(TzvpvClock aClock) {
  std::lock_guard<std::mutex> lock(gPvTimerLock);
  // Due times already stored stay on the old clock's scale. Install a clock before creating
  // timers, or set their interval again afterwards.
  std::swap(gPvClock, aClock);
  return aClock;
}

// The map entry lives from here to the destructor, which is why the accessors can index the map by
// ftId without checking.
TzvTimer::TzvTimer() {
  std::lock_guard<std::mutex> lock(gPvTimerLock);
  ftId = ++gPvNextTimerId;
  TPvTimerState& t = gPvTimers[ftId];
  t.Timer = this;
  t.Due = PvNow() + t.Interval;
}

TzvTimer::~TzvTimer() {
  std::lock_guard<std::mutex> lock(gPvTimerLock);
  gPvTimers.erase(ftId);
}

bool TzvTimer::GetEnabled() {
  std::lock_guard<std::mutex> lock(gPvTimerLock);
  return gPvTimers[ftId].Enabled;
}

void TzvTimer::SetEnabled(bool aValue) {
  std::lock_guard<std::mutex> lock(gPvTimerLock);
  TPvTimerState& t = gPvTimers[ftId];
  t.Enabled = aValue;
  // The period restarts even when the value did not change: enabling at clock 400 with Interval
  // 1000 makes the timer due at 1400.
  t.Due = PvNow() + t.Interval;
}

uint32_t TzvTimer::GetInterval() {
  std::lock_guard<std::mutex> lock(gPvTimerLock);
  return gPvTimers[ftId].Interval;
}

void TzvTimer::SetInterval(uint32_t aValue) {
  std::lock_guard<std::mutex> lock(gPvTimerLock);
  TPvTimerState& t = gPvTimers[ftId];
  t.Interval = aValue;
  t.Due = PvNow() + t.Interval;
}

TzvNotifyEvent TzvTimer::GetOnTimer() {
  std::lock_guard<std::mutex> lock(gPvTimerLock);
  return gPvTimers[ftId].OnTimer;
}

// A new handler restarts the period as well. An empty one silences the timer, since
// PvFireDueTimers skips it.
void TzvTimer::SetOnTimer(TzvNotifyEvent aValue) {
  std::lock_guard<std::mutex> lock(gPvTimerLock);
  TPvTimerState& t = gPvTimers[ftId];
  t.OnTimer = std::move(aValue);
  t.Due = PvNow() + t.Interval;
}

TzvRef<IzvTimer> zvpvCreateTimer() {
  return TzvRef<IzvTimer>(zvNew<TzvTimer>());
}

bool zvpvProcessMessages() {
  if (!zvGetIsUIThread()) return false;
  bool any = zvCheckSynchronize(0);
  TzvplMsg msg;
  // The end flag is tested before each message, so messages still queued when a handler ends the
  // loop stay in the queue.
  while (!gPvTerminated.load() && zvplPeekMessage(msg, true)) {
    any = true;
    if (msg.message == zvplWM_QUIT) {
      // The quit message sets the same flag as the terminate hook, so the timers below do not fire
      // in this round.
      zvpvTerminate();
      break;
    }
    zvplDispatchMessage(msg);
  }
  if (!gPvTerminated.load() && PvFireDueTimers() > 0) any = true;
  return any;
}

void zvpvRunMainLoop() {
  if (!zvGetIsUIThread()) return;
  while (!gPvTerminated.load()) {
    // The try block sits inside the loop, so an exception from a handler costs the rest of one
    // round and not the loop.
    try {
      // A round that did something is followed by another at once; the loop sleeps only after an
      // idle one.
      if (zvpvProcessMessages()) continue;
      if (gPvTerminated.load()) break;
      zvCheckSynchronize(PvWaitLimit());
    } catch (...) {
      zvpvHandleException(nullptr, std::current_exception());
    }
  }
  // Also reached when the end was requested before the loop began: no round runs and the request
  // is used up here.
  gPvTerminated.store(false);
}

void zvpvTerminate() {
  gPvTerminated.store(true);
}

bool zvpvTerminated() {
  return gPvTerminated.load();
}

void zvpvHandleException(TzvObject*, const std::exception_ptr& aException) {
  if (!aException) return;
  TzvString text;
  try {
    // Rethrowing gives access to the object behind the pointer. The Exception handler stands first
    // so that its text comes from Message() and not from what().
    std::rethrow_exception(aException);
  } catch (const Exception& e) {
    text = e.Message();
  } catch (const std::exception& e) {
    text = zvUtf8ToString(e.what());
  } catch (...) {
    text = u"Unknown exception";
  }
  try {
    TzvWinEventLog::WriteWinLogEntry(AppName.empty() ? TzvString(u"Zorvane") : AppName, text, 0,
                                     TzvLogPriority::lpError, u"default", 0, 0);
  } catch (...) {
    // The handler of last resort raises nothing.
  }
}

// ---- users ---------------------------------------------------------------------------------------------------------

namespace {
std::mutex gPvUsersLock;
int32_t gPvUsers = 0;

void PvInit() {
  zvPlatformCreateTimer = &zvpvCreateTimer;
  zvPlatformMessageDlg = &zvpvMessageDlg;
  zvPlatformHandleException = &zvpvHandleException;
  zvPlatformTerminate = &zvpvTerminate;
  // A captureless lambda drops the bool that zvpvProcessMessages answers.
  zvPlatformProcessMessages = [] { zvpvProcessMessages(); };
}

void PvDone() {
  zvPlatformCreateTimer = nullptr;
  zvPlatformMessageDlg = nullptr;
  zvPlatformHandleException = nullptr;
  zvPlatformTerminate = nullptr;
  zvPlatformProcessMessages = nullptr;
}
} // namespace

int32_t zvpvPlatformAddRef() {
  std::lock_guard<std::mutex> lock(gPvUsersLock);
  if (gPvUsers++ == 0) PvInit();
  return gPvUsers;
}

int32_t zvpvPlatformRelease() {
  std::lock_guard<std::mutex> lock(gPvUsersLock);
  // A release without a matching add is ignored. A negative count would keep the next
  // zvpvPlatformAddRef from seeing 0 and installing the hooks.
  if (gPvUsers == 0) return 0;
  if (--gPvUsers == 0) PvDone();
  return gPvUsers;
}

// The platform hooks of a server without a window: timers that fire on the main loop, message dialogs on the
// terminal, and the application object's exception handler, end and message processing.
//
// There is no window, tray or dialog box. A dialog writes its text and buttons to the terminal and reads the answer
// there; without a terminal the text goes to the OS log and the answer is 10 (none). The main loop runs on the main
// thread: it serves the calls sent to the main thread (zvSynchronize), dispatches the messages posted to its queue
// and fires the timers that are due by the loop's clock (replaceable, so tests drive time themselves). The message
// windows of other threads stay with the message queues of the platform layer (the window hooks keep that
// implementation).
//
// Users register with zvpvPlatformAddRef: the first installs the hooks; the last zvpvPlatformRelease clears the
// hooks it installed.
#pragma once

#include <cstdint>
#include <functional>

#include "zvllPlatformInterface.h"

// {2A664B79-2A9D-4162-9B76-BC37B87FEB4A}
inline constexpr TzvGuid IID_IzvTimer{0x2A664B79, 0x2A9D, 0x4162, {0x9B, 0x76, 0xBC, 0x37, 0xB8, 0x7F, 0xEB, 0x4A}};

// ---- The terminal ----

// Where dialogs and the journal prompt talk to the user. Empty members take the process's own terminal (standard
// input and output when both are terminals).
struct TzvpvTerminal {
  // True when a user can answer.
  std::function<bool()> Present;
  std::function<void(const TzvString& aText)> Write;
  // 1: a line was read (without its line break); 0: end of input; -1: no line within aTimeOutMs (zvplNoLimit: no
  // limit).
  std::function<int32_t(TzvString& aLine, uint32_t aTimeOutMs)> ReadLine;
};
// Installs a terminal and answers the previous one.
TzvpvTerminal zvpvSetTerminal(TzvpvTerminal aTerminal);
bool zvpvTerminalPresent();
void zvpvTerminalWrite(const TzvString& aText);
int32_t zvpvTerminalReadLine(TzvString& aLine, uint32_t aTimeOutMs);

// ---- Dialogs ----

// The answer of a dialog for a modal result: OK 2, Cancel 3, Abort 4, Retry 5, Ignore 6, Yes 0, No 1, All 7,
// No to all 8, Yes to all 9, anything else 10.
int32_t zvpvModalResultToAnswer(int32_t aModalResult);
// The message-dialog hook: asks on the terminal, else logs the text and answers 10.
int32_t zvpvMessageDlg(const TzvString& aMsg, TzvMsgDlgType aDlgType, TzvMsgDlgButtons aButtons, int32_t aHelpCtx);

// ---- Timers and the main loop ----

// The main loop's clock in milliseconds (any origin). Installs one (empty: the steady clock) and answers the
// previous one.
using TzvpvClock = std::function<uint64_t()>;
TzvpvClock zvpvSetMainLoopClock(TzvpvClock aClock);

// A timer of the main loop: Enabled true and Interval 1000 ms at creation; it fires OnTimer on the main loop each
// time Interval has passed on the loop's clock while it is enabled. Changing Enabled or Interval starts the period
// again.
class TzvTimer : public TzvInterfacedObject, public IzvTimer {
public:
  TzvTimer();
  ~TzvTimer() override;
  int32_t _AddRef() override { return TzvInterfacedObject::_AddRef(); }
  int32_t _Release() override { return TzvInterfacedObject::_Release(); }

  bool GetEnabled() override;
  void SetEnabled(bool aValue) override;
  uint32_t GetInterval() override;
  void SetInterval(uint32_t aValue) override;
  TzvNotifyEvent GetOnTimer() override;
  void SetOnTimer(TzvNotifyEvent aValue) override;

  // The interface id of IzvTimer.
  static const TzvGuid& InterfaceID() { return IID_IzvTimer; }

private:
  uint64_t ftId;
};

// The create-timer hook.
TzvRef<IzvTimer> zvpvCreateTimer();

// One round of the main loop on the main thread: serves the calls sent to it, dispatches its posted messages (the
// quit message ends the loop) and fires the due timers. Answers whether anything ran. The process-messages hook.
bool zvpvProcessMessages();
// Runs rounds until zvpvTerminate, waiting between rounds for sent calls (at most until the next timer is due).
// Main thread only; answers at once elsewhere. Clears the end request when it returns, so the loop can run again.
void zvpvRunMainLoop();
// Ends the main loop after its current round (the terminate hook); from any thread.
void zvpvTerminate();
bool zvpvTerminated();
// The exception hook: writes the exception's text to the OS log.
void zvpvHandleException(TzvObject* aSender, const std::exception_ptr& aException);

// ---- Users ----

// The first user installs the hooks; answers the number of users.
int32_t zvpvPlatformAddRef();
// The last user clears the hooks this unit installed; answers the number of users left.
int32_t zvpvPlatformRelease();

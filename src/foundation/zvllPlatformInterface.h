// The platform interface of the foundation: hooks through which the user-interface layer lets the foundation create
// message windows and timers, show dialogs and ask the user, without the foundation depending on a user-interface
// library; the way onto the main thread (zvSynchronize); the task pool whose single-task wait behaves as a wait for
// all; and the process-wide values the start-up code sets (AppName, zvExceptionLogSuffix) and the hook slot of the
// remote-invocation channel.
//
// The message-window hooks start installed with the per-thread message queues of the platform layer; every other
// hook is empty until its provider installs it at start and clears it at its end. Hooks are set before worker
// threads use them; they are plain variables, not synchronised.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "zvllStringList.h"
#include "zvllSysUtils.h"
#include "zvllTypes.h"
#include "zvplMessageQueue.h"

// ---- Messages and windows ----

// A message window; 0 is none.
using TzvHWnd = TzvplHWnd;

// A window message as the message handlers of an object receive it; the handler stores its answer in Result.
struct TzvMessage {
  uint32_t Msg = 0;
  uintptr_t WParam = 0;
  intptr_t LParam = 0;
  intptr_t Result = 0;
};

// The method a message window calls for every message.
using TzvWndMethod = std::function<void(TzvMessage&)>;

inline constexpr uint32_t WM_QUIT = zvplWM_QUIT;
inline constexpr uint32_t WM_TIMER = zvplWM_TIMER;
inline constexpr uint32_t WM_USER = zvplWM_USER;

// ---- Timers and dialogs ----

using TzvNotifyEvent = std::function<void(TzvObject* aSender)>;

// A timer of the user-interface layer.
class IzvTimer : public virtual IzvInterface {
public:
  virtual bool GetEnabled() = 0;
  virtual void SetEnabled(bool aValue) = 0;
  virtual uint32_t GetInterval() = 0;
  virtual void SetInterval(uint32_t aValue) = 0;
  virtual TzvNotifyEvent GetOnTimer() = 0;
  virtual void SetOnTimer(TzvNotifyEvent aValue) = 0;
};

// What the user decides about a journal found when a database opens.
enum class TzvJournalState : uint8_t { jsComplete = 0, jsIncomplete = 1, jsTrash = 2, jsSkipping = 3 };

// Message dialogs: kind, button set (mb... bits) and the chosen button (mr... values).
enum class TzvMsgDlgType : uint8_t { mtWarning = 0, mtError = 1, mtInformation = 2, mtConfirmation = 3, mtCustom = 4 };
using TzvMsgDlgButtons = uint32_t;
inline constexpr TzvMsgDlgButtons mbYes = 1u << 0, mbNo = 1u << 1, mbOK = 1u << 2, mbCancel = 1u << 3,
                                  mbAbort = 1u << 4, mbRetry = 1u << 5, mbIgnore = 1u << 6, mbAll = 1u << 7,
                                  mbNoToAll = 1u << 8, mbYesToAll = 1u << 9, mbHelp = 1u << 10, mbClose = 1u << 11;
inline constexpr int32_t mrNone = 0, mrOk = 1, mrCancel = 2, mrAbort = 3, mrRetry = 4, mrIgnore = 5, mrYes = 6,
                         mrNo = 7, mrClose = 8, mrHelp = 9, mrAll = 12, mrNoToAll = 13, mrYesToAll = 14;

// ---- The hooks ----

using TzvPlatformCreateTimerProc = TzvRef<IzvTimer> (*)();
using TzvPlatformMessageDlgProc = int32_t (*)(const TzvString& aMsg, TzvMsgDlgType aDlgType, TzvMsgDlgButtons aButtons,
                                              int32_t aHelpCtx);
// Methods of the application object: its exception handler (given the exception being handled), its end and its
// processing of pending user-interface messages.
using TzvPlatformHandleExceptionMethod = std::function<void(TzvObject* aSender, const std::exception_ptr& aException)>;
using TzvPlatformTerminateMethod = std::function<void()>;
using TzvPlatformProcessMessagesMethod = std::function<void()>;
// Lets the user pick one server from the list; true when one was chosen.
using TzvPlatformPickServerProc = bool (*)(const TzvStringList& aServerNames, TzvString& aChosenName);
// Asks for user name and password (both in and out); true when confirmed.
using TzvPlatformLoginProc = bool (*)(TzvString& aUserName, TzvString& aPassword);
// Shows the journal state and its texts; true when the user confirms.
using TzvPlatformJournalProc = bool (*)(TzvJournalState aState, const TzvStringList& aTexts);
using TzvPlatformDefWindowProcProc = intptr_t (*)(TzvHWnd aWnd, uint32_t aMsg, uintptr_t aWParam, intptr_t aLParam);
// Creates a hidden message window on the calling thread whose every message goes to aMethod.
using TzvPlatformAllocateHWndProc = TzvHWnd (*)(TzvWndMethod aMethod);
using TzvPlatformDeallocateHWndProc = void (*)(TzvHWnd aWnd);

extern TzvPlatformCreateTimerProc zvPlatformCreateTimer;
extern TzvPlatformMessageDlgProc zvPlatformMessageDlg;
extern TzvPlatformHandleExceptionMethod zvPlatformHandleException;
extern TzvPlatformTerminateMethod zvPlatformTerminate;
extern TzvPlatformProcessMessagesMethod zvPlatformProcessMessages;
extern TzvPlatformPickServerProc zvPlatformPickServer;
extern TzvPlatformLoginProc zvPlatformLogin;
extern TzvPlatformJournalProc zvPlatformJournal;
// Installed from the start with the message-queue implementation below.
extern TzvPlatformDefWindowProcProc zvPlatformDefWindowProc;
extern TzvPlatformAllocateHWndProc zvPlatformAllocateHWnd;
extern TzvPlatformDeallocateHWndProc zvPlatformDeallocateHWnd;
// True: the task pool's single-task wait keeps the wait-for-all contract (the engine refuses restructure, backup
// and pack without it).
extern bool zvPlatformTaskWaitPatched;

// The message-queue implementation of the three window hooks (what they hold at start).
TzvHWnd zvMessageQueueAllocateHWnd(TzvWndMethod aMethod);
void zvMessageQueueDeallocateHWnd(TzvHWnd aWnd);
intptr_t zvMessageQueueDefWindowProc(TzvHWnd aWnd, uint32_t aMsg, uintptr_t aWParam, intptr_t aLParam);

// ---- The main thread ----

// True on the user-interface thread: the process's initial thread.
bool zvGetIsUIThread() noexcept;

// Runs aMethod on the main thread and returns after it ran; on the main thread it runs at once. The main thread
// serves such calls whenever it waits for a thread (WaitForEx, the start-up and end handshakes) and in
// zvCheckSynchronize. An exception of the method is raised again in the caller. While waiting, the caller serves
// calls sent to its own thread. Raises EzvBaseException when the main thread has ended without running it.
void zvSynchronize(const std::function<void()>& aMethod);
// On the main thread: runs the calls waiting for it, first waiting up to aTimeOutMs (0: none) for one to arrive.
// Answers whether any ran. The main loop of a program without a user interface calls it.
bool zvCheckSynchronize(uint32_t aTimeOutMs = 0);

// ---- Task pool ----

// One worker per processor, started on first use. Waiting on one task is a wait for all of the one-task array:
// it waits for the task's end with the same limit and re-raises the task's exception.
class TzvTask;
using TzvTaskHandle = std::shared_ptr<TzvTask>;

// Queues aWork on the pool.
TzvTaskHandle zvTaskRun(std::function<void()> aWork);
// Waits until every task has ended, at most aTimeOutMs (zvplNoLimit: no limit). False on time-out. After all ended,
// the exception of the first failed task (in array order) is raised.
bool zvTaskWaitAll(const std::vector<TzvTaskHandle>& aTasks, uint32_t aTimeOutMs);
// The single-task wait: zvTaskWaitAll over {aTask}.
bool zvTaskWait(const TzvTaskHandle& aTask, uint32_t aTimeOutMs);
// The number of pool workers (the processor count).
uint32_t zvTaskPoolWorkerCount() noexcept;

// ---- Process-wide values set by the start-up code ----

// The name of the application data folder; empty until the start-up code assigns it.
extern TzvString AppName;
// "Service", "RunAsAdmin", "Interactive" or "Tray"; part of the exception log's file name. Empty at start.
extern TzvString zvExceptionLogSuffix;

// ---- Remote-invocation channel ----

class TzvDataMessage;
// Receives the data messages with id 4609 that reach a transport, instead of the command handler.
using TzvChannelMessageHook = std::function<void(TzvDataMessage* aMessage)>;
// Sets (or, with an empty function, clears) the hook. Clearing waits for calls in progress, so the module behind
// the hook may unload afterwards; a hook must not set or clear itself.
void zvSetChannelMessageHook(TzvChannelMessageHook aHook);
bool zvChannelMessageHookAssigned() noexcept;
// Gives the message to the hook; false (message untouched) when no hook is set.
bool zvCallChannelMessageHook(TzvDataMessage* aMessage);
// The callback that disconnects remotely exported objects lives with the operating-system helpers
// (zvSetDisconnectObjectCallback, zvDisconnectObject in zvllOSError.h).

// The OS log sink: a log component whose entries go to the system log instead of a file.
//
// Each entry is reported with an event type (the syslog priority: 6 information, 4 warning, 3 error), a category
// number from the thirteen built-in categories ("ServerEngine" 1 .. "Database" 13), an event id and its insertion
// strings. The default target sends them to the systemd journal (MESSAGE, PRIORITY, SYSLOG_IDENTIFIER = SourceName,
// ZV_CATEGORY, ZV_EVENT_ID); when the journal refuses, syslog(3) takes the text with a "[category] " prefix. Event
// sources need no registration here: registering and unregistering answer true, RegistryNeedsUpdate stays false and
// no resource library is ever loaded (ResourceDllFileName is kept for stored settings only).
//
// zvWinEventLogUnitStart registers the class with the component class registry (the server start-up calls it);
// zvSetWinEventLogTarget replaces where entries go (tests record them).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "zvllEventLog.h"

enum class TzvWinEventLogType : uint8_t { elApplication = 0, elSecurity = 1, elSystem = 2 };

// Event types: the syslog priorities of the three kinds of entry.
inline constexpr uint16_t zvEventTypeInformation = 6;
inline constexpr uint16_t zvEventTypeWarning = 4;
inline constexpr uint16_t zvEventTypeError = 3;

// At most this many UTF-16 code units of an entry's text are reported.
inline constexpr size_t zvWinEventLogMaxText = 31839;

// One reported entry as the target receives it.
struct TzvWinEventLogEntry {
  TzvString SourceName;
  uint16_t EventType = zvEventTypeError;
  uint16_t Category = 0;
  TzvString CategoryName; // empty for category 0
  uint32_t EventID = 0;
  std::vector<TzvString> Strings; // the insertion strings (NUL characters of the text separate them)
};

// Delivers one entry; an exception reaches the writer (the cached log's dispatch thread catches it).
using TzvWinEventLogTarget = std::function<void(const TzvWinEventLogEntry& aEntry)>;
// Installs a target (empty: the system log) and answers the previous one.
TzvWinEventLogTarget zvSetWinEventLogTarget(TzvWinEventLogTarget aTarget);
// The system log target: the journal, else syslog.
void zvWinEventLogSystemTarget(const TzvWinEventLogEntry& aEntry);
// Delivers one entry to the installed target, else to the system log.
void zvWinEventLogDeliver(const TzvWinEventLogEntry& aEntry);

// The event type of a priority: debug and information 6, warning 4, error and fatal 3.
uint16_t zvWinEventTypeOf(TzvLogPriority aPriority);
// The name of a built-in category (1..13); empty for any other number.
TzvString zvWinEventCategoryName(uint16_t aCategory);

class TzvWinEventLog : public TzvCachedEventLog {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvWinEventLog(TzvComponent* aOwner = nullptr);
  ~TzvWinEventLog() override;

  // --- own virtual operations ---
  // Reports one entry: the text cut at zvWinEventLogMaxText, split at NUL characters into insertion strings.
  virtual void ReportEntry(uint16_t aEventType, uint16_t aCategory, const TzvString& aText, uint32_t aEventID);
  // The executable's full path (the file that would hold the message table).
  static TzvString GetDefaultResourceFile();

  // --- overridden ---
  void SetName(const TzvString& aName) override;
  void WriteEnabled(bool aValue) override;
  // A plain text: the default priority's type, the default category, event id 0.
  void WriteText(const TzvString& aText) override;
  // An entry: its priority's type, its category (else the default one), its number as event id only with
  // UseMessageNumbers, the formatted text.
  void WriteFormatted(IzvLogData* aLogData) override;
  void GetPublishedProperties(TzvPropertyTable& aTable) const override;

  // --- class operations ---
  // Event sources need no registration on this system: both answer true.
  static bool RegisterEventViewerSource(TzvWinEventLogType aLogType, const TzvString& aLogName,
                                        const TzvString& aSourceName, const TzvString& aResourceFile,
                                        int32_t aCategoryCount);
  static bool UnRegisterEventViewerSource(TzvWinEventLogType aLogType, const TzvString& aLogName,
                                          const TzvString& aSourceName);
  // Writes one entry through a sink of its own (all five priorities pass) and frees it, which delivers the entry.
  static void WriteWinLogEntry(const TzvString& aSourceName, const TzvString& aMsg, int32_t aMsgNumber,
                               TzvLogPriority aPriority, const TzvString& aCategory, TDateTime aWhen,
                               int32_t aWhenBias);

  // The category names (lower case) with their numbers.
  void GetCategories(TzvStringList& aCategories);
  // The number of a category name (any case); 0 when it is not one.
  uint16_t CategoryNumber(const TzvString& aName);

  // --- properties ---
  TzvLogPriority DefaultMsgPriority() const { return welDefaultMsgPriority; }
  void SetDefaultMsgPriority(TzvLogPriority aValue) { welDefaultMsgPriority = aValue; }
  TzvString DefaultCategory();
  void SetDefaultCategory(const TzvString& aValue);
  uint16_t DefaultCategoryNum();
  TzvString SourceName();
  void SetSourceName(const TzvString& aValue);
  TzvString ResourceDllFileName();
  void SetResourceDllFileName(const TzvString& aValue);
  bool UseMessageNumbers() const { return welUseMessageNumbers; }
  void SetUseMessageNumbers(bool aValue) { welUseMessageNumbers = aValue; }
  bool RegistryNeedsUpdate() const { return welRegistryNeedsUpdate; }
  void SetRegistryNeedsUpdate(bool) {}
  TzvWinEventLogType WinEventLogType() const { return welWinEventLogType; }
  void SetWinEventLogType(TzvWinEventLogType aValue) { welWinEventLogType = aValue; }
  // True while the sink may report (enabled and prepared).
  bool SourceOpen();

private:
  // Loads the categories, looks up the default category's number and opens the source when enabled.
  void Prepare();
  void CloseSource();

  // Guards the fields below; taken after the log's lock, never before it, and never while reporting (the dispatch
  // thread reports without the log's lock).
  std::mutex welLock;
  bool welEventViewer = false; // the source is open
  std::atomic<TzvLogPriority> welDefaultMsgPriority{TzvLogPriority::lpError};
  TzvString welDefaultCategory = u"Database";
  uint16_t welDefaultCategoryNum = 0;
  TzvString welSourceName = u"Zorvane";
  bool welRegistryNeedsUpdate = false;
  TzvString welResourceDllFileName;
  std::map<TzvString, uint16_t> welCategories; // lower-cased name -> number
  TzvWinEventLogType welWinEventLogType = TzvWinEventLogType::elApplication;
  std::atomic<bool> welUseMessageNumbers{false};
};

// Registers TzvWinEventLog as a component class (once) and unregisters it.
void zvWinEventLogUnitStart();
void zvWinEventLogUnitEnd();

/*
 * Turns log entries into records for the system log. WriteText and WriteFormatted choose type,
 * category and event id, ReportEntry cuts and splits the text, and zvWinEventLogDeliver passes the
 * result to the installed target or the system log. Both write methods drop their text while the
 * source is closed, a state that Prepare and CloseSource control. The instance's fields and the
 * process-wide target each have their own lock, and neither is held during delivery, so a slow
 * target does not block the setters.
 */
#include "zvsrWinEventLog.h"

#include <mutex>
#include <string>
#include <syslog.h>

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include "zvllSettings.h"
#include "zvplHomeFolder.h"

ZV_DEFINE_CLASSINFO(TzvWinEventLog, TzvComponentClassInfo,
                    (u"TzvWinEventLog", &TzvCachedEventLog::zvClassInfo,
                     [](TzvObject* aOwner) -> TzvObject* {
                       // An owner that is not a component turns into null here, and the sink is
                       // then made without an owner.
                       return new TzvWinEventLog(dynamic_cast<TzvComponent*>(aOwner));
                     },
                     nullptr));

namespace {

// The categories of the server's message table, numbered from 1.
constexpr const char16_t* cWelCategoryNames[] = {u"ServerEngine", u"SQLEngine", u"SubEngine", u"Optimizer",
                                                  u"Transport",    u"Winsock",   u"NamedPipes", u"Security",
                                                  u"PlugIn",       u"Monitor",   u"Extender",   u"Resource",
                                                  u"Database"};

// Folds A to Z only and leaves other characters alone. The keys of welCategories and the names
// looked up in it both pass through here, so "SQLEngine" and "sqlengine" meet.
TzvString WelLowerAscii(TzvString aText) {
  for (char16_t& c : aText)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return aText;
}

std::mutex gWelTargetLock;
TzvWinEventLogTarget gWelTarget;

// Returns a copy, so the target runs after the lock is released. It may therefore install another
// target itself without blocking on this lock, and a replacement does not destroy a target in the
// middle of its call.
TzvWinEventLogTarget WelCurrentTarget() {
  std::lock_guard<std::mutex> lock(gWelTargetLock);
  return gWelTarget;
}

} // namespace

TzvWinEventLogTarget zvSetWinEventLogTarget(TzvWinEventLogTarget aTarget) {
  std::lock_guard<std::mutex> lock(gWelTargetLock);
  // After the swap the parameter holds the previous target, which goes back to the caller for
  // restoring later.
  std::swap(gWelTarget, aTarget);
  return aTarget;
}

// Works on the target as it was at the call: one replaced in the meantime can still receive this
// entry.
void zvWinEventLogDeliver(const TzvWinEventLogEntry& aEntry) {
  TzvWinEventLogTarget target = WelCurrentTarget();
  if (target)
    target(aEntry);
  else
    zvWinEventLogSystemTarget(aEntry);
}

void zvWinEventLogSystemTarget(const TzvWinEventLogEntry& aEntry) {
  // The insertion strings form the message, one per line.
  TzvString text;
  for (size_t i = 0; i < aEntry.Strings.size(); ++i) {
    if (i > 0) text += u'\n';
    text += aEntry.Strings[i];
  }
  const std::string message = zvStringToUtf8(text);
  const std::string source = zvStringToUtf8(aEntry.SourceName);
  const std::string category = zvStringToUtf8(aEntry.CategoryName);
  // Each value is an argument to its own format, so percent signs in a message are not
  // interpreted. EventType already is a syslog priority and needs no mapping; the null pointer
  // ends the field list.
  const int rc = sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%u", unsigned(aEntry.EventType),
                                 "SYSLOG_IDENTIFIER=%s", source.c_str(), "ZV_CATEGORY=%s", category.c_str(),
                                 "ZV_EVENT_ID=%u", unsigned(aEntry.EventID), nullptr);
  if (rc >= 0) return;
  // No journal: the classic system log, the category in front of the text.
  ::syslog(LOG_USER | int(aEntry.EventType), "%s: [%s] %s", source.c_str(), category.c_str(), message.c_str());
}

uint16_t zvWinEventTypeOf(TzvLogPriority aPriority) {
  switch (aPriority) {
  case TzvLogPriority::lpDebug:
  case TzvLogPriority::lpInfo:
    return zvEventTypeInformation;
  case TzvLogPriority::lpWarn:
    return zvEventTypeWarning;
  // Takes error and fatal, and also a value outside the enumeration, which is thus reported as an
  // error.
  default:
    return zvEventTypeError;
  }
}

TzvString zvWinEventCategoryName(uint16_t aCategory) {
  // Number 0 stands for no category and must not reach the index below, where 1 is subtracted: 13
  // reads element 12, "Database", and 14 gives an empty name.
  if (aCategory < 1 || aCategory > std::size(cWelCategoryNames)) return TzvString();
  return cWelCategoryNames[aCategory - 1];
}

// ---- TzvWinEventLog ------------------------------------------------------------------------------------------------

TzvWinEventLog::TzvWinEventLog(TzvComponent* aOwner) : TzvCachedEventLog(aOwner) {
  // Debug and information entries stay out of the system log unless the priorities are changed
  // afterwards.
  SetPrioritiesToLog(zvLogPriorityBit(TzvLogPriority::lpWarn) | zvLogPriorityBit(TzvLogPriority::lpError) |
                     zvLogPriorityBit(TzvLogPriority::lpFatal));
  Prepare();
}

// Cached entries have to be delivered before this point: afterwards the source is closed, and once
// the base destructor runs, the overrides of this class are no longer reached.
TzvWinEventLog::~TzvWinEventLog() {
  CloseSource();
}

TzvString TzvWinEventLog::GetDefaultResourceFile() {
  return zvUtf8ToString(zvplExecutablePath());
}

bool TzvWinEventLog::RegisterEventViewerSource(TzvWinEventLogType, const TzvString&, const TzvString&,
                                               const TzvString&, int32_t) {
  return true;
}

bool TzvWinEventLog::UnRegisterEventViewerSource(TzvWinEventLogType, const TzvString&, const TzvString&) {
  return true;
}

void TzvWinEventLog::Prepare() {
  // Read before welLock is taken, because these belong to the base class and the log's lock must
  // come before welLock, not after it.
  const bool enabled = Enabled();
  const TzvString name = Name();
  std::lock_guard<std::mutex> lock(welLock);
  // Rebuilds the map from the name array. The number is the position plus one, so "Winsock" at
  // index 5 gets 6; reordering the array would renumber the categories.
  welCategories.clear();
  for (size_t i = 0; i < std::size(cWelCategoryNames); ++i)
    welCategories[WelLowerAscii(cWelCategoryNames[i])] = static_cast<uint16_t>(i + 1);
  // The number is looked up again to match the rebuilt map. The initial "Database" gives 13; an
  // unknown name gives 0.
  const auto found = welCategories.find(WelLowerAscii(welDefaultCategory));
  welDefaultCategoryNum = found == welCategories.end() ? 0 : found->second;
  // Closed first, so the source stays closed when the component is disabled or the registration
  // answers false.
  welEventViewer = false;
  welRegistryNeedsUpdate = !RegisterEventViewerSource(welWinEventLogType, name, welSourceName,
                                                      welResourceDllFileName, int32_t(welCategories.size()));
  if (enabled && !welRegistryNeedsUpdate) welEventViewer = true;
}

void TzvWinEventLog::CloseSource() {
  std::lock_guard<std::mutex> lock(welLock);
  welEventViewer = false;
}

// The answer holds only for the moment: a write that has passed this check can still be reported
// after the source was closed.
bool TzvWinEventLog::SourceOpen() {
  std::lock_guard<std::mutex> lock(welLock);
  return welEventViewer;
}

void TzvWinEventLog::SetName(const TzvString& aName) {
  if (aName == Name()) return;
  // The base class has to store the name first, since Prepare reads it back through Name().
  TzvCachedEventLog::SetName(aName);
  Prepare();
}

// Takes the log's lock before Prepare or CloseSource takes welLock, which is the required order.
// Disabling during destruction leaves the source open, so entries delivered until the destructor
// closes it still get through.
void TzvWinEventLog::WriteEnabled(bool aValue) {
  TzvListWriteLock lock(LogLock());
  TzvCachedEventLog::WriteEnabled(aValue);
  if (aValue)
    Prepare();
  else if (!Destroying())
    CloseSource();
}

// Returns a copy made under the lock, since a reference could be read while a setter changes the
// text.
TzvString TzvWinEventLog::DefaultCategory() {
  std::lock_guard<std::mutex> lock(welLock);
  return welDefaultCategory;
}

// Name and number change under one lock, so a reader never sees the new number with the old name
// stored. "security" gives 8; an unknown name is kept as given, with number 0. The source need not
// be prepared again.
void TzvWinEventLog::SetDefaultCategory(const TzvString& aValue) {
  std::lock_guard<std::mutex> lock(welLock);
  if (aValue == welDefaultCategory) return;
  welDefaultCategory = aValue;
  const auto found = welCategories.find(WelLowerAscii(aValue));
  welDefaultCategoryNum = found == welCategories.end() ? 0 : found->second;
}

uint16_t TzvWinEventLog::DefaultCategoryNum() {
  std::lock_guard<std::mutex> lock(welLock);
  return welDefaultCategoryNum;
}

TzvString TzvWinEventLog::SourceName() {
  std::lock_guard<std::mutex> lock(welLock);
  return welSourceName;
}

// The old source is unregistered while its name is still stored. The inner block then ends the
// lock before Prepare, which takes the same non-recursive mutex and would otherwise block for
// good.
void TzvWinEventLog::SetSourceName(const TzvString& aValue) {
  const TzvString name = Name();
  {
    std::lock_guard<std::mutex> lock(welLock);
    if (aValue == welSourceName) return;
    UnRegisterEventViewerSource(welWinEventLogType, name, welSourceName);
    welSourceName = aValue;
  }
  Prepare();
}

TzvString TzvWinEventLog::ResourceDllFileName() {
  std::lock_guard<std::mutex> lock(welLock);
  return welResourceDllFileName;
}

void TzvWinEventLog::SetResourceDllFileName(const TzvString& aValue) {
  {
    std::lock_guard<std::mutex> lock(welLock);
    if (aValue == welResourceDllFileName) return;
    // Stored before Prepare runs, which passes the file name on to the registration call.
    welResourceDllFileName = aValue;
  }
  Prepare();
}

// The object slot carries the category number, not an address: it must not be dereferenced, and
// the list must not own its objects. The order is that of the lower-cased names, so "database"
// with 13 comes first.
void TzvWinEventLog::GetCategories(TzvStringList& aCategories) {
  std::lock_guard<std::mutex> lock(welLock);
  aCategories.Clear();
  for (const auto& [name, number] : welCategories)
    aCategories.AddObject(name, reinterpret_cast<TzvObject*>(static_cast<uintptr_t>(number)));
}

uint16_t TzvWinEventLog::CategoryNumber(const TzvString& aName) {
  std::lock_guard<std::mutex> lock(welLock);
  const auto found = welCategories.find(WelLowerAscii(aName));
  return found == welCategories.end() ? 0 : found->second;
}

// Does not check whether the source is open; the write methods do that before calling.
// SourceName() takes and releases welLock by itself, so the lock is free again at delivery.
void TzvWinEventLog::ReportEntry(uint16_t aEventType, uint16_t aCategory, const TzvString& aText, uint32_t aEventID) {
  TzvWinEventLogEntry entry;
  entry.SourceName = SourceName();
  entry.EventType = aEventType;
  entry.Category = aCategory;
  entry.CategoryName = zvWinEventCategoryName(aCategory);
  entry.EventID = aEventID;
  // A view on aText, without a copy. The cut comes before the split, so the NUL separators count
  // towards the limit.
  const std::u16string_view text =
      std::u16string_view(aText).substr(0, std::min(aText.size(), zvWinEventLogMaxText));
  size_t start = 0;
  // Runs at least once, so an entry has one string or more: "a", NUL, "b" gives two, a NUL at the
  // end adds an empty last one, and an empty text gives a single empty string.
  for (;;) {
    const size_t nul = text.find(u'\0', start);
    if (nul == std::u16string_view::npos) {
      entry.Strings.emplace_back(text.substr(start));
      break;
    }
    entry.Strings.emplace_back(text.substr(start, nul - start));
    start = nul + 1;
  }
  zvWinEventLogDeliver(entry);
}

namespace {

// The formatter ends every line with a line break, which the system log adds itself.
TzvString WelWithoutLineEnd(TzvString aText) {
  while (!aText.empty() && (aText.back() == u'\n' || aText.back() == u'\r')) aText.pop_back();
  // Only breaks at the end are gone; those between lines stay. A text of nothing but breaks
  // becomes empty and is still reported.
  return aText;
}

} // namespace

void TzvWinEventLog::WriteText(const TzvString& aText) {
  if (!SourceOpen()) return;
  ReportEntry(zvWinEventTypeOf(welDefaultMsgPriority), DefaultCategoryNum(), WelWithoutLineEnd(aText), 0);
}

void TzvWinEventLog::WriteFormatted(IzvLogData* aLogData) {
  if (aLogData == nullptr || !SourceOpen()) return;
  uint16_t category = CategoryNumber(aLogData->GetCategory());
  // A name not in the map falls back to the default category: "default" is not among the built-in
  // names, so it becomes 13 while the default is "Database". If the default is unknown too, 0
  // remains and the category name is empty.
  if (category == 0) category = DefaultCategoryNum();
  const uint32_t eventID = welUseMessageNumbers ? aLogData->GetMsgNumber() : 0;
  TzvString text;
  {
    // The lock covers the formatting only and is released before ReportEntry, so a slow target
    // does not hold up others waiting for it.
    TzvPadlockGuard guard(clStorageLock);
    text = LogDataFormatter()->FormatLogData(aLogData);
  }
  ReportEntry(zvWinEventTypeOf(aLogData->GetPriority()), category, WelWithoutLineEnd(text), eventID);
}

void TzvWinEventLog::WriteWinLogEntry(const TzvString& aSourceName, const TzvString& aMsg, int32_t aMsgNumber,
                                      TzvLogPriority aPriority, const TzvString& aCategory, TDateTime aWhen,
                                      int32_t aWhenBias) {
  // The deleter calls Free, so the sink is released, and its entry delivered, on a normal return,
  // and it is also released when one of the calls below throws.
  std::unique_ptr<TzvWinEventLog, void (*)(TzvWinEventLog*)> sink(new TzvWinEventLog(nullptr),
                                                                  [](TzvWinEventLog* s) { s->Free(); });
  sink->SetCacheEnabled(false);
  sink->SetSourceName(aSourceName);
  // Needed because the constructor lets only warnings and worse through; a debug or information
  // entry would otherwise be dropped.
  sink->SetPrioritiesToLog(zvAllLogPriorities);
  sink->WriteString(aMsg, aMsgNumber, aPriority, aCategory, aWhen, aWhenBias);
}

void TzvWinEventLog::GetPublishedProperties(TzvPropertyTable& aTable) const {
  TzvCachedEventLog::GetPublishedProperties(aTable);
  // The table hands out const components, but the getters lock welLock and so are not const. The
  // static cast requires that the table is used only with instances of this class.
  const auto self = [](const TzvComponent& c) -> TzvWinEventLog& {
    return const_cast<TzvWinEventLog&>(static_cast<const TzvWinEventLog&>(c));
  };
  aTable.push_back({u"DefaultMsgPriority", TzvPropertyType::ptInteger,
                    [self](const TzvComponent& c) {
                      return TzvVariant(int32_t(self(c).DefaultMsgPriority()));
                    },
                    [self](TzvComponent& c, const TzvVariant& v) {
                      int32_t p = 0;
                      // Accepts 0 to 4, one number per priority. Text such as "5" or "abc" raises
                      // and leaves the stored priority unchanged.
                      if (!zvTryStrToInt(zvSettingValueText(v), p) || p < 0 || p > 4)
                        throw EConvertError(u"Invalid variant type conversion");
                      self(c).SetDefaultMsgPriority(static_cast<TzvLogPriority>(p));
                    }});
  aTable.push_back({u"DefaultCategory", TzvPropertyType::ptString,
                    [self](const TzvComponent& c) { return TzvVariant(self(c).DefaultCategory()); },
                    [self](TzvComponent& c, const TzvVariant& v) {
                      self(c).SetDefaultCategory(zvSettingValueText(v));
                    }});
  aTable.push_back({u"SourceName", TzvPropertyType::ptString,
                    [self](const TzvComponent& c) { return TzvVariant(self(c).SourceName()); },
                    [self](TzvComponent& c, const TzvVariant& v) { self(c).SetSourceName(zvSettingValueText(v)); }});
  aTable.push_back({u"ResourceDllFileName", TzvPropertyType::ptString,
                    [self](const TzvComponent& c) { return TzvVariant(self(c).ResourceDllFileName()); },
                    [self](TzvComponent& c, const TzvVariant& v) {
                      self(c).SetResourceDllFileName(zvSettingValueText(v));
                    }});
  aTable.push_back({u"UseMessageNumbers", TzvPropertyType::ptBoolean,
                    [self](const TzvComponent& c) { return TzvVariant(self(c).UseMessageNumbers()); },
                    [self](TzvComponent& c, const TzvVariant& v) {
                      // A value that cannot be read as a Boolean counts as false instead of
                      // raising.
                      self(c).SetUseMessageNumbers(zvVariantToBoolDef(v, false));
                    }});
  // The setter accepts a value and ignores it, so stored settings that contain this property still
  // load while the state stays what Prepare determined.
  aTable.push_back({u"RegistryNeedsUpdate", TzvPropertyType::ptBoolean,
                    [self](const TzvComponent& c) { return TzvVariant(self(c).RegistryNeedsUpdate()); },
                    [](TzvComponent&, const TzvVariant&) {}});
}

namespace {
std::mutex gWelUnitLock;
bool gWelUnitStarted = false;
} // namespace

// The lock is held across registration and flag, so two threads cannot both register the class.
// Calls are not counted: a second start does nothing, and a single end undoes them all.
void zvWinEventLogUnitStart() {
  std::lock_guard<std::mutex> lock(gWelUnitLock);
  if (gWelUnitStarted) return;
  TzvRegisterableComponent::RegisterClass<TzvWinEventLog>();
  gWelUnitStarted = true;
}

// Without a preceding start it does nothing; after it, a new start registers the class again.
void zvWinEventLogUnitEnd() {
  std::lock_guard<std::mutex> lock(gWelUnitLock);
  if (!gWelUnitStarted) return;
  TzvRegisterableComponent::UnregisterClass<TzvWinEventLog>();
  gWelUnitStarted = false;
}

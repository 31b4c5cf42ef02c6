/*
 * Builds exceptions that carry an error code, a readable message and named details which can
 * travel inside the text as bracketed name=value pairs. A raw text passes through SetupMessage,
 * which moves the brackets into the custom infos, derives the OS error and the exception data from
 * them, and then composes the final message. A text stored with zvSetMessage waits in a per-thread
 * slot until an exception is constructed from a code alone on that thread; it is used when the
 * codes match. The zvCheck functions turn a nonzero code into such an exception, and the OS-error
 * helpers refill an exception that already exists.
 */
#include "zvllException.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "zvllExceptionData.h"
#include "zvllUtils.h"

namespace {

// ---- Markers ----

constexpr std::u16string_view cNewOpening = u"<[--!";
constexpr std::u16string_view cNewClosing = u"!--]>";
constexpr std::u16string_view cNewOrgMarker = u"<[!Org!]>";
constexpr std::u16string_view cOldOpening = u"<[--!\u00FE";
constexpr std::u16string_view cOldClosing = u"\u00FE!--]>";
constexpr std::u16string_view cOldOrgMarker = u"<[!\u00FEOrg\u00FE!>";

// These names tie the writer to the reader: zvSetupOSErrorText stores "OSError" and
// ApplyCustomInfos looks it up again, so a changed name must change for both, and for texts that
// come from elsewhere.
constexpr const char16_t* cOSErrorInfo = u"OSError";
constexpr const char16_t* cActionInfo = u"Action";
constexpr const char16_t* cModuleInfo = u"Module";
constexpr const char16_t* cExceptionDataInfo = u"$ExceptionData$";

// The limit is inclusive: zvcNewMarkersVersion itself already uses the new forms.
inline bool UsesNewMarkers(int32_t aVersion) noexcept {
  return aVersion >= zvcNewMarkersVersion;
}

inline std::u16string_view OrgMarker(int32_t aVersion) noexcept {
  return UsesNewMarkers(aVersion) ? cNewOrgMarker : cOldOrgMarker;
}

// ---- Per-thread slot ----

struct TzvLastConvertedException {
  TzvResult Code = 0;
  TzvString Message;
};

// Being thread-local, the slot needs no lock, but a text stored on one thread is never seen by an
// exception constructed on another.
thread_local TzvLastConvertedException tvLastConverted;

// Every constructor consumes the stored message (the code stays), so a text is carried by at most one exception.
inline void ClearSlotMessage() noexcept {
  tvLastConverted.Message.clear();
}

// The exception-data unit's hooks are in place from the start: exceptions decode "$ExceptionData$" in every program
// that links this unit, without any start-up call.
std::atomic<const TzvExceptionDataHooks*> gExceptionDataHooks{&zvExceptionDataHooks};

// ---- Text helpers ----

// Leading and trailing blanks and control characters.
TzvString TrimBlanks(const TzvString& s) {
  // A text of nothing but blanks moves first up to the end, the second loop then stops at once,
  // and the result is empty. Characters above U+0020, such as the no-break space, are kept.
  size_t first = 0, last = s.size();
  while (first < last && s[first] <= u' ')
    ++first;
  while (last > first && s[last - 1] <= u' ')
    --last;
  return s.substr(first, last - first);
}

// Moves every bracket of one form out of aMsg into aInfos (created on demand). An opening without a closing takes
// the rest of the text. Removing a bracket can join the text around it into a new opening; the search therefore
// resumes a little before the removed part.
void ExtractForm(TzvString& aMsg, std::u16string_view aOpening, std::u16string_view aClosing,
                 TzvCustomInfosPtr& aInfos) {
  static const TzvCharSet cEquals = zvMakeCharSet("=");
  size_t from = 0;
  for (;;) {
    const size_t pos = aMsg.find(aOpening.data(), from, aOpening.size());
    if (pos == TzvString::npos) break;
    const size_t inner = pos + aOpening.size();
    const size_t closing = aMsg.find(aClosing.data(), inner, aClosing.size());
    // Without a closing, both ends are the end of the text, so the unfinished bracket is still
    // read as a pair and removed whole.
    const size_t innerEnd = closing == TzvString::npos ? aMsg.size() : closing;
    const size_t removeEnd = closing == TzvString::npos ? aMsg.size() : closing + aClosing.size();
    TzvString name, value;
    zvStrSplit(aMsg.substr(inner, innerEnd - inner), cEquals, name, value);
    // A pair lacking a name or a value is not stored, yet its bracket is still erased below, so it
    // does not show in the message.
    if (!name.empty() && !value.empty()) {
      if (!aInfos) aInfos.reset(new TzvExceptionCustomInfos());
      aInfos->SetValues(name, value);
    }
    aMsg.erase(pos, removeEnd - pos);
    // A newly joined opening has to straddle pos, so it starts at most size - 1 characters before
    // it. With the 5-character opening and pos 10, the search resumes at 6; with pos 3 it resumes
    // at 0. The loop ends because each pass erases at least one opening.
    from = pos >= aOpening.size() ? pos - aOpening.size() + 1 : 0;
  }
}

TzvString SystemErrorMessage(int aOSError) {
  char buffer[256];
  // The GNU form returns the text, which may or may not live in the buffer.
  const char* text = strerror_r(aOSError, buffer, sizeof buffer);
  return zvUtf8ToString(text ? std::string(text) : std::string());
}

} // namespace

// ---- Exception-data hooks ----

void zvSetExceptionDataHooks(const TzvExceptionDataHooks* aHooks) noexcept {
  // Only the pointer is stored, and exceptions keep it to release their data later, so the table
  // must outlive them. The release store pairs with the acquire load in the getter. Null switches
  // off the creation and decoding of exception data.
  gExceptionDataHooks.store(aHooks, std::memory_order_release);
}

const TzvExceptionDataHooks* zvGetExceptionDataHooks() noexcept {
  return gExceptionDataHooks.load(std::memory_order_acquire);
}

// ---- EzvBaseException ----

EzvBaseException::EzvBaseException(TzvResult aErrorCode) {
  // The stored text is used only for the very code it was stored with; otherwise the message comes
  // from the code's standard text and the slot's text is dropped at the end.
  if (tvLastConverted.Code == aErrorCode && !tvLastConverted.Message.empty()) {
    // Take the text out of the slot first: setting up may create nested exceptions that clear it.
    TzvString msg = std::move(tvLastConverted.Message);
    // A moved-from string has unspecified content, so it is emptied explicitly.
    ClearSlotMessage();
    SetupMessage(aErrorCode, std::move(msg));
  } else {
    beErrorCode = aErrorCode;
    UpdateMessage();
  }
  ClearSlotMessage();
}

EzvBaseException::EzvBaseException(TzvResult aErrorCode, const TzvString& aAltMsg) {
  SetupMessage(aErrorCode, aAltMsg);
  ClearSlotMessage();
}

EzvBaseException::EzvBaseException(TzvResult aErrorCode, std::u16string_view aAltMsg,
                                   std::initializer_list<TzvFormatArg> aArgs) {
  SetupMessage(aErrorCode, zvFormat(aAltMsg, aArgs));
  ClearSlotMessage();
}

EzvBaseException::EzvBaseException(const TzvString& aMsg) {
  SetupMessage(0, aMsg);
  ClearSlotMessage();
}

EzvBaseException::EzvBaseException(std::u16string_view aMsg, std::initializer_list<TzvFormatArg> aArgs) {
  SetupMessage(0, zvFormat(aMsg, aArgs));
  ClearSlotMessage();
}

EzvBaseException::EzvBaseException(const EzvBaseException& aOther)
    : Exception(aOther), beErrorCode(aOther.beErrorCode), beErrorString(aOther.beErrorString),
      beExtendedMsg(aOther.beExtendedMsg),
      beCustomInfos(aOther.beCustomInfos ? new TzvExceptionCustomInfos(*aOther.beCustomInfos) : nullptr),
      beOSError(aOther.beOSError), beExceptionData(aOther.beExceptionData),
      beExceptionDataHooks(aOther.beExceptionDataHooks) {
  // Both copies now refer to the same container, and each destructor releases one reference. The
  // hooks are copied along so that the release goes through the table the container came from.
  if (beExceptionData) beExceptionDataHooks->AddRef(beExceptionData);
}

// The source's container pointer becomes null, so the reference changes owner without AddRef and
// is released once.
EzvBaseException::EzvBaseException(EzvBaseException&& aOther)
    : Exception(std::move(aOther)), beErrorCode(aOther.beErrorCode), beErrorString(std::move(aOther.beErrorString)),
      beExtendedMsg(aOther.beExtendedMsg), beCustomInfos(std::move(aOther.beCustomInfos)), beOSError(aOther.beOSError),
      beExceptionData(std::exchange(aOther.beExceptionData, nullptr)),
      beExceptionDataHooks(aOther.beExceptionDataHooks) {}

EzvBaseException& EzvBaseException::operator=(const EzvBaseException& aOther) {
  if (this != &aOther) {
    // Copying first means that an exception thrown by the copy leaves this object unchanged.
    EzvBaseException copy(aOther);
    *this = std::move(copy);
  }
  return *this;
}

EzvBaseException& EzvBaseException::operator=(EzvBaseException&& aOther) {
  if (this != &aOther) {
    ReleaseExceptionData();
    // This moves only the base part of aOther; its own members are still intact for the lines
    // below.
    Exception::operator=(std::move(aOther));
    beErrorCode = aOther.beErrorCode;
    beErrorString = std::move(aOther.beErrorString);
    beExtendedMsg = aOther.beExtendedMsg;
    beCustomInfos = std::move(aOther.beCustomInfos);
    beOSError = aOther.beOSError;
    beExceptionData = std::exchange(aOther.beExceptionData, nullptr);
    beExceptionDataHooks = aOther.beExceptionDataHooks;
  }
  return *this;
}

EzvBaseException::~EzvBaseException() {
  ReleaseExceptionData();
}

void EzvBaseException::ReleaseExceptionData() noexcept {
  // The field is null before Release runs, so a repeated call does nothing.
  if (beExceptionData) beExceptionDataHooks->Release(std::exchange(beExceptionData, nullptr));
}

TzvExceptionCustomInfos& EzvBaseException::CustomInfos() {
  if (!beCustomInfos) beCustomInfos.reset(new TzvExceptionCustomInfos());
  return *beCustomInfos;
}

// Creates an empty container on first use and remembers the hooks that made it, since the
// installed ones may be replaced later. Answers null when no hooks are installed; the exception
// keeps its reference, and callers get only the pointer.
IzvExceptionDataContainer* EzvBaseException::ExceptionData() {
  if (!beExceptionData) {
    const TzvExceptionDataHooks* hooks = zvGetExceptionDataHooks();
    if (!hooks) return nullptr;
    beExceptionData = hooks->CreateEmpty();
    beExceptionDataHooks = hooks;
  }
  return beExceptionData;
}

TzvString EzvBaseException::GetErrorText(TzvResult aErrorCode) const {
  return zvGetErrorString(aErrorCode);
}

// Combines the own text with the code's standard text. Text without a marker is used as it is, and
// empty text gives the standard text. A marker is replaced: "Load: <[!Org!]> Retry" with the
// standard text "Not found" becomes "Load: Not found. Retry". Only the first marker in the form of
// the thread's current version is replaced.
TzvString EzvBaseException::ProcessedErrorString() const {
  TzvString text = TrimBlanks(beErrorString);
  const std::u16string_view marker = OrgMarker(zvGetCurrentThreadZvMinVersion());
  const size_t pos = text.find(marker.data(), 0, marker.size());
  if (pos == TzvString::npos && !text.empty()) return text;

  TzvString result = pos == TzvString::npos ? TzvString() : text.substr(0, pos);
  result += GetErrorText(beErrorCode);
  if (pos != TzvString::npos) {
    // The period separates the standard text from what follows the marker; it is left out when one
    // is already there or when the result has fewer than two characters.
    if (result.size() > 1 && result.back() != u'.') result += u'.';
    result.append(text, pos + marker.size());
  }
  return result;
}

// Composes the visible message from beErrorCode and beErrorString, so both must be set before the
// call. The code is shown in hexadecimal and decimal, for example [$10/16].
void EzvBaseException::UpdateMessage() {
  const TzvString text = zvAddLineBreakForMultiLine(ProcessedErrorString());
  TzvString msg = u"Zorvane: ";
  if (beErrorCode != 0)
    msg += zvFormat(u"%s [$%x/%d]", {text, beErrorCode, beErrorCode});
  else
    msg += zvFormat(u"%s [no error code]", {text});
  SetMessage(std::move(msg));
}

void EzvBaseException::ExtractCustomInfos(TzvString& aMsg) {
  // The newer opening is a prefix of the older one, so the older form goes first.
  ExtractForm(aMsg, cOldOpening, cOldClosing, beCustomInfos);
  ExtractForm(aMsg, cNewOpening, cNewClosing, beCustomInfos);
}

void EzvBaseException::ApplyCustomInfos() {
  if (!beCustomInfos) return;
  const TzvString osError = beCustomInfos->Values(cOSErrorInfo);
  if (!osError.empty()) {
    int64_t value = 0;
    // An OS error that is not a number counts as 0; without the info, beOSError keeps its value.
    if (!zvTryStrToInt64(osError, value)) value = 0;
    beOSError = static_cast<int32_t>(value);
  }
  const int dataIndex = beCustomInfos->IndexOfName(cExceptionDataInfo);
  if (dataIndex < 0) return;
  const TzvString encoded = beCustomInfos->ValueFromIndex(dataIndex);
  const TzvExceptionDataHooks* hooks = zvGetExceptionDataHooks();
  if (encoded.empty() || !hooks) return;
  IzvExceptionDataContainer* data = nullptr;
  try {
    data = hooks->Decode(encoded);
  } catch (const Exception&) {
    // Data from a peer that cannot be read must not replace the failure being reported: the exception keeps its code
    // and message and the undecoded text stays in the custom infos.
    return;
  }
  // The previous container is released only after decoding has succeeded, so a failure leaves it
  // in place.
  ReleaseExceptionData();
  beExceptionData = data;
  beExceptionDataHooks = hooks;
  // The decoded container replaces the text, so the data is not held twice.
  beCustomInfos->Delete(beCustomInfos->IndexOfName(cExceptionDataInfo));
}

// The order matters: the brackets leave the text before it is stored, the infos are applied once
// they are complete, and the message is composed last from the final code and text.
void EzvBaseException::SetupMessage(TzvResult aErrorCode, TzvString aMsg) {
  beErrorCode = aErrorCode;
  ExtractCustomInfos(aMsg);
  beErrorString = std::move(aMsg);
  beExtendedMsg = true;
  ApplyCustomInfos();
  UpdateMessage();
}

// ---- Per-thread slot ----

TzvResult zvSetMessage(TzvResult aErrorCode, const TzvString& aAltMsg) {
  tvLastConverted.Code = aErrorCode;
  tvLastConverted.Message = aAltMsg;
  // Answering the code lets a caller store the text and return the error in one statement.
  return aErrorCode;
}

TzvResult zvSetMessage(TzvResult aErrorCode, std::u16string_view aAltMsg, std::initializer_list<TzvFormatArg> aArgs) {
  return zvSetMessage(aErrorCode, zvFormat(aAltMsg, aArgs));
}

void SetLastConvertedException(TzvResult aErrorCode, const TzvString& aCustomMessage) {
  tvLastConverted.Code = aErrorCode;
  tvLastConverted.Message = aCustomMessage;
}

// Copies the slot without clearing it, so the text is still there for the next exception.
void GetLastConvertedException(TzvResult& aErrorCode, TzvString& aCustomMessage) {
  aErrorCode = tvLastConverted.Code;
  aCustomMessage = tvLastConverted.Message;
}

// Resets the code too, whereas ClearSlotMessage drops only the text.
void ClearLastConvertedException() noexcept {
  TzvLastConvertedException& slot = tvLastConverted;
  slot.Code = 0;
  if (!slot.Message.empty()) slot.Message.clear();
}

// ---- Checks ----

TzvResult zvCheck(TzvResult aErrorCode) {
  // Constructing from the code alone picks up a text that zvSetMessage stored for it on this
  // thread.
  if (aErrorCode != 0) throw EzvBaseException(aErrorCode);
  return 0;
}

TzvResult zvCheck(TzvResult aErrorCode, std::initializer_list<TzvResult> aAllowed) {
  if (aErrorCode == 0) return 0;
  // An allowed code is handed back to the caller for handling, and the slot stays untouched
  // because no exception is constructed.
  if (std::find(aAllowed.begin(), aAllowed.end(), aErrorCode) != aAllowed.end()) return aErrorCode;
  throw EzvBaseException(aErrorCode);
}

// ---- Markers ----

std::u16string_view zvCustomInfoOpening(int32_t aVersion) noexcept {
  return UsesNewMarkers(aVersion) ? cNewOpening : cOldOpening;
}

std::u16string_view zvCustomInfoClosing(int32_t aVersion) noexcept {
  return UsesNewMarkers(aVersion) ? cNewClosing : cOldClosing;
}

// With the new markers, Module and core give "<[--!Module=core!--]>". Nothing is escaped, so the
// name must not contain "=" and neither part may contain the closing marker.
TzvString zveCustomInfo(std::u16string_view aName, std::u16string_view aValue, int32_t aVersion) {
  TzvString s(zvCustomInfoOpening(aVersion));
  s += aName;
  s += u'=';
  s += aValue;
  s += zvCustomInfoClosing(aVersion);
  return s;
}

TzvString zveCustomInfo(std::u16string_view aName, std::u16string_view aValue) {
  return zveCustomInfo(aName, aValue, zvGetCurrentThreadZvMinVersion());
}

TzvString zvcOrgMessageMarker(int32_t aVersion) {
  return TzvString(OrgMarker(aVersion));
}

TzvString zvcOrgMessageMarker() {
  return zvcOrgMessageMarker(zvGetCurrentThreadZvMinVersion());
}

// ---- Operating-system errors ----

void zvSetupOSError(EzvBaseException& aException, int aOSError, TzvResult aErrorCode, std::u16string_view aModuleName,
                    std::u16string_view aAction) {
  // For error 0 the system is not asked, because its text would describe success.
  zvSetupOSErrorText(aException, aOSError, aErrorCode, aModuleName, aAction,
                     aOSError != 0 ? SystemErrorMessage(aOSError) : TzvString());
}

void zvSetupOSErrorText(EzvBaseException& aException, int aOSError, TzvResult aErrorCode,
                        std::u16string_view aModuleName, std::u16string_view aAction,
                        const TzvString& aSystemMessage) {
  // The infos are created here at the latest, and ExtractCustomInfos creates them only when
  // absent, so this reference stays valid below.
  TzvExceptionCustomInfos& infos = aException.CustomInfos();
  aException.beOSError = aOSError;
  // SetupMessage reads this info back into beOSError, so the two must agree.
  infos.SetValues(cOSErrorInfo, zvIntToDecStr(aOSError));

  // Brackets inside the action become custom infos of their own; the "Action" info and the message get the rest, so
  // that no bracket ends up nested inside another when the infos travel.
  const bool hasAction = !aAction.empty();
  TzvString action(aAction);
  aException.ExtractCustomInfos(action);
  if (hasAction) infos.SetValues(cActionInfo, action);

  TzvString msg;
  if (aOSError != 0) {
    if (!aModuleName.empty()) infos.SetValues(cModuleInfo, TzvString(aModuleName));
    const TzvString& systemMessage = aSystemMessage;
    if (hasAction) {
      msg = zvFormat(u"Operating system error in %s: %s ($%x/%d)", {action, systemMessage, aOSError, aOSError});
    } else {
      // Without an action the module names the place of the failure; "[unknown]" when there is none either.
      const std::u16string_view where = aModuleName.empty() ? std::u16string_view(u"[unknown]") : aModuleName;
      msg = zvFormat(u"Win32 Error in %s.  Code: %d.\n%s", {where, aOSError, systemMessage});
    }
  } else if (hasAction) {
    msg = zvFormat(u"A call to an OS function failed in %s", {action});
  } else {
    msg = u"A call to an OS function failed.";
  }
  // Runs last because it takes in the infos gathered above and also extracts brackets contained in
  // the system message.
  aException.SetupMessage(aErrorCode != 0 ? aErrorCode : zvrcOSError, std::move(msg));
  // SetupMessage does not touch the slot, so it is emptied here as the constructors do; otherwise
  // a later exception with the same code could pick up an old text.
  ClearSlotMessage();
}

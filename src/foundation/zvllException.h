// The server's exception family: EzvBaseException with its result code, message format, custom infos carried in
// marker brackets, the per-thread slot of the last converted exception, zvCheck and the operating-system error
// constructors.
#pragma once

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "zvllConst.h"
#include "zvllStringList.h"
#include "zvllSysUtils.h"

class EzvBaseException;
// Typed exception data (a tree of named values); defined by the exception-data unit.
class IzvExceptionDataContainer;

// ---- Custom infos ----

// The custom infos of an exception: a string list of name=value lines (names compare without regard to ASCII case,
// the first "=" separates name and value, an empty value deletes the line; see TzvStringList). Copies take the
// lines. Instances end with Free (TzvCustomInfosPtr does that).
class TzvExceptionCustomInfos : public TzvStringList {
public:
  TzvExceptionCustomInfos() = default;
  TzvExceptionCustomInfos(const TzvExceptionCustomInfos& aOther) : TzvStringList() { Assign(aOther); }
  TzvExceptionCustomInfos& operator=(const TzvExceptionCustomInfos&) = delete;
};

struct TzvCustomInfosFree {
  void operator()(TzvExceptionCustomInfos* aInfos) const noexcept {
    try {
      if (aInfos != nullptr) aInfos->Free();
    } catch (...) {
      // A list has nothing to report when it ends.
    }
  }
};
using TzvCustomInfosPtr = std::unique_ptr<TzvExceptionCustomInfos, TzvCustomInfosFree>;

// ---- Interfaces ----

// All three offer the same operations in the same order; EzvBaseException implements them once. Any other exception
// class may implement IzvException to be converted at the boundary like EzvBaseException. They carry no reference
// count: the exception lives as long as the raise that carries it. The callback and base forms are the same
// operations under other names, so they derive from IzvException instead of repeating it.
class IzvException {
public:
  virtual ~IzvException() = default;
  virtual TzvResult ErrorCode() const = 0;
  virtual const TzvString& ErrorString() const = 0;
  virtual bool ExtendedMsg() const = 0;
  virtual int32_t OSError() const = 0;
  virtual TzvExceptionCustomInfos& CustomInfos() = 0;
  virtual IzvExceptionDataContainer* ExceptionData() = 0;
  virtual TzvString ProcessedErrorString() const = 0;
};

class IzvExceptionForCallback : public virtual IzvException {};

class IzvBaseException : public virtual IzvException {};

// ---- Exception-data hooks ----

// The exception-data unit installs these once at start. Containers are reference counted; every pointer the hooks
// return carries one reference that the exception owns and gives back through Release.
struct TzvExceptionDataHooks {
  // Decodes the value of the custom info "$ExceptionData$" into a container. Raises (an Exception) when the text is
  // malformed.
  IzvExceptionDataContainer* (*Decode)(const TzvString& aEncoded);
  // Creates an empty container named "ExceptionData".
  IzvExceptionDataContainer* (*CreateEmpty)();
  void (*AddRef)(IzvExceptionDataContainer* aContainer) noexcept;
  void (*Release)(IzvExceptionDataContainer* aContainer) noexcept;
};

// Installs the hooks (nullptr removes them). The table must outlive every exception. Without hooks an exception
// carries no data: "$ExceptionData$" stays in its custom infos and ExceptionData() returns nullptr.
void zvSetExceptionDataHooks(const TzvExceptionDataHooks* aHooks) noexcept;
const TzvExceptionDataHooks* zvGetExceptionDataHooks() noexcept;

// ---- EzvBaseException ----

class EzvBaseException : public Exception, public IzvExceptionForCallback, public IzvBaseException {
public:
  // The code's own text, or the thread's last converted message when the slot holds the same code.
  explicit EzvBaseException(TzvResult aErrorCode);
  // A code with a message of the raiser's (custom-info brackets are taken out of it).
  EzvBaseException(TzvResult aErrorCode, const TzvString& aAltMsg);
  EzvBaseException(TzvResult aErrorCode, std::u16string_view aAltMsg, std::initializer_list<TzvFormatArg> aArgs);
  // A message alone: the code is 0.
  explicit EzvBaseException(const TzvString& aMsg);
  EzvBaseException(std::u16string_view aMsg, std::initializer_list<TzvFormatArg> aArgs);

  EzvBaseException(const EzvBaseException& aOther);
  EzvBaseException(EzvBaseException&& aOther);
  EzvBaseException& operator=(const EzvBaseException& aOther);
  EzvBaseException& operator=(EzvBaseException&& aOther);
  ~EzvBaseException() override;

  const char16_t* ClassName() const noexcept override { return u"EzvBaseException"; }

  TzvResult ErrorCode() const override { return beErrorCode; }
  // The raiser's message without custom-info brackets; empty when the code's own text is meant.
  const TzvString& ErrorString() const override { return beErrorString; }
  bool ExtendedMsg() const override { return beExtendedMsg; }
  int32_t OSError() const override { return beOSError; }
  // Created on first access.
  TzvExceptionCustomInfos& CustomInfos() override;
  // nullptr when the exception has no custom infos (does not create them).
  const TzvExceptionCustomInfos* CustomInfosIfAny() const noexcept { return beCustomInfos.get(); }
  // Created on first access as an empty container named "ExceptionData"; nullptr when no exception-data unit is
  // installed. The exception keeps the reference.
  IzvExceptionDataContainer* ExceptionData() override;
  // Computed on every read with the reading thread's protocol version (the Org marker differs by version).
  TzvString ProcessedErrorString() const override;

  // The message text of a code. A class that supplies texts of its own overrides this and calls UpdateMessage() in
  // its constructor, because the base constructor formats Message before the override is in place.
  virtual TzvString GetErrorText(TzvResult aErrorCode) const;

protected:
  // Formats Message from the code and the processed error string.
  void UpdateMessage();

private:
  friend void zvSetupOSError(EzvBaseException& aException, int aOSError, TzvResult aErrorCode,
                             std::u16string_view aModuleName, std::u16string_view aAction);
  friend void zvSetupOSErrorText(EzvBaseException& aException, int aOSError, TzvResult aErrorCode,
                                 std::u16string_view aModuleName, std::u16string_view aAction,
                                 const TzvString& aSystemMessage);

  // The work of every message constructor: takes the brackets out, applies "OSError" and "$ExceptionData$", and
  // formats Message.
  void SetupMessage(TzvResult aErrorCode, TzvString aMsg);
  // Moves every custom-info bracket of `aMsg` (old form first, then the new one) into the custom infos.
  void ExtractCustomInfos(TzvString& aMsg);
  void ApplyCustomInfos();
  void ReleaseExceptionData() noexcept;

  TzvResult beErrorCode = 0;
  TzvString beErrorString;
  bool beExtendedMsg = false;
  TzvCustomInfosPtr beCustomInfos;
  int32_t beOSError = 0;
  // The exception-data slot: one counted reference, managed through beExceptionDataHooks.
  IzvExceptionDataContainer* beExceptionData = nullptr;
  const TzvExceptionDataHooks* beExceptionDataHooks = nullptr;
};

// ---- Per-thread slot of the last converted exception ----

// Store code and (formatted) message in the calling thread's slot and return the code. A function that returns a
// code instead of raising returns this, so that a later code-only EzvBaseException for that code carries the text.
TzvResult zvSetMessage(TzvResult aErrorCode, const TzvString& aAltMsg);
TzvResult zvSetMessage(TzvResult aErrorCode, std::u16string_view aAltMsg, std::initializer_list<TzvFormatArg> aArgs);

// Write and read the slot unchanged.
void SetLastConvertedException(TzvResult aErrorCode, const TzvString& aCustomMessage);
void GetLastConvertedException(TzvResult& aErrorCode, TzvString& aCustomMessage);
// Empties the slot (code 0, no text), as SetLastConvertedException(0, {}) does, without writing an empty slot again.
void ClearLastConvertedException() noexcept;

// ---- Checks ----

// Raises EzvBaseException(aErrorCode) when the code is not 0; returns 0 otherwise.
TzvResult zvCheck(TzvResult aErrorCode);
// As above, but a code found in aAllowed is returned without raising.
TzvResult zvCheck(TzvResult aErrorCode, std::initializer_list<TzvResult> aAllowed);

// ---- Markers ----

// The brackets by protocol version: the newer forms from zvcNewMarkersVersion on, the older ones (with U+00FE)
// below it.
std::u16string_view zvCustomInfoOpening(int32_t aVersion) noexcept;
std::u16string_view zvCustomInfoClosing(int32_t aVersion) noexcept;
// The bracketed pair name=value, in the form of the calling thread's protocol version or of a given version.
TzvString zveCustomInfo(std::u16string_view aName, std::u16string_view aValue);
TzvString zveCustomInfo(std::u16string_view aName, std::u16string_view aValue, int32_t aVersion);
// The marker at whose place the receiver inserts the code's own text.
TzvString zvcOrgMessageMarker();
TzvString zvcOrgMessageMarker(int32_t aVersion);

// ---- Operating-system errors ----

// Sets up an exception that was created with an empty message for the operating-system error aOSError (an errno
// value): custom infos "OSError", "Action" and "Module", the message, and the code (11047 when 0). The system
// message is the strerror text; a module name is recorded but has no message table of its own on this platform.
void zvSetupOSError(EzvBaseException& aException, int aOSError, TzvResult aErrorCode, std::u16string_view aModuleName,
                    std::u16string_view aAction);
// The same with the system's text for the error given by the caller: layers that speak error numbers of their own
// (not errno values) pass the text from their own table.
void zvSetupOSErrorText(EzvBaseException& aException, int aOSError, TzvResult aErrorCode,
                        std::u16string_view aModuleName, std::u16string_view aAction,
                        const TzvString& aSystemMessage);

// Creates (does not raise) an exception of class E for a given errno value.
template <class E = EzvBaseException>
E zvCreateOSErrorFor(int aOSError, TzvResult aErrorCode, std::u16string_view aModuleName, std::u16string_view aAction) {
  E e{TzvString()};
  zvSetupOSError(e, aOSError, aErrorCode, aModuleName, aAction);
  return e;
}

// The forms below read errno on entry, before anything they do can change it. Callers that build arguments which may
// touch errno (formatting, allocation of non-trivial texts) capture errno first and call zvCreateOSErrorFor.

// Module name and action text.
template <class E = EzvBaseException>
E zvCreateOSError(TzvResult aErrorCode, std::u16string_view aModuleName, std::u16string_view aAction) {
  const int osError = errno;
  return zvCreateOSErrorFor<E>(osError, aErrorCode, aModuleName, aAction);
}

// Module name, action format and its arguments.
template <class E = EzvBaseException>
E zvCreateOSError(TzvResult aErrorCode, std::u16string_view aModuleName, std::u16string_view aActionFmt,
                  std::initializer_list<TzvFormatArg> aArgs) {
  const int osError = errno;
  const TzvString action = zvFormat(aActionFmt, aArgs);
  return zvCreateOSErrorFor<E>(osError, aErrorCode, aModuleName, action);
}

// Action format and its arguments.
template <class E = EzvBaseException>
E zvCreateOSError(TzvResult aErrorCode, std::u16string_view aActionFmt, std::initializer_list<TzvFormatArg> aArgs) {
  const int osError = errno;
  const TzvString action = zvFormat(aActionFmt, aArgs);
  return zvCreateOSErrorFor<E>(osError, aErrorCode, std::u16string_view(), action);
}

// Action text.
template <class E = EzvBaseException> E zvCreateOSError(TzvResult aErrorCode, std::u16string_view aAction) {
  const int osError = errno;
  return zvCreateOSErrorFor<E>(osError, aErrorCode, std::u16string_view(), aAction);
}

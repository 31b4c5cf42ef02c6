// Text kernel of the foundation: string aliases, UTF-8 at the Linux edges, the root exception class and the
// platform exceptions the server raises by class.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

// UTF-16 text: what the server calls a string. Lengths and positions count UTF-16 code units.
using TzvString = std::u16string;
// 8-bit text: bytes with no implied encoding (the code page travels beside it).
using TzvAnsiString = std::string;
// Byte arrays.
using TzvBytes = std::vector<uint8_t>;

// UTF-8 <-> UTF-16, used only where text crosses to Linux (paths, OS calls, terminal, syslog).
// Invalid sequences become U+FFFD.
TzvString zvUtf8ToString(const std::string& s);
std::string zvStringToUtf8(const TzvString& s);

// The root of every exception the server raises. `Message` is UTF-16; `ClassName` gives the exact class name
// that logs and the boundary conversion show.
class Exception : public std::exception {
public:
  Exception() = default;
  explicit Exception(TzvString msg) : fMessage(std::move(msg)) {}
  ~Exception() override = default;

  const TzvString& Message() const noexcept { return fMessage; }
  void SetMessage(TzvString msg) { fMessage = std::move(msg); fWhat.clear(); }
  virtual const char16_t* ClassName() const noexcept { return u"Exception"; }
  // UTF-8 form of Message, computed on demand.
  const char* what() const noexcept override;

private:
  TzvString fMessage;
  mutable std::string fWhat;
};

// Declares an exception class `Name` derived from `Parent`, with the parent's constructors and its exact class name.
#define ZV_DECLARE_EXCEPTION(Name, Parent)                                                                           \
  class Name : public Parent {                                                                                       \
  public:                                                                                                            \
    using Parent::Parent;                                                                                            \
    const char16_t* ClassName() const noexcept override { return u## #Name; }                                        \
  }

// Platform exceptions raised by class; they derive from the root, not from EzvBaseException, because the boundary
// conversion treats them differently.
ZV_DECLARE_EXCEPTION(EAbort, Exception);
ZV_DECLARE_EXCEPTION(EOutOfMemory, Exception);
ZV_DECLARE_EXCEPTION(EInvalidPointer, Exception);
ZV_DECLARE_EXCEPTION(EAssertionFailed, Exception);
ZV_DECLARE_EXCEPTION(EListError, Exception);
ZV_DECLARE_EXCEPTION(EReadError, Exception);
ZV_DECLARE_EXCEPTION(EWriteError, Exception);
ZV_DECLARE_EXCEPTION(EConvertError, Exception);
ZV_DECLARE_EXCEPTION(ERangeError, Exception);
ZV_DECLARE_EXCEPTION(EOSError, Exception);

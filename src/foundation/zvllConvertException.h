// Exception conversion at the boundary: wherever an operation returns a result code instead of letting an exception
// escape, the caught exception goes through ConvertException, which decides the code, builds the peer's text (custom
// infos and typed exception data in marker brackets), leaves both in the thread's last-converted-exception slot for
// the reply writer, and optionally writes an event-log entry.
//
// Typical use:
//   try { ... } catch (...) {
//     return ConvertException(std::current_exception(), EventLog(), this, peerVersion);
//   }
#pragma once

#include <cstdint>
#include <exception>

#include "zvllConst.h"
#include "zvllSysUtils.h"

class TzvBaseLog;
class TzvObject;
// Declared with the event-log types of the component unit.
enum class TzvLogPriority : uint8_t;

// Converts the exception aException (any type; nil gives 15521 with an empty class name) and returns the code.
//   aLog          event log for the "Exception Cvt: %s" entry, or nil for none;
//   aDescriber    an object that may describe itself (IzvExceptionData), or nil;
//   aVersion      the peer's protocol version; 0 means the calling thread's version.
// Never raises.
TzvResult ConvertException(const std::exception_ptr& aException, TzvBaseLog* aLog = nullptr,
                           TzvObject* aDescriber = nullptr, int32_t aVersion = 0) noexcept;

// The priority of the log entry for a result code: high byte 0x23 or 0x2F lpError, 0x28 lpInfo, 0x2B lpFatal;
// 15461 and 15507 lpInfo; 15520..15522 lpError; any other lpWarn.
TzvLogPriority zvConvertExceptionLogPriority(TzvResult aCode) noexcept;

// The class name shown for an exception: ClassName() for the server's exceptions, the demangled C++ type name for any
// other type ("" for nil).
TzvString zvExceptionClassName(const std::exception_ptr& aException);

// The message of an exception: Message() for the server's exceptions, what() for any other std::exception,
// "unknown error" otherwise.
TzvString zvExceptionText(const std::exception_ptr& aException);

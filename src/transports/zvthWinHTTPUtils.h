// Error reporting of the HTTPS client: the client call that failed, the certificate problems a secure failure
// reports (with their texts), and EzvWinHTTPException. The client runs on the HTTP client layer (libcurl over
// OpenSSL): a failed call is reported with module "libcurl", libcurl's error number and text, and the action
// "WinHttp" followed by the call's name. Two numbers keep their own meaning: 12019 (a completion of the wrong kind)
// and 12169 (a server certificate the application refused), with texts of ours.
#pragma once

#include <cstdint>

#include "zvllException.h"
#include "zvllSysUtils.h"
#include "zvllTypes.h"
#include "zvthEnumSet.h"

enum class TzvWinHttpFunction : uint8_t {
  whfOpen = 0,
  whfConnect = 1,
  whfOpenRequest = 2,
  whfSetOption = 3,
  whfQueryOption = 4,
  whfSendRequest = 5,
  whfReceiveResponse = 6,
  whfQueryHeaders = 7,
  whfReadData = 8,
  whfSetTimeouts = 9,
  whfWriteData = 10
};

// "Open", "Connect", ... (the function's name without its prefix).
TzvString zvWinHttpFunctionName(TzvWinHttpFunction aFunction);

enum class TzvWinHttpCallbackStatusFlag : uint8_t {
  csfCertRevFailed = 0,
  csfInvalidCert = 1,
  csfCertRevoked = 2,
  csfInvalidCA = 3,
  csfCertCNInvalid = 4,
  csfCertDateInvalid = 5,
  csfSecurityChannelError = 6
};
using TzvWinHttpCallbackStatusFlags = TzvEnumSet64<TzvWinHttpCallbackStatusFlag>;

// The bits of a secure-failure notification.
inline constexpr uint32_t zvWinHttpSecureFailureCertRevFailed = 0x1;
inline constexpr uint32_t zvWinHttpSecureFailureInvalidCert = 0x2;
inline constexpr uint32_t zvWinHttpSecureFailureCertRevoked = 0x4;
inline constexpr uint32_t zvWinHttpSecureFailureInvalidCA = 0x8;
inline constexpr uint32_t zvWinHttpSecureFailureCertCNInvalid = 0x10;
inline constexpr uint32_t zvWinHttpSecureFailureCertDateInvalid = 0x20;
inline constexpr uint32_t zvWinHttpSecureFailureSecurityChannelError = 0x80000000u;

// The ignore flags of the client's security options.
inline constexpr uint32_t zvWinHttpIgnoreUnknownCA = 0x100;
inline constexpr uint32_t zvWinHttpIgnoreCertWrongUsage = 0x200;
inline constexpr uint32_t zvWinHttpIgnoreCertCNInvalid = 0x1000;
inline constexpr uint32_t zvWinHttpIgnoreCertDateInvalid = 0x2000;

// The error numbers that keep their meaning on this platform.
inline constexpr uint32_t zvWinHttpErrorInternal = 12004;
inline constexpr uint32_t zvWinHttpErrorIncorrectHandleState = 12019;
inline constexpr uint32_t zvWinHttpErrorSecureFailure = 12175;
inline constexpr uint32_t zvWinHttpErrorCertRefused = 12169;

// Bits 0 to 5 one to one, the top bit as csfSecurityChannelError; other bits are dropped.
TzvWinHttpCallbackStatusFlags zvWinHttpCallbackStatusFlags(uint32_t aFailure) noexcept;
// The text of one flag.
TzvString zvWinHttpCallbackStatusFlagText(TzvWinHttpCallbackStatusFlag aFlag);
// The texts of the set flags in declaration order, joined with "\r\n".
TzvString zvWinHttpCallbackStatusFlagsToString(TzvWinHttpCallbackStatusFlags aFlags);

// A failed call of the HTTPS client: code 11047, custom infos "OSError", "Action" and "Module".
ZV_DECLARE_EXCEPTION(EzvWinHTTPException, EzvBaseException);

// The text of an error number: ours for 12019 and 12169, else aLibraryText (libcurl's text for its code).
TzvString zvWinHttpErrorText(uint32_t aError, const TzvString& aLibraryText = TzvString());
// Builds the exception for aFunction: module "libcurl", action "WinHttp" + the function's name.
EzvWinHTTPException zvCreateWinHTTPError(TzvWinHttpFunction aFunction, uint32_t aError,
                                         const TzvString& aLibraryText = TzvString());
[[noreturn]] void zvRaiseLastWinHTTPError(TzvWinHttpFunction aFunction, uint32_t aError,
                                          const TzvString& aLibraryText = TzvString());

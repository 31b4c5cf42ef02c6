// Error reporting of the HTTPS client (see the header).
#include "zvthWinHTTPUtils.h"

#include <cerrno>

#include "zvllConst.h"

TzvString zvWinHttpFunctionName(TzvWinHttpFunction aFunction) {
  // An aFunction value outside the enumeration falls through to the empty string, so the action
  // built from it is just "WinHttp". The switch has no default, which lets a compiler that checks
  // for it report a newly added call without a name.
  switch (aFunction) {
  case TzvWinHttpFunction::whfOpen: return u"Open";
  case TzvWinHttpFunction::whfConnect: return u"Connect";
  case TzvWinHttpFunction::whfOpenRequest: return u"OpenRequest";
  case TzvWinHttpFunction::whfSetOption: return u"SetOption";
  case TzvWinHttpFunction::whfQueryOption: return u"QueryOption";
  case TzvWinHttpFunction::whfSendRequest: return u"SendRequest";
  case TzvWinHttpFunction::whfReceiveResponse: return u"ReceiveResponse";
  case TzvWinHttpFunction::whfQueryHeaders: return u"QueryHeaders";
  case TzvWinHttpFunction::whfReadData: return u"ReadData";
  case TzvWinHttpFunction::whfSetTimeouts: return u"SetTimeouts";
  case TzvWinHttpFunction::whfWriteData: return u"WriteData";
  }
  return TzvString();
}

TzvWinHttpCallbackStatusFlags zvWinHttpCallbackStatusFlags(uint32_t aFailure) noexcept {
  // The mask keeps bits 0 to 5, whose positions equal the ordinals of the first six flags. The
  // channel error sits in bit 31 but has ordinal 6, so it is mapped by hand: 0x80000009 gives
  // csfCertRevFailed, csfInvalidCA and csfSecurityChannelError.
  TzvWinHttpCallbackStatusFlags result = TzvWinHttpCallbackStatusFlags::FromBits(aFailure & 0x3Fu);
  if ((aFailure & zvWinHttpSecureFailureSecurityChannelError) != 0)
    result.Include(TzvWinHttpCallbackStatusFlag::csfSecurityChannelError);
  return result;
}

TzvString zvWinHttpCallbackStatusFlagText(TzvWinHttpCallbackStatusFlag aFlag) {
  switch (aFlag) {
  case TzvWinHttpCallbackStatusFlag::csfCertRevFailed:
    return u"Certification revocation checking has been enabled, but the revocation check failed to verify whether "
           u"a certificate has been revoked. The server used to check for revocation might be unreachable.";
  case TzvWinHttpCallbackStatusFlag::csfInvalidCert: return u"SSL certificate is invalid.";
  case TzvWinHttpCallbackStatusFlag::csfCertRevoked: return u"SSL certificate was revoked.";
  case TzvWinHttpCallbackStatusFlag::csfInvalidCA:
    return u"The Certificate Authority that generated the server's certificate is unknown.";
  case TzvWinHttpCallbackStatusFlag::csfCertCNInvalid:
    return u"SSL certificate common name (host name field) is incorrect.";
  case TzvWinHttpCallbackStatusFlag::csfCertDateInvalid:
    return u"SSL certificate date that was received from the server is bad. The certificate is expired.";
  case TzvWinHttpCallbackStatusFlag::csfSecurityChannelError: return u"Internal error loading the SSL libraries.";
  }
  return TzvString();
}

TzvString zvWinHttpCallbackStatusFlagsToString(TzvWinHttpCallbackStatusFlags aFlags) {
  TzvString result;
  // The walk goes by ordinal, so the flags must stay numbered from 0 without gaps and
  // csfSecurityChannelError must stay the last one; a flag declared behind it would not appear in
  // the text.
  for (uint8_t i = 0; i <= uint8_t(TzvWinHttpCallbackStatusFlag::csfSecurityChannelError); ++i) {
    const auto flag = static_cast<TzvWinHttpCallbackStatusFlag>(i);
    if (!aFlags.Contains(flag)) continue;
    // The line break goes in front of a text only when one is already there, so a single flag
    // gives no break and an empty set gives an empty string.
    if (!result.empty()) result += u"\r\n";
    result += zvWinHttpCallbackStatusFlagText(flag);
  }
  return result;
}

// The three numbers in the switch, zvWinHttpErrorSecureFailure among them, take their own text
// even when aLibraryText is filled. For others the library's text is used, and without one 7
// becomes "Unknown error 7.".
TzvString zvWinHttpErrorText(uint32_t aError, const TzvString& aLibraryText) {
  switch (aError) {
  case zvWinHttpErrorIncorrectHandleState: return u"The operation completed in an unexpected state.";
  case zvWinHttpErrorCertRefused: return u"The server certificate was refused.";
  case zvWinHttpErrorSecureFailure: return u"A security error occurred while connecting to the server.";
  default: break;
  }
  if (!aLibraryText.empty()) return aLibraryText;
  return u"Unknown error " + zvIntToDecStr(static_cast<unsigned long>(aError)) + u".";
}

EzvWinHTTPException zvCreateWinHTTPError(TzvWinHttpFunction aFunction, uint32_t aError,
                                         const TzvString& aLibraryText) {
  // The exception starts with an empty message; zvSetupOSErrorText receives it together with the
  // number, module, action and text.
  EzvWinHTTPException e{TzvString()};
  const TzvString action = u"WinHttp" + zvWinHttpFunctionName(aFunction);
  zvSetupOSErrorText(e, static_cast<int>(aError), zvrcOSError, u"libcurl", action,
                     zvWinHttpErrorText(aError, aLibraryText));
  return e;
}

// The number goes into errno as well as into the exception, and control leaves by the throw.
void zvRaiseLastWinHTTPError(TzvWinHttpFunction aFunction, uint32_t aError, const TzvString& aLibraryText) {
  errno = static_cast<int>(aError);
  throw zvCreateWinHTTPError(aFunction, aError, aLibraryText);
}

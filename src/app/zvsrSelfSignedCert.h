// Test certificates for the HTTPS transport: a self-signed P-256 certificate for "localhost" and 127.0.0.1, trusted
// through the "ROOT" store, bound to a port by host name and by address, and the transport's URL reserved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zvllSysUtils.h"
#include "zvthWinCryptUtils.h"

// The friendly name's stem; each certificate adds a space and a new braced GUID.
inline constexpr char16_t zvSelfSignedCertName[] = u"Zorvane Self-Signed Certificate";

// A self-signed server certificate: subject "CN=" + aSubject, SHA-256, EC P-256, subject alternative names (the
// subject as DNS name, the further DNS names that differ from it, the IPv4 addresses), key usage digital signature
// and key encipherment, not a CA, extended key usage server authentication; valid from an hour ago for a year. The
// certificate is loose (no store); aKeyPem gets its private key. Raises on failure.
TzvRef<IzvCertContext> zvCreateSelfSignedCert(const TzvString& aSubject, const std::vector<TzvString>& aDnsNames,
                                              const std::vector<TzvString>& aIpAddresses, std::string& aKeyPem);

// The whole command for a port: certificate in "MY" with its key (0600) and friendly name, a copy in "ROOT", the
// bindings for "localhost" and "127.0.0.1" on the port (store "MY", flags 1024) and the reservation of
// "https://+:<port>/zorvane/". A binding of the port that names a certificate other than one of these test
// certificates is replaced only with aReplaceOtherBindings; otherwise nothing is changed and the command raises.
void zvCreateLocalhostCertificates(uint16_t aPort, bool aReplaceOtherBindings);

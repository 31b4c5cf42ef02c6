// The machine's HTTP configuration: certificate bindings and URL reservations, kept as typed records in two text
// files of a configuration folder ("<home>/http/bindings" and "<home>/http/urlacls" unless a folder is set). Each
// change re-reads the file, applies itself and writes a new file (temporary file, synced, renamed), under a lock
// file that serialises processes. A damaged file loads nothing: its reader raises EzvHttpApiException with the
// error 13 and the file's name and line.
//
// File form: one record per line, fields separated by a tab, text fields UTF-8 with "%", tab, line breaks, other
// control characters, DEL and "#" written as "%XX"; empty lines and lines starting with "#" are skipped.
//   bindings: kind ("ip", "sni", "ccs", "scopedccs"), IPv4 address, port, host name, certificate hash (hex),
//             store name, default flags (decimal), application id (braced GUID or empty)
//   urlacls:  URL prefix, security descriptor string
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "zvllSysUtils.h"
#include "zvllTypes.h"
#include "zvthEnumSet.h"

// The kinds of certificate binding.
enum class TzvSslCertRegistrationType : uint8_t { scrtNone, scrtIp, scrtSni, scrtCcs, scrtScopedCcs };
using TzvSslCertRegistrationTypes = TzvEnumSet64<TzvSslCertRegistrationType>;

// A 16-byte IPv4 socket address as the platform lays it out: family (16-bit, little-endian), port (network order),
// the four address bytes, eight zero bytes.
using TzvSockAddrIn = std::array<uint8_t, 16>;
inline constexpr uint16_t zvcAddressFamilyInet = 2;

// The port of a socket address in host order; 0 when the family is neither IPv4 nor IPv6.
uint16_t zvSockAddrPort(const TzvSockAddrIn& aAddr) noexcept;
// The four address bytes as stored.
std::array<uint8_t, 4> zvSockAddrIp(const TzvSockAddrIn& aAddr) noexcept;
// A zeroed IPv4 socket address with the family and the port.
TzvSockAddrIn zvMakeSockAddrIn(const std::array<uint8_t, 4>& aIp, uint16_t aPort) noexcept;

// One certificate binding. The key: the socket address (its address only for scrtIp) and, for scrtSni and
// scrtScopedCcs, the host name.
struct TzvHttpSslBinding {
  TzvSslCertRegistrationType Kind = TzvSslCertRegistrationType::scrtNone;
  TzvSockAddrIn Address{};
  TzvString HostName;
  TzvBytes CertHash;
  TzvString CertStoreName;
  uint32_t DefaultFlags = 0;
  TzvGuid AppId;
};

// One URL reservation; the prefix is its key.
struct TzvHttpUrlAclEntry {
  TzvString UrlPrefix;
  TzvString SecurityDescriptor;
};

// Whether two bindings have the same key (host names and kinds compared without ASCII case).
bool zvHttpSameBindingKey(const TzvHttpSslBinding& a, const TzvHttpSslBinding& b) noexcept;
bool zvHttpSameUrlAclKey(const TzvHttpUrlAclEntry& a, const TzvHttpUrlAclEntry& b) noexcept;

// The configuration folder, with a trailing "/". Empty sets the default ("<home>/http/"); tests set their own.
void zvHttpSetConfigFolder(const std::string& aFolder);
std::string zvHttpConfigFolder();

// File texts. The readers raise EzvHttpApiException (error 13) naming aFileName and the line for the first damaged
// line, and give nothing in that case.
std::string zvHttpFormatBindings(const std::vector<TzvHttpSslBinding>& aBindings);
std::vector<TzvHttpSslBinding> zvHttpParseBindings(const std::string& aText, const std::string& aFileName);
std::string zvHttpFormatUrlAcls(const std::vector<TzvHttpUrlAclEntry>& aAcls);
std::vector<TzvHttpUrlAclEntry> zvHttpParseUrlAcls(const std::string& aText, const std::string& aFileName);

// Store operations on the configured folder; they answer the error numbers of the HTTP API layer (0 success, 2 not
// found, 183 already exists, 259 no more items, 87 bad record, 13 a file that cannot be written). A damaged file
// raises as the readers do, so that the caller learns its name and line; nothing is changed then.
uint32_t zvHttpStoreSetBinding(const TzvHttpSslBinding& aBinding);
uint32_t zvHttpStoreUpdateBinding(const TzvHttpSslBinding& aBinding);
uint32_t zvHttpStoreDeleteBinding(const TzvHttpSslBinding& aBinding);
uint32_t zvHttpStoreQueryBinding(const TzvHttpSslBinding& aKey, TzvHttpSslBinding& aOut);
// The aToken-th binding of the kind, in file order.
uint32_t zvHttpStoreNextBinding(TzvSslCertRegistrationType aKind, uint32_t aToken, TzvHttpSslBinding& aOut);
uint32_t zvHttpStoreSetUrlAcl(const TzvHttpUrlAclEntry& aAcl);
uint32_t zvHttpStoreDeleteUrlAcl(const TzvHttpUrlAclEntry& aAcl);
uint32_t zvHttpStoreQueryUrlAcl(const TzvHttpUrlAclEntry& aKey, TzvHttpUrlAclEntry& aOut);
uint32_t zvHttpStoreNextUrlAcl(uint32_t aToken, TzvHttpUrlAclEntry& aOut);
// All bindings (the server layer's handshakes read them); raises like the readers.
std::vector<TzvHttpSslBinding> zvHttpStoreLoadBindings();

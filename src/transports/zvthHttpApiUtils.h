// Certificate bindings and URL reservations of the HTTP configuration, as records that are read and written
// through a configuration context, and the IPv4 socket-address conversion they use. The records hold typed fields
// where the platform had set records with pointers: nothing is written to the configuration until an add or update.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zvthHttpApi.h"
#include "zvthSddl.h"

// Fills a zeroed IPv4 socket address with family 2, the port in network order and the address parsed from aText
// (IPv4 only). A text that does not parse raises EzvBaseException 9986 "Invalid IP: <text>".
void zvUnicodeStringToSockAddrIn(const TzvString& aText, uint16_t aPort, TzvSockAddrIn& aAddr);

class TzvSslCertRegistration {
public:
  TzvRef<IzvHttpApiConfigContext> scrContext;

  TzvSslCertRegistration() = default;

  // A record of the kind with its key set, loaded from the configuration (error 2 when missing).
  static TzvSslCertRegistration LoadFromForIp(const TzvString& aIp, uint16_t aPort,
                                              TzvRef<IzvHttpApiConfigContext> aContext = {});
  static TzvSslCertRegistration LoadFromForSni(const TzvString& aHostName, uint16_t aPort,
                                               TzvRef<IzvHttpApiConfigContext> aContext = {});
  static TzvSslCertRegistration LoadFromForCcs(uint16_t aPort, TzvRef<IzvHttpApiConfigContext> aContext = {});
  static TzvSslCertRegistration LoadFromForScopedCcs(const TzvString& aScope, uint16_t aPort,
                                                     TzvRef<IzvHttpApiConfigContext> aContext = {});

  // New records (nothing is written yet). The hash as hexadecimal text goes through zvHexStrToByteArray.
  static TzvSslCertRegistration CreateForIp(const TzvString& aIp, uint16_t aPort, const TzvBytes& aCertHash,
                                            uint32_t aFlags, const TzvString& aCertStore,
                                            const std::optional<TzvGuid>& aAppId = std::nullopt);
  static TzvSslCertRegistration CreateForIp(const TzvString& aIp, uint16_t aPort, const TzvString& aCertHashHex,
                                            uint32_t aFlags, const TzvString& aCertStore,
                                            const std::optional<TzvGuid>& aAppId = std::nullopt);
  static TzvSslCertRegistration CreateForSni(const TzvString& aHostName, uint16_t aPort, const TzvBytes& aCertHash,
                                             uint32_t aFlags, const TzvString& aCertStore,
                                             const std::optional<TzvGuid>& aAppId = std::nullopt);
  static TzvSslCertRegistration CreateForSni(const TzvString& aHostName, uint16_t aPort,
                                             const TzvString& aCertHashHex, uint32_t aFlags,
                                             const TzvString& aCertStore,
                                             const std::optional<TzvGuid>& aAppId = std::nullopt);
  static TzvSslCertRegistration CreateForCcs(uint16_t aPort, uint32_t aFlags,
                                             const std::optional<TzvGuid>& aAppId = std::nullopt);
  static TzvSslCertRegistration CreateForScopedCcs(const TzvString& aScope, uint16_t aPort, uint32_t aFlags,
                                                   const std::optional<TzvGuid>& aAppId = std::nullopt);

  // The configuration: exists (False for scrtNone and every error), load (error 2 when missing), and the changes;
  // a change of a scrtNone record does nothing. Add-or-update updates when the binding exists.
  bool scrExists();
  void scrLoad();
  void scrUpdate();
  void scrDelete();
  void scrAdd();
  void scrAddOrUpdate();

  // The default-flags word: add answers False when all of aFlags are set already, remove when none is; every one
  // answers False for a scrtNone record.
  bool scrAddFlags(uint32_t aFlags);
  bool scrRemoveFlags(uint32_t aFlags);
  bool scrHasAllFlags(uint32_t aFlags) const;
  bool scrHasAnyFlags(uint32_t aFlags) const;

  TzvSslCertRegistrationType GetType() const noexcept { return scrType_; }
  // Host order; 0 for a scrtNone record.
  uint16_t GetPort() const noexcept;
  void SetPort(uint16_t aPort);
  // The key's address (scrtIp) as dotted text.
  TzvString GetIp() const;
  // scrtSni and scrtScopedCcs: the host name; scrtIp: the address text (setting it parses it); others: empty.
  TzvString GetHostName() const;
  void SetHostName(const TzvString& aHostName);
  const TzvBytes& GetCertHash() const noexcept { return scrRecord.CertHash; }
  void SetCertHash(const TzvBytes& aHash);
  const TzvString& GetCertStoreName() const noexcept { return scrRecord.CertStoreName; }
  void SetCertStoreName(const TzvString& aName);
  uint32_t GetDefaultFlags() const noexcept { return scrRecord.DefaultFlags; }
  void SetDefaultFlags(uint32_t aFlags);
  const TzvGuid& GetAppId() const noexcept { return scrRecord.AppId; }
  void SetAppId(const TzvGuid& aAppId);

  // The typed record (the configuration's form).
  const TzvHttpSslBinding& Record() const noexcept { return scrRecord; }
  // A record of a loaded binding.
  static TzvSslCertRegistration FromRecord(const TzvHttpSslBinding& aRecord, TzvRef<IzvHttpApiConfigContext> aContext);

private:
  void Reset(TzvSslCertRegistrationType aType);
  TzvHttpServiceConfig ServiceConfig() const;
  IzvHttpApiConfigContext& Context();

  TzvSslCertRegistrationType scrType_ = TzvSslCertRegistrationType::scrtNone;
  TzvHttpSslBinding scrRecord;
};

class TzvUrlAcl {
public:
  TzvRef<IzvHttpApiConfigContext> uaContext;

  TzvUrlAcl() = default;

  static TzvUrlAcl Load(const TzvString& aUrlPrefix, TzvRef<IzvHttpApiConfigContext> aContext = {});
  static TzvUrlAcl Create(const TzvString& aUrlPrefix, const TzvSddlString& aSecurityDescriptor);
  static TzvUrlAcl Create(const TzvString& aUrlPrefix, TzvSidTypes aSidTypes);

  // "D:" and an allow-GX ACE per SID kind in ascending order; "D:NO_ACCESS_CONTROL" for the empty set.
  static TzvSddlString uaDefaultSddlForSidTypes(TzvSidTypes aSidTypes);

  bool uaExists();
  void uaLoad();
  // Delete, then add.
  void uaUpdate();
  void uaDelete();
  void uaAdd();
  // Delete when it exists, then add.
  void uaAddOrUpdate();
  void uaSetSecurityDescriptorToSidTypes(TzvSidTypes aSidTypes);

  const TzvString& GetUrlPrefix() const noexcept { return uaRecord.UrlPrefix; }
  void SetUrlPrefix(const TzvString& aPrefix) { uaRecord.UrlPrefix = aPrefix; }
  const TzvString& GetSecurityDescriptor() const noexcept { return uaRecord.SecurityDescriptor; }
  void SetSecurityDescriptor(const TzvString& aSd) { uaRecord.SecurityDescriptor = aSd; }

  static TzvUrlAcl FromRecord(const TzvHttpUrlAclEntry& aRecord, TzvRef<IzvHttpApiConfigContext> aContext);

private:
  TzvHttpServiceConfig ServiceConfig() const;
  IzvHttpApiConfigContext& Context();

  TzvHttpUrlAclEntry uaRecord;
};

// All bindings of the kinds, in the order scrtIp, scrtSni, scrtCcs, scrtScopedCcs; only those on aPort unless it is
// 0. A failure raises and gives nothing.
std::vector<TzvSslCertRegistration> zvLoadSslCertRegistrations(uint16_t aPort, TzvSslCertRegistrationTypes aTypes,
                                                               TzvRef<IzvHttpApiConfigContext> aContext = {});
// All URL reservations.
std::vector<TzvUrlAcl> zvLoadUrlAcls(TzvRef<IzvHttpApiConfigContext> aContext = {});

// The certificate of an HTTPS handshake from the bindings: the SNI binding of the host name and port, else the
// binding of the local address and port, else the binding of 0.0.0.0 and the port. The binding's certificate is
// looked up by its hash in its store ("MY" when none is named), with its private key; false when there is no
// binding, certificate or key. The built-in provider's server side hands every handshake to this.
bool zvHttpResolveBindingCertificate(const std::string& aSniHost, const std::string& aLocalAddress, uint16_t aPort,
                                     std::string& aCertPem, std::string& aKeyPem);

/*
 * Turns certificate bindings and URL reservations into typed objects that are read from and
 * written to the HTTP configuration, and picks the certificate for a TLS handshake. Setters and
 * Create functions change only the object in memory; the add, update and delete methods wrap the
 * record with its configuration id and pass it to an entry point of the loaded table. Each of
 * those calls needs a context first, because acquiring one loads the table and holds the
 * initialisation. Provider errors become exceptions through zvHttpCheck. The handshake resolver
 * goes round the entry points and reads bindings directly from the configuration store.
 */
#include "zvthHttpApiUtils.h"

#include <arpa/inet.h>

#include <cstring>

#include "zvllUtils.h"
#include "zvthWinCryptUtils.h"

namespace {

// The configuration id of a binding kind and the set size the platform reported for it; scrExists keeps the
// platform's rule that a binding exists when its record has at least that size, which a typed record always has.
uint32_t httpUtilsConfigIdOf(TzvSslCertRegistrationType aType) {
  // scrtNone gives 0, which is no configuration id; the built-in provider answers it with 87.
  switch (aType) {
  case TzvSslCertRegistrationType::scrtIp: return zvcHttpConfigSslCertInfo;
  case TzvSslCertRegistrationType::scrtSni: return zvcHttpConfigSslSniCertInfo;
  case TzvSslCertRegistrationType::scrtCcs: return zvcHttpConfigSslCcsCertInfo;
  case TzvSslCertRegistrationType::scrtScopedCcs: return zvcHttpConfigSslScopedCcsCertInfo;
  default: return 0;
  }
}

// Fetches an entry point as the function type P. Nothing verifies that P belongs to aName, so each
// use must pair the name with its own type from zvthHttpApi.h. Before the library is loaded all
// slots are null and this raises 1114.
template <class P> P httpUtilsEntry(const char* aName) {
  // The cast is needed only because Slot is not const; the shared table is read here, not changed.
  TzvHttpApiProvider& api = const_cast<TzvHttpApiProvider&>(zvHttpApi());
  TzvHttpApiProc* slot = api.Slot(aName);
  if (slot == nullptr || *slot == nullptr) zvHttpCheck(zvhecDllInitFailed);
  return reinterpret_cast<P>(*slot);
}

// The record's context: its own, the process default, or a new configuration context; each found one is kept.
IzvHttpApiConfigContext& httpUtilsFindContext(TzvRef<IzvHttpApiConfigContext>& aContext) {
  // The parameter is a reference, so the context found is stored in the caller's record and later
  // calls reuse it.
  if (!aContext) aContext = zvDefaultHttpConfigContext;
  // A new context is not made the process default, so each record that reaches this step holds an
  // initialisation of its own. The result is empty when the library state is not 3, which the next
  // line turns into error 1114.
  if (!aContext) aContext = zvHttpAcquireConfigContext();
  if (!aContext) zvHttpCheck(zvhecDllInitFailed);
  return *aContext;
}

} // namespace

// Takes dotted IPv4 text only; a host name, IPv6 text or an empty string raises 9986. aAddr is
// assigned last, so it keeps its old value when the text is rejected.
void zvUnicodeStringToSockAddrIn(const TzvString& aText, uint16_t aPort, TzvSockAddrIn& aAddr) {
  in_addr addr{};
  if (::inet_pton(AF_INET, zvStringToUtf8(aText).c_str(), &addr) != 1)
    throw EzvBaseException(9986, u"Invalid IP: %s", {aText});
  std::array<uint8_t, 4> ip{};
  std::memcpy(ip.data(), &addr, 4);
  aAddr = zvMakeSockAddrIn(ip, aPort);
}

// ---- TzvSslCertRegistration ----

void TzvSslCertRegistration::Reset(TzvSslCertRegistrationType aType) {
  // The type is held twice, here and in scrRecord.Kind, and both must agree: ServiceConfig derives
  // the id from the first and the provider compares it with the second. Reset must come before the
  // setters, since SetPort and SetHostName do nothing while the type is scrtNone. scrContext is
  // left as it is.
  scrType_ = aType;
  scrRecord = TzvHttpSslBinding{};
  scrRecord.Kind = aType;
  if (aType != TzvSslCertRegistrationType::scrtNone) scrRecord.Address = zvMakeSockAddrIn({}, 0);
}

// Wraps a record already read, without querying the configuration. The context is kept so that a
// later update or delete goes through the same one.
TzvSslCertRegistration TzvSslCertRegistration::FromRecord(const TzvHttpSslBinding& aRecord,
                                                          TzvRef<IzvHttpApiConfigContext> aContext) {
  TzvSslCertRegistration r;
  r.scrContext = std::move(aContext);
  r.scrType_ = aRecord.Kind;
  r.scrRecord = aRecord;
  return r;
}

// Builds the record that all the configuration calls carry. An exact query needs only its key
// fields, while add and update send the whole of it.
TzvHttpServiceConfig TzvSslCertRegistration::ServiceConfig() const {
  TzvHttpServiceConfig c;
  c.ConfigId = httpUtilsConfigIdOf(scrType_);
  c.Ssl = scrRecord;
  return c;
}

IzvHttpApiConfigContext& TzvSslCertRegistration::Context() {
  return httpUtilsFindContext(scrContext);
}

// Fills in the key, address and port, and lets scrLoad replace the record with the stored one. A
// binding that cannot be read raises, so a returned object never holds just the key.
TzvSslCertRegistration TzvSslCertRegistration::LoadFromForIp(const TzvString& aIp, uint16_t aPort,
                                                             TzvRef<IzvHttpApiConfigContext> aContext) {
  TzvSslCertRegistration r;
  r.scrContext = std::move(aContext);
  r.Reset(TzvSslCertRegistrationType::scrtIp);
  zvUnicodeStringToSockAddrIn(aIp, aPort, r.scrRecord.Address);
  r.scrLoad();
  return r;
}

TzvSslCertRegistration TzvSslCertRegistration::LoadFromForSni(const TzvString& aHostName, uint16_t aPort,
                                                              TzvRef<IzvHttpApiConfigContext> aContext) {
  TzvSslCertRegistration r;
  r.scrContext = std::move(aContext);
  r.Reset(TzvSslCertRegistrationType::scrtSni);
  r.SetPort(aPort);
  r.SetHostName(aHostName);
  r.scrLoad();
  return r;
}

// The port alone is the key of this kind.
TzvSslCertRegistration TzvSslCertRegistration::LoadFromForCcs(uint16_t aPort,
                                                              TzvRef<IzvHttpApiConfigContext> aContext) {
  TzvSslCertRegistration r;
  r.scrContext = std::move(aContext);
  r.Reset(TzvSslCertRegistrationType::scrtCcs);
  r.SetPort(aPort);
  r.scrLoad();
  return r;
}

TzvSslCertRegistration TzvSslCertRegistration::LoadFromForScopedCcs(const TzvString& aScope, uint16_t aPort,
                                                                    TzvRef<IzvHttpApiConfigContext> aContext) {
  TzvSslCertRegistration r;
  r.scrContext = std::move(aContext);
  r.Reset(TzvSslCertRegistrationType::scrtScopedCcs);
  r.SetPort(aPort);
  // The scope is kept in the record's HostName field, which this kind shares with scrtSni.
  r.SetHostName(aScope);
  r.scrLoad();
  return r;
}

// Prepares a binding in memory; nothing is stored until scrAdd or scrAddOrUpdate. No context is
// taken, so the first of those calls picks the default or acquires one.
TzvSslCertRegistration TzvSslCertRegistration::CreateForIp(const TzvString& aIp, uint16_t aPort,
                                                           const TzvBytes& aCertHash, uint32_t aFlags,
                                                           const TzvString& aCertStore,
                                                           const std::optional<TzvGuid>& aAppId) {
  TzvSslCertRegistration r;
  r.Reset(TzvSslCertRegistrationType::scrtIp);
  zvUnicodeStringToSockAddrIn(aIp, aPort, r.scrRecord.Address);
  r.SetCertHash(aCertHash);
  r.SetCertStoreName(aCertStore);
  r.SetDefaultFlags(aFlags);
  // Without an application id the record keeps the one a fresh TzvHttpSslBinding has.
  if (aAppId) r.SetAppId(*aAppId);
  return r;
}

TzvSslCertRegistration TzvSslCertRegistration::CreateForIp(const TzvString& aIp, uint16_t aPort,
                                                           const TzvString& aCertHashHex, uint32_t aFlags,
                                                           const TzvString& aCertStore,
                                                           const std::optional<TzvGuid>& aAppId) {
  return CreateForIp(aIp, aPort, zvHexStrToByteArray(aCertHashHex), aFlags, aCertStore, aAppId);
}

TzvSslCertRegistration TzvSslCertRegistration::CreateForSni(const TzvString& aHostName, uint16_t aPort,
                                                            const TzvBytes& aCertHash, uint32_t aFlags,
                                                            const TzvString& aCertStore,
                                                            const std::optional<TzvGuid>& aAppId) {
  TzvSslCertRegistration r;
  r.Reset(TzvSslCertRegistrationType::scrtSni);
  r.SetPort(aPort);
  r.SetHostName(aHostName);
  r.SetCertHash(aCertHash);
  r.SetCertStoreName(aCertStore);
  r.SetDefaultFlags(aFlags);
  if (aAppId) r.SetAppId(*aAppId);
  return r;
}

TzvSslCertRegistration TzvSslCertRegistration::CreateForSni(const TzvString& aHostName, uint16_t aPort,
                                                            const TzvString& aCertHashHex, uint32_t aFlags,
                                                            const TzvString& aCertStore,
                                                            const std::optional<TzvGuid>& aAppId) {
  return CreateForSni(aHostName, aPort, zvHexStrToByteArray(aCertHashHex), aFlags, aCertStore, aAppId);
}

// Takes neither hash nor store name, so both remain as Reset left them. The same holds for
// CreateForScopedCcs.
TzvSslCertRegistration TzvSslCertRegistration::CreateForCcs(uint16_t aPort, uint32_t aFlags,
                                                            const std::optional<TzvGuid>& aAppId) {
  TzvSslCertRegistration r;
  r.Reset(TzvSslCertRegistrationType::scrtCcs);
  r.SetPort(aPort);
  r.SetDefaultFlags(aFlags);
  if (aAppId) r.SetAppId(*aAppId);
  return r;
}

TzvSslCertRegistration TzvSslCertRegistration::CreateForScopedCcs(const TzvString& aScope, uint16_t aPort,
                                                                  uint32_t aFlags,
                                                                  const std::optional<TzvGuid>& aAppId) {
  TzvSslCertRegistration r;
  r.Reset(TzvSslCertRegistrationType::scrtScopedCcs);
  r.SetPort(aPort);
  r.SetHostName(aScope);
  r.SetDefaultFlags(aFlags);
  if (aAppId) r.SetAppId(*aAppId);
  return r;
}

// Errors of the query count as "does not exist" and are not raised, but failing to get a context
// does raise.
bool TzvSslCertRegistration::scrExists() {
  if (scrType_ == TzvSslCertRegistrationType::scrtNone) return false;
  // Called for its effect, not its result: it loads the library and holds the initialisation. It
  // must stay ahead of httpUtilsEntry, which would find an empty table in a fresh process.
  Context();
  TzvHttpServiceConfig out;
  const auto query = httpUtilsEntry<TzvHttpConfigQueryProc>("HttpQueryServiceConfiguration");
  const uint32_t r = query(zvcHttpQueryExact, ServiceConfig(), 0, out);
  // 122 also counts as found, since it reports a record too large for the buffer. The kind
  // comparison then makes sure that the output was really filled with a binding of this kind.
  return (r == zvhecSuccess || r == zvhecInsufficientBuffer) && out.Ssl.Kind == scrType_;
}

void TzvSslCertRegistration::scrLoad() {
  // Loading has to deliver a record, so scrtNone raises error 2 here, whereas add, update and
  // delete silently do nothing for it.
  if (scrType_ == TzvSslCertRegistrationType::scrtNone) zvHttpCheck(zvhecFileNotFound);
  Context();
  TzvHttpServiceConfig out;
  const auto query = httpUtilsEntry<TzvHttpConfigQueryProc>("HttpQueryServiceConfiguration");
  zvHttpCheck(query(zvcHttpQueryExact, ServiceConfig(), 0, out));
  // Reached only on success, so a failed load keeps the previous record. scrType_ is not taken
  // from the answer; an exact query is expected to return the kind it was asked for.
  scrRecord = out.Ssl;
}

// Sends the whole record, not just the changed fields, so an object built with only its key should
// be loaded first, or the stored values are replaced by its defaults.
void TzvSslCertRegistration::scrUpdate() {
  if (scrType_ == TzvSslCertRegistrationType::scrtNone) return;
  Context();
  zvHttpCheck(httpUtilsEntry<TzvHttpConfigChangeProc>("HttpUpdateServiceConfiguration")(ServiceConfig()));
}

void TzvSslCertRegistration::scrDelete() {
  if (scrType_ == TzvSslCertRegistrationType::scrtNone) return;
  Context();
  zvHttpCheck(httpUtilsEntry<TzvHttpConfigChangeProc>("HttpDeleteServiceConfiguration")(ServiceConfig()));
}

void TzvSslCertRegistration::scrAdd() {
  if (scrType_ == TzvSslCertRegistrationType::scrtNone) return;
  Context();
  zvHttpCheck(httpUtilsEntry<TzvHttpConfigChangeProc>("HttpSetServiceConfiguration")(ServiceConfig()));
}

// For scrtNone, scrExists gives false and scrAdd returns at once, so nothing is written.
void TzvSslCertRegistration::scrAddOrUpdate() {
  if (scrExists())
    scrUpdate();
  else
    scrAdd();
}

// Changes the record in memory and tells whether it changed, so a caller knows if scrUpdate is
// worth calling. With flags 1, adding 3 gives 3 and true; adding 3 again gives false.
bool TzvSslCertRegistration::scrAddFlags(uint32_t aFlags) {
  if (scrType_ == TzvSslCertRegistrationType::scrtNone || (scrRecord.DefaultFlags & aFlags) == aFlags) return false;
  scrRecord.DefaultFlags |= aFlags;
  return true;
}

// One common bit is enough for a change: removing 6 from 3 leaves 1 and returns true, although bit
// 4 was not set.
bool TzvSslCertRegistration::scrRemoveFlags(uint32_t aFlags) {
  if (scrType_ == TzvSslCertRegistrationType::scrtNone || (scrRecord.DefaultFlags & aFlags) == 0) return false;
  scrRecord.DefaultFlags &= ~aFlags;
  return true;
}

// An empty mask counts as fully present: aFlags 0 gives true for each type but scrtNone, while
// scrHasAnyFlags gives false for it.
bool TzvSslCertRegistration::scrHasAllFlags(uint32_t aFlags) const {
  return scrType_ != TzvSslCertRegistrationType::scrtNone && (scrRecord.DefaultFlags & aFlags) == aFlags;
}

bool TzvSslCertRegistration::scrHasAnyFlags(uint32_t aFlags) const {
  return scrType_ != TzvSslCertRegistrationType::scrtNone && (scrRecord.DefaultFlags & aFlags) != 0;
}

uint16_t TzvSslCertRegistration::GetPort() const noexcept {
  return scrType_ == TzvSslCertRegistrationType::scrtNone ? 0 : zvSockAddrPort(scrRecord.Address);
}

void TzvSslCertRegistration::SetPort(uint16_t aPort) {
  if (scrType_ == TzvSslCertRegistrationType::scrtNone) return;
  // The address is rebuilt as a whole, so the IP is read back first to survive the change of port.
  scrRecord.Address = zvMakeSockAddrIn(zvSockAddrIp(scrRecord.Address), aPort);
}

TzvString TzvSslCertRegistration::GetIp() const {
  const std::array<uint8_t, 4> ip = zvSockAddrIp(scrRecord.Address);
  return zvIntToDecStr(ip[0]) + u"." + zvIntToDecStr(ip[1]) + u"." + zvIntToDecStr(ip[2]) + u"." +
         zvIntToDecStr(ip[3]);
}

// Gives the part of the key besides the port, whichever field holds it; for scrtCcs and scrtNone
// there is none and the text is empty.
TzvString TzvSslCertRegistration::GetHostName() const {
  switch (scrType_) {
  case TzvSslCertRegistrationType::scrtIp: return GetIp();
  case TzvSslCertRegistrationType::scrtSni:
  case TzvSslCertRegistrationType::scrtScopedCcs: return scrRecord.HostName;
  default: return {};
  }
}

void TzvSslCertRegistration::SetHostName(const TzvString& aHostName) {
  switch (scrType_) {
  case TzvSslCertRegistrationType::scrtIp:
    // For an IP binding the "host name" is the address, so the text must be dotted IPv4 or 9986 is
    // raised. The current port is passed in because the whole address is replaced.
    zvUnicodeStringToSockAddrIn(aHostName, GetPort(), scrRecord.Address);
    break;
  case TzvSslCertRegistrationType::scrtSni:
  case TzvSslCertRegistrationType::scrtScopedCcs:
    if (scrRecord.HostName != aHostName) scrRecord.HostName = aHostName;
    break;
  // scrtCcs and scrtNone have no host part, so the name is ignored without an error.
  default: break;
  }
}

void TzvSslCertRegistration::SetCertHash(const TzvBytes& aHash) {
  if (scrRecord.CertHash != aHash) scrRecord.CertHash = aHash;
}

void TzvSslCertRegistration::SetCertStoreName(const TzvString& aName) {
  if (scrRecord.CertStoreName != aName) scrRecord.CertStoreName = aName;
}

void TzvSslCertRegistration::SetDefaultFlags(uint32_t aFlags) {
  scrRecord.DefaultFlags = aFlags;
}

void TzvSslCertRegistration::SetAppId(const TzvGuid& aAppId) {
  scrRecord.AppId = aAppId;
}

// ---- TzvUrlAcl ----

TzvUrlAcl TzvUrlAcl::FromRecord(const TzvHttpUrlAclEntry& aRecord, TzvRef<IzvHttpApiConfigContext> aContext) {
  TzvUrlAcl a;
  a.uaContext = std::move(aContext);
  a.uaRecord = aRecord;
  return a;
}

// Only UrlAcl and the id are filled; the Ssl part stays at its defaults, and the built-in provider
// does not read it for this id.
TzvHttpServiceConfig TzvUrlAcl::ServiceConfig() const {
  TzvHttpServiceConfig c;
  c.ConfigId = zvcHttpConfigUrlAclInfo;
  c.UrlAcl = uaRecord;
  return c;
}

IzvHttpApiConfigContext& TzvUrlAcl::Context() {
  return httpUtilsFindContext(uaContext);
}

// The prefix is the key of the exact query, and the descriptor arrives with the stored record. A
// failing query raises instead of returning an object without a descriptor.
TzvUrlAcl TzvUrlAcl::Load(const TzvString& aUrlPrefix, TzvRef<IzvHttpApiConfigContext> aContext) {
  TzvUrlAcl a;
  a.uaContext = std::move(aContext);
  a.uaRecord.UrlPrefix = aUrlPrefix;
  a.uaLoad();
  return a;
}

TzvUrlAcl TzvUrlAcl::Create(const TzvString& aUrlPrefix, const TzvSddlString& aSecurityDescriptor) {
  TzvUrlAcl a;
  a.uaRecord.UrlPrefix = aUrlPrefix;
  a.uaRecord.SecurityDescriptor = aSecurityDescriptor;
  return a;
}

TzvUrlAcl TzvUrlAcl::Create(const TzvString& aUrlPrefix, TzvSidTypes aSidTypes) {
  return Create(aUrlPrefix, uaDefaultSddlForSidTypes(aSidTypes));
}

// Builds a descriptor with only its access list filled: access-allowed entries (A) granting
// generic execute (GX) to the given sid types, with no list flags and the other parts absent.
TzvSddlString TzvUrlAcl::uaDefaultSddlForSidTypes(TzvSidTypes aSidTypes) {
  return zvSddl(std::nullopt, std::nullopt,
                zvAcl(TzvAclFlags{}, zvAces(TzvAceType::A, TzvAceRights{TzvAceRight::GX}, aSidTypes)), std::nullopt);
}

// As in scrExists, a failing query reads as absent. No kind needs comparing, since reservations
// have just one configuration id.
bool TzvUrlAcl::uaExists() {
  Context();
  TzvHttpServiceConfig out;
  const uint32_t r =
      httpUtilsEntry<TzvHttpConfigQueryProc>("HttpQueryServiceConfiguration")(zvcHttpQueryExact, ServiceConfig(), 0, out);
  return r == zvhecSuccess || r == zvhecInsufficientBuffer;
}

void TzvUrlAcl::uaLoad() {
  Context();
  TzvHttpServiceConfig out;
  zvHttpCheck(
      httpUtilsEntry<TzvHttpConfigQueryProc>("HttpQueryServiceConfiguration")(zvcHttpQueryExact, ServiceConfig(), 0, out));
  uaRecord = out.UrlAcl;
}

// Replaces by deleting and adding, because the built-in provider has no update for reservations. A
// missing reservation makes uaDelete raise; uaAddOrUpdate is the call that accepts either case. If
// uaAdd raises, the stored reservation is already gone, but this object still holds its values.
void TzvUrlAcl::uaUpdate() {
  uaDelete();
  uaAdd();
}

void TzvUrlAcl::uaDelete() {
  Context();
  zvHttpCheck(httpUtilsEntry<TzvHttpConfigChangeProc>("HttpDeleteServiceConfiguration")(ServiceConfig()));
}

void TzvUrlAcl::uaAdd() {
  Context();
  zvHttpCheck(httpUtilsEntry<TzvHttpConfigChangeProc>("HttpSetServiceConfiguration")(ServiceConfig()));
}

void TzvUrlAcl::uaAddOrUpdate() {
  if (uaExists()) uaDelete();
  uaAdd();
}

// Affects the object only; uaUpdate or uaAddOrUpdate carries it to the configuration.
void TzvUrlAcl::uaSetSecurityDescriptorToSidTypes(TzvSidTypes aSidTypes) {
  uaRecord.SecurityDescriptor = uaDefaultSddlForSidTypes(aSidTypes);
}

// ---- Listings ----

std::vector<TzvSslCertRegistration> zvLoadSslCertRegistrations(uint16_t aPort, TzvSslCertRegistrationTypes aTypes,
                                                               TzvRef<IzvHttpApiConfigContext> aContext) {
  // Resolves the context once, in the local parameter, so that all the registrations returned
  // share it and do not acquire one each later.
  httpUtilsFindContext(aContext);
  const auto query = httpUtilsEntry<TzvHttpConfigQueryProc>("HttpQueryServiceConfiguration");
  std::vector<TzvSslCertRegistration> result;
  result.reserve(16);
  // The result is grouped by kind in this order, whatever aTypes contains.
  for (TzvSslCertRegistrationType kind :
       {TzvSslCertRegistrationType::scrtIp, TzvSslCertRegistrationType::scrtSni, TzvSslCertRegistrationType::scrtCcs,
        TzvSslCertRegistrationType::scrtScopedCcs}) {
    if (!aTypes.Contains(kind)) continue;
    TzvHttpServiceConfig key;
    key.ConfigId = httpUtilsConfigIdOf(kind);
    key.Ssl.Kind = kind;
    // The token is a position within one kind and starts again at 0 for the next. Do not delete
    // records inside this loop: removing the one at position 0 moves the others down, and token 1
    // would skip one.
    for (uint32_t token = 0;; ++token) {
      TzvHttpServiceConfig out;
      const uint32_t r = query(zvcHttpQueryNext, key, token, out);
      if (r == zvhecNoMoreItems) break;
      // A system that does not know the kind lists none of it.
      if (r == zvhecInvalidParameter && kind != TzvSslCertRegistrationType::scrtIp) break;
      // An IP query answered with 87 ends up here and raises, since only the other kinds may be
      // unknown to a system.
      zvHttpCheck(r);
      TzvSslCertRegistration reg = TzvSslCertRegistration::FromRecord(out.Ssl, aContext);
      // Port 0 means no filter. With 443, a binding on 8443 is read but not returned.
      if (aPort == 0 || reg.GetPort() == aPort) {
        // Capacity grows by 16 records at a time: the seventeenth raises it from 16 to at least
        // 32.
        if (result.size() == result.capacity()) result.reserve(result.size() + 16);
        result.push_back(std::move(reg));
      }
    }
  }
  return result;
}

std::vector<TzvUrlAcl> zvLoadUrlAcls(TzvRef<IzvHttpApiConfigContext> aContext) {
  httpUtilsFindContext(aContext);
  const auto query = httpUtilsEntry<TzvHttpConfigQueryProc>("HttpQueryServiceConfiguration");
  std::vector<TzvUrlAcl> result;
  TzvHttpServiceConfig key;
  key.ConfigId = zvcHttpConfigUrlAclInfo;
  // Walks the reservations by position until 259 arrives. Any other error raises and the partial
  // list is lost.
  for (uint32_t token = 0;; ++token) {
    TzvHttpServiceConfig out;
    const uint32_t r = query(zvcHttpQueryNext, key, token, out);
    if (r == zvhecNoMoreItems) break;
    zvHttpCheck(r);
    result.push_back(TzvUrlAcl::FromRecord(out.UrlAcl, aContext));
  }
  return result;
}

// ---- Certificates of the server's handshakes ----

bool zvHttpResolveBindingCertificate(const std::string& aSniHost, const std::string& aLocalAddress, uint16_t aPort,
                                     std::string& aCertPem, std::string& aKeyPem) {
  try {
    // chosen below points into this vector, so it must stay alive and unchanged until the
    // certificate has been found.
    const std::vector<TzvHttpSslBinding> bindings = zvHttpStoreLoadBindings();
    const TzvString host = zvUtf8ToString(aSniHost);
    TzvSockAddrIn local{};
    zvUnicodeStringToSockAddrIn(zvUtf8ToString(aLocalAddress), aPort, local);
    const TzvSockAddrIn any = zvMakeSockAddrIn({0, 0, 0, 0}, aPort);
    const TzvHttpSslBinding* chosen = nullptr;
    // A binding for the requested host name takes precedence over those by address. Only port and
    // name are compared, and an empty host skips this step. The loop does not stop at a match, so
    // the last one counts.
    for (const TzvHttpSslBinding& b : bindings)
      if (!host.empty() && b.Kind == TzvSslCertRegistrationType::scrtSni && zvSockAddrPort(b.Address) == aPort &&
          zvSameTextAscii(b.HostName, host))
        chosen = &b;
    for (const TzvSockAddrIn& key : {local, any})
      for (const TzvHttpSslBinding& b : bindings)
        if (chosen == nullptr && b.Kind == TzvSslCertRegistrationType::scrtIp && b.Address == key) chosen = &b;
    // Bindings of the two Ccs kinds are not considered, so a port that has only those gives no
    // certificate.
    if (chosen == nullptr) return false;
    // A binding without a store name refers to "MY", the usual name of the personal certificate
    // store.
    TzvRef<IzvCertStore> store =
        zvCertOpenStoreLocalMachine(chosen->CertStoreName.empty() ? TzvString(u"MY") : chosen->CertStoreName);
    TzvRef<IzvCertContext> cert = store->FindByHash(chosen->CertHash);
    if (!cert) return false;
    // The key is read first because a certificate without its private key cannot serve a
    // handshake. aCertPem is written only after the key was found, and callers should use both
    // outputs only when the result is true.
    aKeyPem = zvCertReadPrivateKey(cert);
    if (aKeyPem.empty()) return false;
    aCertPem = zvCertToPem(cert->GetContext());
    return true;
  } catch (const Exception&) {
    // A damaged configuration or store gives no certificate: the handshake fails.
    return false;
  }
}

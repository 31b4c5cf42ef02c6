/*
 * Makes a self-signed server certificate with OpenSSL and sets up a port to use it.
 * zvCreateSelfSignedCert builds key and certificate in memory and hands the key out as PEM text;
 * zvCreateLocalhostCertificates puts the result into the certificate stores and then writes two
 * bindings and a URL reservation that refer to it. Existing bindings are checked before a
 * certificate is made, so a refusal leaves stores and bindings as they were. OpenSSL objects that
 * live across several steps sit in unique_ptr wrappers, because each failed step raises through
 * zvsscFail.
 */
#include "zvsrSelfSignedCert.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>

#include "zvthHttpApi.h"
#include "zvthHttpApiUtils.h"
#include "zvthHttpConfigStore.h"
#include "zvthSddl.h"

namespace {

// Makes an OpenSSL free function part of the deleter's type, so it need not be passed to each
// pointer. The function must return void, which BIO_free_all does and BIO_free does not.
template <class T, void (*Free)(T*)> struct TzvsscFree {
  void operator()(T* p) const { Free(p); }
};
using TzvsscKey = std::unique_ptr<EVP_PKEY, TzvsscFree<EVP_PKEY, EVP_PKEY_free>>;
using TzvsscX509 = std::unique_ptr<X509, TzvsscFree<X509, X509_free>>;
using TzvsscBio = std::unique_ptr<BIO, TzvsscFree<BIO, BIO_free_all>>;

// Reports the oldest queued OpenSSL error and then empties the thread's queue, so a later failure
// does not show a stale one. With an empty queue the text is the step name alone.
[[noreturn]] void zvsscFail(const char* aStep) {
  const unsigned long e = ERR_get_error();
  char text[256] = {};
  if (e != 0) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  throw Exception(zvUtf8ToString(std::string(aStep) + (e != 0 ? std::string(": ") + text : std::string())));
}

void zvsscAddExtension(X509* aCert, int aNid, const std::string& aValue) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate because it signs itself. The "hash" key identifier
  // is computed from the subject's public key, so the key must be set before extensions are added.
  X509V3_set_ctx(&ctx, aCert, aCert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, aNid, aValue.c_str());
  if (ext == nullptr) zvsscFail("X509V3_EXT_conf_nid");
  const int added = X509_add_ext(aCert, ext, -1);
  // X509_add_ext stores a copy, so the extension is freed whether or not adding it worked.
  X509_EXTENSION_free(ext);
  if (added != 1) zvsscFail("X509_add_ext");
}

bool zvsscIsTestCertificate(const TzvRef<IzvCertContext>& aCert) {
  const TzvString name = aCert->GetFriendlyName();
  const TzvString stem = zvSelfSignedCertName;
  // Only the start is compared, because each certificate carries its own GUID after the stem.
  return name.compare(0, stem.size(), stem) == 0;
}

// Whether the binding exists and names a certificate of its store that is not one of the test certificates.
bool zvsscBoundToOther(TzvSslCertRegistration aBinding, TzvString& aWhat) {
  if (!aBinding.scrExists()) return false;
  aBinding.scrLoad();
  const TzvString storeName = aBinding.GetCertStoreName().empty() ? TzvString(u"MY") : aBinding.GetCertStoreName();
  TzvRef<IzvCertContext> bound = zvCertOpenStoreLocalMachine(storeName)->FindByHash(aBinding.GetCertHash());
  // A binding whose certificate is no longer in its store counts as replaceable, like one that
  // names a test certificate.
  if (!bound || zvsscIsTestCertificate(bound)) return false;
  aWhat = bound->GetSubject();
  return true;
}

} // namespace

TzvRef<IzvCertContext> zvCreateSelfSignedCert(const TzvString& aSubject, const std::vector<TzvString>& aDnsNames,
                                              const std::vector<TzvString>& aIpAddresses, std::string& aKeyPem) {
  TzvsscKey key(EVP_EC_gen("P-256"));
  if (!key) zvsscFail("EVP_EC_gen");
  TzvsscX509 cert(X509_new());
  // X.509 versions count from zero, so 2 means version 3, which extensions require.
  if (!cert || X509_set_version(cert.get(), 2) != 1) zvsscFail("X509_new");
  // A random positive 127-bit serial number.
  unsigned char serial[16];
  zvGetRandomBytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (bn == nullptr || BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) == nullptr) {
    // BN_free accepts null, so one branch serves both failures. It has to come before zvsscFail,
    // which does not return.
    BN_free(bn);
    zvsscFail("serial number");
  }
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string subject = zvStringToUtf8(aSubject);
  // The subject entry must be in place before the name is copied to the issuer; equal names are
  // what make the certificate self-issued.
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(subject.c_str()),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1)
    zvsscFail("subject");
  std::string san = "DNS:" + subject;
  for (const TzvString& d : aDnsNames)
    if (d != aSubject) san += ",DNS:" + zvStringToUtf8(d);
  for (const TzvString& ip : aIpAddresses) {
    TzvSockAddrIn parsed{};
    zvUnicodeStringToSockAddrIn(ip, 0, parsed); // IPv4 only; anything else raises "Invalid IP"
    san += ",IP:" + zvStringToUtf8(ip);
  }
  zvsscAddExtension(cert.get(), NID_subject_alt_name, san);
  zvsscAddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  zvsscAddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  zvsscAddExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  zvsscAddExtension(cert.get(), NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) zvsscFail("X509_sign");

  TzvsscBio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    zvsscFail("PEM_write_bio_PrivateKey");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  aKeyPem.assign(data, static_cast<size_t>(length));
  // The BIO's own text of the key is overwritten; the copy in aKeyPem is the caller's to wipe.
  OPENSSL_cleanse(data, static_cast<size_t>(length));
  return zvWrapCertContext(cert.release());
}

namespace {

// Makes a missing folder of the home folder's configuration, owner-only.
void zvsscEnsureFolder(const std::string& aFolder) {
  std::error_code ec;
  // A folder that already exists keeps the permissions it has.
  if (std::filesystem::is_directory(aFolder, ec)) return;
  std::filesystem::create_directories(aFolder, ec);
  if (ec) throw Exception(zvUtf8ToString("cannot create " + aFolder + ": " + ec.message()));
  std::filesystem::permissions(aFolder, std::filesystem::perms::owner_all, ec);
}

} // namespace

void zvCreateLocalhostCertificates(uint16_t aPort, bool aReplaceOtherBindings) {
  zvsscEnsureFolder(zvCertRoot());
  zvsscEnsureFolder(zvHttpConfigFolder());
  // A configuration context for this command unless the process holds one.
  TzvRef<IzvHttpApiConfigContext> context = zvDefaultHttpConfigContext;
  if (!context) context = zvHttpAcquireConfigContext();
  if (!context) zvHttpCheck(zvhecDllInitFailed);
  // Both lambdas are used twice: with an empty hash to look up what is bound now, and later with
  // the new hash as the entries to write.
  auto sni = [&](const TzvBytes& aHash) {
    TzvSslCertRegistration r = TzvSslCertRegistration::CreateForSni(u"localhost", aPort, aHash, 1024, u"MY");
    r.scrContext = context;
    return r;
  };
  auto ip = [&](const TzvBytes& aHash) {
    TzvSslCertRegistration r = TzvSslCertRegistration::CreateForIp(u"127.0.0.1", aPort, aHash, 1024, u"MY");
    r.scrContext = context;
    return r;
  };
  TzvString other;
  // The address binding is looked at only when the host name binding raises no objection, so the
  // message names the first conflict found.
  if (!aReplaceOtherBindings && (zvsscBoundToOther(sni({}), other) || zvsscBoundToOther(ip({}), other)))
    throw Exception(u"port " + zvIntToDecStr(aPort) + u" is bound to another certificate (" + other +
                    u"); add /REPLACEBINDINGS to replace its binding");

  std::string keyPem;
  // Declared after keyPem and therefore destroyed before it, on return as on a raise, while the
  // key text is still there to overwrite.
  struct TWipe {
    std::string& Text;
    ~TWipe() { OPENSSL_cleanse(Text.data(), Text.size()); }
  } wipe{keyPem};
  TzvRef<IzvCertContext> created = zvCreateSelfSignedCert(u"localhost", {}, {u"127.0.0.1"}, keyPem);
  TzvRef<IzvCertStore> my = zvCertOpenStoreLocalMachine(u"MY");
  TzvRef<IzvCertContext> cert = my->AddCertificate(created);
  // Key and friendly name go to the context that AddCertificate answered, not to the loose one.
  zvCertStorePrivateKey(my, cert, keyPem);
  zvCertSetFriendlyName(cert, TzvString(zvSelfSignedCertName) + u" " + zvGuidToString(zvCreateGuid()));
  zvCertOpenStoreLocalMachine(u"ROOT")->AddCertificate(cert);

  const TzvBytes hash = cert->GetHash();
  // The bindings refer to the certificate by its hash in "MY", so they are written after it is
  // stored there with its key.
  sni(hash).scrAddOrUpdate();
  ip(hash).scrAddOrUpdate();
  TzvUrlAcl acl = TzvUrlAcl::Create(u"https://+:" + zvIntToDecStr(aPort) + u"/zorvane/",
                                    TzvSidTypes{TzvSidType::stLocalSystem, TzvSidType::stNetworkService,
                                                TzvSidType::stCurrentUser});
  acl.uaContext = context;
  acl.uaAddOrUpdate();
}

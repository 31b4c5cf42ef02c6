/*
 * Builds X.509 certificates in memory with OpenSSL, either self-signed or signed by a given
 * issuer. zvplMakeTestCert fills in the key, names and extensions and signs last; the object it
 * returns owns the certificate and key and can give both as PEM text. The issuer is only read, so
 * one CA can sign many certificates.
 */
#include "zvplTestCertificates.h"

#include <arpa/inet.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace {

EVP_PKEY* testCertNewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("EC key generation failed");
  return key;
}

void testCertAddExt(X509* aCert, X509* aIssuer, int aNid, const std::string& aValue) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The two certificates are the source for values such as "hash" and "keyid:always", so the
  // subject's public key must be set before.
  X509V3_set_ctx(&ctx, aIssuer, aCert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, aNid, aValue.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + aValue);
  X509_add_ext(aCert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string testCertBioText(BIO* aBio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(aBio, &data);
  // Copied before the BIO is freed, because data points into its memory.
  std::string s(data, static_cast<size_t>(n));
  BIO_free(aBio);
  return s;
}

} // namespace

// Takes over the caller's references to both; they are not counted up here.
TzvplTestCert::TzvplTestCert(X509* aCert, EVP_PKEY* aKey) : fCert(aCert), fKey(aKey) {}

TzvplTestCert::~TzvplTestCert() {
  X509_free(fCert);
  EVP_PKEY_free(fKey);
}

X509* TzvplTestCert::CertRef() const {
  X509_up_ref(fCert);
  return fCert;
}

std::string TzvplTestCert::CertPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, fCert);
  return testCertBioText(bio);
}

std::string TzvplTestCert::KeyPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, fKey, nullptr, nullptr, 0, nullptr, nullptr);
  return testCertBioText(bio);
}

std::unique_ptr<TzvplTestCert> zvplMakeTestCert(const TzvplTestCertOptions& aOptions, const TzvplTestCert* aIssuer) {
  EVP_PKEY* key = testCertNewKey();
  X509* cert = X509_new();
  // The field counts from zero: 2 means version 3, which extensions need.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER serial at 16 bytes at most; 0xF3 becomes 0x73 and needs no
  // leading zero byte.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), aOptions.NotBeforeOffset);
  X509_gmtime_adj(X509_getm_notAfter(cert), aOptions.NotAfterOffset);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  if (!aOptions.Organization.empty())
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(aOptions.Organization.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(aOptions.CommonName.c_str()), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject must be complete before the name
  // is copied.
  X509* issuerCert = aIssuer != nullptr ? aIssuer->Cert() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  testCertAddExt(cert, issuerCert, NID_subject_key_identifier, "hash");
  if (aIssuer != nullptr) testCertAddExt(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
  if (aOptions.IsCa) {
    testCertAddExt(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    testCertAddExt(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    testCertAddExt(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    testCertAddExt(cert, issuerCert, NID_key_usage, "critical,digitalSignature,keyAgreement");
    testCertAddExt(cert, issuerCert, NID_ext_key_usage, aOptions.ServerAuth ? "serverAuth" : "clientAuth");
  }
  std::string san;
  // The shared san.empty() test puts a comma between entries across both loops: names a and b and
  // an address x give DNS:a,DNS:b,IP:x.
  for (const std::string& d : aOptions.DnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const std::string& ip : aOptions.IpAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) testCertAddExt(cert, issuerCert, NID_subject_alt_name, san);
  // Signing comes last because the signature covers the fields and extensions set above.
  if (X509_sign(cert, aIssuer != nullptr ? aIssuer->Key() : key, EVP_sha256()) == 0) {
    X509_free(cert);
    EVP_PKEY_free(key);
    throw std::runtime_error("signing failed");
  }
  return std::make_unique<TzvplTestCert>(cert, key);
}

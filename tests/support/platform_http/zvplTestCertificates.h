// Certificates made at test time: a CA and server or client certificates it signs, with the names, addresses,
// validity and usages a test asks for. Keys are EC P-256; nothing is stored in the repository.
#pragma once

#include <memory>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

struct TzvplTestCertOptions {
  std::string CommonName = "localhost";
  std::string Organization;
  std::vector<std::string> DnsNames;
  // IPv4 or IPv6 texts.
  std::vector<std::string> IpAddresses;
  // Validity relative to now, in seconds.
  long NotBeforeOffset = -3600;
  long NotAfterOffset = 30L * 86400;
  bool IsCa = false;
  // The extended key usage: server authentication (true) or client authentication only (false).
  bool ServerAuth = true;
};

class TzvplTestCert {
public:
  TzvplTestCert(X509* aCert, EVP_PKEY* aKey);
  ~TzvplTestCert();
  TzvplTestCert(const TzvplTestCert&) = delete;
  TzvplTestCert& operator=(const TzvplTestCert&) = delete;

  X509* Cert() const noexcept { return fCert; }
  EVP_PKEY* Key() const noexcept { return fKey; }
  // A new reference to the certificate (the caller owns it).
  X509* CertRef() const;
  std::string CertPem() const;
  std::string KeyPem() const;

private:
  X509* fCert;
  EVP_PKEY* fKey;
};

// A certificate signed by aIssuer, or self-signed when aIssuer is nullptr.
std::unique_ptr<TzvplTestCert> zvplMakeTestCert(const TzvplTestCertOptions& aOptions,
                                                const TzvplTestCert* aIssuer = nullptr);

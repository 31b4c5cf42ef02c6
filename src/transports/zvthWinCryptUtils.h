// Certificate stores, certificates and chains over OpenSSL. A store is the folder "<certificate root>/<name>/"
// ("MY", "ROOT", "REQUEST"); the root is "<home>/certs/" unless an absolute folder is configured. A certificate is
// "<THUMBPRINT>.pem" (upper-case SHA-1 hex of its DER form), its friendly name "<THUMBPRINT>.name" (UTF-8) and its
// private key "<THUMBPRINT>.key" (mode 0600, never logged), which follows the certificate into every store but
// "ROOT". Chains verify against the certificates of "ROOT" and the system's CA bundle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zvllSysUtils.h"
#include "zvllTypes.h"
#include "zvthCryptUIApi.h"

typedef struct x509_st X509;
typedef struct stack_st_X509 zv_stack_st_X509_fwd;

class IzvCertContext;
class IzvCertChainContext;

// The certificate root (absolute, with a trailing "/"); empty sets "<home>/certs/".
void zvCertSetRoot(const std::string& aFolder);
std::string zvCertRoot();

class IzvCertStore : public virtual IzvInterface {
public:
  virtual bool GetReadOnly() = 0;
  // The store's folder.
  virtual const std::string& GetHandle() = 0;
  // Adds a copy of the certificate (an existing one with the same thumbprint is replaced), with its friendly name
  // and, outside "ROOT", its private key; answers the added copy.
  virtual TzvRef<IzvCertContext> AddCertificate(const TzvRef<IzvCertContext>& aCertificate) = 0;
  // The first certificate (in thumbprint order) whose friendly name equals aName, case ignored.
  virtual TzvRef<IzvCertContext> FindByFriendlyName(const TzvString& aName) = 0;
  // The certificate with that SHA-1 hash; none for an empty hash (the store is not read) or no match.
  virtual TzvRef<IzvCertContext> FindByHash(const TzvBytes& aHash) = 0;
  // The selection dialog: answers none (cancelled).
  virtual TzvRef<IzvCertContext> SelectDialog(void* aParentWindow, const TzvString& aTitle,
                                              const TzvString& aDisplayString, TzvCertSelectColumns aDontUse) = 0;
};

class IzvCertContext : public virtual IzvInterface {
public:
  // The certificate; nullptr when the wrapper holds none.
  virtual X509* GetContext() = 0;
  // The SHA-1 thumbprint, 20 bytes.
  virtual TzvBytes GetHash() = 0;
  virtual TzvRef<IzvCertChainContext> GetChain() = 0;
  // "" when the certificate has none.
  virtual TzvString GetFriendlyName() = 0;
  // Names in simple form: the attribute values in encoded order, joined by ", ".
  virtual TzvString GetIssuer() = 0;
  virtual TzvString GetSubject() = 0;
  // The subject-alternative-name entries in extension order: DNS names, and the IPv4 addresses as 32-bit values of
  // the four stored bytes (0 keeps the place of an entry of another length).
  virtual std::vector<TzvString> GetDnsNames() = 0;
  virtual std::vector<uint32_t> GetIpAddresses() = 0;
  // Validity as UTC date-times; 0 when absent.
  virtual TDateTime GetNotBefore() = 0;
  virtual TDateTime GetNotAfter() = 0;
  // End of validity minus the current UTC time, in days with fractions; 0 when absent or passed.
  virtual double GetDaysRemaining() = 0;
  // Removes the certificate, its name and key from its store; the wrapper holds no certificate afterwards.
  virtual void DeleteFromStore() = 0;
  // The dialogs answer False (cancelled).
  virtual bool ViewDialog(void* aParentWindow, const TzvString& aTitle) = 0;
  virtual bool ImportDialog(const TzvRef<IzvCertStore>& aDestination, const TzvString& aTitle, void* aParentWindow) = 0;
  // Whether the certificate names the host (a "*" label stands for one or more labels).
  virtual bool MatchesHostName(const TzvString& aHostName) = 0;
  // The store folder the certificate was read from or added to; empty for a loose certificate.
  virtual const std::string& GetStoreFolder() = 0;
};

class IzvCertChainContext : public virtual IzvInterface {
public:
  // The chain, the certificate first; nullptr when empty.
  virtual zv_stack_st_X509_fwd* GetContext() = 0;
  virtual int GetLength() = 0;
  virtual TzvRef<IzvCertContext> GetCertificate(int aIndex) = 0;
  // The verification result (OpenSSL's X509_V_* code; 0 for a trusted chain).
  virtual int GetTrustErrorStatus() = 0;
};

class TzvCertStore : public TzvInterfacedObject, public IzvCertStore {
public:
  TzvCertStore(std::string aFolder, std::string aName, bool aReadOnly);

  bool GetReadOnly() override { return csReadOnly; }
  const std::string& GetHandle() override { return csStore; }
  TzvRef<IzvCertContext> AddCertificate(const TzvRef<IzvCertContext>& aCertificate) override;
  TzvRef<IzvCertContext> FindByFriendlyName(const TzvString& aName) override;
  TzvRef<IzvCertContext> FindByHash(const TzvBytes& aHash) override;
  TzvRef<IzvCertContext> SelectDialog(void* aParentWindow, const TzvString& aTitle, const TzvString& aDisplayString,
                                      TzvCertSelectColumns aDontUse) override;

private:
  std::string csStore;
  std::string csName;
  bool csReadOnly;
};

class TzvCertContext : public TzvInterfacedObject, public IzvCertContext {
public:
  // Takes ownership of aCertificate.
  TzvCertContext(X509* aCertificate, std::string aStoreFolder);
  ~TzvCertContext() override;

  X509* GetContext() override { return ccContext; }
  TzvBytes GetHash() override;
  TzvRef<IzvCertChainContext> GetChain() override;
  TzvString GetFriendlyName() override;
  TzvString GetIssuer() override;
  TzvString GetSubject() override;
  std::vector<TzvString> GetDnsNames() override;
  std::vector<uint32_t> GetIpAddresses() override;
  TDateTime GetNotBefore() override;
  TDateTime GetNotAfter() override;
  double GetDaysRemaining() override;
  void DeleteFromStore() override;
  bool ViewDialog(void* aParentWindow, const TzvString& aTitle) override;
  bool ImportDialog(const TzvRef<IzvCertStore>& aDestination, const TzvString& aTitle, void* aParentWindow) override;
  bool MatchesHostName(const TzvString& aHostName) override;
  const std::string& GetStoreFolder() override { return ccStoreFolder; }

private:
  X509* ccContext;
  std::string ccStoreFolder;
};

class TzvCertChainContext : public TzvInterfacedObject, public IzvCertChainContext {
public:
  // Takes ownership of the chain.
  TzvCertChainContext(zv_stack_st_X509_fwd* aChain, int aErrorStatus);
  ~TzvCertChainContext() override;

  zv_stack_st_X509_fwd* GetContext() override { return cccContext; }
  int GetLength() override;
  TzvRef<IzvCertContext> GetCertificate(int aIndex) override;
  int GetTrustErrorStatus() override { return cccErrorStatus; }

private:
  zv_stack_st_X509_fwd* cccContext;
  int cccErrorStatus;
};

// Wraps a certificate, taking ownership of it (nullptr gives none).
TzvRef<IzvCertContext> zvWrapCertContext(X509* aCertificate, const std::string& aStoreFolder = {});

// Opens the store of that name under the certificate root, creating its folder when the root is writable. A folder
// the process cannot write (or one without any write permission bit) opens read-only. A missing root, or a missing
// store that cannot be created, raises the operating-system error with the action "CertOpenStore".
TzvRef<IzvCertStore> zvCertOpenStoreLocalMachine(const TzvString& aStoreName);

// The upper-case hex SHA-1 thumbprint of a certificate.
std::string zvCertThumbprint(X509* aCertificate);
// Writes a private key (PEM) beside a certificate of a store, mode 0600.
void zvCertStorePrivateKey(const TzvRef<IzvCertStore>& aStore, const TzvRef<IzvCertContext>& aCertificate,
                           const std::string& aKeyPem);
// The PEM text of a certificate's private key in its store; empty when it has none.
std::string zvCertReadPrivateKey(const TzvRef<IzvCertContext>& aCertificate);
// Sets the friendly name of a certificate in its store.
void zvCertSetFriendlyName(const TzvRef<IzvCertContext>& aCertificate, const TzvString& aName);
// The PEM text of a certificate.
std::string zvCertToPem(X509* aCertificate);

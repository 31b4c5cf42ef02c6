/*
 * Keeps X.509 certificates, friendly names and private keys as files in store folders and wraps
 * them in reference-counted objects. Opening a store validates its name and fixes its folder and
 * read-only flag; the store then finds or adds certificates, which it returns as contexts that
 * remember that folder. A context derives its file paths from the folder plus the thumbprint it
 * recomputes, so friendly name, key lookup and deletion depend on both. The configured root,
 * guarded by a mutex, is the only mutable global state. Failed file operations report through
 * errno, so its value has to survive cleanup until the error is raised.
 */
#include "zvthWinCryptUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "zvllHomeFolder.h"
#include "zvllOSError.h"
#include "zvllUtils.h"

namespace {

// Guards gCertRootFolder, which zvCertSetRoot writes and zvCertRoot reads.
std::mutex gCertRootLock;
std::string gCertRootFolder;

// Adds no separator: aFolder has to end in "/", as zvCertRoot and zvCertOpenStoreLocalMachine make
// it do.
std::string certJoin(const std::string& aFolder, const std::string& aName) {
  return aFolder + aName;
}

// The whole file, or false when it cannot be read.
bool certReadFile(const std::string& aPath, std::string& aText) {
  // A failed open leaves aText as it was; a failure after this point leaves the part read so far
  // in it.
  const int fd = ::open(aPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  aText.clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close may overwrite errno, so the read's value is kept across it. A result of 0 is the end
      // of the file and counts as success, also for an empty file.
      const int err = errno;
      ::close(fd);
      errno = err;
      return n == 0;
    }
    aText.append(buf, static_cast<size_t>(n));
    // Limits a file to 1 MiB. The test follows the append, so exactly 1048576 bytes pass and one
    // more fails with EFBIG.
    if (aText.size() > (1u << 20)) {
      ::close(fd);
      errno = EFBIG;
      return false;
    }
  }
}

// Writes a file through a temporary one that is synced and renamed; false with errno set on failure.
bool certWriteFile(const std::string& aPath, const std::string& aText, mode_t aMode) {
  // The temporary file lies in the same folder because rename replaces a file only within one file
  // system. Readers see either the old content or the complete new one.
  const std::string temp = aPath + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, aMode);
  if (fd < 0) return false;
  // The mode given to open is reduced by the umask and ignored for a temporary file that already
  // exists, so it is set explicitly before any content is written. Key files rely on this for
  // their 0600.
  bool ok = ::fchmod(fd, aMode) == 0;
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from the count already written.
  while (ok && done < aText.size()) {
    const ssize_t n = ::write(fd, aText.data() + done, aText.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // The data is synced before the rename; otherwise a crash could leave the final name pointing at
  // incomplete content.
  ok = ok && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  ok = ok && ::rename(temp.c_str(), aPath.c_str()) == 0;
  if (!ok) {
    // Taken before unlink, which can change errno, and put back for the caller that raises it.
    const int err2 = errno != 0 ? errno : err;
    ::unlink(temp.c_str());
    errno = err2;
  }
  return ok;
}

// Reads the first certificate in the text and ignores what follows it. The caller owns the result;
// nullptr means that nothing could be parsed.
X509* certFromPem(const std::string& aPem) {
  BIO* bio = BIO_new_mem_buf(aPem.data(), static_cast<int>(aPem.size()));
  if (bio == nullptr) return nullptr;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

std::string certToPem(X509* aCert) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string pem;
  if (bio != nullptr && PEM_write_bio_X509(bio, aCert) == 1) {
    char* data = nullptr;
    // data points into the BIO's own memory, so the text has to be copied before BIO_free.
    const long n = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return pem;
}

// Gives nullptr both for an unreadable file and for unparsable content; the caller owns a
// certificate it gets.
X509* certLoadFile(const std::string& aPath) {
  std::string pem;
  if (!certReadFile(aPath, pem)) return nullptr;
  return certFromPem(pem);
}

// 40 upper-case hex digits plus ".pem" make 44 characters. This passes over the ".name" and ".key"
// files beside a certificate, and a ".pem.tmp" left by an interrupted write.
bool certIsThumbprintName(const std::string& aName) {
  if (aName.size() != 44 || aName.compare(40, 4, ".pem") != 0) return false;
  for (size_t i = 0; i < 40; ++i) {
    const char c = aName[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The thumbprints of a store folder, sorted.
std::vector<std::string> certThumbprintsOf(const std::string& aFolder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(aFolder.c_str());
  // A folder that cannot be opened counts as an empty store, not as an error.
  if (dir == nullptr) return names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (certIsThumbprintName(name)) names.push_back(name.substr(0, 40));
  }
  ::closedir(dir);
  // readdir has no defined order; sorting makes FindByFriendlyName pick the same certificate each
  // time when several share a name.
  std::sort(names.begin(), names.end());
  return names;
}

// Joins values without their attribute types: C=US, ST=Ohio, CN=host1 gives "US, Ohio, host1". An
// entry that cannot be converted to UTF-8 is left out.
TzvString certSimpleName(X509_NAME* aName) {
  if (aName == nullptr) return {};
  TzvString result;
  const int count = X509_NAME_entry_count(aName);
  for (int i = 0; i < count; ++i) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(aName, i));
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0) continue;
    if (!result.empty()) result += u", ";
    result += zvUtf8ToString(std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(len)));
    OPENSSL_free(utf8);
  }
  return result;
}

// Days since 1899-12-30 of a UTC time, fractions kept; 0 when absent.
TDateTime certDateTime(const ASN1_TIME* aTime) {
  if (aTime == nullptr) return 0;
  std::tm tm{};
  if (ASN1_TIME_to_tm(aTime, &tm) != 1) return 0;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  const time_t t = ::timegm(&tm);
  // 25569 is the number of days from 1899-12-30 to 1970-01-01. For 1970-01-02 12:00 the 129600
  // seconds give 1.5 days, so the result is 25570.5.
  return static_cast<double>(t) / 86400.0 + 25569.0;
}

// Uses the same day scale as certDateTime, so that GetDaysRemaining can subtract the two directly.
TDateTime certNowUtc() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9) / 86400.0 + 25569.0;
}

std::vector<TzvString> certLabelsReversed(const TzvString& aName) {
  std::vector<TzvString> labels;
  size_t start = 0;
  for (;;) {
    const size_t dot = aName.find(u'.', start);
    labels.push_back(aName.substr(start, dot == TzvString::npos ? TzvString::npos : dot - start));
    if (dot == TzvString::npos) break;
    start = dot + 1;
  }
  std::reverse(labels.begin(), labels.end());
  return labels;
}

// aHost is already reversed, aCandidate is not. "*.example.com" matches "a.b.example.com", because
// the "*" met at the third label accepts all the rest. It does not match "example.com": the two
// common labels agree, but the counts 2 and 3 differ.
bool certCandidateMatches(const std::vector<TzvString>& aHost, const TzvString& aCandidate) {
  const std::vector<TzvString> cand = certLabelsReversed(aCandidate);
  const size_t n = std::min(aHost.size(), cand.size());
  for (size_t i = 0; i < n; ++i) {
    if (cand[i] == u"*") return true;
    if (!zvSameTextAscii(cand[i], aHost[i])) return false;
  }
  return aHost.size() == cand.size();
}

bool certFolderWritable(const std::string& aFolder) {
  struct stat st {};
  if (::stat(aFolder.c_str(), &st) != 0) return false;
  // A folder without any write permission bit is read-only for everybody, the superuser included.
  if ((st.st_mode & 0222) == 0) return false;
  return ::access(aFolder.c_str(), W_OK) == 0;
}

} // namespace

void zvCertSetRoot(const std::string& aFolder) {
  std::lock_guard<std::mutex> guard(gCertRootLock);
  gCertRootFolder = aFolder;
  // Paths are built by plain concatenation, so the root must end in "/". An empty value stays
  // empty, which makes zvCertRoot fall back to the home folder.
  if (!gCertRootFolder.empty() && gCertRootFolder.back() != '/') gCertRootFolder += '/';
}

// Returns a copy, so a later zvCertSetRoot does not affect it. Stores already open keep the folder
// they were opened with. The default is worked out at each call, outside the lock.
std::string zvCertRoot() {
  {
    std::lock_guard<std::mutex> guard(gCertRootLock);
    if (!gCertRootFolder.empty()) return gCertRootFolder;
  }
  return zvStringToUtf8(zvAppHomeDirectory(u"Zorvane4\\zvServer")) + "certs/";
}

// Each byte gives two digits, high half first: 0x3F becomes "3" and "F". The 20 bytes of SHA-1
// make the 40 characters that certIsThumbprintName expects. The result is empty for nullptr or a
// failed digest.
std::string zvCertThumbprint(X509* aCertificate) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (aCertificate == nullptr || X509_digest(aCertificate, EVP_sha1(), md, &len) != 1) return {};
  static const char* const hex = "0123456789ABCDEF";
  std::string s;
  for (unsigned int i = 0; i < len; ++i) {
    s += hex[md[i] >> 4];
    s += hex[md[i] & 15];
  }
  return s;
}

// ---- TzvCertStore ----

TzvCertStore::TzvCertStore(std::string aFolder, std::string aName, bool aReadOnly)
    : csStore(std::move(aFolder)), csName(std::move(aName)), csReadOnly(aReadOnly) {}

// Writes the certificate first, then its name, then its key. An error at a later step leaves the
// files already written in place.
TzvRef<IzvCertContext> TzvCertStore::AddCertificate(const TzvRef<IzvCertContext>& aCertificate) {
  X509* cert = aCertificate ? aCertificate->GetContext() : nullptr;
  if (cert == nullptr) return {};
  if (csReadOnly) {
    errno = EACCES;
    zvRaiseLastOSError(u"CertAddCertificateContextToStore", 0);
  }
  const std::string thumb = zvCertThumbprint(cert);
  if (!certWriteFile(certJoin(csStore, thumb + ".pem"), certToPem(cert), 0644))
    zvRaiseLastOSError(u"CertAddCertificateContextToStore", 0);
  // The folder the certificate came from, empty for a loose one; name and key are looked up there
  // under the same thumbprint.
  const std::string& from = aCertificate->GetStoreFolder();
  std::string text;
  const std::string nameFile = certJoin(csStore, thumb + ".name");
  if (!from.empty() && certReadFile(certJoin(from, thumb + ".name"), text)) {
    // Without a name at the source, a name file left here by an earlier copy is removed, so the
    // new copy does not inherit it. When source and target are the same folder there is nothing to
    // remove.
    if (!certWriteFile(nameFile, text, 0644)) zvRaiseLastOSError(u"CertAddCertificateContextToStore", 0);
  } else if (from != csStore) {
    ::unlink(nameFile.c_str());
  }
  // Copying within the same store is skipped, as the key is already in place. A loose certificate
  // brings no key, and a key file already stored here under its thumbprint stays.
  if (csName != "ROOT" && !from.empty() && from != csStore && certReadFile(certJoin(from, thumb + ".key"), text)) {
    const bool ok = certWriteFile(certJoin(csStore, thumb + ".key"), text, 0600);
    // Wipes the key text from this buffer before a possible raise can leave the method.
    OPENSSL_cleanse(text.data(), text.size());
    if (!ok) zvRaiseLastOSError(u"CertAddCertificateContextToStore", 0);
  }
  // The returned context shares the X509 object with aCertificate. Both free it in their
  // destructors, so the second owner needs its own reference.
  X509_up_ref(cert);
  return zvWrapCertContext(cert, csStore);
}

TzvRef<IzvCertContext> TzvCertStore::FindByFriendlyName(const TzvString& aName) {
  for (const std::string& thumb : certThumbprintsOf(csStore)) {
    std::string name;
    if (!certReadFile(certJoin(csStore, thumb + ".name"), name)) continue;
    if (zvCmpStrUC(zvUtf8ToString(name), aName) != 0) continue;
    // A matching name whose certificate file does not load does not end the search; the next
    // thumbprint is tried.
    if (X509* cert = certLoadFile(certJoin(csStore, thumb + ".pem"))) return zvWrapCertContext(cert, csStore);
  }
  return {};
}

// Takes the raw bytes as GetHash returns them and turns them into the file name. The digits must
// be upper case, like those of zvCertThumbprint, which the loaded certificate is compared with.
TzvRef<IzvCertContext> TzvCertStore::FindByHash(const TzvBytes& aHash) {
  if (aHash.empty() || aHash.size() != 20) return {};
  static const char* const hex = "0123456789ABCDEF";
  std::string thumb;
  for (uint8_t b : aHash) {
    thumb += hex[b >> 4];
    thumb += hex[b & 15];
  }
  X509* cert = certLoadFile(certJoin(csStore, thumb + ".pem"));
  // A file whose content does not have that thumbprint is not the certificate asked for.
  if (cert != nullptr && zvCertThumbprint(cert) != thumb) {
    X509_free(cert);
    cert = nullptr;
  }
  return cert != nullptr ? zvWrapCertContext(cert, csStore) : TzvRef<IzvCertContext>();
}

TzvRef<IzvCertContext> TzvCertStore::SelectDialog(void* aParentWindow, const TzvString& aTitle,
                                                  const TzvString& aDisplayString, TzvCertSelectColumns aDontUse) {
  // The dialog's result is dropped on purpose of the contract: the method answers none in every
  // case.
  static_cast<void>(zvCryptUIDlgSelectCertificateFromStore(this, aParentWindow, aTitle, aDisplayString,
                                                           zvSelectDontUseColumnsToDWORD(aDontUse)));
  return {};
}

// ---- TzvCertContext ----

TzvCertContext::TzvCertContext(X509* aCertificate, std::string aStoreFolder)
    : ccContext(aCertificate), ccStoreFolder(std::move(aStoreFolder)) {}

TzvCertContext::~TzvCertContext() {
  X509_free(ccContext);
}

// The same digest as zvCertThumbprint, as raw bytes instead of hex.
TzvBytes TzvCertContext::GetHash() {
  if (ccContext == nullptr) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(ccContext, EVP_sha1(), md, &len) != 1) return {};
  return TzvBytes(md, md + len);
}

// Builds the chain anew at each call, reading the store folders each time. A failed verification
// still gives a chain object, with the failure in its status; none is returned only when there is
// no certificate or the OpenSSL objects cannot be set up. Host names play no part here;
// MatchesHostName compares them.
TzvRef<IzvCertChainContext> TzvCertContext::GetChain() {
  if (ccContext == nullptr) return {};
  X509_STORE* trusted = X509_STORE_new();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  TzvRef<IzvCertChainContext> result;
  if (trusted != nullptr && untrusted != nullptr && ctx != nullptr) {
    X509_STORE_set_default_paths(trusted);
    const std::string root = zvCertRoot() + "ROOT/";
    for (const std::string& thumb : certThumbprintsOf(root))
      if (X509* ca = certLoadFile(certJoin(root, thumb + ".pem"))) {
        // The trust store takes its own reference, so the one from certLoadFile is released here.
        // The untrusted stack below instead takes over the reference it is given.
        X509_STORE_add_cert(trusted, ca);
        X509_free(ca);
      }
    // Intermediates come from the certificate's own store.
    if (!ccStoreFolder.empty())
      for (const std::string& thumb : certThumbprintsOf(ccStoreFolder))
        if (X509* c = certLoadFile(certJoin(ccStoreFolder, thumb + ".pem"))) sk_X509_push(untrusted, c);
    if (X509_STORE_CTX_init(ctx, trusted, ccContext, untrusted) == 1) {
      const int ok = X509_verify_cert(ctx);
      const int status = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
      // Returns a new stack with its own references, so the chain outlives ctx.
      // TzvCertChainContext takes it over and frees it.
      STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(ctx);
      if (chain == nullptr) {
        chain = sk_X509_new_null();
        // With no chain built, the certificate stands alone in it. The extra reference is needed
        // because the chain object frees its elements while this context keeps its own.
        X509_up_ref(ccContext);
        sk_X509_push(chain, ccContext);
      }
      result = zvNew<TzvCertChainContext>(chain, status);
    }
  }
  // The context goes first, since it refers to the stack and the store. These free functions
  // accept nullptr, so a failed allocation above needs no separate path.
  X509_STORE_CTX_free(ctx);
  sk_X509_pop_free(untrusted, X509_free);
  X509_STORE_free(trusted);
  return result;
}

TzvString TzvCertContext::GetFriendlyName() {
  if (ccContext == nullptr || ccStoreFolder.empty()) return {};
  std::string name;
  if (!certReadFile(certJoin(ccStoreFolder, zvCertThumbprint(ccContext) + ".name"), name)) return {};
  TzvString s = zvUtf8ToString(name);
  // Drops one terminating NUL that the file may carry, so it does not become part of the name.
  if (!s.empty() && s.back() == u'\0') s.pop_back();
  return s;
}

TzvString TzvCertContext::GetIssuer() {
  return ccContext == nullptr ? TzvString() : certSimpleName(X509_get_issuer_name(ccContext));
}

TzvString TzvCertContext::GetSubject() {
  return ccContext == nullptr ? TzvString() : certSimpleName(X509_get_subject_name(ccContext));
}

// Decodes the extension at each call. Other kinds of entry are skipped, and a certificate without
// the extension gives an empty list, which sends MatchesHostName to the subject.
std::vector<TzvString> TzvCertContext::GetDnsNames() {
  std::vector<TzvString> names;
  if (ccContext == nullptr) return names;
  auto* san = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(ccContext, NID_subject_alt_name, nullptr, nullptr));
  if (san == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(san); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(san, i);
    if (gn->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = gn->d.dNSName;
    names.push_back(zvUtf8ToString(
        std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)))));
  }
  GENERAL_NAMES_free(san);
  return names;
}

std::vector<uint32_t> TzvCertContext::GetIpAddresses() {
  std::vector<uint32_t> addrs;
  if (ccContext == nullptr) return addrs;
  auto* san = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(ccContext, NID_subject_alt_name, nullptr, nullptr));
  if (san == nullptr) return addrs;
  for (int i = 0; i < sk_GENERAL_NAME_num(san); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(san, i);
    if (gn->type != GEN_IPADD) continue;
    const ASN1_OCTET_STRING* s = gn->d.iPAddress;
    uint32_t v = 0;
    if (ASN1_STRING_length(s) == 4) std::memcpy(&v, ASN1_STRING_get0_data(s), 4);
    addrs.push_back(v);
  }
  GENERAL_NAMES_free(san);
  return addrs;
}

TDateTime TzvCertContext::GetNotBefore() {
  return ccContext == nullptr ? 0 : certDateTime(X509_get0_notBefore(ccContext));
}

TDateTime TzvCertContext::GetNotAfter() {
  return ccContext == nullptr ? 0 : certDateTime(X509_get0_notAfter(ccContext));
}

double TzvCertContext::GetDaysRemaining() {
  const TDateTime end = GetNotAfter();
  // 0 is certDateTime's mark for an absent time and must not be taken for a date in 1899.
  if (end == 0) return 0;
  // Both sides in UTC: the end of validity is a UTC time.
  const double days = end - certNowUtc();
  return days > 0 ? days : 0;
}

void TzvCertContext::DeleteFromStore() {
  if (ccContext == nullptr) return;
  if (!ccStoreFolder.empty()) {
    // The thumbprint names the files, so it is computed while the certificate is still held.
    const std::string thumb = zvCertThumbprint(ccContext);
    if (!certFolderWritable(ccStoreFolder)) {
      errno = EACCES;
      zvRaiseLastOSError(u"CertDeleteCertificateFromStore", 0);
    }
    // A file that is already gone counts as deleted. The ".pem" goes first, as it alone makes the
    // store list the certificate; failures to remove the name or key are not reported.
    if (::unlink(certJoin(ccStoreFolder, thumb + ".pem").c_str()) != 0 && errno != ENOENT)
      zvRaiseLastOSError(u"CertDeleteCertificateFromStore", 0);
    ::unlink(certJoin(ccStoreFolder, thumb + ".name").c_str());
    ::unlink(certJoin(ccStoreFolder, thumb + ".key").c_str());
  }
  // Reached for loose certificates too. From here on the getters answer empty values or 0, and the
  // cleared folder keeps later calls away from the store's files.
  X509_free(ccContext);
  ccContext = nullptr;
  ccStoreFolder.clear();
}

bool TzvCertContext::ViewDialog(void* aParentWindow, const TzvString& aTitle) {
  if (ccContext == nullptr) return false;
  return zvCryptUIDlgViewContext(ccContext, aParentWindow, aTitle);
}

bool TzvCertContext::ImportDialog(const TzvRef<IzvCertStore>& aDestination, const TzvString& aTitle,
                                  void* aParentWindow) {
  if (ccContext == nullptr) return false;
  return zvCryptUIWizImport(0x30000, aParentWindow, aTitle, ccContext, aDestination.Get());
}

bool TzvCertContext::MatchesHostName(const TzvString& aHostName) {
  if (ccContext == nullptr || aHostName.empty()) return false;
  std::vector<TzvString> candidates = GetDnsNames();
  // The subject is used only when there are no DNS entries; otherwise it is not considered, even
  // if none of them matches.
  if (candidates.empty()) candidates.push_back(GetSubject());
  const std::vector<TzvString> host = certLabelsReversed(aHostName);
  if (host.empty()) return false;
  for (const TzvString& c : candidates)
    if (certCandidateMatches(host, c)) return true;
  return false;
}

// ---- TzvCertChainContext ----

TzvCertChainContext::TzvCertChainContext(zv_stack_st_X509_fwd* aChain, int aErrorStatus)
    : cccContext(aChain), cccErrorStatus(aErrorStatus) {}

TzvCertChainContext::~TzvCertChainContext() {
  sk_X509_pop_free(cccContext, X509_free);
}

int TzvCertChainContext::GetLength() {
  return cccContext == nullptr ? 0 : sk_X509_num(cccContext);
}

TzvRef<IzvCertContext> TzvCertChainContext::GetCertificate(int aIndex) {
  if (aIndex < 0 || aIndex >= GetLength()) return {};
  X509* c = sk_X509_value(cccContext, aIndex);
  // The chain keeps its own reference and the wrapper frees one, so each needs its own.
  X509_up_ref(c);
  // Wrapped without a store folder: such a certificate has no friendly name or private key to
  // read, and DeleteFromStore on it touches no file.
  return zvWrapCertContext(c);
}

// ---- Functions ----

TzvRef<IzvCertContext> zvWrapCertContext(X509* aCertificate, const std::string& aStoreFolder) {
  if (aCertificate == nullptr) return {};
  return zvNew<TzvCertContext>(aCertificate, aStoreFolder);
}

TzvRef<IzvCertStore> zvCertOpenStoreLocalMachine(const TzvString& aStoreName) {
  const std::string name = zvStringToUtf8(aStoreName);
  // The name becomes a single folder below the root; a "/" or a dot name would lead to another
  // place.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    errno = EINVAL;
    zvRaiseLastOSError(u"CertOpenStore", 0);
  }
  // Only the store's folder is created below; a missing root is an error.
  const std::string root = zvCertRoot();
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (errno == 0) errno = ENOTDIR;
    zvRaiseLastOSError(u"CertOpenStore", 0);
  }
  const std::string folder = root + name + "/";
  if (::stat(folder.c_str(), &st) != 0) {
    // EEXIST is accepted because another process may create the folder between stat and mkdir.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) zvRaiseLastOSError(u"CertOpenStore", 0);
  }
  // Write access is tested once, here; the store keeps the answer even if the permissions change
  // later.
  return zvNew<TzvCertStore>(folder, name, !certFolderWritable(folder));
}

// Does nothing when the store or the certificate is missing. The key goes into aStore's folder,
// whatever folder the certificate itself came from, and replaces an earlier key of the same
// thumbprint.
void zvCertStorePrivateKey(const TzvRef<IzvCertStore>& aStore, const TzvRef<IzvCertContext>& aCertificate,
                           const std::string& aKeyPem) {
  if (!aStore || !aCertificate || aCertificate->GetContext() == nullptr) return;
  if (aStore->GetReadOnly()) {
    errno = EACCES;
    zvRaiseLastOSError(u"CertSetCertificateContextProperty", 0);
  }
  const std::string path = aStore->GetHandle() + zvCertThumbprint(aCertificate->GetContext()) + ".key";
  if (!certWriteFile(path, aKeyPem, 0600)) zvRaiseLastOSError(u"CertSetCertificateContextProperty", 0);
}

// Looks in the certificate's own store folder, so a loose certificate gives an empty text, as does
// a key file that cannot be read.
std::string zvCertReadPrivateKey(const TzvRef<IzvCertContext>& aCertificate) {
  if (!aCertificate || aCertificate->GetContext() == nullptr || aCertificate->GetStoreFolder().empty()) return {};
  std::string pem;
  if (!certReadFile(aCertificate->GetStoreFolder() + zvCertThumbprint(aCertificate->GetContext()) + ".key", pem))
    return {};
  return pem;
}

// A loose certificate is passed over silently, since it has no folder to hold the name.
// GetFriendlyName reads the file at each call, so the new name shows at once.
void zvCertSetFriendlyName(const TzvRef<IzvCertContext>& aCertificate, const TzvString& aName) {
  if (!aCertificate || aCertificate->GetContext() == nullptr || aCertificate->GetStoreFolder().empty()) return;
  const std::string path = aCertificate->GetStoreFolder() + zvCertThumbprint(aCertificate->GetContext()) + ".name";
  if (!certWriteFile(path, zvStringToUtf8(aName), 0644))
    zvRaiseLastOSError(u"CertSetCertificateContextProperty", 0);
}

std::string zvCertToPem(X509* aCertificate) {
  return aCertificate == nullptr ? std::string() : certToPem(aCertificate);
}

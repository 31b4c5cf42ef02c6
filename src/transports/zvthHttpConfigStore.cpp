/*
 * Keeps certificate bindings and URL reservations as tab-separated text files in one folder, and
 * converts IPv4 socket addresses to and from their byte form. A change takes a process-wide mutex
 * and then a lock file, parses the whole file, edits the records in memory and replaces the file
 * by a rename. A query takes the same two locks and searches freshly parsed records, so nothing is
 * cached between calls. Missing or duplicate keys come back as result codes, while a damaged or
 * unreadable file raises through zvHttpCheck.
 */
#include "zvthHttpConfigStore.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "zvllHomeFolder.h"
#include "zvllUtils.h"
#include "zvplHomeFolder.h"
#include "zvthHttpApi.h"

namespace {

// Guards gHttpStoreFolder and is held through each whole read or change, file work included. It is
// not recursive: code that already holds it must not call the public store functions.
std::mutex gHttpStoreLock;
// Empty means the default folder below the application home; otherwise the text ends with a slash,
// because file names are appended directly.
std::string gHttpStoreFolder;

constexpr const char* cHttpStoreBindingsFile = "bindings";
constexpr const char* cHttpStoreUrlAclsFile = "urlacls";
// A store file larger than this is damaged, not read.
constexpr off_t cHttpStoreMaxFileSize = 16 * 1024 * 1024;

// ---- Field encoding ----

std::string httpStoreEscape(const std::string& aText) {
  static const char* const hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(aText.size());
  // Tabs and line breaks are control bytes, so no escaped text can split a field or a record: a
  // tab becomes "%09". The unsigned type matters, since UTF-8 bytes from 0x80 up would be negative
  // as signed char and count as below 0x20.
  for (unsigned char c : aText) {
    // '#' too: a record whose first field began with it would read back as a comment.
    if (c < 0x20 || c == 0x7F || c == '%' || c == '#') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int httpStoreHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reverses httpStoreEscape, but accepts any byte written as "%" and two hexadecimal digits, in
// either case. After a false answer aOut holds the part decoded so far.
bool httpStoreUnescape(std::string_view aField, std::string& aOut) {
  aOut.clear();
  for (size_t i = 0; i < aField.size(); ++i) {
    const char c = aField[i];
    if (c != '%') {
      aOut += c;
      continue;
    }
    // An escape needs two characters after the "%": "%41" has size 3 and passes at i = 0, while
    // "%4" is refused before the digits are read.
    if (i + 2 >= aField.size()) return false;
    const int hi = httpStoreHexDigit(aField[i + 1]);
    const int lo = httpStoreHexDigit(aField[i + 2]);
    if (hi < 0 || lo < 0) return false;
    aOut += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Unescapes a field and converts it from UTF-8. aOut can already be changed when the answer is
// false, so callers discard the record then.
bool httpStoreText(std::string_view aField, TzvString& aOut) {
  std::string raw;
  if (!httpStoreUnescape(aField, raw)) return false;
  aOut = zvUtf8ToString(raw);
  // Only valid UTF-8 is accepted: what was read must write back to the same bytes.
  return zvStringToUtf8(aOut) == raw;
}

// Empty fields are kept, so n separators give n + 1 fields and a position always means the same
// thing. The views point into aLine's text and must not outlive it.
std::vector<std::string_view> httpStoreSplit(std::string_view aLine, char aSep) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t p = aLine.find(aSep, start);
    if (p == std::string_view::npos) {
      fields.push_back(aLine.substr(start));
      return fields;
    }
    fields.push_back(aLine.substr(start, p - start));
    start = p + 1;
  }
}

bool httpStoreDecimal(std::string_view aField, uint64_t aMax, uint64_t& aOut) {
  // Ten digits hold every 32-bit value and cannot overflow the 64-bit sum, so the range check can
  // wait until the end: "4294967296" is summed correctly and then refused against 0xFFFFFFFF.
  // Signs and blanks are refused, leading zeros are not.
  if (aField.empty() || aField.size() > 10) return false;
  uint64_t v = 0;
  for (char c : aField) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > aMax) return false;
  aOut = v;
  return true;
}

// These words are the first field of each stored binding; changing one makes existing files read
// as damaged.
const char* httpStoreKindName(TzvSslCertRegistrationType aKind) {
  switch (aKind) {
  case TzvSslCertRegistrationType::scrtIp: return "ip";
  case TzvSslCertRegistrationType::scrtSni: return "sni";
  case TzvSslCertRegistrationType::scrtCcs: return "ccs";
  case TzvSslCertRegistrationType::scrtScopedCcs: return "scopedccs";
  default: return "";
  }
}

// Tries the names of the four real kinds. scrtNone is left out on purpose of the search, so an
// empty kind field does not match its empty name.
bool httpStoreKindOf(std::string_view aName, TzvSslCertRegistrationType& aKind) {
  for (TzvSslCertRegistrationType k :
       {TzvSslCertRegistrationType::scrtIp, TzvSslCertRegistrationType::scrtSni, TzvSslCertRegistrationType::scrtCcs,
        TzvSslCertRegistrationType::scrtScopedCcs}) {
    if (aName == httpStoreKindName(k)) {
      aKind = k;
      return true;
    }
  }
  return false;
}

// Depends on zvHttpCheck raising for this code: coming back from it would run into
// __builtin_unreachable, which is undefined behaviour.
[[noreturn]] void httpStoreDamaged(const std::string& aFileName, size_t aLine) {
  zvHttpCheck(zvhecInvalidData, u"Reading " + zvUtf8ToString(aFileName) + u", line " +
                                    zvIntToDecStr(static_cast<unsigned long>(aLine)));
  __builtin_unreachable();
}

// Calls aLine for every record line with its 1-based number.
template <class F> void httpStoreEachLine(const std::string& aText, F aLine) {
  size_t start = 0;
  size_t number = 0;
  while (start < aText.size()) {
    size_t end = aText.find('\n', start);
    if (end == std::string::npos) end = aText.size();
    std::string_view line(aText.data() + start, end - start);
    // Counted before blank and comment lines are skipped, so the number in an error message is the
    // line's real position in the file.
    ++number;
    start = end + 1;
    // Accepts files saved with CR LF line ends; otherwise the CR would become part of the last
    // field.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    aLine(line, number);
  }
}

// ---- Files ----

std::string httpStoreFolderLocked() {
  // The caller must hold gHttpStoreLock, as the name says. The default path is built on each call
  // and is not stored in gHttpStoreFolder.
  if (!gHttpStoreFolder.empty()) return gHttpStoreFolder;
  return zvStringToUtf8(zvAppHomeDirectory(u"Zorvane4\\zvServer")) + "http/";
}

// A lock file that serialises the processes sharing the folder; held while the object lives.
class THttpStoreFileLock {
public:
  THttpStoreFileLock(const std::string& aFolder, bool aExclusive) {
    // The lock sits on a file of its own because the data files are replaced by rename: a lock on
    // a data file would stay with the old file while other processes opened the new one.
    fFd = ::open((aFolder + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fFd >= 0) {
      // A signal can interrupt the wait for the lock; only then is it tried again.
      while (::flock(fFd, aExclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
      }
    }
  }
  ~THttpStoreFileLock() {
    // Closing the descriptor also releases the flock, so there is no separate unlock.
    if (fFd >= 0) ::close(fFd);
  }
  THttpStoreFileLock(const THttpStoreFileLock&) = delete;
  THttpStoreFileLock& operator=(const THttpStoreFileLock&) = delete;
  bool Ok() const noexcept { return fFd >= 0; }

private:
  int fFd = -1;
};

// The file's text; empty when it does not exist. Other failures (and a file too large) raise error 13.
std::string httpStoreReadFile(const std::string& aPath) {
  const int fd = ::open(aPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A store that was never written is an empty one: the empty text parses to no records.
    if (errno == ENOENT) return {};
    zvHttpCheck(zvhecInvalidData, u"Reading " + zvUtf8ToString(aPath));
  }
  std::string text;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && st.st_size <= cHttpStoreMaxFileSize;
  char buf[8192];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The size is checked again while reading, as the file can grow after fstat or report no
    // useful size.
    if (text.size() > static_cast<size_t>(cHttpStoreMaxFileSize)) ok = false;
  }
  ::close(fd);
  if (!ok) zvHttpCheck(zvhecInvalidData, u"Reading " + zvUtf8ToString(aPath));
  return text;
}

// Writes a temporary file beside the target, syncs it, renames it over the target and syncs the folder.
uint32_t httpStoreWriteFile(const std::string& aFolder, const std::string& aName, const std::string& aText) {
  const std::string path = aFolder + aName;
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return static_cast<uint32_t>(errno == EACCES ? 5 : zvhecInvalidData);
  // The mode given to open is reduced by the umask and does not apply to a leftover temporary
  // file, so it is set explicitly.
  bool ok = ::fchmod(fd, 0640) == 0;
  size_t done = 0;
  // write may take only part of the text; done advances by what was taken and the rest is offered
  // again.
  while (ok && done < aText.size()) {
    const ssize_t n = ::write(fd, aText.data() + done, aText.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ok && ::fsync(fd) == 0;
  // close stands first so that the descriptor is closed even when an earlier step failed.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return zvhecInvalidData;
  }
  // Syncing the folder makes the rename itself durable. Its outcome does not alter the answer,
  // because the new file is already in place.
  const int dir = ::open(aFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return zvhecSuccess;
}

// Runs aChange on the store's records under both locks and writes them when it answers success and changed them.
template <class R, class Parse, class Format, class F>
uint32_t httpStoreChange(const char* aFile, Parse aParse, Format aFormat, F aChange) {
  // The mutex orders the threads of this process and the file lock orders processes. Both last
  // until return, and the file lock, created later, is released first.
  std::lock_guard<std::mutex> guard(gHttpStoreLock);
  const std::string folder = httpStoreFolderLocked();
  if (!zvplForceDirectories(folder)) return zvhecFileNotFound;
  THttpStoreFileLock lock(folder, true);
  if (!lock.Ok()) return zvhecInvalidData;
  // Read only once the exclusive lock is held, so a change just made by another process is not
  // overwritten with older records. A damaged file raises here, before anything is written.
  std::vector<R> records = aParse(httpStoreReadFile(folder + aFile), folder + aFile);
  const uint32_t r = aChange(records);
  if (r != zvhecSuccess) return r;
  return httpStoreWriteFile(folder, aFile, aFormat(records));
}

// The records of a file, read under both locks.
template <class R, class Parse> std::vector<R> httpStoreRead(const char* aFile, Parse aParse) {
  std::lock_guard<std::mutex> guard(gHttpStoreLock);
  const std::string folder = httpStoreFolderLocked();
  struct stat st {};
  // Reading does not create the folder; without one there are no records and no place for the lock
  // file.
  if (::stat(folder.c_str(), &st) != 0) return {};
  // A shared lock lets several processes read together but keeps them apart from a writer.
  THttpStoreFileLock lock(folder, false);
  return aParse(httpStoreReadFile(folder + aFile), folder + aFile);
}

// Gives the query functions a result-code form of httpStoreRead. Read and parse failures still
// leave as exceptions, not as codes.
template <class R, class Parse> uint32_t httpStoreTryRead(const char* aFile, Parse aParse, std::vector<R>& aOut) {
  aOut = httpStoreRead<R>(aFile, aParse);
  return zvhecSuccess;
}

// Two digits per byte with leading zeros, so bytes 0A FF give "0AFF". An empty hash gives an empty
// field, which parses back to an empty hash.
std::string httpStoreHex(const TzvBytes& aBytes) {
  static const char* const hex = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : aBytes) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

// scrtSni and scrtScopedCcs must have a host name, scrtIp and scrtCcs must not. An scrtIp binding
// with a host name gives named = false against true and is refused.
bool httpStoreBindingValid(const TzvHttpSslBinding& aBinding) {
  if (aBinding.Kind == TzvSslCertRegistrationType::scrtNone) return false;
  const bool named = aBinding.Kind == TzvSslCertRegistrationType::scrtSni ||
                     aBinding.Kind == TzvSslCertRegistrationType::scrtScopedCcs;
  return named == !aBinding.HostName.empty();
}

} // namespace

// ---- Socket addresses ----

uint16_t zvSockAddrPort(const TzvSockAddrIn& aAddr) noexcept {
  // The family is stored low byte first, the port high byte first: port bytes 01 BB give 1 * 256 +
  // 187 = 443. Any other family, such as that of a zeroed address, answers 0.
  const uint16_t family = static_cast<uint16_t>(aAddr[0] | (aAddr[1] << 8));
  if (family != zvcAddressFamilyInet && family != 23) return 0;
  return static_cast<uint16_t>((aAddr[2] << 8) | aAddr[3]);
}

// Gives the four bytes in dotted order, without looking at the family.
std::array<uint8_t, 4> zvSockAddrIp(const TzvSockAddrIn& aAddr) noexcept {
  return {aAddr[4], aAddr[5], aAddr[6], aAddr[7]};
}

TzvSockAddrIn zvMakeSockAddrIn(const std::array<uint8_t, 4>& aIp, uint16_t aPort) noexcept {
  // Zeroing the whole array matters: scrtIp keys compare every byte, so leftovers behind the
  // address would make equal bindings differ.
  TzvSockAddrIn a{};
  a[0] = static_cast<uint8_t>(zvcAddressFamilyInet & 0xFF);
  a[1] = static_cast<uint8_t>(zvcAddressFamilyInet >> 8);
  a[2] = static_cast<uint8_t>(aPort >> 8);
  a[3] = static_cast<uint8_t>(aPort & 0xFF);
  for (int i = 0; i < 4; ++i) a[4 + i] = aIp[i];
  return a;
}

// Decides which bindings count as one. scrtIp compares the whole address, the named kinds port and
// host name, scrtCcs the port alone; certificate, store, flags and application id play no part.
// Two SNI bindings for one host on port 443 therefore clash even when their addresses differ, and
// scrtNone matches nothing, not even itself.
bool zvHttpSameBindingKey(const TzvHttpSslBinding& a, const TzvHttpSslBinding& b) noexcept {
  if (a.Kind != b.Kind) return false;
  switch (a.Kind) {
  case TzvSslCertRegistrationType::scrtIp: return a.Address == b.Address;
  case TzvSslCertRegistrationType::scrtSni:
  case TzvSslCertRegistrationType::scrtScopedCcs:
    return zvSockAddrPort(a.Address) == zvSockAddrPort(b.Address) && zvSameTextAscii(a.HostName, b.HostName);
  case TzvSslCertRegistrationType::scrtCcs: return zvSockAddrPort(a.Address) == zvSockAddrPort(b.Address);
  default: return false;
  }
}

// The descriptor is not part of the key, so one prefix can have only one reservation.
bool zvHttpSameUrlAclKey(const TzvHttpUrlAclEntry& a, const TzvHttpUrlAclEntry& b) noexcept {
  return zvSameTextAscii(a.UrlPrefix, b.UrlPrefix);
}

// Takes effect from the next store operation; an empty text goes back to the default folder.
// "/data/store" is kept as "/data/store/".
void zvHttpSetConfigFolder(const std::string& aFolder) {
  std::lock_guard<std::mutex> guard(gHttpStoreLock);
  gHttpStoreFolder = aFolder;
  if (!gHttpStoreFolder.empty() && gHttpStoreFolder.back() != '/') gHttpStoreFolder += '/';
}

std::string zvHttpConfigFolder() {
  std::lock_guard<std::mutex> guard(gHttpStoreLock);
  return httpStoreFolderLocked();
}

// ---- File texts ----

std::string zvHttpFormatBindings(const std::vector<TzvHttpSslBinding>& aBindings) {
  // The parser skips this heading by its "#". Since each change rewrites the file from the
  // records, other comment lines do not survive it.
  std::string text = "# certificate bindings: kind, address, port, host, hash, store, flags, application id\n";
  for (const TzvHttpSslBinding& b : aBindings) {
    const std::array<uint8_t, 4> ip = zvSockAddrIp(b.Address);
    char addr[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, ip.data(), addr, sizeof addr);
    text += httpStoreKindName(b.Kind);
    text += '\t';
    text += addr;
    text += '\t';
    text += std::to_string(zvSockAddrPort(b.Address));
    text += '\t';
    text += httpStoreEscape(zvStringToUtf8(b.HostName));
    text += '\t';
    text += httpStoreHex(b.CertHash);
    text += '\t';
    text += httpStoreEscape(zvStringToUtf8(b.CertStoreName));
    text += '\t';
    text += std::to_string(b.DefaultFlags);
    text += '\t';
    if (!b.AppId.IsEmpty()) text += zvStringToUtf8(zvGuidToString(b.AppId));
    text += '\n';
  }
  return text;
}

std::vector<TzvHttpSslBinding> zvHttpParseBindings(const std::string& aText, const std::string& aFileName) {
  std::vector<TzvHttpSslBinding> result;
  httpStoreEachLine(aText, [&](std::string_view aLine, size_t aNumber) {
    const std::vector<std::string_view> f = httpStoreSplit(aLine, '\t');
    TzvHttpSslBinding b;
    uint64_t port = 0;
    uint64_t flags = 0;
    in_addr addr{};
    // Checks the count before touching f[1]. The copy is needed because inet_pton wants
    // zero-terminated text, which a view into the line is not.
    const std::string addrText(f.size() == 8 ? f[1] : std::string_view());
    // The count test must stay first, as the later tests index the fields.
    bool ok = f.size() == 8 && httpStoreKindOf(f[0], b.Kind) && ::inet_pton(AF_INET, addrText.c_str(), &addr) == 1 &&
              httpStoreDecimal(f[2], 65535, port) && httpStoreText(f[3], b.HostName) &&
              httpStoreText(f[5], b.CertStoreName) && httpStoreDecimal(f[6], 0xFFFFFFFFu, flags);
    if (ok) {
      std::array<uint8_t, 4> ip{};
      // inet_pton leaves the address in network order, which is the byte order zvMakeSockAddrIn
      // expects, so the bytes are copied unswapped.
      std::memcpy(ip.data(), &addr, 4);
      b.Address = zvMakeSockAddrIn(ip, static_cast<uint16_t>(port));
      b.DefaultFlags = static_cast<uint32_t>(flags);
      const std::string hash(f[4]);
      // An even length keeps hash[i + 1] within the text; 128 digits limit the hash to 64 bytes.
      ok = hash.size() % 2 == 0 && hash.size() <= 128;
      for (size_t i = 0; ok && i < hash.size(); i += 2) {
        const int hi = httpStoreHexDigit(hash[i]);
        const int lo = httpStoreHexDigit(hash[i + 1]);
        ok = hi >= 0 && lo >= 0;
        if (ok) b.CertHash.push_back(static_cast<uint8_t>(hi * 16 + lo));
      }
    }
    if (ok && !f[7].empty()) ok = zvTryStringToGuid(zvUtf8ToString(std::string(f[7])), b.AppId);
    ok = ok && httpStoreBindingValid(b);
    // Update, delete and query stop at the first match, so a second record with the same key is
    // treated as damage.
    if (ok)
      for (const TzvHttpSslBinding& other : result) ok = ok && !zvHttpSameBindingKey(other, b);
    if (!ok) httpStoreDamaged(aFileName, aNumber);
    result.push_back(std::move(b));
  });
  return result;
}

std::string zvHttpFormatUrlAcls(const std::vector<TzvHttpUrlAclEntry>& aAcls) {
  std::string text = "# URL reservations: prefix, security descriptor\n";
  for (const TzvHttpUrlAclEntry& a : aAcls) {
    text += httpStoreEscape(zvStringToUtf8(a.UrlPrefix));
    text += '\t';
    text += httpStoreEscape(zvStringToUtf8(a.SecurityDescriptor));
    text += '\n';
  }
  return text;
}

// Wants exactly two fields, a non-empty prefix and no repeated prefix; an empty descriptor is
// accepted. One bad line raises, so no partial list is returned.
std::vector<TzvHttpUrlAclEntry> zvHttpParseUrlAcls(const std::string& aText, const std::string& aFileName) {
  std::vector<TzvHttpUrlAclEntry> result;
  httpStoreEachLine(aText, [&](std::string_view aLine, size_t aNumber) {
    const std::vector<std::string_view> f = httpStoreSplit(aLine, '\t');
    TzvHttpUrlAclEntry a;
    bool ok = f.size() == 2 && httpStoreText(f[0], a.UrlPrefix) && httpStoreText(f[1], a.SecurityDescriptor) &&
              !a.UrlPrefix.empty();
    if (ok)
      for (const TzvHttpUrlAclEntry& other : result) ok = ok && !zvHttpSameUrlAclKey(other, a);
    if (!ok) httpStoreDamaged(aFileName, aNumber);
    result.push_back(std::move(a));
  });
  return result;
}

// ---- Store operations ----

uint32_t zvHttpStoreSetBinding(const TzvHttpSslBinding& aBinding) {
  // Refused before any lock or file is touched; a stored record breaking these rules would make
  // the next parse fail.
  if (!httpStoreBindingValid(aBinding)) return zvhecInvalidParameter;
  return httpStoreChange<TzvHttpSslBinding>(cHttpStoreBindingsFile, zvHttpParseBindings, zvHttpFormatBindings,
                                            [&](std::vector<TzvHttpSslBinding>& aRecords) {
                                              // Adds only: an existing key answers
                                              // zvhecAlreadyExists, and httpStoreChange then
                                              // leaves the file as it was.
                                              for (const TzvHttpSslBinding& b : aRecords)
                                                if (zvHttpSameBindingKey(b, aBinding)) return zvhecAlreadyExists;
                                              aRecords.push_back(aBinding);
                                              return zvhecSuccess;
                                            });
}

// Replaces the whole record at its place, so the order seen by zvHttpStoreNextBinding stays the
// same. A missing key answers zvhecFileNotFound and is not added.
uint32_t zvHttpStoreUpdateBinding(const TzvHttpSslBinding& aBinding) {
  if (!httpStoreBindingValid(aBinding)) return zvhecInvalidParameter;
  return httpStoreChange<TzvHttpSslBinding>(cHttpStoreBindingsFile, zvHttpParseBindings, zvHttpFormatBindings,
                                            [&](std::vector<TzvHttpSslBinding>& aRecords) {
                                              for (TzvHttpSslBinding& b : aRecords)
                                                if (zvHttpSameBindingKey(b, aBinding)) {
                                                  b = aBinding;
                                                  return zvhecSuccess;
                                                }
                                              return zvhecFileNotFound;
                                            });
}

// Only the key fields of aBinding matter, so it is not validated; an scrtNone record matches
// nothing and answers zvhecFileNotFound.
uint32_t zvHttpStoreDeleteBinding(const TzvHttpSslBinding& aBinding) {
  return httpStoreChange<TzvHttpSslBinding>(cHttpStoreBindingsFile, zvHttpParseBindings, zvHttpFormatBindings,
                                            [&](std::vector<TzvHttpSslBinding>& aRecords) {
                                              for (size_t i = 0; i < aRecords.size(); ++i)
                                                if (zvHttpSameBindingKey(aRecords[i], aBinding)) {
                                                  aRecords.erase(aRecords.begin() + static_cast<ptrdiff_t>(i));
                                                  return zvhecSuccess;
                                                }
                                              return zvhecFileNotFound;
                                            });
}

// aOut receives the full stored record, and stays untouched when no key matches.
uint32_t zvHttpStoreQueryBinding(const TzvHttpSslBinding& aKey, TzvHttpSslBinding& aOut) {
  std::vector<TzvHttpSslBinding> records;
  if (const uint32_t r = httpStoreTryRead(cHttpStoreBindingsFile, zvHttpParseBindings, records)) return r;
  for (const TzvHttpSslBinding& b : records)
    if (zvHttpSameBindingKey(b, aKey)) {
      aOut = b;
      return zvhecSuccess;
    }
  return zvhecFileNotFound;
}

// aToken is a zero-based position among the bindings of aKind. The file is read anew on each call,
// so a deletion between calls moves later bindings down by one.
uint32_t zvHttpStoreNextBinding(TzvSslCertRegistrationType aKind, uint32_t aToken, TzvHttpSslBinding& aOut) {
  std::vector<TzvHttpSslBinding> records;
  if (const uint32_t r = httpStoreTryRead(cHttpStoreBindingsFile, zvHttpParseBindings, records)) return r;
  uint32_t seen = 0;
  // seen rises only for records of the right kind, as && skips the rest otherwise. With ip, sni,
  // ip stored, kind scrtIp and token 1 give the third record.
  for (const TzvHttpSslBinding& b : records)
    if (b.Kind == aKind && seen++ == aToken) {
      aOut = b;
      return zvhecSuccess;
    }
  return zvhecNoMoreItems;
}

// There is no replacing here: a prefix already present answers zvhecAlreadyExists, so a new
// descriptor needs a delete first.
uint32_t zvHttpStoreSetUrlAcl(const TzvHttpUrlAclEntry& aAcl) {
  if (aAcl.UrlPrefix.empty()) return zvhecInvalidParameter;
  return httpStoreChange<TzvHttpUrlAclEntry>(cHttpStoreUrlAclsFile, zvHttpParseUrlAcls, zvHttpFormatUrlAcls,
                                             [&](std::vector<TzvHttpUrlAclEntry>& aRecords) {
                                               for (const TzvHttpUrlAclEntry& a : aRecords)
                                                 if (zvHttpSameUrlAclKey(a, aAcl)) return zvhecAlreadyExists;
                                               aRecords.push_back(aAcl);
                                               return zvhecSuccess;
                                             });
}

// Matches by prefix alone; the descriptor in aAcl is ignored.
uint32_t zvHttpStoreDeleteUrlAcl(const TzvHttpUrlAclEntry& aAcl) {
  return httpStoreChange<TzvHttpUrlAclEntry>(cHttpStoreUrlAclsFile, zvHttpParseUrlAcls, zvHttpFormatUrlAcls,
                                             [&](std::vector<TzvHttpUrlAclEntry>& aRecords) {
                                               for (size_t i = 0; i < aRecords.size(); ++i)
                                                 if (zvHttpSameUrlAclKey(aRecords[i], aAcl)) {
                                                   aRecords.erase(aRecords.begin() + static_cast<ptrdiff_t>(i));
                                                   return zvhecSuccess;
                                                 }
                                               return zvhecFileNotFound;
                                             });
}

uint32_t zvHttpStoreQueryUrlAcl(const TzvHttpUrlAclEntry& aKey, TzvHttpUrlAclEntry& aOut) {
  std::vector<TzvHttpUrlAclEntry> records;
  if (const uint32_t r = httpStoreTryRead(cHttpStoreUrlAclsFile, zvHttpParseUrlAcls, records)) return r;
  for (const TzvHttpUrlAclEntry& a : records)
    if (zvHttpSameUrlAclKey(a, aKey)) {
      aOut = a;
      return zvhecSuccess;
    }
  return zvhecFileNotFound;
}

// With a single kind of record the token is directly the index in file order; the first one past
// the end answers zvhecNoMoreItems.
uint32_t zvHttpStoreNextUrlAcl(uint32_t aToken, TzvHttpUrlAclEntry& aOut) {
  std::vector<TzvHttpUrlAclEntry> records;
  if (const uint32_t r = httpStoreTryRead(cHttpStoreUrlAclsFile, zvHttpParseUrlAcls, records)) return r;
  if (aToken >= records.size()) return zvhecNoMoreItems;
  aOut = records[aToken];
  return zvhecSuccess;
}

// Returns all kinds in file order from one read, so the list is consistent in itself, unlike a
// walk by token. Empty when the folder or file does not exist.
std::vector<TzvHttpSslBinding> zvHttpStoreLoadBindings() {
  return httpStoreRead<TzvHttpSslBinding>(cHttpStoreBindingsFile, zvHttpParseBindings);
}

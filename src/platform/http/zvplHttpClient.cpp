#include "zvplHttpClient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

struct TzvplHttpClientSession::TImpl {
  std::string Host;
  uint16_t Port = 0;
  std::string ConnectAddress;
  std::vector<std::string> Trusted;
  TzvplHttpCertCheck Check;
  long ConnectMs = 0;
  long RequestMs = 0;
  CURL* Curl = nullptr;
  curl_slist* Resolve = nullptr;
  mutable std::mutex PeersLock;
  std::vector<TzvplHttpPeerCert> Peers;
  long Connections = 0;
  // The sockets libcurl has open for this session (shut down by Abort) and the abort mark.
  std::mutex SocketsLock;
  std::set<curl_socket_t> Sockets;
  std::atomic<bool> Aborted{false};
};

namespace {

std::once_flag gHttpClientInitOnce;

unsigned httpClientProblemOf(int aError) {
  switch (aError) {
  case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
  case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
  case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
  case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
  case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
  case X509_V_ERR_CERT_UNTRUSTED: return zvplCertUnknownCa;
  case X509_V_ERR_CERT_HAS_EXPIRED:
  case X509_V_ERR_CERT_NOT_YET_VALID: return zvplCertInvalidDate;
  case X509_V_ERR_HOSTNAME_MISMATCH:
  case X509_V_ERR_IP_ADDRESS_MISMATCH: return zvplCertNameMismatch;
  case X509_V_ERR_INVALID_PURPOSE: return zvplCertWrongUsage;
  default: return zvplCertOtherError;
  }
}

// Records every error of the chain and goes on, so that the whole verification is seen.
int httpClientVerifyEach(int aOk, X509_STORE_CTX* aCtx) {
  if (!aOk) {
    auto* errors = static_cast<std::vector<int>*>(X509_STORE_CTX_get_ex_data(aCtx, 0));
    if (errors != nullptr) errors->push_back(X509_STORE_CTX_get_error(aCtx));
  }
  return 1;
}

// The verification of a new connection: OpenSSL's checks (chain, dates, purpose, host), then the caller decides.
int httpClientVerifyChain(X509_STORE_CTX* aCtx, void* aArg) {
  auto* impl = static_cast<TzvplHttpClientSession::TImpl*>(aArg);
  std::vector<int> errors;
  X509_STORE_CTX_set_ex_data(aCtx, 0, &errors);
  X509_STORE_CTX_set_verify_cb(aCtx, &httpClientVerifyEach);
  X509_verify_cert(aCtx);
  X509_STORE_CTX_set_ex_data(aCtx, 0, nullptr);
  TzvplHttpPeerCert peer;
  if (X509* leaf = X509_STORE_CTX_get0_cert(aCtx)) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio != nullptr && PEM_write_bio_X509(bio, leaf) == 1) {
      char* data = nullptr;
      const long n = BIO_get_mem_data(bio, &data);
      peer.Pem.assign(data, static_cast<size_t>(n));
    }
    BIO_free(bio);
  }
  for (int e : errors) peer.Problems |= httpClientProblemOf(e);
  peer.X509Errors = errors;
  bool accept = errors.empty();
  if (!accept && impl->Check) accept = impl->Check(peer);
  {
    std::lock_guard<std::mutex> lock(impl->PeersLock);
    impl->Peers.push_back(std::move(peer));
  }
  if (!accept) {
    X509_STORE_CTX_set_error(aCtx, errors.empty() ? X509_V_ERR_APPLICATION_VERIFICATION : errors.front());
    return 0;
  }
  X509_STORE_CTX_set_error(aCtx, X509_V_OK);
  return 1;
}

CURLcode httpClientSslCtx(CURL*, void* aSslCtx, void* aArg) {
  auto* impl = static_cast<TzvplHttpClientSession::TImpl*>(aArg);
  auto* ctx = static_cast<SSL_CTX*>(aSslCtx);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const std::string& pem : impl->Trusted) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    if (cert != nullptr) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    BIO_free(bio);
  }
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  in_addr a{};
  if (::inet_pton(AF_INET, impl->Host.c_str(), &a) == 1)
    X509_VERIFY_PARAM_set1_ip_asc(param, impl->Host.c_str());
  else
    X509_VERIFY_PARAM_set1_host(param, impl->Host.c_str(), 0);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &httpClientVerifyChain, impl);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  return CURLE_OK;
}

size_t httpClientWrite(char* aData, size_t aSize, size_t aCount, void* aArg) {
  static_cast<TzvplHttpResponse*>(aArg)->Body.append(aData, aSize * aCount);
  return aSize * aCount;
}

size_t httpClientHeader(char* aData, size_t aSize, size_t aCount, void* aArg) {
  auto* resp = static_cast<TzvplHttpResponse*>(aArg);
  std::string line(aData, aSize * aCount);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    resp->Headers.emplace_back(line.substr(0, colon), line.substr(v));
  } else if (line.rfind("HTTP/", 0) == 0) {
    resp->Headers.clear();
  }
  return aSize * aCount;
}

size_t httpClientRead(char* aBuffer, size_t aSize, size_t aCount, void* aArg) {
  const auto* source = static_cast<const TzvplHttpBodySource*>(aArg);
  return (*source)(aBuffer, aSize * aCount);
}

curl_socket_t httpClientOpenSocket(void* aArg, curlsocktype, curl_sockaddr* aAddress) {
  auto* impl = static_cast<TzvplHttpClientSession::TImpl*>(aArg);
  std::lock_guard<std::mutex> lock(impl->SocketsLock);
  if (impl->Aborted.load()) return CURL_SOCKET_BAD;
  const curl_socket_t s = ::socket(aAddress->family, aAddress->socktype | SOCK_CLOEXEC, aAddress->protocol);
  if (s != CURL_SOCKET_BAD) impl->Sockets.insert(s);
  return s;
}

int httpClientCloseSocket(void* aArg, curl_socket_t aSocket) {
  auto* impl = static_cast<TzvplHttpClientSession::TImpl*>(aArg);
  {
    // Out of the set before it closes: Abort never shuts down a number that was reused meanwhile.
    std::lock_guard<std::mutex> lock(impl->SocketsLock);
    impl->Sockets.erase(aSocket);
  }
  return ::close(aSocket);
}

int httpClientProgress(void* aArg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<TzvplHttpClientSession::TImpl*>(aArg)->Aborted.load() ? 1 : 0;
}

} // namespace

TzvplHttpClientSession::TzvplHttpClientSession(std::string aHost, uint16_t aPort) : fImpl(std::make_unique<TImpl>()) {
  std::call_once(gHttpClientInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  fImpl->Host = std::move(aHost);
  fImpl->Port = aPort;
}

TzvplHttpClientSession::~TzvplHttpClientSession() {
  if (fImpl->Curl != nullptr) curl_easy_cleanup(fImpl->Curl);
  curl_slist_free_all(fImpl->Resolve);
}

void TzvplHttpClientSession::SetConnectAddress(const std::string& aAddress) {
  fImpl->ConnectAddress = aAddress;
}

void TzvplHttpClientSession::AddTrustedCertificate(const std::string& aPem) {
  fImpl->Trusted.push_back(aPem);
}

void TzvplHttpClientSession::SetCertCheck(TzvplHttpCertCheck aCheck) {
  fImpl->Check = std::move(aCheck);
}

void TzvplHttpClientSession::SetTimeouts(long aConnectMs, long aRequestMs) {
  fImpl->ConnectMs = aConnectMs;
  fImpl->RequestMs = aRequestMs;
}

int TzvplHttpClientSession::Request(const std::string& aMethod, const std::string& aPath,
                                    const std::vector<std::pair<std::string, std::string>>& aHeaders,
                                    const TzvplHttpBodySource& aBody, int64_t aBodyLength,
                                    TzvplHttpResponse& aResponse, std::string& aError) {
  aResponse = TzvplHttpResponse{};
  aError.clear();
  TImpl& m = *fImpl;
  if (m.Curl == nullptr) {
    m.Curl = curl_easy_init();
    if (m.Curl == nullptr) {
      aError = "curl_easy_init failed";
      return CURLE_FAILED_INIT;
    }
  }
  CURL* c = m.Curl;
  curl_easy_reset(c);
  if (m.Aborted.load()) {
    aError = "The session was aborted";
    return CURLE_ABORTED_BY_CALLBACK;
  }
  char errorBuffer[CURL_ERROR_SIZE] = {};
  const std::string url = "https://" + m.Host + ":" + std::to_string(m.Port) + aPath;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // Names are checked by OpenSSL in the verification above, where the caller may accept a mismatch.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &httpClientSslCtx);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, fImpl.get());
  // A new connection must run the verification again: no TLS session is resumed.
  curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  if (m.ConnectMs > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, m.ConnectMs);
  if (m.RequestMs > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, m.RequestMs);
  curl_slist_free_all(m.Resolve);
  m.Resolve = nullptr;
  if (!m.ConnectAddress.empty()) {
    m.Resolve = curl_slist_append(nullptr, (m.Host + ":" + std::to_string(m.Port) + ":" + m.ConnectAddress).c_str());
    curl_easy_setopt(c, CURLOPT_RESOLVE, m.Resolve);
  }
  curl_slist* headers = nullptr;
  for (const auto& h : aHeaders) headers = curl_slist_append(headers, (h.first + ": " + h.second).c_str());
  if (aBody) {
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &httpClientRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &aBody);
    if (aBodyLength >= 0)
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(aBodyLength));
  }
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, aMethod.c_str());
  if (aMethod == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &httpClientOpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, fImpl.get());
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &httpClientCloseSocket);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, fImpl.get());
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &httpClientProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, fImpl.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &httpClientWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &aResponse);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &httpClientHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &aResponse);
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &aResponse.Status);
  long connects = 0;
  if (curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) m.Connections += connects;
  if (rc != CURLE_OK) aError = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
  return static_cast<int>(rc);
}

int TzvplHttpClientSession::Get(const std::string& aPath, TzvplHttpResponse& aResponse, std::string& aError) {
  return Request("GET", aPath, {}, {}, 0, aResponse, aError);
}

void TzvplHttpClientSession::Abort() {
  std::lock_guard<std::mutex> lock(fImpl->SocketsLock);
  fImpl->Aborted.store(true);
  // A request blocked in a wait on its socket wakes with the end of the stream and fails.
  for (curl_socket_t s : fImpl->Sockets) ::shutdown(s, SHUT_RDWR);
}

bool TzvplHttpClientSession::Aborted() const {
  return fImpl->Aborted.load();
}

std::vector<TzvplHttpPeerCert> TzvplHttpClientSession::PeerCertificates() const {
  std::lock_guard<std::mutex> lock(fImpl->PeersLock);
  return fImpl->Peers;
}

long TzvplHttpClientSession::ConnectionCount() const {
  return fImpl->Connections;
}

// The HTTP client layer: TLS HTTP/1.1 client sessions over libcurl (OpenSSL). A session talks to one host and port;
// it keeps its connection between requests, reports the peer certificate of every new connection with each
// verification problem found, and lets the caller accept or refuse each problem: a refusal fails the handshake, so no
// byte of the request is sent. Host names are checked by OpenSSL (an X.509 error the caller may accept). HTTPS only,
// no redirects, no signals, and never a proxy (the environment's proxy settings are ignored).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Problems of a peer certificate, as bits.
inline constexpr unsigned zvplCertUnknownCa = 1;
inline constexpr unsigned zvplCertInvalidDate = 2;
inline constexpr unsigned zvplCertNameMismatch = 4;
inline constexpr unsigned zvplCertWrongUsage = 8;
inline constexpr unsigned zvplCertOtherError = 16;

struct TzvplHttpPeerCert {
  std::string Pem;               // the peer's own certificate
  unsigned Problems = 0;         // the bits above
  std::vector<int> X509Errors;   // every verification error (OpenSSL's X509_V_ERR_* codes)
};

// Answers whether the connection may go on with this certificate (called only when it has problems).
using TzvplHttpCertCheck = std::function<bool(const TzvplHttpPeerCert&)>;

struct TzvplHttpResponse {
  long Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

// The body of a request, pulled in pieces: fills up to aSize bytes, answers how many (0 at the end).
using TzvplHttpBodySource = std::function<size_t(char* aBuffer, size_t aSize)>;

class TzvplHttpClientSession {
public:
  // aHost names the server (SNI and the certificate's name check); aPort its port.
  TzvplHttpClientSession(std::string aHost, uint16_t aPort);
  ~TzvplHttpClientSession();
  TzvplHttpClientSession(const TzvplHttpClientSession&) = delete;
  TzvplHttpClientSession& operator=(const TzvplHttpClientSession&) = delete;

  // Connects to this IPv4 address instead of resolving the host name.
  void SetConnectAddress(const std::string& aAddress);
  // Certificates (PEM) trusted besides the system's bundle.
  void AddTrustedCertificate(const std::string& aPem);
  void SetCertCheck(TzvplHttpCertCheck aCheck);
  // Time limits of connecting and of a whole request, in milliseconds (0: none).
  void SetTimeouts(long aConnectMs, long aRequestMs);

  // One request; answers 0 (CURLE_OK) or libcurl's error code with its text in aError. aBodyLength -1 sends the
  // body chunked.
  int Request(const std::string& aMethod, const std::string& aPath,
              const std::vector<std::pair<std::string, std::string>>& aHeaders, const TzvplHttpBodySource& aBody,
              int64_t aBodyLength, TzvplHttpResponse& aResponse, std::string& aError);
  int Get(const std::string& aPath, TzvplHttpResponse& aResponse, std::string& aError);

  // Ends the request in flight at once (its sockets are shut down) and fails every later one with
  // CURLE_ABORTED_BY_CALLBACK. Safe from any thread while another one runs a request: the way to stop a request that
  // waits for an answer without a time limit.
  void Abort();
  bool Aborted() const;

  // The peer certificates of the session's connections, one per new connection, oldest first.
  std::vector<TzvplHttpPeerCert> PeerCertificates() const;
  // How many connections the session has made.
  long ConnectionCount() const;

  struct TImpl;

private:
  std::unique_ptr<TImpl> fImpl;
};

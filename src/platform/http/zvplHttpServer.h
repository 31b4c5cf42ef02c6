// The HTTP server layer: our stand-in for the kernel HTTP server, on libmicrohttpd with GnuTLS. It keeps the kernel
// server's model: server sessions (with the idle time-out of their connections), URL groups holding URL prefixes,
// request queues that URL groups are bound to, and consumers that receive requests from a queue (synchronously, or
// asynchronously with one completion per request posted to a completion queue), read their bodies as far as they
// ask, and answer or cancel them. Requests are routed by zvplHttpRoute; a request no prefix takes gets 404 from the
// layer itself.
//
// libmicrohttpd's thread never blocks: a request's connection is suspended from the moment it is queued and resumed
// only while a consumer reads its body or when the answer or a cancel is due, so a body is read only as far as the
// consumer asks, and a request awaiting its answer never times out. An idle or stalled connection closes after its
// session's idle time-out; the number of TCP connections per listening endpoint is capped.
//
// TLS 1.2 and 1.3 only. The certificate of each handshake comes from the resolver: the server calls it with the SNI
// host name (empty without one) and the local address and port; without a certificate the handshake fails.
//
// Calls answer error numbers: 0 success, 6 unknown id, 38 end of the body, 64 the connection is gone, 87 bad
// argument, 183 URL already added (or its port is another program's listening port), 234 the request does not fit the consumer's buffer (the request stays received,
// to be cancelled), 995 the queue was closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class TzvplCompletionQueue;

using TzvplHttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct TzvplHttpRequest {
  uint64_t RequestId = 0;
  std::string Method;
  std::string Url;      // as sent: path and query
  std::string FullUrl;  // scheme, the Host header's host and port, Url
  std::string Host;     // the Host header
  TzvplHttpHeaders Headers;
  std::string RemoteAddress;  // "a.b.c.d:port"
  uint16_t LocalPort = 0;
  // Announced body length; -1 when none was announced (chunked) and 0 without a body.
  int64_t ContentLength = 0;
  // The size the request takes in a receive buffer: method, URL and headers.
  size_t Size = 0;
};

// The certificate of a handshake: PEM texts of the certificate (chain) and its key. False: no certificate.
using TzvplHttpCertResolver = std::function<bool(const std::string& aSniHost, const std::string& aLocalAddress,
                                                 uint16_t aLocalPort, std::string& aCertPem, std::string& aKeyPem)>;

inline constexpr uint32_t zvplHttpErrInvalidHandle = 6;
inline constexpr uint32_t zvplHttpErrHandleEof = 38;
inline constexpr uint32_t zvplHttpErrNetNameDeleted = 64;
inline constexpr uint32_t zvplHttpErrInvalidParameter = 87;
inline constexpr uint32_t zvplHttpErrAlreadyExists = 183;
inline constexpr uint32_t zvplHttpErrMoreData = 234;
inline constexpr uint32_t zvplHttpErrOperationAborted = 995;

// The resolver (one per process).
void zvplHttpSetCertResolver(TzvplHttpCertResolver aResolver);
// The cap of TCP connections per listening endpoint (default 1024); applies to endpoints started afterwards.
void zvplHttpSetConnectionLimit(unsigned aLimit);
// How long (ms) a connection may take from its accept to the end of its TLS handshake and its first request's head
// (default 10,000; 0: no limit); applies to connections accepted afterwards. Separate from the idle time-out.
void zvplHttpSetHandshakeTimeout(unsigned aMilliseconds);

// Server sessions; the idle time-out (seconds) applies to the endpoints their URLs start.
uint32_t zvplHttpCreateServerSession(uint64_t& aSession, unsigned aIdleTimeoutSeconds = 120);
uint32_t zvplHttpCloseServerSession(uint64_t aSession);

uint32_t zvplHttpCreateUrlGroup(uint64_t aSession, uint64_t& aGroup);
uint32_t zvplHttpCloseUrlGroup(uint64_t aGroup);
// "https://host:port/path/": starts listening on the endpoint (the address of an IPv4 host, else all addresses).
uint32_t zvplHttpAddUrlToUrlGroup(uint64_t aGroup, const std::string& aUrl);
uint32_t zvplHttpRemoveUrlFromUrlGroup(uint64_t aGroup, const std::string& aUrl);
// Binds the group to a queue (0 unbinds).
uint32_t zvplHttpBindUrlGroup(uint64_t aGroup, uint64_t aQueue);

uint32_t zvplHttpCreateRequestQueue(uint64_t& aQueue);
// Ends every receive waiting on the queue (995) and drops its open requests (their connections close).
uint32_t zvplHttpCloseRequestQueue(uint64_t aQueue);

// Waits for the next request of the queue, or its closing.
uint32_t zvplHttpReceiveRequest(uint64_t aQueue, size_t aBufferSize, TzvplHttpRequest& aRequest);
// Posts one completion to aPort when the next request arrives (key aKey, bytes = the request's size, error = the
// result as for a synchronous receive, payload aRequest, which the caller keeps alive until then).
uint32_t zvplHttpReceiveRequestAsync(uint64_t aQueue, size_t aBufferSize, TzvplCompletionQueue& aPort, uintptr_t aKey,
                                     TzvplHttpRequest* aRequest);
// Reads body bytes of a received request: with aFill until the buffer is full or the body ends, else what is there
// (at least one byte). 38 once the body has ended and nothing is left.
uint32_t zvplHttpReceiveBody(uint64_t aQueue, uint64_t aRequest, void* aBuffer, size_t aSize, bool aFill,
                             size_t& aRead);
// Answers a received request with the status and the chunks, sent one after the other as one body. With aMoreData
// the body goes on with zvplHttpSendResponseBody (sent with chunked transfer encoding).
uint32_t zvplHttpSendResponse(uint64_t aQueue, uint64_t aRequest, unsigned aStatus, const TzvplHttpHeaders& aHeaders,
                              const std::vector<std::string_view>& aChunks, bool aMoreData = false);
// The next part of a body begun with aMoreData; the part without aMoreData is the last.
uint32_t zvplHttpSendResponseBody(uint64_t aQueue, uint64_t aRequest, const std::vector<std::string_view>& aChunks,
                                  bool aMoreData);
// Closes the request's connection without a response.
uint32_t zvplHttpCancelRequest(uint64_t aQueue, uint64_t aRequest);

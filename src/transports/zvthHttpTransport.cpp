// TzvHttpTransport: unit helpers, the server connection and its message steps, the listening threads, start and
// stop, settings. The client connection is in zvthHttpTransportClient.cpp.
#include "zvthHttpTransport.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "zvllConst.h"
#include "zvllStreams.h"
#include "zvllSysUtils.h"
#include "zvllTickCount.h"
#include "zvthHttpTransportRegistration.h"
#include "zvthHttpApi.h"
#include "zvthWSDiscovery.h"
#include "platform/zvplCompletionQueue.h"

namespace {

// Carries framed messages over HTTP: a GET on a listener's "new/" URL creates a connection with
// its own URL, URL group and request queue, and the client then sends each message as a POST there
// and gets the reply as its response. Completions drive a connection through IoCompleted, where
// hscState selects the step: headers, body, dispatch, answer, next receive. DoWrite answers the
// open request; on a callback connection the roles turn, and the server's message is the response
// to a waiting POST. The transport owns the server session, listening threads and a sweeper that
// closes idle unregistered connections, and must stop these before it closes the session.
TzvObject* zvthCreateHttpTransport(TzvObject* aOwner) {
  return new TzvHttpTransport(dynamic_cast<TzvComponent*>(aOwner));
}

// The slot is read from the provider's table on each call. The caller names both the entry and its
// type, and the cast hides a mismatch from the compiler, so F must be the exact signature of that
// entry.
template <class F> F zvthHttpProc(std::string_view aName) {
  return reinterpret_cast<F>(*const_cast<TzvHttpApiProvider&>(zvHttpApi()).Slot(aName));
}

// Cuts every character up to and including the space from both ends, so tabs and line breaks go as
// well. A text of blanks only gives an empty string, which callers test for.
TzvString zvthHttpTrim(const TzvString& aText) {
  size_t b = 0, e = aText.size();
  while (b < e && aText[b] <= u' ')
    ++b;
  while (e > b && aText[e - 1] <= u' ')
    --e;
  return aText.substr(b, e - b);
}

// Replaces one occurrence and does not scan the inserted text again, so a placeholder inside aWith
// stays as it is. A text without aWhat comes back unchanged.
TzvString zvthHttpReplaceFirst(const TzvString& aText, std::u16string_view aWhat, const TzvString& aWith) {
  const size_t at = aText.find(aWhat);
  if (at == TzvString::npos) return aText;
  TzvString result = aText;
  result.replace(at, aWhat.size(), aWith);
  return result;
}

// Takes a handle out of its variable (zero left behind) and closes it through aCloser unless it was 0 or -1.
void zvthHttpCloseAndNull(std::atomic<uint64_t>& aHandle, const char* aCloser) {
  // The exchange hands the handle to one caller only: when two threads close at the same time, the
  // second reads 0 and leaves at the next line.
  const uint64_t h = aHandle.exchange(0);
  if (h == 0 || h == std::numeric_limits<uint64_t>::max()) return;
  static_cast<void>(zvthHttpProc<TzvHttpCloseIdProc>(aCloser)(h));
}

void zvthHttpCloseQueue(std::atomic<uint64_t>& aQueue) {
  zvthHttpCloseAndNull(aQueue, "HttpCloseRequestQueue");
}
void zvthHttpCloseGroup(std::atomic<uint64_t>& aGroup) {
  zvthHttpCloseAndNull(aGroup, "HttpCloseUrlGroup");
}

// URL group with one URL, bound to a new request queue; on failure both are closed and the error raised.
void zvthHttpCreateGroupAndQueue(uint64_t aSession, const TzvString& aUrl, std::atomic<uint64_t>& aGroup,
                                 std::atomic<uint64_t>& aQueue) {
  uint32_t rc = 0;
  try {
    uint64_t group = 0, queue = 0;
    rc = zvthHttpProc<TzvHttpCreateUrlGroupProc>("HttpCreateUrlGroup")(aSession, group);
    zvHttpCheck(rc, u"HttpCreateUrlGroup");
    // Stored as soon as it exists, because the catch block closes what it finds in aGroup and
    // aQueue. A handle kept only in the local variable would leak if a later step raised.
    aGroup.store(group);
    rc = zvthHttpProc<TzvHttpUrlProc>("HttpAddUrlToUrlGroup")(group, zvStringToUtf8(aUrl));
    zvHttpCheck(rc, u"HttpAddUrlToUrlGroup");
    rc = zvthHttpProc<TzvHttpCreateRequestQueueProc>("HttpCreateRequestQueue")(queue);
    zvHttpCheck(rc, u"HttpCreateRequestQueue");
    // From here other code sees a non-zero queue, which the connection and the listening thread
    // both take to mean "open".
    aQueue.store(queue);
    rc = zvthHttpProc<TzvHttpBindUrlGroupProc>("HttpSetUrlGroupProperty")(group, queue);
    zvHttpCheck(rc, u"HttpSetUrlGroupProperty");
  } catch (...) {
    zvthHttpCloseQueue(aQueue);
    zvthHttpCloseGroup(aGroup);
    throw;
  }
}

// Compares names without case and returns the first match, or null if there is none. The pointer
// leads into aHeaders and is valid only while that list is unchanged.
const std::string* zvthHttpFindHeader(const TzvplHttpHeaders& aHeaders, std::string_view aName) {
  for (const auto& h : aHeaders) {
    if (h.first.size() != aName.size()) continue;
    bool same = true;
    for (size_t i = 0; i < aName.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(h.first[i])) == std::tolower(static_cast<unsigned char>(aName[i]));
    if (same) return &h.second;
  }
  return nullptr;
}

} // namespace

const TzvComponentExceptionClass zvHttpTransportExceptionClass{
    u"EzvHttpTransportException", &zvRaiseComponentExceptionAs<EzvHttpTransportException>};

ZV_DEFINE_CLASSINFO(TzvHttpTransport, TzvComponentClassInfo,
                    (u"TzvHttpTransport", &TzvBasePooledTransport::zvClassInfo, &zvthCreateHttpTransport,
                     &zvHttpTransportExceptionClass));

// ---- unit helpers ---------------------------------------------------------------------------------------------------

std::vector<TzvString> zvHttpEffectiveListenAddresses(const TzvStringList& aConfigured) {
  std::vector<TzvString> result;
  for (int32_t i = 0; i < aConfigured.Count(); ++i) {
    const TzvString entry = zvthHttpTrim(aConfigured.Get(i));
    if (entry.empty()) continue;
    if (entry == u"*" || entry == u"+") {
      result.clear();
      break;
    }
    result.push_back(entry);
  }
  if (result.empty()) result.push_back(u"+");
  return result;
}

TzvString zvHttpListenUrlTemplate(const TzvString& aTemplateBaseUrl, const TzvString& aTemplateBasePath,
                                  uint16_t aPort, const TzvString& aServerName) {
  const TzvString url = zvthHttpReplaceFirst(aTemplateBaseUrl, u"{port}", zvIntToDecStr(int(aPort)));
  const TzvString path = zvthHttpReplaceFirst(aTemplateBasePath, u"{servername}", zvthHttpTrim(aServerName));
  return zvthHttpReplaceFirst(url, u"{path}", path);
}

TzvString zvHttpAddressBaseUrl(const TzvString& aTemplate, const TzvString& aAddress) {
  TzvString address = aAddress;
  // An IPv6 address needs brackets in a URL, or its colons would read as a port separator: "::1"
  // becomes "[::1]". One that already starts with a bracket is left alone.
  if (address.find(u':') != TzvString::npos && (address.empty() || address.front() != u'[')) address = u"[" + address + u"]";
  return zvthHttpReplaceFirst(aTemplate, u"{address}", address);
}

// Writes the usual braced form. The first three fields are stored low byte first, so the bytes 33
// 22 11 00 print as "00112233", while the last eight bytes print in stored order. The text becomes
// part of the connection's URL, so both ends must agree on this order.
TzvString zvHttpGuidText(const uint8_t* aGuid) {
  static const char16_t digits[] = u"0123456789ABCDEF";
  TzvString text = u"{";
  auto hex = [&](uint32_t aValue, int aDigits) {
    for (int i = aDigits - 1; i >= 0; --i)
      text += digits[(aValue >> (i * 4)) & 0xF];
  };
  const uint32_t d1 = uint32_t(aGuid[0]) | uint32_t(aGuid[1]) << 8 | uint32_t(aGuid[2]) << 16 | uint32_t(aGuid[3]) << 24;
  hex(d1, 8);
  text += u'-';
  hex(uint32_t(aGuid[4]) | uint32_t(aGuid[5]) << 8, 4);
  text += u'-';
  hex(uint32_t(aGuid[6]) | uint32_t(aGuid[7]) << 8, 4);
  text += u'-';
  hex(aGuid[8], 2);
  hex(aGuid[9], 2);
  text += u'-';
  for (int i = 10; i < 16; ++i)
    hex(aGuid[i], 2);
  text += u'}';
  return text;
}

// Folds only A to Z, and cuts the first match while keeping what follows it. The remote transport
// uses it to take the GUID part out of a request URL, where the letters may come back in another
// case. Without a match the text is returned whole.
TzvString zvHttpRemoveFirstNoCase(const TzvString& aText, const TzvString& aPart) {
  if (aPart.empty() || aPart.size() > aText.size()) return aText;
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
  for (size_t i = 0; i + aPart.size() <= aText.size(); ++i) {
    size_t k = 0;
    while (k < aPart.size() && lower(aText[i + k]) == lower(aPart[k]))
      ++k;
    if (k == aPart.size()) return aText.substr(0, i) + aText.substr(i + aPart.size());
  }
  return aText;
}

// Accepts decimal digits only, with spaces or tabs around them; a sign, an inner blank or an empty
// text fails. aValue is written on success only.
bool zvHttpParseContentLength(const std::string& aText, uint32_t& aValue) {
  size_t b = 0, e = aText.size();
  while (b < e && (aText[b] == ' ' || aText[b] == '\t'))
    ++b;
  while (e > b && (aText[e - 1] == ' ' || aText[e - 1] == '\t'))
    --e;
  if (b == e) return false;
  uint64_t v = 0;
  for (size_t i = b; i < e; ++i) {
    if (aText[i] < '0' || aText[i] > '9') return false;
    v = v * 10 + uint64_t(aText[i] - '0');
    // Tested after each digit, so v is at most 0xFFFFFFFF before the next multiplication and
    // cannot overflow 64 bits. "4294967295" passes and "4294967296" is refused.
    if (v > 0xFFFFFFFFull) return false;
  }
  aValue = static_cast<uint32_t>(v);
  return true;
}

// ---- server connection ----------------------------------------------------------------------------------------------

TzvHttpServerConnection::TzvHttpServerConnection(TzvHttpTransport* aTransport, const TzvString& aBaseUrl)
    : TzvBaseServerConnection(aTransport), hscBaseUrl(aBaseUrl) {
  // The random GUID makes the connection's URL unique and hard to guess. If no random bytes can be
  // had the constructor raises and does not go on with a predictable URL.
  if (RAND_bytes(hscGUID, sizeof hscGUID) != 1) throw EzvBaseException(zvrcOSError);
  hscGUIDString = zvHttpGuidText(hscGUID) + u"/";
  hscUrl = hscBaseUrl + hscGUIDString;
  hscInBufferStd.reset(new uint8_t[zvHttpStdBufferSize]);
  hscInBuffer = hscInBufferStd.get();
  // Counts creation as activity, so the sweeper measures a full idle period before it closes a
  // connection that has not yet received anything.
  hscLastActivity.store(zvGetTickCount64());
}

TzvHttpServerConnection::~TzvHttpServerConnection() {
  bcForcedDisconnect.store(true);
  zvthHttpCloseQueue(hscRequestQueue);
  zvthHttpCloseGroup(hscUrlGroup);
}

void TzvHttpServerConnection::bcFinalize() {
  TzvBaseServerConnection::bcFinalize();
  // No receive is pending and no worker is inside the steps once the last reference is gone: the buffers go now, not
  // when the delayed release destroys the parked object minutes later.
  std::vector<uint8_t>().swap(hscInBufferLarge);
  // hscInBuffer only points into one of the two buffers and owns nothing, so it is cleared along
  // with them.
  hscInBuffer = nullptr;
  hscInBufferStd.reset();
}

// The queue must exist before the completion is posted: IoCompleted treats a zero queue as a
// closed connection. The posted completion makes IoCompleted run the step that hscState names.
void TzvHttpServerConnection::Start() {
  auto* t = static_cast<TzvHttpTransport*>(bcTransport);
  zvthHttpCreateGroupAndQueue(t->htHttpServerSession(), hscUrl, hscUrlGroup, hscRequestQueue);
  bscPostCompletion(0, 0);
}

TzvString TzvHttpServerConnection::RequestFullUrl() {
  // hscRequest describes a live request only while hscRequestOpen is set, which is from the
  // arrival of the headers until the answer is sent or the connection closes. Outside that time
  // the result is empty.
  if (!hscRequestOpen.load()) return TzvString();
  return zvUtf8ToString(hscRequest.FullUrl);
}

TzvString TzvHttpServerConnection::bcGetRemoteAddress() {
  if (!hscRequestOpen.load()) return TzvString();
  return zvUtf8ToString(hscRequest.RemoteAddress);
}

// May be called repeatedly and from several threads. The handles are taken by exchange, and
// bscClosing lets only the first caller post the shutdown marker that leads to Free in
// IoCompleted.
void TzvHttpServerConnection::Close() {
  // Holds the object for the length of this method, since a worker may handle the posted marker
  // and call Free before the last lines here have run.
  bcAddActive();
  zvthHttpCloseQueue(hscRequestQueue); // a pending receive completes with 995
  zvthHttpCloseGroup(hscUrlGroup);
  hscRequestOpen.store(false);
  hscState.exchange(0);
  if (bscClosing.exchange(1) == 0) {
    // This second count belongs to the posted marker. If the marker cannot be posted, no
    // completion will follow, so the count is returned and the object freed at once.
    bcAddActive();
    TzvplCompletionQueue* q = bcTransport->CompletionQueue();
    if (q == nullptr || !q->Post(reinterpret_cast<uintptr_t>(this), zvHttpShutdownMarker, 0, nullptr)) {
      bcReleaseActive();
      Free();
    }
  }
  bcReleaseActive();
}

void TzvHttpServerConnection::ForceDisconnect() {
  // Set before Close so that a DoWrite starting meanwhile returns quietly, without raising, and
  // ReceiveCallbackRequest refuses to wait.
  bcForcedDisconnect.store(true);
  Close();
}

void TzvHttpServerConnection::bscDetachRemoteTransport() {
  Close();
  TzvBaseServerConnection::bscDetachRemoteTransport();
}

void TzvHttpServerConnection::SetAsCallback() {
  // State 7 marks a callback connection that holds an open request and may write. It comes before
  // the base call because Deactivate closes a callback connection in any other state.
  // MessageComplete also sees that 5 is gone and neither sends its fallback answer nor starts
  // another receive.
  hscState.exchange(7);
  TzvBaseServerConnection::SetAsCallback();
}

void TzvHttpServerConnection::Deactivate() {
  // A callback connection can be kept for later use only in state 7. In state 8, for instance, a
  // message was sent but the client's next POST was not taken, so there is no request to answer
  // and the connection is closed.
  if (bscIsCallback.load() && (hscState.load() != 7 || bcForcedDisconnect.load())) {
    Close();
    // The base version is named explicitly because the override would run Close again. This path
    // skips the base Deactivate and so returns the active count itself.
    TzvBaseServerConnection::bscDetachRemoteTransport();
    bcReleaseActive();
    return;
  }
  TzvBaseServerConnection::Deactivate();
}

uint32_t TzvHttpServerConnection::hscReceiveBody(void* aBuffer, size_t aSize, size_t& aRead) {
  return zvthHttpProc<TzvHttpReceiveBodyProc>("HttpReceiveRequestEntityBody")(hscRequestQueue.load(),
                                                                               hscRequestID.load(), aBuffer, aSize,
                                                                               true, aRead);
}

void TzvHttpServerConnection::ReceiveNext() {
  // State and request are prepared before the receive is armed, because its completion can reach
  // another worker before the call returns.
  hscState.exchange(2);
  hscRequest = TzvplHttpRequest{};
  bcAddActive(); // the completion holds it
  TzvplCompletionQueue* q = bcTransport->CompletionQueue();
  const uint64_t queue = hscRequestQueue.load();
  const uint32_t rc = q == nullptr || queue == 0
                          ? zvplHttpErrOperationAborted
                          : zvthHttpProc<TzvHttpReceiveRequestProc>("HttpReceiveHttpRequest")(
                                queue, zvHttpRequestBufferSize, hscRequest, q, reinterpret_cast<uintptr_t>(this));
  // A receive that fails at once leaves no completion to hold the count taken above, so it is
  // returned here before closing. A missing completion queue or a closed request queue takes the
  // same path.
  if (rc != 0) {
    bcReleaseActive();
    Close();
  }
}

void TzvHttpServerConnection::IoCompleted(uint32_t aBytes, int32_t aError) {
  if (hscRequestQueue.load() == 0) {
    // Closed: the shutdown countdown.
    if (aBytes == zvHttpShutdownMarker) {
      // As on TCP: the second marker goes behind what was queued meanwhile, without holding the worker.
      if (--bscShutdownCount > 0) {
        bcAddActive();
        TzvplCompletionQueue* q = bcTransport->CompletionQueue();
        if (q == nullptr || !q->Post(reinterpret_cast<uintptr_t>(this), zvHttpShutdownMarker, 0, nullptr)) {
          bcReleaseActive();
          Free();
        }
      } else {
        Free();
      }
    } else if (bscClosing.load() == 0) {
      // An ordinary completion that finds the queue gone although nobody has begun closing starts
      // the shutdown itself, otherwise no marker would ever be posted.
      Close();
    }
    return;
  }
  // As used here: 1 ready to receive, 2 waiting for headers, 3 reading the body, 4 message
  // complete, 5 in dispatch, 6 answered, 7 callback connection that may write, 8 callback message
  // sent and the next POST awaited, 0 closed. A completion in state 5 is unexpected and cuts the
  // connection; states 0, 6, 7 and 8 ignore it.
  switch (hscState.load()) {
  case 1: ReceiveNext(); return;
  case 2: HeadersReceived(aError); return;
  case 3: BodyRead(aBytes, aError); return;
  case 4: MessageComplete(); return;
  case 5: ForceDisconnect(); return;
  default: return;
  }
}

// Checks the request before a body byte is read: method, then a valid length, then the range, then
// whether the sender may send a large message. A request that fails is not answered; the
// connection closes.
void TzvHttpServerConnection::HeadersReceived(int32_t aError) {
  hscLastActivity.store(zvGetTickCount64());
  if (aError != 0) {
    Close();
    return;
  }
  hscRequestID.store(hscRequest.RequestId);
  hscRequestOpen.store(true); // the request's remote address is known from here on
  if (hscRequest.Method != "POST") {
    bscLogProtocolError(u"a request other than POST");
    Close();
    return;
  }
  uint32_t length = 0;
  const std::string* text = zvthHttpFindHeader(hscRequest.Headers, "Content-Length");
  if (text == nullptr || !zvHttpParseContentLength(*text, length)) {
    bscLogProtocolError(u"no valid Content-Length");
    Close();
    return;
  }
  // The lower bound ensures that a complete base header is in the buffer when BodyRead and
  // MessageComplete decode it. The upper bound limits what a client can make the server allocate.
  if (length < uint32_t(zvBaseHeaderSize) || length > bcTransport->MaxMessageSize()) {
    bscLogProtocolError(zvFormat(u"message length %d out of range", {int64_t(length)}));
    Close();
    return;
  }
  if (length > zvHttpStdBufferSize) {
    // Before registration a client gets only the standard buffer, so an unknown peer cannot cause
    // large allocations. A message of exactly zvHttpStdBufferSize bytes still fits.
    if (!hscRegistered()) {
      bscLogProtocolError(zvFormat(u"%d-byte message before registration", {int64_t(length)}));
      Close();
      return;
    }
    try {
      hscInBufferLarge.resize(length);
    } catch (const std::bad_alloc&) {
      Close();
      return;
    }
    hscInBuffer = hscInBufferLarge.data();
  } else {
    hscInBuffer = hscInBufferStd.get();
  }
  hscContentLength = length;
  hscInBufferSize = 0;
  // hscInBufferSize and hscMissingBytes always add up to the announced length while BodyRead runs;
  // the next read goes to the first offset and asks for at most the second.
  hscMissingBytes = length;
  hscState.exchange(3);
  size_t read = 0;
  const uint32_t rc = hscReceiveBody(hscInBuffer, hscMissingBytes, read);
  // The first body read runs on this thread, and its result goes straight to BodyRead instead of
  // through the completion queue.
  BodyRead(static_cast<uint32_t>(std::min<size_t>(read, 0xFFFFFFFFu)), static_cast<int32_t>(rc));
}

// Adds up pieces until the announced length is there. For a 500-byte body a first read of 200
// leaves 300 missing, and the next read writes at offset 200.
void TzvHttpServerConnection::BodyRead(uint32_t aBytes, int32_t aError) {
  for (;;) {
    // A read of zero bytes here means that the body ended early, since the loop runs only while
    // bytes are missing.
    if (aError != 0 || aBytes == 0) {
      Close();
      return;
    }
    // More bytes than were asked for would make the unsigned subtraction below wrap round, so the
    // connection is cut before the counters change.
    if (aBytes > hscMissingBytes) {
      ForceDisconnect();
      return;
    }
    hscInBufferSize += aBytes;
    hscMissingBytes -= aBytes;
    if (hscMissingBytes == 0) break;
    size_t read = 0;
    aError = static_cast<int32_t>(hscReceiveBody(hscInBuffer + hscInBufferSize, hscMissingBytes, read));
    aBytes = static_cast<uint32_t>(std::min<size_t>(read, 0xFFFFFFFFu));
  }
  const TzvBaseHeader h = zvDecodeBaseHeader(hscInBuffer, zvBaseHeaderSize);
  // The length is given twice, by HTTP and in the message header. They must agree, because later
  // steps derive the body length from the received size.
  if (h.bhLength != hscInBufferSize) {
    bscLogProtocolError(
        zvFormat(u"message length %d in a %d-byte body", {int64_t(h.bhLength), int64_t(hscInBufferSize)}));
    Close();
    return;
  }
  hscState.exchange(4);
  MessageComplete();
}

// The dispatch is expected to answer through DoWrite on this connection, which moves the state
// from 5 to 6. What the state is afterwards decides whether a fallback answer is sent and whether
// the next receive starts.
void TzvHttpServerConnection::MessageComplete() {
  hscState.exchange(5);
  const TzvBaseHeader h = zvDecodeBaseHeader(hscInBuffer, zvBaseHeaderSize);
  const int32_t bodyLen = static_cast<int32_t>(hscInBufferSize) - zvBaseHeaderSize;
  try {
    bcTransport->btDispatchMessage(this, h, bodyLen, bodyLen > 0 ? hscInBuffer + zvBaseHeaderSize : nullptr);
  } catch (...) {
    Close();
    return;
  }
  // The dispatch may have closed the connection, directly or through another thread; there is then
  // nothing left to answer or receive.
  if (hscRequestQueue.load() == 0) return;
  // Returns the memory of a large message at once, so a connection waiting for its next request
  // holds only the standard buffer. The header was copied to h before, so it can still be used
  // below.
  std::vector<uint8_t>().swap(hscInBufferLarge);
  hscInBuffer = hscInBufferStd.get();
  // Still 5 means that nothing was written. The HTTP request needs a response, so the client gets
  // a transport error instead of waiting for its own timeout.
  if (hscState.load() == 5) {
    try {
      DoWrite(h.bhTransportID, h.bhSessionID, h.bhThreadPriority, h.bhMsgID, zvmtTransportError,
              zvrcEndOfTable, 0, 0, nullptr, 0);
    } catch (...) {
      Close();
      return;
    }
  }
  uint8_t expected = 6;
  // Only an answered connection goes on to receive. The exchange fails for a callback connection
  // (7 or 8) and for a closed one (0), so neither state is overwritten.
  if (hscState.compare_exchange_strong(expected, 1)) ReceiveNext();
}

// Sends one message as the response to the open request. One request takes one response, so a
// second write before the next request arrives raises.
void TzvHttpServerConnection::DoWrite(TzvTransportID aTransportID, TzvSessionID aSessionID,
                                      TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint8_t aMsgType,
                                      uint32_t aErrorCode, uint8_t aCompressType, uint32_t aUncompressedSize,
                                      const void* aBuffer, int32_t aBufferSize) {
  if (bcForcedDisconnect.load()) return;
  // Taken before the state is checked: of two writers the second then sees the state left by the
  // first and raises, rather than answering the same request twice.
  std::lock_guard<std::mutex> writer(hscWriteLock);
  const uint8_t state = hscState.load();
  if ((state != 5 && state != 7) || !hscRequestOpen.load())
    throw EzvHttpTransportException(bcTransport, TzvString(u"The connection is not handling a message"));
  if (aBufferSize < 0) aBufferSize = 0;
  std::vector<uint8_t> head = zvBuildWireMessage(bcPeerVersion(), aTransportID, aSessionID, aThreadPriority, aMsgID,
                                                 aMsgType, aErrorCode, aCompressType, aUncompressedSize, nullptr, 0);
  // The head is built without a body, so its length field covers the head alone. The body size is
  // added here and the body goes out as a second chunk, which spares a copy of a large buffer.
  TzvBaseHeader h = zvDecodeBaseHeader(head.data(), zvBaseHeaderSize);
  h.bhLength = static_cast<uint32_t>(head.size()) + static_cast<uint32_t>(aBufferSize);
  zvEncodeBaseHeader(h, head.data());
  std::vector<std::string_view> chunks{{reinterpret_cast<const char*>(head.data()), head.size()}};
  if (aBufferSize > 0) chunks.emplace_back(static_cast<const char*>(aBuffer), size_t(aBufferSize));
  const uint64_t queue = hscRequestQueue.load();
  const uint64_t request = hscRequestID.load();
  const uint32_t rc = zvthHttpProc<TzvHttpSendResponseProc>("HttpSendHttpResponse")(queue, request, 200, {}, chunks,
                                                                                    false);
  // Cleared whether or not the send succeeded: the request is used up and must not be answered
  // again.
  hscRequestOpen.store(false);
  if (rc != 0) {
    static_cast<void>(zvthHttpProc<TzvHttpCancelRequestProc>("HttpCancelHttpRequest")(queue, request));
    Close();
    return;
  }
  uint8_t expected = 5;
  // Tries 5 to 6 for an ordinary answer, then 7 to 8 for a callback connection. If Close has set 0
  // meanwhile, both exchanges fail and the closed state stays.
  if (!hscState.compare_exchange_strong(expected, 6)) {
    expected = 7;
    // A message the client does not answer leaves the connection waiting for its keep-alive.
    if (hscState.compare_exchange_strong(expected, 8) &&
        (aMsgType == zvmtPost || aMsgType == zvmtTerminateConnection))
      ReceiveCallbackAcknowledge();
  }
}

// Waits on the calling thread for the client's next POST and checks its headers, leaving the body
// unread. It needs state 8 with no request open. Each return of false comes after a Close, so
// callers need only report the loss.
bool TzvHttpServerConnection::ReceiveCallbackRequest(uint32_t& aLength) {
  if (bcForcedDisconnect.load() || hscState.load() != 8 || hscRequestOpen.load()) {
    Close();
    return false;
  }
  const uint64_t queue = hscRequestQueue.load();
  uint32_t rc = zvplHttpErrOperationAborted;
  try {
    // A private completion queue, created on first use and kept, lets this thread wait for its own
    // request with a time limit. On the transport's queue a worker would take the completion.
    if (!hscCallbackPort) hscCallbackPort = std::make_unique<TzvplCompletionQueue>();
    hscCallbackRequest = TzvplHttpRequest{};
    if (queue != 0)
      rc = zvthHttpProc<TzvHttpReceiveRequestProc>("HttpReceiveHttpRequest")(
          queue, zvHttpRequestBufferSize, hscCallbackRequest, hscCallbackPort.get(), reinterpret_cast<uintptr_t>(this));
  } catch (const std::exception&) {
    rc = zvplHttpErrOperationAborted;
  }
  if (rc != 0) {
    Close();
    return false;
  }
  // The answer comes within the limit or the connection closes; a receive still armed then completes with the
  // closed queue onto the private port, which nobody reads any more.
  const auto* t = static_cast<TzvHttpTransport*>(bcTransport);
  // The first non-zero value wins: the connection's read timeout, the transport's timeout, the
  // HTTP idle timeout, else the largest 32-bit value. With 0, 0 and 30000 the wait is 30000.
  uint32_t limit = bscReadTimeout.load();
  if (limit == 0) limit = t->Timeout();
  if (limit == 0) limit = t->HttpIdleTimeout;
  if (limit == 0) limit = 0xFFFFFFFFu;
  TzvplCompletion done;
  if (!hscCallbackPort->Take(done, limit) || done.cError != 0) {
    // The request has arrived here but its headers did not fit the buffer. It is cancelled by its
    // id before the connection closes.
    if (done.cError == int32_t(zvplHttpErrMoreData))
      static_cast<void>(zvthHttpProc<TzvHttpCancelRequestProc>("HttpCancelHttpRequest")(
          queue, hscCallbackRequest.RequestId));
    Close();
    return false;
  }
  const TzvplHttpRequest& request = hscCallbackRequest;
  hscLastActivity.store(zvGetTickCount64());
  // Copied to the main request fields so that hscReceiveBody, DoWrite and the remote address work
  // on this request as on any other.
  hscRequest = request;
  hscRequestID.store(request.RequestId);
  hscRequestOpen.store(true);
  const std::string* text = zvthHttpFindHeader(request.Headers, "Content-Length");
  if (request.Method != "POST" || text == nullptr || !zvHttpParseContentLength(*text, aLength) ||
      aLength < uint32_t(zvBaseHeaderSize) || aLength > bcTransport->MaxMessageSize()) {
    Close();
    return false;
  }
  return true;
}

// The keep-alive acknowledges a message that has no reply, and its request stays open: the next
// DoWrite answers it. This is how the server always has a request ready to carry its next callback
// message.
void TzvHttpServerConnection::ReceiveCallbackAcknowledge() {
  uint32_t length = 0;
  if (!ReceiveCallbackRequest(length)) return;
  uint8_t head[zvBaseHeaderSize];
  try {
    ReadBodyFully(head, sizeof head);
  } catch (const EzvBaseException&) {
    return; // closed
  }
  const TzvBaseHeader h = zvDecodeBaseHeader(head, sizeof head);
  // A keep-alive is a bare header, so both lengths must equal the header size. Anything else means
  // that the two ends no longer agree on whose turn it is.
  if (length != uint32_t(zvBaseHeaderSize) || h.bhLength != length || h.bhMsgType != zvmtKeepAlive) {
    Close();
    return;
  }
  bcKeepAlive();
  uint8_t expected = 8;
  // An exchange from 8, not a plain store, so that a Close running meanwhile keeps its 0.
  hscState.compare_exchange_strong(expected, 7);
}

// Fills the buffer completely or closes the connection and raises; callers need not handle a
// partial read. A count above aLen is treated as a failure before the pointer moves.
void TzvHttpServerConnection::ReadBodyFully(uint8_t* aBuffer, size_t aLen) {
  while (aLen > 0) {
    size_t read = 0;
    const uint32_t rc = hscReceiveBody(aBuffer, aLen, read);
    if (rc != 0 || read == 0 || read > aLen) {
      Close();
      throw EzvBaseException(zvrcLostCommunication);
    }
    aBuffer += read;
    aLen -= read;
  }
}

// Reads the reply to a callback message into the caller's buffer. It returns the full body length
// even when the buffer is smaller, so a result above aBufferSize tells the caller that the data
// was cut.
int32_t TzvHttpServerConnection::Read(TzvBaseHeader& aHeader, void* aBuffer, int32_t aBufferSize) {
  uint32_t length = 0;
  if (!ReceiveCallbackRequest(length)) throw EzvBaseException(zvrcLostCommunication);
  uint8_t head[zvBaseHeaderSize];
  ReadBodyFully(head, sizeof head);
  aHeader = zvDecodeBaseHeader(head, sizeof head);
  if (aHeader.bhLength != length) {
    Close();
    throw EzvBaseException(zvrcLostCommunication);
  }
  const uint32_t body = length - zvBaseHeaderSize;
  // This overload delivers the bytes as received and does not decompress, so a compressed body is
  // refused instead of being handed over as plain data.
  if (body > 0 && aHeader.bhCompressType != 0 && aHeader.bhUncompressedSize != 0) {
    Close();
    throw EzvBaseException(zvrcLostCommunication);
  }
  const uint32_t direct = std::min<uint32_t>(body, aBufferSize > 0 ? uint32_t(aBufferSize) : 0);
  if (direct > 0) ReadBodyFully(static_cast<uint8_t*>(aBuffer), direct);
  // Reads the part that does not fit and drops it, so no rest of this body is left unread. A
  // 5000-byte body with a 4096-byte buffer stores 4096 bytes, discards 904 and returns 5000.
  // Pieces are limited to the size of the standard buffer used as scratch space.
  for (uint32_t rest = body - direct; rest > 0;) {
    const uint32_t piece = std::min(rest, zvHttpStdBufferSize);
    ReadBodyFully(hscInBufferStd.get(), piece);
    rest -= piece;
  }
  uint8_t expected = 8;
  hscState.compare_exchange_strong(expected, 7);
  return static_cast<int32_t>(body);
}

void TzvHttpServerConnection::Read(TzvReplyCallback aReplyCallback, void* aReplyCookie) {
  uint32_t length = 0;
  if (!ReceiveCallbackRequest(length)) throw EzvBaseException(zvrcLostCommunication);
  // The same rule as in HeadersReceived: without a registration a message may not exceed the
  // standard buffer size. It is checked before the allocation below.
  if (length > zvHttpStdBufferSize && bscRemoteTransport.load() == nullptr) {
    Close();
    throw EzvBaseException(zvrcLostCommunication);
  }
  std::vector<uint8_t> message(length);
  ReadBodyFully(message.data(), message.size());
  const TzvBaseHeader h = zvDecodeBaseHeader(message.data(), zvBaseHeaderSize);
  if (h.bhLength != length) {
    Close();
    throw EzvBaseException(zvrcLostCommunication);
  }
  uint8_t expected = 8;
  // Back to 7 before delivery, so code run by the reply callback may already write to this
  // connection.
  hscState.compare_exchange_strong(expected, 7);
  // The pointer leads into the local vector, which ends with this method; the data must be used or
  // copied during the call.
  bcTransport->btDeliverReply(h, message.data() + zvBaseHeaderSize, static_cast<int32_t>(length) - zvBaseHeaderSize,
                              aReplyCallback, aReplyCookie);
}

// ---- listening thread -----------------------------------------------------------------------------------------------

TzvHttpServerListenThread::TzvHttpServerListenThread(TzvHttpTransport* aTransport, const TzvString& aBaseUrl)
    : TzvInitThread(zvTransportThreadPrioritySystem(aTransport->ListenThreadPriority())), hssltTransport(aTransport),
      hssltBaseUrl(aBaseUrl), hssltUrl(aBaseUrl + u"new/") {
  zvtName = u"[" + aTransport->Name() + u": " + aTransport->ClassName() + u"] TzvHttpServerListenThread (" + hssltUrl +
            u")";
}

TzvHttpServerListenThread::~TzvHttpServerListenThread() {
  CloseHandles();
}

TzvThreadExceptionClass TzvHttpServerListenThread::ThreadExceptionClass() const {
  return zvThreadExceptionClassOf<EzvInitThread>(u"EzvInitThread");
}

void TzvHttpServerListenThread::CloseHandles() {
  zvthHttpCloseQueue(hssltRequestQueue);
  zvthHttpCloseGroup(hssltUrlGroup);
}

void TzvHttpServerListenThread::DoBeforeExecute() {
  zvthHttpCreateGroupAndQueue(hssltTransport->htHttpServerSession(), hssltUrl, hssltUrlGroup, hssltRequestQueue);
}

// Receives one request at a time and blocks in between. Each accepted GET creates a connection and
// is answered with its GUID; failures are logged or cancelled and the loop goes on, so one bad
// request does not end the listener.
void TzvHttpServerListenThread::InnerExecute() {
  while (!Terminated()) {
    const uint64_t queue = hssltRequestQueue.load();
    if (queue == 0) break;
    TzvplHttpRequest request;
    const uint32_t rc = zvthHttpProc<TzvHttpReceiveRequestProc>("HttpReceiveHttpRequest")(
        queue, zvHttpRequestBufferSize, request, nullptr, 0);
    // Checked right after the receive, because Shutdown wakes it by closing the queue. That is a
    // normal end and must not be logged as an error.
    if (Terminated() || hssltRequestQueue.load() == 0 || rc == zvplHttpErrOperationAborted) break;
    auto cancel = [&] {
      static_cast<void>(zvthHttpProc<TzvHttpCancelRequestProc>("HttpCancelHttpRequest")(queue, request.RequestId));
    };
    if (rc != 0 && rc != zvplHttpErrMoreData) {
      try {
        // Turns the error number into an exception only so that HandleException can log its text.
        zvHttpCheck(rc, u"HttpReceiveHttpRequest");
      } catch (Exception& e) {
        HandleException(e);
      }
      continue;
    }
    // For oversized headers the request exists but was not read in full; it is cancelled like a
    // request with another method.
    if (rc == zvplHttpErrMoreData || request.Method != "GET") {
      cancel();
      continue;
    }
    uint8_t guid[16];
    bool created = false;
    try {
      created = hssltTransport->htCreateServerConnection(hssltBaseUrl, guid);
    } catch (Exception& e) {
      HandleException(e);
    } catch (const std::exception&) {
    }
    if (!created) {
      cancel();
      continue;
    }
    // The answer's body is the 16 raw GUID bytes, not the text form. The connection's URL is
    // already registered at this point, so the client can post to it as soon as it has the answer.
    const uint32_t sent = zvthHttpProc<TzvHttpSendResponseProc>("HttpSendHttpResponse")(
        queue, request.RequestId, 200, {}, {std::string_view(reinterpret_cast<const char*>(guid), sizeof guid)},
        false);
    if (Terminated() || hssltRequestQueue.load() == 0) break;
    // The new connection stays behind without a client. It has no registration, so the sweeper
    // closes it once it has been idle long enough.
    if (sent != 0) cancel();
  }
}

void TzvHttpServerListenThread::DoAfterExecute() {
  CloseHandles();
  TzvInitThread::DoAfterExecute();
}

void TzvHttpServerListenThread::HandleException(Exception& aException) {
  hssltTransport->htLogThreadError(zvtName, aException.Message());
}

void TzvHttpServerListenThread::Shutdown() {
  // Set before the queue closes, so the woken loop finds the flag and leaves.
  Terminate();
  // Closing the queue ends the waiting receive.
  zvthHttpCloseQueue(hssltRequestQueue);
}

// ---- registration ---------------------------------------------------------------------------------------------------

TzvHttpRemoteTransport::TzvHttpRemoteTransport(TzvBasePooledTransport* aTransport,
                                               TzvBaseServerConnection* aConnection, uint8_t aRemoteMsgVersion,
                                               uint32_t aHeartbeatInterval)
    : TzvBaseRemoteTransport(aTransport, aConnection, aRemoteMsgVersion, aHeartbeatInterval) {
  // The full URL can be read only while the registering request is open, so both base URLs are
  // copied now. Removing the GUID part leaves the base address as the client wrote it, which may
  // differ from the one the server listens on.
  if (auto* c = dynamic_cast<TzvHttpServerConnection*>(aConnection)) {
    const TzvString full = c->RequestFullUrl();
    hrtClientBaseUrl = full.empty() ? TzvString() : zvHttpRemoveFirstNoCase(full, c->hscGUIDString);
    hrtServerBaseUrl = c->hscBaseUrl;
  }
}

TzvString zvHttpClientBaseUrl(TzvTransportID aRegistration) {
  TzvBaseRemoteTransport* rt = nullptr;
  if (TzvBaseRemoteTransport::LookupByID(aRegistration, rt) != 0 || rt == nullptr) return TzvString();
  TzvString result;
  if (auto* h = dynamic_cast<TzvHttpRemoteTransport*>(rt)) result = h->hrtClientBaseUrl;
  // The lookup returns the object locked. The text is copied before the unlock because the object
  // may go away afterwards. An unknown id or a registration of another transport type gives an
  // empty string.
  rt->Unlock();
  return result;
}

TzvString zvHttpServerBaseUrl(TzvTransportID aRegistration) {
  TzvBaseRemoteTransport* rt = nullptr;
  if (TzvBaseRemoteTransport::LookupByID(aRegistration, rt) != 0 || rt == nullptr) return TzvString();
  TzvString result;
  if (auto* h = dynamic_cast<TzvHttpRemoteTransport*>(rt)) result = h->hrtServerBaseUrl;
  rt->Unlock();
  return result;
}

TzvString TzvHttpRemoteSessionCallback::GetClientBaseUrl() {
  return zvHttpClientBaseUrl(TransportHandle());
}

TzvString TzvHttpRemoteSessionCallback::GetServerBaseUrl() {
  return zvHttpServerBaseUrl(TransportHandle());
}

TzvRemoteSessionCallback* TzvHttpRemoteSession::brsCreateCallback() {
  return new TzvHttpRemoteSessionCallback(brsRemoteTransport != nullptr ? brsRemoteTransport->Handle() : 0, Handle(),
                                          brsSessionID);
}

// ---- the transport --------------------------------------------------------------------------------------------------

TzvHttpTransport::TzvHttpTransport(TzvComponent* aOwner) : TzvBasePooledTransport(aOwner) {
  btPort = 443;
}

// Things that use the session stop first, and the session closes last. The sweeper must be joined
// here because destroying a std::thread that is still joinable ends the process.
TzvHttpTransport::~TzvHttpTransport() {
  zvWSDStopPublishing(this);
  StopSweeper();
  ShutdownListenThreads();
  zvthHttpCloseAndNull(htServerSession, "HttpCloseServerSession");
}

void TzvHttpTransport::RegisterClasses() {
  TzvRegisterableComponent::RegisterClass<TzvHttpTransport>();
}

void TzvHttpTransport::UnregisterClasses() {
  TzvRegisterableComponent::UnregisterClass<TzvHttpTransport>();
}

const TzvComponentExceptionClass* TzvHttpTransport::ComponentExceptionClass() const {
  return &zvHttpTransportExceptionClass;
}

bool TzvHttpTransport::Supported() {
  return TzvBasePooledTransport::Supported() && zvLoadHttpApiLibrary() == 3;
}

// In send mode the setting is "name@address", otherwise just the name. The name becomes part of
// the URL path, so only ASCII letters, digits, "-" and "_" are allowed.
void TzvHttpTransport::CheckServerName() {
  const TzvString name = zvthHttpTrim(ServerName());
  if (name.empty()) zvcRaise(TzvString(u"A server name must be specified for the transport"));
  TzvString part = name;
  if (btMode == TzvTransportMode::zvtmSend) {
    const size_t at = name.find(u'@');
    const TzvString format = u"The server name must be in the format \"name@address\"";
    // The first "@" separates the parts. Position 0, as in "@host", means an empty name; a second
    // "@" ends up in the address and is refused below.
    if (at == TzvString::npos || at < 1) zvcRaise(format);
    part = zvthHttpTrim(name.substr(0, at));
    const TzvString address = zvthHttpTrim(name.substr(at + 1));
    if (part.empty() || address.empty()) zvcRaise(format);
    // An address that would change the URL (path, query, user part, port or blanks) is refused.
    for (char16_t c : address)
      if (c <= u' ' || c == u'/' || c == u'\\' || c == u'?' || c == u'#' || c == u'@' || c == u'%' || c == u'[' ||
          c == u']')
        zvcRaise(format);
    // One colon would be a port, as in "host:8080", and the port has its own setting. An IPv6
    // address such as "fe80::1" has at least two and passes, written without brackets.
    if (std::count(address.begin(), address.end(), u':') == 1) zvcRaise(format);
  }
  if (part.empty()) zvcRaise(TzvString(u"A server name must be specified for the transport"));
  for (char16_t c : part) {
    const bool ok = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-' ||
                    c == u'_';
    if (!ok) zvcRaise(zvrcInvalidName, u"Invalid character in server name: %s", {TzvString(1, c)});
  }
}

TzvBaseRemoteSession* TzvHttpTransport::btCreateRemoteSession(TzvBaseRemoteTransport* aRemoteTransport,
                                                              TzvSessionID aSessionID, uint32_t aClientVersion,
                                                              uint32_t aServerVersion) {
  return new TzvHttpRemoteSession(this, aRemoteTransport, aSessionID, aClientVersion, aServerVersion);
}

TzvBaseRemoteTransport* TzvHttpTransport::btCreateRemoteTransport(TzvBaseServerConnection* aConnection,
                                                                  uint8_t aRemoteMsgVersion,
                                                                  uint32_t aHeartbeatInterval) {
  return new TzvHttpRemoteTransport(this, aConnection, aRemoteMsgVersion, aHeartbeatInterval);
}

void TzvHttpTransport::GetBoundAddresses(TzvStringList& aList) {
  aList.Clear();
  if (btMode != TzvTransportMode::zvtmListen) return;
  // Gives the configured entries as they were entered, so "*" or an empty list appears as such and
  // not as the effective "+".
  aList.AddStrings(htListenAddressList);
}

// Takes effect at the next start, since scStarting reads the list once to create its listening
// threads.
void TzvHttpTransport::SetListenAddresses(const TzvStringList& aValue) {
  htListenAddressList.Clear();
  htListenAddressList.AddStrings(aValue);
}

void TzvHttpTransport::SetTemplateBasePath(const TzvString& aValue) {
  // Setting the same value again is allowed on an active transport; only a real change requires it
  // to be inactive.
  if (aValue == htTemplateBasePath) return;
  EnsureInactive();
  htTemplateBasePath = aValue;
}

void TzvHttpTransport::SetTemplateBaseUrl(const TzvString& aValue) {
  if (aValue == htTemplateBaseUrl) return;
  EnsureInactive();
  htTemplateBaseUrl = aValue;
}

void TzvHttpTransport::scInitialize() {
  htHadRetry = false;
  if (btMode == TzvTransportMode::zvtmListen) {
    // Server mode needs the HTTP API before the base class initialises. If a later step raises,
    // the catch block gives the context back, so a failed activation leaves nothing held.
    htHttpServerContext = zvHttpAcquireServerContext();
    if (!htHttpServerContext) zvcRaise(zvrcCapabilityNotSupported, TzvString(u"Can't load http.sys API"));
    htHttpServerInitialized = true;
  }
  try {
    TzvBasePooledTransport::scInitialize();
    CheckServerName();
  } catch (...) {
    htHttpServerContext = nullptr;
    htHttpServerInitialized = false;
    throw;
  }
}

void TzvHttpTransport::scDeactivate() {
  // The base class deactivates first, while the HTTP context it may still need is held.
  TzvBasePooledTransport::scDeactivate();
  htHttpServerContext = nullptr;
  htHttpServerInitialized = false;
  htHadRetry = false;
}

void TzvHttpTransport::scStarting() {
  htHadRetry = false;
  if (btMode == TzvTransportMode::zvtmSend) {
    const TzvString name = zvthHttpTrim(ServerName());
    const size_t at = name.find(u'@');
    if (at == TzvString::npos || at < 1) zvcRaise(TzvString(u"The server name must be in the format \"name@address\""));
    htServerName = zvthHttpTrim(name.substr(0, at));
    htServerAddress = zvthHttpTrim(name.substr(at + 1));
    if (htServerName.empty() || htServerAddress.empty())
      zvcRaise(TzvString(u"The server name must be in the format \"name@address\""));
    htActualBasePath = zvthHttpReplaceFirst(htTemplateBasePath, u"{servername}", htServerName);
    htUpdateClientSecurityFlag();
    htClientConnectionCloseError.store(false);
  }
  htFirstConnect = true;
  // Resets htFirstConnect when the method ends, also when an exception leaves it, so the flag is
  // true only during a start.
  struct TClear {
    bool& b;
    ~TClear() { b = false; }
  } clear{htFirstConnect};
  TzvBasePooledTransport::scStarting();
  if (btMode != TzvTransportMode::zvtmListen || btServerStarted.load()) return;
  // Set before the listening threads exist, because htCreateServerConnection refuses clients while
  // it is false.
  btServerStarted.store(true);
  try {
    uint64_t session = 0;
    // Milliseconds are rounded up to whole seconds with a minimum of one: 1500 gives 2, and 0
    // gives 1.
    const unsigned idle = std::max<unsigned>(1, (HttpIdleTimeout + 999) / 1000);
    zvHttpCheck(zvthHttpProc<TzvHttpCreateServerSessionProc>("HttpCreateServerSession")(session, idle),
                u"HttpCreateServerSession");
    htServerSession.store(session);
    const TzvString urlTemplate = zvHttpListenUrlTemplate(htTemplateBaseUrl, htTemplateBasePath, btPort, ServerName());
    const std::vector<TzvString> addresses = zvHttpEffectiveListenAddresses(htListenAddressList);
    {
      TzvPadlockGuard guard(htThreadsLock);
      htListenAddresses = addresses;
    }
    for (const TzvString& a : addresses) {
      // The thread is created outside htThreadsLock, so its set-up does not block callers that
      // read the list; the lock covers only the insertion.
      TzvHttpServerListenThread* t = zvCreateThread<TzvHttpServerListenThread>(this, zvHttpAddressBaseUrl(urlTemplate, a));
      TzvPadlockGuard guard(htThreadsLock);
      htListenThreads.push_back(t);
    }
    StartSweeper();
    // Publishing never fails the start: without it the transport runs on, not announced.
    if (btRespondToBroadcasts) zvWSDStartPublishing(this, addresses, urlTemplate);
  } catch (...) {
    // Listeners stop before the session closes, and the flag is cleared last, so the transport can
    // be started again after a failure.
    ShutdownListenThreads();
    zvthHttpCloseAndNull(htServerSession, "HttpCloseServerSession");
    btServerStarted.store(false);
    throw;
  }
}

void TzvHttpTransport::ShutdownListenThreads() {
  std::vector<TzvHttpServerListenThread*> listeners;
  {
    TzvPadlockGuard guard(htThreadsLock);
    // The list is emptied under the lock, and the threads are stopped outside it. A second call
    // finds nothing to do, and ListenUrls does not wait while the threads end.
    listeners.swap(htListenThreads);
    htListenAddresses.clear();
  }
  // Last first.
  for (auto it = listeners.rbegin(); it != listeners.rend(); ++it) {
    // Guards each listener separately, so a failure in one does not keep the others running.
    try {
      (*it)->Shutdown();
      (*it)->Free();
    } catch (...) {
    }
  }
}

void TzvHttpTransport::scStopping() {
  // A callback thread's answer is a POST that waits for the server's next message: the threads stop first, so that
  // the stop does not wait for the dispatch that is writing that answer.
  if (btMode == TzvTransportMode::zvtmSend) btStopCallbackThreads();
  // Cleared first so that a listener still handling a GET creates no new connection while the rest
  // is being stopped.
  btServerStarted.store(false);
  StopSweeper();
  ShutdownListenThreads();
  htActualBasePath.clear();
  TzvBasePooledTransport::scStopping();
  // Closed after the base class has stopped, because the URL groups of listeners and connections
  // were created in this session.
  zvthHttpCloseAndNull(htServerSession, "HttpCloseServerSession");
  zvWSDStopPublishing(this);
  htHadRetry = false;
}

TzvRef<IzvActiveBroadcast> TzvHttpTransport::BeginBroadcast(IzvBroadcastReplyHandler* aHandler, uint32_t aInterval) {
  return zvNew<TzvWSDActiveBroadcast>(this, aInterval, aHandler);
}

std::vector<TzvString> TzvHttpTransport::ListenUrls() {
  std::vector<TzvString> urls;
  // Listeners leave the list under this lock before they are freed, so the pointers read here are
  // still alive.
  TzvPadlockGuard guard(htThreadsLock);
  for (auto* t : htListenThreads)
    urls.push_back(t->Url());
  return urls;
}

std::vector<TzvString> TzvHttpTransport::ListenThreadNames() {
  std::vector<TzvString> names;
  TzvPadlockGuard guard(htThreadsLock);
  for (auto* t : htListenThreads)
    names.push_back(t->zvtName);
  return names;
}

bool TzvHttpTransport::htCreateServerConnection(const TzvString& aBaseUrl, uint8_t* aGuid) {
  if (!btServerStarted.load() || CompletionQueue() == nullptr) return false;
  // Zero means no limit. At the limit the result is false, and the listening thread cancels the
  // client's request.
  if (MaxConnections != 0) {
    TzvPadlockGuard guard(btServerConnectionsLock);
    if (btServerConnections.size() >= MaxConnections) return false;
  }
  auto* c = new TzvHttpServerConnection(this, aBaseUrl);
  c->bcAddActive(); // held during set-up
  // The count taken above is returned on each way out. It keeps the connection usable for the GUID
  // copy below, even if a worker closes it right after Start.
  struct TRelease {
    TzvHttpServerConnection* c;
    ~TRelease() { c->bcReleaseActive(); }
  } release{c};
  try {
    c->Start();
  } catch (...) {
    // No request queue is open, so the normal shutdown by marker is skipped: setting bscClosing
    // keeps a later Close from posting one, and Free is called directly.
    c->hscState.exchange(0);
    c->bscClosing.store(1);
    c->Free();
    throw;
  }
  std::memcpy(aGuid, c->hscGUID, sizeof c->hscGUID);
  btCreateWorkerIfNeeded();
  return true;
}

void TzvHttpTransport::StartSweeper() {
  // Assigning to a std::thread that is still joinable ends the process, so an earlier sweeper is
  // stopped and joined first. That sets htSweeperStop, which is why the flag is reset afterwards.
  StopSweeper();
  {
    std::lock_guard<std::mutex> guard(htSweeperLock);
    htSweeperStop = false;
  }
  htSweeper = std::thread([this] {
    std::unique_lock<std::mutex> lock(htSweeperLock);
    while (!htSweeperStop) {
      // Looks four times per timeout, within 10 to 1000 ms: a timeout of 60000 gives 1000, and 20
      // gives 10. It is computed anew each round, so a changed timeout is picked up.
      const uint32_t slice = std::clamp<uint32_t>(UnregisteredIdleTimeout / 4, 10, 1000);
      htSweeperWake.wait_for(lock, std::chrono::milliseconds(slice));
      if (htSweeperStop) break;
      // The sweep runs without the lock, so StopSweeper can set its flag at any time. Exceptions
      // are caught because one that left the thread function would end the process.
      lock.unlock();
      try {
        htCloseIdleUnregistered();
      } catch (...) {
      }
      lock.lock();
    }
  });
}

void TzvHttpTransport::StopSweeper() {
  {
    // Changing the flag under the lock prevents a lost wake-up: the sweeper either sees the flag
    // before it waits or is already waiting when it is notified.
    std::lock_guard<std::mutex> guard(htSweeperLock);
    htSweeperStop = true;
  }
  htSweeperWake.notify_all();
  // The test makes repeated calls harmless, as from scStopping and then the destructor, and also a
  // call when no sweeper was started.
  if (htSweeper.joinable()) htSweeper.join();
}

int TzvHttpTransport::htCloseIdleUnregistered() {
  if (UnregisteredIdleTimeout == 0) return 0;
  const uint64_t now = zvGetTickCount64();
  std::vector<TzvHttpServerConnection*> idle;
  {
    TzvPadlockGuard guard(btServerConnectionsLock);
    for (TzvBaseServerConnection* b : btServerConnections) {
      auto* c = dynamic_cast<TzvHttpServerConnection*>(b);
      // Only connections that wait for headers (state 2) and have no registration qualify. One
      // that is reading or dispatching a message is left alone, however old its last activity is.
      if (c == nullptr || c->bscRemoteTransport.load() != nullptr || c->State() != 2) continue;
      if (zvTicksSince(now, c->hscLastActivity.load()) < UnregisteredIdleTimeout) continue;
      // Counted under the lock so that the connection stays alive after it is released; one that
      // can no longer be counted is already going away and is skipped. The closing itself happens
      // outside the lock.
      if (c->bcTryAddActive()) idle.push_back(c);
    }
  }
  for (TzvHttpServerConnection* c : idle) {
    c->ForceDisconnect();
    c->bcReleaseActive();
  }
  return int(idle.size());
}

// Swallows its own failures, because a listening thread calls it while handling an error and must
// go on.
void TzvHttpTransport::htLogThreadError(const TzvString& aThreadName, const TzvString& aMessage) {
  try {
    btLogInfo(TzvTransportLogOption::zvtpLogErrors, aThreadName + u": " + aMessage);
  } catch (...) {
  }
}

// ---- settings -------------------------------------------------------------------------------------------------------

void TzvHttpTransport::GetConfigSettings(TzvBaseSettings& aSettings) {
  TzvBasePooledTransport::GetConfigSettings(aSettings);
  aSettings.AddSetting(new TzvBaseSetting(u"ListenThreadPriority", TzvVariant(TzvString(u"tpNormal")),
                                          TzvSettingType::zvstThreadPriority, u"ListenThreadPriority"));
  aSettings.AddSetting(new TzvBaseSetting(u"ListenAddresses", TzvVariant(TzvString(u"*")),
                                          TzvSettingType::zvstString, u"ListenAddresses"));
  aSettings.AddSetting(new TzvBaseSetting(u"BroadcastLocalhost", TzvVariant(TzvString(u"false")),
                                          TzvSettingType::zvstBoolean, u"BroadcastLocalhost"));
}

void TzvHttpTransport::LoadConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvBasePooledTransport::LoadConfig(aConfig);
  htListenThreadPriority = zvptSettingsReadPriority(aConfig, u"ListenThreadPriority", htListenThreadPriority);
  // A missing or unreadable entry means all addresses, the same default that SaveConfig writes for
  // an empty list.
  TzvString text = u"*";
  try {
    text = aConfig.GetValue(u"ListenAddresses", TzvVariant(TzvString(u"*"))).ToString();
  } catch (const std::exception&) {
  }
  htListenAddressList.SetCommaText(text);
  // Stores that keep settings as text give "True"/"False" back as strings: converted, not taken as a typed Boolean.
  try {
    BroadcastLocalhost =
        zvVariantToBoolDef(aConfig.GetValue(u"BroadcastLocalhost", TzvVariant(BroadcastLocalhost)), BroadcastLocalhost);
  } catch (const std::exception&) {
  }
  // Reads a number with the current value as default and keeps that value when the stored one does
  // not fit 32 unsigned bits: -1 and 4294967296 are both ignored.
  auto readCount = [&](const TzvString& aName, uint32_t& aValue) {
    const int64_t v = zvptSettingsReadInt(aConfig, aName, int64_t(aValue));
    if (v >= 0 && v <= int64_t(0xFFFFFFFF)) aValue = static_cast<uint32_t>(v);
  };
  readCount(u"HttpIdleTimeout", HttpIdleTimeout);
  readCount(u"UnregisteredIdleTimeout", UnregisteredIdleTimeout);
  readCount(u"MaxConnections", MaxConnections);
}

void TzvHttpTransport::SaveConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvBasePooledTransport::SaveConfig(aConfig);
  aConfig.SetValue(u"ListenThreadPriority", TzvVariant(int32_t(htListenThreadPriority)));
  aConfig.SetValue(u"ListenAddresses",
                   TzvVariant(htListenAddressList.Count() == 0 ? TzvString(u"*") : htListenAddressList.CommaText()));
  aConfig.SetValue(u"BroadcastLocalhost", TzvVariant(BroadcastLocalhost));
  // Stored as 64-bit, since a value above 2147483647 would turn negative as a signed 32-bit number
  // and readCount would then ignore it.
  aConfig.SetValue(u"HttpIdleTimeout", TzvVariant(int64_t(HttpIdleTimeout)));
  aConfig.SetValue(u"UnregisteredIdleTimeout", TzvVariant(int64_t(UnregisteredIdleTimeout)));
  aConfig.SetValue(u"MaxConnections", TzvVariant(int64_t(MaxConnections)));
}

void TzvHttpTransport::SaveSettingsToStream(TzvWriter& aWriter) {
  TzvBasePooledTransport::SaveSettingsToStream(aWriter);
  // The format version comes right after the base class data. LoadSettingsFromStream branches on
  // it, so a change to the fields that follow needs a new number there and here.
  aWriter.WriteInteger(int32_t(2));
  aWriter.WriteString(zvTransportThreadPriorityName(htListenThreadPriority));
}

void TzvHttpTransport::LoadSettingsFromStream(TzvReader& aReader) {
  TzvBasePooledTransport::LoadSettingsFromStream(aReader);
  const int32_t version = aReader.ReadInteger();
  // Version 1 holds only a port and leaves the thread priority as it is; version 2 holds only the
  // priority's name. Another version, a port outside 0 to 65535 or an unknown name raises.
  if (version == 1) {
    const int32_t port = aReader.ReadInteger();
    if (port < 0 || port > 65535) zvcRaise(zvrcIncompatibleStream);
    SetPort(static_cast<uint16_t>(port));
    return;
  }
  if (version != 2) zvcRaise(zvrcIncompatibleStream);
  TzvTransportThreadPriority listen;
  if (!zvTransportThreadPriorityFromName(aReader.ReadString(), listen)) zvcRaise(zvrcIncompatibleStream);
  // Assigned only after the name was recognised, so a bad stream leaves the former priority in
  // place.
  htListenThreadPriority = listen;
}

// ---- registration ---------------------------------------------------------------------------------------------------

void zvHttpTransportRegisterClasses() {
  TzvHttpTransport::RegisterClasses();
}

void zvHttpTransportUnregisterClasses() {
  TzvHttpTransport::UnregisterClasses();
}

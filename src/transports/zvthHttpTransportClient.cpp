// TzvHttpTransport, send mode: the client connection on the HTTP client layer, and the client operations of the
// transport (security flags, certificate events, the one retry per start).
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zvllConst.h"
#include "zvllSysUtils.h"
#include "zvthHttpTransport.h"
#include "zvthWinCryptUtils.h"
#include "platform/http/zvplHttpClient.h"

namespace {

// The secure-failure bits of a peer certificate's problems.
uint32_t zvthClientFailureBits(unsigned aProblems) {
  uint32_t bits = 0;
  if (aProblems & zvplCertUnknownCa) bits |= zvWinHttpSecureFailureInvalidCA;
  if (aProblems & zvplCertInvalidDate) bits |= zvWinHttpSecureFailureCertDateInvalid;
  if (aProblems & zvplCertNameMismatch) bits |= zvWinHttpSecureFailureCertCNInvalid;
  // Two problem bits fold into one flag here, so wrong usage and any other error can't be told
  // apart in the result.
  if (aProblems & (zvplCertWrongUsage | zvplCertOtherError)) bits |= zvWinHttpSecureFailureInvalidCert;
  return bits;
}

// The problems the ignore flags accept.
unsigned zvthClientIgnoredProblems(uint32_t aSecurityFlag) {
  unsigned ignored = 0;
  if (aSecurityFlag & zvWinHttpIgnoreUnknownCA) ignored |= zvplCertUnknownCa;
  if (aSecurityFlag & zvWinHttpIgnoreCertDateInvalid) ignored |= zvplCertInvalidDate;
  if (aSecurityFlag & zvWinHttpIgnoreCertCNInvalid) ignored |= zvplCertNameMismatch;
  if (aSecurityFlag & zvWinHttpIgnoreCertWrongUsage) ignored |= zvplCertWrongUsage;
  // zvplCertOtherError has no ignore flag, so it never enters this set, and a certificate carrying
  // it is refused whatever the settings say.
  return ignored;
}

// The certificates of the "ROOT" store (PEM files of its folder); none when the store cannot be read.
std::vector<std::string> zvthClientRootCertificates() {
  std::vector<std::string> result;
  try {
    const std::filesystem::path folder = std::filesystem::path(zvCertRoot()) / "ROOT";
    // The error_code overload makes a missing folder give an empty loop instead of an exception.
    // Stepping to the next entry can still throw, which the outer catch turns into keeping
    // whatever was collected so far.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      if (!entry.is_regular_file(ec)) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      // The whole text of a file goes in as one entry, even if it holds several certificates;
      // files without a PEM certificate line are skipped.
      if (text.str().find("-----BEGIN CERTIFICATE-----") != std::string::npos) result.push_back(text.str());
    }
  } catch (...) {
  }
  return result;
}

// Finds the first header of that name without regard to case, as HTTP field names require. The
// result points into aResponse and lives only as long as it does; nullptr means the header is
// absent.
const std::string* zvthClientHeader(const TzvplHttpResponse& aResponse, std::string_view aName) {
  for (const auto& h : aResponse.Headers) {
    if (h.first.size() != aName.size()) continue;
    bool same = true;
    // The casts matter because std::tolower is undefined for negative char values, which header
    // bytes above 127 can be.
    for (size_t i = 0; i < aName.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(h.first[i])) == std::tolower(static_cast<unsigned char>(aName[i]));
    if (same) return &h.second;
  }
  return nullptr;
}

TzvString zvthClientMarked(const TzvString& aText) {
  return zvcOrgMessageMarker() + u"\r\n\r\n" + aText;
}

} // namespace

// ---- client operations of the transport -----------------------------------------------------------------------------

TzvBaseClientConnection* TzvHttpTransport::btCreateClientConnection() {
  return new TzvHttpClientConnection(this);
}

// Folds the four ClientIgnore settings into one flag word. A change to a setting has no effect on
// the flag until this runs again, which is why htShouldRetry calls it after the application agreed
// to a retry.
void TzvHttpTransport::htUpdateClientSecurityFlag() {
  uint32_t flags = 0;
  if (ClientIgnoreUnknownCA) flags |= zvWinHttpIgnoreUnknownCA;
  if (ClientIgnoreCertDateInvalid) flags |= zvWinHttpIgnoreCertDateInvalid;
  if (ClientIgnoreCertCNInvalid) flags |= zvWinHttpIgnoreCertCNInvalid;
  if (ClientIgnoreCertWrongUsage) flags |= zvWinHttpIgnoreCertWrongUsage;
  htClientSecurityFlag = flags;
}

// Asked by InitializeOnce after the TLS check has already passed, so it can only narrow what is
// accepted. Without a handler the answer is yes, and a handler has to set accept to false to
// refuse.
bool TzvHttpTransport::htAcceptServerCertificate(const std::string& aCertPem) {
  if (!OnAcceptServerCertificate) return true;
  bool accept = true;
  OnAcceptServerCertificate(this, aCertPem, accept);
  return accept;
}

// AskShouldRetry tests this before it opens an extra connection, so nothing is fetched when the
// question could not be put anyway.
bool TzvHttpTransport::htCanRetry() {
  return htFirstConnect && !htHadRetry && static_cast<bool>(OnShouldRetryConnection);
}

// Puts the retry question to the application. The handler may change the ClientIgnore settings, so
// a yes recomputes the flag before the next session copies it. htHadRetry is set after a no as
// well, so the question isn't asked twice.
bool TzvHttpTransport::htShouldRetry(TzvWinHttpCallbackStatusFlags aFlags, const std::string& aCertPem) {
  if (!htCanRetry()) return false;
  bool retry = false;
  OnShouldRetryConnection(this, aFlags, aCertPem, retry);
  if (retry) htUpdateClientSecurityFlag();
  htHadRetry = true;
  return retry;
}

TzvString TzvHttpTransport::UserAgent() {
  return u"Zorvane " + Version();
}

// ---- client connection ----------------------------------------------------------------------------------------------

TzvHttpClientConnection::TzvHttpClientConnection(TzvHttpTransport* aTransport) : TzvBaseClientConnection(aTransport) {}

TzvHttpClientConnection::~TzvHttpClientConnection() {
  // The transport may be gone by now (the delayed release): only our own state goes.
  std::lock_guard<std::mutex> guard(hccSessionLock);
  hccSession.reset();
}

// The disconnect comes first because it uses the transport to send the close message, which the
// destructor can't count on any more.
void TzvHttpClientConnection::bcFinalize() {
  ForceDisconnect();
  TzvBaseClientConnection::bcFinalize();
}

// Builds a session with the trusted certificates and the certificate check, without sending
// anything. The relaxed kind accepts every certificate and only records it, so it serves
// AskShouldRetry for fetching the certificate to show; the message traffic runs on the strict
// kind.
std::unique_ptr<TzvplHttpClientSession> TzvHttpClientConnection::NewSession(bool aRelaxed) {
  TzvHttpTransport* t = Transport();
  auto session = std::make_unique<TzvplHttpClientSession>(zvStringToUtf8(t->ServerAddress()), t->Port());
  if (!t->ClientConnectAddress.empty()) session->SetConnectAddress(t->ClientConnectAddress);
  for (const std::string& pem : zvthClientRootCertificates())
    session->AddTrustedCertificate(pem);
  for (const std::string& pem : t->ExtraTrustedCertificates)
    session->AddTrustedCertificate(pem);
  // Only a starting value: InitializeOnce and AskShouldRetry set their own limits before the first
  // request.
  session->SetTimeouts(t->ClientConnectTimeout(), 0);
  if (aRelaxed) {
    session->SetCertCheck([this](const TzvplHttpPeerCert& aCert) {
      hccRetrievedCert = aCert.Pem;
      return true;
    });
  } else {
    // The ignored set is copied into the check, so a session keeps the settings it was made with.
    // A retry with changed settings therefore needs a new session.
    const unsigned ignored = zvthClientIgnoredProblems(t->ClientSecurityFlag());
    session->SetCertCheck([this, t, ignored](const TzvplHttpPeerCert& aCert) {
      // A single problem that isn't ignored is enough to refuse. With an unknown CA and a name
      // mismatch, and only the unknown CA ignored, refused holds the name mismatch and the check
      // returns false.
      const unsigned refused = aCert.Problems & ~ignored;
      if (refused != 0) {
        // Stores the flags of all problems, including the ignored ones, for Initialize to read
        // after the request has failed. The check can only answer yes or no, so the reason has to
        // travel through this field.
        hccSecurityFailure.store(zvthClientFailureBits(aCert.Problems));
        return false;
      }
      t->htLogThreadError(u"TzvHttpClientConnection",
                          u"Server certificate accepted despite: " +
                              zvWinHttpCallbackStatusFlagsToString(
                                  zvWinHttpCallbackStatusFlags(zvthClientFailureBits(aCert.Problems))));
      return true;
    });
  }
  return session;
}

// Connects, and on a certificate failure may ask the application and start over once.
// hccDisconnecting stays true until InitializeOnce has succeeded, so a ForceDisconnect during a
// failed start sends no close message for a connection the server hasn't named yet.
void TzvHttpClientConnection::Initialize() {
  hccDisconnecting.store(true);
  TzvBaseClientConnection::Initialize();
  try {
    InitializeOnce();
  } catch (const EzvBaseException& e) {
    // Errors with this code already carry their final marked text, such as a wrong status code,
    // and no retry would be offered for them. Other errors go on to the retry question and are
    // then raised under this code.
    if (e.ErrorCode() == zvrcCannotConnect) throw;
    {
      std::lock_guard<std::mutex> guard(hccSessionLock);
      hccSession.reset();
    }
    const uint32_t flags = hccSecurityFailure.load();
    TzvString text = u"\r\n\r\n" + e.Message();
    if (flags != 0) text += u"\r\n\r\n" + zvWinHttpCallbackStatusFlagsToString(zvWinHttpCallbackStatusFlags(flags));
    if (flags != 0 && AskShouldRetry(flags)) {
      hccSecurityFailure.store(0);
      // The recursion ends because htShouldRetry has set htHadRetry by now, so a second
      // certificate failure gets no further question and falls through to the raise below.
      Initialize();
      return;
    }
    Transport()->zvcRaise(zvrcCannotConnect, zvcOrgMessageMarker() + text);
  }
}

// Asks the server for a new connection with a GET on the "new/" path and takes the 16 bytes of the
// answer as the GUID. The session stays local until every check has passed, so a failure on the
// way destroys it and leaves hccSession untouched.
void TzvHttpClientConnection::InitializeOnce() {
  TzvHttpTransport* t = Transport();
  hccSecurityFailure.store(0);
  std::unique_ptr<TzvplHttpClientSession> session = NewSession(false);
  // The creation answer comes at once: a server that stalls it fails the connection after the idle limit.
  session->SetTimeouts(t->ClientConnectTimeout(), long(t->HttpIdleTimeout));
  TzvplHttpResponse response;
  std::string error;
  const int rc = session->Get(zvStringToUtf8(u"/" + t->ActualBasePath() + u"new/"), response, error);
  if (rc != 0) zvRaiseLastWinHTTPError(TzvWinHttpFunction::whfSendRequest, uint32_t(rc), zvUtf8ToString(error));
  // The certificate of the new connection, for the application.
  const std::vector<TzvplHttpPeerCert> certs = session->PeerCertificates();
  // This runs after the GET, since the certificate is known only once the connection stands. An
  // empty list, as on a connection without TLS, skips the question.
  if (!certs.empty() && !t->htAcceptServerCertificate(certs.back().Pem))
    zvRaiseLastWinHTTPError(TzvWinHttpFunction::whfReceiveResponse, zvWinHttpErrorCertRefused);
  if (response.Status != 200)
    t->zvcRaise(zvrcCannotConnect,
                zvthClientMarked(zvFormat(u"Invalid status code in reply: %d", {int32_t(response.Status)})));
  // The header is checked only if present; the size test on the body below covers answers without
  // it. A length of 20, for instance, is refused here even though 16 bytes could be read.
  if (const std::string* length = zvthClientHeader(response, "Content-Length")) {
    uint32_t n = 0;
    if (!zvHttpParseContentLength(*length, n) || n != 16)
      t->zvcRaise(zvrcCannotConnect,
                  zvthClientMarked(zvFormat(u"Invalid ContentLength in reply header: got %d, expected %d",
                                            {int32_t(std::min<uint32_t>(n, 0x7FFFFFFF)), int32_t(16)})));
  }
  if (response.Body.size() < 16)
    t->zvcRaise(zvrcCannotConnect, zvthClientMarked(zvFormat(u"Invalid data amount in reply: got %d bytes, expected %d bytes",
                                                             {int32_t(response.Body.size()), int32_t(16)})));
  std::memcpy(hccGUID, response.Body.data(), 16);
  // Later POSTs go to this path, so the GUID in it is what ties a request to its server
  // connection.
  hccPath = u"/" + t->ActualBasePath() + zvHttpGuidText(hccGUID) + u"/";
  {
    std::lock_guard<std::mutex> guard(hccSessionLock);
    hccSession = std::move(session);
  }
  hccInBuffer.assign(zvHttpStdBufferSize, 0);
  // Must come last: from here on a disconnect sends the close message, which needs both hccPath
  // and hccSession.
  hccDisconnecting.store(false);
}

// Fetches the server's certificate over a relaxed session and lets the application decide on it.
// Any exception counts as a no, so the caller goes on to report the original failure.
bool TzvHttpClientConnection::AskShouldRetry(uint32_t aFlags) {
  TzvHttpTransport* t = Transport();
  hccRetrievedCert.clear();
  if (!t->htCanRetry()) return false;
  bool answer = false;
  try {
    std::unique_ptr<TzvplHttpClientSession> relaxed = NewSession(true);
    relaxed->SetTimeouts(t->ClientConnectTimeout(), long(t->HttpIdleTimeout));
    TzvplHttpResponse response;
    std::string error;
    // The request goes to the base path rather than "new/", so it doesn't ask for a connection.
    // Its result is ignored because only the certificate seen on the way matters.
    static_cast<void>(relaxed->Get(zvStringToUtf8(u"/" + t->ActualBasePath()), response, error));
    const std::vector<TzvplHttpPeerCert> certs = relaxed->PeerCertificates();
    // The session's own list is preferred; if it is empty, the certificate recorded by the relaxed
    // check is used. With neither, the application isn't asked and the answer stays no.
    if (!certs.empty()) hccRetrievedCert = certs.back().Pem;
    if (!hccRetrievedCert.empty()) answer = t->htShouldRetry(zvWinHttpCallbackStatusFlags(aFlags), hccRetrievedCert);
  } catch (...) {
    answer = false;
  }
  hccRetrievedCert.clear();
  return answer;
}

void TzvHttpClientConnection::RaiseLost(const TzvString& aText) {
  Transport()->zvcRaise(zvrcLostCommunication, zvthClientMarked(aText));
  throw EzvBaseException(zvrcLostCommunication); // not reached
}

// Drops the stored response, read or not, and gives its memory back. It takes hccSessionLock,
// which isn't recursive, so it must not be called with that lock held; it also waits for a POST in
// progress to finish.
void TzvHttpClientConnection::CloseRequest() {
  std::lock_guard<std::mutex> guard(hccSessionLock);
  hccRequestOpen = false;
  hccResponse.clear();
  hccResponse.shrink_to_fit();
  hccResponsePos = 0;
  hccStatus = 0;
}

// Sends one message as a POST and stores the complete response for DoRecv. The status code isn't
// judged here but on the first read. Any EzvBaseException ends the connection and leaves as
// zvrcLostCommunication.
void TzvHttpClientConnection::DoWrite(TzvTransportID aTransportID, TzvSessionID aSessionID,
                                      TzvThreadPriority aThreadPriority, TzvMsgID aMsgID, uint8_t aMsgType,
                                      uint32_t aErrorCode, uint8_t, uint32_t aUncompressedSize, const void* aBuffer,
                                      int32_t aBufferSize) {
  TzvHttpTransport* t = Transport();
  if (aBufferSize < 0) aBufferSize = 0;
  try {
    std::vector<uint8_t> head =
        zvBuildWireMessage(zvClientMsgVersion, aTransportID, aSessionID, aThreadPriority, aMsgID, aMsgType, aErrorCode,
                           t->CompressType(), aUncompressedSize, nullptr, 0);
    TzvBaseHeader h = zvDecodeBaseHeader(head.data(), zvBaseHeaderSize);
    // The header was built without a body, so its length is patched to cover both parts. This
    // saves copying the body behind the header: a 100 byte body gives head.size() + 100, which is
    // also the content length of the POST.
    h.bhLength = static_cast<uint32_t>(head.size()) + static_cast<uint32_t>(aBufferSize);
    zvEncodeBaseHeader(h, head.data());
    CloseRequest();
    const uint8_t* body = static_cast<const uint8_t*>(aBuffer);
    size_t headPos = 0, bodyPos = 0;
    // Hands out the header, then the body, in pieces of at most aSize. One call never mixes the
    // two, and 0 marks the end. The positions stay outside the lambda, so they tell afterwards how
    // much was taken.
    const TzvplHttpBodySource source = [&](char* aOut, size_t aSize) -> size_t {
      size_t n = 0;
      if (headPos < head.size()) {
        n = std::min(aSize, head.size() - headPos);
        std::memcpy(aOut, head.data() + headPos, n);
        headPos += n;
        return n;
      }
      if (bodyPos < size_t(aBufferSize)) {
        n = std::min(aSize, size_t(aBufferSize) - bodyPos);
        std::memcpy(aOut, body + bodyPos, n);
        bodyPos += n;
      }
      return n;
    };
    TzvplHttpResponse response;
    std::string error;
    int rc;
    {
      std::lock_guard<std::mutex> guard(hccSessionLock);
      if (!hccSession) RaiseLost(u"The connection is closed");
      // In normal operation the second limit is 0, because a callback connection's POST may wait
      // for its answer for a long time. While disconnecting, short limits keep the shutdown from
      // hanging.
      hccSession->SetTimeouts(hccDisconnecting.load() ? 1000 : t->ClientConnectTimeout(),
                              hccDisconnecting.load() ? 6000 : 0);
      {
        // hccSessionLock is held for the whole request, so ForceDisconnect reaches a waiting POST
        // through hccBusyLock alone. Testing hccAborted and publishing hccBusy under one lock
        // leaves no gap: a disconnect either stops the request here or finds the session to abort.
        // The order is session lock, then busy lock.
        std::lock_guard<std::mutex> busy(hccBusyLock);
        if (hccAborted) RaiseLost(u"The connection is closed");
        hccBusy = hccSession.get();
      }
      rc = hccSession->Request("POST", zvStringToUtf8(hccPath), {{"Content-Type", "application/octet-stream"}}, source,
                               int64_t(h.bhLength), response, error);
      {
        std::lock_guard<std::mutex> busy(hccBusyLock);
        hccBusy = nullptr;
      }
      // The request counts as open only after a full send, so a failed one can't be read from.
      if (rc == 0 && headPos + bodyPos == h.bhLength) {
        hccStatus = response.Status;
        hccResponse = std::move(response.Body);
        hccResponsePos = 0;
        hccRequestOpen = true;
      }
    }
    if (rc != 0) zvRaiseLastWinHTTPError(TzvWinHttpFunction::whfSendRequest, uint32_t(rc), zvUtf8ToString(error));
    if (headPos + bodyPos != h.bhLength)
      RaiseLost(zvFormat(u"Couldn't write all data for request: wrote %d bytes, expected to write %d bytes",
                         {int32_t(headPos + bodyPos), int32_t(h.bhLength)}));
  } catch (const EzvBaseException& e) {
    // The lock guards of the try block are already released here, which CloseRequest and
    // ForceDisconnect rely on, as both take hccSessionLock themselves.
    CloseRequest();
    if (!hccDisconnecting.load()) ForceDisconnect();
    if (e.ErrorCode() == zvrcLostCommunication) throw;
    RaiseLost(e.Message());
  }
}

// Reads from the response DoWrite has stored, not from the network. With 40 bytes stored and 24
// already read, a call for 100 copies 16 and returns 16; the next call returns 0, which means the
// end.
int32_t TzvHttpClientConnection::DoRecv(void* aBuffer, int32_t aCount) {
  if (!hccRequestOpen) RaiseLost(u"No open request on call to TzvHttpClientConnection.DoRecv");
  if (hccStatus != 200)
    Transport()->zvcRaise(zvrcCannotConnect,
                          zvthClientMarked(zvFormat(u"Invalid status code in reply: %d", {int32_t(hccStatus)})));
  if (aCount <= 0) return 0;
  std::lock_guard<std::mutex> guard(hccSessionLock);
  const size_t n = std::min(size_t(aCount), hccResponse.size() - hccResponsePos);
  std::memcpy(aBuffer, hccResponse.data() + hccResponsePos, n);
  hccResponsePos += n;
  return static_cast<int32_t>(n);
}

// Reads one complete message into hccInBuffer, header first and body right behind it, and returns
// the decoded header. aShortBodyAtLeast only selects the wording of the error for a short body.
TzvBaseHeader TzvHttpClientConnection::ReadWhole(bool aShortBodyAtLeast) {
  if (hccInBuffer.size() < zvHttpStdBufferSize) hccInBuffer.assign(zvHttpStdBufferSize, 0);
  const int32_t got = DoRecv(hccInBuffer.data(), zvBaseHeaderSize);
  if (got != zvBaseHeaderSize)
    RaiseLost(zvFormat(u"Invalid data amount in reply: got %d bytes, expected at least %d bytes",
                       {got, int32_t(zvBaseHeaderSize)}));
  const TzvBaseHeader h = zvDecodeBaseHeader(hccInBuffer.data(), zvBaseHeaderSize);
  // Checked before the length is used: a value below the header size would make the body size
  // negative, and the upper bound limits what a reply can make the buffer grow to.
  if (h.bhLength < uint32_t(zvBaseHeaderSize) || h.bhLength > bcTransport->MaxMessageSize())
    RaiseLost(zvFormat(u"Invalid message length in reply: %d", {int32_t(std::min<uint32_t>(h.bhLength, 0x7FFFFFFF))}));
  if (h.bhLength > hccInBuffer.size()) {
    std::vector<uint8_t> grown(size_t(h.bhLength) + zvHttpStdBufferSize);
    // The header was read into the old buffer and has to move along, because callers expect the
    // body at offset zvBaseHeaderSize of hccInBuffer.
    std::memcpy(grown.data(), hccInBuffer.data(), zvBaseHeaderSize);
    hccInBuffer.swap(grown);
  }
  const int32_t body = static_cast<int32_t>(h.bhLength) - zvBaseHeaderSize;
  int32_t read = 0;
  // Short reads are looped over; only the end of the response is a short message.
  while (read < body) {
    const int32_t n = DoRecv(hccInBuffer.data() + zvBaseHeaderSize + read, body - read);
    if (n <= 0) break;
    read += n;
  }
  if (read != body)
    RaiseLost(zvFormat(aShortBodyAtLeast ? u"Invalid data amount in reply: got %d bytes, expected at least %d bytes"
                                         : u"Invalid data amount in reply: got %d bytes, expected %d bytes",
                       {read, body}));
  return h;
}

void TzvHttpClientConnection::Read(TzvReplyCallback aReplyCallback, void* aReplyCookie) {
  try {
    if (!hccRequestOpen) RaiseLost(u"No open request on call to TzvHttpClientConnection.Read");
    const TzvBaseHeader h = ReadWhole(false);
    // Closing now is fine because the message already lies in hccInBuffer, and it frees the stored
    // response before the callback runs.
    CloseRequest();
    if (aReplyCallback != nullptr)
      bcTransport->btDeliverReply(h, hccInBuffer.data() + zvBaseHeaderSize,
                                  static_cast<int32_t>(h.bhLength) - zvBaseHeaderSize, aReplyCallback, aReplyCookie);
    // Swapping with a new vector gives the memory of a large message back, which shrinking the
    // size alone wouldn't do.
    if (hccInBuffer.size() > zvHttpStdBufferSize) std::vector<uint8_t>(zvHttpStdBufferSize).swap(hccInBuffer);
  } catch (const EzvBaseException& e) {
    if (hccInBuffer.size() > zvHttpStdBufferSize) std::vector<uint8_t>(zvHttpStdBufferSize).swap(hccInBuffer);
    ForceDisconnect();
    if (e.ErrorCode() == zvrcLostCommunication) throw;
    RaiseLost(e.Message());
  }
}

// Variant for control answers that copies the body into the caller's buffer. It returns the full
// body size even if less was copied: a 50 byte body and a 16 byte buffer copy 16 and return 50, so
// the caller can notice the cut.
int32_t TzvHttpClientConnection::Read(TzvBaseHeader& aHeader, void* aBuffer, int32_t aBufferSize) {
  try {
    if (!hccRequestOpen) RaiseLost(u"No open request on call to TzvHttpClientConnection.Read");
    aHeader = ReadWhole(false);
    CloseRequest();
    const int32_t body = static_cast<int32_t>(aHeader.bhLength) - zvBaseHeaderSize;
    if (body > 0 && aHeader.bhCompressType != 0 && aHeader.bhUncompressedSize != 0)
      RaiseLost(u"Compressed body in a control answer");
    if (body > 0 && aBufferSize > 0)
      std::memcpy(aBuffer, hccInBuffer.data() + zvBaseHeaderSize, size_t(std::min(body, aBufferSize)));
    if (hccInBuffer.size() > zvHttpStdBufferSize) std::vector<uint8_t>(zvHttpStdBufferSize).swap(hccInBuffer);
    return body;
  } catch (const EzvBaseException& e) {
    ForceDisconnect();
    if (e.ErrorCode() == zvrcLostCommunication) throw;
    RaiseLost(e.Message());
  }
}

// Passes one received message to the handler and makes sure a request is open afterwards, so that
// the next call has a response to read. The handler gets a pointer into hccInBuffer, which is
// valid only during the call.
void TzvHttpClientConnection::ReadMessage(const TzvMessageReceived& aMessageReceived) {
  try {
    if (!hccRequestOpen) RaiseLost(u"No open request on call to TzvHttpClientConnection.Read");
    const TzvBaseHeader h = ReadWhole(true);
    CloseRequest();
    // The handler's answer (DoWrite) keeps its response apart: the message stays in hccInBuffer meanwhile.
    if (aMessageReceived)
      aMessageReceived(h, static_cast<int32_t>(h.bhLength) - zvBaseHeaderSize, hccInBuffer.data() + zvBaseHeaderSize);
    if (hccInBuffer.size() > zvHttpStdBufferSize) std::vector<uint8_t>(zvHttpStdBufferSize).swap(hccInBuffer);
    // If the handler answered through DoWrite, that POST has opened the next request already.
    // Otherwise a keep-alive takes its place, unless the connection is being closed.
    if (!hccRequestOpen && !bcForcedDisconnect.load() && !hccDisconnecting.load())
      DoWrite(bcTransport->TransportID(), 0, 0, 0, zvmtKeepAlive, 0, 0, 0, nullptr, 0);
  } catch (const EzvBaseException& e) {
    ForceDisconnect();
    if (e.ErrorCode() == zvrcLostCommunication) throw;
    RaiseLost(e.Message());
  }
}

void TzvHttpClientConnection::Deactivate() {
  CloseRequest();
  bool connected;
  {
    std::lock_guard<std::mutex> guard(hccSessionLock);
    connected = hccSession != nullptr;
  }
  if (!connected) RaiseLost(u"The connection is closed");
  TzvBaseClientConnection::Deactivate();
}

// Ends the connection from any state and lets no exception out. It aborts a waiting POST, tries to
// send the close message if nothing was aborted, then drops the session. bcForcedDisconnect is set
// at the end even if a step threw.
void TzvHttpClientConnection::ForceDisconnect() {
  try {
    bool aborted = false;
    {
      // A POST still waiting for its answer (a callback connection's) is ended first; the server connection it
      // waited on learns of it by its own read limit, so no close message goes after it.
      std::lock_guard<std::mutex> busy(hccBusyLock);
      // Set even when no POST is running, so that a DoWrite about to start its request gives up
      // instead.
      hccAborted = true;
      if (hccBusy != nullptr) {
        hccBusy->Abort();
        aborted = true;
      }
    }
    // Makes the exchange below return true, which skips the close message after an abort.
    if (aborted) hccDisconnecting.store(true);
    CloseRequest();
    // The exchange lets only the first caller through, so repeated or simultaneous disconnects
    // don't send the message again.
    if (!hccDisconnecting.exchange(true)) {
      bool connected;
      {
        std::lock_guard<std::mutex> guard(hccSessionLock);
        connected = hccSession != nullptr;
      }
      TzvHttpTransport* t = Transport();
      // Once a close message has failed, the transport's other connections skip theirs, so they
      // don't each wait for the time limits on a server that doesn't respond.
      if (connected && !t->htClientConnectionCloseError.load()) {
        // The server drops its side on this message without answering it: what counts is that it went out.
        try {
          uint8_t head[zvBaseHeaderSize] = {};
          TzvBaseHeader h;
          h.bhMsgType = zvmtCloseConnection;
          h.bhLength = zvBaseHeaderSize;
          zvEncodeBaseHeader(h, head);
          size_t sent = 0;
          const TzvplHttpBodySource source = [&](char* aOut, size_t aSize) -> size_t {
            const size_t n = std::min(aSize, sizeof head - sent);
            std::memcpy(aOut, head + sent, n);
            sent += n;
            return n;
          };
          TzvplHttpResponse response;
          std::string error;
          std::lock_guard<std::mutex> guard(hccSessionLock);
          if (hccSession) {
            hccSession->SetTimeouts(1000, 3000);
            static_cast<void>(hccSession->Request("POST", zvStringToUtf8(hccPath),
                                                  {{"Content-Type", "application/octet-stream"}}, source,
                                                  int64_t(sizeof head), response, error));
          }
          // The request's result is ignored, since an answer isn't expected; the count of bytes
          // taken by the source decides between success and close error.
          if (sent == sizeof head)
            ++hccCloseMessages;
          else
            t->htClientConnectionCloseError.store(true);
        } catch (...) {
          t->htClientConnectionCloseError.store(true);
        }
      }
    }
    CloseRequest();
    std::lock_guard<std::mutex> guard(hccSessionLock);
    hccSession.reset();
  } catch (...) {
  }
  bcForcedDisconnect.store(true);
}

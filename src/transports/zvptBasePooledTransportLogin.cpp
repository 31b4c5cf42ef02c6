// TzvBasePooledTransport: the log-in exchange. The log-in record (building, enciphering, reading), the client's
// EstablishConnection and TerminateConnection, and the server side of types 20 and 22.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "zvptBasePooledTransport.h"
#include "zvllBlowFishRC4.h"
#include "zvllConst.h"
#include "zvllConvertException.h"
#include "zvllEndian.h"
#include "zvllLocale.h"

namespace {

// The built-in log-in key. Every peer of a plain transport must know it, so it hides the record from a casual look
// at the traffic and no more; the secured transports protect passwords.
constexpr uint8_t zvLoginBuiltInKey[zvLoginKeySize] = {
    0x92, 0xC5, 0x57, 0x7B, 0x53, 0xE7, 0x13, 0x95, 0x0A, 0x03, 0xBC, 0x1D, 0xCF, 0xE7, 0x46, 0x6B,
    0xDC, 0x12, 0x5C, 0xF2, 0x60, 0x9D, 0xC8, 0x2C, 0x91, 0xDC, 0xBE, 0x1E, 0xE5, 0x72, 0x72, 0x29,
    0xE4, 0x7B, 0xE2, 0xEB, 0xD6, 0xAF, 0xF9, 0x84, 0xBC, 0xB3, 0x92, 0x75, 0x6F, 0x79, 0x1E, 0xFA,
    0xA8, 0x82, 0xFB, 0xE7, 0x2A, 0x1E, 0x34, 0x00, 0x28, 0xE6, 0xD1, 0xF1, 0xF7, 0x32, 0x57, 0x23};

void zvLoginPutText(const TzvAnsiString& aBytes, uint8_t* aField) {
  const size_t len = std::min<size_t>(aBytes.size(), zvLoginMaxTextBytes);
  aField[0] = static_cast<uint8_t>(len);
  if (len != 0) std::memcpy(aField + 1, aBytes.data(), len);
}

TzvString zvLoginGetText(const uint8_t* aField, bool aUtf8) {
  std::string bytes(reinterpret_cast<const char*>(aField + 1), aField[0]);
  TzvString text;
  if (aUtf8) {
    text = zvUtf8ToString(bytes);
  } else if (!zvCodePageToString(bytes, zvProcessAnsiCodePage, text)) {
    text.clear();
  }
  zvWipeSecret(bytes.data(), bytes.size());
  return text;
}

// Wipes a log-in record when it goes.
struct TzvLoginRecordWipe {
  uint8_t* fData;
  size_t fLen;
  ~TzvLoginRecordWipe() { zvWipeSecret(fData, fLen); }
};

// Resets the thread's protocol version when it goes.
struct TzvLoginVersionReset {
  ~TzvLoginVersionReset() { zvSetCurrentThreadZvVersion(0); }
};

} // namespace

// ---- the record -----------------------------------------------------------------------------------------------------

const TzvAnsiString& zvDefaultLoginKey() {
  static const TzvAnsiString key(reinterpret_cast<const char*>(zvLoginBuiltInKey), zvLoginKeySize);
  return key;
}

void zvWipeSecret(void* aData, size_t aLen) noexcept {
  if (aData != nullptr && aLen != 0) explicit_bzero(aData, aLen);
}

void zvWipeSecret(TzvString& aText) noexcept {
  zvWipeSecret(aText.data(), aText.size() * sizeof(char16_t));
  aText.clear();
}

void TzvLoginFields::Wipe() noexcept {
  zvWipeSecret(lfPassword);
  zvWipeSecret(lfUserName);
}

void TzvLoginCipherFree::operator()(TzvBlowFishRC4* aCipher) const noexcept {
  if (aCipher != nullptr) aCipher->Free();
}

TzvAnsiString zvLoginTextBytes(const TzvString& aText, size_t aMax) {
  TzvAnsiString bytes = zvStringToUtf8(aText);
  if (bytes.size() > aMax) {
    size_t cut = aMax;
    // Never end inside a character: step back over continuation bytes to the start of the one that does not fit.
    while (cut > 0 && (static_cast<uint8_t>(bytes[cut]) & 0xC0) == 0x80)
      --cut;
    zvWipeSecret(bytes.data() + cut, bytes.size() - cut);
    bytes.resize(cut);
  }
  return bytes;
}

void zvFillLoginRecord(const TzvString& aUserName, const TzvString& aPassword, int32_t aTimeOut,
                       int32_t aClientVersion, uint8_t* aRecord) {
  std::memset(aRecord, 0, zvLoginRecordSize);
  TzvAnsiString name = zvLoginTextBytes(aUserName);
  TzvAnsiString password = zvLoginTextBytes(aPassword);
  zvLoginPutText(name, aRecord);
  zvLoginPutText(password, aRecord + zvLoginPasswordOffset);
  zvWipeSecret(password.data(), password.size());
  zvWriteInt32LE(aRecord + zvLoginTimeOutOffset, aTimeOut);
  zvWriteInt32LE(aRecord + zvLoginClientVersionOffset, aClientVersion);
}

void zvEncipherLoginRecord(TzvBlowFishRC4& aCipher, uint8_t* aRecord, uint32_t aIVLeft, uint32_t aIVRight) {
  aCipher.ResetIV(aIVLeft, aIVRight);
  zvWriteUInt32LE(aRecord + zvLoginIVLeftOffset, aIVLeft);
  zvWriteUInt32LE(aRecord + zvLoginIVRightOffset, aIVRight);
  aCipher.Encode(aRecord, zvLoginEncipheredSize);
  aCipher.Final(aRecord + zvLoginCheckOffset);
}

void zvEncipherLoginRecord(TzvBlowFishRC4& aCipher, uint8_t* aRecord) {
  uint32_t left = 0, right = 0;
  aCipher.RandomIV(left, right);
  zvWriteUInt32LE(aRecord + zvLoginIVLeftOffset, left);
  zvWriteUInt32LE(aRecord + zvLoginIVRightOffset, right);
  aCipher.Encode(aRecord, zvLoginEncipheredSize);
  aCipher.Final(aRecord + zvLoginCheckOffset);
}

bool zvDecipherLoginRecord(TzvBlowFishRC4& aCipher, uint8_t* aRecord) {
  aCipher.ResetIV(zvReadUInt32LE(aRecord + zvLoginIVLeftOffset), zvReadUInt32LE(aRecord + zvLoginIVRightOffset));
  aCipher.Decode(aRecord, zvLoginEncipheredSize);
  uint8_t check[8];
  aCipher.Final(check);
  // Constant time: the position of a first difference must not show in the answer time.
  uint8_t difference = 0;
  for (size_t i = 0; i < sizeof check; ++i)
    difference |= static_cast<uint8_t>(check[i] ^ aRecord[zvLoginCheckOffset + i]);
  return difference == 0;
}

void zvReadLoginRecord(const uint8_t* aRecord, TzvLoginFields& aFields) {
  aFields.lfTimeOut = zvReadInt32LE(aRecord + zvLoginTimeOutOffset);
  aFields.lfClientVersion = zvReadInt32LE(aRecord + zvLoginClientVersionOffset);
  const bool utf8 = aFields.lfClientVersion >= zvLoginUtf8ClientVersion;
  aFields.lfUserName = zvLoginGetText(aRecord, utf8);
  aFields.lfPassword = zvLoginGetText(aRecord + zvLoginPasswordOffset, utf8);
}

// ---- the transport's cipher and key ---------------------------------------------------------------------------------

void TzvBasePooledTransport::SetLoginKey(const TzvAnsiString& aValue) {
  EnsureInactiveOrStopped();
  if (aValue.empty())
    throw EzvPooledTransportException(this, u"The log-in key must not be empty", {}, zvrcInvalidParameter);
  TzvPadlockGuard guard(btBlowFishPadlock);
  zvWipeSecret(btLoginKey.data(), btLoginKey.size());
  btLoginKey = aValue;
  btBlowFish.reset(); // keyed again on the next use
}

void TzvBasePooledTransport::btBuildLoginRecord(const TzvString& aUserName, const TzvString& aPassword,
                                                int32_t aTimeOut, int32_t aClientVersion, uint8_t* aRecord) {
  zvFillLoginRecord(aUserName, aPassword, aTimeOut, aClientVersion, aRecord);
  TzvPadlockGuard guard(btBlowFishPadlock);
  if (!btBlowFish) btBlowFish.reset(new TzvBlowFishRC4(btLoginKey));
  zvEncipherLoginRecord(*btBlowFish, aRecord);
}

bool TzvBasePooledTransport::btOpenLoginRecord(uint8_t* aRecord) {
  TzvPadlockGuard guard(btBlowFishPadlock);
  if (!btBlowFish) btBlowFish.reset(new TzvBlowFishRC4(btLoginKey));
  return zvDecipherLoginRecord(*btBlowFish, aRecord);
}

// ---- client side ----------------------------------------------------------------------------------------------------

TzvResult TzvBasePooledTransport::btLogInOnConnection(TzvBaseConnection* aConnection,
                                                      TzvTransportID aHeaderTransportID, const TzvString& aUserName,
                                                      const TzvString& aPassword, uint32_t aTimeOut,
                                                      int32_t aClientVersion, int32_t& aServerVersion,
                                                      TzvSessionID& aSessionID) {
  TzvLoginRecord record;
  TzvLoginRecordWipe wipe{record.data(), record.size()};
  btBuildLoginRecord(aUserName, aPassword, static_cast<int32_t>(aTimeOut), aClientVersion, record.data());
  WriteMessage(aConnection, aHeaderTransportID, 0, 0, zvLoginMsgID, zvmtEstablishConnection, 0, 0, 0, record.data(),
               zvLoginRecordSize);
  TzvBaseHeader answer;
  uint8_t body[8] = {};
  const int32_t len = aConnection->Read(answer, body, sizeof body);
  if (answer.bhMsgType != zvmtEstablishConnectionReply || answer.bhMsgID != zvLoginMsgID)
    return zvrcLostCommunication;
  if (answer.bhErrorCode != 0) return answer.bhErrorCode;
  if (len < 8) return zvrcLostCommunication; // a success without handle and version cannot be used
  aSessionID = zvReadUInt32LE(body);
  aServerVersion = zvReadInt32LE(body + 4);
  return 0;
}

TzvResult TzvBasePooledTransport::EstablishConnection(TzvTransportID aTransportID, const TzvString& aUserName,
                                                      const TzvString& aPassword, uint32_t aTimeOut,
                                                      int32_t aClientVersion, int32_t& aServerVersion,
                                                      TzvSessionID& aSessionID) {
  // The server's log-in at a client travels over the registration's callback connections.
  if (btMode == TzvTransportMode::zvtmListen)
    return btLogInAtClient(aTransportID, aUserName, aPassword, aTimeOut, aClientVersion, aServerVersion, aSessionID);
  EnsureStarted();
  if (btFailed.load()) return zvrcLostCommunication;
  aServerVersion = aClientVersion;
  aSessionID = 0;
  TzvBaseClientConnection* c = nullptr;
  try {
    c = btGetConnection();
  } catch (const std::exception&) {
    return ConvertException(std::current_exception(), EventLog(), this, aClientVersion);
  }
  int32_t serverVersion = aClientVersion;
  TzvSessionID session = 0;
  TzvResult code;
  try {
    code = btLogInOnConnection(c, btTransportID.load(), aUserName, aPassword, aTimeOut, aClientVersion,
                               serverVersion, session);
  } catch (...) {
    c->Free(); // an error on the connection: its state is unknown
    return zvrcLostCommunication;
  }
  c->Deactivate();
  if (code == 0) {
    aServerVersion = serverVersion;
    aSessionID = session;
  }
  return code;
}

TzvResult TzvBasePooledTransport::TerminateConnection(TzvTransportID aTransportID, TzvSessionID aSessionID,
                                                      uint32_t aTimeOut) {
  // The server's end of a session it opened at a client travels over the callback connections.
  if (btMode == TzvTransportMode::zvtmListen) return btTerminateAtClient(aTransportID, aSessionID, aTimeOut);
  if (btFailed.load() || State() != TzvState::zvsStarted || !IsConnected()) return 0;
  TzvBaseClientConnection* c = nullptr;
  try {
    c = btGetConnection();
    WriteMessage(c, btTransportID.load(), aSessionID, 0, 0, zvmtTerminateConnection, 0, btCompressType, 0, nullptr, 0);
    c->Deactivate();
  } catch (...) {
    if (c != nullptr) c->Free();
  }
  return 0;
}

// ---- the server's log-in at a client ------------------------------------------------------------------------------

TzvResult TzvBasePooledTransport::btLogInAtClient(TzvTransportID aTransportID, const TzvString& aUserName,
                                                  const TzvString& aPassword, uint32_t aTimeOut,
                                                  int32_t aClientVersion, int32_t& aServerVersion,
                                                  TzvSessionID& aSessionID) {
  aServerVersion = aClientVersion;
  aSessionID = 0;
  TzvBaseRemoteTransport* rt = nullptr;
  const TzvResult code = TzvBaseRemoteTransport::LookupByID(aTransportID, rt);
  if (code != 0) return code;
  struct TUnlock {
    TzvBaseRemoteTransport* r;
    ~TUnlock() { r->Unlock(); }
  } unlock{rt};
  return rt->EstablishConnection(aUserName, aPassword, aTimeOut, aClientVersion, aServerVersion, aSessionID);
}

TzvResult TzvBaseRemoteTransport::EstablishConnection(const TzvString& aUserName, const TzvString& aPassword,
                                                      uint32_t aTimeOut, int32_t aClientVersion,
                                                      int32_t& aServerVersion, TzvSessionID& aSessionID) {
  if (!brtSupportsCallbacks.load()) {
    try {
      throw EzvPooledTransportException(brtTransport, TzvString(u"Callbacks are not supported by this connection"),
                                        zvrcCapabilityNotSupported);
    } catch (...) {
      return ConvertException(std::current_exception(), brtTransport->EventLog(), brtTransport, aClientVersion);
    }
  }
  TzvBaseServerConnection* c = nullptr;
  try {
    c = brtTakeCallbackConnection(aTimeOut);
  } catch (...) {
    return ConvertException(std::current_exception(), brtTransport->EventLog(), brtTransport, aClientVersion);
  }
  int32_t serverVersion = aClientVersion;
  TzvSessionID session = 0;
  TzvResult code;
  try {
    // The client answers on the same callback connection; the session it opens has no registration there, so
    // later requests in it name the transport 0xFFFFFFFF.
    code = brtTransport->btLogInOnConnection(c, 0xFFFFFFFFu, aUserName, aPassword, aTimeOut, aClientVersion,
                                             serverVersion, session);
  } catch (...) {
    try {
      c->ForceDisconnect();
    } catch (...) {
    }
    c->bcReleaseActive();
    return zvrcLostCommunication;
  }
  c->Deactivate();
  if (code == 0) {
    aServerVersion = serverVersion;
    aSessionID = session;
  }
  return code;
}

// ---- server side ----------------------------------------------------------------------------------------------------

void TzvBasePooledTransport::btEstablishConnection(TzvBaseConnection* aConnection, const TzvBaseHeader& aHeader,
                                                   int32_t aDataLen, const void* aData) {
  const auto answer = [&](TzvResult aCode, TzvSessionID aSessionID, const void* aBody, int32_t aLen) {
    WriteMessage(aConnection, aHeader.bhTransportID, aSessionID, aHeader.bhThreadPriority, aHeader.bhMsgID,
                 zvmtEstablishConnectionReply, static_cast<uint32_t>(aCode), 0, 0, aBody, aLen);
  };
  const bool listen = btMode == TzvTransportMode::zvtmListen;
  TzvBaseRemoteTransport* rt = nullptr;
  if (TzvBaseRemoteTransport::LookupByID(aHeader.bhTransportID, rt) == 0 && rt->brtTransport != this) {
    rt->Unlock(); // another transport's registration is none of ours
    rt = nullptr;
  }
  struct TUnlock {
    TzvBaseRemoteTransport* r;
    ~TUnlock() {
      if (r != nullptr) r->Unlock();
    }
  } unlock{rt};
  // A server takes a log-in only from a registered client, and only for the registration of the connection it came
  // on; a client only from the server over its callback connection, that is without registration.
  bool accepted = (rt != nullptr) == listen && aDataLen == zvLoginRecordSize && aHeader.bhMsgID == zvLoginMsgID;
  if (accepted && listen) {
    auto* server = dynamic_cast<TzvBaseServerConnection*>(aConnection);
    accepted = server != nullptr && server->bscRemoteTransport.load() == rt;
  }
  if (!accepted) {
    answer(zvrcInvalidParameter, aHeader.bhSessionID, nullptr, 0);
    return;
  }
  // One registration holds a bounded number of sessions: a replayed log-in cannot open them without end.
  const uint32_t perRegistration = MaxSessionsPerRegistration();
  if (listen && perRegistration != 0 && uint32_t(rt->SessionCount()) >= perRegistration) {
    SetLastConvertedException(zvrcTooManyClients,
                              zvFormat(u"The registration holds %d sessions already: MaxSessionsPerRegistration",
                                       {int64_t(perRegistration)}));
    answer(zvrcTooManyClients, aHeader.bhSessionID, nullptr, 0);
    return;
  }
  // The log line names the connection's address as it is; the throttle counts the host, whatever its port.
  const TzvString remote = aConnection->bcGetRemoteAddress();
  const TzvString address = zvHostOfRemoteAddress(remote);
  TzvLoginRecord record;
  TzvLoginRecordWipe wipe{record.data(), record.size()};
  std::memcpy(record.data(), aData, zvLoginRecordSize);
  if (!btOpenLoginRecord(record.data())) {
    if (listen) {
      btLogLoginRefused(TzvString(), remote, zvrcUnknownUserOrPassword);
      btLoginThrottle.Failed(TzvString(), address, zvGetTickCount64());
    }
    answer(zvrcUnknownUserOrPassword, aHeader.bhSessionID, nullptr, 0);
    return;
  }
  TzvLoginFields fields;
  zvReadLoginRecord(record.data(), fields);
  zvWipeSecret(record.data(), record.size());
  if (listen) {
    // Past the failure limit the password is checked only after the delay: a connection that can wait without a
    // worker answers later, any other is refused at once while the delay runs.
    auto* server = dynamic_cast<TzvBaseServerConnection*>(aConnection);
    const bool served = server != nullptr && server->bscLoginDelayServed.exchange(false);
    const uint32_t delay = served ? 0 : btLoginThrottle.DelayFor(fields.lfUserName, address, zvGetTickCount64());
    if (delay != 0) {
      const TzvString user = fields.lfUserName;
      fields.Wipe();
      if (server != nullptr && server->bscDeferMessage(aHeader, aData, aDataLen, delay)) return;
      btLogLoginRefused(user, remote, zvrcUnknownUserOrPassword);
      answer(zvrcUnknownUserOrPassword, aHeader.bhSessionID, nullptr, 0);
      return;
    }
  }
  TzvSessionID engineSession = 0;
  int32_t serverVersion = 0;
  TzvResult code;
  {
    zvSetCurrentThreadZvVersion(fields.lfClientVersion);
    TzvLoginVersionReset reset;
    try {
      code = btAddSession(fields.lfUserName, fields.lfPassword, remote,
                          static_cast<uint32_t>(fields.lfTimeOut), fields.lfClientVersion, engineSession,
                          serverVersion);
    } catch (const std::exception&) {
      code = ConvertException(std::current_exception(), EventLog(), this, fields.lfClientVersion);
    }
  }
  const int32_t clientVersion = fields.lfClientVersion;
  const TzvString user = fields.lfUserName;
  fields.Wipe();
  if (listen) {
    if (code != 0) {
      btLogLoginRefused(user, remote, code);
      if (code == zvrcUnknownUserOrPassword) btLoginThrottle.Failed(user, address, zvGetTickCount64());
    } else {
      btLoginThrottle.Succeeded(user, address);
    }
  }
  if (code != 0) {
    answer(code, aHeader.bhSessionID, nullptr, 0);
    return;
  }
  const TzvSessionID handle = btAddRemoteSession(listen ? rt : nullptr, engineSession,
                                                 static_cast<uint32_t>(clientVersion),
                                                 static_cast<uint32_t>(serverVersion));
  uint8_t body[8];
  zvWriteUInt32LE(body, handle);
  zvWriteInt32LE(body + 4, serverVersion);
  answer(0, handle, body, sizeof body);
}

void TzvBasePooledTransport::btLogLoginRefused(const TzvString& aUserName, const TzvString& aAddress,
                                               TzvResult aCode) {
  zvLogLoginRefused(*this, aUserName, aAddress, aCode);
}

void TzvBasePooledTransport::btTerminateConnection(TzvBaseConnection* aConnection, const TzvBaseHeader& aHeader,
                                                   int32_t, const void*) {
  const bool listen = btMode == TzvTransportMode::zvtmListen;
  TzvBaseRemoteTransport* rt = nullptr;
  TzvBaseRemoteSession* session = nullptr;
  TzvResult code;
  if (listen || aHeader.bhTransportID != 0xFFFFFFFFu) {
    code = TzvBaseRemoteTransport::LookupByID(aHeader.bhTransportID, rt);
    if (code == 0 && rt->brtTransport != this) code = zvrcInvalidHandle;
    if (code == 0 && listen) {
      // Only the registration of the connection it came on may end a session.
      auto* server = dynamic_cast<TzvBaseServerConnection*>(aConnection);
      if (server == nullptr || server->bscRemoteTransport.load() != rt) code = zvrcInvalidParameter;
    }
    // A session of another registration is not found here.
    if (code == 0 && TzvBaseRemoteSession::LookupByID(rt, aHeader.bhSessionID, session) != 0)
      code = zvrcInvalidParameter;
  } else {
    code = TzvBaseRemoteSession::LookupByID(nullptr, aHeader.bhSessionID, session);
    if (code == 0 && session->brsTransport != this) code = zvrcInvalidHandle;
  }
  if (code == 0) {
    session->Free(); // destroyed at the last unlock, which reports btRemoveSession
    // A lock besides ours is a request still being served for the session (Free has refused new ones): the
    // record's destruction waits for that request, so fail the session now; the engine marks the thread working
    // for it and the statement ends at its next deadline check instead of running to its end.
    if (session->brsLock.load() > 0) session->brsFail();
  } else {
    btLogInfo(TzvTransportLogOption::zvtpLogErrors, u"End of session %x refused: %d",
              {aHeader.bhSessionID, int32_t(code)});
  }
  if (session != nullptr) session->Unlock();
  if (rt != nullptr) rt->Unlock();
}

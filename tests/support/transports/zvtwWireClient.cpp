#include "zvtwWireClient.h"

#include <algorithm>
#include <cstring>

#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllException.h"
#include "zvstMessages.h"
#include "zvtwWinsockTransport.h"

// ---- bodies ----------------------------------------------------------------------------------------------------------

TzvWirePacked& TzvWirePacked::Byte(uint8_t aValue) {
  fBytes.push_back(aValue);
  return *this;
}

TzvWirePacked& TzvWirePacked::UInt32(uint32_t aValue) {
  uint8_t b[4];
  zvWriteUInt32LE(b, aValue);
  return Raw(b, sizeof b);
}

TzvWirePacked& TzvWirePacked::Int32(int32_t aValue) {
  uint8_t b[4];
  zvWriteInt32LE(b, aValue);
  return Raw(b, sizeof b);
}

TzvWirePacked& TzvWirePacked::ShortString(const std::string& aText, size_t aSlotSize) {
  if (aSlotSize == 0) return *this;
  const size_t len = std::min({aText.size(), aSlotSize - 1, size_t(255)});
  const size_t at = fBytes.size();
  fBytes.resize(at + aSlotSize, 0);
  fBytes[at] = static_cast<uint8_t>(len);
  std::memcpy(fBytes.data() + at + 1, aText.data(), len);
  return *this;
}

TzvWirePacked& TzvWirePacked::Raw(const void* aData, size_t aLen) {
  const auto* p = static_cast<const uint8_t*>(aData);
  fBytes.insert(fBytes.end(), p, p + aLen);
  return *this;
}

TzvWireTyped::TzvWireTyped() : fWriter(std::make_unique<TzvWriter>(fStream)) {}

TzvWireTyped::~TzvWireTyped() = default;

TzvWireTyped& TzvWireTyped::String(const TzvString& aValue) {
  fWriter->WriteString(aValue);
  return *this;
}

TzvWireTyped& TzvWireTyped::Integer(int32_t aValue) {
  fWriter->WriteInteger(aValue);
  return *this;
}

TzvWireTyped& TzvWireTyped::Boolean(bool aValue) {
  fWriter->WriteBoolean(aValue);
  return *this;
}

std::vector<uint8_t> TzvWireTyped::Bytes() {
  fWriter->FlushBuffer();
  const auto* p = static_cast<const uint8_t*>(fStream.Memory());
  return std::vector<uint8_t>(p, p + fStream.Size());
}

TzvWireTypedReader::TzvWireTypedReader(const std::vector<uint8_t>& aData) : fData(aData) {
  fStream = std::make_unique<TzvStaticMemoryStream>(fData.data(), static_cast<int32_t>(fData.size()));
  fReader = std::make_unique<TzvReader>(*fStream);
}

TzvWireTypedReader::~TzvWireTypedReader() {
  fReader.reset();
  fStream.reset();
}

bool TzvWireTypedReader::Done() {
  // The reader reads ahead into its buffer: the stream's position counts what it fetched, Position what it used.
  return fReader->Position() == static_cast<int64_t>(fData.size());
}

bool zvWireReplyParts(const std::vector<uint8_t>& aData, std::vector<TzvWireReplyPart>& aParts) {
  aParts.clear();
  size_t at = 0;
  while (at < aData.size()) {
    if (aData.size() - at < 12) return false;
    const uint32_t length = zvReadUInt32LE(aData.data() + at + 4);
    if (length < 12 || length > aData.size() - at) return false;
    TzvWireReplyPart part;
    part.ID = zvReadUInt32LE(aData.data() + at);
    part.Result = zvReadUInt32LE(aData.data() + at + 8);
    part.Data.assign(aData.begin() + static_cast<ptrdiff_t>(at + 12),
                     aData.begin() + static_cast<ptrdiff_t>(at + length));
    aParts.push_back(std::move(part));
    at += length;
  }
  return true;
}

// ---- request builders --------------------------------------------------------------------------------------------------

TzvWireRequest zvWireDatabaseOpen(const std::string& aAliasType, const std::string& aAlias, uint8_t aOpenMode,
                                  uint8_t aShareMode, uint32_t aTimeout) {
  return {zvnmSessionDatabaseOpen, TzvWirePacked()
                                       .ShortString(aAliasType)
                                       .ShortString(aAlias)
                                       .Byte(aOpenMode)
                                       .Byte(aShareMode)
                                       .UInt32(aTimeout)
                                       .Bytes()};
}

TzvWireRequest zvWireDatabaseOpen2(const TzvString& aAliasType, const TzvString& aAlias, int32_t aTransContextID,
                                   int32_t aOpenMode, int32_t aShareMode, int32_t aTimeout) {
  return {zvnmSessionDatabaseOpen2, TzvWireTyped()
                                        .String(aAliasType)
                                        .String(aAlias)
                                        .Integer(aTransContextID)
                                        .Integer(aOpenMode)
                                        .Integer(aShareMode)
                                        .Integer(aTimeout)
                                        .Bytes()};
}

TzvWireRequest zvWireDatabaseClose(TzvBaseID aDatabaseID) {
  return {zvnmDatabaseClose, TzvWirePacked().UInt32(aDatabaseID).Bytes()};
}

TzvWireRequest zvWireRaw(TzvMsgID aMsgID, std::vector<uint8_t> aBody) {
  return {aMsgID, std::move(aBody)};
}

// ---- the client --------------------------------------------------------------------------------------------------------

namespace {

void zvWireClientRecordReply(TzvMsgID aMsgID, uint32_t aErrorCode, const void* aData, int32_t aLen, void* aCookie) {
  auto* r = static_cast<TzvWireReply*>(aCookie);
  ++r->Calls;
  r->MsgID = aMsgID;
  r->Code = aErrorCode;
  const auto* p = static_cast<const uint8_t*>(aData);
  r->Data.assign(p, p + (p != nullptr && aLen > 0 ? aLen : 0));
}

} // namespace

TzvWireClient::TzvWireClient(uint16_t aPort, uint32_t aTimeout) : fTransport(new TzvIPv4Transport()), fTimeout(aTimeout) {
  fTransport->SetServerName(u"wire@127.0.0.1");
  fTransport->SetPort(aPort);
  fTransport->SetTimeout(aTimeout);
  fTransport->ClientReceiveDeadline = aTimeout;
}

TzvWireClient::~TzvWireClient() {
  fTransport->Free();
}

TzvResult TzvWireClient::Connect() {
  if (fTransport->State() == TzvState::zvsStarted) return 0;
  try {
    fTransport->SetActive(true);
  } catch (const EzvBaseException& e) {
    return e.ErrorCode() != 0 ? e.ErrorCode() : zvrcCannotConnect;
  } catch (const std::exception&) {
    return zvrcCannotConnect;
  }
  return fTransport->State() == TzvState::zvsStarted && fTransport->TransportID() != 0 ? 0 : zvrcCannotConnect;
}

TzvResult TzvWireClient::LogIn(const TzvString& aUserName, const TzvString& aPassword, int32_t aClientVersion) {
  const TzvResult connected = Connect();
  if (connected != 0) return connected;
  TzvSessionID session = 0;
  int32_t serverVersion = 0;
  const TzvResult r =
      fTransport->EstablishConnection(0, aUserName, aPassword, fTimeout, aClientVersion, serverVersion, session);
  if (r == 0) {
    fSession = session;
    fServerVersion = serverVersion;
  }
  return r;
}

void TzvWireClient::LogOut() {
  if (fSession == 0) return;
  fTransport->TerminateConnection(0, fSession, fTimeout);
  fSession = 0;
}

TzvWireReply TzvWireClient::Send(const TzvWireRequest& aRequest, TzvSessionID aSessionID) {
  TzvWireReply reply;
  if (fTransport->State() != TzvState::zvsStarted) return reply; // not connected: no reply
  fTransport->Request(0, aSessionID != 0 ? aSessionID : fSession, 0, aRequest.MsgID, fTimeout, aRequest.Body.data(),
                      static_cast<int32_t>(aRequest.Body.size()), &zvWireClientRecordReply, &reply);
  return reply;
}

void TzvWireClient::Disconnect() {
  fSession = 0;
  if (fTransport->State() != TzvState::zvsInactive) fTransport->SetActive(false);
}

TzvTransportID TzvWireClient::RegistrationID() const {
  return fTransport->TransportID();
}

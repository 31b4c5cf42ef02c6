// The wire test client: a client program's view of a server over loopback TCP, for end-to-end tests and the wire
// benchmark. It carries no test framework, so the benchmarks link it too (library zv_wire_client).
//
// TzvWireClient owns a TzvIPv4Transport in send mode aimed at 127.0.0.1:<port>. Connect starts it, which registers
// the client (type 10); LogIn runs the log-in exchange (type 20/21) and keeps the session; Send writes one request
// (type 1) naming that session (or another one) and waits for its reply; LogOut ends the session (type 22). Every
// wait has the client's deadline (Timeout), the connect and the replies alike.
//
// Requests are built as TzvWireRequest values (message id and body) by small functions, one per request:
//
//   TzvWireRequest zvWireDatabaseClose(TzvBaseID aDatabaseID) {
//     return {zvnmDatabaseClose, TzvWirePacked().UInt32(aDatabaseID).Bytes()};
//   }
//
// TzvWirePacked lays out a packed body (little-endian fields, short strings in fixed slots); TzvWireTyped writes a
// typed value stream (TzvWriter). TzvWireTypedReader reads a typed reply, zvWireReplyParts splits a multipart reply
// into its sub-messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zvllStreams.h"
#include "zvllTransport.h"
#include "zvsdTypes.h"

class TzvIPv4Transport;

// One request: its message id and its body.
struct TzvWireRequest {
  TzvMsgID MsgID = 0;
  std::vector<uint8_t> Body;
};

// What came back for one request.
struct TzvWireReply {
  int Calls = 0;       // replies delivered (1 after a request that was answered)
  TzvMsgID MsgID = 0;  // the id the reply came under
  uint32_t Code = 0;   // the reply's result
  std::vector<uint8_t> Data;
};

// A packed body: fields at the positions they are appended, little-endian.
class TzvWirePacked {
public:
  TzvWirePacked& Byte(uint8_t aValue);
  TzvWirePacked& UInt32(uint32_t aValue);
  TzvWirePacked& Int32(int32_t aValue);
  // A short string in a slot of aSlotSize bytes: a length byte, the bytes, zeros to the end of the slot. A text
  // longer than the slot allows is cut.
  TzvWirePacked& ShortString(const std::string& aText, size_t aSlotSize = 256);
  TzvWirePacked& Raw(const void* aData, size_t aLen);
  std::vector<uint8_t> Bytes() const { return fBytes; }

private:
  std::vector<uint8_t> fBytes;
};

// A typed body: the values of a typed value stream, in order.
class TzvWireTyped {
public:
  TzvWireTyped();
  ~TzvWireTyped();
  TzvWireTyped(const TzvWireTyped&) = delete;
  TzvWireTyped& operator=(const TzvWireTyped&) = delete;
  TzvWireTyped& String(const TzvString& aValue);
  TzvWireTyped& Integer(int32_t aValue);
  TzvWireTyped& Boolean(bool aValue);
  // The writer itself, for value kinds without a method here.
  TzvWriter& Writer() { return *fWriter; }
  std::vector<uint8_t> Bytes();

private:
  TzvMemoryStream fStream;
  std::unique_ptr<TzvWriter> fWriter;
};

// Reads the values of a typed reply; Done answers whether every byte was read.
class TzvWireTypedReader {
public:
  explicit TzvWireTypedReader(const std::vector<uint8_t>& aData);
  ~TzvWireTypedReader();
  TzvReader& R() { return *fReader; }
  bool Done();

private:
  std::vector<uint8_t> fData;
  std::unique_ptr<TzvStaticMemoryStream> fStream;
  std::unique_ptr<TzvReader> fReader;
};

// One sub-message of a multipart reply.
struct TzvWireReplyPart {
  uint32_t ID = 0;
  uint32_t Result = 0;
  std::vector<uint8_t> Data;
};

// The sub-messages of a multipart reply (each: id, total length including these 12 bytes, result, data). False when
// a length is below 12, runs past the reply or the parts leave bytes over.
bool zvWireReplyParts(const std::vector<uint8_t>& aData, std::vector<TzvWireReplyPart>& aParts);

// ---- request builders (later requests add theirs here) ---------------------------------------------------------------

// 289: the session's database open, packed: alias type and alias in short-string slots of 256, open mode, share
// mode, time-out.
TzvWireRequest zvWireDatabaseOpen(const std::string& aAliasType, const std::string& aAlias, uint8_t aOpenMode = 2,
                                  uint8_t aShareMode = 1, uint32_t aTimeout = 1000);
// 290: the session's database open, typed: alias type, alias, transaction context id (0: the database's own),
// open mode, share mode, time-out.
TzvWireRequest zvWireDatabaseOpen2(const TzvString& aAliasType, const TzvString& aAlias, int32_t aTransContextID = 0,
                                   int32_t aOpenMode = 2, int32_t aShareMode = 1, int32_t aTimeout = 1000);
// 767: the database close.
TzvWireRequest zvWireDatabaseClose(TzvBaseID aDatabaseID);
// Any id with any body (an id nobody handles, a hostile body).
TzvWireRequest zvWireRaw(TzvMsgID aMsgID, std::vector<uint8_t> aBody = {});

// ---- the client ------------------------------------------------------------------------------------------------------

class TzvWireClient {
public:
  // A client of the server listening on 127.0.0.1:aPort; aTimeout (ms) bounds the connect and every reply.
  explicit TzvWireClient(uint16_t aPort, uint32_t aTimeout = 10000);
  ~TzvWireClient();
  TzvWireClient(const TzvWireClient&) = delete;
  TzvWireClient& operator=(const TzvWireClient&) = delete;

  // Starts the transport, which connects and registers. Answers 0 or the code of the failure.
  TzvResult Connect();
  // The log-in exchange; on success the session is kept (Session). Connects first when needed.
  TzvResult LogIn(const TzvString& aUserName = u"wire", const TzvString& aPassword = u"",
                  int32_t aClientVersion = 47500);
  // Ends the kept session (type 22); the session id is forgotten, the registration stays.
  void LogOut();
  // Writes the request naming the kept session (or aSessionID when not 0) and waits for its reply. The reply's Calls
  // stays 0 when none came (also when the client is not connected).
  TzvWireReply Send(const TzvWireRequest& aRequest, TzvSessionID aSessionID = 0);
  // Stops the transport (its connections close); Connect may start it again.
  void Disconnect();

  TzvSessionID Session() const noexcept { return fSession; }
  int32_t ServerVersion() const noexcept { return fServerVersion; }
  // The registration's handle (0 before Connect).
  TzvTransportID RegistrationID() const;
  TzvIPv4Transport& Transport() const noexcept { return *fTransport; }

private:
  TzvIPv4Transport* fTransport;
  uint32_t fTimeout;
  TzvSessionID fSession = 0;
  int32_t fServerVersion = 0;
};

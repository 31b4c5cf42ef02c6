// The remote-invocation channel open that the session, database, cursor, statement, task and transaction-context
// blocks share, and the least of the remote-invocation services it needs:
//   - the request reader and reply writer of a channel open: the writer starts its data with an Integer placeholder
//     (2147483647) that Send overwrites with the outcome (a 32-bit COM-style code);
//   - the class stub factory registry: factories registered under a class stub ID, the choice among the IDs a client
//     offers, the creation of a stub for an instance;
//   - slots the remote-invocation layer fills when it starts: the channel-exit creator and the routing-path writer;
//   - the process's server ID, a random GUID made once.
//
// Outcomes never travel in the reply header's 16-bit result: every channel-open reply carries result 0 and the
// outcome as its first Integer, also E_HANDLE for a session that does not resolve.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "zvllDataMessages.h"
#include "zvllSessionNotifications.h"
#include "zvllStreams.h"
#include "zvllSysUtils.h"
#include "zvllTypes.h"
#include "zvsdServerObjects.h"
#include "zvsdTypes.h"

// ---- outcomes ------------------------------------------------------------------------------------------------------

inline constexpr int32_t zvchS_OK = 0;
inline constexpr int32_t zvchE_HANDLE = static_cast<int32_t>(0x80070006u);
inline constexpr int32_t zvchE_NOTIMPL = static_cast<int32_t>(0x80004001u);
inline constexpr int32_t zvchE_NOINTERFACE = static_cast<int32_t>(0x80004002u);
inline constexpr int32_t zvchE_INVALIDARG = static_cast<int32_t>(0x80070057u);

// The placeholder the reply writer puts first; Send overwrites it with the outcome.
inline constexpr int32_t zvchOutcomePlaceholder = 2147483647;
// The most class stub IDs a client may offer; more are refused with E_INVALIDARG before they are read.
inline constexpr int32_t zvchMaxOfferedClassStubs = 128;

// The channel-open message ids of the families.
inline constexpr TzvMsgID zvnmSessionChannelOpen = 353;
inline constexpr TzvMsgID zvnmDatabaseChannelOpen = 609;
inline constexpr TzvMsgID zvnmCursorChannelOpen = 993;
inline constexpr TzvMsgID zvnmStatementChannelOpen = 1249;
inline constexpr TzvMsgID zvnmTaskChannelOpen = 1505;
inline constexpr TzvMsgID zvnmTransContextChannelOpen = 2401;

// ---- request reader and reply writer -------------------------------------------------------------------------------

// The reply of a channel open: an Integer placeholder first (always in its 32-bit form, so it can be overwritten in
// place), then whatever the open writes.
class TzvRemoteReplyWriter : public TzvReplyWriter {
public:
  explicit TzvRemoteReplyWriter(TzvMsgID aMsgID);
  // Puts aOutcome into the placeholder and replies (result 0) with everything written so far.
  void SendWithOutcome(int32_t aOutcome);
  // Drops everything after the placeholder (a failing step leaves the placeholder's Integer alone).
  void Truncate();
};

// The reader of a channel-open request and its reply writer.
class TzvRemoteRequestReader : public TzvDataMessageReader {
public:
  explicit TzvRemoteRequestReader(const TzvDataMessage* aDataMessage);
  TzvRemoteReplyWriter& Reply() noexcept { return *rrrWriter; }

private:
  std::unique_ptr<TzvRemoteReplyWriter> rrrWriter;
};

// Makes the reader and the writer of a channel-open request: 0 (a negative code on failure).
int32_t zvCreateRequestReaderReplyWriter(const TzvDataMessage* aMessage, std::unique_ptr<TzvRemoteRequestReader>& aReader);

// ---- class stubs and their factories -------------------------------------------------------------------------------

using TzvRoutingPath = std::vector<TzvGuid>;

// The server end of a remote object: its routing path and its description, which it writes into a reply.
class TzvClassStub {
public:
  virtual ~TzvClassStub() = default;
  virtual void WriteDescription(TzvWriter& aWriter) = 0;
  TzvRoutingPath csPath;
};

class IzvClassStubFactory {
public:
  virtual ~IzvClassStubFactory() = default;
  // Whether this factory makes stubs for objects of aClassID.
  virtual bool Serves(const TzvGuid& aClassID) = 0;
  // The stub of aInstance (nil when it cannot make one).
  virtual std::shared_ptr<TzvClassStub> CreateStub(const TzvGuid& aClassID, IzvInterface* aInstance) = 0;
};

// The process-wide registry of class stub factories, each under its class stub ID. Registration is rare; choosing
// runs under the read lock.
class TzvClassStubFactoryRegistry {
public:
  // Replaces a factory already registered under the ID.
  void Register(const TzvGuid& aClassStubID, std::shared_ptr<IzvClassStubFactory> aFactory);
  void Unregister(const TzvGuid& aClassStubID);
  // The first offered ID whose factory serves aClassID: 0; E_INVALIDARG for a count of 0 or less, E_NOINTERFACE when
  // none serves.
  int32_t Choose(const TzvGuid& aClassID, const TzvGuid* aOffered, int32_t aCount, TzvGuid& aChosen);
  // The stub of aInstance made by the factory of aChosen: 0, or E_NOINTERFACE when the factory is gone or makes none.
  int32_t CreateStub(const TzvGuid& aChosen, const TzvGuid& aClassID, IzvInterface* aInstance,
                     std::shared_ptr<TzvClassStub>& aStub);
  bool Empty();

private:
  std::shared_mutex fLock;
  std::vector<std::pair<TzvGuid, std::shared_ptr<IzvClassStubFactory>>> fFactories;
};

TzvClassStubFactoryRegistry& zvClassStubFactoryRegistry();

// ---- slots of the remote-invocation layer --------------------------------------------------------------------------

// Creates the server end of a channel (caller's server ID, the session's notifications, the stub as the channel's
// sink); answers 0 and the exit's ID, or the failure's code.
using TzvChannelExitCreator = std::function<int32_t(const TzvGuid& aCallerServerID,
                                                    IzvSessionNotifications* aNotifications,
                                                    std::shared_ptr<TzvClassStub> aStub, TzvGuid& aExitID)>;
// Writes a routing path into a reply.
using TzvRoutingPathWriter = std::function<void(TzvWriter& aWriter, const TzvRoutingPath& aPath)>;

// Empty until the remote-invocation layer fills them; an empty exit creator makes every open answer E_NOTIMPL. The
// routing-path writer falls back to zvWriteRoutingPath.
void zvSetChannelExitCreator(TzvChannelExitCreator aCreator);
void zvSetRoutingPathWriter(TzvRoutingPathWriter aWriter);

// The plain routing path: Integer count and each hop as a GUID, or a nil marker for an empty path.
void zvWriteRoutingPath(TzvWriter& aWriter, const TzvRoutingPath& aPath);

// This process's server ID: a random GUID made on first use, the same for the process's life.
const TzvGuid& zvProcessServerID();

// ---- the open ------------------------------------------------------------------------------------------------------

// Resolves the object a block's channel open works on (after the session-callback check; the ID is read from the
// request by the resolver). Answers 0 and the object, or an outcome (E_HANDLE).
using TzvChannelTargetResolver =
    std::function<int32_t(TzvRemoteRequestReader& aReader, TzvAbstractServerObject*& aTarget)>;

// The channel open of every block. aResolveTarget is empty for the session's own open (the object is the session);
// the other blocks read and resolve their object's ID. Replies exactly once.
void zvchOpenChannel(TzvDataMessage* aMessage, const TzvChannelTargetResolver& aResolveTarget);

// Reads the object ID (Integer) and resolves it as a T of the calling session; E_HANDLE when it does not resolve.
template <class T> TzvChannelTargetResolver zvchChannelTarget(TzvSessionID aSessionID) {
  return [aSessionID](TzvRemoteRequestReader& aReader, TzvAbstractServerObject*& aTarget) -> int32_t {
    const auto id = static_cast<TzvBaseID>(aReader.ReadInteger());
    T* object = nullptr;
    if (TzvAbstractServerObject::LookupByID(aSessionID, id, object) != 0 || object == nullptr) return zvchE_HANDLE;
    aTarget = object;
    return zvchS_OK;
  };
}

// The channel open shared by the command handler's blocks and the least remote-invocation services it needs.
#include "zvchChannelOpen.h"

#include <algorithm>

#include "zvllEndian.h"
#include "zvllTransport.h"
#include "zvsdSession.h"

// ---- reader and writer ---------------------------------------------------------------------------------------------

namespace {
// The placeholder: the 32-bit integer tag and four bytes.
constexpr int32_t zvchPlaceholderSize = 5;
} // namespace

// Writes the tag and four bytes by hand so that the value always lies at offsets 1 to 4. The flush
// moves them into Content, where the value can be patched; 2147483647 is stored as FF FF FF 7F.
TzvRemoteReplyWriter::TzvRemoteReplyWriter(TzvMsgID aMsgID) : TzvReplyWriter(aMsgID) {
  const uint8_t placeholder[zvchPlaceholderSize] = {static_cast<uint8_t>(TzvValueType::vaInt32), 0, 0, 0, 0};
  Write(placeholder, zvchPlaceholderSize);
  FlushBuffer();
  zvWriteUInt32LE(static_cast<uint8_t*>(Content().Memory()) + 1, static_cast<uint32_t>(zvchOutcomePlaceholder));
}

void TzvRemoteReplyWriter::Truncate() {
  FlushBuffer();
  // Size and position are reset together, so a later write continues directly after the
  // placeholder.
  Content().SetSize(zvchPlaceholderSize);
  SetPosition(zvchPlaceholderSize);
}

void TzvRemoteReplyWriter::SendWithOutcome(int32_t aOutcome) {
  // A failed open may already have written part of its results; the client then gets only the five
  // bytes with the code. zvchE_HANDLE, for example, is stored as 06 00 07 80.
  if (aOutcome != zvchS_OK) Truncate();
  FlushBuffer();
  zvWriteUInt32LE(static_cast<uint8_t*>(Content().Memory()) + 1, static_cast<uint32_t>(aOutcome));
  // The outcome travels in the data; the header's 16-bit result cannot hold a 32-bit code.
  Error = 0;
  Send();
}

// Reads dmMsg, so the message must not be nullptr; zvCreateRequestReaderReplyWriter checks that
// first. The reply carries the request's message id.
TzvRemoteRequestReader::TzvRemoteRequestReader(const TzvDataMessage* aDataMessage)
    : TzvDataMessageReader(aDataMessage), rrrWriter(std::make_unique<TzvRemoteReplyWriter>(aDataMessage->dmMsg)) {}

int32_t zvCreateRequestReaderReplyWriter(const TzvDataMessage* aMessage,
                                         std::unique_ptr<TzvRemoteRequestReader>& aReader) {
  aReader.reset();
  if (aMessage == nullptr) return zvchE_INVALIDARG;
  aReader = std::make_unique<TzvRemoteRequestReader>(aMessage);
  return zvchS_OK;
}

// ---- factory registry ----------------------------------------------------------------------------------------------

void TzvClassStubFactoryRegistry::Register(const TzvGuid& aClassStubID, std::shared_ptr<IzvClassStubFactory> aFactory) {
  std::unique_lock lock(fLock);
  for (auto& entry : fFactories)
    if (entry.first == aClassStubID) {
      // Replacing in place keeps one entry per ID, which the lookups rely on. A stub creation
      // already under way holds its own reference to the old factory.
      entry.second = std::move(aFactory);
      return;
    }
  fFactories.emplace_back(aClassStubID, std::move(aFactory));
}

void TzvClassStubFactoryRegistry::Unregister(const TzvGuid& aClassStubID) {
  std::unique_lock lock(fLock);
  std::erase_if(fFactories, [&](const auto& aEntry) { return aEntry.first == aClassStubID; });
}

bool TzvClassStubFactoryRegistry::Empty() {
  std::shared_lock lock(fLock);
  return fFactories.empty();
}

int32_t TzvClassStubFactoryRegistry::Choose(const TzvGuid& aClassID, const TzvGuid* aOffered, int32_t aCount,
                                            TzvGuid& aChosen) {
  aChosen = TzvGuid{};
  if (aCount <= 0 || aOffered == nullptr) return zvchE_INVALIDARG;
  std::shared_lock lock(fLock);
  // The offered list is the outer loop, so the client's order decides and not the order of
  // registration. If A and B are offered and both serve the class, A wins even when B was
  // registered first. Serves runs under the read lock and must not register or unregister
  // factories.
  for (int32_t i = 0; i < aCount; ++i)
    for (const auto& entry : fFactories)
      if (entry.first == aOffered[i] && entry.second != nullptr && entry.second->Serves(aClassID)) {
        aChosen = aOffered[i];
        return zvchS_OK;
      }
  return zvchE_NOINTERFACE;
}

int32_t TzvClassStubFactoryRegistry::CreateStub(const TzvGuid& aChosen, const TzvGuid& aClassID,
                                                IzvInterface* aInstance, std::shared_ptr<TzvClassStub>& aStub) {
  aStub.reset();
  // The reference is copied under the lock and used after it, so the factory may call the registry
  // itself, and an Unregister meanwhile cannot destroy it during the call.
  std::shared_ptr<IzvClassStubFactory> factory;
  {
    std::shared_lock lock(fLock);
    for (const auto& entry : fFactories)
      if (entry.first == aChosen) factory = entry.second;
  }
  if (factory == nullptr) return zvchE_NOINTERFACE;
  aStub = factory->CreateStub(aClassID, aInstance);
  return aStub != nullptr ? zvchS_OK : zvchE_NOINTERFACE;
}

TzvClassStubFactoryRegistry& zvClassStubFactoryRegistry() {
  static TzvClassStubFactoryRegistry registry;
  return registry;
}

// ---- slots ---------------------------------------------------------------------------------------------------------

namespace {

struct TzvchRemoteSlots {
  std::mutex Lock;
  TzvChannelExitCreator ExitCreator;
  TzvRoutingPathWriter PathWriter;
};

TzvchRemoteSlots& zvchRemoteSlots() {
  static TzvchRemoteSlots slots;
  return slots;
}

} // namespace

void zvSetChannelExitCreator(TzvChannelExitCreator aCreator) {
  std::lock_guard lock(zvchRemoteSlots().Lock);
  zvchRemoteSlots().ExitCreator = std::move(aCreator);
}

void zvSetRoutingPathWriter(TzvRoutingPathWriter aWriter) {
  std::lock_guard lock(zvchRemoteSlots().Lock);
  zvchRemoteSlots().PathWriter = std::move(aWriter);
}

void zvWriteRoutingPath(TzvWriter& aWriter, const TzvRoutingPath& aPath) {
  if (aPath.empty()) {
    aWriter.WriteValue(TzvValueType::vaNil);
    return;
  }
  // Two hops are written as the Integer 2 followed by two GUIDs.
  aWriter.WriteInteger(static_cast<int32_t>(aPath.size()));
  for (const TzvGuid& hop : aPath)
    aWriter.WriteGuid(hop);
}

const TzvGuid& zvProcessServerID() {
  static const TzvGuid id = zvCreateGuid();
  return id;
}

// ---- the open ------------------------------------------------------------------------------------------------------

void zvchOpenChannel(TzvDataMessage* aMessage, const TzvChannelTargetResolver& aResolveTarget) {
  std::unique_ptr<TzvRemoteRequestReader> reader;
  TzvAbstractSession* session = nullptr;
  // No reader exists yet at this point, so the failure goes out through a writer of its own.
  if (TzvAbstractSession::LookupByID(aMessage->dmSessionID, session) != 0) {
    TzvRemoteReplyWriter writer(aMessage->dmMsg);
    writer.SendWithOutcome(zvchE_HANDLE);
    return;
  }
  if (const int32_t r = zvCreateRequestReaderReplyWriter(aMessage, reader); r != zvchS_OK) {
    TzvRemoteReplyWriter writer(aMessage->dmMsg);
    writer.SendWithOutcome(r);
    return;
  }
  TzvRemoteReplyWriter& writer = reader->Reply();
  // Each return inside the lambda becomes the outcome, which is sent once at the end. The reads
  // must follow the order of the request: what the resolver reads, the count, the offered IDs,
  // class name, class ID, interface ID and caller's server ID.
  const int32_t outcome = [&]() -> int32_t {
    // The client's callback connection must be able to follow the session's life.
    TzvRef<IzvSessionCallback> callback = TzvBaseTransport::GetSessionCallback();
    auto* notifications = callback ? dynamic_cast<IzvSessionNotifications*>(callback.Get()) : nullptr;
    if (notifications == nullptr) return zvchE_NOTIMPL;
    TzvAbstractServerObject* target = session;
    if (aResolveTarget) {
      if (const int32_t r = aResolveTarget(*reader, target); r != zvchS_OK) return r;
    }
    // The offered class stub IDs: more than the list holds are refused before they are read.
    const int32_t count = reader->ReadInteger();
    // Must come before the vector is sized: a negative count would turn into a huge size_t. The
    // upper limit also keeps the byte count below within int32_t.
    if (count <= 0 || count > zvchMaxOfferedClassStubs) return zvchE_INVALIDARG;
    std::vector<TzvGuid> offered(static_cast<size_t>(count));
    reader->ReadBinary(offered.data(), count * static_cast<int32_t>(sizeof(TzvGuid)));
    const TzvString className = reader->ReadString();
    const TzvGuid classID = reader->ReadGuid();
    // Read although unused, because the caller's server ID follows it in the request.
    const TzvGuid interfaceID = reader->ReadGuid();
    (void)interfaceID; // the stub asks its instance for the interfaces it serves
    TzvGuid chosen;
    // Chosen before the instance is created, so a request no factory can serve creates no object.
    if (const int32_t r = zvClassStubFactoryRegistry().Choose(classID, offered.data(), count, chosen); r != zvchS_OK)
      return r;
    TzvRef<IzvInterface> instance;
    if (const int32_t r = target->CreateInstanceFor(className, classID, nullptr, &zvIID<IzvInterface>, instance);
        r != zvchS_OK)
      return r;
    std::shared_ptr<TzvClassStub> stub;
    // The factory may have been unregistered since Choose; the open then ends with
    // zvchE_NOINTERFACE.
    if (const int32_t r = zvClassStubFactoryRegistry().CreateStub(chosen, classID, instance.Get(), stub); r != zvchS_OK)
      return r;
    const TzvGuid callerServerID = reader->ReadGuid();
    // Both slots are copied under the lock and called without it, so a creator or writer may set
    // the slots itself without deadlock, and replacing one does not disturb this open.
    TzvChannelExitCreator exitCreator;
    TzvRoutingPathWriter pathWriter;
    {
      std::lock_guard lock(zvchRemoteSlots().Lock);
      exitCreator = zvchRemoteSlots().ExitCreator;
      pathWriter = zvchRemoteSlots().PathWriter;
    }
    if (!exitCreator) return zvchE_NOTIMPL;
    TzvGuid exitID;
    if (const int32_t r = exitCreator(callerServerID, notifications, stub, exitID); r != zvchS_OK) return r;
    // The client reads these after the outcome in this order: server ID, exit ID, chosen class
    // stub ID, routing path, stub description.
    writer.WriteGuid(zvProcessServerID());
    writer.WriteGuid(exitID);
    writer.WriteGuid(chosen);
    if (pathWriter)
      pathWriter(writer, stub->csPath);
    else
      zvWriteRoutingPath(writer, stub->csPath);
    stub->WriteDescription(writer);
    return zvchS_OK;
  }();
  writer.SendWithOutcome(outcome);
}

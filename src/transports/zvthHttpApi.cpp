/*
 * Keeps one process-wide table of HTTP API entry points and hands out counted contexts that hold
 * an initialisation open. zvLoadHttpApiLibrary copies a provider's table once under a lock, and
 * the result decides whether zvHttpAcquireContext gives a context at all. Acquiring calls
 * HttpInitialize through that table, and the context's destructor calls HttpTerminate with the
 * same flags, so the built-in provider's use counts balance. The built-in provider forwards
 * configuration calls to the file store and server calls to the HTTP server layer. Failures travel
 * as plain error numbers until zvHttpCheck turns them into exceptions.
 */
#include "zvthHttpApi.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "zvllSync.h"
#include "zvplHttpServer.h"
#include "zvthHttpApiUtils.h"

// The position of a name here is the index of its slot in TzvHttpApiProvider::Entries. All 40
// elements must be filled: a shorter list would leave null pointers at the end, and Slot would
// compare against them.
const std::array<const char*, 40> zvcHttpApiEntryPointNames = {
    "HttpInitialize", "HttpTerminate", "HttpCreateHttpHandle", "HttpCreateRequestQueue", "HttpCloseRequestQueue",
    "HttpSetRequestQueueProperty", "HttpQueryRequestQueueProperty", "HttpShutdownRequestQueue",
    "HttpReceiveClientCertificate", "HttpCreateServerSession", "HttpCloseServerSession",
    "HttpSetServerSessionProperty", "HttpQueryServerSessionProperty", "HttpAddUrl", "HttpRemoveUrl",
    "HttpCreateUrlGroup", "HttpCloseUrlGroup", "HttpAddUrlToUrlGroup", "HttpRemoveUrlFromUrlGroup",
    "HttpSetUrlGroupProperty", "HttpReceiveHttpRequest", "HttpReceiveRequestEntityBody", "HttpSendHttpResponse",
    "HttpSendResponseEntityBody", "HttpDeclarePush", "HttpWaitForDisconnect", "HttpWaitForDisconnectEx",
    "HttpCancelHttpRequest", "HttpWaitForDemandStart", "HttpIsFeatureSupported", "HttpDelegateRequestEx",
    "HttpFindUrlGroupId", "HttpFlushResponseCache", "HttpAddFragmentToCache", "HttpReadFragmentFromCache",
    "HttpSetServiceConfiguration", "HttpUpdateServiceConfiguration", "HttpDeleteServiceConfiguration",
    "HttpQueryServiceConfiguration", "HttpGetExtension"};

// ---- Errors ----

TzvString zvHttpErrorText(uint32_t aError) {
  // The texts are fixed here, so messages do not depend on the platform's own errno texts, where
  // the same numbers mean other things. A number without a case still gives a text: 5 becomes
  // "Unknown error 5.".
  switch (aError) {
  case zvhecSuccess: return u"The operation completed successfully.";
  case zvhecFileNotFound: return u"The system cannot find the file specified.";
  case zvhecInvalidData: return u"The data is invalid.";
  case zvhecNotSupported: return u"The request is not supported.";
  case zvhecInvalidParameter: return u"The parameter is incorrect.";
  case zvhecInsufficientBuffer: return u"The data area passed to a system call is too small.";
  case zvhecAlreadyExists: return u"Cannot create a file when that file already exists.";
  case zvhecMoreData: return u"More data is available.";
  case zvhecNoMoreItems: return u"No more data is available.";
  case zvhecOperationAborted: return u"The I/O operation has been aborted because of either a thread exit or an "
                                     u"application request.";
  case zvhecDllInitFailed: return u"A dynamic link library (DLL) initialization routine failed.";
  default: return u"Unknown error " + zvIntToDecStr(static_cast<unsigned long>(aError)) + u".";
  }
}

// Callers wrap each provider call in this, so code after the call may rely on success.
void zvHttpCheck(uint32_t aResult, std::u16string_view aAction) {
  if (aResult == zvhecSuccess) return;
  const int code = static_cast<int>(aResult);
  errno = code;
  EzvHttpApiException e{TzvString()};
  zvSetupOSErrorText(e, code, 11047, {}, aAction.empty() ? std::u16string_view(u"Http.sys API") : aAction,
                     zvHttpErrorText(aResult));
  throw e;
}

// ---- The built-in provider ----

namespace {

// Guards both counts below, so that testing a count and changing it is one step. The counts are
// separate because a context may hold the server flag, the configuration flag or both.
std::mutex gHttpApiBuiltInUsesLock;
int gHttpApiBuiltInServerUses = 0;
int gHttpApiBuiltInConfigUses = 0;

uint32_t httpApiBuiltInInitialize(uint16_t aMajor, uint16_t /*aMinor*/, uint32_t aFlags) {
  // Only major version 2 passes, with at least one flag and no unknown bit. Flags 1, 2 and 3 are
  // accepted; 0 fails the second test, and 4 fails the third because it lies outside the mask 1 |
  // 2. A rejected call leaves both counts alone.
  if (aMajor != 2 || aFlags == 0 || (aFlags & ~(zvcHttpInitializeServer | zvcHttpInitializeConfig)) != 0)
    return zvhecInvalidParameter;
  std::lock_guard<std::mutex> guard(gHttpApiBuiltInUsesLock);
  if (aFlags & zvcHttpInitializeServer) {
    // The server's handshakes take their certificates from the bindings.
    if (gHttpApiBuiltInServerUses == 0) zvplHttpSetCertResolver(&zvHttpResolveBindingCertificate);
    // Counted after the resolver is set, so the resolver is installed only when the count goes
    // from 0 to 1. Termination does not remove it.
    ++gHttpApiBuiltInServerUses;
  }
  if (aFlags & zvcHttpInitializeConfig) ++gHttpApiBuiltInConfigUses;
  return zvhecSuccess;
}

uint32_t httpApiBuiltInTerminate(uint32_t aFlags) {
  std::lock_guard<std::mutex> guard(gHttpApiBuiltInUsesLock);
  // Both flags are checked before either count drops, so a refused call changes nothing. With one
  // server use and no configuration use, flags 3 answer 87 and the server count stays 1.
  if (((aFlags & zvcHttpInitializeServer) && gHttpApiBuiltInServerUses == 0) ||
      ((aFlags & zvcHttpInitializeConfig) && gHttpApiBuiltInConfigUses == 0))
    return zvhecInvalidParameter;
  if (aFlags & zvcHttpInitializeServer) --gHttpApiBuiltInServerUses;
  if (aFlags & zvcHttpInitializeConfig) --gHttpApiBuiltInConfigUses;
  return zvhecSuccess;
}

// Separates the four ids that carry a binding in Ssl from id 2, whose data is in UrlAcl.
bool httpApiIsSslConfig(uint32_t aId) {
  return aId == zvcHttpConfigSslCertInfo || aId == zvcHttpConfigSslSniCertInfo || aId == zvcHttpConfigSslCcsCertInfo ||
         aId == zvcHttpConfigSslScopedCcsCertInfo;
}

// Inverse of httpUtilsConfigIdOf in zvthHttpApiUtils.cpp; a new binding kind needs a case in both,
// and its id in httpApiIsSslConfig.
TzvSslCertRegistrationType httpApiKindOfConfig(uint32_t aId) {
  switch (aId) {
  case zvcHttpConfigSslCertInfo: return TzvSslCertRegistrationType::scrtIp;
  case zvcHttpConfigSslSniCertInfo: return TzvSslCertRegistrationType::scrtSni;
  case zvcHttpConfigSslCcsCertInfo: return TzvSslCertRegistrationType::scrtCcs;
  case zvcHttpConfigSslScopedCcsCertInfo: return TzvSslCertRegistrationType::scrtScopedCcs;
  default: return TzvSslCertRegistrationType::scrtNone;
  }
}

// A binding must be of the kind its configuration id names.
bool httpApiBindingFits(const TzvHttpServiceConfig& aConfig) {
  // The id test is needed besides the comparison: an unknown id maps to scrtNone, so a record
  // whose kind is scrtNone would otherwise count as fitting.
  return httpApiIsSslConfig(aConfig.ConfigId) && aConfig.Ssl.Kind == httpApiKindOfConfig(aConfig.ConfigId);
}

uint32_t httpApiBuiltInSet(const TzvHttpServiceConfig& aConfig) {
  // Reservations are dealt with first, because id 2 is not an SSL id and would fail the fit test
  // below.
  if (aConfig.ConfigId == zvcHttpConfigUrlAclInfo) return zvHttpStoreSetUrlAcl(aConfig.UrlAcl);
  if (!httpApiBindingFits(aConfig)) return zvhecInvalidParameter;
  return zvHttpStoreSetBinding(aConfig.Ssl);
}

uint32_t httpApiBuiltInUpdate(const TzvHttpServiceConfig& aConfig) {
  // Reservations have no update: callers delete and add.
  if (!httpApiBindingFits(aConfig)) return zvhecInvalidParameter;
  return zvHttpStoreUpdateBinding(aConfig.Ssl);
}

uint32_t httpApiBuiltInDelete(const TzvHttpServiceConfig& aConfig) {
  if (aConfig.ConfigId == zvcHttpConfigUrlAclInfo) return zvHttpStoreDeleteUrlAcl(aConfig.UrlAcl);
  if (!httpApiBindingFits(aConfig)) return zvhecInvalidParameter;
  return zvHttpStoreDeleteBinding(aConfig.Ssl);
}

// Answers both query types for both sorts of record. An exact query looks up the key in aKey and
// ignores aToken; a next query ignores the key and uses only its ConfigId with aToken.
uint32_t httpApiBuiltInQuery(uint32_t aQueryType, const TzvHttpServiceConfig& aKey, uint32_t aToken,
                             TzvHttpServiceConfig& aOut) {
  // Clears the output before anything can fail, so an error leaves no data of an earlier query in
  // it. aKey and aOut must therefore be different objects, or the key would be wiped before it is
  // read.
  aOut = TzvHttpServiceConfig{};
  aOut.ConfigId = aKey.ConfigId;
  if (aKey.ConfigId == zvcHttpConfigUrlAclInfo) {
    if (aQueryType == zvcHttpQueryExact) return zvHttpStoreQueryUrlAcl(aKey.UrlAcl, aOut.UrlAcl);
    if (aQueryType == zvcHttpQueryNext) return zvHttpStoreNextUrlAcl(aToken, aOut.UrlAcl);
    return zvhecInvalidParameter;
  }
  if (!httpApiIsSslConfig(aKey.ConfigId)) return zvhecInvalidParameter;
  if (aQueryType == zvcHttpQueryExact) {
    // Only the exact query needs a fitting record, since it searches by the record's key fields.
    if (!httpApiBindingFits(aKey)) return zvhecInvalidParameter;
    return zvHttpStoreQueryBinding(aKey.Ssl, aOut.Ssl);
  }
  // The kind comes from the configuration id, so a key with nothing but ConfigId set is enough to
  // walk the bindings.
  if (aQueryType == zvcHttpQueryNext) return zvHttpStoreNextBinding(httpApiKindOfConfig(aKey.ConfigId), aToken, aOut.Ssl);
  return zvhecInvalidParameter;
}

// Joins two server calls behind one entry point: a null port selects the synchronous call, and a
// given port the asynchronous one, which receives the request by address.
uint32_t httpApiBuiltInReceive(uint64_t aQueue, size_t aBufferSize, TzvplHttpRequest& aRequest,
                                TzvplCompletionQueue* aPort, uintptr_t aKey) {
  if (aPort == nullptr) return zvplHttpReceiveRequest(aQueue, aBufferSize, aRequest);
  return zvplHttpReceiveRequestAsync(aQueue, aBufferSize, *aPort, aKey, &aRequest);
}

uint32_t httpApiBuiltInUnsupported() {
  return zvhecNotSupported;
}

TzvHttpApiProvider makeHttpApiBuiltInProvider() {
  TzvHttpApiProvider p;
  // Every slot gets the refusing function first, so none stays null and zvLoadHttpApiLibrary
  // reports 3 for this provider. The calls below then replace the slots that have an
  // implementation.
  for (TzvHttpApiProc& e : p.Entries) e = reinterpret_cast<TzvHttpApiProc>(&httpApiBuiltInUnsupported);
  // Set accepts any function type and erases it, so the static_cast is what makes the compiler
  // reject a function whose signature differs from the one callers use. Set ignores an unknown
  // name, so a misspelt one would leave the slot answering 50.
  p.Set("HttpInitialize", static_cast<TzvHttpInitializeProc>(&httpApiBuiltInInitialize));
  p.Set("HttpTerminate", static_cast<TzvHttpTerminateProc>(&httpApiBuiltInTerminate));
  p.Set("HttpSetServiceConfiguration", static_cast<TzvHttpConfigChangeProc>(&httpApiBuiltInSet));
  p.Set("HttpUpdateServiceConfiguration", static_cast<TzvHttpConfigChangeProc>(&httpApiBuiltInUpdate));
  p.Set("HttpDeleteServiceConfiguration", static_cast<TzvHttpConfigChangeProc>(&httpApiBuiltInDelete));
  p.Set("HttpQueryServiceConfiguration", static_cast<TzvHttpConfigQueryProc>(&httpApiBuiltInQuery));
  p.Set("HttpCreateServerSession", static_cast<TzvHttpCreateServerSessionProc>(&zvplHttpCreateServerSession));
  p.Set("HttpCloseServerSession", static_cast<TzvHttpCloseIdProc>(&zvplHttpCloseServerSession));
  p.Set("HttpCreateUrlGroup", static_cast<TzvHttpCreateUrlGroupProc>(&zvplHttpCreateUrlGroup));
  p.Set("HttpCloseUrlGroup", static_cast<TzvHttpCloseIdProc>(&zvplHttpCloseUrlGroup));
  p.Set("HttpAddUrlToUrlGroup", static_cast<TzvHttpUrlProc>(&zvplHttpAddUrlToUrlGroup));
  p.Set("HttpRemoveUrlFromUrlGroup", static_cast<TzvHttpUrlProc>(&zvplHttpRemoveUrlFromUrlGroup));
  p.Set("HttpSetUrlGroupProperty", static_cast<TzvHttpBindUrlGroupProc>(&zvplHttpBindUrlGroup));
  p.Set("HttpCreateRequestQueue", static_cast<TzvHttpCreateRequestQueueProc>(&zvplHttpCreateRequestQueue));
  p.Set("HttpCloseRequestQueue", static_cast<TzvHttpCloseIdProc>(&zvplHttpCloseRequestQueue));
  p.Set("HttpShutdownRequestQueue", static_cast<TzvHttpCloseIdProc>(&zvplHttpCloseRequestQueue));
  p.Set("HttpReceiveHttpRequest", static_cast<TzvHttpReceiveRequestProc>(&httpApiBuiltInReceive));
  p.Set("HttpReceiveRequestEntityBody", static_cast<TzvHttpReceiveBodyProc>(&zvplHttpReceiveBody));
  p.Set("HttpSendHttpResponse", static_cast<TzvHttpSendResponseProc>(&zvplHttpSendResponse));
  p.Set("HttpSendResponseEntityBody", static_cast<TzvHttpSendResponseBodyProc>(&zvplHttpSendResponseBody));
  p.Set("HttpCancelHttpRequest", static_cast<TzvHttpCancelRequestProc>(&zvplHttpCancelRequest));
  return p;
}

// ---- Library state ----

TzvPadlock* gHttpApiLibraryLock = nullptr;
// 0 means not loaded yet; the other values are those zvLoadHttpApiLibrary returns. Guarded by
// gHttpApiLibraryLock.
int gHttpApiLibraryState = 0;
const TzvHttpApiProvider* gHttpApiProviderSource = nullptr;
// Needed besides the pointer because a null source is a valid setting meaning no library. While
// this is false, the built-in provider is used.
bool gHttpApiProviderSourceSet = false;
// A copy of the source's table, so the source is read only while loading and need not outlive that
// step.
TzvHttpApiProvider gHttpApiLoaded;

} // namespace

// Exact, case-sensitive search by position: "HttpTerminate" is the second name and gives
// &Entries[1]. The pointer leads into this provider and lives no longer than it does.
TzvHttpApiProc* TzvHttpApiProvider::Slot(std::string_view aName) {
  for (size_t i = 0; i < zvcHttpApiEntryPointNames.size(); ++i)
    if (aName == zvcHttpApiEntryPointNames[i]) return &Entries[i];
  return nullptr;
}

// Built on the first call; the language makes the initialisation of a local static happen once
// even when threads race.
const TzvHttpApiProvider& zvBuiltInHttpApiProvider() {
  static const TzvHttpApiProvider provider = makeHttpApiBuiltInProvider();
  return provider;
}

int zvLoadHttpApiLibrary() {
  // The lock pointer starts as nullptr, so it is created and taken in one call; the guard after it
  // releases the lock on each return path.
  TzvPadlock::CreateAndLock(gHttpApiLibraryLock);
  struct Unlock {
    ~Unlock() { gHttpApiLibraryLock->Unlock(); }
  } unlock;
  // The outcome is kept, including a failed one: states 1 and 2 are not tried again until
  // zvHttpApiResetForTests sets 0.
  if (gHttpApiLibraryState != 0) return gHttpApiLibraryState;
  // Set before the source is looked at, so the early return for a null source leaves state 1.
  gHttpApiLibraryState = 1;
  const TzvHttpApiProvider* source = gHttpApiProviderSourceSet ? gHttpApiProviderSource : &zvBuiltInHttpApiProvider();
  if (source == nullptr) return gHttpApiLibraryState;
  gHttpApiLibraryState = 3;
  // Works on a local copy because Slot is not const and the source is.
  TzvHttpApiProvider loaded = *source;
  // One empty slot is enough to lower 3 to 2. The table is stored all the same, but
  // zvHttpAcquireContext then gives no context.
  for (const char* name : zvcHttpApiEntryPointNames)
    if (*loaded.Slot(name) == nullptr) gHttpApiLibraryState = 2;
  gHttpApiLoaded = loaded;
  return gHttpApiLibraryState;
}

// Release contexts before calling this: a context that outlives the reset sends its HttpTerminate
// to whichever provider is loaded next. aProvider must stay alive until that load. The built-in
// use counts are not reset.
void zvHttpApiResetForTests(const TzvHttpApiProvider* aProvider) {
  TzvPadlock::CreateAndLock(gHttpApiLibraryLock);
  gHttpApiLibraryState = 0;
  gHttpApiProviderSource = aProvider;
  gHttpApiProviderSourceSet = true;
  gHttpApiLoaded = TzvHttpApiProvider{};
  gHttpApiLibraryLock->Unlock();
}

// Reads without the lock and does not load anything; before the first load all slots are null.
const TzvHttpApiProvider& zvHttpApi() {
  return gHttpApiLoaded;
}

// Takes a single flag, not a combination: 3 matches neither constant and gives 0.
int zvHttpApiBuiltInUses(uint32_t aFlag) {
  std::lock_guard<std::mutex> guard(gHttpApiBuiltInUsesLock);
  return aFlag == zvcHttpInitializeServer ? gHttpApiBuiltInServerUses
                                          : aFlag == zvcHttpInitializeConfig ? gHttpApiBuiltInConfigUses : 0;
}

// ---- Contexts ----

// The server and configuration faces of a context: their references count on the context.
class TzvHttpApiContext::TServerFacet final : public IzvHttpApiServerContext {
public:
  // The owner is held as a plain reference. The context owns its facets, so a counted reference
  // back would keep the context alive for ever.
  explicit TServerFacet(TzvHttpApiContext& aOwner) noexcept : fOwner(aOwner) {}
  int32_t _AddRef() override { return fOwner._AddRef(); }
  int32_t _Release() override { return fOwner._Release(); }
  uint32_t GetFlags() override { return fOwner.GetFlags(); }
  TzvRef<IzvHttpApiServerContext> ServerInterface() override { return fOwner.ServerInterface(); }
  TzvRef<IzvHttpApiConfigContext> ConfigInterface() override { return fOwner.ConfigInterface(); }

private:
  TzvHttpApiContext& fOwner;
};

class TzvHttpApiContext::TConfigFacet final : public IzvHttpApiConfigContext {
public:
  explicit TConfigFacet(TzvHttpApiContext& aOwner) noexcept : fOwner(aOwner) {}
  int32_t _AddRef() override { return fOwner._AddRef(); }
  int32_t _Release() override { return fOwner._Release(); }
  uint32_t GetFlags() override { return fOwner.GetFlags(); }
  TzvRef<IzvHttpApiServerContext> ServerInterface() override { return fOwner.ServerInterface(); }
  TzvRef<IzvHttpApiConfigContext> ConfigInterface() override { return fOwner.ConfigInterface(); }
  std::vector<TzvSslCertRegistration> LoadSslCertRegistrations(uint16_t aPort,
                                                              TzvSslCertRegistrationTypes aTypes) override {
    // The facet passes itself as the context, so the registrations in the result hold references
    // that keep this initialisation open after the caller drops its own.
    return zvLoadSslCertRegistrations(aPort, aTypes, TzvRef<IzvHttpApiConfigContext>(this));
  }
  std::vector<TzvUrlAcl> LoadUrlAcls() override { return zvLoadUrlAcls(TzvRef<IzvHttpApiConfigContext>(this)); }

private:
  TzvHttpApiContext& fOwner;
};

// Does not initialise the API itself: HttpInitialize must already have succeeded with these flags,
// because the destructor ends it unconditionally once the library state is 3.
TzvHttpApiContext::TzvHttpApiContext(uint32_t aFlags) : hacFlags(aFlags) {
  if (hacFlags & zvcHttpInitializeServer) hacServer = std::make_unique<TServerFacet>(*this);
  if (hacFlags & zvcHttpInitializeConfig) hacConfig = std::make_unique<TConfigFacet>(*this);
}

// Discards the result instead of passing it to zvHttpCheck, since an exception leaving a
// destructor would end the program.
TzvHttpApiContext::~TzvHttpApiContext() {
  // The context's initialisation ends with it; a provider that refuses has nothing left to end.
  if (zvLoadHttpApiLibrary() == 3)
    static_cast<void>(reinterpret_cast<TzvHttpTerminateProc>(*gHttpApiLoaded.Slot("HttpTerminate"))(hacFlags));
}

TzvRef<IzvHttpApiServerContext> TzvHttpApiContext::ServerInterface() {
  // The facet pointer is null when the flag was not set, which yields an empty reference.
  return TzvRef<IzvHttpApiServerContext>(hacServer.get());
}

TzvRef<IzvHttpApiConfigContext> TzvHttpApiContext::ConfigInterface() {
  return TzvRef<IzvHttpApiConfigContext>(hacConfig.get());
}

// Lets an empty context through, so the acquire functions below can pass on the empty result of an
// unavailable library.
TzvRef<IzvHttpApiServerContext> zvHttpServerInterface(const TzvRef<IzvHttpApiContext>& aContext) {
  return aContext ? aContext->ServerInterface() : TzvRef<IzvHttpApiServerContext>();
}

TzvRef<IzvHttpApiConfigContext> zvHttpConfigInterface(const TzvRef<IzvHttpApiContext>& aContext) {
  return aContext ? aContext->ConfigInterface() : TzvRef<IzvHttpApiConfigContext>();
}

TzvRef<IzvHttpApiContext> zvHttpAcquireContext(uint32_t aFlags) {
  if (zvLoadHttpApiLibrary() != 3) return {};
  const auto init = reinterpret_cast<TzvHttpInitializeProc>(*gHttpApiLoaded.Slot("HttpInitialize"));
  // Checked before the context exists: a refused initialisation must not leave an object whose
  // destructor would terminate it.
  zvHttpCheck(init(2, 0, aFlags), u"HttpInitialize");
  return zvNew<TzvHttpApiContext>(aFlags);
}

TzvRef<IzvHttpApiServerContext> zvHttpAcquireServerContext(uint32_t aFlags) {
  // The temporary context reference ends with this statement, and the facet's reference keeps the
  // context alive. If aFlags lacks the server flag, no reference remains and the context
  // terminates again at once: flags 2 raise the configuration count to 1 and bring it back to 0.
  return zvHttpServerInterface(zvHttpAcquireContext(aFlags));
}

TzvRef<IzvHttpApiConfigContext> zvHttpAcquireConfigContext(uint32_t aFlags) {
  return zvHttpConfigInterface(zvHttpAcquireContext(aFlags));
}

// A record copies this reference when it first needs a context, so changing it later does not
// affect records that already have one.
TzvRef<IzvHttpApiConfigContext> zvDefaultHttpConfigContext;

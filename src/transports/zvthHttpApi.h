// Access to the HTTP server and configuration API: the library state, the error exception, and server and
// configuration contexts. The API is a table of 40 entry points supplied by a provider. This platform has no kernel
// HTTP server: the built-in provider stands in, its configuration calls working on the file store of
// zvthHttpConfigStore and the calls no caller here makes answering 50 (not supported). Tests install providers of
// their own through zvHttpApiResetForTests.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zvllException.h"
#include "zvllSysUtils.h"
#include "zvllTypes.h"
#include "zvthHttpConfigStore.h"

// Error numbers of the layer; callers compare them. Their texts come from zvHttpErrorText.
inline constexpr uint32_t zvhecSuccess = 0;
inline constexpr uint32_t zvhecFileNotFound = 2;
inline constexpr uint32_t zvhecInvalidData = 13;
inline constexpr uint32_t zvhecNotSupported = 50;
inline constexpr uint32_t zvhecInvalidParameter = 87;
inline constexpr uint32_t zvhecInsufficientBuffer = 122;
inline constexpr uint32_t zvhecAlreadyExists = 183;
inline constexpr uint32_t zvhecMoreData = 234;
inline constexpr uint32_t zvhecNoMoreItems = 259;
inline constexpr uint32_t zvhecOperationAborted = 995;
inline constexpr uint32_t zvhecDllInitFailed = 1114;

// The text of an error number of the layer; "Unknown error" with the number for others.
TzvString zvHttpErrorText(uint32_t aError);

// A failed HTTP API call.
ZV_DECLARE_EXCEPTION(EzvHttpApiException, EzvBaseException);

// Nothing for 0. Otherwise sets the error as the thread's last error and raises EzvHttpApiException with the code
// 11047 and "Operating system error in <action>: <text> ($<hex>/<decimal>)", the action being "Http.sys API" when
// none is given.
void zvHttpCheck(uint32_t aResult, std::u16string_view aAction = {});

// ---- The provider ----

// The entry points' names, in lookup order.
extern const std::array<const char*, 40> zvcHttpApiEntryPointNames;

// An entry point; each is called through its own type below, and a provider stores it converted to this type.
using TzvHttpApiProc = void (*)();

// Configuration ids and query types of the service configuration calls.
inline constexpr uint32_t zvcHttpConfigSslCertInfo = 1;
inline constexpr uint32_t zvcHttpConfigUrlAclInfo = 2;
inline constexpr uint32_t zvcHttpConfigSslSniCertInfo = 5;
inline constexpr uint32_t zvcHttpConfigSslCcsCertInfo = 6;
inline constexpr uint32_t zvcHttpConfigSslScopedCcsCertInfo = 11;
inline constexpr uint32_t zvcHttpQueryExact = 0;
inline constexpr uint32_t zvcHttpQueryNext = 1;
// Initialisation flags.
inline constexpr uint32_t zvcHttpInitializeServer = 1;
inline constexpr uint32_t zvcHttpInitializeConfig = 2;

// The record the service configuration calls carry: a binding for the SSL ids, a reservation for id 2.
struct TzvHttpServiceConfig {
  uint32_t ConfigId = 0;
  TzvHttpSslBinding Ssl;
  TzvHttpUrlAclEntry UrlAcl;
};

using TzvHttpInitializeProc = uint32_t (*)(uint16_t aMajor, uint16_t aMinor, uint32_t aFlags);
using TzvHttpTerminateProc = uint32_t (*)(uint32_t aFlags);
using TzvHttpConfigChangeProc = uint32_t (*)(const TzvHttpServiceConfig& aConfig);
// Exact query: the record with aKey's key. Next query: the aToken-th record of aKey's configuration id.
using TzvHttpConfigQueryProc = uint32_t (*)(uint32_t aQueryType, const TzvHttpServiceConfig& aKey, uint32_t aToken,
                                            TzvHttpServiceConfig& aOut);
// The server entry points of the built-in provider are the calls of the HTTP server layer (zvplHttpServer.h):
// "HttpCreateServerSession" zvplHttpCreateServerSession, "HttpCloseServerSession", "HttpCreateUrlGroup",
// "HttpCloseUrlGroup", "HttpAddUrlToUrlGroup", "HttpRemoveUrlFromUrlGroup", "HttpSetUrlGroupProperty" (binding a
// group to a queue), "HttpCreateRequestQueue", "HttpCloseRequestQueue", "HttpShutdownRequestQueue" (closes too),
// "HttpReceiveHttpRequest" (synchronous without a completion queue), "HttpReceiveRequestEntityBody",
// "HttpSendHttpResponse", "HttpSendResponseEntityBody" and "HttpCancelHttpRequest", each with the types below.
class TzvplCompletionQueue;
struct TzvplHttpRequest;
using TzvHttpCreateServerSessionProc = uint32_t (*)(uint64_t& aSession, unsigned aIdleTimeoutSeconds);
using TzvHttpCloseIdProc = uint32_t (*)(uint64_t aId);
using TzvHttpCreateUrlGroupProc = uint32_t (*)(uint64_t aSession, uint64_t& aGroup);
using TzvHttpUrlProc = uint32_t (*)(uint64_t aGroup, const std::string& aUrl);
using TzvHttpBindUrlGroupProc = uint32_t (*)(uint64_t aGroup, uint64_t aQueue);
using TzvHttpCreateRequestQueueProc = uint32_t (*)(uint64_t& aQueue);
using TzvHttpReceiveRequestProc = uint32_t (*)(uint64_t aQueue, size_t aBufferSize, TzvplHttpRequest& aRequest,
                                               TzvplCompletionQueue* aPort, uintptr_t aKey);
using TzvHttpReceiveBodyProc = uint32_t (*)(uint64_t aQueue, uint64_t aRequest, void* aBuffer, size_t aSize,
                                            bool aFill, size_t& aRead);
using TzvHttpSendResponseProc = uint32_t (*)(uint64_t aQueue, uint64_t aRequest, unsigned aStatus,
                                             const std::vector<std::pair<std::string, std::string>>& aHeaders,
                                             const std::vector<std::string_view>& aChunks, bool aMoreData);
using TzvHttpSendResponseBodyProc = uint32_t (*)(uint64_t aQueue, uint64_t aRequest,
                                                 const std::vector<std::string_view>& aChunks, bool aMoreData);
using TzvHttpCancelRequestProc = uint32_t (*)(uint64_t aQueue, uint64_t aRequest);

// The form of every entry point no caller here makes.
using TzvHttpUnsupportedProc = uint32_t (*)();

// A provider: one slot per name of zvcHttpApiEntryPointNames; an empty slot is a missing entry point.
struct TzvHttpApiProvider {
  std::array<TzvHttpApiProc, 40> Entries{};
  // The slot of a name; nullptr for an unknown name.
  TzvHttpApiProc* Slot(std::string_view aName);
  template <class F> void Set(std::string_view aName, F aProc) {
    if (TzvHttpApiProc* slot = Slot(aName)) *slot = reinterpret_cast<TzvHttpApiProc>(aProc);
  }
};

// The built-in provider: every entry point filled.
const TzvHttpApiProvider& zvBuiltInHttpApiProvider();

// The library state: 1 no provider (or loading failed), 2 an entry point missing, 3 complete. Loaded once per process
// on the first call.
int zvLoadHttpApiLibrary();
// Test seam: forget the state and load from aProvider next time (nullptr: no library). Not thread-safe against
// running users of the API.
void zvHttpApiResetForTests(const TzvHttpApiProvider* aProvider);
// The loaded entry points; valid only when the state is 3.
const TzvHttpApiProvider& zvHttpApi();

// How many server and configuration initialisations of the built-in provider are not terminated yet.
int zvHttpApiBuiltInUses(uint32_t aFlag);

// ---- Contexts ----

class TzvSslCertRegistration;
class TzvUrlAcl;

class IzvHttpApiServerContext;
class IzvHttpApiConfigContext;

class IzvHttpApiContext : public virtual IzvInterface {
public:
  virtual uint32_t GetFlags() = 0;
  // The context's server and configuration interfaces; none when the flag is not set.
  virtual TzvRef<IzvHttpApiServerContext> ServerInterface() = 0;
  virtual TzvRef<IzvHttpApiConfigContext> ConfigInterface() = 0;
};

class IzvHttpApiServerContext : public virtual IzvHttpApiContext {};

class IzvHttpApiConfigContext : public virtual IzvHttpApiContext {
public:
  virtual std::vector<TzvSslCertRegistration> LoadSslCertRegistrations(uint16_t aPort,
                                                                      TzvSslCertRegistrationTypes aTypes) = 0;
  virtual std::vector<TzvUrlAcl> LoadUrlAcls() = 0;
};

// A context of the API, holding one initialisation of its flags until its last reference goes. Its server and
// configuration interfaces exist only when their flag is set: zvHttpServerInterface and zvHttpConfigInterface (and
// zvQueryInterface on the context) give none otherwise.
class TzvHttpApiContext : public TzvInterfacedObject, public IzvHttpApiContext {
public:
  explicit TzvHttpApiContext(uint32_t aFlags);
  ~TzvHttpApiContext() override;

  uint32_t GetFlags() override { return hacFlags; }
  TzvRef<IzvHttpApiServerContext> ServerInterface() override;
  TzvRef<IzvHttpApiConfigContext> ConfigInterface() override;

private:
  class TServerFacet;
  class TConfigFacet;
  uint32_t hacFlags;
  std::unique_ptr<TServerFacet> hacServer;
  std::unique_ptr<TConfigFacet> hacConfig;
};

// The interfaces of a context, or none when its flag is not set.
TzvRef<IzvHttpApiServerContext> zvHttpServerInterface(const TzvRef<IzvHttpApiContext>& aContext);
TzvRef<IzvHttpApiConfigContext> zvHttpConfigInterface(const TzvRef<IzvHttpApiContext>& aContext);

// None unless the state is 3; else HttpInitialize (version 2.0, the flags; a failure raises with "HttpInitialize")
// and a new context.
TzvRef<IzvHttpApiContext> zvHttpAcquireContext(uint32_t aFlags);
TzvRef<IzvHttpApiServerContext> zvHttpAcquireServerContext(uint32_t aFlags = zvcHttpInitializeServer);
TzvRef<IzvHttpApiConfigContext> zvHttpAcquireConfigContext(uint32_t aFlags = zvcHttpInitializeConfig);

// The configuration context that records use when they were given none (empty at start).
extern TzvRef<IzvHttpApiConfigContext> zvDefaultHttpConfigContext;

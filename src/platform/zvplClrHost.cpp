/*
 * Keeps the process's one host in a locked slot and the last error text per thread. The slot
 * starts with a host that refuses each request and leaves its reason in that text; zvplSetClrHost
 * exchanges it.
 */
#include "zvplClrHost.h"

#include <mutex>
#include <utility>

namespace {

class TzvplNoClrHost final : public IzvClrHost {
public:
  std::shared_ptr<IzvplClrDomain> ZvDomain() override {
    zvplClrSetLastError(u"no .NET runtime is hosted by this server");
    return nullptr;
  }
  std::shared_ptr<IzvplClrDomain> CreateDomain(const std::string&, const std::string&, const std::string&) override {
    zvplClrSetLastError(u"no .NET runtime is hosted by this server");
    return nullptr;
  }
  std::shared_ptr<IzvplClrAssembly> LoadAssembly(IzvplClrDomain*, const std::string&, const std::string&) override {
    zvplClrSetLastError(u"no .NET runtime is hosted by this server");
    return nullptr;
  }
  TzvplClrStatus CreateInterface(IzvplClrAssembly*, const std::u16string&, const TzvplClrIid&,
                                 std::shared_ptr<IzvplClrObject>& aInterface) override {
    // Drops an object left from an earlier call, so a failure never leaves a usable pointer
    // behind.
    aInterface.reset();
    zvplClrSetLastError(u"no .NET runtime is hosted by this server");
    return zvplClrFail;
  }
  bool RuntimeStarted() const override { return false; }
};

std::mutex gHostLock;
// Built on the first call; callers hold gHostLock while they use the returned reference.
std::shared_ptr<IzvClrHost>& HostSlot() {
  static std::shared_ptr<IzvClrHost> sHost = std::make_shared<TzvplNoClrHost>();
  return sHost;
}

thread_local std::u16string tLastError;

} // namespace

IzvClrHost& zvplClrHost() {
  std::lock_guard<std::mutex> lock(gHostLock);
  // The lock covers only this lookup: the reference does not keep the host alive once it is
  // replaced and released.
  return *HostSlot();
}

std::shared_ptr<IzvClrHost> zvplSetClrHost(std::shared_ptr<IzvClrHost> aHost) {
  if (!aHost) aHost = zvplCreateNoClrHost();
  std::lock_guard<std::mutex> lock(gHostLock);
  // The old host goes to the caller, so its destructor does not run under gHostLock.
  return std::exchange(HostSlot(), std::move(aHost));
}

std::shared_ptr<IzvClrHost> zvplCreateNoClrHost() { return std::make_shared<TzvplNoClrHost>(); }

// The reference follows later changes on this thread; copy the text to keep it.
const std::u16string& zvplClrLastError() { return tLastError; }

void zvplClrSetLastError(std::u16string aMessage) { tLastError = std::move(aMessage); }

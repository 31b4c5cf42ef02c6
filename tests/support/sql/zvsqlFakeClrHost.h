// A managed-code host for tests: its "assemblies" are tables of C++ functions keyed by file name. An assembly loads
// only when a file of its name exists in the folder asked for (so a missing file fails as with a real host), and
// every load is recorded with its path. Loader and function classes, statuses and messages can be made to fail;
// counters tell how often the runtime was started and how many objects are alive.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zvplClrHost.h"

struct TzvFakeClrFunctionPlan {
  std::u16string Name;      // FunctionName
  std::u16string ClassName; // ImplementationDetail, the class CreateInterface makes
  int32_t ArgCount = 2;
  int32_t ReturnTypeType = 1; // as the first argument
  std::u16string Description = u"a test function";
  std::u16string Example = u"F(1, 2)";
  std::u16string Source;
  std::u16string Syntax = u"F(a, b)";
  // The call; nil: the sum of two integers.
  std::function<TzvplClrStatus(const std::vector<TzvplClrValue>& aArgs, TzvplClrValue& aResult)> Body;
  // A status below 0 for this operation of the instance ("GetArgCount", "FunctionName", ...), with its message.
  std::string FailOperation;
  std::u16string FailMessage = u"managed failure";
  // The class does not exist (CreateInterface fails) / lacks the function contract.
  bool ClassMissing = false;
  bool LacksInterface = false;
};

struct TzvFakeClrAssemblyPlan {
  std::vector<TzvFakeClrFunctionPlan> Functions;
  // No loader class in the assembly.
  bool NoLoader = false;
  // GetCount fails with this message.
  bool CountFails = false;
};

class TzvFakeClrHost : public IzvClrHost {
public:
  std::shared_ptr<IzvplClrDomain> ZvDomain() override;
  std::shared_ptr<IzvplClrDomain> CreateDomain(const std::string& aName, const std::string& aApplicationBase,
                                               const std::string& aPrivateBinPath) override;
  std::shared_ptr<IzvplClrAssembly> LoadAssembly(IzvplClrDomain* aDomain, const std::string& aFileName,
                                                 const std::string& aFolder) override;
  TzvplClrStatus CreateInterface(IzvplClrAssembly* aAssembly, const std::u16string& aClassName, const TzvplClrIid& aIid,
                                 std::shared_ptr<IzvplClrObject>& aInterface) override;
  bool RuntimeStarted() const override { return RuntimeStarts.load() > 0; }

  // Set before the loads.
  std::map<std::string, TzvFakeClrAssemblyPlan> Assemblies; // by file name
  bool RuntimeAvailable = true;

  std::atomic<int32_t> RuntimeStarts{0};
  std::mutex Lock;
  std::vector<std::string> LoadedPaths; // every LoadAssembly asked for, folder + "/" + file
  std::vector<std::string> DomainNames; // every CreateDomain, "<name>|<base>"
  std::weak_ptr<IzvplClrAssembly> LastAssembly;
};

// Installs a fake host for the scope's life and puts the previous one back after.
class TzvFakeClrHostScope {
public:
  TzvFakeClrHostScope();
  ~TzvFakeClrHostScope();
  TzvFakeClrHostScope(const TzvFakeClrHostScope&) = delete;
  TzvFakeClrHostScope& operator=(const TzvFakeClrHostScope&) = delete;
  TzvFakeClrHost& operator*() const { return *fHost; }
  TzvFakeClrHost* operator->() const { return fHost.get(); }
  std::shared_ptr<TzvFakeClrHost> Host() const { return fHost; }

private:
  std::shared_ptr<TzvFakeClrHost> fHost;
  std::shared_ptr<IzvClrHost> fPrevious;
};

// An assembly of one function: Name(a, b) = a + b, class "Test.<Name>".
TzvFakeClrFunctionPlan zvFakeAdder(const std::u16string& aName);

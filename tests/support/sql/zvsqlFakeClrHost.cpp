/*
 * Plays the managed-code host from plans kept in memory. LoadAssembly finds a plan by file name
 * and wraps a copy of it in an assembly object; CreateInterface turns that assembly and a class
 * name into a loader or a function, and the loader also hands out functions by index. Loaders and
 * functions share ownership of their assembly, which therefore lives as long as one of them does.
 * Their failures go through FakeFail, which stores the message as the last error and returns the
 * status.
 */
#include "zvsqlFakeClrHost.h"

#include <filesystem>

namespace {

class TzvFakeDomain : public IzvplClrDomain {
public:
  TzvFakeDomain(std::string aName, std::string aBase) : fName(std::move(aName)), fBase(std::move(aBase)) {}
  std::string Name() const override { return fName; }
  std::string ApplicationBase() const override { return fBase; }

private:
  std::string fName;
  std::string fBase;
};

// CreateInterface gets a bare pointer and needs a shared one, hence enable_shared_from_this; an
// assembly must be created through a shared pointer for that to work.
class TzvFakeAssembly : public IzvplClrAssembly, public std::enable_shared_from_this<TzvFakeAssembly> {
public:
  TzvFakeAssembly(std::string aPath, TzvFakeClrAssemblyPlan aPlan) : Plan(std::move(aPlan)), fPath(std::move(aPath)) {}
  std::string Path() const override { return fPath; }
  TzvFakeClrAssemblyPlan Plan;

private:
  std::string fPath;
};

TzvplClrStatus FakeFail(const std::u16string& aMessage, TzvplClrStatus aStatus = zvplClrManagedException) {
  zvplClrSetLastError(aMessage);
  return aStatus;
}

class TzvFakeFunction : public IzvplClrFunction {
public:
  TzvFakeFunction(std::shared_ptr<TzvFakeAssembly> aAssembly, const TzvFakeClrFunctionPlan& aPlan)
      : fAssembly(std::move(aAssembly)), fPlan(aPlan) {}

  TzvplClrStatus GetReturnTypeType(int32_t& aValue) override {
    return Answer("GetReturnTypeType", aValue, fPlan.ReturnTypeType);
  }
  TzvplClrStatus Description(std::u16string& aValue) override {
    return Answer("Description", aValue, fPlan.Description);
  }
  TzvplClrStatus Example(std::u16string& aValue) override { return Answer("Example", aValue, fPlan.Example); }
  TzvplClrStatus SourceText(std::u16string& aValue) override { return Answer("SourceText", aValue, fPlan.Source); }
  TzvplClrStatus ImplementationDetail(std::u16string& aValue) override {
    return Answer("ImplementationDetail", aValue, fPlan.ClassName);
  }
  TzvplClrStatus FunctionName(std::u16string& aValue) override { return Answer("FunctionName", aValue, fPlan.Name); }
  TzvplClrStatus Syntax(std::u16string& aValue) override { return Answer("Syntax", aValue, fPlan.Syntax); }
  TzvplClrStatus GetFunctionType(int32_t& aValue) override { return Answer("GetFunctionType", aValue, int32_t(1)); }
  TzvplClrStatus GetArgCount(int32_t& aValue) override { return Answer("GetArgCount", aValue, fPlan.ArgCount); }
  // A planned failure comes first, then Body, then the built-in sum. The sum reads arguments from
  // the left and the first one that is not an integer decides: (2, 3) gives 5, a null before a
  // string gives the reset result with zvplClrOk, and a string before a null gives the cast error.
  // The number of arguments is not compared with ArgCount.
  TzvplClrStatus GetValue(const std::vector<TzvplClrValue>& aArgs, TzvplClrValue& aResult) override {
    if (fPlan.FailOperation == "GetValue") return FakeFail(fPlan.FailMessage);
    if (fPlan.Body) return fPlan.Body(aArgs, aResult);
    aResult = TzvplClrValue();
    for (const TzvplClrValue& arg : aArgs) {
      if (arg.Kind == TzvplClrValue::TKind::Null) return zvplClrOk;
      if (arg.Kind != TzvplClrValue::TKind::Integer) return FakeFail(u"Specified cast is not valid.");
    }
    aResult.Kind = TzvplClrValue::TKind::Integer;
    for (const TzvplClrValue& arg : aArgs)
      aResult.Int += arg.Int;
    return zvplClrOk;
  }

private:
  // Shared by the simple queries: fails when the plan names this operation, and then leaves aValue
  // untouched.
  template <class T> TzvplClrStatus Answer(const char* aOperation, T& aValue, const T& aAnswer) {
    if (fPlan.FailOperation == aOperation) return FakeFail(fPlan.FailMessage);
    aValue = aAnswer;
    return zvplClrOk;
  }

  std::shared_ptr<TzvFakeAssembly> fAssembly;
  // A copy, so the function does not depend on where the plan was stored.
  TzvFakeClrFunctionPlan fPlan;
};

class TzvFakeLoader : public IzvplClrLoader {
public:
  explicit TzvFakeLoader(std::shared_ptr<TzvFakeAssembly> aAssembly) : fAssembly(std::move(aAssembly)) {}
  TzvplClrStatus GetCount(int32_t& aValue) override {
    // CountFails affects only this call; GetFunction still works by index.
    if (fAssembly->Plan.CountFails) return FakeFail(u"the loader broke");
    aValue = static_cast<int32_t>(fAssembly->Plan.Functions.size());
    return zvplClrOk;
  }
  TzvplClrStatus GetFunction(int32_t aIndex, std::shared_ptr<IzvplClrFunction>& aFunction) override {
    // With two functions, 0 and 1 are accepted, while -1 and 2 are refused.
    if (aIndex < 0 || static_cast<size_t>(aIndex) >= fAssembly->Plan.Functions.size())
      return FakeFail(u"Index was out of range.", zvplClrInvalidArg);
    aFunction = std::make_shared<TzvFakeFunction>(fAssembly, fAssembly->Plan.Functions[static_cast<size_t>(aIndex)]);
    return zvplClrOk;
  }

private:
  std::shared_ptr<TzvFakeAssembly> fAssembly;
};

} // namespace

std::shared_ptr<IzvplClrDomain> TzvFakeClrHost::ZvDomain() {
  if (!RuntimeAvailable) {
    zvplClrSetLastError(u"no runtime");
    return nullptr;
  }
  // Later calls find the count nonzero and leave it, so it does not tell how often the domain was
  // asked for. An unavailable runtime is not counted.
  if (RuntimeStarts.load() == 0) RuntimeStarts.fetch_add(1);
  return std::make_shared<TzvFakeDomain>("ZVDefaultDomain", "");
}

// Neither looks at RuntimeAvailable nor counts a start; the private bin path is ignored.
std::shared_ptr<IzvplClrDomain> TzvFakeClrHost::CreateDomain(const std::string& aName,
                                                             const std::string& aApplicationBase, const std::string&) {
  std::lock_guard<std::mutex> guard(Lock);
  DomainNames.push_back(aName + "|" + aApplicationBase);
  return std::make_shared<TzvFakeDomain>(aName, aApplicationBase);
}

std::shared_ptr<IzvplClrAssembly> TzvFakeClrHost::LoadAssembly(IzvplClrDomain* aDomain, const std::string& aFileName,
                                                               const std::string& aFolder) {
  const std::string path = aFolder + "/" + aFileName;
  std::lock_guard<std::mutex> guard(Lock);
  // Recorded before the checks, so loads that fail are listed as well.
  LoadedPaths.push_back(path);
  if (aDomain == nullptr) return nullptr;
  const auto plan = Assemblies.find(aFileName);
  std::error_code error;
  // A plan alone is not enough: a regular file must exist at the path too. The error code keeps a
  // failed file query from throwing.
  if (plan == Assemblies.end() || !std::filesystem::is_regular_file(path, error)) {
    zvplClrSetLastError(u"Could not load file or assembly");
    return nullptr;
  }
  // The assembly takes a copy of the plan, so changing Assemblies afterwards affects only later
  // loads.
  auto assembly = std::make_shared<TzvFakeAssembly>(path, plan->second);
  // A weak reference, so a test can see whether the assembly has been released without keeping it
  // alive itself.
  LastAssembly = assembly;
  return assembly;
}

TzvplClrStatus TzvFakeClrHost::CreateInterface(IzvplClrAssembly* aAssembly, const std::u16string& aClassName,
                                               const TzvplClrIid& aIid, std::shared_ptr<IzvplClrObject>& aInterface) {
  // The cast gives nil both for a nil assembly and for one of another kind, so both end in the
  // same error.
  auto* fake = dynamic_cast<TzvFakeAssembly*>(aAssembly);
  if (fake == nullptr) return FakeFail(u"no assembly", zvplClrInvalidArg);
  // The objects hold the assembly as the host's would.
  std::shared_ptr<TzvFakeAssembly> shared = fake->shared_from_this();
  if (aIid == zvplIID_IzvUDFLoader) {
    if (fake->Plan.NoLoader || aClassName != u"Zorvane.UDFInterface.zvUDFLoader")
      return FakeFail(u"Could not load type '" + aClassName + u"'", zvplClrFail);
    aInterface = std::make_shared<TzvFakeLoader>(shared);
    return zvplClrOk;
  }
  if (aIid != zvplIID_IzvUdfFunction) return FakeFail(u"unknown contract", zvplClrNoInterface);
  for (const TzvFakeClrFunctionPlan& plan : fake->Plan.Functions) {
    // The first plan with the class name decides. If it is marked ClassMissing, the search stops
    // and ends in the same error as an unknown name.
    if (plan.ClassName != aClassName) continue;
    if (plan.ClassMissing) break;
    if (plan.LacksInterface) {
      // Success with an object of the wrong kind: the caller has to notice by itself that this is
      // no function.
      aInterface = std::make_shared<TzvFakeDomain>("not a function", "");
      return zvplClrOk;
    }
    aInterface = std::make_shared<TzvFakeFunction>(shared, plan);
    return zvplClrOk;
  }
  return FakeFail(u"Could not load type '" + aClassName + u"'", zvplClrFail);
}

TzvFakeClrHostScope::TzvFakeClrHostScope() : fHost(std::make_shared<TzvFakeClrHost>()) {
  // The host that was active is kept for the destructor, so nested scopes must end in reverse
  // order.
  fPrevious = zvplSetClrHost(fHost);
}

TzvFakeClrHostScope::~TzvFakeClrHostScope() {
  zvplSetClrHost(fPrevious);
}

// For the name "Add" the class is "Test.Add"; Body stays empty, so GetValue uses its built-in sum.
TzvFakeClrFunctionPlan zvFakeAdder(const std::u16string& aName) {
  TzvFakeClrFunctionPlan plan;
  plan.Name = aName;
  plan.ClassName = u"Test." + aName;
  return plan;
}

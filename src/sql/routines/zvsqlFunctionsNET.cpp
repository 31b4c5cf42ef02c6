/*
 * Loads .NET assemblies from one folder, registers the functions they offer as SQL functions and
 * carries argument and result values between TzvVariant and the managed host. At start-up the
 * global hub reads the stored assembly list and makes one resolver per row; a resolver loads its
 * assembly and gives the entries it adds a node holding a function instance. A call runs from the
 * node through TzvClrUdfFunction to the host and back; failures travel as negative statuses with a
 * last-error text until zvClrCheck raises them. The folder setting and log hook share one mutex,
 * while the hub is published through an atomic pointer. zvsqlFunctionsNETStart has to run before a
 * resolver can join the global hub.
 */
#include "zvsqlFunctionsNET.h"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>

#include "zvllHomeFolder.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsqlVariantList.h"
#include "zvsrSystemStorage.h"

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Folder, log

std::mutex gFolderLock;
// gFolderLock guards this string and the hook below, so readers copy them under the lock.
TzvString gFolder; // empty: the default
std::function<void(const TzvString&)> gLogHook;

// Sends a line to the hook and to the server engine's log; the priority reaches only the latter.
void NetLog(const TzvString& aLine, TzvLogPriority aPriority = TzvLogPriority::lpInfo) {
  std::function<void(const TzvString&)> hook;
  {
    // The hook is copied under the lock and called after its release: a hook that asks for the
    // assembly folder would otherwise wait on the mutex its own thread holds.
    std::lock_guard<std::mutex> guard(gFolderLock);
    hook = gLogHook;
  }
  if (hook) hook(aLine);
  // The cast gives null for a missing engine or one without a log, and the line then goes to the
  // hook alone.
  if (auto* log = dynamic_cast<TzvLoggableComponent*>(sServerFunctionsHub()->ServerEngine())) {
    try {
      log->lcLog(aLine, 0, aPriority);
    } catch (const std::exception&) {
      // A log that cannot be written does not stop the load.
    }
  }
}

// The message names only the path; LoadFunctions logs the reason before it calls this.
[[noreturn]] void RaiseCannotLoad(const TzvString& aPath) {
  throw EzvInternalSQLException(zvFormat(u"Can't load assembly \"%s\"", {aPath}));
}

std::filesystem::path NativePath(const TzvString& aPath) {
  return std::filesystem::path(zvStringToUtf8(aPath));
}

// ---------------------------------------------------------------------------------------------------------------
// Values across the host

// Days from 0001-01-01 to 1899-12-30, and 100 ns ticks per day.
constexpr double cTicksEpochDays = 693593.0;
// 86,400 seconds times 10,000,000 ticks.
constexpr double cTicksPerDay = 864000000000.0;

// Picks the managed kind by the variant's type. The order matters: empty values and byte arrays
// are taken out first, then the listed kinds, then the remaining integers, and what is left goes
// as text.
TzvplClrValue ToClr(const TzvVariant& aValue) {
  TzvplClrValue value;
  const TzvVarType kind = aValue.VarType();
  if (zvVarIsEmpty(aValue)) return value;
  if (zvVarIsByteArrayKind(kind)) {
    value.Kind = TzvplClrValue::TKind::Bytes;
    value.Bytes = aValue.AsBytes();
    return value;
  }
  switch (kind) {
  case zvVarBoolean:
    value.Kind = TzvplClrValue::TKind::Boolean;
    value.Bool = aValue.AsBoolean();
    return value;
  case zvVarSingle:
  case zvVarDouble:
    value.Kind = TzvplClrValue::TKind::Double;
    value.Dbl = aValue.AsDouble();
    return value;
  case zvVarCurrency:
    value.Kind = TzvplClrValue::TKind::Double;
    // The raw value counts ten-thousandths: 123400 becomes 12.34.
    value.Dbl = static_cast<double>(aValue.AsCurrencyRaw()) / 10000.0;
    return value;
  case zvVarDate: {
    // Shifts the day count to start at 0001-01-01 and scales it to ticks: date 0 (1899-12-30)
    // gives 693593 * 864000000000 = 599264352000000000. At this size a double resolves about ten
    // microseconds, so finer fractions are lost.
    const double ticks = std::round((aValue.AsDouble() + cTicksEpochDays) * cTicksPerDay);
    // Written as a negated condition so that NaN, which fails both comparisons, is refused too.
    // The upper bound keeps the cast below within int64_t.
    if (!(ticks >= 0 && ticks < 9.2e18)) throw EzvComLayerError(u"Date out of the range managed code can take");
    value.Kind = TzvplClrValue::TKind::DateTime;
    value.Int = static_cast<int64_t>(ticks);
    return value;
  }
  case zvVarOleStr:
    value.Kind = TzvplClrValue::TKind::Text;
    value.Text = aValue.AsOleStr();
    return value;
  default:
    break;
  }
  if (aValue.IsInteger()) {
    value.Kind = TzvplClrValue::TKind::Integer;
    value.Int = aValue.AsInt64();
    return value;
  }
  // 8-bit text and packed decimals travel as their text.
  value.Kind = TzvplClrValue::TKind::Text;
  value.Text = aValue.ToString();
  return value;
}

// The way back from ToClr. Not every type survives the round trip: currency, for one, comes back
// as a double.
TzvVariant FromClr(const TzvplClrValue& aValue) {
  switch (aValue.Kind) {
  case TzvplClrValue::TKind::Null:
    return TzvVariant::Null();
  case TzvplClrValue::TKind::Integer:
    // Integers take the narrowest of two widths: 5 comes back as 32-bit, 3000000000 as 64-bit.
    if (aValue.Int >= std::numeric_limits<int32_t>::min() && aValue.Int <= std::numeric_limits<int32_t>::max())
      return TzvVariant(static_cast<int32_t>(aValue.Int));
    return TzvVariant(aValue.Int);
  case TzvplClrValue::TKind::Double:
    return TzvVariant(aValue.Dbl);
  case TzvplClrValue::TKind::Boolean:
    return TzvVariant(aValue.Bool);
  case TzvplClrValue::TKind::Text:
    return TzvVariant(TzvString(aValue.Text));
  case TzvplClrValue::TKind::Bytes:
    return TzvVariant(TzvBytes(aValue.Bytes));
  case TzvplClrValue::TKind::DateTime:
    // Reverses the date step of ToClr: 599264352000000000 ticks give 693593 days, less 693593 is
    // date 0.
    return TzvVariant::Date(static_cast<double>(aValue.Int) / cTicksPerDay - cTicksEpochDays);
  }
  throw EzvComLayerError(u"Managed result of an unknown kind");
}

// An error's own text, without the decoration of the product's exceptions.
TzvString RawText(const Exception& aError) {
  // The cast looks across to an interface the exception may also implement; one that does not is
  // read through Message().
  const auto* own = dynamic_cast<const IzvException*>(&aError);
  return own != nullptr ? own->ErrorString() : aError.Message();
}

// The function contract over a host's function object. Every operation answers the host's status; a failure of our
// own (an argument that does not convert) answers zvplClrInvalidArg with its text as the last error.
class TzvClrUdfFunction : public TzvInterfacedObject, public IzvUdfFunction {
public:
  explicit TzvClrUdfFunction(std::shared_ptr<IzvplClrFunction> aFunction) : fFunction(std::move(aFunction)) {}

  // On failure aValue stays as the caller set it.
  int32_t GetReturnTypeType(TzvSqlReturnTypeType& aValue) override {
    int32_t ordinal = 0;
    const int32_t status = fFunction->GetReturnTypeType(ordinal);
    if (status < 0) return status;
    // The ordinal comes from the assembly, so it is checked before the cast; rttCursor is the
    // highest one accepted. Without the check an unknown number would become an enum value that no
    // comparison expects.
    if (ordinal < 0 || ordinal > static_cast<int32_t>(TzvSqlReturnTypeType::rttCursor))
      return Refuse(zvFormat(u"Unknown kind of result type %d", {ordinal}));
    aValue = static_cast<TzvSqlReturnTypeType>(ordinal);
    return status;
  }
  int32_t GetDescription(TzvString& aValue) override { return fFunction->Description(aValue); }
  int32_t GetExample(TzvString& aValue) override { return fFunction->Example(aValue); }
  int32_t GetSource(TzvString& aValue) override { return fFunction->SourceText(aValue); }
  int32_t GetImplementationDetail(TzvString& aValue) override { return fFunction->ImplementationDetail(aValue); }
  int32_t GetFunctionName(TzvString& aValue) override { return fFunction->FunctionName(aValue); }
  int32_t GetSyntax(TzvString& aValue) override { return fFunction->Syntax(aValue); }
  int32_t GetFunctionType(int32_t& aValue) override { return fFunction->GetFunctionType(aValue); }
  int32_t GetArgCount(int32_t& aValue) override { return fFunction->GetArgCount(aValue); }
  // Converts the arguments, calls the managed function and converts its result. Conversion errors
  // become a status here, so the caller has one way to check for failure. The second interface
  // argument is ignored.
  int32_t GetValue(IzvInterface* aArgs, IzvInterface*, TzvVariant& aResult) override {
    std::vector<TzvplClrValue> args;
    try {
      // An argument object that is no variant list, null included, leaves args empty, and the
      // function is called without arguments.
      if (auto* list = dynamic_cast<IzvVariantList*>(aArgs)) {
        const int32_t count = list->GetCount();
        // A negative count cast to size_t would be a huge number and make reserve throw; here it
        // counts as zero.
        args.reserve(static_cast<size_t>(std::max(count, 0)));
        for (int32_t i = 0; i < count; ++i) {
          TzvVariant value;
          // An argument the list does not hand out is passed as null, which keeps the later ones
          // in their positions.
          if (list->GetValue(i, value) != zvSqlListOk) value = TzvVariant::Null();
          args.push_back(ToClr(value));
        }
      }
    } catch (const Exception& e) {
      return Refuse(RawText(e));
    }
    TzvplClrValue result;
    const int32_t status = fFunction->GetValue(args, result);
    // Returns before aResult is written, since a failed call has no value to convert.
    if (status < 0) return status;
    try {
      aResult = FromClr(result);
    } catch (const Exception& e) {
      return Refuse(RawText(e));
    }
    return status;
  }

private:
  // Leaves the text where zvClrCheck picks it up, so an error of this class is raised the same way
  // as one from managed code.
  static int32_t Refuse(const TzvString& aText) {
    zvplClrSetLastError(aText);
    return zvplClrInvalidArg;
  }

  std::shared_ptr<IzvplClrFunction> fFunction;
};

// The argument is dropped because the resolver takes no owner; the hub that lists it frees it.
TzvObject* zvCreateDotNetResolver(TzvObject*) {
  return new TzvSQLDotNetResolver();
}
TzvObject* zvCreateAssemblyResolverNET(TzvObject*) {
  return new TzvAssemblyResolver_NET();
}

// Set by zvsqlFunctionsNETStart and cleared by zvsqlFunctionsNETEnd, or by the hub itself when it
// is freed another way.
std::atomic<TzvGlobalSQLDotNetResolverHub*> gGlobalHub{nullptr};

} // namespace

// Zero and positive statuses count as success.
void zvClrCheck(TzvplClrStatus aStatus) {
  if (aStatus >= 0) return;
  TzvString text = zvplClrLastError();
  // Cleared once read, so that a later failure without a text of its own does not report this one.
  zvplClrSetLastError(TzvString());
  // Without a text the status is shown unsigned: -1 reads as 4294967295.
  if (text.empty())
    text = zvFormat(u"Managed call failed with status %s",
                    {zvUtf8ToString(std::to_string(static_cast<uint32_t>(aStatus)))});
  throw EzvComLayerError(text);
}

// ---------------------------------------------------------------------------------------------------------------
// The assembly folder

TzvString zvNetAssemblyFolder() {
  std::lock_guard<std::mutex> guard(gFolderLock);
  // The copy is never empty, which the front() below relies on.
  TzvString folder = gFolder.empty() ? TzvString(u"SQLNetAssemblies") : gFolder;
  // A relative folder lies beside the executable.
  if (folder.front() != u'/') folder = zvExecutableFolder() + folder;
  // "/data/asm//" becomes "/data/asm"; the size test keeps the root "/" whole.
  while (folder.size() > 1 && folder.back() == u'/')
    folder.pop_back();
  return folder;
}

// The folder is read anew for each path question, so a change acts on later loads and leaves
// loaded assemblies alone.
void zvSetNetAssemblyFolder(const TzvString& aFolder) {
  std::lock_guard<std::mutex> guard(gFolderLock);
  gFolder = aFolder;
}

void zvSetNetAssemblyLogHook(std::function<void(const TzvString& aLine)> aHook) {
  std::lock_guard<std::mutex> guard(gFolderLock);
  gLogHook = std::move(aHook);
}

// "Geo.dll" is joined to the folder. "sub/Geo.dll" stays as it is and is later refused by
// zvNetAssemblyPathAllowed, as it does not begin with the folder.
TzvString zvNetAssemblyFullPath(const TzvString& aName) {
  if (aName.find(u'/') != TzvString::npos) return aName;
  return zvNetAssemblyFolder() + u"/" + aName;
}

// Checks twice: first the path as text, then the path with its links resolved. The text check
// alone would miss a link below the folder that points elsewhere.
bool zvNetAssemblyPathAllowed(const TzvString& aFullPath) {
  // File system calls end a name at the first NUL, so the name checked here would differ from the
  // one opened.
  if (aFullPath.find(u'\0') != TzvString::npos) return false;
  const TzvString folder = zvNetAssemblyFolder();
  if (folder.empty() || folder.front() != u'/') return false;
  // The closing slash matters: with "/srv/asm" alone, "/srv/asm2/x.dll" would match too.
  const TzvString prefix = folder == u"/" ? folder : folder + u"/";
  if (aFullPath.size() <= prefix.size() || aFullPath.compare(0, prefix.size(), prefix) != 0) return false;
  // Every step below the folder a plain name.
  size_t start = prefix.size();
  // Walks the steps between slashes. A doubled or trailing slash yields an empty step and is
  // refused like "." and "..".
  for (;;) {
    const size_t slash = aFullPath.find(u'/', start);
    const TzvString step = aFullPath.substr(start, slash == TzvString::npos ? TzvString::npos : slash - start);
    if (step.empty() || step == u"." || step == u"..") return false;
    if (slash == TzvString::npos) break;
    start = slash + 1;
  }
  // Links resolved: the file must still lie below the folder.
  std::error_code error;
  // The folder is resolved as well, because it may itself be reached through a link and the two
  // results must be comparable. weakly_canonical accepts parts that do not exist, so a missing
  // file is no error here and fails at the load instead.
  const std::filesystem::path realFolder = std::filesystem::weakly_canonical(NativePath(folder), error);
  if (error) return false;
  const std::filesystem::path realFile = std::filesystem::weakly_canonical(NativePath(aFullPath), error);
  if (error) return false;
  const std::string base = realFolder.string() == "/" ? "/" : realFolder.string() + "/";
  const std::string file = realFile.string();
  return file.size() > base.size() && file.compare(0, base.size(), base) == 0;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvDotNetUDFFunction

TzvDotNetUDFFunction::~TzvDotNetUDFFunction() {
  // The instance goes before the assembly it was created from. Left to the members' own
  // destruction, which runs in reverse order of declaration, the assembly would be released first.
  fNETUDFClass = nullptr;
  fNetAssembly.reset();
}

// The instance, argument count and result kind are stored together at the end, so a failed check
// leaves those three fields as they were.
void TzvDotNetUDFFunction::LoadFunctionClass(const std::shared_ptr<IzvplClrAssembly>& aAssembly,
                                             const TzvString& aClassName) {
  fNetAssembly = aAssembly;
  std::shared_ptr<IzvplClrObject> object;
  zvClrCheck(zvplClrHost().CreateInterface(aAssembly.get(), aClassName, zvplIID_IzvUdfFunction, object));
  auto function = std::dynamic_pointer_cast<IzvplClrFunction>(object);
  if (!function) {
    // The creation succeeded, so no error text can be counted on; one is set for zvClrCheck to
    // raise.
    zvplClrSetLastError(zvFormat(u"Class %s does not implement the function interface", {aClassName}));
    zvClrCheck(zvplClrNoInterface);
  }
  TzvRef<IzvUdfFunction> instance = zvNew<TzvClrUdfFunction>(std::move(function));
  int32_t argCount = 0;
  zvClrCheck(instance->GetArgCount(argCount));
  TzvSqlReturnTypeType returnTypeType = TzvSqlReturnTypeType::rttExplicit;
  zvClrCheck(instance->GetReturnTypeType(returnTypeType));
  fNETUDFClass = instance;
  FArgCount = argCount;
  FReturnTypeType = returnTypeType;
}

void TzvDotNetUDFFunction::GetValue(IzvTypedVariantList* aArgs, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) {
  // Cleared first so that a call that raises leaves no earlier value behind.
  aResult = TzvVariant();
  if (!fNETUDFClass) throw EzvComLayerError(u"The function's class is not loaded");
  // A function class can name no result type of its own: one that answers "explicit" would have its values
  // converted to a type nobody chose (an integer read as a Boolean). The call is refused instead.
  if (FReturnTypeType == TzvSqlReturnTypeType::rttExplicit)
    throw EzvInternalSQLException(u"The .NET function " + FuncNameStr() +
                                  u" declares an explicit result type, which a function class cannot name; its result "
                                  u"type must follow one of its arguments");
  // The wrapper finds the values by casting aArgs to IzvVariantList.
  zvClrCheck(fNETUDFClass->GetValue(aArgs, nullptr, aResult));
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSQLDotNetResolver

ZV_DEFINE_CLASSINFO(TzvSQLDotNetResolver, TzvComponentClassInfo,
                    (u"TzvSQLDotNetResolver", &TzvComponent::zvClassInfo, &zvCreateDotNetResolver, nullptr));
// Of the two resolver classes, zvsqlFunctionsNETStart registers only this one by name.
ZV_DEFINE_CLASSINFO(TzvAssemblyResolver_NET, TzvComponentClassInfo,
                    (u"TzvAssemblyResolver_NET", &TzvSQLDotNetResolver::zvClassInfo, &zvCreateAssemblyResolverNET,
                     nullptr));

TzvSQLDotNetResolver::TzvSQLDotNetResolver(TzvComponent*) : TzvMultiFunctionResolver(nullptr) {
  fFunctionType = TzvSqlFunctionType::zvsft_NET;
}

TzvSQLDotNetResolver::~TzvSQLDotNetResolver() = default;

void TzvSQLDotNetResolver::SetAssemblyName(const TzvString& aValue) {
  fAssembly = zvNetAssemblyFullPath(aValue);
}

// The new node has no instance yet, and its GetValue raises until LoadFunctionClass has run. The
// base may return no entry, and then null is passed on.
TzvBaseSqlFunction* TzvSQLDotNetResolver::AddFunction(TzvSqlDatabaseProxy* aDatabase, const TzvString& aFuncName,
                                                      bool aCanOverwrite, bool aStore, TzvSqlAbstractFunc*,
                                                      TzvSqlFunctionType aType, const TzvString& aExample,
                                                      const TzvString& aSyntax, const TzvString& aReference,
                                                      const TzvString& aSource, const TzvString& aDescription) {
  TzvBaseSqlFunction* entry = TzvMultiFunctionResolver::AddFunction(aDatabase, aFuncName, aCanOverwrite, aStore,
                                                                    new TzvDotNetUDFFunction(nullptr), aType, aExample,
                                                                    aSyntax, aReference, aSource, aDescription);
  if (entry != nullptr) entry->SetEnabled(true);
  return entry;
}

void TzvSQLDotNetResolver::SetGlobalResolver(bool aValue) {
  // Setting the same value again does nothing, which keeps a resolver from being listed twice.
  if (aValue == fGlobalResolver) return;
  TzvGlobalSQLDotNetResolverHub* hub = zvGlobalSQLDotNetResolverHub();
  if (hub == nullptr) throw EzvInternalSQLException(u"The .NET function hub is not running");
  fGlobalResolver = aValue;
  if (aValue)
    hub->AddResolver(this);
  else
    hub->RemoveResolver(this);
}

void TzvSQLDotNetResolver::LoadAllFunctions(TzvSqlDatabaseProxy* aDatabase) {
  // Hubs pass this on whenever a database opens: a loaded assembly is not loaded again, so no call in flight ever
  // sees its function's instance replaced.
  std::lock_guard<std::mutex> guard(fLoadLock);
  // Tested under the lock, so of two databases opening at once the second waits and then finds the
  // work done.
  if (fLoaded) return;
  TzvMultiFunctionResolver::LoadAllFunctions(aDatabase);
  SetAssemblyName(StorageInfo());
  // Releases the loader and then the assembly on return and on an exception alike. The domain is
  // kept, so a further attempt uses it again.
  struct TLetGo {
    TzvSQLDotNetResolver* R;
    ~TLetGo() {
      R->fNETUDFLoader.reset();
      R->fNetAssembly.reset();
    }
  } letGo{this};
  LoadFunctions(aDatabase);
  // Set only after success: a load that raised can be tried again by a later call.
  fLoaded = true;
}

// Checks the path, loads the file into the resolver's domain, creates the loader class and
// registers each function it offers. LoadAllFunctions calls it with fLoadLock held.
void TzvSQLDotNetResolver::LoadFunctions(TzvSqlDatabaseProxy* aDatabase) {
  const TzvString path = fAssembly;
  if (!zvNetAssemblyPathAllowed(path)) {
    NetLog(
        zvFormat(u"Assembly \"%s\" refused: only files in the assembly folder %s load", {path, zvNetAssemblyFolder()}),
        TzvLogPriority::lpWarn);
    RaiseCannotLoad(path);
  }
  const std::filesystem::path native = NativePath(path);
  const std::string folder = native.parent_path().string();
  IzvClrHost& host = zvplClrHost();
  // For "Geo.dll" the domain is named "Geo_Assembly". It is made once per resolver, and only if
  // the host has a domain of its own.
  if (!fDomain && host.ZvDomain()) fDomain = host.CreateDomain(native.stem().string() + "_Assembly", folder, folder);
  NetLog(zvFormat(u"Loading assembly \"%s\"", {path}));
  if (fDomain) fNetAssembly = host.LoadAssembly(fDomain.get(), native.filename().string(), folder);
  // Catches both cases, no domain and a file that did not load.
  if (!fNetAssembly) {
    const TzvString reason = zvplClrLastError();
    NetLog(
        zvFormat(u"Assembly \"%s\" not loaded: %s", {path, reason.empty() ? TzvString(u"no managed runtime") : reason}),
        TzvLogPriority::lpWarn);
    RaiseCannotLoad(path);
  }
  std::shared_ptr<IzvplClrObject> object;
  zvClrCheck(
      host.CreateInterface(fNetAssembly.get(), u"Zorvane.UDFInterface.zvUDFLoader", zvplIID_IzvUDFLoader, object));
  fNETUDFLoader = std::dynamic_pointer_cast<IzvplClrLoader>(object);
  if (!fNETUDFLoader) {
    zvplClrSetLastError(u"The class Zorvane.UDFInterface.zvUDFLoader does not implement the loader interface");
    zvClrCheck(zvplClrNoInterface);
  }
  SetDisplayName(u"Assembly " + StorageInfo());
  int32_t count = 0;
  zvClrCheck(fNETUDFLoader->GetCount(count));
  for (int32_t index = 0; index < count; ++index) {
    std::shared_ptr<IzvplClrFunction> function;
    zvClrCheck(fNETUDFLoader->GetFunction(index, function));
    // A good status does not prove that a function came back, so the pointer is tested before use.
    if (!function) {
      zvplClrSetLastError(zvFormat(u"The loader gave no function for index %d", {index}));
      zvClrCheck(zvplClrNoInterface);
    }
    // All the texts are fetched before AddFunction, so a function that fails to give one gets no
    // entry.
    TzvString description, source, implementation, syntax, example, name;
    zvClrCheck(function->Description(description));
    zvClrCheck(function->SourceText(source));
    zvClrCheck(function->ImplementationDetail(implementation));
    zvClrCheck(function->Syntax(syntax));
    zvClrCheck(function->Example(example));
    zvClrCheck(function->FunctionName(name));
    TzvBaseSqlFunction* entry = AddFunction(aDatabase, name, false, false, nullptr, FunctionType(), example, syntax,
                                            implementation, source, description);
    zvClrCheck(function->ImplementationDetail(implementation));
    // The implementation text doubles as the name of the class to create. A function that got no
    // entry, or whose entry holds another kind of node, is passed over.
    if (auto* node = dynamic_cast<TzvDotNetUDFFunction*>(entry != nullptr ? entry->SqlFunction() : nullptr))
      node->LoadFunctionClass(fNetAssembly, implementation);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The hubs

TzvDataDictionary* TzvBaseSQLDotNetResolverHub::CreateStorageDictionary() {
  auto* dict = new TzvDataDictionary;
  // The dictionary belongs to this method until it returns, so a field that cannot be added must
  // not leak it.
  try {
    TzvFieldsDescriptor* fields = dict->FieldsDescriptor();
    fields->AddField(u"Assembly", TzvString(), TzvFieldType::zvtWideString, 100, 0, true);
    fields->AddField(u"SQLName", TzvString(), TzvFieldType::zvtWideString, 100, 0, true);
    fields->AddField(u"Load", TzvString(), TzvFieldType::zvtBoolean, 0, 0, true);
    fields->AddField(u"Functions", TzvString(), TzvFieldType::zvtBlob, 0, 0, true);
  } catch (...) {
    dict->Free();
    throw;
  }
  return dict;
}

TzvGlobalSQLDotNetResolverHub::TzvGlobalSQLDotNetResolverHub(TzvComponent* aOwner)
    : TzvBaseSQLDotNetResolverHub(aOwner) {
  SetDisplayName(u".NET Assemblies");
  // The server-wide hub has to exist before this one is made.
  sServerFunctionsHub()->AddResolver(this);
}

void TzvGlobalSQLDotNetResolverHub::BeforeFreeing() {
  TzvGlobalSQLDotNetResolverHub* self = this;
  // Clears the global pointer only if it names this hub. A second hub freed after losing the race
  // in zvsqlFunctionsNETStart leaves the winner's pointer in place.
  gGlobalHub.compare_exchange_strong(self, nullptr);
  TzvBaseSQLDotNetResolverHub::BeforeFreeing();
}

void TzvGlobalSQLDotNetResolverHub::LoadAllFunctions(TzvSqlDatabaseProxy* aDatabase) {
  // The stored list is the server start-up's (LoadFromStorage): a database opening neither opens the system database
  // nor frees and reloads the stored assemblies.
  if (!Initialized()) TzvBaseSQLDotNetResolverHub::Initialize();
  TzvBaseSQLDotNetResolverHub::LoadAllFunctions(aDatabase);
}

void TzvGlobalSQLDotNetResolverHub::Initialize() {
  SetupStorage(nullptr);
  LoadFromStorage(nullptr);
  // LoadFromStorage makes this call itself only when it reaches its end; its early returns, for no
  // database or a new table, rely on this one.
  TzvBaseSQLDotNetResolverHub::Initialize();
}

namespace {

// The system database, or false when no system folder is configured.
bool NetOpenSystemDatabase(std::unique_ptr<TzvSystemDatabase>& aDatabase) {
  // The folder is tested first, so without one no attempt to open the database is made.
  return !zvSystemDatabaseFolder().empty() && zvGetSystemDatabaseEx(aDatabase);
}

} // namespace

// Safe to repeat before each use of the table; the database argument is ignored.
void TzvGlobalSQLDotNetResolverHub::SetupStorage(TzvSqlDatabaseProxy*) {
  std::unique_ptr<TzvSystemDatabase> database;
  if (!NetOpenSystemDatabase(database)) return;
  TzvDataDictionary* dict = CreateStorageDictionary();
  try {
    database->EnsureTable(zvcNetAssembliesTable, dict);
  } catch (...) {
    dict->Free();
    throw;
  }
  dict->Free();
}

void TzvGlobalSQLDotNetResolverHub::LoadFromStorage(TzvSqlDatabaseProxy* aDatabase) {
  TzvBaseSQLDotNetResolverHub::LoadFromStorage(aDatabase);
  // Frees the resolvers listed so far (the teardown's walk).
  TzvBaseSQLDotNetResolverHub::BeforeFreeing();
  std::unique_ptr<TzvSystemDatabase> database;
  if (!NetOpenSystemDatabase(database)) return;
  // A table that is missing has no rows to load, so it is only created.
  if (!database->TableExists(zvcNetAssembliesTable)) {
    SetupStorage(aDatabase);
    return;
  }
  {
    TzvRef<TzvsdCursorWrapper> table = database->GetTable(zvcNetAssembliesTable);
    for (table->cwFirst(); !table->IsEof(); table->cwNext()) {
      // Declared outside the try so that the handler can free a resolver that was made before the
      // failure.
      TzvSQLDotNetResolver* resolver = nullptr;
      TzvString assembly;
      try {
        assembly = table->cwGetFieldByName(u"Assembly").ToString();
        resolver = new TzvSQLDotNetResolver(this);
        resolver->SetStorageInfo(assembly);
        // Loading comes before listing, so an assembly that fails to load never appears in the
        // hub.
        resolver->LoadAllFunctions(aDatabase);
        resolver->SetGlobalResolver(true);
        TzvStringList map;
        const TzvBytes functions = table->GetBlobBytes(u"Functions");
        map.SetText(zvUtf8ToString(std::string(functions.begin(), functions.end())));
        // Comes last because AddFunction enables each entry; the stored map then puts the saved
        // choice in place.
        resolver->SetEnabledMap(map);
      } catch (const std::exception& e) {
        // The row costs only its own functions.
        if (resolver != nullptr) resolver->Free();
        NetLog(zvFormat(u"Stored assembly \"%s\" skipped: %s", {assembly, zvUtf8ToString(e.what())}),
               TzvLogPriority::lpWarn);
      }
    }
  }
  TzvBaseSQLDotNetResolverHub::Initialize();
}

void TzvGlobalSQLDotNetResolverHub::SaveToStorage(TzvSqlDatabaseProxy* aDatabase) {
  TzvBaseSQLDotNetResolverHub::SaveToStorage(aDatabase);
  std::unique_ptr<TzvSystemDatabase> database;
  if (!NetOpenSystemDatabase(database)) return;
  // Makes sure the table exists before it is opened and emptied.
  SetupStorage(aDatabase);
  TzvRef<TzvsdCursorWrapper> table = database->GetTable(zvcNetAssembliesTable);
  table->cwEmptyTable();
  IterateResolvers([&](TzvBaseSqlFunctionResolver* aResolver) {
    auto* resolver = dynamic_cast<TzvMultiFunctionResolver*>(aResolver);
    // Resolvers of other kinds have no enabled map to store and get no row.
    if (resolver == nullptr) return;
    TzvStringList map;
    resolver->GetEnabledMap(map);
    table->cwInsert();
    try {
      table->cwSetFieldByName(u"Assembly", TzvVariant(resolver->StorageInfo()));
      // Stored as UTF-8, the form LoadFromStorage decodes.
      const std::string functions = zvStringToUtf8(map.Text());
      table->SetBlobBytes(u"Functions", TzvBytes(functions.begin(), functions.end()));
      // LoadFromStorage reads neither this field nor Load, but both are declared as required and
      // so need a value.
      table->cwSetFieldByName(u"SQLName", TzvVariant(TzvString()));
      table->cwSetFieldByName(u"Load", TzvVariant(true));
      table->cwPost();
    } catch (...) {
      // A row still being inserted is given up before the error goes on; in browse state there is
      // nothing to cancel.
      if (table->State() != TzvsdCursorWrapperState::zvdsBrowse) table->cwCancel();
      throw;
    }
  });
}

TzvGlobalSQLDotNetResolverHub* zvGlobalSQLDotNetResolverHub() {
  // Acquire pairs with the exchange that published the pointer, so the caller sees a fully built
  // hub.
  return gGlobalHub.load(std::memory_order_acquire);
}

void zvsqlFunctionsNETStart() {
  zvRegisterClassInfo(&TzvAssemblyResolver_NET::zvClassInfo);
  // A hub left from an earlier start is listed again instead of being built a second time.
  if (TzvGlobalSQLDotNetResolverHub* hub = zvGlobalSQLDotNetResolverHub()) {
    sServerFunctionsHub()->AddResolver(hub);
    return;
  }
  // The constructor already lists the hub in the server-wide one, so no AddResolver follows here.
  auto* hub = new TzvGlobalSQLDotNetResolverHub();
  TzvGlobalSQLDotNetResolverHub* expected = nullptr;
  // If another thread published a hub first, that one stays and this one is freed.
  if (!gGlobalHub.compare_exchange_strong(expected, hub)) hub->Free();
}

void zvsqlFunctionsNETEnd() {
  // The pointer is taken out before the hub is freed, so zvGlobalSQLDotNetResolverHub gives null
  // during the teardown instead of a hub being destroyed.
  if (TzvGlobalSQLDotNetResolverHub* hub = gGlobalHub.exchange(nullptr)) hub->Free();
  zvUnregisterClassInfo(&TzvAssemblyResolver_NET::zvClassInfo);
}

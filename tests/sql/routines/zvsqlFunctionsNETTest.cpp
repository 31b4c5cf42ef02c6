// SQL functions of managed assemblies through a fake host: loading (order, texts, reference counts, every failing
// call), the assembly folder rule, values across the host, the stored list in the system database (layout, save and
// load, start-up with missing, refused and damaged rows, no system folder), CREATE and DROP ASSEMBLY run as SQL
// (names, types, refusals, the functions' lifetime, rights on a secure server) and the statements' node operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../exec/zvsqlTableExpTestTrees.h"
#include "../parser/zvsqlDefinitionGrammarSupport.h"
#include "zvllClassInfo.h"
#include "zvllHomeFolder.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsqlClientRun.h"
#include "zvsqlFakeClrHost.h"
#include "zvsqlFunctionsNET.h"
#include "zvsqlLogicEmbedded.h"
#include "zvsqlSecureServerFixture.h"
#include "zvsqlStartup.h"
#include "zvsqlVariantList.h"
#include "zvsrSecurityTestUsers.h"
#include "zvTestTempFolder.h"

namespace {

namespace fs = std::filesystem;

// The assembly folder in a temporary folder, a fake host, and the .NET hub emptied before and after.
class NetFunctionsBase {
public:
  // Temp is declared before Folder, so it already exists when this initialiser reads its path.
  // Temp.Path() must end in a separator, since names such as "asm" and "db" are appended to it
  // directly.
  NetFunctionsBase() : Folder(Temp.Path() + "asm") {
    fs::create_directories(Folder);
    zvSetNetAssemblyFolder(zvUtf8ToString(Folder));
    // The hook captures this and may be called from a thread that runs a statement, so Log is
    // written under LogLock. The destructor has to take the hook away before Log and LogLock are
    // destroyed.
    zvSetNetAssemblyLogHook([this](const TzvString& aLine) {
      std::lock_guard<std::mutex> guard(LogLock);
      Log.push_back(zvStringToUtf8(aLine));
    });
  }
  // The order matters: the resolvers go first, while the log hook, the folder setting and the fake
  // host still exist, and then the two process-wide settings are put back. Members are destroyed
  // after this body, so Host outlives the assemblies freed here. An empty folder setting means the
  // default folder beside the executable.
  ~NetFunctionsBase() {
    DropAllNet();
    zvSetNetAssemblyLogHook(nullptr);
    zvSetNetAssemblyFolder(TzvString());
  }
  // Frees every .NET resolver the server-wide hub reaches.
  static void DropAllNet() {
    // The walk only collects; freeing happens afterwards, because a freed resolver leaves its hubs
    // and would change the lists being iterated. A hub is passed over even when it reports the
    // .NET type, so the hub of the stored assemblies stays. The reference taken by TryAddReference
    // keeps each collected pointer valid after the walk, and a resolver that refuses the reference
    // is left out.
    std::vector<TzvBaseSqlFunctionResolver*> found;
    sServerFunctionsHub()->IterateResolvers([&](TzvBaseSqlFunctionResolver* aResolver) {
      if (aResolver->FunctionType() == TzvSqlFunctionType::zvsft_NET &&
          dynamic_cast<TzvBaseResolverHub*>(aResolver) == nullptr && aResolver->TryAddReference())
        found.push_back(aResolver);
    });
    // Free comes first and the walk's own reference is given back last, so the pointer is still
    // valid for the second call.
    for (TzvBaseSqlFunctionResolver* resolver : found) {
      resolver->Free();
      resolver->ReleaseReference();
    }
  }
  // A file in the assembly folder and its fake assembly.
  void Assembly(const std::string& aFile, TzvFakeClrAssemblyPlan aPlan) {
    // The stub only has to exist on disk; what the host "loads" is the plan. Plans are keyed by
    // the bare file name, so "sub/in.dll" is registered as "in.dll" and two files of the same name
    // in different folders would share one plan. A sub-folder must be created before the call,
    // since opening the stream does not make it.
    std::ofstream(Folder + "/" + aFile) << "MZ";
    Host->Assemblies[fs::path(aFile).filename().string()] = std::move(aPlan);
  }
  TzvString Full(const std::string& aFile) const { return zvUtf8ToString(Folder + "/" + aFile); }
  // Matches a part of a line, so callers can leave out whatever surrounds the text they look for.
  bool Logged(const std::string& aPart) {
    std::lock_guard<std::mutex> guard(LogLock);
    for (const std::string& line : Log)
      if (line.find(aPart) != std::string::npos) return true;
    return false;
  }

  // Must stay the first member: Folder is built from it, and members are initialised in
  // declaration order and destroyed in reverse.
  TzvTestTempFolder Temp{"zvNet"};
  std::string Folder;
  TzvFakeClrHostScope Host;
  std::mutex LogLock;
  std::vector<std::string> Log;
};

// The value a lookup through the server-wide hub finds for aName called with aArgs; "none" when not found.
std::string Call(const TzvString& aName, std::vector<TzvVariant> aArgs) {
  // Answers "none" both for a name that is not registered and for a disabled entry, because the
  // lookup skips disabled entries. Tests that need to tell the two apart also check the resolver
  // count or the saved map.
  TzvBaseSqlFunctionResolver* storage = nullptr;
  TzvSqlAbstractFunc* func = sServerFunctionsHub()->LookupFunction(aName, nullptr, storage);
  if (func == nullptr) return "none";
  // GetValue can throw, as the Thrower function does. The guard gives the node back on that path
  // too; a node left unreleased would keep its assembly loaded.
  struct TRelease {
    TzvSqlAbstractFunc* F;
    ~TRelease() { TzvSqlAbstractFunc::Release(F); }
  } release{func};
  TzvRef<IzvTypedVariantList> list = CreateTypedVariantList(static_cast<int32_t>(aArgs.size()));
  // The declared type is zvtInt32 whatever the argument holds. The value's own type decides what
  // reaches the managed side, which the Kinds function shows by receiving doubles, texts and dates
  // through this helper.
  for (size_t i = 0; i < aArgs.size(); ++i)
    list->SetValue(static_cast<int32_t>(i), aArgs[i], nullptr, TzvFieldType::zvtInt32, 0);
  TzvVariant result;
  func->GetValue(list.Get(), nullptr, result, nullptr);
  return result.IsNull() ? "NULL" : zvStringToUtf8(result.ToString());
}

// The text of the error aWork raises, without the product prefix and the code suffix.
std::string ErrorOf(const std::function<void()>& aWork) {
  // Prefers the error string of an IzvException over the plain message, then strips both ends.
  // "Zorvane: managed failure [11]" loses its first 9 characters and everything from the last "
  // [", leaving "managed failure". The tail is cut only when the text ends in "]", so brackets in
  // the middle of a message survive. Exceptions not derived from Exception pass through to the
  // test.
  try {
    aWork();
  } catch (const Exception& e) {
    const auto* own = dynamic_cast<const IzvException*>(&e);
    std::string text = zvStringToUtf8(own != nullptr ? own->ErrorString() : e.Message());
    if (text.rfind("Zorvane: ", 0) == 0) text.erase(0, 9);
    if (const size_t code = text.rfind(" ["); code != std::string::npos && text.back() == ']') text.erase(code);
    return text;
  }
  return "no error";
}

// A resolver loaded from aName (freed on failure, the error passed on); listed nowhere.
TzvSQLDotNetResolver* LoadResolver(const TzvString& aName) {
  // The storage name has to be set before the load, which takes the assembly's path from it. On
  // success the caller owns the resolver and must either free it or list it in a hub, where
  // DropAllNet finds it.
  auto* resolver = new TzvSQLDotNetResolver();
  resolver->SetStorageInfo(aName);
  try {
    resolver->LoadAllFunctions(nullptr);
  } catch (...) {
    resolver->Free();
    throw;
  }
  return resolver;
}

// gtest builds a new fixture for each test, so the folder, the fake host and the log start empty
// every time. The function hubs are process-wide, which is why the base destructor has to clear
// the .NET resolvers out of them.
class NetFunctions : public ::testing::Test, public NetFunctionsBase {
protected:
  static void SetUpTestSuite() { zvsqlInitialize(); }
};

// ---------------------------------------------------------------------------------------------------------------
// Loading one assembly

TEST_F(NetFunctions, FunctionsRegisterInLoaderOrderWithTheirTextsAndHoldTheAssembly) {
  // Zed comes before Alpha in the plan on purpose, so the sorted enabled map further down differs
  // from the loader's order. Each of the two functions also carries one setting that the other
  // lacks, which would expose texts or counts mixed up between entries.
  TzvFakeClrAssemblyPlan plan;
  plan.Functions = {zvFakeAdder(u"Zed"), zvFakeAdder(u"Alpha")};
  plan.Functions[0].ArgCount = 3;
  plan.Functions[0].ReturnTypeType = 4; // promoted float
  plan.Functions[1].Description = u"adds";
  Assembly("calc.dll", plan);
  // The runtime starts with the first load and not with the host, so a server without assemblies
  // never pays for it.
  EXPECT_FALSE(Host->RuntimeStarted());
  TzvSQLDotNetResolver* resolver = LoadResolver(u"calc.dll");
  EXPECT_TRUE(Host->RuntimeStarted());
  EXPECT_EQ(resolver->AssemblyName(), Full("calc.dll"));
  EXPECT_EQ(resolver->DisplayName(), u"Assembly calc.dll");
  EXPECT_EQ(resolver->SqlName(), u"calc");
  EXPECT_EQ(resolver->FunctionTypeStr(), u".NET Assembly");
  ASSERT_EQ(Host->DomainNames.size(), 1u);
  // The domain takes its name from the file without the extension, so calc.dll gives
  // "calc_Assembly", and its base folder is the assembly folder.
  EXPECT_EQ(Host->DomainNames[0], "calc_Assembly|" + Folder);
  EXPECT_EQ(Host->LoadedPaths, std::vector<std::string>{Folder + "/calc.dll"});
  EXPECT_TRUE(Logged("Loading assembly \"" + Folder + "/calc.dll\""));
  // Neither the assembly nor the loader stays with the resolver.
  EXPECT_EQ(resolver->NetAssembly(), nullptr);
  // The loader is needed only while the functions are being registered. From here on the nodes
  // alone keep the assembly alive, so the resolver can be checked for having let go of both.
  EXPECT_EQ(resolver->NETUDFLoader(), nullptr);
  ASSERT_EQ(resolver->FunctionCount(), 2);
  TzvRef<TzvBaseSqlFunction> zed = resolver->FindEntry(u"ZED");
  ASSERT_TRUE(zed);
  EXPECT_TRUE(zed->Enabled());
  EXPECT_EQ(zed->ImplementationDetail(), u"Test.Zed");
  EXPECT_EQ(zed->Syntax(), u"F(a, b)");
  EXPECT_EQ(zed->Example(), u"F(1, 2)");
  auto* node = dynamic_cast<TzvDotNetUDFFunction*>(zed->SqlFunction());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->GetArgCount(), 3);
  EXPECT_EQ(node->ReturnTypeType(), TzvSqlReturnTypeType::rttPromotedFloat);
  EXPECT_EQ(resolver->FindEntry(u"alpha")->Description(), u"adds");
  // Each node holds the assembly, and so does each node's function instance: 1 (here) + 2 + 2.
  std::shared_ptr<IzvplClrAssembly> assembly = Host->LastAssembly.lock();
  ASSERT_NE(assembly, nullptr);
  EXPECT_EQ(assembly.use_count(), 5);
  EXPECT_EQ(node->NetAssembly(), assembly);
  // The map is sorted by name, one "name=1" or "name=0" line per function with CR LF after each.
  // The same text is what SaveToStorage writes into the Functions column.
  TzvStringList map;
  resolver->GetEnabledMap(map);
  EXPECT_EQ(map.Text(), u"Alpha=1\r\nZed=1\r\n");
  // Both local holders must go before the resolver is freed: the entry keeps its node and the node
  // keeps the assembly, so with either one left LastAssembly would not expire.
  zed = nullptr;
  assembly.reset();
  resolver->Free();
  EXPECT_TRUE(Host->LastAssembly.expired());
}

TEST_F(NetFunctions, EveryFailingCallRaisesTheManagedErrorAndTheResolverLetsGo) {
  // Break damages a plan that is otherwise good for two functions, A and B. The cases that touch
  // Functions[1] fail on B, when A has already been dealt with, so they also check that a
  // half-finished load is undone.
  struct TCase {
    const char* Title;
    std::function<void(TzvFakeClrAssemblyPlan&)> Break;
    std::string Error;
  };
  const TCase cases[] = {
      {"no loader class", [](TzvFakeClrAssemblyPlan& s) { s.NoLoader = true; },
       "Could not load type 'Zorvane.UDFInterface.zvUDFLoader'"},
      {"loader count", [](TzvFakeClrAssemblyPlan& s) { s.CountFails = true; }, "the loader broke"},
      {"function class missing", [](TzvFakeClrAssemblyPlan& s) { s.Functions[1].ClassMissing = true; },
       "Could not load type 'Test.B'"},
      {"class lacks the contract", [](TzvFakeClrAssemblyPlan& s) { s.Functions[1].LacksInterface = true; },
       "Class Test.B does not implement the function interface"},
      {"argument count", [](TzvFakeClrAssemblyPlan& s) { s.Functions[1].FailOperation = "GetArgCount"; },
       "managed failure"},
      {"name", [](TzvFakeClrAssemblyPlan& s) { s.Functions[0].FailOperation = "FunctionName"; }, "managed failure"},
      {"result kind", [](TzvFakeClrAssemblyPlan& s) { s.Functions[0].ReturnTypeType = 99; },
       "Unknown kind of result type 99"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    TzvFakeClrAssemblyPlan plan;
    plan.Functions = {zvFakeAdder(u"A"), zvFakeAdder(u"B")};
    c.Break(plan);
    Assembly("broken.dll", plan);
    // Built by hand and not through LoadResolver, which frees the resolver on failure; here it has
    // to survive the exception so that its assembly and loader can be checked. It is declared
    // outside the try block for the catch clause and the final Free.
    TzvSQLDotNetResolver* resolver = nullptr;
    try {
      resolver = new TzvSQLDotNetResolver();
      resolver->SetStorageInfo(u"broken.dll");
      resolver->LoadAllFunctions(nullptr);
      ADD_FAILURE() << "loaded";
    } catch (const EzvComLayerError& e) {
      // Rethrown inside ErrorOf only to get the text with its prefix and code suffix removed. The
      // catch clause names EzvComLayerError, so a failure raised as another class escapes and
      // fails the test.
      EXPECT_EQ(ErrorOf([&] { throw e; }), c.Error);
      EXPECT_EQ(resolver->NetAssembly(), nullptr);
      EXPECT_EQ(resolver->NETUDFLoader(), nullptr);
    }
    resolver->Free();
    // Nothing of the assembly is left once the resolver is gone.
    EXPECT_TRUE(Host->LastAssembly.expired());
  }
}

TEST_F(NetFunctions, OnlyFilesInTheAssemblyFolderLoadAndRefusedOnesAreNeverTouched) {
  // The files inside are real and have plans, and further down x.dll and link.dll get plans too.
  // Had a refused name reached the host it would have loaded, so the empty LoadedPaths proves that
  // the folder rule stopped it and not a missing file.
  Assembly("ok.dll", {{zvFakeAdder(u"OkF")}});
  fs::create_directories(Folder + "/sub");
  Assembly("sub/in.dll", {{zvFakeAdder(u"InF")}});
  fs::create_directories(Temp.Path() + "outside");
  std::ofstream(Temp.Path() + "outside/x.dll") << "MZ";
  // Both links lie inside the folder by name but lead outside it, so comparing path prefixes alone
  // would let them through.
  fs::create_symlink(Temp.Path() + "outside/x.dll", Folder + "/link.dll");
  fs::create_directory_symlink(Temp.Path() + "outside", Folder + "/linkdir");
  Host->Assemblies["x.dll"] = {{zvFakeAdder(u"XF")}};
  Host->Assemblies["link.dll"] = {{zvFakeAdder(u"XF")}};
  const TzvString longName(100000, u'a');
  TzvString withNul = u"ok.dll";
  // Gives "ok", a NUL and ".dll". Code that treats the name as a C string would see only "ok",
  // while the whole string still ends in ".dll".
  withNul.insert(2, 1, u'\0');
  // Some of these spellings lead to a file that is inside the folder, such as "sub/../ok.dll",
  // "./ok.dll" and "sub//in.dll". They are refused all the same: a full path has to be written in
  // its plain form. Folder with nothing after the slash and the empty name stand for a missing
  // file name.
  for (const TzvString& name :
       {TzvString(u"/tmp/x.dll"), TzvString(u"../x.dll"), zvUtf8ToString(Temp.Path() + "outside/x.dll"),
        Full("../outside/x.dll"), Full("sub/../ok.dll"), Full("./ok.dll"), Full("sub//in.dll"), TzvString(u".."),
        TzvString(u"link.dll"), Full("linkdir/x.dll"), withNul, longName, TzvString(), Full("")}) {
    SCOPED_TRACE(zvStringToUtf8(name.substr(0, 80)));
    const std::string error = ErrorOf([&] { LoadResolver(name); });
    // A search from position 0 that answers 0 is a prefix test. The caller reads the same words as
    // for a file that does not exist; that the name was refused is told only in the log.
    EXPECT_EQ(error.rfind("Can't load assembly \"", 0), 0u) << error;
  }
  // None of them reached the host.
  EXPECT_TRUE(Host->LoadedPaths.empty());
  EXPECT_TRUE(Logged("refused"));
  // Inside: a bare name, the full path, a sub-folder.
  for (const TzvString& name : {TzvString(u"ok.dll"), Full("ok.dll"), Full("sub/in.dll")}) {
    SCOPED_TRACE(zvStringToUtf8(name));
    TzvSQLDotNetResolver* resolver = LoadResolver(name);
    EXPECT_EQ(resolver->FunctionCount(), 1);
    resolver->Free();
  }
  // The folder setting: empty is the default beside the executable, a relative one lies there too.
  zvSetNetAssemblyFolder(TzvString());
  // The executable folder ends in a separator, the assembly folder is reported without one. That
  // is why "asm/" comes back as "asm" below and why the full path puts a slash before the file
  // name.
  EXPECT_EQ(zvNetAssemblyFolder(), zvExecutableFolder() + u"SQLNetAssemblies");
  EXPECT_EQ(zvNetAssemblyFullPath(u"x.dll"), zvExecutableFolder() + u"SQLNetAssemblies/x.dll");
  zvSetNetAssemblyFolder(u"asm/");
  EXPECT_EQ(zvNetAssemblyFolder(), zvExecutableFolder() + u"asm");
  zvSetNetAssemblyFolder(zvUtf8ToString(Folder + "/"));
  EXPECT_EQ(zvNetAssemblyFolder(), zvUtf8ToString(Folder));
  // A missing file and a machine without the runtime: the same text with the full path.
  EXPECT_EQ(ErrorOf([&] { LoadResolver(u"gone.dll"); }), "Can't load assembly \"" + Folder + "/gone.dll\"");
  // ok.dll loaded a moment ago, so this failure comes from the absent runtime alone.
  Host->RuntimeAvailable = false;
  EXPECT_EQ(ErrorOf([&] { LoadResolver(u"ok.dll"); }), "Can't load assembly \"" + Folder + "/ok.dll\"");
}

TEST_F(NetFunctions, ValuesCrossTheHostBothWays) {
  // Echo: the first argument comes back as it went.
  TzvFakeClrFunctionPlan echo = zvFakeAdder(u"Echo");
  // Returning the argument untouched sends each value through both conversions, to managed and
  // back, so one comparison covers the two directions.
  echo.Body = [](const std::vector<TzvplClrValue>& aArgs, TzvplClrValue& aResult) {
    aResult = aArgs.at(0);
    return zvplClrOk;
  };
  TzvFakeClrFunctionPlan thrower = zvFakeAdder(u"Thrower");
  thrower.FailOperation = "GetValue";
  thrower.FailMessage = u"Attempted to divide by zero.";
  TzvFakeClrFunctionPlan kinds = zvFakeAdder(u"Kinds");
  std::vector<TzvplClrValue::TKind> seen;
  kinds.Body = [&seen](const std::vector<TzvplClrValue>& aArgs, TzvplClrValue& aResult) {
    for (const TzvplClrValue& v : aArgs)
      seen.push_back(v.Kind);
    aResult = TzvplClrValue();
    return zvplClrOk;
  };
  Assembly("values.dll", {{echo, thrower, kinds}});
  TzvSQLDotNetResolver* resolver = LoadResolver(u"values.dll");
  // From here the hub reaches the resolver, and the fixture's DropAllNet frees it; the test must
  // not free it itself.
  sServerFunctionsHub()->AddResolver(resolver);
  // Holds a letter outside ASCII and a character that takes two UTF-16 units, so a conversion that
  // counts or cuts by the wrong unit shows up.
  const TzvString text = u"a\u00e9\U0001F600z";
  const TzvBytes bytes{0, 1, 255};
  // What goes in mostly comes back as the same type, with two exceptions. A 16-bit integer returns
  // as a 32-bit one, and currency returns as a double: the raw 12345 has four implied decimals and
  // becomes 1.2345.
  const struct {
    TzvVariant In;
    TzvVariant Out;
  } cases[] = {
      {TzvVariant::Null(), TzvVariant::Null()},
      {TzvVariant(int32_t(-7)), TzvVariant(int32_t(-7))},
      {TzvVariant(int64_t(1) << 40), TzvVariant(int64_t(1) << 40)},
      {TzvVariant(int16_t(5)), TzvVariant(int32_t(5))},
      {TzvVariant(2.5), TzvVariant(2.5)},
      {TzvVariant::Currency(12345), TzvVariant(1.2345)},
      {TzvVariant(true), TzvVariant(true)},
      {TzvVariant(text), TzvVariant(text)},
      {TzvVariant(bytes), TzvVariant(bytes)},
      {TzvVariant::Date(45000.5), TzvVariant::Date(45000.5)},
      {TzvVariant::Date(-693593.0), TzvVariant::Date(-693593.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In.VarType());
    // Does the lookup itself and not through Call, because Call turns the result into text, and
    // the check here is on the variant. The node is released before the comparison, so the result
    // must not depend on it.
    TzvBaseSqlFunctionResolver* storage = nullptr;
    TzvSqlAbstractFunc* func = sServerFunctionsHub()->LookupFunction(u"echo", nullptr, storage);
    ASSERT_NE(func, nullptr);
    EXPECT_EQ(storage, resolver);
    TzvRef<IzvTypedVariantList> list = CreateTypedVariantList(1);
    list->SetValue(0, c.In, nullptr, TzvFieldType::zvtInt32, 0);
    TzvVariant result;
    func->GetValue(list.Get(), nullptr, result, nullptr);
    TzvSqlAbstractFunc::Release(func);
    EXPECT_TRUE(result == c.Out) << result.VarType();
  }
  // A date before the managed calendar cannot travel.
  EXPECT_EQ(ErrorOf([] { Call(u"Echo", {TzvVariant::Date(-700000.0)}); }),
            "Date out of the range managed code can take");
  // A managed exception is the managed message; the function goes on working.
  EXPECT_EQ(ErrorOf([] { Call(u"Thrower", {TzvVariant(int32_t(1))}); }), "Attempted to divide by zero.");
  // Runs after a refused date and a managed exception, so it also shows that neither left the
  // assembly or the hub unusable.
  EXPECT_EQ(Call(u"Echo", {TzvVariant(int32_t(4))}), "4");
  // One argument of each kind in a single call; Kinds records them in the order they arrive, so
  // the expected list checks position as well as kind.
  Call(u"Kinds", {TzvVariant(int32_t(1)), TzvVariant(1.5), TzvVariant(TzvString(u"t")), TzvVariant(false),
                  TzvVariant::Date(1.0), TzvVariant::Null()});
  EXPECT_EQ(seen, (std::vector<TzvplClrValue::TKind>{TzvplClrValue::TKind::Integer, TzvplClrValue::TKind::Double,
                                                     TzvplClrValue::TKind::Text, TzvplClrValue::TKind::Boolean,
                                                     TzvplClrValue::TKind::DateTime, TzvplClrValue::TKind::Null}));
}

// ---------------------------------------------------------------------------------------------------------------
// The stored list

class NetStoredList : public NetFunctions {
protected:
  // Hides the NetFunctions version, which is therefore not run for this suite. The layers started
  // here serve all tests of the suite and are stopped once after the last one.
  static void SetUpTestSuite() { zvSqlLogicStartLayers(); }
  static void TearDownTestSuite() { zvSqlLogicStopLayers(); }
  // Rows of the table: Assembly, SQLName, Load, Functions.
  std::vector<std::vector<std::string>> Rows() {
    // Without a system database the answer is an empty list, the same as for a table without rows.
    // The database is declared before the table cursor, so on return the cursor is released first.
    std::vector<std::vector<std::string>> rows;
    std::unique_ptr<TzvSystemDatabase> database;
    if (!zvGetSystemDatabaseEx(database)) return rows;
    TzvRef<TzvsdCursorWrapper> table = database->GetTable(zvcNetAssembliesTable);
    for (table->cwFirst(); !table->IsEof(); table->cwNext())
      rows.push_back({zvStringToUtf8(table->cwGetFieldByName(u"Assembly").ToString()),
                      zvStringToUtf8(table->cwGetFieldByName(u"SQLName").ToString()),
                      table->cwGetFieldByName(u"Load").AsBoolean() ? "1" : "0", [&] {
                        // The blob is copied byte for byte, without a text conversion, so the
                        // expected values spell out the CR LF line ends.
                        const TzvBytes b = table->GetBlobBytes(u"Functions");
                        return std::string(b.begin(), b.end());
                      }()});
    return rows;
  }
  // Stores the map as UTF-8, the form SaveToStorage uses; AddRowBytes takes bytes that need not be
  // valid text.
  void AddRow(const TzvString& aAssembly, const TzvString& aFunctions) {
    const std::string bytes = zvStringToUtf8(aFunctions);
    AddRowBytes(aAssembly, TzvBytes(bytes.begin(), bytes.end()));
  }
  // The table has to exist already, so the tests call SetupStorage or SaveToStorage first. SQLName
  // is left empty, as it is for assemblies saved by the hub, and the assembly then goes by its
  // file name without the extension. An ASSERT here ends only this helper, not the calling test.
  void AddRowBytes(const TzvString& aAssembly, const TzvBytes& aFunctions) {
    std::unique_ptr<TzvSystemDatabase> database;
    ASSERT_TRUE(zvGetSystemDatabaseEx(database));
    TzvRef<TzvsdCursorWrapper> table = database->GetTable(zvcNetAssembliesTable);
    // The columns are all required, so each of them is set between the insert and the post.
    table->cwInsert();
    table->cwSetFieldByName(u"Assembly", TzvVariant(aAssembly));
    table->cwSetFieldByName(u"SQLName", TzvVariant(TzvString()));
    table->cwSetFieldByName(u"Load", TzvVariant(true));
    table->SetBlobBytes(u"Functions", aFunctions);
    table->cwPost();
  }
  static TzvGlobalSQLDotNetResolverHub* Hub() { return zvGlobalSQLDotNetResolverHub(); }

  TzvSystemStorageTestScope Scope;
};

TEST_F(NetStoredList, TheTableLayout) {
  TzvDataDictionary* dict = Hub()->CreateStorageDictionary();
  TzvFieldsDescriptor* fields = dict->FieldsDescriptor();
  ASSERT_EQ(fields->FieldCount(), 4);
  const struct {
    const char16_t* Name;
    TzvFieldType Type;
    int32_t Units;
  } expected[] = {{u"Assembly", TzvFieldType::zvtWideString, 100},
                  {u"SQLName", TzvFieldType::zvtWideString, 100},
                  {u"Load", TzvFieldType::zvtBoolean, 0},
                  {u"Functions", TzvFieldType::zvtBlob, 0}};
  for (int32_t i = 0; i < 4; ++i) {
    TzvFieldDescriptor* field = fields->FieldDescriptor(i);
    EXPECT_EQ(field->Name(), expected[i].Name);
    EXPECT_EQ(field->FieldType(), expected[i].Type);
    // Zero in the table means the length is not checked; it is used for the boolean and the blob,
    // which have no length of their own.
    if (expected[i].Units != 0) {
      EXPECT_EQ(field->Units(), expected[i].Units);
    }
    EXPECT_TRUE(field->Required());
    EXPECT_EQ(field->Desc(), u"");
  }
  dict->Free();
  // Made once.
  Hub()->SetupStorage(nullptr);
  // The second call finds the table in place and must neither fail nor add anything.
  Hub()->SetupStorage(nullptr);
  EXPECT_TRUE(Rows().empty());
}

TEST_F(NetStoredList, SaveAndStartUpKeepTheAssembliesAndTheirEnabledFunctions) {
  Assembly("a.dll", {{zvFakeAdder(u"FA1"), zvFakeAdder(u"FA2")}});
  Assembly("b.dll", {{zvFakeAdder(u"FB")}});
  Assembly("c.dll", {{zvFakeAdder(u"FC")}});
  for (const char16_t* name : {u"a.dll", u"b.dll", u"c.dll"}) {
    TzvSQLDotNetResolver* resolver = LoadResolver(name);
    // Makes the resolver global: it joins the hub of the stored assemblies, which SaveToStorage
    // writes out, and that hub takes over the job of keeping it reachable for DropAllNet.
    resolver->SetGlobalResolver(true);
  }
  EXPECT_EQ(Hub()->ResolverCount(), 3);
  EXPECT_EQ(Call(u"FB", {TzvVariant(int32_t(1)), TzvVariant(int32_t(2))}), "3");
  // FA2 disabled.
  sServerFunctionsHub()->IterateResolvers([](TzvBaseSqlFunctionResolver* aResolver) {
    // The walk reports hubs and the built-in resolver too, so the cast picks out the .NET ones,
    // and only a.dll has an entry named FA2.
    if (auto* r = dynamic_cast<TzvSQLDotNetResolver*>(aResolver))
      if (TzvRef<TzvBaseSqlFunction> e = r->FindEntry(u"FA2")) e->SetEnabled(false);
  });
  EXPECT_EQ(Call(u"FA2", {}), "none");
  Hub()->SaveToStorage(nullptr);
  auto saved = Rows();
  // Sorted first, because the order of the rows in the table is not part of what is checked.
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved, (std::vector<std::vector<std::string>>{{"a.dll", "", "1", "FA1=1\r\nFA2=0\r\n"},
                                                          {"b.dll", "", "1", "FB=1\r\n"},
                                                          {"c.dll", "", "1", "FC=1\r\n"}}));
  // A restart: c's file is gone; a row names a file outside the folder; one has a damaged map.
  fs::remove(Folder + "/c.dll");
  AddRow(u"/tmp/evil.dll", u"X=1");
  Assembly("d.dll", {{zvFakeAdder(u"FD")}});
  // The literal contains a NUL, so its length comes from the array, less the closing zero, and not
  // from a string function. It mixes bytes that are not UTF-8, lines without a name and a last
  // line "FD" without a value. Since a function is enabled only by "name=1", FD stays off.
  static const char damaged[] = "\xff\xfe=1\r\n\x00=\r\n==\r\nFD";
  AddRowBytes(u"d.dll", TzvBytes(damaged, damaged + sizeof(damaged) - 1));
  Host->LoadedPaths.clear();
  // The hub still lists a, b and c at this point. Afterwards it lists a, b and d, so loading
  // replaces the list and does not add to it. The rows for c.dll and the outside path are skipped
  // one by one, and the good rows around them still load.
  Hub()->LoadFromStorage(nullptr);
  EXPECT_EQ(Hub()->ResolverCount(), 3);
  EXPECT_TRUE(Hub()->Initialized());
  EXPECT_EQ(Call(u"FA1", {TzvVariant(int32_t(1)), TzvVariant(int32_t(2))}), "3");
  // FA1 answering while FA2 does not shows that the saved map was applied to the freshly loaded
  // functions, which otherwise start enabled.
  EXPECT_EQ(Call(u"FA2", {}), "none");
  EXPECT_EQ(Call(u"FC", {}), "none");
  // The damaged map enables nothing.
  EXPECT_EQ(Call(u"FD", {}), "none");
  EXPECT_TRUE(Logged("Stored assembly \"c.dll\" skipped"));
  EXPECT_TRUE(Logged("Stored assembly \"/tmp/evil.dll\" skipped"));
  for (const std::string& path : Host->LoadedPaths)
    EXPECT_EQ(path.find("evil"), std::string::npos);
  // The next save leaves the skipped rows out.
  Hub()->SaveToStorage(nullptr);
  auto rows = Rows();
  std::sort(rows.begin(), rows.end());
  // Three rows and not five: the save writes what the hub holds now. The damaged map of d.dll is
  // replaced by a proper one, "FD=0".
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], "a.dll");
  EXPECT_EQ(rows[1][0], "b.dll");
  EXPECT_EQ(rows[2][0], "d.dll");
  EXPECT_EQ(rows[2][3], "FD=0\r\n");
}

TEST_F(NetStoredList, ThroughSqlTheStartUpFunctionsAnswerAndCreatedOnesAreNotStored) {
  Assembly("a.dll", {{zvFakeAdder(u"FA1")}});
  Assembly("b.dll", {{zvFakeAdder(u"FB")}});
  Assembly("made.dll", {{zvFakeAdder(u"Made")}});
  // AddRow needs the table, and nothing has been saved yet that would have made it.
  Hub()->SetupStorage(nullptr);
  AddRow(u"a.dll", u"FA1=1\r\n");
  AddRow(u"b.dll", u"FB=1\r\n");
  // The start-up: the server-wide hub loads from storage.
  sServerFunctionsHub()->LoadFromStorage(nullptr);
  {
    // The inner block closes the database and destroys the target before the shutdown save, as
    // when a server goes down.
    TzvSqlLogicEmbeddedTarget target(Temp.Path() + "db", 20000);
    target.Open("net");
    ASSERT_EQ(target.Run("CREATE TABLE one (a INTEGER)", false).Code, 0);
    ASSERT_EQ(target.Run("INSERT INTO one VALUES (1)", false).Code, 0);
    TzvSqlLogicOutcome outcome = target.Run("SELECT FA1(1, 2), FB(10, 20) FROM one", true);
    ASSERT_EQ(outcome.Code, 0) << outcome.Error;
    ASSERT_EQ(outcome.Rows.size(), 1u);
    EXPECT_EQ(zvStringToUtf8(outcome.Rows[0][0].ToString()), "3");
    EXPECT_EQ(zvStringToUtf8(outcome.Rows[0][1].ToString()), "30");
    // A CREATE lists the resolver in the server-wide hub only. The hub of the stored assemblies
    // never sees it, so the save below has nothing to write for it.
    ASSERT_EQ(target.Run("CREATE NET ASSEMBLY made FROM 'made.dll'", false).Code, 0);
    // DROP of a stored one.
    ASSERT_EQ(target.Run("DROP ASSEMBLY b", false).Code, 0);
    outcome = target.Run("SELECT FB(1, 2) FROM one", true);
    EXPECT_NE(outcome.Code, 0);
    target.Close();
  }
  // The shutdown saves: the created one is not in the table, the dropped one neither.
  sServerFunctionsHub()->SaveToStorage(nullptr);
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "a.dll");
  // A restart of the unit: the created assembly is gone, the stored one is back.
  DropAllNet();
  // The unit is ended only after DropAllNet, so no resolver is left when its hub goes away. The
  // new hub starts empty, which is why FA1 is "none" until the server-wide hub has loaded from
  // storage again.
  zvsqlFunctionsNETEnd();
  zvsqlFunctionsNETStart();
  ASSERT_NE(Hub(), nullptr);
  EXPECT_EQ(Call(u"FA1", {TzvVariant(int32_t(1)), TzvVariant(int32_t(1))}), "none");
  sServerFunctionsHub()->LoadFromStorage(nullptr);
  EXPECT_EQ(Call(u"FA1", {TzvVariant(int32_t(1)), TzvVariant(int32_t(1))}), "2");
  EXPECT_EQ(Call(u"Made", {}), "none");
}

class NetNoSystemFolder : public NetStoredList {
protected:
  // The inherited Scope is still constructed first; this one follows it, built with false, and is
  // destroyed before it. It also hides the inherited name.
  TzvSystemStorageTestScope Scope{false};
};

TEST_F(NetNoSystemFolder, LoadAndSaveDoNothingAndTheRuntimeStaysDown) {
  // The hub exists even without a place to store its list. Save, load and Initialize must all
  // return quietly and leave the runtime unstarted, since there is no assembly to load.
  TzvGlobalSQLDotNetResolverHub* hub = zvGlobalSQLDotNetResolverHub();
  ASSERT_NE(hub, nullptr);
  hub->SaveToStorage(nullptr);
  hub->LoadFromStorage(nullptr);
  hub->Initialize();
  EXPECT_EQ(hub->ResolverCount(), 0);
  EXPECT_FALSE(Host->RuntimeStarted());
  EXPECT_TRUE(Host->LoadedPaths.empty());
}

// ---------------------------------------------------------------------------------------------------------------
// CREATE and DROP ASSEMBLY as SQL

// A script resolver stand-in registered under the name CREATE SCRIPT ASSEMBLY looks for.
class TzvTestScriptResolver : public TzvMultiFunctionResolver {
public:
  // Sets its function type to Script, so that CREATE and DROP ASSEMBLY treat it as an assembly
  // resolver; the built-in resolver is refused there.
  ZV_CLASSINFO(TzvComponentClassInfo)
  TzvTestScriptResolver() { fFunctionType = TzvSqlFunctionType::zvsft_Script; }
};
// Registered as the class's factory. The argument is not used, and the caller owns the new
// resolver.
TzvObject* zvMakeTestScriptResolver(TzvObject*) {
  return new TzvTestScriptResolver();
}

} // namespace

// The unnamed namespace is closed around this macro and opened again after it. The registered name
// is the prefix "TzvAssemblyResolver_" followed by the type word of the statement, so SCRIPT finds
// it whatever the case of the letters.
ZV_DEFINE_CLASSINFO(TzvTestScriptResolver, TzvComponentClassInfo,
                    (u"TzvAssemblyResolver_Script", &TzvComponent::zvClassInfo, &zvMakeTestScriptResolver, nullptr));

namespace {

// The statements run in an embedded engine, while the assembly folder, the fake host and the log
// come from NetFunctionsBase. A resolver that a test creates and does not drop is removed by the
// base destructor.
class NetStatements : public ::testing::Test, public NetFunctionsBase {
protected:
  static void SetUpTestSuite() { zvSqlLogicStartLayers(); }
  static void TearDownTestSuite() { zvSqlLogicStopLayers(); }
  // Table one has exactly one row, so a function selected from it is called once and gives one
  // row.
  void SetUp() override {
    Target.Open("statements");
    ASSERT_EQ(Run("CREATE TABLE one (a INTEGER)").Code, 0);
    ASSERT_EQ(Run("INSERT INTO one VALUES (1)").Code, 0);
  }
  void TearDown() override { Target.Close(); }
  // Rows are asked for only when the text starts with "SELECT" in capitals; the test statements
  // have to keep to that.
  TzvSqlLogicOutcome Run(const std::string& aSql) { return Target.Run(aSql, aSql.rfind("SELECT", 0) == 0); }
  std::string Error(const std::string& aSql) {
    const TzvSqlLogicOutcome outcome = Run(aSql);
    return outcome.Code == 0 ? "no error" : outcome.Error;
  }

  // Its folder comes from Temp, which exists by now because base classes are constructed before
  // members. It is also destroyed before the base, so the engine is gone when DropAllNet runs.
  TzvSqlLogicEmbeddedTarget Target{Temp.Path() + "db", 20000};
};

TEST_F(NetStatements, CreateCallDropAndTheRefusals) {
  Assembly("my.dll", {{zvFakeAdder(u"MyAdd")}});
  ASSERT_EQ(Run("CREATE NET ASSEMBLY a FROM 'my.dll'").Code, 0);
  TzvSqlLogicOutcome outcome = Run("SELECT MyAdd(1, 2) FROM one");
  ASSERT_EQ(outcome.Code, 0) << outcome.Error;
  EXPECT_EQ(zvStringToUtf8(outcome.Rows.at(0).at(0).ToString()), "3");
  // Listed only in the server-wide hub, under the statement's name.
  EXPECT_EQ(zvGlobalSQLDotNetResolverHub()->ResolverCount(), 0);
  // The name is the character at position 20, right after "CREATE NET ASSEMBLY ", so the message
  // must repeat it as written, [a] or [A]. Names are compared without regard to case, and before
  // any loading: other.dll does not exist, yet the error is about the name.
  for (const char* again : {"CREATE NET ASSEMBLY a FROM 'my.dll'", "CREATE NET ASSEMBLY A FROM 'other.dll'"})
    EXPECT_NE(
        Error(again).find("An ASSEMBLY with this name [" + std::string(again).substr(20, 1) + "] is already loaded."),
        std::string::npos);
  EXPECT_NE(Error("CREATE ASSEMBLY b FROM 'my.dll'").find("The ASSEMBLY type [] not supported."), std::string::npos);
  // Paths a client names outside the folder, and files that do not load: the resolver is freed, never listed.
  for (const char* sql : {"CREATE NET ASSEMBLY c FROM '/tmp/x.dll'", "CREATE NET ASSEMBLY c FROM '../x.dll'",
                          "CREATE NET ASSEMBLY c FROM 'missing.dll'"})
    EXPECT_NE(Error(sql).find("Can't load assembly \""), std::string::npos) << sql;
  // my.dll and missing.dll only.
  EXPECT_EQ(Host->LoadedPaths, (std::vector<std::string>{Folder + "/my.dll", Folder + "/missing.dll"}));
  EXPECT_NE(Error("DROP ASSEMBLY c").find("An ASSEMBLY with this name [c] is not loaded."), std::string::npos);
  // The built-in functions are no assembly.
  EXPECT_NE(Error("DROP ASSEMBLY InternalStorage").find("is not loaded"), std::string::npos);
  // InternalStorage is the SQL name of the built-in resolver, so the DROP above could have matched
  // it. ABS still answering shows that it was left alone.
  EXPECT_EQ(Run("SELECT ABS(-1) FROM one").Code, 0);
  EXPECT_EQ(Run("DROP ASSEMBLY IF EXISTS nothing").Code, 0);
  ASSERT_EQ(Run("DROP ASSEMBLY A").Code, 0);
  EXPECT_NE(Run("SELECT MyAdd(1, 2) FROM one").Code, 0);
  // Dropping frees the assembly at once, because no running call holds a node of it any more.
  EXPECT_TRUE(Host->LastAssembly.expired());
  // The name is free again.
  ASSERT_EQ(Run("CREATE NET ASSEMBLY a FROM 'my.dll'").Code, 0);
  EXPECT_EQ(Run("SELECT MyAdd(1, 2) FROM one").Code, 0);
  // A managed exception in a call is the statement's error; the server goes on.
  TzvFakeClrFunctionPlan thrower = zvFakeAdder(u"Thrower");
  thrower.FailOperation = "GetValue";
  thrower.FailMessage = u"Boom from managed code";
  Assembly("throw.dll", {{thrower}});
  ASSERT_EQ(Run("CREATE NET ASSEMBLY t FROM 'throw.dll'").Code, 0);
  EXPECT_NE(Error("SELECT Thrower(1, 2) FROM one").find("Boom from managed code"), std::string::npos);
  // Uses the other assembly, which is still listed, to show that the exception did not disturb it.
  EXPECT_EQ(Run("SELECT MyAdd(2, 2) FROM one").Code, 0);
  // A function class cannot name a result type: one that answers "explicit" is refused at its call, never answered
  // with its value converted to a type it did not choose.
  TzvFakeClrFunctionPlan explicitKind = zvFakeAdder(u"Explicit");
  explicitKind.ReturnTypeType = 0;
  Assembly("explicit.dll", {{explicitKind}});
  ASSERT_EQ(Run("CREATE NET ASSEMBLY e FROM 'explicit.dll'").Code, 0);
  EXPECT_NE(Error("SELECT Explicit(1, 2) FROM one").find("declares an explicit result type"), std::string::npos);
}

TEST_F(NetStatements, HostileNamesAndFilesAreErrorsNeverCrashes) {
  // A file that exists but is no assembly the host can load (random bytes).
  std::ofstream(Folder + "/random.dll") << std::string("\x4d\x5a\x00\xff\x13garbage", 12);
  // The file passes the folder rule and does reach the host, which has no plan for it. It
  // therefore appears in LoadedPaths at the end, unlike the names that were refused earlier.
  EXPECT_NE(Error("CREATE NET ASSEMBLY r FROM 'random.dll'").find("Can't load assembly \"" + Folder + "/random.dll\""),
            std::string::npos);
  const std::string longText(100000, 'n');
  // A name of 10^5 characters (no such file), and a path of 10^5 characters.
  EXPECT_NE(Error("CREATE NET ASSEMBLY " + longText + " FROM 'x.dll'").find("Can't load assembly"), std::string::npos);
  EXPECT_NE(Error("CREATE NET ASSEMBLY l FROM '" + longText + "'").find("Can't load assembly"), std::string::npos);
  EXPECT_NE(Error("CREATE NET ASSEMBLY l FROM '" + longText + "/x.dll'").find("Can't load assembly"),
            std::string::npos);
  EXPECT_NE(Error("DROP ASSEMBLY " + longText).find("is not loaded"), std::string::npos);
  // A NUL in the path through a stored node (the parser never gives one).
  TzvsqlCREATEASSEMBLY create(nullptr);
  // The node is filled by hand and executed without a database. ok.dll exists and has a plan, so
  // the error can only come from the NUL in the path.
  create.SetAssemblyType(u"NET");
  create.SetAssemblyNameStr(u"z");
  TzvString path = u"ok.dll";
  path.insert(2, 1, u'\0');
  create.SetAssemblyPathStr(path);
  Assembly("ok.dll", {{zvFakeAdder(u"OkF")}});
  bool live = false;
  TzvSqlTableProxy* cursor = nullptr;
  int32_t read = 0, affected = 0;
  EXPECT_EQ(ErrorOf([&] { create.Execute(nullptr, live, cursor, read, affected); }).rfind("Can't load assembly", 0),
            0u);
  // Only the files inside the folder reached the host (x.dll of the long name is missing there).
  EXPECT_EQ(Host->LoadedPaths, (std::vector<std::string>{Folder + "/random.dll", Folder + "/x.dll"}));
}

TEST_F(NetStatements, TheResolverClassIsFoundByTypeName) {
  // Fails now and works after the registration below: the statement looks the resolver class up by
  // name at run time, so a type becomes available simply by registering its class.
  EXPECT_NE(Error("CREATE SCRIPT ASSEMBLY s FROM 'x.js'").find("The ASSEMBLY type [SCRIPT] not supported."),
            std::string::npos);
  EXPECT_EQ(zvFindClassInfo(u"tzvassemblyresolver_net"), &TzvAssemblyResolver_NET::zvClassInfo);
  zvRegisterClassInfo(&TzvTestScriptResolver::zvClassInfo);
  // Takes the class out again even when an ASSERT leaves the test early; otherwise later tests
  // would find SCRIPT supported.
  struct TUnregister {
    ~TUnregister() { zvUnregisterClassInfo(&TzvTestScriptResolver::zvClassInfo); }
  } unregister;
  ASSERT_EQ(Run("CREATE SCRIPT ASSEMBLY s FROM 'x.js'").Code, 0);
  // One set of names serves all assembly types: S is taken by the script assembly s, whatever the
  // type of the new one.
  EXPECT_NE(Error("CREATE NET ASSEMBLY S FROM 'y.dll'").find("[S] is already loaded"), std::string::npos);
  EXPECT_EQ(Run("DROP ASSEMBLY s").Code, 0);
  EXPECT_EQ(Run("DROP ASSEMBLY IF EXISTS s").Code, 0);
}

TEST_F(NetStatements, NoProcessingModeRefusesBoth) {
  // The counter is process-wide, so the guard lowers it again on every way out; left raised, it
  // would make later statements refuse to run.
  zvSqlNoProcessingCounter() += 1;
  struct TBack {
    ~TBack() { zvSqlNoProcessingCounter() -= 1; }
  } back;
  // Both nodes are empty, without type, name or path. Getting this message and not one about the
  // missing type shows that the mode is checked before anything else.
  TzvsqlCREATEASSEMBLY create(nullptr);
  TzvsqlDROPASSEMBLY drop(nullptr);
  bool live = false;
  TzvSqlTableProxy* cursor = nullptr;
  int32_t read = 0, affected = 0;
  EXPECT_EQ(ErrorOf([&] { create.Execute(nullptr, live, cursor, read, affected); }),
            "CREATE ASSEMBLY not supported in no processing mode");
  EXPECT_EQ(ErrorOf([&] { drop.Execute(nullptr, live, cursor, read, affected); }),
            "DROP ASSEMBLY not supported in no processing mode");
}

// Rights: a secure server with its security monitor.
class NetRights : public TzvSqlSecureSalesFixture, public NetFunctionsBase {
protected:
  // Hides the fixture's own suite setup, so that one has to be called explicitly. The secure
  // server is brought up first, then the SQL engine.
  static void SetUpTestSuite() {
    TzvSqlSecureSalesFixture::SetUpTestSuite();
    zvsqlInitialize();
  }
};

TEST_F(NetRights, OnlyAnAdministratorCreatesOrDrops) {
  Assembly("my.dll", {{zvFakeAdder(u"MyAdd")}});
  TzvServerSession* admin = Admin();
  TzvAbstractDatabase* adminDb = Sales(admin, true);
  ASSERT_EQ(zvRunAsClient(adminDb, u"CREATE TABLE one (a INTEGER)").Code, 0);
  ASSERT_EQ(zvRunAsClient(adminDb, u"INSERT INTO one VALUES (1)").Code, 0);
  TzvAbstractDatabase* readerDb = Sales(Login(u"Reader", u"r-pass"));
  TzvAbstractDatabase* writerDb = Sales(Login(u"Writer", u"w-pass"));
  ASSERT_NE(readerDb, nullptr);
  // No assembly named a exists yet, and DROP has IF EXISTS, which would otherwise succeed without
  // doing anything. The refusal therefore shows that the rights are checked before the name, and
  // the empty LoadedPaths shows the same for CREATE and the file.
  for (TzvAbstractDatabase* db : {readerDb, writerDb})
    for (const char* sql : {"CREATE NET ASSEMBLY a FROM 'my.dll'", "DROP ASSEMBLY IF EXISTS a"}) {
      const TzvSqlLogicOutcome outcome = zvRunAsClient(db, zvUtf8ToString(sql));
      EXPECT_NE(outcome.Error.find("Error in statement: Current user is not an administrator"), std::string::npos)
          << sql << ": " << outcome.Error;
    }
  EXPECT_TRUE(Host->LoadedPaths.empty());
  ASSERT_EQ(zvRunAsClient(adminDb, u"CREATE NET ASSEMBLY a FROM 'my.dll'").Code, 0);
  EXPECT_NE(zvRunAsClient(readerDb, u"DROP ASSEMBLY a").Error.find("not an administrator"), std::string::npos);
  // Everyone may call the functions.
  const TzvSqlLogicOutcome call = zvRunAsClient(readerDb, u"SELECT MyAdd(20, 22) FROM one");
  ASSERT_EQ(call.Code, 0) << call.Error;
  EXPECT_EQ(zvStringToUtf8(call.Rows.at(0).at(0).ToString()), "42");
  // Succeeds only because the reader's DROP above was refused without removing the assembly.
  EXPECT_EQ(zvRunAsClient(adminDb, u"DROP ASSEMBLY a").Code, 0);
}

// Sessions calling a function while another session creates and drops a second assembly, whose functions the
// callers also try: every answer of the stable function is right, the other answers or is not found, nothing breaks.
TEST_F(NetRights, CallsRunWhileAnotherSessionCreatesAndDrops) {
  Assembly("my.dll", {{zvFakeAdder(u"MyAdd")}});
  Assembly("other.dll", {{zvFakeAdder(u"OtherAdd")}});
  TzvAbstractDatabase* adminDb = Sales(Admin(), true);
  ASSERT_EQ(zvRunAsClient(adminDb, u"CREATE TABLE one (a INTEGER)").Code, 0);
  ASSERT_EQ(zvRunAsClient(adminDb, u"INSERT INTO one VALUES (1)").Code, 0);
  ASSERT_EQ(zvRunAsClient(adminDb, u"CREATE NET ASSEMBLY a FROM 'my.dll'").Code, 0);
  std::vector<TzvAbstractDatabase*> callers;
  for (int i = 0; i < 3; ++i)
    callers.push_back(Sales(Login(u"Reader", u"r-pass")));
  // The callers only count, and the checks come after the join. otherAnswered is not checked,
  // because OtherAdd may or may not exist at the moment of a call and both outcomes are right.
  std::atomic<int32_t> wrong{0}, right{0}, otherAnswered{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < callers.size(); ++t)
    threads.emplace_back([&, t] {
      // Ends a caller on its own should the statements become very slow, so that the join below
      // does not depend on stop alone.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (int32_t i = 0; i < 40 && !stop.load() && std::chrono::steady_clock::now() < deadline; ++i) {
        // The single row has a = 1, so round i must answer i + 1: "MyAdd(a, 5)" gives 6. The
        // changing number catches an answer that belongs to another call.
        const TzvString sql = u"SELECT MyAdd(a, " + zvUtf8ToString(std::to_string(i)) + u") FROM one";
        const TzvSqlLogicOutcome outcome = zvRunAsClient(callers[t], sql);
        if (outcome.Code == 0 && outcome.Rows.size() == 1 &&
            zvStringToUtf8(outcome.Rows[0][0].ToString()) == std::to_string(i + 1))
          ++right;
        else
          ++wrong;
        if (zvRunAsClient(callers[t], u"SELECT OtherAdd(a, 1) FROM one").Code == 0) ++otherAnswered;
      }
    });
  // EXPECT and not ASSERT, because leaving the test here would destroy threads that are not
  // joined, which ends the whole program. The callers use locals by reference, so they must be
  // joined before the function returns in any case.
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(zvRunAsClient(adminDb, u"CREATE NET ASSEMBLY b FROM 'other.dll'").Code, 0);
    EXPECT_EQ(zvRunAsClient(adminDb, u"DROP ASSEMBLY b").Code, 0);
  }
  stop.store(true);
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // stop can cut the callers short, so the number of right answers varies; what must hold is that
  // there are some and that none is wrong.
  EXPECT_GT(right.load(), 0);
  EXPECT_EQ(zvRunAsClient(adminDb, u"DROP ASSEMBLY a").Code, 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Node operations

class NetNodes : public SqlDefinitionGrammarBase {};

TzvBytes Hex(const char* aText) {
  return zvqHexBytes(aText);
}

TEST_F(NetNodes, PrintedFormsStreamsCopiesAndEquality) {
  // AUTHORIZATION is parsed but not kept, so the printed form lacks it. The node is used down to
  // the end of the test, after many more calls of Only, so Only must keep earlier trees alive.
  auto* create = Only<TzvsqlCREATEASSEMBLY>(u"CREATE NET ASSEMBLY a AUTHORIZATION dbo FROM 'x.dll'");
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create->ToString(), u"CREATE NET ASSEMBLY a FROM 'x.dll'");
  // Without a type the printed text has two spaces where the word would stand, and the quote
  // inside the path is doubled again so that the text can be parsed once more.
  EXPECT_EQ(Only<TzvsqlCREATEASSEMBLY>(u"CREATE ASSEMBLY b FROM 'it''s'")->ToString(),
            u"CREATE  ASSEMBLY b FROM 'it''s'");
  auto* drop = Only<TzvsqlDROPASSEMBLY>(u"DROP ASSEMBLY IF EXISTS a");
  ASSERT_NE(drop, nullptr);
  EXPECT_EQ(drop->ToString(), u"DROP ASSEMBLY  IF EXISTS a");
  EXPECT_EQ(Only<TzvsqlDROPASSEMBLY>(u"DROP ASSEMBLY a")->ToString(), u"DROP ASSEMBLY a");
  // Version 1: wide strings type, name, path / name.
  EXPECT_EQ(zvqStreamBytes(*create), Hex("FF 01000000 14 54 7A 76 73 71 6C 43 52 45 41 54 45 41 53 53 45 4D 42 4C 59"
                                         " 03000000 4E00 4500 5400  01000000 6100  05000000 7800 2E00 6400 6C00 6C00"));
  // Compared byte for byte, so a change in the order or width of the stored fields shows up here
  // before it can make existing streams unreadable.
  EXPECT_EQ(zvqStreamBytes(*drop),
            Hex("FF 01000000 12 54 7A 76 73 71 6C 44 52 4F 50 41 53 53 45 4D 42 4C 59  01000000 6100"));
  TzvNodePtr<TzvSqlNode> read(zvqReadNode(zvqStreamBytes(*create)));
  ASSERT_NE(read.get(), nullptr);
  EXPECT_EQ(read->ToString(), create->ToString());
  EXPECT_TRUE(read->Equals(create));
  TzvNodePtr<TzvSqlNode> readDrop(zvqReadNode(zvqStreamBytes(*drop)));
  EXPECT_EQ(readDrop->ToString(), u"DROP ASSEMBLY a"); // IF EXISTS is not stored
  // A copy under another parent: a new node of the class with type, name and path; the source keeps its parent.
  TzvSqlNode* parent = create->Parent();
  // Declared before the copy, so it is destroyed after it and the clone never has a parent that is
  // gone.
  TzvsqlCREATEASSEMBLY other(nullptr);
  TzvNodePtr<TzvSqlNode> copy(create->Clone(&other));
  auto* copied = dynamic_cast<TzvsqlCREATEASSEMBLY*>(copy.get());
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied, create);
  EXPECT_EQ(copied->Parent(), &other);
  EXPECT_EQ(create->Parent(), parent);
  EXPECT_EQ(copied->AssemblyType(), u"NET");
  EXPECT_EQ(copied->AssemblyNameStr(), u"a");
  EXPECT_EQ(copied->AssemblyPathStr(), u"x.dll");
  TzvNodePtr<TzvSqlNode> dropCopy(drop->Clone(nullptr));
  EXPECT_TRUE(drop->Equals(dropCopy.get()));
  // Equality: exact names only.
  EXPECT_TRUE(create->Equals(Only<TzvsqlCREATEASSEMBLY>(u"CREATE ASSEMBLY a FROM 'y.dll'")));
  // Equality looks at the name alone: the statement above differs in type and path and is still
  // equal, while here only the case of the name differs. This is stricter than CREATE and DROP,
  // where a and A are the same assembly.
  EXPECT_FALSE(create->Equals(Only<TzvsqlCREATEASSEMBLY>(u"CREATE NET ASSEMBLY A FROM 'x.dll'")));
  EXPECT_FALSE(create->Equals(drop));
  EXPECT_FALSE(drop->Equals(Only<TzvsqlDROPASSEMBLY>(u"DROP ASSEMBLY A")));
  // The walk sees the node itself.
  int32_t visits = 0;
  // Another node would add 100, so a total of exactly 1 means one visit, to this node.
  create->Traverse([&](TzvSqlNode* aNode, void*) { visits += aNode == create ? 1 : 100; }, nullptr, true);
  EXPECT_EQ(visits, 1);
  // Hostile streams: a truncated or over-long string is an error, never a crash.
  TzvBytes bytes = zvqStreamBytes(*create);
  // Cuts at 1, 4, 7 and so on, always short of the full length, so breaks fall inside the header,
  // the class name and the strings. An Exception is an accepted outcome; a node that is read after
  // all is freed by its pointer.
  for (size_t cut = 1; cut < bytes.size(); cut += 3) {
    TzvBytes part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    try {
      TzvNodePtr<TzvSqlNode> node(zvqReadNode(part));
    } catch (const Exception&) {
    }
  }
}

} // namespace

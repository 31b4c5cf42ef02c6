// The Mono host against a real runtime and an assembly of test functions compiled by mcs at build time
// (ZvMonoTestFunctions.cs). Runs without sanitizers only.
#include "platform/zvplFaultHandler.h"
#include "platform/zvplMonoClrHost.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

namespace {

// Tests join this folder and the file name with a slash and compare the result with the assembly's
// Path(), so it must come without a trailing slash. It must also be absolute, because a relative
// folder is one of the things LoadAssembly is expected to refuse.
const std::string cFolder = ZV_MONO_TEST_FOLDER;
const std::string cAssemblyFile = "ZvMonoTestFunctions.dll";

// Runs inside a signal handler, so it uses only write(), which is async-signal-safe, and a static
// buffer, with no stdio or allocation. The death test at the end matches this text on stderr, so
// both places must change together.
void OnFault(const TzvplFaultInfo&) noexcept {
  static const char cText[] = "zv fault handler reached\n";
  // The size minus one leaves out the terminating NUL. The result is taken into a variable because
  // write() may be declared with a warning for unused results, and nothing could be done about a
  // failure here.
  ssize_t ignored = write(2, cText, sizeof(cText) - 1);
  (void)ignored;
}

// Makes a new host object on each call. Making it does not start the runtime, as the first test
// checks; the first ZvDomain() call does.
std::shared_ptr<IzvClrHost> MakeHost() {
  return zvplCreateMonoClrHost(ZV_MONO_TEST_LIBRARY, ZV_MONO_TEST_INTEROP);
}

// Our fault handlers are installed before the runtime starts, as in the server.
void InstallFaultHandlersOnce() {
  // Handlers belong to the process and several tests come through here, so an install happens only
  // when none is in place. A failed ASSERT returns from this helper only; the calling test goes on
  // with its next statement.
  if (!zvplFaultHandlersInstalled()) {
    ASSERT_TRUE(zvplInstallFaultHandlers(OnFault));
  }
}

// Like the builders below, sets the kind and the one field that carries the value. The other
// fields keep their defaults, which lets Same() compare whole values.
TzvplClrValue Int(int64_t a) {
  TzvplClrValue v;
  v.Kind = TzvplClrValue::TKind::Integer;
  v.Int = a;
  return v;
}
TzvplClrValue Dbl(double a) {
  TzvplClrValue v;
  v.Kind = TzvplClrValue::TKind::Double;
  v.Dbl = a;
  return v;
}
TzvplClrValue Bool(bool a) {
  TzvplClrValue v;
  v.Kind = TzvplClrValue::TKind::Boolean;
  v.Bool = a;
  return v;
}
TzvplClrValue Text(std::u16string a) {
  TzvplClrValue v;
  v.Kind = TzvplClrValue::TKind::Text;
  v.Text = std::move(a);
  return v;
}
TzvplClrValue Bytes(std::vector<uint8_t> a) {
  TzvplClrValue v;
  v.Kind = TzvplClrValue::TKind::Bytes;
  v.Bytes = std::move(a);
  return v;
}
TzvplClrValue Date(int64_t aTicks) {
  TzvplClrValue v;
  v.Kind = TzvplClrValue::TKind::DateTime;
  v.Int = aTicks;
  return v;
}

// Compares every payload field, not just the one the kind uses, so a result that carries leftovers
// in another field does not match. Doubles use ==: NaN would not match itself, and 0.0 matches
// -0.0.
bool Same(const TzvplClrValue& a, const TzvplClrValue& b) {
  return a.Kind == b.Kind && a.Int == b.Int && a.Dbl == b.Dbl && a.Bool == b.Bool && a.Text == b.Text &&
         a.Bytes == b.Bytes;
}

// For failure messages only. Each UTF-16 unit is narrowed to one char, so text outside ASCII shows
// up garbled, and bytes are given by their count.
std::string Show(const TzvplClrValue& a) {
  std::string text(a.Text.begin(), a.Text.end());
  return "kind " + std::to_string(static_cast<int>(a.Kind)) + " int " + std::to_string(a.Int) + " dbl " +
         std::to_string(a.Dbl) + " bool " + std::to_string(a.Bool) + " text '" + text + "' bytes " +
         std::to_string(a.Bytes.size());
}

// Narrows each unit to a char, which is enough for the ASCII fragments the tests look for. Several
// tests first set the error to an empty text, so that a message left by an earlier call cannot
// satisfy the check.
std::string LastError() {
  const std::u16string& e = zvplClrLastError();
  return std::string(e.begin(), e.end());
}

// The first suite: nothing has started the runtime in this process yet.
TEST(MonoHostStart, RuntimeStartsWithTheFirstDomainOnly) {
  InstallFaultHandlersOnce();
  ASSERT_TRUE(zvplMonoHostBuilt());
  std::shared_ptr<IzvClrHost> host = MakeHost();
  EXPECT_FALSE(host->RuntimeStarted());

  // A library that is missing or named by a relative path: no runtime, a reason, nothing started.
  for (const char* path : {"/nonexistent/libmonosgen-2.0.so.1", "libmonosgen-2.0.so.1"}) {
    // Each path gets its own host, so the refusals also show that a failed start leaves the other
    // host object unstarted.
    std::shared_ptr<IzvClrHost> bad = zvplCreateMonoClrHost(path, ZV_MONO_TEST_INTEROP);
    zvplClrSetLastError(u"");
    EXPECT_EQ(bad->ZvDomain(), nullptr) << path;
    EXPECT_FALSE(LastError().empty()) << path;
    EXPECT_EQ(bad->LoadAssembly(nullptr, cAssemblyFile, cFolder), nullptr);
    EXPECT_FALSE(bad->RuntimeStarted());
  }
  EXPECT_FALSE(host->RuntimeStarted());

  // Indexed by signal number, hence one slot more than SIGRTMAX, with slot 0 unused. Numbers that
  // sigaction() refuses keep a null entry, and the second loop skips them by the same test.
  std::vector<void*> before(SIGRTMAX + 1);
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) == 0) before[sig] = reinterpret_cast<void*>(current.sa_sigaction);
  }
  // This call starts the runtime. The handler snapshot must be taken before it and the comparison
  // made after it, or no difference would show.
  std::shared_ptr<IzvplClrDomain> domain = host->ZvDomain();
  ASSERT_NE(domain, nullptr) << LastError();
  EXPECT_EQ(domain->Name(), "ZVDefaultDomain");
  EXPECT_TRUE(host->RuntimeStarted());
  // The runtime now sits above our fault handler (it chains faults outside managed code to it), and the signals it
  // took for stopping threads (real-time ones here) are blocked neither here nor in a new thread.
  std::vector<int> taken;
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) == 0 && reinterpret_cast<void*>(current.sa_sigaction) != before[sig])
      taken.push_back(sig);
  }
  // SIGSEGV among the changed signals shows that the runtime put its own handler over ours, which
  // NullDeref and the death test depend on.
  EXPECT_NE(std::find(taken.begin(), taken.end(), SIGSEGV), taken.end());
  EXPECT_NE(std::find_if(taken.begin(), taken.end(), [](int s) { return s >= SIGRTMIN; }), taken.end());
  auto blocked = [&taken] {
    sigset_t mask;
    // With a null new set the call only reads the calling thread's mask, and SIG_BLOCK has no
    // effect.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    int count = 0;
    for (int sig : taken)
      count += sigismember(&mask, sig) == 1;
    return count;
  };
  EXPECT_EQ(blocked(), 0);
  // Starts at -1 so that a 0 afterwards can only come from the thread having run the count. A new
  // thread inherits the mask of its creator, so a signal blocked here would be blocked there as
  // well.
  int blockedThere = -1;
  std::thread([&] { blockedThere = blocked(); }).join();
  EXPECT_EQ(blockedThere, 0);
}

// One domain with the test assembly for the whole suite (the runtime is per process anyway).
class MonoHost : public testing::Test {
protected:
  // Each step needs the one before: the default domain, a domain for the assembly, the assembly,
  // its loader object, then the functions by index. Every ASSERT ends the setup at the first
  // failure, with the host's last error as the message where one is given.
  static void SetUpTestSuite() {
    InstallFaultHandlersOnce();
    sHost = MakeHost();
    ASSERT_NE(sHost->ZvDomain(), nullptr) << LastError();
    sDomain = sHost->CreateDomain("ZvMonoTestFunctions_Assembly", cFolder, cFolder);
    ASSERT_NE(sDomain, nullptr) << LastError();
    sAssembly = sHost->LoadAssembly(sDomain.get(), cAssemblyFile, cFolder);
    ASSERT_NE(sAssembly, nullptr) << LastError();
    std::shared_ptr<IzvplClrObject> object;
    ASSERT_EQ(
        sHost->CreateInterface(sAssembly.get(), u"Zorvane.UDFInterface.zvUDFLoader", zvplIID_IzvUDFLoader, object),
        zvplClrOk)
        << LastError();
    // CreateInterface hands back the base object type whatever interface was asked for, so the
    // caller casts to the contract it requested. A null here would mean that the object does not
    // carry the loader contract.
    sLoader = std::dynamic_pointer_cast<IzvplClrLoader>(object);
    ASSERT_NE(sLoader, nullptr);
    int32_t count = 0;
    ASSERT_EQ(sLoader->GetCount(count), zvplClrOk);
    for (int32_t i = 0; i < count; ++i) {
      std::shared_ptr<IzvplClrFunction> f;
      ASSERT_EQ(sLoader->GetFunction(i, f), zvplClrOk) << LastError();
      std::u16string name;
      ASSERT_EQ(f->FunctionName(name), zvplClrOk);
      sOrder.push_back(std::string(name.begin(), name.end()));
      sFunctions[sOrder.back()] = f;
    }
  }
  // Lets go in the reverse order of creation, functions first and host last, so nothing is dropped
  // while a handle made from it is still kept here.
  static void TearDownTestSuite() {
    sFunctions.clear();
    sOrder.clear();
    sLoader.reset();
    sAssembly.reset();
    sDomain.reset();
    sHost.reset();
  }

  // Calls a function by name and checks the status without ending the test, so the caller can go
  // on to look at the value. Tests of failures pass the status they expect and ignore the result.
  static TzvplClrValue Call(const std::string& aName, std::vector<TzvplClrValue> aArgs,
                            TzvplClrStatus aExpected = zvplClrOk) {
    TzvplClrValue result;
    // find() is used because operator[] would add an empty pointer for an unknown name. Such a
    // name fails the expectation and yields a default value, whose kind is Null.
    auto it = sFunctions.find(aName);
    EXPECT_NE(it, sFunctions.end()) << aName;
    if (it == sFunctions.end()) return result;
    EXPECT_EQ(it->second->GetValue(aArgs, result), aExpected) << aName << ": " << LastError();
    return result;
  }

  static inline std::shared_ptr<IzvClrHost> sHost;
  static inline std::shared_ptr<IzvplClrDomain> sDomain;
  static inline std::shared_ptr<IzvplClrAssembly> sAssembly;
  static inline std::shared_ptr<IzvplClrLoader> sLoader;
  static inline std::map<std::string, std::shared_ptr<IzvplClrFunction>> sFunctions;
  // The names in loader index order. The map sorts by name, so the order test needs this second
  // list.
  static inline std::vector<std::string> sOrder;
};

TEST_F(MonoHost, LoaderGivesTheFunctionsInOrderWithTheirContract) {
  EXPECT_EQ(sOrder, (std::vector<std::string>{"MyAdd", "ReverseText", "TypeOf", "Echo", "Change", "OtherKinds",
                                              "Throws", "NullDeref", "AddCollecting"}));
  EXPECT_EQ(sDomain->Name(), "ZvMonoTestFunctions_Assembly");
  EXPECT_EQ(sDomain->ApplicationBase(), cFolder);
  EXPECT_EQ(sAssembly->Path(), cFolder + "/" + cAssemblyFile);
  IzvplClrFunction& f = *sFunctions["MyAdd"];
  std::u16string text;
  // Starts at a value none of the getters is expected to give, so the first check cannot pass
  // unless the call wrote its answer.
  int32_t value = -1;
  ASSERT_EQ(f.ImplementationDetail(text), zvplClrOk);
  EXPECT_EQ(text, u"ZvMonoTest.MyAdd");
  ASSERT_EQ(f.Description(text), zvplClrOk);
  EXPECT_EQ(text, u"test function MyAdd");
  ASSERT_EQ(f.Example(text), zvplClrOk);
  EXPECT_EQ(text, u"MyAdd(...)");
  ASSERT_EQ(f.Syntax(text), zvplClrOk);
  EXPECT_EQ(text, u"MyAdd(x)");
  ASSERT_EQ(f.SourceText(text), zvplClrOk);
  EXPECT_EQ(text, u"");
  ASSERT_EQ(f.GetArgCount(value), zvplClrOk);
  EXPECT_EQ(value, 2);
  ASSERT_EQ(f.GetFunctionType(value), zvplClrOk);
  EXPECT_EQ(value, 3);
  ASSERT_EQ(f.GetReturnTypeType(value), zvplClrOk);
  EXPECT_EQ(value, 1);
  std::shared_ptr<IzvplClrFunction> none;
  // Only the sign is checked: failures are negative statuses, and this one comes from the managed
  // exception and not from the host's own set.
  EXPECT_LT(sLoader->GetFunction(99, none), 0); // the managed index error
  EXPECT_EQ(none, nullptr);
}

TEST_F(MonoHost, MyAddAnswersThroughTheHost) {
  TzvplClrValue r = Call("MyAdd", {Int(1), Int(2)});
  EXPECT_EQ(r.Kind, TzvplClrValue::TKind::Integer);
  EXPECT_EQ(r.Int, 3);
  EXPECT_EQ(Call("MyAdd", {Int(-40), Int(-2)}).Int, -42);
  // A Null argument is no error: the call succeeds and the sum itself is Null.
  EXPECT_EQ(Call("MyAdd", {TzvplClrValue(), Int(2)}).Kind, TzvplClrValue::TKind::Null);
  // The same class created by name as the function contract, as the SQL side does from ImplementationDetail.
  std::shared_ptr<IzvplClrObject> object;
  ASSERT_EQ(sHost->CreateInterface(sAssembly.get(), u"ZvMonoTest.MyAdd", zvplIID_IzvUdfFunction, object), zvplClrOk);
  auto f = std::dynamic_pointer_cast<IzvplClrFunction>(object);
  ASSERT_NE(f, nullptr);
  TzvplClrValue result;
  ASSERT_EQ(f->GetValue({Int(20), Int(22)}, result), zvplClrOk);
  EXPECT_EQ(result.Int, 42);
}

TEST_F(MonoHost, TextTravelsAsUtf16BothWays) {
  // Non-BMP characters stay whole surrogate pairs through managed string handling.
  EXPECT_EQ(Call("ReverseText", {Text(u"ab\U0001F600c\u00e9")}).Text, u"\u00e9c\U0001F600ba");
  EXPECT_EQ(Call("Change", {Text(u"abc\u00e9")}).Text, u"ABC\u00c9");
  // Exactly the code units come back, an embedded NUL and a lone surrogate included.
  std::u16string odd = u"x";
  // The unit is appended singly because building the string from a literal pointer would stop at
  // the NUL. The finished text has five units: 0078, 0000, D800, D800, DF48. The lone surrogate
  // stands right before a real pair that starts with the same unit, so a converter that pairs or
  // replaces surrogates carelessly changes the text.
  odd += char16_t(0);
  odd += char16_t(0xD800);
  odd += u"\U00010348";
  TzvplClrValue r = Call("Echo", {Text(odd)});
  EXPECT_EQ(r.Kind, TzvplClrValue::TKind::Text);
  EXPECT_EQ(r.Text, odd);
  EXPECT_EQ(Call("Echo", {Text(u"")}).Text, u"");
  std::u16string longText(100000, u'\u4e2d');
  EXPECT_EQ(Call("Echo", {Text(longText)}).Text, longText);
}

TEST_F(MonoHost, EveryKindTravelsBothWays) {
  // One day in ticks: 24 * 3600 seconds * 10,000,000 ticks. Change adds this much to a date.
  constexpr int64_t cDay = 864000000000LL;
  constexpr int64_t cMaxTicks = 3155378975999999999LL;
  struct TCase {
    TzvplClrValue In;
    std::u16string ManagedType; // what the function saw
    TzvplClrValue Changed;      // what Change answers
  };
  // Integers reach managed code as Int32 when they fit and as Int64 otherwise: 2147483647 arrives
  // as System.Int32 and wraps to -2147483648 when Change adds one, while 2147483648 arrives as
  // System.Int64 and becomes 2147483649. Change also doubles doubles, inverts booleans, uppercases
  // text, reverses bytes and moves dates by a day. Empty bytes must stay an empty array and not
  // turn into Null.
  const std::vector<TCase> cases = {
      {TzvplClrValue(), u"null", Text(u"was null")},
      {Int(41), u"System.Int32", Int(42)},
      {Int(INT32_MIN), u"System.Int32", Int(INT32_MIN + 1)},
      {Int(INT32_MAX), u"System.Int32", Int(INT32_MIN)}, // managed int arithmetic wraps
      {Int(int64_t(INT32_MAX) + 1), u"System.Int64", Int(int64_t(INT32_MAX) + 2)},
      {Int(-5000000000LL), u"System.Int64", Int(-4999999999LL)},
      {Dbl(1.25), u"System.Double", Dbl(2.5)},
      {Dbl(-0.0), u"System.Double", Dbl(-0.0)},
      {Bool(true), u"System.Boolean", Bool(false)},
      {Bool(false), u"System.Boolean", Bool(true)},
      {Text(u"a"), u"System.String", Text(u"A")},
      {Bytes({1, 2, 3, 255}), u"System.Byte[]", Bytes({255, 3, 2, 1})},
      {Bytes({}), u"System.Byte[]", Bytes({})},
      {Date(0), u"System.DateTime", Date(cDay)},
      {Date(637134336000000000LL), u"System.DateTime", Date(637134336000000000LL + cDay)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Show(c.In));
    EXPECT_EQ(Call("TypeOf", {c.In}).Text, c.ManagedType);
    // Echo checks both conversions without any managed change in between; TypeOf shows what the
    // function received and Change that the value was usable there.
    TzvplClrValue echoed = Call("Echo", {c.In});
    EXPECT_TRUE(Same(echoed, c.In)) << Show(echoed);
    TzvplClrValue changed = Call("Change", {c.In});
    EXPECT_TRUE(Same(changed, c.Changed)) << Show(changed);
  }
  // The last representable date goes and comes back; one tick more or a negative one is refused before the call.
  EXPECT_TRUE(Same(Call("Echo", {Date(cMaxTicks)}), Date(cMaxTicks)));
  // The status tells who refused: the invalid-argument one is the host's, while the overflow below
  // reaches managed code and comes back as a managed exception.
  Call("Echo", {Date(cMaxTicks + 1)}, zvplClrInvalidArg);
  Call("Echo", {Date(-1)}, zvplClrInvalidArg);
  // A managed date overflow is the function's exception.
  Call("Change", {Date(cMaxTicks)}, zvplClrManagedException);
}

// Types without a kind of their own are widened: a short gives -7 as Integer, and a uint of
// 4000000000 keeps its value although it exceeds Int32. The float 1.5 and the decimal 12.25 have
// exact binary forms, so comparing them with == works. Both DBNull and a plain null become Null.
TEST_F(MonoHost, OtherManagedResultsMapToTheNearestKind) {
  EXPECT_TRUE(Same(Call("OtherKinds", {Text(u"short")}), Int(-7)));
  EXPECT_TRUE(Same(Call("OtherKinds", {Text(u"byte")}), Int(200)));
  EXPECT_TRUE(Same(Call("OtherKinds", {Text(u"uint")}), Int(4000000000LL)));
  EXPECT_TRUE(Same(Call("OtherKinds", {Text(u"float")}), Dbl(1.5)));
  EXPECT_TRUE(Same(Call("OtherKinds", {Text(u"decimal")}), Dbl(12.25)));
  EXPECT_TRUE(Same(Call("OtherKinds", {Text(u"dbnull")}), TzvplClrValue()));
  EXPECT_TRUE(Same(Call("OtherKinds", {Text(u"none")}), TzvplClrValue()));
  // A result type with no matching kind fails the call, and the error names the managed type so
  // that the function's author can find it.
  Call("OtherKinds", {Text(u"object")}, zvplClrInvalidArg);
  EXPECT_NE(LastError().find("System.Object"), std::string::npos) << LastError();
}

TEST_F(MonoHost, ManagedExceptionGivesTheStatusAndMessageAndTheNextCallWorks) {
  // The number in the message changes each round, so a text kept from the round before would not
  // match. The good call after each failure shows that a pending exception does not leak into the
  // next invocation.
  for (int i = 0; i < 3; ++i) {
    zvplClrSetLastError(u"");
    Call("Throws", {Int(i)}, zvplClrManagedException);
    EXPECT_EQ(LastError(), "bad argument " + std::to_string(i));
    EXPECT_EQ(Call("MyAdd", {Int(1), Int(i)}).Int, 1 + i);
  }
  // A null dereference in managed code faults; the runtime (above our fault handler) turns it into its exception.
  ASSERT_TRUE(zvplFaultHandlersInstalled());
  zvplClrSetLastError(u"");
  Call("NullDeref", {Int(1)}, zvplClrManagedException);
  EXPECT_NE(LastError().find("Object reference not set"), std::string::npos) << LastError();
  EXPECT_EQ(Call("MyAdd", {Int(2), Int(2)}).Int, 4);
  // Wrong argument counts are the function's exceptions too.
  Call("MyAdd", {Int(1)}, zvplClrManagedException);
}

TEST_F(MonoHost, CreateInterfaceRefusesWhatIsNotTheContract) {
  struct TCase {
    std::u16string ClassName;
    TzvplClrIid Iid;
    TzvplClrStatus Status;
    std::string Message;
  };
  TzvplClrIid other = zvplIID_IzvUDFLoader;
  // Flipping one bit gives an id that matches neither contract. The host answers it with the same
  // status as a known interface the class lacks, and only the message tells the two apart.
  other[15] ^= 1;
  const std::vector<TCase> cases = {
      {u"ZvMonoTest.Missing", zvplIID_IzvUdfFunction, zvplClrFail, "no class"},
      {u"", zvplIID_IzvUdfFunction, zvplClrInvalidArg, "invalid class name"},
      {u"ZvMonoTest.NotAFunction", zvplIID_IzvUdfFunction, zvplClrNoInterface, "does not implement"},
      {u"ZvMonoTest.MyAdd", zvplIID_IzvUDFLoader, zvplClrNoInterface, "does not implement"},
      {u"ZvMonoTest.MyAdd", other, zvplClrNoInterface, "unknown interface"},
      {u"ZvMonoTest.FunctionBase", zvplIID_IzvUdfFunction, zvplClrFail, "cannot be created"},
      {u"Zorvane.UDFInterface.IzvUdfFunction", zvplIID_IzvUdfFunction, zvplClrFail, "no class"},
      {u"ZvMonoTest.CtorThrows", zvplIID_IzvUdfFunction, zvplClrManagedException, "constructor refused"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.ClassName.begin(), c.ClassName.end()));
    // Starts as a real object so that the null check below proves the host clears the out
    // parameter on failure, instead of leaving the caller with an old object.
    std::shared_ptr<IzvplClrObject> object = std::make_shared<IzvplClrObject>();
    EXPECT_EQ(sHost->CreateInterface(sAssembly.get(), c.ClassName, c.Iid, object), c.Status);
    EXPECT_EQ(object, nullptr);
    EXPECT_NE(LastError().find(c.Message), std::string::npos) << LastError();
  }
  std::shared_ptr<IzvplClrObject> object;
  EXPECT_LT(sHost->CreateInterface(nullptr, u"ZvMonoTest.MyAdd", zvplIID_IzvUdfFunction, object), 0);
}

// 8 threads call one function 10^4 times each while it forces collections (every 32nd call a full one): every
// answer is right, and every thread is attached on its first call and detached when it ends.
TEST_F(MonoHost, EightThreadsCallOneFunctionWhileItCollects) {
  // All threads use this one object without a lock, so GetValue must bear concurrent calls.
  IzvplClrFunction& f = *sFunctions["AddCollecting"];
  constexpr int cThreads = 8;
  constexpr int cCalls = 10000;
  // Threads only count, and the expectations come after the joins. That keeps a broken run from
  // printing up to 80,000 failures.
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < cThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < cCalls; ++i) {
        TzvplClrValue result;
        // Gives each thread its own range of answers, so a result mixed up with another thread's
        // is noticed. For t = 3 and i = 5 the sum is 25769803776 + 5 = 25769803781. Thread 0 stays
        // within Int32 and the others need Int64, so both integer widths are used at once.
        int64_t big = int64_t(t) << 33;
        if (f.GetValue({Int(i), Int(big)}, result) != zvplClrOk)
          ++failed;
        else if (result.Kind != TzvplClrValue::TKind::Integer || result.Int != i + big)
          ++wrong;
      }
    });
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  // Threads that came and went leave the runtime sound: more short-lived threads, then a call from this one.
  for (int round = 0; round < 20; ++round) {
    // Each thread is joined before the next one starts, which makes twenty separate attach and
    // detach cycles. Here a failed call and a wrong sum count alike.
    std::thread([&] {
      TzvplClrValue result;
      if (f.GetValue({Int(round), Int(1)}, result) != zvplClrOk || result.Int != round + 1) ++wrong;
    }).join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(Call("MyAdd", {Int(1), Int(2)}).Int, 3);
}

// A folder of its own for one test, removed with all its contents when the object goes out of
// scope, also when an ASSERT returns early.
class TempFolder {
public:
  TempFolder() {
    // A writable array, because mkdtemp() replaces the X characters in place with the unique part.
    char pattern[] = "/tmp/zvMonoHostXXXXXX";
    Path = mkdtemp(pattern);
  }
  ~TempFolder() { std::filesystem::remove_all(Path); }
  // Replaces a file of the same name. Binary mode and the string's own length keep NUL bytes
  // intact, and the temporary stream closes at the end of the statement, so the file is complete
  // when the method returns.
  void Write(const std::string& aName, const std::string& aBytes) const {
    std::ofstream(Path + "/" + aName, std::ios::binary) << aBytes;
  }
  std::string Path;
};

// Gives an empty string when the file cannot be opened, so callers that need the content must
// check its size.
std::string ReadFile(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(MonoHost, LoadAssemblyAnswersNullForFilesThatAreNoAssembly) {
  TempFolder folder;
  std::string good = ReadFile(cFolder + "/" + cAssemblyFile);
  // Makes sure the assembly was read and that the cuts at 64 and 512 bytes below are true prefixes
  // and not the whole file.
  ASSERT_GT(good.size(), 1000u);
  // A fixed seed gives the same noise on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string noise(4096, '\0');
  for (char& c : noise)
    c = static_cast<char>(random());
  folder.Write("empty.dll", "");
  // The three cuts end at different depths, so the image reader runs out of data at different
  // stages. The "MZ" file goes the other way: it has the right signature with noise behind it.
  folder.Write("head.dll", good.substr(0, 64));
  folder.Write("headers.dll", good.substr(0, 512));
  folder.Write("half.dll", good.substr(0, good.size() / 2));
  folder.Write("noise.dll", noise);
  folder.Write("mz.dll", "MZ" + noise);
  folder.Write("elf.dll", ReadFile("/bin/true")); // a native program, not an assembly
  std::filesystem::create_directory(folder.Path + "/folder.dll");
  std::shared_ptr<IzvplClrDomain> domain = sHost->CreateDomain("Bad_Assembly", folder.Path, folder.Path);
  ASSERT_NE(domain, nullptr);
  const std::string longName(100000, 'a');
  // Read as a C string this would name the existing noise.dll. The NUL is joined on as a char
  // because a literal would end there.
  const std::string withNul = std::string("noise.dll") + '\0' + "x";
  for (const std::string& name :
       {std::string("missing.dll"), std::string("empty.dll"), std::string("head.dll"), std::string("headers.dll"),
        std::string("half.dll"), std::string("noise.dll"), std::string("mz.dll"), std::string("elf.dll"),
        std::string("folder.dll"), std::string("../x.dll"), std::string(""), std::string(".."), longName, withNul}) {
    zvplClrSetLastError(u"");
    // The name is shortened in the message, since one of the cases is 100,000 characters long.
    EXPECT_EQ(sHost->LoadAssembly(domain.get(), name, folder.Path), nullptr) << name.substr(0, 40);
    EXPECT_FALSE(LastError().empty()) << name.substr(0, 40);
  }
  // The folder is checked as well as the name: a relative one and one far beyond any path limit
  // are refused with a null result.
  EXPECT_EQ(sHost->LoadAssembly(domain.get(), "noise.dll", "relative/folder"), nullptr);
  EXPECT_EQ(sHost->LoadAssembly(domain.get(), "x.dll", "/" + longName), nullptr);
  EXPECT_EQ(sHost->LoadAssembly(nullptr, cAssemblyFile, cFolder), nullptr);
  // The domain is still good for a real assembly, and the folder defaults to its base.
  folder.Write(cAssemblyFile, good);
  // The same domain that refused all the files above is used here on purpose. The empty folder
  // stands for the domain's application base, so the path must point into the temporary folder and
  // not to the original assembly.
  std::shared_ptr<IzvplClrAssembly> assembly = sHost->LoadAssembly(domain.get(), cAssemblyFile, "");
  ASSERT_NE(assembly, nullptr) << LastError();
  EXPECT_EQ(assembly->Path(), folder.Path + "/" + cAssemblyFile);
}

// A domain goes with the last object that holds it; new ones keep working.
TEST_F(MonoHost, DomainsComeAndGo) {
  for (int round = 0; round < 3; ++round) {
    // Declared outside the inner block so that it alone outlives the domain, assembly and object
    // handles. The next round's assignment of a new variable starts only after this one has
    // released its domain.
    std::shared_ptr<IzvplClrFunction> f;
    {
      std::shared_ptr<IzvplClrDomain> domain =
          sHost->CreateDomain("Round" + std::to_string(round) + "_Assembly", cFolder, cFolder);
      ASSERT_NE(domain, nullptr);
      std::shared_ptr<IzvplClrAssembly> assembly = sHost->LoadAssembly(domain.get(), cAssemblyFile, cFolder);
      ASSERT_NE(assembly, nullptr) << LastError();
      std::shared_ptr<IzvplClrObject> object;
      ASSERT_EQ(sHost->CreateInterface(assembly.get(), u"ZvMonoTest.MyAdd", zvplIID_IzvUdfFunction, object), zvplClrOk);
      f = std::dynamic_pointer_cast<IzvplClrFunction>(object);
    }
    // The function holds its assembly and domain after the caller let go of them.
    TzvplClrValue result;
    ASSERT_EQ(f->GetValue({Int(round), Int(10)}, result), zvplClrOk) << LastError();
    EXPECT_EQ(result.Int, round + 10);
  }
  // The suite's own domain has to keep working after the three others have gone.
  EXPECT_EQ(Call("MyAdd", {Int(1), Int(2)}).Int, 3);
}

// A fault outside managed code still reaches our handler once the runtime runs above it (signal chaining).
TEST(MonoHostDeathTest, NativeFaultReachesTheFaultHandlerAfterTheRuntimeStarted) {
  // The threadsafe style runs the test binary anew for the child instead of only forking, so the
  // child installs the handlers and starts the runtime in a fresh process, in that order.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Passing needs both an abnormal end and the handler's text on stderr. If the runtime does not
  // start, _exit(3) ends the child without that text and the test fails. The volatile qualifiers
  // keep the compiler from dropping the store through the null pointer.
  EXPECT_DEATH(
      {
        InstallFaultHandlersOnce();
        std::shared_ptr<IzvClrHost> host = MakeHost();
        if (!host->ZvDomain()) _exit(3);
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
      },
      "zv fault handler reached");
}

TEST(MonoHostNone, BuildsWithoutMonoAnswerNoHost) {
  // The no-host is what a build without the runtime installs: every load fails with a reason.
  std::shared_ptr<IzvClrHost> none = zvplCreateNoClrHost();
  // Unlike the Mono host, this one has no default domain to give, so callers must be ready for
  // null and take the reason from the last error.
  EXPECT_EQ(none->ZvDomain(), nullptr);
  EXPECT_FALSE(LastError().empty());
  EXPECT_FALSE(none->RuntimeStarted());
}

} // namespace

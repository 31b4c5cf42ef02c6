/*
 * Runs managed classes behind two contract interfaces inside an embedded Mono runtime, or hands
 * out the no-CLR host when built without Mono. The first request for a domain loads the runtime
 * library, binds its entry points and starts it on a parked thread; later requests share that one
 * process-wide state. Domains yield assemblies, assemblies yield loaders or functions, and loaders
 * yield functions, each holding a shared reference to what it came from. Calls convert arguments
 * to managed objects and results back within a TDomainScope, which attaches the thread and selects
 * the domain. Failures travel as a null pointer or status, with the text in the last error.
 */
#include "zvplMonoClrHost.h"

#include <climits>
#include <unistd.h>

#include <filesystem>
#include <string>

// Answers from the build setting alone: true does not mean that the runtime library is present on
// the machine or that it will start.
bool zvplMonoHostBuilt() {
#if ZV_WITH_MONO
  return true;
#else
  return false;
#endif
}

// The path is fixed at build time through ZV_MONO_LIBRARY; without that macro the answer is empty,
// and the caller has to supply a path.
std::string zvplMonoDefaultLibraryPath() {
#if defined(ZV_MONO_LIBRARY)
  return ZV_MONO_LIBRARY;
#else
  return {};
#endif
}

// Looks beside the running executable, not in the current directory, so the result does not depend
// on where the process was started. The file is not checked here; StartRuntime does that before it
// uses the path.
std::string zvplMonoDefaultInteropPath() {
  std::error_code ec;
  // The error_code overload keeps an unreadable link from throwing; the caller then gets an empty
  // path.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (exe.parent_path() / "Zorvane.UDFInterface.dll").string();
}

#if !ZV_WITH_MONO

// Keeps the same factory signature in a build without Mono, so callers need no conditional code.
// Both paths are ignored.
std::shared_ptr<IzvClrHost> zvplCreateMonoClrHost(const std::string&, const std::string&) {
  return zvplCreateNoClrHost();
}

#else

#include "zvplLibrary.h"

#include <mono/jit/jit.h>
#include <mono/metadata/appdomain.h>
#include <mono/metadata/assembly.h>
#include <mono/metadata/class.h>
#include <mono/metadata/image.h>
#include <mono/metadata/mono-config.h>
#include <mono/metadata/mono-gc.h>
#include <mono/metadata/object.h>
#include <mono/metadata/threads.h>

#include <sys/stat.h>
#include <sys/syscall.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// The entry points of the runtime library, looked up by name; the headers give their types only.
#define ZV_MONO_ENTRIES(X)                                                                                             \
  X(mono_set_signal_chaining)                                                                                          \
  X(mono_config_parse)                                                                                                 \
  X(mono_jit_init_version)                                                                                             \
  X(mono_get_root_domain)                                                                                              \
  X(mono_domain_create_appdomain)                                                                                      \
  X(mono_domain_set_config)                                                                                            \
  X(mono_domain_get)                                                                                                   \
  X(mono_domain_set)                                                                                                   \
  X(mono_domain_try_unload)                                                                                            \
  X(mono_domain_assembly_open)                                                                                         \
  X(mono_assembly_get_image)                                                                                           \
  X(mono_thread_attach)                                                                                                \
  X(mono_thread_detach)                                                                                                \
  X(mono_class_from_name)                                                                                              \
  X(mono_class_get_flags)                                                                                              \
  X(mono_class_is_assignable_from)                                                                                     \
  X(mono_class_get_method_from_name)                                                                                   \
  X(mono_class_get_type)                                                                                               \
  X(mono_class_is_valuetype)                                                                                           \
  X(mono_class_get_rank)                                                                                               \
  X(mono_class_get_element_class)                                                                                      \
  X(mono_class_get_name)                                                                                               \
  X(mono_class_get_namespace)                                                                                          \
  X(mono_type_get_type)                                                                                                \
  X(mono_object_new)                                                                                                   \
  X(mono_object_get_class)                                                                                             \
  X(mono_object_unbox)                                                                                                 \
  X(mono_object_get_virtual_method)                                                                                    \
  X(mono_method_get_unmanaged_thunk)                                                                                   \
  X(mono_runtime_invoke)                                                                                               \
  X(mono_value_box)                                                                                                    \
  X(mono_string_new_utf16)                                                                                             \
  X(mono_string_chars)                                                                                                 \
  X(mono_string_length)                                                                                                \
  X(mono_array_new)                                                                                                    \
  X(mono_array_length)                                                                                                 \
  X(mono_array_addr_with_size)                                                                                         \
  X(mono_gc_wbarrier_set_arrayref)                                                                                     \
  X(mono_gchandle_new)                                                                                                 \
  X(mono_gchandle_get_target)                                                                                          \
  X(mono_gchandle_free)                                                                                                \
  X(mono_get_corlib)                                                                                                   \
  X(mono_get_object_class)                                                                                             \
  X(mono_get_byte_class)                                                                                               \
  X(mono_get_boolean_class)                                                                                            \
  X(mono_get_int32_class)                                                                                              \
  X(mono_get_int64_class)                                                                                              \
  X(mono_get_double_class)                                                                                             \
  X(mono_get_string_class)                                                                                             \
  X(mono_get_exception_class)

// The thread state transitions of the runtime's cooperative suspension, which its headers do not declare: a thread
// in the safe state runs no managed code and touches no managed object, and the collector need not stop it.
using TzvMonoEnterSafe = void* (*)(void** aStackData);
using TzvMonoExitSafe = void (*)(void* aCookie, void** aStackData);
// Pairs each name with a hand-written type, because decltype has no declaration to work from here.
// The type must match the library's real signature: the lookup casts the symbol without any check.
#define ZV_MONO_TRANSITIONS(X)                                                                                         \
  X(mono_threads_enter_gc_safe_region_unbalanced, TzvMonoEnterSafe)                                                    \
  X(mono_threads_exit_gc_safe_region_unbalanced, TzvMonoExitSafe)

// One function pointer per entry, null until StartRuntime has bound it. The table is filled under
// the runtime lock before a start succeeds and is only read afterwards, so calls through it take
// no lock.
struct TMonoApi {
// For example, mono_domain_get becomes "decltype(&::mono_domain_get) mono_domain_get = nullptr;".
// The operand of decltype is not evaluated, so the header's type is used without linking against
// the library.
#define ZV_MONO_FIELD(name) decltype(&::name) name = nullptr;
  // The same list declares the fields here and binds them in StartRuntime, so a name added to
  // ZV_MONO_ENTRIES gets both.
  ZV_MONO_ENTRIES(ZV_MONO_FIELD)
#undef ZV_MONO_FIELD
#define ZV_MONO_TRANSITION_FIELD(name, type) type name = nullptr;
  ZV_MONO_TRANSITIONS(ZV_MONO_TRANSITION_FIELD)
#undef ZV_MONO_TRANSITION_FIELD
};

// Bits of the type attributes that mono_class_get_flags returns. CreateInterface refuses a class
// with either bit, since neither an interface nor an abstract class can be instantiated.
constexpr uint32_t cTypeAttributeInterface = 0x20;
constexpr uint32_t cTypeAttributeAbstract = 0x80;
// Counted in ticks of 100 nanoseconds from 0001-01-01, the unit of DateTime.Ticks; ToManaged
// accepts 0 up to and including this value.
constexpr int64_t cMaxDateTimeTicks = 3155378975999999999LL; // 9999-12-31 23:59:59.9999999

std::u16string Utf16(const std::string& aText) {
  // Messages of our own are ASCII; anything else is carried byte by byte.
  return std::u16string(aText.begin(), aText.end());
}

// Encodes UTF-16 as UTF-8, joining surrogate pairs first. A surrogate without its partner is not
// rejected but written as three bytes: a lone 0xD83D gives ED A0 BD.
std::string Utf8(const std::u16string& aText) {
  std::string out;
  for (size_t i = 0; i < aText.size(); ++i) {
    uint32_t c = aText[i];
    // The check on i + 1 comes before both reads of the next unit, so a high surrogate at the end
    // of the text is handled as a lone one.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < aText.size() && aText[i + 1] >= 0xDC00 && aText[i + 1] < 0xE000) {
      // Example: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which the last
      // branch writes as F0 9F 98 80. The extra ++i skips the low half, which would otherwise be
      // encoded again.
      c = 0x10000 + ((c - 0xD800) << 10) + (aText[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Example: 0xE9 gives C3 (0xC0 | 3) and A9 (0x80 | 0x29).
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // Example: 0x20AC gives E2 82 AC.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Stores the message and hands the status back, so that a failing path can be written as one
// return statement and does not lose its reason.
TzvplClrStatus Fail(TzvplClrStatus aStatus, const std::string& aMessage) {
  zvplClrSetLastError(Utf16(aMessage));
  return aStatus;
}

// The one runtime of the process. Never freed: code of the runtime runs until the process ends.
struct TRuntime {
  // Serialises the start. Once a start has succeeded, the fields below are read without it,
  // because they no longer change.
  std::mutex Lock;
  bool Started = false;
  // Marks a failure that a later call cannot cure, such as a missing entry point. A library that
  // does not load or an unusable interop path leaves it false, so the next call tries again.
  bool Failed = false;
  // Reason for the last failed start; the host's Start copies it to the last error.
  std::string Error;
  TzvplLibrary Library;
  TMonoApi Api;
  // The domain the runtime starts with. Threads attach to it, and cleanup of handles and of other
  // domains runs in it.
  MonoDomain* Root = nullptr;
  // Canonical path of the contract assembly, which CreateDomain loads into each new domain.
  std::string InteropPath;
  // The contract's interfaces and their operations, in slot order.
  MonoClass* LoaderInterface = nullptr;
  // CreateInterface tests a class against this or the loader interface before it creates an
  // object.
  MonoClass* FunctionInterface = nullptr;
  // Interface methods, not implementations: TMonoInstance resolves them for the class of its
  // object. The index is the slot number used by Call, CallInt and CallText.
  MonoMethod* LoaderMethods[2] = {};
  MonoMethod* FunctionMethods[10] = {};
  // The corlib classes and members are looked up once by BindContract; the marshalling compares
  // class pointers with them instead of comparing names.
  MonoClass* DateTimeClass = nullptr;
  MonoMethod* DateTimeFromTicks = nullptr;
  MonoMethod* DateTimeTicks = nullptr;
  MonoClass* DecimalClass = nullptr;
  MonoMethod* DecimalToDouble = nullptr;
  MonoClass* DBNullClass = nullptr;
  // The getter as declared on System.Exception; ExceptionText resolves it for the actual exception
  // so that an override is honoured.
  MonoMethod* ExceptionMessage = nullptr;
};

// The function-local static makes the first use thread-safe. Since the object is not deleted,
// destructors that run late in the process can still reach it.
TRuntime& Runtime() {
  static TRuntime* sRuntime = new TRuntime();
  return *sRuntime;
}

// Set when the process ends: from then on nothing is released into the runtime (its threads may be gone).
std::atomic<bool> gExiting{false};
// Lock-free copy of Started for RuntimeStarted, which therefore does not block while another
// thread is in the middle of a start.
std::atomic<bool> gStarted{false};

// The pointers are null before a successful start, so callers must hold something that only a
// started runtime can give, such as a domain or an instance.
const TMonoApi& Api() {
  return Runtime().Api;
}

// The calling thread's tie to the runtime: attached on its first call into managed code, detached when it ends.
// Outside a TDomainScope an attached thread is in the runtime's safe state, so that a collection never waits for a
// thread that runs server code or sleeps between calls (with preemptive suspension the transitions cost nothing).
struct TThreadAttachment {
  // Null until the thread's first TDomainScope; from then on the thread stays attached between
  // calls.
  MonoThread* Thread = nullptr;
  // Token of the last entry into the safe state. The matching exit needs it, so it is kept from
  // the end of one outermost scope to the start of the next.
  void* SafeCookie = nullptr;
  // Number of open scopes on this thread. The safe state is left only when going from 0 to 1 and
  // entered again only when going from 1 to 0.
  int Depth = 0;
  ~TThreadAttachment() {
    // The main thread stays attached: its thread-local objects end while the process exits.
    if (!Thread || Depth != 0 || gExiting.load() || syscall(SYS_gettid) == getpid()) return;
    // An attached thread at depth 0 is in the safe state, so it leaves that state with the stored
    // cookie before it makes the detach call.
    void* stackData = nullptr;
    Api().mono_threads_exit_gc_safe_region_unbalanced(SafeCookie, &stackData);
    Api().mono_thread_detach(Thread);
  }
};
thread_local TThreadAttachment tAttachment;

// Runs managed code in aDomain on the calling thread, attached and out of the safe state; the thread's previous
// domain and state come back after.
class TDomainScope {
public:
  // Scopes may nest, also across domains. Example: when CreateDomain fails late, its own scope is
  // at depth 1 and the domain's destructor opens a second one at depth 2; closing that returns to
  // depth 1 with the thread still out of the safe state.
  explicit TDomainScope(MonoDomain* aDomain) {
    const TMonoApi& api = Api();
    // A newly attached thread has no cookie yet and is not in the safe state, so only a thread
    // attached earlier has to leave it.
    if (!tAttachment.Thread) {
      tAttachment.Thread = api.mono_thread_attach(Runtime().Root);
    } else if (tAttachment.Depth == 0) {
      void* stackData = nullptr;
      api.mono_threads_exit_gc_safe_region_unbalanced(tAttachment.SafeCookie, &stackData);
    }
    ++tAttachment.Depth;
    // Read after the attach, because a thread unknown to the runtime has no current domain.
    fPrevious = api.mono_domain_get();
    // Calls that stay in the same domain skip the switch, and the destructor then skips the switch
    // back.
    if (fPrevious != aDomain) {
      api.mono_domain_set(aDomain, false);
      fSwitched = true;
    }
  }
  // The domain is restored first and the safe state entered last, because mono_domain_set is
  // itself a runtime call that belongs outside the safe state.
  ~TDomainScope() {
    if (fSwitched && fPrevious) Api().mono_domain_set(fPrevious, false);
    if (--tAttachment.Depth == 0) {
      void* stackData = nullptr;
      tAttachment.SafeCookie = Api().mono_threads_enter_gc_safe_region_unbalanced(&stackData);
    }
  }
  TDomainScope(const TDomainScope&) = delete;
  TDomainScope& operator=(const TDomainScope&) = delete;

private:
  MonoDomain* fPrevious = nullptr;
  bool fSwitched = false;
};

// Copies the text, so the result stays valid after the scope closes. A null reference gives empty
// text. The length comes from the runtime, so embedded NULs are kept. Must be called inside a
// TDomainScope.
std::u16string StringText(MonoString* aString) {
  if (!aString) return {};
  const mono_unichar2* chars = Api().mono_string_chars(aString);
  return std::u16string(reinterpret_cast<const char16_t*>(chars),
                        static_cast<size_t>(Api().mono_string_length(aString)));
}

// The message of a managed exception (its type name when the message cannot be read).
std::u16string ExceptionText(MonoObject* aException) {
  const TMonoApi& api = Api();
  MonoClass* klass = api.mono_object_get_class(aException);
  // Built before the getter runs, so the fallback is ready whatever the getter does.
  std::string typeName = std::string(api.mono_class_get_namespace(klass)) + "." + api.mono_class_get_name(klass);
  MonoMethod* getter = api.mono_object_get_virtual_method(aException, Runtime().ExceptionMessage);
  MonoObject* nested = nullptr;
  // An override of Message is managed code and may throw too. Its exception is caught in nested
  // and only leads to the type name, so reporting one error cannot raise another.
  MonoObject* message = getter ? api.mono_runtime_invoke(getter, aException, nullptr, &nested) : nullptr;
  if (nested || !message) return Utf16(typeName);
  std::u16string text = StringText(reinterpret_cast<MonoString*>(message));
  // An empty message would tell the caller nothing, so the type name is used for that as well.
  return text.empty() ? Utf16(typeName) : text;
}

// Calls aMethod on aSelf (an object, or the storage of a value) in the current domain; a managed exception gives
// zvplClrManagedException with its message kept.
TzvplClrStatus Invoke(MonoMethod* aMethod, void* aSelf, void** aParams, MonoObject*& aResult) {
  // Passing the address of this variable makes the runtime hand a managed exception back as an
  // object; without it the exception would not be caught here. The caller must already be in the
  // right domain.
  MonoObject* exception = nullptr;
  aResult = Api().mono_runtime_invoke(aMethod, aSelf, aParams, &exception);
  if (exception) {
    // Cleared so that no caller can take a leftover result for a valid one when the call threw.
    aResult = nullptr;
    zvplClrSetLastError(ExceptionText(exception));
    return zvplClrManagedException;
  }
  return zvplClrOk;
}

// A value into managed code (in the current domain). nullptr for NULL; false for a value the runtime refuses.
TzvplClrStatus ToManaged(MonoDomain* aDomain, const TzvplClrValue& aValue, MonoObject*& aObject) {
  // Needs an open scope on aDomain. The object returned is not protected by a handle: the caller
  // keeps it on its stack or stores it in a managed array before it makes further allocations.
  const TMonoApi& api = Api();
  aObject = nullptr;
  switch (aValue.Kind) {
  case TzvplClrValue::TKind::Null:
    return zvplClrOk;
  case TzvplClrValue::TKind::Integer:
    // The narrower type is chosen when the value fits: 5 is boxed as Int32, 3000000000 as Int64.
    // The managed side sees the difference, because unboxing an object demands the exact type.
    if (aValue.Int >= INT32_MIN && aValue.Int <= INT32_MAX) {
      int32_t v = static_cast<int32_t>(aValue.Int);
      aObject = api.mono_value_box(aDomain, api.mono_get_int32_class(), &v);
    } else {
      int64_t v = aValue.Int;
      aObject = api.mono_value_box(aDomain, api.mono_get_int64_class(), &v);
    }
    return zvplClrOk;
  case TzvplClrValue::TKind::Double: {
    double v = aValue.Dbl;
    aObject = api.mono_value_box(aDomain, api.mono_get_double_class(), &v);
    return zvplClrOk;
  }
  case TzvplClrValue::TKind::Boolean: {
    mono_bool v = aValue.Bool ? 1 : 0;
    // The box copies as many bytes as the managed Boolean has, so the source must be the one-byte
    // MonoBoolean and not the wider mono_bool.
    MonoBoolean b = static_cast<MonoBoolean>(v);
    aObject = api.mono_value_box(aDomain, api.mono_get_boolean_class(), &b);
    return zvplClrOk;
  }
  case TzvplClrValue::TKind::Text:
    // The runtime takes the length as int32_t; without this check the cast below could turn a
    // larger size into a negative or shortened length.
    if (aValue.Text.size() > static_cast<size_t>(INT32_MAX)) return Fail(zvplClrInvalidArg, "text too long");
    // The length is passed explicitly, so a NUL inside the text does not end it.
    aObject = reinterpret_cast<MonoObject*>(api.mono_string_new_utf16(
        aDomain, reinterpret_cast<const mono_unichar2*>(aValue.Text.data()), static_cast<int32_t>(aValue.Text.size())));
    return zvplClrOk;
  case TzvplClrValue::TKind::Bytes: {
    // Empty bytes become an array of length 0, which managed code can tell from the null reference
    // given for NULL.
    MonoArray* array = api.mono_array_new(aDomain, api.mono_get_byte_class(), aValue.Bytes.size());
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!aValue.Bytes.empty())
      std::memcpy(api.mono_array_addr_with_size(array, 1, 0), aValue.Bytes.data(), aValue.Bytes.size());
    aObject = reinterpret_cast<MonoObject*>(array);
    return zvplClrOk;
  }
  case TzvplClrValue::TKind::DateTime: {
    // Checked before the constructor runs, so a bad date is reported as an invalid argument and
    // not as a managed exception. Ticks 0 and cMaxDateTimeTicks itself both pass.
    if (aValue.Int < 0 || aValue.Int > cMaxDateTimeTicks) return Fail(zvplClrInvalidArg, "date out of range");
    // The value's own constructor from ticks fills its storage, which is then boxed.
    alignas(16) unsigned char storage[32] = {};
    int64_t ticks = aValue.Int;
    // A parameter of a value type is passed as the address of its value; a reference parameter
    // would be the object pointer itself.
    void* params[1] = {&ticks};
    MonoObject* ignored = nullptr;
    TzvplClrStatus status = Invoke(Runtime().DateTimeFromTicks, storage, params, ignored);
    if (status != zvplClrOk) return status;
    aObject = api.mono_value_box(aDomain, Runtime().DateTimeClass, storage);
    return zvplClrOk;
  }
  }
  // Reached only for a kind without a case above, since each case returns.
  return Fail(zvplClrInvalidArg, "unknown value kind");
}

// A result out of managed code.
TzvplClrStatus FromManaged(MonoObject* aObject, TzvplClrValue& aValue) {
  // Must run in the scope of the call that gave the object. Reference types are settled first,
  // because only a value type may be unboxed; the value types follow, by class or by element type.
  const TMonoApi& api = Api();
  TRuntime& rt = Runtime();
  // Reset first, so a null reference, a DBNull and a failed conversion leave a default value and
  // not the previous content.
  aValue = TzvplClrValue();
  if (!aObject) return zvplClrOk;
  MonoClass* klass = api.mono_object_get_class(aObject);
  // String is sealed, so comparing the class pointer is enough and no subclass has to be
  // considered.
  if (klass == api.mono_get_string_class()) {
    aValue.Kind = TzvplClrValue::TKind::Text;
    aValue.Text = StringText(reinterpret_cast<MonoString*>(aObject));
    return zvplClrOk;
  }
  // Only a one-dimensional byte[] passes. A byte[,] fails the rank test and an sbyte[] the element
  // test, and both end as unsupported types below.
  if (api.mono_class_get_rank(klass) == 1 && api.mono_class_get_element_class(klass) == api.mono_get_byte_class()) {
    MonoArray* array = reinterpret_cast<MonoArray*>(aObject);
    size_t n = api.mono_array_length(array);
    aValue.Kind = TzvplClrValue::TKind::Bytes;
    aValue.Bytes.resize(n);
    if (n) std::memcpy(aValue.Bytes.data(), api.mono_array_addr_with_size(array, 1, 0), n);
    return zvplClrOk;
  }
  // DBNull is a class, so this must come before the value-type test, which would refuse it.
  if (klass == rt.DBNullClass) return zvplClrOk;
  if (!api.mono_class_is_valuetype(klass))
    return Fail(zvplClrInvalidArg, std::string("unsupported result type ") + api.mono_class_get_namespace(klass) + "." +
                                       api.mono_class_get_name(klass));
  // Points into the boxed object itself, so it is read here and not kept.
  void* data = api.mono_object_unbox(aObject);
  if (klass == rt.DateTimeClass || klass == rt.DecimalClass) {
    MonoObject* result = nullptr;
    TzvplClrStatus status = klass == rt.DateTimeClass ? Invoke(rt.DateTimeTicks, data, nullptr, result)
                                                      : Invoke(rt.DecimalToDouble, nullptr, &data, result);
    if (status != zvplClrOk) return status;
    if (klass == rt.DateTimeClass) {
      aValue.Kind = TzvplClrValue::TKind::DateTime;
      aValue.Int = *static_cast<int64_t*>(api.mono_object_unbox(result));
    } else {
      aValue.Kind = TzvplClrValue::TKind::Double;
      aValue.Dbl = *static_cast<double*>(api.mono_object_unbox(result));
    }
    return zvplClrOk;
  }
  auto integer = [&](int64_t aInt) {
    aValue.Kind = TzvplClrValue::TKind::Integer;
    aValue.Int = aInt;
    return zvplClrOk;
  };
  // Picks the width and signedness for reading the storage; a wrong case would read too many bytes
  // or misread the sign. Value types without a case, such as Guid, end in the failure below.
  switch (api.mono_type_get_type(api.mono_class_get_type(klass))) {
  case MONO_TYPE_BOOLEAN:
    aValue.Kind = TzvplClrValue::TKind::Boolean;
    aValue.Bool = *static_cast<MonoBoolean*>(data) != 0;
    return zvplClrOk;
  // A char becomes a text of one UTF-16 unit, since the value type has no character kind in use
  // here.
  case MONO_TYPE_CHAR:
    aValue.Kind = TzvplClrValue::TKind::Text;
    aValue.Text = std::u16string(1, *static_cast<char16_t*>(data));
    return zvplClrOk;
  case MONO_TYPE_I1:
    return integer(*static_cast<int8_t*>(data));
  case MONO_TYPE_U1:
    return integer(*static_cast<uint8_t*>(data));
  case MONO_TYPE_I2:
    return integer(*static_cast<int16_t*>(data));
  case MONO_TYPE_U2:
    return integer(*static_cast<uint16_t*>(data));
  case MONO_TYPE_I4:
    return integer(*static_cast<int32_t*>(data));
  case MONO_TYPE_U4:
    return integer(*static_cast<uint32_t*>(data));
  case MONO_TYPE_I8:
    return integer(*static_cast<int64_t*>(data));
  case MONO_TYPE_U8: {
    uint64_t v = *static_cast<uint64_t*>(data);
    // 9223372036854775807 stays an integer. One more does not fit int64_t and becomes a double, as
    // do larger values, at the cost of their low digits.
    if (v <= static_cast<uint64_t>(INT64_MAX)) return integer(static_cast<int64_t>(v));
    aValue.Kind = TzvplClrValue::TKind::Double;
    aValue.Dbl = static_cast<double>(v);
    return zvplClrOk;
  }
  case MONO_TYPE_R4:
    aValue.Kind = TzvplClrValue::TKind::Double;
    // Widening keeps the float's exact value, so 0.1f arrives as about 0.100000001490116 and not
    // as 0.1.
    aValue.Dbl = *static_cast<float*>(data);
    return zvplClrOk;
  case MONO_TYPE_R8:
    aValue.Kind = TzvplClrValue::TKind::Double;
    aValue.Dbl = *static_cast<double*>(data);
    return zvplClrOk;
  default:
    break;
  }
  return Fail(zvplClrInvalidArg, std::string("unsupported result type ") + api.mono_class_get_namespace(klass) + "." +
                                     api.mono_class_get_name(klass));
}

// Owner of a domain made by CreateDomain, or a mere reference to the root domain. It can hand out
// shared references to itself because LoadAssembly receives a plain pointer but must keep the
// domain alive.
class TMonoDomain final : public IzvplClrDomain, public std::enable_shared_from_this<TMonoDomain> {
public:
  TMonoDomain(MonoDomain* aDomain, std::string aName, std::string aBase, bool aRoot)
      : fDomain(aDomain), fName(std::move(aName)), fBase(std::move(aBase)), fRoot(aRoot) {}
  ~TMonoDomain() override {
    // The root domain lives as long as the runtime, so dropping a wrapper of it must not unload
    // it.
    if (fRoot || gExiting.load()) return;
    // The unload runs from the root domain, so the thread is not standing in the domain it takes
    // down.
    TDomainScope scope(Runtime().Root);
    MonoObject* exception = nullptr;
    // A destructor has no way to report failure, so a managed exception is taken into the local
    // and dropped.
    Api().mono_domain_try_unload(fDomain, &exception);
  }
  std::string Name() const override { return fName; }
  std::string ApplicationBase() const override { return fBase; }
  // Borrowed: usable only while this object lives, which assemblies ensure through their shared
  // reference.
  MonoDomain* Domain() const { return fDomain; }

private:
  MonoDomain* fDomain;
  std::string fName;
  std::string fBase;
  bool fRoot;
};

// Middle link of the ownership chain from instance to assembly to domain. The assembly is not
// closed separately; a created domain is unloaded once the last assembly, instance or caller lets
// go of it.
class TMonoAssembly final : public IzvplClrAssembly, public std::enable_shared_from_this<TMonoAssembly> {
public:
  TMonoAssembly(std::shared_ptr<TMonoDomain> aDomain, MonoAssembly* aAssembly, std::string aPath)
      : fDomain(std::move(aDomain)), fAssembly(aAssembly), fPath(std::move(aPath)) {}
  std::string Path() const override { return fPath; }
  MonoDomain* Domain() const { return fDomain->Domain(); }
  // Fetched on demand and owned by the runtime; callers must not free it.
  MonoImage* Image() const { return Api().mono_assembly_get_image(fAssembly); }

private:
  std::shared_ptr<TMonoDomain> fDomain;
  MonoAssembly* fAssembly;
  std::string fPath;
};

// A managed object held for the host's callers: a strong handle (the collector may move it, never free it), its
// assembly (and so its domain) and the implementations of the contract's operations for its class.
template <size_t N> class TMonoInstance {
public:
  // Must run inside a TDomainScope, since it calls the runtime for the handle and the methods. The
  // argument false asks for a handle that does not pin the object.
  TMonoInstance(std::shared_ptr<TMonoAssembly> aAssembly, MonoObject* aObject, MonoMethod* const (&aOperations)[N])
      : fAssembly(std::move(aAssembly)), fHandle(Api().mono_gchandle_new(aObject, false)) {
    // Resolves each interface method to the implementation in the object's class once, so later
    // calls need no lookup. A method that cannot be resolved stays null and makes only its own
    // operation fail, in Call.
    for (size_t i = 0; i < N; ++i)
      fMethods[i] = Api().mono_object_get_virtual_method(aObject, aOperations[i]);
  }
  // The handle is freed in the body, before the member fAssembly is released. That order matters:
  // releasing the last reference may unload the domain the object lives in.
  ~TMonoInstance() {
    if (gExiting.load()) return;
    TDomainScope scope(Runtime().Root);
    Api().mono_gchandle_free(fHandle);
  }
  TMonoInstance(const TMonoInstance&) = delete;
  TMonoInstance& operator=(const TMonoInstance&) = delete;

protected:
  // Calls operation aIndex in the object's domain.
  TzvplClrStatus Call(size_t aIndex, void** aParams, MonoObject*& aResult) {
    // The caller must have opened a scope on the object's domain. The target is read from the
    // handle for each call, because a collection between two calls may have moved the object.
    if (!fMethods[aIndex]) return Fail(zvplClrNoInterface, "the class lacks an operation of the contract");
    return Invoke(fMethods[aIndex], Api().mono_gchandle_get_target(fHandle), aParams, aResult);
  }
  // For operations without parameters that return an int. The runtime delivers the int boxed,
  // hence the unbox; aValue is left as it was on failure.
  TzvplClrStatus CallInt(size_t aIndex, int32_t& aValue) {
    TDomainScope scope(fAssembly->Domain());
    MonoObject* result = nullptr;
    TzvplClrStatus status = Call(aIndex, nullptr, result);
    if (status == zvplClrOk) aValue = *static_cast<int32_t*>(Api().mono_object_unbox(result));
    return status;
  }
  // The text is copied while the scope is still open. A null string from the class counts as
  // success with empty text.
  TzvplClrStatus CallText(size_t aIndex, std::u16string& aValue) {
    TDomainScope scope(fAssembly->Domain());
    MonoObject* result = nullptr;
    TzvplClrStatus status = Call(aIndex, nullptr, result);
    if (status == zvplClrOk) aValue = StringText(reinterpret_cast<MonoString*>(result));
    return status;
  }

  // Keeps the assembly and its domain loaded for as long as the object can be called.
  std::shared_ptr<TMonoAssembly> fAssembly;
  uint32_t fHandle;
  MonoMethod* fMethods[N] = {};
};

// Private inheritance keeps the slot-based calls out of reach of users, who see only the
// interface.
class TMonoFunction final : public IzvplClrFunction, private TMonoInstance<10> {
public:
  // Made inside a TDomainScope. GetValue is called through a direct entry made once for the implementation (the
  // runtime's general invoke costs about a microsecond a call).
  TMonoFunction(std::shared_ptr<TMonoAssembly> aAssembly, MonoObject* aObject, MonoMethod* const (&aOperations)[10])
      : TMonoInstance<10>(std::move(aAssembly), aObject, aOperations) {
    // A missing GetValue leaves the entry null; GetValue then falls back to Call, which reports
    // the missing operation as a status.
    if (fMethods[9])
      fGetValueEntry = reinterpret_cast<TGetValueEntry>(Api().mono_method_get_unmanaged_thunk(fMethods[9]));
  }
  // The numbers here and in the lines below are positions in cFunction of BindContract. Both must
  // change together, or a call would reach a different operation.
  TzvplClrStatus GetReturnTypeType(int32_t& aValue) override { return CallInt(0, aValue); }
  TzvplClrStatus Description(std::u16string& aValue) override { return CallText(1, aValue); }
  TzvplClrStatus Example(std::u16string& aValue) override { return CallText(2, aValue); }
  TzvplClrStatus SourceText(std::u16string& aValue) override { return CallText(3, aValue); }
  TzvplClrStatus ImplementationDetail(std::u16string& aValue) override { return CallText(4, aValue); }
  TzvplClrStatus FunctionName(std::u16string& aValue) override { return CallText(5, aValue); }
  TzvplClrStatus Syntax(std::u16string& aValue) override { return CallText(6, aValue); }
  TzvplClrStatus GetFunctionType(int32_t& aValue) override { return CallInt(7, aValue); }
  TzvplClrStatus GetArgCount(int32_t& aValue) override { return CallInt(8, aValue); }
  // Builds an object[] from the arguments, calls the implementation with a null context, and
  // converts the result while the scope is open. aResult is not touched unless the managed call
  // itself succeeded.
  TzvplClrStatus GetValue(const std::vector<TzvplClrValue>& aArgs, TzvplClrValue& aResult) override {
    const TMonoApi& api = Api();
    MonoDomain* domain = fAssembly->Domain();
    TDomainScope scope(domain);
    // The arguments live on this stack and in the array only: the collector scans attached threads' stacks.
    MonoArray* args = api.mono_array_new(domain, api.mono_get_object_class(), aArgs.size());
    for (size_t i = 0; i < aArgs.size(); ++i) {
      MonoObject* value = nullptr;
      // The first argument that cannot be converted ends the call before any code of the function
      // runs; the partly filled array is left to the collector.
      TzvplClrStatus status = ToManaged(domain, aArgs[i], value);
      if (status != zvplClrOk) return status;
      // A reference written into the array through a bare pointer would escape the collector's
      // bookkeeping, so the store goes through the write barrier. A NULL argument stores a null
      // element.
      api.mono_gc_wbarrier_set_arrayref(args, api.mono_array_addr_with_size(args, sizeof(void*), i), value);
    }
    MonoObject* result = nullptr;
    if (fGetValueEntry) {
      MonoException* exception = nullptr;
      // The handle is resolved only after the arguments are built, because those allocations may
      // trigger a collection that moves the object.
      result = fGetValueEntry(api.mono_gchandle_get_target(fHandle), args, nullptr, &exception);
      // The direct entry bypasses Invoke, so its exception must be checked here, before the result
      // is looked at, and is mapped to the same status and message.
      if (exception) {
        zvplClrSetLastError(ExceptionText(reinterpret_cast<MonoObject*>(exception)));
        return zvplClrManagedException;
      }
    } else {
      // Both parameters are references, so the array pointer itself is passed; the null is the
      // context.
      void* params[2] = {args, nullptr};
      TzvplClrStatus status = Call(9, params, result);
      if (status != zvplClrOk) return status;
    }
    return FromManaged(result, aResult);
  }

private:
  // object GetValue(object[] args, object context) of the instance, called from native code.
  using TGetValueEntry = MonoObject* (*)(MonoObject* aSelf, MonoArray* aArgs, MonoObject* aContext,
                                         MonoException** aException);
  // Null means that GetValue takes the slower path through Call.
  TGetValueEntry fGetValueEntry = nullptr;
};

// Wraps a managed loader, which counts its functions and hands them out by index.
class TMonoLoader final : public IzvplClrLoader, private TMonoInstance<2> {
public:
  using TMonoInstance<2>::TMonoInstance;
  TzvplClrStatus GetCount(int32_t& aValue) override { return CallInt(0, aValue); }
  TzvplClrStatus GetFunction(int32_t aIndex, std::shared_ptr<IzvplClrFunction>& aFunction) override {
    // Cleared first, so a failed call does not leave an older function in the caller's pointer.
    aFunction.reset();
    TDomainScope scope(fAssembly->Domain());
    // The index is a value parameter, so its address is passed. Its range is not checked here: an
    // exception thrown by the managed class for a bad index comes back as zvplClrManagedException.
    void* params[1] = {&aIndex};
    MonoObject* result = nullptr;
    TzvplClrStatus status = Call(1, params, result);
    if (status != zvplClrOk) return status;
    // A null reference is a legal managed result but cannot be wrapped, since the wrapper resolves
    // methods on the object.
    if (!result) return Fail(zvplClrFail, "the loader gave no function for index " + std::to_string(aIndex));
    // The function takes its own reference to the assembly, so it stays usable after the loader is
    // released. It is made while the scope is open, as its constructor requires.
    aFunction = std::make_shared<TMonoFunction>(fAssembly, result, Runtime().FunctionMethods);
    return zvplClrOk;
  }
};

// Looks up the contract and the corlib members the marshalling needs; false with the reason in aError.
bool BindContract(TRuntime& aRt, MonoAssembly* aInterop, std::string& aError) {
  // Called on the starter thread after the root domain exists. aError must be empty on entry,
  // because the answer is derived from it. When several lookups fail, the last one found gives the
  // message.
  const TMonoApi& api = aRt.Api;
  MonoImage* image = api.mono_assembly_get_image(aInterop);
  aRt.LoaderInterface = api.mono_class_from_name(image, "Zorvane.UDFInterface", "IzvUDFLoader");
  aRt.FunctionInterface = api.mono_class_from_name(image, "Zorvane.UDFInterface", "IzvUdfFunction");
  // Checked at once, since the method lookups below need both classes.
  if (!aRt.LoaderInterface || !aRt.FunctionInterface) {
    aError = "the interop assembly lacks the contract's interfaces";
    return false;
  }
  // The order of these names defines the slot numbers, and the argument counts take part in the
  // lookup, so a method of the right name with another number of parameters is not found.
  static const char* const cLoader[2] = {"GetCount", "GetFunction"};
  static const int cLoaderArgs[2] = {0, 1};
  static const char* const cFunction[10] = {"GetReturnTypeType",    "Description",  "Example", "SourceText",
                                            "ImplementationDetail", "FunctionName", "Syntax",  "GetFunctionType",
                                            "GetArgCount",          "GetValue"};
  for (int i = 0; i < 2; ++i)
    aRt.LoaderMethods[i] = api.mono_class_get_method_from_name(aRt.LoaderInterface, cLoader[i], cLoaderArgs[i]);
  // GetValue in slot 9 takes the argument array and a context; the other nine take nothing.
  for (int i = 0; i < 10; ++i)
    aRt.FunctionMethods[i] = api.mono_class_get_method_from_name(aRt.FunctionInterface, cFunction[i], i == 9 ? 2 : 0);
  MonoImage* corlib = api.mono_get_corlib();
  aRt.DateTimeClass = api.mono_class_from_name(corlib, "System", "DateTime");
  aRt.DecimalClass = api.mono_class_from_name(corlib, "System", "Decimal");
  aRt.DBNullClass = api.mono_class_from_name(corlib, "System", "DBNull");
  // A missing class leaves its methods null. The check below then reports it, so the lookup is
  // only guarded here, not failed.
  if (aRt.DateTimeClass) {
    aRt.DateTimeFromTicks = api.mono_class_get_method_from_name(aRt.DateTimeClass, ".ctor", 1);
    aRt.DateTimeTicks = api.mono_class_get_method_from_name(aRt.DateTimeClass, "get_Ticks", 0);
  }
  if (aRt.DecimalClass) aRt.DecimalToDouble = api.mono_class_get_method_from_name(aRt.DecimalClass, "ToDouble", 1);
  // Zero parameters select the property getter, whose compiled name has the prefix get_.
  aRt.ExceptionMessage = api.mono_class_get_method_from_name(api.mono_get_exception_class(), "get_Message", 0);
  for (MonoMethod* m : aRt.LoaderMethods)
    if (!m) aError = "the interop assembly's loader interface is not the contract";
  for (MonoMethod* m : aRt.FunctionMethods)
    if (!m) aError = "the interop assembly's function interface is not the contract";
  if (!aRt.DateTimeFromTicks || !aRt.DateTimeTicks || !aRt.DecimalToDouble || !aRt.DBNullClass || !aRt.ExceptionMessage)
    aError = "the runtime's class library lacks a member the host needs";
  return aError.empty();
}

// Loads the library and starts the runtime (once per process). Called under the runtime lock.
bool StartRuntime(TRuntime& aRt, const std::string& aLibraryPath, const std::string& aInteropPath) {
  if (aRt.Started) return true;
  if (aRt.Failed) return false;
  std::string error;
  std::string interopCanonical;
  // A handle kept from an earlier attempt is reused: if that attempt stopped at the interop path,
  // the library is not loaded a second time.
  if (!aRt.Library.Handle && !zvplLoadLibrary(aLibraryPath, aRt.Library, error)) {
    aRt.Error = error; // the library may be installed later: the next call tries again
    return false;
  }
  // Checked before the runtime starts, because a wrong path can still be put right and tried
  // again, while the start itself happens once.
  error = zvplCheckLibraryPath(aInteropPath, interopCanonical);
  if (!error.empty()) {
    aRt.Error = "interop assembly: " + error;
    return false;
  }
// #name supplies the symbol to look up, and the cast gives it the header's type. A missing symbol
// is final: the loaded library is kept, so another attempt would search the same one.
#define ZV_MONO_BIND(name)                                                                                             \
  aRt.Api.name = reinterpret_cast<decltype(&::name)>(zvplLibrarySymbol(aRt.Library, #name));                           \
  if (!aRt.Api.name) {                                                                                                 \
    aRt.Error = "the runtime library lacks " #name;                                                                    \
    aRt.Failed = true;                                                                                                 \
    return false;                                                                                                      \
  }
  // Binding completes before the starter thread is created, so that thread and later callers see a
  // full table.
  ZV_MONO_ENTRIES(ZV_MONO_BIND)
#undef ZV_MONO_BIND
#define ZV_MONO_BIND_TRANSITION(name, type)                                                                            \
  aRt.Api.name = reinterpret_cast<type>(zvplLibrarySymbol(aRt.Library, #name));                                        \
  if (!aRt.Api.name) {                                                                                                 \
    aRt.Error = "the runtime library lacks " #name;                                                                    \
    aRt.Failed = true;                                                                                                 \
    return false;                                                                                                      \
  }
  ZV_MONO_TRANSITIONS(ZV_MONO_BIND_TRANSITION)
#undef ZV_MONO_BIND_TRANSITION

  // The runtime is started on a thread that never ends: the thread that starts it stays its main thread.
  std::mutex startLock;
  // These locals are captured by reference, which is valid because this function does not return
  // before the starter has set done and finished with them.
  std::condition_variable startDone;
  bool done = false;
  std::thread starter([&] {
    const TMonoApi& api = aRt.Api;
    // On a crash the runtime would attach gdb (found on the search path) to print native stacks; the server's own
    // fault report does that work. Read once by the runtime's start; a value the operator set stays.
    ::setenv("MONO_DEBUG", "no-gdb-backtrace", 0);
    // Set before the runtime starts, so that it keeps the signal handlers already installed and
    // passes on signals that are not its own.
    api.mono_set_signal_chaining(true);
    // Null asks for the runtime's default configuration.
    api.mono_config_parse(nullptr);
    MonoDomain* root = api.mono_jit_init_version("ZVDefaultDomain", "v4.0.30319");
    std::string startError;
    if (!root) {
      startError = "the runtime did not start";
    } else {
      MonoAssembly* interop = api.mono_domain_assembly_open(root, interopCanonical.c_str());
      if (!interop)
        startError = "cannot load the interop assembly " + interopCanonical;
      else
        BindContract(aRt, interop, startError);
    }
    {
      // Root, Error and done are published under one lock, so the waiting thread sees a complete
      // outcome. Notifying while still holding it keeps the waiter from returning and destroying
      // startDone during the notify.
      std::lock_guard<std::mutex> lock(startLock);
      aRt.Root = root;
      aRt.Error = startError;
      done = true;
      startDone.notify_all();
    }
    // Parked for the life of the process. The runtime's start leaves the thread in the safe state, so the collector
    // never waits for it.
    // Never freed: the thread waits on them while the process ends.
    auto* parkLock = new std::mutex();
    auto* park = new std::condition_variable();
    std::unique_lock<std::mutex> lock(*parkLock);
    // The predicate is constantly false, so a spurious wakeup goes straight back to waiting and
    // the thread does not leave this line.
    park->wait(lock, [] { return false; });
  });
  // Required because the thread does not finish: destroying a joinable std::thread would terminate
  // the process, and a join would block forever.
  starter.detach();
  std::unique_lock<std::mutex> lock(startLock);
  // The predicate also covers a starter that finished before this wait began.
  startDone.wait(lock, [&] { return done; });
  // The runtime started, usable or not: it cannot be started twice.
  aRt.InteropPath = interopCanonical;
  aRt.Started = aRt.Root != nullptr;
  gStarted.store(aRt.Started);
  aRt.Failed = !aRt.Error.empty();
  // Exit handlers run in reverse order together with static destructors, so static objects
  // completed before this registration are destroyed after the flag is set, and wrappers they hold
  // skip their runtime calls.
  std::atexit([] { gExiting.store(true); });
  return !aRt.Failed;
}

// Follows symbolic links, so a link to a regular file passes; a folder, a device or a missing path
// does not.
bool RegularFile(const std::string& aPath) {
  struct stat st {};
  return ::stat(aPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Holds only the two paths; the runtime itself is shared by the process. Once it runs, another
// host instance uses it as it is, and its own paths have no effect.
class TzvMonoClrHost final : public IzvClrHost {
public:
  TzvMonoClrHost(std::string aLibraryPath, std::string aInteropPath)
      : fLibraryPath(std::move(aLibraryPath)), fInteropPath(std::move(aInteropPath)) {}

  std::shared_ptr<IzvplClrDomain> ZvDomain() override {
    if (!Start()) return nullptr;
    // Each call gives a new wrapper of the same domain. Its application base is empty, so
    // LoadAssembly on it needs an explicit folder.
    return std::make_shared<TMonoDomain>(Runtime().Root, "ZVDefaultDomain", std::string(), true);
  }

  std::shared_ptr<IzvplClrDomain> CreateDomain(const std::string& aName, const std::string& aApplicationBase,
                                               const std::string&) override {
    // Names and folders reach the runtime as C strings, where a NUL would silently cut them: "a",
    // NUL, "b" would create a domain called "a".
    if (aName.empty() || aName.find('\0') != std::string::npos || aApplicationBase.find('\0') != std::string::npos) {
      zvplClrSetLastError(u"invalid domain name or folder");
      return nullptr;
    }
    if (!Start()) return nullptr;
    TRuntime& rt = Runtime();
    const TMonoApi& api = rt.Api;
    TDomainScope scope(rt.Root);
    // A copy, because the runtime call takes pointers to writable characters.
    std::string name = aName;
    std::string config = aName + ".config";
    MonoDomain* domain = api.mono_domain_create_appdomain(name.data(), config.data());
    if (!domain) {
      zvplClrSetLastError(u"cannot create the domain " + Utf16(aName));
      return nullptr;
    }
    if (!aApplicationBase.empty()) api.mono_domain_set_config(domain, aApplicationBase.c_str(), config.c_str());
    // Wrapped before the interop assembly is loaded, so that the failure return below unloads the
    // new domain through the destructor.
    auto result = std::make_shared<TMonoDomain>(domain, aName, aApplicationBase, false);
    // The contract comes from our interop assembly, loaded before any assembly that references it.
    if (!api.mono_domain_assembly_open(domain, rt.InteropPath.c_str())) {
      zvplClrSetLastError(u"cannot load the interop assembly into the domain " + Utf16(aName));
      return nullptr;
    }
    return result;
  }

  std::shared_ptr<IzvplClrAssembly> LoadAssembly(IzvplClrDomain* aDomain, const std::string& aFileName,
                                                 const std::string& aFolder) override {
    // Gives null both for a null pointer and for a domain made by some other host implementation.
    auto* domain = dynamic_cast<TMonoDomain*>(aDomain);
    if (!domain) {
      zvplClrSetLastError(u"no domain");
      return nullptr;
    }
    // Accepts a bare file name only. A slash or ".." could lead out of the chosen folder, and a
    // NUL would cut the path when it is passed on as a C string.
    if (aFileName.empty() || aFileName == "." || aFileName == ".." || aFileName.find('/') != std::string::npos ||
        aFileName.find('\0') != std::string::npos || aFolder.find('\0') != std::string::npos) {
      zvplClrSetLastError(u"invalid assembly file name");
      return nullptr;
    }
    std::string folder = aFolder.empty() ? domain->ApplicationBase() : aFolder;
    // A relative folder would be resolved against the current directory of the process, so it is
    // refused. This also catches an empty folder on a domain without an application base.
    if (folder.empty() || folder[0] != '/') {
      zvplClrSetLastError(u"the assembly folder is not an absolute path");
      return nullptr;
    }
    // "/opt/udf" and "/opt/udf/" with "A.dll" both give "/opt/udf/A.dll".
    std::string path = folder + (folder.back() == '/' ? "" : "/") + aFileName;
    // Tested first so that a missing file gets its own message, apart from a file the runtime
    // cannot load.
    if (!RegularFile(path)) {
      zvplClrSetLastError(u"no assembly file " + Utf16(path));
      return nullptr;
    }
    TDomainScope scope(domain->Domain());
    MonoAssembly* assembly = Api().mono_domain_assembly_open(domain->Domain(), path.c_str());
    if (!assembly) {
      zvplClrSetLastError(u"cannot load the assembly " + Utf16(path));
      return nullptr;
    }
    // The assembly keeps its domain alive.
    return std::make_shared<TMonoAssembly>(domain->shared_from_this(), assembly, path);
  }

  TzvplClrStatus CreateInterface(IzvplClrAssembly* aAssembly, const std::u16string& aClassName, const TzvplClrIid& aIid,
                                 std::shared_ptr<IzvplClrObject>& aInterface) override {
    // Every failure below therefore leaves the caller with a null interface.
    aInterface.reset();
    auto* assembly = dynamic_cast<TMonoAssembly*>(aAssembly);
    if (!assembly) return Fail(zvplClrInvalidArg, "no assembly");
    // The id selects the contract interface to test and the wrapper to build; only these two ids
    // are known.
    bool loader = aIid == zvplIID_IzvUDFLoader;
    if (!loader && aIid != zvplIID_IzvUdfFunction) return Fail(zvplClrNoInterface, "unknown interface");
    std::string fullName = Utf8(aClassName);
    // Splits at the last dot: "Acme.Udf.Loader" gives namespace "Acme.Udf" and name "Loader";
    // "Loader" alone has an empty namespace. A trailing dot leaves an empty name, which is
    // refused.
    size_t dot = fullName.rfind('.');
    std::string nameSpace = dot == std::string::npos ? std::string() : fullName.substr(0, dot);
    std::string name = dot == std::string::npos ? fullName : fullName.substr(dot + 1);
    if (name.empty() || fullName.find('\0') != std::string::npos) return Fail(zvplClrInvalidArg, "invalid class name");
    TRuntime& rt = Runtime();
    const TMonoApi& api = rt.Api;
    MonoDomain* domain = assembly->Domain();
    TDomainScope scope(domain);
    MonoClass* klass = api.mono_class_from_name(assembly->Image(), nameSpace.c_str(), name.c_str());
    if (!klass) return Fail(zvplClrFail, "no class " + fullName + " in " + assembly->Path());
    if (api.mono_class_get_flags(klass) & (cTypeAttributeInterface | cTypeAttributeAbstract))
      return Fail(zvplClrFail, "the class " + fullName + " cannot be created");
    MonoClass* contract = loader ? rt.LoaderInterface : rt.FunctionInterface;
    // Tested before the object is created, so no constructor runs for a class that does not fulfil
    // the contract.
    if (!api.mono_class_is_assignable_from(contract, klass))
      return Fail(zvplClrNoInterface, "the class " + fullName + " does not implement the contract");
    MonoMethod* constructor = api.mono_class_get_method_from_name(klass, ".ctor", 0);
    if (!constructor) return Fail(zvplClrFail, "the class " + fullName + " has no constructor without arguments");
    // Only allocates; the constructor is run separately by the Invoke below. Until a wrapper takes
    // a handle, the object is held by this stack alone.
    MonoObject* object = api.mono_object_new(domain, klass);
    if (!object) return Fail(zvplClrFail, "cannot create " + fullName);
    MonoObject* ignored = nullptr;
    TzvplClrStatus status = Invoke(constructor, object, nullptr, ignored);
    if (status != zvplClrOk) return status;
    // Shared ownership is taken from the plain pointer, so the new object keeps the assembly
    // loaded even if the caller drops it.
    std::shared_ptr<TMonoAssembly> owner = assembly->shared_from_this();
    if (loader)
      aInterface = std::make_shared<TMonoLoader>(owner, object, rt.LoaderMethods);
    else
      aInterface = std::make_shared<TMonoFunction>(owner, object, rt.FunctionMethods);
    return zvplClrOk;
  }

  bool RuntimeStarted() const override { return gStarted.load(); }

private:
  // The lock is held for the whole start, so threads that arrive together wait for one outcome.
  // The error text is copied while the lock is held, because another attempt may replace it.
  bool Start() {
    TRuntime& rt = Runtime();
    std::lock_guard<std::mutex> lock(rt.Lock);
    if (StartRuntime(rt, fLibraryPath, fInteropPath)) return true;
    zvplClrSetLastError(Utf16(rt.Error));
    return false;
  }

  std::string fLibraryPath;
  std::string fInteropPath;
};

} // namespace

// Cheap: only stores the paths. The library is loaded by the first ZvDomain or CreateDomain call,
// so a bad path shows up there and not here.
std::shared_ptr<IzvClrHost> zvplCreateMonoClrHost(const std::string& aLibraryPath,
                                                  const std::string& aInteropAssemblyPath) {
  return std::make_shared<TzvMonoClrHost>(aLibraryPath, aInteropAssemblyPath);
}

#endif

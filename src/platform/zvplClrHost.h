// The host of managed (.NET) code: starts a runtime on first use, makes application domains, loads assemblies from
// files and creates instances of their classes, and calls the two managed contracts through which an assembly serves
// SQL functions (a loader and one class per function).
//
// Every call that reaches managed code answers a status: 0 on success, a negative value on failure (the codes
// below; a managed exception gives zvplClrManagedException). The message of the last failure on the calling thread
// (a managed exception's message, or the host's own reason) is kept for the error text: zvplClrLastError.
//
// Objects are shared: an assembly stays loaded as long as anything holds it (the loader and every function made from
// it hold it too). One function object may be called from many threads at once without a lock of the host's;
// whether the managed code is safe for that is the assembly's duty.
//
// The process has one host. Until one is installed, the no-host answers: no runtime, no domain, no assembly.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using TzvplClrStatus = int32_t;
inline constexpr TzvplClrStatus zvplClrOk = 0;
inline constexpr TzvplClrStatus zvplClrFail = static_cast<int32_t>(0x80004005u);        // unspecified failure
inline constexpr TzvplClrStatus zvplClrNoInterface = static_cast<int32_t>(0x80004002u); // class lacks the interface
inline constexpr TzvplClrStatus zvplClrInvalidArg = static_cast<int32_t>(0x80070057u);  // bad argument
inline constexpr TzvplClrStatus zvplClrManagedException = static_cast<int32_t>(0x80131500u); // managed exception

// An interface identifier, in its textual byte order ({01BE2275-F8E8-...}: 0x01, 0xBE, ...).
using TzvplClrIid = std::array<uint8_t, 16>;
// The two managed contracts an assembly implements.
inline constexpr TzvplClrIid zvplIID_IzvUDFLoader{0x11, 0x45, 0xA9, 0x10, 0x04, 0xE7, 0x46, 0xEF,
                                                  0x9D, 0xF7, 0x1E, 0xED, 0x22, 0xC3, 0xFA, 0x6A};
inline constexpr TzvplClrIid zvplIID_IzvUdfFunction{0x01, 0xBE, 0x22, 0x75, 0xF8, 0xE8, 0x46, 0xD2,
                                                    0x8E, 0x02, 0xB4, 0xBB, 0x16, 0x23, 0x60, 0xFF};

// A value crossing into managed code and back.
struct TzvplClrValue {
  enum class TKind : uint8_t {
    Null = 0,
    Integer = 1,  // Int (managed int or long; a result that fits 32 bits may come back as either)
    Double = 2,   // Dbl
    Boolean = 3,  // Bool
    Text = 4,     // Text, UTF-16 (managed string)
    Bytes = 5,    // Bytes (managed byte[])
    DateTime = 6, // Int: ticks of 100 ns since 0001-01-01 00:00 (managed DateTime)
  };
  TKind Kind = TKind::Null;
  int64_t Int = 0;
  double Dbl = 0;
  bool Bool = false;
  std::u16string Text;
  std::vector<uint8_t> Bytes;
};

// Any object the host hands out.
class IzvplClrObject {
public:
  virtual ~IzvplClrObject() = default;
};

// An application domain (the runtime's isolation unit) with its base folder.
class IzvplClrDomain : public IzvplClrObject {
public:
  virtual std::string Name() const = 0;
  virtual std::string ApplicationBase() const = 0;
};

// A loaded assembly.
class IzvplClrAssembly : public IzvplClrObject {
public:
  // The file it was loaded from.
  virtual std::string Path() const = 0;
};

// The contract of a function class (IzvUdfFunction's operations 1 to 10, in that order).
class IzvplClrFunction : public IzvplClrObject {
public:
  virtual TzvplClrStatus GetReturnTypeType(int32_t& aValue) = 0;
  virtual TzvplClrStatus Description(std::u16string& aValue) = 0;
  virtual TzvplClrStatus Example(std::u16string& aValue) = 0;
  virtual TzvplClrStatus SourceText(std::u16string& aValue) = 0;
  virtual TzvplClrStatus ImplementationDetail(std::u16string& aValue) = 0;
  virtual TzvplClrStatus FunctionName(std::u16string& aValue) = 0;
  virtual TzvplClrStatus Syntax(std::u16string& aValue) = 0;
  virtual TzvplClrStatus GetFunctionType(int32_t& aValue) = 0;
  virtual TzvplClrStatus GetArgCount(int32_t& aValue) = 0;
  // The managed second argument is always null here.
  virtual TzvplClrStatus GetValue(const std::vector<TzvplClrValue>& aArgs, TzvplClrValue& aResult) = 0;
};

// The contract of an assembly's loader class (IzvUDFLoader's operations 1 and 2).
class IzvplClrLoader : public IzvplClrObject {
public:
  virtual TzvplClrStatus GetCount(int32_t& aValue) = 0;
  // aIndex 0-based; the function object comes back made and holding its assembly.
  virtual TzvplClrStatus GetFunction(int32_t aIndex, std::shared_ptr<IzvplClrFunction>& aFunction) = 0;
};

class IzvClrHost {
public:
  virtual ~IzvClrHost() = default;
  // Starts the runtime on first use and answers the default domain "ZVDefaultDomain"; nullptr when the runtime
  // cannot be loaded or started.
  virtual std::shared_ptr<IzvplClrDomain> ZvDomain() = 0;
  // A new domain with that name; aApplicationBase and aPrivateBinPath are the folders assemblies are looked for in;
  // its configuration file is aName + ".config". nullptr on failure.
  virtual std::shared_ptr<IzvplClrDomain> CreateDomain(const std::string& aName, const std::string& aApplicationBase,
                                                       const std::string& aPrivateBinPath) = 0;
  // Loads the assembly of file aFileName (without folder) from aFolder into aDomain. nullptr when aDomain is nullptr
  // or the file cannot be loaded (the reason in zvplClrLastError).
  virtual std::shared_ptr<IzvplClrAssembly> LoadAssembly(IzvplClrDomain* aDomain, const std::string& aFileName,
                                                         const std::string& aFolder) = 0;
  // Creates an instance of class aClassName (full name) of aAssembly and answers it as the contract aIid
  // (zvplIID_IzvUDFLoader: an IzvplClrLoader; zvplIID_IzvUdfFunction: an IzvplClrFunction). zvplClrNoInterface when
  // the instance lacks the contract, a negative status when the class is missing or its constructor fails.
  virtual TzvplClrStatus CreateInterface(IzvplClrAssembly* aAssembly, const std::u16string& aClassName,
                                         const TzvplClrIid& aIid, std::shared_ptr<IzvplClrObject>& aInterface) = 0;
  // True once the runtime was started (by the first ZvDomain that succeeded).
  virtual bool RuntimeStarted() const = 0;
};

// The process's host (never nullptr: the no-host until another is installed).
IzvClrHost& zvplClrHost();
// Installs aHost as the process's host (nullptr: back to the no-host); answers the one it replaces. For start-up and
// tests; not while calls run.
std::shared_ptr<IzvClrHost> zvplSetClrHost(std::shared_ptr<IzvClrHost> aHost);
// The host that answers nothing: ZvDomain nullptr, every load nullptr, every creation zvplClrFail.
std::shared_ptr<IzvClrHost> zvplCreateNoClrHost();

// The last failure's message on this thread (empty when none was kept), and the setter hosts use.
const std::u16string& zvplClrLastError();
void zvplClrSetLastError(std::u16string aMessage);

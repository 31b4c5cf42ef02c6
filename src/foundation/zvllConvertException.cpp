// Exception conversion at the boundary.
#include "zvllConvertException.h"

#include <cstdlib>
#include <cxxabi.h>
#include <new>
#include <typeinfo>

#include "zvllComponent.h"
#include "zvllException.h"
#include "zvllExceptionData.h"
#include "zvllTypes.h"
#include "platform/zvplThrowHook.h"

namespace {

constexpr TzvLogPriority kLpInfo = TzvLogPriority::lpInfo;
constexpr TzvLogPriority kLpWarn = TzvLogPriority::lpWarn;
constexpr TzvLogPriority kLpError = TzvLogPriority::lpError;
constexpr TzvLogPriority kLpFatal = TzvLogPriority::lpFatal;

TzvString Demangle(const char* aMangled) {
  return zvUtf8ToString(zvplDemangle(aMangled));
}

// What step 2 decides about the caught exception.
struct TzvConversion {
  // Stays 0 until a handler has decided; after a failure ConvertException takes a remaining 0 as
  // undecided and puts 15521 in its place.
  TzvResult code = 0;
  TzvString text;
  TzvString message; // the exception's message, for the log entry
};

// The custom-info lines of an IzvException, each in the brackets of aVersion.
void AppendOwnInfos(IzvException& aException, int32_t aVersion, TzvString& aText) {
  const TzvExceptionCustomInfos* infos;
  if (auto* base = dynamic_cast<EzvBaseException*>(&aException))
    infos = base->CustomInfosIfAny();
  else
    infos = &aException.CustomInfos();
  if (infos == nullptr) return;
  for (int i = 0; i < infos->Count(); ++i) {
    aText += zvCustomInfoOpening(aVersion);
    aText += infos->Strings(i);
    aText += zvCustomInfoClosing(aVersion);
  }
}

// Fills aOut from an exception that knows its own code. The message comes from Exception if the
// object is one, else from std::exception, else from ErrorString; the casts are needed because
// aException is seen only through its interface.
void ConvertIzvException(IzvException& aException, int32_t aVersion, TzvConversion& aOut) {
  if (auto* exc = dynamic_cast<Exception*>(&aException))
    aOut.message = exc->Message();
  else if (auto* se = dynamic_cast<std::exception*>(&aException))
    aOut.message = zvUtf8ToString(se->what());
  else
    aOut.message = aException.ErrorString();

  const TzvResult code = aException.ErrorCode();
  // Code 0 would reach the peer as success, so 15520 replaces it and the message becomes the text,
  // since that code has no text of its own.
  if (code == 0) {
    aOut.code = zvrcExceptionWithoutCode;
    aOut.text = aOut.message;
    return;
  }
  aOut.code = code;
  if (aException.ExtendedMsg()) {
    aOut.text = aException.ErrorString();
    AppendOwnInfos(aException, aVersion, aOut.text);
  }
}

// Operating-system and foreign exceptions carry their infos in the thread's brackets (zveCustomInfo's default).
void ConvertForeign(const TzvString& aClassName, const TzvString& aMessage, TzvConversion& aOut) {
  // Set before any string is built, so the code survives when an allocation below fails.
  aOut.code = zvrcUnexpectedException;
  aOut.message = aMessage;
  aOut.text = zvFormat(u"Unexpected exception object raised: [%s] %s", {aClassName, aMessage});
  aOut.text += zveCustomInfo(u"Exception.Class", aClassName);
  aOut.text += zveCustomInfo(u"Exception.Message", aMessage);
}

// Finds the exception's type by throwing it again and letting the first matching handler take it,
// so the order of the handlers matters: an exception that implements IzvException keeps its own
// code even when it is also an Exception, and std::bad_alloc must come before std::exception, its
// base class.
void Classify(const std::exception_ptr& aException, int32_t aVersion, TzvConversion& aOut) {
  // Rethrowing a null pointer is undefined behaviour, so null is answered before the try block.
  if (!aException) {
    ConvertForeign(TzvString(), TzvString(), aOut);
    return;
  }
  try {
    std::rethrow_exception(aException);
  } catch (IzvException& e) {
    ConvertIzvException(e, aVersion, aOut);
  } catch (const EOSError& e) {
    aOut.code = zvrcOSError;
    aOut.message = e.Message();
    aOut.text = e.Message();
    aOut.text += zveCustomInfo(u"OSError", zvIntToDecStr(e.ErrorCode()));
    aOut.text += zveCustomInfo(u"Exception.Class", e.ClassName());
    aOut.text += zveCustomInfo(u"Exception.Message", e.Message());
  } catch (const EOutOfMemory& e) {
    // The text stays empty here and for std::bad_alloc, so none has to be built while memory is
    // short; the message serves only the log.
    aOut.code = zvrcInsufficientMemory;
    aOut.message = e.Message();
  } catch (const std::bad_alloc& e) {
    // The C++ runtime's out-of-memory exception counts as the platform's.
    aOut.code = zvrcInsufficientMemory;
    aOut.message = zvUtf8ToString(e.what());
  } catch (const Exception& e) {
    ConvertForeign(e.ClassName(), e.Message(), aOut);
  } catch (const std::exception& e) {
    ConvertForeign(Demangle(typeid(e).name()), zvUtf8ToString(e.what()), aOut);
  } catch (...) {
    // A thrown object outside both hierarchies, such as an int, offers no message; its type comes
    // from the C++ runtime, which can also answer null.
    const std::type_info* type = abi::__cxa_current_exception_type();
    ConvertForeign(type != nullptr ? Demangle(type->name()) : TzvString(), TzvString(), aOut);
  }
}

} // namespace

TzvLogPriority zvConvertExceptionLogPriority(TzvResult aCode) noexcept {
  switch (aCode) {
  case zvrcTimeout:
  case zvrcSignalRaised:
    return kLpInfo;
  case zvrcExceptionWithoutCode:
  case zvrcUnexpectedException:
  case zvrcMessageUnrecognized:
    return kLpError;
  default:
    break;
  }
  if (aCode >= 0 && aCode <= 0xFFFF) {
    // The high byte selects the category: 8961 is 0x2301 and gives lpError, 10241 is 0x2801 and
    // gives lpInfo, 11047 is 0x2B27 and gives lpFatal. The codes singled out above all lie in
    // category 0x3C, which has no case here.
    switch (aCode >> 8) {
    case 0x23:
    case 0x2F:
      return kLpError;
    case 0x28:
      return kLpInfo;
    case 0x2B:
      return kLpFatal;
    default:
      break;
    }
  }
  return kLpWarn;
}

TzvString zvExceptionClassName(const std::exception_ptr& aException) {
  if (!aException) return TzvString();
  try {
    std::rethrow_exception(aException);
  } catch (const Exception& e) {
    return e.ClassName();
  } catch (const std::exception& e) {
    return Demangle(typeid(e).name());
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type != nullptr ? Demangle(type->name()) : TzvString();
  }
}

TzvString zvExceptionText(const std::exception_ptr& aException) {
  try {
    std::rethrow_exception(aException);
  } catch (const Exception& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return zvUtf8ToString(e.what());
  } catch (...) {
    return u"unknown error";
  }
}

// Classification, self-description, slot update and logging run in turn, each in its own try
// block, because an exception leaving a noexcept function ends the program. A failing step
// therefore does not stop the later ones.
TzvResult ConvertException(const std::exception_ptr& aException, TzvBaseLog* aLog, TzvObject* aDescriber,
                           int32_t aVersion) noexcept {
  if (aVersion == 0) aVersion = zvGetCurrentThreadZvVersion();

  TzvConversion conv;
  try {
    Classify(aException, aVersion, conv);
  } catch (...) {
    // Building the text failed (out of memory): the code alone still reaches the peer.
    if (conv.code == 0) conv.code = zvrcUnexpectedException;
    conv.text.clear();
  }

  TzvString dump;
  if (auto* describer = dynamic_cast<IzvExceptionData*>(aDescriber)) {
    try {
      TzvRef<IzvExceptionDataContainer> container = zvCreateExceptionDataContainer(u"ExceptionData", aDescriber);
      describer->GetExceptionData(container.Get(), nullptr);
      if (container->ValueCount() > 0) {
        TzvString text = conv.text.empty() ? zvcOrgMessageMarker(aVersion) : conv.text;
        text += zveCustomInfo(u"$ExceptionData$", container->Encode(aVersion));
        dump = container->ToString();
        // Replaced only now, after encoding and dump have succeeded, so a describer that throws
        // midway leaves the text from Classify intact.
        conv.text = std::move(text);
      }
    } catch (...) {
      // A describer that fails adds nothing; the conversion itself stands.
      dump.clear();
    }
  }

  try {
    SetLastConvertedException(conv.code, conv.text);
  } catch (...) {
  }

  if (aLog != nullptr) {
    try {
      // The entry shows the plain message, not the peer's text, so it has content even where that
      // text is empty, as for out of memory.
      TzvString entry = zvFormat(u"Exception Cvt: %s", {conv.message});
      if (!dump.empty()) {
        entry += u"\r\n";
        entry += dump;
      }
      aLog->WriteString(entry, conv.code, zvConvertExceptionLogPriority(conv.code), u"default", 0,
                        zvLogWhenBiasUnknown);
    } catch (...) {
    }
  }
  return conv.code;
}

#include "zvllConvertException.h"

#include "zvllComponent.h"
#include "zvllException.h"
#include "zvllExceptionData.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace {

// Sets the thread's protocol version for one scope and restores the default afterwards.
struct TVersionScope {
  explicit TVersionScope(int32_t v) { zvSetCurrentThreadZvVersion(v); }
  ~TVersionScope() { zvSetCurrentThreadZvVersion(0); }
};

// Each test starts with an empty slot: an exception built from a code alone takes the slot's text when the codes
// match, so a text left by an earlier test would leak into it.
struct TEmptySlot {
  TEmptySlot() { SetLastConvertedException(0, u""); }
};

template <class E> std::exception_ptr Ptr(E&& e) {
  return std::make_exception_ptr(std::forward<E>(e));
}

TzvString NewInfo(std::u16string_view n, std::u16string_view v) {
  return zveCustomInfo(n, v, zvcZorvaneVersion);
}
TzvString OldInfo(std::u16string_view n, std::u16string_view v) {
  return zveCustomInfo(n, v, 41199);
}

// Converts and checks that the thread's slot holds exactly what was returned.
TzvResult Convert(const std::exception_ptr& p, TzvString& aText, TzvObject* aDescriber = nullptr,
                  int32_t aVersion = 0) {
  SetLastConvertedException(-1, u"stale");
  TzvResult code = ConvertException(p, nullptr, aDescriber, aVersion);
  TzvResult slotCode;
  GetLastConvertedException(slotCode, aText);
  EXPECT_EQ(slotCode, code);
  return code;
}

// A describing object that writes the given number of values.
class TDescriber : public TzvObject, public IzvExceptionData {
public:
  explicit TDescriber(int aValues, bool aRaise = false) : fValues(aValues), fRaise(aRaise) {}
  void GetExceptionData(IzvExceptionDataContainer* aContainer, void* aContext) override {
    EXPECT_EQ(aContext, nullptr);
    for (int i = 0; i < fValues; ++i)
      aContainer->AddIntegerValue(u"Value" + zvIntToDecStr(i), 40 + i);
    if (fRaise) throw EzvBaseException(u"describer failed");
  }

private:
  int fValues;
  bool fRaise;
};

// An exception outside the server's hierarchy that still offers IzvException.
class TForeignCoded : public std::runtime_error, public IzvException {
public:
  TForeignCoded() : std::runtime_error("foreign coded") {}
  TzvResult ErrorCode() const override { return 10241; }
  const TzvString& ErrorString() const override { return fText; }
  bool ExtendedMsg() const override { return true; }
  int32_t OSError() const override { return 0; }
  TzvExceptionCustomInfos& CustomInfos() override { return fInfos; }
  IzvExceptionDataContainer* ExceptionData() override { return nullptr; }
  TzvString ProcessedErrorString() const override { return fText; }

  TzvString fText = u"locked by another";
  TzvExceptionCustomInfos fInfos;
};

TEST(ConvertException, CodeAndTextByKind) {
  TEmptySlot emptySlot;
  TzvString text;

  // A code without a message: the receiver shows the code's own text.
  EXPECT_EQ(Convert(Ptr(EzvBaseException(10024)), text), 10024);
  EXPECT_EQ(text, u"");

  // No code: 15520, the message travels in the text.
  EzvBaseException noCode(u"plain failure");
  EXPECT_EQ(Convert(Ptr(noCode), text), zvrcExceptionWithoutCode);
  EXPECT_EQ(text, noCode.Message());
  EXPECT_EQ(text, u"Zorvane: plain failure [no error code]");

  // A code with the raiser's message and custom infos: error string, then each info in brackets.
  EXPECT_EQ(Convert(Ptr(EzvBaseException(10024, u"Table T gone" + NewInfo(u"Table", u"T"))), text), 10024);
  EXPECT_EQ(text, u"Table T gone" + NewInfo(u"Table", u"T"));

  EXPECT_EQ(Convert(Ptr(EOSError(u"Access denied", 5)), text), zvrcOSError);
  EXPECT_EQ(text, u"Access denied" + NewInfo(u"OSError", u"5") + NewInfo(u"Exception.Class", u"EOSError") +
                      NewInfo(u"Exception.Message", u"Access denied"));

  EXPECT_EQ(Convert(Ptr(EOutOfMemory(u"Out of memory")), text), zvrcInsufficientMemory);
  EXPECT_EQ(text, u"");
  EXPECT_EQ(Convert(Ptr(std::bad_alloc()), text), zvrcInsufficientMemory);

  TForeignCoded coded;
  coded.fInfos.Add(u"Holder=7");
  EXPECT_EQ(Convert(Ptr(coded), text), 10241);
  EXPECT_EQ(text, u"locked by another" + NewInfo(u"Holder", u"7"));
}

TEST(ConvertException, ForeignExceptionsNameTheirClass) {
  TEmptySlot emptySlot;
  const struct {
    std::exception_ptr p;
    TzvString cls;
    TzvString msg;
  } cases[] = {
      {Ptr(EAbort(u"Operation aborted")), u"EAbort", u"Operation aborted"},
      {Ptr(EListError(u"List index out of bounds (3)")), u"EListError", u"List index out of bounds (3)"},
      {Ptr(std::runtime_error("disk on fire")), u"std::runtime_error", u"disk on fire"},
      {Ptr(42), u"int", u""},
      {std::exception_ptr(), u"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.cls));
    TzvString text;
    EXPECT_EQ(Convert(c.p, text), zvrcUnexpectedException);
    EXPECT_EQ(text, u"Unexpected exception object raised: [" + c.cls + u"] " + c.msg +
                        NewInfo(u"Exception.Class", c.cls) + NewInfo(u"Exception.Message", c.msg));
    EXPECT_EQ(zvExceptionClassName(c.p), c.cls);
  }
}

// The exception's own infos and the Org marker follow the version argument; the brackets built here for OS and
// foreign exceptions and around "$ExceptionData$" follow the thread's version.
TEST(ConvertException, BracketsFollowArgumentOrThreadVersion) {
  TEmptySlot emptySlot;
  TzvString text;
  const EzvBaseException withInfo(10024, u"gone" + NewInfo(u"Table", u"T"));

  // Old peer, new thread.
  EXPECT_EQ(Convert(Ptr(withInfo), text, nullptr, 41199), 10024);
  EXPECT_EQ(text, u"gone" + OldInfo(u"Table", u"T"));
  Convert(Ptr(EOSError(u"denied", 5)), text, nullptr, 41199);
  EXPECT_EQ(text, u"denied" + NewInfo(u"OSError", u"5") + NewInfo(u"Exception.Class", u"EOSError") +
                      NewInfo(u"Exception.Message", u"denied"));

  // Argument 0 takes the thread's version.
  {
    TVersionScope old(41199);
    Convert(Ptr(withInfo), text);
    EXPECT_EQ(text, u"gone" + OldInfo(u"Table", u"T"));
    Convert(Ptr(std::runtime_error("x")), text, nullptr, zvcZorvaneVersion);
    EXPECT_EQ(text, u"Unexpected exception object raised: [std::runtime_error] x" +
                        OldInfo(u"Exception.Class", u"std::runtime_error") + OldInfo(u"Exception.Message", u"x"));
  }

  // Exception data: Org marker by the argument, "$ExceptionData$" bracket by the thread.
  TDescriber describer(1);
  Convert(Ptr(EzvBaseException(10024)), text, &describer, 41199);
  const TzvString oldOrg = zvcOrgMessageMarker(41199);
  ASSERT_EQ(text.substr(0, oldOrg.size()), oldOrg);
  const TzvString rest = text.substr(oldOrg.size());
  const TzvString opening(zvCustomInfoOpening(zvcZorvaneVersion));
  const TzvString prefix = opening + u"$ExceptionData$=";
  ASSERT_EQ(rest.substr(0, prefix.size()), prefix);
}

TEST(ConvertException, DescribingObjectAddsExceptionData) {
  TEmptySlot emptySlot;
  TzvString text;
  TDescriber describer(2);

  // Empty text: the Org marker, then the data; the encoded data reads back.
  EXPECT_EQ(Convert(Ptr(EzvBaseException(10024)), text, &describer), 10024);
  const TzvString org = zvcOrgMessageMarker(zvcZorvaneVersion);
  ASSERT_EQ(text.substr(0, org.size()), org);
  const TzvString prefix = TzvString(zvCustomInfoOpening(zvcZorvaneVersion)) + u"$ExceptionData$=";
  const TzvString closing(zvCustomInfoClosing(zvcZorvaneVersion));
  ASSERT_EQ(text.substr(org.size(), prefix.size()), prefix);
  ASSERT_GE(text.size(), org.size() + prefix.size() + closing.size());
  const TzvString encoded =
      text.substr(org.size() + prefix.size(), text.size() - org.size() - prefix.size() - closing.size());
  TzvRef<IzvExceptionDataValue> decoded = zvDecodeExceptionDataValue(encoded);
  TzvRef<IzvExceptionDataContainer> container = decoded->AsContainer();
  ASSERT_TRUE(container);
  ASSERT_EQ(container->ValueCount(), 2);
  EXPECT_EQ(container->Values(1)->AsInteger(), 41);

  // A receiver rebuilds the exception with the code's own text and the data.
  EzvBaseException received(10024, text);
  ASSERT_NE(received.ExceptionData(), nullptr);
  EXPECT_EQ(received.ExceptionData()->ValueCount(), 2);

  // A text of its own keeps it and gets no Org marker.
  Convert(Ptr(EzvBaseException(u"boom")), text, &describer);
  EXPECT_EQ(text.substr(0, 24), u"Zorvane: boom [no error ");
  EXPECT_EQ(text.find(org), TzvString::npos);
  EXPECT_NE(text.find(u"$ExceptionData$"), TzvString::npos);

  // Adding nothing, or failing while describing, leaves the text alone.
  TDescriber silent(0);
  TDescriber failing(1, true);
  for (TDescriber* d : {&silent, &failing}) {
    EXPECT_EQ(Convert(Ptr(EzvBaseException(10024)), text, d), 10024);
    EXPECT_EQ(text, u"");
  }
  TzvObject plain;
  EXPECT_EQ(Convert(Ptr(EzvBaseException(10024)), text, &plain), 10024);
  EXPECT_EQ(text, u"");
}

TEST(ConvertException, LogPriorityByCode) {
  TEmptySlot emptySlot;
  const struct {
    TzvResult code;
    TzvLogPriority priority;
  } cases[] = {
      {10241, TzvLogPriority::lpInfo},   {8962, TzvLogPriority::lpError},   {9473, TzvLogPriority::lpWarn},
      {0x2B01, TzvLogPriority::lpFatal}, {0x2BFF, TzvLogPriority::lpFatal}, {0x2F10, TzvLogPriority::lpError},
      {15461, TzvLogPriority::lpInfo},   {15507, TzvLogPriority::lpInfo},   {15520, TzvLogPriority::lpError},
      {15521, TzvLogPriority::lpError},  {15522, TzvLogPriority::lpError},  {10024, TzvLogPriority::lpWarn},
      {0x12B00, TzvLogPriority::lpWarn},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zvConvertExceptionLogPriority(c.code), c.priority) << c.code;
}

// Records the entries written to it.
class TRecordingLog : public TzvBaseLog {
public:
  struct TEntry {
    TzvString msg;
    int32_t number;
    TzvLogPriority priority;
    TzvString category;
    TDateTime when;
    int32_t bias;
  };
  std::vector<TEntry> entries;

  void WriteBlock(const TzvString&, const void*, int32_t, int32_t, TzvLogPriority, const TzvString&, TDateTime,
                  int32_t) override {}
  void WriteString(const TzvString& aMsg, int32_t aMsgNumber, TzvLogPriority aPriority, const TzvString& aCategory,
                   TDateTime aWhen, int32_t aWhenBias) override {
    entries.push_back({aMsg, aMsgNumber, aPriority, aCategory, aWhen, aWhenBias});
  }
  void WriteString(std::u16string_view aMsg, std::initializer_list<TzvFormatArg> aArgs, int32_t aMsgNumber,
                   TzvLogPriority aPriority, const TzvString& aCategory, TDateTime aWhen, int32_t aWhenBias) override {
    WriteString(zvFormat(aMsg, aArgs), aMsgNumber, aPriority, aCategory, aWhen, aWhenBias);
  }
  void WriteStrings(const TzvStringList&, int32_t, TzvLogPriority, const TzvString&, TDateTime, int32_t) override {}
  void WriteLogData(IzvLogData*) override {}
};

TEST(ConvertException, WritesOneLogEntry) {
  TEmptySlot emptySlot;
  TRecordingLog* log = new TRecordingLog();
  EzvBaseException locked(10241);
  EXPECT_EQ(ConvertException(Ptr(locked), log), 10241);
  EXPECT_EQ(ConvertException(Ptr(std::runtime_error("boom")), log), zvrcUnexpectedException);
  TDescriber describer(1);
  EXPECT_EQ(ConvertException(Ptr(EzvBaseException(8962)), log, &describer), 8962);
  EXPECT_EQ(ConvertException(Ptr(EzvBaseException(8962)), nullptr, &describer), 8962);

  ASSERT_EQ(log->entries.size(), 3u);
  const auto& e0 = log->entries[0];
  EXPECT_EQ(e0.msg, u"Exception Cvt: " + locked.Message());
  EXPECT_EQ(e0.number, 10241);
  EXPECT_EQ(e0.priority, TzvLogPriority::lpInfo);
  EXPECT_EQ(e0.category, u"default");
  EXPECT_EQ(e0.when, 0);
  EXPECT_EQ(e0.bias, 0x0FFFFFFF);
  EXPECT_EQ(log->entries[1].msg, u"Exception Cvt: boom");
  EXPECT_EQ(log->entries[1].priority, TzvLogPriority::lpError);
  // With exception data the dump follows the message after CR LF.
  const TzvString& withDump = log->entries[2].msg;
  const TzvString head = u"Exception Cvt: " + EzvBaseException(8962).Message() + u"\r\n";
  EXPECT_EQ(withDump.substr(0, head.size()), head);
  EXPECT_NE(withDump.find(u"Value0"), TzvString::npos);
  EXPECT_EQ(log->entries[2].priority, TzvLogPriority::lpError);
  log->Free();
}

} // namespace

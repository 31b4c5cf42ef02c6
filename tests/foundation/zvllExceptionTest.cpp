/*
 * Checks EzvBaseException and what surrounds it: how a code and a text become the displayed
 * message, and how brackets in the text turn into custom infos. A per-thread slot passes a text
 * from the place that detects an error to the constructor that later raises its code. Constructors
 * empty that slot, and tests that depend on it clear it first. Other groups cover operating-system
 * errors, code checks, the reference-counted data container behind a replaceable hook table, and
 * the custom-info list.
 */
#include "zvllException.h"
#include "zvllExceptionData.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace {

ZV_DECLARE_EXCEPTION(ETestException, EzvBaseException);

// Sets the thread's protocol version for one scope and restores the default afterwards.
struct TVersionScope {
  explicit TVersionScope(int32_t v) { zvSetCurrentThreadZvVersion(v); }
  // Goes back to 0, not to the earlier value, so an inner scope would also end the effect of an
  // outer one.
  ~TVersionScope() { zvSetCurrentThreadZvVersion(0); }
};

// Empties the thread's slot so that no earlier test's text can be picked up.
void ResetSlot() {
  SetLastConvertedException(0, TzvString());
}

// The system's wording differs between C libraries and languages, so expected texts are built from
// it at run time.
TzvString SysText(int e) {
  return zvUtf8ToString(std::strerror(e));
}

// ---- Message format ----

TEST(ExceptionMessage, Formats) {
  ResetSlot();
  // The text is trimmed, bare line feeds become CR LF, and the bracket shows the code in
  // hexadecimal and decimal: 10024 is $2728. Without a code it reads "no error code".
  const struct {
    EzvBaseException E;
    TzvString Message;
  } cases[] = {
      {EzvBaseException(10024), u"Zorvane: Table does not exist. [$2728/10024]"},
      {EzvBaseException(15500, u"Dictionary locked"), u"Zorvane: Dictionary locked [$3C8C/15500]"},
      {EzvBaseException(u"x"), u"Zorvane: x [no error code]"},
      {EzvBaseException(u"  padded  "), u"Zorvane: padded [no error code]"},
      {EzvBaseException(9986, u"Bad %s at %d", {u"char", 2}), u"Zorvane: Bad char at 2 [$2702/9986]"},
      {EzvBaseException(u"n=%d", {7}), u"Zorvane: n=7 [no error code]"},
      // A multi-line text ends with an empty line, so the bracket stands on a line of its own.
      {EzvBaseException(10024, u"first\nsecond\n\n"), u"Zorvane: first\r\nsecond\r\n\r\n [$2728/10024]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.E.Message(), c.Message);
}

TEST(ExceptionMessage, FieldsByConstructor) {
  ResetSlot();
  // With a code alone ErrorString stays empty and ExtendedMsg false; the code's own text is looked
  // up for ProcessedErrorString and Message.
  EzvBaseException codeOnly(10024);
  EXPECT_EQ(codeOnly.ErrorCode(), 10024);
  EXPECT_EQ(codeOnly.ErrorString(), u"");
  EXPECT_FALSE(codeOnly.ExtendedMsg());
  EXPECT_EQ(codeOnly.ProcessedErrorString(), u"Table does not exist.");

  EzvBaseException withText(10024, u"Table T is missing");
  EXPECT_TRUE(withText.ExtendedMsg());
  EXPECT_EQ(withText.ProcessedErrorString(), u"Table T is missing");

  EzvBaseException msgOnly(u"plain");
  EXPECT_EQ(msgOnly.ErrorCode(), 0);
  EXPECT_TRUE(msgOnly.ExtendedMsg());
  EXPECT_EQ(msgOnly.OSError(), 0);
  EXPECT_EQ(msgOnly.CustomInfosIfAny(), nullptr);
}

TEST(ExceptionMessage, DerivedClassesAndInterfaces) {
  ResetSlot();
  try {
    throw ETestException(10024, u"t<[--!K=v!--]>");
  } catch (const Exception& e) {
    EXPECT_EQ(std::u16string_view(e.ClassName()), u"ETestException");
    // A handler that knows only the root class can still reach the code through this cast at run
    // time.
    auto* intf = dynamic_cast<const IzvException*>(&e);
    ASSERT_NE(intf, nullptr);
    EXPECT_EQ(intf->ErrorCode(), 10024);
    EXPECT_EQ(intf->ErrorString(), u"t");
    // A copy keeps its own custom infos.
    EzvBaseException copy(dynamic_cast<const EzvBaseException&>(e));
    EXPECT_EQ(copy.CustomInfos().Values(u"K"), u"v");
    EXPECT_EQ(copy.Message(), e.Message());
  }
  EXPECT_EQ(std::u16string_view(EzvBaseException(1).ClassName()), u"EzvBaseException");
}

// A class with texts of its own for its codes.
class EOwnTextException : public EzvBaseException {
public:
  // While the base constructor runs, virtual calls don't reach GetErrorText of this class, so the
  // message is built again here, when the override is in force.
  EOwnTextException(TzvResult aCode, const TzvString& aMsg) : EzvBaseException(aCode, aMsg) { UpdateMessage(); }
  TzvString GetErrorText(TzvResult aCode) const override { return aCode == 1 ? u"X" : u"Own text"; }
};

TEST(ExceptionMessage, OverriddenTextLookup) {
  ResetSlot();
  EXPECT_EQ(EOwnTextException(2, u"").Message(), u"Zorvane: Own text [$2/2]");
  // "." is appended only when the part before the rest is longer than one character.
  EXPECT_EQ(EOwnTextException(1, u"<[!Org!]> rest").ProcessedErrorString(), u"X rest");
  EXPECT_EQ(EOwnTextException(2, u"<[!Org!]> rest").ProcessedErrorString(), u"Own text. rest");
}

// ---- Per-thread slot ----

TEST(ExceptionSlot, CodeOnlyConstructorConsumesMatchingText) {
  ResetSlot();
  EXPECT_EQ(zvSetMessage(10024, u"Table T does not exist"), 10024);
  // The stored code matches, so this object takes the text and empties the slot; the second one
  // falls back to the code's own text.
  EzvBaseException first(10024);
  EXPECT_EQ(first.ErrorString(), u"Table T does not exist");
  EXPECT_TRUE(first.ExtendedMsg());
  EzvBaseException second(10024);
  EXPECT_EQ(second.Message(), u"Zorvane: Table does not exist. [$2728/10024]");

  zvSetMessage(9729, u"Duplicate key %d", {42});
  EzvBaseException other(10024);
  EXPECT_EQ(other.ErrorString(), u"");
  TzvResult code = -1;
  TzvString text = u"?";
  GetLastConvertedException(code, text);
  EXPECT_EQ(code, 9729); // the code stays ...
  EXPECT_EQ(text, u"");  // ... the text was emptied by the constructor
}

TEST(ExceptionSlot, EveryConstructorEmptiesTheText) {
  ResetSlot();
  // Stores code 5, runs one constructor and looks at the slot. None of the constructors below uses
  // code 5, so the text must go even when the codes differ.
  const auto emptied = [](auto make) {
    SetLastConvertedException(5, u"stored");
    make();
    TzvResult code;
    TzvString text;
    GetLastConvertedException(code, text);
    return code == 5 && text.empty();
  };
  EXPECT_TRUE(emptied([] { EzvBaseException e(u"m"); }));
  EXPECT_TRUE(emptied([] { EzvBaseException e(u"m %d", {1}); }));
  EXPECT_TRUE(emptied([] { EzvBaseException e(7, u"m"); }));
  EXPECT_TRUE(emptied([] { EzvBaseException e(7, u"m %d", {1}); }));
  EXPECT_TRUE(emptied([] { EzvBaseException e(7); }));
  EXPECT_TRUE(emptied([] { auto e = zvCreateOSErrorFor(2, 0, u"", u"x"); }));
}

TEST(ExceptionSlot, ReceivedTextIsTakenApart) {
  ResetSlot();
  // What a reply reader stores for a peer that sent the code's own text plus custom infos.
  SetLastConvertedException(10024, u"<[!Org!]> (T)<[--!OSError=5!--]><[--!Module=m!--]>");
  // The marker stands for the code's own text. That text already ends in a full stop, so no second
  // one is added before " (T)"; the two infos are taken out.
  EzvBaseException e(10024);
  EXPECT_EQ(e.OSError(), 5);
  EXPECT_EQ(e.CustomInfos().Values(u"Module"), u"m");
  EXPECT_EQ(e.ProcessedErrorString(), u"Table does not exist. (T)");
}

TEST(ExceptionSlot, IsPerThread) {
  ResetSlot();
  zvSetMessage(10024, u"mine");
  // The constructor in the thread empties that thread's slot only. The thread is joined first, so
  // the last check shows that the text here survived.
  std::thread([] {
    TzvResult code = -1;
    TzvString text;
    GetLastConvertedException(code, text);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(text, u"");
    EXPECT_EQ(EzvBaseException(10024).ErrorString(), u"");
  }).join();
  EXPECT_EQ(EzvBaseException(10024).ErrorString(), u"mine");
}

// ---- Markers and extraction ----

TEST(ExceptionMarkers, FormsByProtocolVersion) {
  // Versions below 41200 use the form with U+00FE inside the brackets. Without a version argument
  // the thread's value counts, and its default of 0 selects the new form.
  const TzvString oldOpen = u"<[--!\u00FE", oldClose = u"\u00FE!--]>";
  EXPECT_EQ(zveCustomInfo(u"A", u"1"), u"<[--!A=1!--]>");
  EXPECT_EQ(zvcOrgMessageMarker(), u"<[!Org!]>");
  EXPECT_EQ(zveCustomInfo(u"A", u"1", 41200), u"<[--!A=1!--]>");
  EXPECT_EQ(zveCustomInfo(u"A", u"1", 41199), oldOpen + u"A=1" + oldClose);
  EXPECT_EQ(zvcOrgMessageMarker(41199), u"<[!\u00FEOrg\u00FE!>");
  {
    TVersionScope v(41199);
    EXPECT_EQ(zveCustomInfo(u"A", u"1"), oldOpen + u"A=1" + oldClose);
    EXPECT_EQ(zvcOrgMessageMarker(), u"<[!\u00FEOrg\u00FE!>");
  }
  {
    TVersionScope v(50000);
    EXPECT_EQ(zveCustomInfo(u"A", u"1"), u"<[--!A=1!--]>");
  }
}

TEST(ExceptionMarkers, Extraction) {
  ResetSlot();
  // An old bracket must be recognised as such: read as a new one, U+00FE would end up in the name
  // and in the value.
  const TzvString o = u"<[--!\u00FE", c = u"\u00FE!--]>";
  // The first "=" separates name and value, so "k=a=b" gives k with value a=b. Brackets lacking a
  // name, a value or the "=" are removed from the text but leave no info. An opening without a
  // closing takes the rest of the text.
  const struct {
    TzvString Msg;
    TzvString ErrorString;
    TzvString Infos; // custom infos as Text, lines joined by CR LF
  } cases[] = {
      {u"<[--!A=1!--]>", u"", u"A=1\r\n"},
      {u"before <[--!A=1!--]> after", u"before  after", u"A=1\r\n"},
      {u"x <[--!A=1 and the rest", u"x ", u"A=1 and the rest\r\n"},
      {u"<[--!k=a=b!--]>", u"", u"k=a=b\r\n"},
      {u"<[--!A=1!--]><[--!a=2!--]>", u"", u"a=2\r\n"}, // same name, other case: replaced
      {u"<[--!=v!--]>|<[--!n=!--]>|<[--!nov!--]>", u"||", u""},
      {u"m " + o + u"A=1" + c + u" n", u"m  n", u"A=1\r\n"},
      // Old form first: its opening also starts with the new opening.
      {o + u"A=1" + c + u"<[--!B=2!--]>", u"", u"A=1\r\nB=2\r\n"},
      {u"<[--!B=2!--]>" + o + u"A=1" + c, u"", u"A=1\r\nB=2\r\n"},
      // Removing a bracket joins "<[-" and "-!" into a new opening, which is taken out as well.
      {u"<[-<[--!A=1!--]>-!B=2!--]>", u"", u"A=1\r\nB=2\r\n"},
      // A closing before any opening is plain text.
      {u"!--]> x <[--!A=1!--]>", u"!--]> x ", u"A=1\r\n"},
  };
  for (const auto& t : cases) {
    EzvBaseException e(10024, t.Msg);
    EXPECT_EQ(e.ErrorString(), t.ErrorString) << zvStringToUtf8(t.Msg);
    EXPECT_EQ(e.CustomInfos().Text(), t.Infos) << zvStringToUtf8(t.Msg);
  }
  // Only a bracket: the code's own text is shown.
  EXPECT_EQ(EzvBaseException(10024, u"<[--!A=1!--]>").Message(), u"Zorvane: Table does not exist. [$2728/10024]");
}

TEST(ExceptionMarkers, OSErrorInfo) {
  ResetSlot();
  // The value comes from the info named OSError; a text that is no number, or a missing info,
  // gives 0.
  const struct {
    TzvString Msg;
    int32_t OSError;
  } cases[] = {
      {u"<[--!OSError=12!--]>", 12},
      {u"<[--!OSError=abc!--]>", 0},
      {u"<[--!OSError=-3!--]>", -3},
      {u"<[--!Other=4!--]>", 0},
  };
  for (const auto& t : cases)
    EXPECT_EQ(EzvBaseException(1, t.Msg).OSError(), t.OSError) << zvStringToUtf8(t.Msg);
}

TEST(ExceptionMarkers, OrgMarkerInProcessedText) {
  ResetSlot();
  // The marker is replaced by the code's own text, with a full stop added if these texts lack one,
  // and the result is trimmed. An empty or blank message shows the own text as it is, so 15500
  // then has no full stop.
  const struct {
    TzvResult Code;
    TzvString Msg;
    TzvString Processed;
  } cases[] = {
      {10039, u"<[!Org!]> Leading/trailing spaces are not allowed.",
       u"Invalid table name. Leading/trailing spaces are not allowed."},
      {15500, u"<[!Org!]> Try later.", u"The data dictionary is read only. Try later."},
      {10024, u"  Opening: <[!Org!]>  ", u"Opening: Table does not exist."},
      {15500, u"Opening <[!Org!]>", u"Opening The data dictionary is read only."},
      {15500, u"", u"The data dictionary is read only"},
      {15500, u"   ", u"The data dictionary is read only"},
  };
  for (const auto& t : cases)
    EXPECT_EQ(EzvBaseException(t.Code, t.Msg).ProcessedErrorString(), t.Processed);
}

TEST(ExceptionMarkers, ProcessedTextFollowsTheReadingThreadsVersion) {
  ResetSlot();
  // Message was fixed when the object was built, while ProcessedErrorString works at the time of
  // the call with the calling thread's version. The same object can therefore read differently in
  // another thread.
  EzvBaseException e(10024, u"<[!Org!]>tail");
  const TzvString fixed = e.Message();
  EXPECT_EQ(e.ProcessedErrorString(), u"Table does not exist.tail");
  {
    TVersionScope v(41000); // an older peer's thread does not know the newer marker
    EXPECT_EQ(e.ProcessedErrorString(), u"<[!Org!]>tail");
    EXPECT_EQ(e.Message(), fixed);
    EXPECT_EQ(EzvBaseException(15500, u"<[!\u00FEOrg\u00FE!> x").ProcessedErrorString(),
              u"The data dictionary is read only. x");
  }
}

// ---- zvCheck ----

TEST(ExceptionCheck, RaisesUnlessZeroOrAllowed) {
  ResetSlot();
  EXPECT_EQ(zvCheck(0), 0);
  EXPECT_EQ(zvCheck(0, {8706}), 0);
  // An allowed code is handed back instead of raised, so the caller can branch on it.
  EXPECT_EQ(zvCheck(8706, {8705, 8706}), 8706);
  try {
    zvCheck(10024, {8706});
    FAIL() << "no exception";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), 10024);
  }
  // zvCheck raises by code, so the text stored beforehand for the same code ends up in the
  // message.
  zvSetMessage(9729, u"Key K exists");
  try {
    zvCheck(9729);
    FAIL() << "no exception";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.Message(), u"Zorvane: Key K exists [$2601/9729]");
  }
}

// ---- Operating-system errors ----

TEST(ExceptionOSError, MessagesAndInfos) {
  ResetSlot();
  // Code 0 is replaced by 11047. An action selects the "Operating system error in" wording and
  // leaves the module to the infos; without one the module, or "[unknown]", is named. OS error 0
  // gives a general sentence without a system text.
  const struct {
    int OSError;
    TzvResult Code;
    TzvString Module, Action;
    TzvResult ExpectedCode;
    TzvString ErrorString, Infos;
  } cases[] = {
      {ENOENT, 0, u"", u"open T.dat", 11047, u"Operating system error in open T.dat: " + SysText(ENOENT) + u" ($2/2)",
       u"OSError=2\r\nAction=open T.dat\r\n"},
      {EACCES, 9221, u"libc", u"open", 9221, u"Operating system error in open: " + SysText(EACCES) + u" ($D/13)",
       u"OSError=13\r\nAction=open\r\nModule=libc\r\n"},
      {ENOENT, 0, u"libc", u"", 11047, u"Win32 Error in libc.  Code: 2.\n" + SysText(ENOENT),
       u"OSError=2\r\nModule=libc\r\n"},
      {ENOENT, 0, u"", u"", 11047, u"Win32 Error in [unknown].  Code: 2.\n" + SysText(ENOENT), u"OSError=2\r\n"},
      {0, 0, u"libc", u"close", 11047, u"A call to an OS function failed in close", u"OSError=0\r\nAction=close\r\n"},
      {0, 0, u"", u"", 11047, u"A call to an OS function failed.", u"OSError=0\r\n"},
      // Brackets in the action become infos of their own.
      {ENOENT, 0, u"", u"open <[--!Path=/x!--]>", 11047,
       u"Operating system error in open : " + SysText(ENOENT) + u" ($2/2)",
       u"OSError=2\r\nPath=/x\r\nAction=open \r\n"},
  };
  for (const auto& t : cases) {
    EzvBaseException e = zvCreateOSErrorFor(t.OSError, t.Code, t.Module, t.Action);
    EXPECT_EQ(e.ErrorCode(), t.ExpectedCode);
    EXPECT_EQ(e.OSError(), t.OSError);
    EXPECT_EQ(e.ErrorString(), t.ErrorString);
    EXPECT_EQ(e.CustomInfos().Text(), t.Infos);
    EXPECT_TRUE(e.ExtendedMsg());
  }
  // The system message has two lines, so the bracket with the code stands on a line of its own.
  EzvBaseException multi = zvCreateOSErrorFor(ENOENT, 0, u"libc", u"");
  EXPECT_EQ(multi.Message(),
            u"Zorvane: Win32 Error in libc.  Code: 2.\r\n" + SysText(ENOENT) + u"\r\n\r\n [$2B27/11047]");
}

TEST(ExceptionOSError, ReadsErrnoAndCreatesTheRequestedClass) {
  ResetSlot();
  errno = EACCES;
  ETestException e = zvCreateOSError<ETestException>(0, u"read");
  EXPECT_EQ(std::u16string_view(e.ClassName()), u"ETestException");
  EXPECT_EQ(e.OSError(), EACCES);

  errno = ENOENT;
  EzvBaseException f = zvCreateOSError(9217, u"mod", u"open %s", {u"T.dat"});
  EXPECT_EQ(f.ErrorCode(), 9217);
  EXPECT_EQ(f.OSError(), ENOENT);
  EXPECT_EQ(f.CustomInfos().Values(u"Action"), u"open T.dat");
  EXPECT_EQ(f.CustomInfos().Values(u"Module"), u"mod");

  errno = 0;
  // The overload with an argument list formats the action; the one with two strings takes module
  // and action, and the module does not appear in the text.
  EXPECT_EQ(zvCreateOSError(0, u"stat %d", {3}).ErrorString(), u"A call to an OS function failed in stat 3");
  EXPECT_EQ(zvCreateOSError(0, u"m", u"a").ErrorString(), u"A call to an OS function failed in a");
}

// ---- Exception-data slot ----

// Stands in for the exception-data unit: containers are counted cells, never dereferenced as containers.
struct TFakeData {
  int Refs = 1;
  TzvString Encoded;
};
// Counts containers made minus containers freed, so it is back at 0 once the last reference is
// gone.
int gLiveContainers = 0;

IzvExceptionDataContainer* AsContainer(TFakeData* d) {
  return reinterpret_cast<IzvExceptionDataContainer*>(d);
}
TFakeData* AsFake(IzvExceptionDataContainer* c) {
  return reinterpret_cast<TFakeData*>(c);
}

const TzvExceptionDataHooks cFakeHooks = {
    [](const TzvString& aEncoded) -> IzvExceptionDataContainer* {
      // Thrown before anything is counted or allocated, so a failed decoding leaves nothing to
      // release.
      if (aEncoded == u"bad") throw EzvBaseException(15498);
      ++gLiveContainers;
      return AsContainer(new TFakeData{1, aEncoded});
    },
    []() -> IzvExceptionDataContainer* {
      ++gLiveContainers;
      return AsContainer(new TFakeData{1, u"empty"});
    },
    [](IzvExceptionDataContainer* c) noexcept { ++AsFake(c)->Refs; },
    [](IzvExceptionDataContainer* c) noexcept {
      if (--AsFake(c)->Refs == 0) {
        --gLiveContainers;
        delete AsFake(c);
      }
    },
};

// Puts the fake hooks in place for one test and gives the previous ones back afterwards.
struct THooksScope {
  // A member initialiser runs before the constructor body, so this is the table that was in place
  // before the fake one.
  const TzvExceptionDataHooks* fSaved = zvGetExceptionDataHooks();
  THooksScope() { zvSetExceptionDataHooks(&cFakeHooks); }
  ~THooksScope() { zvSetExceptionDataHooks(fSaved); }
};

TEST(ExceptionData, DecodedFromCustomInfoAndReleased) {
  ResetSlot();
  {
    // Declared first and therefore destroyed last: the exceptions below must release their
    // containers through the same fake table that made them. The inner block ends their lives
    // before the final count.
    THooksScope hooks;
    EzvBaseException e(10024, u"t<[--!$ExceptionData$=RURW!--]><[--!K=v!--]>");
    EXPECT_EQ(e.CustomInfos().Text(), u"K=v\r\n"); // the data info is removed once decoded
    ASSERT_NE(e.ExceptionData(), nullptr);
    EXPECT_EQ(AsFake(e.ExceptionData())->Encoded, u"RURW");
    EzvBaseException copy(e);
    EXPECT_EQ(copy.ExceptionData(), e.ExceptionData());
    EXPECT_EQ(AsFake(e.ExceptionData())->Refs, 2);
    // Moving takes over the reference, so the count stays 2 where a copy would make it 3.
    EzvBaseException moved(std::move(copy));
    EXPECT_EQ(AsFake(e.ExceptionData())->Refs, 2);

    EzvBaseException plain(1);
    ASSERT_NE(plain.ExceptionData(), nullptr); // created on first access
    EXPECT_EQ(AsFake(plain.ExceptionData())->Encoded, u"empty");
    EXPECT_EQ(plain.ExceptionData(), plain.ExceptionData());
    // Assignment releases plain's own empty container and shares the other one. e, moved and plain
    // then hold the 3 references, and one container is left alive.
    plain = e;
    EXPECT_EQ(AsFake(e.ExceptionData())->Refs, 3);
    EXPECT_EQ(gLiveContainers, 1);
  }
  EXPECT_EQ(gLiveContainers, 0);
}

TEST(ExceptionData, UnreadableDataKeepsTheFailure) {
  ResetSlot();
  THooksScope hooks;
  // The decoder throws while this object is being built. That second error must not replace the
  // first, so it does not get out of the constructor, and the undecoded info stays in the list.
  EzvBaseException e(10024, u"<[--!$ExceptionData$=bad!--]>");
  EXPECT_EQ(e.ErrorCode(), 10024);
  EXPECT_EQ(e.Message(), u"Zorvane: Table does not exist. [$2728/10024]");
  EXPECT_EQ(e.CustomInfos().Values(u"$ExceptionData$"), u"bad");
}

TEST(ExceptionData, WithoutHooksTheInfoStays) {
  ResetSlot();
  const TzvExceptionDataHooks* saved = zvGetExceptionDataHooks();
  zvSetExceptionDataHooks(nullptr);
  EzvBaseException e(10024, u"<[--!$ExceptionData$=RURW!--]>");
  EXPECT_EQ(e.ExceptionData(), nullptr);
  EXPECT_EQ(e.CustomInfos().Values(u"$ExceptionData$"), u"RURW");
  // The checks above don't leave the test on failure, so this line is reached and the table
  // restored.
  zvSetExceptionDataHooks(saved);
}

TEST(ExceptionData, HooksAreInPlaceWithoutStartUpCall) {
  EXPECT_EQ(zvGetExceptionDataHooks(), &zvExceptionDataHooks);
  EzvBaseException e(10024);
  ASSERT_NE(e.ExceptionData(), nullptr);
  EXPECT_EQ(e.ExceptionData()->Name(), u"ExceptionData");
}

// ---- Custom-info list ----

TEST(ExceptionCustomInfos, ListOperations) {
  TzvExceptionCustomInfos l;
  EXPECT_EQ(l.Add(u"A=1"), 0);
  EXPECT_EQ(l.Add(u"noequals"), 1);
  l.SetValues(u"b", u"2");
  EXPECT_EQ(l.Count(), 3);
  // The string list's rules: a line without "=" has no name.
  EXPECT_EQ(l.IndexOfName(u"NOEQUALS"), -1);
  EXPECT_EQ(l.Names(1), u"");
  EXPECT_EQ(l.ValueFromIndex(1), u"");
  EXPECT_EQ(l.Values(u"a"), u"1");
  // Removes "A=1", so two lines remain and the valid indexes are 0 and 1; that makes 2 and -1 the
  // nearest wrong ones below.
  l.SetValues(u"A", u""); // an empty value deletes the line
  EXPECT_EQ(l.Text(), u"noequals\r\nb=2\r\n");
  EXPECT_THROW(l.Delete(2), EStringListError);
  EXPECT_THROW(l.Strings(-1), EStringListError);

  // A copy takes the lines and keeps the case rule.
  TzvExceptionCustomInfos copy(l);
  EXPECT_EQ(copy.Text(), u"noequals\r\nb=2\r\n");
  EXPECT_EQ(copy.Values(u"B"), u"2");
}

} // namespace

// The HTTP API layer: library state by provider, the error check, contexts and their interfaces, and the IPv4
// socket-address conversion.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "zvTestTempFolder.h"
#include "zvthHttpApi.h"
#include "zvthHttpApiUtils.h"

namespace {

// Every test starts and ends with the built-in provider, a fresh state and its own configuration folder.
class HttpApiLayer : public TzvTempFolderTest {
protected:
  // The provider and the folder are process-wide settings, so each test sets both anew rather than
  // inherit what an earlier one left.
  void SetUp() override {
    zvHttpApiResetForTests(&zvBuiltInHttpApiProvider());
    zvHttpSetConfigFolder(TempFolder.File("http"));
  }
  void TearDown() override {
    // Dropped before the reset, so a context left by the test goes while the provider it was
    // acquired from is still in place.
    zvDefaultHttpConfigContext = nullptr;
    zvHttpApiResetForTests(&zvBuiltInHttpApiProvider());
    zvHttpSetConfigFolder({});
  }
};

// Takes the place of "HttpInitialize" and refuses every call; its code comes back as OSError 87 in
// FailedInitializeRaisesWithItsName.
uint32_t httpApiTestFailingInitialize(uint16_t, uint16_t, uint32_t) {
  return zvhecInvalidParameter;
}

} // namespace

// zvLoadHttpApiLibrary answers 3 with all entry points present, 2 with one missing and 1 without a
// provider. With 2 or 1, acquiring a context gives an empty reference and does not raise.
TEST_F(HttpApiLayer, LibraryStateByProvider) {
  EXPECT_EQ(zvLoadHttpApiLibrary(), 3);
  // The built-in provider fills every entry point; those no caller uses answer 50.
  TzvHttpApiProvider builtIn = zvBuiltInHttpApiProvider();
  for (const char* name : zvcHttpApiEntryPointNames) EXPECT_NE(*builtIn.Slot(name), nullptr) << name;
  // These are called without arguments through one shared signature, which suits only entry points
  // that do nothing but answer 50.
  for (const char* name : {"HttpGetExtension", "HttpDeclarePush", "HttpWaitForDemandStart", "HttpAddUrl"})
    EXPECT_EQ(reinterpret_cast<TzvHttpUnsupportedProc>(*builtIn.Slot(name))(), zvhecNotSupported) << name;

  // One missing entry point: loaded, but not usable.
  TzvHttpApiProvider partial = zvBuiltInHttpApiProvider();
  *partial.Slot("HttpGetExtension") = nullptr;
  zvHttpApiResetForTests(&partial);
  EXPECT_EQ(zvLoadHttpApiLibrary(), 2);
  EXPECT_FALSE(zvHttpAcquireConfigContext());
  // The state is kept for the process: completing the provider afterwards changes nothing.
  *partial.Slot("HttpGetExtension") = zvBuiltInHttpApiProvider().Entries.back();
  // Still 2, because the first load after the reset fixed the answer; only another reset makes the
  // layer look again.
  EXPECT_EQ(zvLoadHttpApiLibrary(), 2);

  zvHttpApiResetForTests(nullptr);
  EXPECT_EQ(zvLoadHttpApiLibrary(), 1);
  EXPECT_FALSE(zvHttpAcquireConfigContext());
  EXPECT_FALSE(zvHttpAcquireServerContext());
}

TEST_F(HttpApiLayer, WithoutTheLibraryARecordChangeRaises1114) {
  zvHttpApiResetForTests(nullptr);
  // Created outside the try block: building a registration needs no library, and only scrAdd is
  // expected to raise.
  TzvSslCertRegistration reg =
      TzvSslCertRegistration::CreateForIp(u"127.0.0.1", 443, TzvBytes(20, 0xAB), 0, u"MY");
  try {
    reg.scrAdd();
    FAIL() << "no exception";
  } catch (const EzvHttpApiException& e) {
    // ErrorCode is the layer's own number for a failed call, while OSError carries the system's
    // code.
    EXPECT_EQ(e.ErrorCode(), 11047);
    EXPECT_EQ(e.OSError(), 1114);
    EXPECT_NE(e.Message().find(u"Http.sys API"), TzvString::npos) << zvStringToUtf8(e.Message());
  }
}

TEST_F(HttpApiLayer, CheckRaisesWithTheLayersTexts) {
  // Cleared first, so the check after the call shows that a successful code leaves errno alone.
  errno = 0;
  EXPECT_NO_THROW(zvHttpCheck(0, u"ignored"));
  EXPECT_EQ(errno, 0);
  struct Case {
    uint32_t Code;
    std::u16string_view Action;
    std::u16string_view Message;
  };
  // Each text ends with the code in hexadecimal and decimal: 122 is 7 * 16 + 10, so "($7A/122)".
  // An empty action is replaced by "Http.sys API".
  const Case cases[] = {
      {2, u"HttpQueryServiceConfiguration",
       u"Operating system error in HttpQueryServiceConfiguration: The system cannot find the file specified. ($2/2)"},
      {122, u"", u"Operating system error in Http.sys API: The data area passed to a system call is too small. ($7A/122)"},
      {995, u"HttpReceiveHttpRequest",
       u"Operating system error in HttpReceiveHttpRequest: The I/O operation has been aborted because of either a "
       u"thread exit or an application request. ($3E3/995)"},
  };
  for (const Case& c : cases) {
    try {
      zvHttpCheck(c.Code, c.Action);
      ADD_FAILURE() << c.Code;
    } catch (const EzvHttpApiException& e) {
      EXPECT_EQ(e.ErrorCode(), 11047);
      EXPECT_EQ(e.OSError(), static_cast<int32_t>(c.Code));
      EXPECT_NE(e.Message().find(c.Message), TzvString::npos) << zvStringToUtf8(e.Message());
      // The failing code is also left in errno.
      EXPECT_EQ(errno, static_cast<int>(c.Code));
    }
  }
}

TEST_F(HttpApiLayer, ContextsGiveOnlyTheirOwnInterface) {
  // The use counts belong to the whole process, so the test compares against their starting values
  // instead of zero.
  const int configBefore = zvHttpApiBuiltInUses(zvcHttpInitializeConfig);
  const int serverBefore = zvHttpApiBuiltInUses(zvcHttpInitializeServer);
  {
    TzvRef<IzvHttpApiConfigContext> config = zvHttpAcquireConfigContext();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->GetFlags(), zvcHttpInitializeConfig);
    EXPECT_FALSE(config->ServerInterface());
    EXPECT_FALSE(zvQueryInterface<IzvHttpApiServerContext>(config));

    TzvRef<IzvHttpApiServerContext> server = zvHttpAcquireServerContext();
    ASSERT_TRUE(server);
    EXPECT_FALSE(server->ConfigInterface());
    EXPECT_FALSE(zvQueryInterface<IzvHttpApiConfigContext>(server));
    EXPECT_EQ(zvHttpApiBuiltInUses(zvcHttpInitializeConfig), configBefore + 1);
    EXPECT_EQ(zvHttpApiBuiltInUses(zvcHttpInitializeServer), serverBefore + 1);

    // One context with both flags counts as a use of each kind and gives both interfaces.
    TzvRef<IzvHttpApiContext> both = zvHttpAcquireContext(zvcHttpInitializeServer | zvcHttpInitializeConfig);
    EXPECT_TRUE(zvHttpServerInterface(both));
    EXPECT_TRUE(zvHttpConfigInterface(both));
    // The interface keeps the context alive after the context's own reference is gone.
    TzvRef<IzvHttpApiConfigContext> kept = zvHttpConfigInterface(both);
    both = nullptr;
    // Two config uses remain: the first context and the combined one, which now lives only through
    // the kept interface.
    EXPECT_EQ(zvHttpApiBuiltInUses(zvcHttpInitializeConfig), configBefore + 2);
  }
  // The last release of each context ends its use.
  EXPECT_EQ(zvHttpApiBuiltInUses(zvcHttpInitializeConfig), configBefore);
  EXPECT_EQ(zvHttpApiBuiltInUses(zvcHttpInitializeServer), serverBefore);
}

TEST_F(HttpApiLayer, FailedInitializeRaisesWithItsName) {
  TzvHttpApiProvider failing = zvBuiltInHttpApiProvider();
  // Only this slot is replaced, so the library still counts as usable and the failure comes from
  // the initialize call itself. That raises, unlike a missing library, which gives an empty
  // reference.
  failing.Set("HttpInitialize", static_cast<TzvHttpInitializeProc>(&httpApiTestFailingInitialize));
  zvHttpApiResetForTests(&failing);
  try {
    zvHttpAcquireConfigContext();
    FAIL() << "no exception";
  } catch (const EzvHttpApiException& e) {
    EXPECT_EQ(e.OSError(), 87);
    EXPECT_NE(e.Message().find(u"HttpInitialize"), TzvString::npos);
  }
}

TEST(HttpSockAddr, ParsesIPv4IntoThePlatformLayout) {
  TzvSockAddrIn addr{};
  // Filled with a non-zero pattern, so a byte the conversion fails to write shows up in the
  // comparison, the eight trailing zeros included.
  addr.fill(0xEE);
  zvUnicodeStringToSockAddrIn(u"127.0.0.1", 443, addr);
  // The family 2 is stored low byte first, the port high byte first (443 = 1 * 256 + 187, so 0x01,
  // 0xBB), then the address bytes in reading order.
  const TzvSockAddrIn expected = {2, 0, 0x01, 0xBB, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(addr, expected);
  EXPECT_EQ(zvSockAddrPort(addr), 443);

  // Refused are a host name, an empty text, an address of three parts, an IPv6 address and a part
  // above 255; the message repeats the rejected text.
  for (const char16_t* bad : {u"localhost", u"", u"127.0.0", u"::1", u"256.1.1.1"}) {
    try {
      zvUnicodeStringToSockAddrIn(bad, 443, addr);
      ADD_FAILURE() << zvStringToUtf8(bad);
    } catch (const EzvBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), 9986);
      EXPECT_NE(e.Message().find(u"Invalid IP: " + TzvString(bad)), TzvString::npos) << zvStringToUtf8(e.Message());
    }
  }
}

// Certificate stores, certificates and chains over PEM folders, with a CA and certificates made at test time.
#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <ctime>

#include "zvTestTempFolder.h"
#include "zvplTestCertificates.h"
#include "zvllException.h"
#include "zvthWinCryptUtils.h"

namespace {

// Each test gets its own certs folder as the root for certificate stores, a CA and a localhost
// certificate signed by it. A test opens stores by name, wraps the OpenSSL certificate in a
// context and adds it; AddCertificate returns a context tied to the stored copy, and key, friendly
// name, chain and deletion are then exercised through such contexts. The root is state outside the
// fixture, so it must be set before a store is opened and is cleared again afterwards.
class CertStores : public TzvTempFolderTest {
protected:
  void SetUp() override {
    ::mkdir(TempFolder.File("certs").c_str(), 0755);
    zvCertSetRoot(TempFolder.File("certs"));
    TzvplTestCertOptions ca;
    ca.CommonName = "Zorvane Test CA";
    ca.Organization = "Zorvane";
    ca.IsCa = true;
    Ca = zvplMakeTestCert(ca);
    TzvplTestCertOptions server;
    server.CommonName = "localhost";
    server.DnsNames = {"localhost", "*.b.c"};
    server.IpAddresses = {"127.0.0.1", "::1", "10.0.0.2"};
    // Needs Ca, which signs this certificate, so the CA is made first.
    Server = zvplMakeTestCert(server, Ca.get());
  }
  // The read-only test leaves MY at mode 0555, and entries in a folder without write permission
  // cannot be removed, so the mode is restored first. Where a test never opened MY the chmod
  // fails, and its result is ignored.
  void TearDown() override {
    ::chmod(TempFolder.File("certs/MY").c_str(), 0755);
    zvCertSetRoot({});
  }

  std::unique_ptr<TzvplTestCert> Ca;
  std::unique_ptr<TzvplTestCert> Server;
};

TDateTime certTestUtc(time_t aTime) {
  return static_cast<double>(aTime) / 86400.0 + 25569.0;
}

} // namespace

TEST_F(CertStores, CertificateReaders) {
  TzvRef<IzvCertContext> c = zvWrapCertContext(Server->CertRef());
  const TzvBytes hash = c->GetHash();
  ASSERT_EQ(hash.size(), 20u);
  unsigned char md[20];
  unsigned int len = 0;
  X509_digest(Server->Cert(), EVP_sha1(), md, &len);
  EXPECT_EQ(hash, TzvBytes(md, md + 20));
  EXPECT_EQ(c->GetSubject(), u"localhost");
  // The organization comes before the common name. The server certificate was given no
  // organization, so its subject has no comma.
  EXPECT_EQ(c->GetIssuer(), u"Zorvane, Zorvane Test CA");
  EXPECT_EQ(c->GetDnsNames(), (std::vector<TzvString>{u"localhost", u"*.b.c"}));
  // The IPv6 entry keeps its place as 0.
  const uint8_t lo[4] = {127, 0, 0, 1};
  const uint8_t ten[4] = {10, 0, 0, 2};
  uint32_t loValue = 0, tenValue = 0;
  std::memcpy(&loValue, lo, 4);
  std::memcpy(&tenValue, ten, 4);
  EXPECT_EQ(c->GetIpAddresses(), (std::vector<uint32_t>{loValue, 0u, tenValue}));
  EXPECT_EQ(c->GetFriendlyName(), u"");

  // Validity in UTC: an hour back and thirty days ahead, within the minute the test took.
  const time_t now = ::time(nullptr);
  EXPECT_NEAR(c->GetNotBefore(), certTestUtc(now - 3600), 60.0 / 86400);
  EXPECT_NEAR(c->GetNotAfter(), certTestUtc(now + 30L * 86400), 60.0 / 86400);
  const double days = c->GetDaysRemaining();
  EXPECT_NEAR(days, 30.0, 60.0 / 86400);
  // A count cut to whole days would equal its own floor, so this demands the fraction of a day.
  EXPECT_NE(days, std::floor(days));

  TzvplTestCertOptions expired;
  expired.NotBeforeOffset = -10 * 86400;
  expired.NotAfterOffset = -86400;
  // The temporary test certificate is destroyed at the end of this statement, so the context has
  // to keep the certificate alive by itself.
  TzvRef<IzvCertContext> old = zvWrapCertContext(zvplMakeTestCert(expired, Ca.get())->CertRef());
  // Expired a day ago, yet the answer stops at 0 instead of going to -1.
  EXPECT_EQ(old->GetDaysRemaining(), 0.0);
}

TEST_F(CertStores, HostNameMatching) {
  TzvplTestCertOptions wild;
  // The wildcard covers more than one label, so x.a.b.c matches too. The bare b.c has its own
  // entry, which B.C matches regardless of case.
  wild.DnsNames = {"*.b.c", "b.c"};
  TzvRef<IzvCertContext> w = zvWrapCertContext(zvplMakeTestCert(wild, Ca.get())->CertRef());
  TzvplTestCertOptions plain;
  // Only the common name is set here, so localhost has to match through it; the host name must
  // match whole, hence host fails.
  plain.CommonName = "localhost";
  TzvRef<IzvCertContext> p = zvWrapCertContext(zvplMakeTestCert(plain, Ca.get())->CertRef());
  struct Case {
    IzvCertContext* Cert;
    const char16_t* Host;
    bool Match;
  };
  const Case cases[] = {
      {w.Get(), u"a.b.c", true},   {w.Get(), u"x.a.b.c", true}, {w.Get(), u"B.C", true},
      {w.Get(), u"b.d", false},    {w.Get(), u"c", false},      {w.Get(), u"", false},
      {p.Get(), u"localhost", true}, {p.Get(), u"LocalHost", true}, {p.Get(), u"host", false},
      {p.Get(), u"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.Cert->MatchesHostName(c.Host), c.Match) << zvStringToUtf8(c.Host);
}

TEST_F(CertStores, AddFindAndDelete) {
  TzvRef<IzvCertStore> my = zvCertOpenStoreLocalMachine(u"MY");
  TzvRef<IzvCertStore> root = zvCertOpenStoreLocalMachine(u"ROOT");
  TzvRef<IzvCertStore> request = zvCertOpenStoreLocalMachine(u"REQUEST");
  EXPECT_FALSE(my->GetReadOnly());
  EXPECT_EQ(my->GetHandle(), TempFolder.File("certs/MY/"));

  // An enrolled certificate with its key and friendly name waits in REQUEST.
  TzvRef<IzvCertContext> enrolled = request->AddCertificate(zvWrapCertContext(Server->CertRef()));
  // Key and name are attached to the context returned by the add, since that one belongs to
  // REQUEST.
  zvCertStorePrivateKey(request, enrolled, Server->KeyPem());
  zvCertSetFriendlyName(enrolled, u"Zorvane Test Certificate");
  const std::string thumb = zvCertThumbprint(Server->Cert());
  struct stat st {};
  ASSERT_EQ(::stat(TempFolder.File("certs/REQUEST/" + thumb + ".key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TzvRef<IzvCertContext> found = request->FindByFriendlyName(u"zorvane test CERTIFICATE");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->GetFriendlyName(), u"Zorvane Test Certificate");
  EXPECT_FALSE(request->FindByFriendlyName(u"other"));

  // Into MY with name and key, into ROOT without the key; a second add replaces.
  TzvRef<IzvCertContext> inMy = my->AddCertificate(found);
  EXPECT_EQ(inMy->GetFriendlyName(), u"Zorvane Test Certificate");
  EXPECT_EQ(zvCertReadPrivateKey(inMy), Server->KeyPem());
  TzvRef<IzvCertContext> inRoot = root->AddCertificate(found);
  EXPECT_EQ(zvCertReadPrivateKey(inRoot), "");
  // Adding the same certificate again replaces the copy, its friendly name included.
  zvCertSetFriendlyName(inMy, u"Old name");
  EXPECT_EQ(my->FindByHash(inMy->GetHash())->GetFriendlyName(), u"Old name");
  EXPECT_TRUE(my->AddCertificate(found));
  EXPECT_EQ(my->FindByHash(inMy->GetHash())->GetFriendlyName(), u"Zorvane Test Certificate");
  EXPECT_FALSE(my->FindByFriendlyName(u"Old name"));
  // Deleting removes the key file as well and empties the context, whose readers then answer with
  // empty values instead of failing. The copy in MY is independent and is still found below.
  found->DeleteFromStore();
  EXPECT_EQ(found->GetContext(), nullptr);
  EXPECT_TRUE(found->GetHash().empty());
  EXPECT_EQ(found->GetSubject(), u"");
  EXPECT_FALSE(found->MatchesHostName(u"localhost"));
  EXPECT_FALSE(request->FindByFriendlyName(u"Zorvane Test Certificate"));
  EXPECT_NE(::stat(TempFolder.File("certs/REQUEST/" + thumb + ".key").c_str(), &st), 0);

  TzvRef<IzvCertContext> byHash = my->FindByHash(inMy->GetHash());
  ASSERT_TRUE(byHash);
  EXPECT_EQ(byHash->GetHash(), inMy->GetHash());
  EXPECT_FALSE(root->FindByHash(zvWrapCertContext(Ca->CertRef())->GetHash()));
}

TEST_F(CertStores, EmptyHashDoesNotReadTheStore) {
  TzvRef<IzvCertStore> my = zvCertOpenStoreLocalMachine(u"MY");
  // With the store's folder unreadable and gone, an empty hash still answers none without failing.
  ::rmdir(TempFolder.File("certs/MY").c_str());
  EXPECT_FALSE(my->FindByHash({}));
}

TEST_F(CertStores, ChainReachesTheCaInRoot) {
  TzvRef<IzvCertStore> my = zvCertOpenStoreLocalMachine(u"MY");
  TzvRef<IzvCertContext> cert = my->AddCertificate(zvWrapCertContext(Server->CertRef()));
  // With ROOT still empty a chain is returned all the same, and the missing trust shows only in
  // its error status.
  TzvRef<IzvCertChainContext> untrusted = cert->GetChain();
  ASSERT_TRUE(untrusted);
  EXPECT_NE(untrusted->GetTrustErrorStatus(), 0);

  zvCertOpenStoreLocalMachine(u"ROOT")->AddCertificate(zvWrapCertContext(Ca->CertRef()));
  // The same context is asked again, so the chain has to reflect what ROOT holds now. Index 0 is
  // the certificate itself and index 1 its issuer.
  TzvRef<IzvCertChainContext> chain = cert->GetChain();
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->GetTrustErrorStatus(), 0);
  ASSERT_EQ(chain->GetLength(), 2);
  EXPECT_EQ(chain->GetCertificate(0)->GetHash(), cert->GetHash());
  EXPECT_EQ(chain->GetCertificate(1)->GetSubject(), u"Zorvane, Zorvane Test CA");
}

TEST_F(CertStores, ReadOnlyStoresAndMissingRoot) {
  // Opened only for its side effect: this creates the MY folder that the chmod needs.
  zvCertOpenStoreLocalMachine(u"MY");
  ASSERT_EQ(::chmod(TempFolder.File("certs/MY").c_str(), 0555), 0);
  TzvRef<IzvCertStore> my = zvCertOpenStoreLocalMachine(u"MY");
  EXPECT_TRUE(my->GetReadOnly());
  EXPECT_THROW(my->AddCertificate(zvWrapCertContext(Server->CertRef())), EzvBaseException);

  zvCertSetRoot(TempFolder.File("missing"));
  try {
    zvCertOpenStoreLocalMachine(u"MY");
    FAIL() << "no exception";
  } catch (const EzvBaseException& e) {
    EXPECT_NE(e.Message().find(u"CertOpenStore"), TzvString::npos);
  }
  // With a valid root again, the refusal below is due to the store name, which would lead out of
  // the root.
  zvCertSetRoot(TempFolder.File("certs"));
  EXPECT_THROW(zvCertOpenStoreLocalMachine(u"../x"), EzvBaseException);
}

TEST_F(CertStores, DialogsAnswerCancelled) {
  TzvRef<IzvCertStore> my = zvCertOpenStoreLocalMachine(u"MY");
  TzvRef<IzvCertContext> c = my->AddCertificate(zvWrapCertContext(Server->CertRef()));
  EXPECT_FALSE(my->SelectDialog(nullptr, u"Select", u"", {TzvCertSelectColumn::Location}));
  EXPECT_NO_THROW(EXPECT_FALSE(c->ViewDialog(nullptr, u"View")));
  EXPECT_NO_THROW(EXPECT_FALSE(c->ImportDialog(my, u"Import", nullptr)));
  EXPECT_EQ(zvSelectDontUseColumnsToDWORD({}), 0u);
  // Each column is one bit: 0x01 and 0x20 combine to 0x21. Bits beyond the six known columns are
  // dropped, so 0xFFFF becomes 0x3F.
  EXPECT_EQ(zvSelectDontUseColumnsToDWORD({TzvCertSelectColumn::IssuedTo, TzvCertSelectColumn::Expiration}), 0x21u);
  EXPECT_EQ(zvSelectDontUseColumnsToDWORD(TzvCertSelectColumns::FromBits(0xFFFF)), 0x3Fu);
}

// The per-user interception authority: its files and their modes, reuse,
// remaking after damage, and the certificates it mints, checked by OpenSSL and
// over real TLS on 127.0.0.1.
#include "platform/tls/certificate_authority.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "platform/tls/tls_client.h"
#include "support/origin_server.h"
#include "support/temp_folder.h"
#include "support/test_pki.h"
#include "support/watchdog.h"

namespace velonix::tls {
namespace {

namespace fs = std::filesystem;
using testing::OriginResponse;
using testing::OriginServer;
using testing::OriginTls;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::Watchdog;

unsigned Mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Cert = std::unique_ptr<X509, X509Free>;

Cert Parse(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// X509_V_OK when leaf verifies against ca for host (a name or an address).
int Verify(const std::string& ca_pem, const std::string& leaf_pem, const std::string& host) {
  Cert ca = Parse(ca_pem);
  Cert leaf = Parse(leaf_pem);
  if (!ca || !leaf) return -1;
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.get(), nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (IsIpLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  int result = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return result;
}

// "Example.Test." -> "Example_Test_", for test names.
std::string Identifier(std::string text) {
  for (char& c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return text;
}

class CertificateAuthorityTest : public ::testing::Test {
 protected:
  Watchdog watchdog_{60, "a certificate authority test"};
  TempFolder temp_{"velonix-ca"};
  fs::path folder_ = temp_.path() / "config" / "interception";
};

TEST_F(CertificateAuthorityTest, FirstUseMakesAPrivateFolderAndKeyFiles) {
  CertificateAuthority ca(folder_);
  EXPECT_TRUE(ca.made_new());
  EXPECT_EQ(ca.remade_because(), "there was none");
  EXPECT_EQ(Mode(folder_), 0700u);
  EXPECT_EQ(Mode(folder_ / "authority-key.pem"), 0600u);
  EXPECT_EQ(Mode(folder_ / "leaf-key.pem"), 0600u);
  EXPECT_EQ(ca.CertificateFile(), folder_ / "authority.pem");
  EXPECT_EQ(ReadAll(ca.CertificateFile()), ca.CertificatePem());
  EXPECT_EQ(ca.CertificatePem().rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  // Nothing left over from the atomic writes.
  for (const auto& entry : fs::directory_iterator(folder_)) {
    EXPECT_TRUE(entry.path().filename() == ".lock" || entry.path().extension() == ".pem") << entry.path();
  }
  Cert cert = Parse(ca.CertificatePem());
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_check_ca(cert.get()), 1);
}

TEST_F(CertificateAuthorityTest, AWideFolderIsMadePrivate) {
  fs::create_directories(folder_);
  fs::permissions(folder_, fs::perms::all);
  CertificateAuthority ca(folder_);
  EXPECT_EQ(Mode(folder_), 0700u);
}

TEST_F(CertificateAuthorityTest, AFolderThatIsALinkIsRefusedInWords) {
  fs::create_directories(temp_.path() / "elsewhere");
  fs::create_directories(folder_.parent_path());
  fs::create_directory_symlink(temp_.path() / "elsewhere", folder_);
  try {
    CertificateAuthority ca(folder_);
    ADD_FAILURE() << "a linked folder was used";
  } catch (const TlsError& error) {
    EXPECT_NE(std::string(error.what()).find("is not a folder"), std::string::npos) << error.what();
  }
  EXPECT_TRUE(fs::is_empty(temp_.path() / "elsewhere"));
}

TEST_F(CertificateAuthorityTest, SecondStartReusesTheAuthority) {
  std::string pem, spki, authority_spki;
  {
    CertificateAuthority first(folder_);
    pem = first.CertificatePem();
    spki = first.SpkiSha256Base64();
    authority_spki = first.AuthoritySpkiSha256Base64();
  }
  CertificateAuthority second(folder_);
  EXPECT_FALSE(second.made_new());
  EXPECT_EQ(second.remade_because(), "");
  EXPECT_EQ(second.CertificatePem(), pem);
  EXPECT_EQ(second.SpkiSha256Base64(), spki);
  EXPECT_EQ(second.AuthoritySpkiSha256Base64(), authority_spki);
  EXPECT_NE(spki, authority_spki);
}

struct Damage {
  const char* name;
  std::function<void(const fs::path& folder)> apply;
  const char* reason;
};

class DamagedAuthority : public CertificateAuthorityTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedAuthority, IsMadeAgain) {
  std::string old_pem;
  {
    CertificateAuthority first(folder_);
    old_pem = first.CertificatePem();
  }
  GetParam().apply(folder_);
  {
    CertificateAuthority again(folder_);
    EXPECT_TRUE(again.made_new());
    EXPECT_EQ(again.remade_because(), GetParam().reason);
    EXPECT_NE(again.CertificatePem(), old_pem);
    EXPECT_EQ(Mode(folder_ / "authority-key.pem"), 0600u);
    EXPECT_EQ(Verify(again.CertificatePem(), again.LeafPem("example.test"), "example.test"), X509_V_OK);
  }
  CertificateAuthority third(folder_);
  EXPECT_FALSE(third.made_new()) << third.remade_because();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedAuthority,
    ::testing::Values(
        Damage{"TruncatedKey",
               [](const fs::path& f) {
                 std::string key = ReadAll(f / "authority-key.pem");
                 WriteAll(f / "authority-key.pem", key.substr(0, key.size() / 2));
               },
               "its key cannot be read"},
        Damage{"MissingKey", [](const fs::path& f) { fs::remove(f / "authority-key.pem"); },
               "its key is missing"},
        Damage{"KeyReadableByOthers",
               [](const fs::path& f) { ::chmod((f / "authority-key.pem").c_str(), 0644); },
               "its key is readable by others"},
        Damage{"GarbageCertificate", [](const fs::path& f) { WriteAll(f / "authority.pem", "garbage\n"); },
               "its certificate cannot be read"},
        Damage{"CertificateOfAnotherKey",
               [](const fs::path& f) {
                 TempFolder other("velonix-ca-other");
                 CertificateAuthority another(other.path() / "ca");
                 WriteAll(f / "authority.pem", another.CertificatePem());
               },
               "its certificate does not match its key"},
        Damage{"NotACa",
               [](const fs::path& f) {
                 WriteAll(f / "authority.pem",
                          testing::SelfSignedPem(f / "authority-key.pem", false, -3600, 86400L * 365));
               },
               "its certificate is not a CA's"},
        Damage{"Expired",
               [](const fs::path& f) {
                 WriteAll(f / "authority.pem",
                          testing::SelfSignedPem(f / "authority-key.pem", true, -86400L * 400, -86400));
               },
               "its certificate expires"},
        Damage{"ExpiresSoon",
               [](const fs::path& f) {
                 WriteAll(f / "authority.pem",
                          testing::SelfSignedPem(f / "authority-key.pem", true, -3600, 86400L * 10));
               },
               "its certificate expires"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CertificateAuthorityTest, ADamagedLeafKeyIsMadeAgainAlone) {
  std::string pem, spki;
  {
    CertificateAuthority first(folder_);
    pem = first.CertificatePem();
    spki = first.SpkiSha256Base64();
  }
  WriteAll(folder_ / "leaf-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n");
  CertificateAuthority again(folder_);
  EXPECT_FALSE(again.made_new());
  EXPECT_EQ(again.CertificatePem(), pem);
  EXPECT_NE(again.SpkiSha256Base64(), spki);
  EXPECT_EQ(Mode(folder_ / "leaf-key.pem"), 0600u);
}

TEST_F(CertificateAuthorityTest, SpkiHashesNameTheKeysTheCertificatesCarry) {
  CertificateAuthority ca(folder_);
  EXPECT_EQ(ca.SpkiSha256Base64().size(), 44u);  // 32 bytes in base64
  EXPECT_EQ(testing::SpkiOfPem(ca.LeafPem("example.test")), ca.SpkiSha256Base64());
  EXPECT_EQ(testing::SpkiOfPem(ca.LeafPem("127.0.0.1")), ca.SpkiSha256Base64());
  EXPECT_EQ(testing::SpkiOfPem(ca.CertificatePem()), ca.AuthoritySpkiSha256Base64());
}

struct MintCase {
  const char* host;
  const char* checked_as;
  bool valid;
};

class MintedLeaf : public CertificateAuthorityTest, public ::testing::WithParamInterface<MintCase> {};

TEST_P(MintedLeaf, VerifiesForItsHostOnly) {
  CertificateAuthority ca(folder_);
  const MintCase& c = GetParam();
  int result = Verify(ca.CertificatePem(), ca.LeafPem(c.host), c.checked_as);
  if (c.valid) {
    EXPECT_EQ(result, X509_V_OK) << X509_verify_cert_error_string(result);
  } else {
    EXPECT_TRUE(result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH)
        << X509_verify_cert_error_string(result);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, MintedLeaf,
    ::testing::Values(MintCase{"example.test", "example.test", true},
                      MintCase{"Example.Test.", "example.test", true},
                      MintCase{"a-very.long_label.example.test", "a-very.long_label.example.test", true},
                      MintCase{"example.test", "other.test", false},
                      MintCase{"example.test", "www.example.test", false},
                      MintCase{"127.0.0.1", "127.0.0.1", true}, MintCase{"127.0.0.1", "127.0.0.2", false},
                      MintCase{"[::1]", "::1", true}, MintCase{"::1", "::2", false}),
    [](const auto& info) {
      return std::to_string(info.index) + "_" + Identifier(info.param.host) + "_as_" +
             Identifier(info.param.checked_as);
    });

TEST_F(CertificateAuthorityTest, MintedLeavesAreShortLivedBackdatedAndDistinct) {
  CertificateAuthority ca(folder_);
  Cert a = Parse(ca.LeafPem("a.example.test"));
  Cert b = Parse(ca.LeafPem("b.example.test"));
  ASSERT_TRUE(a && b);
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(a.get()), X509_get0_notAfter(a.get())), 1);
  EXPECT_EQ(days, 30);
  EXPECT_EQ(seconds, 3600);
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(a.get()), nullptr), 1);  // to now
  EXPECT_GE(days * 86400 + seconds, 3590);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a.get()), X509_get0_serialNumber(b.get())), 0);
  EXPECT_EQ(X509_check_ca(a.get()), 0);
  EXPECT_EQ(X509_check_purpose(a.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
}

TEST_F(CertificateAuthorityTest, LeavesAreKeptInABoundedCache) {
  CertificateAuthority ca(folder_, 2);
  std::string a = ca.LeafPem("a.test");
  EXPECT_EQ(ca.LeafPem("A.TEST"), a);
  EXPECT_EQ(ca.ServerContext("a.test"), ca.ServerContext("a.test"));
  EXPECT_EQ(ca.MintedCount(), 1u);
  (void)ca.LeafPem("b.test");
  (void)ca.LeafPem("c.test");  // a.test is the least recently used: it goes
  EXPECT_EQ(ca.MintedCount(), 3u);
  EXPECT_NE(ca.LeafPem("a.test"), a);
  EXPECT_EQ(ca.MintedCount(), 4u);
}

TEST_F(CertificateAuthorityTest, BadHostsAreRefused) {
  CertificateAuthority ca(folder_);
  for (const char* host : {"", ".", "a..b", "bad host", "evil.test,DNS:bank.test", "x/y", "[::1",
                           "label-longer-than-sixty-three-characters-is-not-a-label-in-dns-at-all.test"}) {
    SCOPED_TRACE(host);
    EXPECT_THROW((void)ca.LeafPem(host), std::invalid_argument);
  }
  EXPECT_EQ(ca.MintedCount(), 0u);
}

TEST_F(CertificateAuthorityTest, ConcurrentMintingGivesOneCertificatePerHost) {
  CertificateAuthority ca(folder_);
  constexpr int kHosts = 20;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::map<std::string, std::set<std::string>> seen;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        std::string host = "h" + std::to_string((i + t) % kHosts) + ".example.test";
        std::string pem = ca.LeafPem(host);
        auto context = ca.ServerContext(host);
        std::lock_guard lock(mutex);
        seen[host].insert(pem);
        EXPECT_NE(context, nullptr);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ca.MintedCount(), static_cast<std::size_t>(kHosts));
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kHosts));
  for (const auto& [host, pems] : seen) {
    EXPECT_EQ(pems.size(), 1u) << host;
    EXPECT_EQ(Verify(ca.CertificatePem(), *pems.begin(), host), X509_V_OK) << host;
  }
}

struct TlsCase {
  const char* minted_for;
  const char* client_host;
  const char* failure;  // "" when it must verify
};

class InterceptedTls : public CertificateAuthorityTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(InterceptedTls, ServerContextPresentsTheMintedCertificate) {
  const TlsCase& c = GetParam();
  CertificateAuthority ca(folder_);
  ScopedEnv file("SSL_CERT_FILE", ca.CertificateFile().c_str());
  ScopedEnv dir("SSL_CERT_DIR", temp_.path().c_str());
  OriginServer server(OriginTls{{}, {}, ca.ServerContext(c.minted_for)});
  OriginResponse ok;
  ok.body = "intercepted";
  server.Route("/", ok);
  ClientContext client;
  boost::asio::io_context io;
  TlsStream stream(io, client.context());
  HandshakeResult result =
      ConnectAndHandshake(io, stream, client, c.client_host, server.port(), std::chrono::seconds(10));
  EXPECT_EQ(result.failure, c.failure);
  if (!result.ok()) return;
  EXPECT_EQ(result.alpn, "http/1.1");
  namespace http = boost::beast::http;
  http::request<http::empty_body> request(http::verb::get, "/", 11);
  request.set(http::field::host, c.client_host);
  http::write(stream, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  EXPECT_EQ(response.body(), "intercepted");
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, InterceptedTls,
    ::testing::Values(TlsCase{"localhost", "localhost", ""}, TlsCase{"127.0.0.1", "127.0.0.1", ""},
                      TlsCase{"localhost", "127.0.0.1", "certificate name does not match"},
                      TlsCase{"127.0.0.1", "localhost", "certificate name does not match"}),
    [](const auto& info) {
      return Identifier(info.param.minted_for) + "_as_" + Identifier(info.param.client_host);
    });

TEST_F(CertificateAuthorityTest, WithoutTrustingTheAuthorityTheLeafFails) {
  CertificateAuthority ca(folder_);
  ScopedEnv file("SSL_CERT_FILE", nullptr);
  ScopedEnv dir("SSL_CERT_DIR", nullptr);
  OriginServer server(OriginTls{{}, {}, ca.ServerContext("127.0.0.1")});
  ClientContext client;
  boost::asio::io_context io;
  TlsStream stream(io, client.context());
  HandshakeResult result =
      ConnectAndHandshake(io, stream, client, "127.0.0.1", server.port(), std::chrono::seconds(10));
  // The server sends the authority's certificate along, which nobody here trusts.
  EXPECT_EQ(result.failure, "self-signed certificate in the chain");
}

TEST_F(CertificateAuthorityTest, DefaultFolderIsUnderTheUsersConfig) {
  ScopedEnv config("XDG_CONFIG_HOME", "/tmp/velonix-config-test");
  EXPECT_EQ(CertificateAuthority::DefaultFolder(), fs::path("/tmp/velonix-config-test/Velonix/interception"));
}

}  // namespace
}  // namespace velonix::tls

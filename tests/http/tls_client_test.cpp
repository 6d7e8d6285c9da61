// The TLS client against real https servers on 127.0.0.1 with certificates the
// tests make: what verifies, what fails and in which words, what resumes.
#include "platform/tls/tls_client.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "support/loopback.h"
#include "support/origin_server.h"
#include "support/test_pki.h"
#include "support/watchdog.h"

namespace velonix::tls {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using testing::CertFiles;
using testing::OriginResponse;
using testing::OriginServer;
using testing::OriginTls;
using testing::ScopedEnv;
using testing::TestPki;
using testing::Watchdog;

// Far below the 60 seconds of the fixture's watchdog, so a stuck handshake ends as an ordinary
// test failure first.
constexpr auto kTimeout = std::chrono::seconds(10);

// After a failed handshake, status stays 0 and body stays empty, because Fetch returns before
// sending anything.
struct Fetched {
  HandshakeResult handshake;
  int status = 0;
  std::string body;
};

// One connection: handshake, GET path, read the answer.
Fetched Fetch(ClientContext& client, const std::string& host, std::uint16_t port,
              const std::string& path = "/") {
  // Each call has its own io_context and stream, and shares just the ClientContext. That lets
  // several threads call Fetch at once with one client.
  asio::io_context io;
  TlsStream stream(io, client.context());
  Fetched fetched;
  fetched.handshake = ConnectAndHandshake(io, stream, client, host, port, kTimeout);
  // Stops before the request is written. The tests that expect no request at the server rely on
  // this.
  if (!fetched.handshake.ok()) return fetched;
  http::request<http::empty_body> request(http::verb::get, path, 11);
  request.set(http::field::host, host + ":" + std::to_string(port));
  // One request per connection, so a second Fetch must shake hands again, which the resumption
  // tests need.
  request.set(http::field::connection, "close");
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  boost::system::error_code ec;
  // Besides the answer, this read takes in TLS 1.3 session tickets, which a server sends after the
  // handshake. Without a read, the client might have no session to resume.
  http::read(stream, buffer, response, ec);
  EXPECT_FALSE(ec) << ec.message();
  fetched.status = response.result_int();
  fetched.body = response.body();
  return fetched;
}

// The caller keeps the server through the unique_ptr and must hold it while fetching; the returned
// reference is a convenience. The null third member means that the server works from the
// certificate and key files.
OriginServer& Serve(std::unique_ptr<OriginServer>& server, const CertFiles& files) {
  server = std::make_unique<OriginServer>(OriginTls{files.cert, files.key, nullptr});
  OriginResponse hello;
  hello.body = "hello over tls";
  server->Route("/", hello);
  return *server;
}

// watchdog_ is declared first, so it is running while the certificates are made and is destroyed
// after the other members.
class TlsClientTest : public ::testing::Test {
 protected:
  Watchdog watchdog_{60, "a TLS client test"};
  TestPki pki_;
  testing::TempFolder empty_dir_{"velonix-no-certs"};
};

class GoodCertificate : public TlsClientTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(GoodCertificate, VerifiesAgainstTheTestCa) {
  // OpenSSL's default lookup takes its CA file and CA folder from these two variables. Naming the
  // test CA and an empty folder keeps the machine's own certificates out of the result. Both are
  // set before the ClientContext is built.
  ScopedEnv file("SSL_CERT_FILE", pki_.CaFile().c_str());
  ScopedEnv dir("SSL_CERT_DIR", empty_dir_.path().c_str());
  std::unique_ptr<OriginServer> server;
  Serve(server, pki_.Good());
  ClientContext client;
  Fetched fetched = Fetch(client, GetParam(), server->port());
  ASSERT_TRUE(fetched.handshake.ok()) << fetched.handshake.failure;
  EXPECT_EQ(fetched.handshake.failure, "");
  // The server's choice of protocol must come back through the handshake result, before any HTTP
  // is spoken.
  EXPECT_EQ(fetched.handshake.alpn, "http/1.1");
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, "hello over tls");
}

// An address, a name, and the same name with capitals and a closing dot; the last must be
// normalised to match the certificate.
INSTANTIATE_TEST_SUITE_P(Hosts, GoodCertificate, ::testing::Values("127.0.0.1", "localhost", "LocalHost."));

// One way for verification to fail. The certificate is given as a pointer to a TestPki member
// function, because the cases are listed before any fixture, and so any TestPki, exists.
struct FailureCase {
  const char* name;
  const CertFiles& (TestPki::*files)() const;
  const char* host;
  const char* text;
};

class BadCertificate : public TlsClientTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BadCertificate, FailsInWordsAndSendsNothing) {
  const FailureCase& c = GetParam();
  ScopedEnv file("SSL_CERT_FILE", pki_.CaFile().c_str());
  ScopedEnv dir("SSL_CERT_DIR", empty_dir_.path().c_str());
  std::unique_ptr<OriginServer> server;
  // The parentheses around pki_.*c.files are required, since a call binds tighter than the
  // member-pointer operator.
  Serve(server, (pki_.*c.files)());
  ClientContext client;
  Fetched fetched = Fetch(client, c.host, server->port());
  ASSERT_FALSE(fetched.handshake.ok());
  EXPECT_EQ(fetched.handshake.failure, c.text);
  // With no SSL object to ask for a verify result, the error code alone must still give some text.
  EXPECT_EQ(HandshakeFailureText(nullptr, fetched.handshake.error).empty(), false);
  EXPECT_TRUE(server->Requests().empty()) << "a request went to a server that failed the check";
  // A connection that failed the check must leave no session behind, or a later one could try to
  // resume it.
  EXPECT_EQ(client.SessionCount(), 0u);
}

// WrongName appears twice because addresses and DNS names are matched by separate rules, and both
// must end in the same words.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadCertificate,
    ::testing::Values(
        FailureCase{"SelfSigned", &TestPki::SelfSigned, "127.0.0.1", "self-signed certificate"},
        FailureCase{"Expired", &TestPki::Expired, "127.0.0.1", "certificate has expired"},
        FailureCase{"WrongName", &TestPki::WrongName, "127.0.0.1", "certificate name does not match"},
        FailureCase{"WrongDnsName", &TestPki::WrongName, "localhost", "certificate name does not match"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsClientTest, SystemStoreWithoutTheTestCaFails) {
  // The certificate is the good one again, but here the test CA is not named, so its issuer is
  // unknown and the handshake must fail for that reason.
  ScopedEnv file("SSL_CERT_FILE", nullptr);
  ScopedEnv dir("SSL_CERT_DIR", nullptr);
  std::unique_ptr<OriginServer> server;
  Serve(server, pki_.Good());
  ClientContext client;
  Fetched fetched = Fetch(client, "127.0.0.1", server->port());
  ASSERT_FALSE(fetched.handshake.ok());
  EXPECT_EQ(fetched.handshake.failure, "unable to get local issuer certificate");
}

// A server context from certificate files that speaks only the versions given.
std::shared_ptr<asio::ssl::context> ServerSpeaking(const CertFiles& files, int min_version, int max_version) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  // Security level 0 lets OpenSSL speak the old versions at all: the refusal
  // below must come from the client.
  SSL_CTX_set_security_level(ctx, 0);
  // Giving the same version as minimum and maximum pins the server to it, which is how the tests
  // below choose between TLS 1.2 and 1.3.
  SSL_CTX_set_min_proto_version(ctx, min_version);
  SSL_CTX_set_max_proto_version(ctx, max_version);
  context->use_certificate_chain_file(files.cert.string());
  // Loaded after the certificate, so OpenSSL can compare the two and report a key that does not
  // belong to it.
  context->use_private_key_file(files.key.string(), asio::ssl::context::pem);
  return context;
}

// The name is looked for among the subjectAltNames only: a certificate that
// names its server by the common name alone is refused, as browsers refuse
// it, in both TLS versions and with the reason in words.
struct NameCase {
  const char* name;
  const CertFiles& (TestPki::*files)() const;
  const char* host;
  const char* failure;  // "" when it verifies
};

// Each name case is paired with each TLS version: five cases and two versions make ten tests.
class SubjectAltNames : public TlsClientTest,
                        public ::testing::WithParamInterface<std::tuple<NameCase, int>> {};

TEST_P(SubjectAltNames, AloneNameTheServer) {
  const auto& [c, version] = GetParam();
  ScopedEnv file("SSL_CERT_FILE", pki_.CaFile().c_str());
  ScopedEnv dir("SSL_CERT_DIR", empty_dir_.path().c_str());
  // The file members stay empty here, and the ready-made context takes their place, pinned to the
  // version under test.
  OriginServer server(OriginTls{{}, {}, ServerSpeaking((pki_.*c.files)(), version, version)});
  OriginResponse hello;
  hello.body = "hello over tls";
  server.Route("/", hello);
  ClientContext client;
  Fetched fetched = Fetch(client, c.host, server.port());
  // An empty failure text marks a case that must verify. It returns early, so the checks below
  // apply to refusals alone.
  if (*c.failure == '\0') {
    ASSERT_TRUE(fetched.handshake.ok()) << fetched.handshake.failure;
    EXPECT_EQ(fetched.body, "hello over tls");
    return;
  }
  ASSERT_FALSE(fetched.handshake.ok());
  EXPECT_EQ(fetched.handshake.failure, c.failure);
  EXPECT_TRUE(server.Requests().empty()) << "a request went to a server that failed the check";
  EXPECT_EQ(client.SessionCount(), 0u);
}

constexpr const char* kNoSan = "certificate has no subjectAltName (a common name alone is not accepted)";

// CnOnly must fail with the message about the missing subjectAltName even where the common name
// would fit, and SanNotCn must pass on its alternative names. WrongName does have such names, so
// it gives the ordinary mismatch text instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubjectAltNames,
    ::testing::Combine(::testing::Values(NameCase{"CnOnlyByName", &TestPki::CnOnly, "localhost", kNoSan},
                                         NameCase{"CnOnlyByAddress", &TestPki::CnOnly, "127.0.0.1", kNoSan},
                                         NameCase{"SanByName", &TestPki::SanNotCn, "localhost", ""},
                                         NameCase{"SanByAddress", &TestPki::SanNotCn, "127.0.0.1", ""},
                                         NameCase{"SanOfAnotherName", &TestPki::WrongName, "localhost",
                                                  "certificate name does not match"}),
                       ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION)),
    [](const auto& info) {
      // Test names may hold letters and digits but no spaces or dots, so the version becomes a
      // plain suffix, as in CnOnlyByNameTls12.
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == TLS1_2_VERSION ? "Tls12" : "Tls13");
    });

class Resumption : public TlsClientTest, public ::testing::WithParamInterface<int> {};

TEST_P(Resumption, SecondConnectionToAnOriginResumesItsSession) {
  ScopedEnv file("SSL_CERT_FILE", pki_.CaFile().c_str());
  ScopedEnv dir("SSL_CERT_DIR", empty_dir_.path().c_str());
  OriginServer server(OriginTls{{}, {}, ServerSpeaking(pki_.Good(), GetParam(), GetParam())});
  OriginResponse hello;
  hello.body = "hello over tls";
  server.Route("/", hello);
  ClientContext client;

  // The client starts without sessions, so this handshake is a full one and stores the session
  // that the second connection uses.
  Fetched first = Fetch(client, "127.0.0.1", server.port());
  ASSERT_TRUE(first.handshake.ok()) << first.handshake.failure;
  EXPECT_FALSE(first.handshake.resumed);
  EXPECT_EQ(client.SessionCount(), 1u);

  Fetched second = Fetch(client, "127.0.0.1", server.port());
  ASSERT_TRUE(second.handshake.ok()) << second.handshake.failure;
  EXPECT_TRUE(second.handshake.resumed);
  EXPECT_EQ(second.body, "hello over tls");

  // Another name for the same server is another origin: no session of its own yet.
  Fetched other = Fetch(client, "localhost", server.port());
  ASSERT_TRUE(other.handshake.ok()) << other.handshake.failure;
  EXPECT_FALSE(other.handshake.resumed);

  // Three connections: the first and the one to "localhost" were full handshakes, and the second
  // was resumed. The client ends with one session for each of the two host names.
  EXPECT_EQ(server.AcceptedConnections(), 3u);
  EXPECT_EQ(server.FullHandshakes(), 2u);
  EXPECT_EQ(server.ResumedHandshakes(), 1u);
  EXPECT_EQ(client.SessionCount(), 2u);
}

// Both versions are run because the session arrives differently: during the handshake in TLS 1.2,
// after it in TLS 1.3.
INSTANTIATE_TEST_SUITE_P(Versions, Resumption, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const auto& info) { return info.param == TLS1_2_VERSION ? "Tls12" : "Tls13"; });

TEST_F(TlsClientTest, AServerOlderThanTls12IsRefused) {
  ScopedEnv file("SSL_CERT_FILE", pki_.CaFile().c_str());
  ScopedEnv dir("SSL_CERT_DIR", empty_dir_.path().c_str());
  // Offers TLS 1.0 and 1.1 with the good certificate, so the version is the one thing left to
  // refuse.
  OriginServer server(OriginTls{{}, {}, ServerSpeaking(pki_.Good(), TLS1_VERSION, TLS1_1_VERSION)});
  ClientContext client;
  Fetched fetched = Fetch(client, "127.0.0.1", server.port());
  ASSERT_FALSE(fetched.handshake.ok());
  EXPECT_EQ(fetched.handshake.failure, "TLS handshake failed: the server speaks no TLS version from 1.2 on");
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(TlsClientTest, ABurstOfConnectionsAfterTheFirstAllResume) {
  ScopedEnv file("SSL_CERT_FILE", pki_.CaFile().c_str());
  ScopedEnv dir("SSL_CERT_DIR", empty_dir_.path().c_str());
  std::unique_ptr<OriginServer> server;
  Serve(server, pki_.Good());
  ClientContext client;
  // Runs alone and to its end, so a session is stored before the threads start. Without it,
  // several of them could make full handshakes.
  ASSERT_TRUE(Fetch(client, "127.0.0.1", server->port()).handshake.ok());
  std::vector<std::thread> threads;
  std::atomic<int> resumed{0};
  for (int i = 0; i < 8; ++i) {
    // The threads use one ClientContext at the same time, so its session store must hand out a
    // usable session to connections that overlap.
    threads.emplace_back([&] {
      Fetched f = Fetch(client, "127.0.0.1", server->port());
      // Counts a connection only if it resumed and also got its answer, so a resumed session that
      // cannot carry data does not pass.
      if (f.handshake.ok() && f.handshake.resumed && f.status == 200) ++resumed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(resumed.load(), 8);
  // The server's view must agree: nine connections, of which the first was full and the other
  // eight resumed.
  EXPECT_EQ(server->FullHandshakes(), 1u);
  EXPECT_EQ(server->ResumedHandshakes(), 8u);
}

TEST_F(TlsClientTest, PrepareSendsSniForNamesOnly) {
  ClientContext client;
  struct Case {
    const char* host;
    const char* sni;  // null: none
  };
  // A name loses its closing dot but keeps its capitals. Addresses get no server name, whether
  // IPv4, plain IPv6 or IPv6 in URL brackets, since SNI carries DNS names only.
  for (Case c : {Case{"example.test", "example.test"}, Case{"Example.Test.", "Example.Test"},
                 Case{"127.0.0.1", nullptr}, Case{"[::1]", nullptr}, Case{"::1", nullptr}}) {
    SCOPED_TRACE(c.host);
    asio::io_context io;
    TlsStream stream(io, client.context());
    // Prepare returns an error that tests as false on success. No connection is needed, because
    // the name is already set on the SSL object and can be read back before the handshake.
    ASSERT_FALSE(client.Prepare(stream, c.host, 443));
    const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    if (c.sni == nullptr) {
      EXPECT_EQ(sni, nullptr);
    } else {
      ASSERT_NE(sni, nullptr);
      EXPECT_STREQ(sni, c.sni);
    }
    // IsIpLiteral must draw the same line as Prepare: a host without SNI is exactly one that it
    // calls an address.
    EXPECT_EQ(IsIpLiteral(c.host), c.sni == nullptr);
  }
  asio::io_context io;
  TlsStream stream(io, client.context());
  // An empty host gives nothing to verify against, so Prepare must return an error.
  EXPECT_TRUE(client.Prepare(stream, "", 443));
}

TEST_F(TlsClientTest, AServerThatNeverAnswersTimesOut) {
  asio::io_context server_io;
  // Listening without accepting: the kernel completes the connection, nobody speaks.
  asio::ip::tcp::acceptor silent(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  ClientContext client;
  asio::io_context io;
  TlsStream stream(io, client.context());
  // The connect succeeds at once through the listen backlog, so the 300 ms run out while the
  // client waits for the server's first TLS bytes. The limit must therefore cover the handshake as
  // well as the connect.
  HandshakeResult result = ConnectAndHandshake(
      io, stream, client, "127.0.0.1", silent.local_endpoint().port(), std::chrono::milliseconds(300));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error, beast::error::timeout);
  EXPECT_EQ(result.failure, "timed out");
}

TEST_F(TlsClientTest, APlainHttpServerFailsTheHandshakeInWords) {
  // Built without TLS settings, this server answers the client's hello with something that is not
  // TLS. The failure comes before any certificate is seen, so the test CA is not set up.
  OriginServer plain;
  ClientContext client;
  asio::io_context io;
  TlsStream stream(io, client.context());
  HandshakeResult result = ConnectAndHandshake(io, stream, client, "127.0.0.1", plain.port(), kTimeout);
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.failure.empty());
  // Only the word TLS is required, since the exact reason depends on how the library reads the
  // plain bytes.
  EXPECT_NE(result.failure.find("TLS"), std::string::npos) << result.failure;
}

}  // namespace
}  // namespace velonix::tls

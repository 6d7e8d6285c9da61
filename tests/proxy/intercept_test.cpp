// https interception: a TLS client that trusts Velonix's authority reaches an
// https origin through CONNECT; the proxy ends its TLS, answers from the store
// under the https URL and fetches misses over verified TLS of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/net_address.h"
#include "platform/tls/certificate_authority.h"
#include "proxy/proxy_fixture.h"
#include "support/test_pki.h"

namespace velonix::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A browser stand-in: CONNECT through the proxy, then TLS to the host named,
// trusting only `trust` (the interception authority's certificate).
// `resume`: a session to offer; `max_version`: the highest TLS version offered.
class TlsThroughProxy {
 public:
  // The constructor does the whole exchange, and its outcome is read from the public fields. A
  // trust file that won't load or a failed TCP connect, write or read throws. A refused CONNECT
  // returns early with every field still at its default, and a failed handshake only leaves
  // `secure` false, so tests check `established` and `secure` before they call Get.
  TlsThroughProxy(std::uint16_t proxy_port, const std::string& authority, const std::filesystem::path& trust,
                  SSL_SESSION* resume = nullptr, int max_version = 0)
      : context_(ssl::context::tls_client), stream_(io_, context_) {
    context_.load_verify_file(trust.string());
    context_.set_verify_mode(ssl::verify_peer);
    // Zero leaves the library's own ceiling in place. This only caps the offer, so the two sides
    // may still settle on a lower version.
    if (max_version != 0) SSL_CTX_set_max_proto_version(context_.native_handle(), max_version);
    auto& socket = stream_.next_layer();
    socket.connect({asio::ip::make_address("127.0.0.1"), proxy_port});
    const std::string connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    asio::write(socket, asio::buffer(connect));
    asio::streambuf answer;
    // read_until may take in bytes beyond the blank line, and those would be lost to the TLS
    // stream. None are expected here, because in TLS the client speaks first and the ClientHello
    // has not been sent yet.
    asio::read_until(socket, answer, "\r\n\r\n");
    const std::string head(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()));
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. Any reason phrase after the 200 is accepted.
    established = head.rfind("HTTP/1.1 200", 0) == 0;
    if (!established) return;
    // A browser offers h2 too; the proxy must pick http/1.1.
    static const unsigned char kOffer[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL* native = stream_.native_handle();
    // ALPN wants each name prefixed by its length in one byte, with no terminator: 1 + 2 bytes for
    // h2 and 1 + 8 for http/1.1, 12 in all.
    SSL_set_alpn_protos(native, kOffer, sizeof kOffer);
    const std::string host = ParseHostPort(authority, 443).value_or(HostPort{}).host;
    boost::system::error_code ec;
    // The parsed address is thrown away; only the error matters. An error means the host is a DNS
    // name, no error means it is an IP literal, and the two are verified differently.
    asio::ip::make_address(host, ec);
    if (!ec) {
      // SNI carries DNS names only, so none is sent for an IP literal. The certificate must then
      // list the address itself, and the CONNECT line is the only place where the proxy is told
      // which host is wanted.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), host.c_str());
    } else {
      SSL_set_tlsext_host_name(native, host.c_str());
      // SNI only tells the server which name is wanted. This call is what makes the handshake fail
      // when the certificate is for another name; without it any certificate from the trusted
      // authority would pass.
      SSL_set1_host(native, host.c_str());
    }
    // The session has to be set before the handshake, since it is offered in the ClientHello.
    // OpenSSL takes a reference of its own, so the caller still owns the one it passed in.
    if (resume) SSL_set_session(native, resume);
    stream_.handshake(ssl::stream_base::client, ec);
    // With verify_peer set, an untrusted certificate or a wrong name also ends up in `ec`, so
    // `secure` means that the certificate was accepted as well as that the handshake finished.
    secure = !ec;
    resumed = secure && SSL_session_reused(native) == 1;
    const unsigned char* picked = nullptr;
    unsigned int size = 0;
    SSL_get0_alpn_selected(native, &picked, &size);
    // The selected name is not null-terminated, so the length must be passed along. When nothing
    // was negotiated the pointer stays null and `alpn` stays empty.
    if (picked) alpn.assign(reinterpret_cast<const char*>(picked), size);
  }

  // Sends one GET over the open TLS stream and waits for the full response. An empty result means
  // that the connection failed; an error status such as 502 is still a response. It can be called
  // repeatedly, which is how the tests check that the connection stays usable.
  std::optional<ProxyResponse> Get(const std::string& path, const std::string& host) {
    http::request<http::empty_body> req{http::verb::get, path, 11};
    req.set(http::field::host, host);
    boost::system::error_code ec;
    http::write(stream_, req, ec);
    if (ec) return std::nullopt;
    http::response_parser<http::string_body> parser;
    // Beast's default header limit is far below the 40 KiB header that some stored-answer cases
    // send back, so it is raised to 1 MiB.
    parser.header_limit(1 << 20);
    http::read(stream_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    return parser.release();
  }

  // The session to offer next time (after a Get, which has read the tickets
  // that TLS 1.3 sends once the handshake is done).
  std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> Session() {
    // SSL_get1_session adds a reference, which the deleter gives back, so the session can outlive
    // this client and be offered by later ones. With no session the pointer is empty.
    return {SSL_get1_session(stream_.native_handle()), &SSL_SESSION_free};
  }
  // The TCP socket beneath the TLS layer, for looking at socket options. Reading or writing on it
  // directly would corrupt the TLS stream.
  tcp::socket& socket() { return stream_.next_layer(); }

  bool established = false;
  bool secure = false;
  bool resumed = false;
  std::string alpn;

 private:
  // The order of these members matters: the stream is built from the io_context and the TLS
  // context, so both must be constructed before it and destroyed after it.
  asio::io_context io_;
  ssl::context context_;
  ssl::stream<tcp::socket> stream_;
  // Kept between calls to Get because a read may take in more than one response's bytes; a buffer
  // local to Get would drop the surplus.
  beast::flat_buffer buffer_;
};

class InterceptTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    authority_ = std::make_shared<tls::CertificateAuthority>(folder_ / "interception");
    CachingProxyOptions options;
    // The test origins do not listen on 443, the only port in the default connect_ports, so these
    // tests lift the port limit. The test of the default ports starts a proxy without this.
    options.connect_any_port = true;
    options.intercept_authority = authority_;
    StartProxy(options);
    // A fatal failure here makes gtest skip the test body, so no test runs against a proxy that
    // merely tunnels.
    ASSERT_TRUE(proxy_->Intercepting()) << proxy_->InterceptionProblem();
  }

  // A 200 page that may be stored and stays fresh for ten minutes, far longer than a test's
  // watchdog allows, so a second fetch is never due to expiry.
  static OriginResponse Page(const std::string& body) {
    OriginResponse r;
    r.body = body;
    r.headers = {{"Content-Type", "text/html"}, {"Cache-Control", "max-age=600"}};
    return r;
  }

  // Must be declared before `trust_`, whose initializer asks it for the CA file. Both are members,
  // so the environment variable is set before SetUp starts the proxy.
  TestPki pki_;
  // The proxy's origin side trusts the test CA, as a user's system store would a real one.
  ScopedEnv trust_{"SSL_CERT_FILE", pki_.CaFile().c_str()};
  // Shared with the proxy, so that tests can read the certificate clients must trust and count
  // what was minted.
  std::shared_ptr<tls::CertificateAuthority> authority_;
};

TEST_F(InterceptTest, AMissIsFetchedOverVerifiedTlsAndTheNextVisitIsAHit) {
  Watchdog dog(60, "an intercepted https fetch");
  OriginServer https(OriginTls{pki_.Good().cert, pki_.Good().key, nullptr});
  https.Route("/page", Page("<title>secure</title>"));
  const std::string where = https.HostPort();

  TlsThroughProxy first(proxy_->port(), where, authority_->CertificateFile());
  ASSERT_TRUE(first.established);
  ASSERT_TRUE(first.secure) << "the client did not accept the minted certificate";
  EXPECT_EQ(first.alpn, "http/1.1");
  auto miss = first.Get("/page", where);
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->result_int(), 200);
  EXPECT_EQ(miss->body(), "<title>secure</title>");
  EXPECT_EQ(HeaderOf(*miss, "X-Cache"), "MISS");
  EXPECT_EQ(https.Hits("/page"), 1u);
  // Full and resumed handshakes are added up because either would do; what matters is that exactly
  // one TLS connection reached the origin.
  EXPECT_EQ(https.FullHandshakes() + https.ResumedHandshakes(), 1u) << "the origin was not reached over TLS";
  const std::string key = "https://" + where + "/page";
  EXPECT_EQ(StoredBody(key), "<title>secure</title>");
  // The same host and path under the http scheme must stay absent, or an encrypted page could
  // later answer a plain request.
  EXPECT_EQ(StoredBody("http://" + where + "/page"), "<absent>");

  // The same connection and a new one are both answered from the store.
  auto again = first.Get("/page", where);
  ASSERT_TRUE(again);
  EXPECT_EQ(HeaderOf(*again, "X-Cache"), "HIT");
  TlsThroughProxy second(proxy_->port(), where, authority_->CertificateFile());
  ASSERT_TRUE(second.secure);
  auto hit = second.Get("/page", where);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->result_int(), 200);
  EXPECT_EQ(hit->body(), "<title>secure</title>");
  EXPECT_EQ(HeaderOf(*hit, "X-Cache"), "HIT");
  EXPECT_EQ(https.Hits("/page"), 1u) << "a stored https page went to the origin again";
  // This counts connections and not requests: `first` carried two GETs and `second` one, so three
  // answers make two interceptions.
  EXPECT_EQ(proxy_->Stats().intercepted, 2u);
}

struct BadOrigin {
  const char* name;
  // A pointer to member, because the cases are listed when the suite is registered, whereas the
  // certificates belong to the `pki_` of each test's own fixture. The test binds the two when it
  // runs.
  const CertFiles& (TestPki::*cert)() const;
  const char* reason;
  const char* host = "127.0.0.1";  // the name the client asks for
};

class InterceptBadOrigin : public InterceptTest, public ::testing::WithParamInterface<BadOrigin> {};

TEST_P(InterceptBadOrigin, GetsAnErrorPageWithTheReasonNotThePage) {
  Watchdog dog(60, "an intercepted fetch from a bad origin");
  const CertFiles& files = (pki_.*GetParam().cert)();
  OriginServer https(OriginTls{files.cert, files.key, nullptr});
  https.Route("/page", Page("<title>secret page</title>"));
  // Built from the case's host so that the same listener can be asked for by address or as
  // localhost. That choice decides whether the proxy checks the certificate against an IP address
  // or a DNS name.
  const std::string where = std::string(GetParam().host) + ":" + std::to_string(https.port());
  TlsThroughProxy client(proxy_->port(), where, authority_->CertificateFile());
  // The client's own handshake succeeds even with a bad origin, as it sees the minted certificate.
  // The origin's fault can therefore only reach it as an HTTP answer.
  ASSERT_TRUE(client.secure);
  ::testing::internal::CaptureStderr();
  auto r = client.Get("/page", where);
  // The capture is ended before the first assertion that can return from the test; otherwise
  // stderr would stay captured after a failure.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 502);
  EXPECT_NE(r->body().find(GetParam().reason), std::string::npos) << r->body();
  // The log says it too, naming the origin.
  EXPECT_NE(log.find("https://" + where + " failed: " + GetParam().reason), std::string::npos) << log;
  EXPECT_EQ(r->body().find("secret page"), std::string::npos);
  // Zero hits shows that the check comes before the request is sent: the path, and any cookies
  // with it, must not reach an origin that failed verification.
  EXPECT_EQ(https.Hits("/page"), 0u) << "a request went over a connection that failed its check";
  EXPECT_EQ(StoredBody("https://" + where + "/page"), "<absent>");
}

// WrongName appears twice on purpose, once asked for by address and once as localhost, since the
// two take different matching paths. The lambda turns each case's name into the test's suffix, so
// names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Certificates, InterceptBadOrigin,
    ::testing::Values(
        BadOrigin{"SelfSigned", &TestPki::SelfSigned, "self-signed certificate"},
        BadOrigin{"Expired", &TestPki::Expired, "certificate has expired"},
        BadOrigin{"WrongName", &TestPki::WrongName, "certificate name does not match"},
        BadOrigin{"WrongDnsName", &TestPki::WrongName, "certificate name does not match", "localhost"},
        BadOrigin{"CommonNameOnly", &TestPki::CnOnly,
                  "certificate has no subjectAltName (a common name alone is not accepted)", "localhost"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InterceptTest, HttpsAndHttpEntriesOfOnePathNeverStandInForEachOther) {
  Watchdog dog(60, "http and https keys");
  OriginServer https(OriginTls{pki_.Good().cert, pki_.Good().key, nullptr});
  https.Route("/only-http", Page("from the https origin"));
  const std::string where = https.HostPort();

  // Stored for http: the https URL of the same path is fetched.
  StoreEntry("http://" + where + "/only-http", "stored for http", {{"Cache-Control", "max-age=600"}}, Now());
  TlsThroughProxy client(proxy_->port(), where, authority_->CertificateFile());
  ASSERT_TRUE(client.secure);
  auto r = client.Get("/only-http", where);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "from the https origin");
  EXPECT_EQ(HeaderOf(*r, "X-Cache"), "MISS");

  // Stored for https: the http URL of the same path is not answered from it.
  StoreEntry("https://" + where + "/only-https", "stored for https", {{"Cache-Control", "max-age=600"}},
             Now());
  auto plain = Get("http://" + where + "/only-https");
  ASSERT_TRUE(plain);
  // A plain request to a TLS port has no one fixed outcome, so the test only demands that the
  // answer is not a hit and does not hold the stored https body.
  EXPECT_NE(HeaderOf(*plain, "X-Cache"), "HIT");
  EXPECT_EQ(plain->body().find("stored for https"), std::string::npos);
  // No route exists for this path on the origin, so the expected body can only come from the
  // stored entry. It also reuses the connection that served the miss above.
  auto secure = client.Get("/only-https", where);
  ASSERT_TRUE(secure);
  EXPECT_EQ(HeaderOf(*secure, "X-Cache"), "HIT");
  EXPECT_EQ(secure->body(), "stored for https");
}

struct TunnelCase {
  const char* name;
  bool intercept;
};

// Derived from ProxyTest and not InterceptTest, whose SetUp insists on interception; here one of
// the two cases runs with it off.
class InterceptTunnel : public ProxyTest, public ::testing::WithParamInterface<TunnelCase> {};

// Off, CONNECT is the tunnel it always was; on, a client whose first bytes
// are no ClientHello gets that same tunnel.
TEST_P(InterceptTunnel, NonTlsBytesPassUntouched) {
  Watchdog dog(60, "a tunnel under interception");
  TestPki pki;
  ScopedEnv trust("SSL_CERT_FILE", pki.CaFile().c_str());
  CachingProxyOptions options;
  options.connect_any_port = true;
  if (GetParam().intercept)
    options.intercept_authority = std::make_shared<tls::CertificateAuthority>(folder_ / "interception");
  StartProxy(options);
  ASSERT_EQ(proxy_->Intercepting(), GetParam().intercept);
  EchoServer echo;
  ProxyClient client(proxy_->port());
  const std::string where = "127.0.0.1:" + std::to_string(echo.port());
  client.Send("CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n\r\n");
  // The first five bytes look like a TLS handshake record header (type 0x16, version 3.1, length
  // 5), but the next byte is 'h' and not 1, the ClientHello type. The explicit length of 31 keeps
  // the embedded zero byte and the final 0xff, which a C string constructor would cut off.
  std::string payload("\x16\x03\x01\x00\x05hello, not a ClientHello\x00\xff", 31);
  client.Send(payload);
  std::string expected = payload;
  // The echo server answers each byte plus one, so its reply can't be mistaken for the payload
  // bounced back by the proxy. 'h' comes back as 'i', and 0xff wraps round to 0.
  for (char& c : expected) c = static_cast<char>(c + 1);
  const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  std::string received;
  ASSERT_TRUE(WaitUntil(
      [&] {
        char chunk[4096];
        boost::system::error_code ec;
        // Non-blocking reads let WaitUntil keep its deadline; a blocking read would hang if the
        // tunnel swallowed bytes. Pieces are gathered until the 39 bytes of the response head and
        // the 31 echoed ones, 70 in all, have arrived.
        client.socket().non_blocking(true);
        std::size_t n = client.socket().read_some(asio::buffer(chunk), ec);
        if (!ec) received.append(chunk, n);
        return received.size() >= expected.size() + established.size();
      },
      10s));
  ASSERT_EQ(received.substr(0, established.size()), established);
  EXPECT_EQ(received.substr(established.size()), expected);
  EXPECT_EQ(proxy_->Stats().tunnels, 1u);
  // Even with interception on, a connection that falls back to a tunnel must not be counted as
  // intercepted.
  EXPECT_EQ(proxy_->Stats().intercepted, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, InterceptTunnel,
                         ::testing::Values(TunnelCase{"InterceptionOff", false},
                                           TunnelCase{"InterceptionOn", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// With the https ports as they ship (443 only), an https origin on another
// port is still served, intercepted; a client there that sends no
// ClientHello gets no tunnel: it is hung up on, and nothing reaches the port.
TEST_F(InterceptTest, OffTheHttpsPortsACONNECTIsInterceptedButNeverATunnel) {
  Watchdog dog(60, "CONNECT to a port no tunnel may reach");
  CachingProxyOptions options;
  options.intercept_authority = authority_;
  // Unlike SetUp's options, these leave connect_any_port alone, so this proxy runs under the
  // default port rule.
  StartProxy(options);
  // This and the port check below guard the premise. If the defaults grew or the origin happened
  // to sit on 443, the test would pass without proving anything.
  ASSERT_EQ(options.connect_ports, std::vector<std::uint16_t>{443});
  OriginServer https(OriginTls{pki_.Good().cert, pki_.Good().key, nullptr});
  https.Route("/page", Page("<title>secure</title>"));
  ASSERT_NE(https.port(), 443);

  TlsThroughProxy browser(proxy_->port(), https.HostPort(), authority_->CertificateFile());
  ASSERT_TRUE(browser.established);
  ASSERT_TRUE(browser.secure);
  auto page = browser.Get("/page", https.HostPort());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->result_int(), 200);
  EXPECT_EQ(page->body(), "<title>secure</title>");
  EXPECT_EQ(https.Hits("/page"), 1u);
  EXPECT_EQ(proxy_->Stats().intercepted, 1u);

  EchoServer echo;
  ProxyClient client(proxy_->port());
  const std::string where = "127.0.0.1:" + std::to_string(echo.port());
  client.Send("CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n\r\n");
  // The same 31 bytes that pass through a tunnel in the test above. By now the proxy has to answer
  // 200 before it can see them, so closing the connection is the only refusal left.
  client.Send(std::string("\x16\x03\x01\x00\x05hello, not a ClientHello\x00\xff", 31));
  std::string received;
  bool closed = false;
  ASSERT_TRUE(WaitUntil(
      [&] {
        char chunk[4096];
        boost::system::error_code ec;
        client.socket().non_blocking(true);
        std::size_t n = client.socket().read_some(asio::buffer(chunk), ec);
        if (!ec) received.append(chunk, n);
        // would_block only means that nothing has arrived yet; any other error, end of stream or
        // reset, counts as the proxy hanging up.
        closed = ec && ec != asio::error::would_block;
        return closed;
      },
      10s))
      << received;
  // An exact comparison, as the echo server would have sent back something for any byte that
  // reached it.
  EXPECT_EQ(received, "HTTP/1.1 200 Connection Established\r\n\r\n") << "bytes came back through a tunnel";
  EXPECT_EQ(proxy_->Stats().tunnels, 0u);
  EXPECT_EQ(proxy_->Stats().intercepted, 1u);
}

TEST_F(InterceptTest, WhatGoesThroughTheUpstreamProxyStaysATunnel) {
  Watchdog dog(60, "CONNECT through the upstream proxy");
  // An "upstream proxy" that answers the CONNECT with garbage (it echoes).
  EchoServer upstream;
  CachingProxyOptions options;
  options.connect_any_port = true;
  options.intercept_authority = authority_;
  // The echo server raises each byte by one, so a request starting with CONNECT comes back
  // starting with DPOOFDU. That is no HTTP status line, and the proxy must report it as an
  // upstream failure.
  options.upstream = UpstreamProxy{"127.0.0.1", upstream.port(), ""};
  StartProxy(options);
  ProxyClient client(proxy_->port());
  client.Send("CONNECT secure.example:443 HTTP/1.1\r\nHost: secure.example:443\r\n\r\n");
  // The upstream was asked to open the tunnel; nothing was minted or ended here.
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 502);
  EXPECT_NE(r->body().find("upstream proxy"), std::string::npos) << r->body();
  EXPECT_EQ(proxy_->Stats().intercepted, 0u);
  // Minting nothing shows that the choice to tunnel is made before any certificate is prepared for
  // the host.
  EXPECT_EQ(authority_->MintedCount(), 0u);
}

struct ResumeCase {
  const char* name;
  // Passed to the client as its highest version. TLS 1.2 and 1.3 hand out sessions differently:
  // 1.2 within the handshake, 1.3 in messages after it.
  int version;
};

class InterceptResume : public InterceptTest, public ::testing::WithParamInterface<ResumeCase> {};

// A browser opens several connections to one host; each after the first
// resumes the session of an earlier one rather than doing the whole
// handshake again. A session made for one host is no key to another's.
TEST_P(InterceptResume, ALaterConnectionResumesAndOnlyWithTheSameHost) {
  Watchdog dog(60, "TLS session resumption through the proxy");
  OriginServer https(OriginTls{pki_.Good().cert, pki_.Good().key, nullptr});
  const std::string where = https.HostPort();
  // Same port, different host, so the host name is the only thing that can make the proxy turn the
  // session down.
  const std::string other = "localhost:" + std::to_string(https.port());
  StoreEntry("https://" + where + "/page", "stored page", {{"Cache-Control", "max-age=600"}}, Now());
  StoreEntry("https://" + other + "/page", "stored page", {{"Cache-Control", "max-age=600"}}, Now());
  const int version = GetParam().version;

  TlsThroughProxy first(proxy_->port(), where, authority_->CertificateFile(), nullptr, version);
  ASSERT_TRUE(first.secure);
  EXPECT_FALSE(first.resumed);
  // This Get is needed before Session(): under TLS 1.3 the tickets are only taken in while
  // reading, and without them the session could not be resumed.
  ASSERT_TRUE(first.Get("/page", where));
  auto session = first.Session();
  ASSERT_TRUE(session);
  ASSERT_EQ(SSL_SESSION_is_resumable(session.get()), 1) << "the proxy gave no session to resume";

  // The same session is offered twice, so it must still be good after its first use. The message's
  // i + 2 numbers the connections 2 and 3, `first` being 1.
  for (int i = 0; i < 2; ++i) {
    TlsThroughProxy later(proxy_->port(), where, authority_->CertificateFile(), session.get(), version);
    ASSERT_TRUE(later.secure);
    EXPECT_TRUE(later.resumed) << "connection " << i + 2 << " did a whole handshake again";
    auto hit = later.Get("/page", where);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->body(), "stored page");
    EXPECT_EQ(HeaderOf(*hit, "X-Cache"), "HIT");
  }

  // Offering a foreign session must not break the connection: the proxy is expected to ignore it
  // and do a full handshake, hence secure but not resumed.
  TlsThroughProxy elsewhere(proxy_->port(), other, authority_->CertificateFile(), session.get(), version);
  ASSERT_TRUE(elsewhere.secure);
  EXPECT_FALSE(elsewhere.resumed) << "a session for " << where << " was taken for " << other;
  auto hit = elsewhere.Get("/page", other);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->body(), "stored page");
  // Four connections were made to two hosts, so two certificates mean that later connections
  // reused the one already minted.
  EXPECT_EQ(authority_->MintedCount(), 2u) << "one certificate per host, kept";
}

INSTANTIATE_TEST_SUITE_P(Versions, InterceptResume,
                         ::testing::Values(ResumeCase{"Tls12", TLS1_2_VERSION},
                                           ResumeCase{"Tls13", TLS1_3_VERSION}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether the proxy's end of the connection from `client` (a socket of this
// process) has Nagle's delay off; nullopt when that end is not found.
std::optional<bool> ProxyEndNoDelay(tcp::socket& client) {
  // The proxy runs in this process, so its socket can be found among our own descriptors. Its end
  // is the mirror image of the client's: if the client goes from port 50000 to 8080, the proxy's
  // socket is local 8080, peer 50000.
  const auto mine = client.local_endpoint();
  const auto theirs = client.remote_endpoint();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    // The entries are named by descriptor number. Those that are files, pipes or other non-sockets
    // fail at getsockname and are passed over.
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET)
      continue;
    // The size is both input and output, so it is set again before every call.
    size = sizeof peer;
    // The proxy's listening socket has the right local port too, but no peer, so this call fails
    // for it and it is skipped.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
    if (ntohs(local.sin_port) != theirs.port() || ntohs(peer.sin_port) != mine.port()) continue;
    int on = 0;
    size = sizeof on;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) != 0) return std::nullopt;
    return on != 0;
  }
  return std::nullopt;
}

// Small answers go out as they are written, plain or inside TLS: a browser
// waiting on a head or a small image must not wait for an acknowledgement.
TEST_F(InterceptTest, TheBrowserSideOfEveryConnectionSendsWithoutDelay) {
  Watchdog dog(60, "TCP_NODELAY on the proxy's client sockets");
  OriginServer https(OriginTls{pki_.Good().cert, pki_.Good().key, nullptr});
  const std::string where = https.HostPort();
  StoreEntry("https://" + where + "/page", "secure", {{"Cache-Control", "max-age=600"}}, Now());
  StoreEntry(origin_.Url("/page"), "plain", {{"Cache-Control", "max-age=600"}}, Now());

  ProxyClient plain(proxy_->port());
  plain.Send(ProxyRequest("GET", origin_.Url("/page")));
  auto r = plain.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "plain");
  // The answer has been read by now, so the proxy has certainly accepted the socket. Comparing
  // with an engaged optional makes a socket that was not found fail as well.
  EXPECT_EQ(ProxyEndNoDelay(plain.socket()), std::optional<bool>(true)) << "plain http";

  TlsThroughProxy secure(proxy_->port(), where, authority_->CertificateFile());
  ASSERT_TRUE(secure.secure);
  auto s = secure.Get("/page", where);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body(), "secure");
  EXPECT_EQ(ProxyEndNoDelay(secure.socket()), std::optional<bool>(true)) << "intercepted https";
}

struct StoredCase {
  const char* name;
  std::size_t body;
  std::size_t extra_header;  // bytes of one more stored header
};

class InterceptStoredAnswer : public InterceptTest, public ::testing::WithParamInterface<StoredCase> {};

// A stored answer's head goes out together with the start of its body;
// whatever the sizes, each answer arrives whole and the connection stays
// usable for the next one, plain and intercepted.
TEST_P(InterceptStoredAnswer, ArrivesWholeAndFramed) {
  Watchdog dog(60, "stored answers of many sizes");
  OriginServer https(OriginTls{pki_.Good().cert, pki_.Good().key, nullptr});
  const std::string where = https.HostPort();
  std::string body(GetParam().body, '\0');
  // The pattern shifts by one letter every 251 bytes, so it does not simply repeat every 26, and
  // lost, doubled or misplaced pieces show up. Index 0 gives 'a', 1 gives 'h' and 251 gives 'q'.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  HeaderList headers = {{"Cache-Control", "max-age=600"}, {"Content-Type", "application/octet-stream"}};
  if (GetParam().extra_header > 0)
    headers.emplace_back("X-Filler", std::string(GetParam().extra_header, 'f'));
  for (const std::string path : {"/a", "/b"}) {
    StoreEntry("https://" + where + path, body, headers, Now());
    StoreEntry(origin_.Url(path), body, headers, Now());
  }

  ProxyClient plain(proxy_->port());
  TlsThroughProxy secure(proxy_->port(), where, authority_->CertificateFile());
  ASSERT_TRUE(secure.secure);
  // Two answers go over each connection. If the first were framed with a byte too many or too few,
  // the second would be misread.
  for (const std::string path : {"/a", "/b"}) {
    plain.Send(ProxyRequest("GET", origin_.Url(path)));
    auto p = plain.Read();
    auto s = secure.Get(path, where);
    for (const auto* r : {&p, &s}) {
      ASSERT_TRUE(*r) << path;
      EXPECT_EQ((*r)->result_int(), 200) << path;
      EXPECT_EQ(HeaderOf(**r, "X-Cache"), "HIT") << path;
      EXPECT_EQ(HeaderOf(**r, "Content-Length"), std::to_string(body.size())) << path;
      // Cases without the filler store no such header, and the size 0 expected then matches its
      // absence.
      EXPECT_EQ(HeaderOf(**r, "X-Filler").size(), GetParam().extra_header) << path;
      // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not two bodies of up
      // to 307217 bytes.
      EXPECT_TRUE((*r)->body() == body) << path << ": the body came back changed (" << (*r)->body().size()
                                        << " bytes of " << body.size() << ")";
    }
  }
}

// The sizes sit around 64 KiB: 65336 bytes leaves 200 for the head below that mark, and 65537 is
// one past it. The last two cases have a head of over 40 KiB, once with no body at all and once
// with a body that is itself larger than 64 KiB.
INSTANTIATE_TEST_SUITE_P(
    Sizes, InterceptStoredAnswer,
    ::testing::Values(StoredCase{"Empty", 0, 0}, StoredCase{"OneByte", 1, 0},
                      StoredCase{"SmallImage", 2091, 0}, StoredCase{"Page", 20 * 1024, 0},
                      StoredCase{"JustUnderAChunk", 64 * 1024 - 200, 0},
                      StoredCase{"AChunkAndOne", 64 * 1024 + 1, 0}, StoredCase{"Large", 300 * 1024 + 17, 0},
                      StoredCase{"BigHeadEmpty", 0, 40 * 1024}, StoredCase{"BigHead", 70 * 1024, 40 * 1024}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velonix::testing

// Transfers over TLS and kept-alive connections, against real servers on
// 127.0.0.1 with certificates the tests make: what is stored under which key,
// which certificates fail with which code, how many connections and full
// handshakes a run of transfers costs, and that a stop still ends a transfer.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "platform/http/beast_internet.h"
#include "prefetch/error_texts.h"
#include "support/origin_server.h"
#include "support/squid.h"
#include "support/temp_folder.h"
#include "support/test_pki.h"
#include "support/watchdog.h"

namespace velonix {
namespace {

using testing::CertFiles;
using testing::OriginResponse;
using testing::OriginServer;
using testing::OriginTls;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::TestPki;
using testing::Watchdog;
using namespace std::chrono_literals;

// Both fields are set rather than left at their defaults, so that transfers connect straight to
// the test servers whatever proxy the machine has configured. The connection counts in the tests
// depend on that.
BeastInternetOptions Direct() {
  BeastInternetOptions options;
  options.proxy = "";
  options.no_proxy = "";
  return options;
}

// What one Fetch saw. The error and its detail are filled only when the body was not read to its
// end, so they mean nothing while read_ok is true.
struct Fetched {
  bool sent = false;
  // Set only by a read that succeeds with 0 bytes, the mark of a complete body. A failed read and
  // a deliberate early stop both leave it false.
  bool read_ok = false;
  std::uint32_t error = 0;
  std::string detail;
  std::string status;
  std::string body;
};

// One transfer in the worker's order; secure opens it with INTERNET_FLAG_SECURE.
Fetched Fetch(BeastInternet& net, InternetHandleValue session, const std::string& server,
              const std::string& object, bool secure, std::function<bool()> stop = {},
              std::size_t stop_after = 0) {
  Fetched f;
  // The server string carries the test server's own port, and that is the port reached; the
  // default passed here only goes with the scheme.
  const auto connection =
      net.InternetConnect(session, server, secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT,
                          INTERNET_SERVICE_HTTP);
  // Nothing has been opened at this point, so the early return has no handle to close.
  if (connection <= 0) {
    f.error = net.GetLastError();
    return f;
  }
  // Set on the connection before the request exists, so the check covers sending and the wait for
  // the header as well as the reading of the body.
  if (stop) net.SetStopCheck(connection, stop);
  const auto request =
      net.HttpOpenRequest(connection, "GET", object, "*/*", secure ? INTERNET_FLAG_SECURE : 0);
  // If no request could be opened, the send is skipped and the error of the failed open is the one
  // reported below.
  f.sent = request != 0 && net.HttpSendRequest(request);
  if (f.sent) {
    net.HttpQueryInfo(request, HTTP_QUERY_STATUS_CODE, f.status);
    char buffer[4096];
    for (;;) {
      std::uint32_t n = 0;
      // A failed read leaves the loop with read_ok still false, so a body that breaks off is not
      // taken for one that ended.
      if (!net.InternetReadFile(request, buffer, sizeof buffer, &n)) break;
      if (n == 0) {
        f.read_ok = true;
        break;
      }
      f.body.append(buffer, n);
      // Tested after the append, so the body can run past the limit by almost one buffer: with a
      // limit of 5000 it may hold up to 4999 + 4096 = 9095 bytes.
      if (stop_after != 0 && f.body.size() >= stop_after) break;
    }
  }
  // The last error is taken before the handles are closed, because later calls on the client may
  // replace it.
  if (!f.read_ok) {
    f.error = net.GetLastError();
    f.detail = net.LastErrorDetail();
  }
  // After an early stop these closes are what abandon the rest of the body. They run on failure
  // too, so a refused transfer leaves no handle behind.
  net.InternetCloseHandle(connection);
  net.InternetCloseHandle(request);
  return f;
}

// Reads the entry from the store itself, without a transfer. The marker text keeps a missing entry
// apart from one stored with an empty body.
std::string StoredBody(CacheStore& store, const std::string& url) {
  auto reader = store.Open(url);
  if (!reader) return "<absent>";
  std::string body;
  char buffer[4096];
  while (std::size_t n = reader->Read(buffer, sizeof buffer)) body.append(buffer, n);
  return body;
}

// Gives a plain successful answer with a body; tests then set a delay, chunking or a stall on
// their copy before routing it.
OriginResponse Page(std::string body) {
  OriginResponse page;
  page.body = std::move(body);
  return page;
}

// The members build on one another in the order declared: the certificates come before the
// variables that point to them, and the folder before the store inside it. A client is a local of
// its test, so it is made after the variables are set and is gone before the store it points to.
class HttpsTransferTest : public ::testing::Test {
 protected:
  // Each call gives a separate origin with its own counters, owned by the caller. All of them
  // serve the same page, so a test that tells origins apart has to go by the URL or the counts.
  std::unique_ptr<OriginServer> Serve(const CertFiles& files) {
    auto server = std::make_unique<OriginServer>(OriginTls{files.cert, files.key, nullptr});
    server->Route("/page.html", Page("secure page"));
    return server;
  }

  // Declared first and so destroyed last, which keeps the time limit running while the other
  // members are torn down.
  Watchdog watchdog_{std::chrono::seconds(90), "an https transfer test"};
  TestPki pki_;
  // Stays empty on purpose: as the certificate folder it keeps the machine's own authorities out,
  // which leaves the test CA as the only one trusted.
  TempFolder empty_dir_{"velonix-no-certs"};
  ScopedEnv cert_file_{"SSL_CERT_FILE", pki_.CaFile().c_str()};
  ScopedEnv cert_dir_{"SSL_CERT_DIR", empty_dir_.path().c_str()};
  TempFolder folder_;
  CacheStore store_{folder_.path()};
};

TEST_F(HttpsTransferTest, StoresAnHttpsPageUnderItsHttpsUrlAndNeverAnswersHttpWithIt) {
  auto secure = Serve(pki_.Good());
  OriginServer plain;
  plain.Route("/page.html", Page("plain page"));
  // One client makes all the transfers here, so anything it keeps from the https page could show
  // up in the later http ones.
  BeastInternet net(&store_, Direct());
  const auto session = net.InternetOpen("velonix", INTERNET_OPEN_TYPE_PRECONFIG, 0);

  Fetched f = Fetch(net, session, secure->HostPort(), "page.html", true);
  ASSERT_TRUE(f.read_ok) << f.error << " " << f.detail;
  EXPECT_EQ(f.status, "200");
  EXPECT_EQ(f.body, "secure page");
  const std::string https_url = secure->Url("/page.html");
  ASSERT_EQ(https_url.rfind("https://", 0), 0u);
  // The key is the URL unchanged, scheme and port included. That is what keeps an https entry from
  // being found for the same host and path in http.
  EXPECT_EQ(StoreKeyForUrl(https_url), https_url);
  EXPECT_EQ(StoredBody(store_, https_url), "secure page");
  EXPECT_FALSE(store_.Contains("http://" + secure->HostPort() + "/page.html"));

  f = Fetch(net, session, plain.HostPort(), "page.html", false);
  ASSERT_TRUE(f.read_ok) << f.error;
  // The same path at another origin, stored in http this time, with no https entry appearing
  // beside it.
  EXPECT_EQ(StoredBody(store_, plain.Url("/page.html")), "plain page");
  EXPECT_FALSE(store_.Contains("https://" + plain.HostPort() + "/page.html"));

  // Asking the https server in plain http gets nothing, least of all its
  // stored https page.
  f = Fetch(net, session, secure->HostPort(), "page.html", false);
  EXPECT_FALSE(f.read_ok);
  EXPECT_NE(f.body, "secure page");
  EXPECT_FALSE(store_.Contains("http://" + secure->HostPort() + "/page.html"));
  // The failed http attempt must not have overwritten or removed the entry stored before.
  EXPECT_EQ(StoredBody(store_, https_url), "secure page");
  // And TLS to the plain server fails in the secure channel's words.
  f = Fetch(net, session, plain.HostPort(), "page.html", true);
  EXPECT_FALSE(f.sent);
  EXPECT_EQ(f.error, kErrorSecurityChannel);
  EXPECT_FALSE(f.detail.empty());
  EXPECT_FALSE(store_.Contains("https://" + plain.HostPort() + "/page.html"));
  // Only the first transfer reached the route; the plain http request sent to the TLS port never
  // became a request there.
  EXPECT_EQ(secure->Hits("/page.html"), 1u);
}

TEST_F(HttpsTransferTest, ACertificateTheClientRefusesFailsThatTransferOnlyWithItsCode) {
  struct Row {
    const char* name;
    // A reference into pki_, which outlives the table as a member of the fixture.
    const CertFiles& files;
    std::uint32_t code;
    const char* text;
    const char* detail;
  };
  // The last two rows share a code and a text, so only the detail tells a certificate for another
  // name from one that has no subjectAltName at all.
  const Row rows[] = {
      {"self-signed", pki_.SelfSigned(), kErrorInvalidCa, "The certificate authority is invalid or incorrect",
       "self-signed certificate"},
      {"expired", pki_.Expired(), kErrorSecCertDateInvalid,
       "The date in the certificate is invalid or has expired", "certificate has expired"},
      {"wrong name", pki_.WrongName(), kErrorSecCertCnInvalid,
       "The host name in the certificate is invalid or does not match", "certificate name does not match"},
      {"common name only", pki_.CnOnly(), kErrorSecCertCnInvalid,
       "The host name in the certificate is invalid or does not match",
       "certificate has no subjectAltName (a common name alone is not accepted)"},
  };
  // Used after each refusal, with the same client and session, to show that a failed handshake
  // leaves nothing behind that spoils later transfers.
  auto good = Serve(pki_.Good());
  BeastInternet net(&store_, Direct());
  const auto session = net.InternetOpen("velonix", 0, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto bad = Serve(row.files);
    Fetched f = Fetch(net, session, bad->HostPort(), "page.html", true);
    EXPECT_FALSE(f.sent);
    EXPECT_EQ(f.error, row.code);
    EXPECT_EQ(InternetErrorText(f.error), row.text);
    EXPECT_EQ(f.detail, row.detail);
    // The certificate is checked during the handshake, before the request and its path are
    // written.
    EXPECT_EQ(bad->Hits("/page.html"), 0u);  // no request went out
    EXPECT_FALSE(store_.Contains(bad->Url("/page.html")));
    // The next good transfer is not touched by it.
    f = Fetch(net, session, good->HostPort(), "page.html", true);
    EXPECT_TRUE(f.read_ok) << f.error << " " << f.detail;
    EXPECT_EQ(f.body, "secure page");
  }
  // Without the test CA in the trust store the good server is refused too.
  {
    // Points the variable at a name in the empty folder for this block only; the fixture's value
    // applies again afterwards.
    ScopedEnv no_file("SSL_CERT_FILE", (empty_dir_.path() / "none.pem").c_str());
    // A client of its own, built under the changed variable, so it has neither the test CA nor a
    // TLS session that net already holds with this server.
    BeastInternet strict(&store_, Direct());
    Fetched f = Fetch(strict, strict.InternetOpen("velonix", 0, 0), good->HostPort(), "page.html", true);
    EXPECT_FALSE(f.sent);
    EXPECT_EQ(f.error, kErrorInvalidCa);
    EXPECT_EQ(f.detail, "unable to get local issuer certificate");
  }
}

// The name becomes part of the test's name, where GoogleTest accepts only letters, digits and
// underscores.
struct KeepAliveRow {
  const char* name;
  bool secure;
  bool server_closes;  // "Connection: close" on every answer
};

// Adds the row to the shared fixture, so the certificates, the trust variables and the store are
// set up anew for each row.
class KeepAlive : public HttpsTransferTest, public ::testing::WithParamInterface<KeepAliveRow> {};

TEST_P(KeepAlive, TransfersToOneOriginShareOneConnectionUnlessTheServerCloses) {
  const KeepAliveRow& row = GetParam();
  std::unique_ptr<OriginServer> server =
      row.secure ? std::make_unique<OriginServer>(OriginTls{pki_.Good().cert, pki_.Good().key, nullptr})
                 : std::make_unique<OriginServer>();
  constexpr int kTransfers = 8;
  for (int i = 0; i < kTransfers; ++i) {
    // Each object has a body of its own, so bytes of one answer left on a shared connection would
    // show up as a wrong body in the next.
    OriginResponse page = Page("page " + std::to_string(i));
    if (i % 2 == 1) page.chunked = true;  // both framings leave the connection reusable
    if (row.server_closes) page.headers = {{"Connection", "close"}};
    server->Route("/p" + std::to_string(i) + ".html", page);
  }
  BeastInternet net(&store_, Direct());
  const auto session = net.InternetOpen("velonix", 0, 0);
  for (int i = 0; i < kTransfers; ++i) {
    const std::string object = "p" + std::to_string(i) + ".html";
    Fetched f = Fetch(net, session, server->HostPort(), object, row.secure);
    ASSERT_TRUE(f.read_ok) << object << ": " << f.error << " " << f.detail;
    EXPECT_EQ(f.body, "page " + std::to_string(i));
    EXPECT_EQ(StoredBody(store_, server->Url("/" + object)), f.body);
  }
  // Eight transfers cost eight connections if the server closes after each answer, and otherwise
  // one. Both ends are counted, so a connection opened but never accepted would be noticed too.
  const std::size_t connections = row.server_closes ? kTransfers : 1;
  EXPECT_EQ(server->AcceptedConnections(), connections);
  EXPECT_EQ(net.ConnectionsOpened(), connections);
  if (row.secure) {
    // Closing connections must not cost full handshakes: with eight connections the first is full
    // and the other seven resume its session, and with one kept connection nothing is resumed.
    EXPECT_EQ(server->FullHandshakes(), 1u);
    EXPECT_EQ(server->ResumedHandshakes(), connections - 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeepAlive,
                         ::testing::Values(KeepAliveRow{"Http", false, false},
                                           KeepAliveRow{"Https", true, false},
                                           KeepAliveRow{"HttpServerCloses", false, true},
                                           KeepAliveRow{"HttpsServerCloses", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpsTransferTest, AConnectionIsNotReusedAfterABodyCutShortOrOnceIdleTooLong) {
  auto server = Serve(pki_.Good());
  OriginResponse big = Page(std::string(60000, 'b'));
  // Sent in pieces, so that much of the 60000 bytes is still to come when the caller stops at
  // 5000.
  big.chunk_size = 4096;
  server->Route("/big.html", big);
  BeastInternetOptions options = Direct();
  BeastInternet net(&store_, options);
  const auto session = net.InternetOpen("velonix", 0, 0);
  // The caller stops at its size limit: that connection is closed.
  Fetched f = Fetch(net, session, server->HostPort(), "big.html", true, {}, 5000);
  EXPECT_GE(f.body.size(), 5000u);
  // Part of a body must never be stored, or it would later be served as the whole.
  EXPECT_FALSE(store_.Contains(server->Url("/big.html")));
  f = Fetch(net, session, server->HostPort(), "page.html", true);
  ASSERT_TRUE(f.read_ok) << f.error;
  // One connection for the cut-short body and one for this page. Reusing the first would have put
  // leftover bytes of the big body in front of the next answer.
  EXPECT_EQ(server->AcceptedConnections(), 2u);
  // Then it is kept and reused.
  f = Fetch(net, session, server->HostPort(), "page.html", true);
  ASSERT_TRUE(f.read_ok) << f.error;
  EXPECT_EQ(server->AcceptedConnections(), 2u);

  // With a limit of 1 ms and the sleep of 20 ms below, the kept connection is already too old when
  // the second transfer looks for one.
  options.idle_keep = 1ms;
  BeastInternet brief(&store_, options);
  const auto other = brief.InternetOpen("velonix", 0, 0);
  for (int i = 0; i < 2; ++i) {
    f = Fetch(brief, other, server->HostPort(), "page.html", true);
    ASSERT_TRUE(f.read_ok) << f.error;
    std::this_thread::sleep_for(20ms);
  }
  // Two connections from net and two from brief, as neither of brief's transfers could reuse an
  // earlier one.
  EXPECT_EQ(server->AcceptedConnections(), 4u);
  // Sessions belong to a client: each pays one full handshake, then resumes.
  EXPECT_EQ(server->FullHandshakes(), 2u);
  // One from each client. With the two full handshakes this accounts for all four connections.
  EXPECT_EQ(server->ResumedHandshakes(), 2u);
}

TEST_F(HttpsTransferTest, AKeptConnectionTheServerDropsUnansweredIsReplacedOnce) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor is listening before the thread starts,
  // so the first connect cannot come too early.
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string server = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  std::atomic<int> accepted{0};
  // The first connection answers one request, keeps the connection open,
  // then drops it on the next request without a word; the second answers.
  std::thread peer([&] {
    boost::system::error_code ec;
    // One round for each connection. The socket is local to the round, so leaving the round closes
    // it.
    for (int c = 0; c < 2 && !ec; ++c) {
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec) return;
      ++accepted;
      asio::streambuf in;
      asio::read_until(socket, in, "\r\n\r\n", ec);
      if (ec) return;
      if (c == 0) {
        asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst")),
                    ec);
        // Drops the first request from the buffer. Otherwise the next read would find its blank
        // line at once and return before the second request had arrived.
        in.consume(in.size());
        // Returns when the second request is in. The round then ends and closes the socket
        // unanswered, so the client loses the connection after it has already sent.
        asio::read_until(socket, in, "\r\n\r\n", ec);
      } else {
        asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond")),
                    ec);
        // The delimiter never arrives, so this read holds the connection open until the client
        // closes it and the answer cannot be cut off by an early close.
        asio::read_until(socket, in, "never", ec);  // until the client closes
      }
    }
  });
  {
    // Lives only in this block: its destruction closes the last connection and so ends the peer's
    // final read. If it lived on, the join below would wait for ever.
    BeastInternet net(&store_, Direct());
    const auto session = net.InternetOpen("velonix", 0, 0);
    Fetched f = Fetch(net, session, server, "one.html", false);
    EXPECT_EQ(f.body, "first");
    f = Fetch(net, session, server, "two.html", false);
    // The caller sees a normal transfer. A GET may be repeated, so the client can send it again on
    // a new connection without reporting the drop.
    EXPECT_TRUE(f.read_ok) << f.error;
    EXPECT_EQ(f.body, "second");
    // The original and one replacement, no more.
    EXPECT_EQ(net.ConnectionsOpened(), 2u);
  }
  peer.join();
  EXPECT_EQ(accepted, 2);
}

TEST_F(HttpsTransferTest, ABurstOfFirstConnectionsToANewOriginPaysOneFullHandshake) {
  auto server = Serve(pki_.Good());
  OriginResponse slow = Page(std::string(20000, 's'));
  // Keeps each answer under way for a while, so the threads overlap and need connections of their
  // own instead of taking turns on one.
  slow.delay = 50ms;
  server->Route("/slow.gif", slow);
  BeastInternet net(&store_, Direct());
  const auto session = net.InternetOpen("velonix", 0, 0);
  constexpr int kThreads = 10;
  // The threads only count their successes; the checks are made once, after all of them have been
  // joined.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Three rounds in each thread, so that later rounds can take connections kept from earlier
      // ones.
      for (int round = 0; round < 3; ++round) {
        Fetched f = Fetch(net, session, server->HostPort(), "slow.gif", true);
        if (f.read_ok && f.body.size() == 20000) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good, 3 * kThreads);
  // The first connections start together, before any session exists. A single full handshake means
  // the others had to wait for the first one's session and resume it.
  EXPECT_EQ(server->FullHandshakes(), 1u);
  EXPECT_EQ(server->FailedHandshakes(), 0u);
  // At most one for each thread, though 30 transfers are made: a thread holds one connection at a
  // time, and finished ones are used again.
  EXPECT_LE(server->AcceptedConnections(), static_cast<std::size_t>(kThreads));
  // Each connection after the first resumed, for example 9 of 10.
  EXPECT_EQ(server->ResumedHandshakes(), server->AcceptedConnections() - 1);
}

TEST_F(HttpsTransferTest, AStopEndsAStalledTlsTransfer) {
  auto server = Serve(pki_.Good());
  OriginResponse stall_body = Page("never sent");
  // The two routes stall at different points: this one sends its header and withholds the body,
  // the other sends nothing for an hour. A stop has to break both waits.
  stall_body.stall_after_headers = true;
  server->Route("/stall-body", stall_body);
  OriginResponse stall_header;
  stall_header.delay = std::chrono::hours(1);
  server->Route("/stall-header", stall_header);
  BeastInternet net(&store_, Direct());
  const auto session = net.InternetOpen("velonix", 0, 0);
  for (const char* object : {"stall-body", "stall-header"}) {
    SCOPED_TRACE(object);
    // Atomic because the check reads it in the transfer's thread. It is declared before the
    // future, whose destructor waits for that thread, so the flag outlives its reader.
    std::atomic<bool> stop{false};
    auto done = std::async(std::launch::async, [&] {
      return Fetch(net, session, server->HostPort(), object, true, [&] { return stop.load(); });
    });
    // Waits up to 10 seconds for the request to reach the server, so that the stop does not fall
    // into the connect or the handshake.
    for (int i = 0; i < 1000 && server->Hits(std::string("/") + object) == 0; ++i)
      std::this_thread::sleep_for(10ms);
    // Gives the client time to settle into the blocked wait that the stop is meant to break.
    std::this_thread::sleep_for(100ms);
    stop = true;
    // Bounds the wait for a verdict. If it fails, the future's destructor still waits for the
    // transfer, and then the watchdog is what ends the test.
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the transfer ignored the stop";
    Fetched f = done.get();
    EXPECT_FALSE(f.read_ok);
    EXPECT_EQ(f.error, 12017u);
    EXPECT_FALSE(store_.Contains(server->Url(std::string("/") + object)));
  }
  // The stopped connections were not kept: the next transfer opens its own.
  const std::size_t before = server->AcceptedConnections();
  Fetched f = Fetch(net, session, server->HostPort(), "page.html", true);
  EXPECT_TRUE(f.read_ok) << f.error;
  // Exactly one more. A stopped connection still has an answer pending, and reusing it could
  // deliver that answer to the next request.
  EXPECT_EQ(server->AcceptedConnections(), before + 1);
}

TEST_F(HttpsTransferTest, HttpsGoesThroughTheProxyByConnectUnlessBypassed) {
  auto server = Serve(pki_.Good());
  OriginServer proxy;  // answers CONNECT with 403: a proxy that refuses tunnels
  proxy.SetFallback([](const testing::OriginRequest&) -> std::optional<OriginResponse> {
    OriginResponse no;
    no.status = 403;
    no.reason = "Forbidden";
    return no;
  });
  BeastInternetOptions options;
  options.proxy = "";
  // Only https traffic gets this proxy. The user and password in the URL are for the proxy itself
  // and must not appear in the address the client reports below.
  options.https_proxy = "http://user:pw@" + proxy.HostPort();
  options.no_proxy = "";
  BeastInternet net(&store_, options);
  EXPECT_EQ(net.UpstreamProxy(), "");
  EXPECT_EQ(net.UpstreamHttpsProxy(), proxy.HostPort());
  const auto session = net.InternetOpen("velonix", 0, 0);
  Fetched f = Fetch(net, session, server->HostPort(), "page.html", true);
  EXPECT_FALSE(f.sent);
  EXPECT_EQ(f.error, 12029u);
  // The proxy's status is kept in the detail, since the error code alone would not tell a refused
  // tunnel from a failed connect.
  EXPECT_NE(f.detail.find("403"), std::string::npos) << f.detail;
  // One attempt only, with no second try after the refusal.
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].method, "CONNECT");
  // CONNECT names the host and port and nothing more; the page's path would go inside the tunnel.
  EXPECT_EQ(proxy.Requests()[0].target, server->HostPort());
  EXPECT_EQ(proxy.Requests()[0].Header("Proxy-Authorization"), "Basic dXNlcjpwdw==");
  // The client must not fall back to a direct connection when the proxy refuses.
  EXPECT_EQ(server->AcceptedConnections(), 0u);

  // The host is now exempt, so the same transfer goes straight to the server and the proxy's count
  // stays at 1.
  options.no_proxy = "127.0.0.1";
  BeastInternet bypassing(&store_, options);
  f = Fetch(bypassing, bypassing.InternetOpen("velonix", 0, 0), server->HostPort(), "page.html", true);
  EXPECT_TRUE(f.read_ok) << f.error << " " << f.detail;
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST_F(HttpsTransferTest, ThroughSquidByConnectTheOriginIsVerifiedAndConnectionsKept) {
  // Depends on a program outside the build, so its absence skips the test instead of failing it.
  if (!testing::Squid::Installed()) GTEST_SKIP() << "squid is not installed (run scripts/setup.sh)";
  testing::Squid squid;
  auto server = Serve(pki_.Good());
  BeastInternetOptions options;
  // Only the general proxy is named; the check on UpstreamHttpsProxy below shows that https uses
  // it as well.
  options.proxy = "127.0.0.1:" + std::to_string(squid.port());
  options.no_proxy = "";
  // Created before the client's block, so it is still running when the client tries it through the
  // tunnel.
  auto wrong = Serve(pki_.WrongName());
  {
    BeastInternet net(&store_, options);
    EXPECT_EQ(net.UpstreamHttpsProxy(), "127.0.0.1:" + std::to_string(squid.port()));
    const auto session = net.InternetOpen("velonix", 0, 0);
    for (int i = 0; i < 3; ++i) {
      Fetched f = Fetch(net, session, server->HostPort(), "page.html", true);
      ASSERT_TRUE(f.read_ok) << f.error << " " << f.detail;
      EXPECT_EQ(f.body, "secure page");
    }
    EXPECT_EQ(StoredBody(store_, server->Url("/page.html")), "secure page");
    // Three transfers through the proxy cost the origin one connection, so keeping works for a
    // tunnel as it does for a direct connection.
    EXPECT_EQ(server->AcceptedConnections(), 1u);  // one tunnel, kept
    EXPECT_EQ(server->FullHandshakes(), 1u);

    // The tunnel does not spare the check: a wrong certificate still fails.
    Fetched f = Fetch(net, session, wrong->HostPort(), "page.html", true);
    EXPECT_FALSE(f.sent);
    // The same code as without a proxy: the name is checked against the origin asked for, not
    // against the proxy's address.
    EXPECT_EQ(f.error, kErrorSecCertCnInvalid);
  }
  // Squid logs a tunnel once it is closed, here with the client.
  const std::string tunnel = "CONNECT " + server->HostPort();
  bool logged = false;
  // Squid writes its log in its own time, so the file is polled for up to 500 times 20 ms, 10
  // seconds in all.
  for (int i = 0; i < 500 && !logged; ++i) {
    logged = squid.AccessLog().find(tunnel) != std::string::npos;
    if (!logged) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(logged) << squid.AccessLog();
}

}  // namespace
}  // namespace velonix

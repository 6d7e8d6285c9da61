// What the proxy refuses and survives: bad addresses, hostile or silent
// clients, loops, and large bodies; and the CONNECT tunnel.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "proxy/proxy_fixture.h"

namespace velonix::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(ProxyStartTest, RefusesAddressesOutsideLoopback) {
  auto folder = MakeTempFolder("velonix-proxy-start");
  CacheStore store(folder);
  for (const char* host : {"0.0.0.0", "::", "192.0.2.10", "example.com", ""}) {
    SCOPED_TRACE(host);
    CachingProxyOptions options;
    options.listen_host = host;
    options.listen_port = 0;
    options.upstream_from_environment = false;
    CachingProxy proxy(store, options);
    auto result = proxy.Start();
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.message.empty());
    EXPECT_FALSE(proxy.Running());
  }
  // The counterpart that must pass. Like example.com above, localhost is a name and not a numeric
  // address, so names are not refused as such; what counts is that this one means loopback.
  CachingProxyOptions loopback;
  loopback.listen_host = "localhost";
  loopback.listen_port = 0;
  loopback.upstream_from_environment = false;
  CachingProxy proxy(store, loopback);
  EXPECT_TRUE(proxy.Start().ok);
  std::filesystem::remove_all(folder);
}

TEST(ProxyStartTest, APortInUseIsAnErrorValue) {
  auto folder = MakeTempFolder("velonix-proxy-start");
  CacheStore store(folder);
  asio::io_context io;
  // Binding to port 0 lets the system pick a free port, and the acceptor goes on listening there
  // until the test ends. listen_host is left at its default below, so the clash needs that default
  // to cover 127.0.0.1.
  tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  CachingProxyOptions options;
  options.listen_port = taken.local_endpoint().port();
  options.upstream_from_environment = false;
  CachingProxy proxy(store, options);
  auto result = proxy.Start();
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.message.find("in use"), std::string::npos) << result.message;
  // The message must name the port as well as the cause, so that a user can tell which setting to
  // change.
  EXPECT_NE(result.message.find(std::to_string(options.listen_port)), std::string::npos) << result.message;
  std::filesystem::remove_all(folder);
}

TEST(ProxyStartTest, AnUpstreamThatIsThisProxyIsRefused) {
  auto folder = MakeTempFolder("velonix-proxy-start");
  CacheStore store(folder);
  CachingProxyOptions options;
  // A fixed port is needed here: with port 0 the number is unknown until Start has bound it, so
  // the upstream could not be made to name the same one.
  options.listen_port = 38137;
  options.upstream = UpstreamProxy{"localhost", 38137, ""};
  CachingProxy proxy(store, options);
  EXPECT_FALSE(proxy.Start().ok);
  std::filesystem::remove_all(folder);
}

// An entry matches the host itself and its subdomains, with or without a leading dot, and blanks
// after a comma are ignored. A match must begin at a label boundary: badexample.com ends in
// example.com, but the character before that is a d and not a dot, so it still goes to the
// upstream.
TEST(ProxyUpstreamTest, NoProxyListsMatchHostsAndDomains) {
  struct Row {
    const char* host;
    const char* list;
    bool bypass;
  } rows[] = {
      {"localhost", "localhost,127.0.0.1", true},
      {"127.0.0.1", "localhost, 127.0.0.1", true},
      {"a.example.com", ".example.com", true},
      {"a.example.com", "example.com", true},
      {"badexample.com", "example.com", false},
      {"example.org", "example.com", false},
      {"anything", "*", true},
      {"host", "", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(BypassesUpstream(row.host, row.list), row.bypass) << row.host << " in [" << row.list << "]";
}

// Apart from the garbage and the header with no colon, these requests leave it unclear where the
// body ends: two lengths that differ, a negative length, a length beside chunked, or chunked not
// as the last coding. With the end unknown, the next request on the connection cannot be found, so
// the proxy has to close after the 400.
TEST_F(ProxyTest, MalformedRequestsGet400AndTheConnectionCloses) {
  const char* cases[] = {
      "GARBAGE\r\n\r\n",
      "GET http://127.0.0.1/ HTTP/1.1\r\nBad Header Without Colon\r\n\r\n",
      "GET http://127.0.0.1/ HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\n",
      "GET http://127.0.0.1/ HTTP/1.1\r\nContent-Length: -3\r\n\r\n",
      "POST http://127.0.0.1/ HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "GET http://127.0.0.1/ HTTP/1.1\r\nTransfer-Encoding: gzip, chunked, gzip\r\n\r\n",
  };
  for (const char* raw : cases) {
    SCOPED_TRACE(raw);
    ProxyClient client(proxy_->port());
    client.Send(raw);
    std::string received;
    EXPECT_TRUE(client.WaitForClose(&received));
    // rfind with position 0 can match only at the very start, so this asks whether the raw bytes
    // begin with the status line.
    EXPECT_EQ(received.rfind("HTTP/1.1 400", 0), 0u) << received;
  }
  // Targets a proxy cannot serve are refused too, as 400.
  for (const char* target :
       {"/local/path", "https://127.0.0.1/x", "http://user:pw@127.0.0.1/", "http:///x"}) {
    // In order: a path with no host, a scheme other than http, a URL carrying user information,
    // and a URL whose host is empty. The syntax of these requests is sound, so it is the target
    // alone that earns the 400.
    SCOPED_TRACE(target);
    ProxyClient client(proxy_->port());
    client.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string received;
    EXPECT_TRUE(client.WaitForClose(&received));
    EXPECT_EQ(received.rfind("HTTP/1.1 400", 0), 0u) << received;
  }
  EXPECT_EQ(origin_.Requests().size(), 0u);
}

TEST_F(ProxyTest, OversizedHeadersGet431) {
  ProxyClient client(proxy_->port());
  // Far more than the socket buffers hold: the proxy must read the rest
  // before it closes, or the reset would lose its answer (and this write).
  client.Send(ProxyRequest("GET", origin_.Url("/x"), "X-Big: " + std::string(2 * 1024 * 1024, 'b') + "\r\n"));
  std::string received;
  EXPECT_TRUE(client.WaitForClose(&received));
  // The failure text is cut to 100 characters, enough to show the status line without flooding the
  // log.
  EXPECT_EQ(received.rfind("HTTP/1.1 431", 0), 0u) << received.substr(0, 100);
  EXPECT_EQ(origin_.Requests().size(), 0u);
}

TEST_F(ProxyTest, SilentAndSlowClientsAreDropped) {
  CachingProxyOptions options;
  options.client_timeout = 500ms;
  // StartProxy replaces the fixture's proxy and binds a new port, so clients must be made after it
  // and ask for port() again.
  StartProxy(options);
  ProxyClient silent(proxy_->port());
  EXPECT_TRUE(silent.WaitForClose());
  // A client that starts a request and never ends it.
  ProxyClient slow(proxy_->port());
  // The request breaks off inside a header line, so some bytes have arrived but no complete head.
  // The timeout has to cover this state as well as a connection that sends nothing.
  slow.Send("GET http://127.0.0.1/ HTTP/1.1\r\nHost: 127");
  EXPECT_TRUE(slow.WaitForClose());
  // The proxy still serves others.
  origin_.Route("/ok", OriginResponse{});
  // A fresh connection under the same 500 ms limit shows that dropping the two clients left the
  // proxy working.
  auto r = Get(origin_.Url("/ok"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
}

TEST_F(ProxyTest, NeverForwardsToItself) {
  // The port is part of what makes an address the proxy's own: the loopback origin shares the host
  // and differs only in its port, and other tests reach it without a 508.
  const std::string self = "http://127.0.0.1:" + std::to_string(proxy_->port());
  for (const std::string& url : {self + "/", "http://localhost:" + std::to_string(proxy_->port()) + "/x"}) {
    auto r = Get(url);
    ASSERT_TRUE(r) << url;
    EXPECT_EQ(r->result_int(), 508) << url;
  }
  // A request that already passed through this proxy.
  origin_.Route("/v", OriginResponse{});
  // The proxy's own entry, velonix- and its port, stands second in the Via list, so a check of the
  // first member alone would miss the loop. The target is the ordinary origin here, which leaves
  // Via as the only sign.
  auto looped =
      Get(origin_.Url("/v"), "Via: 1.0 other, 1.1 velonix-" + std::to_string(proxy_->port()) + "\r\n");
  ASSERT_TRUE(looped);
  EXPECT_EQ(looped->result_int(), 508);
  EXPECT_EQ(origin_.Requests().size(), 0u);
  // CONNECT to itself too.
  ProxyClient client(proxy_->port());
  client.Send("CONNECT 127.0.0.1:" + std::to_string(proxy_->port()) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  // Read(true) is how Fetch reads the answer to a HEAD; here too only the head is wanted.
  auto tunnel = client.Read(true);
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->result_int(), 508);
}

TEST_F(ProxyTest, AnUnreachableOriginIs502) {
  asio::io_context io;
  tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  // The port must be read while the acceptor is open, since a closed one has no local endpoint.
  // After the close nothing listens there, so the proxy's connect is refused at once and no
  // timeout has to pass.
  const auto port = closed.local_endpoint().port();
  closed.close();
  auto r = Get("http://127.0.0.1:" + std::to_string(port) + "/gone");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 502);
}

TEST_F(ProxyTest, HostileBytesDoNotStopTheProxy) {
  // Strings holding zero bytes are built with an explicit length, because a plain literal would
  // end at the first zero.
  const std::string junk[] = {std::string(4096, '\0'), "\r\n\r\n\r\n",
                              "GET http://127.0.0.1:1/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                              "CONNECT nohost HTTP/1.1\r\n\r\n", std::string("\xff\xfe\x00\x01", 4)};
  for (const auto& bytes : junk) {
    ProxyClient client(proxy_->port());
    client.Send(bytes);
    // What the proxy answers, if anything, is left open. The rule is that the connection ends, so
    // junk cannot hold it for good.
    EXPECT_TRUE(client.WaitForClose());
  }
  origin_.Route("/alive", OriginResponse{});
  auto r = Get(origin_.Url("/alive"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
}

TEST_F(ProxyTest, ConnectTunnelsBytesUntouched) {
  // Declared before the client and so destroyed after it: the client's socket closes first, which
  // lets the tunnel end and the echo thread's read return before ~EchoServer joins that thread.
  EchoServer echo;
  const auto port = echo.port();
  CachingProxyOptions options;
  // CONNECT is allowed by port, and the echo server's port is picked at run time, so it has to be
  // listed before the proxy starts.
  options.connect_ports = {port};
  StartProxy(options);
  ProxyClient client(proxy_->port());
  // The first bytes travel right behind the request, as TLS clients send them.
  std::string payload("\x16\x03\x01\x00\x05hello\r\n\r\nGET / HTTP/1.1\r\n", 28);
  client.Send("CONNECT 127.0.0.1:" + std::to_string(port) +
              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n" + payload);
  std::string expected = payload;
  // The echo adds one to every byte, so 0x16 comes back as 0x17 and h as i. Bytes merely reflected
  // by the proxy would therefore not match.
  for (char& c : expected) c = static_cast<char>(c + 1);
  std::string received;
  ASSERT_TRUE(WaitUntil(
      [&] {
        char chunk[4096];
        boost::system::error_code ec;
        // Without this, read_some would block inside the condition and WaitUntil could not check
        // its deadline. When nothing has arrived the read sets ec, nothing is appended, and the
        // next poll tries again.
        client.socket().non_blocking(true);
        std::size_t n = client.socket().read_some(asio::buffer(chunk), ec);
        if (!ec) received.append(chunk, n);
        // 39 is the length of the established line with its blank line: 35 characters and two
        // CRLFs. With the 28 bytes of payload the wait ends at 67 bytes.
        return received.size() >= expected.size() + 39;
      },
      10s));
  const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  ASSERT_EQ(received.substr(0, established.size()), established);
  EXPECT_EQ(received.substr(established.size()), expected);
  EXPECT_EQ(proxy_->Stats().tunnels, 1u);
  EXPECT_EQ(origin_.Requests().size(), 0u);
}

TEST_F(ProxyTest, RandomRequestsNeverStopTheProxy) {
  CachingProxyOptions options;
  // Many of the random requests are never completed, and each then lasts until the client timeout.
  // 300 ms keeps 300 rounds short.
  options.client_timeout = 300ms;
  options.origin_timeout = 2s;
  StartProxy(options);
  origin_.Route("/r", OriginResponse{});
  // The pieces are joined with no regard to grammar, so most results are broken and a few are
  // valid. The twenty-digit length does not fit in 64 bits, and the zero byte is built by count
  // because a literal would come out empty.
  const std::string pieces[] = {"GET ",
                                "HEAD ",
                                "POST ",
                                "CONNECT ",
                                "PURGE ",
                                origin_.Url("/r"),
                                origin_.HostPort(),
                                "http://",
                                "/",
                                " HTTP/1.1",
                                " HTTP/1.0",
                                "\r\n",
                                "\r\n\r\n",
                                "Host: x",
                                "Content-Length: 3",
                                "Content-Length: 99999999999999999999",
                                "Transfer-Encoding: chunked",
                                "Cache-Control: only-if-cached, max-age=-1",
                                "Vary: *",
                                "If-None-Match: \"",
                                ":",
                                " ",
                                "\t",
                                std::string(1, '\0'),
                                "\xff",
                                "0\r\n\r\n",
                                "abc",
                                "Expect: 100-continue"};
  // A fixed seed gives the same choice of pieces on every run, so a failing round can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    std::string bytes;
    // The remainder is 0 to 11, so a request has 1 to 12 pieces: a draw of 26 leaves 2 and gives 3
    // pieces.
    const int count = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) bytes += pieces[random() % std::size(pieces)];
    ProxyClient client(proxy_->port());
    boost::system::error_code ec;
    // The proxy may answer and close before all bytes are written. The error code takes that
    // failure, which is a fair outcome here.
    boost::asio::write(client.socket(), boost::asio::buffer(bytes), ec);
    ASSERT_TRUE(client.WaitForClose(nullptr, 20s)) << "connection kept open after: " << bytes;
  }
  auto r = Get(origin_.Url("/r"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
}

// An origin that sends a large body from a small buffer, so the test
// process's memory shows what the proxy holds.
class StreamingOrigin {
 public:
  // Serves a single connection. The port is stored before the thread starts, so Url can be used as
  // soon as the constructor returns.
  explicit StreamingOrigin(std::uint64_t size)
      : size_(size), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::string request;
      char c;
      // Reads one byte at a time up to the blank line that ends the head; a failed read ends the
      // loop too.
      while (request.find("\r\n\r\n") == std::string::npos &&
             asio::read(socket, asio::buffer(&c, 1), ec) == 1)
        request += c;
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                         std::to_string(size_) + "\r\n\r\n";
      asio::write(socket, asio::buffer(head), ec);
      std::vector<char> chunk(64 * 1024, 'z');
      for (std::uint64_t sent = 0; sent < size_ && !ec;) {
        // The last piece is cut to what remains, so the body matches Content-Length exactly. 50
        // MiB comes to 800 full pieces of 64 KiB.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size_ - sent));
        asio::write(socket, asio::buffer(chunk.data(), n), ec);
        sent += n;
      }
    });
  }
  ~StreamingOrigin() {
    boost::system::error_code ec;
    tcp::socket poke(io_);
    // Wakes an accept that no client ever reached, which would otherwise block the join for good.
    // If a client did connect, this connection just waits in the backlog.
    poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::uint64_t size_;
  // Must stay ahead of acceptor_, which is built on it and has to be destroyed before it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Peak resident memory of this process, in bytes.
std::uint64_t PeakResident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The six characters of the label are skipped; stoull passes over the blanks and stops at the
    // unit. The kernel counts in kB, so 20480 kB gives 20971520 bytes.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST_F(ProxyTest, ALargeBodyStreamsThroughWithBoundedMemory) {
  constexpr std::uint64_t kSize = 50ull * 1024 * 1024;
  StreamingOrigin origin(kSize);
  // The peak does not fall, so the later subtraction cannot wrap below zero. The client and the
  // origin run in this process too and count toward the growth.
  const std::uint64_t before = PeakResident();
  ProxyClient client(proxy_->port());
  client.Send(ProxyRequest("GET", origin.Url("/big.bin")));
  ProxyResponse head;
  // Drain gives back the count of body bytes and leaves the head in its argument. The limit below
  // is less than half of the body, so holding all 50 MiB anywhere in the process would break it.
  auto read = client.Drain(head, 120s);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, kSize);
  EXPECT_EQ(head.result_int(), 200);
  const std::uint64_t growth = PeakResident() - before;
#if !defined(__SANITIZE_ADDRESS__)
  // (AddressSanitizer keeps freed memory in quarantine, so its peak says nothing.)
  EXPECT_LT(growth, 24ull * 1024 * 1024) << "peak memory grew by " << growth << " bytes";
#else
  (void)growth;
#endif
  // And the whole body went into the store.
  auto reader = store_->Open(origin.Url("/big.bin"));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->info().body_size, kSize);
}

TEST_F(ProxyTest, StopClosesOpenConnections) {
  OriginResponse stall;
  stall.stall_after_headers = true;
  stall.body = std::string(1000, 's');
  origin_.Route("/stall", stall);
  ProxyClient idle(proxy_->port());
  ProxyClient stalled(proxy_->port());
  stalled.Send(ProxyRequest("GET", origin_.Url("/stall")));
  // Stop must come while the exchange is under way. Without this wait it could run before the
  // request has reached the origin, and only idle connections would be tested.
  ASSERT_TRUE(WaitUntil([&] { return origin_.Requests().size() == 1; }));
  proxy_->Stop();
  EXPECT_FALSE(proxy_->Running());
  // Neither client closes its own end, so both closes must come from Stop: one connection has sent
  // nothing, the other is waiting on the origin.
  EXPECT_TRUE(idle.WaitForClose(nullptr, 10s));
  EXPECT_TRUE(stalled.WaitForClose(nullptr, 10s));
}

}  // namespace
}  // namespace velonix::testing

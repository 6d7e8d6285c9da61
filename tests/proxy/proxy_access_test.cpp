// What the proxy serves to whom: cookies stay with the client they were set
// for, only this user's connections are served, CONNECT goes to 443 only,
// unsafe methods invalidate, and a slow or silent client holds nobody else.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/http/beast_internet.h"
#include "proxy/proxy_fixture.h"
#include "url/url_helpers.h"

namespace velonix::testing {
namespace {

using namespace std::chrono_literals;

OriginResponse Page(std::string body, Headers headers = {}) {
  OriginResponse r;
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "text/html");
  return r;
}

TEST_F(ProxyTest, AnAnswerThatSetsACookieIsNeverReplayed) {
  origin_.Route("/login.html",
                Page("hello", {{"Cache-Control", "max-age=600"}, {"Set-Cookie", "sid=anon1"}}));
  for (int i = 0; i < 2; ++i) {
    auto r = Get(origin_.Url("/login.html"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "hello");
    EXPECT_EQ(HeaderOf(*r, "X-Cache"), "MISS") << "request " << i;
  }
  EXPECT_EQ(origin_.Hits("/login.html"), 2u);
  EXPECT_FALSE(store_->Contains(origin_.Url("/login.html")));
  EXPECT_EQ(proxy_->Stats().hits, 0u);
}

// The workers fetch without cookies; an anonymous session the origin hands
// them must not reach the logged-in browser.
TEST_F(ProxyTest, AWorkersAnswerThatSetsACookieIsNotStored) {
  origin_.Route("/front.html", Page("front", {{"Cache-Control", "max-age=600"}, {"Set-Cookie", "sid=anon"}}));
  const std::string url = origin_.Url("/front.html");
  BeastInternetOptions direct;
  direct.proxy = "";
  direct.no_proxy = "";
  BeastInternet worker(store_.get(), direct);
  auto session = worker.InternetOpen("velonix", INTERNET_OPEN_TYPE_PRECONFIG, 0);
  auto connection =
      worker.InternetConnect(session, origin_.HostPort(), INTERNET_DEFAULT_HTTP_PORT, INTERNET_SERVICE_HTTP);
  auto request = worker.HttpOpenRequest(connection, "GET", GetUrlFileName(url), "*/*");
  ASSERT_TRUE(request && worker.HttpSendRequest(request));
  char chunk[256];
  std::uint32_t read = 0;
  while (worker.InternetReadFile(request, chunk, sizeof chunk, &read) && read > 0) {
  }
  worker.InternetCloseHandle(request);
  worker.InternetCloseHandle(connection);
  worker.InternetCloseHandle(session);
  EXPECT_FALSE(store_->Contains(url));
  auto r = Get(url, "Cookie: sid=user\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(HeaderOf(*r, "X-Cache"), "MISS");
  EXPECT_EQ(origin_.Hits("/front.html"), 2u);
}

TEST_F(ProxyTest, AStoredEntryThatSetsACookieIsNotServed) {
  // As an earlier version stored it: a worker's anonymous session cookie.
  const std::string url = origin_.Url("/anon.html");
  StoreEntry(url, "stored", {{"Cache-Control", "max-age=600"}, {"Set-Cookie", "sid=anon2"}}, Now());
  origin_.Route("/anon.html", Page("fresh"));
  auto r = Get(url, "Cookie: sid=user\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "fresh");
  EXPECT_EQ(HeaderOf(*r, "Set-Cookie"), "");
  EXPECT_EQ(origin_.Hits("/anon.html"), 1u);
  EXPECT_EQ(origin_.Requests().back().Header("Cookie"), "sid=user");
}

TEST_F(ProxyTest, ACookieRequestIsServedOnlyFromAnEntryThatDoesNotVaryByCookie) {
  struct Case {
    const char* path;
    HeaderList stored;
    HeaderList vary_request;
    const char* x_cache;
    std::size_t origin_hits;
  };
  const Case cases[] = {
      {"/clean.html", {{"Cache-Control", "max-age=600"}}, {}, "HIT", 0},
      {"/vary.html", {{"Cache-Control", "max-age=600"}, {"Vary", "Cookie"}}, {{"cookie", ""}}, "MISS", 1},
  };
  for (const auto& c : cases) {
    const std::string url = origin_.Url(c.path);
    StoreEntry(url, "stored", c.stored, Now(), c.vary_request);
    origin_.Route(c.path, Page("personal", {{"Vary", "Cookie"}, {"Cache-Control", "max-age=600"}}));
    auto r = Get(url, "Cookie: sid=user\r\n");
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(HeaderOf(*r, "X-Cache"), c.x_cache) << c.path;
    EXPECT_EQ(r->body(), c.origin_hits ? "personal" : "stored") << c.path;
    EXPECT_EQ(origin_.Hits(c.path), c.origin_hits) << c.path;
    // The personal answer did not replace the shared entry.
    EXPECT_EQ(StoredBody(url), "stored") << c.path;
  }
}

TEST_F(ProxyTest, ConnectOpensTunnelsToAllowedPortsOnly) {
  EchoServer echo;
  const auto echo_port = echo.port();
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto closed_port = closed.local_endpoint().port();
  closed.close();
  // By default only 443; a test names its own ports instead.
  EXPECT_EQ(CachingProxyOptions{}.connect_ports, std::vector<std::uint16_t>{443});
  CachingProxyOptions options;
  options.connect_ports = {443, closed_port};
  StartProxy(options);
  struct Case {
    std::uint16_t port;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {echo_port, 403, "403 Forbidden: CONNECT is allowed to port 443 only\n"},
      {22, 403, "403 Forbidden: CONNECT is allowed to port 443 only\n"},
      {closed_port, 502, "502 Bad Gateway: could not reach the server\n"},
  };
  for (const auto& c : cases) {
    ProxyClient client(proxy_->port());
    const std::string where = "127.0.0.1:" + std::to_string(c.port);
    client.Send("CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n\r\n");
    auto r = client.Read();
    ASSERT_TRUE(r) << c.port;
    EXPECT_EQ(r->result_int(), c.status) << c.port;
    EXPECT_EQ(r->body(), c.body) << c.port;
  }
  EXPECT_EQ(proxy_->Stats().tunnels, 0u);
  // A plain request to a closed port says no more than a CONNECT does.
  auto r = Get("http://127.0.0.1:" + std::to_string(closed_port) + "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 502);
  EXPECT_EQ(r->body(), "502 Bad Gateway: could not reach the server\n");
}

TEST_F(ProxyTest, AnUnsafeMethodThatSucceedsInvalidatesWhatItNames) {
  const std::string item = origin_.Url("/shop/item.html");
  const std::string list = origin_.Url("/shop/list.html");
  const std::string elsewhere = "http://127.0.0.1:1/shop/list.html";
  struct Case {
    const char* method;
    int status;
    Headers headers;
    bool item_kept;
    bool list_kept;
  };
  const Case cases[] = {
      {"POST", 200, {}, false, true},
      {"POST", 303, {{"Location", "/shop/list.html"}, {"Content-Location", elsewhere}}, false, false},
      {"PUT", 201, {{"Content-Location", "list.html"}}, false, false},
      {"DELETE",
       204,
       {{"Location", "HTTP://127.0.0.1:" + std::to_string(origin_.port()) + "/shop/list.html"}},
       false,
       false},
      {"PATCH", 200, {{"Location", elsewhere}}, false, true},
      {"POST", 500, {{"Location", "/shop/list.html"}}, true, true},
      {"POST", 404, {}, true, true},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.method) + " " + std::to_string(c.status);
    StoreEntry(item, "old item", {{"Cache-Control", "max-age=600"}}, Now());
    StoreEntry(list, "old list", {{"Cache-Control", "max-age=600"}}, Now());
    StoreEntry(elsewhere, "other origin", {{"Cache-Control", "max-age=600"}}, Now());
    OriginResponse answer;
    answer.status = c.status;
    answer.reason = "Answer";
    answer.headers = c.headers;
    if (c.status != 204) answer.body = "done";
    origin_.Route("/shop/item.html", answer);
    auto r = Fetch(c.method, item, "Content-Length: 0\r\n");
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->result_int(), c.status) << what;
    EXPECT_EQ(store_->Contains(item), c.item_kept) << what;
    EXPECT_EQ(store_->Contains(list), c.list_kept) << what;
    EXPECT_TRUE(store_->Contains(elsewhere)) << what;
  }
}

TEST_F(ProxyTest, AfterAPostTheNextGetIsAMissWithTheNewBody) {
  const std::string url = origin_.Url("/note.html");
  origin_.Route("/note.html", Page("first", {{"Cache-Control", "max-age=600"}}));
  ASSERT_TRUE(Get(url));
  auto hit = Get(url);
  ASSERT_TRUE(hit);
  EXPECT_EQ(HeaderOf(*hit, "X-Cache"), "HIT");
  origin_.Route("/note.html", Page("second", {{"Cache-Control", "max-age=600"}}));
  auto post = Fetch("POST", url, "Content-Length: 4\r\n\r\nedit");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->result_int(), 200);
  auto after = Get(url);
  ASSERT_TRUE(after);
  EXPECT_EQ(HeaderOf(*after, "X-Cache"), "MISS");
  EXPECT_EQ(after->body(), "second");
}

TEST_F(ProxyTest, SilentConnectionsAtTheLimitMakeRoomForARealClient) {
  CachingProxyOptions options;
  options.max_connections = 16;
  StartProxy(options);
  origin_.Route("/real.html", Page("served"));
  std::vector<std::unique_ptr<ProxyClient>> silent;
  for (std::size_t i = 0; i < options.max_connections; ++i)
    silent.push_back(std::make_unique<ProxyClient>(proxy_->port()));
  for (int round = 0; round < 3; ++round) {
    auto r = Get(origin_.Url("/real.html"));
    ASSERT_TRUE(r) << "round " << round;
    EXPECT_EQ(r->body(), "served");
  }
  // The oldest silent one made room.
  EXPECT_TRUE(silent.front()->WaitForClose(nullptr, 10s));
}

TEST_F(ProxyTest, AnAnswerAboveItsShareOfTheStoreIsStreamedButNotStored) {
  store_->SetCapacity(800 * 1024);  // a share of 100 KiB
  const std::string big(200 * 1024, 'b');
  OriginResponse framed = Page(big, {{"Cache-Control", "max-age=600"}});
  OriginResponse chunked = framed;
  chunked.chunked = true;
  chunked.chunk_size = 16 * 1024;
  origin_.Route("/framed.bin", framed);
  origin_.Route("/chunked.bin", chunked);
  origin_.Route("/small.bin", Page(std::string(50 * 1024, 's'), {{"Cache-Control", "max-age=600"}}));
  for (const std::string path : {"/framed.bin", "/chunked.bin"}) {
    auto r = Get(origin_.Url(path));
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->body().size(), big.size()) << path;
    EXPECT_TRUE(r->body() == big) << path;
    EXPECT_FALSE(store_->Contains(origin_.Url(path))) << path;
  }
  auto small = Get(origin_.Url("/small.bin"));
  ASSERT_TRUE(small);
  EXPECT_TRUE(store_->Contains(origin_.Url("/small.bin")));
}

TEST_F(ProxyTest, AClientThatReadsNothingDoesNotHoldAnotherOneForTheSamePage) {
  constexpr std::size_t kSize = 8 * 1024 * 1024;
  OriginResponse page = Page(std::string(kSize, 'p'), {{"Cache-Control", "max-age=600"}});
  // Slow enough that the second client arrives while the first is served.
  page.chunk_size = 256 * 1024;
  page.chunk_delay = 10ms;
  origin_.Route("/big.html", page);
  // The first client takes nothing: with a small receive buffer, the proxy's
  // writes to it stall at once.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket stalled(io);
  stalled.open(boost::asio::ip::tcp::v4());
  stalled.set_option(boost::asio::socket_base::receive_buffer_size(16 * 1024));
  stalled.connect({boost::asio::ip::make_address("127.0.0.1"), proxy_->port()});
  boost::asio::write(stalled, boost::asio::buffer(ProxyRequest("GET", origin_.Url("/big.html"))));
  ASSERT_TRUE(WaitUntil([&] { return origin_.Requests().size() == 1; }));
  Watchdog dog(60, "the second client's page");
  ProxyClient second(proxy_->port());
  second.Send(ProxyRequest("GET", origin_.Url("/big.html")));
  ProxyResponse head;
  auto read = second.Drain(head, 40s);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, kSize);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(HeaderOf(head, "X-Cache"), "HIT");
  EXPECT_EQ(origin_.Hits("/big.html"), 1u);
  // The origin was read at its own pace: the whole page is in the store.
  EXPECT_TRUE(WaitUntil([&] { return store_->Contains(origin_.Url("/big.html")); }));
  // And the first client still gets all of it when it reads.
  std::uint64_t got = 0;
  std::string first;
  std::vector<char> chunk(64 * 1024);
  boost::system::error_code ec;
  while (first.find("\r\n\r\n") == std::string::npos && !ec) {
    const std::size_t n = stalled.read_some(boost::asio::buffer(chunk), ec);
    first.append(chunk.data(), n);
  }
  got = first.size() - (first.find("\r\n\r\n") + 4);
  while (got < kSize && !ec) got += stalled.read_some(boost::asio::buffer(chunk), ec);
  EXPECT_EQ(got, kSize);
}

// Sends `request` to the proxy from a child process running as `uid` and
// returns what came back (or a line saying what failed).
std::string AskAsAnotherUser(std::uint16_t port, const std::string& request, uid_t uid) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    // Only plain system calls from here: the parent has threads.
    ::close(out[0]);
    if (::setresuid(uid, uid, uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) ::_exit(4);
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      if (::write(out[1], buffer, static_cast<std::size_t>(n)) != n) break;
    }
    ::_exit(0);
  }
  ::close(out[1]);
  if (child < 0) {
    ::close(out[0]);
    return "fork failed";
  }
  Watchdog dog(30, "a client of another user");
  std::string received;
  char buffer[4096];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    received += "[child failed: " + std::to_string(WEXITSTATUS(status)) + "]";
  return received;
}

TEST_F(ProxyTest, AnotherUsersClientIsRefusedWith403) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user (uid 65534)";
  origin_.Route("/private.html", Page("mine", {{"Cache-Control", "max-age=600"}}));
  // What this user has in the store stays this user's.
  StoreEntry(origin_.Url("/private.html"), "mine", {{"Cache-Control", "max-age=600"}}, Now());
  const std::string received =
      AskAsAnotherUser(proxy_->port(), ProxyRequest("GET", origin_.Url("/private.html")), 65534);
  EXPECT_EQ(received.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << received;
  EXPECT_NE(received.find("this proxy serves only the user who runs Velonix"), std::string::npos) << received;
  EXPECT_EQ(received.find("mine"), std::string::npos) << received;
  EXPECT_EQ(origin_.Requests().size(), 0u);
  EXPECT_GE(proxy_->Stats().refused, 1u);
  // This user is still served.
  auto r = Get(origin_.Url("/private.html"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "mine");
}

}  // namespace
}  // namespace velonix::testing

#include "platform/http/beast_internet.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/loopback.h"
#include "support/origin_server.h"
#include "support/temp_folder.h"

namespace velonix {
namespace {

namespace fs = std::filesystem;
using testing::OriginResponse;
using testing::OriginServer;
using namespace std::chrono_literals;

using testing::TempFolder;

BeastInternetOptions Direct() {
  BeastInternetOptions options;
  options.proxy = "";
  options.no_proxy = "";
  return options;
}

struct Fetched {
  bool connected = false;
  bool sent = false;
  bool read_ok = false;  // every read succeeded up to the end of data
  std::uint32_t error = 0;
  std::string status;
  std::optional<std::string> content_length;
  std::string body;
  std::size_t largest_read = 0;
};

// One transfer in the worker's order: connect, open, send, query, read, close.
Fetched Fetch(InternetApi& net, InternetHandleValue session, const std::string& server,
              const std::string& object, std::function<bool()> stop = {}, std::size_t stop_after = 0) {
  Fetched f;
  InternetHandleValue connection = net.InternetConnect(session, server, 80, INTERNET_SERVICE_HTTP);
  f.connected = connection > 0;
  if (!f.connected) {
    f.error = net.GetLastError();
    return f;
  }
  if (stop) net.SetStopCheck(connection, stop);
  InternetHandleValue request = net.HttpOpenRequest(connection, "GET", object, "*/*");
  f.sent = request != 0 && net.HttpSendRequest(request);
  if (f.sent) {
    net.HttpQueryInfo(request, HTTP_QUERY_STATUS_CODE, f.status);
    std::string length;
    if (net.HttpQueryInfo(request, HTTP_QUERY_CONTENT_LENGTH, length)) f.content_length = length;
    char buffer[4096];
    for (;;) {
      std::uint32_t n = 0;
      if (!net.InternetReadFile(request, buffer, sizeof buffer, &n)) break;
      if (n == 0) {
        f.read_ok = true;
        break;
      }
      f.largest_read = std::max<std::size_t>(f.largest_read, n);
      f.body.append(buffer, n);
      if (stop_after != 0 && f.body.size() >= stop_after) break;  // the caller's size limit
    }
  }
  if (!f.read_ok) f.error = net.GetLastError();
  net.InternetCloseHandle(connection);
  net.InternetCloseHandle(request);
  return f;
}

std::string StoredBody(CacheStore& store, const std::string& url) {
  auto reader = store.Open(url);
  if (!reader) return "<absent>";
  std::string body;
  char buffer[4096];
  while (std::size_t n = reader->Read(buffer, sizeof buffer)) body.append(buffer, n);
  return body;
}

std::string Pattern(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

class BeastInternetTest : public ::testing::Test {
 protected:
  TempFolder folder_;
  CacheStore store_{folder_.path()};
  OriginServer origin_;
};

TEST_F(BeastInternetTest, LoadsBodiesOfEveryShapeAndStoresThem) {
  const std::string big = Pattern(100000);
  OriginResponse sized;
  sized.body = big;
  origin_.Route("/sized.html", sized);
  OriginResponse unsized;
  unsized.body = big;
  unsized.send_content_length = false;
  origin_.Route("/unsized.html", unsized);
  OriginResponse chunked;
  chunked.body = big;
  chunked.chunked = true;
  chunked.chunk_size = 3000;
  origin_.Route("/chunked.html", chunked);
  OriginResponse slow;
  slow.body = Pattern(9000);
  slow.delay = 300ms;
  slow.chunk_size = 1000;
  slow.chunk_delay = 30ms;
  origin_.Route("/slow.gif", slow);
  OriginResponse empty;
  origin_.Route("/empty.html", empty);

  BeastInternet net(&store_, Direct());
  InternetHandleValue session = net.InternetOpen("velonix", INTERNET_OPEN_TYPE_PRECONFIG, 0);
  ASSERT_GT(session, 0);

  struct Row {
    const char* object;
    std::string body;
    std::optional<std::string> content_length;
  };
  const std::vector<Row> rows = {{"sized.html", big, std::to_string(big.size())},
                                 {"unsized.html", big, std::nullopt},
                                 {"chunked.html", big, std::nullopt},
                                 {"slow.gif", slow.body, "9000"},
                                 {"empty.html", "", "0"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.object);
    Fetched f = Fetch(net, session, origin_.HostPort(), row.object);
    ASSERT_TRUE(f.sent) << f.error;
    EXPECT_TRUE(f.read_ok) << f.error;
    EXPECT_EQ(f.status, "200");
    EXPECT_EQ(f.content_length, row.content_length);
    EXPECT_EQ(f.body, row.body);
    EXPECT_LE(f.largest_read, 4096u);
    EXPECT_EQ(StoredBody(store_, origin_.Url(std::string("/") + row.object)), row.body);
  }
  auto reader = store_.Open(origin_.Url("/sized.html"));
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->info().status, 200);
  EXPECT_GT(reader->info().response_time, 0);

  // The request as a server sees it.
  auto requests = origin_.Requests();
  ASSERT_EQ(requests.size(), rows.size());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/sized.html");
  EXPECT_EQ(requests[0].Header("Host"), origin_.HostPort());
  EXPECT_EQ(requests[0].Header("User-Agent"), "velonix");
  EXPECT_EQ(requests[0].Header("Accept"), "*/*");
  EXPECT_EQ(requests[0].Header("Connection"), "keep-alive");
  // Compressed bodies are asked for, in this order of preference.
  EXPECT_EQ(requests[0].Header("Accept-Encoding"), "gzip, br, zstd");
  net.InternetCloseHandle(session);
}

TEST_F(BeastInternetTest, AnEmptyObjectAsksForTheRootAndThePortArgumentIsUsed) {
  OriginResponse root;
  root.body = "root";
  origin_.Route("/", root);
  BeastInternet net(&store_, Direct());
  auto session = net.InternetOpen("agent", 0, 0);
  auto connection = net.InternetConnect(session, "127.0.0.1", origin_.port(), INTERNET_SERVICE_HTTP);
  ASSERT_GT(connection, 0);
  auto request = net.HttpOpenRequest(connection, "GET", "", "*/*");
  ASSERT_TRUE(net.HttpSendRequest(request));
  char buffer[64];
  std::uint32_t n = 0;
  ASSERT_TRUE(net.InternetReadFile(request, buffer, sizeof buffer, &n));
  EXPECT_EQ(std::string(buffer, n), "root");
  ASSERT_TRUE(net.InternetReadFile(request, buffer, sizeof buffer, &n));
  EXPECT_EQ(n, 0u);
  net.InternetCloseHandle(connection);
  net.InternetCloseHandle(request);
  EXPECT_EQ(StoredBody(store_, origin_.Url("/")), "root");
  EXPECT_EQ(origin_.Requests().at(0).target, "/");
}

TEST_F(BeastInternetTest, A404IsReadAndStoredLikeAnyCacheableAnswer) {
  BeastInternet net(&store_, Direct());
  auto session = net.InternetOpen("velonix", 0, 0);
  Fetched f = Fetch(net, session, origin_.HostPort(), "nothing-here.html");
  ASSERT_TRUE(f.sent);
  EXPECT_EQ(f.status, "404");
  EXPECT_TRUE(f.read_ok);
  EXPECT_EQ(StoredBody(store_, origin_.Url("/nothing-here.html")), "not found");
}

TEST_F(BeastInternetTest, SkipsInterimAnswersAndReadsBodiesOfExactlyTheReadSize) {
  OriginResponse interim;
  interim.raw = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  origin_.Route("/interim", interim);
  OriginResponse exact;
  exact.body = Pattern(8192);
  origin_.Route("/exact.gif", exact);
  OriginResponse exact_chunks;
  exact_chunks.body = Pattern(8192);
  exact_chunks.chunked = true;
  exact_chunks.chunk_size = 4096;
  origin_.Route("/exact-chunks.gif", exact_chunks);

  BeastInternet net(&store_, Direct());
  auto session = net.InternetOpen("velonix", 0, 0);
  Fetched f = Fetch(net, session, origin_.HostPort(), "interim");
  ASSERT_TRUE(f.sent) << f.error;
  EXPECT_EQ(f.status, "200");
  EXPECT_EQ(f.body, "ok");
  EXPECT_EQ(StoredBody(store_, origin_.Url("/interim")), "ok");
  for (const char* object : {"exact.gif", "exact-chunks.gif"}) {
    f = Fetch(net, session, origin_.HostPort(), object);
    EXPECT_TRUE(f.read_ok) << object;
    EXPECT_EQ(f.body, Pattern(8192)) << object;
    EXPECT_EQ(StoredBody(store_, origin_.Url(std::string("/") + object)), Pattern(8192)) << object;
  }
}

TEST_F(BeastInternetTest, FollowsRedirectsAndStoresEveryHop) {
  OriginResponse first;
  first.status = 301;
  first.reason = "Moved Permanently";
  first.headers = {{"Location", origin_.Url("/second")}};
  first.body = "moved";
  origin_.Route("/first", first);
  OriginResponse second;
  second.status = 302;
  second.reason = "Found";
  second.headers = {{"Location", "dir/final.html"}, {"Cache-Control", "max-age=60"}};
  second.body = "found";
  origin_.Route("/second", second);
  OriginResponse final_page;
  final_page.body = "the end";
  origin_.Route("/dir/final.html", final_page);
  OriginResponse temporary;
  temporary.status = 307;
  temporary.reason = "Temporary Redirect";
  temporary.headers = {{"Location", "/dir/final.html"}};
  origin_.Route("/temporary", temporary);

  BeastInternet net(&store_, Direct());
  auto session = net.InternetOpen("velonix", 0, 0);
  Fetched f = Fetch(net, session, origin_.HostPort(), "first");
  ASSERT_TRUE(f.sent) << f.error;
  EXPECT_EQ(f.status, "200");
  EXPECT_EQ(f.body, "the end");
  EXPECT_EQ(StoredBody(store_, origin_.Url("/first")), "moved");
  EXPECT_EQ(StoredBody(store_, origin_.Url("/second")), "found");
  EXPECT_EQ(StoredBody(store_, origin_.Url("/dir/final.html")), "the end");

  // A 307 without freshness information is followed but not stored.
  f = Fetch(net, session, origin_.HostPort(), "temporary");
  EXPECT_EQ(f.body, "the end");
  EXPECT_FALSE(store_.Contains(origin_.Url("/temporary")));
}

TEST_F(BeastInternetTest, ARedirectToAnotherSchemeIsHandedToTheCaller) {
  OriginResponse secure;
  secure.status = 301;
  secure.reason = "Moved Permanently";
  secure.headers = {{"Location", "https://127.0.0.1/secure.html"}};
  secure.body = "go secure";
  origin_.Route("/plain.html", secure);
  BeastInternet net(&store_, Direct());
  auto session = net.InternetOpen("velonix", 0, 0);
  Fetched f = Fetch(net, session, origin_.HostPort(), "plain.html");
  ASSERT_TRUE(f.sent);
  EXPECT_EQ(f.status, "301");
  EXPECT_EQ(f.body, "go secure");
  EXPECT_EQ(StoredBody(store_, origin_.Url("/plain.html")), "go secure");
  EXPECT_EQ(origin_.Requests().size(), 1u);
}

TEST_F(BeastInternetTest, GivesUpAfterFiveRedirects) {
  for (int i = 0; i < 10; ++i) {
    OriginResponse hop;
    hop.status = 302;
    hop.reason = "Found";
    hop.headers = {{"Location", "/hop" + std::to_string(i + 1)}};
    origin_.Route("/hop" + std::to_string(i), hop);
  }
  BeastInternet net(&store_, Direct());
  auto session = net.InternetOpen("velonix", 0, 0);
  Fetched f = Fetch(net, session, origin_.HostPort(), "hop0");
  EXPECT_FALSE(f.sent);
  EXPECT_EQ(f.error, kErrorRedirectFailed);
  EXPECT_EQ(origin_.Requests().size(), 6u);  // the first request and five redirects
}

TEST_F(BeastInternetTest, MalformedResponsesFailTheTransferAndStoreNothing) {
  struct Row {
    const char* name;
    std::string raw;
    bool send_fails;  // else a read fails
  };
  const std::string big_header = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(100000, 'h') + "\r\n\r\nbody";
  const std::vector<Row> rows = {
      {"bad status line", "HTTP/1.1 abc OK\r\nContent-Length: 2\r\n\r\nok", true},
      {"not http at all", "<html>hello</html>\r\n\r\n", true},
      {"oversized headers", big_header, true},
      {"a blank then the close", " ", true},
      {"broken chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\nmore\r\n0\r\n\r\n", false},
      {"chunked body cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nhalf", false},
      {"content length longer than the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this",
       false},
      {"content length shorter than the body", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nthis is longer",
       false},
      {"two different content lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcde", true},
  };
  BeastInternet net(&store_, Direct());
  auto session = net.InternetOpen("velonix", 0, 0);
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = "/bad" + std::to_string(i++);
    OriginResponse response;
    response.raw = row.raw;
    origin_.Route(path, response);
    Fetched f = Fetch(net, session, origin_.HostPort(), path.substr(1));
    EXPECT_FALSE(f.read_ok);
    EXPECT_EQ(f.sent, !row.send_fails);
    EXPECT_NE(f.error, 0u);
    EXPECT_FALSE(store_.Contains(origin_.Url(path)));
  }
}

TEST_F(BeastInternetTest, AResetOrAnEarlyCloseStoresNothing) {
  OriginResponse reset;
  reset.body = Pattern(50000);
  reset.reset_after_headers = true;
  origin_.Route("/reset.html", reset);
  OriginResponse big;
  big.body = Pattern(50000);
  big.chunk_size = 4096;
  origin_.Route("/big.html", big);

  BeastInternet net(&store_, Direct());
  auto session = net.InternetOpen("velonix", 0, 0);
  Fetched f = Fetch(net, session, origin_.HostPort(), "reset.html");
  EXPECT_TRUE(f.sent);
  EXPECT_FALSE(f.read_ok);
  EXPECT_TRUE(f.error == 12030 || f.error == 12031) << f.error;
  EXPECT_FALSE(store_.Contains(origin_.Url("/reset.html")));

  // The caller stops at its size limit: the half-read body is not kept.
  f = Fetch(net, session, origin_.HostPort(), "big.html", {}, 10000);
  EXPECT_TRUE(f.sent);
  EXPECT_GE(f.body.size(), 10000u);
  EXPECT_FALSE(store_.Contains(origin_.Url("/big.html")));
}

TEST_F(BeastInternetTest, AStopEndsAStalledTransfer) {
  OriginResponse stall_body;
  stall_body.body = "never sent";
  stall_body.stall_after_headers = true;
  origin_.Route("/stall-body", stall_body);
  OriginResponse stall_header;
  stall_header.delay = std::chrono::hours(1);
  origin_.Route("/stall-header", stall_header);

  BeastInternet net(&store_, Direct());
  auto session = net.InternetOpen("velonix", 0, 0);
  for (const char* object : {"stall-body", "stall-header"}) {
    SCOPED_TRACE(object);
    std::atomic<bool> stop{false};
    auto done = std::async(std::launch::async, [&] {
      return Fetch(net, session, origin_.HostPort(), object, [&] { return stop.load(); });
    });
    // Once the server holds the request, ask the transfer to stop.
    for (int i = 0; i < 1000 && origin_.Hits(std::string("/") + object) == 0; ++i)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    stop = true;
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the transfer ignored the stop";
    Fetched f = done.get();
    EXPECT_FALSE(f.read_ok);
    EXPECT_EQ(f.error, 12017u);
    EXPECT_FALSE(store_.Contains(origin_.Url(std::string("/") + object)));
  }
}

TEST_F(BeastInternetTest, ASilentServerTimesOut) {
  OriginResponse stall;
  stall.stall_after_headers = true;
  stall.body = "x";
  origin_.Route("/stall", stall);
  BeastInternetOptions options = Direct();
  options.read_timeout = 300ms;
  BeastInternet net(&store_, options);
  auto session = net.InternetOpen("velonix", 0, 0);
  Fetched f = Fetch(net, session, origin_.HostPort(), "stall");
  EXPECT_TRUE(f.sent);
  EXPECT_FALSE(f.read_ok);
  EXPECT_EQ(f.error, 12002u);
}

TEST_F(BeastInternetTest, ADripEndsByTheTransferDeadlineAsATimeout) {
  // A byte every 700 ms: each wait is well within the read timeout.
  OriginResponse drip;
  drip.body = std::string(1000, 'x');
  drip.chunk_size = 1;
  drip.chunk_delay = 700ms;
  origin_.Route("/drip.gif", drip);
  BeastInternetOptions options = Direct();
  options.transfer_size_limit = 4096;  // one second at the floor rate
  options.transfer_floor_rate = 4096;
  options.transfer_floor_time = 2s;
  BeastInternet net(&store_, options);
  auto session = net.InternetOpen("velonix", 0, 0);
  const auto started = std::chrono::steady_clock::now();
  Fetched f = Fetch(net, session, origin_.HostPort(), "drip.gif");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(f.sent);
  EXPECT_FALSE(f.read_ok);
  EXPECT_EQ(f.error, 12002u);
  EXPECT_LT(f.body.size(), 100u);
  EXPECT_FALSE(store_.Contains(origin_.Url("/drip.gif")));
}

TEST_F(BeastInternetTest, ASlowTransferWithinTheDeadlineCompletes) {
  OriginResponse slow;
  slow.body = std::string(20, 'y');
  slow.chunk_size = 1;
  slow.chunk_delay = 20ms;
  origin_.Route("/slow.gif", slow);
  BeastInternetOptions options = Direct();
  options.transfer_size_limit = 4096;
  options.transfer_floor_rate = 4096;
  options.transfer_floor_time = 20s;
  BeastInternet net(&store_, options);
  auto session = net.InternetOpen("velonix", 0, 0);
  Fetched f = Fetch(net, session, origin_.HostPort(), "slow.gif");
  EXPECT_TRUE(f.read_ok);
  EXPECT_EQ(f.body, slow.body);
}

TEST_F(BeastInternetTest, ConnectFailuresAndBadServerNames) {
  // A port nobody listens on: bind one, then free it.
  std::uint16_t closed_port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = acceptor.local_endpoint().port();
  }
  BeastInternet net(&store_, Direct());
  auto session = net.InternetOpen("velonix", 0, 0);
  Fetched f = Fetch(net, session, "127.0.0.1:" + std::to_string(closed_port), "x.html");
  EXPECT_TRUE(f.connected);  // connecting happens with the send
  EXPECT_FALSE(f.sent);
  EXPECT_EQ(f.error, 12029u);

  for (const std::string server :
       {"", "bad host", "a/b", "host:", "host:99999", "host:12ab", "evil\r\nX: 1", "user@host"}) {
    SCOPED_TRACE(server);
    EXPECT_EQ(net.InternetConnect(session, server, 80, INTERNET_SERVICE_HTTP), 0);
    EXPECT_EQ(net.GetLastError(), 12005u);
  }
  EXPECT_EQ(net.InternetConnect(12345, "127.0.0.1", 80, INTERNET_SERVICE_HTTP), 0);
  EXPECT_EQ(net.GetLastError(), kErrorInvalidHandle);
}

TEST_F(BeastInternetTest, ObjectNamesCannotInjectHeaderLines) {
  OriginResponse page;
  page.body = "ok";
  origin_.Route("/a%20b%0D%0AX-Injected:%201", page);
  BeastInternet net(&store_, Direct());
  auto session = net.InternetOpen("velonix", 0, 0);
  Fetched f = Fetch(net, session, origin_.HostPort(), "a b\r\nX-Injected: 1#fragment");
  ASSERT_TRUE(f.sent);
  EXPECT_EQ(f.body, "ok");
  auto requests = origin_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/a%20b%0D%0AX-Injected:%201");
  EXPECT_EQ(requests[0].Header("X-Injected"), "");
}

TEST_F(BeastInternetTest, ResponsesThatASharedCacheMayNotKeepAreNotStored) {
  struct Row {
    const char* path;
    HeaderList headers;
    int status;
    bool stored;
  };
  const std::vector<Row> rows = {
      {"/plain", {}, 200, true},
      {"/no-store", {{"Cache-Control", "no-store"}}, 200, false},
      {"/private", {{"Cache-Control", "private"}}, 200, false},
      {"/vary-star", {{"Vary", "*"}}, 200, false},
      {"/server-error", {}, 500, false},
      {"/vary", {{"Vary", "Accept, User-Agent"}}, 200, true},
  };
  for (const auto& row : rows) {
    OriginResponse response;
    response.status = row.status;
    response.reason = "Whatever";
    response.headers = row.headers;
    response.body = row.path;
    origin_.Route(row.path, response);
  }
  BeastInternet net(&store_, Direct());
  auto session = net.InternetOpen("velonix", 0, 0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    Fetched f = Fetch(net, session, origin_.HostPort(), row.path + 1);
    EXPECT_TRUE(f.read_ok);
    EXPECT_EQ(store_.Contains(origin_.Url(row.path)), row.stored);
  }
  auto reader = store_.Open(origin_.Url("/vary"));
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->info().vary_request, (HeaderList{{"accept", "*/*"}, {"user-agent", "velonix"}}));
}

TEST_F(BeastInternetTest, WithoutAStoreNothingIsWritten) {
  OriginResponse page;
  page.body = "ok";
  origin_.Route("/p", page);
  BeastInternet net(nullptr, Direct());
  auto session = net.InternetOpen("velonix", 0, 0);
  Fetched f = Fetch(net, session, origin_.HostPort(), "p");
  EXPECT_EQ(f.body, "ok");
  EXPECT_TRUE(f.read_ok);
  EXPECT_FALSE(net.DeleteUrlCacheEntry(origin_.Url("/p")));
  EXPECT_TRUE(fs::is_empty(folder_.path()));
}

TEST_F(BeastInternetTest, AnUpstreamProxyGetsAbsoluteFormRequestsUnlessBypassed) {
  OriginServer proxy;
  proxy.SetFallback([](const testing::OriginRequest& request) -> std::optional<OriginResponse> {
    OriginResponse answer;
    answer.body = "via proxy " + request.target;
    return answer;
  });
  OriginResponse page;
  page.body = "direct";
  origin_.Route("/page.html", page);

  BeastInternetOptions options;
  options.proxy = "http://" + proxy.HostPort() + "/";
  options.no_proxy = "localhost";
  BeastInternet net(&store_, options);
  EXPECT_EQ(net.UpstreamProxy(), proxy.HostPort());
  auto session = net.InternetOpen("velonix", 0, 0);

  Fetched f = Fetch(net, session, "Example.Test:81", "dir/page.html");
  ASSERT_TRUE(f.sent) << f.error;
  EXPECT_EQ(f.body, "via proxy http://example.test:81/dir/page.html");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, "http://example.test:81/dir/page.html");
  EXPECT_EQ(proxy.Requests()[0].Header("Host"), "example.test:81");
  EXPECT_EQ(StoredBody(store_, "http://example.test:81/dir/page.html"), f.body);

  // no_proxy names a host that is reached directly.
  f = Fetch(net, session, "localhost:" + std::to_string(origin_.port()), "page.html");
  EXPECT_EQ(f.body, "direct");
  EXPECT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(origin_.Hits("/page.html"), 1u);

  // Credentials in the proxy setting become a Proxy-Authorization header.
  BeastInternetOptions with_login = options;
  with_login.proxy = "http://user:pw@" + proxy.HostPort();
  BeastInternet login(&store_, with_login);
  f = Fetch(login, login.InternetOpen("velonix", 0, 0), "example.test", "x.html");
  ASSERT_TRUE(f.read_ok);
  ASSERT_EQ(proxy.Requests().size(), 2u);
  EXPECT_EQ(proxy.Requests()[1].Header("Proxy-Authorization"), "Basic dXNlcjpwdw==");
  EXPECT_EQ(proxy.Requests()[0].Header("Proxy-Authorization"), "");

  BeastInternetOptions all = options;
  all.no_proxy = "example.org, *";
  BeastInternet bypassing(&store_, all);
  auto other = bypassing.InternetOpen("velonix", 0, 0);
  f = Fetch(bypassing, other, origin_.HostPort(), "page.html");
  EXPECT_EQ(f.body, "direct");
  EXPECT_EQ(proxy.Requests().size(), 2u);
}

TEST_F(BeastInternetTest, RemovalDeletesTheEntryAndPurgesTheUpstream) {
  OriginServer proxy;
  proxy.SetFallback([](const testing::OriginRequest& request) -> std::optional<OriginResponse> {
    OriginResponse answer;
    if (request.method == "PURGE")
      answer.body = "";
    else
      answer.body = "page";
    return answer;
  });
  BeastInternetOptions options;
  options.proxy = proxy.HostPort();
  options.no_proxy = "";
  BeastInternet net(&store_, options);
  auto session = net.InternetOpen("velonix", 0, 0);
  Fetched f = Fetch(net, session, "site.test", "a.gif");
  ASSERT_TRUE(f.read_ok);
  ASSERT_TRUE(store_.Contains("http://site.test/a.gif"));

  EXPECT_TRUE(net.DeleteUrlCacheEntry("http://site.test/a.gif"));
  EXPECT_FALSE(store_.Contains("http://site.test/a.gif"));
  // The purge goes out in the background.
  ASSERT_TRUE(net.WaitForPurges(20s));
  auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "PURGE");
  EXPECT_EQ(requests[1].target, "http://site.test/a.gif");
  EXPECT_EQ(requests[1].Header("Host"), "site.test");

  // Without a proxy only the store is asked.
  BeastInternet direct(&store_, Direct());
  ASSERT_TRUE(Fetch(direct, direct.InternetOpen("v", 0, 0), origin_.HostPort(), "x.html").read_ok);
  EXPECT_TRUE(direct.DeleteUrlCacheEntry(origin_.Url("/x.html")));
  EXPECT_FALSE(store_.Contains(origin_.Url("/x.html")));
  EXPECT_FALSE(direct.DeleteUrlCacheEntry(origin_.Url("/x.html")));
}

TEST_F(BeastInternetTest, APurgeToASilentUpstreamIsBounded) {
  OriginServer proxy;
  OriginResponse stall;
  stall.delay = std::chrono::hours(1);
  proxy.SetFallback([&](const testing::OriginRequest&) -> std::optional<OriginResponse> { return stall; });
  BeastInternetOptions options;
  options.proxy = proxy.HostPort();
  options.no_proxy = "";
  options.purge_timeout = 300ms;
  BeastInternet net(&store_, options);
  auto done =
      std::async(std::launch::async, [&] { return net.DeleteUrlCacheEntry("http://site.test/b.gif"); });
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  ASSERT_TRUE(net.WaitForPurges(20s));
  EXPECT_EQ(proxy.Requests().size(), 1u);
  // The next removals do not wait on it again for a while.
  EXPECT_FALSE(net.DeleteUrlCacheEntry("http://site.test/c.gif"));
  ASSERT_TRUE(net.WaitForPurges(20s));
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

void Keep(CacheStore& store, const std::string& url) {
  CacheEntryInfo info;
  info.url = url;
  info.status = 200;
  info.reason = "OK";
  auto writer = store.Begin(info);
  ASSERT_TRUE(writer && writer->Append("x", 1) && writer->Commit()) << url;
}

// An upstream that holds each PURGE until the test lets it answer.
class HeldPurges {
 public:
  HeldPurges() {
    upstream.SetFallback([this](const testing::OriginRequest& request) -> std::optional<OriginResponse> {
      if (request.method != "PURGE") return std::nullopt;
      std::unique_lock lock(mutex_);
      received_.push_back(request.target);
      changed_.notify_all();
      // Bounded, so that a failing test cannot leave the server hanging.
      changed_.wait_for(lock, 60s, [this] { return open_; });
      return OriginResponse{};
    });
  }
  ~HeldPurges() { Open(); }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> Received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  bool WaitReceived(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return received_.size() >= n; });
  }
  BeastInternetOptions Options() const {
    BeastInternetOptions options;
    options.proxy = upstream.HostPort();
    options.no_proxy = "";
    options.purge_timeout = 120s;  // the test opens the gate long before
    return options;
  }

  OriginServer upstream;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> received_;
  bool open_ = false;
};

TEST_F(BeastInternetTest, RemovalsDoNotWaitForTheirPurges) {
  HeldPurges held;
  BeastInternet net(&store_, held.Options());
  for (int i = 0; i < 3; ++i) Keep(store_, "http://site.test/p" + std::to_string(i) + ".gif");
  // A removal returns while the upstream still holds its purge.
  auto removals = std::async(std::launch::async, [&] {
    int removed = 0;
    for (int i = 0; i < 3; ++i)
      removed += net.DeleteUrlCacheEntry("http://site.test/p" + std::to_string(i) + ".gif");
    return removed;
  });
  ASSERT_EQ(removals.wait_for(20s), std::future_status::ready) << "a removal waited for the upstream";
  EXPECT_EQ(removals.get(), 3);
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(store_.Contains("http://site.test/p" + std::to_string(i) + ".gif"));
  ASSERT_TRUE(held.WaitReceived(1));
  EXPECT_FALSE(net.WaitForPurges(200ms));
  EXPECT_EQ(held.Received().size(), 1u) << "one purge at a time";
  held.Open();
  ASSERT_TRUE(net.WaitForPurges(20s));
  EXPECT_EQ(held.Received(), (std::vector<std::string>{"http://site.test/p0.gif", "http://site.test/p1.gif",
                                                       "http://site.test/p2.gif"}));
}

TEST_F(BeastInternetTest, PurgesBeyondTheQueuesCapAreDroppedWithALogLine) {
  HeldPurges held;
  BeastInternetOptions options = held.Options();
  options.purge_queue_limit = 5;
  BeastInternet net(&store_, options);
  net.DeleteUrlCacheEntry("http://site.test/first.gif");
  ASSERT_TRUE(held.WaitReceived(1));  // in flight, held
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 20; ++i) net.DeleteUrlCacheEntry("http://site.test/q" + std::to_string(i) + ".gif");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("5 purges are waiting"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << "said once: " << log;
  held.Open();
  ASSERT_TRUE(net.WaitForPurges(20s));
  const auto received = held.Received();
  ASSERT_EQ(received.size(), 6u);
  EXPECT_EQ(received.back(), "http://site.test/q4.gif");
  // Once the queue has room again, removals are purged again.
  net.DeleteUrlCacheEntry("http://site.test/later.gif");
  ASSERT_TRUE(net.WaitForPurges(20s));
  EXPECT_EQ(held.Received().back(), "http://site.test/later.gif");
}

TEST_F(BeastInternetTest, TheEndDoesNotWaitForAHeldPurge) {
  HeldPurges held;
  auto net = std::make_unique<BeastInternet>(&store_, held.Options());
  for (int i = 0; i < 50; ++i) net->DeleteUrlCacheEntry("http://site.test/e" + std::to_string(i) + ".gif");
  ASSERT_TRUE(held.WaitReceived(1));
  auto ended = std::async(std::launch::async, [&] { net.reset(); });
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready) << "the layer's end waited for the upstream";
  held.Open();
  EXPECT_EQ(held.Received().size(), 1u);
}

TEST_F(BeastInternetTest, TwentyThreadsShareOneHandle) {
  for (int i = 0; i < 20; ++i) {
    OriginResponse page;
    page.body = Pattern(20000 + i);
    page.delay = 20ms;
    page.chunk_size = 5000;
    origin_.Route("/f" + std::to_string(i) + ".gif", page);
  }
  BeastInternet net(&store_, Direct());
  auto session = net.InternetOpen("velonix", 0, 0);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 20; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        int i = (t + round) % 20;
        Fetched f = Fetch(net, session, origin_.HostPort(), "f" + std::to_string(i) + ".gif");
        if (f.read_ok && f.body == Pattern(20000 + i)) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good, 60);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(StoredBody(store_, origin_.Url("/f" + std::to_string(i) + ".gif")), Pattern(20000 + i));
  }
}

TEST_F(BeastInternetTest, AProxysLoginIsNeverShown) {
  BeastInternetOptions options;
  // Nothing listens there: the transfer fails, and says where it could not go.
  options.proxy = "http://user:topsecret@127.0.0.1:" + std::to_string(testing::FreePort()) + "/";
  options.no_proxy = "";
  BeastInternet net(&store_, options);
  EXPECT_EQ(net.UpstreamProxy().find("topsecret"), std::string::npos) << net.UpstreamProxy();
  EXPECT_EQ(net.UpstreamHttpsProxy().find("topsecret"), std::string::npos) << net.UpstreamHttpsProxy();
  Fetched f = Fetch(net, net.InternetOpen("velonix", 0, 0), "example.test", "x.html");
  EXPECT_FALSE(f.sent);
  EXPECT_EQ(f.error, 12029u);
  const std::string detail = net.LastErrorDetail();
  EXPECT_NE(detail.find(net.UpstreamProxy()), std::string::npos) << detail;
  EXPECT_EQ(detail.find("topsecret"), std::string::npos) << detail;
}

TEST(BypassesProxy, ReadsNoProxyListsAsCurlDoes) {
  struct Row {
    const char* host;
    std::uint16_t port;
    const char* no_proxy;
    bool bypass;
  };
  const std::vector<Row> rows = {
      {"example.com", 80, "", false},
      {"example.com", 80, "*", true},
      {"example.com", 80, "other.org, *", true},
      {"example.com", 80, "example.com", true},
      {"EXAMPLE.com", 80, "Example.COM", true},
      {"www.example.com", 80, "example.com", true},
      {"badexample.com", 80, "example.com", false},
      {"www.example.com", 80, ".example.com", true},
      {"example.com", 80, ".example.com", true},
      {"www.example.com", 80, "*.example.com", true},
      {"example.com", 8080, "example.com:8080", true},
      {"example.com", 80, "example.com:8080", false},
      {"example.com", 80, " other.org ,  example.com ", true},
      {"127.0.0.1", 8080, "localhost,127.0.0.1", true},
      {"127.0.0.2", 80, "127.0.0.1", false},
      {"[::1]", 80, "::1", true},
      {"[::1]", 81, "[::1]:81", true},
      {"[::1]", 80, "[::1]:81", false},
      {"example.com", 80, ",,", false},
      {"example.com", 80, "example.com:http", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(BypassesProxy(row.host, row.port, row.no_proxy), row.bypass)
        << row.host << ":" << row.port << " with \"" << row.no_proxy << "\"";
  }
}

TEST(StoreKeyForUrl, NormalisesAsABrowserWould) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"http://Example.COM/a.html", "http://example.com/a.html"},
      {"HTTP://example.com:80/a.html", "http://example.com/a.html"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"http://example.com/a b.html#top", "http://example.com/a%20b.html"},
      {"http://example.com?q=1", "http://example.com/?q=1"},
      {"http://[::1]:81/x", "http://[::1]:81/x"},
      {"http://example.com//b", "http://example.com//b"},
      {"http://example.com/a//b//", "http://example.com/a//b//"},
      {"https://example.com/", "https://example.com/"},
      {"HTTPS://Example.com:443/a#b", "https://example.com/a"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"http://example.com:443/", "http://example.com:443/"},
      {"http://user@example.com/", ""},
      {"http://bad host/", ""},
      {"ftp://example.com/", ""},
  };
  for (const auto& [url, key] : rows) EXPECT_EQ(StoreKeyForUrl(url), key) << url;
}

TEST_F(BeastInternetTest, QueryInfoAndHandleMisuse) {
  OriginResponse page;
  page.body = "abc";
  page.headers = {{"Content-Type", "text/html"}};
  origin_.Route("/q.html", page);
  BeastInternet net(&store_, Direct());
  auto session = net.InternetOpen("velonix", 0, 0);
  auto connection = net.InternetConnect(session, origin_.HostPort(), 80, INTERNET_SERVICE_HTTP);
  auto request = net.HttpOpenRequest(connection, "GET", "q.html", "*/*");
  std::string value;
  EXPECT_FALSE(net.HttpQueryInfo(request, HTTP_QUERY_STATUS_CODE, value));  // not sent yet
  char buffer[16];
  std::uint32_t n = 0;
  EXPECT_FALSE(net.InternetReadFile(request, buffer, sizeof buffer, &n));
  ASSERT_TRUE(net.HttpSendRequest(request));
  EXPECT_FALSE(net.HttpSendRequest(request));
  ASSERT_TRUE(net.HttpQueryInfo(request, 1, value));
  EXPECT_EQ(value, "text/html");
  ASSERT_TRUE(net.HttpQueryInfo(request, HTTP_QUERY_CONTENT_LENGTH, value));
  EXPECT_EQ(value, "3");
  EXPECT_FALSE(net.HttpQueryInfo(request, 22, value, 10));
  EXPECT_EQ(net.GetLastError(), kErrorInsufficientBuffer);
  EXPECT_FALSE(net.HttpSendRequest(connection));  // a connection is not a request
  EXPECT_EQ(net.GetLastError(), 12018u);
  EXPECT_TRUE(net.InternetCloseHandle(connection));
  // The request outlives its closed connection, as the worker closes them in that order.
  ASSERT_TRUE(net.InternetReadFile(request, buffer, sizeof buffer, &n));
  EXPECT_EQ(std::string(buffer, n), "abc");
  EXPECT_TRUE(net.InternetCloseHandle(request));
  EXPECT_FALSE(net.InternetCloseHandle(request));
  EXPECT_FALSE(net.InternetReadFile(request, buffer, sizeof buffer, &n));
}

}  // namespace
}  // namespace velonix

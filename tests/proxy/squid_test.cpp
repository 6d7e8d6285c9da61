// A team sharing one Squid: the workers' client loads through it, another
// member's browser (through its own Velonix proxy) gets Squid's copy, and
// removal purges it from Squid. Runs Debian's real squid on a loopback port
// with a configuration of its own; skipped only when squid is not installed.
#include "support/squid.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/http/beast_internet.h"
#include "platform/store/http_cache_rules.h"
#include "proxy/proxy_fixture.h"
#include "support/loopback.h"

namespace velonix::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Every X-Cache value of a response, joined.
std::string XCache(const ProxyResponse& r) {
  std::string all;
  for (auto [it, end] = r.equal_range("X-Cache"); it != end; ++it) all += std::string(it->value()) + "; ";
  return all;
}

struct WorkerResult {
  std::string status;  // "" when the request was not sent
  std::string body;
  std::string detail;  // LastErrorDetail of a failure
};

// One worker transfer with the WinINet-shaped client: connect, GET, read all.
WorkerResult WorkerFetch(BeastInternet& internet, const std::string& server, const std::string& object) {
  auto session = internet.InternetOpen("velonix", INTERNET_OPEN_TYPE_PRECONFIG, 0);
  auto connection =
      internet.InternetConnect(session, server, INTERNET_DEFAULT_HTTP_PORT, INTERNET_SERVICE_HTTP);
  auto request = internet.HttpOpenRequest(connection, "GET", object, "*/*");
  WorkerResult result;
  if (request && internet.HttpSendRequest(request)) {
    internet.HttpQueryInfo(request, HTTP_QUERY_STATUS_CODE, result.status);
    char chunk[4096];
    std::uint32_t read = 0;
    while (internet.InternetReadFile(request, chunk, sizeof chunk, &read) && read > 0)
      result.body.append(chunk, read);
  } else {
    result.detail = internet.LastErrorDetail();
  }
  internet.InternetCloseHandle(connection);
  internet.InternetCloseHandle(request);
  internet.InternetCloseHandle(session);
  return result;
}

std::string WorkerLoad(BeastInternet& internet, const std::string& server, const std::string& object) {
  return WorkerFetch(internet, server, object).body;
}

// What comes back through a tunnel to the echo server for `sent` (each byte
// plus one), as much as came within 10 s.
std::string EchoedThrough(ProxyClient& client, const std::string& sent) {
  client.Send(sent);
  std::string received;
  WaitUntil(
      [&] {
        char chunk[64];
        boost::system::error_code ec;
        client.socket().non_blocking(true);
        std::size_t n = client.socket().read_some(asio::buffer(chunk), ec);
        if (!ec) received.append(chunk, n);
        return received.size() >= sent.size();
      },
      10s);
  return received;
}

// The login the squid of the login tests asks for, and the same written
// into a proxy URL (percent-encoded, as it must be there).
const SquidLogin kLogin{"velonix", "p@ss w:rd"};
constexpr const char* kLoginInUrl = "velonix:p%40ss%20w%3Ard";

std::string ProxyUrl(std::uint16_t port, bool with_login) {
  return std::string("http://") + (with_login ? std::string(kLoginInUrl) + "@" : "") +
         "127.0.0.1:" + std::to_string(port) + "/";
}

TEST(SquidTest, WorkersFillTheTeamsSquidAndRemovalPurgesIt) {
  if (!Squid::Installed()) GTEST_SKIP() << "squid is not installed (run scripts/setup.sh)";
  Squid squid;
  OriginServer origin;
  OriginResponse page;
  page.body = "<html>shared by the team</html>";
  // Squid counts freshness from Date; real servers always send one.
  page.headers = {
      {"Content-Type", "text/html"}, {"Cache-Control", "max-age=600"}, {"Date", FormatHttpDate(Now())}};
  origin.Route("/team.html", page);

  const auto folder = MakeTempFolder("velonix-squid-stores");
  CacheStore worker_store(folder / "worker");
  BeastInternetOptions internet_options;
  internet_options.proxy = "127.0.0.1:" + std::to_string(squid.port());
  internet_options.no_proxy = "";
  BeastInternet internet(&worker_store, internet_options);

  // The worker loads the page through Squid.
  EXPECT_EQ(WorkerLoad(internet, origin.HostPort(), "team.html"), page.body);
  EXPECT_EQ(origin.Hits("/team.html"), 1u);
  EXPECT_TRUE(worker_store.Contains(origin.Url("/team.html")));

  // Another member's browser asks its own Velonix, whose upstream is Squid.
  CacheStore member_store(folder / "member");
  CachingProxyOptions options;
  options.listen_port = 0;
  options.upstream = UpstreamProxy{"127.0.0.1", squid.port(), ""};
  CachingProxy member_proxy(member_store, options);
  ASSERT_TRUE(member_proxy.Start().ok);
  {
    ProxyClient browser(member_proxy.port());
    browser.Send(ProxyRequest("GET", origin.Url("/team.html")));
    auto r = browser.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), page.body);
    EXPECT_NE(XCache(*r).find("HIT from velonix-squid-test"), std::string::npos) << XCache(*r);
    EXPECT_NE(XCache(*r).find("MISS"), std::string::npos) << "our own store did not have it: " << XCache(*r);
  }
  EXPECT_EQ(origin.Hits("/team.html"), 1u);

  // Removal purges the entry from Squid too: the next request is a Squid miss.
  EXPECT_TRUE(internet.DeleteUrlCacheEntry(origin.Url("/team.html")));
  EXPECT_FALSE(worker_store.Contains(origin.Url("/team.html")));
  ASSERT_TRUE(internet.WaitForPurges(std::chrono::seconds(20)));
  {
    ProxyClient direct(squid.port());
    direct.Send(ProxyRequest("GET", origin.Url("/team.html")));
    auto r = direct.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), page.body);
    EXPECT_NE(XCache(*r).find("MISS from velonix-squid-test"), std::string::npos) << XCache(*r);
  }
  EXPECT_EQ(origin.Hits("/team.html"), 2u);
  member_proxy.Stop();
  std::filesystem::remove_all(folder);
}

TEST(SquidTest, ConnectGoesThroughTheUpstreamProxy) {
  if (!Squid::Installed()) GTEST_SKIP() << "squid is not installed (run scripts/setup.sh)";
  Squid squid;
  EchoServer echo;
  const std::uint16_t echo_port = echo.port();
  const auto folder = MakeTempFolder("velonix-squid-connect");
  CacheStore store(folder);
  CachingProxyOptions options;
  options.listen_port = 0;
  options.upstream = UpstreamProxy{"127.0.0.1", squid.port(), ""};
  options.connect_ports = {echo_port};
  CachingProxy proxy(store, options);
  ASSERT_TRUE(proxy.Start().ok);
  ProxyClient client(proxy.port());
  const std::string where = "127.0.0.1:" + std::to_string(echo_port);
  client.Send("CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n\r\n");
  auto answer = client.Read(true);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->result_int(), 200);
  ASSERT_EQ(EchoedThrough(client, "abc"), "bcd");
  EXPECT_EQ(proxy.Stats().tunnels, 1u);
  client.socket().close();
  // Squid logs the tunnel once it ends.
  EXPECT_TRUE(WaitUntil([&] { return squid.AccessLog().find("CONNECT " + where) != std::string::npos; }, 10s))
      << squid.AccessLog();
  proxy.Stop();
  std::filesystem::remove_all(folder);
}

// Behind an upstream proxy that asks for a password, the workers' client and
// the browser's misses through the caching proxy both carry the login of the
// proxy URL; without it, or with only the browser's own Proxy-Authorization
// (which was for us, and goes no further), the upstream answers 407.
TEST(SquidTest, BehindALoginTheWorkersAndTheBrowsersMissesGetThrough) {
  if (!Squid::CanAskForLogin()) GTEST_SKIP() << "squid or its basic_ncsa_auth is not installed";
  Squid squid(kLogin);
  OriginServer origin;
  OriginResponse page;
  page.body = "<html>behind the login</html>";
  page.headers = {{"Content-Type", "text/html"}, {"Cache-Control", "no-store"}};
  origin.Route("/login.html", page);
  const auto folder = MakeTempFolder("velonix-squid-login");
  CacheStore store(folder);

  // The workers.
  BeastInternetOptions internet_options;
  internet_options.no_proxy = "";
  internet_options.proxy = ProxyUrl(squid.port(), true);
  BeastInternet worker(&store, internet_options);
  WorkerResult fetched = WorkerFetch(worker, origin.HostPort(), "login.html");
  EXPECT_EQ(fetched.status, "200") << fetched.detail;
  EXPECT_EQ(fetched.body, page.body);
  EXPECT_EQ(worker.UpstreamProxy().find("p%40ss"), std::string::npos) << "the login is not shown";
  internet_options.proxy = ProxyUrl(squid.port(), false);
  BeastInternet without_login(&store, internet_options);
  EXPECT_EQ(WorkerFetch(without_login, origin.HostPort(), "login.html").status, "407");
  EXPECT_EQ(origin.Hits("/login.html"), 1u);

  // The browser, through the caching proxy.
  const auto upstream = ParseUpstreamProxy(ProxyUrl(squid.port(), true));
  ASSERT_TRUE(upstream.has_value());
  const std::string browsers_login = "Proxy-Authorization: " + ProxyAuthorization(*upstream) + "\r\n";
  auto browse = [&](std::optional<UpstreamProxy> via, const std::string& extra) {
    CachingProxyOptions options;
    options.listen_port = 0;
    options.upstream = std::move(via);
    CachingProxy proxy(store, options);
    EXPECT_TRUE(proxy.Start().ok);
    ProxyClient browser(proxy.port());
    browser.Send(ProxyRequest("GET", origin.Url("/login.html"), extra));
    auto r = browser.Read();
    proxy.Stop();
    return r;
  };
  auto r = browse(upstream, browsers_login);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
  EXPECT_EQ(r->body(), page.body);
  EXPECT_EQ(origin.Hits("/login.html"), 2u);
  r = browse(UpstreamProxy{"127.0.0.1", squid.port(), ""}, browsers_login);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 407) << "the browser's Proxy-Authorization went on to the upstream";
  EXPECT_EQ(origin.Hits("/login.html"), 2u);
  std::filesystem::remove_all(folder);
}

// A CONNECT the caching proxy sends on to an upstream that asks for a
// password carries the login too; without it the upstream opens no tunnel.
TEST(SquidTest, ATunnelThroughALoginSquidCarriesTheLogin) {
  if (!Squid::CanAskForLogin()) GTEST_SKIP() << "squid or its basic_ncsa_auth is not installed";
  Squid squid(kLogin);
  EchoServer echo;
  const auto folder = MakeTempFolder("velonix-squid-login-connect");
  CacheStore store(folder);
  const std::string where = "127.0.0.1:" + std::to_string(echo.port());
  for (const bool with_login : {true, false}) {
    SCOPED_TRACE(with_login ? "with the login" : "without it");
    CachingProxyOptions options;
    options.listen_port = 0;
    options.upstream = ParseUpstreamProxy(ProxyUrl(squid.port(), with_login));
    options.connect_ports = {echo.port()};
    CachingProxy proxy(store, options);
    ASSERT_TRUE(proxy.Start().ok);
    ProxyClient client(proxy.port());
    client.Send("CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n\r\n");
    auto answer = client.Read(true);
    ASSERT_TRUE(answer);
    if (!with_login) {
      EXPECT_EQ(answer->result_int(), 502);
      EXPECT_EQ(proxy.Stats().tunnels, 0u);
      continue;
    }
    ASSERT_EQ(answer->result_int(), 200);
    EXPECT_EQ(EchoedThrough(client, "abc"), "bcd");
    EXPECT_EQ(proxy.Stats().tunnels, 1u);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace velonix::testing

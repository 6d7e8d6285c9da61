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

// One worker transfer with the WinINet-shaped client: connect, GET, read all.
std::string WorkerLoad(BeastInternet& internet, const std::string& server, const std::string& object) {
  auto session = internet.InternetOpen("velonix", INTERNET_OPEN_TYPE_PRECONFIG, 0);
  auto connection =
      internet.InternetConnect(session, server, INTERNET_DEFAULT_HTTP_PORT, INTERNET_SERVICE_HTTP);
  auto request = internet.HttpOpenRequest(connection, "GET", object, "*/*");
  std::string body;
  if (request && internet.HttpSendRequest(request)) {
    char chunk[4096];
    std::uint32_t read = 0;
    while (internet.InternetReadFile(request, chunk, sizeof chunk, &read) && read > 0)
      body.append(chunk, read);
  }
  internet.InternetCloseHandle(connection);
  internet.InternetCloseHandle(request);
  internet.InternetCloseHandle(session);
  return body;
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
  client.Send("abc");
  std::string received;
  ASSERT_TRUE(WaitUntil(
      [&] {
        char chunk[64];
        boost::system::error_code ec;
        client.socket().non_blocking(true);
        std::size_t n = client.socket().read_some(asio::buffer(chunk), ec);
        if (!ec) received.append(chunk, n);
        return received.size() >= 3;
      },
      10s));
  EXPECT_EQ(received, "bcd");
  EXPECT_EQ(proxy.Stats().tunnels, 1u);
  client.socket().close();
  // Squid logs the tunnel once it ends.
  EXPECT_TRUE(WaitUntil([&] { return squid.AccessLog().find("CONNECT " + where) != std::string::npos; }, 10s))
      << squid.AccessLog();
  proxy.Stop();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace velonix::testing

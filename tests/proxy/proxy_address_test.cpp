// How the proxy reads addresses: which names count as loopback when it
// starts, which requests no_proxy sends past the upstream proxy, ports
// included, and which login the upstream is given.
#include <gtest/gtest.h>

#include <algorithm>

#include "proxy/proxy_fixture.h"

namespace velonix::testing {
namespace {

TEST(ProxyAddressTest, EveryLoopbackNameStartsTheProxy) {
  auto folder = MakeTempFolder("velonix-proxy-address");
  CacheStore store(folder);
  for (const char* host : {"localhost", "LOCALHOST", "x.localhost", "127.0.0.2", "[127.0.0.1]"}) {
    SCOPED_TRACE(host);
    CachingProxyOptions options;
    options.listen_host = host;
    options.listen_port = 0;
    options.upstream_from_environment = false;
    CachingProxy proxy(store, options);
    const auto started = proxy.Start();
    EXPECT_TRUE(started.ok) << started.message;
  }
  std::filesystem::remove_all(folder);
}

class ProxyNoProxyTest : public ProxyTest {};

OriginResponse WithBody(std::string body) {
  OriginResponse response;
  response.body = std::move(body);
  return response;
}

TEST_F(ProxyNoProxyTest, NoProxyEntriesMatchTheirPortOnly) {
  origin_.Route("/where.html", WithBody("direct"));
  OriginServer upstream;
  upstream.SetFallback([](const OriginRequest&) { return WithBody("upstream"); });
  const std::string port = std::to_string(origin_.port());
  const std::string other_port = std::to_string(origin_.port() == 65535 ? 1 : origin_.port() + 1);
  struct Row {
    std::string no_proxy;
    const char* reached;
  };
  const std::vector<Row> rows = {
      {"", "upstream"},
      {"127.0.0.1", "direct"},
      {"127.0.0.1:" + port, "direct"},
      {"127.0.0.1:" + other_port, "upstream"},
      {"127.0.0.0/8", "direct"},
      {"example.com, 127.0.0.1:" + port, "direct"},
      {"*", "direct"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("no_proxy=\"" + row.no_proxy + "\"");
    CachingProxyOptions options;
    options.upstream = UpstreamProxy{"127.0.0.1", upstream.port(), row.no_proxy};
    StartProxy(options);
    const auto response = Get(origin_.Url("/where.html"), "Cache-Control: no-store\r\n");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->result_int(), 200u);
    EXPECT_EQ(response->body(), row.reached);
  }
}

// How many fields of that name a request carried.
std::size_t FieldCount(const OriginRequest& request, const std::string& name) {
  return static_cast<std::size_t>(
      std::count_if(request.headers.begin(), request.headers.end(),
                    [&](const auto& field) { return EqualsNoCase(field.first, name); }));
}

class ProxyUpstreamLoginTest : public ProxyTest {};

// A browser's Proxy-Authorization is for this proxy and is never forwarded:
// an upstream given a login gets that login instead, on forwarded requests
// and on CONNECT, and one given none gets none.
TEST_F(ProxyUpstreamLoginTest, TheUpstreamGetsOurLoginNeverTheBrowsers) {
  OriginServer upstream;
  upstream.SetFallback([](const OriginRequest& request) -> std::optional<OriginResponse> {
    if (request.method == "CONNECT") {
      OriginResponse no;
      no.status = 403;
      no.reason = "Forbidden";
      return no;
    }
    return WithBody("upstream");
  });
  const std::string browsers = "Proxy-Authorization: Basic YnJvd3Nlcjp4\r\n";  // browser:x
  const std::string ours = "Basic YWxpY2U6czpjcmV0";                           // alice:s:cret
  for (const bool with_login : {true, false}) {
    SCOPED_TRACE(with_login ? "with a login" : "without one");
    upstream.ClearLog();
    CachingProxyOptions options;
    options.upstream = ParseUpstreamProxy(
        std::string("http://") + (with_login ? "alice:s%3Acret@" : "") + upstream.HostPort(), "");
    options.connect_any_port = true;
    StartProxy(options);
    const auto response = Get(origin_.Url("/where.html"), browsers + "Cache-Control: no-store\r\n");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body(), "upstream");
    ProxyClient client(proxy_->port());
    client.Send("CONNECT secure.example:443 HTTP/1.1\r\nHost: secure.example:443\r\n" + browsers + "\r\n");
    const auto tunnel = client.Read();
    ASSERT_TRUE(tunnel.has_value());
    EXPECT_EQ(tunnel->result_int(), 502);

    const auto requests = upstream.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[1].method, "CONNECT");
    for (const auto& request : requests) {
      SCOPED_TRACE(request.method);
      EXPECT_EQ(FieldCount(request, "Proxy-Authorization"), with_login ? 1u : 0u);
      EXPECT_EQ(request.Header("Proxy-Authorization"), with_login ? ours : "");
    }
  }
  EXPECT_TRUE(origin_.Requests().empty());
}

TEST(ProxyAddressTest, AnUpstreamsLoginIsInNoMessage) {
  auto folder = MakeTempFolder("velonix-proxy-address");
  CacheStore store(folder);
  CachingProxyOptions options;
  options.listen_port = 38137;
  options.upstream = ParseUpstreamProxy("http://alice:topsecret@localhost:38137");
  ASSERT_TRUE(options.upstream.has_value());
  CachingProxy proxy(store, options);
  const auto started = proxy.Start();
  EXPECT_FALSE(started.ok);
  EXPECT_NE(started.message.find("localhost:38137"), std::string::npos) << started.message;
  EXPECT_EQ(started.message.find("topsecret"), std::string::npos) << started.message;
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace velonix::testing

// How the proxy reads addresses: which names count as loopback when it
// starts, and which requests no_proxy sends past the upstream proxy, ports
// included.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velonix::testing

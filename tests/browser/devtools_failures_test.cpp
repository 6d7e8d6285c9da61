// The DevTools endpoint: addresses, and a lying endpoint that names another
// socket (the cases both layers share are in browser_layer_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser_fixture.h"
#include "platform/devtools/devtools_http.h"

namespace velonix::testing {
namespace {

devtools::DevToolsBrowser::Options QuickOptions(const std::string& endpoint) {
  return QuickLayerOptions<devtools::DevToolsBrowser::Options>(endpoint);
}

TEST(DevToolsEndpoint, AddressesAreParsedOrRefused) {
  struct Row {
    std::string text;
    std::string host;
    std::uint16_t port;
  };
  for (const Row& row : std::vector<Row>{{"http://127.0.0.1:9222", "127.0.0.1", 9222},
                                         {"http://localhost:9333/", "localhost", 9333},
                                         {"127.0.0.1:1", "127.0.0.1", 1},
                                         {"localhost", "localhost", 9222},
                                         {"http://[::1]:9229", "::1", 9229}}) {
    const auto endpoint = devtools::ParseEndpoint(row.text);
    EXPECT_EQ(endpoint.host, row.host) << row.text;
    EXPECT_EQ(endpoint.port, row.port) << row.text;
  }
  for (const std::string bad :
       {"", "https://127.0.0.1:9222", "ws://127.0.0.1:9222", "http://127.0.0.1:0", "http://127.0.0.1:65536",
        "http://127.0.0.1:92a2", "http://127.0.0.1:9222/json", "http://user@127.0.0.1:9222", "http://[::1",
        "http://:9222"}) {
    EXPECT_THROW(devtools::ParseEndpoint(bad), PlatformError) << bad;
    EXPECT_THROW(devtools::DevToolsBrowser(QuickOptions(bad)), PlatformError) << bad;
  }
}

TEST(DevToolsEndpoint, SocketGoesToTheEndpointAskedWithoutOriginWhateverTheAnswerNames) {
  OriginServer liar;
  OriginResponse list;
  list.body = R"([{"type":"page","id":"AAAA","url":"http://example.invalid/","title":"t"}])";
  liar.Route("/json/list", list);
  OriginResponse version;
  version.body = R"({"webSocketDebuggerUrl":"ws://192.0.2.7:80/devtools/browser/elsewhere"})";
  liar.Route("/json/version", version);
  devtools::DevToolsBrowser browser(QuickOptions(liar.Url("")));
  ASSERT_TRUE(HeadlessChromium::WaitFor([&] { return liar.Hits("/devtools/browser/elsewhere") > 0; }, 10s));
  EXPECT_FALSE(browser.Connected());
  for (const auto& request : liar.Requests()) {
    EXPECT_EQ(request.Header("Origin"), "") << request.target;
    EXPECT_EQ(request.Header("Host"), liar.HostPort()) << request.target;
  }
}

}  // namespace
}  // namespace velonix::testing

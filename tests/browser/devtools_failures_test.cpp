// The DevTools layer when things go wrong: no browser (no windows), a silent or lying
// endpoint, a browser killed mid-read, hostile pages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "browser_fixture.h"
#include "platform/devtools/devtools_http.h"

namespace velonix::testing {
namespace {

using ::testing::ElementsAre;

// A loopback port that nothing listens on (bound, then released).
std::uint16_t UnusedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

devtools::DevToolsBrowser::Options QuickOptions(const std::string& endpoint) {
  devtools::DevToolsBrowser::Options options;
  options.endpoint = endpoint;
  options.poll_interval = 100ms;
  options.retry_interval = 100ms;
  options.call_timeout = 500ms;
  options.slow_call_timeout = 200ms;
  return options;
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

TEST(DevToolsEndpoint, NoBrowserAtTheAddressHasNoWindowsAndIsNotConnected) {
  devtools::DevToolsBrowser browser(QuickOptions("http://127.0.0.1:" + std::to_string(UnusedPort())));
  // Before the first round nothing is known yet.
  if (browser.Generation() == 0) {
    EXPECT_THROW(browser.Count(), PlatformError);
  }
  // Once the address refused the connection, no window is open.
  ASSERT_TRUE(browser.WaitForRound(10s));
  EXPECT_EQ(browser.Count(), 0);
  EXPECT_THROW(browser.Item(0), PlatformError);
  EXPECT_THROW(browser.SetWindowPosition("0123456789ABCDEF0123456789ABCDEF"), PlatformError);
  EXPECT_FALSE(browser.Connected());
  ASSERT_NE(browser.Latest(), nullptr);
  EXPECT_TRUE(browser.Latest()->absent);
  // It keeps trying.
  const auto seen = browser.Generation();
  ASSERT_TRUE(browser.WaitForRound(10s));
  EXPECT_GT(browser.Generation(), seen);
  EXPECT_EQ(browser.Count(), 0);
}

TEST(DevToolsEndpoint, SilentOrGarbledEndpointIsNotABrowser) {
  OriginServer silent;
  OriginResponse stall;
  stall.stall_after_headers = true;
  stall.headers = {{"Content-Type", "application/json"}};
  stall.send_content_length = false;
  silent.Route("/json/list", stall);
  {
    devtools::DevToolsBrowser browser(QuickOptions(silent.Url("")));
    ASSERT_TRUE(browser.WaitForRound(10s));
    EXPECT_THROW(browser.Count(), PlatformError);
    EXPECT_FALSE(browser.Connected());
    EXPECT_FALSE(browser.Latest()->absent);
  }  // and it stops although the endpoint still stalls

  OriginServer garbled;
  OriginResponse not_json;
  not_json.body = "[{\"type\": \"page\", \"id\": ";
  garbled.Route("/json/list", not_json);
  OriginResponse raw;
  raw.raw = "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n{}";
  garbled.Route("/json/version", raw);
  devtools::DevToolsBrowser browser(QuickOptions(garbled.Url("")));
  ASSERT_TRUE(browser.WaitForRound(10s));
  EXPECT_THROW(browser.Count(), PlatformError);
  EXPECT_FALSE(browser.Latest()->absent);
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

TEST_F(BrowserTest, BrowserKilledMidPassLeavesNoWindowsAndIsPickedUpAgain) {
  origin.Route("/live.html", Html("<a href='l.html'>l</a>"));
  chromium->OpenTab(origin.Url("/live.html"));
  ASSERT_NE(WaitLoaded(origin.Url("/live.html")), nullptr);

  // A pass is under way: it pinned the windows with Count().
  const long count = browser->Count();
  ASSERT_GE(count, 1);
  const std::uint16_t port = chromium->port();
  chromium->Kill();

  // The pass goes on over what it pinned; nothing blocks or crashes.
  for (long i = 0; i < count; ++i) {
    const auto window = browser->Item(i);
    window->LocationURL();
    if (window->LocationURL() == origin.Url("/live.html")) {
      EXPECT_THAT(Links(*window->Document()), ElementsAre(origin.Url("/l.html")));
    }
  }
  EXPECT_THROW(browser->SetWindowPosition(browser->Item(0)->ParentHwnd()), PlatformError);

  // The browser has quit: the next passes find no window open.
  ASSERT_TRUE(Eventually([&] { return !browser->Connected(); }));
  EXPECT_TRUE(Eventually([&] {
    try {
      return browser->Count() == 0;
    } catch (const PlatformError&) {
      return false;
    }
  }));
  EXPECT_TRUE(browser->Latest()->absent);

  // A browser that comes back on the same address is read again.
  ChromiumOptions again;
  again.port = port;
  try {
    chromium = std::make_unique<HeadlessChromium>(again);
  } catch (const std::exception& error) {
    GTEST_SKIP() << "could not restart Chromium on port " << port << ": " << error.what();
  }
  origin.Route("/back.html", Html("<a href='b.html'>b</a>"));
  chromium->OpenTab(origin.Url("/back.html"));
  const auto window = WaitLoaded(origin.Url("/back.html"));
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(browser->Connected());
  EXPECT_THAT(Links(*window->Document()), ElementsAre(origin.Url("/b.html")));
}

TEST_F(BrowserTest, HostilePageCannotMakeOneReadUnbounded) {
  // 25,000 links, one of them 10,000 characters long, added by the page.
  origin.Route("/many.html",
               Html("<body><script>"
                    "const f = document.createDocumentFragment();"
                    "const long = document.createElement('a'); long.href = '/' + 'x'.repeat(10000);"
                    "f.appendChild(long);"
                    "for (let i = 0; i < 25000; i++) {"
                    "  const a = document.createElement('a'); a.href = '/l' + i + '.html'; f.appendChild(a);"
                    "}"
                    "document.body.appendChild(f);"
                    "</script></body>"));
  chromium->OpenTab(origin.Url("/many.html"));
  const auto window = WaitLoaded(origin.Url("/many.html"));
  ASSERT_NE(window, nullptr);
  const auto document = window->Document();
  ASSERT_EQ(document->LinksLength(), static_cast<long>(devtools::kMaxLinks));
  EXPECT_EQ(document->Link(0), origin.Url("/l0.html"));  // the long one is left out
  EXPECT_EQ(document->Link(19999), origin.Url("/l19999.html"));
}

TEST_F(BrowserTest, PageWhoseRendererHangsFailsAloneAndTheOthersAreStillRead) {
  other.Route("/hang.html", Html("<title>Hang</title><a href='h.html'>h</a><script>for (;;) {}</script>"));
  const std::string hung = chromium->OpenTab(Remote("/hang.html"));
  ASSERT_TRUE(Eventually([&] {
    for (const auto& url : WindowUrls())
      if (url == Remote("/hang.html")) return true;
    return false;
  }));

  origin.Route("/fine.html", Html("<a href='f.html'>f</a>"));
  chromium->OpenTab(origin.Url("/fine.html"));
  const auto fine = WaitLoaded(origin.Url("/fine.html"));
  ASSERT_NE(fine, nullptr);
  EXPECT_THAT(Links(*fine->Document()), ElementsAre(origin.Url("/f.html")));

  // The hung page's document cannot be read; that window alone says so.
  ASSERT_TRUE(browser->WaitForRound(20s));
  const long n = browser->Count();
  bool seen = false;
  for (long i = 0; i < n; ++i) {
    const auto window = browser->Item(i);
    if (window->ParentHwnd() != hung) continue;
    seen = true;
    EXPECT_EQ(window->LocationURL(), Remote("/hang.html"));
    EXPECT_THROW(window->Document(), PlatformError);
    EXPECT_THROW(window->Busy(), PlatformError);
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace velonix::testing

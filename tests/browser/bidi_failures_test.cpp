// The BiDi layer when things go wrong in ways only BiDi has: addresses, a
// WebSocket that speaks nonsense, the one session taken and given back (the
// cases both layers share are in browser_layer_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "bidi_fixture.h"
#include "support/loopback.h"

namespace velonix::testing {
namespace {

// Checks the layer in three settings: addresses alone, a loopback server that answers wrongly, and
// a real Firefox whose one session is held or was just given up. The server runs Serve on its own
// thread, so a layer has to be gone before its server is, or the join in the server's destructor
// waits on a blocked read. The tests therefore declare the server first and the layer after it.
// With Firefox, pages are routed before Start, since the tabs load them at once.
bidi::BidiBrowser::Options QuickOptions(const std::string& endpoint) {
  return QuickLayerOptions<bidi::BidiBrowser::Options>(endpoint);
}

TEST(BidiEndpoint, AddressesAreParsedOrRefused) {
  struct Row {
    std::string text;
    std::string host;
    std::uint16_t port;
  };
  // A missing port becomes 9222, and the brackets around an IPv6 host are stripped: "[::1]:9229"
  // gives host "::1" and port 9229.
  for (const Row& row : std::vector<Row>{{"ws://127.0.0.1:9222/session", "127.0.0.1", 9222},
                                         {"ws://localhost:9333", "localhost", 9333},
                                         {"ws://localhost:9333/", "localhost", 9333},
                                         {"127.0.0.1:1", "127.0.0.1", 1},
                                         {"ws://[::1]:9229/session", "::1", 9229},
                                         {"ws://localhost", "localhost", 9222},
                                         {"[::1]:9229", "::1", 9229},
                                         {"ws://127.0.0.1:9222/session/", "127.0.0.1", 9222}}) {
    const auto endpoint = bidi::ParseEndpoint(row.text);
    EXPECT_EQ(endpoint.host, row.host) << row.text;
    EXPECT_EQ(endpoint.port, row.port) << row.text;
    EXPECT_EQ(endpoint.path, "/session") << row.text;
  }
  // Ports 0 and 65536 lie just outside the valid 1 to 65535. In an IPv6 address without brackets
  // the last colon could belong to the address or to the port.
  for (const std::string bad :
       {"", "http://127.0.0.1:9222", "wss://127.0.0.1:9222/session", "ws://127.0.0.1:0/session",
        "ws://127.0.0.1:65536", "ws://127.0.0.1:92a2", "ws://127.0.0.1:9222/devtools/browser/x",
        "ws://user@127.0.0.1:9222/session", "ws://[::1", "ws://:9222", "ws://127.0.0.1:/session",
        "ws://127.0.0.1:9222/session?x", "ws://a:1:2", "ws://[::1]:/session", "ws://[v6]:1",
        "ws://::1:9222"}) {
    EXPECT_THROW(bidi::ParseEndpoint(bad), PlatformError) << bad;
    EXPECT_THROW(bidi::BidiBrowser(QuickOptions(bad)), PlatformError) << bad;
  }
}

// A WebSocket endpoint on loopback that speaks nonsense in one of several
// ways, one connection at a time.
class GarbledBidiServer {
 public:
  // kSilent reads requests but answers none, kNoSession answers each with a string for a result,
  // and kLying grants a session and then sends a broken tree and broken documents.
  enum class Mode { kSilent, kNoSession, kLying };
  // Port 0 lets the system pick a free port. The acceptor is bound and listening before the thread
  // starts, so Endpoint() can be used as soon as the constructor returns.
  explicit GarbledBidiServer(Mode mode)
      : mode_(mode), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { Serve(); });
  }
  // stop_ is set before the wake-up connection, or Serve would take that connection for a client
  // and go on to its handshake.
  ~GarbledBidiServer() {
    stop_.store(true);
    Accepts(port());  // wakes the accept
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string Endpoint() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/session"; }

 private:
  void Serve() {
    namespace websocket = boost::beast::websocket;
    while (!stop_.load()) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_.load()) return;
      websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
      ws.accept(ec);
      while (!ec && !stop_.load()) {
        boost::beast::flat_buffer buffer;
        ws.read(buffer, ec);
        if (ec) break;
        // Parsing without exceptions gives a discarded value for bad text. That is no object, so
        // id becomes null and method empty.
        const auto request =
            nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
        const auto id = request.is_object() ? request.value("id", nlohmann::json()) : nlohmann::json();
        const std::string method = request.is_object() ? request.value("method", "") : "";
        // Goes on reading, so the client's close is still noticed and ends the loop.
        if (mode_ == Mode::kSilent) continue;
        ws.text(true);
        // Sent ahead of the answer, so the client has to get past it to find what it waits for.
        ws.write(boost::asio::buffer(std::string("not json at all {")), ec);
        nlohmann::json answer = {{"type", "success"}, {"id", id}, {"result", nlohmann::json::object()}};
        if (mode_ == Mode::kNoSession) {
          answer["result"] = "no session here";
        } else if (method == "session.new") {
          answer["result"] = {{"sessionId", "s"}};
        } else if (method == "browsingContext.getTree") {
          // Of the five entries one has an unsafe id, one repeats an id, one is no object and one
          // has a number for an id. That leaves the first "good", whose children are of the wrong
          // type and count as none.
          answer["result"] = {{"contexts",
                               {{{"context", "../../x"}, {"url", "http://127.0.0.1:9/evil"}},
                                {{"context", "good"}, {"url", "http://127.0.0.1:9/page"}, {"children", "no"}},
                                {{"context", "good"}, {"url", "http://127.0.0.1:9/twice"}},
                                42,
                                {{"context", 7}, {"url", nullptr}}}}};
        } else if (method == "script.evaluate") {
          // The outer shape is right and only the inner text is broken JSON, so the read gets as
          // far as the document's data before it fails.
          nlohmann::json item = {{"type", "string"}, {"value", "{bad"}};
          nlohmann::json remote = {{"type", "array"}, {"value", nlohmann::json::array({item})}};
          answer["result"] = {{"type", "success"}, {"result", remote}};
        }
        ws.write(boost::asio::buffer(answer.dump()), ec);
        // An event about a context nobody has, with the wrong types.
        ws.write(
            boost::asio::buffer(std::string(
                R"({"type":"event","method":"browsingContext.load","params":{"context":["x"],"parent":1}})")),
            ec);
      }
    }
  }

  const Mode mode_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(BidiEndpoint, WebSocketThatSpeaksNonsenseIsNoBrowserOrShowsWindowsWithoutDocuments) {
  Watchdog watchdog(40s, "WebSocketThatSpeaksNonsense");
  {
    GarbledBidiServer server(GarbledBidiServer::Mode::kNoSession);
    bidi::BidiBrowser browser(QuickOptions(server.Endpoint()));
    ASSERT_TRUE(browser.WaitForRound(10s));
    EXPECT_EQ(browser.Count(), 0);
    EXPECT_FALSE(browser.Connected());
  }
  {
    // It waits long for a session, but closes at once.
    GarbledBidiServer server(GarbledBidiServer::Mode::kSilent);
    auto browser = std::make_unique<bidi::BidiBrowser>(QuickOptions(server.Endpoint()));
    // Gives the layer time to connect and ask for its session, so that the close falls into the
    // wait for the answer.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(browser->Count(), 0);
    browser.reset();  // the watchdog catches a close that waits out the session answer
  }
  GarbledBidiServer server(GarbledBidiServer::Mode::kLying);
  bidi::BidiBrowser browser(QuickOptions(server.Endpoint()));
  ASSERT_TRUE(HeadlessFirefox::WaitFor([&] { return browser.Connected(); }, 20s));
  ASSERT_TRUE(browser.WaitForRound(10s));
  // Only the one well-formed context counts, once; its document makes no sense.
  ASSERT_EQ(browser.Count(), 1);
  const auto window = browser.Item(0);
  EXPECT_EQ(window->ParentHwnd(), "good");
  EXPECT_EQ(window->LocationURL(), "http://127.0.0.1:9/page");
  // The id and the address come from the tree and still work; what needs the document throws.
  EXPECT_THROW(window->Document(), PlatformError);
  EXPECT_THROW(window->Busy(), PlatformError);
}

TEST_F(BidiTest, SecondClientFindsTheSessionTakenAndHasNoWindows) {
  origin.Route("/one.html", Html("<a href='o.html'>o</a>"));
  Start({origin.Url("/one.html")});
  ASSERT_NE(WaitLoaded(origin.Url("/one.html")), nullptr);
  bidi::BidiBrowser second(QuickOptions(firefox->Endpoint()));
  ASSERT_TRUE(second.WaitForRound(10s));
  EXPECT_EQ(second.Count(), 0);
  EXPECT_FALSE(second.Connected());
  EXPECT_THAT(second.Latest()->error, ::testing::HasSubstr("session"));
  // The first one goes on.
  ASSERT_TRUE(browser->WaitForRound(5s));
  EXPECT_EQ(browser->Count(), 1);
}

TEST_F(BidiTest, ANewLayerGetsTheSessionTheOldOneLeft) {
  // Firefox keeps a session whose socket closed; the layer ends its own.
  origin.Route("/one.html", Html("<a href='o.html'>o</a>"));
  Start({origin.Url("/one.html")});
  ASSERT_NE(WaitLoaded(origin.Url("/one.html")), nullptr);
  for (int again = 0; again < 2; ++again) {
    // The new layer is built before the assignment destroys the old one, so it may find the
    // session still taken and has to keep asking until it is free.
    browser = std::make_unique<bidi::BidiBrowser>(LayerOptions(firefox->Endpoint()));
    ASSERT_NE(WaitLoaded(origin.Url("/one.html")), nullptr) << "after " << again + 1 << " restarts";
    EXPECT_TRUE(browser->Connected());
  }
}

}  // namespace
}  // namespace velonix::testing

/*
 * Runs a test HTTP server on loopback and checks the bytes it sends, its request log and its
 * shutdown. Responses are registered by path, then a blocking client sends a hand-written request
 * and the raw reply text is compared. Exchange reads to the end of the stream, so its last request
 * must lead to a close. The shutdown tests hold their own sockets open, wait for the log to show
 * their requests, and then destroy the server.
 */
#include "support/origin_server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

namespace velonix::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Sends raw bytes and reads until the server closes the connection.
std::string Exchange(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(request));
  std::string reply;
  boost::system::error_code ec;
  // The read runs until an error ends it, and the server's ordinary close arrives as one, end of
  // file. Taking the error code avoids a throw, and whatever came before the end is returned.
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  return reply;
}

TEST(OriginServer, ServesRoutesByPathAndLogsRequests) {
  OriginServer server;
  OriginResponse page;
  page.body = "hello";
  page.headers = {{"Content-Type", "text/html"}};
  server.Route("/a.html", page);
  OriginResponse exact;
  exact.body = "exact";
  // This key includes the query. A target with a route of its own wins over the bare path: ?v=2
  // gets this response, while ?x=1 has no such route and falls back to /a.html.
  server.Route("/a.html?v=2", exact);

  std::string reply =
      Exchange(server.port(), "GET /a.html?x=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // Searching backwards from position 0 can match at the very start alone, which makes this a
  // prefix test.
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("Content-Length: 5\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Content-Type: text/html\r\n"), std::string::npos) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 5), "hello");

  reply = Exchange(server.port(), "GET /a.html?v=2 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.substr(reply.size() - 5), "exact");

  // A proxy receives absolute-form targets; they route by their path too.
  reply = Exchange(
      server.port(),
      "GET http://example.test:81/a.html HTTP/1.1\r\nHost: example.test:81\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.substr(reply.size() - 5), "hello");

  reply = Exchange(server.port(), "GET /missing HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 404 ", 0), 0u) << reply;

  auto log = server.Requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/a.html?x=1");
  EXPECT_EQ(log[0].Header("host"), "h");
  EXPECT_EQ(log[2].target, "http://example.test:81/a.html");
  // Hits counts by path, whichever route answered: ?x=1, ?v=2 and the absolute-form target make 3.
  EXPECT_EQ(server.Hits("/a.html"), 3u);
  EXPECT_EQ(server.Hits("/missing"), 1u);
  server.ClearLog();
  EXPECT_TRUE(server.Requests().empty());
}

TEST(OriginServer, KeepsTheConnectionAliveBetweenRequests) {
  OriginServer server;
  OriginResponse one;
  one.body = "one";
  server.Route("/1", one);
  OriginResponse two;
  two.body = "two";
  server.Route("/2", two);
  // Both requests go out in one write. The first does not ask for a close, so the server has to go
  // on to the second, whose close lets Exchange return.
  std::string reply = Exchange(server.port(),
                               "GET /1 HTTP/1.1\r\nHost: h\r\n\r\n"
                               "GET /2 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(reply.find("\r\n\r\none"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\n\r\ntwo"), std::string::npos) << reply;
}

TEST(OriginServer, SendsTheResponseShapes) {
  OriginServer server;
  OriginResponse chunked;
  chunked.body = "abcdefghij";
  chunked.chunked = true;
  // Ten bytes in pieces of 4 give chunks of 4, 4 and 2, then the zero-length chunk that ends the
  // body.
  chunked.chunk_size = 4;
  chunked.chunk_delay = std::chrono::milliseconds(5);
  server.Route("/chunked", chunked);
  OriginResponse unsized;
  unsized.body = "until close";
  // With no length given, the close marks the end of the body. The request for it below does not
  // ask for a close, so Exchange depends on the server closing unasked.
  unsized.send_content_length = false;
  server.Route("/unsized", unsized);
  OriginResponse raw;
  raw.raw = "garbage\r\n\r\n";
  server.Route("/raw", raw);
  server.SetFallback([](const OriginRequest& request) -> std::optional<OriginResponse> {
    if (request.target != "/made") return std::nullopt;
    OriginResponse made;
    made.status = 201;
    made.reason = "Made";
    return made;
  });

  std::string reply =
      Exchange(server.port(), "GET /chunked HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(reply.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\n\r\n4\r\nabcd\r\n4\r\nefgh\r\n2\r\nij\r\n0\r\n\r\n"), std::string::npos) << reply;

  reply = Exchange(server.port(), "GET /unsized HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(reply.find("Content-Length"), std::string::npos) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 11), "until close");

  // A raw response replaces the status line and headers too, so the whole reply is compared.
  EXPECT_EQ(Exchange(server.port(), "GET /raw HTTP/1.1\r\nHost: h\r\n\r\n"), "garbage\r\n\r\n");
  reply = Exchange(server.port(), "GET /made HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 201 Made\r\n", 0), 0u) << reply;
}

TEST(OriginServer, StopsWhileAResponseStallsOrWaits) {
  auto server = std::make_unique<OriginServer>();
  OriginResponse stall;
  stall.body = "never";
  stall.stall_after_headers = true;
  server->Route("/stall", stall);
  OriginResponse slow;
  slow.delay = std::chrono::hours(1);
  server->Route("/slow", slow);

  asio::io_context io;
  tcp::socket a(io);
  tcp::socket b(io);
  a.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  b.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  asio::write(a, asio::buffer(std::string("GET /stall HTTP/1.1\r\nHost: h\r\n\r\n")));
  asio::write(b, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n")));
  // A third client connects and sends nothing at all.
  tcp::socket c(io);
  c.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  // Waits about 5 seconds at most (500 times 10 ms) for both requests to be logged. Destroying the
  // server earlier could miss the waiting states under test. The silent client adds no log entry,
  // hence 2 and not 3.
  for (int i = 0; i < 500 && server->Requests().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server->Requests().size(), 2u);
  server.reset();  // must return although all three clients are still connected

  std::string rest;
  boost::system::error_code ec;
  asio::read(b, asio::dynamic_buffer(rest), ec);
  EXPECT_TRUE(rest.empty());  // the delayed response was never sent
}

TEST(OriginServer, StopsWhileAClientDoesNotTakeItsBody) {
  auto server = std::make_unique<OriginServer>();
  OriginResponse huge;
  // That is 16,777,216 bytes, and the client never reads, so nothing makes room for the rest once
  // the socket buffers are full.
  huge.body = std::string(16 << 20, 'h');
  server->Route("/huge", huge);
  asio::io_context io;
  tcp::socket client(io);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  asio::write(client, asio::buffer(std::string("GET /huge HTTP/1.1\r\nHost: h\r\n\r\n")));
  for (int i = 0; i < 500 && server->Requests().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server->Requests().size(), 1u);
  server.reset();  // the server's write is blocked on a full socket; this must still return
}

TEST(OriginServer, ResetsAfterTheHeaders) {
  OriginServer server;
  OriginResponse reset;
  reset.body = std::string(10000, 'x');
  reset.reset_after_headers = true;
  server.Route("/reset", reset);
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  asio::write(socket, asio::buffer(std::string("GET /reset HTTP/1.1\r\nHost: h\r\n\r\n")));
  std::string reply;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  // An orderly close would end the read with end of file, so this error tells a reset apart from
  // it. The reply text is not checked, as data may be lost with the reset.
  EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
}

}  // namespace
}  // namespace velonix::testing

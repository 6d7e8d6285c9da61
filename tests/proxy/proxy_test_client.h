// A raw HTTP client for the proxy tests: one loopback connection, requests
// written as given (so tests can pipeline or send garbage), responses read
// with Beast's parser. Every read is bounded by a timeout, so a proxy that
// stalls fails the test instead of hanging it.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace velonix::testing {

namespace proxy_client_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
}  // namespace proxy_client_detail

using ProxyResponse = boost::beast::http::response<boost::beast::http::string_body>;

class ProxyClient {
 public:
  explicit ProxyClient(std::uint16_t port) : socket_(io_) {
    namespace asio = proxy_client_detail::asio;
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }

  void Send(const std::string& bytes) {
    namespace asio = proxy_client_detail::asio;
    asio::write(socket_, asio::buffer(bytes));
  }

  // The next response; nullopt when the connection ends or nothing complete
  // arrives within the timeout. `head`: the request was a HEAD (no body).
  std::optional<ProxyResponse> Read(bool head = false,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    namespace p = proxy_client_detail;
    p::http::response_parser<p::http::string_body> parser;
    parser.body_limit(std::uint64_t{1} << 32);
    parser.header_limit(1 << 20);
    if (head) parser.skip(true);
    p::beast::error_code result = p::asio::error::timed_out;
    bool done = false;
    p::http::async_read(socket_, buffer_, parser, [&](p::beast::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    Run(done, timeout);
    if (result) return std::nullopt;
    return parser.release();
  }

  // Reads and discards a response body of any size; returns the bytes read,
  // or nullopt on a cut or timeout. Status and headers go into `head`.
  std::optional<std::uint64_t> Drain(ProxyResponse& head,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    namespace p = proxy_client_detail;
    p::http::response_parser<p::http::buffer_body> parser;
    parser.body_limit(std::uint64_t{1} << 40);
    std::vector<char> chunk(64 * 1024);
    std::uint64_t total = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool header = false;
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      p::beast::error_code result = p::asio::error::timed_out;
      bool done = false;
      p::http::async_read(socket_, buffer_, parser, [&](p::beast::error_code ec, std::size_t) {
        result = ec;
        done = true;
      });
      Run(done,
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (result == p::http::error::need_buffer) result = {};
      if (result) return std::nullopt;
      total += chunk.size() - parser.get().body().size;
      if (!header && parser.is_header_done()) {
        header = true;
        head.result(parser.get().result_int());
        for (const auto& f : parser.get()) head.insert(f.name_string(), f.value());
      }
    }
    return total;
  }

  // True when the proxy closes the connection within the timeout (any bytes
  // it sends first are collected into `received`).
  bool WaitForClose(std::string* received = nullptr,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    namespace p = proxy_client_detail;
    if (received) {
      auto data = buffer_.data();
      received->append(static_cast<const char*>(data.data()), data.size());
    }
    buffer_.clear();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[4096];
    for (;;) {
      p::beast::error_code result = p::asio::error::timed_out;
      std::size_t got = 0;
      bool done = false;
      socket_.async_read_some(p::asio::buffer(chunk), [&](p::beast::error_code ec, std::size_t n) {
        result = ec;
        got = n;
        done = true;
      });
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) left = std::chrono::milliseconds(1);
      if (!Run(done, left)) return false;
      if (received) received->append(chunk, got);
      if (result) return result != p::asio::error::timed_out;
    }
  }

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  // True when the operation finished within the timeout; otherwise it is
  // cancelled (and its handler has run) before returning false.
  bool Run(bool& done, std::chrono::milliseconds timeout) {
    io_.restart();
    if (timeout.count() > 0) io_.run_for(timeout);
    if (done) return true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    io_.restart();
    io_.run_for(std::chrono::seconds(5));
    return false;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// "GET <url> HTTP/1.1" with a Host header and the given extra header lines
// (each ending in \r\n).
inline std::string ProxyRequest(const std::string& method, const std::string& url,
                                const std::string& extra = "") {
  std::string host = url.substr(url.find("//") + 2);
  host = host.substr(0, host.find('/'));
  return method + " " + url + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

}  // namespace velonix::testing

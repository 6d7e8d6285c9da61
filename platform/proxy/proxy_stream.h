// One side of a proxy connection: a TCP stream that may carry TLS on top
// (an intercepted CONNECT towards the browser, a verified https connection
// towards the origin). The request loop, the store answers and the relay are
// written once against this and do not care which it is. Private to
// platform/proxy/.
//
// Threads: like beast::tcp_stream, used on its connection's strand only.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <optional>
#include <utility>

namespace velonix::proxy_internal {

class ProxyStream {
 public:
  using Tcp = boost::beast::tcp_stream;
  using Tls = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  using executor_type = Tcp::executor_type;

  explicit ProxyStream(boost::asio::ip::tcp::socket socket) : tcp_(std::in_place, std::move(socket)) {}
  explicit ProxyStream(const executor_type& executor) : tcp_(std::in_place, executor) {}

  executor_type get_executor() { return Lowest().get_executor(); }
  Tcp& Lowest() { return tls_ ? tls_->next_layer() : *tcp_; }
  boost::asio::ip::tcp::socket& socket() { return Lowest().socket(); }
  template <class Duration>
  void expires_after(Duration d) {
    Lowest().expires_after(d);
  }
  void expires_never() { Lowest().expires_never(); }
  void close() { Lowest().close(); }
  template <class... Args>
  auto async_connect(Args&&... args) {
    return Lowest().async_connect(std::forward<Args>(args)...);
  }

  // Puts TLS on top of the connected stream; the handshake is the caller's.
  // The context must outlive the stream.
  Tls& StartTls(boost::asio::ssl::context& context) {
    tls_.emplace(std::move(*tcp_), context);
    tcp_.reset();
    return *tls_;
  }
  [[nodiscard]] bool secure() const { return tls_.has_value(); }
  Tls* tls() { return tls_ ? &*tls_ : nullptr; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            tcp_->async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            tcp_->async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

 private:
  std::optional<Tcp> tcp_;
  std::optional<Tls> tls_;
};

}  // namespace velonix::proxy_internal

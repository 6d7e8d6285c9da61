// The origin connection of one client connection: connected (or kept from
// the previous request) and sent the request head and the client's body.
#include "platform/proxy/proxy_state.h"

namespace velonix {

using namespace proxy_internal;

// Gets c.origin connected to the requested server, then streams one request onto it. ConnectOrigin
// keeps a matching open connection or builds a new one, and returns an error text that is empty on
// success. SendRequest needs c.origin connected and returns an error code, with client_failed
// telling a broken client from a broken origin. Body bytes pass through c.chunk piece by piece, so
// a long body is not held whole.
awaitable<std::string> CachingProxy::Impl::ConnectOrigin(Conn& c, const std::string& host, std::uint16_t port,
                                                         bool& reused) {
  // An intercepted connection to example.com port 443 gets "tls:example.com:443", a plain one
  // "example.com:443", so neither kind is reused for the other.
  const std::string key = (c.intercepted ? "tls:" : "") + host + ":" + std::to_string(port);
  reused = false;
  if (c.origin && c.origin_key == key && c.origin->socket().is_open()) {
    reused = true;
    co_return std::string();
  }
  c.CloseOrigin();
  auto executor = co_await asio::this_coro::executor;
  beast::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (opt.resolve && !IsIpLiteral(host)) {
    for (const std::string& literal : opt.resolve(host)) {
      const auto address = asio::ip::make_address(literal, ec);
      if (!ec) endpoints.emplace_back(address, port);
    }
  } else {
    tcp::resolver resolver(executor);
    auto results =
        co_await resolver.async_resolve(host, std::to_string(port), redirect_error(use_awaitable, ec));
    if (!ec)
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  // No socket's reason in the answer: a closed port must read as a filtered one.
  if (endpoints.empty()) co_return std::string("could not find the server");
  for (const auto& ep : endpoints) {
    // Checked on the resolved addresses, because a name whose text looks harmless to HandleRequest
    // can still resolve to this proxy. One matching endpoint refuses the whole list.
    if (ep.port() == bound_port && (IsLoopbackAddress(ep.address()) || ep.address().is_unspecified()))
      co_return std::string("loop");
  }
  c.origin.emplace(executor);
  c.origin->expires_after(opt.origin_timeout);
  co_await c.origin->async_connect(endpoints, redirect_error(use_awaitable, ec));
  if (ec) {
    c.CloseOrigin();
    co_return std::string("could not reach the server");
  }
  // An intercepted connection's origin is spoken to over verified TLS only.
  if (c.intercepted) {
    std::string failure = co_await SecureOrigin(c, host, port);
    if (!failure.empty()) {
      c.CloseOrigin();
      co_return failure;
    }
  }
  // Recorded only once TCP and any TLS are up, so a half-built connection cannot match a later
  // request.
  c.origin_key = key;
  co_return std::string();
}

awaitable<beast::error_code> CachingProxy::Impl::SendRequest(Conn& c, RequestParser& parser,
                                                             http::request<http::empty_body>& out,
                                                             bool& client_failed) {
  beast::error_code ec;
  http::request_serializer<http::empty_body> sr{out};
  c.origin->expires_after(opt.origin_timeout);
  co_await http::async_write_header(*c.origin, sr, redirect_error(use_awaitable, ec));
  if (ec) co_return ec;
  const bool chunked = parser.chunked();
  while (!parser.is_done()) {
    parser.get().body().data = c.chunk.data();
    parser.get().body().size = c.chunk.size();
    c.client.expires_after(opt.client_timeout);
    co_await http::async_read(c.client, c.client_buffer, parser, redirect_error(use_awaitable, ec));
    // need_buffer only means that c.chunk is full; its bytes go out below and the next round
    // offers the buffer afresh.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      client_failed = true;
      co_return ec;
    }
    // After the read, size holds the unused space: 65536 offered with 61440 left gives n = 4096.
    const std::size_t n = c.chunk.size() - parser.get().body().size;
    // A chunk of length zero would end a chunked body early at the origin.
    if (n == 0) continue;
    c.origin->expires_after(opt.origin_timeout);
    // The parser has removed the client's chunk framing, so each piece is framed anew; a body with
    // a length goes out as bare bytes.
    if (chunked) {
      co_await asio::async_write(*c.origin, http::make_chunk(asio::buffer(c.chunk.data(), n)),
                                 redirect_error(use_awaitable, ec));
    } else {
      co_await asio::async_write(*c.origin, asio::buffer(c.chunk.data(), n),
                                 redirect_error(use_awaitable, ec));
    }
    if (ec) co_return ec;
  }
  if (chunked) {
    c.origin->expires_after(opt.origin_timeout);
    co_await asio::async_write(*c.origin, http::make_chunk_last(), redirect_error(use_awaitable, ec));
  }
  co_return ec;
}

}  // namespace velonix

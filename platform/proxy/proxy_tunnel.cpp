// CONNECT: a tunnel to the origin, or through the upstream proxy, that
// passes bytes both ways untouched.
#include <algorithm>

#include "platform/proxy/proxy_state.h"

namespace velonix {

using namespace proxy_internal;

awaitable<void> CachingProxy::Impl::Tunnel(Conn& c, std::string target, unsigned version, bool answered) {
  if (c.intercepted) {
    ++counters.refused;
    co_await SendSimple(c, 405, "Method Not Allowed", "no CONNECT inside an intercepted connection", false,
                        version);
    co_return;
  }
  auto authority = ParseConnectTarget(target);
  if (!authority) {
    ++counters.refused;
    co_await SendSimple(c, 400, "Bad Request", "CONNECT needs host:port", false, version);
    co_return;
  }
  if (IsLoopbackHost(authority->host) && authority->port == bound_port) {
    ++counters.refused;
    co_await SendSimple(c, 508, "Loop Detected", "the proxy does not tunnel to itself", false, version);
    co_return;
  }
  // Browsers tunnel to https ports only; anything else would let a page
  // reach any port of any host through us (Squid's SSL_ports rule). An
  // intercepted CONNECT passes no bytes through: the proxy speaks verified
  // https to the origin itself, as it speaks http to any port, so https on
  // other ports (host:8443) works for the browser Velonix launches.
  const bool tunnel_port = opt.connect_any_port ||
                           std::find(opt.connect_ports.begin(), opt.connect_ports.end(), authority->port) !=
                               opt.connect_ports.end();
  const bool intercept = !answered && ShouldIntercept(*authority);
  if (!tunnel_port && !intercept) {
    ++counters.refused;
    co_await SendSimple(c, 403, "Forbidden", "403 Forbidden: CONNECT is allowed to port 443 only", false,
                        version);
    co_return;
  }
  if (intercept) {
    co_await Intercept(c, std::move(target), *authority, version, tunnel_port);
    co_return;
  }
  // A tunnel gets a connection of its own, never a kept one.
  c.CloseOrigin();
  const bool via_upstream = ViaUpstream(*authority);
  bool reused = false;
  std::string failure = co_await ConnectOrigin(c, via_upstream ? upstream->host : authority->host,
                                               via_upstream ? upstream->port : authority->port, reused);
  if (failure == "loop") {
    ++counters.refused;
    if (!answered)
      co_await SendSimple(c, 508, "Loop Detected", "the proxy does not tunnel to itself", false, version);
    co_return;
  }
  // After the 200 an answer would land inside the tunnel: the client sees it close.
  if (!failure.empty()) {
    if (!answered) co_await SendSimple(c, 502, "Bad Gateway", "502 Bad Gateway: " + failure, false, version);
    co_return;
  }
  beast::error_code ec;
  if (via_upstream) {
    // The upstream proxy opens the tunnel; we pass its bytes on.
    const std::string where = FormatHostPort(*authority);
    http::request<http::empty_body> up{http::verb::connect, where, 11};
    up.set(http::field::host, where);
    up.set(http::field::via, via);
    if (!upstream_authorization.empty()) up.set(http::field::proxy_authorization, upstream_authorization);
    c.origin->expires_after(opt.origin_timeout);
    co_await http::async_write(*c.origin, up, redirect_error(use_awaitable, ec));
    http::response_parser<http::empty_body> answer;
    answer.skip(true);  // a CONNECT answer has no body
    if (!ec) {
      c.origin->expires_after(opt.origin_timeout);
      co_await http::async_read_header(*c.origin, c.origin_buffer, answer, redirect_error(use_awaitable, ec));
    }
    if (ec || answer.get().result_int() / 100 != 2) {
      c.CloseOrigin();
      co_await SendSimple(c, 502, "Bad Gateway", "the upstream proxy did not open the tunnel", false,
                          version);
      co_return;
    }
  }
  ++counters.tunnels;
  if (!answered) {
    static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
    c.client.expires_after(opt.client_timeout);
    co_await asio::async_write(c.client, asio::buffer(kEstablished), redirect_error(use_awaitable, ec));
    if (ec) co_return;
  }
  // Bytes the upstream sent right behind its answer belong to the tunnel too.
  if (c.origin_buffer.size() > 0) {
    c.client.expires_after(opt.tunnel_idle_timeout);
    co_await asio::async_write(c.client, c.origin_buffer.data(), redirect_error(use_awaitable, ec));
    if (ec) co_return;
    c.origin_buffer.consume(c.origin_buffer.size());
  }
  // Bytes the client sent right behind its CONNECT belong to the tunnel.
  if (c.client_buffer.size() > 0) {
    c.origin->expires_after(opt.tunnel_idle_timeout);
    co_await asio::async_write(*c.origin, c.client_buffer.data(), redirect_error(use_awaitable, ec));
    if (ec) co_return;
    c.client_buffer.consume(c.client_buffer.size());
  }
  auto executor = co_await asio::this_coro::executor;
  auto done = std::make_shared<asio::steady_timer>(executor);
  done->expires_at(asio::steady_timer::time_point::max());
  auto upstream_done = std::make_shared<bool>(false);
  asio::co_spawn(
      executor,
      [this, &c, done, upstream_done]() -> awaitable<void> {
        co_await Pump(c, *c.origin, c.client);
        *upstream_done = true;
        done->cancel();
      },
      asio::detached);
  co_await Pump(c, c.client, *c.origin);
  if (!*upstream_done) co_await done->async_wait(redirect_error(use_awaitable, ec));
}

awaitable<void> CachingProxy::Impl::Pump(Conn& c, ProxyStream& from, ProxyStream& to) {
  std::vector<char> buffer(kChunk);
  for (;;) {
    beast::error_code ec;
    from.expires_after(opt.tunnel_idle_timeout);
    const std::size_t n =
        co_await from.async_read_some(asio::buffer(buffer), redirect_error(use_awaitable, ec));
    if (n > 0) {
      beast::error_code wec;
      to.expires_after(opt.tunnel_idle_timeout);
      co_await asio::async_write(to, asio::buffer(buffer.data(), n), redirect_error(use_awaitable, wec));
      if (wec) {
        CloseTunnel(c);
        co_return;
      }
    }
    if (ec == asio::error::eof) {
      beast::error_code sec;
      to.socket().shutdown(tcp::socket::shutdown_send, sec);
      co_return;
    }
    if (ec) {
      CloseTunnel(c);
      co_return;
    }
  }
}

void CachingProxy::Impl::CloseTunnel(Conn& c) {
  beast::error_code ec;
  c.client.socket().shutdown(tcp::socket::shutdown_both, ec);
  c.client.socket().close(ec);
  if (c.origin) {
    c.origin->socket().shutdown(tcp::socket::shutdown_both, ec);
    c.origin->socket().close(ec);
  }
}

}  // namespace velonix

// https interception: a CONNECT from the browser has its TLS ended here with a
// certificate the authority mints for the host, and the requests inside run
// through the same session loop as http ones, keyed by their https URL. The
// origin side is a TLS connection of our own, verified as any client would.
#include <boost/asio/ssl.hpp>
#include <cstdio>

#include "platform/proxy/proxy_state.h"

namespace velonix {

using namespace proxy_internal;

namespace {

// A TLS record carrying a ClientHello: handshake (22), version 3.x, a sane
// length, handshake type 1. Enough to tell TLS from anything else a tunnel
// may carry.
constexpr std::size_t kHelloPeek = 6;
// What one read may take while looking: the whole hello, as a rule, which
// then goes to the handshake without another read (and less than the TLS
// engine's input buffer holds).
constexpr std::size_t kHelloRead = 16 * 1024;

bool LooksLikeClientHello(const unsigned char* b) {
  const unsigned length = (static_cast<unsigned>(b[3]) << 8) | b[4];
  return b[0] == 0x16 && b[1] == 0x03 && b[2] <= 0x04 && length > 0 && length <= 16384 + 2048 && b[5] == 0x01;
}

}  // namespace

bool CachingProxy::Impl::ShouldIntercept(const HostPort& where) const {
  if (!authority || !origin_tls) return false;
  // The upstream proxy's own traffic, and whatever goes through it, stays a
  // tunnel: what the upstream does with it is its business.
  if (upstream && EqualsNoCase(where.host, upstream->host) && where.port == upstream->port) return false;
  return !ViaUpstream(where);
}

awaitable<void> CachingProxy::Impl::Intercept(Conn& c, std::string target, const HostPort& where,
                                              unsigned version, bool may_tunnel) {
  beast::error_code ec;
  static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
  c.client.expires_after(opt.client_timeout);
  co_await asio::async_write(c.client, asio::buffer(kEstablished), redirect_error(use_awaitable, ec));
  if (ec) co_return;

  // The client speaks first in TLS: look at its first bytes.
  while (c.client_buffer.size() < kHelloPeek) {
    c.client.expires_after(opt.client_timeout);
    const std::size_t n = co_await c.client.async_read_some(c.client_buffer.prepare(kHelloRead),
                                                            redirect_error(use_awaitable, ec));
    c.client_buffer.commit(n);
    if (ec) break;
  }
  if (ec == beast::error::timeout) co_return;
  const bool hello = c.client_buffer.size() >= kHelloPeek &&
                     LooksLikeClientHello(static_cast<const unsigned char*>(c.client_buffer.cdata().data()));
  std::shared_ptr<asio::ssl::context> context;
  if (hello) {
    try {
      context = authority->ServerContext(where.host);
    } catch (const std::exception&) {
      // A host no certificate can name: it keeps the plain tunnel.
    }
  }
  if (!context) {
    // The 200 is out: closing is the only refusal left.
    if (!may_tunnel) {
      ++counters.refused;
      co_return;
    }
    co_await Tunnel(c, std::move(target), version, true);
    co_return;
  }

  c.server_context = context;
  auto& tls = c.client.StartTls(*context);
  c.client.expires_after(opt.client_timeout);
  co_await tls.async_handshake(asio::ssl::stream_base::server, c.client_buffer.data(),
                               redirect_error(use_awaitable, ec));
  // What was peeked belongs to the handshake.
  c.client_buffer.consume(c.client_buffer.size());
  if (ec) co_return;  // a browser that does not trust us hangs up here
  ++counters.intercepted;
  c.CloseOrigin();
  c.intercepted = where;
  co_await Serve(c);
}

std::optional<Target> CachingProxy::Impl::InterceptedTarget(const Conn& c, std::string_view target) const {
  if (!c.intercepted) return std::nullopt;
  std::string path;
  constexpr std::string_view kScheme = "https://";
  if (!target.empty() && target.front() == '/') {
    path = std::string(target);
  } else if (target.size() > kScheme.size() && EqualsNoCase(target.substr(0, kScheme.size()), kScheme)) {
    // The absolute form is allowed as long as it names this connection's origin.
    std::string_view rest = target.substr(kScheme.size());
    const auto slash = rest.find_first_of("/?#");
    const auto named = ParseHostPort(rest.substr(0, slash), 443);
    if (!named || !EqualsNoCase(named->host, c.intercepted->host) || named->port != c.intercepted->port)
      return std::nullopt;
    path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (path.front() != '/') path.insert(path.begin(), '/');
  } else {
    return std::nullopt;
  }
  if (auto hash = path.find('#'); hash != std::string::npos) path.erase(hash);
  if (path.empty()) path = "/";
  Target out;
  out.authority = *c.intercepted;
  out.path = path;
  out.key = StoreKey("https", out.authority.host, out.authority.port, path);
  out.https = true;
  return out;
}

awaitable<std::string> CachingProxy::Impl::SecureOrigin(Conn& c, const std::string& host,
                                                        std::uint16_t port) {
  auto& tls = c.origin->StartTls(origin_tls->context());
  const std::string origin = "https://" + FormatHostPort(HostPort{host, port});
  if (origin_tls->Prepare(tls, host, port)) co_return "cannot prepare a TLS connection to " + origin;
  beast::error_code ec;
  c.origin->expires_after(opt.origin_timeout);
  co_await tls.async_handshake(asio::ssl::stream_base::client, redirect_error(use_awaitable, ec));
  if (ec) {
    origin_tls->ForgetSession(host, port);
    std::string failure = "the secure connection to " + origin +
                          " failed: " + tls::HandshakeFailureText(tls.native_handle(), ec);
    std::fprintf(stderr, "velonix: proxy: %s\n", failure.c_str());
    co_return failure;
  }
  co_return std::string();
}

}  // namespace velonix

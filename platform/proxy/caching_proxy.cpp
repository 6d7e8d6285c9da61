#include "platform/proxy/caching_proxy.h"

#include <boost/asio/ssl/error.hpp>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "platform/proxy/proxy_state.h"
#include "platform/thread_name.h"

namespace velonix {

using namespace proxy_internal;

namespace proxy_internal {

bool IsConditionalField(std::string_view name) {
  for (std::string_view n :
       {"If-None-Match", "If-Modified-Since", "If-Match", "If-Unmodified-Since", "If-Range"})
    if (EqualsNoCase(name, n)) return true;
  return false;
}

bool IsConnectionError(const beast::error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted ||
         ec == beast::error::timeout || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == asio::error::not_connected ||
         ec == asio::ssl::error::stream_truncated;
}

void Conn::CloseAll() {
  beast::error_code ec;
  client.socket().shutdown(tcp::socket::shutdown_both, ec);
  client.close();
  CloseOrigin();
}

void Conn::CloseOrigin() {
  if (origin) {
    beast::error_code ec;
    origin->socket().shutdown(tcp::socket::shutdown_both, ec);
    origin->close();
    origin.reset();
  }
  origin_key.clear();
  origin_buffer.clear();
}

}  // namespace proxy_internal

// No port is known here, so entries that name one do not match.
bool BypassesUpstream(const std::string& host, const std::string& no_proxy) {
  return NoProxyMatches(host, 0, no_proxy);
}

CachingProxy::Impl::Impl(CacheStore& s, CachingProxyOptions o) : store(s), opt(std::move(o)) {
  if (opt.run_start_time == 0) opt.run_start_time = UnixNow();
  if (opt.upstream) {
    upstream = opt.upstream;
  } else if (opt.upstream_from_environment) {
    upstream = UpstreamFromEnvironment();
  }
  if (upstream) upstream_authorization = ProxyAuthorization(*upstream);
  if (opt.threads < 1) opt.threads = 1;
  if (opt.intercept_authority) {
    try {
      origin_tls = std::make_unique<tls::ClientContext>();
      authority = opt.intercept_authority;
    } catch (const std::exception& e) {
      // Without a way to check origins there is no interception: tunnels stay.
      intercept_problem = std::string("https interception is off: ") + e.what();
    }
  }
}

bool CachingProxy::Impl::ViaUpstream(const HostPort& where) const {
  return upstream && !NoProxyMatches(where.host, where.port, upstream->no_proxy);
}

bool CachingProxy::Impl::OffersPrefetchRules(const HeaderList& request_headers, int status,
                                             const HeaderList& response_headers) const {
  return opt.browser_prefetch && TakesPrefetchRules(request_headers, status, response_headers) &&
         opt.browser_prefetch();
}

CachingProxy::CachingProxy(CacheStore& store, CachingProxyOptions options)
    : impl_(std::make_unique<Impl>(store, std::move(options))) {}

CachingProxy::~CachingProxy() { Stop(); }

ProxyStartResult CachingProxy::Start() {
  Impl& d = *impl_;
  if (d.running) return {false, "the proxy is already running on " + ListenAddress()};
  const std::string where = d.opt.listen_host + ":" + std::to_string(d.opt.listen_port);
  std::string host = d.opt.listen_host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // "localhost" and its subdomains name this machine; bind its IPv4 loopback.
  if (!IsIpLiteral(host) && IsLoopbackHost(host)) host = "127.0.0.1";
  beast::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec)
    return {false, "cannot listen on " + where + ": \"" + d.opt.listen_host + "\" is not an IP address"};
  if (!IsLoopbackAddress(address))
    return {false, "refusing to listen on " + where +
                       ": the proxy listens on loopback only (127.0.0.1, ::1 or localhost), so that no other "
                       "machine can use it"};
  if (d.upstream && IsLoopbackHost(d.upstream->host) && d.upstream->port == d.opt.listen_port &&
      d.opt.listen_port != 0)
    return {false, "the upstream proxy " + FormatHostPort({d.upstream->host, d.upstream->port}) +
                       " is this proxy's own address"};

  d.io = std::make_unique<asio::io_context>(d.opt.threads);
  // On a strand of its own, so that Stop may close it from outside.
  d.acceptor.emplace(asio::make_strand(*d.io));
  const tcp::endpoint endpoint(address, d.opt.listen_port);
  auto fail = [&](const std::string& what) {
    d.acceptor.reset();
    d.io.reset();
    return ProxyStartResult{false, "cannot listen on " + where + ": " + what};
  };
  d.acceptor->open(endpoint.protocol(), ec);
  if (ec) return fail(ec.message());
  d.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  d.acceptor->bind(endpoint, ec);
  if (ec) return fail(ec == asio::error::address_in_use ? "the port is already in use" : ec.message());
  d.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  d.bound_port = d.acceptor->local_endpoint(ec).port();
  d.via_token = "velonix-" + std::to_string(d.bound_port.load());
  d.via = "1.1 " + d.via_token;
  if (d.upstream && IsLoopbackHost(d.upstream->host) && d.upstream->port == d.bound_port) {
    return fail("the upstream proxy is this proxy's own address");
  }
  d.stopping = false;
  // On the acceptor's strand, as Stop's close of it is.
  asio::co_spawn(d.acceptor->get_executor(), d.Accept(), asio::detached);
  for (int i = 0; i < d.opt.threads; ++i)
    d.threads.emplace_back([io = d.io.get()] {
      NameThisThread("vx-proxy");
      io->run();
    });
  d.running = true;
  return {true, ""};
}

void CachingProxy::Stop() {
  Impl& d = *impl_;
  if (!d.running) return;
  d.stopping = true;
  asio::post(d.acceptor->get_executor(), [&d] {
    beast::error_code ec;
    d.acceptor->close(ec);
  });
  std::vector<std::shared_ptr<Conn>> open;
  {
    MutexLock lock(d.conns_mutex);
    for (auto& [id, weak] : d.conns)
      if (auto conn = weak.lock()) open.push_back(std::move(conn));
    d.conns.clear();
  }
  for (auto& conn : open) asio::post(conn->client.get_executor(), [conn] { conn->CloseAll(); });
  open.clear();
  {
    MutexLock lock(d.flights_mutex);
    for (auto& [key, flight] : d.flights) {
      MutexLock flight_lock(flight->mutex);
      for (auto& weak : flight->waiters)
        if (auto timer = weak.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
      // A filler's origin connection belongs to no client connection.
      if (auto fill = flight->fill) {
        asio::post(fill->executor, [fill] {
          beast::error_code ec;
          if (fill->origin) fill->origin->socket().shutdown(tcp::socket::shutdown_both, ec);
          if (fill->origin) fill->origin->close();
        });
        fill->Wake();
      }
    }
  }
  // The sessions end on their own once their sockets close; do not wait long.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (d.connection_count > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  d.io->stop();
  for (auto& t : d.threads) t.join();
  d.threads.clear();
  d.acceptor.reset();
  d.io.reset();
  d.running = false;
}

bool CachingProxy::Running() const { return impl_->running; }

std::uint16_t CachingProxy::port() const { return impl_->bound_port; }

std::string CachingProxy::ListenAddress() const {
  return impl_->opt.listen_host + ":" + std::to_string(impl_->bound_port.load());
}

CachingProxyStats CachingProxy::Stats() const {
  const auto& c = impl_->counters;
  return {c.hits,    c.revalidated, c.stale,   c.misses,      c.forwarded,
          c.tunnels, c.stored,      c.refused, c.intercepted, c.served_bytes};
}

bool CachingProxy::Intercepting() const { return impl_->authority != nullptr; }

std::string CachingProxy::InterceptionProblem() const { return impl_->intercept_problem; }

}  // namespace velonix

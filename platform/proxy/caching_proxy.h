// CachingProxy: the built-in HTTP/1.1 forward proxy through which the browser
// shares the cache store that the workers fill.
//
// GET and HEAD for a URL in the store are answered from it under the browser
// cache mode (SyncMode, read at each request) and RFC 9111; everything else is
// forwarded to the origin, or to the upstream proxy, and a response that a
// shared cache may store is written into the store while it streams to the
// client (only complete bodies are committed). CONNECT goes to port 443 only
// (403 otherwise) and is tunnelled untouched unless interception is on (an authority is given): then the
// browser's TLS is ended here with a certificate for the host, its GETs are answered from the store as http
// ones are (keyed "https://..."), and misses go to the origin over a verified TLS connection of our own. A
// client whose first bytes are no TLS ClientHello, and a CONNECT through the upstream proxy or to it, keep
// the plain tunnel. Concurrent misses for one URL share one origin request.
//
// Bodies are stored as they came, in their content coding. A stored body is
// served as it is to a client whose Accept-Encoding takes its coding, decoded
// (chunked, with a weak ETag) to one that does not, and not at all when it
// cannot be decoded (the origin is asked instead); "Vary: Accept-Encoding" is
// matched by that, not by the header's text. A miss keeps the client's own
// Accept-Encoding.
//
// With browser_prefetch, the pages the browser navigates to name rules that
// have the browser prefetch a link on hover from the store into its memory
// (browser_prefetch.h).
//
// It listens on loopback only and serves only connections whose other end
// belongs to the user running it (403 for anyone else), never
// forwards to itself, keeps requests with Authorization out of the store, and
// drops clients that send malformed (400) or oversized (431) requests or stay
// silent past the timeout. Answers from the store or the origin carry "X-Cache:
// HIT", "MISS", "REVALIDATED" or "STALE" (the origin failed the check).
//
// Threads: Start and Stop from one owner thread; the proxy runs its own pool
// of I/O threads. The store must outlive the proxy. Stop (or the destructor)
// closes every connection and joins the threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net_address.h"
#include "platform/page_scopes.h"
#include "platform/store/cache_store.h"

namespace velonix {

namespace tls {
class CertificateAuthority;
}

// True when `host` is exempt from the upstream proxy by a no_proxy list.
bool BypassesUpstream(const std::string& host, const std::string& no_proxy);

struct CachingProxyOptions {
  std::string listen_host = "127.0.0.1";  // loopback only: 127.0.0.0/8, ::1 or localhost
  std::uint16_t listen_port = 8137;       // 0: any free port (see CachingProxy::port)
  // The upstream proxy (net_address.h); with a login, every request and
  // CONNECT sent to it carries it as Proxy-Authorization. nullopt: taken
  // from the environment at construction (UpstreamFromEnvironment).
  std::optional<UpstreamProxy> upstream;
  bool upstream_from_environment = true;
  // The browser cache mode, read at each request; unset: RFC 9111 freshness only.
  std::function<int()> sync_mode;
  // When this run started (unix seconds); 0: when the proxy was constructed.
  std::int64_t run_start_time = 0;
  int threads = 4;
  std::chrono::milliseconds client_timeout{30000};  // to send the rest of a request, or to take our data
  std::chrono::milliseconds head_timeout{10000};    // to send a request head (at most client_timeout)
  std::chrono::milliseconds origin_timeout{30000};  // to connect, answer, or send the next piece
  std::chrono::milliseconds tunnel_idle_timeout{300000};
  std::size_t max_header_bytes = 64 * 1024;
  // At the limit a new connection pushes out the oldest one still waiting
  // for its request head (refused only when every one is busy).
  std::size_t max_connections = 1024;
  // A response larger than this share of the store's limit (1/8) streams to
  // the client without being stored; 0: no share.
  unsigned max_entry_share = 8;
  // A miss collapses concurrent requests for its URL when its length is known
  // and at most this; larger or unknown bodies let the others fetch at once.
  std::uint64_t collapse_max_bytes = 16 * 1024 * 1024;
  // https interception: the authority that mints the certificates shown to
  // the browser; null keeps every CONNECT a plain tunnel. The origin side
  // verifies against the system trust store (SSL_CERT_FILE, SSL_CERT_DIR).
  std::shared_ptr<tls::CertificateAuthority> intercept_authority;
  // The ports CONNECT may open a tunnel to (Squid's SSL_ports); tests add
  // their loopback ports. Under interception a CONNECT to any other port is
  // intercepted or closed, never a tunnel.
  std::vector<std::uint16_t> connect_ports{443};
  // Tests and benchmarks whose https origins listen on ports of their own.
  bool connect_any_port = false;
  // Where each GET answer read from an origin came from (the scope of the
  // peer connected to; Public through the upstream proxy), for the engine to
  // judge the page's links by. Not owned; null: not recorded.
  PageScopes* page_scopes = nullptr;
  // The origins' name lookup; empty: the system's.
  NameResolver resolve;
  // The hosts the user keeps out of the store: their answers are neither
  // stored nor served from it (asked for each request, from any thread).
  // Unset: none.
  std::function<bool(std::string_view host)> keep_out_of_store;
  // Whether pages go to the browser with our prefetch rules
  // (browser_prefetch.h), asked for each page; unset: never. A prefetch that
  // only our rules asked for is answered from the store alone either way.
  std::function<bool()> browser_prefetch;
};

// The outcome of Start: ok, or a message for the user.
struct ProxyStartResult {
  bool ok = false;
  std::string message;
  explicit operator bool() const { return ok; }
};

struct CachingProxyStats {
  std::uint64_t hits = 0;         // answered from the store without asking
  std::uint64_t revalidated = 0;  // answered from the store after a 304
  std::uint64_t stale = 0;        // answered from the store because the origin failed its check
  std::uint64_t misses = 0;       // GET/HEAD forwarded
  std::uint64_t forwarded = 0;    // other methods forwarded
  std::uint64_t tunnels = 0;
  std::uint64_t stored = 0;        // entries committed
  std::uint64_t refused = 0;       // 400 / 431 / 403 / 508 answers and dropped clients
  std::uint64_t intercepted = 0;   // CONNECTs whose TLS was ended here
  std::uint64_t served_bytes = 0;  // stored body bytes sent to clients (hits, revalidated, stale)
};

class CachingProxy {
 public:
  CachingProxy(CacheStore& store, CachingProxyOptions options);
  ~CachingProxy();
  CachingProxy(const CachingProxy&) = delete;
  CachingProxy& operator=(const CachingProxy&) = delete;

  // Binds and starts serving. Fails with a message (address not loopback,
  // port taken, already running); never throws.
  ProxyStartResult Start();
  // Closes the listener and every connection and joins the I/O threads.
  void Stop();

  [[nodiscard]] bool Running() const;
  // The bound port (the chosen one when listen_port was 0); 0 before Start.
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::string ListenAddress() const;  // "host:port"
  [[nodiscard]] CachingProxyStats Stats() const;
  // True when CONNECTs are intercepted; when an authority was given but the
  // origin side cannot verify (no trust store), false and the reason here.
  [[nodiscard]] bool Intercepting() const;
  [[nodiscard]] std::string InterceptionProblem() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velonix

// The caching proxy's shared state and the pieces its roles have in common.
// Private to platform/proxy/: the listener and sessions (proxy_session.cpp),
// answers from the store and collapsed misses (proxy_cached_get.cpp), the
// trip to the origin (proxy_forward.cpp over proxy_origin.cpp's connection),
// CONNECT (proxy_tunnel.cpp) and https interception (proxy_intercept.cpp) all
// work on one CachingProxy::Impl; the public API, Start and Stop are in
// caching_proxy.cpp. Each side of a connection is a ProxyStream (plain TCP,
// or TLS on top), so one session loop serves http and intercepted https.
//
// Threads: every connection runs on a strand of its own, so a Conn is only
// touched there (Stop posts its closing onto that strand). Across
// connections the Impl shares:
//   - opt, upstream, upstream_authorization, store, authority, origin_tls:
//     set before Start, read-only while running (the store, the authority
//     and the TLS client context are thread-safe themselves);
//   - io, acceptor, threads: the owner thread's (Start, Stop); the acceptor's
//     own strand runs Accept;
//   - conns, next_conn: conns_mutex (Accept adds, Stop drains);
//   - flights: flights_mutex (the misses in flight by store key); a
//     Flight's fields its own mutex, taken inside flights_mutex when both are;
//   - a Fill's writer, progress and waiters: its mutex;
//   - running, stopping, bound_port, connection_count and the counters:
//     atomics; via and via_token are written in Start before any session.
#pragma once

// clang-format off
#include <utility>  // first: Boost's awaitable uses std::exchange without including it
// clang-format on

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/net_address.h"
#include "platform/proxy/browser_prefetch.h"
#include "platform/proxy/caching_proxy.h"
#include "platform/proxy/proxy_stream.h"
#include "platform/proxy/request_target.h"
#include "platform/store/http_cache_rules.h"
#include "platform/tls/certificate_authority.h"
#include "platform/tls/tls_client.h"

// GCC 12 pairs Asio's coroutine frame allocation with the wrong delete when
// it inlines a frame across member coroutines: a false alarm, Asio's frame
// operator new and delete belong together.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velonix {
namespace proxy_internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;
using RequestParser = http::request_parser<http::buffer_body>;
using ResponseParser = http::response_parser<http::buffer_body>;

inline constexpr std::size_t kChunk = 64 * 1024;
inline constexpr std::size_t kOriginHeaderLimit = 256 * 1024;
inline constexpr int kMaxInterimAnswers = 16;  // 1xx answers ahead of one final answer
inline constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();
// How long our own prefetch of a link waits for the engine to start it (the
// link under the pointer starts in about 15 ms).
inline constexpr std::chrono::milliseconds kWorkerStartGrace{100};

inline std::int64_t UnixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

inline bool IsLoopbackAddress(const asio::ip::address& a) { return IsLoopbackHost(a.to_string()); }

template <class Fields>
HeaderList ToHeaderList(const Fields& fields) {
  HeaderList out;
  for (const auto& f : fields) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

// The request target's reading lives in request_target.h.
using Target = RequestTarget;
using velonix::HostHeader;
using velonix::ParseHttpTarget;
bool IsConditionalField(std::string_view name);
bool IsConnectionError(const beast::error_code& ec);
// The uid owning the other end of an accepted loopback connection.
std::optional<std::uint32_t> PeerUid(tcp::socket& socket);

// One client connection with the origin (or tunnel peer) connection it uses.
struct Conn {
  Conn(tcp::socket socket, std::atomic<std::size_t>& count) : client(std::move(socket)), count_(count) {
    ++count_;
  }
  ~Conn() { --count_; }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // On the connection's strand only.
  void CloseAll();
  void CloseOrigin();

  // The certificate shown to an intercepted client; first, so that it
  // outlives the TLS stream that uses it.
  std::shared_ptr<asio::ssl::context> server_context;

  // Read from the acceptor's strand to pick a connection to push out.
  std::atomic<bool> awaiting_head{true};
  std::atomic<bool> pushed_out{false};

  ProxyStream client;
  beast::flat_buffer client_buffer{std::size_t{1024 * 1024}};
  std::optional<ProxyStream> origin;
  std::string origin_key;  // "host:port" the origin connection goes to
  beast::flat_buffer origin_buffer{std::size_t{1024 * 1024}};
  std::vector<char> chunk = std::vector<char>(kChunk);
  // Set once the browser's TLS is ended here: the origin every request on
  // this connection goes to, over verified TLS.
  std::optional<HostPort> intercepted;

 private:
  std::atomic<std::size_t>& count_;
};

// A storable miss being written into the store's temporary entry at the
// origin's pace by a reader of its own (the filler), while every client that
// asked for it, the first one too, is served from that entry at its own pace.
struct Fill {
  CacheEntryInfo info;             // the head as stored; body_size: the whole length
  asio::any_io_executor executor;  // the filler's strand, where `origin` lives
  // The filler's own (on `executor`).
  std::optional<ProxyStream> origin;
  beast::flat_buffer origin_buffer;
  std::unique_ptr<ResponseParser> rp;

  // A reader from the body's start for one more client; nullptr once the
  // entry is finished (then it is in the store, or it failed) or dropped.
  std::unique_ptr<CacheEntryReader> OpenReader();
  // The filler's steps. When the store cannot take a piece, the entry is
  // dropped and the rest of the body is held here instead, so that every
  // client still gets it whole (a collapsed body is small: at most
  // collapse_max_bytes).
  void Append(const char* data, std::size_t n);
  bool Finish(bool ok);  // commits when ok; true when committed
  // How much there is, how much of it the entry holds (the rest is held
  // here), whether no more will come (done or failed), and when nothing new
  // is there yet, registers `timer` to be cancelled at the next step.
  struct Progress {
    std::uint64_t written = 0;
    std::uint64_t in_entry = std::numeric_limits<std::uint64_t>::max();
    bool done = false;
    bool failed = false;
  };
  Progress Poll(std::uint64_t seen, const std::shared_ptr<asio::steady_timer>& timer);
  // Copies up to n body bytes from offset `at` (at or past in_entry) out of
  // what is held here; the count copied.
  std::size_t CopyHeld(std::uint64_t at, char* out, std::size_t n);
  void Wake();

  Mutex mutex;
  std::unique_ptr<CacheEntryWriter> writer GUARDED_BY(mutex);
  Progress progress GUARDED_BY(mutex);
  std::string held GUARDED_BY(mutex);  // the body from progress.in_entry on
  std::vector<std::weak_ptr<asio::steady_timer>> waiters GUARDED_BY(mutex);
};

// A miss in flight that later requests for the same URL wait for, or, once
// its answer is being stored, read from.
struct Flight {
  Mutex mutex;
  bool done GUARDED_BY(mutex) = false;
  std::shared_ptr<Fill> fill GUARDED_BY(mutex);
  std::vector<std::weak_ptr<asio::steady_timer>> waiters GUARDED_BY(mutex);
};

// One request's trip to the origin: what was sent and the answer's head.
struct OriginTrip {
  std::string failure;  // could not connect: the reason ("loop" for ourselves)
  bool client_failed = false;
  beast::error_code ec;  // sending or reading the head failed
  std::unique_ptr<ResponseParser> rp;
  std::int64_t request_time = 0;
};

}  // namespace proxy_internal

struct CachingProxy::Impl {
  using Conn = proxy_internal::Conn;
  using Flight = proxy_internal::Flight;
  using Fill = proxy_internal::Fill;
  using Target = proxy_internal::Target;
  using OriginTrip = proxy_internal::OriginTrip;
  using RequestParser = proxy_internal::RequestParser;
  using ResponseParser = proxy_internal::ResponseParser;
  template <class T>
  using awaitable = proxy_internal::awaitable<T>;
  using ProxyStream = proxy_internal::ProxyStream;
  using tcp = proxy_internal::tcp;

  Impl(CacheStore& s, CachingProxyOptions o);

  CacheStore& store;
  CachingProxyOptions opt;
  std::optional<UpstreamProxy> upstream;
  // Proxy-Authorization for the upstream's login, "" for none: a secret, never logged.
  std::string upstream_authorization;

  // Owner thread only.
  std::unique_ptr<boost::asio::io_context> io;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;

  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint16_t> bound_port{0};
  std::string via;  // our Via entry, "1.1 velonix-<port>"
  std::string via_token;

  std::atomic<std::size_t> connection_count{0};
  Mutex conns_mutex;
  std::uint64_t next_conn GUARDED_BY(conns_mutex) = 0;
  std::map<std::uint64_t, std::weak_ptr<Conn>> conns GUARDED_BY(conns_mutex);

  Mutex flights_mutex;
  std::map<std::string, std::shared_ptr<Flight>> flights GUARDED_BY(flights_mutex);

  struct Counters {
    std::atomic<std::uint64_t> hits{0}, revalidated{0}, stale{0}, misses{0}, forwarded{0}, tunnels{0},
        stored{0}, refused{0}, intercepted{0}, served_bytes{0};
  } counters;

  // Releases the waiters of one miss exactly once.
  class FlightGuard {
   public:
    FlightGuard(Impl* impl, std::string key) : impl_(impl), key_(std::move(key)) {}
    ~FlightGuard() { Release(); }
    FlightGuard(const FlightGuard&) = delete;
    FlightGuard& operator=(const FlightGuard&) = delete;
    void Release();
    [[nodiscard]] bool Held() const { return impl_ != nullptr; }
    // Later requests for the key read from `fill` instead of waiting.
    void Publish(std::shared_ptr<Fill> fill);
    // Moves the duty to release to a new guard; this one is left empty.
    std::unique_ptr<FlightGuard> Take();

   private:
    Impl* impl_;
    std::string key_;
  };

  // True when host:port goes through the upstream proxy.
  [[nodiscard]] bool ViaUpstream(const HostPort& where) const;

  // --- listener and sessions (proxy_session.cpp) ---
  awaitable<void> Accept();
  // At the connection limit: closes the oldest connection waiting for a
  // request head; false when there is none.
  bool PushOutOldestIdle();
  // The largest body the store keeps (max_entry_share of its limit).
  [[nodiscard]] std::uint64_t MaxStoredBody() const;
  awaitable<void> Session(std::shared_ptr<Conn> c);
  awaitable<void> Serve(Conn& c);
  awaitable<bool> HandleRequest(Conn& c, RequestParser& parser);
  // Answers 403 to a client of another user (or of none we could find).
  awaitable<void> RefusePeer(Conn& c, std::optional<std::uint32_t> uid);
  // An answer of our own, with a short text body.
  awaitable<void> SendSimple(Conn& c, unsigned status, std::string reason, std::string text, bool keep_alive,
                             unsigned version, std::string_view x_cache = {},
                             std::string_view content_type = "text/plain; charset=utf-8");
  // Whether this answer goes out naming our prefetch rules.
  [[nodiscard]] bool OffersPrefetchRules(const HeaderList& request_headers, int status,
                                         const HeaderList& response_headers) const;

  // --- the store and collapsed misses (proxy_cached_get.cpp) ---
  // True (and a guard) when this request leads the fetch of key; false when
  // it waited for another one, which has now finished.
  // `fill`: the entry the leader is filling, when the waiter may read it.
  // A worker is fetching the URL: its entry is waited for (until it is
  // stored, the fetch ends, or origin_timeout), so the origin is asked once.
  awaitable<void> WaitForWorker(const std::string& key);
  // For our own prefetch: true once a worker is fetching key or it is
  // stored, false when neither within kWorkerStartGrace.
  awaitable<bool> WaitForWorkerStart(const std::string& key);
  awaitable<bool> JoinFlight(const std::string& key, std::unique_ptr<FlightGuard>& guard,
                             std::shared_ptr<Fill>& fill);
  awaitable<bool> CachedGet(Conn& c, RequestParser& parser, const Target& target, const HeaderList& headers);
  // Answers from a stored entry (`info` may carry headers just updated by a 304).
  // `growing`: the entry is still being filled; the body follows its progress.
  awaitable<bool> ServeStored(Conn& c, RequestParser& parser, CacheEntryReader& reader,
                              const CacheEntryInfo& info, std::string_view label, Fill* growing = nullptr);
  // Sends the body of a growing entry as it arrives; false on a cut.
  awaitable<bool> SendGrowingBody(Conn& c, Fill& fill, CacheEntryReader& reader);
  // Sends a stored body decoded (chunked, or ended by the close), for a
  // client that does not take its coding; false on a cut or a body that
  // does not decode within kMaxDecodedBody (said on stderr).
  awaitable<bool> SendDecodedBody(Conn& c, CacheEntryReader& reader, const CacheEntryInfo& info,
                                  bool chunked);
  // The filler: reads the origin's body into the entry, then commits.
  awaitable<void> FillEntry(std::shared_ptr<Fill> fill, std::unique_ptr<FlightGuard> flight);

  // --- the origin (proxy_forward.cpp) ---
  // Forwards the request to the origin (or upstream) and relays the answer.
  // `validating`: the stored entry being checked (a 304 then serves it).
  // `may_store`: a storable answer goes into the store. Returns keep-alive.
  awaitable<bool> Forward(Conn& c, RequestParser& parser, const Target& target, const HeaderList& headers,
                          bool may_store, CacheEntryReader* validating, FlightGuard* flight);
  boost::beast::http::request<boost::beast::http::empty_body> OriginRequest(RequestParser& parser,
                                                                            const Target& target,
                                                                            const HeaderList& headers,
                                                                            bool via_upstream,
                                                                            CacheEntryReader* validating);
  awaitable<void> Exchange(Conn& c, RequestParser& parser,
                           boost::beast::http::request<boost::beast::http::empty_body>& out,
                           const HostPort& where, OriginTrip& trip);
  // Passes one interim (1xx) answer of the origin on to the client of this
  // HTTP version; false when the client could not be written to.
  awaitable<bool> RelayInterim(Conn& c, const boost::beast::http::response_header<>& interim,
                               unsigned version);
  // Removes the entries a successful request of a method not known to be
  // safe made stale: its own and the same-origin Location and Content-Location.
  void InvalidateAfterUnsafe(const Target& target, const HeaderList& response_headers);
  // Relays the response body; false when the client or the origin broke off.
  awaitable<bool> RelayBody(Conn& c, ResponseParser& rp, bool client_chunked,
                            std::unique_ptr<CacheEntryWriter>& writer, FlightGuard* flight);
  // --- the origin connection (proxy_origin.cpp) ---
  // Connects c.origin to host:port unless it is connected there already.
  // Returns an error text, empty on success.
  awaitable<std::string> ConnectOrigin(Conn& c, const std::string& host, std::uint16_t port, bool& reused);
  // Sends the request head (and the client's body) to c.origin.
  awaitable<boost::beast::error_code> SendRequest(
      Conn& c, RequestParser& parser, boost::beast::http::request<boost::beast::http::empty_body>& out,
      bool& client_failed);

  // --- CONNECT (proxy_tunnel.cpp) ---
  // `answered`: the 200 has gone out already (interception looked first).
  awaitable<void> Tunnel(Conn& c, std::string target, unsigned version, bool answered = false);
  // Copies bytes one way until the end; an end is passed on as a half close.
  awaitable<void> Pump(Conn& c, ProxyStream& from, ProxyStream& to);

  // --- https interception (proxy_intercept.cpp) ---
  // Whether a CONNECT to `where` has its TLS ended here.
  [[nodiscard]] bool ShouldIntercept(const HostPort& where) const;
  // Answers the CONNECT, looks at the client's first bytes and either ends
  // its TLS and serves the requests inside like http ones, or falls back to
  // the plain tunnel; without `may_tunnel` (a port no tunnel may reach) it
  // closes instead.
  awaitable<void> Intercept(Conn& c, std::string target, const HostPort& where, unsigned version,
                            bool may_tunnel);
  // The request target inside an intercepted connection.
  std::optional<Target> InterceptedTarget(const Conn& c, std::string_view target) const;
  // Verified TLS over the freshly connected c.origin; an error text, empty on success.
  awaitable<std::string> SecureOrigin(Conn& c, const std::string& host, std::uint16_t port);

  // Set in the constructor when interception is on, then read-only.
  std::shared_ptr<tls::CertificateAuthority> authority;
  std::unique_ptr<tls::ClientContext> origin_tls;
  std::string intercept_problem;
  void CloseTunnel(Conn& c);
};

}  // namespace velonix

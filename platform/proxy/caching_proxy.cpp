#include "platform/proxy/caching_proxy.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/proxy/freshness.h"
#include "platform/store/http_cache_rules.h"

namespace velonix {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kOriginHeaderLimit = 256 * 1024;
constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();

std::int64_t UnixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool SameName(std::string_view a, std::string_view b) { return a.size() == b.size() && Lower(a) == Lower(b); }

bool IsLoopbackAddress(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  if (a.is_v6()) {
    const auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
    return v6.is_loopback();
  }
  return false;
}

// A loopback host given by name or literal; no name lookup.
bool IsLoopbackName(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  host = Lower(host);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  beast::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  return !ec && IsLoopbackAddress(address);
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

struct Authority {
  std::string host;  // without brackets
  std::uint16_t port = 80;
};

// "host", "host:port", "[v6]" or "[v6]:port"; no user information.
std::optional<Authority> ParseAuthority(std::string_view text, std::optional<std::uint16_t> default_port) {
  Authority out;
  if (text.empty() || text.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port_text;
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else {
    auto colon = text.rfind(':');
    if (colon != std::string_view::npos) {
      if (text.find(':') != colon) return std::nullopt;  // a bare IPv6 address needs brackets
      out.host = std::string(text.substr(0, colon));
      port_text = text.substr(colon + 1);
    } else {
      out.host = std::string(text);
    }
  }
  for (char c : out.host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\' || c == '?' || c == '#')
      return std::nullopt;
  }
  if (out.host.empty()) return std::nullopt;
  out.host = Lower(out.host);
  if (port_text.empty()) {
    if (!default_port) return std::nullopt;
    out.port = *default_port;
  } else {
    auto port = ParsePort(port_text);
    if (!port) return std::nullopt;
    out.port = *port;
  }
  return out;
}

struct Target {
  Authority authority;
  std::string path;  // origin-form: path and query
  std::string key;   // the store's key: http://host[:port]/path?query
};

// An absolute-form http target. The key spells the scheme and host in lower
// case and leaves the default port out, as the browser writes links.
std::optional<Target> ParseHttpTarget(std::string_view target) {
  constexpr std::string_view kScheme = "http://";
  if (target.size() < kScheme.size() || Lower(target.substr(0, kScheme.size())) != kScheme)
    return std::nullopt;
  std::string_view rest = target.substr(kScheme.size());
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (auto hash = path.find('#'); hash != std::string::npos) path.erase(hash);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  auto parsed = ParseAuthority(authority, 80);
  if (!parsed) return std::nullopt;
  Target out;
  out.authority = *parsed;
  out.path = path;
  out.key = StoreKey(parsed->host, parsed->port, path);
  return out;
}

std::string HostHeader(const Authority& a) {
  std::string host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
  return a.port == 80 ? host : host + ":" + std::to_string(a.port);
}

template <class Fields>
HeaderList ToHeaderList(const Fields& fields) {
  HeaderList out;
  for (const auto& f : fields) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

bool IsConditionalField(std::string_view name) {
  for (std::string_view n :
       {"If-None-Match", "If-Modified-Since", "If-Match", "If-Unmodified-Since", "If-Range"})
    if (SameName(name, n)) return true;
  return false;
}

bool IsConnectionError(const beast::error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted ||
         ec == beast::error::timeout || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == asio::error::not_connected;
}

// One client connection with the origin (or tunnel peer) connection it uses.
struct Conn {
  Conn(tcp::socket socket, std::atomic<std::size_t>& count) : client(std::move(socket)), count_(count) {
    ++count_;
  }
  ~Conn() { --count_; }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // On the connection's strand only.
  void CloseAll() {
    beast::error_code ec;
    client.socket().shutdown(tcp::socket::shutdown_both, ec);
    client.close();
    CloseOrigin();
  }
  void CloseOrigin() {
    if (origin) {
      beast::error_code ec;
      origin->socket().shutdown(tcp::socket::shutdown_both, ec);
      origin->close();
      origin.reset();
    }
    origin_key.clear();
    origin_buffer.clear();
  }

  beast::tcp_stream client;
  beast::flat_buffer client_buffer{std::size_t{1024 * 1024}};
  std::optional<beast::tcp_stream> origin;
  std::string origin_key;  // "host:port" the origin connection goes to
  beast::flat_buffer origin_buffer{std::size_t{1024 * 1024}};
  std::vector<char> chunk = std::vector<char>(kChunk);

 private:
  std::atomic<std::size_t>& count_;
};

// A miss in flight that later requests for the same URL wait for.
struct Flight {
  bool done = false;
  std::vector<std::weak_ptr<asio::steady_timer>> waiters;
};

}  // namespace

std::optional<UpstreamProxy> UpstreamFromEnvironment() {
  const char* value = std::getenv("http_proxy");
  if (!value || !*value) value = std::getenv("HTTP_PROXY");
  if (!value || !*value) return std::nullopt;
  std::string_view text = value;
  if (auto scheme = text.find("://"); scheme != std::string_view::npos) {
    if (Lower(text.substr(0, scheme)) != "http") return std::nullopt;
    text.remove_prefix(scheme + 3);
  }
  text = text.substr(0, text.find('/'));
  if (auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  auto authority = ParseAuthority(text, 80);
  if (!authority) return std::nullopt;
  UpstreamProxy out;
  out.host = authority->host;
  out.port = authority->port;
  const char* bypass = std::getenv("no_proxy");
  if (!bypass || !*bypass) bypass = std::getenv("NO_PROXY");
  if (bypass) out.no_proxy = bypass;
  return out;
}

bool BypassesUpstream(const std::string& host, const std::string& no_proxy) {
  const std::string h = Lower(host);
  std::string_view list = no_proxy;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = Lower(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.erase(0, 1);
    if (h == entry ||
        (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.'))
      return true;
  }
  return false;
}

struct CachingProxy::Impl {
  Impl(CacheStore& s, CachingProxyOptions o) : store(s), opt(std::move(o)) {
    if (opt.run_start_time == 0) opt.run_start_time = UnixNow();
    if (opt.upstream) {
      upstream = opt.upstream;
    } else if (opt.upstream_from_environment) {
      upstream = UpstreamFromEnvironment();
    }
    if (opt.threads < 1) opt.threads = 1;
  }

  CacheStore& store;
  CachingProxyOptions opt;
  std::optional<UpstreamProxy> upstream;

  // Owner thread only.
  std::unique_ptr<asio::io_context> io;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;

  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint16_t> bound_port{0};
  std::string via;  // our Via entry, "1.1 velonix-<port>"
  std::string via_token;

  std::atomic<std::size_t> connection_count{0};
  std::mutex conns_mutex;
  std::uint64_t next_conn = 0;
  std::map<std::uint64_t, std::weak_ptr<Conn>> conns;  // guarded by conns_mutex

  std::mutex flights_mutex;
  std::map<std::string, std::shared_ptr<Flight>> flights;  // guarded by flights_mutex

  struct Counters {
    std::atomic<std::uint64_t> hits{0}, revalidated{0}, stale{0}, misses{0}, forwarded{0}, tunnels{0},
        stored{0}, refused{0};
  } counters;

  // --- flights ---------------------------------------------------------------

  // Releases the waiters of one miss exactly once.
  class FlightGuard {
   public:
    FlightGuard(Impl* impl, std::string key) : impl_(impl), key_(std::move(key)) {}
    ~FlightGuard() { Release(); }
    FlightGuard(const FlightGuard&) = delete;
    FlightGuard& operator=(const FlightGuard&) = delete;
    void Release() {
      if (!impl_) return;
      std::vector<std::weak_ptr<asio::steady_timer>> waiters;
      {
        std::lock_guard lock(impl_->flights_mutex);
        auto it = impl_->flights.find(key_);
        if (it != impl_->flights.end()) {
          it->second->done = true;
          waiters.swap(it->second->waiters);
          impl_->flights.erase(it);
        }
      }
      if (!impl_->stopping) {
        for (auto& weak : waiters) {
          if (auto timer = weak.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
        }
      }
      impl_ = nullptr;
    }

   private:
    Impl* impl_;
    std::string key_;
  };

  // True (and a guard) when this request leads the fetch of key; false when it
  // waited for another one, which has now finished.
  awaitable<bool> JoinFlight(const std::string& key, std::unique_ptr<FlightGuard>& guard) {
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor);
    {
      std::lock_guard lock(flights_mutex);
      auto it = flights.find(key);
      if (it == flights.end()) {
        flights.emplace(key, std::make_shared<Flight>());
        guard = std::make_unique<FlightGuard>(this, key);
        co_return true;
      }
      it->second->waiters.push_back(timer);
    }
    // The leader cancels the timer; the bound keeps a lost wake-up harmless.
    timer->expires_after(opt.origin_timeout + std::chrono::seconds(5));
    beast::error_code ec;
    co_await timer->async_wait(redirect_error(use_awaitable, ec));
    co_return false;
  }

  // --- answers of our own ------------------------------------------------------

  awaitable<void> SendSimple(Conn& c, unsigned status, std::string reason, std::string text, bool keep_alive,
                             unsigned version, std::string_view x_cache = {}) {
    http::response<http::string_body> res;
    res.version(version == 10 ? 10 : 11);
    res.result(status);
    res.reason(reason);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.set(http::field::via, via);
    if (!x_cache.empty()) res.set("X-Cache", x_cache);
    res.body() = std::move(text) + "\n";
    res.keep_alive(keep_alive);
    res.prepare_payload();
    c.client.expires_after(opt.client_timeout);
    beast::error_code ec;
    co_await http::async_write(c.client, res, redirect_error(use_awaitable, ec));
  }

  // --- sessions ------------------------------------------------------------------

  awaitable<void> Session(std::shared_ptr<Conn> c) {
    try {
      co_await Serve(*c);
    } catch (const std::exception&) {
      // A request that breaks one connection must not touch the others.
    }
    c->CloseAll();
  }

  awaitable<void> Serve(Conn& c) {
    for (;;) {
      http::request_parser<http::buffer_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(opt.max_header_bytes));
      parser.body_limit(kNoBodyLimit);
      c.client.expires_after(opt.client_timeout);
      beast::error_code ec;
      co_await http::async_read_header(c.client, c.client_buffer, parser, redirect_error(use_awaitable, ec));
      if (ec) {
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
          ++counters.refused;
          co_await SendSimple(c, 431, "Request Header Fields Too Large", "request header fields too large",
                              false, 11);
        } else if (ec == beast::error::timeout) {
          if (parser.got_some() || c.client_buffer.size() > 0) ++counters.refused;
        } else if (ec.category() == beast::error_code(http::error::bad_target).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
          ++counters.refused;
          co_await SendSimple(c, 400, "Bad Request", "malformed request: " + ec.message(), false, 11);
        }
        co_return;
      }
      bool keep = co_await HandleRequest(c, parser);
      if (!keep) co_return;
    }
  }

  awaitable<bool> HandleRequest(Conn& c, http::request_parser<http::buffer_body>& parser) {
    auto& req = parser.get();
    const unsigned version = req.version();
    const HeaderList headers = ToHeaderList(req.base());
    if (version != 10 && version != 11) {
      ++counters.refused;
      co_await SendSimple(c, 505, "HTTP Version Not Supported", "HTTP/1.0 and HTTP/1.1 only", false, 11);
      co_return false;
    }

    // A request body must be framed by a length or by chunked coding last;
    // anything else could be read differently further along (RFC 9112 6.3).
    if (HasHeader(headers, "Transfer-Encoding")) {
      const auto codings = HeaderTokens(headers, "Transfer-Encoding");
      if (codings.empty() || !SameName(codings.back(), "chunked")) {
        ++counters.refused;
        co_await SendSimple(c, 400, "Bad Request", "request body framing not understood", false, version);
        co_return false;
      }
    }

    // A Via with our own entry means the request has come round to us again.
    for (const auto& token : HeaderTokens(headers, "Via")) {
      if (Lower(token).find(via_token) != std::string::npos) {
        ++counters.refused;
        co_await SendSimple(c, 508, "Loop Detected", "request loops back to this proxy", false, version);
        co_return false;
      }
    }

    if (req.method() == http::verb::connect) {
      co_await Tunnel(c, std::string(req.target()), version);
      co_return false;
    }

    auto target = ParseHttpTarget(req.target());
    if (!target) {
      ++counters.refused;
      const bool origin_form = !req.target().empty() && req.target().front() == '/';
      co_await SendSimple(c, 400, "Bad Request",
                          origin_form ? "this is a proxy: ask for an absolute http:// URL"
                                      : "only http:// URLs are proxied (https goes through CONNECT)",
                          false, version);
      co_return false;
    }
    if (IsLoopbackName(target->authority.host) && target->authority.port == bound_port) {
      ++counters.refused;
      co_await SendSimple(c, 508, "Loop Detected", "the proxy does not forward to itself", false, version);
      co_return false;
    }

    // We answer Expect ourselves and forward the body without it.
    for (const auto& token : HeaderTokens(headers, "Expect")) {
      if (SameName(token, "100-continue") && !parser.is_done()) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        c.client.expires_after(opt.client_timeout);
        beast::error_code ec;
        co_await asio::async_write(c.client, asio::buffer(kContinue), redirect_error(use_awaitable, ec));
        if (ec) co_return false;
      }
    }

    const bool get = req.method() == http::verb::get;
    const bool head = req.method() == http::verb::head;
    // Credentials make a response personal: such requests never meet the store.
    if ((get || head) && !HasHeader(headers, "Authorization"))
      co_return co_await CachedGet(c, parser, *target, headers);
    ++counters.forwarded;
    co_return co_await Forward(c, parser, *target, headers, false, nullptr, nullptr);
  }

  awaitable<bool> CachedGet(Conn& c, http::request_parser<http::buffer_body>& parser, const Target& target,
                            const HeaderList& headers) {
    const bool head = parser.get().method() == http::verb::head;
    const int mode = opt.sync_mode ? opt.sync_mode() : -1;
    const bool only_if_cached = CacheControlOf(headers).only_if_cached;
    bool waited = false;
    for (;;) {
      std::unique_ptr<CacheEntryReader> reader = store.Open(target.key);
      if (reader && !VaryMatches(reader->info(), headers)) reader.reset();
      if (reader) {
        const auto use = DecideStoredUse(reader->info(), headers, mode, opt.run_start_time, UnixNow());
        if (use == StoredUse::kServe || (only_if_cached && !RequiresValidation(reader->info()))) {
          ++counters.hits;
          co_return co_await ServeStored(c, parser, *reader, reader->info(), "HIT");
        }
        if (only_if_cached) break;
        co_return co_await Forward(c, parser, target, headers, !head, reader.get(), nullptr);
      }
      if (only_if_cached) break;
      std::unique_ptr<FlightGuard> guard;
      if (!waited && parser.is_done()) {
        if (!co_await JoinFlight(target.key, guard)) {
          waited = true;
          continue;
        }
        if (head) guard.reset();  // a HEAD answer fills no entry: do not hold others up
      }
      ++counters.misses;
      co_return co_await Forward(c, parser, target, headers, !head, nullptr, guard.get());
    }
    co_await SendSimple(c, 504, "Gateway Timeout", "not in the cache (only-if-cached)", parser.is_done(),
                        parser.get().version(), "MISS");
    co_return parser.is_done() && parser.get().keep_alive();
  }

  // Answers from a stored entry (`info` may carry headers just updated by a 304).
  awaitable<bool> ServeStored(Conn& c, http::request_parser<http::buffer_body>& parser,
                              CacheEntryReader& reader, const CacheEntryInfo& info, std::string_view label) {
    const auto& req = parser.get();
    const HeaderList request_headers = ToHeaderList(req.base());
    const bool head = req.method() == http::verb::head;
    const bool not_modified = ClientHasCurrentCopy(info, request_headers);
    const int status = not_modified ? 304 : info.status;
    const bool has_body = !(status == 204 || status == 304 || (status >= 100 && status < 200));
    bool keep = req.keep_alive() && parser.is_done();

    http::response<http::empty_body> res;
    res.version(req.version() == 10 ? 10 : 11);
    res.result(static_cast<unsigned>(status));
    res.reason(not_modified ? "Not Modified" : info.reason);
    for (const auto& [name, value] : info.headers) {
      if (SameName(name, "Content-Length") || SameName(name, "Transfer-Encoding") || SameName(name, "Age") ||
          SameName(name, "X-Cache") || SameName(name, "Connection") || SameName(name, "Keep-Alive"))
        continue;
      if (not_modified && (SameName(name, "Content-Type") || SameName(name, "Content-Encoding"))) continue;
      res.insert(name, value);
    }
    res.set(http::field::age, std::to_string(CurrentAge(info, UnixNow())));
    res.set("X-Cache", label);
    res.insert(http::field::via, via);
    if (has_body) res.set(http::field::content_length, std::to_string(info.body_size));
    res.keep_alive(keep);

    http::response_serializer<http::empty_body> sr{res};
    beast::error_code ec;
    c.client.expires_after(opt.client_timeout);
    co_await http::async_write_header(c.client, sr, redirect_error(use_awaitable, ec));
    if (ec) co_return false;
    if (!has_body || head) co_return keep;

    std::uint64_t sent = 0;
    while (sent < info.body_size) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, info.body_size - sent));
      const std::size_t n = reader.Read(c.chunk.data(), want);
      if (n == 0) break;
      c.client.expires_after(opt.client_timeout);
      co_await asio::async_write(c.client, asio::buffer(c.chunk.data(), n),
                                 redirect_error(use_awaitable, ec));
      if (ec) co_return false;
      sent += n;
    }
    // A body shorter than its entry says: the client sees the connection end early.
    if (sent < info.body_size) co_return false;
    co_return keep;
  }

  // --- origin connections ----------------------------------------------------------

  // Connects c.origin to host:port unless it is connected there already.
  // Returns an error text, empty on success.
  awaitable<std::string> ConnectOrigin(Conn& c, const std::string& host, std::uint16_t port, bool& reused) {
    const std::string key = host + ":" + std::to_string(port);
    reused = false;
    if (c.origin && c.origin_key == key && c.origin->socket().is_open()) {
      reused = true;
      co_return std::string();
    }
    c.CloseOrigin();
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    beast::error_code ec;
    auto results =
        co_await resolver.async_resolve(host, std::to_string(port), redirect_error(use_awaitable, ec));
    if (ec) co_return "cannot find " + host + ": " + ec.message();
    for (const auto& entry : results) {
      const auto& ep = entry.endpoint();
      if (ep.port() == bound_port && (IsLoopbackAddress(ep.address()) || ep.address().is_unspecified()))
        co_return std::string("loop");
    }
    c.origin.emplace(executor);
    c.origin->expires_after(opt.origin_timeout);
    co_await c.origin->async_connect(results, redirect_error(use_awaitable, ec));
    if (ec) {
      c.CloseOrigin();
      co_return "cannot connect to " + key + ": " + ec.message();
    }
    c.origin_key = key;
    co_return std::string();
  }

  // Sends the request head (and the client's body) to c.origin.
  awaitable<beast::error_code> SendRequest(Conn& c, http::request_parser<http::buffer_body>& parser,
                                           http::request<http::empty_body>& out, bool& client_failed) {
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
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        client_failed = true;
        co_return ec;
      }
      const std::size_t n = c.chunk.size() - parser.get().body().size;
      if (n == 0) continue;
      c.origin->expires_after(opt.origin_timeout);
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

  // Forwards the request to the origin (or upstream) and relays the answer.
  // `validating`: the stored entry being checked (a 304 then serves it).
  // `may_store`: a storable answer goes into the store. Returns keep-alive.
  awaitable<bool> Forward(Conn& c, http::request_parser<http::buffer_body>& parser, const Target& target,
                          const HeaderList& headers, bool may_store, CacheEntryReader* validating,
                          FlightGuard* flight) {
    auto& req = parser.get();
    const unsigned version = req.version();
    const bool head = req.method() == http::verb::head;
    const bool had_body = !parser.is_done();
    const bool via_upstream = upstream && !BypassesUpstream(target.authority.host, upstream->no_proxy);

    http::request<http::empty_body> out;
    out.method_string(req.method_string());
    out.target(via_upstream ? target.key : target.path);
    out.version(11);
    std::string via_value;
    for (const auto& [name, value] : WithoutHopByHop(headers)) {
      // The target's authority names the server; a different Host must not
      // reach it under this URL's key (RFC 9112 3.2.2).
      if (SameName(name, "Expect") || SameName(name, "Host")) continue;
      if (SameName(name, "Via")) {
        via_value += (via_value.empty() ? "" : ", ") + value;
        continue;
      }
      if (validating && IsConditionalField(name)) continue;
      out.insert(name, value);
    }
    if (validating) {
      for (const auto& [name, value] : ConditionalRequestHeaders(validating->info())) out.insert(name, value);
    }
    out.set(http::field::host, HostHeader(target.authority));
    out.set(http::field::via, via_value.empty() ? via : via_value + ", " + via);
    if (had_body) {
      if (parser.chunked()) {
        out.set(http::field::transfer_encoding, "chunked");
      } else if (auto length = parser.content_length()) {
        out.set(http::field::content_length, std::to_string(*length));
      }
    }

    const std::string host = via_upstream ? upstream->host : target.authority.host;
    const std::uint16_t port = via_upstream ? upstream->port : target.authority.port;
    std::unique_ptr<http::response_parser<http::buffer_body>> rp;
    std::int64_t request_time = 0;
    beast::error_code ec;
    for (int attempt = 0;; ++attempt) {
      bool reused = false;
      std::string failure = co_await ConnectOrigin(c, host, port, reused);
      if (failure == "loop") {
        ++counters.refused;
        co_await SendSimple(c, 508, "Loop Detected", "the proxy does not forward to itself", false, version);
        co_return false;
      }
      if (!failure.empty()) {
        if (validating && !had_body && MayServeStaleOnError(validating->info(), headers)) {
          ++counters.stale;
          co_return co_await ServeStored(c, parser, *validating, validating->info(), "STALE");
        }
        co_await SendSimple(c, 502, "Bad Gateway", failure, !had_body && req.keep_alive(), version);
        co_return !had_body && req.keep_alive();
      }
      request_time = UnixNow();
      bool client_failed = false;
      ec = co_await SendRequest(c, parser, out, client_failed);
      if (client_failed) co_return false;
      if (!ec) {
        // Skip interim answers (100 Continue, 103 Early Hints).
        for (;;) {
          rp = std::make_unique<http::response_parser<http::buffer_body>>();
          rp->header_limit(kOriginHeaderLimit);
          rp->body_limit(kNoBodyLimit);
          if (head) rp->skip(true);
          c.origin->expires_after(opt.origin_timeout);
          co_await http::async_read_header(*c.origin, c.origin_buffer, *rp,
                                           redirect_error(use_awaitable, ec));
          if (ec || rp->get().result_int() >= 200 || rp->get().result_int() == 101) break;
        }
      }
      // A kept connection the origin closed meanwhile: once more on a new one.
      if (ec && reused && attempt == 0 && !had_body && IsConnectionError(ec) && ec != beast::error::timeout) {
        c.CloseOrigin();
        continue;
      }
      break;
    }
    if (ec) {
      c.CloseOrigin();
      // An origin that is down or stalls does not cost the user a page we hold.
      if (validating && !had_body && MayServeStaleOnError(validating->info(), headers)) {
        ++counters.stale;
        co_return co_await ServeStored(c, parser, *validating, validating->info(), "STALE");
      }
      const bool timeout = ec == beast::error::timeout;
      co_await SendSimple(
          c, timeout ? 504 : 502, timeout ? "Gateway Timeout" : "Bad Gateway",
          std::string(timeout ? "the server did not answer in time" : "bad answer from the server") + " (" +
              ec.message() + ")",
          false, version);
      co_return false;
    }
    auto& res = rp->get();
    const int status = res.result_int();
    if (status == 101) {
      c.CloseOrigin();
      co_await SendSimple(c, 502, "Bad Gateway", "protocol switch refused", false, version);
      co_return false;
    }
    const std::int64_t response_time = UnixNow();
    const HeaderList response_headers = ToHeaderList(res.base());
    if (validating && status >= 500 && !had_body && MayServeStaleOnError(validating->info(), headers)) {
      c.CloseOrigin();
      ++counters.stale;
      co_return co_await ServeStored(c, parser, *validating, validating->info(), "STALE");
    }
    if (validating && status != 304) ++counters.misses;

    if (validating && status == 304) {
      if (!res.keep_alive() || !rp->is_done()) c.CloseOrigin();
      CacheEntryInfo info = validating->info();
      info.headers = MergeNotModified(info.headers, response_headers);
      info.validated_time = response_time;
      store.UpdateHeaders(target.key, info.headers, response_time);
      ++counters.revalidated;
      co_return co_await ServeStored(c, parser, *validating, info, "REVALIDATED");
    }

    const bool has_body = !(head || status == 204 || status == 304 || (status >= 100 && status < 200));
    const bool eof_delimited = has_body && !rp->content_length() && !rp->chunked();
    const bool storable = may_store && req.method() == http::verb::get &&
                          SharedCacheMayStore("GET", headers, status, response_headers);
    if (flight && (!storable || !rp->content_length() || *rp->content_length() > opt.collapse_max_bytes))
      flight->Release();

    std::unique_ptr<CacheEntryWriter> writer;
    if (storable) {
      CacheEntryInfo info;
      info.url = target.key;
      info.status = status;
      info.reason = std::string(res.reason());
      for (auto& field : WithoutHopByHop(response_headers)) {
        if (!SameName(field.first, "X-Cache")) info.headers.push_back(std::move(field));
      }
      info.vary_request = VaryRequestValues(headers, response_headers);
      info.request_time = request_time;
      info.response_time = response_time;
      info.validated_time = response_time;
      writer = store.Begin(std::move(info));
    }

    http::response<http::empty_body> cr;
    cr.version(version == 10 ? 10 : 11);
    cr.result(static_cast<unsigned>(status));
    cr.reason(res.reason());
    cr.set("X-Cache", "MISS");
    std::string response_via;
    for (const auto& [name, value] : WithoutHopByHop(response_headers)) {
      if (SameName(name, "Via")) {
        response_via += (response_via.empty() ? "" : ", ") + value;
        continue;
      }
      cr.insert(name, value);
    }
    cr.set(http::field::via, response_via.empty() ? via : response_via + ", " + via);
    bool client_chunked = false;
    bool keep = req.keep_alive();
    if (eof_delimited) {
      if (version >= 11) {
        client_chunked = true;
        cr.set(http::field::transfer_encoding, "chunked");
      } else {
        keep = false;
      }
    } else if (has_body && rp->chunked()) {
      if (version >= 11) {
        client_chunked = true;
        cr.set(http::field::transfer_encoding, "chunked");
      } else {
        keep = false;
      }
    }
    cr.keep_alive(keep);

    http::response_serializer<http::empty_body> sr{cr};
    c.client.expires_after(opt.client_timeout);
    co_await http::async_write_header(c.client, sr, redirect_error(use_awaitable, ec));
    if (ec) co_return false;

    bool complete = true;
    if (has_body) {
      while (!rp->is_done()) {
        res.body().data = c.chunk.data();
        res.body().size = c.chunk.size();
        c.origin->expires_after(opt.origin_timeout);
        co_await http::async_read(*c.origin, c.origin_buffer, *rp, redirect_error(use_awaitable, ec));
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
          complete = false;
          break;
        }
        const std::size_t n = c.chunk.size() - res.body().size;
        if (n == 0) continue;
        if (writer && !writer->Append(c.chunk.data(), n)) writer.reset();
        // Committed before the client has the last byte, so that whoever it
        // tells next finds the entry.
        if (writer && rp->is_done()) {
          if (writer->Commit()) ++counters.stored;
          writer.reset();
          if (flight) flight->Release();
        }
        c.client.expires_after(opt.client_timeout);
        if (client_chunked) {
          co_await asio::async_write(c.client, http::make_chunk(asio::buffer(c.chunk.data(), n)),
                                     redirect_error(use_awaitable, ec));
        } else {
          co_await asio::async_write(c.client, asio::buffer(c.chunk.data(), n),
                                     redirect_error(use_awaitable, ec));
        }
        if (ec) co_return false;  // the client left: the half-read entry is discarded
      }
    }
    if (!complete) {
      // The origin broke off: nothing is committed and the client sees the cut.
      c.CloseOrigin();
      co_return false;
    }
    if (client_chunked) {
      c.client.expires_after(opt.client_timeout);
      co_await asio::async_write(c.client, http::make_chunk_last(), redirect_error(use_awaitable, ec));
      if (ec) co_return false;
    }
    if (writer && writer->Commit()) ++counters.stored;
    if (flight) flight->Release();
    if (eof_delimited || !res.keep_alive()) c.CloseOrigin();
    co_return keep;
  }

  // --- CONNECT -----------------------------------------------------------------------

  awaitable<void> Tunnel(Conn& c, std::string target, unsigned version) {
    auto authority = ParseAuthority(target, std::nullopt);
    if (!authority) {
      ++counters.refused;
      co_await SendSimple(c, 400, "Bad Request", "CONNECT needs host:port", false, version);
      co_return;
    }
    if (IsLoopbackName(authority->host) && authority->port == bound_port) {
      ++counters.refused;
      co_await SendSimple(c, 508, "Loop Detected", "the proxy does not tunnel to itself", false, version);
      co_return;
    }
    // A tunnel gets a connection of its own, never a kept one.
    c.CloseOrigin();
    const bool via_upstream = upstream && !BypassesUpstream(authority->host, upstream->no_proxy);
    bool reused = false;
    std::string failure = co_await ConnectOrigin(c, via_upstream ? upstream->host : authority->host,
                                                 via_upstream ? upstream->port : authority->port, reused);
    if (failure == "loop") {
      ++counters.refused;
      co_await SendSimple(c, 508, "Loop Detected", "the proxy does not tunnel to itself", false, version);
      co_return;
    }
    if (!failure.empty()) {
      co_await SendSimple(c, 502, "Bad Gateway", failure, false, version);
      co_return;
    }
    beast::error_code ec;
    if (via_upstream) {
      // The upstream proxy opens the tunnel; we pass its bytes on.
      const std::string host =
          authority->host.find(':') != std::string::npos ? "[" + authority->host + "]" : authority->host;
      const std::string where = host + ":" + std::to_string(authority->port);
      http::request<http::empty_body> up{http::verb::connect, where, 11};
      up.set(http::field::host, where);
      up.set(http::field::via, via);
      c.origin->expires_after(opt.origin_timeout);
      co_await http::async_write(*c.origin, up, redirect_error(use_awaitable, ec));
      http::response_parser<http::empty_body> answer;
      answer.skip(true);  // a CONNECT answer has no body
      if (!ec) {
        c.origin->expires_after(opt.origin_timeout);
        co_await http::async_read_header(*c.origin, c.origin_buffer, answer,
                                         redirect_error(use_awaitable, ec));
      }
      if (ec || answer.get().result_int() / 100 != 2) {
        const std::string why =
            ec ? ec.message() : "it answered " + std::to_string(answer.get().result_int());
        c.CloseOrigin();
        co_await SendSimple(c, 502, "Bad Gateway", "the upstream proxy did not open the tunnel: " + why,
                            false, version);
        co_return;
      }
    }
    ++counters.tunnels;
    static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
    c.client.expires_after(opt.client_timeout);
    co_await asio::async_write(c.client, asio::buffer(kEstablished), redirect_error(use_awaitable, ec));
    if (ec) co_return;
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

  // Copies bytes one way until the end; an end is passed on as a half close.
  awaitable<void> Pump(Conn& c, beast::tcp_stream& from, beast::tcp_stream& to) {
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

  void CloseTunnel(Conn& c) {
    beast::error_code ec;
    c.client.socket().shutdown(tcp::socket::shutdown_both, ec);
    c.client.socket().close(ec);
    if (c.origin) {
      c.origin->socket().shutdown(tcp::socket::shutdown_both, ec);
      c.origin->socket().close(ec);
    }
  }

  // --- listener ----------------------------------------------------------------------

  awaitable<void> Accept() {
    for (;;) {
      tcp::socket socket(asio::make_strand(*io));
      beast::error_code ec;
      co_await acceptor->async_accept(socket, redirect_error(use_awaitable, ec));
      if (stopping || !acceptor->is_open()) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Out of descriptors and the like: wait a moment rather than spin.
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
        co_await pause.async_wait(redirect_error(use_awaitable, ec));
        continue;
      }
      beast::error_code rec;
      const auto remote = socket.remote_endpoint(rec);
      if (rec || !IsLoopbackAddress(remote.address()) || connection_count >= opt.max_connections) {
        ++counters.refused;
        socket.close(rec);
        continue;
      }
      socket.set_option(tcp::no_delay(true), rec);
      auto conn = std::make_shared<Conn>(std::move(socket), connection_count);
      {
        std::lock_guard lock(conns_mutex);
        for (auto it = conns.begin(); it != conns.end();) it = it->second.expired() ? conns.erase(it) : ++it;
        conns.emplace(next_conn++, conn);
      }
      auto executor = conn->client.get_executor();
      asio::co_spawn(executor, Session(std::move(conn)), asio::detached);
    }
  }
};

CachingProxy::CachingProxy(CacheStore& store, CachingProxyOptions options)
    : impl_(std::make_unique<Impl>(store, std::move(options))) {}

CachingProxy::~CachingProxy() { Stop(); }

ProxyStartResult CachingProxy::Start() {
  Impl& d = *impl_;
  if (d.running) return {false, "the proxy is already running on " + ListenAddress()};
  const std::string where = d.opt.listen_host + ":" + std::to_string(d.opt.listen_port);
  std::string host = d.opt.listen_host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (Lower(host) == "localhost") host = "127.0.0.1";
  beast::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec)
    return {false, "cannot listen on " + where + ": \"" + d.opt.listen_host + "\" is not an IP address"};
  if (!IsLoopbackAddress(address))
    return {false, "refusing to listen on " + where +
                       ": the proxy listens on loopback only (127.0.0.1, ::1 or localhost), so that no other "
                       "machine can use it"};
  if (d.upstream && IsLoopbackName(d.upstream->host) && d.upstream->port == d.opt.listen_port &&
      d.opt.listen_port != 0)
    return {false, "the upstream proxy " + d.upstream->host + ":" + std::to_string(d.upstream->port) +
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
  if (d.upstream && IsLoopbackName(d.upstream->host) && d.upstream->port == d.bound_port) {
    return fail("the upstream proxy is this proxy's own address");
  }
  d.stopping = false;
  asio::co_spawn(*d.io, d.Accept(), asio::detached);
  for (int i = 0; i < d.opt.threads; ++i) d.threads.emplace_back([io = d.io.get()] { io->run(); });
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
    std::lock_guard lock(d.conns_mutex);
    for (auto& [id, weak] : d.conns)
      if (auto conn = weak.lock()) open.push_back(std::move(conn));
    d.conns.clear();
  }
  for (auto& conn : open) asio::post(conn->client.get_executor(), [conn] { conn->CloseAll(); });
  open.clear();
  {
    std::lock_guard lock(d.flights_mutex);
    for (auto& [key, flight] : d.flights) {
      for (auto& weak : flight->waiters)
        if (auto timer = weak.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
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
  return {c.hits, c.revalidated, c.stale, c.misses, c.forwarded, c.tunnels, c.stored, c.refused};
}

}  // namespace velonix

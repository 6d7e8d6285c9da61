// Every transfer runs its own io_context on the calling thread. A blocking
// step starts one asynchronous operation and runs the context in slices of
// stop_poll, asking the connection's stop check and the deadline between
// slices; giving up closes the socket and drains the aborted handlers before
// returning, so no handler outlives the step's locals.
//
// A connection (plain or TLS, direct, through the proxy, or tunnelled through
// it by CONNECT) carries its own io_context, so that once a response was read
// to its end on a connection the server keeps open, it goes to the pool and
// the next transfer to the same origin and route reuses it.
#include "platform/http/beast_internet.h"

#include <netdb.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include "platform/http/address_policy.h"
#include "platform/http/connection_pool.h"
#include "platform/net_address.h"
#include "platform/store/http_cache_rules.h"
#include "platform/tls/tls_client.h"

namespace velonix {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kErrorTimeout = 12002;
constexpr std::uint32_t kErrorInvalidUrl = 12005;
constexpr std::uint32_t kErrorNameNotResolved = 12007;
constexpr std::uint32_t kErrorInvalidOperation = 12016;
constexpr std::uint32_t kErrorCancelled = 12017;
constexpr std::uint32_t kErrorIncorrectHandleType = 12018;
constexpr std::uint32_t kErrorIncorrectHandleState = 12019;
constexpr std::uint32_t kErrorCannotConnect = 12029;
constexpr std::uint32_t kErrorConnectionAborted = 12030;
constexpr std::uint32_t kErrorConnectionReset = 12031;

thread_local std::uint32_t t_last_error = 0;
thread_local std::string t_last_detail;

void SetError(std::uint32_t code, std::string detail = {}) {
  t_last_error = code;
  t_last_detail = std::move(detail);
}

std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && AsciiLower(s.substr(0, prefix.size())) == prefix;
}

// A host name or address as it may appear in a URL; anything else (spaces,
// line breaks, "@", "/") is refused so no page can steer the request.
bool ValidHost(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 3) return false;
    return std::all_of(host.begin() + 1, host.end() - 1,
                       [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
  }
  return std::all_of(host.begin(), host.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; });
}

struct UrlHost {
  std::string host;  // lowercased, IPv6 in brackets
  std::uint16_t port = 80;
};

// "host", "host:port", "[v6]:port"; default_port when none is given.
std::optional<UrlHost> ParseUrlHost(const std::string& text, std::uint16_t default_port) {
  auto parsed = velonix::ParseHostPort(text, default_port == 0 ? INTERNET_DEFAULT_HTTP_PORT : default_port);
  if (!parsed) return std::nullopt;
  UrlHost out{BracketedHost(parsed->host), parsed->port};
  if (!ValidHost(out.host)) return std::nullopt;
  return out;
}

std::string Authority(const UrlHost& hp, bool secure = false) {
  return hp.port == (secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT)
             ? hp.host
             : hp.host + ":" + std::to_string(hp.port);
}

// The request target: "/" + object, without a fragment, with the bytes that
// may not appear in a request line percent-encoded (a raw space or line break
// from a hostile page would otherwise split or inject header lines).
std::string MakeTarget(const std::string& object) {
  std::string path = object;
  if (auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  path.insert(path.begin(), '/');  // object is the file part after the host's "/": "/b" is "//b"
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

struct HttpUrl {
  UrlHost where;
  std::string target;
  bool secure = false;  // https
  [[nodiscard]] const char* Scheme() const { return secure ? "https://" : "http://"; }
  // The store keeps the scheme: an https entry never answers for http.
  [[nodiscard]] std::string Key() const { return StoreKey(where.host, where.port, target, secure); }
};

// An http or https URL.
std::optional<HttpUrl> ParseHttpUrl(const std::string& url) {
  const InternetScheme scheme = InternetSchemeOf(url);
  if (scheme.prefix == 0) return std::nullopt;
  std::string rest = url.substr(scheme.prefix);
  std::size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  if (authority.find('@') != std::string::npos) return std::nullopt;
  auto where = ParseUrlHost(authority, scheme.port);
  if (!where) return std::nullopt;
  std::string object = end == std::string::npos ? "" : rest.substr(end);
  if (!object.empty() && object.front() == '/') object.erase(0, 1);
  return HttpUrl{*where, MakeTarget(object), scheme.flags != 0};
}

// The next URL of a redirect, relative to the current one; nullopt when it
// cannot be followed (another scheme, a malformed location).
std::optional<HttpUrl> ResolveLocation(const HttpUrl& base, const std::string& location) {
  std::string loc = Trim(location);
  if (loc.empty()) return std::nullopt;
  if (StartsWithNoCase(loc, base.Scheme())) return ParseHttpUrl(loc);
  if (loc.rfind("//", 0) == 0) return ParseHttpUrl((base.secure ? "https:" : "http:") + loc);
  // Another scheme ("https:" from http and the reverse, "ftp:") is the
  // caller's to follow: it opens the transfer the scheme needs.
  std::size_t colon = loc.find(':');
  std::size_t slash = loc.find_first_of("/?#");
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) return std::nullopt;
  HttpUrl next = base;
  if (loc.front() == '/') {
    next.target = MakeTarget(loc.substr(1));
  } else if (loc.front() == '?') {
    next.target = MakeTarget(base.target.substr(1, base.target.find('?') - 1) + loc);
  } else {
    std::string path = base.target.substr(0, base.target.find('?'));
    path = path.substr(0, path.rfind('/') + 1);
    next.target = MakeTarget(path.substr(1) + loc);
  }
  return next;
}

std::string Base64(const std::string& in) {
  static constexpr char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                      (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kTable[(v >> s) & 63];
  }
  if (i < in.size()) {
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += i + 1 < in.size() ? kTable[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

struct ProxyConfig {
  UrlHost where;
  std::string authorization;  // Proxy-Authorization value, "" for none
  std::string no_proxy;
};

std::optional<ProxyConfig> ParseProxy(std::string text) {
  text = Trim(text);
  if (text.empty()) return std::nullopt;
  if (auto scheme = text.find("://"); scheme != std::string::npos) {
    // Only plain HTTP proxies are spoken to.
    if (AsciiLower(text.substr(0, scheme)) != "http") return std::nullopt;
    text = text.substr(scheme + 3);
  }
  text = text.substr(0, text.find('/'));
  ProxyConfig config;
  if (auto at = text.rfind('@'); at != std::string::npos) {
    config.authorization = "Basic " + Base64(text.substr(0, at));
    text = text.substr(at + 1);
  }
  auto where = ParseUrlHost(text, 80);
  if (!where) return std::nullopt;
  config.where = *where;
  return config;
}

bool Bypasses(const UrlHost& target, const std::string& no_proxy) {
  return NoProxyMatches(target.host, target.port, no_proxy);
}

std::int64_t UnixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::uint32_t ErrorFor(const boost::system::error_code& ec) {
  if (ec == asio::error::connection_reset) return kErrorConnectionReset;
  // A TLS connection cut without close_notify: what came may be cut short.
  if (ec == asio::ssl::error::stream_truncated) return kErrorConnectionAborted;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof) {
    return kErrorConnectionAborted;
  }
  if (std::strcmp(ec.category().name(), "beast.http") == 0) return kErrorInvalidServerResponse;
  return kErrorConnectionAborted;
}

// A name lookup on a thread of its own, so that a stop need not wait for it.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::vector<tcp::endpoint> endpoints;
};

struct Session {
  std::string agent;
};

struct Connection {
  std::shared_ptr<Session> session;
  std::string server;  // as given, checked
  std::uint16_t port = 0;
  std::mutex stop_mutex;
  std::function<bool()> stop;
  // Set for a worker's prefetch: the scope of the page that asked for it.
  std::optional<AddressScope> prefetch_for;

  bool Stopped() {
    std::lock_guard lock(stop_mutex);
    return stop && stop();
  }
};

// Holds the right to make the first TLS connection to an origin until the
// answer's header arrived (its session is then kept) or the attempt failed.
struct FirstConnection {
  ConnectionPool* pool = nullptr;
  std::string origin;
  void Done(bool ok) {
    if (pool) pool->FirstDone(origin, ok);
    pool = nullptr;
  }
  ~FirstConnection() { Done(false); }
};

struct Request {
  std::shared_ptr<Connection> connection;
  std::string accept;
  HttpUrl url;  // of the current hop

  std::unique_ptr<HttpLink> link;  // the connection of the current hop
  FirstConnection first;
  bool retryable = false;             // the last step failed as a kept connection the server closed may
  bool keep_alive = false;            // the response leaves the connection fit for another request
  std::chrono::milliseconds keep{0};  // the server's Keep-Alive timeout, 0 when none
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parser;
  HeaderList request_headers;
  std::int64_t request_time = 0;

  bool sent = false;
  bool failed = false;
  bool finished = false;
  bool eof_body = false;
  int status = 0;
  std::string reason;
  HeaderList headers;
  std::unique_ptr<CacheEntryWriter> writer;
  AddressScope connected_scope = AddressScope::Public;  // of the current hop's server
};

using Object = std::variant<std::shared_ptr<Session>, std::shared_ptr<Connection>, std::shared_ptr<Request>>;

// The secure-channel code for a certificate verdict (X509_V_OK: the handshake
// failed for another reason).
std::uint32_t SecureErrorFor(long verdict) {
  switch (verdict) {
    case X509_V_OK:
      return kErrorSecurityChannel;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return kErrorSecCertDateInvalid;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return kErrorSecCertCnInvalid;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_CERT_UNTRUSTED:
      return kErrorInvalidCa;
    case X509_V_ERR_CERT_REVOKED:
      return kErrorSecCertRevoked;
    default:
      return kErrorSecInvalidCert;
  }
}

// "timeout=N" of a Keep-Alive header, 0 when none.
std::chrono::milliseconds KeepAliveTimeout(const std::string& value) {
  std::string lower = AsciiLower(value);
  auto at = lower.find("timeout=");
  if (at == std::string::npos) return std::chrono::milliseconds(0);
  long seconds = std::strtol(lower.c_str() + at + 8, nullptr, 10);
  if (seconds <= 0) return std::chrono::milliseconds(0);
  // Given back a little early, so that it is not reused as the server drops it.
  return std::chrono::milliseconds(std::min<long>(seconds, 3600) * 1000 - 500);
}

}  // namespace

struct BeastInternet::Impl {
  CacheStore* store = nullptr;
  BeastInternetOptions options;
  AddressPolicy address_policy;
  std::optional<ProxyConfig> proxy;        // for http
  std::optional<ProxyConfig> https_proxy;  // for https, by CONNECT
  // After an upstream that did not answer a purge, purges wait until then
  // (steady clock ticks), so that cleaning a long register at exit cannot
  // stall on a dead proxy.
  std::atomic<Clock::rep> purges_resume_at{0};

  // Purges go out one at a time on a thread of their own: a removal is made
  // while the engine lock is held (cleaning the register removes up to 902
  // entries at once), and no one may wait on the network under it. The queue
  // is capped; what does not fit is not purged. At the end the one in flight
  // is stopped and the rest dropped.
  std::mutex purge_mutex;
  std::condition_variable purge_wake;  // work queued, or stopping
  std::condition_variable purge_idle;  // nothing queued or in flight
  std::deque<HttpUrl> purge_queue;
  bool purge_busy = false;
  bool purge_overflowing = false;  // a drop was logged since the queue last emptied
  std::atomic<bool> purge_stop{false};
  std::thread purge_thread;
  // Made at the first https transfer; before the pool, whose links use it.
  std::mutex tls_mutex;
  std::unique_ptr<tls::ClientContext> tls_context;
  std::unique_ptr<ConnectionPool> pool;

  std::mutex mutex;
  std::unordered_map<InternetHandleValue, Object> handles;
  InternetHandleValue next_handle = 1;

  InternetHandleValue Add(Object object) {
    std::lock_guard lock(mutex);
    InternetHandleValue handle = next_handle++;
    if (next_handle > std::numeric_limits<std::int32_t>::max())
      next_handle = 1;  // stays a positive 32-bit value
    handles.emplace(handle, std::move(object));
    return handle;
  }

  template <class T>
  std::shared_ptr<T> Get(InternetHandleValue handle) {
    std::lock_guard lock(mutex);
    auto it = handles.find(handle);
    if (it == handles.end()) {
      SetError(kErrorInvalidHandle);
      return nullptr;
    }
    auto* object = std::get_if<std::shared_ptr<T>>(&it->second);
    if (!object) {
      SetError(kErrorIncorrectHandleType);
      return nullptr;
    }
    return *object;
  }

  [[nodiscard]] const ProxyConfig* ProxyFor(const HttpUrl& url) const {
    const std::optional<ProxyConfig>& via = url.secure ? https_proxy : proxy;
    if (!via || Bypasses(url.where, via->no_proxy)) return nullptr;
    return &*via;
  }

  tls::ClientContext* TlsContext() {
    std::lock_guard lock(tls_mutex);
    if (!tls_context) {
      try {
        tls_context = std::make_unique<tls::ClientContext>();
      } catch (const std::exception& e) {
        SetError(kErrorSecurityChannel, e.what());
        return nullptr;
      }
    }
    return tls_context.get();
  }

  // Scheme, origin and route: what a kept connection may be reused for.
  static std::string OriginKey(const HttpUrl& url, const ProxyConfig* via) {
    std::string key = url.Scheme() + url.where.host + ":" + std::to_string(url.where.port);
    if (via) key += " via " + via->where.host + ":" + std::to_string(via->where.port);
    return key;
  }

  // Closes the socket and runs the aborted handlers to completion.
  static void Abort(Request& r) {
    if (!r.link) return;
    boost::system::error_code ignored;
    r.link->Socket().cancel(ignored);
    r.link->Socket().close(ignored);
    r.link->io.restart();
    r.link->io.run();
    r.link->io.restart();
  }

  // Closes the connection of the current hop for good.
  static void DropLink(Request& r) {
    Abort(r);
    r.link.reset();
  }

  // The hop's body was read to its end: the connection goes to the pool when
  // the response allows reuse, else it is closed.
  void Recycle(Request& r) {
    if (!r.link) return;
    if (r.keep_alive && r.buffer.size() == 0 && r.link->Quiet() && !r.connection->Stopped()) {
      ++r.link->requests;
      pool->Give(std::move(r.link), r.keep);
    } else {
      DropLink(r);
    }
  }

  // Runs the request's io_context until done, a stop, or the deadline.
  bool Wait(Request& r, const bool& done, Clock::time_point deadline, std::uint32_t timeout_code) {
    asio::io_context& io = r.link->io;
    while (!done) {
      if (io.stopped()) io.restart();
      auto slice = std::min<Clock::duration>(
          options.stop_poll,
          std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(1)));
      io.run_for(slice);
      if (done) break;
      if (r.connection->Stopped()) {
        Abort(r);
        SetError(kErrorCancelled);
        return false;
      }
      if (Clock::now() >= deadline) {
        Abort(r);
        SetError(timeout_code);
        return false;
      }
    }
    io.restart();
    return true;
  }

  bool Resolve(Request& r, const UrlHost& where, Clock::time_point deadline,
               std::vector<tcp::endpoint>& out) {
    std::string host = where.host;
    if (host.front() == '[') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (!ec) {
      out.emplace_back(address, where.port);
      return true;
    }
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, port = where.port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      std::vector<tcp::endpoint> endpoints;
      if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) == 0) {
        for (addrinfo* ai = found; ai; ai = ai->ai_next) {
          if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
          tcp::endpoint endpoint;
          std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
          endpoint.resize(ai->ai_addrlen);
          endpoints.push_back(endpoint);
        }
        ::freeaddrinfo(found);
      }
      std::lock_guard lock(lookup->mutex);
      lookup->endpoints = std::move(endpoints);
      lookup->done = true;
      lookup->done_cv.notify_all();
    }).detach();
    std::unique_lock lock(lookup->mutex);
    while (!lookup->done) {
      lookup->done_cv.wait_for(lock, options.stop_poll);
      if (lookup->done) break;
      lock.unlock();
      bool stopped = r.connection->Stopped();
      lock.lock();
      if (stopped) {
        SetError(kErrorCancelled);
        return false;
      }
      if (Clock::now() >= deadline) {
        SetError(kErrorTimeout);
        return false;
      }
    }
    if (lookup->endpoints.empty()) {
      SetError(kErrorNameNotResolved);
      return false;
    }
    out = lookup->endpoints;
    return true;
  }

  // A public page's prefetch connects to public addresses only: the others
  // are dropped before connecting, and none left refuses the hop.
  bool FilterForPage(Request& r, AddressScope page, std::vector<tcp::endpoint>& endpoints) {
    std::erase_if(endpoints, [page](const tcp::endpoint& e) {
      return !PageMayReach(page, ScopeOf(e.address().to_string()));
    });
    if (!endpoints.empty()) return true;
    address_policy.Refuse(r.url.Key());
    SetError(kErrorPrivateAddressRefused);
    return false;
  }

  // The address actually connected to decides, whatever the name said.
  bool CheckConnected(Request& r, std::optional<AddressScope> page) {
    boost::system::error_code ec;
    const auto remote = r.link->Socket().remote_endpoint(ec);
    const std::string address = ec ? std::string("0.0.0.0") : remote.address().to_string();
    r.connected_scope = ScopeOf(address);
    if (!page || address_policy.Allows(*page, address, r.url.Key())) return true;
    DropLink(r);
    SetError(kErrorPrivateAddressRefused);
    return false;
  }

  // Through an upstream proxy the final address is the proxy's to choose: the
  // target's name is resolved here instead, and every answer must be allowed.
  // A name that does not resolve here is left to the proxy.
  bool CheckThroughProxy(Request& r) {
    const std::optional<AddressScope> page = r.connection->prefetch_for;
    if (!page) return true;
    std::vector<std::string> addresses;
    if (!ResolveHere(r, r.url.where, addresses)) return false;
    r.connected_scope = ScopeOfAnswers(addresses);
    if (address_policy.AllowsAll(*page, addresses, r.url.Key())) return true;
    SetError(kErrorPrivateAddressRefused);
    return false;
  }

  // The addresses of where as this machine resolves them; empty when it does
  // not. False only on a stop.
  bool ResolveHere(Request& r, const UrlHost& where, std::vector<std::string>& addresses) {
    std::vector<tcp::endpoint> endpoints;
    if (!Resolve(r, where, Clock::now() + options.connect_timeout, endpoints)) {
      if (r.connection->Stopped()) return false;
      SetError(0);
    }
    for (const auto& e : endpoints) addresses.push_back(e.address().to_string());
    return true;
  }

  // target: where is the hop's own server, not a proxy.
  bool Connect(Request& r, const UrlHost& where, bool target = false) {
    const auto deadline = Clock::now() + options.connect_timeout;
    std::vector<tcp::endpoint> endpoints;
    if (!Resolve(r, where, deadline, endpoints)) return false;
    const std::optional<AddressScope> page = target ? r.connection->prefetch_for : std::nullopt;
    if (page && !FilterForPage(r, *page, endpoints)) return false;
    bool done = false;
    boost::system::error_code result;
    asio::async_connect(r.link->Socket(), endpoints,
                        [&](const boost::system::error_code& ec, const tcp::endpoint&) {
                          result = ec;
                          done = true;
                        });
    if (!Wait(r, done, deadline, kErrorTimeout)) return false;
    if (result) {
      SetError(kErrorCannotConnect, "cannot connect to " + Authority(where) + ": " + result.message());
      return false;
    }
    // A request goes out whole at once; on a kept connection nothing may
    // wait for the acknowledgement of the one before.
    boost::system::error_code ignored;
    r.link->Socket().set_option(tcp::no_delay(true), ignored);
    return !target || CheckConnected(r, page);
  }

  // Asks the proxy for a tunnel to the hop's origin (CONNECT host:port).
  bool Tunnel(Request& r, const ProxyConfig& via) {
    const std::string authority = r.url.where.host + ":" + std::to_string(r.url.where.port);
    http::request<http::empty_body> request{http::verb::connect, authority, 11};
    request.set(http::field::host, authority);
    request.set(http::field::user_agent, r.connection->session->agent);
    if (!via.authorization.empty()) request.set(http::field::proxy_authorization, via.authorization);
    auto& tcp_stream = beast::get_lowest_layer(*r.link->tls);
    if (!WriteOn(r, tcp_stream, request)) return false;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // an answer to CONNECT has no body
    parser.header_limit(options.header_limit);
    bool done = false;
    boost::system::error_code result;
    http::async_read_header(tcp_stream, r.buffer, parser,
                            [&](const boost::system::error_code& ec, std::size_t) {
                              result = ec;
                              done = true;
                            });
    if (!Wait(r, done, Clock::now() + options.read_timeout, kErrorTimeout)) return false;
    if (result) {
      SetError(ErrorFor(result), "the proxy's answer to CONNECT: " + result.message());
      return false;
    }
    const int status = static_cast<int>(parser.get().result_int());
    if (status < 200 || status > 299 || r.buffer.size() > 0) {
      SetError(kErrorCannotConnect, "the proxy refused a tunnel to " + authority + ": " +
                                        std::to_string(status) + " " + std::string(parser.get().reason()));
      return false;
    }
    return true;
  }

  // TLS to the hop's origin: its certificate verified, its name checked.
  bool Handshake(Request& r, tls::ClientContext& context) {
    auto& stream = *r.link->tls;
    const std::string& host = r.url.where.host;
    const std::uint16_t port = r.url.where.port;
    if (auto ec = context.Prepare(stream, host, port)) {
      SetError(kErrorSecurityChannel, "cannot prepare TLS for " + host + ": " + ec.message());
      return false;
    }
    bool done = false;
    boost::system::error_code result;
    stream.async_handshake(asio::ssl::stream_base::client, [&](const boost::system::error_code& ec) {
      result = ec;
      done = true;
    });
    if (!Wait(r, done, Clock::now() + options.connect_timeout, kErrorTimeout)) {
      context.ForgetSession(host, port);
      return false;
    }
    if (result) {
      const long verdict = SSL_get_verify_result(stream.native_handle());
      SetError(SecureErrorFor(verdict), tls::HandshakeFailureText(stream.native_handle(), result));
      context.ForgetSession(host, port);
      return false;
    }
    return true;
  }

  // A connection for the hop: a kept one to the same origin and route, or a
  // new one (TCP, the proxy's tunnel for https, then TLS).
  bool Open(Request& r, const ProxyConfig* via) {
    const std::string origin = OriginKey(r.url, via);
    // A kept connection was checked for the page that opened it; this
    // prefetch's page may reach less.
    if ((r.link = pool->Take(origin))) return via || CheckConnected(r, r.connection->prefetch_for);
    tls::ClientContext* context = nullptr;
    if (r.url.secure) {
      context = TlsContext();
      if (!context) return false;
      // The first connection to an origin goes alone: the others wait for its
      // session and resume it instead of paying a full handshake each.
      auto stop = [&] { return r.connection->Stopped(); };
      if (pool->BeginFirst(origin, stop, Clock::now() + options.connect_timeout, options.stop_poll)) {
        r.first.pool = pool.get();
        r.first.origin = origin;
      }
      if (r.connection->Stopped()) {
        SetError(kErrorCancelled);
        return false;
      }
      if ((r.link = pool->Take(origin))) {
        r.first.Done(true);
        return via || CheckConnected(r, r.connection->prefetch_for);
      }
      r.link = std::make_unique<HttpLink>(origin, *context);
    } else {
      r.link = std::make_unique<HttpLink>(origin);
    }
    pool->CountOpened();
    if (!Connect(r, via ? via->where : r.url.where, !via)) return false;
    if (r.url.secure) {
      if (via && !Tunnel(r, *via)) return false;
      if (!Handshake(r, *context)) return false;
    }
    return true;
  }

  template <class Stream, class Message>
  bool WriteOn(Request& r, Stream& stream, Message& message) {
    bool done = false;
    boost::system::error_code result;
    http::async_write(stream, message, [&](const boost::system::error_code& ec, std::size_t) {
      result = ec;
      done = true;
    });
    if (!Wait(r, done, Clock::now() + options.read_timeout, kErrorTimeout)) return false;
    if (result) {
      r.retryable = true;
      SetError(ErrorFor(result));
      return false;
    }
    return true;
  }

  template <class Message>
  bool Write(Request& r, Message& message) {
    bool ok = false;
    r.link->Visit([&](auto& stream) { ok = WriteOn(r, stream, message); });
    return ok;
  }

  bool ReadHeader(Request& r) {
    // Interim 1xx answers are skipped; a server sending endless ones fails.
    for (int interim = 0; interim < 8; ++interim) {
      r.parser.emplace();
      r.parser->header_limit(options.header_limit);
      r.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      bool done = false;
      boost::system::error_code result;
      r.link->Visit([&](auto& stream) {
        http::async_read_header(stream, r.buffer, *r.parser,
                                [&](const boost::system::error_code& ec, std::size_t) {
                                  result = ec;
                                  done = true;
                                });
      });
      if (!Wait(r, done, Clock::now() + options.read_timeout, kErrorTimeout)) return false;
      if (result) {
        // Closed before the answer began: what a kept connection the server
        // dropped meanwhile shows.
        r.retryable = interim == 0 &&
                      (result == http::error::end_of_stream || result == asio::error::connection_reset ||
                       result == asio::ssl::error::stream_truncated);
        SetError(ErrorFor(result));
        return false;
      }
      const auto& message = r.parser->get();
      r.status = static_cast<int>(message.result_int());
      if (r.status >= 100 && r.status < 200) continue;
      r.reason = std::string(message.reason());
      r.headers.clear();
      for (const auto& field : message) {
        r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      r.eof_body = !r.parser->chunked() && !r.parser->content_length() && !r.parser->is_done();
      // keep_alive() weighs the version, Connection and whether the body's end is framed.
      r.keep_alive = r.parser->keep_alive() && !r.eof_body;
      r.keep = KeepAliveTimeout(HeaderValue(r.headers, "Keep-Alive"));
      return true;
    }
    SetError(kErrorInvalidServerResponse);
    return false;
  }

  // Reads body bytes into out (up to n); got == 0 only at the end.
  bool ReadBody(Request& r, char* out, std::size_t n, std::size_t& got) {
    got = 0;
    auto& parser = *r.parser;
    while (!parser.is_done() && got == 0) {
      parser.get().body().data = out;
      parser.get().body().size = n;
      bool done = false;
      boost::system::error_code result;
      r.link->Visit([&](auto& stream) {
        http::async_read_some(stream, r.buffer, parser,
                              [&](const boost::system::error_code& ec, std::size_t) {
                                result = ec;
                                done = true;
                              });
      });
      if (!Wait(r, done, Clock::now() + options.read_timeout, kErrorTimeout)) return false;
      got = n - parser.get().body().size;
      if (result == http::error::need_buffer) result = {};
      if (result) {
        SetError(ErrorFor(result));
        return false;
      }
    }
    return true;
  }

  // After a body whose length the server declared: anything more than it
  // means the declared length was a lie.
  bool NothingFollows(Request& r) {
    if (r.eof_body) return true;
    if (r.buffer.size() > 0) return false;
    // A connection kept open has nothing to wait for: only bytes already
    // here can tell.
    if (r.keep_alive) return !r.link->HasStrayBytes();
    char byte = 0;
    bool done = false;
    std::size_t n = 0;
    r.link->Visit([&](auto& stream) {
      stream.async_read_some(asio::buffer(&byte, 1),
                             [&](const boost::system::error_code&, std::size_t count) {
                               n = count;
                               done = true;
                             });
    });
    // The server said it closes; a server that keeps the connection open
    // anyway is given a moment, then believed.
    const auto deadline = Clock::now() + std::chrono::milliseconds(200);
    asio::io_context& io = r.link->io;
    while (!done && Clock::now() < deadline) {
      if (io.stopped()) io.restart();
      io.run_for(std::chrono::milliseconds(20));
    }
    if (!done) {
      Abort(r);
      return true;
    }
    io.restart();
    return n == 0;
  }

  void BeginEntry(Request& r) {
    r.writer.reset();
    if (!store || !SharedCacheMayStore("GET", r.request_headers, r.status, r.headers)) return;
    // A prefetch keeps no error page: the browser asks for it itself.
    if (r.connection->prefetch_for && r.status >= 400) return;
    CacheEntryInfo info;
    info.url = r.url.Key();
    info.status = r.status;
    info.reason = r.reason;
    info.headers = WithoutHopByHop(r.headers);
    info.vary_request = VaryRequestValues(r.request_headers, r.headers);
    info.request_time = r.request_time;
    info.response_time = UnixNow();
    info.validated_time = info.response_time;
    r.writer = store->Begin(std::move(info));
  }

  // The body is complete: check it and publish the entry.
  bool Finish(Request& r) {
    if (!NothingFollows(r)) {
      r.writer.reset();
      SetError(kErrorInvalidServerResponse);
      return false;
    }
    if (r.writer) r.writer->Commit();
    r.writer.reset();
    r.finished = true;
    Recycle(r);
    return true;
  }

  // One hop: connect (or reuse a kept connection), send, read the response header.
  bool Exchange(Request& r) {
    DropLink(r);
    r.parser.reset();
    r.writer.reset();
    r.keep_alive = false;
    const ProxyConfig* via = ProxyFor(r.url);
    if (via && !CheckThroughProxy(r)) return false;
    const bool absolute = via && !r.url.secure;  // plain http through the proxy
    for (int attempt = 0;; ++attempt) {
      r.buffer.clear();
      r.retryable = false;
      if (!Open(r, via)) {
        DropLink(r);
        r.first.Done(false);
        return false;
      }
      const bool reused = r.link->reused;
      http::request<http::empty_body> request{http::verb::get, absolute ? r.url.Key() : r.url.target, 11};
      request.set(http::field::host, Authority(r.url.where, r.url.secure));
      request.set(http::field::user_agent, r.connection->session->agent);
      request.set(http::field::accept, r.accept.empty() ? "*/*" : r.accept);
      request.set(http::field::connection, "keep-alive");
      // Says what it is, as browsers do, so that a server can refuse prefetches.
      if (r.connection->prefetch_for) request.set("Sec-Purpose", "prefetch");
      if (absolute && !via->authorization.empty())
        request.set(http::field::proxy_authorization, via->authorization);
      r.request_headers.clear();
      for (const auto& field : request) {
        r.request_headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      r.request_time = UnixNow();
      if (Write(r, request) && ReadHeader(r)) {
        r.first.Done(true);
        return true;
      }
      DropLink(r);
      // A kept connection the server had closed: once more on a new one (a
      // GET may be repeated).
      if (!(reused && r.retryable && attempt == 0)) {
        r.first.Done(false);
        return false;
      }
    }
  }

  bool Send(Request& r) {
    for (int redirects = 0;; ++redirects) {
      if (!Exchange(r)) return false;
      if (!IsRedirect(r.status)) break;
      auto next = ResolveLocation(r.url, HeaderValue(r.headers, "Location"));
      if (!next) break;  // not followable here: the caller gets the redirect itself
      if (redirects >= options.max_redirects) {
        SetError(kErrorRedirectFailed);
        return false;
      }
      // Read the redirect's own body so that the hop is stored too.
      BeginEntry(r);
      std::uint64_t total = 0;
      char chunk[4096];
      std::size_t got = 0;
      bool whole = true;
      while (!r.parser->is_done()) {
        if (!ReadBody(r, chunk, sizeof chunk, got)) return false;
        total += got;
        if (total > options.redirect_body_limit) {
          whole = false;
          break;
        }
        if (r.writer && got > 0 && !r.writer->Append(chunk, got)) r.writer.reset();
      }
      if (whole && NothingFollows(r)) {
        if (r.writer) r.writer->Commit();
        Recycle(r);
      }
      r.writer.reset();
      r.url = *next;
    }
    BeginEntry(r);
    if (r.parser->is_done() && !Finish(r)) return false;
    return true;
  }

  void Fail(Request& r) {
    r.failed = true;
    r.writer.reset();
    DropLink(r);
    r.first.Done(false);
  }

  bool Purge(const HttpUrl& url) {
    const ProxyConfig* via = ProxyFor(url);
    // A shared cache holds no https pages: they pass it in tunnels.
    if (!via || url.secure || Clock::now().time_since_epoch().count() < purges_resume_at.load()) return false;
    // A connection of its own, bounded by purge_timeout as a whole.
    auto session = std::make_shared<Session>();
    auto connection = std::make_shared<Connection>();
    connection->session = session;
    const auto deadline = Clock::now() + options.purge_timeout;
    connection->stop = [this, deadline] { return purge_stop.load() || Clock::now() >= deadline; };
    Request r;
    r.connection = connection;
    r.link = std::make_unique<HttpLink>("purge");
    http::request<http::empty_body> request{http::verb::purge, url.Key(), 11};
    request.set(http::field::host, Authority(url.where));
    request.set(http::field::connection, "close");
    if (!via->authorization.empty()) request.set(http::field::proxy_authorization, via->authorization);
    if (!Connect(r, via->where) || !Write(r, request) || !ReadHeader(r)) {
      purges_resume_at = (Clock::now() + options.purge_pause).time_since_epoch().count();
      DropLink(r);
      return false;
    }
    DropLink(r);
    return r.status == 200;
  }

  // Hands url's purge to the sender; false when it was not queued.
  bool QueuePurge(const HttpUrl& url) {
    if (url.secure || !ProxyFor(url) || Clock::now().time_since_epoch().count() < purges_resume_at.load())
      return false;
    std::lock_guard lock(purge_mutex);
    if (purge_stop) return false;
    if (purge_queue.size() >= options.purge_queue_limit) {
      if (!purge_overflowing) {
        purge_overflowing = true;
        std::fprintf(stderr,
                     "velonix: %zu purges are waiting for the upstream proxy; further removals are not "
                     "purged there until they have gone\n",
                     purge_queue.size());
      }
      return false;
    }
    purge_queue.push_back(url);
    if (!purge_thread.joinable()) purge_thread = std::thread([this] { PurgeLoop(); });
    purge_wake.notify_one();
    return true;
  }

  void PurgeLoop() {
    std::unique_lock lock(purge_mutex);
    for (;;) {
      purge_wake.wait(lock, [this] { return purge_stop || !purge_queue.empty(); });
      if (purge_stop) break;
      const HttpUrl url = std::move(purge_queue.front());
      purge_queue.pop_front();
      purge_busy = true;
      lock.unlock();
      Purge(url);
      lock.lock();
      purge_busy = false;
      if (purge_queue.empty()) {
        purge_overflowing = false;
        purge_idle.notify_all();
      }
    }
    purge_queue.clear();
    purge_busy = false;
    purge_idle.notify_all();
  }

  bool WaitPurges(std::chrono::milliseconds timeout) {
    std::unique_lock lock(purge_mutex);
    return purge_idle.wait_for(lock, timeout, [this] { return purge_queue.empty() && !purge_busy; });
  }

  void StopPurges() {
    {
      std::lock_guard lock(purge_mutex);
      purge_stop = true;
    }
    purge_wake.notify_all();
    if (purge_thread.joinable()) purge_thread.join();
  }
};

bool BypassesProxy(const std::string& host, std::uint16_t port, const std::string& no_proxy) {
  return NoProxyMatches(host, port, no_proxy);
}

std::string StoreKeyForUrl(const std::string& url) {
  auto parsed = ParseHttpUrl(url);
  return parsed ? parsed->Key() : "";
}

BeastInternet::BeastInternet(CacheStore* store, BeastInternetOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->store = store;
  impl_->options = std::move(options);
  if (impl_->options.stop_poll <= std::chrono::milliseconds(0))
    impl_->options.stop_poll = std::chrono::milliseconds(100);
  std::string proxy = impl_->options.proxy ? *impl_->options.proxy : HttpProxyFromEnvironment();
  impl_->proxy = ParseProxy(proxy);
  // A proxy given here serves https too; otherwise https_proxy, as for curl.
  std::string https_proxy = impl_->options.https_proxy ? *impl_->options.https_proxy
                            : impl_->options.proxy     ? *impl_->options.proxy
                                                       : HttpsProxyFromEnvironment();
  impl_->https_proxy = ParseProxy(https_proxy);
  const std::string no_proxy = impl_->options.no_proxy ? *impl_->options.no_proxy : NoProxyFromEnvironment();
  if (impl_->proxy) impl_->proxy->no_proxy = no_proxy;
  if (impl_->https_proxy) impl_->https_proxy->no_proxy = no_proxy;
  impl_->pool = std::make_unique<ConnectionPool>(impl_->options.idle_per_origin, impl_->options.idle_total,
                                                 impl_->options.idle_keep);
}

BeastInternet::~BeastInternet() { impl_->StopPurges(); }

bool BeastInternet::WaitForPurges(std::chrono::milliseconds timeout) { return impl_->WaitPurges(timeout); }

std::string BeastInternet::UpstreamProxy() const {
  return impl_->proxy ? impl_->proxy->where.host + ":" + std::to_string(impl_->proxy->where.port) : "";
}

std::string BeastInternet::UpstreamHttpsProxy() const {
  const auto& via = impl_->https_proxy;
  return via ? via->where.host + ":" + std::to_string(via->where.port) : "";
}

std::string BeastInternet::LastErrorDetail() { return t_last_detail; }

std::size_t BeastInternet::ConnectionsOpened() const { return impl_->pool->Opened(); }

std::size_t BeastInternet::IdleConnections() const { return impl_->pool->IdleCount(); }

InternetHandleValue BeastInternet::InternetOpen(const std::string& agent, std::uint32_t, std::uint32_t) {
  auto session = std::make_shared<Session>();
  // The agent goes into a header line: keep it on one line.
  for (char c : agent) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) session->agent += c;
  }
  return impl_->Add(std::move(session));
}

InternetHandleValue BeastInternet::InternetConnect(InternetHandleValue internet, const std::string& server,
                                                   std::uint16_t port, std::uint32_t service) {
  auto session = impl_->Get<Session>(internet);
  if (!session) return 0;
  if (service != INTERNET_SERVICE_HTTP) {
    SetError(kErrorInvalidOperation);
    return 0;
  }
  if (!ParseUrlHost(server, port)) {
    SetError(kErrorInvalidUrl);
    return 0;
  }
  auto connection = std::make_shared<Connection>();
  connection->session = std::move(session);
  connection->server = server;
  connection->port = port;
  return impl_->Add(std::move(connection));
}

InternetHandleValue BeastInternet::HttpOpenRequest(InternetHandleValue connection_handle,
                                                   const std::string& verb, const std::string& object,
                                                   const std::string& accept, std::uint32_t flags) {
  auto connection = impl_->Get<Connection>(connection_handle);
  if (!connection) return 0;
  if (!verb.empty() && verb != "GET") {
    SetError(kErrorInvalidOperation);
    return 0;
  }
  auto request = std::make_shared<Request>();
  request->connection = std::move(connection);
  for (char c : accept) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) request->accept += c;
  }
  const bool secure = (flags & INTERNET_FLAG_SECURE) != 0;
  // No port (INTERNET_INVALID_PORT_NUMBER): the scheme's own.
  const std::uint16_t port = request->connection->port != INTERNET_INVALID_PORT_NUMBER
                                 ? request->connection->port
                             : secure ? INTERNET_DEFAULT_HTTPS_PORT
                                      : INTERNET_DEFAULT_HTTP_PORT;
  auto where = ParseUrlHost(request->connection->server, port);
  if (!where) {
    SetError(kErrorInvalidUrl);
    return 0;
  }
  request->url = HttpUrl{*where, MakeTarget(object), secure};
  return impl_->Add(std::move(request));
}

bool BeastInternet::HttpSendRequest(InternetHandleValue handle) {
  auto request = impl_->Get<Request>(handle);
  if (!request) return false;
  if (request->sent) {
    SetError(kErrorIncorrectHandleState);
    return false;
  }
  request->sent = true;
  if (!impl_->Send(*request)) {
    impl_->Fail(*request);
    return false;
  }
  return true;
}

bool BeastInternet::HttpQueryInfo(InternetHandleValue handle, std::uint32_t level, std::string& value,
                                  std::size_t capacity) {
  value.clear();
  auto request = impl_->Get<Request>(handle);
  if (!request) return false;
  if (!request->sent || request->status == 0) {
    SetError(kErrorIncorrectHandleState);
    return false;
  }
  std::string text;
  switch (level) {
    case 1:
    case HTTP_QUERY_CONTENT_LENGTH:
      if (!HasHeader(request->headers, level == 1 ? "Content-Type" : "Content-Length")) {
        SetError(kErrorHeaderNotFound);
        return false;
      }
      text = HeaderValue(request->headers, level == 1 ? "Content-Type" : "Content-Length");
      break;
    case HTTP_QUERY_STATUS_CODE:
      text = std::to_string(request->status);
      break;
    case 20:
      text = request->reason;
      break;
    case 22:
      text = "HTTP/1.1 " + std::to_string(request->status) + " " + request->reason + "\r\n";
      for (const auto& [name, v] : request->headers) text += name + ": " + v + "\r\n";
      text += "\r\n";
      break;
    default:
      SetError(kErrorHeaderNotFound);
      return false;
  }
  if (text.size() >= capacity) {
    SetError(kErrorInsufficientBuffer);
    return false;
  }
  value = std::move(text);
  return true;
}

bool BeastInternet::InternetReadFile(InternetHandleValue handle, char* buffer, std::uint32_t size,
                                     std::uint32_t* read) {
  if (read) *read = 0;
  auto request = impl_->Get<Request>(handle);
  if (!request) return false;
  Request& r = *request;
  if (!r.sent || r.failed || !r.parser) {
    SetError(kErrorIncorrectHandleState);
    return false;
  }
  if (r.finished || size == 0) return true;
  if (!buffer || !read) {
    SetError(kErrorInvalidOperation);
    return false;
  }
  std::size_t got = 0;
  if (!impl_->ReadBody(r, buffer, size, got)) {
    impl_->Fail(r);
    return false;
  }
  if (r.writer && got > 0 && !r.writer->Append(buffer, got))
    r.writer.reset();  // a full disk costs the entry only
  if (r.parser->is_done() && !impl_->Finish(r)) {
    impl_->Fail(r);
    return false;
  }
  *read = static_cast<std::uint32_t>(got);
  return true;
}

bool BeastInternet::InternetCloseHandle(InternetHandleValue handle) {
  Object object;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->handles.find(handle);
    if (it == impl_->handles.end()) {
      SetError(kErrorInvalidHandle);
      return false;
    }
    object = std::move(it->second);
    impl_->handles.erase(it);
  }
  // A request closed before its end discards what it wrote (its writer dies
  // uncommitted) and closes its socket, here or when its last user lets go.
  return true;
}

bool BeastInternet::DeleteUrlCacheEntry(const std::string& url) {
  bool removed = false;
  auto parsed = ParseHttpUrl(url);
  if (impl_->store) {
    removed = impl_->store->Remove(url);
    if (parsed && parsed->Key() != url) removed = impl_->store->Remove(parsed->Key()) || removed;
  }
  // The upstream is asked later, by the purge sender.
  if (parsed) impl_->QueuePurge(*parsed);
  if (!removed) SetError(12028);  // the item could not be located
  return removed;
}

std::uint32_t BeastInternet::GetLastError() { return t_last_error; }

void BeastInternet::SetStopCheck(InternetHandleValue handle, std::function<bool()> stop) {
  auto connection = impl_->Get<Connection>(handle);
  if (!connection) return;
  std::lock_guard lock(connection->stop_mutex);
  connection->stop = std::move(stop);
}

void BeastInternet::SetPrefetchFor(InternetHandleValue handle, AddressScope page) {
  if (auto connection = impl_->Get<Connection>(handle)) connection->prefetch_for = page;
}

AddressScope BeastInternet::ServerScope(InternetHandleValue handle, const std::string& server) {
  auto connection = impl_->Get<Connection>(handle);
  auto where = ParseUrlHost(server, INTERNET_DEFAULT_HTTP_PORT);
  if (!connection || !where) return AddressScope::Public;
  Request r;
  r.connection = std::move(connection);
  std::vector<std::string> addresses;
  if (!impl_->ResolveHere(r, *where, addresses)) return AddressScope::Public;
  return ScopeOfAnswers(addresses);
}

AddressScope BeastInternet::ConnectedScope(InternetHandleValue handle) {
  auto request = impl_->Get<Request>(handle);
  return request ? request->connected_scope : AddressScope::Public;
}

std::uint64_t BeastInternet::PrivateAddressRefusals() { return impl_->address_policy.Refusals(); }

}  // namespace velonix

// The HTTP client's shared state and the pieces its steps have in common.
// Private to platform/http/: where a transfer goes (http_route.cpp: URLs,
// redirects, the upstream proxy), the addresses it may reach
// (http_resolve.cpp), connections and TLS (http_connect.cpp), the exchange
// and redirects (http_exchange.cpp), the body handed up decoded
// (http_decode.cpp), the commit to the store (http_commit.cpp), the purge
// queue (http_purge.cpp), and the handle table
// with the InternetApi front (beast_internet.cpp) all work on one
// BeastInternet::Impl.
//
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
//
// Threads: a Connection handle and its Requests belong to the thread that
// opened them (but for the stop check, which stop_mutex guards). Across
// threads the Impl shares:
//   - store, options, proxy, https_proxy: set in the constructor, then
//     read-only;
//   - address_policy, pool: thread-safe themselves;
//   - handles, next_handle: handles_mutex;
//   - tls_context: tls_mutex (made at the first https transfer);
//   - the purge queue and its thread: purge_mutex; purge_stop and
//     purges_resume_at are atomics.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/http/address_policy.h"
#include "platform/http/beast_internet.h"
#include "platform/http/connection_pool.h"
#include "platform/http/content_coding.h"
#include "platform/mutex.h"
#include "platform/net_address.h"
#include "platform/tls/tls_client.h"

namespace velonix {
namespace internet_internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

inline constexpr std::uint32_t kErrorTimeout = 12002;
inline constexpr std::uint32_t kErrorInvalidUrl = 12005;
inline constexpr std::uint32_t kErrorNameNotResolved = 12007;
inline constexpr std::uint32_t kErrorInvalidOperation = 12016;
inline constexpr std::uint32_t kErrorCancelled = 12017;
inline constexpr std::uint32_t kErrorIncorrectHandleType = 12018;
inline constexpr std::uint32_t kErrorIncorrectHandleState = 12019;
inline constexpr std::uint32_t kErrorItemNotFound = 12028;
inline constexpr std::uint32_t kErrorCannotConnect = 12029;
inline constexpr std::uint32_t kErrorConnectionAborted = 12030;
inline constexpr std::uint32_t kErrorConnectionReset = 12031;

// The calling thread's last error, as GetLastError and LastErrorDetail read it.
void SetError(std::uint32_t code, std::string detail = {});
std::uint32_t LastError();
const std::string& LastErrorText();

inline std::int64_t UnixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

// --- where a transfer goes (http_route.cpp) ---
struct UrlHost {
  std::string host;  // lowercased, IPv6 in brackets
  std::uint16_t port = 80;
};

// "host", "host:port", "[v6]:port"; default_port when none is given. Refuses
// anything but the bytes a host name or address may hold, so that no page
// can steer the request.
std::optional<UrlHost> ParseUrlHost(const std::string& text, std::uint16_t default_port);
// "host", or "host:port" when the port is not the scheme's default.
std::string Authority(const UrlHost& hp, bool secure = false);
// The request target: "/" + object, without a fragment, with the bytes that
// may not appear in a request line percent-encoded.
std::string MakeTarget(const std::string& object);

struct HttpUrl {
  UrlHost where;
  std::string target;
  bool secure = false;  // https
  [[nodiscard]] const char* Scheme() const { return secure ? "https://" : "http://"; }
  // The store keeps the scheme: an https entry never answers for http.
  [[nodiscard]] std::string Key() const { return StoreKey(where.host, where.port, target, secure); }
};

// An http or https URL.
std::optional<HttpUrl> ParseHttpUrl(const std::string& url);
// The next URL of a redirect, relative to the current one; nullopt when it
// cannot be followed here (another scheme, a malformed location).
std::optional<HttpUrl> ResolveLocation(const HttpUrl& base, const std::string& location);
inline bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The upstream proxy as the transfers use it.
struct ProxyConfig {
  UrlHost where;
  std::string authorization;  // Proxy-Authorization value, "" for none: a secret, never logged
  std::string no_proxy;
};

// --- handles ---
// A name lookup on a thread of its own, so that a stop need not wait for it.
struct Lookup {
  Mutex mutex;
  CondVar done_cv;
  bool done GUARDED_BY(mutex) = false;
  std::vector<tcp::endpoint> endpoints GUARDED_BY(mutex);
};

struct Session {
  std::string agent;
};

struct Connection {
  std::shared_ptr<Session> session;
  std::string server;  // as given, checked
  std::uint16_t port = 0;
  // Set for a worker's prefetch: the scope of the page that asked for it.
  std::optional<AddressScope> prefetch_for;
  // The size limit of its transfers, bytes on the wire (0: none); it bounds
  // what a body may decode to.
  std::uint64_t size_limit = 0;

  void SetStop(std::function<bool()> check) {
    MutexLock lock(stop_mutex);
    stop = std::move(check);
  }
  bool Stopped() {
    MutexLock lock(stop_mutex);
    return stop && stop();
  }

 private:
  Mutex stop_mutex;
  std::function<bool()> stop GUARDED_BY(stop_mutex);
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
  // The whole transfer's, from its send; every step's own ends by it too.
  Clock::time_point deadline = Clock::time_point::max();

  bool sent = false;
  bool failed = false;
  bool finished = false;
  bool eof_body = false;
  int status = 0;
  std::string reason;
  HeaderList headers;
  std::unique_ptr<CacheEntryWriter> writer;
  // Held while a prefetch of this URL is under way (CacheStore::NoteFetching).
  std::shared_ptr<void> fetching;
  AddressScope connected_scope = AddressScope::Public;  // of the current hop's server
  // The final response's body: its bytes off the network so far, and, when
  // it is in a content coding, the decoder that hands it up as text (the
  // entry keeps it as it came) with what it decoded once the last byte came.
  std::uint64_t wire_bytes = 0;
  std::unique_ptr<ContentDecoder> decoder;
  std::string decoded_rest;
  std::size_t decoded_at = 0;
};

using Object = std::variant<std::shared_ptr<Session>, std::shared_ptr<Connection>, std::shared_ptr<Request>>;

// The internet library's code for a failed read or write.
std::uint32_t ErrorFor(const boost::system::error_code& ec);

}  // namespace internet_internal

struct BeastInternet::Impl {
  using ProxyConfig = internet_internal::ProxyConfig;
  using HttpUrl = internet_internal::HttpUrl;
  using UrlHost = internet_internal::UrlHost;
  using Request = internet_internal::Request;
  using Object = internet_internal::Object;
  using Clock = internet_internal::Clock;
  using tcp = internet_internal::tcp;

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
  Mutex purge_mutex;
  CondVar purge_wake;  // work queued, or stopping
  CondVar purge_idle;  // nothing queued or in flight
  std::deque<HttpUrl> purge_queue GUARDED_BY(purge_mutex);
  bool purge_busy GUARDED_BY(purge_mutex) = false;
  bool purge_overflowing GUARDED_BY(purge_mutex) = false;  // a drop was logged since the queue last emptied
  std::atomic<bool> purge_stop{false};
  std::thread purge_thread GUARDED_BY(purge_mutex);
  // Made at the first https transfer; before the pool, whose links use it.
  Mutex tls_mutex;
  std::unique_ptr<tls::ClientContext> tls_context GUARDED_BY(tls_mutex);
  std::unique_ptr<ConnectionPool> pool;

  Mutex handles_mutex;
  std::unordered_map<InternetHandleValue, Object> handles GUARDED_BY(handles_mutex);
  InternetHandleValue next_handle GUARDED_BY(handles_mutex) = 1;

  // --- the handle table (beast_internet.cpp) ---
  InternetHandleValue Add(Object object);
  // The handle's object of type T; null (and the error set) when it is none.
  template <class T>
  std::shared_ptr<T> Get(InternetHandleValue handle);

  // --- the upstream proxy (http_route.cpp) ---
  // Reads the proxies of the options, or else of the environment.
  void ReadProxies();
  // The proxy a transfer of url goes through; null for none.
  [[nodiscard]] const ProxyConfig* ProxyFor(const HttpUrl& url) const;

  // --- the addresses a transfer may reach (http_resolve.cpp) ---
  bool Resolve(Request& r, const UrlHost& where, Clock::time_point deadline, std::vector<tcp::endpoint>& out);
  // A public page's prefetch connects to public addresses only.
  bool FilterForPage(Request& r, AddressScope page, std::vector<tcp::endpoint>& endpoints);
  // The address actually connected to decides, whatever the name said.
  bool CheckConnected(Request& r, std::optional<AddressScope> page);
  // Through an upstream proxy the target's name is resolved here and every
  // answer must be allowed.
  bool CheckThroughProxy(Request& r);
  // The addresses of where as this machine resolves them; empty when it does
  // not. False only on a stop.
  bool ResolveHere(Request& r, const UrlHost& where, std::vector<std::string>& addresses);

  // --- connections and TLS (http_connect.cpp) ---
  tls::ClientContext* TlsContext();
  // Scheme, origin and route: what a kept connection may be reused for.
  static std::string OriginKey(const HttpUrl& url, const ProxyConfig* via);
  // Closes the socket and runs the aborted handlers to completion.
  static void Abort(Request& r);
  // Closes the connection of the current hop for good.
  static void DropLink(Request& r);
  // Runs the request's io_context until done, a stop, or the deadline.
  bool Wait(Request& r, const bool& done, Clock::time_point deadline, std::uint32_t timeout_code);
  // target: where is the hop's own server, not a proxy.
  bool Connect(Request& r, const UrlHost& where, bool target = false);
  // Asks the proxy for a tunnel to the hop's origin (CONNECT host:port).
  bool Tunnel(Request& r, const ProxyConfig& via);
  // TLS to the hop's origin: its certificate verified, its name checked.
  bool Handshake(Request& r, tls::ClientContext& context);
  // A connection for the hop: a kept one to the same origin and route, or a
  // new one (TCP, the proxy's tunnel for https, then TLS).
  bool Open(Request& r, const ProxyConfig* via);

  template <class Stream, class Message>
  bool WriteOn(Request& r, Stream& stream, Message& message) {
    bool done = false;
    boost::system::error_code result;
    internet_internal::http::async_write(stream, message,
                                         [&](const boost::system::error_code& ec, std::size_t) {
                                           result = ec;
                                           done = true;
                                         });
    if (!Wait(r, done, Clock::now() + options.read_timeout, internet_internal::kErrorTimeout)) return false;
    if (result) {
      r.retryable = true;
      internet_internal::SetError(internet_internal::ErrorFor(result));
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

  // --- the exchange and redirects (http_exchange.cpp) ---
  bool ReadHeader(Request& r);
  // Reads body bytes into out (up to n); got == 0 only at the end.
  bool ReadBody(Request& r, char* out, std::size_t n, std::size_t& got);
  // One hop: connect (or reuse a kept connection), send, read the response header.
  bool Exchange(Request& r);
  // The exchange and the redirects it follows, up to the final response's header.
  bool Send(Request& r);
  void Fail(Request& r);

  // --- the body handed up decoded (http_decode.cpp) ---
  // After the final response's head: a decoder for its coding; false (and a
  // log line) when it is one that cannot be read.
  bool StartDecoding(Request& r);
  // Reads the encoded body into the entry and hands up to n decoded bytes
  // into out; got == 0 only at the end. The entry is committed once the
  // last byte came and the whole body decoded within the cap.
  bool ReadDecoded(Request& r, char* out, std::size_t n, std::size_t& got);
  // Decodes what is left once the body ended, checks it was whole, commits.
  bool FinishDecoded(Request& r);
  // A body that decodes past its cap or is not in its coding: one log line.
  bool DecodeFailed(Request& r);

  // --- the commit to the store (http_commit.cpp) ---
  // After a body whose length the server declared: anything more than it
  // means the declared length was a lie.
  bool NothingFollows(Request& r);
  // The hop's body was read to its end: the connection goes to the pool when
  // the response allows reuse, else it is closed.
  void Recycle(Request& r);
  // Starts the store's entry for the hop's response when it may be kept.
  void BeginEntry(Request& r);
  // The body is complete: check it and publish the entry.
  bool Finish(Request& r);
  // Reads a redirect's own body so that the hop is stored too; false when
  // the read failed.
  bool StoreRedirectBody(Request& r);

  // --- the purge queue (http_purge.cpp) ---
  bool Purge(const HttpUrl& url);
  // Hands url's purge to the sender; false when it was not queued.
  bool QueuePurge(const HttpUrl& url);
  void PurgeLoop();
  bool WaitPurges(std::chrono::milliseconds timeout);
  void StopPurges();
};

}  // namespace velonix

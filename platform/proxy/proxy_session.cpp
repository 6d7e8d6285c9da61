// The listener and the client sessions: accepts loopback clients, reads
// request heads, refuses what the proxy must not pass on, and hands each
// request to the store (CachedGet), the origin (Forward) or a tunnel.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <exception>

#include "platform/proxy/peer_owner.h"
#include "platform/proxy/proxy_state.h"

namespace velonix {

using namespace proxy_internal;

// Takes a client from accept to close. Accept gives each loopback socket its own strand and Conn
// and spawns Session, which checks the peer's uid and then runs either RefusePeer or Serve. Serve
// reads one request head after another and passes each to HandleRequest, whose result says whether
// the connection may carry another request. The conns map holds weak pointers, so the running
// Session is what keeps a Conn alive; Accept and PushOutOldestIdle share that map under
// conns_mutex and read a session's state through its atomic flags.
awaitable<void> CachingProxy::Impl::Accept() {
  for (;;) {
    tcp::socket socket(asio::make_strand(*io));
    beast::error_code ec;
    co_await acceptor->async_accept(socket, redirect_error(use_awaitable, ec));
    // Tested before ec, so that an accept broken off by stopping ends the loop instead of going
    // through the pause and retry below.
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
    // The order matters: a client from outside loopback is refused before PushOutOldestIdle can
    // cost an idle connection its place. The pushed-out Conn is still counted until it is
    // destroyed, so with a limit of 100 the count can briefly reach 101.
    if (rec || !IsLoopbackAddress(remote.address()) ||
        (connection_count >= opt.max_connections && !PushOutOldestIdle())) {
      ++counters.refused;
      socket.close(rec);
      continue;
    }
    socket.set_option(tcp::no_delay(true), rec);
    auto conn = std::make_shared<Conn>(std::move(socket), connection_count);
    {
      MutexLock lock(conns_mutex);
      // Finished sessions leave expired entries behind; sweeping them at each accept keeps the map
      // from growing. Ids only increase, so map order is age order, which PushOutOldestIdle relies
      // on.
      for (auto it = conns.begin(); it != conns.end();) it = it->second.expired() ? conns.erase(it) : ++it;
      conns.emplace(next_conn++, conn);
    }
    // Fetched first, because conn is moved from in the call below and argument evaluation has no
    // fixed order.
    auto executor = conn->client.get_executor();
    asio::co_spawn(executor, Session(std::move(conn)), asio::detached);
  }
}

// Walks conns from the lowest id and takes the first live connection that is awaiting a head,
// which includes one just accepted, since awaiting_head starts out true. It returns once the close
// is posted, not once it has happened.
bool CachingProxy::Impl::PushOutOldestIdle() {
  std::shared_ptr<Conn> oldest;
  {
    MutexLock lock(conns_mutex);
    for (auto& [id, weak] : conns) {
      auto conn = weak.lock();
      if (!conn || !conn->awaiting_head || conn->pushed_out) continue;
      // Set under the lock, so that another call made before the posted close has run picks a
      // different connection.
      conn->pushed_out = true;
      oldest = std::move(conn);
      break;
    }
  }
  if (!oldest) return false;
  ++counters.refused;
  // The capture keeps the Conn alive until CloseAll has run on its own strand.
  asio::post(oldest->client.get_executor(), [oldest] { oldest->CloseAll(); });
  return true;
}

awaitable<void> CachingProxy::Impl::SendSimple(Conn& c, unsigned status, std::string reason, std::string text,
                                               bool keep_alive, unsigned version, std::string_view x_cache,
                                               std::string_view content_type) {
  http::response<http::string_body> res;
  res.version(version == 10 ? 10 : 11);
  res.result(status);
  res.reason(reason);
  res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, "no-store");
  res.set(http::field::via, via);
  if (!x_cache.empty()) res.set("X-Cache", x_cache);
  res.body() = std::move(text) + "\n";
  res.keep_alive(keep_alive);
  // Computes Content-Length from the body, so it has to follow the line that sets the body and its
  // newline.
  res.prepare_payload();
  c.client.expires_after(opt.client_timeout);
  beast::error_code ec;
  co_await http::async_write(c.client, res, redirect_error(use_awaitable, ec));
}

namespace {

// After refusing a request whose rest is still coming, the proxy stops
// sending and reads what is left before it closes: closing with unread bytes
// makes the kernel send a reset, which can throw the answer away at the
// client before it is read. Bounded in bytes and time.
awaitable<void> CloseAfterRefusal(Conn& c) {
  beast::error_code ec;
  auto& tcp = c.client.Lowest();
  tcp.socket().shutdown(tcp::socket::shutdown_send, ec);
  // Set once for the whole loop, not per read: a client that trickles bytes still gets two seconds
  // in total.
  tcp.expires_after(std::chrono::seconds(2));
  std::array<char, 16 * 1024> sink{};
  std::size_t drained = 0;
  while (!ec && drained < 4 * 1024 * 1024) {
    drained += co_await tcp.async_read_some(asio::buffer(sink), redirect_error(use_awaitable, ec));
  }
}

TcpEnd ToTcpEnd(const tcp::endpoint& endpoint) {
  TcpEnd end;
  end.port = endpoint.port();
  const auto address = endpoint.address();
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), end.address.begin());
  } else {
    end.v6 = true;
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), end.address.begin());
  }
  return end;
}

}  // namespace

namespace proxy_internal {

// Looks the owner up by both ends of the connection, the client's end first. A socket whose ends
// cannot be read, for instance because the client has gone, gives nullopt, which Session treats as
// a refusal.
std::optional<std::uint32_t> PeerUid(tcp::socket& socket) {
  beast::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  const auto local = socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  return LoopbackPeerUid(ToTcpEnd(remote), ToTcpEnd(local));
}

}  // namespace proxy_internal

awaitable<void> CachingProxy::Impl::RefusePeer(Conn& c, std::optional<std::uint32_t> uid) {
  ++counters.refused;
  if (uid) {
    std::fprintf(stderr, "velonix: proxy refused a connection from uid %u (it serves uid %u only)\n", *uid,
                 static_cast<unsigned>(::geteuid()));
  } else {
    std::fprintf(stderr, "velonix: proxy refused a connection whose owner could not be found\n");
  }
  // The request is read first, so that the client sees the answer rather
  // than a reset.
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(opt.max_header_bytes));
  c.client.expires_after(std::min(opt.head_timeout, opt.client_timeout));
  beast::error_code ec;
  co_await http::async_read_header(c.client, c.client_buffer, parser, redirect_error(use_awaitable, ec));
  if (ec) co_return;
  co_await SendSimple(c, 403, "Forbidden", "403 Forbidden: this proxy serves only the user who runs Velonix",
                      false, parser.get().version());
}

// Takes the pointer by value, so the Conn lives as long as this coroutine. The uid is checked
// before any request byte is read, and an unknown owner is refused like a foreign one. CloseAll
// stands after the catch, so it also runs when a request throws.
awaitable<void> CachingProxy::Impl::Session(std::shared_ptr<Conn> c) {
  try {
    const auto uid = PeerUid(c->client.socket());
    if (!uid || *uid != static_cast<std::uint32_t>(::geteuid())) {
      co_await RefusePeer(*c, uid);
    } else {
      co_await Serve(*c);
    }
  } catch (const std::exception&) {
    // A request that breaks one connection must not touch the others.
  }
  c->CloseAll();
}

awaitable<void> CachingProxy::Impl::Serve(Conn& c) {
  for (;;) {
    // A parser handles one message, so each round needs a new one; c.client_buffer carries over
    // and may already hold the start of a pipelined request.
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opt.max_header_bytes));
    parser.body_limit(kNoBodyLimit);
    c.client.expires_after(std::min(opt.head_timeout, opt.client_timeout));
    beast::error_code ec;
    // True only during this read, so that PushOutOldestIdle does not choose a connection whose
    // request is being handled.
    c.awaiting_head = true;
    co_await http::async_read_header(c.client, c.client_buffer, parser, redirect_error(use_awaitable, ec));
    c.awaiting_head = false;
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        ++counters.refused;
        co_await SendSimple(c, 431, "Request Header Fields Too Large", "request header fields too large",
                            false, 11);
        co_await CloseAfterRefusal(c);
      } else if (ec == beast::error::timeout) {
        // An idle kept-alive connection that times out is no refusal; one that had sent part of a
        // head is.
        if (parser.got_some() || c.client_buffer.size() > 0) ++counters.refused;
      } else if (ec.category() == beast::error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        // Only real parse errors get here. A client that closes between requests (end_of_stream)
        // or inside a head (partial_message) gets no answer, nor does a socket error.
        ++counters.refused;
        co_await SendSimple(c, 400, "Bad Request", "malformed request: " + ec.message(), false, 11);
        co_await CloseAfterRefusal(c);
      }
      co_return;
    }
    bool keep = co_await HandleRequest(c, parser);
    if (!keep) co_return;
  }
}

awaitable<bool> CachingProxy::Impl::HandleRequest(Conn& c, RequestParser& parser) {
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
    // "gzip, chunked" passes; "chunked, gzip" is refused and the connection closed, since the end
    // of such a body cannot be found.
    const auto codings = HeaderTokens(headers, "Transfer-Encoding");
    if (codings.empty() || !EqualsNoCase(codings.back(), "chunked")) {
      ++counters.refused;
      co_await SendSimple(c, 400, "Bad Request", "request body framing not understood", false, version);
      co_return false;
    }
  }

  // A Via with our own entry means the request has come round to us again.
  for (const auto& token : HeaderTokens(headers, "Via")) {
    // A substring search, so the protocol version in an entry such as "1.1 velonix-8080" does not
    // get in the way. The token is lowercased, so via_token must be lower case to match.
    if (AsciiLower(token).find(via_token) != std::string::npos) {
      ++counters.refused;
      co_await SendSimple(c, 508, "Loop Detected", "request loops back to this proxy", false, version);
      co_return false;
    }
  }

  if (req.method() == http::verb::connect) {
    co_await Tunnel(c, std::string(req.target()), version);
    co_return false;
  }

  auto target = c.intercepted ? InterceptedTarget(c, req.target()) : ParseHttpTarget(req.target());
  if (!target && c.intercepted) {
    ++counters.refused;
    co_await SendSimple(c, 400, "Bad Request", "the request target does not fit this connection", false,
                        version);
    co_return false;
  }
  if (!target) {
    ++counters.refused;
    const bool origin_form = !req.target().empty() && req.target().front() == '/';
    co_await SendSimple(c, 400, "Bad Request",
                        origin_form ? "this is a proxy: ask for an absolute http:// URL"
                                    : "only http:// URLs are proxied (https goes through CONNECT)",
                        false, version);
    co_return false;
  }
  // Judges the host as written, before the store or the origin is involved; ConnectOrigin repeats
  // the test on resolved addresses.
  if (IsLoopbackHost(target->authority.host) && target->authority.port == bound_port) {
    ++counters.refused;
    co_await SendSimple(c, 508, "Loop Detected", "the proxy does not forward to itself", false, version);
    co_return false;
  }

  // We answer Expect ourselves and forward the body without it.
  for (const auto& token : HeaderTokens(headers, "Expect")) {
    // Without this answer the client may hold its body back while SendRequest waits to read it. A
    // request with no body left to read needs none.
    if (EqualsNoCase(token, "100-continue") && !parser.is_done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      c.client.expires_after(opt.client_timeout);
      beast::error_code ec;
      co_await asio::async_write(c.client, asio::buffer(kContinue), redirect_error(use_awaitable, ec));
      if (ec) co_return false;
    }
  }

  const bool get = req.method() == http::verb::get;
  const bool head = req.method() == http::verb::head;
  if (get && IsPrefetchRulesRequest(target->path, headers)) {
    const bool on = opt.browser_prefetch && opt.browser_prefetch();
    if (on) {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      const auto until = std::chrono::steady_clock::now() + kPrefetchRulesDelay;
      // Sleeps in slices of at most 50 ms so that stopping is noticed soon: 120 ms left becomes
      // about 50, 50 and 20.
      while (!stopping && std::chrono::steady_clock::now() < until) {
        pause.expires_after(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
        beast::error_code ec;
        co_await pause.async_wait(redirect_error(use_awaitable, ec));
        if (ec) co_return false;
      }
      if (stopping) co_return false;
    }
    // The connection is kept only if the request was read to its end; leftover body bytes would be
    // parsed as the next head.
    co_await SendSimple(c, 200, "OK", PrefetchRules(on), parser.is_done() && req.keep_alive(), version, {},
                        kPrefetchRulesType);
    co_return parser.is_done() && req.keep_alive();
  }
  // Credentials make a response personal: such requests never meet the store,
  // nor do those for a host the user keeps out of it.
  const bool kept_out = opt.keep_out_of_store && opt.keep_out_of_store(target->authority.host);
  const bool store_may_answer = (get || head) && !HasHeader(headers, "Authorization") && !kept_out;
  if (!store_may_answer && IsOurPrefetch(headers)) {
    // Only the store answers our own prefetches; these ones it may not.
    co_await SendSimple(c, 504, "Gateway Timeout", "not prefetched from the cache", parser.is_done(), version,
                        "MISS");
    co_return parser.is_done() && req.keep_alive();
  }
  if (store_may_answer) co_return co_await CachedGet(c, parser, *target, headers);
  ++counters.forwarded;
  // With may_store false and no entry or flight passed, the answer is relayed without being
  // stored.
  co_return co_await Forward(c, parser, *target, headers, false, nullptr, nullptr);
}

}  // namespace velonix

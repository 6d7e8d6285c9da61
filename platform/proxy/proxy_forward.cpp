// The trip to the origin (or the upstream proxy) for a request the store
// does not answer, in steps: build the origin request, exchange it for the
// answer's head (once more on a fresh connection when a kept one was closed),
// serve the stored copy when the origin fails its check, decide whether the
// answer may be stored, relay the body into the client and the store, commit.
#include "platform/proxy/freshness.h"
#include "platform/proxy/proxy_state.h"
#include "platform/store/response_entry.h"

namespace velonix {

using namespace proxy_internal;

http::request<http::empty_body> CachingProxy::Impl::OriginRequest(RequestParser& parser, const Target& target,
                                                                  const HeaderList& headers,
                                                                  bool via_upstream,
                                                                  CacheEntryReader* validating) {
  auto& req = parser.get();
  http::request<http::empty_body> out;
  out.method_string(req.method_string());
  out.target(via_upstream ? target.key : target.path);
  out.version(11);
  std::string via_value;
  // The browser's Proxy-Authorization was for us and goes no further
  // (hop-by-hop); the upstream gets our own login.
  for (const auto& [name, value] : WithoutHopByHop(headers)) {
    // The target's authority names the server; a different Host must not
    // reach it under this URL's key (RFC 9112 3.2.2).
    if (EqualsNoCase(name, "Expect") || EqualsNoCase(name, "Host")) continue;
    if (EqualsNoCase(name, "Via")) {
      via_value += (via_value.empty() ? "" : ", ") + value;
      continue;
    }
    if (validating && IsConditionalField(name)) continue;
    out.insert(name, value);
  }
  if (validating) {
    for (const auto& [name, value] : ConditionalRequestHeaders(validating->info())) out.insert(name, value);
  }
  out.set(http::field::host, HostHeader(target.authority, target.https));
  out.set(http::field::via, via_value.empty() ? via : via_value + ", " + via);
  if (via_upstream && !upstream_authorization.empty())
    out.set(http::field::proxy_authorization, upstream_authorization);
  if (!parser.is_done()) {
    if (parser.chunked()) {
      out.set(http::field::transfer_encoding, "chunked");
    } else if (auto length = parser.content_length()) {
      out.set(http::field::content_length, std::to_string(*length));
    }
  }
  return out;
}

awaitable<bool> CachingProxy::Impl::RelayInterim(Conn& c, const http::response_header<>& interim,
                                                 unsigned version) {
  // Never to an HTTP/1.0 client, which cannot tell it from the answer
  // (RFC 9110 15.2); 100 Continue is ours to give, as we answer Expect.
  if (version < 11 || interim.result_int() == 100) co_return true;
  http::response<http::empty_body> out;
  out.version(11);
  out.result(interim.result_int());
  out.reason(interim.reason());
  std::string interim_via;
  for (const auto& [name, value] : WithoutHopByHop(ToHeaderList(interim))) {
    if (EqualsNoCase(name, "Via")) {
      interim_via += (interim_via.empty() ? "" : ", ") + value;
      continue;
    }
    out.insert(name, value);
  }
  out.set(http::field::via, interim_via.empty() ? via : interim_via + ", " + via);
  http::response_serializer<http::empty_body> sr{out};
  beast::error_code ec;
  c.client.expires_after(opt.client_timeout);
  co_await http::async_write_header(c.client, sr, redirect_error(use_awaitable, ec));
  co_return !ec;
}

awaitable<void> CachingProxy::Impl::Exchange(Conn& c, RequestParser& parser,
                                             http::request<http::empty_body>& out, const HostPort& where,
                                             OriginTrip& trip) {
  const bool had_body = !parser.is_done();
  const bool head = parser.get().method() == http::verb::head;
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    trip.failure = co_await ConnectOrigin(c, where.host, where.port, reused);
    if (!trip.failure.empty()) co_return;
    trip.request_time = UnixNow();
    trip.ec = co_await SendRequest(c, parser, out, trip.client_failed);
    if (trip.client_failed) co_return;
    if (!trip.ec) {
      // Interim answers (103 Early Hints, ...) go on to the client as they
      // come; the final one after them is the answer. An origin that never
      // stops sending interim answers has given a bad one.
      for (int interim = 0;; ++interim) {
        trip.rp = std::make_unique<ResponseParser>();
        trip.rp->header_limit(kOriginHeaderLimit);
        trip.rp->body_limit(kNoBodyLimit);
        if (head) trip.rp->skip(true);
        c.origin->expires_after(opt.origin_timeout);
        co_await http::async_read_header(*c.origin, c.origin_buffer, *trip.rp,
                                         redirect_error(use_awaitable, trip.ec));
        if (trip.ec || trip.rp->get().result_int() >= 200 || trip.rp->get().result_int() == 101) break;
        if (interim == kMaxInterimAnswers) {
          trip.ec = http::error::bad_status;
          break;
        }
        if (!co_await RelayInterim(c, trip.rp->get(), parser.get().version())) {
          trip.client_failed = true;
          co_return;
        }
      }
    }
    // A kept connection the origin closed meanwhile: once more on a new one.
    if (trip.ec && reused && attempt == 0 && !had_body && IsConnectionError(trip.ec) &&
        trip.ec != beast::error::timeout) {
      c.CloseOrigin();
      continue;
    }
    co_return;
  }
}

awaitable<bool> CachingProxy::Impl::RelayBody(Conn& c, ResponseParser& rp, bool client_chunked,
                                              std::unique_ptr<CacheEntryWriter>& writer,
                                              FlightGuard* flight) {
  auto& res = rp.get();
  beast::error_code ec;
  std::uint64_t stored = 0;
  while (!rp.is_done()) {
    res.body().data = c.chunk.data();
    res.body().size = c.chunk.size();
    c.origin->expires_after(opt.origin_timeout);
    co_await http::async_read(*c.origin, c.origin_buffer, rp, redirect_error(use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      // The origin broke off: nothing is committed and the client sees the cut.
      writer.reset();
      c.CloseOrigin();
      co_return false;
    }
    const std::size_t n = c.chunk.size() - res.body().size;
    if (n == 0) continue;
    stored += n;
    if (writer && (stored > MaxStoredBody() || !writer->Append(c.chunk.data(), n))) {
      writer.reset();
      if (flight) flight->Release();
    }
    // Committed before the client has the last byte, so that whoever it
    // tells next finds the entry.
    if (writer && rp.is_done()) {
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
    if (ec) {
      writer.reset();  // the client left: the half-read entry is discarded
      co_return false;
    }
  }
  co_return true;
}

std::uint64_t CachingProxy::Impl::MaxStoredBody() const {
  const std::uint64_t limit = store.Capacity();
  if (limit == 0 || opt.max_entry_share == 0) return kNoBodyLimit;
  return limit / opt.max_entry_share;
}

void CachingProxy::Impl::InvalidateAfterUnsafe(const Target& target, const HeaderList& response_headers) {
  store.Remove(target.key);
  for (std::string_view name : {"Location", "Content-Location"}) {
    for (const auto& [field, value] : response_headers) {
      if (!EqualsNoCase(field, name)) continue;
      if (auto key = SameOriginKey(target, value)) store.Remove(*key);
    }
  }
}

awaitable<bool> CachingProxy::Impl::Forward(Conn& c, RequestParser& parser, const Target& target,
                                            const HeaderList& headers, bool may_store,
                                            CacheEntryReader* validating, FlightGuard* flight) {
  auto& req = parser.get();
  const unsigned version = req.version();
  const bool head = req.method() == http::verb::head;
  const bool had_body = !parser.is_done();
  // A stored copy may stand in for an origin that fails its check (asked
  // when it fails, as the allowance may run out meanwhile).
  const auto may_serve_stale = [&] {
    return validating && !had_body && MayServeStaleOnError(validating->info(), headers, UnixNow());
  };

  // Pick the next hop and send.
  const bool via_upstream = ViaUpstream(target.authority);
  http::request<http::empty_body> out = OriginRequest(parser, target, headers, via_upstream, validating);
  const HostPort next_hop = via_upstream ? HostPort{upstream->host, upstream->port} : target.authority;
  OriginTrip trip;
  co_await Exchange(c, parser, out, next_hop, trip);
  if (trip.failure == "loop") {
    ++counters.refused;
    co_await SendSimple(c, 508, "Loop Detected", "the proxy does not forward to itself", false, version);
    co_return false;
  }
  if (!trip.failure.empty()) {
    if (may_serve_stale()) {
      ++counters.stale;
      co_return co_await ServeStored(c, parser, *validating, validating->info(), "STALE");
    }
    co_await SendSimple(c, 502, "Bad Gateway", "502 Bad Gateway: " + trip.failure,
                        !had_body && req.keep_alive(), version);
    co_return !had_body && req.keep_alive();
  }
  if (trip.client_failed) co_return false;
  if (trip.ec) {
    c.CloseOrigin();
    // An origin that is down or stalls does not cost the user a page we hold.
    if (may_serve_stale()) {
      ++counters.stale;
      co_return co_await ServeStored(c, parser, *validating, validating->info(), "STALE");
    }
    const bool timeout = trip.ec == beast::error::timeout;
    co_await SendSimple(c, timeout ? 504 : 502, timeout ? "Gateway Timeout" : "Bad Gateway",
                        timeout ? "the server did not answer in time" : "bad answer from the server", false,
                        version);
    co_return false;
  }

  // The answer's head.
  ResponseParser& rp = *trip.rp;
  auto& res = rp.get();
  const int status = res.result_int();
  if (status == 101) {
    c.CloseOrigin();
    co_await SendSimple(c, 502, "Bad Gateway", "protocol switch refused", false, version);
    co_return false;
  }
  if (opt.page_scopes && req.method() == http::verb::get) {
    // The address the answer came from, not what the name answers later,
    // decides what the page's links may reach. Through the upstream proxy
    // the origin's address is not ours to see.
    beast::error_code peer_ec;
    const auto peer = c.origin->socket().remote_endpoint(peer_ec);
    const bool seen = !via_upstream && !peer_ec;
    opt.page_scopes->Record(target.key, seen ? ScopeOf(peer.address().to_string()) : AddressScope::Public);
  }
  const std::int64_t response_time = UnixNow();
  const HeaderList response_headers = ToHeaderList(res.base());
  if (status >= 500 && may_serve_stale()) {
    c.CloseOrigin();
    ++counters.stale;
    co_return co_await ServeStored(c, parser, *validating, validating->info(), "STALE");
  }
  // What an unsafe method changed is not served from the store any more
  // (RFC 9111 4.4), and a method we do not know may be unsafe (M-SEARCH,
  // PROPPATCH); an error changed nothing.
  if (!IsSafeMethod(req.method_string()) && status < 400) InvalidateAfterUnsafe(target, response_headers);
  if (validating && status != 304) ++counters.misses;
  if (validating && status == 304) {
    if (!res.keep_alive() || !rp.is_done()) c.CloseOrigin();
    CacheEntryInfo info = validating->info();
    info.headers = MergeNotModified(info.headers, response_headers);
    info.validated_time = response_time;
    // A cookie the 304 sets is this client's: it gets it, the store does not.
    HeaderList kept;
    for (const auto& field : info.headers)
      if (!SetsCookie({field})) kept.push_back(field);
    store.UpdateHeaders(target.key, kept, response_time);
    ++counters.revalidated;
    co_return co_await ServeStored(c, parser, *validating, info, "REVALIDATED");
  }

  // Storability: only whole answers a shared cache may keep; only a small
  // known-length body holds the collapsed requests back.
  const bool has_body = !(head || status == 204 || status == 304 || (status >= 100 && status < 200));
  const bool eof_delimited = has_body && !rp.content_length() && !rp.chunked();
  // One answer may not push most of the store out: past its share it is
  // only streamed.
  const bool storable = may_store && req.method() == http::verb::get &&
                        SharedCacheMayStore("GET", headers, status, response_headers) &&
                        (!rp.content_length() || *rp.content_length() <= MaxStoredBody());
  if (flight && (!storable || !rp.content_length() || *rp.content_length() > opt.collapse_max_bytes))
    flight->Release();
  std::unique_ptr<CacheEntryWriter> writer;
  CacheEntryInfo entry_info;
  if (storable) {
    const ResponseHead answer{.key = target.key,
                              .status = status,
                              .reason = res.reason(),
                              .headers = response_headers,
                              .request_headers = headers,
                              .request_time = trip.request_time,
                              .response_time = response_time};
    writer = BeginEntry(store, answer, &entry_info);
  }
  const bool origin_keep_alive = res.keep_alive();

  // Others wait for this answer: a filler of its own reads the origin into
  // the entry, and this client, like them, is served from the entry, so
  // that none of them holds the others or the origin back.
  std::shared_ptr<Fill> fill;
  std::unique_ptr<CacheEntryReader> fill_reader;
  if (writer && flight && flight->Held() && has_body && rp.content_length() && !rp.is_done()) {
    fill_reader = writer->ReadBack();
    if (fill_reader) {
      fill = std::make_shared<Fill>();
      fill->info = std::move(entry_info);
      fill->info.body_size = *rp.content_length();
      fill->executor = c.client.get_executor();
      fill->origin.emplace(std::move(*c.origin));
      fill->origin_buffer = std::move(c.origin_buffer);
      fill->rp = std::move(trip.rp);
      {
        MutexLock lock(fill->mutex);  // not shared yet: the lock keeps the rule checkable
        fill->writer = std::move(writer);
      }
      c.origin.reset();
      c.CloseOrigin();
      c.origin_buffer = beast::flat_buffer(std::size_t{1024 * 1024});
      auto filler = flight->Take();
      filler->Publish(fill);
      asio::co_spawn(fill->executor, FillEntry(fill, std::move(filler)), asio::detached);
    }
  }

  // The client's head.
  http::response<http::empty_body> cr;
  cr.version(version == 10 ? 10 : 11);
  cr.result(static_cast<unsigned>(status));
  cr.reason(res.reason());
  cr.set("X-Cache", "MISS");
  std::string response_via;
  for (const auto& [name, value] : WithoutHopByHop(response_headers)) {
    if (EqualsNoCase(name, "Via")) {
      response_via += (response_via.empty() ? "" : ", ") + value;
      continue;
    }
    cr.insert(name, value);
  }
  cr.set(http::field::via, response_via.empty() ? via : response_via + ", " + via);
  if (OffersPrefetchRules(headers, status, response_headers))
    cr.insert("Speculation-Rules", PrefetchRulesHeaderValue());
  bool client_chunked = false;
  bool keep = req.keep_alive();
  if (eof_delimited || (has_body && rp.chunked())) {
    if (version >= 11) {
      client_chunked = true;
      cr.set(http::field::transfer_encoding, "chunked");
    } else {
      keep = false;
    }
  }
  cr.keep_alive(keep);
  http::response_serializer<http::empty_body> sr{cr};
  beast::error_code ec;
  c.client.expires_after(opt.client_timeout);
  co_await http::async_write_header(c.client, sr, redirect_error(use_awaitable, ec));
  if (ec) co_return false;

  if (fill) co_return co_await SendGrowingBody(c, *fill, *fill_reader) && keep;

  // The body, then the commit.
  if (has_body && !co_await RelayBody(c, rp, client_chunked, writer, flight)) co_return false;
  if (client_chunked) {
    c.client.expires_after(opt.client_timeout);
    co_await asio::async_write(c.client, http::make_chunk_last(), redirect_error(use_awaitable, ec));
    if (ec) co_return false;
  }
  if (writer && writer->Commit()) ++counters.stored;
  if (flight) flight->Release();
  if (eof_delimited || !origin_keep_alive) c.CloseOrigin();
  co_return keep;
}

}  // namespace velonix

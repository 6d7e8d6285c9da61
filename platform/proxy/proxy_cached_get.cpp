// Answers from the store, and misses collapsed so that concurrent requests
// for one URL share one origin request.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <vector>

#include "platform/http/content_coding.h"
#include "platform/proxy/freshness.h"
#include "platform/proxy/proxy_state.h"

namespace velonix {

using namespace proxy_internal;

namespace proxy_internal {

std::unique_ptr<CacheEntryReader> Fill::OpenReader() {
  MutexLock lock(mutex);
  return writer ? writer->ReadBack() : nullptr;
}

void Fill::Append(const char* data, std::size_t n) {
  {
    MutexLock lock(mutex);
    const bool dropped = progress.in_entry != std::numeric_limits<std::uint64_t>::max();
    if (!dropped && !(writer && writer->Append(data, n))) {
      // The store could not take it (the store said why): the clients read
      // on from here, and the origin's stream stays whole for them.
      writer.reset();
      progress.in_entry = progress.written;
    }
    if (progress.in_entry != std::numeric_limits<std::uint64_t>::max()) held.append(data, n);
    progress.written += n;
  }
  Wake();
}

std::size_t Fill::CopyHeld(std::uint64_t at, char* out, std::size_t n) {
  MutexLock lock(mutex);
  if (at < progress.in_entry || at - progress.in_entry >= held.size()) return 0;
  const auto from = static_cast<std::size_t>(at - progress.in_entry);
  n = std::min(n, held.size() - from);
  std::copy_n(held.data() + from, n, out);
  return n;
}

bool Fill::Finish(bool ok) {
  bool committed = false;
  {
    MutexLock lock(mutex);
    // Readers keep their own descriptors: the body stays theirs to finish
    // even when the entry is not published.
    committed = ok && writer && writer->Commit();
    writer.reset();
    progress.done = ok;
    progress.failed = !ok;
  }
  Wake();
  return committed;
}

Fill::Progress Fill::Poll(std::uint64_t seen, const std::shared_ptr<asio::steady_timer>& timer) {
  MutexLock lock(mutex);
  if (timer && progress.written <= seen && !progress.done && !progress.failed) waiters.push_back(timer);
  return progress;
}

void Fill::Wake() {
  std::vector<std::weak_ptr<asio::steady_timer>> woken;
  {
    MutexLock lock(mutex);
    woken.swap(waiters);
  }
  for (auto& weak : woken)
    if (auto timer = weak.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

}  // namespace proxy_internal

namespace {

// A response head as it goes on the wire.
std::string SerializedHead(http::response<http::empty_body>& res) {
  http::response_serializer<http::empty_body> sr{res};
  sr.split(true);
  std::string out;
  beast::error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (const auto b : beast::buffers_range_ref(buffers))
        out.append(static_cast<const char*>(b.data()), b.size());
      sr.consume(beast::buffer_bytes(buffers));
    });
  }
  return out;
}

}  // namespace

void CachingProxy::Impl::FlightGuard::Publish(std::shared_ptr<Fill> fill) {
  if (!impl_) return;
  std::vector<std::weak_ptr<asio::steady_timer>> waiters;
  {
    MutexLock lock(impl_->flights_mutex);
    auto it = impl_->flights.find(key_);
    if (it == impl_->flights.end()) return;
    Flight& flight = *it->second;
    MutexLock flight_lock(flight.mutex);
    flight.fill = std::move(fill);
    waiters.swap(flight.waiters);
  }
  for (auto& weak : waiters)
    if (auto timer = weak.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

std::unique_ptr<CachingProxy::Impl::FlightGuard> CachingProxy::Impl::FlightGuard::Take() {
  auto taken = std::make_unique<FlightGuard>(impl_, key_);
  impl_ = nullptr;
  return taken;
}

void CachingProxy::Impl::FlightGuard::Release() {
  if (!impl_) return;
  std::vector<std::weak_ptr<asio::steady_timer>> waiters;
  {
    MutexLock lock(impl_->flights_mutex);
    auto it = impl_->flights.find(key_);
    if (it != impl_->flights.end()) {
      {
        Flight& flight = *it->second;
        MutexLock flight_lock(flight.mutex);
        flight.done = true;
        waiters.swap(flight.waiters);
      }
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

awaitable<bool> CachingProxy::Impl::JoinFlight(const std::string& key, std::unique_ptr<FlightGuard>& guard,
                                               std::shared_ptr<Fill>& fill) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  std::shared_ptr<Flight> flight;
  {
    MutexLock lock(flights_mutex);
    auto it = flights.find(key);
    if (it == flights.end()) {
      flights.emplace(key, std::make_shared<Flight>());
      guard = std::make_unique<FlightGuard>(this, key);
      co_return true;
    }
    flight = it->second;
    MutexLock flight_lock(flight->mutex);
    fill = flight->fill;
    if (!fill) flight->waiters.push_back(timer);
  }
  if (fill) co_return false;
  // The leader cancels the timer; the bound keeps a lost wake-up harmless.
  timer->expires_after(opt.origin_timeout + std::chrono::seconds(5));
  beast::error_code ec;
  co_await timer->async_wait(redirect_error(use_awaitable, ec));
  {
    MutexLock lock(flight->mutex);
    fill = flight->fill;
  }
  co_return false;
}

awaitable<void> CachingProxy::Impl::WaitForWorker(const std::string& key) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + opt.origin_timeout;
  while (store.Fetching(key) && !store.Contains(key) && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(2));
    beast::error_code ec;
    co_await timer.async_wait(redirect_error(use_awaitable, ec));
    if (ec) co_return;  // the proxy is closing
  }
}

awaitable<bool> CachingProxy::Impl::WaitForWorkerStart(const std::string& key) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kWorkerStartGrace;
  for (;;) {
    if (store.Fetching(key) || store.Contains(key)) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(2));
    beast::error_code ec;
    co_await timer.async_wait(redirect_error(use_awaitable, ec));
    if (ec) co_return false;  // the proxy is closing
  }
}

awaitable<bool> CachingProxy::Impl::CachedGet(Conn& c, RequestParser& parser, const Target& target,
                                              const HeaderList& headers) {
  const bool head = parser.get().method() == http::verb::head;
  const int mode = opt.sync_mode ? opt.sync_mode() : -1;
  const bool only_if_cached = CacheControlOf(headers).only_if_cached;
  // A prefetch only our rules asked for: a fresh entry, or a worker's fetch
  // in flight, or nothing; never a request at the origin.
  const bool our_prefetch = IsOurPrefetch(headers);
  bool waited = false;
  bool waited_for_worker = false;
  bool waited_for_start = false;
  for (;;) {
    std::unique_ptr<CacheEntryReader> reader = store.Open(target.key);
    // A body in a coding the client does not take, and that cannot be
    // decoded for it, is no answer: the origin is asked as for a miss.
    if (reader && (!VaryMatches(reader->info(), headers) || !StoredAnswerSuits(reader->info(), headers) ||
                   FormFor(reader->info().headers, headers) == StoredForm::kNone))
      reader.reset();
    if (reader) {
      const auto use = DecideStoredUse(reader->info(), headers, mode, opt.run_start_time, UnixNow());
      if (use == StoredUse::kServe || (only_if_cached && !RequiresValidation(reader->info()))) {
        ++counters.hits;
        co_return co_await ServeStored(c, parser, *reader, reader->info(), "HIT");
      }
      if (only_if_cached || our_prefetch) break;
      co_return co_await Forward(c, parser, target, headers, !head, reader.get(), nullptr);
    }
    if (only_if_cached) break;
    // A click on a link a worker is still loading joins that load: one
    // request at the origin.
    if (!waited_for_worker && store.Fetching(target.key)) {
      waited_for_worker = true;
      co_await WaitForWorker(target.key);
      continue;
    }
    // The browser asks the moment the pointer arrives, and the engine starts
    // that link a few milliseconds later: a moment for it to begin.
    if (our_prefetch && !waited_for_start) {
      waited_for_start = true;
      if (co_await WaitForWorkerStart(target.key)) continue;
    }
    if (our_prefetch) break;
    std::unique_ptr<FlightGuard> guard;
    if (!waited && parser.is_done()) {
      std::shared_ptr<Fill> fill;
      if (!co_await JoinFlight(target.key, guard, fill)) {
        waited = true;
        // The answer is on its way into the store: read it as it comes (in a
        // coding the client takes; to decode it, it waits for the whole).
        if (fill && VaryMatches(fill->info, headers) && StoredAnswerSuits(fill->info, headers) &&
            FormFor(fill->info.headers, headers) == StoredForm::kAsStored) {
          if (auto growing = fill->OpenReader()) {
            ++counters.hits;
            co_return co_await ServeStored(c, parser, *growing, fill->info, "HIT", fill.get());
          }
        }
        continue;
      }
      if (head) guard.reset();  // a HEAD answer fills no entry: do not hold others up
    }
    ++counters.misses;
    co_return co_await Forward(c, parser, target, headers, !head, nullptr, guard.get());
  }
  co_await SendSimple(c, 504, "Gateway Timeout",
                      our_prefetch ? "not prefetched from the cache" : "not in the cache (only-if-cached)",
                      parser.is_done(), parser.get().version(), "MISS");
  co_return parser.is_done() && parser.get().keep_alive();
}

awaitable<bool> CachingProxy::Impl::ServeStored(Conn& c, RequestParser& parser, CacheEntryReader& reader,
                                                const CacheEntryInfo& info, std::string_view label,
                                                Fill* growing) {
  const auto& req = parser.get();
  const HeaderList request_headers = ToHeaderList(req.base());
  const bool head = req.method() == http::verb::head;
  const bool not_modified = ClientHasCurrentCopy(info, request_headers);
  const int status = not_modified ? 304 : info.status;
  const bool has_body = !(status == 204 || status == 304 || (status >= 100 && status < 200));
  bool keep = req.keep_alive() && parser.is_done();
  // A client that does not take the stored coding gets the body decoded:
  // another representation, so its validator is a weak one, and its length
  // is known only at the end.
  const bool decoded = !growing && FormFor(info.headers, request_headers) == StoredForm::kDecoded;

  http::response<http::empty_body> res;
  res.version(req.version() == 10 ? 10 : 11);
  res.result(static_cast<unsigned>(status));
  res.reason(not_modified ? "Not Modified" : info.reason);
  for (const auto& [name, value] : info.headers) {
    if (EqualsNoCase(name, "Content-Length") || EqualsNoCase(name, "Transfer-Encoding") ||
        EqualsNoCase(name, "Age") || EqualsNoCase(name, "X-Cache") || EqualsNoCase(name, "Connection") ||
        EqualsNoCase(name, "Keep-Alive"))
      continue;
    if (not_modified && (EqualsNoCase(name, "Content-Type") || EqualsNoCase(name, "Content-Encoding")))
      continue;
    if (decoded && (EqualsNoCase(name, "Content-Encoding") || EqualsNoCase(name, "Content-MD5") ||
                    EqualsNoCase(name, "Content-Digest")))
      continue;
    if (decoded && EqualsNoCase(name, "ETag") && value.rfind("W/", 0) != 0) {
      res.insert(name, "W/" + value);
      continue;
    }
    res.insert(name, value);
  }
  res.set(http::field::age, std::to_string(CurrentAge(info, UnixNow())));
  res.set("X-Cache", label);
  res.insert(http::field::via, via);
  if (OffersPrefetchRules(request_headers, status, info.headers))
    res.insert("Speculation-Rules", PrefetchRulesHeaderValue());
  const bool chunked = has_body && decoded && req.version() >= 11;
  if (has_body && decoded && !chunked) keep = false;  // the end of the body is the end of the connection
  if (has_body && !decoded) res.set(http::field::content_length, std::to_string(info.body_size));
  if (chunked) res.chunked(true);
  res.keep_alive(keep);

  // The head leaves with the start of the body in one write: one segment (one
  // TLS record for a small answer) and no turn of the event loop between the
  // two, which a busy machine stretches to milliseconds.
  const std::string head_bytes = SerializedHead(res);
  beast::error_code ec;
  std::size_t at = 0;
  if (head_bytes.size() <= c.chunk.size() / 2 && has_body && !head && !growing && !decoded) {
    std::copy(head_bytes.begin(), head_bytes.end(), c.chunk.begin());
    at = head_bytes.size();
  } else {
    c.client.expires_after(opt.client_timeout);
    co_await asio::async_write(c.client, asio::buffer(head_bytes), redirect_error(use_awaitable, ec));
    if (ec) co_return false;
  }
  if (!has_body || head) co_return keep;
  if (growing) co_return co_await SendGrowingBody(c, *growing, reader) && keep;
  // Counted as the bytes go out, so that whoever saw the answer sees the count.
  if (decoded) {
    counters.served_bytes += info.body_size;
    co_return co_await SendDecodedBody(c, reader, info, chunked) && keep;
  }

  std::uint64_t sent = 0;
  while (sent < info.body_size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(c.chunk.size() - at, info.body_size - sent));
    const std::size_t n = reader.Read(c.chunk.data() + at, want);
    if (n == 0) break;
    counters.served_bytes += n;
    c.client.expires_after(opt.client_timeout);
    co_await asio::async_write(c.client, asio::buffer(c.chunk.data(), at + n),
                               redirect_error(use_awaitable, ec));
    if (ec) co_return false;
    at = 0;
    sent += n;
  }
  // An empty body, or none to read: the head still goes out.
  if (at > 0) {
    c.client.expires_after(opt.client_timeout);
    co_await asio::async_write(c.client, asio::buffer(c.chunk.data(), at), redirect_error(use_awaitable, ec));
    if (ec) co_return false;
  }
  // A body shorter than its entry says: the client sees the connection end early.
  if (sent < info.body_size) co_return false;
  co_return keep;
}

awaitable<bool> CachingProxy::Impl::SendDecodedBody(Conn& c, CacheEntryReader& reader,
                                                    const CacheEntryInfo& info, bool chunked) {
  auto decoder = ContentDecoder::For(ContentCodingOf(info.headers), kMaxDecodedBody);
  if (!decoder) co_return false;
  std::vector<char> encoded(kChunk);
  std::uint64_t read = 0;
  bool ended = false;
  beast::error_code ec;
  for (;;) {
    std::size_t got = 0;
    if (decoder->Take(c.chunk.data(), c.chunk.size(), got) != ContentDecoder::Status::kOk) break;
    if (got > 0) {
      c.client.expires_after(opt.client_timeout);
      if (chunked) {
        co_await asio::async_write(c.client, http::make_chunk(asio::buffer(c.chunk.data(), got)),
                                   redirect_error(use_awaitable, ec));
      } else {
        co_await asio::async_write(c.client, asio::buffer(c.chunk.data(), got),
                                   redirect_error(use_awaitable, ec));
      }
      if (ec) co_return false;
      continue;
    }
    if (ended) {
      if (!chunked) co_return true;
      c.client.expires_after(opt.client_timeout);
      co_await asio::async_write(c.client, http::make_chunk_last(), redirect_error(use_awaitable, ec));
      co_return !ec;
    }
    const std::size_t n =
        reader.Read(encoded.data(),
                    static_cast<std::size_t>(std::min<std::uint64_t>(encoded.size(), info.body_size - read)));
    if (n == 0) {
      // A body shorter than its entry says: the client sees the cut.
      if (read < info.body_size) co_return false;
      if (decoder->End() != ContentDecoder::Status::kOk) break;
      ended = true;
      continue;
    }
    read += n;
    decoder->Put(encoded.data(), n);
  }
  // Stored as the origin sent it to a browser that took it: this client
  // sees the body end early rather than a wrong one end well, and the next
  // one the origin's answer.
  std::fprintf(stderr, "velonix: proxy: the stored body of %s %s\n",
               info.url.substr(0, info.url.find_first_of("?#")).c_str(), decoder->Failure().c_str());
  store.Remove(info.url);
  co_return false;
}

awaitable<bool> CachingProxy::Impl::SendGrowingBody(Conn& c, Fill& fill, CacheEntryReader& reader) {
  auto executor = co_await asio::this_coro::executor;
  const std::uint64_t total = fill.info.body_size;
  std::uint64_t sent = 0;
  beast::error_code ec;
  while (sent < total) {
    auto timer = std::make_shared<asio::steady_timer>(executor);
    const Fill::Progress now = fill.Poll(sent, timer);
    if (now.written > sent) {
      // What the entry holds comes from it; past that, from what the fill held.
      const bool from_entry = sent < now.in_entry;
      const std::uint64_t readable = from_entry ? std::min(now.written, now.in_entry) : now.written;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, readable - sent));
      const std::size_t n =
          from_entry ? reader.Read(c.chunk.data(), want) : fill.CopyHeld(sent, c.chunk.data(), want);
      if (n == 0) co_return false;
      c.client.expires_after(opt.client_timeout);
      co_await asio::async_write(c.client, asio::buffer(c.chunk.data(), n),
                                 redirect_error(use_awaitable, ec));
      if (ec) co_return false;
      sent += n;
      continue;
    }
    // The origin broke off: the client sees the cut, as on a direct miss.
    if (now.failed || now.done || stopping) co_return false;
    // The filler's own origin timeout ends a stall first; this bounds a lost wake-up.
    timer->expires_after(opt.origin_timeout + std::chrono::seconds(5));
    co_await timer->async_wait(redirect_error(use_awaitable, ec));
    if (!ec && fill.Poll(sent, nullptr).written <= sent) co_return false;
  }
  co_return true;
}

awaitable<void> CachingProxy::Impl::FillEntry(std::shared_ptr<Fill> fill,
                                              std::unique_ptr<FlightGuard> flight) {
  std::vector<char> chunk(kChunk);
  ResponseParser& rp = *fill->rp;
  bool ok = true;
  try {
    while (ok && !rp.is_done()) {
      rp.get().body().data = chunk.data();
      rp.get().body().size = chunk.size();
      beast::error_code ec;
      fill->origin->expires_after(opt.origin_timeout);
      co_await http::async_read(*fill->origin, fill->origin_buffer, rp, redirect_error(use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      const std::size_t n = chunk.size() - rp.get().body().size;
      ok = !ec && !stopping;
      if (ok && n > 0) fill->Append(chunk.data(), n);
    }
  } catch (const std::exception&) {
    ok = false;
  }
  beast::error_code ec;
  fill->origin->socket().shutdown(tcp::socket::shutdown_both, ec);
  fill->origin->close();
  if (fill->Finish(ok)) ++counters.stored;
  // Released after the commit, so that whoever comes next finds the entry.
  flight->Release();
}

}  // namespace velonix

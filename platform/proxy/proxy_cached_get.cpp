// Answers from the store, and misses collapsed so that concurrent requests
// for one URL share one origin request.
#include <algorithm>

#include "platform/proxy/freshness.h"
#include "platform/proxy/proxy_state.h"

namespace velonix {

using namespace proxy_internal;

void CachingProxy::Impl::FlightGuard::Release() {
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

awaitable<bool> CachingProxy::Impl::JoinFlight(const std::string& key, std::unique_ptr<FlightGuard>& guard) {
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

awaitable<bool> CachingProxy::Impl::CachedGet(Conn& c, RequestParser& parser, const Target& target,
                                              const HeaderList& headers) {
  const bool head = parser.get().method() == http::verb::head;
  const int mode = opt.sync_mode ? opt.sync_mode() : -1;
  const bool only_if_cached = CacheControlOf(headers).only_if_cached;
  bool waited = false;
  for (;;) {
    std::unique_ptr<CacheEntryReader> reader = store.Open(target.key);
    if (reader && (!VaryMatches(reader->info(), headers) || !StoredAnswerSuits(reader->info(), headers)))
      reader.reset();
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

awaitable<bool> CachingProxy::Impl::ServeStored(Conn& c, RequestParser& parser, CacheEntryReader& reader,
                                                const CacheEntryInfo& info, std::string_view label) {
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
    if (EqualsNoCase(name, "Content-Length") || EqualsNoCase(name, "Transfer-Encoding") ||
        EqualsNoCase(name, "Age") || EqualsNoCase(name, "X-Cache") || EqualsNoCase(name, "Connection") ||
        EqualsNoCase(name, "Keep-Alive"))
      continue;
    if (not_modified && (EqualsNoCase(name, "Content-Type") || EqualsNoCase(name, "Content-Encoding")))
      continue;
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
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, info.body_size - sent));
    const std::size_t n = reader.Read(c.chunk.data(), want);
    if (n == 0) break;
    c.client.expires_after(opt.client_timeout);
    co_await asio::async_write(c.client, asio::buffer(c.chunk.data(), n), redirect_error(use_awaitable, ec));
    if (ec) co_return false;
    sent += n;
  }
  // A body shorter than its entry says: the client sees the connection end early.
  if (sent < info.body_size) co_return false;
  co_return keep;
}

}  // namespace velonix

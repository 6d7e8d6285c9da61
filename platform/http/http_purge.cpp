// The purge queue: a removal from the store also asks the upstream proxy to
// forget its copy ("PURGE <url>"), later and in order, on one sender thread,
// so that no one waits on the network under the engine lock.
#include <boost/beast/http/empty_body.hpp>
#include <cstdio>

#include "platform/http/internet_state.h"
#include "platform/thread_name.h"

namespace velonix {

using namespace internet_internal;

// True only for a 200 answer. Runs on the sender thread without purge_mutex, so removals can still
// queue while it waits on the network.
bool BeastInternet::Impl::Purge(const HttpUrl& url) {
  const ProxyConfig* via = ProxyFor(url);
  // A shared cache holds no https pages: they pass it in tunnels.
  if (!via || url.secure || Clock::now().time_since_epoch().count() < purges_resume_at.load()) return false;
  // A connection of its own, bounded by purge_timeout as a whole.
  auto session = std::make_shared<Session>();
  auto connection = std::make_shared<Connection>();
  connection->session = session;
  const auto deadline = Clock::now() + options.purge_timeout;
  // Both limits sit in the stop check, which the blocking steps poll, so StopPurges can cut short
  // a purge already in flight.
  connection->SetStop([this, deadline] { return purge_stop.load() || Clock::now() >= deadline; });
  Request r;
  r.connection = connection;
  r.link = std::make_unique<HttpLink>("purge");
  http::request<http::empty_body> request{http::verb::purge, url.Key(), 11};
  request.set(http::field::host, Authority(url.where));
  request.set(http::field::connection, "close");
  if (!via->authorization.empty()) request.set(http::field::proxy_authorization, via->authorization);
  if (!Connect(r, via->where) || !Write(r, request) || !ReadHeader(r)) {
    // Any failed step starts the pause, a timeout included; an answer with another status does
    // not. Until it ends, URLs already queued are popped and dropped without touching the network.
    purges_resume_at = (Clock::now() + options.purge_pause).time_since_epoch().count();
    DropLink(r);
    return false;
  }
  DropLink(r);
  return r.status == 200;
}

bool BeastInternet::Impl::QueuePurge(const HttpUrl& url) {
  if (url.secure || !ProxyFor(url) || Clock::now().time_since_epoch().count() < purges_resume_at.load())
    return false;
  MutexLock lock(purge_mutex);
  // StopPurges sets the flag under this same mutex, so no sender can be started after it has taken
  // the thread to join.
  if (purge_stop) return false;
  // The purge in flight has left the queue and does not count: with a limit of 2, one may be
  // sending while two wait, and the next is refused.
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
  if (!purge_thread.joinable())
    purge_thread = std::thread([this] {
      NameThisThread("vx-purge");
      PurgeLoop();
    });
  purge_wake.NotifyOne();
  return true;
}

void BeastInternet::Impl::PurgeLoop() {
  for (;;) {
    HttpUrl url;
    {
      MutexLock lock(purge_mutex);
      while (!purge_stop && purge_queue.empty()) purge_wake.Wait(purge_mutex);
      if (purge_stop) {
        purge_queue.clear();
        purge_busy = false;
        purge_idle.NotifyAll();
        return;
      }
      url = std::move(purge_queue.front());
      purge_queue.pop_front();
      // Set under the same lock as the pop; otherwise WaitPurges could find the queue empty while
      // this URL is still being sent.
      purge_busy = true;
    }
    Purge(url);
    MutexLock lock(purge_mutex);
    purge_busy = false;
    if (purge_queue.empty()) {
      purge_overflowing = false;
      purge_idle.NotifyAll();
    }
  }
}

// True once nothing is queued or in flight, which also holds when a stop dropped the rest.
bool BeastInternet::Impl::WaitPurges(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  MutexLock lock(purge_mutex);
  while (!purge_queue.empty() || purge_busy) {
    if (!purge_idle.WaitUntil(purge_mutex, deadline)) return purge_queue.empty() && !purge_busy;
  }
  return true;
}

void BeastInternet::Impl::StopPurges() {
  std::thread sender;
  {
    MutexLock lock(purge_mutex);
    purge_stop = true;
    // Taken out under the lock but joined outside it: PurgeLoop needs purge_mutex to see the stop
    // and return.
    sender = std::move(purge_thread);
  }
  purge_wake.NotifyAll();
  if (sender.joinable()) sender.join();
}

bool BeastInternet::WaitForPurges(std::chrono::milliseconds timeout) { return impl_->WaitPurges(timeout); }

bool BeastInternet::DeleteUrlCacheEntry(const std::string& url) {
  bool removed = false;
  auto parsed = ParseHttpUrl(url);
  if (impl_->store) {
    removed = impl_->store->Remove(url);
    // Remove stands left of the || so that it runs even when the first spelling was found. For a
    // URL ending in "/a#x" the parsed target is "/a".
    if (parsed && parsed->Key() != url) removed = impl_->store->Remove(parsed->Key()) || removed;
  }
  // The upstream is asked later, by the purge sender.
  if (parsed) impl_->QueuePurge(*parsed);
  if (!removed) SetError(kErrorItemNotFound);
  return removed;
}

}  // namespace velonix

/*
 * Keeps idle HTTP connections between transfers and lets one caller at a time claim the first TLS
 * connection to an origin. Give stamps a link with its expiry and files it under its origin; Take
 * sweeps out expired links, then probes the newest ones until one is silent. BeginFirst and
 * FirstDone bracket a claim in first_under_way_, while known_ remembers the origins that
 * succeeded. One mutex guards this shared state.
 */
#include "platform/http/connection_pool.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

namespace velonix {

namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

HttpLink::HttpLink(std::string origin_key) : origin(std::move(origin_key)) { plain.emplace(io); }

HttpLink::HttpLink(std::string origin_key, tls::ClientContext& tls_context) : origin(std::move(origin_key)) {
  tls.emplace(io, tls_context.context());
}

boost::asio::ip::tcp::socket& HttpLink::Socket() {
  return tls ? beast::get_lowest_layer(*tls).socket() : plain->socket();
}

bool HttpLink::Quiet() {
  auto& socket = Socket();
  if (!socket.is_open()) return false;
  // Bytes OpenSSL has already decrypted no longer show on the socket, so poll alone would miss
  // them.
  if (tls && SSL_pending(tls->native_handle()) > 0) return false;
  pollfd fd{socket.native_handle(), POLLIN, 0};
  const int ready = ::poll(&fd, 1, 0);
  // A peer's close makes the socket readable just as data does, and an error gives -1, so only 0
  // means open and silent.
  return ready == 0;
}

bool HttpLink::HasStrayBytes() {
  auto& socket = Socket();
  if (tls || !socket.is_open()) return false;
  char byte = 0;
  // An orderly close gives 0 and an empty queue gives -1, so neither counts; MSG_PEEK leaves the
  // byte in place for the real read.
  return ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

ConnectionPool::ConnectionPool(std::size_t per_origin, std::size_t total, std::chrono::milliseconds keep)
    : per_origin_(per_origin), total_(total), keep_(keep) {}

ConnectionPool::~ConnectionPool() = default;

// Callers declare dropped before taking the lock, so it is destroyed after the unlock and the
// sockets close then.
void ConnectionPool::SweepLocked(Clock::time_point now, std::vector<std::unique_ptr<HttpLink>>& dropped) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& links = it->second;
    for (auto link = links.begin(); link != links.end();) {
      if ((*link)->idle_until <= now) {
        dropped.push_back(std::move(*link));
        link = links.erase(link);
        --idle_count_;
      } else {
        ++link;
      }
    }
    it = links.empty() ? idle_.erase(it) : std::next(it);
  }
}

std::unique_ptr<HttpLink> ConnectionPool::Take(const std::string& origin) {
  // Links are closed outside the lock.
  std::vector<std::unique_ptr<HttpLink>> dropped;
  std::unique_ptr<HttpLink> found;
  {
    MutexLock lock(mutex_);
    SweepLocked(Clock::now(), dropped);
    auto it = idle_.find(origin);
    while (it != idle_.end() && !it->second.empty() && !found) {
      // The newest link is at the back and is tried first, being the least likely to have been
      // closed by the server.
      std::unique_ptr<HttpLink> link = std::move(it->second.back());
      it->second.pop_back();
      --idle_count_;
      if (link->Quiet()) {
        found = std::move(link);
      } else {
        dropped.push_back(std::move(link));  // closed by the server meanwhile
      }
    }
    if (it != idle_.end() && it->second.empty()) idle_.erase(it);
  }
  return found;
}

void ConnectionPool::Give(std::unique_ptr<HttpLink> link, std::chrono::milliseconds keep) {
  if (!link || per_origin_ == 0 || total_ == 0) return;
  // With keep_ at 30 s, a keep of 5 s stands, while 0 s or 60 s becomes 30 s.
  if (keep.count() <= 0 || keep > keep_) keep = keep_;
  const auto now = Clock::now();
  link->idle_until = now + keep;
  link->reused = true;
  std::vector<std::unique_ptr<HttpLink>> dropped;
  MutexLock lock(mutex_);
  SweepLocked(now, dropped);
  auto& links = idle_[link->origin];
  if (links.size() >= per_origin_) {
    dropped.push_back(std::move(links.front()));
    links.erase(links.begin());
    --idle_count_;
  }
  if (idle_count_ >= total_) {
    // The link idle longest, of any origin, makes room.
    auto oldest = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (!it->second.empty() &&
          (oldest == idle_.end() || it->second.front()->idle_until < oldest->second.front()->idle_until))
        oldest = it;
    }
    if (oldest != idle_.end()) {
      dropped.push_back(std::move(oldest->second.front()));
      oldest->second.erase(oldest->second.begin());
      --idle_count_;
    }
  }
  // The eviction above may have emptied this very vector. Empty map entries are erased only after
  // the push, because links refers into the map.
  links.push_back(std::move(link));
  ++idle_count_;
  for (auto it = idle_.begin(); it != idle_.end();) it = it->second.empty() ? idle_.erase(it) : std::next(it);
}

bool ConnectionPool::BeginFirst(const std::string& origin, const std::function<bool()>& stop,
                                Clock::time_point deadline, std::chrono::milliseconds poll) {
  for (;;) {
    {
      MutexLock lock(mutex_);
      if (known_.count(origin) != 0) return false;
      if (first_under_way_.count(origin) == 0) {
        first_under_way_.insert(origin);
        return true;
      }
      // Past the deadline or on a stop the caller goes on alone (and pays a
      // full handshake, or fails as it will anyway).
      if (Clock::now() >= deadline) return false;
    }
    // The stop check is the caller's code: asked without the pool's lock.
    if (stop && stop()) return false;
    MutexLock lock(mutex_);
    // The state is checked again because FirstDone may have run while the lock was free for the
    // stop check; its notification would otherwise be missed and a whole poll interval wasted.
    if (known_.count(origin) == 0 && first_under_way_.count(origin) != 0) first_done_.WaitFor(mutex_, poll);
  }
}

// Only the caller that got true from BeginFirst may call this, since it erases the origin's claim
// whoever holds it. After a failure the origin stays unknown, so a waiter can claim the next
// attempt.
void ConnectionPool::FirstDone(const std::string& origin, bool ok) {
  {
    MutexLock lock(mutex_);
    first_under_way_.erase(origin);
    if (ok) {
      // Bounds the set's memory; forgotten origins simply go through a first connection again.
      if (known_.size() >= 4096) known_.clear();
      known_.insert(origin);
    }
  }
  first_done_.NotifyAll();
}

std::size_t ConnectionPool::IdleCount() const {
  MutexLock lock(mutex_);
  return idle_count_;
}

std::size_t ConnectionPool::Opened() const {
  MutexLock lock(mutex_);
  return opened_;
}

void ConnectionPool::CountOpened() {
  MutexLock lock(mutex_);
  ++opened_;
}

}  // namespace velonix

// Kept-alive connections of the HTTP client, plain or TLS, by origin.
//
// An HttpLink is one connection with the io_context that runs it, so that it
// can pass from one transfer (and thread) to the next. The pool keeps a few
// idle links per origin ("https://host:port via proxy"), drops those idle
// longer than their keep time, and hands out only links on which nothing is
// waiting to be read (a link the server closed, or one carrying stray bytes,
// is closed instead). It also lets the first TLS connection to an origin go
// alone, so that the ones behind it resume its session.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/tls/tls_client.h"

namespace velonix {

struct HttpLink {
  explicit HttpLink(std::string origin);                          // plain
  HttpLink(std::string origin, tls::ClientContext& tls_context);  // TLS
  HttpLink(const HttpLink&) = delete;
  HttpLink& operator=(const HttpLink&) = delete;

  [[nodiscard]] boost::asio::ip::tcp::socket& Socket();
  [[nodiscard]] bool Secure() const { return tls.has_value(); }

  template <class F>
  void Visit(F&& f) {
    if (tls) {
      f(*tls);
    } else {
      f(*plain);
    }
  }

  // Nothing is waiting to be read and the peer has not closed: fit for the
  // next request.
  [[nodiscard]] bool Quiet();
  // Bytes (not an orderly close) are waiting on a plain link.
  [[nodiscard]] bool HasStrayBytes();

  const std::string origin;
  boost::asio::io_context io;  // before the streams, which use it
  std::optional<boost::beast::tcp_stream> plain;
  std::optional<tls::TlsStream> tls;
  bool reused = false;  // has carried a request before
  int requests = 0;     // requests carried so far
  std::chrono::steady_clock::time_point idle_until{};
};

class ConnectionPool {
 public:
  ConnectionPool(std::size_t per_origin, std::size_t total, std::chrono::milliseconds keep);
  ~ConnectionPool();

  // A kept link to origin on which nothing is pending, or null.
  std::unique_ptr<HttpLink> Take(const std::string& origin);
  // Keeps link for the next request to its origin, for at most keep (the
  // pool's own limit when longer or zero).
  void Give(std::unique_ptr<HttpLink> link, std::chrono::milliseconds keep = {});

  // The first TLS connection to an origin goes alone: true when the caller
  // is to make it (then it must call FirstDone), false when another one did
  // and succeeded meanwhile or the origin is known. Waits while another is
  // under way, asking `stop` every `poll`, until `deadline`.
  bool BeginFirst(const std::string& origin, const std::function<bool()>& stop,
                  std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds poll);
  void FirstDone(const std::string& origin, bool ok);

  [[nodiscard]] std::size_t IdleCount() const;
  [[nodiscard]] std::size_t Opened() const;  // links counted by CountOpened
  void CountOpened();

 private:
  void SweepLocked(std::chrono::steady_clock::time_point now, std::vector<std::unique_ptr<HttpLink>>& dropped)
      REQUIRES(mutex_);

  const std::size_t per_origin_;
  const std::size_t total_;
  const std::chrono::milliseconds keep_;
  mutable Mutex mutex_;
  CondVar first_done_;
  std::map<std::string, std::vector<std::unique_ptr<HttpLink>>> idle_ GUARDED_BY(mutex_);  // newest last
  std::size_t idle_count_ GUARDED_BY(mutex_) = 0;
  std::set<std::string> first_under_way_ GUARDED_BY(mutex_);
  std::set<std::string> known_ GUARDED_BY(mutex_);  // origins with a successful TLS connection
  std::size_t opened_ GUARDED_BY(mutex_) = 0;
};

}  // namespace velonix

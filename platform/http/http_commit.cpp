// The commit to the store: a response a shared cache may keep is written
// into an entry as its body is read, and published only when the body came
// whole and nothing followed it; then its connection may be kept.
#include "platform/http/internet_state.h"
#include "platform/store/http_cache_rules.h"
#include "platform/store/response_entry.h"

namespace velonix {

using namespace internet_internal;

bool BeastInternet::Impl::NothingFollows(Request& r) {
  if (r.eof_body) return true;
  if (r.buffer.size() > 0) return false;
  // A connection kept open has nothing to wait for: only bytes already
  // here can tell.
  if (r.keep_alive) return !r.link->HasStrayBytes();
  char byte = 0;
  bool done = false;
  std::size_t n = 0;
  r.link->Visit([&](auto& stream) {
    stream.async_read_some(asio::buffer(&byte, 1), [&](const boost::system::error_code&, std::size_t count) {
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

void BeastInternet::Impl::Recycle(Request& r) {
  if (!r.link) return;
  if (r.keep_alive && r.buffer.size() == 0 && r.link->Quiet() && !r.connection->Stopped()) {
    ++r.link->requests;
    pool->Give(std::move(r.link), r.keep);
  } else {
    DropLink(r);
  }
}

void BeastInternet::Impl::BeginEntry(Request& r) {
  r.writer.reset();
  if (!store || !SharedCacheMayStore("GET", r.request_headers, r.status, r.headers)) return;
  // A prefetch keeps no error page: the browser asks for it itself.
  if (r.connection->prefetch_for && r.status >= 400) return;
  const std::string key = r.url.Key();
  r.writer = velonix::BeginEntry(*store, {.key = key,
                                          .status = r.status,
                                          .reason = r.reason,
                                          .headers = r.headers,
                                          .request_headers = r.request_headers,
                                          .request_time = r.request_time,
                                          .response_time = UnixNow()});
}

bool BeastInternet::Impl::Finish(Request& r) {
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

bool BeastInternet::Impl::StoreRedirectBody(Request& r) {
  BeginEntry(r);
  std::uint64_t total = 0;
  char chunk[4096];
  std::size_t got = 0;
  bool whole = true;
  while (!r.parser->is_done()) {
    if (!ReadBody(r, chunk, sizeof chunk, got)) return false;
    total += got;
    // A larger redirect body is dropped, not stored.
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
  return true;
}

}  // namespace velonix

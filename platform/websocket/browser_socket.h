// Opening a WebSocket to a browser's debugging endpoint (Chromium's DevTools,
// Firefox's WebDriver BiDi): resolve, connect and handshake within one
// deadline, then the settings both connections run with.
//
// The request sends no Origin header (browsers refuse foreign origins) and
// names the connected address as Host (Firefox checks Host against the names
// it allows: an address always passes).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace velonix::browser_socket {

using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Opens `ws` (made on `ioc`, which nothing else runs meanwhile) to
// ws://host:port<path>, giving up at `deadline`. Afterwards the websocket's
// own timeouts apply (pings keep a silent but live connection open and find
// a dead one), a message larger than `max_message` breaks the connection and
// `ioc` is ready to run again. Throws PlatformError naming the socket as
// `what` ("DevTools", "WebDriver BiDi").
void Open(boost::asio::io_context& ioc, Stream& ws, const std::string& host, std::uint16_t port,
          const std::string& path, std::chrono::steady_clock::time_point deadline, std::size_t max_message,
          const std::string& what);

// The owner's side of a connection's io_context, the same for both protocols.
// `Conn` has `ioc`, `broken`, `woken`, `events`, `options.cancel` and
// `ArmRead()`, all the owner thread's.

// Runs what is ready, without waiting.
template <class Conn>
void PollReady(Conn& s) {
  if (s.broken) return;
  s.ArmRead();
  if (s.ioc.stopped()) s.ioc.restart();
  s.ioc.poll();
}

// One handler at a time until something is for the owner (an event, a
// break, a Wake, a cancel) or `deadline`: an idle connection runs nothing but
// the websocket's own ping timer. True when events are waiting.
template <class Conn>
bool WaitForEvents(Conn& s, std::chrono::steady_clock::time_point deadline) {
  PollReady(s);
  while (s.events.empty() && !s.broken && !s.woken) {
    if (s.options.cancel && s.options.cancel->load()) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    s.ArmRead();
    if (s.ioc.stopped()) s.ioc.restart();
    s.ioc.run_one_until(deadline);
  }
  s.woken = false;
  return !s.events.empty();
}

// The one call another thread may make: post is the io_context's thread-safe
// way in, and the handler runs on the owner's thread, so `woken` stays the
// owner's alone.
template <class Conn>
void Wake(Conn* s) {
  boost::asio::post(s->ioc, [s] { s->woken = true; });
}

}  // namespace velonix::browser_socket

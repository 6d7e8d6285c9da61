// Opening a WebSocket to a browser's debugging endpoint (Chromium's DevTools,
// Firefox's WebDriver BiDi): resolve, connect and handshake within one
// deadline, then the settings every connection runs with (RpcConnection,
// rpc_connection.h, reads and writes the messages).
//
// The request sends no Origin header (browsers refuse foreign origins) and
// names the connected address as Host (Firefox checks Host against the names
// it allows: an address always passes).
#pragma once

#include <boost/asio/io_context.hpp>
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

}  // namespace velonix::browser_socket

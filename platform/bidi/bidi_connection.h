// One WebSocket connection to a WebDriver BiDi endpoint (Firefox's
// ws://host:port/session): commands with answers, and events.
//
// The JSON-RPC part (ids, answers, events, timeouts, the owner's wait and
// wake, what happens when the connection breaks) is RpcConnection's
// (platform/websocket/rpc_connection.h); this adds the BiDi shapes: an event
// is a message of type "event", an answer is a success or an error with its
// code ("no such frame") and message, and a session is ended politely.
//
// Not thread-safe: one thread owns a connection; only Wake may come from
// another.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/websocket/rpc_connection.h"

namespace velonix::bidi {

inline constexpr const char* kDefaultEndpoint = "ws://127.0.0.1:9222/session";

struct Endpoint {
  std::string host;  // name (lower case) or address, without brackets
  std::uint16_t port = 9222;
  std::string path = "/session";
};

// Parses "ws://host:port/session", "ws://host:port" (path /session) or
// "host:port", host:port as ParseHostPort reads it (port 9222 when none).
// IPv6 addresses go in brackets. Throws PlatformError otherwise.
Endpoint ParseEndpoint(const std::string& url);

using BidiEvent = browser_socket::RpcEvent;
// One command of a batch and, after CallMany, its result or its error code
// and text.
using BidiCommand = browser_socket::RpcCommand;

class BidiConnection final : public browser_socket::RpcConnection {
 public:
  struct Options : RpcConnection::Options {
    Options() { max_message = 32u << 20; }
  };

  // Connects to ws://<endpoint.host>:<port><path>. Throws PlatformError.
  BidiConnection(const Endpoint& endpoint, const Options& options);

  // Sends one command and returns its "result". Throws PlatformError on an
  // error answer, a timeout or a broken connection.
  nlohmann::json Call(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                      std::optional<std::chrono::milliseconds> timeout = {}) {
    return RpcConnection::Call(method, std::move(params), {}, timeout);
  }

  // Ends the session this connection opened (session.end) and closes the
  // socket, waiting at most `timeout` whatever the cancel flag says. Firefox
  // keeps a session whose socket merely went away, and takes no second one.
  void EndSession(std::chrono::milliseconds timeout);
};

}  // namespace velonix::bidi

// One WebSocket connection to Chromium's DevTools protocol: commands with
// answers, events, and the flat sessions of attached targets (a command's and
// an event's "sessionId").
//
// The JSON-RPC part (ids, answers, events, timeouts, the owner's wait and
// wake, what happens when the connection breaks) is RpcConnection's
// (platform/websocket/rpc_connection.h); this adds the DevTools path, the
// session routing and the DevTools error answer ({"error": {"message"}}).
//
// Not thread-safe: one thread owns a connection; only Wake may come from
// another.
#pragma once

#include <string>

#include "platform/devtools/devtools_http.h"
#include "platform/websocket/rpc_connection.h"

namespace velonix::devtools {

using CdpEvent = browser_socket::RpcEvent;
// One command of a batch and, after CallMany, its result or its error text.
using CdpCommand = browser_socket::RpcCommand;

class CdpConnection final : public browser_socket::RpcConnection {
 public:
  struct Options : RpcConnection::Options {
    Options() { max_message = 8u << 20; }
  };

  // Connects to ws://<endpoint><path>; path must start with "/devtools/".
  // Throws PlatformError.
  CdpConnection(const Endpoint& endpoint, const std::string& path, const Options& options = Options());
};

// Starts the path of webSocketDebuggerUrl ("ws://host:port/devtools/...") and
// checks it; the host part is ignored, the connection always goes to the
// endpoint asked. Throws PlatformError when it is not a DevTools path.
std::string DevToolsPathOf(const std::string& websocket_url);

}  // namespace velonix::devtools

// One WebSocket connection to Chromium's DevTools protocol: commands with
// answers, events, and the flat sessions of attached targets.
//
// Calls are blocking and bounded: each waits for its answer at most its
// timeout; an answer that comes later is dropped. A read is always pending
// underneath, so a late answer or an event never blocks the next call. The
// connection sends no Origin header (Chromium refuses foreign origins), names
// the connected address as Host, and refuses any message larger than the
// message limit (the connection then breaks). Once broken (the browser went
// away, a write stalled, a message was too large), every call throws
// PlatformError and Broken() is true; the owner makes a new connection.
//
// Not thread-safe: one thread owns a connection; only Wake may come from
// another.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/devtools/devtools_http.h"

namespace velonix::devtools {

struct CdpEvent {
  std::string method;
  nlohmann::json params;
  std::string session;  // empty: the connection's own target
};

// One command of a batch and, after CallMany, its answer.
struct CdpCommand {
  std::string method;
  nlohmann::json params = nlohmann::json::object();
  std::string session;
  // Filled by CallMany: the "result" object, or the error text.
  std::optional<nlohmann::json> result;
  std::string error;
};

class CdpConnection {
 public:
  struct Options {
    std::size_t max_message = 8u << 20;
    std::size_t max_events = 4096;  // older events are dropped beyond this
    std::chrono::milliseconds connect_timeout{2500};
    std::chrono::milliseconds call_timeout{2500};
    // When set and true, waiting calls give up at once (the owner is closing).
    const std::atomic<bool>* cancel = nullptr;
  };

  // Connects to ws://<endpoint><path>; path must start with "/devtools/".
  // Throws PlatformError.
  CdpConnection(const Endpoint& endpoint, const std::string& path, Options options);
  CdpConnection(const Endpoint& endpoint, const std::string& path);
  ~CdpConnection();
  CdpConnection(const CdpConnection&) = delete;
  CdpConnection& operator=(const CdpConnection&) = delete;

  // Sends one command and returns its "result". Throws PlatformError on an
  // error answer, a timeout or a broken connection.
  nlohmann::json Call(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                      const std::string& session = {}, std::optional<std::chrono::milliseconds> timeout = {});

  // Sends the commands together and waits for all of their answers until one
  // shared timeout; each command gets its result or its error. Throws only
  // when the connection breaks.
  void CallMany(std::vector<CdpCommand>& commands, std::optional<std::chrono::milliseconds> timeout = {});

  // Handles whatever has arrived, without waiting.
  void Poll();
  // Sleeps on the socket until an event has arrived (true), or until the
  // deadline, a Wake, a cancel or a broken connection (false). No timer of
  // its own wakes it in between.
  bool WaitForEvents(std::chrono::steady_clock::time_point deadline);
  // Makes the owner's WaitForEvents return soon (at once if it is waiting,
  // else the next one). The one call that may come from any thread, as long
  // as the connection lives.
  void Wake();
  // The events received so far, oldest first; the queue is emptied.
  std::vector<CdpEvent> TakeEvents();

  [[nodiscard]] bool Broken() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts the path of webSocketDebuggerUrl ("ws://host:port/devtools/...") and
// checks it; the host part is ignored, the connection always goes to the
// endpoint asked. Throws PlatformError when it is not a DevTools path.
std::string DevToolsPathOf(const std::string& websocket_url);

}  // namespace velonix::devtools

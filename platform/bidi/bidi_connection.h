// One WebSocket connection to a WebDriver BiDi endpoint (Firefox's
// ws://host:port/session): commands with answers, and events.
//
// Calls are blocking and bounded: each waits for its answer at most its
// timeout; an answer that comes later is dropped. A read is always pending
// underneath, so a late answer or an event never blocks the next call. The
// connection sends no Origin header, names the connected address as Host, and
// refuses any message larger than the message limit (the connection then
// breaks). Once broken (the browser went away, a write stalled, a message was
// too large), every call throws PlatformError and Broken() is true; the owner
// makes a new connection.
//
// Not thread-safe: one thread owns a connection; only Wake may come from
// another.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velonix::bidi {

inline constexpr const char* kDefaultEndpoint = "ws://127.0.0.1:9222/session";

struct Endpoint {
  std::string host;  // name or address as given, without brackets
  std::uint16_t port = 9222;
  std::string path = "/session";
};

// Parses "ws://host:port/session", "ws://host:port" (path /session) or
// "host:port". IPv6 addresses go in brackets. Throws PlatformError otherwise.
Endpoint ParseEndpoint(const std::string& url);

struct BidiEvent {
  std::string method;
  nlohmann::json params;
};

// One command of a batch and, after CallMany, its answer.
struct BidiCommand {
  std::string method;
  nlohmann::json params = nlohmann::json::object();
  // Filled by CallMany: the "result" object, or the error code and text.
  std::optional<nlohmann::json> result;
  std::string error;  // e.g. "no such frame: ..."
  std::string error_code;
};

class BidiConnection {
 public:
  struct Options {
    std::size_t max_message = 32u << 20;
    std::size_t max_events = 4096;  // older events are dropped beyond this
    std::chrono::milliseconds connect_timeout{2500};
    std::chrono::milliseconds call_timeout{2500};
    // When set and true, waiting calls give up at once (the owner is closing).
    const std::atomic<bool>* cancel = nullptr;
  };

  // Connects to ws://<endpoint.host>:<port><path>. Throws PlatformError.
  BidiConnection(const Endpoint& endpoint, Options options);
  ~BidiConnection();
  BidiConnection(const BidiConnection&) = delete;
  BidiConnection& operator=(const BidiConnection&) = delete;

  // Sends one command and returns its "result". Throws PlatformError on an
  // error answer, a timeout or a broken connection.
  nlohmann::json Call(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                      std::optional<std::chrono::milliseconds> timeout = {});

  // Sends the commands together and waits for all of their answers until one
  // shared timeout; each command gets its result or its error. Throws only
  // when the connection breaks.
  void CallMany(std::vector<BidiCommand>& commands, std::optional<std::chrono::milliseconds> timeout = {});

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
  std::vector<BidiEvent> TakeEvents();
  // True when events were dropped since the last call (the queue overflowed).
  bool TakeOverflow();

  [[nodiscard]] bool Broken() const;

  // Ends the session this connection opened (session.end) and closes the
  // socket, waiting at most `timeout` whatever the cancel flag says. Firefox
  // keeps a session whose socket merely went away, and takes no second one.
  void EndSession(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velonix::bidi

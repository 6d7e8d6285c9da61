// One JSON-RPC connection over a WebSocket to a browser's debugging endpoint:
// what Chromium's DevTools protocol and WebDriver BiDi share. Commands carry
// an id and wait for the answer with that id; every other message with a
// method is an event, queued for the owner.
//
// Calls are blocking and bounded: each waits for its answer at most its
// timeout; an answer that comes later is dropped. A read is always pending
// underneath, so a late answer or an event never blocks the next call. The
// socket is opened as browser_socket::Open says (no Origin header, the
// connected address as Host) and refuses any message larger than the message
// limit (the connection then breaks). Once broken (the browser went away, a
// write stalled, a message was too large), every call throws PlatformError
// and Broken() is true; the owner makes a new connection.
//
// What the protocols say differently comes in as a Dialect: the field that
// routes a message to a session (DevTools' flat sessions), the type an event
// carries (BiDi's "event"), and how an answer reads as a result or an error.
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

namespace velonix::browser_socket {

struct RpcEvent {
  std::string method;
  nlohmann::json params;
  std::string session;  // where the protocol has sessions; empty: the connection's own
};

// One command of a batch and, after CallMany, its answer.
struct RpcCommand {
  std::string method;
  nlohmann::json params = nlohmann::json::object();
  std::string session;  // where the protocol has sessions; empty: the connection's own
  // Filled by CallMany: the "result" object, or the error text (and the
  // protocol's error code, where it has one).
  std::optional<nlohmann::json> result;
  std::string error;       // e.g. "no such frame: ..."
  std::string error_code;  // e.g. "no such frame"
};

// A protocol's own reading of the messages.
struct Dialect {
  const char* what;           // names the socket in errors: "DevTools", "WebDriver BiDi"
  const char* session_field;  // null: the protocol has no sessions
  const char* event_type;     // null: any message with a method (and no id of ours) is an event
  // Fills command.result, or command.error (and error_code), from an answer.
  void (*read_answer)(nlohmann::json& answer, RpcCommand& command);
};

struct RpcOptions {
  std::size_t max_message = 8u << 20;
  std::size_t max_events = 4096;  // older events are dropped beyond this
  std::chrono::milliseconds connect_timeout{2500};
  std::chrono::milliseconds call_timeout{2500};
  // When set and true, waiting calls give up at once (the owner is closing).
  const std::atomic<bool>* cancel = nullptr;
};

class RpcConnection {
 public:
  using Options = RpcOptions;

  // Connects to ws://host:port<path>. Throws PlatformError.
  RpcConnection(const std::string& host, std::uint16_t port, const std::string& path, const Options& options,
                const Dialect& dialect);
  ~RpcConnection();
  RpcConnection(const RpcConnection&) = delete;
  RpcConnection& operator=(const RpcConnection&) = delete;

  // Sends one command and returns its "result". Throws PlatformError on an
  // error answer, a timeout or a broken connection.
  nlohmann::json Call(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                      const std::string& session = {}, std::optional<std::chrono::milliseconds> timeout = {});

  // Sends the commands together and waits for all of their answers until one
  // shared timeout; each command gets its result or its error. Throws only
  // when the connection breaks.
  void CallMany(std::vector<RpcCommand>& commands, std::optional<std::chrono::milliseconds> timeout = {});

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
  std::vector<RpcEvent> TakeEvents();
  // True when events were dropped since the last call (the queue overflowed).
  bool TakeOverflow();

  [[nodiscard]] bool Broken() const;

 protected:
  // From now on waiting calls do not look at the cancel flag: the owner
  // closes politely and bounds the wait itself.
  void IgnoreCancel();
  // Closes the socket; the connection is broken for `reason` from now on.
  void Close(const std::string& reason);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velonix::browser_socket

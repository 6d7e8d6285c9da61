#include "platform/bidi/bidi_connection.h"

#include <string_view>
#include <vector>

#include "platform/net_address.h"
#include "platform/platform_error.h"

namespace velonix::bidi {

namespace {

// {"type": "success", "id", "result"} or {"type": "error", "id", "error",
// "message"}.
void ReadAnswer(nlohmann::json& answer, BidiCommand& command) {
  const auto type = answer.find("type");
  const auto result = answer.find("result");
  if (type != answer.end() && *type == "success" && result != answer.end()) {
    command.result = std::move(*result);
    return;
  }
  const auto code = answer.find("error");
  const auto message = answer.find("message");
  command.error_code = code != answer.end() && code->is_string() ? code->get<std::string>() : "error";
  command.error = command.error_code;
  if (message != answer.end() && message->is_string())
    command.error += ": " + message->get<std::string>().substr(0, 300);
}

constexpr browser_socket::Dialect kBidi = {"WebDriver BiDi", nullptr, "event", &ReadAnswer};

}  // namespace

Endpoint ParseEndpoint(const std::string& url) {
  const std::string bad = "bad browser address '" + url + "' (expected ws://host:port/session)";
  std::string_view rest = url;
  if (rest.starts_with("ws://")) rest.remove_prefix(5);
  if (rest.find("://") != std::string_view::npos) throw PlatformError(bad);
  Endpoint endpoint;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    std::string_view path = rest.substr(slash);
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Only the session endpoint is ours to open.
    if (path != "/session" && path != "/") throw PlatformError(bad);
    rest = rest.substr(0, slash);
  }
  const auto where = ParseHostPort(rest, endpoint.port);
  if (!where) throw PlatformError(bad);
  endpoint.host = where->host;
  endpoint.port = where->port;
  return endpoint;
}

BidiConnection::BidiConnection(const Endpoint& endpoint, const Options& options)
    : RpcConnection(endpoint.host, endpoint.port, endpoint.path.empty() ? "/session" : endpoint.path, options,
                    kBidi) {}

void BidiConnection::EndSession(std::chrono::milliseconds timeout) {
  if (Broken()) return;
  IgnoreCancel();
  std::vector<BidiCommand> end(1);
  end[0].method = "session.end";
  try {
    CallMany(end, timeout);
  } catch (const PlatformError&) {
  }
  Close("session ended");
}

}  // namespace velonix::bidi

#include "platform/devtools/cdp_connection.h"

#include <string_view>

#include "platform/platform_error.h"

namespace velonix::devtools {

namespace {

// {"id", "result"} or {"id", "error": {"code", "message"}}.
void ReadAnswer(nlohmann::json& answer, CdpCommand& command) {
  if (const auto result = answer.find("result"); result != answer.end()) {
    command.result = std::move(*result);
    return;
  }
  const auto error = answer.find("error");
  command.error = "error answer";
  if (error != answer.end() && error->is_object()) {
    const auto message = error->find("message");
    if (message != error->end() && message->is_string()) command.error = message->get<std::string>();
  }
}

constexpr browser_socket::Dialect kDevTools = {"DevTools", "sessionId", nullptr, &ReadAnswer};

const std::string& CheckedPath(const std::string& path) {
  if (!path.starts_with("/devtools/")) throw PlatformError("unexpected DevTools path '" + path + "'");
  return path;
}

}  // namespace

std::string DevToolsPathOf(const std::string& websocket_url) {
  std::string_view rest = websocket_url;
  if (!rest.starts_with("ws://")) throw PlatformError("unexpected DevTools address '" + websocket_url + "'");
  rest.remove_prefix(5);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos)
    throw PlatformError("unexpected DevTools address '" + websocket_url + "'");
  std::string path(rest.substr(slash));
  if (!path.starts_with("/devtools/") || path.size() > 512 ||
      path.find_first_of(" \r\n?#") != std::string::npos || path.find("..") != std::string::npos)
    throw PlatformError("unexpected DevTools address '" + websocket_url + "'");
  return path;
}

CdpConnection::CdpConnection(const Endpoint& endpoint, const std::string& path, const Options& options)
    : RpcConnection(endpoint.host, endpoint.port, CheckedPath(path), options, kDevTools) {}

}  // namespace velonix::devtools

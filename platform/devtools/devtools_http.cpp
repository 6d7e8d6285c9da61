#include "platform/devtools/devtools_http.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "platform/net_address.h"
#include "platform/platform_error.h"

namespace velonix::devtools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

Endpoint ParseEndpoint(const std::string& url) {
  std::string_view rest = url;
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  if (rest.find("://") != std::string_view::npos)
    throw PlatformError("the browser address must be http://host:port");
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos)
    throw PlatformError("bad browser address '" + url + "'");

  Endpoint endpoint;
  const auto where = ParseHostPort(rest, endpoint.port);
  if (!where)
    throw PlatformError("bad browser address '" + url + "': give host:port with a port from 1 to 65535");
  endpoint.host = where->host;
  endpoint.port = where->port;
  return endpoint;
}

bool IsSafeTargetId(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

HttpAnswer HttpCall(const Endpoint& endpoint, std::string_view method, const std::string& target,
                    std::chrono::milliseconds timeout, std::size_t body_limit,
                    const std::atomic<bool>* cancel) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  tcp::resolver resolver(ioc);
  beast::error_code failure;
  std::optional<http::response_parser<http::string_body>> parser;
  parser.emplace();
  parser->body_limit(body_limit);
  parser->header_limit(64 * 1024);
  http::request<http::empty_body> request;
  beast::flat_buffer buffer;

  // The tcp_stream's expiry bounds every step; when it fires the pending
  // operation ends with beast::error::timeout and ioc.run() returns.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  stream.expires_at(deadline);

  auto on_read = [&](beast::error_code ec, std::size_t) { failure = ec; };
  auto on_write = [&](beast::error_code ec, std::size_t) {
    if (ec) {
      failure = ec;
      return;
    }
    http::async_read(stream, buffer, *parser, on_read);
  };
  auto on_connect = [&](beast::error_code ec, const tcp::endpoint& peer) {
    if (ec) {
      failure = ec;
      return;
    }
    // Chromium accepts only an IP address or "localhost" as Host.
    const auto address = peer.address();
    std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    request.version(11);
    request.method_string(method);
    request.target(target);
    request.set(http::field::host, host + ":" + std::to_string(endpoint.port));
    request.set(http::field::connection, "close");
    request.set(http::field::user_agent, "Velonix");
    http::async_write(stream, request, on_write);
  };
  auto on_resolve = [&](beast::error_code ec, const tcp::resolver::results_type& results) {
    if (ec) {
      failure = ec;
      return;
    }
    stream.async_connect(results, on_connect);
  };
  resolver.async_resolve(endpoint.host, std::to_string(endpoint.port), on_resolve);

  // The resolver is not covered by the stream's expiry.
  // In short steps, so that a cancel is seen soon.
  while (!ioc.stopped() && std::chrono::steady_clock::now() < deadline && !(cancel && cancel->load()))
    ioc.run_until(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  if (!ioc.stopped()) {
    resolver.cancel();
    stream.close();
    ioc.restart();
    ioc.run();
    throw PlatformError("the browser at " + endpoint.host + ":" + std::to_string(endpoint.port) +
                        " did not answer in time");
  }
  if (failure == asio::error::connection_refused)
    throw NoBrowserError("no browser at " + endpoint.host + ":" + std::to_string(endpoint.port) +
                         " (connection refused)");
  if (failure) {
    throw PlatformError("browser endpoint " + endpoint.host + ":" + std::to_string(endpoint.port) + ": " +
                        failure.message());
  }
  HttpAnswer answer;
  answer.status = static_cast<int>(parser->get().result_int());
  answer.body = std::move(parser->get().body());
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return answer;
}

}  // namespace velonix::devtools

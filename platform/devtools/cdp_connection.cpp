#include "platform/devtools/cdp_connection.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <set>

#include "platform/platform_error.h"
#include "platform/websocket/browser_socket.h"

namespace velonix::devtools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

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

struct CdpConnection::Impl {
  Options options;
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer read_buffer;
  bool reading = false;
  bool broken = false;
  bool woken = false;  // a Wake's handler ran since the last WaitForEvents
  std::string broken_reason;
  std::int64_t next_id = 1;
  // Ids of calls still waiting, and the answers that came for them.
  std::set<std::int64_t> waiting;
  std::map<std::int64_t, nlohmann::json> answers;
  std::deque<CdpEvent> events;

  void Break(const std::string& reason) {
    if (broken) return;
    broken = true;
    broken_reason = reason;
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  void ThrowIfBroken() const {
    if (broken) throw PlatformError("the browser connection is lost (" + broken_reason + ")");
  }

  void Dispatch(std::string_view text) {
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object()) return;  // not ours to judge; ignore
    const auto id = message.find("id");
    if (id != message.end() && id->is_number_integer()) {
      const std::int64_t key = id->get<std::int64_t>();
      if (waiting.erase(key) != 0) answers.emplace(key, std::move(message));
      return;
    }
    const auto method = message.find("method");
    if (method == message.end() || !method->is_string()) return;
    CdpEvent event;
    event.method = method->get<std::string>();
    if (auto params = message.find("params"); params != message.end()) event.params = std::move(*params);
    if (auto session = message.find("sessionId"); session != message.end() && session->is_string())
      event.session = session->get<std::string>();
    events.push_back(std::move(event));
    while (events.size() > options.max_events) events.pop_front();
  }

  // Keeps one read pending for as long as the connection lives.
  void ArmRead() {
    if (reading || broken) return;
    reading = true;
    ws.async_read(read_buffer, [this](beast::error_code ec, std::size_t) {
      reading = false;
      if (ec) {
        Break(ec.message());
        return;
      }
      const auto data = read_buffer.cdata();
      Dispatch(std::string_view(static_cast<const char*>(data.data()), data.size()));
      read_buffer.consume(read_buffer.size());
      ArmRead();
    });
  }

  // Runs handlers until `done`, the deadline or a cancel; in short steps so
  // that a cancel is seen soon.
  template <class Done>
  void RunUntil(Done done, Clock::time_point deadline,
                std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
    while (!done() && !broken) {
      if (options.cancel && options.cancel->load()) return;
      const auto now = Clock::now();
      if (now >= deadline) return;
      ArmRead();
      if (ioc.stopped()) ioc.restart();
      ioc.run_one_until(std::min(deadline, now + step));
    }
  }

  void Send(std::string text, Clock::time_point deadline) {
    // The handler may outlive this call when the write stalls, so what it
    // touches is shared with it.
    auto message = std::make_shared<std::string>(std::move(text));
    auto written = std::make_shared<bool>(false);
    ws.async_write(asio::buffer(*message), [this, message, written](beast::error_code ec, std::size_t) {
      *written = true;
      if (ec) Break(ec.message());
    });
    RunUntil([&] { return *written; }, deadline);
    if (!*written) Break("the browser stopped reading");
    ThrowIfBroken();
  }

  std::int64_t Start(const std::string& method, const nlohmann::json& params, const std::string& session,
                     Clock::time_point deadline) {
    const std::int64_t id = next_id++;
    nlohmann::json message = {{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty()) message["sessionId"] = session;
    waiting.insert(id);
    Send(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), deadline);
    return id;
  }
};

CdpConnection::CdpConnection(const Endpoint& endpoint, const std::string& path)
    : CdpConnection(endpoint, path, Options{}) {}

CdpConnection::CdpConnection(const Endpoint& endpoint, const std::string& path, Options options)
    : impl_(std::make_unique<Impl>()) {
  if (!path.starts_with("/devtools/")) throw PlatformError("unexpected DevTools path '" + path + "'");
  Impl& s = *impl_;
  s.options = options;
  browser_socket::Open(s.ioc, s.ws, endpoint.host, endpoint.port, path,
                       Clock::now() + options.connect_timeout, options.max_message, "DevTools");
}

CdpConnection::~CdpConnection() {
  Impl& s = *impl_;
  s.Break("closed");
  // Let the pending handlers see the closed socket before the stream goes.
  s.ioc.restart();
  s.ioc.run_for(std::chrono::milliseconds(500));
}

nlohmann::json CdpConnection::Call(const std::string& method, nlohmann::json params,
                                   const std::string& session,
                                   std::optional<std::chrono::milliseconds> timeout) {
  std::vector<CdpCommand> one(1);
  one[0].method = method;
  one[0].params = std::move(params);
  one[0].session = session;
  CallMany(one, timeout);
  if (!one[0].result) throw PlatformError(method + ": " + one[0].error);
  return std::move(*one[0].result);
}

void CdpConnection::CallMany(std::vector<CdpCommand>& commands,
                             std::optional<std::chrono::milliseconds> timeout) {
  Impl& s = *impl_;
  s.ThrowIfBroken();
  const auto deadline = Clock::now() + timeout.value_or(s.options.call_timeout);
  std::vector<std::int64_t> ids;
  ids.reserve(commands.size());
  for (auto& command : commands) {
    command.result.reset();
    command.error.clear();
    ids.push_back(s.Start(command.method, command.params, command.session, deadline));
  }
  auto all_answered = [&] {
    for (const auto id : ids)
      if (!s.answers.contains(id)) return false;
    return true;
  };
  s.RunUntil(all_answered, deadline);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    s.waiting.erase(ids[i]);
    const auto it = s.answers.find(ids[i]);
    if (it == s.answers.end()) {
      commands[i].error = s.broken ? "the browser connection is lost" : "no answer in time";
      continue;
    }
    nlohmann::json& answer = it->second;
    if (const auto result = answer.find("result"); result != answer.end()) {
      commands[i].result = std::move(*result);
    } else {
      const auto error = answer.find("error");
      std::string text = "error answer";
      if (error != answer.end() && error->is_object()) {
        const auto message = error->find("message");
        if (message != error->end() && message->is_string()) text = message->get<std::string>();
      }
      commands[i].error = text;
    }
    s.answers.erase(it);
  }
  s.ThrowIfBroken();
}

void CdpConnection::Poll() { browser_socket::PollReady(*impl_); }

bool CdpConnection::WaitForEvents(Clock::time_point deadline) {
  return browser_socket::WaitForEvents(*impl_, deadline);
}

void CdpConnection::Wake() { browser_socket::Wake(impl_.get()); }

std::vector<CdpEvent> CdpConnection::TakeEvents() {
  std::vector<CdpEvent> out(std::make_move_iterator(impl_->events.begin()),
                            std::make_move_iterator(impl_->events.end()));
  impl_->events.clear();
  return out;
}

bool CdpConnection::Broken() const { return impl_->broken; }

}  // namespace velonix::devtools

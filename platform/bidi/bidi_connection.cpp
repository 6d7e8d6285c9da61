#include "platform/bidi/bidi_connection.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <deque>
#include <map>
#include <set>

#include "platform/platform_error.h"
#include "platform/websocket/browser_socket.h"

namespace velonix::bidi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

Endpoint ParseEndpoint(const std::string& url) {
  const std::string bad = "bad browser address '" + url + "' (expected ws://host:port/session)";
  std::string_view rest = url;
  if (rest.starts_with("ws://")) rest.remove_prefix(5);
  if (rest.find("://") != std::string_view::npos) throw PlatformError(bad);
  Endpoint endpoint;
  const auto slash = rest.find('/');
  if (slash != std::string_view::npos) {
    std::string_view path = rest.substr(slash);
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Only the session endpoint is ours to open.
    if (path != "/session" && path != "/") throw PlatformError(bad);
    rest = rest.substr(0, slash);
  }
  if (rest.empty() || rest.find_first_of("?#@ ") != std::string_view::npos) throw PlatformError(bad);
  std::string_view port_text;
  if (rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) throw PlatformError(bad);
    endpoint.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') throw PlatformError(bad);
      port_text = rest.substr(1);
    }
  } else {
    const auto colon = rest.find(':');
    endpoint.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = rest.substr(colon + 1);
      if (port_text.empty()) throw PlatformError(bad);
    }
  }
  if (endpoint.host.empty()) throw PlatformError(bad);
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535)
      throw PlatformError(bad);
    endpoint.port = static_cast<std::uint16_t>(value);
  }
  return endpoint;
}

struct BidiConnection::Impl {
  Options options;
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer read_buffer;
  bool reading = false;
  bool broken = false;
  bool overflow = false;
  bool woken = false;  // a Wake's handler ran since the last WaitForEvents
  std::string broken_reason;
  std::int64_t next_id = 1;
  std::set<std::int64_t> waiting;
  std::map<std::int64_t, nlohmann::json> answers;
  std::deque<BidiEvent> events;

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
    const auto type = message.find("type");
    const auto method = message.find("method");
    if (type == message.end() || *type != "event" || method == message.end() || !method->is_string()) return;
    BidiEvent event;
    event.method = method->get<std::string>();
    if (auto params = message.find("params"); params != message.end()) event.params = std::move(*params);
    events.push_back(std::move(event));
    while (events.size() > options.max_events) {
      events.pop_front();
      overflow = true;
    }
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
  void RunUntil(Done done, Clock::time_point deadline) {
    while (!done() && !broken) {
      if (options.cancel && options.cancel->load()) return;
      const auto now = Clock::now();
      if (now >= deadline) return;
      ArmRead();
      if (ioc.stopped()) ioc.restart();
      ioc.run_one_until(std::min(deadline, now + std::chrono::milliseconds(50)));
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

  std::int64_t Start(const std::string& method, const nlohmann::json& params, Clock::time_point deadline) {
    const std::int64_t id = next_id++;
    nlohmann::json message = {{"id", id}, {"method", method}, {"params", params}};
    waiting.insert(id);
    Send(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), deadline);
    return id;
  }
};

BidiConnection::BidiConnection(const Endpoint& endpoint, Options options) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.options = options;
  const std::string path = endpoint.path.empty() ? "/session" : endpoint.path;
  browser_socket::Open(s.ioc, s.ws, endpoint.host, endpoint.port, path,
                       Clock::now() + options.connect_timeout, options.max_message, "WebDriver BiDi");
}

BidiConnection::~BidiConnection() {
  Impl& s = *impl_;
  s.Break("closed");
  // Let the pending handlers see the closed socket before the stream goes.
  s.ioc.restart();
  s.ioc.run_for(std::chrono::milliseconds(500));
}

nlohmann::json BidiConnection::Call(const std::string& method, nlohmann::json params,
                                    std::optional<std::chrono::milliseconds> timeout) {
  std::vector<BidiCommand> one(1);
  one[0].method = method;
  one[0].params = std::move(params);
  CallMany(one, timeout);
  if (!one[0].result) throw PlatformError(method + ": " + one[0].error);
  return std::move(*one[0].result);
}

void BidiConnection::CallMany(std::vector<BidiCommand>& commands,
                              std::optional<std::chrono::milliseconds> timeout) {
  Impl& s = *impl_;
  s.ThrowIfBroken();
  const auto deadline = Clock::now() + timeout.value_or(s.options.call_timeout);
  std::vector<std::int64_t> ids;
  ids.reserve(commands.size());
  for (auto& command : commands) {
    command.result.reset();
    command.error.clear();
    command.error_code.clear();
    ids.push_back(s.Start(command.method, command.params, deadline));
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
    const auto result = answer.find("result");
    if (answer.value("type", "") == "success" && result != answer.end()) {
      commands[i].result = std::move(*result);
    } else {
      const auto code = answer.find("error");
      const auto message = answer.find("message");
      commands[i].error_code = code != answer.end() && code->is_string() ? code->get<std::string>() : "error";
      commands[i].error = commands[i].error_code;
      if (message != answer.end() && message->is_string())
        commands[i].error += ": " + message->get<std::string>().substr(0, 300);
    }
    s.answers.erase(it);
  }
  s.ThrowIfBroken();
}

void BidiConnection::Poll() { browser_socket::PollReady(*impl_); }

bool BidiConnection::WaitForEvents(Clock::time_point deadline) {
  return browser_socket::WaitForEvents(*impl_, deadline);
}

void BidiConnection::Wake() { browser_socket::Wake(impl_.get()); }

std::vector<BidiEvent> BidiConnection::TakeEvents() {
  std::vector<BidiEvent> out(std::make_move_iterator(impl_->events.begin()),
                             std::make_move_iterator(impl_->events.end()));
  impl_->events.clear();
  return out;
}

bool BidiConnection::TakeOverflow() { return std::exchange(impl_->overflow, false); }

bool BidiConnection::Broken() const { return impl_->broken; }

void BidiConnection::EndSession(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  if (s.broken) return;
  s.options.cancel = nullptr;
  std::vector<BidiCommand> end(1);
  end[0].method = "session.end";
  try {
    CallMany(end, timeout);
  } catch (const PlatformError&) {
  }
  s.Break("session ended");
}

}  // namespace velonix::bidi

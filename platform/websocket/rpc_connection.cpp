#include "platform/websocket/rpc_connection.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include "platform/platform_error.h"
#include "platform/websocket/browser_socket.h"

namespace velonix::browser_socket {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

struct RpcConnection::Impl {
  Impl(const Options& o, const Dialect& d) : options(o), dialect(d) {}

  Options options;
  const Dialect dialect;
  asio::io_context ioc;
  Stream ws{ioc};
  beast::flat_buffer read_buffer;
  bool reading = false;
  bool broken = false;
  bool overflow = false;
  bool woken = false;  // a Wake's handler ran since the last WaitForEvents
  std::string broken_reason;
  std::int64_t next_id = 1;
  // Ids of calls still waiting, and the answers that came for them.
  std::set<std::int64_t> waiting;
  std::map<std::int64_t, nlohmann::json> answers;
  std::deque<RpcEvent> events;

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

  [[nodiscard]] bool Cancelled() const { return options.cancel && options.cancel->load(); }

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
    if (dialect.event_type) {
      const auto type = message.find("type");
      if (type == message.end() || *type != dialect.event_type) return;
    }
    RpcEvent event;
    event.method = method->get<std::string>();
    if (auto params = message.find("params"); params != message.end()) event.params = std::move(*params);
    if (dialect.session_field)
      if (auto session = message.find(dialect.session_field);
          session != message.end() && session->is_string())
        event.session = session->get<std::string>();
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
      if (Cancelled()) return;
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

  std::int64_t Start(const RpcCommand& command, Clock::time_point deadline) {
    const std::int64_t id = next_id++;
    nlohmann::json message = {{"id", id}, {"method", command.method}, {"params", command.params}};
    if (dialect.session_field && !command.session.empty()) message[dialect.session_field] = command.session;
    waiting.insert(id);
    Send(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), deadline);
    return id;
  }

  // Runs what is ready, without waiting.
  void PollReady() {
    if (broken) return;
    ArmRead();
    if (ioc.stopped()) ioc.restart();
    ioc.poll();
  }

  // One handler at a time until something is for the owner (an event, a
  // break, a Wake, a cancel) or `deadline`: an idle connection runs nothing
  // but the websocket's own ping timer.
  bool WaitForEvents(Clock::time_point deadline) {
    PollReady();
    while (events.empty() && !broken && !woken) {
      if (Cancelled()) break;
      if (Clock::now() >= deadline) break;
      ArmRead();
      if (ioc.stopped()) ioc.restart();
      ioc.run_one_until(deadline);
    }
    woken = false;
    return !events.empty();
  }
};

RpcConnection::RpcConnection(const std::string& host, std::uint16_t port, const std::string& path,
                             const Options& options, const Dialect& dialect)
    : impl_(std::make_unique<Impl>(options, dialect)) {
  Open(impl_->ioc, impl_->ws, host, port, path, Clock::now() + options.connect_timeout, options.max_message,
       dialect.what);
}

RpcConnection::~RpcConnection() {
  Impl& s = *impl_;
  s.Break("closed");
  // Let the pending handlers see the closed socket before the stream goes.
  s.ioc.restart();
  s.ioc.run_for(std::chrono::milliseconds(500));
}

nlohmann::json RpcConnection::Call(const std::string& method, nlohmann::json params,
                                   const std::string& session,
                                   std::optional<std::chrono::milliseconds> timeout) {
  std::vector<RpcCommand> one(1);
  one[0].method = method;
  one[0].params = std::move(params);
  one[0].session = session;
  CallMany(one, timeout);
  if (!one[0].result) throw PlatformError(method + ": " + one[0].error);
  return std::move(*one[0].result);
}

void RpcConnection::CallMany(std::vector<RpcCommand>& commands,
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
    ids.push_back(s.Start(command, deadline));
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
    s.dialect.read_answer(it->second, commands[i]);
    s.answers.erase(it);
  }
  s.ThrowIfBroken();
}

void RpcConnection::Poll() { impl_->PollReady(); }

bool RpcConnection::WaitForEvents(Clock::time_point deadline) { return impl_->WaitForEvents(deadline); }

void RpcConnection::Wake() {
  // post is the io_context's thread-safe way in, and the handler runs on the
  // owner's thread, so `woken` stays the owner's alone.
  Impl* s = impl_.get();
  asio::post(s->ioc, [s] { s->woken = true; });
}

std::vector<RpcEvent> RpcConnection::TakeEvents() {
  std::vector<RpcEvent> out(std::make_move_iterator(impl_->events.begin()),
                            std::make_move_iterator(impl_->events.end()));
  impl_->events.clear();
  return out;
}

bool RpcConnection::TakeOverflow() { return std::exchange(impl_->overflow, false); }

bool RpcConnection::Broken() const { return impl_->broken; }

void RpcConnection::IgnoreCancel() { impl_->options.cancel = nullptr; }

void RpcConnection::Close(const std::string& reason) { impl_->Break(reason); }

}  // namespace velonix::browser_socket

// The InternetApi front of the HTTP client: the handle table (sessions,
// connections and requests by handle value), the per-thread error, and the
// calls that hand each request to its steps (internet_state.h).
#include "platform/http/beast_internet.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/http/internet_state.h"
#include "platform/store/http_cache_rules.h"

namespace velonix {

using namespace internet_internal;

namespace internet_internal {

namespace {

thread_local std::uint32_t t_last_error = 0;
thread_local std::string t_last_detail;

}  // namespace

void SetError(std::uint32_t code, std::string detail) {
  t_last_error = code;
  t_last_detail = std::move(detail);
}

std::uint32_t LastError() { return t_last_error; }

const std::string& LastErrorText() { return t_last_detail; }

}  // namespace internet_internal

InternetHandleValue BeastInternet::Impl::Add(Object object) {
  MutexLock lock(handles_mutex);
  InternetHandleValue handle = next_handle++;
  if (next_handle > std::numeric_limits<std::int32_t>::max())
    next_handle = 1;  // stays a positive 32-bit value
  handles.emplace(handle, std::move(object));
  return handle;
}

template <class T>
std::shared_ptr<T> BeastInternet::Impl::Get(InternetHandleValue handle) {
  MutexLock lock(handles_mutex);
  auto it = handles.find(handle);
  if (it == handles.end()) {
    SetError(kErrorInvalidHandle);
    return nullptr;
  }
  auto* object = std::get_if<std::shared_ptr<T>>(&it->second);
  if (!object) {
    SetError(kErrorIncorrectHandleType);
    return nullptr;
  }
  return *object;
}

BeastInternet::BeastInternet(CacheStore* store, BeastInternetOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->store = store;
  impl_->options = std::move(options);
  if (impl_->options.stop_poll <= std::chrono::milliseconds(0))
    impl_->options.stop_poll = std::chrono::milliseconds(100);
  impl_->ReadProxies();
  impl_->pool = std::make_unique<ConnectionPool>(impl_->options.idle_per_origin, impl_->options.idle_total,
                                                 impl_->options.idle_keep);
}

BeastInternet::~BeastInternet() { impl_->StopPurges(); }

std::string BeastInternet::LastErrorDetail() { return LastErrorText(); }

std::size_t BeastInternet::ConnectionsOpened() const { return impl_->pool->Opened(); }

std::size_t BeastInternet::IdleConnections() const { return impl_->pool->IdleCount(); }

InternetHandleValue BeastInternet::InternetOpen(const std::string& agent, std::uint32_t, std::uint32_t) {
  auto session = std::make_shared<Session>();
  // The agent goes into a header line: keep it on one line.
  for (char c : agent) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) session->agent += c;
  }
  return impl_->Add(std::move(session));
}

InternetHandleValue BeastInternet::InternetConnect(InternetHandleValue internet, const std::string& server,
                                                   std::uint16_t port, std::uint32_t service) {
  auto session = impl_->Get<Session>(internet);
  if (!session) return 0;
  if (service != INTERNET_SERVICE_HTTP) {
    SetError(kErrorInvalidOperation);
    return 0;
  }
  if (!ParseUrlHost(server, port)) {
    SetError(kErrorInvalidUrl);
    return 0;
  }
  auto connection = std::make_shared<Connection>();
  connection->session = std::move(session);
  connection->server = server;
  connection->port = port;
  return impl_->Add(std::move(connection));
}

InternetHandleValue BeastInternet::HttpOpenRequest(InternetHandleValue connection_handle,
                                                   const std::string& verb, const std::string& object,
                                                   const std::string& accept, std::uint32_t flags) {
  auto connection = impl_->Get<Connection>(connection_handle);
  if (!connection) return 0;
  if (!verb.empty() && verb != "GET") {
    SetError(kErrorInvalidOperation);
    return 0;
  }
  auto request = std::make_shared<Request>();
  request->connection = std::move(connection);
  for (char c : accept) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) request->accept += c;
  }
  const bool secure = (flags & INTERNET_FLAG_SECURE) != 0;
  // No port (INTERNET_INVALID_PORT_NUMBER): the scheme's own.
  const std::uint16_t port = request->connection->port != INTERNET_INVALID_PORT_NUMBER
                                 ? request->connection->port
                             : secure ? INTERNET_DEFAULT_HTTPS_PORT
                                      : INTERNET_DEFAULT_HTTP_PORT;
  auto where = ParseUrlHost(request->connection->server, port);
  if (!where) {
    SetError(kErrorInvalidUrl);
    return 0;
  }
  request->url = HttpUrl{*where, MakeTarget(object), secure};
  return impl_->Add(std::move(request));
}

bool BeastInternet::HttpSendRequest(InternetHandleValue handle) {
  auto request = impl_->Get<Request>(handle);
  if (!request) return false;
  if (request->sent) {
    SetError(kErrorIncorrectHandleState);
    return false;
  }
  request->sent = true;
  const auto& options = impl_->options;
  const std::uint64_t limit = std::min<std::uint64_t>(options.transfer_size_limit, std::uint64_t{1} << 40);
  const auto by_rate = std::chrono::milliseconds(
      static_cast<std::int64_t>(limit * 1000 / std::max<std::uint64_t>(options.transfer_floor_rate, 1)));
  request->deadline = Clock::now() + std::max(options.transfer_floor_time, by_rate);
  if (!impl_->Send(*request)) {
    impl_->Fail(*request);
    return false;
  }
  return true;
}

bool BeastInternet::HttpQueryInfo(InternetHandleValue handle, std::uint32_t level, std::string& value,
                                  std::size_t capacity) {
  value.clear();
  auto request = impl_->Get<Request>(handle);
  if (!request) return false;
  if (!request->sent || request->status == 0) {
    SetError(kErrorIncorrectHandleState);
    return false;
  }
  std::string text;
  switch (level) {
    case 1:
    case HTTP_QUERY_CONTENT_LENGTH:
      if (!HasHeader(request->headers, level == 1 ? "Content-Type" : "Content-Length")) {
        SetError(kErrorHeaderNotFound);
        return false;
      }
      text = HeaderValue(request->headers, level == 1 ? "Content-Type" : "Content-Length");
      break;
    case HTTP_QUERY_STATUS_CODE:
      text = std::to_string(request->status);
      break;
    case 20:
      text = request->reason;
      break;
    case 22:
      text = "HTTP/1.1 " + std::to_string(request->status) + " " + request->reason + "\r\n";
      for (const auto& [name, v] : request->headers) text += name + ": " + v + "\r\n";
      text += "\r\n";
      break;
    default:
      SetError(kErrorHeaderNotFound);
      return false;
  }
  if (text.size() >= capacity) {
    SetError(kErrorInsufficientBuffer);
    return false;
  }
  value = std::move(text);
  return true;
}

bool BeastInternet::InternetReadFile(InternetHandleValue handle, char* buffer, std::uint32_t size,
                                     std::uint32_t* read) {
  if (read) *read = 0;
  auto request = impl_->Get<Request>(handle);
  if (!request) return false;
  Request& r = *request;
  if (!r.sent || r.failed || !r.parser) {
    SetError(kErrorIncorrectHandleState);
    return false;
  }
  if ((r.finished && r.decoded_at == r.decoded_rest.size()) || size == 0) return true;
  if (!buffer || !read) {
    SetError(kErrorInvalidOperation);
    return false;
  }
  std::size_t got = 0;
  if (r.decoder) {
    if (!impl_->ReadDecoded(r, buffer, size, got)) {
      impl_->Fail(r);
      return false;
    }
    *read = static_cast<std::uint32_t>(got);
    return true;
  }
  if (!impl_->ReadBody(r, buffer, size, got)) {
    impl_->Fail(r);
    return false;
  }
  r.wire_bytes += got;
  if (r.writer && got > 0 && !r.writer->Append(buffer, got))
    r.writer.reset();  // a full disk costs the entry only
  if (r.parser->is_done() && !impl_->Finish(r)) {
    impl_->Fail(r);
    return false;
  }
  *read = static_cast<std::uint32_t>(got);
  return true;
}

bool BeastInternet::InternetCloseHandle(InternetHandleValue handle) {
  Object object;
  {
    MutexLock lock(impl_->handles_mutex);
    auto it = impl_->handles.find(handle);
    if (it == impl_->handles.end()) {
      SetError(kErrorInvalidHandle);
      return false;
    }
    object = std::move(it->second);
    impl_->handles.erase(it);
  }
  // A request closed before its end discards what it wrote (its writer dies
  // uncommitted) and closes its socket, here or when its last user lets go.
  return true;
}

std::uint32_t BeastInternet::GetLastError() { return LastError(); }

void BeastInternet::SetStopCheck(InternetHandleValue handle, std::function<bool()> stop) {
  auto connection = impl_->Get<Connection>(handle);
  if (!connection) return;
  connection->SetStop(std::move(stop));
}

void BeastInternet::SetPrefetchFor(InternetHandleValue handle, AddressScope page) {
  if (auto connection = impl_->Get<Connection>(handle)) connection->prefetch_for = page;
}

void BeastInternet::SetSizeLimit(InternetHandleValue handle, std::uint64_t bytes) {
  if (auto connection = impl_->Get<Connection>(handle)) connection->size_limit = bytes;
}

std::optional<std::uint64_t> BeastInternet::BodyBytesOnWire(InternetHandleValue handle) {
  auto request = impl_->Get<Request>(handle);
  if (!request) return std::nullopt;
  return request->wire_bytes;
}

AddressScope BeastInternet::ServerScope(InternetHandleValue handle, const std::string& server) {
  auto connection = impl_->Get<Connection>(handle);
  auto where = ParseUrlHost(server, INTERNET_DEFAULT_HTTP_PORT);
  if (!connection || !where) return AddressScope::Public;
  Request r;
  r.connection = std::move(connection);
  std::vector<std::string> addresses;
  if (!impl_->ResolveHere(r, *where, addresses)) return AddressScope::Public;
  return ScopeOfAnswers(addresses);
}

AddressScope BeastInternet::ConnectedScope(InternetHandleValue handle) {
  auto request = impl_->Get<Request>(handle);
  return request ? request->connected_scope : AddressScope::Public;
}

std::uint64_t BeastInternet::PrivateAddressRefusals() { return impl_->address_policy.Refusals(); }

}  // namespace velonix

#include "platform/fake/fake_internet.h"

#include <algorithm>
#include <cstring>

namespace velonix {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(5);

}  // namespace

FakeInternet::Response FakeInternet::Page(std::string body, bool with_length) {
  Response response;
  if (with_length) response.content_length = std::to_string(body.size());
  response.body = std::move(body);
  return response;
}

FakeInternet::FakeInternet() {
  default_response_.status = 404;
  default_response_.content_length = "0";
}

FakeInternet::~FakeInternet() = default;

void FakeInternet::SetResponse(const std::string& url, Response response) {
  std::lock_guard lock(mutex_);
  responses_[url] = std::move(response);
}

void FakeInternet::SetDefaultResponse(Response response) {
  std::lock_guard lock(mutex_);
  default_response_ = std::move(response);
}

void FakeInternet::FailInternetOpen(std::uint32_t error_code) {
  std::lock_guard lock(mutex_);
  open_failure_ = error_code;
}

void FakeInternet::SetLastError(std::uint32_t code) {
  std::lock_guard lock(mutex_);
  SetError(code);
}

void FakeInternet::Release(const std::string& url) {
  {
    std::lock_guard lock(mutex_);
    ++releases_[url];
  }
  changed_.notify_all();
}

void FakeInternet::ReleaseAll() {
  {
    std::lock_guard lock(mutex_);
    release_all_ = true;
  }
  changed_.notify_all();
}

std::vector<FakeInternet::Call> FakeInternet::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<FakeInternet::Transfer> FakeInternet::Transfers() const {
  std::lock_guard lock(mutex_);
  return transfers_;
}

std::vector<std::string> FakeInternet::RequestedUrls() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> urls;
  for (const auto& call : calls_) {
    if (call.name == "HttpOpenRequest") urls.push_back(call.text);
  }
  return urls;
}

std::size_t FakeInternet::Requests(const std::string& url) const {
  std::lock_guard lock(mutex_);
  const auto it = requests_.find(url);
  return it == requests_.end() ? 0 : it->second;
}

std::size_t FakeInternet::Sends(const std::string& url) const {
  std::lock_guard lock(mutex_);
  const auto it = sends_.find(url);
  return it == sends_.end() ? 0 : it->second;
}

std::size_t FakeInternet::Reads(const std::string& url) const {
  std::lock_guard lock(mutex_);
  const auto it = reads_.find(url);
  return it == reads_.end() ? 0 : it->second;
}

std::vector<std::string> FakeInternet::DeletedUrls() const {
  std::lock_guard lock(mutex_);
  return deleted_;
}

std::vector<InternetHandleValue> FakeInternet::ClosedHandles() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t FakeInternet::OpenHandles() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [handle, state] : connections_) n += state.open ? 1 : 0;
  for (const auto& [handle, state] : requests_by_handle_) n += state.open ? 1 : 0;
  return n;
}

std::size_t FakeInternet::MaxOpenRequests() const {
  std::lock_guard lock(mutex_);
  return max_open_requests_;
}

bool FakeInternet::WaitForHalted(const std::string& url, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    const auto it = halted_.find(url);
    return it != halted_.end() && it->second > 0;
  });
}

bool FakeInternet::WaitForSends(const std::string& url, std::size_t n,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    const auto it = sends_.find(url);
    return it != sends_.end() && it->second >= n;
  });
}

InternetHandleValue FakeInternet::InternetOpen(const std::string& agent, std::uint32_t, std::uint32_t) {
  std::lock_guard lock(mutex_);
  if (open_failure_) {
    SetError(*open_failure_);
    calls_.push_back({"InternetOpen", agent, 0});
    return 0;
  }
  const InternetHandleValue handle = next_handle_++;
  internet_handles_[handle] = true;
  calls_.push_back({"InternetOpen", agent, handle});
  return handle;
}

InternetHandleValue FakeInternet::InternetConnect(InternetHandleValue internet, const std::string& server,
                                                  std::uint16_t port, std::uint32_t) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"InternetConnect", server + ":" + std::to_string(port), internet});
  Transfer transfer;
  transfer.server = server;
  transfer.port = port;
  const std::size_t index = transfers_.size();
  // The connect fails for a server all of whose scripted URLs fail at connect.
  bool refuse = server.empty();
  const std::string prefix = "http://" + server + "/";
  bool any = false;
  bool all_fail = true;
  for (const auto& [url, response] : responses_) {
    if (url.compare(0, prefix.size(), prefix) != 0) continue;
    any = true;
    all_fail = all_fail && response.fail == Failure::kConnect;
  }
  if (any && all_fail) refuse = true;
  if (!any && default_response_.fail == Failure::kConnect) refuse = true;
  transfers_.push_back(transfer);
  if (refuse) {
    SetError(kErrorCannotConnect);
    return 0;
  }
  const InternetHandleValue handle = next_handle_++;
  transfers_[index].connection = handle;
  connections_[handle] = ConnectionState{index, server, port, {}, true};
  return handle;
}

InternetHandleValue FakeInternet::HttpOpenRequest(InternetHandleValue connection, const std::string& verb,
                                                  const std::string& object, const std::string& accept,
                                                  std::uint32_t flags) {
  std::lock_guard lock(mutex_);
  const auto it = connections_.find(connection);
  if (it == connections_.end() || !it->second.open) {
    calls_.push_back({"HttpOpenRequest", object, connection});
    SetError(kErrorInvalidHandle);
    return 0;
  }
  const std::string url =
      ((flags & INTERNET_FLAG_SECURE) != 0 ? "https://" : "http://") + it->second.server + "/" + object;
  calls_.push_back({"HttpOpenRequest", url, connection});
  ++requests_[url];
  Transfer& transfer = transfers_[it->second.transfer];
  transfer.object = object;
  transfer.verb = verb;
  transfer.accept = accept;
  transfer.flags = flags;
  const Response& response = ResponseFor(url);
  if (response.fail == Failure::kOpen) {
    SetError(kErrorInvalidHandle);
    return 0;
  }
  const InternetHandleValue handle = next_handle_++;
  transfer.request = handle;
  requests_by_handle_[handle] = RequestState{it->second.transfer, url, response, 0, 0, true};
  ++open_requests_;
  max_open_requests_ = std::max(max_open_requests_, open_requests_);
  return handle;
}

bool FakeInternet::HttpSendRequest(InternetHandleValue request) {
  std::unique_lock lock(mutex_);
  calls_.push_back({"HttpSendRequest", "", request});
  auto it = requests_by_handle_.find(request);
  if (it == requests_by_handle_.end() || !it->second.open) {
    SetError(kErrorInvalidHandle);
    return false;
  }
  const std::string url = it->second.url;
  const InternetHandleValue connection = transfers_[it->second.transfer].connection;
  ++sends_[url];
  changed_.notify_all();
  if (it->second.response.stall_send && !WaitForRelease(lock, url, connection)) {
    SetError(kErrorOperationCancelled);
    return false;
  }
  it = requests_by_handle_.find(request);
  if (it == requests_by_handle_.end()) return false;
  if (it->second.response.fail == Failure::kSend) {
    SetError(kErrorTimeout);
    return false;
  }
  const Transfer& transfer = transfers_[it->second.transfer];
  if (transfer.prefetch_for && !PageMayReach(*transfer.prefetch_for, ScopeOfServer(transfer.server))) {
    ++refusals_;
    SetError(kErrorPrivateAddressRefused);
    return false;
  }
  transfers_[it->second.transfer].sent = true;
  return true;
}

bool FakeInternet::HttpQueryInfo(InternetHandleValue request, std::uint32_t level, std::string& value,
                                 std::size_t capacity) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"HttpQueryInfo", std::to_string(level), request});
  value.clear();
  const auto it = requests_by_handle_.find(request);
  if (it == requests_by_handle_.end() || !transfers_[it->second.transfer].sent) return false;
  const Response& response = it->second.response;
  if (level == HTTP_QUERY_CONTENT_LENGTH) {
    if (!response.content_length) return false;
    value = response.content_length->substr(0, capacity);
    return true;
  }
  if (level == HTTP_QUERY_STATUS_CODE) {
    value = std::to_string(response.status).substr(0, capacity);
    return true;
  }
  return false;
}

bool FakeInternet::InternetReadFile(InternetHandleValue request, char* buffer, std::uint32_t size,
                                    std::uint32_t* read) {
  std::unique_lock lock(mutex_);
  if (read) *read = 0;
  calls_.push_back({"InternetReadFile", "", request});
  auto it = requests_by_handle_.find(request);
  if (it == requests_by_handle_.end() || !it->second.open || !transfers_[it->second.transfer].sent) {
    SetError(kErrorInvalidHandle);
    return false;
  }
  const std::string url = it->second.url;
  const InternetHandleValue connection = transfers_[it->second.transfer].connection;
  ++reads_[url];

  {
    RequestState& state = it->second;
    if (state.next_pause < state.response.pause_at.size() &&
        state.offset >= state.response.pause_at[state.next_pause]) {
      ++state.next_pause;
      if (!WaitForRelease(lock, url, connection)) {
        SetError(kErrorOperationCancelled);
        return false;
      }
    }
  }
  it = requests_by_handle_.find(request);
  if (it == requests_by_handle_.end() || !it->second.open) {
    SetError(kErrorInvalidHandle);
    return false;
  }
  const auto delay = it->second.response.read_delay;
  if (delay.count() > 0) {
    if (!WaitOrStop(lock, delay, connection)) {
      SetError(kErrorOperationCancelled);
      return false;
    }
    it = requests_by_handle_.find(request);
    if (it == requests_by_handle_.end() || !it->second.open) {
      SetError(kErrorInvalidHandle);
      return false;
    }
  }

  RequestState& state = it->second;
  const Response& response = state.response;
  std::size_t end = response.body.size();
  if (response.fail == Failure::kRead) {
    if (state.offset >= response.fail_read_at) {
      SetError(kErrorConnectionAborted);
      return false;
    }
    end = std::min(end, response.fail_read_at);
  }
  if (state.next_pause < response.pause_at.size()) end = std::min(end, response.pause_at[state.next_pause]);
  std::size_t n =
      std::min<std::size_t>({size, response.max_chunk, end > state.offset ? end - state.offset : 0});
  if (n > 0) std::memcpy(buffer, response.body.data() + state.offset, n);
  state.offset += n;
  transfers_[state.transfer].bytes_read += n;
  if (read) *read = static_cast<std::uint32_t>(n);
  return true;
}

bool FakeInternet::InternetCloseHandle(InternetHandleValue handle) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"InternetCloseHandle", "", handle});
  const int position = static_cast<int>(closed_.size());
  closed_.push_back(handle);
  if (auto it = connections_.find(handle); it != connections_.end() && it->second.open) {
    it->second.open = false;
    transfers_[it->second.transfer].connection_closed_at = position;
    changed_.notify_all();
    return true;
  }
  if (auto it = requests_by_handle_.find(handle); it != requests_by_handle_.end() && it->second.open) {
    it->second.open = false;
    --open_requests_;
    transfers_[it->second.transfer].request_closed_at = position;
    changed_.notify_all();
    return true;
  }
  if (auto it = internet_handles_.find(handle); it != internet_handles_.end() && it->second) {
    it->second = false;
    return true;
  }
  SetError(kErrorInvalidHandle);
  return false;
}

bool FakeInternet::DeleteUrlCacheEntry(const std::string& url) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"DeleteUrlCacheEntry", url, 0});
  deleted_.push_back(url);
  return true;
}

std::uint32_t FakeInternet::GetLastError() {
  std::lock_guard lock(mutex_);
  const auto it = last_error_.find(std::this_thread::get_id());
  return it == last_error_.end() ? 0 : it->second;
}

void FakeInternet::SetStopCheck(InternetHandleValue connection, std::function<bool()> stop) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"SetStopCheck", "", connection});
  if (auto it = connections_.find(connection); it != connections_.end()) it->second.stop = std::move(stop);
}

void FakeInternet::SetPrefetchFor(InternetHandleValue connection, AddressScope page) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"SetPrefetchFor", ScopeName(page), connection});
  if (auto it = connections_.find(connection); it != connections_.end())
    transfers_[it->second.transfer].prefetch_for = page;
}

AddressScope FakeInternet::ServerScope(InternetHandleValue connection, const std::string& server) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"ServerScope", server, connection});
  scope_queries_.push_back(server);
  return ScopeOfServer(server);
}

AddressScope FakeInternet::ConnectedScope(InternetHandleValue request) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"ConnectedScope", "", request});
  const auto it = requests_by_handle_.find(request);
  if (it == requests_by_handle_.end()) return AddressScope::Public;
  return ScopeOfServer(transfers_[it->second.transfer].server);
}

std::uint64_t FakeInternet::PrivateAddressRefusals() {
  std::lock_guard lock(mutex_);
  return refusals_;
}

void FakeInternet::SetServerScope(const std::string& server, AddressScope scope) {
  std::lock_guard lock(mutex_);
  server_scopes_[server] = scope;
}

std::vector<std::string> FakeInternet::ScopeQueries() const {
  std::lock_guard lock(mutex_);
  return scope_queries_;
}

AddressScope FakeInternet::ScopeOfServer(const std::string& server) const {
  const auto it = server_scopes_.find(server);
  return it == server_scopes_.end() ? AddressScope::Public : it->second;
}

const FakeInternet::Response& FakeInternet::ResponseFor(const std::string& url) const {
  const auto it = responses_.find(url);
  return it == responses_.end() ? default_response_ : it->second;
}

void FakeInternet::SetError(std::uint32_t code) { last_error_[std::this_thread::get_id()] = code; }

bool FakeInternet::Stopped(std::unique_lock<std::mutex>& lock, InternetHandleValue connection) {
  std::function<bool()> stop;
  if (auto it = connections_.find(connection); it != connections_.end()) stop = it->second.stop;
  if (!stop) return false;
  // The check reads the caller's own state: never call it under our lock.
  lock.unlock();
  const bool stopped = stop();
  lock.lock();
  return stopped;
}

bool FakeInternet::WaitForRelease(std::unique_lock<std::mutex>& lock, const std::string& url,
                                  InternetHandleValue connection) {
  ++halted_[url];
  changed_.notify_all();
  bool released = false;
  for (;;) {
    if (release_all_) {
      released = true;
      break;
    }
    if (auto it = releases_.find(url); it != releases_.end() && it->second > 0) {
      --it->second;
      released = true;
      break;
    }
    if (Stopped(lock, connection)) break;
    changed_.wait_for(lock, kPoll);
  }
  --halted_[url];
  changed_.notify_all();
  return released;
}

bool FakeInternet::WaitOrStop(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds delay,
                              InternetHandleValue connection) {
  const auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until) {
    if (Stopped(lock, connection)) return false;
    changed_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + kPoll));
  }
  return true;
}

}  // namespace velonix

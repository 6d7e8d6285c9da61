/*
 * Plays an HTTP client from scripted responses and records what its callers do. A transfer runs
 * from InternetConnect through HttpOpenRequest and HttpSendRequest to InternetReadFile, and its
 * Transfer record is found by an index kept with both handles. One mutex guards all state, while
 * `changed_` wakes transfers halted by the script and tests waiting for progress. Halts, delays
 * and stop checks give that mutex up, so other threads can release, close or start transfers
 * meanwhile. Errors are kept per thread for GetLastError.
 */
#include "platform/fake/fake_internet.h"

#include <algorithm>
#include <cstring>

namespace velonix {

namespace {

// Longest sleep between two looks at a stop check: its answer can change without anyone notifying
// `changed_`.
constexpr auto kPoll = std::chrono::milliseconds(5);

std::size_t CountOf(const std::map<std::string, std::size_t>& counts, const std::string& url) {
  const auto it = counts.find(url);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

FakeInternet::Response FakeInternet::Page(std::string body, bool with_length) {
  Response response;
  // The length must be taken before the body is moved away on the next statement. Without it the
  // response has no Content-Length, and HttpQueryInfo fails for that header.
  if (with_length) response.content_length = std::to_string(body.size());
  response.body = std::move(body);
  return response;
}

FakeInternet::FakeInternet() {
  // An address nobody scripted is thus answered as not found with an empty body, not as a network
  // failure.
  default_response_.status = 404;
  default_response_.content_length = "0";
}

FakeInternet::~FakeInternet() = default;

void FakeInternet::SetResponse(const std::string& url, Response response) {
  MutexLock lock(mutex_);
  responses_[url] = std::move(response);
}

void FakeInternet::SetDefaultResponse(Response response) {
  MutexLock lock(mutex_);
  default_response_ = std::move(response);
}

void FakeInternet::FailInternetOpen(std::uint32_t error_code) {
  MutexLock lock(mutex_);
  open_failure_ = error_code;
}

void FakeInternet::SetLastError(std::uint32_t code) {
  MutexLock lock(mutex_);
  SetError(code);
}

void FakeInternet::Release(const std::string& url) {
  {
    MutexLock lock(mutex_);
    // Releases are counted, not just signalled: one given before the transfer halts is kept and
    // lets the next halt on this address through at once.
    ++releases_[url];
  }
  changed_.NotifyAll();
}

void FakeInternet::ReleaseAll() {
  {
    MutexLock lock(mutex_);
    // Stays set, so later halts pass as well.
    release_all_ = true;
  }
  changed_.NotifyAll();
}

void FakeInternet::IgnoreStopChecks() {
  MutexLock lock(mutex_);
  ignore_stop_checks_ = true;
}

std::vector<FakeInternet::Call> FakeInternet::Calls() const {
  MutexLock lock(mutex_);
  return calls_;
}

std::vector<FakeInternet::Transfer> FakeInternet::Transfers() const {
  MutexLock lock(mutex_);
  return transfers_;
}

std::vector<std::string> FakeInternet::RequestedUrls() const {
  MutexLock lock(mutex_);
  std::vector<std::string> urls;
  for (const auto& call : calls_) {
    // The text is the full address when the connection was open, but only the bare object when it
    // was not.
    if (call.name == "HttpOpenRequest") urls.push_back(call.text);
  }
  return urls;
}

std::size_t FakeInternet::Requests(const std::string& url) const {
  MutexLock lock(mutex_);
  return CountOf(requests_, url);
}

std::size_t FakeInternet::Sends(const std::string& url) const {
  MutexLock lock(mutex_);
  return CountOf(sends_, url);
}

std::size_t FakeInternet::Reads(const std::string& url) const {
  MutexLock lock(mutex_);
  return CountOf(reads_, url);
}

std::vector<std::string> FakeInternet::DeletedUrls() const {
  MutexLock lock(mutex_);
  return deleted_;
}

std::vector<InternetHandleValue> FakeInternet::ClosedHandles() const {
  MutexLock lock(mutex_);
  return closed_;
}

std::size_t FakeInternet::OpenHandles() const {
  MutexLock lock(mutex_);
  std::size_t n = 0;
  // Handles from InternetOpen are not counted, only connections and requests.
  for (const auto& [handle, state] : connections_) n += state.open ? 1 : 0;
  for (const auto& [handle, state] : requests_by_handle_) n += state.open ? 1 : 0;
  return n;
}

std::size_t FakeInternet::MaxOpenRequests() const {
  MutexLock lock(mutex_);
  return max_open_requests_;
}

bool FakeInternet::WaitForHalted(const std::string& url, std::chrono::milliseconds timeout) const {
  // One fixed deadline for the whole wait, so wake-ups meant for other addresses do not lengthen
  // it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mutex_);
  // Counts transfers halted right now: it falls again on release or stop, so a halt that is
  // already over does not satisfy this wait.
  while (CountOf(halted_, url) == 0) {
    if (!changed_.WaitUntil(mutex_, deadline)) return CountOf(halted_, url) > 0;
  }
  return true;
}

bool FakeInternet::WaitForSends(const std::string& url, std::size_t n,
                                std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mutex_);
  // Unlike the halts this count never falls, so a send made before the call counts too.
  while (CountOf(sends_, url) < n) {
    if (!changed_.WaitUntil(mutex_, deadline)) return CountOf(sends_, url) >= n;
  }
  return true;
}

InternetHandleValue FakeInternet::InternetOpen(const std::string& agent, std::uint32_t, std::uint32_t) {
  MutexLock lock(mutex_);
  if (open_failure_) {
    // The failure is not used up: later opens fail too, each logged with handle 0.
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
  MutexLock lock(mutex_);
  calls_.push_back({"InternetConnect", server + ":" + std::to_string(port), internet});
  Transfer transfer;
  transfer.server = server;
  transfer.port = port;
  const std::size_t index = transfers_.size();
  // The connect fails for a server all of whose scripted URLs fail at connect.
  bool refuse = server.empty();
  // The closing slash keeps "srv" from matching addresses of "srv2".
  const std::string prefix = "http://" + server + "/";
  bool any = false;
  bool all_fail = true;
  for (const auto& [url, response] : responses_) {
    if (url.compare(0, prefix.size(), prefix) != 0) continue;
    any = true;
    all_fail = all_fail && response.fail == Failure::kConnect;
  }
  // If a.htm on a server fails at connect but b.htm does not, the connect succeeds, since it
  // cannot know yet which page will be asked for. With nothing scripted for the server, the
  // default response decides.
  if (any && all_fail) refuse = true;
  if (!any && default_response_.fail == Failure::kConnect) refuse = true;
  // Recorded before the refusal is acted on, so a refused connect shows in Transfers() as well.
  transfers_.push_back(transfer);
  if (refuse) {
    SetError(kErrorCannotConnect);
    return 0;
  }
  const InternetHandleValue handle = next_handle_++;
  transfers_[index].connection = handle;
  // Holds the index, not a pointer, because `transfers_` moves its elements when it grows.
  connections_[handle] = ConnectionState{index, server, port, {}, true};
  return handle;
}

InternetHandleValue FakeInternet::HttpOpenRequest(InternetHandleValue connection, const std::string& verb,
                                                  const std::string& object, const std::string& accept,
                                                  std::uint32_t flags) {
  MutexLock lock(mutex_);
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
  // There is one record per connection, so a second request on the same connection overwrites what
  // the first one set here.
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
  // The highest number of requests open at once, for checking a limit on parallel downloads;
  // closing lowers `open_requests_` but not this.
  max_open_requests_ = std::max(max_open_requests_, open_requests_);
  return handle;
}

bool FakeInternet::HttpSendRequest(InternetHandleValue request) {
  MutexLock lock(mutex_);
  calls_.push_back({"HttpSendRequest", "", request});
  RequestState* state = OpenRequest(request);
  if (state == nullptr) return Fail(kErrorInvalidHandle);
  const std::string url = state->url;
  // Counted and announced before any stall, so WaitForSends can see a send that is still hanging.
  ++sends_[url];
  changed_.NotifyAll();
  if (state->response.stall_send && !WaitForRelease(url, transfers_[state->transfer].connection))
    return Fail(kErrorOperationCancelled);
  // Comes after the stall, so a script can hold a send and then let it time out.
  if (state->response.fail == Failure::kSend) return Fail(kErrorTimeout);
  // Looked up after the wait: other transfers may have grown the vector.
  Transfer& transfer = transfers_[state->transfer];
  // Judged at the send, with the scope the server has by then; SetPrefetchFor therefore works
  // until this point. A refused send leaves `sent` false, so no header or body can be read after
  // it.
  if (transfer.prefetch_for && !PageMayReach(*transfer.prefetch_for, ScopeOfServer(transfer.server))) {
    ++refusals_;
    return Fail(kErrorPrivateAddressRefused);
  }
  transfer.sent = true;
  return true;
}

bool FakeInternet::HttpQueryInfo(InternetHandleValue request, std::uint32_t level, std::string& value,
                                 std::size_t capacity) {
  MutexLock lock(mutex_);
  calls_.push_back({"HttpQueryInfo", std::to_string(level), request});
  value.clear();
  const auto it = requests_by_handle_.find(request);
  // Needs a send that succeeded, but not a request that is still open. A false answer leaves the
  // thread's last error as it was.
  if (it == requests_by_handle_.end() || !transfers_[it->second.transfer].sent) return false;
  const Response& response = it->second.response;
  if (level == HTTP_QUERY_CONTENT_LENGTH) {
    if (!response.content_length) return false;
    // Cut to the caller's capacity: "1234" with room for 2 becomes "12".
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
  MutexLock lock(mutex_);
  // Set first, so each failing path reports 0 bytes.
  if (read) *read = 0;
  calls_.push_back({"InternetReadFile", "", request});
  RequestState* state = OpenRequest(request);
  if (state == nullptr || !transfers_[state->transfer].sent) return Fail(kErrorInvalidHandle);
  // Copied because `state` is looked up again after each wait.
  const std::string url = state->url;
  const InternetHandleValue connection = transfers_[state->transfer].connection;
  ++reads_[url];

  // A halt at a pause point, then the read's delay: each gives the lock up,
  // so the request may have been closed meanwhile.
  if (state->next_pause < state->response.pause_at.size() &&
      state->offset >= state->response.pause_at[state->next_pause]) {
    // Moved on before halting, so the next read does not halt at the same point again.
    ++state->next_pause;
    if (!WaitForRelease(url, connection)) return Fail(kErrorOperationCancelled);
    if ((state = OpenRequest(request)) == nullptr) return Fail(kErrorInvalidHandle);
  }
  if (const auto delay = state->response.read_delay; delay.count() > 0) {
    if (!WaitOrStop(delay, connection)) return Fail(kErrorOperationCancelled);
    if ((state = OpenRequest(request)) == nullptr) return Fail(kErrorInvalidHandle);
  }

  const Response& response = state->response;
  std::size_t end = response.body.size();
  if (response.fail == Failure::kRead) {
    // Bytes before the failing point are still delivered, and only the read starting there fails.
    // A body of 100 failing at 60 yields 60 bytes and then an error.
    if (state->offset >= response.fail_read_at) return Fail(kErrorConnectionAborted);
    end = std::min(end, response.fail_read_at);
  }
  // Stops short of the next pause point so the following read starts on it and halts. With a body
  // of 100, a pause at 40, chunks of 30 and a large enough buffer, the reads give 30 and 10, then
  // halt, then 30, 30 and 0.
  if (state->next_pause < response.pause_at.size()) end = std::min(end, response.pause_at[state->next_pause]);
  // Zero bytes with a true result means the end of the body.
  std::size_t n =
      std::min<std::size_t>({size, response.max_chunk, end > state->offset ? end - state->offset : 0});
  if (n > 0) std::memcpy(buffer, response.body.data() + state->offset, n);
  state->offset += n;
  transfers_[state->transfer].bytes_read += n;
  if (read) *read = static_cast<std::uint32_t>(n);
  return true;
}

bool FakeInternet::InternetCloseHandle(InternetHandleValue handle) {
  MutexLock lock(mutex_);
  calls_.push_back({"InternetCloseHandle", "", handle});
  // The handle's index in `closed_`, shared by all kinds of handle. Comparing a transfer's two
  // positions shows which was closed first: 0 for the request and 1 for the connection means the
  // request.
  const int position = static_cast<int>(closed_.size());
  closed_.push_back(handle);
  if (auto it = connections_.find(handle); it != connections_.end() && it->second.open) {
    // Only the connection is marked; its requests stay open until they are closed themselves.
    it->second.open = false;
    transfers_[it->second.transfer].connection_closed_at = position;
    changed_.NotifyAll();
    return true;
  }
  if (auto it = requests_by_handle_.find(handle); it != requests_by_handle_.end() && it->second.open) {
    it->second.open = false;
    --open_requests_;
    transfers_[it->second.transfer].request_closed_at = position;
    changed_.NotifyAll();
    return true;
  }
  if (auto it = internet_handles_.find(handle); it != internet_handles_.end() && it->second) {
    it->second = false;
    return true;
  }
  // Reached for an unknown handle and for a second close, both of which are still recorded above.
  return Fail(kErrorInvalidHandle);
}

bool FakeInternet::DeleteUrlCacheEntry(const std::string& url) {
  MutexLock lock(mutex_);
  calls_.push_back({"DeleteUrlCacheEntry", url, 0});
  deleted_.push_back(url);
  return true;
}

std::uint32_t FakeInternet::GetLastError() {
  MutexLock lock(mutex_);
  // Each thread sees only its own last error, 0 if it never had one. Successful calls do not reset
  // it.
  const auto it = last_error_.find(std::this_thread::get_id());
  return it == last_error_.end() ? 0 : it->second;
}

void FakeInternet::SetStopCheck(InternetHandleValue connection, std::function<bool()> stop) {
  MutexLock lock(mutex_);
  calls_.push_back({"SetStopCheck", "", connection});
  // The call is already logged, so a test can see that a check was offered although it will never
  // be asked.
  if (ignore_stop_checks_) return;
  if (auto it = connections_.find(connection); it != connections_.end()) it->second.stop = std::move(stop);
}

void FakeInternet::SetPrefetchFor(InternetHandleValue connection, AddressScope page) {
  MutexLock lock(mutex_);
  calls_.push_back({"SetPrefetchFor", ScopeName(page), connection});
  if (auto it = connections_.find(connection); it != connections_.end())
    transfers_[it->second.transfer].prefetch_for = page;
}

AddressScope FakeInternet::ServerScope(InternetHandleValue connection, const std::string& server) {
  MutexLock lock(mutex_);
  calls_.push_back({"ServerScope", server, connection});
  // Only explicit questions are noted here; ConnectedScope and the check at the send use
  // ScopeOfServer without leaving a trace in ScopeQueries().
  scope_queries_.push_back(server);
  return ScopeOfServer(server);
}

AddressScope FakeInternet::ConnectedScope(InternetHandleValue request) {
  MutexLock lock(mutex_);
  calls_.push_back({"ConnectedScope", "", request});
  const auto it = requests_by_handle_.find(request);
  if (it == requests_by_handle_.end()) return AddressScope::Public;
  return ScopeOfServer(transfers_[it->second.transfer].server);
}

std::uint64_t FakeInternet::PrivateAddressRefusals() {
  MutexLock lock(mutex_);
  return refusals_;
}

void FakeInternet::SetServerScope(const std::string& server, AddressScope scope) {
  MutexLock lock(mutex_);
  server_scopes_[server] = scope;
}

std::vector<std::string> FakeInternet::ScopeQueries() const {
  MutexLock lock(mutex_);
  return scope_queries_;
}

// Needs `mutex_` held by the caller, like the other helpers below. A server without a set scope
// counts as public.
AddressScope FakeInternet::ScopeOfServer(const std::string& server) const {
  const auto it = server_scopes_.find(server);
  return it == server_scopes_.end() ? AddressScope::Public : it->second;
}

// The reference points into the scripted responses, so it must not be used once the lock has been
// given up.
const FakeInternet::Response& FakeInternet::ResponseFor(const std::string& url) const {
  const auto it = responses_.find(url);
  return it == responses_.end() ? default_response_ : it->second;
}

void FakeInternet::SetError(std::uint32_t code) { last_error_[std::this_thread::get_id()] = code; }

bool FakeInternet::Fail(std::uint32_t code) {
  SetError(code);
  return false;
}

// Null for an unknown or a closed request. Call it again after each wait, since another thread may
// have closed the request.
FakeInternet::RequestState* FakeInternet::OpenRequest(InternetHandleValue request) {
  const auto it = requests_by_handle_.find(request);
  return it == requests_by_handle_.end() || !it->second.open ? nullptr : &it->second;
}

bool FakeInternet::Stopped(InternetHandleValue connection) {
  std::function<bool()> stop;
  // Copied while locked, because SetStopCheck may replace the function once the lock is given up
  // below.
  if (auto it = connections_.find(connection); it != connections_.end()) stop = it->second.stop;
  if (!stop) return false;
  // The check reads the caller's own state: never call it under our lock.
  MutexUnlock unlocked(mutex_);
  return stop();
}

// Holds the transfer until the script lets it go (true) or its stop check asks to end (false).
// `halted_` is raised for just that time, with a notification at both ends.
bool FakeInternet::WaitForRelease(const std::string& url, InternetHandleValue connection) {
  ++halted_[url];
  changed_.NotifyAll();
  bool released = false;
  for (;;) {
    // Releases are looked at before the stop check, so a transfer that is both released and
    // stopped goes on.
    if (release_all_) {
      released = true;
      break;
    }
    if (auto it = releases_.find(url); it != releases_.end() && it->second > 0) {
      // Uses up one release, so of two transfers halted on the same address one Release frees only
      // one.
      --it->second;
      released = true;
      break;
    }
    if (Stopped(connection)) break;
    // Gives the lock up while sleeping; a release wakes it early, a stop is noticed within kPoll.
    changed_.WaitFor(mutex_, kPoll);
  }
  --halted_[url];
  changed_.NotifyAll();
  return released;
}

bool FakeInternet::WaitOrStop(std::chrono::milliseconds delay, InternetHandleValue connection) {
  const auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until) {
    if (Stopped(connection)) return false;
    // Sleeps in slices: a delay of 12 ms is at most about 5, 5 and 2 ms when nothing else wakes
    // it. An early wake-up only leads to another stop check, not to a shorter delay.
    changed_.WaitUntil(mutex_, std::min(until, std::chrono::steady_clock::now() + kPoll));
  }
  return true;
}

}  // namespace velonix

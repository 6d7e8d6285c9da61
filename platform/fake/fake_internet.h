// FakeInternet: an in-memory internet layer for the core's unit tests.
//
// Responses are scripted per URL, "http://" + server + "/" + object, exactly
// as a transfer asks for it (the server as passed to InternetConnect, with its
// port if it carries one), "https://" for a request opened with
// INTERNET_FLAG_SECURE. A response may carry a Content-Length header or
// none, and may fail at connect, open, send or read; a read may halt at set
// body offsets, and a send may stall, until the test releases it or the
// connection's stop check (SetStopCheck) says stop, which fails the call as a
// cancelled operation. Every call is logged, with the transfers (connection
// and request handles and the order in which they were closed) and the URLs
// passed to DeleteUrlCacheEntry.
//
// Thread-safe: workers call it from many threads while the test thread scripts
// and inspects it. It must outlive every worker that uses it (declare it before
// the VelonixModule in a test).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/internet.h"
#include "platform/mutex.h"

namespace velonix {

class FakeInternet final : public InternetApi {
 public:
  // Error codes the fake sets (the internet library's numbers).
  static constexpr std::uint32_t kErrorCannotConnect = 12029;
  static constexpr std::uint32_t kErrorInvalidHandle = 12018;
  static constexpr std::uint32_t kErrorOperationCancelled = 12017;
  static constexpr std::uint32_t kErrorConnectionAborted = 12030;
  static constexpr std::uint32_t kErrorTimeout = 12002;

  // Where a transfer fails. A connect knows only the server: it fails when
  // every URL scripted for that server fails at connect (or, for a server with
  // none, when the default response does). An empty server never connects.
  enum class Failure { kNone, kConnect, kOpen, kSend, kRead };

  struct Response {
    int status = 200;
    std::string body;
    // The Content-Length header's text; none when unset.
    std::optional<std::string> content_length;
    Failure fail = Failure::kNone;
    // With Failure::kRead: reads succeed until this many body bytes were read,
    // then fail.
    std::size_t fail_read_at = 0;
    // Body offsets, ascending, at which reading halts: the read that would pass
    // one returns the bytes up to it; the next read waits for Release or a stop.
    std::vector<std::size_t> pause_at;
    // The send waits for Release or a stop before it answers.
    bool stall_send = false;
    // At most this many bytes per read (besides the caller's size).
    std::size_t max_chunk = 4096;
    // Waited before each read returns (a stop cuts it short).
    std::chrono::milliseconds read_delay{0};
  };

  // A 200 response with this body, with a matching Content-Length or none.
  static Response Page(std::string body, bool with_length = true);

  // One transfer, from InternetConnect to the closing of its handles.
  struct Transfer {
    std::string server;
    std::uint16_t port = 0;
    std::string object;  // as passed to HttpOpenRequest
    std::string verb;
    std::string accept;
    std::uint32_t flags = 0;  // as passed to HttpOpenRequest
    InternetHandleValue connection = 0;
    InternetHandleValue request = 0;  // 0 when none was opened
    bool sent = false;
    std::size_t bytes_read = 0;
    int connection_closed_at = -1;  // position in the close sequence; -1 = not closed
    int request_closed_at = -1;
    // The page scope given by SetPrefetchFor; none when the connection was not
    // marked as a prefetch.
    std::optional<AddressScope> prefetch_for;
  };

  struct Call {
    std::string name;                // "InternetOpen", "InternetConnect", "HttpOpenRequest", ...
    std::string text;                // agent, server, object or URL, as the call had one
    InternetHandleValue handle = 0;  // the handle passed in (or returned, for opens)
  };

  FakeInternet();
  ~FakeInternet() override;
  FakeInternet(const FakeInternet&) = delete;
  FakeInternet& operator=(const FakeInternet&) = delete;

  // --- scripting ----------------------------------------------------------
  void SetResponse(const std::string& url, Response response);
  // For URLs without a response of their own; by default a 404 with an empty
  // body and Content-Length 0.
  void SetDefaultResponse(Response response);
  // InternetOpen then fails (returns 0) and sets this thread's last error.
  void FailInternetOpen(std::uint32_t error_code);
  // Sets the calling thread's last error code.
  void SetLastError(std::uint32_t code);
  // Lets one halted read (or stalled send) of url go on; a release given
  // before the transfer halts is kept for it.
  void Release(const std::string& url);
  // Lets every halted transfer go on, now and from now on.
  void ReleaseAll();
  // SetStopCheck is then logged but its check not kept: a stalled transfer
  // waits for Release alone.
  void IgnoreStopChecks();
  // Where a server ("host" or "host:port", as passed to InternetConnect)
  // resolves to; Public for one not set. A prefetch for a public page to a
  // server of another scope fails at the send with kErrorPrivateAddressRefused.
  void SetServerScope(const std::string& server, AddressScope scope);

  // --- inspection ---------------------------------------------------------
  std::vector<Call> Calls() const;
  std::vector<Transfer> Transfers() const;
  // The URLs of the requests opened, in order.
  std::vector<std::string> RequestedUrls() const;
  std::size_t Requests(const std::string& url) const;  // requests opened for url
  std::size_t Sends(const std::string& url) const;     // sends answered or tried for url
  std::size_t Reads(const std::string& url) const;     // InternetReadFile calls for url
  std::vector<std::string> DeletedUrls() const;
  // The servers ServerScope was asked about, in order.
  std::vector<std::string> ScopeQueries() const;
  std::vector<InternetHandleValue> ClosedHandles() const;  // in order, 0 included
  // Connections and requests opened and not yet closed.
  std::size_t OpenHandles() const;
  // Most requests open at the same time so far.
  std::size_t MaxOpenRequests() const;
  // Waits up to `timeout` until a transfer of url is halted at a pause point
  // or a stalled send; true when it is.
  bool WaitForHalted(const std::string& url, std::chrono::milliseconds timeout) const;
  // Waits up to `timeout` until `n` requests for url were sent.
  bool WaitForSends(const std::string& url, std::size_t n, std::chrono::milliseconds timeout) const;

  // --- InternetApi, as scripted above; every call is logged ----------------
  // Fails when FailInternetOpen said so.
  InternetHandleValue InternetOpen(const std::string& agent, std::uint32_t access_type,
                                   std::uint32_t flags) override;
  // The server's scripted URLs decide whether it connects (Failure::kConnect).
  InternetHandleValue InternetConnect(InternetHandleValue internet, const std::string& server,
                                      std::uint16_t port, std::uint32_t service) override;
  InternetHandleValue HttpOpenRequest(InternetHandleValue connection, const std::string& verb,
                                      const std::string& object, const std::string& accept,
                                      std::uint32_t flags = 0) override;
  // May stall (stall_send), and refuses a prefetch that may not reach the server.
  bool HttpSendRequest(InternetHandleValue request) override;
  // Knows HTTP_QUERY_CONTENT_LENGTH and HTTP_QUERY_STATUS_CODE only.
  bool HttpQueryInfo(InternetHandleValue request, std::uint32_t level, std::string& value,
                     std::size_t capacity = 1024) override;
  // May halt (pause_at), wait (read_delay) or fail (fail_read_at).
  bool InternetReadFile(InternetHandleValue request, char* buffer, std::uint32_t size,
                        std::uint32_t* read) override;
  bool InternetCloseHandle(InternetHandleValue handle) override;
  // Always succeeds; see DeletedUrls.
  bool DeleteUrlCacheEntry(const std::string& url) override;
  std::uint32_t GetLastError() override;
  void SetStopCheck(InternetHandleValue connection, std::function<bool()> stop) override;
  // Kept in the transfer's prefetch_for.
  void SetPrefetchFor(InternetHandleValue connection, AddressScope page) override;
  // As SetServerScope set it; logged in ScopeQueries.
  AddressScope ServerScope(InternetHandleValue connection, const std::string& server) override;
  AddressScope ConnectedScope(InternetHandleValue request) override;
  std::uint64_t PrivateAddressRefusals() override;

 private:
  struct RequestState {
    std::size_t transfer = 0;  // index into transfers_
    std::string url;
    Response response;
    std::size_t offset = 0;
    std::size_t next_pause = 0;  // index into response.pause_at
    bool open = true;
  };
  struct ConnectionState {
    std::size_t transfer = 0;
    std::string server;
    std::uint16_t port = 0;
    std::function<bool()> stop;
    bool open = true;
  };

  const Response& ResponseFor(const std::string& url) const REQUIRES(mutex_);
  AddressScope ScopeOfServer(const std::string& server) const REQUIRES(mutex_);
  void SetError(std::uint32_t code) REQUIRES(mutex_);
  // Sets the calling thread's last error; false, for the failing call to return.
  bool Fail(std::uint32_t code) REQUIRES(mutex_);
  // The request of that handle while it is open; null otherwise.
  RequestState* OpenRequest(InternetHandleValue request) REQUIRES(mutex_);
  // Waits until a release for url arrives (true) or the connection's stop
  // check fires (false). Each of these gives the lock up while it waits.
  bool WaitForRelease(const std::string& url, InternetHandleValue connection) REQUIRES(mutex_);
  bool WaitOrStop(std::chrono::milliseconds delay, InternetHandleValue connection) REQUIRES(mutex_);
  bool Stopped(InternetHandleValue connection) REQUIRES(mutex_);

  mutable Mutex mutex_;
  mutable CondVar changed_;
  std::map<std::string, Response> responses_ GUARDED_BY(mutex_);
  Response default_response_ GUARDED_BY(mutex_);
  std::optional<std::uint32_t> open_failure_ GUARDED_BY(mutex_);
  std::map<std::thread::id, std::uint32_t> last_error_ GUARDED_BY(mutex_);
  std::map<std::string, std::size_t> releases_ GUARDED_BY(mutex_);  // pending releases per URL
  bool release_all_ GUARDED_BY(mutex_) = false;
  bool ignore_stop_checks_ GUARDED_BY(mutex_) = false;
  std::map<std::string, std::size_t> halted_ GUARDED_BY(mutex_);  // transfers halted now, per URL
  std::map<std::string, std::size_t> requests_ GUARDED_BY(mutex_);
  std::map<std::string, std::size_t> sends_ GUARDED_BY(mutex_);
  std::map<std::string, std::size_t> reads_ GUARDED_BY(mutex_);
  std::vector<Call> calls_ GUARDED_BY(mutex_);
  std::vector<Transfer> transfers_ GUARDED_BY(mutex_);
  std::vector<std::string> deleted_ GUARDED_BY(mutex_);
  std::vector<InternetHandleValue> closed_ GUARDED_BY(mutex_);
  // Closing marks an entry, never erases it: a pointer to one outlives a wait.
  std::map<InternetHandleValue, ConnectionState> connections_ GUARDED_BY(mutex_);
  std::map<InternetHandleValue, RequestState> requests_by_handle_ GUARDED_BY(mutex_);
  std::map<InternetHandleValue, bool> internet_handles_ GUARDED_BY(mutex_);
  std::map<std::string, AddressScope> server_scopes_ GUARDED_BY(mutex_);
  std::vector<std::string> scope_queries_ GUARDED_BY(mutex_);
  std::uint64_t refusals_ GUARDED_BY(mutex_) = 0;
  std::size_t open_requests_ GUARDED_BY(mutex_) = 0;
  std::size_t max_open_requests_ GUARDED_BY(mutex_) = 0;
  InternetHandleValue next_handle_ GUARDED_BY(mutex_) = 0x100;
};

}  // namespace velonix

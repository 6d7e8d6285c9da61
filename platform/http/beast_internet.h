// BeastInternet: the real internet transfer layer, an HTTP/1.1 client on
// Boost.Beast whose transfers fill the cache store as they are read.
//
// Each request handle is one GET, directly or through an upstream proxy
// (absolute-form request line for http, a CONNECT tunnel for https),
// following up to max_redirects redirects of the same scheme. A request
// opened with INTERNET_FLAG_SECURE speaks TLS: the server's certificate is
// verified against the system trust store (SSL_CERT_FILE, SSL_CERT_DIR) and
// its name checked; a failure fails the transfer with a secure-channel code
// (kErrorSecCertDateInvalid ...) and LastErrorDetail says why. Connections
// are kept alive: once a response was read to its end on a connection the
// server keeps open, the next transfer to the same origin and route reuses
// it (a few per origin, for idle_keep at most); TLS sessions are resumed. A
// response is committed to the store only when it was read whole and a shared
// cache may store it; a body cut short (closed early, stopped, timed out,
// malformed) never is, nor is its connection reused. Entries are keyed
// "http://host[:port]/object" or "https://host[:port]/object" with the host
// lowercased and the scheme's default port left out. A worker's prefetch (SetPrefetchFor) also says
// "Sec-Purpose: prefetch", keeps no 4xx or 5xx answer, and for a public page
// connects to public addresses only (address_policy.h).
//
// Every request says "Accept-Encoding: gzip, br, zstd". A body in a content
// coding is stored as it came, with its Content-Encoding, and InternetReadFile
// hands up its decoded text; HttpQueryInfo gives the headers as they came
// (Content-Length: the bytes on the wire, which BodyBytesOnWire counts). A
// body that decodes past its cap (SetSizeLimit) or is not in its coding fails
// the read and is not stored; one in another coding fails the send. Each is
// one line on stderr.
//
// Thread-safe: up to 20 threads share one instance; a connection handle and
// its requests belong to the thread that opened them. The store (may be null:
// nothing is stored) must outlive this object. Error codes are per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/internet.h"
#include "platform/store/cache_store.h"

namespace velonix {

struct BeastInternetOptions {
  std::chrono::milliseconds connect_timeout{10000};  // name lookup and TCP connect
  std::chrono::milliseconds read_timeout{30000};     // each send and each wait for data
  // Each transfer, redirects included, ends by a deadline: this many bytes
  // at transfer_floor_rate, and never sooner than transfer_floor_time, so a
  // drip (a byte every few seconds) frees its slot and fails as a timeout.
  std::uint64_t transfer_size_limit = 200 * 1000;  // the most a worker reads
  std::uint64_t transfer_floor_rate = 4096;        // bytes per second
  std::chrono::milliseconds transfer_floor_time{30000};
  // Upstream proxy, "host:port" or "http://[user:pass@]host:port/"; "" for
  // none. Unset: http_proxy, else HTTP_PROXY.
  std::optional<std::string> proxy;
  // The same for https, reached through it by CONNECT. Unset: `proxy` when
  // that is set, else https_proxy, else HTTPS_PROXY.
  std::optional<std::string> https_proxy;
  // Hosts reached without the proxy: comma-separated names, domain suffixes
  // (".example.com" or "example.com", each with an optional ":port"), "*" for
  // all. Unset: no_proxy, else NO_PROXY.
  std::optional<std::string> no_proxy;
  int max_redirects = 5;
  std::uint32_t header_limit = 64 * 1024;           // larger response headers fail the transfer
  std::uint64_t redirect_body_limit = 1024 * 1024;  // a larger redirect body is dropped, not stored
  std::chrono::milliseconds purge_timeout{2000};    // for the whole PURGE exchange
  std::chrono::milliseconds purge_pause{30000};     // no purges for this long after one went unanswered
  std::size_t purge_queue_limit = 4096;             // purges waiting to be sent; more are dropped
  std::chrono::milliseconds stop_poll{100};         // how often a blocked step asks the stop check
  std::size_t idle_per_origin = 8;                  // idle connections kept per origin (0: none)
  std::size_t idle_total = 64;                      // idle connections kept in all
  std::chrono::milliseconds idle_keep{30000};       // an idle connection is closed after this long
  // The name lookup; empty: getaddrinfo.
  NameResolver resolve;
};

// Error codes set by this layer besides the internet library's 12001..12036.
inline constexpr std::uint32_t kErrorInvalidHandle = 6;         // not a handle of ours
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;  // header longer than capacity
inline constexpr std::uint32_t kErrorHeaderNotFound = 12150;
inline constexpr std::uint32_t kErrorInvalidServerResponse = 12152;
inline constexpr std::uint32_t kErrorRedirectFailed = 12156;  // too many redirects
// The secure channel's codes.
inline constexpr std::uint32_t kErrorSecCertDateInvalid = 12037;  // expired or not yet valid
inline constexpr std::uint32_t kErrorSecCertCnInvalid = 12038;    // another host's certificate
inline constexpr std::uint32_t kErrorInvalidCa = 12045;           // not signed by a trusted authority
inline constexpr std::uint32_t kErrorSecurityChannel = 12157;     // TLS failed otherwise
inline constexpr std::uint32_t kErrorSecInvalidCert = 12169;      // rejected for another reason
inline constexpr std::uint32_t kErrorSecCertRevoked = 12170;

// Whether a no_proxy list (see BeastInternetOptions::no_proxy) exempts this
// host and port from the upstream proxy.
bool BypassesProxy(const std::string& host, std::uint16_t port, const std::string& no_proxy);

// The store key under which a transfer of this http or https URL is kept
// (scheme and host lowercased, the scheme's port left out, fragment dropped,
// unsafe bytes of the path percent-encoded); "" when it is not a URL this
// client can load.
std::string StoreKeyForUrl(const std::string& url);

class BeastInternet final : public InternetApi {
 public:
  explicit BeastInternet(CacheStore* store, BeastInternetOptions options = {});
  ~BeastInternet() override;
  BeastInternet(const BeastInternet&) = delete;
  BeastInternet& operator=(const BeastInternet&) = delete;

  InternetHandleValue InternetOpen(const std::string& agent, std::uint32_t access_type,
                                   std::uint32_t flags) override;
  InternetHandleValue InternetConnect(InternetHandleValue internet, const std::string& server,
                                      std::uint16_t port, std::uint32_t service) override;
  // flags: INTERNET_FLAG_SECURE for TLS; the connection's port 0 then means 443.
  InternetHandleValue HttpOpenRequest(InternetHandleValue connection, const std::string& verb,
                                      const std::string& object, const std::string& accept,
                                      std::uint32_t flags = 0) override;
  bool HttpSendRequest(InternetHandleValue request) override;
  // Levels: 1 Content-Type, 5 Content-Length, 19 status code, 20 status text,
  // 22 all headers; those of the final response after redirects.
  bool HttpQueryInfo(InternetHandleValue request, std::uint32_t level, std::string& value,
                     std::size_t capacity = 1024) override;
  bool InternetReadFile(InternetHandleValue request, char* buffer, std::uint32_t size,
                        std::uint32_t* read) override;
  bool InternetCloseHandle(InternetHandleValue handle) override;
  // Removes the store's entry at once and, with an upstream proxy that the
  // URL does not bypass, queues "PURGE <url>" for it without waiting: one
  // background sender sends the queued purges in order, each bounded by
  // purge_timeout; none are queued for purge_pause after an upstream failed
  // to answer one, nor beyond purge_queue_limit (said once on stderr). True
  // when the store's entry was removed.
  bool DeleteUrlCacheEntry(const std::string& url) override;
  // Waits up to timeout until every queued purge was sent or given up; true
  // when none is left. The destructor does not wait: it stops the purge in
  // flight and drops the rest.
  bool WaitForPurges(std::chrono::milliseconds timeout);
  std::uint32_t GetLastError() override;
  void SetStopCheck(InternetHandleValue connection, std::function<bool()> stop) override;
  void SetPrefetchFor(InternetHandleValue connection, AddressScope page) override;
  // The limit bounds what a body decodes to: DecodedCapFor (content_coding.h).
  void SetSizeLimit(InternetHandleValue connection, std::uint64_t bytes) override;
  std::optional<std::uint64_t> BodyBytesOnWire(InternetHandleValue request) override;
  AddressScope ServerScope(InternetHandleValue connection, const std::string& server) override;
  AddressScope ConnectedScope(InternetHandleValue request) override;
  std::uint64_t PrivateAddressRefusals() override;

  // The upstream proxy in use ("host:port"), "" for none; for https.
  [[nodiscard]] std::string UpstreamProxy() const;
  [[nodiscard]] std::string UpstreamHttpsProxy() const;

  // Why the calling thread's last call failed, in words, for logs (the TLS
  // verdict: "certificate has expired", ...); "" when there is nothing to add.
  std::string LastErrorDetail();
  // Connections opened so far (to origins or proxies), and those kept idle now.
  [[nodiscard]] std::size_t ConnectionsOpened() const;
  [[nodiscard]] std::size_t IdleConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velonix

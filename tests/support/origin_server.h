// A small origin web server for tests, on 127.0.0.1 with an ephemeral port.
//
// Serves canned responses by path (the request target without its query, or
// the whole target when a route for it exists), with the faults a real server
// may show: no Content-Length, chunked bodies, delays, stalls, resets, raw
// malformed bytes, and compressed bodies when asked. Keep-alive is supported.
// Logs every request (and the coding it answered in). Thread-safe;
// stops and joins its threads in the destructor, also while a response stalls.
// With OriginTls it speaks https instead, counting its handshakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace velonix::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct OriginRequest {
  std::string method;
  std::string target;  // as sent (origin-form or absolute-form)
  Headers headers;
  std::string body;
  std::string answered_in;  // the content coding the origin chose (OriginResponse::codings), "" for none
  [[nodiscard]] std::string Header(const std::string& name) const;  // case-insensitive, "" if absent
};

// An interim (1xx) answer sent ahead of the final one.
struct OriginInterim {
  int status = 103;
  std::string reason = "Early Hints";
  Headers headers;
};

struct OriginResponse {
  int status = 200;
  std::string reason = "OK";
  Headers headers;  // added as given
  std::string body;
  bool send_content_length = true;           // otherwise the body ends with the connection
  bool chunked = false;                      // Transfer-Encoding: chunked
  std::size_t chunk_size = 0;                // write the body in pieces of this size (0: at once)
  std::chrono::milliseconds delay{0};        // before the status line
  std::chrono::milliseconds chunk_delay{0};  // between pieces
  bool stall_after_headers = false;          // send headers, then nothing until the client goes
  bool reset_after_headers = false;          // send headers and part of the body, then reset
  std::string raw;                           // when set, these bytes are sent instead, then close
  std::vector<OriginInterim> interim;        // sent first, at once; `delay` then runs before the rest
  // The content codings the origin may send, in its own order of preference
  // ("gzip", "br", "zstd", "deflate"): the body goes in the first one that
  // the request's Accept-Encoding takes, with Content-Encoding, and every
  // answer says "Vary: Accept-Encoding", as static hosts do. Empty: as is.
  std::vector<std::string> codings;
};

// body in that content coding, as a server would send it.
std::string EncodeBody(const std::string& coding, const std::string& body);

// Either certificate and key files, or a ready server context.
struct OriginTls {
  std::filesystem::path cert_file;  // PEM, leaf first
  std::filesystem::path key_file;
  std::shared_ptr<boost::asio::ssl::context> context;
};

class OriginServer {
 public:
  OriginServer();
  explicit OriginServer(const OriginTls& tls);
  // Listens on this IPv4 address instead (a test host's, in a network
  // namespace the test made).
  OriginServer(const OriginTls& tls, const std::string& address);
  ~OriginServer();
  OriginServer(const OriginServer&) = delete;
  OriginServer& operator=(const OriginServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::string HostPort() const;                    // "127.0.0.1:port" (or its address)
  [[nodiscard]] std::string Url(const std::string& path) const;  // "http(s)://127.0.0.1:port" + path

  void Route(const std::string& path, OriginResponse response);
  // Called for requests without a route; nullopt gives a 404.
  void SetFallback(std::function<std::optional<OriginResponse>(const OriginRequest&)> handler);
  // Added to every response's delay.
  void SetExtraDelay(std::chrono::milliseconds delay);

  [[nodiscard]] std::vector<OriginRequest> Requests() const;
  [[nodiscard]] std::size_t Hits(const std::string& path) const;  // requests whose path matches
  void ClearLog();

  [[nodiscard]] std::size_t AcceptedConnections() const;
  // The response bytes written so far, heads included (over TLS: before encryption).
  [[nodiscard]] std::uint64_t BytesSent() const;
  [[nodiscard]] std::size_t FullHandshakes() const;     // https only
  [[nodiscard]] std::size_t ResumedHandshakes() const;  // https only
  [[nodiscard]] std::size_t FailedHandshakes() const;   // https only

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velonix::testing

// The client side of TLS: what every https connection Velonix opens shares.
//
// The peer is always verified against the system trust store (OpenSSL's
// default paths; SSL_CERT_FILE and SSL_CERT_DIR point elsewhere), its name is
// checked against the certificate's subjectAltNames only, never its common
// name (IP literals as addresses), and a failure is reported in words.
// TLS 1.2 is the oldest version spoken. One context keeps the sessions of the
// origins it talked to, so the next connection to the same host:port resumes
// instead of paying a full handshake.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velonix::tls {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// A TLS setup that cannot be made (no trust store, no memory).
class TlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True for "127.0.0.1", "::1" and "[::1]".
bool IsIpLiteral(std::string_view host);

class ClientContext {
 public:
  // Reads the trust store now; throws TlsError when that fails.
  explicit ClientContext(std::size_t max_sessions = 512);
  ~ClientContext();
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

  // For constructing streams: TlsStream stream(io, client.context()).
  [[nodiscard]] boost::asio::ssl::context& context() { return context_; }

  // Readies a fresh connection to host:port before its handshake: SNI (not
  // for IP literals), the name to check, ALPN "http/1.1" and the session kept
  // for that origin, if any. The context must outlive the connection.
  boost::system::error_code Prepare(SSL* ssl, std::string_view host, std::uint16_t port);
  boost::system::error_code Prepare(TlsStream& stream, std::string_view host, std::uint16_t port) {
    return Prepare(stream.native_handle(), host, port);
  }

  // Drops the session kept for an origin (after its handshake failed).
  void ForgetSession(std::string_view host, std::uint16_t port);
  [[nodiscard]] std::size_t SessionCount() const;

  struct Sessions;  // the per-origin cache; public for the OpenSSL callbacks

 private:
  boost::asio::ssl::context context_;
  std::unique_ptr<Sessions> sessions_;
};

// The reason a handshake failed, in words: the certificate check's verdict
// ("certificate has expired", "self-signed certificate", "certificate name
// does not match", "certificate has no subjectAltName (a common name alone is
// not accepted)", "unable to get local issuer certificate", ...) when there
// is one, otherwise "TLS handshake failed: " and the error's own text, or
// "timed out". Never empty for an error.
std::string HandshakeFailureText(const SSL* ssl, const boost::system::error_code& ec);

struct HandshakeResult {
  boost::system::error_code error;
  std::string failure;   // HandshakeFailureText, or how connecting failed; "" on success
  bool resumed = false;  // the session was resumed (no full handshake)
  std::string alpn;      // the protocol the server picked, "" if none
  [[nodiscard]] bool ok() const { return !error; }
};

// Resolves host, connects and completes the TLS handshake on stream within
// timeout, running io on the calling thread (io must be the stream's and run by
// nobody else meanwhile). On failure the stream is closed.
HandshakeResult ConnectAndHandshake(boost::asio::io_context& io, TlsStream& stream, ClientContext& client,
                                    std::string_view host, std::uint16_t port,
                                    std::chrono::steady_clock::duration timeout);

}  // namespace velonix::tls

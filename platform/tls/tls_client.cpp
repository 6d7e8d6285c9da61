// Sessions are kept by us, not by OpenSSL's internal client cache (which it
// does not consult by itself): OpenSSL hands each new session (a TLS 1.3
// ticket arrives after the handshake, with the first read) to NewSession, keyed
// by the origin string attached to the connection in Prepare.
#include "platform/tls/tls_client.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <cctype>
#include <list>
#include <map>

#include "platform/mutex.h"

namespace velonix::tls {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

std::string Unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // "example.com." names the same host; certificates carry no trailing dot.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return std::string(host);
}

std::string OriginKey(std::string_view host, std::uint16_t port) {
  std::string key = Unbracketed(host);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key + ":" + std::to_string(port);
}

void FreeOriginKey(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

int OriginKeyIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeOriginKey);
  return index;
}

int OwnerIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

constexpr const char* kNoSubjectAltNameText =
    "certificate has no subjectAltName (a common name alone is not accepted)";

// Whether the server's certificate carries a subjectAltName extension. A
// failed check leaves no peer certificate, but the chain it was sent stays.
bool NamesSubjectAltNames(const SSL* ssl) {
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  const X509* leaf = chain != nullptr && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
  if (leaf == nullptr) return true;  // nothing to tell: the plain mismatch
  return X509_get_ext_by_NID(leaf, NID_subject_alt_name, -1) >= 0;
}

}  // namespace

bool IsIpLiteral(std::string_view host) {
  std::string plain = Unbracketed(host);
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, plain.c_str(), buffer) == 1 || inet_pton(AF_INET6, plain.c_str(), buffer) == 1;
}

struct ClientContext::Sessions {
  explicit Sessions(std::size_t limit) : limit(limit) {}
  ~Sessions() {
    for (auto& [key, session] : order) SSL_SESSION_free(session);
  }

  // Takes the reference it is given.
  void Put(const std::string& key, SSL_SESSION* session) {
    MutexLock lock(mutex);
    if (auto it = index.find(key); it != index.end()) {
      SSL_SESSION_free(it->second->second);
      order.erase(it->second);
      index.erase(it);
    }
    order.emplace_front(key, session);
    index[key] = order.begin();
    while (order.size() > limit) {
      SSL_SESSION_free(order.back().second);
      index.erase(order.back().first);
      order.pop_back();
    }
  }

  // A copy of its own for the caller, or null.
  SSL_SESSION* Get(const std::string& key) {
    MutexLock lock(mutex);
    auto it = index.find(key);
    if (it == index.end()) return nullptr;
    if (!SSL_SESSION_is_resumable(it->second->second)) {
      SSL_SESSION_free(it->second->second);
      order.erase(it->second);
      index.erase(it);
      return nullptr;
    }
    order.splice(order.begin(), order, it->second);
    // Each connection gets a copy: OpenSSL writes into the session it resumes
    // with, so one object shared by concurrent handshakes would race.
    return SSL_SESSION_dup(it->second->second);
  }

  void Drop(const std::string& key) {
    MutexLock lock(mutex);
    auto it = index.find(key);
    if (it == index.end()) return;
    SSL_SESSION_free(it->second->second);
    order.erase(it->second);
    index.erase(it);
  }

  std::size_t Size() const {
    MutexLock lock(mutex);
    return order.size();
  }

  static int NewSession(SSL* ssl, SSL_SESSION* session) {
    auto* key = static_cast<std::string*>(SSL_get_ex_data(ssl, OriginKeyIndex()));
    auto* owner = static_cast<ClientContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), OwnerIndex()));
    if (key == nullptr || owner == nullptr) return 0;
    // A copy: OpenSSL marks the connection's own session unresumable when the
    // connection ends without close_notify, which servers often skip; since
    // TLS 1.1 that no longer forbids resuming (RFC 5246, 7.2.1).
    SSL_SESSION* copy = SSL_SESSION_dup(session);
    if (copy != nullptr) owner->sessions_->Put(*key, copy);
    return 0;
  }

  const std::size_t limit;
  mutable Mutex mutex;
  std::list<std::pair<std::string, SSL_SESSION*>> order GUARDED_BY(mutex);  // most recent first
  std::map<std::string, std::list<std::pair<std::string, SSL_SESSION*>>::iterator> index GUARDED_BY(mutex);
};

ClientContext::ClientContext(std::size_t max_sessions)
    : context_(asio::ssl::context::tls_client),
      sessions_(std::make_unique<Sessions>(max_sessions == 0 ? 1 : max_sessions)) {
  SSL_CTX* ctx = context_.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) throw TlsError("TLS: cannot require TLS 1.2");
  context_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
  // Honours SSL_CERT_FILE and SSL_CERT_DIR.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    ERR_clear_error();
    throw TlsError("TLS: cannot read the system trust store");
  }
  context_.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  if (SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn) != 0) throw TlsError("TLS: cannot offer ALPN");
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &Sessions::NewSession);
  SSL_CTX_set_ex_data(ctx, OwnerIndex(), this);
}

ClientContext::~ClientContext() { SSL_CTX_set_ex_data(context_.native_handle(), OwnerIndex(), nullptr); }

boost::system::error_code ClientContext::Prepare(SSL* ssl, std::string_view host, std::uint16_t port) {
  const auto failed = [] {
    auto ec = boost::system::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
    ERR_clear_error();
    if (!ec) ec = asio::error::invalid_argument;
    return ec;
  };
  const std::string name = Unbracketed(host);
  if (name.empty() || name.find('\0') != std::string::npos) return asio::error::invalid_argument;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (IsIpLiteral(name)) {
    // No SNI for addresses (RFC 6066); the certificate must name the address.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) return failed();
  } else {
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return failed();
    // Only the certificate's subjectAltNames name it: as in browsers (and
    // RFC 9525), a common name alone names nothing.
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (SSL_set1_host(ssl, name.c_str()) != 1) return failed();
  }
  const std::string key = OriginKey(host, port);
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, OriginKeyIndex()));  // prepared twice
  SSL_set_ex_data(ssl, OriginKeyIndex(), new std::string(key));
  if (SSL_SESSION* session = sessions_->Get(key)) {
    SSL_set_session(ssl, session);
    SSL_SESSION_free(session);
  }
  return {};
}

void ClientContext::ForgetSession(std::string_view host, std::uint16_t port) {
  sessions_->Drop(OriginKey(host, port));
}

std::size_t ClientContext::SessionCount() const { return sessions_->Size(); }

std::string HandshakeFailureText(const SSL* ssl, const boost::system::error_code& ec) {
  if (!ec) return "";
  if (ssl != nullptr) {
    const long verdict = SSL_get_verify_result(ssl);
    switch (verdict) {
      case X509_V_OK:
        break;
      case X509_V_ERR_CERT_HAS_EXPIRED:
        return "certificate has expired";
      case X509_V_ERR_CERT_NOT_YET_VALID:
        return "certificate is not yet valid";
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        return "self-signed certificate";
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return "self-signed certificate in the chain";
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
        if (!NamesSubjectAltNames(ssl)) return kNoSubjectAltNameText;
        return "certificate name does not match";
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        return "unable to get local issuer certificate";
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return "unable to verify the first certificate";
      case X509_V_ERR_CERT_REVOKED:
        return "certificate has been revoked";
      case X509_V_ERR_INVALID_CA:
        return "invalid CA certificate";
      case X509_V_ERR_INVALID_PURPOSE:
        return "certificate is not meant for a server";
      case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return "certificate signature failure";
      default:
        return std::string("certificate rejected: ") + X509_verify_cert_error_string(verdict);
    }
  }
  if (ec == asio::ssl::error::stream_truncated)
    return "the server closed the connection during the TLS handshake";
  if (ec == beast::error::timeout) return "timed out";
  if (ec.category() == asio::error::get_ssl_category()) {
    switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
      case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      case SSL_R_UNSUPPORTED_PROTOCOL:
        return "TLS handshake failed: the server speaks no TLS version from 1.2 on";
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_PACKET_LENGTH_TOO_LONG:
        return "TLS handshake failed: the server did not answer in TLS";
      default:
        break;
    }
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    if (reason != nullptr) return std::string("TLS handshake failed: ") + reason;
  }
  return "TLS handshake failed: " + ec.message();
}

HandshakeResult ConnectAndHandshake(asio::io_context& io, TlsStream& stream, ClientContext& client,
                                    std::string_view host, std::uint16_t port,
                                    std::chrono::steady_clock::duration timeout) {
  HandshakeResult result;
  if (auto ec = client.Prepare(stream, host, port)) {
    result.error = ec;
    result.failure = "cannot prepare the TLS connection to " + std::string(host);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  tcp::resolver resolver(io);
  bool done = false;
  bool handshaking = false;
  auto finish = [&](boost::system::error_code ec) {
    result.error = ec;
    done = true;
  };
  auto& tcp_stream = beast::get_lowest_layer(stream);
  resolver.async_resolve(Unbracketed(host), std::to_string(port),
                         [&](boost::system::error_code ec, tcp::resolver::results_type endpoints) {
                           if (ec) return finish(ec);
                           tcp_stream.expires_at(deadline);
                           tcp_stream.async_connect(
                               endpoints, [&](boost::system::error_code ec, const tcp::endpoint&) {
                                 if (ec) return finish(ec);
                                 handshaking = true;
                                 stream.async_handshake(asio::ssl::stream_base::client, finish);
                               });
                         });
  io.restart();
  while (!done && io.run_one_until(deadline) > 0) {
  }
  if (!done) {
    // The resolver has no deadline of its own.
    resolver.cancel();
    tcp_stream.cancel();
    io.run();
    result.error = beast::error::timeout;
  }
  if (result.error) {
    if (result.error == asio::error::operation_aborted) result.error = beast::error::timeout;
    if (handshaking) {
      result.failure = HandshakeFailureText(stream.native_handle(), result.error);
    } else if (result.error == beast::error::timeout) {
      result.failure = "timed out connecting to " + std::string(host);
    } else {
      result.failure = "cannot connect to " + std::string(host) + ": " + result.error.message();
    }
    client.ForgetSession(host, port);
    boost::system::error_code ignored;
    tcp_stream.socket().close(ignored);
    return result;
  }
  tcp_stream.expires_never();
  result.resumed = SSL_session_reused(stream.native_handle()) == 1;
  const unsigned char* alpn = nullptr;
  unsigned int alpn_size = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &alpn, &alpn_size);
  if (alpn != nullptr) result.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_size);
  return result;
}

}  // namespace velonix::tls

// Connections and TLS: the blocking wait every step runs on, a connection
// for the hop (a kept one, or TCP to the origin or the proxy), the proxy's
// CONNECT tunnel for https, and the TLS handshake that verifies the origin.
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/http/internet_state.h"

namespace velonix {

using namespace internet_internal;

namespace {

// The secure-channel code for a certificate verdict (X509_V_OK: the handshake
// failed for another reason).
std::uint32_t SecureErrorFor(long verdict) {
  // Reached only after a failed handshake, so X509_V_OK is still an error here: the certificate
  // did not cause it. The grouped cases share one code, so an expired certificate and one not yet
  // valid both give kErrorSecCertDateInvalid.
  switch (verdict) {
    case X509_V_OK:
      return kErrorSecurityChannel;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return kErrorSecCertDateInvalid;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return kErrorSecCertCnInvalid;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_CERT_UNTRUSTED:
      return kErrorInvalidCa;
    case X509_V_ERR_CERT_REVOKED:
      return kErrorSecCertRevoked;
    default:
      return kErrorSecInvalidCert;
  }
}

}  // namespace

tls::ClientContext* BeastInternet::Impl::TlsContext() {
  // The lock covers both the test and the creation, so threads arriving together share one
  // context. If the constructor throws, tls_context stays null and the next https request tries
  // again.
  MutexLock lock(tls_mutex);
  if (!tls_context) {
    try {
      tls_context = std::make_unique<tls::ClientContext>();
    } catch (const std::exception& e) {
      SetError(kErrorSecurityChannel, e.what());
      return nullptr;
    }
  }
  return tls_context.get();
}

std::string BeastInternet::Impl::OriginKey(const HttpUrl& url, const ProxyConfig* via) {
  // The scheme keeps a plain link from being taken for https, and the proxy suffix keeps a
  // tunnelled link apart from a direct one to the same host and port.
  std::string key = url.Scheme() + url.where.host + ":" + std::to_string(url.where.port);
  if (via) key += " via " + via->where.host + ":" + std::to_string(via->where.port);
  return key;
}

void BeastInternet::Impl::Abort(Request& r) {
  if (!r.link) return;
  boost::system::error_code ignored;
  // Pending handlers hold references to the `done` and `result` locals of the function that
  // started them. Closing the socket makes them complete with an error, and run() lets them do so
  // while those locals still exist. The restart before run() is needed because a stopped context
  // would return at once; the one after leaves it usable.
  r.link->Socket().cancel(ignored);
  r.link->Socket().close(ignored);
  r.link->io.restart();
  r.link->io.run();
  r.link->io.restart();
}

void BeastInternet::Impl::DropLink(Request& r) {
  Abort(r);
  r.link.reset();
}

bool BeastInternet::Impl::Wait(Request& r, const bool& done, Clock::time_point deadline,
                               std::uint32_t timeout_code) {
  asio::io_context& io = r.link->io;
  // The step's own limit can only shorten what the whole request has left; passing either one
  // reports timeout_code.
  deadline = std::min(deadline, r.deadline);
  while (!done) {
    if (io.stopped()) io.restart();
    // Sleeps at most stop_poll, so a stop is noticed promptly, and at least 1 ms, so work already
    // completed is still collected after the deadline. With a stop_poll of 100 ms, 30 ms left
    // gives a 30 ms slice, and a deadline 5 ms past gives 1 ms.
    auto slice = std::min<Clock::duration>(
        options.stop_poll, std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(1)));
    io.run_for(slice);
    // Tested before the stop and the deadline, so an operation that finished in this slice counts
    // even if time ran out with it.
    if (done) break;
    if (r.connection->Stopped()) {
      Abort(r);
      SetError(kErrorCancelled);
      return false;
    }
    if (Clock::now() >= deadline) {
      Abort(r);
      SetError(timeout_code);
      return false;
    }
  }
  io.restart();
  return true;
}

bool BeastInternet::Impl::Connect(Request& r, const UrlHost& where, bool target) {
  // One deadline spans resolving and connecting: time spent on the name is taken from the connect.
  const auto deadline = Clock::now() + options.connect_timeout;
  std::vector<tcp::endpoint> endpoints;
  if (!Resolve(r, where, deadline, endpoints)) return false;
  // `target` is false when `where` is the proxy; the page's address scope is then applied neither
  // to the endpoints nor to the connected peer.
  const std::optional<AddressScope> page = target ? r.connection->prefetch_for : std::nullopt;
  if (page && !FilterForPage(r, *page, endpoints)) return false;
  bool done = false;
  boost::system::error_code result;
  asio::async_connect(r.link->Socket(), endpoints,
                      [&](const boost::system::error_code& ec, const tcp::endpoint&) {
                        result = ec;
                        done = true;
                      });
  if (!Wait(r, done, deadline, kErrorTimeout)) return false;
  if (result) {
    SetError(kErrorCannotConnect, "cannot connect to " + Authority(where) + ": " + result.message());
    return false;
  }
  // A request goes out whole at once; on a kept connection nothing may
  // wait for the acknowledgement of the one before.
  boost::system::error_code ignored;
  r.link->Socket().set_option(tcp::no_delay(true), ignored);
  return !target || CheckConnected(r, page);
}

bool BeastInternet::Impl::Tunnel(Request& r, const ProxyConfig& via) {
  const std::string authority = r.url.where.host + ":" + std::to_string(r.url.where.port);
  http::request<http::empty_body> request{http::verb::connect, authority, 11};
  request.set(http::field::host, authority);
  request.set(http::field::user_agent, r.connection->session->agent);
  if (!via.authorization.empty()) request.set(http::field::proxy_authorization, via.authorization);
  // CONNECT travels in clear on the TCP layer under the TLS stream, which has not begun its
  // handshake yet.
  auto& tcp_stream = beast::get_lowest_layer(*r.link->tls);
  if (!WriteOn(r, tcp_stream, request)) return false;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // an answer to CONNECT has no body
  parser.header_limit(options.header_limit);
  bool done = false;
  boost::system::error_code result;
  http::async_read_header(tcp_stream, r.buffer, parser,
                          [&](const boost::system::error_code& ec, std::size_t) {
                            result = ec;
                            done = true;
                          });
  if (!Wait(r, done, Clock::now() + options.read_timeout, kErrorTimeout)) return false;
  if (result) {
    SetError(ErrorFor(result), "the proxy's answer to CONNECT: " + result.message());
    return false;
  }
  const int status = static_cast<int>(parser.get().result_int());
  // Bytes left after the header fail even a 200: the origin has nothing to say before the TLS
  // handshake starts, and r.buffer later holds the decrypted response, so they would be parsed as
  // its beginning.
  if (status < 200 || status > 299 || r.buffer.size() > 0) {
    SetError(kErrorCannotConnect, "the proxy refused a tunnel to " + authority + ": " +
                                      std::to_string(status) + " " + std::string(parser.get().reason()));
    return false;
  }
  return true;
}

bool BeastInternet::Impl::Handshake(Request& r, tls::ClientContext& context) {
  auto& stream = *r.link->tls;
  const std::string& host = r.url.where.host;
  const std::uint16_t port = r.url.where.port;
  // Host and port are the origin's even behind a proxy, since the tunnel ends there.
  if (auto ec = context.Prepare(stream, host, port)) {
    SetError(kErrorSecurityChannel, "cannot prepare TLS for " + host + ": " + ec.message());
    return false;
  }
  bool done = false;
  boost::system::error_code result;
  stream.async_handshake(asio::ssl::stream_base::client, [&](const boost::system::error_code& ec) {
    result = ec;
    done = true;
  });
  if (!Wait(r, done, Clock::now() + options.connect_timeout, kErrorTimeout)) {
    // Both failure paths forget the origin's session, so the next connection does not try to
    // resume it.
    context.ForgetSession(host, port);
    return false;
  }
  if (result) {
    const long verdict = SSL_get_verify_result(stream.native_handle());
    SetError(SecureErrorFor(verdict), tls::HandshakeFailureText(stream.native_handle(), result));
    context.ForgetSession(host, port);
    return false;
  }
  return true;
}

bool BeastInternet::Impl::Open(Request& r, const ProxyConfig* via) {
  const std::string origin = OriginKey(r.url, via);
  // A kept connection was checked for the page that opened it; this
  // prefetch's page may reach less.
  if ((r.link = pool->Take(origin))) return via || CheckConnected(r, r.connection->prefetch_for);
  tls::ClientContext* context = nullptr;
  if (r.url.secure) {
    context = TlsContext();
    if (!context) return false;
    // The first connection to an origin goes alone: the others wait for its
    // session and resume it instead of paying a full handshake each.
    auto stop = [&] { return r.connection->Stopped(); };
    // On true, this request is the one others wait for, and r.first must reach Done on every path.
    // Exchange sees to that: Done(false) when Open or the exchange fails, Done(true) once the
    // response header is in.
    if (pool->BeginFirst(origin, stop, Clock::now() + options.connect_timeout, options.stop_poll)) {
      r.first.pool = pool.get();
      r.first.origin = origin;
    }
    if (r.connection->Stopped()) {
      SetError(kErrorCancelled);
      return false;
    }
    // Another request may have given its connection back during the wait, so the pool is asked
    // again before a new one is opened.
    if ((r.link = pool->Take(origin))) {
      r.first.Done(true);
      return via || CheckConnected(r, r.connection->prefetch_for);
    }
    r.link = std::make_unique<HttpLink>(origin, *context);
  } else {
    r.link = std::make_unique<HttpLink>(origin);
  }
  pool->CountOpened();
  // Needs r.link in place, as Wait runs on its io context. On failure the link stays in r for the
  // caller to drop.
  if (!Connect(r, via ? via->where : r.url.where, !via)) return false;
  if (r.url.secure) {
    // The tunnel must stand before the handshake, which runs through it to the origin. Plain http
    // through a proxy needs neither step.
    if (via && !Tunnel(r, *via)) return false;
    if (!Handshake(r, *context)) return false;
  }
  return true;
}

}  // namespace velonix
